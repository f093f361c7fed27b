"""Tick tables seen from Python: CREATE HFT TABLE (catalog, files, slot),
datagrams on loopback landing in the slot's rings, ignored and invalid
datagrams, reading a slot back with FETCH TICKS / VALUES / FEED, and slots
restored by the next start."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import SUCCESS, error_envelope, run_plan_script, tick_packet

SETUP = ["CREATE DATABASE d;", "USE d;"]
BID_ASK = "CREATE HFT TABLE t (bid DOUBLE PRECISION 64, ask DOUBLE PRECISION 32) SYMBOL 7"


def catalog(engine):
    document = json.loads(engine.read("db", "d.tovel.db"))
    return document[0] if isinstance(document, list) else document


def send(*datagrams):
    return {"send": list(datagrams)}


def fed(packets=0, invalid=0):
    return {"await_feed": {"packets": packets, "invalid": invalid}}


def ticks(symbol, limit=None):
    text = "FETCH TICKS FROM HFT SYMBOL %d" % symbol
    return text + (" LIMIT %d;" % limit if limit is not None else ";")


# ---------------------------------------------------------------------------
# CREATE HFT TABLE

@pytest.mark.parametrize("statement,stdout,record", [
    (BID_ASK + ";", "bid double 64\nask double 32\nSYMBOL is 7\n",
     {"symbol": 7, "top": 0, "columns": [("bid", 64), ("ask", 32)]}),
    (BID_ASK + " TOP", "bid double 64\nask double 32\nSYMBOL is 7\n",
     {"symbol": 7, "top": 1, "columns": [("bid", 64), ("ask", 32)]}),
    ("CREATE HFT TABLE t () SYMBOL 0;", "SYMBOL is 0\n", {"symbol": 0, "top": 0, "columns": []}),
    # Precision wraps to 16 bits; the AGGREGATES list is parsed and not stored.
    ("CREATE HFT TABLE t (a DOUBLE PRECISION 70000) SYMBOL 99 AGGREGATES (mean 10 0 count 5 0 3) TOP",
     "a double 4464\nSYMBOL is 99\n", {"symbol": 99, "top": 1, "columns": [("a", 4464)]}),
])
def test_create_records_the_table_and_creates_its_files(engine, statement, stdout, record):
    run = engine.run(SETUP + [statement])
    assert run.results[2] == SUCCESS
    assert run.stdout_of(2) == stdout
    (table,) = catalog(engine)["tables"]
    assert table == {
        "name": "t", "symbol": record["symbol"], "top": record["top"],
        "columns": [{"name": n, "type": "double", "precision": p, "constraints": []}
                    for n, p in record["columns"]],
    }
    for suffix in (".index", ".data", ".delete"):
        assert engine.read("db", "tables", "d", "t" + suffix) == b""


SEVENTEEN = ", ".join("c%d DOUBLE PRECISION 64" % i for i in range(17))
SIXTEEN = ", ".join("c%d DOUBLE PRECISION 64" % i for i in range(16))


@pytest.mark.parametrize("first,statement,message", [
    (BID_ASK + ";", "CREATE HFT TABLE t (x DOUBLE PRECISION 1) SYMBOL 3;",
     " Table 't' already exists in DB 'd'"),
    ("CREATE TABLE t (id INT PRIMARY KEY);", "CREATE HFT TABLE t (x DOUBLE PRECISION 1) SYMBOL 3;",
     " Table 't' already exists in DB 'd'"),
    (None, "CREATE HFT TABLE w (%s) SYMBOL 3;" % SEVENTEEN, "a tick table has at most 16 columns"),
    (None, "CREATE HFT TABLE w (a DOUBLE PRECISION 1, b DOUBLE PRECISION 2, a DOUBLE PRECISION 3) SYMBOL 3;",
     "Duplicate column name: a"),
])
def test_refused_create_changes_nothing(engine, first, statement, message):
    statements = SETUP + ([first] if first else [])
    before = len(statements)
    run = engine.run(statements + [statement, ticks(3)])
    assert run.results[before] == "Error\n"
    assert run.stderr_of(before).endswith("Error: " + message + "\n")
    assert len(catalog(engine)["tables"]) == (1 if first else 0)
    assert not os.path.exists(engine.path("db", "tables", "d", "w.index"))
    # Slot 3 stayed free.
    assert run.results[before + 1] == error_envelope("no tick table has symbol 3")


@pytest.mark.parametrize("statement", [
    "INSERT INTO t (ask, bid) VALUES ('12345678', 'abcdefgh');",
    "SELECT * FROM t;",
    "SELECT bid FROM t WHERE bid = 1;",
    "UPDATE t SET bid = 1 WHERE ask = 2;",
    "DELETE FROM t WHERE bid = 1;",
    "DELETE FROM t;",
])
def test_relational_statements_refuse_a_tick_table(engine, statement):
    run = engine.run(SETUP + [BID_ASK + ";", send(tick_packet(7, 5, 6)), fed(packets=1),
                              statement, ticks(7)])
    assert run.results[-2] == error_envelope("Table 't' is a tick table")
    # Nothing written: the files stay empty and the slot holds the one packet.
    for suffix in (".index", ".data", ".delete"):
        assert engine.read("db", "tables", "d", "t" + suffix) == b""
    assert json.loads(run.results[-1]) == [{"bid": 5, "ask": 6}]


def test_sixteen_columns_fill_a_slot(engine):
    values = list(range(-8, 8))
    run = engine.run(SETUP + ["CREATE HFT TABLE w (%s) SYMBOL 3 TOP" % SIXTEEN,
                              send(tick_packet(3, *values, 1, 2, 3, 4)), fed(packets=1), ticks(3)])
    row = dict(("c%d" % i, v) for i, v in enumerate(values))
    row["top"] = [1, 2, 3, 4]
    assert json.loads(run.results[-1]) == [row]


def test_create_without_a_database_fails(engine):
    run = engine.run(["CREATE HFT TABLE t (a DOUBLE PRECISION 1) SYMBOL 1;"])
    assert run.results[0] == "Error\n"
    assert "No database selected" in run.stderr_of(0)


def test_a_second_table_on_a_symbol_reconfigures_the_slot(engine):
    run = engine.run(SETUP + [
        BID_ASK + ";",
        send(tick_packet(7, 1, 2)), fed(packets=1),
        "CREATE HFT TABLE u (price DOUBLE PRECISION 8) SYMBOL 7 TOP",
        # The old shape no longer fits the slot; the new one does.
        send(tick_packet(7, 5, 6), tick_packet(7, 9, 10, 11, 12, 13)), fed(packets=3),
        ticks(7, 2),
    ])
    assert [t["symbol"] for t in catalog(engine)["tables"]] == [7, 7]
    # The rings stay as they were: ring 0 keeps the first packet's 1.
    assert json.loads(run.results[-1]) == [
        {"price": 9, "top": [10, 11, 12, 13]},
        {"price": 1, "top": [0, 0, 0, 0]},
    ]


# ---------------------------------------------------------------------------
# Datagrams on loopback

def test_packets_land_in_the_rings_newest_first(engine):
    run = engine.run(SETUP + [
        BID_ASK + ";",
        ticks(7),
        send(*[tick_packet(7, i, -i) for i in range(1, 4)]),
        fed(packets=3),
        ticks(7), ticks(7, 2), ticks(7, 10), ticks(7, 0),
        # Every bit set is -1: values are signed.
        send(tick_packet(7, -1, 2 ** 63 - 1)), fed(packets=4), ticks(7),
    ])
    assert run.results[3] == "[]"
    assert run.results[6] == '[{"bid":3,"ask":-3}]'
    assert run.results[7] == '[{"bid":3,"ask":-3},{"bid":2,"ask":-2}]'
    assert json.loads(run.results[8]) == [{"bid": i, "ask": -i} for i in (3, 2, 1)]
    assert run.results[9] == "[]"
    assert run.results[-1] == '[{"bid":-1,"ask":9223372036854775807}]'


def test_ring_keeps_the_last_256_packets(engine):
    run = engine.run(SETUP + [
        "CREATE HFT TABLE t (v DOUBLE PRECISION 64) SYMBOL 1 TOP",
        send(*[tick_packet(1, i, i, i + 1, i + 2, i + 3) for i in range(300)]),
        fed(packets=300), ticks(1, 1000),
    ])
    rows = json.loads(run.results[-1])
    assert len(rows) == 256
    assert rows[0] == {"v": 299, "top": [299, 300, 301, 302]}
    assert rows[-1] == {"v": 44, "top": [44, 45, 46, 47]}
    assert [r["v"] for r in rows] == list(range(299, 43, -1))


IGNORED = [
    tick_packet(7, 1),              # too short for two columns
    tick_packet(7, 1, 2, 3),        # too long
    tick_packet(100, 1, 2),         # no such slot
    tick_packet(-1, 1, 2),          # negative symbol
    tick_packet(8, 1, 2),           # free slot
    tick_packet(9, 1, 2, 1, 2, 3, 4),  # top-of-book words for a table without them
    b"",                            # empty datagram
]
INVALID = [b"\x00" * 20, b"\x00" * 2048, b"\x00" * 1032, b"\x00" * 7]


def test_ignored_and_invalid_datagrams(engine):
    run = engine.run(SETUP + [
        BID_ASK + ";",
        send(*IGNORED), fed(packets=len(IGNORED)),
        send(*INVALID), fed(packets=len(IGNORED), invalid=len(INVALID)),
        send(tick_packet(7, 4, 5)), fed(packets=len(IGNORED) + 1),
        ticks(7, 5), "FETCH FEED;",
    ])
    # Ignored datagrams are taken, never applied, and counted in `ignored`
    # without a line on stderr.
    assert run.stderr_of(4) == ""
    assert run.results[-2] == '[{"bid":4,"ask":5}]'
    assert json.loads(run.results[-1]) == {
        "packets": len(IGNORED) + 1, "dropped": 0, "invalid": len(INVALID), "signals": 0, "signals_dropped": 0,
        "clients": 0, "clients_dropped": 0, "batch_write_failures": 0, "ignored": len(IGNORED)}
    assert run.stderr.count("Invalid packet\n") == len(INVALID)


BLASTER = textwrap.dedent("""
    import socket, struct, sys
    port, count = int(sys.argv[1]), int(sys.argv[2])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    packet = struct.pack(">3q", 7, 1, 2)
    for _ in range(count):
        s.sendto(packet, ("127.0.0.1", port))
""")


def test_every_datagram_is_taken_or_counted_as_dropped(engine, tmp_path):
    # A receive buffer of a few datagrams overflows under a burst: what the
    # socket drops is counted, so taken + dropped is everything sent.
    script = tmp_path / "blast.py"
    script.write_text(BLASTER)
    sent = 20000
    driver = textwrap.dedent("""
        import json, os, subprocess, sys, time
        import krune
        k = krune.Kestrune(); k.init()
        for s in ["CREATE DATABASE d;", "USE d;", %r + ";"]:
            k.execute(s)
        subprocess.run([sys.executable, %r, os.environ["KRUNE_UDP_PORT"], "%d"], check=True)
        deadline = time.monotonic() + 10
        while True:
            feed = json.loads(k.execute("FETCH FEED;"))
            if feed["packets"] + feed["dropped"] >= %d or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        json.dump(feed, open(sys.argv[2], "w"))
    """ % (BID_ASK, str(script), sent, sent))
    env_path = tmp_path / "run"
    env_path.mkdir()
    proc = subprocess.run([sys.executable, "-c", driver, "-", str(tmp_path / "out.json")], cwd=env_path,
                          env=__import__("conftest").engine_env({"KRUNE_UDP_RCVBUF": "4096"}),
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    feed = json.loads((tmp_path / "out.json").read_text())
    assert feed["packets"] + feed["dropped"] == sent
    assert feed["invalid"] == 0


def test_feed_counters_start_at_zero(engine):
    run = engine.run(["FETCH FEED;", "fetch feed"])
    assert run.results == ['{"packets":0,"dropped":0,"invalid":0,"signals":0,"signals_dropped":0,'
                           '"clients":0,"clients_dropped":0,"batch_write_failures":0,"ignored":0}'] * 2


# ---------------------------------------------------------------------------
# Reading a slot back: errors (all through the error envelope)

@pytest.mark.parametrize("statement,message", [
    ("FETCH TICKS FROM HFT SYMBOL 8;", "no tick table has symbol 8"),
    ("FETCH TICKS FROM HFT SYMBOL 100;", "no tick table has symbol 100"),
    ("FETCH VALUES FROM HFT SYMBOL 8;", "no tick table has symbol 8"),
    ("FETCH TICKS FROM HFT SYMBOL 99999999999999999999;", "stoll"),
    ("FETCH TICKS HFT SYMBOL 7;", "Parse error: expect token type from"),
    ("FETCH TICKS FROM SYMBOL 7;", "Parse error: expect token type hft"),
    ("FETCH TICKS FROM HFT 7;", "Parse error: expect token type symbol"),
    ("FETCH TICKS FROM HFT SYMBOL x;", "Parse error: the symbol should be no"),
    ("FETCH TICKS FROM HFT SYMBOL 7 LIMIT;", "Parse error: expect a number after limit"),
    ("FETCH TICKS FROM HFT SYMBOL 7 LIMIT 2 3;", "Parse error: expect ; at the end of the statement"),
    ("FETCH VALUES FROM HFT SYMBOL 7 x", "Parse error: expect ; at the end of the statement"),
    ("FETCH FEED now;", "Parse error: expect ; at the end of the statement"),
    ("fetch", "Parse error: expect indicator, ticks, values, feed, order_book or streams after fetch"),
    ("FETCH x", "Parse error: expect indicator, ticks, values, feed, order_book or streams after fetch"),
    ("fetch 5;", "Parse error: expect indicator, ticks, values, feed, order_book or streams after fetch"),
    ("FETCH FROM HFT SYMBOL 1", "Parse error: expect indicator, ticks, values, feed, order_book or streams after fetch"),
])
def test_reading_errors(engine, statement, message):
    run = engine.run(SETUP + [BID_ASK + ";", statement])
    assert run.results[-1] == error_envelope(message)
    assert run.stderr_of(3) == ""
    # A read is not journaled: the journal the setup emptied stays empty.
    assert engine.read("logging.txt") == b""


def test_values_of_a_slot_without_indicators(engine):
    run = engine.run(SETUP + [BID_ASK + ";", "FETCH VALUES FROM HFT SYMBOL 7;"])
    assert run.results[-1] == "{}"


# ---------------------------------------------------------------------------
# Restart

def test_slots_are_restored_empty_at_the_next_start(engine):
    engine.run(SETUP + [BID_ASK + " TOP", "CREATE HFT TABLE q (x DOUBLE PRECISION 1) SYMBOL 2;",
                        send(tick_packet(7, 1, 2, 3, 4, 5, 6)), fed(packets=1)])
    run = engine.run([
        ticks(7), ticks(2),
        send(tick_packet(7, 8, 9, 10, 11, 12, 13), tick_packet(2, 5)), fed(packets=2),
        ticks(7), ticks(2), ticks(3),
    ])
    assert run.results[:2] == ["[]", "[]"]
    assert run.results[4] == '[{"bid":8,"ask":9,"top":[10,11,12,13]}]'
    assert run.results[5] == '[{"x":5}]'
    assert run.results[6] == error_envelope("no tick table has symbol 3")


@pytest.mark.parametrize("record", [
    {"name": "big", "symbol": 250, "top": 0, "columns": []},
    {"name": "wide", "symbol": 4, "top": 0,
     "columns": [{"name": "c%d" % i, "type": "double", "precision": 1, "constraints": []}
                 for i in range(17)]},
])
def test_a_catalog_record_that_fits_no_slot_is_not_restored(engine, record):
    engine.run(SETUP)
    with open(engine.path("db", "d.tovel.db"), "w") as f:
        json.dump([{"name": "d", "tables": [record]}], f)
    os.makedirs(engine.path("db", "tables", "d"), exist_ok=True)
    run = engine.run([ticks(4), "SELECT * FROM %s;" % record["name"]])
    assert "not restored" in run.stderr_of(-1)
    assert run.results[0] == error_envelope("no tick table has symbol 4")


# ---------------------------------------------------------------------------
# A reader never sees a torn row

SENDER = textwrap.dedent("""
    import socket, struct, sys, time
    port, seconds = int(sys.argv[1]), float(sys.argv[2])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    end = time.monotonic() + seconds
    i = 1
    while time.monotonic() < end:
        for _ in range(64):
            s.sendto(struct.pack(">8q", 5, i, i, i, i, i, i, i), ("127.0.0.1", port))
            i += 1
""")

READER = textwrap.dedent("""
    import json, os, subprocess, sys, time
    import krune
    plan = json.load(open(sys.argv[1]))
    k = krune.Kestrune(); k.init()
    for s in ["CREATE DATABASE d;", "USE d;",
              "CREATE HFT TABLE t (a DOUBLE PRECISION 1, b DOUBLE PRECISION 1, c DOUBLE PRECISION 1) SYMBOL 5 TOP"]:
        k.execute(s)
    sender = subprocess.Popen([sys.executable, "-c", plan["sender"], os.environ["KRUNE_UDP_PORT"], "1.5"])
    reads, torn, rows_seen = 0, [], 0
    while sender.poll() is None:
        rows = json.loads(k.execute("FETCH TICKS FROM HFT SYMBOL 5 LIMIT 256;"))
        reads += 1
        rows_seen += len(rows)
        flat = [[r["a"], r["b"], r["c"]] + r["top"] for r in rows]
        for row in flat:
            if len(set(row)) != 1:
                torn.append(row)
        newest_first = [row[0] for row in flat]
        if newest_first != sorted(newest_first, reverse=True) or len(set(newest_first)) != len(newest_first):
            torn.append(newest_first[:5])
    json.dump({"reads": reads, "rows": rows_seen, "torn": torn[:10]}, open(sys.argv[2], "w"))
""")


def test_reader_never_sees_a_torn_row(tmp_path):
    result = run_plan_script(tmp_path, READER, {"sender": SENDER})
    assert result["torn"] == []
    # The reads overlapped the stream: rows were there to check.
    assert result["reads"] > 10 and result["rows"] > 1000


def test_datagram_sent_as_soon_as_init_returns_is_applied(engine):
    # The feed port is bound before init() returns. Without that, a datagram
    # sent at once was refused by the kernel in about every second start, so
    # three starts show it.
    assert engine.run(SETUP + [BID_ASK + ";"]).results == [SUCCESS] * 3
    for start in range(3):
        run = engine.run([send(tick_packet(7, start, 5)), fed(packets=1), ticks(7, 1)])
        assert run.results[2] == '[{"bid":%d,"ask":5}]' % start, start
