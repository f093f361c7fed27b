"""A real Spark (local mode, one session for the module) reads the lake two
engines synced into: partition discovery finds `source`, and the counts,
sums, extremes and per-source counts are those of the records the engines
wrote."""

import os

import pyarrow as pa
import pytest
from pyspark.sql import SparkSession
from pyspark.sql import functions as F

import krune
from conftest import Engine
from krune import lake as lakecmd
from krune.lake_store import Lake

ENGINES = {"east": 300, "west": 200}
SETUP = ["CREATE DATABASE d;", "USE d;",
         "CREATE HFT TABLE q (a DOUBLE PRECISION 8, b DOUBLE PRECISION 8) SYMBOL 5;",
         "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20));",
         "ENABLE BATCH WRITING ON TABLE 'q' TICKS 1 WITH TIMESTAMPS;"]


def packet(n, offset):
    import struct
    return struct.pack(">3q", 5, offset + n, -n)


@pytest.fixture(scope="module")
def spark():
    session = (SparkSession.builder.master("local[2]").appName("krune-lake")
               .config("spark.ui.enabled", "false").config("spark.sql.shuffle.partitions", "2")
               .config("spark.driver.memory", "512m").config("spark.sql.session.timeZone", "UTC")
               .getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


@pytest.fixture(scope="module")
def two_engines(tmp_path_factory):
    """Two engines, each fed through its own UDP port, synced into one lake
    under their own source names. Returns the lake and each engine's
    records as read_ticks gives them."""
    root = tmp_path_factory.mktemp("lake-spark")
    lake, written = str(root / "lake"), {}
    for i, (source, count) in enumerate(sorted(ENGINES.items())):
        work = root / source
        work.mkdir()
        Engine(work).run(SETUP + [
            "INSERT INTO t (name) VALUES ('%s');" % source,
            {"send": [packet(n, 1000 * i) for n in range(1, count + 1)]},
            {"await_file": "db/tables/d/q.data", "size": 24 * count, "timeout": 30}])
        assert lakecmd.sync(str(work), Lake(lake), source, flush=True) == 0
        written[source] = krune.read_ticks(str(work), "d", "q")
    return lake, written


def test_spark_reads_the_records_of_both_engines_with_their_source(spark, two_engines):
    lake, written = two_engines
    frame = spark.read.parquet(os.path.join(lake, "d.q"))
    assert sorted(frame.columns) == ["a", "b", "date", "source", "ts"]
    total = frame.agg(F.count("*"), F.sum("a"), F.min("a"), F.max("a"), F.sum("b")).first()
    a = [v for t in written.values() for v in t.column("a").to_pylist()]
    b = [v for t in written.values() for v in t.column("b").to_pylist()]
    assert tuple(total) == (len(a), sum(a), min(a), max(a), sum(b)) == (500, sum(a), 1, 1200, sum(b))
    per_source = {r["source"]: r["count"] for r in frame.groupBy("source").count().collect()}
    assert per_source == {s: t.num_rows for s, t in written.items()} == ENGINES
    # The receive times arrive as microseconds, each under its own date.
    times = sorted(v for t in written.values() for v in t.column("ts").cast(pa.int64()).to_pylist())
    got = frame.select(F.unix_micros("ts").alias("us"), (F.to_date("ts") == F.col("date")).alias("same"))
    rows = got.collect()
    assert sorted(r["us"] for r in rows) == [ns // 1000 for ns in times]
    assert all(r["same"] for r in rows)
    # Partition pruning by source reads only that engine's records.
    east = frame.where(F.col("source") == "east").agg(F.sum("a")).first()[0]
    assert east == sum(written["east"].column("a").to_pylist())


def test_spark_reads_the_relational_snapshots(spark, two_engines):
    lake, _ = two_engines
    rows = spark.read.parquet(os.path.join(lake, "d.t")).orderBy("source").collect()
    assert [(r["id"], r["name"], r["source"]) for r in rows] == [(1, "east", "east"), (1, "west", "west")]
