"""The execution road of a query, against a recording connection.

The connection answers the engine's statements from a script, so these tests see
exactly which statements a run issues and what it leaves in the plan cache.
"""
from __future__ import annotations


import pandas as pd
import pytest

from tolvin_duckdb import query as query_module
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.compiler import catalog_sync
from tolvin_duckdb.compiler import main as compiler_main
from tolvin_duckdb.compiler.plan_cache import new_plan_cache
from tolvin_duckdb.expression import Expression
from tolvin_duckdb.parameter import Parameter
from tolvin_duckdb.query import Query
from tolvin_duckdb.query_values import UnmeantValue
from tolvin_duckdb.types import Integer

PARAMS_MESSAGE = "Query has parameters, but no 'params' dict was passed to to_df()."


class Result:
    def __init__(self, frame=None, row=None):
        self._frame, self._row = frame, row

    def df(self):
        return self._frame.copy()

    def fetchone(self):
        return self._row


class ScriptedConnection:
    def __init__(self):
        self.statements: list = []
        self.frame = pd.DataFrame({"x": [1, 2]})
        self.contradiction = False
        self.failure: Exception | None = None

    def execute(self, sql, *args):
        self.statements.append(sql)
        if sql == "SELECT marlo_last_compile_was_contradiction()":
            return Result(row=(self.contradiction,))
        if self.failure is not None:
            raise self.failure
        return Result(frame=self.frame)


class RoadModel:
    def __init__(self):
        self.con = ScriptedConnection()
        self.ref_counter = 0
        self._plan_cache = new_plan_cache()
        self._schema_dirty = False
        self._catalog_synced_epoch = catalog_sync.current_sync_epoch()
        self.requirement_checks = 0
        self.syncs = 0
        # Names the database for the catalog lock without asking the connection.
        self._marlo_database_key = "scripted"

    def check_requirements(self):
        self.requirement_checks += 1


def _serialize(query):
    return "Q[" + ";".join(str(f) for f in query.filters) + "|" + ";".join(
        str(p) for p in query.projections
    ) + "]"


@pytest.fixture
def road(monkeypatch):
    model = RoadModel()
    counts = {"value": 0}

    def sync(m, force=False):
        m.syncs += 1
        m._schema_dirty = False
        m._catalog_synced_epoch = catalog_sync.current_sync_epoch()

    monkeypatch.setattr(compiler_main, "_serialize_query", _serialize)
    monkeypatch.setattr(query_module, "_compile_counts", lambda m: (counts["value"], 0))
    monkeypatch.setattr(catalog_sync, "sync_catalog_to_cpp", sync)
    model.asserted = counts
    return model


def compiles(model):
    return [s for s in model.con.statements if s.startswith('SELECT * FROM "marlo_query_')]


def test_repeated_query_hits_the_plan_cache(road):
    x = Integer.ref("x")
    first = Query(road, [x > 1]).select(x)
    road.con.contradiction = True
    assert first.to_df()["x"].tolist() == [1, 2]
    assert first.is_contradiction is True
    assert road.syncs == 1

    # A rebuilt query (new alias) with the same shape is served from the entry.
    again = Query(road, [x > 1]).select(x)
    road.con.statements.clear()
    again.to_df()
    assert road.con.statements == compiles(road) == [first_statement(road)]
    assert again.is_contradiction is True
    assert road.syncs == 1


def first_statement(model):
    (entry,) = [e for e in model._plan_cache.values()]
    return entry["sql"]


@pytest.mark.parametrize(
    "invalidate",
    [
        lambda m: setattr(m, "_schema_dirty", True),
        lambda m: catalog_sync.invalidate_sync_epoch(),
    ],
    ids=["schema change", "catalog cleared by another model"],
)
def test_schema_change_or_foreign_clear_empties_the_cache(road, invalidate):
    x, y = Integer.ref("x"), Integer.ref("y")
    Query(road, [x > 1]).select(x).to_df()
    Query(road, [y > 1]).select(y).to_df()
    assert len(road._plan_cache) == 2
    invalidate(road)
    road.con.statements.clear()
    Query(road, [x > 1]).select(x).to_df()
    assert len(compiles(road)) == 1 and road.syncs == 3
    assert len(road._plan_cache) == 1


def test_compile_resting_on_an_asserted_key_is_not_cached(road, monkeypatch):
    x = Integer.ref("x")
    query = Query(road, [x > 1]).select(x)
    query.to_df()
    (key,) = list(road._plan_cache)
    road._plan_cache[key]["compiled_sql"] = "from the compile road"
    road._plan_cache[key].pop("sql")

    answers = iter([5, 6])
    monkeypatch.setattr(query_module, "_compile_counts", lambda m: (next(answers), 0))
    query.to_df()
    assert key not in road._plan_cache

    monkeypatch.setattr(query_module, "_compile_counts", lambda m: (None, 0))
    query.to_df()
    query.to_df()
    assert len(road._plan_cache) == 0 and len(compiles(road)) == 4


def test_plan_cache_entry_keeps_the_other_roads_sql(road):
    x = Integer.ref("x")
    query = Query(road, [x > 1]).select(x)
    road._plan_cache["k"] = {"compiled_sql": "SELECT 1"}
    entry = query_module._plan_cache_entry(query, "k", "stmt")
    assert road._plan_cache["k"] is entry
    assert entry == {
        "compiled_sql": "SELECT 1",
        "sql": "stmt",
        "is_contradiction": False,
        "_graph_ctes": {},
        "is_unsolvable": False,
    }


def test_internal_columns_are_dropped(road):
    road.con.frame = pd.DataFrame({"a": [1], "__sort_key_0": [2], "b__": [3]})
    x = Integer.ref("x")
    assert list(Query(road, [x > 0]).select(x).to_df().columns) == ["a", "b__"]


def test_quotes_in_ast_text_cannot_close_the_identifier(road, monkeypatch):
    monkeypatch.setattr(compiler_main, "_serialize_query", lambda q: 'a"; DROP TABLE x; --')
    x = Integer.ref("x")
    Query(road, [x > 0]).select(x).to_df()
    (statement,) = compiles(road)
    # A first run asks for the form that checks the keys it may rest on (the `~` mark).
    assert statement == 'SELECT * FROM "marlo_query_~a""; DROP TABLE x; --"'


def _param_in_args_list():
    from tolvin_duckdb.expression import FunctionCallExpression

    return FunctionCallExpression("f", [[1, Parameter("p")]])


@pytest.mark.parametrize(
    "where, projection, finds",
    [
        (lambda x: x > Parameter("p"), None, True),
        (lambda x: ~(x > Parameter("p")), None, True),
        (None, lambda x: AggregateExpression("SUM", Parameter("p")), True),
        (None, lambda x: _param_in_args_list(), True),
        (None, lambda x: (x + Parameter("p")).alias("v"), True),
        (None, lambda x: _DistinctOfList([[Parameter("p")]]), False),
    ],
)
def test_parameter_search_before_anything_runs(road, where, projection, finds):
    x = Integer.ref("x")
    query = Query(road, [where(x)] if where else [x > 0]).select(projection(x) if projection else x)
    if finds:
        with pytest.raises(ValueError, match="^" + PARAMS_MESSAGE.replace("(", r"\(").replace(")", r"\)") + "$"):
            query.to_df()
        assert road.requirement_checks == 0 and road.con.statements == []
    else:
        # The stand-in node is no value the serializer can write: it is refused after the search.
        with pytest.raises(UnmeantValue):
            query.to_df()


class _DistinctOfList:
    def __init__(self, exprs):
        self.exprs = exprs


def test_parameter_road_runs_compiled_sql_with_params(road, monkeypatch):
    compiled = []

    def compile_query(query, for_sql_text=False, resting_on_no_key=False):
        compiled.append((for_sql_text, resting_on_no_key))
        return "SELECT $p AS x"

    monkeypatch.setattr(query_module, "_compile_query", compile_query)
    x = Integer.ref("x")
    assert Query(road, [x > Parameter("p")]).select(x).to_df({"p": 3})["x"].tolist() == [1, 2]
    # Plain SQL text, run with no check of the keys: it may rest on none.
    assert compiled == [(False, True)] and road.con.statements == ["SELECT $p AS x"]
    assert road.requirement_checks == 0


def test_group_by_binder_failure_gets_the_window_form_hint(road):
    class BinderException(Exception):
        pass

    node, comp = Integer.ref("node"), Integer.ref("comp")
    original = BinderException('column "node" must appear in the GROUP BY clause or be used')
    road.con.failure = original
    query = Query(road, [node > 0]).select(node, AggregateExpression("COUNT", node).per(comp))
    with pytest.raises(BinderException) as caught:
        query.to_df()
    text = str(caught.value)
    assert text.startswith(str(original) + "\n\n")
    assert "count_over(...).per(...)   instead of   count(...).per(...)" in text
    assert text.endswith("\n(GitHub issue 230.)")
    assert caught.value.__cause__ is None and caught.value.__suppress_context__
    assert len(road._plan_cache) == 0


def test_aggregate_inside_a_row_expression_gets_the_window_form_hint(road):
    class BinderException(Exception):
        pass

    node = Integer.ref("node")
    road.con.failure = BinderException("Binder Error: GROUP BY clause cannot contain aggregates!")
    query = Query(road, [node > 0]).select(node, Expression(node, "/", AggregateExpression("SUM", node)))
    with pytest.raises(BinderException) as caught:
        query.to_df()
    text = str(caught.value)
    assert text.startswith("Binder Error: GROUP BY clause cannot contain aggregates!\n\n")
    assert "puts the aggregate sum(...) inside an expression of single rows" in text
    assert "window form, sum_over(...)" in text


def test_aggregate_inside_a_row_expression_answers_in_its_window_form():
    import tolvin_duckdb as td
    from tolvin_duckdb.std import aggregates as agg

    model = td.Model()
    item = model.Concept("Item", identify_by={"id": Integer})
    item.n = model.Property(f"{item} has {Integer:n}")
    model.define(item.new(id=1, n=2), item.new(id=2, n=6))
    with pytest.raises(Exception, match="window form, sum_over"):
        model.where(item).select(item.id, item.n / agg.sum(item.n)).to_df()
    frame = model.where(item).select(item.id, item.n / agg.sum_over(item.n)).to_df()
    # Each n over the total 2 + 6 = 8.
    assert sorted(zip(frame.iloc[:, 0], frame.iloc[:, 1])) == [(1, 0.25), (2, 0.75)]


def test_rule_failure_raises_or_warns(road, monkeypatch, capsys):
    import sys
    import types as pytypes

    fake = pytypes.ModuleType("tolvin_duckdb.compiler.datalog_compiler")

    def evaluate(model, query):
        raise KeyError("boom")

    fake.evaluate_datalog_rules = evaluate
    fake._remembered_failure = lambda model: None
    monkeypatch.setitem(sys.modules, "tolvin_duckdb.compiler.datalog_compiler", fake)
    x = Integer.ref("x")
    with pytest.raises(RuntimeError, match="^datalog rule evaluation failed: 'boom'\nEvery concept") as caught:
        Query(road, [x > 0]).select(x).to_df()
    assert isinstance(caught.value.__cause__, KeyError)
    assert compiles(road) == []

    road.rule_evaluation_on_error = "warn"
    assert len(Query(road, [x > 0]).select(x).to_df()) == 2
    assert capsys.readouterr().out == "WARNING: datalog rule evaluation failed: 'boom'\n"


def test_to_dict_and_inspect(road, capsys):
    x = Integer.ref("x")
    query = Query(road, [x > 0]).select(x)
    assert query.to_dict() == [{"x": 1}, {"x": 2}]
    assert query.inspect() is query
    assert capsys.readouterr().out == " x\n 1\n 2\n"


def test_connection_lock_is_the_proxys_or_a_no_op():
    class Proxy:
        def __init__(self):
            self.lock = object()

        def statement_lock(self):
            return self.lock

    class M:
        pass

    model = M()
    model.con = Proxy()
    assert catalog_sync._connection_lock(model) is model.con.lock
    for con in (None, object()):
        model.con = con
        with catalog_sync._connection_lock(model):
            pass
