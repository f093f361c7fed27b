"""krune.replay and krune.sweep: recorded ticks through the live indicators
and strategies, in a sandbox.

The main check runs a live engine: random-walk packets over UDP into a tick
table with batch writing, an SMA and two strategies, and a WebSocket client
recording every signal. A replay of the table's file must give exactly the
client's signals, at the records the engine applied them to, and the
engine's final FETCH VALUES; so must a replay of its Parquet export. The
replays run in the engine's own process and must leave its slots and
counters as they were."""

import datetime
import json

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq
import pytest

import krune
from conftest import run_plan_script

CLIENT = r"""
import json, os, sys, time
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect
port, name, marker = int(sys.argv[1]), sys.argv[2], sys.argv[3]
deadline = time.monotonic() + 180
messages, markers = [], 0

def write(path, value):
    with open(path + ".tmp", "w") as f:
        json.dump(value, f)
    os.replace(path + ".tmp", path)

with connect("ws://127.0.0.1:%d/" % port, open_timeout=10, max_queue=None) as ws:
    open(name + ".open", "w").close()
    while time.monotonic() < deadline:
        try:
            messages.append(ws.recv(timeout=1))
        except TimeoutError:
            continue
        except ConnectionClosed:
            break
        # At each marker: every message so far, then the number of markers.
        if messages[-1] == marker:
            markers += 1
            write(name + ".json", messages)
            write(name + ".markers", markers)
"""

DRIVER = r"""
import json, os, socket, struct, subprocess, sys, time
plan = json.load(open(sys.argv[1]))
import krune

def wait_for(done, timeout=30):
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            raise SystemExit("timed out waiting")
        time.sleep(0.01)

def feed():
    return json.loads(k.execute("FETCH FEED;"))

def client_file(suffix, empty):
    try:
        with open("client" + suffix) as f:
            return json.load(f)
    except (OSError, ValueError):
        return empty

k = krune.Kestrune()
k.init()
out = {"setup": [k.execute(s) for s in plan["setup"]]}
subprocess.Popen([sys.executable, "-c", plan["client"], os.environ["KRUNE_WS_PORT"], "client", plan["marker"]])
wait_for(lambda: os.path.exists("client.open") and feed()["clients"] == 1)

data = os.path.join("db", "tables", "d", "q.data")
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
target = ("127.0.0.1", int(os.environ["KRUNE_UDP_PORT"]))
boundaries, sent = [], 0
for number, batch in enumerate(plan["batches"], start=1):
    for words in batch:
        udp.sendto(struct.pack(">%dq" % (1 + len(words)), 3, *words), target)
    # The marker slot's strategy fires on every packet: once the client has
    # its signal, it has every signal of the packets before it (one parser,
    # queues in order), and the file holds their records.
    udp.sendto(struct.pack(">2q", 4, 100), target)
    wait_for(lambda: client_file(".markers", 0) >= number)
    boundaries.append(os.path.getsize(data) // plan["record_length"])
out["boundaries"] = boundaries
out["feed"] = feed()
out["values"] = k.execute("FETCH VALUES FROM HFT SYMBOL 3;")
out["client"] = client_file(".json", [])

def replayed(res):
    return {"records": res.signals.column("record").to_pylist(),
            "strategies": res.signals.column("strategy").to_pylist(), "final": res.final}

attachments = dict(indicators=[tuple(i) for i in plan["indicators"]],
                   strategies=[tuple(s) for s in plan["strategies"]])
full = krune.replay((".", "d", "q"), **attachments)
out["replay"] = replayed(full)
# Each signal carries the receive time of its record.
times = krune.read_ticks(".", "d", "q").column("ts")
out["signal_times"] = full.signals.column("ts").cast("int64").to_pylist()
out["record_times"] = times.take(full.signals.column("record")).cast("int64").to_pylist()
subprocess.run([sys.executable, "-m", "krune", "export", "--dir", ".", "d", "q", "q.parquet"], check=True)
out["parquet"] = replayed(krune.replay("q.parquet", **attachments))
start, stop = plan["range"]
out["range"] = replayed(krune.replay((".", "d", "q"), start=start, stop=stop, **attachments))
out["records"] = krune.read_ticks(".", "d", "q").num_rows
# The replays touched nothing of the engine's.
out["values_after"] = k.execute("FETCH VALUES FROM HFT SYMBOL 3;")
out["feed_after"] = feed()
json.dump(out, open(sys.argv[2], "w"))
"""

SUCCESS = '{"suceess" : true}'
MARKER = "00040000True"


def known(cwd):
    for folder, name in (("fastindicator", "sma.cpp"), ("faststrategy", "basic.hpp"),
                         ("faststrategy", "again.hpp")):
        (cwd / folder).mkdir(exist_ok=True)
        (cwd / folder / name).write_text("// definition")


def random_walk(n, seed):
    rng = np.random.default_rng(seed)
    bids = 10_000 + np.cumsum(rng.integers(-3, 4, n))
    return bids.astype(int), (bids + rng.integers(1, 6, n)).astype(int)


# (indicator window, indicator ticks, basic ticks, again ticks, top-of-book):
# a strategy reads the slot's first indicator, sampled every TICKS-th packet;
# window 300 reaches further back than a column's ring of 256 values; a TOP
# table's records end with the four top-of-book words.
PACKETS = 100_000
LIVE_CASES = [("20", 1, 1, 1, False), ("16", 3, 2, 5, True), ("300", 1, 1, 1, False)]


@pytest.mark.parametrize("window, sma_ticks, basic_ticks, again_ticks, top", LIVE_CASES,
                         ids=["ticks 1", "ticks above 1, top-of-book", "window beyond the ring"])
def test_replay_gives_the_live_signals(tmp_path, window, sma_ticks, basic_ticks, again_ticks, top):
    known(tmp_path)
    bids, asks = random_walk(PACKETS, seed=int(window) + sma_ticks)
    low, high = int(np.percentile(bids, 40)), int(np.percentile(bids, 70))
    indicators = [["sma", [window], 0, sma_ticks]]
    strategies = [["basic", [str(low)], basic_ticks], ["again", [str(high)], again_ticks]]
    setup = [
        "CREATE DATABASE d;", "USE d;",
        "CREATE HFT TABLE q (bid DOUBLE PRECISION 64, ask DOUBLE PRECISION 64) SYMBOL 3%s;" % (" TOP" if top else ""),
        "ENABLE BATCH WRITING ON TABLE 'q' TICKS 1 WITH TIMESTAMPS;",
        "ADD INDICATOR 'sma' ('%s') ON SYMBOL 3 COLUMN_NO 0 TICKS %d;" % (window, sma_ticks),
        "ENABLE STRATEGY 'basic' ('%d') ON SYMBOL 3 COLUMN_NO 0 TICKS %d;" % (low, basic_ticks),
        "ENABLE STRATEGY 'again' ('%d') ON SYMBOL 3 COLUMN_NO 0 TICKS %d;" % (high, again_ticks),
        "CREATE HFT TABLE m (v DOUBLE PRECISION 64) SYMBOL 4;",
        "ADD INDICATOR 'sma' ('1') ON SYMBOL 4 COLUMN_NO 0 TICKS 1;",
        "ENABLE STRATEGY 'basic' ('1') ON SYMBOL 4 COLUMN_NO 0 TICKS 1;",
    ]
    # Top-of-book words the indicators never read, different on every packet.
    tops = [[bid - 1, 7, ask + 1, 9] for bid, ask in zip(bids.tolist(), asks.tolist())] if top else [[]] * PACKETS
    packets = [[bid, ask] + extra for bid, ask, extra in zip(bids.tolist(), asks.tolist(), tops)]
    batches = [packets[i:i + 2000] for i in range(0, len(packets), 2000)]
    range_ = (30_000, 60_000)  # a multiple of every TICKS above
    plan = {"client": CLIENT, "setup": setup, "batches": batches, "indicators": indicators,
            "strategies": strategies, "range": range_, "record_length": 8 * (1 + 2 + 4 * top),
            "marker": MARKER}
    out = run_plan_script(tmp_path, DRIVER, plan, timeout=300)
    assert out["setup"] == [SUCCESS] * len(setup), out["setup"]
    feed = out["feed"]
    assert feed["signals_dropped"] == 0 and feed["signals"] > 100, feed

    # Every signal the client got, in order, at the records the engine had
    # applied when it got them: between two markers, the signals of the
    # records written between them.
    quotes = [m for m in out["client"] if m != MARKER]
    assert all(m.startswith("0003") and m.endswith("True") for m in quotes)
    replay = out["replay"]
    assert replay["strategies"] == [int(m[4:8]) for m in quotes]
    records = np.array(replay["records"])
    markers = [i for i, m in enumerate(out["client"]) if m == MARKER]
    assert len(markers) == len(batches) == len(out["boundaries"])
    for number, (at, applied) in enumerate(zip(markers, out["boundaries"])):
        assert np.count_nonzero(records < applied) == at - number, (applied, at)
    assert replay["final"] == json.loads(out["values"])
    assert out["signal_times"] == out["record_times"] and len(out["signal_times"]) == len(quotes)
    assert out["parquet"] == replay

    # A range, warmed from its start: once the SMA's window has filled again
    # its signals are the full replay's.
    start, stop = range_
    settled = start + int(window) * sma_ticks
    ranged = list(zip(out["range"]["records"], out["range"]["strategies"]))
    assert all(start <= r < stop for r, _ in ranged)
    assert [s for s in ranged if s[0] >= settled] == \
        [s for s in zip(replay["records"], replay["strategies"]) if settled <= s[0] < stop]

    assert out["values_after"] == out["values"]
    assert out["feed_after"] == feed


# ---------------------------------------------------------------- in memory

def ticks(bids, asks=None, ts=None):
    columns = {"bid": pa.array(bids, pa.int64()), "ask": pa.array(asks or [0] * len(bids), pa.int64())}
    if ts is not None:
        columns = {"ts": pa.array(np.asarray(ts, dtype="datetime64[ns]")).cast(pa.timestamp("ns", tz="UTC")), **columns}
    return pa.table(columns)


def test_replay_values_and_signals_of_a_known_series():
    # The live engine's answers for these packets (test_indicators): the SMA
    # of 2 after each, BASIC above 5 on each, AGAIN above 30 every 2nd.
    res = krune.replay(ticks([10, 20, 30, 40, 0]), indicators=[("sma", ["2"], 0, 1)],
                       strategies=[("basic", ["5"], 1), ("again", ["30"], 2)], values=True)
    assert res.signals.to_pylist() == [{"record": r, "strategy": s}
                                       for r, s in [(0, 0), (1, 0), (2, 0), (3, 0), (3, 1), (4, 0)]]
    assert res.signals.schema.field("strategy").type == pa.int32()
    assert res.values.column("sma").to_pylist() == [10, 15, 25, 35, 20]
    assert res.values.column("record").to_pylist() == [0, 1, 2, 3, 4]
    assert res.final == {"sma": 20}
    assert krune.replay(ticks([10, 20]), strategies=[("basic", ["5"], 1)]).signals.num_rows == 0


def test_replay_with_receive_times_takes_time_ranges():
    base = np.datetime64("2026-01-02T10:00:00", "ns")
    times = [base + np.timedelta64(i, "ms") for i in range(100)]
    table = ticks(list(range(100)), ts=times)
    attachments = dict(indicators=[("sma", ["1"], 0, 1)], strategies=[("basic", ["0"], 1)])
    with pytest.raises(ValueError, match="Invalid SMA parameter"):
        krune.replay(table, **attachments)
    attachments["strategies"] = [("basic", ["49"], 1)]
    res = krune.replay(table, start=base + np.timedelta64(40, "ms"),
                       stop=datetime.datetime(2026, 1, 2, 10, 0, 0, 60_000, tzinfo=datetime.timezone.utc),
                       **attachments)
    assert res.signals.column("record").to_pylist() == list(range(50, 60))
    assert res.signals.column("ts").to_pylist() == table.column("ts").to_pylist()[50:60]
    assert res.signals.column_names == ["record", "ts", "strategy"]
    assert krune.replay(table, start=40, stop=60, **attachments).signals == res.signals


def test_replay_from_parquet_with_microsecond_times(tmp_path):
    table = ticks([5, 50, 500], ts=[1_000_000, 2_000_000, 3_000_000]).cast(pa.schema(
        [("ts", pa.timestamp("us", tz="UTC")), ("bid", pa.int64()), ("ask", pa.int64())]))
    pq.write_table(table, tmp_path / "t.parquet")
    res = krune.replay(str(tmp_path / "t.parquet"), indicators=[("sma", ["1"], 0, 1)],
                       strategies=[("basic", ["10"], 1)])
    assert res.signals.column("record").to_pylist() == [1, 2]
    assert res.signals.column("ts").type == pa.timestamp("us", tz="UTC")


ERRORS = [
    # (source, keyword arguments, exception, text)
    (ticks([1]), dict(indicators=[("ema", ["3"], 0, 1)]), ValueError, "Indicator not registered: ema"),
    (ticks([1]), dict(strategies=[("momentum", ["3"], 1)]), ValueError, "strategy not registered: momentum"),
    (ticks([1]), dict(indicators=[("sma", ["0"], 0, 1)]), ValueError, "Invalid SMA parameter"),
    (ticks([1]), dict(indicators=[("sma", ["abc"], 0, 1)]), ValueError, "Invalid SMA parameter"),
    (ticks([1]), dict(strategies=[("basic", [], 1)]), ValueError, "Invalid SMA parameter"),
    (ticks([1]), dict(indicators=[("sma", ["100001"], 0, 1)]), ValueError,
     "SMA window 100001 is larger than the 100000 samples an SMA can hold"),
    (ticks([1]), dict(indicators=[("sma", ["3"], 2, 1)]), ValueError,
     "there is only 2 columns but you give the no 2"),
    # top0 ... top3 are a table's top-of-book words, not columns.
    (ticks([1]).append_column("top0", pa.array([1], pa.int64())).append_column("top1", pa.array([1], pa.int64()))
     .append_column("top2", pa.array([1], pa.int64())).append_column("top3", pa.array([1], pa.int64())),
     dict(indicators=[("sma", ["3"], 2, 1)]), ValueError, "there is only 2 columns but you give the no 2"),
    (ticks([1]), dict(indicators=[("sma", ["3"], 0, 1), ("SMA", ["4"], 1, 1)]), ValueError,
     "the indiator with name sma already exist"),
    (ticks([1]), dict(strategies=[("basic", ["3"], 1), ("basic", ["4"], 1)]), ValueError,
     "the indiator with name basic already exist"),
    (pa.table({"bid": pa.array([1.5])}), {}, ValueError, "column 'bid' is double, not int64"),
    (pa.table({"bid": pa.array([1, None], pa.int64())}), {}, ValueError, "column 'bid' has 1 nulls"),
    (pa.table({"c%d" % i: pa.array([1], pa.int64()) for i in range(17)}), {}, ValueError,
     "a tick table has at most 16 columns"),
    (ticks([1, 2, 3]), dict(start=2, stop=1), ValueError, r"start \(2\) is after stop \(1\)"),
    (ticks([1, 2, 3]), dict(start=-1), ValueError, "record numbers from 0"),
    (ticks([1, 2, 3]), dict(start=np.datetime64("2026-01-01")), ValueError, "the source has no 'ts' column"),
    ((".", "nosuch", "q"), {}, krune.ReadError, "no database 'nosuch'"),
    ("/nonexistent/t.parquet", {}, krune.ReadError, "cannot read Parquet file"),
    (42, {}, TypeError, "a replay source is"),
]


@pytest.mark.parametrize("source, kwargs, error, text", ERRORS, ids=[e[3][:40] for e in ERRORS])
def test_replay_refuses_with_the_live_texts(tmp_path, monkeypatch, source, kwargs, error, text):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error, match=text):
        krune.replay(source, **kwargs)


def test_the_functions_survive_an_import_of_their_module():
    # Unpickling a sweep on a worker imports the module by name.
    import importlib
    module = importlib.import_module(krune.sweep.__module__)
    assert krune.replay is module.replay and krune.sweep is module.sweep


def test_replays_take_nothing_from_the_live_pools():
    # 150 SMAs and strategies: more than a process's live pools hold.
    table = ticks(list(range(50)))
    for window in range(1, 151):
        res = krune.replay(table, indicators=[("sma", [str(window)], 0, 1)], strategies=[("basic", ["40"], 1)])
        assert res.final == {"sma": sum(range(50 - min(window, 50), 50)) // min(window, 50)}


# ---------------------------------------------------------------- sweeps

def test_sweep_counts_and_signals_are_each_combinations_replay():
    bids, asks = random_walk(3000, seed=7)
    table = ticks(bids.tolist(), asks.tolist())
    windows = [5, 40, 300]
    # 130 thresholds per window: more strategies than one slot holds.
    thresholds = [int(t) for t in np.linspace(bids.min(), bids.max(), 130)]
    indicators = [("sma", ["1"], 0, 1)]
    strategies = [("basic", ["1"], 1), ("again", ["1"], 3)]
    res = krune.sweep(table, indicators=indicators, strategies=strategies, start=100,
                      grid={"sma.window": windows, "basic.threshold": thresholds, "again.ticks": [2]},
                      signals=True)
    counts = res.counts
    assert counts.num_rows == len(windows) * len(thresholds)
    assert counts.column_names == ["sma.window", "basic.threshold", "again.ticks", "signals",
                                   "signals.basic", "signals.again"]
    sample = [0, 1, 129, 130, 200, 389]
    for c in sample:
        row = counts.slice(c, 1).to_pylist()[0]
        one = krune.replay(table, indicators=[("sma", [str(row["sma.window"])], 0, 1)],
                           strategies=[("basic", [str(row["basic.threshold"])], 1), ("again", ["1"], 2)],
                           start=100)
        mine = res.signals.filter(pc.equal(res.signals.column("combination"), c))
        assert mine.drop_columns(["combination"]) == one.signals, c
        strategy = one.signals.column("strategy").to_numpy()
        assert (row["signals"], row["signals.basic"], row["signals.again"]) == \
            (len(strategy), np.count_nonzero(strategy == 0), np.count_nonzero(strategy == 1)), c
    assert sum(counts.column("signals").to_pylist()) == res.signals.num_rows
    assert krune.sweep(table, indicators=indicators, strategies=strategies,
                       grid={"sma.window": [5]}).signals is None


SWEEP_ERRORS = [
    ({"ema.window": [1]}, "names no indicator or strategy"),
    ({"sma.threshold": [1]}, "has no parameter 'threshold'"),
    ({"sma.window": [5, 0]}, "Invalid SMA parameter"),
]


@pytest.mark.parametrize("grid, text", SWEEP_ERRORS, ids=[t for _, t in SWEEP_ERRORS])
def test_sweep_refuses_a_bad_grid(grid, text):
    with pytest.raises(ValueError, match=text):
        krune.sweep(ticks([1, 2]), indicators=[("sma", ["1"], 0, 1)], strategies=[("basic", ["1"], 1)], grid=grid)


def test_a_sweep_fans_out_over_a_dask_local_cluster(tmp_path):
    # The guide's recipe: the grid split over worker processes, each
    # sweeping the same Parquet file; the parts together are one sweep.
    import functools
    from dask.distributed import Client, LocalCluster
    bids, asks = random_walk(5000, seed=11)
    path = str(tmp_path / "quotes.parquet")
    pq.write_table(ticks(bids.tolist(), asks.tolist()), path)
    thresholds = [int(np.percentile(bids, q)) for q in (30, 60)]
    attachments = ([("sma", ["20"], 0, 1)], [("basic", ["1"], 1)])
    part = functools.partial(krune.sweep, path, *attachments)
    parts = [{"sma.window": w, "basic.threshold": thresholds} for w in ([5, 10], [20], [50, 300])]
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        results = client.gather(client.map(part, parts), direct=False)
    fanned = pa.concat_tables([r.counts for r in results])
    whole = krune.sweep(path, *attachments, grid={"sma.window": [5, 10, 20, 50, 300], "basic.threshold": thresholds})
    assert fanned == whole.counts
