"""A recursive closure asked again after the rows it reads or writes change, against a plain-Python fixpoint.

Each seed draws a directed graph with cycles and self-loops, states `reach` as the closure of `link` (growing
paths at their end, or at their start), and runs a random sequence of changes made through plain SQL on the
model's connection: edges inserted one at a time or several in one transaction, edges deleted, pairs stored
into `reach` itself (facts beside the derived rows: the rules extend them, and they stay when no rule gives
them), a derived pair deleted by hand (derived again), a stored pair deleted. After every change a question
bound to one node, or one reading every pair, must equal the fixpoint of the links and the stored pairs
computed in plain Python. A last case closes the database file in the middle and reopens it with a new model.
"""
from __future__ import annotations

import gc
import random

import pytest

import tolvin_duckdb
from tolvin_duckdb.types import Integer
from harness import SEEDS

_SHAPES = ("paths_grow_at_the_end", "paths_grow_at_the_start")


def fixpoint(links: set, stored: set, shape: str) -> set:
    """Every pair the rules give: the links and the stored pairs, extended by links (after a pair's end, or
    before its start) until nothing is new."""
    at_end = shape == "paths_grow_at_the_end"
    step: dict = {}
    for a, b in links:
        if at_end:
            step.setdefault(a, set()).add(b)
        else:
            step.setdefault(b, set()).add(a)
    pairs = set(links) | set(stored)
    frontier = set(pairs)
    while frontier:
        if at_end:
            new = {(a, c) for a, b in frontier for c in step.get(b, ())}
        else:
            new = {(c, b) for a, b in frontier for c in step.get(a, ())}
        frontier = new - pairs
        pairs |= frontier
    return pairs


class Graph:
    """The model and the plain-Python state it must agree with."""

    def __init__(self, nodes: list, links: set, shape: str, db_path: str = ":memory:", load: bool = True) -> None:
        self.nodes = nodes
        self.links = set(links)
        self.stored: set = set()
        self.shape = shape
        m = tolvin_duckdb.Model(db_path=db_path)
        self.model = m
        N = self.N = m.Concept("Node", identify_by={"id": Integer})
        N.link = m.Relationship(f"{N} links to {N}")
        N.reach = m.Relationship(f"{N} reaches {N}")
        self.link_table = N.properties["link"].mapped_to.table_name
        self.reach_table = N.properties["reach"].mapped_to.table_name
        if load:
            m.con.executemany("INSERT INTO node (id) VALUES (?)", [[n] for n in nodes])
            m.con.executemany(f"INSERT INTO {self.link_table} VALUES (?, ?)", [list(p) for p in sorted(links)])
        x, y, z = N.ref(), N.ref(), N.ref()
        m.where(x.link(y)).define(x.reach(y))
        if shape == "paths_grow_at_the_end":
            m.where(x.reach(y), y.link(z)).define(x.reach(z))
        else:
            m.where(x.link(y), y.reach(z)).define(x.reach(z))

    def expected(self) -> set:
        return fixpoint(self.links, self.stored, self.shape)

    def reached_from(self, k: int) -> set:
        x, y = self.N.ref(), self.N.ref()
        df = self.model.where(x.id == k, x.reach(y)).select(y.id).to_df()
        return {int(v) for v in df.iloc[:, 0].tolist()}

    def every_pair(self) -> set:
        a, b = self.N.ref(), self.N.ref()
        df = self.model.where(a.reach(b)).select(a.id, b.id).to_df()
        return {(int(p), int(q)) for p, q in df.itertuples(index=False, name=None)}

    def check(self, rng: random.Random, what: str) -> None:
        want = self.expected()
        if rng.random() < 0.5:
            assert self.every_pair() == want, what
        else:
            k = rng.choice(self.nodes)
            assert self.reached_from(k) == {b for a, b in want if a == k}, f"{what}, from {k}"

    # --- changes, each made through SQL and noted in the plain-Python state --------------------------------

    def new_link(self, rng: random.Random) -> tuple:
        for _ in range(50):
            pair = (rng.choice(self.nodes), rng.choice(self.nodes))
            if pair not in self.links:
                return pair
        return None

    def insert_links(self, pairs: list, transaction: bool = False) -> None:
        con = self.model.con
        if transaction:
            con.execute("BEGIN TRANSACTION")
        for pair in pairs:
            con.execute(f"INSERT INTO {self.link_table} VALUES (?, ?)", list(pair))
        if transaction:
            con.execute("COMMIT")
        self.links |= set(pairs)

    def delete_link(self, pair: tuple) -> None:
        self.model.con.execute(
            f"DELETE FROM {self.link_table} WHERE source_id = ? AND target_id = ?", list(pair)
        )
        self.links.discard(pair)

    def store_pair(self, pair: tuple) -> None:
        self.model.con.execute(f"INSERT INTO {self.reach_table} VALUES (?, ?)", list(pair))
        self.stored.add(pair)

    def delete_pair(self, pair: tuple) -> None:
        self.model.con.execute(
            f"DELETE FROM {self.reach_table} WHERE source_id = ? AND target_id = ?", list(pair)
        )
        self.stored.discard(pair)


def draw(seed: int) -> tuple:
    rng = random.Random(seed * 7727 + 11)
    nodes = list(range(rng.randint(8, 60)))
    links = {(rng.choice(nodes), rng.choice(nodes)) for _ in range(rng.randint(len(nodes) // 2, 2 * len(nodes)))}
    return rng, nodes, links


def change(g: Graph, rng: random.Random) -> str:
    """One random change; returns what it did."""
    kind = rng.choice(("insert", "insert", "delete", "transaction", "store", "unstore", "rederive"))
    if kind == "insert":
        pair = g.new_link(rng)
        if pair:
            g.insert_links([pair])
        return f"link {pair} inserted"
    if kind == "transaction":
        pairs = sorted({p for p in (g.new_link(rng) for _ in range(rng.randint(2, 5))) if p})
        g.insert_links(pairs, transaction=True)
        return f"links {pairs} inserted in one transaction"
    if kind == "delete" and g.links:
        pair = rng.choice(sorted(g.links))
        g.delete_link(pair)
        return f"link {pair} deleted"
    if kind == "store":
        # A pair the table does not hold: the rules read it as one more start.
        held = g.expected()
        candidates = [(a, b) for a in g.nodes for b in g.nodes if (a, b) not in held]
        if candidates:
            pair = rng.choice(candidates)
            g.store_pair(pair)
            return f"pair {pair} stored into reach"
    if kind == "unstore" and g.stored:
        pair = rng.choice(sorted(g.stored))
        g.delete_pair(pair)
        return f"stored pair {pair} deleted"
    if kind == "rederive":
        derived = sorted(fixpoint(g.links, set(), g.shape) - g.stored)
        if derived:
            pair = rng.choice(derived)
            g.delete_pair(pair)
            return f"derived pair {pair} deleted by hand"
    return "nothing changed"


@pytest.mark.parametrize("shape", _SHAPES)
@pytest.mark.parametrize("seed", SEEDS)
def test_a_closure_follows_each_change(seed, shape):
    rng, nodes, links = draw(seed)
    g = Graph(nodes, links, shape)
    g.check(rng, "first evaluation")
    done = []
    for _ in range(14):
        done.append(change(g, rng))
        g.check(rng, "; ".join(done))


def _close(m) -> None:
    m.con.close()
    del m
    gc.collect()


@pytest.mark.parametrize("shape", _SHAPES)
@pytest.mark.parametrize("seed", SEEDS[:3])
def test_a_reopened_file_keeps_following_changes(seed, shape, tmp_path):
    path = str(tmp_path / "graph.db")
    rng, nodes, links = draw(seed)
    g = Graph(nodes, links, shape, db_path=path)
    g.check(rng, "first evaluation")
    g.insert_links([p for p in [g.new_link(rng)] if p])
    outside = [(a, b) for a in nodes for b in nodes if (a, b) not in g.expected()]
    if outside:
        g.store_pair(rng.choice(outside))
    assert g.every_pair() == g.expected()
    state = (g.links, g.stored)
    _close(g.model)

    # The same declarations and rules over the file: the stored pairs are still told from the derived ones.
    g = Graph(nodes, set(), shape, db_path=path, load=False)
    g.links, g.stored = state
    assert g.every_pair() == g.expected()
    done = []
    for _ in range(6):
        done.append(change(g, rng))
        g.check(rng, "after reopening; " + "; ".join(done))
    _close(g.model)
