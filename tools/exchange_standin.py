#!/usr/bin/env python3
"""A local stand-in for the exchange's stream and REST endpoints, for tests
and benchmarks. Nothing here reaches the internet.

One TLS server on 127.0.0.1 serves:
  - WebSocket stream targets /ws/<symbol>@trade, /ws/<symbol>@kline_<interval>
    and /ws/<symbol>@depth: the scripted messages of that kind are sent in
    order, then the connection stays open (unless "close" is set) until the
    client goes away;
  - the REST depth snapshot (any plain HTTPS GET whose path starts with
    /api/v3/depth): the scripted snapshot as JSON.

Depth synchronisation is scripted per connection: the n-th /ws/..@depth
connection (from 0) plays "depth_cycles"[n] (the last one again once the list
is used up): its "before" messages at once, then, once a snapshot request
made after the connection opened has been answered and "pause" seconds
(default 0.2) have passed, its "after" messages ("every" seconds apart when
set, else at once); then it closes if "close" is set, else stays open,
sending nothing more (a stall). With "no_snapshot" set it does not wait for a
snapshot before the "after" messages. The n-th snapshot request gets
"snapshots"[n] (the last one again once used up), each {"status": code
(default 200), "body": JSON value or text}.

Trade and kline streams can be scripted per connection the same way:
"trade_cycles" / "kline_cycles": [{"messages": [...], "pings": n,
"ping_every": s, "then": [...], "close": b}], the n-th connection of that
kind playing the n-th entry (the last one again once used up): its
"messages", then n pings "ping_every" seconds apart (default 0.2), each
awaiting its pong (recorded as {"pong": path}), then its "then" messages;
without them every connection plays "trade" / "kline".

Certificates come from a throw-away CA made by trustme; the server's
certificate names 127.0.0.1 (IP address) and localhost (DNS name) unless
the script names others. The CA's
certificate is written to <dir>/ca.pem for the client to trust.

Every request is recorded as one JSON line in <dir>/requests.jsonl:
{"path": ..., "at": monotonic seconds, "headers": {...}} (header names
lower-cased), written as it arrives; the end of the n-th depth connection adds {"closed": path,
"connection": n}.

Usage: exchange_standin.py DIR   where DIR/script.json holds
  {"trade": [messages], "kline": [messages], "depth": [messages],
   "snapshot": {...}, "close": false,
   "depth_cycles": [{"before": [...], "after": [...], "pause": s, "every": s, "close": b,
                     "no_snapshot": b}],
   "trade_cycles": [{"messages": [...], "close": b}], "kline_cycles": [...],
   "snapshots": [{"status": 200, "body": {...}}],
   "repeat": {"count": n, "message": text},   # sent after "trade", fast;
                                              # then <dir>/sent.json holds
                                              # {"count", "seconds"} of it
   "names": ["127.0.0.1", "localhost"]}       # the certificate's identities
Messages are JSON values (sent as compact JSON text, as the exchange sends
them) or strings (sent as they are). When it listens, it prints "PORT <n>" on a line of its own.
Ends on SIGTERM or SIGINT.
"""

import asyncio
import json
import os
import signal
import ssl
import sys
import time

import trustme
from websockets.asyncio.server import serve


def text_of(message):
    """A scripted message as the exchange sends it: compact JSON."""
    return message if isinstance(message, str) else json.dumps(message, separators=(",", ":"))


def kind_of(path):
    target = path.split("?", 1)[0]
    if not target.startswith("/ws/"):
        return None
    if target.endswith("@trade"):
        return "trade"
    if "@kline_" in target:
        return "kline"
    if target.endswith("@depth"):
        return "depth"
    return None


async def main(folder):
    with open(os.path.join(folder, "script.json")) as f:
        script = json.load(f)
    ca = trustme.CA()
    ca.cert_pem.write_to_path(os.path.join(folder, "ca.pem"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ca.issue_cert(*script.get("names", ["127.0.0.1", "localhost"])).configure_cert(context)
    record = open(os.path.join(folder, "requests.jsonl"), "a", buffering=1)
    counts = {"snapshots": 0, "depth": 0, "trade": 0, "kline": 0}

    def nth(items, n):
        return items[min(n, len(items) - 1)]

    def process_request(connection, request):
        record.write(json.dumps({"path": request.path, "at": time.monotonic(),
                                 "headers": {k.lower(): v for k, v in request.headers.raw_items()}}) + "\n")
        if request.path.startswith("/api/v3/depth"):
            counts["snapshots"] += 1
            if "snapshots" in script:
                answer = nth(script["snapshots"], counts["snapshots"] - 1)
                return connection.respond(answer.get("status", 200), text_of(answer.get("body", {})))
            return connection.respond(200, json.dumps(script.get("snapshot", {})))
        if kind_of(request.path) is None:
            return connection.respond(404, "no such target\n")
        return None

    async def depth_cycle(connection, n):
        try:
            await play_depth_cycle(connection, n)
        finally:
            record.write(json.dumps({"closed": connection.request.path, "connection": n}) + "\n")

    async def play_depth_cycle(connection, n):
        cycle = nth(script["depth_cycles"], n)
        snapshots_before = counts["snapshots"]
        for message in cycle.get("before", []):
            await connection.send(text_of(message))
        while counts["snapshots"] <= snapshots_before and not cycle.get("no_snapshot"):
            await asyncio.sleep(0.01)
        await asyncio.sleep(cycle.get("pause", 0.2))
        for message in cycle.get("after", []):
            await connection.send(text_of(message))
            if cycle.get("every"):
                await asyncio.sleep(cycle["every"])
        if not cycle.get("close"):
            await connection.wait_closed()

    async def stream_cycle(connection, kind, n):
        cycle = nth(script[kind + "_cycles"], n)
        try:
            for message in cycle.get("messages", []):
                await connection.send(text_of(message))
            for _ in range(cycle.get("pings", 0)):
                await asyncio.sleep(cycle.get("ping_every", 0.2))
                pong = await connection.ping()
                await asyncio.wait_for(pong, 5)
                record.write(json.dumps({"pong": connection.request.path}) + "\n")
            for message in cycle.get("then", []):
                await connection.send(text_of(message))
            if not cycle.get("close"):
                await connection.wait_closed()
        finally:
            record.write(json.dumps({"closed": connection.request.path, "connection": n}) + "\n")

    async def handler(connection):
        kind = kind_of(connection.request.path)
        if kind == "depth" and "depth_cycles" in script:
            counts["depth"] += 1
            return await depth_cycle(connection, counts["depth"] - 1)
        if kind in ("trade", "kline") and kind + "_cycles" in script:
            counts[kind] += 1
            return await stream_cycle(connection, kind, counts[kind] - 1)
        for message in script.get(kind, []):
            await connection.send(text_of(message))
        repeat = script.get("repeat")
        if kind == "trade" and repeat:
            message = text_of(repeat["message"])
            started = time.monotonic()
            for _ in range(repeat["count"]):
                await connection.send(message)
            with open(os.path.join(folder, "sent.json"), "w") as f:
                json.dump({"count": repeat["count"], "seconds": time.monotonic() - started}, f)
        if script.get("close"):
            return
        await connection.wait_closed()

    stop = asyncio.get_running_loop().create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(sig, stop.set_result, None)
    async with serve(handler, "127.0.0.1", 0, ssl=context, process_request=process_request,
                     max_size=None, compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        print("PORT %d" % port, flush=True)
        await stop


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
