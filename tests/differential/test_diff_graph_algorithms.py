"""The graph algorithms past distance and reachability, answered by the package and by networkx or plain Python.

Each world is a seeded random graph in one of the layouts of test_diff_graphs (text or integer keys), directed or
not, weighted or not, with a self-loop, parallel edges (merged by the graph's aggregator when it has one), an
isolated node and an edge to a key that is no node. The expected answers are computed from the rows read back
with plain SQL.

Conventions checked here: an undirected self-loop adds two to its node's degree; triangles, clustering, common
neighbours and the pair scores read the simple undirected view of the graph (no self-loops, one edge per pair of
nodes, direction ignored); the pair scores list the ordered pairs of distinct nodes that share a neighbour
(preferential attachment: every ordered pair of distinct nodes that both have a neighbour); betweenness is the
normalised score over every node as a pivot; the diameter is the largest hop count of a shortest path (directed
when the graph is).
"""
from __future__ import annotations

import itertools
import math
import random
from typing import Any

import networkx as nx
import pytest

from test_diff_graphs import World, Walk, caller_concepts, networkx_graph, own_concepts, value_weights

from tolvin_duckdb.types import Float, Integer

SEEDS = tuple(range(6))
APPROX = dict(rel=1e-4, abs=1e-5)


def build(seed: int) -> tuple[World, random.Random]:
    rng = random.Random(seed)
    layout = (own_concepts, caller_concepts)[seed % 2]
    weighted = rng.random() < 0.6
    if seed == 3:  # the weights in a table of their own
        layout, weighted = value_weights, True
    aggregator = rng.choice([None, "sum", "max", "min", "mean"]) if weighted else rng.choice([None, "sum"])
    # Text keys on even seeds, integer keys on odd ones; each kind directed and undirected.
    world = layout(seed, directed=seed in (0, 3, 4), weighted=weighted, aggregator=aggregator)
    walk = Walk(world, rng)
    nodes = [walk.add_node() for _ in range(rng.randint(7, 12))]
    for _ in range(rng.randint(len(nodes), 3 * len(nodes))):
        walk.add_edge(rng.choice(nodes[:-1]), rng.choice(nodes[:-1]))  # the last node stays isolated
    a, b = rng.sample(nodes[:-1], 2)
    walk.add_edge(a, a)
    walk.add_edge(a, b)
    walk.add_edge(a, b)
    walk.add_edge(b, a)
    walk.add_edge(a, world.node(999))  # an end that is no node: no edge
    if world.weight_table:  # a second weight row for an edge: two edges
        walk.sql(f"INSERT OR IGNORE INTO {world.weight_table} VALUES (?, ?)", [world.edge(1), 0.25])
    return world, rng


@pytest.fixture(scope="module", params=SEEDS, ids=lambda s: f"seed{s}")
def case(request) -> tuple[World, nx.MultiGraph]:
    world, _ = build(request.param)
    return world, networkx_graph(world)


# --- reading the package's answers ---------------------------------------------------------------------------


def _key(world: World, value: Any) -> Any:
    return str(value) if world.text_keys else int(value)


def rows(world: World, relation: Any, nodes: int) -> list:
    """The relation's rows with its first `nodes` columns as node keys."""
    out = []
    for row in relation.to_df().itertuples(index=False, name=None):
        out.append(tuple(_key(world, v) if i < nodes else v for i, v in enumerate(row)))
    return out


def per_node(world: World, relation: Any) -> dict:
    got = rows(world, relation, 1)
    assert len({node for node, _ in got}) == len(got), "a node answered twice"
    return {node: value for node, value in got}


def one(world: World, relation: Any) -> Any:
    ((value,),) = rows(world, relation, 0)
    return value


# --- views of the expected graph -----------------------------------------------------------------------------


def simple_undirected(g: nx.MultiGraph) -> nx.Graph:
    """One edge per pair of distinct nodes, direction and self-loops dropped."""
    simple = nx.Graph()
    simple.add_nodes_from(g.nodes)
    simple.add_edges_from((u, v) for u, v in g.edges() if u != v)
    return simple


def summed(g: nx.MultiGraph) -> nx.Graph:
    """Parallel edges as one, their weights summed (the adjacency matrix of the multigraph)."""
    simple = nx.DiGraph() if g.is_directed() else nx.Graph()
    simple.add_nodes_from(g.nodes)
    for u, v, w in g.edges(data="weight"):
        if simple.has_edge(u, v):
            simple[u][v]["weight"] += w
        else:
            simple.add_edge(u, v, weight=w)
    return simple


def degrees(g: nx.MultiGraph, kind: str, weighted: bool) -> dict:
    weight = "weight" if weighted else None
    if not g.is_directed() or kind == "degree":
        return dict(g.degree(weight=weight))
    return dict((g.in_degree if kind == "indegree" else g.out_degree)(weight=weight))


# --- counts, neighbours, degrees -----------------------------------------------------------------------------


def test_counts_and_neighbours(case):
    world, g = case
    graph = world.graph
    assert one(world, graph.num_nodes()) == g.number_of_nodes()
    assert one(world, graph.num_edges()) == g.number_of_edges()
    out = {(u, v) for u, v in g.edges()}
    if not g.is_directed():
        out |= {(v, u) for u, v in out}
    expected = {
        "outneighbor": out,
        "inneighbor": {(v, u) for u, v in out},
        "neighbor": out | {(v, u) for u, v in out},
    }
    for name, pairs in expected.items():
        got = rows(world, getattr(graph, name)(), 2)
        assert sorted(got) == sorted(pairs), name
    simple = simple_undirected(g)
    common = sorted((u, v, w) for w in simple for u in simple[w] for v in simple[w] if u != v)
    assert sorted(rows(world, graph.common_neighbor(), 3)) == common


@pytest.mark.parametrize("kind", ["degree", "indegree", "outdegree"])
def test_degrees(case, kind):
    world, g = case
    graph = world.graph
    assert per_node(world, getattr(graph, kind)()) == degrees(g, kind, False)
    weighted = per_node(world, getattr(graph, "weighted_" + kind)())
    # An unweighted edge weighs 1: merged parallel edges weigh what the aggregator makes of their ones.
    expected = degrees(g, kind, True)
    assert weighted == pytest.approx(expected), "weighted_" + kind
    if kind == "degree":
        n = g.number_of_nodes()
        centrality = {node: d / (n - 1) for node, d in degrees(g, "degree", False).items()}
        assert per_node(world, graph.degree_centrality()) == pytest.approx(centrality)


# --- centrality ----------------------------------------------------------------------------------------------


def arcs(g: nx.MultiGraph, weighted: bool) -> nx.MultiDiGraph:
    """The graph as arcs: a directed edge is one, an undirected edge two (a self-loop too: it leaves and enters
    its node at both of its ends, as it adds two to the degree). An unweighted arc weighs 1."""
    out = nx.MultiDiGraph()
    out.add_nodes_from(g.nodes)
    for u, v, w in g.edges(data="weight"):
        w = w if weighted else 1.0
        out.add_edge(u, v, weight=w)
        if not g.is_directed():
            out.add_edge(v, u, weight=w)
    return out


def test_pagerank(case):
    world, g = case
    graph = world.graph
    walk = arcs(g, graph.weighted)
    for damping in (0.85, 0.6):
        expected = nx.pagerank(walk, alpha=damping, tol=1e-10, max_iter=1000, weight="weight")
        got = per_node(world, graph.pagerank(damping, 1e-10, 1000))
        assert got == pytest.approx(expected, **APPROX), f"damping {damping}"


def test_eigenvector_centrality(case):
    world, g = case
    graph = world.graph
    try:
        expected = nx.eigenvector_centrality(summed(arcs(g, graph.weighted)), max_iter=5000, tol=1e-10,
                                             weight="weight")
    except nx.PowerIterationFailedConvergence:
        pytest.skip("no dominant eigenvector to converge to")
    got = per_node(world, graph.eigenvector_centrality(1e-10, 5000))
    assert got == pytest.approx(expected, **APPROX)


def expected_betweenness(g: nx.MultiGraph, weighted: bool) -> dict:
    """Normalised betweenness over ordered pairs, each parallel arc of a shortest path a path of its own."""
    walk = arcs(g, weighted)
    shortest = nx.DiGraph()
    shortest.add_nodes_from(walk.nodes)
    multiplicity: dict = {}
    for u, v, w in walk.edges(data="weight"):
        if u == v:
            continue
        w = w if weighted else 1.0
        if not shortest.has_edge(u, v) or w < shortest[u][v]["weight"]:
            shortest.add_edge(u, v, weight=w)
            multiplicity[u, v] = 1
        elif w == shortest[u][v]["weight"]:
            multiplicity[u, v] += 1
    score = dict.fromkeys(walk.nodes, 0.0)
    for s, t in itertools.permutations(walk.nodes, 2):
        if not nx.has_path(shortest, s, t):
            continue
        counted = []
        for path in nx.all_shortest_paths(shortest, s, t, weight="weight"):
            counted.append((path, math.prod(multiplicity[a, b] for a, b in zip(path, path[1:]))))
        total = sum(c for _, c in counted)
        for path, c in counted:
            for v in path[1:-1]:
                score[v] += c / total
    n = len(score)
    return {v: x / ((n - 1) * (n - 2)) for v, x in score.items()}


def test_betweenness_centrality(case):
    world, g = case
    graph = world.graph
    expected = expected_betweenness(g, graph.weighted)
    got = per_node(world, graph.betweenness_centrality())
    assert got == pytest.approx(expected, **APPROX)


# --- triangles and clustering --------------------------------------------------------------------------------


def test_triangles_and_clustering(case):
    world, g = case
    graph = world.graph
    simple = simple_undirected(g)
    unique = {frozenset(c) for c in nx.enumerate_all_cliques(simple) if len(c) == 3}
    got_unique = rows(world, graph.unique_triangle(), 3)
    assert len(got_unique) == len(unique) and {frozenset(t) for t in got_unique} == unique
    got_all = rows(world, graph.triangle(), 3)
    assert sorted(got_all) == sorted(p for t in unique for p in itertools.permutations(t))
    assert one(world, graph.num_triangles()) == len(unique)
    assert per_node(world, graph.triangle_count()) == nx.triangles(simple)
    assert per_node(world, graph.local_clustering_coefficient()) == pytest.approx(nx.clustering(simple))
    assert one(world, graph.average_clustering_coefficient()) == pytest.approx(nx.average_clustering(simple))


# --- structure -----------------------------------------------------------------------------------------------


def test_diameter_connected_acyclic(case):
    world, g = case
    graph = world.graph
    hops = [d for _, row in nx.all_pairs_shortest_path_length(g) for d in row.values()]
    low, high = graph.diameter_range()
    assert (one(world, low), one(world, high)) == (max(hops), max(hops))
    connected = nx.is_weakly_connected(g) if g.is_directed() else nx.is_connected(g)
    assert one(world, graph.is_connected()) == connected
    acyclic = nx.is_directed_acyclic_graph(g) if g.is_directed() else nx.is_forest(g)
    assert one(world, graph.is_acyclic()) == acyclic


# --- pair scores ---------------------------------------------------------------------------------------------


def expected_pair_scores(simple: nx.Graph) -> dict:
    shared = {(u, v): set(simple[u]) & set(simple[v]) for u in simple for v in simple if u != v}
    met = [pair for pair, common in shared.items() if common]
    jaccard = {(u, v): len(shared[u, v]) / len(set(simple[u]) | set(simple[v])) for u, v in met}
    cosine = {(u, v): len(shared[u, v]) / math.sqrt(simple.degree(u) * simple.degree(v)) for u, v in met}
    adamic = {(u, v): sum(1 / math.log(simple.degree(w)) for w in shared[u, v]) for u, v in met}
    preferential = {(u, v): simple.degree(u) * simple.degree(v)
                    for u in simple for v in simple if u != v and simple.degree(u) and simple.degree(v)}
    return {"jaccard_similarity": jaccard, "cosine_similarity": cosine, "adamic_adar": adamic,
            "preferential_attachment": preferential}


def test_pair_scores(case):
    world, g = case
    simple = simple_undirected(g)
    # networkx's own scores agree with the plain arithmetic above where it defines them.
    expected = expected_pair_scores(simple)
    for u, v, p in nx.jaccard_coefficient(simple, list(expected["jaccard_similarity"])):
        assert p == pytest.approx(expected["jaccard_similarity"][u, v])
    for name, scores in expected.items():
        got = rows(world, getattr(world.graph, name)(), 2)
        assert len({(u, v) for u, v, _ in got}) == len(got), name
        assert {(u, v): s for u, v, s in got} == pytest.approx(scores), name


# --- communities ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["louvain", "leiden", "label_propagation", "infomap"])
def test_communities_partition_the_nodes(case, method):
    world, g = case
    labels = per_node(world, getattr(world.graph, method)())
    assert set(labels) == set(g.nodes)
    parts: dict = {}
    for node, label in labels.items():
        parts.setdefault(label, set()).add(node)
    simple = simple_undirected(g)
    if method == "leiden":
        for part in parts.values():
            assert nx.is_connected(simple.subgraph(part)), f"a leiden community is not connected: {part}"
    if method == "label_propagation":
        # Swept until nothing changes, each node holds a label most of its neighbours' links carry.
        labels = per_node(world, world.graph.label_propagation(max_sweeps=1000, sweep_tolerance=0.0))
        links = summed(arcs(g, world.graph.weighted))
        for node in g.nodes:
            votes: dict = {}
            for other in set(links.successors(node)) | set(links.predecessors(node)):
                if other != node:
                    ways = ((node, other), (other, node))
                    weight = sum(links[x][y]["weight"] for x, y in ways if links.has_edge(x, y))
                    votes[labels[other]] = votes.get(labels[other], 0.0) + (weight if world.graph.weighted else 1.0)
            if votes:
                assert votes[labels[node]] == pytest.approx(max(votes.values())), f"label of {node}: {votes}"
    if method not in ("louvain", "leiden"):
        return
    # Modularity over the undirected view: unweighted, parallel edges are one link; weighted, their weights add up.
    both_ways = nx.MultiGraph()
    both_ways.add_nodes_from(g.nodes)
    both_ways.add_edges_from(g.edges(data=True))
    undirected = summed(both_ways) if world.graph.weighted else nx.Graph(g)
    weight = "weight" if world.graph.weighted else None

    def quality(partition: list, resolution: float = 1.0) -> float:
        return nx.community.modularity(undirected, [p for p in partition if p], weight=weight, resolution=resolution)

    ours = quality(list(parts.values()))
    if method == "louvain":
        # One level (the default), swept until nothing moves: no single node gains by joining the community of
        # one of its neighbours.
        labels = per_node(world, world.graph.louvain(max_sweeps=1000, sweep_tolerance=0.0))
        parts = {}
        for node, label in labels.items():
            parts.setdefault(label, set()).add(node)
        ours = quality(list(parts.values()))
        for node in g.nodes:
            for target in {labels[other] for other in simple[node]}:
                moved = [part - {node} for part in parts.values()]
                moved[list(parts).index(target)].add(node)
                assert quality(moved) <= ours + 1e-9, f"louvain: moving {node} raises modularity"
    else:
        theirs = quality(nx.community.louvain_communities(undirected, weight=weight, seed=1))
        assert ours >= theirs - 0.05, f"leiden modularity {ours} against networkx's louvain {theirs}"
        counts = []
        for resolution in (0.2, 1.0, 3.0):
            found = partition(per_node(world, world.graph.leiden(resolution)))
            counts.append(len(found))
            for part in found:
                assert nx.is_connected(simple.subgraph(part)), f"leiden({resolution}): {part} is not connected"
            theirs = nx.community.louvain_communities(undirected, weight=weight, seed=1, resolution=resolution)
            assert quality(found, resolution) >= quality(theirs, resolution) - 0.05, f"leiden({resolution})"
        assert counts == sorted(counts), f"more resolution, fewer communities: {counts}"


# --- node-set parameters: the answer over the whole graph, cut down to the named nodes ------------------------


def cut(g: nx.MultiGraph, share: float) -> tuple[Any, set]:
    """A key about `share` of the way up the sorted keys, and the keys up to it."""
    keys = sorted(g.nodes)
    threshold = keys[int(len(keys) * share)]
    return threshold, {k for k in keys if k <= threshold}


def filtered_rows(world: World, call: Any, named: Any, threshold: Any, columns: list, nodes: int) -> list:
    """The rows of `call` with the node `named` at most `threshold`; the first `nodes` columns are node refs."""
    key = world.node_key
    shown = [getattr(c, key) if i < nodes else c for i, c in enumerate(columns)]
    frame = world.model.where(call, getattr(named, key) <= threshold).select(*shown).to_df()
    return [tuple(_key(world, v) if i < nodes else v for i, v in enumerate(row))
            for row in frame.itertuples(index=False, name=None)]


PAIR_SCORES = ["jaccard_similarity", "cosine_similarity", "adamic_adar", "preferential_attachment"]


@pytest.mark.parametrize("parameter", ["from_", "to", "between"])
def test_node_sets_cut_the_pair_scores(case, parameter):
    world, g = case
    threshold, chosen = cut(g, 0.5)
    inside = {
        "from_": lambda a, b: a in chosen,
        "to": lambda a, b: b in chosen,
        "between": lambda a, b: a in chosen and b in chosen,
    }[parameter]
    for name, scores in expected_pair_scores(simple_undirected(g)).items():
        u, v, score = world.graph.Node.ref(), world.graph.Node.ref(), Float.ref()
        named = v if parameter == "to" else u
        call = getattr(world.graph, name)(**{parameter: named})(u, v, score)
        got = {(a, b): s for a, b, s in filtered_rows(world, call, named, threshold, [u, v, score], 2)}
        expected = {pair: s for pair, s in scores.items() if inside(*pair)}
        assert got == pytest.approx(expected), f"{name}({parameter}=...)"


def test_node_sets_cut_the_per_node_and_triple_answers(case):
    world, g = case
    graph = world.graph
    threshold, chosen = cut(g, 0.34)
    simple = simple_undirected(g)
    n = g.number_of_nodes()
    per_node_expected = {
        "degree": degrees(g, "degree", False),
        "triangle_count": nx.triangles(simple),
        "local_clustering_coefficient": nx.clustering(simple),
        "weighted_degree": degrees(g, "degree", True),
        "degree_centrality": {node: d / (n - 1) for node, d in degrees(g, "degree", False).items()},
    }
    for name, full in per_node_expected.items():
        node, value = graph.Node.ref(), (Integer if name in ("degree", "triangle_count") else Float).ref()
        got = dict(filtered_rows(world, getattr(graph, name)(of=node)(node, value), node, threshold, [node, value], 1))
        assert got == pytest.approx({k: full[k] for k in chosen}), f"{name}(of=...)"

    out = {(u, v) for u, v in g.edges()} | (set() if g.is_directed() else {(v, u) for u, v in g.edges()})
    pairs = {"outneighbor": out, "inneighbor": {(v, u) for u, v in out}, "neighbor": out | {(v, u) for u, v in out}}
    for name, every in pairs.items():
        node, other = graph.Node.ref(), graph.Node.ref()
        got = filtered_rows(world, getattr(graph, name)(of=node)(node, other), node, threshold, [node, other], 2)
        assert sorted(got) == sorted(p for p in every if p[0] in chosen), f"{name}(of=...)"

    unique = {frozenset(c) for c in nx.enumerate_all_cliques(simple) if len(c) == 3}
    ordered = {p for t in unique for p in itertools.permutations(t)}
    common = {(u, v, w) for w in simple for u in simple[w] for v in simple[w] if u != v}
    triples = [("triangle", "full", ordered, lambda t: all(x in chosen for x in t)),
               ("common_neighbor", "from_", common, lambda t: t[0] in chosen),
               ("common_neighbor", "to", common, lambda t: t[1] in chosen),
               ("common_neighbor", "between", common, lambda t: t[0] in chosen and t[1] in chosen)]
    for name, parameter, every, inside in triples:
        a, b, c = graph.Node.ref(), graph.Node.ref(), graph.Node.ref()
        named = b if parameter == "to" else a
        call = getattr(graph, name)(**{parameter: named})(a, b, c)
        got = filtered_rows(world, call, named, threshold, [a, b, c], 3)
        assert sorted(got) == sorted(t for t in every if inside(t)), f"{name}({parameter}=...)"


# --- self-loops in the communities' undirected view ----------------------------------------------------------


def load(seed: int, directed: bool, edges: list) -> World:
    world = own_concepts(seed, directed=directed, weighted=False)
    walk = Walk(world, random.Random(seed))
    nodes = [walk.add_node() for _ in range(1 + max(max(e) for e in edges))]
    for a, b in edges:
        walk.add_edge(nodes[a], nodes[b])
    return world


def partition(labels: dict) -> list:
    parts: dict = {}
    for node, label in labels.items():
        parts.setdefault(label, set()).add(node)
    return sorted(sorted(p) for p in parts.values())


@pytest.mark.parametrize("seed", range(3))
def test_communities_read_a_self_loop_alike_whatever_the_graph_says_of_it(seed):
    """Louvain and Leiden optimise modularity over the undirected view: a directed graph with no edge both ways is
    its undirected twin there, and an unweighted graph's repeated loop is one loop, as a repeated edge is one link."""
    rng = random.Random(seed)
    n = 8
    pairs = rng.sample([(a, b) for a in range(n) for b in range(a + 1, n)], 12)
    edges = [p if rng.random() < 0.5 else p[::-1] for p in pairs]
    loops = [(a, a) for a in rng.sample(range(n), 3)]
    directed = load(200 + seed, True, edges + loops)
    undirected = load(300 + seed, False, edges + loops)
    repeated = load(400 + seed, False, edges + loops + loops + [edges[0]])
    for method in ("louvain", "leiden"):
        twin = partition(per_node(undirected, getattr(undirected.graph, method)()))
        assert partition(per_node(directed, getattr(directed.graph, method)())) == twin, f"{method}: directed"
        assert partition(per_node(repeated, getattr(repeated.graph, method)())) == twin, f"{method}: repeated"


def test_whole_graph_scores_bound_to_filtered_nodes(case):
    """A score of the whole graph stays the whole graph's when the query keeps only some nodes."""
    world, g = case
    graph = world.graph
    threshold, chosen = cut(g, 0.5)
    node, score = graph.Node.ref(), Float.ref()
    got = dict(filtered_rows(world, graph.pagerank()(node, score), node, threshold, [node, score], 1))
    full = per_node(world, graph.pagerank())
    assert got == pytest.approx({k: full[k] for k in chosen})
    node, label = graph.Node.ref(), Integer.ref()
    got = dict(filtered_rows(world, graph.leiden(of=node)(node, label), node, threshold, [node, label], 1))
    full = per_node(world, graph.leiden())
    assert got == {k: full[k] for k in chosen}


@pytest.mark.parametrize("seed", range(2))
def test_leiden_and_seeded_methods_do_not_depend_on_the_order_rows_arrive_in(seed):
    rng = random.Random(seed)
    n = 10
    edges = [(rng.randrange(n), rng.randrange(n)) for _ in range(18)]
    shuffled = edges[:]
    rng.shuffle(shuffled)
    first, second = load(500 + seed, False, edges), load(600 + seed, False, shuffled)
    for method in ("leiden", "louvain", "label_propagation", "infomap"):
        a = partition(per_node(first, getattr(first.graph, method)()))
        b = partition(per_node(second, getattr(second.graph, method)()))
        assert a == b, method
