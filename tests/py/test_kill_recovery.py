"""Kill tests: engine processes killed with SIGKILL at random moments, and what
the next process on the same directory finds.

Statements under kill: a worker process runs a planned stream of INSERT,
UPDATE and DELETE statements on
    t (id INT PRIMARY KEY, code INT UNIQUE, qty INT)
and writes one line per statement that answered success to a pipe before it
runs the next, so the parent knows exactly which statements were
acknowledged. The parent kills it after a seeded random delay, then:
  - the journal holds nothing or exactly the statement in flight;
  - a new process (init, SELECT, STATISTICS) finds every acknowledged
    statement applied and the one in flight either applied whole or not at
    all: each code once, row IDs unique, rows untouched by the round keep
    their row ID, and STATISTICS over the two indexed columns agrees with the
    rows;
  - a journal left behind is replayed by the shell (through a pty): the
    statement takes effect once (one already stored is not run again, the
    shell says so in one line) and the journal is emptied.
The next round's worker starts in the same directory, so damage accumulates.

Start-up vacuum under kill: a copy of a directory holding many deleted rows
is opened by a process killed at a seeded random moment of init(); the next
init() must succeed and show exactly the live rows with their row IDs.

Each failure names the seed, the round and the kill delay; the seed of every
scenario can be replaced through KRUNE_KILL_SEED to explore other runs.
"""

import json
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import SUCCESS, Engine, engine_env
from test_shell import ALREADY_APPLIED, PROMPT, Shell

DEADLINE = 60.0
TABLE = "CREATE TABLE t (id INT PRIMARY KEY, code INT UNIQUE, qty INT);"
SETUP = ["CREATE DATABASE d;", "USE d;", TABLE]

WORKER = r"""
import json, os, sys
plan = json.load(open(sys.argv[1]))
acks = int(sys.argv[2])
import krune
k = krune.Kestrune()
k.init()
os.write(acks, b"ready\n")
for i, statement in enumerate(plan["statements"]):
    answer = k.execute(statement)
    if answer != plan["success"]:
        os.write(acks, ("failed %d %s\n" % (i, json.dumps(answer))).encode())
        sys.exit(3)
    os.write(acks, b"%d\n" % i)
os.write(acks, b"done\n")
"""


def seed_of(default):
    return int(os.environ.get("KRUNE_KILL_SEED", default))


# ---------------------------------------------------------------- the model
# A table state is {code: qty}. Operations are tuples; apply() changes a
# state and answers the codes whose rows it touched (their row IDs change).

def statement_of(op):
    kind = op[0]
    if kind == "insert":
        return "INSERT INTO t (code, qty) VALUES (%d, %d);" % op[1:]
    if kind == "update":
        return "UPDATE t SET qty = %d WHERE code = %d;" % (op[2], op[1])
    if kind == "recode":
        return "UPDATE t SET code = %d WHERE code = %d;" % (op[2], op[1])
    if kind == "delete":
        return "DELETE FROM t WHERE code = %d;" % op[1]
    if kind == "range-update":
        return "UPDATE t SET qty = %d WHERE qty >= %d AND qty < %d;" % (op[3], op[1], op[2])
    if kind == "range-delete":
        return "DELETE FROM t WHERE qty >= %d AND qty < %d;" % (op[1], op[2])
    raise AssertionError(op)


def apply(state, op):
    kind = op[0]
    if kind == "insert":
        state[op[1]] = op[2]
        return {op[1]}
    if kind == "update":
        state[op[1]] = op[2]
        return {op[1]}
    if kind == "recode":
        state[op[2]] = state.pop(op[1])
        return {op[1], op[2]}
    if kind == "delete":
        del state[op[1]]
        return {op[1]}
    low, high = op[1], op[2]
    hit = {c for c, q in state.items() if low <= q < high}
    for code in hit:
        if kind == "range-update":
            state[code] = op[3]
        else:
            del state[code]
    return hit


def plan_round(rng, state, next_code, count, target):
    """`count` operations valid one after the other from `state`, keeping the
    table near `target` rows. Deleted codes are inserted again now and then
    (the UNIQUE tree must have let go of them)."""
    state = dict(state)
    gone = []
    ops = []
    for _ in range(count):
        n = len(state)
        roll = rng.random()
        if n == 0 or roll < (0.75 if n < target else 0.25):
            if gone and rng.random() < 0.2:
                code = gone.pop(rng.randrange(len(gone)))
            else:
                code, next_code = next_code, next_code + 1
            op = ("insert", code, rng.randrange(100))
        else:
            code = rng.choice(list(state))
            roll = rng.random()
            if roll < 0.40:
                op = ("update", code, rng.randrange(100))
            elif roll < 0.48:
                op = ("recode", code, next_code)
                next_code += 1
            elif roll < 0.80:
                op = ("delete", code)
            elif roll < 0.92:
                low = rng.randrange(100)
                op = ("range-update", low, low + rng.randrange(2, 12), rng.randrange(100))
            else:
                low = rng.randrange(100)
                op = ("range-delete", low, low + rng.randrange(1, 4))
        before = set(state)
        apply(state, op)
        gone.extend(before - set(state))
        ops.append(op)
    return ops, next_code


# ---------------------------------------------------------------- checks

CHECKS = ["SELECT * FROM t;"] + [
    "statistics %s FROM t ON %s;" % (function, column)
    for column in ("id", "code") for function in ("count", "mean", "min", "max")
] + ["statistics count FROM t ON code WHERE code > 150;"]


def statistics_answers(column, values):
    if not values:
        return ["No data found in column '%s'" % column] * 4
    total = sum(values)
    return ["COUNT(%s) = %d" % (column, len(values)),
            "MEAN(%s) = %s  [count=%d, sum=%d]" % (column, "%g" % (total / len(values)), len(values), total),
            "MIN(%s) = %d" % (column, min(values)),
            "MAX(%s) = %d" % (column, max(values))]


def observe(answers, where):
    """The rows {code: (id, qty)} that the CHECKS' answers show, after
    checking that no code or row ID appears twice and that STATISTICS agrees
    with SELECT."""
    try:
        rows = json.loads(answers[0])
        assert isinstance(rows, list)
    except (ValueError, AssertionError):
        raise AssertionError("%s: SELECT * FROM t answered %r" % (where, answers[0][:500])) from None
    seen = {}
    for row in rows:
        assert set(row) == {"id", "code", "qty"}, "%s: row %r" % (where, row)
        code = int(row["code"])
        assert code not in seen, "%s: code %d appears twice: %r and %r" % (where, code, seen[code], row)
        seen[code] = (int(row["id"]), int(row["qty"]))
    ids = [i for i, _ in seen.values()]
    assert len(set(ids)) == len(ids), "%s: a row ID appears twice: %s" % (where, sorted(ids))
    codes = sorted(seen)
    wanted = (statistics_answers("id", ids) + statistics_answers("code", codes)
              + [statistics_answers("code", [c for c in codes if c > 150])[0]
                 if any(c > 150 for c in codes) else "No data found in column 'code'"])
    assert answers[1:] == wanted, "%s: STATISTICS disagrees with the %d rows of SELECT:\n%s" % (
        where, len(rows), "\n".join("  got %r, rows say %r" % gw for gw in zip(answers[1:], wanted) if gw[0] != gw[1]))
    return seen


def describe_difference(got, wanted):
    lines = []
    for code in sorted(set(got) | set(wanted)):
        if got.get(code) != wanted.get(code):
            lines.append("  code %d: found %s, expected %s" % (code, got.get(code, "no row"),
                                                               wanted.get(code, "no row")))
    return "\n".join(lines[:20])


# ---------------------------------------------------------------- processes

class Killed:
    """What one killed worker run left: the acknowledged statement count and
    whether it had finished its plan."""

    def __init__(self, acked, finished, delay):
        self.acked, self.finished, self.delay = acked, finished, delay


def run_worker_and_kill(cwd, statements, delay, where):
    plan_path = os.path.join(cwd, ".worker-plan.json")
    with open(plan_path, "w") as f:
        json.dump({"statements": statements, "success": SUCCESS}, f)
    read_end, write_end = os.pipe()
    with open(os.path.join(cwd, ".worker.err"), "wb") as err:
        proc = subprocess.Popen([sys.executable, "-c", WORKER, plan_path, str(write_end)], cwd=cwd,
                                env=engine_env(), pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                stderr=err)
    os.close(write_end)
    received = b""
    try:
        deadline = time.monotonic() + DEADLINE
        while b"ready\n" not in received:
            left = deadline - time.monotonic()
            assert left > 0 and proc.poll() is None, "%s: the worker never got through init(): %s" % (
                where, open(os.path.join(cwd, ".worker.err"), "rb").read()[-2000:])
            if select.select([read_end], [], [], min(left, 0.5))[0]:
                received += os.read(read_end, 65536)
        time.sleep(delay)
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=DEADLINE)
        while True:  # what it wrote before dying is still in the pipe
            chunk = os.read(read_end, 65536)
            if not chunk:
                break
            received += chunk
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=DEADLINE)
        os.close(read_end)
    os.unlink(plan_path)
    lines = received.decode().split("\n")[1:-1]  # after "ready"
    failed = [line for line in lines if line.startswith("failed")]
    assert not failed, "%s: a planned statement did not succeed: %s" % (where, failed[0])
    finished = bool(lines) and lines[-1] == "done"
    acked = [int(line) for line in lines if line != "done"]
    assert acked == list(range(len(acked))), "%s: acknowledgements out of order" % where
    return Killed(len(acked), finished, delay)


def journal_of(cwd):
    try:
        with open(os.path.join(cwd, "logging.txt"), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def shell_line_answer(segment):
    """The result line the shell printed before its next prompt."""
    assert segment.endswith(PROMPT), segment[-500:]
    return segment[:-len(PROMPT)].rstrip("\n").rsplit("\n", 1)[-1]


def check_in_shell(cwd, where):
    """Opens the shell on `cwd`: what it printed before its first prompt, the
    answer of the replayed journal (None when nothing was replayed), then the
    CHECKS' answers typed at the prompt."""
    shell = Shell(cwd)
    try:
        before_prompt = shell.until(PROMPT)
        replayed = None
        if "END_OF_FILE : " in before_prompt:
            replayed = shell_line_answer(before_prompt)
        answers = [shell_line_answer(shell.type_line(statement)) for statement in CHECKS]
        shell.send("exit\n")
        assert shell.finish() == 0, "%s: the shell ended with an error: %s" % (where, shell.stderr())
        return before_prompt, replayed, answers, shell.stderr()
    finally:
        shell.reap()


# ---------------------------------------------------------------- statements under kill

@pytest.mark.parametrize("seed, rounds, target", [
    pytest.param(11, 14, 60, id="small table"),
    pytest.param(23, 14, 300, id="larger table"),
    pytest.param(37, 14, 120, id="medium table"),
])
def test_killed_statements_leave_acknowledged_rows_and_an_atomic_last_statement(tmp_path, seed, rounds,
                                                                                 target):
    seed = seed_of(seed)
    rng = random.Random(seed)
    cwd = str(tmp_path / "work")
    os.makedirs(cwd)
    Engine(cwd).run(SETUP)

    state, ids, next_code = {}, {}, 1
    outcomes = []
    for round_number in range(rounds):
        ops, next_code = plan_round(rng, state, next_code, 6000, target)
        statements = [statement_of(op) for op in ops]
        delay = rng.uniform(0.02, 0.5)
        where = "seed %d, round %d, kill after %.3f s" % (seed, round_number, delay)
        killed = run_worker_and_kill(cwd, statements, delay, where)
        m = killed.acked
        where += " (%d statements acknowledged%s)" % (m, ", the plan finished" if killed.finished else "")

        acknowledged = dict(state)
        touched = set()
        for op in ops[:m]:
            touched |= apply(acknowledged, op)
        in_flight = ops[m] if m < len(ops) else None
        with_in_flight = dict(acknowledged)
        if in_flight:
            touched |= apply(with_in_flight, in_flight)
            where += ", in flight: %s" % statements[m]

        journal = journal_of(cwd)
        assert journal in (b"", statements[m].encode() if in_flight else b""), \
            "%s: the journal holds %r" % (where, journal[:300])

        # The directory as the kill left it; with a journal, checked in a copy
        # so that the shell can replay the journal in place afterwards.
        checked = cwd
        if journal:
            checked = str(tmp_path / ("copy%d" % round_number))
            shutil.copytree(cwd, checked)
        run = Engine(checked).run(CHECKS)
        found = observe(run.results, where)
        values = {code: qty for code, (_, qty) in found.items()}
        if values == acknowledged:
            happened = False
        elif in_flight and values == with_in_flight:
            happened = True
        else:
            raise AssertionError("%s: the rows are neither the acknowledged state nor that plus the "
                                 "statement in flight:\n%s" % (where, describe_difference(values, acknowledged)))
        for code, (row_id, _) in found.items():
            if code in ids and code not in touched:
                assert row_id == ids[code], "%s: code %d untouched since the last round moved from row " \
                                            "ID %d to %d" % (where, code, ids[code], row_id)
        if journal:
            shutil.rmtree(checked)
            before_prompt, replayed, answers, stderr = check_in_shell(cwd, where)
            if happened:
                # On disk already: not run a second time.
                assert ("\n" + before_prompt).endswith("\n" + ALREADY_APPLIED + statements[m] + "\n" + PROMPT) \
                    and replayed is None, \
                    "%s: stored before the replay, the shell printed %r" % (where, before_prompt[-500:])
            else:
                assert replayed == SUCCESS, "%s: the shell's replay of the journal answered %r" % (
                    where, replayed)
            assert "Warning" not in stderr, "%s: %s" % (where, stderr)
            assert journal_of(cwd) == b"", "%s: the journal is not empty after the replay" % where
            replay_found = observe(answers, where + ", after the replay")
            values = {code: qty for code, (_, qty) in replay_found.items()}
            assert values == with_in_flight, "%s: after the replay:\n%s" % (
                where, describe_difference(values, with_in_flight))
            moved_by_replay = apply(dict(acknowledged), in_flight)
            for code, (row_id, _) in replay_found.items():
                if code in found and code not in moved_by_replay:
                    assert row_id == found[code][0], "%s: the replay moved code %d from row ID %d to %d" % (
                        where, code, found[code][0], row_id)
            found = replay_found
            state = with_in_flight
        else:
            state = with_in_flight if happened else acknowledged
        ids = {code: row_id for code, (row_id, _) in found.items()}
        # the rest of this round's plan never ran; the next round plans anew
        outcomes.append("%d acknowledged, %s%s" % (
            m, "journal replayed" if journal else "journal empty",
            "" if not in_flight else ", in flight %s %s" % (in_flight[0], "stored" if happened else "not stored")))
    print("seed %d: %d rows at the end; kills: %s" % (seed, len(state), "; ".join(outcomes)))


# ---------------------------------------------------------------- start-up vacuum under kill

VACUUM_ROWS = 2000
VACUUM_PASSES = 40

STARTER = r"""
import os, sys
import krune
k = krune.Kestrune()
os.write(1, b"starting\n")
k.init()
os.write(1, b"started\n")
"""


def start_and_kill(cwd, delay):
    """Starts an engine on `cwd` and kills it `delay` seconds into init()
    (None: lets init() finish); whether init() had finished, and its
    duration when it was let finish."""
    with open(os.path.join(cwd, ".starter.err"), "wb") as err:
        proc = subprocess.Popen([sys.executable, "-c", STARTER], cwd=cwd, env=engine_env(),
                                stdout=subprocess.PIPE, stderr=err)
    try:
        out = b""
        deadline = time.monotonic() + DEADLINE
        fd = proc.stdout.fileno()
        while b"starting\n" not in out:
            assert time.monotonic() < deadline, "the starter never started"
            if select.select([fd], [], [], 0.5)[0]:
                chunk = os.read(fd, 65536)
                assert chunk, "the starter ended before init(): %r" % out
                out += chunk
        began = time.monotonic()
        if delay is None:
            while b"started\n" not in out:
                assert time.monotonic() < deadline, "init() did not finish: %r" % out
                if select.select([fd], [], [], 0.5)[0]:
                    chunk = os.read(fd, 65536)
                    assert chunk, "the starter ended in init(): %s" % open(
                        os.path.join(cwd, ".starter.err"), "rb").read()[-2000:]
                    out += chunk
            duration = time.monotonic() - began
            proc.wait(timeout=DEADLINE)
            return True, duration
        time.sleep(max(0.0, began + delay - time.monotonic()))
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=DEADLINE)
        out += proc.stdout.read()
        return b"started\n" in out, None
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=DEADLINE)
        proc.stdout.close()


def vacuum_leftovers(cwd):
    folder = os.path.join(cwd, "db", "tables", "d")
    return sorted(f for f in os.listdir(folder) if not f.endswith((".index", ".data", ".delete")))


@pytest.fixture(scope="module")
def many_deleted_rows(tmp_path_factory):
    """A directory whose table t holds VACUUM_ROWS live rows behind
    VACUUM_PASSES x VACUUM_ROWS deleted records, and what SELECT * showed."""
    cwd = str(tmp_path_factory.mktemp("vacuum") / "prepared")
    os.makedirs(cwd)
    inserts = ["INSERT INTO t (code, qty) VALUES (%d, %d);" % (c, c % 100) for c in range(1, VACUUM_ROWS + 1)]
    updates = ["UPDATE t SET qty = %d WHERE qty >= 0;" % p for p in range(VACUUM_PASSES)]
    run = Engine(cwd).run(SETUP + inserts + updates + ["DELETE FROM t WHERE code > %d;" % (VACUUM_ROWS * 3 // 4),
                                                       "SELECT * FROM t;"], timeout=300)
    assert set(run.results[:-1]) == {SUCCESS}, [r for r in run.results[:-1] if r != SUCCESS][:3]
    return cwd, run.results[-1]


def test_kill_during_startup_vacuum_keeps_exactly_the_live_rows(many_deleted_rows, tmp_path):
    prepared, live = many_deleted_rows
    rows = json.loads(live)
    assert len(rows) == VACUUM_ROWS * 3 // 4
    seed = seed_of(5)
    rng = random.Random(seed)

    # An init() left to finish: how long one takes here, and its result.
    whole = str(tmp_path / "whole")
    shutil.copytree(prepared, whole)
    finished, duration = start_and_kill(whole, None)
    assert Engine(whole).run(["SELECT * FROM t;"]).results == [live]

    interrupted = []
    for kill in range(12):
        delay = rng.uniform(0.0, duration)
        where = "seed %d, kill %d after %.3f s of an init() that takes %.3f s" % (seed, kill, delay, duration)
        cwd = str(tmp_path / ("k%d" % kill))
        shutil.copytree(prepared, cwd)
        finished, _ = start_and_kill(cwd, delay)
        left = vacuum_leftovers(cwd)
        interrupted.append("finished" if finished else ",".join(left) or "no vacuum file")
        run = Engine(cwd).run(["SELECT * FROM t;", "statistics count FROM t ON id;",
                               "statistics count FROM t ON code;"], check=False)
        assert run.returncode == 0, "%s (files at the kill: %s): the next init() failed:\n%s" % (
            where, left, run.stderr[-2000:])
        assert run.results[0] == live, "%s (files at the kill: %s): SELECT * FROM t shows %d rows, " \
                                       "not the %d live ones" % (where, left, len(json.loads(run.results[0])),
                                                                 len(rows))
        assert run.results[1:] == ["COUNT(id) = %d" % len(rows), "COUNT(code) = %d" % len(rows)], where
        assert vacuum_leftovers(cwd) == [], "%s: files left after the next init(): %s" % (
            where, vacuum_leftovers(cwd))
        assert os.path.getsize(os.path.join(cwd, "db", "tables", "d", "t.delete")) == len(rows), where
        shutil.rmtree(cwd)
    print("kills during init():", interrupted)
