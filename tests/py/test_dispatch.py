"""The dispatcher seen through Kestrune.execute: the exact bytes of the result
envelopes; which failures become the error envelope (nothing on stderr) and
which escape to execute ("Error\\n", the stderr line), the journal emptied
after both; the no-such-command answers of SET and fetch; and the current-database
file that every statement reads before it is dispatched."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import engine_env

UNSUPPORTED = ("Unsupported SQL statement or missing statement type "
               "(CREATE, INSERT, SELECT, DROP, USE, MEMORY)")
NO_DB = "No database selected. Use USE <db_name>;"
NO_SUCH_COMMAND = "no such command exist"


def envelope(message):
    # Written out here rather than taken from conftest: these tests pin the bytes.
    return '{"success": false, "error": "\x1b[31m' + message + '\x1b[0m"}'


# ---------------------------------------------------------------------------
# Envelope bytes


def test_success_envelope_bytes(engine):
    run = engine.run(["CREATE DATABASE d;", "USE d;"])
    assert run.results == ['{"suceess" : true}', '{"suceess" : true}']
    assert len(run.results[0]) == 18


@pytest.mark.parametrize(("statement", "result"), [
    pytest.param("USE nosuch;",
                 '{"success": false, "error": "\x1b[31mDatabase does not exist: nosuch\x1b[0m"}',
                 id="plain-message"),
    # The message goes in unescaped: a line feed stays a raw line feed.
    pytest.param("DROP TABLE 5",
                 '{"success": false, "error": "\x1b[31mParse error: not a identifier\n\x1b[0m"}',
                 id="line-feed-unescaped"),
    pytest.param("SELECT * FROM t WHERE (x = 1",
                 '{"success": false, "error": "\x1b[31mParse error: Expected \')\'\x1b[0m"}',
                 id="quotes-unescaped"),
])
def test_error_envelope_bytes(engine, statement, result):
    run = engine.run(["CREATE DATABASE d;", statement])
    assert run.results[1] == result
    assert run.stderr_of(1) == ""


# ---------------------------------------------------------------------------
# Envelope or escape


def escapes(message):
    return ("Error\n", "Error: " + message + "\n")


def enveloped(message):
    return (envelope(message), "")


# (statements run first, statement under test, (result, stderr))
WITH_DB = ["CREATE DATABASE d;"]
ROUTES = [
    pytest.param([], "", escapes(UNSUPPORTED), id="empty-text"),
    pytest.param([], "hello world;", escapes(UNSUPPORTED), id="unknown-word"),
    pytest.param([], "42;", escapes(UNSUPPORTED), id="number"),
    pytest.param([], ";", escapes(UNSUPPORTED), id="semicolon"),
    pytest.param([], "'SELECT';", escapes(UNSUPPORTED), id="string"),
    pytest.param([], "(SELECT * FROM t)", escapes(UNSUPPORTED), id="open-paren"),
    pytest.param([], "limit 5", escapes(UNSUPPORTED), id="identifier-limit"),
    pytest.param([], "FROM t;", escapes(UNSUPPORTED), id="keyword-from"),
    pytest.param([], "GET x;", escapes(UNSUPPORTED), id="keyword-get"),
    pytest.param([], "TABLE t;", escapes(UNSUPPORTED), id="keyword-table"),
    pytest.param([], "ORDER BY x;", escapes(UNSUPPORTED), id="keyword-order"),
    pytest.param([], "HFT TABLE t;", escapes(UNSUPPORTED), id="keyword-hft"),
    pytest.param([], "INDICATOR x;", escapes(UNSUPPORTED), id="keyword-indicator"),
    # Lexical errors escape even in statements whose parse errors do not.
    pytest.param(WITH_DB, "SELECT * FROM t WHERE a # 1",
                 escapes("Parsing error at line 1 at character 25 - unexpected character: #"),
                 id="lexical-unexpected-character"),
    pytest.param(WITH_DB, "USE d!;", escapes("Parsing error at line 1 at character 6"),
                 id="lexical-bang"),
    pytest.param(WITH_DB, "CREATE TABLE t (\n a varchar(10) 'x\n);",
                 escapes("Unterminated string at line 2"), id="lexical-unterminated-line-2"),
    # Same message, two routes.
    pytest.param(WITH_DB, "CREATE HFT TABLE (x double precision 8) SYMBOL 1;",
                 escapes("Parse error: Expected table name"), id="create-hft-syntax-error"),
    pytest.param(WITH_DB, "CREATE TABLE (x int);",
                 enveloped("Parse error: Expected table name"), id="create-table-syntax-error"),
    pytest.param([], "CREATE HFT TABLE t (x double precision 8) SYMBOL 1;", escapes(NO_DB),
                 id="create-hft-no-database"),
    pytest.param([], "CREATE TABLE t (x int);", enveloped(NO_DB), id="create-table-no-database"),
    pytest.param(WITH_DB, "USE ;", enveloped("Parse error: Expected database name after USE"),
                 id="use-without-name"),
    pytest.param(WITH_DB, "USE", enveloped("Parse error: Expected database name after USE"),
                 id="use-alone"),
    pytest.param(WITH_DB, "SELECT * FROM", enveloped("Parse error: Expected table name"),
                 id="select-parse-error"),
]


@pytest.mark.parametrize(("setup", "statement", "expected"), ROUTES)
def test_envelope_or_escape(engine, setup, statement, expected):
    result, stderr = expected
    run = engine.run(setup + [statement])
    last = len(setup)
    assert run.results[last] == result
    assert run.stderr_of(last) == stderr
    # Failed either way: not kept for a replay (a statement that only reads,
    # or does not lex, never wrote it).
    assert not os.path.exists(engine.path("logging.txt")) or engine.read("logging.txt") == b""


@pytest.mark.parametrize("statement", [
    # SET followed by anything but binance.
    "SET API_KEY 'k';",
    "SET 5",
    "SET ;",
    # SET binance followed by an unknown word (or nothing).
    "SET BINANCE",
    "SET BINANCE ORDERS ON SYMBOL 1 SYMBOL 'BTCUSDT'",
    "SET BINANCE LIVE ORDERS ON SYMBOL 1 SYMBOL 'BTCUSDT'",
    "SET BINANCE 'api_key' 'k'",
    # SET binance data feed followed by anything but live or ohlc.
    "SET BINANCE DATA FEED",
    "SET BINANCE DATA FEED;",
    "SET BINANCE DATA FEED KLINE '1m' ON SYMBOL 2 SYMBOL 'ETHUSDT'",
    "SET BINANCE DATA FEED ORDERS LIVE ON SYMBOL 2 SYMBOL 'ETHUSDT'",
    "SET BINANCE DATA FEED FEED OHLC '1m' ON SYMBOL 2 SYMBOL 'ETHUSDT'",
])
def test_no_such_command(engine, statement):
    run = engine.run(["CREATE DATABASE d;", statement])
    assert run.results[1] == envelope(NO_SUCH_COMMAND)
    assert run.stderr_of(1) == ""
    assert engine.read("logging.txt") == b""
    # Nothing was carried out: no key file, nothing under ./keys.
    assert not os.path.exists(engine.path("keys"))


# ---------------------------------------------------------------------------
# The current-database file


def meta(engine):
    return engine.read("db", "current_db.meta")


@pytest.mark.parametrize("db_folder", [False, True], ids=["no-db-folder", "db-folder-only"])
def test_missing_current_db_file_is_created(engine, db_folder):
    # init() would create the file itself, so these statements run before it.
    if db_folder:
        os.mkdir(engine.path("db"))
    run = engine.run(["SELECT * FROM", "SELECT * FROM"], init=False)
    # The statement that created the file still has no current database...
    assert run.results[0] == envelope(NO_DB)
    assert meta(engine) == b'{"current_db":"test"}\n'
    # ...the next one reads the name back and gets past the check.
    assert run.results[1] == envelope("Parse error: Expected table name")


@pytest.mark.parametrize(("content", "parse_message"), [
    pytest.param(b"not json", "Invalid null value", id="word"),
    pytest.param(b"", "Unexpected end of JSON", id="empty"),
    pytest.param(b"hello", "Invalid JSON character: h", id="bad-character"),
    pytest.param(b"{current_db: 'd'}", "Expected '\"' at start of string", id="unquoted-key"),
    pytest.param(b'{"current_db":"d"', "Unexpected end of object", id="unclosed-object"),
    pytest.param(b'{"current_db":', "Unexpected end of JSON", id="missing-value"),
])
def test_current_db_file_that_is_not_json(engine, content, parse_message):
    os.mkdir(engine.path("db"))
    with open(engine.path("db", "current_db.meta"), "wb") as f:
        f.write(content)
    statements = ["CREATE DATABASE d;", "MEMORY KEY = a VALUES = 'x';", "SELECT * FROM t"]
    run = engine.run(statements, init=False)
    assert run.results == ["Error\n"] * 3
    expected_stderr = ("Error parsing JSON: " + parse_message + "\n"
                       "Error: Failed to parse current_db.meta JSON.\n")
    for i in range(3):
        assert run.stderr_of(i) == expected_stderr
    # Nothing was dispatched: no database, the file untouched, and the failed
    # statements are not kept for a replay.
    assert not os.path.exists(engine.path("db", "d.tovel.db"))
    assert meta(engine) == content
    assert engine.read("logging.txt") == b""


@pytest.mark.parametrize("content", [
    b"[1, 2]",
    b'"d"',
    b"42",
    b'{"current_db": 5}',
    b'{"current_db": null}',
    b'{"other": "d"}',
])
def test_other_json_shapes_are_accepted_and_change_nothing(engine, content):
    os.mkdir(engine.path("db"))
    with open(engine.path("db", "current_db.meta"), "wb") as f:
        f.write(content)
    run = engine.run(["SELECT * FROM t", "DROP VIEW v"], init=False)
    assert run.results == [envelope(NO_DB), envelope(NO_DB)]
    assert meta(engine) == content


# A statement sequence with hand edits of the current-database file in
# between; runs in its own interpreter like every engine scenario.
EDIT_SCRIPT = textwrap.dedent(r"""
    import json, sys
    import krune
    k = krune.Kestrune()
    k.init()
    def edit(text):
        with open("db/current_db.meta", "w") as f:
            f.write(text)
    results = []
    run = lambda statement: results.append(k.execute(statement))
    %s
    with open(sys.argv[1], "w") as f:
        json.dump(results, f)
""")


def run_with_edits(engine, body):
    out = engine.path("edits.json")
    proc = subprocess.run([sys.executable, "-c", EDIT_SCRIPT % textwrap.dedent(body).strip(), out],
                          cwd=engine.cwd, env=engine_env(), capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr[-4000:]
    with open(out) as f:
        return json.load(f)


def test_hand_edit_takes_effect_at_the_next_statement(engine):
    results = run_with_edits(engine, """
        run("CREATE DATABASE a;")
        run("SELECT * FROM")
        edit('{"current_db":""}\\n')
        run("SELECT * FROM")
        run("DROP VIEW v")
        edit('{"current_db":"a"}\\n')
        run("SELECT * FROM")
        run("DROP VIEW v")
    """)
    assert results == [
        '{"suceess" : true}',
        envelope("Parse error: Expected table name"),
        envelope(NO_DB),
        envelope(NO_DB),
        envelope("Parse error: Expected table name"),
        envelope("error in drop "),
    ]


def test_hand_edits_of_the_same_length_are_all_seen(engine):
    # Each edit keeps the file's size and inode, and statements follow each
    # other within microseconds: the refresh must still notice every edit.
    results = run_with_edits(engine, """
        for i in range(50):
            edit('{"current_db": ""}\\n')
            run("SELECT * FROM")
            edit('{"current_db":"a"}\\n')
            run("SELECT * FROM")
    """)
    refused = envelope(NO_DB)
    proceeds = envelope("Parse error: Expected table name")
    assert results == [refused, proceeds] * 50
