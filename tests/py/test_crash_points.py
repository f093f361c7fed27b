"""Crash points: a statement is cut short by SIGKILL before each of its file
changes in turn, and a fresh engine process on the directory left behind
must start and find every object either as it was before the statement or
as the statement left it, and usable.

For each scenario:
  1. a normal engine process prepares the directory (setup statements);
  2. a counting run on a copy executes the statement with the preloaded
     library counting the calls that change ./db, ./keys, ./fastindicator or
     ./faststrategy, io_uring writes included (crashpoint/crash_preload.c);
     its end state must be the statement's "after" state;
  3. for every n in 1..count a copy of the prepared directory gets a run
     that is killed just before change n, then a checker process (no
     preload) calls init() on it and checks the invariant.
The start-up vacuum is a scenario too: its armed run arms before init().
A scenario marked torn also cuts the write it is killed on in half
(KRUNE_CRASH_TORN=1), as a kill between two pages of a longer write does.
Each failure names the scenario, the kill point n, the call it came before
and what the checker found.

The library's own counting is tested first: a kill point it misses is a
crash never tried.
"""

import concurrent.futures
import json
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import time
from dataclasses import dataclass, field, replace
from typing import Callable, Optional

import pytest

from conftest import SUCCESS, T_SETUP, engine_env, error_envelope, tick_packet

HERE = os.path.dirname(os.path.abspath(__file__))
SESSION = os.path.join(HERE, "crashpoint", "engine_session.py")
PRELOAD_SOURCE = os.path.join(HERE, "crashpoint", "crash_preload.c")
REPLY_TIMEOUT = 30
WORKERS = 2


# ---------------------------------------------------------------- processes

@pytest.fixture(scope="session")
def crash_preload(tmp_path_factory):
    """The crash-point library, built with the system C compiler."""
    cc = shutil.which("cc")
    assert cc, "the crash-point tests need a C compiler named cc on PATH"
    out = str(tmp_path_factory.mktemp("crashpoint") / "crash_preload.so")
    build = subprocess.run([cc, "-shared", "-fPIC", "-O1", "-Wall", "-o", out, PRELOAD_SOURCE, "-ldl"],
                           capture_output=True, text=True, timeout=120)
    assert build.returncode == 0, "building the crash-point library failed:\n" + build.stderr
    return out


def read_calls(log, cwd):
    """The logged calls, with the directory shown as '.'."""
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [line.rstrip("\n").replace(os.path.realpath(cwd) + "/", "./") for line in f]


class Broken(Exception):
    """An invariant that does not hold on a directory."""


class Session:
    """An engine process (crashpoint/engine_session.py) working in `cwd`."""

    def __init__(self, cwd, stderr_path, preload=None, log=None, torn=False, journal=False):
        env = engine_env()
        env.pop("LD_PRELOAD", None)
        env.pop("KRUNE_CRASH_LOG", None)
        env.pop("KRUNE_CRASH_TORN", None)
        env.pop("KRUNE_CRASH_JOURNAL", None)
        if preload:
            env["LD_PRELOAD"] = preload
            env["KRUNE_CRASH_LOG"] = log
            if torn:
                env["KRUNE_CRASH_TORN"] = "1"
            if journal:
                env["KRUNE_CRASH_JOURNAL"] = "1"
        self.stderr_path = stderr_path
        with open(stderr_path, "wb") as err:
            self.proc = subprocess.Popen([sys.executable, SESSION], cwd=cwd, env=env,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
        self.pending = b""

    def request(self, **request):
        """The reply to `request`, or None when the process ended first."""
        try:
            self.proc.stdin.write((json.dumps(request) + "\n").encode())
            self.proc.stdin.flush()
        except BrokenPipeError:
            return None
        deadline = time.monotonic() + REPLY_TIMEOUT
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                self.proc.kill()
                self.proc.wait()
                raise Broken("no reply to %r within %d s" % (request, REPLY_TIMEOUT))
            if select.select([fd], [], [], left)[0]:
                chunk = os.read(fd, 65536)
                if not chunk:
                    return None
                self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return json.loads(line)

    def finish(self):
        """Closes standard input and returns the exit status."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            return self.proc.wait(timeout=REPLY_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Broken("the engine process did not end within %d s" % REPLY_TIMEOUT)
        finally:
            self.proc.stdout.close()

    def stderr_tail(self):
        with open(self.stderr_path, "rb") as f:
            return f.read()[-1500:].decode(errors="replace")

    def execute(self, text):
        reply = self.request(op="execute", text=text)
        if reply is None:
            rc = self.proc.wait()
            raise Broken("the engine process ended (status %s) running %r; stderr:\n%s"
                         % (rc, text, self.stderr_tail()))
        return reply["result"]


def is_error(result):
    return result.startswith('{"success": false')


def expect(session, statement, wanted, what):
    got = session.execute(statement)
    if got != wanted:
        raise Broken("%s: %s answered %r, wanted %r" % (what, statement, got, wanted))
    return got


def select_rows(session, table, what):
    """What SELECT * FROM `table` answered, and its rows as dicts."""
    got = session.execute("SELECT * FROM %s;" % table)
    try:
        rows = json.loads(got)
        assert isinstance(rows, list) and all(isinstance(r, dict) for r in rows)
    except (ValueError, AssertionError):
        raise Broken("%s: SELECT * FROM %s answered %r" % (what, table, got)) from None
    return got, rows


# ---------------------------------------------------------------- the library itself
# What it counts, checked with plain Python file calls in a preloaded
# interpreter.

PRELOADED = """
import ctypes, os, sys, threading
crash = ctypes.CDLL(None)
crash.krune_crash_arm.argtypes = [ctypes.c_long]
crash.krune_crash_count.restype = ctypes.c_long
libc = crash
libc.fopen.restype = ctypes.c_void_p
libc.fclose.argtypes = [ctypes.c_void_p]
def fopen(path, mode):
    libc.fclose(libc.fopen(path.encode(), mode.encode()))
def create(path):
    os.close(os.open(path, os.O_WRONLY | os.O_CREAT, 0o644))
crash.krune_crash_arm(int(sys.argv[1]))
exec(sys.argv[2])
crash.krune_crash_arm(-1)
print(crash.krune_crash_count())
"""


def preloaded(cwd, preload, n, action, **extra_env):
    log = os.path.join(cwd, "..", "calls.log")
    env = dict(os.environ, LD_PRELOAD=preload, KRUNE_CRASH_LOG=log, **extra_env)
    proc = subprocess.run([sys.executable, "-c", PRELOADED, str(n), action], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=60)
    return proc, read_calls(log, cwd)


@pytest.fixture
def files_dir(tmp_path):
    cwd = tmp_path / "work"
    for folder in ("db/sub", "dbx", "other", "keys", "keysx", "fastindicator", "faststrategy"):
        (cwd / folder).mkdir(parents=True)
    for name in ("db/f", "db/sub/g", "dbx/f", "outside", "keys/k"):
        (cwd / name).write_bytes(b"old")
    return str(cwd)


@pytest.mark.parametrize("action, counted", [
    pytest.param("create('db/a')", ["open ./db/a"], id="relative"),
    pytest.param("create('./db/sub/../a')", ["open ./db/a"], id="dot and dotdot inside"),
    pytest.param("create('other/../db/a')", ["open ./db/a"], id="dotdot into db"),
    pytest.param("create(os.getcwd() + '/db/a')", ["open ./db/a"], id="absolute"),
    pytest.param("create('keys/a'); create('fastindicator/a.cpp'); create('faststrategy/a.hpp')",
                 ["open ./keys/a", "open ./fastindicator/a.cpp", "open ./faststrategy/a.hpp"],
                 id="keys and definition folders"),
    pytest.param("create('keysx/a'); create('fastindicators')", [], id="siblings of the other folders"),
    pytest.param("create('db/../a')", [], id="dotdot out of db"),
    pytest.param("create('dbx/a')", [], id="sibling dbx"),
    pytest.param("create('outside2')", [], id="outside"),
    pytest.param("os.close(os.open('db/f', os.O_RDONLY))", [], id="read-only open"),
    pytest.param("os.close(os.open('db/f', os.O_WRONLY | os.O_TRUNC))", ["open ./db/f"],
                 id="open with O_TRUNC"),
    pytest.param("fd = os.open('db/f', os.O_WRONLY); os.write(fd, b'x'); os.pwrite(fd, b'y', 2); "
                 "os.writev(fd, [b'z']); os.ftruncate(fd, 1); os.close(fd)",
                 ["write ./db/f", "pwrite ./db/f", "writev ./db/f", "ftruncate ./db/f"],
                 id="descriptor calls"),
    pytest.param("fd = os.open('dbx/f', os.O_WRONLY); os.write(fd, b'x'); os.close(fd); "
                 "r, w = os.pipe(); os.write(w, b'x'); os.write(2, b'')", [],
                 id="descriptors outside db"),
    pytest.param("os.truncate('db/f', 0); os.truncate('dbx/f', 0)", ["truncate ./db/f"],
                 id="truncate"),
    pytest.param("fopen('db/f', 'r'); fopen('db/f', 'rb'); fopen('dbx/f', 'w')", [],
                 id="fopen read modes"),
    pytest.param("fopen('db/f', 'w'); fopen('db/f', 'ab'); fopen('db/f', 'r+')",
                 ["fopen ./db/f", "fopen ./db/f", "fopen ./db/f"], id="fopen write modes"),
    pytest.param("os.rename('outside', 'db/in'); os.rename('db/in', 'dbx/out'); "
                 "os.rename('dbx/out', 'other/x')",
                 ["rename ./outside ./db/in", "rename ./db/in ./dbx/out"], id="rename"),
    pytest.param("d = os.open('db', os.O_RDONLY); "
                 "os.close(os.open('h', os.O_WRONLY | os.O_CREAT, dir_fd=d)); "
                 "os.unlink('h', dir_fd=d); os.mkdir('m', dir_fd=d); "
                 "os.rename('m', 'n', src_dir_fd=d, dst_dir_fd=d)",
                 ["open ./db/h", "unlink ./db/h", "mkdir ./db/m", "rename ./db/m ./db/n"],
                 id="calls relative to a folder descriptor"),
    pytest.param("os.mkdir('db/m'); os.rmdir('db/m'); os.unlink('db/f'); os.remove('db/sub/g'); "
                 "os.mkdir('other/m')",
                 ["mkdir ./db/m", "rmdir ./db/m", "unlink ./db/f", "unlink ./db/sub/g"],
                 id="mkdir rmdir unlink"),
    pytest.param("libc.remove(b'db/sub/g'); libc.remove(b'db/sub'); libc.remove(b'outside')",
                 ["remove ./db/sub/g", "remove ./db/sub"], id="remove"),
    pytest.param("t = threading.Thread(target=create, args=('db/a',)); t.start(); t.join()",
                 ["open ./db/a"], id="another thread"),
])
def test_library_counts_the_changes_in_watched_folders_only(action, counted, files_dir, crash_preload):
    proc, calls = preloaded(files_dir, crash_preload, 0, action)
    assert proc.returncode == 0, proc.stderr
    assert int(proc.stdout) == len(counted), calls
    assert len(calls) == len(counted), calls
    for i, (call, wanted) in enumerate(zip(calls, counted), 1):
        number, name, paths = call.split(" ", 2)
        wanted_name, wanted_paths = wanted.split(" ", 1)
        # the C library may be reached as open, open64, openat, fopen64, renameat, ...
        assert (int(number), name.startswith(wanted_name), paths) == (i, True, wanted_paths), calls


@pytest.mark.parametrize("journal, counted", [
    pytest.param("0", [], id="journal not asked for"),
    pytest.param("1", ["open ./logging.txt", "pwrite ./logging.txt", "ftruncate ./logging.txt"], id="journal"),
])
def test_library_counts_the_journal_when_asked(files_dir, crash_preload, journal, counted):
    action = ("fd = os.open('logging.txt', os.O_RDWR | os.O_CREAT); os.pwrite(fd, b'x', 0); "
              "os.ftruncate(fd, 0); os.close(fd); create('other/logging.txt'); create('logging.txt.x')")
    proc, calls = preloaded(files_dir, crash_preload, 0, action, KRUNE_CRASH_JOURNAL=journal)
    assert proc.returncode == 0, proc.stderr
    assert len(calls) == len(counted), calls
    for call, wanted in zip(calls, counted):
        _, name, path = call.split(" ", 2)
        wanted_name, wanted_path = wanted.split(" ")
        assert name.startswith(wanted_name) and path == wanted_path, calls  # open64, pwrite64, ...


def test_library_kills_before_the_armed_change(files_dir, crash_preload):
    proc, calls = preloaded(files_dir, crash_preload, 2,
                            "create('db/k1'); print('x', flush=True); create('dbx/k'); "
                            "create('db/k2'); create('db/k3')")
    assert proc.returncode == -signal.SIGKILL, (proc.returncode, proc.stderr)
    assert proc.stdout == "x\n"
    assert [c.replace("open64", "open") for c in calls] == ["1 open ./db/k1", "2 open ./db/k2 KILL"]
    assert sorted(os.listdir(os.path.join(files_dir, "db"))) == ["f", "k1", "sub"]


@pytest.mark.parametrize("action, left", [
    pytest.param("fd = os.open('db/f', os.O_WRONLY | os.O_APPEND); os.write(fd, b'123456')",
                 b"old123", id="write"),
    pytest.param("fd = os.open('db/f', os.O_WRONLY); os.pwrite(fd, b'abcd', 5)", b"old\0\0ab", id="pwrite"),
    pytest.param("fd = os.open('keys/k', os.O_WRONLY); os.write(fd, b'x')", b"old", id="one byte"),
])
def test_library_tears_the_armed_write_in_half(files_dir, crash_preload, action, left):
    env_torn = dict(os.environ, KRUNE_CRASH_TORN="1")
    path = "keys/k" if "keys/k" in action else "db/f"
    proc = subprocess.run([sys.executable, "-c", PRELOADED, "1", action], cwd=files_dir,
                          env=dict(env_torn, LD_PRELOAD=crash_preload), capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == -signal.SIGKILL, (proc.returncode, proc.stderr)
    with open(os.path.join(files_dir, path), "rb") as f:
        assert f.read() == left


# ---------------------------------------------------------------- fixtures of rows

def rows_text(rows):
    """The SELECT * text of rows given as dicts of column -> value."""
    return json.dumps([{k: str(v) for k, v in sorted(row.items())} for row in rows],
                      separators=(",", ":"))


def t_row(id, name, age):
    return {"id": id, "name": name, "age": age}


T_ROWS = [t_row(1, "ann", 30), t_row(2, "bob", 41), t_row(3, "cy", 25)]
T_TEXT = rows_text(T_ROWS)
T_CREATE = "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(10) UNIQUE, age INT);"
# The same rows in a table without UNIQUE: nothing refuses a row stored twice.
N_SETUP = ["CREATE DATABASE d;", "USE d;", "CREATE TABLE n (id INT PRIMARY KEY, name VARCHAR(10), age INT);"] + [
    "INSERT INTO n (name, age) VALUES ('%s', %d);" % (r["name"], r["age"]) for r in T_ROWS]
CODES_COLUMNS = "(id INT PRIMARY KEY, code INT UNIQUE, note VARCHAR(8))"
CODE_ROWS = [{"id": 1, "code": 7, "note": "x"}, {"id": 2, "code": 8, "note": "y"}]
CODE_TEXT = rows_text(CODE_ROWS)


def codes_table(name):
    return ["CREATE TABLE %s %s;" % (name, CODES_COLUMNS),
            "INSERT INTO %s (code, note) VALUES (7, 'x');" % name,
            "INSERT INTO %s (note, code) VALUES ('y', 8);" % name]


TWO_DATABASES = T_SETUP + ["CREATE DATABASE e;", "USE e;"] + codes_table("w") + ["USE d;"]


# ---------------------------------------------------------------- invariants
# Each check runs in a checker process whose init() succeeded, returns which
# state it found (compared with the scenario's before/after states on the
# prepared and the unarmed directories) and raises Broken otherwise.

def fresh_table_works(s, table, what):
    """A table created just now (t, or one of CODES_COLUMNS) is empty,
    numbers its rows from 1 and keeps UNIQUE."""
    expect(s, "SELECT * FROM %s;" % table, "[]", what + ", the new table " + table)
    if table == "t":
        expect(s, "INSERT INTO t (name, age) VALUES ('zed', 5);", SUCCESS, what)
        expect(s, "SELECT * FROM t;", rows_text([t_row(1, "zed", 5)]), what)
        expect(s, "INSERT INTO t (name, age) VALUES ('zed', 6);",
               error_envelope("duplicate value for unique column name"), what)
    else:
        expect(s, "INSERT INTO %s (code, note) VALUES (7, 'x');" % table, SUCCESS, what)
        expect(s, "SELECT * FROM %s;" % table, rows_text(CODE_ROWS[:1]), what)
        expect(s, "INSERT INTO %s (code, note) VALUES (7, 'z');" % table,
               error_envelope("duplicate value for unique column code"), what)


def check_create_database(s, cwd):
    expect(s, "USE d;", SUCCESS, "database d")
    expect(s, "SELECT * FROM t;", T_TEXT, "table t of database d")
    used = s.execute("USE e;")
    if used == SUCCESS:
        state = "after"
        got = s.execute("SELECT * FROM t;")
        if not is_error(got):
            raise Broken("the new database e answers SELECT * FROM t with %r" % got)
    elif used == error_envelope("Database does not exist: e"):
        state = "before"
        expect(s, "CREATE DATABASE e;", SUCCESS, "database e absent")
        expect(s, "USE e;", SUCCESS, "database e created again")
    else:
        raise Broken("USE e answered %r: neither absent nor present" % used)
    expect(s, "CREATE TABLE z " + CODES_COLUMNS + ";", SUCCESS, "database e (%s)" % state)
    fresh_table_works(s, "z", "database e (%s)" % state)
    expect(s, "USE d;", SUCCESS, "database d afterwards")
    expect(s, "SELECT * FROM t;", T_TEXT, "table t of database d afterwards")
    return state


def check_use(s, cwd):
    t = s.execute("SELECT * FROM t;")
    w = s.execute("SELECT * FROM w;")
    if t == T_TEXT and is_error(w):
        state = "d"
    elif w == CODE_TEXT and is_error(t):
        state = "e"
    else:
        raise Broken("the current database is neither d nor e with its catalog loaded: "
                     "SELECT * FROM t answered %r, SELECT * FROM w answered %r" % (t, w))
    expect(s, "USE d;", SUCCESS, "database d")
    expect(s, "SELECT * FROM t;", T_TEXT, "table t of database d")
    expect(s, "USE e;", SUCCESS, "database e")
    expect(s, "SELECT * FROM w;", CODE_TEXT, "table w of database e")
    return state


def check_create_table(s, cwd):
    expect(s, "SELECT * FROM t;", T_TEXT, "table t beside u")
    got = s.execute("SELECT * FROM u;")
    if got == "[]":
        state = "after"
    elif is_error(got):
        state = "before"
        expect(s, "CREATE TABLE u " + CODES_COLUMNS + ";", SUCCESS,
               "table u absent (SELECT answered %r)" % got)
        expect(s, "SELECT * FROM u;", "[]", "table u created again")
    else:
        raise Broken("SELECT * FROM u answered %r: u is neither absent nor empty" % got)
    fresh_table_works(s, "u", "table u (%s)" % state)
    expect(s, "SELECT * FROM t;", T_TEXT, "table t beside u afterwards")
    return state


def check_rows_usable(s, rows, what, table="t", unique=True):
    """The table takes a new row under a new row ID and, with its UNIQUE
    name, still refuses a duplicate name."""
    expect(s, "INSERT INTO %s (name, age) VALUES ('eve', 50);" % table, SUCCESS, what)
    _, now = select_rows(s, table, what + " after INSERT")
    old_ids = [int(r["id"]) for r in rows]
    new = [r for r in now if r not in rows]
    kept = [r for r in now if r in rows]
    if kept != rows or len(new) != 1 or new[0]["name"] != "eve" or new[0]["age"] != "50":
        raise Broken("%s: after INSERT of eve, SELECT * FROM %s gave %r (before it: %r)" % (what, table, now, rows))
    ids = [int(r["id"]) for r in now]
    if len(set(ids)) != len(ids) or int(new[0]["id"]) <= max(old_ids, default=0):
        raise Broken("%s: eve got row ID %s beside %r" % (what, new[0]["id"], old_ids))
    if not unique:
        return
    names = {r["name"] for r in now}
    for name in ("ann", "cy"):
        wanted = (error_envelope("duplicate value for unique column name") if name in names
                  else SUCCESS)
        expect(s, "INSERT INTO %s (name, age) VALUES ('%s', 1);" % (table, name), wanted,
               "%s (UNIQUE name with %s %s)" % (what, name, "present" if name in names else "absent"))


def check_insert_into(table, unique, name="dee"):
    def check(s, cwd):
        got, rows = select_rows(s, table, "table " + table)
        if got == T_TEXT:
            state = "before"
        elif got == rows_text(T_ROWS + [t_row(4, name, 19)]):
            state = "after"
        else:
            raise Broken("SELECT * FROM %s answered %r: the row %s is neither absent nor whole once"
                         % (table, got, name))
        check_rows_usable(s, rows, "table %s (%s)" % (table, state), table, unique)
        return state
    return check


def check_rows_changed(s, old, new, table="t", unique=True):
    """Each row of the table is in its old state (same row ID) or its new one
    (a row ID past the old ones, for UPDATE; absent, for DELETE), none lost or
    doubled."""
    got, rows = select_rows(s, table, "table " + table)
    by_name = {}
    for row in rows:
        if row["name"] in by_name:
            raise Broken("row %s appears twice: %s" % (row["name"], got))
        by_name[row["name"]] = row
    states = set()
    for before in old:
        name = before["name"]
        now = by_name.pop(name, None)
        old_text = {k: str(v) for k, v in before.items()}
        if now == old_text:
            states.add("before" if name in new else "untouched")
            continue
        if name not in new:
            raise Broken("row %s is %r, wanted it unchanged as %r: %s" % (name, now, old_text, got))
        wanted = new[name]
        if wanted is None and now is None:
            states.add("after")
        elif (wanted is not None and now is not None and now["age"] == str(wanted)
              and int(now["id"]) > max(row["id"] for row in old)):
            states.add("after")
        else:
            raise Broken("row %s is %r: neither its old state %r nor its new one (%s): %s"
                         % (name, now, old_text, "deleted" if wanted is None else "age %s" % wanted, got))
    if by_name:
        raise Broken("rows that were never there: %r in %s" % (sorted(by_name), got))
    if new and any(v is not None for v in new.values()):
        # An UPDATE run twice gives its rows new row IDs twice: the row IDs
        # of the updated rows follow the old ones directly.
        moved = sorted(int(r["id"]) for r in rows if r["name"] in new)
        top = max(row["id"] for row in old)
        if moved and moved[0] > top and moved != list(range(top + 1, top + 1 + len(moved))):
            raise Broken("the updated rows have row IDs %r after %d: updated more than once" % (moved, top))
    states.discard("untouched")
    state = states.pop() if len(states) == 1 else "mixed"
    check_rows_usable(s, rows, "table %s (%s)" % (table, state), table, unique)
    return state


def check_update_of(table, unique):
    return lambda s, cwd: check_rows_changed(s, T_ROWS, {"ann": 99, "bob": 99}, table, unique)


def check_delete_of(table, unique):
    return lambda s, cwd: check_rows_changed(s, T_ROWS, {"ann": None, "bob": None}, table, unique)


def check_drop_table(s, cwd):
    expect(s, "SELECT * FROM keep;", CODE_TEXT, "table keep")
    got = s.execute("SELECT * FROM t;")
    if got == T_TEXT:
        state = "before"
        check_rows_usable(s, json.loads(got), "table t (before)")
    elif is_error(got):
        state = "after"
        expect(s, T_CREATE, SUCCESS, "table t absent (SELECT answered %r)" % got)
        fresh_table_works(s, "t", "table t created again")
    else:
        raise Broken("SELECT * FROM t answered %r: t is neither whole nor absent" % got)
    expect(s, "SELECT * FROM keep;", CODE_TEXT, "table keep afterwards")
    return state


def check_drop_database(dropped, table, create, rows, other, other_table, other_rows):
    def check(s, cwd):
        expect(s, "USE %s;" % other, SUCCESS, "database " + other)
        expect(s, "SELECT * FROM %s;" % other_table, other_rows,
               "table %s of database %s" % (other_table, other))
        used = s.execute("USE %s;" % dropped)
        if used == SUCCESS:
            state = "before"
            expect(s, "SELECT * FROM %s;" % table, rows,
                   "database %s still there, its table %s" % (dropped, table))
        elif used == error_envelope("Database does not exist: " + dropped):
            state = "after"
            what = "database %s created again" % dropped
            expect(s, "CREATE DATABASE %s;" % dropped, SUCCESS, "database %s absent" % dropped)
            expect(s, "USE %s;" % dropped, SUCCESS, what)
            got = s.execute("SELECT * FROM %s;" % table)
            if not is_error(got):
                raise Broken("%s: SELECT * FROM %s answered %r" % (what, table, got))
            expect(s, create, SUCCESS, what)
            fresh_table_works(s, table, what)
        else:
            raise Broken("USE %s answered %r: neither present nor absent" % (dropped, used))
        expect(s, "USE %s;" % other, SUCCESS, "database %s afterwards" % other)
        expect(s, "SELECT * FROM %s;" % other_table, other_rows,
               "table %s of database %s afterwards" % (other_table, other))
        return state
    return check


VACUUM_ROWS = [t_row(1, "ann", 30), t_row(4, "cy", 26)]


def check_vacuum(s, cwd):
    expect(s, "SELECT * FROM t;", rows_text(VACUUM_ROWS), "live rows of t")
    folder = os.path.join(cwd, "db", "tables", "d")
    left = sorted(f for f in os.listdir(folder) if f.endswith((".new", ".vacuum", ".update")))
    if left:
        raise Broken("files left over after init(): %r" % left)
    sizes = {suffix: os.path.getsize(os.path.join(folder, "t" + suffix))
             for suffix in (".index", ".data", ".delete")}
    if sizes[".delete"] != len(VACUUM_ROWS):
        raise Broken("t.delete holds %d flags for %d live rows" % (sizes[".delete"], len(VACUUM_ROWS)))
    expect(s, "INSERT INTO t (name, age) VALUES ('bob', 50);", SUCCESS, "deleted name bob")
    expect(s, "SELECT * FROM t;", rows_text(VACUUM_ROWS + [t_row(5, "bob", 50)]), "table t")
    expect(s, "INSERT INTO t (name, age) VALUES ('cy', 1);",
           error_envelope("duplicate value for unique column name"), "UNIQUE name")
    return "vacuumed"


# The files of the later subsystems: definition files, API keys, batch
# records. Each is whole or absent after a kill, and the next start leaves no
# temporary behind.

DEFINITION_SOURCES = {"src/sma.txt": b"sma definition\n" * 40, "src/ema.txt": b"ema definition\n" * 40}
DEFINITIONS = {
    "indicator": dict(folder="fastindicator", extension=".cpp", statement="ADD HFT INDICATOR FROM FILE",
                      exists=lambda: error_envelope("indicator with base name  ema  already exist ")),
    # Its failures leave the dispatcher: execute answers "Error\n".
    "strategy": dict(folder="faststrategy", extension=".hpp", statement="ADD STRATEGY FROM FILE",
                     exists=lambda: "Error\n"),
}


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def check_definition(kind):
    k = DEFINITIONS[kind]

    def check(s, cwd):
        folder = os.path.join(cwd, k["folder"])
        names = sorted(os.listdir(folder))
        sma, ema = "sma" + k["extension"], "ema" + k["extension"]
        if names not in ([sma], [ema, sma]):
            raise Broken("%s holds %r after init(): a temporary left, or a definition lost" % (k["folder"], names))
        if read_bytes(os.path.join(folder, sma)) != DEFINITION_SOURCES["src/sma.txt"]:
            raise Broken("the stored definition %s changed" % sma)
        statement = "%s 'src/ema.txt';" % k["statement"]
        if ema in names:
            if read_bytes(os.path.join(folder, ema)) != DEFINITION_SOURCES["src/ema.txt"]:
                raise Broken("%s is there but not whole: %r" % (ema, read_bytes(os.path.join(folder, ema))[:80]))
            expect(s, statement, k["exists"](), "the stored definition %s is known" % ema)
            return "after"
        expect(s, statement, SUCCESS, "%s absent, stored again" % ema)
        if read_bytes(os.path.join(folder, ema)) != DEFINITION_SOURCES["src/ema.txt"]:
            raise Broken("%s stored again is not whole" % ema)
        return "before"
    return check


OLD_KEY, NEW_KEY = "old-key-" + "a" * 40, "new-key-" + "b" * 40


def check_api_key(s, cwd):
    keys = os.path.join(cwd, "keys")
    names = sorted(os.listdir(keys))
    if names != ["binance"]:
        raise Broken("./keys holds %r after init(): a temporary left, or the key lost" % names)
    path = os.path.join(keys, "binance")
    content = read_bytes(path).decode(errors="replace")
    if content not in (OLD_KEY, NEW_KEY):
        raise Broken("./keys/binance holds %r: neither key whole" % content)
    if os.stat(path).st_mode & 0o777 != 0o600:
        raise Broken("./keys/binance has mode %o" % (os.stat(path).st_mode & 0o777))
    expect(s, "SET BINANCE API_KEY 'third-key';", SUCCESS, "a key stored again")
    if read_bytes(path) != b"third-key" or sorted(os.listdir(keys)) != ["binance"]:
        raise Broken("storing a key again left %r" % sorted(os.listdir(keys)))
    return "after" if content == NEW_KEY else "before"


TICK_SETUP = ["CREATE DATABASE d;", "USE d;",
              "CREATE HFT TABLE k (bid DOUBLE PRECISION 8, ask DOUBLE PRECISION 8) SYMBOL 3;"]
TICK_DATA = os.path.join("db", "tables", "d", "k.data")
# Two columns, no top of book; 8 bytes more with the receive time first.
TICK_RECORD = {False: 16, True: 24}


def enable_k(stamped):
    return "ENABLE BATCH WRITING ON TABLE 'k' TICKS 2%s;" % (" WITH TIMESTAMPS" if stamped else "")


def tick_row(n):
    return (10 * n, -n)


def send_ticks(s, numbers):
    reply = s.request(op="send", datagrams=[tick_packet(3, *tick_row(n)).hex() for n in numbers])
    if reply is None:
        return None
    return reply


def await_feed_listening(s, what):
    """Until the engine's feed counts a packet (one for a slot without a
    table): init() returns before the receiver has bound its socket, and a
    datagram sent before that is lost."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if s.request(op="send", datagrams=[tick_packet(99, 1).hex()]) is None:
            raise Broken("%s: the engine process ended" % what)
        if json.loads(s.execute("FETCH FEED;"))["packets"] >= 1:
            return
        time.sleep(0.05)
    raise Broken("%s: the feed counted no packet within 20 s" % what)


def write_batch_records(stamped):
    """ENABLE BATCH WRITING (WITH TIMESTAMPS when `stamped`), then eight
    packets: four records, each written through io_uring by the packet
    parser."""
    def write(s):
        reply = s.request(op="execute", text=enable_k(stamped))
        if reply is None or reply != {"result": SUCCESS}:
            return reply
        try:
            await_feed_listening(s, "the armed run")
        except Broken:
            return None
        if send_ticks(s, range(1, 9)) is None:
            return None
        waited = s.request(op="wait_size", path=TICK_DATA, size=4 * TICK_RECORD[stamped], timeout=20)
        if waited is None:
            return None
        whole = waited["size"] == 4 * TICK_RECORD[stamped]
        return {"result": SUCCESS} if whole else {"result": "size %r" % waited}
    return write


def tick_records(cwd, what, stamped):
    """The records of k as read_ticks gives them (values, and receive times
    in ns when `stamped`), after checking them against the whole records in
    the file; and the length of a partial one after them."""
    import krune
    data = read_bytes(os.path.join(cwd, TICK_DATA))
    length = TICK_RECORD[stamped]
    whole, partial = divmod(len(data), length)
    words = [struct.unpack("=%dq" % (length // 8), data[i * length:(i + 1) * length]) for i in range(whole)]
    in_file = [w[-2:] for w in words]
    times = [w[0] for w in words] if stamped else []
    try:
        table = krune.read_ticks(cwd, "d", "k")
    except Exception as e:  # a reader that refuses the file is the finding
        raise Broken("%s: read_ticks raised %s: %s" % (what, type(e).__name__, e))
    read = list(zip(table.column("bid").to_pylist(), table.column("ask").to_pylist()))
    if read != in_file:
        raise Broken("%s: read_ticks gave %r, the file's whole records are %r" % (what, read, in_file))
    if stamped:
        # Before ENABLE BATCH WRITING committed, the table has no receive
        # times yet (and no records).
        stamps = table.column_names[0] == "ts"
        read_times = table.column("ts").cast("int64").to_pylist() if stamps else []
        if read_times != times:
            raise Broken("%s: read_ticks gave the times %r, the file holds %r" % (what, read_times, times))
        if any(b < a for a, b in zip(times, times[1:])) or any(t < 10 ** 18 for t in times):
            raise Broken("%s: the receive times %r are not increasing times of this century" % (what, times))
    return in_file, partial


def check_batch_records(stamped):
    def check(s, cwd):
        records, partial = tick_records(cwd, "after the kill", stamped)
        written = [tick_row(n) for n in range(2, 9, 2)]
        if records != written[:len(records)]:
            raise Broken("the records %r are not the first of %r" % (records, written))
        catalog = json.loads(read_bytes(os.path.join(cwd, "db", "d.tovel.db")))[0]
        record = next(t for t in catalog["tables"] if t["name"] == "k")
        enabled = record.get("ticks")
        if enabled not in (None, 2):
            raise Broken("the catalog's ticks of k is %r" % enabled)
        if enabled is not None and record.get("timestamps") != (1 if stamped else None):
            raise Broken("the catalog's timestamps of k is %r" % record.get("timestamps"))
        if enabled is None:
            if records:
                raise Broken("records %r written, but the catalog never held the interval" % records)
            expect(s, enable_k(stamped), SUCCESS, "batch writing off after the kill")
        # Records written after the restart follow the whole ones.
        await_feed_listening(s, "after the restart")
        send_ticks(s, range(101, 105))
        wanted = records + [tick_row(102), tick_row(104)]
        s.request(op="wait_size", path=TICK_DATA, size=len(wanted) * TICK_RECORD[stamped], timeout=20)
        after, left = tick_records(cwd, "after the restart", stamped)
        if after != wanted or left:
            raise Broken("after the restart (a partial record of %d bytes before it) the file holds %r "
                         "and %d more bytes, wanted %r" % (partial, after, left, wanted))
        if not records:
            return "before"
        return "after" if len(records) == len(written) else "mixed"
    return check


# A tick table's slot through DROP TABLE, DROP DATABASE and a take-over by
# a table of another shape, each while batch records are written: after a
# kill the next init() binds symbol 3 to exactly one table (the last one the
# catalog lists there) or to none, and packets reach that table's file with
# its own record length.

TAKE_OVER = ("CREATE HFT TABLE u (a DOUBLE PRECISION 8, b DOUBLE PRECISION 8, c DOUBLE PRECISION 8) "
             "SYMBOL 3;")
LIFECYCLE_SETUP = TICK_SETUP + ["ENABLE BATCH WRITING ON TABLE 'k' TICKS 1;"]
TICK_SHAPES = {"k": ("bid", "ask"), "u": ("a", "b", "c")}


def tick_lifecycle(statement, then):
    """Two records of k, the statement, then packets of `then` values each
    (none for 0): the armed run's steps."""
    def run(s):
        try:
            await_feed_listening(s, "the armed run")
        except Broken:
            return None
        if s.request(op="send", datagrams=[tick_packet(3, *tick_row(n)).hex() for n in (1, 2)]) is None:
            return None
        if s.request(op="wait_size", path=TICK_DATA, size=2 * TICK_RECORD[False], timeout=20) is None:
            return None
        reply = s.request(op="execute", text=statement)
        if reply != {"result": SUCCESS} or not then:
            return reply
        rows = [tuple(100 * n + i for i in range(then)) for n in (1, 2)]
        if s.request(op="send", datagrams=[tick_packet(3, *r).hex() for r in rows]) is None:
            return None
        waited = s.request(op="wait_size", path=os.path.join("db", "tables", "d", "u.data"),
                           size=2 * 8 * then, timeout=20)
        return None if waited is None else reply
    return run


def check_slot_binding(s, cwd):
    """Which table holds symbol 3 after init(), checked with a packet of its
    shape: "before" (k), "after" for a take-over (u), "dropped" (none)."""
    import krune
    catalog_path = os.path.join(cwd, "db", "d.tovel.db")
    current = json.loads(read_bytes(os.path.join(cwd, "db", "current_db.meta")))["current_db"]
    tables = []
    if os.path.exists(catalog_path) and current == "d":
        tables = [t for t in json.loads(read_bytes(catalog_path))[0]["tables"] if t.get("symbol") == 3]
    owner = tables[-1] if tables else None
    for t in tables:
        records = krune.read_ticks(cwd, "d", t["name"])  # whole records of its own length
        if records.column_names != list(TICK_SHAPES[t["name"]]):
            raise Broken("read_ticks of %s gave the columns %r" % (t["name"], records.column_names))
    await_feed_listening(s, "the checker")
    if owner is None:
        # Files a killed DROP left are leftovers: nothing writes to them.
        def sizes():
            return {name: os.path.getsize(p) for name in TICK_SHAPES
                    for p in [os.path.join(cwd, "db", "tables", "d", name + ".data")] if os.path.exists(p)}
        left = sizes()
        counted = json.loads(s.execute("FETCH FEED;"))["packets"]
        s.request(op="send", datagrams=[tick_packet(3, 1, 2).hex(), tick_packet(3, 1, 2, 3).hex()])
        deadline = time.monotonic() + 20
        while json.loads(s.execute("FETCH FEED;"))["packets"] < counted + 2:
            if time.monotonic() > deadline:
                raise Broken("the feed did not count two packets within 20 s")
            time.sleep(0.01)
        expect(s, "FETCH TICKS FROM HFT SYMBOL 3 LIMIT 1;",
               error_envelope("no tick table has symbol 3"), "symbol 3 without a table")
        if sizes() != left:
            raise Broken("packets for a free slot changed its old files: %r, then %r" % (left, sizes()))
        return "dropped"
    names = TICK_SHAPES[owner["name"]]
    values = tuple(7 + i for i in range(len(names)))
    data = os.path.join("db", "tables", "d", owner["name"] + ".data")
    size = os.path.getsize(os.path.join(cwd, data))
    s.request(op="send", datagrams=[tick_packet(3, *values).hex()])
    wanted = "[{%s}]" % ",".join('"%s":%d' % pair for pair in zip(names, values))
    deadline = time.monotonic() + 20
    while s.execute("FETCH TICKS FROM HFT SYMBOL 3 LIMIT 1;") != wanted:
        if time.monotonic() > deadline:
            raise Broken("symbol 3 is not %s's: FETCH TICKS answered %r"
                         % (owner["name"], s.execute("FETCH TICKS FROM HFT SYMBOL 3 LIMIT 1;")))
        time.sleep(0.01)
    if owner.get("ticks") == 1:
        record = 8 * len(names)
        grown = s.request(op="wait_size", path=data, size=size - size % record + record, timeout=20)
        last = krune.read_ticks(cwd, "d", owner["name"]).to_pylist()[-1]
        if grown["size"] % record or tuple(last.values()) != values:
            raise Broken("%s.data holds %r bytes, its last record %r" % (owner["name"], grown, last))
    return "before" if owner["name"] == "k" else "after"


# ---------------------------------------------------------------- scenarios

@dataclass
class Scenario:
    name: str
    setup: list
    statement: object               # a text; None: the kill lands in init(); or a
                                    # function of the session answering as execute does
    check: Callable
    before: str                     # what check answers on the prepared directory
    after: str                      # ... and after the unarmed run
    files: dict = field(default_factory=dict)  # written into the directory before setup
    torn: bool = False              # the write killed on is cut in half
    replay: bool = False            # the journal's write and clear are kill points too, and
                                    # the shell replays the journal before the check


SCENARIOS = [
    Scenario("CREATE DATABASE", T_SETUP, "CREATE DATABASE e;", check_create_database,
             "before", "after"),
    Scenario("USE", TWO_DATABASES, "USE e;", check_use, "d", "e"),
    Scenario("CREATE TABLE", T_SETUP, "CREATE TABLE u " + CODES_COLUMNS + ";", check_create_table,
             "before", "after"),
    Scenario("INSERT", T_SETUP, "INSERT INTO t (name, age) VALUES ('dee', 19);", check_insert_into("t", True),
             "before", "after"),
    Scenario("UPDATE", T_SETUP, "UPDATE t SET age = 99 WHERE age > 26;", check_update_of("t", True),
             "before", "after"),
    Scenario("DELETE", T_SETUP, "DELETE FROM t WHERE age > 26;", check_delete_of("t", True),
             "before", "after"),
    Scenario("DROP TABLE", T_SETUP + codes_table("keep"), "DROP TABLE t;", check_drop_table,
             "before", "after"),
    Scenario("DROP DATABASE other", TWO_DATABASES, "DROP DATABASE e;",
             check_drop_database("e", "w", "CREATE TABLE w " + CODES_COLUMNS + ";", CODE_TEXT,
                                 "d", "t", T_TEXT),
             "before", "after"),
    Scenario("DROP DATABASE current", TWO_DATABASES, "DROP DATABASE d;",
             check_drop_database("d", "t", T_CREATE, T_TEXT, "e", "w", CODE_TEXT),
             "before", "after"),
    Scenario("start-up vacuum",
             T_SETUP + ["UPDATE t SET age = 26 WHERE name = 'cy';", "DELETE FROM t WHERE id = 2;"],
             None, check_vacuum, "vacuumed", "vacuumed"),
    Scenario("INSERT (torn writes)", T_SETUP, "INSERT INTO t (name, age) VALUES ('dee', 19);",
             check_insert_into("t", True), "before", "after", torn=True),
    Scenario("UPDATE (torn writes)", T_SETUP, "UPDATE t SET age = 99 WHERE age > 26;",
             check_update_of("t", True), "before", "after", torn=True),
    Scenario("ADD HFT INDICATOR FROM FILE", ["ADD HFT INDICATOR FROM FILE 'src/sma.txt';"],
             "ADD HFT INDICATOR FROM FILE 'src/ema.txt';", check_definition("indicator"),
             "before", "after", files=DEFINITION_SOURCES),
    Scenario("ADD STRATEGY FROM FILE", ["ADD STRATEGY FROM FILE 'src/sma.txt';"],
             "ADD STRATEGY FROM FILE 'src/ema.txt';", check_definition("strategy"),
             "before", "after", files=DEFINITION_SOURCES),
    Scenario("SET BINANCE API_KEY", ["SET BINANCE API_KEY '%s';" % OLD_KEY],
             "SET BINANCE API_KEY '%s';" % NEW_KEY, check_api_key, "before", "after"),
    Scenario("batch records", TICK_SETUP, write_batch_records(False), check_batch_records(False),
             "before", "after"),
    Scenario("batch records (torn writes)", TICK_SETUP, write_batch_records(False), check_batch_records(False),
             "before", "after", torn=True),
    Scenario("batch records with receive times", TICK_SETUP, write_batch_records(True),
             check_batch_records(True), "before", "after"),
    Scenario("batch records with receive times (torn writes)", TICK_SETUP, write_batch_records(True),
             check_batch_records(True), "before", "after", torn=True),
    Scenario("DROP TABLE of a tick table", LIFECYCLE_SETUP, tick_lifecycle("DROP TABLE k;", 0),
             check_slot_binding, "before", "dropped"),
    Scenario("DROP DATABASE of a tick table", LIFECYCLE_SETUP, tick_lifecycle("DROP DATABASE d;", 0),
             check_slot_binding, "before", "dropped"),
    Scenario("CREATE HFT TABLE taking over a slot", LIFECYCLE_SETUP, tick_lifecycle(TAKE_OVER, 3),
             check_slot_binding, "before", "after"),
]


# The shell's replay after each kill point, the journal's own calls among
# them: after the replay every statement's effect is there exactly once (the
# "after" state; "before" only when the kill came before the journal held the
# statement), with and without a UNIQUE column to refuse a row stored twice.
REPLAYED = [replace(s, name=s.name + " (replayed)", replay=True) for s in SCENARIOS if s.name in (
    "CREATE DATABASE", "CREATE TABLE", "INSERT", "UPDATE", "DELETE", "DROP TABLE", "DROP DATABASE other",
    "DROP DATABASE current")] + [
    Scenario("INSERT without UNIQUE (replayed)", N_SETUP, "INSERT INTO n (name, age) VALUES ('dee', 19);",
             check_insert_into("n", False), "before", "after", replay=True),
    Scenario("UPDATE without UNIQUE (replayed)", N_SETUP, "UPDATE n SET age = 99 WHERE age > 26;",
             check_update_of("n", False), "before", "after", replay=True),
    Scenario("DELETE without UNIQUE (replayed)", N_SETUP, "DELETE FROM n WHERE age > 26;",
             check_delete_of("n", False), "before", "after", replay=True),
    # The replay never runs what a literal holds.
    Scenario("INSERT of statement text (replayed)", N_SETUP,
             "INSERT INTO n (name, age) VALUES ('d; DELETE FROM n;', 19);",
             check_insert_into("n", False, "d; DELETE FROM n;"), "before", "after", replay=True),
]

ALREADY_APPLIED = "Recovered SQL already applied, not run again -> "
SHELL_REPLAY = "import krune; k = krune.Kestrune(); k.init(); k.enter_shell()"


def replay_in_shell(cwd):
    """Opens the shell on `cwd` with no input: it replays the journal and
    ends. Its standard output and error."""
    proc = subprocess.run([sys.executable, "-c", SHELL_REPLAY], cwd=cwd, env=engine_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=REPLY_TIMEOUT)
    if proc.returncode != 0:
        raise Broken("the shell's replay ended with status %s: %s" % (proc.returncode, proc.stderr[-1500:]))
    return proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace")


def check_after_replay(scenario, cwd, n, count):
    """The shell replays what the kill left in the journal, then the checker
    must find the statement's effect exactly once."""
    journal = read_bytes(os.path.join(cwd, "logging.txt")) if os.path.exists(
        os.path.join(cwd, "logging.txt")) else b""
    out, err = replay_in_shell(cwd)
    if "Warning" in err:
        raise Broken("the replay reported a failure: %s" % err[-1500:])
    if n == count and ALREADY_APPLIED not in out:
        raise Broken("killed before the journal's clear, the statement ran again: %s" % out[-1500:])
    state = check_directory(scenario, cwd, cwd + ".check.err")
    wanted = scenario.after if journal.strip() else scenario.before
    if state != wanted:
        raise Broken("after the replay of a journal holding %r the state is %r, wanted %r"
                     % (journal[:200], state, wanted))


# ---------------------------------------------------------------- runs

def prepare(folder, setup, files=None):
    os.makedirs(folder)
    for name, content in (files or {}).items():
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(content)
    s = Session(folder, folder + ".err")
    assert s.request(op="init") == {"ok": True}, s.stderr_tail()
    for statement in setup:
        assert s.execute(statement) == SUCCESS, (statement, s.stderr_tail())
    assert s.finish() == 0, s.stderr_tail()


def check_directory(scenario, cwd, stderr_path):
    """Starts a checker on `cwd`: the state its check finds, or Broken."""
    s = Session(cwd, stderr_path)
    try:
        reply = s.request(op="init")
        if reply is None:
            raise Broken("init() ended the process (status %s); stderr:\n%s"
                         % (s.proc.wait(), s.stderr_tail()))
        if "error" in reply:
            raise Broken("init() failed: " + reply["error"])
        return scenario.check(s, cwd)
    finally:
        s.finish()


def run_armed(scenario, s, n):
    """Runs the scenario's statement in a preloaded session armed with n (the
    vacuum: init() itself); the reply, or None when the process died."""
    if scenario.statement is None:
        assert s.request(op="arm", n=n) == {}
        return s.request(op="init")
    reply = s.request(op="init")
    assert reply == {"ok": True}, "init() before arming: %r\n%s" % (reply, s.stderr_tail())
    assert s.request(op="arm", n=n) == {}
    if callable(scenario.statement):
        return scenario.statement(s)
    return s.request(op="execute", text=scenario.statement)


def count_run(scenario, prepared, work, preload):
    cwd = os.path.join(work, "count")
    shutil.copytree(prepared, cwd)
    log = cwd + ".log"
    s = Session(cwd, cwd + ".err", preload, log, journal=scenario.replay)
    reply = run_armed(scenario, s, 0)
    wanted = {"ok": True} if scenario.statement is None else {"result": SUCCESS}
    assert reply == wanted, (reply, s.stderr_tail())
    assert s.request(op="arm", n=-1) == {}
    count = s.request(op="count")["count"]
    assert s.finish() == 0, s.stderr_tail()
    calls = read_calls(log, cwd)
    assert len(calls) == count, "the log holds %d calls, the count is %d" % (len(calls), count)
    return cwd, calls


def kill_point(scenario, prepared, work, preload, n, calls):
    """Kills a run before change n and checks what a new process finds; a
    description of what broke, or None."""
    cwd = os.path.join(work, "n%d" % n)
    shutil.copytree(prepared, cwd)
    log = cwd + ".log"
    planned = calls[n - 1].split(" ", 1)[1]
    where = "%s, kill point %d of %d before %s" % (scenario.name, n, len(calls), planned)
    s = Session(cwd, cwd + ".armed.err", preload, log, torn=scenario.torn, journal=scenario.replay)
    try:
        reply = run_armed(scenario, s, n)
        status = s.finish()
    except Broken as e:
        return "%s: harness: the armed run %s" % (where, e)
    if status != -signal.SIGKILL:
        return ("%s: harness: the armed run was not killed (status %s, reply %r)"
                % (where, status, reply))
    killed = [c for c in read_calls(log, cwd) if c.endswith(" KILL")]
    if killed != ["%d %s KILL" % (n, planned)]:
        return "%s: harness: the run died before %r instead" % (where, killed)
    try:
        if scenario.replay:
            check_after_replay(scenario, cwd, n, len(calls))
        else:
            check_directory(scenario, cwd, cwd + ".check.err")
    except Broken as e:
        return "%s: %s" % (where, e)
    except Exception as e:  # an answer the checks did not foresee
        return "%s: the check raised %s: %s" % (where, type(e).__name__, e)
    return None


@pytest.mark.parametrize("scenario", SCENARIOS + REPLAYED, ids=[s.name for s in SCENARIOS + REPLAYED])
def test_kill_before_each_file_change_leaves_old_or_new_state(scenario, crash_preload, tmp_path):
    prepared = str(tmp_path / "prepared")
    prepare(prepared, scenario.setup, scenario.files)

    before = str(tmp_path / "before")
    shutil.copytree(prepared, before)
    assert check_directory(scenario, before, before + ".err") == scenario.before

    after, calls = count_run(scenario, prepared, str(tmp_path), crash_preload)
    assert calls, "%s changes no file under ./db: nothing to cut short" % scenario.name
    if scenario.replay:
        # The journal's write comes first and its clear last: both kills are tried.
        first, last = calls[0].split(" "), calls[-1].split(" ")
        assert first[2] == "./logging.txt" and last[1].startswith("ftruncate") and \
            last[2] == "./logging.txt", calls
    assert check_directory(scenario, after, after + ".check.err") == scenario.after, \
        "the state after the uninterrupted %s" % scenario.name

    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        broken = [b for b in pool.map(
            lambda n: kill_point(scenario, prepared, str(tmp_path), crash_preload, n, calls),
            range(1, len(calls) + 1)) if b]
    if broken:
        pytest.fail("%d of %d kill points broke the invariant (directories kept in %s):\n%s"
                    % (len(broken), len(calls), tmp_path, "\n".join(broken)), pytrace=False)


# A failed UPDATE or DELETE writes nothing at all: its WHERE runs over every
# row and its UNIQUE values are all checked before the first write, so there
# is no kill point inside it and a crash anywhere leaves the table as before.
# The library counts the changes the statement makes under ./db.
@pytest.mark.parametrize("extra,statement,message", [
    # The WHERE raises on the last row, after two that match.
    (["INSERT INTO t (name, age) VALUES ('dee', 'x');"], "UPDATE t SET age = 99 WHERE age > 26;",
     "Invalid numeric comparison"),
    (["INSERT INTO t (name, age) VALUES ('dee', 'x');"], "DELETE FROM t WHERE age > 26;",
     "Invalid numeric comparison"),
    # The second matching row would take the first one's new name.
    ([], "UPDATE t SET name = 'zed' WHERE age > 26;", "duplicate value for unique column name"),
    ([], "UPDATE t SET colour = 'red' WHERE id = 1;", "Unknown column: colour"),
], ids=["update-where", "delete-where", "update-unique", "update-unknown-column"])
def test_failed_statement_changes_no_file(extra, statement, message, crash_preload, tmp_path):
    prepared = str(tmp_path / "prepared")
    prepare(prepared, T_SETUP + extra)
    cwd = str(tmp_path / "count")
    shutil.copytree(prepared, cwd)
    s = Session(cwd, cwd + ".err", crash_preload, cwd + ".log")
    assert s.request(op="init") == {"ok": True}, s.stderr_tail()
    assert s.request(op="arm", n=0) == {}
    assert s.request(op="execute", text=statement) == {"result": error_envelope(message)}
    assert s.request(op="arm", n=-1) == {}
    assert s.request(op="count")["count"] == 0, read_calls(cwd + ".log", cwd)
    assert s.finish() == 0, s.stderr_tail()
    for suffix in (".index", ".data", ".delete"):
        with open(os.path.join(prepared, "db", "tables", "d", "t" + suffix), "rb") as a, \
                open(os.path.join(cwd, "db", "tables", "d", "t" + suffix), "rb") as b:
            assert a.read() == b.read(), suffix
