"""The signal path under load, end to end: every fired signal reaches every
connected client or is counted, a client that stops reading is closed (1008)
and counted without costing the engine memory or the other clients their
signals, and the feed and WebSocket ports fail init() when they cannot be
bound.

One slot (3) carries an SMA of the newest bid and two strategies that fire on
every packet, so a packet fires exactly two signals, "00030000True" then
"00030001True". Clients are separate processes speaking WebSocket over a raw
socket; each checks the order of what it receives and reports it to a file
(its running count while it reads, everything once the connection ends)."""

import json
import os
import socket
import time

import pytest

from conftest import run_plan_script

CYCLE = ["00030000True", "00030001True"]

CLIENT = r"""
import json, os, socket, sys, time
port, name, options = int(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
cycle = [t.encode() for t in options["cycle"]]
deadline = time.monotonic() + options.get("lifetime", 120)
s = socket.socket()
if options.get("rcvbuf"):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, options["rcvbuf"])
s.settimeout(10)
s.connect(("127.0.0.1", port))
s.sendall(b"GET /signals HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
data = b""
while b"\r\n\r\n" not in data:
    data += s.recv(4096)
head, _, buf = data.partition(b"\r\n\r\n")
assert head.startswith(b"HTTP/1.1 101"), head
open(name + ".open", "w").close()
if options.get("wait_for"):
    while not os.path.exists(options["wait_for"]) and time.monotonic() < deadline:
        time.sleep(0.01)
report = {"messages": 0, "in_order": True, "close": None}
last_written = 0.0

def write_count(final=False):
    with open(name + ".count.tmp", "w") as f:
        json.dump(report, f)
    os.replace(name + ".count.tmp", name + (".result" if final else ".count"))

buf = bytearray(buf)
at = 0
s.settimeout(1)
# Runs of signal frames are compared with the expected stream in one go (the
# signals are all 12 characters); anything else is parsed frame by frame.
frames = [b"\x81" + bytes([len(t)]) + t for t in cycle]
frame_size = len(frames[0]) if len({len(f) for f in frames}) == 1 else 0
expected = b"".join(frames) * 4096
while time.monotonic() < deadline and report["close"] is None:
    if frame_size:
        phase = (report["messages"] % len(cycle)) * frame_size
        whole = min(len(buf) - at, len(expected) - phase - frame_size * len(cycle))
        whole -= whole % frame_size
        if whole and buf[at:at + whole] == expected[phase:phase + whole]:
            report["messages"] += whole // frame_size
            at += whole
    while len(buf) - at >= 2:
        first, size = buf[at], buf[at + 1] & 0x7F
        if size >= 126:
            raise SystemExit("unexpected long frame")
        if len(buf) - at < 2 + size:
            break
        payload = bytes(buf[at + 2:at + 2 + size])
        at += 2 + size
        if first == 0x81:
            if payload != cycle[report["messages"] % len(cycle)]:
                report["in_order"] = False
            report["messages"] += 1
        elif first == 0x88:
            report["close"] = int.from_bytes(payload[:2], "big")
            s.sendall(b"\x88\x82\x00\x00\x00\x00" + payload[:2])
            break
        else:
            raise SystemExit("unexpected frame %r" % first)
    del buf[:at]
    at = 0
    if report["close"] is not None:
        break
    if time.monotonic() - last_written > 0.05:
        write_count()
        last_written = time.monotonic()
    try:
        chunk = s.recv(1 << 20)
    except socket.timeout:
        continue
    except OSError:
        break
    if not chunk:
        break
    buf += chunk
write_count(final=True)
"""

DRIVER = r"""
import json, os, socket, struct, subprocess, sys, time
plan = json.load(open(sys.argv[1]))
os.environ.update(plan["env"])
import krune

def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024

def feed():
    return json.loads(k.execute("FETCH FEED;"))

def wait_for(done, timeout):
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True

def client_file(name, suffix):
    try:
        with open(name + suffix) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None

k = krune.Kestrune()
k.init()
out = {"setup": [k.execute(s) for s in plan["setup"]]}
ws_port = int(os.environ["KRUNE_WS_PORT"])
for client in plan["clients"]:
    subprocess.Popen([sys.executable, "-c", plan["client"], str(ws_port), client["name"],
                      json.dumps(client["options"])])
if not wait_for(lambda: all(os.path.exists(c["name"] + ".open") for c in plan["clients"]), 20):
    raise SystemExit("the clients did not connect")
wait_for(lambda: feed()["clients"] == len(plan["clients"]), 10)
out["rss_before"] = rss()

udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
target = ("127.0.0.1", int(os.environ["KRUNE_UDP_PORT"]))
datagram = struct.pack(">3q", 3, 10, 0)
rate, total = plan["rate"], plan["packets"]
start, sent, looked = time.perf_counter(), 0, 0.0
while sent < total:
    due = total if not rate else min(total, int((time.perf_counter() - start) * rate) + 1)
    while sent < due:
        udp.sendto(datagram, target)
        sent += 1
    if rate:
        time.sleep(0.0005)
    # With "until_dropped", sending stops once the sleeper has been closed.
    if plan.get("until_dropped") and time.perf_counter() - looked > 0.05:
        looked = time.perf_counter()
        if feed()["clients_dropped"]:
            break
total = sent
out["sent"] = sent
out["send_s"] = time.perf_counter() - start

# Every packet taken (or counted as dropped on the way in) and every fired
# signal accounted for.
def settled():
    f = feed()
    return f["packets"] + f["dropped"] >= total and f["signals"] + f["signals_dropped"] >= 2 * f["packets"]
wait_for(settled, 30)
if plan.get("release_after_drop"):
    wait_for(lambda: feed()["clients_dropped"] >= 1, 10)
    open("go", "w").close()
final = feed()
readers = [c["name"] for c in plan["clients"] if not c["options"].get("wait_for")]
wait_for(lambda: all((client_file(n, ".count") or {"messages": -1})["messages"] >= final["signals"]
                     for n in readers), 60)
out["rss_after"] = rss()
out["feed"] = feed()
json.dump(out, open(sys.argv[2], "w"))
"""

SETUP = [
    "CREATE DATABASE d;",
    "USE d;",
    "CREATE HFT TABLE q (bid DOUBLE PRECISION 64, ask DOUBLE PRECISION 64) SYMBOL 3;",
    "ADD INDICATOR 'sma' ('1') ON SYMBOL 3 COLUMN_NO 0 TICKS 1;",
    "ENABLE STRATEGY 'basic' ('5') ON SYMBOL 3 COLUMN_NO 0 TICKS 1;",
    "ENABLE STRATEGY 'again' ('5') ON SYMBOL 3 COLUMN_NO 0 TICKS 1;",
]
SUCCESS = '{"suceess" : true}'


def known(cwd):
    for folder, name in (("fastindicator", "sma.cpp"), ("faststrategy", "basic.hpp"),
                         ("faststrategy", "again.hpp")):
        os.makedirs(os.path.join(cwd, folder), exist_ok=True)
        with open(os.path.join(cwd, folder, name), "w") as f:
            f.write("// definition")


def client_result(cwd, name, timeout=30):
    path = os.path.join(str(cwd), name + ".result")
    deadline = time.monotonic() + timeout
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.05)
    with open(path) as f:
        return json.load(f)


def run(cwd, rate, packets, slow=None, env=None, until_dropped=False):
    """One engine; a reading client, and with `slow` ({"rcvbuf": bytes}) a
    client that reads nothing until the engine has closed it. At most
    `packets` packets are sent, `rate` a second (0: as fast as one Python
    thread sends them); with `until_dropped` sending stops once a client has
    been closed for being too slow."""
    known(cwd)
    clients = [{"name": "reader", "options": {"cycle": CYCLE}}]
    if slow is not None:
        clients.append({"name": "sleeper", "options": dict(slow, cycle=CYCLE, wait_for="go")})
    plan = {"client": CLIENT, "setup": SETUP, "clients": clients, "rate": rate, "packets": packets,
            "env": env or {}, "release_after_drop": slow is not None, "until_dropped": until_dropped}
    out = run_plan_script(cwd, DRIVER, plan, timeout=240)
    assert out["setup"] == [SUCCESS] * len(SETUP)
    return out


def check_conservation(cwd, out):
    feed = out["feed"]
    # Two strategies fire on every packet taken.
    assert feed["signals"] + feed["signals_dropped"] == 2 * feed["packets"], feed
    assert feed["packets"] > 0
    reader = client_result(cwd, "reader")
    assert reader["in_order"], reader
    assert reader["messages"] == feed["signals"], (reader, feed)
    assert reader["close"] == 1001  # the engine's exit
    return feed


# (packets a second, 0 = as fast as one Python thread sends; packets; KRUNE_POLL).
# Waiting workers have the packet parser forward fired signals itself;
# spinning ones hand every verdict to the strategy parser, which forwards it.
RATES = [(5_000, 10_000, "adaptive"), (20_000, 40_000, "adaptive"), (0, 60_000, "adaptive"),
         (5_000, 10_000, "spin")]


@pytest.mark.parametrize("rate, packets, poll", RATES,
                         ids=["%s, %s" % ("%d/s" % r if r else "unpaced", poll) for r, _, poll in RATES])
def test_every_signal_reaches_the_reading_client_or_is_counted(tmp_path, rate, packets, poll):
    feed = check_conservation(tmp_path, run(tmp_path, rate, packets, env={"KRUNE_POLL": poll}))
    assert feed["clients"] == 1 and feed["clients_dropped"] == 0, feed


def test_a_client_that_stops_reading_is_closed_and_counted(tmp_path):
    # A smaller cap than the default, still far more than the reader ever
    # has waiting; the sleeper is over it once the socket buffers between it
    # and the engine are full too (a few MB on loopback).
    out = run(tmp_path, 20_000, 400_000, slow={"rcvbuf": 4096}, env={"KRUNE_WS_MAX_PENDING": "30000"},
              until_dropped=True)
    feed = check_conservation(tmp_path, out)
    assert feed["clients_dropped"] == 1 and feed["clients"] == 1, feed
    sleeper = client_result(tmp_path, "sleeper")
    assert sleeper["close"] == 1008, sleeper
    assert sleeper["in_order"], sleeper
    assert 0 < sleeper["messages"] < feed["signals"], (sleeper, feed)


def test_a_client_that_never_reads_costs_little_memory(tmp_path):
    # 250,000 packets fire 500,000 signals; the sleeper is cut off at the
    # default cap of 65,536 waiting messages.
    out = run(tmp_path, 25_000, 250_000, slow={"rcvbuf": 4096})
    feed = check_conservation(tmp_path, out)
    assert feed["signals"] + feed["signals_dropped"] >= 400_000, feed
    assert feed["clients_dropped"] == 1, feed
    assert client_result(tmp_path, "sleeper")["close"] == 1008
    grown = out["rss_after"] - out["rss_before"]
    assert grown < 20 * 1024 * 1024, "the engine grew by %d bytes" % grown


# ---------------------------------------------------------------------------
# Ports that cannot be bound fail init(), naming the port and its settings,
# before anything is started or written.

@pytest.mark.parametrize("what", ["feed", "websocket"])
def test_init_fails_when_a_port_is_taken(engine, what):
    kind = socket.SOCK_DGRAM if what == "feed" else socket.SOCK_STREAM
    with socket.socket(socket.AF_INET, kind) as taken:
        taken.bind(("127.0.0.1", 0))
        if kind == socket.SOCK_STREAM:
            taken.listen()
        port = taken.getsockname()[1]
        setting = "KRUNE_UDP_PORT" if what == "feed" else "KRUNE_WS_PORT"
        run = engine.run([{"init": True}], init=False, env={setting: str(port)})
    name, address = ("UDP feed", "KRUNE_UDP_ADDRESS") if what == "feed" else ("WebSocket server", "KRUNE_WS_ADDRESS")
    assert run.results == ["RuntimeError: cannot bind the %s to 127.0.0.1:%d (%s, %s): bind: Address already in use"
                           % (name, port, address, setting)]
    assert not os.path.exists(engine.path("db"))



# ---------------------------------------------------------------------------
# Accepting with no descriptors left: the server backs off instead of
# spinning, says so once, and accepts again once descriptors are free.

HOLDER = r"""
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
held = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(count)]
print("held", flush=True)
sys.stdin.readline()
"""

NO_DESCRIPTORS = r"""
import json, os, resource, subprocess, sys, time
plan = json.load(open(sys.argv[1]))
errors = os.open("engine-stderr.txt", os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
os.dup2(errors, 2)
import krune
k = krune.Kestrune()
k.init()
ws_port = os.environ["KRUNE_WS_PORT"]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
holder = subprocess.Popen([sys.executable, "-c", plan["holder"], ws_port, "20"], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)
resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir("/proc/self/fd")) + 2, hard))
assert holder.stdout.readline().strip() == "held"
time.sleep(0.5)
def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime
before = cpu()
time.sleep(2.0)
out = {"cpu_s": cpu() - before}
resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
holder.stdin.write("done\n")
holder.stdin.flush()
holder.wait(timeout=10)
deadline = time.monotonic() + 10
while json.loads(k.execute("FETCH FEED;"))["clients"] < 1 and time.monotonic() < deadline:
    import socket
    try:
        s = socket.create_connection(("127.0.0.1", int(ws_port)), timeout=5)
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        out["answer"] = s.recv(4096).split(b"\r\n")[0].decode()
    except OSError as e:
        out["answer"] = repr(e)
    time.sleep(0.2)
out["clients"] = json.loads(k.execute("FETCH FEED;"))["clients"]
os.fsync(2)
out["stderr"] = open("engine-stderr.txt").read()
json.dump(out, open(sys.argv[2], "w"))
"""


def test_accept_failures_back_off_and_are_reported_once(tmp_path):
    out = run_plan_script(tmp_path, NO_DESCRIPTORS, {"holder": HOLDER}, timeout=60)
    # Two seconds of failing accepts cost next to nothing (a spinning accept
    # loop costs most of a core).
    assert out["cpu_s"] < 0.2, out
    failing = [line for line in out["stderr"].splitlines() if "accepting a client failed" in line]
    assert len(failing) == 1, out["stderr"]
    assert "Too many open files" in failing[0]
    assert "accepting clients again after" in out["stderr"]
    assert out["answer"] == "HTTP/1.1 101 Switching Protocols" and out["clients"] >= 1, out
