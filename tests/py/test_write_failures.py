"""Statements whose writes fail part-way (a full disk, shown here with a file
size limit in the engine's process): the statement reports the failure, the
rows are as before (or, for DELETE, as far as the disk took the change), and
the index trees agree with the files, so UNIQUE and STATISTICS stay right."""

import os

from conftest import SUCCESS, T_SETUP, error_envelope

SETUP = T_SETUP
ALL_ROWS = ('[{"age":"30","id":"1","name":"ann"},{"age":"41","id":"2","name":"bob"},'
            '{"age":"25","id":"3","name":"cy"}]')


def limit(size):
    return {"file_size_limit": size}


def table_files(engine):
    folder = engine.path("db", "tables", "d")
    return sorted(os.listdir(folder))


def test_update_whose_appends_fail_leaves_every_row_as_it_was(engine):
    run = engine.run(SETUP + [
        limit(16),  # the intent record fits, the new values do not
        "UPDATE t SET name = 'zed' WHERE id = 1;",
        limit(None),
        "SELECT * FROM t;",
        "INSERT INTO t (name, age) VALUES ('ann', 1);",
        "INSERT INTO t (name, age) VALUES ('zed', 2);",
        "statistics count FROM t ON name",
    ])
    n = len(SETUP)
    assert run.results[n + 1] == error_envelope("Failed to write column data to data file")
    assert run.results[n + 3:] == [
        ALL_ROWS,
        error_envelope("duplicate value for unique column name"),
        SUCCESS,
        "COUNT(name) = 4",
    ]
    assert table_files(engine) == ["t.data", "t.delete", "t.index"]
    restart = engine.run(["SELECT name FROM t;"])
    assert restart.results == ['[{"name":"ann"},{"name":"bob"},{"name":"cy"},{"name":"zed"}]']


def test_delete_whose_flags_cannot_be_written_reports_the_failure(engine):
    run = engine.run(SETUP + [
        limit(1),  # the first flag byte fits, the others do not
        "DELETE FROM t;",
        limit(None),
        "SELECT name FROM t;",
        "INSERT INTO t (name, age) VALUES ('bob', 1);",
        "INSERT INTO t (name, age) VALUES ('ann', 2);",
    ])
    n = len(SETUP)
    assert run.results[n + 1] == error_envelope("Failed to write delete file")
    assert run.results[n + 3:] == [
        '[{"name":"bob"},{"name":"cy"}]',
        error_envelope("duplicate value for unique column name"),
        SUCCESS,
    ]


def test_indexes_rebuilt_at_use_hold_live_rows_only(engine):
    run = engine.run(SETUP + [
        "DELETE FROM t WHERE name = 'ann';",
        "UPDATE t SET name = 'bo' WHERE name = 'bob';",
        "USE d;",
        "statistics count FROM t ON id",
        "statistics count FROM t ON name",
        "INSERT INTO t (name, age) VALUES ('ann', 1);",
        "INSERT INTO t (name, age) VALUES ('bob', 1);",
        "INSERT INTO t (name, age) VALUES ('bo', 1);",
    ])
    assert run.results[len(SETUP):] == [
        SUCCESS, SUCCESS, SUCCESS,
        "COUNT(id) = 2", "COUNT(name) = 2",
        SUCCESS, SUCCESS,
        error_envelope("duplicate value for unique column name"),
    ]
