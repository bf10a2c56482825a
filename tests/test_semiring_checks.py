"""Value-range checks of the data a weighted recursive rule reads."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.compiler.datalog_semiring import (
    BOOLEAN,
    COUNTING,
    FUZZY,
    REAL,
    SPANNING,
    TROPICAL,
    VITERBI,
    Semiring,
    verify_monotonicity,
)
from tolvin_duckdb.types import Float, Integer, String

NAN = float("nan")


class Net:
    """Nodes with a distance; edges with a weight; links with a probability and a text."""

    def __init__(self):
        self.model = m = tolvin_duckdb.Model()
        # The evaluator marks its pass before it checks; the proxy then settles nothing.
        m._evaluating_datalog = True
        Node = m.Concept("Node", identify_by={"nid": Integer})
        Node.dist = m.Property(f"{Node} has {Float:dist}")
        Edge = m.Concept("Edge", identify_by={"eid": Integer})
        Edge.w = m.Property(f"{Edge} has {Float:w}")
        Edge.hops = m.Property(f"{Edge} has {Integer:hops}")
        Link = m.Concept("Link", identify_by={"lid": Integer})
        Link.p = m.Property(f"{Link} has {Float:p}")
        Link.note = m.Property(f"{Link} has {String:note}")
        Knows = m.Relationship(f"{Node} knows {Node}")
        self.Node, self.Edge, self.Link, self.Knows = Node, Edge, Link, Knows
        x, y = Node.ref(), Node.ref()
        e, lk = Edge.ref(), Link.ref()
        m.where(Knows(y, x), e.w > -1000).define(
            x.dist(AggregateExpression("MIN", y.dist + e.w))
        )
        self.path_rule = m.datalog_rules[-1]
        m.where(Knows(y, x), lk.p > -1, lk.note == "z").define(
            x.dist(AggregateExpression("MAX", y.dist * lk.p))
        )
        self.prob_rule = m.datalog_rules[-1]
        m.where(Knows(y, x), e.hops > -1000).define(
            x.dist(AggregateExpression("SUM", y.dist + e.hops))
        )
        self.count_rule = m.datalog_rules[-1]

    def fill(self, table, column, values):
        key = {"edge": "eid", "link": "lid", "node": "nid"}[table]
        for i, value in enumerate(values):
            self.model.con.execute(
                f"INSERT INTO {table} ({key}, {column}) VALUES (?, ?)", [i, value]
            )


@pytest.fixture
def net():
    return Net()


class _Spy:
    """The model as the checks see it, counting the statements they run."""

    def __init__(self, model):
        self._concepts = model._concepts
        self._con = model.con
        self.statements = []
        self.con = self

    def execute(self, sql, *args):
        self.statements.append(sql)
        return self._con.execute(sql, *args)


_TROPICAL_TEXT = (
    "Monotonicity violation: Tropical semiring requires non-negative weights (to guarantee "
    "adding an edge never decreases path cost). Found negative value -2.5 in 'edge.w'."
)
_SUM_REASON = " (SUM-based accumulation must be monotonically non-decreasing to converge)"

# (semiring, rule, table, column, values) -> the error text, or None when the data pass.
CASES = [
    (TROPICAL, "path_rule", "edge", "w", [1.0, -2.5, 3.0], _TROPICAL_TEXT),
    (TROPICAL, "path_rule", "edge", "w", [0.0, -0.0, 4.0], None),
    (TROPICAL, "path_rule", "edge", "w", [], None),
    (TROPICAL, "path_rule", "edge", "w", [None, None], None),
    (TROPICAL, "path_rule", "edge", "w", [NAN, 2.0], None),
    (
        VITERBI, "prob_rule", "link", "p", [0.2, 1.5],
        "Monotonicity violation: Viterbi semiring requires values in range [0, 1]. "
        "Found values [0.2, 1.5] in 'link.p'.",
    ),
    (
        FUZZY, "prob_rule", "link", "p", [-0.5, 0.5],
        "Monotonicity violation: Fuzzy semiring requires values in range [0, 1]. "
        "Found values [-0.5, 0.5] in 'link.p'.",
    ),
    (FUZZY, "prob_rule", "link", "p", [0.0, 1.0, None], None),
    (VITERBI, "prob_rule", "link", "p", [NAN], None),
    (
        COUNTING, "count_rule", "edge", "hops", [2, -3],
        "Monotonicity violation: Counting semiring requires non-negative values" + _SUM_REASON
        + ". Found negative value -3 in 'edge.hops'.",
    ),
    (
        REAL, "count_rule", "edge", "hops", [-1],
        "Monotonicity violation: Real semiring requires non-negative values" + _SUM_REASON
        + ". Found negative value -1 in 'edge.hops'.",
    ),
    (BOOLEAN, "path_rule", "edge", "w", [-9.0], None),
    (SPANNING, "path_rule", "edge", "w", [-9.0], None),
]


@pytest.mark.parametrize("semiring, rule, table, column, values, error", CASES)
def test_range_checks(net, semiring, rule, table, column, values, error):
    net.fill(table, column, values)
    rule = getattr(net, rule)
    if error is None:
        assert verify_monotonicity(net.model, rule, semiring) is None
    else:
        with pytest.raises(ValueError) as info:
            verify_monotonicity(net.model, rule, semiring)
        assert str(info.value) == error
    # A failed check leaves nothing behind: with the data fixed it simply passes.
    net.model.con.execute(f"DELETE FROM {table}")
    verify_monotonicity(net.model, rule, semiring)


def test_only_numeric_relations_the_rule_reads_are_queried(net):
    # The defined property is never tested, even with negative values in it.
    net.fill("node", "dist", [-5.0])
    net.fill("link", "note", ["x"])
    spy = _Spy(net.model)
    verify_monotonicity(spy, net.prob_rule, VITERBI)
    # p is read both in a filter and inside the head's aggregate: one query per pair.
    assert spy.statements == [
        'SELECT MIN("p"), MAX("p") FROM "link" WHERE "p" IS NOT NULL'
    ] * 2
    spy.statements.clear()
    verify_monotonicity(spy, net.path_rule, TROPICAL)
    assert spy.statements == ['SELECT MIN("w") FROM "edge" WHERE "w" IS NOT NULL'] * 2
    spy.statements.clear()
    verify_monotonicity(spy, net.path_rule, SPANNING)
    assert spy.statements == []


def test_caller_semiring_shows_its_own_name(net):
    net.fill("edge", "w", [-1.0])
    mine = Semiring("shortestPath", "MIN", "+", float("inf"), 0,
                    monotonicity_check=TROPICAL.monotonicity_check)
    with pytest.raises(ValueError, match=r"^Monotonicity violation: Shortestpath semiring requires"):
        verify_monotonicity(net.model, net.path_rule, mine)


def test_caller_check_is_called_once_and_its_result_ignored(net):
    calls = []

    def check(*args):
        calls.append(args)
        return "ignored"

    mine = Semiring("mine", "MIN", "+", 0, 0, monotonicity_check=check)
    assert verify_monotonicity(net.model, net.path_rule, mine) is None
    assert len(calls) == 1
    model, rule, semiring = calls[0]
    assert model is net.model and rule is net.path_rule and semiring is mine


def test_missing_table_error_reaches_the_caller(net):
    net.model.con.execute("DROP TABLE edge")
    with pytest.raises(Exception, match="edge"):
        verify_monotonicity(net.model, net.path_rule, TROPICAL)


def test_body_columns_resolve_lazily(net):
    from tolvin_duckdb.compiler.datalog_semiring import _numeric_body_columns

    columns = _numeric_body_columns(object(), net.path_rule)  # a model that cannot resolve tables
    with pytest.raises(AttributeError):
        next(columns)
    assert list(_numeric_body_columns(net.model, net.path_rule)) == [("edge", "w")] * 2


def test_an_evaluation_checks_the_weights_once_and_refuses_a_negative_one():
    m = tolvin_duckdb.Model()
    Node = m.Concept("Node", identify_by={"nid": Integer})
    Node.dist = m.Property(f"{Node} has {Float:dist}")
    Edge = m.Concept("Edge", identify_by={"eid": Integer})
    Edge.w = m.Property(f"{Edge} has {Float:w}")
    Knows = m.Relationship(f"{Node} knows {Node}")
    x, y, e = Node.ref(), Node.ref(), Edge.ref()
    m.where(Knows(y, x), e.w > -1000).define(x.dist(AggregateExpression("MIN", y.dist + e.w)))
    m.con.execute("CALL enable_logging('QueryLog')")
    m.con.execute("INSERT INTO edge (eid, w) VALUES (1, 2.0), (2, 2.5)")
    m.flush_and_evaluate()
    m.con.execute("CALL disable_logging()")
    checks = m.con.execute(
        "SELECT count(*) FROM duckdb_logs WHERE type = 'QueryLog' AND message LIKE 'SELECT MIN(\"w\")%'"
    ).fetchone()[0]
    # w is read in a filter and in the aggregate: a query for each, once in the evaluation.
    assert checks == 2
    m.con.execute("UPDATE edge SET w = -2.5 WHERE eid = 2")
    m.datalog_dirty = True
    with pytest.raises(ValueError, match=r"^Monotonicity violation: Tropical .* -2\.5 in 'edge\.w'"):
        m.flush_and_evaluate()
