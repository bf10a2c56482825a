"""Every road of rule evaluation, on seeded random models under random writes, against plain Python.

A seed draws a small graph model: nodes keyed by integers or by text, with a cost and a kind (either may be
NULL); three bridges between nodes (`link`, `road` with a weight, `down` with a share and only from a
smaller key to a larger one, so a DAG); and a random choice of rules over them: the closure of `link`
(grown at its targets or its sources), the same closure read twice by its own step (non-linear), a closure
through cheap nodes only (filters), walks of odd and even length (mutual recursion), islands (entities
created for the nodes on no cycle: negation of the closure), the least weighted distance from one node (a
minimum, its start given by a constant in the head), the least number of hops from the nodes of one kind
(ditto, with a filter on the step) and the weighted count of paths down the DAG from one node (a sum).

The same model is built three times: evaluated in memory where it can be (the default), in SQL rounds only
(`marlo_datalog_in_memory = false`), and with its eligible relations kept as incremental views. Each then
gets the same seeded sequence of writes (links, roads and shares added, dropped, moved and re-weighted, links
also by the set; nodes added, dropped with or without their links, renumbered, re-costed and re-kinded; the
derived pairs of the closure's own table deleted behind the rules), through the model's `define` or raw SQL on its connection
(`execute`, `executemany`, the `sql()` pass-through), some inside transactions that commit or roll back,
some in a scope that holds the model's settling back.
After the first answer and after each step, every model's answers (whole relations, and after the last step
the closures asked from one bound source, which takes the demand-driven rewrite) are compared with the same
questions answered in plain Python over the rows the writes left. A link whose end is not (or no longer) a
node derives nothing.

`MARLO_DIFF_ROADS_SEEDS=n` runs n seeds with random rule sets and longer write sequences, and
`MARLO_DIFF_ROADS_SCALE=k` makes every world k times larger (slow: for sweeps by hand).
"""
from __future__ import annotations

import contextlib
import copy
import dataclasses
import heapq
import os
import random
from typing import Any, Callable

import pytest

import tolvin_duckdb
from tolvin_duckdb import not_
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Float, Integer, String
from harness import normalize

ROADS = ("in_memory", "sql_rounds", "incremental_views")
FAMILIES = ("reach", "square", "near", "parity", "islands", "dist", "level", "paths")
# Each evaluation of a few small strata costs a tenth of a second or more per road: the default run asks
# four seeds, each with half of the rules, so that every rule shape and both key types meet every road.
# The views take a closure read once by its step, negated by no rule, over nodes whose rows and columns no
# rule writes: seeds 0 and 3 have such a closure (reach), take every road and ask it from a bound source after
# their last step (a bound question costs an evaluation of its own); the views take nothing of seeds 1 and 2,
# which leave that road out.
_DEFAULT = {
    0: ("reach", "square", "near"),
    1: ("reach", "parity", "level", "paths"),
    2: ("square", "islands", "dist", "paths"),
    3: ("reach", "near", "parity"),
}
_DEFAULT_ROADS = {1: ROADS[:2], 2: ROADS[:2]}
_DEFAULT_BOUND = (0, 3)
_VIEW_FRIENDLY = ("reach", "square", "near", "parity")
_SWEEP = int(os.environ.get("MARLO_DIFF_ROADS_SEEDS", "0"))
_SCALE = int(os.environ.get("MARLO_DIFF_ROADS_SCALE", "1"))
SEEDS = tuple(range(_SWEEP)) if _SWEEP else tuple(_DEFAULT)
STEPS = 10 if _SWEEP else 3
KINDS = ("a", "b")


# --- the oracle's state ----------------------------------------------------------------------------------------


@dataclasses.dataclass
class State:
    """The rows every model holds, kept by hand: nodes (key -> (cost, kind)) and the three bridges."""

    text: bool
    nodes: dict
    link: set
    road: dict  # (a, b) -> weight
    down: dict  # (a, b) -> share, a < b
    source: Any  # the start of the distances and of the path counts

    def key(self, number: int) -> Any:
        return f"n{number:03d}" if self.text else number

    def fresh_key(self) -> Any:
        """A key no node and no pair has held."""
        held = set(self.nodes) | {k for pairs in (self.link, self.road, self.down) for pair in pairs for k in pair}
        numbers = [int(k[1:]) if self.text else k for k in held]
        return self.key(max(numbers, default=0) + 1)

    def dangling(self) -> list:
        """Keys that links name and no node has."""
        return sorted({k for pair in self.link for k in pair} - set(self.nodes))

    def live(self, pairs: Any) -> list:
        """The pairs whose two ends are nodes: the only ones a rule body can join."""
        return [p for p in pairs if p[0] in self.nodes and p[1] in self.nodes]


def generate(seed: int) -> State:
    rng = random.Random(seed)
    text = seed % 2 == 1
    n = rng.randint(5, 11) * _SCALE
    numbers = list(range(1, n + 1))
    state = State(text, {}, set(), {}, {}, None)
    for i in numbers:
        state.nodes[state.key(i)] = (rng.choice((None, *range(1, 6))), rng.choice((None, *KINDS)))
    keys = list(state.nodes)
    for _ in range(rng.randint(n, 2 * n)):
        state.link.add((rng.choice(keys), rng.choice(keys)))
    for _ in range(rng.randint(n, 2 * n)):
        state.road[(rng.choice(keys), rng.choice(keys))] = float(rng.randint(1, 6))
    for _ in range(rng.randint(n // 2, 2 * n)):
        a, b = sorted(rng.sample(keys, 2))
        state.down[(a, b)] = rng.choice((0.5, 1.0, 2.0))
    # Links to a key that is no node: they must derive nothing.
    if rng.random() < 0.5:
        ghost = state.key(n + 7)
        state.link.add((rng.choice(keys), ghost))
        state.link.add((ghost, rng.choice(keys)))
    state.source = rng.choice(keys)
    return state


# --- the answers in plain Python -------------------------------------------------------------------------------


def _out(pairs: list) -> dict:
    out: dict = {}
    for a, b in pairs:
        out.setdefault(a, []).append(b)
    return out


def closure(pairs: list) -> set:
    """(a, c) joined by a walk of one or more of `pairs`."""
    out, found = _out(pairs), set()
    for start in out:
        stack = list(out[start])
        while stack:
            node = stack.pop()
            if (start, node) not in found:
                found.add((start, node))
                stack.extend(out.get(node, ()))
    return found


def parity(pairs: list) -> tuple:
    """(odd, even): the pairs joined by a walk of an odd, or an even (at least two), number of `pairs`."""
    out, odd, even = _out(pairs), set(), set()
    for start in out:
        seen, stack = set(), [(b, 1) for b in out[start]]
        while stack:
            node, bit = stack.pop()
            if (node, bit) in seen:
                continue
            seen.add((node, bit))
            (odd if bit else even).add((start, node))
            stack.extend((c, 1 - bit) for c in out.get(node, ()))
    return odd, even


def least(starts: dict, edges: list) -> dict:
    """The least start value plus edge weights over walks from the starts (Dijkstra; weights are positive)."""
    out: dict = {}
    for a, b, w in edges:
        out.setdefault(a, []).append((b, w))
    best, heap = {}, [(value, repr(node), node) for node, value in starts.items()]
    heapq.heapify(heap)
    while heap:
        value, _, node = heapq.heappop(heap)
        if node in best:
            continue
        best[node] = value
        for nxt, w in out.get(node, ()):
            if nxt not in best:
                heapq.heappush(heap, (value + w, repr(nxt), nxt))
    return best


def path_sums(source: Any, edges: list) -> dict:
    """Sum over the DAG's paths from `source` of the product of their shares; 1 at the source itself."""
    total: dict = {source: 1.0}
    for a, b, share in sorted(edges, key=lambda e: (e[0], e[1])):
        # Edges run from a smaller key to a larger one: taken by their start, every start is final when read.
        if a in total:
            total[b] = total.get(b, 0.0) + total[a] * share
    return total


def expected(state: State, families: tuple, bound: list) -> list:
    links = state.live(state.link)
    rows: list = []
    reach = closure(links)
    if "reach" in families:
        rows += [("reach", a, b) for a, b in reach]
        rows += [("reach from", s, b) for s in bound for a, b in reach if a == s]
    if "square" in families:
        rows += [("square", a, b) for a, b in reach]
        if "reach" not in families:
            rows += [("square from", s, b) for s in bound for a, b in reach if a == s]
    if "near" in families:
        cheap = [(a, b) for a, b in links if state.nodes[b][0] is not None and state.nodes[b][0] <= 3]
        rows += [("near", a, b) for a, b in closure(cheap)]
    if "parity" in families:
        odd, even = parity(links)
        rows += [("odd", a, b) for a, b in odd] + [("even", a, b) for a, b in even]
    if "islands" in families:
        rows += [("island", k) for k in state.nodes if (k, k) not in reach]
    if "dist" in families and state.source in state.nodes:
        roads = [(a, b, state.road[(a, b)]) for a, b in state.live(state.road)]
        rows += [("dist", k, v) for k, v in least({state.source: 0.0}, roads).items()]
    if "level" in families:
        starts = {k: 0 for k, (_, kind) in state.nodes.items() if kind == "a"}
        steps = [(a, b, 1) for a, b in links if state.nodes[b][0] is not None and state.nodes[b][0] >= 2]
        rows += [("level", k, v) for k, v in least(starts, steps).items()]
    if "paths" in families and state.source in state.nodes:
        edges = [(a, b, s) for (a, b), s in state.down.items() if a in state.nodes and b in state.nodes]
        rows += [("paths", k, v) for k, v in path_sums(state.source, edges).items()]
    return rows


# --- the package's models ---------------------------------------------------------------------------------------


@dataclasses.dataclass
class Built:
    """One model of the seed's rules, evaluated along one road, with the questions to ask it."""

    road: str
    model: Any
    Node: Any
    Island: Any
    tables: dict  # bridge name -> (table, source column, target column)
    questions: list  # (tag, query, bound source or None)

    def answers(self, bound_too: bool) -> list:
        rows: list = []
        for tag, query, source in self.questions:
            if source is None or bound_too:
                rows += [(tag,) + tuple(row) for row in query.to_df().itertuples(index=False, name=None)]
        return rows


def build(road: str, state: State, families: tuple, bound: list) -> Built:
    m = tolvin_duckdb.Model()
    if road == "sql_rounds":
        m.con.execute("SET marlo_datalog_in_memory = false")
    if road == "incremental_views":
        m.enable_fivm_bridge = True
    Key = String if state.text else Integer
    N = m.Concept("Node", identify_by={"id": Key})
    N.cost = m.Property(f"{N} costs {Integer:cost}")
    N.kind = m.Property(f"{N} is of {String:kind}")
    N.link = m.Relationship(f"{N} links to {N}")
    N.road = m.Relationship(f"{N} has a road to {N} of {Float:weight}")
    N.down = m.Relationship(f"{N} flows down to {N} by {Float:share}")
    # Every column of the node table exists before the first rule: see
    # test_a_property_declared_after_an_incremental_view_of_its_table.
    N.dist = m.Property(f"{N} lies at {Float:dist}")
    N.level = m.Property(f"{N} sits at {Integer:level}")
    N.paths = m.Property(f"{N} is reached by {Float:paths}")
    Island = m.Concept("Island", identify_by={"id": Key})
    tables = {}
    for name in ("link", "road", "down"):
        mapping = N.properties[name].mapped_to
        tables[name] = (mapping.table_name, mapping.source_key, mapping.target_key)
    built = Built(road, m, N, Island, tables, [])
    load(built, state)
    rules(built, state, families, bound)
    return built


def load(b: Built, state: State) -> None:
    con = b.model.con
    con.executemany("INSERT INTO node (id, cost, kind) VALUES (?, ?, ?)", [[k, *v] for k, v in state.nodes.items()])
    for name, rows in (
        ("link", [list(p) for p in state.link]),
        ("road", [[*p, w] for p, w in state.road.items()]),
        ("down", [[*p, s] for p, s in state.down.items()]),
    ):
        if rows:
            con.executemany(f"INSERT INTO {b.tables[name][0]} VALUES ({', '.join('?' * len(rows[0]))})", rows)


def rules(b: Built, state: State, families: tuple, bound: list) -> None:
    m, N, rng = b.model, b.Node, random.Random(repr(families))
    ask = b.questions.append

    def pairs(name: str) -> None:
        a, c = N.ref(), N.ref()
        ask((name, m.where(getattr(a, name)(c)).select(a.id, c.id), None))

    def from_each(name: str) -> None:
        for s in bound:
            a, c = N.ref(), N.ref()
            ask((name + " from", m.where(a.id == s, getattr(a, name)(c)).select(a.id, c.id), s))

    N.reach = m.Relationship(f"{N} reaches {N}")
    x, y, z = N.ref(), N.ref(), N.ref()
    m.where(x.link(y)).define(x.reach(y))
    if rng.random() < 0.5:
        m.where(x.reach(y), y.link(z)).define(x.reach(z))
    else:
        m.where(x.link(y), y.reach(z)).define(x.reach(z))
    if "reach" in families:
        pairs("reach")
        from_each("reach")
    if "square" in families:
        N.square = m.Relationship(f"{N} reaches by squares {N}")
        x, y, z = N.ref(), N.ref(), N.ref()
        m.where(x.link(y)).define(x.square(y))
        m.where(x.square(y), y.square(z)).define(x.square(z))
        pairs("square")
        if "reach" not in families:
            from_each("square")
    if "near" in families:
        N.near = m.Relationship(f"{N} is near {N}")
        x, y, z = N.ref(), N.ref(), N.ref()
        m.where(x.link(y), y.cost <= 3).define(x.near(y))
        m.where(x.near(y), y.link(z), z.cost <= 3).define(x.near(z))
        pairs("near")
    if "parity" in families:
        N.odd = m.Relationship(f"{N} walks oddly to {N}")
        N.even = m.Relationship(f"{N} walks evenly to {N}")
        x, y, z = N.ref(), N.ref(), N.ref()
        m.where(x.link(y)).define(x.odd(y))
        m.where(x.odd(y), y.link(z)).define(x.even(z))
        m.where(x.even(y), y.link(z)).define(x.odd(z))
        pairs("odd")
        pairs("even")
    if "islands" in families:
        x = N.ref()
        m.where(x, not_(x.reach(x))).define(b.Island.new(id=x.id))
        ask(("island", m.select(b.Island.id), None))
    if "dist" in families:
        x, y, w = N.ref(), N.ref(), Float.ref()
        m.where(x.id == state.source).define(x.dist(0.0))
        m.where(x.road(y, w)).define(y.dist(agg.min(x.dist + w)))
        ask(("dist", m.where(N.dist >= 0).select(N.id, N.dist), None))
    if "level" in families:
        x, y = N.ref(), N.ref()
        m.where(x.kind == "a").define(x.level(0))
        m.where(x.link(y), y.cost >= 2).define(y.level(agg.min(x.level + 1)))
        ask(("level", m.where(N.level >= 0).select(N.id, N.level), None))
    if "paths" in families:
        x, y, s = N.ref(), N.ref(), Float.ref()
        m.where(x.id == state.source).define(x.paths(1.0))
        m.where(x.down(y, s)).define(y.paths(agg.sum(x.paths * s)))
        ask(("paths", m.where(N.paths >= 0).select(N.id, N.paths), None))


# --- writes -------------------------------------------------------------------------------------------------------


@dataclasses.dataclass
class Writer:
    """Applies one drawn write to every model and to the oracle's state alike."""

    built: list
    state: State
    rng: random.Random
    # Draws the connection method of each statement apart from `rng`, which draws the writes.
    methods: random.Random = dataclasses.field(default_factory=lambda: random.Random(7))

    def sql(self, text: str, params: list | None = None) -> None:
        """One statement on every model: by `execute`, or now and then by the `sql()` pass-through."""
        by_sql = ";" not in text and self.methods.random() < 0.2
        for b in self.built:
            table = {name: names[0] for name, names in b.tables.items()}
            if by_sql:
                b.model.con.sql(text.format(**table), params=params or None)
            else:
                b.model.con.execute(text.format(**table), params or [])

    def define(self, make: Callable[[Built], list]) -> None:
        for b in self.built:
            b.model.define(*make(b))

    def keys(self) -> list:
        return sorted(self.state.nodes)


def add_links(wr: Writer) -> str:
    s, rng = wr.state, wr.rng
    keys = wr.keys()
    new = {(rng.choice(keys), rng.choice(keys)) for _ in range(rng.randint(1, 3))} - s.link
    if not new:
        return "no new link"
    new = sorted(new)
    if rng.random() < 0.4:
        wr.define(lambda b: [b.Node.link(b.Node.lookup(id=a), b.Node.lookup(id=c)) for a, c in new])
        how = "define"
    else:
        for a, c in new:
            wr.sql("INSERT INTO {link} VALUES (?, ?)", [a, c])
        how = "sql"
    s.link |= set(new)
    return f"add links {new} by {how}"


def bulk_links(wr: Writer) -> str:
    """Links written by the set: the missing reverse pairs of one node (`INSERT ... SELECT` from the table
    written), new pairs by `executemany`, the links into costly nodes (`DELETE ... IN (SELECT ...)`), or two
    statements in one text."""
    s, rng = wr.state, wr.rng
    shape, a = rng.choice(("reverse", "many", "costly", "script")), rng.choice(wr.keys())
    if shape == "reverse":
        wr.sql("INSERT INTO {link} SELECT k.target_id, k.source_id FROM {link} AS k WHERE k.source_id = ? AND NOT "
               "EXISTS (SELECT 1 FROM {link} AS j WHERE j.source_id = k.target_id AND j.target_id = k.source_id)", [a])
        s.link |= {(c, b) for b, c in s.link if b == a}
        return f"reverse the links of {a}"
    if shape == "many":
        new = sorted({(rng.choice(wr.keys()), rng.choice(wr.keys())) for _ in range(3)} - s.link)
        if not new:
            return "no new link"
        for b in wr.built:
            b.model.con.executemany(f"INSERT INTO {b.tables['link'][0]} VALUES (?, ?)", [list(p) for p in new])
        s.link |= set(new)
        return f"add links {new} by executemany"
    if shape == "costly":
        cost = rng.randint(1, 5)
        wr.sql("DELETE FROM {link} WHERE target_id IN (SELECT id FROM node WHERE cost > ?)", [cost])
        costly = {k for k, (c, _) in s.nodes.items() if c is not None and c > cost}
        s.link = {pair for pair in s.link if pair[1] not in costly}
        return f"drop the links into nodes costing over {cost}"
    c = rng.choice(wr.keys())
    quoted = [f"'{k}'" if s.text else str(k) for k in (a, c)]
    wr.sql("DELETE FROM {link} WHERE source_id = " + quoted[0] + "; INSERT INTO {link} SELECT " + quoted[0] + ", "
           + quoted[1] + " WHERE NOT EXISTS (SELECT 1 FROM {link} WHERE source_id = " + quoted[0] + " AND target_id = "
           + quoted[1] + ")")
    s.link = {p for p in s.link if p[0] != a} | {(a, c)}
    return f"replace the links of {a} by {(a, c)} in one text"


def _a_link(wr: Writer) -> tuple | None:
    return wr.rng.choice(sorted(wr.state.link, key=repr)) if wr.state.link else None


def drop_links(wr: Writer) -> str:
    s, rng = wr.state, wr.rng
    if (pair := _a_link(wr)) is None:
        return "no link"
    a, c = pair
    if rng.random() < 0.3:
        wr.sql("DELETE FROM {link} WHERE source_id = ?", [a])
        s.link = {p for p in s.link if p[0] != a}
        return f"drop links from {a}"
    wr.sql("DELETE FROM {link} WHERE source_id = ? AND target_id = ?", [a, c])
    s.link.discard((a, c))
    return f"drop link {(a, c)}"


def move_link(wr: Writer) -> str:
    s, rng = wr.state, wr.rng
    if (pair := _a_link(wr)) is None:
        return "no link"
    a, c = pair
    free = [k for k in wr.keys() if (a, k) not in s.link]
    if not free:
        return "no free target"
    d = rng.choice(free)
    wr.sql("UPDATE {link} SET target_id = ? WHERE source_id = ? AND target_id = ?", [d, a, c])
    s.link.discard((a, c))
    s.link.add((a, d))
    return f"move link {(a, c)} to {(a, d)}"


def _change_valued(wr: Writer, name: str, column: str, draw_value: Callable[[], float], ordered: bool) -> str:
    """A pair of the valued bridge `name` added, dropped or given a new value; `ordered` pairs run from a
    smaller key to a larger one."""
    s, rng = wr.state, wr.rng
    held: dict = getattr(s, name)
    keys, draw = wr.keys(), rng.random()
    if draw < 0.45 or not held:
        if len(keys) < 2:
            return "too few nodes"
        pair = tuple(sorted(rng.sample(keys, 2))) if ordered else (rng.choice(keys), rng.choice(keys))
        if pair in held:
            return f"{name} {pair} held"
        value = draw_value()
        wr.sql("INSERT INTO {" + name + "} VALUES (?, ?, ?)", [*pair, value])
        held[pair] = value
        return f"add {name} {pair} of {value}"
    pair = rng.choice(sorted(held, key=repr))
    if draw < 0.7:
        wr.sql("DELETE FROM {" + name + "} WHERE source_id = ? AND target_id = ?", list(pair))
        del held[pair]
        return f"drop {name} {pair}"
    value = draw_value()
    wr.sql("UPDATE {" + name + "} SET " + column + " = ? WHERE source_id = ? AND target_id = ?", [value, *pair])
    held[pair] = value
    return f"set {name} {pair} to {value}"


def change_roads(wr: Writer) -> str:
    return _change_valued(wr, "road", "weight", lambda: float(wr.rng.randint(1, 6)), ordered=False)


def change_shares(wr: Writer) -> str:
    return _change_valued(wr, "down", "share", lambda: wr.rng.choice((0.5, 1.0, 2.0)), ordered=True)


def add_node(wr: Writer) -> str:
    """A new key, or one that links already name (their pairs then count)."""
    s, rng = wr.state, wr.rng
    k = rng.choice(s.dangling()) if s.dangling() and rng.random() < 0.4 else s.fresh_key()
    cost, kind = rng.choice((None, *range(1, 6))), rng.choice((None, *KINDS))
    if rng.random() < 0.5:
        fields = {name: v for name, v in (("cost", cost), ("kind", kind)) if v is not None}
        wr.define(lambda b: [b.Node.new(id=k, **fields)])
        how = "define"
    else:
        wr.sql("INSERT INTO node (id, cost, kind) VALUES (?, ?, ?)", [k, cost, kind])
        how = "sql"
    s.nodes[k] = (cost, kind)
    # Often linked at once, both ways.
    if rng.random() < 0.7:
        other = rng.choice(wr.keys())
        for pair in {(k, other), (other, k)} - s.link:
            wr.sql("INSERT INTO {link} VALUES (?, ?)", list(pair))
            s.link.add(pair)
    return f"add node {k} {(cost, kind)} by {how}"


def drop_node(wr: Writer) -> str:
    """A node goes; its links stay behind half of the time (they then derive nothing)."""
    s, rng = wr.state, wr.rng
    if len(s.nodes) < 3:
        return "too few nodes"
    k = rng.choice(wr.keys())
    wr.sql("DELETE FROM node WHERE id = ?", [k])
    del s.nodes[k]
    if rng.random() < 0.5:
        return f"drop node {k}, its links kept"
    wr.sql("DELETE FROM {link} WHERE source_id = ? OR target_id = ?", [k, k])
    wr.sql("DELETE FROM {road} WHERE source_id = ? OR target_id = ?", [k, k])
    wr.sql("DELETE FROM {down} WHERE source_id = ? OR target_id = ?", [k, k])
    s.link = {p for p in s.link if k not in p}
    s.road = {p: w for p, w in s.road.items() if k not in p}
    s.down = {p: v for p, v in s.down.items() if k not in p}
    return f"drop node {k} with its links"


def renumber_node(wr: Writer) -> str:
    """A node's key changes and its links and roads follow; its shares go (a new key could break the order)."""
    s, rng = wr.state, wr.rng
    k, n = rng.choice(wr.keys()), s.fresh_key()
    wr.sql("UPDATE node SET id = ? WHERE id = ?", [n, k])
    for name in ("link", "road"):
        wr.sql("UPDATE {" + name + "} SET source_id = ? WHERE source_id = ?", [n, k])
        wr.sql("UPDATE {" + name + "} SET target_id = ? WHERE target_id = ?", [n, k])
    wr.sql("DELETE FROM {down} WHERE source_id = ? OR target_id = ?", [k, k])

    def renamed(pair: tuple) -> tuple:
        return tuple(n if v == k else v for v in pair)

    s.nodes[n] = s.nodes.pop(k)
    s.link = {renamed(p) for p in s.link}
    s.road = {renamed(p): w for p, w in s.road.items()}
    s.down = {p: v for p, v in s.down.items() if k not in p}
    return f"renumber node {k} to {n}"


def change_node(wr: Writer) -> str:
    s, rng = wr.state, wr.rng
    k = rng.choice(wr.keys())
    cost, kind = s.nodes[k]
    if rng.random() < 0.5:
        cost = rng.choice((None, *range(1, 6)))
        column, value = "cost", cost
    else:
        kind = rng.choice((None, *KINDS))
        column, value = "kind", kind
    if value is not None and rng.random() < 0.4:
        wr.define(lambda b: [getattr(b.Node.lookup(id=k), column)(value)])
        how = "define"
    else:
        wr.sql(f"UPDATE node SET {column} = ? WHERE id = ?", [value, k])
        how = "sql"
    s.nodes[k] = (cost, kind)
    return f"set {column} of {k} to {value!r} by {how}"


def tamper(wr: Writer) -> str:
    """Derived pairs dropped from the closure's own table by raw SQL: the rules derive them again, so the next
    answer is the rules' again. (A pair the user stores there is a fact the rules keep and extend: the rule-program
    suite checks those.)"""
    rng, keys = wr.rng, wr.keys()
    a, c, d = rng.choice(keys), rng.choice(keys), rng.choice(keys)
    rng.choice(("insert", "delete", "update"))  # the draw kept, so that the seeds' later writes stay as they were
    shape = "delete"
    for b in wr.built:
        table = b.Node.properties["reach"].mapped_to.table_name
        con = b.model.con
        if shape == "insert":
            con.execute(f"INSERT INTO {table} SELECT ?, ? WHERE NOT EXISTS (SELECT 1 FROM {table} "
                        "WHERE source_id = ? AND target_id = ?)", [a, c, a, c])
        elif shape == "delete":
            con.execute(f"DELETE FROM {table} WHERE source_id = ?", [a])
        else:
            con.execute(f"UPDATE {table} SET target_id = ? WHERE source_id = ? AND target_id = ? AND NOT EXISTS "
                        f"(SELECT 1 FROM {table} WHERE source_id = ? AND target_id = ?)", [d, a, c, a, d])
    return f"{shape} the closure's own rows at {(a, c, d)}"


WRITES = (tamper, bulk_links, add_links, add_links, drop_links, drop_links, move_link, change_roads, change_shares,
          add_node, drop_node, renumber_node, change_node, change_node)


def transaction(wr: Writer) -> str:
    """One to three writes between BEGIN and COMMIT or ROLLBACK (by SQL text or by the connection's methods)."""
    rng = wr.rng
    commit, by_sql = rng.random() < 0.5, rng.random() < 0.5
    before = copy.deepcopy(wr.state)
    for b in wr.built:
        b.model.con.execute("BEGIN TRANSACTION") if by_sql else b.model.con.begin()
    done = [rng.choice(WRITES)(wr) for _ in range(rng.randint(1, 3))]
    for b in wr.built:
        con = b.model.con
        if by_sql:
            con.execute("COMMIT" if commit else "ROLLBACK")
        else:
            con.commit() if commit else con.rollback()
    if not commit:
        wr.state.__dict__.update(before.__dict__)
    return "[" + "; ".join(done) + ("] committed" if commit else "] rolled back")


# --- the test -----------------------------------------------------------------------------------------------------


def _families(seed: int) -> tuple:
    if not _SWEEP:
        return _DEFAULT[seed]
    # Half of the swept seeds draw only rules that leave the closure to the views.
    rng = random.Random(seed * 7919)
    if rng.random() < 0.5:
        return ("reach",) + tuple(f for f in _VIEW_FRIENDLY[1:] if rng.random() < 0.5)
    chosen = tuple(f for f in FAMILIES if rng.random() < 0.6)
    return chosen or ("reach",)


@pytest.mark.parametrize("seed", SEEDS)
def test_every_road_gives_the_independent_answer_after_each_write(seed):
    state = generate(seed)
    families = _families(seed)
    rng = random.Random(seed)
    keys = sorted(state.nodes)
    # Bound questions are asked after the last step only, from one node and (text keys) from a key no node
    # has.
    bound = [rng.choice(keys)] + ([state.key(999)] if state.text else [])
    if not _SWEEP and seed not in _DEFAULT_BOUND:
        bound = []
    roads = ROADS if _SWEEP else _DEFAULT_ROADS.get(seed, ROADS)
    built = [build(road, state, families, bound) for road in roads]
    if not built[0].model.extension_loaded:
        pytest.skip("the marlo extension is not loaded")
    writer = Writer(built, state, random.Random(seed + 1))
    history = ["first answer"]
    for step in range(STEPS + 1):
        # A step is one write (a transaction of writes, or a write alone) between two answers, each of its
        # statements settling the model first (evaluating the rules that the statement before made stale);
        # or, in a scope that holds the settling back until the step ends, one to three such writes.
        with contextlib.ExitStack() as scope:
            writes = 1
            if step and writer.rng.random() < 0.5:
                history.append("[deferred]")
                writes = writer.rng.randint(1, 3)
                for b in built:
                    scope.enter_context(b.model.deferred_evaluation())
            for _ in range(writes if step else 0):
                draw = writer.rng.random()
                history.append(transaction(writer) if draw < 0.3 else writer.rng.choice(WRITES)(writer))
        last = step == STEPS
        want = normalize(expected(state, families, bound if last else []))
        for b in built:
            got = normalize(b.answers(bound_too=last))
            if got != want:
                missing = [r for r in want if r not in got]
                extra = [r for r in got if r not in want]
                pytest.fail(
                    f"seed {seed}, road {b.road}, rules {families}, after: {' ; '.join(history)}\n"
                    f"missing: {missing}\nextra: {extra}",
                    pytrace=False,
                )


@pytest.mark.parametrize("text", [False, True], ids=["integer_keys", "text_keys"])
def test_a_closure_that_changes_mostly_is_the_independent_closure(text):
    """A ring of 150 nodes has 22,500 pairs; cutting it and closing it again changes more than half of them
    (the in-memory road then writes the closure as a new table), and a node's going takes every pair through
    it."""
    state = State(text, {}, set(), {}, {}, None)
    for i in range(150):
        state.nodes[state.key(i)] = (None, None)
    ring = [(state.key(i), state.key((i + 1) % 150)) for i in range(150)]
    state.link = set(ring)
    b = build("in_memory", state, ("reach",), [])
    if not b.model.extension_loaded:
        pytest.skip("the marlo extension is not loaded")
    table = b.tables["link"][0]
    cut = ring[70]
    for label, sql, params, change in (
        ("first answer", None, None, lambda: None),
        ("cut", f"DELETE FROM {table} WHERE source_id = ? AND target_id = ?", list(cut),
         lambda: state.link.discard(cut)),
        ("closed", f"INSERT INTO {table} VALUES (?, ?)", list(cut), lambda: state.link.add(cut)),
        ("node gone", "DELETE FROM node WHERE id = ?", [state.key(30)], lambda: state.nodes.pop(state.key(30))),
    ):
        if sql is not None:
            b.model.con.execute(sql, params)
        change()
        got = {(a, c) for _, a, c in b.answers(bound_too=False)}
        want = closure(state.live(state.link))
        assert got == want, f"{label}: {len(got)} pairs, {len(want)} expected; missing {sorted(want - got)[:5]}, " \
                            f"extra {sorted(got - want)[:5]}"
