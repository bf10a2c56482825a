"""Solves through the engine's own solver, end to end: problem to written-back columns."""
from __future__ import annotations

import pytest

import tolvin_duckdb as tolvin

prescriptive = pytest.importorskip("tolvin_duckdb.reasoners.prescriptive")
std = pytest.importorskip("tolvin_duckdb.std.aggregates")


@pytest.fixture
def shop():
    model = tolvin.Model("engine_shop")
    found = model.con.execute(
        "SELECT count(*) FROM duckdb_functions() WHERE function_name = 'marlo_solve_prescriptive'"
    ).fetchone()[0]
    if not found:
        pytest.skip("the marlo extension has no marlo_solve_prescriptive yet")
    item = model.Concept("Item", identify_by={"code": tolvin.String})
    model.Property(f"{item} has {tolvin.Float:qty}")
    model.Property(f"{item} has {tolvin.Float:profit}")
    model.Property(f"{item} has {tolvin.Float:weight}")
    model.con.execute(
        "INSERT INTO item (code, profit, weight) VALUES ('a', 3, 2), ('b', 2, 1), ('c', 4, 3)"
    )
    return model, item


def test_linear_problem_is_solved_and_written_back(shop):
    model, item = shop
    problem = prescriptive.Problem(model)
    var = problem.solve_for(item.qty, lower=0, upper=10)
    problem.satisfy(std.sum(item.weight * item.qty) <= 12, name="capacity")
    problem.maximize(std.sum(item.profit * item.qty))
    problem.solve()
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL" and info.is_proven_optimal
    # Profit per unit of weight: b 2, a 1.5, c 1.33; b reaches its bound, a takes the rest.
    assert info.objective_value == pytest.approx(23.0)
    assert var.solved_values == pytest.approx({"a": 1.0, "b": 10.0, "c": 0.0}, abs=1e-6)
    written = dict(model.con.execute("SELECT code, qty FROM item").fetchall())
    assert written == pytest.approx(var.solved_values)
    assert model.con.execute("SELECT count(*) FROM capacity").fetchone()[0] == 1


def test_infeasible_problem_reports_without_values(shop):
    model, item = shop
    problem = prescriptive.Problem(model)
    var = problem.solve_for(item.qty, lower=5, upper=10)
    problem.satisfy(std.sum(item.qty) <= 1, name="too_small")
    problem.solve(conflict=True)
    info = problem.solve_info()
    assert info.termination_status not in ("OPTIMAL", "SOLUTION_LIMIT", "TIME_LIMIT")
    assert info.objective_value is None and var.solved_values == {}
    assert model.con.execute("SELECT count(*) FROM item WHERE qty IS NOT NULL").fetchone()[0] == 0
