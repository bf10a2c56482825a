"""What a first evaluation reads and makes on the engine's own connection, and the evaluations after it.

The records of derived pairs and the kept stored pairs are made while the evaluation writes them; the column types
and enforced keys are read together; the written tables' identities are read before the commit. Each case checks
the rows against the closure computed here, on both roads."""
from __future__ import annotations

import pytest

from test_engine_datalog_member_joins import FAR, _connect, _evaluate, _load, _rows
from test_engine_datalog_rounds import EXTENSION, REACH_BASE, REACH_STEP, _closure, register

pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")

ROADS = pytest.mark.parametrize("road", ["in_memory", "sql"])
KNOWS = {(0, 1), (1, 2), (2, 3), (3, 4), (4, 5), (5, 6), (6, 7)}
# Pairs the user stored in reach before any evaluation: (1, 3) is one the rules derive too; (7, 0) twice.
STORED = [(1, 3), (7, 0), (7, 0), (6, 2)]
RECORD = '"__marlo_derived_table:reach"'


def _reach(knows: set[tuple[int, int]], stored: list[tuple[int, int]]) -> set[tuple[int, int]]:
    """reach with the stored pairs as facts of it: they extend along knows as derived pairs do."""
    result = set(knows) | set(stored)
    while True:
        step = {(a, d) for a, b in result for c, d in knows if b == c} - result
        if not step:
            return result
        result |= step


def _logged(con, run) -> list[str]:
    """The statements `run` made DuckDB run, in order."""
    con.execute("CALL truncate_duckdb_logs()")
    con.execute("CALL enable_logging('QueryLog')")
    try:
        run()
    finally:
        con.execute("CALL disable_logging()")
    rows = con.execute("SELECT message FROM duckdb_logs WHERE type = 'QueryLog' ORDER BY timestamp").fetchall()
    con.execute("CALL truncate_duckdb_logs()")
    return [row[0] for row in rows]


@ROADS
def test_pairs_stored_before_the_first_evaluation_stay_and_derived_ones_follow_the_edges(road):
    con = _connect(road, enforced=False)
    _load(con, "knows", KNOWS)
    con.executemany("INSERT INTO reach VALUES (?, ?)", STORED)
    register(con, REACH_BASE, REACH_STEP)
    _evaluate(con)
    assert _rows(con, "reach") == _reach(KNOWS, STORED)
    # Without (2, 3) the rules no longer derive (1, 3); it stays stored, as do the others.
    con.execute("DELETE FROM knows WHERE src = 2")
    _evaluate(con)
    assert _rows(con, "reach") == _reach(KNOWS - {(2, 3)}, STORED)
    con.execute("DELETE FROM knows")
    _evaluate(con)
    assert _rows(con, "reach") == set(STORED)
    assert con.execute("SELECT count(*) FROM reach").fetchone()[0] == len(set(STORED))


@ROADS
def test_a_record_of_derived_pairs_missing_after_an_evaluation_is_made_again(road):
    con = _connect(road, enforced=False)
    _load(con, "knows", KNOWS)
    con.executemany("INSERT INTO reach VALUES (?, ?)", STORED)
    register(con, REACH_BASE, REACH_STEP)
    _evaluate(con)
    # The record goes (a file written before records were kept has none); the kept stored pairs stay.
    con.execute(f"DROP TABLE {RECORD}")
    con.execute("DELETE FROM knows WHERE src = 4")
    _evaluate(con)
    assert _rows(con, "reach") == _reach(KNOWS - {(4, 5)}, STORED)
    assert con.execute(f"SELECT count(*) FROM {RECORD}").fetchone()[0] > 0
    con.execute("DELETE FROM knows WHERE src = 1")
    _evaluate(con)
    assert _rows(con, "reach") == _reach(KNOWS - {(4, 5), (1, 2)}, STORED)


@ROADS
def test_a_derived_table_made_anew_between_evaluations_holds_the_users_pairs(road):
    con = _connect(road, enforced=False)
    _load(con, "knows", KNOWS)
    register(con, REACH_BASE, REACH_STEP)
    _evaluate(con)
    assert _rows(con, "reach") == _closure(KNOWS)
    # Made anew holding (0, 7), a pair the rules derived: it is the user's now, and stays when no longer derived.
    con.execute("DROP TABLE reach")
    con.execute("CREATE TABLE reach(src INTEGER, dst INTEGER)")
    con.execute("INSERT INTO reach VALUES (0, 7)")
    con.execute("DELETE FROM knows WHERE src = 3")
    _evaluate(con)
    assert _rows(con, "reach") == _closure(KNOWS - {(3, 4)}) | {(0, 7)}
    # Once more: the identity kept by the last evaluation is the table's own, so nothing is forgotten again.
    con.execute("DELETE FROM knows WHERE src = 0")
    _evaluate(con)
    assert _rows(con, "reach") == _closure(KNOWS - {(3, 4), (0, 1)}) | {(0, 7)}


@ROADS
def test_the_first_evaluation_reads_types_and_enforced_keys_together_and_rests_on_the_same_keys(road):
    con = _connect(road, enforced=True)
    _load(con, "knows", KNOWS)
    register(con, REACH_BASE, REACH_STEP)
    first = _logged(con, lambda: _evaluate(con))
    assert _rows(con, "reach") == _closure(KNOWS)
    # Before the transaction (inside it the keys are checked again, as every evaluation does).
    planning = first[: first.index("BEGIN TRANSACTION")]
    constraints = [s for s in planning if "duckdb_constraints()" in s and "'FOREIGN KEY'" in s]
    assert len(constraints) == 1 and "pragma_table_info" in constraints[0]
    # The keys read with the types are the ones the rules rest on: knows' ends are people, so no body joins the
    # person table, where the same rules over a knows without its keys join it.
    def bodies(statements):
        return [s for s in statements if '"knows"' in s and "duckdb_" not in s]

    assert bodies(first) and not any('"person"' in s for s in bodies(first))
    plain = _connect(road, enforced=False)
    _load(plain, "knows", KNOWS)
    register(plain, REACH_BASE, REACH_STEP)
    assert any('"person"' in s for s in bodies(_logged(plain, lambda: _evaluate(plain))))
    assert _rows(plain, "reach") == _closure(KNOWS)


@ROADS
def test_each_stratum_begins_from_its_bridge_as_the_user_left_it(road):
    # far reads reach in a later stratum; both bridges hold pairs the user stored, before and between evaluations.
    # (Nothing reaches back to 5 nor leaves 7: (5, 5) and (7, 7) are no pairs the rules derive.)
    con = _connect(road, enforced=False)
    _load(con, "knows", KNOWS)
    con.execute("INSERT INTO reach VALUES (3, 1)")
    con.execute("INSERT INTO far VALUES (5, 5)")
    register(con, REACH_BASE, REACH_STEP, FAR)

    def expected(knows, far_stored):
        reach = _reach(knows, [(3, 1)])
        return reach, {(a, d) for a, b in reach for c, d in reach if b == c} | set(far_stored)

    _evaluate(con)
    assert (_rows(con, "reach"), _rows(con, "far")) == expected(KNOWS, [(5, 5)])
    # A far pair the rules derive, deleted by the user, is derived again; one stored now stays.
    con.execute("DELETE FROM far WHERE src = 0 AND dst = 2")
    con.execute("INSERT INTO far VALUES (7, 7)")
    con.execute("DELETE FROM knows WHERE src = 5")
    _evaluate(con)
    assert (_rows(con, "reach"), _rows(con, "far")) == expected(KNOWS - {(5, 6)}, [(5, 5), (7, 7)])
    con.execute("DELETE FROM knows WHERE src = 2")
    _evaluate(con)
    assert (_rows(con, "reach"), _rows(con, "far")) == expected(KNOWS - {(5, 6), (2, 3)}, [(5, 5), (7, 7)])
