"""The solve road: options to solver parameters, solver rows to the solve record, write-back."""
from __future__ import annotations

import math

import pytest

import tolvin_duckdb as tolvin
from prescriptive_solve_doubles import ScriptedSolver, make_model, make_problem, row
from tolvin_duckdb.reasoners.prescriptive.prescriptive_compiler import (
    SOLVE_SQL,
    SOLVE_SQL_WITH_TIME_LIMIT,
    compile_prescriptive_problem,
)
from tolvin_duckdb.reasoners.prescriptive.prescriptive_constraint import ProblemConstraint
from tolvin_duckdb.reasoners.prescriptive.prescriptive_variable import ProblemVariable


@pytest.fixture
def shop():
    model = make_model()
    problem = make_problem(model)
    item = model._concepts["Item"]
    var = ProblemVariable(problem, "Variable_1", item, item.qty, lower=0, upper=10)
    problem.variables.append(var)
    solver = ScriptedSolver(model)
    return model, problem, var, solver


@pytest.fixture(params=["arrow", "lists"])
def rows_road(request, monkeypatch):
    """The write-back's table of solver rows made from Arrow arrays, and from bound lists (where pyarrow is
    missing): the tables written back must not depend on it."""
    if request.param == "lists":
        from tolvin_duckdb.reasoners.prescriptive.prescriptive_compiler import _RowsTable

        monkeypatch.setattr(_RowsTable, "_made_from_arrow", lambda self, columns: False)
    return request.param


def _qty(model):
    return dict(model.con.execute("SELECT code, qty FROM item ORDER BY code").fetchall())


def _optimal(*values, status="OPTIMAL"):
    rows = [row("variable", "Variable_1", key, value, status=status) for key, value in values]
    return rows + [row("status", value=42.0, status=status)]


@pytest.mark.parametrize(
    "options, sql, params",
    [
        ({}, SOLVE_SQL, (False, 1)),
        ({"solution_limit": 0}, SOLVE_SQL, (False, 1)),
        ({"solution_limit": None}, SOLVE_SQL, (False, 1)),
        ({"solution_limit": 2.9}, SOLVE_SQL, (False, 2)),
        ({"solution_limit": "3"}, SOLVE_SQL, (False, 3)),
        ({"conflict": 1, "verbose": True, "sensitivity": True}, SOLVE_SQL, (True, 1)),
        ({"time_limit_sec": None}, SOLVE_SQL, (False, 1)),
        ({"time_limit_sec": "30"}, SOLVE_SQL_WITH_TIME_LIMIT, (False, 1, 30.0)),
    ],
)
def test_options_become_bound_solver_parameters(shop, options, sql, params):
    model, problem, _var, solver = shop
    compile_prescriptive_problem(problem, **options)
    (called_sql, called_params), = solver.calls
    assert called_sql == sql
    assert called_params[1:] == params
    assert isinstance(called_params[0], str) and called_params[0].startswith("[18,,,")
    assert type(called_params[2]) is int
    assert problem._solve_info.sensitivity == options.get("sensitivity", False)


def test_solver_statement_texts_are_exact():
    head = "SELECT element_type, name, key, value, in_conflict, status, reduced_cost, basis_status, sol_index"
    assert SOLVE_SQL == head + " FROM marlo_solve_prescriptive(?, ?, ?)"
    assert SOLVE_SQL_WITH_TIME_LIMIT == head + " FROM marlo_solve_prescriptive(?, ?, ?, time_limit_sec => ?)"


@pytest.mark.parametrize(
    "options, message",
    [
        ({"solution_limit": -2}, "solution_limit must be >= 1, got -2"),
        ({"time_limit_sec": 0}, "time_limit_sec must be a positive number of seconds, got 0.0"),
        ({"time_limit_sec": -1.5}, "time_limit_sec must be a positive number of seconds, got -1.5"),
        ({"time_limit_sec": math.nan}, "time_limit_sec must be a positive number of seconds, got nan"),
    ],
)
def test_bad_options_are_refused_before_the_solver_runs(shop, options, message):
    _model, problem, _var, solver = shop
    with pytest.raises(ValueError) as caught:
        compile_prescriptive_problem(problem, **options)
    assert str(caught.value) == message
    assert solver.calls == []
    assert problem._solve_info is None


def test_requirements_and_validators_are_reported_before_bad_options(shop, monkeypatch):
    model, problem, _var, solver = shop
    problem.constraints.append(ProblemConstraint(problem, model._concepts["Item"].qty))
    with pytest.raises(TypeError, match="Constraint must be an expression"):
        compile_prescriptive_problem(problem, solution_limit=-2)

    def violated():
        raise RuntimeError("Requirement 'r' violated")

    monkeypatch.setattr(model, "check_requirements", violated)
    with pytest.raises(RuntimeError, match="violated"):
        compile_prescriptive_problem(problem, solution_limit=-2)
    assert solver.calls == []


def test_no_rows_is_an_unsolved_error_record(shop):
    model, problem, var, _solver = shop
    compile_prescriptive_problem(problem)
    info = problem._solve_info
    assert (info.termination_status, info.error, info.objective_value) == (
        "ERROR", "Solver error or model error", None,
    )
    assert (info.conflict, info.conflict_status, info.num_points, info.relative_gap) == (
        False, "NO_CONFLICT_EXISTS", 0, None,
    )
    assert info.write_back_errors == []
    assert var.solved_values == {}
    assert _qty(model) == {"a": 1.0, "b": 2.0, "c": 3.0}


@pytest.mark.parametrize(
    "status, with_variable_rows, solved",
    [
        ("OPTIMAL", True, True),
        ("SOLUTION_LIMIT", True, True),
        ("TIME_LIMIT", True, True),
        ("TIME_LIMIT", False, False),
        ("INFEASIBLE", True, False),
        ("ERROR", True, False),
    ],
)
def test_verdict_decides_objective_gap_and_write_back(shop, status, with_variable_rows, solved):
    model, problem, var, solver = shop
    rows = [row("variable", "Variable_1", "a", 7.0, status=status)] if with_variable_rows else []
    solver.rows = rows + [
        row("mip_gap", value=0.25, status=status),
        row("solve_time", value=1.5, status=status),
        row("status", value=42.0, status=status),
    ]
    compile_prescriptive_problem(problem)
    info = problem._solve_info
    assert info.termination_status == status
    assert info.solve_time_sec == 1.5
    assert info.objective_value == (42.0 if solved else None)
    assert info.relative_gap == (0.25 if solved else None)
    assert info.error == ("Solver error or model error" if status == "ERROR" else None)
    assert _qty(model)["a"] == (7.0 if solved else 1.0)
    assert var.solved_values == ({"a": 7.0} if solved else {})


def test_later_status_row_wins_and_conflict_flag_follows_it(shop):
    _model, problem, _var, solver = shop
    solver.rows = [
        row("status", value=1.0, in_conflict=1, status="INFEASIBLE"),
        row("status", value=2.0, in_conflict=0, status="OPTIMAL"),
    ]
    compile_prescriptive_problem(problem, conflict=True)
    info = problem._solve_info
    assert (info.objective_value, info.conflict, info.conflict_status) == (2.0, False, "NO_CONFLICT_EXISTS")
    solver.rows = [row("status", value=None, in_conflict=1, status="INFEASIBLE")]
    compile_prescriptive_problem(problem, conflict=True)
    assert (problem._solve_info.conflict, problem._solve_info.conflict_status) == (True, "CONFLICT_FOUND")


def test_several_solutions_only_solution_zero_is_written_back(shop, rows_road):
    model, problem, var, solver = shop
    solver.rows = [
        row("variable", "Variable_1", key, value + 10 * sol, sol_index=sol, status="SOLUTION_LIMIT",
            reduced_cost=float(sol), basis_status="BASIC" if sol == 0 else "AT_UPPER")
        for sol in range(3)
        for key, value in (("a", 1.5), ("b", 2.5))
    ] + [row("status", value=9.0, status="SOLUTION_LIMIT")]
    compile_prescriptive_problem(problem, solution_limit=3)
    assert problem._solve_info.num_points == 3
    assert var.solved_values == {"a": 1.5, "b": 2.5}
    assert _qty(model) == {"a": 1.5, "b": 2.5, "c": 3.0}
    solutions = model.con.execute(
        "SELECT sol_index, key_id, val FROM marlo_sol_variable_1 ORDER BY sol_index, key_id"
    ).fetchall()
    assert solutions == [(s, k, v + 10 * s) for s in range(3) for k, v in (("a", 1.5), ("b", 2.5))]
    instances = model.con.execute("SELECT * FROM variable_1 ORDER BY id").fetchall()
    assert instances == [("a", 0.0, "BASIC", "SOLUTION_LIMIT"), ("b", 0.0, "BASIC", "SOLUTION_LIMIT")]


def test_latest_solution_zero_row_of_a_key_wins(shop, rows_road):
    model, problem, var, solver = shop
    solver.rows = [
        row("variable", "Variable_1", "a", 4.0, reduced_cost=0.5, basis_status="AT_LOWER"),
        row("variable", "Variable_1", "a", 5.0, reduced_cost=None, basis_status=None),
        row("variable", "Other", "b", 8.0),
        row("status", value=0.0),
    ]
    compile_prescriptive_problem(problem)
    assert var.solved_values == {"a": 5.0}
    assert model.con.execute("SELECT * FROM variable_1").fetchall() == [("a", None, None, "OPTIMAL")]


def test_write_back_leaves_no_table_of_its_own(shop, rows_road):
    model, problem, var, solver = shop
    before = set(model.con.execute("SELECT table_name FROM duckdb_tables()").fetchall())
    solver.rows = _optimal(("a", 7.0), ("b", 8.0))
    compile_prescriptive_problem(problem)
    after = set(model.con.execute("SELECT table_name FROM duckdb_tables()").fetchall())
    # The solution and instance tables of the variable are the only new ones.
    assert after - before == {("marlo_sol_variable_1",), ("variable_1",)} - before


def test_unsolved_run_clears_exactly_the_cells_written_last_time(shop):
    model, problem, var, solver = shop
    solver.rows = _optimal(("a", 7.0), ("b", 8.0))
    compile_prescriptive_problem(problem)
    assert _qty(model) == {"a": 7.0, "b": 8.0, "c": 3.0}

    solver.rows = [row("status", value=None, status="INFEASIBLE")]
    compile_prescriptive_problem(problem)
    assert _qty(model) == {"a": None, "b": None, "c": 3.0}
    assert var.solved_values == {}
    # The previous solution table is kept: it is what addressed the cleared cells.
    assert model.con.execute("SELECT count(*) FROM marlo_sol_variable_1").fetchone()[0] == 2

    model.con.execute("UPDATE item SET qty = 1.0 WHERE code = 'a'")
    compile_prescriptive_problem(problem)
    assert _qty(model) == {"a": 1.0, "b": None, "c": 3.0}


def test_solved_variable_without_rows_keeps_its_cells(shop):
    model, problem, var, solver = shop
    solver.rows = [row("status", value=0.0)]
    compile_prescriptive_problem(problem)
    assert var.solved_values == {}
    assert _qty(model) == {"a": 1.0, "b": 2.0, "c": 3.0}
    assert model.con.execute("SELECT count(*) FROM marlo_sol_variable_1").fetchone()[0] == 0
    assert model.con.execute("SELECT count(*) FROM variable_1").fetchone()[0] == 0


def test_populate_false_leaves_concept_tables_alone_in_both_branches(shop):
    model, problem, var, solver = shop
    var.populate = False
    solver.rows = _optimal(("a", 7.0))
    compile_prescriptive_problem(problem)
    assert var.solved_values == {"a": 7.0}
    assert model.con.execute("SELECT key_id, val FROM marlo_sol_variable_1").fetchall() == [("a", 7.0)]
    solver.rows = []
    compile_prescriptive_problem(problem)
    assert _qty(model) == {"a": 1.0, "b": 2.0, "c": 3.0}
    assert var.solved_values == {}


def test_constraint_tables_are_refilled_on_every_solve(shop, rows_road):
    model, problem, _var, solver = shop
    item = model._concepts["Item"]
    plain = ProblemConstraint(problem, item.qty <= 5)
    # A key called "name" shadows the constraint's `name`; rows still reach the table.
    keyed = ProblemConstraint(problem, item.qty >= 0, name="floor", keyed_by={"name": tolvin.String})
    problem.constraints += [plain, keyed]
    solver.rows = [
        row("constraint", "Constraint_1", "", 1.25, in_conflict=0, status="INFEASIBLE"),
        row("constraint", "floor", "b", 0.5, in_conflict=1, status="INFEASIBLE"),
        row("constraint", "floor", "a", 0.0, in_conflict=0, status="INFEASIBLE"),
        row("constraint", "floor", "b", 0.75, in_conflict=2, status="INFEASIBLE"),
        row("status", in_conflict=1, status="INFEASIBLE"),
    ]
    compile_prescriptive_problem(problem, conflict=True)
    assert model.con.execute("SELECT id, in_conflict, shadow_price FROM constraint_1").fetchall() == [
        ("0", None, 1.25)
    ]
    assert model.con.execute("SELECT name, in_conflict, shadow_price FROM floor").fetchall() == [
        ("b", 2, 0.75),
        ("a", None, 0.0),
    ]
    solver.rows = [row("constraint", "floor", "c", 3.0), row("status", value=1.0)]
    compile_prescriptive_problem(problem)
    assert model.con.execute("SELECT count(*) FROM constraint_1").fetchone()[0] == 0
    assert model.con.execute("SELECT name FROM floor").fetchall() == [("c",)]


def test_two_constraints_of_one_name_leave_their_table_holding_its_rows_once(shop):
    model, problem, _var, solver = shop
    item = model._concepts["Item"]
    problem.constraints += [ProblemConstraint(problem, item.qty <= 5, name="cap"),
                            ProblemConstraint(problem, item.qty <= 6, name="cap")]
    solver.rows = [row("constraint", "cap", "", 2.0), row("status", value=1.0)]
    compile_prescriptive_problem(problem)
    assert model.con.execute("SELECT id, shadow_price FROM cap").fetchall() == [("0", 2.0)]


def test_failed_concept_update_is_recorded_and_the_solve_goes_on(shop, capsys):
    model, problem, var, solver = shop
    item = model._concepts["Item"]
    # A second concept claims the same property object but its table lacks the column.
    other = model.Concept("Shelf", identify_by={"code": tolvin.String})
    other.properties["qty"] = item.properties["qty"]
    solver.rows = _optimal(("a", 7.0))
    compile_prescriptive_problem(problem)
    errors = problem._solve_info.write_back_errors
    assert [target for target, _exc in errors] == ["shelf.qty"]
    assert "PRESCRIPTIVE UPDATE ERROR: " in capsys.readouterr().out
    assert _qty(model)["a"] == 7.0

    solver.rows = []
    compile_prescriptive_problem(problem)
    assert [target for target, _exc in problem._solve_info.write_back_errors] == ["shelf.qty"]
    assert "PRESCRIPTIVE RESET ERROR: " in capsys.readouterr().out
    assert _qty(model)["a"] is None


def test_composite_keys_are_matched_in_their_escaped_encoding():
    model = tolvin.Model("bins")
    slot = model.Concept("Slot", identify_by={"row": tolvin.String, "col": tolvin.String})
    model.Property(f"{slot} has {tolvin.Float:load}", column_name="load_col")
    model.con.execute(
        "INSERT INTO slot (row, col, load_col) VALUES ('x_1', 'y', 0), ('x', '1_y', 0), ('p\\q', 'r', 0)"
    )
    problem = make_problem(model)
    var = ProblemVariable(problem, "Variable_1", slot, slot.load)
    problem.variables.append(var)
    solver = ScriptedSolver(model)
    solver.rows = _optimal(("x\\_1_y", 5.0), ("p\\\\q_r", 6.0))
    compile_prescriptive_problem(problem)
    loads = model.con.execute("SELECT row, col, load_col FROM slot ORDER BY row, col").fetchall()
    assert loads == [("p\\q", "r", 6.0), ("x", "1_y", 0.0), ("x_1", "y", 5.0)]


def test_populate_target_uses_the_key_column_and_the_property_column():
    from tolvin_duckdb.reasoners.prescriptive.prescriptive_compiler import _resolve_populate_target

    model = tolvin.Model("keys")
    plain = model.Concept("Plain")
    model.Property(f"{plain} has {tolvin.Float:amount}", column_name="amount_col")
    coded = model.Concept("Coded", identify_by={"code": tolvin.String})
    model.Property(f"{coded} has {tolvin.Float:qty}")
    problem = make_problem(model)
    for concept, prop, key, column in ((plain, plain.amount, "id", "amount_col"), (coded, coded.qty, "code", "qty")):
        var = ProblemVariable(problem, "Variable_" + key, concept, prop)
        join, target_column, concepts = _resolve_populate_target(var)
        assert join == 'tbl."' + key + '" = sol.key_id AND sol.sol_index = 0'
        assert target_column == column
        assert concepts == [concept]


def test_problem_solve_drives_the_road_and_queries_see_the_solution():
    prescriptive = pytest.importorskip("tolvin_duckdb.reasoners.prescriptive")
    from tolvin_duckdb.std.aggregates import sum as total

    model = make_model()
    item = model._concepts["Item"]
    problem = prescriptive.Problem(model)
    var = problem.solve_for(item.qty, lower=0, upper=10)
    problem.satisfy(total(item.qty) <= 12, name="cap")
    problem.maximize(total(item.qty))
    solver = ScriptedSolver(model)
    solver.rows = [
        row("variable", var.name, "a", 5.0),
        row("constraint", "cap", "", 1.0),
        row("status", value=5.0),
    ]
    problem.solve(time_limit_sec=3)
    (_sql, params), = solver.calls
    assert params[0].startswith("[18,,,[19,,,[6," + var.name + ",cont,[5,,0][5,,10][0,Item,Concept][1,qty,Item]]")
    assert params[1:] == (False, 1, 3.0)
    assert (problem.termination_status(), problem.solve_info().objective_value) == ("OPTIMAL", 5.0)
    assert not getattr(model, "_writing_solution", False)
    frame = model.select(item.code, item.qty).to_df().sort_values("code")
    assert frame["qty"].tolist() == [5.0, 2.0, 3.0]
    assert model.con.execute("SELECT id, in_conflict, shadow_price FROM cap").fetchall() == [("0", None, 1.0)]
