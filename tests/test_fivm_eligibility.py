"""Which recursive relations the incremental views take over, and the names of their views."""
from __future__ import annotations

import pytest

from fivm_models import reachability, weighted_distance
from tolvin_duckdb import Model
from tolvin_duckdb.compiler import datalog_fivm_bridge as bridge
from tolvin_duckdb.compiler.datalog_semiring import COUNTING, REAL, TROPICAL, VITERBI, Semiring
from tolvin_duckdb.concept_helpers import EntityCreation
from tolvin_duckdb.expression import NegatedExpression
from tolvin_duckdb.relationship import ForeignKey, Relationship
from tolvin_duckdb.types import Integer, String


@pytest.fixture
def model():
    m = Model()
    m.enable_fivm_bridge = True
    return m


def eligible(model):
    return bridge.get_fivm_eligible_relations(model)


def rel(concept, name):
    return concept.properties[name]


def test_switch_and_empty_program(model, monkeypatch):
    Node = reachability(model)
    assert eligible(model) == {rel(Node, "reach")}

    def no_graph(_rules):
        raise AssertionError("the dependency graph is built only when the bridge is on")

    monkeypatch.setattr("tolvin_duckdb.compiler.datalog_scc.compute_sccs", no_graph)
    for switch in (False, None, 0):
        model.enable_fivm_bridge = switch
        assert eligible(model) == set()
    del model.enable_fivm_bridge
    assert eligible(model) == set()

    empty = Model()
    empty.enable_fivm_bridge = True
    assert eligible(empty) == set()


def _second_recursive_rule(model, Node):
    x, y, z = Node.ref(), Node.ref(), Node.ref()
    model.where(x.edge(y), y.reach(z)).define(x.reach(z))


def _aggregate_head(model, Node):
    model.datalog_rules[0].head_aggregate = "MIN"


def _entity_creation_head(model, Node):
    model.datalog_rules[0].consequences = (EntityCreation(Node, {"id": 1}),)


def _negated_read_elsewhere(model, Node):
    Node.isolated = model.Relationship(f"{Node} isolated from {Node}")
    x, y = Node.ref(), Node.ref()
    model.where(x.edge(y), NegatedExpression(x.reach(y))).define(x.isolated(y))


def _body_reads_a_property(model, Node):
    Node.score = model.Property(f"{Node} has {Integer:score}")
    x, y = Node.ref(), Node.ref()
    model.where(x.edge(y), y.score > 3).define(x.reach(y))


def _mutual_recursion(model, Node):
    Node.back = model.Relationship(f"{Node} back to {Node}")
    x, y = Node.ref(), Node.ref()
    model.where(x.reach(y)).define(y.back(x))
    model.where(x.back(y)).define(y.reach(x))


@pytest.mark.parametrize(
    "change",
    [
        _second_recursive_rule,
        _aggregate_head,
        _entity_creation_head,
        _negated_read_elsewhere,
        # Its rows would never reach the view; the sync-back would then shrink the relationship.
        _body_reads_a_property,
        _mutual_recursion,
    ],
)
def test_boolean_shape_refusals(model, change):
    Node = reachability(model)
    change(model, Node)
    assert rel(Node, "reach") not in eligible(model)


def test_boolean_shape_needs_a_join_table(model):
    Node = model.Concept("Node", identify_by={"id": Integer})
    Node.edge = model.Relationship(f"{Node} links to {Node}")
    Node.parent = Relationship(model, f"{Node} has parent {Node:parent}", mapped_to=ForeignKey("parent_id"))
    x, y, z = Node.ref(), Node.ref(), Node.ref()
    model.where(x.edge(y)).define(x.parent(y))
    model.where(x.parent(y), y.edge(z)).define(x.parent(z))
    assert eligible(model) == set()


def test_boolean_shape_with_several_base_rules(model):
    Node = reachability(model)
    Node.ferry = model.Relationship(f"{Node} ferries to {Node}")
    x, y = Node.ref(), Node.ref()
    model.where(x.ferry(y)).define(x.reach(y))
    assert eligible(model) == {rel(Node, "reach")}


@pytest.mark.parametrize(
    "semiring, name",
    [(TROPICAL, "tropical"), (REAL, "real"), (VITERBI, None), (COUNTING, None), (None, None),
     (Semiring("tropical", "MIN", "+", float("inf"), 0.0, p_stable=1), None)],
)
def test_weighted_shape_by_semiring(model, semiring, name):
    Node = weighted_distance(model, semiring)
    dist = rel(Node, "dist")
    assert bridge._weighted_semiring_fivm_name(semiring) == name
    assert (dist in eligible(model)) is (name is not None)
    if name is None:
        return
    info = bridge._weighted_eligibility_info(model, dist, model.datalog_rules[:])
    assert list(info) == [
        "recursive_rule", "base_rules", "semiring_name", "weight_table", "weight_col",
        "structural_relation", "concept", "pk_name", "pk_sql_type",
    ]
    assert info["recursive_rule"] is model.datalog_rules[1]
    assert info["base_rules"] == [model.datalog_rules[0]]
    assert (info["semiring_name"], info["weight_table"], info["weight_col"]) == (name, "rel_node_road_node", "w")
    assert info["structural_relation"] is rel(Node, "road")
    assert (info["concept"], info["pk_name"], info["pk_sql_type"]) == (Node, "id", "BIGINT")


def _base_literals(model, *literals):
    Node = model._concepts["Node"]
    x = Node.ref()
    condition = x.id == literals[0]
    for literal in literals[1:]:
        condition = condition & (x.id == literal)
    model.where(condition).define(x.dist(0.0))


@pytest.mark.parametrize(
    "change, ok",
    [
        (lambda m: None, True),
        # No base rules at all.
        (lambda m: m.datalog_rules.pop(0), True),
        # A Boolean head value counts as a number.
        (lambda m: setattr(m.datalog_rules[0].consequences[0], "target", True), True),
        (lambda m: _base_literals(m, 4, 4), True),
        (lambda m: _base_literals(m, 4, 5), False),
        (lambda m: setattr(m.datalog_rules[0].consequences[0], "target", "0.0"), False),
        (lambda m: m.datalog_rules[0].query.filters.clear(), False),
        (lambda m: m._concepts["Node"].identify_by.clear(), False),
    ],
)
def test_weighted_shape_base_rules_and_identity(model, change, ok):
    Node = weighted_distance(model, TROPICAL)
    change(model)
    assert (rel(Node, "dist") in eligible(model)) is ok


def test_weighted_shape_weight_type_and_literal(model):
    Node = weighted_distance(model, TROPICAL, start="a", weight_type=String)
    assert eligible(model) == set()
    other = Model()
    other.enable_fivm_bridge = True
    Node = weighted_distance(other, TROPICAL, start=7, weight_type=Integer)
    dist = rel(Node, "dist")
    assert eligible(other) == {dist}
    assert bridge._base_rule_filter_literal(dist, other.datalog_rules[0]) == 7


def test_weighted_shape_refuses_a_recursive_aggregate(model):
    # min(x.dist + w) reads dist inside an aggregate: the recompute engine keeps it.
    Node = weighted_distance(model, TROPICAL)
    recursive = model.datalog_rules[1]
    dist = rel(Node, "dist")
    recursive.body_properties = {(r, "aggregate" if r is dist else k) for r, k in recursive.body_properties}
    assert eligible(model) == set()


def test_view_names_keep_case():
    assert bridge._fivm_view_name("Rel_Node_Reach") == "__fivm__Rel_Node_Reach"
    assert bridge._fivm_property_view_name("Nodes", "Dist") == "__fivm__Nodes__Dist"
    assert bridge._FIVM_PREFIX == "__fivm__"
