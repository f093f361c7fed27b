"""What keeps a database directory opening: a damaged catalog gives a clear
init() error instead of a crash, one engine process holds a directory at a
time, a full disk during a catalog change leaves the catalog as it was,
leftovers of interrupted statements never leak into new objects, and a table
has at most one primary-key column.

Kills at every file change of each statement are in test_crash_points.py."""

import json
import os
import queue
import signal
import struct
import subprocess
import sys
import textwrap
import threading

import pytest

from conftest import SUCCESS, T_SETUP, engine_env, error_envelope
from test_restart_vacuum import base, leftovers, plant_new_record, rows, setup_t, write

CATALOG = ("db", "d.tovel.db")
META = ("db", "current_db.meta")
T_COLUMNS = "(id INT PRIMARY KEY, name VARCHAR(10) UNIQUE, age INT)"


def load_catalog(engine):
    return json.loads(engine.read(*CATALOG))


def save_catalog(engine, document):
    write(engine.path(*CATALOG), json.dumps(document).encode())


# ---------------------------------------------------------------- damaged catalog

def truncated(content):
    return content[: len(content) // 2]


@pytest.mark.parametrize("which,damage,message", [
    (CATALOG, lambda c: b"", "Failed to load file: ./db/d.tovel.db"),
    (CATALOG, truncated, "Failed to load file: ./db/d.tovel.db"),
    (CATALOG, lambda c: b"\x00\xff{not json", "Failed to load file: ./db/d.tovel.db"),
    (META, lambda c: b"", "Key 'current_db' not found"),
    (META, lambda c: c[:-3], "Invalid format in meta file"),
    (META, lambda c: b"\xff\xfe garbage", "Key 'current_db' not found"),
], ids=["catalog-empty", "catalog-truncated", "catalog-garbage",
        "meta-empty", "meta-truncated", "meta-garbage"])
def test_damaged_catalog_fails_init_clearly_and_reopens_once_repaired(engine, which, damage, message):
    setup_t(engine)
    original = engine.read(*which)
    write(engine.path(*which), damage(original))

    damaged = engine.run([{"init": True}], init=False)
    assert damaged.results == ["RuntimeError: " + message]

    write(engine.path(*which), original)
    assert engine.run(["SELECT * FROM t;"]).results == [rows(1, 2, 3)]


# ---------------------------------------------------------------- one process per directory

HOLDER = textwrap.dedent(r"""
    import sys, krune
    k = krune.Kestrune()
    k.init()
    print("ready", flush=True)
    sys.stdin.readline()
    print(k.execute("SELECT * FROM t;"), flush=True)
""")


class Holder:
    """An engine process that holds the directory until told to go on."""

    def __init__(self, engine):
        self.proc = subprocess.Popen([sys.executable, "-c", HOLDER], cwd=engine.cwd,
                                     env=engine_env(), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        while self.line(30) != "ready":
            pass  # the index build's diagnostics

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def line(self, seconds):
        try:
            return self.lines.get(timeout=seconds)
        except queue.Empty:
            raise AssertionError("no line from the engine process within %ds" % seconds)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def test_second_process_is_refused_and_first_keeps_working(engine):
    setup_t(engine)
    holder = Holder(engine)
    try:
        second = engine.run([{"init": True}, {"init": True}], init=False)
        refused = ("RuntimeError: Database directory ./db is in use by another process (pid %d)"
                   % holder.proc.pid)
        assert second.results == [refused, refused]

        holder.proc.stdin.write("\n")
        holder.proc.stdin.flush()
        assert holder.line(30) == rows(1, 2, 3)
        assert holder.proc.wait(timeout=30) == 0
    finally:
        holder.stop()


def test_shell_in_a_held_directory_says_why_it_cannot_start(engine):
    setup_t(engine)
    holder = Holder(engine)
    try:
        shell = subprocess.run([sys.executable, "-m", "krune", engine.cwd], env=engine_env(),
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        assert (shell.returncode, shell.stderr) == (
            1, "krune: Database directory ./db is in use by another process (pid %d)\n"
            % holder.proc.pid)
    finally:
        holder.stop()


def test_lock_of_killed_process_does_not_block(engine):
    setup_t(engine)
    holder = Holder(engine)
    holder.proc.send_signal(signal.SIGKILL)
    holder.proc.wait(timeout=30)
    assert engine.run(["SELECT * FROM t;"]).results == [rows(1, 2, 3)]


def test_second_init_in_the_same_process_does_nothing(engine):
    setup_t(engine)
    run = engine.run([{"init": True}, "SELECT * FROM t;", {"init": True}, "SELECT * FROM t;"])
    assert run.results == [None, rows(1, 2, 3), None, rows(1, 2, 3)]


# ---------------------------------------------------------------- full disk

def test_full_disk_during_create_table_leaves_catalog_as_it_was(engine):
    setup_t(engine)
    catalog = engine.read(*CATALOG)
    create_u = "CREATE TABLE u (id INT PRIMARY KEY, v INT);"
    run = engine.run([
        {"file_size_limit": 64},
        create_u,
        {"file_size_limit": None},
        "INSERT INTO u (v) VALUES (5);",
        create_u,
        "INSERT INTO u (v) VALUES (5);",
        "SELECT * FROM u;",
    ])
    assert run.results[1] == error_envelope(" Failed to save DB JSON file")
    assert run.results[3] == error_envelope("the table name u not exist")
    assert run.results[4:] == [SUCCESS, SUCCESS, '[{"id":"1","v":"5"}]']
    assert engine.read(*CATALOG) != catalog

    again = engine.run(["SELECT * FROM u;", "SELECT * FROM t;"])
    assert again.results == ['[{"id":"1","v":"5"}]', rows(1, 2, 3)]


def test_full_disk_during_drop_table_keeps_the_table_whole(engine):
    setup_t(engine)
    catalog = engine.read(*CATALOG)
    run = engine.run([
        {"file_size_limit": 16},
        "DROP TABLE t;",
        {"file_size_limit": None},
        "SELECT * FROM t;",
    ])
    assert run.results[1] == error_envelope("Failed to save updated DB metadata")
    assert run.results[3] == rows(1, 2, 3)
    assert engine.read(*CATALOG) == catalog

    after = engine.run(["SELECT * FROM t;", "DROP TABLE t;", "CREATE TABLE t " + T_COLUMNS + ";",
                        "SELECT * FROM t;"])
    assert after.results == [rows(1, 2, 3), SUCCESS, SUCCESS, "[]"]


def test_interrupted_update_that_cannot_be_finished_is_kept_for_the_next_start(engine):
    setup_t(engine)
    plant_new_record(engine, 4, b"77", b"zed")
    write(base(engine) + ".update", struct.pack("<qq", 0, 4))

    # No byte can be written: finishing the UPDATE fails, and init says so.
    blocked = engine.run([{"file_size_limit": 0}, {"init": True}, {"file_size_limit": None}],
                         init=False)
    assert blocked.results[1].startswith(
        "RuntimeError: vacuum: cannot finish the interrupted UPDATE in ")
    assert leftovers(engine) == ["t.update"]

    run = engine.run(["SELECT * FROM t;"])
    assert run.results == [rows(2, 3, '{"age":"77","id":"4","name":"zed"}')]
    assert leftovers(engine) == []


# ---------------------------------------------------------------- leftovers

def test_create_table_replaces_what_an_earlier_table_of_that_name_left(engine):
    """t was dropped from the catalog, but a kill left its files, an UPDATE
    intent and a vacuum pass's files behind; none of it may reach the new t,
    now or at the next start."""
    setup_t(engine)
    plant_new_record(engine, 4, b"77", b"zed")
    write(base(engine) + ".update", struct.pack("<qq", 0, 4))
    write(base(engine) + ".index.new", b"\x07" * 40)
    write(base(engine) + ".vacuum", b"")
    document = load_catalog(engine)
    document[0]["tables"] = []
    save_catalog(engine, document)

    run = engine.run(["CREATE TABLE t " + T_COLUMNS + ";", "SELECT * FROM t;",
                      "INSERT INTO t (name, age) VALUES ('dee', 19);"])
    assert run.results == [SUCCESS, "[]", SUCCESS]
    assert leftovers(engine) == []

    dee = '[{"age":"19","id":"1","name":"dee"}]'
    assert engine.run(["SELECT * FROM t;"]).results == [dee]


def test_create_database_removes_the_table_folder_a_dropped_database_left(engine):
    setup_t(engine)
    os.unlink(engine.path(*CATALOG))
    run = engine.run(["CREATE DATABASE d;", "USE d;", "CREATE TABLE u (id INT PRIMARY KEY, v INT);",
                      "SELECT * FROM u;"])
    assert run.results == [SUCCESS, SUCCESS, SUCCESS, "[]"]
    assert sorted(os.listdir(engine.path("db", "tables", "d"))) == ["u.data", "u.delete", "u.index"]


def dead_pid():
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def test_start_removes_temporaries_of_interrupted_replacements(engine):
    setup_t(engine)
    catalog = engine.read(*CATALOG)
    write(engine.path("db", "d.tovel.db.krune-tmp"), catalog[:10])
    write(engine.path("db", "current_db.meta.krune-tmp"), b"{")
    stale = engine.path("db.krune-tmp.%d" % dead_pid())
    os.makedirs(os.path.join(stale, "tables"))

    assert engine.run(["SELECT * FROM t;"]).results == [rows(1, 2, 3)]
    assert sorted(os.listdir(engine.path("db"))) == ["current_db.meta", "d.tovel.db", "tables"]
    assert not os.path.exists(stale)
    assert engine.read(*CATALOG) == catalog


def test_first_start_builds_the_tree_whole(engine):
    engine.run([])
    assert sorted(os.listdir(engine.cwd)) == ["db"]
    assert sorted(os.listdir(engine.path("db"))) == ["current_db.meta", "tables"]
    assert engine.read(*META) == b'{"current_db":""}'


# ---------------------------------------------------------------- primary keys

def test_second_primary_key_column_is_refused(engine):
    run = engine.run(["CREATE DATABASE d;", "USE d;",
                      "CREATE TABLE t (a INT PRIMARY KEY, b INT PRIMARY KEY, c VARCHAR(10));",
                      "CREATE TABLE t (a INT PRIMARY KEY, c VARCHAR(10));"])
    assert run.results == [SUCCESS, SUCCESS,
                           error_envelope("A table can have only one PRIMARY KEY column: b"),
                           SUCCESS]


@pytest.mark.parametrize("columns,name", [
    ("id INT PRIMARY KEY, a VARCHAR(5), a INT", "a"),
    ("a INT, b INT, a INT", "a"),
    ("id INT PRIMARY KEY, id VARCHAR(5)", "id"),
    ("a VARCHAR(5) UNIQUE, b INT, a VARCHAR(5) UNIQUE", "a"),
])
def test_two_columns_of_one_name_are_refused(engine, columns, name):
    run = engine.run(["CREATE DATABASE d;", "USE d;", "CREATE TABLE dup (%s);" % columns,
                      "SELECT * FROM dup;", "CREATE TABLE dup (a INT);"])
    assert run.results[2:] == [error_envelope("Duplicate column name: " + name),
                               error_envelope("Failed to read primary key  from index file"), SUCCESS]
    assert [t["name"] for t in load_catalog(engine)[0]["tables"]] == ["dup"]


def test_catalog_with_two_primary_keys_reads_the_same_before_and_after_restart(engine):
    """A catalog edited by hand to hold two primary-key columns: every reader
    and writer of the table files agrees on the record shape."""
    run = engine.run(["CREATE DATABASE d;", "USE d;",
                      "CREATE TABLE t (a INT PRIMARY KEY, c VARCHAR(10));"])
    assert run.results == [SUCCESS] * 3
    document = load_catalog(engine)
    document[0]["tables"][0]["columns"].append(
        {"name": "b", "type": "int", "precision": 0, "constraints": ["primary_key"]})
    save_catalog(engine, document)

    first = engine.run(["INSERT INTO t (c) VALUES ('x');", "INSERT INTO t (c) VALUES ('y');",
                        "SELECT c FROM t;", "statistics count FROM t ON b;"])
    assert first.results == [SUCCESS, SUCCESS, '[{"c":"x"},{"c":"y"}]', "COUNT(b) = 2"]
    second = engine.run(["SELECT c FROM t;", "INSERT INTO t (c) VALUES ('z');",
                         "SELECT b, c FROM t WHERE c = 'z';", "statistics count FROM t ON b;"])
    assert second.results == ['[{"c":"x"},{"c":"y"}]', SUCCESS,
                              '[{"b":"3","c":"z"}]', "COUNT(b) = 3"]
