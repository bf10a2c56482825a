"""Recursive strata that the engine computes in memory, on seeded random graphs: each answer is checked against a
computation written here (plain Python closures, networkx, scipy's shortest paths), once with the in-memory fixpoints
and once with SQL rounds only."""
from __future__ import annotations

import math
import os
import pathlib
import random
import threading

import duckdb
import pytest

import tolvin_duckdb
from tolvin_duckdb import owed_keys

from real_sum_graphs import CHAIN_END, SMALL_MOVE, late_small_contributions, sum_to_fixpoint
from table_rows import insert_rows

networkx = pytest.importorskip("networkx")
csgraph = pytest.importorskip("scipy.sparse.csgraph")
sparse = pytest.importorskip("scipy.sparse")

EXTENSION = pathlib.Path(
    os.environ.get("MARLO_EXTENSION") or pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "marlo.duckdb_extension"
)

pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")

NODES = 40
P, Q, R, W = "[0,p,Person]", "[0,q,Person]", "[0,r,Person]", "[0,w,Primitive]"
TROPICAL = "[24,tropical,MIN,[6,%2B,weight][5,zero_literal,%27Infinity%27%3A%3ADOUBLE][5,p_stable,1][5,absorptive,0]]"
VITERBI = "[24,viterbi,MAX,[6,%2A,weight][5,zero_literal,0.0][5,p_stable,1][5,absorptive,0]]"
REAL = "[24,real,SUM,[6,%2A,weight][5,zero_literal,0.0][5,p_stable,1][5,absorptive,0]]"
COUNTING = "[24,counting,SUM,[6,%2A,weight][5,zero_literal,0][5,absorptive,0]]"
SPANNING = (
    "[24,spanning,MAX,[6,LEAST,weight][5,zero_literal,%27-Infinity%27%3A%3ADOUBLE][5,p_stable,1][5,absorptive,1]]"
)


def rule(name: str, heads: str, filters: str, concepts: str, semiring: str = "") -> str:
    return f"[22,{name},,{heads}[9,,,[10,,,][11,,,{filters}][12,,,][13,,,{concepts}][15,,,]]{semiring}]"


REACH_BASE = rule("reach_base", "[14,reach,p,[5,,q]]", "[14,knows,p,[5,,q]]", P + Q)
EXTEND_TARGET = rule("reach_step", "[14,reach,p,[5,,r]]", "[14,reach,p,[5,,q]][14,knows,q,[5,,r]]", P + Q + R)
EXTEND_SOURCE = rule("reach_step", "[14,reach,p,[5,,r]]", "[14,knows,p,[5,,q]][14,reach,q,[5,,r]]", P + Q + R)


# Where recursive strata run: in memory where they fit, else in SQL rounds; summed values also in the semi-naive
# SQL rounds, which small tables would not pick by themselves.
ROADS = {
    "in_memory": {"marlo_datalog_in_memory": "true"},
    "sql_rounds": {"marlo_datalog_in_memory": "false"},
    "sql_semi_naive": {"marlo_datalog_in_memory": "false", "marlo_datalog_summed_rounds": "'semi_naive'"},
}
SUMMED_ROADS = pytest.mark.parametrize("con", list(ROADS), indirect=True)


@pytest.fixture(params=["in_memory", "sql_rounds"])
def con(request):
    connection = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    connection.execute("LOAD '" + str(EXTENSION).replace("'", "''") + "';")
    for setting, value in ROADS[request.param].items():
        connection.execute(f"SET {setting} = {value}")
    # The values and pairs put into the tables the rules write stand for what an earlier evaluation left (or a
    # write behind the engine's back that it must put right): rebuilt from the rules alone.
    connection.execute("SET marlo_datalog_keep_stored_rows = false")
    connection.execute(
        "CREATE TABLE person(id INTEGER PRIMARY KEY, age INTEGER, dist DOUBLE, prob DOUBLE, mass DOUBLE, width DOUBLE)"
    )
    connection.execute(f"INSERT INTO person (id, age) SELECT range, range % 30 FROM range({NODES})")
    connection.execute("CREATE TABLE knows(src BIGINT, dst BIGINT, w DOUBLE, PRIMARY KEY (src, dst))")
    connection.execute("CREATE TABLE reach(src BIGINT, dst BIGINT, PRIMARY KEY (src, dst))")
    connection.execute("SELECT marlo_register_concept(?, ?, ?, ?);", ["Person", "person", "id", ""]).fetchall()
    for prop in ("id", "age", "dist", "prob", "mass", "width"):
        connection.execute("SELECT marlo_register_property(?, ?, ?);", ["Person", prop, prop]).fetchall()
    for name, mapping in (("knows", "JT:knows:src:dst#w"), ("reach", "JT:reach:src:dst")):
        connection.execute(
            "SELECT marlo_register_relationship(?, ?, ?, ?);", ["Person", name, "Person", mapping]
        ).fetchall()
    yield connection
    connection.close()


def register(con, *rules: str) -> None:
    for text in rules:
        con.execute("SELECT marlo_register_datalog_rule(?, ?);", [text.split(",")[1], text]).fetchall()


def evaluate(con, cap: int | None = None) -> None:
    argument = "" if cap is None else f"iteration_cap := {cap}"
    con.execute(f"SELECT count(*) FROM marlo_evaluate_datalog_rules({argument})").fetchall()
    # the recursive strata really ran where the setting sends them (in SQL: rounds, or one recursive query)
    in_memory = con.execute("SELECT current_setting('marlo_datalog_in_memory')").fetchone()[0]
    wanted = {("in_memory",)} if in_memory else {("sql_rounds",), ("sql_recursive",)}
    methods = con.execute(
        "SELECT method FROM marlo_datalog_last_evaluation() WHERE rules LIKE '%step%'"
    ).fetchall()
    assert methods and set(methods) <= wanted


def load(con, edges: dict[tuple[int, int], float]) -> None:
    con.execute("DELETE FROM knows")
    insert_rows(con, "knows", [(a, b, w) for (a, b), w in sorted(edges.items())])


# The tests that follow many changes start from seeds whose graphs keep their shortest paths at most 5 to 8 edges
# long over all the changes: fewer rounds per evaluation in SQL, and as many changes that move the closure.
def random_graph(seed: int, edges: int, low: float = 1.0, high: float = 10.0, acyclic: bool = False) -> dict:
    rng = random.Random(seed)
    graph = {}
    for _ in range(edges):
        a, b = rng.randrange(NODES), rng.randrange(NODES)
        if acyclic and a >= b:
            continue
        graph[(a, b)] = round(rng.uniform(low, high), 3)
    return graph


def closure_of(edges) -> set[tuple[int, int]]:
    """Pairs (a, c) with a path of at least one edge from a to c: (a, a) only where a lies on a cycle."""
    graph = networkx.DiGraph(list(edges))
    on_cycles = {a for part in networkx.strongly_connected_components(graph) if len(part) > 1 for a in part}
    pairs = {(a, a) for a in on_cycles | set(networkx.nodes_with_selfloops(graph))}
    for a in graph.nodes:
        pairs.update((a, c) for c in networkx.descendants(graph, a))
    return pairs


def change_one_edge(con, graph: dict, rng: random.Random, remove: bool, edge: tuple[int, int] | None = None) -> None:
    """Deletes a random edge of `graph`, or inserts `edge` (a random one when not given), there and in knows."""
    if remove:
        gone = rng.choice(sorted(graph))
        del graph[gone]
        con.execute("DELETE FROM knows WHERE src = ? AND dst = ?", list(gone))
        return
    edge = edge or (rng.randrange(NODES), rng.randrange(NODES))
    graph[edge] = 1.0
    con.execute("INSERT OR REPLACE INTO knows VALUES (?, ?, 1.0)", list(edge))


def insert_or_delete(con, table: str, columns: tuple[str, str], edges: set, insert: bool, edge: tuple) -> None:
    """Inserts `edge` into (or deletes it from) `table` and `edges`."""
    if insert:
        edges.add(edge)
        con.execute(f"INSERT INTO {table} VALUES (?, ?)", list(edge))
    else:
        edges.discard(edge)
        con.execute(f"DELETE FROM {table} WHERE {columns[0]} = ? AND {columns[1]} = ?", list(edge))


def reach(con) -> set[tuple[int, int]]:
    return set(con.execute("SELECT src, dst FROM reach").fetchall())


def column(con, name: str) -> dict[int, float]:
    return dict(con.execute(f"SELECT id, {name} FROM person WHERE {name} IS NOT NULL").fetchall())


@pytest.mark.parametrize("seed, edges", [(1, 30), (2, 60), (3, 120), (4, 0)])
@pytest.mark.parametrize("step", [EXTEND_TARGET, EXTEND_SOURCE], ids=["extend_target", "extend_source"])
def test_closure_on_random_graphs(con, seed, edges, step):
    graph = random_graph(seed, edges)
    load(con, graph)
    register(con, REACH_BASE, step)
    evaluate(con)
    assert reach(con) == closure_of(graph)
    smaller = dict(sorted(graph.items())[::3])
    load(con, smaller)
    evaluate(con)
    assert reach(con) == closure_of(smaller)


@pytest.mark.parametrize("seed", [5, 6])
def test_filters_on_the_passing_variable_and_on_the_step(con, seed):
    graph = random_graph(seed, 70)
    load(con, graph)
    # only sources below 8 reach past their own edges, and only into people older than 10
    step = rule(
        "reach_step",
        "[14,reach,p,[5,,r]]",
        "[14,reach,p,[5,,q]][14,knows,q,[5,,r]][2,%3C,,[1,id,p][5,,8]][2,%3E,,[1,age,r][5,,10]]",
        P + Q + R,
    )
    register(con, REACH_BASE, step)
    evaluate(con)
    old = {n for n in range(NODES) if n % 30 > 10}
    expected = set(graph)
    for a in range(8):
        frontier = {b for x, b in expected if x == a}
        while frontier:
            nxt = {(a, c) for b in frontier for (x, c) in graph if x == b and c in old} - expected
            expected |= nxt
            frontier = {c for _, c in nxt}
    assert reach(con) == expected


def test_a_magic_set_run_keeps_the_rows_of_other_sources(con):
    graph = random_graph(7, 60)
    load(con, graph)
    con.execute("CREATE TABLE magic_person_reach_temp(id VARCHAR PRIMARY KEY)")
    con.execute("INSERT INTO magic_person_reach_temp VALUES ('3')")
    con.execute("SELECT marlo_register_concept(?, ?, ?, ?);", ["Magic_Person_reach", "magic_person_reach_temp", "id", ""]).fetchall()
    con.execute("SELECT marlo_register_property(?, ?, ?);", ["Magic_Person_reach", "id", "id"]).fetchall()
    stale = {(3, 39), (5, 6), (8, 9)}
    insert_rows(con, "reach", sorted(stale))
    magic = "[2,%3D%3D,,[1,id,magic_ref_1][1,id,p]]"
    variable = "[0,magic_ref_1,Magic_Person_reach]"
    register(
        con,
        rule("reach_base", "[14,reach,p,[5,,q]]", "[14,knows,p,[5,,q]]" + magic, P + Q + variable),
        rule("reach_step", "[14,reach,p,[5,,r]]", "[14,reach,p,[5,,q]][14,knows,q,[5,,r]]" + magic, P + Q + R + variable),
    )
    evaluate(con)
    from_three = {pair for pair in closure_of(graph) if pair[0] == 3}
    assert reach(con) == from_three | {pair for pair in stale if pair[0] != 3}


def concept_with_bridges(con, concept: str, table: str, key: str, key_type: str, bridges: tuple[str, ...]) -> None:
    """A concept keyed by `key` of `key_type`, and bridges (a, b) between its members, made and registered."""
    con.execute(f"CREATE TABLE {table}({key} {key_type} PRIMARY KEY)")
    con.execute("SELECT marlo_register_concept(?, ?, ?, ?);", [concept, table, key, ""]).fetchall()
    con.execute("SELECT marlo_register_property(?, ?, ?);", [concept, key, key]).fetchall()
    for name in bridges:
        con.execute(f"CREATE TABLE {name}(a {key_type}, b {key_type})")
        mapping = f"JT:{name}:a:b"
        con.execute("SELECT marlo_register_relationship(?, ?, ?, ?);", [concept, name, concept, mapping]).fetchall()


def test_text_keys(con):
    concept_with_bridges(con, "City", "city", "code", "VARCHAR", ("road", "linked"))
    names = ["n" + str(i) + ("é" if i % 3 else "") for i in range(15)]
    insert_rows(con, "city", [[n] for n in names])
    rng = random.Random(8)
    roads = {(rng.choice(names), rng.choice(names)) for _ in range(25)} | {("n0", "nowhere")}
    insert_rows(con, "road", sorted(roads))
    a, b, c = "[0,a,City]", "[0,b,City]", "[0,c,City]"
    register(
        con,
        rule("linked_base", "[14,linked,a,[5,,b]]", "[14,road,a,[5,,b]]", a + b),
        rule("linked_step", "[14,linked,a,[5,,c]]", "[14,linked,a,[5,,b]][14,road,b,[5,,c]]", a + b + c),
    )
    evaluate(con)
    # an end that is no city is never part of the closure, as the base rule's join says
    known = {pair for pair in roads if pair[1] in names}
    assert set(con.execute("SELECT a, b FROM linked").fetchall()) == closure_of(known)


def dist_rules(semiring: str, column_name: str, aggregate: str, op: str, start_value: str) -> tuple[str, str]:
    base = rule(
        f"{column_name}_base", f"[2,%3D,,[1,{column_name},p][5,,{start_value}]]", "[2,%3D,,[1,id,p][5,,0]]", P, semiring
    )
    value = f"[2,{op},,[1,{column_name},p]{W}]" if op in ("%2B", "%2A") else f"[6,{op},,[1,{column_name},p]{W}]"
    step = rule(
        f"{column_name}_step",
        f"[2,%3D,,[1,{column_name},q][6,{aggregate},,{value}]]",
        f"[27,knows,p,[5,,q]{W}]",
        P + Q + W,
        semiring,
    )
    return base, step


@pytest.mark.parametrize("seed, edges", [(11, 50), (12, 120), (13, 200)])
def test_shortest_distances_match_scipy(con, seed, edges):
    graph = random_graph(seed, edges)
    load(con, graph)
    register(con, *dist_rules(TROPICAL, "dist", "min", "%2B", "0"))
    evaluate(con)
    rows, cols = zip(*graph)
    matrix = sparse.csr_matrix((list(graph.values()), (rows, cols)), shape=(NODES, NODES))
    expected = {i: d for i, d in enumerate(csgraph.dijkstra(matrix, indices=0)) if math.isfinite(d)}
    assert column(con, "dist") == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("seed", [14, 15])
def test_most_likely_and_widest_paths(con, seed):
    graph = random_graph(seed, 90, low=0.05, high=1.0)
    load(con, graph)
    register(con, *dist_rules(VITERBI, "prob", "max", "%2A", "1.0"), *dist_rules(SPANNING, "width", "max", "least", "1000"))
    evaluate(con)
    prob, width = {0: 1.0}, {0: 1000.0}
    for _ in range(NODES):  # Bellman-Ford rounds: enough for every simple path
        for (a, b), w in graph.items():
            if a in prob:
                prob[b] = max(prob.get(b, -1.0), prob[a] * w)
                width[b] = max(width.get(b, -1.0), min(width[a], w))
    assert column(con, "prob") == pytest.approx(prob, rel=1e-12)
    assert column(con, "width") == pytest.approx(width, rel=1e-12)


@SUMMED_ROADS
@pytest.mark.parametrize("seed", [16, 17])
def test_summed_path_weights_on_an_acyclic_graph(con, seed):
    graph = random_graph(seed, 120, low=0.1, high=1.5, acyclic=True)
    load(con, graph)
    register(con, *dist_rules(REAL, "mass", "sum", "%2A", "1.0"))
    evaluate(con)
    mass = {0: 1.0}
    for node in range(NODES):  # ids are a topological order
        if node in mass:
            for (a, b), w in graph.items():
                if a == node:
                    mass[b] = mass.get(b, 0.0) + mass[node] * w
    # the base value of 0 is a derivation of its own, beside whatever reaches 0 (nothing, acyclic)
    assert column(con, "mass") == pytest.approx(mass, rel=1e-9)


@SUMMED_ROADS
@pytest.mark.parametrize(
    "fixture",
    [
        pytest.param(late_small_contributions, id="late_moves_below_the_tolerance"),
        # a cycle that damps: mass(1) = 1 + 0.36 * mass(1), mass(2) = 0.6 * mass(1)
        pytest.param(lambda: ({(0, 1): 1.0, (1, 2): 0.6, (2, 1): 0.6}, 3), id="damped_cycle"),
    ],
)
def test_real_sums_keep_every_small_move(con, fixture):
    edges, nodes = fixture()
    con.execute(f"INSERT INTO person (id) SELECT range FROM range({NODES}, {nodes})")
    load(con, edges)
    register(con, *dist_rules(REAL, "mass", "sum", "%2A", "1.0"))
    evaluate(con)
    got = column(con, "mass")
    if len(edges) == 3:
        closed = 1 / (1 - 0.36)
        assert got == pytest.approx({0: 1.0, 1: closed, 2: 0.6 * closed}, abs=1e-05)
    else:
        expected = sum_to_fixpoint(edges)
        assert expected[CHAIN_END] == pytest.approx(1 + CHAIN_END * SMALL_MOVE, rel=1e-12)
        assert got == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("con", ["sql_rounds", "sql_semi_naive"], indirect=True)
def test_a_real_valued_relationship_keeps_every_small_move(con):
    """walk(0, q, m): the mass reaching q from 0, kept per pair in a valued relationship (in SQL rounds)."""
    edges, nodes = late_small_contributions()
    con.execute(f"INSERT INTO person (id) SELECT range FROM range({NODES}, {nodes})")
    load(con, edges)
    con.execute("CREATE TABLE walk(src BIGINT, dst BIGINT, m DOUBLE, PRIMARY KEY (src, dst))")
    con.execute("SELECT marlo_register_relationship(?, ?, ?, ?);", ["Person", "walk", "Person", "JT:walk:src:dst#m"])
    v = "[0,v,Primitive]"
    register(
        con,
        rule("walk_base", f"[27,walk,p,[5,,q]{W}]", f"[2,%3D,,[1,id,p][5,,0]][27,knows,p,[5,,q]{W}]", P + Q + W, REAL),
        rule(
            "walk_step",
            f"[27,walk,p,[5,,r][6,sum,,[2,%2A,,{W}{v}]]]",
            f"[27,walk,p,[5,,q]{W}][27,knows,q,[5,,r]{v}]",
            P + Q + R + W + v,
            REAL,
        ),
    )
    con.execute("SELECT count(*) FROM marlo_evaluate_datalog_rules()").fetchall()
    expected = {(0, node): mass for node, mass in sum_to_fixpoint(edges).items() if node != 0}
    got = {(a, b): mass for a, b, mass in con.execute("SELECT src, dst, m FROM walk").fetchall()}
    assert got == pytest.approx(expected, rel=1e-12)


@SUMMED_ROADS
@pytest.mark.parametrize(
    "semiring, name, column_name, weight",
    [(REAL, "real", "mass", 1.5), (COUNTING, "counting", "age", 1.0)],
    ids=["real", "counting"],
)
def test_a_diverging_sum_reports_its_cap(con, semiring, name, column_name, weight):
    # around the cycle the mass grows by half each lap; the number of paths from 0 by one
    load(con, {(0, 1): weight, (1, 2): weight, (2, 0): weight})
    before = column(con, column_name)
    register(con, *dist_rules(semiring, column_name, "sum", "%2A", "1"))
    with pytest.raises(duckdb.Error, match=rf"did not converge after 12 iterations \(semiring {name}\)"):
        evaluate(con, cap=12)
    assert column(con, column_name) == before


@pytest.mark.parametrize("con", ["sql_rounds", "sql_semi_naive"], indirect=True)
def test_a_plain_sum_that_overflows_ends_infinite_as_every_round_summed_anew_says(con):
    # no semiring: values are compared exactly, and the mass around the cycle overflows to infinity on the
    # second lap; infinity summed again is infinity, so the rounds settle there
    edges = {(0, 1): 1e150, (1, 2): 1e150, (2, 0): 1e150}
    load(con, edges)
    register(con, *dist_rules("", "mass", "sum", "%2A", "1"))
    con.execute("SELECT count(*) FROM marlo_evaluate_datalog_rules()").fetchall()
    values, rounds = {}, 0
    while True:
        rounds += 1
        derived = {0: 1.0}
        for (a, b), w in edges.items():
            if a in values:
                derived[b] = derived.get(b, 0.0) + values[a] * w
        changed = {node: value for node, value in derived.items() if values.get(node) != value}
        if not changed:
            break
        values.update(changed)
    assert values == {0: math.inf, 1: math.inf, 2: math.inf}
    assert column(con, "mass") == values
    assert con.execute("SELECT rounds FROM marlo_datalog_last_evaluation() WHERE rules LIKE '%step%'").fetchall() == [
        (str(rounds),)
    ]


@pytest.mark.parametrize("con", ["sql_rounds"], indirect=True)
def test_an_unknown_road_for_summed_rounds_is_refused_by_name(con):
    register(con, *dist_rules(REAL, "mass", "sum", "%2A", "1.0"))
    con.execute("SET marlo_datalog_summed_rounds = 'fast'")
    with pytest.raises(duckdb.Error, match="marlo_datalog_summed_rounds takes one of 'auto', 'naive', 'semi_naive', "
                                           "not 'fast'"):
        con.execute("SELECT count(*) FROM marlo_evaluate_datalog_rules()").fetchall()


@SUMMED_ROADS
@pytest.mark.parametrize("seed", [41, 42, 43])
def test_a_counted_head_counts_the_neighbours_that_have_a_value(con, seed):
    graph = random_graph(seed, 50)
    load(con, graph)
    register(
        con,
        rule("age_base", "[2,%3D,,[1,age,p][5,,1]]", "[2,%3D,,[1,id,p][5,,0]]", P),
        rule("age_step", "[2,%3D,,[1,age,q][6,count,,[1,age,p]]]", "[14,knows,p,[5,,q]]", P + Q),
    )
    con.execute("SELECT count(*) FROM marlo_evaluate_datalog_rules()").fetchall()
    # The rounds as stated: each derives every value from the values it starts with (one for person 0, plus one
    # per known person with a value; anyone with a known person gets a count, zero at first) until none changes.
    values, rounds = {}, 0
    while True:
        rounds += 1
        derived = {
            q: (q == 0) + sum(1 for a, b in graph if b == q and a in values)
            for q in range(NODES)
            if q == 0 or any(b == q for _, b in graph)
        }
        if derived == values:
            break
        values = derived
    assert column(con, "age") == values
    assert con.execute("SELECT method, rounds FROM marlo_datalog_last_evaluation()").fetchall() == [
        ("sql_rounds", str(rounds))
    ]


def test_a_second_evaluation_follows_changed_weights_and_lost_edges(con):
    graph = random_graph(18, 120)
    load(con, graph)
    register(con, *dist_rules(TROPICAL, "dist", "min", "%2B", "0"))
    evaluate(con)
    changed = dict(sorted(graph.items())[::2])
    first = next(iter(changed))
    changed[first] = 0.5
    load(con, changed)
    evaluate(con)
    rows, cols = zip(*changed)
    matrix = sparse.csr_matrix((list(changed.values()), (rows, cols)), shape=(NODES, NODES))
    expected = {i: d for i, d in enumerate(csgraph.dijkstra(matrix, indices=0)) if math.isfinite(d)}
    assert column(con, "dist") == pytest.approx(expected, rel=1e-12)


def test_rows_held_twice_are_held_once_after_a_rebuild(con):
    con.execute("CREATE TABLE loose(src BIGINT, dst BIGINT)")
    con.execute("SELECT marlo_register_relationship(?, ?, ?, ?);", ["Person", "loose", "Person", "JT:loose:src:dst"]).fetchall()
    graph = random_graph(19, 40)
    load(con, graph)
    pairs = sorted(closure_of(graph))
    insert_rows(con, "loose", pairs[:10] + pairs[:10] + [(1, NODES + 5), (None, 3)])
    register(
        con,
        rule("loose_base", "[14,loose,p,[5,,q]]", "[14,knows,p,[5,,q]]", P + Q),
        rule("loose_step", "[14,loose,p,[5,,r]]", "[14,loose,p,[5,,q]][14,knows,q,[5,,r]]", P + Q + R),
    )
    evaluate(con)
    rows = con.execute("SELECT src, dst FROM loose ORDER BY ALL").fetchall()
    assert rows == pairs


@pytest.mark.parametrize("step", [EXTEND_TARGET, EXTEND_SOURCE], ids=["extend_target", "extend_source"])
def test_a_closure_follows_each_change_of_its_edges(con, step):
    rng = random.Random(120)
    graph = random_graph(120, 50)
    load(con, graph)
    register(con, REACH_BASE, step)
    evaluate(con)
    for change in range(12):
        if change % 3 == 2 and graph:
            gone = rng.choice(sorted(graph))
            del graph[gone]
            con.execute("DELETE FROM knows WHERE src = ? AND dst = ?", list(gone))
        else:
            edge = (rng.randrange(NODES), rng.randrange(NODES))
            if edge not in graph:
                graph[edge] = 1.0
                con.execute("INSERT INTO knows VALUES (?, ?, 1.0)", list(edge))
        if change == 7:
            # a row written behind the engine's back is noticed and put right
            con.execute("INSERT INTO reach VALUES (0, 39) ON CONFLICT DO NOTHING")
            con.execute("DELETE FROM reach WHERE src = (SELECT min(src) FROM reach)")
        evaluate(con)
        assert reach(con) == closure_of(graph), change


@pytest.mark.parametrize("step", [EXTEND_TARGET, EXTEND_SOURCE], ids=["extend_target", "extend_source"])
@pytest.mark.parametrize("edge_added", [False, True], ids=["same_edges", "edge_added"])
def test_pairs_swapped_behind_the_engines_back_are_put_right(con, step, edge_added):
    """(a, b), (c, d) -> (a, d), (c, b) keeps the table's count and every value of each column: still noticed."""
    graph = {(0, 1): 1.0, (2, 3): 1.0, (1, 4): 1.0}
    load(con, graph)
    register(con, REACH_BASE, step)
    evaluate(con)
    assert reach(con) == closure_of(graph)
    con.execute("DELETE FROM reach WHERE (src, dst) IN ((0, 1), (2, 3))")
    con.execute("INSERT INTO reach VALUES (0, 3), (2, 1)")
    if edge_added:
        graph[(3, 5)] = 1.0
        con.execute("INSERT INTO knows VALUES (3, 5, 1.0)")
    evaluate(con)
    assert reach(con) == closure_of(graph)


# Writes to the closure's table by other connections, each as (what runs before the evaluation, what runs after
# it); the pair (3, 0) is never in the closure of CHAIN and its changes.
CHAIN = {(0, 1): 1.0, (1, 2): 1.0, (2, 3): 1.0, (5, 6): 1.0}
RE_CREATED = [
    "CREATE TABLE kept AS SELECT * FROM reach WHERE NOT (src = 0 AND dst = 1)",
    "DROP TABLE reach",
    "CREATE TABLE reach(src BIGINT, dst BIGINT, PRIMARY KEY (src, dst))",
    "INSERT INTO reach SELECT * FROM kept UNION ALL SELECT 3, 0",
]
BEHIND_THE_BACK = {
    "rolled_back": (["BEGIN", "DELETE FROM reach WHERE src = 0", "INSERT INTO reach VALUES (3, 0)", "ROLLBACK"], []),
    # (a write of rows the evaluation writes too would be refused as a conflict, not missed)
    "committed_during_the_next": (["BEGIN", "INSERT INTO reach VALUES (3, 0)"], ["COMMIT"]),
    "rolled_back_during_the_next": (["BEGIN", "INSERT INTO reach VALUES (3, 0)"], ["ROLLBACK"]),
    "re_created": (RE_CREATED, []),
}


@pytest.mark.parametrize("step", [EXTEND_TARGET, EXTEND_SOURCE], ids=["extend_target", "extend_source"])
@pytest.mark.parametrize("case", sorted(BEHIND_THE_BACK))
def test_writes_of_other_connections_to_the_closure_table_are_put_right(con, step, case):
    """A transaction of another connection changes the table, committed or rolled back before the next evaluation
    or while it runs (its writes unseen then); each evaluation answers the closure of the edges it sees."""
    before, after = BEHIND_THE_BACK[case]
    graph = dict(CHAIN)
    load(con, graph)
    register(con, REACH_BASE, step)
    evaluate(con)
    other = con.cursor()
    for change, edge in enumerate([(6, 7), (3, 4), (7, 8)]):
        for sql in before if change == 0 else []:
            other.execute(sql)
        graph[edge] = 1.0
        con.execute("INSERT INTO knows VALUES (?, ?, 1.0)", list(edge))
        evaluate(con)
        assert reach(con) == closure_of(graph), change
        for sql in after if change == 0 else []:
            other.execute(sql)


def test_a_kept_closure_follows_its_edges_while_another_connection_commits(con):
    """Commits of another thread land between the evaluation's own reads: each answer is still the closure."""
    rng = random.Random(38)
    graph = random_graph(38, 50)
    load(con, graph)
    register(con, REACH_BASE, EXTEND_TARGET)
    evaluate(con)
    writer = con.cursor()
    writer.execute("CREATE TABLE tally(n INTEGER)")
    stop = threading.Event()

    def commit_often() -> None:
        for n in range(100000):
            if stop.is_set():
                return
            writer.execute("INSERT INTO tally VALUES (?)", [n])

    thread = threading.Thread(target=commit_often)
    thread.start()
    try:
        for change in range(20):
            change_one_edge(con, graph, rng, remove=change % 3 == 2)
            evaluate(con)
            assert reach(con) == closure_of(graph), change
    finally:
        stop.set()
        thread.join()


def test_a_closure_follows_its_concept_rows_leaving_and_coming_back(con):
    """Only rows of the concept pass: people removed, brought back, removed again, with the edges unchanged between
    some of the evaluations; each answer is the closure over the edges between people still there."""
    graph = random_graph(41, 70)
    load(con, graph)
    register(con, REACH_BASE, EXTEND_TARGET)
    evaluate(con)
    people = set(range(NODES))
    for step, (gone, back) in enumerate([({3, 7}, set()), (set(), set()), (set(), {3, 7}), ({3, 7}, set()),
                                         (set(), {7}), (set(), set()), ({7}, set())]):
        for key in gone:
            con.execute("DELETE FROM person WHERE id = ?", [key])
        for key in back:
            con.execute("INSERT INTO person (id, age) VALUES (?, 0)", [key])
        people = (people - gone) | back
        evaluate(con)
        kept = {edge for edge in graph if edge[0] in people and edge[1] in people}
        assert reach(con) == closure_of(kept), step


# Changes to an edges' table without a key (a row may be there twice), in order, each a list of statements run on
# the evaluation's connection or, prefixed "other:", on another one. People 60 and 61 have no edge at first (so the
# edge between them is their only path); person 99 is not there at first.
LINK_CHANGES = [
    ["INSERT INTO links VALUES (60, 61), (60, 61)"],
    ["DELETE FROM links WHERE rowid = (SELECT min(rowid) FROM links WHERE src = 60 AND dst = 61)"],
    ["INSERT INTO links VALUES (1, 2)"],
    ["DELETE FROM links WHERE rowid = (SELECT min(rowid) FROM links WHERE src = 60 AND dst = 61)"],
    ["INSERT INTO links VALUES (3, NULL), (NULL, 4), (5, 99), (99, 6)"],
    ["INSERT INTO person (id, age) VALUES (99, 0)"],
    ["UPDATE links SET dst = 0 WHERE src = 5 AND dst = 99"],
    ["other:BEGIN", "other:INSERT INTO links VALUES (0, 9)", "other:DELETE FROM links WHERE src = 2", "other:ROLLBACK"],
    ["other:INSERT INTO links VALUES (9, 10), (10, 11)"],
    ["DELETE FROM person WHERE id IN (4, 10)"],
    ["INSERT INTO links VALUES (11, 4)"],
    ["INSERT INTO person (id, age) VALUES (4, 0)"],
    [
        "CREATE TABLE turned AS SELECT * FROM links ORDER BY rowid DESC",
        "DROP TABLE links",
        "ALTER TABLE turned RENAME TO links",
    ],
    ["DELETE FROM links WHERE (src + dst) % 3 = 0"],
    ["INSERT INTO links SELECT dst, src FROM links WHERE src < 20"],
    ["DELETE FROM links WHERE rowid IN (SELECT rowid FROM links ORDER BY rowid DESC LIMIT 5)"],
]
LINK_STEPS = {
    "extend_target": ("[14,reach,p,[5,,q]][14,links,q,[5,,r]]", lambda edges: closure_of(edges)),
    "extend_source": ("[14,links,p,[5,,q]][14,reach,q,[5,,r]]", lambda edges: closure_of(edges)),
    "turned_around": (
        "[14,reach,p,[5,,q]][14,links,r,[5,,q]]",
        lambda edges: extended(edges, {(b, a) for a, b in edges}),
    ),
}


@pytest.mark.parametrize("step", sorted(LINK_STEPS))
def test_a_closure_follows_every_kind_of_change_to_its_edges_table(con, step):
    """Rows held twice and deleted one at a time, missing ends, ends that are no person until one comes, rows
    updated in place, writes of another connection rolled back or committed, people leaving while their edges
    stay, the table re-created with its rows in the other order, many rows at once: each answer is the closure
    over the edges whose two ends are people."""
    con.execute("CREATE TABLE links(src INTEGER, dst BIGINT)")
    con.execute(
        "SELECT marlo_register_relationship(?, ?, ?, ?);", ["Person", "links", "Person", "JT:links:src:dst"]
    ).fetchall()
    insert_rows(con, "links", sorted(random_graph(134, 60)))
    con.execute("INSERT INTO person (id, age) VALUES (60, 0), (61, 0)")
    body, expected = LINK_STEPS[step]
    register(
        con,
        rule("links_base", "[14,reach,p,[5,,q]]", "[14,links,p,[5,,q]]", P + Q),
        rule("links_step", "[14,reach,p,[5,,r]]", body, P + Q + R),
    )
    other = con.cursor()
    live = "SELECT src, dst FROM links WHERE src IN (SELECT id FROM person) AND dst IN (SELECT id FROM person)"
    evaluate(con)
    for change, statements in enumerate([[]] + LINK_CHANGES):
        for sql in statements:
            (other if sql.startswith("other:") else con).execute(sql.removeprefix("other:"))
        evaluate(con)
        assert reach(con) == expected(set(con.execute(live).fetchall())), change


def test_a_closure_over_a_concept_holding_a_key_twice_follows_its_changes(con):
    """A concept table without a key, one key held twice: its edges pass while either row is there."""
    con.execute("CREATE TABLE spot(id BIGINT)")
    con.execute("INSERT INTO spot SELECT range FROM range(12)")
    con.execute("INSERT INTO spot VALUES (3), (7)")
    con.execute("SELECT marlo_register_concept(?, ?, ?, ?);", ["Spot", "spot", "id", ""]).fetchall()
    con.execute("SELECT marlo_register_property(?, ?, ?);", ["Spot", "id", "id"]).fetchall()
    for name in ("path", "reached"):
        con.execute(f"CREATE TABLE {name}(a BIGINT, b BIGINT)")
        mapping = f"JT:{name}:a:b"
        con.execute("SELECT marlo_register_relationship(?, ?, ?, ?);", ["Spot", name, "Spot", mapping]).fetchall()
    insert_rows(con, "path", [(0, 3), (3, 4), (4, 7), (7, 8), (8, 11), (11, 2), (5, 6)])
    spots = "[0,p,Spot][0,q,Spot]"
    register(
        con,
        rule("reached_base", "[14,reached,p,[5,,q]]", "[14,path,p,[5,,q]]", spots),
        rule("reached_step", "[14,reached,p,[5,,r]]", "[14,reached,p,[5,,q]][14,path,q,[5,,r]]", spots + "[0,r,Spot]"),
    )
    live = "SELECT a, b FROM path WHERE a IN (SELECT id FROM spot) AND b IN (SELECT id FROM spot)"
    evaluate(con)
    for sql in [
        "INSERT INTO path VALUES (6, 3)",
        "DELETE FROM spot WHERE rowid = (SELECT min(rowid) FROM spot WHERE id = 3)",
        "DELETE FROM path WHERE a = 11",
        "DELETE FROM spot WHERE id = 3",
        "INSERT INTO path VALUES (3, 3), (2, 5)",
        "INSERT INTO spot VALUES (3)",
        "DELETE FROM spot WHERE rowid = (SELECT max(rowid) FROM spot WHERE id = 7)",
    ]:
        con.execute(sql)
        evaluate(con)
        assert set(con.execute("SELECT a, b FROM reached").fetchall()) == closure_of(
            set(con.execute(live).fetchall())
        ), sql


def test_a_closure_over_a_bridge_of_wider_integers_follows_its_changes(con):
    """HUGEINT ends joined with INTEGER keys: the step still answers the keys, and each change is followed."""
    con.execute("CREATE TABLE wide(src HUGEINT, dst HUGEINT)")
    con.execute(
        "SELECT marlo_register_relationship(?, ?, ?, ?);", ["Person", "wide", "Person", "JT:wide:src:dst"]
    ).fetchall()
    edges = set(random_graph(52, 40))
    insert_rows(con, "wide", sorted(edges))
    register(
        con,
        rule("wide_base", "[14,reach,p,[5,,q]]", "[14,wide,p,[5,,q]]", P + Q),
        rule("wide_step", "[14,reach,p,[5,,r]]", "[14,reach,p,[5,,q]][14,wide,q,[5,,r]]", P + Q + R),
    )
    evaluate(con)
    for insert, edge in [(True, (60, 1)), (True, (2, 3)), (False, min(edges)), (True, (39, 0))]:
        insert_or_delete(con, "wide", ("src", "dst"), edges, insert, edge)
        evaluate(con)
        assert reach(con) == closure_of({e for e in edges if max(e) < NODES}), edge


@pytest.mark.parametrize("between", ["nothing", "another_start", "a_commit"])
def test_transaction_starts_and_commits_share_one_counter(between):
    """What reading a closure's table on a second connection rests on: a transaction that began right after
    another (the next number) sees the same committed rows; a start or commit in between leaves a gap."""
    database = duckdb.connect()
    database.execute("CREATE TABLE t(x INTEGER)")
    first, second, third = database.cursor(), database.cursor(), database.cursor()
    first.execute("BEGIN")
    began = first.execute("SELECT txid_current()").fetchone()[0]
    if between == "another_start":
        third.execute("BEGIN")
        third.execute("SELECT count(*) FROM t").fetchall()
    elif between == "a_commit":
        third.execute("INSERT INTO t VALUES (1)")
    second.execute("BEGIN")
    then = second.execute("SELECT txid_current(), count(*) FROM t").fetchone()
    seen = first.execute("SELECT count(*) FROM t").fetchone()[0]
    assert (then[0] == began + 1) == (between == "nothing")
    assert (then[1] == seen) == (between != "a_commit")


def extended(starts, edges) -> set[tuple[int, int]]:
    """Pairs (a, c) with (a, b) a start and c = b or reached from b by edges."""
    graph = networkx.DiGraph(list(edges))
    pairs = set()
    for a, b in starts:
        pairs |= {(a, c) for c in (networkx.descendants(graph, b) if b in graph else set()) | {b}}
    return pairs


# Rules without recursion that read the step's relationship, each with what it derives from the edges: only the
# first reads the very rows the step reads.
BASES = {
    "same_rows": (REACH_BASE, lambda edges: set(edges)),
    "turned_around": (
        rule("reach_base", "[14,reach,q,[5,,p]]", "[14,knows,p,[5,,q]]", P + Q),
        lambda edges: {(b, a) for a, b in edges},
    ),
    "loops_only": (
        rule("reach_base", "[14,reach,p,[5,,p]]", "[14,knows,p,[5,,p]]", P),
        lambda edges: {(a, b) for a, b in edges if a == b},
    ),
    "two_hops": (
        rule("reach_base", "[14,reach,p,[5,,r]]", "[14,knows,p,[5,,q]][14,knows,q,[5,,r]]", P + Q + R),
        lambda edges: {(a, d) for a, b in edges for c, d in edges if b == c},
    ),
    "other_relationship": (rule("reach_base", "[14,reach,p,[5,,q]]", "[14,likes,p,[5,,q]]", P + Q), None),
}


@pytest.mark.parametrize("base", sorted(BASES))
def test_a_closure_whose_rules_read_one_relationship_follows_its_changes(con, base):
    """The rule without recursion and the step may read the same rows or not: each change is followed right."""
    con.execute("CREATE TABLE likes(src BIGINT, dst BIGINT)")
    con.execute(
        "SELECT marlo_register_relationship(?, ?, ?, ?);", ["Person", "likes", "Person", "JT:likes:src:dst"]
    ).fetchall()
    con.execute("INSERT INTO likes VALUES (0, 1), (5, 6), (7, 7)")
    text, starts_of = BASES[base]
    starts_of = starts_of or (lambda edges: {(0, 1), (5, 6), (7, 7)})
    rng = random.Random(22)
    graph = random_graph(22, 45)
    graph[(3, 3)] = 1.0
    load(con, graph)
    register(con, text, EXTEND_TARGET)
    evaluate(con)
    assert reach(con) == extended(starts_of(graph), graph)
    for change in range(8):
        change_one_edge(con, graph, rng, remove=change % 3 == 1, edge=(9, 9) if change == 4 else None)
        evaluate(con)
        assert reach(con) == extended(starts_of(graph), graph), change


def test_a_closure_of_extreme_keys_follows_small_changes(con):
    """Keys at both ends of BIGINT, written back as they are when a change is small."""
    low, high = -(2**63), 2**63 - 1
    concept_with_bridges(con, "Big", "big", "id", "BIGINT", ("link", "linked"))
    insert_rows(con, "big", [(k,) for k in (low, -7, 0, 5, high)])
    big = "[0,p,Big][0,q,Big]"
    register(
        con,
        rule("linked_base", "[14,linked,p,[5,,q]]", "[14,link,p,[5,,q]]", big),
        rule("linked_step", "[14,linked,p,[5,,r]]", "[14,linked,p,[5,,q]][14,link,q,[5,,r]]", big + "[0,r,Big]"),
    )
    edges = {(low, -7), (-7, 0), (5, high)}
    insert_rows(con, "link", sorted(edges))
    evaluate(con)
    for insert, edge in [(True, (0, 5)), (True, (high, low)), (False, (-7, 0)), (False, (5, high))]:
        insert_or_delete(con, "link", ("a", "b"), edges, insert, edge)
        evaluate(con)
        assert set(con.execute("SELECT a, b FROM linked").fetchall()) == closure_of(edges), edge


# ---- a closure written anew replaces its table ------------------------------------------------------------------

BIG = 160
# The fewest pairs won or lost that the engine writes as a new table (when they are also a large part of it).
WRITTEN_ANEW = 10000


def big_graph(seed: int, edges: int) -> dict[tuple[int, int], float]:
    rng = random.Random(seed)
    return {(rng.randrange(BIG), rng.randrange(BIG)): 1.0 for _ in range(edges)}


def with_more_people(con) -> None:
    con.execute(f"INSERT INTO person (id) SELECT range FROM range({NODES}, {BIG})")


def table_oid(con, name: str) -> int:
    return con.execute("SELECT table_oid FROM duckdb_tables() WHERE table_name = ?", [name]).fetchone()[0]


def in_memory(con) -> bool:
    return con.execute("SELECT current_setting('marlo_datalog_in_memory')").fetchone()[0]


@pytest.mark.parametrize("step", [EXTEND_TARGET, EXTEND_SOURCE], ids=["extend_target", "extend_source"])
def test_a_closure_written_anew_keeps_its_table_whole(con, step):
    """Over ten thousand pairs won and lost: the table is built anew (in memory), and it keeps what reads it and
    every row the closure holds, once each; its key, left off while the rules alone write it, is back before any
    other write."""
    with_more_people(con)
    con.execute("CREATE VIEW reach_count AS SELECT count(*) AS n FROM reach")
    graph = big_graph(26, 2 * BIG)  # paths of at most 13 edges: fewer rounds in SQL
    quarter = dict(sorted(graph.items())[::4])
    expected, fewer = closure_of(graph), closure_of(quarter)
    # enough pairs won, then lost, then won again to be written anew each time (half the closure at least)
    assert fewer < expected and len(expected - fewer) >= max(WRITTEN_ANEW, len(expected) / 2)
    load(con, graph)
    register(con, REACH_BASE, step)
    for step, (edges, pairs) in enumerate([(graph, expected), (quarter, fewer), (graph, expected)]):
        before = table_oid(con, "reach")
        load(con, edges)
        evaluate(con)
        assert reach(con) == pairs, step
        assert con.execute("SELECT n FROM reach_count").fetchone()[0] == len(pairs)
        if in_memory(con):
            assert table_oid(con, "reach") != before, step
    keys = (
        "SELECT constraint_text FROM duckdb_constraints() WHERE table_name = 'reach' AND constraint_type = 'PRIMARY KEY'"
    )
    if in_memory(con):
        assert con.execute(keys).fetchall() == []
        assert con.execute("SELECT count(*) FROM (SELECT DISTINCT * FROM reach)").fetchone()[0] == len(expected)
    pair = next(iter(expected))
    assert owed_keys.add_owed_keys(con, "INSERT INTO reach VALUES (?, ?)", list(pair)) == in_memory(con)
    assert con.execute(keys).fetchall() == [("PRIMARY KEY(src, dst)",)]
    assert con.execute("SELECT count(*) FROM duckdb_tables() WHERE comment IS NOT NULL").fetchone()[0] == 0
    with pytest.raises(duckdb.ConstraintException):
        con.execute("INSERT INTO reach VALUES (?, ?)", list(pair))
    con.execute("INSERT OR IGNORE INTO reach VALUES (?, ?)", list(pair))
    # one more edge changes the table in place
    before = table_oid(con, "reach")
    extra = next((a, b) for a in range(BIG) for b in range(BIG) if (a, b) not in graph)
    graph[extra] = 1.0
    con.execute("INSERT INTO knows VALUES (?, ?, 1.0)", list(extra))
    evaluate(con)
    assert reach(con) == closure_of(graph)
    assert table_oid(con, "reach") == before


def register_mass_over_reach(con) -> None:
    """A later stratum reading the closure: mass summed along knows between reached people, which never settles
    around a cycle of weights above 1."""
    base, _ = dist_rules(REAL, "mass", "sum", "%2A", "1.0")
    step = rule(
        "mass_step",
        f"[2,%3D,,[1,mass,q][6,sum,,[2,%2A,,[1,mass,p]{W}]]]",
        f"[27,knows,p,[5,,q]{W}][14,reach,p,[5,,q]]",
        P + Q + W,
        REAL,
    )
    register(con, base, step)


def test_a_failed_evaluation_keeps_a_table_owing_its_key_as_it_was(con):
    """The table the rules wrote anew (without its key) is being written anew again when a later stratum fails:
    it stays as it was, each pair once, still owing its key; the key added then refuses a pair given again."""
    with_more_people(con)
    graph = big_graph(26, 2 * BIG)
    expected = closure_of(graph)
    load(con, graph)
    register(con, REACH_BASE, EXTEND_TARGET)
    evaluate(con)
    owed = "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'reach' AND comment IS NOT NULL"
    state = con.execute(owed).fetchone()[0]
    assert state == (1 if in_memory(con) else 0)
    register_mass_over_reach(con)
    failing = dict(sorted(graph.items())[::4]) | {(0, 1): 1.5, (1, 2): 1.5, (2, 0): 1.5}
    assert len(expected - closure_of(failing)) >= WRITTEN_ANEW
    load(con, failing)
    with pytest.raises(duckdb.Error, match="did not converge"):
        con.execute("SELECT count(*) FROM marlo_evaluate_datalog_rules(iteration_cap := 30)").fetchall()
    assert reach(con) == expected
    assert con.execute("SELECT count(*) FROM reach").fetchone()[0] == len(expected)
    assert con.execute(owed).fetchone()[0] == state
    assert con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE '__marlo%'").fetchone()[0] == 0
    pair = list(next(iter(expected)))
    owed_keys.add_owed_keys(con, "INSERT INTO reach VALUES (?, ?)", pair)
    with pytest.raises(duckdb.ConstraintException):
        con.execute("INSERT INTO reach VALUES (?, ?)", pair)


@pytest.mark.parametrize(
    "setup, still_there",
    [
        (
            "CREATE INDEX reach_dst ON reach(dst)",
            "SELECT count(*) FROM duckdb_indexes() WHERE index_name = 'reach_dst'",
        ),
        ("COMMENT ON TABLE reach IS 'kept'", "SELECT count(*) FROM duckdb_tables() WHERE comment = 'kept'"),
        (
            "CREATE TABLE pinned(a BIGINT, b BIGINT, FOREIGN KEY (a, b) REFERENCES reach(src, dst))",
            "SELECT count(*) FROM duckdb_constraints() WHERE table_name = 'pinned' AND constraint_type = 'FOREIGN KEY'",
        ),
        (
            "ALTER TABLE reach ALTER COLUMN dst SET DEFAULT 7",
            "SELECT count(*) FROM duckdb_columns() WHERE table_name = 'reach' AND column_default IS NOT NULL",
        ),
    ],
    ids=["index", "comment", "foreign_key", "default"],
)
def test_a_table_with_more_defined_on_it_is_changed_in_place(con, setup, still_there):
    with_more_people(con)
    con.execute(setup)
    graph = big_graph(47, 2 * BIG)  # paths of at most 13 edges: fewer rounds in SQL
    expected = closure_of(graph)
    assert len(expected) >= WRITTEN_ANEW  # written anew, were the table a plain one
    load(con, graph)
    register(con, REACH_BASE, EXTEND_SOURCE)
    before = table_oid(con, "reach")
    evaluate(con)
    assert reach(con) == expected
    assert table_oid(con, "reach") == before
    assert con.execute(still_there).fetchone()[0] == 1


def test_a_failed_evaluation_leaves_the_table_it_was_replacing(con):
    with_more_people(con)
    small = big_graph(33, BIG // 4)
    load(con, small)
    register(con, REACH_BASE, EXTEND_TARGET)
    evaluate(con)
    before = table_oid(con, "reach")
    # a later stratum reads the closure and never settles: the whole evaluation is undone
    register_mass_over_reach(con)
    graph = big_graph(34, 2 * BIG) | {(0, 1): 1.5, (1, 2): 1.5, (2, 0): 1.5}
    assert len(closure_of(graph) - closure_of(small)) >= WRITTEN_ANEW  # the closure's table is being written anew
    load(con, graph)
    with pytest.raises(duckdb.Error, match="did not converge"):
        con.execute("SELECT count(*) FROM marlo_evaluate_datalog_rules(iteration_cap := 30)").fetchall()
    assert reach(con) == closure_of(small)
    assert table_oid(con, "reach") == before
    assert con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE '__marlo%'").fetchone()[0] == 0
    assert con.execute(
        "SELECT count(*) FROM duckdb_constraints() WHERE table_name = 'reach' AND constraint_type = 'PRIMARY KEY'"
    ).fetchone()[0] == 1


@pytest.mark.parametrize("key_type", ["VARCHAR", "BIGINT"])
def test_a_closure_written_anew_in_the_other_column_order(con, key_type):
    """Text and integer keys (negative and wide ones too), and a table holding the pair in the other column order:
    the new table is filled the same, over more rows than the engine hands DuckDB in one batch."""
    con.execute(f"CREATE TABLE city(code {key_type} PRIMARY KEY)")
    con.execute(f"CREATE TABLE road(a {key_type}, b {key_type}, PRIMARY KEY (a, b))")
    con.execute(f"CREATE TABLE linked(b {key_type}, a {key_type}, PRIMARY KEY (a, b))")
    con.execute("SELECT marlo_register_concept(?, ?, ?, ?);", ["City", "city", "code", ""]).fetchall()
    con.execute("SELECT marlo_register_property(?, ?, ?);", ["City", "code", "code"]).fetchall()
    for name in ("road", "linked"):
        mapping = ["City", name, "City", f"JT:{name}:a:b"]
        con.execute("SELECT marlo_register_relationship(?, ?, ?, ?);", mapping).fetchall()
    if key_type == "VARCHAR":
        names = ["c" + str(i) + ("é" if i % 3 else "") for i in range(400)]
    else:
        names = [(i - 200) * 123_456_789_013 for i in range(400)]
    insert_rows(con, "city", [[n] for n in names])
    rng = random.Random(35)
    roads = {(rng.choice(names), rng.choice(names)) for _ in range(1000)}
    insert_rows(con, "road", sorted(roads))
    a, b, c = "[0,a,City]", "[0,b,City]", "[0,c,City]"
    register(
        con,
        rule("linked_base", "[14,linked,a,[5,,b]]", "[14,road,a,[5,,b]]", a + b),
        rule("linked_step", "[14,linked,a,[5,,c]]", "[14,linked,a,[5,,b]][14,road,b,[5,,c]]", a + b + c),
    )
    before = table_oid(con, "linked")
    evaluate(con)
    expected = closure_of(roads)
    assert len(expected) > 122880  # more than one batch
    assert set(con.execute("SELECT a, b FROM linked").fetchall()) == expected
    if in_memory(con):
        assert table_oid(con, "linked") != before
    assert con.execute("SELECT sql FROM duckdb_tables() WHERE table_name = 'linked'").fetchone()[0] == (
        f"CREATE TABLE linked(b {key_type}, a {key_type}, PRIMARY KEY(a, b));"
    )


# ---- a rule reading what the recursion writes through a view of the user's -----------------------------------

WALK_BASE = rule("walk_base", f"[27,walk,p,[5,,q]{W}]", f"[2,%3D,,[1,id,p][5,,0]][27,knows,p,[5,,q]{W}]", P + Q + W)
V = "[0,v,Primitive]"
# ahead is a view of reach, walk_seen one of walk: the rules read the rows the recursion writes by another name
VIEW_CASES = {
    "pairs": (
        "CREATE VIEW ahead AS SELECT src, dst FROM reach",
        ("ahead", "JT:ahead:src:dst"),
        (REACH_BASE, rule("reach_step", "[14,reach,p,[5,,r]]", "[14,ahead,p,[5,,q]][14,knows,q,[5,,r]]", P + Q + R)),
        "SELECT src, dst FROM reach",
        "WITH RECURSIVE r(src, dst) AS (SELECT src, dst FROM knows UNION "
        "SELECT r.src, k.dst FROM r JOIN knows AS k ON r.dst = k.src) SELECT src, dst FROM r",
    ),
    "summed": (
        "CREATE VIEW walk_seen AS SELECT src, dst, m FROM walk",
        ("walk_seen", "JT:walk_seen:src:dst#m"),
        (
            WALK_BASE,
            rule(
                "walk_step",
                f"[27,walk,p,[5,,r][6,sum,,[2,%2A,,{W}{V}]]]",
                f"[27,walk_seen,p,[5,,q]{W}][27,knows,q,[5,,r]{V}]",
                P + Q + R + W + V,
            ),
        ),
        "SELECT src, dst, round(m, 9) FROM walk",
        "WITH RECURSIVE walked(dst, m) AS (SELECT dst, w FROM knows WHERE src = 0 UNION ALL "
        "SELECT k.dst, walked.m * k.w FROM walked JOIN knows AS k ON walked.dst = k.src) "
        "SELECT 0, dst, round(sum(m), 9) FROM walked GROUP BY dst",
    ),
}


@SUMMED_ROADS
@pytest.mark.parametrize("case", list(VIEW_CASES))
def test_a_rule_reading_the_written_table_through_a_view_sees_every_round(con, case):
    view, (name, mapping), rules, got, expected = VIEW_CASES[case]
    con.execute("CREATE TABLE walk(src BIGINT, dst BIGINT, m DOUBLE)")
    con.execute("SELECT marlo_register_relationship(?, ?, ?, ?);", ["Person", "walk", "Person", "JT:walk:src:dst#m"])
    con.execute(view)
    con.execute("SELECT marlo_register_relationship(?, ?, ?, ?);", ["Person", name, "Person", mapping]).fetchall()
    # acyclic, so that the walk's sum is finite; paths up to 8 edges long, far past what one round finds
    load(con, {(a, b): round(0.3 + 0.1 * (a % 5), 1) for a in range(9) for b in (a + 1, a + 3) if b < 10})
    register(con, *rules)
    con.execute("SELECT count(*) FROM marlo_evaluate_datalog_rules()").fetchall()
    assert sorted(con.execute(got).fetchall()) == sorted(con.execute(expected).fetchall())


@pytest.mark.parametrize("con", ["sql_rounds"], indirect=True)
def test_a_negation_of_the_written_table_through_a_view_is_refused(con):
    con.execute(VIEW_CASES["pairs"][0])
    con.execute("SELECT marlo_register_relationship(?, ?, ?, ?);", ["Person", "ahead", "Person", "JT:ahead:src:dst"])
    load(con, {(0, 1): 1.0, (1, 0): 1.0, (1, 2): 1.0})
    # reach(p, q) <- knows(p, q), not ahead(q, p): whether a pair stays depends on the pairs it derives
    one_way = rule("one_way", "[14,reach,p,[5,,q]]", "[14,knows,p,[5,,q]][6,NOT,,[14,ahead,q,[5,,p]]]", P + Q)
    register(con, one_way)
    with pytest.raises(duckdb.Error, match=r"not stratifiable: negation inside the recursive component \{one_way\}"):
        con.execute("SELECT count(*) FROM marlo_evaluate_datalog_rules()").fetchall()
    assert con.execute("SELECT count(*) FROM reach").fetchone()[0] == 0


def test_a_stored_value_beside_a_counted_head_stays_where_nothing_is_counted_and_must_agree_elsewhere(con):
    # A count adds every derivation: a stored value is not one more of them, but a fact of its own.
    con.execute("SET marlo_datalog_keep_stored_rows = true")
    con.execute("UPDATE person SET age = CASE WHEN id = 4 THEN 9 END")
    insert_rows(con, "knows", [(0, 1, 1.0), (1, 2, 1.0), (0, 2, 1.0)])
    register(
        con,
        rule("age_base", "[2,%3D,,[1,age,p][5,,1]]", "[2,%3D,,[1,id,p][5,,0]]", P),
        rule("age_step", "[2,%3D,,[1,age,q][6,count,,[1,age,p]]]", "[14,knows,p,[5,,q]]", P + Q),
    )
    con.execute("SELECT count(*) FROM marlo_evaluate_datalog_rules()").fetchall()
    # 0 is the base; 1 is known by 0; 2 by 0 and 1; 4 is known by nobody and keeps its stored 9
    assert column(con, "age") == {0: 1, 1: 1, 2: 2, 4: 9}
    con.execute("UPDATE person SET age = 7 WHERE id = 2")
    with pytest.raises(duckdb.Error, match=r"Person\.age give the entity with key 2 two values, 7 \(stored\) and 2"):
        con.execute("SELECT count(*) FROM marlo_evaluate_datalog_rules()").fetchall()
