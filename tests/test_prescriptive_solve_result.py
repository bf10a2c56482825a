"""The solve record: derived fields and the printed report."""
from __future__ import annotations

import pytest

from tolvin_duckdb.reasoners.prescriptive.prescriptive_result import ProblemSolveInfo


@pytest.mark.parametrize(
    "kwargs, num_points, proven_optimal, is_proven_optimal",
    [
        ({}, 1, True, True),
        ({"termination_status": "SOLUTION_LIMIT"}, 1, True, False),
        ({"termination_status": "TIME_LIMIT"}, 0, False, False),
        ({"termination_status": "TIME_LIMIT", "num_points": 4}, 4, False, False),
        ({"termination_status": "ERROR"}, 0, False, False),
        ({"num_points": 0}, 0, True, True),
    ],
)
def test_derived_fields(kwargs, num_points, proven_optimal, is_proven_optimal):
    info = ProblemSolveInfo(**kwargs)
    assert (info.num_points, info.proven_optimal, info.is_proven_optimal) == (
        num_points, proven_optimal, is_proven_optimal,
    )


def test_defaults_and_write_back_errors_are_copied():
    errors = [("item.qty", RuntimeError("x"))]
    info = ProblemSolveInfo("OPTIMAL", 1.0, None, None, 0.0, False, "NO_CONFLICT_EXISTS", None, False, errors)
    errors.append(("other", RuntimeError("y")))
    assert len(info.write_back_errors) == 1
    plain = ProblemSolveInfo()
    assert (plain.objective_value, plain.printed_model, plain.error, plain.solve_time_sec) == (None, None, None, 0.0)
    assert (plain.conflict, plain.conflict_status, plain.sensitivity, plain.relative_gap) == (
        False, "NO_CONFLICT_EXISTS", False, None,
    )
    assert plain.write_back_errors == [] and plain.write_back_errors is not ProblemSolveInfo().write_back_errors


_NOT_PROVEN = (
    "NOT PROVEN OPTIMAL: this is the best solution found before the solve stopped ({}); any values "
    "written back to concept tables are that incumbent, not a proven optimum."
)


@pytest.mark.parametrize(
    "kwargs, lines",
    [
        ({}, ["Termination Status: OPTIMAL"]),
        ({"relative_gap": 0.5, "solve_time_sec": 0.0}, ["Termination Status: OPTIMAL"]),
        (
            {"termination_status": "TIME_LIMIT", "objective_value": 5.0, "relative_gap": 0.0},
            [
                "Termination Status: TIME_LIMIT",
                "Objective Value: 5.0",
                "Optimality Gap: 0.0000% (objective is NOT proven optimal)",
                _NOT_PROVEN.format("TIME_LIMIT"),
            ],
        ),
        (
            {"termination_status": "SOLUTION_LIMIT", "objective_value": 3, "relative_gap": 0.0123},
            [
                "Termination Status: SOLUTION_LIMIT",
                "Objective Value: 3",
                "Optimality Gap: 1.2300% (objective is NOT proven optimal)",
            ],
        ),
        (
            {
                "termination_status": "ERROR",
                "conflict": True,
                "conflict_status": "CONFLICT_FOUND",
                "solve_time_sec": 1.5,
                "error": "Solver error or model error",
                "write_back_errors": [("item.qty", ValueError("bad cast")), ("shelf.qty", KeyError("k"))],
            },
            [
                "Termination Status: ERROR",
                "Conflict status: CONFLICT_FOUND",
                "Solve Time: 1.5000 sec",
                "Error: Solver error or model error",
                "Write-back errors (2):",
                "  item.qty: bad cast",
                "  shelf.qty: 'k'",
            ],
        ),
    ],
)
def test_display(capsys, kwargs, lines):
    assert ProblemSolveInfo(**kwargs).display() is None
    assert capsys.readouterr().out.splitlines() == lines


def test_display_stops_at_a_malformed_write_back_entry(capsys):
    info = ProblemSolveInfo(write_back_errors=[("item.qty", ValueError("a")), ("only-one",)])
    with pytest.raises(ValueError):
        info.display()
    assert capsys.readouterr().out.splitlines()[-1] == "  item.qty: a"
