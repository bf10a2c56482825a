"""Building queries: validation, aliases, pivots, rollups, rules, requirements, active model."""
from __future__ import annotations

import gc
import sys
import threading
import types as pytypes
from contextlib import contextmanager

import pytest

import tolvin_duckdb
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.expression import AliasedExpression, Expression, NegatedExpression
from tolvin_duckdb.query import Query, QueryColumnReference, get_active_model, set_active_model
from tolvin_duckdb.types import Integer, String

NONE_WHERE = "where(...) received None where a Tolvin expression/column was expected"
NONE_SELECT = "select(...) received None where a Tolvin expression/column was expected"


class RecordingModel:
    """The model surface a query builds against: counter, rule list, requirement entry."""

    def __init__(self):
        self.ref_counter = 0
        self.datalog_rules: list = []
        self.datalog_dirty = False
        self._datalog_data_dirty = False
        self._rule_only = False
        self.requirements: list = []

    @contextmanager
    def rule_only_change(self):
        saved, self._rule_only = self._rule_only, True
        try:
            yield self
        finally:
            self._rule_only = saved

    def require(self, name, violation_query):
        # Like the real model, the requirement record keeps the violation query.
        self.requirements.append((name, violation_query))
        return ("wrapper", name)


@pytest.fixture
def model():
    return RecordingModel()


def test_aliases_number_every_query_of_a_fresh_model():
    real = tolvin_duckdb.Model(require_extension=False)
    assert [real.where().alias, real.select().alias, Query(real, []).alias] == [
        "query_1",
        "query_2",
        "query_3",
    ]


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda m: Query(m, [Integer.ref("x") > 1, None]), NONE_WHERE),
        (lambda m: Query(m).where(None), NONE_WHERE),
        (lambda m: Query(m).select(Integer.ref("x"), None), NONE_SELECT),
    ],
)
def test_none_arguments_are_refused(model, build, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        build(model)


def test_refused_constructor_takes_no_counter_number(model):
    with pytest.raises(ValueError):
        Query(model, [None])
    assert model.ref_counter == 0
    assert Query(model).alias == "query_1"


def test_constructor_copies_the_callers_filters(model):
    given = [Integer.ref("x") > 1]
    query = Query(model, given)
    query.where(Integer.ref("y") < 2)
    assert len(given) == 1 and len(query.filters) == 2


def test_second_top_filter_is_refused_across_where_calls(model):
    aggregates = pytest.importorskip("tolvin_duckdb.std.aggregates")
    x = Integer.ref("x")
    query = Query(model, [aggregates.top(3, x)])
    with pytest.raises(ValueError, match="more than one top"):
        query.where(aggregates.bottom(2, x))


@pytest.fixture
def sum_in_package(monkeypatch):
    def fake_sum(value):
        return AggregateExpression("SUM", value)

    monkeypatch.setattr(tolvin_duckdb, "sum", fake_sum, raising=False)


@pytest.mark.parametrize(
    "column_values, names, pivot_values",
    [([2020, 2021], ["2020", "2021"], [2020, 2021]), ({2020: "y20"}, ["y20"], [2020])],
)
def test_pivot_projects_index_then_one_conditional_aggregate_per_value(
    model, sum_in_package, column_values, names, pivot_values
):
    region, year, amount = String.ref("region"), Integer.ref("year"), Integer.ref("amount")
    query = Query(model).pivot(region, year, amount, column_values)
    assert query.projections[0] is region
    pivoted = query.projections[1:]
    assert [p.alias_name for p in pivoted] == names
    for projection, value in zip(pivoted, pivot_values):
        aggregate = projection.expr
        assert (aggregate.func, aggregate.arg) == ("SUM", amount)
        (condition,) = aggregate._filters
        assert isinstance(condition, Expression)
        assert (condition.left, condition.op, condition.right) == (year, "=", value)
    assert query.filters == []


def test_pivot_with_unknown_aggregate_leaves_query_unchanged(model):
    query = Query(model).select(Integer.ref("a"))
    with pytest.raises(ValueError, match="^Unknown aggregate function no_such_agg$"):
        query.pivot(["r"], Integer.ref("y"), Integer.ref("v"), [1], agg_func="no_such_agg")
    assert len(query.projections) == 1


def test_rollup_replaces_grouping(model):
    a, b = Integer.ref("a"), Integer.ref("b")
    query = Query(model).rollup(a, b)
    assert query.rollup() is query
    assert query.grouping == [] and query._is_rollup is True


def test_define_with_filters_records_a_rule_only_change(model, monkeypatch):
    made = []

    class DatalogRule:
        def __init__(self, consequences, query):
            made.append((tuple(consequences), query))

    fake = pytypes.ModuleType("tolvin_duckdb.compiler.datalog_rule")
    fake.DatalogRule = DatalogRule
    monkeypatch.setitem(sys.modules, "tolvin_duckdb.compiler.datalog_rule", fake)

    head = Integer.ref("h")
    query = Query(model, [head > 0])
    assert query.define(head) is model
    assert made == [((head,), query)]
    assert len(model.datalog_rules) == 1
    assert model.datalog_dirty is True and model._datalog_data_dirty is False


def test_define_without_filters_writes_rows_directly(model, monkeypatch):
    calls = []
    fake = pytypes.ModuleType("tolvin_duckdb.query_define")
    fake.run_raw_define = lambda query, *cons: calls.append((query, cons)) or model
    monkeypatch.setitem(sys.modules, "tolvin_duckdb.query_define", fake)

    query = Query(model)
    assert query.define("fact") is model
    assert calls == [(query, ("fact",))] and model.datalog_rules == []


def test_require_names_and_violation_queries(model):
    base_filter = Integer.ref("x") > 0
    cond_a, cond_b = Integer.ref("x") < 10, Integer.ref("x") < 20
    query = Query(model, [base_filter]).select(Integer.ref("x"))

    assert query.require(cond_a, name="n") == ("wrapper", "n")
    assert query.require(cond_a, cond_b, name="m") == [("wrapper", "m_0"), ("wrapper", "m_1")]
    assert query.require() == []
    single = query.require(cond_a)
    assert single == ("wrapper", "requirement_" + str(id(query)) + "_0")

    name, violation = model.requirements[0]
    assert violation.filters[0] is base_filter
    assert isinstance(violation.filters[1], NegatedExpression)
    assert violation.filters[1].expr is cond_a
    assert violation._original_condition is cond_a
    assert violation.projections == [] and violation.filters is not query.filters
    assert len(query.filters) == 1


def test_default_requirement_names_stay_unique_for_temporary_queries(model):
    # A freed query's number comes back within a few queries: ten give it several chances.
    x = Integer.ref("x")
    for bound in range(10):
        Query(model, [x > bound]).require(x < 100)
        gc.collect()
    names = [name for name, _ in model.requirements]
    assert len(set(names)) == 10


@pytest.mark.parametrize("idx", [0, 3, "name", slice(0, 1)])
def test_indexing_a_query_is_refused(model, idx):
    with pytest.raises(ValueError, match="can't be indexed positionally"):
        Query(model)[idx]


def test_query_column_reference_text_and_hash(model):
    for _ in range(4):
        Query(model)
    query = Query(model)
    assert str(QueryColumnReference(query, 2)) == "QueryCol(query_5, 2)"
    assert hash(QueryColumnReference(query, 2)) == hash(QueryColumnReference(query, 2))
    assert hash(QueryColumnReference(query, 2)) != hash(QueryColumnReference(Query(model), 2))


def test_active_model_is_per_thread(model):
    set_active_model(model)
    seen = {}

    def other_thread():
        try:
            get_active_model()
        except ValueError as exc:
            seen["error"] = str(exc)

    thread = threading.Thread(target=other_thread)
    thread.start()
    thread.join()
    assert seen["error"] == "No active Model defined. Initialize a Model first."
    assert get_active_model() is model


def test_cross_join_sets_its_flag(model):
    query = Query(model)
    assert query.cross_join() is query and query._allow_cross_join is True
    assert isinstance(Integer.ref("a").alias("b"), AliasedExpression)
