"""read_table and read_ticks: a table's rows and a tick table's batch-written
records as pyarrow Tables, read straight from the engine's files (files.py)
with no engine process, no init() and no lock.

Every step works on whole arrays (numpy over the mapped files, Arrow compute
kernels); nothing runs per row in Python."""

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from .files import (INT64, LAYOUT, ReadError, open_tick_data, row_ids_of, snapshot_table, table_info)

# Tick records are taken from their file this many at a time (a setting: the
# memory a read needs besides its result is one chunk, mapped only while it
# is copied; small enough that the copy runs in the CPU's caches).
TICK_CHUNK_RECORDS = 1 << 14
# The names of a tick table's top-of-book words, after its columns.
TOP_COLUMNS = tuple("top%d" % i for i in range(LAYOUT["top_of_book_words"]))


def read_ticks(workdir, database, table):
    """The batch-written records of tick table `table`: for a table written
    WITH TIMESTAMPS first `ts`, each record's receive time
    (timestamp[ns, tz=UTC]); then one int64 column per tick column, named as
    in the catalog, then top0 ... top3 when the table has top-of-book.
    Records appended while it reads, and a trailing partial record, are left
    out. The file is read a chunk at a time into the result's columns: the
    memory needed is the result and one chunk."""
    layout, ticks = _tick_file(workdir, database, table)
    with ticks:
        columns = _read_columns(ticks, 0, ticks.count, len(layout.names))
    return pa.Table.from_arrays(layout.arrays(columns), schema=layout.schema)


def tick_batches(workdir, database, table, rows, first=0, ts_unit="ns"):
    """read_ticks as a schema, a record count and an iterator of
    pyarrow.RecordBatch of at most `rows` records each, read from the file
    as they are asked for: a tick file larger than memory streams through.
    With `first`, the batches start at that record (the count stays the
    file's whole records, from record 0): the lake reads only what it has
    not taken yet. `ts_unit` ("ns" or "us") is the unit of the `ts` column;
    microseconds are the receive time rounded down."""
    layout, ticks = _tick_file(workdir, database, table, ts_unit)

    def batches():
        with ticks:
            for start in range(first, ticks.count, rows):
                columns = _read_columns(ticks, start, min(rows, ticks.count - start), len(layout.names))
                yield pa.RecordBatch.from_arrays(layout.arrays(columns), schema=layout.schema)
    return layout.schema, ticks.count, batches()


def _read_columns(ticks, start, count, width):
    """Records start .. start + count - 1 of the TickFile as (width, count)
    native int64 columns, read TICK_CHUNK_RECORDS at a time."""
    columns = np.empty((width, count), dtype=np.int64)
    for at in range(0, count, TICK_CHUNK_RECORDS):
        ticks.columns_into(start + at, min(TICK_CHUNK_RECORDS, count - at), columns[:, at:])
    return columns


# Nanoseconds in one unit of the `ts` column.
TS_UNITS = {"ns": 1, "us": 1000}


class _TickColumns:
    """The columns of a tick table's records: their names and Arrow schema,
    and how the words read from the file become the Arrow arrays."""

    def __init__(self, info, ts_unit):
        if ts_unit not in TS_UNITS:
            raise ValueError("ts_unit must be one of %s, not %r" % (", ".join(TS_UNITS), ts_unit))
        self.timestamps = info.timestamps
        self.divisor = TS_UNITS[ts_unit]
        self.names = [c.name for c in info.columns]
        if info.top:
            self.names += ["top%d" % i for i in range(LAYOUT["top_of_book_words"])]
        fields = [(name, pa.int64()) for name in self.names]
        if info.timestamps:
            # The receive time is the record's first word.
            self.names = ["ts"] + self.names
            fields = [("ts", pa.timestamp(ts_unit, tz="UTC"))] + fields
        self.schema = pa.schema(fields)

    def arrays(self, columns):
        arrays = [pa.array(c) for c in columns]
        if self.timestamps:
            ts = columns[0] if self.divisor == 1 else np.floor_divide(columns[0], self.divisor)
            arrays[0] = pa.array(ts, type=self.schema.field(0).type)
        return arrays


def _tick_file(workdir, database, table, ts_unit="ns"):
    """The table's columns (a _TickColumns) and the open batch file (a
    TickFile)."""
    info = table_info(workdir, database, table)
    if not info.tick:
        raise ReadError("%r is a relational table, not a tick table: read it with read_table" % table)
    return _TickColumns(info, ts_unit), open_tick_data(workdir, info)


# Relational records are read and turned into columns this many at a time
# (a setting: with the delete flags, one byte a record, and the result, the
# memory a read needs).
TABLE_CHUNK_RECORDS = 1 << 16


def read_table(workdir, database, table):
    """The live rows of relational table `table` (deleted rows left out, in
    record order, as SELECT * lists them), columns in declaration order.

    The primary-key column is int64 (the row ID). An INT column is int64 when
    every live value is the decimal text of an integer exactly as the engine
    writes one (no sign but "-", no leading zeros, within 64 bits), and string
    otherwise, so converting loses nothing. Other columns are string; a column
    holding bytes that are not UTF-8 (stored through execute() with bytes) is
    binary, and a column whose text passes 2 GiB is large_string.

    The files are read TABLE_CHUNK_RECORDS records at a time: besides the
    result, the memory needed is one chunk's records and values."""
    info, snapshot = _table_snapshot(workdir, database, table)
    try:
        chunks = list(_chunks(info, snapshot, TABLE_CHUNK_RECORDS))
        plan = _Plan(info)
        for ids, values in chunks:
            plan.see(values)
        schema = plan.schema()
        batches = [plan.batch(schema, ids, values) for ids, values in chunks]
    finally:
        snapshot.close()
    return pa.Table.from_batches(batches, schema=schema)


def table_batches(workdir, database, table, rows):
    """read_table as a schema, a row count and an iterator of
    pyarrow.RecordBatch of `rows` rows each (the last one fewer), read from
    the files as they are asked for: the memory needed is one batch and one
    chunk of TABLE_CHUNK_RECORDS records, not the table. The files are read
    twice: once to fix each column's type (which depends on every value),
    then for the rows."""
    info, snapshot = _table_snapshot(workdir, database, table)
    try:
        plan = _Plan(info)
        for ids, values in _chunks(info, snapshot, TABLE_CHUNK_RECORDS):
            plan.see(values)
        schema = plan.schema()
    except BaseException:
        snapshot.close()
        raise

    def parts():
        try:
            for ids, values in _chunks(info, snapshot, TABLE_CHUNK_RECORDS):
                if len(ids):
                    yield plan.batch(schema, ids, values)
        finally:
            snapshot.close()
    return schema, int(np.count_nonzero(~snapshot.deleted)), _regrouped(parts(), schema, rows)


def _regrouped(parts, schema, rows):
    """Batches of `rows` rows (the last one fewer) made of smaller ones."""
    pending, count = [], 0
    for part in parts:
        pending.append(part)
        count += part.num_rows
        while count >= rows:
            table = pa.Table.from_batches(pending, schema=schema)
            yield from table.slice(0, rows).combine_chunks().to_batches()
            rest = table.slice(rows)
            pending, count = rest.to_batches(), rest.num_rows
    if count:
        yield from pa.Table.from_batches(pending, schema=schema).combine_chunks().to_batches()


def _table_snapshot(workdir, database, table):
    info = table_info(workdir, database, table)
    if info.tick:
        raise ReadError("%r is a tick table: read its batch-written records with read_ticks" % table)
    return info, snapshot_table(workdir, info, stream=True)


def _chunks(info, snapshot, size):
    """For each run of `size` records: the live rows' row IDs and their
    stored columns' values (binary arrays), after checking every record of
    the run (see _check_records)."""
    k = len(info.stored_columns)
    previous = None
    for first in range(0, snapshot.records, size):
        count = min(size, snapshot.records - first)
        index = snapshot.index_bytes(first, count)
        ids = row_ids_of(index, count, snapshot.record_length)
        bounds = _value_bounds(index, count, snapshot.record_length, k)
        _check_records(snapshot, first, ids, bounds, previous)
        previous = int(ids[-1])
        live = ~snapshot.deleted[first:first + count]
        kept = bounds[live]
        if len(kept) and k:
            start, end = int(kept.min()), int(kept.max())
            data = snapshot.data_bytes(start, end)
            values = _stored_values(data, kept - start, k)
        else:
            values = _stored_values(np.empty(0, dtype=np.uint8), kept, k)
        yield ids[live].astype(np.int64), values


class _Plan:
    """Each column's type, fixed from all of its values (seen a chunk at a
    time), and the batches cast to it."""

    def __init__(self, info):
        self.info = info
        self.stored = info.stored_columns
        self.utf8 = [True] * len(self.stored)
        self.integers = [True] * len(self.stored)
        self.sizes = [0] * len(self.stored)

    def see(self, values):
        for i, column in enumerate(values):
            self.sizes[i] += _value_size(column)
            if self.utf8[i]:
                text = _text(column)
                self.utf8[i] = not pa.types.is_binary(text.type) and not pa.types.is_large_binary(text.type)
                if self.utf8[i] and self.integers[i]:
                    self.integers[i] = pa.types.is_integer(_as_integers(text).type)

    def _types(self):
        by_name = {}
        for i, name in enumerate(self.stored):
            large = self.sizes[i] >= 2**31
            column = next(c for c in self.info.columns if c.name == name and not c.primary_key)
            if not self.utf8[i]:
                by_name[name] = pa.large_binary() if large else pa.binary()
            elif column.type == "int" and self.integers[i]:
                by_name[name] = pa.int64()
            else:
                by_name[name] = pa.large_string() if large else pa.string()
        return by_name

    def schema(self):
        fields, by_name = [], self._types()
        key = self.info.primary_key
        for column in self.info.columns:
            names = [f.name for f in fields]
            if column.name == key and column.primary_key:
                fields.append(pa.field(key, pa.int64()))
            elif not column.primary_key and column.name in by_name and column.name not in names:
                fields.append(pa.field(column.name, by_name[column.name]))
        return pa.schema(fields)

    def batch(self, schema, ids, values):
        by_name = dict(zip(self.stored, values))
        arrays = []
        for field in schema:
            if field.name == self.info.primary_key and field.name not in by_name:
                arrays.append(pa.array(ids, type=pa.int64()))
                continue
            column = by_name[field.name]
            if pa.types.is_integer(field.type):
                text = column.cast(pa.large_string() if pa.types.is_large_binary(column.type) else pa.string())
                arrays.append(pc.cast(text, pa.int64()))
            else:
                arrays.append(column.cast(field.type))
        return pa.RecordBatch.from_arrays(arrays, schema=schema)


def _value_size(column):
    """The bytes of a binary array's values."""
    return int(pc.sum(pc.binary_length(column)).as_py() or 0) if len(column) else 0


def _value_bounds(index, count, record_length, k):
    """(count, 2k) int64: start and end in .data of each stored value of the
    records in `index`, in column order, taken from where the layout places
    them in a record."""
    bounds = np.empty((count, 2 * k), dtype=np.int64)
    if count == 0:
        return bounds
    for i in range(k):
        for j, offset in enumerate(LAYOUT["value_offsets"](i)):
            bounds[:, 2 * i + j] = np.ndarray((count,), dtype=INT64, buffer=index, offset=offset,
                                              strides=(record_length,))
    return bounds


def _check_records(snapshot, first, ids, bounds, previous):
    """Every record the engine wrote has a row ID above the one before it
    (`previous`: the last of the run before, None at the start), and values
    inside the data length taken after the index length (a row's values are
    written before their record). Anything else is damage. Record numbers in
    the messages count from the table's first record."""
    if len(ids):
        before = np.empty(len(ids), dtype=np.int64)
        before[1:] = ids[:-1]
        before[0] = previous if previous is not None else 0  # the first row ID is at least 1
        bad = np.flatnonzero(ids <= before)
        if len(bad):
            r = int(bad[0])
            shown = int(before[r]) if r or previous is not None else "none"
            raise ReadError("%s is damaged: record %d has row ID %d, after row ID %s"
                            % (snapshot.index_path, first + r, int(ids[r]), shown))
    starts, ends = bounds[:, 0::2], bounds[:, 1::2]
    wrong = (starts < 0) | (ends < starts) | (ends > snapshot.data.length)
    if wrong.any():
        r, i = np.argwhere(wrong)[0]
        raise ReadError("%s is damaged: record %d (row ID %d) places a value at bytes %d to %d of %s, "
                        "which holds %d bytes" % (snapshot.index_path, first + r, int(ids[r]), int(starts[r, i]),
                                                  int(ends[r, i]), snapshot.data_path, snapshot.data.length))


def _stored_values(data, bounds, k):
    """The k stored columns of the given rows as binary arrays (copies);
    `bounds` are offsets into `data` (a uint8 array)."""
    rows = len(bounds)
    if rows == 0 or k == 0:
        return [pa.array([], type=pa.binary()) for _ in range(k)]
    flat = bounds.ravel()
    if np.all(flat[1:] >= flat[:-1]):
        # Values in append order (always, for files the engine wrote): the
        # bounds are the offsets of one Arrow array over the data read,
        # values and the gaps between them alternating. Taking every second
        # one copies a column's values out in one kernel call.
        large = len(data) >= 2**31
        offsets = flat.astype(np.int64 if large else np.int32)
        everything = pa.Array.from_buffers(pa.large_binary() if large else pa.binary(), len(flat) - 1,
                                           [None, pa.py_buffer(offsets), pa.py_buffer(data)])
        first = np.arange(rows, dtype=np.int64) * (2 * k)
        return [pc.take(everything, first + 2 * i) for i in range(k)]
    # Out of order (a file edited by hand, still inside the data): gather.
    return [_gather(data, bounds[:, 2 * i], bounds[:, 2 * i + 1]) for i in range(k)]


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
