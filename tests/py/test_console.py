"""The browser console, end to end: one engine with the console on, one
headless Chromium driving the page. The page must show exactly what FETCH
TICKS, FETCH VALUES, FETCH FEED and FETCH ORDER_BOOK answer (it exposes what
it draws in small tables the test reads), render every name as text, and the
console must refuse hostile requests without disturbing the signal server.

The engine runs in a child interpreter that takes statements on its stdin
(one JSON text a line) and answers each on a line of its own starting with
RESULT_MARK (the engine prints lines of its own on stdout too)."""

import json
import os
import select
import shutil
import socket
import subprocess
import sys
import time

import pytest

from conftest import SUCCESS, Engine, Standin, engine_env, free_port, tick_packet

RESULT_MARK = "@@result "
SERVER = r"""
import json, sys
import krune
k = krune.Kestrune()
k.init()
print("\n%sready", flush=True)
for line in sys.stdin:
    print("\n%s" + json.dumps(k.execute(json.loads(line))), flush=True)
""" % (RESULT_MARK, RESULT_MARK)

# A table name must name a file, so it holds no "/".
SCRIPT_NAME = "<script>window.pwned=1<script>"
IMG_NAME = "<img src=x onerror=window.pwned=2>"

BOOK_SCRIPT = {
    "snapshots": [{"status": 200, "body": {"lastUpdateId": 100,
                                           "bids": [["100.5", "2"], ["100.0", "1"], ["99.25", "0.5"]],
                                           "asks": [["101.0", "3"], ["102.0", "1.5"]]}}],
    # The engine asks for the snapshot once the first event is in.
    "depth_cycles": [{"before": [{"e": "depthUpdate", "E": 0, "s": "BTCUSDT", "U": 95, "u": 100,
                                  "b": [["100.5", "9"]], "a": []}], "after": [
        {"e": "depthUpdate", "E": 1, "s": "BTCUSDT", "U": 101, "u": 102,
         "b": [["100.5", "4"]], "a": [["101.5", "1.25"]]}]}],
}

SETUP = [
    "USE d;",
    "CREATE HFT TABLE q (bid DOUBLE PRECISION 64, ask DOUBLE PRECISION 64) SYMBOL 3;",
    "ADD INDICATOR 'sma' ('3') ON SYMBOL 3 COLUMN_NO 0 TICKS 1;",
    "ENABLE STRATEGY 'basic' ('5') ON SYMBOL 3 COLUMN_NO 0 TICKS 1;",
    "CREATE HFT TABLE ob (px DOUBLE PRECISION 1) SYMBOL 4;",
    "SET BINANCE ORDER_BOOK ON SYMBOL 4 SYMBOL 'BtcUsdt';",
]


def wait_until(look, done, timeout=15, pause=0.05):
    """Calls look() until done(value) or the deadline; answers the last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = look()
        if done(value) or time.monotonic() > deadline:
            return value
        time.sleep(pause)


class LiveEngine:
    def __init__(self, cwd, env):
        self.env = env
        self.errors = os.path.join(str(cwd), "engine.stderr")
        self.proc = subprocess.Popen([sys.executable, "-c", SERVER], cwd=str(cwd), env=env, text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(self.errors, "w"))
        self.out = self.proc.stdout.fileno()
        self.pending = b""
        assert self._answer(30) == "ready"
        self.console = int(env["KRUNE_CONSOLE_PORT"])
        self.udp = int(env["KRUNE_UDP_PORT"])
        self.ws = int(env["KRUNE_WS_PORT"])

    def _answer(self, timeout):
        # Read straight from the pipe: a buffered reader would hold lines
        # that select() then no longer sees.
        deadline = time.monotonic() + timeout
        while True:
            line, newline, rest = self.pending.partition(b"\n")
            if newline:
                self.pending = rest
                text = line.decode("utf-8", "surrogateescape")
                if RESULT_MARK in text:  # the engine may have left a line of its own unfinished
                    text = text.split(RESULT_MARK, 1)[1]
                    return text if text == "ready" else json.loads(text)
                continue
            left = deadline - time.monotonic()
            assert left > 0, "the engine did not answer in time"
            ready, _, _ = select.select([self.out], [], [], left)
            assert ready, "the engine did not answer in time"
            chunk = os.read(self.out, 65536)
            assert chunk, "the engine ended: " + open(self.errors).read()[-2000:]
            self.pending += chunk

    def execute(self, statement, timeout=20):
        self.proc.stdin.write(json.dumps(statement) + "\n")
        self.proc.stdin.flush()
        return self._answer(timeout)

    def send(self, *packets):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for p in packets:
                s.sendto(p, ("127.0.0.1", self.udp))

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.console, path)

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def known(cwd):
    for folder, name in (("fastindicator", "sma.cpp"), ("faststrategy", "basic.hpp")):
        os.makedirs(os.path.join(cwd, folder), exist_ok=True)
        with open(os.path.join(cwd, folder, name), "w") as f:
            f.write("// definition")


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("console")
    known(str(cwd))
    standin = Standin(cwd / "standin", BOOK_SCRIPT)
    try:
        # A table whose names hold markup: the language cannot spell them, a
        # catalog document edited on disk can.
        first = Engine(cwd).run(["CREATE DATABASE d;", "USE d;",
                                 "CREATE HFT TABLE xscriptx (colx DOUBLE PRECISION 1) SYMBOL 5;"])
        assert first.results[-1] == SUCCESS
        catalog = [os.path.join(root, f) for root, _, files in os.walk(str(cwd / "db")) for f in files
                   if open(os.path.join(root, f), "rb").read().find(b"xscriptx") >= 0]
        assert catalog, "no catalog document names the table"
        for path in catalog:
            text = open(path, "rb").read()
            open(path, "wb").write(text.replace(b"xscriptx", SCRIPT_NAME.encode())
                                   .replace(b"colx", IMG_NAME.encode()))
        env = engine_env(dict(standin.env(), KRUNE_CONSOLE_PORT=str(free_port())))
        engine = LiveEngine(cwd, env)
        try:
            for statement in SETUP:
                assert engine.execute(statement) == SUCCESS, statement
            yield engine
        finally:
            engine.stop()
    finally:
        standin.stop()


@pytest.fixture(scope="module")
def browser():
    chromium = shutil.which("chromium")
    driver_path = shutil.which("chromedriver")
    if not chromium or not driver_path:
        pytest.skip("chromium and chromium-driver are not installed (tools/install_deps.sh installs them)")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1400,1000", "--no-proxy-server"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    driver.set_page_load_timeout(20)
    driver.set_script_timeout(10)
    yield driver
    driver.quit()


def pairs(browser, table):
    """A page table of name/value rows as a dict (what the page shows)."""
    return browser.execute_script(
        "const out = {}; for (const tr of document.querySelectorAll(arguments[0] + ' tbody tr'))"
        " out[tr.cells[0].textContent] = tr.cells[1].textContent; return out;", table)


def attribute(browser, selector, name):
    return browser.execute_script(
        "const e = document.querySelector(arguments[0]); return e ? e.getAttribute(arguments[1]) : null;",
        selector, name)


def test_page_shows_what_fetch_answers(live, browser):
    browser.get(live.url("/#slot=3"))
    wait_until(lambda: attribute(browser, "#status", "data-state"), lambda s: s == "live")
    prices = [(10100, 10150), (10120, 10170), (10090, 10140), (10130, 10180), (10160, 10210)]
    for bid, ask in prices:
        live.send(tick_packet(3, bid, ask))
        time.sleep(0.02)
    wait_until(lambda: attribute(browser, "#last-tick", "data-applied"), lambda a: a == str(len(prices)))
    newest = json.loads(live.execute("FETCH TICKS FROM HFT SYMBOL 3 LIMIT 1;"))[0]
    assert newest == {"bid": 10160, "ask": 10210}
    assert pairs(browser, "#last-tick") == {"bid": "10160", "ask": "10210"}
    chart = pairs(browser, "#chart-last")
    assert chart["bid"] == "5: 10160" and chart["ask"] == "5: 10210"

    values = json.loads(live.execute("FETCH VALUES FROM HFT SYMBOL 3;"))
    shown = wait_until(lambda: pairs(browser, "#values"), lambda v: v == {k: str(n) for k, n in values.items()})
    assert shown == {"sma": str(values["sma"])} and values["sma"] == (10090 + 10130 + 10160) // 3
    assert chart["sma (indicator)"] == "5: %d" % values["sma"]

    # 'basic' fired: a marker on the chart and in the list, at a packet taken.
    marks = wait_until(lambda: browser.execute_script(
        "return [...document.querySelectorAll('#marks li')].map(li => [li.dataset.strategy, li.dataset.at]);"),
        lambda m: len(m) > 0)
    assert marks and all(name == "basic" and 1 <= int(at) <= len(prices) for name, at in marks)
    assert "basic fired" in pairs(browser, "#chart-last")

    feed = json.loads(live.execute("FETCH FEED;"))
    shown = wait_until(lambda: pairs(browser, "#feed"), lambda f: f == {k: str(v) for k, v in feed.items()})
    assert shown == {k: str(v) for k, v in feed.items()}
    assert feed["packets"] >= len(prices)
    if os.environ.get("KRUNE_CONSOLE_SCREENSHOT"):
        browser.save_screenshot(os.environ["KRUNE_CONSOLE_SCREENSHOT"])


def synced_book(live):
    """FETCH ORDER_BOOK of slot 4 once the stand-in's last event is in."""
    return json.loads(wait_until(lambda: live.execute("FETCH ORDER_BOOK FROM HFT SYMBOL 4 LIMIT 20;"),
                                 lambda a: a.startswith("{") and json.loads(a).get("last_update_id") == 102,
                                 timeout=30))


def test_ladder_equals_fetch_order_book(live, browser):
    want = synced_book(live)
    assert want["bids"][:1] == [["100.50000000", "4.00000000", 1]], want
    browser.get(live.url("/#slot=4"))
    expected = [["ask"] + [str(x) for x in level] for level in reversed(want["asks"])] + \
               [["bid"] + [str(x) for x in level] for level in want["bids"]]
    ladder = wait_until(lambda: browser.execute_script(
        "return [...document.querySelectorAll('#ladder tbody tr')].map(tr => [...tr.cells].map(c => c.textContent));"),
        lambda rows: rows == expected)
    assert ladder == expected
    assert browser.find_element("id", "book-symbol").text == "BtcUsdt"


def test_names_from_the_catalog_render_as_text(live, browser):
    browser.get(live.url("/#slot=5"))
    cells = wait_until(lambda: browser.execute_script(
        "const tr = document.querySelector('#slots tbody tr[data-slot=\"5\"]');"
        " return tr ? [...tr.cells].map(c => c.textContent) : null;"), lambda c: c is not None)
    assert cells[2] == SCRIPT_NAME and cells[3] == IMG_NAME
    assert browser.execute_script(
        "return [window.pwned === undefined, document.querySelectorAll('main script, main img').length];") == [True, 0]


def test_api_answers_as_the_fetch_statements(live):
    live.send(*(tick_packet(3, 20000 + i, 20050 + i) for i in range(3)))
    wait_until(lambda: json.loads(live.execute("FETCH FEED;"))["packets"],
               lambda n: n >= 3 and json.loads(urlopen_text(live.url("/api/feed")))["packets"] == n)
    ticks = json.loads(urlopen_text(live.url("/api/ticks?slot=3")))
    fetched = json.loads(live.execute("FETCH TICKS FROM HFT SYMBOL 3 LIMIT 256;"))
    assert ticks["columns"] == ["bid", "ask"] and ticks["applied"] >= len(fetched)
    assert [dict(zip(ticks["columns"], row[1:])) for row in reversed(ticks["ticks"])] == fetched
    assert [row[0] for row in ticks["ticks"]] == list(range(ticks["applied"] - len(fetched) + 1,
                                                           ticks["applied"] + 1))
    assert ticks["last"] == [str(fetched[0]["bid"]), str(fetched[0]["ask"])]
    values = json.loads(live.execute("FETCH VALUES FROM HFT SYMBOL 3;"))
    assert json.loads(urlopen_text(live.url("/api/values?slot=3"))) == {k: str(v) for k, v in values.items()}
    assert json.loads(urlopen_text(live.url("/api/feed"))) == json.loads(live.execute("FETCH FEED;"))
    assert json.loads(urlopen_text(live.url("/api/streams"))) == json.loads(live.execute("FETCH STREAMS;"))
    fetched = synced_book(live)
    book = json.loads(urlopen_text(live.url("/api/book?slot=4")))
    for answer in (book, fetched):
        answer.pop("age_ms")
    assert book == fetched
    slots = {s["slot"]: s for s in json.loads(urlopen_text(live.url("/api/slots")))["slots"]}
    assert slots[3] == {"slot": 3, "database": "d", "table": "q", "columns": ["bid", "ask"], "top": False,
                        "indicators": ["sma"], "strategies": ["basic"], "book": None}
    assert slots[4]["book"] == "BtcUsdt" and slots[5]["table"] == SCRIPT_NAME


def http(port, raw, timeout=10):
    """Sends raw bytes; answers the status line and the headers (lower-cased
    names), or None when the console closed without an answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(raw)
        except OSError:
            pass
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
    if not data:
        return None, {}
    head = data.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
    headers = dict((k.strip().lower(), v.strip()) for k, _, v in (line.partition(":") for line in head[1:]))
    return head[0], headers


def get(path, host="127.0.0.1", extra=""):
    return ("GET %s HTTP/1.1\r\nHost: %s\r\n%sConnection: close\r\n\r\n" % (path, host, extra)).encode()


@pytest.mark.parametrize("raw, status", [
    (get("/"), "200"),
    (get("/api/feed"), "200"),
    (get("/api/ticks?slot=3"), "200"),
    (get("/api/book?slot=3"), "404"),             # slot 3 has no book
    (get("/api/ticks?slot=7"), "404"),            # no table there
    (get("/api/ticks?slot=100"), "400"),
    (get("/nothing.js"), "404"),
    (get("/api/live"), "404"),                    # not an upgrade
    (b"POST /api/feed HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}", "405"),
    (b"PUT / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", "405"),
    (b"DELETE / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "405"),
    (b"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "405"),
    (get("/../../etc/passwd"), "400"),
    (get("/%2e%2e/%2e%2e/etc/passwd"), "400"),
    (get("/.%2e/index.html"), "400"),
    (get("/static/..\\..\\x"), "400"),
    (get("/", extra="X-Big: " + "a" * 20000 + "\r\n"), "431"),
    (get("/", extra="".join("X-%d: y\r\n" % i for i in range(2000))), "431"),
    (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello", "400"),
    (get("/", host="evil.example"), "403"),       # a rebound name
    (get("/api/live?slot=3", extra="Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://evil.example\r\n"), "403"),
])
def test_requests_are_answered_or_refused(live, raw, status):
    line, headers = http(live.console, raw)
    assert line is not None and line.split()[1] == status, line
    assert headers["content-security-policy"].startswith("default-src 'none'; script-src 'self'")
    if status == "405":
        assert headers["allow"] == "GET"


def test_live_updates_at_most_ten_a_second(live):
    from websockets.sync.client import connect
    with connect("ws://127.0.0.1:%d/api/live?slot=3" % live.console, open_timeout=10) as ws:
        first = json.loads(ws.recv(timeout=5))
        assert first["slot"]["columns"] == ["bid", "ask"]
        start, count = time.monotonic(), 0
        while time.monotonic() - start < 2.0:
            try:
                ws.recv(timeout=0.5)
                count += 1
            except TimeoutError:
                pass
        assert 10 <= count <= 21


def test_a_thousand_connections_leave_the_signal_server_alone(live):
    import resource
    from websockets.sync.client import connect
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 1200:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))
    with connect("ws://127.0.0.1:%d/" % live.ws, open_timeout=10) as signals:
        held = []
        try:
            for _ in range(1000):
                s = socket.socket()
                s.settimeout(5)
                s.connect(("127.0.0.1", live.console))
                held.append(s)
            # Every connection beyond the cap is answered 503 and closed.
            turned = 0
            for s in held[40:]:
                try:
                    answer = s.recv(200)
                except OSError:
                    answer = b""
                turned += answer.startswith(b"HTTP/1.1 503") or answer == b""
            assert turned == len(held) - 40
            # Meanwhile a tick that fires 'basic' reaches the signal client.
            live.send(tick_packet(3, 10300, 10350))
            assert signals.recv(timeout=10) == "00030000True"
        finally:
            for s in held:
                s.close()
    counters = wait_until(lambda: json.loads(urlopen_text(live.url("/api/console"))),
                          lambda c: c["connections"] <= 4, timeout=15)
    # Left open: the browser's live socket, its kept-alive connection for
    # the slot list, this request's own.
    assert counters["connections"] <= 4 and counters["refused"] >= 1000 - 40


def urlopen_text(url):
    import urllib.request
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.read().decode()


@pytest.mark.parametrize("env, message", [
    ({"KRUNE_CONSOLE_PORT": "70000"}, "KRUNE_CONSOLE_PORT"),
    ({"KRUNE_CONSOLE_PORT": "x1"}, "KRUNE_CONSOLE_PORT"),
    ({"KRUNE_CONSOLE_ADDRESS": "localhost"}, "KRUNE_CONSOLE_ADDRESS"),
])
def test_malformed_settings_fail_init(engine, env, message):
    run = engine.run([{"init": True}], init=False, env=env)
    assert run.results[0].startswith("RuntimeError") and message in run.results[0], run.results


def test_a_port_in_use_fails_init(engine):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        run = engine.run([{"init": True}], init=False, env={"KRUNE_CONSOLE_PORT": str(port)})
    assert run.results[0].startswith("RuntimeError: cannot bind the console to 127.0.0.1:%d "
                                     "(KRUNE_CONSOLE_ADDRESS, KRUNE_CONSOLE_PORT): bind: " % port), run.results
