"""Benchmark scenarios, each run alone in a fresh interpreter by run_bench.py.

    python scenarios.py <scenario> <params.json> <result.json>

The working directory is the scenario's own directory on the ordinary disk;
the engine writes ./db and logging.txt there and the sqlite3 baselines put
their database files next to them. Every scenario writes a JSON object of
figures (seconds, counts, and "checks": a list of texts naming any result
that did not come out as expected).

Engine scenarios build the statements before the clock starts, so the timed
loops hold only the calls being measured; the sqlite3 scenarios do the same.
"""

import json
import os
import random
import re
import sqlite3
import statistics as stats
import sys
import time

OK = '{"suceess" : true}'
AGE_SEED = 2024
TABLE_SQL = "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(32) UNIQUE, age INT);"
WARMUP_ROWS = 200
# CREATE TABLE + DROP TABLE pairs: every pair uses a name of its own (t0, t1, ...),
# after DDL_WARMUP pairs on names of their own (w0, w1, ...).
DDL_TABLE = "CREATE TABLE %s (id INT PRIMARY KEY, name VARCHAR(20) UNIQUE, age INT);"
DDL_WARMUP = 10
# Point lookups and one-row UPDATE/DELETE: rows id = 1..n (the row ID), name =
# 'user%09d' % id, age = id % 100; keys drawn once from a fixed seed, the same
# for the engine and sqlite3, and warm-up keys of their own before the timed ones.
POINT_TABLE = "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20) UNIQUE, age INT);"
POINT_SQLITE_TABLE = "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, age INTEGER);"
POINT_SEED = 7919
POINT_KEYS = 300
POINT_WARMUP = 30
RANGE_LIMIT = "SELECT * FROM t WHERE id >= %d LIMIT 1;"
RANGE_LIMIT_SQLITE = "SELECT id, name, age FROM t WHERE id >= ? LIMIT 1;"


def ages_for(n):
    rng = random.Random(AGE_SEED)
    return [rng.randrange(100) for _ in range(n)]


def ddl_statements(n, prefix):
    """CREATE TABLE <prefix><i> then DROP TABLE <prefix><i>, for i below n."""
    out = []
    for i in range(n):
        name = "%s%d" % (prefix, i)
        out += [DDL_TABLE % name, "DROP TABLE %s;" % name]
    return out


def point_name(i):
    return "user%09d" % i


def point_row(i):
    """The row of id i as the engine answers it (every value a string)."""
    return {"age": str(i % 100), "id": str(i), "name": point_name(i)}


def point_keys(n, groups):
    """Distinct ids in 1..n from POINT_SEED, cut into lists of the given sizes."""
    keys = random.Random(POINT_SEED).sample(range(1, n + 1), sum(groups))
    out, start = [], 0
    for size in groups:
        out.append(keys[start:start + size])
        start += size
    return out


def time_each(fn, items):
    """Calls fn on every item, timing each call alone; returns the times and the
    answers."""
    times, answers = [], []
    clock = time.perf_counter
    for item in items:
        start = clock()
        answer = fn(item)
        times.append(clock() - start)
        answers.append(answer)
    return times, answers


def per_call(out, prefix, times):
    """Median, 90th percentile and maximum of per-call times, into out."""
    out[prefix + "_s"] = stats.median(times)
    out[prefix + "_p90_s"] = stats.quantiles(times, n=10)[-1]
    out[prefix + "_max_s"] = max(times)


def vm_status():
    """VmRSS and VmHWM of this process from /proc/self/status, in bytes."""
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                number, unit = value.split()
                if unit != "kB":
                    raise ValueError("unexpected unit in /proc/self/status: %r" % line)
                out[key] = int(number) * 1024
    return out


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def repeat_median(fn, repeats):
    """One warm-up call that is thrown away, then the median of `repeats`."""
    value = fn()
    times = []
    for _ in range(repeats):
        seconds, value = timed(fn)
        times.append(seconds)
    return stats.median(times), value


# ---------------------------------------------------------------- engine

class Engine:
    def __init__(self, checks):
        import krune
        self.k = krune.Kestrune()
        self.checks = checks

    def init(self):
        self.k.init()

    def run(self, statement, expect=OK):
        result = self.k.execute(statement)
        if expect is not None and result != expect:
            self.checks.append("%r answered %r" % (statement, result[:200]))
        return result

    def insert_all(self, statements):
        """Runs statements (INSERTs, MEMORY, DDL) back to back, each expected to
        succeed; returns the seconds they took and notes any failure in checks."""
        execute = self.k.execute
        failures = 0
        start = time.perf_counter()
        for s in statements:
            if execute(s) != OK:
                failures += 1
        seconds = time.perf_counter() - start
        if failures:
            self.checks.append("%d of %d statements did not succeed" % (failures, len(statements)))
        return seconds

    def make_table(self, n, warm_up=False):
        self.run("CREATE DATABASE bench;")
        self.run("USE bench;")
        if warm_up:
            self.run("CREATE TABLE w (id INT PRIMARY KEY, name VARCHAR(32) UNIQUE, age INT);")
            self.insert_all(["INSERT INTO w (name, age) VALUES ('w%d', %d);" % (i, i % 100)
                             for i in range(WARMUP_ROWS)])
        self.run(TABLE_SQL)
        ages = ages_for(n)
        statements = ["INSERT INTO t (name, age) VALUES ('n%d', %d);" % (i + 1, a)
                      for i, a in enumerate(ages)]
        return ages, self.insert_all(statements)

    def rows(self, statement):
        text = self.run(statement, expect=None)
        try:
            return json.loads(text)
        except ValueError:
            self.checks.append("%r is not JSON: %r" % (statement, text[:200]))
            return []


def engine_relational(p, checks):
    e = Engine(checks)
    e.init()
    n = p["rows"]
    ages, insert_s = e.make_table(n, warm_up=True)
    out = {"insert_s": insert_s, "rows": n}

    out["select_all_s"], text = repeat_median(lambda: e.k.execute("SELECT * FROM t;"),
                                              p["select_repeats"])
    out["select_all_bytes"] = len(text)
    got = json.loads(text)
    if len(got) != n:
        checks.append("SELECT * gave %d rows, expected %d" % (len(got), n))
    elif got[0] != {"age": str(ages[0]), "id": "1", "name": "n1"}:
        checks.append("first row is %r" % (got[0],))

    out["select_where_s"], text = repeat_median(
        lambda: e.k.execute("SELECT * FROM t WHERE age = 42;"), p["where_repeats"])
    got = json.loads(text)
    out["where_rows"] = len(got)
    if len(got) != ages.count(42):
        checks.append("WHERE age = 42 gave %d rows, expected %d" % (len(got), ages.count(42)))
    return out


def engine_delete_update(p, checks):
    e = Engine(checks)
    e.init()
    n = p["rows"]
    ages, _ = e.make_table(n)
    # A DELETE that matches nothing warms the scan path without changing the table.
    e.run("DELETE FROM t WHERE age < 0;")
    out = {"rows": n}
    out["delete_s"], _ = timed(lambda: e.run("DELETE FROM t WHERE age < 10;"))
    out["update_s"], _ = timed(lambda: e.run("UPDATE t SET age = 7 WHERE age >= 90;"))
    out["deleted"] = sum(1 for a in ages if a < 10)
    out["updated"] = sum(1 for a in ages if a >= 90)
    left = e.rows("SELECT * FROM t;")
    if len(left) != n - out["deleted"]:
        checks.append("after DELETE %d rows left, expected %d" % (len(left), n - out["deleted"]))
    # Every row that had age 7 went with the DELETE, so only updated rows have it now.
    sevens = sum(1 for r in left if r.get("age") == "7")
    expected_sevens = out["updated"]
    if sevens != expected_sevens:
        checks.append("after UPDATE %d rows have age 7, expected %d" % (sevens, expected_sevens))
    return out


def engine_build(p, checks):
    e = Engine(checks)
    e.init()
    _, seconds = e.make_table(p["rows"], warm_up=p.get("warm_up", False))
    return {"rows": p["rows"], "insert_s": seconds}


def engine_restart(p, checks):
    """Times init() over the database another process built in this directory."""
    import krune
    k = krune.Kestrune()
    start = time.perf_counter()
    k.init()
    out = {"init_s": time.perf_counter() - start}
    count = k.execute("statistics count FROM t ON id;")
    if count != "COUNT(id) = %d" % p["rows"]:
        checks.append("after restart statistics count answered %r" % count[:200])
    if p.get("stats_repeats"):
        n = p["rows"]
        out["stats_mean_s"], text = repeat_median(
            lambda: k.execute("statistics mean FROM t ON id;"), p["stats_repeats"])
        out["stats_text"] = text
        m = re.match(r"MEAN\(id\) = (\S+)  \[count=(\d+),", text)
        if not m or int(m.group(2)) != n or abs(float(m.group(1)) - (n + 1) / 2) > 1e-5 * n:
            checks.append("statistics mean answered %r" % text[:200])
    return out


def engine_memory(p, checks):
    e = Engine(checks)
    e.init()
    n = p["keys"]
    execute = e.k.execute
    # Warm-up on keys of their own, so the timed pass starts from an empty set of k<i>.
    for i in range(min(1000, n)):
        execute("MEMORY KEY = w%d VALUES = 'v%d';" % (i, i))
        execute("MEMORY GET KEY = w%d;" % i)
    sets = ["MEMORY KEY = k%d VALUES = 'v%d';" % (i, i) for i in range(n)]
    out = {"keys": n}
    out["set_s"] = e.insert_all(sets)
    del sets
    gets = ["MEMORY GET KEY = k%d;" % i for i in range(n)]
    results = [None] * n
    start = time.perf_counter()
    for i, s in enumerate(gets):
        results[i] = execute(s)
    out["get_s"] = time.perf_counter() - start
    for i in (0, n // 2, n - 1):
        if results[i] != '{"key":"k%d","value":"v%d"}' % (i, i):
            checks.append("MEMORY GET k%d answered %r" % (i, results[i][:200]))
    return out


def point_answer_failures(statements, answers, ids):
    """Texts naming the answers that are not the one row of the expected id."""
    bad = []
    for statement, answer, i in zip(statements, answers, ids):
        try:
            rows = json.loads(answer)
        except ValueError:
            rows = None
        if not (isinstance(rows, list) and len(rows) == 1 and isinstance(rows[0], dict)
                and rows[0].get("id") == str(i)):
            bad.append("%r answered %r" % (statement, answer[:200]))
    return bad


def note_failures(checks, what, bad, total):
    if bad:
        checks.append("%d of %d %s failed; first: %s" % (len(bad), total, what, bad[0]))


def engine_point_build(p, checks):
    """The point table of p["rows"] rows through execute(), one INSERT each;
    the other point scenarios run on copies of this directory."""
    e = Engine(checks)
    e.init()
    n = p["rows"]
    e.run("CREATE DATABASE bench;")
    e.run("USE bench;")
    e.run(POINT_TABLE)
    statements = ["INSERT INTO t (name, age) VALUES ('%s', %d);" % (point_name(i), i % 100)
                  for i in range(1, n + 1)]
    seconds = e.insert_all(statements)
    count = e.run("statistics count FROM t ON id;", expect=None)
    if count != "COUNT(id) = %d" % n:
        checks.append("after the build statistics count answered %r" % count[:200])
    return {"rows": n, "insert_s": seconds}


def engine_point_lookup(p, checks):
    """init() and USE over a built point table, then lookups by id and by name,
    each statement timed alone."""
    e = Engine(checks)
    e.init()
    e.run("USE bench;")
    n = p["rows"]
    warm, keys = point_keys(n, [POINT_WARMUP, POINT_KEYS])
    by_id = "SELECT * FROM t WHERE id = %d;"
    by_name = "SELECT * FROM t WHERE name = '%s';"
    for i in warm:
        e.k.execute(by_id % i)
        e.k.execute(by_name % point_name(i))
    out = {"rows": n, "keys": len(keys), "warmup_keys": len(warm)}
    for prefix, statements in (("id", [by_id % i for i in keys]),
                               ("name", [by_name % point_name(i) for i in keys])):
        times, answers = time_each(e.k.execute, statements)
        per_call(out, prefix, times)
        bad = point_answer_failures(statements, answers, keys)
        note_failures(checks, "lookups by " + prefix, bad, len(keys))
        out[prefix + "_failures"] = len(bad)
    # A primary-key range to the end of the table with LIMIT 1: the answer is
    # the range's first row, however many rows the range holds.
    statements = [RANGE_LIMIT % i for i in keys]
    times, answers = time_each(e.k.execute, statements)
    per_call(out, "range", times)
    bad = point_answer_failures(statements, answers, keys)
    note_failures(checks, "ranges with LIMIT 1", bad, len(keys))
    out["range_failures"] = len(bad)
    return out


def point_dml_keys(n):
    """Warm-up UPDATE keys, warm-up DELETE keys, UPDATE keys, DELETE keys."""
    return point_keys(n, [POINT_WARMUP, POINT_WARMUP, POINT_KEYS, POINT_KEYS])


def point_dml_expected(n, updated, deleted):
    """Rows left and rows with age 7 after the UPDATEs and DELETEs."""
    updated, deleted = set(updated), set(deleted)
    sevens = len(range(7, n + 1, 100))
    sevens -= sum(1 for i in deleted if i % 100 == 7)
    sevens += sum(1 for i in updated if i % 100 != 7)
    return n - len(deleted), sevens


def engine_point_dml(p, checks):
    """One-row UPDATE and DELETE by name over a built point table, each
    statement timed alone."""
    e = Engine(checks)
    e.init()
    e.run("USE bench;")
    n = p["rows"]
    warm_update, warm_delete, update_keys, delete_keys = point_dml_keys(n)
    update = "UPDATE t SET age = 7 WHERE name = '%s';"
    delete = "DELETE FROM t WHERE name = '%s';"
    for i in warm_update:
        e.run(update % point_name(i))
    for i in warm_delete:
        e.run(delete % point_name(i))
    out = {"rows": n, "keys": POINT_KEYS, "warmup_keys": POINT_WARMUP}
    for prefix, statements in (("update", [update % point_name(i) for i in update_keys]),
                               ("delete", [delete % point_name(i) for i in delete_keys])):
        times, answers = time_each(e.k.execute, statements)
        per_call(out, prefix, times)
        bad = ["%r answered %r" % (s, a[:200]) for s, a in zip(statements, answers) if a != OK]
        note_failures(checks, prefix.upper() + " statements", bad, len(statements))
        out[prefix + "_failures"] = len(bad)

    # What the table holds afterwards (not timed).
    left, sevens = point_dml_expected(n, warm_update + update_keys, warm_delete + delete_keys)
    count = e.run("statistics count FROM t ON id;", expect=None)
    if count != "COUNT(id) = %d" % left:
        checks.append("after the DELETEs statistics count answered %r, expected %d rows"
                      % (count[:200], left))
    got = len(e.rows("SELECT * FROM t WHERE age = 7;"))
    if got != sevens:
        checks.append("after the UPDATEs %d rows have age 7, expected %d" % (got, sevens))
    for i in delete_keys[:3]:
        rows = e.rows("SELECT * FROM t WHERE name = '%s';" % point_name(i))
        if rows != []:
            checks.append("deleted %s is still there: %r" % (point_name(i), rows[:2]))
    for i in update_keys[:3]:
        rows = e.rows("SELECT * FROM t WHERE name = '%s';" % point_name(i))
        if len(rows) != 1 or rows[0].get("age") != "7":
            checks.append("updated %s reads %r" % (point_name(i), rows[:2]))
    return out


def engine_point_memory(p, checks):
    """Resident memory of a fresh process around import krune and init() over
    a built point table."""
    out = {"rows": p["rows"]}
    out["rss_before_import"] = vm_status()["VmRSS"]
    import krune
    k = krune.Kestrune()
    out["rss_before_init"] = vm_status()["VmRSS"]
    start = time.perf_counter()
    k.init()
    out["init_s"] = time.perf_counter() - start
    status = vm_status()
    out["rss_after_init"], out["hwm_after_init"] = status["VmRSS"], status["VmHWM"]
    # One lookup by id and one by name, to show what a table costs once read.
    if k.execute("USE bench;") != OK:
        checks.append("USE bench; failed")
    i = p["rows"] // 2 + 1
    statements = ["SELECT * FROM t WHERE id = %d;" % i,
                  "SELECT * FROM t WHERE name = '%s';" % point_name(i)]
    answers = [k.execute(s) for s in statements]
    note_failures(checks, "lookups after init()",
                  point_answer_failures(statements, answers, [i, i]), 2)
    status = vm_status()
    out["rss_after_lookups"], out["hwm_after_lookups"] = status["VmRSS"], status["VmHWM"]
    return out


def files_under(path):
    return sorted(os.path.relpath(os.path.join(d, f), path)
                  for d, _, names in os.walk(path) for f in names)


def engine_create_drop(p, checks):
    """CREATE DATABASE + USE once, then CREATE TABLE + DROP TABLE pairs;
    only the loop over the pairs is timed."""
    e = Engine(checks)
    e.init()
    e.run("CREATE DATABASE bench;")
    e.run("USE bench;")
    for statement in ddl_statements(DDL_WARMUP, "w"):
        e.run(statement)
    n = p["pairs"]
    statements = ddl_statements(n, "t")
    before = files_under("db")
    seconds = e.insert_all(statements)
    after = files_under("db")
    if after != before:
        checks.append("the pairs left db/ with other files: %r before, %r after"
                      % (before[:20], after[:20]))
    dropped = e.run("SELECT * FROM t0;", expect=None)
    if not dropped.startswith('{"success": false'):
        checks.append("SELECT from a dropped table answered %r" % dropped[:200])
    return {"pairs": n, "pairs_s": seconds, "warmup_pairs": DDL_WARMUP}


# ---------------------------------------------------------------- sqlite3

def sqlite_connect(path, autocommit=True, synchronous_off=True):
    conn = sqlite3.connect(path, isolation_level=None if autocommit else "DEFERRED")
    if synchronous_off:
        conn.execute("PRAGMA synchronous=OFF;")
    return conn


def sqlite_insert_texts(n, table="t"):
    return ["INSERT INTO %s (id, name, age) VALUES (%d, 'n%d', %d);" % (table, i + 1, i + 1, a)
            for i, a in enumerate(ages_for(n))]


def sqlite_table(conn, n):
    """A table of the engine's shape filled in one transaction (not timed)."""
    conn.execute(TABLE_SQL)
    conn.execute("BEGIN;")
    conn.executemany("INSERT INTO t (id, name, age) VALUES (?, ?, ?);",
                     [(i + 1, "n%d" % (i + 1), a) for i, a in enumerate(ages_for(n))])
    conn.execute("COMMIT;")


def as_json(cursor):
    # Same text the engine answers: an array of objects with string values.
    return json.dumps([{"age": str(a), "id": str(i), "name": name} for i, name, a in cursor])


def sqlite_relational(p, checks):
    n = p["rows"]
    out = {"rows": n}

    # Autocommit, one literal statement text per row, synchronous=OFF.
    conn = sqlite_connect("auto.sqlite")
    conn.execute(TABLE_SQL.replace(" t ", " w "))
    for s in sqlite_insert_texts(WARMUP_ROWS, "w"):
        conn.execute(s)
    conn.execute(TABLE_SQL)
    statements = sqlite_insert_texts(n)
    execute = conn.execute
    start = time.perf_counter()
    for s in statements:
        execute(s)
    out["insert_autocommit_s"] = time.perf_counter() - start

    # One transaction around distinct literal statements, synchronous left at its default.
    tx = sqlite_connect("tx.sqlite", autocommit=False, synchronous_off=False)
    out["tx_synchronous"] = tx.execute("PRAGMA synchronous;").fetchone()[0]
    tx.execute(TABLE_SQL)
    tx.commit()
    execute = tx.execute
    start = time.perf_counter()
    for s in statements:
        execute(s)
    tx.commit()
    out["insert_one_tx_s"] = time.perf_counter() - start
    tx.close()

    ages = ages_for(n)
    out["select_all_s"], text = repeat_median(
        lambda: as_json(conn.execute("SELECT id, name, age FROM t;")), p["select_repeats"])
    if len(json.loads(text)) != n:
        checks.append("sqlite SELECT * row count is wrong")
    out["select_where_s"], text = repeat_median(
        lambda: as_json(conn.execute("SELECT id, name, age FROM t WHERE age = 42;")),
        p["where_repeats"])
    out["where_rows"] = len(json.loads(text))
    if out["where_rows"] != ages.count(42):
        checks.append("sqlite WHERE row count is wrong")
    conn.close()
    return out


def sqlite_delete_update(p, checks):
    n = p["rows"]
    conn = sqlite_connect("du.sqlite")
    sqlite_table(conn, n)
    conn.execute("DELETE FROM t WHERE age < 0;")
    out = {"rows": n}
    out["delete_s"], cur = timed(lambda: conn.execute("DELETE FROM t WHERE age < 10;"))
    out["deleted"] = cur.rowcount
    out["update_s"], cur = timed(lambda: conn.execute("UPDATE t SET age = 7 WHERE age >= 90;"))
    out["updated"] = cur.rowcount
    conn.close()
    return out


def sqlite_build(p, checks):
    conn = sqlite_connect("restart.sqlite")
    sqlite_table(conn, p["rows"])
    conn.close()
    return {"rows": p["rows"]}


def sqlite_restart(p, checks):
    start = time.perf_counter()
    conn = sqlite3.connect("restart.sqlite", isolation_level=None)
    count = conn.execute("SELECT COUNT(*) FROM t;").fetchone()[0]
    out = {"open_count_s": time.perf_counter() - start}
    if count != p["rows"]:
        checks.append("sqlite COUNT(*) = %d, expected %d" % (count, p["rows"]))
    if p.get("stats_repeats"):
        out["stats_mean_s"], avg = repeat_median(
            lambda: conn.execute("SELECT AVG(id) FROM t;").fetchone()[0], p["stats_repeats"])
        if avg != (p["rows"] + 1) / 2:
            checks.append("sqlite AVG(id) = %r" % avg)
    conn.close()
    return out


def sqlite_memory(p, checks):
    n = p["keys"]
    conn = sqlite_connect("kv.sqlite")
    conn.execute("CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT);")
    upsert = ("INSERT INTO kv (k, v) VALUES ('%s%d', 'v%d') "
              "ON CONFLICT(k) DO UPDATE SET v = excluded.v;")
    for i in range(min(1000, n)):
        conn.execute(upsert % ("w", i, i))
        conn.execute("SELECT v FROM kv WHERE k = 'w%d';" % i).fetchone()
    sets = [upsert % ("k", i, i) for i in range(n)]
    execute = conn.execute
    out = {"keys": n}
    start = time.perf_counter()
    for s in sets:
        execute(s)
    out["set_s"] = time.perf_counter() - start
    del sets
    gets = ["SELECT v FROM kv WHERE k = 'k%d';" % i for i in range(n)]
    results = [None] * n
    start = time.perf_counter()
    for i, s in enumerate(gets):
        results[i] = execute(s).fetchone()
    out["get_s"] = time.perf_counter() - start
    if results[n - 1] != ("v%d" % (n - 1),):
        checks.append("sqlite GET answered %r" % (results[n - 1],))
    conn.close()
    return out


def sqlite_point_build(p, checks):
    """The point table in one transaction (not timed)."""
    n = p["rows"]
    conn = sqlite_connect("point.sqlite")
    conn.execute(POINT_SQLITE_TABLE)
    conn.execute("BEGIN;")
    conn.executemany("INSERT INTO t (id, name, age) VALUES (?, ?, ?);",
                     ((i, point_name(i), i % 100) for i in range(1, n + 1)))
    conn.execute("COMMIT;")
    conn.close()
    return {"rows": n}


def sqlite_point_lookup(p, checks):
    n = p["rows"]
    conn = sqlite3.connect("point.sqlite", isolation_level=None)
    execute = conn.execute
    warm, keys = point_keys(n, [POINT_WARMUP, POINT_KEYS])
    by_id = "SELECT id, name, age FROM t WHERE id = ?;"
    by_name = "SELECT id, name, age FROM t WHERE name = ?;"
    for i in warm:
        as_json(execute(by_id, (i,)))
        as_json(execute(by_name, (point_name(i),)))
    out = {"rows": n, "keys": len(keys), "warmup_keys": len(warm)}
    for prefix, sql, args in (("id", by_id, [(i,) for i in keys]),
                              ("name", by_name, [(point_name(i),) for i in keys]),
                              ("range", RANGE_LIMIT_SQLITE, [(i,) for i in keys])):
        times, answers = time_each(lambda a: as_json(execute(sql, a)), args)
        per_call(out, prefix, times)
        bad = point_answer_failures(["%s %r" % (sql, a) for a in args], answers, keys)
        note_failures(checks, "sqlite lookups by " + prefix, bad, len(keys))
    conn.close()
    return out


def sqlite_point_dml(p, checks):
    """The same UPDATEs and DELETEs with parameters, autocommit, synchronous=OFF."""
    n = p["rows"]
    conn = sqlite_connect("point.sqlite")
    execute = conn.execute
    warm_update, warm_delete, update_keys, delete_keys = point_dml_keys(n)
    update = "UPDATE t SET age = 7 WHERE name = ?;"
    delete = "DELETE FROM t WHERE name = ?;"
    for i in warm_update:
        execute(update, (point_name(i),))
    for i in warm_delete:
        execute(delete, (point_name(i),))
    out = {"rows": n, "keys": POINT_KEYS, "warmup_keys": POINT_WARMUP}
    for prefix, sql, keys in (("update", update, update_keys), ("delete", delete, delete_keys)):
        times, cursors = time_each(lambda a: execute(sql, a), [(point_name(i),) for i in keys])
        per_call(out, prefix, times)
        missed = sum(1 for c in cursors if c.rowcount != 1)
        if missed:
            checks.append("sqlite: %d of %d %s statements did not touch one row"
                          % (missed, len(keys), prefix.upper()))
    left, sevens = point_dml_expected(n, warm_update + update_keys, warm_delete + delete_keys)
    got = execute("SELECT COUNT(*), SUM(age = 7) FROM t;").fetchone()
    if tuple(got) != (left, sevens):
        checks.append("sqlite: after the statements (rows, age 7) = %r, expected %r"
                      % (tuple(got), (left, sevens)))
    conn.close()
    return out


def sqlite_create_drop(p, checks):
    """The same pairs in autocommit with sqlite3's default journal mode and
    synchronous=FULL: every statement is a durable transaction."""
    conn = sqlite3.connect("ddl.sqlite", isolation_level=None)
    conn.execute("PRAGMA synchronous=FULL;")
    out = {"pairs": p["pairs"], "warmup_pairs": DDL_WARMUP,
           "journal_mode": conn.execute("PRAGMA journal_mode;").fetchone()[0],
           "synchronous": conn.execute("PRAGMA synchronous;").fetchone()[0]}
    for statement in ddl_statements(DDL_WARMUP, "w"):
        conn.execute(statement)
    statements = ddl_statements(p["pairs"], "t")
    execute = conn.execute
    start = time.perf_counter()
    for statement in statements:
        execute(statement)
    out["pairs_s"] = time.perf_counter() - start
    left = conn.execute("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table';").fetchone()[0]
    if left:
        checks.append("sqlite has %d tables left after the pairs" % left)
    conn.close()
    return out


# ---------------------------------------------------------------- the feed

# S3's table: one column per word of a trade's feed packet.
STREAM_TABLE = ("CREATE HFT TABLE tr (e DOUBLE PRECISION 1, tid DOUBLE PRECISION 1, price DOUBLE PRECISION 1, "
                "qty DOUBLE PRECISION 1, tt DOUBLE PRECISION 1, maker DOUBLE PRECISION 1) SYMBOL 3;")
FEED_TABLE = ("CREATE HFT TABLE f (a DOUBLE PRECISION 64, b DOUBLE PRECISION 64) SYMBOL %d TOP"
              % 1)
FEED_SYMBOL = 1
# Bytes of one batch record of FEED_TABLE: two columns and four top-of-book words.
FEED_RECORD = 8 * (2 + 4)


def feed_counters(k):
    return json.loads(k.execute("FETCH FEED;"))


def settle(k, expected, deadline_s=5.0):
    """Waits until the packet parser has taken `expected` packets, or until
    its count stops moving for half a second; returns the counters."""
    deadline = time.monotonic() + deadline_s
    last, still_since = None, time.monotonic()
    while True:
        feed = feed_counters(k)
        if feed["packets"] >= expected:
            return feed
        if feed["packets"] != last:
            last, still_since = feed["packets"], time.monotonic()
        if time.monotonic() - still_since > 0.5 or time.monotonic() > deadline:
            return feed
        time.sleep(0.01)


def send_step(p, port, rate, checks):
    """One step of the UDP sender: `rate` datagrams a second to the feed for
    p["seconds"]. Its report ({"sent", "seconds", ...}), or None (and the
    failure in `checks`) when the sender failed."""
    import subprocess
    proc = subprocess.run([p["binary"], "send", port, str(rate), str(p["seconds"]), str(FEED_SYMBOL)],
                          capture_output=True, text=True, timeout=120)
    if proc.returncode != 0:
        checks.append("sender failed: " + proc.stderr[-500:])
        return None
    return json.loads(proc.stdout)


def engine_feed(p, checks):
    """Datagrams blasted at the engine's feed port at increasing rates, each
    for p["seconds"]; per rate: sent, taken by the packet parser, dropped on
    a full queue, invalid. With p["batch_ticks"] the table writes a batch
    record every that many packets."""
    import subprocess
    import krune
    k = krune.Kestrune()
    k.init()
    port = os.environ["KRUNE_UDP_PORT"]
    for statement in ["CREATE DATABASE bench;", "USE bench;", FEED_TABLE]:
        if k.execute(statement) != OK:
            checks.append("%s answered %r" % (statement, k.execute(statement)))
    if p.get("batch_ticks"):
        k.execute("ENABLE BATCH WRITING ON TABLE 'f' TICKS %d" % p["batch_ticks"])
    steps, lossy_in_a_row = [], 0
    applied_total = 0
    for rate in p["rates"]:
        before = feed_counters(k)
        sent = send_step(p, port, rate, checks)
        if sent is None:
            break
        after = settle(k, before["packets"] + sent["sent"])
        taken = after["packets"] - before["packets"]
        applied_total += taken
        step = {"target": rate, "sent": sent["sent"], "seconds": sent["seconds"],
                "taken": taken, "dropped": after["dropped"] - before["dropped"],
                "invalid": after["invalid"] - before["invalid"]}
        step["lossless"] = step["taken"] == step["sent"] and step["dropped"] == 0 and step["invalid"] == 0
        if step["lossless"]:
            newest = json.loads(k.execute("FETCH TICKS FROM HFT SYMBOL %d;" % FEED_SYMBOL))
            if newest != [{"a": sent["sent"], "b": 2 * sent["sent"], "top": [3, 4, 5, 6]}]:
                checks.append("after %d datagrams the newest row is %r" % (sent["sent"], newest))
        steps.append(step)
        lossy_in_a_row = 0 if step["lossless"] else lossy_in_a_row + 1
        # Two lossy steps in a row, or a sender that fell well short of the
        # rate asked: higher rates would say nothing new.
        if lossy_in_a_row == 2 or sent["sent"] / sent["seconds"] < 0.9 * rate:
            break
    out = {"steps": steps}
    if p.get("batch_ticks"):
        # Every record is written on the parser thread after its packet was
        # counted: give the last one a moment.
        path = os.path.join("db", "tables", "bench", "f.data")
        expected = (applied_total // p["batch_ticks"]) * FEED_RECORD
        deadline = time.monotonic() + 5
        while os.path.getsize(path) < expected and time.monotonic() < deadline:
            time.sleep(0.01)
        out["data_bytes"] = os.path.getsize(path)
        out["expected_bytes"] = expected
        if out["data_bytes"] != expected:
            checks.append("batch file holds %d bytes, expected %d" % (out["data_bytes"], expected))
    return out


class SignalReader:
    """One WebSocket client on a thread of its own, counting the bytes of the
    signal frames it receives (every signal of FEED_SYMBOL is one 14-byte
    frame)."""

    def __init__(self, port):
        import threading
        self.sock, first = ws_open(port)
        self.received = len(first)
        self.closed = False
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        while True:
            try:
                chunk = self.sock.recv(1 << 20)
            except OSError:
                chunk = b""
            if not chunk:
                self.closed = True
                return
            self.received += len(chunk)

    def messages(self):
        return self.received // len(WS_FRAME + b"00010000True")


def engine_feed_signals(p, checks):
    """U4: datagrams at increasing rates into a slot with two strategies that
    fire on every packet, one WebSocket client reading
    every signal. Per rate: sent, taken, dropped, signals queued and dropped,
    and what the client received."""
    import subprocess
    for folder, name in (("fastindicator", "sma.cpp"), ("faststrategy", "basic.hpp"), ("faststrategy", "again.hpp")):
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "w") as f:
            f.write("// definition")
    console_on(p)
    import krune
    k = krune.Kestrune()
    k.init()
    port = os.environ["KRUNE_UDP_PORT"]
    for statement in ["CREATE DATABASE bench;", "USE bench;", FEED_TABLE,
                      # Column b is twice the packet's number (>= 2): both fire on every packet.
                      "ADD INDICATOR 'sma' ('1') ON SYMBOL %d COLUMN_NO 1 TICKS 1;" % FEED_SYMBOL,
                      "ENABLE STRATEGY 'basic' ('1') ON SYMBOL %d COLUMN_NO 0 TICKS 1;" % FEED_SYMBOL,
                      "ENABLE STRATEGY 'again' ('1') ON SYMBOL %d COLUMN_NO 0 TICKS 1;" % FEED_SYMBOL]:
        answer = k.execute(statement)
        if answer != OK:
            checks.append("%s answered %r" % (statement, answer))
    reader = SignalReader(int(os.environ["KRUNE_WS_PORT"]))
    deadline = time.monotonic() + 10
    while feed_counters(k)["clients"] < 1 and time.monotonic() < deadline:
        time.sleep(0.01)
    consoles = ConsoleClients(p, FEED_SYMBOL)
    steps, lossy_in_a_row = [], 0
    for rate in p["rates"]:
        before, got_before = feed_counters(k), reader.messages()
        sent = send_step(p, port, rate, checks)
        if sent is None:
            break
        after = settle(k, before["packets"] + sent["sent"])
        # The client has every queued signal, or stopped getting any.
        last, still_since = -1, time.monotonic()
        while True:
            after = feed_counters(k)
            got = reader.messages() - got_before
            if got >= after["signals"] - before["signals"] or reader.closed:
                break
            if got != last:
                last, still_since = got, time.monotonic()
            if time.monotonic() - still_since > 1.0:
                break
            time.sleep(0.01)
        delta = {key: after[key] - before[key] for key in ("packets", "dropped", "invalid", "signals",
                                                          "signals_dropped", "clients_dropped")}
        step = {"target": rate, "sent": sent["sent"], "seconds": sent["seconds"], "taken": delta["packets"],
                "dropped": delta["dropped"], "invalid": delta["invalid"], "signals": delta["signals"],
                "signals_dropped": delta["signals_dropped"], "received": got}
        step["lossless"] = (step["taken"] == step["sent"] and step["dropped"] == 0 and step["invalid"] == 0
                            and step["signals_dropped"] == 0 and got == step["signals"]
                            and delta["clients_dropped"] == 0)
        steps.append(step)
        lossy_in_a_row = 0 if step["lossless"] else lossy_in_a_row + 1
        if lossy_in_a_row == 2 or sent["sent"] / sent["seconds"] < 0.9 * rate or reader.closed:
            break
    console_updates = consoles.close(checks)
    final = feed_counters(k)
    expected = 2 * final["packets"]
    if final["signals"] + final["signals_dropped"] != expected:
        checks.append("fired signals %d + %d, expected %d" % (final["signals"], final["signals_dropped"], expected))
    return {"steps": steps, "console_updates": console_updates}


def engine_fetch_ticks_under_load(p, checks):
    """U5: FETCH TICKS ... LIMIT 256 timed call by call while the sender
    feeds the same slot at p["rate"] datagrams a second."""
    import subprocess
    import krune
    k = krune.Kestrune()
    k.init()
    for statement in ["CREATE DATABASE bench;", "USE bench;", FEED_TABLE]:
        answer = k.execute(statement)
        if answer != OK:
            checks.append("%s answered %r" % (statement, answer))
    statement = "FETCH TICKS FROM HFT SYMBOL %d LIMIT 256;" % FEED_SYMBOL
    sender = subprocess.Popen([p["binary"], "send", os.environ["KRUNE_UDP_PORT"], str(p["rate"]),
                               str(p["seconds"]), str(FEED_SYMBOL)], stdout=subprocess.PIPE, text=True)
    # Until the stream is under way.
    deadline = time.monotonic() + 5
    while feed_counters(k)["packets"] < 1000 and time.monotonic() < deadline:
        time.sleep(0.001)
    # FETCH FEED in turns with it: the same statement path (journal, lexer,
    # parser) without reading the slot, so what the two share (a journal
    # write the disk is slow to take, the thread waiting for a core) shows
    # in both.
    times, feed_times, bad = [], [], 0
    clock = time.perf_counter
    while sender.poll() is None:
        start = clock()
        k.execute("FETCH FEED;")
        feed_times.append(clock() - start)
        start = clock()
        answer = k.execute(statement)
        times.append(clock() - start)
        rows = json.loads(answer)
        # Whole packets only: each row's second column is twice its first.
        if len(rows) != 256 or any(r["b"] != 2 * r["a"] or r["top"] != [3, 4, 5, 6] for r in rows):
            bad += 1
    sent = json.loads(sender.communicate()[0])
    if bad:
        checks.append("%d of %d answers were not 256 whole rows" % (bad, len(times)))
    times.sort()
    feed_times.sort()
    return {"feed_max_s": feed_times[-1], "feed_over_2ms": sum(1 for t in feed_times if t > 2e-3),
            "feed_p99_s": feed_times[int(len(feed_times) * 0.99)],
            "calls": len(times), "max_s": times[-1], "p99_s": times[int(len(times) * 0.99)],
            "p999_s": times[int(len(times) * 0.999)], "over_2ms": sum(1 for t in times if t > 2e-3),
            "mean_s": sum(times) / len(times), "rate": sent["sent"] / sent["seconds"]}


def engine_idle(p, checks):
    """CPU time of an engine process with one tick table and no traffic,
    over p["seconds"] after a second of settling."""
    import resource
    import krune
    k = krune.Kestrune()
    k.init()
    for statement in ["CREATE DATABASE bench;", "USE bench;", FEED_TABLE]:
        k.execute(statement)
    time.sleep(1.0)

    def cpu():
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return usage.ru_utime + usage.ru_stime

    start_cpu, start = cpu(), time.monotonic()
    time.sleep(p["seconds"])
    return {"cpu_s": cpu() - start_cpu, "wall_s": time.monotonic() - start}


def plain_idle(p, checks):
    """The same measure for a Python process that only sleeps."""
    import resource
    usage = resource.getrusage(resource.RUSAGE_SELF)
    start_cpu, start = usage.ru_utime + usage.ru_stime, time.monotonic()
    time.sleep(p["seconds"])
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return {"cpu_s": usage.ru_utime + usage.ru_stime - start_cpu, "wall_s": time.monotonic() - start}


# ---------------------------------------------------------------- WebSocket

WS_FRAME = b"\x81\x0c"  # an unmasked text frame of 12 bytes, as the server sends


def ws_open(port, path="/"):
    """A raw WebSocket client: the upgrade request on a plain socket; answers
    the socket and the bytes that came after the response's headers."""
    import socket
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
              b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              b"Sec-WebSocket-Version: 13\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit("the WebSocket handshake was refused")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101"):
        raise SystemExit("the WebSocket handshake failed: %r" % head[:200])
    return s, rest


def ws_signal_tables(k, slots, checks):
    """One tick table per slot, each with sma('1') and basic('1'): a packet
    whose first value is above 1 fires one signal, position 0."""
    os.makedirs("fastindicator", exist_ok=True)
    os.makedirs("faststrategy", exist_ok=True)
    statements = ["CREATE DATABASE bench;", "USE bench;"]
    for slot in slots:
        statements += [
            "CREATE HFT TABLE s%d (a DOUBLE PRECISION 64, b DOUBLE PRECISION 64) SYMBOL %d;" % (slot, slot),
            "ADD INDICATOR 'sma' ('1') ON SYMBOL %d COLUMN_NO 0 TICKS 1;" % slot,
            "ENABLE STRATEGY 'basic' ('1') ON SYMBOL %d COLUMN_NO 0 TICKS 1;" % slot,
        ]
    for statement in statements:
        answer = k.execute(statement)
        if answer != OK:
            checks.append("%s answered %r" % (statement, answer))


# A console page's live socket, as a separate process (so its reading costs
# the scenario's own interpreter nothing): counts the updates it receives
# into its file until it is terminated.
CONSOLE_CLIENT = r"""
import sys
from websockets.sync.client import connect
url, path = sys.argv[1], sys.argv[2]
count = 0
with connect(url, open_timeout=10, max_size=None) as ws:
    while True:
        ws.recv()
        count += 1
        with open(path, "w") as f:
            f.write(str(count))
"""


def console_on(p):
    """Before init(): turns the console on at a free port when p asks for
    console clients."""
    if p.get("console_clients"):
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "py"))
        from conftest import free_port
        os.environ["KRUNE_CONSOLE_PORT"] = str(free_port())


class ConsoleClients:
    """p["console_clients"] live console pages on `slot`, each in its own
    process, for the length of a measurement."""

    def __init__(self, p, slot):
        import subprocess
        self.procs, self.files = [], []
        for i in range(p.get("console_clients", 0)):
            path = os.path.abspath("console-client-%d.count" % i)
            url = "ws://127.0.0.1:%s/api/live?slot=%d" % (os.environ["KRUNE_CONSOLE_PORT"], slot)
            self.procs.append(subprocess.Popen([sys.executable, "-c", CONSOLE_CLIENT, url, path]))
            self.files.append(path)
        deadline = time.monotonic() + 10
        while self.procs and min(self.updates()) < 1 and time.monotonic() < deadline:
            time.sleep(0.05)

    def updates(self):
        counts = []
        for path in self.files:
            try:
                counts.append(int(open(path).read() or 0))
            except (OSError, ValueError):
                counts.append(0)
        return counts

    def close(self, checks):
        """Stops the clients; a client that stopped getting updates is noted."""
        counts = self.updates()
        for proc in self.procs:
            if proc.poll() is not None:
                checks.append("a console client ended early (status %s)" % proc.returncode)
            proc.terminate()
            proc.wait(timeout=10)
        return counts


def ws_engine(p, checks, slots):
    """init() with p's poll and flush modes over tables that fire on every
    packet. The definitions must be on disk before init() makes them known."""
    for folder, name in (("fastindicator", "sma.cpp"), ("faststrategy", "basic.hpp")):
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "w") as f:
            f.write("// definition")
    os.environ["KRUNE_POLL"] = p.get("poll", "adaptive")
    os.environ["KRUNE_WS_FLUSH"] = p.get("flush", "tick")
    console_on(p)
    import krune
    k = krune.Kestrune()
    k.init()
    ws_signal_tables(k, slots, checks)
    return k


def engine_ws_latency(p, checks):
    """S1: one client; one datagram at a time, at a random phase of the
    server's timer, timed from the send to the whole message's arrival."""
    import socket
    import struct
    k = ws_engine(p, checks, [5])
    client, pending = ws_open(int(os.environ["KRUNE_WS_PORT"]))
    consoles = ConsoleClients(p, 5)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    target = ("127.0.0.1", int(os.environ["KRUNE_UDP_PORT"]))
    datagram = struct.pack(">3q", 5, 10, 0)
    expected = WS_FRAME + b"00050000True"
    times, wrong = [], 0
    rng = random.Random(7)
    for i in range(p["warmup"] + p["samples"]):
        time.sleep(rng.uniform(0, 0.002))
        start = time.perf_counter_ns()
        udp.sendto(datagram, target)
        data = pending
        while len(data) < len(expected):
            chunk = client.recv(4096)
            if not chunk:
                raise SystemExit("the server closed the connection")
            data += chunk
        end = time.perf_counter_ns()
        data, pending = data[:len(expected)], data[len(expected):]
        if data != expected:
            wrong += 1
        if i >= p["warmup"]:
            times.append((end - start) / 1e9)
    console_updates = consoles.close(checks)
    if wrong:
        checks.append("%d messages were not %r" % (wrong, expected))
    times.sort()
    return {"p50_s": times[len(times) // 2], "p99_s": times[int(len(times) * 0.99)],
            "samples": len(times), "console_updates": console_updates}


def fanout_expected(total, slots):
    return b"".join(WS_FRAME + b"%04d0000True" % (i % slots) for i in range(total))


def fanout_read(sockets, pendings, expected, deadline_s):
    """Reads every client until it holds len(expected) bytes or the deadline;
    answers when the last one completed (perf_counter) and how many clients
    got exactly `expected`."""
    import selectors
    sel = selectors.DefaultSelector()
    got = {}
    for s, first in zip(sockets, pendings):
        s.setblocking(False)
        got[s] = bytearray(first)
        sel.register(s, selectors.EVENT_READ)
    want = len(expected)
    open_ = len(sockets)
    last = None
    deadline = time.perf_counter() + deadline_s
    while open_ and time.perf_counter() < deadline:
        for key, _ in sel.select(timeout=0.1):
            s = key.fileobj
            try:
                chunk = s.recv(1 << 20)
            except BlockingIOError:
                continue
            if chunk:
                got[s] += chunk
            if not chunk or len(got[s]) >= want:
                sel.unregister(s)
                open_ -= 1
                last = time.perf_counter()
    complete = sum(1 for s in sockets if bytes(got[s]) == expected)
    return last, complete


FANOUT_SENDER = r"""
import socket, struct, sys, time
port, rate, seconds, slots = (int(x) for x in sys.argv[1:5])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
packets = [struct.pack(">3q", slot, 10, 0) for slot in range(slots)]
total, sent, start = rate * seconds, 0, time.perf_counter()
while sent < total:
    due = min(total, int((time.perf_counter() - start) * rate))
    while sent < due:
        s.sendto(packets[sent % slots], ("127.0.0.1", port))
        sent += 1
    time.sleep(0.0005)
print(time.perf_counter() - start)
"""


def engine_ws_fanout(p, checks):
    """S2: p["clients"] clients; p["rate"] datagrams a second for p["seconds"],
    cycling over p["slots"] slots, each firing one signal. Every client must
    receive every message, in order."""
    import subprocess
    slots = p["slots"]
    k = ws_engine(p, checks, list(range(slots)))
    port = int(os.environ["KRUNE_WS_PORT"])
    opened = [ws_open(port, "/c%d" % i) for i in range(p["clients"])]
    total = p["rate"] * p["seconds"]
    start = time.perf_counter()
    sender = subprocess.Popen([sys.executable, "-c", FANOUT_SENDER, os.environ["KRUNE_UDP_PORT"],
                               str(p["rate"]), str(p["seconds"]), str(slots)], stdout=subprocess.PIPE, text=True)
    last, complete = fanout_read([s for s, _ in opened], [r for _, r in opened],
                                 fanout_expected(total, slots), p["seconds"] + 60)
    send_s = float(sender.communicate(timeout=120)[0])
    feed = feed_counters(k)
    if feed["signals"] != total:
        checks.append("%d signals queued for %d datagrams (dropped %d)" % (feed["signals"], total, feed["dropped"]))
    return {"complete_clients": complete, "total_s": (last or time.perf_counter()) - start,
            "send_s": send_s, "messages": total}


def floor_ws_fanout(p, checks):
    """S2's baseline: the same clients against build/ws_broadcast, which makes
    the same message stream itself."""
    import subprocess
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "py"))
    from conftest import free_port
    port = free_port()
    server = subprocess.Popen([p["binary"], str(port), str(p["clients"]), str(p["rate"]), str(p["seconds"]),
                               str(p["slots"])], stderr=subprocess.PIPE, text=True)
    if server.stderr.readline().strip() != "ready":
        raise SystemExit("ws_broadcast did not start")
    opened = [ws_open(port, "/c%d" % i) for i in range(p["clients"])]
    start = time.perf_counter()
    total = p["rate"] * p["seconds"]
    last, complete = fanout_read([s for s, _ in opened], [r for _, r in opened],
                                 fanout_expected(total, p["slots"]), p["seconds"] + 60)
    for s, _ in opened:
        s.close()
    server.wait(timeout=30)
    return {"complete_clients": complete, "total_s": (last or time.perf_counter()) - start, "messages": total}


def engine_exchange_stream(p, checks):
    """S3: the local exchange stand-in (tools/exchange_standin.py, TLS on
    loopback) pushes p["count"] trade messages as fast as it can over one
    trade stream; the engine converts each into a feed packet. Measured from
    the first packet taken to the last one taken or dropped."""
    import subprocess
    folder = os.path.abspath("standin")
    os.makedirs(folder)
    message = {"e": "trade", "E": 1700000000123, "s": "BTCUSDT", "t": 42, "p": "43250.12", "q": "0.5",
               "T": 1700000000120, "m": True}
    with open(os.path.join(folder, "script.json"), "w") as f:
        json.dump({"repeat": {"count": p["count"], "message": message}}, f)
    standin = subprocess.Popen([sys.executable, p["standin"], folder], stdout=subprocess.PIPE, text=True)
    try:
        line = standin.stdout.readline()
        if not line.startswith("PORT "):
            raise SystemExit("the stand-in did not start: %r" % line)
        os.environ.update(KRUNE_BINANCE_STREAM_HOST="127.0.0.1", KRUNE_BINANCE_STREAM_PORT=line.split()[1],
                          KRUNE_CA_FILE=os.path.join(folder, "ca.pem"))
        import krune
        k = krune.Kestrune()
        k.init()
        for statement in ["CREATE DATABASE bench;", "USE bench;", STREAM_TABLE,
                          "SET BINANCE DATA FEED LIVE ORDERS ON SYMBOL 3 SYMBOL 'BTCUSDT';"]:
            answer = k.execute(statement)
            if answer != OK:
                checks.append("%s answered %r" % (statement, answer))
        deadline = time.monotonic() + 30
        while feed_counters(k)["packets"] == 0 and time.monotonic() < deadline:
            time.sleep(0.0005)
        first = time.monotonic()
        last_seen, still_since, feed = -1, first, feed_counters(k)
        while feed["packets"] + feed["dropped"] < p["count"]:
            now = time.monotonic()
            if feed["packets"] + feed["dropped"] != last_seen:
                last_seen, still_since = feed["packets"] + feed["dropped"], now
            if now - still_since > 2.0 or now - first > 300:
                checks.append("stopped at %d of %d messages" % (last_seen, p["count"]))
                break
            time.sleep(0.0005)
            feed = feed_counters(k)
        seconds = time.monotonic() - first
        sent_path = os.path.join(folder, "sent.json")
        deadline = time.monotonic() + 10
        while not os.path.exists(sent_path) and time.monotonic() < deadline:
            time.sleep(0.01)
        sent = json.load(open(sent_path)) if os.path.exists(sent_path) else {"count": 0, "seconds": 0}
        newest = json.loads(k.execute("FETCH TICKS FROM HFT SYMBOL 3;"))
        if feed["packets"] and newest != [{"e": 1700000000123, "tid": 42, "price": 4325012000000,
                                           "qty": 50000000, "tt": 1700000000120, "maker": 1}]:
            checks.append("the newest row is %r" % newest)
        return {"count": p["count"], "packets": feed["packets"], "dropped": feed["dropped"],
                "seconds": seconds, "sent_seconds": sent["seconds"]}
    finally:
        standin.terminate()
        standin.wait(timeout=10)


# ---------------------------------------------------------------- data out (X1-X3)
#
# The big inputs are written straight in the engine's file format by the two
# generators below (inserting 10 million ticks or a million rows through the
# engine would take most of the run); data_out_build first checks that each
# generator writes, for a small input, the very bytes the engine writes for
# it, so the generators cannot drift from the real format.

DATA_OUT_TICKS = "CREATE HFT TABLE %s (a DOUBLE PRECISION 8, b DOUBLE PRECISION 8, c DOUBLE PRECISION 8, "\
                 "d DOUBLE PRECISION 8, e DOUBLE PRECISION 8, f DOUBLE PRECISION 8) SYMBOL %d;"
DATA_OUT_TABLE = "CREATE TABLE %s (id INT PRIMARY KEY, name VARCHAR(32), age INT);"
DATA_OUT_SQLITE = "bench-data-out.sqlite"


def tick_values(n, first=1):
    """(n, 6) int64: record i holds i, -i, 2i, i*i mod 1e9, 7, i % 100."""
    import numpy as np
    i = np.arange(first, first + n, dtype=np.int64)
    return np.stack([i, -i, 2 * i, (i * i) % 1_000_000_000, np.full(n, 7, dtype=np.int64), i % 100], axis=1)


def write_tick_records(path, values):
    """Appends `values` as batch records (one row = one record)."""
    import numpy as np
    with open(path, "ab") as f:
        np.ascontiguousarray(values, dtype=np.dtype("<i8")).tofile(f)


def table_rows(n):
    """Row i (1-based) of the data-out table: name 'user%09d', age i % 100."""
    return [("user%09d" % i, str(i % 100)) for i in range(1, n + 1)]


def write_table_files(base, stored_rows):
    """Writes the three files of a relational table holding `stored_rows`
    (each the texts of the stored columns in the table's stored order), with
    row IDs 1..n, every row live -- what INSERT leaves behind."""
    import numpy as np
    from krune.files import INT64, LAYOUT
    n = len(stored_rows)
    k = len(stored_rows[0]) if n else 0
    texts = [v.encode() for row in stored_rows for v in row]
    lengths = np.fromiter((len(t) for t in texts), dtype=np.int64, count=n * k)
    ends = np.cumsum(lengths)
    length = LAYOUT["record_length"](k)
    records = np.zeros(n * length, dtype=np.uint8)
    view = lambda offset: np.ndarray((n,), dtype=INT64, buffer=records, offset=offset, strides=(length,))  # noqa: E731
    view(LAYOUT["row_id_offset"])[:] = np.arange(1, n + 1)
    for i in range(k):
        start, end = LAYOUT["value_offsets"](i)
        view(start)[:] = (ends - lengths)[i::k]
        view(end)[:] = ends[i::k]
    suffix_index, suffix_data, suffix_delete = LAYOUT["table_suffixes"]
    with open(base + suffix_data, "wb") as f:
        f.write(b"".join(texts))
    records.tofile(base + suffix_index)
    with open(base + suffix_delete, "wb") as f:
        f.write(bytes(n))


def data_out_build(p, checks):
    """The catalog and the inputs of X1-X3 in this directory: tick table q
    with p["ticks"] records, table t with p["rows"] rows, and the same rows
    in a sqlite3 file. First the generators' check against the engine."""
    import socket
    import struct
    import krune
    e = Engine(checks)
    e.init()
    for statement in ["CREATE DATABASE bench;", "USE bench;", DATA_OUT_TICKS % ("q", 1),
                      DATA_OUT_TICKS % ("small", 2), DATA_OUT_TICKS % ("small_gen", 3),
                      "ENABLE BATCH WRITING ON TABLE 'small' TICKS 1;",
                      DATA_OUT_TABLE % "t", DATA_OUT_TABLE % "rows", DATA_OUT_TABLE % "rows_gen"]:
        e.run(statement)
    folder = os.path.join("db", "tables", "bench")

    # Ticks: records written by the engine through the feed against the generator's.
    sample = tick_values(64)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for row in sample:
            s.sendto(struct.pack(">7q", 2, *row), ("127.0.0.1", int(os.environ["KRUNE_UDP_PORT"])))
    path = os.path.join(folder, "small.data")
    deadline = time.monotonic() + 30
    while os.path.getsize(path) < sample.nbytes and time.monotonic() < deadline:
        time.sleep(0.01)
    write_tick_records(os.path.join(folder, "small_gen.data"), sample)
    if open(path, "rb").read() != open(os.path.join(folder, "small_gen.data"), "rb").read():
        checks.append("the tick generator's records differ from the engine's")
    if krune.read_ticks(".", "bench", "small").to_pylist() != krune.read_ticks(".", "bench", "small_gen").to_pylist():
        checks.append("read_ticks differs between the engine's and the generator's records")

    # Rows: INSERTs through the engine against the generator's files.
    small = table_rows(200)
    for name, age in small:
        e.run("INSERT INTO rows (name, age) VALUES ('%s', %s);" % (name, age))
    write_table_files(os.path.join(folder, "rows_gen"), [(age, name) for name, age in small])
    for suffix in (".index", ".data", ".delete"):
        if open(os.path.join(folder, "rows" + suffix), "rb").read() != \
                open(os.path.join(folder, "rows_gen" + suffix), "rb").read():
            checks.append("the table generator's %s file differs from the engine's" % suffix)
    if krune.read_table(".", "bench", "rows").to_pylist() != krune.read_table(".", "bench", "rows_gen").to_pylist():
        checks.append("read_table differs between the engine's and the generator's files")

    # The inputs of the timed scenario.
    chunk = 1_000_000
    for first in range(1, p["ticks"] + 1, chunk):
        write_tick_records(os.path.join(folder, "q.data"), tick_values(min(chunk, p["ticks"] - first + 1), first))
    rows = table_rows(p["rows"])
    write_table_files(os.path.join(folder, "t"), [(age, name) for name, age in rows])
    db = sqlite3.connect(DATA_OUT_SQLITE)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, age INTEGER)")
    db.executemany("INSERT INTO t (id, name, age) VALUES (?, ?, ?)",
                   ((i, name, int(age)) for i, (name, age) in enumerate(rows, 1)))
    db.commit()
    db.close()
    return {"ticks": p["ticks"], "rows": p["rows"]}


def alternate(first, second, rounds, clock=time.perf_counter):
    """Times first() and second() in turns after one warm-up call of each;
    returns the median seconds of each and what the last calls returned."""
    first_result, second_result = first(), second()
    a, b = [], []
    for _ in range(rounds):
        start = clock()
        first_result = first()
        a.append(clock() - start)
        start = clock()
        second_result = second()
        b.append(clock() - start)
    return stats.median(a), stats.median(b), first_result, second_result


def data_out_time(p, checks):
    """X1-X3 over what data_out_build left here; no engine runs."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq
    import krune
    from krune import export
    out = {}
    rounds = p["rounds"]
    ticks_path = os.path.join("db", "tables", "bench", "q.data")

    # X1: read_ticks against numpy.fromfile of the same bytes.
    read_s, fromfile_s, table, raw = alternate(
        lambda: krune.read_ticks(".", "bench", "q"), lambda: np.fromfile(ticks_path, dtype=np.int64), rounds)
    out.update(x1_read_s=read_s, x1_fromfile_s=fromfile_s)
    if table.num_rows != p["ticks"] or not np.array_equal(table.column("d").to_numpy(), raw[3::6]):
        checks.append("read_ticks gave %d records, or other values than the file holds" % table.num_rows)
    del raw

    # X3: the export command's work (read + write) against write_table of the built table.
    def exported():
        export.export(".", "bench", "q", "x3-export.parquet", progress=False)
    def written():
        pq.write_table(table, "x3-baseline.parquet", compression="zstd")
    export_s, write_s, _, _ = alternate(exported, written, rounds)
    out.update(x3_export_s=export_s, x3_write_s=write_s,
               x3_export_bytes=os.path.getsize("x3-export.parquet"),
               x3_write_bytes=os.path.getsize("x3-baseline.parquet"))
    if pq.ParquetFile("x3-export.parquet").metadata.num_rows != p["ticks"]:
        checks.append("the exported Parquet file does not hold %d rows" % p["ticks"])
    del table

    # X2: read_table against sqlite3 -> fetchall() -> pyarrow.
    db = sqlite3.connect(DATA_OUT_SQLITE)
    def from_sqlite():
        rows = db.execute("SELECT id, name, age FROM t").fetchall()
        ids, names, ages = zip(*rows)
        return pa.table({"id": pa.array(ids, pa.int64()), "name": pa.array(names, pa.string()),
                         "age": pa.array(ages, pa.int64())})
    read_s, sqlite_s, mine, theirs = alternate(lambda: krune.read_table(".", "bench", "t"), from_sqlite, rounds)
    out.update(x2_read_s=read_s, x2_sqlite_s=sqlite_s)
    if not mine.equals(theirs):
        checks.append("read_table and sqlite3 gave different tables (%r against %r)" % (mine.schema, theirs.schema))
    db.close()
    return out


def lake_time(p, checks):
    """L1-L2 over tick table q as data_out_build left it; no engine runs.
    L1: the lake's first sync of q against the one-shot export of the same
    records, in turns (a new lake each round, removed untimed). L2: 1 % more
    records appended, then an incremental sync, each round."""
    import shutil
    import pyarrow.dataset as ds
    from krune import export, lake
    from krune.lake_store import Lake
    folder = "bench-lake"
    sync_s, export_s = [], []

    def full_sync():
        shutil.rmtree(folder, ignore_errors=True)
        start = time.perf_counter()
        written = lake.sync_table(".", Lake(folder), "bench", "bench", "q", flush=True)
        sync_s.append(time.perf_counter() - start)
        return written

    def exported():
        start = time.perf_counter()
        export.export(".", "bench", "q", "l1-export.parquet", progress=False)
        export_s.append(time.perf_counter() - start)

    full_sync(), exported()  # warm-up
    sync_s.clear(), export_s.clear()
    for _ in range(p["rounds"]):
        written = full_sync()
        exported()
    if written != p["ticks"]:
        checks.append("the lake's sync wrote %d records, not %d" % (written, p["ticks"]))

    path = os.path.join("db", "tables", "bench", "q.data")
    new, incremental_s, total = p["ticks"] // 100, [], p["ticks"]
    for _ in range(p["rounds"]):
        write_tick_records(path, tick_values(new, first=total + 1))
        total += new
        start = time.perf_counter()
        written = lake.sync_table(".", Lake(folder), "bench", "bench", "q", flush=True)
        incremental_s.append(time.perf_counter() - start)
        if written != new:
            checks.append("an incremental sync wrote %d records, not %d" % (written, new))
    held = ds.dataset(os.path.join(folder, "bench.q"), format="parquet", partitioning="hive").count_rows()
    if held != total:
        checks.append("the lake holds %d records, not %d" % (held, total))
    return {"sync_s": stats.median(sync_s), "export_s": stats.median(export_s),
            "incremental_s": stats.median(incremental_s), "new": new}
# R1-R3 (replay): a tick table of 2 columns, a random walk (bid, ask).
REPLAY_TICKS = "CREATE HFT TABLE %s (bid DOUBLE PRECISION 8, ask DOUBLE PRECISION 8) SYMBOL %d;"
REPLAY_WINDOW = 20


def replay_values(n, seed=5):
    """(n, 2) int64: a random walk of bids around 100000 and asks above them."""
    import numpy as np
    rng = np.random.default_rng(seed)
    bids = 100_000 + np.cumsum(rng.integers(-5, 6, n))
    return np.stack([bids, bids + rng.integers(1, 10, n)], axis=1).astype(np.int64)


def replay_build(p, checks):
    """Tick table r of the replay rows, with p["ticks"] records written by the
    generator (checked against the engine's own records first: data_out_build
    checks the same generator on another shape)."""
    e = Engine(checks)
    e.init()
    for statement in ["CREATE DATABASE bench;", "USE bench;", REPLAY_TICKS % ("r", 1)]:
        e.run(statement)
    path = os.path.join("db", "tables", "bench", "r.data")
    chunk = 1_000_000
    for first in range(0, p["ticks"], chunk):
        write_tick_records(path, replay_values(min(chunk, p["ticks"] - first), seed=first))
    return {"ticks": p["ticks"]}


def numpy_signals(bids, window, threshold):
    """The records where BASIC(threshold) over SMA(window) of the bids fires,
    vectorised: the running window sum from a cumulative sum, divided by the
    samples so far truncating toward zero as the engine's integers do."""
    import numpy as np
    sums = np.cumsum(bids)
    sums[window:] -= sums[:-window].copy()
    n = np.minimum(np.arange(1, len(bids) + 1), window)
    sma = np.where(sums < 0, -(-sums // n), sums // n)
    return np.flatnonzero(sma > threshold)


def python_signals(bids, window, threshold):
    """The same as a plain Python loop, one record at a time."""
    history, total, fired = [0] * window, 0, []
    for i, value in enumerate(bids):
        slot = i % window
        total += value - history[slot]
        history[slot] = value
        n = min(i + 1, window)
        sma = total // n if total >= 0 else -(-total // n)
        if sma > threshold:
            fired.append(i)
    return fired


def replay_time(p, checks):
    """R1-R3 over what replay_build left here; no engine runs. R1/R2 replay
    the read table (the read is timed apart); R3 sweeps p["sweep_ticks"]
    records from the file against as many separate replays of the file.
    Every side runs on one thread and is timed in this process's CPU time,
    so its rate is records per second of one core, whatever else the
    machine runs (on a shared machine the wall clock mostly measures the
    other processes)."""
    cpu = time.process_time
    import numpy as np
    import krune
    out = {}
    krune.read_ticks(".", "bench", "r")  # warm-up: the readers' imports, the page cache
    start = time.perf_counter()
    table = krune.read_ticks(".", "bench", "r")
    out["read_s"] = time.perf_counter() - start
    bids = table.column("bid").to_numpy()
    threshold = int(np.median(bids))
    attachments = dict(indicators=[("sma", [str(REPLAY_WINDOW)], 0, 1)], strategies=[("basic", [str(threshold)], 1)])

    replay_s, numpy_s, res, fired = alternate(lambda: krune.replay(table, **attachments),
                                              lambda: numpy_signals(bids, REPLAY_WINDOW, threshold), p["rounds"], cpu)
    out.update(r1_replay_s=replay_s, r1_numpy_s=numpy_s, records=table.num_rows)
    if not np.array_equal(res.signals.column("record").to_numpy(), fired):
        checks.append("the replay's signals differ from numpy's")
    out["signals"] = res.signals.num_rows

    # R2: the Python loop and the replay over the same first records, in turns.
    loop_n = p["loop_ticks"]
    first = table.slice(0, loop_n)
    loop_bids = bids[:loop_n].tolist()
    replay_s, loop_s, _, looped = alternate(lambda: krune.replay(first, **attachments),
                                            lambda: python_signals(loop_bids, REPLAY_WINDOW, threshold), p["rounds"], cpu)
    out.update(r2_replay_s=replay_s, r2_loop_s=loop_s, r2_records=loop_n)
    if not np.array_equal(np.array(looped, dtype=np.int64), fired[fired < loop_n]):
        checks.append("the Python loop's signals differ from the replay's")

    start = time.perf_counter()
    res = krune.replay((".", "bench", "r"), **attachments)
    out["file_replay_s"] = time.perf_counter() - start

    windows = [5 * (k + 1) for k in range(10)]
    thresholds = [int(t) for t in np.percentile(bids, np.linspace(10, 90, 10))]
    sweep_n = p["sweep_ticks"]
    grid = {"sma.window": windows, "basic.threshold": thresholds}
    start = cpu()
    swept = krune.sweep((".", "bench", "r"), stop=sweep_n, grid=grid, **attachments)
    out["r3_sweep_s"] = cpu() - start
    start = cpu()
    separate = [krune.replay((".", "bench", "r"), stop=sweep_n, indicators=[("sma", [str(w)], 0, 1)],
                             strategies=[("basic", [str(t)], 1)]).signals.num_rows
                for w in windows for t in thresholds]
    out["r3_separate_s"] = cpu() - start
    out["r3_combinations"], out["r3_records"] = len(separate), sweep_n
    if swept.counts.column("signals").to_pylist() != separate:
        checks.append("the sweep's signal counts differ from the separate replays'")
    return out


SCENARIOS = {
    "engine_relational": engine_relational,
    "engine_delete_update": engine_delete_update,
    "engine_build": engine_build,
    "engine_restart": engine_restart,
    "engine_memory": engine_memory,
    "engine_create_drop": engine_create_drop,
    "engine_point_build": engine_point_build,
    "engine_point_lookup": engine_point_lookup,
    "engine_point_dml": engine_point_dml,
    "engine_point_memory": engine_point_memory,
    "sqlite_relational": sqlite_relational,
    "sqlite_delete_update": sqlite_delete_update,
    "sqlite_build": sqlite_build,
    "sqlite_restart": sqlite_restart,
    "sqlite_memory": sqlite_memory,
    "sqlite_create_drop": sqlite_create_drop,
    "sqlite_point_build": sqlite_point_build,
    "sqlite_point_lookup": sqlite_point_lookup,
    "sqlite_point_dml": sqlite_point_dml,
    "engine_feed": engine_feed,
    "engine_idle": engine_idle,
    "engine_feed_signals": engine_feed_signals,
    "engine_fetch_ticks_under_load": engine_fetch_ticks_under_load,
    "plain_idle": plain_idle,
    "engine_ws_latency": engine_ws_latency,
    "engine_ws_fanout": engine_ws_fanout,
    "floor_ws_fanout": floor_ws_fanout,
    "engine_exchange_stream": engine_exchange_stream,
    "data_out_build": data_out_build,
    "data_out_time": data_out_time,
    "lake_time": lake_time,
    "replay_build": replay_build,
    "replay_time": replay_time,
}


def main():
    name, params_path, result_path = sys.argv[1:4]
    with open(params_path) as f:
        params = json.load(f)
    checks = []
    out = SCENARIOS[name](params, checks)
    out["checks"] = checks
    with open(result_path, "w") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main()
