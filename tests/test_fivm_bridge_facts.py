"""Values the user stores in a weighted property that an incremental view keeps: facts, as on the rules' road.

The distances are read through the package's queries (each evaluates the rules, so each brings the view up to
date) and compared with a plain-Python walk over the roads from the seeds and the stored values.
"""
from __future__ import annotations

import pytest

from fivm_models import closure_model, small_model, weighted_distance
from tolvin_duckdb.compiler.datalog_fivm_bridge import get_fivm_eligible_relations
from tolvin_duckdb.compiler.datalog_semiring import REAL, TROPICAL

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

NODES = (1, 2, 3, 4, 5)


def distance_model(semiring, roads, seed: float):
    model = small_model()
    model.enable_fivm_bridge = True
    Node = weighted_distance(model, semiring, seed=seed)
    model.con.execute("INSERT INTO node (id) VALUES " + ", ".join(f"({n})" for n in NODES))
    model.con.executemany("INSERT INTO rel_node_road_node VALUES (?, ?, ?)", [list(road) for road in roads])
    return model, Node


def distances(model, Node) -> dict:
    frame = model.where(Node.dist > -1e9).select(Node.id, Node.dist).to_df()
    return {int(k): float(v) for k, v in zip(frame.iloc[:, 0], frame.iloc[:, 1])}


def least(seeds: dict, roads: set) -> dict:
    """The least seed-plus-walk at every node a seed reaches (Bellman-Ford over the roads)."""
    found = dict(seeds)
    for _ in range(len(NODES) + 1):
        for a, b, w in roads:
            if a in found and found[a] + w < found.get(b, float("inf")):
                found[b] = found[a] + w
    return found


def test_a_stored_distance_is_one_more_walk_start_under_the_least_of():
    roads = {(1, 2, 1.0), (2, 3, 1.0), (3, 4, 5.0), (4, 5, 1.0)}
    model, Node = distance_model(TROPICAL, roads, 0.0)
    facts: dict = {}
    assert distances(model, Node) == least({1: 0.0}, roads)
    assert Node.properties["dist"] in get_fivm_eligible_relations(model)
    steps = [
        # Shorter than any walk: it starts walks of its own (5 is reached through it).
        ("UPDATE node SET dist = 3.0 WHERE id = 4", {4: 3.0}, None),
        # Longer than the walk to 3: the walk's value is read, the stored one is kept.
        ("UPDATE node SET dist = 10.0 WHERE id = 3", {3: 10.0}, None),
        # No walk reaches 3 any more: the stored value is what is left.
        ("DELETE FROM rel_node_road_node WHERE source_id = 2 AND target_id = 3", {}, (2, 3, 1.0)),
        # The stored value of 4 taken away: 4 and 5 are reached from 3's stored value.
        ("UPDATE node SET dist = NULL WHERE id = 4", {4: None}, None),
        ("INSERT INTO rel_node_road_node VALUES (2, 3, 1.0)", {}, (2, 3, 1.0)),
    ]
    for sql, stored, road in steps:
        model.con.execute(sql)
        for key, value in stored.items():
            if value is None:
                facts.pop(key)
            else:
                facts[key] = value
        if road is not None:
            roads = roads ^ {road}
        seeds = {1: 0.0}
        for key, value in facts.items():
            seeds[key] = min(seeds.get(key, value), value)
        assert distances(model, Node) == least(seeds, roads), sql


def test_a_stored_sum_stays_where_the_rules_give_none_and_must_agree_where_they_do():
    # With a seed of 1.0 at node 1, node 2's value is 1.0 * 2.0 along its one road; 3 is reached by no road.
    model, Node = distance_model(REAL, {(1, 2, 2.0)}, 1.0)
    model.con.execute("UPDATE node SET dist = 4.0 WHERE id = 3")
    model.con.execute("UPDATE node SET dist = 2.0 WHERE id = 2")
    assert distances(model, Node) == {1: 1.0, 2: 2.0, 3: 4.0}
    model.con.execute("UPDATE node SET dist = 5.0 WHERE id = 2")
    with pytest.raises(Exception) as caught:
        distances(model, Node)
    message = str(caught.value)
    # The message the rules' road gives for a stored value the rules contradict.
    assert "Node.dist give the entity with key 2 two values, 5.0 (stored) and 2.0 (derived)" in message, message
    model.con.execute("UPDATE node SET dist = NULL WHERE id = 2")
    assert distances(model, Node) == {1: 1.0, 2: 2.0, 3: 4.0}


def closure(edges: set, facts: set) -> set:
    """The stored pairs and the edges, extended along the edges until nothing is added."""
    pairs = set(edges) | set(facts)
    while True:
        more = {(a, d) for a, b in pairs for c, d in edges if b == c} - pairs
        if not more:
            return pairs
        pairs |= more


@pytest.mark.parametrize("views", [True, False], ids=["views", "rules"])
def test_stored_pairs_of_a_closure_and_the_setting_that_drops_them(views):
    edges = {(1, 2), (2, 3)}
    model, query = closure_model(edges, bridged=views)

    def pairs():
        return set(map(tuple, query.to_df()[["a", "b"]].itertuples(index=False)))

    facts: set = set()
    steps = [
        # A stored pair is extended along the edges.
        ("INSERT INTO rel_node_reach_node VALUES (4, 2)", {(4, 2)}, set()),
        # A derived pair deleted is derived again.
        ("DELETE FROM rel_node_reach_node WHERE source_id = 1 AND target_id = 3", set(), set()),
        # A stored pair moved: the new one is stored, the old one is derived from it now.
        ("UPDATE rel_node_reach_node SET target_id = 1 WHERE source_id = 4 AND target_id = 2", {(4, 1)}, {(4, 2)}),
        ("INSERT INTO rel_node_edge_node VALUES (3, 4)", set(), set()),
    ]
    assert pairs() == closure(edges, facts)
    for sql, stored, gone in steps:
        model.con.execute(sql)
        if "edge" in sql:
            edges = edges | {(3, 4)}
        facts = (facts - gone) | stored
        assert pairs() == closure(edges, facts), sql
    reach = next(iter(model.datalog_rules[0].head_properties))
    assert (reach in get_fivm_eligible_relations(model)) == views
    model.con.execute("SET marlo_datalog_keep_stored_rows = false")
    model.datalog_dirty = True
    assert pairs() == closure(edges, set())


@pytest.mark.parametrize("views", [True, False], ids=["views", "rules"])
def test_a_closure_over_links_a_rule_writes_in_call_form_follows_their_changes(views):
    """The edges are derived by a rule whose head is the call `Node.edge(x, y)`: the closure reads a derived
    relation, so it stays with the rules and follows every change of the base links."""
    from tolvin_duckdb.types import Integer

    model = small_model()
    model.enable_fivm_bridge = views
    Node = model.Concept("Node", identify_by={"id": Integer})
    Node.base = model.Relationship(f"{Node} is based on {Node}")
    Node.edge = model.Relationship(f"{Node} links to {Node}")
    Node.reach = model.Relationship(f"{Node} reaches {Node}")
    x, y = Node.ref(), Node.ref()
    model.where(x.base(y)).define(Node.edge(x, y))
    x, y = Node.ref(), Node.ref()
    model.where(x.edge(y)).define(x.reach(y))
    x, y, z = Node.ref(), Node.ref(), Node.ref()
    model.where(x.reach(y), y.edge(z)).define(x.reach(z))
    model.con.execute("INSERT INTO node VALUES (1), (2), (3), (4)")
    a, b = Node.ref(), Node.ref()
    query = model.where(a.reach(b)).select(a.id.alias("a"), b.id.alias("b"))
    base: set = set()
    for sql, change in [
        ("INSERT INTO rel_node_base_node VALUES (1, 2), (2, 3)", {(1, 2), (2, 3)}),
        ("INSERT INTO rel_node_base_node VALUES (3, 4)", {(3, 4)}),
        ("DELETE FROM rel_node_base_node WHERE source_id = 1", {(1, 2)}),
    ]:
        model.con.execute(sql)
        base = base - change if sql.startswith("DELETE") else base | change
        assert set(map(tuple, query.to_df()[["a", "b"]].itertuples(index=False))) == closure(base, set()), sql
    assert get_fivm_eligible_relations(model) == set()


@pytest.mark.parametrize("ending", ["ROLLBACK", "COMMIT"])
def test_pairs_stored_inside_a_transaction_leave_the_view_with_it(monkeypatch, ending):
    """A pass inside the caller's transaction sends the view the pairs stored there; a rollback takes them back out
    of the view with the table's rows, a commit keeps them."""
    from fivm_models import allow_rule_catalog_sync, in_evaluation_pass, reachability
    from tolvin_duckdb.compiler import datalog_fivm_bridge as bridge

    allow_rule_catalog_sync(monkeypatch)
    model = small_model()
    model.enable_fivm_bridge = True
    in_evaluation_pass(model)
    reachability(model)

    def run_pass():
        bridge.sync_fivm_bridge(model, bridge.get_fivm_eligible_relations(model))

    def table():
        return set(model.con.execute("SELECT * FROM rel_node_reach_node").fetchall())

    edges = {(1, 2), (2, 3)}
    model.con.execute("INSERT INTO node VALUES (1), (2), (3), (4), (5)")
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3)")
    model.con.execute("INSERT INTO rel_node_reach_node VALUES (4, 1)")
    run_pass()
    assert table() == closure(edges, {(4, 1)})
    model.con.execute("BEGIN TRANSACTION")
    model.con.execute("INSERT INTO rel_node_reach_node VALUES (5, 2)")
    model.con.execute("DELETE FROM rel_node_reach_node WHERE source_id = 4 AND target_id = 1")
    run_pass()
    assert table() == closure(edges, {(5, 2)})
    model.con.execute(ending)
    facts = {(4, 1)} if ending == "ROLLBACK" else {(5, 2)}
    # An edge write after the transaction: the pass copies only what the view gained, from the facts it holds.
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (3, 1)")
    run_pass()
    assert table() == closure(edges | {(3, 1)}, facts)


# Whether the view keeps the relation when the fact is recorded, then at each of the two edges added.
_BRIDGE_STATES = {
    "on": (True, True, True),
    "off": (False, False, False),
    "turned on after": (False, True, True),
    "off a while": (True, False, True),
}


@pytest.mark.parametrize("bridge", list(_BRIDGE_STATES))
def test_a_recorded_pair_joins_the_closure_a_view_keeps(bridge):
    """A fact recorded with define_facts about the closure: its pair and what the rules derive from it join the
    pairs of the edges, while the view keeps the relation, before it does, and once the fact is taken back."""
    edges = {(1, 2), (2, 3)}
    at_fact, *at_edges = _BRIDGE_STATES[bridge]
    model, query = closure_model(edges, bridged=at_fact)
    Node = model._concepts["Node"]
    reach = next(iter(model.datalog_rules[0].head_properties))

    def pairs():
        return set(map(tuple, query.to_df()[["a", "b"]].itertuples(index=False)))

    assert pairs() == closure(edges, set())
    model.define_facts(Node.reach(Node.lookup(id=4), Node.lookup(id=1)))
    assert pairs() == closure(edges, {(4, 1)})
    for edge, views in zip([(3, 4), (4, 4)], at_edges):
        model.enable_fivm_bridge = views
        model.con.execute("INSERT INTO rel_node_edge_node VALUES (?, ?)", list(edge))
        edges = edges | {edge}
        assert pairs() == closure(edges, {(4, 1)}), edge
    assert (reach in get_fivm_eligible_relations(model)) == at_edges[-1]
    model.con.execute("DELETE FROM rel_node_edge_node WHERE source_id = 3")
    edges = edges - {(3, 4)}
    assert pairs() == closure(edges, {(4, 1)})
    model.datalog_rules.remove(model.datalog_rules[-1])
    assert pairs() == closure(edges, set())
