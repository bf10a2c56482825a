"""Window nodes (running values, partition-wide aggregates, neighbouring rows) and GROUPING calls."""
from __future__ import annotations

import pytest

from tolvin_duckdb.expression import FunctionCallExpression
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.std.aggregates import (
    CumsumExpression,
    CumulativeExpression,
    LagLeadExpression,
    ValueWindowExpression,
    WindowAggExpression,
)
from std_staff import Staff, needs_engine, rows

X, T, U = object(), object(), object()

WHERE_TEXT = (
    "this window-broadcast aggregate's .where(...) isn't supported -- a filtered window aggregate "
    "(SQL's AGG(x) FILTER (WHERE p) OVER (...)) has no Tolvin spelling yet."
)

NODES = [
    (lambda: agg.cumsum_asc(X, T, U), CumsumExpression, {"arg": X, "sort_keys": (T, U)}),
    (lambda: agg.cummax_asc(X, T), CumulativeExpression, {"func": "max", "arg": X, "sort_keys": (T,)}),
    (lambda: agg.cummin_asc(X), CumulativeExpression, {"func": "min", "arg": X, "sort_keys": ()}),
    (lambda: agg.sum_over(X), WindowAggExpression, {"func": "sum", "arg": X}),
    (lambda: agg.avg_over(X), WindowAggExpression, {"func": "avg", "arg": X}),
    (lambda: agg.min_over(X), WindowAggExpression, {"func": "min", "arg": X}),
    (lambda: agg.max_over(X), WindowAggExpression, {"func": "max", "arg": X}),
    (lambda: agg.count_over(), WindowAggExpression, {"func": "count", "arg": None}),
    (lambda: agg.lag(X, T), LagLeadExpression,
     {"func": "lag", "arg": X, "sort_keys": (T,), "offset": 1, "default": None}),
    (lambda: agg.lead(X, T, U, offset=2, default=0), LagLeadExpression,
     {"func": "lead", "arg": X, "sort_keys": (T, U), "offset": 2, "default": 0}),
    (lambda: agg.first_value(X), ValueWindowExpression,
     {"func": "first_value", "arg": X, "sort_keys": (), "index": None}),
    (lambda: agg.last_value(X, T), ValueWindowExpression,
     {"func": "last_value", "arg": X, "sort_keys": (T,), "index": None}),
    (lambda: agg.nth_value(X, 2, T), ValueWindowExpression,
     {"func": "nth_value", "arg": X, "sort_keys": (T,), "index": 2}),
]


@pytest.mark.parametrize(("build", "cls", "fields"), NODES)
def test_window_builders_store_their_fields_and_partitions(build, cls, fields):
    node = build()
    assert type(node) is cls
    assert {name: getattr(node, name) for name in fields} == fields
    assert node.grouping == []
    assert node.per(T).per(U, X) is node and node.grouping == [T, U, X]
    for args in ((), (T,)):
        with pytest.raises(NotImplementedError) as info:
            node.where(*args)
        assert str(info.value).startswith(WHERE_TEXT)


@pytest.fixture
def staff():
    return Staff()


@pytest.mark.parametrize(("build", "label", "type_name"), [
    (lambda P: agg.cumsum_asc(P.name, P.id), "cumsum_asc", "String"),
    (lambda P: agg.sum_over(P.name), "sum_over", "String"),
    (lambda P: agg.avg_over(P.flag), "avg_over", "Boolean"),
])
def test_sum_shaped_windows_refuse_text_and_truth_properties(staff, build, label, type_name):
    from tolvin_duckdb.types import Boolean

    P = staff.Person
    P.flag = staff.model.Property(f"{P} has {Boolean:flag}")
    prop = "flag" if type_name == "Boolean" else "name"
    with pytest.raises(ValueError) as info:
        build(P)
    assert str(info.value) == (
        f"{label}(...) requires a numeric argument to sum; {prop!r} is a {type_name} property -- running "
        "sums only make sense over numeric quantities."
    )
    for accepted in (agg.cummax_asc, agg.min_over, agg.max_over, agg.count_over):
        accepted(P.name)


def test_grouping_calls_refuse_bare_concepts(staff):
    P = staff.Person
    call = agg.grouping(P.age)
    assert type(call) is FunctionCallExpression and (call.func_name, call.args) == ("grouping", [P.age])
    assert agg.grouping_id().args == []
    p = P.ref()
    for name, args, shown in (("grouping", (P,), P), ("grouping_id", (P.age, p), p)):
        with pytest.raises(TypeError) as info:
            getattr(agg, name)(*args)
        assert str(info.value) == (
            f"{name}() requires a specific property, not a bare concept reference like {shown!r} -- pass "
            f"the column directly instead, e.g. {name}(SomeConcept.some_property)."
        )


@needs_engine
def test_windows_match_duckdb_window_functions(staff):
    P, C = staff.Person, staff.Company
    query = staff.model.where(P.works_for == C).select(
        P.id,
        agg.cumsum_asc(P.score, P.id).per(C).alias("run"),
        agg.sum_over(P.score).per(C).alias("total"),
        agg.count_over().alias("everyone"),
        agg.cummax_asc(P.age, P.id).alias("peak"),
        agg.lag(P.name, P.id, default="-").per(C).alias("prev"),
        agg.lead(P.score, P.id, offset=2).alias("later"),
        agg.nth_value(P.name, 2, agg.desc(P.score), P.id).per(C).alias("second"),
    )
    expected = staff.sql(
        "SELECT id, sum(score) OVER (PARTITION BY works_for_id ORDER BY id ROWS UNBOUNDED PRECEDING), "
        "sum(score) OVER (PARTITION BY works_for_id), count(*) OVER (), "
        "max(age) OVER (ORDER BY id ROWS UNBOUNDED PRECEDING), "
        "lag(name, 1, '-') OVER (PARTITION BY works_for_id ORDER BY id), "
        "lead(score, 2) OVER (ORDER BY id), "
        "nth_value(name, 2) OVER (PARTITION BY works_for_id ORDER BY score DESC, id "
        "ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) "
        "FROM person WHERE works_for_id IS NOT NULL ORDER BY id"
    )
    assert rows(query) == expected
