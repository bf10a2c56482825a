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
import pathlib
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time
from collections import Counter
from fractions import Fraction

import duckdb
import pytest

import tolvin_duckdb as td
from tolvin_duckdb import Integer, rpq
from tolvin_duckdb.reasoners.graph import Graph
from tolvin_duckdb.reasoners.prescriptive import Problem
from tolvin_duckdb.reasoners.prescriptive.prescriptive_serializer import serialize_prescriptive_problem
from tolvin_duckdb.std.aggregates import sum as agg_sum
from tolvin_duckdb.types import Float

from gain_cycle import SETTLED_MASS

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
    for table, column in (("rel_edge_src_node", "s"), ("rel_edge_dst_node", "t")):
        con.execute(f"INSERT INTO {table} SELECT id, {column} FROM e")
    return graph


def test_graph_algorithm_stops_on_interrupt():
    graph = _big_graph(4000, 10)
    query = graph.betweenness_centrality(num_pivots=4000)
    assert _interrupted_within_limit(graph.model, query.to_df, 0.5) < LIMIT_AFTER_INTERRUPT


def _cycle_graph(n: int, isolated: int) -> Graph:
    """A directed cycle c000000 -> c000001 -> ... -> back to c000000, and `isolated` nodes z... without edges."""
    graph = Graph(td.Model("cycle"), directed=True, weighted=False)
    con = graph.model.con
    con.execute("INSERT INTO node SELECT printf('c%06d', range) FROM range(?)", [n])
    con.execute("INSERT INTO node SELECT printf('z%06d', range) FROM range(?)", [isolated])
    con.execute(
        "CREATE TEMP TABLE e AS SELECT 'e' || range AS id, printf('c%06d', range) AS s, "
        "printf('c%06d', (range + 1) % ?) AS t FROM range(?)",
        [n, n],
    )
    con.execute("INSERT INTO edge SELECT id FROM e")
    for table, column in (("rel_edge_src_node", "s"), ("rel_edge_dst_node", "t")):
        con.execute(f"INSERT INTO {table} SELECT id, {column} FROM e")
    return graph


def _distances_to_the_last_node(graph: Graph, n: int, sources: int):
    """Distances from the first `sources` cycle nodes to the last one or to any isolated node.

    The isolated targets are never reached, so each search from a source runs round the whole
    cycle: `sources` searches of n steps, started from the bound nodes (the bounded road). With no
    more sources than isolated nodes the search runs from the sources, not back from the targets."""
    x, y, v = graph.Node.ref("x"), graph.Node.ref("y"), Float.ref("v")
    query = graph.model.where(
        x.id < f"c{sources:06d}", (y.id == f"c{n - 1:06d}") | (y.id >= "z"), graph.distance(from_=x, to=y)(x, y, v)
    ).select(x.id, y.id, v)
    assert "marlo_graph_rows" in query.to_sql(), "the bound nodes did not reach the computation"
    return query


def test_bounded_graph_algorithm_stops_on_interrupt():
    graph = _cycle_graph(50000, 5000)
    query = _distances_to_the_last_node(graph, 50000, 5000)
    assert _interrupted_within_limit(graph.model, query.to_df, 0.5) < LIMIT_AFTER_INTERRUPT
    assert graph.model.con.execute("SELECT count(*) FROM node").fetchone()[0] == 55000


def test_bounded_graph_answer_that_takes_a_while_is_exact():
    # Long enough that the call is polled many times before its answer comes.
    n, sources = 20000, 300
    graph = _cycle_graph(n, 500)
    frame = _distances_to_the_last_node(graph, n, sources).to_df()
    got = sorted((x, y, float(v)) for x, y, v in frame.itertuples(index=False))
    assert got == [(f"c{s:06d}", f"c{n - 1:06d}", float(n - 1 - s)) for s in range(sources)]


def test_polled_bounded_call_refuses_a_stray_ticket_and_a_poll_nobody_reads():
    con = _cycle_graph(5, 0).model.con
    options = "[16,distance,,[5,,node_u][5,,node_v][5,,score]]"
    with pytest.raises(duckdb.Error, match="must be the __ticket of a marlo_graph_rows_poll"):
        con.execute("SELECT marlo_graph_rows(?, NULL, NULL, NULL, 424242)", [options]).fetchall()
    # Rows of the poll kept back from the call (here: never handed to it) end in an error, not a poll for ever.
    with pytest.raises(duckdb.Error, match="no marlo_graph_rows call read one"):
        con.execute("SELECT count(*) FROM marlo_graph_rows_poll()").fetchall()


def _market_split():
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
    return model, problem


def test_solve_stops_on_interrupt():
    model, problem = _market_split()
    assert _interrupted_within_limit(model, problem.solve, 0.5) < LIMIT_AFTER_INTERRUPT
    assert problem.termination_status() is None or problem.termination_status() != "OPTIMAL"


def _fractional_knapsack(n: int):
    """An LP: items with distinct profit/weight ratios, 0 <= x <= 1, one weight capacity, most profit.

    Its one optimum is the greedy fill by ratio: whole items first, then part of the next."""
    rng = random.Random(5)
    items, ratios = [], set()
    while len(items) < n:
        p, w = rng.randrange(1, 1000), rng.randrange(1, 1000)
        if Fraction(p, w) not in ratios:
            ratios.add(Fraction(p, w))
            items.append((p, w))
    capacity = sum(w for _, w in items) // 3
    values, left = {}, capacity
    for i in sorted(range(n), key=lambda i: Fraction(items[i][0], items[i][1]), reverse=True):
        values[str(i)] = min(1.0, left / items[i][1])
        left -= values[str(i)] * items[i][1]
    objective = sum(items[int(i)][0] * x for i, x in values.items())

    model = td.Model("knapsack")
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.x = model.Property(f"{Item} has {Float:x}")
    Item.p = model.Property(f"{Item} has {Float:p}")
    Item.w = model.Property(f"{Item} has {Float:w}")
    model.con.execute(
        "INSERT INTO item (id, p, w) SELECT unnest(?), unnest(?), unnest(?)",
        [list(range(n)), [float(p) for p, _ in items], [float(w) for _, w in items]],
    )
    problem = Problem(model)
    problem.solve_for(Item.x, lower=0, upper=1)
    problem.satisfy(model.require(agg_sum(Item.w * Item.x) <= float(capacity), name="capacity"))
    problem.maximize(agg_sum(Item.p * Item.x))
    return model, problem, values, objective


def test_solver_pending_rows_come_only_on_connections_that_ask_for_them():
    # Large enough that grounding and solving take many of the engine's polling slices.
    model, problem, values, objective = _fractional_knapsack(2000)
    con = model.con
    sql = "SELECT * FROM marlo_solve_prescriptive(?, false, 1)"
    text = serialize_prescriptive_problem(problem)

    def check_answer(rows):
        solved = {row[2]: row[3] for row in rows if row[0] == "variable"}
        assert solved == pytest.approx(values, abs=1e-6)
        (status,) = [row for row in rows if row[0] == "status"]
        assert status[5] == "OPTIMAL" and status[3] == pytest.approx(objective, rel=1e-9)
        assert {row[0] for row in rows} == {"variable", "constraint", "mip_gap", "solve_time", "status"}

    # Off by default, on the model's connection too: a direct call gives the function's own rows.
    assert con.execute("SELECT current_setting('marlo_solve_polling')").fetchone()[0] is False
    plain = con.execute(sql, [text]).fetchall()
    check_answer(plain)
    con.execute("SET marlo_solve_polling = true")
    polled = con.execute(sql, [text]).fetchall()
    pending = [row for row in polled if row[0] == "__pending"]
    assert pending and all(value is None for row in pending for value in row[1:])
    check_answer([row for row in polled if row[0] != "__pending"])
    assert len(plain) == len(polled) - len(pending)
    con.execute("RESET marlo_solve_polling")
    # The solve turns polling on for its own statement, drops the pending rows and turns it off again.
    problem.solve()
    assert problem.solve_info().termination_status == "OPTIMAL"
    assert problem.solve_info().objective_value == pytest.approx(objective, rel=1e-9)
    written = dict(con.execute("SELECT CAST(id AS VARCHAR), x FROM item").fetchall())
    assert written == pytest.approx(values, abs=1e-6)
    assert con.execute("SELECT current_setting('marlo_solve_polling')").fetchone()[0] is False


# A process started in the background by a shell without job control (as a CI job may be) inherits Ctrl-C
# ignored, and so would its children; the children here are Pythons as a user at a terminal has them.
_AS_AT_A_TERMINAL = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"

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
    child = subprocess.Popen([sys.executable, "-c", _AS_AT_A_TERMINAL + CTRL_C_CHILD], stdout=subprocess.PIPE,
                             text=True)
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


# A rule settle that takes many seconds (sums around a cycle of gains, in SQL rounds), stopped half a second in
# by Ctrl-C or by con.interrupt() from another thread. The child says how it stopped, how long after the press,
# what the stopped evaluation left (nothing: its transaction is rolled back), and what a settle then gives.
RULES_CHILD = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    sys.path.insert(0, sys.argv[2])
    import tolvin_duckdb as td
    from gain_cycle import gain_cycle
    m = td.Model("m")
    Node, table = gain_cycle(m, 1.5)
    m.con._con.execute("SET marlo_datalog_in_memory = false")
    z = Node.ref()
    query = m.where(z.id >= 0).select(z.id, z.mass)
    pressed = []

    def press():
        pressed.append(time.time())
        if sys.argv[1] == "ctrl_c":
            os.kill(os.getpid(), signal.SIGINT)
        else:
            m.con.interrupt()

    threading.Timer(0.5, press).start()
    try:
        query.to_df()
        print("FINISHED", flush=True)
    except BaseException as exc:
        print("STOPPED", type(exc).__name__, time.time() - pressed[0], flush=True)
    print("WRITTEN", m.con._con.execute("SELECT count(*) FROM node WHERE mass IS NOT NULL").fetchone()[0], flush=True)
    m.con._con.execute("RESET marlo_datalog_in_memory")
    m.con._con.execute(f"UPDATE {table} SET w = 0.5")
    m.datalog_dirty = True
    print("MASS", *(v for _, v in sorted(query.to_df().itertuples(index=False))), flush=True)
    """
)


@pytest.mark.parametrize("how, raised", [("ctrl_c", "KeyboardInterrupt"), ("interrupt", "InterruptException")])
def test_a_rule_settle_stops_on_interrupt_and_leaves_nothing(how, raised):
    tests = str(pathlib.Path(__file__).resolve().parent)
    done = subprocess.run([sys.executable, "-c", _AS_AT_A_TERMINAL + RULES_CHILD, how, tests], capture_output=True,
                          text=True, timeout=120)
    said = {line.split()[0]: line.split()[1:] for line in done.stdout.splitlines() if line.strip()}
    assert said["STOPPED"][0] == raised, done
    assert float(said["STOPPED"][1]) < LIMIT_AFTER_INTERRUPT
    assert said["WRITTEN"] == ["0"]
    assert [float(v) for v in said["MASS"]] == pytest.approx(SETTLED_MASS, abs=1e-5)


# Ctrl-C lands in a read the package runs on the raw connection before the query's own statement, and the code
# around that read treats it as optional (DuckDB's client hands it back as an ordinary error).
CTRL_C_IN_AN_OPTIONAL_READ_CHILD = textwrap.dedent(
    """
    import os, signal, threading, time
    import tolvin_duckdb as td
    from tolvin_duckdb import Integer
    from tolvin_duckdb.compiler import catalog_sync
    m = td.Model("m")
    P = m.Concept("Person", identify_by={"id": Integer})
    m.con.execute("INSERT INTO person SELECT range FROM range(5)")
    read_key = catalog_sync._database_key

    def pressed_during_the_read(model):
        model.__dict__.pop("_marlo_database_key", None)
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            m.con._con.execute("SELECT count(*) FROM range(300000000) t(a) WHERE a % 7 = 100").fetchall()
        except Exception as exc:
            print("SWALLOWED", type(exc).__name__, flush=True)
        return read_key(model)

    catalog_sync._database_key = pressed_during_the_read
    try:
        print("ROWS", len(m.select(P.id).to_df()), flush=True)
    except BaseException as exc:
        print("STOPPED", type(exc).__name__, flush=True)
    """
)


def test_ctrl_c_swallowed_before_the_statement_still_stops_the_query():
    done = subprocess.run([sys.executable, "-c", _AS_AT_A_TERMINAL + CTRL_C_IN_AN_OPTIONAL_READ_CHILD],
                          capture_output=True, text=True, timeout=60)
    said = [line for line in done.stdout.splitlines() if line.split()[:1] in (["SWALLOWED"], ["ROWS"], ["STOPPED"])]
    assert said == ["SWALLOWED RuntimeError", "STOPPED KeyboardInterrupt"], done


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
