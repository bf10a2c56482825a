"""Sort keys, ranking projections and top-k filters: node building and engine results."""
from __future__ import annotations

import pytest

from tolvin_duckdb.parameter import Parameter
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.std.aggregates import RankExpression, SortKey, TopExpression
from std_staff import Staff, needs_engine, rows

X, Y, D = object(), object(), object()


def test_sort_keys_keep_the_expression_and_direction():
    down, up = agg.desc(X), agg.asc(X)
    assert (down.expr, down.direction, up.expr, up.direction) == (X, "DESC", X, "ASC")
    assert agg.desc(X) != agg.desc(X)
    assert bool(down)
    odd = SortKey(None, "SIDEWAYS")
    assert repr(odd) == "None SIDEWAYS"
    with pytest.raises(TypeError):
        agg.asc()


@pytest.mark.parametrize("func", ["rank", "dense_rank", "percent_rank", "cume_dist", "row_number"])
def test_rank_builders_store_their_keys_and_partitions(func):
    node = getattr(agg, func)(agg.desc(X), Y)
    assert type(node) is RankExpression
    assert node.func == func and node.sort_keys[1] is Y and node.grouping == []
    assert node.per(D).per(X) is node and node.grouping == [D, X]
    assert getattr(agg, func)().sort_keys == ()
    assert not hasattr(node, "where")


@pytest.mark.parametrize(("name", "kind"), [
    ("top", "top"), ("bottom", "bottom"), ("limit", "top"),
    ("top_distinct", "top_distinct"), ("bottom_distinct", "bottom_distinct"),
])
def test_top_builders_keep_k_keys_and_kind(name, kind):
    node = getattr(agg, name)(3, X, Y)
    assert type(node) is TopExpression
    assert (node.limit, node.sort_keys, node.grouping, node.kind) == (3, (X, Y), [], kind)
    assert node.per(D) is node and node.grouping == [D]


@pytest.mark.parametrize("k", [0, True, False, Parameter("k")])
def test_accepted_limits(k):
    assert agg.top(k, X).limit is k


@pytest.mark.parametrize(("k", "error", "text"), [
    (-1, ValueError, 'top()/bottom()/limit() require a non-negative k -- got -1. "at most k rows" has no '
                     "meaning for a negative k."),
    (2.0, TypeError, "top()/bottom()/limit() require an integer (or Parameter) k, got 2.0"),
    ("3", TypeError, "top()/bottom()/limit() require an integer (or Parameter) k, got '3'"),
])
def test_refused_limits(k, error, text):
    for name in ("top", "bottom", "limit", "top_distinct"):
        with pytest.raises(error) as info:
            getattr(agg, name)(k, X)
        assert str(info.value) == text


def test_order_by_makes_bare_keys_ascending_and_refuses_partitions():
    explicit = agg.desc(Y)
    node = agg.order_by(X, explicit)
    assert (node.limit, node.kind) == (None, "top")
    assert (node.sort_keys[0].expr, node.sort_keys[0].direction) == (X, "ASC")
    assert node.sort_keys[1] is explicit
    with pytest.raises(ValueError, match=r"^order_by\(\.\.\.\) cannot be combined with \.per"):
        node.per(D)
    assert node.grouping == []


@pytest.fixture
def staff():
    return Staff()


@needs_engine
@pytest.mark.parametrize("func", ["rank", "dense_rank", "row_number", "percent_rank", "cume_dist"])
def test_ranks_match_duckdb_window_functions(staff, func):
    P, C = staff.Person, staff.Company
    node = getattr(agg, func)(agg.desc(P.score), P.id).per(C)
    query = staff.model.where(P.works_for == C).select(P.id, node.alias("r"))
    expected = staff.sql(
        f"SELECT id, {func}() OVER (PARTITION BY works_for_id ORDER BY score DESC, id) "
        "FROM person WHERE works_for_id IS NOT NULL ORDER BY id"
    )
    assert [(i, pytest.approx(r)) for i, r in rows(query)] == expected


@needs_engine
def test_bare_rank_key_ranks_lowest_first(staff):
    P = staff.Person
    query = staff.model.where(P.age > 0).select(P.id, agg.rank(P.age).alias("r"))
    expected = staff.sql("SELECT id, rank() OVER (ORDER BY age) FROM person ORDER BY id")
    assert rows(query) == expected


@needs_engine
@pytest.mark.parametrize(("make", "expected_ids"), [
    (lambda P: agg.top(2, P.score, P.id), [4, 3]),
    (lambda P: agg.limit(2, P.score, P.id), [4, 3]),
    (lambda P: agg.bottom(2, P.score), [5, 1]),
    (lambda P: agg.bottom(2, agg.desc(P.score)), [5, 1]),
    (lambda P: agg.top(1, agg.asc(P.score)), [5]),
    (lambda P: agg.top(0, P.score), []),
])
def test_top_and_bottom_keep_k_rows(staff, make, expected_ids):
    P = staff.Person
    query = staff.model.where(P.score > 0, make(P)).select(P.id)
    assert sorted(query.to_df()["id"].tolist()) == sorted(expected_ids)


@needs_engine
def test_top_per_partition_and_order_by(staff):
    P, C = staff.Person, staff.Company
    best = staff.model.where(P.works_for == C, agg.top(1, P.score, P.id).per(C)).select(C.title, P.id)
    assert rows(best) == [("Acme", 4), ("Zeta", 2)]
    ordered = staff.model.where(P.score > 0, agg.order_by(P.score, agg.desc(P.id))).select(P.id)
    assert ordered.to_df()["id"].tolist() == [5, 1, 3, 2, 4]


@needs_engine
def test_parameter_limit_is_bound_when_the_query_runs(staff):
    P, C = staff.Person, staff.Company
    overall = staff.model.where(P.score > 0, agg.top(Parameter("k"), P.score, P.id)).select(P.id)
    assert sorted(overall.to_df({"k": 2})["id"].tolist()) == [3, 4]
    grouped = staff.model.where(P.works_for == C, agg.top(Parameter("k"), P.score, P.id).per(C)).select(C.title, P.id)
    frame = grouped.to_df({"k": 2})[["title", "id"]]
    assert sorted(frame.itertuples(index=False, name=None)) == [
        ("Acme", 3), ("Acme", 4), ("Zeta", 2), ("Zeta", 5)]
