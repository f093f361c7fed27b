"""UPDATE, DELETE and DROP through Kestrune.execute: the delete flags they
set, the records UPDATE appends, the index upkeep a user can observe
(unique values freed, STATISTICS counts), the failures, and what DROP
removes from disk and from the selection.

Most tests use
  t (id INT PRIMARY KEY, name VARCHAR(10) UNIQUE, age INT)
      1: ann 30    2: bob 41    3: cy 25
whose data file is "30ann41bob25cy" (stored columns age, name).
"""

import json
import os
import struct

import pytest

from conftest import SUCCESS, T_SETUP, error_envelope

NO_DB = error_envelope("No database selected. Use USE <db_name>;")
META = "db/current_db.meta"
ROW = {1: '{"age":"30","id":"1","name":"ann"}',
       2: '{"age":"41","id":"2","name":"bob"}',
       3: '{"age":"25","id":"3","name":"cy"}'}


def rows(*parts):
    return "[" + ",".join(ROW[p] if isinstance(p, int) else p for p in parts) + "]"


def pe(message):
    return "Parse error: " + message


def path(table, suffix, database="d"):
    return os.path.join("db", "tables", database, table + suffix)


def files(engine, table="t", database="d"):
    return [engine.read(path(table, s, database)) for s in (".index", ".data", ".delete")]


def records(index, k):
    length = 8 + 16 * k
    assert len(index) % length == 0
    return [struct.unpack("<%dq" % (1 + 2 * k), index[i:i + length])
            for i in range(0, len(index), length)]


def setup_t(engine, extra=()):
    statements = T_SETUP + list(extra)
    run = engine.run(statements)
    assert run.results == [SUCCESS] * len(statements), run.results
    return files(engine)


# ---------------------------------------------------------------- DELETE

@pytest.mark.parametrize("statement,flags,selected", [
    ("DELETE FROM t WHERE id = 2;", b"\x00\x01\x00", rows(1, 3)),
    ("DELETE FROM t;", b"\x01\x01\x01", "[]"),
    ("DELETE FROM t WHERE age > 26;", b"\x01\x01\x00", rows(3)),
    ("DELETE FROM t WHERE name = 'nobody';", b"\x00\x00\x00", rows(1, 2, 3)),
    ("DELETE FROM t WHERE id = 1 OR id = 3;", b"\x01\x00\x01", rows(2)),
])
def test_delete_sets_flags_only(engine, statement, flags, selected):
    index, data, _ = setup_t(engine)
    run = engine.run([statement, "SELECT * FROM t;"])
    assert run.results == [SUCCESS, selected]
    assert files(engine) == [index, data, flags]


def test_delete_twice_and_statistics_counts(engine):
    setup_t(engine)
    run = engine.run([
        "DELETE FROM t WHERE id = 2;",
        "DELETE FROM t WHERE id = 2;",
        "SELECT * FROM t;",
        "statistics count FROM t ON id;",
        "statistics max FROM t ON id;",
        "statistics count FROM t ON name WHERE name = 'bob';",
        "statistics count FROM t ON name;",
    ])
    assert run.results == [
        SUCCESS, SUCCESS, rows(1, 3),
        "COUNT(id) = 2",
        "MAX(id) = 3",
        "No data found in column 'name' for given query",
        "COUNT(name) = 2",
    ]


def test_deleted_unique_value_is_free_again(engine):
    setup_t(engine)
    run = engine.run([
        "INSERT INTO t (name, age) VALUES ('ann', 1);",
        "DELETE FROM t WHERE name = 'ann';",
        "INSERT INTO t (name, age) VALUES ('ann', 2);",
        "SELECT * FROM t;",
    ])
    assert run.results == [
        error_envelope("duplicate value for unique column name"),
        SUCCESS, SUCCESS,
        rows(2, 3, '{"age":"2","id":"4","name":"ann"}'),
    ]


# A failed UPDATE or DELETE changes nothing: the WHERE runs over every
# candidate and every UNIQUE value is checked before the first write, so a
# row that fails late leaves the rows before it untouched, on disk and in the
# trees. m holds v = '1', '2', 'abc', '3' (row IDs 1-4).
M_SETUP = [
    "CREATE DATABASE d;", "USE d;",
    "CREATE TABLE m (id INT PRIMARY KEY, v VARCHAR(5) UNIQUE, w INT);",
    "INSERT INTO m (v, w) VALUES ('1', 5);",
    "INSERT INTO m (v, w) VALUES ('2', 6);",
    "INSERT INTO m (v, w) VALUES ('abc', 7);",
    "INSERT INTO m (v, w) VALUES ('3', 8);",
]
M_ROWS = ('[{"id":"1","v":"1","w":"5"},{"id":"2","v":"2","w":"6"},'
          '{"id":"3","v":"abc","w":"7"},{"id":"4","v":"3","w":"8"}]')


@pytest.mark.parametrize("statement,message", [
    # The WHERE raises on the third row, after two that match.
    ("DELETE FROM m WHERE v < 10;", "Invalid numeric comparison"),
    ("UPDATE m SET w = 0 WHERE v < 10;", "Invalid numeric comparison"),
    # Two rows would take one new unique value: the second is refused.
    ("UPDATE m SET v = 'x' WHERE w > 5;", "duplicate value for unique column v"),
    # The last row would take the first row's value.
    ("UPDATE m SET v = '1' WHERE w = 8;", "duplicate value for unique column v"),
    ("UPDATE m SET v = 'z' WHERE id >= 1 AND id <= 2;", "duplicate value for unique column v"),
    ("UPDATE m SET colour = 'red' WHERE id = 1;", "Unknown column: colour"),
    ("UPDATE m SET w = 1, colour = 'red' WHERE id = 1;", "Unknown column: colour"),
], ids=["delete-where", "update-where", "update-unique-among-own", "update-unique-last",
        "update-unique-by-index", "update-unknown-column", "update-unknown-second"])
def test_failed_statement_changes_nothing(engine, statement, message):
    assert engine.run(M_SETUP).results == [SUCCESS] * len(M_SETUP)
    index, data, flags = files(engine, "m")
    run = engine.run([
        statement,
        "SELECT * FROM m;",
        # The trees hold exactly the old values: none of the statement's.
        "SELECT id FROM m WHERE v = 'abc';",
        "statistics count FROM m ON v;",
        "INSERT INTO m (v, w) VALUES ('2', 9);",
        "INSERT INTO m (v, w) VALUES ('x', 9);",
        "INSERT INTO m (v, w) VALUES ('z', 9);",
    ])
    assert run.results == [error_envelope(message), M_ROWS, '[{"id":"3"}]', "COUNT(v) = 4",
                           error_envelope("duplicate value for unique column v"), SUCCESS, SUCCESS]
    # Only the two INSERTs' records follow the old bytes, with IDs 5 and 6.
    new_index, new_data, new_flags = files(engine, "m")
    assert new_index[:len(index)] == index and new_data[:len(data)] == data
    assert [r[0] for r in records(new_index, 2)] == [1, 2, 3, 4, 5, 6]
    assert new_flags == flags + b"\x00\x00"


@pytest.mark.parametrize("statement,message", [
    ("DELETE t WHERE id = 1;", pe("Expected FROM keyword")),
    ("DELETE FROM;", pe("Expected table name")),
    ("DELETE FROM t WHERE id = 1", pe("Expected ';' after DELETE statement")),
    ("DELETE FROM t", pe("Expected ';' after DELETE statement")),
    ("DELETE FROM t WHERE;", "Unexpected token in expression"),
    ("DELETE FROM t WHERE nosuch = 1;", "Unknown column: nosuch"),
    ("DELETE FROM t WHERE name = 5;", "Invalid numeric comparison"),
])
def test_delete_errors_change_nothing(engine, statement, message):
    before = setup_t(engine)
    run = engine.run([statement])
    assert run.results == [error_envelope(message)]
    assert files(engine) == before


# ---------------------------------------------------------------- UPDATE

def test_update_moves_the_row_to_a_new_row_id(engine):
    index, data, _ = setup_t(engine)
    run = engine.run([
        "UPDATE t SET name = 'bo' WHERE id = 1;",
        "SELECT * FROM t;",
        "statistics count FROM t ON id;",
        "statistics min FROM t ON id;",
        "statistics max FROM t ON id;",
        "INSERT INTO t (name, age) VALUES ('ann', 5);",
    ])
    assert run.results == [
        SUCCESS,
        rows(2, 3, '{"age":"30","id":"4","name":"bo"}'),
        "COUNT(id) = 3",
        "MIN(id) = 2",
        "MAX(id) = 4",
        SUCCESS,
    ]
    new_index, new_data, delete = files(engine)
    assert new_index[:len(index)] == index
    assert records(new_index, 2)[3:] == [(4, 14, 16, 16, 18), (5, 18, 19, 19, 22)]
    assert new_data == data + b"30bo" + b"5ann"
    assert delete == b"\x01\x00\x00\x00\x00"


def test_update_does_not_revisit_rows_it_appended(engine):
    statements = [
        "CREATE DATABASE d;", "USE d;",
        "CREATE TABLE a (id INT PRIMARY KEY, age INT);",
        "INSERT INTO a (age) VALUES (20);",
        "INSERT INTO a (age) VALUES (30);",
    ]
    assert engine.run(statements).results == [SUCCESS] * len(statements)
    run = engine.run(["UPDATE a SET age = 50 WHERE age > 10;", "SELECT * FROM a;"])
    assert run.results == [SUCCESS, '[{"age":"50","id":"3"},{"age":"50","id":"4"}]']
    index, data, delete = files(engine, "a")
    assert [r[0] for r in records(index, 1)] == [1, 2, 3, 4]
    assert data == b"20305050"
    assert delete == b"\x01\x01\x00\x00"


@pytest.mark.parametrize("statement,selected", [
    # The right side of = is stored as text, an identifier included.
    ("UPDATE t SET age = name WHERE id = 1;", rows(2, 3, '{"age":"name","id":"4","name":"ann"}')),
    ("UPDATE t SET age = 7, name = 'al' WHERE id = 1;", rows(2, 3, '{"age":"7","id":"4","name":"al"}')),
    ("UPDATE t SET age = 1, age = 2 WHERE id = 1;", rows(2, 3, '{"age":"2","id":"4","name":"ann"}')),
    ("UPDATE t SET age = 99 WHERE id = 1;", rows(2, 3, '{"age":"99","id":"4","name":"ann"}')),
    # A row may keep, or set again, its own unique value.
    ("UPDATE t SET name = 'ann' WHERE id = 1;", rows(2, 3, '{"age":"30","id":"4","name":"ann"}')),
    ("UPDATE t SET age = 3.5 WHERE name = 'cy';", rows(1, 2, '{"age":"3.5","id":"4","name":"cy"}')),
    ("UPDATE t SET age = 0 WHERE id > 1;",
     rows(1, '{"age":"0","id":"4","name":"bob"}', '{"age":"0","id":"5","name":"cy"}')),
    ("UPDATE t SET age = 0 WHERE false;", rows(1, 2, 3)),
])
def test_update_values(engine, statement, selected):
    setup_t(engine)
    run = engine.run([statement, "SELECT * FROM t;"])
    assert run.results == [SUCCESS, selected]


@pytest.mark.parametrize("statement,message", [
    ("UPDATE t SET id = 5 WHERE id = 1;", "UPDATE of PRIMARY KEY is not allowed"),
    ("UPDATE t SET age = 1, id = 5 WHERE id = 1;", "UPDATE of PRIMARY KEY is not allowed"),
    ("UPDATE t SET name = 'x';", "UPDATE without WHERE is not allowed"),
    ("UPDATE t SET name = 'x'", "UPDATE without WHERE is not allowed"),
    ("UPDATE t SET name = 'x' WHERE id = 1", pe("Expected ';' after UPDATE statement")),
    ("UPDATE SET name = 'x' WHERE id = 1;", pe("Expected table name")),
    ("UPDATE t name = 'x' WHERE id = 1;", pe("Expected SET keyword")),
    ("UPDATE t SET 'x' = name WHERE id = 1;", pe("Expected column name")),
    ("UPDATE t SET name 'x' WHERE id = 1;", pe("Expected '=' in SET clause")),
    ("UPDATE t SET name = (1) WHERE id = 1;", "Invalid value in UPDATE SET clause"),
    ("UPDATE t SET name = 'x' WHERE nosuch = 1;", "Unknown column: nosuch"),
    ("UPDATE t SET nosuch = 'q' WHERE id = 1;", "Unknown column: nosuch"),
    ("UPDATE t SET name = 'bob' WHERE id = 1;", "duplicate value for unique column name"),
])
def test_update_errors_change_nothing(engine, statement, message):
    before = setup_t(engine)
    run = engine.run([statement, "SELECT * FROM t;"])
    assert run.results == [error_envelope(message), rows(1, 2, 3)]
    assert files(engine) == before


def test_update_without_database(engine):
    run = engine.run(["UPDATE t SET a = 1 WHERE id = 1;"])
    assert run.results == [error_envelope("No database selected")]


def test_update_of_table_without_files(engine):
    # A table without key columns, so the restart needs none of its files.
    statements = [
        "CREATE DATABASE d;", "USE d;",
        "CREATE TABLE n (a VARCHAR, b INT);",
        "INSERT INTO n (a, b) VALUES ('x', 1);",
    ]
    assert engine.run(statements).results == [SUCCESS] * len(statements)
    for suffix in (".index", ".delete"):
        os.unlink(engine.path(path("n", suffix)))
    run = engine.run(["UPDATE n SET a = 'y' WHERE b = 1;"])
    assert run.results == [error_envelope("Failed to open table files")]


# ---------------------------------------------------------------- DROP

def test_drop_table_removes_files_and_catalog_record(engine):
    setup_t(engine, ["CREATE TABLE keep (id INT PRIMARY KEY, v VARCHAR);",
                     "INSERT INTO keep (v) VALUES ('k');"])
    run = engine.run(["DROP TABLE t;", "SELECT * FROM t;", "SELECT * FROM keep;"])
    assert run.results[0] == SUCCESS
    assert run.results[1] == error_envelope("Failed to read primary key  from index file")
    assert run.results[2] == '[{"id":"1","v":"k"}]'
    for suffix in (".index", ".data", ".delete"):
        assert not os.path.exists(engine.path(path("t", suffix)))
    tables = json.loads(engine.read("db", "d.tovel.db"))[0]["tables"]
    assert [t["name"] for t in tables] == ["keep"]
    # The name is free again and starts from row ID 1; a restart agrees.
    run = engine.run(["CREATE TABLE t (id INT PRIMARY KEY, x INT);",
                      "INSERT INTO t (x) VALUES (8);", "SELECT * FROM t;"])
    assert run.results == [SUCCESS, SUCCESS, '[{"id":"1","x":"8"}]']
    assert engine.run(["SELECT * FROM t;"]).results == ['[{"id":"1","x":"8"}]']


MISSING = error_envelope("Failed to read primary key  from index file")


@pytest.mark.parametrize("drop,selected,recreate", [
    ("DROP TABLE t;", MISSING, []),
    ("DROP DATABASE d;", NO_DB, ["CREATE DATABASE d;", "USE d;"]),
], ids=["table", "database"])
def test_dropped_table_leaves_no_trees(engine, drop, selected, recreate):
    # t's trees (id, name) go with it: STATISTICS fails as SELECT does, and a
    # new t of another shape is answered from its own trees only.
    setup_t(engine)
    run = engine.run([
        drop,
        "statistics count FROM t ON id;",
        "statistics count FROM t ON name;",
        "SELECT * FROM t;",
    ] + recreate + [
        "CREATE TABLE t (id INT PRIMARY KEY, code VARCHAR(5) UNIQUE);",
        "INSERT INTO t (code) VALUES ('ann');",
        "statistics count FROM t ON id;",
        "statistics count FROM t ON name;",
        "statistics count FROM t ON code WHERE code = 'ann';",
    ])
    assert run.results == [SUCCESS, MISSING, MISSING, selected] + [SUCCESS] * len(recreate) + [
        SUCCESS, SUCCESS, "COUNT(id) = 1",
        error_envelope("No index found for column 'name' in table 't'. Column must have a"
                       " PRIMARY KEY or UNIQUE index."),
        "COUNT(code) = 1",
    ]


def test_drop_table_with_a_file_already_missing(engine):
    setup_t(engine)
    os.unlink(engine.path(path("t", ".delete")))
    run = engine.run(["DROP TABLE t;"])
    assert run.results == [SUCCESS]
    assert not os.path.exists(engine.path(path("t", ".index")))
    assert json.loads(engine.read("db", "d.tovel.db"))[0]["tables"] == []


@pytest.mark.parametrize("statement,message", [
    ("DROP TABLE nosuch;", "Table 'nosuch' does not exist"),
    ("DROP VIEW v;", "error in drop "),
    ("DROP TABLE;", pe("not a identifier\n")),
    ("DROP DATABASE 'd';", pe("not a identifier\n")),
    ("DROP DATABASE nosuch;", "Database 'nosuch' does not exist."),
])
def test_drop_errors_change_nothing(engine, statement, message):
    before = setup_t(engine)
    catalog = engine.read("db", "d.tovel.db")
    run = engine.run([statement, "SELECT * FROM t;"])
    assert run.results == [error_envelope(message), rows(1, 2, 3)]
    assert files(engine) == before
    assert engine.read("db", "d.tovel.db") == catalog
    assert engine.read(META) == b'{"current_db":"d"}'


@pytest.mark.parametrize("statement", ["DROP TABLE t;", "DROP DATABASE d;", "DROP VIEW v;"])
def test_drop_without_database(engine, statement):
    run = engine.run([statement])
    assert run.results == [NO_DB]


def test_drop_current_database(engine):
    setup_t(engine, ["CREATE DATABASE other;"])
    run = engine.run(["USE d;", "DROP DATABASE d;", "SELECT * FROM t;", "USE d;"])
    assert run.results == [SUCCESS, SUCCESS, NO_DB, error_envelope("Database does not exist: d")]
    assert not os.path.exists(engine.path("db", "tables", "d"))
    assert not os.path.exists(engine.path("db", "d.tovel.db"))
    assert os.path.exists(engine.path("db", "other.tovel.db"))
    assert engine.read(META) == b'{"current_db":""}'
    # The name can be created again, from the empty template.
    run = engine.run(["CREATE DATABASE d;", "SELECT * FROM t;"])
    assert run.results[0] == SUCCESS
    assert run.results[1].startswith('{"success": false')
    assert engine.read("db", "d.tovel.db") == b'\n{\n  "name": "d",\n  "tables": []\n}\n'


def test_drop_other_database_leaves_none_current(engine):
    setup_t(engine, ["CREATE DATABASE other;", "CREATE TABLE o (id INT PRIMARY KEY);", "USE d;"])
    run = engine.run(["DROP DATABASE other;", "SELECT * FROM t;", "USE d;", "SELECT * FROM t;"])
    assert run.results == [SUCCESS, NO_DB, SUCCESS, rows(1, 2, 3)]
    assert not os.path.exists(engine.path("db", "tables", "other"))
    assert not os.path.exists(engine.path("db", "other.tovel.db"))
    assert files(engine)[1] == b"30ann41bob25cy"
