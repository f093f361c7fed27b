"""The statement journal seen through Kestrune.execute, and the pipeline's own
edge cases: which statements leave their text in logging.txt (failures that
escape the dispatcher) and which leave it empty (a result, including the error
envelope); the "Error\\n" answer with its stderr line; execute before init;
bytes statements. How a journal left behind is split and replayed is covered by
tests/cpp/journal_test.cpp and the shell tests."""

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
    pytest.param("bogus", "Error\n", "Error: " + UNSUPPORTED + "\n", b"bogus",
                 id="unknown-word"),
    pytest.param("  Bogus words;\n", "Error\n", "Error: " + UNSUPPORTED + "\n",
                 b"  Bogus words;\n", id="unknown-word-text-kept-byte-for-byte"),
    pytest.param("SELECT 'abc", "Error\n", "Error: Unterminated string at line 1\n",
                 b"SELECT 'abc", id="unterminated-string"),
    pytest.param("SELECT *\nFROM t WHERE a = \"abc", "Error\n",
                 "Error: Unterminated string at line 2\n",
                 b"SELECT *\nFROM t WHERE a = \"abc", id="unterminated-string-line-2"),
    pytest.param("x ! y;", "Error\n", "Error: Parsing error at line 1 at character 3\n",
                 b"x ! y;", id="lexical-error"),
    pytest.param("bogus 'caf\u00e9';", "Error\n", "Error: " + UNSUPPORTED + "\n",
                 "bogus 'caf\u00e9';".encode(), id="utf8-text"),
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
    engine.run(["bogus"])
    assert engine.read("logging.txt") == b"bogus"


@pytest.mark.parametrize(("statement", "result", "stderr", "journal"), CASES)
def test_journal_after_statement(engine, statement, result, stderr, journal):
    run = engine.run([statement])
    assert run.results == [result]
    assert run.stderr_of(0) == stderr
    assert engine.read("logging.txt") == journal


@pytest.mark.parametrize(("statements", "journal"), [
    pytest.param(["bogus words here;", "MEMORY KEY = a VALUES = 'x';"], b"",
                 id="success-after-failure-empties"),
    pytest.param(["MEMORY KEY = a VALUES = 'a longer value';", "x;"], b"x;",
                 id="failure-after-success"),
    pytest.param(["a much longer failing statement;", "x;"], b"x;",
                 id="shorter-failure-replaces-longer-one"),
    pytest.param(["x;", "a much longer failing statement;"],
                 b"a much longer failing statement;", id="longer-failure-replaces-shorter"),
])
def test_journal_holds_only_the_last_statement(engine, statements, journal):
    engine.run(statements)
    assert engine.read("logging.txt") == journal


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
    pytest.param(b"bogus '\xff\xfe';", "Error\n", b"bogus '\xff\xfe';", id="not-utf8"),
])
def test_bytes_statements_pass_unchanged(engine, statement, result, journal):
    run = engine.run([statement])
    assert run.results == [result]
    assert engine.read("logging.txt") == journal
