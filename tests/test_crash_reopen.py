"""A database file opens again after the process writing it dies, whatever it was writing.

For each kind of write a model makes (crash_workloads.py), one child process ends itself with
`os._exit` right after a seeded number of steps, and another is killed with SIGKILL at a seeded moment
while it writes. Both files are then opened with plain DuckDB (no extension loaded) and with a new
Model, and every step's rows are there whole or not at all, the steps present being the first ones.
The files are also made to replay a change of every table's columns from the log, which the pinned
DuckDB cannot do for a column whose default or generated value calls a function by its bare name.
"""
from __future__ import annotations

import os
import random
import subprocess
import sys
import time
from pathlib import Path

import duckdb
import pytest

import tolvin_duckdb as td

sys.path.insert(0, str(Path(__file__).parent))
import crash_workloads  # noqa: E402

WORKLOADS = str(Path(__file__).parent / "crash_workloads.py")
KINDS = ["declare", "literal", "frame", "define_facts", "rules", "fivm", "solve", "gnn", "tabicl"]
# Steps the "exit" child completes before it ends itself (seeded, small: each step starts a write of its own).
EXIT_STEPS = {"gnn": 1, "tabicl": 2, "solve": 2}


def _start(kind: str, path: Path, mode: str, steps: int) -> subprocess.Popen:
    # Its errors go to a file beside the database: a full pipe nobody reads would stall the writer.
    with open(str(path) + ".err", "w") as errors:
        return subprocess.Popen(
            [sys.executable, WORKLOADS, kind, str(path), mode, str(steps)],
            stdout=subprocess.PIPE,
            stderr=errors,
            text=True,
            cwd=str(path.parent),
        )


def _errors(path: Path) -> str:
    return Path(str(path) + ".err").read_text()


def _wait_for_go(proc: subprocess.Popen, path: Path) -> None:
    while True:
        line = proc.stdout.readline()
        if line.strip() == "go":
            return
        if line == "":
            proc.wait(timeout=60)
            raise AssertionError("the writer ended before it began writing:\n" + _errors(path))


def _finish(proc: subprocess.Popen, path: Path, timeout: float = 120.0) -> None:
    try:
        proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise
    assert proc.returncode == 0, _errors(path)


def _plain_rows(path: Path, sql: str) -> list:
    con = duckdb.connect(str(path))
    try:
        return con.execute(sql).fetchall()
    finally:
        con.close()


def _check_plain(path: Path, kind: str, exact_steps: int | None) -> None:
    """Opens the file with plain DuckDB; each step's rows whole or absent, the first steps present."""
    con = duckdb.connect(str(path))
    try:
        tables = [row[0] for row in con.execute("SELECT table_name FROM duckdb_tables() WHERE NOT temporary").fetchall()]
        for table in tables:
            con.execute('SELECT count(*) FROM "' + table.replace('"', '""') + '"').fetchall()
        # The shape that the log cannot replay a column change of is never written.
        assert con.execute(
            "SELECT table_name, column_name FROM duckdb_columns() WHERE column_default ILIKE '%uuid%'"
        ).fetchall() == []
        tag_sets = []
        for table, size in crash_workloads.SIZES[kind].items():
            counts = dict(con.execute(f'SELECT tag, count(*) FROM "{table}" GROUP BY tag').fetchall())
            assert all(count == size for count in counts.values()), (table, counts)
            assert set(counts) == set(range(len(counts))), (table, sorted(counts))
            if exact_steps is not None:
                assert len(counts) == exact_steps, (table, sorted(counts))
            tag_sets.append(set(counts))
        _check_kind(con, kind, tag_sets, exact_steps)
    finally:
        con.close()


def _check_kind(con: duckdb.DuckDBPyConnection, kind: str, tag_sets: list, exact_steps: int | None) -> None:
    if kind == "declare":
        # The table a step adds a column to holds the step's row once the column is there.
        columns = {row[0] for row in con.execute("SELECT column_name FROM duckdb_columns() WHERE table_name = 'pair'").fetchall()}
        tags = {row[0] for row in con.execute("SELECT tag FROM pair").fetchall()}
        assert all(f"p{tag}" in columns for tag in tags)
        ids = con.execute("SELECT id, a, b FROM pair").fetchall()
        assert all(row_id == a.replace("_", "\\_") + "_" + str(b) for row_id, a, b in ids)
        item_ids = [row[0] for row in con.execute("SELECT id FROM item").fetchall()]
        assert None not in item_ids and len(set(item_ids)) == len(item_ids)
    elif kind == "rules":
        derived = dict(con.execute("SELECT tag, count(*) FROM derived GROUP BY tag").fetchall())
        assert set(derived) <= tag_sets[0] and all(count == 3 for count in derived.values()), derived
        assert set(derived) == set(range(len(derived)))
        if exact_steps is not None:
            assert len(derived) == exact_steps
        assert con.execute("SELECT count(*) FROM derived WHERE id IS NULL").fetchone()[0] == 0
    elif kind == "fivm":
        nodes = {row[0] for row in con.execute("SELECT id FROM node").fetchall()}
        edges = con.execute("SELECT source_id, target_id FROM rel_node_edge_node").fetchall()
        assert all(b == a + 1 and a in nodes and b in nodes for a, b in edges), edges
    elif kind == "solve":
        chosen = con.execute(
            "SELECT o.chosen, j.title, c.name FROM option AS o JOIN job AS j ON o.job_id = j.title "
            "JOIN crew AS c ON o.crew_id = c.name"
        ).fetchall()
        assert len(chosen) == 12
        values = [row[0] for row in chosen]
        if any(value is not None for value in values):
            # A solution is written whole: one crew per job, at most one job per crew.
            assert None not in values
            per_job: dict = {}
            per_crew: dict = {}
            for value, job, crew in chosen:
                per_job[job] = per_job.get(job, 0) + value
                per_crew[crew] = per_crew.get(crew, 0) + value
            assert set(per_job.values()) == {1} and max(per_crew.values()) <= 1
    elif kind in ("gnn", "tabicl"):
        table = "paper" if kind == "gnn" else "customer"
        columns = {row[0] for row in con.execute(
            "SELECT column_name FROM duckdb_columns() WHERE table_name = ?", [table]).fetchall()}
        if "predictions_predicted_labels" in columns:
            filled = con.execute(
                f"SELECT count(predictions_predicted_labels), count(*) FROM {table}").fetchone()
            assert filled[0] in (0, filled[1]), filled
        for (name,) in con.execute("SELECT table_name FROM duckdb_tables() WHERE table_name LIKE 'marlo_pred_%'").fetchall():
            assert con.execute(f'SELECT count(*) FROM "{name}"').fetchone()[0] in (0, 16)


_MAIN_CONCEPT = {
    "declare": ("Item", "item"), "literal": ("Item", "item"), "frame": ("Item", "item"),
    "define_facts": ("Keyed", "keyed"), "rules": ("Source", "source"), "fivm": ("Node", "node"),
    "solve": ("Option", "option"), "gnn": ("Paper", "paper"), "tabicl": ("Customer", "customer"),
    "caller_connection": ("Item", "item"),
}


def _check_with_model(path: Path, kind: str) -> None:
    """A new Model opens the file, takes the schema declared again, and counts what plain DuckDB counts."""
    concept_name, table = _MAIN_CONCEPT[kind]
    expected = _plain_rows(path, f'SELECT count(*) FROM "{table}"')[0][0]
    m = td.Model(db_path=str(path))
    try:
        handles = crash_workloads.declare(m, kind)
        concept = handles[concept_name]
        ref = concept.ref()
        assert len(m.where(ref).select(ref).to_df()) == expected
    finally:
        m.con.close()
    # And the file opens again after the model's own session.
    _plain_rows(path, "SELECT count(*) FROM duckdb_tables()")


_PROBE = """
import duckdb, os, sys
con = duckdb.connect(sys.argv[1])
names = sys.argv[2:] or [row[0] for row in con.execute(
    "SELECT table_name FROM duckdb_tables() WHERE NOT temporary").fetchall()]
for name in names:
    con.execute('ALTER TABLE "' + name.replace('"', '""') + '" ADD COLUMN "__probe" INTEGER')
os._exit(0)
"""


def _check_column_changes_replay(path: Path, *tables: str) -> None:
    """A column added to each table (every one when none is named) and left in the log, no checkpoint
    taken, replays in plain DuckDB."""
    subprocess.run([sys.executable, "-c", _PROBE, str(path), *tables], check=True, timeout=60)
    assert _plain_rows(path, "SELECT count(*) FROM duckdb_columns() WHERE column_name = '__probe'")[0][0] > 0


@pytest.mark.parametrize("kind", KINDS)
def test_a_writer_that_dies_leaves_a_file_that_opens(kind, tmp_path):
    rng = random.Random("crash:" + kind)
    exit_steps = EXIT_STEPS.get(kind) or rng.randint(2, 6)
    exit_path, kill_path = tmp_path / "exit.duckdb", tmp_path / "kill.duckdb"
    exiting = _start(kind, exit_path, "exit", exit_steps)
    killed = _start(kind, kill_path, "kill", crash_workloads.STEPS)
    try:
        _wait_for_go(killed, kill_path)
        time.sleep(rng.uniform(0.05, 1.5))
        killed.kill()
        killed.communicate(timeout=60)
        _finish(exiting, exit_path)
    finally:
        for proc in (exiting, killed):
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    _check_plain(exit_path, kind, exit_steps)
    _check_plain(kill_path, kind, None)
    _check_with_model(kill_path, kind)
    _check_column_changes_replay(exit_path)


def test_a_callers_connection_closed_without_the_model_leaves_a_file_that_opens(tmp_path):
    path = tmp_path / "caller.duckdb"
    _finish(_start("caller_connection", path, "close", 5), path)
    _check_plain(path, "caller_connection", 5)
    _check_with_model(path, "caller_connection")
    _check_column_changes_replay(path)


# What an earlier version wrote: a uuid() default on the id of a concept without keys, and a composite id
# whose functions are named bare.
_LEGACY = [
    'CREATE TABLE item ("id" VARCHAR DEFAULT (uuid()::VARCHAR), PRIMARY KEY ("id"))',
    "ALTER TABLE item ADD COLUMN name VARCHAR",
    "ALTER TABLE item ADD COLUMN tag BIGINT",
    "INSERT INTO item (name, tag) VALUES ('old', 0)",
    'CREATE TABLE pair ("a" VARCHAR, "b" BIGINT, "id" VARCHAR GENERATED ALWAYS AS (CONCAT_WS(\'_\', '
    "replace(replace(CAST(\"a\" AS VARCHAR), '\\', '\\\\'), '_', '\\_'), "
    "replace(replace(CAST(\"b\" AS VARCHAR), '\\', '\\\\'), '_', '\\_'))), PRIMARY KEY (\"a\", \"b\"))",
    "ALTER TABLE pair ADD COLUMN flag BOOLEAN DEFAULT false",
    "INSERT INTO pair (a, b) VALUES ('x_1', 1)",
    "CHECKPOINT",
]

_LEGACY_WRITER = """
import os, sys
import tolvin_duckdb as td
from tolvin_duckdb import Integer, String
m = td.Model(db_path=sys.argv[1])
item = m.Concept("Item")
item.name = m.Property(f"{item} has {String:name}")
item.tag = m.Property(f"{item} has {Integer:tag}")
item.size = m.Property(f"{item} has {Integer:size}")
pair = m.Concept("Pair", identify_by={"a": String, "b": Integer})
pair.weight = m.Property(f"{pair} has {Integer:weight}")
m.define(item.new(name="new", tag=1, size=3), pair.new(a="y_2", b=2, weight=5))
os._exit(0)
"""


@pytest.mark.parametrize("indexed", [False, True])
def test_a_file_of_an_earlier_version_keeps_its_rows_and_opens_after_a_crash(indexed, tmp_path):
    path = tmp_path / "legacy.duckdb"
    con = duckdb.connect(str(path))
    # An index keeps the composite table from being made again: its column changes are checkpointed instead.
    for statement in _LEGACY[:-1] + (["CREATE INDEX pair_b ON pair (b)"] if indexed else []) + _LEGACY[-1:]:
        con.execute(statement)
    con.close()
    subprocess.run([sys.executable, "-c", _LEGACY_WRITER, str(path)], check=True, timeout=120,
                   capture_output=True)
    items = _plain_rows(path, "SELECT name, tag, size, id FROM item ORDER BY tag")
    assert [row[:3] for row in items] == [("old", 0, None), ("new", 1, 3)]
    assert len({row[3] for row in items}) == 2 and None not in {row[3] for row in items}
    assert _plain_rows(path, "SELECT a, b, weight, flag, id FROM pair ORDER BY b") == [
        ("x_1", 1, None, False, "x\\_1_1"),
        ("y_2", 2, 5, False, "y\\_2_2"),
    ]
    assert _plain_rows(
        path, "SELECT column_default FROM duckdb_columns() WHERE table_name = 'item' AND column_name = 'id'"
    ) == [(None,)]
    pair_id = _plain_rows(
        path, "SELECT column_default FROM duckdb_columns() WHERE table_name = 'pair' AND column_name = 'id'"
    )[0][0]
    assert ('"system"' in pair_id) != indexed
    if indexed:
        # Left with its bare names, only the package's own changes of its columns are safe (each is
        # checkpointed, as the writer's above was).
        _check_column_changes_replay(path, "item")
    else:
        _check_column_changes_replay(path)


def test_a_file_of_an_earlier_version_opened_read_only_is_read_as_it_is(tmp_path):
    path = tmp_path / "legacy.duckdb"
    con = duckdb.connect(str(path))
    for statement in _LEGACY:
        con.execute(statement)
    con.close()
    m = td.Model(db_path=str(path), config={"access_mode": "READ_ONLY"})
    try:
        item = m.Concept("Item")
        item.name = m.Property(f"{item} has {td.String:name}")
        pair = m.Concept("Pair", identify_by={"a": td.String, "b": td.Integer})
        i, p = item.ref(), pair.ref()
        assert m.where(i).select(i.name).to_df()["name"].tolist() == ["old"]
        assert m.where(p).select(p.a, p.b).to_df().values.tolist() == [["x_1", 1]]
    finally:
        m.con.close()
