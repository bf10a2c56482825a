"""Path walks and regular path queries, answered by the package and by plain Python, on seeded random graphs.

A world is a small directed graph over nodes 1..n with two edge labels, `knows` and `likes`: self-loops,
cycles, the same pair under both labels (parallel edges) and nodes with no edge at all. The independent side
mirrors each pattern as a tiny expression tree of its own, turns it into an automaton (Thompson's
construction) and walks the graph in plain Python: breadth first over (node, automaton states) for shortest
lengths, by counting walks per length for the k-shortest selectors, and by exhaustive backtracking for the
restricted walks. Every walk the package returns is also checked on its own: its hops are edges of the graph
with the labels it reports, its labels spell a word of the pattern, and it runs from its start to its end.
"""
from __future__ import annotations

import dataclasses
import random
from collections import Counter, defaultdict
from typing import Any, Callable

import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb import rpq
from tolvin_duckdb.path import RepeatPattern
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Integer, String

SEEDS = tuple(range(6))
LABELS = ("knows", "likes")


# --- the world ---------------------------------------------------------------------------------------------


@dataclasses.dataclass
class Graph:
    n: int
    edges: list  # (src, dst, label), no duplicate triple
    weights: dict  # node -> w, for start filters

    def out(self) -> dict:
        adj = defaultdict(list)
        for src, dst, label in self.edges:
            adj[src].append((dst, label))
        return adj

    def describe(self) -> str:
        return f"n = {self.n}\nedges = {sorted(self.edges)!r}\nweights = {self.weights!r}"


def generate(seed: int, small: bool = False) -> Graph:
    rng = random.Random(seed)
    n = rng.randint(4, 6) if small else rng.randint(5, 8)
    # The last node is often isolated; self-loops and two-cycles are drawn on purpose.
    linked = n - 1 if rng.random() < 0.6 else n
    edges = set()
    for _ in range(rng.randint(n, 2 * n - (2 if small else 0))):
        edges.add((rng.randint(1, linked), rng.randint(1, linked), rng.choice(LABELS)))
    a = rng.randint(1, linked)
    edges.add((a, a, "knows"))
    b, c = rng.sample(range(1, linked + 1), 2)
    edges.update({(b, c, "knows"), (c, b, "knows"), (b, c, "likes")})
    weights = {i: rng.randint(0, 9) for i in range(1, n + 1)}
    return Graph(n, sorted(edges), weights)


class Model:
    """The package model over one graph."""

    def __init__(self, graph: Graph) -> None:
        m = tolvin_duckdb.Model()
        self.model = m
        self.N = N = m.Concept("N", identify_by={"id": Integer})
        N.w = m.Property(f"{N} has {Integer:w}")
        N.knows = m.Relationship(f"{N} knows {N}")
        N.likes = m.Relationship(f"{N} likes {N}")
        rows = ", ".join(f"({i}, {graph.weights[i]})" for i in range(1, graph.n + 1))
        m.con.execute(f"INSERT INTO n (id, w) VALUES {rows}")
        for label in LABELS:
            pairs = [f"({s}, {d})" for s, d, lab in graph.edges if lab == label]
            if pairs:
                m.con.execute(f"INSERT INTO rel_n_{label}_n (source_id, target_id) VALUES {', '.join(pairs)}")


# --- patterns, both ways -----------------------------------------------------------------------------------
# A pattern is a tuple: ("lab", name) | ("seq", p, ...) | ("alt", p, ...) | ("rep", p, lo, hi or None).


def to_package(p: tuple, N: Any) -> Any:
    kind = p[0]
    if kind == "lab":
        return getattr(N, p[1])
    if kind == "seq":
        return rpq.seq(*(to_package(q, N) for q in p[1:]))
    if kind == "alt":
        return rpq.alt(*(to_package(q, N) for q in p[1:]))
    if kind == "relrep":  # a relationship's own repeat, usable inside patterns
        return getattr(N, p[1]).repeat(p[2], p[3])
    if kind == "as":  # a relationship under a label of the caller's choosing
        return rpq.label(getattr(N, p[1]), p[2])
    return rpq.repeat(to_package(p[1], N), p[2], p[3])


class Nfa:
    """Thompson's automaton of a pattern: integer states, epsilon moves, one start and one accepting state."""

    def __init__(self, pattern: tuple) -> None:
        self.eps: dict = defaultdict(set)
        self.moves: dict = defaultdict(list)  # state -> [(label, state)]
        self.count = 0
        self.start, self.final = self._build(pattern)

    def _new(self) -> int:
        self.count += 1
        return self.count - 1

    def _build(self, p: tuple) -> tuple:
        kind = p[0]
        if kind == "lab":
            s, f = self._new(), self._new()
            self.moves[s].append((p[1], f))
            return s, f
        if kind == "relrep":
            return self._build(("rep", ("lab", p[1]), p[2], p[3]))
        if kind == "as":
            return self._build(("lab", p[2]))
        if kind == "seq":
            s = f = self._new()
            for q in p[1:]:
                qs, qf = self._build(q)
                self.eps[f].add(qs)
                f = qf
            return s, f
        if kind == "alt":
            s, f = self._new(), self._new()
            for q in p[1:]:
                qs, qf = self._build(q)
                self.eps[s].add(qs)
                self.eps[qf].add(f)
            return s, f
        _, q, lo, hi = p
        s = f = self._new()
        for _ in range(lo):
            qs, qf = self._build(q)
            self.eps[f].add(qs)
            f = qf
        if hi is None:
            qs, qf = self._build(q)
            self.eps[f].add(qs)
            self.eps[qf].add(qs)
            end = self._new()
            self.eps[f].add(end)
            self.eps[qf].add(end)
            return s, end
        end = self._new()
        self.eps[f].add(end)
        for _ in range(hi - lo):
            qs, qf = self._build(q)
            self.eps[f].add(qs)
            self.eps[qf].add(end)
            f = qf
        return s, end

    def closure(self, states) -> frozenset:
        seen, todo = set(states), list(states)
        while todo:
            for t in self.eps[todo.pop()]:
                if t not in seen:
                    seen.add(t)
                    todo.append(t)
        return frozenset(seen)

    def initial(self) -> frozenset:
        return self.closure({self.start})

    def step(self, states: frozenset, label: str) -> frozenset:
        return self.closure({t for s in states for lab, t in self.moves[s] if lab == label})

    def accepts(self, states: frozenset) -> bool:
        return self.final in states

    def matches(self, labels) -> bool:
        states = self.initial()
        for label in labels:
            states = self.step(states, label)
        return self.accepts(states)


# --- the independent answers -------------------------------------------------------------------------------


def walk_counts(graph: Graph, nfa: Nfa, start: int, longest: int) -> dict:
    """{(end, length): number of matching walks from `start`} for lengths up to `longest` (counted, not listed)."""
    out = graph.out()
    layer = Counter({(start, nfa.initial()): 1})
    counts: Counter = Counter()
    for length in range(longest + 1):
        for (node, states), number in layer.items():
            if nfa.accepts(states):
                counts[(node, length)] += number
        nxt: Counter = Counter()
        for (node, states), number in layer.items():
            for dst, label in out[node]:
                moved = nfa.step(states, label)
                if moved:
                    nxt[(dst, moved)] += number
        layer = nxt
    return counts


def product_size(graph: Graph, nfa: Nfa, start: int) -> int:
    out, seen, todo = graph.out(), {(start, nfa.initial())}, [(start, nfa.initial())]
    while todo:
        node, states = todo.pop()
        for dst, label in out[node]:
            moved = nfa.step(states, label)
            if moved and (dst, moved) not in seen:
                seen.add((dst, moved))
                todo.append((dst, moved))
    return len(seen)


def lengths_by_end(graph: Graph, nfa: Nfa, start: int, k: int) -> dict:
    """{end: ascending lengths of all matching walks, with multiplicity}, enough of them to take k of each.

    If a walk to an end can be pumped, k walks to it appear within (k + 1) times the product's size."""
    longest = product_size(graph, nfa, start) * (k + 1) + 1
    by_end = defaultdict(list)
    for (end, length), number in sorted(walk_counts(graph, nfa, start, longest).items(), key=lambda x: x[0][1]):
        by_end[end].extend([length] * min(number, k + 1))
    return by_end


def restricted_walks(graph: Graph, nfa: Nfa, start: int, restrictor: str) -> list:
    """Every matching walk from `start` allowed by the restrictor, as (nodes, labels), by exhaustive search."""
    out, found = graph.out(), []

    def go(nodes, labels, states, used):
        if nfa.accepts(states):
            found.append((tuple(nodes), tuple(labels)))
        if restrictor == "SIMPLE" and len(nodes) > 1 and nodes[-1] == start:
            return
        for dst, label in out[nodes[-1]]:
            moved = nfa.step(states, label)
            if not moved:
                continue
            edge = (nodes[-1], dst, label)
            if restrictor == "TRAIL" and edge in used:
                continue
            if restrictor in ("SIMPLE", "ACYCLIC") and dst in nodes:
                if not (restrictor == "SIMPLE" and dst == start):
                    continue
            go(nodes + [dst], labels + [label], moved, used | {edge})

    go([start], [], nfa.initial(), frozenset())
    return found


def all_shortest_walks(graph: Graph, nfa: Nfa, start: int) -> list:
    """Every matching walk from `start` that is a shortest one to its end (layers of a breadth-first search)."""
    out = graph.out()
    best = {(start, nfa.initial()): 0}
    layer = [((start,), (), nfa.initial())]
    walks, shortest_to = [], {}
    length = 0
    while layer:
        for nodes, labels, states in layer:
            if nfa.accepts(states) and shortest_to.setdefault(nodes[-1], length) == length:
                walks.append((nodes, labels))
        nxt = []
        for nodes, labels, states in layer:
            for dst, label in out[nodes[-1]]:
                moved = nfa.step(states, label)
                # A prefix of a shortest walk is a shortest walk to its own (node, states) pair.
                if moved and best.setdefault((dst, moved), length + 1) == length + 1:
                    nxt.append((nodes + (dst,), labels + (label,), moved))
        layer, length = nxt, length + 1
    return walks


# --- reading the package's walks ---------------------------------------------------------------------------


def rpq_rows(query: Any) -> list:
    """(src, dst, length, nodes, labels, group, rank) per walk, with each walk checked against its own columns."""
    r = query.paths()
    frame = query.model.select(r.path_id, r.src, r.dst, r.length, r.nodes, r.labels, r.group, r.rank).to_df()
    rows = []
    ids = list(frame.iloc[:, 0])
    assert len(ids) == len(set(ids)), f"two walks share a path_id: {sorted(ids)}"
    for _, src, dst, length, nodes, labels, group, rank in frame.itertuples(index=False, name=None):
        nodes = tuple(int(x) for x in nodes)
        labels = tuple(str(x) for x in labels)
        assert (int(src), int(dst), int(length)) == (nodes[0], nodes[-1], len(labels)) == (
            nodes[0], nodes[-1], len(nodes) - 1), f"walk columns disagree: {src} {dst} {length} {nodes} {labels}"
        group = None if pd.isna(group) else int(group)
        rank = None if pd.isna(rank) else int(rank)
        rows.append((nodes[0], nodes[-1], int(length), nodes, labels, group, rank))
    return rows


def check_walks(graph: Graph, nfa: Nfa, rows: list) -> None:
    edges = set(graph.edges)
    for _, _, _, nodes, labels, _, _ in rows:
        hops = list(zip(nodes, nodes[1:], labels))
        assert all(hop in edges for hop in hops), f"walk {nodes} {labels} uses a hop that is not an edge"
        assert nfa.matches(labels), f"walk {nodes} {labels} does not spell a word of the pattern"


# --- the cases ---------------------------------------------------------------------------------------------

KNOWS, LIKES = ("lab", "knows"), ("lab", "likes")

PATTERNS = {
    "label": KNOWS,
    "seq": ("seq", KNOWS, LIKES),
    "alt": ("alt", KNOWS, LIKES),
    "star": ("rep", KNOWS, 0, None),
    "plus": ("rep", ("alt", KNOWS, LIKES), 1, None),
    "opt_then_label": ("seq", ("rep", LIKES, 0, 1), KNOWS),
    "bounded": ("rep", KNOWS, 2, 3),
    "at_least": ("rep", ("alt", KNOWS, LIKES), 3, None),
    "star_of_seq": ("rep", ("seq", KNOWS, LIKES), 0, None),
    "alt_then_label": ("seq", ("alt", ("seq", LIKES, LIKES), KNOWS), LIKES),
    "plus_then_opt": ("seq", ("rep", KNOWS, 1, None), ("rep", LIKES, 0, 1)),
    "relation_repeat_in_seq": ("seq", ("relrep", "knows", 1, 2), LIKES),
}


def _starts(graph: Graph, rng: random.Random) -> list:
    return sorted(rng.sample(range(1, graph.n + 1), min(3, graph.n)))


def relabelled(graph: Graph, labels: dict) -> Graph:
    """The graph as a walk sees it when relationships go under the labels `labels` gives them: one edge per
    (source, target, label), however many relationships list it."""
    return dataclasses.replace(graph, edges=sorted({(s, d, labels.get(lab, lab)) for s, d, lab in graph.edges}))


def rpq_case(pattern: tuple, selector: Any, restrictor: str = "WALK", labels: dict | None = None) -> Callable:
    """A regular path query from a few literal starts; `labels` renames relationships for the independent side,
    as the pattern's ("as", relationship, label) steps do for the package."""
    name, k = (selector, 0) if isinstance(selector, str) else selector

    def ask(world_graph: Graph, m: Model, rng: random.Random) -> tuple:
        graph = relabelled(world_graph, labels or {})
        starts = _starts(graph, rng)
        nfa = Nfa(pattern)
        query = m.model.rpq(starts, to_package(pattern, m.N), selector=selector, restrictor=restrictor)
        rows = rpq_rows(query)
        check_walks(graph, nfa, rows)
        assert {r[0] for r in rows} <= set(starts)
        if restrictor != "WALK":
            return _restricted(graph, nfa, starts, rows, name, k, restrictor)
        expected: list = []
        if name in ("ANY", "ANY_SHORTEST", "REACHABLE", "ANY_K", "SHORTEST_K"):
            kept = 1 if name in ("ANY", "ANY_SHORTEST", "REACHABLE") else k
            for s in starts:
                for end, lengths in lengths_by_end(graph, nfa, s, kept).items():
                    expected.extend((s, end, length) for length in lengths[:kept])
            if name in ("ANY", "ANY_K"):  # so many walks per pair, any of them: their lengths are not fixed
                got = Counter(r[:2] for r in rows)
                return sorted(got.items()), sorted(Counter(e[:2] for e in expected).items())
            return sorted(r[:3] for r in rows), sorted(expected)
        if name == "ALL_SHORTEST":
            for s in starts:
                expected.extend((s, nodes[-1], len(labels), nodes, labels) for nodes, labels in
                                all_shortest_walks(graph, nfa, s))
            return sorted(r[:5] for r in rows), sorted(expected)
        # SHORTEST_K_GROUPS: every walk of each of the k shortest distinct lengths, numbered by group.
        for s in starts:
            counts = walk_counts(graph, nfa, s, product_size(graph, nfa, s) * (k + 1) + 1)
            by_end = defaultdict(dict)
            for (end, length), number in counts.items():
                by_end[end][length] = number
            for end, per_length in by_end.items():
                for group, length in enumerate(sorted(per_length)[:k], start=1):
                    expected.extend((s, end, length, group, rank) for rank in range(1, per_length[length] + 1))
        got = [(r[0], r[1], r[2], r[5], r[6]) for r in rows]
        return sorted(got), sorted(expected)

    return ask


def _restricted(graph, nfa, starts, rows, name, k, restrictor) -> tuple:
    allowed = {s: restricted_walks(graph, nfa, s, restrictor) for s in starts}
    every = {(nodes, labels) for walks in allowed.values() for nodes, labels in walks}
    for r in rows:
        assert (r[3], r[4]) in every, f"{restrictor} walk {r[3]} {r[4]} is not allowed"
    lengths = defaultdict(list)
    for s, walks in allowed.items():
        for nodes, labels in walks:
            lengths[(s, nodes[-1])].append(len(labels))
    expected = []
    for pair, found in lengths.items():
        found.sort()
        if name in ("ANY_SHORTEST", "REACHABLE", "ANY"):
            expected.append(pair + ((found[0],) if name != "ANY" else ()))
        elif name == "ALL_SHORTEST":
            expected.extend([pair + (found[0],)] * found.count(found[0]))
        elif name in ("SHORTEST_K", "ANY_K"):
            expected.extend(pair + ((x,) if name == "SHORTEST_K" else ()) for x in found[:k])
        else:
            keep = sorted(set(found))[:k]
            expected.extend(pair + (x,) for x in found if x in keep)
    width = 2 if name in ("ANY", "ANY_K") else 3
    return sorted(r[:width] for r in rows), sorted(expected)


def rpq_concept_start(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """Every node starts (a concept start), narrowed by a filter on its own property; the end bound to a variable."""
    N, t = m.N, rng.randint(0, 9)
    pattern = PATTERNS["plus_then_opt"]
    v = N.ref()
    r = m.model.rpq(N, to_package(pattern, N), end=v, selector="REACHABLE", start_where=N.w >= t).paths()
    got = [(int(a), int(b), int(c)) for a, b, c in
           m.model.select(r.src, v.id, r.length).to_df().itertuples(index=False, name=None)]
    nfa, expected = Nfa(pattern), []
    for s in range(1, graph.n + 1):
        if graph.weights[s] >= t:
            for end, lengths in lengths_by_end(graph, nfa, s, 1).items():
                expected.append((s, end, lengths[0]))
    return sorted(got), sorted(expected)


def rpq_end_concept_filter(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """The end variable is filtered in the query: only walks ending on such nodes are kept."""
    N, t = m.N, rng.randint(0, 9)
    pattern = PATTERNS["alt"]
    v = N.ref()
    starts = _starts(graph, rng)
    r = m.model.rpq(starts, to_package(("rep", pattern, 1, None), N), end=v).paths()
    got = [(int(a), int(b), int(c)) for a, b, c in
           m.model.where(v.w < t).select(r.src, v.id, r.length).to_df().itertuples(index=False, name=None)]
    nfa, expected = Nfa(("rep", pattern, 1, None)), []
    for s in starts:
        for end, lengths in lengths_by_end(graph, nfa, s, 1).items():
            if graph.weights[end] < t:
                expected.append((s, end, lengths[0]))
    return sorted(got), sorted(expected)


def rpq_two_walks_chained_by_a_filter(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """A second walk starts where the first one ends, related only by a filter on the first walk's end."""
    N = m.N
    first, second = PATTERNS["plus"], PATTERNS["opt_then_label"]
    v, w = N.ref(), N.ref()
    starts, second_starts = _starts(graph, rng), _starts(graph, rng)
    r1 = m.model.rpq(starts, to_package(first, N), end=v).paths()
    r2 = m.model.rpq(second_starts, to_package(second, N), end=w).paths()
    frame = m.model.where(r2.src == v.id).select(r1.src, v.id, w.id).to_df()
    got = [tuple(int(x) for x in row) for row in frame.itertuples(index=False, name=None)]
    # One shortest walk per (start, end) pair on each side, so one row per chained pair of pairs.
    expected = [(s, mid, end)
                for s in starts
                for mid in lengths_by_end(graph, Nfa(first), s, 1)
                if mid in second_starts
                for end in lengths_by_end(graph, Nfa(second), mid, 1)]
    return sorted(got), sorted(expected)


def rpq_literal_start_forms(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """Start values written as a float, as text and as a number that is no node: each names the node it equals."""
    N, pattern = m.N, ("rep", ("alt", KNOWS, LIKES), 0, None)
    nodes = rng.sample(range(1, graph.n + 1), 2)
    starts = [float(nodes[0]), str(nodes[1]), graph.n + 5]
    got = [r[:3] for r in rpq_rows(m.model.rpq(starts, to_package(pattern, N)))]
    nfa, expected = Nfa(pattern), []
    for s in nodes:
        for end, lengths in lengths_by_end(graph, nfa, s, 1).items():
            expected.append((s, end, lengths[0]))
    return sorted(got), sorted(expected)


def rpq_concept_start_star_to_end_concept(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """Every node starts, isolated ones included (the empty walk), and the end is the bare concept."""
    N, pattern = m.N, PATTERNS["star_of_seq"]
    got = [r[:3] for r in rpq_rows(m.model.rpq(N, to_package(pattern, N), end=N))]
    nfa, expected = Nfa(pattern), []
    for s in range(1, graph.n + 1):
        for end, lengths in lengths_by_end(graph, nfa, s, 1).items():
            expected.append((s, end, lengths[0]))
    return sorted(got), sorted(expected)


def rpq_one_relationship_under_two_labels(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """The same relationship under two labels: each labelled hop is a walk of its own."""
    N = m.N
    package = rpq.repeat(rpq.alt(rpq.label(N.knows, "k1"), rpq.seq(rpq.label(N.knows, "k2"), N.likes)), 1, 2)
    starts = _starts(graph, rng)
    got = [r[:5] for r in rpq_rows(m.model.rpq(starts, package, selector="ALL_SHORTEST"))]
    # The mirror graph holds each knows edge twice, once per label.
    doubled = Graph(graph.n, sorted({(s, d, lab) for s, d, label in graph.edges
                                     for lab in ({"knows": ("k1", "k2"), "likes": ("likes",)}[label])}), graph.weights)
    nfa = Nfa(("rep", ("alt", ("lab", "k1"), ("seq", ("lab", "k2"), LIKES)), 1, 2))
    expected = [(s, nodes[-1], len(labels), nodes, labels) for s in starts
                for nodes, labels in all_shortest_walks(doubled, nfa, s)]
    return sorted(got), sorted(expected)


def rpq_two_concepts_sharing_keys(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """People and companies whose keys overlap: a hop leaves only from a node of its relationship's source concept.

    The people are the world's nodes; companies 1..4 are owned by each other and people work at them. A walk that
    reaches company 2 must not go on along person 2's edges, and a walk that ends on company 2 does not end on
    person 2. A literal start names a node in every source concept of the pattern that holds its key."""
    companies = 4
    works = sorted({(rng.randint(1, graph.n), rng.randint(1, companies)) for _ in range(graph.n)})
    owns = sorted({(rng.randint(1, companies), rng.randint(1, companies)) for _ in range(companies)})
    mm = Model(graph)
    N, model = mm.N, mm.model
    C = model.Concept("C", identify_by={"id": Integer})
    N.works = model.Relationship(f"{N} works at {C}")
    C.owns = model.Relationship(f"{C} owns {C}")
    model.con.execute("INSERT INTO c (id) VALUES " + ", ".join(f"({i})" for i in range(1, companies + 1)))
    model.con.execute("INSERT INTO rel_n_works_c VALUES " + ", ".join(f"({a}, {b})" for a, b in works))
    model.con.execute("INSERT INTO rel_c_owns_c VALUES " + ", ".join(f"({a}, {b})" for a, b in owns))
    pattern = rpq.plus(rpq.alt(N.knows, N.works, C.owns))
    starts = _starts(graph, rng)
    got = [r[:5] for r in rpq_rows(model.rpq(starts, pattern, selector="ALL_SHORTEST"))]
    v = C.ref()
    r = model.rpq(N, pattern, end=v).paths()
    got_ends = [(int(a), int(b)) for a, b in model.select(r.src, v.id).to_df().itertuples(index=False, name=None)]
    mixed = Graph(graph.n, [(("N", a), ("N", b), lab) for a, b, lab in graph.edges if lab == "knows"]
                  + [(("N", a), ("C", b), "works") for a, b in works]
                  + [(("C", a), ("C", b), "owns") for a, b in owns], graph.weights)
    nfa = Nfa(("rep", ("alt", KNOWS, ("lab", "works"), ("lab", "owns")), 1, None))
    expected, expected_ends = [], []
    for s in starts:
        for space in ("N", "C") if s <= companies else ("N",):
            for nodes, labels in all_shortest_walks(mixed, nfa, (space, s)):
                expected.append((s, nodes[-1][1], len(labels), tuple(n[1] for n in nodes), labels))
    for s in range(1, graph.n + 1):
        ends = {nodes[-1] for nodes, _ in all_shortest_walks(mixed, nfa, ("N", s))}
        expected_ends.extend((s, end[1]) for end in ends if end[0] == "C")
    return sorted(got) + sorted(got_ends), sorted(expected) + sorted(expected_ends)


# The path walk over one repeated relationship: every walk (nodes may repeat) between the hop bounds, one
# row per node; unbounded repetitions keep to paths that never visit a node twice.


def all_walks(graph: Graph, label: str, lo: int, hi: int | None) -> list:
    out, found = graph.out(), []

    def go(nodes):
        hops = len(nodes) - 1
        if hops >= lo:
            found.append(tuple(nodes))
        if hi is not None and hops == hi:
            return
        for dst, lab in out[nodes[-1]]:
            if lab == label and (hi is not None or dst not in nodes):
                go(nodes + [dst])

    for s in range(1, graph.n + 1):
        go([s])
    return found


def _walks_of(frame) -> list:
    """The walks of a path traversal's rows: (start, end, nodes) from the rows grouped by path_id."""
    by_id = defaultdict(list)
    for start, end, path_id, length, step, node in frame.itertuples(index=False, name=None):
        by_id[path_id].append((int(step), int(node), int(length), int(start), int(end)))
    walks = []
    for rows in by_id.values():
        rows.sort()
        nodes = tuple(r[1] for r in rows)
        assert [r[0] for r in rows] == list(range(len(rows))), f"steps of one walk are not 0..n: {rows}"
        assert {r[2] for r in rows} == {len(rows) - 1}, f"length disagrees with the walk's rows: {rows}"
        assert {(r[3], r[4]) for r in rows} == {(nodes[0], nodes[-1])}, f"ends disagree with the nodes: {rows}"
        walks.append(nodes)
    return walks


def path_case(label: str, lo: int, hi: int | None) -> Callable:
    def ask(graph: Graph, m: Model, rng: random.Random) -> tuple:
        N = m.N
        rel = getattr(N, label)
        rep = rel.repeat(lo, hi) if hi is not None else RepeatPattern(rel, lo, None)
        u, v = N.ref(), N.ref()
        p = m.model.path(u, rep, v).all_paths()
        frame = m.model.select(u.id, v.id, p.path_id, p.length, p.nodes["index"], p.nodes(0)).to_df()
        return sorted(_walks_of(frame)), sorted(all_walks(graph, label, lo, hi))

    return ask


def path_to_another_concept(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """A repeated relationship from people to companies whose keys overlap the people's: a walk cannot go on from a
    company along the edges of the person that shares its key, and no walk of no hop joins a person to a company."""
    companies = 4
    works = sorted({(rng.randint(1, graph.n), rng.randint(1, companies)) for _ in range(graph.n + 2)})
    mm = Model(graph)
    N, model = mm.N, mm.model
    C = model.Concept("C", identify_by={"id": Integer})
    N.works = model.Relationship(f"{N} works at {C}")
    model.con.execute("INSERT INTO c (id) VALUES " + ", ".join(f"({i})" for i in range(1, companies + 1)))
    model.con.execute("INSERT INTO rel_n_works_c VALUES " + ", ".join(f"({a}, {b})" for a, b in works))
    got, expected = [], []
    for lo, hi in ((0, 2), (1, 3)):
        u, c = N.ref(), C.ref()
        p = model.path(u, N.works.repeat(lo, hi), c).all_paths()
        frame = model.select(u.id, c.id, p.path_id, p.length, p.nodes["index"], p.nodes(0)).to_df()
        got.extend((lo, hi, w) for w in _walks_of(frame))
        expected.extend((lo, hi, pair) for pair in works)
    return sorted(got), sorted(expected)


def text_keys(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """The same graph keyed by text ("v1", "v10", ...): a regular path query and a path walk over it."""
    t = tolvin_duckdb.Model()
    T = t.Concept("T", identify_by={"key": String})
    T.knows = t.Relationship(f"{T} knows {T}")
    T.likes = t.Relationship(f"{T} likes {T}")
    name = {i: f"v{i * 3}" for i in range(1, graph.n + 1)}
    t.con.execute("INSERT INTO t (key) VALUES " + ", ".join(f"('{k}')" for k in name.values()))
    for label in LABELS:
        pairs = [f"('{name[a]}', '{name[b]}')" for a, b, lab in graph.edges if lab == label]
        if pairs:
            t.con.execute(f"INSERT INTO rel_t_{label}_t VALUES {', '.join(pairs)}")
    starts = _starts(graph, rng)
    r = t.rpq([name[s] for s in starts], rpq.plus(rpq.alt(T.knows, T.likes)), selector="ALL_SHORTEST").paths()
    frame = t.select(r.path_id, r.nodes, r.labels).to_df()
    got = [("rpq", tuple(nodes), tuple(labels)) for _, nodes, labels in frame.itertuples(index=False, name=None)]
    nfa = Nfa(("rep", ("alt", KNOWS, LIKES), 1, None))
    expected = [("rpq", tuple(name[n] for n in nodes), labels) for s in starts
                for nodes, labels in all_shortest_walks(graph, nfa, s)]
    u, v = T.ref(), T.ref()
    p = t.path(u, T.knows.repeat(1, 3), v).all_paths()
    frame = t.select(u.key, v.key, p.path_id, p.length, p.nodes["index"], p.nodes(0)).to_df()
    by_id = defaultdict(list)
    for start, end, path_id, length, step, node in frame.itertuples(index=False, name=None):
        by_id[path_id].append((int(step), node, start, end))
    for rows in by_id.values():
        rows.sort()
        nodes = tuple(r[1] for r in rows)
        assert {(r[2], r[3]) for r in rows} == {(nodes[0], nodes[-1])}
        got.append(("path", nodes))
    expected.extend(("path", tuple(name[n] for n in w)) for w in all_walks(graph, "knows", 1, 3))
    return sorted(got), sorted(expected)


def path_one_argument(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """The one-argument form walks from every node; the node cast reads each step's node as a concept."""
    N = m.N
    p = m.model.path(N.likes.repeat(1, 2)).all_paths()
    node = N(p.nodes)
    frame = m.model.select(p.path_id, p.nodes["index"], node.id, node.w).to_df()
    by_id = defaultdict(list)
    for path_id, step, node_id, w in frame.itertuples(index=False, name=None):
        assert int(w) == graph.weights[int(node_id)], "the node cast reads another node's property"
        by_id[path_id].append((int(step), int(node_id)))
    got = [tuple(n for _, n in sorted(rows)) for rows in by_id.values()]
    return sorted(got), sorted(all_walks(graph, "likes", 1, 2))


def path_count_walks(graph: Graph, m: Model, rng: random.Random) -> tuple:
    """Walks counted per start through a distinct count of path_id, with the start filtered on a property."""
    N, t = m.N, rng.randint(0, 9)
    u, v = N.ref(), N.ref()
    p = m.model.path(u, N.knows.repeat(0, 2), v).all_paths()
    frame = m.model.where(u.w > t).select(u.id, agg.count(tolvin_duckdb.distinct(p.path_id)).per(u)).to_df()
    got = [(int(a), int(b)) for a, b in frame.itertuples(index=False, name=None)]
    walks = Counter(w[0] for w in all_walks(graph, "knows", 0, 2))
    expected = [(s, c) for s, c in walks.items() if graph.weights[s] > t]
    return sorted(got), sorted(expected)


CASES: dict = {}
for _name, _pattern in PATTERNS.items():
    CASES[f"rpq_{_name}_any_shortest"] = (rpq_case(_pattern, "ANY_SHORTEST"), False)
    CASES[f"rpq_{_name}_all_shortest"] = (rpq_case(_pattern, "ALL_SHORTEST"), False)
for _name in ("label", "star", "plus", "at_least", "star_of_seq", "relation_repeat_in_seq"):
    CASES[f"rpq_{_name}_shortest_3"] = (rpq_case(PATTERNS[_name], rpq.Selector.SHORTEST(3)), False)
    CASES[f"rpq_{_name}_groups_2"] = (rpq_case(PATTERNS[_name], rpq.Selector.SHORTEST_GROUPS(2)), False)
for _name in ("plus", "alt_then_label"):
    CASES[f"rpq_{_name}_any"] = (rpq_case(PATTERNS[_name], "ANY"), False)
    CASES[f"rpq_{_name}_reachable"] = (rpq_case(PATTERNS[_name], "REACHABLE"), False)
    CASES[f"rpq_{_name}_any_k_2"] = (rpq_case(PATTERNS[_name], ("ANY_K", 2)), False)
for _restrictor in ("TRAIL", "SIMPLE", "ACYCLIC"):
    for _name in ("plus", "star_of_seq", "bounded"):
        for _selector in ("ANY_SHORTEST", "ALL_SHORTEST", ("SHORTEST_K", 3), ("SHORTEST_K_GROUPS", 2)):
            _sel = _selector if isinstance(_selector, str) else f"{_selector[0].lower()}_{_selector[1]}"
            CASES[f"rpq_{_name}_{_restrictor.lower()}_{_sel.lower()}"] = (
                rpq_case(PATTERNS[_name], _selector, _restrictor), True)
CASES["rpq_concept_start_filtered"] = (rpq_concept_start, False)
CASES["rpq_end_filtered"] = (rpq_end_concept_filter, False)
CASES["rpq_two_walks_chained_by_a_filter"] = (rpq_two_walks_chained_by_a_filter, False)
CASES["rpq_two_concepts_sharing_keys"] = (rpq_two_concepts_sharing_keys, False)
CASES["rpq_literal_start_forms"] = (rpq_literal_start_forms, False)
CASES["rpq_concept_start_star_to_end_concept"] = (rpq_concept_start_star_to_end_concept, False)
CASES["rpq_one_relationship_under_two_labels"] = (rpq_one_relationship_under_two_labels, False)
for _label, _lo, _hi in (("knows", 1, 1), ("knows", 1, 3), ("likes", 0, 2), ("knows", 2, 4), ("knows", 1, None),
                         ("likes", 0, None)):
    CASES[f"path_{_label}_{_lo}_{_hi}"] = (path_case(_label, _lo, _hi), False)
CASES["path_to_another_concept"] = (path_to_another_concept, False)
CASES["text_keys"] = (text_keys, False)
CASES["path_one_argument_node_cast"] = (path_one_argument, False)
CASES["path_count_walks_per_start"] = (path_count_walks, False)

# Cases known to differ, with the reason: each is a fault written up in the notes.
KNOWN_FAULTS: dict = {}

_models: dict = {}


def world(seed: int, kind: Any) -> Graph:
    """The graph of a seed: `kind` False (larger), True (small, for the restricted walks) or "symmetric" (small,
    every edge also reversed under its label: an undirected graph as the walks see it)."""
    if kind != "symmetric":
        return generate(seed, kind)
    graph = generate(seed, True)
    return dataclasses.replace(graph, edges=sorted(set(graph.edges) | {(d, s, lab) for s, d, lab in graph.edges}))


def _model_for(seed: int, kind: Any, graph: Graph) -> Model:
    key = (seed, kind)
    if key not in _models:
        _models[key] = Model(graph)
    return _models[key]


def _outcome(ask: Callable, name: str, graph: Graph, seed: int, m: Model | None = None) -> tuple:
    rng = random.Random(seed * 7919 + sum(map(ord, name)))
    return ask(graph, m if m is not None else Model(graph), rng)


def _shrink(ask: Callable, name: str, graph: Graph, seed: int) -> Graph:
    """A graph with fewer edges on which the two answers still differ (greedy, one edge at a time)."""
    def differs(candidate: Graph) -> bool:
        try:
            got, expected = _outcome(ask, name, candidate, seed)
        except Exception:  # noqa: BLE001 - a graph that fails differently is no smaller example
            return False
        return got != expected

    changed = True
    while changed:
        changed = False
        for edge in list(graph.edges):
            candidate = dataclasses.replace(graph, edges=[e for e in graph.edges if e != edge])
            if differs(candidate):
                graph, changed = candidate, True
    return graph


def case_params(cases: dict, known: dict, seeds: tuple = SEEDS) -> list:
    """The (name, seed) pairs of `cases`; a case named in `known` is expected to fail (strictly)."""
    return [pytest.param(name, seed, id=f"{name}-{seed}",
                         marks=[pytest.mark.xfail(strict=True, reason=known[name])] if name in known else [])
            for name in cases for seed in seeds]


def check_case(cases: dict, known: dict, name: str, seed: int) -> None:
    """Both answers of one case on the seed's graph; a difference fails with the smallest graph that shows it."""
    ask, kind = cases[name]
    graph = world(seed, kind)
    try:
        got, expected = _outcome(ask, name, graph, seed, _model_for(seed, kind, graph))
    except AssertionError as exc:
        pytest.fail(f"{name}, seed {seed}: {exc}\n{graph.describe()}", pytrace=False)
    if got == expected:
        return
    if name in known:
        pytest.fail(f"{name}, seed {seed}: {known[name]}", pytrace=False)
    small_graph = _shrink(ask, name, graph, seed)
    small_got, small_expected = _outcome(ask, name, small_graph, seed)
    pytest.fail(
        f"{name}, seed {seed}: the package and the independent computation differ.\n"
        f"Smallest graph found:\n{small_graph.describe()}\n"
        f"package:     {small_got!r}\nindependent: {small_expected!r}",
        pytrace=False,
    )


@pytest.mark.parametrize(("name", "seed"), case_params(CASES, KNOWN_FAULTS))
def test_paths_agree(name: str, seed: int) -> None:
    check_case(CASES, KNOWN_FAULTS, name, seed)
