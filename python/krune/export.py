"""python3.12 -m krune export [--dir DIR] DATABASE TABLE OUT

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
# Tables smaller than this are written without a progress bar.
PROGRESS_MIN_ROWS = 4 * CHUNK_ROWS


class ExportError(Exception):
    pass


def format_of(out):
    extension = os.path.splitext(out)[1].lower()
    if extension not in FORMATS:
        raise ExportError("cannot tell the format of %s: name it .parquet, .arrow or .csv" % out)
    return extension


def read(workdir, database, table):
    """The table as Arrow, by the kind the catalog gives it."""
    from .files import table_info
    from .readers import read_table, read_ticks
    info = table_info(workdir, database, table)
    return (read_ticks if info.tick else read_table)(workdir, database, table)


def _writer(extension, path, schema):
    if extension == ".parquet":
        import pyarrow.parquet as pq
        return pq.ParquetWriter(path, schema, compression="zstd")
    if extension == ".arrow":
        import pyarrow.ipc as ipc
        return ipc.new_file(path, schema)
    import pyarrow.csv as csv
    return csv.CSVWriter(path, schema)


def write(table, out, progress=None):
    """Writes `table` to `out` (format by extension), replacing it whole.
    `progress`: None shows a bar when stderr is a terminal and the table is
    large; False never does."""
    extension = format_of(out)
    folder = os.path.dirname(os.path.abspath(out))
    fd, temporary = tempfile.mkstemp(prefix=".%s." % os.path.basename(out), suffix=".part", dir=folder)
    os.close(fd)
    show = progress is not False and table.num_rows >= PROGRESS_MIN_ROWS and sys.stderr.isatty()
    bar = None
    try:
        if show:
            from tqdm import tqdm
            bar = tqdm(total=table.num_rows, unit=" rows", unit_scale=True, desc=os.path.basename(out),
                       file=sys.stderr)
        writer = _writer(extension, temporary, table.schema)
        try:
            for start in range(0, max(table.num_rows, 1), CHUNK_ROWS):
                chunk = table.slice(start, CHUNK_ROWS)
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


def main(argv):
    parser = argparse.ArgumentParser(
        prog="python -m krune export",
        description="Write a table's rows, or a tick table's batch-written records, to "
                    "Parquet (.parquet, zstd), Arrow IPC (.arrow) or CSV (.csv), by OUT's extension.")
    parser.add_argument("--dir", default=".", help="the engine's working directory (holding ./db); "
                                                   "default: the current directory")
    parser.add_argument("database")
    parser.add_argument("table")
    parser.add_argument("out")
    args = parser.parse_args(argv)
    from .files import ReadError
    try:
        format_of(args.out)
        table = read(args.dir, args.database, args.table)
        write(table, args.out)
    except (ExportError, ReadError) as e:
        print("krune export: %s" % e, file=sys.stderr)
        return 1
    except OSError as e:
        print("krune export: cannot write %s: %s" % (args.out, e.strerror or e), file=sys.stderr)
        return 1
    return 0
