"""The Python surface of the krune module: what execute accepts, execute
before init, a repeated init, settings read from the environment at init,
the guard against another Python version, and `python -m krune DIR`.

Each scenario runs in a child interpreter in the test's own directory: the
engine is process-wide and init() starts workers."""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import SUCCESS, engine_env, error_envelope


def run_child(cwd, code, env=None, timeout=60):
    """Runs `code` in a child interpreter in `cwd`; its last stdout line is
    taken as a JSON value."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=str(cwd),
                          env=engine_env(env), capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, "stdout:\n%s\nstderr:\n%s" % (proc.stdout[-4000:],
                                                               proc.stderr[-4000:])
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------
# execute


def test_bytes_and_str_are_the_same_statement(engine):
    run = engine.run([
        b"CREATE DATABASE shop;",
        b"MEMORY KEY = k1 VALUES = 'caf\xc3\xa9';",
        "MEMORY KEY = k2 VALUES = 'caf\u00e9';",
        "MEMORY GET KEY = k1;",
        b"MEMORY GET KEY = k2;",
    ])
    assert run.results == [
        SUCCESS, SUCCESS, SUCCESS,
        '{"key":"k1","value":"caf\u00e9"}',
        '{"key":"k2","value":"caf\u00e9"}',
    ]
    assert os.path.exists(engine.path("db", "shop.tovel.db"))


def test_execute_rejects_other_types(tmp_path):
    result = run_child(tmp_path, """
        import json, krune
        k = krune.Kestrune()
        outcome = []
        for value in (5, None, ["USE d;"]):
            try:
                k.execute(value)
                outcome.append("accepted")
            except TypeError:
                outcome.append("TypeError")
        outcome.append(k.execute("CREATE DATABASE d;"))
        print(json.dumps(outcome))
    """)
    assert result == ["TypeError"] * 3 + [SUCCESS]


def test_execute_before_init(engine):
    run = engine.run(["CREATE DATABASE d;", "USE d;", "CREATE TABLE t (a int);",
                      "SELECT * FROM"], init=False)
    assert run.results == [SUCCESS, SUCCESS, SUCCESS,
                           error_envelope("Parse error: Expected table name")]
    assert engine.read("db", "current_db.meta") == b'{"current_db":"d"}'
    assert os.path.exists(engine.path("db", "d.tovel.db"))


# ---------------------------------------------------------------------------
# init


def test_second_init_does_nothing(tmp_path):
    result = run_child(tmp_path, """
        import json, os, time, krune
        threads = lambda: len(os.listdir("/proc/self/task"))
        k = krune.Kestrune()
        k.init()
        time.sleep(0.3)
        first = threads()
        k.init()
        krune.Kestrune().init()
        # Settings are not read again either.
        os.environ["KRUNE_UDP_PORT"] = "abc"
        k.init()
        time.sleep(0.3)
        print(json.dumps({
            "first": first,
            "again": threads(),
            "results": [k.execute(s) for s in ("CREATE DATABASE d;", "USE d;", "SELECT * FROM")],
        }))
    """)
    assert result["first"] > 1
    assert result["again"] == result["first"]
    assert result["results"] == [SUCCESS, SUCCESS,
                                 error_envelope("Parse error: Expected table name")]


INIT_OUTCOME = """
    import json, krune
    k = krune.Kestrune()
    try:
        k.init()
        outcome = ["ok", ""]
    except RuntimeError as e:
        outcome = ["RuntimeError", str(e)]
    except Exception as e:
        outcome = [type(e).__name__, str(e)]
    print(json.dumps(outcome))
"""


@pytest.mark.parametrize(("variable", "value"), [
    ("KRUNE_UDP_PORT", "abc"),
    ("KRUNE_UDP_PORT", "70000"),
    ("KRUNE_UDP_PORT", "-1"),
    ("KRUNE_WS_PORT", "99999"),
    ("KRUNE_BINANCE_STREAM_PORT", "abc"),
    ("KRUNE_BINANCE_REST_PORT", "https"),
    ("KRUNE_UDP_ADDRESS", "300.1.1.1"),
    ("KRUNE_WS_ADDRESS", "not-an-ip"),
    ("KRUNE_CPUS", "1,2"),
    ("KRUNE_CPUS", "0,1,2,3,4,5"),
    ("KRUNE_CPUS", "a,b,c,d,e"),
    ("KRUNE_REALTIME", "maybe"),
    ("KRUNE_POLL", "fast"),
    ("KRUNE_WS_FLUSH", "fast"),
    ("KRUNE_WS_FLUSH", "Tick"),
    ("KRUNE_UDP_RCVBUF", "big"),
    ("KRUNE_UDP_RCVBUF", "1024"),
    ("KRUNE_UDP_RCVBUF", "99999999999"),
    ("KRUNE_WS_MAX_PENDING", "0"),
    ("KRUNE_WS_MAX_PENDING", "-5"),
    ("KRUNE_WS_MAX_PENDING", "many"),
    ("KRUNE_WS_MAX_PENDING", "16777217"),
    ("KRUNE_STREAM_IDLE_SECONDS", "0"),
    ("KRUNE_STREAM_IDLE_SECONDS", "86401"),
    ("KRUNE_STREAM_IDLE_SECONDS", "1.5"),
    ("KRUNE_STREAM_IDLE_SECONDS", ""),
])
def test_malformed_setting_fails_init(tmp_path, variable, value):
    kind, message = run_child(tmp_path, INIT_OUTCOME, env={variable: value})
    assert kind == "RuntimeError"
    assert variable in message


@pytest.mark.parametrize("settings", [
    {"KRUNE_CPUS": "1,1,1,1,1"},
    {"KRUNE_REALTIME": "auto"},
    {"KRUNE_POLL": "auto"},
    {"KRUNE_BINANCE_STREAM_HOST": "localhost", "KRUNE_BINANCE_STREAM_PORT": "9443",
     "KRUNE_BINANCE_REST_HOST": "localhost", "KRUNE_BINANCE_REST_PORT": "8443"},
    {"KRUNE_CA_FILE": "/etc/ssl/certs/ca-certificates.crt"},
    {"KRUNE_UDP_RCVBUF": "65536"},
    {"KRUNE_WS_FLUSH": "tick"},
    {"KRUNE_WS_FLUSH": "immediate"},
    {"KRUNE_WS_MAX_PENDING": "1"},
    {"KRUNE_WS_MAX_PENDING": "16777216"},
    {"KRUNE_STREAM_IDLE_SECONDS": "1"},
    {"KRUNE_STREAM_IDLE_SECONDS": "86400"},
], ids=["cpus", "realtime-auto", "poll-auto", "exchange-hosts", "ca-file", "receive-buffer",
        "ws-flush-tick", "ws-flush-immediate", "ws-max-pending-1", "ws-max-pending-most",
        "stream-idle-least", "stream-idle-most"])
def test_well_formed_settings_are_accepted(tmp_path, settings):
    assert run_child(tmp_path, INIT_OUTCOME, env=settings) == ["ok", ""]


ONE_CPU_INIT = """
    import json, os, krune
    # The engine counts the CPUs its process may run on: one here.
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    krune.Kestrune().init()
    print(json.dumps("ok"))
"""


@pytest.mark.parametrize(("poll", "warned"), [("spin", True), ("adaptive", False), ("auto", False)])
def test_spin_on_too_few_cpus_is_warned_about_once(tmp_path, poll, warned):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(ONE_CPU_INIT)], cwd=str(tmp_path),
                          env=engine_env({"KRUNE_POLL": poll}), capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-4000:]
    lines = [line for line in proc.stderr.splitlines() if "KRUNE_POLL" in line]
    if warned:
        assert lines == ["warning: KRUNE_POLL=spin with 1 usable CPU for workers on CPUs 0,1,2,3,4: the spinning"
                         " workers share cores and slow everything else down (KRUNE_POLL=auto would wait instead)"]
    else:
        assert lines == []


# ---------------------------------------------------------------------------
# The package outside the engine


def _other_python():
    candidates = ["/root/.pyenv/versions/3.11.7/bin/python3.11", shutil.which("python3.11"),
                  shutil.which("python3.13"), shutil.which("python3.10")]
    for path in candidates:
        if path and os.access(path, os.X_OK):
            return path
    return None


def test_import_from_another_python_version_names_both(tmp_path):
    other = _other_python()
    if other is None:
        pytest.skip("no Python other than 3.12 on this machine")
    version = subprocess.run([other, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                             capture_output=True, text=True, check=True).stdout.strip()
    assert version != "3.12"
    import krune
    site = os.path.dirname(os.path.dirname(krune.__file__))
    env = dict(os.environ, PYTHONPATH=site)
    proc = subprocess.run(
        [other, "-c", "import krune"], cwd=str(tmp_path), env=env, capture_output=True,
        text=True, timeout=60)
    assert proc.returncode != 0
    last = proc.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError:"), proc.stderr
    assert "3.12" in last and version in last


def test_module_main_opens_directory_and_ends_at_end_of_input(tmp_path):
    target = tmp_path / "nested" / "workdir"
    proc = subprocess.run([sys.executable, "-m", "krune", str(target)], cwd=str(tmp_path),
                          env=engine_env(), stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert target.is_dir()
    # init() ran there, not in the caller's directory.
    assert (target / "db" / "current_db.meta").is_file()
    assert not (tmp_path / "db").exists()
