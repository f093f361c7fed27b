"""Child side of the crash-point tests: one engine process that answers
requests, one JSON object a line on standard input, with one JSON object a
line on the original standard output. What the engine prints goes to
standard error, so it cannot mix with the replies.

  {"op": "init"}                  -> {"ok": true} or {"error": "<what init raised>"}
  {"op": "execute", "text": ...}  -> {"result": "<what execute answered>"}
  {"op": "arm", "n": n}           -> {}  (krune_crash_arm of the preloaded library)
  {"op": "count"}                 -> {"count": n}
  {"op": "send", "datagrams": [hex, ...]}
                                  -> {}  (sent to the engine's own feed port)
  {"op": "wait_size", "path": p, "size": n, "timeout": s}
                                  -> {"size": the last size seen, None while
                                     missing}, once the file holds n bytes or
                                     the timeout has passed
"""

import ctypes
import json
import os
import socket
import sys
import time


def main():
    replies = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)
    import krune

    engine = krune.Kestrune()
    crash = None
    for line in sys.stdin:
        request = json.loads(line)
        op = request["op"]
        if op == "init":
            try:
                engine.init()
                reply = {"ok": True}
            except Exception as e:  # the checker reports what init raised
                reply = {"error": "%s: %s" % (type(e).__name__, e)}
        elif op == "execute":
            reply = {"result": engine.execute(request["text"])}
        elif op in ("arm", "count"):
            if crash is None:
                crash = ctypes.CDLL(None)
                crash.krune_crash_arm.argtypes = [ctypes.c_long]
                crash.krune_crash_arm.restype = None
                crash.krune_crash_count.restype = ctypes.c_long
            if op == "arm":
                crash.krune_crash_arm(request["n"])
                reply = {}
            else:
                reply = {"count": crash.krune_crash_count()}
        elif op == "send":
            port = int(os.environ["KRUNE_UDP_PORT"])
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                for datagram in request["datagrams"]:
                    udp.sendto(bytes.fromhex(datagram), ("127.0.0.1", port))
            reply = {}
        elif op == "wait_size":
            deadline = time.monotonic() + request["timeout"]
            while True:
                try:
                    size = os.path.getsize(request["path"])
                except OSError:
                    size = None
                if (size is not None and size >= request["size"]) or time.monotonic() > deadline:
                    break
                time.sleep(0.005)
            reply = {"size": size}
        else:
            reply = {"error": "unknown request %r" % op}
        replies.write(json.dumps(reply) + "\n")


if __name__ == "__main__":
    main()
