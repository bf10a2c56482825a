"""More path walks and regular path queries against independent answers, on the seeded graphs of
test_diff_paths: the restrictors under the selectors that keep one or a few walks per pair, one label given to
two relationships, undirected graphs (every edge in both directions), aggregates and filters over the walks,
optional and filtered path walks, a relationship's middle concept along a walk, and networkx as a second
independent side for shortest lengths, shortest-walk counts and node-simple walks.
"""
from __future__ import annotations

import random
from collections import Counter, defaultdict
from math import prod

import networkx as nx
import pytest

import tolvin_duckdb
from tolvin_duckdb import rpq
from tolvin_duckdb.path import RepeatPattern
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Integer

from test_diff_paths import (
    KNOWS,
    LIKES,
    PATTERNS,
    Graph,
    Model,
    Nfa,
    _starts,
    all_shortest_walks,
    all_walks,
    case_params,
    check_case,
    lengths_by_end,
    path_case,
    relabelled,
    rpq_case,
    rpq_rows,
    walk_counts,
)

ANY_LABEL_PLUS = ("rep", ("alt", KNOWS, LIKES), 1, None)


def _ints(frame) -> list:
    return [tuple(None if v is None or v != v else int(v) for v in row)
            for row in frame.itertuples(index=False, name=None)]


# --- networkx as the independent side ------------------------------------------------------------------------
# The pattern is one or more hops of any label, so a walk is a node sequence with one label chosen per hop.


def _digraph(graph: Graph) -> nx.DiGraph:
    g = nx.DiGraph()
    g.add_nodes_from(range(1, graph.n + 1))
    g.add_edges_from((s, d) for s, d, _ in graph.edges)
    return g


def _multigraph(graph: Graph) -> nx.MultiDiGraph:
    g = nx.MultiDiGraph()
    g.add_nodes_from(range(1, graph.n + 1))
    g.add_edges_from((s, d, lab) for s, d, lab in graph.edges)
    return g


def _closing_hops(g: nx.DiGraph, start: int, dist: dict) -> list:
    """The hops (p, start) by which a walk from `start` comes back to it, with the shortest length through each."""
    return [(p, dist[p] + 1) for p in g.predecessors(start) if p in dist]


def nx_reachable(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """From every node: each end reached by at least one hop, at its shortest length."""
    r = m.model.rpq(m.N, rpq.plus(rpq.alt(m.N.knows, m.N.likes)), selector="REACHABLE").paths()
    got = _ints(m.model.select(r.src, r.dst, r.length).to_df())
    g, expected = _digraph(graph), []
    for s in g:
        dist = nx.single_source_shortest_path_length(g, s)
        expected.extend((s, t, d) for t, d in dist.items() if t != s)
        back = [length for _, length in _closing_hops(g, s, dist)]
        if back:
            expected.append((s, s, min(back)))
    return sorted(got), sorted(expected)


def nx_all_shortest_counts(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """How many shortest walks each (start, end) has: shortest node paths times the labels on each of their hops."""
    starts = _starts(graph, rng)
    rows = rpq_rows(m.model.rpq(starts, rpq.plus(rpq.alt(m.N.knows, m.N.likes)), selector="ALL_SHORTEST"))
    got = Counter(r[:3] for r in rows)
    g = _digraph(graph)
    labels = Counter((s, d) for s, d, _ in graph.edges)

    def weight(path: list) -> int:
        return prod(labels[hop] for hop in zip(path, path[1:]))

    expected: Counter = Counter()
    for s in starts:
        dist = nx.single_source_shortest_path_length(g, s)
        for t, d in dist.items():
            if t != s:
                expected[(s, t, d)] += sum(weight(p) for p in nx.all_shortest_paths(g, s, t))
        back = _closing_hops(g, s, dist)
        if back:
            shortest = min(length for _, length in back)
            expected[(s, s, shortest)] = sum(
                sum(weight(q) for q in nx.all_shortest_paths(g, s, p)) * labels[(p, s)]
                for p, length in back if length == shortest)
    return sorted(got.items()), sorted(expected.items())


def nx_restricted_counts(restrictor: str):
    """All node-simple walks (ACYCLIC), and also those that close back on their start (SIMPLE), counted per pair."""
    def ask(graph: Graph, m: Model, rng: random.Random) -> tuple:
        starts = _starts(graph, rng)
        query = m.model.rpq(starts, rpq.plus(rpq.alt(m.N.knows, m.N.likes)), selector=("SHORTEST_K", 10_000),
                            restrictor=restrictor)
        got = Counter(r[:2] for r in rpq_rows(query))
        g, expected = _multigraph(graph), Counter()
        for s in starts:
            for t in g:
                if t != s:
                    expected[(s, t)] += len(list(nx.all_simple_edge_paths(g, s, t)))
            if restrictor == "SIMPLE":
                for p, _, _ in g.in_edges(s, keys=True):
                    expected[(s, s)] += 1 if p == s else len(list(nx.all_simple_edge_paths(g, s, p)))
        return sorted(got.items()), sorted((k, v) for k, v in expected.items() if v)

    return ask


def nx_unbounded_path_walks(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """A path walk with no upper bound keeps to node-simple walks: counted per pair of ends. The walk stands in
    the count alone, so the ends range over every pair, a pair without a walk counting 0."""
    N = m.N
    u, v = N.ref(), N.ref()
    p = m.model.path(u, RepeatPattern(N.knows, 1, None), v).all_paths()
    frame = m.model.select(u.id, v.id, agg.count(tolvin_duckdb.distinct(p.path_id)).per(u, v)).to_df()
    got = _ints(frame)
    g = _digraph(Graph(graph.n, [e for e in graph.edges if e[2] == "knows"], graph.weights))
    expected = [(s, t, 0 if s == t else len(list(nx.all_simple_paths(g, s, t)))) for s in g for t in g]
    return sorted(got), sorted(expected)


# --- aggregates and filters over regular path query results --------------------------------------------------


def _kept_lengths(graph: Graph, pattern: tuple, starts: list, k: int) -> list:
    """(start, end, length) of the k shortest walks of each pair."""
    nfa = Nfa(pattern)
    return [(s, end, length) for s in starts
            for end, lengths in lengths_by_end(graph, nfa, s, k).items() for length in lengths[:k]]


def rpq_aggregates_per_start(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """Walks counted, and their lengths summed and maximised, per start."""
    N, starts = m.N, _starts(graph, rng)
    r = m.model.rpq(starts, rpq.plus(rpq.alt(N.knows, N.likes)), selector=rpq.Selector.SHORTEST(3)).paths()
    frame = m.model.select(r.src, agg.count(r.path_id).per(r.src), agg.sum(r.length).per(r.src),
                           agg.max(r.length).per(r.src)).to_df()
    got = _ints(frame)
    by_start = defaultdict(list)
    for s, _, length in _kept_lengths(graph, ANY_LABEL_PLUS, starts, 3):
        by_start[s].append(length)
    expected = [(s, len(x), sum(x), max(x)) for s, x in by_start.items()]
    return sorted(got), sorted(expected)


def rpq_filtered_on_its_columns(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """A length window and closed walks (end = start), both written as filters on the result's columns."""
    N, starts, low = m.N, _starts(graph, rng), rng.randint(1, 3)
    r = m.model.rpq(starts, rpq.plus(rpq.alt(N.knows, N.likes)), selector=rpq.Selector.SHORTEST(2)).paths()
    window = _ints(m.model.where(r.length >= low, r.length <= low + 1).select(r.src, r.dst, r.length).to_df())
    closed = _ints(m.model.where(r.src == r.dst).select(r.src, r.length).to_df())
    kept = _kept_lengths(graph, ANY_LABEL_PLUS, starts, 2)
    expected_window = [w for w in kept if low <= w[2] <= low + 1]
    expected_closed = [(s, length) for s, e, length in kept if s == e]
    return (sorted(window), sorted(closed)), (sorted(expected_window), sorted(expected_closed))


def rpq_counted_per_filtered_end(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """Walks ending on nodes of a light weight, counted per start through the end variable."""
    N, t = m.N, rng.randint(2, 8)
    v = N.ref()
    r = m.model.rpq(N, rpq.seq(rpq.star(N.likes), N.knows), end=v, selector="ALL_SHORTEST").paths()
    got = _ints(m.model.where(v.w < t).select(r.src, agg.count(r.path_id).per(r.src)).to_df())
    pattern = ("seq", ("rep", LIKES, 0, None), KNOWS)
    nfa, expected = Nfa(pattern), Counter()
    for s in range(1, graph.n + 1):
        ends = lengths_by_end(graph, nfa, s, 1)
        counts = walk_counts(graph, nfa, s, max((x[0] for x in ends.values()), default=0))
        for end, lengths in ends.items():
            if graph.weights[end] < t:
                expected[s] += counts[(end, lengths[0])]  # every walk of the shortest length to this end
    return sorted(got), sorted(expected.items())


# --- path walks: node filters, optional walks, filtered ends, aggregates -----------------------------------


def _walk_rows(model, p, u, v, where=()) -> dict:
    """{path_id: (start, end, nodes)} of a path walk's rows, read with `where` applied."""
    q = model.where(*where) if where else model
    frame = q.select(u.id, v.id, p.path_id, p.length, p.nodes["index"], p.nodes(0)).to_df()
    walks = {}
    by_id = defaultdict(list)
    for start, end, path_id, _, step, node in frame.itertuples(index=False, name=None):
        by_id[path_id].append((int(step), int(node), int(start), int(end)))
    for path_id, rows in by_id.items():
        rows.sort()
        walks[path_id] = (rows[0][2], rows[0][3], tuple(r[1] for r in rows))
    return walks


def path_through_a_heavy_node(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """A filter on the walk's nodes (through the node cast) keeps the walks that pass a heavy node."""
    N, t = m.N, rng.randint(3, 8)
    u, v = N.ref(), N.ref()
    p = m.model.path(u, N.knows.repeat(1, 3), v).all_paths()
    every = _walk_rows(m.model, p, u, v)
    node = N(p.nodes)
    frame = m.model.where(node.w > t).select(p.path_id, node.id).to_df()
    got = sorted({every[path_id][2] for path_id, _ in frame.itertuples(index=False, name=None)})
    expected = sorted({w for w in all_walks(graph, "knows", 1, 3) if any(graph.weights[x] > t for x in w)})
    return got, expected


def path_optional_from_filtered_starts(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """An optional walk keeps every pair of ends without a walk as one row with no walk."""
    N, t = m.N, rng.randint(3, 7)
    u, v = N.ref(), N.ref()
    p = m.model.path(u, N.likes.repeat(1, 2), v).all_paths().optional()
    frame = m.model.where(u.w > t).select(u.id, v.id, p.path_id, p.nodes["index"], p.nodes(0)).to_df()
    by_id = defaultdict(list)
    for start, end, path_id, step, node in frame.itertuples(index=False, name=None):
        if path_id is None or path_id != path_id:
            by_id[("none", int(start), int(end))].append(None)
        else:
            by_id[path_id].append((int(step), int(node), int(start), int(end)))
    got = []
    for key, rows in by_id.items():
        if key[0] == "none":
            got.extend((key[1], key[2], None) for _ in rows)
        else:
            rows.sort()
            got.append((rows[0][2], rows[0][3], tuple(r[1] for r in rows)))
    walks = all_walks(graph, "likes", 1, 2)
    expected = []
    for s in range(1, graph.n + 1):
        if graph.weights[s] <= t:
            continue
        for e in range(1, graph.n + 1):
            found = [w for w in walks if w[0] == s and w[-1] == e]
            expected.extend((s, e, w) for w in found) if found else expected.append((s, e, None))
    return sorted(got, key=repr), sorted(expected, key=repr)


def path_between_filtered_ends(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """Filters on both ends, the walk allowed no hop at all."""
    N, t = m.N, rng.randint(2, 7)
    u, v = N.ref(), N.ref()
    p = m.model.path(u, N.knows.repeat(0, 2), v).all_paths()
    got = sorted(w[2] for w in _walk_rows(m.model, p, u, v, (u.w >= t, v.w < t)).values())
    expected = sorted(w for w in all_walks(graph, "knows", 0, 2)
                      if graph.weights[w[0]] >= t and graph.weights[w[-1]] < t)
    return got, expected


def path_aggregates_per_start(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """Per start: the walks counted (distinct path_id) and their longest length."""
    N = m.N
    u, v = N.ref(), N.ref()
    p = m.model.path(u, N.likes.repeat(1, 3), v).all_paths()
    frame = m.model.select(u.id, agg.count(tolvin_duckdb.distinct(p.path_id)).per(u),
                           agg.max(p.length).per(u)).to_df()
    got = _ints(frame)
    per_start = defaultdict(list)
    for w in all_walks(graph, "likes", 1, 3):
        per_start[w[0]].append(len(w) - 1)
    return sorted(got), sorted((s, len(x), max(x)) for s, x in per_start.items())


# --- a relationship with a middle concept: parallel edges told apart by it --------------------------------


def _sends_model(graph: Graph, rng: random.Random) -> tuple:
    """People send items to people: each knows edge carries one or two of three items."""
    mm = Model(graph)
    model, N = mm.model, mm.N
    Item = model.Concept("Item", identify_by={"id": Integer})
    N.sends = model.Relationship(f"{N} sends {Item} to {N}")
    model.con.execute("INSERT INTO item (id) VALUES (1), (2), (3)")
    sends = sorted({(s, i, d) for s, d, lab in graph.edges if lab == "knows"
                    for i in rng.sample((1, 2, 3), rng.randint(1, 2))})
    table = N.properties["sends"].mapped_to.table_name
    model.con.execute(f"INSERT INTO {table} (source_id, field_1, target_id) VALUES "
                      + ", ".join(f"({s}, {i}, {d})" for s, i, d in sends))
    return mm, sends


def items_sent_along_walks(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """A path walk over the relationship reads its middle concept hop by hop, parallel edges being separate walks;
    a regular path query over it sees one edge per pair, whatever the items on it."""
    mm, sends = _sends_model(graph, rng)
    N = mm.N
    u, v = N.ref(), N.ref()
    p = mm.model.path(u, N.sends.repeat(1, 2), v).all_paths()
    frame = mm.model.select(p.path_id, p.nodes["index"], p.nodes(0), p.relationship_fields["field"]).to_df()
    by_id = defaultdict(list)
    for path_id, step, node, item in frame.itertuples(index=False, name=None):
        by_id[path_id].append((int(step), int(node), None if item is None or item != item else int(item)))
    got = []
    for rows in by_id.values():
        rows.sort()
        assert rows[0][2] is None, f"the first node of a walk has a hop field: {rows}"
        got.append((tuple(r[1] for r in rows), tuple(r[2] for r in rows[1:])))
    out = defaultdict(list)
    for s, i, d in sends:
        out[s].append((i, d))
    expected = []
    for s, i, d in sends:
        expected.append(((s, d), (i,)))
        expected.extend(((s, d, d2), (i, i2)) for i2, d2 in out[d])

    starts = _starts(graph, rng)
    rows = rpq_rows(mm.model.rpq(starts, rpq.plus(N.sends), selector="ALL_SHORTEST"))
    pairs = Graph(graph.n, sorted({(s, d, "sends") for s, _, d in sends}), graph.weights)
    nfa = Nfa(("rep", ("lab", "sends"), 1, None))
    expected_rpq = [(s, nodes[-1], len(labels), nodes, labels) for s in starts
                    for nodes, labels in all_shortest_walks(pairs, nfa, s)]
    return (sorted(got), sorted(r[:5] for r in rows)), (sorted(expected), sorted(expected_rpq))


# --- a relationship kept in a key column of the source's table ------------------------------------------------


def boss_walks(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """Each node reports to at most one boss (a key column on its own row): path walks and a regular path query
    over that relationship, against the pairs read from the column by hand-written SQL."""
    t = tolvin_duckdb.Model()
    B = t.Concept("B", identify_by={"id": Integer})
    B.boss = tolvin_duckdb.Relationship(t, f"{B} reports to {B:boss}",
                                        mapped_to=tolvin_duckdb.ForeignKey("boss_id"), fk_on_source=True)
    bosses = {i: rng.choice([None, *range(1, graph.n + 1)]) for i in range(1, graph.n + 1)}
    t.con.executemany("INSERT INTO b (id, boss_id) VALUES (?, ?)", [[i, b] for i, b in bosses.items()])
    pairs = t.con.execute("SELECT id, boss_id FROM b WHERE boss_id IS NOT NULL").fetchall()
    chain = Graph(graph.n, sorted((s, d, "boss") for s, d in pairs), graph.weights)
    u, v = B.ref(), B.ref()
    p = t.path(u, B.boss.repeat(1, 3), v).all_paths()
    walks = sorted(w[2] for w in _walk_rows(t, p, u, v).values())
    starts = _starts(graph, rng)
    rows = rpq_rows(t.rpq(starts, rpq.plus(B.boss), selector=("SHORTEST_K", 2)))
    got_rpq = sorted(r[:3] for r in rows)
    expected_rpq = sorted(_kept_lengths(chain, ("rep", ("lab", "boss"), 1, None), starts, 2))
    return (walks, got_rpq), (sorted(all_walks(chain, "boss", 1, 3)), expected_rpq)


# --- text keys that read like walks or lists --------------------------------------------------------------

def tricky_text_keys(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """Keys that read like a walk, a list, a negative number or an escape: every walk keeps an identity of its
    own (walks counted through distinct path_id), in a regular path query and in a path walk. One node is named
    after a hop of the graph ("v1 -knows-> v2"), so that its walk of no hop reads like that hop's walk."""
    t = tolvin_duckdb.Model()
    T = t.Concept("T", identify_by={"key": tolvin_duckdb.String})
    T.knows = t.Relationship(f"{T} knows {T}")
    T.likes = t.Relationship(f"{T} likes {T}")
    name = {i: f"v{i}" for i in range(1, graph.n + 1)}
    a, b, label = rng.choice([e for e in graph.edges if e[0] != e[1]])
    others = [i for i in name if i not in (a, b)]
    for i, key in zip(others, (f"v{a} -{label}-> v{b}", "-3", "a\\", "x, y", "it's", "[z]")):
        name[i] = key
    t.con.executemany("INSERT INTO t (key) VALUES (?)", [[k] for k in name.values()])
    for relationship in ("knows", "likes"):
        pairs = [[name[s], name[d]] for s, d, lab in graph.edges if lab == relationship]
        if pairs:
            t.con.executemany(f"INSERT INTO rel_t_{relationship}_t VALUES (?, ?)", pairs)
    pattern = ("rep", ("alt", KNOWS, LIKES), 0, 2)
    r = t.rpq(T, rpq.repeat(rpq.alt(T.knows, T.likes), 0, 2), selector="ALL_SHORTEST").paths()
    walks = int(t.select(agg.count(tolvin_duckdb.distinct(r.path_id))).to_df().iloc[0, 0])
    nfa = Nfa(pattern)
    expected_walks = sum(len(all_shortest_walks(graph, nfa, s)) for s in range(1, graph.n + 1))
    u, v = T.ref(), T.ref()
    p = t.path(u, T.knows.repeat(0, 2), v).all_paths()
    per_start = _ints_by_key(t.select(u.key, agg.count(tolvin_duckdb.distinct(p.path_id)).per(u)).to_df(), name)
    expected_per_start = Counter(w[0] for w in all_walks(graph, "knows", 0, 2))
    return (walks, sorted(per_start)), (expected_walks, sorted(expected_per_start.items()))


def _ints_by_key(frame, name: dict) -> list:
    number = {k: i for i, k in name.items()}
    return [(number[k], int(c)) for k, c in frame.itertuples(index=False, name=None)]


# --- the cases ---------------------------------------------------------------------------------------------

def _named(selector) -> str:
    return selector if isinstance(selector, str) else f"{selector[0]}_{selector[1]}"


CASES: dict = {}
# The restrictors under the selectors that keep one walk or a few per pair, with the empty walk and a mixed-label
# pattern.
for _restrictor in ("TRAIL", "SIMPLE", "ACYCLIC"):
    for _name in ("star", "alt_then_label"):
        for _selector in ("ANY", "REACHABLE", ("ANY_K", 2)):
            CASES[f"rpq_{_name}_{_restrictor}_{_named(_selector)}".lower()] = (rpq_case(PATTERNS[_name], _selector, _restrictor),
                                                                   True)
# Two relationships under one label: one edge per pair and label, however many relationships list it.
_SHARED = ("rep", ("alt", ("as", "knows", "x"), ("as", "likes", "x")), 1, None)
_AS_X = {"knows": "x", "likes": "x"}
for _selector, _restrictor, _kind in (("ALL_SHORTEST", "WALK", False), (("SHORTEST_K", 3), "WALK", False),
                                      (("SHORTEST_K", 4), "TRAIL", True)):
    CASES[f"rpq_one_label_two_relationships_{_restrictor}_{_named(_selector)}".lower()] = (
        rpq_case(_SHARED, _selector, _restrictor, labels=_AS_X), _kind)
# Undirected graphs: every edge in both directions, so that every hop can be walked back at once.
for _name, _selector, _restrictor in (("plus", "ALL_SHORTEST", "WALK"), ("star_of_seq", ("SHORTEST_K", 3), "WALK"),
                                      ("plus", "ALL_SHORTEST", "SIMPLE"), ("bounded", ("ANY_K", 3), "TRAIL")):
    CASES[f"undirected_rpq_{_name}_{_restrictor}_{_named(_selector)}".lower()] = (
        rpq_case(PATTERNS[_name], _selector, _restrictor), "symmetric")
CASES["undirected_path_knows_1_3"] = (path_case("knows", 1, 3), "symmetric")
for _kind in (False, "symmetric"):
    _suffix = "_undirected" if _kind else ""
    CASES[f"nx_reachable{_suffix}"] = (nx_reachable, _kind)
    CASES[f"nx_all_shortest_counts{_suffix}"] = (nx_all_shortest_counts, _kind)
    CASES[f"nx_unbounded_path_walks{_suffix}"] = (nx_unbounded_path_walks, _kind)
CASES.update({
    "nx_acyclic_counts": (nx_restricted_counts("ACYCLIC"), True),
    "nx_simple_counts_undirected": (nx_restricted_counts("SIMPLE"), "symmetric"),
    "rpq_aggregates_per_start": (rpq_aggregates_per_start, False),
    "rpq_filtered_on_its_columns": (rpq_filtered_on_its_columns, False),
    "rpq_counted_per_filtered_end": (rpq_counted_per_filtered_end, False),
    "path_through_a_heavy_node": (path_through_a_heavy_node, False),
    "path_optional_from_filtered_starts": (path_optional_from_filtered_starts, False),
    "path_between_filtered_ends": (path_between_filtered_ends, False),
    "path_aggregates_per_start": (path_aggregates_per_start, False),
    "items_sent_along_walks": (items_sent_along_walks, False),
    "tricky_text_keys": (tricky_text_keys, False),
    "boss_walks": (boss_walks, False),
})

# Cases known to differ, with the reason: each is a fault written up in the notes.
KNOWN_FAULTS: dict = {}

# Three seeds: the cases here multiply the shapes rather than the graphs.
SEEDS = tuple(range(3))


@pytest.mark.parametrize(("name", "seed"), case_params(CASES, KNOWN_FAULTS, SEEDS))
def test_path_queries_agree(name: str, seed: int) -> None:
    check_case(CASES, KNOWN_FAULTS, name, seed)


def test_a_count_no_memory_holds_on_a_cycle_is_refused_at_once() -> None:
    """Every walk around a cycle matches: a huge count must end in a clear error, not fill the memory."""
    m = tolvin_duckdb.Model()
    N = m.Concept("N", identify_by={"id": Integer})
    N.knows = m.Relationship(f"{N} knows {N}")
    m.con.execute("INSERT INTO n (id) VALUES (1), (2), (3)")
    m.con.execute("INSERT INTO rel_n_knows_n VALUES (1, 2), (2, 3), (3, 1)")
    m.con.execute("SET marlo_rpq_max_rows = 1000")
    for selector in (("SHORTEST_K", 10**12), ("ANY_K", 10**12), ("SHORTEST_K_GROUPS", 10**12)):
        r = m.rpq([1], rpq.plus(N.knows), selector=selector).paths()
        with pytest.raises(Exception, match="more than 1000 walks|walks kept hold more than"):
            m.select(r.path_id).to_df()
    # Under the cap the same walks are given: the two shortest around the cycle to each node.
    r = m.rpq([1], rpq.plus(N.knows), selector=("SHORTEST_K", 2)).paths()
    got = sorted((int(a), int(b)) for a, b in m.select(r.dst, r.length).to_df().itertuples(index=False, name=None))
    assert got == [(1, 3), (1, 6), (2, 1), (2, 4), (3, 2), (3, 5)]


@pytest.fixture(scope="module")
def people_with_a_subtype():
    """knows: 1 -> 2 -> 3 -> 4 -> 1, where 2 and 3 are M, a subtype of N, and 1 and 4 plain N. The edges that
    leave an M are stored in the subtype's own bridge table, the others in N's."""
    m = tolvin_duckdb.Model()
    N = m.Concept("N", identify_by={"id": Integer})
    N.knows = m.Relationship(f"{N} knows {N}")
    M = m.Concept("M", extends=[N])
    m.define(M.new(id=2), M.new(id=3))
    m.define(N.new(id=1), N.new(id=4))
    m.define(N.knows(N.lookup(id=1), M.lookup(id=2)), M.knows(M.lookup(id=2), M.lookup(id=3)),
             M.knows(M.lookup(id=3), N.lookup(id=4)), N.knows(N.lookup(id=4), N.lookup(id=1)))
    return m, N, M


def test_regular_path_query_follows_the_edges_of_a_subtypes_entities(people_with_a_subtype) -> None:
    """The relationship's pairs are the hierarchy's: its hops out of 2 and 3 are kept in M's own bridge table."""
    m, N, M = people_with_a_subtype
    r = m.rpq([2], rpq.plus(N.knows), selector="ALL_SHORTEST").paths()
    got = sorted((int(d), int(n)) for d, n in m.select(r.dst, r.length).to_df().itertuples(index=False, name=None))
    assert got == [(1, 3), (2, 4), (3, 1), (4, 2)]


def test_path_walk_from_a_subtype_goes_on_along_the_parents_edges(people_with_a_subtype) -> None:
    """A walk from an M goes on from 4, a plain N, along the hop kept in N's bridge table; it ends on any N,
    the Ms among them (an M is an N)."""
    m, N, M = people_with_a_subtype
    u, v = M.ref(), N.ref()
    p = m.path(u, M.knows.repeat(1, 3), v).all_paths()
    walks = {w[2] for w in _walk_rows(m, p, u, v).values()}
    assert walks == {(2, 3), (2, 3, 4), (2, 3, 4, 1), (3, 4), (3, 4, 1), (3, 4, 1, 2)}
