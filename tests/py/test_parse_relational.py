"""Parse errors of the relational statements (SELECT, INSERT, CREATE, USE,
UPDATE, DELETE, DROP and WHERE expressions) and the raw messages that need no
stored rows, each as the statement's error envelope.

All cases run, in order, in one engine process. The first group runs with no
current database; then a database is created and selected, and the later
groups rely on it staying current through every failure (a failing USE, DROP
or UPDATE must not change or lock anything: a mutex left held would hang the
next UPDATE or USE and time the run out)."""

from collections import namedtuple

import pytest

from conftest import Engine, SUCCESS, error_envelope

Case = namedtuple("Case", "statement result")

NO_DB = error_envelope("No database selected. Use USE <db_name>;")
UNEXPECTED = error_envelope("Unexpected token in expression")
COUNT_MISMATCH = error_envelope(
    "Number of columns and values do not match make sure you does not pass the primary key column")
TABLE_OR_DATABASE = error_envelope("Expected TABLE or DATABASE keyword")
NOT_IDENTIFIER = error_envelope("Parse error: not a identifier\n")
ERROR_IN_DROP = error_envelope("error in drop ")
NO_WHERE = error_envelope("UPDATE without WHERE is not allowed")
BAD_SET_VALUE = error_envelope("Invalid value in UPDATE SET clause")
COLUMN_TYPE = error_envelope("Parse error: Expected column type (int or varchar)")
COLUMN_LIST = error_envelope("Expected ',' or ')' in column list")
VALUE_KIND = error_envelope("Expected a STRING in quotes or a NUMBER")


def pe(message):
    return error_envelope("Parse error: " + message)


NO_DATABASE_CASES = [
    # The database check comes right after the first word, whatever follows.
    Case("SELECT * FROM t;", NO_DB),
    Case("SELECT", NO_DB),
    Case("select FROM WHERE (", NO_DB),
    Case("SELECT a, FROM", NO_DB),
    Case("DROP TABLE t;", NO_DB),
    Case("DROP VIEW v", NO_DB),
    Case("DROP", NO_DB),
    Case("CREATE TABLE t (a int);", NO_DB),
    Case("CREATE TABLE", NO_DB),
    # CREATE DATABASE and the keyword check need no current database.
    Case("CREATE", TABLE_OR_DATABASE),
    Case("CREATE VIEW v;", TABLE_OR_DATABASE),
    Case("CREATE DATABASE;", pe("Expected database name")),
    Case("USE d;", error_envelope("Database does not exist: d")),
]

SETUP_CASES = [
    Case("CREATE DATABASE d;", SUCCESS),
    Case("USE d;", SUCCESS),
]

SELECT_CASES = [
    Case("SELECT * FROM", pe("Expected table name")),
    Case("SELECT * FROM 5", pe("Expected table name")),
    Case("SELECT * FROM 't'", pe("Expected table name")),
    Case("SELECT FROM t", pe("Expected column name")),
    Case("SELECT a, FROM t", pe("Expected column name")),
    Case("SELECT 'a' FROM t", pe("Expected column name")),
    Case("SELECT a b FROM t", pe("Expected FROM keyword")),
    Case("SELECT * t", pe("Expected FROM keyword")),
    Case("SELECT *, a FROM t", pe("Expected FROM keyword")),
    Case("SELECT * FROM t WHERE", UNEXPECTED),
    Case("SELECT * FROM t WHERE = 1", UNEXPECTED),
    Case("SELECT * FROM t WHERE x =", UNEXPECTED),
    Case("SELECT * FROM t WHERE x = 1 AND", UNEXPECTED),
    Case("SELECT * FROM t WHERE x = 1 OR ;", UNEXPECTED),
    Case("SELECT * FROM t WHERE x = -1", UNEXPECTED),
    Case("SELECT * FROM t WHERE NOT x = 1", UNEXPECTED),
    Case("SELECT * FROM t WHERE x = *", UNEXPECTED),
    Case("SELECT * FROM t WHERE (x = 1", pe("Expected ')'")),
    Case("SELECT * FROM t WHERE ((x = 1) OR y = 2", pe("Expected ')'")),
    Case("SELECT * FROM t WHERE x = (1", pe("Expected ')'")),
    Case("SELECT * FROM t WHERE x = 2147483648", error_envelope("stoi")),
    Case("SELECT * FROM t WHERE x = 99999999999", error_envelope("stoi")),
    Case("SELECT * FROM t LIMIT", pe("Expected number after LIMIT")),
    Case("SELECT * FROM t LIMIT x", pe("Expected number after LIMIT")),
    Case("SELECT * FROM t LIMIT -1", pe("Expected number after LIMIT")),
    Case("SELECT * FROM t WHERE x = 1 LIMIT '5'", pe("Expected number after LIMIT")),
    Case("SELECT * FROM t LIMIT 99999999999", error_envelope("stoi")),
]

INSERT_CASES = [
    Case("INSERT t (a) VALUES (1);", pe("Expected 'INTO'")),
    Case("INSERT INTO (a) VALUES (1);", pe("Expected table name")),
    Case("INSERT INTO t a VALUES (1);", pe("Expected '(' before column list")),
    Case("INSERT INTO t () VALUES (1);", pe("Expected column name")),
    Case("INSERT INTO t (a,) VALUES (1);", pe("Expected column name")),
    Case("INSERT INTO t ('a') VALUES (1);", pe("Expected column name")),
    Case("INSERT INTO t (a VALUES (1);", pe("Expected ')' after column list")),
    Case("INSERT INTO t (a) (1);", pe("Expected 'VALUES'")),
    Case("INSERT INTO t (a) VALUES 1;", pe("Expected '(' before values")),
    Case("INSERT INTO t (a) VALUES ();", VALUE_KIND),
    Case("INSERT INTO t (a) VALUES (x);", VALUE_KIND),
    Case("INSERT INTO t (a) VALUES (-1);", VALUE_KIND),
    Case("INSERT INTO t (a) VALUES (1, );", VALUE_KIND),
    Case("INSERT INTO t (a) VALUES (1;", pe("Expected ')' after values")),
    Case("INSERT INTO t (a) VALUES (1)", pe("Expected ';' at end")),
    Case("INSERT INTO t (a) VALUES (1) ,", pe("Expected ';' at end")),
    # The count check comes before the table lookup (t does not exist).
    Case("INSERT INTO t (a, b) VALUES (1);", COUNT_MISMATCH),
    Case("INSERT INTO t (a) VALUES (1, 'x');", COUNT_MISMATCH),
    Case("INSERT INTO nosuch (a) VALUES (1);", error_envelope("the table name nosuch not exist")),
    Case("INSERT INTO NoSuch (a) VALUES ('x');", error_envelope("the table name nosuch not exist")),
]

CREATE_CASES = [
    Case("CREATE;", TABLE_OR_DATABASE),
    Case("CREATE t (a int);", TABLE_OR_DATABASE),
    Case("CREATE TABLE (a int);", pe("Expected table name")),
    Case("CREATE TABLE 't' (a int);", pe("Expected table name")),
    Case("CREATE TABLE t a int;", pe("Expected '(' after table name")),
    Case("CREATE TABLE t (int);", pe("Expected column name")),
    Case("CREATE TABLE t (a int, , b int);", pe("Expected column name")),
    Case("CREATE TABLE t (a double);", COLUMN_TYPE),
    Case("CREATE TABLE t (a);", COLUMN_TYPE),
    Case("CREATE TABLE t (a text);", COLUMN_TYPE),
    Case("CREATE TABLE t (a varchar(x));", pe("Expected size in VARCHAR()")),
    Case("CREATE TABLE t (a varchar());", pe("Expected size in VARCHAR()")),
    Case("CREATE TABLE t (a varchar(10;", pe("Expected ')' after VARCHAR size")),
    Case("CREATE TABLE t (a int NOT);", pe("Expected NULL after NOT")),
    Case("CREATE TABLE t (a int NOT UNIQUE);", pe("Expected NULL after NOT")),
    Case("CREATE TABLE t (a int PRIMARY);", pe("Expected KEY after PRIMARY")),
    Case("CREATE TABLE t (a int PRIMARY UNIQUE);", pe("Expected KEY after PRIMARY")),
    Case("CREATE TABLE t (a int b int);", COLUMN_LIST),
    Case("CREATE TABLE t (a int;", COLUMN_LIST),
    Case("CREATE TABLE t (a int", COLUMN_LIST),
    Case("CREATE TABLE t (a int NULL);", COLUMN_LIST),
    Case("CREATE TABLE t (a int KEY);", COLUMN_LIST),
    Case("CREATE DATABASE;", pe("Expected database name")),
    Case("CREATE DATABASE 'e';", pe("Expected database name")),
    Case("CREATE DATABASE d;", error_envelope("Database already exists")),
    Case("CREATE DATABASE D;", error_envelope("Database already exists")),
]

USE_CASES = [
    Case("USE;", pe("Expected database name after USE")),
    Case("USE 'd';", pe("Expected database name after USE")),
    Case("USE d", pe("Expected ';' after USE statement")),
    Case("USE d d;", pe("Expected ';' after USE statement")),
    Case("USE nosuch;", error_envelope("Database does not exist: nosuch")),
    Case("USE NoSuch;", error_envelope("Database does not exist: nosuch")),
]

UPDATE_CASES = [
    Case("UPDATE t SET a = 1;", NO_WHERE),
    Case("UPDATE t SET a = 1", NO_WHERE),
    Case("UPDATE t SET a = 1, b = 'x';", NO_WHERE),
    Case("UPDATE t SET a = 1 LIMIT 1;", NO_WHERE),
    Case("UPDATE SET a = 1 WHERE id = 1;", pe("Expected table name")),
    Case("UPDATE t a = 1 WHERE id = 1;", pe("Expected SET keyword")),
    Case("UPDATE t SET = 1 WHERE id = 1;", pe("Expected column name")),
    Case("UPDATE t SET a = 1, WHERE id = 1;", pe("Expected column name")),
    Case("UPDATE t SET a 1 WHERE id = 1;", pe("Expected '=' in SET clause")),
    Case("UPDATE t SET a == 1 WHERE id = 1;", pe("Expected '=' in SET clause")),
    Case("UPDATE t SET a = WHERE id = 1;", BAD_SET_VALUE),
    Case("UPDATE t SET a = -1 WHERE id = 1;", BAD_SET_VALUE),
    Case("UPDATE t SET a = (1) WHERE id = 1;", BAD_SET_VALUE),
    Case("UPDATE t SET a = 1 WHERE;", UNEXPECTED),
    Case("UPDATE t SET a = 1 WHERE (id = 1;", pe("Expected ')'")),
    Case("UPDATE t SET a = 1 WHERE id = 99999999999;", error_envelope("stoi")),
    Case("UPDATE t SET a = 1 WHERE id = 1", pe("Expected ';' after UPDATE statement")),
    Case("UPDATE t SET a = 1 WHERE id == 1;", pe("Expected ';' after UPDATE statement")),
]

DELETE_CASES = [
    Case("DELETE t;", pe("Expected FROM keyword")),
    Case("DELETE * FROM t;", pe("Expected FROM keyword")),
    Case("DELETE FROM;", pe("Expected table name")),
    Case("DELETE FROM t", pe("Expected ';' after DELETE statement")),
    Case("DELETE FROM t LIMIT 1;", pe("Expected ';' after DELETE statement")),
    Case("DELETE FROM t WHERE a = 1", pe("Expected ';' after DELETE statement")),
    Case("DELETE FROM t WHERE;", UNEXPECTED),
    Case("DELETE FROM t WHERE a = 1 OR;", UNEXPECTED),
    Case("DELETE FROM t WHERE (a = 1;", pe("Expected ')'")),
    Case("DELETE FROM t WHERE a = 2147483648;", error_envelope("stoi")),
]

DROP_CASES = [
    Case("DROP VIEW v", ERROR_IN_DROP),
    Case("DROP", ERROR_IN_DROP),
    Case("DROP t;", ERROR_IN_DROP),
    Case("DROP TABLE;", NOT_IDENTIFIER),
    Case("DROP TABLE 5", NOT_IDENTIFIER),
    Case("DROP TABLE 't';", NOT_IDENTIFIER),
    Case("DROP DATABASE;", NOT_IDENTIFIER),
    Case("DROP DATABASE 'd'", NOT_IDENTIFIER),
    # A failed DROP DATABASE leaves the current database in place.
    Case("DROP DATABASE nosuch;", error_envelope("Database 'nosuch' does not exist.")),
]

# After all the failures above, d is still the current database; dropping it
# leaves none, and its name is free again.
AFTER_CASES = [
    Case("SELECT * FROM", pe("Expected table name")),
    Case("DROP DATABASE d;", SUCCESS),
    Case("SELECT * FROM t", NO_DB),
    Case("DROP TABLE t;", NO_DB),
    Case("CREATE TABLE t (a int);", NO_DB),
    Case("CREATE DATABASE d;", SUCCESS),
    Case("SELECT * FROM", pe("Expected table name")),
]

ALL_CASES = (NO_DATABASE_CASES + SETUP_CASES + SELECT_CASES + INSERT_CASES + CREATE_CASES
             + USE_CASES + UPDATE_CASES + DELETE_CASES + DROP_CASES + AFTER_CASES)


@pytest.fixture(scope="module")
def batch(tmp_path_factory):
    engine = Engine(tmp_path_factory.mktemp("parse_relational"))
    return engine.run([case.statement for case in ALL_CASES])


@pytest.mark.parametrize("index,case", list(enumerate(ALL_CASES)),
                         ids=["%03d %s" % (i, c.statement) for i, c in enumerate(ALL_CASES)])
def test_statement_result(batch, index, case):
    assert batch.results[index] == case.result
    # Every case answers with a result: nothing escapes to stderr.
    assert "Error: " not in batch.stderr_of(index)

