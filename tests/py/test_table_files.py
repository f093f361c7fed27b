"""The three files of a relational table, byte for byte: the index records
(row ID and one start/end pair per stored column, signed 64-bit little
endian), the concatenated value texts and the delete flags."""

import json
import os
import struct

import pytest

from conftest import SUCCESS, error_envelope, run_plan_script

SETUP = ["CREATE DATABASE d;", "USE d;"]


def table_path(table, suffix):
    return os.path.join("db", "tables", "d", table + suffix)


def read_files(engine, table):
    return tuple(engine.read(table_path(table, s)) for s in (".index", ".data", ".delete"))


def records(index, k):
    """The index file cut into records of 1 + 2k integers."""
    length = 8 + 16 * k
    assert len(index) % length == 0, "index file of %d bytes is not whole %d-byte records" % (
        len(index), length)
    return [struct.unpack("<%dq" % (1 + 2 * k), index[i:i + length])
            for i in range(0, len(index), length)]


def run_ok(engine, statements):
    run = engine.run(statements)
    assert run.results == [SUCCESS] * len(statements), run.results
    return run


def test_first_and_second_insert(engine):
    run_ok(engine, SETUP + [
        "CREATE TABLE t (id INT PRIMARY KEY, age INT, name VARCHAR);",
        "INSERT INTO t (age, name) VALUES (30, 'ann');",
    ])
    index, data, delete = read_files(engine, "t")
    assert len(index) == 40
    assert index == struct.pack("<5q", 1, 0, 2, 2, 5)
    assert data == b"30ann"
    assert delete == b"\x00"

    run_ok(engine, ["INSERT INTO t (name, age) VALUES ('bo', 41);"])
    index, data, delete = read_files(engine, "t")
    assert records(index, 2) == [(1, 0, 2, 2, 5), (2, 5, 7, 7, 9)]
    assert data == b"30ann41bo"
    assert delete == b"\x00\x00"


def test_tables_start_with_three_empty_files(engine):
    run_ok(engine, SETUP + ["CREATE TABLE t (id INT PRIMARY KEY, age INT, name VARCHAR);"])
    assert read_files(engine, "t") == (b"", b"", b"")
    assert engine.run(["SELECT * FROM t;"]).results == ["[]"]


def test_stored_columns_are_sorted_by_name_and_key_is_not_stored(engine):
    run_ok(engine, SETUP + [
        "CREATE TABLE t (zeta VARCHAR(5), id INT PRIMARY KEY, alpha INT, mid VARCHAR);",
        "INSERT INTO t (mid, zeta, alpha) VALUES ('m', 'z', 12);",
    ])
    index, data, _ = read_files(engine, "t")
    assert records(index, 3) == [(1, 0, 2, 2, 3, 3, 4)]
    assert data == b"12mz"
    assert engine.run(["SELECT * FROM t;"]).results == [
        '[{"alpha":"12","id":"1","mid":"m","zeta":"z"}]']


def test_table_without_primary_key_stores_every_column(engine):
    run_ok(engine, SETUP + [
        "CREATE TABLE n (b VARCHAR, a INT);",
        "INSERT INTO n (b, a) VALUES ('x', 5);",
        "INSERT INTO n (a, b) VALUES (6, 'yy');",
    ])
    index, data, delete = read_files(engine, "n")
    assert len(index) == 80
    assert records(index, 2) == [(1, 0, 1, 1, 2), (2, 2, 3, 3, 5)]
    assert data == b"5x6yy"
    assert delete == b"\x00\x00"
    run = engine.run(["SELECT * FROM n;", "INSERT INTO n (a) VALUES (1);"])
    assert run.results == [
        '[{"a":"5","b":"x"},{"a":"6","b":"yy"}]',
        error_envelope("the given column size does not match with the actual column size"),
    ]
    assert read_files(engine, "n")[0] == index


# (literal as written in INSERT, bytes stored in the data file)
STORED_TEXTS = [
    ("'ann'", b"ann"),
    ("30", b"30"),
    ("3.75", b"3.75"),
    ("''", b""),
    ('""', b""),
    ("'-7'", b"-7"),
    ("'007'", b"007"),
    ("'MiXed Case'", b"MiXed Case"),
    ("'say \"hi\"'", b'say "hi"'),
    ('"it\'s"', b"it's"),
    ("'back\\slash'", b"back\\slash"),
    ("'tab\there'", b"tab\there"),
]


@pytest.mark.parametrize("literal,stored", STORED_TEXTS, ids=[s[0] for s in STORED_TEXTS])
def test_value_texts_are_stored_as_written(engine, literal, stored):
    run_ok(engine, SETUP + [
        "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR, w VARCHAR);",
        "INSERT INTO t (w, v) VALUES ('end', %s);" % literal,
    ])
    index, data, _ = read_files(engine, "t")
    n = len(stored)
    assert records(index, 2) == [(1, 0, n, n, n + 3)]
    assert data == stored + b"end"
    result = engine.run(["SELECT v FROM t;"]).results[0]
    assert json.loads(result) == [{"v": stored.decode()}]


def test_row_ids_continue_after_vacuum_and_delete_byte_lands_at_record_number(engine):
    run_ok(engine, SETUP + [
        "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR);",
        "INSERT INTO t (name) VALUES ('a');",
        "INSERT INTO t (name) VALUES ('b');",
        "INSERT INTO t (name) VALUES ('c');",
        "DELETE FROM t WHERE id = 2;",
    ])
    assert read_files(engine, "t")[2] == b"\x00\x01\x00"
    # The restart's vacuum pass drops record 1; IDs are kept. Row 4's record
    # is number 2, and its delete byte is written there (not at id - 1 = 3),
    # so .delete stays one byte per record; DELETE flags that byte.
    run = engine.run(["INSERT INTO t (name) VALUES ('d');", "SELECT * FROM t;",
                      "DELETE FROM t WHERE id = 4;", "SELECT * FROM t;"])
    assert run.results == [
        SUCCESS,
        '[{"id":"1","name":"a"},{"id":"3","name":"c"},{"id":"4","name":"d"}]',
        SUCCESS,
        '[{"id":"1","name":"a"},{"id":"3","name":"c"}]',
    ]
    index, data, delete = read_files(engine, "t")
    assert records(index, 1) == [(1, 0, 1), (3, 1, 2), (4, 2, 3)]
    assert data == b"acd"
    assert delete == b"\x00\x00\x01"


def test_only_byte_one_marks_a_record_deleted(engine):
    run_ok(engine, SETUP + [
        "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR);",
        "INSERT INTO t (name) VALUES ('a');",
        "INSERT INTO t (name) VALUES ('b');",
        "INSERT INTO t (name) VALUES ('c');",
    ])
    assert read_files(engine, "t")[2] == b"\x00\x00\x00"
    with open(engine.path(table_path("t", ".delete")), "wb") as f:
        f.write(b"\x02\x01\xff")
    run = engine.run(["SELECT name FROM t;"])
    assert run.results == ['[{"name":"a"},{"name":"c"}]']


def test_insert_without_index_file_fails(engine):
    # No key columns, so the start-up index build does not need the file.
    run_ok(engine, SETUP + [
        "CREATE TABLE n (a VARCHAR, b INT);",
        "INSERT INTO n (a, b) VALUES ('x', 1);",
    ])
    os.unlink(engine.path(table_path("n", ".index")))
    run = engine.run(["INSERT INTO n (a, b) VALUES ('y', 2);"])
    assert run.results == [error_envelope("Table n does not exist. Create it first.")]
    assert not os.path.exists(engine.path(table_path("n", ".index")))


# Thousands of tables under a descriptor limit of 1024: the engine keeps a
# bounded number of table files open (the least recently used are closed),
# so every statement on every table works and the process keeps descriptors
# for everything else.
MANY_TABLES = r"""
import json, os, resource, sys
plan = json.load(open(sys.argv[1]))
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(plan["limit"], hard), hard))
import krune
k = krune.Kestrune()
k.init()
unexpected = []
def run(statement, expected):
    answer = k.execute(statement)
    if answer != expected and len(unexpected) < 5:
        unexpected.append([statement, answer])
n = plan["tables"]
for i in range(n):
    run("INSERT INTO t%d (v, w) VALUES ('a%d', 1);" % (i, i), plan["success"])
# Every table again, each time after all the others' descriptors.
for i in range(n):
    run("INSERT INTO t%d (v, w) VALUES ('b%d', 2);" % (i, i), plan["success"])
    run("UPDATE t%d SET w = 3 WHERE v = 'a%d';" % (i, i), plan["success"])
    run("DELETE FROM t%d WHERE w = 2;" % i, plan["success"])
for i in range(n):
    run("SELECT v, w FROM t%d;" % i, '[{"v":"a%d","w":"3"}]' % i)
descriptors = len(os.listdir("/proc/self/fd"))
spare = [open(os.devnull) for _ in range(100)]
json.dump({"unexpected": unexpected, "descriptors": descriptors}, open(sys.argv[2], "w"))
"""


def test_two_thousand_tables_under_a_descriptor_limit_of_1024(engine):
    run_ok(engine, SETUP + ["CREATE TABLE t0 (id INT PRIMARY KEY, v VARCHAR(8) UNIQUE, w INT);"])
    # The other 1,999 tables as CREATE TABLE leaves them (catalog records
    # and empty files), written directly: 2,000 catalog commits would take
    # minutes.
    document = json.loads(engine.read("db", "d.tovel.db"))
    (record,) = document[0]["tables"]
    document[0]["tables"] = [dict(record, name="t%d" % i) for i in range(2000)]
    with open(engine.path("db", "d.tovel.db"), "w") as f:
        json.dump(document, f)
    for i in range(1, 2000):
        for suffix in (".index", ".data", ".delete"):
            open(engine.path(table_path("t%d" % i, suffix)), "wb").close()
    out = run_plan_script(engine.cwd, MANY_TABLES, {"limit": 1024, "tables": 2000, "success": SUCCESS})
    assert out["unexpected"] == []
    assert out["descriptors"] <= 1024 - 100
