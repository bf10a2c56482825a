"""Incremental views under seeded sequences of every kind of change, against a from-scratch answer after each.

A small graph world (nodes with a group and a value, a subtype of nodes with a value of its own, an edge
relationship, a road relationship with a weight) carries, at once, engine views of every kind the engine
keeps: a join (with an outer join to the roads), aggregates per group (count, sum, min and max, over groups
that empty out and come back, and a HAVING), an anti-join, a join over the subtype, bag views that count
every copy of a row, a recursive closure;
with the model's bridge on, a closure rule and least road distances from one node that the engine maintains
for the rules, and rules of a later stratum reading both; and view concepts, one reading the other. A
seeded sequence of changes then runs through every write road: SQL statements of each shape (one row,
several rows, a batch, a script, `INSERT ... SELECT`, `INSERT OR IGNORE` of rows already held, `ON CONFLICT`
upserts, `UPDATE ... FROM`, deletes by a key, by a range or by a subquery, `TRUNCATE`) naming their table in
every spelling, the pass-throughs, the model's fact definitions and frame loads, procedures, solver
write-back, a delete and re-insert of one row, renumbered keys, transactions that commit or roll back (the
engine's views are asked inside them too), and scopes that hold the model's settling back. After each step
every engine view is compared with its own query answered again by DuckDB over the rows the tables hold, the
closures with networkx, the distances with Dijkstra in plain Python, and the view concepts with hand-written
SQL. Smaller cases below pin the faults such sequences found.
"""
from __future__ import annotations

import dataclasses
import heapq
import random
from typing import Any

import networkx as nx
import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb import TROPICAL
from tolvin_duckdb.compiler.datalog_semiring import REAL
from tolvin_duckdb.expression import PropertyReference
from tolvin_duckdb.fivm import fivm_bulk_load
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Float, Integer, String
from harness import normalize

# Writes whose rows the hooks cannot tell apart (COPY, a catalog-qualified name, several statements)
# send the table's rows to the view anew, and the package says so; the views are still checked
# against their own queries after every write. A view left out of step still fails the test.
pytestmark = [
    pytest.mark.filterwarnings("ignore:marlo. F-IVM view .* was sent the table's rows anew"),
    pytest.mark.filterwarnings("ignore:marlo. F-IVM view\\(s\\) .* were created over base tables that already hold rows"),
]

GROUPS = ("a", "b", "c")
NODE, EDGE, ROAD, HUB = "node", "rel_node_edge_node", "rel_node_road_node", "hub"
START = 1

# The engine's views, each with its query, whose distinct rows it holds.
VIEWS = {
    "__fivm__v_pairs": (
        "boolean",
        f"SELECT e.source_id, t.grp, t.val, r.w FROM {EDGE} AS e JOIN {NODE} AS t ON t.id = e.target_id "
        f"LEFT JOIN {ROAD} AS r ON r.source_id = e.source_id AND r.target_id = e.target_id",
    ),
    "__fivm__v_groups": (
        "boolean",
        f"SELECT grp, count(*) AS n, count(val) AS m, sum(val) AS total, min(val) AS least, max(val) AS most, "
        f"sum(x) AS solved FROM {NODE} GROUP BY grp",
    ),
    "__fivm__v_sinks": (
        "boolean",
        f"SELECT n.id FROM {NODE} AS n WHERE NOT EXISTS (SELECT 1 FROM {EDGE} AS e WHERE e.source_id = n.id)",
    ),
    "__fivm__v_cheap": (
        "boolean",
        f"SELECT r.source_id, min(r.w) AS w, count(*) AS n FROM {ROAD} AS r GROUP BY r.source_id",
    ),
    "__fivm__v_fanin": (
        "boolean",
        f"SELECT t.grp, count(*) AS n, max(e.source_id) AS last FROM {EDGE} AS e JOIN {NODE} AS t "
        f"ON t.id = e.target_id GROUP BY t.grp HAVING count(*) > 1",
    ),
    "__fivm__v_hubs": (
        "boolean",
        f"SELECT h.id, h.val AS own, n.grp, n.val FROM {HUB} AS h LEFT JOIN {NODE} AS n ON n.id = h.id",
    ),
    # Bag views: each answer row with the number of times the query gives it.
    "__fivm__n_fan": (
        "natural",
        f"SELECT e.source_id, t.grp FROM {EDGE} AS e JOIN {NODE} AS t ON t.id = e.target_id",
    ),
    "__fivm__n_groups": ("natural", f"SELECT grp, val > 0 AS positive FROM {NODE}"),
}
_CLOSURE_VIEW = "__fivm__v_reach"


def _create_views(con: Any) -> None:
    for name, (semiring, sql) in VIEWS.items():
        con.execute("SELECT marlo_create_incremental_view(?, ?, ?)", [name, sql, semiring]).fetchall()
    con.execute(
        "SELECT marlo_create_incremental_view_recursive(?, ?, ?, 'boolean')",
        [
            _CLOSURE_VIEW,
            '"a" BIGINT, "b" BIGINT',
            f'SELECT p."a", e."target_id" FROM "{_CLOSURE_VIEW}" AS p JOIN "{EDGE}" AS e ON e."source_id" = p."b"',
        ],
    ).fetchall()
    base_rule = f'SELECT "source_id", "target_id" FROM "{EDGE}"'
    con.execute("SELECT marlo_add_incremental_view_rule(?, ?)", [_CLOSURE_VIEW, base_rule]).fetchall()
    for name, tables in (
        ("__fivm__v_pairs", (EDGE, NODE, ROAD)),
        ("__fivm__v_groups", (NODE,)),
        ("__fivm__v_sinks", (EDGE, NODE)),
        ("__fivm__v_cheap", (ROAD,)),
        ("__fivm__v_fanin", (EDGE, NODE)),
        ("__fivm__v_hubs", (HUB, NODE)),
        ("__fivm__n_fan", (EDGE, NODE)),
        ("__fivm__n_groups", (NODE,)),
        (_CLOSURE_VIEW, (EDGE,)),
    ):
        for table in tables:
            fivm_bulk_load(con, name, table)


@dataclasses.dataclass
class World:
    model: Any
    N: Any
    Hub: Any
    rng: random.Random
    queries: dict
    history: list = dataclasses.field(default_factory=list)

    @property
    def con(self) -> Any:
        return self.model.con

    def rows(self, sql: str, params: list | None = None) -> list:
        return self.con.execute(sql, params or []).fetchall()

    def ids(self) -> list:
        return [row[0] for row in self.rows(f"SELECT id FROM {NODE} ORDER BY id")]

    def pairs(self, table: str) -> list:
        return self.rows(f"SELECT source_id, target_id FROM {table} ORDER BY ALL")

    def name(self, table: str) -> str:
        """The table as a write may spell it: bare, in capitals, quoted, or with its schema or catalog."""
        return self.rng.choice(
            (table, table, table.upper(), f'"{table}"', f"main.{table}", f'"main"."{table}"', f"memory.main.{table}")
        )

    def new_id(self) -> int:
        return max(self.ids(), default=0) + 1

    def new_pairs(self, table: str, count: int, stored_ends: bool = False) -> list:
        """Up to `count` pairs not in the table, between nodes (or, unless `stored_ends`, a key no node has)."""
        ids, held, found = self.ids() + ([] if stored_ends else [self.new_id()]), set(self.pairs(table)), []
        for _ in range(count * 4):
            pair = (self.rng.choice(ids), self.rng.choice(ids))
            if pair not in held and pair not in found:
                found.append(pair)
            if len(found) == count:
                break
        return found


def build(seed: int, bridged: bool = True) -> World:
    rng = random.Random(seed)
    m = tolvin_duckdb.Model()
    m.enable_fivm_bridge = bridged
    N = m.Concept("Node", identify_by={"id": Integer})
    N.grp = m.Property(f"{N} is in {String:grp}")
    N.val = m.Property(f"{N} has {Integer:val}")
    N.dist = m.Property(f"{N} lies at {Float:dist}")
    N.x = m.Property(f"{N} is given {Float:x}")
    N.edge = m.Relationship(f"{N} links to {N}")
    N.reach = m.Relationship(f"{N} reaches {N}")
    N.reach_a = m.Relationship(f"{N} reaches {N} of group a")
    Hub = m.Concept("Hub", extends=[N])
    Near = m.Concept("Near", identify_by={"id": Integer})
    N.road = m.Relationship(f"{N} has a road to {N}")
    # The road's weight: a property of the road, stored in the road's own table.
    weight = m.Property(f"{N} weighs {Float:w}")
    weight.source_concept_name = "road"
    m.con.execute(f"ALTER TABLE {ROAD} ADD COLUMN w DOUBLE")
    con = m.con
    n = rng.randint(6, 10)
    con.executemany(
        f"INSERT INTO {NODE} (id, grp, val) VALUES (?, ?, ?)",
        [[i, rng.choice((None, *GROUPS)), rng.choice((None, rng.randint(0, 9)))] for i in range(1, n + 1)],
    )
    con.executemany(
        f"INSERT OR IGNORE INTO {EDGE} VALUES (?, ?)",
        [[rng.randint(1, n), rng.randint(1, n)] for _ in range(rng.randint(n // 2, 2 * n))],
    )
    con.executemany(
        f"INSERT OR IGNORE INTO {ROAD} VALUES (?, ?, ?)",
        [[rng.randint(1, n), rng.randint(1, n), _weight(rng)] for _ in range(2 * n)],
    )
    m.define(*[Hub.new(id=i) for i in range(1, n + 1) if rng.random() < 0.4])
    _create_views(con)
    # Rules the bridge hands to the engine's views: the closure of edge, and the least road distance from START.
    x, y, z = N.ref(), N.ref(), N.ref()
    m.where(x.edge(y)).define(x.reach(y))
    m.where(x.reach(y), y.edge(z)).define(x.reach(z))
    N.properties["dist"].semiring = TROPICAL
    x = N.ref()
    m.where(x.id == START).define(x.dist(0.0))
    x, y = N.ref(), N.ref()
    m.where(x.road(y)).define(y.dist(x.dist + PropertyReference(x, "w", weight)))
    # Rules of a later stratum, reading the relations the views keep.
    x, y = N.ref(), N.ref()
    m.where(x.reach(y), y.grp == "a").define(x.reach_a(y))
    x = N.ref()
    m.where(x.dist < 6.0).define(Near.new(id=x.id))
    # View concepts, the second reading the first.
    Stats = m.Concept("Stats")
    m.define(
        Stats,
        m.select(
            N.grp.alias("g"),
            agg.min(N.val).per(N.grp).alias("lo"),
            agg.max(N.val).per(N.grp).alias("hi"),
            agg.count(N).per(N.grp).alias("n"),
        ),
    )
    s = Stats.ref()
    Big = m.Concept("Big")
    m.define(Big, m.where(s.hi > 4).select(s.g.alias("g"), s.n.alias("n")))
    a, b, s, big = N.ref(), N.ref(), Stats.ref(), Big.ref()
    queries = {
        "reach": m.where(a.reach(b)).select(a.id, b.id),
        "reach_a": m.where(a.reach_a(b)).select(a.id, b.id),
        "dist": m.where(N.dist >= 0).select(N.id, N.dist),
        "near": m.select(Near.id),
        "stats": m.select(s.g, s.lo, s.hi, s.n),
        "big": m.select(big.g, big.n),
    }
    return World(m, N, Hub, random.Random(seed * 7919 + 17), queries)


# --- the answers -----------------------------------------------------------------------------------------


def _bag(rows: Any) -> list:
    return normalize(list(rows))


def view_rows(w: World, name: str) -> list:
    """A Boolean view's distinct rows; a bag view's rows with their counts."""
    columns = "*" if VIEWS[name][0] == "natural" else "* EXCLUDE (payload)"
    return _bag(w.rows(f"SELECT {columns} FROM marlo_fivm_view(?)", [name]))


def scratch_rows(w: World, name: str) -> list:
    """The view's query answered by DuckDB over the rows the tables hold now."""
    semiring, sql = VIEWS[name]
    if semiring == "natural":
        return _bag(w.rows(f"SELECT *, count(*)::DOUBLE FROM ({sql}) GROUP BY ALL"))
    return _bag(w.rows(f"SELECT DISTINCT * FROM ({sql})"))


def _walks(pairs: list) -> list:
    """Pairs joined by a walk of one or more edges (networkx)."""
    graph = nx.DiGraph(pairs)
    found = []
    for a in graph:
        ahead = nx.descendants(graph, a)
        found += [(a, b) for b in ahead if b != a]
        if graph.has_edge(a, a) or any(a in nx.descendants(graph, s) or s == a for s in graph.successors(a)):
            found.append((a, a))
    return found


def closure(w: World) -> list:
    """The recursive view's answer: walks over every edge the table holds."""
    return _walks(w.pairs(EDGE))


def closure_of_nodes(w: World) -> list:
    """The closure rule's answer: walks along edges whose ends are both nodes."""
    nodes = set(w.ids())
    return _walks([(a, b) for a, b in w.pairs(EDGE) if a in nodes and b in nodes])


def distances(w: World) -> list:
    """Least sum of road weights from START over roads with a weight between nodes (Dijkstra in plain
    Python); START itself at 0."""
    nodes = set(w.ids())
    if START not in nodes:
        return []
    out: dict = {}
    for a, b, weight in w.rows(f"SELECT source_id, target_id, w FROM {ROAD}"):
        if weight is not None and a in nodes and b in nodes:
            out.setdefault(a, []).append((b, weight))
    best, heap = {START: 0.0}, [(0.0, START)]
    while heap:
        d, node = heapq.heappop(heap)
        if d > best[node]:
            continue
        for nxt, weight in out.get(node, ()):
            if d + weight < best.get(nxt, float("inf")):
                best[nxt] = d + weight
                heapq.heappush(heap, (d + weight, nxt))
    return _bag(best.items())


def engine_answers(w: World) -> dict:
    got = {name: view_rows(w, name) for name in VIEWS}
    got[_CLOSURE_VIEW] = _bag(w.rows("SELECT * EXCLUDE (payload) FROM marlo_fivm_view(?)", [_CLOSURE_VIEW]))
    return got


def engine_expected(w: World) -> dict:
    want = {name: scratch_rows(w, name) for name in VIEWS}
    want[_CLOSURE_VIEW] = _bag(closure(w))
    return want


def answers(w: World) -> dict:
    got = engine_answers(w)
    for name, query in w.queries.items():
        got[name] = _bag(query.to_df().itertuples(index=False, name=None))
    return got


def expected(w: World) -> dict:
    want = engine_expected(w)
    reach = closure_of_nodes(w)
    want["reach"] = _bag(reach)
    in_a = {row[0] for row in w.rows(f"SELECT id FROM {NODE} WHERE grp = 'a'")}
    want["reach_a"] = _bag([(a, b) for a, b in reach if b in in_a])
    want["dist"] = distances(w)
    want["near"] = _bag([(i,) for i, d in want["dist"] if d < 6.0])
    stats = f"SELECT grp, min(val), max(val), count(*) FROM {NODE} GROUP BY grp"
    want["stats"] = _bag(w.rows(stats))
    want["big"] = _bag(w.rows(f"SELECT grp, n FROM ({stats}) AS s(grp, lo, hi, n) WHERE hi > 4"))
    return want


# --- the changes -----------------------------------------------------------------------------------------
# Each change writes through one road and returns what it did, for the failure message.


def _value(rng: random.Random) -> int | None:
    return rng.choice((None, rng.randint(0, 9)))


def _weight(rng: random.Random) -> float | None:
    return rng.choice((None, *[float(k) for k in range(1, 9)]))


def _literal_rows(rows: list) -> str:
    return ", ".join(f"({i}, '{g}', {v})" for i, g, v in rows)


def add_nodes(w: World) -> str:
    rng, m, N = w.rng, w.model, w.N
    first = w.new_id()
    rows = [(first + k, rng.choice(GROUPS), rng.randint(0, 9)) for k in range(rng.randint(1, 3))]
    road = rng.choice(("values", "many", "define", "frame", "select", "pass-through"))
    if road == "values":
        marks = ", ".join("(?, ?, ?)" for _ in rows)
        w.con.execute(f"INSERT INTO {w.name(NODE)} (id, grp, val) VALUES {marks}", [v for r in rows for v in r])
    elif road == "many":
        w.con.executemany(f"INSERT INTO {w.name(NODE)} (id, grp, val) VALUES (?, ?, ?)", [list(r) for r in rows])
    elif road == "define":
        m.define(*[N.new(id=i, grp=g, val=v) for i, g, v in rows])
    elif road == "frame":
        frame = m.data(pd.DataFrame(rows, columns=["i", "g", "v"]))
        m.define(N.new(id=frame.i, grp=frame.g, val=frame.v))
    elif road == "select":
        w.con.execute(f"INSERT INTO {w.name(NODE)} (id, grp, val) SELECT * FROM (VALUES {_literal_rows(rows)})")
    else:
        w.con.sql(f"INSERT INTO {w.name(NODE)} (id, grp, val) VALUES {_literal_rows(rows)}")
    return f"add nodes {rows} by {road}"


def change_nodes(w: World) -> str:
    rng, m, N = w.rng, w.model, w.N
    ids = w.ids()
    if not ids:
        return "no node"
    i = rng.choice(ids)
    shape = rng.randrange(8)
    if shape == 0:
        g = rng.choice(GROUPS)
        w.con.execute(f"UPDATE {w.name(NODE)} SET val = val + 1 WHERE grp = ?", [g])
        return f"raise val in {g}"
    if shape == 1:
        v = _value(rng)
        w.con.execute(f"UPDATE {w.name(NODE)} SET val = ? WHERE id = ?", [v, i])
        return f"set val of {i} to {v}"
    if shape == 2:
        g = rng.choice((None, *GROUPS))
        w.con.execute(f"UPDATE {w.name(NODE)} SET grp = ?, val = coalesce(val, 0) + 2 WHERE id = ?", [g, i])
        return f"set grp of {i} to {g}, val up 2"
    if shape == 3:
        g, v = rng.choice(GROUPS), rng.randint(0, 9)
        m.define(N.lookup(id=i).grp(g), N.lookup(id=i).val(v))
        return f"define grp {g} and val {v} of {i}"
    if shape == 4:
        v = rng.randint(0, 9)
        w.con.execute(
            f"INSERT INTO {w.name(NODE)} (id, grp, val) VALUES (?, 'c', ?) "
            "ON CONFLICT (id) DO UPDATE SET val = excluded.val",
            [i, v],
        )
        return f"upsert val {v} of {i}"
    if shape == 5:
        pick = rng.sample(ids, min(len(ids), 2))
        w.con.execute(
            f"UPDATE {w.name(NODE)} SET val = x.v "
            "FROM (SELECT unnest(?::BIGINT[]) AS id, unnest(?::BIGINT[]) AS v) AS x "
            f"WHERE {NODE}.id = x.id",
            [pick, [rng.randint(0, 9) for _ in pick]],
        )
        return f"update val of {pick} from a list"
    if shape == 6:
        n = w.new_id()
        w.con.execute(f"UPDATE {w.name(NODE)} SET id = ? WHERE id = ?", [n, i])
        return f"renumber {i} to {n}"
    g = rng.choice(GROUPS)
    x = N.ref()
    with m.procedure(N.val) as proc:
        proc.assign(x.val(x.val * 2), x.grp == g)
    return f"procedure: val doubled in {g}, others cleared"


def drop_nodes(w: World) -> str:
    rng = w.rng
    ids = w.ids()
    if len(ids) < 3:
        return "too few nodes"
    i = rng.choice(ids)
    shape = rng.randrange(4)
    if shape == 0:
        w.con.execute(f"DELETE FROM {w.name(NODE)} WHERE id = ?", [i])
        return f"drop node {i}"
    if shape == 1:
        v = rng.randint(0, 9)
        w.con.execute(f"DELETE FROM {w.name(NODE)} WHERE val > ?", [v])
        return f"drop nodes with val > {v}"
    if shape == 2:
        g = rng.choice(GROUPS)
        w.con.execute(f"DELETE FROM {w.name(NODE)} WHERE id IN (SELECT source_id FROM {EDGE}) AND grp = ?", [g])
        return f"drop linked nodes of {g}"
    # The same row out and back in.
    row = w.rows(f"SELECT id, grp, val FROM {NODE} WHERE id = ?", [i])[0]
    w.con.execute(f"DELETE FROM {w.name(NODE)} WHERE id = ?", [i])
    w.con.execute(f"INSERT INTO {w.name(NODE)} (id, grp, val) VALUES (?, ?, ?)", list(row))
    return f"drop and re-insert node {row}"


def add_links(w: World) -> str:
    rng, m, N = w.rng, w.model, w.N
    table = rng.choice((EDGE, EDGE, ROAD))
    road = rng.choice(("values", "many", "define", "frame", "select", "pass-through", "ignore", "procedure"))
    # The model's own loaders link stored nodes only.
    pairs = w.new_pairs(table, rng.randint(1, 3), stored_ends=road in ("define", "frame"))
    if not pairs:
        return "no new pair"
    weights = [_weight(rng) for _ in pairs]
    rows = [list(p) + ([wt] if table == ROAD else []) for p, wt in zip(pairs, weights)]
    marks = "(?, ?, ?)" if table == ROAD else "(?, ?)"
    if road == "values":
        w.con.execute(f"INSERT INTO {w.name(table)} VALUES " + ", ".join(marks for _ in rows), sum(rows, []))
    elif road == "many":
        w.con.executemany(f"INSERT INTO {w.name(table)} VALUES {marks}", rows)
    elif road in ("define", "frame") and table == EDGE:
        if road == "define":
            m.define(*[N.lookup(id=a).edge(N.lookup(id=b)) for a, b in pairs])
        else:
            frame = m.data(pd.DataFrame(pairs, columns=["a", "b"]))
            m.define(N.edge(N.lookup(id=frame.a), N.lookup(id=frame.b)))
    elif road == "select" or road in ("define", "frame"):
        literal = ", ".join("(" + ", ".join("NULL" if v is None else str(v) for v in r) + ")" for r in rows)
        w.con.execute(f"INSERT INTO {w.name(table)} SELECT * FROM (VALUES {literal})")
    elif road == "pass-through":
        literal = ", ".join("(" + ", ".join("NULL" if v is None else str(v) for v in r) + ")" for r in rows)
        rng.choice((w.con.sql, w.con.query))(f"INSERT INTO {w.name(table)} VALUES {literal}")
    elif road == "ignore":
        # New rows together with rows the table holds already: only the new ones go in.
        held = [list(p) for p in w.rows(f"SELECT * FROM {table} USING SAMPLE 2 ROWS")]
        w.con.executemany(f"INSERT OR IGNORE INTO {w.name(table)} VALUES {marks}", held + rows)
    elif table == EDGE:
        x, y = N.ref(), N.ref()
        with m.procedure(N.edge) as proc:
            proc.with_arity(0).upsert(x.edge(y), x.road(y))
        return "procedure: every road's pair becomes an edge too"
    else:
        w.con.executemany(f"INSERT INTO {w.name(table)} VALUES {marks}", rows)
    return f"add {table} {rows} by {road}"


def drop_links(w: World) -> str:
    rng, m, N = w.rng, w.model, w.N
    table = rng.choice((EDGE, EDGE, ROAD))
    held = w.pairs(table)
    if not held:
        return f"no {table} pair"
    a, b = rng.choice(held)
    shape = rng.randrange(7)
    if shape == 0:
        w.con.execute(f"DELETE FROM {w.name(table)} WHERE source_id = ? AND target_id = ?", [a, b])
        return f"drop {table} {(a, b)}"
    if shape == 1:
        w.con.execute(f"DELETE FROM {w.name(table)} WHERE source_id >= ?", [a])
        return f"drop {table} from {a} up"
    if shape == 2:
        some = rng.sample(held, min(len(held), 3))
        w.con.executemany(f"DELETE FROM {w.name(table)} WHERE source_id = ? AND target_id = ?", [list(p) for p in some])
        return f"drop {table} {some} by many"
    if shape == 3:
        g = rng.choice(GROUPS)
        w.con.execute(f"DELETE FROM {w.name(table)} WHERE target_id IN (SELECT id FROM {NODE} WHERE grp = ?)", [g])
        return f"drop {table} into {g}"
    if shape == 4:
        free = [c for c in w.ids() if (a, c) not in set(held)]
        if not free:
            return "no free target"
        c = rng.choice(free)
        w.con.execute(f"UPDATE {w.name(table)} SET target_id = ? WHERE source_id = ? AND target_id = ?", [c, a, b])
        return f"move {table} {(a, b)} to {(a, c)}"
    if shape == 5 and table == ROAD:
        wt = _weight(rng)
        w.con.execute(f"UPDATE {w.name(ROAD)} SET w = ? WHERE source_id = ?", [wt, a])
        return f"reweigh roads from {a} to {wt}"
    if shape == 5:
        # Out and back in, the second time as a duplicate that is ignored.
        w.con.execute(f"DELETE FROM {w.name(EDGE)} WHERE source_id = ? AND target_id = ?", [a, b])
        m.define(N.lookup(id=a).edge(N.lookup(id=b)))
        w.con.execute(f"INSERT OR IGNORE INTO {EDGE} VALUES (?, ?)", [a, b])
        return f"drop and define again edge {(a, b)}"
    if rng.random() < 0.3:
        w.con.execute(f"TRUNCATE {w.name(table)}")
        return f"truncate {table}"
    weight = ", w" if table == ROAD else ""
    w.con.execute(
        f"DELETE FROM {w.name(table)} WHERE source_id = {a}; INSERT INTO {w.name(table)} SELECT target_id, "
        f"source_id{weight} FROM {table} WHERE target_id = {b} AND source_id <> target_id ON CONFLICT DO NOTHING"
    )
    return f"script: drop {table} from {a}, reverse those into {b}"


def change_hubs(w: World) -> str:
    """A node joins the subtype or leaves it, or a hub's own value changes."""
    rng, m, Hub = w.rng, w.model, w.Hub
    hubs = [row[0] for row in w.rows(f"SELECT id FROM {HUB} ORDER BY id")]
    others = [i for i in w.ids() if i not in hubs]
    shape = rng.randrange(4)
    if shape == 0 and others:
        i, v = rng.choice(others), _value(rng)
        m.define(Hub.new(id=i) if v is None else Hub.new(id=i, val=v))
        return f"define hub {i} with {v}"
    if shape == 1 and others:
        i = rng.choice(others)
        w.con.execute(f"INSERT INTO {w.name(HUB)} (id, val) SELECT id, val FROM {NODE} WHERE id = ?", [i])
        return f"hub {i} from its node"
    if shape == 2 and hubs:
        i, v = rng.choice(hubs), rng.randint(0, 9)
        m.define(Hub.lookup(id=i).val(v))
        return f"define val {v} of hub {i}"
    if hubs:
        i = rng.choice(hubs)
        w.con.execute(f"DELETE FROM {w.name(HUB)} WHERE id = ?", [i])
        return f"drop hub {i}"
    return "no hub change"


def solve(w: World) -> str:
    """The solver writes its answer into every node's x: the most each may take, at most `bound`."""
    from tolvin_duckdb.reasoners import prescriptive

    bound = w.rng.randint(0, 4)
    problem = prescriptive.Problem(w.model)
    problem.solve_for(w.N.x, type="int", lower=0, upper=bound)
    problem.maximize(agg.sum(w.N.x))
    problem.solve()
    return f"solve x up to {bound}"


CHANGES = (add_nodes, change_nodes, drop_nodes, add_links, add_links, drop_links, drop_links, change_hubs, solve)


def _begin(w: World) -> str:
    how = w.rng.choice(("sql", "method"))
    if how == "sql":
        w.con.execute("BEGIN TRANSACTION")
    else:
        w.con.begin()
    return how


def _end(w: World, commit: bool, how: str) -> None:
    if how == "sql":
        w.con.execute("COMMIT" if commit else "ROLLBACK")
    elif commit:
        w.con.commit()
    else:
        w.con.rollback()


def _step(w: World) -> None:
    rng = w.rng
    shape = rng.choices(("transaction", "deferred", "one"), weights=(3, 1, 6))[0]
    if shape == "one":
        w.history.append(rng.choice(CHANGES)(w))
        return
    if shape == "deferred":
        with w.model.deferred_evaluation():
            w.history += ["[deferred] " + rng.choice(CHANGES)(w) for _ in range(2)]
        return
    how = _begin(w)
    # A solve settles the rules first, which is refused inside a transaction that wrote: none inside one.
    w.history += ["[in transaction] " + rng.choice(CHANGES[:-1])(w) for _ in range(rng.randint(1, 3))]
    # The engine's views read inside the transaction see its writes (a rule's question would be refused).
    got, want = engine_answers(w), engine_expected(w)
    assert got == want, " ; ".join(w.history) + " ; asked inside the transaction"
    commit = rng.random() < 0.5
    _end(w, commit, how)
    w.history.append(("commit" if commit else "rollback") + f" ({how})")


def _differences(w: World) -> dict:
    got, want = answers(w), expected(w)
    return {name: (got[name], want[name]) for name in want if got[name] != want[name]}


STEPS = 7


@pytest.mark.parametrize("seed", range(3))
def test_every_view_is_its_query_again_after_each_change(seed):
    w = build(seed)
    assert _differences(w) == {}, "first answer"
    for _ in range(STEPS):
        _step(w)
        differences = _differences(w)
        assert differences == {}, " ; ".join(w.history)


# --- the bridged distances where the roads or the start are not all nodes --------------------------------


def _distance_model(semiring: Any = TROPICAL, seed: float = 0.0) -> tuple:
    m = tolvin_duckdb.Model()
    m.enable_fivm_bridge = True
    N = m.Concept("Node", identify_by={"id": Integer})
    N.dist = m.Property(f"{N} lies at {Float:dist}")
    N.road = m.Relationship(f"{N} has a road to {N}")
    weight = m.Property(f"{N} weighs {Float:w}")
    weight.source_concept_name = "road"
    m.con.execute(f"ALTER TABLE {ROAD} ADD COLUMN w DOUBLE")
    N.properties["dist"].semiring = semiring
    x = N.ref()
    m.where(x.id == START).define(x.dist(seed))
    x, y = N.ref(), N.ref()
    m.where(x.road(y)).define(y.dist(x.dist + PropertyReference(x, "w", weight)))
    query = m.where(N.dist >= 0).select(N.id, N.dist)
    return m, lambda: sorted(query.to_df().itertuples(index=False, name=None))


# (writes after the first answer, the distances then). Nodes 1 to 4; roads 1 -2-> 2 -1-> 3, 1 -9-> 3 and
# 3 -1-> 9 -1-> 4 through 9, which is no node: 4 is not reached.
_NOT_ALL_NODES = {
    "a road through a key with no node": ([], [(1, 0.0), (2, 2.0), (3, 3.0)]),
    "the node of that key stored later": (
        ["INSERT INTO node (id) VALUES (9)"],
        [(1, 0.0), (2, 2.0), (3, 3.0), (4, 5.0), (9, 4.0)],
    ),
    "a node on the way deleted": (["DELETE FROM node WHERE id = 2"], [(1, 0.0), (3, 9.0)]),
    # The renumbered row (7, 2.0) is a row the user wrote: its distance is stored, as on the rules' road.
    "a node on the way renumbered": (["UPDATE node SET id = 7 WHERE id = 2"], [(1, 0.0), (3, 9.0), (7, 2.0)]),
    "the start deleted": (["DELETE FROM node WHERE id = 1"], []),
    "the start deleted and stored again by a select": (
        ["DELETE FROM node WHERE id = 1", "INSERT INTO node (id) SELECT 1"],
        [(1, 0.0), (2, 2.0), (3, 3.0)],
    ),
}


# The same roads under the sum of products from a seed of 1 at node 1: 3 is reached as 2 * 1 + 9.
_PATH_SUMS = {
    "sums, a road through a key with no node": ([], [(1, 1.0), (2, 2.0), (3, 11.0)]),
    "sums, the start deleted": (["DELETE FROM node WHERE id = 1"], []),
}
_WALK_CASES = [(TROPICAL, 0.0, *case) for case in _NOT_ALL_NODES.values()] + [
    (REAL, 1.0, *case) for case in _PATH_SUMS.values()
]


@pytest.mark.parametrize("semiring, seed, writes, values", _WALK_CASES, ids=[*_NOT_ALL_NODES, *_PATH_SUMS])
def test_bridged_distances_walk_only_between_nodes_from_a_stored_start(semiring, seed, writes, values):
    m, answer = _distance_model(semiring, seed)
    m.con.execute("INSERT INTO node (id) VALUES (1), (2), (3), (4)")
    m.con.execute(f"INSERT INTO {ROAD} VALUES (1, 2, 2.0), (2, 3, 1.0), (1, 3, 9.0), (3, 9, 1.0), (9, 4, 1.0)")
    answer()
    for write in writes:
        m.con.execute(write)
    assert answer() == values


# --- a write that an engine statement after it must not spoil ---------------------------------------------


@pytest.mark.parametrize("with_view", [False, True], ids=["no view", "a view over the table"])
def test_an_insert_select_of_two_columns_with_a_parameter_keeps_the_transaction(with_view):
    """The proxy announces the pairs of a two-column `INSERT ... SELECT` to the engine's edge cache by selecting
    them again from the statement's FROM text; that text's `?` went without the statement's parameters, the
    announcement failed, and the failure aborted the caller's open transaction: the insert seemed to succeed
    and every later statement of the transaction was refused."""
    m = tolvin_duckdb.Model()
    N = m.Concept("Node", identify_by={"id": Integer})
    N.val = m.Property(f"{N} has {Integer:val}")
    Hub = m.Concept("Hub", extends=[N])
    m.con.execute(f"INSERT INTO {NODE} (id, val) VALUES (1, 3), (2, 4), (3, 5)")
    sql = f"SELECT h.id, h.val AS own, n.val FROM {HUB} AS h LEFT JOIN {NODE} AS n ON n.id = h.id"
    if with_view:
        m.con.execute("SELECT marlo_create_incremental_view('__fivm__h', ?, 'boolean')", [sql]).fetchall()
        fivm_bulk_load(m.con, "__fivm__h", NODE)
    m.con.execute("BEGIN TRANSACTION")
    m.con.execute(f"INSERT INTO {HUB} (id, val) SELECT id, val FROM {NODE} WHERE id >= ? AND val < ?", [2, 5])
    m.con.execute(f"INSERT INTO {HUB} (id, val) VALUES (3, 1)")
    m.con.execute("COMMIT")
    assert m.con.execute(f"SELECT id, val FROM {HUB} ORDER BY id").fetchall() == [(2, 4), (3, 1)]
    if with_view:
        assert sorted(m.con.execute("SELECT * EXCLUDE (payload) FROM marlo_fivm_view('__fivm__h')").fetchall()) == [
            (2, 4, 4),
            (3, 1, 5),
        ]


# --- statement spellings the proxy must recognise as writes ------------------------------------------------

# (statements after the first answer; the edges the table then holds). Edges 1 -> 2 -> 3 to start with.
_SPELLINGS = {
    "a name with its catalog": ([f"INSERT INTO memory.main.{EDGE} VALUES (3, 4)"], [(1, 2), (2, 3), (3, 4)]),
    "an update with its catalog": (
        [f"UPDATE memory.main.{EDGE} SET target_id = 4 WHERE source_id = 2"],
        [(1, 2), (2, 4)],
    ),
    "a comment inside a delete": ([f"/* a */ DELETE /* b */ FROM {EDGE} WHERE source_id = 1"], [(2, 3)]),
    "a comment inside an insert": ([f"INSERT -- one more\n INTO {EDGE} VALUES (3, 1)"], [(1, 2), (2, 3), (3, 1)]),
    "rows copied from a file": (
        [
            "COPY (SELECT 3 AS a, 4 AS b UNION ALL SELECT 4, 1) TO '{csv}' (HEADER)",
            f"COPY {EDGE} FROM '{{csv}}' (HEADER)",
        ],
        [(1, 2), (2, 3), (3, 4), (4, 1)],
    ),
}


@pytest.mark.parametrize("writes, edges", list(_SPELLINGS.values()), ids=list(_SPELLINGS))
def test_every_spelling_of_a_write_reaches_the_views_and_the_rules(tmp_path, writes, edges):
    m = tolvin_duckdb.Model()
    N = m.Concept("Node", identify_by={"id": Integer})
    N.edge = m.Relationship(f"{N} links to {N}")
    N.reach = m.Relationship(f"{N} reaches {N}")
    m.con.execute(f"INSERT INTO {NODE} (id) VALUES (1), (2), (3), (4)")
    m.con.execute(f"INSERT INTO {EDGE} VALUES (1, 2), (2, 3)")
    sql = f"SELECT e.source_id, count(*) AS n FROM {EDGE} AS e JOIN {NODE} AS n ON n.id = e.target_id GROUP BY ALL"
    m.con.execute("SELECT marlo_create_incremental_view('__fivm__out', ?, 'boolean')", [sql]).fetchall()
    for table in (EDGE, NODE):
        fivm_bulk_load(m.con, "__fivm__out", table)
    x, y, z = N.ref(), N.ref(), N.ref()
    m.where(x.edge(y)).define(x.reach(y))
    m.where(x.reach(y), y.edge(z)).define(x.reach(z))
    a, b = N.ref(), N.ref()
    reach = m.where(a.reach(b)).select(a.id, b.id)
    assert normalize(list(reach.to_df().itertuples(index=False, name=None))) == normalize(_walks([(1, 2), (2, 3)]))
    for write in writes:
        m.con.execute(write.format(csv=tmp_path / "rows.csv"))
    assert sorted(m.con.execute(f"SELECT source_id, target_id FROM {EDGE}").fetchall()) == edges
    view = m.con.execute("SELECT * EXCLUDE (payload) FROM marlo_fivm_view('__fivm__out')").fetchall()
    assert sorted(view) == sorted(m.con.execute(sql).fetchall())
    assert normalize(list(reach.to_df().itertuples(index=False, name=None))) == normalize(_walks(edges))


# --- a table without a key, holding a row twice ----------------------------------------------------------

# (a write after rows (1, 1) twice, (2, 1) and (3, NULL); the rows the table then holds).
_COPIES = {
    "one copy deleted": (
        "DELETE FROM t WHERE rowid = (SELECT min(rowid) FROM t WHERE a = 1)",
        [(1, 1), (2, 1), (3, None)],
    ),
    "one copy updated": (
        "UPDATE t SET b = 5 WHERE rowid = (SELECT min(rowid) FROM t WHERE a = 1)",
        [(1, 1), (1, 5), (2, 1), (3, None)],
    ),
    "one copy deleted in a transaction": (
        "BEGIN TRANSACTION; DELETE FROM t WHERE rowid = (SELECT min(rowid) FROM t WHERE a = 1); COMMIT",
        [(1, 1), (2, 1), (3, None)],
    ),
    "both copies deleted": ("DELETE FROM t WHERE a = 1", [(2, 1), (3, None)]),
    "a row with a NULL deleted": ("DELETE FROM t WHERE b IS NULL", [(1, 1), (1, 1), (2, 1)]),
}


@pytest.mark.parametrize("write, held", list(_COPIES.values()), ids=list(_COPIES))
def test_a_row_the_table_still_holds_a_copy_of_stays_in_the_view(write, held):
    """A Boolean view holds each distinct row of a table once; deleting or changing one of two equal rows took
    the row out of the view although the other copy stayed in the table."""
    m = tolvin_duckdb.Model()
    m.con.execute("CREATE TABLE t (a INTEGER, b INTEGER)")
    sql = "SELECT a, b FROM t WHERE a < 3 OR b IS NULL"
    m.con.execute("SELECT marlo_create_incremental_view('__fivm__t', ?, 'boolean')", [sql]).fetchall()
    m.con.execute("INSERT INTO t VALUES (1, 1), (1, 1), (2, 1), (3, NULL)")
    for statement in write.split("; "):
        m.con.execute(statement)
    assert sorted(m.con.execute("SELECT * FROM t").fetchall(), key=repr) == sorted(held, key=repr)
    view = m.con.execute("SELECT * EXCLUDE (payload) FROM marlo_fivm_view('__fivm__t')").fetchall()
    assert sorted(view, key=repr) == sorted(set(held), key=repr)


@pytest.mark.parametrize(
    "write",
    [
        "UPDATE t SET b = 5 WHERE rowid = (SELECT min(rowid) FROM t WHERE a = 1)",
        "UPDATE t SET b = b WHERE rowid = (SELECT min(rowid) FROM t WHERE a = 1)",
        "UPDATE t SET a = 2 WHERE rowid = (SELECT min(rowid) FROM t WHERE a = 1)",
    ],
    ids=["changed", "unchanged", "onto another row"],
)
def test_one_copy_updated_counts_once_in_a_bag_view(write):
    """Updating one of two equal rows sent the view the table whole (the removed row's copy stays) and then the
    new row again: a view counting each copy held the new row twice, and a later delete left it there."""
    m = tolvin_duckdb.Model()
    m.con.execute("CREATE TABLE t (a INTEGER, b INTEGER)")
    for name, semiring in (("__fivm__bag", "natural"), ("__fivm__set", "boolean")):
        m.con.execute("SELECT marlo_create_incremental_view(?, 'SELECT a, b FROM t', ?)", [name, semiring]).fetchall()
    m.con.execute("INSERT INTO t VALUES (1, 1), (1, 1), (2, 1)")
    m.con.execute(write)
    for step in ("after the update", "after a delete"):
        bag = m.con.execute("SELECT a, b, count(*)::DOUBLE FROM t GROUP BY ALL").fetchall()
        assert sorted(m.con.execute("SELECT * FROM marlo_fivm_view('__fivm__bag')").fetchall()) == sorted(bag), step
        distinct = m.con.execute("SELECT DISTINCT a, b FROM t").fetchall()
        view = m.con.execute("SELECT * EXCLUDE (payload) FROM marlo_fivm_view('__fivm__set')").fetchall()
        assert sorted(view) == sorted(distinct), step
        m.con.execute("DELETE FROM t WHERE rowid = (SELECT max(rowid) FROM t WHERE a = 1 OR b = 5)")


@pytest.mark.parametrize(
    "make_again",
    [["CREATE OR REPLACE TABLE t (a INTEGER, b INTEGER)"], ["DROP TABLE t", "CREATE TABLE t (a INTEGER, b INTEGER)"]],
    ids=["replaced", "dropped and made"],
)
def test_a_table_made_again_without_its_key_keeps_the_copies_check(make_again):
    """Whether the table has a key is read once per shape of the table: made again without its key, one of two
    equal rows deleted must leave the row in the view."""
    m = tolvin_duckdb.Model()
    m.con.execute("CREATE TABLE t (a INTEGER PRIMARY KEY, b INTEGER)")
    m.con.execute("SELECT marlo_create_incremental_view('__fivm__t', 'SELECT a, b FROM t', 'boolean')").fetchall()
    m.con.execute("INSERT INTO t VALUES (1, 1), (2, 1)")
    m.con.execute("DELETE FROM t WHERE a = 2")
    for statement in make_again:
        m.con.execute(statement)
    m.con.execute("INSERT INTO t VALUES (1, 1), (1, 1), (2, 1)")
    m.con.execute("DELETE FROM t WHERE rowid = (SELECT min(rowid) FROM t WHERE a = 1)")
    held = [(1, 1), (2, 1)]
    assert sorted(m.con.execute("SELECT * FROM t").fetchall()) == held
    view = m.con.execute("SELECT * EXCLUDE (payload) FROM marlo_fivm_view('__fivm__t')").fetchall()
    assert sorted(view) == sorted(set(held))


def test_a_text_that_spells_null_stays_a_text_in_the_views():
    """The engine read the value text 'NULL' as a missing value in every column, so a stored string 'NULL'
    reached its views as NULL."""
    m = tolvin_duckdb.Model()
    m.con.execute("CREATE TABLE v (k INTEGER PRIMARY KEY, s VARCHAR)")
    sql = "SELECT k, s, s IS NULL AS missing FROM v"
    m.con.execute("SELECT marlo_create_incremental_view('__fivm__v', ?, 'boolean')", [sql]).fetchall()
    m.con.execute("INSERT INTO v VALUES (1, 'NULL'), (2, NULL), (3, 'None')")
    m.con.execute("INSERT INTO v SELECT 4, 'NULL'")
    m.con.executemany("INSERT INTO v VALUES (?, ?)", [[5, "NULL"], [6, None]])
    view = m.con.execute("SELECT * EXCLUDE (payload) FROM marlo_fivm_view('__fivm__v')").fetchall()
    assert sorted(view) == [
        (1, "NULL", False), (2, None, True), (3, "None", False), (4, "NULL", False), (5, "NULL", False), (6, None, True)
    ]


@pytest.mark.parametrize("bridged", [False, True], ids=["rules", "bridged"])
def test_a_closure_over_a_subtype_walks_through_its_members_only(bridged):
    """Links among hubs, a subtype of nodes: a hub that leaves the subtype (its node stays) ends the walks
    through it, and coming back restores them, whether the rules or the bridged view keep the closure."""
    m = tolvin_duckdb.Model()
    m.enable_fivm_bridge = bridged
    N = m.Concept("Node", identify_by={"id": Integer})
    H = m.Concept("Hub", extends=[N])
    H.link = m.Relationship(f"{H} links to {H}")
    H.reach = m.Relationship(f"{H} reaches {H}")
    x, y, z = H.ref(), H.ref(), H.ref()
    m.where(x.link(y)).define(x.reach(y))
    m.where(x.reach(y), y.link(z)).define(x.reach(z))
    m.define(*[H.new(id=i) for i in (1, 2, 3, 4)])
    links = [(1, 2), (2, 3), (3, 4), (4, 2)]
    m.con.execute("INSERT INTO rel_hub_link_hub VALUES " + ", ".join(map(str, links)))
    a, b = H.ref(), H.ref()
    query = m.where(a.reach(b)).select(a.id, b.id)

    def answer() -> list:
        return normalize(list(query.to_df().itertuples(index=False, name=None)))

    assert answer() == normalize(_walks(links))
    m.con.execute(f"DELETE FROM {HUB} WHERE id = 3")
    assert answer() == normalize(_walks([(p, q) for p, q in links if 3 not in (p, q)]))
    m.con.execute(f"INSERT INTO {HUB} (id) VALUES (3)")
    assert answer() == normalize(_walks(links))


def test_list_and_struct_values_reach_the_views_as_they_are_stored():
    """A list or struct was sent to a view as the host's text of it ("[None]", "['a']"), which the engine
    cast back to another value or could not cast at all; the view then failed on every read."""
    m = tolvin_duckdb.Model()
    m.con.execute("CREATE TABLE v (k INTEGER PRIMARY KEY, n INTEGER[], s VARCHAR[], p STRUCT(a INTEGER[], b VARCHAR))")
    sql = "SELECT k, n, s, p, len(s) AS m FROM v"
    m.con.execute("INSERT INTO v VALUES (1, [1, NULL], ['it''s', 'a, b', NULL, 'NULL'], {'a': [NULL], 'b': 'x]'})")
    m.con.execute("SELECT marlo_create_incremental_view('__fivm__v', ?, 'boolean')", [sql]).fetchall()
    fivm_bulk_load(m.con, "__fivm__v", "v")
    m.con.execute("INSERT INTO v VALUES (2, [NULL], ['\\\\', '{z}'], NULL), (3, [], [], {'a': [], 'b': NULL})")
    m.con.execute("UPDATE v SET n = [7] WHERE k = 1")
    m.con.execute("DELETE FROM v WHERE k = 3")

    def rows(text: str) -> list:
        return sorted(m.con.execute(text).fetchall(), key=repr)

    assert rows("SELECT * EXCLUDE (payload) FROM marlo_fivm_view('__fivm__v')") == rows(sql)
    assert len(rows(sql)) == 2
