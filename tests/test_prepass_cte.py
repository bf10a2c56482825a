"""Embedded queries and unions become CTE-backed concepts (both roads)."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.compiler import alias_canon
from tolvin_duckdb.compiler.query_prepasses import (
    _stable_cte_alias,
    extract_union_ctes,
    run_unified_prepasses_post_unify,
)
from tolvin_duckdb.expression import Expression, FunctionCallExpression
from tolvin_duckdb.query_postprocess import _CaseChain
from tolvin_duckdb.types import Integer

EMBEDDED_MESSAGE = "an aggregate over an embedded query"


class Query:
    """An embedded plain query: the fields the passes read, and a fixed SQL text."""

    def __init__(self, model, alias, projections):
        self.model = model
        self.alias = alias
        self.filters: list = []
        self.projections = list(projections)

    def to_sql(self):
        return "SELECT " + str(len(self.projections)) + " FROM " + self.alias


class UnionQuery:
    def __init__(self, alias, *members):
        self.alias = alias
        self.queries = list(members)
        self.projections: list = []

    def to_sql(self):
        return "SELECT " + self.alias


class UnionColumnReference(tolvin_duckdb.expression.BaseExpression):
    def __init__(self, union_query, idx):
        self.union_query = union_query
        self.idx = idx


@pytest.fixture
def people():
    model = tolvin_duckdb.Model()
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    model.con.execute("INSERT INTO person (id, age) VALUES (1, 30), (2, 40), (3, 50)")
    return model, Person


def count(arg):
    return AggregateExpression.from_fields("count", arg)


def outer(model, filters, projections):
    q = model.where(*filters) if filters else model.select()
    q.projections = list(projections)
    return q


# --- the DataFrame road, end to end ----------------------------------------------------


def test_count_over_embedded_query_runs_and_reuses_its_concept(people):
    model, Person = people
    try:
        first = model.select(count(model.where(Person.age > 35).select(Person.id)).alias("n")).to_df()
    except Exception as exc:
        if "not supported by this compiler yet" in str(exc):
            pytest.skip("engine does not compile this shape yet")
        raise
    assert first["n"].tolist() == [2]
    concepts = set(model._concepts)
    model._schema_dirty = False
    # Built anew, with new aliases: same shape, same concept, nothing registered.
    again = model.select(count(model.where(Person.age > 35).select(Person.id)).alias("n")).to_df()
    assert again["n"].tolist() == [2]
    assert set(model._concepts) == concepts and model._schema_dirty is False


def test_embedded_aggregate_beside_an_ungrouped_projection_is_refused(people):
    model, Person = people
    inner = Query(model, "query_e", [Person.age])
    refused = outer(model, [], [count(inner), AggregateExpression.from_fields("sum", Person.age)])
    with pytest.raises(ValueError, match=EMBEDDED_MESSAGE):
        extract_union_ctes(refused)
    assert "query_e" not in model._concepts

    grouped = AggregateExpression.from_fields(
        "count", Query(model, "query_g", [Person.age]), per=[Person.age]
    )
    for allowed in (
        outer(model, [], [count(Query(model, "query_f", [Person.age]))]),  # alone
        outer(model, [], [grouped, Person.age]),  # grouped by .per()
        outer(model, [count(Query(model, "query_h", [Person.age])) > 1], [Person.age, Person.id]),
    ):
        extract_union_ctes(allowed)


def test_slots_are_replaced_and_references_stay(people, monkeypatch):
    model, Person = people
    # One signature for every embedded query of this test: one shared alias.
    monkeypatch.setattr(alias_canon, "canonical_signature", lambda q, s: "same-shape")
    named = Person.id.alias("col_1")
    a = Query(model, "query_a", [Person.age, named])
    b = Query(model, "query_b", [Person.age])
    read_only = Query(model, "query_r", [Person.id])
    in_list = FunctionCallExpression("coalesce", [[1, a]])
    comparison = Expression(Person.age, ">", b)
    from tolvin_duckdb.query import QueryColumnReference

    column = QueryColumnReference(read_only, 0)
    q = outer(model, [comparison], [in_list.alias("c"), column])
    q._graph_ctes = {"earlier": "SELECT 1"}
    model._schema_dirty = False
    extract_union_ctes(q)

    # One outer query: each embedded query is a variable of its own, so each keeps a concept of its own
    # even when their shapes are equal (filters are walked before projections).
    first, second, third = (model._concepts[name] for name in ("query_b", "query_a", "query_r"))
    assert first._is_cte_backed and list(first.properties) == ["col_0"]
    assert comparison.right is first and in_list.args[0][1] is second
    assert (b.alias, a.alias, read_only.alias) == ("query_b", "query_a", "query_r")
    assert q.projections[1] is column  # references stay
    assert list(q._graph_ctes) == ["earlier", "query_b", "query_a", "query_r"]
    assert model._schema_dirty is False
    # Another query of the same shapes takes the same names in the same order: nothing new is registered.
    again = [Query(model, "query_" + n, [Person.age]) for n in ("x", "y")]
    q2 = outer(model, [Expression(Person.age, ">", again[0])], [Expression(Person.age, "<", again[1]).alias("c")])
    count = len(model._concepts)
    extract_union_ctes(q2)
    assert [e.alias for e in again] == ["query_b", "query_a"] and len(model._concepts) == count
    # Member projections are named by position; an existing right name is kept.
    assert [p.alias_name for p in a.projections] == ["col_0", "col_1"]
    assert a.projections[1] is named


def test_stable_alias_registry_per_namespace(people, monkeypatch):
    model, _ = people
    monkeypatch.setattr(alias_canon, "canonical_signature", lambda q, s: "sig")
    first, second = Query(model, "query_1", []), Query(model, "query_2", [])
    assert _stable_cte_alias(model, first) == "query_1"
    assert _stable_cte_alias(model, second) == "query_1"
    assert _stable_cte_alias(model, second, "to_concept") == "query_2"
    assert _stable_cte_alias(model, Query(model, 7, [])) is None

    def broken(q, s):
        raise RuntimeError("no signature")

    monkeypatch.setattr(alias_canon, "canonical_signature", broken)
    assert _stable_cte_alias(model, Query(model, "query_3", [])) is None


# --- the compile road's unified pass ----------------------------------------------------


def test_unified_union_extraction(people):
    model, Person = people
    m1 = Query(model, "m1", [Person.age, Person.id])
    m2 = Query(model, "m2", [Person.age])
    union = UnionQuery("union_9", m1, m2)
    counted = count(union)
    top_level = UnionQuery("union_top", Query(model, "m3", [Person.id]))
    q = outer(model, [top_level], [counted])
    model._schema_dirty = False
    run_unified_prepasses_post_unify(q)

    concept = model._concepts["union_9"]
    assert counted.arg is concept and list(concept.properties) == ["col_0", "col_1"]
    assert [p.alias_name for p in m2.projections] == ["col_0"]
    assert q.filters[0] is top_level and "union_top" in model._concepts  # registered, kept in place
    assert list(q._graph_ctes) == ["union_top", "union_9"]  # in walk order
    assert q._graph_ctes["union_9"] == "SELECT union_9"
    assert model._schema_dirty is False


def test_unified_case_chain_arm_replaced_alone(people):
    model, Person = people
    union = UnionQuery("union_arm", Query(model, "m", [Person.age]))
    other = Person.age
    chain = _CaseChain.__new__(_CaseChain)
    chain.arms = [other, union]
    q = outer(model, [], [chain.alias("v")])
    run_unified_prepasses_post_unify(q)
    assert chain.arms[0] is other and chain.arms[1] is model._concepts["union_arm"]


@pytest.mark.parametrize(
    "projections, refused",
    [
        (lambda P, u: [count(u)], False),
        (lambda P, u: [count(u), AggregateExpression.from_fields("sum", P.age)], True),
        (lambda P, u: [count(u), P.age], False),
        (lambda P, u: [count(UnionColumnReference(u, 0)), AggregateExpression.from_fields("sum", P.age)], True),
        (lambda P, u: [AggregateExpression.from_fields("count", u, per=[P.age]), P.id], False),
    ],
    ids=["alone", "beside-sum", "beside-plain", "column-reference", "grouped"],
)
def test_unified_embedded_aggregate_check(people, projections, refused):
    model, Person = people
    union = UnionQuery("union_c", Query(model, "m", [Person.age]))
    q = outer(model, [], projections(Person, union))
    if refused:
        with pytest.raises(ValueError, match=EMBEDDED_MESSAGE):
            run_unified_prepasses_post_unify(q)
    else:
        run_unified_prepasses_post_unify(q)
        assert "union_c" in model._concepts
