"""Peak memory of `python -m krune export` over large tables.

    .venv/bin/python bench/export_memory.py [--ticks N] [--rows N] [--dir DIR]

Builds, in a fresh directory, a tick table of N six-column batch records (20
million by default: 960 MB) and a relational table of --rows rows (2 million),
both written straight in the engine's file format by the data-out
benchmark's generators (bench/scenarios.py, checked there against the
engine's own files), then exports each to Parquet in a child process and
reports the child's peak resident memory (ru_maxrss) and time. The target is
an export under 400 MB whatever the table's size: the readers stream the
files a chunk at a time. Exits 1 when an export goes over it."""

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "py"))

TARGET_BYTES = 400 * 2**20
CHUNK = 1_000_000


def export_peak(workdir, table):
    """(peak RSS in bytes, seconds) of a child exporting `table`."""
    start = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-m", "krune", "export", "--dir", workdir, "bench", table,
                             os.path.join(workdir, table + ".parquet")], cwd=workdir)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - start
    if status != 0:
        raise SystemExit("the export of %s failed (status %d)" % (table, status))
    return usage.ru_maxrss * 1024, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--ticks", type=int, default=20_000_000)
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--dir", default=None, help="work here (default: a temporary directory)")
    args = parser.parse_args()
    import scenarios
    workdir = args.dir or tempfile.mkdtemp(prefix="krune-export-memory-")
    os.makedirs(workdir, exist_ok=True)
    os.chdir(workdir)
    # The catalog through the engine (in a child: it takes ./db for its life).
    script = ("import krune; k = krune.Kestrune(); k.init()\n"
              "for s in %r: assert k.execute(s) == '{\"suceess\" : true}', s\n"
              % ["CREATE DATABASE bench;", "USE bench;", scenarios.DATA_OUT_TICKS % ("q", 1),
                 scenarios.DATA_OUT_TABLE % "t"])
    from conftest import engine_env  # free ports, no real-time priority
    subprocess.run([sys.executable, "-c", script], check=True, env=engine_env())
    folder = os.path.join("db", "tables", "bench")
    os.unlink(os.path.join(folder, "q.data"))
    for first in range(1, args.ticks + 1, CHUNK):
        scenarios.write_tick_records(os.path.join(folder, "q.data"),
                                     scenarios.tick_values(min(CHUNK, args.ticks - first + 1), first))
    rows = scenarios.table_rows(args.rows)
    scenarios.write_table_files(os.path.join(folder, "t"), [(age, name) for name, age in rows])
    del rows

    worst = 0
    for table, what in (("q", "%s tick records (%d MB)" % (f"{args.ticks:,}", os.path.getsize(
            os.path.join(folder, "q.data")) >> 20)), ("t", "%s rows" % f"{args.rows:,}")):
        peak, seconds = export_peak(workdir, table)
        worst = max(worst, peak)
        print("export of %s: peak RSS %d MB, %.1f s" % (what, peak >> 20, seconds), flush=True)
    print("target: under %d MB: %s" % (TARGET_BYTES >> 20, "met" if worst < TARGET_BYTES else "MISSED"))
    return 0 if worst < TARGET_BYTES else 1


if __name__ == "__main__":
    sys.exit(main())
