"""Writes on a model with rules that only some roads used to reach: inside a transaction the caller holds open
(the transaction stays the caller's to commit or roll back, and the rules follow what it ended with), through
pass-throughs, and statements not led by their INSERT, UPDATE or DELETE keyword."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from fivm_models import closure_model
from tolvin_duckdb.transactions import RulesWaitForTransaction, caller_holds_transaction
from tolvin_duckdb.types import Integer

EDGES = "SELECT source_id, target_id FROM rel_node_edge_node ORDER BY ALL"
DERIVED = "SELECT source_id, target_id FROM rel_node_reach_node ORDER BY ALL"
# The closure of the stored edges, written by hand.
CLOSURE = (
    "WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM rel_node_edge_node "
    "UNION SELECT r.s, e.target_id FROM r JOIN rel_node_edge_node AS e ON e.source_id = r.t) "
    "SELECT * FROM r ORDER BY ALL"
)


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


# --- rules that must be evaluated again inside the caller's transaction --------------------------------------

# The roads that evaluate the rules before they answer.
_EVALUATING_ROADS = {
    "query": lambda m, query: query.to_df(),
    "requirements": lambda m, query: m.check_requirements(),
    "settle": lambda m, query: m.flush_and_evaluate(),
    # Rule by rule: refused once, not reported as each rule's failure.
    "settle rule by rule": lambda m, query: m.flush_and_evaluate(on_error="collect"),
}


@pytest.mark.parametrize("road", sorted(_EVALUATING_ROADS))
@pytest.mark.parametrize("commit", [False, True], ids=["rollback", "commit"])
def test_rules_to_evaluate_inside_a_transaction_are_refused_and_the_transaction_kept(road, commit):
    m, query = _reach_model()
    m.con.execute("BEGIN TRANSACTION")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (2, 3)")
    with pytest.raises(RulesWaitForTransaction, match="transaction is open on this connection.*COMMIT"):
        _EVALUATING_ROADS[road](m, query)
    # Still the caller's transaction, with the caller's row, and nothing derived or committed behind its back.
    assert caller_holds_transaction(m.con._con)
    assert m.con.execute(EDGES).fetchall() == [(1, 2), (2, 3)]
    assert m.con.execute(DERIVED).fetchall() == [(1, 2)]
    m.con.execute("COMMIT" if commit else "ROLLBACK")
    edges = [(1, 2), (2, 3)] if commit else [(1, 2)]
    assert m.con.execute(EDGES).fetchall() == edges
    assert _pairs(query) == ([(1, 2), (1, 3), (2, 3)] if commit else [(1, 2)])
    assert m.con.execute(DERIVED).fetchall() == m.con.execute(CLOSURE).fetchall()


@pytest.mark.parametrize("bridged", [False, True], ids=["plain", "bridged"])
@pytest.mark.parametrize("begin", ["execute", "begin method", "sql pass-through", "raw connection"])
def test_a_transaction_begun_on_any_road_is_never_committed_by_a_query(begin, bridged):
    m, query = _reach_model(bridged)
    if begin == "execute":
        m.con.execute("BEGIN")
    elif begin == "begin method":
        m.con.begin()
    elif begin == "sql pass-through":
        m.con.sql("BEGIN TRANSACTION")
    else:
        m.con._con.execute("BEGIN")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (2, 3)")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (3, 4)")
    with pytest.raises(RulesWaitForTransaction):
        query.to_df()
    # A ROLLBACK that would fail had the query committed.
    m.con.rollback()
    assert m.con.execute(EDGES).fetchall() == [(1, 2)]
    assert _pairs(query) == [(1, 2)]


def test_rules_settled_before_begin_answer_inside_the_transaction():
    # The BEGIN settles first (the row written before it), so nothing is left to evaluate inside the transaction.
    m, query = _reach_model()
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (2, 3)")
    m.con.execute("BEGIN")
    assert _pairs(query) == m.con.execute(CLOSURE).fetchall() == [(1, 2), (1, 3), (2, 3)]
    assert caller_holds_transaction(m.con._con)
    m.con.execute("ROLLBACK")
    assert m.con.execute(EDGES).fetchall() == [(1, 2), (2, 3)]


def test_deferred_scope_inside_a_transaction_leaves_the_rules_to_its_end():
    m, query = _reach_model()
    Node = m._concepts["Node"]
    m.con.begin()
    with m.deferred_evaluation():
        m.define(Node.edge(Node.lookup(id=2), Node.lookup(id=3)))
    assert caller_holds_transaction(m.con._con)
    assert m.con.execute(EDGES).fetchall() == [(1, 2), (2, 3)]
    m.con.commit()
    assert _pairs(query) == m.con.execute(CLOSURE).fetchall() == [(1, 2), (1, 3), (2, 3)]


def test_a_model_without_rules_answers_from_the_uncommitted_rows():
    m = tolvin_duckdb.Model()
    Item = m.Concept("Item", identify_by={"id": Integer})
    Item.size = m.Property(f"{Item} has {Integer:size}")
    m.con.execute("INSERT INTO item (id, size) VALUES (1, 10), (2, 20)")
    x = Item.ref()
    query = m.where(x.size > 15).select(x.id, x.size)
    hand = "SELECT id, size FROM item WHERE size > 15 ORDER BY ALL"
    m.con.execute("BEGIN")
    m.con.execute("INSERT INTO item (id, size) VALUES (3, 30)")
    m.con.execute("UPDATE item SET size = 5 WHERE id = 2")
    assert _pairs(query) == m.con.execute(hand).fetchall() == [(3, 30)]
    m.con.execute("ROLLBACK")
    assert _pairs(query) == m.con.execute(hand).fetchall() == [(2, 20)]


def test_a_procedure_loop_over_rules_is_refused_inside_a_transaction(monkeypatch):
    # Its break conditions read what the rules derive from each iteration's writes, which cannot be evaluated
    # inside the transaction: the loop would run on stale rows to its cap (or stop at a wrong iteration).
    from tolvin_duckdb import procedural

    monkeypatch.setattr(procedural, "MAX_LOOP_ITERATIONS", 5)
    m = tolvin_duckdb.Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.dist = m.Property(f"{Node} has {Integer:dist}")
    Node.double = m.Property(f"{Node} has {Integer:double}")
    m.con.execute("INSERT INTO node (id, dist) VALUES (1, 0), (2, 0)")
    x = Node.ref()
    m.where(x.dist >= 0).define(x.double(x.dist * 2))

    def count_up() -> None:
        with m.procedure(Node.dist) as p:
            with p.loop():
                p.assign(Node.dist(Node.dist + 1))
                p.break_if(Node.double >= 4)

    rows = "SELECT id, dist, double FROM node ORDER BY id"
    assert _pairs(m.where(x).select(x.id, x.double)) == [(1, 0), (2, 0)]
    m.con.execute("BEGIN")
    m.con.execute("UPDATE node SET dist = 1 WHERE id = 2")
    with pytest.raises(RulesWaitForTransaction):
        count_up()
    assert m.con.execute(rows).fetchall() == [(1, 0, 0), (2, 1, 0)]
    m.con.execute("ROLLBACK")
    # Outside the transaction the loop reads the rules anew after each iteration: two iterations reach 2 * 2.
    count_up()
    assert m.con.execute(rows).fetchall() == [(1, 2, 4), (2, 2, 4)]
