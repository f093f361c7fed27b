"""python3.12 -m krune lake sync [--dir DIR] [--source NAME] LAKE [--watch SECONDS]
                                [--min-records N] [--flush]
python3.12 -m krune lake compact [--source NAME] LAKE [--target-mb MB]

sync appends the batch-written records of every tick table of every database
under DIR that the lake does not hold yet, as Parquet parts of this source,
and replaces the snapshot of every relational table that changed since the
last sync. compact merges the parts of closed dates into files of about
--target-mb. Both keep the exactly-once rule of lake_store.py: a record is
in the lake once, whatever moment a sync or compaction is killed at, once
the next one has run.

Records are read with the readers' rules (whole records only, see files.py),
so a sync runs safely beside an engine writing the same files."""

import argparse
import datetime
import socket
import signal
import sys
import threading
import time

import numpy as np
import pyarrow as pa

from .files import ReadError
from .lake_store import (SNAPSHOT, Lake, LakeError, check_folder_name, check_source, part_name)

KIND_TICK = "tick"
KIND_SNAPSHOT = "relational"
# Records read at a time (one Parquet row group).
CHUNK_ROWS = 1 << 20
# The column of the receive time, when a table records one: parts are then
# written per UTC date of it.
TIME_COLUMN = "ts"
# Receive times go into the lake as microseconds, the finest unit Spark reads
# without flags (the export's default too).
TIME_UNIT = "us"
PARTITION_COLUMNS = ("source", "date")
NS_PER_DAY = 86_400 * 1_000_000_000
DEFAULT_MIN_RECORDS = 1_000_000
DEFAULT_TARGET_MB = 256


class Stopped(Exception):
    """An interrupt asked the sync to end: the part in hand was removed."""


def day_text(day):
    return (datetime.date(1970, 1, 1) + datetime.timedelta(days=int(day))).isoformat()


def today_utc():
    return int(time.time() // 86_400)


def _days(batch):
    """The UTC day number of each record of the batch (from its ts)."""
    times = batch.column(batch.schema.get_field_index(TIME_COLUMN))
    ns = times.cast(pa.timestamp("ns", tz="UTC")).cast(pa.int64())
    return np.floor_divide(ns.to_numpy(zero_copy_only=False), NS_PER_DAY)


# ---------------------------------------------------------------- sync

def sync_table(workdir, lake, source, database, table, min_records=DEFAULT_MIN_RECORDS, flush=False,
               today=None, stopped=lambda: False):
    """Brings the lake's copy of one table of this source up to date.
    Returns the number of records (tick table) or rows (snapshot) written."""
    from .files import table_info
    check_folder_name("database", database)
    check_folder_name("table", table)
    info = table_info(workdir, database, table)
    folder = lake.source_folder(database, table, source)
    manifest = lake.read_manifest(folder)
    kind = KIND_TICK if info.tick else KIND_SNAPSHOT
    if manifest is not None and manifest.get("kind") != kind:
        raise LakeError("the lake holds %s.%s as a %s table, the catalog as a %s table: was it dropped and "
                        "created again?" % (database, table, manifest.get("kind"), kind))
    lake.remove_unnamed(folder, manifest)
    if info.tick:
        return _sync_ticks(workdir, lake, folder, manifest, database, table, min_records, flush,
                           today_utc() if today is None else today, stopped)
    return _sync_snapshot(workdir, lake, folder, manifest, info, stopped)


def _sync_ticks(workdir, lake, folder, manifest, database, table, min_records, flush, today, stopped):
    from .readers import tick_batches
    done = manifest["records"] if manifest else 0
    schema, count, batches = tick_batches(workdir, database, table, CHUNK_ROWS, first=done, ts_unit=TIME_UNIT)
    clash = [n for n in schema.names if n in PARTITION_COLUMNS]
    if clash:
        raise LakeError("its column %r has the name of a partition column of the lake" % clash[0])
    if manifest is not None and manifest.get("columns") != schema.names:
        raise LakeError("its columns %s differ from those the lake holds (%s): was it dropped and created again?"
                        % (schema.names, manifest.get("columns")))
    if count < done:
        raise LakeError("it holds %d records, fewer than the %d the lake holds: was it dropped and created again?"
                        % (count, done))
    dated = TIME_COLUMN in schema.names
    new = count - done
    if new == 0 or (not flush and new < min_records and not dated):
        batches.close()
        return 0
    if not flush and new < min_records and _one_open_day(workdir, database, table, done, count, today):
        batches.close()
        return 0

    # Runs of records of one date become one part each; the last run waits
    # for more records unless it is big enough, closed, or flushed.
    runs = []       # (first record, day or None, PartWriter)
    at = done
    try:
        for batch in batches:
            if stopped():
                raise Stopped()
            days = _days(batch) if dated else None
            cuts = [0] + ([int(c) + 1 for c in np.flatnonzero(np.diff(days))] if dated else []) + [batch.num_rows]
            for start, end in zip(cuts, cuts[1:]):
                day = int(days[start]) if dated else None
                if not runs or runs[-1][1] != day:
                    if runs:
                        runs[-1][2].close()
                    relative = "date=%s/" % day_text(day) if dated else ""
                    # The part's name is fixed once its last record is known;
                    # write under the first record for now.
                    runs.append([at + start, day, None, relative])
                    runs[-1][2] = lake.new_part(folder, relative + ".run-%d" % (at + start), schema)
                runs[-1][2].write(pa.Table.from_batches([batch.slice(start, end - start)]))
            at += batch.num_rows
        ends = [run[0] for run in runs[1:]] + [count]
        last = runs[-1]
        if not flush and count - last[0] < min_records and (last[1] is None or last[1] >= today):
            last[2].discard()
            runs.pop()
        parts, written = list(manifest["parts"]) if manifest else [], 0
        for (first, day, writer, relative), end in zip(runs, ends):
            writer.rename(relative + part_name(first, end - 1))
            size = writer.publish()
            parts.append({"path": writer.relative, "first": first, "last": end - 1, "rows": end - first,
                          "bytes": size, "date": day_text(day) if day is not None else None})
            written += end - first
    except BaseException:
        for run in runs:
            if not run[2].published:
                run[2].discard()
        raise
    if written:
        lake.write_manifest(folder, {"kind": KIND_TICK, "columns": schema.names, "records": done + written,
                                     "parts": parts})
    return written


def _one_open_day(workdir, database, table, done, count, today):
    """Whether the first and the last of the new records fall on the same
    date, not before today: then a part of fewer than --min-records would
    only be the first of that date's many."""
    from .readers import tick_batches
    days = []
    for record in (done, count - 1):
        _, _, one = tick_batches(workdir, database, table, 1, first=record, ts_unit=TIME_UNIT)
        days.append(int(_days(next(one))[0]))
        one.close()
    return days[0] == days[1] and days[1] >= today


def _sync_snapshot(workdir, lake, folder, manifest, info, stopped):
    from .files import table_fingerprint
    from .readers import table_batches
    # Taken before the rows are read: a change while they are read makes the
    # next sync write the snapshot again.
    fingerprint = table_fingerprint(workdir, info)
    if manifest is not None and manifest.get("fingerprint") == fingerprint:
        return 0
    schema, _, batches = table_batches(workdir, info.database, info.name, CHUNK_ROWS)
    rows, size = _write_part(lake, folder, SNAPSHOT, schema, batches, stopped)
    lake.write_manifest(folder, {"kind": KIND_SNAPSHOT, "fingerprint": fingerprint, "rows": rows,
                                 "parts": [{"path": SNAPSHOT, "rows": rows, "bytes": size}]})
    return rows


def _write_part(lake, folder, relative, schema, batches, stopped):
    """Writes the batches as the part `relative` and publishes it; an error
    or an interrupt removes it. Returns its rows and bytes."""
    writer = lake.new_part(folder, relative, schema)
    try:
        for batch in batches:
            if stopped():
                raise Stopped()
            writer.write(pa.Table.from_batches([batch], schema=schema))
        return writer.rows, writer.publish()
    except BaseException:
        if not writer.published:
            writer.discard()
        raise


def sync(workdir, lake, source, min_records=DEFAULT_MIN_RECORDS, flush=False, stopped=lambda: False,
         err=sys.stderr):
    """One sync of every table under `workdir`. Returns the number of tables
    skipped (each named in one line on `err`)."""
    from .files import database_names, table_names
    skipped = 0
    for database in database_names(workdir):
        try:
            tables = table_names(workdir, database)
        except ReadError as e:
            print("krune lake: skipped database %s: %s" % (database, e), file=err)
            skipped += 1
            continue
        for table in tables:
            if stopped():
                return skipped
            try:
                sync_table(workdir, lake, source, database, table, min_records, flush, stopped=stopped)
            except Stopped:
                return skipped
            except (ReadError, LakeError, OSError, pa.ArrowException) as e:
                print("krune lake: skipped %s.%s: %s" % (database, table, e), file=err)
                skipped += 1
    return skipped


# ---------------------------------------------------------------- compact

def compact_table(lake, folder, target_bytes, today=None, stopped=lambda: False):
    """Merges runs of consecutive parts of each closed date of one source
    folder into files of about `target_bytes`. A date is closed when it is
    before today (UTC) or a later date has parts; parts without a date are
    all closed (nothing is ever added to a part). Returns the number of
    parts merged away."""
    import pyarrow.parquet as pq
    today = today_utc() if today is None else today
    manifest = lake.read_manifest(folder)
    if manifest is None or manifest.get("kind") != KIND_TICK:
        return 0
    lake.remove_unnamed(folder, manifest)
    parts = sorted(manifest["parts"], key=lambda p: p["first"])
    dates = sorted({p.get("date") for p in parts if p.get("date")})
    today_text = day_text(today)

    def closed(date):
        return date is None or date < today_text or date != dates[-1]

    groups, current = [], []
    for part in parts:
        if current and (part.get("date") != current[-1].get("date") or part["first"] != current[-1]["last"] + 1
                        or sum(p["bytes"] for p in current) >= target_bytes):
            groups.append(current)
            current = []
        if closed(part.get("date")):
            current.append(part)
        elif current:
            groups.append(current)
            current = []
    if current:
        groups.append(current)
    merged = 0
    for group in groups:
        if len(group) < 2:
            continue
        if stopped():
            break
        first, last = group[0]["first"], group[-1]["last"]
        relative = ("date=%s/" % group[0]["date"] if group[0].get("date") else "") + part_name(first, last)
        sources = [lake.join(folder, *p["path"].split("/")) for p in group]
        schema = pq.ParquetFile(sources[0], filesystem=lake.fs).schema_arrow
        batches = (batch for path in sources
                   for batch in pq.ParquetFile(path, filesystem=lake.fs).iter_batches(batch_size=CHUNK_ROWS))
        _, size = _write_part(lake, folder, relative, schema, batches, stopped)
        names = {p["path"] for p in group}
        kept = [p for p in manifest["parts"] if p["path"] not in names]
        kept.append({"path": relative, "first": first, "last": last, "rows": last - first + 1, "bytes": size,
                     "date": group[0].get("date")})
        manifest = dict(manifest, parts=sorted(kept, key=lambda p: p["first"]))
        lake.write_manifest(folder, manifest)
        for path in sources:
            lake.remove(path)
        merged += len(group)
    return merged


def compact(lake, source, target_bytes, stopped=lambda: False, err=sys.stderr):
    skipped = 0
    for dataset in lake.dataset_names():
        if stopped():
            break
        folder = lake.join(dataset, "source=" + source)
        try:
            compact_table(lake, folder, target_bytes, stopped=stopped)
        except Stopped:
            break
        except (LakeError, OSError, pa.ArrowException) as e:
            print("krune lake: skipped %s: %s" % (dataset, e), file=err)
            skipped += 1
    return skipped


# ---------------------------------------------------------------- command

def _positive(kind):
    def parse(text):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError("%r is not a number" % text) from None
        if value <= 0:
            raise argparse.ArgumentTypeError("%r is not above 0" % text)
        return value
    return parse


def _source(text):
    try:
        return check_source(text)
    except LakeError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def _parser():
    parser = argparse.ArgumentParser(prog="python -m krune lake",
                                     description="Keep a partitioned Parquet lake of every table up to date.")
    commands = parser.add_subparsers(dest="command", required=True)
    host = "the host name (%s)" % socket.gethostname()
    s = commands.add_parser("sync", help="append the records written since the last sync")
    s.add_argument("--dir", default=".", help="the engine's working directory (holding ./db); default: "
                                              "the current directory")
    s.add_argument("--source", type=_source, help="this engine's name in the lake; default: " + host)
    s.add_argument("--watch", type=_positive(float), metavar="SECONDS",
                   help="sync again every SECONDS until interrupted")
    s.add_argument("--min-records", type=_positive(int), default=DEFAULT_MIN_RECORDS, metavar="N",
                   help="records a new part holds at least, unless its date is over or --flush "
                        "(default %d)" % DEFAULT_MIN_RECORDS)
    s.add_argument("--flush", action="store_true", help="write every new record, however few")
    s.add_argument("lake", metavar="LAKE", help="a folder, or a URI pyarrow opens (s3://, gs://, hdfs://)")
    c = commands.add_parser("compact", help="merge the parts of closed dates")
    c.add_argument("--source", type=_source, help="the source whose parts to merge; default: " + host)
    c.add_argument("--target-mb", type=_positive(float), default=DEFAULT_TARGET_MB, metavar="MB",
                   help="size of a merged file (default %d)" % DEFAULT_TARGET_MB)
    c.add_argument("lake", metavar="LAKE")
    return parser


def main(argv):
    args = _parser().parse_args(argv)
    source = args.source
    if source is None:
        try:
            source = check_source(socket.gethostname())
        except LakeError as e:
            print("krune lake: the host name cannot name the source: %s; give --source" % e, file=sys.stderr)
            return 2
    # Ctrl-C or SIGTERM ends the command between two parts: the part in hand
    # is removed, nothing half-written is left.
    stop = threading.Event()
    handler = lambda *_: stop.set()  # noqa: E731
    previous = {s: signal.signal(s, handler) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        lake = Lake(args.lake)
        lake.check_writable(source)
        lock = lake.lock(source)  # noqa: F841  (held until the process ends)
        if args.command == "compact":
            return 1 if compact(lake, source, int(args.target_mb * (1 << 20)), stopped=stop.is_set) else 0
        skipped = 0
        while True:
            skipped += sync(args.dir, lake, source, args.min_records, args.flush, stopped=stop.is_set)
            if args.watch is None or stop.wait(args.watch):
                break
        return 1 if skipped else 0
    except (LakeError, ReadError) as e:
        print("krune lake: %s" % e, file=sys.stderr)
        return 1
    finally:
        for s, h in previous.items():
            signal.signal(s, h)
