"""The proxy's statement road, pass-throughs and incremental-view upkeep.

The native engine's view and edge functions are stood in for by Python UDFs
on a plain DuckDB connection that record every call they receive.
"""
from __future__ import annotations

import sys
import threading
import types
import warnings
from typing import Any

import duckdb
import pytest

import tolvin_duckdb
from tolvin_duckdb import column_cache
from tolvin_duckdb.proxy import ConnectionProxy


class FakeEngine:
    """Records the calls that the proxy makes into the native extension."""

    def __init__(self, raw: duckdb.DuckDBPyConnection, propagate_arity: int = 6) -> None:
        self.boolean_views: dict[str, list[str]] = {}
        self.other_views: dict[str, list[str]] = {}
        self.failing: dict[str, type[Exception]] = {}
        self.propagations: list[tuple] = []
        self.edges: list[tuple] = []
        self.lookups: list[str] = []
        self.broken_lookup = False
        self.on_propagate: Any = None

        def boolean_lookup(table: str) -> list[str]:
            self.lookups.append(table)
            if self.broken_lookup:
                raise RuntimeError("lookup down")
            return list(self.boolean_views.get(table.lower(), []))

        def all_lookup(table: str) -> list[str]:
            return self.boolean_views.get(table.lower(), []) + self.other_views.get(table.lower(), [])

        def record(args: tuple) -> bool:
            view = args[0]
            if view in self.failing:
                raise self.failing[view]("refused " + view)
            self.propagations.append(args[:5])
            if self.on_propagate is not None:
                self.on_propagate(args)
            return True

        def propagate6(view: str, table: str, op: int, values: list, payload: str, flag: bool) -> bool:
            return record((view, table, op, values, payload))

        def propagate5(view: str, table: str, op: int, values: list, payload: str) -> bool:
            return record((view, table, op, values, payload))

        def try_propagate(view: str, table: str, op: int, values: list, payload: str) -> Any:
            # The engine answers a refusal instead of raising it.
            try:
                record((view, table, op, values, payload))
            except Exception as exc:
                return type(exc).__name__ + ": " + str(exc)
            return None

        def add_edge(table: str, c1: str, c2: str, v1: str, v2: str) -> bool:
            self.edges.append((table, c1, c2, v1, v2))
            return True

        def create_view(name: str, sql: str, semiring: str) -> bool:
            return True

        opts = {"side_effects": True, "null_handling": "special"}
        raw.create_function("marlo_fivm_boolean_views_for_table", boolean_lookup, ["VARCHAR"], "VARCHAR[]", **opts)
        raw.create_function("marlo_fivm_views_for_table", all_lookup, ["VARCHAR"], "VARCHAR[]", **opts)
        kinds = ["VARCHAR", "VARCHAR", "BIGINT", "VARCHAR[]", "VARCHAR", "BOOLEAN"][:propagate_arity]
        propagate = propagate6 if propagate_arity == 6 else propagate5
        raw.create_function("marlo_fivm_propagate", propagate, kinds, "BOOLEAN", **opts)
        raw.create_function("marlo_fivm_try_propagate", try_propagate, kinds[:5], "VARCHAR", **opts)
        raw.create_function("marlo_fivm_forget_relation", lambda v, t: True, ["VARCHAR"] * 2, "BOOLEAN", **opts)
        raw.create_function("marlo_add_edge", add_edge, ["VARCHAR"] * 5, "BOOLEAN", **opts)
        raw.create_function(
            "marlo_create_incremental_view", create_view, ["VARCHAR"] * 3, "BOOLEAN", **opts
        )
        raw.create_function("marlo_clear_catalog", lambda: True, [], "BOOLEAN", side_effects=True)

    def sent(self) -> list[tuple]:
        """Propagations as (view, table, op, values)."""
        return [p[:4] for p in self.propagations]


class FakeModel:
    """Just the model attributes the proxy reads and sets."""

    def __init__(self, raw: duckdb.DuckDBPyConnection) -> None:
        self.settles = 0
        self.settle_error: Exception | None = None
        self._evaluating_datalog = False
        self._writing_solution = False
        self._datalog_data_dirty = False
        self.datalog_dirty = False
        self.con = ConnectionProxy(raw, self)

    def flush_and_evaluate(self) -> None:
        self.settles += 1
        if self.settle_error is not None:
            raise self.settle_error


class FakeBatch:
    """A registration queue whose rows are issued through the connection given."""

    def __init__(self, rows: list[str], interrupt_after: int | None = None, failing: bool = False) -> None:
        self.rows = list(rows)
        self.issued: list[str] = []
        self.interrupt_after = interrupt_after
        self.failing = failing

    def __len__(self) -> int:
        return len(self.rows)

    def flush(self, con: Any) -> list[tuple]:
        failures = []
        while self.rows:
            if self.interrupt_after is not None and len(self.issued) == self.interrupt_after:
                raise KeyboardInterrupt
            row = self.rows.pop(0)
            try:
                con.execute("SELECT " + ("error('refused')" if self.failing else repr(row)))
            except Exception as exc:
                failures.append(("marlo_register_concept", (row,), exc))
            self.issued.append(row)
        return failures

    def absorb_unissued(self, other: "FakeBatch") -> None:
        self.rows = [r for r in other.rows if r not in self.rows] + self.rows


@pytest.fixture(autouse=True)
def queue_module(monkeypatch: pytest.MonkeyPatch) -> list[tuple]:
    """A registration-queue module that reports what the proxy hands it."""
    reported: list[tuple] = []
    fake = types.ModuleType("tolvin_duckdb.catalog_batch")

    def report_failures(failures: list, model: Any = None) -> list:
        reported.append((list(failures), model))
        return failures

    def requeue_unissued(model: Any, batch: FakeBatch) -> None:
        if not len(batch):
            return
        pending = model.__dict__.get("_pending_catalog_batch")
        if pending is None:
            model._pending_catalog_batch = batch
        else:
            pending.absorb_unissued(batch)

    fake.report_failures = report_failures  # type: ignore[attr-defined]
    fake._requeue_unissued = requeue_unissued  # type: ignore[attr-defined]
    monkeypatch.setitem(sys.modules, "tolvin_duckdb.catalog_batch", fake)
    return reported


@pytest.fixture
def raw() -> duckdb.DuckDBPyConnection:
    con = duckdb.connect()
    yield con
    con.close()


@pytest.fixture
def engine(raw: duckdb.DuckDBPyConnection) -> FakeEngine:
    return FakeEngine(raw)


@pytest.fixture
def model(raw: duckdb.DuckDBPyConnection, engine: FakeEngine) -> FakeModel:
    m = FakeModel(raw)
    raw.execute("CREATE TABLE t (x VARCHAR, y VARCHAR)")
    raw.execute("CREATE TABLE audit (n INTEGER)")
    engine.boolean_views["t"] = ["v"]
    return m


# --- settle step, dirty marks, failures ------------------------------------------------------------


def test_settle_failure_is_printed_and_statement_still_runs(model: FakeModel, capsys: pytest.CaptureFixture) -> None:
    model.settle_error = ValueError("boom")
    assert model.con.execute("SELECT 41 + 1").fetchall() == [(42,)]
    out, err = capsys.readouterr()
    assert out == "PROXY EXCEPTION: boom\n"
    assert "Traceback" in err and "ValueError: boom" in err


@pytest.mark.parametrize(
    "evaluating, writing_solution, settles, rules_dirty",
    [(False, False, 1, True), (True, False, 0, False), (False, True, 1, False)],
)
def test_write_marks_datalog_dirty(
    model: FakeModel, evaluating: bool, writing_solution: bool, settles: int, rules_dirty: bool
) -> None:
    model._evaluating_datalog = evaluating
    model._writing_solution = writing_solution
    model.con.execute("INSERT INTO audit VALUES (1)")
    assert model.settles == settles
    assert model._datalog_data_dirty is True
    assert model.datalog_dirty is rules_dirty


@pytest.mark.parametrize(
    "sql, writes",
    [
        ("CREATE TABLE u (a INT)", False),
        ("SELECT 1", False),
        ("SELECT 'insert into audit values (1)'", False),
        # A write behind a CTE, a comment or another statement changes rows as much as one led by its keyword.
        ("WITH s AS (SELECT 1 AS n) INSERT INTO audit SELECT n FROM s", True),
        ("-- note\nINSERT INTO audit VALUES (1)", True),
        ("SELECT 1; DELETE FROM audit", True),
    ],
)
def test_only_writes_mark_dirty(model: FakeModel, sql: str, writes: bool) -> None:
    model.con.execute(sql)
    assert model._datalog_data_dirty is writes and model.datalog_dirty is writes


def test_failed_write_keeps_marks_forgets_caches_and_reraises(model: FakeModel, engine: FakeEngine) -> None:
    proxy = model.con
    assert column_cache.get_columns(model, "t") == ["x", "y"]
    proxy._fivm_boolean_views_for("audit")
    with pytest.raises(duckdb.CatalogException):
        proxy.execute("INSERT INTO missing VALUES (1)")
    assert not model._datalog_data_dirty and not model.datalog_dirty
    assert "_fivm_views_memo" not in proxy.__dict__
    assert proxy._table_columns_cache == {}


# --- registration flush ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "sql, flushed",
    [
        ("CREATE TABLE u (a INTEGER)", False),
        ("ALTER TABLE t ADD COLUMN z INTEGER", False),
        ("BEGIN", True),
        ("CREATE TABLE u AS SELECT 1 AS a", True),
        ("SELECT 1", True),
    ],
)
def test_flush_skipped_only_for_schema_only_ddl(model: FakeModel, sql: str, flushed: bool) -> None:
    batch = FakeBatch(["c1", "c2"])
    model._pending_catalog_batch = batch
    model.con.execute(sql)
    assert batch.issued == (["c1", "c2"] if flushed else [])
    assert ("_pending_catalog_batch" in model.__dict__) is not flushed


def test_catalog_neutral_skips_flush_once(model: FakeModel) -> None:
    batch = FakeBatch(["c1"])
    model._pending_catalog_batch = batch
    model.con.execute_catalog_neutral("SELECT 1; SELECT 2")
    assert batch.issued == []
    model.con.execute("SELECT 1")
    assert batch.issued == ["c1"]


def test_catalog_neutral_split_text_skips_flush_in_every_part(model: FakeModel, engine: FakeEngine) -> None:
    column_cache.get_columns(model, "t")
    model.settles = 0
    batch = FakeBatch(["c1"])
    model._pending_catalog_batch = batch
    model.con.execute_catalog_neutral("INSERT INTO audit VALUES (1); INSERT INTO t VALUES ('a', 'b')")
    assert batch.issued == []
    assert model.settles == 3  # the whole text, then each part on its own
    assert engine.sent() == [("v", "t", 1, ["a", "b"])]


def test_failing_registration_does_not_fail_the_statement(model: FakeModel, queue_module: list) -> None:
    model._pending_catalog_batch = FakeBatch(["c1"], failing=True)
    assert model.con.execute("SELECT 7").fetchall() == [(7,)]
    [(failures, reported_model)] = queue_module
    assert reported_model is model and [f[1] for f in failures] == [("c1",)]


def test_interrupted_flush_puts_unissued_rows_back(model: FakeModel) -> None:
    batch = FakeBatch(["c1", "c2", "c3"], interrupt_after=1)
    model._pending_catalog_batch = batch
    with pytest.raises(KeyboardInterrupt):
        model.con.execute("SELECT 1")
    assert model._pending_catalog_batch is batch and batch.rows == ["c2", "c3"]


@pytest.mark.parametrize("name, flushed", [("commit", True), ("cursor", True), ("rollback", True), ("fetchall", False)])
def test_attribute_lookup_flushes_for_sql_capable_names(model: FakeModel, name: str, flushed: bool) -> None:
    batch = FakeBatch(["c1"])
    model._pending_catalog_batch = batch
    getattr(model.con, name)
    assert bool(batch.issued) is flushed


def test_missing_attribute_raises_after_flush(model: FakeModel) -> None:
    proxy = model.con
    proxy.__class__._SQL_PASSTHROUGHS  # class constant, no flush
    assert proxy.statement_lock() is proxy.statement_lock()
    assert callable(proxy.statement_lock)
    with pytest.raises(AttributeError):
        proxy.no_such_method


def test_proxy_without_model_runs_statements(raw: duckdb.DuckDBPyConnection, engine: FakeEngine) -> None:
    proxy = ConnectionProxy(raw, None)
    proxy.execute("CREATE TABLE w (a INT)")
    proxy.execute("INSERT INTO w VALUES (1)")
    assert proxy.execute("SELECT * FROM w").fetchall() == [(1,)]


# --- statement lock --------------------------------------------------------------------------------


def test_two_threads_never_interleave(raw: duckdb.DuckDBPyConnection) -> None:
    """A statement holds the lock from its settle step through its bookkeeping."""
    events: list[tuple[str, str]] = []
    inside = threading.Event()
    release = threading.Event()

    def probe(tag: str) -> int:
        events.append(("run", tag))
        if tag == "A":
            inside.set()
            release.wait(timeout=10)
        return 1

    raw.create_function("probe", probe, ["VARCHAR"], "INTEGER", side_effects=True)
    model = FakeModel(raw)
    original = model.flush_and_evaluate

    def settle() -> None:
        events.append(("settle", threading.current_thread().name))
        original()

    model.flush_and_evaluate = settle  # type: ignore[method-assign]
    a = threading.Thread(target=lambda: model.con.execute("SELECT probe('A')"), name="A")
    b = threading.Thread(target=lambda: model.con.execute("SELECT probe('B')"), name="B")
    a.start()
    assert inside.wait(timeout=10)
    b.start()
    b.join(timeout=0.3)
    assert b.is_alive(), "B ran while A held the statement lock"
    assert events == [("settle", "A"), ("run", "A")]
    release.set()
    a.join(timeout=10)
    b.join(timeout=10)
    assert events == [("settle", "A"), ("run", "A"), ("settle", "B"), ("run", "B")]


def test_two_threads_writing_keep_statement_and_propagation_together(
    model: FakeModel, engine: FakeEngine, raw: duckdb.DuckDBPyConnection
) -> None:
    """Each captured write is followed by its own propagation, never another thread's write."""
    log: list[str] = []

    def mark(value: str) -> str:
        log.append("write:" + value)
        return value

    raw.create_function("mark", mark, ["VARCHAR"], "VARCHAR", side_effects=True)
    engine.on_propagate = lambda args: log.append("propagate:" + args[3][0])
    proxy = model.con

    def writer(tag: str) -> None:
        for i in range(25):
            proxy.execute("INSERT INTO t SELECT mark(?), 'y'", [f"{tag}{i}"])

    threads = [threading.Thread(target=writer, args=(tag,)) for tag in "AB"]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=30)
    assert len(log) == 100
    pairs = list(zip(log[::2], log[1::2]))
    assert all(w == "write:" + p.split(":")[1] for w, p in pairs)


# --- statement split and row capture ---------------------------------------------------------------


def test_multi_statement_text_split_only_for_a_captured_write(model: FakeModel, engine: FakeEngine) -> None:
    proxy = model.con
    column_cache.get_columns(model, "t")  # so that settles count statements only
    model.settles = 0
    proxy.execute("INSERT INTO audit VALUES (1); INSERT INTO audit VALUES (2)")
    assert model.settles == 1
    result = proxy.execute("INSERT INTO audit VALUES (3); INSERT INTO t VALUES ('a', 'b')")
    assert model.settles == 4
    assert result.fetchall() == [(1,)]  # captured: the rows were read by the proxy, the caller reads the count
    assert engine.sent() == [("v", "t", 1, ["a", "b"])]
    assert proxy.execute("SELECT count(*) FROM audit").fetchall() == [(3,)]


def test_captured_insert_sends_every_returned_row(model: FakeModel, engine: FakeEngine) -> None:
    model.con.execute("INSERT INTO t VALUES ('a', NULL), ('c', 'd');")
    assert engine.sent() == [("v", "t", 1, ["a", None]), ("v", "t", 1, ["c", "d"])]
    assert all(p[4] == "true" for p in engine.propagations)


def test_captured_update_retracts_old_rows_then_asserts_new(model: FakeModel, engine: FakeEngine) -> None:
    model.con.execute("INSERT INTO t VALUES ('a', 'b'), ('c', 'd')")
    engine.propagations.clear()
    model.con.execute("UPDATE t AS q SET y = ? WHERE q.x = ?", ["z", "a"])
    assert engine.sent() == [("v", "t", -1, ["a", "b"]), ("v", "t", 1, ["a", "z"])]


def test_captured_delete_sends_the_removed_rows(model: FakeModel, engine: FakeEngine) -> None:
    model.con.execute("INSERT INTO t VALUES ('a', 'b'), ('c', 'd')")
    engine.propagations.clear()
    model.con.execute("WITH k AS (SELECT 'c' AS x) DELETE FROM t WHERE x IN (SELECT x FROM k)")
    assert engine.sent() == [("v", "t", -1, ["c", "d"])]


@pytest.mark.parametrize(
    "sql, target",
    [
        ("INSERT INTO t VALUES (1) -- c", None),
        ("INSERT INTO t VALUES ('--') ", ("t", 1, None, None)),
        ("DELETE FROM t RETURNING *", None),
        ("WITH d AS (SELECT 1) DELETE FROM t WHERE x IN (SELECT * FROM d)", ("t", -1, None, None)),
        ("INSERT OR REPLACE INTO t VALUES (1, 2)", None),
        ("INSERT OR IGNORE INTO t VALUES (1, 2)", ("t", 1, None, None)),
        ("INSERT INTO t VALUES (1, 2) ON CONFLICT DO NOTHING", ("t", 1, None, None)),
        ("INSERT INTO t VALUES (1, 2) ON CONFLICT (x) DO UPDATE SET y = 1", None),
        ("INSERT INTO s.t VALUES (1, 2)", ("t", 1, None, None)),
        ("UPDATE s.t AS q SET y = 1 WHERE q.x = 2", ("t", 0, "s", "q")),
        ("UPDATE t q SET y = 1", ("t", 0, None, "q")),
        ("UPDATE t SET y = 1", ("t", 0, None, None)),
        ("SELECT * FROM t", None),
        ("CREATE TABLE t2 (a INT)", None),
        ("INSERT INTO audit VALUES (1)", ("audit", 1, None, None)),
    ],
)
def test_returning_target(model: FakeModel, sql: str, target: tuple | None) -> None:
    got = model.con._fivm_returning_target(sql)
    if target is None:
        assert got is None
    else:
        table, op, schema, alias = target
        views = ["v"] if table == "t" else []
        assert got == (table, op, views, schema, alias)


@pytest.mark.parametrize(
    "stmt, args, expected",
    [
        ("UPDATE t SET y = ? WHERE x = ?", ([5, "a"],), [("a", "b")]),
        ("UPDATE t SET y = ? WHERE x = 'a'", ([5],), [("a", "b")]),
        ("UPDATE t SET y = 'from me' WHERE x = 'a'", (), [("a", "b")]),
        ("UPDATE t SET y = 1", (), [("a", "b"), ("c", "d")]),
        ("UPDATE t SET y = s.y FROM t AS s WHERE t.x = s.x", (), None),
        # A FROM of a subquery in SET is not the statement's own: the WHERE still picks the rows.
        ("UPDATE t SET y = (SELECT max(y) FROM t AS s WHERE s.x = ?) WHERE x = ?", (["c", "a"],), [("a", "b")]),
        ("UPDATE t SET y = ?, x = ? WHERE x = ?", ([1],), None),
    ],
)
def test_update_pre_read(model: FakeModel, stmt: str, args: tuple, expected: list | None) -> None:
    model.con.execute("INSERT INTO t VALUES ('a', 'b'), ('c', 'd')")
    rows = model.con._fivm_rows_matching_update(stmt, "t", args)
    assert (sorted(rows) if rows is not None else None) == expected


def test_upsert_runs_unchanged_and_is_reported(model: FakeModel, engine: FakeEngine, raw: duckdb.DuckDBPyConnection) -> None:
    raw.execute("CREATE TABLE k (id INTEGER PRIMARY KEY, v VARCHAR)")
    engine.boolean_views["k"] = ["kv"]
    with pytest.warns(RuntimeWarning, match="could not determine which rows"):
        model.con.execute("INSERT INTO k VALUES (1, 'a') ON CONFLICT (id) DO UPDATE SET v = 'b'")
    assert model.fivm_propagation_failures[0]["view"] == "kv"
    assert model.fivm_propagation_failures[0]["recovered"]
    # The view is sent the table's rows as they are, and nothing read from the text besides.
    assert engine.sent() == [("kv", "k", 1, ["1", "a"])]


def test_update_from_falls_back_to_text_path(model: FakeModel, engine: FakeEngine, raw: duckdb.DuckDBPyConnection) -> None:
    raw.execute("INSERT INTO t VALUES ('a', 'b')")
    with pytest.warns(RuntimeWarning):
        model.con.execute("UPDATE t SET y = s.n FROM (SELECT 'q' AS n) AS s WHERE t.x = 'a'")
    # Not read row by row: the view is sent the table's rows as they are after the update.
    assert engine.sent() == [("v", "t", 1, ["a", "q"])]
    assert raw.execute("SELECT y FROM t").fetchall() == [("q",)]


# --- the text path ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "sql, params, sent",
    [
        ("INSERT INTO t VALUES ('a', 'b')", [], [(1, ["a", "b"])]),
        ("INSERT INTO t VALUES ('a', 'b'), ('c', 'd')", [], [(1, ["a", "b"])]),
        ("INSERT INTO t (y, x) VALUES ('b', 'a')", [], [(1, ["a", "b"])]),
        ('INSERT INTO "t" ("Y", "X") VALUES (\'b\', \'a\')', [], [(1, ["a", "b"])]),
        ("INSERT INTO t (x) VALUES ('a')", [], []),
        ("INSERT INTO t VALUES ('a')", [], []),
        ("INSERT INTO t VALUES (?, ?)", [1, 2], [(1, ["1", "2"])]),
        ("INSERT INTO t VALUES ('it''s', 'c)d')", [], [(1, ["it's", "c)d"])]),
        # NULL is sent as NULL, as a captured row's NULL is; the text 'NULL' as that text.
        ("INSERT INTO t VALUES (NULL, 'b')", [], [(1, [None, "b"])]),
        ("INSERT INTO t VALUES (?, 'b')", [None], [(1, [None, "b"])]),
        ("INSERT INTO t VALUES ('NULL', 'b')", [], [(1, ["NULL", "b"])]),
        # Tokens and comments of a caller's statement: values as DuckDB reads them.
        ("INSERT INTO t VALUES (E'it\\'s, here', 'b')", [], [(1, ["it's, here", "b"])]),
        ("INSERT INTO t VALUES (E'x\\\\', 'y')", [], [(1, ["x\\", "y"])]),
        ("INSERT INTO t VALUES ($$a, (b$$, $q$c'd$q$)", [], [(1, ["a, (b", "c'd"])]),
        ("INSERT INTO t VALUES ('a', -- the second, later\n 'b')", [], [(1, ["a", "b"])]),
        ("INSERT INTO t VALUES ('a' /* , 'z' */, 'b')", [], [(1, ["a", "b"])]),
        ("UPDATE t SET y = E'b\\'c' WHERE x = 'a'", [], [(1, ["a", "b'c"])]),
        ("UPDATE t SET y = $$b, c$$ WHERE x = 'a' AND y = 'z'", [], [(1, ["a", "b, c"])]),
        ("INSERT INTO t VALUES ('a', 'b'", [], []),
        ("INSERT INTO s.t VALUES ('a', 'b')", [], []),
        ("DELETE FROM t WHERE x = 'a' AND y = 'b'", [], [(-1, ["a", "b"])]),
        ("DELETE FROM t WHERE x = 'a'", [], []),
        ("DELETE FROM t WHERE x = 'a' OR y = 'b'", [], []),
        ("UPDATE t SET y = ? WHERE x = ?", ["b", "a"], [(1, ["a", "b"])]),
        ("UPDATE t SET x = 'z' WHERE x = 'a' AND y = 'b'", [], [(1, ["z", "b"])]),
        ("UPDATE t SET y = s.y FROM s WHERE t.x = s.x", [], []),
        ("SELECT * FROM t WHERE x = 'a' AND y = 'b'", [], []),
        # Recognised only at the head of the first statement.
        ("-- why\nDELETE FROM t WHERE x = 'a' AND y = 'b'", [], [(-1, ["a", "b"])]),
        ("SELECT '-- delete from t where x = 1 and y = 2'", [], []),
        ("SELECT 1; DELETE FROM t WHERE x = 'a' AND y = 'b'", [], []),
        ("DELETE FROM t WHERE x = 'a' AND y = 'b'; DELETE FROM t WHERE x = 'c' AND y = 'd'", [], [(-1, ["a", "b"])]),
    ],
)
def test_text_path(model: FakeModel, engine: FakeEngine, sql: str, params: list, sent: list) -> None:
    model.con._fivm_intercept(sql, params)
    assert engine.sent() == [("v", "t", op, values) for op, values in sent]


def test_text_path_insert_select(model: FakeModel, engine: FakeEngine, raw: duckdb.DuckDBPyConnection) -> None:
    raw.execute("CREATE TABLE src (a VARCHAR, b VARCHAR)")
    raw.execute("INSERT INTO src VALUES ('p', NULL), ('r', 's')")
    model.con._fivm_intercept("INSERT INTO t (y, x) SELECT b, a FROM src ORDER BY a;", [])
    assert engine.sent() == [("v", "t", 1, ["p", None]), ("v", "t", 1, ["r", "s"])]


def test_insert_select_into_table_without_views_issues_no_query(model: FakeModel, engine: FakeEngine) -> None:
    model.con._fivm_intercept("INSERT INTO audit SELECT error('must not run')", [])
    assert engine.sent() == []


def test_literal_holding_a_script_is_never_run_again(model: FakeModel, engine: FakeEngine, raw: duckdb.DuckDBPyConnection) -> None:
    raw.execute("CREATE TABLE x (a INT)")
    model.con.execute("SELECT 'insert into t select 1; drop table x; --'")
    model.con.sql("SELECT 'insert into t select 1; drop table x; --'")
    assert raw.execute("SELECT count(*) FROM information_schema.tables WHERE table_name = 'x'").fetchone() == (1,)
    assert engine.sent() == []


def test_insert_select_followed_by_another_statement_runs_once(
    model: FakeModel, engine: FakeEngine, raw: duckdb.DuckDBPyConnection
) -> None:
    raw.execute("CREATE TABLE src (a VARCHAR, b VARCHAR)")
    raw.execute("INSERT INTO src VALUES ('p', 'q')")
    model.con.sql("INSERT INTO t SELECT a, b FROM src; INSERT INTO audit VALUES (1)")
    assert raw.execute("SELECT count(*) FROM audit").fetchone() == (1,)
    assert raw.execute("SELECT count(*) FROM t").fetchone() == (1,)


def test_rows_path(model: FakeModel, engine: FakeEngine) -> None:
    proxy = model.con
    proxy._fivm_propagate_rows("t", 1, [], ["v"])
    assert engine.lookups == []
    proxy._fivm_propagate_rows("t", 1, [(7, None), ("a",), ("b", "c")], ["v"])
    assert engine.sent() == [("v", "t", 1, ["7", None])]
    proxy._fivm_propagate_rows("nope", 1, [("a", "b")], ["v"])
    assert len(engine.sent()) == 1


# --- view lookups, failures and warnings -------------------------------------------------------


def test_view_lookup_is_memoised_case_insensitively(model: FakeModel, engine: FakeEngine) -> None:
    proxy = model.con
    assert proxy._fivm_boolean_views_for("T") == ["v"]
    assert proxy._fivm_boolean_views_for("t") == ["v"]
    assert engine.lookups == ["T"]
    proxy.execute("INSERT INTO audit VALUES (1)")
    proxy.execute("INSERT INTO audit VALUES (2)")
    assert engine.lookups == ["T", "audit"]
    engine.boolean_views["audit"] = ["av"]
    with pytest.warns(RuntimeWarning, match="already hold rows"):
        proxy.execute("SELECT marlo_create_incremental_view('av', 'SELECT * FROM audit', 'boolean')")
    proxy.execute("INSERT INTO audit VALUES (3)")
    assert engine.sent() == [("av", "audit", 1, ["3"])]


def test_failed_lookup_is_not_memoised(model: FakeModel, engine: FakeEngine) -> None:
    engine.broken_lookup = True
    assert model.con._fivm_boolean_views_for("t") == []
    engine.broken_lookup = False
    assert model.con._fivm_boolean_views_for("t") == ["v"]
    assert engine.lookups == ["t", "t"]


def test_failed_propagation_reaches_the_other_views(model: FakeModel, engine: FakeEngine) -> None:
    engine.boolean_views["t"] = ["v1", "v2"]
    engine.failing["v1"] = ValueError
    with pytest.warns(RuntimeWarning) as caught:
        model.con.execute("INSERT INTO t VALUES ('a', 'b')")
        model.con.execute("INSERT INTO t VALUES ('c', 'd')")
    assert engine.sent() == [("v2", "t", 1, ["a", "b"]), ("v2", "t", 1, ["c", "d"])]
    assert [f["view"] for f in model.fivm_propagation_failures] == ["v1", "v1"]
    assert len(caught) == 1
    message = str(caught[0].message)
    assert message.startswith(
        "marlo: F-IVM view 'v1' was not maintained for a write to 't' and is now out of step with it ("
    )
    assert "refused v1" in message
    assert message.endswith(
        "). Further failures for this view/table are recorded in "
        "model.fivm_propagation_failures rather than warned again."
    )


def test_failure_records_are_bounded_and_warned_per_kind(model: FakeModel) -> None:
    proxy = model.con
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(105):
            proxy._record_fivm_propagation_failure("v", "t", ValueError("x"))
        proxy._record_fivm_propagation_failure("v", "t", KeyError("y"))
    assert len(model.fivm_propagation_failures) == 100
    assert len(caught) == 2


def test_write_warnings_for_uncaptured_and_non_boolean_views(model: FakeModel, engine: FakeEngine) -> None:
    engine.other_views["t"] = ["weighted"]
    proxy = model.con

    def after_write(text: str, captured: bool) -> None:
        proxy._warn_if_fivm_write_was_not_intercepted(proxy._write_target_tables(text), captured)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        after_write("INSERT INTO t VALUES ('a', 'b')", True)
        after_write("SELECT 1; INSERT INTO t VALUES ('a', 'b')", False)
        after_write("INSERT INTO audit VALUES ('insert into t values (1)')", False)
        assert [f["view"] for f in model.fivm_propagation_failures] == ["weighted"]
        after_write("UPDATE t SET x = 1", False)
    assert "non-Boolean semiring" in str(caught[0].message)
    assert [f["view"] for f in model.fivm_propagation_failures] == ["weighted", "v", "weighted"]


@pytest.mark.parametrize("road", ["copy", "merge", "append"])
def test_bulk_write_sends_the_view_the_table_anew(
    model: FakeModel, engine: FakeEngine, raw: duckdb.DuckDBPyConnection, road: str, tmp_path: Any
) -> None:
    """Rows a COPY, a MERGE or an appended frame wrote are never read from the statement: the view is sent the
    table's rows as they are after it, and the rules reading the table are marked stale."""
    raw.execute("INSERT INTO t VALUES ('a', 'b')")
    path = tmp_path / "rows.csv"
    path.write_text("x,y\nc,d\n")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if road == "copy":
            model.con.execute(f"COPY t FROM '{path}' (HEADER)")
        elif road == "merge":
            model.con.execute(
                "MERGE INTO t USING (SELECT 'c' AS x, 'd' AS y) s ON t.x = s.x WHEN NOT MATCHED THEN INSERT VALUES (s.x, s.y)"
            )
        else:
            import pandas as pd

            model.con.append("t", pd.DataFrame({"x": ["c"], "y": ["d"]}))
    assert sorted(engine.sent()) == [("v", "t", 1, ["a", "b"]), ("v", "t", 1, ["c", "d"])]
    assert model._datalog_data_dirty is True and model.datalog_dirty is True


def test_a_column_added_by_another_road_reaches_the_view(
    model: FakeModel, engine: FakeEngine, raw: duckdb.DuckDBPyConnection
) -> None:
    """The column list remembered for a table goes stale when another connection reshapes it; a written row
    then has more values than the list, and is still sent whole."""
    model.con.execute("INSERT INTO t VALUES ('a', 'b')")
    raw.cursor().execute("ALTER TABLE t ADD COLUMN z VARCHAR")
    model.con.execute("INSERT INTO t VALUES ('c', 'd', 'e')")
    model.con.execute("DELETE FROM t WHERE x = 'a'")
    model.con.execute("UPDATE t SET z = 'f' WHERE x = 'c'")
    assert engine.sent() == [
        ("v", "t", 1, ["a", "b"]),
        # The table's rows as they are after the insert, replacing what the view held of it.
        ("v", "t", 1, ["a", "b", None]),
        ("v", "t", 1, ["c", "d", "e"]),
        ("v", "t", -1, ["a", "b", None]),
        ("v", "t", -1, ["c", "d", "e"]),
        ("v", "t", 1, ["c", "d", "f"]),
    ]


def test_view_created_over_populated_table_warns_once(model: FakeModel, engine: FakeEngine, raw: duckdb.DuckDBPyConnection) -> None:
    raw.execute("INSERT INTO t VALUES ('a', 'b'), ('c', 'd')")
    raw.execute("CREATE TABLE empty_base (a INT)")
    engine.boolean_views["t"] = ["vb", "va"]
    engine.boolean_views["empty_base"] = ["va"]
    sql = (
        "SELECT marlo_create_incremental_view('vb', 'SELECT * FROM t', 'boolean'), "
        "marlo_create_incremental_view('VA', 'SELECT * FROM t', 'boolean')"
    )
    with pytest.warns(RuntimeWarning) as caught:
        model.con.execute(sql)
    assert [str(w.message) for w in caught] == [
        "marlo: F-IVM view(s) ['va', 'vb'] were created over base tables that already hold rows -- t (2 rows). "
        "F-IVM is incremental, so those rows were never propagated and the view starts EMPTY rather than "
        "matching its own query. Seed it with tolvin_duckdb.fivm.fivm_bulk_load, once per base table: "
        "fivm_bulk_load(con, 'va', 't') (pass payload_column= for a non-Boolean semiring). This warning is "
        "what distinguishes a view that was never seeded from one that has diverged."
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model.con.execute("SELECT marlo_create_incremental_view('other', 'SELECT 1', 'boolean')")


# --- weighted propagation and base-rule reseed ----------------------------------------------------


@pytest.fixture
def weighted(raw: duckdb.DuckDBPyConnection, engine: FakeEngine) -> FakeModel:
    m = FakeModel(raw)
    raw.execute("CREATE TABLE e (src VARCHAR, dst VARCHAR, w DOUBLE)")
    m._fivm_weighted_bridge_meta = {
        "e": [{"fivm_name": "d", "weight_col": "w"}, {"fivm_name": "skip", "weight_col": "nope"}]
    }
    return m


XY = (1, ["x", "y", "3.0"], "3.0")


@pytest.mark.parametrize(
    "sql, sent",
    [
        # One row: sent as the row it adds; a row without a weight is no road.
        ("INSERT INTO e VALUES ('a', 'b', 2.5)", [(1, ["a", "b", "2.5"], "2.5")]),
        ("INSERT INTO e (w, dst, src) VALUES (2.5, 'b', 'a')", [(1, ["a", "b", "2.5"], "2.5")]),
        ("INSERT INTO e VALUES ('a', 'b', NULL)", []),
        # Any other write: the table's rows anew, those without a weight left out.
        ("DELETE FROM e WHERE src = 'x' AND dst = 'y' AND w = 3.0", []),
        ("DELETE FROM e WHERE src = 'a'", [XY]),
        ("UPDATE e SET w = 1.0 WHERE src = 'x' AND dst = 'y'", [(1, ["x", "y", "1.0"], "1.0")]),
        ("INSERT INTO e SELECT 'a', 'b', 1", [XY, (1, ["a", "b", "1.0"], "1.0")]),
        ("INSERT INTO e VALUES ('a', 'b', 1), ('b', 'c', NULL)", [XY, (1, ["a", "b", "1.0"], "1.0")]),
    ],
)
def test_weighted_intercept(
    raw: duckdb.DuckDBPyConnection, weighted: FakeModel, engine: FakeEngine, sql: str, sent: list
) -> None:
    raw.execute("INSERT INTO e VALUES ('x', 'y', 3.0)")
    with warnings.catch_warnings():
        # The view whose weight column is gone is noted as failing whenever the table is sent anew.
        warnings.simplefilter("ignore")
        weighted.con.execute(sql)
    assert engine.propagations == [("d", "e") + change for change in sent]


def test_a_weighted_view_refusing_a_row_is_sent_the_table_anew(weighted: FakeModel, engine: FakeEngine) -> None:
    weighted._fivm_weighted_bridge_meta["e"].insert(0, {"fivm_name": "bad", "weight_col": "w"})
    engine.failing["bad"] = ValueError
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        weighted.con.execute("INSERT INTO e VALUES ('a', 'b', 2.5)")
    assert engine.propagations == [("d", "e", 1, ["a", "b", "2.5"], "2.5")]
    assert {f["view"]: f["error"] for f in weighted.fivm_propagation_failures} == {
        "bad": "RuntimeError: ValueError: refused bad",
        "skip": "RuntimeError: the weight column 'nope' is not a column of 'e'",
    }


@pytest.mark.parametrize(
    "sql, params, reseeded",
    [
        ("INSERT INTO node (id) VALUES ('A')", [], True),
        ("INSERT INTO node (id) VALUES ('B')", [], False),
        ("INSERT INTO node (id) VALUES (?)", ["A"], True),
        ("INSERT INTO node VALUES ('A', 3)", [], True),
        ("INSERT INTO node VALUES ('A')", [], False),
        ("INSERT INTO node (id, n) VALUES ('A')", [], False),
        ("UPDATE node SET id = 'A' WHERE id = 'B'", [], False),
    ],
)
def test_base_rule_reseed(raw: duckdb.DuckDBPyConnection, sql: str, params: list, reseeded: bool) -> None:
    engine = FakeEngine(raw, propagate_arity=5)
    model = FakeModel(raw)
    raw.execute("CREATE TABLE node (id VARCHAR, n INTEGER)")
    model._fivm_base_rule_reseed_meta = {
        "node": [{"fivm_name": "dist", "pk_col": "id", "filter_literal": "A", "payload": 0.0}]
    }
    model.con._fivm_base_rule_reseed_intercept(sql, params)
    assert engine.propagations == ([("dist", "dist", 1, ["A"], "0.0")] if reseeded else [])


# --- edge cache ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "sql, params, edges",
    [
        ("INSERT INTO e (src, dst) VALUES ('a', 'b')", [], [("e", "src", "dst", "a", "b"), ("e", "dst", "src", "b", "a")]),
        ("INSERT INTO e (src, dst) VALUES (?, ?)", [1, 2], [("e", "src", "dst", "1", "2"), ("e", "dst", "src", "2", "1")]),
        ("UPDATE e SET dst = 'b' WHERE src = 'a';", [], [("e", "dst", "src", "b", "a"), ("e", "src", "dst", "a", "b")]),
        ("INSERT INTO e (src, dst, w) VALUES ('a', 'b', 1)", [], []),
        ("DELETE FROM e WHERE src = 'a'", [], []),
        ("INSERT INTO e (src, d.st) VALUES ('a', 'b')", [], []),
        ("SELECT 'insert into e (a, b) values (1, 2)'", [], []),
        ("INSERT INTO e (src, dst) SELECT p, q FROM pairs", [], [("e", "src", "dst", "p1", "q1"), ("e", "dst", "src", "q1", "p1")]),
        ("UPDATE e SET dst = q FROM pairs WHERE e.src = pairs.p", [], [("e", "src", "dst", "p1", "q1"), ("e", "dst", "src", "q1", "p1")]),
    ],
)
def test_edge_cache_upkeep(model: FakeModel, engine: FakeEngine, raw: duckdb.DuckDBPyConnection, sql: str, params: list, edges: list) -> None:
    raw.execute("CREATE TABLE pairs (p VARCHAR, q VARCHAR)")
    raw.execute("INSERT INTO pairs VALUES ('p1', 'q1')")
    model.con._feed_edge_cache(sql, params)
    assert engine.edges == edges


def test_edge_insert_select_followed_by_another_statement(model: FakeModel, engine: FakeEngine, raw: duckdb.DuckDBPyConnection) -> None:
    raw.execute("CREATE TABLE e (a VARCHAR, b VARCHAR)")
    raw.execute("CREATE TABLE src (x VARCHAR, y VARCHAR)")
    raw.execute("INSERT INTO src VALUES ('1', '2')")
    model.con.execute("INSERT INTO e (a, b) SELECT x, y FROM src; INSERT INTO audit VALUES (1)")
    assert raw.execute("SELECT count(*) FROM audit").fetchone() == (1,)
    assert engine.edges == []


# --- pass-throughs ---------------------------------------------------------------------------------


def test_executemany_on_table_with_view_runs_row_by_row(model: FakeModel, engine: FakeEngine) -> None:
    proxy = model.con
    column_cache.get_columns(model, "t")
    model.settles = 0
    proxy.executemany("INSERT INTO t VALUES (?, ?)", [["a", "b"], ["c", "d"]])
    assert engine.sent() == [("v", "t", 1, ["a", "b"]), ("v", "t", 1, ["c", "d"])]
    assert model.settles == 2
    assert proxy.executemany("INSERT INTO t VALUES (?, ?)", []) is None


def test_executemany_without_view_calls_duckdb_once(model: FakeModel, engine: FakeEngine, raw: duckdb.DuckDBPyConnection) -> None:
    model.con.executemany("INSERT INTO audit VALUES (?)", [[1], [2]])
    assert model.settles == 0
    assert model.datalog_dirty and model._datalog_data_dirty
    assert raw.execute("SELECT count(*) FROM audit").fetchone() == (2,)


def test_sql_pass_through_bookkeeping(model: FakeModel, engine: FakeEngine) -> None:
    proxy = model.con
    model._evaluating_datalog = True
    proxy.sql("INSERT INTO t VALUES ('a', 'b')")
    assert model._datalog_data_dirty and not model.datalog_dirty
    assert engine.sent() == [("v", "t", 1, ["a", "b"])]
    model._datalog_data_dirty = False
    assert column_cache.get_columns(model, "t") == ["x", "y"]
    proxy.sql("ALTER TABLE t ADD COLUMN z INTEGER")
    assert column_cache.get_columns(model, "t") == ["x", "y", "z"]
    assert not model._datalog_data_dirty


def test_rollback_forgets_caches(model: FakeModel) -> None:
    proxy = model.con
    proxy.begin()
    assert column_cache.get_columns(model, "t") == ["x", "y"]
    proxy._fivm_boolean_views_for("t")
    proxy.rollback()
    assert proxy._table_columns_cache == {}
    assert "_fivm_views_memo" not in proxy.__dict__


# --- catalog epoch ---------------------------------------------------------------------------------


@pytest.fixture
def epoch(monkeypatch: pytest.MonkeyPatch) -> list[int]:
    moves: list[int] = []
    fake = types.ModuleType("tolvin_duckdb.compiler.catalog_sync")
    fake.invalidate_sync_epoch = lambda: moves.append(1)  # type: ignore[attr-defined]
    monkeypatch.setitem(sys.modules, "tolvin_duckdb.compiler.catalog_sync", fake)
    import tolvin_duckdb.compiler as compiler_pkg

    monkeypatch.setattr(compiler_pkg, "catalog_sync", fake, raising=False)
    return moves


@pytest.mark.parametrize(
    "sql, internal, moved",
    [
        ("SELECT marlo_clear_catalog();", False, 1),
        ("SELECT marlo_clear_catalog();", True, 0),
        ("SELECT 'marlo_clear_catalog()'", False, 0),
    ],
)
def test_foreign_catalog_clear_moves_epoch(model: FakeModel, epoch: list[int], sql: str, internal: bool, moved: int) -> None:
    if internal:
        model.con._marlo_internal_catalog_clear = True
    model.con.execute(sql)
    assert len(epoch) == moved
    assert "_marlo_internal_catalog_clear" not in model.con.__dict__


@pytest.mark.parametrize(
    "text, compiled",
    [
        ('SELECT * FROM "marlo_query_[9,,,[10,,,[1,id,person]]]"', True),
        # anything outside the one identifier leaves the ordinary road
        ('SELECT * FROM "marlo_query_[9]"; DELETE FROM person', False),
        ('SELECT * FROM "marlo_query_[9]"; INSERT INTO "t" VALUES (1)', False),
        ('SELECT * FROM "marlo_query_a""b"', False),
        ('select * from "marlo_query_[9]"', False),
        ('SELECT * FROM "person"', False),
        ("INSERT INTO t SELECT * FROM \"marlo_query_[9]\"", False),
    ],
)
def test_only_the_compiled_query_statement_skips_write_bookkeeping(text: str, compiled: bool) -> None:
    from tolvin_duckdb.proxy import _is_compiled_query_statement

    assert _is_compiled_query_statement(text) is compiled


@pytest.mark.parametrize(
    "text, params, plain",
    [
        ("SELECT marlo_compile_ast(?)", (["[9]"],), True),
        ("SELECT marlo_last_compile_was_contradiction()", (), True),
        ("SELECT marlo_asserted_key_compile_count()", (), True),
        ('SELECT * FROM "marlo_query_[9]"', (), True),
        # a compiled query takes no parameters; near misses take the ordinary road
        ('SELECT * FROM "marlo_query_[9]"', ([1],), False),
        ("SELECT marlo_asserted_key_compile_count(); DELETE FROM t", (), False),
        ("select marlo_asserted_key_compile_count()", (), False),
        ("SELECT marlo_asserted_key_compile_count() ", (), False),
        ("SELECT marlo_register_concept(?, ?, ?, ?)", (["a", "b", "c", "d"],), False),
    ],
)
def test_only_exact_engine_questions_and_compiled_queries_skip_bookkeeping(
    text: str, params: tuple, plain: bool
) -> None:
    from tolvin_duckdb.proxy import _is_plain_read

    assert _is_plain_read(text, params, {}) is plain


def test_an_engine_question_still_settles_and_issues_registrations_first(
    model: FakeModel, raw: duckdb.DuckDBPyConnection
) -> None:
    raw.create_function("marlo_compile_ast", lambda ast: "SQL OF " + ast, ["VARCHAR"], "VARCHAR")
    raw.create_function("marlo_asserted_key_compile_count", lambda: 7, [], "BIGINT")
    batch = FakeBatch(["concept row"])
    model._pending_catalog_batch = batch
    assert model.con.execute("SELECT marlo_compile_ast(?)", ("[9,,,]",)).fetchone() == ("SQL OF [9,,,]",)
    # (issuing the queued row is a statement of its own, which settles too)
    assert model.settles >= 1 and batch.issued == ["concept row"]
    settles = model.settles
    assert model.con.execute("SELECT marlo_asserted_key_compile_count()").fetchone() == (7,)
    assert model.settles == settles + 1
    # A failing question (here: no such function) forgets the caches, as every failed statement does.
    forgotten: list[str] = []
    model.con.__dict__["_invalidate_column_cache"] = lambda: forgotten.append("columns")
    model.con.__dict__["_invalidate_fivm_view_memo"] = lambda: forgotten.append("views")
    with pytest.raises(duckdb.Error):
        model.con.execute("SELECT marlo_last_compile_was_contradiction()")
    assert forgotten == ["columns", "views"]


@pytest.mark.parametrize("views", [False, True])
def test_a_two_column_write_answers_its_count_and_announces_its_pair(views):
    """The pair a two-column write announces to the edge cache, both ways, and the count it answers."""
    model = tolvin_duckdb.Model()
    con = model.con
    con.execute("CREATE TABLE e (src VARCHAR, dst VARCHAR)")
    if views:
        con.execute(
            "SELECT marlo_create_incremental_view(?, ?, ?)", ["__fivm__e_boolean", "SELECT src, dst FROM e", "boolean"]
        ).fetchall()
    pairs = "SELECT marlo_edge_cache_count('e', 'src', 'dst'), marlo_edge_cache_count('e', 'dst', 'src')"
    assert con.execute("INSERT INTO e (src, dst) VALUES (?, ?)", ["a", "b"]).fetchall() == [(1,)]
    assert con.execute(pairs).fetchall() == [(1, 1)]
    assert con.execute("UPDATE e SET dst = ? WHERE src = ?", ["c", "a"]).fetchall() == [(1,)]
    assert con.execute(pairs).fetchall() == [(2, 2)]
    assert con.execute("UPDATE e SET dst = ? WHERE src = ?", ["d", "nobody"]).fetchall() == [(0,)]
    assert sorted(con.execute("SELECT * FROM e").fetchall()) == [("a", "c")]
