"""Kestrune benchmarks: `make bench`.

Every figure is a ratio against a baseline measured in the same run (sqlite3;
for INSERT also the floor of its system calls, timed by bench/journal_floor.c,
which this script compiles into build/), because the machine is shared and
its speed drifts from minute to minute;
the absolute numbers are printed beside the ratios. A ratio is always
"engine speed / baseline speed" (= baseline time / engine time): above 1 the
engine is faster. Two kinds of row differ and say so: the growth of the time
per lookup with the table's size is a time ratio of the engine against itself,
and resident memory has an absolute target (its ratio is baseline size /
engine size).

The point workloads (P1 lookups, P2 one-row UPDATE/DELETE, P3 memory) share
one table per size, built once per run through execute() in one process;
their scenarios run on copies of that directory. P3 also compiles
bench/tree_memory.cpp into build/ when it is there, for the index trees' heap
bytes per key; without it that figure is noted as not built.

Each scenario (engine or sqlite3) runs in a fresh interpreter whose working
directory is a new directory under build/bench-tmp/ on the ordinary disk, with
the engine's environment of the Python tests (KRUNE_REALTIME=0,
KRUNE_POLL=adaptive, free UDP and WebSocket ports). scenarios.py holds the
scenarios; this file starts them, gathers their figures and writes the
report to stdout and docs/performance.md.

The order-book workloads (B1 replay, B2 depth messages, B3 memory) need no
module: they compile bench/order_book.cpp with src/book/*.cpp into build/
and run it; B3's figures are absolute.

    .venv/bin/python bench/run_bench.py [--quick] [--repeat N] [--only W1,W2,...] [--keep] [--output PATH]
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from scenarios import POINT_KEYS, POINT_WARMUP

ROOT = Path(__file__).resolve().parent.parent
SCENARIOS = Path(__file__).resolve().with_name("scenarios.py")
TMP_ROOT = ROOT / "build" / "bench-tmp"
REPORT = ROOT / "docs" / "performance.md"
WHEEL_CACHE = ROOT / "build" / "wheel-cpython-312" / "CMakeCache.txt"
FLOOR_SOURCE = ROOT / "bench" / "journal_floor.c"
FLOOR_BINARY = ROOT / "build" / "journal_floor"
FLOOR_PASSES = 3
# The INSERT floor ratio: rounds of one floor pass followed by one engine
# INSERT pass (W1's statements, after the same warm-up table), so that both
# sides of each round see the machine in the same state; the ratio reported
# is the median of the rounds' ratios.
FLOOR_ROUNDS = 5
FEED_SOURCE = ROOT / "bench" / "udp_feed.c"
FEED_BINARY = ROOT / "build" / "udp_feed"
# Target rates of the feed steps (datagrams/s), each sent for FEED_SECONDS;
# a run stops after two lossy steps in a row, or once the sender itself
# falls well short of the rate asked.
FEED_RATES = (25_000, 50_000, 100_000, 150_000, 200_000, 250_000, 300_000, 350_000, 400_000)
FEED_SECONDS = 3
FEED_TARGET = 0.7
# U4: the highest rate at which a slot with two strategies firing on every
# packet and one reading WebSocket client loses no signal, against the same
# minimal receive loop as U1.
SIGNALS_TARGET = 0.5
# U5: FETCH TICKS (256 rows) while the feed writes the same slot; an absolute
# target on the slowest call.
FETCH_UNDER_LOAD = {"rate": 100_000, "seconds": 5}
FETCH_WORST_TARGET_S = 2e-3
IDLE_SECONDS = 5
IDLE_TARGET_PERCENT = 2.0
TREE_SOURCE = ROOT / "bench" / "tree_memory.cpp"
TREE_BINARY = ROOT / "build" / "tree_memory"
TREE_SERIES = (("int_sequential", "INT keys inserted in ascending order"),
               ("int_random", "INT keys inserted in random order"),
               ("string13_sequential", "13-character keys inserted in ascending order"),
               ("string13_random", "13-character keys inserted in random order"),
               ("string20_sequential", "20-character keys inserted in ascending order"))
# S1: packet-to-client latency of the WebSocket server, per flush mode and
# per KRUNE_POLL (auto first: what a user who tunes nothing gets); absolute
# targets (p50, p99) in seconds.
WS_LATENCY_TARGETS = {"tick": (1.5e-3, 3e-3), "immediate": (100e-6, 500e-6)}
WS_LATENCY_POLLS = ("auto", "spin", "adaptive")
WS_LATENCY_SAMPLES = 2000
# C1: S1 (adaptive polling) and U4 again with this many console pages open
# on the measured slot, each beside the same run without; the console must
# leave them unchanged within noise (ratio without/with, target below).
CONSOLE_CLIENTS = 2
CONSOLE_TARGET = 0.8
CONSOLE_ROUNDS = 3
# S2: fan-out, CLIENTS clients, RATE signals a second for SECONDS, cycling
# over SLOTS tick tables; beside build/ws_broadcast (bench/ws_broadcast.cpp).
WS_FANOUT = {"clients": 100, "rate": 10_000, "seconds": 5, "slots": 10}
WS_BROADCAST_SOURCE = ROOT / "bench" / "ws_broadcast.cpp"
WS_BROADCAST_BINARY = ROOT / "build" / "ws_broadcast"
# B1 to B3: the order book (bench/order_book.cpp, built with src/book/*.cpp).
BOOK_SOURCE = ROOT / "bench" / "order_book.cpp"
BOOK_BINARY = ROOT / "build" / "order_book_bench"
BOOK_REPLAY_OPS = 10_000_000
BOOK_REPLAY_SEED = 1
BOOK_REPLAY_TARGET = 2.0
BOOK_P999_TARGET_NS = 1000
BOOK_DEPTH_MESSAGES = 100_000
BOOK_MEMORY_ORDERS = 100_000
BOOK_WORKLOADS = ("B1", "B2", "B3")
CHILD_TIMEOUT = 3 * 3600
WORKLOADS = ("W1", "W2", "restart", "memory", "ddl", "P1", "P2", "P3", "U1", "U2", "U3", "U4", "U5", "S1", "S2", "S3",
             "C1", "X1", "X2", "X3", "L1", "L2", "R1", "R2", "R3") + BOOK_WORKLOADS
# X1-X3 (data out): batch records read and exported, rows read; --quick
# divides each by 10. Each side is timed DATA_OUT_ROUNDS times in turns, after
# one warm-up call, and the medians are compared.
DATA_OUT_TICKS = 10_000_000
DATA_OUT_ROWS = 1_000_000
DATA_OUT_ROUNDS = 3
# L1-L2 (the lake): over X1-X3's tick records, with as many rounds.
LAKE_SYNC_TARGET = 0.9          # speed against the one-shot export
LAKE_INCREMENTAL_SHARE = 0.03   # a sync of 1 % new records against the full sync
# R1-R3 (replay): records replayed through one SMA and one BASIC, and
# compared with numpy (R1) and a Python loop over REPLAY_LOOP_TICKS of them
# (R2); a sweep of 10 windows x 10 thresholds over REPLAY_SWEEP_TICKS
# records against 100 separate replays (R3). --quick divides each by 10.
REPLAY_TICKS = 10_000_000
REPLAY_LOOP_TICKS = 10_000_000
REPLAY_SWEEP_TICKS = 10_000_000
REPLAY_ROUNDS = 3
# S3: trade messages the exchange stand-in pushes over one TLS trade stream.
STREAM_MESSAGES = 100_000
STANDIN = ROOT / "tools" / "exchange_standin.py"
# Point lookups (P1) at these sizes; one-row UPDATE/DELETE (P2) and resident
# memory (P3) at the largest. --quick divides each by 10.
POINT_SIZES = (20_000, 200_000, 1_000_000)
# Resident memory after init() over the largest point table, in MB (10^6 bytes).
RSS_TARGET_MB = 150


# ---------------------------------------------------------------- children

def engine_env():
    # The test suite's engine environment: no real-time threads, adaptive
    # polling, loopback addresses and free ports.
    sys.path.insert(0, str(ROOT / "tests" / "py"))
    from conftest import engine_env as test_engine_env
    return test_engine_env()


class Runner:
    def __init__(self, keep):
        TMP_ROOT.mkdir(parents=True, exist_ok=True)
        self.base = Path(tempfile.mkdtemp(prefix="run-", dir=TMP_ROOT))
        self.keep = keep
        self.checks = []
        # Directories built once per run and copied for the scenarios that use them.
        self.built = {}

    def new_dir(self, name, copy_of=None):
        path = Path(tempfile.mkdtemp(prefix=name + "-", dir=self.base))
        if copy_of is not None:
            shutil.rmtree(path)
            shutil.copytree(copy_of, path)
        return path

    def run(self, scenario, params, cwd=None, label=None):
        """Runs one scenario in a fresh interpreter; returns its figures."""
        cwd = Path(cwd) if cwd else self.new_dir(scenario)
        label = label or scenario
        params_path = cwd / ".bench-params.json"
        result_path = cwd / ".bench-result.json"
        params_path.write_text(json.dumps(params))
        if result_path.exists():
            result_path.unlink()
        print("  running %-22s in %s" % (label, cwd.relative_to(ROOT)), flush=True)
        start = time.perf_counter()
        with open(cwd / ".bench-stdout.txt", "wb") as out, open(cwd / ".bench-stderr.txt", "wb") as err:
            proc = subprocess.run(
                [sys.executable, str(SCENARIOS), scenario, str(params_path), str(result_path)],
                cwd=cwd, env=engine_env(), stdout=out, stderr=err, timeout=CHILD_TIMEOUT)
        wall = time.perf_counter() - start
        if proc.returncode != 0 or not result_path.exists():
            tail = (cwd / ".bench-stderr.txt").read_bytes()[-3000:].decode(errors="replace")
            raise SystemExit("%s failed with exit status %d (kept in %s)\n%s"
                             % (label, proc.returncode, cwd, tail))
        result = json.loads(result_path.read_text())
        for check in result.pop("checks", []):
            self.checks.append("%s: %s" % (label, check))
        print("    done in %.1f s" % wall, flush=True)
        return result

    def run_floor(self, statements, columns, passes=None):
        """The five system calls of an INSERT's floor (bench/journal_floor.c: a
        plain loop of exactly those calls, its files opened once and every
        statement's bytes built before the clock starts), timed in a directory
        of this run beside the scenarios'."""
        cwd = self.new_dir("insert_floor")
        print("  running %-22s in %s" % ("insert_floor", cwd.relative_to(ROOT)), flush=True)
        proc = subprocess.run([str(FLOOR_BINARY), "--insert", str(statements), str(columns),
                               str(passes or FLOOR_PASSES)], cwd=cwd, capture_output=True, text=True,
                              timeout=CHILD_TIMEOUT)
        if proc.returncode != 0:
            raise SystemExit("insert_floor failed with exit status %d (kept in %s)\n%s"
                             % (proc.returncode, cwd, proc.stderr[-3000:]))
        return json.loads(proc.stdout)

    def run_udp_floor(self, rates, seconds):
        """The minimal receive loop (bench/udp_feed.c receive) against the same
        sender and steps as the engine; returns the steps."""
        from conftest import free_port
        import socket
        steps, lossy_in_a_row = [], 0
        print("  running %-22s" % "udp_floor", flush=True)
        for rate in rates:
            port = str(free_port(socket.SOCK_DGRAM))
            receiver = subprocess.Popen([str(FEED_BINARY), "receive", port, "500"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if receiver.stderr.readline().strip() != "ready":
                receiver.kill()
                raise SystemExit("udp_feed receive did not start")
            sender = subprocess.run([str(FEED_BINARY), "send", port, str(rate), str(seconds), "1"],
                                    capture_output=True, text=True, timeout=120)
            received = json.loads(receiver.communicate(timeout=120)[0])["received"]
            sent = json.loads(sender.stdout)
            step = {"target": rate, "sent": sent["sent"], "seconds": sent["seconds"],
                    "taken": received, "dropped": 0, "invalid": 0}
            step["lossless"] = received == sent["sent"]
            steps.append(step)
            lossy_in_a_row = 0 if step["lossless"] else lossy_in_a_row + 1
            if lossy_in_a_row == 2 or sender_saturated(step):
                break
        return steps

    def run_tree_memory(self, keys):
        """Heap bytes per key of the index trees (build/tree_memory), or None and
        a text saying why there is no figure."""
        cwd = self.new_dir("tree_memory")
        print("  running %-22s in %s" % ("tree_memory", cwd.relative_to(ROOT)), flush=True)
        proc = subprocess.run([str(TREE_BINARY), "--keys", str(keys)], cwd=cwd,
                              capture_output=True, text=True, timeout=CHILD_TIMEOUT)
        if proc.returncode != 0:
            return None, "tree_memory failed with exit status %d: %s" % (
                proc.returncode, one_line(proc.stderr[-1000:]))
        return parse_tree_memory(proc.stdout, keys)

    def finish(self):
        if not self.keep:
            shutil.rmtree(self.base, ignore_errors=True)


def medians(results):
    """Per-key median over repeated runs of one scenario (numbers only)."""
    merged = dict(results[0])
    for key, value in results[0].items():
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            merged[key] = statistics.median(r[key] for r in results)
    return merged


# ---------------------------------------------------------------- workloads

class Row:
    """One line of the report: engine against baseline."""

    def __init__(self, workload, measure, engine, baseline_name, baseline, ratio,
                 target=None, absolute_target=None, met=None, target_label=None, ratio_label=None):
        self.workload = workload
        self.measure = measure
        self.engine = engine
        self.baseline_name = baseline_name
        self.baseline = baseline
        self.ratio = ratio
        self.target = target
        self.absolute_target = absolute_target
        self.target_label = target_label
        self.ratio_label = ratio_label
        self.met = met if met is not None else (None if target is None else ratio >= target)


def rate(count, seconds):
    return "{:,.0f}/s ({:.3f} s)".format(count / seconds, seconds)


def ms(seconds):
    if seconds < 0.001:
        return "%.1f µs" % (seconds * 1e6)
    return "%.2f ms" % (seconds * 1e3) if seconds < 1 else "%.3f s" % seconds


def build_floor():
    """Compiles bench/journal_floor.c into build/; SystemExit when it cannot."""
    FLOOR_BINARY.parent.mkdir(parents=True, exist_ok=True)
    proc = subprocess.run(["cc", "-O2", "-o", str(FLOOR_BINARY), str(FLOOR_SOURCE)],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit("cannot compile %s:\n%s" % (FLOOR_SOURCE, proc.stderr[-3000:]))


def one_line(text, limit=300):
    """Program output folded into one line for a table cell or a warning."""
    text = " / ".join(line.strip() for line in text.splitlines() if line.strip())
    return text if len(text) <= limit else text[:limit] + " ..."


def build_tree_memory():
    """Compiles bench/tree_memory.cpp into build/; returns None when built, else
    the reason there is no program (no source, or the compiler's first error)."""
    if not TREE_SOURCE.exists():
        return "not built: %s is missing" % TREE_SOURCE.relative_to(ROOT)
    TREE_BINARY.parent.mkdir(parents=True, exist_ok=True)
    proc = subprocess.run(["c++", "-O2", "-std=c++20", "-I", "src", str(TREE_SOURCE.relative_to(ROOT)),
                           "-o", str(TREE_BINARY.relative_to(ROOT)), "-lpthread"],
                          cwd=ROOT, capture_output=True, text=True)
    if proc.returncode != 0:
        errors = [line for line in proc.stderr.splitlines() if "error" in line] or [proc.stderr]
        return "not built: %s does not compile: %s" % (TREE_SOURCE.relative_to(ROOT),
                                                      one_line(errors[0]))
    return None


def parse_tree_memory(stdout, keys):
    """The one JSON line of tree_memory --keys N: (figures, None), or (None, why)."""
    lines = [line for line in stdout.splitlines() if line.strip()]
    if len(lines) != 1:
        return None, "tree_memory printed %d lines, expected one JSON line" % len(lines)
    try:
        figures = json.loads(lines[0])
    except ValueError:
        return None, "tree_memory printed no JSON: %r" % one_line(lines[0], 200)
    if not isinstance(figures, dict) or figures.get("keys") != keys:
        return None, "tree_memory answered for %r keys, expected %d" % (
            figures.get("keys") if isinstance(figures, dict) else figures, keys)
    bad = [name for name, _ in TREE_SERIES
           if not isinstance(figures.get(name), (int, float)) or isinstance(figures.get(name), bool)
           or not figures[name] > 0]
    if bad:
        return None, "tree_memory gave no positive figure for %s: %s" % (
            ", ".join(bad), one_line(lines[0], 200))
    return figures, None


def build_udp_feed():
    """Compiles bench/udp_feed.c into build/; SystemExit when it cannot."""
    FEED_BINARY.parent.mkdir(parents=True, exist_ok=True)
    proc = subprocess.run(["cc", "-O2", "-o", str(FEED_BINARY), str(FEED_SOURCE)],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit("cannot compile %s:\n%s" % (FEED_SOURCE, proc.stderr[-3000:]))


def sender_saturated(step):
    return step["sent"] / step["seconds"] < 0.9 * step["target"]


def best_lossless(steps):
    """The highest rate reached without loss (datagrams/s), 0 when none."""
    rates = [s["sent"] / s["seconds"] for s in steps if s["lossless"]]
    return max(rates) if rates else 0.0


def steps_text(steps):
    return "; ".join("%dk: %s%s" % (s["target"] // 1000, f"{s['sent'] / s['seconds']:,.0f}/s",
                                    "" if s["lossless"] else " lost %d (counted as dropped %d, invalid %d)"
                                    % (s["sent"] - s["taken"], s["dropped"], s["invalid"]))
                     for s in steps)


def workload_feed(runner, batch_ticks, label, floors=None):
    """U1 (batch_ticks None) and U3: the highest rate the engine applies with
    zero loss beside the minimal receive loop's in the same run (kept in
    `floors` under `label` for U4)."""
    params = {"rates": list(FEED_RATES), "seconds": FEED_SECONDS, "binary": str(FEED_BINARY)}
    if batch_ticks:
        params["batch_ticks"] = batch_ticks
    engine = runner.run("engine_feed", params, label="engine_feed" + (" (batch)" if batch_ticks else ""))
    floor = runner.run_udp_floor(FEED_RATES, FEED_SECONDS)
    if floors is not None:
        floors[label] = floor
    e, f = best_lossless(engine["steps"]), best_lossless(floor)
    what = "highest zero-loss rate, 56-byte datagrams on loopback"
    if batch_ticks:
        what += ", batch writing every %d ticks" % batch_ticks
    rows = [Row(label, what, "{:,.0f}/s".format(e), "minimal recvmmsg loop, 4 MiB buffer",
                "{:,.0f}/s".format(f), e / f if f else 0.0, target=FEED_TARGET if not batch_ticks else None)]
    times = [(label, "engine steps (target: achieved rate)", None, steps_text(engine["steps"])),
             (label, "minimal loop steps", None, steps_text(floor))]
    if batch_ticks:
        times.append((label, "batch file after the run", None, "%d bytes (%d expected)"
                      % (engine["data_bytes"], engine["expected_bytes"])))
    return rows, times


def steps_signals_text(steps):
    return "; ".join("%dk: %s, %d signals, client got %d%s" % (
        s["target"] // 1000, f"{s['sent'] / s['seconds']:,.0f}/s", s["signals"], s["received"],
        "" if s["lossless"] else " (lost: packets %d, signals dropped %d)"
        % (s["sent"] - s["taken"], s["signals_dropped"]))
        for s in steps)


def workload_signals(runner, floor_steps=None):
    """U4: the highest rate at which a two-strategy slot with one reading
    WebSocket client loses no packet and no signal, beside the minimal receive
    loop (U1's steps when U1 ran in this run)."""
    params = {"rates": list(FEED_RATES), "seconds": FEED_SECONDS, "binary": str(FEED_BINARY)}
    engine = runner.run("engine_feed_signals", params)
    floor = floor_steps if floor_steps is not None else runner.run_udp_floor(FEED_RATES, FEED_SECONDS)
    e, f = best_lossless(engine["steps"]), best_lossless(floor)
    rows = [Row("U4", "highest rate with no signal lost: 2 strategies firing on every packet, one reading"
                " WebSocket client", "{:,.0f}/s".format(e), "minimal recvmmsg loop, 4 MiB buffer",
                "{:,.0f}/s".format(f), e / f if f else 0.0, target=SIGNALS_TARGET)]
    times = [("U4", "engine steps (target: achieved rate)", None, steps_signals_text(engine["steps"]))]
    if floor_steps is None:
        times.append(("U4", "minimal loop steps", None, steps_text(floor)))
    return rows, times


def workload_fetch_under_load(runner):
    """U5: the slowest FETCH TICKS while 100k packets/s arrive for its slot."""
    r = runner.run("engine_fetch_ticks_under_load", dict(FETCH_UNDER_LOAD, binary=str(FEED_BINARY)))
    rows = [Row("U5", "slowest FETCH TICKS ... LIMIT 256 of %d calls while %s packets/s arrive for the slot"
                % (r["calls"], "{:,.0f}".format(r["rate"])), ms(r["max_s"]), "-", "-",
                FETCH_WORST_TARGET_S / r["max_s"], absolute_target=FETCH_WORST_TARGET_S,
                met=r["max_s"] < FETCH_WORST_TARGET_S,
                target_label="< %s (absolute)" % ms(FETCH_WORST_TARGET_S), ratio_label="-")]
    times = [("U5", "FETCH TICKS mean / p99 / p99.9; calls over 2 ms", None, "%s / %s / %s; %d of %d"
              % (ms(r["mean_s"]), ms(r["p99_s"]), ms(r["p999_s"]), r["over_2ms"], r["calls"])),
             ("U5", "FETCH FEED in turns with it (same statement path, no slot read): p99 / slowest;"
              " calls over 2 ms", None, "%s / %s; %d" % (ms(r["feed_p99_s"]), ms(r["feed_max_s"]),
                                                          r["feed_over_2ms"]))]
    return rows, times


def workload_idle(runner):
    """U2: CPU used by an idle engine with KRUNE_POLL=adaptive."""
    engine = runner.run("engine_idle", {"seconds": IDLE_SECONDS})
    plain = runner.run("plain_idle", {"seconds": IDLE_SECONDS})
    percent = 100 * engine["cpu_s"] / engine["wall_s"]
    base = 100 * plain["cpu_s"] / plain["wall_s"]
    rows = [Row("U2", "CPU of an idle engine over %d s (KRUNE_POLL=adaptive)" % IDLE_SECONDS,
                "%.2f%% of one core" % percent, "a Python process that only sleeps",
                "%.2f%% of one core" % base, (base + 1e-9) / (percent + 1e-9),
                absolute_target=IDLE_TARGET_PERCENT, met=percent < IDLE_TARGET_PERCENT,
                target_label="< %g%% of one core (absolute)" % IDLE_TARGET_PERCENT,
                ratio_label="-")]
    return rows, []


def build_ws_broadcast():
    """Compiles bench/ws_broadcast.cpp into build/; SystemExit when it cannot."""
    WS_BROADCAST_BINARY.parent.mkdir(parents=True, exist_ok=True)
    proc = subprocess.run(["g++", "-O2", "-std=c++20", "-pthread", str(WS_BROADCAST_SOURCE),
                           "-o", str(WS_BROADCAST_BINARY)], capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit("cannot build %s:\n%s" % (WS_BROADCAST_SOURCE, proc.stderr[-2000:]))


def workload_ws_latency(runner, scale):
    """S1: p50 and p99 from a datagram's send to its message's arrival at one
    client, per flush mode and polling mode. The same absolute targets for
    every row; `auto` is the default a user gets (adaptive on a machine with
    too few cores to give each worker one). With spin, the three feed workers
    spin: on a machine with fewer free cores than that, they and the client
    share cores, which the p99 shows."""
    rows, times = [], []
    samples = max(200, WS_LATENCY_SAMPLES // scale)
    for poll in WS_LATENCY_POLLS:
        for mode, (p50_target, p99_target) in WS_LATENCY_TARGETS.items():
            r = runner.run("engine_ws_latency", {"flush": mode, "poll": poll, "warmup": 100, "samples": samples},
                           label="engine_ws_latency (%s, %s)" % (mode, poll))
            for name, value, target in (("p50", r["p50_s"], p50_target), ("p99", r["p99_s"], p99_target)):
                rows.append(Row("S1", "%s packet-to-client latency, KRUNE_WS_FLUSH=%s, KRUNE_POLL=%s, %d samples"
                                % (name, mode, poll, r["samples"]), ms(value), "-", "-", target / value,
                                absolute_target=target, met=value < target,
                                target_label="< %s (absolute)" % ms(target), ratio_label="-"))
    return rows, times


def workload_console(runner, scale):
    """C1: S1's latency (KRUNE_POLL=adaptive) and U4's zero-loss rate with
    CONSOLE_CLIENTS live console pages open on the slot, each beside the same
    measurement without a console, run in turns."""
    rows, times = [], []
    samples = max(200, WS_LATENCY_SAMPLES // scale)
    beside = "the same without a console"
    for mode in WS_LATENCY_TARGETS:
        # Rounds in turns, so both sides meet the machine's load alike; each
        # figure is the median over the rounds.
        figures = {0: [], CONSOLE_CLIENTS: []}
        for round_ in range(CONSOLE_ROUNDS):
            for clients in (0, CONSOLE_CLIENTS):
                figures[clients].append(runner.run(
                    "engine_ws_latency", {"flush": mode, "poll": "adaptive", "warmup": 100,
                                          "samples": max(100, samples // CONSOLE_ROUNDS), "console_clients": clients},
                    label="engine_ws_latency (%s, %d console clients, round %d)" % (mode, clients, round_ + 1)))
        for name in ("p50", "p99"):
            key = name + "_s"
            with_ = statistics.median(r[key] for r in figures[CONSOLE_CLIENTS])
            without = statistics.median(r[key] for r in figures[0])
            rows.append(Row("C1", "S1 %s packet-to-client latency, KRUNE_WS_FLUSH=%s, KRUNE_POLL=adaptive, %d console"
                            " pages open (median of %d rounds)" % (name, mode, CONSOLE_CLIENTS, CONSOLE_ROUNDS),
                            ms(with_), beside, ms(without), without / with_, target=CONSOLE_TARGET))
            times.append(("C1", "S1 %s (%s) per round, with / without" % (name, mode), None, "; ".join(
                "%s / %s" % (ms(a[key]), ms(b[key])) for a, b in zip(figures[CONSOLE_CLIENTS], figures[0]))))
        times.append(("C1", "console updates received during S1 (%s), per page and round" % mode, None,
                      "; ".join(", ".join(str(n) for n in r["console_updates"]) for r in figures[CONSOLE_CLIENTS])))
    params = {"rates": list(FEED_RATES), "seconds": FEED_SECONDS, "binary": str(FEED_BINARY)}
    figures = {}
    for clients in (0, CONSOLE_CLIENTS):
        figures[clients] = runner.run("engine_feed_signals", dict(params, console_clients=clients),
                                      label="engine_feed_signals (%d console clients)" % clients)
    e, b = best_lossless(figures[CONSOLE_CLIENTS]["steps"]), best_lossless(figures[0]["steps"])
    rows.append(Row("C1", "U4 highest rate with no signal lost, %d console pages open" % CONSOLE_CLIENTS,
                    "{:,.0f}/s".format(e), beside, "{:,.0f}/s".format(b), e / b if b else 0.0,
                    target=CONSOLE_TARGET))
    times.append(("C1", "U4 steps with the console pages", None,
                  steps_signals_text(figures[CONSOLE_CLIENTS]["steps"])))
    times.append(("C1", "U4 steps without", None, steps_signals_text(figures[0]["steps"])))
    times.append(("C1", "console updates received during U4, per page", None,
                  ", ".join(str(n) for n in figures[CONSOLE_CLIENTS]["console_updates"])))
    return rows, times


def workload_ws_fanout(runner, scale):
    """S2: every client receives every message in order; the time until the
    last client has them all, beside the minimal Beast broadcast loop."""
    params = dict(WS_FANOUT, seconds=max(1, WS_FANOUT["seconds"] // scale))
    engine = runner.run("engine_ws_fanout", params)
    floor = runner.run("floor_ws_fanout", dict(params, binary=str(WS_BROADCAST_BINARY)))
    what = ("%d clients, %d signals/s for %d s (%d messages each): time until every client has every"
            " message" % (params["clients"], params["rate"], params["seconds"], engine["messages"]))
    complete = engine["complete_clients"] == params["clients"]
    rows = [Row("S2", what, ms(engine["total_s"]), "minimal Beast broadcast loop (bench/ws_broadcast.cpp)",
                ms(floor["total_s"]), floor["total_s"] / engine["total_s"],
                met=complete and floor["complete_clients"] == params["clients"],
                target_label="every client, every message, in order", ratio_label=None)]
    times = [("S2", "clients with every message in order (engine / baseline)", None,
              "%d / %d of %d" % (engine["complete_clients"], floor["complete_clients"], params["clients"])),
             ("S2", "sender's time for the datagrams", None, ms(engine["send_s"]))]
    return rows, times


def workload_stream(runner, count):
    """S3: trade stream messages converted into feed packets per second,
    beside the stand-in's own send rate (the stand-in, one Python process,
    shares the machine's cores with the engine)."""
    r = runner.run("engine_exchange_stream", {"count": count, "standin": str(STANDIN)})
    done = r["packets"] + r["dropped"]
    engine_rate = done / r["seconds"] if r["seconds"] else 0.0
    sent_rate = r["count"] / r["sent_seconds"] if r["sent_seconds"] else 0.0
    rows = [Row("S3", "trade messages over TLS converted into feed packets (%d messages)" % count,
                "{:,.0f}/s".format(engine_rate), "stand-in's send rate (Python websockets, TLS)",
                "{:,.0f}/s".format(sent_rate), engine_rate / sent_rate if sent_rate else 0.0)]
    times = [("S3", "messages taken / dropped", None, "%d / %d of %d" % (r["packets"], r["dropped"], count)),
             ("S3", "first to last packet", r["seconds"], "engine"),
             ("S3", "stand-in sending every message", r["sent_seconds"], "stand-in")]
    return rows, times


def build_order_book_bench():
    """Compiles bench/order_book.cpp with the book layer's sources into build/;
    SystemExit when it cannot."""
    BOOK_BINARY.parent.mkdir(parents=True, exist_ok=True)
    sources = sorted(str(p.relative_to(ROOT)) for p in (ROOT / "src" / "book").glob("*.cpp"))
    proc = subprocess.run(["g++", "-O2", "-std=c++20", "-DNDEBUG", "-I", "src", str(BOOK_SOURCE.relative_to(ROOT))]
                          + sources + ["-o", str(BOOK_BINARY.relative_to(ROOT)), "-pthread"],
                          cwd=ROOT, capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit("cannot build %s:\n%s" % (BOOK_SOURCE, proc.stderr[-3000:]))


def run_order_book_bench(*args):
    """One mode of build/order_book_bench: its JSON line."""
    print("  running %-22s" % ("order_book_bench " + " ".join(str(a) for a in args)), flush=True)
    start = time.perf_counter()
    proc = subprocess.run([str(BOOK_BINARY)] + [str(a) for a in args], capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT)
    if proc.returncode != 0:
        raise SystemExit("order_book_bench %s failed with exit status %d:\n%s"
                         % (" ".join(map(str, args)), proc.returncode, proc.stderr[-3000:]))
    print("    done in %.1f s" % (time.perf_counter() - start), flush=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def ns(value):
    return "%.0f ns" % value if value < 10_000 else ms(value / 1e9)


def workload_book_replay(runner, ops):
    """B1: one book, a replay of book operations generated before timing; the
    engine's book beside a naive std::map/std::list/std::unordered_map book in
    the same process, same operations, same trades."""
    r = run_order_book_bench("b1", ops, BOOK_REPLAY_SEED)
    if not r["same_trades"]:
        runner.checks.append("B1: the engine's book and the naive book made different trades")
    what = ("%s operations on one book (70%% limit adds near the touch on a random walk, 25%% cancels "
            "of live orders, 5%% crossing limit orders; seed %d; no callbacks)" % (f"{ops:,}", r["seed"]))
    rows = [
        Row("B1", what, rate(ops, r["engine_s"]),
            "naive book: std::map levels, std::list queues, std::unordered_map index, same matching",
            rate(ops, r["naive_s"]), r["naive_s"] / r["engine_s"], target=BOOK_REPLAY_TARGET),
        Row("B1", "p99.9 latency per operation (rdtsc around each operation, fenced; includes ~%.0f ns "
            "of timer)" % r["timer_overhead_ns"], ns(r["engine_p999_ns"]), "naive book, same passes",
            ns(r["naive_p999_ns"]), r["naive_p999_ns"] / r["engine_p999_ns"],
            absolute_target=BOOK_P999_TARGET_NS, met=r["engine_p999_ns"] < BOOK_P999_TARGET_NS,
            target_label="< %d ns (absolute)" % BOOK_P999_TARGET_NS),
    ]
    times = [
        ("B1", "per-operation latency, engine: p50 / p99 / p99.9 / max", None,
         "%s / %s / %s / %s" % (ns(r["engine_p50_ns"]), ns(r["engine_p99_ns"]), ns(r["engine_p999_ns"]),
                                ns(r["engine_max_ns"]))),
        ("B1", "per-operation latency, naive book: p50 / p99 / p99.9", None,
         "%s / %s / %s" % (ns(r["naive_p50_ns"]), ns(r["naive_p99_ns"]), ns(r["naive_p999_ns"]))),
        ("B1", "how latency is timed", None,
         "a second pass of each book on a fresh book: lfence+rdtsc before and after every operation, "
         "cycles into a preallocated array, rdtsc rate %.3f ticks/ns measured against the steady "
         "clock; an empty pair of readings costs %.0f ns (not subtracted). Throughput comes from the "
         "first pass, timed whole" % (r["ticks_per_ns"], r["timer_overhead_ns"])),
        ("B1", "trades in the replay; most live orders at once", None,
         "%s trades (same in both books: %s); %s live orders at most"
         % (f"{r['trades']:,}", r["same_trades"], f"{r['peak_live']:,}")),
    ]
    return rows, times


def workload_book_depth(runner, messages):
    """B2: Binance depth messages (20 levels a side) through
    MarketDataHandler::feed, beside nlohmann::json + std::map in the same
    process."""
    r = run_order_book_bench("b2", messages)
    if not r["same_book"]:
        runner.checks.append("B2: the handler's book and the baseline's maps ended with different level counts")
    levels = r["levels"]
    rows = [Row("B2", "Binance depth levels applied: %s messages x 40 levels through MarketDataHandler::feed"
                % f"{messages:,}", rate(levels, r["engine_s"]),
                "nlohmann::json::parse + std::map<price, quantity> per side (set or erase)",
                rate(levels, r["json_s"]), r["json_s"] / r["engine_s"])]
    times = [("B2", "the adapter's JSON read alone (callback only counts)", r["scan_s"],
              "%s levels/s; %s bytes of messages" % (f"{r['scan_levels'] / r['scan_s']:,.0f}",
                                                    f"{r['bytes']:,}"))]
    return rows, times


def workload_book_memory(runner, orders):
    """B3: address space and resident memory of a handler without books and of
    one book; absolute figures."""
    r = run_order_book_bench("b3", orders)
    mib = lambda b: "%.1f MiB" % (b / 2**20)
    handler_vm = r["handler_size"] - r["start_size"]
    rows = [
        Row("B3", "MarketDataHandler with no book: growth of VmSize / VmRSS (absolute)",
            "%s / %s" % (mib(handler_vm), mib(r["handler_rss"] - r["start_rss"])), "-", "-", 0.0,
            met=r["no_book"] and handler_vm < 2**20, target_label="no pool mapped (absolute)",
            ratio_label="-"),
        Row("B3", "one OrderBook right after construction: growth of VmSize / VmRSS (absolute)",
            "%s / %s" % (mib(r["built_size"] - r["handler_size"]), mib(r["built_rss"] - r["handler_rss"])),
            "-", "-", 0.0, ratio_label="-"),
        Row("B3", "the same book after %s limit orders (%s resting): VmSize / VmRSS growth since "
            "construction (absolute)" % (f"{orders:,}", f"{r['live']:,}"),
            "%s / %s" % (mib(r["filled_size"] - r["built_size"]), mib(r["filled_rss"] - r["built_rss"])),
            "-", "-", 0.0, ratio_label="-"),
    ]
    times = [("B3", "process VmSize / VmRSS: start, handler, book built, %s orders, cleared, destroyed"
              % f"{orders:,}", None, "; ".join("%s / %s" % (mib(r[k + "_size"]), mib(r[k + "_rss"]))
                                               for k in ("start", "handler", "built", "filled", "cleared",
                                                         "destroyed")))]
    return rows, times


def workload_data_out(runner, ticks, rows, which):
    """X1-X3: the readers and the export against numpy, sqlite3 and pyarrow
    in the same process and run. data_out_build writes the inputs (checking
    its generators against the engine's own files first); data_out_time,
    with no engine running, times both sides in turns."""
    cwd = runner.new_dir("data_out")
    runner.run("data_out_build", {"ticks": ticks, "rows": rows}, cwd=cwd)
    t = runner.run("data_out_time", {"ticks": ticks, "rounds": DATA_OUT_ROUNDS}, cwd=cwd)
    rows_out, times = [], []
    if "x1" in which:
        rows_out.append(Row("X1", "read_ticks, %s records of 6 columns (median of %d)" % (f"{ticks:,}", DATA_OUT_ROUNDS),
                            ms(t["x1_read_s"]), "numpy.fromfile of the same bytes", ms(t["x1_fromfile_s"]),
                            t["x1_fromfile_s"] / t["x1_read_s"], target=1 / 1.5,
                            target_label="time <= 1.5x numpy.fromfile"))
    if "x2" in which:
        rows_out.append(Row("X2", "read_table, %s rows (median of %d)" % (f"{rows:,}", DATA_OUT_ROUNDS),
                            ms(t["x2_read_s"]), "sqlite3 SELECT, fetchall(), pyarrow.table", ms(t["x2_sqlite_s"]),
                            t["x2_sqlite_s"] / t["x2_read_s"], target=2))
    if "x3" in which:
        rows_out.append(Row("X3", "export to Parquet (read + write, zstd), %s records (median of %d)"
                            % (f"{ticks:,}", DATA_OUT_ROUNDS), ms(t["x3_export_s"]),
                            "pyarrow.parquet.write_table of the built table, zstd", ms(t["x3_write_s"]),
                            t["x3_write_s"] / t["x3_export_s"], target=1 / 1.2,
                            target_label="time <= 1.2x write_table"))
        times.append(("X3", "Parquet file sizes", None, "export %s bytes, write_table %s bytes"
                      % (f"{t['x3_export_bytes']:,}", f"{t['x3_write_bytes']:,}")))
    return rows_out, times


def workload_lake(runner, ticks, which):
    """L1-L2: the lake's sync of X3's records against X3's export of them,
    and an incremental sync of 1 % new records against the full sync, in
    the same process and run (lake_time)."""
    cwd = runner.new_dir("lake")
    runner.run("data_out_build", {"ticks": ticks, "rows": 1000}, cwd=cwd)
    t = runner.run("lake_time", {"ticks": ticks, "rounds": DATA_OUT_ROUNDS}, cwd=cwd)
    rows = []
    if "l1" in which:
        rows.append(Row("L1", "lake sync of %s records of 6 columns, first sync (median of %d)"
                        % (f"{ticks:,}", DATA_OUT_ROUNDS), ms(t["sync_s"]),
                        "export to Parquet of the same records (X3)", ms(t["export_s"]),
                        t["export_s"] / t["sync_s"], target=LAKE_SYNC_TARGET,
                        target_label="speed >= %gx the export" % LAKE_SYNC_TARGET))
    if "l2" in which:
        share = t["incremental_s"] / t["sync_s"]
        rows.append(Row("L2", "incremental lake sync of %s new records (1 %%, median of %d)"
                        % (f"{t['new']:,}", DATA_OUT_ROUNDS), ms(t["incremental_s"]),
                        "the first sync (L1)", ms(t["sync_s"]), t["sync_s"] / t["incremental_s"],
                        met=share <= LAKE_INCREMENTAL_SHARE,
                        target_label="time <= %g %% of the first sync" % (100 * LAKE_INCREMENTAL_SHARE),
                        ratio_label="%.2f %% of the first sync" % (100 * share)))
    return rows, []


# The INSERT floor's statements store two columns (age, name), as W1's do.
W1_STORED_COLUMNS = 2


def workload_replay(runner, ticks, loop_ticks, sweep_ticks, which):
    """R1-R3: krune.replay and krune.sweep against numpy, a Python loop and
    separate replays, in one process with no engine running. Every side runs
    on one thread and is timed in CPU time: records/s is records/s per core."""
    cwd = runner.new_dir("replay")
    runner.run("replay_build", {"ticks": ticks}, cwd=cwd)
    t = runner.run("replay_time", {"rounds": REPLAY_ROUNDS, "loop_ticks": loop_ticks,
                                   "sweep_ticks": sweep_ticks}, cwd=cwd)
    n = t["records"]
    rows, times = [], []
    if "r1" in which:
        rows.append(Row("R1", "replay of %s records (2 columns), SMA 20 + BASIC, per core: CPU time (median of %d)"
                        % (f"{n:,}", REPLAY_ROUNDS), rate(n, t["r1_replay_s"]),
                        "numpy vectorised SMA + threshold", rate(n, t["r1_numpy_s"]),
                        t["r1_numpy_s"] / t["r1_replay_s"], target=0.5))
    if "r2" in which:
        m = t["r2_records"]
        rows.append(Row("R2", "replay of the first %s records, per core: CPU time (median of %d)" % (f"{m:,}", REPLAY_ROUNDS),
                        rate(m, t["r2_replay_s"]), "plain Python per-record loop, same logic",
                        rate(m, t["r2_loop_s"]), t["r2_loop_s"] / t["r2_replay_s"], target=25))
    if "r3" in which:
        combos, records = t["r3_combinations"], t["r3_records"]
        rows.append(Row("R3", "sweep of %d combinations over %s records from the file, one pass, per core: CPU time"
                        % (combos, f"{records:,}"), rate(combos * records, t["r3_sweep_s"]),
                        "%d separate replays of the file" % combos, rate(combos * records, t["r3_separate_s"]),
                        t["r3_separate_s"] / t["r3_sweep_s"], target=5))
    times.append(("R1", "read_ticks of the %s records; replay straight from the file (read + replay)" % f"{n:,}",
                  None, "%s; %s" % (ms(t["read_s"]), ms(t["file_replay_s"]))))
    return rows, times


def workload_w1(runner, n, repeats):
    params = {"rows": n, "select_repeats": 5, "where_repeats": 10}
    engine, base = [], []
    for _ in range(repeats):
        engine.append(runner.run("engine_relational", params))
        base.append(runner.run("sqlite_relational", params))
    e, s = medians(engine), medians(base)
    # The floor ratio from alternating rounds (see FLOOR_ROUNDS).
    round_floor, round_engine = [], []
    for _ in range(FLOOR_ROUNDS):
        round_floor.append(runner.run_floor(n, W1_STORED_COLUMNS, passes=1)["floor_s"])
        round_engine.append(runner.run("engine_build", {"rows": n, "warm_up": True})["insert_s"])
    floor_ratios = sorted(engine_s / floor_s for engine_s, floor_s in zip(round_engine, round_floor))
    floor_ratio = statistics.median(floor_ratios)
    floor_s, floor_engine_s = statistics.median(round_floor), statistics.median(round_engine)
    sync = {0: "OFF", 1: "NORMAL", 2: "FULL", 3: "EXTRA"}.get(s["tx_synchronous"], s["tx_synchronous"])
    rows = [
        Row("W1", "INSERT %s rows, one statement each" % f"{n:,}", rate(n, e["insert_s"]),
            "sqlite3 autocommit, synchronous=OFF", rate(n, s["insert_autocommit_s"]),
            s["insert_autocommit_s"] / e["insert_s"], target=10),
        Row("W1", "INSERT %s rows, one statement each" % f"{n:,}", rate(n, e["insert_s"]),
            "sqlite3 one transaction, synchronous=%s (default)" % sync, rate(n, s["insert_one_tx_s"]),
            s["insert_one_tx_s"] / e["insert_s"], target=0.3),
        Row("W1", "INSERT %s rows, one statement each (median of %d rounds)" % (f"{n:,}", FLOOR_ROUNDS),
            rate(n, floor_engine_s),
            "INSERT floor: a plain loop of journal pwrite + ftruncate and 3 appends, files opened once "
            "(bench/journal_floor.c), same rounds",
            rate(n, floor_s), 1 / floor_ratio, target=1 / 1.5,
            target_label="time <= 1.5x floor"),
        Row("W1", "SELECT * FROM t; (%s rows to JSON)" % f"{n:,}", ms(e["select_all_s"]),
            "sqlite3 SELECT + json.dumps", ms(s["select_all_s"]),
            s["select_all_s"] / e["select_all_s"], target=5),
        Row("W1", "SELECT ... WHERE age = 42; (%d rows)" % e["where_rows"], ms(e["select_where_s"]),
            "sqlite3 SELECT + json.dumps", ms(s["select_where_s"]),
            s["select_where_s"] / e["select_where_s"], target=1),
    ]
    times = [
        ("W1", "%s INSERTs" % f"{n:,}", e["insert_s"], "autocommit %s; one transaction %s"
         % (ms(s["insert_autocommit_s"]), ms(s["insert_one_tx_s"]))),
        ("W1", "INSERT floor, %s statements (median of %d rounds of floor, then engine)"
         % (f"{n:,}", FLOOR_ROUNDS), floor_s,
         "per statement: floor %s, engine INSERT %s; engine ÷ floor per round: %s (median %.2f × the floor's time)"
         % (ms(floor_s / n), ms(floor_engine_s / n), ", ".join("%.2f" % r for r in floor_ratios), floor_ratio)),
        ("W1", "SELECT * (median of 5 after 1 warm-up)", e["select_all_s"], ms(s["select_all_s"])),
        ("W1", "SELECT WHERE age = 42 (median of 10 after 1 warm-up)", e["select_where_s"],
         ms(s["select_where_s"])),
        ("W1", "size of the SELECT * answer", None, "%s bytes (engine)" % f"{e['select_all_bytes']:,}"),
    ]
    return rows, times


def workload_w2_dml(runner, n, repeats):
    params = {"rows": n}
    engine, base = [], []
    for _ in range(repeats):
        engine.append(runner.run("engine_delete_update", params))
        base.append(runner.run("sqlite_delete_update", params))
    e, s = medians(engine), medians(base)
    if (e["deleted"], e["updated"]) != (s["deleted"], s["updated"]):
        runner.checks.append("W2: engine and sqlite3 touched different row counts: %r vs %r"
                             % ((e["deleted"], e["updated"]), (s["deleted"], s["updated"])))
    rows = [
        Row("W2", "DELETE FROM t WHERE age < 10; (%s of %s rows)" % (f"{e['deleted']:,}", f"{n:,}"),
            ms(e["delete_s"]), "sqlite3 autocommit, synchronous=OFF", ms(s["delete_s"]),
            s["delete_s"] / e["delete_s"], target=1),
        Row("W2", "UPDATE t SET age = 7 WHERE age >= 90; (%s rows)" % f"{e['updated']:,}",
            ms(e["update_s"]), "sqlite3 autocommit, synchronous=OFF", ms(s["update_s"]),
            s["update_s"] / e["update_s"], target=1),
    ]
    times = [
        ("W2", "DELETE 10%% of %s rows" % f"{n:,}", e["delete_s"], ms(s["delete_s"])),
        ("W2", "UPDATE 10% of the rows", e["update_s"], ms(s["update_s"])),
    ]
    return rows, times


def workload_w2_restart(runner, n, children):
    params = {"rows": n}
    built_engine = runner.new_dir("engine_build")
    built = runner.run("engine_build", params, cwd=built_engine)
    built_sqlite = runner.new_dir("sqlite_build")
    runner.run("sqlite_build", params, cwd=built_sqlite)
    # Each restart gets a copy of the built directory; the first pair warms the
    # page cache and the interpreter's files and is thrown away.
    engine, base = [], []
    for i in range(children + 1):
        p = dict(params, stats_repeats=20)
        er = runner.run("engine_restart", p, cwd=runner.new_dir("engine_restart", built_engine))
        sr = runner.run("sqlite_restart", p, cwd=runner.new_dir("sqlite_restart", built_sqlite))
        if i:
            engine.append(er)
            base.append(sr)
    e, s = medians(engine), medians(base)
    rows = [
        Row("W2", "restart: init() over %s rows" % f"{n:,}", ms(e["init_s"]),
            "sqlite3 connect + SELECT COUNT(*)", ms(s["open_count_s"]),
            s["open_count_s"] / e["init_s"], absolute_target=0.5, met=e["init_s"] < 0.5),
        Row("W2", "statistics mean FROM t ON id; (%s rows)" % f"{n:,}", ms(e["stats_mean_s"]),
            "sqlite3 SELECT AVG(id) FROM t;", ms(s["stats_mean_s"]),
            s["stats_mean_s"] / e["stats_mean_s"], target=1),
    ]
    times = [
        ("W2", "build %s rows through execute (not a benchmark figure)" % f"{n:,}",
         built["insert_s"], "%s INSERT/s" % f"{n / built['insert_s']:,.0f}"),
        ("W2", "init() in a fresh process (median of %d after 1 warm-up)" % children, e["init_s"],
         "connect + COUNT(*) %s" % ms(s["open_count_s"])),
        ("W2", "statistics mean (median of 20 after 1 warm-up)", e["stats_mean_s"],
         "AVG(id) %s; engine answered %s" % (ms(s["stats_mean_s"]), e["stats_text"])),
    ]
    return rows, times


def workload_w2_memory(runner, n, repeats):
    params = {"keys": n}
    engine, base = [], []
    for _ in range(repeats):
        engine.append(runner.run("engine_memory", params))
        base.append(runner.run("sqlite_memory", params))
    e, s = medians(engine), medians(base)
    rows = [
        Row("W2", "MEMORY KEY = k<i> VALUES = 'v<i>'; x %s" % f"{n:,}", rate(n, e["set_s"]),
            "sqlite3 upsert, autocommit, synchronous=OFF", rate(n, s["set_s"]), s["set_s"] / e["set_s"]),
        Row("W2", "MEMORY GET KEY = k<i>; x %s" % f"{n:,}", rate(n, e["get_s"]),
            "sqlite3 SELECT v WHERE k = ..., autocommit", rate(n, s["get_s"]), s["get_s"] / e["get_s"]),
    ]
    times = [
        ("W2", "%s MEMORY statements" % f"{n:,}", e["set_s"], "upserts %s" % ms(s["set_s"])),
        ("W2", "%s MEMORY GET statements" % f"{n:,}", e["get_s"], "SELECTs %s" % ms(s["get_s"])),
    ]
    return rows, times


def workload_ddl(runner, n, repeats):
    params = {"pairs": n}
    engine, base = [], []
    for _ in range(repeats):
        engine.append(runner.run("engine_create_drop", params))
        base.append(runner.run("sqlite_create_drop", params))
    e, s = medians(engine), medians(base)
    sync = {0: "OFF", 1: "NORMAL", 2: "FULL", 3: "EXTRA"}.get(s["synchronous"], s["synchronous"])
    baseline = "sqlite3 autocommit, journal_mode=%s (default), synchronous=%s" % (
        s["journal_mode"].upper(), sync)
    rows = [
        Row("DDL", "CREATE TABLE t<i> + DROP TABLE t<i>; x %s pairs" % f"{n:,}",
            rate(n, e["pairs_s"]), baseline, rate(n, s["pairs_s"]), s["pairs_s"] / e["pairs_s"]),
    ]
    times = [
        ("DDL", "%s CREATE TABLE + DROP TABLE pairs, a new name each (after %d warm-up pairs)"
         % (f"{n:,}", e["warmup_pairs"]), e["pairs_s"],
         "sqlite3 %s; per pair: engine %s, sqlite3 %s"
         % (ms(s["pairs_s"]), ms(e["pairs_s"] / n), ms(s["pairs_s"] / n))),
    ]
    return rows, times


def point_tables(runner, n, workload, times):
    """The point table at n rows, built once per run: a directory whose engine
    built it through execute() in one process, and a sqlite3 file filled in one
    transaction. Scenarios run on copies of them. The first workload to ask
    for a size builds it and notes the build time in times."""
    if n not in runner.built:
        params = {"rows": n}
        engine_dir = runner.new_dir("point_build_%d" % n)
        built = runner.run("engine_point_build", params, cwd=engine_dir,
                           label="engine_point_build %d" % n)
        sqlite_dir = runner.new_dir("sqlite_point_build_%d" % n)
        runner.run("sqlite_point_build", params, cwd=sqlite_dir, label="sqlite_point_build %d" % n)
        runner.built[n] = (engine_dir, sqlite_dir)
        times.append((workload, "build %s rows through execute in one process (not a benchmark "
                      "figure)" % f"{n:,}", built["insert_s"], "%s INSERT/s; the scenarios at "
                      "this size run on copies of the directory" % f"{n / built['insert_s']:,.0f}"))
    return runner.built[n]


def spread(r, prefix):
    return "p90 %s, max %s" % (ms(r[prefix + "_p90_s"]), ms(r[prefix + "_max_s"]))


def workload_p1(runner, sizes, repeats):
    """Lookups by id and by name, one statement each, at every size."""
    by = {}
    rows, times = [], []
    for n in sizes:
        engine_dir, sqlite_dir = point_tables(runner, n, "P1", times)
        engine, base = [], []
        for _ in range(repeats):
            engine.append(runner.run("engine_point_lookup", {"rows": n},
                                     cwd=runner.new_dir("engine_point_lookup", engine_dir),
                                     label="engine_point_lookup %d" % n))
            base.append(runner.run("sqlite_point_lookup", {"rows": n},
                                   cwd=runner.new_dir("sqlite_point_lookup", sqlite_dir),
                                   label="sqlite_point_lookup %d" % n))
        e, s = medians(engine), medians(base)
        by[n] = e
        for prefix, statement, sql in (
                ("id", "SELECT * FROM t WHERE id = <k>;", "WHERE id = ?"),
                ("name", "SELECT * FROM t WHERE name = 'user<k>';", "WHERE name = ?"),
                ("range", "SELECT * FROM t WHERE id >= <k> LIMIT 1;", "WHERE id >= ? LIMIT 1")):
            rows.append(Row("P1", "%s (%s rows), median of %d" % (statement, f"{n:,}", e["keys"]),
                            ms(e[prefix + "_s"]), "sqlite3 SELECT ... %s + json.dumps" % sql,
                             ms(s[prefix + "_s"]), s[prefix + "_s"] / e[prefix + "_s"],
                             # The range's target is its growth row below: the
                             # time must not follow the range's size.
                             target=None if prefix == "range" else 1.5))
            times.append(("P1", "lookup by %s, %s rows (per statement: median of %d after %d "
                          "warm-up keys)" % (prefix, f"{n:,}", e["keys"], e["warmup_keys"]),
                          e[prefix + "_s"], "engine %s; sqlite3 median %s, %s"
                          % (spread(e, prefix), ms(s[prefix + "_s"]), spread(s, prefix))))
    # The engine against itself: how the time per lookup grows with the table.
    # This row's ratio is a time ratio (large ÷ small), not a speed ratio.
    small, large = min(sizes), max(sizes)
    for prefix in ("id", "name", "range"):
        a, b = by[small][prefix + "_s"], by[large][prefix + "_s"]
        rows.append(Row("P1", "lookup by %s: engine time at %s rows ÷ engine time at %s rows"
                        % (prefix, f"{large:,}", f"{small:,}"), ms(b),
                        "the engine itself at %s rows" % f"{small:,}", ms(a), b / a,
                        target=2, met=b / a <= 2, target_label="time ratio <= 2",
                        ratio_label="%.2f (time ÷ time)" % (b / a)))
    return rows, times


def workload_p2(runner, n, repeats):
    """One-row UPDATE and DELETE by name, one statement each."""
    rows, times = [], []
    engine_dir, sqlite_dir = point_tables(runner, n, "P2", times)
    engine, base = [], []
    for _ in range(repeats):
        engine.append(runner.run("engine_point_dml", {"rows": n},
                                 cwd=runner.new_dir("engine_point_dml", engine_dir)))
        base.append(runner.run("sqlite_point_dml", {"rows": n},
                               cwd=runner.new_dir("sqlite_point_dml", sqlite_dir)))
    e, s = medians(engine), medians(base)
    for prefix, statement in (("update", "UPDATE t SET age = 7 WHERE name = 'user<k>';"),
                              ("delete", "DELETE FROM t WHERE name = 'user<k>';")):
        rows.append(Row("P2", "%s (%s rows), median of %d" % (statement, f"{n:,}", e["keys"]),
                        ms(e[prefix + "_s"]), "sqlite3 autocommit, synchronous=OFF, parameters",
                        ms(s[prefix + "_s"]), s[prefix + "_s"] / e[prefix + "_s"], target=1))
        times.append(("P2", "one-row %s by name, %s rows (per statement: median of %d after %d "
                      "warm-up statements)" % (prefix.upper(), f"{n:,}", e["keys"], e["warmup_keys"]),
                      e[prefix + "_s"], "engine %s; sqlite3 median %s, %s"
                      % (spread(e, prefix), ms(s[prefix + "_s"]), spread(s, prefix))))
    return rows, times


def mb(nbytes):
    return "%.1f MB" % (nbytes / 1e6)


def workload_p3(runner, n, repeats, tree_missing):
    """Resident memory of a fresh process after init() over n rows, and the
    index trees' heap bytes per key from build/tree_memory."""
    times = []
    engine_dir, _ = point_tables(runner, n, "P3", times)
    results = [runner.run("engine_point_memory", {"rows": n},
                          cwd=runner.new_dir("engine_point_memory", engine_dir))
               for _ in range(repeats)]
    e = medians(results)
    after = e["rss_after_init"]
    rows = [Row("P3", "resident memory (VmRSS) after init() over %s rows" % f"{n:,}", mb(after),
                "the same process before init() (after import krune)", mb(e["rss_before_init"]),
                e["rss_before_init"] / after, absolute_target=RSS_TARGET_MB,
                met=after / 1e6 < RSS_TARGET_MB, target_label="< %d MB (absolute)" % RSS_TARGET_MB)]
    times += [
        ("P3", "VmRSS of a fresh process over %s rows (median of %d)" % (f"{n:,}", len(results)),
         None, "before import krune %s; before init() %s; after init() %s (peak %s); after one "
         "lookup by id and one by name %s (peak %s)"
         % (mb(e["rss_before_import"]), mb(e["rss_before_init"]), mb(after), mb(e["hwm_after_init"]),
            mb(e["rss_after_lookups"]), mb(e["hwm_after_lookups"]))),
        ("P3", "init() in that process", e["init_s"], "-"),
    ]
    keys = n
    if tree_missing is None:
        figures, why = runner.run_tree_memory(keys)
    else:
        figures, why = None, tree_missing
    if figures is None:
        # A missing source is only noted; a program that does not build or
        # answer is a warning.
        if TREE_SOURCE.exists():
            runner.checks.append("P3: " + why)
        times.append(("P3", "index tree heap bytes per key (build/tree_memory --keys %d)" % keys,
                      None, why))
    else:
        for name, what in TREE_SERIES:
            times.append(("P3", "index tree heap bytes per key, %s keys: %s (build/tree_memory)"
                          % (f"{keys:,}", what), None, "%.1f bytes/key" % figures[name]))
    return rows, times


# ---------------------------------------------------------------- report

def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def filesystem_of(path):
    try:
        out = subprocess.run(["df", "-T", str(path)], capture_output=True, text=True).stdout
        fields = out.splitlines()[1].split()
        return fields[1], fields[0], fields[-1]
    except (OSError, IndexError):
        return "unknown", "?", "?"


def build_type():
    try:
        for line in WHEEL_CACHE.read_text().splitlines():
            if line.startswith("CMAKE_BUILD_TYPE:"):
                return line.split("=", 1)[1] or "(none)"
    except OSError:
        pass
    return None


def verdict(row):
    if row.target is None and row.absolute_target is None and row.met is None:
        return "no target"
    return "met" if row.met else "NOT met"


def target_text(row):
    if row.target_label is not None:
        return row.target_label
    if row.absolute_target is not None:
        return "< %.1f s (absolute)" % row.absolute_target
    if row.target is None:
        return "-"
    return ">= %gx" % row.target


def ratio_text(row):
    if row.ratio_label is not None:
        return row.ratio_label
    # Two decimals, or two significant digits below 0.01 rather than 0.00.
    return ("%.2f" if row.ratio >= 0.01 else "%.2g") % row.ratio + " × baseline"


def plain_table(headers, lines):
    widths = [max(len(str(x)) for x in col) for col in zip(headers, *lines)]
    fmt = "  ".join("%%-%ds" % w for w in widths)
    out = [fmt % tuple(headers), fmt % tuple("-" * w for w in widths)]
    out += [fmt % tuple(line) for line in lines]
    return "\n".join(out)


def md_cell(value):
    # Statements such as k<i> must not turn into HTML tags.
    return str(value).replace("|", "\\|").replace("<", "&lt;").replace(">", "&gt;")


def markdown_table(headers, lines):
    out = ["| " + " | ".join(headers) + " |", "|" + "---|" * len(headers)]
    out += ["| " + " | ".join(md_cell(x) for x in line) + " |" for line in lines]
    return "\n".join(out)


RESULT_HEADERS = ["Workload", "Measure", "Engine", "Baseline", "Baseline figure", "Ratio", "Target", "Verdict"]
TIME_HEADERS = ["Workload", "What", "Engine", "Baseline / note"]


def result_lines(rows):
    return [[r.workload, r.measure, r.engine, r.baseline_name, r.baseline, ratio_text(r),
             target_text(r), verdict(r)] for r in rows]


def time_lines(times):
    return [[w, what, "-" if sec is None else ms(sec), note] for w, what, sec, note in times]


def write_markdown(path, args, machine, rows, times, checks, warnings):
    counts = "quick: every count divided by 10" if args.quick else "full counts"
    text = [
        "# Performance",
        "",
        "Generated by `make bench` (`.venv/bin/python bench/run_bench.py%s`); %s."
        % (" --quick" if args.quick else "", counts),
        "",
        "Each ratio is engine speed ÷ baseline speed (baseline time ÷ engine time), both measured",
        "in the same run: above 1.00 the engine is faster. The machine is shared, so compare",
        "ratios between runs, not absolute figures. Every scenario ran in its own fresh Python",
        "process, working directory under `build/bench-tmp/` on the disk below, with",
        "KRUNE_REALTIME=0, KRUNE_POLL=adaptive and free UDP/WebSocket ports. Statements are",
        "built before the clock starts; each SELECT and STATISTICS figure is a median after one",
        "discarded warm-up; DELETE and UPDATE follow a warm-up DELETE that matches no row;",
        "restart figures are medians over fresh processes after one discarded warm-up process.",
        "CREATE TABLE + DROP TABLE pairs run after CREATE DATABASE + USE and a few warm-up",
        "pairs, each pair on a table name of its own; only the loop over the pairs is timed.",
        "The INSERT floor is `bench/journal_floor.c` (built with `cc -O2`) run in a directory",
        "of the same run: per statement the journal's pwrite and ftruncate to 0 and the three",
        "appends (delete byte, values, index record), nothing else. It is measured in %d rounds,"
        % FLOOR_ROUNDS,
        "each one floor pass followed by one engine pass of W1's INSERTs in a fresh process (same",
        "warm-up table), so that both sides of a round meet the machine in the same state; the",
        "ratio is the median of the rounds' ratios.",
        "",
        "P1, P2 and P3 use `CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20) UNIQUE, age INT)`",
        "with rows id = 1..n (the row ID), name = 'user%09d' % id, age = id % 100; sqlite3 has the",
        "same rows in `id INTEGER PRIMARY KEY, name TEXT UNIQUE, age INTEGER` in a file. Each size",
        "is built once per run through execute() in one process (the build time is listed below,",
        "not a benchmark figure) and every scenario at that size runs on a copy of its directory.",
        "The keys are drawn from a fixed seed, the same for the engine and sqlite3, with %d warm-up"
        % POINT_WARMUP,
        "keys of their own before the %d timed ones; each statement is timed alone and the figure is"
        % POINT_KEYS,
        "the median per statement. P1: a fresh process runs init() and USE, then `SELECT * FROM t",
        "WHERE id = <k>;` and `... WHERE name = '<name>';` for the same keys; every answer must be",
        "the one row of that id. Its baseline is sqlite3 `SELECT id, name, age ... WHERE id = ?`",
        "(or `name = ?`) with the answer turned into the same JSON text. The same process then runs",
        "`SELECT * FROM t WHERE id >= <k> LIMIT 1;` for the same keys: a range to the end of the",
        "table whose answer is its first row, against sqlite3 `... WHERE id >= ? LIMIT 1`. The growth rows divide the",
        "engine's time per lookup at the largest size by its time at the smallest (a time ratio,",
        "target <= 2: lower is better). P2: `UPDATE t SET age = 7 WHERE name = ...;` then `DELETE",
        "FROM t WHERE name = ...;` on other keys, each expected to succeed; afterwards the row count",
        "and the rows of age 7 are checked. Baseline: sqlite3 autocommit, synchronous=OFF, the same",
        "statements with parameters. P3: a fresh process on a copy of the largest table reads VmRSS",
        "from /proc/self/status before import krune, before init() and after init(); the target is",
        "absolute: under %d MB (10^6 bytes) after init(). Its ratio is the size before init() ÷ the"
        % RSS_TARGET_MB,
        "size after. The index trees' heap bytes per key come from `bench/tree_memory.cpp` (built",
        "with `c++ -O2 -std=c++20`) when it is there; otherwise the report says it was not built.",
        "",
        "## Machine",
        "",
    ]
    text += ["- %s: %s" % (k, v) for k, v in machine]
    text += ["", "## Results", "", markdown_table(RESULT_HEADERS, result_lines(rows)), "",
             "## Absolute times", "", markdown_table(TIME_HEADERS, time_lines(times)), ""]
    if warnings or checks:
        text += ["## Warnings", ""] + ["- " + w for w in warnings + checks] + [""]
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("\n".join(text))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="divide every count by 10")
    ap.add_argument("--repeat", type=int, default=1,
                    help="run each engine/baseline pair N times and report medians (default 1)")
    ap.add_argument("--restarts", type=int, default=3,
                    help="fresh processes timed for the restart figure, after one warm-up (default 3)")
    ap.add_argument("--only", default=",".join(WORKLOADS),
                    help="comma-separated subset of " + ", ".join(WORKLOADS))
    ap.add_argument("--keep", action="store_true", help="keep the scenario directories")
    ap.add_argument("--output", default=None,
                    help="Markdown report path ('' for none); by default %s, written only "
                         "when every workload ran, so that --only keeps the other rows there"
                         % REPORT.relative_to(ROOT))
    args = ap.parse_args()

    scale = 10 if args.quick else 1
    only = {x.strip().lower() for x in args.only.split(",")}
    unknown = only - {w.lower() for w in WORKLOADS}
    if unknown:
        ap.error("unknown workload(s) %s; choose from %s" % (", ".join(sorted(unknown)),
                                                           ", ".join(WORKLOADS)))
    partial = only != {w.lower() for w in WORKLOADS}
    if args.output is None:
        args.output = "" if partial else str(REPORT)
    warnings = []
    # The order-book workloads run their own program, not the module.
    needs_module = bool(only - {w.lower() for w in BOOK_WORKLOADS})
    kind = build_type()
    if not needs_module:
        pass
    elif kind is None:
        warnings.append("could not tell how the installed module was built (%s missing)" % WHEEL_CACHE)
    elif kind != "Release":
        warnings.append("the module was built as %s, not Release: figures are not representative" % kind)
    fs, device, mount = filesystem_of(TMP_ROOT if TMP_ROOT.exists() else ROOT)
    if fs in ("tmpfs", "ramfs"):
        warnings.append("build/bench-tmp is on %s, not the ordinary disk" % fs)
    for w in warnings:
        print("WARNING: " + w, file=sys.stderr)

    # Checked in a child: importing the module here would start the engine's
    # worker pool inside this process for the whole run.
    probe = subprocess.run([sys.executable, "-c", "import krune"], capture_output=True, text=True) \
        if needs_module else None
    if probe is not None and probe.returncode != 0:
        raise SystemExit("cannot import krune, run `make build` first:\n" + probe.stderr[-2000:])

    if "w1" in only:
        build_floor()
    if only & {"u1", "u3", "u4", "u5", "c1"}:
        build_udp_feed()
    if "s2" in only:
        build_ws_broadcast()
    if only & {w.lower() for w in BOOK_WORKLOADS}:
        build_order_book_bench()
    tree_missing = build_tree_memory() if "p3" in only else None
    if tree_missing is not None:
        print("NOTE: tree_memory " + tree_missing, file=sys.stderr)

    load_before = os.getloadavg()
    started = datetime.datetime.now().astimezone()
    runner = Runner(args.keep)
    floors = {}  # the minimal receive loop's steps, by workload, for U4
    rows, times = [], []
    try:
        if "w1" in only:
            print("W1: relational core", flush=True)
            r, t = workload_w1(runner, 20_000 // scale, args.repeat)
            rows += r; times += t
        if "w2" in only:
            print("W2: DELETE and UPDATE", flush=True)
            r, t = workload_w2_dml(runner, 20_000 // scale, args.repeat)
            rows += r; times += t
        if "restart" in only:
            print("W2: restart and STATISTICS", flush=True)
            r, t = workload_w2_restart(runner, 100_000 // scale, args.restarts)
            rows += r; times += t
        if "memory" in only:
            print("W2: MEMORY", flush=True)
            r, t = workload_w2_memory(runner, 1_000_000 // scale, args.repeat)
            rows += r; times += t
        if "ddl" in only:
            print("DDL: CREATE TABLE + DROP TABLE", flush=True)
            r, t = workload_ddl(runner, 1_000 // scale, args.repeat)
            rows += r; times += t
        point_sizes = [n // scale for n in POINT_SIZES]
        if "p1" in only:
            print("P1: point lookups", flush=True)
            r, t = workload_p1(runner, point_sizes, args.repeat)
            rows += r; times += t
        if "p2" in only:
            print("P2: one-row UPDATE and DELETE", flush=True)
            r, t = workload_p2(runner, max(point_sizes), args.repeat)
            rows += r; times += t
        if "p3" in only:
            print("P3: resident memory", flush=True)
            r, t = workload_p3(runner, max(point_sizes), args.repeat, tree_missing)
            rows += r; times += t
        if "u1" in only:
            print("U1: UDP feed", flush=True)
            r, t = workload_feed(runner, None, "U1", floors)
            rows += r; times += t
        if "u2" in only:
            print("U2: idle engine", flush=True)
            r, t = workload_idle(runner)
            rows += r; times += t
        if "u3" in only:
            print("U3: UDP feed with batch writing", flush=True)
            r, t = workload_feed(runner, 100, "U3")
            rows += r; times += t
        if "u4" in only:
            print("U4: UDP feed to one WebSocket client, two strategies", flush=True)
            r, t = workload_signals(runner, floors.get("U1"))
            rows += r; times += t
        if "u5" in only:
            print("U5: FETCH TICKS under load", flush=True)
            r, t = workload_fetch_under_load(runner)
            rows += r; times += t
        if "s1" in only:
            print("S1: WebSocket latency", flush=True)
            r, t = workload_ws_latency(runner, scale)
            rows += r; times += t
        if "c1" in only:
            print("C1: S1 and U4 with console pages open", flush=True)
            r, t = workload_console(runner, scale)
            rows += r; times += t
        if "s2" in only:
            print("S2: WebSocket fan-out", flush=True)
            r, t = workload_ws_fanout(runner, scale)
            rows += r; times += t
        if "s3" in only:
            print("S3: exchange trade stream", flush=True)
            r, t = workload_stream(runner, STREAM_MESSAGES // scale)
            rows += r; times += t
        if "b1" in only:
            print("B1: order book replay", flush=True)
            r, t = workload_book_replay(runner, BOOK_REPLAY_OPS // scale)
            rows += r; times += t
        if "b2" in only:
            print("B2: Binance depth messages into a book", flush=True)
            r, t = workload_book_depth(runner, BOOK_DEPTH_MESSAGES // scale)
            rows += r; times += t
        if "b3" in only:
            print("B3: order book memory", flush=True)
            r, t = workload_book_memory(runner, BOOK_MEMORY_ORDERS)
            rows += r; times += t
        if only & {"x1", "x2", "x3"}:
            print("X1-X3: data out", flush=True)
            r, t = workload_data_out(runner, DATA_OUT_TICKS // scale, DATA_OUT_ROWS // scale, only)
            rows += r; times += t
        if only & {"l1", "l2"}:
            print("L1-L2: the lake", flush=True)
            r, t = workload_lake(runner, DATA_OUT_TICKS // scale, only)
            rows += r; times += t
        if only & {"r1", "r2", "r3"}:
            print("R1-R3: replay and sweep", flush=True)
            r, t = workload_replay(runner, REPLAY_TICKS // scale, REPLAY_LOOP_TICKS // scale,
                                   REPLAY_SWEEP_TICKS // scale, only)
            rows += r; times += t
    finally:
        runner.finish()
    elapsed = datetime.datetime.now().astimezone() - started
    load_after = os.getloadavg()

    machine = [
        ("Date", started.strftime("%Y-%m-%d %H:%M %Z")),
        ("Command", "`make bench`" + (" (run as `bench/run_bench.py%s%s`)" % (
            " --quick" if args.quick else "", " --only " + args.only if partial else "")
            if args.quick or partial else "")),
        ("CPUs (nproc)", str(len(os.sched_getaffinity(0)))),
        ("CPU model", cpu_model()),
        ("Work directory filesystem", "%s (%s on %s)" % (fs, device, mount)),
        ("Module build type", kind or "unknown"),
        ("Python / sqlite3", "%s / SQLite %s" % (platform.python_version(), sqlite3.sqlite_version)),
        ("Load average (1 min) before / after", "%.2f / %.2f" % (load_before[0], load_after[0])),
        ("Run time", "%d s" % elapsed.total_seconds()),
        ("Repeats per scenario", str(args.repeat)),
    ]

    print()
    for k, v in machine:
        print("%-38s %s" % (k + ":", v.replace("`", "")))
    print()
    print(plain_table(RESULT_HEADERS, result_lines(rows)))
    print()
    print("Absolute times")
    print(plain_table(TIME_HEADERS, time_lines(times)))
    for w in warnings + runner.checks:
        print("WARNING: " + w)
    if args.output:
        write_markdown(Path(args.output), args, machine, rows, times, runner.checks, warnings)
        print("\nwritten to %s" % args.output)
    elif partial:
        print("\n--only run: %s left as it is (--output PATH writes this run's report)"
              % REPORT.relative_to(ROOT))


if __name__ == "__main__":
    main()
