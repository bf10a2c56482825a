"""Deep cloning of queries and expression trees before they are rewritten."""
from __future__ import annotations

import pytest

from tolvin_duckdb import Integer, Model, String
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.compiler.ast_clone import clone_expression, clone_query
from tolvin_duckdb.concept_helpers import ConceptReference
from tolvin_duckdb.expression import (
    AliasedExpression,
    ExistsExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PropertyReference,
)
from tolvin_duckdb.parameter import Parameter
from tolvin_duckdb.query import Query, QueryColumnReference


@pytest.fixture
def model():
    m = Model()
    person = m.Concept("Person")
    m.Property(f"{person} has {String:name}")
    m.Property(f"{person} has {Integer:age}")
    return m


@pytest.fixture
def person(model):
    return model._concepts["Person"]


def _snapshot(node, seen=None):
    """Identity and contents of every node, list and attribute map below `node`."""
    seen = set() if seen is None else seen
    if id(node) in seen or not hasattr(node, "__dict__") and not isinstance(node, list):
        return []
    seen.add(id(node))
    if isinstance(node, list):
        items = [(id(node), tuple(id(x) for x in node))]
        for item in node:
            items += _snapshot(item, seen)
        return items
    fields = object.__getattribute__(node, "__dict__")
    items = [(id(node), id(fields), tuple((k, id(v)) for k, v in fields.items()))]
    for key, value in fields.items():
        if key not in ("model", "concept", "prop_obj", "rel"):
            items += _snapshot(value, seen)
    return items


def test_query_clone_is_deep_shares_schema_and_leaves_source_untouched(model, person):
    p = person.ref()
    shared = p.age
    query = Query(model).where(shared > 30, p.name == "Bob", NegatedExpression(p.age < 5))
    query.select(p.name, AliasedExpression(AggregateExpression("COUNT", p), "n"))
    query.grouping = [p.name]
    query._graph_ctes = {"u_1": "SELECT 1"}
    query.is_contradiction = True
    before = _snapshot(query)

    clone = clone_query(query)

    assert _snapshot(query) == before
    assert type(clone) is Query and clone.alias != query.alias
    assert clone.filters is not query.filters and clone.filters[0] is not query.filters[0]
    # One source variable is one cloned variable in every place it occurs.
    cloned_refs = {id(f.left.concept_ref) for f in clone.filters[:2]} | {
        id(clone.filters[2].expr.left.concept_ref)
    }
    assert len(cloned_refs) == 1 and id(p) not in cloned_refs
    cloned_p = clone.filters[0].left.concept_ref
    assert type(cloned_p) is ConceptReference and cloned_p.concept is person
    assert str(cloned_p.alias) == str(p.alias) and cloned_p.alias.ref_obj is cloned_p
    assert clone.filters[0].left.prop_obj is shared.prop_obj
    assert clone._graph_ctes == query._graph_ctes and clone._graph_ctes is not query._graph_ctes
    assert clone.grouping[0].concept_ref is cloned_p
    assert not hasattr(clone, "is_contradiction")

    # Rewriting the copy in place never shows in the source.
    clone.filters[0].right = 99
    clone.filters.append("extra")
    clone.projections[1].expr.arg = None
    assert _snapshot(query) == before


def test_aliases_and_counter_with_and_without_memo(model, person):
    query = Query(model).where(person.ref().age > 1)
    counter = model.ref_counter
    a, b = clone_query(query), clone_query(query)
    assert a is not b and a.alias != b.alias and model.ref_counter == counter + 2
    memo: dict = {}
    assert clone_query(query, memo) is clone_query(query, memo)
    assert model.ref_counter == counter + 3


def test_optional_query_fields_are_carried_only_when_set(model):
    plain = Query(model)
    plain.grouping, plain._is_rollup = [], False
    clone = clone_query(plain)
    assert not hasattr(clone, "grouping") and not hasattr(clone, "_is_rollup")
    flagged = Query(model).cross_join()
    flagged._is_rollup = True
    clone = clone_query(flagged)
    assert clone._allow_cross_join is True and clone._is_rollup is True


def test_column_references_on_one_query_share_one_cloned_query(model, person):
    inner = Query(model).select(person.ref().age)
    outer = Query(model).where(QueryColumnReference(inner, 0) > QueryColumnReference(inner, 0))
    clone = clone_query(outer)
    left, right = clone.filters[0].left, clone.filters[0].right
    assert left is not right and left.query is right.query and left.query is not inner
    assert type(left.query) is Query


class PathTraversal(ConceptReference):
    pass


@pytest.mark.parametrize(
    "make",
    [
        lambda person: 42,
        lambda person: "text",
        lambda person: person,
        lambda person: PathTraversal(person, "path_var_q0_tbl"),
        lambda person: Expression,  # a class, not a node
        lambda person: (1, 2),
    ],
    ids=["int", "str", "concept", "derived-reference", "class", "tuple"],
)
def test_shared_kinds_come_back_as_themselves(person, make):
    value = make(person)
    memo: dict = {}
    assert clone_expression(value, memo) is value
    assert memo == {id(value): value}


def test_nothing_in_nothing_out():
    memo: dict = {1: "kept"}
    assert clone_expression(None, memo) is None
    assert memo == {1: "kept"}
    assert clone_query(Expression(1, "+", 2), memo) is not None and memo == {1: "kept"}


def test_exists_keeps_its_sense_and_one_aggregate(person):
    p = person.ref()
    for negate, op in ((True, "=="), (False, "!=")):
        source = ExistsExpression(AggregateExpression("COUNT", p), negate=negate)
        clone = clone_expression(source)
        assert clone.op == op and clone.left is clone._agg and clone._agg is not source._agg


def test_function_arguments_and_aggregate_fields(person):
    p = person.ref()
    items = [p.age, 3]
    pair = (p.name, 1)
    call = FunctionCallExpression("coalesce", (items, pair, p.age))
    clone = clone_expression(call)
    assert isinstance(clone.args, list)
    assert clone.args[0] is not items and clone.args[0][0] is not items[0] and clone.args[0][1] == 3
    assert clone.args[1] is pair

    agg = AggregateExpression("SUM", p.age).per(p).where(p.age > 3)
    agg._over = [p]
    clone = clone_expression(agg)
    assert not hasattr(clone, "_over") and not hasattr(clone, "_sep")
    assert clone._per[0] is clone.arg.concept_ref and clone._filters[0].left.concept_ref is clone._per[0]
    joined = AggregateExpression("STRING_AGG", p.name)
    joined._sep = ";"
    assert clone_expression(joined)._sep == ";"


def test_open_attributes_of_references_are_carried(person):
    p = person.ref()
    p.relationship_path = PropertyReference(person, "name", person.properties["name"])
    p.is_optional = True
    p.extras = ["shared-list"]
    clone = clone_expression(p)
    assert clone.is_optional is True and clone._auto_alias is True
    assert clone.extras is p.extras
    assert clone.relationship_path is not p.relationship_path
    assert clone.relationship_path.concept_ref is person


def test_negation_strictness_and_parameters_survive(person):
    p = person.ref()
    strict = NegatedExpression(p.age > 1, strict_sql=True)
    assert clone_expression(strict).strict_sql is True
    param = Parameter("min_age")
    clone = clone_expression(param)
    assert clone is not param and clone.name == "min_age"
