"""The lake (python -m krune lake): incremental, exactly-once syncs of tick
tables, relational snapshots, date partitions from a receive time,
compaction, the command's errors, a sync watching a live feed, and the lake
as DuckDB and pandas read it."""

import datetime
import json
import os
import signal
import struct
import subprocess
import sys
import textwrap
import time

import duckdb
import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import krune
from conftest import Engine, engine_env
from krune import lake as lakecmd
from krune import readers
from krune.lake_store import MANIFEST, Lake
from lake_fixtures import (SETUP, TICK_DATA, append_ticks, copy_of, lake_run, make_template, read_dataset,
                           tick_values)


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    return make_template(str(tmp_path_factory.mktemp("lake-template") / "w"))


@pytest.fixture
def workdir(template, tmp_path):
    return copy_of(template, tmp_path / "w")


def files_under(folder):
    """{relative path: (inode, mtime_ns)} of every file under folder."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            st = os.stat(os.path.join(root, name))
            found[os.path.relpath(os.path.join(root, name), folder)] = (st.st_ino, st.st_mtime_ns)
    return found


def manifest_of(lake, dataset, source):
    with open(os.path.join(lake, dataset, "source=" + source, MANIFEST)) as f:
        return json.load(f)


def sync(workdir, lake, source="s1", **options):
    return lakecmd.sync(workdir, Lake(str(lake)), source, **options)


def assert_exactly_once(lake, count, dataset="d.q"):
    table = read_dataset(lake, dataset).sort_by("a")
    assert table.num_rows == count
    expected = tick_values(0, count)
    for i, name in enumerate("abc"):
        assert np.array_equal(table.column(name).to_numpy(), expected[:, i])


# ---------------------------------------------------------------- sync

def test_syncs_append_new_records_once_and_write_nothing_when_nothing_is_new(workdir, tmp_path):
    lake = tmp_path / "lake"
    append_ticks(workdir, 1000)
    assert sync(workdir, lake, flush=True) == 0
    source = lake / "d.q" / "source=s1"
    assert sorted(os.listdir(source)) == [MANIFEST, "part-0-999.parquet"]
    assert_exactly_once(lake, 1000)

    before = files_under(lake)
    assert sync(workdir, lake, flush=True) == 0
    assert files_under(lake) == before

    append_ticks(workdir, 500)
    sync(workdir, lake, flush=True)
    assert sorted(os.listdir(source)) == [MANIFEST, "part-0-999.parquet", "part-1000-1499.parquet"]
    assert manifest_of(str(lake), "d.q", "s1")["records"] == 1500
    assert_exactly_once(lake, 1500)
    # The parts are the export's: zstd.
    assert pq.ParquetFile(source / "part-1000-1499.parquet").metadata.row_group(0).column(0).compression == "ZSTD"


def test_a_relational_table_is_a_snapshot_replaced_only_when_it_changed(workdir, tmp_path):
    lake = tmp_path / "lake"
    sync(workdir, lake)
    snapshot = lake / "d.t" / "source=s1" / "snapshot.parquet"
    assert pq.read_table(snapshot).equals(krune.read_table(workdir, "d", "t"))
    unchanged = os.stat(snapshot)
    sync(workdir, lake)
    assert (os.stat(snapshot).st_ino, os.stat(snapshot).st_mtime_ns) == (unchanged.st_ino, unchanged.st_mtime_ns)

    # A DELETE flags a record in place: the snapshot follows it.
    Engine(workdir).run(["USE d;", "DELETE FROM t WHERE name = 'r2';", "UPDATE t SET age = 99 WHERE name = 'r3';"])
    sync(workdir, lake)
    rows = pq.read_table(snapshot).to_pylist()
    assert [(r["name"], r["age"]) for r in sorted(rows, key=lambda r: r["name"])] == \
        [("r0", 20), ("r1", 21), ("r3", 99), ("r4", 24)]
    assert sorted(os.listdir(snapshot.parent)) == [MANIFEST, "snapshot.parquet"]


@pytest.mark.parametrize("new, min_records, flush, written", [
    (999, 1000, False, 0),       # too few: wait for more
    (1000, 1000, False, 1000),   # enough
    (10, 1000, True, 10),        # --flush writes however few
])
def test_a_part_waits_for_min_records_unless_flushed(workdir, tmp_path, new, min_records, flush, written):
    lake = tmp_path / "lake"
    append_ticks(workdir, new)
    sync(workdir, lake, min_records=min_records, flush=flush)
    holds = read_dataset(lake, "d.q").num_rows if (lake / "d.q").exists() else 0
    assert holds == written
    append_ticks(workdir, 1000)
    sync(workdir, lake, min_records=min_records, flush=flush)
    assert_exactly_once(lake, new + 1000)


def test_an_interrupt_mid_part_leaves_no_file_and_the_next_sync_takes_everything(workdir, tmp_path, monkeypatch):
    lake = tmp_path / "lake"
    append_ticks(workdir, 100)
    sync(workdir, lake, flush=True)
    append_ticks(workdir, 1000)
    monkeypatch.setattr(lakecmd, "CHUNK_ROWS", 100)   # several batches to a part
    asked = []
    stop_on_third = lambda: asked.append(1) or len(asked) >= 3  # noqa: E731
    with pytest.raises(lakecmd.Stopped):
        lakecmd.sync_table(workdir, Lake(str(lake)), "s1", "d", "q", flush=True, stopped=stop_on_third)
    assert sorted(os.listdir(lake / "d.q" / "source=s1")) == [MANIFEST, "part-0-99.parquet"]
    sync(workdir, lake, flush=True)
    assert_exactly_once(lake, 1100)


# ---------------------------------------------------------------- dates

DAY = 86_400 * 10**9


def day_ns(text):
    return int(datetime.datetime.fromisoformat(text).replace(tzinfo=datetime.timezone.utc).timestamp()) * 10**9


@pytest.fixture
def timestamped(monkeypatch, workdir):
    """q's records with a receive time first (tables recorded WITH
    TIMESTAMPS): the reader hands the lake a `ts` column built here, in
    the reader's own form (timestamp[ns, UTC], then the tick columns)."""
    state = {"table": None}

    def tick_batches(workdir_, database, table, rows, first=0, ts_unit="ns"):
        if table != "q":
            return original(workdir_, database, table, rows, first=first, ts_unit=ts_unit)
        whole = state["table"]
        whole = whole.set_column(0, "ts", whole.column("ts").cast(pa.timestamp(ts_unit, tz="UTC"), safe=False))
        batches = (b for start in range(first, whole.num_rows, rows)
                   for b in whole.slice(start, min(rows, whole.num_rows - start)).to_batches())
        return whole.schema, whole.num_rows, batches

    def set_times(times):
        values = tick_values(0, len(times))
        state["table"] = pa.table({"ts": pa.array(times, pa.timestamp("ns", tz="UTC")),
                                   "a": values[:, 0], "b": values[:, 1], "c": values[:, 2]})

    original = readers.tick_batches
    monkeypatch.setattr(readers, "tick_batches", tick_batches)
    return set_times


def test_parts_go_under_the_date_of_their_receive_time_and_never_span_two(workdir, tmp_path, timestamped):
    lake = tmp_path / "lake"
    # 30 records on 12-30, 5 on 12-31 (the last one at 23:59:59.999999999), 20 on 01-01.
    times = ([day_ns("2026-12-30") + i * 10**9 for i in range(30)]
             + [day_ns("2026-12-31") + i for i in range(4)] + [day_ns("2027-01-01") - 1]
             + [day_ns("2027-01-01") + i for i in range(20)])
    timestamped(times)
    today = day_ns("2027-01-01") // DAY
    lakecmd.sync_table(workdir, Lake(str(lake)), "s1", "d", "q", min_records=100, today=today)
    source = lake / "d.q" / "source=s1"
    # Closed dates are written however few; today's 20 records wait.
    assert sorted(os.listdir(source)) == [MANIFEST, "date=2026-12-30", "date=2026-12-31"]
    assert os.listdir(source / "date=2026-12-30") == ["part-0-29.parquet"]
    assert os.listdir(source / "date=2026-12-31") == ["part-30-34.parquet"]
    # Another day passes: today's records are a closed date now.
    lakecmd.sync_table(workdir, Lake(str(lake)), "s1", "d", "q", min_records=100, today=today + 1)
    assert os.listdir(source / "date=2027-01-01") == ["part-35-54.parquet"]

    table = read_dataset(lake, "d.q")
    assert sorted(table.column("a").to_pylist()) == list(range(55))
    for row in table.to_pylist():
        assert str(row["date"]) == row["ts"].date().isoformat()


def test_records_of_one_open_date_are_not_read_until_there_are_enough(workdir, tmp_path, timestamped):
    timestamped([day_ns("2027-01-01") + i for i in range(50)])
    wrote = lakecmd.sync_table(workdir, Lake(str(tmp_path / "lake")), "s1", "d", "q", min_records=100,
                               today=day_ns("2027-01-01") // DAY)
    assert wrote == 0 and not (tmp_path / "lake" / "d.q" / "source=s1" / "date=2027-01-01").exists()


# ---------------------------------------------------------------- compaction

def test_compaction_merges_consecutive_parts_and_keeps_every_record_once(workdir, tmp_path):
    lake = tmp_path / "lake"
    for _ in range(6):
        append_ticks(workdir, 20_000)
        sync(workdir, lake, flush=True)
    source = lake / "d.q" / "source=s1"
    part_bytes = os.path.getsize(source / "part-0-19999.parquet")
    # Three parts a file: two are below the target, three above it.
    merged = lakecmd.compact_table(Lake(str(lake)), str(source), int(2.5 * part_bytes))
    assert merged == 6
    assert sorted(os.listdir(source)) == [MANIFEST, "part-0-59999.parquet", "part-60000-119999.parquet"]
    assert_exactly_once(lake, 120_000)
    # The next sync goes on after them.
    append_ticks(workdir, 10)
    sync(workdir, lake, flush=True)
    assert_exactly_once(lake, 120_010)


def test_compaction_leaves_the_open_date_alone(workdir, tmp_path, timestamped):
    lake, today = tmp_path / "lake", day_ns("2027-01-02") // DAY
    times = [day_ns("2027-01-01") + i for i in range(10)] + [day_ns("2027-01-02") + i for i in range(10)]
    for end in (5, 10, 15, 20):
        timestamped(times[:end])
        lakecmd.sync_table(workdir, Lake(str(lake)), "s1", "d", "q", flush=True, today=today)
    source = lake / "d.q" / "source=s1"
    lakecmd.compact_table(Lake(str(lake)), str(source), 1 << 30, today=today)
    assert os.listdir(source / "date=2027-01-01") == ["part-0-9.parquet"]
    assert sorted(os.listdir(source / "date=2027-01-02")) == ["part-10-14.parquet", "part-15-19.parquet"]
    assert sorted(read_dataset(lake, "d.q").column("a").to_pylist()) == list(range(20))


# ---------------------------------------------------------------- the command and its errors

@pytest.mark.parametrize("as_uri", [False, True], ids=["path", "file_uri"])
def test_the_command_syncs_every_table_under_dir_into_the_source_folder(workdir, tmp_path, as_uri):
    append_ticks(workdir, 10)
    lake = (tmp_path / "lake").as_uri() if as_uri else tmp_path / "lake"
    done = lake_run("sync", "--dir", workdir, "--source", "feed-1.ny_4", "--flush", lake)
    assert (done.returncode, done.stderr) == (0, "")
    assert sorted(os.listdir(tmp_path / "lake" / "d.q")) == ["source=feed-1.ny_4"]
    assert (tmp_path / "lake" / "d.t" / "source=feed-1.ny_4" / "snapshot.parquet").exists()


def test_an_unreadable_table_is_skipped_with_one_line_and_the_others_are_synced(workdir, tmp_path):
    append_ticks(workdir, 10)
    Engine(workdir).run(["USE d;", "CREATE HFT TABLE gone (a DOUBLE PRECISION 8) SYMBOL 6;",
                         "CREATE HFT TABLE z (a DOUBLE PRECISION 8) SYMBOL 7;"])
    os.unlink(os.path.join(workdir, "db", "tables", "d", "gone.data"))
    with open(os.path.join(workdir, "db", "tables", "d", "z.data"), "wb") as f:
        f.write(struct.pack("=3q", 1, 2, 3))
    done = lake_run("sync", "--dir", workdir, "--source", "s1", "--flush", tmp_path / "lake")
    assert done.returncode == 1
    assert done.stderr.splitlines() == [
        "krune lake: skipped d.gone: tick table 'gone' has no data file (%s)"
        % os.path.normpath(os.path.join(workdir, "db", "tables", "d", "gone.data"))]
    assert read_dataset(tmp_path / "lake", "d.z").column("a").to_pylist() == [1, 2, 3]
    assert read_dataset(tmp_path / "lake", "d.q").num_rows == 10


def test_a_lake_that_cannot_be_written_fails_before_anything_is_read(workdir, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    done = lake_run("sync", "--dir", workdir, "--source", "s1", blocker / "lake")
    assert done.returncode == 1
    assert done.stderr.startswith("krune lake: cannot write to the lake %s: " % (blocker / "lake"))
    assert len(done.stderr.splitlines()) == 1


def test_a_second_sync_of_the_same_source_is_refused_while_one_runs(workdir, tmp_path):
    import fcntl
    lake = tmp_path / "lake"
    lake.mkdir()
    with open(lake / ".krune-lock-s1", "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        done = lake_run("sync", "--dir", workdir, "--source", "s1", lake)
        other = lake_run("sync", "--dir", workdir, "--source", "s2", lake)
    assert (done.returncode, done.stderr) == (
        1, "krune lake: another lake sync or compact of source 's1' is running on %s\n" % lake)
    assert (other.returncode, other.stderr) == (0, "")


@pytest.mark.parametrize("source", ["..", "a/../b", "../up", "a/b", "", "a b", "s\\1", "ü", "x..y"])
def test_a_source_that_is_not_path_safe_is_refused(workdir, tmp_path, source):
    done = lake_run("sync", "--dir", workdir, "--source", source, tmp_path / "lake")
    assert done.returncode == 2
    assert "is not a usable source name" in done.stderr
    assert not (tmp_path / "lake").exists()


def test_a_table_created_again_with_fewer_records_is_refused_not_mixed(workdir, tmp_path):
    lake = tmp_path / "lake"
    append_ticks(workdir, 100)
    sync(workdir, lake, flush=True)
    os.truncate(os.path.join(workdir, TICK_DATA), 0)
    append_ticks(workdir, 10)
    errors = []

    class Err:
        def write(self, text):
            errors.append(text)
    assert sync(workdir, lake, flush=True, err=Err()) == 1
    assert "holds 10 records, fewer than the 100 the lake holds" in "".join(errors)
    assert_exactly_once(lake, 100)


# ---------------------------------------------------------------- a live feed

FEEDER = textwrap.dedent(r"""
    import os, socket, struct, time, krune
    k = krune.Kestrune()
    k.init()
    for s in ["CREATE DATABASE d;", "USE d;",
              "CREATE HFT TABLE q (a DOUBLE PRECISION 8, b DOUBLE PRECISION 8) SYMBOL 5;",
              "ENABLE BATCH WRITING ON TABLE 'q' TICKS 1;"]:
        k.execute(s)
    port = int(os.environ["KRUNE_UDP_PORT"])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    open("ready", "w").close()
    deadline, n = time.monotonic() + 60, 0
    while not os.path.exists("stop") and time.monotonic() < deadline:
        for _ in range(20):
            n += 1
            sock.sendto(struct.pack(">3q", 5, n, -n), ("127.0.0.1", port))
        time.sleep(0.005)
    time.sleep(0.5)  # the last packets reach the file
    open("sent", "w").write(str(n))
""")


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, "no %s within %s s" % (what, seconds)
        time.sleep(0.02)


def test_a_watching_sync_beside_a_live_feed_takes_every_record_once(tmp_path):
    work, lake = tmp_path / "w", tmp_path / "lake"
    work.mkdir()
    feeder = subprocess.Popen([sys.executable, "-c", FEEDER], cwd=work, env=engine_env(),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    watcher = None
    try:
        wait_for(lambda: (work / "ready").exists() or feeder.poll() is not None, 30, "engine")
        assert feeder.poll() is None
        watcher = subprocess.Popen([sys.executable, "-m", "krune", "lake", "sync", "--dir", str(work), "--source",
                                    "live", "--watch", "0.5", "--min-records", "2000", str(lake)],
                                   env=engine_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(10)
        watcher.send_signal(signal.SIGINT)
        out, err = watcher.communicate(timeout=30)
        assert (watcher.returncode, err) == (0, "")
        parts_while_live = len(manifest_of(str(lake), "d.q", "live")["parts"])
        (work / "stop").write_text("")
        wait_for(lambda: (work / "sent").exists(), 30, "end of the feed")
        assert feeder.wait(timeout=30) == 0
    finally:
        for proc in (feeder, watcher):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait(timeout=30)
    final = lake_run("sync", "--dir", work, "--source", "live", "--flush", lake)
    assert (final.returncode, final.stderr) == (0, "")
    assert parts_while_live >= 3
    written = krune.read_ticks(str(work), "d", "q")
    # The engine wrote the datagrams it received, in order; the lake holds
    # each of its records once.
    a = written.column("a").to_numpy()
    assert len(a) > 10_000 and (np.diff(a) > 0).all() and a[-1] <= int((work / "sent").read_text())
    assert read_dataset(lake, "d.q").select(["a", "b"]).sort_by("a").equals(written)


# ---------------------------------------------------------------- other readers

def test_duckdb_and_pandas_read_a_lake_of_two_sources(template, tmp_path):
    lake = tmp_path / "lake"
    for source, count in (("east", 700), ("west", 300)):
        work = copy_of(template, tmp_path / source)
        append_ticks(work, count)
        sync(work, lake, source=source, flush=True)
    glob = str(lake / "d.q" / "**" / "*.parquet")
    rows = duckdb.sql("SELECT source, count(*), sum(a), min(b), max(c) FROM read_parquet('%s', "
                      "hive_partitioning = true) GROUP BY source ORDER BY source" % glob).fetchall()
    expected = []
    for source, count in (("east", 700), ("west", 300)):
        v = tick_values(0, count)
        expected.append((source, count, int(v[:, 0].sum()), int(v[:, 1].min()), int(v[:, 2].max())))
    assert rows == expected
    frame = pd.read_parquet(lake / "d.q" / "source=west")
    assert list(frame.columns) == ["a", "b", "c"]
    assert frame["a"].sort_values().tolist() == list(range(300))
