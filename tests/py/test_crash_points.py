"""The crash-point library (crashpoint/crash_preload.c): preloaded into a
process, it counts the calls that change ./db of the working directory and,
when armed with n, kills the process with SIGKILL just before change n."""

import os
import shutil
import signal
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PRELOAD_SOURCE = os.path.join(HERE, "crashpoint", "crash_preload.c")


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


# ---------------------------------------------------------------- the library itself
# A kill point the library misses is a crash never tried, so what it counts
# is checked directly: plain Python file calls in a preloaded interpreter.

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


def preloaded(cwd, preload, n, action):
    log = os.path.join(cwd, "..", "calls.log")
    env = dict(os.environ, LD_PRELOAD=preload, KRUNE_CRASH_LOG=log)
    proc = subprocess.run([sys.executable, "-c", PRELOADED, str(n), action], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=60)
    return proc, read_calls(log, cwd)


@pytest.fixture
def files_dir(tmp_path):
    cwd = tmp_path / "work"
    for folder in ("db/sub", "dbx", "other"):
        (cwd / folder).mkdir(parents=True)
    for name in ("db/f", "db/sub/g", "dbx/f", "outside"):
        (cwd / name).write_bytes(b"old")
    return str(cwd)


@pytest.mark.parametrize("action, counted", [
    pytest.param("create('db/a')", ["open ./db/a"], id="relative"),
    pytest.param("create('./db/sub/../a')", ["open ./db/a"], id="dot and dotdot inside"),
    pytest.param("create('other/../db/a')", ["open ./db/a"], id="dotdot into db"),
    pytest.param("create(os.getcwd() + '/db/a')", ["open ./db/a"], id="absolute"),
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
def test_library_counts_the_changes_under_db_only(action, counted, files_dir, crash_preload):
    proc, calls = preloaded(files_dir, crash_preload, 0, action)
    assert proc.returncode == 0, proc.stderr
    assert int(proc.stdout) == len(counted), calls
    assert len(calls) == len(counted), calls
    for i, (call, wanted) in enumerate(zip(calls, counted), 1):
        number, name, paths = call.split(" ", 2)
        wanted_name, wanted_paths = wanted.split(" ", 1)
        # the C library may be reached as open, open64, openat, fopen64, renameat, ...
        assert (int(number), name.startswith(wanted_name), paths) == (i, True, wanted_paths), calls


def test_library_kills_before_the_armed_change(files_dir, crash_preload):
    proc, calls = preloaded(files_dir, crash_preload, 2,
                            "create('db/k1'); print('x', flush=True); create('dbx/k'); "
                            "create('db/k2'); create('db/k3')")
    assert proc.returncode == -signal.SIGKILL, (proc.returncode, proc.stderr)
    assert proc.stdout == "x\n"
    assert [c.replace("open64", "open") for c in calls] == ["1 open ./db/k1", "2 open ./db/k2 KILL"]
    assert sorted(os.listdir(os.path.join(files_dir, "db"))) == ["f", "k1", "sub"]
