"""The statement journal seen through Kestrune.execute, and the pipeline's own
edge cases: every statement leaves logging.txt empty, failed or not (a failed
statement is never replayed); statements that only read leave a journal that a
crash left behind as it is; the "Error\\n" answer with its stderr line; execute
before init; bytes statements. How a journal left behind is split and replayed
is covered by tests/cpp/journal_test.cpp and the shell tests."""

import os

import pytest

from conftest import SUCCESS, error_envelope

UNSUPPORTED = ("Unsupported SQL statement or missing statement type "
               "(CREATE, INSERT, SELECT, DROP, USE, MEMORY)")

# (statement, result, stderr of the statement, journal afterwards)
CASES = [
    pytest.param("MEMORY KEY = a VALUES = 'x';", SUCCESS, "", b"", id="success"),
    pytest.param("USE nosuch;", error_envelope("Database does not exist: nosuch"), "", b"",
                 id="error-envelope"),
    pytest.param("", "Error\n", "Error: " + UNSUPPORTED + "\n", b"", id="empty-text"),
    pytest.param("bogus", "Error\n", "Error: " + UNSUPPORTED + "\n", b"", id="unknown-word"),
    pytest.param("SELECT 'abc", "Error\n", "Error: Unterminated string at line 1\n", b"",
                 id="unterminated-string"),
    pytest.param("SELECT *\nFROM t WHERE a = \"abc", "Error\n",
                 "Error: Unterminated string at line 2\n", b"", id="unterminated-string-line-2"),
    pytest.param("x ! y;", "Error\n", "Error: Parsing error at line 1 at character 3\n", b"",
                 id="lexical-error"),
    pytest.param("bogus 'caf\u00e9';", "Error\n", "Error: " + UNSUPPORTED + "\n", b"", id="utf8-text"),
]


@pytest.mark.parametrize("statement", [
    "SET BINANCE API_KEY 'k3y-s3cr3t';",
    "SET BINANCE API_KEY 'k3y-s3cr3t' # ;",  # fails to lex after the key
    "SET BINANCE API_KEY 'k3y-s3cr3t",       # unterminated string
])
def test_api_key_never_reaches_the_journal(engine, statement):
    """The key of SET BINANCE API_KEY would sit in the clear in logging.txt if
    the statement failed or the process died: the journal holds nothing for
    that statement (not even the failed statement before it)."""
    run = engine.run(["bogus", statement])
    assert engine.read("logging.txt") == b""
    assert "k3y-s3cr3t" not in run.stdout + run.stderr


def journal_of(engine):
    try:
        return engine.read("logging.txt")
    except FileNotFoundError:
        return b""


@pytest.mark.parametrize(("statement", "result", "stderr", "journal"), CASES)
def test_journal_after_statement(engine, statement, result, stderr, journal):
    run = engine.run([statement])
    assert run.results == [result]
    assert run.stderr_of(0) == stderr
    assert journal_of(engine) == journal


LEFT_BEHIND = b"INSERT INTO t (a) VALUES ('left by a crash');"


@pytest.mark.parametrize(("statement", "journal"), [
    pytest.param("SELECT * FROM t;", LEFT_BEHIND, id="select"),
    pytest.param("statistics count FROM t ON id;", LEFT_BEHIND, id="statistics"),
    pytest.param("FETCH FEED;", LEFT_BEHIND, id="fetch"),
    pytest.param("MEMORY GET KEY = a;", LEFT_BEHIND, id="memory-get"),
    pytest.param("LIST STRATEGY;", LEFT_BEHIND, id="list-strategy"),
    pytest.param("SELECT * FROM t WHERE #;", LEFT_BEHIND, id="text-that-does-not-lex"),
    pytest.param("MEMORY KEY = a VALUES = 'x';", b"", id="memory-set"),
    pytest.param("bogus;", b"", id="failed-statement"),
])
def test_only_changing_statements_use_the_journal(engine, statement, journal):
    """Statements that only read are not journaled (a replay of them would
    change nothing): a journal a crash left behind stays for the shell. A
    statement that may change something takes the journal over and empties
    it, failed or not."""
    engine.run(["CREATE DATABASE d;", "USE d;", "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(20));"])
    with open(engine.path("logging.txt"), "wb") as f:
        f.write(LEFT_BEHIND)
    engine.run([statement])
    assert journal_of(engine) == journal


@pytest.mark.parametrize(("statement", "result"), [
    pytest.param("MEMORY KEY = a VALUES = 'x';", SUCCESS, id="statement"),
    pytest.param("bogus;", "Error\n", id="failing-statement"),
])
def test_execute_before_init_creates_current_db_file(engine, statement, result):
    run = engine.run([statement], init=False)
    assert run.results == [result]
    assert engine.read("db", "current_db.meta") == b'{"current_db":"test"}\n'


@pytest.mark.parametrize(("statement", "result", "journal"), [
    pytest.param(b"MEMORY KEY = a VALUES = 'x';", SUCCESS, b"", id="ascii"),
    pytest.param(b"bogus '\xff\xfe';", "Error\n", b"", id="not-utf8"),
])
def test_bytes_statements_pass_unchanged(engine, statement, result, journal):
    run = engine.run([statement])
    assert run.results == [result]
    assert engine.read("logging.txt") == journal
