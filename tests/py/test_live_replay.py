"""Paced replay into a live slot: REPLAY TABLE t INTO SYMBOL n [SPEED x]
feeds a tick table's batch records into slot n's live pipeline, at the
recorded pace times x; STOP REPLAY ends it; FETCH STREAMS shows it running.

The target slot's table is batch-written WITH TIMESTAMPS, so its file shows
what the replay fed and when (each record's receive time is the moment the
replay pushed its packet)."""

import json
import re
import struct
import time

import pytest

from conftest import SUCCESS, error_envelope, run_plan_script, tick_packet
from test_websocket import CLIENT, DRIVER, known

SETUP = ["CREATE DATABASE d;", "USE d;",
         "CREATE HFT TABLE q (bid DOUBLE PRECISION 8, ask DOUBLE PRECISION 8) SYMBOL 5;",
         "CREATE HFT TABLE r (bid DOUBLE PRECISION 8, ask DOUBLE PRECISION 8) SYMBOL 7;",
         "ENABLE BATCH WRITING ON TABLE 'q' TICKS 1 WITH TIMESTAMPS;",
         "ENABLE BATCH WRITING ON TABLE 'r' TICKS 1 WITH TIMESTAMPS;"]
Q_DATA = "db/tables/d/q.data"
R_DATA = "db/tables/d/r.data"


def row(n):
    return (1000 + n, -n)


def stamped_records(engine, path):
    data = engine.read(path)
    assert len(data) % 24 == 0, len(data)
    values = struct.unpack("=%dq" % (len(data) // 8), data)
    return [values[i:i + 3] for i in range(0, len(values), 3)]


def recording(count, pause):
    """`count` packets to slot 5, `pause` seconds apart, all recorded."""
    steps = []
    for n in range(1, count + 1):
        steps.append({"send": [tick_packet(5, *row(n))]})
        if n < count:
            steps.append({"sleep": pause})
    return steps + [{"await_file": Q_DATA, "size": 24 * count, "timeout": 20}]


def streams(answer):
    return [s for s in json.loads(answer)["streams"] if s["kind"] == "replay"]


# ---------------------------------------------------------------- the statements

STATEMENTS = [
    # A table without receive times replays only as fast as the pipeline.
    ("REPLAY TABLE p INTO SYMBOL 7;", error_envelope("table p has no receive times: only SPEED 0 replays it")),
    ("REPLAY TABLE p INTO SYMBOL 7 SPEED 2;", error_envelope("table p has no receive times: only SPEED 0 replays it")),
    ("REPLAY TABLE nope INTO SYMBOL 7 SPEED 0;", error_envelope("no table named nope in database d")),
    ("REPLAY TABLE rel INTO SYMBOL 7 SPEED 0;",
     error_envelope("table rel is a relational table: only a tick table's batch records replay")),
    ("REPLAY TABLE q INTO SYMBOL 100;", error_envelope("no tick table has symbol 100")),
    ("REPLAY TABLE q INTO SYMBOL 9;", error_envelope("no tick table has symbol 9")),
    ("REPLAY TABLE q INTO SYMBOL 8 SPEED 0.5;",
     error_envelope("table q (2 columns, no top-of-book) does not fit the table of symbol 8 "
                    "(3 columns, top-of-book)")),
    ("REPLAY q INTO SYMBOL 7;", error_envelope("Parse error: expect token type table after replay")),
    ("REPLAY TABLE INTO SYMBOL 7;", error_envelope("Parse error: expect the name of the table to replay")),
    ("REPLAY TABLE q SYMBOL 7;", error_envelope("Parse error: expect into after the table name")),
    ("REPLAY TABLE q INTO 7;", error_envelope("Parse error: expect symbol after into")),
    ("REPLAY TABLE q INTO SYMBOL x;", error_envelope("Parse error: expect the symbol to be a number")),
    ("REPLAY TABLE q INTO SYMBOL 7 SPEED fast;", error_envelope("Parse error: expect speed to be a number")),
    ("REPLAY TABLE q INTO SYMBOL 7 FAST;",
     error_envelope("Parse error: expect speed or the end of the statement after the symbol")),
    ("STOP REPLAY ON SYMBOL 6;", error_envelope("no replay is running on symbol 6")),
    ("STOP REPLAY SYMBOL 7;", error_envelope("Parse error: expect on after replay")),
    ("STOP REPLAY ON 7;", error_envelope("Parse error: expect symbol after on")),
    ("STOP REPLAY ON SYMBOL 7 now;", error_envelope("Parse error: expect the end of the statement after the symbol")),
    ("REPLAY TABLE p INTO SYMBOL 7 SPEED 0;", SUCCESS),
]


def test_the_statements_and_their_errors(engine):
    run = engine.run(SETUP + [
        "CREATE HFT TABLE p (bid DOUBLE PRECISION 8, ask DOUBLE PRECISION 8) SYMBOL 6;",
        "CREATE HFT TABLE w (a DOUBLE PRECISION 8, b DOUBLE PRECISION 8, c DOUBLE PRECISION 8) SYMBOL 8 TOP",
        "CREATE TABLE rel (id INT PRIMARY KEY, name VARCHAR(10));",
        "ENABLE BATCH WRITING ON TABLE 'p' TICKS 1;",
        {"send": [tick_packet(6, *row(n)) for n in range(1, 6)]},
        {"await_file": "db/tables/d/p.data", "size": 5 * 16, "timeout": 20},
    ] + [text for text, _ in STATEMENTS] + [
        {"await_file": R_DATA, "size": 5 * 24, "timeout": 20},
        {"sleep": 0.2},
    ])
    got = run.results[len(SETUP) + 6:len(SETUP) + 6 + len(STATEMENTS)]
    assert list(zip([t for t, _ in STATEMENTS], got)) == STATEMENTS
    # The one replay that started fed all five records and said so once.
    assert [r[1:] for r in stamped_records(engine, R_DATA)] == [row(n) for n in range(1, 6)]
    assert run.stdout.count("replay of p into symbol 7 finished: 5 of 5 records sent\n") == 1


# ---------------------------------------------------------------- pace

def test_speed_ten_replays_a_two_second_recording_in_a_tenth_of_its_time(engine):
    engine.run(SETUP + recording(21, 0.1))
    source = stamped_records(engine, Q_DATA)
    recorded = source[-1][0] - source[0][0]
    assert recorded >= 2.0e9
    run = engine.run(["REPLAY TABLE q INTO SYMBOL 7 SPEED 10;",
                      {"await_file": R_DATA, "size": 21 * 24, "timeout": 20}, {"sleep": 0.1}])
    assert run.results[0] == SUCCESS
    replayed = stamped_records(engine, R_DATA)
    assert [r[1:] for r in replayed] == [r[1:] for r in source]
    took = replayed[-1][0] - replayed[0][0]
    # About 0.2 s: a generous window, not a timing target.
    assert 0.5 * recorded / 10 <= took <= recorded / 10 + 0.5e9, took
    assert "replay of q into symbol 7 finished: 21 of 21 records sent\n" in run.stdout


@pytest.mark.parametrize("ending, line", [
    ("STOP REPLAY ON SYMBOL 7;", "stopped"),
    ("DROP TABLE q;", "stopped"),
    ("DROP TABLE r;", "stopped"),
], ids=["stop_replay", "source_dropped", "target_dropped"])
def test_a_running_replay_shows_in_fetch_streams_and_ends_when_asked(engine, ending, line):
    engine.run(SETUP + recording(21, 0.1))
    run = engine.run([
        "REPLAY TABLE q INTO SYMBOL 7 SPEED 1;",
        {"sleep": 0.5},
        "FETCH STREAMS;",
        "REPLAY TABLE q INTO SYMBOL 7 SPEED 0;",
        ending,
        "FETCH STREAMS;",
        {"sleep": 0.5},
        "STOP REPLAY ON SYMBOL 7;",
    ])
    assert run.results[0] == SUCCESS
    [running] = streams(run.results[2])
    assert running["slot"] == 7 and running["table"] == "q" and running["state"] == "running"
    assert running["speed"] == 1 and running["total"] == 21 and 1 <= running["sent"] < 21
    assert run.results[3] == error_envelope("symbol 7 is already replaying table q: STOP REPLAY ON SYMBOL 7 ends it")
    assert run.results[4] == SUCCESS
    assert streams(run.results[5]) == []
    assert run.results[7] == error_envelope("no replay is running on symbol 7")
    [ended] = re.findall(r"replay of q into symbol 7 (\w+): (\d+) of 21 records sent\n", run.stdout)
    assert ended[0] == line and int(ended[1]) < 21
    if ending != "DROP TABLE r;":
        # Nothing reached the slot after the replay said it ended.
        assert len(stamped_records(engine, R_DATA)) == int(ended[1])


# ---------------------------------------------------------------- signals

SIGNAL_SETUP = SETUP + [
    # The same attachments on the recorded slot 5 and the replayed slot 7.
    "ADD INDICATOR 'sma' ('3') ON SYMBOL 5 COLUMN_NO 0 TICKS 1;",
    "ENABLE STRATEGY 'basic' ('20') ON SYMBOL 5 COLUMN_NO 0 TICKS 1;",
    "ENABLE STRATEGY 'again' ('40') ON SYMBOL 5 COLUMN_NO 0 TICKS 1;",
    "ADD INDICATOR 'sma' ('3') ON SYMBOL 7 COLUMN_NO 0 TICKS 1;",
    "ENABLE STRATEGY 'basic' ('20') ON SYMBOL 7 COLUMN_NO 0 TICKS 1;",
    "ENABLE STRATEGY 'again' ('40') ON SYMBOL 7 COLUMN_NO 0 TICKS 1;",
]
# A walk up and down across both thresholds.
BIDS = [(n * 7) % 61 for n in range(300)]


def test_a_websocket_client_receives_the_same_signals_from_a_replay_as_from_the_live_feed(tmp_path):
    known(tmp_path)
    steps = SIGNAL_SETUP + [
        {"client": "c"},
        {"send": [tick_packet(5, bid, 0).hex() for bid in BIDS]},
        {"await_feed": {"packets": len(BIDS)}},
        {"sleep": 0.5},
        "REPLAY TABLE q INTO SYMBOL 7 SPEED 0;",
        {"await_feed": {"packets": 2 * len(BIDS)}},
        {"sleep": 0.5},
        "FETCH VALUES FROM HFT SYMBOL 5;",
        "FETCH VALUES FROM HFT SYMBOL 7;",
    ]
    out = run_plan_script(tmp_path, DRIVER, {"client": CLIENT, "steps": steps}, timeout=90)
    results = out["results"]
    assert results[:len(SIGNAL_SETUP)] == [SUCCESS] * len(SIGNAL_SETUP)
    assert results[len(SIGNAL_SETUP)] == SUCCESS
    assert results[-2] == results[-1]
    with open(tmp_path / "c.events") as f:
        texts = [e[1] for e in map(json.loads, f) if e[0] == "message"]
    live = [t[4:] for t in texts if t.startswith("0005")]
    replayed = [t[4:] for t in texts if t.startswith("0007")]
    assert {"0000True", "0001True"} <= set(live)
    assert replayed == live


def test_the_process_ends_promptly_with_a_replay_running(engine):
    engine.run(SETUP + recording(3, 0.2))
    started = time.monotonic()
    # At SPEED 0.001 the replay would take over six minutes.
    run = engine.run(["REPLAY TABLE q INTO SYMBOL 7 SPEED 0.001;", {"sleep": 0.3},
                      {"await_file": R_DATA, "size": 24, "timeout": 20}], timeout=60)
    assert run.results[0] == SUCCESS and run.returncode == 0
    assert time.monotonic() - started < 20
    # The engine's exit ends it without a line.
    assert "replay of q" not in run.stdout
    assert len(stamped_records(engine, R_DATA)) == 1
