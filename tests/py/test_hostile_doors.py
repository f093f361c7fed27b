"""Hostile input at the engine's other doors: WebSocket frames from clients,
exchange messages nested to exhaust a recursive reader, catalog documents
whose values have the wrong type or range, and damaged table files at
start-up. Each gets a clear error or is ignored; the process never dies on
a signal, and what was stored before stays readable.

Statements, malformed datagrams and the other exchange messages have their
own tables in test_hostile_statements.py, test_tick_tables.py,
test_exchange_streams.py and test_order_book.py."""

import json
import os
import socket
import struct

import pytest

from conftest import SUCCESS, T_SETUP, error_envelope, run_plan_script, tick_packet

DEEP = 100_000


# ---------------------------------------------------------------------------
# WebSocket frames. One engine takes every case in turn on a fresh raw
# connection while a well-behaved client stays joined; after each case one
# datagram fires one signal, which that client must receive. What a client
# sends is read and thrown away: a frame the protocol forbids ends that
# connection (with a close frame or a reset), nothing else.

def frame(opcode, payload=b"", fin=True, masked=True, rsv=0, claimed=None):
    """A client frame; `claimed` overrides the length written in its header."""
    length = len(payload) if claimed is None else claimed
    head = bytes([(0x80 if fin else 0) | rsv | opcode])
    mask_bit = 0x80 if masked else 0
    if length < 126:
        head += bytes([mask_bit | length])
    elif length < 1 << 16:
        head += bytes([mask_bit | 126]) + struct.pack(">H", length)
    else:
        head += bytes([mask_bit | 127]) + struct.pack(">Q", length)
    if not masked:
        return head + payload
    key = b"\x01\x02\x03\x04"
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


HUNDRED_MB = 100 << 20
UPGRADE = ("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()

# (id, what is sent after the handshake (None: no handshake, `raw` instead),
#  raw bytes instead of an upgrade, stream 100 MB after the header,
#  whether the engine must end the connection)
FRAME_CASES = [
    ("hundred-mb-frame", frame(0x2, claimed=HUNDRED_MB), None, True, True),
    ("bad-opcode", frame(0x3, b"abc"), None, False, True),
    ("unmasked-frame", frame(0x1, b"hello", masked=False), None, False, True),
    ("reserved-bits", frame(0x1, b"hello", rsv=0x40), None, False, True),
    ("continuation-first", frame(0x0, b"abc"), None, False, True),
    ("fragmented-control", frame(0x9, b"ping", fin=False), None, False, True),
    ("long-ping", frame(0x9, b"p" * 200), None, False, True),
    ("text-not-utf8", frame(0x1, b"\xff\xfe\xfd"), None, False, True),
    ("close-bad-code", frame(0x8, struct.pack(">H", 999)), None, False, True),
    # Cut off mid-frame: the client goes away, the server notices.
    ("half-frame-then-close", frame(0x2, b"x" * 10, claimed=1000)[:20], None, False, False),
    ("garbage-instead-of-upgrade", None, b"\x16\x03\x01\x02\x00" + os.urandom(500), False, True),
    ("huge-upgrade-header", None, b"GET / HTTP/1.1\r\nX: " + b"a" * (4 << 20) + b"\r\n\r\n", False, True),
    # Over 4 KiB: closed (1009).
    ("binary-over-4-kib", frame(0x2, os.urandom(70000)), None, False, True),
    # Allowed: binary messages of any content up to 4 KiB are read and dropped.
    ("binary-message", frame(0x2, os.urandom(4096)), None, False, False),
]
# The sessions the server ends for what their client sent, each counted in
# FETCH FEED's clients_dropped: a message over 4 KiB, or a frame the protocol
# forbids. A client that closes (even with a bad code) or goes away leaves.
ENDED_BY_SERVER = {"hundred-mb-frame", "bad-opcode", "unmasked-frame", "reserved-bits", "continuation-first",
                   "fragmented-control", "long-ping", "text-not-utf8", "binary-over-4-kib"}

FRAME_DRIVER = r"""
import json, os, socket, sys, threading, time
from websockets.sync.client import connect
plan = json.load(open(sys.argv[1]))
import krune
ws_port, udp_port = int(os.environ["KRUNE_WS_PORT"]), int(os.environ["KRUNE_UDP_PORT"])
k = krune.Kestrune()
k.init()
out = {"setup": [k.execute(s) for s in plan["setup"]], "cases": {}}

def rss_kib():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])

def ended(sock, seconds):
    # True once the server has closed or reset the connection.
    sock.settimeout(0.2)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if sock.recv(65536) == b"":
                return True
        except socket.timeout:
            continue
        except OSError:
            return True
    return False

good = connect("ws://127.0.0.1:%d/" % ws_port, open_timeout=10, close_timeout=2)
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
out["rss_before"] = rss_kib()
for case in plan["cases"]:
    result = {}
    sock = socket.create_connection(("127.0.0.1", ws_port), timeout=10)
    if case["raw"] is not None:
        try:
            sock.sendall(bytes.fromhex(case["raw"]))
        except OSError:
            pass
    else:
        sock.sendall(plan["upgrade"].encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += sock.recv(4096)
        result["upgraded"] = answer.startswith(b"HTTP/1.1 101")
        try:
            sock.sendall(bytes.fromhex(case["frame"]))
            if case["stream"]:
                chunk = b"\0" * (1 << 20)
                for _ in range(100):
                    sock.sendall(chunk)
        except OSError:
            result["send_failed"] = True
    result["ended"] = ended(sock, 10 if case["must_end"] else 0.5)
    sock.close()
    # The joined client gets the next signal; so does a new one.
    udp.sendto(bytes.fromhex(plan["packet"]), ("127.0.0.1", udp_port))
    try:
        result["good"] = good.recv(timeout=10)
    except Exception as e:
        result["good"] = repr(e)
    result["rss_kib"] = rss_kib()
    result["clients_dropped"] = json.loads(k.execute("FETCH FEED;"))["clients_dropped"]
    out["cases"][case["id"]] = result
out["feed"] = json.loads(k.execute("FETCH FEED;"))
with connect("ws://127.0.0.1:%d/" % ws_port, open_timeout=10, close_timeout=2) as late:
    udp.sendto(bytes.fromhex(plan["packet"]), ("127.0.0.1", udp_port))
    out["late"] = late.recv(timeout=10)
good.close()
json.dump(out, open(sys.argv[2], "w"))
"""

SIGNAL_SETUP = [
    "CREATE DATABASE d;", "USE d;",
    "CREATE HFT TABLE q (bid DOUBLE PRECISION 64, ask DOUBLE PRECISION 64) SYMBOL 7;",
    "ADD INDICATOR 'sma' ('1') ON SYMBOL 7 COLUMN_NO 0 TICKS 1;",
    "ENABLE STRATEGY 'basic' ('5') ON SYMBOL 7 COLUMN_NO 0 TICKS 1;",
]


def known_definitions(cwd):
    for folder, name in (("fastindicator", "sma.cpp"), ("faststrategy", "basic.hpp")):
        os.makedirs(os.path.join(str(cwd), folder), exist_ok=True)
        with open(os.path.join(str(cwd), folder, name), "w") as f:
            f.write("// definition")


@pytest.fixture(scope="module")
def frames(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("frames")
    known_definitions(cwd)
    plan = {"setup": SIGNAL_SETUP, "upgrade": UPGRADE.decode(), "packet": tick_packet(7, 9, 0).hex(),
            "cases": [{"id": id, "frame": f.hex() if f is not None else None,
                       "raw": raw.hex() if raw is not None else None, "stream": stream,
                       "must_end": must_end}
                      for id, f, raw, stream, must_end in FRAME_CASES]}
    out = run_plan_script(cwd, FRAME_DRIVER, plan, timeout=240)
    assert out["setup"] == [SUCCESS] * len(SIGNAL_SETUP)
    return out


@pytest.mark.parametrize("id,sent,raw,stream,must_end", FRAME_CASES, ids=[c[0] for c in FRAME_CASES])
def test_hostile_frame_ends_only_its_own_connection(frames, id, sent, raw, stream, must_end):
    result = frames["cases"][id]
    if raw is None:
        assert result["upgraded"], result
    if must_end:
        assert result["ended"], result
    assert result["good"] == "00070000True", result


def test_engine_memory_stays_bounded_after_hostile_frames(frames):
    # The 100 MB frame is refused long before it is read whole, and a
    # session's buffer goes with it: after every case the process is within
    # 64 MB of its size before the first.
    sizes = [frames["cases"][c[0]]["rss_kib"] for c in FRAME_CASES]
    assert max(sizes) - frames["rss_before"] < 64 * 1024, (frames["rss_before"], sizes)
    assert frames["late"] == "00070000True"
    assert frames["feed"]["signals"] == len(FRAME_CASES)
    counts = [frames["cases"][c[0]]["clients_dropped"] for c in FRAME_CASES]
    counted = {c[0] for c, before, after in zip(FRAME_CASES, [0] + counts, counts) if after > before}
    assert counted == ENDED_BY_SERVER, counts
    assert frames["feed"]["clients_dropped"] == len(ENDED_BY_SERVER), frames["feed"]


# ---------------------------------------------------------------------------
# Exchange messages nested deeper than any reader should follow: the stream
# or synchronisation fails or drops the message with its usual line, and the
# process goes on.

NESTED = "[" * DEEP + "]" * DEEP
NESTED_OBJECT = '{"a":' * DEEP + "1" + "}" * DEEP
TRADE_TABLE = ("CREATE HFT TABLE tr (e DOUBLE PRECISION 1, tid DOUBLE PRECISION 1, price DOUBLE PRECISION 1, "
               "qty DOUBLE PRECISION 1, tt DOUBLE PRECISION 1, maker DOUBLE PRECISION 1) SYMBOL 3;")
BOOK_TABLE = "CREATE HFT TABLE ob (px DOUBLE PRECISION 1) SYMBOL 4;"
TRADE_STREAM = "SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 3 SYMBOL 'BTCUSDT';"
BOOK_SYNC = "SET BINANCE ORDER_BOOK ON SYMBOL 4 SYMBOL 'BTCUSDT';"
GOOD_TRADE = {"e": "trade", "E": 1700000000123, "s": "BTCUSDT", "t": 7, "p": "1.5", "q": "2",
              "T": 1700000000120, "m": True}
SNAPSHOT = {"status": 200, "body": {"lastUpdateId": 100, "bids": [["5", "1"]], "asks": []}}
FIRST_EVENT = {"U": 101, "u": 101, "b": [], "a": []}
FAILED = "order book synchronisation of BTCUSDT on symbol 4 failed: "
TRADE_ERROR = "[ERROR] handle_trade_packet Trade parse error: "


def top_bid(price, quantity):
    return {"symbol": "BTCUSDT", "bids": [[price, quantity, 1]], "asks": []}


# (script for the stand-in, statement, a statement to repeat until it answers
#  `answer`, the line expected on the error stream)
EXCHANGE_CASES = [
    # Each nested trade is dropped with the parse-error line; the good one
    # after them arrives.
    pytest.param({"trade": [NESTED, NESTED_OBJECT, '{"p":' + NESTED + "}", GOOD_TRADE]}, TRADE_STREAM,
                 "FETCH TICKS FROM HFT SYMBOL 3 LIMIT 1;",
                 '[{"e":1700000000123,"tid":7,"price":150000000,"qty":200000000,"tt":1700000000120,"maker":1}]',
                 TRADE_ERROR, id="trade-nested"),
    # A nested event fails the stream; the snapshot's book stays until the
    # synchronisation starts again.
    pytest.param({"snapshots": [SNAPSHOT], "depth_cycles": [{"before": [FIRST_EVENT], "after": [NESTED_OBJECT]}]},
                 BOOK_SYNC, "FETCH ORDER_BOOK FROM HFT SYMBOL 4 LIMIT 1;", top_bid("5.00000000", "1.00000000"),
                 FAILED + "the depth stream failed: ", id="depth-event-nested"),
    pytest.param({"snapshots": [{"status": 200, "body": NESTED_OBJECT}], "depth_cycles": [{"before": [FIRST_EVENT]}]},
                 BOOK_SYNC, "FETCH ORDER_BOOK FROM HFT SYMBOL 4 LIMIT 1;", {"symbol": "BTCUSDT", "bids": [], "asks": []},
                 FAILED + "the depth snapshot failed: ", id="snapshot-nested"),
    # Levels nested inside an event's side are no levels: the event is
    # malformed and the book is synchronised again from the snapshot.
    pytest.param({"snapshots": [SNAPSHOT],
                  "depth_cycles": [{"before": [FIRST_EVENT],
                                    "after": [{"U": 102, "u": 102, "b": json.loads("[" * 500 + "]" * 500), "a": []},
                                              {"U": 103, "u": 103, "b": [["6", "2"]], "a": []}]}]},
                 BOOK_SYNC, "FETCH ORDER_BOOK FROM HFT SYMBOL 4 LIMIT 1;", top_bid("5.00000000", "1.00000000"),
                 FAILED + "the depth stream failed: a level of \"b\" is not an array of a price and a quantity text",
                 id="depth-levels-nested"),
]


@pytest.mark.parametrize("script,statement,poll,answer,line", EXCHANGE_CASES)
def test_nested_exchange_message_is_refused_and_the_engine_goes_on(engine, standin, script, statement, poll,
                                                                   answer, line):
    s = standin(script)
    wait = {"await_result": poll, "equals": answer, "timeout": 30} if isinstance(answer, str) else \
        {"await_json": poll, "has": answer, "timeout": 30}
    run = engine.run(["CREATE DATABASE d;", "USE d;", TRADE_TABLE, BOOK_TABLE, statement,
                      wait, {"sleep": 0.5}, poll, "FETCH FEED;"], env=s.env(), timeout=120)
    assert run.results[:5] == [SUCCESS] * 5, run.stderr[-2000:]
    for seen in (run.results[5], run.results[7]):
        if isinstance(answer, str):
            assert seen == answer
        else:
            assert {key: json.loads(seen)[key] for key in answer} == answer
    if line:
        assert line in run.stderr, run.stderr[-2000:]


# ---------------------------------------------------------------------------
# Catalog documents that parse but hold values of the wrong type or range.
# Either init() refuses the catalog with the load failure, or it starts and
# says on the error stream what it could not load; and once the document is
# put back, every row and the tick slot are there again.

CATALOG = ("db", "d.tovel.db")
FAILED = "RuntimeError: Failed to load file: ./db/d.tovel.db"


def tick_table(doc):
    return next(t for t in doc[0]["tables"] if t["name"] == "q")


def relational(doc):
    return next(t for t in doc[0]["tables"] if t["name"] == "t")


def setting(pick, **values):
    def damage(doc):
        pick(doc).update(values)
        return doc
    return damage


def column(pick, i, **values):
    def damage(doc):
        pick(doc)["columns"][i].update(values)
        return doc
    return damage


def replaced(value):
    return lambda doc: value


NOT_RESTORED = "tick table 'q' not restored"
NOT_ARRAY = "Error accessing 'tables' in ./db/d.tovel.db: Value is not an array"

# (id, damage, init() result, a line on the error stream)
CATALOG_CASES = [
    ("symbol-100", setting(tick_table, symbol=100), None, NOT_RESTORED),
    ("symbol-negative", setting(tick_table, symbol=-5), None, NOT_RESTORED),
    ("symbol-beyond-int", setting(tick_table, symbol=10 ** 30), FAILED, "Error loading from file: stoi"),
    ("symbol-text", setting(tick_table, symbol="7"), None, None),
    ("columns-17", setting(tick_table, columns=[{"name": "c%d" % i, "type": "double", "precision": 64,
                                                 "constraints": []} for i in range(17)]), None, NOT_RESTORED),
    ("columns-not-array", setting(tick_table, columns=5), None, NOT_ARRAY),
    ("ticks-negative", setting(tick_table, ticks=-1), None, None),
    ("ticks-beyond-int", setting(tick_table, ticks=10 ** 20), FAILED, "Error loading from file: stoi"),
    ("precision-beyond-int", column(tick_table, 0, precision=10 ** 20), FAILED, "Error loading from file: stoi"),
    ("length-beyond-int", column(relational, 1, length=10 ** 30), FAILED, "Error loading from file: stoi"),
    ("length-negative", column(relational, 1, length=-1), None, None),
    ("type-unknown", column(relational, 2, type="blob"), None, None),
    ("constraints-not-array", column(relational, 0, constraints="primary_key"), None, NOT_ARRAY),
    # Reported and left out; the tables after it still load.
    ("name-with-slash", setting(relational, name="a/b"), None,
     "table 'a/b' in ./db/d.tovel.db not loaded: its name cannot name a file"),
    ("tables-object", lambda doc: [dict(doc[0], tables={})], None, NOT_ARRAY),
    ("document-number", replaced(5), None, NOT_ARRAY),
    ("document-empty-array", replaced([]), None, "Error accessing 'tables'"),
]

TICK_SETUP = T_SETUP + ["CREATE HFT TABLE q (bid DOUBLE PRECISION 64, ask DOUBLE PRECISION 64) SYMBOL 7;"]
ALL_ROWS = ('[{"age":"30","id":"1","name":"ann"},{"age":"41","id":"2","name":"bob"},'
            '{"age":"25","id":"3","name":"cy"}]')


@pytest.mark.parametrize("id,damage,init_result,line", CATALOG_CASES, ids=[c[0] for c in CATALOG_CASES])
def test_catalog_of_wrong_types_is_refused_or_reported(engine, id, damage, init_result, line):
    assert engine.run(TICK_SETUP).results == [SUCCESS] * len(TICK_SETUP)
    original = engine.read(*CATALOG)
    with open(engine.path(*CATALOG), "w") as f:
        json.dump(damage(json.loads(original)), f)

    run = engine.run([{"init": True}, "FETCH FEED;"], init=False)
    assert run.results[0] == init_result
    assert run.results[1].startswith('{"packets":')
    if line:
        assert line in run.stderr, run.stderr[-2000:]

    with open(engine.path(*CATALOG), "wb") as f:
        f.write(original)
    run = engine.run(["SELECT * FROM t;", {"send": [tick_packet(7, 4, 5)]}, {"await_feed": {"packets": 1}},
                      "FETCH TICKS FROM HFT SYMBOL 7;"])
    assert run.results[0] == ALL_ROWS
    assert run.results[3] == '[{"bid":4,"ask":5}]'


# ---------------------------------------------------------------------------
# Table files damaged between two runs.

# (id, damage to t's files, what SELECT * answers at the next start; after
#  it an INSERT must work and the new row must be readable)
TABLE_FILE_CASES = [
    ("delete-file-removed", lambda p: os.unlink(p + ".delete"),
     error_envelope("Failed to open delete file")),
    ("delete-file-garbage", lambda p: open(p + ".delete", "wb").write(b"\x07\x07\x07"), ALL_ROWS),
    ("delete-file-longer", lambda p: open(p + ".delete", "ab").write(b"\x00" * 4096), ALL_ROWS),
]


@pytest.mark.parametrize("id,damage,answer", TABLE_FILE_CASES, ids=[c[0] for c in TABLE_FILE_CASES])
def test_damaged_table_files_at_start(engine, id, damage, answer):
    assert engine.run(T_SETUP).results == [SUCCESS] * len(T_SETUP)
    damage(engine.path("db", "tables", "d", "t"))
    run = engine.run(["SELECT * FROM t;", "INSERT INTO t (name, age) VALUES ('dee', 50);",
                      "SELECT name FROM t WHERE id = 4;", "SELECT * FROM t WHERE id < 4;"])
    assert run.results == [answer, SUCCESS, '[{"name":"dee"}]', ALL_ROWS]
