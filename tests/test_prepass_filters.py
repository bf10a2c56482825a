"""Filter prepasses: nested-query inlining, the alias walk and the threshold semijoin."""
from __future__ import annotations

import sys
import types as pytypes

import pytest

from ast_serializer_doubles import (
    PathTraversal,
    Query,
    SortKey,
    TopExpression,
    UnionColumnReference,
    UnionQuery,
    World,
)
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.compiler.query_prepasses import (
    collect_concept_aliases,
    inline_nested_queries,
    rewrite_where_only_per_aggregate_filters_as_semijoin,
)
from tolvin_duckdb.expression import DistinctExpression, Expression, NegatedExpression


def agg(func, arg, per=(), filters=()):
    return AggregateExpression.from_fields(func, arg, per=list(per), filters=list(filters))


@pytest.fixture
def w():
    return World()


# --- inlining ---------------------------------------------------------------------


def test_nested_filters_are_spliced_in_place_as_copies(w):
    x, y = w.p.age > 1, w.p.age < 9
    a1, a2 = w.q.age == w.p.age, w.q.name == "n"
    inner = Query(w.model, [w.p.age > 5])
    nested = Query(w.model, [a1, inner, a2])
    outer = Query(w.model, [x, nested, y, Query(w.model, [])])
    inline_nested_queries(outer)

    f = outer.filters
    assert len(f) == 5 and f[0] is x and f[4] is y
    assert [c.op for c in f[1:4]] == ["=", ">", "="]
    assert all(c is not orig for c, orig in zip(f[1:4], (a1, inner.filters[0], a2)))
    # One memo per nested query: the reference both of its filters use is one copy.
    q_in_a1, q_in_a2 = f[1].left.concept_ref, f[3].left.concept_ref
    assert q_in_a1 is q_in_a2 and q_in_a1 is not w.q and q_in_a1.alias == "q"
    assert x.left.concept_ref is w.p  # the outer query's own entries are not copied


def test_queries_below_other_nodes_and_unions_stay(w):
    nested = Query(w.model, [w.p.age > 5])
    conj = Expression(nested, "&", w.p.age < 3)
    neg = NegatedExpression(Query(w.model, [w.p.age > 1]))
    union_filter = UnionQuery([Query(w.model, [w.p.age > 2])])
    outer = Query(w.model, [conj, neg, union_filter])
    inline_nested_queries(outer)
    assert [id(f) for f in outer.filters] == [id(conj), id(neg), id(union_filter)]
    assert conj.left is nested


def test_union_members_are_inlined_and_union_projections_kept(w):
    m1 = Query(w.model, [Query(w.model, [w.p.age > 5])])
    m2 = Query(w.model, [Query(w.model, [w.q.age > 6])])
    union = UnionQuery([m1, m2])
    union.projections = ["kept"]
    inline_nested_queries(union)
    assert [f.op for f in m1.filters + m2.filters] == [">", ">"]
    assert union.projections == ["kept"]


# --- the alias walk -----------------------------------------------------------------


def _ids(node, descend=True):
    out: set = set()
    collect_concept_aliases(node, out, descend)
    return out


def test_alias_walk(w):
    p2 = w.Person.ref("p")  # same alias text, another identity
    inner = Query(w.model, [w.q.age > 1], [w.p.name])
    union = UnionQuery([inner])
    union.projections = [w.n]
    traversal = PathTraversal(w.Person, "t", None)
    order_ref = w.Order.ref("o")
    count = agg("count", w.p, per=[w.q.age], filters=[order_ref.total > 1])

    assert _ids(None) == set()
    assert _ids(w.Person) == {id(w.Person)}
    assert _ids(Expression(w.p.age, "+", p2.age)) == {id(w.p), id(p2)}
    assert _ids(count) == {id(w.p), id(w.q), id(order_ref)}
    assert _ids(traversal) == set()
    assert _ids(TopExpression(sort_keys=[SortKey(w.p.age, "ASC")], grouping=[w.q])) == {id(w.p), id(w.q)}
    assert _ids(UnionColumnReference(union, 0), descend=False) == set()
    assert _ids(UnionColumnReference(union, 0)) == {id(w.q), id(w.p), id(w.n)}


# --- threshold semijoin -------------------------------------------------------------


@pytest.fixture
def union_module(monkeypatch):
    module = pytypes.ModuleType("tolvin_duckdb.union_query")
    module.UnionQuery = UnionQuery
    monkeypatch.setitem(sys.modules, "tolvin_duckdb.union_query", module)


def orders(w):
    o = w.Order.ref("o")
    return o, agg("count", o, per=[o.customer])


def membership_of(leaf):
    """The key = column equality of a rewritten threshold, after checking the arm beside it that admits
    a missing key when the missing key's group qualifies."""
    assert leaf.op == "|"
    equality, both_missing = leaf.left, leaf.right
    assert equality.op == "=" and both_missing.op == "&"
    assert both_missing.left.expr.expr is equality.left and both_missing.right.expr.expr is equality.right
    return equality


@pytest.mark.parametrize("op", [">", "="])  # the DSL's == builds "="
def test_threshold_leaf_becomes_membership_in_a_one_member_union(w, union_module, op):
    o, count = orders(w)
    threshold = Expression(count, op, 5)
    q = Query(w.model, [threshold], [agg("sum", o.total)])
    inline_nested_queries(q)  # no-op here, but the compile road runs both in turn
    rewrite_where_only_per_aggregate_filters_as_semijoin(q)

    (leaf,) = q.filters
    membership = membership_of(leaf)
    assert membership.left is count._per[0]
    column = membership.right
    assert type(column).__name__ == "UnionColumnReference" and column.idx == 0
    (nested,) = column.union_query.queries
    assert [id(f) for f in nested.filters] == [id(threshold)]
    assert [id(p) for p in nested.projections] == [id(count._per[0])]


@pytest.mark.parametrize(
    "build",
    [
        lambda w, o, c: ([c > 5], [o.customer]),  # key selected plainly: gate fails
        lambda w, o, c: ([c > 5], [agg("sum", o.total), agg("max", o.total, per=[o.customer])]),
        lambda w, o, c: ([agg("count", o, per=[o.customer, o.id]) > 5], []),
        lambda w, o, c: ([c > agg("count", o)], []),
        lambda w, o, c: ([Expression(c > 5, "|", o.total > 1)], []),
        lambda w, o, c: ([NegatedExpression(c > 5)], []),
        lambda w, o, c: ([agg("count", o, per=[w.p]) > 5], []),  # argument and key differ
        lambda w, o, c: ([c > w.p.age], []),  # threshold names another variable
        lambda w, o, c: ([c > 5, o.customer == w.p], []),  # sibling reaches beyond
        lambda w, o, c: ([], []),
    ],
    ids=[
        "plain-key-projection", "grouped-projection", "two-keys", "agg-vs-agg",
        "under-or", "under-not", "arg-and-key-differ", "threshold-other-variable",
        "sibling-relates-other-variable", "no-filters",
    ],
)
def test_other_shapes_are_left_alone(w, union_module, build):
    o, count = orders(w)
    filters, projections = build(w, o, count)
    q = Query(w.model, filters, projections)
    before = q.filters
    entries = list(before)
    rewrite_where_only_per_aggregate_filters_as_semijoin(q)
    assert q.filters is before and all(a is b for a, b in zip(q.filters, entries))


def test_conjunction_rebuilt_left_deep_and_siblings_travel(w, union_module):
    o, count = orders(w)
    a, b = o.total > 1, w.p.age > 2  # a travels (same variable), b does not
    constant = Expression(1, "<", 2)  # no variables: does not travel
    threshold = Expression(5, "<", count)  # aggregate on the right-hand side
    q = Query(w.model, [Expression(a, "&", Expression(b, "&", threshold)), constant], [1])
    rewrite_where_only_per_aggregate_filters_as_semijoin(q)

    chain, kept_constant = q.filters
    assert kept_constant is constant
    assert chain.op == "&" and chain.left.op == "&"
    assert chain.left.left is a and chain.left.right is b
    nested = membership_of(chain.right).right.union_query.queries[0]
    assert [id(f) for f in nested.filters] == [id(threshold), id(a)]


def test_two_thresholds_each_carry_the_other(w, union_module):
    o, count = orders(w)
    t1, t2 = count > 5, agg("sum", o.total, per=[o.customer]) < 100
    q = Query(w.model, [t1, t2], [DistinctExpression([agg("count", o)])])
    rewrite_where_only_per_aggregate_filters_as_semijoin(q)
    n1 = membership_of(q.filters[0]).right.union_query.queries[0]
    n2 = membership_of(q.filters[1]).right.union_query.queries[0]
    assert n1 is not n2
    assert [id(f) for f in n1.filters] == [id(t1), id(t2)]
    assert [id(f) for f in n2.filters] == [id(t2), id(t1)]


@pytest.mark.parametrize(
    "projection, passes",
    [
        (lambda o: Expression(agg("count", o), "|", 0), True),
        (lambda o: DistinctExpression([agg("count", o)]), True),
        (lambda o: agg("count", o).alias("n"), True),
        (lambda o: NegatedExpression(agg("count", o)).alias("n"), False),
        (lambda o: o.total, False),
    ],
    ids=["or-default", "distinct", "aliased", "two-wrappers", "property"],
)
def test_projection_gate(w, union_module, projection, passes):
    o, count = orders(w)
    q = Query(w.model, [count > 5], [projection(o)])
    rewrite_where_only_per_aggregate_filters_as_semijoin(q)
    rewritten = q.filters[0].op == "|"
    assert rewritten is passes
    if rewritten:
        assert type(membership_of(q.filters[0]).right).__name__ == "UnionColumnReference"


def test_union_members_are_judged_on_their_own(w, union_module):
    o, count = orders(w)
    m1 = Query(w.model, [count > 5], [agg("sum", o.total)])
    m2 = Query(w.model, [count > 5], [o.customer])
    rewrite_where_only_per_aggregate_filters_as_semijoin(UnionQuery([m1, m2]))
    membership_of(m1.filters[0])
    assert m2.filters[0].op == ">"


def test_rows_with_a_missing_key_belong_when_their_group_qualifies():
    import tolvin_duckdb
    from tolvin_duckdb.std import aggregates
    from tolvin_duckdb.types import Float, Integer, String

    model = tolvin_duckdb.Model()
    Emp = model.Concept("Emp", identify_by={"id": Integer})
    Emp.city = model.Property(f"{Emp} lives in {String:city}")
    Emp.sal = model.Property(f"{Emp} has {Float:sal}")
    model.con.execute(
        "INSERT INTO emp (id, city, sal) VALUES (1, 'a', 10), (2, 'a', 20), (3, NULL, 5), (4, NULL, 7), (5, 'b', 100)"
    )
    query = model.where(aggregates.count(Emp).per(Emp.city) > 1).select(aggregates.sum(Emp.sal), aggregates.count(Emp))
    # Groups a and the missing city have two members each; b has one.
    assert query.to_df().values.tolist() == [[42.0, 4]]
    # Spelled so that DuckDB reads the membership as one null-safe equality and joins on it.
    assert '"emp"."city" IS NULL' in query.to_sql()
