"""Exchange trade and kline streams against the local stand-in
(tools/exchange_standin.py, TLS with a throw-away CA): stream messages become
feed packets in the slot, exact decimals, the request targets, certificate
and host checks, the statements' input checks (the table's shape included),
streams that are closed or stall and connect again, FETCH STREAMS, the API-key
files, and a clean process exit while streams are open or reconnecting.
Nothing here leaves the machine."""

import json
import os
import stat
import subprocess
import sys
import textwrap
import time

import pytest
import trustme

from conftest import SUCCESS, engine_env, error_envelope


TRADE_TABLE = ("CREATE HFT TABLE tr (e DOUBLE PRECISION 1, tid DOUBLE PRECISION 1, price DOUBLE PRECISION 1, "
               "qty DOUBLE PRECISION 1, tt DOUBLE PRECISION 1, maker DOUBLE PRECISION 1) SYMBOL 3;")
KLINE_TABLE = ("CREATE HFT TABLE kl (t DOUBLE PRECISION 1, o DOUBLE PRECISION 1, h DOUBLE PRECISION 1, "
               "l DOUBLE PRECISION 1, c DOUBLE PRECISION 1, v DOUBLE PRECISION 1, q DOUBLE PRECISION 1, "
               "bv DOUBLE PRECISION 1, bq DOUBLE PRECISION 1) SYMBOL 4;")
SETUP = ["CREATE DATABASE d;", "USE d;", TRADE_TABLE, KLINE_TABLE]

TRADE_STREAM = "SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 3 SYMBOL 'BtcUsdt';"
KLINE_STREAM = "SET BINANCE DATA FEED OHLC '1m' ON SYMBOL 4 SYMBOL 'ETHusdt';"
TRADE_ERROR = "[ERROR] handle_trade_packet Trade parse error: "
OHLC_ERROR = "[ERROR] handle_trade_packet OHLC parse error: "


def trade(E=1700000000123, t=42, p="43250.12", q="0.5", T=1700000000120, m=True, **changes):
    message = {"e": "trade", "E": E, "s": "BTCUSDT", "t": t, "p": p, "q": q, "T": T, "m": m}
    for name, value in changes.items():
        if value is None:
            del message[name]
        else:
            message[name] = value
    return message


def kline(closed, t=1700000040000, **values):
    k = {"t": t, "T": t + 59999, "s": "ETHUSDT", "i": "1m", "o": "2000.5", "h": "2010.25", "l": "1999.75",
         "c": "2005.0", "v": "12.5", "q": "25000.125", "V": "6.25", "Q": "12500.0625", "x": closed}
    k.update(values)
    return {"e": "kline", "E": t + 1, "s": "ETHUSDT", "k": k}


def fed(packets):
    return {"await_feed": {"packets": packets}, "timeout": 20}


def rows(result):
    return [list(row.values()) for row in json.loads(result)]


# (script for the stand-in, statement, packets expected in the slot, the
#  slot's rows newest first, parse-error lines expected, malformed messages
#  FETCH STREAMS counts)
STREAM_CASES = [
    pytest.param(
        {"trade": [trade()]}, TRADE_STREAM, 1, "FETCH TICKS FROM HFT SYMBOL 3 LIMIT 10;",
        [[1700000000123, 42, 4325012000000, 50000000, 1700000000120, 1]], [], 0, id="trade"),
    pytest.param(
        # Digits, not doubles: 0.29 x 1e8 through a double would be 28999999.
        {"trade": [trade(p="0.29", q="123.456789019", m=False)]}, TRADE_STREAM, 1,
        "FETCH TICKS FROM HFT SYMBOL 3 LIMIT 10;",
        [[1700000000123, 42, 29000000, 12345678901, 1700000000120, 0]], [], 0, id="trade-exact-decimals"),
    pytest.param(
        # Bad messages first; the good one last shows they were all taken.
        {"trade": [trade(p=43250.12), trade(m=None), trade(E="soon"), "not json", trade(p="12abc"),
                   trade(q="1e-8"), trade(t=7)]},
        TRADE_STREAM, 1, "FETCH TICKS FROM HFT SYMBOL 3 LIMIT 10;",
        [[1700000000123, 7, 4325012000000, 50000000, 1700000000120, 1]], [TRADE_ERROR] * 6, 6,
        id="trade-parse-errors"),
    pytest.param(
        {"kline": [kline(False), kline("yes"), kline(True), kline(True, t=1700000100000, o=1.5),
                   {"k": 5}, [1, 2], "{broken", kline(True, t=1700000160000, c="2006.5")]},
        KLINE_STREAM, 2, "FETCH TICKS FROM HFT SYMBOL 4 LIMIT 10;",
        [[1700000160000, 200050000000, 201025000000, 199975000000, 200650000000, 1250000000,
          2500012500000, 625000000, 1250006250000],
         [1700000040000, 200050000000, 201025000000, 199975000000, 200500000000, 1250000000,
          2500012500000, 625000000, 1250006250000]],
        # "yes", {"k": 5}, [1, 2] and "{broken" are no klines; o=1.5 does not convert.
        [OHLC_ERROR], 5, id="kline-only-closed"),
]


@pytest.mark.parametrize("script,statement,packets,fetch,expected,errors,malformed", STREAM_CASES)
def test_stream_messages_fill_the_slot(engine, standin, script, statement, packets, fetch, expected, errors,
                                       malformed):
    s = standin(script)
    run = engine.run(SETUP + [statement, fed(packets), {"sleep": 0.2}, fetch, "FETCH FEED;", "FETCH STREAMS;"],
                     env=s.env())
    assert run.results[4] == SUCCESS
    assert json.loads(run.results[5])["packets"] == packets
    assert rows(run.results[7]) == expected
    assert json.loads(run.results[8])["dropped"] == 0
    lines = [line for line in run.stderr.splitlines() if line.startswith("[ERROR]")]
    assert [line[:len(prefix)] for line, prefix in zip(lines, errors)] == errors
    assert len(lines) == len(errors)
    kind = "trade" if statement == TRADE_STREAM else "kline"
    stream, = json.loads(run.results[9])["streams"]
    assert stream == {"slot": 3 if kind == "trade" else 4, "kind": kind, "symbol": "BtcUsdt" if kind == "trade"
                      else "ETHusdt", "state": "live", "messages": len(script[kind]), "malformed": malformed,
                      "reconnects": 0, "gaps": 0}


TRADE_FAILED = "binance trade stream of BtcUsdt on symbol 3 failed: "
KLINE_FAILED = "binance kline stream of ETHusdt on symbol 4 failed: "


# A stream the stand-in closes, or that stalls (no frame for the idle
# timeout), connects again and goes on: (kind, stream statement, what the
# first connection does, the failure's reason, the slot's rows newest first).
RECOVERY_CASES = [
    pytest.param("trade", TRADE_STREAM, True, "the exchange closed the stream",
                 [[1700000000123, 2, 4325012000000, 50000000, 1700000000120, 1],
                  [1700000000123, 1, 4325012000000, 50000000, 1700000000120, 1]], id="trade-closed"),
    pytest.param("trade", TRADE_STREAM, False, "no frame for 1 s",
                 [[1700000000123, 2, 4325012000000, 50000000, 1700000000120, 1],
                  [1700000000123, 1, 4325012000000, 50000000, 1700000000120, 1]], id="trade-stalled"),
    pytest.param("kline", KLINE_STREAM, True, "the exchange closed the stream",
                 [[1700000100000, 200050000000, 201025000000, 199975000000, 200500000000, 1250000000,
                   2500012500000, 625000000, 1250006250000],
                  [1700000040000, 200050000000, 201025000000, 199975000000, 200500000000, 1250000000,
                   2500012500000, 625000000, 1250006250000]], id="kline-closed"),
    pytest.param("kline", KLINE_STREAM, False, "no frame for 1 s",
                 [[1700000100000, 200050000000, 201025000000, 199975000000, 200500000000, 1250000000,
                   2500012500000, 625000000, 1250006250000],
                  [1700000040000, 200050000000, 201025000000, 199975000000, 200500000000, 1250000000,
                   2500012500000, 625000000, 1250006250000]], id="kline-stalled"),
]


@pytest.mark.parametrize("kind,statement,closes,reason,expected", RECOVERY_CASES)
def test_a_closed_or_stalled_stream_connects_again(engine, standin, kind, statement, closes, reason, expected):
    first, second = (trade(t=1), trade(t=2)) if kind == "trade" else (kline(True), kline(True, t=1700000100000))
    # The third connection, if a stall brings one, sends nothing.
    s = standin({kind + "_cycles": [{"messages": [first], "close": closes}, {"messages": [second]}, {}]})
    slot = 3 if kind == "trade" else 4
    run = engine.run(SETUP + [statement, fed(2), {"sleep": 0.3},
                              "FETCH TICKS FROM HFT SYMBOL %d LIMIT 10;" % slot, "FETCH STREAMS;"],
                     env=dict(s.env(), KRUNE_STREAM_IDLE_SECONDS="1"))
    assert json.loads(run.results[5])["packets"] == 2
    assert rows(run.results[7]) == expected   # each message once
    stream, = json.loads(run.results[8])["streams"]
    assert stream["messages"] == 2 and stream["malformed"] == 0 and stream["reconnects"] >= 1
    failed = TRADE_FAILED if kind == "trade" else KLINE_FAILED
    lines = [line for line in run.stderr.splitlines() if line.startswith(failed)]
    assert lines and lines[0].startswith(failed + reason + "; reconnecting in "), run.stderr[-2000:]
    assert len([r for r in s.requests() if r.get("path", "").startswith("/ws/")]) >= 2


def test_pings_are_answered_and_keep_a_quiet_stream(engine, standin):
    # Nothing but pings for longer than the idle timeout: each is answered,
    # and the stream is not taken for stalled.
    s = standin({"trade_cycles": [{"messages": [trade(t=1)], "pings": 8, "ping_every": 0.3,
                                   "then": [trade(t=2)]}, {}]})
    run = engine.run(SETUP + [TRADE_STREAM, fed(2), "FETCH STREAMS;"],
                     env=dict(s.env(), KRUNE_STREAM_IDLE_SECONDS="1"))
    assert json.loads(run.results[5])["packets"] == 2
    stream, = json.loads(run.results[6])["streams"]
    assert (stream["messages"], stream["reconnects"]) == (2, 0)
    assert sum("pong" in r for r in s.requests()) == 8
    assert TRADE_FAILED not in run.stderr


def test_a_newer_stream_statement_replaces_the_running_stream(engine, standin):
    s = standin({"trade_cycles": [{"messages": [trade(t=1)]}, {"messages": [trade(t=2)]}]})
    other = "SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 3 SYMBOL 'EthUsdt';"
    run = engine.run(SETUP + [TRADE_STREAM, fed(1), other, fed(2),
                              {"await_lines": s.requests_path, "containing": '"closed": "/ws/btcusdt@trade"',
                               "count": 1, "timeout": 20}, "FETCH STREAMS;"], env=s.env())
    assert run.results[8] == 1   # the first stream's connection was closed
    stream, = json.loads(run.results[9])["streams"]
    assert (stream["symbol"], stream["messages"]) == ("EthUsdt", 1)


@pytest.mark.parametrize("statement,answer", [
    ("FETCH STREAMS;", '{"streams":[]}'),
    ("fetch streams", '{"streams":[]}'),
    ("FETCH STREAMS x;", error_envelope("Parse error: expect ; at the end of the statement")),
])
def test_fetch_streams_without_streams(engine, statement, answer):
    run = engine.run([statement])
    assert run.results == [answer]


def test_request_targets_lower_case_the_symbol_and_send_the_host(engine, standin):
    # One message per stream: once three packets arrived, all three asked.
    s = standin({"trade": [trade()], "kline": [kline(True)]})
    other_klines = KLINE_TABLE.replace("kl (", "kl5 (").replace("SYMBOL 4", "SYMBOL 5")
    run = engine.run(SETUP + [other_klines, TRADE_STREAM, KLINE_STREAM,
                              "SET BINANCE DATA FEED OHLC '15m' ON SYMBOL 5 SYMBOL 'A1b2';", fed(3)],
                     env=s.env(host="localhost"))
    assert json.loads(run.results[8])["packets"] == 3
    assert run.results[4:8] == [SUCCESS] * 4
    seen = s.requests()
    assert sorted(r["path"] for r in seen) == ["/ws/a1b2@kline_15m", "/ws/btcusdt@trade", "/ws/ethusdt@kline_1m"]
    for r in seen:
        assert r["headers"]["host"] == "localhost"
        assert r["headers"]["upgrade"].lower() == "websocket"


OTHER_CA = trustme.CA()


# (certificate names, host the engine connects to, trust the stand-in's CA?)
@pytest.mark.parametrize("names,host,trusted,arrives", [
    (["127.0.0.1"], "127.0.0.1", True, True),
    (["localhost"], "localhost", True, True),
    (["127.0.0.1", "localhost"], "127.0.0.1", False, False),   # unknown CA
    (["localhost"], "127.0.0.1", True, False),    # an IP literal needs an IP address entry
    (["127.0.0.1"], "localhost", True, False),    # a name needs a DNS name entry
], ids=["ip", "name", "unknown-ca", "ip-vs-name-only", "name-vs-ip-only"])
def test_certificate_and_host_are_verified(engine, standin, tmp_path, names, host, trusted, arrives):
    s = standin({"trade": [trade()]}, names=names)
    other = str(tmp_path / "other-ca.pem")
    OTHER_CA.cert_pem.write_to_path(other)
    wait = fed(1) if arrives else {"sleep": 1.5}
    run = engine.run(SETUP + [TRADE_STREAM, wait, "FETCH FEED;"],
                     env=s.env(host=host, ca=None if trusted else other))
    assert run.results[4] == SUCCESS
    assert json.loads(run.results[6])["packets"] == (1 if arrives else 0)
    # A refused handshake never gets as far as the WebSocket request.
    assert len(s.requests()) == (1 if arrives else 0)


# Checks that fail the statement before any stream task is queued.
@pytest.mark.parametrize("statement,message", [
    ("SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 100 SYMBOL 'BTCUSDT';", "the symbol 100 is more than 99"),
    ("SET BINANCE DATA FEED OHLC '1m' ON SYMBOL 100 SYMBOL 'BTCUSDT';", "the symbol 100 is more than 99"),
    ("SET BINANCE ORDER_BOOK ON SYMBOL 100 SYMBOL 'BTCUSDT';", "the symbol 100 is more than 99"),
    ("SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 5 SYMBOL 'BTCUSDT';", "no table with symbol 5 exist"),
    ("SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 3 SYMBOL 'BTC/USDT';",
     "invalid exchange symbol 'BTC/USDT': 1 to 23 letters and digits"),
    ("SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 3 SYMBOL '';",
     "invalid exchange symbol '': 1 to 23 letters and digits"),
    ("SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 3 SYMBOL '%s';" % ("A" * 24),
     "invalid exchange symbol '%s': 1 to 23 letters and digits" % ("A" * 24)),
    ("SET BINANCE DATA FEED OHLC '1m' ON SYMBOL 4 SYMBOL 'ETH USDT';",
     "invalid exchange symbol 'ETH USDT': 1 to 23 letters and digits"),
    ("SET BINANCE DATA FEED OHLC '1x' ON SYMBOL 4 SYMBOL 'ETHUSDT';",
     "invalid kline interval '1x': 1 to 3 digits and one of s m h d w M"),
    ("SET BINANCE DATA FEED OHLC '1234m' ON SYMBOL 4 SYMBOL 'ETHUSDT';",
     "invalid kline interval '1234m': 1 to 3 digits and one of s m h d w M"),
    ("SET BINANCE DATA FEED OHLC 'm' ON SYMBOL 4 SYMBOL 'ETHUSDT';",
     "invalid kline interval 'm': 1 to 3 digits and one of s m h d w M"),
    ("SET BINANCE DATA FEED OHLC '1m/../x' ON SYMBOL 4 SYMBOL 'ETHUSDT';",
     "invalid kline interval '1m/../x': 1 to 3 digits and one of s m h d w M"),
    ("SET BINANCE ORDER_BOOK ON SYMBOL 3 SYMBOL 'BTC?x=1';",
     "invalid exchange symbol 'BTC?x=1': 1 to 23 letters and digits"),
    # The packets of a stream must fit the slot's table.
    ("SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 4 SYMBOL 'BTCUSDT';",
     "a trade stream needs a table of 6 columns without TOP; the table on symbol 4 has 9 columns"),
    ("SET BINANCE DATA FEED OHLC '1m' ON SYMBOL 3 SYMBOL 'ETHUSDT';",
     "a kline stream needs a table of 9 columns without TOP; the table on symbol 3 has 6 columns"),
    ("SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 6 SYMBOL 'BTCUSDT';",
     "a trade stream needs a table of 6 columns without TOP; the table on symbol 6 has 2 columns and TOP"),
    ("SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 7 SYMBOL 'BTCUSDT';",
     "a trade stream needs a table of 6 columns without TOP; the table on symbol 7 has 6 columns and TOP"),
])
def test_invalid_input_fails_before_anything_is_queued(engine, standin, statement, message):
    s = standin({})
    shapes = ["CREATE HFT TABLE six (a DOUBLE PRECISION 1, b DOUBLE PRECISION 1) SYMBOL 6 TOP;",
              TRADE_TABLE.replace("tr (", "tt (").replace("SYMBOL 3", "SYMBOL 7").replace(";", " TOP;")]
    run = engine.run(SETUP + shapes + [statement, {"sleep": 0.5}, "FETCH STREAMS;"], env=s.env())
    assert run.results[4:6] == [SUCCESS] * 2
    assert run.results[6] == "Error\n"
    assert run.stderr_of(6) == "Error: " + message + "\n"
    assert s.requests() == []
    assert run.results[8] == '{"streams":[]}'


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.mark.parametrize("before", ["none", "open-folder", "open-file"])
def test_api_key_files_are_owner_only_and_keep_the_last_key(engine, before):
    keys = engine.path("keys")
    if before != "none":
        os.makedirs(keys)
        os.chmod(keys, 0o755)
    if before == "open-file":
        with open(os.path.join(keys, "binance"), "w") as f:
            f.write("old")
        os.chmod(os.path.join(keys, "binance"), 0o644)
    run = engine.run(["SET BINANCE API_KEY 'first-K3y';", "SET BINANCE API_KEY 'Second K3y';"])
    assert run.results == [SUCCESS, SUCCESS]
    assert engine.read("keys", "binance") == b"Second K3y"
    assert mode(keys) == 0o700
    assert mode(os.path.join(keys, "binance")) == 0o600
    assert os.listdir(keys) == ["binance"]
    assert "K3y" not in run.stdout + run.stderr
    assert engine.read("logging.txt") == b""


def test_api_key_that_cannot_be_written_fails_without_showing_it(engine):
    with open(engine.path("keys"), "w") as f:   # a file where the folder belongs
        f.write("x")
    run = engine.run(["SET BINANCE API_KEY 'S3cret';"])
    assert run.results == ["Error\n"]
    assert run.stderr_of(0).startswith("Error: some error occurred while opening the file: /keys/binance (")
    assert "S3cret" not in run.stdout + run.stderr


EXIT_DRIVER = textwrap.dedent("""
    import json, sys, time
    import krune
    k = krune.Kestrune(); k.init()
    results = [k.execute(s) for s in json.load(open(sys.argv[1]))]
    deadline = time.monotonic() + 20
    while json.loads(k.execute("FETCH FEED;"))["packets"] < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    results.append(k.execute("FETCH FEED;"))
    json.dump({"results": results, "ended": time.monotonic()}, open(sys.argv[2], "w"))
""")


@pytest.mark.parametrize("reconnecting", [False, True], ids=["open", "reconnecting"])
def test_process_ends_promptly_with_streams_open(standin, tmp_path, reconnecting):
    # Nine streams on nine slots: eight hold every pool worker, the ninth
    # waits in the queue. The stand-in keeps every connection open, or closes
    # each after its message so the streams keep connecting again; the
    # script's end must still end the process within about two seconds.
    if reconnecting:
        s = standin({"trade_cycles": [{"messages": [trade()], "close": True}],
                     "kline_cycles": [{"messages": [kline(True)], "close": True}]})
    else:
        s = standin({"trade": [trade()], "kline": [kline(True)]})
    tables = [TRADE_TABLE.replace("tr (", "tr%d (" % n).replace("SYMBOL 3", "SYMBOL %d" % n) for n in range(5, 12)]
    streams = [TRADE_STREAM, KLINE_STREAM] + [TRADE_STREAM.replace("SYMBOL 3", "SYMBOL %d" % n) for n in range(5, 12)]
    statements = SETUP + tables + streams
    plan, out = tmp_path / "plan.json", tmp_path / "out.json"
    plan.write_text(json.dumps(statements))
    work = tmp_path / "work"
    work.mkdir()
    proc = subprocess.Popen([sys.executable, "-c", EXIT_DRIVER, str(plan), str(out)], cwd=work,
                            env=engine_env(s.env()), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        _, stderr = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise AssertionError("the engine process did not end")
    exited = time.monotonic()
    assert proc.returncode == 0, stderr[-2000:]
    report = json.loads(out.read_text())
    assert report["results"][4:20] == [SUCCESS] * 16
    assert json.loads(report["results"][-1])["packets"] >= 2   # the streams were live
    assert exited - report["ended"] < 2.0
