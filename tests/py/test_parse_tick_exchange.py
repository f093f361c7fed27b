"""Statement parsers of the tick-table, indicator/strategy, exchange and
WebSocket statements, seen through Kestrune.execute: the failure messages and
the path each failure takes (error envelope, or "Error\\n" with the message on
stderr), the diagnostics printed between parsing and executing, and that a
well-formed statement gets as far as its executor.

Every case in the tables below is a statement that changes no state (it fails
in its parser or in its executor, or names no table), so all of them run, in
order, in a single engine process after CREATE DATABASE d; USE d; and each test
checks the output of its own statement."""

from collections import namedtuple

import pytest

from conftest import Engine, SUCCESS, error_envelope

SETUP = ["CREATE DATABASE d;", "USE d;"]

Case = namedtuple("Case", "statement outcome stdout", defaults=("",))


def escapes(message):
    """The failure leaves the dispatcher: execute answers "Error\\n"."""
    return ("escapes", message)


def envelope(message):
    """The dispatcher turns the failure into the error envelope."""
    return ("envelope", message)


def answers(text):
    return ("answers", text)


def check_case(run, i, case):
    kind, detail = case.outcome
    if kind == "escapes":
        assert run.results[i] == "Error\n"
        assert run.stderr_of(i) == "Error: " + detail + "\n"
    elif kind == "envelope":
        assert run.results[i] == error_envelope(detail)
        assert run.stderr_of(i) == ""
    else:
        assert kind == "answers", kind
        assert run.results[i] == detail
        assert run.stderr_of(i) == ""
    assert run.stdout_of(i) == case.stdout


# ---------------------------------------------------------------------------
# CREATE HFT TABLE (failures escape)

ONE_COLUMN = "CREATE HFT TABLE t (bid DOUBLE PRECISION 64) SYMBOL 7"
ONE_COLUMN_OUT = "bid double 64\nSYMBOL is 7\n"


def pe(message):
    return "Parse error: " + message


CREATE_HFT_CASES = [
    # Header and column list.
    Case("CREATE HFT t (bid DOUBLE PRECISION 64) SYMBOL 7;", escapes(pe("Expected TABLE KEYWORD"))),
    Case("CREATE HFT TABLE 't' (bid DOUBLE PRECISION 64) SYMBOL 7;",
         escapes(pe("Expected table name"))),
    Case("CREATE HFT TABLE t bid DOUBLE PRECISION 64 SYMBOL 7;",
         escapes(pe("Expected '(' after table name"))),
    Case("CREATE HFT TABLE t (64 DOUBLE PRECISION 64) SYMBOL 7;",
         escapes(pe("Expected column name"))),
    Case("CREATE HFT TABLE t (bid INT) SYMBOL 7;", escapes(pe("ONLY SUPPORT DOUBLE"))),
    Case("CREATE HFT TABLE t (bid DOUBLE 64) SYMBOL 7;",
         escapes(pe("use keyword precision after double"))),
    Case("CREATE HFT TABLE t (bid DOUBLE PRECISION high) SYMBOL 7;",
         escapes(pe("expected bit precision to be a number"))),
    Case("CREATE HFT TABLE t (bid DOUBLE PRECISION 64 ask DOUBLE PRECISION 64) SYMBOL 7;",
         escapes("Expected ',' or ')' in column list")),
    Case("CREATE HFT TABLE t (bid DOUBLE PRECISION 64,", escapes(pe("Expected column name"))),
    # Symbol: checked before anything is printed.
    Case("CREATE HFT TABLE t (bid DOUBLE PRECISION 64) 7;",
         escapes(pe("use the symbol keyword\n"))),
    Case("CREATE HFT TABLE t (bid DOUBLE PRECISION 64) SYMBOL seven;",
         escapes(pe("the symbol should be a number"))),
    Case("CREATE HFT TABLE t (bid DOUBLE PRECISION 64) SYMBOL 100;",
         escapes("the symbol value is not more than 99\n")),
    Case("CREATE HFT TABLE t (bid DOUBLE PRECISION 64) SYMBOL 100000;",
         escapes("the symbol value is not more than 99\n")),
    # AGGREGATES and TOP fail after the columns were printed.
    Case(ONE_COLUMN + " AGGREGATES mean 10 2;",
         escapes(pe("Expected '(' after AGGREGATES")), ONE_COLUMN_OUT),
    Case(ONE_COLUMN + " AGGREGATES (avg 10 2);", escapes("Unexpected keyword found"),
         ONE_COLUMN_OUT),
    Case(ONE_COLUMN + " AGGREGATES (mean 10 2, count 5 1 3);", escapes("Unexpected keyword found"),
         ONE_COLUMN_OUT),
    Case(ONE_COLUMN + " AGGREGATES (mean 10 2", escapes("Unexpected keyword found"),
         ONE_COLUMN_OUT),
    Case(ONE_COLUMN, escapes(pe("expected top variable for best bid and best ask price")),
         ONE_COLUMN_OUT),
    Case(ONE_COLUMN + " LIMIT 3;",
         escapes(pe("expected top variable for best bid and best ask price")), ONE_COLUMN_OUT),
]

# The message of each number an aggregate word reads: window, column index
# and, for the two count kinds, threshold.
AGGREGATE_MESSAGES = {
    "mean": ["expected time value after mean", "expected column index after time"],
    "mean_n": ["Expect n after mean_n", "Expect column index after n"],
    "max": ["expected time value after max", "expected column index after time"],
    "max_n": ["Expect n after max_n", "Expect column index after n"],
    "min": ["expected time value after min", "expected column index after time"],
    "min_n": ["Expect n after min_n", "Expect column index after n"],
    "count": ["expected time value after count", "expected column index after time",
              "expected threshold value after column index"],
    "count_n": ["EXpected n after count_n", "Expect column index after n",
                "Expect threshold value after column index"],
    "stddev": ["expected time value after stddev", "expected column index after time"],
    "stddev_n": ["Expect n after stddev_n", "Expect column index after n"],
}

for word, messages in AGGREGATE_MESSAGES.items():
    for given, message in enumerate(messages):
        numbers = "".join(" 1" for _ in range(given))
        CREATE_HFT_CASES.append(
            Case("%s AGGREGATES (%s%s);" % (ONE_COLUMN, word, numbers), escapes(pe(message)),
                 ONE_COLUMN_OUT))

# ---------------------------------------------------------------------------
# ENABLE BATCH WRITING and LIST STRATEGY (failures become the envelope)

ENABLE_LIST_CASES = [
    # The catalog has no table Trades: the executor prints the catalog's path
    # and fails, changing nothing.
    Case("ENABLE BATCH WRITING ON TABLE 'Trades' TICKS 100", envelope("no table named Trades in database d"),
         "the ticks is 100 and tableName is Trades./db/d.tovel.db\n"),
    Case("ENABLE BATCH WRITING ON TABLE 'Trades' TICKS 12.9;", envelope("no table named Trades in database d"),
         "the ticks is 12 and tableName is Trades./db/d.tovel.db\n"),
    Case("ENABLE WRITING ON TABLE 'Trades' TICKS 100", envelope(pe("expect token type batch"))),
    Case("ENABLE BATCH ON TABLE 'Trades' TICKS 100", envelope(pe("expect token type writing"))),
    Case("ENABLE BATCH WRITING TABLE 'Trades' TICKS 100", envelope(pe("expect token type on"))),
    Case("ENABLE BATCH WRITING ON 'Trades' TICKS 100", envelope(pe("expect token type table"))),
    Case("ENABLE BATCH WRITING ON TABLE trades TICKS 100",
         envelope(pe("expect table name to be string"))),
    Case("ENABLE BATCH WRITING ON TABLE 'Trades' 100", envelope(pe("expect tokens ticks"))),
    Case("ENABLE BATCH WRITING ON TABLE 'Trades' TICKS many",
         envelope(pe("expect ticks to be a number"))),
    # No indicator definitions are known in a fresh engine: empty listing,
    # returned as it is (no envelope).
    Case("LIST STRATEGY;", answers("")),
    Case("LIST STRATEGY", envelope(pe("epect token type semi colon at end"))),
    Case("LIST TABLE t;", envelope("error expect either strategy or TABLE TABLE_NAME with LIST")),
    Case("LIST;", envelope("error expect either strategy or TABLE TABLE_NAME with LIST")),
]

# ---------------------------------------------------------------------------
# Indicator and strategy statements

ADD_INDICATOR_OUT = "the column no is 2 the symbol is 3 the indicator name is path is sma \n\n"
ENABLE_STRATEGY_OUT = " the symbol is 0 the strategy name is path is basic \n\n"
PARAMETER_LIST = "Parse error: expect ',' or ')' in parameter list"

# A fresh engine knows no definition files: a well-formed statement reaches
# its executor, which refuses the missing file or the unknown name (the
# executors themselves are tested in test_indicators.py).
NO_SMA = escapes("the indicator with name sma does not exist")
NO_BASIC = escapes("the strategy with name basic does not exist")

INDICATOR_CASES = [
    # ADD HFT INDICATOR FROM FILE: failures become the envelope.
    Case("ADD HFT INDICATOR FROM FILE 'ind/My Sma.json';",
         envelope("the file ind/My Sma.json not exist "), " the file path is ind/My Sma.json\n"),
    Case("ADD HFT STRATEGY FROM FILE 'x'", envelope("Expected INDICATOR keyword")),
    Case("ADD 'x';", envelope(pe("expect token type HFT"))),
    Case("ADD HFT INDICATOR 'x';", envelope(pe("expect token type from"))),
    Case("ADD HFT INDICATOR FROM 'x';", envelope(pe("expect token type file"))),
    Case("ADD HFT INDICATOR FROM FILE x;", envelope(pe("expect a file path in string "))),
    Case("ADD HFT INDICATOR FROM FILE 'x'", envelope(pe("expected token ;"))),
    # ADD STRATEGY FROM FILE: failures escape; no semicolon needed.
    Case("ADD STRATEGY FROM FILE 's.json'", escapes("the file s.json not exist ")),
    Case("ADD STRATEGY 's.json'", escapes(pe("expect token type from"))),
    Case("ADD STRATEGY FROM 's.json'", escapes(pe("expect token type file"))),
    Case("ADD STRATEGY FROM FILE s", escapes(pe("expect file name to be string"))),
    # ADD INDICATOR: printed after parsing, failures escape.
    Case("ADD INDICATOR 'sma' ('10') ON SYMBOL 3 COLUMN_NO 2 TICKS 5;", NO_SMA, ADD_INDICATOR_OUT),
    Case("ADD INDICATOR 'sma' ON SYMBOL 3 COLUMN_NO 2 TICKS 5;", NO_SMA, ADD_INDICATOR_OUT),
    Case("ADD INDICATOR 'sma' () ON SYMBOL 3 COLUMN_NO 2 TICKS 5;", NO_SMA, ADD_INDICATOR_OUT),
    Case("ADD INDICATOR 'sma' ('10', '20',) ON SYMBOL 3 COLUMN_NO 2.8 TICKS 5;", NO_SMA,
         ADD_INDICATOR_OUT),
    Case("ADD INDICATOR 'Sma' ON SYMBOL 3 COLUMN_NO -7 TICKS 1;", NO_SMA,
         "the column no is -1 the symbol is 3 the indicator name is path is Sma \n\n"),
    Case("ADD INDICATOR 'sma' ON SYMBOL 9223372036854775807 COLUMN_NO 0 TICKS 1;", NO_SMA,
         "the column no is 0 the symbol is 9223372036854775807"
         " the indicator name is path is sma \n\n"),
    # A number past the 64-bit range fails the statement.
    Case("ADD INDICATOR 'sma' ON SYMBOL 9223372036854775808 COLUMN_NO 0 TICKS 1;", escapes("stoll")),
    Case("ADD INDICATOR sma ON SYMBOL 3 COLUMN_NO 2 TICKS 5;",
         escapes(pe("expect indicator name as string"))),
    Case("ADD INDICATOR 'sma' ('a' 'b') ON SYMBOL 3 COLUMN_NO 2 TICKS 5;", escapes(PARAMETER_LIST)),
    Case("ADD INDICATOR 'sma' (10) ON SYMBOL 3 COLUMN_NO 2 TICKS 5;",
         escapes(pe("expect argument to be string"))),
    Case("ADD INDICATOR 'sma' ('10' ON SYMBOL 3 COLUMN_NO 2 TICKS 5;", escapes(PARAMETER_LIST)),
    Case("ADD INDICATOR 'sma' SYMBOL 3 COLUMN_NO 2 TICKS 5;",
         escapes(pe("expect token ON after indicator"))),
    Case("ADD INDICATOR 'sma' ON 3 COLUMN_NO 2 TICKS 5;", escapes(pe("expect token type symbol"))),
    Case("ADD INDICATOR 'sma' ON SYMBOL x COLUMN_NO 2 TICKS 5;",
         escapes(pe("expect symbol to be int"))),
    Case("ADD INDICATOR 'sma' ON SYMBOL 3 2 TICKS 5;", escapes(pe("expect token COLUMN_NO"))),
    Case("ADD INDICATOR 'sma' ON SYMBOL 3 COLUMN_NO x TICKS 5;", escapes(pe("expect a number"))),
    Case("ADD INDICATOR 'sma' ON SYMBOL 3 COLUMN_NO - x TICKS 5;", escapes(pe("expect a number"))),
    Case("ADD INDICATOR 'sma' ON SYMBOL 3 COLUMN_NO 2 5;",
         escapes(pe("expect token type ticks "))),
    Case("ADD INDICATOR 'sma' ON SYMBOL 3 COLUMN_NO 2 TICKS x;",
         escapes(pe("expect tick number\n"))),
    Case("ADD INDICATOR 'sma' ON SYMBOL 3 COLUMN_NO 2 TICKS 5", escapes(pe("expect token ;"))),
    # ENABLE STRATEGY: printed after parsing, failures escape.
    Case("ENABLE STRATEGY 'basic' () ON SYMBOL 0 COLUMN_NO 9 TICKS 2;", NO_BASIC,
         ENABLE_STRATEGY_OUT),
    Case("ENABLE STRATEGY 'basic' ('1', '2') ON SYMBOL 0 COLUMN_NO 9 TICKS 2;", NO_BASIC,
         ENABLE_STRATEGY_OUT),
    Case("ENABLE STRATEGY 'basic' ON SYMBOL 0 COLUMN_NO 9 TICKS 2;", NO_BASIC,
         ENABLE_STRATEGY_OUT),
    Case("ENABLE STRATEGY basic ON SYMBOL 0 COLUMN_NO 9 TICKS 2;",
         escapes(pe("the strategy name should be string"))),
    Case("ENABLE STRATEGY 'basic' ('a' 'b') ON SYMBOL 0 COLUMN_NO 9 TICKS 2;",
         escapes(PARAMETER_LIST)),
    Case("ENABLE STRATEGY 'basic' SYMBOL 0 COLUMN_NO 9 TICKS 2;",
         escapes(pe("expect token type ON"))),
    Case("ENABLE STRATEGY 'basic' ON 0 COLUMN_NO 9 TICKS 2;",
         escapes(pe("expect token type symbol"))),
    Case("ENABLE STRATEGY 'basic' ON SYMBOL x COLUMN_NO 9 TICKS 2;",
         escapes(pe("expect token type number"))),
    Case("ENABLE STRATEGY 'basic' ON SYMBOL 0 9 TICKS 2;",
         escapes(pe("expect toekn type column_no"))),
    Case("ENABLE STRATEGY 'basic' ON SYMBOL 0 COLUMN_NO x TICKS 2;",
         escapes(pe("expect column type number"))),
    Case("ENABLE STRATEGY 'basic' ON SYMBOL 0 COLUMN_NO 9 2;",
         escapes(pe("expect token type ticks"))),
    Case("ENABLE STRATEGY 'basic' ON SYMBOL 0 COLUMN_NO 9 TICKS x;",
         escapes(pe("token type tick should be number"))),
    Case("ENABLE STRATEGY 'basic' ON SYMBOL 0 COLUMN_NO 9 TICKS 2",
         escapes(pe("expect token type semi colon"))),
    # FETCH INDICATOR: symbol printed without a line feed, failures escape.
    Case("FETCH INDICATOR FROM HFT SYMBOL 4",
         escapes("there is no table registerd with symbol 4 \n"), "the symbol is 4"),
    Case("FETCH INDICATOR HFT SYMBOL 4", escapes(pe("expect token type from"))),
    Case("FETCH INDICATOR FROM SYMBOL 4", escapes(pe("expect token type hft"))),
    Case("FETCH INDICATOR FROM HFT 4", escapes(pe("expect token type symbol"))),
    Case("FETCH INDICATOR FROM HFT SYMBOL four", escapes(pe("the symbol should be no"))),
]

# ---------------------------------------------------------------------------
# SET BINANCE and APPLY WEBSOCKET (failures escape)

NO_SUCH_COMMAND = envelope("no such command exist")

EXCHANGE_CASES = [
    # Well-formed, handed to the executor, which finds no table in the slot.
    Case("SET BINANCE ORDER_BOOK ON SYMBOL 3 SYMBOL 'BTCUSDT'", escapes("no table with symbol 3 exist")),
    Case("SET BINANCE ORDER_BOOK SYMBOL 3 SYMBOL 'BTCUSDT'", escapes(pe("expect token type on"))),
    Case("SET BINANCE ORDER_BOOK ON 3 SYMBOL 'BTCUSDT'", escapes(pe("expect token type symbol"))),
    Case("SET BINANCE ORDER_BOOK ON SYMBOL BTCUSDT",
         escapes(pe("the table symbol should be a number"))),
    Case("SET BINANCE ORDER_BOOK ON SYMBOL 3 'BTCUSDT'", escapes(pe("expect token type symbol"))),
    Case("SET BINANCE ORDER_BOOK ON SYMBOL 3 SYMBOL btcusdt",
         escapes(pe("expect biance symbol to be a token"))),
    Case("SET BINANCE DATA FEED OHLC '1m' ON SYMBOL 2 SYMBOL 'ETHUSDT'", escapes("no table with symbol 2 exist")),
    Case("SET BINANCE DATA OHLC '1m' ON SYMBOL 2 SYMBOL 'ETHUSDT'",
         escapes(pe("expect token type feed"))),
    Case("SET BINANCE DATA FEED OHLC 1 ON SYMBOL 2 SYMBOL 'ETHUSDT'",
         escapes(pe("expect time to be string"))),
    Case("SET BINANCE DATA FEED OHLC '1m' SYMBOL 2 SYMBOL 'ETHUSDT'",
         escapes(pe("expect token type on"))),
    Case("SET BINANCE DATA FEED OHLC '1m' ON 2 SYMBOL 'ETHUSDT'",
         escapes(pe("expect token type symbol"))),
    Case("SET BINANCE DATA FEED OHLC '1m' ON SYMBOL two SYMBOL 'ETHUSDT'",
         escapes(pe("expect token type number"))),
    Case("SET BINANCE DATA FEED OHLC '1m' ON SYMBOL 2 'ETHUSDT'",
         escapes(pe("expect TokeTypeSymbol"))),
    Case("SET BINANCE DATA FEED OHLC '1m' ON SYMBOL 2 SYMBOL ethusdt",
         escapes(pe("binance symbol should be string"))),
    Case("SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 2 SYMBOL 'ETHUSDT'",
         escapes("no table with symbol 2 exist")),
    Case("SET BINANCE DATA FEED LIVE 'ETHUSDT'", escapes(pe("expect token type orders"))),
    Case("SET BINANCE DATA FEED LIVE ORDERS SYMBOL 2 SYMBOL 'ETHUSDT'",
         escapes(pe("expect token type on"))),
    Case("SET BINANCE DATA FEED LIVE ORDERS ON 2 SYMBOL 'ETHUSDT'",
         escapes(pe("expect token type symbol"))),
    Case("SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL two SYMBOL 'ETHUSDT'",
         escapes(pe("expect token type number"))),
    Case("SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 2 'ETHUSDT'",
         escapes(pe("expect token type symbol for binance\n"))),
    Case("SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 2 SYMBOL ethusdt",
         escapes(pe("expect symbol to be a string"))),
    # SET statements that match none of the four forms never reach a parser.
    Case("SET", NO_SUCH_COMMAND),
    Case("SET x = 1;", NO_SUCH_COMMAND),
    Case("SET BINANCE;", NO_SUCH_COMMAND),
    Case("SET BINANCE SECRET 'k';", NO_SUCH_COMMAND),
    Case("SET BINANCE DATA", NO_SUCH_COMMAND),
    Case("SET BINANCE DATA LIVE ORDERS ON SYMBOL 2 SYMBOL 'ETHUSDT'", NO_SUCH_COMMAND),
    Case("SET BINANCE DATA FEED TRADES ON SYMBOL 2 SYMBOL 'ETHUSDT'", NO_SUCH_COMMAND),
    Case("SET BINANCE DATA FEED", NO_SUCH_COMMAND),
    # APPLY WEBSOCKET.
    Case("APPLY WEBSOCKET ON STRATEGY 'basic' URL '/ws/basic'", answers(SUCCESS)),
    Case("APPLY ON STRATEGY 'basic' URL '/ws/basic'", escapes(pe("expect token webscoket"))),
    Case("APPLY WEBSOCKET STRATEGY 'basic' URL '/ws/basic'", escapes(pe("expect token type on"))),
    Case("APPLY WEBSOCKET ON 'basic' URL '/ws/basic'", escapes(pe("expect token type strategy "))),
    Case("APPLY WEBSOCKET ON STRATEGY basic URL '/ws/basic'",
         escapes(pe("expect token type string "))),
    Case("APPLY WEBSOCKET ON STRATEGY 'basic' '/ws/basic'", escapes(pe("expect token type url"))),
    Case("APPLY WEBSOCKET ON STRATEGY 'basic' URL ws",
         escapes(pe("expect the websocket url to be string"))),
]

ALL_CASES = CREATE_HFT_CASES + ENABLE_LIST_CASES + INDICATOR_CASES + EXCHANGE_CASES


@pytest.fixture(scope="module")
def batch(tmp_path_factory):
    run = Engine(tmp_path_factory.mktemp("batch")).run(
        SETUP + [case.statement for case in ALL_CASES])
    assert run.results[:2] == [SUCCESS, SUCCESS], "CREATE DATABASE / USE failed: %r" % (
        run.results[:2],)
    return run


def indexed(cases):
    offset = len(SETUP) + ALL_CASES.index(cases[0])
    return pytest.mark.parametrize(
        "index,case", [(offset + i, case) for i, case in enumerate(cases)],
        ids=[case.statement for case in cases])


@indexed(CREATE_HFT_CASES)
def test_create_hft_table(batch, index, case):
    check_case(batch, index, case)


@indexed(ENABLE_LIST_CASES)
def test_enable_batch_writing_and_list(batch, index, case):
    check_case(batch, index, case)


@indexed(INDICATOR_CASES)
def test_indicator_and_strategy_statements(batch, index, case):
    check_case(batch, index, case)


@indexed(EXCHANGE_CASES)
def test_exchange_and_websocket_statements(batch, index, case):
    check_case(batch, index, case)


def test_create_hft_table_needs_a_current_database(engine):
    # The first statement only creates db/current_db.meta; the parser's own
    # current database stays empty for it.
    run = engine.run([ONE_COLUMN + ";"])
    assert run.results == ["Error\n"]
    assert run.stderr_of(0) == "Error: No database selected. Use USE <db_name>;\n"
    assert run.stdout_of(0) == ""


SECRET = "sK3y-Do-Not-Print-0xBEEF"


@pytest.mark.parametrize("statement,message", [
    ("SET BINANCE API_KEY '%s';" % SECRET, None),
    ("SET BINANCE API_KEY '%s'" % SECRET, pe("expect token type semi colon")),
    ("SET BINANCE API_KEY %s;" % SECRET.lower(), pe("expect api key \n")),
    ("SET BINANCE API_KEY;", pe("expect api key \n")),
], ids=["well-formed", "no semicolon", "unquoted key", "no key"])
def test_api_key_is_never_printed(engine, statement, message):
    run = engine.run([statement])
    if message is None:
        assert run.results == [SUCCESS]
        assert run.stderr_of(0) == ""
    else:
        assert run.results == ["Error\n"]
        assert run.stderr_of(0) == "Error: " + message + "\n"
    for stream in (run.stdout, run.stderr):
        assert SECRET not in stream
        assert SECRET.lower() not in stream
