"""The driver against the real engine: derived rows, bound queries, failures and narrowing."""

from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.types import Float, Integer

from gain_cycle import SETTLED_MASS, gain_cycle

ENGINE_FUNCTIONS = (
    "marlo_register_datalog_rule",
    "marlo_datalog_dependencies",
    "marlo_start_datalog_evaluation",
    "marlo_wait_work",
)


class Graph:
    def __init__(self) -> None:
        self.model = tolvin_duckdb.Model()
        m = self.model
        if not m.extension_loaded:
            pytest.skip("the marlo extension is not loaded")
        present = {
            row[0]
            for row in m.con.execute(
                "SELECT DISTINCT function_name FROM duckdb_functions() WHERE function_name LIKE 'marlo_%'"
            ).fetchall()
        }
        missing = [name for name in ENGINE_FUNCTIONS if name not in present]
        if missing:
            pytest.skip("the marlo extension lacks " + ", ".join(missing))
        self.Node = m.Concept("Node", identify_by={"id": Integer})
        self.Node.w = m.Property(f"{self.Node} has {Float:w}")
        self.Node.dist = m.Property(f"{self.Node} has {Float:dist}")
        self.Node.bonus = m.Property(f"{self.Node} has {Float:bonus}")
        m.con.execute("INSERT INTO node (id, w) VALUES (1, 1.0), (2, 2.0), (3, 3.0)")

    def dist(self, *filters) -> dict:
        x = self.Node.ref()
        query = self.model.where(*[f(x) for f in filters]) if filters else self.model.where(x.id > 0)
        frame = query.select(x.id, x.dist).to_df()
        return {int(row[0]): row[1] for row in frame.itertuples(index=False)}


@pytest.fixture
def graph():
    return Graph()


def test_rule_derives_rows_and_clears_the_marks(graph):
    m, x = graph.model, graph.Node.ref()
    m.where(x.w > 0).define(x.dist(x.w * 2))
    assert graph.dist() == {1: 2.0, 2: 4.0, 3: 6.0}
    assert m.datalog_dirty is False and m._datalog_data_dirty is False
    assert m._datalog_evaluated_rules == list(m.datalog_rules)


def test_bound_query_does_not_leave_partial_results(graph):
    m, x = graph.model, graph.Node.ref()
    m.where(x.w > 0).define(x.dist(x.w * 2))
    assert graph.dist(lambda r: r.id == 2)[2] == 4.0
    assert graph.dist() == {1: 2.0, 2: 4.0, 3: 6.0}


def test_data_change_is_picked_up(graph):
    m, x = graph.model, graph.Node.ref()
    m.where(x.w > 0).define(x.dist(x.w * 2))
    assert graph.dist()[1] == 2.0
    m.con.execute("UPDATE node SET w = 10.0 WHERE id = 1")
    assert graph.dist()[1] == 20.0


def test_added_rule_keeps_earlier_results(graph):
    m, x = graph.model, graph.Node.ref()
    m.where(x.w > 0).define(x.dist(x.w * 2))
    graph.dist()
    y = graph.Node.ref()
    m.where(y.w > 1).define(y.bonus(y.w + 1))
    assert graph.dist() == {1: 2.0, 2: 4.0, 3: 6.0}
    assert len(m.datalog_rules) == 2
    frame = m.where(y.id == 3).select(y.bonus).to_df()
    assert float(frame.iloc[0, 0]) == 4.0


def knows_graph(graph):
    m = graph.model
    graph.Node.knows = m.Relationship(f"{graph.Node} knows {graph.Node}")
    table = graph.Node.properties["knows"].mapped_to.table_name
    m.con.execute(f"INSERT INTO {table} (source_id, target_id) VALUES (1, 2), (2, 3), (1, 3), (3, 1)")
    return table


def test_shortest_path_is_evaluated_under_the_inferred_semiring(graph):
    from tolvin_duckdb.aggregate_expression import AggregateExpression
    from tolvin_duckdb.compiler.datalog_semiring import TROPICAL

    m, x, y = graph.model, graph.Node.ref(), graph.Node.ref()
    table = knows_graph(graph)
    m.where(x.id == 1).define(x.dist(0))
    m.where(graph.Node.knows(y, x)).define(x.dist(AggregateExpression("MIN", y.dist + 1)))
    assert graph.dist() == {1: 0.0, 2: 1.0, 3: 1.0}
    assert graph.Node.properties["dist"].semiring is TROPICAL

    m.con.execute("INSERT INTO node (id, w) VALUES (4, 1.0)")
    m.con.execute(f"INSERT INTO {table} (source_id, target_id) VALUES (3, 4)")
    assert graph.dist(lambda r: r.id == 4) == {4: 2.0}
    assert graph.dist()[4] == 2.0


def test_aggregation_around_a_cycle_without_semiring(graph):
    from tolvin_duckdb.aggregate_expression import AggregateExpression

    m, x, y = graph.model, graph.Node.ref(), graph.Node.ref()
    knows_graph(graph)
    m.where(x.id == 1).define(x.dist(1))
    m.where(graph.Node.knows(y, x)).define(x.dist(AggregateExpression("SUM", y.dist)))

    results = m.flush_and_evaluate("collect")
    assert results and all(not r.ok for r in results)
    assert all("aggregation inside recursion cycle involving property/relationship 'dist'" in str(r.error) for r in results)
    assert m.datalog_dirty is True and len(m.datalog_rules) == 2

    # The query's own settle step or its rule evaluation reports it, whichever runs first.
    with pytest.raises((ValueError, RuntimeError), match="Non-stratifiable Datalog program detected"):
        graph.dist()
    assert m.datalog_dirty is True and m._evaluating_datalog is False


def test_added_rule_alone_is_narrowed(graph, monkeypatch):
    from tolvin_duckdb.compiler import datalog_compiler as dc

    m, x, y = graph.model, graph.Node.ref(), graph.Node.ref()
    m.where(x.w > 0).define(x.dist(x.w * 2))
    graph.dist()
    narrowed = []
    real = dc._narrow_to_affected_rules

    def spy(model):
        full = real(model)
        narrowed.append((full, list(model.datalog_rules)))
        return full

    monkeypatch.setattr(dc, "_narrow_to_affected_rules", spy)
    m.where(y.w > 1).define(y.bonus(y.w + 1))
    new_rule = m.datalog_rules[-1]
    m.flush_and_evaluate()
    assert len(narrowed) == 1
    full, evaluated = narrowed[0]
    assert full is not None and evaluated == [new_rule]
    assert m.datalog_dirty is False and len(m.datalog_rules) == 2
    assert m._datalog_evaluated_rules == list(m.datalog_rules)
    assert graph.dist() == {1: 2.0, 2: 4.0, 3: 6.0}
    rows = m.con.execute("SELECT id, bonus FROM node ORDER BY id").fetchall()
    assert rows == [(1, None), (2, 3.0), (3, 4.0)]
    assert new_rule in m.datalog_rules


def test_a_rule_that_never_settles_is_reported_once_until_something_changes(capsys, monkeypatch):
    from tolvin_duckdb.compiler import datalog_compiler as dc

    m = tolvin_duckdb.Model()
    if not m.extension_loaded:
        pytest.skip("the marlo extension is not loaded")
    Node, table = gain_cycle(m, 1.5)
    runs = []
    real_execute = m.con.execute

    def counting(sql, *args, **kwargs):
        if isinstance(sql, str) and sql == dc._EVALUATE_SQL:
            runs.append(sql)
        return real_execute(sql, *args, **kwargs)

    monkeypatch.setattr(m.con, "execute", counting)
    z = Node.ref()
    query = m.where(z.id >= 0).select(z.id, z.mass)
    for _ in range(2):
        with pytest.raises((RuntimeError, ValueError), match="did not converge after 10000 iterations"):
            query.to_df()
    m.con.execute("SELECT 1").fetchall()
    assert len(runs) == 1
    assert "PROXY EXCEPTION" not in capsys.readouterr().out
    # a change of data runs it again: around the cycle each unit now comes back as 0.125
    m.con.execute(f"UPDATE {table} SET w = 0.5")
    frame = query.to_df()
    mass = [v for _, v in sorted(zip(frame["id"], frame["mass"]))]
    assert mass == pytest.approx(SETTLED_MASS, abs=1e-5)
    assert len(runs) == 2


def test_a_closure_rewritten_whole_stays_a_keyed_table_of_the_model(graph):
    """A closure of more than ten thousand pairs is written as a new table: the model keeps reading and writing
    it as before, under its key."""
    m, Node = graph.model, graph.Node
    Node.link = m.Relationship(f"{Node} links to {Node}")
    Node.reach = m.Relationship(f"{Node} reaches {Node}")
    links = Node.properties["link"].mapped_to.table_name
    reach = Node.properties["reach"].mapped_to.table_name
    m.con.execute("INSERT INTO node (id) SELECT range FROM range(4, 160)")
    m.con.execute(f"INSERT INTO {links} (source_id, target_id) SELECT range, range + 1 FROM range(1, 159)")
    x, y, z = Node.ref(), Node.ref(), Node.ref()
    m.where(x.link(y)).define(x.reach(y))
    m.where(x.reach(y), y.link(z)).define(x.reach(z))

    def pairs() -> int:
        a, b = Node.ref(), Node.ref()
        frame = m.where(a.reach(b)).select(a.id, b.id).to_df()
        assert all(s < t for s, t in frame.itertuples(index=False))
        return len(frame)

    def chain_pairs(cut: int | None) -> int:
        # a chain 1..159 cut after `cut`: two chains, each holding n * (n - 1) / 2 pairs
        sizes = [159] if cut is None else [cut, 159 - cut]
        return sum(n * (n - 1) // 2 for n in sizes)

    assert pairs() == chain_pairs(None)
    m.con.execute(f"DELETE FROM {links} WHERE source_id = 80")
    assert pairs() == chain_pairs(80)
    m.con.execute(f"INSERT INTO {links} (source_id, target_id) VALUES (80, 81)")
    assert pairs() == chain_pairs(None)
    keys = m.con.execute(
        "SELECT constraint_column_names FROM duckdb_constraints() "
        "WHERE table_name = ? AND constraint_type = 'PRIMARY KEY'",
        [reach],
    ).fetchall()
    assert keys == [(["source_id", "target_id"],)]
    with pytest.raises(Exception, match="(?i)duplicate key"):
        m.con.execute(f"INSERT INTO {reach} (source_id, target_id) VALUES (1, 2)")


def _closure(edges: set) -> list:
    """Pairs joined by a path of one or more edges, by plain search."""
    found = set()
    for source in {a for a, _ in edges}:
        frontier = [b for a, b in edges if a == source]
        while frontier:
            node = frontier.pop()
            if (source, node) not in found:
                found.add((source, node))
                frontier.extend(b for a, b in edges if a == node)
    return sorted(found)


def test_the_rules_are_registered_again_whenever_the_engine_may_not_hold_them(tmp_path):
    """A data-only change is followed with the rules registered before; a bound query's rewrite, another model
    evaluating its own rules on the same database, and a new rule each make the next settle register again."""
    import contextlib
    import io

    path = str(tmp_path / "shared.duckdb")
    with contextlib.redirect_stdout(io.StringIO()):
        m = tolvin_duckdb.Model("graph", db_path=path)
        other = tolvin_duckdb.Model("other", db_path=path)
    if not m.extension_loaded:
        pytest.skip("the marlo extension is not loaded")
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node}")
    Node.reach = m.Relationship(f"{Node} reaches {Node}")
    Node.back = m.Relationship(f"{Node} is reached from {Node}")
    links = Node.properties["edge"].mapped_to.table_name
    m.con.execute("INSERT INTO node (id) SELECT range FROM range(8)")
    edges = {(0, 1), (1, 2), (5, 6)}
    m.con.execute(f"INSERT INTO {links} (source_id, target_id) VALUES (0, 1), (1, 2), (5, 6)")
    x, y, z = Node.ref(), Node.ref(), Node.ref()
    m.where(x.edge(y)).define(x.reach(y))
    m.where(x.reach(y), y.edge(z)).define(x.reach(z))

    def pairs(member: str = "reach") -> list:
        a, b = Node.ref(), Node.ref()
        frame = m.where(getattr(a, member)(b)).select(a.id.alias("s"), b.id.alias("t")).to_df()
        return sorted((int(s), int(t)) for s, t in frame.itertuples(index=False))

    def add(a: int, b: int) -> None:
        edges.add((a, b))
        m.con.execute(f"INSERT INTO {links} (source_id, target_id) VALUES ({a}, {b})")

    assert pairs() == _closure(edges)
    add(2, 3)
    assert pairs() == _closure(edges)
    # a query binding a source evaluates rewritten rules: the next settle must not keep them
    a, b = Node.ref(), Node.ref()
    bound = m.where(a.id == 0, a.reach(b)).select(b.id.alias("t")).to_df()
    assert sorted(int(t) for t in bound["t"]) == [t for s, t in _closure(edges) if s == 0]
    add(6, 7)
    assert pairs() == _closure(edges)
    # another model's evaluation replaces the rules the shared engine holds
    Item = other.Concept("Item", identify_by={"id": Integer})
    Item.twin = other.Relationship(f"{Item} twins {Item}")
    other.con.execute("INSERT INTO item (id) VALUES (1), (2)")
    i = Item.ref()
    other.where(i.id == 1).define(i.twin(i))
    twins = other.where(Item.twin(Item)).select(Item.id).to_df()
    assert [int(v) for v in twins["id"]] == [1]
    add(3, 5)
    assert pairs() == _closure(edges)
    # a rule added later is evaluated with the others
    m.where(x.reach(y)).define(y.back(x))
    add(7, 0)
    assert pairs() == _closure(edges)
    assert pairs("back") == sorted((t, s) for s, t in _closure(edges))
