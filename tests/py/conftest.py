"""Shared fixtures: every engine scenario runs in a fresh interpreter whose
working directory is the test's own temporary directory (the engine keeps
process-wide state and writes ./db, ./keys and logging.txt there)."""

import itertools
import json
import os
import socket
import subprocess
import sys
import textwrap
import time
from dataclasses import dataclass, field

import pytest

MARK = "\x00--krune-statement-%d--\x00\n"

DRIVER = textwrap.dedent(
    r"""
    import ctypes, json, os, sys, time
    libc = ctypes.CDLL(None)
    plan = json.load(open(sys.argv[1]))
    def mark(i):
        libc.fflush(None)
        sys.stdout.flush(); sys.stderr.flush()
        text = (%r %% i).encode()
        os.write(1, text); os.write(2, text)
    def poll(step, look, done):
        # Calls look() until done(its value) or the step's deadline passes
        # (default 10 s); answers the last value.
        deadline = time.monotonic() + step.get("timeout", 10)
        while True:
            value = look()
            if done(value) or time.monotonic() > deadline:
                return value
            time.sleep(0.005)
    def file_size(path):
        try:
            return os.path.getsize(path)
        except OSError:
            return None
    def lines_containing(path, text):
        try:
            with open(path) as f:
                return sum(text in line for line in f)
        except OSError:
            return 0
    import krune
    k = krune.Kestrune()
    results = []
    try:
        if plan["init"]:
            mark(-1)
            k.init()
        for i, statement in enumerate(plan["statements"]):
            mark(i)
            if isinstance(statement, dict) and "sleep" in statement:
                time.sleep(statement["sleep"])
                results.append(None)
                continue
            if isinstance(statement, dict) and "init" in statement:
                # init() as a step, so a test can see how it fails (and what
                # the same process does next) instead of the process ending.
                try:
                    k.init()
                    results.append(None)
                except Exception as e:
                    results.append(type(e).__name__ + ": " + str(e))
                continue
            if isinstance(statement, dict) and "send" in statement:
                # Datagrams (hex) to the engine's feed port from this process.
                import socket
                port = int(os.environ["KRUNE_UDP_PORT"])
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    for datagram in statement["send"]:
                        s.sendto(bytes.fromhex(datagram), ("127.0.0.1", port))
                results.append(None)
                continue
            if isinstance(statement, dict) and "await_feed" in statement:
                # Until every FETCH FEED counter named has reached its value;
                # the result is the last answer.
                want = statement["await_feed"]
                feed = poll(statement, lambda: json.loads(k.execute("FETCH FEED;")),
                            lambda feed: all(feed[name] >= n for name, n in want.items()))
                results.append(json.dumps(feed))
                continue
            if isinstance(statement, dict) and "await_file" in statement:
                # Until the file (relative to the working directory) holds at
                # least "size" bytes; the result is the last size seen (None
                # while missing).
                results.append(poll(statement, lambda: file_size(statement["await_file"]),
                                    lambda size: size is not None and size >= statement["size"]))
                continue
            if isinstance(statement, dict) and "await_result" in statement:
                # Until the statement answers "equals"; the result is the last
                # answer.
                results.append(poll(statement, lambda: k.execute(statement["await_result"]),
                                    lambda answer: answer == statement["equals"]))
                continue
            if isinstance(statement, dict) and "await_match" in statement:
                # Until the statement's answer matches the regular expression
                # "pattern" whole; the result is the last answer.
                import re
                results.append(poll(statement, lambda: k.execute(statement["await_match"]),
                                    lambda answer: re.fullmatch(statement["pattern"], answer) is not None))
                continue
            if isinstance(statement, dict) and "await_json" in statement:
                # Until the statement's answer, read as a JSON object, has
                # every key of "has" with that value; the result is the last
                # answer.
                def holds(answer, want=statement["has"]):
                    try:
                        value = json.loads(answer)
                    except ValueError:
                        return False
                    return isinstance(value, dict) and all(value.get(n) == v for n, v in want.items())
                results.append(poll(statement, lambda: k.execute(statement["await_json"]), holds))
                continue
            if isinstance(statement, dict) and "await_stream" in statement:
                # Until FETCH STREAMS lists the stream of that slot and kind
                # with every value of "has" and at least every count of
                # "at_least"; the result is that entry as JSON (null if never
                # listed).
                def entry(slot=statement["await_stream"]["slot"], kind=statement["await_stream"]["kind"]):
                    streams = json.loads(k.execute("FETCH STREAMS;"))["streams"]
                    found = [e for e in streams if e["slot"] == slot and e["kind"] == kind]
                    return found[0] if found else None
                def ready(e, has=statement.get("has", {}), least=statement.get("at_least", {})):
                    return e is not None and all(e[n] == v for n, v in has.items()) and \
                        all(e[n] >= v for n, v in least.items())
                results.append(json.dumps(poll(statement, entry, ready)))
                continue
            if isinstance(statement, dict) and "await_lines" in statement:
                # Until at least "count" lines of the text file contain
                # "containing"; the result is the number seen.
                results.append(poll(statement, lambda: lines_containing(statement["await_lines"],
                                                                        statement["containing"]),
                                    lambda seen: seen >= statement["count"]))
                continue
            if isinstance(statement, dict) and "remove" in statement:
                os.unlink(statement["remove"])
                results.append(None)
                continue
            if isinstance(statement, dict) and "truncate" in statement:
                os.truncate(statement["truncate"], 0)
                results.append(None)
                continue
            if isinstance(statement, dict) and "file_size_limit" in statement:
                # Makes writes past this size fail (EFBIG) to show what a full
                # disk does to a statement; None lifts the limit again.
                import resource, signal
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                limit = statement["file_size_limit"]
                hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
                resource.setrlimit(resource.RLIMIT_FSIZE,
                                   (hard if limit is None else limit, hard))
                results.append(None)
                continue
            if isinstance(statement, dict):
                statement = bytes.fromhex(statement["hex"])
            results.append(k.execute(statement))
        mark(len(plan["statements"]))
    finally:
        with open(sys.argv[2], "w", encoding="utf-8", errors="surrogateescape") as out:
            json.dump(results, out)
    """
    % MARK
)


# Listening ports for engines and stand-ins come from below the kernel's
# ephemeral range (32768 and up here), so an outgoing connection of another
# test (a client, a stream reconnecting) cannot take a port between the moment
# it is chosen and the engine's bind, which fails init(). Each pytest-xdist
# worker walks a block of its own, so two workers never choose the same port.
_PORT_BLOCK = 1500
_PORT_BASE = 12000


def _ports_of_this_worker():
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    index = int(worker[2:]) if worker[2:].isdigit() else 0
    low = _PORT_BASE + _PORT_BLOCK * (index % 12)
    # Spread the start by process, so a run started right after another one
    # does not meet its ports still in TIME_WAIT.
    start = os.getpid() % _PORT_BLOCK
    for step in itertools.count():
        yield low + (start + step) % _PORT_BLOCK


_next_ports = _ports_of_this_worker()


def _bindable(port, kind):
    with socket.socket(socket.AF_INET, kind) as s:
        if kind == socket.SOCK_STREAM:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


def free_port(kind=socket.SOCK_STREAM):
    for _ in range(_PORT_BLOCK):
        port = next(_next_ports)
        if _bindable(port, socket.SOCK_STREAM) and _bindable(port, socket.SOCK_DGRAM):
            return port
    raise RuntimeError("no free port in this worker's block")


def engine_env(extra=None):
    env = dict(os.environ)
    env.update(
        KRUNE_REALTIME="0",
        KRUNE_POLL="adaptive",
        KRUNE_UDP_ADDRESS="127.0.0.1",
        KRUNE_UDP_PORT=str(free_port(socket.SOCK_DGRAM)),
        KRUNE_WS_ADDRESS="127.0.0.1",
        KRUNE_WS_PORT=str(free_port()),
        # The console is off unless a test turns it on: its default port is
        # one for every engine on the machine.
        KRUNE_CONSOLE_PORT="0",
        # No test reaches the exchange: unless a test points them at its
        # local stand-in, stream and REST requests go to a closed local port.
        KRUNE_BINANCE_STREAM_HOST="127.0.0.1",
        KRUNE_BINANCE_STREAM_PORT=str(free_port()),
        KRUNE_BINANCE_REST_HOST="127.0.0.1",
        KRUNE_BINANCE_REST_PORT=str(free_port()),
    )
    if extra:
        env.update(extra)
    return env


def run_plan_script(cwd, script, plan, timeout=60):
    """Runs `script` (Python source) in a new engine process in `cwd` as
    `python -c script PLAN OUT`: PLAN holds `plan` as JSON, and what the
    script writes to OUT as JSON is returned."""
    plan_path = os.path.join(str(cwd), ".plan.json")
    out_path = os.path.join(str(cwd), ".plan-out.json")
    with open(plan_path, "w") as f:
        json.dump(plan, f)
    proc = subprocess.run([sys.executable, "-c", script, plan_path, out_path], cwd=str(cwd),
                          env=engine_env(), capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-4000:]
    with open(out_path) as f:
        results = json.load(f)
    os.unlink(plan_path)
    os.unlink(out_path)
    return results


def _split(stream, count):
    """Splits a captured stream at the driver's markers: part i is what the
    engine printed while statement i ran (-1: init, count: after the last)."""
    parts = {}
    key = None
    pieces = stream.split("\x00--krune-statement-")
    for piece in pieces[1:]:
        number, _, rest = piece.partition("--\x00\n")
        parts[int(number)] = rest
    return parts


@dataclass
class Run:
    results: list
    stdout: str
    stderr: str
    returncode: int
    _out: dict = field(default_factory=dict)
    _err: dict = field(default_factory=dict)

    def stdout_of(self, i):
        return self._out.get(i, "")

    def stderr_of(self, i):
        return self._err.get(i, "")


class Engine:
    """Runs statements through krune.Kestrune in a child interpreter whose
    working directory is `cwd`."""

    def __init__(self, cwd):
        self.cwd = str(cwd)

    def run(self, statements, init=True, env=None, timeout=60, check=True):
        if isinstance(statements, str):
            statements = [statements]
        plan_path = os.path.join(self.cwd, ".plan.json")
        result_path = os.path.join(self.cwd, ".results.json")
        # A statement is a text, bytes (sent as they are), {"sleep": seconds}:
        # a pause inside the engine process whose result is None,
        # {"file_size_limit": bytes or None}, {"init": True}: a call of
        # init() whose result is None or "<exception type>: <message>",
        # {"send": [datagrams as bytes]}: sent to the engine's feed port, or
        # {"await_feed": {"packets": n, ...}, "timeout": s}: waits until FETCH
        # FEED's counters reach those values; its result is that FETCH FEED,
        # {"await_file": path, "size": n, "timeout": s}: waits until the file
        # holds at least n bytes; its result is the size seen,
        # {"await_result": statement, "equals": text, "timeout": s}: runs the
        # statement until it answers that text; its result is the last answer,
        # {"await_match": statement, "pattern": regex, "timeout": s}: runs
        # the statement until its answer matches the pattern whole; its
        # result is the last answer,
        # {"await_json": statement, "has": {key: value}, "timeout": s}: runs
        # the statement until its JSON answer holds those top-level values;
        # its result is the last answer,
        # {"await_stream": {"slot": n, "kind": k}, "has": {...}, "at_least":
        # {...}, "timeout": s}: polls FETCH STREAMS until that stream's entry
        # holds the values and counts; its result is the entry as JSON,
        # {"await_lines": path, "containing": text, "count": n, "timeout": s}:
        # waits until n lines of the file contain the text; its result is the
        # number seen, or
        # {"remove": path}: deletes the file from inside the engine process,
        # {"truncate": path}: cuts it to 0 bytes from inside the engine process.
        def encode(s):
            if isinstance(s, dict) and "send" in s:
                return {"send": [d.hex() for d in s["send"]]}
            return s if isinstance(s, (str, dict)) else {"hex": s.hex()}
        encoded = [encode(s) for s in statements]
        with open(plan_path, "w") as f:
            json.dump({"init": init, "statements": encoded}, f)
        proc = subprocess.run(
            [sys.executable, "-c", DRIVER, plan_path, result_path],
            cwd=self.cwd,
            env=engine_env(env),
            capture_output=True,
            timeout=timeout,
            errors="surrogateescape",
            text=True,
        )
        try:
            with open(result_path, encoding="utf-8", errors="surrogateescape") as f:
                results = json.load(f)
        except (OSError, ValueError):
            results = []
        os.unlink(plan_path)
        if os.path.exists(result_path):
            os.unlink(result_path)
        run = Run(results, proc.stdout, proc.stderr, proc.returncode,
                  _split(proc.stdout, len(statements)), _split(proc.stderr, len(statements)))
        if check and proc.returncode != 0:
            raise AssertionError(
                "engine process failed (%d)\nstdout:\n%s\nstderr:\n%s"
                % (proc.returncode, proc.stdout[-4000:], proc.stderr[-4000:])
            )
        return run

    def path(self, *parts):
        return os.path.join(self.cwd, *parts)

    def read(self, *parts, mode="rb"):
        with open(self.path(*parts), mode) as f:
            return f.read()


@pytest.fixture
def engine(tmp_path):
    return Engine(tmp_path)


SUCCESS = '{"suceess" : true}'

# The small table several suites start from:
#   t (id INT PRIMARY KEY, name VARCHAR(10) UNIQUE, age INT)
#   rows 1: ann 30, 2: bob 41, 3: cy 25
T_SETUP = [
    "CREATE DATABASE d;",
    "USE d;",
    "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(10) UNIQUE, age INT);",
    "INSERT INTO t (name, age) VALUES ('ann', 30);",
    "INSERT INTO t (name, age) VALUES ('bob', 41);",
    "INSERT INTO t (name, age) VALUES ('cy', 25);",
]


def error_envelope(message):
    return '{"success": false, "error": "\x1b[31m' + message + '\x1b[0m"}'


def tick_packet(symbol, *words):
    """A feed datagram: big-endian signed 64-bit words, the symbol first."""
    import struct
    return struct.pack(">%dq" % (1 + len(words)), symbol, *words)


# The local exchange stand-in (tools/exchange_standin.py): TLS with a
# throw-away CA on 127.0.0.1, serving the streams and the depth snapshot.
STANDIN = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                       "tools", "exchange_standin.py")


class Standin:
    def __init__(self, folder, script):
        self.folder = str(folder)
        os.makedirs(self.folder, exist_ok=True)
        with open(os.path.join(self.folder, "script.json"), "w") as f:
            json.dump(script, f)
        self.proc = subprocess.Popen([sys.executable, STANDIN, self.folder], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 20
        line = self.proc.stdout.readline()  # the stand-in prints its port first
        assert line.startswith("PORT "), (line, self.proc.stderr.read() if self.proc.poll() is not None else "")
        assert time.monotonic() < deadline
        self.port = int(line.split()[1])
        self.ca = os.path.join(self.folder, "ca.pem")

    def env(self, host="127.0.0.1", ca=None):
        """The engine's settings for this stand-in: streams and REST alike."""
        return {"KRUNE_BINANCE_STREAM_HOST": host, "KRUNE_BINANCE_STREAM_PORT": str(self.port),
                "KRUNE_BINANCE_REST_HOST": host, "KRUNE_BINANCE_REST_PORT": str(self.port),
                "KRUNE_CA_FILE": ca or self.ca}

    @property
    def requests_path(self):
        return os.path.join(self.folder, "requests.jsonl")

    def requests(self):
        path = self.requests_path
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def standin(tmp_path):
    started = []

    def start(script, names=None):
        if names:
            script = dict(script, names=names)
        s = Standin(tmp_path / ("standin%d" % len(started)), script)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()
