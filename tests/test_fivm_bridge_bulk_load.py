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


@pytest.mark.parametrize("edges", ["edges", "O'Hare", 'ro"ad', "Ro.ad"])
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


def test_names_with_quotes_reach_the_view_and_table_they_name(model):
    raw = model.con._con
    raw.execute('CREATE TABLE "we""ird"("a\'b" BIGINT, tgt BIGINT, W DOUBLE)')
    raw.execute(
        "SELECT marlo_create_incremental_view_recursive(?, ?, ?, 'tropical');",
        ["v'1", '"id" BIGINT', 'SELECT e."tgt" FROM "v\'1" AS p JOIN "we""ird" AS e ON e."a\'b" = p."id"'],
    ).fetchall()
    raw.execute("SELECT marlo_fivm_propagate(?, ?, 1, ?, ?);", ["v'1", "v'1", ["1"], "0.0"]).fetchall()
    raw.execute('INSERT INTO "we""ird" VALUES (1, 2, 2.5), (2, 3, 1.0)')
    assert fivm_bulk_load(model.con, "v'1", 'we"ird', payload_column="w") == 2
    assert [(k, float(v)) for k, v in view_rows(raw, "v'1") if k != 1] == [(2, 2.5), (3, 3.5)]


# Values whose text differs between DuckDB's CAST(... AS VARCHAR) and the host's rendering, and some that
# do not; each edge row carries one. A row must be sent as the same text by every road that sends it, or a
# later delete of it names a row the view never had.
VALUES = [
    ("BOOLEAN", "true"),
    ("TIMESTAMP", "TIMESTAMP '2024-01-02 03:04:05.5'"),
    ("TIME", "TIME '01:02:03.25'"),
    ("REAL", "0.1"),
    ("DOUBLE", "1e20"),
    ("DECIMAL(9,3)", "1.5"),
    ("INTERVAL", "INTERVAL 1 DAY"),
    ("BLOB", "'\\xAA'::BLOB"),
    ("INTEGER", "NULL"),
    ("VARCHAR", "'it''s \"q\"'"),
]

CLOSURE_SQL = (
    "WITH RECURSIVE r(s, t) AS (SELECT src, tgt FROM edges UNION "
    "SELECT r.s, e.tgt FROM r JOIN edges AS e ON e.src = r.t) SELECT s, t FROM r ORDER BY ALL"
)


def view_over_typed_edges(model, sql_type):
    raw = model.con._con
    raw.execute("CREATE TABLE edges(src BIGINT, tgt BIGINT, v " + sql_type + ")")
    raw.execute(
        "SELECT marlo_create_incremental_view_recursive(?, ?, ?, 'boolean');",
        [REACH, '"src" BIGINT, "tgt" BIGINT',
         'SELECT p."src", e."tgt" FROM "__fivm__reach" AS p JOIN "edges" AS e ON e."src" = p."tgt"'],
    ).fetchall()
    raw.execute("SELECT marlo_add_incremental_view_rule(?, ?);", [REACH, 'SELECT "src", "tgt" FROM "edges"']).fetchall()
    return raw


def assert_view_is_the_closure(raw, step):
    assert [row[:2] for row in view_rows(raw)] == raw.execute(CLOSURE_SQL).fetchall(), step


@pytest.mark.parametrize("sql_type, literal", VALUES, ids=[v[0] for v in VALUES])
def test_rows_loaded_in_bulk_leave_the_view_when_written_through_the_connection(model, sql_type, literal):
    raw = view_over_typed_edges(model, sql_type)
    raw.execute(f"INSERT INTO edges VALUES (1, 2, {literal}), (2, 3, {literal}), (3, 4, {literal})")
    assert fivm_bulk_load(model.con, REACH, "edges") == 3
    assert_view_is_the_closure(raw, "loaded")
    for step in ("DELETE FROM edges WHERE src = 2", "UPDATE edges SET tgt = 1 WHERE src = 3"):
        model.con.execute(step)
        assert_view_is_the_closure(raw, step)
    # Edges (1, 2) and (3, 1) are left.
    assert [row[:2] for row in view_rows(raw)] == [(1, 2), (3, 1), (3, 2)]


@pytest.mark.filterwarnings("ignore:marlo. F-IVM view")
@pytest.mark.parametrize("sql_type, literal", VALUES, ids=[v[0] for v in VALUES])
def test_rows_written_without_being_captured_leave_the_view_when_deleted(model, sql_type, literal):
    # A comment keeps a write from being captured (run with RETURNING); sql() and executemany() of such a
    # write pass straight through. The view must still follow each, and take the captured deletes after.
    raw = view_over_typed_edges(model, sql_type)
    model.con.execute(f"INSERT INTO edges VALUES (1, 2, {literal}) -- first")
    model.con.sql(f"INSERT INTO edges (v, tgt, src) VALUES ({literal}, 3, 2) /* second */")
    model.con.executemany(f"INSERT INTO edges VALUES (?, ?, {literal}) -- third", [(3, 4), (4, 5)])
    assert_view_is_the_closure(raw, "inserted")
    for step in ("DELETE FROM edges WHERE src = 3", "DELETE FROM edges WHERE src = 2"):
        model.con.execute(step)
        assert_view_is_the_closure(raw, step)
    model.con.sql("DELETE FROM edges WHERE src >= 4 -- a range")
    assert [row[:2] for row in view_rows(raw)] == [(1, 2)]
