"""The matrix form of an optimisation problem, its answer from scipy's MILP solver, and the comparison
of a package solve with it.

A differential case states its data once as a `Problem` over concepts and once as a `Matrix` written out
by hand. `compare` solves both, and checks the status, the optimal objective, every stated row, bound and
integrality on the returned values in plain Python, the objective of those values, and that the model's
own queries read back the returned values (nothing when unsolved).
"""
from __future__ import annotations

import dataclasses
import math
from typing import Any, Callable

import numpy as np
import pandas as pd
import pytest

optimize = pytest.importorskip("scipy.optimize")

INF = math.inf
# Feasibility of a returned value, relative to the size of what is compared.
TOLERANCE = 1e-6
# The solvers stop a MIP search within a relative gap of 1e-4 of the bound.
MIP_GAP = 2e-4


# --- the matrix form and its answer --------------------------------------------------------------------


@dataclasses.dataclass
class Matrix:
    """A program over columns named (variable tag, key text); auxiliary columns belong to the matrix form."""

    maximize: bool = False
    offset: float = 0.0
    names: list = dataclasses.field(default_factory=list)
    lower: list = dataclasses.field(default_factory=list)
    upper: list = dataclasses.field(default_factory=list)
    integer: list = dataclasses.field(default_factory=list)
    cost: list = dataclasses.field(default_factory=list)
    rows: list = dataclasses.field(default_factory=list)  # (terms {column: coefficient}, lower, upper)
    # What a returned solution must meet, as (description, test over {(tag, key): value}).
    checks: list = dataclasses.field(default_factory=list)

    def column(self, name: Any, lower: float = -INF, upper: float = INF, integer: bool = False) -> int:
        self.names.append(name)
        self.lower.append(lower)
        self.upper.append(upper)
        self.integer.append(integer)
        self.cost.append(0.0)
        return len(self.names) - 1

    def checked_column(self, name: Any, lower: float = -INF, upper: float = INF, integer: bool = False) -> int:
        """A column whose bounds and integrality a returned solution must also meet."""

        def holds(values: dict) -> bool:
            value = values[name]
            integral = not integer or abs(value - round(value)) <= TOLERANCE
            return integral and lower - TOLERANCE * (1 + abs(lower) if math.isfinite(lower) else 1) <= value \
                <= upper + TOLERANCE * (1 + abs(upper) if math.isfinite(upper) else 1)

        self.checks.append(("bounds of %s" % (name,), holds))
        return self.column(name, lower, upper, integer)

    def row(self, terms: dict, lower: float = -INF, upper: float = INF, what: str | None = None) -> None:
        """A row of the matrix form; with `what` it is also a condition on the returned values."""
        self.rows.append((dict(terms), lower, upper))
        if what is None:
            return
        named = {self.names[c]: v for c, v in terms.items()}

        def holds(values: dict) -> bool:
            activity = sum(v * values[name] for name, v in named.items())
            slack = TOLERANCE * (1 + abs(activity) + max(abs(b) for b in (lower, upper, 0.0) if math.isfinite(b)))
            return lower - slack <= activity <= upper + slack

        self.checks.append((what, holds))

    def check(self, what: str, holds: Callable[[dict], bool]) -> None:
        self.checks.append((what, holds))

    def answer(self) -> tuple:
        """('optimal', objective) | ('infeasible', None) | ('unbounded', None)."""
        n = len(self.names)
        a = np.zeros((len(self.rows), n))
        for r, (terms, _, _) in enumerate(self.rows):
            for c, v in terms.items():
                a[r, c] += v
        constraints = []
        if self.rows:
            constraints.append(optimize.LinearConstraint(a, [r[1] for r in self.rows], [r[2] for r in self.rows]))
        bounds = optimize.Bounds(self.lower, self.upper)
        integrality = np.array(self.integer, dtype=int)
        # Feasibility first: the objective's status alone does not tell infeasible from unbounded.
        found = optimize.milp(np.zeros(n), constraints=constraints, bounds=bounds, integrality=integrality)
        if found.status == 2:
            return "infeasible", None
        assert found.status == 0, found.message
        sign = -1.0 if self.maximize else 1.0
        best = optimize.milp(sign * np.array(self.cost), constraints=constraints, bounds=bounds,
                             integrality=integrality)
        if best.status == 0:
            return "optimal", sign * best.fun + self.offset
        assert best.status in (3, 4), best.message
        return "unbounded", None

    def objective(self, values: dict) -> float:
        return self.offset + sum(c * values[name] for name, c in zip(self.names, self.cost) if name in values)


@dataclasses.dataclass
class Stated:
    """One problem as the package states it, with the matrix form of the same data."""

    model: Any
    problem: Any
    matrix: Matrix
    # tag -> (decision variable, concept, key fields, property name)
    variables: dict
    # (position of the constraint in the problem, instance key) -> its row of the matrix form, for the duals
    dual_rows: dict = dataclasses.field(default_factory=dict)
    # (tag, key) -> the value held as data by a row outside the variable's domain, which no solve may change
    kept: dict = dataclasses.field(default_factory=dict)


def insert(model: Any, table: str, frame: pd.DataFrame) -> None:
    raw = model.con
    raw.register("solver_frame", frame)
    try:
        raw.execute("INSERT INTO " + table + " (" + ", ".join(frame.columns) + ") SELECT * FROM solver_frame")
    finally:
        raw.unregister("solver_frame")


def properties(model: Any, concept: Any, kind: Any, *names: str) -> None:
    for name in names:
        model.Property(f"{concept} has " + format(kind, name))


def maybe(value: float) -> Any:
    return None if not math.isfinite(value) else value



def composite(key: tuple) -> str:
    # The key text of a composite identity: its parts joined by "_", each part's "\" and "_" escaped.
    return "_".join(str(part).replace("\\", "\\\\").replace("_", "\\_") for part in key)



# --- the comparison ---------------------------------------------------------------------------------------


def returned_values(stated: Stated) -> dict:
    return {(tag, key): value for tag, (var, *_) in stated.variables.items()
            for key, value in var.solved_values.items()}


def read_back(stated: Stated) -> dict:
    """The variables' properties as the model's queries read them, keyed like the returned values."""
    found = {}
    for tag, (var, concept, fields, prop) in stated.variables.items():
        frame = stated.model.select(*[getattr(concept, f) for f in fields], getattr(concept, prop)).to_df()
        for row in frame.itertuples(index=False, name=None):
            key = str(row[0]) if len(fields) == 1 else composite(row[:-1])
            value = None if pd.isna(row[-1]) else float(row[-1])
            found[(tag, key)] = value
    return found


def compare(stated: Stated) -> None:
    expected_status, expected = stated.matrix.answer()
    stated.problem.solve()
    status, info = stated.problem.termination_status(), stated.problem.solve_info()
    returned = returned_values(stated)
    written = read_back(stated)
    if expected_status == "optimal":
        assert status == "OPTIMAL", (status, info.error)
        tolerance = MIP_GAP if any(stated.matrix.integer) else 1e-7
        assert info.objective_value == pytest.approx(expected, rel=tolerance, abs=1e-6)
        # Every instance of every variable has a value, and nothing else does.
        stated_columns = {name for name in stated.matrix.names if name[0] in stated.variables}
        assert set(returned) == stated_columns
        broken = [what for what, holds in stated.matrix.checks if not holds(returned)]
        assert broken == []
        assert stated.matrix.objective(returned) == pytest.approx(info.objective_value, rel=1e-7, abs=1e-6)
        for name, value in returned.items():
            assert written[name] == pytest.approx(value, abs=1e-12), name
        assert {name: written[name] for name in stated.kept} == stated.kept
        if stated.dual_rows and not any(stated.matrix.integer):
            _check_duals(stated, returned)
        return
    assert status in (expected_status.upper(), "INFEASIBLE_OR_UNBOUNDED"), (expected_status, status)
    assert info.objective_value is None
    assert returned == {}
    assert all(value is None for name, value in written.items() if name not in stated.kept)
    assert {name: written[name] for name in stated.kept} == stated.kept


def _check_duals(stated: Stated, returned: dict) -> None:
    """The written shadow prices y and reduced costs d of a linear program: cost = A'y + d for every column, a
    row with a price is tight and a column with a reduced cost sits at a bound."""
    con, matrix = stated.model.con, stated.matrix
    y = [0.0] * len(matrix.rows)
    for position, constraint in enumerate(stated.problem.constraints):
        for key, price in con.execute("SELECT id, shadow_price FROM " + constraint.table_name).fetchall():
            y[stated.dual_rows[position, str(key)]] = price
    d = {}
    for tag, (var, *_) in stated.variables.items():
        for key, reduced in con.execute('SELECT id, reduced_cost FROM "' + var.table_name + '"').fetchall():
            d[(tag, key)] = reduced
    for j, name in enumerate(matrix.names):
        priced = sum(terms.get(j, 0.0) * y[r] for r, (terms, _, _) in enumerate(matrix.rows))
        assert matrix.cost[j] == pytest.approx(priced + d[name], abs=1e-6), name
        if abs(d[name]) > 1e-6:
            assert min(abs(returned[name] - matrix.lower[j]), abs(returned[name] - matrix.upper[j])) <= 1e-6, name
    for r, (terms, lower, upper) in enumerate(matrix.rows):
        activity = sum(v * returned[matrix.names[c]] for c, v in terms.items())
        if abs(y[r]) > 1e-6:
            assert min(abs(activity - lower), abs(activity - upper)) <= 1e-6 * (1 + abs(activity)), r
