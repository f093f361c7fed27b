"""python3.12 -m krune export [--dir DIR] [--ts-unit us|ns] DATABASE TABLE OUT

Writes a table's live rows (read_table), or a tick table's batch-written
records (read_ticks), to OUT in the format its extension names: .parquet
(zstd), .arrow (Arrow IPC file) or .csv. The file is written beside OUT under
a temporary name and renamed over it once complete, so a failed export leaves
no partial file. Large tables show a progress bar on a terminal."""

import argparse
import os
import sys
import tempfile

FORMATS = (".parquet", ".arrow", ".csv")
# Rows handed to the writer at a time: Parquet's default row group, so the
# file is the one pyarrow.parquet.write_table would write.
CHUNK_ROWS = 1 << 20
# The unit of the receive times (`ts`) of a tick table written WITH
# TIMESTAMPS: microseconds, which Spark reads without flags (it has no
# nanosecond timestamps); "ns" keeps them whole.
DEFAULT_TS_UNIT = "us"
# Tables smaller than this are written without a progress bar.
PROGRESS_MIN_ROWS = 4 * CHUNK_ROWS


class ExportError(Exception):
    pass


def format_of(out):
    extension = os.path.splitext(out)[1].lower()
    if extension not in FORMATS:
        raise ExportError("cannot tell the format of %s: name it .parquet, .arrow or .csv" % out)
    return extension


def source(workdir, database, table, ts_unit=DEFAULT_TS_UNIT):
    """(schema, rows, iterator of RecordBatch) of the table, by the kind the
    catalog gives it. Both kinds stream from their files a chunk at a time,
    so exporting takes memory for one chunk, not the table. `ts_unit` is the
    unit of a tick table's receive times."""
    from .files import table_info
    from .readers import table_batches, tick_batches
    info = table_info(workdir, database, table)
    if info.tick:
        return tick_batches(workdir, database, table, CHUNK_ROWS, ts_unit=ts_unit)
    return table_batches(workdir, database, table, CHUNK_ROWS)


def _writer(extension, path, schema):
    if extension == ".parquet":
        import pyarrow.parquet as pq
        return pq.ParquetWriter(path, schema, compression="zstd")
    if extension == ".arrow":
        import pyarrow.ipc as ipc
        return ipc.new_file(path, schema)
    import pyarrow.csv as csv
    return csv.CSVWriter(path, schema)


def write(schema, rows, batches, out, progress=None):
    """Writes the batches (`rows` in all) to `out` in the format its extension
    names, replacing it whole. `progress`: None shows a bar when stderr is a
    terminal and there are many rows; False never does."""
    import pyarrow as pa
    extension = format_of(out)
    folder = os.path.dirname(os.path.abspath(out))
    fd, temporary = tempfile.mkstemp(prefix=".%s." % os.path.basename(out), suffix=".part", dir=folder)
    os.close(fd)
    show = progress is not False and rows >= PROGRESS_MIN_ROWS and sys.stderr.isatty()
    bar = None
    try:
        if show:
            from tqdm import tqdm
            bar = tqdm(total=rows, unit=" rows", unit_scale=True, desc=os.path.basename(out), file=sys.stderr)
        writer = _writer(extension, temporary, schema)
        try:
            for batch in batches:
                chunk = pa.Table.from_batches([batch], schema=schema)
                if extension == ".parquet":
                    writer.write_table(chunk, row_group_size=CHUNK_ROWS)
                else:
                    writer.write_table(chunk)
                if bar is not None:
                    bar.update(chunk.num_rows)
        finally:
            writer.close()
        os.replace(temporary, out)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
    finally:
        if bar is not None:
            bar.close()


def export(workdir, database, table, out, progress=None, ts_unit=DEFAULT_TS_UNIT):
    format_of(out)
    write(*source(workdir, database, table, ts_unit), out, progress=progress)


def main(argv):
    parser = argparse.ArgumentParser(
        prog="python -m krune export",
        description="Write a table's rows, or a tick table's batch-written records, to "
                    "Parquet (.parquet, zstd), Arrow IPC (.arrow) or CSV (.csv), by OUT's extension.")
    parser.add_argument("--dir", default=".", help="the engine's working directory (holding ./db); "
                                                   "default: the current directory")
    parser.add_argument("--ts-unit", choices=("us", "ns"), default=DEFAULT_TS_UNIT,
                        help="unit of a tick table's receive times (ts): us (default, readable by Spark) "
                             "or ns (as recorded)")
    parser.add_argument("database")
    parser.add_argument("table")
    parser.add_argument("out")
    args = parser.parse_args(argv)
    from .files import ReadError
    try:
        export(args.dir, args.database, args.table, args.out, ts_unit=args.ts_unit)
    except (ExportError, ReadError) as e:
        print("krune export: %s" % e, file=sys.stderr)
        return 1
    except OSError as e:
        print("krune export: cannot write %s: %s" % (args.out, e.strerror or e), file=sys.stderr)
        return 1
    return 0
