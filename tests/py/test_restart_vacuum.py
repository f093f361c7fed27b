"""What a new engine process makes of the files an earlier one left: the
catalog and index rebuild, the start-up vacuum pass, and recovery from an
append, an UPDATE or a vacuum pass that a crash cut short.

Most tests use
  t (id INT PRIMARY KEY, name VARCHAR(10) UNIQUE, age INT)
      1: ann 30    2: bob 41    3: cy 25
stored columns age, name: records of L = 40 bytes, data "30ann41bob25cy".
"""

import os
import struct

import pytest

from conftest import SUCCESS, T_SETUP, error_envelope

SUFFIXES = (".index", ".data", ".delete")
L = 40
T_INDEX = struct.pack("<15q", 1, 0, 2, 2, 5, 2, 5, 7, 7, 10, 3, 10, 12, 12, 14)
T_DATA = b"30ann41bob25cy"
ROW = {1: '{"age":"30","id":"1","name":"ann"}',
       2: '{"age":"41","id":"2","name":"bob"}',
       3: '{"age":"25","id":"3","name":"cy"}'}


def rows(*parts):
    return "[" + ",".join(ROW[p] if isinstance(p, int) else p for p in parts) + "]"


def base(engine, table="t"):
    return engine.path("db", "tables", "d", table)


def files(engine, table="t"):
    return [engine.read(base(engine, table) + s) for s in SUFFIXES]


def write(path, content):
    with open(path, "wb") as f:
        f.write(content)


def append(path, content):
    with open(path, "ab") as f:
        f.write(content)


def ids_in(index, k=2):
    length = 8 + 16 * k
    assert len(index) % length == 0, "index file of %d bytes" % len(index)
    return [struct.unpack_from("<q", index, i)[0] for i in range(0, len(index), length)]


def setup_t(engine, extra=()):
    statements = T_SETUP + list(extra)
    run = engine.run(statements)
    assert run.results == [SUCCESS] * len(statements), run.results
    if not extra:
        assert files(engine) == [T_INDEX, T_DATA, b"\x00\x00\x00"]
    return run


def leftovers(engine, table="t"):
    """Temporary and marker files left in the table folder."""
    folder = os.path.dirname(base(engine, table))
    return sorted(name for name in os.listdir(folder)
                  if name.endswith((".new", ".vacuum", ".update")))


# ---------------------------------------------------------------- restart

def test_table_survives_restart(engine):
    setup_t(engine, [
        "CREATE TABLE s (id INT PRIMARY KEY, code INT UNIQUE);",
        "INSERT INTO s (code) VALUES (7);",
        "INSERT INTO s (code) VALUES (12);",
    ])
    run = engine.run([
        "SELECT * FROM t;",
        "statistics count FROM t ON id;",
        "statistics max FROM t ON id;",
        "statistics count FROM t ON name;",
        "statistics max FROM s ON code;",
        "INSERT INTO t (name, age) VALUES ('bob', 1);",
        "INSERT INTO s (code) VALUES ('7');",
        "INSERT INTO t (name, age) VALUES ('dee', 19);",
        "UPDATE t SET name = 'cy' WHERE id = 4;",
        "UPDATE t SET age = 26 WHERE name = 'cy';",
        "SELECT * FROM t;",
    ])
    assert run.results == [
        rows(1, 2, 3),
        "COUNT(id) = 3",
        "MAX(id) = 3",
        "COUNT(name) = 3",
        "MAX(code) = 12",
        error_envelope("duplicate value for unique column name"),
        error_envelope("duplicate value for unique column code"),
        SUCCESS,
        error_envelope("duplicate value for unique column name"),
        SUCCESS,
        rows(1, 2, '{"age":"19","id":"4","name":"dee"}', '{"age":"26","id":"5","name":"cy"}'),
    ]


# ---------------------------------------------------------------- vacuum

def test_vacuum_drops_deleted_records_and_keeps_ids(engine):
    setup_t(engine, ["DELETE FROM t WHERE id = 2;"])
    run = engine.run(["SELECT * FROM t;"])
    assert run.results == [rows(1, 3)]
    assert files(engine) == [struct.pack("<10q", 1, 0, 2, 2, 5, 3, 5, 7, 7, 9),
                             b"30ann25cy", b"\x00\x00"]
    assert leftovers(engine) == []
    run = engine.run(["INSERT INTO t (name, age) VALUES ('dee', 19);", "SELECT * FROM t;"])
    assert run.results == [SUCCESS, rows(1, 3, '{"age":"19","id":"4","name":"dee"}')]


def test_vacuum_after_update(engine):
    setup_t(engine, ["UPDATE t SET age = 31 WHERE name = 'ann';"])
    run = engine.run(["SELECT * FROM t;", "statistics min FROM t ON id;"])
    assert run.results == [rows(2, 3, '{"age":"31","id":"4","name":"ann"}'), "MIN(id) = 2"]
    assert files(engine) == [
        struct.pack("<15q", 2, 0, 2, 2, 5, 3, 5, 7, 7, 9, 4, 9, 11, 11, 14),
        b"41bob25cy31ann", b"\x00\x00\x00"]


def test_vacuum_of_fully_deleted_table_leaves_empty_files(engine):
    setup_t(engine, ["DELETE FROM t;"])
    run = engine.run(["SELECT * FROM t;", "statistics count FROM t ON id;"])
    assert run.results == ["[]", "No data found in column 'id'"]
    assert files(engine) == [b"", b"", b""]
    run = engine.run(["INSERT INTO t (name, age) VALUES ('ann', 1);", "SELECT * FROM t;"])
    assert run.results == [SUCCESS, '[{"age":"1","id":"1","name":"ann"}]']


def test_vacuum_keeps_untouched_table_and_trims_its_delete_file(engine):
    setup_t(engine)
    append(base(engine) + ".delete", b"\x00\x00\x00")
    run = engine.run(["SELECT * FROM t;"])
    assert run.results == [rows(1, 2, 3)]
    assert files(engine) == [T_INDEX, T_DATA, b"\x00\x00\x00"]


def stamps(engine, table="t"):
    """Each table file's inode and modification time."""
    return [(os.stat(base(engine, table) + s).st_ino, os.stat(base(engine, table) + s).st_mtime_ns)
            for s in SUFFIXES]


# (statements run after the start that vacuumed the deletes, whether they
# flag a record themselves so that the next start must compact once more)
AFTER_VACUUM = [
    (["INSERT INTO t (name, age) VALUES ('dee', 19);", "INSERT INTO t (name, age) VALUES ('eve', 52);"],
     False),
    (["INSERT INTO t (name, age) VALUES ('dee', 19);", "DELETE FROM t WHERE name = 'dee';",
      "INSERT INTO t (name, age) VALUES ('eve', 52);"], True),
    (["UPDATE t SET age = 26 WHERE name = 'cy';"], True),
    ([], False),
]


@pytest.mark.parametrize("after_vacuum,flags_a_record", AFTER_VACUUM,
                         ids=["inserts", "insert-delete-insert", "update", "nothing"])
def test_start_of_unchanged_directory_writes_nothing(engine, after_vacuum, flags_a_record):
    # Rows appended after a vacuum get their delete bytes at their records'
    # numbers, so .delete stays one byte per record and a start finds
    # nothing to compact unless a statement flagged a record.
    setup_t(engine, ["DELETE FROM t WHERE id = 1;"])
    run = engine.run(after_vacuum + ["SELECT name FROM t;"])
    assert run.results[:len(after_vacuum)] == [SUCCESS] * len(after_vacuum)
    index, _, flags = files(engine)
    if not flags_a_record:
        assert flags == b"\x00" * (len(index) // L)
    else:
        engine.run(["SELECT name FROM t;"])  # this start compacts
    before = stamps(engine)
    for _ in range(3):
        assert engine.run(["SELECT name FROM t;"]).results == run.results[-1:]
        assert stamps(engine) == before


def test_vacuum_skips_table_whose_files_are_gone(engine):
    # n has no key columns, so the index build does not need its files.
    setup_t(engine, [
        "CREATE TABLE n (a VARCHAR, b INT);",
        "INSERT INTO n (a, b) VALUES ('x', 1);",
        "DELETE FROM t WHERE id = 1;",
    ])
    for suffix in SUFFIXES:
        os.unlink(base(engine, "n") + suffix)
    run = engine.run(["SELECT * FROM t;"])
    assert run.results == [rows(2, 3)]
    assert files(engine)[2] == b"\x00\x00"
    # The catalog load gives the table an empty data file again.
    assert engine.read(base(engine, "n") + ".data") == b""
    assert not os.path.exists(base(engine, "n") + ".index")
    assert leftovers(engine, "n") == []


# ---------------------------------------------------------------- half-written append

@pytest.mark.parametrize("cut", [1, L // 2, L - 1])
def test_partial_record_left_by_interrupted_append(engine, cut):
    setup_t(engine)
    index = base(engine) + ".index"
    os.truncate(index, len(T_INDEX) - cut)
    run = engine.run([
        "SELECT * FROM t;",
        "statistics count FROM t ON id;",
        "INSERT INTO t (name, age) VALUES ('cy', 26);",
        "SELECT * FROM t;",
        "statistics max FROM t ON id;",
    ])
    assert run.results == [
        rows(1, 2),
        "COUNT(id) = 2",
        SUCCESS,
        rows(1, 2, '{"age":"26","id":"3","name":"cy"}'),
        "MAX(id) = 3",
    ]
    assert ids_in(engine.read(index)) == [1, 2, 3]


@pytest.mark.parametrize("cut", [1, L // 2, L - 1])
def test_partial_record_seen_by_index_build_and_insert(engine, cut):
    # Without a delete file the start-up vacuum skips the table, so the
    # index build and the next INSERT meet the partial record themselves.
    setup_t(engine)
    index = base(engine) + ".index"
    os.truncate(index, len(T_INDEX) - cut)
    os.unlink(base(engine) + ".delete")
    run = engine.run([
        "statistics count FROM t ON id;",
        "statistics count FROM t ON name;",
        "INSERT INTO t (name, age) VALUES ('dee', 19);",
        "SELECT * FROM t;",
        "statistics max FROM t ON id;",
    ])
    assert run.results == [
        "COUNT(id) = 2",
        "COUNT(name) = 2",
        SUCCESS,
        rows(1, 2, '{"age":"19","id":"3","name":"dee"}'),
        "MAX(id) = 3",
    ]
    content = engine.read(index)
    assert ids_in(content) == [1, 2, 3]
    assert content[:2 * L] == T_INDEX[:2 * L]


# ---------------------------------------------------------------- interrupted UPDATE

def plant_new_record(engine, row_id, age, name, whole=True):
    """Appends what UPDATE appends for a row: its values, its record, its
    delete byte."""
    data_path = base(engine) + ".data"
    start = len(engine.read(data_path))
    append(data_path, age + name)
    a_end = start + len(age)
    record = struct.pack("<5q", row_id, start, a_end, a_end, a_end + len(name))
    append(base(engine) + ".index", record if whole else record[:20])
    append(base(engine) + ".delete", b"\x00")


@pytest.mark.parametrize("old_record,kept", [(0, (2, 3)), (1, (1, 3)), (2, (1, 2))])
def test_interrupted_update_with_new_record_is_finished(engine, old_record, kept):
    setup_t(engine)
    plant_new_record(engine, 4, b"77", b"zed")
    write(base(engine) + ".update", struct.pack("<qq", old_record, 4))
    run = engine.run([
        "SELECT * FROM t;",
        "statistics count FROM t ON id;",
        "statistics count FROM t ON name;",
    ])
    new_row = '{"age":"77","id":"4","name":"zed"}'
    assert run.results == [rows(*kept, new_row), "COUNT(id) = 3", "COUNT(name) = 3"]
    assert leftovers(engine) == []
    assert ids_in(files(engine)[0]) == list(kept) + [4]


@pytest.mark.parametrize("new_record", ["absent", "partial"])
def test_interrupted_update_without_new_record_is_discarded(engine, new_record):
    setup_t(engine)
    if new_record == "partial":
        plant_new_record(engine, 4, b"77", b"zed", whole=False)
    write(base(engine) + ".update", struct.pack("<qq", 0, 4))
    run = engine.run(["SELECT * FROM t;", "INSERT INTO t (name, age) VALUES ('dee', 19);"])
    assert run.results == [rows(1, 2, 3), SUCCESS]
    assert leftovers(engine) == []
    assert ids_in(files(engine)[0]) == [1, 2, 3, 4]


def test_interrupted_update_of_several_rows_keeps_each_row_whole(engine):
    """One UPDATE changing rows 1 and 3 died after the first new record was
    appended: row 1 is replaced, row 3 stays as it was."""
    setup_t(engine)
    plant_new_record(engine, 4, b"77", b"zed")
    write(base(engine) + ".update", struct.pack("<4q", 0, 4, 2, 5))
    run = engine.run(["SELECT * FROM t;", "statistics count FROM t ON name;"])
    assert run.results == [rows(2, 3, '{"age":"77","id":"4","name":"zed"}'), "COUNT(name) = 3"]
    assert leftovers(engine) == []


# ---------------------------------------------------------------- interrupted vacuum

# A compacted version of t without row 2, as a vacuum pass writes it.
NEW_FILES = {
    ".index": struct.pack("<10q", 1, 0, 2, 2, 5, 3, 5, 7, 7, 9),
    ".data": b"30ann25cy",
    ".delete": b"\x00\x00",
}


@pytest.mark.parametrize("renamed", [0, 1, 2, 3])
def test_vacuum_with_marker_is_finished(engine, renamed):
    """The marker was written and `renamed` of the three .new files had
    already replaced their old file when the process died."""
    setup_t(engine)
    for i, suffix in enumerate(SUFFIXES):
        target = base(engine) + suffix + ("" if i < renamed else ".new")
        write(target, NEW_FILES[suffix])
    write(base(engine) + ".vacuum", b"")
    run = engine.run([
        "SELECT * FROM t;",
        "statistics count FROM t ON id;",
        "INSERT INTO t (name, age) VALUES ('bob', 42);",
        "SELECT * FROM t;",
    ])
    assert run.results == [
        rows(1, 3),
        "COUNT(id) = 2",
        SUCCESS,
        rows(1, 3, '{"age":"42","id":"4","name":"bob"}'),
    ]
    assert leftovers(engine) == []
    index, data, delete = files(engine)
    assert index[:2 * L] == NEW_FILES[".index"]
    assert data == b"30ann25cy42bob"


def test_stray_vacuum_files_without_marker_are_discarded(engine):
    setup_t(engine)
    for suffix in SUFFIXES:
        write(base(engine) + suffix + ".new", b"garbage")
    run = engine.run(["SELECT * FROM t;", "statistics count FROM t ON id;"])
    assert run.results == [rows(1, 2, 3), "COUNT(id) = 3"]
    assert leftovers(engine) == []
    assert files(engine) == [T_INDEX, T_DATA, b"\x00\x00\x00"]
