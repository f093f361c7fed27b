"""The user's guide (docs/guide/) runs: every ```krune block is played
against the engine and each statement's answer is compared with the one the
guide shows, and the tutorial's scripts (```python blocks starting with
"# tutorial: ") are run one after the other in one folder, each printing
what the ```output block after it shows.

A ```krune block is read line by line (docs/guide/README.md tells readers
the same rules):
  kestrune> STATEMENT   runs the statement once; the lines up to the next
                        prompt or directive are its answer, joined by line
                        feeds (no lines: the empty answer)
  wait> STATEMENT       runs it again until it gives the answer shown (the
                        feed and the exchange are asynchronous), for at most
                        20 s
  stdout: TEXT          a line the statement printed on standard output
  stderr: TEXT          a line it printed on standard error
  udp> W0 W1 ...        one datagram of big-endian signed 64-bit words sent
                        to the engine's feed port
  file> PATH: TEXT      a file the engine finds in its working directory when
                        the session below starts
  restart>              the process ends; a new one starts in the same
                        directory
  exchange> JSON        the exchange's stand-in plays this script for the
                        whole block (tools/exchange_standin.py)
In answers "␛" stands for the escape character, a final "⏎" for a final
line feed, "{cwd}" for the engine's working directory and "{n}" for any
whole number (a time in milliseconds, say). Printed lines are compared line
by line; a statement that printed nothing shows none.
"""

import json
import os
import re
import select
import subprocess
import sys
import time

import pytest

from conftest import engine_env, tick_packet

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUIDE = os.path.join(ROOT, "docs", "guide")
FENCE = re.compile(r"^```(\w+)\n(.*?)^```$", re.M | re.S)
WAIT_SECONDS = 20


def guide_blocks(kind):
    """(file, line, text) of every fenced block of that kind in the guide."""
    found = []
    for name in sorted(os.listdir(GUIDE)):
        if not name.endswith(".md"):
            continue
        with open(os.path.join(GUIDE, name), encoding="utf-8") as f:
            text = f.read()
        for match in FENCE.finditer(text):
            if match.group(1) == kind:
                found.append((name, text.count("\n", 0, match.start()) + 1, match.group(2)))
    return found


def answer_text(lines):
    text = "\n".join(lines).replace("␛", "\x1b")
    return text[:-1] + "\n" if text.endswith("⏎") else text


class Step:
    def __init__(self, kind, payload):
        self.kind, self.payload = kind, payload
        self.answer, self.stdout, self.stderr = [], [], []


def parse_block(text):
    """The block as sessions (each: files, steps) and the stand-in script."""
    sessions, script = [([], [])], None
    step = None
    for line in text.splitlines():
        prompt, _, rest = line.partition("> ")
        if line == "restart>":
            sessions.append(([], []))
            step = None
        elif prompt in ("kestrune", "wait", "udp") and _:
            step = Step(prompt, rest)
            sessions[-1][1].append(step)
        elif prompt == "file" and _:
            path, _, content = rest.partition(": ")
            assert not sessions[-1][1], "file> comes before the session's statements: " + line
            sessions[-1][0].append((path, content))
        elif prompt == "exchange" and _:
            script = json.loads(rest)
        elif line.startswith("stdout: ") or line == "stdout:":
            step.stdout.append(line[len("stdout: "):])
        elif line.startswith("stderr: ") or line == "stderr:":
            step.stderr.append(line[len("stderr: "):])
        else:
            assert step is not None and step.kind != "udp", "answer without a statement: " + line
            step.answer.append(line)
    return sessions, script


def answer_pattern(answer, cwd):
    """The answer shown as a regular expression: "{n}" stands for any whole
    number, everything else for itself."""
    text = answer_text(answer).replace("{cwd}", cwd)
    return "[0-9]+".join(re.escape(part) for part in text.split("{n}"))


def plan_step(step, cwd):
    expected = answer_text(step.answer).replace("{cwd}", cwd)
    if step.kind == "udp":
        return {"send": [tick_packet(*(int(word) for word in step.payload.split()))]}
    if step.kind == "wait" and "{n}" in expected:
        return {"await_match": step.payload, "pattern": answer_pattern(step.answer, cwd), "timeout": WAIT_SECONDS}
    if step.kind == "wait":
        return {"await_result": step.payload, "equals": expected, "timeout": WAIT_SECONDS}
    return step.payload


KRUNE_BLOCKS = guide_blocks("krune")


@pytest.mark.parametrize("name,line,text", KRUNE_BLOCKS,
                         ids=["%s:%d" % (name, line) for name, line, _ in KRUNE_BLOCKS])
def test_guide_example(engine, standin, name, line, text):
    sessions, script = parse_block(text)
    env = standin(script).env() if script is not None else None
    cwd = os.path.realpath(engine.cwd)
    for files, steps in sessions:
        for path, content in files:
            os.makedirs(os.path.dirname(engine.path(path)) or engine.cwd, exist_ok=True)
            with open(engine.path(path), "w") as f:
                f.write(content + "\n")
        run = engine.run([plan_step(step, cwd) for step in steps], env=env)
        for i, step in enumerate(steps):
            if step.kind == "udp":
                continue
            shown = (answer_text(step.answer).replace("{cwd}", cwd), step.stdout, step.stderr)
            seen = (run.results[i], run.stdout_of(i).splitlines(), run.stderr_of(i).splitlines())
            if "{n}" in shown[0] and run.results[i] is not None and \
                    re.fullmatch(answer_pattern(step.answer, cwd), run.results[i]):
                shown = (run.results[i],) + shown[1:]
            assert seen == shown, "%s:%d: %s" % (name, line, step.payload)


def run_in_terminal(script, cwd, timeout=60):
    """What `python -c script` prints on a terminal (a pseudo-terminal, so
    the engine's lines and Python's interleave as a reader sees them)."""
    master, slave = os.openpty()
    with open(os.path.join(str(cwd), ".stderr"), "w+") as err:
        proc = subprocess.Popen([sys.executable, "-c", script], cwd=str(cwd), env=engine_env(),
                                stdin=subprocess.DEVNULL, stdout=slave, stderr=err)
        os.close(slave)
        out, deadline = b"", time.monotonic() + timeout
        try:
            while True:
                ready, _, _ = select.select([master], [], [], max(0.0, deadline - time.monotonic()))
                if not ready:
                    proc.kill()
                    raise AssertionError("no end within %d s; printed so far:\n%s" % (timeout, out.decode()))
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal's other end closed
                    break
                if not chunk:
                    break
                out += chunk
        finally:
            os.close(master)
            proc.wait(timeout=10)
        err.seek(0)
        return proc.returncode, out.decode().replace("\r\n", "\n"), err.read()


TUTORIAL = [text for _, _, text in guide_blocks("python") if text.startswith("# tutorial: ")]
SHOWN = [text for _, _, text in guide_blocks("output")]


def test_tutorial_runs_as_shown(tmp_path):
    """The tutorial's scripts, one process each in one folder, print the
    ```output block that follows each of them."""
    assert TUTORIAL and len(SHOWN) == len(TUTORIAL)
    for script, shown in zip(TUTORIAL, SHOWN):
        returncode, printed, stderr = run_in_terminal(script, tmp_path)
        name = script.splitlines()[0]
        assert returncode == 0, (name, stderr[-4000:])
        assert printed == shown, (name, stderr[-4000:])
