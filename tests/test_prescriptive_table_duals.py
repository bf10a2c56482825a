"""Shadow prices and reduced costs of a linear program stated from a coefficient table.

Duals of a degenerate program are not unique, so they are checked by what every optimal dual
satisfies, in plain numpy over the program's matrix: each column's reduced cost is its cost less
the dual-weighted column of the matrix, and a row whose activity is off its bound has no price.
"""
from __future__ import annotations

import numpy as np
import pytest

from prescriptive_tables import load_table_model, random_program, scipy_optimum, state_program

pytest.importorskip("scipy.optimize")


def _frame(model, table, key, value):
    rows = model.con.execute("SELECT " + key + ", " + value + " FROM " + table).fetchall()
    return {int(k): v for k, v in rows}


@pytest.mark.parametrize("seed, rows, columns, density", [(21, 30, 40, 0.12), (22, 80, 60, 0.06), (23, 150, 150, 0.03)])
def test_row_prices_and_reduced_costs_satisfy_the_dual(seed, rows, columns, density):
    program = random_program(seed, rows, columns, density)
    status, expected = scipy_optimum(program)
    assert status == "optimal"
    model, row, col, coef = load_table_model(program)
    problem = state_program(model, row, col, coef, "path", kinds=("cont",))
    problem.solve()
    assert problem.termination_status() == "OPTIMAL"
    assert problem.solve_info().objective_value == pytest.approx(expected, rel=1e-7, abs=1e-7)

    a = program.matrix()
    x = np.array([v for _, v in sorted(_frame(model, "col", "cid", "x").items())])
    row_price = np.zeros(rows)
    # Every row sits in exactly one of the three families, each with one price per row.
    families = [c for c in problem.constraints if str(c._concept_name).startswith("rows_")]
    for constraint in families:
        for key, price in _frame(model, constraint.table_name, "id", "shadow_price").items():
            row_price[key] = price
    priced = sum(len(_frame(model, c.table_name, "id", "shadow_price")) for c in families)
    assert priced == rows
    # The upper bounds are one more family, keyed by column, each a row with a single 1.
    upper_family = problem.constraints[-1]
    upper_price = np.zeros(columns)
    for key, price in _frame(model, upper_family.table_name, "id", "shadow_price").items():
        upper_price[key] = price
    variable = problem.variables[0]
    reduced = np.zeros(columns)
    for key, value in _frame(model, variable.table_name, "id", "reduced_cost").items():
        reduced[key] = value
    assert reduced == pytest.approx(program.cost - a.T @ row_price - upper_price, abs=1e-6)
    activity = a @ x
    rhs = np.array([r[2] for r in program.rows])
    off_bound = np.abs(activity - rhs) > 1e-6 * (1 + np.abs(rhs))
    assert np.abs(row_price[off_bound]).max(initial=0.0) <= 1e-7
