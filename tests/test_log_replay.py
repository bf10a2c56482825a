"""Which column expressions DuckDB's log cannot replay a column change over, and the checkpoint that keeps such
a table's file openable when its columns change through the model's connection."""
from __future__ import annotations

import subprocess
import sys

import duckdb
import pytest

import tolvin_duckdb as td
from tolvin_duckdb.composite_key import composite_key_sql
from tolvin_duckdb.log_replay import alter_binds_expression, altered_tables, calls_bare_function

# Column definitions, each the first column of a table that then gets a row and an added column.
DEFINITIONS = [
    "x VARCHAR DEFAULT (uuid()::VARCHAR)",
    "x INTEGER DEFAULT (1 + 2)",
    "x INTEGER DEFAULT -1",
    "x INTEGER DEFAULT (-1)",
    "x DOUBLE DEFAULT 1.5",
    "x VARCHAR DEFAULT ('a' || 'b')",
    "x VARCHAR DEFAULT 'uuid()'",
    "x DATE DEFAULT DATE '2020-01-01'",
    "x INTEGER[] DEFAULT [1, 2]",
    "x BOOLEAN DEFAULT false",
    "x BOOLEAN DEFAULT (NOT true)",
    "x VARCHAR DEFAULT CAST(NULL AS VARCHAR)",
    "x VARCHAR GENERATED ALWAYS AS (CAST(z AS VARCHAR))",
    "x VARCHAR GENERATED ALWAYS AS (CONCAT_WS('_', CAST(z AS VARCHAR), 'k'))",
    "x VARCHAR GENERATED ALWAYS AS (" + composite_key_sql(["z", "z"]) + ")",
    "x INTEGER GENERATED ALWAYS AS (z + 1)",
]

_WRITER = """
import duckdb, os, sys
definitions = sys.argv[2:]
kept = []  # a connection closed would checkpoint its file
for number, definition in enumerate(definitions):
    con = duckdb.connect(os.path.join(sys.argv[1], str(number) + ".duckdb"))
    kept.append(con)
    con.execute("CREATE TABLE t (" + definition + ", z INTEGER)")
    con.execute("INSERT INTO t (z) VALUES (1)")
    con.execute("CHECKPOINT")
    con.execute("ALTER TABLE t ADD COLUMN w DOUBLE")
os._exit(0)
"""


def _replays(directory) -> list[bool]:
    subprocess.run([sys.executable, "-c", _WRITER, str(directory), *DEFINITIONS], check=True, timeout=60)
    outcomes = []
    for number in range(len(DEFINITIONS)):
        try:
            duckdb.connect(str(directory / (str(number) + ".duckdb"))).close()
            outcomes.append(True)
        except duckdb.Error:
            outcomes.append(False)
    return outcomes


def test_every_expression_the_log_cannot_replay_is_recognised(tmp_path):
    replays = dict(zip(DEFINITIONS, _replays(tmp_path)))
    # The check must hold for the expressions as DuckDB shows them.
    shown = {}
    con = duckdb.connect()
    for definition in DEFINITIONS:
        con.execute("CREATE OR REPLACE TABLE t (" + definition + ", z INTEGER)")
        shown[definition] = con.execute(
            "SELECT column_default FROM duckdb_columns() WHERE table_name = 't' AND column_name = 'x'"
        ).fetchone()[0]
    missed = [d for d in DEFINITIONS if not replays[d] and not calls_bare_function(shown[d])]
    assert missed == []
    # The package's composite id and plain constants replay, and are not taken for what does not.
    assert replays[DEFINITIONS[14]] and not calls_bare_function(shown[DEFINITIONS[14]])
    for constant in ("x INTEGER DEFAULT -1", "x DOUBLE DEFAULT 1.5", "x VARCHAR DEFAULT 'uuid()'",
                     "x BOOLEAN DEFAULT false"):
        assert replays[constant] and not calls_bare_function(shown[constant])
    # What this DuckDB cannot replay (if a later one can, the workarounds may go).
    assert not replays["x VARCHAR DEFAULT (uuid()::VARCHAR)"]
    assert not replays["x INTEGER GENERATED ALWAYS AS (z + 1)"]


@pytest.mark.parametrize(
    "text, tables",
    [
        ('ALTER TABLE "Odd ""name""" ADD COLUMN c INT', ['Odd "name"']),
        ("alter table if exists main.items add c int; SELECT 1", ["items"]),
        ("ALTER TABLE a RENAME TO b; ALTER TABLE c DROP COLUMN d", ["a", "c"]),
        ("SELECT 'ALTER TABLE x ADD c INT'", []),
        ("CREATE TABLE t (a INT)", []),
    ],
)
def test_altered_tables_are_read_from_each_statement(text, tables):
    assert altered_tables(text) == tables


def test_a_conversion_with_an_expression_is_told_from_a_plain_one():
    assert alter_binds_expression("ALTER TABLE t ALTER c TYPE VARCHAR USING concat(c, 'x')")
    assert not alter_binds_expression("ALTER TABLE t ALTER c TYPE BIGINT; SELECT 'using'")


_USER_TABLE_WRITER = """
import os, sys
import tolvin_duckdb as td
m = td.Model(db_path=sys.argv[1])
con = m.con
con.execute("CREATE TABLE log (id VARCHAR DEFAULT (uuid()::VARCHAR), note VARCHAR)")
con.execute("INSERT INTO log (note) VALUES ('first')")
con.execute("ALTER TABLE log ADD COLUMN level INTEGER")
con.execute("BEGIN")
con.execute("ALTER TABLE log ADD COLUMN source VARCHAR")
con.execute("INSERT INTO log (note, level, source) VALUES ('second', 2, 'here')")
con.execute("COMMIT")
con.begin()
con.execute("ALTER TABLE log ADD COLUMN extra INTEGER")
con.commit()
con.execute("INSERT INTO log (note) VALUES ('third')")
con.execute("CREATE TABLE plain (n INTEGER)")
con.execute("INSERT INTO plain VALUES (7)")
con.execute("ALTER TABLE plain ALTER n TYPE VARCHAR USING concat(n, '!')")
os._exit(0)
"""


def test_a_table_of_the_callers_own_making_is_checkpointed_after_its_columns_change(tmp_path):
    path = tmp_path / "user.duckdb"
    subprocess.run([sys.executable, "-c", _USER_TABLE_WRITER, str(path)], check=True, timeout=120,
                   capture_output=True)
    con = duckdb.connect(str(path))
    try:
        rows = con.execute("SELECT note, level, source, extra FROM log ORDER BY note").fetchall()
        converted = con.execute("SELECT n FROM plain").fetchall()
    finally:
        con.close()
    assert rows == [("first", None, None, None), ("second", 2, "here", None), ("third", None, None, None)]
    assert converted == [("7!",)]


@pytest.mark.parametrize("on_file", [False, True])
def test_only_a_file_database_takes_the_checkpoint(on_file, tmp_path, monkeypatch):
    from tolvin_duckdb import log_replay

    m = td.Model(db_path=str(tmp_path / "f.duckdb")) if on_file else td.Model()
    try:
        m.con.execute("CREATE TABLE log (id VARCHAR DEFAULT (uuid()::VARCHAR), note VARCHAR)")
        m.con.execute("CREATE TABLE plain (id VARCHAR, note VARCHAR)")
        taken: list = []
        monkeypatch.setattr(log_replay, "checkpoint_quietly", taken.append)
        m.con.execute("ALTER TABLE plain ADD COLUMN level INTEGER")
        m.con.execute("ALTER TABLE log ADD COLUMN level INTEGER")
        assert len(taken) == (1 if on_file else 0)
    finally:
        m.con.close()
