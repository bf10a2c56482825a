"""Writes on a model with rules that only some roads used to reach: inside a transaction the caller holds open
(the transaction stays the caller's to commit or roll back, and the rules follow what it ended with), through
pass-throughs, and statements not led by their INSERT, UPDATE or DELETE keyword."""
from __future__ import annotations

import pytest

from fivm_models import closure_model

EDGES = "SELECT source_id, target_id FROM rel_node_edge_node ORDER BY ALL"


def _reach_model(bridged: bool = False):
    """Nodes 1..4, the edge (1, 2) and the closure of edge, asked once; returns the model and the query."""
    m, query = closure_model([(1, 2)], bridged)
    assert _pairs(query) == [(1, 2)]
    return m, query


def _pairs(query) -> list:
    return sorted(map(tuple, query.to_df().values.tolist()))


def _begin(con, how: str) -> None:
    con.execute("BEGIN TRANSACTION") if how == "sql" else con.begin()


def _end(con, how: str, commit: bool) -> None:
    if how == "sql":
        con.execute("COMMIT" if commit else "ROLLBACK")
    else:
        con.commit() if commit else con.rollback()


@pytest.mark.parametrize("how", ["sql", "method"])
@pytest.mark.parametrize(
    "commit, edges, reach",
    [
        (False, [(1, 2)], [(1, 2)]),
        (True, [(1, 2), (2, 3), (3, 4)], [(1, 2), (1, 3), (1, 4), (2, 3), (2, 4), (3, 4)]),
    ],
)
def test_two_writes_in_a_transaction_end_as_the_caller_says(how, commit, edges, reach):
    m, query = _reach_model()
    _begin(m.con, how)
    # The first write leaves the rules to evaluate again; the statements after it must not commit.
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (2, 3)")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (3, 4)")
    _end(m.con, how, commit)

    assert m.con.execute(EDGES).fetchall() == edges
    assert _pairs(query) == reach


@pytest.mark.parametrize("before", ["rollback", "failed statement"])
def test_a_pass_through_write_reaches_a_bridged_closure_after_the_caches_were_dropped(before):
    # Both leave the proxy without its column lists, so the write's upkeep reads them again; reading them must
    # not evaluate the rules before the view has the written row.
    m, query = _reach_model(bridged=True)
    if before == "rollback":
        m.con.begin()
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (3, 4)")
        m.con.rollback()
    else:
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (3, 4)")
        with pytest.raises(Exception):
            m.con.execute("SELECT * FROM no_such_table")
    m.con.sql("INSERT INTO rel_node_edge_node SELECT * FROM (VALUES (2, 3))")
    edges = set(m.con.execute(EDGES).fetchall())
    # The closure of the stored edges, in plain Python.
    closure = set(edges)
    while True:
        wider = closure | {(a, d) for a, b in closure for c, d in edges if b == c}
        if wider == closure:
            break
        closure = wider
    assert _pairs(query) == sorted(closure)


@pytest.mark.parametrize("bridged", [False, True])
@pytest.mark.parametrize(
    "statement",
    [
        "TRUNCATE rel_node_edge_node",
        "WITH s AS (SELECT 1 AS v) DELETE FROM rel_node_edge_node WHERE source_id IN (SELECT v FROM s)",
        "SELECT 1; DELETE FROM rel_node_edge_node",
        "-- clear the edges\nDELETE FROM rel_node_edge_node",
        "/* clear */ DELETE FROM rel_node_edge_node",
        "SELECT 1; TRUNCATE rel_node_edge_node",
        "SELECT 1; -- clear the edges\nDELETE FROM rel_node_edge_node",
    ],
)
def test_a_write_not_led_by_its_keyword_leaves_the_closure_empty(bridged, statement):
    m, query = _reach_model(bridged)
    m.con.execute(statement)
    assert m.con.execute(EDGES).fetchall() == []
    assert _pairs(query) == []


@pytest.mark.parametrize("bridged", [False, True])
@pytest.mark.parametrize(
    "statement, parameters",
    [
        ("DELETE FROM rel_node_edge_node WHERE source_id = 1; INSERT INTO rel_node_edge_node SELECT 2, 3", []),
        ("DELETE FROM rel_node_edge_node WHERE source_id = 1; INSERT INTO rel_node_edge_node VALUES (2, ?)", [3]),
        ("INSERT INTO rel_node_edge_node VALUES (2, 3); DELETE FROM rel_node_edge_node WHERE source_id = ?", [1]),
    ],
)
def test_two_writes_in_one_text_with_parameters(bridged, statement, parameters):
    """DuckDB gives a text's parameters (an empty list too) to its last statement; both writes reach the
    closure. With the views, the text used to be run as one statement with RETURNING added to the last, whose
    rows were taken for the first one's: neither write reached the view."""
    m, query = _reach_model(bridged)
    m.con.execute(statement, parameters)
    assert m.con.execute(EDGES).fetchall() == [(2, 3)]
    assert _pairs(query) == [(2, 3)]
