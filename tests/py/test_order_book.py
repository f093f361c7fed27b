"""Order books kept in step with the exchange's depth data, against the local
stand-in (tools/exchange_standin.py): the snapshot, buffered and live depth
events, update id gaps (a cleared book and a new snapshot, at most five times
in one outage), failures and stalls (reported, then connected again), the
book's state, a newer statement replacing a running synchronisation, and
reading a book back with FETCH ORDER_BOOK."""

import json

import pytest

from conftest import SUCCESS, error_envelope

TABLE = "CREATE HFT TABLE ob (px DOUBLE PRECISION 1) SYMBOL 3;"
SETUP = ["CREATE DATABASE d;", "USE d;", TABLE]
SYNC = "SET BINANCE ORDER_BOOK ON SYMBOL 3 SYMBOL 'BtcUsdt';"
FETCH = "FETCH ORDER_BOOK FROM HFT SYMBOL 3;"
ENDED = "order book synchronisation of BtcUsdt on symbol 3 ended: "
FAILED = "order book synchronisation of BtcUsdt on symbol 3 failed: "


def depth(first, final, bids=(), asks=()):
    return {"e": "depthUpdate", "E": 1700000000000 + final, "s": "BTCUSDT", "U": first, "u": final,
            "b": [list(level) for level in bids], "a": [list(level) for level in asks]}


def snapshot(last, bids=(), asks=()):
    return {"status": 200, "body": {"lastUpdateId": last, "bids": [list(level) for level in bids],
                                    "asks": [list(level) for level in asks]}}


def book(bids=(), asks=(), symbol="BtcUsdt", state="live", **more):
    """What a test expects of FETCH ORDER_BOOK's answer: levels as (price,
    quantity, orders), the state, and any other key given."""
    return dict({"symbol": symbol, "bids": [list(level) for level in bids],
                 "asks": [list(level) for level in asks], "state": state}, **more)


def holds(answer, expected):
    value = json.loads(answer)
    return all(value.get(key) == want for key, want in expected.items())


def await_book(expected, statement=FETCH, timeout=20):
    return {"await_json": statement, "has": expected, "timeout": timeout}


def await_depth_stream(has=None, at_least=None, timeout=20):
    return {"await_stream": {"slot": 3, "kind": "depth"}, "has": has or {}, "at_least": at_least or {},
            "timeout": timeout}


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
                    asks=[("101.50000000", "1.25000000", 1)], last_update_id=106)
    run = engine.run(SETUP + [SYNC, await_book(expected),
                              "FETCH ORDER_BOOK FROM HFT SYMBOL 3 LIMIT 1;",
                              "FETCH ORDER_BOOK FROM HFT SYMBOL 3 LIMIT 0;", "FETCH STREAMS;"], env=s.env())
    assert run.results[3] == SUCCESS
    assert holds(run.results[4], expected)
    answer = json.loads(run.results[4])
    assert list(answer) == ["symbol", "bids", "asks", "state", "last_update_id", "age_ms"]
    assert isinstance(answer["age_ms"], int) and 0 <= answer["age_ms"] < 20000
    assert holds(run.results[5], book(bids=[("100.50000000", "4.00000000", 1)],
                                      asks=[("101.50000000", "1.25000000", 1)]))
    assert holds(run.results[6], book())
    assert json.loads(run.results[7]) == {"streams": [
        {"slot": 3, "kind": "depth", "symbol": "BtcUsdt", "state": "live", "messages": 4, "malformed": 0,
         "reconnects": 0, "gaps": 0}]}
    requests = s.requests()
    paths = [r["path"] for r in requests if "path" in r]
    assert paths == ["/ws/btcusdt@depth", "/api/v3/depth?symbol=BtcUsdt&limit=5000"]
    rest = requests[1]["headers"]
    assert rest["host"] == "127.0.0.1" and rest["user-agent"] == "hft-client"
    assert ENDED not in run.stderr and FAILED not in run.stderr


def test_a_book_without_a_snapshot_yet_is_syncing(engine, standin):
    # The stream sends nothing, so no snapshot is asked for: an empty book,
    # syncing, at no update id.
    s = standin({"snapshots": [SNAPSHOT_100], "depth_cycles": [{}]})
    run = engine.run(SETUP + [SYNC, {"sleep": 0.5}, FETCH], env=s.env())
    assert json.loads(run.results[5]) == dict(book(state="syncing"), last_update_id=None, age_ms=None)


# The same depth events written in several JSON spellings make the same book.
SPELLINGS = [
    pytest.param(lambda first, final, bids: depth(first, final, bids=bids), id="compact"),
    pytest.param(lambda first, final, bids: json.dumps(depth(first, final, bids=bids), indent=2), id="spaces"),
    pytest.param(lambda first, final, bids: json.dumps(
        dict(reversed(list(dict(depth(first, final, bids=bids), x={"b": [["1", "1"]]}, y=[1.5e3, None]).items())))),
        id="reordered-extra-keys"),
]


@pytest.mark.parametrize("spell", SPELLINGS)
def test_json_spelling_does_not_change_the_book(engine, standin, spell):
    s = standin({"snapshots": [snapshot(100, bids=[("10", "1"), ("9", "1")])],
                 "depth_cycles": [{"before": [spell(101, 101, [("10.00000000", "0.00000000")])],
                                   "after": [spell(102, 102, [("9", "2.5")])]}]})
    expected = book(bids=[("9.00000000", "2.50000000", 1)], last_update_id=102)
    run = engine.run(SETUP + [SYNC, await_book(expected)], env=s.env())
    assert holds(run.results[4], expected)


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
        expected = book(bids=[("2.50000000", "1.00000000", 1), ("2.00000000", "2.00000000", 1)],
                        last_update_id=201)
    else:
        expected = book(bids=[("1.00000000", "5.00000000", 1)], asks=[("9.00000000", "1.00000000", 1)])
    run = engine.run(SETUP + [SYNC, await_book(expected), {"sleep": 0.5 if resyncs else 2.0}, FETCH,
                              "FETCH STREAMS;"], env=s.env())
    assert holds(run.results[4], expected)
    assert holds(run.results[6], expected)
    snapshots = [r for r in s.requests() if r.get("path", "").startswith("/api/v3/depth")]
    assert len(snapshots) == (2 if resyncs else 1)
    counts = json.loads(run.results[7])["streams"][0]
    assert (counts["gaps"], counts["reconnects"]) == ((1, 1) if resyncs else (0, 0))
    assert ENDED not in run.stderr
    assert run.stderr.count(FAILED + "update id gap") == (1 if resyncs else 0)


def test_six_gaps_in_one_outage_stop_the_synchronisation(engine, standin):
    s = standin({"snapshots": [snapshot(100, bids=[("1", "1")])],
                 "depth_cycles": [{"before": [depth(101, 101)], "after": [depth(103, 103)], "pause": 0.05}]})
    run = engine.run(SETUP + [SYNC, await_requests(s, "/api/v3/depth", 6, timeout=40), {"sleep": 2.5}, FETCH,
                              "FETCH STREAMS;"], env=s.env(), timeout=90)
    assert run.results[4] == 6
    assert ENDED + "Max resync attempts exceeded.\n" in run.stderr
    assert run.stderr.count(FAILED + "update id gap: expected 102, the next event starts at 103; "
                                     "reconnecting in 1.50 s") == 5
    # Nothing more after the sixth cycle, though the back-off (1.5 s) passed;
    # each new cycle came after the back-off.
    streams = [r["at"] for r in s.requests() if r.get("path") == "/ws/btcusdt@depth"]
    assert sum(r.get("path", "").startswith("/api/v3/depth") for r in s.requests()) == 6
    assert len(streams) == 6
    assert all(later - earlier >= 1.45 for earlier, later in zip(streams, streams[1:]))
    assert holds(run.results[6], book(state="stopped"))
    counts = json.loads(run.results[7])["streams"][0]
    assert (counts["state"], counts["gaps"], counts["reconnects"]) == ("stopped", 6, 5)


def test_gaps_in_separate_outages_do_not_add_up(engine, standin):
    # Every cycle applies one event live, then sees a gap: six gaps, each in
    # an outage of its own, and the synchronisation goes on.
    cycles = [{"before": [depth(100 * n + 1, 100 * n + 1)],
               "after": [depth(100 * n + 2, 100 * n + 2), depth(100 * n + 4, 100 * n + 4)], "every": 0.1}
              for n in range(1, 8)]
    snapshots = [snapshot(100 * n, bids=[(str(n), "1")]) for n in range(1, 8)]
    s = standin({"snapshots": snapshots, "depth_cycles": cycles})
    run = engine.run(SETUP + [SYNC, await_depth_stream(at_least={"gaps": 6}, timeout=40),
                              await_book(book(bids=[("7.00000000", "1.00000000", 1)], last_update_id=702),
                                         timeout=20)],
                     env=s.env(), timeout=90)
    assert json.loads(run.results[4])["gaps"] >= 6
    assert holds(run.results[5], book(bids=[("7.00000000", "1.00000000", 1)]))
    assert ENDED not in run.stderr


def test_the_book_is_empty_while_a_resynchronisation_waits(engine, standin):
    s = standin({"snapshots": [snapshot(100, bids=[("1", "2")]), snapshot(200, bids=[("2", "2")])],
                 "depth_cycles": [{"before": [depth(101, 101)], "after": [depth(103, 103)], "pause": 1.0},
                                  {"before": [depth(201, 201)]}]})
    synced = book(bids=[("1.00000000", "2.00000000", 1)])
    again = book(bids=[("2.00000000", "2.00000000", 1)], last_update_id=201)
    run = engine.run(SETUP + [SYNC, await_book(synced), await_book(book(state="syncing")), await_book(again)],
                     env=s.env())
    assert holds(run.results[4], synced)
    assert holds(run.results[5], book(state="syncing"))
    assert holds(run.results[6], again)


# After the failure, the stand-in's next connection and snapshot work: the
# snapshot of id 300 and one event make the book below.
GOOD_SNAPSHOT = snapshot(300, bids=[("7", "2")], asks=[("8", "1")])
GOOD_CYCLE = {"before": [depth(301, 302, bids=[("7", "3")], asks=[("8.5", "1")])]}
RECOVERED = book(bids=[("7.00000000", "3.00000000", 1)],
                 asks=[("8.00000000", "1.00000000", 1), ("8.50000000", "1.00000000", 1)], last_update_id=302)
LIVE_FIRST = book(bids=[("100.50000000", "2.00000000", 1), ("100.00000000", "1.00000000", 1)],
                  asks=[("101.00000000", "3.00000000", 1)])

# A failure the synchronisation reports and recovers from: (snapshots, the
# failing first cycle, whether the book was live before it, the reason,
# depth messages and malformed ones counted in all, extra settings).
FAILURE_CASES = [
    pytest.param([GOOD_SNAPSHOT], {"before": ["not json"]}, False,
                 "the depth stream failed: a depth event is not a JSON object", 2, 1, {}, id="stream-not-json"),
    pytest.param([GOOD_SNAPSHOT], {"before": [{"U": 1}]}, False,
                 "the depth stream failed: a depth event lacks an unsigned \"U\" or \"u\"", 2, 1, {},
                 id="stream-without-u"),
    pytest.param([GOOD_SNAPSHOT], {"before": [{"U": 1, "u": 1, "b": [[1.5, 2]]}]}, False,
                 "the depth stream failed: a level of \"b\" is not an array of a price and a quantity text", 2, 1,
                 {}, id="stream-level-not-text"),
    pytest.param([SNAPSHOT_100, GOOD_SNAPSHOT], {"before": [depth(101, 101)], "after": [{"U": "102", "u": 102}], "pause": 0.5},
                 True, "the depth stream failed: a depth event lacks an unsigned \"U\" or \"u\"", 3, 1, {},
                 id="live-stream-bad-event"),
    pytest.param([SNAPSHOT_100, GOOD_SNAPSHOT], {"before": [depth(101, 101)], "close": True, "pause": 0.5}, True,
                 "the depth stream failed: the exchange closed the stream", 2, 0, {}, id="stream-closed"),
    pytest.param([SNAPSHOT_100, GOOD_SNAPSHOT], {"before": [depth(101, 101)]}, True,
                 "the depth stream failed: no frame for 1 s", None, 0, {"KRUNE_STREAM_IDLE_SECONDS": "1"},
                 id="stream-stalled"),
    pytest.param([{"status": 400, "body": {"code": -1121, "msg": "Invalid symbol."}}, GOOD_SNAPSHOT],
                 {"before": [depth(101, 101)]}, False,
                 "the depth snapshot failed: the snapshot has no unsigned \"lastUpdateId\"", 2, 0, {},
                 id="snapshot-error-answer"),
    pytest.param([{"body": "<html>busy</html>"}, GOOD_SNAPSHOT], {"before": [depth(101, 101)]}, False,
                 "the depth snapshot failed: ", 2, 0, {}, id="snapshot-not-json"),
    pytest.param([snapshot(100, bids=[("5", "1"), ("4", 2), ("3", "1")]), GOOD_SNAPSHOT],
                 {"before": [depth(101, 101)]}, False,
                 "the depth snapshot failed: a level of \"bids\" is not an array of a price and a quantity text",
                 2, 0, {}, id="snapshot-level-not-text"),
    pytest.param([snapshot(100, bids=[("5", "1"), ("nan", "2")]), GOOD_SNAPSHOT], {"before": [depth(101, 101)]},
                 False, "the depth snapshot failed: the snapshot number 'nan' is not a decimal number of the book's "
                 "range", 2, 0, {}, id="snapshot-number-invalid"),
    pytest.param([snapshot(100, bids=[("1e300", "1")]), GOOD_SNAPSHOT], {"before": [depth(101, 101)]}, False,
                 "the depth snapshot failed: the snapshot number '1e300' is not a decimal number of the book's "
                 "range", 2, 0, {}, id="snapshot-number-out-of-range"),
]


@pytest.mark.parametrize("snapshots,failing,was_live,reason,messages,malformed,settings", FAILURE_CASES)
def test_a_failure_is_reported_and_the_book_synchronised_again(engine, standin, snapshots, failing, was_live,
                                                                reason, messages, malformed, settings):
    s = standin({"snapshots": snapshots, "depth_cycles": [failing, GOOD_CYCLE]})
    steps = SETUP + [SYNC]
    if was_live:
        steps.append(await_book(LIVE_FIRST))
    steps += [await_depth_stream(has={"state": "syncing"}, at_least={"reconnects": 1}), await_book(RECOVERED),
              "FETCH STREAMS;"]
    run = engine.run(steps, env=dict(s.env(), **settings))
    at = 4 + was_live
    assert run.results[3] == SUCCESS
    if was_live:
        assert holds(run.results[4], LIVE_FIRST)
    assert json.loads(run.results[at])["state"] == "syncing"
    assert holds(run.results[at + 1], RECOVERED)
    counts = json.loads(run.results[at + 2])["streams"][0]
    assert counts["malformed"] == malformed and counts["gaps"] == 0
    if messages is not None:   # nothing counted twice (a stalled stand-in stalls again: not counted)
        assert (counts["state"], counts["messages"], counts["reconnects"]) == ("live", messages, 1)
    failed = [line for line in run.stderr.splitlines() if line.startswith(FAILED)]
    assert failed and failed[0].startswith(FAILED + reason), run.stderr[-2000:]
    assert "; reconnecting in " in failed[0]
    assert ENDED not in run.stderr
    # The first stream connection was given up and a second one made.
    requests = [r for r in s.requests() if r.get("path") == "/ws/btcusdt@depth"]
    assert len(requests) >= 2


def test_a_busy_stream_outlives_the_idle_timeout(engine, standin):
    # Events every 0.3 s for longer than the idle timeout (1 s): the wait
    # starts again with each, so the stream is never given up.
    s = standin({"snapshots": [snapshot(100, bids=[("1", "1")])],
                 "depth_cycles": [{"before": [depth(101, 101)],
                                   "after": [depth(n, n, bids=[("1", str(n))]) for n in range(102, 112)],
                                   "every": 0.3}]})
    expected = book(bids=[("1.00000000", "111.00000000", 1)], last_update_id=111)
    run = engine.run(SETUP + [SYNC, await_book(expected), "FETCH STREAMS;"],
                     env=dict(s.env(), KRUNE_STREAM_IDLE_SECONDS="1"))
    assert holds(run.results[4], expected)
    counts = json.loads(run.results[5])["streams"][0]
    assert (counts["messages"], counts["reconnects"]) == (11, 0)
    assert FAILED not in run.stderr


def test_reconnects_back_off_with_jitter(engine, standin):
    # The stream closes at once each time: pauses of 0.25-0.5 s, 0.5-1 s,
    # 1-2 s between the connections.
    s = standin({"snapshots": [SNAPSHOT_100], "depth_cycles": [{"before": ["not json"]}]})
    run = engine.run(SETUP + [SYNC, await_requests(s, "/ws/btcusdt@depth", 4, timeout=20)], env=s.env())
    assert run.results[4] == 4
    starts = [r["at"] for r in s.requests() if r.get("path") == "/ws/btcusdt@depth"][:4]
    pauses = [later - earlier for earlier, later in zip(starts, starts[1:])]
    for pause, (low, high) in zip(pauses, [(0.25, 0.5), (0.5, 1.0), (1.0, 2.0)]):
        assert low - 0.02 <= pause <= high + 1.0, pauses
    assert run.stderr.count(FAILED + "the depth stream failed: a depth event is not a JSON object") >= 3


def test_a_newer_statement_replaces_the_running_synchronisation(engine, standin):
    s = standin({"snapshots": [snapshot(100, bids=[("1", "1")]), snapshot(300, asks=[("7", "2")])],
                 "depth_cycles": [{"before": [depth(101, 101)]},
                                  {"before": [depth(301, 301, asks=[("7.5", "1")])]}]})
    other = "SET BINANCE ORDER_BOOK ON SYMBOL 3 SYMBOL 'EthUsdt';"
    first = book(bids=[("1.00000000", "1.00000000", 1)])
    second = book(asks=[("7.00000000", "2.00000000", 1), ("7.50000000", "1.00000000", 1)], symbol="EthUsdt")
    run = engine.run(SETUP + [SYNC, await_book(first), other, await_book(second),
                              await_requests(s, '"closed": "/ws/btcusdt@depth"', 1), "FETCH STREAMS;"], env=s.env())
    assert holds(run.results[4], first)
    assert run.results[5] == SUCCESS
    assert holds(run.results[6], second)
    assert run.results[7] == 1  # the first synchronisation's stream was closed
    streams = json.loads(run.results[8])["streams"]
    assert [(e["symbol"], e["kind"]) for e in streams] == [("EthUsdt", "depth")]
    assert ENDED not in run.stderr and FAILED not in run.stderr


def test_a_resynchronisation_replaces_an_earlier_book_of_the_same_symbol(engine, standin):
    # The same statement twice: the second snapshot replaces the first's
    # levels instead of adding to them.
    s = standin({"snapshots": [snapshot(100, bids=[("1", "1"), ("0.5", "1")]), snapshot(300, bids=[("1", "4")])],
                 "depth_cycles": [{"before": [depth(101, 101)]}, {"before": [depth(301, 301)]}]})
    run = engine.run(SETUP + [SYNC, await_book(book(bids=[("1.00000000", "1.00000000", 1),
                                                          ("0.50000000", "1.00000000", 1)])),
                              SYNC, await_book(book(bids=[("1.00000000", "4.00000000", 1)], last_update_id=301))],
                     env=s.env())
    assert holds(run.results[6], book(bids=[("1.00000000", "4.00000000", 1)]))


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
    assert holds(run.results[6], book(bids=[("1.00000000", "1.00000000", 1)]))
