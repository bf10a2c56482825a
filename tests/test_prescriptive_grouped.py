"""Grouped requirements solved as one constraint per group, checked against an independent solve.

Assignment and transportation problems are written in every per-group form a
question answers per group; coefficient-table programs in the property-path and
the explicit-join form. Each optimum is compared with scipy on the same matrices.
"""
from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

import tolvin_duckdb as tolvin
from prescriptive_tables import load_table_model, random_program, scipy_optimum, state_program

prescriptive = pytest.importorskip("tolvin_duckdb.reasoners.prescriptive")
optimize = pytest.importorskip("scipy.optimize")
from tolvin_duckdb.std.aggregates import sum as total  # noqa: E402


def _insert(model, table, frame):
    raw = model.con
    raw.register("grouped_frame", frame)
    raw.execute("INSERT INTO " + table + " (" + ", ".join(frame.columns) + ") SELECT * FROM grouped_frame")
    raw.unregister("grouped_frame")


def _rows(model, table):
    return model.con.execute("SELECT count(*) FROM " + table).fetchone()[0]


def _as_requirements(model, stated):
    """The stated constraints as requirement handles: the forms that are bare conditions are required here."""
    return [item if hasattr(item, "req_tuple") else model.require(item) for item in stated]


# --- assignment: Pair(worker, task, cost), x in [0, 1] --------------------------------------


def _assignment(cost):
    model = tolvin.Model("assignment")
    worker, task, pair = model.Concept("Worker"), model.Concept("Task"), model.Concept("Pair")
    model.Property(f"{pair} has {worker:w}")
    model.Property(f"{pair} has {task:t}")
    model.Property(f"{pair} has {tolvin.Float:c}")
    model.Property(f"{pair} has {tolvin.Float:x}")
    n = len(cost)
    _insert(model, "worker", pd.DataFrame({"id": range(n)}))
    _insert(model, "task", pd.DataFrame({"id": range(n)}))
    cells = [(i * n + j, i, j, float(cost[i][j])) for i in range(n) for j in range(n)]
    _insert(model, "pair", pd.DataFrame(cells, columns=["id", "w_id", "t_id", "c"]))
    return model, worker, task, pair


def _by_property(model, worker, task, pair):
    return [model.require(total(pair.x).per(pair.w) == 1), model.require(total(pair.x).per(pair.t) == 1)]


def _scoped(model, worker, task, pair):
    w, t = worker.ref("w"), task.ref("t")
    return [model.where(pair.w == w).require(total(pair.x).per(w) == 1),
            model.where(pair.t == t).require(total(pair.x).per(t) == 1)]


def _aggregate_where(model, worker, task, pair):
    w, t = worker.ref("w"), task.ref("t")
    return [total(pair.x).per(w).where(pair.w == w) == 1, total(pair.x).per(t).where(pair.t == t) == 1]


def _bare_expression(model, worker, task, pair):
    return [total(pair.x).per(pair.w) == 1, total(pair.x).per(pair.t) == 1]


FORMS = [_by_property, _scoped, _aggregate_where, _bare_expression]


def test_two_by_two_assignment_takes_the_cheap_diagonal():
    model, worker, task, pair = _assignment([[1, 10], [10, 1]])
    problem = prescriptive.Problem(model)
    problem.solve_for(pair.x, lower=0, upper=1)
    r1, r2 = _by_property(model, worker, task, pair)
    first, second = problem.satisfy([r1, r2])
    problem.minimize(total(pair.c * pair.x))
    problem.solve()
    assert problem.termination_status() == "OPTIMAL"
    assert problem.solve_info().objective_value == pytest.approx(2.0)
    assert dict(model.con.execute("SELECT id, x FROM pair").fetchall()) == pytest.approx(
        {"0": 1, "1": 0, "2": 0, "3": 1}, abs=1e-9)
    problem.verify([r1, r2])
    # One row, and one shadow price, per worker and per task.
    assert _rows(model, first.table_name) == 2 and _rows(model, second.table_name) == 2


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("form", FORMS, ids=lambda f: f.__name__.strip("_"))
def test_random_assignment_equals_scipy_in_every_form(seed, form):
    rng = np.random.default_rng(seed)
    n = 4 + seed
    cost = rng.integers(1, 50, (n, n))
    model, worker, task, pair = _assignment(cost)
    problem = prescriptive.Problem(model)
    problem.solve_for(pair.x, lower=0, upper=1)
    stated = form(model, worker, task, pair)
    constraints = problem.satisfy(stated)
    problem.minimize(total(pair.c * pair.x))
    problem.solve()
    # The same program as matrices: x[i, j] flattened row by row.
    a_eq = np.zeros((2 * n, n * n))
    for i in range(n):
        a_eq[i, i * n:(i + 1) * n] = 1
        a_eq[n + i, i::n] = 1
    expected = optimize.linprog(cost.ravel(), A_eq=a_eq, b_eq=np.ones(2 * n), bounds=(0, 1))
    assert expected.status == 0
    assert problem.termination_status() == "OPTIMAL"
    assert problem.solve_info().objective_value == pytest.approx(expected.fun)
    assert [_rows(model, c.table_name) for c in constraints] == [n, n]
    # The solution meets each requirement in the form it was stated in; one more unit for one pair breaks
    # its worker's and its task's sums.
    requirements = _as_requirements(model, stated)
    problem.verify(requirements)
    model.con.execute("UPDATE pair SET x = x + 1 WHERE id = (SELECT min(id) FROM pair)")
    for requirement in requirements:
        with pytest.raises(ValueError, match=r"^Requirement '.*' violated( in \d+ groups)?$"):
            problem.verify([requirement])


# --- transportation: Route(src, dst, cost), supply and demand per site ---------------------


def _transportation(seed):
    rng = np.random.default_rng(100 + seed)
    sources, sinks = 3 + seed, 4 + seed
    supply = rng.integers(10, 40, sources).astype(float)
    demand = rng.integers(5, 25, sinks).astype(float)
    demand *= 0.9 * supply.sum() / demand.sum()
    # Every source reaches every sink, so the total supply covering the total demand suffices.
    routes = [(s, d) for s in range(sources) for d in range(sinks)]
    cost = rng.integers(1, 20, len(routes)).astype(float)
    model = tolvin.Model("transport")
    src, dst, route = model.Concept("Source"), model.Concept("Sink"), model.Concept("Route")
    model.Property(f"{src} has {tolvin.Float:supply}")
    model.Property(f"{dst} has {tolvin.Float:demand}")
    model.Property(f"{route} from {src:src}")
    model.Property(f"{route} to {dst:dst}")
    model.Property(f"{route} has {tolvin.Float:c}")
    model.Property(f"{route} has {tolvin.Float:x}")
    _insert(model, "source", pd.DataFrame({"id": range(sources), "supply": supply}))
    _insert(model, "sink", pd.DataFrame({"id": range(sinks), "demand": demand}))
    _insert(model, "route", pd.DataFrame({
        "id": range(len(routes)), "src_id": [r[0] for r in routes], "dst_id": [r[1] for r in routes], "c": cost,
    }))
    a_ub = np.zeros((sources + sinks, len(routes)))
    for k, (s, d) in enumerate(routes):
        a_ub[s, k] = 1
        a_ub[sources + d, k] = -1
    expected = optimize.linprog(cost, A_ub=a_ub, b_ub=np.concatenate([supply, -demand]), bounds=(0, None))
    assert expected.status == 0
    return model, src, dst, route, expected.fun, (sources, sinks)


def _transport_scoped(model, src, dst, route):
    s, d = src.ref("s"), dst.ref("d")
    return [model.where(route.src == s).require(total(route.x).per(s) <= s.supply),
            model.where(route.dst == d).require(total(route.x).per(d) >= d.demand)]


def _transport_aggregate_where(model, src, dst, route):
    s, d = src.ref("s"), dst.ref("d")
    return [total(route.x).per(s).where(route.src == s) <= s.supply,
            total(route.x).per(d).where(route.dst == d) >= d.demand]


def _transport_path(model, src, dst, route):
    r, s, d = route.ref("r"), src.ref("s"), dst.ref("d")
    return [total(r.x).per(s).where(r.src == s) <= s.supply,
            model.require(total(r.x).per(d).where(r.dst == d) >= d.demand)]


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("form", [_transport_scoped, _transport_aggregate_where, _transport_path],
                         ids=lambda f: f.__name__.strip("_"))
def test_random_transportation_equals_scipy_in_every_form(seed, form):
    model, src, dst, route, expected, (sources, sinks) = _transportation(seed)
    problem = prescriptive.Problem(model)
    problem.solve_for(route.x, lower=0)
    stated = form(model, src, dst, route)
    constraints = problem.satisfy(stated)
    problem.minimize(total(route.c * route.x))
    problem.solve()
    assert problem.termination_status() == "OPTIMAL"
    assert problem.solve_info().objective_value == pytest.approx(expected)
    assert [_rows(model, c.table_name) for c in constraints] == [sources, sinks]
    # Positive costs: every sink receives exactly its demand, so shipping one unit less on a used route
    # leaves its sink short; a route shipping more than its source's supply breaks the supply.
    supplied, demanded = _as_requirements(model, stated)
    problem.verify([supplied, demanded])
    model.con.execute("UPDATE route SET x = x - 1 WHERE id = (SELECT min(id) FROM route WHERE x >= 1)")
    with pytest.raises(ValueError, match=r"^Requirement '.*' violated( in \d+ groups)?$"):
        problem.verify([demanded])
    model.con.execute("UPDATE route SET x = x + 1 + (SELECT supply FROM source WHERE id = route.src_id) "
                      "WHERE id = (SELECT min(id) FROM route)")
    with pytest.raises(ValueError, match=r"^Requirement '.*' violated( in \d+ groups)?$"):
        problem.verify([supplied])


# --- coefficient tables --------------------------------------------------------------------


def _solve_table(program, form):
    model, row, col, coef = load_table_model(program)
    kinds = [kind for kind, present in (("cont", (~program.integer).any()), ("int", program.integer.any()))
             if present]
    problem = state_program(model, row, col, coef, form, kinds)
    problem.solve()
    return model, problem


def _status(problem):
    status = problem.termination_status()
    return {"OPTIMAL": "optimal", "INFEASIBLE": "infeasible", "UNBOUNDED": "unbounded"}.get(status, status)


CASES = [  # seed, rows, columns, density, integer share
    (0, 20, 20, 0.10, 0.0),
    (1, 60, 40, 0.08, 0.0),
    (2, 200, 200, 0.05, 0.0),
    (3, 120, 200, 0.05, 0.0),
    (4, 20, 30, 0.10, 0.3),
    (5, 40, 25, 0.07, 0.5),
    (9, 20, 20, 0.10, 1.0),
    (10, 30, 30, 0.07, 0.6),
]


@pytest.mark.parametrize("form", ["path", "join"])
@pytest.mark.parametrize("case", CASES, ids=lambda c: "seed%d-%dx%d-int%.1f" % (c[0], c[1], c[2], c[4]))
def test_coefficient_table_program_equals_scipy(case, form):
    seed, rows, columns, density, integer_share = case
    program = random_program(seed, rows, columns, density, integer_share)
    expected_status, expected = scipy_optimum(program)
    model, problem = _solve_table(program, form)
    assert _status(problem) == expected_status == "optimal"
    assert problem.solve_info().objective_value == pytest.approx(expected, rel=5e-4, abs=1e-6)
    # One constraint instance per row of each sense, with the row's own coefficients.
    senses = [sense for _, sense, _ in program.rows]
    for constraint in problem.constraints[:3]:
        assert _rows(model, constraint.table_name) == senses.count(constraint._concept_name[-1])
    solution = dict(model.con.execute("SELECT cid, x FROM col").fetchall())
    x = np.array([solution[c] for c in range(columns)])
    activity = program.matrix() @ x
    for (_, sense, rhs), value in zip(program.rows, activity):
        slack = {"L": rhs - value, "G": value - rhs, "E": -abs(value - rhs)}[sense]
        assert slack >= -1e-6 * (1 + abs(rhs))
    assert np.all(x >= np.nan_to_num(program.lower, neginf=-np.inf) - 1e-6)
    assert np.all(x <= program.upper + 1e-6)
    assert np.allclose(x[program.integer], np.round(x[program.integer]), atol=1e-6)


def test_coefficient_table_infeasible_and_unbounded_are_reported(tmp_path):
    infeasible = random_program(7, 20, 20, 0.1)
    # Row 0 asks for more than its own upper bound allows: x0 <= 1 and x0 >= 5 through row 1.
    infeasible.entries = [e for e in infeasible.entries if e[1] not in (0, 1)]
    base = len(infeasible.entries) + 1000
    infeasible.entries += [(base, 0, 0, 1.0), (base + 1, 1, 0, 1.0)]
    infeasible.rows[0] = (0, "L", 1.0)
    infeasible.rows[1] = (1, "G", 5.0)
    unbounded = random_program(8, 20, 20, 0.1)
    unbounded.lower[3], unbounded.upper[3], unbounded.cost[3] = -np.inf, np.inf, -1.0
    unbounded.entries = [e for e in unbounded.entries if e[2] != 3]
    for program, status in ((infeasible, "infeasible"), (unbounded, "unbounded")):
        assert scipy_optimum(program)[0] == status
        for form in ("path", "join"):
            model, problem = _solve_table(program, form)
            assert _status(problem) in (status, "INFEASIBLE_OR_UNBOUNDED")
            assert problem.solve_info().objective_value is None
            assert model.con.execute("SELECT count(*) FROM col WHERE x IS NOT NULL").fetchone()[0] == 0


# --- the written solution is read back --------------------------------------------------------


def test_a_solution_that_breaks_its_constraints_is_not_reported_solved(monkeypatch, capsys):
    from tolvin_duckdb.reasoners.prescriptive import prescriptive_compiler as compiler

    serialize = compiler.serialize_prescriptive_problem

    def without_constraints(problem):
        # The solver sees no constraint: its optimum puts every x at its cheapest bound.
        kept, problem.constraints = problem.constraints, []
        try:
            return serialize(problem)
        finally:
            problem.constraints = kept

    monkeypatch.setattr(compiler, "serialize_prescriptive_problem", without_constraints)
    model, worker, task, pair = _assignment([[1, 10], [10, 1]])
    problem = prescriptive.Problem(model)
    problem.solve_for(pair.x, lower=0, upper=1)
    problem.satisfy(_by_property(model, worker, task, pair))
    problem.maximize(total(pair.c * pair.x))
    with pytest.warns(RuntimeWarning, match="^marlo: The solver's solution violates constraint 'Constraint_1'") as caught:
        problem.solve()
    assert caught[0].filename == __file__  # the warning points at the caller's solve()
    info = problem.solve_info()
    assert problem.termination_status() == "ERROR" and info.objective_value is None
    assert "violates constraint 'Constraint_1'" in info.error
    assert "violates" not in capsys.readouterr().out  # not printed: a program filters the warning instead
    # The values that broke the constraints are withdrawn.
    assert model.con.execute("SELECT count(*) FROM pair WHERE x IS NOT NULL").fetchone()[0] == 0


def test_a_constraint_the_check_cannot_read_is_reported_as_a_warning(monkeypatch):
    from tolvin_duckdb.reasoners.prescriptive import prescriptive_compiler as compiler

    monkeypatch.setattr(compiler, "check_solution", lambda problem: ([], [("Constraint_1", "no question reads it")]))
    model, worker, task, pair = _assignment([[1, 10], [10, 1]])
    problem = prescriptive.Problem(model)
    problem.solve_for(pair.x, lower=0, upper=1)
    problem.satisfy(_by_property(model, worker, task, pair))
    problem.minimize(total(pair.c * pair.x))
    with pytest.warns(RuntimeWarning, match="^marlo: the solution was not checked against constraint 'Constraint_1': no question reads it$"):
        problem.solve()
    assert problem.termination_status() == "OPTIMAL"


def test_variables_over_subsets_of_one_property_must_not_overlap():
    model, worker, task, pair = _assignment([[1, 10], [10, 1]])
    problem = prescriptive.Problem(model)
    problem.solve_for(pair.x, lower=0, upper=1, where=[pair.c < 5])
    problem.solve_for(pair.x, lower=0, upper=1, where=[pair.c > 0])
    problem.minimize(total(pair.c * pair.x))
    with pytest.raises(Exception, match="both cover the row .* of Pair.x; give their solve_for calls where= filters"):
        problem.solve()


def test_verify_names_what_it_takes_when_given_a_bare_condition():
    model, worker, task, pair = _assignment([[1, 10], [10, 1]])
    problem = prescriptive.Problem(model)
    with pytest.raises(TypeError, match=r"model\.require\(condition\)"):
        problem.verify(_bare_expression(model, worker, task, pair))
