"""Batch records with receive times: ENABLE BATCH WRITING ... WITH
TIMESTAMPS, the 8-byte receive time at the start of each record, the
catalog's memory of the layout, and the readers and the export that give it
back as `ts`.

The engine runs in its own process (the `engine` fixture); the files are read
in this one, with no engine."""

import json
import struct
import subprocess
import sys
import time

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import krune
from conftest import SUCCESS, engine_env, error_envelope, tick_packet

SETUP = ["CREATE DATABASE d;", "USE d;",
         "CREATE HFT TABLE q (bid DOUBLE PRECISION 8, ask DOUBLE PRECISION 8) SYMBOL 5;"]
DATA = "db/tables/d/q.data"
CATALOG = ("db", "d.tovel.db")
STAMPED = "ENABLE BATCH WRITING ON TABLE 'q' TICKS 1 WITH TIMESTAMPS;"
PLAIN = "ENABLE BATCH WRITING ON TABLE 'q' TICKS 1;"


def row(n):
    return (100 + n, -n)


def send(numbers):
    return {"send": [tick_packet(5, *row(n)) for n in numbers]}


def await_records(count, stamped):
    return {"await_file": DATA, "size": count * (24 if stamped else 16), "timeout": 20}


def catalog_record(engine):
    root = json.loads(engine.read(*CATALOG, mode="r"))[0]
    return next(t for t in root["tables"] if t["name"] == "q")


def file_words(engine, words):
    data = engine.read(DATA)
    assert len(data) % (8 * words) == 0, len(data)
    values = struct.unpack("=%dq" % (len(data) // 8), data)
    return [values[i:i + words] for i in range(0, len(values), words)]


# ---------------------------------------------------------------- the statement

@pytest.mark.parametrize(("text", "answer", "stamped"), [
    (STAMPED, SUCCESS, True),
    ("enable batch writing on table 'q' ticks 1 with timestamps", SUCCESS, True),
    (PLAIN, SUCCESS, False),
    # Text after TICKS n that does not start with WITH is left unread, as before.
    ("ENABLE BATCH WRITING ON TABLE 'q' TICKS 1 timestamps;", SUCCESS, False),
    ("ENABLE BATCH WRITING ON TABLE 'q' TICKS 1 WITH;", error_envelope("Parse error: expect timestamps after with"),
     None),
    ("ENABLE BATCH WRITING ON TABLE 'q' TICKS 1 WITH TIMES;",
     error_envelope("Parse error: expect timestamps after with"), None),
    ("ENABLE BATCH WRITING ON TABLE 'q' TICKS 1 WITH 'timestamps';",
     error_envelope("Parse error: expect timestamps after with"), None),
    ("ENABLE BATCH WRITING ON TABLE 'q' WITH TIMESTAMPS;", error_envelope("Parse error: expect tokens ticks"),
     None),
], ids=["upper", "lower_no_semicolon", "without", "other_text_unread", "with_alone", "with_other_word",
        "with_a_string", "no_ticks"])
def test_the_statement_and_what_the_catalog_keeps(engine, text, answer, stamped):
    run = engine.run(SETUP + [text])
    assert run.results[-1] == answer
    record = catalog_record(engine)
    if stamped is None:
        assert "ticks" not in record and "timestamps" not in record
    else:
        assert record["ticks"] == 1
        assert record.get("timestamps") == (1 if stamped else None)


# ---------------------------------------------------------------- the records

@pytest.mark.parametrize("stamped", [False, True], ids=["without", "with_timestamps"])
def test_records_carry_increasing_receive_times_within_the_send_window(engine, stamped):
    before = time.time_ns()
    engine.run(SETUP + [STAMPED if stamped else PLAIN, send(range(1, 51)), await_records(50, stamped)])
    after = time.time_ns()
    if not stamped:
        # The layout of tables written without receive times, byte for byte.
        assert engine.read(DATA) == b"".join(struct.pack("=2q", *row(n)) for n in range(1, 51))
        assert krune.read_ticks(engine.cwd, "d", "q").column_names == ["bid", "ask"]
        return
    records = file_words(engine, 3)
    assert [r[1:] for r in records] == [row(n) for n in range(1, 51)]
    times = [r[0] for r in records]
    assert before <= times[0] and times[-1] <= after
    assert all(a <= b for a, b in zip(times, times[1:])), times

    table = krune.read_ticks(engine.cwd, "d", "q")
    assert table.column_names == ["ts", "bid", "ask"]
    assert table.schema.field("ts").type == pa.timestamp("ns", tz="UTC")
    assert table.column("ts").cast(pa.int64()).to_pylist() == times
    assert list(zip(table.column("bid").to_pylist(), table.column("ask").to_pylist())) == \
        [row(n) for n in range(1, 51)]


def test_the_layout_survives_a_restart_and_records_go_on_in_it(engine):
    engine.run(SETUP + [STAMPED, send(range(1, 4)), await_records(3, True)])
    run = engine.run([send(range(4, 7)), await_records(6, True)])
    assert run.results[-1] == 6 * 24
    records = file_words(engine, 3)
    assert [r[1:] for r in records] == [row(n) for n in range(1, 7)]
    assert all(a <= b for a, b in zip([r[0] for r in records], [r[0] for r in records][1:]))


LAYOUT_FIXED = ("table q already holds batch records %s receive times in ./db/tables/d/q.data: "
                "ENABLE BATCH WRITING on it %s")


@pytest.mark.parametrize(("first", "then", "answer"), [
    (PLAIN, STAMPED, error_envelope(LAYOUT_FIXED % ("without", "cannot add WITH TIMESTAMPS"))),
    (STAMPED, PLAIN, error_envelope(LAYOUT_FIXED % ("with", "needs WITH TIMESTAMPS"))),
    (STAMPED, STAMPED.replace("TICKS 1", "TICKS 2"), SUCCESS),
], ids=["adding_times", "dropping_times", "same_layout_new_interval"])
def test_a_file_holding_records_keeps_their_layout(engine, first, then, answer):
    stamped = first == STAMPED
    # A refused statement leaves the interval as it was (1: two more
    # records); TICKS 2 writes one.
    wanted = [row(n) for n in ((1, 2, 3, 4) if answer != SUCCESS else (1, 2, 4))]
    run = engine.run(SETUP + [first, send(range(1, 3)), await_records(2, stamped), then,
                              send(range(3, 5)), await_records(len(wanted), stamped), {"sleep": 0.1}])
    assert run.results[-4] == answer
    assert catalog_record(engine).get("timestamps") == (1 if stamped else None)
    # Every record in the file has the first layout.
    assert [r[-2:] for r in file_words(engine, 3 if stamped else 2)] == wanted


def test_an_empty_file_takes_the_new_layout(engine):
    run = engine.run(SETUP + [PLAIN, STAMPED, send(range(1, 3)), await_records(2, True)])
    assert run.results[3:5] == [SUCCESS, SUCCESS]
    assert [r[1:] for r in file_words(engine, 3)] == [row(1), row(2)]


# ---------------------------------------------------------------- export

def export(cwd, *args):
    return subprocess.run([sys.executable, "-m", "krune", "export", "--dir", str(cwd), *args],
                          cwd=str(cwd), env=engine_env(), capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize(("args", "unit"), [([], "us"), (["--ts-unit", "us"], "us"), (["--ts-unit", "ns"], "ns")],
                         ids=["default", "us", "ns"])
def test_export_writes_receive_times_in_the_unit_asked(engine, args, unit):
    engine.run(SETUP + [STAMPED, send(range(1, 21)), await_records(20, True)])
    times = [r[0] for r in file_words(engine, 3)]
    out = engine.path("q.parquet")
    proc = export(engine.cwd, *args, "d", "q", out)
    assert proc.returncode == 0, proc.stderr
    table = pq.read_table(out)
    assert table.column_names == ["ts", "bid", "ask"]
    assert table.schema.field("ts").type == pa.timestamp(unit, tz="UTC")
    divisor = 1000 if unit == "us" else 1
    assert table.column("ts").cast(pa.int64()).to_pylist() == [t // divisor for t in times]
    assert table.column("bid").to_pylist() == [row(n)[0] for n in range(1, 21)]


def test_export_refuses_an_unknown_unit(engine):
    engine.run(SETUP + [STAMPED])
    proc = export(engine.cwd, "--ts-unit", "ms", "d", "q", engine.path("q.parquet"))
    assert proc.returncode == 2 and "invalid choice: 'ms'" in proc.stderr
