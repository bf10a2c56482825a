"""The engine's edge cache and incremental-view entry points, driven through SQL on a plain DuckDB connection."""
from __future__ import annotations

import decimal
import importlib.util
import pathlib

import duckdb
import pytest

# Found without importing the package: these tests exercise the engine alone.
_PACKAGE = importlib.util.find_spec("tolvin_duckdb")
EXTENSION = pathlib.Path(_PACKAGE.origin).resolve().parent / "marlo.duckdb_extension"

pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")

EDGE_SQL = "SELECT marlo_add_edge(?, ?, ?, ?, ?)"
UNKNOWN_VIEW = 'no incremental view named "nope" exists; create it first with marlo_create_incremental_view'


def _open(threads: int = 1) -> duckdb.DuckDBPyConnection:
    con = duckdb.connect(config={"allow_unsigned_extensions": "true", "threads": threads})
    con.execute("LOAD '" + str(EXTENSION).replace("'", "''") + "';")
    return con


@pytest.fixture
def con() -> duckdb.DuckDBPyConnection:
    connection = _open()
    yield connection
    connection.close()


def edge_count(con, table: str, col1: str, col2: str) -> int:
    return con.execute("SELECT marlo_edge_cache_count(?, ?, ?)", [table, col1, col2]).fetchone()[0]


def test_parameter_form_stores_each_direction_once(con):
    # What the proxy sends for INSERT INTO e (src, dst) VALUES ('a', 'b'), sent twice over.
    for _ in range(2):
        assert con.execute(EDGE_SQL, ["e", "src", "dst", "a", "b"]).fetchall() == [(True,)]
        assert con.execute(EDGE_SQL, ["e", "dst", "src", "b", "a"]).fetchall() == [(True,)]
    assert edge_count(con, "e", "src", "dst") == 1
    assert edge_count(con, "E", "DST", "Src") == 1
    assert edge_count(con, "e", "src", "other") == 0
    assert edge_count(con, "never_seen", "a", "b") == 0
    # Values are data: another case is another edge.
    con.execute(EDGE_SQL, ["e", "src", "dst", "A", "b"]).fetchall()
    assert edge_count(con, "e", "src", "dst") == 2
    # A NULL end is no edge; it is not an error either.
    assert con.execute(EDGE_SQL, ["e", "src", "dst", None, "b"]).fetchall() == [(False,)]
    assert edge_count(con, "e", "src", "dst") == 2
    assert con.execute("SELECT marlo_edge_cache_count(NULL, 'src', 'dst')").fetchall() == [(None,)]


@pytest.mark.parametrize(
    "args, message",
    [
        ([None, "src", "dst", "a", "b"], "marlo_add_edge: the table name (argument 1) must not be NULL"),
        (["e", None, "dst", "a", "b"], "first column name (argument 2) must not be NULL"),
        (["e", "src", "", "a", "b"], "marlo_add_edge: the second column name is empty"),
    ],
)
def test_add_edge_refuses_missing_names(con, args, message):
    with pytest.raises(duckdb.Error) as caught:
        con.execute(EDGE_SQL, args).fetchall()
    assert message in str(caught.value)
    assert edge_count(con, "e", "src", "dst") == 0


def test_per_row_select_adds_every_pair_in_parallel():
    con = _open(threads=4)
    try:
        # 300k rows with 1000 distinct pairs, some with a NULL end; the loaders' frame form.
        con.execute(
            "CREATE TABLE bridge AS SELECT i % 1000 AS src, CASE WHEN i % 1000 = 7 THEN NULL ELSE (i % 1000) + 1 END AS dst "
            "FROM range(300000) t(i)"
        )
        sql = "SELECT marlo_add_edge(?, ?, ?, CAST(src AS VARCHAR), CAST(dst AS VARCHAR)) FROM bridge"
        rows = con.execute(sql, ["bridge", "src", "dst"]).fetchall()
        assert len(rows) == 300000
        assert rows.count((False,)) == 300
        assert edge_count(con, "bridge", "src", "dst") == 999
        # The proxy's literal form, WHERE-filtered, in the other direction.
        con.execute(
            "SELECT marlo_add_edge('bridge', 'dst', 'src', CAST(\"dst\" AS VARCHAR), CAST(\"src\" AS VARCHAR)) "
            "FROM bridge WHERE dst IS NOT NULL"
        ).fetchall()
        assert edge_count(con, "bridge", "dst", "src") == 999
        assert edge_count(con, "bridge", "src", "dst") == 999
    finally:
        con.close()


def test_names_that_change_from_row_to_row_reach_their_own_keys(con):
    # One statement whose rows alternate between two keys (and spellings of one of them).
    con.execute(
        "CREATE TABLE mixed AS SELECT CASE WHEN i % 3 = 0 THEN 'T1' WHEN i % 3 = 1 THEN 't2' ELSE 't1' END AS t, "
        "i AS a, i + 1 AS b FROM range(5000) t(i)"
    )
    con.execute("SELECT marlo_add_edge(t, 'x', 'y', a, b) FROM mixed").fetchall()
    expected_t1 = con.execute("SELECT count(*) FROM mixed WHERE lower(t) = 't1'").fetchone()[0]
    assert edge_count(con, "t1", "x", "y") == expected_t1
    assert edge_count(con, "t2", "x", "y") == 5000 - expected_t1


def test_edge_cache_is_per_database_and_survives_a_catalog_clear(con):
    con.execute(EDGE_SQL, ["e", "src", "dst", "a", "b"]).fetchall()
    con.execute("SELECT marlo_clear_catalog()").fetchall()
    second = con.cursor()
    assert edge_count(second, "e", "src", "dst") == 1
    other = _open()
    try:
        assert edge_count(other, "e", "src", "dst") == 0
    finally:
        other.close()


@pytest.mark.parametrize(
    "expr",
    [
        "42",
        "(-5)::TINYINT",
        "1099511627776",
        "true",
        "2.5::DOUBLE",
        "2.0::DOUBLE",
        "0.1::DOUBLE",
        "1e-05::DOUBLE",
        "1e15::DOUBLE",
        "1e16::DOUBLE",
        "-123456789.25::DOUBLE",
        "'nan'::DOUBLE",
        "0.1::FLOAT",
        "2.50::DECIMAL(3,2)",
        "-0.05::DECIMAL(4,2)",
        "123456789012.345::DECIMAL(18,3)",
    ],
)
def test_native_endpoint_stores_the_same_edge_as_its_text(con, expr):
    con.execute(f"SELECT marlo_add_edge('n', 'a', 'b', {expr}, 'x')").fetchall()
    con.execute(f"SELECT marlo_add_edge('n', 'a', 'b', CAST({expr} AS VARCHAR), 'x')").fetchall()
    assert edge_count(con, "n", "a", "b") == 1


@pytest.mark.parametrize("value", [7, 2**40, 2.5, decimal.Decimal("2.50"), False])
def test_host_values_bind_and_match_their_text(con, value):
    con.execute(EDGE_SQL, ["n", "a", "b", value, "x"]).fetchall()
    con.execute("SELECT marlo_add_edge('n', 'a', 'b', CAST(? AS VARCHAR), 'x')", [value]).fetchall()
    assert edge_count(con, "n", "a", "b") == 1


def test_unsupported_endpoint_type_asks_for_text(con):
    with pytest.raises(duckdb.Error) as caught:
        con.execute("SELECT marlo_add_edge('n', 'a', 'b', DATE '2024-01-01', 'x')").fetchall()
    assert "first value (argument 4) cannot be read from DATE; pass it as text" in str(caught.value)


@pytest.mark.parametrize("function", ["marlo_fivm_boolean_views_for_table", "marlo_fivm_views_for_table"])
@pytest.mark.parametrize("table", ["edges", "Edges", '"main"."Edges"', "no_such_table", None])
def test_view_lookups_answer_one_empty_list(con, function, table):
    assert con.execute(f"SELECT {function}(?)", [table]).fetchall() == [([],)]


def test_view_lookups_answer_one_row_per_input_row(con):
    rows = con.execute(
        "SELECT marlo_fivm_views_for_table(t), marlo_fivm_boolean_views_for_table(t) "
        "FROM (VALUES ('a'), ('b'), (NULL)) v(t)"
    ).fetchall()
    assert rows == [([], [])] * 3


@pytest.mark.parametrize(
    "sql, params",
    [
        # The proxy's Boolean propagation: values as texts, as NULLs only, or none at all.
        ("SELECT marlo_fivm_propagate(?, ?, ?, ?, 'true', false)", ["nope", "t", 1, ["1", None]]),
        ("SELECT marlo_fivm_propagate(?, ?, ?, ?, 'true', false)", ["nope", "t", -1, [None, None]]),
        ("SELECT marlo_fivm_propagate(?, ?, ?, ?, 'true', false)", ["nope", "t", 1, []]),
        ("SELECT marlo_fivm_propagate(?, ?, ?, ?, 'true', false)", ["nope", "t", 2**40, ["1"]]),
        # The proxy's weighted propagation: the weight as text, number or NULL.
        ("SELECT marlo_fivm_propagate(?, ?, ?, ?, ?, false)", ["nope", "t", 1, ["a", "b", "2.5"], "2.5"]),
        ("SELECT marlo_fivm_propagate(?, ?, ?, ?, ?, false)", ["nope", "t", -1, ["a", "b", "2"], 2.5]),
        ("SELECT marlo_fivm_propagate(?, ?, ?, ?, ?, false)", ["nope", "t", 1, ["a", "b", None], None]),
        # The bridge's seed of the view's own self-reference (five arguments).
        ("SELECT marlo_fivm_propagate(?, ?, 1, ?, ?);", ["nope", "nope", ["k"], "0"]),
        ("SELECT marlo_fivm_propagate(?, ?, 1, ?, ?)", ["nope", "nope", [1], 0]),
    ],
)
def test_propagate_binds_every_sent_form_and_refuses_an_unknown_view(con, sql, params):
    with pytest.raises(duckdb.InvalidInputException) as caught:
        con.execute(sql, params).fetchall()
    assert UNKNOWN_VIEW in str(caught.value)


def test_bulk_load_form_runs_per_row_and_refuses_an_unknown_view(con):
    con.execute("CREATE TABLE t (a INTEGER, b VARCHAR, w DOUBLE)")
    con.execute("INSERT INTO t VALUES (1, 'x', 1.5), (2, NULL, 2.0)")
    for payload in ["'true'", 'CAST("w" AS VARCHAR)']:
        sql = (
            "SELECT marlo_fivm_propagate('nope', 't', 1, [CAST(\"a\" AS VARCHAR), CAST(\"b\" AS VARCHAR), "
            "CAST(\"w\" AS VARCHAR)], " + payload + ') FROM "t";'
        )
        with pytest.raises(duckdb.InvalidInputException) as caught:
            con.execute(sql).fetchall()
        assert UNKNOWN_VIEW in str(caught.value)
    # No rows, no calls, no error.
    assert con.execute("SELECT marlo_fivm_propagate('nope', 't', 1, [a], 'true') FROM t WHERE false").fetchall() == []


@pytest.mark.parametrize(
    "call, message",
    [
        ("marlo_fivm_propagate(NULL, 't', 1, ['a'], 'true')", "the view name (argument 1) must not be NULL"),
        ("marlo_fivm_propagate('v', NULL, 1, ['a'], 'true')", "the relation (argument 2) must not be NULL"),
        ("marlo_fivm_propagate('v', 't', NULL, ['a'], 'true')", "the multiplicity (argument 3) must not be NULL"),
        ("marlo_fivm_propagate('v', 't', 1, NULL, 'true')", "the row values (argument 4) must not be NULL"),
        ("marlo_fivm_propagate('v', 't', 1, 'a', 'true')", "the row values (argument 4) must be a list"),
        (
            "marlo_fivm_propagate('v', 't', 1, [DATE '2024-01-01'], 'true', false)",
            "the element of the row values (argument 4) cannot be read from DATE; pass it as text",
        ),
        ("marlo_fivm_propagate('v', 't', 1, ['a'], [1])", "the payload (argument 5) cannot be read from a list"),
    ],
)
def test_propagate_refuses_malformed_arguments_by_position(con, call, message):
    with pytest.raises(duckdb.Error) as caught:
        con.execute("SELECT " + call).fetchall()
    assert "marlo_fivm_propagate: " + message in str(caught.value)
