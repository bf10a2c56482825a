"""Group keys and hidden key projections: the DataFrame road's passes and the unified compile pass."""
from __future__ import annotations

import pytest

from ast_serializer_doubles import (
    Query,
    RankExpression,
    SortKey,
    TopExpression,
    UnionQuery,
    WindowAggExpression,
    World,
)
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.compiler.query_prepasses import (
    auto_inject_group_keys,
    inject_sort_and_group_keys,
    materialize_ungrouped_top_sort_key_aggregates,
    run_unified_prepasses_post_unify,
)
from tolvin_duckdb.expression import DistinctExpression, Expression, FunctionCallExpression
from tolvin_duckdb.query_postprocess import _CaseChain


def agg(func, arg, per=()):
    return AggregateExpression.from_fields(func, arg, per=list(per))


def carrier(value):
    return AggregateExpression.from_fields("", value)


def ids(nodes):
    return [id(n) for n in nodes]


@pytest.fixture
def w():
    return World()


# Each case: projections built from the world, and the indexes of the projections
# (or, for a distinct projection, its parts) expected as grouping; None: no grouping.
GROUP_KEY_CASES = {
    "property-and-count": (lambda w: [w.p.age, agg("count", w.p)], [0]),
    "only-aggregates": (lambda w: [agg("count", w.p), agg("sum", w.p.age)], None),
    "window-alone-does-not-trigger": (
        lambda w: [w.p.age, WindowAggExpression(func="sum_over", arg=w.p.age)], None
    ),
    "window-over-count": (
        lambda w: [w.p.age, WindowAggExpression(func="sum_over", arg=agg("count", w.p))], [0]
    ),
    "count-plus-constant": (lambda w: [w.p.age, agg("count", w.p) + 1], [0]),
    "count-plus-property": (lambda w: [w.p.age, agg("count", w.p) + w.p.x], [0, 1]),
    "aliased-key": (lambda w: [w.p.age.alias("a"), agg("count", w.p)], [0]),
    "case-chain-with-aggregate-arm": (
        lambda w: [w.p.age, _CaseChain([carrier(agg("count", w.q)), 0])], [0]
    ),
    "case-chain-of-plain-arm": (lambda w: [w.p.age, _CaseChain([carrier(w.q.age), 0])], None),
    "call-without-arguments": (
        lambda w: [FunctionCallExpression("now", []), agg("count", w.p)], None
    ),
}


@pytest.mark.parametrize("case", GROUP_KEY_CASES, ids=list(GROUP_KEY_CASES))
def test_auto_inject_group_keys(w, case):
    build, expected = GROUP_KEY_CASES[case]
    projections = build(w)
    q = Query(w.model, [], projections)
    auto_inject_group_keys(q)
    if expected is None:
        assert not hasattr(q, "grouping")
    else:
        assert ids(q.grouping) == ids(projections[i] for i in expected)


def test_distinct_parts_become_keys_and_rollup_stays(w):
    distinct = DistinctExpression([w.p.age, w.p.name])
    q = Query(w.model, [], [distinct, agg("count", w.p)])
    auto_inject_group_keys(q)
    assert ids(q.grouping) == ids(distinct.exprs)

    rollup = [w.p.age]
    rolled = Query(w.model, [], [w.p.age, w.p.name, agg("count", w.p)], grouping=rollup, _is_rollup=True)
    auto_inject_group_keys(rolled)
    assert rolled.grouping is rollup


def test_union_members_gain_groupings_and_union_none(w):
    m1 = Query(w.model, [], [w.p.age, agg("count", w.p)])
    m2 = Query(w.model, [], [w.p.age])
    union = UnionQuery([m1, m2])
    auto_inject_group_keys(union)
    assert ids(m1.grouping) == [id(m1.projections[0])]
    assert not hasattr(m2, "grouping") and not hasattr(union, "grouping")


# --- key projections ----------------------------------------------------------------


def aliases(q):
    return [getattr(p, "alias_name", None) for p in q.projections]


def test_rank_keys_then_group_keys_share_one_counter(w):
    first = SortKey(w.p.age, "DESC")
    rank = RankExpression(func="rank", sort_keys=[first, w.p.name], grouping=[w.p.team])
    # The rank is found through its alias and wins over the top filter.
    q = Query(w.model, [TopExpression(sort_keys=[w.p.x], grouping=[])], [w.p.age, rank.alias("r")])
    inject_sort_and_group_keys(q)
    assert aliases(q)[2:] == ["__sort_key_0", "__sort_key_1", "__group_key_2"]
    added = q.projections[2:]
    assert added[0].expr is first.expr and added[1].expr is rank.sort_keys[1]
    assert added[2].expr is rank.grouping[0]


@pytest.mark.parametrize(
    "projections, filters, expected",
    [
        (lambda w: [w.p.age], lambda w: [], []),
        (lambda w: [RankExpression(sort_keys=[w.p.age]) + 1], lambda w: [], []),
        (lambda w: [w.p.age], lambda w: [TopExpression(sort_keys=[w.p.age])], ["__sort_key_0"]),
        (
            lambda w: [RankExpression(sort_keys=[w.p.a]), RankExpression(sort_keys=[w.p.a, w.p.b])],
            lambda w: [],
            ["__sort_key_0", "__sort_key_1"],
        ),
    ],
    ids=["nothing-ranked", "rank-inside-expression", "top-filter", "later-rank-wins"],
)
def test_inject_sort_and_group_keys_cases(w, projections, filters, expected):
    q = Query(w.model, filters(w), projections(w))
    n = len(q.projections)
    inject_sort_and_group_keys(q)
    assert aliases(q)[n:] == expected


def test_hidden_top_aggregates_are_projected_at_their_position(w):
    by_team = agg("count", w.p, per=[w.p.team])
    top = TopExpression(sort_keys=[SortKey(by_team, "DESC")], grouping=[])
    q = Query(w.model, [top], [w.p.team])
    materialize_ungrouped_top_sort_key_aggregates(q)
    assert aliases(q) == [None, "__issue84_agg_1"] and q.projections[1].expr is by_team

    double = agg("sum", w.p.x) * 2
    q3 = Query(w.model, [TopExpression(sort_keys=[double, carrier(w.p.a), w.p.b])], [1, 2, 3])
    materialize_ungrouped_top_sort_key_aggregates(q3)
    assert aliases(q3)[3:] == ["__issue84_agg_3", "__issue84_agg_4"]
    assert q3.projections[3].expr is double


@pytest.mark.parametrize(
    "top",
    [
        lambda w: TopExpression(sort_keys=[agg("count", w.p)], grouping=[w.p.team]),
        lambda w: TopExpression(sort_keys=[w.p.age]),
        lambda w: TopExpression(sort_keys=[_CaseChain([carrier(agg("count", w.p)), 0])]),
    ],
    ids=["grouped-top", "plain-sort-key", "case-chain-not-searched"],
)
def test_hidden_top_aggregates_left_alone(w, top):
    q = Query(w.model, [top(w)], [w.p.team])
    materialize_ungrouped_top_sort_key_aggregates(q)
    assert len(q.projections) == 1


# --- the unified compile pass: group keys and key projections ------------------------


UNIFIED_GROUP_CASES = {
    "concept-and-count": (lambda w: [w.p, agg("count", w.q)], [0]),
    "literal-is-no-key": (lambda w: [7, agg("count", w.q)], None),
    "literal-beside-a-key": (lambda w: [w.p, 7, agg("count", w.q)], [0]),
    "arithmetic-with-aggregate-is-not": (
        lambda w: [agg("count", w.q) + w.p.x, w.p.name], [1]
    ),
    "distinct-is-one-key": (lambda w: [DistinctExpression([w.p.a, w.p.b]), agg("count", w.q)], [0]),
    "windows-only": (lambda w: [w.p.a, WindowAggExpression(func="sum_over", arg=w.p.x)], None),
    "carrier-does-not-trigger": (lambda w: [w.p.a, carrier(w.p.b)], None),
    "named-aggregate-inside-carrier": (lambda w: [w.p.a, carrier(agg("count", w.q))], [0]),
}


@pytest.mark.parametrize("case", UNIFIED_GROUP_CASES, ids=list(UNIFIED_GROUP_CASES))
def test_unified_group_keys(w, case):
    build, expected = UNIFIED_GROUP_CASES[case]
    projections = build(w)
    q = Query(w.model, [], projections)
    run_unified_prepasses_post_unify(q)
    if expected is None:
        assert not hasattr(q, "grouping")
    else:
        assert ids(q.grouping) == ids(projections[i] for i in expected)


def test_unified_aggregates_outside_projections_do_not_trigger(w):
    q = Query(
        w.model,
        [agg("count", w.p) > 1, TopExpression(sort_keys=[agg("sum", w.p.x)])],
        [w.p.a, w.p.b],
    )
    run_unified_prepasses_post_unify(q)
    assert not hasattr(q, "grouping")


def test_unified_key_projections(w):
    a, b, g = w.p.a, w.p.b, w.p.team
    rank = RankExpression(sort_keys=[SortKey(a, "DESC"), b], grouping=[g])
    top = TopExpression(sort_keys=[w.p.x], grouping=[])
    q = Query(w.model, [top], [w.p.a, rank + 1])  # a rank anywhere in a projection counts
    run_unified_prepasses_post_unify(q)
    assert aliases(q)[2:] == ["__sort_key_0", "__sort_key_1", "__group_key_2"]
    assert ids(p.expr for p in q.projections[2:]) == [id(a), id(b), id(g)]

    top_only = Query(w.model, [Expression(w.p.a > 1, "&", TopExpression(sort_keys=[], grouping=[g]))], [w.p.a])
    run_unified_prepasses_post_unify(top_only)
    assert aliases(top_only)[1:] == ["__group_key_0"]

    ignored = Query(w.model, [RankExpression(sort_keys=[w.p.a])], [TopExpression(sort_keys=[w.p.a])])
    run_unified_prepasses_post_unify(ignored)
    assert len(ignored.projections) == 1

    # Not idempotent: a second run appends the keys again.
    run_unified_prepasses_post_unify(q)
    assert aliases(q)[5:] == ["__sort_key_0", "__sort_key_1", "__group_key_2"]


def test_unified_top_level_union_members_get_no_key_projections(w):
    member = Query(w.model, [TopExpression(sort_keys=[w.p.a])], [w.p.a])
    run_unified_prepasses_post_unify(UnionQuery([member]))
    assert len(member.projections) == 1
