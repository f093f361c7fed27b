"""How SELECT, UPDATE, DELETE and STATISTICS reach their rows: through an
index tree when a top-level AND term pins an indexed column and no row can
make the WHERE raise, or by scanning every record. Whichever way a statement
goes, its answer, its message and its effect on the table files are those of
the scan: for a table of WHERE shapes, for random tables and statements,
after a restart, and after the table files changed from outside.

The engine's test hooks tell the path of the last statement
(_krune._last_access_path(): "scan" or "index <column>") and make every
statement scan (_krune._set_forced_scan). They act in the engine process, so
the statements here run through RUNNER, a small driver that switches the
scan on and off per statement and reports the path after each one.
"""

import json
import os
import random
import shutil
import textwrap

import pytest

from conftest import SUCCESS, run_plan_script

# Runs plan["steps"] in one engine process. A step is
#   {"sql": text, "forced": bool, "files": bool}
# and reports {"result": text, "path": path after it, "files": {name: hex}}
# ("files" only when asked: every file of the database's table folder), or
# {"exec": Python code} run between statements, reported as {}.
RUNNER = textwrap.dedent(r"""
    import json, os, sys
    import krune
    from krune import _krune
    plan = json.load(open(sys.argv[1]))
    k = krune.Kestrune()
    k.init()
    folder = os.path.join("db", "tables", plan["database"])
    out = []
    for step in plan["steps"]:
        if "exec" in step:
            exec(step["exec"], {"os": os})
            out.append({})
            continue
        _krune._set_forced_scan(step["forced"])
        try:
            result = k.execute(step["sql"])
        except Exception as e:
            result = "raised " + type(e).__name__ + ": " + str(e)
        report = {"result": result, "path": _krune._last_access_path()}
        if step["files"]:
            report["files"] = {}
            for name in sorted(os.listdir(folder)):
                with open(os.path.join(folder, name), "rb") as f:
                    report["files"][name] = f.read().hex()
        out.append(report)
    _krune._set_forced_scan(False)
    json.dump(out, open(sys.argv[2], "w"))
""")


def step(sql, forced=False, files=False):
    return {"sql": sql, "forced": forced, "files": files}


def run_steps(cwd, steps, database="d"):
    """Runs the steps in a new engine process in `cwd` (init() first)."""
    return run_plan_script(cwd, RUNNER, {"database": database, "steps": steps})


def copy_of(base, target):
    shutil.copytree(str(base), str(target))
    return target


def assert_same_effect(free, forced, what):
    """The two reports of one changing step, index path allowed and forced
    scan, agree on the answer and on every table file."""
    assert free["result"] == forced["result"], what
    assert sorted(free["files"]) == sorted(forced["files"]), what
    for name in free["files"]:
        assert free["files"][name] == forced["files"][name], "%s: %s differs" % (what, name)


# ------------------------------------------------------------ the paths

# t (id INT PRIMARY KEY, name VARCHAR(20) UNIQUE, age INT, code VARCHAR(10))
# after set-up, a restart and PRELUDE (row ID: name age code):
#   1: ann 30 10     2: bob 41 007    5: 12 19 7     6: eve 52 x
#   7: Fay 33 -5     8: cy 26 -
# records 3 (cy before its UPDATE) and 4 (dee) are flagged deleted.
# Stored texts include numeric text ('007', '-5', '12') and texts that are no
# number ('-', 'abc').
T_SETUP = [
    "CREATE DATABASE d;",
    "USE d;",
    "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20) UNIQUE, age INT, code VARCHAR(10));",
    "INSERT INTO t (name, age, code) VALUES ('ann', 30, '10');",
    "INSERT INTO t (name, age, code) VALUES ('bob', 41, '007');",
    "INSERT INTO t (name, age, code) VALUES ('cy', 25, '-');",
    "INSERT INTO t (name, age, code) VALUES ('dee', 30, 'abc');",
    "INSERT INTO t (name, age, code) VALUES ('12', 19, '7');",
    "INSERT INTO t (name, age, code) VALUES ('eve', 52, 'x');",
    "INSERT INTO t (name, age, code) VALUES ('Fay', 33, '-5');",
]
# Run with the scan forced in the statement's own process, so that its
# flagged records are still in the files the statement reads.
PRELUDE = [
    "UPDATE t SET age = 26 WHERE name = 'cy';",
    "DELETE FROM t WHERE name = 'dee';",
]

# (statement, path it takes). Each runs once with the scan forced and once
# free, on copies of the same working directory.
PATHS = [
    # Primary key: =, <, <=, >, >= against integers, both ways round.
    ("SELECT * FROM t WHERE id = 2;", "index id"),
    ("SELECT * FROM t WHERE 2 = id;", "index id"),
    ("SELECT * FROM t WHERE id = 3;", "index id"),  # flagged record
    ("SELECT * FROM t WHERE id = 4;", "index id"),  # flagged record
    ("SELECT * FROM t WHERE id = 8;", "index id"),  # the updated row
    ("SELECT * FROM t WHERE id > 2;", "index id"),
    ("SELECT * FROM t WHERE 5 < id;", "index id"),
    ("SELECT * FROM t WHERE 5 >= id;", "index id"),
    ("SELECT * FROM t WHERE id <= 1;", "index id"),
    ("SELECT * FROM t WHERE id >= 2 AND id <= 6;", "index id"),
    ("SELECT * FROM t WHERE 6 > id AND 1 < id;", "index id"),
    ("SELECT * FROM t WHERE id > 6 AND id < 2;", "index id"),
    ("SELECT * FROM t WHERE id >= 5 AND id = 2;", "index id"),
    ("SELECT name, id FROM t WHERE id = 5;", "index id"),
    # Text that reads as a number pins the key as that number.
    ("SELECT * FROM t WHERE id = '007';", "index id"),
    ("SELECT * FROM t WHERE id < '-3';", "index id"),
    ("SELECT * FROM t WHERE id >= '-0';", "index id"),
    ("SELECT * FROM t WHERE id > '9223372036854775807';", "index id"),
    ("SELECT * FROM t WHERE id < '-9223372036854775808';", "index id"),
    ("SELECT * FROM t WHERE id <= '9223372036854775807' AND id > '6';", "index id"),
    # Other text (digits past 64 bits, dashes that are no sign) compares
    # byte-wise with the key's digits: no pin, and nothing raises.
    ("SELECT * FROM t WHERE id = '99999999999999999999';", "scan"),
    ("SELECT * FROM t WHERE id = '9223372036854775808';", "scan"),
    ("SELECT * FROM t WHERE id = '-';", "scan"),
    ("SELECT * FROM t WHERE id > '--1';", "scan"),
    ("SELECT * FROM t WHERE id <= '5-';", "scan"),
    ("SELECT * FROM t WHERE id = 2 AND id != '-';", "index id"),
    ("SELECT * FROM t WHERE id = 'abc';", "scan"),
    ("SELECT * FROM t WHERE id < 'a';", "scan"),
    ("SELECT * FROM t WHERE id > ' 5';", "scan"),
    ("SELECT * FROM t WHERE id = 2 AND id = 'abc';", "index id"),
    # Operators that pin nothing, OR at the top, no WHERE.
    ("SELECT * FROM t WHERE id != 2;", "scan"),
    ("SELECT * FROM t WHERE id <> 2;", "scan"),
    ("SELECT * FROM t WHERE id = 1 OR id = 2;", "scan"),
    ("SELECT * FROM t;", "scan"),
    # AND and OR share one precedence and group from the left.
    ("SELECT * FROM t WHERE id = 1 AND name = 'ann' OR id = 2;", "scan"),
    ("SELECT * FROM t WHERE name = 'zed' OR code = 'x' AND id = 6;", "index id"),
    ("SELECT * FROM t WHERE id = 6 AND (name = 'zed' OR code = 'x');", "index id"),
    ("SELECT * FROM t WHERE (id = 1 OR id = 2) AND id < 2;", "index id"),
    ("SELECT * FROM t WHERE (id > 1 AND id < 7) AND code = 'abc';", "index id"),
    ("SELECT * FROM t WHERE ((id > 1) AND (id < 7 AND age != 'x'));", "index id"),
    ("SELECT * FROM t WHERE (id = 1 AND TRUE) OR FALSE;", "scan"),
    # The unique VARCHAR column: = against text that is not numeric text.
    ("SELECT * FROM t WHERE name = 'bob';", "index name"),
    ("SELECT * FROM t WHERE 'bob' = name;", "index name"),
    ("SELECT * FROM t WHERE name = 'cy';", "index name"),  # the updated row
    ("SELECT * FROM t WHERE name = 'dee';", "index name"),  # deleted
    ("SELECT * FROM t WHERE name = 'BOB';", "index name"),
    ("SELECT * FROM t WHERE name = 'fay';", "index name"),
    ("SELECT * FROM t WHERE name = '';", "index name"),
    ("SELECT * FROM t WHERE name = 'bob' AND id > 5;", "index name"),
    ("SELECT * FROM t WHERE ((id >= 2) AND (name = 'bob'));", "index name"),
    # Numeric text compares as integers ('012' = '12'): scan.
    ("SELECT * FROM t WHERE name = '12';", "scan"),
    ("SELECT * FROM t WHERE name = '012';", "scan"),
    ("SELECT * FROM t WHERE name = '-';", "index name"),
    ("SELECT * FROM t WHERE name > 'c';", "scan"),
    ("SELECT * FROM t WHERE name != 'bob';", "scan"),
    ("SELECT * FROM t WHERE code = 'x';", "scan"),  # no tree
    # One term that may raise for some row keeps the scan, wherever it is.
    ("SELECT * FROM t WHERE id = 2 AND age > 30;", "scan"),
    ("SELECT * FROM t WHERE id = 2 AND code > 5;", "scan"),

    ("SELECT * FROM t WHERE id = 2 AND (name = 'x' OR code = 1);", "scan"),
    ("SELECT * FROM t WHERE id = 2 AND nosuch = 'a';", "scan"),
    ("SELECT * FROM t WHERE name = 'bob' AND nosuch = 'a';", "scan"),
    ("SELECT * FROM t WHERE id = 2 AND age;", "scan"),
    ("SELECT * FROM t WHERE id = 2 AND 'x';", "scan"),
    ("SELECT * FROM t WHERE id = 2 AND TRUE < FALSE;", "scan"),
    ("SELECT * FROM t WHERE id = 2 AND TRUE = 1;", "scan"),
    ("SELECT * FROM t WHERE name = 'bob' AND name = TRUE;", "scan"),
    ("SELECT * FROM t WHERE id = 2 AND 1 < 'a';", "scan"),
    # Terms that cannot raise leave the index in use.
    ("SELECT * FROM t WHERE id = 2 AND TRUE;", "index id"),
    ("SELECT * FROM t WHERE id = 2 AND TRUE = FALSE;", "index id"),
    ("SELECT * FROM t WHERE id = 2 AND FALSE != FALSE;", "index id"),
    ("SELECT * FROM t WHERE id = 2 AND 1 = '1';", "index id"),
    ("SELECT * FROM t WHERE id = 2 AND code > 'a';", "index id"),
    # Text against text never raises, numeric text or not, columns or not.
    ("SELECT * FROM t WHERE id = 2 AND code = '7';", "index id"),
    ("SELECT * FROM t WHERE code < '5' AND id = 2;", "index id"),
    ("SELECT * FROM t WHERE id = 2 AND name = code;", "index id"),
    ("SELECT * FROM t WHERE id = 2 AND id = name;", "index id"),
    ("SELECT * FROM t WHERE id >= 1 AND id >= id;", "index id"),
    # LIMIT counts rows in record order.
    ("SELECT * FROM t WHERE id > 1 LIMIT 2;", "index id"),
    ("SELECT * FROM t WHERE id >= 1 LIMIT 0;", "index id"),
    # A range with LIMIT stops at the LIMIT-th match, stepping over flagged
    # records (3, 4) and candidates the other terms refuse.
    ("SELECT * FROM t WHERE id >= 3 LIMIT 1;", "index id"),
    ("SELECT * FROM t WHERE id > 1 AND code > 'a' LIMIT 1;", "index id"),
    ("SELECT * FROM t WHERE id > 1 AND name != 'bob' AND name != '12' LIMIT 2;", "index id"),
    ("SELECT * FROM t WHERE id <= 8 AND code = 'none' LIMIT 3;", "index id"),
    ("SELECT * FROM t WHERE name = 'eve' LIMIT 1;", "index name"),
    ("SELECT * FROM t WHERE id > 1 AND code > 5 LIMIT 1;", "scan"),
    ("SELECT * FROM t WHERE id > 0 OR code > 5 LIMIT 2;", "scan"),
    # UPDATE: the changed row goes to the end with a new row ID.
    ("UPDATE t SET age = 99 WHERE id = 2;", "index id"),
    ("UPDATE t SET age = 99 WHERE id = 3;", "index id"),
    ("UPDATE t SET code = 'z' WHERE id >= 2;", "index id"),
    ("UPDATE t SET code = 'z' WHERE id >= 2 AND id < 100;", "index id"),
    ("UPDATE t SET code = 'q', age = 1 WHERE name = 'bob';", "index name"),
    ("UPDATE t SET name = 'bobby' WHERE name = 'bob';", "index name"),
    ("UPDATE t SET name = 'cy' WHERE name = 'cy';", "index name"),
    ("UPDATE t SET name = 'ann' WHERE id = 2;", "index id"),
    ("UPDATE t SET name = 'zz' WHERE id > 1;", "index id"),
    ("UPDATE t SET nosuch = 'zz' WHERE id = 5;", "index id"),
    ("UPDATE t SET age = 1 WHERE id = 9;", "index id"),
    ("UPDATE t SET age = 1 WHERE id = 2 AND code > 5;", "scan"),
    ("UPDATE t SET age = 1 WHERE id < 3 AND code > 5;", "scan"),
    ("UPDATE t SET age = 1 WHERE id = 1 OR name = 'cy';", "scan"),
    ("UPDATE t SET age = 1 WHERE name = '12';", "scan"),
    # DELETE flags records.
    ("DELETE FROM t WHERE id = 2;", "index id"),
    ("DELETE FROM t WHERE id = 3;", "index id"),
    ("DELETE FROM t WHERE 7 > id AND id > 1;", "index id"),
    ("DELETE FROM t WHERE id >= '5';", "index id"),
    ("DELETE FROM t WHERE name = 'eve';", "index name"),
    ("DELETE FROM t WHERE name = 'dee';", "index name"),
    ("DELETE FROM t WHERE id >= 6 AND age > 'x';", "index id"),
    ("DELETE FROM t WHERE name = '12';", "scan"),
    ("DELETE FROM t WHERE id < 3 AND code > 5;", "scan"),
    ("DELETE FROM t WHERE id = 2 OR id = 5;", "scan"),
    ("DELETE FROM t;", "scan"),
    # STATISTICS: the aggregated column's own tree; the WHERE sees its key.
    ("statistics count FROM t ON id WHERE id > 2;", "index id"),
    ("statistics mean FROM t ON id WHERE 5 <= id AND id < '8';", "index id"),
    ("statistics max FROM t ON id WHERE id < 6;", "index id"),
    ("statistics min FROM t ON id WHERE id > 1;", "index id"),
    ("statistics min FROM t ON id WHERE id = '007';", "index id"),
    ("statistics count FROM t ON id WHERE id > 100;", "index id"),
    ("statistics count FROM t ON id;", "scan"),
    ("statistics count FROM t ON id WHERE id != 2;", "scan"),
    ("statistics count FROM t ON id WHERE id = 1 OR id = 2;", "scan"),
    ("statistics count FROM t ON id WHERE id = 'abc';", "scan"),
    ("statistics count FROM t ON id WHERE id = '-';", "scan"),
    ("statistics count FROM t ON id WHERE id > 100 AND age = 1;", "scan"),
    ("statistics count FROM t ON name WHERE name = 'bob';", "index name"),
    ("statistics count FROM t ON name WHERE name = 'dee';", "index name"),
    ("statistics max FROM t ON name WHERE name = 'bob';", "index name"),
    ("statistics count FROM t ON name WHERE name = '12';", "scan"),
    ("statistics count FROM t ON name WHERE name > 'b';", "scan"),
    ("statistics count FROM t ON name WHERE name = 'bob' AND id = 2;", "scan"),
]

# Statements whose own path is known, run just before each case so that a
# case which records no path at all cannot pass on what was left behind.
LEAVES_INDEX = "SELECT id FROM t WHERE id = 1;"
LEAVES_SCAN = "SELECT id FROM t WHERE id != 1;"


@pytest.fixture(scope="module")
def t_base(tmp_path_factory):
    base = tmp_path_factory.mktemp("access-base")
    reports = run_steps(base, [step(s) for s in T_SETUP])
    assert [r["result"] for r in reports] == [SUCCESS] * len(T_SETUP)
    return base


@pytest.mark.parametrize("statement,path", PATHS, ids=[s for s, _ in PATHS])
def test_path_and_answer_match_the_scan(t_base, tmp_path, statement, path):
    def run(forced):
        target = copy_of(t_base, tmp_path / ("forced" if forced else "free"))
        leave = LEAVES_SCAN if path != "scan" else LEAVES_INDEX
        reports = run_steps(target, [step(s, forced=True) for s in PRELUDE] + [
            step(leave),
            step(statement, forced=forced, files=True),
            step("SELECT * FROM t;"),
        ])
        assert [r["result"] for r in reports[:len(PRELUDE)]] == [SUCCESS] * len(PRELUDE)
        left, case, rows = reports[len(PRELUDE):]
        assert left["path"] != path
        return case, rows

    free, free_rows = run(False)
    forced, forced_rows = run(True)
    assert free["path"] == path
    assert forced["path"] == "scan"
    assert_same_effect(free, forced, statement)
    assert free_rows["result"] == forced_rows["result"]


# --------------------------------------------- random tables and WHEREs

# r (id INT PRIMARY KEY, tag VARCHAR(20) UNIQUE, num INT UNIQUE, qty INT,
#    note VARCHAR(20)); texts stored in any column may be numbers with
# leading zeros or signs, a lone '-', numbers past 64 bits, or no number.
R_TABLE = ("CREATE TABLE r (id INT PRIMARY KEY, tag VARCHAR(20) UNIQUE, num INT UNIQUE,"
           " qty INT, note VARCHAR(20));")
ODD_TEXTS = ["0", "7", "007", "-5", "-0", "-", "--", "5-3", "-12", "", " ", " 7", "+3",
             "abc", "Abc", "a b", "12a", "x-1", "zz", "99999999999999999999",
             "9223372036854775807", "-9223372036854775808", "9223372036854775808"]
WORDS = ["ash", "bay", "cod", "dun", "elm", "fig", "gum", "hay", "ivy", "jay", "kit",
         "lox", "moa", "nib", "oak", "pea"]
COLUMNS = ["id", "tag", "num", "qty", "note"]
OPERATORS = ["=", "!=", "<>", "<", "<=", ">", ">="]
PINS = ["=", "<", "<=", ">", ">="]


class Generator:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.max_id = 1
        self.known_tags = []

    def text(self):
        rng = self.rng
        kind = rng.random()
        if kind < 0.4:
            return rng.choice(ODD_TEXTS)
        if kind < 0.7:
            return rng.choice(WORDS) + rng.choice(["", str(rng.randint(0, 9))])
        digits = str(rng.randint(0, 3 * self.max_id))
        return rng.choice(["", "0", "00", "-"]) + digits

    def value(self):
        """An INSERT or SET value: a NUMBER token or a quoted text."""
        if self.rng.random() < 0.3:
            return str(self.rng.randint(0, 60))
        return "'%s'" % self.text()

    def number(self):
        rng = self.rng
        if rng.random() < 0.1:
            return rng.choice([0, 2147483647])
        return rng.randint(0, self.max_id + 3)

    def literal(self):
        rng = self.rng
        kind = rng.random()
        if kind < 0.35:
            return str(self.number())
        if kind < 0.9:
            return "'%s'" % self.text()
        return rng.choice(["TRUE", "FALSE"])

    def id_text(self):
        """Text that reads as a row ID: leading zeros, a sign, a tail."""
        n = self.number()
        return "'%s'" % self.rng.choice(["%d", "0%d", "00%d", "%d-", "-%d"]) % n

    def pin(self, columns):
        """A term that pins an indexed column, either way round."""
        rng = self.rng
        column = rng.choice(columns)
        if column in ("id", "num"):
            op = rng.choice(PINS)
            value = str(self.number()) if rng.random() < 0.6 else self.id_text()
        else:
            op = "="
            value = "'%s'" % rng.choice(self.known_tags or WORDS)
        if rng.random() < 0.3:
            mirror = {"<": ">", ">": "<", "<=": ">=", ">=": "<="}
            return "%s %s %s" % (value, mirror.get(op, op), column)
        return "%s %s %s" % (column, op, value)

    def safe_term(self, columns):
        """A term that raises for no row of `columns`."""
        rng = self.rng
        kind = rng.random()
        op = rng.choice(OPERATORS)
        if kind < 0.3:
            return self.pin([c for c in columns if c in ("id", "tag", "num")] or columns)
        if kind < 0.55:
            word = rng.choice(WORDS + ["", "abc", "a b"])
            return "%s %s '%s'" % (rng.choice(columns), op, word)
        if kind < 0.7 and "id" in columns:
            return "id %s %s" % (op, rng.choice([str(self.number()), self.id_text()]))
        # Literals alone: mostly true, so that the rows still count.
        if rng.random() < 0.15:
            return rng.choice(["FALSE", "TRUE = FALSE", "2 >= 3"])
        return rng.choice(["TRUE", "TRUE = TRUE", "FALSE != TRUE", "1 = '1'", "'a' < 'b'",
                           "'007' = '7'"])

    def wild_term(self, columns):
        """Any comparison of two primaries, or one primary alone."""
        rng = self.rng

        def primary():
            if rng.random() < 0.5:
                return rng.choice(columns + ["nosuch"] * (rng.random() < 0.05))
            return self.literal()

        if rng.random() < 0.05:
            return primary()
        return "%s %s %s" % (primary(), rng.choice(OPERATORS), primary())

    def combine(self, terms):
        """Joins terms with AND / OR, grouping some in parentheses."""
        rng = self.rng
        text = terms[0]
        for term in terms[1:]:
            text = "%s %s %s" % (text, rng.choice(["AND", "AND", "OR"]), term)
            if rng.random() < 0.25:
                text = "(%s)" % text
        return text

    def where(self, columns):
        rng = self.rng
        shape = rng.random()
        if shape < 0.5:
            # A pin ANDed to safe terms, some of them grouped.
            parts = [self.pin([c for c in columns if c in ("id", "tag", "num")])]
            for _ in range(rng.randint(0, 3)):
                parts.append(self.combine([self.safe_term(columns)
                                           for _ in range(rng.randint(1, 2))]))
            rng.shuffle(parts)
            return " AND ".join(p if rng.random() < 0.7 else "(%s)" % p for p in parts)
        if shape < 0.65:
            # The same with one term that may raise somewhere among them.
            parts = [self.pin([c for c in columns if c in ("id", "tag", "num")]),
                     self.wild_term(columns)]
            rng.shuffle(parts)
            return " AND ".join(parts)
        term = self.safe_term if shape < 0.8 else rng.choice([self.safe_term, self.wild_term])
        return self.combine([term(columns) for _ in range(rng.randint(1, 4))])

    def select(self):
        rng = self.rng
        columns = "*" if rng.random() < 0.7 else ", ".join(rng.sample(COLUMNS, rng.randint(1, 3)))
        limit = " LIMIT %d" % rng.randint(0, 5) if rng.random() < 0.25 else ""
        return "SELECT %s FROM r WHERE %s%s;" % (columns, self.where(COLUMNS), limit)

    def statistics(self):
        rng = self.rng
        column = rng.choice(["id", "tag", "num"])
        function = rng.choice(["count", "count", "mean", "max", "min"])
        # The WHERE sees the one column; now and then another name too.
        names = [column] + (["qty"] if rng.random() < 0.1 else [])
        where = "" if rng.random() < 0.1 else " WHERE " + self.where(names)
        return "statistics %s FROM r ON %s%s;" % (function, column, where)

    def update(self):
        rng = self.rng
        targets = rng.sample(["tag", "num", "qty", "note"], rng.randint(1, 2))
        if rng.random() < 0.05:
            targets.append("nosuch")
        sets = ", ".join("%s = %s" % (c, self.value()) for c in targets)
        return "UPDATE r SET %s WHERE %s;" % (sets, self.where(COLUMNS))

    def delete(self):
        return "DELETE FROM r WHERE %s;" % self.where(COLUMNS)

    def insert(self):
        values = [self.value() for _ in range(4)]
        return "INSERT INTO r (tag, num, qty, note) VALUES (%s);" % ", ".join(values)


def build_random_table(gen, cwd):
    """Creates r with 25-45 inserts (a refused duplicate is just not a row):
    num mostly distinct integers written in several ways, qty repeating."""
    rng = gen.rng
    statements = ["CREATE DATABASE d;", "USE d;", R_TABLE]
    count = rng.randint(25, 45)
    for i, n in enumerate(rng.sample(range(-60, 200), count)):
        tag = gen.text() if rng.random() < 0.3 else rng.choice(WORDS) + str(i)
        gen.known_tags.append(tag)
        if rng.random() < 0.1:
            num = "'%s'" % gen.text()
        elif n >= 0 and rng.random() < 0.5:
            num = str(n)
        else:
            num = "'%s'" % rng.choice(["%d", "0%d", "00%d"]) % n if n >= 0 else "'%d'" % n
        qty = rng.choice(["5", "'05'", "'-5'", "'abc'", "17", "'-'", "5"])
        statements.append("INSERT INTO r (tag, num, qty, note) VALUES ('%s', %s, %s, %s);"
                          % (tag, num, qty, gen.value()))
    gen.max_id = count
    # Only tags that are no numeric text pin the tag tree.
    gen.known_tags = [t for t in gen.known_tags
                      if not (t and all(c.isdigit() or c == "-" for c in t))]
    reports = run_steps(cwd, [step(s) for s in statements])
    assert [r["result"] for r in reports[:3]] == [SUCCESS] * 3


@pytest.mark.parametrize("seed", range(10))
def test_random_statements_answer_as_the_scan(tmp_path, seed):
    gen = Generator(seed)
    base = tmp_path / "base"
    base.mkdir()
    build_random_table(gen, base)

    # The statement list, the same for both copies: reads run twice in the
    # free copy (forced, then free, on the same files); each change is
    # followed by SELECT * and a look at the files. A scan before each
    # change leaves "scan" behind, so an index reported after it is its own.
    free_steps, forced_steps, kinds = [], [], []
    for _ in range(250):
        roll = gen.rng.random()
        if roll < 0.25:
            sql = gen.rng.choice([gen.update, gen.update, gen.update, gen.delete, gen.delete,
                                  gen.insert])()
            gen.max_id += 2  # about as many new row IDs as the changes make
            for target, forced in ((free_steps, False), (forced_steps, True)):
                target += [step("SELECT * FROM r;"), step(sql, forced=forced, files=True),
                           step("SELECT * FROM r;")]
            kinds.append(("change", sql))
        else:
            sql = gen.select() if roll < 0.8 else gen.statistics()
            free_steps += [step(sql, forced=True), step(sql)]
            kinds.append(("read", sql))

    free = run_steps(copy_of(base, tmp_path / "free"), free_steps)
    forced = iter(run_steps(copy_of(base, tmp_path / "forced"), forced_steps))
    free = iter(free)

    taken = {("read", "index"): 0, ("read", "scan"): 0, ("change", "index"): 0,
             ("change", "scan"): 0}
    for kind, sql in kinds:
        if kind == "read":
            scanned, answered = next(free), next(free)
            assert scanned["path"] == "scan", sql
            assert answered["result"] == scanned["result"], sql
            path = answered["path"]
        else:
            before, changed, after = next(free), next(free), next(free)
            before_forced, changed_forced, after_forced = (next(forced), next(forced),
                                                           next(forced))
            assert before["result"] == before_forced["result"], "before " + sql
            assert before["path"] == "scan"
            assert changed_forced["path"] == "scan" or sql.startswith("INSERT")
            assert_same_effect(changed, changed_forced, sql)
            assert after["result"] == after_forced["result"], "after " + sql
            if sql.startswith("INSERT"):
                continue
            path = changed["path"]
        taken[(kind, path.split()[0])] += 1

    # Both paths were taken, the index for a good share of the statements.
    reads = taken[("read", "index")] + taken[("read", "scan")]
    changes = taken[("change", "index")] + taken[("change", "scan")]
    assert taken[("read", "index")] >= reads // 4, taken
    assert taken[("read", "scan")] >= reads // 10, taken
    assert taken[("change", "index")] >= changes // 5, taken
    assert taken[("change", "scan")] >= 1, taken


# ------------------------------------------------------------ restart

RESTART_ROWS = {
    "ann": None,  # deleted by id
    "bob": '{"age":"77","code":"007","id":"9","name":"bob"}',
    "cy": None,   # renamed
    "cyd": '{"age":"25","code":"-","id":"10","name":"cyd"}',
    "dee": None,  # deleted by name
    "12": '{"age":"19","code":"7","id":"5","name":"12"}',
    "eve": '{"age":"52","code":"x","id":"6","name":"eve"}',
    "Fay": '{"age":"33","code":"-5","id":"7","name":"Fay"}',
}
CHANGES = [
    ("UPDATE t SET age = 77 WHERE id = 2;", "index id"),         # bob: new row ID 8
    ("UPDATE t SET code = '007' WHERE name = 'bob';", "index name"),  # bob again: 9
    ("UPDATE t SET name = 'cyd' WHERE name = 'cy';", "index name"),  # cy: 10
    ("DELETE FROM t WHERE id = 1;", "index id"),
    ("DELETE FROM t WHERE name = 'dee';", "index name"),
]


@pytest.mark.parametrize("first", [[], ["USE d;"]], ids=["current-database", "after-use"])
def test_rows_changed_through_indexes_read_back_after_restart(t_base, tmp_path, first):
    work = copy_of(t_base, tmp_path / "work")
    reports = run_steps(work, [step(s) for s, _ in CHANGES])
    assert [(r["result"], r["path"]) for r in reports] == [(SUCCESS, p) for _, p in CHANGES]

    live = [row for row in RESTART_ROWS.values() if row]
    by_id = sorted(live, key=lambda row: int(json.loads(row)["id"]))
    lookups = [("SELECT * FROM t WHERE id = %d;" % i, "index id") for i in range(1, 12)]
    lookups += [("SELECT * FROM t WHERE name = '%s';" % n, "index name" if n != "12" else "scan")
                for n in RESTART_ROWS]
    reports = run_steps(work, [step(s) for s in first] + [step("SELECT * FROM t;")]
                        + [step(s) for s, _ in lookups])
    assert [r["result"] for r in reports[:len(first)]] == [SUCCESS] * len(first)
    reports = reports[len(first):]
    assert reports[0]["result"] == "[" + ",".join(by_id) + "]"
    rows_by_id = {int(json.loads(row)["id"]): row for row in live}
    for i, ((statement, path), report) in enumerate(zip(lookups, reports[1:])):
        if i < 11:
            row = rows_by_id.get(i + 1)
        else:
            row = RESTART_ROWS[statement.split("'")[1]]
        assert report["path"] == path, statement
        assert report["result"] == "[%s]" % (row or ""), statement


# ------------------------------------------- files changed from outside

# Another writer's copy of t: 'gus' inserted (row ID 8), bob updated (row ID
# 9, his old record flagged), ann deleted.
OTHER_WRITER = [
    "INSERT INTO t (name, age, code) VALUES ('gus', 60, 'g');",
    "UPDATE t SET age = 99 WHERE name = 'bob';",
    "DELETE FROM t WHERE name = 'ann';",
]
# How the engine comes to read that copy while it runs: its table files
# replaced by the other writer's, or overwritten in place with them, or the
# working directory changed to the other writer's.
OUTSIDE_CHANGES = {
    "files-replaced": textwrap.dedent("""
        for suffix in (".index", ".data", ".delete"):
            here = os.path.join("db", "tables", "d", "t" + suffix)
            with open(os.path.join("..", "other", here), "rb") as source:
                content = source.read()
            with open(here + ".new", "wb") as target:
                target.write(content)
            os.rename(here + ".new", here)
    """),
    "files-written-in-place": textwrap.dedent("""
        for suffix in (".index", ".data", ".delete"):
            here = os.path.join("db", "tables", "d", "t" + suffix)
            with open(os.path.join("..", "other", here), "rb") as source:
                content = source.read()
            with open(here, "r+b") as target:
                target.write(content)
                target.truncate()
    """),
    "directory-changed": 'os.chdir(os.path.join("..", "other"))',
}
# The statement run after the change, and the path it must take: the trees
# are built again from the files the engine now reads (None: the statement
# reports no pinned path of its own).
AFTER_OUTSIDE_CHANGE = [
    ("SELECT * FROM t WHERE id = 8;", "index id"),
    ("SELECT * FROM t WHERE name = 'bob';", "index name"),
    ("SELECT * FROM t WHERE id >= 2;", "index id"),
    ("UPDATE t SET age = 1 WHERE name = 'gus';", "index name"),
    ("DELETE FROM t WHERE id = 9;", "index id"),
    ("statistics count FROM t ON id WHERE id > 6;", "index id"),
    ("statistics count FROM t ON name;", None),
    ("INSERT INTO t (name, age, code) VALUES ('gus', 1, 'x');", None),
    ("INSERT INTO t (name, age, code) VALUES ('ann', 1, 'x');", None),
]
OUTSIDE_CASES = [
    pytest.param(change, statement, path, id="%s: %s" % (change, statement))
    for change in OUTSIDE_CHANGES
    for statement, path in AFTER_OUTSIDE_CHANGE
]


@pytest.mark.parametrize("change,statement,path", OUTSIDE_CASES)
def test_files_changed_from_outside_are_followed(t_base, tmp_path, change, statement, path):
    """After the table's files change behind the engine's back, a statement
    answers as the forced scan does (same result, same file effects) and as
    a fresh engine over the new files does, UNIQUE checks and STATISTICS
    included; the trees follow the new files, so pinned statements still go
    through them."""
    other = copy_of(t_base, tmp_path / "other")
    reports = run_steps(other, [step(s) for s in OTHER_WRITER])
    assert [r["result"] for r in reports] == [SUCCESS] * len(OTHER_WRITER)

    def run(forced):
        root = tmp_path / ("forced" if forced else "free")
        copy_of(other, root / "other")
        work = copy_of(t_base, root / "work")
        reports = run_steps(work, [
            step("SELECT * FROM t WHERE id = 2;"),
            {"exec": OUTSIDE_CHANGES[change]},
            step(statement, forced=forced, files=True),
            step("SELECT * FROM t;"),
        ])
        return reports[2], reports[3]

    free, free_rows = run(False)
    forced, forced_rows = run(True)
    if path:
        assert (free["path"], forced["path"]) == (path, "scan")
    assert_same_effect(free, forced, statement)
    assert free_rows["result"] == forced_rows["result"]

    fresh = run_steps(copy_of(other, tmp_path / "fresh"), [step(statement), step("SELECT * FROM t;")])
    assert [free["result"], free_rows["result"]] == [r["result"] for r in fresh]
