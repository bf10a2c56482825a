"""Recursive rules whose rounds fold: distances kept in a valued relationship under min or max, and entities
created from entities, stated through a model and compared with networkx and plain Python; once with the in-memory
fixpoints allowed and once with SQL rounds only."""
from __future__ import annotations

import contextlib
import io
import random

import pytest

import tolvin_duckdb as td
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Float, Integer

from table_rows import insert_rows

networkx = pytest.importorskip("networkx")

NODES = 9


@pytest.fixture(params=[True, False], ids=["default", "sql_rounds"])
def in_memory(request) -> bool:
    return request.param


def quiet_model() -> td.Model:
    with contextlib.redirect_stdout(io.StringIO()):
        return td.Model()


def random_roads(seed: int, count: int) -> list[tuple[int, int, float | None]]:
    """Small integer weights (many ties, exact sums), some NULL; no pair twice in one relation."""
    rng = random.Random(seed)
    roads = {}
    for _ in range(count):
        roads[(rng.randrange(NODES), rng.randrange(NODES))] = rng.choice([1.0, 2.0, 3.0, 5.0, None])
    return sorted((a, b, w) for (a, b), w in roads.items())


# 0 -> 3 directly costs 10; the chain 0 -> 1 -> 2 -> 3 costs 3 and is found two rounds later, and its last
# edge is also a rail at 1 (a parallel edge with another value); 3 -> 0 closes a cycle.
IMPROVING = (
    [(0, 3, 10.0), (0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0), (3, 0, 2.0), (3, 4, None)],
    [(2, 3, 0.5), (4, 0, 1.0)],
)
CASES = {
    "improving": IMPROVING,
    "random_1": (random_roads(1, 14), random_roads(11, 5)),
    "random_2": (random_roads(2, 30), random_roads(12, 10)),
    "random_3": (random_roads(3, 45), []),
    "empty": ([], []),
}


def road_model(roads, rails, in_memory: bool, nodes: int = NODES):
    m = quiet_model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.road = m.Relationship(f"{Node} road to {Node} with {Float:w}")
    Node.rail = m.Relationship(f"{Node} rail to {Node} with {Float:w}")
    con = m.con._con
    con.execute(f"INSERT INTO node (id) SELECT range FROM range({nodes})")
    for name, rows in (("road", roads), ("rail", rails)):
        if rows:
            insert_rows(con, Node.properties[name].mapped_to.table_name, rows)
    con.execute(f"SET marlo_datalog_in_memory = {str(in_memory).lower()}")
    return m, Node, con


def evaluate(m) -> None:
    m.datalog_dirty = True
    m.flush_and_evaluate()


def pairs(con, Node, name: str) -> dict[tuple[int, int], float]:
    table = Node.properties[name].mapped_to.table_name
    rows = con.execute(f"SELECT * FROM {table}").fetchall()
    assert len(rows) == len({(a, b) for a, b, _ in rows}), "one row per pair"
    return {(a, b): value for a, b, value in rows}


def shortest(edges) -> dict[tuple[int, int], float]:
    """Least total weight of a path of one edge or more, by networkx; a pair back to its start closes a cycle."""
    graph = networkx.DiGraph()
    for a, b, w in edges:
        if w is not None and (not graph.has_edge(a, b) or w < graph[a][b]["weight"]):
            graph.add_edge(a, b, weight=w)
    result = {}
    for a in graph.nodes:
        lengths = networkx.single_source_dijkstra_path_length(graph, a)
        for b, length in lengths.items():
            if b != a:
                result[(a, b)] = length
        back = [lengths[u] + graph[u][a]["weight"] for u in graph.predecessors(a) if u in lengths]
        if back:
            result[(a, a)] = min(back)
    return result


def widest(edges) -> dict[tuple[int, int], float]:
    """Greatest least weight along a path (a widest path), over simple paths and cycles: repeating a node never
    widens one."""
    graph = networkx.DiGraph()
    for a, b, w in edges:
        if w is not None and (not graph.has_edge(a, b) or w > graph[a][b]["weight"]):
            graph.add_edge(a, b, weight=w)
    result: dict[tuple[int, int], float] = {}

    def offer(a, b, nodes):
        width = min(graph[u][v]["weight"] for u, v in zip(nodes, nodes[1:]))
        result[(a, b)] = max(width, result.get((a, b), width))

    for a in graph.nodes:
        for b in graph.nodes:
            if a != b:
                for path in networkx.all_simple_paths(graph, a, b):
                    offer(a, b, path)
    for cycle in networkx.simple_cycles(graph):
        for i, a in enumerate(cycle):
            turn = cycle[i:] + cycle[:i]
            offer(a, a, turn + [a])
    return result


@pytest.mark.parametrize("case", list(CASES))
def test_least_distances_kept_in_a_valued_relationship(in_memory, case):
    roads, rails = CASES[case]
    m, Node, con = road_model(roads, rails, in_memory)
    Node.best = m.Relationship(f"{Node} reaches {Node} within {Float:d}")
    x, y, z, w, d = Node.ref(), Node.ref(), Node.ref(), Float.ref(), Float.ref()
    m.where(x.road(y, w)).define(x.best(y, agg.min(w)))
    m.where(x.rail(y, w)).define(x.best(y, agg.min(w)))
    m.where(x.best(y, d), y.road(z, w)).define(x.best(z, agg.min(d + w)))
    m.where(x.best(y, d), y.rail(z, w)).define(x.best(z, agg.min(d + w)))
    evaluate(m)
    assert pairs(con, Node, "best") == shortest(roads + rails)
    if case == "improving":
        assert pairs(con, Node, "best")[(0, 3)] == 2.5

    # a cheaper road taken away: the next evaluation does not keep the distances it gave
    if roads:
        a, b, _ = roads[len(roads) // 2]
        con.execute(f"UPDATE {Node.properties['road'].mapped_to.table_name} SET w = 50.0 "
                    "WHERE source_id = ? AND target_id = ?", [a, b])
        roads = [(u, v, 50.0 if (u, v) == (a, b) else value) for u, v, value in roads]
        evaluate(m)
        assert pairs(con, Node, "best") == shortest(roads + rails)


@pytest.mark.parametrize("case", ["improving", "random_1", "random_2"])
def test_widest_paths_kept_in_a_valued_relationship(in_memory, case):
    # least() passes over a NULL argument, which would carry a width across a road of no weight
    roads, rails = ([row for row in rows if row[2] is not None] for rows in CASES[case])
    m, Node, con = road_model(roads, rails, in_memory)
    Node.wide = m.Relationship(f"{Node} carries to {Node} at most {Float:c}")
    x, y, z, w, c = Node.ref(), Node.ref(), Node.ref(), Float.ref(), Float.ref()
    m.where(x.road(y, w)).define(x.wide(y, agg.max(w)))
    m.where(x.rail(y, w)).define(x.wide(y, agg.max(w)))
    m.where(x.wide(y, c), y.road(z, w)).define(x.wide(z, agg.max(td.least(c, w))))
    m.where(x.wide(y, c), y.rail(z, w)).define(x.wide(z, agg.max(td.least(c, w))))
    evaluate(m)
    assert pairs(con, Node, "wide") == widest(roads + rails)


def test_least_distances_agree_with_a_recursive_query_on_a_larger_graph(in_memory):
    rng = random.Random(7)
    nodes = 60
    roads = {(rng.randrange(nodes), rng.randrange(nodes)): float(rng.randint(1, 9)) for _ in range(180)}
    m, Node, con = road_model(sorted((a, b, w) for (a, b), w in roads.items()), [], in_memory, nodes)
    Node.best = m.Relationship(f"{Node} reaches {Node} within {Float:d}")
    road = Node.properties["road"].mapped_to.table_name
    x, y, z, w, d = Node.ref(), Node.ref(), Node.ref(), Float.ref(), Float.ref()
    m.where(x.road(y, w)).define(x.best(y, agg.min(w)))
    m.where(x.best(y, d), y.road(z, w)).define(x.best(z, agg.min(d + w)))
    evaluate(m)
    expected = con.execute(
        f"""WITH RECURSIVE walk(s, t, d) USING KEY (s, t) AS (
                SELECT source_id, target_id, w FROM {road}
                UNION
                SELECT walk.s, r.target_id, min(walk.d + r.w) FROM walk JOIN {road} AS r ON r.source_id = walk.t
                LEFT JOIN recurring.walk AS old ON old.s = walk.s AND old.t = r.target_id
                GROUP BY walk.s, r.target_id
                HAVING min(walk.d + r.w) < coalesce(min(old.d), 'infinity'::DOUBLE))
            SELECT s, t, d FROM walk"""
    ).fetchall()
    assert pairs(con, Node, "best") == {(s, t): value for s, t, value in expected}


def layered_graph(seed: int, count: int) -> tuple[dict[int, int], list[tuple[int, int]], list[tuple[int, int]]]:
    """Nodes in layers (0 alone in the first), and edges and links each from one layer to the next: every walk
    from 0 to a node is as long as the node's layer, so the hops the rules below give it agree."""
    rng = random.Random(seed)
    layer = {0: 0} | {node: rng.randrange(1, 5) for node in range(1, NODES)}
    steps = [(a, b) for a in range(NODES) for b in range(NODES) if layer[b] == layer[a] + 1]
    edges = sorted(rng.sample(steps, min(count, len(steps))))
    links = sorted(rng.sample(steps, min(count // 3, len(steps))))
    return layer, edges, links


def entity_model(edges, links, in_memory: bool, reached: bool = True):
    m = quiet_model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node}")
    Node.link = m.Relationship(f"{Node} is linked to {Node}")
    Reached = m.Concept("Reached", identify_by={"id": Integer})
    Reached.hops = m.Property(f"{Reached} has {Integer:hops}")
    con = m.con._con
    con.execute(f"INSERT INTO node (id) SELECT range FROM range({NODES})")
    for name, rows in (("edge", edges), ("link", links)):
        if rows:
            insert_rows(con, Node.properties[name].mapped_to.table_name, rows)
    con.execute(f"SET marlo_datalog_in_memory = {str(in_memory).lower()}")
    if not reached:
        return m, Node, con
    x, y, r = Node.ref(), Node.ref(), Reached.ref()
    m.where(x.id == 0).define(Reached.new(id=x.id, hops=0))
    # two rules create the same entities: one along edges, one along links
    m.where(r, x.id == r.id, x.edge(y)).define(Reached.new(id=y.id, hops=r.hops + 1))
    m.where(r, x.id == r.id, x.link(y)).define(Reached.new(id=y.id, hops=r.hops + 1))
    return m, Node, con


@pytest.mark.parametrize("seed, count", [(21, 6), (22, 12), (23, 25), (24, 0)])
def test_entities_created_from_entities_reach_once_each(in_memory, seed, count):
    """Reached(0), and Reached(y) for every y one step from a Reached x, with one more hop than x: on a layered
    graph, the entities reached from 0 with their layer."""
    layer, edges, links = layered_graph(seed, count)
    m, Node, con = entity_model(edges, links, in_memory)
    evaluate(m)
    graph = networkx.DiGraph()
    graph.add_node(0)
    graph.add_edges_from(edges + links)
    rows = con.execute("SELECT id, hops FROM reached").fetchall()
    assert len(rows) == len({row[0] for row in rows}), "one entity per identity"
    assert dict(rows) == {node: layer[node] for node in {0} | networkx.descendants(graph, 0)}

    # an entity the user loads seeds more; a second evaluation takes back only what rules created
    unreached = sorted(set(range(NODES)) - set(dict(rows)))
    if not unreached:
        return
    seed_node = unreached[0]
    con.execute("INSERT INTO reached VALUES (?, ?)", [seed_node, layer[seed_node]])
    evaluate(m)
    graph.add_node(seed_node)
    expected = {0, seed_node} | networkx.descendants(graph, 0) | networkx.descendants(graph, seed_node)
    rows = con.execute("SELECT id, hops FROM reached").fetchall()
    assert len(rows) == len({row[0] for row in rows})
    assert dict(rows) == {node: layer[node] for node in expected}


@pytest.mark.parametrize("seed", [30, 31, 32])
def test_entities_and_the_relationship_they_grow_from_in_one_recursion(in_memory, seed):
    """Reached(0); x opens y for every edge from a Reached x; Reached(y) for every y opened: the entities and the
    relationship feed each other round by round."""
    rng = random.Random(seed)
    edges = sorted({(rng.randrange(NODES), rng.randrange(NODES)) for _ in range(14)})
    m, Node, con = entity_model(edges, [], in_memory, reached=False)
    Node.opens = m.Relationship(f"{Node} opens {Node}")
    Gate = m.Concept("Gate", identify_by={"id": Integer})
    x, y, g = Node.ref(), Node.ref(), Gate.ref()
    m.where(x.id == 0).define(Gate.new(id=x.id))
    m.where(g, x.id == g.id, x.edge(y)).define(x.opens(y))
    m.where(x.opens(y)).define(Gate.new(id=y.id))
    evaluate(m)
    graph = networkx.DiGraph(edges)
    graph.add_node(0)
    reached = {0} | networkx.descendants(graph, 0)
    gates = [row[0] for row in con.execute("SELECT id FROM gate").fetchall()]
    assert sorted(gates) == sorted(reached)
    opened = set(con.execute(f"SELECT * FROM {Node.properties['opens'].mapped_to.table_name}").fetchall())
    assert opened == {(a, b) for a, b in edges if a in reached}
