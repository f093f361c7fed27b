"""A lake sync or compaction killed at any moment: once the next sync has
run, every record is in the lake exactly once and no file the manifest does
not name is left. Killed before each of its file changes in turn
(KRUNE_LAKE_KILL_AT), then with SIGKILL at seeded random moments."""

import os
import random
import subprocess
import sys
import time

import numpy as np
import pytest

from conftest import engine_env
from krune import lake as lakecmd
from krune.lake_store import MANIFEST, Lake
from lake_fixtures import append_ticks, copy_of, make_template, read_dataset, tick_values

SOURCE = "s1"


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    return make_template(str(tmp_path_factory.mktemp("lake-kill-template") / "w"))


def recover_and_check(workdir, lake, records):
    """The next sync (and a compaction), then: every record once, each file
    under the source folders named by their manifest."""
    assert lakecmd.sync(workdir, Lake(lake), SOURCE, flush=True) == 0
    table = read_dataset(lake, "d.q").sort_by("a")
    expected = tick_values(0, records)
    assert table.num_rows == records
    assert np.array_equal(table.column("a").to_numpy(), expected[:, 0])
    assert np.array_equal(table.column("c").to_numpy(), expected[:, 2])
    for dataset in ("d.q", "d.t"):
        folder = os.path.join(lake, dataset, "source=" + SOURCE)
        named = {p["path"] for p in lakecmd.Lake(lake).read_manifest(folder)["parts"]} | {MANIFEST}
        present = {os.path.relpath(os.path.join(r, n), folder) for r, _, ns in os.walk(folder) for n in ns}
        assert present == named


def killed_run(args, kill_at=None, log=None):
    env = {"KRUNE_LAKE_KILL_AT": str(kill_at or 0)}
    if log:
        env["KRUNE_LAKE_CHANGE_LOG"] = log
    return subprocess.run([sys.executable, "-m", "krune", "lake", *args], env=engine_env(env),
                          capture_output=True, text=True, timeout=120)


def prepared(template, tmp_path, name):
    """A lake holding three parts of d.q and a snapshot of d.t, with more
    records (and a changed d.t) waiting for the next sync."""
    workdir, lake = copy_of(template, tmp_path / name), str(tmp_path / (name + "-lake"))
    for _ in range(3):
        append_ticks(workdir, 3000)
        lakecmd.sync(workdir, Lake(lake), SOURCE, flush=True)
    append_ticks(workdir, 2000)
    with open(os.path.join(workdir, "db", "tables", "d", "t.delete"), "r+b") as f:
        f.write(b"\x01")  # the first row deleted, as DELETE flags it
    return workdir, lake


STEPS = {
    "sync": lambda workdir, lake: ["sync", "--dir", workdir, "--source", SOURCE, "--flush", lake],
    "compact": lambda workdir, lake: ["compact", "--source", SOURCE, "--target-mb", "1", lake],
}


@pytest.mark.parametrize("step", sorted(STEPS))
def test_killed_before_each_file_change(template, tmp_path, step):
    workdir, lake = prepared(template, tmp_path, "count")
    log = str(tmp_path / "changes.txt")
    done = killed_run(STEPS[step](workdir, lake), log=log)
    assert done.returncode == 0, done.stderr
    with open(log) as f:
        changes = f.read().splitlines()
    assert len(changes) >= 4, changes
    for n in range(1, len(changes) + 1):
        workdir, lake = prepared(template, tmp_path, "at%d" % n)
        done = killed_run(STEPS[step](workdir, lake), kill_at=n)
        assert done.returncode == -9, (n, changes[n - 1], done.stderr)
        # More records by the next sync: its parts are not the killed run's.
        recover_and_check(workdir, lake, append_ticks(workdir, 500))


KILLS = 32
MAX_ROUNDS = 3 * KILLS


def start_run(step, workdir, lake, log):
    """The command in a process of its own, and when it first changed the
    lake (None if it ended without a change)."""
    proc = subprocess.Popen([sys.executable, "-m", "krune", "lake", *STEPS[step](workdir, lake)],
                            env=engine_env({"KRUNE_LAKE_CHANGE_LOG": log}),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while not os.path.exists(log):
        if proc.poll() is not None:
            return proc, None
        assert time.monotonic() < deadline, "no change to the lake within 60 s"
        time.sleep(0.002)
    return proc, time.monotonic()


@pytest.mark.timeout(400)
def test_killed_at_random_moments(template, tmp_path):
    rng = random.Random(24)
    workdir, lake = copy_of(template, tmp_path / "w"), str(tmp_path / "lake")
    records = append_ticks(workdir, 100_000)
    # How long a whole run changes the lake for: the kills fall inside it.
    proc, began = start_run("sync", workdir, lake, str(tmp_path / "changes-0.txt"))
    assert proc.wait(timeout=60) == 0
    span = time.monotonic() - began
    killed = rounds = 0
    while killed < KILLS:
        rounds += 1
        assert rounds <= MAX_ROUNDS, "only %d of %d runs were killed before they ended" % (killed, rounds)
        records = append_ticks(workdir, rng.choice([1, 10_000, 50_000]))
        step = "compact" if rounds % 4 == 0 else "sync"
        proc, began = start_run(step, workdir, lake, str(tmp_path / ("changes-%d.txt" % rounds)))
        try:
            if began is not None:
                time.sleep(rng.uniform(0, 1.2) * span)
            proc.kill()
        finally:
            proc.wait(timeout=60)
        killed += proc.returncode == -9 and began is not None
        if rng.random() < 0.5:  # otherwise the next killed run has to clean up first
            recover_and_check(workdir, lake, records)
    recover_and_check(workdir, lake, records)
    assert lakecmd.compact(Lake(lake), SOURCE, 1 << 20) == 0
    recover_and_check(workdir, lake, records)
