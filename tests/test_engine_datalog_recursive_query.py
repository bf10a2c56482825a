"""A recursive stratum that fills a set of integer or text pairs is evaluated as one recursive query instead of a
statement list per round. Each case runs on integer and text keys (the recursive query) and on text keys under a
collation (which keep the rounds), and all must give the pairs, the round count and the iteration cap that the
rounds give, computed here."""
from __future__ import annotations

import duckdb
import pytest

from test_engine_datalog import interrupted
from test_engine_datalog_rounds import (
    EXTENSION,
    P,
    Q,
    R,
    REACH_BASE,
    REACH_SQUARE,
    REACH_STEP,
    _closure,
    _graph,
    _open,
    register,
    rule,
)
from table_rows import insert_rows

pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")

# reach(p, r) <- knows(p, q), reach(q, r): the pairs grow at their source end
REACH_FRONT = rule("reach_front", "[14,reach,p,[5,,r]]", "[14,knows,p,[5,,q]][14,reach,q,[5,,r]]", P + Q + R)

ROAD = {"INTEGER": "sql_recursive", "VARCHAR": "sql_recursive", "VARCHAR COLLATE NOCASE": "sql_rounds"}


def _connect(key: str, pair: str | None = None, keyed: bool = False) -> duckdb.DuckDBPyConnection:
    """People keyed by `key`, and the bridges knows and reach whose columns are `pair` (the key's type if None);
    `keyed`: reach holds no pair twice (its primary key is both columns)."""
    con = _open()
    con.execute("SET marlo_datalog_in_memory = false")
    # The rows put into reach below stand for rows an earlier evaluation left: rebuilt from the rules alone.
    con.execute("SET marlo_datalog_keep_stored_rows = false")
    con.execute(f"CREATE TABLE person(id {key} PRIMARY KEY)")
    con.execute("INSERT INTO person (id) SELECT range FROM range(14)")
    con.execute(f"CREATE TABLE knows(src {key}, dst {key})")
    primary = ", PRIMARY KEY (src, dst)" if keyed else ""
    con.execute(f"CREATE TABLE reach(src {pair or key}, dst {pair or key}{primary})")
    con.execute("SELECT marlo_register_concept(?, ?, ?, ?);", ["Person", "person", "id", ""]).fetchall()
    con.execute("SELECT marlo_register_property(?, ?, ?);", ["Person", "id", "id"]).fetchall()
    for table in ("knows", "reach"):
        con.execute(
            "SELECT marlo_register_relationship(?, ?, ?, ?);", ["Person", table, "Person", f"JT:{table}:src:dst"]
        ).fetchall()
    return con


# (key type, whether reach has a primary key over both columns). With the key, the recursive query only deletes
# the pairs no longer derived and inserts the new ones, instead of emptying and refilling the table; the rounds
# write the same way whatever the table's key, so they run without one only.
SHAPES = [(key, keyed) for key in sorted(ROAD) for keyed in (False, True) if not keyed or ROAD[key] == "sql_recursive"]


@pytest.fixture(params=SHAPES, ids=[key + ("-keyed-rows" if keyed else "-rows") for key, keyed in SHAPES])
def shape(request) -> tuple[str, bool]:
    return request.param


@pytest.fixture
def key(shape) -> str:
    return shape[0]


@pytest.fixture
def keyed(shape) -> bool:
    return shape[1]


def _evaluate(con, cap: int | None = None) -> tuple[str, int]:
    argument = "" if cap is None else f"iteration_cap := {cap}"
    con.execute(f"SELECT count(*) FROM marlo_evaluate_datalog_rules({argument})").fetchall()
    method, rounds = con.execute("SELECT method, rounds FROM marlo_datalog_last_evaluation()").fetchall()[-1]
    return method, int(rounds)


def _pairs(con) -> set[tuple[int, int]]:
    return {(int(a), int(b)) for a, b in con.execute("SELECT src, dst FROM reach").fetchall()}


def _semi_naive_rounds(graph: set[tuple[int, int]], steps: tuple[str, ...] = (REACH_STEP,)) -> int:
    """Rounds of the semi-naive fixpoint of REACH_BASE + `steps`: the first, then one per new delta."""
    total = delta = set(graph)
    rounds = 1
    while delta:
        grown = set()
        if REACH_STEP in steps:
            grown |= {(a, d) for a, b in delta for c, d in graph if b == c}
        if REACH_FRONT in steps:
            grown |= {(a, d) for a, b in graph for c, d in delta if b == c}
        delta = grown - total
        total |= delta
        rounds += 1
    return rounds


CHAIN = {(i, i + 1) for i in range(9)}


@pytest.mark.parametrize(
    "graph",
    [_graph(3, 25), _graph(4, 40), CHAIN, {(0, 0)}, set()],
    ids=["cycles", "dense", "chain", "self-loop", "empty"],
)
@pytest.mark.parametrize(
    "steps",
    [(REACH_STEP,), (REACH_FRONT,), (REACH_STEP, REACH_FRONT)],
    ids=["extend-target", "extend-source", "extend-both"],
)
def test_pairs_and_rounds_match_the_semi_naive_rounds(key, keyed, graph, steps):
    con = _connect(key, keyed=keyed)
    if graph:
        insert_rows(con, "knows", sorted(graph))
    register(con, REACH_BASE, *steps)
    method, rounds = _evaluate(con)
    assert (method, rounds) == (ROAD[key], _semi_naive_rounds(graph, steps))
    assert _pairs(con) == _closure(graph)
    # a second evaluation over fewer edges starts from an emptied bridge
    con.execute("DELETE FROM knows WHERE CAST(src AS INTEGER) % 2 = 0")
    smaller = {(a, b) for a, b in graph if a % 2}
    assert _evaluate(con)[1] == _semi_naive_rounds(smaller, steps)
    assert _pairs(con) == _closure(smaller)
    # and a third over more edges keeps what it had and adds the rest
    larger = smaller | {(0, 13), (13, 1)}
    insert_rows(con, "knows", [(0, 13), (13, 1)])
    assert _evaluate(con)[1] == _semi_naive_rounds(larger, steps)
    assert _pairs(con) == _closure(larger)


def test_rules_without_a_base_start_from_nothing(key, keyed):
    con = _connect(key, keyed=keyed)
    insert_rows(con, "knows", sorted(CHAIN))
    con.execute("INSERT INTO reach VALUES (5, 5)")
    register(con, REACH_STEP)
    # the one round finds nothing: even a cap of one round is no reason to stop
    for cap in (None, 1):
        assert _evaluate(con, cap) == (ROAD[key], 1)
        assert _pairs(con) == set()


@pytest.mark.parametrize("cap, converges", [(1, False), (9, False), (10, True), (11, True)])
def test_the_iteration_cap_stops_where_the_rounds_stop(key, keyed, cap, converges):
    # the chain of 9 edges changes the pairs in rounds 1 to 9 and finds nothing in round 10
    con = _connect(key, keyed=keyed)
    insert_rows(con, "knows", sorted(CHAIN))
    con.execute("INSERT INTO reach VALUES (5, 5)")
    register(con, REACH_BASE, REACH_STEP)
    if converges:
        assert _evaluate(con, cap) == (ROAD[key], 10)
        assert _pairs(con) == _closure(CHAIN)
    else:
        with pytest.raises(duckdb.Error, match=rf"did not converge after {cap} iterations \(semiring none\)$"):
            _evaluate(con, cap)
        assert _pairs(con) == {(5, 5)}
    assert con.execute("SELECT count(*) FROM duckdb_sequences() WHERE sequence_name LIKE '__marlo%'").fetchone() == (0,)
    assert con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE '__marlo%'").fetchone() == (0,)


# reach(p, q) <- knows(p, q), lower(q.id) = q.id: a function call, harmless here, that a macro could stand for
REACH_BASE_CALLING = rule(
    "reach_base", "[14,reach,p,[5,,q]]", "[14,knows,p,[5,,q]][2,%3D,,[6,lower,,[1,id,q]][1,id,q]]", P + Q
)


@pytest.mark.parametrize(
    "pair, rules, setup",
    [
        ("INTEGER", (REACH_BASE, REACH_SQUARE), ""),
        ("BIGINT", (REACH_BASE, REACH_STEP), ""),
        ("VARCHAR", (REACH_BASE, REACH_STEP), ""),
        (None, (REACH_BASE, REACH_STEP), "SET default_collation = 'nocase'"),
        (None, (REACH_BASE, REACH_STEP), "CREATE TABLE elsewhere(name VARCHAR COLLATE NOCASE)"),
        (None, (REACH_BASE_CALLING, REACH_STEP), ""),
    ],
    ids=[
        "reads-the-pairs-twice",
        "stored-as-a-wider-type",
        "stored-as-text",
        "default-collation",
        "a-collated-column",
        "text-through-a-function",
    ],
)
def test_strata_the_recursive_query_cannot_match_keep_the_rounds(pair, rules, setup):
    graph = _graph(3, 25)
    con = _connect("VARCHAR" if pair is None else "INTEGER", pair)
    if setup:
        con.execute(setup)
    insert_rows(con, "knows", sorted(graph))
    register(con, *rules)
    assert _evaluate(con)[0] == "sql_rounds"
    assert _pairs(con) == _closure(graph)


def test_rules_that_read_the_pairs_through_a_view_keep_the_rounds():
    # back is a view of reach reversed; reach(p, r) <- reach(p, q), back(q, r) pairs sources that share a target.
    # The rounds join each round's new pairs with the view as it stands at the round's start; in the recursive
    # query the view would read the table that the same statement is filling.
    graph = {(0, 1), (1, 2), (3, 2), (4, 0), (5, 1)}
    con = _connect("INTEGER")
    con.execute("CREATE VIEW back AS SELECT dst AS src, src AS dst FROM reach")
    con.execute("SELECT marlo_register_relationship(?, ?, ?, ?);", ["Person", "back", "Person", "JT:back:src:dst"])
    insert_rows(con, "knows", sorted(graph))
    sharing = rule("reach_sharing", "[14,reach,p,[5,,r]]", "[14,reach,p,[5,,q]][14,back,q,[5,,r]]", P + Q + R)
    register(con, REACH_BASE, REACH_STEP, sharing)
    assert _evaluate(con)[0] == "sql_rounds"
    total = delta = set(graph)
    while delta:
        grown = {(a, d) for a, b in delta for c, d in graph if b == c}
        grown |= {(p, r) for p, q in delta for r, q2 in total if q2 == q}
        delta = grown - total
        total = total | delta
    assert _pairs(con) == total
    assert total != _closure(graph)


def test_interrupt_stops_the_recursive_query_and_changes_nothing():
    # a chain of 20 000 edges needs as many rounds: far more time than the interrupt leaves it
    con = _connect("INTEGER")
    con.execute("INSERT INTO person (id) SELECT range FROM range(14, 20001)")
    con.execute("INSERT INTO knows SELECT range, range + 1 FROM range(20000)")
    con.execute("INSERT INTO reach VALUES (5, 5)")
    register(con, REACH_BASE, REACH_STEP)
    returned = interrupted(con, "SELECT count(*) FROM marlo_evaluate_datalog_rules()", after=0.3)
    assert returned < 2.0
    assert _pairs(con) == {(5, 5)}
    # the engine's connection is usable again, its counter included
    con.execute("DELETE FROM knows WHERE src >= 9")
    assert _evaluate(con) == ("sql_recursive", 10)
    assert _pairs(con) == _closure(CHAIN)
