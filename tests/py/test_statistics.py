"""STATISTICS through Kestrune.execute: aggregates answered from the
primary-key and unique indexes, with and without WHERE, the empty answers,
the failures, and the parser's messages.

Tables:
  n (id INT PRIMARY KEY, note VARCHAR(10))   4 rows: row IDs 1..4
  t (id, name VARCHAR(20) UNIQUE, score INT UNIQUE, age INT)
                                              3 rows: (ann, -7, 30), (bob, 0, 41), (cy, 12, 25)
  e (id INT PRIMARY KEY, tag VARCHAR(10) UNIQUE, qty INT UNIQUE)   no rows
  q (id INT PRIMARY KEY, code INT UNIQUE)     4 rows: '5', '1.5', 'abc', '-0012'
"""

from collections import namedtuple

import pytest

from conftest import Engine, SUCCESS, error_envelope

SETUP = [
    "CREATE DATABASE d;",
    "USE d;",
    "CREATE TABLE n (id INT PRIMARY KEY, note VARCHAR(10));",
    "INSERT INTO n (note) VALUES ('w');",
    "INSERT INTO n (note) VALUES ('x');",
    "INSERT INTO n (note) VALUES ('y');",
    "INSERT INTO n (note) VALUES ('z');",
    "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20) UNIQUE, score INT UNIQUE, age INT);",
    # A minus sign is a token of its own, so a negative number goes in quotes.
    "INSERT INTO t (name, score, age) VALUES ('ann', '-7', 30);",
    "INSERT INTO t (name, score, age) VALUES ('bob', 0, 41);",
    "INSERT INTO t (name, score, age) VALUES ('cy', 12, 25);",
    "CREATE TABLE e (id INT PRIMARY KEY, tag VARCHAR(10) UNIQUE, qty INT UNIQUE);",
    # An INT column holds what was stored, numbers or not.
    "CREATE TABLE q (id INT PRIMARY KEY, code INT UNIQUE);",
    "INSERT INTO q (code) VALUES ('5');",
    "INSERT INTO q (code) VALUES ('1.5');",
    "INSERT INTO q (code) VALUES ('abc');",
    "INSERT INTO q (code) VALUES ('-0012');",
]


def pe(message):
    return "Parse error: " + message


def no_index(column, table):
    return error_envelope("No index found for column '%s' in table '%s'. Column must have a"
                          " PRIMARY KEY or UNIQUE index." % (column, table))


Case = namedtuple("Case", "statement result")

CASES = [
    # Primary key: the keys are the row IDs.
    Case("statistics mean FROM n ON id;", "MEAN(id) = 2.5  [count=4, sum=10]"),
    Case("statistics max FROM n ON id;", "MAX(id) = 4"),
    Case("statistics min FROM n ON id;", "MIN(id) = 1"),
    Case("statistics count FROM n ON id;", "COUNT(id) = 4"),
    Case("statistics mean FROM t ON id", "MEAN(id) = 2  [count=3, sum=6]"),
    # Unique int column: the keys are the values, negatives included.
    Case("statistics mean FROM t ON score;", "MEAN(score) = 1.66667  [count=3, sum=5]"),
    Case("statistics max FROM t ON score;", "MAX(score) = 12"),
    Case("statistics min FROM t ON score;", "MIN(score) = -7"),
    Case("statistics count FROM t ON score;", "COUNT(score) = 3"),
    # WHERE sees the column's key.
    Case("statistics mean FROM t ON score WHERE score >= 0;", "MEAN(score) = 6  [count=2, sum=12]"),
    Case("statistics min FROM t ON score WHERE score = 12 OR score = 0;", "MIN(score) = 0"),
    Case("statistics max FROM t ON score WHERE score < 12;", "MAX(score) = 0"),
    Case("statistics count FROM n ON id WHERE id > 1 AND id <= 3;", "COUNT(id) = 2"),
    Case("statistics count FROM t ON score WHERE score > 100;", "No data found in column 'score'"),
    Case("statistics mean FROM t ON score WHERE score > 100;", "No data found in column 'score'"),
    # Unique varchar column: COUNT only, while there is something to count.
    Case("statistics count FROM t ON name;", "COUNT(name) = 3"),
    Case("statistics count FROM t ON name WHERE name = 'bob';", "COUNT(name) = 1"),
    Case("statistics count FROM t ON name WHERE name = 'zed';",
         "No data found in column 'name' for given query"),
    Case("statistics mean FROM t ON name;", error_envelope("MEAN is not supported on string columns")),
    Case("statistics max FROM t ON name;", error_envelope("MAX is not supported on string columns")),
    Case("statistics min FROM t ON name;", error_envelope("MIN is not supported on string columns")),
    Case("statistics max FROM t ON name WHERE name = 'zed';",
         "No data found in column 'name' for given query"),
    # Empty table: the empty answer for every function.
    Case("statistics count FROM e ON id;", "No data found in column 'id'"),
    Case("statistics mean FROM e ON qty;", "No data found in column 'qty'"),
    Case("statistics count FROM e ON tag;", "No data found in column 'tag' for given query"),
    Case("statistics mean FROM e ON tag;", "No data found in column 'tag' for given query"),
    Case("statistics min FROM e ON tag;", "No data found in column 'tag' for given query"),
    # Values that are not integers are counted, never read as numbers.
    Case("statistics count FROM q ON code;", "COUNT(code) = 4"),
    Case("statistics min FROM q ON code;",
         error_envelope("Column 'code' holds a value that is not an integer: '1.5'")),
    Case("statistics mean FROM q ON code WHERE code != 'abc';",
         error_envelope("Column 'code' holds a value that is not an integer: '1.5'")),
    Case("statistics max FROM q ON code WHERE code = '5' OR code = '-12';", "MAX(code) = 5"),
    Case("statistics mean FROM q ON code WHERE code != 'abc' AND code != '1.5';",
         "MEAN(code) = -3.5  [count=2, sum=-7]"),
    Case("statistics max FROM q ON code WHERE code = 'abc';", error_envelope(
        "Column 'code' holds a value that is not an integer: 'abc'")),
    # Columns without index, unknown tables and columns.
    Case("statistics count FROM t ON age;", no_index("age", "t")),
    Case("statistics count FROM n ON note;", no_index("note", "n")),
    Case("statistics count FROM t ON nosuch;", no_index("nosuch", "t")),
    # A table that is not there fails as SELECT on it does.
    Case("statistics count FROM nosuch ON id;", error_envelope("Failed to read primary key  from index file")),
    # Parser.
    Case("statistics count FROM t ON id trailing words", "COUNT(id) = 3"),
    Case("statistics stddev FROM t ON id;", error_envelope("Unexpected Keyword")),
    Case("statistics mean_n FROM t ON id;", error_envelope("Unexpected Keyword")),
    Case("statistics sum FROM t ON id;", error_envelope("Unexpected Keyword")),
    Case("statistics", error_envelope("Unexpected Keyword")),
    Case("statistics mean t ON id;", error_envelope(pe("Expected from keyword"))),
    Case("statistics mean FROM 't' ON id;", error_envelope(pe("Expected table name"))),
    Case("statistics mean FROM t id;", error_envelope(pe("Expected ON Keyword"))),
    Case("statistics mean FROM t ON 5;", error_envelope(pe("Expected column name"))),
    Case("statistics count FROM t ON id WHERE;", error_envelope("Unexpected token in expression")),
    Case("statistics count FROM t ON score WHERE (score = 0;", error_envelope(pe("Expected ')'"))),
]


@pytest.fixture(scope="module")
def batch(tmp_path_factory):
    run = Engine(tmp_path_factory.mktemp("statistics")).run(
        SETUP + [case.statement for case in CASES])
    assert run.results[:len(SETUP)] == [SUCCESS] * len(SETUP), (
        "set-up failed: %r" % (run.results[:len(SETUP)],))
    return run


@pytest.mark.parametrize(
    "index,case", [(len(SETUP) + i, case) for i, case in enumerate(CASES)],
    ids=[case.statement for case in CASES])
def test_statistics(batch, index, case):
    assert batch.results[index] == case.result


def test_answers_after_restart_come_from_rebuilt_indexes(engine):
    assert engine.run(SETUP).results == [SUCCESS] * len(SETUP)
    # The current database survives the restart; no USE here, because USE
    # replaces the trees with empty ones until the next start.
    run = engine.run([
        "statistics mean FROM n ON id;",
        "statistics min FROM t ON score;",
        "statistics count FROM t ON name;",
        "statistics count FROM e ON tag;",
    ])
    assert run.results == [
        "MEAN(id) = 2.5  [count=4, sum=10]",
        "MIN(score) = -7",
        "COUNT(name) = 3",
        "No data found in column 'tag' for given query",
    ]


def test_deleted_rows_are_not_counted(engine):
    run = engine.run(SETUP + [
        "DELETE FROM t WHERE name = 'bob';",
        "statistics count FROM t ON id;",
        "statistics mean FROM t ON score;",
        "statistics count FROM t ON name;",
        "INSERT INTO t (name, score, age) VALUES ('dee', 100, 50);",
        "statistics max FROM t ON score;",
        "statistics max FROM t ON id;",
    ])
    assert run.results[len(SETUP):] == [
        SUCCESS,
        "COUNT(id) = 2",
        "MEAN(score) = 2.5  [count=2, sum=5]",
        "COUNT(name) = 2",
        SUCCESS,
        "MAX(score) = 100",
        "MAX(id) = 4",
    ]
