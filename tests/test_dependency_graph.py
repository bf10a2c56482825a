"""The dependency graph over relations and its components, dependencies first."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.compiler.datalog_scc import compute_sccs
from tolvin_duckdb.expression import ExistsExpression
from tolvin_duckdb.types import Float, Integer


class Rel:
    """A relation as the graph sees it: an object compared by identity."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


class Rule:
    def __init__(self, heads, body):
        self.head_properties = set(heads)
        self.body_properties = set(body)


def _names(sccs):
    return [[node.name for node in scc] for scc in sccs]


def _position(sccs):
    return {node: i for i, scc in enumerate(sccs) for node in scc}


def test_empty_program():
    assert compute_sccs([]) == ([], {}, {}, set(), set())


def test_chain_base_relation_and_defining_rules():
    a, b, c = Rel("a"), Rel("b"), Rel("c")
    r1 = Rule([b], [(a, "normal")])
    r2 = Rule([c], [(b, "normal")])
    sccs, defining, adj, neg, agg = compute_sccs([r2, r1])
    assert _names(sccs) == [["a"], ["b"], ["c"]]
    assert a not in defining and defining[b] == [r1] and defining[c] == [r2]
    assert adj == {a: {b}, b: {c}, c: set()}
    assert neg == set() and agg == set()


def test_self_recursion_and_mutual_recursion():
    base, p, q, s, out = Rel("base"), Rel("p"), Rel("q"), Rel("s"), Rel("out")
    rules = [
        Rule([s], [(s, "aggregate"), (base, "normal")]),   # self-recursive
        Rule([p], [(q, "normal"), (base, "normal")]),
        Rule([q], [(p, "normal")]),
        Rule([out], [(p, "normal"), (s, "normal")]),
    ]
    sccs, _, adj, _, agg = compute_sccs(rules)
    assert s in adj[s] and (s, s) in agg
    members = [set(scc) for scc in sccs]
    assert {p, q} in members and {s} in members and len(sccs) == 4
    pos = _position(sccs)
    # Every cross-component edge runs from an earlier component to a later one.
    for body, heads in adj.items():
        for head in heads:
            assert pos[body] <= pos[head]
    assert pos[base] < pos[p] < pos[out] and pos[s] < pos[out]
    # Searches follow first appearance in the rule list, so the search enters the
    # p/q component through p; the member entered through leaves the stack last.
    assert [node.name for node in next(scc for scc in sccs if p in scc)] == ["q", "p"]


def test_edge_kinds_and_multiple_heads():
    a, b, h1, h2 = Rel("a"), Rel("b"), Rel("h1"), Rel("h2")
    r1 = Rule([h1, h2], [(a, "normal"), (a, "negated"), (b, "aggregate")])
    r2 = Rule([h1], [(a, "aggregate"), (b, "weird")])
    sccs, defining, adj, neg, agg = compute_sccs([r1, r2, r1])
    assert defining == {h1: [r1, r2], h2: [r1]}
    assert adj[a] == {h1, h2} and adj[b] == {h1, h2}
    assert neg == {(a, h1), (a, h2)}
    assert agg == {(b, h1), (b, h2), (a, h1)}
    assert (a, h1) in neg and (a, h1) in agg


def test_headless_rule_and_same_named_relations():
    a1, a2 = Rel("a"), Rel("a")
    sccs, defining, adj, neg, agg = compute_sccs([Rule([], [(a1, "normal"), (a2, "negated")])])
    assert len(sccs) == 2 and {id(scc[0]) for scc in sccs} == {id(a1), id(a2)}
    assert defining == {} and adj == {a1: set(), a2: set()} and neg == set()


def test_long_chain_has_no_depth_limit():
    nodes = [Rel("n" + str(i)) for i in range(5000)]
    rules = [Rule([nodes[i + 1]], [(nodes[i], "normal")]) for i in range(len(nodes) - 1)]
    # A back edge closes one big cycle as well: the whole chain is one component.
    sccs = compute_sccs(rules)[0]
    assert [scc[0] for scc in sccs] == nodes
    sccs = compute_sccs(rules + [Rule([nodes[0]], [(nodes[-1], "normal")])])[0]
    assert len(sccs) == 1 and len(sccs[0]) == len(nodes)


def test_graph_of_rules_recorded_on_a_model():
    model = tolvin_duckdb.Model()
    Node = model.Concept("Node", identify_by={"nid": Integer})
    Node.dist = model.Property(f"{Node} has {Float:dist}")
    Node.w = model.Property(f"{Node} has {Float:w}")
    Node.far = model.Property(f"{Node} has {Float:far}")
    Knows = model.Relationship(f"{Node} knows {Node}")
    x, y, f = Node.ref(), Node.ref(), Node.ref()
    model.where(Knows(y, x)).define(x.dist(AggregateExpression("MIN", y.dist + y.w)))
    lonely = ExistsExpression(AggregateExpression("COUNT", f), negate=True).where(Knows(f, x))
    model.where(lonely, x.dist > 10).define(x.far(x.dist))
    props = Node.properties
    dist, w, far = props["dist"], props["w"], props["far"]

    sccs, defining, adj, neg, agg = compute_sccs(list(model.datalog_rules))
    pos = _position(sccs)
    assert pos[Knows] < pos[dist] < pos[far] and pos[w] < pos[dist]
    assert len(sccs[pos[dist]]) == 1 and dist in adj[dist]
    assert (dist, dist) in agg and (w, dist) in agg
    assert (Knows, far) in neg and (dist, far) not in neg
    assert len(defining[dist]) == 1 and defining[dist][0] is model.datalog_rules[0]


@pytest.mark.parametrize("kind", ["negated", "aggregate"])
def test_special_edge_inside_a_cycle_is_recorded_not_refused(kind):
    p, q = Rel("p"), Rel("q")
    sccs, _, _, neg, agg = compute_sccs([Rule([p], [(q, kind)]), Rule([q], [(p, "normal")])])
    assert len(sccs) == 1
    assert (q, p) in (neg if kind == "negated" else agg)
