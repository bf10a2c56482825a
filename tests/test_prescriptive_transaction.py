"""Solves inside an open transaction. The engine grounds a problem from committed data, while the caller's
transaction may see other rows (its own uncommitted writes): such a solve is refused with an error instead of
answered from the committed rows, the transaction is kept, and after a commit the solve gives the optimum over
the data. Expected optima are worked out in plain Python by trying every pick."""
from __future__ import annotations

from itertools import combinations

import pytest

import tolvin_duckdb as tolvin

prescriptive = pytest.importorskip("tolvin_duckdb.reasoners.prescriptive")
std = pytest.importorskip("tolvin_duckdb.std.aggregates")

CAPACITY = 7
# code, value, weight, available
ITEMS = [("i1", 4, 3, 1), ("i2", 5, 4, 1), ("i3", 3, 2, 1), ("i4", 100, 3, 0)]


def best_pick(rows) -> float:
    """The knapsack optimum over (value, weight, available) rows, by trying every subset."""
    usable = [(value, weight) for value, weight, available in rows if available == 1]
    best = 0.0
    for size in range(len(usable) + 1):
        for pick in combinations(usable, size):
            if sum(weight for _, weight in pick) <= CAPACITY:
                best = max(best, float(sum(value for value, _ in pick)))
    return best


def seen_rows(model) -> list[tuple]:
    """What the caller's connection sees now, inside its transaction when one is open."""
    return model.con.execute("SELECT value, weight, available FROM item").fetchall()


def make_model(name: str):
    model = tolvin.Model(name)
    item = model.Concept("Item", identify_by={"code": tolvin.String})
    for prop in ("value", "weight"):
        model.Property(f"{item} has {tolvin.Float:{prop}}")
    model.Property(f"{item} has {tolvin.Integer:available}")
    model.Property(f"{item} has {tolvin.Float:take}")
    model.con.executemany(
        "INSERT INTO item (code, value, weight, available) VALUES (?, ?, ?, ?)", [list(r) for r in ITEMS]
    )
    return model, item


def solve_knapsack(model, item) -> float:
    problem = prescriptive.Problem(model)
    problem.solve_for(item.take, type="bin", where=[item.available == 1])
    problem.satisfy(std.sum(item.weight * item.take) <= CAPACITY, name="capacity")
    problem.maximize(std.sum(item.value * item.take))
    problem.solve()
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL", info
    return info.objective_value


CHANGES = {
    "update a value": ["UPDATE item SET value = 50 WHERE code = 'i3'"],
    "update a filtered column": ["UPDATE item SET available = 1 WHERE code = 'i4'"],
    "insert a row": ["INSERT INTO item (code, value, weight, available) VALUES ('i5', 60, 1, 1)"],
    "delete a row": ["DELETE FROM item WHERE code = 'i1'"],
}


@pytest.mark.parametrize("change", list(CHANGES))
def test_solve_over_uncommitted_rows_is_refused_and_the_transaction_kept(change):
    model, item = make_model("solve_txn_" + change.split()[0] + "_" + change.split()[-1])
    committed = seen_rows(model)
    con = model.con
    con.execute("BEGIN")
    for statement in CHANGES[change]:
        con.execute(statement)
    changed = seen_rows(model)
    assert best_pick(changed) != best_pick(committed)
    with pytest.raises(RuntimeError) as refused:
        solve_knapsack(model, item)
    text = str(refused.value)
    assert "Item.take" in text and "not yet committed" in text and "Commit the transaction" in text
    # Still inside the transaction, with its change.
    assert sorted(seen_rows(model)) == sorted(changed)
    con.execute("COMMIT")
    assert solve_knapsack(model, item) == pytest.approx(best_pick(changed))


def test_unchanged_transaction_solves_and_stays_open():
    model, item = make_model("solve_txn_unchanged")
    con = model.con
    con.execute("BEGIN")
    # A read and a write outside the problem's rows leave the grounding's rows as committed.
    con.execute("CREATE TABLE unrelated (x INTEGER)")
    con.execute("INSERT INTO unrelated VALUES (1)")
    assert solve_knapsack(model, item) == pytest.approx(best_pick(seen_rows(model)))
    taken = con.execute("SELECT count(*) FROM item WHERE take = 1").fetchone()[0]
    con.execute("ROLLBACK")
    # The solve wrote its values into the transaction only: the rollback took them back.
    assert taken == 2
    assert con.execute("SELECT count(*) FROM item WHERE take IS NOT NULL").fetchone()[0] == 0


def test_autocommit_solves_see_each_committed_change():
    model, item = make_model("solve_autocommit")
    assert solve_knapsack(model, item) == pytest.approx(best_pick(seen_rows(model)))
    model.con.execute("UPDATE item SET available = 1 WHERE code = 'i4'")
    assert solve_knapsack(model, item) == pytest.approx(best_pick(seen_rows(model)))
    # The probe opened no transaction of its own.
    with pytest.raises(Exception, match="no transaction is active"):
        model.con.execute("COMMIT")


def test_rows_committed_by_another_connection_after_begin_are_refused():
    model, item = make_model("solve_txn_other")
    con = model.con
    con.execute("BEGIN")
    # The transaction's snapshot starts with its first statement.
    before = seen_rows(model)
    other = con.cursor()
    other.execute("UPDATE item SET available = 1 WHERE code = 'i4'")
    other.close()
    with pytest.raises(RuntimeError, match="committed by another connection"):
        solve_knapsack(model, item)
    assert seen_rows(model) == before
    con.execute("ROLLBACK")
    assert solve_knapsack(model, item) == pytest.approx(best_pick(seen_rows(model)))
    assert best_pick(seen_rows(model)) == 105.0


def test_values_a_solve_left_outside_the_shrunk_domain_refuse_a_solve_inside_a_transaction():
    # Cleared before a solve, they would not be cleared for the engine, which reads committed data.
    model, item = make_model("solve_txn_left")
    con = model.con
    problem = prescriptive.Problem(model)
    problem.solve_for(item.take, type="bin", where=[item.available == 1])
    problem.satisfy(std.sum(item.weight * item.take) <= CAPACITY)
    problem.maximize(std.sum(item.value * item.take))
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(best_pick(seen_rows(model))) == 9.0
    con.execute("UPDATE item SET available = 0 WHERE code = 'i1'")  # i1 was taken
    con.execute("BEGIN")
    taken = con.execute("SELECT code, take FROM item ORDER BY code").fetchall()
    with pytest.raises(RuntimeError, match="1 row.s. of item have left the domain of Item.take"):
        problem.solve()
    assert con.execute("SELECT code, take FROM item ORDER BY code").fetchall() == taken
    con.execute("COMMIT")
    problem.solve()
    # i1's take is no longer data: i2 and i3 fill the knapsack alone.
    assert problem.solve_info().objective_value == pytest.approx(best_pick(seen_rows(model))) == 8.0
    assert con.execute("SELECT take FROM item WHERE code = 'i1'").fetchone()[0] is None
