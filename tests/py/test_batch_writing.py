"""Batch writing of tick rows through the engine: ENABLE BATCH WRITING, the
records the packet parser appends to a tick table's .data file, and the
interval kept in the catalog across a restart.

A record is written on the packet parser thread after FETCH FEED has counted
its packet, so the scenarios wait for the file's size (bounded) rather than
for the counter alone."""

import json
import struct

import pytest

from conftest import SUCCESS, error_envelope, tick_packet

SETUP = ["CREATE DATABASE d;", "USE d;"]
DATA = "db/tables/d/t.data"
CATALOG = ("db", "d.tovel.db")
SYMBOL = 3
CREATE_T = "CREATE HFT TABLE t (bid DOUBLE PRECISION 8, ask DOUBLE PRECISION 8) SYMBOL 3"


def enable(table, ticks):
    return "ENABLE BATCH WRITING ON TABLE '%s' TICKS %d;" % (table, ticks)


def row(n, top):
    """The values packet number n carries: two columns, then the four
    top-of-book words when the table has them."""
    return (10 * n, -n) + ((n, n + 1, n + 2, n + 3) if top else ())


def packets(numbers, top=False, symbol=SYMBOL):
    return {"send": [tick_packet(symbol, *row(n, top)) for n in numbers]}


def await_size(size, path=DATA):
    return {"await_file": path, "size": size}


def records(data, words):
    """The file as records of `words` native 64-bit integers."""
    assert len(data) % (8 * words) == 0, len(data)
    values = struct.unpack("=%dq" % (len(data) // 8), data)
    return [values[i:i + words] for i in range(0, len(values), words)]


def catalog_table(engine, name):
    root = json.loads(engine.read(*CATALOG, mode="r"))[0]
    return next(t for t in root["tables"] if t["name"] == name)


def enable_output(ticks, table="t", writer=True):
    """What the dispatcher and the statement print for a tick table."""
    out = "the ticks is %d and tableName is %s./db/d.tovel.db\n" % (ticks, table)
    out += "storage symbol and ticks is %d %d\n" % (SYMBOL, ticks)
    if writer:
        out += "[BATCH_WRITER] Initializing IoUringQueue for ./db/tables/d/t.data (Symbol %d)\n" % SYMBOL
    return out


@pytest.mark.parametrize("top", [False, True], ids=["without_top", "with_top"])
def test_every_fifth_packet_appends_the_newest_row(engine, top):
    words = 6 if top else 2
    run = engine.run(SETUP + [
        CREATE_T + (" TOP" if top else ";"),
        enable("t", 5),
        packets(range(1, 11), top),
        {"await_feed": {"packets": 10}},
        await_size(2 * 8 * words),
    ])
    assert run.results[3] == SUCCESS
    assert run.stdout_of(3) == enable_output(5)
    assert run.results[6] == 2 * 8 * words
    assert records(engine.read(DATA), words) == [row(5, top), row(10, top)]
    assert catalog_table(engine, "t")["ticks"] == 5


def test_ticks_zero_keeps_the_interval_but_writes_nothing(engine):
    # Packets are applied in order: once the second table's record is on
    # disk, every packet of the first has been through the hook.
    run = engine.run(SETUP + [
        CREATE_T + ";",
        "CREATE HFT TABLE s (x DOUBLE PRECISION 8, y DOUBLE PRECISION 8) SYMBOL 4;",
        enable("t", 0),
        enable("s", 1),
        packets(range(1, 11)),
        packets([11], symbol=4),
        await_size(16, "db/tables/d/s.data"),
    ])
    assert run.results[4] == SUCCESS
    assert run.results[8] == 16
    assert engine.read(DATA) == b""
    assert catalog_table(engine, "t")["ticks"] == 0


def test_a_relational_table_gets_ticks_in_its_catalog_record_and_no_writer(engine):
    run = engine.run(SETUP + [
        "CREATE TABLE r (id INT PRIMARY KEY, name VARCHAR(5));",
        enable("r", 7),
    ])
    assert run.results[3] == SUCCESS
    assert run.stdout_of(3) == "the ticks is 7 and tableName is r./db/d.tovel.db\n"
    assert catalog_table(engine, "r")["ticks"] == 7
    assert engine.read("db", "tables", "d", "r.data") == b""


def test_enabling_twice_keeps_one_writer_and_the_second_interval(engine):
    run = engine.run(SETUP + [
        CREATE_T + ";",
        enable("t", 5),
        enable("t", 2),
        packets(range(1, 5)),
        {"await_feed": {"packets": 4}},
        await_size(32),
    ])
    assert run.results[3:5] == [SUCCESS, SUCCESS]
    assert run.stdout_of(3) == enable_output(5)
    assert run.stdout_of(4) == enable_output(2, writer=False)
    assert records(engine.read(DATA), 2) == [row(2, False), row(4, False)]
    assert catalog_table(engine, "t")["ticks"] == 2


def test_a_name_that_is_no_table_fails_and_changes_nothing(engine):
    engine.run(SETUP + [CREATE_T + ";"])
    before = engine.read(*CATALOG)
    # Names match byte for byte: 'T' is not t.
    run = engine.run([enable("nope", 5), enable("T", 5)])
    assert run.results == [error_envelope("no table named nope in database d"),
                           error_envelope("no table named T in database d")]
    assert run.stdout_of(0) == "the ticks is 5 and tableName is nope./db/d.tovel.db\n"
    assert run.stdout_of(1) == "the ticks is 5 and tableName is T./db/d.tovel.db\n"
    assert engine.read(*CATALOG) == before


def test_without_a_current_database_the_statement_fails(engine):
    run = engine.run([enable("t", 5)])
    assert run.results == [error_envelope("the file ./db/.tovel.db does not exist")]


def test_after_a_restart_the_interval_comes_from_the_catalog_and_records_append(engine):
    engine.run(SETUP + [
        CREATE_T + ";",
        enable("t", 5),
        packets(range(1, 6)),
        await_size(16),
    ])
    assert records(engine.read(DATA), 2) == [row(5, False)]

    run = engine.run([
        packets(range(6, 16)),
        {"await_feed": {"packets": 10}},
        await_size(48),
    ])
    assert run.results[2] == 48
    assert records(engine.read(DATA), 2) == [row(5, False), row(10, False), row(15, False)]


def test_a_data_file_deleted_while_packets_flow_is_created_again(engine):
    run = engine.run(SETUP + [
        CREATE_T + ";",
        enable("t", 5),
        packets(range(1, 6)),
        await_size(16),
        {"remove": DATA},
        packets(range(6, 11)),
        await_size(16),
    ])
    assert run.results[5] == 16
    assert run.results[8] == 16
    assert records(engine.read(DATA), 2) == [row(10, False)]


def test_partial_batch_record_is_written_over_not_shifted_past(engine):
    # A batch record cut short by an earlier run: the next records start
    # where it started, so every record reads back whole.
    import krune
    assert engine.run(["CREATE DATABASE d;", "USE d;",
                       "CREATE HFT TABLE q (bid DOUBLE PRECISION 64, ask DOUBLE PRECISION 64) SYMBOL 7;",
                       "ENABLE BATCH WRITING ON TABLE 'q' TICKS 1;",
                       {"send": [tick_packet(7, 1, 2)]},
                       {"await_file": "db/tables/d/q.data", "size": 16}]).results[:4] == [SUCCESS] * 4
    with open(engine.path("db", "tables", "d", "q.data"), "ab") as f:
        f.write(b"\x07" * 5)
    engine.run([{"send": [tick_packet(7, 3, 4), tick_packet(7, 5, 6)]},
                {"await_file": "db/tables/d/q.data", "size": 48}])
    assert len(engine.read("db", "tables", "d", "q.data")) == 48
    ticks = krune.read_ticks(engine.cwd, "d", "q")
    assert ticks.to_pydict() == {"bid": [1, 3, 5], "ask": [2, 4, 6]}


def test_a_record_that_cannot_be_written_is_reported_with_its_table_and_file(engine):
    # Past 32 bytes the file cannot grow: the third record fails. Packets are
    # applied in order, so once the fourth is counted the third's line is out.
    run = engine.run(SETUP + [
        CREATE_T + ";",
        enable("t", 1),
        packets([1, 2]),
        await_size(32),
        {"file_size_limit": 32},
        packets([3, 4]),
        {"await_feed": {"packets": 4}},
        {"file_size_limit": None},
    ])
    assert run.results[5] == 32
    lost = "batch record of table t not written to ./db/tables/d/t.data: write failed\n"
    assert run.stderr.count(lost) >= 1, run.stderr[-2000:]
    assert records(engine.read(DATA), 2) == [row(1, False), row(2, False)]
