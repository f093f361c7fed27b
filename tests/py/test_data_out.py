"""Data out: krune.read_table and krune.read_ticks over files an engine
process wrote, the export command, and what damaged files and a running
engine do to the readers.

The engine runs in its own process (the `engine` fixture); the readers run in
this one, on the files left in the test's directory, with no engine."""

import json
import os
import re
import struct
import subprocess
import sys
import textwrap
import time

import duckdb
import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.ipc as ipc
import pyarrow.parquet as pq
import pytest

import krune
from conftest import SUCCESS, engine_env, tick_packet

SETUP = ["CREATE DATABASE d;", "USE d;"]
TABLE = "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(40), age INT, note VARCHAR(40));"


def insert(name, age, note="n"):
    quote = lambda v: ('"%s"' % v) if "'" in v else ("'%s'" % v)  # noqa: E731
    return "INSERT INTO t (name, age, note) VALUES (%s, %s, %s);" % (quote(name), age, quote(note))


def select_rows(answer):
    """SELECT *'s JSON answer as rows of texts."""
    return json.loads(answer)


def as_texts(table):
    """read_table's rows as SELECT * shows them: every value as its text."""
    return [{k: v if isinstance(v, str) else str(v) for k, v in row.items()} for row in table.to_pylist()]


# ---------------------------------------------------------------- read_table

ROUND_TRIPS = {
    # name: (statements after CREATE TABLE, restart before SELECT, age type)
    "quotes_backslashes_and_non_ascii": ([
        insert("it's", 1, 'say "hi"'),
        insert("back\\slash\\", 2, "tab\there"),
        insert("Zürich ✓ 東京", 3, ""),
        insert("", 4, '\\"'),
    ], False, pa.int64()),
    "deletes_and_updates": ([
        insert("a", 10), insert("b", 20), insert("c", 30), insert("d", 40),
        "DELETE FROM t WHERE name = 'b';",
        "UPDATE t SET age = 31 WHERE name = 'c';",   # c moves to a new row ID
        "UPDATE t SET note = 'x' WHERE age > 5;",    # every live row moves again
        "DELETE FROM t WHERE id = 7;",
    ], False, pa.int64()),
    # After the start-up vacuum row IDs no longer follow record numbers, and
    # the next row's delete byte lies past the record count.
    "after_vacuum": ([
        insert("a", 1), insert("b", 2), insert("c", 3),
        "DELETE FROM t WHERE name = 'b';",
    ], True, pa.int64()),
    "int_column_with_text": ([
        insert("a", 1), insert("b", "'007'"), insert("c", "'-5'"),
    ], False, pa.string()),
    "int_column_with_an_empty_value": ([insert("a", 1), insert("b", "''")], False, pa.string()),
    "int_column_with_negative_and_64_bit_values": ([
        insert("a", "'-9223372036854775808'"), insert("b", 9223372036854775807), insert("c", 0),
    ], False, pa.int64()),
    "every_row_deleted": ([insert("a", 1), "DELETE FROM t;"], False, pa.int64()),
    "no_rows": ([], False, pa.int64()),
}


@pytest.mark.parametrize("case", list(ROUND_TRIPS), ids=list(ROUND_TRIPS))
def test_read_table_gives_what_select_star_answers(engine, case):
    statements, restart, age_type = ROUND_TRIPS[case]
    # The last run's SELECT sees the files as that run leaves them (a later
    # start would vacuum them).
    if restart:
        engine.run(SETUP + [TABLE] + statements)
        run = engine.run([insert("e", 5), "DELETE FROM t WHERE name = 'c';", "SELECT * FROM t;"])
    else:
        run = engine.run(SETUP + [TABLE] + statements + ["SELECT * FROM t;"])
    assert all(r == SUCCESS for r in run.results[:-1]), run.results
    select = run.results[-1]

    table = krune.read_table(engine.cwd, "d", "t")
    assert table.column_names == ["id", "name", "age", "note"]
    assert table.schema.types == [pa.int64(), pa.string(), age_type, pa.string()]
    assert as_texts(table) == select_rows(select)


def test_a_table_without_primary_key_has_no_row_id_column(engine):
    engine.run(SETUP + [
        "CREATE TABLE p (b VARCHAR(5), a INT);",
        "INSERT INTO p (b, a) VALUES ('x', 1);",
        "INSERT INTO p (a, b) VALUES (2, 'y');",
    ])
    table = krune.read_table(engine.cwd, "d", "p")
    assert table.to_pydict() == {"b": ["x", "y"], "a": [1, 2]}


def test_a_value_that_is_not_utf8_reads_as_binary(engine):
    engine.run(SETUP + [TABLE, b"INSERT INTO t (name, age, note) VALUES ('\xff\xfe', 1, 'ok');"])
    table = krune.read_table(engine.cwd, "d", "t")
    assert table.schema.field("name").type == pa.binary()
    assert table.column("name").to_pylist() == [b"\xff\xfe"]
    assert table.column("note").to_pylist() == ["ok"]


# ---------------------------------------------------------------- read_ticks

TICKS = "CREATE HFT TABLE q (price DOUBLE PRECISION 8, size DOUBLE PRECISION 8, side DOUBLE PRECISION 8) SYMBOL 5"
TICK_DATA = "db/tables/d/q.data"


def tick_row(n, top):
    return (1000 + n, -n, n * n) + ((n, n + 1, -n, 7) if top else ())


def tick_run(engine, count, top, ticks=1):
    width = 3 + 4 * top
    engine.run(SETUP + [
        TICKS + (" TOP" if top else ";"),
        "ENABLE BATCH WRITING ON TABLE 'q' TICKS %d;" % ticks,
        {"send": [tick_packet(5, *tick_row(n, top)) for n in range(1, count + 1)]},
        {"await_file": TICK_DATA, "size": 8 * width * (count // ticks), "timeout": 20},
    ])


@pytest.mark.parametrize("top", [False, True], ids=["without_top", "with_top"])
def test_read_ticks_gives_the_values_sent(engine, top):
    tick_run(engine, 200, top)
    table = krune.read_ticks(engine.cwd, "d", "q")
    names = ["price", "size", "side"] + (["top0", "top1", "top2", "top3"] if top else [])
    assert table.column_names == names
    assert all(t == pa.int64() for t in table.schema.types)
    assert [tuple(r.values()) for r in table.to_pylist()] == [tick_row(n, top) for n in range(1, 201)]


def test_a_trailing_partial_tick_record_is_left_out(engine):
    tick_run(engine, 3, False)
    with open(engine.path(TICK_DATA), "ab") as f:
        f.write(struct.pack("=q", 99) + b"\x01\x02")
    assert krune.read_ticks(engine.cwd, "d", "q").column("price").to_pylist() == [1001, 1002, 1003]


def test_a_tick_table_without_records_is_empty(engine):
    engine.run(SETUP + [TICKS + ";"])
    table = krune.read_ticks(engine.cwd, "d", "q")
    assert (table.num_rows, table.column_names) == (0, ["price", "size", "side"])


# ---------------------------------------------------------------- errors

def damage(path, how):
    data = open(path, "rb").read()
    with open(path, "wb") as f:
        f.write(how(data))


# t's records are 56 bytes: the row ID, then (start, end) of age, name and
# note, each 8 bytes.
DAMAGE = {
    # name: (file under db/, change (None: remove it), reader, table, message fragment)
    "index_cut_inside_a_record": ("tables/d/t.index", lambda b: b[:-5], "read_table", "t", "cut short"),
    "data_file_cut_short": ("tables/d/t.data", lambda b: b[:-3], "read_table", "t", "places a value at bytes"),
    "offset_past_the_data": ("tables/d/t.index", lambda b: b[:72] + struct.pack("=q", 10**9) + b[80:],
                             "read_table", "t", "record 1 (row ID 2) places a value at bytes"),
    "end_before_start": ("tables/d/t.index", lambda b: b[:32] + struct.pack("=q", 0) + b[40:],
                         "read_table", "t", "record 0 (row ID 1) places a value at bytes 2 to 0"),
    "row_ids_out_of_order": ("tables/d/t.index", lambda b: b[:56] + struct.pack("=q", 1) + b[64:],
                             "read_table", "t", "record 1 has row ID 1"),
    "index_file_missing": ("tables/d/t.index", None, "read_table", "t", "has no index file"),
    "catalog_not_json": ("d.tovel.db", lambda b: b"{tables: nope", "read_table", "t", "not readable"),
    "catalog_nested_too_deep": ("d.tovel.db", lambda b: b"[" * 200000, "read_table", "t", "not readable"),
    "catalog_without_tables": ("d.tovel.db", lambda b: b'[{"name": "d"}]', "read_table", "t",
                               "no list of tables"),
    "tick_data_file_missing": ("tables/d/q.data", None, "read_ticks", "q", "has no data file"),
}


@pytest.fixture
def small_tables(engine):
    """t: 3 rows of 3 stored columns; q: a tick table without records."""
    engine.run(SETUP + [TABLE, insert("ann", 30), insert("bob", 41), insert("cy", 25), TICKS + ";"])
    return engine


@pytest.mark.parametrize("case", list(DAMAGE), ids=list(DAMAGE))
def test_a_damaged_file_is_a_read_error(small_tables, case):
    name, change, reader, table, fragment = DAMAGE[case]
    path = small_tables.path("db", *name.split("/"))
    if change is None:
        os.unlink(path)
    else:
        damage(path, change)
    with pytest.raises(krune.ReadError, match=re.escape(fragment)):
        getattr(krune, reader)(small_tables.cwd, "d", table)


@pytest.mark.parametrize(("reader", "database", "table", "fragment"), [
    ("read_table", "nope", "t", "no database 'nope'"),
    ("read_table", "d", "nope", "no table 'nope' in database 'd'"),
    ("read_table", "../d", "t", "is not a database name"),
    ("read_ticks", "d", "t", "relational table"),
    ("read_table", "d", "q", "tick table"),
])
def test_unknown_names_and_the_wrong_kind_are_read_errors(small_tables, reader, database, table, fragment):
    with pytest.raises(krune.ReadError, match=fragment):
        getattr(krune, reader)(small_tables.cwd, database, table)


# ---------------------------------------------------------------- reading in chunks
# The readers take the files a chunk of records at a time; what they answer
# does not depend on where the chunks end.

@pytest.mark.parametrize("chunk", [1, 2, 3])
def test_chunked_reads_give_the_same_tables(engine, monkeypatch, chunk):
    tick_run(engine, 7, True)
    engine.run([TABLE, insert("a", 1), insert("b", "'07'"), insert("c", 3), insert("d", 4),
                "DELETE FROM t WHERE name = 'c';", "UPDATE t SET note = 'x' WHERE name = 'a';"])
    whole_table = krune.read_table(engine.cwd, "d", "t")
    whole_ticks = krune.read_ticks(engine.cwd, "d", "q")
    assert whole_table.schema.field("age").type == pa.string()  # '07' is live text

    from krune import readers
    monkeypatch.setattr(readers, "TABLE_CHUNK_RECORDS", chunk)
    monkeypatch.setattr(readers, "TICK_CHUNK_RECORDS", chunk)
    assert krune.read_table(engine.cwd, "d", "t").equals(whole_table)
    assert krune.read_ticks(engine.cwd, "d", "q").equals(whole_ticks)
    for batches, whole in [(readers.table_batches(engine.cwd, "d", "t", chunk), whole_table),
                           (readers.tick_batches(engine.cwd, "d", "q", chunk), whole_ticks)]:
        schema, rows, parts = batches
        parts = list(parts)
        assert rows == whole.num_rows and [p.num_rows for p in parts[:-1]] == [chunk] * (len(parts) - 1)
        assert 0 < parts[-1].num_rows <= chunk
        assert pa.Table.from_batches(parts, schema=schema).equals(whole)


@pytest.mark.parametrize("case", ["offset_past_the_data", "row_ids_out_of_order", "data_file_cut_short"])
def test_damage_is_found_whatever_the_chunk(small_tables, monkeypatch, case):
    from krune import readers
    monkeypatch.setattr(readers, "TABLE_CHUNK_RECORDS", 1)
    name, change, reader, table, fragment = DAMAGE[case]
    damage(small_tables.path("db", *name.split("/")), change)
    with pytest.raises(krune.ReadError, match=re.escape(fragment)):
        krune.read_table(small_tables.cwd, "d", table)


# Exports a tick table in a child process with small chunks and prints how
# far its peak resident memory rose above the peak of a warm-up export.
PEAK_RISE = textwrap.dedent(r"""
    import resource, sys
    from krune import export, readers
    readers.TICK_CHUNK_RECORDS = export.CHUNK_ROWS = 1 << 14
    peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # noqa: E731
    export.export(sys.argv[1], "d", "warm", "warm.parquet", progress=False)
    before = peak()
    export.export(sys.argv[1], "d", "q", "q.parquet", progress=False)
    print(peak() - before)
""")


def test_exporting_a_tick_file_reads_it_in_bounded_memory(engine):
    engine.run(SETUP + [TICKS + ";", TICKS.replace("q (", "warm (").replace("SYMBOL 5", "SYMBOL 6") + ";"])
    records = 3_000_000  # 72 MB of three-column records
    values = np.arange(3 * records, dtype=np.int64).reshape(records, 3)
    values.tofile(engine.path(TICK_DATA))
    values[:1000].tofile(engine.path("db", "tables", "d", "warm.data"))
    proc = subprocess.run([sys.executable, "-c", PEAK_RISE, engine.cwd], cwd=engine.cwd, env=engine_env(),
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    # A reader mapping the whole file (as before) rose by about 45 MB here.
    assert int(proc.stdout) < 16 * 2**20, int(proc.stdout)
    assert pq.read_table(engine.path("q.parquet")).column("side").to_numpy()[-1] == values[-1, 2]


# ---------------------------------------------------------------- concurrent appends

APPENDER = textwrap.dedent(r"""
    import os, socket, struct, sys, time
    import krune
    k = krune.Kestrune()
    k.init()
    ok = '{"suceess" : true}'
    for s in ["CREATE DATABASE d;", "USE d;",
              "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20), gen INT);",
              "CREATE HFT TABLE q (a DOUBLE PRECISION 8, b DOUBLE PRECISION 8, c DOUBLE PRECISION 8) SYMBOL 5;",
              "ENABLE BATCH WRITING ON TABLE 'q' TICKS 1;"] + [
              "INSERT INTO t (name, gen) VALUES ('r%d', 0);" % i for i in range(40)]:
        assert k.execute(s) == ok, s
    port = int(os.environ["KRUNE_UDP_PORT"])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    open("ready", "w").close()
    deadline = time.monotonic() + 60
    n = 0
    while not os.path.exists("stop") and time.monotonic() < deadline:
        n += 1
        for m in range(20 * n - 19, 20 * n + 1):
            sock.sendto(struct.pack(">4q", 5, m, 2 * m, -m), ("127.0.0.1", port))
        # Each UPDATE moves a row to a new row ID; each INSERT adds one.
        assert k.execute("UPDATE t SET gen = %d WHERE name = 'r%d';" % (n, n % 40)) == ok
        assert k.execute("INSERT INTO t (name, gen) VALUES ('x%d', %d);" % (n, n)) == ok
        time.sleep(0.001)
    open("statements", "w").write(str(n))
""")


def test_reading_while_an_engine_appends_sees_whole_records_and_rows(tmp_path):
    errors = open(tmp_path / "stderr.txt", "wb")
    proc = subprocess.Popen([sys.executable, "-c", APPENDER], cwd=str(tmp_path), env=engine_env(),
                            stdout=subprocess.DEVNULL, stderr=errors)
    stderr = lambda: (tmp_path / "stderr.txt").read_text(errors="replace")[-3000:]  # noqa: E731
    try:
        deadline = time.monotonic() + 30
        while not (tmp_path / "ready").exists():
            assert proc.poll() is None and time.monotonic() < deadline, stderr()
            time.sleep(0.01)
        reads, previous_ticks, previous_inserted = 0, 0, 0
        end = time.monotonic() + 3
        while time.monotonic() < end or reads < 20:
            ticks = krune.read_ticks(str(tmp_path), "d", "q").to_pydict()
            a = np.array(ticks["a"])
            # Every record whole: its three values come from one packet.
            assert (np.array(ticks["b"]) == 2 * a).all() and (np.array(ticks["c"]) == -a).all()
            assert (np.diff(a) > 0).all() and len(a) >= previous_ticks
            previous_ticks = len(a)

            rows = krune.read_table(str(tmp_path), "d", "t").to_pydict()
            names = rows["name"]
            # Every row once: an UPDATE moving a row never shows it twice or not at all.
            assert len(names) == len(set(names)), sorted(n for n in names if names.count(n) > 1)
            assert {"r%d" % i for i in range(40)} <= set(names)
            inserted = sum(n.startswith("x") for n in names)
            assert inserted >= previous_inserted
            previous_inserted = inserted
            reads += 1
            assert proc.poll() is None, stderr()
        (tmp_path / "stop").touch()
        assert proc.wait(timeout=30) == 0, stderr()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        errors.close()
    statements = int((tmp_path / "statements").read_text())
    assert statements > 0 and previous_ticks > 0
    final = krune.read_table(str(tmp_path), "d", "t")
    assert final.num_rows == 40 + statements


# ---------------------------------------------------------------- export

def export(cwd, *args):
    return subprocess.run([sys.executable, "-m", "krune", "export", "--dir", str(cwd), *args],
                          cwd=str(cwd), env=engine_env(), capture_output=True, text=True, timeout=120)


def read_back(path):
    if path.endswith(".parquet"):
        return pq.read_table(path)
    if path.endswith(".arrow"):
        with ipc.open_file(path) as f:
            return f.read_all()
    return pacsv.read_csv(path)


@pytest.mark.parametrize("extension", [".parquet", ".arrow", ".csv"])
@pytest.mark.parametrize("table", ["t", "q"])
def test_export_writes_the_format_its_extension_names(engine, extension, table):
    tick_run(engine, 50, True)
    engine.run([TABLE, insert("it's", 1, 'a "b"'), insert("Zürich", 2), "DELETE FROM t WHERE id = 1;"])
    out = engine.path("out" + extension)
    proc = export(engine.cwd, "d", table, out)
    assert proc.returncode == 0, proc.stderr
    expected = (krune.read_ticks if table == "q" else krune.read_table)(engine.cwd, "d", table)
    assert read_back(out).to_pylist() == expected.to_pylist()
    if extension == ".parquet":
        assert pq.ParquetFile(out).metadata.row_group(0).column(0).compression == "ZSTD"
    assert [f for f in os.listdir(engine.cwd) if f.endswith(".part")] == []


def test_duckdb_reads_the_exported_parquet_with_the_same_count_and_sums(engine):
    tick_run(engine, 500, False)
    out = engine.path("ticks.parquet")
    assert export(engine.cwd, "d", "q", out).returncode == 0
    rows = [tick_row(n, False) for n in range(1, 501)]
    got = duckdb.connect().execute(
        "SELECT count(*), sum(price), sum(size), sum(side), avg(price) FROM '%s'" % out).fetchone()
    assert got == (500, sum(r[0] for r in rows), sum(r[1] for r in rows), sum(r[2] for r in rows),
                   sum(r[0] for r in rows) / 500)
    frame = pq.read_table(out).to_pandas()
    assert list(frame.columns) == ["price", "size", "side"] and int(frame["size"].sum()) == -125250


@pytest.mark.parametrize(("args", "fragment"), [
    (["d", "t", "out.xlsx"], "cannot tell the format of out.xlsx"),
    (["d", "nope", "out.parquet"], "no table 'nope' in database 'd'"),
    (["nope", "t", "out.csv"], "no database 'nope'"),
    (["d", "t"], "the following arguments are required: out"),
])
def test_export_errors_are_clear_and_leave_no_file(small_tables, args, fragment):
    before = sorted(os.listdir(small_tables.cwd))
    proc = export(small_tables.cwd, *args)
    assert proc.returncode != 0
    assert fragment in proc.stderr
    assert "Traceback" not in proc.stderr
    assert sorted(os.listdir(small_tables.cwd)) == before
