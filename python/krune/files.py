"""The engine's files as the readers see them: where they live, what the
catalog says about a table, and a consistent snapshot of a table's files.

The layout itself is not restated here. Its home is the C++ side --
src/index/table_format.hpp for relational tables, src/tick/batch_record.hpp
for batch-written tick records, src/catalog/paths.hpp for the paths -- and the
extension module hands it over through _krune._file_layout(), which needs no
init() and takes no lock. What this module adds is how to read those files
from another process while an engine may be writing them.

Reading while an engine runs
----------------------------
The engine appends; it never rewrites a table's files in place while it
runs, apart from delete bytes (DELETE, UPDATE) and cutting a partial trailing
index record left by a crash. Vacuum only runs inside init(), and replaces
the files by rename. The rules the readers follow:

* Each file is opened once and its length taken once; only whole records
  within that length are read. Bytes appended later are not seen. A tick
  table's batch file is read a chunk of records at a time (the engine only
  ever appends to it), so it streams; a relational table's files are read
  into memory, because an UPDATE whose write failed cuts its own appends off
  again.
* A row's values reach .data before its record reaches .index, so the index
  length is taken before the data length: every whole record then points
  inside the data length taken. A record that points past it (or whose end
  comes before its start) was not written by the engine: damage.
* An index that ends inside a record is normal for the instant an append is
  being written. The reader looks again for a short while; if the record is
  still cut short, the file is damaged (or a crashed engine left it: opening
  the directory with the engine repairs that).
* UPDATE appends the new records, then flags the old ones, with an intent
  file (<table>.update) present from before the first append until after the
  last flag. A snapshot is kept only if no UPDATE can have run between the
  index length and the delete bytes: no intent before nor after reading the
  delete bytes and the index length unchanged, or the same intent throughout
  with only its own new records appended meanwhile. In the second case the
  intent is settled as of the index length taken: an old record is deleted
  when its new record is within the snapshot, and live otherwise. An unstable
  snapshot is taken again, a bounded number of times; under appends that never
  pause, the last one is used (see SNAPSHOT_ATTEMPTS).
* A vacuum pass (an engine starting) replaces the three files by rename: a
  snapshot whose paths no longer name the files it opened is taken again. A
  pass that a crash interrupted after its commit marker is read as the engine
  will finish it: the ".new" files are the table.
"""

import json
import mmap
import os
import time
from dataclasses import dataclass

import numpy as np

from . import _krune

LAYOUT = _krune._file_layout()
# Signed 64-bit integers in the byte order of the engine that wrote the files.
INT64 = np.dtype("<i8" if LAYOUT["byte_order"] == "little" else ">i8")

# How often a snapshot disturbed by a concurrent UPDATE or vacuum is taken
# again before the last one is used, and the pause between attempts.
SNAPSHOT_ATTEMPTS = 20
SNAPSHOT_PAUSE = 0.002
# How long a partial trailing index record may take to become whole before
# it counts as damage.
PARTIAL_RECORD_WAIT = 0.2


class ReadError(Exception):
    """The engine's files cannot be read as asked: an unknown database or
    table, a table of the other kind, or a damaged file."""


# ---------------------------------------------------------------- paths

def _under(workdir, setting):
    """A path setting of the engine ("./db/tables") under `workdir`."""
    return os.path.normpath(os.path.join(os.fspath(workdir), setting))


def _check_name(kind, name):
    if not isinstance(name, str) or name in ("", ".", "..") or "/" in name or "\0" in name:
        raise ReadError("%r is not a %s name" % (name, kind))


def catalog_path(workdir, database):
    return _under(workdir, LAYOUT["db_folder"]) + os.sep + database + LAYOUT["catalog_suffix"]


def table_base(workdir, database, table):
    return os.path.join(_under(workdir, LAYOUT["table_folder"]), database, table)


# ---------------------------------------------------------------- catalog

@dataclass
class Column:
    name: str
    type: str
    primary_key: bool


@dataclass
class TableInfo:
    database: str
    name: str
    tick: bool          # a tick (HFT) table: its .data holds batch records
    top: bool           # tick tables: records end with the top-of-book words
    columns: list       # Column, in declaration order
    timestamps: bool = False  # tick tables: records start with their receive time (ns)

    @property
    def primary_key(self):
        """The primary-key column's name, or None. Several (a hand-edited
        catalog): the engine leaves all of them out of the stored columns
        and the last one names the key."""
        keys = [c.name for c in self.columns if c.primary_key]
        return keys[-1] if keys else None

    @property
    def stored_columns(self):
        """The columns whose values are in .data: all but the primary keys,
        in ascending byte order of their names (code-point order of the
        names is the byte order of their UTF-8)."""
        return sorted(c.name for c in self.columns if not c.primary_key)


def _int_member(record, key):
    value = record.get(key)
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def _load_catalog_root(path, database):
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        raise ReadError("no database %r: %s does not exist" % (database, path)) from None
    except OSError as e:
        raise ReadError("cannot read the catalog of database %r (%s): %s" % (database, path, e)) from None
    # The engine's JSON reader takes the first value and ignores what follows
    # it; a document it saved is an array of top-level values, the first of
    # which is the database.
    try:
        text = raw.decode("utf-8", errors="surrogateescape")
        start = len(text) - len(text.lstrip())
        value, _ = json.JSONDecoder(strict=False).raw_decode(text, start)
    except (ValueError, RecursionError) as e:
        raise ReadError("the catalog of database %r (%s) is not readable: %s" % (database, path, e)) from None
    if isinstance(value, list):
        value = value[0] if value else None
    if not isinstance(value, dict) or not isinstance(value.get("tables"), list):
        raise ReadError("the catalog of database %r (%s) has no list of tables" % (database, path))
    return value["tables"]


def database_names(workdir):
    """The databases of a working directory (those with a catalog file), in
    byte order of their names."""
    folder = _under(workdir, LAYOUT["db_folder"])
    suffix = LAYOUT["catalog_suffix"]
    try:
        entries = os.listdir(folder)
    except FileNotFoundError:
        raise ReadError("%s holds no databases: %s does not exist" % (workdir, folder)) from None
    except OSError as e:
        raise ReadError("cannot list %s: %s" % (folder, e)) from None
    return sorted(name[:-len(suffix)] for name in entries
                  if name.endswith(suffix) and len(name) > len(suffix) and os.path.isfile(os.path.join(folder, name)))


def table_names(workdir, database):
    """The tables the catalog of `database` lists, each once, in catalog
    order."""
    _check_name("database", database)
    names = []
    for record in _load_catalog_root(catalog_path(workdir, database), database):
        name = record.get("name") if isinstance(record, dict) else None
        if isinstance(name, str) and name not in names:
            names.append(name)
    return names


def table_fingerprint(workdir, info):
    """A text that changes whenever a relational table's rows can have
    changed: the identity and length of its index and data files (appended
    to, or replaced by a vacuum), the delete bytes themselves (flagged in
    place) and an UPDATE in progress. Equal texts: the same rows."""
    import hashlib
    base = table_base(workdir, info.database, info.name)
    _, paths = _table_paths(base)
    digest = hashlib.blake2b(digest_size=16)
    for path in paths + [base + LAYOUT["update_intent_suffix"]]:
        fd = _open(path)
        if fd is None:
            digest.update(b"missing;")
            continue
        try:
            st = os.fstat(fd)
            digest.update(("%d:%d:%d;" % (st.st_dev, st.st_ino, st.st_size)).encode())
            if path == paths[2] or path.endswith(LAYOUT["update_intent_suffix"]):
                digest.update(_read_all(fd, st.st_size))
        finally:
            os.close(fd)
    digest.update(repr([(c.name, c.type, c.primary_key) for c in info.columns]).encode())
    return digest.hexdigest()


def table_info(workdir, database, table):
    """What the catalog says about `table`, read the way the engine's catalog
    load reads it (missing names read as "", a symbol that is not an integer
    as 0, a top that is an integer starting with 1 as top-of-book)."""
    _check_name("database", database)
    _check_name("table", table)
    records = _load_catalog_root(catalog_path(workdir, database), database)
    found = None
    # The engine's table cache keeps the last record of a name.
    for record in records:
        if isinstance(record, dict) and record.get("name") == table:
            found = record
    if found is None:
        raise ReadError("no table %r in database %r" % (table, database))
    columns_json = found.get("columns")
    if not isinstance(columns_json, list):
        raise ReadError("the catalog record of table %r has no list of columns" % table)
    columns = []
    for c in columns_json:
        if not isinstance(c, dict) or not isinstance(c.get("constraints"), list):
            raise ReadError("the catalog record of table %r has an unreadable column: %r" % (table, c))
        name = c.get("name") if isinstance(c.get("name"), str) else ""
        type_ = c.get("type") if isinstance(c.get("type"), str) else ""
        columns.append(Column(name, type_, "primary_key" in c["constraints"]))
    symbol = _int_member(found, "symbol")
    top = _int_member(found, "top")
    return TableInfo(database=database, name=table,
                     tick=(0 if symbol is None else symbol) != -1,
                     top=top is not None and str(top).startswith("1"),
                     columns=columns,
                     timestamps=_int_member(found, LAYOUT["batch_timestamps_key"]) == 1)


# ---------------------------------------------------------------- files

class Loaded:
    """The first `length` bytes of an open file, read into memory as a numpy
    uint8 array. Relational files are read, not mapped: an UPDATE whose write
    fails cuts its appends off again, and a mapping over bytes cut off would
    fault. `complete` is False when the file was shorter than `length` by the
    time it was read."""

    def __init__(self, fd, length):
        self.length = length
        self.bytes = np.empty(length, dtype=np.uint8)
        view, at = memoryview(self.bytes), 0
        while at < length:
            got = os.preadv(fd, [view[at:at + (1 << 26)]], at)
            if got == 0:
                break
            at += got
        self.complete = at == length



class Span:
    """The first `length` bytes of an open file, read when asked, a range at
    a time: a relational table streamed in bounded memory. It holds its own
    descriptor (close() it). A read that comes up short means the file was
    cut while being read (an UPDATE whose write failed cuts its appends
    off): a ReadError."""

    def __init__(self, fd, length, path):
        self.fd = os.dup(fd)
        self.length = length
        self.path = path

    def read(self, offset, count):
        out = np.empty(count, dtype=np.uint8)
        view, at = memoryview(out), 0
        while at < count:
            got = os.preadv(self.fd, [view[at:at + (1 << 26)]], offset + at)
            if got == 0:
                raise ReadError("%s was cut short while being read" % self.path)
            at += got
        return out

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def _open(path):
    try:
        return os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise ReadError("cannot open %s: %s" % (path, e)) from None


def _size(fd):
    return os.fstat(fd).st_size


def _same_file(path, fd):
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return False
    own = os.fstat(fd)
    return (st.st_dev, st.st_ino) == (own.st_dev, own.st_ino)


def _read_all(fd, length):
    chunks, at = [], 0
    while at < length:
        chunk = os.pread(fd, min(length - at, 1 << 24), at)
        if not chunk:
            break
        chunks.append(chunk)
        at += len(chunk)
    return b"".join(chunks)


def _read_intent(path):
    """The (old record, new row ID) pairs of an UPDATE in progress, as bytes
    (compared whole), or None without one. Its home is table_format.hpp
    (kUpdateIntentSuffix): two 64-bit integers per row."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None
    except OSError as e:
        raise ReadError("cannot read %s: %s" % (path, e)) from None


class TickFile:
    """A tick table's batch file, open for reading: `count` whole records of
    `record_length` bytes as of when it was opened (a trailing partial
    record, one being written, is left out). Records are taken a chunk at a
    time, so a file larger than memory streams through; the file is never
    mapped or loaded whole. Close it (or use it in a with block)."""

    def __init__(self, path, record_length):
        self.path = path
        self.record_length = record_length
        self.fd = _open(path)
        if self.fd is None:
            raise FileNotFoundError(path)
        size = _size(self.fd)
        self.count = size // record_length if record_length else 0

    def columns_into(self, start, count, out):
        """Writes records start .. start + count - 1 into `out`, a (words,
        count) array: one row per word of the record. The records are
        mapped only for the copy (read ahead at once, then unmapped), so
        the file's pages never stay in this process. The batch writer only
        appends, so they are all there."""
        words = self.record_length // INT64.itemsize
        offset = start * self.record_length
        base = offset - offset % mmap.ALLOCATIONGRANULARITY
        window = mmap.mmap(self.fd, offset - base + count * self.record_length,
                           flags=mmap.MAP_SHARED | mmap.MAP_POPULATE, prot=mmap.PROT_READ, offset=base)
        try:
            records = np.frombuffer(window, dtype=INT64, count=count * words, offset=offset - base)
            out[:, :count] = records.reshape(count, words).T
            del records  # the window closes only once no array uses it
        finally:
            window.close()

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def open_tick_data(workdir, info):
    """The tick table's batch file as a TickFile. Its length is taken once."""
    path = table_base(workdir, info.database, info.name) + LAYOUT["table_suffixes"][1]
    length = LAYOUT["batch_record_length"](len(info.columns), info.top, info.timestamps)
    try:
        return TickFile(path, length)
    except FileNotFoundError:
        raise ReadError("tick table %r has no data file (%s)" % (info.name, path)) from None


@dataclass
class TableSnapshot:
    index: object       # Loaded, or a Span (streaming); whole records only
    records: int
    record_length: int
    data: object        # Loaded, or a Span
    deleted: np.ndarray  # bool per record
    index_path: str
    data_path: str

    def index_bytes(self, first, count):
        """Records first .. first + count - 1 of the index, as bytes."""
        at, length = first * self.record_length, count * self.record_length
        if isinstance(self.index, Span):
            return self.index.read(at, length)
        return self.index.bytes[at:at + length]

    def data_bytes(self, start, end):
        """Bytes start .. end - 1 of the data file (within its length)."""
        if isinstance(self.data, Span):
            return self.data.read(start, end - start)
        return self.data.bytes[start:end]

    def close(self):
        for part in (self.index, self.data):
            if isinstance(part, Span):
                part.close()


def _table_paths(base):
    """The three files to read: a vacuum pass past its commit marker has
    made the ".new" files the table (the engine's next start renames them)."""
    suffixes = LAYOUT["table_suffixes"]
    committed = os.path.exists(base + LAYOUT["vacuum_marker_suffix"])
    paths = []
    for suffix in suffixes:
        fresh = base + suffix + LAYOUT["vacuum_new_suffix"]
        paths.append(fresh if committed and os.path.exists(fresh) else base + suffix)
    return committed, paths


def _whole_index_length(fd, size, record_length, path):
    """The index length rounded down to whole records. A partial trailing
    record must become whole within PARTIAL_RECORD_WAIT (an append being
    written); otherwise the index was cut short."""
    if size % record_length == 0:
        return size
    deadline = time.monotonic() + PARTIAL_RECORD_WAIT
    while time.monotonic() < deadline:
        time.sleep(0.005)
        if _size(fd) >= size - size % record_length + record_length:
            return size - size % record_length
    raise ReadError("%s ends %d bytes into a %d-byte record: the file was cut short (if an engine "
                    "crashed while writing it, opening the directory with the engine repairs it)"
                    % (path, size % record_length, record_length))


def snapshot_table(workdir, info, stream=False):
    """A consistent view of a relational table's files (see the module's
    notes on reading while an engine runs). With `stream`, the index and
    data files are not read here: the snapshot holds them open as Spans of
    the lengths taken, read a range at a time (close() it)."""
    base = table_base(workdir, info.database, info.name)
    k = len(info.stored_columns)
    record_length = LAYOUT["record_length"](k)
    intent_path = base + LAYOUT["update_intent_suffix"]
    for attempt in range(SNAPSHOT_ATTEMPTS):
        last = attempt == SNAPSHOT_ATTEMPTS - 1
        vacuum_marker, (index_path, data_path, delete_path) = _table_paths(base)
        fds = [_open(p) for p in (index_path, data_path, delete_path)]
        try:
            index_fd, data_fd, delete_fd = fds
            if index_fd is None or data_fd is None:
                # Vacuum replaces by rename: a table file is never missing
                # while it runs.
                missing = index_path if index_fd is None else data_path
                raise ReadError("table %r has no %s file (%s)"
                                % (info.name, os.path.splitext(missing)[1].lstrip("."), missing))
            index_size = _size(index_fd)
            intent_before = _read_intent(intent_path)
            flags = b"" if delete_fd is None else _read_all(delete_fd, _size(delete_fd))
            intent_after = _read_intent(intent_path)
            index_size_after = _size(index_fd)
            data_size = _size(data_fd)
            replaced = (os.path.exists(base + LAYOUT["vacuum_marker_suffix"]) != vacuum_marker
                        or not _same_file(index_path, index_fd) or not _same_file(data_path, data_fd))
            if replaced and not last:
                time.sleep(SNAPSHOT_PAUSE)
                continue
            whole = _whole_index_length(index_fd, index_size, record_length, index_path)
            records = whole // record_length
            if stream:
                index, data = Span(index_fd, whole, index_path), Span(data_fd, data_size, data_path)
            else:
                index, data = Loaded(index_fd, whole), Loaded(data_fd, data_size)
            if not stream and not (index.complete and data.complete):
                if last:
                    raise ReadError("table %r was cut short while being read, %d times in a row"
                                    % (info.name, SNAPSHOT_ATTEMPTS))
                continue
            stable = intent_before == intent_after and (intent_before is not None
                                                        or index_size_after == index_size)
            snapshot = TableSnapshot(index, records, record_length, data,
                                     _deleted_flags(flags, records), index_path, data_path)
            if intent_before is not None and stable:
                stable = _settle_intent(snapshot, intent_before, index_fd, index_size_after)
            elif intent_after is not None and last:
                _settle_intent(snapshot, intent_after, index_fd, index_size_after)
            if stable or last:
                return snapshot
            snapshot.close()
        finally:
            for fd in fds:
                if fd is not None:
                    os.close(fd)
        time.sleep(SNAPSHOT_PAUSE)
    raise AssertionError("the last attempt always returns")


def _deleted_flags(flags, records):
    """Record r is deleted when byte r of the delete file is the deleted flag;
    a byte past the file's end reads as live."""
    deleted = np.zeros(records, dtype=bool)
    present = np.frombuffer(flags, dtype=np.uint8, count=min(len(flags), records))
    deleted[:len(present)] = present == LAYOUT["deleted_flag"]
    return deleted


def row_ids_of(index_bytes, count, record_length):
    """The row IDs of `count` whole records in `index_bytes`."""
    return np.ndarray((count,), dtype=INT64, buffer=index_bytes, offset=LAYOUT["row_id_offset"],
                      strides=(record_length,))


# Records whose row IDs are read at a time when the index is streamed.
ROW_ID_CHUNK = 1 << 16


def _row_ids(snapshot):
    if not isinstance(snapshot.index, Span):
        return row_ids_of(snapshot.index.bytes, snapshot.records, snapshot.record_length)
    ids = np.empty(snapshot.records, dtype=np.int64)
    for first in range(0, snapshot.records, ROW_ID_CHUNK):
        count = min(ROW_ID_CHUNK, snapshot.records - first)
        ids[first:first + count] = row_ids_of(snapshot.index_bytes(first, count), count, snapshot.record_length)
    return ids


def _settle_intent(snapshot, intent, index_fd, index_size_after):
    """Applies an UPDATE in progress as of the snapshot's index length: each
    old record is deleted when its new record is within the snapshot and live
    otherwise. Returns False when records other than this UPDATE's were
    appended after the snapshot's index length (another statement ran in
    between: the snapshot is not consistent)."""
    count = len(intent) // LAYOUT["update_intent_length"]
    pairs = np.frombuffer(intent, dtype=INT64, count=2 * count).reshape(count, 2)
    old_records, new_ids = pairs[:, 0], pairs[:, 1]
    wanted = new_ids != 0
    ids = _row_ids(snapshot)
    in_snapshot = np.isin(new_ids, ids)
    valid = wanted & (old_records >= 0) & (old_records < snapshot.records)
    snapshot.deleted[old_records[valid]] = in_snapshot[valid]
    # Records appended since: all must be this UPDATE's own new records.
    later = (index_size_after - snapshot.records * snapshot.record_length) // snapshot.record_length
    if later <= 0:
        return True
    tail = os.pread(index_fd, later * snapshot.record_length, snapshot.records * snapshot.record_length)
    tail_ids = np.ndarray((len(tail) // snapshot.record_length,), dtype=INT64, buffer=tail,
                          offset=LAYOUT["row_id_offset"], strides=(snapshot.record_length,))
    return bool(np.isin(tail_ids, new_ids[wanted]).all())
