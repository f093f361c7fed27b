"""Peak memory of `python -m krune export` over large tables.

    .venv/bin/python bench/export_memory.py [--ticks N] [--rows N] [--dir DIR]

Builds, in a fresh directory, a tick table of N six-column batch records (20
million by default: 960 MB) and a relational table of --rows rows (2 million),
both written straight in the engine's file format by the data-out
benchmark's generators (bench/scenarios.py, checked there against the
engine's own files), then exports each to Parquet in a child process and
reports the child's peak resident memory (ru_maxrss) and time. The target is
an export under 400 MB whatever the table's size: the readers stream the
files a chunk at a time. Exits 1 when an export goes over it.

With --reuse the tables already built in --dir are exported again."""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "py"))

TARGET_BYTES = 400 * 2**20
FOLDER = os.path.join("db", "tables", "bench")
CHUNK = 1_000_000


# The export command in a child, which then prints its own peak resident
# memory (VmHWM: the peak of this process image only; a child's ru_maxrss
# would carry the parent's peak across fork and exec).
EXPORT = """
import sys
from krune import export
status = export.main(sys.argv[1:])
with open("/proc/self/status") as f:
    print(next(line.split()[1] for line in f if line.startswith("VmHWM:")))
sys.exit(status)
"""


def export_peak(workdir, table):
    """(peak RSS in bytes, seconds) of a child exporting `table`."""
    start = time.monotonic()
    proc = subprocess.run([sys.executable, "-c", EXPORT, "--dir", workdir, "bench", table,
                           os.path.join(workdir, table + ".parquet")], cwd=workdir, capture_output=True, text=True)
    seconds = time.monotonic() - start
    if proc.returncode != 0:
        raise SystemExit("the export of %s failed (status %d): %s" % (table, proc.returncode, proc.stderr))
    return int(proc.stdout.split()[-1]) * 1024, seconds


def build(args):
    """The catalog (through the engine, in a child: it takes ./db for its
    life) and the two tables' files, written by the generators."""
    import scenarios
    from conftest import engine_env  # free ports, no real-time priority
    script = ("import krune; k = krune.Kestrune(); k.init()\n"
              "for s in %r: assert k.execute(s) == '{\"suceess\" : true}', s\n"
              % ["CREATE DATABASE bench;", "USE bench;", scenarios.DATA_OUT_TICKS % ("q", 1),
                 scenarios.DATA_OUT_TABLE % "t"])
    subprocess.run([sys.executable, "-c", script], check=True, env=engine_env(), stdout=subprocess.DEVNULL)
    os.unlink(os.path.join(FOLDER, "q.data"))
    for first in range(1, args.ticks + 1, CHUNK):
        scenarios.write_tick_records(os.path.join(FOLDER, "q.data"),
                                     scenarios.tick_values(min(CHUNK, args.ticks - first + 1), first))
    rows = scenarios.table_rows(args.rows)
    scenarios.write_table_files(os.path.join(FOLDER, "t"), [(age, name) for name, age in rows])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--ticks", type=int, default=20_000_000)
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--dir", default=None, help="work here (default: a temporary directory)")
    parser.add_argument("--reuse", action="store_true", help="export the tables --dir already holds")
    args = parser.parse_args()
    workdir = os.path.abspath(args.dir or tempfile.mkdtemp(prefix="krune-export-memory-"))
    os.makedirs(workdir, exist_ok=True)
    os.chdir(workdir)
    if not args.reuse:
        build(args)

    worst = 0
    ticks_mb = os.path.getsize(os.path.join(FOLDER, "q.data")) >> 20
    rows_mb = sum(os.path.getsize(os.path.join(FOLDER, "t" + s)) for s in (".index", ".data", ".delete")) >> 20
    for table, what in (("q", "a tick table of %d MB" % ticks_mb), ("t", "a relational table of %d MB" % rows_mb)):
        peak, seconds = export_peak(workdir, table)
        worst = max(worst, peak)
        print("export of %s: peak RSS %d MB, %.1f s" % (what, peak >> 20, seconds), flush=True)
    print("target: under %d MB: %s" % (TARGET_BYTES >> 20, "met" if worst < TARGET_BYTES else "MISSED"))
    return 0 if worst < TARGET_BYTES else 1


if __name__ == "__main__":
    sys.exit(main())
