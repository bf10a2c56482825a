"""Partition knowledge and the semantic partition pruning pass."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.compiler.utils import get_canonical_str
from tolvin_duckdb.expression import Expression, NegatedExpression
from tolvin_duckdb.optimizer.partition import (
    bind_expr,
    collect_knowns,
    evaluate_expression,
    make_partition_condition,
    max_lower,
    min_upper,
    optimize_semantic_partitioning,
    prune_redundant_bound,
)
from tolvin_duckdb.types import Integer, String

RANGES = {"low": (0, 10), "mid": (10, 20), "high": (20, None)}


def _model(partitions=RANGES, partition_by="x"):
    model = tolvin_duckdb.Model()
    T = model.Concept("Item", identify_by={"id": Integer}, partition_by=partition_by, partitions=partitions)
    T.x = model.Property(f"{T} has {Integer:x}")
    T.y = model.Property(f"{T} has {Integer:y}")
    T.name = model.Property(f"{T} has {String:label}")
    return model, T


@pytest.fixture(scope="module")
def items():
    """The default partitioned concept, shared by the tests that only build and read expressions over it."""
    return _model()


def _canon(nodes):
    return [get_canonical_str(n) for n in nodes]


@pytest.mark.parametrize(
    "value, expected",
    [
        ((10, 20), "((t.x >= 10) & (t.x < 20))"),
        ((10, None), "(t.x >= 10)"),
        ((None, 20), "(t.x < 20)"),
        ((None, None), None),
        ((1, 2, 3), "(t.x = (1, 2, 3))"),
        ([10, 20], "(t.x = [10, 20])"),
        (None, "(t.x = None)"),
    ],
)
def test_make_partition_condition(items, value, expected):
    _m, T = items
    cond = make_partition_condition(T.ref("t"), "x", value)
    assert (None if cond is None else get_canonical_str(cond)) == expected


def test_bind_expr_retargets_only_the_concepts_own_references():
    _m, T = _model()
    other = tolvin_duckdb.Model().Concept("Other", identify_by={"id": Integer})
    t = T.ref("t")
    assert bind_expr(None, t) is None
    foreign = other.id
    assert bind_expr(foreign, t) is foreign
    rebound = bind_expr((T.x > 1) & (foreign == 2), t)
    assert get_canonical_str(rebound) == "((t.x > 1) & (other.id = 2))"


@pytest.mark.parametrize(
    "func, a, b, expected",
    [
        (max_lower, (5, True), (5, False), (5, False)),
        (min_upper, (5, False), (5, True), (5, False)),
        (max_lower, (3, True), (7, False), (7, False)),
        (min_upper, (3, True), (7, False), (3, True)),
        (max_lower, None, None, None),
        (min_upper, None, (2, True), (2, True)),
    ],
)
def test_bound_merging(func, a, b, expected):
    assert func(a, b) == expected


def test_collect_knowns_reads_conjunctions_only(items):
    _m, T = items
    t = T.ref("t")
    values, bounds = collect_knowns([t.x == 1, (t.x == 2) & (t.y > 5), t.y >= 5, 5 > t.name])
    assert values == {"t.x": 2}
    assert bounds == {"t.y": {"lower": (5, False), "upper": None}, "t.name": {"lower": None, "upper": (5, False)}}
    assert collect_knowns([(t.x > 5) | (t.y == 1), t.x != 3]) == ({}, {})


@pytest.mark.parametrize(
    "make, bounds, values, expected",
    [
        (lambda t: t.x > 5, {"lower": (5, False), "upper": None}, {}, None),
        (lambda t: t.x > 5, {"lower": (5, True), "upper": None}, {}, True),
        (lambda t: t.x > 5, {"lower": None, "upper": (5, True)}, {}, False),
        (lambda t: t.x < 10, {"lower": (20, True), "upper": (10, False)}, {}, False),
        (lambda t: (t.x >= 0) & (t.x < 10), {"lower": (20, True), "upper": (10, False)}, {}, False),
        (lambda t: t.x >= 20, {"lower": (20, True), "upper": (10, False)}, {}, True),
        (lambda t: t.x == 7, {"lower": (10, True), "upper": None}, {}, False),
        (lambda t: t.x == 7, {"lower": (7, True), "upper": None}, {}, None),
        (lambda t: t.x != 3, {"lower": (10, True), "upper": None}, {}, None),
        (lambda t: t.x > 10, None, {"t.x": 5}, False),
        (lambda t: t.x == 5, None, {"t.x": 5}, True),
        (lambda t: NegatedExpression(t.x + 1), None, {"t.x": 5}, None),
        (lambda t: Expression(20, "<", t.x), {"lower": (30, True), "upper": None}, {}, None),
    ],
)
def test_evaluate_expression(items, make, bounds, values, expected):
    _m, T = items
    t = T.ref("t")
    known_bounds = {} if bounds is None else {"t.x": bounds}
    assert evaluate_expression(make(t), values, known_bounds) is expected


def test_evaluate_string_against_number_fails(items):
    _m, T = items
    t = T.ref("t")
    with pytest.raises(TypeError):
        evaluate_expression(t.x > "s", {"t.x": 5}, {})


@pytest.mark.parametrize(
    "bounds, expected",
    [
        ({"lower": (120, False), "upper": None}, "(t.x < 200)"),
        ({"lower": (100, True), "upper": (150, False)}, None),
        ({"lower": (100, False), "upper": None}, "(t.x < 200)"),
    ],
)
def test_prune_redundant_bound(items, bounds, expected):
    _m, T = items
    t = T.ref("t")
    pruned = prune_redundant_bound((t.x >= 100) & (t.x < 200), {"t.x": bounds})
    assert (None if pruned is None else get_canonical_str(pruned)) == expected
    kept = prune_redundant_bound((t.x > 100), {"t.x": {"lower": (100, True), "upper": None}})
    assert get_canonical_str(kept) == "(t.x > 100)"


ALWAYS_FALSE = "(1 == 2)"


@pytest.mark.parametrize(
    "partitions, make_filters, appended, contradiction",
    [
        (RANGES, lambda t: [t.x == 15], ["((t.x >= 10) & (t.x < 20))"], False),
        (RANGES, lambda t: [t.x >= 20], [], False),
        (RANGES, lambda t: [t.x < 5], ["(t.x >= 0)"], False),
        (RANGES, lambda t: [t.x == -5], [ALWAYS_FALSE], True),
        (RANGES, lambda t: [(t.x >= 12) & (t.x < 18)], [], False),
        (RANGES, lambda t: [t.x <= 5], [], False),
        (RANGES, lambda t: [(t.x == 1) | (t.x == 15)], [], False),
        (RANGES, lambda t: [False], [ALWAYS_FALSE], True),
        ({"a": (0, 10), "b": (5, 15)}, lambda t: [t.x == 7], [], False),
        ({"a": (0, 10), "b": (5, 15)}, lambda t: [t.x == 12], ["((t.x >= 5) & (t.x < 15))"], False),
        ({"a": (0, 10), "b": (10, 20)}, lambda t: [t.x >= 10], ["(t.x < 20)"], False),
        ({"a": (0, 10), "b": (10, 20)}, lambda t: [t.x > 15], ["(t.x < 20)"], False),
        ({"a": 1, "b": 2}, lambda t: [t.x > 1], ["(t.x = 2)"], False),
        ({"a": 1, "b": 2}, lambda t: [t.x >= 1], [], False),
        ({"a": 1, "b": 2}, lambda t: [t.x != 1], ["(t.x = 2)"], False),
        ({"a": 1, "b": 2}, lambda t: [t.x == 3], [ALWAYS_FALSE], True),
        ({"only": (0, 10)}, lambda t: [t.y == 1], ["((t.x >= 0) & (t.x < 10))"], False),
        ({"only": (0, 10)}, lambda t: [t.x == 50], [ALWAYS_FALSE], True),
        # An unbounded range claims every row, so nothing is ever ruled out.
        ({"all": (None, None)}, lambda t: [t.y == 1], [], False),
        ({"all": (None, None), "a": (0, 10)}, lambda t: [t.x == 50], [], False),
    ],
)
def test_partition_pass(partitions, make_filters, appended, contradiction):
    model, T = _model(partitions)
    t = T.ref("t")
    filters = make_filters(t)
    out, flag = optimize_semantic_partitioning(filters, [t.id], model)
    assert out is not filters and all(a is b for a, b in zip(out, filters))
    assert _canon(out[len(filters):]) == appended
    assert flag is contradiction


def test_string_ranges_and_two_variables():
    model, T = _model({"first": ("a", "n"), "second": ("n", None)}, partition_by="name")
    a, b = T.ref("a"), T.ref("b")
    out, _ = optimize_semantic_partitioning([a.name == "m", b.name == "z"], [], model)
    assert sorted(_canon(out[2:])) == ["((a.name >= 'a') & (a.name < 'n'))", "(b.name >= 'n')"]


def test_invariant_prunes_and_empty_filters_short_circuit():
    model, T = _model({"neg": (None, 0), "pos": (0, None)})
    model.require(T.x >= 0)
    t = T.ref("t")
    out, flag = optimize_semantic_partitioning([t.y == 1], [t.id], model)
    assert _canon(out[1:]) == ["(t.x >= 0)"] and flag is False
    empty = []
    assert optimize_semantic_partitioning(empty, [t.id], model) == (empty, False)
    assert optimize_semantic_partitioning(empty, [t.id], model)[0] is empty


@pytest.mark.parametrize("partition_by, partitions", [("x", {}), (None, RANGES)])
def test_unpartitioned_concepts_are_left_alone(partition_by, partitions):
    model, T = _model(partitions, partition_by=partition_by)
    t = T.ref("t")
    filters = [t.x == 15]
    out, flag = optimize_semantic_partitioning(filters, [], model)
    assert out is not filters and _canon(out) == _canon(filters) and flag is False


def test_pruning_through_the_engine():
    model, T = _model({"low": (0, 10), "high": (10, 20), "open": (None, None)})
    model.con.execute("INSERT INTO item (id, x, y) VALUES (1, 5, 1), (2, 15, 1), (3, 50, 1)")
    t = T.ref("t")
    # The unbounded partition keeps x = 50 reachable.
    assert model.where(t.x == 50).select(t.id).to_df()["id"].tolist() == [3]

    model2, T2 = _model({"low": (0, 10), "high": (10, 20)})
    model2.con.execute("INSERT INTO item (id, x, y) VALUES (1, 5, 1), (2, 15, 1), (3, 50, 1)")
    t2 = T2.ref("t")
    assert model2.where(t2.x == 50).select(t2.id).to_df().empty  # rows outside every partition
    assert model2.where(t2.x > 12).select(t2.id).to_df()["id"].tolist() == [2]
    assert "< 20" in model2.where(t2.x > 12).select(t2.id).to_sql()


def _people(partitions):
    """Three people aged 20, 40 and 60 (1 knows 2 and 3, 2 knows 3), every one inside the partitions."""
    model = tolvin_duckdb.Model()
    P = model.Concept("Person", identify_by={"id": Integer}, partition_by="age", partitions=partitions)
    P.age = model.Property(f"{P} has {Integer:age}")
    P.city = model.Property(f"{P} lives in {String:city}")
    P.knows = model.Relationship(f"{P} knows {P}")
    model.con.execute("INSERT INTO person (id, age, city) VALUES (1, 20, 'Oslo'), (2, 40, 'Lyon'), (3, 60, 'Oslo')")
    model.con.execute("INSERT INTO rel_person_knows_person (source_id, target_id) VALUES (1, 2), (1, 3), (2, 3)")
    return model, P


BANDS = {"young": (18, 30), "mid": (30, 50), "old": (50, None)}


@pytest.mark.parametrize(
    "register",
    [
        # Old people live in Oslo (true): says nothing of the others.
        lambda m, P: m.where(P.age >= 50).require(P.city == "Oslo"),
        # The same requirement, narrowed after registering.
        lambda m, P: m.require(P.city == "Oslo").where(P.age >= 50),
        # Unscoped through a query: every age is at least 0.
        lambda m, P: m.where(P).require(P.age >= 0),
        # A query as the condition lists the violations: nobody is over 100.
        lambda m, P: m.require(m.where(P.age > 100)),
    ],
    ids=["scoped", "narrowed", "unscoped-query", "violation-query"],
)
def test_requirements_prune_only_by_what_they_ask_of_every_entity(register):
    model, P = _people(BANDS)
    register(model, P)
    assert model.where(P.age < 30).select(P.id).to_df()["id"].tolist() == [1]
    assert model.where(P.city == "Lyon").select(P.id).to_df()["id"].tolist() == [2]


def test_an_unscoped_requirement_still_prunes():
    model, P = _people({"neg": (None, 0), "pos": (0, None)})
    model.where(P).require(P.age >= 0)
    p = P.ref("p")
    out, flag = optimize_semantic_partitioning([p.city == "Oslo"], [p.id], model)
    assert _canon(out[1:]) == ["(p.age >= 0)"] and flag is False


@pytest.mark.parametrize("partitions", [{"adult": (18, None)}, {"neg": (None, 0), "pos": (0, None)}])
def test_variables_of_inner_scopes_get_no_condition_of_the_query(partitions):
    # Under a negation, in one branch of a disjunction or only inside an aggregate, a variable is not
    # bound by the query: a condition on it at the top would make it so.
    from tolvin_duckdb import not_
    from tolvin_duckdb.std import aggregates as agg

    model, P = _people(partitions)
    model.require(P.age >= 0)
    b = P.ref()

    def rows(query):
        return sorted(map(tuple, query.to_df().values.tolist()))

    assert rows(model.where(P, not_(P.knows(b))).select(P.id)) == [(3,)]
    assert rows(model.where(P, not_(P.knows(b), b.age > 50)).select(P.id)) == [(3,)]
    assert rows(model.where(P.knows(b) | (P.age > 50)).select(P.id)) == [(1,), (2,), (3,)]
    assert rows(model.where(P.city == "Oslo").select(P.id, agg.count(b).where(P.knows(b)).per(P))) == [
        (1, 2), (3, 0)
    ]
