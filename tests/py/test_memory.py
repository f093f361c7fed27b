"""MEMORY and MEMORY GET through Kestrune.execute: the parse failures (each
becomes the error envelope and stores nothing), what SET stores and what GET
answers, and time to live.

The parse and SET/GET cases run, in order, in one engine process; each case
checks its own statement's result."""

from collections import namedtuple

import pytest

from conftest import Engine, SUCCESS, error_envelope


def pe(message):
    return "Parse error: " + message


def unexpected(kind):
    return "Unexpected token in MEMORY statement: " + kind


def get(key_literal):
    return "MEMORY GET KEY = %s;" % key_literal


Case = namedtuple("Case", "statement result")

# Every statement here fails, and all of them name the key a: the GET that
# follows the table shows that none of them stored anything.
PARSE_CASES = [
    Case("MEMORY KEY = a;", error_envelope("MEMORY command missing VALUE")),
    Case("MEMORY KEY = a VALUES = '';", error_envelope("MEMORY command missing VALUE")),
    Case("MEMORY VALUES = 'x';", error_envelope("MEMORY command missing KEY")),
    Case("MEMORY KEY = '' VALUES = 'x';", error_envelope("MEMORY command missing KEY")),
    Case("MEMORY;", error_envelope("MEMORY command missing KEY")),
    Case("MEMORY KEY = a VALUES = 'x'", error_envelope(unexpected("END_OF_FILE"))),
    Case("MEMORY KEY = a VALUES = 'x' TTL = 5", error_envelope(unexpected("END_OF_FILE"))),
    Case("MEMORY KEY = a VALUES = 'x' SET;", error_envelope(unexpected("SET"))),
    Case("MEMORY KEY = a, VALUES = 'x';", error_envelope(unexpected("COMMA"))),
    Case("MEMORY a VALUES = 'x';", error_envelope(unexpected("IDENTIFIER"))),
    Case("MEMORY KEY a VALUES = 'x';", error_envelope(pe("Expected '=' after KEY"))),
    Case("MEMORY KEY == a VALUES = 'x';", error_envelope(pe("Expected '=' after KEY"))),
    Case("MEMORY KEY = ; VALUES = 'x';",
         error_envelope("Expected identifier or string after KEY=")),
    Case("MEMORY KEY = select VALUES = 'x';",
         error_envelope("Expected identifier or string after KEY=")),
    Case("MEMORY KEY = a VALUES 'x';", error_envelope(pe("Expected '=' after VALUE"))),
    Case("MEMORY KEY = a VALUES = (x);",
         error_envelope("Expected identifier or string after VALUE=")),
    Case("MEMORY KEY = a VALUES = 'x' TTL 5;", error_envelope(pe("Expected '=' after TTL"))),
    Case("MEMORY KEY = a VALUES = 'x' TTL = five;",
         error_envelope(pe("Expected number after TTL="))),
    # A minus sign is a token of its own: a negative TTL cannot be written.
    Case("MEMORY KEY = a VALUES = 'x' TTL = -5;",
         error_envelope(pe("Expected number after TTL="))),
    Case("MEMORY KEY = a VALUES = 'x' TTL = 99999999999;", error_envelope("stoi")),
    # A failing clause after a complete one still stores nothing.
    Case("MEMORY KEY = a VALUES = 'x' KEY = ;",
         error_envelope("Expected identifier or string after KEY=")),
    Case("MEMORY GET;", error_envelope(pe("Expected KEY after MEMORY GET"))),
    Case("MEMORY GET a;", error_envelope(pe("Expected KEY after MEMORY GET"))),
    Case("MEMORY GET KEY a;", error_envelope(pe("Expected '=' after KEY"))),
    Case("MEMORY GET KEY = ;", error_envelope("Expected identifier/string/number after KEY=")),
    Case("MEMORY GET KEY = (a);",
         error_envelope("Expected identifier/string/number after KEY=")),
    Case("MEMORY GET KEY = a", error_envelope(pe("Expected ';'"))),
    Case("MEMORY GET KEY = a b;", error_envelope(pe("Expected ';'"))),
    Case(get("a"), '{"key":"a","value":null}'),
]

SET_GET_CASES = [
    Case("MEMORY KEY = a VALUES = 'x' TTL = 5;", SUCCESS),
    Case(get("a"), '{"key":"a","value":"x"}'),
    # Clauses in any order.
    Case("MEMORY TTL = 5 VALUES = 'y' KEY = b;", SUCCESS),
    Case(get("b"), '{"key":"b","value":"y"}'),
    # Identifiers arrive lower-cased, strings keep their case.
    Case("MEMORY KEY = MyKey VALUES = Hello;", SUCCESS),
    Case(get("mykey"), '{"key":"mykey","value":"hello"}'),
    Case(get("MYKEY"), '{"key":"mykey","value":"hello"}'),
    Case(get("'MyKey'"), '{"key":"MyKey","value":null}'),
    Case("MEMORY KEY = 'Mixed Case' VALUES = 'Keeps Case';", SUCCESS),
    Case(get("'Mixed Case'"), '{"key":"Mixed Case","value":"Keeps Case"}'),
    Case(get("'mixed case'"), '{"key":"mixed case","value":null}'),
    # Numbers are stored as their text.
    Case("MEMORY KEY = 42 VALUES = 3.75;", SUCCESS),
    Case(get("42"), '{"key":"42","value":"3.75"}'),
    # The last occurrence of a clause wins.
    Case("MEMORY KEY = c VALUES = 'first' KEY = d VALUES = 'second';", SUCCESS),
    Case(get("c"), '{"key":"c","value":null}'),
    Case(get("d"), '{"key":"d","value":"second"}'),
    # SET replaces.
    Case("MEMORY KEY = a VALUES = 'again';", SUCCESS),
    Case(get("a"), '{"key":"a","value":"again"}'),
    # TTL 0 stores an entry that is already expired.
    Case("MEMORY KEY = z VALUES = 'v' TTL = 0;", SUCCESS),
    Case(get("z"), '{"key":"z","value":null}'),
    # The answer escapes quote, backslash and control characters; other bytes
    # pass unchanged.
    Case("MEMORY KEY = 'q\"k' VALUES = 'a\"b\\c\td\x01\x1f\r\x08\x0c caf\u00e9';", SUCCESS),
    Case(get("'q\"k'"),
         r'{"key":"q\"k","value":"a\"b\\c\td\u0001\u001f\r\b\f caf' + "\u00e9" + '"}'),
    Case(get("'never set'"), '{"key":"never set","value":null}'),
]

ALL_CASES = PARSE_CASES + SET_GET_CASES


@pytest.fixture(scope="module")
def batch(tmp_path_factory):
    return Engine(tmp_path_factory.mktemp("memory")).run(
        [case.statement for case in ALL_CASES])


def indexed(cases):
    offset = ALL_CASES.index(cases[0])
    return pytest.mark.parametrize(
        "index,case", [(offset + i, case) for i, case in enumerate(cases)],
        ids=[case.statement for case in cases])


@indexed(PARSE_CASES)
def test_memory_parse_failures(batch, index, case):
    assert batch.results[index] == case.result


@indexed(SET_GET_CASES)
def test_memory_set_and_get(batch, index, case):
    assert batch.results[index] == case.result


def test_store_is_empty_at_every_start(engine):
    assert engine.run("MEMORY KEY = k VALUES = 'v';").results == [SUCCESS]
    assert engine.run(get("k")).results == ['{"key":"k","value":null}']


def test_time_to_live(engine):
    """Entries with TTL 1 and 2 are gone once that long has surely passed (the
    pauses only bound time from below); b and c were set with TTL 1 and then
    set again (without TTL, with TTL 600), so their first deadline must not
    remove them; e, with TTL 600, answers throughout. A TTL of 600 s cannot
    run out while the run lasts: the run fails at its own time limit first."""
    run = engine.run([
        "MEMORY KEY = a VALUES = 'x' TTL = 2;",
        "MEMORY KEY = b VALUES = 'first' TTL = 1;",
        "MEMORY KEY = b VALUES = 'kept';",
        "MEMORY KEY = c VALUES = 'first' TTL = 1;",
        "MEMORY KEY = c VALUES = 'kept' TTL = 600;",
        "MEMORY KEY = d VALUES = 'gone' TTL = 1;",
        "MEMORY KEY = e VALUES = 'y' TTL = 600;",
        get("e"),
        {"sleep": 1.1},
        get("b"),
        get("c"),
        get("d"),
        get("e"),
        {"sleep": 1.0},
        get("a"),
        get("c"),
        get("e"),
    ])
    assert run.results == [SUCCESS] * 7 + [
        '{"key":"e","value":"y"}',
        None,
        '{"key":"b","value":"kept"}',
        '{"key":"c","value":"kept"}',
        '{"key":"d","value":null}',
        '{"key":"e","value":"y"}',
        None,
        '{"key":"a","value":null}',
        '{"key":"c","value":"kept"}',
        '{"key":"e","value":"y"}',
    ]
