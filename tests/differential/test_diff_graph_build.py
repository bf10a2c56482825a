"""The graph an algorithm sees, and the entities its answers come back to, against networkx built by plain Python.

Each world writes its nodes and edges through the model's own API from lists made here; the expected graph is
built from the same lists, never read back from the database. What is checked is the shape of the graph (which
nodes, which edges, which weights) through the algorithms that show it most directly (counts, degrees,
neighbours, distances), and that every answer is joined to the right entity: the results are read through
another property of the node (a label), not through its key, so a value attached to the wrong node shows.

Conventions, as the other graph tests have them: an edge whose end is no node of the graph, or (weighted) whose
weight is missing, is no edge; parallel edges stay separate without an aggregator; an undirected self-loop adds
two to its node's degree; a node without edges is a node.
"""
from __future__ import annotations

import random
import warnings
from typing import Any

import networkx as nx
import pytest

import tolvin_duckdb
from tolvin_duckdb.property import ForeignKey
from tolvin_duckdb.reasoners.graph import Graph
from tolvin_duckdb.types import Float, Integer, String

# Keys that quoting, separators, escapes or casts could get wrong.
ODD_KEYS = ["a", "it's", 'q"uote', "com,ma", "[br]", "(p)", "  sp ", "ünï", "", "NULL", "%20", "a\nb", "x;DROP",
            "a\\b", "k:1", "12", "012", "-0", "→", "tab\t"]


def expected_graph(directed: bool, nodes: list, edges: list, weighted: bool) -> nx.MultiGraph:
    graph = nx.MultiDiGraph() if directed else nx.MultiGraph()
    graph.add_nodes_from(nodes)
    for a, b, w in edges:
        if a in graph and b in graph and (w is not None or not weighted):
            graph.add_edge(a, b, weight=w if weighted else 1.0)
    return graph


def by_label(frame: Any) -> dict:
    rows = [tuple(r) for r in frame.itertuples(index=False, name=None)]
    assert len({r[0] for r in rows}) == len(rows), f"a node answered twice: {rows}"
    return {r[0]: r[1] for r in rows}


def rows_of(frame: Any) -> list:
    return sorted(tuple(r) for r in frame.itertuples(index=False, name=None))


def check_graph(model: Any, graph: Graph, node: Any, label_of: dict, g: nx.MultiGraph) -> None:
    """`node` is the node concept; `label_of` maps each node of `g` to its label."""
    assert graph.num_nodes().to_df().iloc[0, 0] == g.number_of_nodes()
    assert graph.num_edges().to_df().iloc[0, 0] == g.number_of_edges()
    kinds = {"degree": g.degree} if not g.is_directed() else {
        "degree": g.degree, "indegree": g.in_degree, "outdegree": g.out_degree}
    for kind, degree in kinds.items():
        for weighted in (False, True):
            n, value = node.ref(), (Float if weighted else Integer).ref()
            call = getattr(graph, ("weighted_" if weighted else "") + kind)()
            got = by_label(model.where(call(n, value)).select(n.label, value).to_df())
            want = {label_of[k]: d for k, d in degree(weight="weight" if weighted else None)}
            assert got == pytest.approx(want), f"{'weighted ' if weighted else ''}{kind}"
    u, v = node.ref(), node.ref()
    got = rows_of(model.where(graph.outneighbor()(u, v)).select(u.label, v.label).to_df())
    arcs = {(a, b) for a, b in g.edges()} | (set() if g.is_directed() else {(b, a) for a, b in g.edges()})
    assert got == sorted((label_of[a], label_of[b]) for a, b in arcs), "outneighbor"
    if all(w >= 0 for _, _, w in g.edges(data="weight")):
        u, v, d = node.ref(), node.ref(), Float.ref()
        got = rows_of(model.where(graph.distance()(u, v, d)).select(u.label, v.label, d).to_df())
        want = sorted((label_of[a], label_of[b], float(x))
                      for a, row in nx.all_pairs_dijkstra_path_length(g, weight="weight") for b, x in row.items())
        assert [r[:2] for r in got] == [r[:2] for r in want], "distance pairs"
        assert [r[2] for r in got] == pytest.approx([r[2] for r in want]), "distances"


def labelled(model: Any, name: str, identify_by: dict) -> Any:
    """A concept with the given keys and a text label."""
    concept = model.Concept(name, identify_by=identify_by)
    concept.label = model.Property(f"{concept} has {String:label}")
    return concept


def links_between(model: Any, node: Any, name: str, key: str, **values: Any) -> Any:
    """An edge concept keyed by the integer `key`, from a node `a` to a node `b`, with a property per value."""
    edge = model.Concept(name, identify_by={key: Integer})
    edge.a = model.Relationship(f"{edge} from {node}")
    edge.b = model.Relationship(f"{edge} to {node}")
    for value, kind in values.items():
        setattr(edge, value, model.Property(f"{edge} has {kind:{value}}"))
    return edge


def graph_over(model: Any, node: Any, edge: Any, directed: bool, weight: Any = None) -> Graph:
    return Graph(model, directed=directed, weighted=weight is not None, node_concept=node, edge_concept=edge,
                 edge_src_relationship=edge.a, edge_dst_relationship=edge.b, edge_weight_relationship=weight)


# --- text keys of every kind, the graph's own concepts ----------------------------------------------------------


def random_edges(rng: random.Random, keys: list, count: int, weights: list) -> list:
    edges = [(rng.choice(keys), rng.choice(keys), rng.choice(weights)) for _ in range(count)]
    a, b = rng.sample(keys, 2)
    w = weights[0]
    # A self-loop, a parallel edge and the same pair the other way round.
    return edges + [(a, a, w), (a, b, w), (a, b, rng.choice(weights)), (b, a, w)]


@pytest.mark.parametrize("seed", range(4))
def test_text_keys_with_odd_characters_self_loops_parallel_edges_and_missing_ends(seed):
    rng = random.Random(seed)
    directed, weighted = bool(seed & 1), bool(seed & 2)
    model = tolvin_duckdb.Model(f"diff_graph_build_text_{seed}")
    graph = Graph(model, directed=directed, weighted=weighted)
    # A property declared through the node proxy lands on the node concept.
    graph.Node.label = model.Property(f"{graph._node_concept} has {String:label}")
    keys = rng.sample(ODD_KEYS, 14)
    label_of = {k: f"L{i}" for i, k in enumerate(keys)}
    model.define(*[graph.Node.new(id=k, label=label_of[k]) for k in keys])
    connected, isolated = keys[:-2], keys[-2:]
    # Zero weights are weights; a missing weight leaves a weighted graph's edge out.
    edges = random_edges(rng, connected, 18, [0.0, 0.5, 2.0, 3.0, None] if weighted else [None])
    for a, b, w in edges:
        model.define(graph.Edge.new(graph.Node.new(id=a), graph.Node.new(id=b), w))
    # Two nodes go, their edges staying behind with an end that is no node.
    gone = rng.sample(connected, 2)
    for key in gone:
        model.con.execute("DELETE FROM node WHERE id = ?", [key])
    nodes = [k for k in keys if k not in gone]
    assert set(isolated) <= set(nodes)
    check_graph(model, graph, graph.Node, label_of, expected_graph(directed, nodes, edges, weighted))


# --- composite keys and keys of other types, caller concepts ------------------------------------------------------


def test_composite_node_keys():
    rng, directed = random.Random(7), False
    model = tolvin_duckdb.Model("diff_graph_build_composite")
    cell = labelled(model, "Cell", {"row": Integer, "col": String})
    link = links_between(model, cell, "Link", "lid", w=Float)
    graph = graph_over(model, cell, link, directed, link.w)
    # Parts that run together when joined: (1, "1_x") and (11, "x"), ("a_b", "c") against ("a", "b_c").
    keys = [(1, "x"), (11, "x"), (1, "1_x"), (1, "_x"), (2, "a_b"), (2, "a"), (21, "b"), (0, ""), (-1, "x")]
    label_of = {k: f"C{i}" for i, k in enumerate(keys)}
    model.define(*[cell.new(row=r, col=c, label=label_of[r, c]) for r, c in keys])
    edges = random_edges(rng, keys[:-1], 12, [0.5, 1.0, 4.0])
    for lid, (a, b, w) in enumerate(edges):
        model.define(link.new(lid=lid, a=cell.lookup(row=a[0], col=a[1]), b=cell.lookup(row=b[0], col=b[1]), w=w))
    check_graph(model, graph, cell, label_of, expected_graph(directed, keys, edges, True))


# --- subtypes: as nodes, with ends that name the entity's concept, and as edges ------------------------------------


def test_subtype_keyed_on_its_own_as_the_node_concept():
    """Books are Items keyed on their own, so a link to an Item stores the end with its concept's name: written
    through a Book it is a Book's end, and a graph over Books (and a query of links between Books) finds it."""
    rng, directed = random.Random(11), True
    model = tolvin_duckdb.Model("diff_graph_build_subtype")
    item = model.Concept("Item", identify_by={"iid": Integer})
    book = model.Concept("Book", extends=[item], identify_by={"bid": Integer})
    book.label = model.Property(f"{book} has {String:label}")
    link = links_between(model, item, "Link", "lid")
    graph = graph_over(model, book, link, directed)
    items, books = [1, 2, 3], [10, 11, 12, 13, 14]
    label_of = {k: f"B{k}" for k in books}
    model.define(*[item.new(iid=k) for k in items])
    model.define(*[book.new(bid=k, label=label_of[k]) for k in books])
    ends = [("i", k) for k in items] + [("b", k) for k in books[:-1]]
    edges = random_edges(rng, ends, 14, [None])

    def entity(end: tuple, lookup: bool) -> Any:
        kind, key = end
        concept, field = (item, "iid") if kind == "i" else (book, "bid")
        return (concept.lookup if lookup else concept.new)(**{field: key})

    for lid, (a, b, _) in enumerate(edges):
        # Ends written as new entities and as lookups of existing ones.
        model.define(link.new(lid=lid, a=entity(a, lid % 2 == 0), b=entity(b, lid % 3 == 0)))
    between_books = [(a[1], b[1], w) for a, b, w in edges if a[0] == b[0] == "b"]
    g = expected_graph(directed, books, between_books, False)
    check_graph(model, graph, book, label_of, g)
    x, y = book.ref(), book.ref()
    got = rows_of(model.where(link.a(x), link.b(y)).select(link.lid, x.bid, y.bid).to_df())
    assert got == sorted((lid, a[1], b[1]) for lid, (a, b, _) in enumerate(edges) if a[0] == b[0] == "b")


def test_edge_concepts_that_are_subtypes_each_make_their_own_graph():
    """Roads and rails are links keyed as links; a graph over roads sees the roads only, one over rails the rails,
    and both answer in one query."""
    rng = random.Random(5)
    model = tolvin_duckdb.Model("diff_graph_build_edge_subtypes")
    city = labelled(model, "City", {"code": Integer})
    link = links_between(model, city, "Link", "lid", w=Float)
    road = model.Concept("Road", extends=[link])
    rail = model.Concept("Rail", extends=[link])
    codes = list(range(1, 9))
    label_of = {k: f"T{k}" for k in codes}
    model.define(*[city.new(code=k, label=label_of[k]) for k in codes])
    written: dict = {"Link": [], "Road": [], "Rail": []}
    for lid in range(24):
        kind = rng.choice([link, road, rail])
        a, b, w = rng.choice(codes), rng.choice(codes), rng.choice([0.5, 1.0, 2.0])
        model.define(kind.new(lid=lid, a=city.new(code=a), b=city.new(code=b), w=w))
        written[kind._concept_name].append((a, b, w))
    graphs = {}
    for kind in (road, rail):
        graphs[kind._concept_name] = graph_over(model, city, kind, True, kind.w)
        g = expected_graph(True, codes, written[kind._concept_name], True)
        check_graph(model, graphs[kind._concept_name], city, label_of, g)
    n, by_road, by_rail = city.ref(), Float.ref(), Float.ref()
    frame = model.where(graphs["Road"].weighted_outdegree()(n, by_road),
                        graphs["Rail"].weighted_outdegree()(n, by_rail)).select(n.label, by_road, by_rail).to_df()
    got = {(label, kind): x for label, *pair in frame.itertuples(index=False, name=None)
           for kind, x in zip(("Road", "Rail"), pair)}
    sums = {(label_of[k], kind): sum(w for a, _, w in written[kind] if a == k) for k in codes for kind in ("Road", "Rail")}
    assert len(frame) == len(codes) and got == pytest.approx(sums)


# --- nodes and weights that rules derive, and answers inside a transaction -----------------------------------------


def test_nodes_and_weights_derived_by_rules_follow_their_base_rows():
    """Hubs are the big places and a road costs twice its length, both by rules: the graph is built from what the
    rules give for the rows as they are at each call."""
    rng = random.Random(3)
    model = tolvin_duckdb.Model("diff_graph_build_rules")
    place = model.Concept("Place", identify_by={"code": Integer})
    place.big = model.Property(f"{place} has {Integer:big}")
    hub = labelled(model, "Hub", {"code": Integer})
    road = links_between(model, hub, "Road", "rid", km=Float, cost=Float)
    p, r = place.ref(), road.ref()
    model.where(p.big == 1).define(hub.new(code=p.code, label=p.code * 10))
    model.where(r.km >= 0).define(r.cost(r.km * 2))
    graph = graph_over(model, hub, road, True, road.cost)
    big = {code: rng.random() < 0.6 for code in range(1, 11)}
    model.define(*[place.new(code=code, big=int(b)) for code, b in big.items()])
    roads = {rid: (rng.randint(1, 10), rng.randint(1, 10), rng.choice([0.0, 1.0, 2.5, None])) for rid in range(14)}
    for rid, (a, b, km) in roads.items():
        # A key given directly links to whichever hub has it, once the rules make one.
        model.define(road.new(rid=rid, a=hub.lookup(code=a) if big[a] else a, b=b, km=km))

    def check(step: str) -> None:
        hubs = [code for code, b in big.items() if b]
        edges = [(a, b, None if km is None else 2 * km) for a, b, km in roads.values()]
        label_of = {code: str(code * 10) for code in hubs}
        try:
            check_graph(model, graph, hub, label_of, expected_graph(graph.directed, hubs, edges, True))
        except AssertionError as failure:
            raise AssertionError(f"after {step}: {failure}") from None

    check("loading")
    for code in rng.sample(sorted(big), 3):  # places become hubs or stop being hubs
        big[code] = not big[code]
        model.con.execute("UPDATE place SET big = ? WHERE code = ?", [int(big[code]), code])
    for rid in rng.sample(sorted(roads), 4):  # lengths change, appear or go
        a, b, _ = roads[rid]
        roads[rid] = (a, b, rng.choice([0.0, 4.0, None]))
        model.con.execute("UPDATE road SET km = ? WHERE rid = ?", [roads[rid][2], rid])
    check("the base rows changed")


def test_answers_join_the_node_rows_the_transaction_sees():
    """A transaction that changes what the nodes say but not the graph is answered, its own labels on the nodes;
    one that changes the graph is refused, and after a rollback the graph and labels are the old ones."""
    model = tolvin_duckdb.Model("diff_graph_build_transaction")
    graph = Graph(model, directed=True, weighted=True)
    graph.Node.label = model.Property(f"{graph._node_concept} has {String:label}")
    model.define(*[graph.Node.new(id=k, label="L" + k) for k in "abcd"])
    edges = [("a", "b", 1.0), ("b", "c", 2.0), ("a", "c", 5.0), ("c", "c", 0.5)]
    for a, b, w in edges:
        model.define(graph.Edge.new(graph.Node.new(id=a), graph.Node.new(id=b), w))
    g = expected_graph(True, list("abcd"), edges, True)
    check_graph(model, graph, graph.Node, {k: "L" + k for k in "abcd"}, g)
    model.con.execute("BEGIN TRANSACTION")
    model.con.execute("UPDATE node SET label = 'X' || label WHERE id IN ('a', 'c')")
    check_graph(model, graph, graph.Node, {"a": "XLa", "b": "Lb", "c": "XLc", "d": "Ld"}, g)
    model.con.execute("UPDATE edge SET weight = 10 WHERE weight = 1.0")
    with pytest.raises(Exception, match="not the same inside this transaction"):
        graph.weighted_outdegree().to_df()
    model.con.execute("ROLLBACK")
    check_graph(model, graph, graph.Node, {k: "L" + k for k in "abcd"}, g)


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_a_negative_weight_is_summed_by_degrees_and_refused_by_shortest_paths(directed):
    model = tolvin_duckdb.Model(f"diff_graph_build_negative_{directed}")
    graph = Graph(model, directed=directed, weighted=True)
    graph.Node.label = model.Property(f"{graph._node_concept} has {String:label}")
    model.define(*[graph.Node.new(id=k, label=k.upper()) for k in "abcd"])
    edges = [("a", "b", -1.5), ("b", "c", 2.0), ("c", "a", 0.0), ("a", "d", 3.0)]
    for a, b, w in edges:
        model.define(graph.Edge.new(graph.Node.new(id=a), graph.Node.new(id=b), w))
    # check_graph leaves distances out for a graph with a negative weight.
    check_graph(model, graph, graph.Node, {k: k.upper() for k in "abcd"}, expected_graph(directed, "abcd", edges, True))
    for method in ("distance", "betweenness_centrality"):
        with pytest.raises(Exception, match=f"{method} needs edge weights of 0 or more"):
            getattr(graph, method)().to_df()


def test_a_weight_that_is_not_a_number_is_refused_not_dropped():
    """Weights kept as text are read as the numbers they spell; one that spells no number would silently take its
    edge out of the graph, so the graph is refused naming the edge and the value. An empty weight drops its edge."""
    model = tolvin_duckdb.Model("diff_graph_build_text_weights")
    city = labelled(model, "City", {"code": Integer})
    road = links_between(model, city, "Road", "rid", length=String)
    graph = graph_over(model, city, road, True, road.length)
    model.define(*[city.new(code=k, label=f"C{k}") for k in (1, 2, 3)])
    edges = [(1, 2, "1.5"), (2, 3, "2"), (3, 1, None), (1, 3, "0")]
    for rid, (a, b, w) in enumerate(edges):
        model.define(road.new(rid=rid, a=city.new(code=a), b=city.new(code=b), length=w))
    numbers = [(a, b, None if w is None else float(w)) for a, b, w in edges]
    check_graph(model, graph, city, {k: f"C{k}" for k in (1, 2, 3)}, expected_graph(True, [1, 2, 3], numbers, True))
    model.define(road.new(rid=7, a=city.new(code=2), b=city.new(code=1), length="1,5"))
    with pytest.raises(Exception, match=r"edge 7 .*'1,5'.* not a number"):
        graph.num_edges().to_df()
    with pytest.raises(Exception, match=r"edge 7 .*'1,5'.* not a number"):
        graph.distance().to_df()


# --- ends kept in a column of another number type than the node key ------------------------------------------------

NUMBER_ENDS = [
    # key type, end type, node keys, (source, target) ends as the end column holds them
    pytest.param("INTEGER", "DOUBLE", [1, 2, 3], [(1.0, 2.0), (2.0, 3.0), (1.0, 3.0), (3.0, 3.0), (1.5, 2.0)],
                 id="integer keys, double ends"),
    pytest.param("DECIMAL(10,3)", "DOUBLE", [1.5, -2.25, 10.0], [(1.5, -2.25), (-2.25, 10.0), (10.0, 10.0),
                                                                 (1.5001, 10.0)], id="decimal keys, double ends"),
    pytest.param("DOUBLE", "DECIMAL(10,3)", [1.5, -2.25, 10.0], [(1.5, -2.25), (-2.25, 10.0), (10.0, 1.5)],
                 id="double keys, decimal ends"),
    pytest.param("INTEGER", "BIGINT", [1, 2, 3], [(1, 2), (2, 3), (3, 1)], id="integer keys, bigint ends"),
]


@pytest.mark.parametrize("key_type, end_type, keys, ends", NUMBER_ENDS)
def test_ends_of_another_number_type_meet_the_node_of_the_same_number(key_type, end_type, keys, ends):
    """Tables made before the model: a link whose end is the number of a node's key is an edge of that node
    (as a query joining the two finds it), however the two columns spell the number; one that is no key's
    number is no edge."""
    model = tolvin_duckdb.Model("diff_graph_build_number_ends")
    model.con.execute(f"CREATE TABLE pts (k {key_type} PRIMARY KEY, label VARCHAR)")
    model.con.execute(f"CREATE TABLE lns (lid INTEGER PRIMARY KEY, a {end_type}, b {end_type})")
    model.con.executemany("INSERT INTO pts VALUES (?, ?)", [[k, f"P{i}"] for i, k in enumerate(keys)])
    model.con.executemany("INSERT INTO lns VALUES (?, ?, ?)", [[i, a, b] for i, (a, b) in enumerate(ends)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the declared key type is not the column's: the tables are the caller's
        point = model.Concept("Pt", table_name="pts", identify_by={"k": Integer})
        line = model.Concept("Ln", table_name="lns", identify_by={"lid": Integer})
    point.label = model.Property(f"{point} has {String:label}")
    line.a = model.Property(f"{line} from {point}", mapped_to=ForeignKey("a"))
    line.b = model.Property(f"{line} to {point}", mapped_to=ForeignKey("b"))
    graph = graph_over(model, point, line, True)
    edges = [(a, b, None) for a, b in ends]
    g = expected_graph(True, keys, edges, False)  # 1.0 == 1 and 1.5001 != 1.5 in Python as in SQL
    check_graph(model, graph, point, {k: f"P{i}" for i, k in enumerate(keys)}, g)
