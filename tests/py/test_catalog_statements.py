"""CREATE DATABASE, USE and the current-database file as a user sees them:
the catalog document on disk, db/current_db.meta after each statement that
changes the selection, the failures, and the selection across restarts."""

import json
import os

import pytest

from conftest import SUCCESS, error_envelope

META = "db/current_db.meta"
NO_DB = error_envelope("No database selected. Use USE <db_name>;")


def meta(name):
    return b'{"current_db":"' + name.encode() + b'"}'


def template(name):
    return b'\n{\n  "name": "' + name.encode() + b'",\n  "tables": []\n}\n'


def catalog(engine, name):
    return json.loads(engine.read("db", name + ".tovel.db"))


def test_first_start_creates_the_tree_and_an_empty_selection(engine):
    run = engine.run(["SELECT * FROM t;"])
    assert engine.read(META) == meta("")
    assert os.path.isdir(engine.path("db", "tables"))
    assert run.results == [NO_DB]


def test_create_database_writes_the_template_and_selects_it(engine):
    run = engine.run(["CREATE DATABASE shop;"])
    assert run.results == [SUCCESS]
    assert engine.read("db", "shop.tovel.db") == template("shop")
    assert engine.read(META) == meta("shop")


def test_create_database_twice_fails_and_leaves_file_and_selection(engine):
    run = engine.run([
        "CREATE DATABASE a;",
        "CREATE TABLE t (id INT PRIMARY KEY);",
        "CREATE DATABASE b;",
    ])
    assert run.results == [SUCCESS] * 3
    before = engine.read("db", "a.tovel.db")
    run = engine.run(["CREATE DATABASE a;"])
    assert run.results == [error_envelope("Database already exists")]
    assert engine.read("db", "a.tovel.db") == before
    assert engine.read(META) == meta("b")


def test_use_of_missing_database_fails_and_keeps_selection(engine):
    run = engine.run(["CREATE DATABASE a;", "USE x;"])
    assert run.results == [SUCCESS, error_envelope("Database does not exist: x")]
    assert engine.read(META) == meta("a")


def test_use_switches_between_databases(engine):
    run = engine.run([
        "CREATE DATABASE a;",
        "CREATE TABLE ta (id INT PRIMARY KEY, v VARCHAR(5));",
        "INSERT INTO ta (v) VALUES ('in_a');",
        "CREATE DATABASE b;",
        "USE b;",
        "CREATE TABLE tb (id INT PRIMARY KEY, v VARCHAR(5));",
        "INSERT INTO tb (v) VALUES ('in_b');",
        "INSERT INTO ta (v) VALUES ('x');",
        "USE a;",
        "SELECT * FROM ta;",
        "INSERT INTO tb (v) VALUES ('x');",
        "USE b;",
        "SELECT * FROM tb;",
    ])
    assert run.results == [
        SUCCESS, SUCCESS, SUCCESS, SUCCESS, SUCCESS, SUCCESS, SUCCESS,
        error_envelope("the table name ta not exist"),
        SUCCESS,
        '[{"id":"1","v":"in_a"}]',
        error_envelope("the table name tb not exist"),
        SUCCESS,
        '[{"id":"1","v":"in_b"}]',
    ]
    assert engine.read(META) == meta("b")


def test_use_rebuilds_indexes_and_survives_a_table_without_files(engine):
    """After USE the index trees are built again, so STATISTICS and UNIQUE see
    the rows already stored; a table whose index file is gone keeps empty
    trees and does not make USE fail."""
    engine.run([
        "CREATE DATABASE a;",
        "CREATE TABLE t (id INT PRIMARY KEY, n VARCHAR(5) UNIQUE);",
        "CREATE TABLE u (id INT PRIMARY KEY, n VARCHAR(5) UNIQUE);",
        "INSERT INTO u (n) VALUES ('x');",
        "INSERT INTO u (n) VALUES ('y');",
        "CREATE DATABASE b;",  # the next start loads b, not a
    ])
    os.remove(engine.path("db", "tables", "a", "t.index"))
    run = engine.run([
        "USE a;",
        "statistics count FROM u ON id",
        "statistics count FROM u ON n",
        "INSERT INTO u (n) VALUES ('x');",
    ])
    assert run.results == [SUCCESS, "COUNT(id) = 2", "COUNT(n) = 2",
                           error_envelope("duplicate value for unique column n")]
    assert "index rebuild of t: the table does not exist" in run.stderr_of(0)


@pytest.mark.parametrize("statements,expected", [
    (["USE a;"], meta("a")),
    (["USE b;"], meta("b")),
    (["USE a;", "DROP DATABASE b;"], meta("")),
    (["DROP DATABASE a;"], meta("")),
], ids=["use-a", "use-b", "drop-other", "drop-current"])
def test_meta_file_after_selection_statements(engine, statements, expected):
    setup = engine.run(["CREATE DATABASE a;", "CREATE DATABASE b;"])
    assert setup.results == [SUCCESS, SUCCESS]
    assert engine.read(META) == meta("b")
    run = engine.run(statements)
    assert run.results == [SUCCESS] * len(statements)
    assert engine.read(META) == expected


def test_missing_meta_file_is_created_by_the_first_statement(engine):
    # Without init() nothing has created ./db; the statement pipeline writes
    # the file naming "test", too late for the SELECT that triggered it.
    run = engine.run(["SELECT * FROM t;", "SELECT * FROM t;"], init=False)
    assert engine.read(META) == b'{"current_db":"test"}\n'
    assert run.results[0] == NO_DB
    assert run.results[1] != NO_DB


def test_restart_keeps_the_current_database(engine):
    run = engine.run([
        "CREATE DATABASE a;",
        "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(5));",
        "INSERT INTO t (v) VALUES ('one');",
        "CREATE DATABASE b;",
        "USE a;",
    ])
    assert run.results == [SUCCESS] * 5
    run = engine.run(["SELECT * FROM t;", "INSERT INTO t (v) VALUES ('two');", "SELECT v FROM t;"])
    assert run.results == ['[{"id":"1","v":"one"}]', SUCCESS, '[{"v":"one"},{"v":"two"}]']
    assert engine.read(META) == meta("a")


WORKED_EXAMPLE = [{
    "name": "shop",
    "tables": [{
        "name": "items",
        "symbol": -1,
        "top": False,
        "columns": [
            {"name": "id", "type": "int", "precision": 0,
             "constraints": ["primary_key", "auto_increment"]},
            {"name": "title", "type": "varchar", "length": 40, "precision": 0,
             "constraints": ["not_null"]},
        ],
    }],
}]


def test_catalog_document_after_create_table(engine):
    run = engine.run([
        "CREATE DATABASE shop;",
        "CREATE TABLE items (id INT PRIMARY KEY AUTO_INCREMENT, title VARCHAR(40) NOT NULL);",
    ])
    assert run.results == [SUCCESS, SUCCESS]
    document = catalog(engine, "shop")
    assert isinstance(document, list) and len(document) == 1 and isinstance(document[0], dict)
    assert document == WORKED_EXAMPLE

    # Every object is written with its keys in ascending byte order.
    def sorted_keys(pairs):
        keys = [key for key, _ in pairs]
        assert keys == sorted(keys)
        return dict(pairs)
    json.loads(engine.read("db", "shop.tovel.db"), object_pairs_hook=sorted_keys)


def test_catalog_keeps_tables_in_creation_order_across_restart(engine):
    run = engine.run([
        "CREATE DATABASE shop;",
        "CREATE TABLE items (id INT PRIMARY KEY AUTO_INCREMENT, title VARCHAR(40) NOT NULL);",
    ])
    assert run.results == [SUCCESS, SUCCESS]
    run = engine.run(["CREATE TABLE a (x INT UNIQUE, y VARCHAR);"])
    assert run.results == [SUCCESS]
    tables = catalog(engine, "shop")[0]["tables"]
    assert [t["name"] for t in tables] == ["items", "a"]
    assert tables[0] == WORKED_EXAMPLE[0]["tables"][0]
    assert tables[1] == {
        "name": "a", "symbol": -1, "top": False,
        "columns": [
            {"name": "x", "type": "int", "precision": 0, "constraints": ["unique"]},
            {"name": "y", "type": "varchar", "precision": 0, "constraints": []},
        ],
    }


@pytest.mark.parametrize("statement,message", [
    ("CREATE DATABASE;", "Parse error: Expected database name"),
    ("CREATE DATABASE 'x';", "Parse error: Expected database name"),
    ("CREATE INDEX i;", "Expected TABLE or DATABASE keyword"),
    ("CREATE", "Expected TABLE or DATABASE keyword"),
    ("USE;", "Parse error: Expected database name after USE"),
    ("USE a", "Parse error: Expected ';' after USE statement"),
    ("USE 5;", "Parse error: Expected database name after USE"),
])
def test_catalog_statement_parse_errors(engine, statement, message):
    setup = engine.run(["CREATE DATABASE a;", "CREATE DATABASE b;"])
    assert setup.results == [SUCCESS, SUCCESS]
    run = engine.run([statement])
    assert run.results == [error_envelope(message)]
    assert engine.read(META) == meta("b")
    assert sorted(os.listdir(engine.path("db"))) == ["a.tovel.db", "b.tovel.db", "current_db.meta", "tables"]


def write_meta(engine, content):
    with open(engine.path(META), "wb") as f:
        f.write(content)


@pytest.mark.parametrize("content", [
    b'  {  "current_db"  :  "a"  }   ',
    b'{"current_db":"a"}\n{"current_db":"b"}',
    b'{"current_db":"a"}\n',
])
def test_start_up_reads_the_name_from_the_first_line(engine, content):
    run = engine.run([
        "CREATE DATABASE a;",
        "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR);",
        "INSERT INTO t (v) VALUES ('x');",
        "CREATE DATABASE b;",
    ])
    assert run.results == [SUCCESS] * 4
    write_meta(engine, content)
    run = engine.run(["SELECT * FROM t;"], check=False)
    assert run.results == ['[{"id":"1","v":"x"}]'], run.stderr[-2000:]


@pytest.mark.parametrize("content,message", [
    (None, "Unable to open meta file"),
    (b'{"current_db": a}', "Invalid format in meta file"),
    (b'{"current_db": "a}', "Invalid format in meta file"),
    (b'{"name":"a"}', "Key 'current_db' not found"),
    (b'\n{"current_db":"a"}', "Key 'current_db' not found"),
])
def test_start_up_fails_on_a_bad_meta_file(engine, content, message):
    assert engine.run(["CREATE DATABASE a;"]).results == [SUCCESS]
    if content is None:
        os.unlink(engine.path(META))
    else:
        write_meta(engine, content)
    run = engine.run([], check=False)
    assert run.returncode != 0
    assert message in run.stderr


def test_selected_database_without_catalog_loads_nothing(engine):
    assert engine.run([]).results == []
    write_meta(engine, b'{"current_db":"ghost"}')
    run = engine.run(["CREATE TABLE t (id INT PRIMARY KEY);", "CREATE DATABASE ghost;",
                      "CREATE TABLE t (id INT PRIMARY KEY);"])
    assert run.results == [error_envelope(" Failed to load DB file: ./db/ghost.tovel.db"),
                           SUCCESS, SUCCESS]
    assert engine.read(META) == meta("ghost")


def test_meta_file_that_is_not_json_fails_every_statement(engine):
    assert engine.run(["CREATE DATABASE a;"]).results == [SUCCESS]
    # The start-up scanner accepts this line; the per-statement JSON read does not.
    write_meta(engine, b'{"current_db":"a"')
    run = engine.run(["CREATE DATABASE b;", "SELECT * FROM t;"])
    assert run.results == ["Error\n", "Error\n"]
    for i in (0, 1):
        assert "Error parsing JSON: " in run.stderr_of(i)
        assert "Error: Failed to parse current_db.meta JSON.\n" in run.stderr_of(i)
    assert not os.path.exists(engine.path("db", "b.tovel.db"))
