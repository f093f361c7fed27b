"""read_table and read_ticks: a table's rows and a tick table's batch-written
records as pyarrow Tables, read straight from the engine's files (files.py)
with no engine process, no init() and no lock.

Every step works on whole arrays (numpy over the mapped files, Arrow compute
kernels); nothing runs per row in Python."""

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from .files import (INT64, LAYOUT, ReadError, open_tick_data, snapshot_table, table_info,
                    _row_ids)

# Tick records are turned into columns this many records at a time, so the
# block being transposed stays in the CPU's caches.
TRANSPOSE_BLOCK = 1 << 16


def read_ticks(workdir, database, table):
    """The batch-written records of tick table `table`: one int64 column per
    tick column, named as in the catalog, then top0 ... top3 when the table
    has top-of-book. Records appended while it reads, and a trailing partial
    record, are left out."""
    names, records = _tick_records(workdir, database, table)
    if records.shape[1] == 1:
        columns = [records[:, 0]]  # already a plain array: no copy
    else:
        columns = _transpose(records)
    return pa.Table.from_arrays([pa.array(c.astype(np.int64, copy=False)) for c in columns], names=names)


def tick_batches(workdir, database, table, rows):
    """read_ticks as a schema, a record count and an iterator of
    pyarrow.RecordBatch of at most `rows` records each, made as they are
    asked for: a tick file larger than memory streams through."""
    names, records = _tick_records(workdir, database, table)
    schema = pa.schema([(name, pa.int64()) for name in names])

    def batches():
        for start in range(0, len(records), rows):
            columns = _transpose(records[start:start + rows])
            yield pa.RecordBatch.from_arrays([pa.array(c) for c in columns], schema=schema)
    return schema, len(records), batches()


def _tick_records(workdir, database, table):
    """The column names and the whole records, as a (records, width) int64
    view of the mapped file."""
    info = table_info(workdir, database, table)
    if not info.tick:
        raise ReadError("%r is a relational table, not a tick table: read it with read_table" % table)
    mapped, count, length = open_tick_data(workdir, info)
    names = [c.name for c in info.columns]
    if info.top:
        names += ["top%d" % i for i in range(LAYOUT["top_of_book_words"])]
    return names, np.ndarray((count, length // INT64.itemsize), dtype=INT64, buffer=mapped.bytes)


def _transpose(records):
    """(width, records) native int64: the records' columns, each contiguous."""
    columns = np.empty(records.shape[::-1], dtype=np.int64)
    for start in range(0, len(records), TRANSPOSE_BLOCK):
        columns[:, start:start + TRANSPOSE_BLOCK] = records[start:start + TRANSPOSE_BLOCK].T
    return columns


def read_table(workdir, database, table):
    """The live rows of relational table `table` (deleted rows left out, in
    record order, as SELECT * lists them), columns in declaration order.

    The primary-key column is int64 (the row ID). An INT column is int64 when
    every live value is the decimal text of an integer exactly as the engine
    writes one (no sign but "-", no leading zeros, within 64 bits), and string
    otherwise, so converting loses nothing. Other columns are string; a column
    holding bytes that are not UTF-8 (stored through execute() with bytes) is
    binary, and a column whose text passes 2 GiB is large_string."""
    info = table_info(workdir, database, table)
    if info.tick:
        raise ReadError("%r is a tick table: read its batch-written records with read_ticks" % table)
    snapshot = snapshot_table(workdir, info)
    stored = info.stored_columns
    ids = _row_ids(snapshot)
    bounds = _value_bounds(snapshot, len(stored))
    _check_records(snapshot, ids, bounds)

    live = ~snapshot.deleted
    values = _stored_values(snapshot.data, bounds[live], len(stored))
    by_name = dict(zip(stored, values))
    key = info.primary_key
    names, arrays = [], []
    for column in info.columns:
        if column.name == key and column.primary_key:
            names.append(key)
            arrays.append(pa.array(ids[live].astype(np.int64)))
        elif not column.primary_key and column.name in by_name and column.name not in names:
            names.append(column.name)
            text = _text(by_name[column.name])
            arrays.append(_as_integers(text) if column.type == "int" else text)
    return pa.Table.from_arrays(arrays, names=names)


def _value_bounds(snapshot, k):
    """(records, 2k) int64: start and end in .data of each stored value, in
    column order, taken from where the layout places them in a record."""
    bounds = np.empty((snapshot.records, 2 * k), dtype=np.int64)
    if snapshot.records == 0:
        return bounds
    for i in range(k):
        for j, offset in enumerate(LAYOUT["value_offsets"](i)):
            bounds[:, 2 * i + j] = np.ndarray((snapshot.records,), dtype=INT64, buffer=snapshot.index.bytes,
                                              offset=offset, strides=(snapshot.record_length,))
    return bounds


def _check_records(snapshot, ids, bounds):
    """Every record the engine wrote has a row ID above the one before it, and
    values inside the data length taken after the index length (a row's
    values are written before its record). Anything else is damage."""
    if len(ids):
        bad = np.flatnonzero(np.diff(ids) <= 0)
        if ids[0] < 1 or len(bad):
            r = 0 if ids[0] < 1 else int(bad[0]) + 1
            raise ReadError("%s is damaged: record %d has row ID %d, after row ID %s"
                            % (snapshot.index_path, r, int(ids[r]), int(ids[r - 1]) if r else "none"))
    starts, ends = bounds[:, 0::2], bounds[:, 1::2]
    wrong = (starts < 0) | (ends < starts) | (ends > snapshot.data.length)
    if wrong.any():
        r, i = np.argwhere(wrong)[0]
        raise ReadError("%s is damaged: record %d (row ID %d) places a value at bytes %d to %d of %s, "
                        "which holds %d bytes" % (snapshot.index_path, r, int(ids[r]), int(starts[r, i]),
                                                  int(ends[r, i]), snapshot.data_path, snapshot.data.length))


def _stored_values(data, bounds, k):
    """The k stored columns of the given rows as binary arrays (copies)."""
    rows = len(bounds)
    if rows == 0 or k == 0:
        return [pa.array([], type=pa.binary()) for _ in range(k)]
    flat = bounds.ravel()
    if np.all(flat[1:] >= flat[:-1]):
        # Values in append order (always, for files the engine wrote): the
        # bounds are the offsets of one Arrow array over the mapped data,
        # values and the gaps between them alternating. Taking every second
        # one copies a column's values out in one kernel call.
        large = data.length >= 2**31
        offsets = flat.astype(np.int64 if large else np.int32)
        everything = pa.Array.from_buffers(pa.large_binary() if large else pa.binary(), len(flat) - 1,
                                           [None, pa.py_buffer(offsets), pa.py_buffer(data.bytes)])
        first = np.arange(rows, dtype=np.int64) * (2 * k)
        return [pc.take(everything, first + 2 * i) for i in range(k)]
    # Out of order (a file edited by hand, still inside the data): gather.
    return [_gather(data.bytes, bounds[:, 2 * i], bounds[:, 2 * i + 1]) for i in range(k)]


def _gather(data, starts, ends):
    lengths = ends - starts
    offsets = np.zeros(len(lengths) + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    positions = np.repeat(starts - offsets[:-1], lengths) + np.arange(offsets[-1], dtype=np.int64)
    return pa.Array.from_buffers(pa.large_binary(), len(lengths),
                                 [None, pa.py_buffer(offsets), pa.py_buffer(data[positions])])


def _text(values):
    """string when every value is UTF-8 (the cast checks), else binary."""
    try:
        if pa.types.is_large_binary(values.type):
            text = values.cast(pa.large_string())
            try:
                return text.cast(pa.string())
            except pa.ArrowInvalid:  # more than 2 GiB of text
                return text
        return values.cast(pa.string())
    except pa.ArrowInvalid:
        return values


def _as_integers(text):
    """int64 when converting every value and writing it back gives the same
    text; the column as it is otherwise."""
    if not (pa.types.is_string(text.type) or pa.types.is_large_string(text.type)):
        return text
    if len(text) == 0:
        return pa.array([], type=pa.int64())
    try:
        numbers = pc.cast(text, pa.int64())
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        return text
    if pc.all(pc.equal(pc.cast(numbers, text.type), text)).as_py():
        return numbers
    return text
