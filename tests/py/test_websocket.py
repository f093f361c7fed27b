"""The WebSocket broadcast server, end to end: strategies attached to tick
tables fire on UDP packets, and every connected client receives one text per
fired signal ("<slot:04><strategy position:04>True"), in the order the
signals fired, whatever path it connected to and whatever it sends.

Clients run as separate processes (CLIENT below), started by the engine
process's driver (DRIVER), so that they outlive the engine and see how its
exit closes them. Each client writes one JSON line per event to its own file:
["open"], ["message", text], ["closed", code, time]."""

import json
import os
import time

import pytest

from conftest import SUCCESS, run_plan_script, tick_packet

CLIENT = r"""
import json, sys, time
from websockets.sync.client import connect
from websockets.exceptions import ConnectionClosed
url, path, options = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
out = open(path, "a", buffering=1)
def event(*fields):
    out.write(json.dumps(list(fields)) + "\n")
deadline = time.monotonic() + options.get("lifetime", 30)
with connect(url, open_timeout=10, close_timeout=2) as ws:
    event("open")
    for message in options.get("send", []):
        ws.send(bytes.fromhex(message["binary"]) if isinstance(message, dict) else message)
    received = 0
    try:
        while options.get("close_after") is None or received < options["close_after"]:
            left = deadline - time.monotonic()
            if left <= 0:
                event("gave up")
                break
            try:
                text = ws.recv(timeout=left)
            except TimeoutError:
                continue
            received += 1
            event("message", text)
        ws.close()
        event("closed", ws.close_code, time.time())
    except ConnectionClosed:
        event("closed", ws.close_code, time.time())
"""

DRIVER = r"""
import json, os, socket, subprocess, sys, time
plan = json.load(open(sys.argv[1]))
os.environ.update(plan.get("env", {}))
import krune
ws_port = int(os.environ["KRUNE_WS_PORT"])
udp_port = int(os.environ["KRUNE_UDP_PORT"])
k = krune.Kestrune()
k.init()
out = {"results": []}
held = []

def lines(name):
    try:
        with open(name + ".events") as f:
            return [json.loads(line) for line in f if line.endswith("\n")]
    except OSError:
        return []

def wait_for(done, timeout=10):
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True

def received(name):
    return [e[1] for e in lines(name) if e[0] == "message"]

for step in plan["steps"]:
    if isinstance(step, str):
        out["results"].append(k.execute(step))
    elif "client" in step:
        name = step["client"]
        url = "ws://127.0.0.1:%d%s" % (ws_port, step.get("path", "/"))
        subprocess.Popen([sys.executable, "-c", plan["client"], url, name + ".events",
                          json.dumps(step.get("options", {}))])
        if not wait_for(lambda: lines(name)):
            raise SystemExit("client %s did not connect" % name)
    elif "raw_connect" in step:
        # A TCP connection that never sends its upgrade request.
        held.append(socket.create_connection(("127.0.0.1", ws_port), timeout=5))
    elif "send" in step:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for datagram in step["send"]:
                s.sendto(bytes.fromhex(datagram), ("127.0.0.1", udp_port))
    elif "await" in step:
        wait_for(lambda: all(len(received(n)) >= c for n, c in step["await"].items()))
    elif "await_closed" in step:
        wait_for(lambda: any(e[0] == "closed" for e in lines(step["await_closed"])))
    elif "await_feed" in step:
        wait_for(lambda: all(json.loads(k.execute("FETCH FEED;"))[n] >= c
                             for n, c in step["await_feed"].items()))
    elif "sleep" in step:
        time.sleep(step["sleep"])
out["exit_at"] = time.time()
json.dump(out, open(sys.argv[2], "w"))
"""

SETUP = [
    "CREATE DATABASE d;",
    "USE d;",
    "CREATE HFT TABLE q (bid DOUBLE PRECISION 64, ask DOUBLE PRECISION 64) SYMBOL 12;",
    "CREATE HFT TABLE r (bid DOUBLE PRECISION 64, ask DOUBLE PRECISION 64) SYMBOL 7;",
    # The SMA of the newest bid alone: the strategies compare the bid itself.
    "ADD INDICATOR 'sma' ('1') ON SYMBOL 12 COLUMN_NO 0 TICKS 1;",
    "ADD INDICATOR 'sma' ('1') ON SYMBOL 7 COLUMN_NO 0 TICKS 1;",
    # Slot 12: position 0 fires above 5, position 1 above 15. Slot 7: above 5.
    "ENABLE STRATEGY 'basic' ('5') ON SYMBOL 12 COLUMN_NO 0 TICKS 1;",
    "ENABLE STRATEGY 'again' ('15') ON SYMBOL 12 COLUMN_NO 0 TICKS 1;",
    "ENABLE STRATEGY 'basic' ('5') ON SYMBOL 7 COLUMN_NO 0 TICKS 1;",
]
THRESHOLDS = {12: [5, 15], 7: [5]}


def expected(packets):
    """The texts the packets (slot, bid) fire, in order."""
    return ["%04d%04dTrue" % (slot, position)
            for slot, bid in packets
            for position, threshold in enumerate(THRESHOLDS[slot]) if bid > threshold]


def datagrams(packets):
    return [tick_packet(slot, bid, 0).hex() for slot, bid in packets]


def known(cwd):
    for folder, name in (("fastindicator", "sma.cpp"), ("faststrategy", "basic.hpp"),
                         ("faststrategy", "again.hpp")):
        os.makedirs(os.path.join(cwd, folder), exist_ok=True)
        with open(os.path.join(cwd, folder, name), "w") as f:
            f.write("// definition")


def run(cwd, steps, flush=None):
    known(cwd)
    plan = {"client": CLIENT, "steps": SETUP + steps,
            "env": {"KRUNE_WS_FLUSH": flush} if flush else {}}
    out = run_plan_script(cwd, DRIVER, plan, timeout=90)
    assert out["results"][:len(SETUP)] == [SUCCESS] * len(SETUP)
    return out


def events(cwd, name, until_closed=True, timeout=10):
    """A client's events; waits (bounded) for its "closed" line."""
    path = os.path.join(str(cwd), name + ".events")
    deadline = time.monotonic() + timeout
    while True:
        with open(path) as f:
            found = [json.loads(line) for line in f if line.endswith("\n")]
        if not until_closed or any(e[0] == "closed" for e in found) or time.monotonic() > deadline:
            return found
        time.sleep(0.02)


def messages(found):
    return [e[1] for e in found if e[0] == "message"]


def closed(found):
    return [e for e in found if e[0] == "closed"]


# A burst in which the slots interleave and some packets fire nothing, one or
# two strategies.
BURST = [(12 if i % 3 else 7, (1, 10, 20, 6, 16)[i % 5]) for i in range(300)]


@pytest.mark.parametrize("flush", [None, "tick", "immediate"])
def test_every_client_receives_every_signal_in_order(tmp_path, flush):
    first = [(12, 10), (12, 20), (7, 3), (7, 9)]
    steps = [
        {"raw_connect": True},
        {"client": "root", "path": "/"},
        {"client": "deep", "path": "/ws/basic?token=x"},
        # Text and binary messages (up to 4 KiB) get no answer and change
        # nothing.
        {"client": "talker", "path": "/anything",
         "options": {"send": ["hello", {"binary": "00ff10"}, "x" * 4096]}},
        {"send": datagrams(first)},
        {"await": {"root": 3, "deep": 3, "talker": 3}},
        # Long enough for an idle server to stop its timer: the burst wakes it.
        {"sleep": 0.3},
        {"send": datagrams(BURST)},
        {"await": {name: len(expected(first + BURST)) for name in ("root", "deep", "talker")}},
    ]
    run(tmp_path, steps, flush)
    assert expected(first) == ["00120000True", "00120000True", "00120001True", "00070000True"]
    for name in ("root", "deep", "talker"):
        found = events(tmp_path, name)
        assert messages(found) == expected(first + BURST), name


def test_signals_reach_only_joined_clients(tmp_path):
    before, during, after = [(7, 9), (12, 20)], [(7, 10), (7, 11)], [(12, 16), (7, 6)]
    steps = [
        # Nobody is connected: these are drained and lost.
        {"send": datagrams(before)},
        {"await_feed": {"signals": len(expected(before))}},
        {"sleep": 0.05},
        {"client": "leaver", "options": {"close_after": 2}},
        {"client": "stayer"},
        {"send": datagrams(during)},
        {"await_closed": "leaver"},
        {"send": datagrams(after)},
        {"await": {"stayer": len(expected(during + after))}},
    ]
    run(tmp_path, steps)
    leaver, stayer = events(tmp_path, "leaver"), events(tmp_path, "stayer")
    assert messages(leaver) == expected(during)
    assert closed(leaver)[0][1] == 1000  # the server answered its close frame
    assert messages(stayer) == expected(during + after)


@pytest.mark.parametrize("flush", ["tick", "immediate"])
def test_exit_closes_connected_clients_promptly(tmp_path, flush):
    steps = [
        {"client": "a"},
        {"client": "b", "path": "/other"},
        {"raw_connect": True},
        {"send": datagrams([(7, 9)])},
        {"await": {"a": 1, "b": 1}},
    ]
    started = time.monotonic()
    out = run(tmp_path, steps, flush)
    # The engine process ended (with status 0) and its clients were told it
    # is going away.
    assert time.monotonic() - started < 30
    for name in ("a", "b"):
        found = events(tmp_path, name)
        assert messages(found) == ["00070000True"], name
        (_, code, at), = closed(found)
        assert code == 1001, name
        assert at - out["exit_at"] < 3, name


def test_a_client_sending_too_much_is_closed_and_counted(tmp_path):
    steps = [
        {"client": "stayer"},
        {"client": "talker", "options": {"send": ["x" * 4097]}},
        {"await_closed": "talker"},
        {"send": datagrams([(7, 9)])},
        {"await": {"stayer": 1}},
        "FETCH FEED;",
    ]
    out = run(tmp_path, steps)
    talker, stayer = events(tmp_path, "talker"), events(tmp_path, "stayer")
    assert closed(talker)[0][1] == 1009
    assert messages(talker) == []
    assert messages(stayer) == ["00070000True"]
    feed = json.loads(out["results"][-1])
    assert (feed["clients"], feed["clients_dropped"]) == (1, 1), feed
