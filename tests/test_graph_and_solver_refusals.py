"""A graph whose edges join another concept than its nodes, and a decision over text: refused when they are
declared, naming the relationship or property, where they used to answer from nothing or report an infeasible
problem."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.reasoners.graph import Graph
from tolvin_duckdb.reasoners.prescriptive import Problem
from tolvin_duckdb.types import Float, Integer, String


@pytest.fixture
def towns():
    model = tolvin_duckdb.Model("towns")
    Place = model.Concept("Place", identify_by={"id": String})
    City = model.Concept("City", extends=[Place])
    Person = model.Concept("Person", identify_by={"id": String})
    model.define(*[City.new(id=k) for k in "abc"], *[Person.new(id=k) for k in "abc"])
    return model, Place, City, Person


def _roads(model, name, towards):
    Road = model.Concept(name, identify_by={"rid": Integer})
    Road.a = model.Relationship(f"{Road} starts at {towards}")
    Road.b = model.Relationship(f"{Road} ends at {towards}")
    return Road


def test_edges_towards_another_concept_are_refused(towns):
    model, Place, City, Person = towns
    Road = _roads(model, "Road", Person)
    with pytest.raises(ValueError, match=r"source relationship 'a' points at Person, not at the graph's nodes \(City\)"):
        Graph(model, directed=True, weighted=False, node_concept=City, edge_concept=Road,
              edge_src_relationship=Road.a, edge_dst_relationship=Road.b)


@pytest.mark.parametrize("towards", ["City", "Place"], ids=["the node concept", "a concept the nodes extend"])
def test_edges_towards_the_nodes_or_their_parent_are_kept(towns, towards):
    model, Place, City, Person = towns
    Road = _roads(model, "Road", {"City": City, "Place": Place}[towards])
    model.define(Road.new(rid=1), Road.a(Road.lookup(rid=1), City.lookup(id="a")),
                 Road.b(Road.lookup(rid=1), City.lookup(id="b")))
    graph = Graph(model, directed=True, weighted=False, node_concept=City, edge_concept=Road,
                  edge_src_relationship=Road.a, edge_dst_relationship=Road.b)
    rows = sorted(map(tuple, graph.outdegree().to_df().values.tolist()))
    assert rows == [("a", 1), ("b", 0), ("c", 0)]


@pytest.mark.parametrize("value_type", [String, tolvin_duckdb.types.Date], ids=["text", "date"])
def test_solving_for_a_property_that_holds_no_numbers_is_refused(value_type):
    model = tolvin_duckdb.Model("labels")
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.label = model.Property(f"{Item} has {value_type:label}")
    model.define(*[Item.new(id=i) for i in (1, 2)])
    problem = Problem(model)
    with pytest.raises(TypeError, match=r"solve_for\(Item\.label\): the property holds \w+ values"):
        problem.solve_for(Item.label, lower=0, upper=1)
    assert problem.variables == []
    # A numeric property of the same concept is still a decision.
    Item.x = model.Property(f"{Item} has {Float:x}")
    assert problem.solve_for(Item.x, lower=0, upper=1) is problem.variables[0]
