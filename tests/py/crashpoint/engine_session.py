"""Child side of the crash-point tests: one engine process that answers
requests, one JSON object a line on standard input, with one JSON object a
line on the original standard output. What the engine prints goes to
standard error, so it cannot mix with the replies.

  {"op": "init"}                  -> {"ok": true} or {"error": "<what init raised>"}
  {"op": "execute", "text": ...}  -> {"result": "<what execute answered>"}
  {"op": "arm", "n": n}           -> {}  (krune_crash_arm of the preloaded library)
  {"op": "count"}                 -> {"count": n}
"""

import ctypes
import json
import os
import sys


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
        else:
            reply = {"error": "unknown request %r" % op}
        replies.write(json.dumps(reply) + "\n")


if __name__ == "__main__":
    main()
