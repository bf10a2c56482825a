"""Graphs, walks and writes over a concept whose entities sit partly in its subtypes, against plain Python.

`City` has subtypes `Capital` and `Port` sharing its key; `Road` (from a city, to a city) has a subtype
`Highway`. A seed spreads the cities and roads over the levels. A graph over `City` and `Road` has every
city for a node and every road for an edge, whatever level holds it; its components and reachable pairs
are checked against networkx over the same rows. A member of the parent written for a subtype's entity
through the parent's lookup is read back through the parent and through the subtype. A decision stated over
`Item`, with some items made as `Special`, decides for every item and writes each value to its level.
"""
from __future__ import annotations

import random

import networkx as nx
import pytest

import tolvin_duckdb as td
from tolvin_duckdb.reasoners.graph import Graph
from tolvin_duckdb.types import Integer
from harness import normalize, package_rows

CITY_LEVELS = ("City", "Capital", "Port")
ROAD_LEVELS = ("Road", "Highway")


def _world(seed: int) -> tuple:
    rng = random.Random(seed * 613 + 7)
    m = td.Model()
    City = m.Concept("City", identify_by={"code": Integer})
    Road = m.Concept("Road", identify_by={"rid": Integer})
    if seed % 2:  # members declared before the subtypes on odd seeds, after them on even ones
        Road.a = m.Relationship(f"{Road} from {City}")
        Road.b = m.Relationship(f"{Road} to {City}")
    levels = {"City": City, "Capital": m.Concept("Capital", extends=[City]),
              "Port": m.Concept("Port", extends=[City]), "Road": Road,
              "Highway": m.Concept("Highway", extends=[Road])}
    if not seed % 2:
        Road.a = m.Relationship(f"{Road} from {City}")
        Road.b = m.Relationship(f"{Road} to {City}")
    codes = rng.sample(range(1, 40), rng.randint(6, 12))
    cities = {code: rng.choice(CITY_LEVELS) for code in codes}
    roads = {rid: (rng.choice(ROAD_LEVELS), rng.choice(codes), rng.choice(codes)) for rid in range(1, rng.randint(5, 14))}
    m.define(*[levels[level].new(code=code) for code, level in cities.items()])
    m.define(*[levels[level].new(rid=rid) for rid, (level, _a, _b) in roads.items()])
    facts = []
    for rid, (level, a, b) in roads.items():
        # Through the road's own level on some roads, through the parent on others.
        through = levels[level] if rid % 2 else Road
        road = levels[level].lookup(rid=rid)
        facts += [through.a(road, levels[cities[a]].lookup(code=a)), through.b(road, levels[cities[b]].lookup(code=b))]
    m.define(*facts)
    graph = nx.DiGraph()
    graph.add_nodes_from(codes)
    graph.add_edges_from((a, b) for _level, a, b in roads.values())
    graph.graph["roads"] = sorted((a, b) for _level, a, b in roads.values())
    return m, levels, graph


def _rows(frame) -> list:
    return [tuple(row) for row in frame.itertuples(index=False, name=None)]


@pytest.mark.parametrize("seed", range(4))
def test_a_graph_over_a_supertype_has_every_levels_nodes_and_edges(seed):
    m, levels, expected = _world(seed)
    graph = Graph(m, directed=True, weighted=False, node_concept=levels["City"], edge_concept=levels["Road"],
                  edge_src_relationship=levels["Road"].a, edge_dst_relationship=levels["Road"].b)
    got = {}
    for node, label in _rows(graph.weakly_connected_component().to_df()):
        got.setdefault(label, set()).add(int(node))
    assert sorted(sorted(part) for part in got.values()) == sorted(
        sorted(part) for part in nx.weakly_connected_components(expected))
    reachable = sorted((int(u), int(v)) for u, v in _rows(graph.reachable().to_df()))
    assert reachable == sorted({(u, v) for u in expected for v in nx.descendants(expected, u)} |
                               {(u, u) for u in expected if any(u in nx.descendants(expected, s) or s == u
                                                                for s in expected.successors(u))})


@pytest.mark.parametrize("seed", range(4))
def test_relationships_over_a_supertype_join_every_level(seed):
    m, levels, expected = _world(seed)
    Road, City = levels["Road"], levels["City"]
    r, a, b = Road.ref(), City.ref(), City.ref()
    rows = package_rows(m.where(r.a(a), r.b(b)).select(r.rid, a.code, b.code))
    assert sorted((u, v) for _rid, u, v in rows) == expected.graph["roads"]
    # Cities no road leaves from, through a negated call over the parent.
    c, s = City.ref(), Road.ref()
    rows = package_rows(m.where(c, td.not_(s.a(c))).select(c.code))
    assert normalize(rows) == normalize([(n,) for n in expected if expected.out_degree(n) == 0])


@pytest.mark.parametrize("own_key", [False, True], ids=["shared identity", "own key"])
def test_a_parent_member_written_for_a_subtype_entity_reads_back(own_key):
    m = td.Model()
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Employee = m.Concept("Employee", extends=[Person], identify_by={"eid": Integer} if own_key else None)
    Person.score = m.Property(f"{Person} has {Integer:score}")
    key = "eid" if own_key else "pid"
    m.define(Person.new(pid=1), Employee.new(**{key: 2}))
    m.define(Person.score(Person.lookup(pid=1), 10), Person.score(Employee.lookup(**{key: 2}), 20))
    assert normalize(package_rows(m.select(Person.score))) == normalize([(10,), (20,)])
    assert normalize(package_rows(m.select(Employee.score))) == normalize([(20,)])
    p = Person.ref()
    assert package_rows(m.where(p.score > 15).select(p.score)) == [(20,)]


def test_a_parent_lookup_of_a_subtype_entity_writes_that_entity():
    m = td.Model()
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Employee = m.Concept("Employee", extends=[Person])
    Person.score = m.Property(f"{Person} has {Integer:score}")
    m.define(Person.new(pid=1), Employee.new(pid=2))
    # Employee 2 is a person: looked up through the parent, it is that entity, not a new one.
    m.define(Person.score(Person.lookup(pid=2), 30))
    assert normalize(package_rows(m.select(Person.pid, Person.score))) == normalize([(1, None), (2, 30)])
    assert package_rows(m.select(Employee.pid, Employee.score)) == [(2, 30)]


@pytest.mark.parametrize("seed", range(3))
def test_a_decision_over_a_supertype_decides_for_every_level(seed):
    prescriptive = pytest.importorskip("tolvin_duckdb.reasoners.prescriptive")
    from tolvin_duckdb.std.aggregates import sum as total
    from tolvin_duckdb.types import Float

    rng = random.Random(seed * 17 + 3)
    m = td.Model()
    Item = m.Concept("Item", identify_by={"code": Integer})
    Item.worth = m.Property(f"{Item} has {Float:worth}")
    Special = m.Concept("Special", extends=[Item])
    Item.take = m.Property(f"{Item} has {Integer:take}")
    worths = dict(zip(range(1, 9), rng.sample(range(1, 100), 8)))
    special = {code for code in worths if rng.random() < 0.5}
    m.define(*[(Special if code in special else Item).new(code=code, worth=float(w)) for code, w in worths.items()])
    keep = rng.randint(1, 4)
    problem = prescriptive.Problem(m)
    problem.solve_for(Item.take, type="bin")
    problem.satisfy(total(Item.take) <= keep)
    problem.maximize(total(Item.worth * Item.take))
    problem.solve()
    best = set(sorted(worths, key=worths.get, reverse=True)[:keep])
    taken = {code for code, take in package_rows(m.select(Item.code, Item.take)) if take == 1}
    assert taken == best
    assert {code for code, take in package_rows(m.select(Special.code, Special.take)) if take == 1} == best & special


def test_an_entity_held_at_two_levels_is_one_entity_with_one_value():
    # Hub 3 marks node 3, which the parent's table holds as well: one entity, whichever concept writes or reads.
    m = td.Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Hub = m.Concept("Hub", extends=[Node])
    Node.score = m.Property(f"{Node} has {Integer:score}")
    m.define(Node.new(id=1), Node.new(id=3), Hub.new(id=3), Hub.new(id=4))
    m.define(Node.score(Hub.lookup(id=3), 5), Node.score(Node.lookup(id=4), 6))
    assert normalize(package_rows(m.select(Node.id, Node.score))) == normalize([(1, None), (3, 5), (4, 6)])
    assert normalize(package_rows(m.select(Hub.id, Hub.score))) == normalize([(3, 5), (4, 6)])
    from tolvin_duckdb.std import aggregates as agg
    assert package_rows(m.select(agg.count(Node))) == [(3,)]


def _closure(pairs: list) -> list:
    reached = set(pairs)
    while True:
        more = {(a, d) for a, b in reached for c, d in pairs if b == c} - reached
        if not more:
            return sorted(reached)
        reached |= more


@pytest.mark.parametrize("kept_in_a_view", [False, True], ids=["rules", "incremental view"])
def test_links_through_the_parents_lookup_reach_subtype_entities_and_rules_follow_them(kept_in_a_view):
    m = td.Model()
    Node = m.Concept("Node", identify_by={"nid": Integer})
    Hub = m.Concept("Hub", extends=[Node])
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}")
    Node.reach = m.Relationship(f"{Node} reaches {Node:dst}")
    if kept_in_a_view:
        m.enable_fivm_bridge = True
    m.define(*[Node.new(nid=i) for i in (1, 2, 3)], *[Hub.new(nid=i) for i in (4, 5)])
    edges = [(1, 4), (4, 2), (2, 5), (5, 3)]
    # Hubs 4 and 5 are nodes: the parent's lookup finds them in the table they were made in.
    m.define(*[Node.edge(Node.lookup(nid=a), Node.lookup(nid=b)) for a, b in edges])
    a, b, c = Node.ref(), Node.ref(), Node.ref()
    m.where(Node.edge(a, b)).define(Node.reach(a, b))
    m.where(Node.reach(a, b), Node.edge(b, c)).define(Node.reach(a, c))
    x, y = Node.ref(), Node.ref()
    assert sorted(_rows(m.where(Node.reach(x, y)).select(x.nid, y.nid).to_df())) == _closure(edges)
    edges.append((3, 1))
    m.define(Node.edge(Node.lookup(nid=3), Node.lookup(nid=1)))
    assert sorted(_rows(m.where(Node.reach(x, y)).select(x.nid, y.nid).to_df())) == _closure(edges)
    h = Hub.ref()
    hubs = sorted(_rows(m.where(Node.reach(h, y)).select(h.nid, y.nid).to_df()))
    assert hubs == [pair for pair in _closure(edges) if pair[0] in (4, 5)]
    # The subtype's lookup finds only its own entities: node 1 is no hub.
    with pytest.raises(ValueError, match=r"Hub\.lookup\(nid=1\), which matches no Hub row"):
        m.define(Node.edge(Hub.lookup(nid=1), Node.lookup(nid=2)))
