"""Order books kept in step with the exchange's depth data, against the local
stand-in (tools/exchange_standin.py): the snapshot, buffered and live depth
events, update id gaps (a cleared book and a new snapshot, at most five
times), the ways a synchronisation ends, a newer statement replacing a running
synchronisation, and reading a book back with FETCH ORDER_BOOK."""

import json

import pytest

from conftest import SUCCESS, error_envelope

TABLE = "CREATE HFT TABLE ob (px DOUBLE PRECISION 1) SYMBOL 3;"
SETUP = ["CREATE DATABASE d;", "USE d;", TABLE]
SYNC = "SET BINANCE ORDER_BOOK ON SYMBOL 3 SYMBOL 'BtcUsdt';"
FETCH = "FETCH ORDER_BOOK FROM HFT SYMBOL 3;"
ENDED = "order book synchronisation of BtcUsdt on symbol 3 ended: "


def depth(first, final, bids=(), asks=()):
    return {"e": "depthUpdate", "E": 1700000000000 + final, "s": "BTCUSDT", "U": first, "u": final,
            "b": [list(level) for level in bids], "a": [list(level) for level in asks]}


def snapshot(last, bids=(), asks=()):
    return {"status": 200, "body": {"lastUpdateId": last, "bids": [list(level) for level in bids],
                                    "asks": [list(level) for level in asks]}}


def book(bids=(), asks=(), symbol="BtcUsdt"):
    """FETCH ORDER_BOOK's answer for levels given as (price, quantity, orders)."""
    return json.dumps({"symbol": symbol, "bids": [list(level) for level in bids],
                       "asks": [list(level) for level in asks]}, separators=(",", ":"))


def await_book(expected, statement=FETCH, timeout=20):
    return {"await_result": statement, "equals": expected, "timeout": timeout}


def await_requests(s, containing, count, timeout=20):
    return {"await_lines": s.requests_path, "containing": containing, "count": count, "timeout": timeout}


SNAPSHOT_100 = snapshot(100, bids=[("100.5", "2"), ("100.0", "1"), ("99.0", "0.000")],
                        asks=[("101.0", "3"), ("102.0", "0")])


def test_snapshot_then_buffered_then_live_events_make_the_book(engine, standin):
    s = standin({
        "snapshots": [SNAPSHOT_100],
        "depth_cycles": [{
            "before": [depth(90, 100, bids=[("100.5", "9")]),      # covered by the snapshot
                       depth(99, 102, bids=[("100.5", "4")])],     # straddles it: applied
            "after": [depth(103, 105, asks=[("101.0", "0"), ("101.5", "1.25")]),
                      depth(106, 106, bids=[("100.0", "0.00000001")])],
        }],
    })
    expected = book(bids=[("100.50000000", "4.00000000", 1), ("100.00000000", "0.00000001", 1)],
                    asks=[("101.50000000", "1.25000000", 1)])
    run = engine.run(SETUP + [SYNC, await_book(expected),
                              "FETCH ORDER_BOOK FROM HFT SYMBOL 3 LIMIT 1;",
                              "FETCH ORDER_BOOK FROM HFT SYMBOL 3 LIMIT 0;"], env=s.env())
    assert run.results[3] == SUCCESS
    assert run.results[4] == expected
    assert run.results[5] == book(bids=[("100.50000000", "4.00000000", 1)], asks=[("101.50000000", "1.25000000", 1)])
    assert run.results[6] == book()
    requests = s.requests()
    paths = [r["path"] for r in requests if "path" in r]
    assert paths == ["/ws/btcusdt@depth", "/api/v3/depth?symbol=BtcUsdt&limit=5000"]
    rest = requests[1]["headers"]
    assert rest["host"] == "127.0.0.1" and rest["user-agent"] == "hft-client"
    assert ENDED not in run.stderr


# Cycle 0's events after the snapshot of id 100; whether they break the update
# id chain (a cleared book and a second cycle against snapshot 200).
CONTINUITY_CASES = [
    pytest.param([depth(101, 101, bids=[("1", "1")])], [depth(102, 104, bids=[("1", "5")])], False,
                 id="continuous"),
    pytest.param([depth(100, 100)], [depth(95, 105, bids=[("1", "5")])], False,
                 id="first-live-straddles-snapshot"),
    pytest.param([depth(101, 101)], [depth(103, 104)], True, id="gap-between-live-events"),
    pytest.param([depth(100, 100)], [depth(102, 110)], True, id="first-live-after-a-gap"),
    pytest.param([depth(105, 110)], [], True, id="first-buffered-after-a-gap"),
    pytest.param([depth(101, 101), depth(103, 103)], [], True, id="gap-between-buffered-events"),
]


@pytest.mark.parametrize("before,after,resyncs", CONTINUITY_CASES)
def test_an_update_id_gap_clears_the_book_and_synchronises_again(engine, standin, before, after, resyncs):
    s = standin({
        "snapshots": [snapshot(100, bids=[("1", "2")], asks=[("9", "1")]),
                      snapshot(200, bids=[("2", "2")])],
        "depth_cycles": [{"before": before, "after": after},
                         {"before": [depth(200, 201, bids=[("2.5", "1")])]}],
    })
    if resyncs:
        expected = book(bids=[("2.50000000", "1.00000000", 1), ("2.00000000", "2.00000000", 1)])
    else:
        expected = book(bids=[("1.00000000", "5.00000000", 1)], asks=[("9.00000000", "1.00000000", 1)])
    run = engine.run(SETUP + [SYNC, await_book(expected), {"sleep": 0.5 if resyncs else 2.0}, FETCH],
                     env=s.env())
    assert run.results[4] == expected
    assert run.results[6] == expected
    snapshots = [r for r in s.requests() if r.get("path", "").startswith("/api/v3/depth")]
    assert len(snapshots) == (2 if resyncs else 1)
    assert ENDED not in run.stderr


def test_six_gaps_in_a_row_end_the_synchronisation(engine, standin):
    s = standin({"snapshots": [snapshot(100, bids=[("1", "1")])],
                 "depth_cycles": [{"before": [depth(101, 101)], "after": [depth(103, 103)], "pause": 0.05}]})
    run = engine.run(SETUP + [SYNC, await_requests(s, "/api/v3/depth", 6, timeout=40), {"sleep": 2.5}],
                     env=s.env(), timeout=90)
    assert run.results[4] == 6
    assert ENDED + "Max resync attempts exceeded.\n" in run.stderr
    # Nothing more after the sixth cycle, though the back-off (1.5 s) passed;
    # each new cycle came after the back-off.
    streams = [r["at"] for r in s.requests() if r.get("path") == "/ws/btcusdt@depth"]
    assert sum(r.get("path", "").startswith("/api/v3/depth") for r in s.requests()) == 6
    assert len(streams) == 6
    assert all(later - earlier >= 1.45 for earlier, later in zip(streams, streams[1:]))


def test_the_book_is_empty_while_a_resynchronisation_waits(engine, standin):
    s = standin({"snapshots": [snapshot(100, bids=[("1", "2")]), snapshot(200, bids=[("2", "2")])],
                 "depth_cycles": [{"before": [depth(101, 101)], "after": [depth(103, 103)], "pause": 1.0},
                                  {"before": [depth(201, 201)]}]})
    synced = book(bids=[("1.00000000", "2.00000000", 1)])
    again = book(bids=[("2.00000000", "2.00000000", 1)])
    run = engine.run(SETUP + [SYNC, await_book(synced), await_book(book()), await_book(again)], env=s.env())
    assert run.results[4:7] == [synced, book(), again]


# A synchronisation that ends without a new attempt: (script, snapshot
# requests expected, the end's reason, the book left behind or None).
ENDING_CASES = [
    pytest.param({"snapshots": [SNAPSHOT_100], "depth_cycles": [{"before": ["not json"]}]},
                 0, "the depth stream failed: ", None, id="stream-not-json"),
    pytest.param({"snapshots": [SNAPSHOT_100], "depth_cycles": [{"before": [{"U": 1}]}]},
                 0, "the depth stream failed: a depth event lacks an unsigned \"U\" or \"u\"", None,
                 id="stream-without-u"),
    pytest.param({"snapshots": [SNAPSHOT_100],
                  "depth_cycles": [{"before": [depth(101, 101, bids=[("100.5", "7")])],
                                    "after": [{"U": "102", "u": 102}]}]},
                 1, "the depth stream failed: a depth event lacks an unsigned \"U\" or \"u\"",
                 book(bids=[("100.50000000", "7.00000000", 1), ("100.00000000", "1.00000000", 1)],
                      asks=[("101.00000000", "3.00000000", 1)]),
                 id="live-stream-bad-event"),
    pytest.param({"snapshots": [SNAPSHOT_100], "depth_cycles": [{"before": [depth(101, 101)], "close": True}]},
                 1, "the depth stream failed: ", None, id="stream-closed"),
    pytest.param({"snapshots": [{"status": 400, "body": {"code": -1121, "msg": "Invalid symbol."}}],
                  "depth_cycles": [{"before": [depth(101, 101)]}]},
                 1, "the depth snapshot failed: the snapshot has no unsigned \"lastUpdateId\"", book(),
                 id="snapshot-error-answer"),
    pytest.param({"snapshots": [{"body": "<html>busy</html>"}], "depth_cycles": [{"before": [depth(101, 101)]}]},
                 1, "the depth snapshot failed: ", book(), id="snapshot-not-json"),
    pytest.param({"snapshots": [snapshot(100, bids=[("5", "1"), ("4", 2), ("3", "1")])],
                  "depth_cycles": [{"before": [depth(101, 101)]}]},
                 1, "the depth snapshot failed: a level of \"bids\" is not an array of a price and a quantity text",
                 book(bids=[("5.00000000", "1.00000000", 1)]), id="snapshot-level-not-text"),
    pytest.param({"snapshots": [snapshot(100, bids=[("5", "1"), ("nan", "2")])],
                  "depth_cycles": [{"before": [depth(101, 101)]}]},
                 1, "the depth snapshot failed: the snapshot number 'nan' is not a decimal number of the book's range",
                 book(bids=[("5.00000000", "1.00000000", 1)]), id="snapshot-number-invalid"),
    pytest.param({"snapshots": [snapshot(100, bids=[("1e300", "1")])], "depth_cycles": [{"before": [depth(101, 101)]}]},
                 1, "the depth snapshot failed: the snapshot number '1e300' is not a decimal number of the book's range",
                 book(), id="snapshot-number-out-of-range"),
]


@pytest.mark.parametrize("script,snapshots,reason,left", ENDING_CASES)
def test_a_failure_ends_the_synchronisation_without_a_new_attempt(engine, standin, script, snapshots, reason, left):
    s = standin(script)
    steps = SETUP + [SYNC, {"sleep": 1.0}]
    if left is not None:
        steps.append(await_book(left))
    steps.append({"sleep": 2.0})  # longer than the back-off: no second attempt
    run = engine.run(steps, env=s.env())
    assert run.results[3] == SUCCESS
    if left is not None:
        assert run.results[5] == left
    ended = [line for line in run.stderr.splitlines() if line.startswith(ENDED)]
    assert len(ended) == 1 and ended[0].startswith(ENDED + reason), run.stderr[-2000:]
    requests = [r for r in s.requests() if "path" in r]
    assert sum(r["path"].startswith("/api/v3/depth") for r in requests) == snapshots
    assert sum(r["path"] == "/ws/btcusdt@depth" for r in requests) == 1


def test_a_newer_statement_replaces_the_running_synchronisation(engine, standin):
    s = standin({"snapshots": [snapshot(100, bids=[("1", "1")]), snapshot(300, asks=[("7", "2")])],
                 "depth_cycles": [{"before": [depth(101, 101)]},
                                  {"before": [depth(301, 301, asks=[("7.5", "1")])]}]})
    other = "SET BINANCE ORDER_BOOK ON SYMBOL 3 SYMBOL 'EthUsdt';"
    first = book(bids=[("1.00000000", "1.00000000", 1)])
    second = book(asks=[("7.00000000", "2.00000000", 1), ("7.50000000", "1.00000000", 1)], symbol="EthUsdt")
    run = engine.run(SETUP + [SYNC, await_book(first), other, await_book(second),
                              await_requests(s, '"closed": "/ws/btcusdt@depth"', 1)], env=s.env())
    assert run.results[4] == first
    assert run.results[5] == SUCCESS
    assert run.results[6] == second
    assert run.results[7] == 1  # the first synchronisation's stream was closed
    assert ENDED not in run.stderr


def test_a_resynchronisation_replaces_an_earlier_book_of_the_same_symbol(engine, standin):
    # The same statement twice: the second snapshot replaces the first's
    # levels instead of adding to them.
    s = standin({"snapshots": [snapshot(100, bids=[("1", "1"), ("0.5", "1")]), snapshot(300, bids=[("1", "4")])],
                 "depth_cycles": [{"before": [depth(101, 101)]}, {"before": [depth(301, 301)]}]})
    run = engine.run(SETUP + [SYNC, await_book(book(bids=[("1.00000000", "1.00000000", 1),
                                                          ("0.50000000", "1.00000000", 1)])),
                              SYNC, await_book(book(bids=[("1.00000000", "4.00000000", 1)]))], env=s.env())
    assert run.results[6] == book(bids=[("1.00000000", "4.00000000", 1)])


@pytest.mark.parametrize("statement,message", [
    (FETCH, "no order book on symbol 3"),
    ("FETCH ORDER_BOOK FROM HFT SYMBOL 7;", "no order book on symbol 7"),
    ("FETCH ORDER_BOOK FROM HFT SYMBOL 100 LIMIT 5;", "no order book on symbol 100"),
    ("FETCH ORDER_BOOK FROM HFT SYMBOL x;", "Parse error: the symbol should be no"),
    ("FETCH ORDER_BOOK FROM SYMBOL 3;", "Parse error: expect token type hft"),
    ("FETCH ORDER_BOOK FROM HFT SYMBOL 3 LIMIT;", "Parse error: expect a number after limit"),
    ("FETCH ORDER_BOOK FROM HFT SYMBOL 3 LIMIT 2 x;", "Parse error: expect ; at the end of the statement"),
])
def test_fetch_order_book_errors(engine, statement, message):
    run = engine.run(SETUP + [statement])
    assert run.results[3] == error_envelope(message)


def test_process_ends_promptly_while_books_synchronise(engine, standin):
    # Two synchronisations, one live and one waiting for its snapshot turn:
    # the script's end must still end the process (within the run's timeout).
    s = standin({"snapshots": [snapshot(100, bids=[("1", "1")])],
                 "depth_cycles": [{"before": [depth(101, 101)]}]})
    run = engine.run(SETUP + ["CREATE HFT TABLE t4 (px DOUBLE PRECISION 1) SYMBOL 4;", SYNC,
                              "SET BINANCE ORDER_BOOK ON SYMBOL 4 SYMBOL 'A';",
                                       await_book(book(bids=[("1.00000000", "1.00000000", 1)]))],
                     env=s.env(), timeout=30)
    assert run.results[6] == book(bids=[("1.00000000", "1.00000000", 1)])
