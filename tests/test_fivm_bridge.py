"""The bridges through the real engine: views registered once, kept current by plain writes, copied back."""
from __future__ import annotations

import pytest

from fivm_models import (
    allow_rule_catalog_sync,
    closure_model,
    in_evaluation_pass,
    reachability,
    small_model,
    weighted_distance,
)
from tolvin_duckdb.compiler import datalog_fivm_bridge as bridge
from tolvin_duckdb.compiler.datalog_semiring import REAL, TROPICAL
from tolvin_duckdb.loader_helpers import quote_identifier
from tolvin_duckdb.types import Boolean, DateTime, Float, Integer

# Every write to a table of a weighted view is reported as unmaintained by the proxy, although its
# weighted interception propagates it; the values asserted below show that it does.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

CLOSURE = (
    "WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM rel_node_edge_node "
    "UNION SELECT r.s, e.target_id FROM r JOIN rel_node_edge_node AS e ON e.source_id = r.t) "
    "SELECT * FROM r ORDER BY ALL"
)


def closure_with(facts) -> str:
    """The pairs reach holds with `facts` stored in it: the closure of the edges and the facts along the edges."""
    stored = " UNION ".join(f"SELECT {a}, {b}" for a, b in sorted(facts)) or "SELECT 0, 0 WHERE false"
    return (
        "WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM rel_node_edge_node UNION " + stored
        + " UNION SELECT r.s, e.target_id FROM r JOIN rel_node_edge_node AS e ON e.source_id = r.t) "
        "SELECT * FROM r ORDER BY ALL"
    )


@pytest.fixture
def model(monkeypatch):
    allow_rule_catalog_sync(monkeypatch)
    m = small_model()
    m.enable_fivm_bridge = True
    in_evaluation_pass(m)
    return m


class StatementLog:
    """Records every statement the model's proxy runs."""

    def __init__(self, model, monkeypatch, fail_on=None):
        self.texts: list[str] = []
        original = model.con.execute

        def execute(sql, *args):
            self.texts.append(sql)
            if fail_on is not None and fail_on(sql, self.texts):
                raise RuntimeError("forced failure")
            return original(sql, *args)

        monkeypatch.setattr(model.con, "execute", execute)

    def count(self, fragment: str) -> int:
        return sum(fragment in text for text in self.texts)


def run_pass(model):
    bridge.sync_fivm_bridge(model, bridge.get_fivm_eligible_relations(model))


def rows(model, sql):
    return model.con.execute(sql).fetchall()


def test_empty_set_runs_nothing_and_other_objects_are_ignored(model, monkeypatch):
    log = StatementLog(model, monkeypatch)
    bridge.sync_fivm_bridge(model, set())
    assert log.texts == [] and "_fivm_bridge_registered" not in vars(model)
    reachability(model)
    log.texts.clear()
    bridge.sync_fivm_bridge(model, {"reach"})
    assert log.texts == [] and model._fivm_bridge_registered == set()


def test_transitive_closure_is_registered_once_and_copied_back(model, monkeypatch):
    reachability(model)
    model.con.execute("INSERT INTO node VALUES (1), (2), (3), (4), (5)")
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3), (4, 5)")
    run_pass(model)
    assert model._fivm_bridge_registered == {"__fivm__rel_node_reach_node"}
    assert rows(model, "SELECT * FROM rel_node_reach_node ORDER BY ALL") == rows(model, CLOSURE)
    assert (1, 3) in rows(model, CLOSURE)

    # Between passes the proxy feeds plain writes into the view; a row written straight into the
    # bridged table is a fact, kept and extended along the edges like any other pair.
    log = StatementLog(model, monkeypatch)
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (3, 4)")
    model.con.execute("DELETE FROM rel_node_edge_node WHERE source_id = 1 AND target_id = 2")
    model.con.execute("INSERT INTO rel_node_reach_node VALUES (5, 1)")
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 3)")
    log.texts.clear()
    run_pass(model)
    assert rows(model, "SELECT * FROM rel_node_reach_node ORDER BY ALL") == rows(model, closure_with({(5, 1)}))
    assert {(2, 5), (5, 1), (5, 3), (5, 5)} <= set(rows(model, closure_with({(5, 1)})))
    # A registered view gets only the sync-back.
    assert log.count("marlo_create_incremental_view") == log.count("marlo_add_incremental_view_rule") == 0
    # It writes what changed (a delete of the rows the view lacks, an insert of the ones the table lacks):
    # the table is not emptied and filled again.
    # (The record of the derived rows the engine keeps beside the table follows them.)
    writes = [t for t in log.texts if t.startswith(("DELETE", "INSERT")) and "__marlo_" not in t]
    assert len(writes) == 2 and 'DELETE FROM "rel_node_reach_node";' not in writes
    assert writes[0].startswith('DELETE FROM "rel_node_reach_node" WHERE') and "EXCEPT" in writes[1]


def test_each_pass_leaves_the_closure_whatever_happened_to_the_table_between(model, monkeypatch):
    """Passes after plain edge writes write only what the view gained and lost; a table changed behind the
    view's back, or a copy undone by a rollback, is compared whole again."""
    import random

    reachability(model)
    model.con.execute("INSERT INTO node SELECT range FROM range(10)")
    run_pass(model)
    log = StatementLog(model, monkeypatch)
    rng = random.Random(5)
    facts: set = set()
    for step in range(30):
        for _ in range(rng.randrange(1, 4)):
            a, b = rng.randrange(10), rng.randrange(10)
            if rows(model, f"SELECT 1 FROM rel_node_edge_node WHERE source_id = {a} AND target_id = {b}"):
                model.con.execute(f"DELETE FROM rel_node_edge_node WHERE source_id = {a} AND target_id = {b}")
            else:
                model.con.execute(f"INSERT INTO rel_node_edge_node VALUES ({a}, {b})")
        behind = step % 10 == 9
        if behind:
            # A pair stored, and a pair taken away: gone when it was stored, derived again when the edges give it.
            facts.add((10 + step, 11))
            model.con.execute(f"INSERT INTO rel_node_reach_node VALUES ({10 + step}, 11)")
            first = "(SELECT min(rowid) FROM rel_node_reach_node)"
            facts -= set(rows(model, f"SELECT * FROM rel_node_reach_node WHERE rowid = {first}"))
            model.con.execute(f"DELETE FROM rel_node_reach_node WHERE rowid = {first}")
        log.texts.clear()
        if step % 10 == 4:
            model.con.execute("BEGIN TRANSACTION")
            run_pass(model)
            model.con.execute("ROLLBACK")
            log.texts.clear()
            behind = True
        run_pass(model)
        assert rows(model, "SELECT * FROM rel_node_reach_node ORDER BY ALL") == rows(model, closure_with(facts)), step
        # The whole view is read only when the table was not what the last pass left.
        assert (log.count("marlo_fivm_view(") > 0) == behind, step
    assert len(rows(model, CLOSURE)) > 20


def networkx_closure(pairs) -> list[tuple[int, int]]:
    """Every (a, b) with a path of one or more edges from a to b."""
    import networkx

    graph = networkx.DiGraph(list(pairs))
    return sorted(
        (a, b)
        for a in graph.nodes
        for b in set().union(*({c} | networkx.descendants(graph, c) for c in graph.successors(a)))
    )


def test_edge_writes_with_cycles_self_loops_and_rolled_back_transactions_leave_the_closure(model):
    """Inserts and deletes between passes, among them deletes that leave other paths, cycles, self-loops, and
    writes undone by ROLLBACK (with and without a pass inside the transaction): after each pass the table is the
    closure of the edges kept."""
    import random

    reachability(model)
    model.con.execute("INSERT INTO node SELECT range FROM range(12)")
    # A cycle with a chord and a self-loop: deleting the chord or a cycle edge leaves other paths.
    edges = {(0, 1), (1, 2), (2, 0), (0, 2), (3, 3), (3, 4)}
    model.con.execute("INSERT INTO rel_node_edge_node VALUES " + ", ".join(map(str, sorted(edges))))
    run_pass(model)
    assert rows(model, "SELECT * FROM rel_node_reach_node ORDER BY ALL") == networkx_closure(edges)
    rng = random.Random(17)

    def write(pair, held):
        a, b = pair
        if pair in held:
            model.con.execute(f"DELETE FROM rel_node_edge_node WHERE source_id = {a} AND target_id = {b}")
            held.discard(pair)
        else:
            model.con.execute(f"INSERT INTO rel_node_edge_node VALUES ({a}, {b})")
            held.add(pair)

    for step in range(24):
        undone = step % 4 == 3
        if undone:
            model.con.execute("BEGIN TRANSACTION")
        held = set(edges)
        for _ in range(rng.randrange(1, 4)):
            write((rng.randrange(12), rng.randrange(12)), held)
        write(sorted(held)[rng.randrange(len(held))], held)
        if undone:
            if step % 8 == 7:
                run_pass(model)
            model.con.execute("ROLLBACK")
        else:
            edges = held
        run_pass(model)
        assert rows(model, "SELECT * FROM rel_node_edge_node ORDER BY ALL") == sorted(edges), step
        assert rows(model, "SELECT * FROM rel_node_reach_node ORDER BY ALL") == networkx_closure(edges), step


def test_turning_the_bridge_off_and_on_between_evaluations_keeps_reach_the_closure():
    """The rules are registered again whenever the relations the views serve change: with the bridge off the
    rules compute reach themselves, with it on again the view does; the rules stay the same objects throughout."""
    edges = {(1, 2), (2, 3)}
    model, query = closure_model(edges, bridged=True)

    def pairs():
        return sorted(map(tuple, query.to_df()[["a", "b"]].itertuples(index=False)))

    assert pairs() == networkx_closure(edges)
    for bridged, edge in ((False, (3, 4)), (True, (4, 1)), (False, (2, 2)), (False, (1, 3))):
        model.enable_fivm_bridge = bridged
        if edge in edges:
            model.con.execute(f"DELETE FROM rel_node_edge_node WHERE source_id = {edge[0]} AND target_id = {edge[1]}")
            edges = edges - {edge}
        else:
            model.con.execute(f"INSERT INTO rel_node_edge_node VALUES {edge}")
            edges = edges | {edge}
        assert pairs() == networkx_closure(edges), (bridged, edge)


def test_pairs_swapped_behind_the_views_back_are_seen_by_the_next_pass(model):
    """(1, 2), (3, 4) -> (1, 4), (3, 2) keeps the table's row count and each column's values: the next pass must
    still see the table is not what it left, keep the pairs written as facts and derive the others again."""
    reachability(model)
    model.con.execute("INSERT INTO node SELECT range FROM range(1, 5)")
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (3, 4)")
    run_pass(model)
    assert rows(model, "SELECT * FROM rel_node_reach_node ORDER BY ALL") == [(1, 2), (3, 4)]
    model.con.execute("UPDATE rel_node_reach_node SET target_id = 6 - target_id")
    assert rows(model, "SELECT * FROM rel_node_reach_node ORDER BY ALL") == [(1, 4), (3, 2)]
    run_pass(model)
    assert rows(model, "SELECT * FROM rel_node_reach_node ORDER BY ALL") == [(1, 2), (1, 4), (3, 2), (3, 4)]


def test_closure_over_two_base_relationships(model):
    Node = reachability(model)
    Node.ferry = model.Relationship(f"{Node} ferries to {Node}")
    x, y = Node.ref(), Node.ref()
    model.where(x.ferry(y)).define(x.reach(y))
    model.con.execute("INSERT INTO node VALUES (1), (2), (3), (4)")
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (3, 4)")
    model.con.execute("INSERT INTO rel_node_ferry_node VALUES (2, 3)")
    run_pass(model)
    # The recursive rule extends along edge only: ferry contributes single hops.
    assert rows(model, "SELECT * FROM rel_node_reach_node ORDER BY ALL") == [(1, 2), (2, 3), (2, 4), (3, 4)]
    # Both base tables kept every row.
    assert rows(model, "SELECT count(*) FROM rel_node_edge_node") == [(2,)]
    assert rows(model, "SELECT count(*) FROM rel_node_ferry_node") == [(1,)]


def test_failed_backfill_keeps_the_base_table_and_retries_next_pass(model, monkeypatch):
    reachability(model)
    model.con.execute("INSERT INTO node VALUES (1), (2), (3)")
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3)")

    def backfill(sql, _texts):
        return "marlo_fivm_propagate" in sql

    StatementLog(model, monkeypatch, fail_on=backfill)
    with pytest.raises(RuntimeError, match="forced failure"):
        run_pass(model)
    monkeypatch.undo()
    allow_rule_catalog_sync(monkeypatch)
    assert rows(model, "SELECT * FROM rel_node_edge_node ORDER BY ALL") == [(1, 2), (2, 3)]
    assert not model._fivm_bridge_registered
    run_pass(model)
    assert rows(model, "SELECT * FROM rel_node_reach_node ORDER BY ALL") == [(1, 2), (1, 3), (2, 3)]


@pytest.mark.parametrize(
    "sql, table, expected",
    [
        ('SELECT * FROM "t" JOIN "t" AS b', "t", 'SELECT * FROM "__fivm__t" JOIN "__fivm__t" AS b'),
        ('SELECT * FROM "a""b"', 'a"b', 'SELECT * FROM "__fivm__a""b"'),
        # A value, or a longer name, that spells the quoted table name is not the table.
        ("SELECT '\"t\"' FROM \"t\"", "t", "SELECT '\"t\"' FROM \"__fivm__t\""),
        ('SELECT "x""t""" FROM "t"', "t", 'SELECT "x""t""" FROM "__fivm__t"'),
    ],
)
def test_redirect_self_reference(sql, table, expected):
    assert bridge._redirect_self_reference(sql, table, "__fivm__" + table) == expected


def test_redirect_refuses_sql_without_the_table():
    with pytest.raises(ValueError) as caught:
        bridge._redirect_self_reference("SELECT * FROM t", "t", "__fivm__t")
    assert str(caught.value).startswith(
        'FIVM bridge: expected the recursive rule\'s own compiled SQL to reference "t" (its own physical'
    )
    assert str(caught.value).endswith("Compiled SQL: SELECT * FROM t")


SHORTEST = [(1, 0.0), (2, 5.0), (3, 6.0), (4, None)]


def test_tropical_shortest_path_is_maintained_and_copied_back(model, monkeypatch):
    weighted_distance(model, TROPICAL)
    model.con.execute("INSERT INTO node (id) VALUES (1), (2), (3), (4)")
    model.con.execute("INSERT INTO rel_node_road_node VALUES (1, 2, 5.0), (2, 3, 1.0), (1, 3, 7.0)")
    run_pass(model)
    assert rows(model, "SELECT id, dist FROM node ORDER BY id") == SHORTEST
    assert model._fivm_weighted_bridge_meta == {
        "rel_node_road_node": [{"fivm_name": "__fivm__node__dist", "weight_col": "w"}]
    }
    assert model._fivm_base_rule_reseed_meta == {
        "node": [{"fivm_name": "__fivm__node__dist", "pk_col": "id", "filter_literal": 1, "payload": 0.0}]
    }

    # Plain writes between passes: a new edge, a cheaper weight, a removed edge.
    log = StatementLog(model, monkeypatch)
    model.con.execute("INSERT INTO rel_node_road_node VALUES (3, 4, 2.0)")
    model.con.execute("UPDATE rel_node_road_node SET w = 1.0 WHERE source_id = 1 AND target_id = 2")
    model.con.execute("DELETE FROM rel_node_road_node WHERE source_id = 1 AND target_id = 3")
    log.texts.clear()
    run_pass(model)
    assert rows(model, "SELECT id, dist FROM node ORDER BY id") == [(1, 0.0), (2, 1.0), (3, 2.0), (4, 4.0)]
    assert log.count("marlo_create_incremental_view") == log.count("marlo_fivm_propagate") == 0
    assert len(model._fivm_weighted_bridge_meta["rel_node_road_node"]) == 1


def test_start_node_inserted_later_is_reseeded_by_the_proxy(model):
    weighted_distance(model, TROPICAL, start=9)
    model.con.execute("INSERT INTO node (id) VALUES (1), (2)")
    model.con.execute("INSERT INTO rel_node_road_node VALUES (9, 1, 3.0), (1, 2, 4.0)")
    run_pass(model)
    assert rows(model, "SELECT id, dist FROM node ORDER BY id") == [(1, None), (2, None)]
    model.con.execute("INSERT INTO node (id) VALUES (9)")
    run_pass(model)
    assert rows(model, "SELECT id, dist FROM node ORDER BY id") == [(1, 3.0), (2, 7.0), (9, 0.0)]


@pytest.mark.parametrize(
    "semiring, copied, expected",
    [
        # LEAST(COALESCE(value, +inf), constant)
        ("tropical", [None, 5.0, 9.0], [7.0, 5.0, 9.0]),
        # COALESCE(value, 0.0) + constant
        ("real", [None, 3.0, 9.0], [2.0, 5.0, 9.0]),
    ],
)
def test_base_constants_fold_into_the_column(model, monkeypatch, semiring, copied, expected):
    Node = weighted_distance(model, TROPICAL)
    model.con.execute("INSERT INTO node (id, dist) VALUES (1, ?), (2, ?), (3, ?)", copied)
    x = Node.ref()
    constant = 7.0 if semiring == "tropical" else 2.0
    model.where(x.id == 1).define(x.dist(constant))
    model.where(x.id == 2).define(x.dist(constant))
    # A base rule that matches no row issues no statement.
    model.where(x.id == 99).define(x.dist(constant))
    before = len(model.datalog_rules)
    log = StatementLog(model, monkeypatch)
    bridge._apply_constant_base_rules_to_column(model, model.datalog_rules[before - 3:], "node", "id", "dist", semiring)
    assert log.count("UPDATE") == 2
    assert [r[0] for r in rows(model, "SELECT dist FROM node ORDER BY id")] == expected


def test_real_semiring_sums_paths(model):
    weighted_distance(model, REAL, seed=1.0)
    model.con.execute("INSERT INTO node (id) VALUES (1), (2), (3)")
    model.con.execute("INSERT INTO rel_node_road_node VALUES (1, 2, 2.0), (1, 3, 3.0), (2, 3, 4.0)")
    run_pass(model)
    values = dict(rows(model, "SELECT id, dist FROM node"))
    # Paths 1-2 (2.0), and 1-3 (3.0) plus 1-2-3 (2.0 * 4.0).
    assert values == {1: 1.0, 2: pytest.approx(2.0), 3: pytest.approx(11.0)}


# Roads with a weight missing: (1, 2) lengthens no path, so node 2 has no distance and 4 is reached through 3.
ROADS_WITH_A_NULL_WEIGHT = [(1, 2, None), (2, 3, 1.0), (1, 3, 4.0), (3, 4, 2.0), (2, 4, 0.5)]


def _distances(roads, semiring, seed, nodes=(1, 2, 3, 4)):
    """Node 1's seed carried along the roads (acyclic here) by plain iteration: the least sum of weights
    (tropical) or the sum over paths of the product of weights (real); a road without a weight is no road."""
    weighted = [(a, b, w) for a, b, w in roads if w is not None]
    values = {1: seed}
    for _ in weighted:
        found = {1: seed}
        for a, b, w in weighted:
            if a in values:
                step = values[a] + w if semiring is TROPICAL else values[a] * w
                found[b] = min(found.get(b, step), step) if semiring is TROPICAL else found.get(b, 0.0) + step
        values = found
    return [(node, values.get(node)) for node in nodes]


@pytest.mark.parametrize("semiring, seed", [(TROPICAL, 0.0), (REAL, 1.0)], ids=["tropical", "real"])
@pytest.mark.parametrize("fed", ["backfilled", "backfilled in a transaction", "row by row"])
def test_a_road_without_a_weight_adds_no_distance_however_the_view_is_fed(model, semiring, seed, fed):
    """The view's backfill sent the missing weight as the text 'None', which the view refused: the pass
    failed, and every pass after it, although the same road written later is merely left out."""
    weighted_distance(model, semiring, seed=seed)
    model.con.execute("INSERT INTO node (id) VALUES (1), (2), (3), (4)")
    if fed == "row by row":
        run_pass(model)
    if fed == "backfilled in a transaction":
        model.con.execute("BEGIN TRANSACTION")
    for road in ROADS_WITH_A_NULL_WEIGHT:
        model.con.execute("INSERT INTO rel_node_road_node VALUES (?, ?, ?)", list(road))
    run_pass(model)
    if fed == "backfilled in a transaction":
        model.con.execute("COMMIT")
    # Sums and products of these weights are exact in binary floating point.
    expected = _distances(ROADS_WITH_A_NULL_WEIGHT, semiring, seed)
    assert rows(model, "SELECT id, dist FROM node ORDER BY id") == expected
    assert expected[1] == (2, None) and expected[3][1] is not None


def test_quoted_names_in_weighted_statements(model, monkeypatch):
    weighted_distance(model, TROPICAL, table_name='No"de')
    log = StatementLog(model, monkeypatch)
    model.con.execute('INSERT INTO "No""de" (id) VALUES (1), (2)')
    road = model._concepts["Node"].properties["road"].table_name
    model.con.execute("INSERT INTO " + quote_identifier(road) + " VALUES (1, 2, 1.5)")
    log.texts.clear()
    run_pass(model)
    assert 'UPDATE "No""de" SET "dist" = NULL;' in log.texts
    assert model._fivm_bridge_registered == {'__fivm__No"de__dist'}
    assert list(model._fivm_base_rule_reseed_meta) == ['no"de']
    assert rows(model, 'SELECT id, dist FROM "No""de" ORDER BY id') == [(1, 0.0), (2, 1.5)]


def test_queries_read_the_bridged_closure_through_rule_evaluation(monkeypatch):
    allow_rule_catalog_sync(monkeypatch)
    model, query = closure_model([(1, 2), (2, 3), (3, 4)], bridged=True)
    assert sorted(map(tuple, query.to_df().values.tolist())) == rows(model, CLOSURE)
    assert model._fivm_bridge_registered == {"__fivm__rel_node_reach_node"}


def test_a_closure_whose_step_reads_it_twice_stays_with_the_rules():
    """reach(x, z) <- reach(x, y), reach(y, z): the views extend a relation by one changed read at a time, so
    this step, which needs two new rows at once for (1, 4), is evaluated by the rules, with the answer and
    after a change."""
    model = small_model()
    model.enable_fivm_bridge = True
    Node = model.Concept("Node", identify_by={"id": Integer})
    Node.edge = model.Relationship(f"{Node} links to {Node}")
    Node.reach = model.Relationship(f"{Node} reaches {Node}")
    x, y, z = Node.ref(), Node.ref(), Node.ref()
    model.where(x.edge(y)).define(x.reach(y))
    model.where(x.reach(y), y.reach(z)).define(x.reach(z))
    assert bridge.get_fivm_eligible_relations(model) == set()
    model.con.execute("INSERT INTO node SELECT range FROM range(1, 7)")
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3), (3, 4), (4, 5)")
    a, b = Node.ref(), Node.ref()
    query = model.where(a.reach(b)).select(a.id, b.id)
    # a chain: every pair in order
    assert sorted(query.to_df().itertuples(index=False, name=None)) == [
        (i, j) for i in range(1, 6) for j in range(i + 1, 6)
    ]
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (5, 6)")
    assert sorted(query.to_df().itertuples(index=False, name=None)) == [
        (i, j) for i in range(1, 7) for j in range(i + 1, 7)
    ]


def test_a_property_declared_after_an_incremental_view_of_its_table():
    model = small_model()
    model.enable_fivm_bridge = True
    Node = reachability(model)
    model.con.execute("INSERT INTO node VALUES (1), (2), (3)")
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3)")
    x, y = Node.ref(), Node.ref()
    query = model.where(x.reach(y)).select(x.id, y.id)
    assert sorted(query.to_df().itertuples(index=False, name=None)) == [(1, 2), (1, 3), (2, 3)]
    Node.level = model.Property(f"{Node} is at {Integer:level}")
    model.con.execute("INSERT INTO node (id) VALUES (4)")
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (3, 4)")
    assert sorted(query.to_df().itertuples(index=False, name=None)) == [
        (1, 2), (1, 3), (1, 4), (2, 3), (2, 4), (3, 4)
    ]


def _closure(edges):
    """Every pair joined by a path of one or more edges, by plain iteration."""
    pairs = set(edges)
    while True:
        more = {(a, d) for a, b in pairs for c, d in edges if b == c} - pairs
        if not more:
            return sorted(pairs)
        pairs |= more


# Statements that change a table of the closure's rules without writing a row the proxy reads, with the
# edges they remove; a table may be named with its schema (and catalog).
RESHAPES = {
    "column added": (["ALTER TABLE node ADD COLUMN note VARCHAR"], []),
    "column added, qualified name": (["ALTER TABLE main.node ADD COLUMN note VARCHAR"], []),
    "column dropped": (["ALTER TABLE node DROP COLUMN extra"], []),
    "node table re-created wider": (
        ["CREATE OR REPLACE TABLE node AS SELECT id, extra, 'n' AS note FROM node"],
        [],
    ),
    "edge table re-created with fewer rows": (
        ["CREATE OR REPLACE TABLE rel_node_edge_node AS SELECT * FROM rel_node_edge_node WHERE source_id <> 2"],
        [(2, 3)],
    ),
    "edge column added, qualified name": (['ALTER TABLE "main".rel_node_edge_node ADD COLUMN note VARCHAR'], []),
    "edge table re-created with fewer rows, qualified name": (
        [
            "CREATE OR REPLACE TABLE main.rel_node_edge_node AS SELECT * FROM rel_node_edge_node "
            "WHERE source_id <> 2"
        ],
        [(2, 3)],
    ),
    "node table re-created wider, qualified name": (
        ["CREATE OR REPLACE TABLE memory.main.node AS SELECT id, extra, 'n' AS note FROM node"],
        [],
    ),
}


def _closure_after_reshape(reshape, transaction):
    """The reach view seeded over nodes 1-3 (with a spare column) and edges 1-2, 2-3, then the reshape and
    writes, in a transaction of the caller when `transaction` says how it ends. Returns the model, the reach
    query and the edges the tables hold in the end (by the statements' own meaning)."""
    model = small_model()
    model.enable_fivm_bridge = True
    Node = reachability(model)
    model.con.execute("ALTER TABLE node ADD COLUMN extra INTEGER")
    model.con.execute("INSERT INTO node (id) VALUES (1), (2), (3)")
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3)")
    x, y = Node.ref(), Node.ref()
    query = model.where(x.reach(y)).select(x.id, y.id)
    assert sorted(query.to_df().itertuples(index=False, name=None)) == [(1, 2), (1, 3), (2, 3)]
    statements, removed = RESHAPES[reshape]
    if not transaction:
        # The reshape alone: a table re-created with other rows is a change of the rules' data too.
        for sql in statements:
            model.con.execute(sql)
        held = [edge for edge in [(1, 2), (2, 3)] if edge not in removed]
        assert sorted(query.to_df().itertuples(index=False, name=None)) == _closure(held)
        statements = []
    writes = statements + [
        "INSERT INTO node (id) VALUES (4)",
        "INSERT INTO rel_node_edge_node (source_id, target_id) VALUES (3, 4)",
        "DELETE FROM rel_node_edge_node WHERE source_id = 1 AND target_id = 2",
        "UPDATE node SET id = 5 WHERE id = 4",
        "UPDATE rel_node_edge_node SET target_id = 5 WHERE target_id = 4",
    ]
    if transaction:
        model.con.execute("BEGIN TRANSACTION")
    for sql in writes:
        # Inside the caller's transaction too: no statement may find it aborted by the views' upkeep.
        model.con.execute(sql)
    if transaction == "rolled back":
        model.con.execute("ROLLBACK")
        return model, query, [(1, 2), (2, 3)]
    if transaction == "committed":
        model.con.execute("COMMIT")
    return model, query, [edge for edge in [(2, 3), (3, 5)] if edge not in removed]


@pytest.mark.parametrize("transaction", [None, "committed", "rolled back"])
@pytest.mark.parametrize("reshape", sorted(RESHAPES))
def test_a_closure_follows_writes_after_its_tables_change_shape(reshape, transaction):
    model, query, edges = _closure_after_reshape(reshape, transaction)
    assert sorted(query.to_df().itertuples(index=False, name=None)) == _closure(edges)
    for failure in getattr(model, "fivm_propagation_failures", None) or []:
        assert failure["recovered"], failure


@pytest.mark.parametrize("bridged", [False, True])
def test_rules_read_a_base_table_re_created_with_other_rows(bridged):
    model, query = closure_model([(1, 2), (2, 3), (3, 4)], bridged=bridged)
    assert sorted(query.to_df().itertuples(index=False, name=None)) == _closure([(1, 2), (2, 3), (3, 4)])
    model.con.execute(
        "CREATE OR REPLACE TABLE rel_node_edge_node AS SELECT * FROM rel_node_edge_node WHERE source_id <> 2"
    )
    assert sorted(query.to_df().itertuples(index=False, name=None)) == _closure([(1, 2), (3, 4)])


def test_a_closure_over_nodes_whose_column_a_rule_writes_stays_with_the_rules():
    """A view keeps the node rows as they were fed to it; a rule writing a node column changes them behind
    the proxy, and the row's later deletion no longer matched: node 1 stayed in the view and kept (2, 2),
    a walk through it. Such a closure is evaluated by the rules."""
    model = small_model()
    model.enable_fivm_bridge = True
    Node = reachability(model)
    Node.level = model.Property(f"{Node} is at {Integer:level}")
    x = Node.ref()
    model.where(x.id == 1).define(x.level(0))
    assert bridge.get_fivm_eligible_relations(model) == set()
    model.con.execute("INSERT INTO node (id) VALUES (1), (2), (3)")
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 1), (2, 3)")
    a, b = Node.ref(), Node.ref()
    query = model.where(a.reach(b)).select(a.id, b.id)
    assert sorted(query.to_df().itertuples(index=False, name=None)) == [(i, j) for i in (1, 2) for j in (1, 2, 3)]
    model.con.execute("DELETE FROM node WHERE id = 1")
    assert sorted(query.to_df().itertuples(index=False, name=None)) == [(2, 3)]


ROAD = "rel_node_road_node"
# Writes to the roads of a weighted view: the view must hold the roads the table holds afterwards.
WEIGHTED_WRITES = {
    "a road deleted by its ends": [f"DELETE FROM {ROAD} WHERE source_id = 3 AND target_id = 4"],
    "a weight raised": [f"UPDATE {ROAD} SET w = 9.0 WHERE source_id = 2 AND target_id = 3"],
    "two roads in one statement": [f"INSERT INTO {ROAD} VALUES (1, 4, 3.5), (4, 5, 1.0)"],
    "roads by executemany": [(f"INSERT INTO {ROAD} VALUES (?, ?, ?)", [[1, 4, 3.5], [4, 5, 1.0]])],
    "roads deleted by executemany": [(f"DELETE FROM {ROAD} WHERE source_id = ? AND target_id = ?", [[3, 4], [1, 3]])],
    "a road inserted unless present": [f"INSERT OR IGNORE INTO {ROAD} VALUES (1, 2, 0.25)"],
    "a road without a weight, then deleted": [
        f"INSERT INTO {ROAD} VALUES (1, 4, NULL)",
        f"INSERT INTO {ROAD} VALUES (4, 5, ?)",
        f"DELETE FROM {ROAD} WHERE source_id = 1 AND target_id = 4",
    ],
    "re-created with fewer roads": [f"CREATE OR REPLACE TABLE {ROAD} AS SELECT * FROM {ROAD} WHERE source_id <> 2"],
    "re-created, qualified name": [
        f"CREATE OR REPLACE TABLE main.{ROAD} AS SELECT * FROM {ROAD} WHERE source_id <> 3"
    ],
    "a column added, then a road deleted whole": [
        f"ALTER TABLE {ROAD} ADD COLUMN note VARCHAR",
        f"DELETE FROM {ROAD} WHERE source_id = 3 AND target_id = 4 AND w = 2.0 AND note IS NULL",
        f"INSERT INTO {ROAD} VALUES (1, 4, 7.0, 'n')",
    ],
    "re-created in a rolled-back transaction": [
        "BEGIN TRANSACTION",
        f"CREATE OR REPLACE TABLE {ROAD} AS SELECT * FROM {ROAD} WHERE source_id <> 2",
        f"INSERT INTO {ROAD} VALUES (1, 4, 0.5)",
        "ROLLBACK",
    ],
    "a weight raised in a committed transaction": [
        "BEGIN TRANSACTION",
        f"UPDATE {ROAD} SET w = 9.0 WHERE source_id = 2 AND target_id = 3",
        "COMMIT",
    ],
}


@pytest.mark.parametrize("writes", list(WEIGHTED_WRITES.values()), ids=list(WEIGHTED_WRITES))
def test_a_weighted_view_holds_the_roads_its_table_holds_after_any_write(monkeypatch, writes):
    """Only a one-row INSERT reached the view as a row change; a DELETE by the ends, an UPDATE (the old weight
    stayed), all rows but the first of an INSERT, an executemany, a re-created table and a table that gained a
    column left it holding other roads than the table, and the distances wrong."""
    allow_rule_catalog_sync(monkeypatch)
    model = small_model()
    model.enable_fivm_bridge = True
    Node = weighted_distance(model, TROPICAL)
    model.con.execute("INSERT INTO node (id) VALUES (1), (2), (3), (4), (5)")
    for road in [(1, 2, 1.0), (2, 3, 1.0), (1, 3, 4.0), (3, 4, 2.0)]:
        model.con.execute(f"INSERT INTO {ROAD} VALUES (?, ?, ?)", list(road))
    query = model.where(Node.dist >= 0).select(Node.id, Node.dist)
    nodes = (1, 2, 3, 4, 5)

    def answer():
        return sorted(query.to_df().itertuples(index=False, name=None))

    def held():
        roads = rows(model, f"SELECT source_id, target_id, w FROM {ROAD}")
        return [row for row in _distances(roads, TROPICAL, 0.0, nodes) if row[1] is not None]

    assert answer() == held() == [(1, 0.0), (2, 1.0), (3, 2.0), (4, 4.0)]
    for write in writes:
        if isinstance(write, tuple):
            model.con.executemany(*write)
        elif "?" in write:
            model.con.execute(write, [1.5])
        else:
            model.con.execute(write)
    assert answer() == held()
    assert model._fivm_bridge_registered == {"__fivm__node__dist"}


# Rows already in the tables when the rules come, and a deletion after the first evaluation: (the type of a mark
# column of the nodes or None, the nodes' marks, a note column of the edges or None, the deletion, the edges the
# closure is then over). 2 -> 1 -> 2 walks through node 1.
SEEDED_ROWS = {
    "an edge holding a NULL": (
        None, None, "NULL, 'x', 'ferry'", "DELETE FROM rel_node_edge_node WHERE source_id = 1", [(2, 1), (2, 3)]
    ),
    "a node with a Boolean": (Boolean, "true, true, false", None, "DELETE FROM node WHERE id = 1", [(2, 3)]),
    "a node with a timestamp": (
        DateTime,
        "TIMESTAMP '2024-01-01 10:00:00.5', TIMESTAMP '2024-01-02 00:00:00', NULL",
        None,
        "DELETE FROM node WHERE id = 1",
        [(2, 3)],
    ),
    "a node with a number or NULL": (Float, "0.5, NULL, 1.25", None, "DELETE FROM node WHERE id = 1", [(2, 3)]),
}


@pytest.mark.parametrize("case", list(SEEDED_ROWS.values()), ids=list(SEEDED_ROWS))
def test_a_row_the_view_was_seeded_with_leaves_it_when_deleted(monkeypatch, case):
    """The rows a closure's view is first fed and those a later write sends must be the same text: an edge's
    NULL was fed as 'None' and a node's Boolean as 'true' (a timestamp with its fraction trimmed), then deleted
    as NULL and 'True', so the view kept the deleted row and the walks through it."""
    kind, marks, notes, deletion, left = case
    allow_rule_catalog_sync(monkeypatch)
    model = small_model()
    model.enable_fivm_bridge = True
    Node = model.Concept("Node", identify_by={"id": Integer})
    Node.edge = model.Relationship(f"{Node} links to {Node}")
    Node.reach = model.Relationship(f"{Node} reaches {Node}")
    if kind is None:
        model.con.execute("INSERT INTO node (id) VALUES (1), (2), (3)")
    else:
        Node.mark = model.Property(f"{Node} is marked {kind:mark}")
        first, second, third = (mark.strip() for mark in marks.split(","))
        model.con.execute(f"INSERT INTO node (id, mark) VALUES (1, {first}), (2, {second}), (3, {third})")
    if notes is None:
        model.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 1), (2, 3)")
    else:
        model.con.execute("ALTER TABLE rel_node_edge_node ADD COLUMN note VARCHAR")
        first, second, third = (note.strip() for note in notes.split(","))
        model.con.execute(f"INSERT INTO rel_node_edge_node VALUES (1, 2, {first}), (2, 1, {second}), (2, 3, {third})")
    # The rules come after the rows, so the first evaluation feeds the view with them.
    x, y, z = Node.ref(), Node.ref(), Node.ref()
    model.where(x.edge(y)).define(x.reach(y))
    model.where(x.reach(y), y.edge(z)).define(x.reach(z))
    a, b = Node.ref(), Node.ref()
    query = model.where(a.reach(b)).select(a.id, b.id)
    assert sorted(query.to_df().itertuples(index=False, name=None)) == _closure([(1, 2), (2, 1), (2, 3)])
    assert model._fivm_bridge_registered == {"__fivm__rel_node_reach_node"}
    model.con.execute(deletion)
    assert sorted(query.to_df().itertuples(index=False, name=None)) == _closure(left)
