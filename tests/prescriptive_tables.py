"""Sparse linear and integer programs stated from data, and the same programs in matrix form.

A program is generated as matrices with numpy; `load_table_model` writes it as a
coefficient table (rows, columns and one entry per non-zero) into a fresh model,
and `scipy_optimum` solves the matrices themselves, independently of the model.
"""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np

import tolvin_duckdb as tolvin


@dataclass
class SparseProgram:
    rows: list  # (row id, sense "L" | "G" | "E", rhs)
    entries: list  # (entry id, row id, column id, value)
    cost: np.ndarray
    lower: np.ndarray  # -inf for a free column
    upper: np.ndarray  # inf for a column without upper bound
    integer: np.ndarray  # bool per column

    @property
    def shape(self) -> tuple:
        return len(self.rows), len(self.cost)

    def matrix(self) -> np.ndarray:
        a = np.zeros(self.shape)
        for _, row, column, value in self.entries:
            a[row, column] += value
        return a


def random_program(seed: int, rows: int, columns: int, density: float, integer_share: float = 0.0,
                   free_share: float = 0.1, bounded_share: float = 0.3) -> SparseProgram:
    """A feasible program: the right-hand sides are set around a point that satisfies every row."""
    rng = np.random.default_rng(seed)
    integer = rng.random(columns) < integer_share
    free = rng.random(columns) < free_share
    lower = np.where(free, -np.inf, np.floor(rng.uniform(-2, 1, columns)))
    upper = np.where(rng.random(columns) < bounded_share, lower + np.ceil(rng.uniform(1, 6, columns)), np.inf)
    upper = np.where(free, np.inf, upper)
    point = np.where(free, rng.integers(-3, 4, columns), lower + rng.integers(0, 3, columns))
    point = np.minimum(point, upper)
    entries = []
    # Each column appears in at least one row, each row holds at least one column.
    cells = {(int(rng.integers(rows)), c) for c in range(columns)}
    cells |= {(r, int(rng.integers(columns))) for r in range(rows)}
    cells |= {(r, c) for r in range(rows) for c in range(columns) if rng.random() < density}
    for r, c in sorted(cells):
        value = float(rng.integers(1, 10)) * (1 if rng.random() < 0.7 else -1)
        entries.append((len(entries), r, c, value))
    a = np.zeros((rows, columns))
    for _, r, c, value in entries:
        a[r, c] = value
    activity = a @ point
    senses, rhs = [], []
    for r in range(rows):
        sense = "LGE"[int(rng.choice(3, p=[0.45, 0.45, 0.1]))]
        slack = float(rng.integers(0, 5))
        senses.append(sense)
        rhs.append(activity[r] + (slack if sense == "L" else -slack if sense == "G" else 0.0))
    # Costs that keep the program bounded: a non-negative combination of rows that bound it from
    # below, plus a non-negative part on the columns' lower bounds.
    cost = np.where(free, 0.0, rng.uniform(0, 3, columns))
    for r in range(rows):
        if senses[r] == "G":
            cost += rng.uniform(0, 1) * a[r]
        elif senses[r] == "L":
            cost -= rng.uniform(0, 1) * a[r]
    cost = np.round(cost, 3)
    return SparseProgram(list(zip(range(rows), senses, rhs)), entries, cost, lower, upper, integer)


def load_table_model(program: SparseProgram, name: str = "table_lp"):
    """A model with Row, Col and Coef concepts holding the program; returns (model, Row, Col, Coef)."""
    import pandas as pd

    model = tolvin.Model(name)
    row = model.Concept("Row", identify_by={"rid": tolvin.Integer})
    col = model.Concept("Col", identify_by={"cid": tolvin.Integer})
    coef = model.Concept("Coef", identify_by={"eid": tolvin.Integer})
    model.Property(f"{row} has {tolvin.String:sense}")
    model.Property(f"{row} has {tolvin.Float:rhs}")
    model.Property(f"{col} has {tolvin.Float:cost}")
    model.Property(f"{col} has {tolvin.Float:lo}")
    model.Property(f"{col} has {tolvin.Float:up}")
    model.Property(f"{col} has {tolvin.Integer:hasup}")
    model.Property(f"{col} has {tolvin.Integer:isint}")
    model.Property(f"{col} has {tolvin.Float:x}")
    model.Property(f"{coef} in {row:row}")
    model.Property(f"{coef} of {col:col}")
    model.Property(f"{coef} has {tolvin.Float:val}")
    raw = model.con
    rows = pd.DataFrame(program.rows, columns=["rid", "sense", "rhs"])
    cols = pd.DataFrame({
        "cid": range(len(program.cost)),
        "cost": program.cost,
        "lo": [None if np.isinf(v) else float(v) for v in program.lower],
        "up": [None if np.isinf(v) else float(v) for v in program.upper],
        "hasup": [0 if np.isinf(v) else 1 for v in program.upper],
        "isint": program.integer.astype(int),
    })
    entries = pd.DataFrame(program.entries, columns=["eid", "row_id", "col_id", "val"])
    for table, frame in (("row", rows), ("col", cols), ("coef", entries)):
        raw.register("program_frame", frame)
        raw.execute("INSERT INTO " + table + " (" + ", ".join(frame.columns) + ") SELECT * FROM program_frame")
        raw.unregister("program_frame")
    return model, row, col, coef


def scipy_optimum(program: SparseProgram) -> tuple:
    """('optimal', objective) | ('infeasible', None) | ('unbounded', None), solved from the matrices."""
    from scipy.optimize import Bounds, LinearConstraint, milp

    a = program.matrix()
    lower = np.array([-np.inf if s == "L" else rhs for _, s, rhs in program.rows])
    upper = np.array([np.inf if s == "G" else rhs for _, s, rhs in program.rows])
    result = milp(
        program.cost,
        constraints=[LinearConstraint(a, lower, upper)],
        bounds=Bounds(program.lower, program.upper),
        integrality=program.integer.astype(int),
    )
    if result.status == 0:
        return "optimal", float(result.fun)
    if result.status == 2:
        return "infeasible", None
    if result.status == 3:
        return "unbounded", None
    raise AssertionError("scipy could not settle the program: " + result.message)


def state_program(model, row, col, coef, form: str, kinds=("cont", "int")):
    """The program as a Problem over the tables, with its rows written in `form` ("path" or "join").

    Integer and continuous columns are two variables over subsets of Col; lower bounds are per-row
    bound expressions, upper bounds scoped requirements on the columns that have one.
    """
    from tolvin_duckdb.reasoners import prescriptive
    from tolvin_duckdb.std.aggregates import sum as total

    a, r, k = coef.ref("a"), row.ref("r"), col.ref("k")
    problem = prescriptive.Problem(model)
    for kind in kinds:
        problem.solve_for(k.x, type=kind, lower=k.lo, where=[k.isint == (1 if kind == "int" else 0)])
    for sense in ("L", "G", "E"):
        if form == "path":
            activity = total(a.val * a.col.x).per(r).where(a.row == r, r.sense == sense)
        else:
            activity = total(a.val * k.x).per(r).where(a.row == r, a.col == k, r.sense == sense)
        bound = r.rhs
        comparison = activity <= bound if sense == "L" else activity >= bound if sense == "G" else activity == bound
        problem.satisfy(comparison, name="rows_" + sense)
    problem.satisfy(model.where(k.hasup == 1).require(k.x <= k.up))
    problem.minimize(total(col.cost * col.x))
    return problem
