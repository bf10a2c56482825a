"""The problem text: layout, lookups rewritten into filters, and the references section."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.compiler.ast_serializer import serialize_node
from tolvin_duckdb.compiler.utils import get_canonical_str
from tolvin_duckdb.reasoners.prescriptive import Problem
from tolvin_duckdb.reasoners.prescriptive.prescriptive_serializer import (
    collect_concept_references,
    serialize_prescriptive_problem,
)
from tolvin_duckdb.std.aggregates import count as agg_count
from tolvin_duckdb.std.aggregates import sum as agg_sum
from tolvin_duckdb.types import Float, Integer, String


@pytest.fixture
def shop(monkeypatch):
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    model = tolvin_duckdb.Model()
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    Item.cap = model.Property(f"{Item} has {Float:cap}")
    Item.code = model.Property(f"{Item} has {String:code}")
    return model, Item


def _texts(nodes):
    return [get_canonical_str(node) for node in nodes]


def test_empty_problem(shop):
    model, _ = shop
    assert serialize_prescriptive_problem(Problem(model)) == "[18,,,[19,,,][20,,,][21,,,][12,,,]]"


def test_variable_constraint_objective_and_references(shop):
    model, Item = shop
    problem = Problem(model)
    problem.solve_for(Item.qty)
    problem.satisfy(model.require(agg_sum(Item.qty) <= 10))
    problem.maximize(agg_sum(Item.qty))
    assert serialize_prescriptive_problem(problem) == (
        "[18,,,[19,,,[6,Variable_1,cont,[5,,NULL][5,,NULL][0,Item,Concept][1,qty,Item]]]"
        "[20,,,[6,Constraint_1,,[2,%3C%3D,,[6,sum,,[1,qty,item]][5,,10]][12,,,]]]"
        "[21,,,[6,maximize,,[6,sum,,[1,qty,item]]]][12,,,[0,item,Item]]]"
    )


def test_bounds_filters_keys_and_what_stays_out(shop):
    model, Item = shop
    problem = Problem(model)
    positive = Item.cap > 0
    var = problem.solve_for(Item.qty, type="int", lower=0, upper=Item.cap, where=[positive], name=["sku"])
    bare = problem.solve_for(Item.cap, where=[])
    problem.satisfy(Item.qty <= Item.cap, name="Per item", keyed_by={"id": Integer, "code": String})
    problem.minimize(agg_sum(Item.qty), name="secret_goal")
    text = serialize_prescriptive_problem(problem)
    assert text.startswith(
        "[18,,,[19,,,[6,Variable_1,int,[5,,0][1,cap,item][0,Item,Concept][1,qty,Item]"
        "[11,,," + serialize_node(positive) + "]]"
        "[6,Variable_2,cont,[5,,NULL][5,,NULL][0,Item,Concept][1,cap,Item]]]"
    )
    assert "[20,,,[6,Per%20item,,[2,%3C%3D,,[1,qty,item][1,cap,item]][12,,,[5,,id][5,,code]]]]" in text
    assert "sku" not in text and "secret_goal" not in text and "Integer" not in text
    assert bare.where == [] and var.where[0] is positive


@pytest.fixture
def shelves(shop):
    model, Item = shop
    Shelf = model.Concept("Shelf", identify_by={"id": Integer})
    Shelf.label = model.Property(f"{Shelf} has {String:label}")
    Item.shelf = model.Property(f"{Item} is on {Shelf}")
    return model, Item, Shelf


def test_lookups_become_equality_filters_where_they_stand(shelves):
    model, Item, Shelf = shelves
    problem = Problem(model)
    looked = Shelf.lookup(id=3, label="a")
    w = Item.ref("i").shelf(looked)
    var = problem.solve_for(Item.qty, where=[w])
    other = Shelf.lookup(id=4)
    con = problem.satisfy(Item.shelf == other, name="C")
    in_goal = Shelf.lookup(id=5)
    problem.minimize(agg_sum(Item.qty) + (Item.shelf == in_goal))
    first = serialize_prescriptive_problem(problem)

    assert _texts(var.where) == _texts([looked.id == 3, looked.label == "a"]) + [get_canonical_str(w)]
    assert var.where[-1] is w and looked.lookup_fields == {}
    assert var.where[0].op == "=" and var.where[0].left.prop_obj is Shelf.id.prop_obj
    assert _texts(con.default_filters) == _texts([other.id == 4])
    assert in_goal.lookup_fields == {} and "%5B5%2C%2C5%5D" not in first and "[5,,5]" not in first
    # The rewrite is done for good: a second text is the same.
    assert serialize_prescriptive_problem(problem) == first


def test_lookups_inside_aggregates(shelves):
    model, Item, Shelf = shelves
    problem = Problem(model)
    in_filter = Shelf.lookup(id=7)
    in_arg = Shelf.lookup(id=8)
    keep = Item.shelf(in_filter)
    agg = agg_count(in_arg).where(keep)
    con = problem.satisfy(agg <= 10)
    serialize_prescriptive_problem(problem)
    assert con.default_filters == []
    assert _texts(agg._filters) == _texts([in_filter.id == 7, keep])
    assert in_arg.lookup_fields == {"id": 8}


def test_same_alias_same_concept_keeps_first_place_and_last_node(shop):
    model, Item = shop
    Shelf = model.Concept("Shelf", identify_by={"id": Integer})
    Shelf.size = model.Property(f"{Shelf} has {Float:size}")
    problem = Problem(model)
    early, late = Item.ref("x"), Item.ref("x")
    problem.satisfy(early.qty <= Shelf.ref("s").size)
    problem.satisfy(late.qty >= 0)
    text = serialize_prescriptive_problem(problem)
    assert text.endswith("[12,,,[0,x,Item][0,s,Shelf]]]")
    refs: dict = {}
    collect_concept_references(early.qty <= 1, refs)
    collect_concept_references(late.qty <= 1, refs)
    assert list(refs) == ["x"] and refs["x"] is late


def test_alias_naming_two_concepts_is_refused(shop):
    model, Item = shop
    Shelf = model.Concept("Shelf", identify_by={"id": Integer})
    Shelf.size = model.Property(f"{Shelf} has {Float:size}")
    problem = Problem(model)
    problem.solve_for(Shelf.size)
    problem.satisfy(Item.ref("shelf").qty <= 1)
    with pytest.raises(ValueError) as raised:
        serialize_prescriptive_problem(problem)
    assert str(raised.value) == (
        'prescriptive solver: alias "shelf" is ambiguous in this problem -- it refers to both a '
        '"Shelf" concept and a "Item" concept (for example, one may be an explicit .ref("shelf") '
        "alias for a different concept type, while the other is that exact string used elsewhere "
        "as a concept's own name/alias). Rename one of them (e.g. choose a different .ref(...) "
        "alias string) to resolve this collision."
    )


def test_walk_reaches_calls_negations_and_aggregate_groups(shop):
    model, Item = shop
    Shelf = model.Concept("Shelf", identify_by={"id": Integer})
    Item.shelf = model.Property(f"{Item} is on {Shelf}")
    i, s, j = Item.ref("i"), Shelf.ref("s"), Item.ref("j")
    expr = ~(i.shelf(s)) | (agg_count(j).per(s) > 1)
    refs: dict = {}
    collect_concept_references(expr, refs)
    assert list(refs) == ["i", "s", "j"]
