"""Indicators and strategies through Kestrune.execute: definition files and
what a restart makes of them, attaching indicators and strategies to a tick
table's slot (the checks and the order they come in), FETCH INDICATOR, and
the values and signals the attached instances produce as packets arrive over
UDP.

A name can be attached only when a definition file of that name was found at
start-up; tests that need known names put the files in ./fastindicator and
./faststrategy before the engine starts, as an earlier run storing them
would have."""

import json
import os

import pytest

from conftest import SUCCESS, Engine, error_envelope, tick_packet

SETUP = ["CREATE DATABASE d;", "USE d;"]
GREEN, RESET = "\x1b[1;32m", "\x1b[0m"


def write(engine, relative, content):
    path = engine.path(relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)


def known(engine, indicators=(), strategies=()):
    for name in indicators:
        write(engine, "fastindicator/%s.cpp" % name, b"// indicator")
    for name in strategies:
        write(engine, "faststrategy/%s.hpp" % name, b"// strategy")


def listing_line(engine, name):
    path = os.path.realpath(engine.path("fastindicator", name + ".cpp"))
    return "indicator " + GREEN + name + RESET + " file path is " + GREEN + path + RESET + "\n"


def fails(message):
    """The failure leaves the dispatcher: "Error\\n", the message on stderr."""
    return ("fails", message)


def answers(text):
    return ("answers", text)


def check(run, i, outcome):
    kind, detail = outcome
    if kind == "fails":
        assert (run.results[i], run.stderr_of(i)) == ("Error\n", "Error: " + detail + "\n")
    else:
        assert (run.results[i], run.stderr_of(i)) == (detail, "")


# ---------------------------------------------------------------------------
# Definition files

# ADD HFT INDICATOR FROM FILE fails into the error envelope; ADD STRATEGY FROM
# FILE leaves the dispatcher.
KINDS = {
    "indicator": dict(statement="ADD HFT INDICATOR FROM FILE '%s';", folder="fastindicator",
                      extension=".cpp", failure=lambda m: answers(error_envelope(m))),
    "strategy": dict(statement="ADD STRATEGY FROM FILE '%s'", folder="faststrategy",
                     extension=".hpp", failure=fails),
}


def test_definitions_become_known_at_the_next_start(engine):
    sma = b"first line\r\nsecond\x00\xff line\n"
    write(engine, "src/sma.py", sma)
    write(engine, "src/ema.v2.txt", b"ema")
    write(engine, "src/basic.strategy.txt", b"basic")
    store = [
        "ADD HFT INDICATOR FROM FILE 'src/sma.py';",
        "ADD HFT INDICATOR FROM FILE 'src/ema.v2.txt';",
        "ADD STRATEGY FROM FILE 'src/basic.strategy.txt'",
    ]

    # Stored twice: the names are not known until the folders are scanned.
    first = engine.run(store + store + ["LIST STRATEGY;"])
    assert first.results == [SUCCESS] * 6 + [""]
    assert engine.read("fastindicator", "sma.cpp") == sma
    assert engine.read("fastindicator", "ema.cpp") == b"ema"
    assert engine.read("faststrategy", "basic.hpp") == b"basic"
    assert sorted(os.listdir(engine.path("fastindicator"))) == ["ema.cpp", "sma.cpp"]

    second = engine.run(store + ["LIST STRATEGY;"])
    assert second.results[0] == error_envelope("indicator with base name  sma  already exist ")
    assert second.results[1] == error_envelope("indicator with base name  ema  already exist ")
    check(second, 2, fails("strategy with base name  basic  already exist "))
    # Indicator definitions only, in the catalogue's order.
    assert sorted(second.results[3].splitlines(keepends=True)) == sorted(
        [listing_line(engine, "sma"), listing_line(engine, "ema")])
    assert engine.read("fastindicator", "sma.cpp") == sma


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_storing_a_definition(engine, kind):
    k = KINDS[kind]
    write(engine, "src/ema.txt", b"ema")
    os.makedirs(engine.path("src", "empty"))
    cases = [
        # A carriage return anywhere in the path is dropped.
        ("src/ema.txt\r", answers(SUCCESS)),
        ("src/\rema.txt", answers(SUCCESS)),
        ("src/missing.txt", k["failure"]("the file src/missing.txt not exist ")),
        ("src/missing.txt\r", k["failure"]("the file src/missing.txt not exist ")),
        # A folder is not a definition file.
        ("src/empty", k["failure"]("error while opening the  file src/empty  ")),
        # Paths that end in no file name would store the definition under an
        # empty or relative name.
        ("src/", k["failure"]("the file path src/ does not end in a file name to store the"
                              " definition under")),
        ("src/empty/..", k["failure"]("the file path src/empty/.. does not end in a file name to"
                                      " store the definition under")),
    ]
    run = engine.run([k["statement"] % path for path, _ in cases])
    for i, (path, outcome) in enumerate(cases):
        check(run, i, outcome)
    assert os.listdir(engine.path(k["folder"])) == ["ema" + k["extension"]]
    assert engine.read(k["folder"], "ema" + k["extension"]) == b"ema"


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_definition_folder_that_cannot_be_made(engine, kind):
    k = KINDS[kind]
    write(engine, "src/ema.txt", b"ema")
    write(engine, k["folder"], b"in the way")
    run = engine.run([k["statement"] % "src/ema.txt"])
    check(run, 0, k["failure"]("Failed to save the %s  try again " % kind))
    assert engine.read(k["folder"]) == b"in the way"


# ---------------------------------------------------------------------------
# Attaching to a slot. Each failing statement changes nothing, so one engine
# runs a whole table of them in order.

TABLE = ("CREATE HFT TABLE q (bid DOUBLE PRECISION 64, ask DOUBLE PRECISION 64,"
         " last DOUBLE PRECISION 64) SYMBOL 3;")
NO_TABLE = "no table with this symbol exist\n"


def add(name, args="('3')", symbol=3, column=0):
    return "ADD INDICATOR '%s' %s ON SYMBOL %d COLUMN_NO %d TICKS 1;" % (name, args, symbol, column)


def enable(name, args="('3')", symbol=3, column=0):
    return "ENABLE STRATEGY '%s' %s ON SYMBOL %d COLUMN_NO %d TICKS 1;" % (name, args, symbol, column)


ATTACH_CASES = [
    # The name is checked first, then the slot, the column, whether the name
    # is attached already, whether it is registered, and last the kind's
    # arguments.
    (add("nope", symbol=50, column=9), fails("the indicator with name nope does not exist")),
    (add("sma", symbol=50, column=9), fails(NO_TABLE)),
    (add("sma", symbol=100), fails(NO_TABLE)),
    (add("ema", column=4), fails("there is only 3 columns but you give the no 4")),
    (add("ema"), fails("Indicator not registered: ema")),
    (add("sma", args="('0')"), fails("Invalid SMA parameter")),
    (add("sma", args="('-5')"), fails("Invalid SMA parameter")),
    (add("sma", args=""), fails("Invalid SMA parameter")),
    (add("sma", args="('100001')"), fails("SMA window 100001 is larger than the 100000 samples an SMA can hold")),
    # Columns count from 0: a 3-column table has no column 3 (nor -1).
    (add("sma", column=3), fails("there is only 3 columns but you give the no 3")),
    (add("sma", column=-1), fails("there is only 3 columns but you give the no -1")),
    ("FETCH INDICATOR FROM HFT SYMBOL 3", answers("{}")),
    # Names are lower-cased.
    (add("SMA", column=2, args="('100000')"), answers(SUCCESS)),
    (add("sma", column=4), fails("there is only 3 columns but you give the no 4")),
    (add("sma"), fails("the indiator with name sma already exist")),
    ("FETCH INDICATOR FROM HFT SYMBOL 3", answers('{"sma": 0}')),
    ("FETCH INDICATOR FROM HFT SYMBOL 100", fails("the symbol 100 is greater than the max limit \n")),
    ("FETCH INDICATOR FROM HFT SYMBOL 50", fails("there is no table registerd with symbol 50 \n")),
    # Strategies: "again" is registered but has no definition file.
    (enable("nope", symbol=50), fails("the strategy with name nope does not exist")),
    (enable("again"), fails("the strategy with name again does not exist")),
    (enable("basic", symbol=50), fails(NO_TABLE)),
    (enable("momentum", column=3), fails("there is only 3 columns but you give the no 3")),
    (enable("momentum"), fails("strategy not registered: momentum")),
    (enable("basic", args="('0')"), fails("Invalid SMA parameter")),
    (enable("basic", args="('abc')"), fails("Invalid SMA parameter")),
    (enable("Basic", args="('15')"), answers(SUCCESS)),
    (enable("basic"), fails("the indiator with name basic already exist")),
]


@pytest.fixture(scope="module")
def attached(tmp_path_factory):
    engine = Engine(tmp_path_factory.mktemp("attach"))
    known(engine, indicators=["sma", "ema"], strategies=["basic", "momentum"])
    run = engine.run(SETUP + [TABLE] + [statement for statement, _ in ATTACH_CASES])
    assert run.results[:3] == [SUCCESS] * 3, run.stderr[-2000:]
    return run


@pytest.mark.parametrize("i", range(len(ATTACH_CASES)), ids=[s for s, _ in ATTACH_CASES])
def test_attach_checks_in_order(attached, i):
    check(attached, 3 + i, ATTACH_CASES[i][1])


def test_only_a_created_strategy_announces_its_threshold(attached):
    created = ATTACH_CASES.index((enable("Basic", args="('15')"), answers(SUCCESS)))
    for i, (statement, _) in enumerate(ATTACH_CASES):
        if i == created:
            assert attached.stdout_of(3 + i) == (
                " the symbol is 3 the strategy name is path is Basic \n\n"
                "basic strategy window Window set to: 15\n")
        else:
            assert "Window set to" not in attached.stdout_of(3 + i), statement


# ---------------------------------------------------------------------------
# End to end: packets over UDP drive the SMA and the strategies reading it.

def test_packets_drive_the_indicator_and_the_strategies(engine):
    known(engine, indicators=["sma"], strategies=["basic", "again"])
    # SMA of the newest 2 bids. "basic" fires whenever it is above 5, so every
    # packet adds a signal once its indicator has run; "again" decides every
    # second packet and fires above 30.
    steps = [  # bid, SMA after it, signals fired so far
        (10, 10, 1),
        (20, 15, 2),
        (30, 25, 3),
        (40, 35, 5),
        (0, 20, 6),
    ]
    statements = SETUP + [
        "CREATE HFT TABLE q (bid DOUBLE PRECISION 64, ask DOUBLE PRECISION 64) SYMBOL 3;",
        add("sma", args="('2')"),
        enable("basic", args="('5')"),
        "ENABLE STRATEGY 'again' ('30') ON SYMBOL 3 COLUMN_NO 0 TICKS 2;",
        "FETCH VALUES FROM HFT SYMBOL 3;",
    ]
    first_step = len(statements)
    for packets, (bid, _, signals) in enumerate(steps, start=1):
        statements += [
            {"send": [tick_packet(3, bid, 1000)]},
            {"await_feed": {"packets": packets, "signals": signals}},
            "FETCH VALUES FROM HFT SYMBOL 3;",
        ]
    statements += ["FETCH FEED;", "FETCH INDICATOR FROM HFT SYMBOL 3"]

    run = engine.run(statements)
    assert run.results[:first_step] == [SUCCESS] * 6 + ['{"sma":0}'], run.stderr[-2000:]
    for n, (_, sma, signals) in enumerate(steps):
        at = first_step + 3 * n
        feed = json.loads(run.results[at + 1])
        assert (feed["packets"], feed["signals"]) == (n + 1, signals), n
        assert run.results[at + 2] == '{"sma":%d}' % sma, n
    assert json.loads(run.results[-2])["signals"] == 6
    assert run.results[-1] == '{"sma": 0}'


# The SMA over UDP packets: the mean of the newest `window` samples, a sample
# being every TICKS-th packet, for windows beyond the 256 values a column's
# ring keeps.
SMA_CASES = [
    # (window, ticks, bids, SMA after the last)
    (2, 2, list(range(1, 11)), 9),
    (3, 1, [10, 20, 30, 40], 30),
    (256, 1, [1000] * 256 + [0] * 300, 0),
    (256, 1, [1000] * 256 + [0] * 128, 500),
    (300, 1, [7] * 300 + [1] * 299, 1),
    (500, 3, [9] * 1500 + [1] * 1497, 1),
]


@pytest.mark.parametrize("window, ticks, bids, expected", SMA_CASES,
                         ids=["window %d ticks %d over %d packets" % (c[0], c[1], len(c[2])) for c in SMA_CASES])
def test_sma_over_packets(engine, window, ticks, bids, expected):
    known(engine, indicators=["sma"], strategies=[])
    statements = SETUP + [
        "CREATE HFT TABLE q (bid DOUBLE PRECISION 64, ask DOUBLE PRECISION 64) SYMBOL 3;",
        "ADD INDICATOR 'sma' ('%d') ON SYMBOL 3 COLUMN_NO 0 TICKS %d;" % (window, ticks),
        {"send": [tick_packet(3, bid, 0) for bid in bids]},
        {"await_feed": {"packets": len(bids)}},
        "FETCH VALUES FROM HFT SYMBOL 3;",
    ]
    run = engine.run(statements)
    assert run.results[:4] == [SUCCESS] * 4, run.stderr[-2000:]
    assert json.loads(run.results[5])["packets"] == len(bids)
    assert run.results[6] == '{"sma":%d}' % expected
