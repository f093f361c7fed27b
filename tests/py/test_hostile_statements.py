"""Hostile input: statements and catalog files built to exhaust the stack or
the number conversions. Each one gets a result or a clear error, and the same
engine process goes on answering ordinary statements.

T_SETUP's table t holds 1: ann 30, 2: bob 41, 3: cy 25."""

import os
from dataclasses import dataclass

import pytest

from conftest import SUCCESS, T_SETUP, error_envelope, run_plan_script

N = 100_000
TOO_DEEP = error_envelope("Expression nested too deeply (limit 256)")
JSON_TOO_DEEP = "JSON nesting deeper than 512 levels"

ANN = '{"age":"30","id":"1","name":"ann"}'
BOB = '{"age":"41","id":"2","name":"bob"}'
CY = '{"age":"25","id":"3","name":"cy"}'
ALL_ROWS = "[%s,%s,%s]" % (ANN, BOB, CY)
BEFORE_INSERTS = "SELECT * FROM t WHERE id < 4;"

BIG_TEXT = "x" * (1 << 20)
HUGE = "9" * 400


def nested(depth, inner):
    return "(" * depth + inner + ")" * depth


# N terms joined by OR, true for ids 1 and 3 only: the first and the last
# term decide, everything in between matches no row.
OR_CHAIN = " OR ".join(["id = 1"] + ["id = %d" % k for k in range(4, N + 2)] + ["id = 3"])
assert OR_CHAIN.count(" OR ") == N - 1
# N terms joined by AND, true for bob (age 41) only: every other age is excluded.
AND_CHAIN = " AND ".join("age <> %d" % k for k in range(N + 1) if k != 41)
assert AND_CHAIN.count(" AND ") == N - 1
# The same chain on the key column, for STATISTICS (its WHERE sees the key only).
ID_AND_CHAIN = " AND ".join("id <> %d" % k for k in range(N + 1) if k != 2)
# Every term in its own parentheses: a long chain of groups nested one deep.
GROUP_CHAIN = " OR ".join("(%s)" % term for term in OR_CHAIN.split(" OR "))
# Both sides of AND and OR always run: an error in the very last term counts
# although the first term is already true for every row; and terms run from
# the left: the first error is the one reported.
FAILING_LAST = "id > 0 OR " + OR_CHAIN + " OR nosuch = 1"
FAILING_FIRST = "early = 1 OR " + FAILING_LAST


@dataclass
class Case:
    id: str
    statements: list
    results: list
    after: str = ALL_ROWS  # what BEFORE_INSERTS answers afterwards


HOSTILE = [
    # Nesting: the limit is 256 parentheses, one level more is an error.
    Case("parens-at-limit", ["SELECT name FROM t WHERE %s;" % nested(256, "id = 2")],
         ['[{"name":"bob"}]']),
    Case("parens-over-limit", ["SELECT name FROM t WHERE %s;" % nested(257, "id = 2")],
         [TOO_DEEP]),
    Case("parens-in-operand-over-limit", ["SELECT * FROM t WHERE %s = 2;" % nested(257, "id")],
         [TOO_DEEP]),
    Case("select-100k-parens", ["SELECT * FROM t WHERE %s;" % nested(N, "id = 1")], [TOO_DEEP]),
    Case("delete-100k-parens", ["DELETE FROM t WHERE %s;" % nested(N, "id = 1")], [TOO_DEEP]),
    Case("update-100k-parens", ["UPDATE t SET age = 1 WHERE %s;" % nested(N, "id = 1")],
         [TOO_DEEP]),
    Case("statistics-100k-parens",
         ["statistics count FROM t ON id WHERE %s;" % nested(N, "id = 1")], [TOO_DEEP]),
    Case("100k-unclosed-parens", ["SELECT * FROM t WHERE " + "(" * N], [TOO_DEEP]),
    # Long flat chains are not nesting: they are answered.
    Case("select-100k-or", ["SELECT * FROM t WHERE %s;" % OR_CHAIN], ["[%s,%s]" % (ANN, CY)]),
    Case("select-100k-and", ["SELECT * FROM t WHERE %s;" % AND_CHAIN], ["[%s]" % BOB]),
    Case("select-100k-groups", ["SELECT id FROM t WHERE %s;" % GROUP_CHAIN],
         ['[{"id":"1"},{"id":"3"}]']),
    Case("select-chain-in-parens", ["SELECT id FROM t WHERE (%s) AND age > 26;" % OR_CHAIN],
         ['[{"id":"1"}]']),
    Case("select-100k-failing-last", ["SELECT * FROM t WHERE %s;" % FAILING_LAST],
         [error_envelope("Unknown column: nosuch")]),
    Case("select-100k-failing-first", ["SELECT * FROM t WHERE %s;" % FAILING_FIRST],
         [error_envelope("Unknown column: early")]),
    # UPDATE writes the changed rows anew, under the next ids.
    Case("update-100k-or", ["UPDATE t SET age = 50 WHERE %s;" % OR_CHAIN, "SELECT * FROM t;"],
         [SUCCESS, '[%s,{"age":"50","id":"4","name":"ann"},{"age":"50","id":"5","name":"cy"}]'
          % BOB],
         after="[%s]" % BOB),
    Case("delete-100k-and", ["DELETE FROM t WHERE %s;" % AND_CHAIN], [SUCCESS],
         after="[%s,%s]" % (ANN, CY)),
    Case("statistics-100k-or", ["statistics count FROM t ON id WHERE %s;" % OR_CHAIN],
         ["COUNT(id) = 2"]),
    Case("statistics-100k-and", ["statistics max FROM t ON id WHERE %s;" % ID_AND_CHAIN],
         ["MAX(id) = 2"]),
    Case("statistics-100k-failing-last",
         ["statistics count FROM t ON id WHERE %s;" % FAILING_LAST],
         [error_envelope("Unknown column: nosuch")]),
    Case("statistics-100k-failing-first",
         ["statistics count FROM t ON id WHERE %s;" % FAILING_FIRST],
         [error_envelope("Unknown column: early")]),
    # A 1 MB string literal is kept whole (VARCHAR lengths are not enforced).
    Case("insert-1mb-string",
         ["INSERT INTO t (name, age) VALUES ('%s', 5);" % BIG_TEXT,
          "SELECT name FROM t WHERE id = 4;"],
         [SUCCESS, '[{"name":"%s"}]' % BIG_TEXT]),
    Case("where-1mb-string", ["SELECT * FROM t WHERE name = '%s';" % BIG_TEXT], ["[]"]),
    # 400-digit numbers: stored as text where a value is text, refused where
    # a 32-bit number is read.
    Case("insert-400-digits",
         ["INSERT INTO t (name, age) VALUES ('dd', %s);" % HUGE, "SELECT age FROM t WHERE id = 4;"],
         [SUCCESS, '[{"age":"%s"}]' % HUGE]),
    Case("where-400-digits", ["SELECT * FROM t WHERE age = %s;" % HUGE], [error_envelope("stoi")]),
    # 400 digits do not fit in 64 bits: the text compares byte-wise.
    Case("where-400-digit-text", ["SELECT * FROM t WHERE age < '%s';" % HUGE], [ALL_ROWS]),
    Case("limit-400-digits", ["SELECT * FROM t LIMIT %s;" % HUGE], [error_envelope("stoi")]),
    Case("memory-ttl-400-digits", ["MEMORY KEY = a VALUES = 'x' TTL = %s;" % HUGE,
                                   "MEMORY GET KEY = a;"],
         [error_envelope("stoi"), '{"key":"a","value":null}']),
    Case("varchar-400-digits", ["CREATE TABLE v (id INT PRIMARY KEY, s VARCHAR(%s));" % HUGE,
                                "CREATE TABLE v (id INT PRIMARY KEY);"],
         [error_envelope("Invalid VARCHAR length"), SUCCESS]),
    # NUL and bytes that are not UTF-8. The lexer stops at a NUL or at a byte
    # that starts no token; inside quotes other bytes are data.
    Case("nul-in-string", [b"SELECT * FROM t WHERE name = 'a\x00b';"], ["Error\n"]),
    Case("nul-between-tokens", [b"SELECT * FROM t\x00;"], ["Error\n"]),
    Case("invalid-utf8-token", [b"SELECT * FROM t WHERE \xff = 1;"], ["Error\n"]),
    Case("invalid-utf8-in-where", [b"SELECT * FROM t WHERE name = '\xff\xfe';"], ["[]"]),
    Case("invalid-utf8-insert",
         [b"INSERT INTO t (name, age) VALUES ('\xff\xfe', 7);",
          b"SELECT name FROM t WHERE name = '\xff\xfe';"],
         # Results that are not UTF-8 come back with surrogate escapes.
         [SUCCESS, '[{"name":"\udcff\udcfe"}]']),
]


@pytest.mark.parametrize("case", HOSTILE, ids=[c.id for c in HOSTILE])
def test_hostile_statement(engine, case):
    assert engine.run(T_SETUP).results == [SUCCESS] * len(T_SETUP)
    run = engine.run(case.statements + [BEFORE_INSERTS], timeout=300)
    assert run.results[:-1] == case.results
    assert run.results[-1] == case.after


def nested_arrays(depth):
    return "[" * depth + "]" * depth


def test_too_deep_catalog_is_an_unreadable_catalog(engine):
    assert engine.run(T_SETUP).results == [SUCCESS] * len(T_SETUP)
    with open(engine.path("db", "d.tovel.db"), "w") as f:
        f.write(nested_arrays(N))
    # init() raises (the child ends with the uncaught RuntimeError, not a signal).
    run = engine.run([], check=False)
    assert run.returncode == 1
    assert "Error loading from file: %s\n" % JSON_TOO_DEEP in run.stderr
    assert "RuntimeError: Failed to load file: ./db/d.tovel.db" in run.stderr
    # Without init(), USE reads the catalog and fails the same way; the
    # process goes on answering.
    run = engine.run(["USE d;", "CREATE DATABASE e;", "USE e;"], init=False)
    assert run.results == [error_envelope("Failed to load file: ./db/d.tovel.db"), SUCCESS,
                           SUCCESS]
    assert run.stderr_of(0) == "Error loading from file: %s\n" % JSON_TOO_DEEP


def test_too_deep_current_db_file_fails_each_statement(engine):
    assert engine.run(T_SETUP).results == [SUCCESS] * len(T_SETUP)
    meta = engine.path("db", "current_db.meta")
    # One line: the start-up scanner still finds the name, so init() loads d;
    # the JSON read before every statement refuses the file.
    with open(meta, "w") as f:
        f.write('{"current_db":"d","x":%s}' % nested_arrays(N))
    run = engine.run(["SELECT * FROM t;", "CREATE DATABASE e;"])
    assert run.results == ["Error\n", "Error\n"]
    for i in (0, 1):
        assert run.stderr_of(i) == ("Error parsing JSON: %s\n"
                                    "Error: Failed to parse current_db.meta JSON.\n" % JSON_TOO_DEEP)
    assert not os.path.exists(engine.path("db", "e.tovel.db"))
    with open(meta, "w") as f:
        f.write('{"current_db":"d"}')
    assert engine.run(["SELECT * FROM t;"]).results == [ALL_ROWS]


# Peak memory of one statement against its text: a process of its own reads
# its resident size just before the statement, resets its high-water mark,
# and reads the mark after.
# The engine keeps the text and the value it stores, never a further copy of
# a long literal, nor every token and a node per term of a long WHERE (the
# allowance covers the interpreter's and the allocator's own movements).
PEAK_SCRIPT = r"""
import json, sys
plan = json.load(open(sys.argv[1]))
def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
def resident():
    return status("VmRSS")
import krune
k = krune.Kestrune()
k.init()
for statement in plan["setup"]:
    assert k.execute(statement) == plan["success"], statement
if plan["or_terms"]:
    body = " OR ".join("id = %d" % k for k in range(plan["or_terms"]))
else:
    body = "x" * plan["size"]
text = plan["before"] + body + plan["after"]
body = None
before = resident()
# The high-water mark from here on is the statement's alone, not that of
# building the text.
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
answer = k.execute(text)
peak = status("VmHWM")
# The parts of the resident size, for a failure's message: anonymous memory
# is the statement's, file pages are mappings of the table files.
parts = {f: status(f) for f in ("RssAnon", "RssFile", "RssShmem")}
json.dump({"answer": answer, "extra": peak - before, "length": len(text), "before": before, "after": parts},
          open(sys.argv[2], "w"))
"""


@pytest.mark.parametrize("before,after,or_terms,answer", [
    ("INSERT INTO t (name, age) VALUES ('", "', 5);", 0, SUCCESS),
    ("SELECT id FROM t WHERE name = '", "';", 0, "[]"),
    # Two million terms, "id = k" joined by OR: a WHERE of millions of
    # tokens and comparisons, not one long token.
    ("SELECT id FROM t WHERE ", ";", 2_000_000, '[{"id":"1"},{"id":"2"},{"id":"3"}]'),
], ids=["insert", "where-literal", "where-or-terms"])
def test_peak_memory_of_a_long_statement_stays_within_four_times_the_text(tmp_path, before, after, or_terms,
                                                                          answer):
    out = run_plan_script(tmp_path, PEAK_SCRIPT, {
        "setup": T_SETUP, "success": SUCCESS, "size": 64 * 1000 * 1000, "before": before, "after": after,
        "or_terms": or_terms})
    assert out["answer"] == answer
    assert out["extra"] <= 4 * out["length"] + 16 * 1000 * 1000, out
