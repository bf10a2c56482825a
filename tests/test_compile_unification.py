"""Primitive unification: value variables replaced by the column they are equated with."""
from __future__ import annotations

import pytest

from tolvin_duckdb import Integer, Model, String
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.compiler.primitive_unification import unify_primitives
from tolvin_duckdb.expression import AliasedExpression, Expression, NegatedExpression
from tolvin_duckdb.query import Query, QueryColumnReference


@pytest.fixture
def world():
    m = Model()
    person = m.Concept("Person")
    m.Property(f"{person} has {String:name}")
    m.Property(f"{person} has {Integer:age}")
    p, q, r = person.ref("p"), person.ref("q"), person.ref("r")
    return m, p, q, r


def _texts(nodes):
    return [str(node) for node in nodes]


def _unified(m, filters, projections=()):
    query = Query(m).where(*filters).select(*projections)
    unify_primitives(query)
    return query


@pytest.mark.parametrize(
    "make_filters, expected",
    [
        (lambda x, y, p, q, r: [x == p.age], []),
        (lambda x, y, p, q, r: [x == p.age, x == q.age], ["(p.age = q.age)", "(q.age = p.age)"]),
        (
            lambda x, y, p, q, r: [x == p.age, x == q.age, x == r.age],
            ["(p.age = q.age)", "(p.age = r.age)", "(q.age = p.age)", "(r.age = p.age)"],
        ),
        (lambda x, y, p, q, r: [x == y, y == p.age], ["({Primitive:Integer:x} = p.age)"]),
        (lambda x, y, p, q, r: [x == 5, x == p.age], ["(p.age = 5)", "(5 = p.age)"]),
    ],
    ids=["one-partner", "two-partners", "chain-of-three", "primitive-chain", "constant-and-column"],
)
def test_filters_after_unification(world, make_filters, expected):
    m, p, q, r = world
    x, y = Integer.ref("x"), Integer.ref("y")
    query = _unified(m, make_filters(x, y, p, q, r), [x])
    assert _texts(query.filters) == expected
    if expected != ["({Primitive:Integer:x} = p.age)"]:
        assert _texts(query.projections) == ["p.age"]
        assert query.projections[0] is not p.age  # a fresh copy at every place
    else:
        # Nothing carries across primitives: from x = y and y = P only y is unified.
        assert query.projections == [x]


def test_every_occurrence_gets_its_own_copy_and_aggregates_are_reached(world):
    m, p, q, _ = world
    x = Integer.ref("x")
    agg = AggregateExpression("SUM", x).per(q)
    query = _unified(m, [x == p.age, x + 1 > 3], [x, AliasedExpression(x, "v"), agg])
    first, aliased, summed = query.projections
    assert str(first) == "p.age" and str(aliased.expr) == "p.age" and str(summed.arg) == "p.age"
    assert len({id(first), id(aliased.expr), id(summed.arg)}) == 3
    assert _texts(query.filters) == ["((p.age + 1) > 3)"]


@pytest.mark.parametrize(
    "make_filters",
    [
        lambda x, y, p: [x == y, y == x],
        lambda x, y, p: [NegatedExpression(x == p.age), 1 == 1],
        lambda x, y, p: [x == 5, x == 6],
        # Each branch binds x on its own rows: one column standing for x in both would join the branches.
        lambda x, y, p: [(x == p.age) | (x == y)],
        lambda x, y, p: [(x == p.age) | (p.age > 3)],
    ],
    ids=["primitives-only", "only-under-negation", "only-constants", "under-or", "under-or-beside-a-test"],
)
def test_without_a_column_partner_the_query_stays_exactly_as_it_was(world, make_filters):
    m, p, _, _ = world
    x, y = Integer.ref("x"), Integer.ref("y")
    filters = make_filters(x, y, p)
    query = Query(m).where(*[f for f in filters if not isinstance(f, bool)]).select(x)
    before = list(query.filters), list(query.projections)
    unify_primitives(query)
    assert (query.filters, query.projections) == before
    assert all(a is b for a, b in zip(query.filters, before[0]))


def test_tautologies_are_dropped_only_at_top_level_once_something_unified(world):
    m, p, _, _ = world
    x, n = Integer.ref("x"), String.ref("n")
    inner = Query(m).select(p.age)
    column = QueryColumnReference(inner, 0)
    query = _unified(
        m,
        [x == p.age, Expression(n, "=", "n"), Expression(column, "==", QueryColumnReference(inner, 0)), Expression(3, "=", 3)],
    )
    assert query.filters == []


def test_nested_query_is_unified_on_its_own(world):
    m, p, q, _ = world
    x = Integer.ref("x")
    inner = Query(m).where(x == q.age).select(x)
    outer = _unified(m, [p.age > QueryColumnReference(inner, 0)])
    assert _texts(inner.projections) == ["q.age"] and inner.filters == []
    assert _texts(outer.filters) == ["(p.age > " + str(outer.filters[0].right) + ")"]


def test_union_members_are_unified_separately(world):
    m, p, q, _ = world

    class UnionQuery:
        def __init__(self, queries):
            self.queries = queries

    x = Integer.ref("x")
    a = Query(m).where(x == p.age).select(x)
    b = Query(m).where(x == q.age).select(x)
    unify_primitives(UnionQuery([a, b]))
    assert _texts(a.projections) == ["p.age"] and _texts(b.projections) == ["q.age"]
