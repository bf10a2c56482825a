"""Long engine work stops when its statement is interrupted: path walks, graph algorithms, solves.

Each test starts work that would run for many seconds, interrupts the model's
connection (as `con.interrupt()` from another thread, or Ctrl-C) a moment
later, and checks that the statement ends with DuckDB's interrupt error within
half a second of the interrupt. The walks that finish are checked against
counts worked out by hand, so the rows the engine hands DuckDB while it works
never show up in an answer.
"""
from __future__ import annotations

import math
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time
from collections import Counter

import duckdb
import pytest

import tolvin_duckdb as td
from tolvin_duckdb import Integer, rpq
from tolvin_duckdb.reasoners.graph import Graph
from tolvin_duckdb.reasoners.prescriptive import Problem
from tolvin_duckdb.std.aggregates import sum as agg_sum
from tolvin_duckdb.types import Float

LIMIT_AFTER_INTERRUPT = 0.5


def _complete_graph(n: int):
    model = td.Model("walks")
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.knows = model.Relationship(f"{Person} knows {Person}")
    model.con.execute("INSERT INTO person SELECT range FROM range(?)", [n])
    model.con.execute(
        "INSERT INTO rel_person_knows_person SELECT a.range, b.range FROM range(?) a, range(?) b "
        "WHERE a.range <> b.range",
        [n, n],
    )
    return model, Person


def _interrupted_within_limit(model, run, fire_after: float, attempts: int = 3) -> float:
    """The shortest delay, over a few attempts, from interrupting `run` to its interrupt error.

    One attempt past the limit can be the shared machine's scheduling; work that does
    not stop misses it every time.
    """
    delays = []
    for _ in range(attempts):
        delays.append(_interrupt_delay(model, run, fire_after))
        if delays[-1] < LIMIT_AFTER_INTERRUPT:
            break
    return min(delays)


def _interrupt_delay(model, run, fire_after: float) -> float:
    """Runs `run`, interrupts the model's connection after `fire_after` s; the delay until it raised."""
    fired: list[float] = []

    def interrupt() -> None:
        fired.append(time.monotonic())
        model.con.interrupt()

    timer = threading.Timer(fire_after, interrupt)
    timer.start()
    try:
        with pytest.raises(duckdb.InterruptException):
            run()
        ended = time.monotonic()
    finally:
        timer.cancel()
    assert fired, "the work ended before the interrupt"
    return ended - fired[0]


def test_path_walk_stops_on_interrupt():
    model, Person = _complete_graph(40)
    walks = model.rpq(
        [0], Person.knows.plus(), selector=rpq.Selector.SHORTEST(100000), restrictor=rpq.Restrictor.SIMPLE
    ).paths()
    query = model.select(walks.dst, walks.length)
    assert _interrupted_within_limit(model, query.to_df, 0.5) < LIMIT_AFTER_INTERRUPT
    # The connection is usable again at once.
    assert model.con.execute("SELECT count(*) FROM person").fetchone()[0] == 40


def _big_graph(nodes: int, degree: int) -> Graph:
    graph = Graph(td.Model("graph"), directed=True, weighted=False)
    con = graph.model.con
    con.execute("INSERT INTO node SELECT CAST(range AS VARCHAR) FROM range(?)", [nodes])
    con.execute(
        "CREATE TEMP TABLE e AS SELECT 'e' || (a.range * ? + k.range) AS id, CAST(a.range AS VARCHAR) AS s, "
        "CAST((a.range * 7919 + k.range * 104729 + 1) % ? AS VARCHAR) AS t FROM range(?) a, range(?) k",
        [degree, nodes, nodes, degree],
    )
    con.execute("INSERT INTO edge SELECT id FROM e")
    for table, column in (("rel_edge_src_node", "s"), ("rel_edge_has_src_node", "s"),
                          ("rel_edge_dst_node", "t"), ("rel_edge_has_dst_node", "t")):
        con.execute(f"INSERT INTO {table} SELECT id, {column} FROM e")
    return graph


def test_graph_algorithm_stops_on_interrupt():
    graph = _big_graph(4000, 10)
    query = graph.betweenness_centrality(num_pivots=4000)
    assert _interrupted_within_limit(graph.model, query.to_df, 0.5) < LIMIT_AFTER_INTERRUPT


def test_solve_stops_on_interrupt():
    # A market-split problem: three equality rows over 40 binary variables, hard for branch and bound.
    model = td.Model("split")
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.x = model.Property(f"{Item} has {Integer:x}")
    Item.w1 = model.Property(f"{Item} has {Float:w1}")
    Item.w2 = model.Property(f"{Item} has {Float:w2}")
    Item.w3 = model.Property(f"{Item} has {Float:w3}")
    rng = random.Random(7)
    weights = [[rng.randrange(0, 100) for _ in range(40)] for _ in range(3)]
    model.define(*[
        Item.new(id=i, w1=float(weights[0][i]), w2=float(weights[1][i]), w3=float(weights[2][i]))
        for i in range(40)
    ])
    problem = Problem(model)
    problem.solve_for(Item.x, lower=0, upper=1)
    for name, row in zip(("w1", "w2", "w3"), weights):
        problem.satisfy(model.require(agg_sum(getattr(Item, name) * Item.x) == float(sum(row) // 2), name=name))
    problem.maximize(agg_sum(Item.x))
    assert _interrupted_within_limit(model, problem.solve, 0.5) < LIMIT_AFTER_INTERRUPT
    assert problem.termination_status() is None or problem.termination_status() != "OPTIMAL"


CTRL_C_CHILD = textwrap.dedent(
    """
    import sys, time
    import tolvin_duckdb as td
    from tolvin_duckdb import Integer, rpq
    m = td.Model("m")
    P = m.Concept("Person", identify_by={"id": Integer})
    P.knows = m.Relationship(f"{P} knows {P}")
    m.con.execute("INSERT INTO person SELECT range FROM range(40)")
    m.con.execute("INSERT INTO rel_person_knows_person SELECT a.range, b.range FROM range(40) a, range(40) b "
                  "WHERE a.range <> b.range")
    walks = m.rpq([0], P.knows.plus(), selector=rpq.Selector.SHORTEST(100000),
                  restrictor=rpq.Restrictor.SIMPLE).paths()
    query = m.select(walks.dst, walks.length)
    print("READY", flush=True)
    try:
        query.to_df()
        print("FINISHED", flush=True)
    except BaseException as exc:
        print("STOPPED", type(exc).__name__, time.time(), flush=True)
    """
)


def _ctrl_c_delay() -> float:
    child = subprocess.Popen([sys.executable, "-c", CTRL_C_CHILD], stdout=subprocess.PIPE, text=True)
    try:
        for line in child.stdout:
            if line.startswith("READY"):
                break
        time.sleep(0.5)
        sent = time.time()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=30)
    finally:
        child.kill()
    words = out.split()
    assert words[:2] == ["STOPPED", "KeyboardInterrupt"], out
    return float(words[2]) - sent


def test_ctrl_c_stops_a_path_walk():
    delays = [_ctrl_c_delay()]
    if delays[0] >= LIMIT_AFTER_INTERRUPT:
        delays.append(_ctrl_c_delay())
    assert min(delays) < LIMIT_AFTER_INTERRUPT


def test_walks_that_take_a_while_answer_exactly():
    # K9: an acyclic walk from 0 of length L to a given end chooses its L-1 inner nodes, in order,
    # from the 7 others, so there are 7!/(8-L)! of them; long enough that the walk is polled.
    n = 9
    model, Person = _complete_graph(n)
    walks = model.rpq(
        [0], Person.knows.plus(), selector=rpq.Selector.SHORTEST(10**6), restrictor=rpq.Restrictor.ACYCLIC
    ).paths()
    frame = model.select(walks.path_id, walks.dst, walks.length).to_df()
    assert frame.notna().all().all()
    counts = Counter((int(dst), int(length)) for _, dst, length in frame.itertuples(index=False))
    expected = {
        (end, length): math.factorial(n - 2) // math.factorial(n - 1 - length)
        for end in range(1, n)
        for length in range(1, n)
    }
    assert counts == expected


def test_graph_answer_has_one_row_per_node():
    graph = _big_graph(600, 5)
    frame = graph.betweenness_centrality(num_pivots=600).to_df()
    assert len(frame) == 600 and frame.notna().all().all()
