"""What the lake tests share: a working directory whose catalog an engine
wrote (tick table d.q, relational table d.t), records appended to q's batch
file in the engine's record format, and the lake read back."""

import os
import shutil
import subprocess
import sys

import numpy as np
import pyarrow.dataset as ds

from conftest import Engine, engine_env
from krune.files import LAYOUT

TICKS = "CREATE HFT TABLE q (a DOUBLE PRECISION 8, b DOUBLE PRECISION 8, c DOUBLE PRECISION 8) SYMBOL 5;"
RELATIONAL = "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20), age INT);"
SETUP = ["CREATE DATABASE d;", "USE d;", TICKS, RELATIONAL] + [
    "INSERT INTO t (name, age) VALUES ('r%d', %d);" % (i, 20 + i) for i in range(5)]
TICK_DATA = os.path.join("db", "tables", "d", "q.data")


def make_template(folder):
    """A working directory holding d.q (no records yet) and d.t (5 rows)."""
    os.makedirs(folder, exist_ok=True)
    Engine(folder).run(SETUP)
    return folder


def copy_of(template, folder):
    shutil.copytree(template, folder, ignore=shutil.ignore_patterns("logging.*", "keys"))
    return str(folder)


def tick_values(first, count):
    """(count, 3): record r holds r, -r, r*r mod 1000."""
    r = np.arange(first, first + count, dtype=np.int64)
    return np.stack([r, -r, (r * r) % 1000], axis=1)


def append_ticks(workdir, count):
    """Appends `count` records to q, as the batch writer does (native
    int64 words, one record after the other); record r holds tick_values's
    row r. Returns the record count after."""
    path = os.path.join(workdir, TICK_DATA)
    first = os.path.getsize(path) // LAYOUT["batch_record_length"](3, False)
    with open(path, "ab") as f:
        np.ascontiguousarray(tick_values(first, count)).astype("=i8").tofile(f)
    return first + count


def read_dataset(lake, dataset):
    """The dataset as Spark and DuckDB see it: every Parquet file under it,
    hive partitions as columns."""
    return ds.dataset(os.path.join(str(lake), dataset), format="parquet", partitioning="hive").to_table()


def lake_run(*args, env=None, timeout=120):
    """python -m krune lake ARGS in a process of its own."""
    return subprocess.run([sys.executable, "-m", "krune", "lake", *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, env=engine_env(env))
