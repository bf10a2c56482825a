"""The live column cache and the proxy's upkeep of it after DDL."""
from __future__ import annotations

from typing import Any

import duckdb
import pytest

from tolvin_duckdb import column_cache
from tolvin_duckdb.proxy import ConnectionProxy


class CountingModel:
    """A model stand-in that counts the statements reaching DuckDB."""

    def __init__(self, raw: duckdb.DuckDBPyConnection) -> None:
        self.statements: list[str] = []
        self.con = ConnectionProxy(raw, self)
        original = self.con.execute

        def execute(query: Any, *args: Any, **kwargs: Any) -> Any:
            self.statements.append(str(query))
            return original(query, *args, **kwargs)

        self.con.execute = execute  # type: ignore[method-assign]


@pytest.fixture
def raw() -> duckdb.DuckDBPyConnection:
    con = duckdb.connect()
    con.execute("CREATE TABLE t (a INTEGER, b VARCHAR)")
    con.execute("CREATE TABLE u (c INTEGER)")
    yield con
    con.close()


@pytest.fixture
def model(raw: duckdb.DuckDBPyConnection) -> CountingModel:
    return CountingModel(raw)


def cached(model: CountingModel) -> dict[str, list[str]]:
    return model._table_columns_cache


def test_lookup_is_cached_per_connection_and_case_insensitive(model: CountingModel, raw: duckdb.DuckDBPyConnection) -> None:
    assert column_cache.get_columns(model, "T") == ["a", "b"]
    assert column_cache.column_exists(model, "t", "B")
    assert not column_cache.column_exists(model, "t", "zzz")
    assert len(model.statements) == 1
    other = CountingModel(raw)  # a second model on the same connection shares the cache
    assert column_cache.get_columns(other, "t") == ["a", "b"]
    assert other.statements == []


@pytest.mark.parametrize(
    "table, column, expected",
    [("missing", "a", False), ("main.t", "a", False), ("t", "", False), ("t", None, False), ("", "a", False)],
)
def test_column_exists_edges(model: CountingModel, table: str, column: str | None, expected: bool) -> None:
    assert column_cache.column_exists(model, table, column) is expected


def test_absence_is_not_cached(model: CountingModel, raw: duckdb.DuckDBPyConnection) -> None:
    assert column_cache.get_columns(model, "later") is None
    raw.execute("CREATE TABLE later (z INTEGER)")
    assert column_cache.get_columns(model, "later") == ["z"]


def test_quoted_names_are_bound_not_spliced(model: CountingModel, raw: duckdb.DuckDBPyConnection) -> None:
    raw.execute('CREATE TABLE "it\'s ""x""" (q INTEGER)')
    assert column_cache.get_columns(model, 'it\'s "x"') == ["q"]


def test_same_named_tables_never_merge(model: CountingModel, raw: duckdb.DuckDBPyConnection) -> None:
    raw.execute("CREATE SCHEMA other")
    raw.execute("CREATE TABLE other.t (zzz INTEGER)")
    assert column_cache.get_columns(model, "t") == ["a", "b"]


@pytest.mark.parametrize(
    "ddl, name",
    [
        ("CREATE VIEW v AS SELECT a AS va, b FROM t", "V"),
        ("CREATE TEMP TABLE tmp (k INTEGER, \"Mixed Case\" VARCHAR)", "tmp"),
        ("CREATE TABLE g (a INTEGER, twice INTEGER GENERATED ALWAYS AS (a * 2) VIRTUAL, z VARCHAR)", "G"),
        ("ATTACH ':memory:' AS side; CREATE TABLE side.main.far (f1 INTEGER, f2 DATE)", "far"),
    ],
)
def test_columns_match_duckdb_catalog(model: CountingModel, raw: duckdb.DuckDBPyConnection, ddl: str, name: str) -> None:
    """Views, temporary tables, generated columns and attached databases list what DuckDB's catalog lists."""
    raw.execute(ddl)
    expected = [
        row[0]
        for row in raw.execute(
            "SELECT column_name FROM duckdb_columns() WHERE lower(table_name) = lower(?) ORDER BY column_index", [name]
        ).fetchall()
    ]
    assert expected
    assert column_cache.get_columns(model, name) == expected


def test_owning_table_choice() -> None:
    class Run:
        """A connection whose one statement answers `row` (fails when it is None)."""

        def __init__(self, row: tuple | None) -> None:
            self.row = row

        def execute(self, sql: str) -> "Run":
            if self.row is None:
                raise RuntimeError("no")
            return self

        def fetchall(self) -> list[tuple]:
            return [self.row]

    groups = {("db2", "main"): ["b2"], ("db1", "main"): ["b1"], ("a0", "other"): ["o"]}
    pick = column_cache._pick_owning_table
    assert pick(Run(("db2", "main")), groups) == ["b2"]
    assert pick(Run(("x", "other")), groups) == ["o"]  # the only one in the current schema
    assert pick(Run(("x", "main")), groups) == ["o"]  # two in current schema: first key overall
    assert pick(Run(None), groups) == ["o"]


def test_note_column_added(model: CountingModel) -> None:
    column_cache.note_column_added(model.con, "t", "c")  # not cached yet: no entry made
    columns = column_cache.get_columns(model, "t")
    assert columns == ["a", "b"]
    column_cache.note_column_added(model.con, "T", "A")
    column_cache.note_column_added(model.con, "t", "NewCol")
    assert columns == ["a", "b", "NewCol"]  # the list handed out earlier shows it


def test_cache_never_keeps_a_connection_alive() -> None:
    import gc
    import weakref

    raw = duckdb.connect()
    model = CountingModel(raw)
    raw.execute("CREATE TABLE t (a INTEGER)")
    column_cache.get_columns(model, "t")
    assert raw in column_cache._CACHES
    ref = weakref.ref(raw)
    raw.close()
    del model, raw
    gc.collect()
    assert ref() is None


# --- upkeep through the proxy --------------------------------------------------------------------


@pytest.mark.parametrize(
    "sql, t_after, u_after",
    [
        ("ALTER TABLE t ADD COLUMN c INTEGER; SELECT 1; DROP TABLE u", ["a", "b", "c"], None),
        ('ALTER TABLE "t" ADD "Q" INTEGER', ["a", "b", "Q"], ["c"]),
        ("ALTER TABLE t ADD PRIMARY KEY (a)", None, ["c"]),
        ("ALTER TABLE t RENAME COLUMN b TO bb", None, ["c"]),
        ("CREATE OR REPLACE TABLE u AS SELECT 1 AS x", ["a", "b"], None),
        ("ATTACH ':memory:' AS side; ALTER TABLE t ADD COLUMN c INTEGER", None, None),
        ("SET search_path = 'main'", None, None),
        ("SET threads = 2", ["a", "b"], ["c"]),
        ("RESET threads", ["a", "b"], ["c"]),
        ("ALTER TABLE main.t ADD COLUMN c INTEGER", None, None),
        ("BEGIN; COMMIT", ["a", "b"], ["c"]),
        ("BEGIN; ROLLBACK", None, None),
        (" ; ;", ["a", "b"], ["c"]),
        ("CREATE TABLE v (d VARCHAR DEFAULT 'x;DROP TABLE t'); ALTER TABLE t ADD COLUMN c INTEGER", ["a", "b", "c"], ["c"]),
    ],
)
def test_track_column_schema(model: CountingModel, sql: str, t_after: list | None, u_after: list | None) -> None:
    column_cache.get_columns(model, "t")
    column_cache.get_columns(model, "u")
    model.con.execute(sql)
    cache = cached(model)
    assert cache.get("t") == t_after
    assert cache.get("u") == u_after


def test_add_primary_key_leaves_cache_equal_to_duckdb(model: CountingModel, raw: duckdb.DuckDBPyConnection) -> None:
    column_cache.get_columns(model, "t")
    model.con.execute("ALTER TABLE t ADD PRIMARY KEY (a)")
    expected = [r[0] for r in raw.execute("SELECT column_name FROM duckdb_columns() WHERE table_name = 't' ORDER BY column_index").fetchall()]
    assert column_cache.get_columns(model, "t") == expected


def test_failed_statement_forgets_everything(model: CountingModel) -> None:
    column_cache.get_columns(model, "t")
    with pytest.raises(duckdb.Error):
        model.con.execute("ALTER TABLE t ADD COLUMN a INTEGER")
    assert cached(model) == {}


def test_model_build_adds_columns_without_catalog_queries(model: CountingModel) -> None:
    column_cache.get_columns(model, "t")
    model.statements.clear()
    for name in ("p1", "p2", "p3"):
        if not column_cache.column_exists(model, "t", name):
            model.con.execute(f"ALTER TABLE t ADD COLUMN {name} VARCHAR")
    assert all(s.startswith("ALTER") for s in model.statements)
    assert column_cache.get_columns(model, "t") == ["a", "b", "p1", "p2", "p3"]
