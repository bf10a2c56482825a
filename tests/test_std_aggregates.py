"""Aggregate builders, prefix grouping and the module's public surface."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.expression import ExistsExpression
from tolvin_duckdb.std import aggregates as agg
from std_staff import Staff, needs_engine, rows

X, A, B = object(), object(), object()

PLAIN_BUILDERS = [
    ("count", "COUNT"), ("sum", "SUM"), ("min", "MIN"), ("max", "MAX"), ("avg", "AVG"),
    ("product", "PRODUCT"), ("stddev_samp", "STDDEV_SAMP"), ("median", "MEDIAN"), ("mode", "MODE"),
    ("entropy", "ENTROPY"), ("stddev_pop", "STDDEV_POP"), ("var_pop", "VAR_POP"),
    ("var_samp", "VAR_SAMP"), ("approx_count_distinct", "APPROX_COUNT_DISTINCT"),
    ("string_join", "STRING_JOIN"),
]


@pytest.mark.parametrize(("name", "func"), PLAIN_BUILDERS)
def test_builder_names_its_aggregate_and_splits_leading_arguments(name, func):
    build = getattr(agg, name)
    single = build(X)
    assert type(single) is AggregateExpression
    assert (single.func, single.arg, single._per, single._filters) == (func, X, [], [])
    assert not hasattr(single, "_over")
    several = build(A, B, X)
    assert several.arg is X and several._over == [A, B]
    empty = build()
    assert empty.arg is None and not hasattr(empty, "_over")


def test_count_of_none_equals_count_of_nothing():
    node = agg.count(None)
    assert (node.func, node.arg, hasattr(node, "_over")) == ("COUNT", None, False)


@pytest.mark.parametrize(("kwargs", "sep"), [({}, ","), ({"sep": " | "}, " | "), ({"sep": None}, None)])
def test_string_join_separator(kwargs, sep):
    assert agg.string_join(X, **kwargs)._sep == sep


@pytest.mark.parametrize(("call", "prefix"), [
    (lambda: agg.string_join(X, ";"), "string_join(';')"),
    (lambda: agg.count("Sale"), "count('Sale')"),
    (lambda: agg.per(A).sum("x"), "sum('x')"),
])
def test_bare_string_argument_is_refused(call, prefix):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value).startswith(prefix + " received a bare string -- that's SQL syntax")


@pytest.mark.parametrize(("name", "op"), [("exists", "!="), ("not_exists", "==")])
def test_exists_compares_a_count_with_zero_and_forwards_where_and_per(name, op):
    node = getattr(agg, name)()
    assert type(node) is ExistsExpression
    assert (node.op, node.right, node.left.func, node.left.arg) == (op, 0, "COUNT", None)
    assert node._agg is node.left
    cond = object()
    assert node.where(cond) is node and node.per(A) is node
    assert node.left._filters == [cond] and node.left._per == [A]


def test_per_builder_groups_fresh_nodes():
    builder = agg.per(A, B)
    assert builder.grouping == (A, B)
    first, second = builder.max(X), builder.avg(X)
    assert (first.func, first._per, second.func, second._per) == ("MAX", [A, B], "AVG", [A, B])
    assert first is not second and first._per is not second._per
    counted = agg.per(A).count()
    assert (counted.func, counted.arg, counted._per) == ("COUNT", None, [A])
    assert agg.per().sum(X)._per == []
    with pytest.raises(AttributeError):
        builder.median(X)
    with pytest.raises(TypeError):
        builder.sum()


@pytest.mark.parametrize(("keys", "message_start"), [
    ((None,), "per(...) received None where a Tolvin expression/column was expected"),
    ((agg.per(A),), ".per(...) received a PerBuilder object"),
    ((None, agg.per(A)), ".per(...) received a PerBuilder object"),
])
def test_grouping_key_refusals_surface_when_the_aggregate_is_built(keys, message_start):
    builder = agg.per(*keys)  # accepted: per itself checks nothing
    with pytest.raises(ValueError) as info:
        builder.sum(X)
    assert str(info.value).startswith(message_start)
    node = agg.sum(X).per(A)
    with pytest.raises(ValueError):
        node.per(B, *keys)
    assert node._per == [A]


def test_public_names_are_published_by_the_package():
    names = agg.PUBLIC_NAMES
    assert len(names) == 45 == len(set(names))
    assert (names[0], names[-1]) == ("count", "approx_count_distinct")
    assert "per" not in names and not any(n[0].isupper() for n in names)
    for name in names:
        assert getattr(tolvin_duckdb, name) is getattr(agg, name)
        assert name in tolvin_duckdb.__all__
    assert tolvin_duckdb.per is agg.per
    assert not hasattr(agg, "__all__")


@pytest.fixture
def staff():
    return Staff()


@needs_engine
def test_aggregates_per_company_match_the_database(staff):
    P, C = staff.Person, staff.Company
    query = staff.model.where(P.works_for == C).select(
        C.title,
        agg.count(P).per(C).alias("n"),
        agg.sum(P.age).per(C).alias("total"),
        agg.min(P.age).per(C).alias("lo"),
        agg.max(P.age).per(C).alias("hi"),
        agg.avg(P.score).per(C).alias("mean"),
        agg.count(P).where(P.age > 35).per(C).alias("older"),
    )
    expected = staff.sql(
        "SELECT c.title, count(*), sum(p.age), min(p.age), max(p.age), avg(p.score), "
        "count(*) FILTER (WHERE p.age > 35) FROM person p JOIN company c ON p.works_for_id = c.id "
        "GROUP BY c.title ORDER BY c.title"
    )
    assert rows(query) == expected


@needs_engine
def test_prefix_grouping_and_string_join_through_the_engine(staff):
    P, C = staff.Person, staff.Company
    query = staff.model.where(P.works_for == C).select(
        C.title, agg.per(C).sum(P.score).alias("s"), agg.string_join(P.name, sep="/").per(C).alias("names")
    )
    got = {title: (s, sorted(names.split("/"))) for title, s, names in rows(query)}
    assert got == {"Acme": (70, ["ann", "cy", "dee"]), "Zeta": (25, ["bob", "eve"])}


@needs_engine
def test_exists_and_not_exists_filter_companies(staff):
    P, C = staff.Person, staff.Company
    with_staff = staff.model.where(agg.exists(P).where(P.works_for == C).per(C)).select(C.title)
    without = staff.model.where(agg.not_exists(P).where(P.works_for == C).per(C)).select(C.title)
    assert rows(with_staff) == [("Acme",), ("Zeta",)]
    assert rows(without) == [("Void",)]


@needs_engine
def test_leading_argument_that_is_no_variable_is_refused_at_compile_time(staff):
    P = staff.Person
    query = staff.model.select(agg.count(P.age, P))
    with pytest.raises(ValueError, match=r"^COUNT\(\.\.\.\) was called with more than one argument"):
        query.to_df()
