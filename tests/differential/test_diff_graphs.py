"""Graph algorithms answered by the package and by networkx while the rows under the graph keep changing.

A world is a small random graph in one of three layouts: the graph's own Node and Edge concepts (text keys, edge
ends in two bridge tables, the weight a column of the edge table), a caller's City and Road concepts (integer
keys, the ends through two relationships of their own), or the latter weighed by a relationship to numbers (the
weights in a table of their own, an edge key to each). Directed or not, weighted or not, with parallel edges and
self-loops. A seeded walk of writes follows through the model's connection: edges, weights, ends and nodes
inserted, deleted and updated, keys beyond the old range, weights taken away, several writes in one transaction
committed or rolled back, a write through another connection, a table made again under its name. Weighted graphs
may merge parallel edges with an aggregator. After every step each algorithm's answer is compared with networkx over
the rows read back with plain SQL; the engine keeps graphs it built and may answer from them, so a stale graph
shows up as a difference here.
"""
from __future__ import annotations

import dataclasses
import random
from typing import Any, Callable

import networkx as nx
import pytest

import tolvin_duckdb
from tolvin_duckdb.reasoners.graph import Graph
from tolvin_duckdb.types import Float, Integer

SEEDS = tuple(range(8))
STEPS = 12
WEIGHTS = (0.5, 1.0, 2.0, 3.0, 7.0)


@dataclasses.dataclass
class World:
    """A model and its graph, with the tables and columns its rows live in."""

    model: Any
    graph: Graph
    text_keys: bool
    node_table: str
    node_key: str
    edge_table: str
    edge_key: str
    weight: str | None
    src: str  # bridge tables (edge key in source_id, node key in target_id)
    dst: str
    weight_table: str | None = None  # the weight's own table (edge key in source_id), else a column of edge_table

    @property
    def con(self) -> Any:
        return self.model.con

    def node(self, i: int) -> Any:
        # Later integer keys land far out, below and above the first ones ("n10" sorts before "n2" already).
        if self.text_keys:
            return f"n{i}"
        return i if i <= 7 else (-1) ** i * i * 100_003

    def edge(self, i: int) -> Any:
        return f"e{i}" if self.text_keys else i


def _bridge(relationship: Any) -> str:
    return relationship.prop_obj.mapped_to.table_name


def own_concepts(seed: int, directed: bool, weighted: bool, aggregator: str | None = None) -> World:
    model = tolvin_duckdb.Model(f"diff_graphs_own_{seed}")
    graph = Graph(model, directed=directed, weighted=weighted, aggregator=aggregator)
    weight = graph._edge_weight_relationship.prop_obj.column_name if weighted else None
    return World(model, graph, True, "node", "id", "edge", "id", weight,
                 _bridge(graph._edge_src_relationship), _bridge(graph._edge_dst_relationship))


def caller_concepts(seed: int, directed: bool, weighted: bool, aggregator: str | None = None,
                    weights_in_a_relation: bool = False) -> World:
    """City nodes and Road edges; a road's length is a property of the road (a column of its table) or, with
    `weights_in_a_relation`, a relationship from the road to numbers (a table of its own)."""
    name = "value" if weights_in_a_relation else "caller"
    model = tolvin_duckdb.Model(f"diff_graphs_{name}_{seed}")
    city = model.Concept("City", identify_by={"code": Integer})
    road = model.Concept("Road", identify_by={"rid": Integer})
    road.a = model.Relationship(f"{road} from {city}")
    road.b = model.Relationship(f"{road} to {city}")
    declare = model.Relationship if weights_in_a_relation else model.Property
    road.length = declare(f"{road} has {Float:length}")
    graph = Graph(model, directed=directed, weighted=weighted, aggregator=aggregator, node_concept=city,
                  edge_concept=road,
                  edge_src_relationship=road.a, edge_dst_relationship=road.b,
                  edge_weight_relationship=road.length if weighted else None)
    return World(model, graph, False, "city", "code", "road", "rid", "length" if weighted else None,
                 _bridge(road.a), _bridge(road.b),
                 weight_table=_bridge(road.length) if weighted and weights_in_a_relation else None)


def value_weights(seed: int, directed: bool, weighted: bool = True, aggregator: str | None = None) -> World:
    assert weighted, "this layout is there for its weights"
    return caller_concepts(seed, directed, True, aggregator, weights_in_a_relation=True)


# --- the rows as plain SQL reads them, and networkx over them ------------------------------------------------


def read_back(world: World) -> tuple[list, list]:
    con = world.con
    nodes = [k for (k,) in con.execute(f"SELECT {world.node_key} FROM {world.node_table}").fetchall()]
    weight = f"e.{world.weight}" if world.weight else "1.0"
    weights = ""
    if world.weight_table:
        # One edge for each of the edge's weight rows.
        weight = f"w.{world.weight}"
        weights = f" JOIN {world.weight_table} w ON w.source_id = e.{world.edge_key}"
    edges = con.execute(
        f"SELECT s.target_id, d.target_id, {weight} FROM {world.edge_table} e "
        f"JOIN {world.src} s ON s.source_id = e.{world.edge_key} "
        f"JOIN {world.dst} d ON d.source_id = e.{world.edge_key}{weights}"
    ).fetchall()
    return nodes, edges


MERGES: dict[str, Callable] = {"sum": sum, "max": max, "min": min, "mean": lambda ws: sum(ws) / len(ws)}


def networkx_graph(world: World) -> nx.MultiGraph:
    nodes, edges = read_back(world)
    directed, aggregator = world.graph.directed, world.graph.aggregator
    graph = nx.MultiDiGraph() if directed else nx.MultiGraph()
    graph.add_nodes_from(nodes)
    # An end that is not a node, or a weight that is missing, leaves the edge out.
    kept = [(a, b, float(w)) for a, b, w in edges if a in graph and b in graph and w is not None]
    if aggregator is None:
        graph.add_weighted_edges_from(kept)
        return graph
    # Parallel edges (either way round when undirected) become one, their weights merged.
    merged: dict = {}
    for a, b, w in kept:
        merged.setdefault((a, b) if directed else tuple(sorted((a, b))), []).append(w)
    graph.add_weighted_edges_from((a, b, MERGES[aggregator](ws)) for (a, b), ws in merged.items())
    return graph


def expected_distances(g: nx.MultiGraph) -> list:
    return sorted((u, v, float(d)) for u, row in nx.all_pairs_dijkstra_path_length(g, weight="weight")
                  for v, d in row.items())


def expected_reachable(g: nx.MultiGraph) -> list:
    """(u, v) for every walk of one edge or more from u to v."""
    pairs = set()
    for u in g.nodes:
        for first in (g.successors(u) if g.is_directed() else g.neighbors(u)):
            pairs.add((u, first))
            pairs.update((u, v) for v in nx.descendants(g, first) if g.is_directed())
            if not g.is_directed():
                pairs.update((u, v) for v in nx.node_connected_component(g, first))
    return sorted(pairs)


def expected_components(g: nx.MultiGraph) -> list:
    parts = nx.weakly_connected_components(g) if g.is_directed() else nx.connected_components(g)
    return sorted(sorted(part) for part in parts)


def _key(world: World, value: Any) -> Any:
    return str(value) if world.text_keys else int(value)


def _rows(frame: Any) -> list:
    return [tuple(row) for row in frame.itertuples(index=False, name=None)]


def got_distances(world: World) -> list:
    return sorted((_key(world, u), _key(world, v), float(d)) for u, v, d in _rows(world.graph.distance().to_df()))


def got_reachable(world: World) -> list:
    return sorted((_key(world, u), _key(world, v)) for u, v in _rows(world.graph.reachable().to_df()))


def got_components(world: World) -> list:
    parts: dict = {}
    for node, label in _rows(world.graph.weakly_connected_component().to_df()):
        parts.setdefault(int(label), []).append(_key(world, node))
    return sorted(sorted(part) for part in parts.values())


ALGORITHMS: dict[str, tuple[Callable, Callable]] = {
    "distance": (got_distances, expected_distances),
    "reachable": (got_reachable, expected_reachable),
    "weakly connected component": (got_components, expected_components),
}


def check_all(world: World, step: str) -> None:
    g = networkx_graph(world)
    for name, (got, expected) in ALGORITHMS.items():
        assert got(world) == expected(g), f"{name} after {step}"


# --- the writes ----------------------------------------------------------------------------------------------


class Walk:
    """Random writes over one world; keys only ever grow, so a new key is beyond every old one."""

    def __init__(self, world: World, rng: random.Random) -> None:
        self.world, self.rng = world, rng
        self.next_node, self.next_edge = 1, 1
        self.writer: Any = None  # another connection to the same database, when set

    def sql(self, text: str, params: list | None = None) -> None:
        (self.writer or self.world.con).execute(text, params or [])

    def nodes(self) -> list:
        w = self.world
        return [k for (k,) in w.con.execute(f"SELECT {w.node_key} FROM {w.node_table}").fetchall()]

    def edges(self) -> list:
        w = self.world
        return [k for (k,) in w.con.execute(f"SELECT {w.edge_key} FROM {w.edge_table}").fetchall()]

    def add_node(self) -> Any:
        w = self.world
        key = w.node(self.next_node)
        self.next_node += 1
        self.sql(f"INSERT INTO {w.node_table} ({w.node_key}) VALUES (?)", [key])
        return key

    def add_edge(self, a: Any = None, b: Any = None) -> None:
        w, nodes = self.world, self.nodes() or [self.add_node()]
        a = a if a is not None else self.rng.choice(nodes)
        b = b if b is not None else self.rng.choice(nodes)
        key = w.edge(self.next_edge)
        self.next_edge += 1
        if w.weight_table:
            self.sql(f"INSERT INTO {w.edge_table} ({w.edge_key}) VALUES (?)", [key])
            self.sql(f"INSERT INTO {w.weight_table} VALUES (?, ?)", [key, self.rng.choice(WEIGHTS)])
        elif w.weight:
            self.sql(f"INSERT INTO {w.edge_table} ({w.edge_key}, {w.weight}) VALUES (?, ?)",
                     [key, self.rng.choice(WEIGHTS)])
        else:
            self.sql(f"INSERT INTO {w.edge_table} ({w.edge_key}) VALUES (?)", [key])
        self.sql(f"INSERT INTO {w.src} VALUES (?, ?)", [key, a])
        self.sql(f"INSERT INTO {w.dst} VALUES (?, ?)", [key, b])

    def populate(self) -> None:
        for _ in range(self.rng.randint(4, 7)):
            self.add_node()
        nodes = self.nodes()
        for _ in range(self.rng.randint(len(nodes), 2 * len(nodes))):
            self.add_edge()
        a, b = self.rng.sample(nodes, 2)
        self.add_edge(a, a)
        self.add_edge(a, b)
        self.add_edge(a, b)  # a parallel edge

    # Each write changes the rows under the graph in one way; those with nothing to act on do nothing.

    def insert_edge(self) -> None:
        self.add_edge()

    def insert_edge_to_new_node(self) -> None:
        new = self.add_node()
        old = self.rng.choice(self.nodes())
        self.add_edge(*((old, new) if self.rng.random() < 0.5 else (new, old)))

    def insert_isolated_node(self) -> None:
        self.add_node()

    def delete_edge(self) -> None:
        w, edges = self.world, self.edges()
        if edges:
            key = self.rng.choice(edges)
            # Sometimes only one end goes: the edge row alone is no edge.
            tables = self.rng.choice([[w.edge_table, w.src, w.dst], [w.src], [w.dst]])
            for table in tables:
                column = w.edge_key if table == w.edge_table else "source_id"
                self.sql(f"DELETE FROM {table} WHERE {column} = ?", [key])

    def delete_node(self) -> None:
        # Its edges stay behind, ending nowhere.
        w = self.world
        self.sql(f"DELETE FROM {w.node_table} WHERE {w.node_key} = ?", [self.rng.choice(self.nodes())])

    def update_weight(self) -> None:
        w, edges = self.world, self.edges()
        if w.weight and edges:
            # Now and then no weight at all: the edge drops out of a weighted graph.
            weight = None if self.rng.random() < 0.2 else self.rng.choice(WEIGHTS)
            if not w.weight_table:
                self.sql(f"UPDATE {w.edge_table} SET {w.weight} = ? WHERE {w.edge_key} = ?",
                         [weight, self.rng.choice(edges)])
            elif weight is None:
                self.sql(f"DELETE FROM {w.weight_table} WHERE source_id = ?", [self.rng.choice(edges)])
            else:
                edge = self.rng.choice(edges)
                # Now and then a second weight row for the edge: it is then two edges.
                if self.rng.random() < 0.7:
                    self.sql(f"DELETE FROM {w.weight_table} WHERE source_id = ?", [edge])
                self.sql(f"INSERT OR IGNORE INTO {w.weight_table} VALUES (?, ?)", [edge, weight])

    def update_all_weights(self) -> None:
        # Every row keeps its place and the row count stays: only the values move.
        w = self.world
        if w.weight:
            self.sql(f"UPDATE {w.weight_table or w.edge_table} SET {w.weight} = 8.0 - {w.weight}")

    def update_end(self) -> None:
        w, edges = self.world, self.edges()
        if edges:
            table = self.rng.choice([w.src, w.dst])
            self.sql(f"UPDATE {table} SET target_id = ? WHERE source_id = ?",
                     [self.rng.choice(self.nodes()), self.rng.choice(edges)])

    def swap_ends(self) -> None:
        # Two edges trade their targets: every column holds the same values as before, in other rows.
        w, edges = self.world, self.edges()
        if len(edges) >= 2:
            x, y = self.rng.sample(edges, 2)
            self.sql(f"UPDATE {w.dst} SET source_id = CASE WHEN source_id = ? THEN ? ELSE ? END "
                     f"WHERE source_id IN (?, ?)", [x, y, x, x, y])

    def rename_node(self) -> None:
        # A node takes a key beyond the old range, its edges following it.
        w = self.world
        old = self.rng.choice(self.nodes())
        new = w.node(self.next_node)
        self.next_node += 1
        self.sql(f"UPDATE {w.node_table} SET {w.node_key} = ? WHERE {w.node_key} = ?", [new, old])
        for table in (w.src, w.dst):
            self.sql(f"UPDATE {table} SET target_id = ? WHERE target_id = ?", [new, old])

    def make_table_again(self) -> None:
        w = self.world
        table = self.rng.choice([w.node_table, w.edge_table, w.src, w.dst, *filter(None, [w.weight_table])])
        (ddl,) = w.con.execute("SELECT sql FROM duckdb_tables() WHERE table_name = ?", [table]).fetchone()
        rows = w.con.execute(f"SELECT * FROM {table}").fetchall()
        self.rng.shuffle(rows)
        if rows and self.rng.random() < 0.5:
            rows.pop()
        self.sql(f"DROP TABLE {table}")
        self.sql(ddl)
        if rows:
            marks = ", ".join("?" for _ in rows[0])
            w.con.executemany(f"INSERT INTO {table} VALUES ({marks})", [list(r) for r in rows])

    WRITES = ("insert_edge", "insert_edge_to_new_node", "insert_isolated_node", "delete_edge", "delete_node",
              "update_weight", "update_all_weights", "update_end", "swap_ends", "rename_node")

    def write(self) -> str:
        name = self.rng.choice(self.WRITES)
        getattr(self, name)()
        return name


def transaction(walk: Walk, world: World, commit: bool) -> str:
    """Several writes in one transaction. Inside it, a graph the transaction changed is refused, never answered
    from the committed rows; after a rollback the graph is the one from before."""
    before = networkx_graph(world)
    world.con.execute("BEGIN TRANSACTION")
    names = [walk.write() for _ in range(walk.rng.randint(2, 4))]
    inside = networkx_graph(world)
    try:
        answer = got_distances(world)
    except RuntimeError as refused:
        assert "not yet committed" in str(refused), refused
    else:
        assert answer == expected_distances(inside), f"distance inside a transaction of {names}"
    world.con.execute("COMMIT" if commit else "ROLLBACK")
    if not commit:
        assert got_distances(world) == expected_distances(before), f"distance after rolling back {names}"
    return ("committed " if commit else "rolled back ") + ", ".join(names)


def step(walk: Walk, world: World) -> str:
    roll = walk.rng.random()
    if roll < 0.12:
        return transaction(walk, world, commit=True)
    if roll < 0.24:
        return transaction(walk, world, commit=False)
    if roll < 0.32:
        walk.make_table_again()
        return "a table made again"
    if roll < 0.42:
        walk.writer = world.con.cursor()
        try:
            return walk.write() + " through another connection"
        finally:
            walk.writer.close()
            walk.writer = None
    return walk.write()


def walk_through(world: World, rng: random.Random) -> None:
    walk = Walk(world, rng)
    walk.populate()
    done = ["populated"]
    check_all(world, "populated")
    for _ in range(STEPS):
        done.append(step(walk, world))
        check_all(world, " -> ".join(done))


@pytest.mark.parametrize("seed", SEEDS)
def test_graph_algorithms_follow_the_rows_through_random_writes(seed):
    rng = random.Random(seed)
    layout = (own_concepts, caller_concepts)[seed % 2]
    weighted = rng.random() < 0.6
    aggregator = rng.choice([None, None, "sum", "max", "mean"]) if weighted else None
    walk_through(layout(seed, directed=rng.random() < 0.6, weighted=weighted, aggregator=aggregator), rng)


@pytest.mark.parametrize("seed", SEEDS[:4])
def test_weights_in_a_relation_to_numbers_follow_the_rows_through_random_writes(seed):
    rng = random.Random(seed)
    aggregator = rng.choice([None, None, "sum", "max", "mean"])
    walk_through(value_weights(seed, directed=rng.random() < 0.6, aggregator=aggregator), rng)


LAYOUTS = [
    pytest.param(own_concepts, False, id="own concepts-unweighted"),
    pytest.param(own_concepts, True, id="own concepts-weighted"),
    pytest.param(caller_concepts, False, id="caller concepts-unweighted"),
    pytest.param(caller_concepts, True, id="caller concepts-weighted"),
    pytest.param(value_weights, True, id="weights in a relation"),
]


@pytest.mark.parametrize("layout, weighted", LAYOUTS)
@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_end_rows_of_an_edge_with_no_edge_row_are_no_edge(layout, directed, weighted):
    # Edge 1 (1 -> 2) is a row of the edge concept; edge 2 (2 -> 3) lost its row and kept its two ends (and its
    # weight row, when the weight has a table of its own).
    world = layout(0, directed=directed, weighted=weighted)
    walk = Walk(world, random.Random(0))
    nodes = [walk.add_node() for _ in range(3)]
    walk.add_edge(nodes[0], nodes[1])
    walk.add_edge(nodes[1], nodes[2])
    check_all(world, "two edges")  # the engine may keep this graph: the delete below must not be answered from it
    world.con.execute(f"DELETE FROM {world.edge_table} WHERE {world.edge_key} = ?", [world.edge(2)])
    check_all(world, "the edge row of 2 -> 3 deleted")
