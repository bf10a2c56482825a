"""Seeding a registered incremental view from the rows its base table already holds."""
from __future__ import annotations

import duckdb
import pytest

from tolvin_duckdb import Model
from tolvin_duckdb.fivm import fivm_bulk_load

REACH = "__fivm__reach"


@pytest.fixture
def model():
    return Model()


def boolean_view(con, edges="edges"):
    q = '"' + edges.replace('"', '""') + '"'
    con.execute("CREATE TABLE " + q + "(src BIGINT, tgt BIGINT)")
    con.execute(
        "SELECT marlo_create_incremental_view_recursive(?, ?, ?, 'boolean');",
        [REACH, '"src" BIGINT, "tgt" BIGINT',
         'SELECT p."src", e."tgt" FROM "__fivm__reach" AS p JOIN ' + q + ' AS e ON e."src" = p."tgt"'],
    ).fetchall()
    con.execute("SELECT marlo_add_incremental_view_rule(?, ?);", [REACH, 'SELECT "src", "tgt" FROM ' + q]).fetchall()
    return q


def view_rows(con, name=REACH):
    return con.execute("SELECT * FROM marlo_fivm_view(?) ORDER BY ALL", [name]).fetchall()


@pytest.mark.parametrize("edges", ["edges", "O'Hare"])
def test_boolean_view_receives_every_stored_row(model, edges):
    # Straight to the database, past the proxy: rows the view has never been told about.
    raw = model.con._con
    q = boolean_view(raw, edges)
    assert fivm_bulk_load(model.con, REACH, edges) == 0
    raw.execute("INSERT INTO " + q + " VALUES (1, 2), (2, 3), (3, 4)")
    assert view_rows(raw) == []
    assert fivm_bulk_load(model.con, REACH, edges) == 3
    assert view_rows(raw) == [
        (1, 2, "true"), (1, 3, "true"), (1, 4, "true"), (2, 3, "true"), (2, 4, "true"), (3, 4, "true"),
    ]


def test_weighted_view_takes_the_payload_column_in_any_case(model):
    raw = model.con._con
    raw.execute("CREATE TABLE road(src BIGINT, tgt BIGINT, Cost DOUBLE)")
    raw.execute(
        "SELECT marlo_create_incremental_view_recursive(?, ?, ?, ?);",
        ["__fivm__node__dist", '"id" BIGINT',
         'SELECT e."tgt" FROM "__fivm__node__dist" AS p1 JOIN "road" AS e ON e."src" = p1."id"', "tropical"],
    ).fetchall()
    raw.execute("SELECT marlo_fivm_propagate(?, ?, 1, ?, ?);", ["__fivm__node__dist"] * 2 + [["1"], "0.0"]).fetchall()
    raw.execute("INSERT INTO road VALUES (1, 2, 4.0), (2, 3, 1.5), (1, 3, 9.0)")
    assert fivm_bulk_load(raw, "__fivm__node__dist", "road", payload_column="COST") == 3
    assert [(k, float(v)) for k, v in view_rows(raw, "__fivm__node__dist") if k != 1] == [(2, 4.0), (3, 5.5)]


def test_refusals_propagate_nothing(model):
    raw = model.con._con
    boolean_view(raw)
    raw.execute("INSERT INTO edges VALUES (1, 2)")
    with pytest.raises(ValueError) as caught:
        fivm_bulk_load(model.con, REACH, "edges", payload_column="weight")
    assert str(caught.value) == "fivm_bulk_load: payload_column 'weight' is not a column of 'edges'"
    # The database itself refuses an unknown table, before anything is propagated.
    with pytest.raises(duckdb.CatalogException):
        fivm_bulk_load(model.con, REACH, "missing")
    assert view_rows(raw) == []


def test_engine_refusal_is_raised(model):
    model.con.execute("CREATE TABLE lonely(a BIGINT)")
    model.con.execute("INSERT INTO lonely VALUES (1)")
    with pytest.raises(duckdb.Error):
        fivm_bulk_load(model.con, "__fivm__nowhere", "lonely")


class Recorder:
    """A connection that answers the column listing with `columns` and records what it is asked."""

    def __init__(self, columns):
        self.sql: list[str] = []
        self.columns = columns

    def execute(self, sql):
        self.sql.append(sql)
        return self

    def fetchall(self):
        return self.columns if self.sql[-1].startswith("PRAGMA") else [(True,)] * 2


def test_statement_text():
    con = Recorder([(0, "a'b"), (1, "w")])
    assert fivm_bulk_load(con, "v'1", 'we"ird', payload_column="W") == 2
    assert con.sql == [
        'PRAGMA table_info("we""ird");',
        "SELECT marlo_fivm_propagate('v''1', 'we\"ird', 1, [CAST(\"a'b\" AS VARCHAR), CAST(\"w\" AS VARCHAR)], "
        'CAST("W" AS VARCHAR)) FROM "we""ird";',
    ]


def test_no_columns_is_refused_before_propagating():
    con = Recorder([])
    with pytest.raises(ValueError) as caught:
        fivm_bulk_load(con, "v", "t")
    assert str(caught.value) == "fivm_bulk_load: table 't' not found or has no columns"
    assert con.sql == ['PRAGMA table_info("t");']
