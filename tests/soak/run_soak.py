"""Runs the concurrency soak (soak_driver.cpp) against the local exchange
stand-in and says whether it held.

    run_soak.py DRIVER [--seconds S] [--rate R] [--tsan]

The driver runs in a fresh temporary working directory with free loopback
ports. The stand-in serves a depth snapshot and then one depth event every
50 ms for the whole run; the expected final book is computed here from the
same events and handed to the driver, which reads FETCH ORDER_BOOK while the
events arrive and compares the end state.

With --tsan the driver is a ThreadSanitizer build: every report it writes
fails the run (the reports go on past the first, so one run shows them all).
"""

import argparse
import json
import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "..", "..", "tools", "exchange_standin.py")
EVENT_EVERY = 0.05
BOOK_LIMIT = 20


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def depth_script(seconds, seed=7):
    """The snapshot, the events and the FETCH ORDER_BOOK answer they end in.
    Bids stay at 90-99.99 and asks at 100.01-110, so a book never crosses."""
    rng = random.Random(seed)
    book = {"bids": {}, "asks": {}}

    def level(side):
        cents = rng.randrange(9000, 10000) if side == "bids" else rng.randrange(10001, 11001)
        return "%d.%02d" % divmod(cents, 100)

    def quantity():
        return "0" if rng.random() < 0.25 else "%d.%03d" % (rng.randrange(0, 50), rng.randrange(1, 1000))

    def apply(side, price, qty):
        if float(qty) > 0:
            book[side][price] = qty
        else:
            book[side].pop(price, None)

    snapshot = {"lastUpdateId": 1000, "bids": [], "asks": []}
    for side in ("bids", "asks"):
        for _ in range(40):
            price, qty = level(side), "%d.5" % rng.randrange(1, 9)
            snapshot[side].append([price, qty])
            apply(side, price, qty)
    events, last = [], 1000
    for _ in range(int(seconds / EVENT_EVERY) + 1):
        first, last = last + 1, last + rng.randrange(1, 4)
        changes = {side: [[level(side), quantity()] for _ in range(rng.randrange(1, 6))]
                   for side in ("bids", "asks")}
        for side in ("bids", "asks"):
            for price, qty in changes[side]:
                apply(side, price, qty)
        events.append({"e": "depthUpdate", "E": last, "s": "BTCUSDT", "U": first, "u": last,
                       "b": changes["bids"], "a": changes["asks"]})

    def fixed(text):
        whole, _, fraction = text.partition(".")
        return whole + "." + (fraction + "0" * 8)[:8]

    def side_answer(side, best_first):
        prices = sorted(book[side], key=float, reverse=best_first)[:BOOK_LIMIT]
        return [[fixed(p), fixed(book[side][p]), 1] for p in prices]

    expected = json.dumps({"symbol": "BTCUSDT", "bids": side_answer("bids", True),
                           "asks": side_answer("asks", False)}, separators=(",", ":"))
    script = {"snapshots": [{"status": 200, "body": snapshot}],
              # The synchronisation asks for the snapshot once the stream has
              # brought its first event: one the snapshot already covers.
              "depth_cycles": [{"before": [{"e": "depthUpdate", "E": 1000, "s": "BTCUSDT", "U": 990,
                                            "u": 1000, "b": [["95.00", "7"]], "a": []}],
                                "after": events, "every": EVENT_EVERY}]}
    return script, expected


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("driver")
    parser.add_argument("--seconds", type=float, default=180)
    parser.add_argument("--rate", type=int, default=2000, help="datagrams per second")
    parser.add_argument("--tsan", action="store_true")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="krune-soak-") as work:
        standin_dir = os.path.join(work, "standin")
        os.makedirs(standin_dir)
        # Events for the whole run, so the book moves while statements read it.
        script, expected = depth_script(args.seconds)
        with open(os.path.join(standin_dir, "script.json"), "w") as f:
            json.dump(script, f)
        expected_path = os.path.join(work, "book.expected")
        with open(expected_path, "w") as f:
            f.write(expected + "\n")
        standin = subprocess.Popen([sys.executable, STANDIN, standin_dir], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        try:
            line = standin.stdout.readline()
            if not line.startswith("PORT "):
                sys.exit("the exchange stand-in did not start")
            port = line.split()[1]
            run_dir = os.path.join(work, "engine")
            os.makedirs(run_dir)
            env = dict(os.environ,
                       KRUNE_REALTIME="0", KRUNE_POLL="adaptive",
                       KRUNE_UDP_ADDRESS="127.0.0.1", KRUNE_UDP_PORT=str(free_port(socket.SOCK_DGRAM)),
                       KRUNE_WS_ADDRESS="127.0.0.1", KRUNE_WS_PORT=str(free_port()),
                       # The console off: its default port is one for every
                       # engine on the machine.
                       KRUNE_CONSOLE_PORT="0",
                       KRUNE_BINANCE_STREAM_HOST="127.0.0.1", KRUNE_BINANCE_STREAM_PORT=port,
                       KRUNE_BINANCE_REST_HOST="127.0.0.1", KRUNE_BINANCE_REST_PORT=port,
                       KRUNE_CA_FILE=os.path.join(standin_dir, "ca.pem"))
            if args.tsan:
                env["TSAN_OPTIONS"] = "halt_on_error=0 second_deadlock_stack=1 " + env.get("TSAN_OPTIONS", "")
            started = time.monotonic()
            # Start-up, the drain at the end and the exit: at most a few
            # minutes on top of the run even under ThreadSanitizer.
            try:
                proc = subprocess.run([os.path.abspath(args.driver), str(args.seconds), str(args.rate),
                                       expected_path],
                                      cwd=run_dir, env=env, capture_output=True, text=True,
                                      errors="replace", timeout=args.seconds + 240)
            except subprocess.TimeoutExpired as e:
                sys.stderr.write((e.stderr or b"")[-4000:].decode(errors="replace")
                                 if isinstance(e.stderr, bytes) else (e.stderr or "")[-4000:])
                sys.exit("the soak did not end within %d s" % (args.seconds + 240))
        finally:
            standin.terminate()
            try:
                standin.wait(timeout=10)
            except subprocess.TimeoutExpired:
                standin.kill()
                standin.wait()

    elapsed = time.monotonic() - started
    races = len(re.findall(r"WARNING: ThreadSanitizer", proc.stderr))
    summary = None
    for line in proc.stdout.splitlines():
        if line.startswith("SOAK "):
            summary = json.loads(line[5:])
    progress = [line for line in proc.stderr.splitlines() if line.startswith("[soak]")]
    print("\n".join(progress))
    # What else the engine said, apart from the refused datagrams' lines.
    said = [line for line in proc.stderr.splitlines()
            if line.strip() and not line.startswith("[soak]") and line != "Invalid packet"
            and "ThreadSanitizer" not in line]
    if said and not races:
        print("engine error stream (first lines):\n  " + "\n  ".join(said[:20]))
    if races:
        # The reports themselves, each once.
        print(proc.stderr[proc.stderr.find("WARNING: ThreadSanitizer") - 20:][-60000:])
    print("soak: %.0f s (%.0f s of load), exit status %d, ThreadSanitizer reports: %s"
          % (elapsed, args.seconds, proc.returncode, races if args.tsan else "not a TSan build"))
    if summary is None:
        print(proc.stderr[-6000:])
        sys.exit("the soak driver ended without its summary (status %d)" % proc.returncode)
    print(json.dumps(summary, indent=1))
    if proc.returncode != 0 or races or summary["failures"]:
        sys.exit("soak FAILED")
    print("soak passed")


if __name__ == "__main__":
    main()
