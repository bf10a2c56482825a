"""Graph algorithms restricted to bound nodes: a bound source, target or node set narrows the computation
itself (the engine searches from the bound nodes only), and the answers stay those of networkx on the same
seeded random graphs, directed and undirected, weighted and unweighted."""
from __future__ import annotations

import math
import random

import networkx as nx
import pandas as pd
import pytest

import tolvin_duckdb as tolvin
from tolvin_duckdb.parameter import Parameter
from tolvin_duckdb.reasoners.graph import Graph

NODES = 40
EDGES = 110


def _random_edges(seed: int, directed: bool, weighted: bool) -> list:
    rng = random.Random(seed)
    seen, edges = set(), []
    while len(edges) < EDGES:
        s, d = rng.randrange(NODES), rng.randrange(NODES)
        key = (s, d) if directed else tuple(sorted((s, d)))
        if s == d or key in seen:
            continue
        seen.add(key)
        # Whole quarters add up exactly in any order, half the time; the rest are arbitrary floats.
        weight = rng.randrange(1, 12) / 4 if rng.random() < 0.5 else round(rng.uniform(0.1, 3.0), 6)
        edges.append((s, d, weight if weighted else 1.0))
    return edges


class Case:
    def __init__(self, directed: bool, weighted: bool, seed: int):
        self.directed, self.weighted = directed, weighted
        self.edges = _random_edges(seed, directed, weighted)
        self.nx = nx.DiGraph() if directed else nx.Graph()
        self.nx.add_nodes_from(range(NODES))
        self.nx.add_weighted_edges_from(self.edges)
        self.model = tolvin.Model(f"bounded_{int(directed)}{int(weighted)}")
        self.graph = Graph(self.model, directed=directed, weighted=weighted)
        self.model.define(self.graph.Node.new(id=pd.Series([f"n{i}" for i in range(NODES)])))
        frame = pd.DataFrame({"s": [f"n{s}" for s, _, _ in self.edges], "d": [f"n{d}" for _, d, _ in self.edges],
                              "w": [w for _, _, w in self.edges]})
        fields = {"src": self.graph.Node.lookup(id=frame.s), "dst": self.graph.Node.lookup(id=frame.d)}
        if weighted:
            fields["weight"] = frame.w
        self.model.define(self.graph.Edge.new(**fields))

    def ask(self, relation, filters, nodes=("x", "y"), value=True):
        """Rows (node ids as ints, then the value) of `relation(x, y[, v])` under `filters`."""
        g = self.graph
        refs = [g.Node.ref(name) for name in nodes]
        score = tolvin.Float.ref("v")
        args = refs + ([score] if value else [])
        query = self.model.where(*filters(*refs), relation(*args)).select(
            *[r.id for r in refs] + ([score] if value else []))
        assert "marlo_graph_rows" in query.to_sql(), "the bound nodes did not reach the computation"
        rows = query.to_df().itertuples(index=False, name=None)
        return sorted(tuple(int(c[1:]) for c in row[:len(refs)]) + tuple(float(v) for v in row[len(refs):])
                      for row in rows)

    def undirected(self) -> nx.Graph:
        return self.nx.to_undirected() if self.directed else self.nx


@pytest.fixture(scope="module", params=[(True, True), (True, False), (False, True), (False, False)],
                ids=["directed-weighted", "directed-unweighted", "undirected-weighted", "undirected-unweighted"])
def case(request):
    directed, weighted = request.param
    return Case(directed, weighted, seed=11 + 2 * directed + weighted)


def _lengths(case: Case, source: int, backward: bool = False) -> dict:
    g = case.nx.reverse(copy=False) if backward and case.directed else case.nx
    if case.weighted:
        return nx.single_source_dijkstra_path_length(g, source, weight="weight")
    return {k: float(v) for k, v in nx.single_source_shortest_path_length(g, source).items()}


def _same(got: list, expected: list):
    assert [row[:-1] for row in got] == [row[:-1] for row in expected]
    for a, b in zip(got, expected):
        assert a[-1] == pytest.approx(b[-1], rel=1e-12, abs=0)


def test_distance_from_bound_sources_to_bound_targets_and_within_a_set(case):
    g = case.graph
    source, target, group = 3, 17, [0, 5, 9, 22, 31]
    by_source = [(source, v, d) for v, d in _lengths(case, source).items()]
    _same(case.ask(g.distance(from_=g.Node.ref("x")), lambda x, y: [x.id == f"n{source}"]), sorted(by_source))
    by_target = [(u, target, d) for u, d in _lengths(case, target, backward=True).items()]
    _same(case.ask(g.distance(to=g.Node.ref("y")), lambda x, y: [y.id == f"n{target}"]), sorted(by_target))
    both = [row for row in by_source if row[1] in group]
    _same(case.ask(g.distance(from_=g.Node.ref("x"), to=g.Node.ref("y")),
                   lambda x, y: [x.id == f"n{source}", y.id.isin([f"n{i}" for i in group])]), sorted(both))
    within = sorted((u, v, d) for u in group for v, d in _lengths(case, u).items() if v in group)
    _same(case.ask(g.distance(between=g.Node.ref("x")),
                   lambda x, y: [x.id.isin([f"n{i}" for i in group])]), within)
    # No parameter: the filtered variable bound to the first column bounds it all the same.
    _same(case.ask(g.distance(), lambda x, y: [x.id == f"n{source}"]), sorted(by_source))


def _reached(case: Case, start: int, backward: bool) -> set:
    """Nodes reached from `start` by one or more edges (against the edges when backward)."""
    step = (case.nx.predecessors if backward else case.nx.successors) if case.directed else case.nx.neighbors
    seen, todo = set(), list(step(start))
    while todo:
        node = todo.pop()
        if node not in seen:
            seen.add(node)
            todo.extend(step(node))
    return seen


def test_reachable_from_and_to_bound_nodes(case):
    g = case.graph
    sources, target = [1, 2, 7], 12
    expected = sorted((s, v) for s in sources for v in _reached(case, s, False))
    got = case.ask(g.reachable(from_=g.Node.ref("x")), lambda x, y: [x.id.isin([f"n{i}" for i in sources])],
                   value=False)
    assert got == expected
    expected = sorted((u, target) for u in _reached(case, target, True))
    got = case.ask(g.reachable(to=g.Node.ref("y")), lambda x, y: [y.id == f"n{target}"], value=False)
    assert got == expected
    expected = sorted((s, target) for s in sources if target in _reached(case, s, False))
    got = case.ask(g.reachable(from_=g.Node.ref("x"), to=g.Node.ref("y")),
                   lambda x, y: [x.id.isin([f"n{i}" for i in sources]), y.id == f"n{target}"], value=False)
    assert got == expected


def _similarities(case: Case, node: int) -> dict:
    u = case.undirected()
    others = [v for v in u if v != node and set(u[node]) & set(u[v])]
    pairs = [(node, v) for v in others]
    cosine = {(a, b): len(set(u[a]) & set(u[b])) / math.sqrt(u.degree(a) * u.degree(b)) for a, b in pairs}
    return {
        "jaccard_similarity": {(a, b): s for a, b, s in nx.jaccard_coefficient(u, pairs)},
        "adamic_adar": {(a, b): s for a, b, s in nx.adamic_adar_index(u, pairs)},
        "cosine_similarity": cosine,
    }


@pytest.mark.parametrize("name", ["jaccard_similarity", "cosine_similarity", "adamic_adar"])
def test_similarity_rows_of_a_bound_node_either_side(case, name):
    g = case.graph
    node = 4
    expected = _similarities(case, node)[name]
    from_rows = sorted((a, b, s) for (a, b), s in expected.items())
    _same(case.ask(getattr(g, name)(from_=g.Node.ref("x")), lambda x, y: [x.id == f"n{node}"]), from_rows)
    to_rows = sorted((b, a, s) for (a, b), s in expected.items())
    _same(case.ask(getattr(g, name)(to=g.Node.ref("y")), lambda x, y: [y.id == f"n{node}"]), to_rows)


def test_common_neighbours_and_preferential_attachment_of_a_bound_node(case):
    g = case.graph
    u, node = case.undirected(), 6
    expected = sorted((node, v, w) for v in u if v != node for w in nx.common_neighbors(u, node, v))
    got = case.ask(g.common_neighbor(from_=g.Node.ref("x")), lambda x, y, w: [x.id == f"n{node}"],
                   nodes=("x", "y", "w"), value=False)
    assert got == expected
    expected = sorted((a, b, float(s)) for a, b, s in nx.preferential_attachment(u, [(v, node) for v in u if v != node])
                      if s > 0)
    _same(case.ask(g.preferential_attachment(to=g.Node.ref("y")), lambda x, y: [y.id == f"n{node}"]), expected)


def test_a_bound_set_read_through_a_parameter_and_an_empty_set():
    case = Case(directed=True, weighted=False, seed=3)
    g, x, y = case.graph, case.graph.Node.ref("x"), case.graph.Node.ref("y")
    score = tolvin.Float.ref("v")
    query = case.model.where(x.id == Parameter("start"), g.distance(from_=x)(x, y, score)).select(y.id, score)
    assert "marlo_graph_rows" in query.to_sql()
    for start in (0, 8):
        got = dict(zip(query.to_df({"start": f"n{start}"}).iloc[:, 0], query.to_df({"start": f"n{start}"}).iloc[:, 1]))
        assert got == {f"n{k}": v for k, v in _lengths(case, start).items()}
    # A set that holds no node gives no rows, not every row.
    empty = case.model.where(x.id == "nobody", g.distance(from_=x)(x, y, score)).select(y.id, score)
    assert empty.to_df().empty
