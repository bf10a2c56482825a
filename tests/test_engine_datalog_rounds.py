"""Recursive Datalog strata on random graphs: the engine's fixpoint against closures computed here, plus the edge
cache that evaluation keeps for the bridges it rebuilds."""
from __future__ import annotations

import random
import re

import os
import pathlib

import duckdb
import pytest

import tolvin_duckdb

EXTENSION = pathlib.Path(
    os.environ.get("MARLO_EXTENSION") or pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "marlo.duckdb_extension"
)

pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")

NODES = 14
P, Q, R = "[0,p,Person]", "[0,q,Person]", "[0,r,Person]"


def rule(name: str, heads: str, filters: str, concepts: str) -> str:
    return f"[22,{name},,{heads}[9,,,[10,,,][11,,,{filters}][12,,,][13,,,{concepts}][15,,,]]]"


def register(con, *rules: str) -> None:
    for text in rules:
        con.execute("SELECT marlo_register_datalog_rule(?, ?);", [text.split(",")[1], text]).fetchall()


def evaluate(con) -> None:
    con.execute("SELECT count(*) FROM marlo_evaluate_datalog_rules();").fetchall()


REACH_BASE = rule("reach_base", "[14,reach,p,[5,,q]]", "[14,knows,p,[5,,q]]", P + Q)
REACH_STEP = rule("reach_step", "[14,reach,p,[5,,r]]", "[14,reach,p,[5,,q]][14,knows,q,[5,,r]]", P + Q + R)


def _open() -> duckdb.DuckDBPyConnection:
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + str(EXTENSION).replace("'", "''") + "';")
    return con


def _graph(seed: int, edges: int) -> set[tuple[int, int]]:
    rng = random.Random(seed)
    return {(rng.randrange(NODES), rng.randrange(NODES)) for _ in range(edges)}


@pytest.fixture
def con() -> duckdb.DuckDBPyConnection:
    connection = _open()
    connection.execute("CREATE TABLE person(id INTEGER PRIMARY KEY, seen BOOLEAN, lonely BOOLEAN, boss_id INTEGER)")
    connection.execute(f"INSERT INTO person (id) SELECT range FROM range({NODES})")
    for table in ("knows", "reach", "odd", "even", "unreach"):
        connection.execute(f"CREATE TABLE {table}(src INTEGER, dst INTEGER)")
    connection.execute("SELECT marlo_register_concept(?, ?, ?, ?);", ["Person", "person", "id", ""]).fetchall()
    for prop in ("id", "seen", "lonely"):
        connection.execute("SELECT marlo_register_property(?, ?, ?);", ["Person", prop, prop]).fetchall()
    for table in ("knows", "reach", "odd", "even", "unreach"):
        connection.execute(
            "SELECT marlo_register_relationship(?, ?, ?, ?);", ["Person", table, "Person", f"JT:{table}:src:dst"]
        ).fetchall()
    connection.execute(
        "SELECT marlo_register_relationship(?, ?, ?, ?);", ["Person", "boss", "Person", "FK:boss_id"]
    ).fetchall()
    yield connection
    connection.close()


@pytest.fixture(autouse=True, params=[True, False], ids=["in_memory", "sql_rounds"])
def fixpoint(request, con) -> None:
    """Every test runs with the in-memory fixpoints and with SQL rounds only: both must give the same rows."""
    con.execute(f"SET marlo_datalog_in_memory = {str(request.param).lower()}")


def _load(con, edges: set[tuple[int, int]]) -> None:
    con.execute("DELETE FROM knows")
    if edges:
        con.executemany("INSERT INTO knows VALUES (?, ?)", sorted(edges))


def _closure(edges: set[tuple[int, int]]) -> set[tuple[int, int]]:
    result = set(edges)
    while True:
        step = {(a, d) for a, b in result for c, d in edges if b == c} - result
        if not step:
            return result
        result |= step


def _rows(con, table: str) -> set[tuple[int, int]]:
    return set(con.execute(f"SELECT src, dst FROM {table}").fetchall())


# reach(p, r) <- reach(p, q), reach(q, r): two references to the relation being built
REACH_SQUARE = rule(
    "reach_square", "[14,reach,p,[5,,r]]", "[14,reach,p,[5,,q]][14,reach,q,[5,,r]]", P + Q + R
)


@pytest.mark.parametrize("seed, edges", [(1, 6), (2, 14), (3, 25), (4, 40), (5, 0)])
@pytest.mark.parametrize("step", [REACH_STEP, REACH_SQUARE], ids=["linear", "nonlinear"])
def test_closure_matches_a_reference_on_random_graphs(con, seed, edges, step):
    graph = _graph(seed, edges)
    _load(con, graph)
    register(con, REACH_BASE, step)
    evaluate(con)
    assert _rows(con, "reach") == _closure(graph)
    # a second pass over changed data starts from the rebuilt bridge, not from the last answer
    smaller = set(sorted(graph)[::2])
    _load(con, smaller)
    evaluate(con)
    assert _rows(con, "reach") == _closure(smaller)


@pytest.mark.parametrize("seed", [11, 12, 13])
def test_mutual_recursion_splits_paths_by_parity(con, seed):
    graph = _graph(seed, 18)
    _load(con, graph)
    register(
        con,
        rule("odd_base", "[14,odd,p,[5,,q]]", "[14,knows,p,[5,,q]]", P + Q),
        rule("odd_step", "[14,odd,p,[5,,r]]", "[14,even,p,[5,,q]][14,knows,q,[5,,r]]", P + Q + R),
        rule("even_step", "[14,even,p,[5,,r]]", "[14,odd,p,[5,,q]][14,knows,q,[5,,r]]", P + Q + R),
    )
    evaluate(con)
    odd, even = set(graph), set()
    while True:
        new_even = {(a, d) for a, b in odd for c, d in graph if b == c} - even
        new_odd = {(a, d) for a, b in even for c, d in graph if b == c} - odd
        if not new_even and not new_odd:
            break
        even |= new_even
        odd |= new_odd
    assert (_rows(con, "odd"), _rows(con, "even")) == (odd, even)


@pytest.mark.parametrize("seed", [21, 22])
def test_negation_over_a_recursive_relation_reads_its_fixpoint(con, seed):
    graph = _graph(seed, 12)
    _load(con, graph)
    unreach = rule("unreach", "[14,unreach,p,[5,,q]]", "[6,NOT,,[14,reach,p,[5,,q]]]", P + Q)
    register(con, unreach, REACH_BASE, REACH_STEP)
    evaluate(con)
    everyone = {(a, b) for a in range(NODES) for b in range(NODES)}
    assert _rows(con, "unreach") == everyone - _closure(graph)


SEEN_RULES = (
    # seen: everybody reachable from person 0, person 0 included
    rule("seen_root", "[2,%3D,,[1,seen,p][5,,True]]", "[2,%3D,,[1,id,p][5,,0]]", P),
    rule("seen_step", "[2,%3D,,[1,seen,q][5,,True]]", "[14,knows,p,[5,,q]][2,%3D,,[1,seen,p][5,,True]]", P + Q),
)
# boss: whoever one knows, and the boss of whoever one knows
BOSS_RULES = (
    rule("boss_direct", "[14,boss,p,[5,,q]]", "[14,knows,p,[5,,q]]", P + Q),
    rule("boss_inherited", "[14,boss,p,[5,,r]]", "[14,knows,p,[5,,q]][14,boss,q,[5,,r]]", P + Q + R),
)


@pytest.mark.parametrize("seed", [31, 32, 33])
def test_recursive_flag_column(con, seed):
    graph = _graph(seed, 16)
    _load(con, graph)
    register(con, *SEEN_RULES)
    evaluate(con)
    seen = {0} | {b for a, b in _closure(graph) if a == 0}
    rows = dict(con.execute("SELECT id, seen FROM person").fetchall())
    assert {i for i, flag in rows.items() if flag} == seen


@pytest.mark.parametrize("seed", [31, 32, 33])
def test_recursive_foreign_key_given_several_values_fails_naming_one_entity(con, seed):
    """Everybody whose closure holds several people is given several bosses: the evaluation names one of them and
    two of the bosses its rules give it, the least among them."""
    graph = _graph(seed, 16)
    _load(con, graph)
    register(con, *SEEN_RULES, *BOSS_RULES)
    bosses: dict[int, set[int]] = {}
    for a, b in _closure(graph):
        bosses.setdefault(a, set()).add(b)
    assert any(len(given) > 1 for given in bosses.values())
    with pytest.raises(duckdb.Error, match="writing Person.boss give the entity with key") as failure:
        evaluate(con)
    found = re.search(r"with key (\d+) two values, (\d+) and (\d+),", str(failure.value))
    key, low, high = (int(group) for group in found.groups())
    assert low == min(bosses[key]) and low < high and high in bosses[key]


def test_recursive_foreign_key_given_one_value_is_kept(con):
    """Everybody knows 5 and 5 knows itself: every walk ends at 5, the one boss the rules give."""
    graph = {(0, 5), (1, 5), (2, 5), (5, 5)}
    _load(con, graph)
    register(con, *BOSS_RULES)
    evaluate(con)
    expected = {a: {b for x, b in _closure(graph) if x == a} for a, _ in graph}
    assert all(len(given) == 1 for given in expected.values())
    rows = con.execute("SELECT id, boss_id FROM person WHERE boss_id IS NOT NULL").fetchall()
    assert dict(rows) == {a: given.pop() for a, given in expected.items()}


def test_edge_cache_follows_the_bridges_evaluation_rebuilds(con):
    graph = {(0, 1), (1, 2), (2, 3)}
    _load(con, graph)
    con.execute("SELECT marlo_add_edge('reach', 'src', 'dst', '9', '9')").fetchall()  # stale: not a row any more
    register(con, REACH_BASE, REACH_STEP)
    evaluate(con)

    def cached(a: str, b: str) -> int:
        return con.execute("SELECT marlo_edge_cache_count('reach', ?, ?)", [a, b]).fetchone()[0]

    assert (cached("src", "dst"), cached("dst", "src")) == (6, 6)
    _load(con, {(0, 1)})
    evaluate(con)
    assert (cached("src", "dst"), cached("dst", "src")) == (1, 1)
    # the base relation is only read, so what was announced for it stays
    con.execute("SELECT marlo_add_edge('knows', 'src', 'dst', '0', '1')").fetchall()
    evaluate(con)
    assert con.execute("SELECT marlo_edge_cache_count('knows', 'src', 'dst')").fetchone()[0] == 1
