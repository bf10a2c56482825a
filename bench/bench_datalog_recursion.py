"""Recursive rules through the model against DuckDB's own recursive query on the same tables, in one run.

Each workload loads a graph into a model, states its rules with `where(...).define(...)`, and times what a user
pays for the rules to be evaluated (a settle after a data change, or a query that binds a source): the first
evaluation on fresh tables, which writes every derived row, and the evaluation after one new edge, which writes what
changed. Then it times the recursive query a user would otherwise write by hand (WITH RECURSIVE, USING KEY for the
minimum), run on the model's own DuckDB connection over the same tables. It prints the medians and the ratios
rules / DuckDB, and checks that the answers agree with each other and, where it is cheap enough, with networkx or
scipy (the reference answer is taken before the new edges).

Workloads: transitive closure of random graphs (n nodes, n edges) and of chains; the closure asked from one source
(a query binding the source's id, which Magic Sets narrow); shortest distances from one source (the MIN semiring),
kept in a property and, on the SQL rounds, in a valued relationship (with the rounds' count and cost); entities
created from entities on the SQL rounds (rounds and their cost);
one edge inserted into and deleted from a maintained closure (the rules' own, kept in memory between evaluations,
and one kept as an incremental view), against computing it from scratch (the update is the settle that evaluates
the rules; a query reading the closure afterwards is timed apart); and how long a diverging rule under the
REAL semiring takes to be reported, and what the next statement then pays; and a summed value over an acyclic
graph (how much of a walk reaches each node) on SQL rounds only, against plain Python (`--summed-rounds` picks
naive or semi-naive rounds; 'auto' runs the naive ones).

The floor (`--only floor`) is the first evaluation of the closure on 1,000 nodes and edges timed paired with the
recursive query (the two alternating within each run), reported as the median of the runs' ratios.

Run: python bench/bench_datalog_recursion.py [--quick] [--runs N] [--only NAME[,NAME...]] [--side rules|duckdb]
    [--view-edges N] [--summed-rounds auto|naive|semi_naive] [--threads N]
`--side` times one side only (for timing the two sides as separate processes).
"""
from __future__ import annotations

import argparse
import random
import statistics
import sys
import time
from typing import Callable

import duckdb

import tolvin_duckdb as td
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Float, Integer

try:  # reference answers; the timings do not need them
    import networkx
except ImportError:  # pragma: no cover
    networkx = None
try:
    import numpy
    from scipy.sparse import csr_matrix
    from scipy.sparse.csgraph import dijkstra
except ImportError:  # pragma: no cover
    dijkstra = None


def quiet_model() -> td.Model:
    """A model whose loading message does not clutter the report."""
    import contextlib
    import io

    with contextlib.redirect_stdout(io.StringIO()):
        return td.Model()


def random_edges(nodes: int, edges: int, seed: int) -> list[tuple[int, int]]:
    rng = random.Random(seed)
    return sorted({(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(edges)})


def chain_edges(edges: int) -> list[tuple[int, int]]:
    return [(i, i + 1) for i in range(edges)]


def raw(model: td.Model) -> duckdb.DuckDBPyConnection:
    """The model's own DuckDB connection, without the proxy's settling."""
    return model.con._con


def load(model: td.Model, table: str, rows: list[tuple], columns: str) -> None:
    import pandas

    frame = pandas.DataFrame(rows, columns=[c.strip() for c in columns.split(",")])
    con = raw(model)
    con.register("__bench_rows", frame)
    con.execute(f"INSERT INTO {table} ({columns}) SELECT {columns} FROM __bench_rows")
    con.unregister("__bench_rows")


class Closure:
    """reach is the transitive closure of edge."""

    def __init__(self, edges: list[tuple[int, int]], nodes: int, fivm: bool = False) -> None:
        self.edges, self.nodes = edges, nodes
        m = self.model = quiet_model()
        if fivm:
            m.enable_fivm_bridge = True
        Node = self.Node = m.Concept("Node", identify_by={"id": Integer})
        Node.edge = m.Relationship(f"{Node} links to {Node}")
        Node.reach = m.Relationship(f"{Node} reaches {Node}")
        self.edge_table = Node.properties["edge"].mapped_to.table_name
        self.reach_table = Node.properties["reach"].mapped_to.table_name
        raw(m).execute(f"INSERT INTO node (id) SELECT range FROM range({nodes})")
        load(m, self.edge_table, edges, "source_id, target_id")
        x, y, z = Node.ref(), Node.ref(), Node.ref()
        m.where(x.edge(y)).define(x.reach(y))
        m.where(x.reach(y), y.edge(z)).define(x.reach(z))

    def evaluate(self) -> None:
        self.model.datalog_dirty = True
        self.model.flush_and_evaluate()

    def add_edge(self, rng: random.Random) -> None:
        a, b = rng.randrange(self.nodes), rng.randrange(self.nodes)
        raw(self.model).execute(f"INSERT OR IGNORE INTO {self.edge_table} VALUES ({a}, {b})")

    def answer(self) -> tuple:
        return raw(self.model).execute(
            f"SELECT count(*), sum(source_id), sum(target_id) FROM {self.reach_table}"
        ).fetchone()

    def duckdb_sql(self) -> str:
        e = self.edge_table
        return (
            f"WITH RECURSIVE r(s, d) AS (SELECT source_id, target_id FROM {e} UNION "
            f"SELECT r.s, e.target_id FROM r JOIN {e} AS e ON r.d = e.source_id) "
            "SELECT count(*), sum(s), sum(d) FROM r"
        )

    def reference(self) -> tuple | None:
        if networkx is None or len(self.edges) > 20000:
            return None
        graph = networkx.DiGraph(self.edges)
        count = total_s = total_d = 0
        for source in graph.nodes:
            reached = networkx.descendants(graph, source)
            if any(source in graph.successors(t) for t in reached | {source}):
                reached = reached | {source}
            count += len(reached)
            total_s += source * len(reached)
            total_d += sum(reached)
        return (count, total_s, total_d)


class OneSource(Closure):
    """The closure asked from one source by a query that binds the source's id."""

    source = 0

    def evaluate(self) -> None:
        self.model.datalog_dirty = True
        x, y = self.Node.ref(), self.Node.ref()
        frame = self.model.where(x.id == self.source, x.reach(y)).select(agg.count(y).alias("n")).to_df()
        self.count = int(frame.iloc[0, 0])

    def answer(self) -> tuple:
        return (self.count,)

    def duckdb_sql(self) -> str:
        e = self.edge_table
        return (
            f"WITH RECURSIVE r(d) AS (SELECT target_id FROM {e} WHERE source_id = {self.source} UNION "
            f"SELECT e.target_id FROM r JOIN {e} AS e ON r.d = e.source_id) SELECT count(*) FROM r"
        )

    def reference(self) -> tuple | None:
        if networkx is None:
            return None
        graph = networkx.DiGraph(self.edges)
        return (len(networkx.descendants(graph, self.source)),) if self.source in graph else (0,)


def road_model(edges: list[tuple[int, int, float]], nodes: int, value: str) -> tuple:
    """A model of `nodes` nodes joined by weighted roads, with a Float property `value` for rules to derive;
    answers the model, its concept and the roads' table."""
    m = quiet_model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.road = m.Relationship(f"{Node} road to {Node} with {Float:w}")
    setattr(Node, value, m.Property(f"{Node} has {Float:{value}}"))
    table = Node.properties["road"].mapped_to.table_name
    raw(m).execute(f"INSERT INTO node (id) SELECT range FROM range({nodes})")
    load(m, table, edges, "source_id, target_id, w")
    return m, Node, table


class Shortest:
    """dist(0) = 0; dist(y) = min(dist(x) + w) over road(x, y, w)."""

    def __init__(self, edges: list[tuple[int, int]], nodes: int, seed: int) -> None:
        rng = random.Random(seed)
        self.edges = [(a, b, round(rng.uniform(1, 10), 3)) for a, b in edges]
        self.nodes = nodes
        m, Node, self.road_table = road_model(self.edges, nodes, "dist")
        self.model, self.Node = m, Node
        self.rules()

    def rules(self) -> None:
        m, Node = self.model, self.Node
        x = Node.ref()
        m.where(x.id == 0).define(x.dist(0.0))
        x, y, w = Node.ref(), Node.ref(), Float.ref()
        m.where(x.road(y, w)).define(y.dist(AggregateExpression("MIN", x.dist + w)))

    def evaluate(self) -> None:
        self.model.datalog_dirty = True
        self.model.flush_and_evaluate()

    def add_edge(self, rng: random.Random) -> None:
        a, b = rng.randrange(self.nodes), rng.randrange(self.nodes)
        raw(self.model).execute(f"INSERT OR IGNORE INTO {self.road_table} VALUES ({a}, {b}, {rng.uniform(1, 10)})")

    def answer(self) -> tuple:
        count, total = raw(self.model).execute("SELECT count(dist), sum(dist) FROM node").fetchone()
        return (count, round(total or 0.0, 3))

    def duckdb_sql(self) -> str:
        e = self.road_table
        return (
            "WITH RECURSIVE d(node, dist) USING KEY (node) AS (SELECT 0::BIGINT, 0.0::DOUBLE UNION "
            f"SELECT e.target_id, min(d.dist + e.w) FROM d JOIN {e} AS e ON d.node = e.source_id "
            "LEFT JOIN recurring.d AS old ON old.node = e.target_id GROUP BY e.target_id "
            "HAVING min(d.dist + e.w) < coalesce(min(old.dist), 'infinity'::DOUBLE)) "
            "SELECT count(dist), round(sum(dist), 3) FROM d"
        )

    def reference(self) -> tuple | None:
        if dijkstra is None:
            return None
        best: dict[tuple[int, int], float] = {}
        for a, b, w in self.edges:
            best[(a, b)] = min(w, best.get((a, b), w))
        rows, cols = zip(*best) if best else ((), ())
        matrix = csr_matrix((list(best.values()), (rows, cols)), shape=(self.nodes, self.nodes))
        dist = dijkstra(matrix, indices=0)
        finite = dist[numpy.isfinite(dist)]
        return (len(finite), round(float(finite.sum()), 3))


class ShortestKept(Shortest):
    """best(0, y) = min(best(0, x) + w) over road(x, y, w): the distances kept in a valued relationship, on the
    engine's SQL rounds (the in-memory road is turned off)."""

    def rules(self) -> None:
        m, Node = self.model, self.Node
        Node.best = m.Relationship(f"{Node} reaches {Node} within {Float:d}")
        self.best_table = Node.properties["best"].mapped_to.table_name
        raw(m).execute("SET marlo_datalog_in_memory = false")
        x, y, z, w, d = Node.ref(), Node.ref(), Node.ref(), Float.ref(), Float.ref()
        m.where(x.id == 0, x.road(y, w)).define(x.best(y, agg.min(w)))
        m.where(x.best(y, d), y.road(z, w)).define(x.best(z, agg.min(d + w)))

    def answer(self) -> tuple:
        # the source itself counts only when a cycle leads back to it; the reference gives it 0
        count, total = raw(self.model).execute(
            f"SELECT count(d), sum(d) FROM {self.best_table} WHERE target_id <> 0"
        ).fetchone()
        return (count + 1, round(total or 0.0, 3))

    def rounds(self) -> int:
        return int(raw(self.model).execute("SELECT rounds FROM marlo_datalog_last_evaluation()").fetchall()[-1][0])


class WalkMass:
    """mass(0) = 1; mass(y) = sum of mass(x) * w over road(x, y, w): how much of a walk from 0 reaches each node of
    an acyclic graph, each node splitting what reaches it between its two roads. A summed (REAL semiring) value,
    evaluated by SQL rounds only (`SET marlo_datalog_in_memory = false`); it needs a round per edge of the longest
    path from 0."""

    def __init__(self, nodes: int, seed: int, summed_rounds: str = "auto") -> None:
        rng = random.Random(seed)
        roads = {}
        for a in range(nodes - 1):
            for b in rng.sample(range(a + 1, min(nodes, a + 60)), min(2, nodes - 1 - a)):
                roads[(a, b)] = 0.5
        self.edges = sorted((a, b, w) for (a, b), w in roads.items())
        self.nodes = nodes
        m, Node, self.road_table = road_model(self.edges, nodes, "mass")
        self.model, self.Node = m, Node
        raw(m).execute("SET marlo_datalog_in_memory = false")
        raw(m).execute(f"SET marlo_datalog_summed_rounds = '{summed_rounds}'")
        x = Node.ref()
        m.where(x.id == 0).define(x.mass(1.0))
        x, y, w = Node.ref(), Node.ref(), Float.ref()
        m.where(x.road(y, w)).define(y.mass(AggregateExpression("SUM", x.mass * w)))

    def evaluate(self) -> None:
        self.model.datalog_dirty = True
        self.model.flush_and_evaluate()

    def answer(self) -> tuple:
        count, total = raw(self.model).execute("SELECT count(mass), sum(mass) FROM node").fetchone()
        return (count, round(total or 0.0, 6))

    def rounds(self) -> str:
        return raw(self.model).execute("SELECT max(rounds) FROM marlo_datalog_last_evaluation()").fetchone()[0]

    def reference(self) -> tuple | None:
        mass = {0: 1.0}
        for a, b, w in self.edges:  # sorted by source: a topological order
            if a in mass:
                mass[b] = mass.get(b, 0.0) + mass[a] * w
        return (len(mass), round(sum(mass.values()), 6))


def walk_mass(nodes: int, runs: int, summed_rounds: str) -> None:
    """The summed value's SQL rounds (naive or semi-naive as `summed_rounds` says): one evaluation, its rounds, and
    the answer against plain Python."""
    times, workload = [], None
    for _ in range(runs):
        workload = WalkMass(nodes, seed=nodes, summed_rounds=summed_rounds)
        start = time.perf_counter()
        workload.evaluate()
        times.append(time.perf_counter() - start)
    seconds = statistics.median(times)
    rounds = workload.rounds()
    # The REAL semiring's rounds stop once no value moves by more than 1e-06; the sums here are exact.
    (count, total), (ref_count, ref_total) = workload.answer(), workload.reference()
    check = f"reference {ref_count} nodes, {ref_total} (exact; {abs(total - ref_total) / ref_total:.2%} apart)"
    print(f"{'walk mass ' + str(nodes) + ', ' + summed_rounds:<28} {seconds:8.3f} s   rounds {rounds:>5}   "
          f"{seconds / int(rounds) * 1000:7.2f} ms a round   answer {workload.answer()} {check}", flush=True)


def median_time(action: Callable[[], object], runs: int) -> float:
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def compare(name: str, make: Callable[[], object], runs: int, side: str | None) -> None:
    """Rules: the first evaluation on fresh tables (a new workload per run), then re-evaluations each after one
    new edge; DuckDB: its recursive query on the same tables."""
    first_s = change_s = duckdb_s = float("nan")
    rules_answer = duckdb_answer = None
    workload = None
    if side in (None, "rules"):
        firsts = []
        for _ in range(runs):
            workload = make()
            start = time.perf_counter()
            workload.evaluate()
            firsts.append(time.perf_counter() - start)
        first_s = statistics.median(firsts)
        rules_answer = workload.answer()
        if hasattr(workload, "rounds"):
            rounds = workload.rounds()
            print(f"{name:<24} first evaluation: {rounds} SQL rounds, {first_s / rounds * 1000:.2f} ms a round",
                  flush=True)
    else:
        workload = make()
    if side in (None, "duckdb"):
        con = raw(workload.model)
        sql = workload.duckdb_sql()
        duckdb_s = median_time(lambda: con.execute(sql).fetchall(), runs)
        duckdb_answer = con.execute(sql).fetchone()
    checks = []
    if rules_answer is not None and duckdb_answer is not None:
        checks.append("= duckdb" if tuple(rules_answer) == tuple(duckdb_answer) else f"!= duckdb {duckdb_answer}")
    reference = workload.reference() if side is None else None
    if reference is not None:
        checks.append("= reference" if tuple(rules_answer) == tuple(reference) else f"!= reference {reference}")
    if side in (None, "rules"):
        changes = []
        rng = random.Random(99)
        for _ in range(runs):
            workload.add_edge(rng)
            start = time.perf_counter()
            workload.evaluate()
            changes.append(time.perf_counter() - start)
        change_s = statistics.median(changes)

    def ratio(a: float, b: float) -> float:
        return a / b if a == a and b == b else float("nan")

    print(f"{name:<24} first {first_s:8.3f} s  after one new edge {change_s:8.3f} s  duckdb {duckdb_s:8.3f} s  "
          f"ratios {ratio(first_s, duckdb_s):6.2f} {ratio(change_s, duckdb_s):6.2f}  "
          f"answer {rules_answer if rules_answer is not None else duckdb_answer} {' '.join(checks)}", flush=True)


def first_evaluation_floor(nodes: int, runs: int, threads: int) -> None:
    """The first evaluation of the closure on fresh tables against DuckDB's recursive query on the same tables,
    paired: each run makes a new model, and runs the two in turn (the order alternating between runs), so that a
    machine whose load drifts slows both alike. Prints the medians and the median of the runs' ratios."""
    firsts, queries, ratios = [], [], []
    answer = None
    for run in range(runs):
        closure = Closure(random_edges(nodes, nodes, seed=nodes), nodes)
        con = raw(closure.model)
        if threads:
            con.execute(f"SET threads = {threads}")
        sql = closure.duckdb_sql()
        timed = {}
        for side in (("rules", "duckdb") if run % 2 == 0 else ("duckdb", "rules")):
            start = time.perf_counter()
            if side == "rules":
                closure.evaluate()
            else:
                answer = con.execute(sql).fetchone()
            timed[side] = time.perf_counter() - start
        if tuple(closure.answer()) != tuple(answer):
            raise SystemExit(f"floor_{nodes}: the rules answer {closure.answer()}, DuckDB {answer}")
        firsts.append(timed["rules"])
        queries.append(timed["duckdb"])
        ratios.append(timed["rules"] / timed["duckdb"])
    threads_now = con.execute("SELECT current_setting('threads')").fetchone()[0]
    print(f"{'floor_' + str(nodes):<24} first {statistics.median(firsts) * 1000:7.1f} ms  duckdb "
          f"{statistics.median(queries) * 1000:7.1f} ms  paired ratio {statistics.median(ratios):5.2f} "
          f"(runs {runs}, DuckDB threads {threads_now})  answer {answer} = duckdb", flush=True)


def one_edge_changes(closure: Closure, runs: int) -> tuple[list[float], list[float], list[float], list[float]]:
    """Seconds to bring the closure up to date (the settle that evaluates the rules) after one edge is inserted,
    and after it is deleted again; apart, the seconds a query reading the closure then takes; and the CPU
    seconds of the whole process (every thread) for each of those settles."""
    m, Node, table = closure.model, closure.Node, closure.edge_table
    x, y = Node.ref(), Node.ref()
    probe = m.where(x.reach(y)).select(agg.count(y).alias("n"))
    present = set(closure.edges)
    pairs = [(a, b) for a, b in random_edges(closure.nodes, 50, seed=12) if (a, b) not in present]
    inserts, deletes, reads, cpus = [], [], [], []
    for a, b in pairs[:runs]:
        for sql, times in ((f"INSERT INTO {table} (source_id, target_id) VALUES ({a}, {b})", inserts),
                           (f"DELETE FROM {table} WHERE source_id = {a} AND target_id = {b}", deletes)):
            m.con.execute(sql)
            m.datalog_dirty = True
            cpu = time.process_time()
            start = time.perf_counter()
            m.flush_and_evaluate()
            times.append(time.perf_counter() - start)
            cpus.append(time.process_time() - cpu)
            start = time.perf_counter()
            probe.to_df()
            reads.append(time.perf_counter() - start)
    return inserts, deletes, reads, cpus


def incremental(edges: int, runs: int) -> None:
    """One edge in and out of the rules' own maintained closure (kept in memory between evaluations), against
    computing it from scratch (the first evaluation) and against DuckDB's recursive query."""
    closure = Closure(random_edges(edges, edges, seed=11), edges)
    start = time.perf_counter()
    closure.evaluate()
    scratch = time.perf_counter() - start
    con = raw(closure.model)
    query = median_time(lambda: con.execute(closure.duckdb_sql()).fetchall(), runs)
    inserts, deletes, reads, cpus = one_edge_changes(closure, runs)
    check = "= duckdb" if closure.answer() == con.execute(closure.duckdb_sql()).fetchone() else "!= duckdb"
    for label, times in (("insert", inserts), ("delete", deletes)):
        one = statistics.median(times)
        print(f"{'rules, one edge ' + label + ' ' + str(edges // 1000) + 'k':<28} update {one:8.3f} s   "
              f"from scratch {scratch:8.3f} s   ratio {one / scratch:7.4f}   duckdb query {query:8.3f} s   "
              f"ratio {one / query:7.4f}   {check}", flush=True)
    print(f"{'rules, one edge, cpu':<28} update {statistics.median(cpus):8.3f} s (the process's CPU, every thread, "
          "inserts and deletes)", flush=True)
    print(f"{'rules, reading the closure':<28} query  {statistics.median(reads):8.3f} s (count of pairs, after "
          "each update)", flush=True)


def incremental_view(edges: int, runs: int) -> None:
    """One edge in and out of the closure kept as an incremental view (`enable_fivm_bridge`)."""
    closure = Closure(random_edges(edges, edges, seed=11), edges, fivm=True)
    start = time.perf_counter()
    closure.evaluate()  # the first pass registers the view and copies its rows back
    closure.evaluate()
    scratch = time.perf_counter() - start
    inserts, deletes, _, _ = one_edge_changes(closure, runs)
    for label, times in (("insert", inserts), ("delete", deletes)):
        one = statistics.median(times)
        print(f"{'view, one edge ' + label + ' ' + str(edges // 1000) + 'k':<28} update {one:8.3f} s   "
              f"two evaluations {scratch:8.3f} s   ratio {one / scratch * 2:7.4f}", flush=True)
    inserts, deletes = stored_pair_changes(closure, runs)
    for label, times in (("insert", inserts), ("delete", deletes)):
        one = statistics.median(times)
        print(f"{'view, one stored ' + label + ' ' + str(edges // 1000) + 'k':<28} update {one:8.3f} s   "
              f"two evaluations {scratch:8.3f} s   ratio {one / scratch * 2:7.4f}", flush=True)


def stored_pair_changes(closure: Closure, runs: int) -> tuple[list[float], list[float]]:
    """Seconds to bring the closure up to date after the user stores one pair in it, and after deleting it again
    (a write into the relation itself: the table is compared with the whole view)."""
    m, table = closure.model, closure.reach_table
    present = set(raw(m).execute(f"SELECT source_id, target_id FROM {table}").fetchall())
    pairs = [(a, b) for a, b in random_edges(closure.nodes, 200, seed=13) if (a, b) not in present]
    inserts, deletes = [], []
    for a, b in pairs[:runs]:
        for sql, times in ((f"INSERT INTO {table} (source_id, target_id) VALUES ({a}, {b})", inserts),
                           (f"DELETE FROM {table} WHERE source_id = {a} AND target_id = {b}", deletes)):
            m.con.execute(sql)
            m.datalog_dirty = True
            start = time.perf_counter()
            m.flush_and_evaluate()
            times.append(time.perf_counter() - start)
    return inserts, deletes


def round_cost(edges: int, runs: int) -> None:
    """What one round costs: a chain needs a round per edge, so the evaluation's time over its rounds."""
    for in_memory in (True, False):
        closure = Closure(chain_edges(edges), edges + 1)
        raw(closure.model).execute(f"SET marlo_datalog_in_memory = {str(in_memory).lower()}")
        closure.evaluate()
        seconds = median_time(closure.evaluate, runs)
        rows = raw(closure.model).execute("SELECT method, rounds FROM marlo_datalog_last_evaluation()").fetchall()
        method, rounds = rows[-1]
        per_round = seconds / int(rounds) if rounds else float("nan")
        print(f"{'chain ' + str(edges) + ', ' + method:<28} {seconds:8.3f} s   rounds {rounds or '-':>5}   "
              f"{per_round * 1000:7.2f} ms a round", flush=True)


def layered_edges(nodes: int, edges: int, layers: int, seed: int) -> list[tuple[int, int]]:
    """Random edges, each from a node of one layer to a node of the next (node 0 alone in the first layer): every
    walk from 0 to a node is as long as the node's layer."""
    rng = random.Random(seed)
    members: list[list[int]] = [[0]] + [[] for _ in range(layers - 1)]
    for node in range(1, nodes):
        members[rng.randrange(1, layers)].append(node)
    froms = [(layer, node) for layer in range(layers - 1) for node in members[layer] if members[layer + 1]]
    pairs = set()
    while len(pairs) < edges:
        layer, node = rng.choice(froms)
        pairs.add((node, rng.choice(members[layer + 1])))
    return sorted(pairs)


def created_entities(runs: int, sizes: list[int]) -> None:
    """Entities created from entities on the SQL rounds: Reached(0), and Reached(y) with its hop count for every
    y one edge from a Reached x, over random layered graphs (n nodes in 12 layers, 2n edges, so that every walk
    to a node gives it one hop count); checked against networkx."""
    for n in sizes:
        times = []
        for _ in range(runs):
            m = quiet_model()
            Node = m.Concept("Node", identify_by={"id": Integer})
            Node.edge = m.Relationship(f"{Node} links to {Node}")
            Reached = m.Concept("Reached", identify_by={"id": Integer})
            Reached.hops = m.Property(f"{Reached} has {Integer:hops}")
            raw(m).execute(f"INSERT INTO node (id) SELECT range FROM range({n})")
            raw(m).execute("SET marlo_datalog_in_memory = false")
            edges = layered_edges(n, 2 * n, 12, seed=n)
            load(m, Node.properties["edge"].mapped_to.table_name, edges, "source_id, target_id")
            x, y, r = Node.ref(), Node.ref(), Reached.ref()
            m.where(x.id == 0).define(Reached.new(id=x.id, hops=0))
            m.where(r, x.id == r.id, x.edge(y)).define(Reached.new(id=y.id, hops=r.hops + 1))
            m.datalog_dirty = True
            start = time.perf_counter()
            m.flush_and_evaluate()
            times.append(time.perf_counter() - start)
        seconds = statistics.median(times)
        rounds = int(raw(m).execute("SELECT rounds FROM marlo_datalog_last_evaluation()").fetchall()[-1][0])
        answer = raw(m).execute("SELECT count(*), sum(hops) FROM reached").fetchone()
        check = ""
        if networkx is not None:
            graph = networkx.DiGraph(edges)
            graph.add_node(0)
            hops = networkx.single_source_shortest_path_length(graph, 0)
            check = "= reference" if answer == (len(hops), sum(hops.values())) else "!= reference"
        print(f"{'entities_reached_' + str(n // 1000) + 'k':<28} {seconds:8.3f} s   rounds {rounds:>5}   "
              f"{seconds / rounds * 1000:7.2f} ms a round   answer {answer} {check}", flush=True)


def divergence() -> None:
    """A REAL-semiring rule around a cycle whose weights keep every value growing."""
    m = quiet_model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.road = m.Relationship(f"{Node} road to {Node} with {Float:w}")
    Node.mass = m.Property(f"{Node} has {Float:mass}")
    raw(m).execute("INSERT INTO node (id) SELECT range FROM range(3)")
    table = Node.properties["road"].mapped_to.table_name
    raw(m).execute(f"INSERT INTO {table} VALUES (0, 1, 1.5), (1, 2, 1.5), (2, 0, 1.5)")
    x = Node.ref()
    m.where(x.id == 0).define(x.mass(1.0))
    x, y, w = Node.ref(), Node.ref(), Float.ref()
    m.where(x.road(y, w)).define(y.mass(AggregateExpression("SUM", x.mass * w)))
    m.rule_evaluation_on_error = "raise"
    z = Node.ref()
    query = m.where(z.id >= 0).select(z.id, z.mass)
    start = time.perf_counter()
    try:
        query.to_df()
        outcome = "no error"
    except Exception as error:  # the report is the point
        outcome = str(error).splitlines()[0][:90]
    reported = time.perf_counter() - start
    start = time.perf_counter()
    raw_count = m.con.execute("SELECT count(*) FROM node").fetchone()[0]
    next_statement = time.perf_counter() - start
    print(f"{'diverging REAL rule':<28} reported after {reported:.2f} s; next statement {next_statement:.3f} s "
          f"({raw_count} rows): {outcome}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes only")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", default="")
    parser.add_argument("--side", choices=["rules", "duckdb"])
    parser.add_argument("--view-edges", type=int, default=0,
                        help="edges of the graph for incremental_view (default 10000, 1000 with --quick)")
    parser.add_argument("--threads", type=int, default=0,
                        help="DuckDB threads for the paired floor (default: DuckDB's own)")
    parser.add_argument("--summed-rounds", default="auto", choices=["auto", "naive", "semi_naive"],
                        help="the SQL rounds walk_mass runs (marlo_datalog_summed_rounds)")
    args = parser.parse_args()
    only = {name for name in args.only.split(",") if name}
    sizes = [1000] if args.quick else [1000, 10000, 100000]
    chains = [200] if args.quick else [200, 400, 1000]
    cases: list[tuple[str, Callable[[], object]]] = []
    for n in sizes:
        cases.append((f"closure_random_{n // 1000}k", lambda n=n: Closure(random_edges(n, n, seed=n), n)))
    for n in chains:
        cases.append((f"closure_chain_{n}", lambda n=n: Closure(chain_edges(n), n + 1)))
    cases.append(("one_source_chain_1000", lambda: OneSource(chain_edges(1000), 1001)))
    for n in sizes[:2]:
        cases.append((f"shortest_random_{n // 1000}k", lambda n=n: Shortest(random_edges(n, 3 * n, seed=n), n, n)))
    for n in sizes[:2]:
        cases.append((f"shortest_kept_{n // 1000}k", lambda n=n: ShortestKept(random_edges(n, 3 * n, seed=n), n, n)))
    print(f"duckdb {duckdb.__version__}; medians of {args.runs} runs; ratio = rules / duckdb", flush=True)
    for name, make in cases:
        if only and name not in only:
            continue
        compare(name, make, args.runs, args.side)
    if args.side is None and (not only or "floor" in only):
        first_evaluation_floor(1000, max(args.runs, 15), args.threads)
    if args.side is None and (not only or "incremental" in only):
        incremental(10000 if args.quick else 100000, args.runs)
    if args.side is None and (not only or "incremental_view" in only):
        incremental_view(args.view_edges or (1000 if args.quick else 10000), args.runs)
    if args.side is None and (not only or "rounds" in only):
        round_cost(200, args.runs)
    if args.side is None and (not only or "walk_mass" in only):
        for n in [1000] if args.quick else [1000, 10000, 100000]:
            walk_mass(n, args.runs, args.summed_rounds)
    if args.side is None and (not only or "entities" in only):
        created_entities(args.runs, sizes)
    if args.side is None and (not only or "divergence" in only):
        divergence()


if __name__ == "__main__":
    sys.exit(main())
