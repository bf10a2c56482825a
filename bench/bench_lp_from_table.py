"""Linear and integer programs stated from a coefficient table, against the same matrix solved from arrays.

A program is generated with numpy (seeded): `rows` x `columns`, `per_column` non-zeros in each column, right-hand
sides set around a point inside the bounds so that it is feasible, every column bounded so that it is bounded.
The modelled form loads three DataFrames (rows, columns, coefficients) into a model, states one variable per
column subset (`solve_for` with a `where=`), one constraint family per row sense (`total(a.val * a.col.x)
.per(r)`), the objective, solves, and reads the written-back values: all of it is timed. The reference builds
the same matrix as CSC arrays in highspy (or, without highspy, scipy's `milp`) and solves it. Objectives must
agree; the ratio of the two totals is printed per instance.

Run: PYTHONPATH=. python bench/bench_lp_from_table.py [repeats]
"""
from __future__ import annotations

import statistics
import sys
import time
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np
import pandas as pd

import tolvin_duckdb as tolvin
from tolvin_duckdb.reasoners.prescriptive import Problem
from tolvin_duckdb.std.aggregates import sum as total

try:
    import highspy
except ImportError:  # the reference then solves through scipy, which carries the same solver
    highspy = None


@dataclass
class Program:
    sense: np.ndarray  # "L" | "G" | "E" per row
    rhs: np.ndarray
    row: np.ndarray  # per non-zero
    col: np.ndarray
    val: np.ndarray
    cost: np.ndarray
    lower: np.ndarray
    upper: np.ndarray
    integer: np.ndarray  # bool per column

    @property
    def shape(self) -> tuple[int, int]:
        return len(self.rhs), len(self.cost)


def make_program(seed: int, rows: int, columns: int, per_column: int, integer_share: float,
                 equal_share: float = 0.1, slack: int = 5) -> Program:
    rng = np.random.default_rng(seed)
    col = np.repeat(np.arange(columns), per_column)
    row = np.concatenate([rng.choice(rows, per_column, replace=False) for _ in range(columns)])
    # Rows that no column reached take one entry of a random column, so that no row is empty.
    missing = np.setdiff1d(np.arange(rows), row)
    row = np.concatenate([row, missing])
    col = np.concatenate([col, rng.integers(0, columns, len(missing))])
    val = rng.integers(1, 10, len(row)).astype(float) * np.where(rng.random(len(row)) < 0.7, 1.0, -1.0)
    lower = np.zeros(columns)
    upper = rng.integers(1, 11, columns).astype(float)
    integer = rng.random(columns) < integer_share
    point = np.floor(rng.uniform(0, 1, columns) * (upper + 1))
    activity = np.bincount(row, weights=val * point[col], minlength=rows)
    sense = rng.choice(np.array(["L", "G", "E"]), rows, p=[(1 - equal_share) / 2, (1 - equal_share) / 2, equal_share])
    room = rng.integers(0, slack, rows).astype(float)
    rhs = activity + np.where(sense == "L", room, np.where(sense == "G", -room, 0.0))
    cost = np.round(rng.uniform(-3, 3, columns), 3)
    return Program(sense, rhs, row, col, val, cost, lower, upper, integer)


def row_bounds(program: Program) -> tuple[np.ndarray, np.ndarray]:
    low = np.where(program.sense == "L", -np.inf, program.rhs)
    high = np.where(program.sense == "G", np.inf, program.rhs)
    return low, high


# --- the modelled form -----------------------------------------------------------------------


def solve_modelled(program: Program) -> tuple[float, np.ndarray]:
    rows, columns = program.shape
    model = tolvin.Model("lp_from_table")
    Row = model.Concept("Row", identify_by={"rid": tolvin.Integer})
    Col = model.Concept("Col", identify_by={"cid": tolvin.Integer})
    Coef = model.Concept("Coef", identify_by={"eid": tolvin.Integer})
    model.Property(f"{Row} has {tolvin.String:sense}")
    model.Property(f"{Row} has {tolvin.Float:rhs}")
    model.Property(f"{Col} has {tolvin.Float:cost}")
    model.Property(f"{Col} has {tolvin.Float:lo}")
    model.Property(f"{Col} has {tolvin.Float:up}")
    model.Property(f"{Col} has {tolvin.Integer:isint}")
    model.Property(f"{Col} has {tolvin.Float:x}")
    model.Property(f"{Coef} in {Row:row}")
    model.Property(f"{Coef} of {Col:col}")
    model.Property(f"{Coef} has {tolvin.Float:val}")
    frames = {
        "row": pd.DataFrame({"rid": np.arange(rows), "sense": program.sense, "rhs": program.rhs}),
        "col": pd.DataFrame({
            "cid": np.arange(columns), "cost": program.cost, "lo": program.lower, "up": program.upper,
            "isint": program.integer.astype(int),
        }),
        "coef": pd.DataFrame({
            "eid": np.arange(len(program.val)), "row_id": program.row, "col_id": program.col, "val": program.val,
        }),
    }
    con = model.con
    for table, frame in frames.items():
        con.register("program_frame", frame)
        con.execute("INSERT INTO " + table + " (" + ", ".join(frame.columns) + ") SELECT * FROM program_frame")
        con.unregister("program_frame")

    a, r, k = Coef.ref("a"), Row.ref("r"), Col.ref("k")
    problem = Problem(model)
    kinds = ("cont", "int") if program.integer.any() else ("cont",)
    for kind in kinds:
        where = [k.isint == (1 if kind == "int" else 0)] if len(kinds) > 1 else None
        problem.solve_for(k.x, type=kind, lower=k.lo, upper=k.up, where=where)
    for sense in ("L", "G", "E"):
        activity = total(a.val * a.col.x).per(r).where(a.row == r, r.sense == sense)
        bound = r.rhs
        stated = activity <= bound if sense == "L" else activity >= bound if sense == "G" else activity == bound
        problem.satisfy(stated, name="rows_" + sense)
    problem.minimize(total(Col.cost * Col.x))
    problem.solve()
    info = problem.solve_info()
    if info.termination_status != "OPTIMAL":
        raise AssertionError("the modelled program ended " + str(info.termination_status) + ": " + str(info.error))
    solved = model.select(Col.cid, Col.x).to_df().sort_values("cid")
    return float(info.objective_value), solved["x"].to_numpy(dtype=float)


# --- the reference: arrays straight into the solver -----------------------------------------


def solve_arrays(program: Program) -> float:
    if highspy is None:
        return _solve_arrays_scipy(program)
    from scipy.sparse import csc_matrix

    rows, columns = program.shape
    matrix = csc_matrix((program.val, (program.row, program.col)), shape=(rows, columns))
    low, high = row_bounds(program)
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    lp = highspy.HighsLp()
    lp.num_col_, lp.num_row_ = columns, rows
    lp.col_cost_ = program.cost
    lp.col_lower_, lp.col_upper_ = program.lower, program.upper
    inf = highspy.kHighsInf
    lp.row_lower_ = np.where(np.isinf(low), -inf, low)
    lp.row_upper_ = np.where(np.isinf(high), inf, high)
    lp.a_matrix_.format_ = highspy.MatrixFormat.kColwise
    lp.a_matrix_.start_ = matrix.indptr
    lp.a_matrix_.index_ = matrix.indices
    lp.a_matrix_.value_ = matrix.data
    if program.integer.any():
        lp.integrality_ = [highspy.HighsVarType.kInteger if i else highspy.HighsVarType.kContinuous
                           for i in program.integer]
    h.passModel(lp)
    h.run()
    if h.getModelStatus() != highspy.HighsModelStatus.kOptimal:
        raise AssertionError("highspy ended " + h.modelStatusToString(h.getModelStatus()))
    return float(h.getInfo().objective_function_value)


def _solve_arrays_scipy(program: Program) -> float:
    from scipy.optimize import Bounds, LinearConstraint, milp
    from scipy.sparse import csr_matrix

    matrix = csr_matrix((program.val, (program.row, program.col)), shape=program.shape)
    low, high = row_bounds(program)
    result = milp(program.cost, constraints=[LinearConstraint(matrix, low, high)],
                  bounds=Bounds(program.lower, program.upper), integrality=program.integer.astype(int))
    if result.status != 0:
        raise AssertionError("scipy ended " + result.message)
    return float(result.fun)


def best_seconds(run: Callable[[], Any], repeats: int) -> tuple[float, Any]:
    times, answer = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        answer = run()
        times.append(time.perf_counter() - start)
    return min(times), answer


INSTANCES = [
    # name, seed, rows, columns, non-zeros per column, share of integer columns
    ("small LP 56x97", 11, 56, 97, 4, 0.0),
    ("small MIP 56x97", 12, 56, 97, 4, 0.5),
    ("LP 1000x1000", 1, 1000, 1000, 5, 0.0),
    ("MIP 1000x1000", 3, 1000, 1000, 5, 0.05),
]


def main() -> None:
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    only = sys.argv[2:] if len(sys.argv) > 2 else None
    print(f"{'instance':<18} {'nnz':>6} {'modelled s':>11} {'arrays s':>9} {'ratio':>7}  objectives")
    for name, seed, rows, columns, per_column, integer_share in INSTANCES:
        if only and not any(word in name for word in only):
            continue
        program = make_program(seed, rows, columns, per_column, integer_share)
        ours, (objective, x) = best_seconds(lambda: solve_modelled(program), repeats)
        theirs, reference = best_seconds(lambda: solve_arrays(program), repeats)
        # The written-back point must itself be feasible and give the objective.
        activity = np.bincount(program.row, weights=program.val * x[program.col], minlength=rows)
        low, high = row_bounds(program)
        feasible = bool(np.all(activity >= low - 1e-6 * (1 + abs(low))) and np.all(activity <= high + 1e-6 * (1 + abs(high))))
        agree = abs(objective - reference) <= 1e-6 * (1 + abs(reference)) and abs(program.cost @ x - objective) <= 1e-6 * (1 + abs(objective))
        print(f"{name:<18} {len(program.val):>6} {ours:>11.3f} {theirs:>9.3f} {ours / theirs:>7.1f}x  "
              f"{objective:.6f} vs {reference:.6f} {'equal' if agree and feasible else 'DIFFER'}")


if __name__ == "__main__":
    main()
