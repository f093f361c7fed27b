"""Where the next row goes when a table's files changed since the last INSERT
of the same engine process. The engine keeps its table files open and
remembers where the next row goes; an INSERT after any change must act on
the files as they are now, whether the change was the engine's own (UPDATE,
DELETE, DROP and CREATE, an INSERT into another table) or made behind its
back: a hand edit, a removed or replaced file, a change of working
directory."""

import os
import shutil
import struct
import textwrap

import pytest

from conftest import SUCCESS, error_envelope, run_plan_script

SETUP = [
    "CREATE DATABASE d;",
    "USE d;",
    "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR);",
    "INSERT INTO t (name) VALUES ('a');",
    "INSERT INTO t (name) VALUES ('b');",
]
T = os.path.join("db", "tables", "d", "t")
RECORD = 24  # row ID and one start/end pair

# Runs `before`, then the Python code `change` (with os, shutil, T, the
# engine k and write_in_place at hand), then `after`, all in one engine
# process.
SCRIPT = textwrap.dedent(r"""
    import json, os, shutil, sys
    import krune
    k = krune.Kestrune()
    k.init()
    plan = json.load(open(sys.argv[1]))
    def write_in_place(path, offset, data):
        with open(path, "r+b") as f:
            f.seek(offset)
            f.write(data)
    results = [k.execute(s) for s in plan["before"]]
    exec(plan["change"], {"os": os, "shutil": shutil, "T": plan["T"], "k": k,
                          "write_in_place": write_in_place})
    results += [k.execute(s) for s in plan["after"]]
    json.dump(results, open(sys.argv[2], "w"))
""")


def run_with_change(engine, before, change, after):
    plan = {"before": before, "change": textwrap.dedent(change), "after": after, "T": T}
    return run_plan_script(engine.cwd, SCRIPT, plan)


def delete_flags(engine):
    return engine.read(T + ".delete")


def records(index):
    assert len(index) % RECORD == 0, "index file of %d bytes" % len(index)
    return [struct.unpack_from("<3q", index, i) for i in range(0, len(index), RECORD)]


# (id, statements between INSERT 'b' and INSERT 'c', index records after,
# data after, delete flags after)
STATEMENTS = [
    ("update", ["UPDATE t SET name = 'B' WHERE id = 2;"],
     [(1, 0, 1), (2, 1, 2), (3, 2, 3), (4, 3, 4)], b"abBc", b"\x00\x01\x00\x00"),
    ("delete", ["DELETE FROM t WHERE id = 1;"],
     [(1, 0, 1), (2, 1, 2), (3, 2, 3)], b"abc", b"\x01\x00\x00"),
    ("drop-and-create", ["DROP TABLE t;", "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR);"],
     [(1, 0, 1)], b"c", b"\x00"),
    ("insert-elsewhere", ["CREATE TABLE u (id INT PRIMARY KEY, name VARCHAR);",
                          "INSERT INTO u (name) VALUES ('x');"],
     [(1, 0, 1), (2, 1, 2), (3, 2, 3)], b"abc", b"\x00\x00\x00"),
]


@pytest.mark.parametrize("between,index_after,data_after,flags_after",
                         [c[1:] for c in STATEMENTS], ids=[c[0] for c in STATEMENTS])
def test_insert_after_statements_that_changed_the_table(engine, between, index_after,
                                                        data_after, flags_after):
    statements = SETUP + between + ["INSERT INTO t (name) VALUES ('c');"]
    run = engine.run(statements)
    assert run.results == [SUCCESS] * len(statements)
    assert records(engine.read(T + ".index")) == index_after
    assert engine.read(T + ".data") == data_after
    assert delete_flags(engine) == flags_after


# (id, change between INSERT 'b' and INSERT 'c', index records after, data after)
# Each file change is made and closed before the INSERT.
CHANGES = [
    ("nothing", "pass",
     [(1, 0, 1), (2, 1, 2), (3, 2, 3)], b"abc"),
    # The last record cut short: 'c' takes its row ID and its bytes stay behind.
    ("index-record-cut-short", """
        with open(T + '.index', 'r+b') as f:
            f.truncate(40)
     """,
     [(1, 0, 1), (2, 2, 3)], b"abc"),
    ("data-appended", """
        with open(T + '.data', 'ab') as f:
            f.write(b'zz')
     """,
     [(1, 0, 1), (2, 1, 2), (3, 4, 5)], b"abzzc"),
    ("data-replaced", """
        shutil.copy(T + '.data', T + '.data.new')
        with open(T + '.data.new', 'ab') as f:
            f.write(b'q')
        os.rename(T + '.data.new', T + '.data')
     """,
     [(1, 0, 1), (2, 1, 2), (3, 3, 4)], b"abqc"),
    ("index-rewritten-in-place", "write_in_place(T + '.index', 24, (7).to_bytes(8, 'little'))",
     [(1, 0, 1), (7, 1, 2), (8, 2, 3)], b"abc"),
    ("delete-file-removed", "os.unlink(T + '.delete')",
     [(1, 0, 1), (2, 1, 2), (3, 2, 3)], b"abc"),
]


@pytest.mark.parametrize("change,index_after,data_after", [c[1:] for c in CHANGES],
                         ids=[c[0] for c in CHANGES])
def test_insert_after_table_files_changed(engine, change, index_after, data_after):
    results = run_with_change(engine, SETUP, change, ["INSERT INTO t (name) VALUES ('c');"])
    assert results == [SUCCESS] * (len(SETUP) + 1)
    assert records(engine.read(T + ".index")) == index_after
    assert engine.read(T + ".data") == data_after
    # The new row's delete byte sits at its record's number.
    assert delete_flags(engine) == b"\x00" * len(index_after)


# (id, change between INSERT 'b' and the next statements, their results)
REFUSALS = [
    ("index-removed", "os.unlink(T + '.index')",
     [error_envelope("Table t does not exist. Create it first.")]),
    ("data-removed", "os.unlink(T + '.data')",
     [error_envelope("Data file for table t does not exist.")]),
    # Same length, so only the content tells the table's name changed.
    ("catalog-renamed-in-place", """
        text = open('db/d.tovel.db').read()
        write_in_place('db/d.tovel.db', 0, text.replace('"t"', '"u"').encode())
     """,
     [error_envelope("the table name t not exist")]),
]


@pytest.mark.parametrize("change,after", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_insert_refused_after_files_changed(engine, change, after):
    results = run_with_change(engine, SETUP, change, ["INSERT INTO t (name) VALUES ('c');"])
    assert results == [SUCCESS] * len(SETUP) + after


# Both ways Python changes the working directory; the engine reads the
# directory's name only after one of them (or at every statement when it
# cannot hear of them), so each must be heard.
CHDIRS = [
    ("os-chdir", "os.chdir('elsewhere')"),
    ("os-fchdir", """
        fd = os.open('elsewhere', os.O_RDONLY)
        os.fchdir(fd)
        os.close(fd)
     """),
]


@pytest.mark.parametrize("chdir", [c[1] for c in CHDIRS], ids=[c[0] for c in CHDIRS])
def test_insert_follows_the_working_directory(engine, chdir):
    # A second tree with the same database and table, one row behind; the
    # engine does not lock it (init() locked the first one).
    # The statement after the copy takes in the copy's folder events, so that
    # only the change of directory itself can tell the engine.
    change = "shutil.copytree('db', 'elsewhere/db')\nk.execute('SELECT * FROM t;')\n" + textwrap.dedent(chdir)
    results = run_with_change(engine, SETUP[:4], change, [
        "INSERT INTO t (name) VALUES ('x');",
        "SELECT * FROM t;",
    ])
    assert results[:4] == [SUCCESS] * 4
    assert results[4:] == [SUCCESS, '[{"id":"1","name":"a"},{"id":"2","name":"x"}]']
    assert records(engine.read("elsewhere", T + ".index")) == [(1, 0, 1), (2, 1, 2)]
    assert engine.read("elsewhere", T + ".data") == b"ax"
    assert engine.read("elsewhere", "logging.txt") == b""
    # The first tree kept its one row.
    assert records(engine.read(T + ".index")) == [(1, 0, 1)]
    assert engine.read(T + ".data") == b"a"
