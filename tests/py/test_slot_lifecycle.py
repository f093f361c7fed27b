"""A tick table's life is its slot's life: DROP TABLE and DROP DATABASE free
the slot and close its batch writer, a table created again writes into its
new file, and a table taking over a slot held by another takes it whole.
Each case runs while packets flow with batch writing on.

Packets are applied in order, one at a time: once a control table's record
(slot 4, batch writing every packet) is on disk, every packet sent before it
has been through the packet parser."""

import json
import os
import struct

import pytest

from conftest import SUCCESS, error_envelope, tick_packet

import krune

CREATE_T2 = "CREATE HFT TABLE t (bid DOUBLE PRECISION 8, ask DOUBLE PRECISION 8) SYMBOL 3;"
CREATE_U3 = "CREATE HFT TABLE u (a DOUBLE PRECISION 8, b DOUBLE PRECISION 8, c DOUBLE PRECISION 8) SYMBOL 3;"
CREATE_T3 = CREATE_T2.replace("ask DOUBLE PRECISION 8)", "ask DOUBLE PRECISION 8, last DOUBLE PRECISION 8)")
# The control table, in database e so that DROP DATABASE d leaves it.
CONTROL = ["CREATE DATABASE e;", "USE e;",
           "CREATE HFT TABLE c (x DOUBLE PRECISION 8) SYMBOL 4;",
           "ENABLE BATCH WRITING ON TABLE 'c' TICKS 1;"]
CONTROL_DATA = "db/tables/e/c.data"
SETUP = CONTROL + ["CREATE DATABASE d;", "USE d;", CREATE_T2, "ENABLE BATCH WRITING ON TABLE 't' TICKS 1;"]


def send(symbol, rows):
    return {"send": [tick_packet(symbol, *row) for row in rows]}


def fence(n):
    """The n-th packet to the control table, and the wait for its record:
    every packet sent before it has been applied."""
    return [send(4, [(n,)]), {"await_file": CONTROL_DATA, "size": 8 * n}]


def records(data, words):
    assert len(data) % (8 * words) == 0, len(data)
    values = struct.unpack("=%dq" % (len(data) // 8), data)
    return [values[i:i + words] for i in range(0, len(values), words)]


def no_slot(symbol):
    return error_envelope("no tick table has symbol %d" % symbol)


def catalog_tables(engine, database):
    return json.loads(engine.read("db", database + ".tovel.db", mode="r"))[0]["tables"]


T_ROWS = [(10, -1), (20, -2), (30, -3)]
NEW_ROWS = [(7, 8, 9), (17, 18, 19)]
FETCH3 = "FETCH TICKS FROM HFT SYMBOL 3 LIMIT 1;"
GONE = None


# statements: run after SETUP and t's first three packets; packets: then sent
# to symbol 3; files: what each file holds afterwards, (words per record,
# records) or GONE; fetched: FETCH TICKS of symbol 3 afterwards; ticks:
# read_ticks of each table; restarted: after a restart and one more packet
# (the first of `packets`), the files that grew and FETCH TICKS' answer.
CASES = {
    "drop_table": dict(
        statements=["DROP TABLE t;"],
        packets=[(40, -4), (50, -5)],
        files={"db/tables/d/t.data": GONE},
        fetched=no_slot(3),
        ticks={},
        restarted=({}, no_slot(3))),
    "drop_database": dict(
        statements=["DROP DATABASE d;"],
        packets=[(40, -4), (50, -5)],
        files={"db/tables/d/t.data": GONE, "db/tables/d": GONE},
        fetched=no_slot(3),
        ticks={},
        restarted=({}, no_slot(3))),
    "create_again_with_another_shape": dict(
        statements=["DROP TABLE t;", CREATE_T3, "ENABLE BATCH WRITING ON TABLE 't' TICKS 1;"],
        packets=NEW_ROWS,
        files={"db/tables/d/t.data": (3, NEW_ROWS)},
        fetched='[{"bid":17,"ask":18,"last":19}]',
        ticks={"t": {"bid": [7, 17], "ask": [8, 18], "last": [9, 19]}},
        restarted=({"db/tables/d/t.data": (3, NEW_ROWS + NEW_ROWS[:1])}, '[{"bid":7,"ask":8,"last":9}]')),
    "take_over_by_a_table_of_three_columns": dict(
        # The take-over keeps the slot's interval: u writes from its first
        # packet, into its own file, with its own record length.
        statements=[CREATE_U3],
        packets=NEW_ROWS,
        files={"db/tables/d/t.data": (2, T_ROWS), "db/tables/d/u.data": (3, NEW_ROWS)},
        fetched='[{"a":17,"b":18,"c":19}]',
        ticks={"t": {"bid": [10, 20, 30], "ask": [-1, -2, -3]},
               "u": {"a": [7, 17], "b": [8, 18], "c": [9, 19]}},
        restarted=({"db/tables/d/u.data": (3, NEW_ROWS + NEW_ROWS[:1])}, '[{"a":7,"b":8,"c":9}]')),
}


def assert_files(engine, files):
    for path, expected in files.items():
        if expected is GONE:
            assert not os.path.exists(engine.path(path)), path
        else:
            words, rows = expected
            assert records(engine.read(path), words) == rows, path


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_the_slot_follows_the_table_while_packets_flow(engine, case):
    c = CASES[case]
    statements = c["statements"]
    run = engine.run(SETUP + [send(3, T_ROWS)] + fence(1) + statements + [send(3, c["packets"])] + fence(2)
                     + [FETCH3])
    first = len(SETUP) + 3
    assert run.results[:len(SETUP)] == [SUCCESS] * len(SETUP)
    assert run.results[first:first + len(statements)] == [SUCCESS] * len(statements), run.stderr
    assert run.results[-1] == c["fetched"]
    assert_files(engine, c["files"])
    for table, columns in c["ticks"].items():
        assert krune.read_ticks(engine.cwd, "d", table).to_pydict() == columns

    # A new process binds the slot to the same table: the next packet goes
    # where the last ones went. (USE e binds the control table's slot.)
    grown, fetched = c["restarted"]
    run = engine.run(["USE e;", send(3, c["packets"][:1])] + fence(3) + [FETCH3])
    assert run.results[-1] == fetched
    assert_files(engine, dict(c["files"], **grown))


def test_a_take_over_closes_the_old_tables_writer_and_refuses_enabling_it(engine):
    run = engine.run(SETUP + [send(3, T_ROWS)] + fence(1) + [
        CREATE_U3,
        "ENABLE BATCH WRITING ON TABLE 't' TICKS 1;",
        send(3, [(1, 2, 3)]),
    ] + fence(2))
    assert run.results[len(SETUP) + 4] == error_envelope(
        "table t no longer holds symbol 3: another table took that slot over")
    assert records(engine.read("db/tables/d/t.data"), 2) == T_ROWS
    assert records(engine.read("db/tables/d/u.data"), 3) == [(1, 2, 3)]
    # The new table's record carries the interval it took over.
    assert [(t["name"], t["symbol"], t.get("ticks")) for t in catalog_tables(engine, "d")] == [
        ("t", 3, 1), ("u", 3, 1)]


def test_dropping_the_table_that_lost_its_slot_leaves_the_slot_to_the_new_one(engine):
    run = engine.run(SETUP + [send(3, T_ROWS)] + fence(1) + [CREATE_U3, "DROP TABLE t;",
                                                             send(3, [(1, 2, 3)])] + fence(2) + [FETCH3])
    assert run.results[-1] == '[{"a":1,"b":2,"c":3}]'
    assert not os.path.exists(engine.path("db/tables/d/t.data"))
    assert records(engine.read("db/tables/d/u.data"), 3) == [(1, 2, 3)]
