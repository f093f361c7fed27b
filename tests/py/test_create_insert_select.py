"""CREATE TABLE, INSERT and SELECT through Kestrune.execute: the catalog
records CREATE TABLE writes, the checks INSERT makes before it appends, the
parsers' messages, and SELECT's output with WHERE and LIMIT.

The WHERE cases run against
  w (id INT PRIMARY KEY, code VARCHAR(5), name VARCHAR(10), tag VARCHAR(3))
      1: code 9,  name ann, tag b
      2: code 10, name bob, tag B
      3: code -4, name Ann, tag ab
"""

import json
import os
import struct
from collections import namedtuple

import pytest

from conftest import Engine, SUCCESS, error_envelope

NO_DB = error_envelope("No database selected. Use USE <db_name>;")
SETUP = ["CREATE DATABASE d;", "USE d;"]


def pe(message):
    return "Parse error: " + message


def run_ok(engine, statements):
    run = engine.run(statements)
    assert run.results == [SUCCESS] * len(statements), run.results
    return run


def table_file(engine, table, suffix, database="d"):
    return engine.read("db", "tables", database, table + suffix)


def catalog_tables(engine, database="d"):
    return json.loads(engine.read("db", database + ".tovel.db"))[0]["tables"]


def ids(*numbers):
    return "[" + ",".join('{"id":"%d"}' % n for n in numbers) + "]"


# ---------------------------------------------------------------- WHERE / SELECT

W_SETUP = SETUP + [
    "CREATE TABLE w (id INT PRIMARY KEY, code VARCHAR(5), name VARCHAR(10), tag VARCHAR(3));",
    "INSERT INTO w (code, name, tag) VALUES ('9', 'ann', 'b');",
    "INSERT INTO w (code, name, tag) VALUES ('10', 'bob', 'B');",
    "INSERT INTO w (code, name, tag) VALUES ('-4', 'Ann', 'ab');",
    "CREATE TABLE e (id INT PRIMARY KEY, v VARCHAR);",
    # Texts of digits and dashes that are no number: dates, phone numbers, a
    # lone dash, digits beyond 64 bits.
    "CREATE TABLE ev (id INT PRIMARY KEY, day VARCHAR(24));",
] + ["INSERT INTO ev (day) VALUES ('%s');" % day for day in (
    "2024-01-15", "2024-12-31", "555-1234", "555-9999", "-", "12", "99999999999999999999", "-0012", "5-")]

Where = namedtuple("Where", "expression result")
ALL = ids(1, 2, 3)

WHERE_CASES = [
    # Numeric text against numbers and against numeric text.
    Where("id = 1", ids(1)),
    Where("id = '1'", ids(1)),
    Where("1 = id", ids(1)),
    Where("id = 1.9", ids(1)),
    Where("id > 1", ids(2, 3)),
    Where("code < '10'", ids(1, 3)),
    Where("code < 10", ids(1, 3)),
    Where("code > 9", ids(2)),
    Where("code >= '9'", ids(1, 2)),
    Where("code <= '-4'", ids(3)),
    Where("code = '09'", ids(1)),
    Where("code = ' 9'", ids()),
    Where("code != 10", ids(1, 3)),
    Where("code <> '10'", ids(1, 3)),
    # Other strings compare byte-wise; a prefix is less.
    Where("name = 'ann'", ids(1)),
    Where('name = "bob"', ids(2)),
    Where("name > 'am'", ids(1, 2)),
    Where("name < 'b'", ids(1, 3)),
    Where("tag <= 'b'", ALL),
    Where("tag > 'a'", ids(1, 3)),
    Where("name = ''", ids()),
    Where("name = '-'", ids()),
    # Booleans.
    Where("true", ALL),
    Where("TRUE", ALL),
    Where("false", ids()),
    Where("true = true", ALL),
    Where("true != false", ALL),
    Where("false = true", ids()),
    # AND and OR share one precedence and group from the left.
    Where("id = 1 OR id = 2 AND id = 3", ids()),
    Where("id = 1 OR (id = 2 AND id = 3)", ids(1)),
    Where("id = 2 AND id = 3 OR id = 1", ids(1)),
    Where("(id = 1)", ids(1)),
    Where("((id = 1) OR (id = 3)) AND tag = 'ab'", ids(3)),
    Where("id = 1 AND (name = 'ann' OR name = 'bob')", ids(1)),
    # Failures of the evaluator.
    Where("name = 5", error_envelope("Invalid numeric comparison")),
    Where("5 = name", error_envelope("Invalid numeric comparison")),
    Where("name", error_envelope("Non-boolean expression in WHERE clause")),
    Where("5", error_envelope("Non-boolean expression in WHERE clause")),
    Where("'x'", error_envelope("Non-boolean expression in WHERE clause")),
    Where("(name)", error_envelope("Non-boolean expression in WHERE clause")),
    Where("id == 1", error_envelope("Non-boolean expression in WHERE clause")),
    Where("nosuch = 1", error_envelope("Unknown column: nosuch")),
    Where("true > false", error_envelope("Invalid operator for bool")),
    Where("true <= true", error_envelope("Invalid operator for bool")),
    Where("true = 1", error_envelope("Type mismatch in comparison")),
    Where("name = true", error_envelope("Type mismatch in comparison")),
    Where("code = '-'", ids()),
    # The right side is evaluated even when the left side decides.
    Where("id = 1 OR nosuch = 1", error_envelope("Unknown column: nosuch")),
    Where("false AND name = 5", error_envelope("Invalid numeric comparison")),
    Where("true OR name", error_envelope("Non-boolean expression in WHERE clause")),
    # Failures of the parser.
    Where("(id = 1", error_envelope(pe("Expected ')'"))),
    Where("= 1", error_envelope("Unexpected token in expression")),
    Where("id =", error_envelope("Unexpected token in expression")),
    Where("id = 3000000000", error_envelope("stoi")),
]

SELECT_CASES = [
    ("SELECT * FROM w;",
     '[{"code":"9","id":"1","name":"ann","tag":"b"},{"code":"10","id":"2","name":"bob","tag":"B"},'
     '{"code":"-4","id":"3","name":"Ann","tag":"ab"}]'),
    ("SELECT * FROM w LIMIT 1;", '[{"code":"9","id":"1","name":"ann","tag":"b"}]'),
    ("SELECT name FROM w WHERE id > 1 LIMIT 1;", '[{"name":"bob"}]'),
    ("SELECT name FROM w LIMIT 5;", '[{"name":"ann"},{"name":"bob"},{"name":"Ann"}]'),
    ("SELECT name FROM w LIMIT 2", '[{"name":"ann"},{"name":"bob"}]'),
    ("SELECT tag, name, id FROM w WHERE id = 2;", '[{"id":"2","name":"bob","tag":"B"}]'),
    ("SELECT name FROM w foo bar", '[{"name":"ann"},{"name":"bob"},{"name":"Ann"}]'),
    ("SELECT name FROM w WHERE id = 2 foo LIMIT 1;", '[{"name":"bob"}]'),
    ("SELECT * FROM e;", "[]"),
    ("SELECT * FROM e WHERE nosuch = 1;", "[]"),
    ("SELECT name FROM w LIMIT x;", error_envelope(pe("Expected number after LIMIT"))),
    ("SELECT FROM w;", error_envelope(pe("Expected column name"))),
    ("SELECT name w;", error_envelope(pe("Expected FROM keyword"))),
    ("SELECT name FROM;", error_envelope(pe("Expected table name"))),
    ("SELECT name, FROM w;", error_envelope(pe("Expected column name"))),
]

# Numeric text is an optional '-' and digits that fit in 64 bits, compared as
# integers when both sides are; every other text compares byte-wise, so no
# stored text makes a text comparison fail.
# ev rows: 1 2024-01-15  2 2024-12-31  3 555-1234  4 555-9999  5 -  6 12
#          7 99999999999999999999  8 -0012  9 5-
TEXT_CASES = [
    Where("day = '2024-01-15'", ids(1)),
    Where("day != '2024-01-15'", ids(2, 3, 4, 5, 6, 7, 8, 9)),
    Where("day = '555-1234'", ids(3)),
    Where("day > '2024-06'", ids(2, 3, 4, 7, 9)),
    Where("day = '-'", ids(5)),
    Where("day < '-0'", ids(5, 8)),
    Where("day = '99999999999999999999'", ids(7)),
    Where("day = '099999999999999999999'", ids()),
    Where("day = '5-'", ids(9)),
    # Numeric text on both sides: integers ('-0012' is -12).
    Where("day = '-12'", ids(8)),
    Where("day < '100'", ids(5, 6, 8)),
    # A number against text that is not numeric text still fails.
    Where("day > 0", error_envelope("Invalid numeric comparison")),
]

BATCH = ([("SELECT id FROM w WHERE %s;" % c.expression, c.result) for c in WHERE_CASES]
         + [("SELECT id FROM ev WHERE %s;" % c.expression, c.result) for c in TEXT_CASES]
         + SELECT_CASES)


@pytest.fixture(scope="module")
def select_batch(tmp_path_factory):
    run = Engine(tmp_path_factory.mktemp("select")).run(W_SETUP + [s for s, _ in BATCH])
    assert run.results[:len(W_SETUP)] == [SUCCESS] * len(W_SETUP), run.results[:len(W_SETUP)]
    return run


@pytest.mark.parametrize("index,statement,result",
                         [(len(W_SETUP) + i, s, r) for i, (s, r) in enumerate(BATCH)],
                         ids=[s for s, _ in BATCH])
def test_select(select_batch, index, statement, result):
    assert select_batch.results[index] == result


def test_select_without_database(engine):
    run = engine.run(["SELECT * FROM t;", "SELECT FROM;", "SELECT", "SELECT x FROM t WHERE (;"])
    assert run.results == [NO_DB] * 4


# Values holding characters that JSON must escape, as they come back.
ESCAPES = [
    ('a"b', '"a\\"b"'),
    ("c:\\dir", '"c:\\\\dir"'),
    ("t\tab", '"t\\tab"'),
    ("c\rr", '"c\\rr"'),
    ("b\bs", '"b\\bs"'),
    ("f\ff", '"f\\ff"'),
]


@pytest.mark.parametrize("value,text", ESCAPES, ids=[t for _, t in ESCAPES])
def test_select_escapes_values(engine, value, text):
    quote = "'" if "'" not in value else '"'
    run_ok(engine, SETUP + [
        "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR);",
        "INSERT INTO t (v) VALUES (%s%s%s);" % (quote, value, quote),
    ])
    result = engine.run(["SELECT v FROM t;"]).results[0]
    assert result == '[{"v":%s}]' % text
    assert json.loads(result) == [{"v": value}]


def test_select_escapes_other_control_characters_and_line_feeds(engine):
    run_ok(engine, SETUP + [
        "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR);",
        "INSERT INTO t (v) VALUES ('x\x01y\x1fz');",
        "INSERT INTO t (v) VALUES ('a_b');",
        "INSERT INTO t (v) VALUES ('q\"uo\\te \u00e9');",
    ])
    # A line feed cannot be written inside a literal; put one into the stored
    # value by hand.
    path = engine.path("db", "tables", "d", "t.data")
    with open(path, "rb") as f:
        data = f.read()
    assert data.count(b"_") == 1
    with open(path, "wb") as f:
        f.write(data.replace(b"_", b"\n"))
    result = engine.run(["SELECT * FROM t;"]).results[0]
    assert not any(ord(c) < 0x20 for c in result), repr(result)
    assert '"a\\nb"' in result
    assert json.loads(result) == [
        {"id": "1", "v": "x\x01y\x1fz"},
        {"id": "2", "v": "a\nb"},
        {"id": "3", "v": 'q"uo\\te \u00e9'},
    ]


# ---------------------------------------------------------------- INSERT

def test_insert_column_order_does_not_matter(engine):
    run_ok(engine, SETUP + [
        "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(10), age INT);",
        "INSERT INTO t (name, age) VALUES ('bo', 3);",
        "INSERT INTO t (age, name) VALUES (3, 'bo');",
    ])
    index = table_file(engine, "t", ".index")
    assert struct.unpack("<10q", index) == (1, 0, 1, 1, 3, 2, 3, 4, 4, 6)
    assert table_file(engine, "t", ".data") == b"3bo3bo"
    assert engine.run(["SELECT * FROM t;"]).results == [
        '[{"age":"3","id":"1","name":"bo"},{"age":"3","id":"2","name":"bo"}]']


COUNT_MISMATCH = ("Number of columns and values do not match make sure you does not pass the"
                  " primary key column")
SIZE_MISMATCH = "the given column size does not match with the actual column size"

INSERT_ERRORS = [
    ("INSERT p (name, age) VALUES ('x', 1);", pe("Expected 'INTO'")),
    ("INSERT INTO (name, age) VALUES ('x', 1);", pe("Expected table name")),
    ("INSERT INTO p name, age VALUES ('x', 1);", pe("Expected '(' before column list")),
    ("INSERT INTO p () VALUES ('x');", pe("Expected column name")),
    ("INSERT INTO p (name age) VALUES ('x', 1);", pe("Expected ')' after column list")),
    ("INSERT INTO p (name, age) ('x', 1);", pe("Expected 'VALUES'")),
    ("INSERT INTO p (name, age) VALUES 'x', 1;", pe("Expected '(' before values")),
    ("INSERT INTO p (name, age) VALUES ();", "Expected a STRING in quotes or a NUMBER"),
    ("INSERT INTO p (name, age) VALUES (abc, 1);", "Expected a STRING in quotes or a NUMBER"),
    ("INSERT INTO p (name, age) VALUES ('x', -1);", "Expected a STRING in quotes or a NUMBER"),
    ("INSERT INTO p (name, age) VALUES ('x', 1;", pe("Expected ')' after values")),
    ("INSERT INTO p (name, age) VALUES ('x' 1);", pe("Expected ')' after values")),
    ("INSERT INTO p (name, age) VALUES ('x', 1)", pe("Expected ';' at end")),
    ("INSERT INTO p (name, age) VALUES ('x')", pe("Expected ';' at end")),
    ("INSERT INTO p (name, age) VALUES ('x');", COUNT_MISMATCH),
    ("INSERT INTO p (name) VALUES ('x', 1);", COUNT_MISMATCH),
    ("INSERT INTO nosuch (name, age) VALUES ('x', 1);", "the table name nosuch not exist"),
    ("INSERT INTO p (name) VALUES ('x');", SIZE_MISMATCH),
    ("INSERT INTO p (id, name, age) VALUES (1, 'x', 2);", SIZE_MISMATCH),
    ("INSERT INTO p (nme, age) VALUES ('x', 1);", "error  get column Name nme instead of  name\n"),
    ("INSERT INTO p (name, agee) VALUES ('x', 1);", "error  get column Name agee instead of  age\n"),
    ("INSERT INTO p (name, name) VALUES ('x', 'y');", "error  get column Name name instead of  age\n"),
]


@pytest.fixture(scope="module")
def insert_batch(tmp_path_factory):
    engine = Engine(tmp_path_factory.mktemp("insert"))
    setup = SETUP + ["CREATE TABLE p (id INT PRIMARY KEY, name VARCHAR(10), age INT);"]
    run = engine.run(setup + [s for s, _ in INSERT_ERRORS] + ["SELECT * FROM p;"])
    assert run.results[:len(setup)] == [SUCCESS] * len(setup), run.results[:len(setup)]
    return engine, run.results[len(setup):]


@pytest.mark.parametrize("index,statement,message",
                         [(i, s, m) for i, (s, m) in enumerate(INSERT_ERRORS)],
                         ids=[s for s, _ in INSERT_ERRORS])
def test_insert_errors(insert_batch, index, statement, message):
    assert insert_batch[1][index] == error_envelope(message)


def test_failed_inserts_store_nothing(insert_batch):
    engine, results = insert_batch
    assert results[-1] == "[]"
    for suffix in (".index", ".data", ".delete"):
        assert table_file(engine, "p", suffix) == b""


def test_unique_columns_refuse_values_of_live_rows(engine):
    run_ok(engine, SETUP + [
        "CREATE TABLE u (id INT PRIMARY KEY, name VARCHAR(10) UNIQUE, score INT UNIQUE);",
        "INSERT INTO u (name, score) VALUES ('ann', 7);",
    ])
    before = [table_file(engine, "u", s) for s in (".index", ".data", ".delete")]
    run = engine.run([
        "INSERT INTO u (name, score) VALUES ('ann', 8);",
        "INSERT INTO u (name, score) VALUES ('bob', 7);",
        "INSERT INTO u (name, score) VALUES ('bob', '07');",
    ])
    assert run.results == [
        error_envelope("duplicate value for unique column name"),
        error_envelope("duplicate value for unique column score"),
        error_envelope("duplicate value for unique column score"),
    ]
    assert [table_file(engine, "u", s) for s in (".index", ".data", ".delete")] == before
    run = engine.run([
        "INSERT INTO u (name, score) VALUES ('Ann', 8);",
        "SELECT * FROM u;",
    ])
    assert run.results == [
        SUCCESS,
        '[{"id":"1","name":"ann","score":"7"},{"id":"2","name":"Ann","score":"8"}]',
    ]


# A unique INT column's values are the texts stored, compared as the language
# compares them: texts that are not one number are never duplicates of each
# other ('1.7' after '1.5', 'xyz' after 'abc', '12' after '12abc'); numeric
# text that is one number is ('07' after 7, '-0' after 0).
@pytest.mark.parametrize("first,second,accepted", [
    ("1.5", "1.7", True),
    ("abc", "xyz", True),
    ("12abc", "12", True),
    ("12", "12abc", True),
    ("abc", "0", True),
    ("-", "0", True),
    ("99999999999999999999", "99999999999999999998", True),
    ("2024-01-15", "2024-12-31", True),
    ("7", "07", False),
    ("0", "-0", False),
    ("abc", "abc", False),
    ("1.5", "1.5", False),
])
def test_unique_int_column_compares_values_as_the_language_does(engine, first, second, accepted):
    run = engine.run(SETUP + [
        "CREATE TABLE u (id INT PRIMARY KEY, a INT UNIQUE);",
        "INSERT INTO u (a) VALUES ('%s');" % first,
        "INSERT INTO u (a) VALUES ('%s');" % second,
        "SELECT a FROM u;",
    ])
    stored = [first, second] if accepted else [first]
    assert run.results == [SUCCESS] * (len(SETUP) + 2) + [
        SUCCESS if accepted else error_envelope("duplicate value for unique column a"),
        json.dumps([{"a": v} for v in stored], separators=(",", ":")),
    ]
    # The next start builds the same tree: the second value is still taken.
    assert engine.run(["INSERT INTO u (a) VALUES ('%s');" % second]).results == [
        error_envelope("duplicate value for unique column a")]


# ---------------------------------------------------------------- CREATE TABLE

COLUMN_RECORDS = [
    ("v VARCHAR(0)", {"name": "v", "type": "varchar", "length": 0, "precision": 0, "constraints": []}),
    ("v VARCHAR(2147483647)",
     {"name": "v", "type": "varchar", "length": 2147483647, "precision": 0, "constraints": []}),
    ("v VARCHAR(007)", {"name": "v", "type": "varchar", "length": 7, "precision": 0, "constraints": []}),
    ("v VARCHAR(3.5)", {"name": "v", "type": "varchar", "length": 3, "precision": 0, "constraints": []}),
    ("v VARCHAR", {"name": "v", "type": "varchar", "precision": 0, "constraints": []}),
    ("V Int", {"name": "v", "type": "int", "precision": 0, "constraints": []}),
    ("v INT NOT NULL UNIQUE UNIQUE",
     {"name": "v", "type": "int", "precision": 0, "constraints": ["not_null", "unique", "unique"]}),
    ("v int PRIMARY KEY AUTO_INCREMENT",
     {"name": "v", "type": "int", "precision": 0, "constraints": ["primary_key", "auto_increment"]}),
    ("v varchar(32) NOT NULL UNIQUE",
     {"name": "v", "type": "varchar", "length": 32, "precision": 0, "constraints": ["not_null", "unique"]}),
]


@pytest.mark.parametrize("definition,record", COLUMN_RECORDS, ids=[d for d, _ in COLUMN_RECORDS])
def test_create_table_column_record(engine, definition, record):
    run_ok(engine, SETUP + ["CREATE TABLE t (%s);" % definition])
    assert catalog_tables(engine) == [
        {"name": "t", "symbol": -1, "top": False, "columns": [record]}]
    for suffix in (".index", ".data", ".delete"):
        assert table_file(engine, "t", suffix) == b""


def test_create_table_with_no_columns(engine):
    run_ok(engine, SETUP + ["CREATE TABLE e () trailing words"])
    assert catalog_tables(engine) == [{"name": "e", "symbol": -1, "top": False, "columns": []}]


def test_create_existing_table_fails_but_other_database_may_reuse_name(engine):
    run_ok(engine, SETUP + [
        "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(10));",
        "INSERT INTO t (name) VALUES ('ann');",
    ])
    catalog_before = engine.read("db", "d.tovel.db")
    run = engine.run([
        "CREATE TABLE t (id INT PRIMARY KEY, other INT);",
        "CREATE TABLE t (v VARCHAR(99999999999));",
        "SELECT * FROM t;",
    ])
    assert run.results == [
        error_envelope(" Table 't' already exists in DB 'd'"),
        error_envelope("Invalid VARCHAR length"),
        '[{"id":"1","name":"ann"}]',
    ]
    assert engine.read("db", "d.tovel.db") == catalog_before
    assert table_file(engine, "t", ".data") == b"ann"
    run = engine.run([
        "CREATE DATABASE d2;",
        "CREATE TABLE t (id INT PRIMARY KEY, other INT);",
        "INSERT INTO t (other) VALUES (5);",
        "SELECT * FROM t;",
    ])
    assert run.results == [SUCCESS, SUCCESS, SUCCESS, '[{"id":"1","other":"5"}]']
    assert engine.read("db", "d.tovel.db") == catalog_before
    assert table_file(engine, "t", ".data") == b"ann"
    assert table_file(engine, "t", ".data", database="d2") == b"5"


def test_too_long_varchar_writes_nothing(engine):
    run_ok(engine, SETUP)
    catalog_before = engine.read("db", "d.tovel.db")
    run = engine.run(["CREATE TABLE big (id INT PRIMARY KEY, v VARCHAR(2147483648));"])
    assert run.results == [error_envelope("Invalid VARCHAR length")]
    assert engine.read("db", "d.tovel.db") == catalog_before
    assert not os.path.exists(engine.path("db", "tables", "d", "big.index"))
    # The name is still free.
    run = engine.run(["CREATE TABLE big (id INT PRIMARY KEY, v VARCHAR(5));"])
    assert run.results == [SUCCESS]


CREATE_ERRORS = [
    ("CREATE TABLE t (x double);", pe("Expected column type (int or varchar)")),
    ("CREATE TABLE t (x);", pe("Expected column type (int or varchar)")),
    ("CREATE TABLE (id INT);", pe("Expected table name")),
    ("CREATE TABLE t id INT);", pe("Expected '(' after table name")),
    ("CREATE TABLE t (5 INT);", pe("Expected column name")),
    ("CREATE TABLE t (id INT PRIMARY);", pe("Expected KEY after PRIMARY")),
    ("CREATE TABLE t (id INT NOT UNIQUE);", pe("Expected NULL after NOT")),
    ("CREATE TABLE t (v VARCHAR(x));", pe("Expected size in VARCHAR()")),
    ("CREATE TABLE t (v VARCHAR(5 NOT NULL);", pe("Expected ')' after VARCHAR size")),
    ("CREATE TABLE t (id INT name VARCHAR);", "Expected ',' or ')' in column list"),
    ("CREATE TABLE t (id INT;", "Expected ',' or ')' in column list"),
    ("CREATE TABLE t (id INT,", pe("Expected column name")),
    ("CREATE VIEW t;", "Expected TABLE or DATABASE keyword"),
]


@pytest.mark.parametrize("statement,message", CREATE_ERRORS, ids=[s for s, _ in CREATE_ERRORS])
def test_create_table_errors_change_nothing(engine, statement, message):
    run_ok(engine, SETUP)
    catalog_before = engine.read("db", "d.tovel.db")
    run = engine.run([statement])
    assert run.results == [error_envelope(message)]
    assert engine.read("db", "d.tovel.db") == catalog_before
    assert not os.path.exists(engine.path("db", "tables", "d", "t.index"))


def test_create_table_without_database(engine):
    run = engine.run(["CREATE TABLE t (id INT PRIMARY KEY);", "CREATE TABLE t (x double);"])
    assert run.results == [NO_DB, NO_DB]
    assert not os.path.exists(engine.path("db", "tables", "t.index"))
