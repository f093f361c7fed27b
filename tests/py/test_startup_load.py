"""Start-up loads everything or says why: a batch writer that cannot be
opened, a data file cut short, a catalog whose "tables" is not an array, a
symbol stored as text and a table name too long for the file system."""

import json
import os

import pytest

from conftest import SUCCESS, T_SETUP, error_envelope, tick_packet

CATALOG = ("db", "d.tovel.db")
CREATE_Q = "CREATE HFT TABLE q (bid DOUBLE PRECISION 8, ask DOUBLE PRECISION 8) SYMBOL 7;"
ALL_ROWS = ('[{"age":"30","id":"1","name":"ann"},{"age":"41","id":"2","name":"bob"},'
            '{"age":"25","id":"3","name":"cy"}]')


def edit_catalog(engine, change):
    with open(engine.path(*CATALOG)) as f:
        document = json.load(f)
    change(document[0])
    with open(engine.path(*CATALOG), "w") as f:
        json.dump(document, f)


def test_a_writer_that_cannot_be_opened_is_reported_and_the_rest_loads(engine):
    # The tick table comes first in the catalog, the relational table after
    # it; q's data file is a directory at the next start.
    setup = ["CREATE DATABASE d;", "USE d;", CREATE_Q, "ENABLE BATCH WRITING ON TABLE 'q' TICKS 1;"]
    setup += T_SETUP[2:]
    assert engine.run(setup).results == [SUCCESS] * len(setup)
    data = engine.path("db", "tables", "d", "q.data")
    os.unlink(data)
    os.mkdir(data)

    run = engine.run(["SELECT * FROM t;", {"send": [tick_packet(7, 1, 2)]}, {"await_feed": {"packets": 1}},
                      "FETCH TICKS FROM HFT SYMBOL 7;"])
    assert run.results[0] == ALL_ROWS
    assert run.results[3] == '[{"bid":1,"ask":2}]'
    assert ("batch writing of table q is off: its file ./db/tables/d/q.data could not be opened for writing "
            "(open failed); ENABLE BATCH WRITING turns it on again") in run.stderr_of(-1), run.stderr

    # Once the file can be opened, ENABLE BATCH WRITING turns it on again.
    os.rmdir(data)
    run = engine.run(["ENABLE BATCH WRITING ON TABLE 'q' TICKS 1;", {"send": [tick_packet(7, 3, 4)]},
                      {"await_file": "db/tables/d/q.data", "size": 16}])
    assert run.results[0] == SUCCESS
    assert run.results[2] == 16


def test_a_tick_table_without_batch_writing_opens_no_writer(engine):
    # Its data file being a directory does not matter: nothing writes to it.
    setup = ["CREATE DATABASE d;", "USE d;", CREATE_Q] + T_SETUP[2:]
    assert engine.run(setup).results == [SUCCESS] * len(setup)
    data = engine.path("db", "tables", "d", "q.data")
    os.unlink(data)
    os.mkdir(data)
    run = engine.run(["SELECT * FROM t;"])
    assert run.results == [ALL_ROWS]
    assert "batch writing" not in run.stderr


def test_a_data_file_cut_short_is_damage_named_in_every_answer(engine):
    assert engine.run(T_SETUP).results == [SUCCESS] * len(T_SETUP)
    # .data holds "30ann41bob25cy": cut inside the third row's values.
    path = engine.path("db", "tables", "d", "t.data")
    os.truncate(path, 10)
    damaged = ("table file ./db/tables/d/t.data is damaged: record 2 has its values at bytes %s "
               "but the file holds 10 bytes")
    message = damaged % "10..12"  # age, the first stored column

    run = engine.run(["SELECT * FROM t;", "SELECT * FROM t WHERE id = 1;", "DELETE FROM t WHERE age = 25;",
                      "UPDATE t SET age = 1 WHERE name = 'cy';"])
    assert run.results == [error_envelope(message), '[{"age":"30","id":"1","name":"ann"}]',
                           error_envelope(message), error_envelope(damaged % "12..14")]
    # The start-up vacuum leaves the table as it is and says why.
    assert "table t not vacuumed: " + message in run.stderr_of(-1), run.stderr
    assert os.path.getsize(path) == 10


def test_a_catalog_whose_tables_is_not_an_array_is_not_written_over(engine):
    assert engine.run(T_SETUP).results == [SUCCESS] * len(T_SETUP)
    edit_catalog(engine, lambda root: root.update(tables={"t": 1}))
    before = engine.read(*CATALOG)
    refused = ('the catalog ./db/d.tovel.db is damaged: its "tables" member is not an array; '
               'it is left as it is')
    run = engine.run(["CREATE TABLE n (id INT PRIMARY KEY);", CREATE_Q.replace("q (", "h (")])
    assert run.results == [error_envelope(refused), "Error\n"]
    assert "Error: " + refused in run.stderr_of(1)
    assert engine.read(*CATALOG) == before


@pytest.mark.parametrize("text", ["7", " 7", "+7"])
def test_a_symbol_stored_as_text_is_read_in_base_10(engine, text):
    setup = ["CREATE DATABASE d;", "USE d;", CREATE_Q]
    assert engine.run(setup).results == [SUCCESS] * len(setup)

    def as_text(root):
        root["tables"][0]["symbol"] = text
    edit_catalog(engine, as_text)
    run = engine.run([{"send": [tick_packet(7, 4, 5)]}, {"await_feed": {"packets": 1}},
                      "FETCH TICKS FROM HFT SYMBOL 7;", "ENABLE BATCH WRITING ON TABLE 'q' TICKS 1;",
                      {"send": [tick_packet(7, 6, 7)]}, {"await_file": "db/tables/d/q.data", "size": 16}])
    assert run.results[2] == '[{"bid":4,"ask":5}]'
    assert run.results[3] == SUCCESS
    assert run.results[5] == 16


@pytest.mark.parametrize("statement,answer", [
    ("CREATE TABLE %s (id INT PRIMARY KEY);", "envelope"),
    ("CREATE HFT TABLE %s (bid DOUBLE PRECISION 8) SYMBOL 9;", "Error\n"),
], ids=["relational", "tick"])
def test_a_table_name_too_long_for_the_file_system_is_refused_clearly(engine, statement, answer):
    # ".delete.new" is the longest name a table's files add: 255 - 11.
    message = "table name too long: 245 bytes, at most 244 (the table's file names must fit the file system)"
    run = engine.run(["CREATE DATABASE d;", "USE d;", statement % ("n" * 245), statement % ("m" * 244)])
    assert run.results[2] == (error_envelope(message) if answer == "envelope" else answer)
    if answer != "envelope":
        assert "Error: " + message in run.stderr_of(2)
    assert run.results[3] == SUCCESS
    assert [t["name"] for t in json.loads(engine.read(*CATALOG, mode="r"))[0]["tables"]] == ["m" * 244]
