"""A small model, a stand-in problem and a scripted solver for the solve-side tests.

The solver double answers the engine's solve statement with rows in the engine's
row format and lets every other statement reach the real database, so write-back
effects are checked on real tables.
"""
from __future__ import annotations

from types import SimpleNamespace
from typing import Any

import tolvin_duckdb as tolvin


def make_model(name: str = "shop") -> Any:
    model = tolvin.Model(name)
    item = model.Concept("Item", identify_by={"code": tolvin.String})
    model.Property(f"{item} has {tolvin.Float:qty}")
    model.con.execute("INSERT INTO item (code, qty) VALUES ('a', 1.0), ('b', 2.0), ('c', 3.0)")
    return model


def make_problem(model: Any) -> Any:
    """Only the fields the solve road reads; the real `Problem` is exercised end to end elsewhere."""
    return SimpleNamespace(model=model, variables=[], constraints=[], objectives=[], _solve_info=None)


def row(
    kind: str,
    name: Any = None,
    key: Any = None,
    value: Any = None,
    in_conflict: Any = 0,
    status: str = "OPTIMAL",
    reduced_cost: Any = None,
    basis_status: Any = None,
    sol_index: Any = 0,
) -> tuple:
    return (kind, name, key, value, in_conflict, status, reduced_cost, basis_status, sol_index)


class _Fetched:
    def __init__(self, rows: list) -> None:
        self._rows = rows

    def fetchall(self) -> list:
        return list(self._rows)


class ScriptedSolver:
    """Replaces `execute` on a model's connection; answers only the solve statement."""

    def __init__(self, model: Any) -> None:
        self.rows: list = []
        self.calls: list = []
        self._real_execute = model.con.execute
        model.con.execute = self

    def __call__(self, sql: Any, *args: Any, **kwargs: Any) -> Any:
        if isinstance(sql, str) and "marlo_solve_prescriptive" in sql:
            self.calls.append((sql, tuple(args[0])))
            return _Fetched(self.rows)
        return self._real_execute(sql, *args, **kwargs)
