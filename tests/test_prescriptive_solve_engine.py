"""Solves through the engine's own solver, end to end: problem to written-back columns."""
from __future__ import annotations

import re

import duckdb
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


def _uses_model(uses: str):
    """Items a (worth 1) and b (worth 5), each with a take to decide, and the uses of items given as SQL rows."""
    model = tolvin.Model("engine_uses")
    item = model.Concept("Item", identify_by={"code": tolvin.String})
    use = model.Concept("Use", identify_by={"uid": tolvin.Integer})
    for concept, name in ((item, "worth"), (item, "take"), (use, "amount")):
        model.Property(f"{concept} has " + format(tolvin.Float, name))
    model.Property(f"{use} of {item:item}")
    model.con.execute("INSERT INTO item (code, worth) VALUES ('a', 1), ('b', 5)")
    model.con.execute("INSERT INTO use (uid, item_id, amount) VALUES " + uses)
    return model, item, use.ref("u")


def test_variable_covers_rows_that_a_path_in_a_constraint_does_not_reach():
    # The constraint reaches Item only through Use; item b has no use, yet take ranges over every item.
    model, item, u = _uses_model("(1, 'a', 2)")
    problem = prescriptive.Problem(model)
    var = problem.solve_for(item.take, type="bin")
    problem.satisfy(std.sum(u.amount * u.item.take) <= 2)
    problem.maximize(std.sum(item.worth * item.take))
    problem.solve()
    assert problem.termination_status() == "OPTIMAL"
    assert problem.solve_info().objective_value == pytest.approx(6.0)
    assert var.solved_values == pytest.approx({"a": 1.0, "b": 1.0})
    assert dict(model.con.execute("SELECT code, take FROM item").fetchall()) == pytest.approx({"a": 1.0, "b": 1.0})


def _missing_data_model():
    # Item b has no cap, no w and no extra: a comparison that reads them has no value for b.
    model = tolvin.Model("engine_missing")
    item = model.Concept("Item", identify_by={"code": tolvin.String})
    for name in ("x", "cap", "w", "extra"):
        model.Property(f"{item} has " + format(tolvin.Float, name))
    model.con.execute("INSERT INTO item (code, cap, w, extra) VALUES ('a', 3, 1, 0), ('b', NULL, NULL, NULL)")
    return model, item


# Each x in [0, 10], maximise x_a + x_b; what the constraint leaves of a and b, worked out by hand.
MISSING_DATA = {
    "bound": (lambda item: item.x <= item.cap, 3 + 10),
    "coefficient": (lambda item: item.w * item.x <= 2, 2 + 10),
    "coefficient_at_least": (lambda item: item.w * item.x >= 1, 10 + 10),
    # a sum skips the rows whose term has no value, as a query's sum does: b is not in it
    "sum_row": (lambda item: std.sum(item.x + item.extra) <= 4, 4 + 10),
}


@pytest.mark.parametrize("case", sorted(MISSING_DATA))
def test_a_constraint_instance_with_missing_data_constrains_nothing(case):
    model, item = _missing_data_model()
    stated, optimum = MISSING_DATA[case]
    problem = prescriptive.Problem(model)
    var = problem.solve_for(item.x, lower=0, upper=10)
    problem.satisfy(stated(item))
    problem.maximize(std.sum(item.x))
    problem.solve()
    assert problem.termination_status() == "OPTIMAL"
    assert problem.solve_info().objective_value == pytest.approx(optimum)
    assert var.solved_values["b"] == pytest.approx(10.0)


# x_a, x_b in [0, 10]; w_a = 1 and w_b, extra_b missing, extra_a = 0; h is missing everywhere.
@pytest.mark.parametrize("objective, optimum", [
    pytest.param(lambda item: std.sum(item.w * item.x), 10.0, id="a_row_without_a_coefficient_is_skipped"),
    pytest.param(lambda item: std.sum(item.x) + std.sum(item.h), None, id="sum_of_no_value_added"),
    pytest.param(lambda item: std.sum(item.h * item.x), None, id="no_row_with_a_coefficient"),
    pytest.param(lambda item: item.h * item.x, None, id="per_row_without_a_coefficient"),
])
def test_an_objective_without_a_value_is_refused_not_dropped(objective, optimum):
    # Without the objective the solver would answer a feasibility problem and report 0 as optimal.
    model, item = _missing_data_model()
    model.Property(f"{item} has " + format(tolvin.Float, "h"))
    problem = prescriptive.Problem(model)
    problem.solve_for(item.x, lower=0, upper=10)
    problem.maximize(objective(item))
    if optimum is not None:
        problem.solve()
        assert problem.solve_info().objective_value == pytest.approx(optimum)
        return
    with pytest.raises(duckdb.Error, match="the objective to maximize has no value in the current data"):
        problem.solve()
    assert dict(model.con.execute("SELECT code, x FROM item").fetchall()) == {"a": None, "b": None}


# take in [0, 1] per item, maximise take_a + 5 take_b. Grouped figures are read per item; ungrouped ones the
# grounder cannot read per instance are refused by name (a query failed on them before, in its own words).
@pytest.mark.parametrize("stated, outcome", [
    # uses of a: 2 (amounts 3), of b: 1 (amount 4)
    pytest.param(lambda item, u: item.take <= std.count(u).per(item).where(u.item == item), 6.0, id="count_per"),
    pytest.param(lambda item, u: std.sum(u.amount).per(item).where(u.item == item) * item.take <= 3,
                 1 + 5 * 0.75, id="sum_per_as_factor"),
    pytest.param(lambda item, u: std.sum(item.take) <= std.count(item), "count(...) without .per(...)",
                 id="count"),
    pytest.param(lambda item, u: std.count(u).where(u.item == item) * item.take <= 1,
                 "count(...) without .per(...)", id="count_as_factor"),
    pytest.param(lambda item, u: std.sum(u.amount).where(u.item == item) * item.take <= 3,
                 "a sum of data without .per(...) as a factor", id="sum_as_factor"),
    pytest.param(lambda item, u: std.sum(item.take) / std.sum(item.worth) <= 1,
                 "a sum of data without .per(...) as a divisor", id="sum_as_divisor"),
])
def test_a_figure_of_data_is_read_per_group_or_refused_by_name(stated, outcome):
    model, item, u = _uses_model("(1, 'a', 2), (2, 'a', 1), (3, 'b', 4)")
    problem = prescriptive.Problem(model)
    problem.solve_for(item.take, lower=0, upper=1)
    problem.satisfy(stated(item, u))
    problem.maximize(std.sum(item.worth * item.take))
    if isinstance(outcome, float):
        problem.solve()
        assert problem.solve_info().objective_value == pytest.approx(outcome)
        return
    with pytest.raises(duckdb.Error, match="marlo_solve_prescriptive: " + re.escape(outcome)):
        problem.solve()


def test_a_variable_not_written_back_is_not_checked_against_stale_values(shop):
    model, item = shop
    first = prescriptive.Problem(model)
    first.solve_for(item.qty, lower=0, upper=10)
    first.maximize(std.sum(item.profit * item.qty))
    first.solve()
    assert dict(model.con.execute("SELECT code, qty FROM item").fetchall()) == {"a": 10.0, "b": 10.0, "c": 10.0}
    # The same column, solved again without writing back: it still holds 10 everywhere.
    second = prescriptive.Problem(model)
    var = second.solve_for(item.qty, lower=0, upper=10, populate=False)
    second.satisfy(std.sum(item.qty) <= 3, name="little")
    second.maximize(std.sum(item.profit * item.qty))
    with pytest.warns(RuntimeWarning, match="not checked against constraint 'little': .*Item.qty.* not written back"):
        second.solve()
    assert second.termination_status() == "OPTIMAL"
    # Three units, all to c (profit 4).
    assert second.solve_info().objective_value == pytest.approx(12.0)
    assert var.solved_values == pytest.approx({"a": 0.0, "b": 0.0, "c": 3.0}, abs=1e-9)
    assert dict(model.con.execute("SELECT code, qty FROM item").fetchall()) == {"a": 10.0, "b": 10.0, "c": 10.0}


# Weights 5, 0, 5 in key order: two neighbours in key order reach 5 at most; the ends are not neighbours.
@pytest.mark.parametrize("scheme, rows", [
    pytest.param({"r": tolvin.Integer}, "(2, 5), (3, 0), (10, 5)", id="integer"),
    pytest.param({"c": tolvin.String}, "('b', 5), ('c', 0), ('d', 5)", id="text"),
    pytest.param({"r": tolvin.Integer, "c": tolvin.String}, "(2, 'a', 5), (3, 'a', 0), (10, 'a', 5)",
                 id="composite"),
])
def test_neighbours_of_an_ordered_set_follow_key_order(scheme, rows):
    model = tolvin.Model("engine_sos")
    item = model.Concept("Item", identify_by=scheme)
    for name in ("w", "x"):
        model.Property(f"{item} has " + format(tolvin.Float, name))
    model.con.execute("INSERT INTO item (" + ", ".join(scheme) + ", w) VALUES " + rows)
    problem = prescriptive.Problem(model)
    problem.solve_for(item.x, lower=0, upper=1)
    problem.satisfy(prescriptive.special_ordered_set_type_2(item.x))
    problem.maximize(std.sum(item.w * item.x))
    problem.solve()
    assert problem.termination_status() == "OPTIMAL"
    assert problem.solve_info().objective_value == pytest.approx(5.0)


def test_a_bound_read_through_a_path_leaves_rows_without_it_unbounded():
    model = tolvin.Model("engine_path_bound")
    grp = model.Concept("Grp", identify_by={"g": tolvin.String})
    item = model.Concept("Item", identify_by={"code": tolvin.String})
    model.Property(f"{grp} has {tolvin.Float:floor}")
    model.Property(f"{item} has {grp:grp}")
    for name in ("x", "c"):
        model.Property(f"{item} has " + format(tolvin.Float, name))
    model.con.execute("INSERT INTO grp VALUES ('g1', 2), ('g2', 5)")
    # d belongs to no group: it has no lower bound, and is still a variable.
    model.con.execute("INSERT INTO item (code, grp_id, c) VALUES ('a', 'g1', 1), ('b', 'g2', -1), ('d', NULL, -2)")
    problem = prescriptive.Problem(model)
    var = problem.solve_for(item.x, lower=item.grp.floor, upper=10)
    problem.minimize(std.sum(item.c * item.x))
    problem.solve()
    assert problem.termination_status() == "OPTIMAL"
    # a at its floor 2, b and d at the upper bound 10: 2 - 10 - 20
    assert problem.solve_info().objective_value == pytest.approx(-28.0)
    assert var.solved_values == pytest.approx({"a": 2.0, "b": 10.0, "d": 10.0})


def test_a_rule_over_a_decided_property_follows_each_solve(shop):
    model, item = shop
    item.gain = model.Property(f"{item} has {tolvin.Float:gain}")
    model.where(item.qty >= 1).define(item.gain(item.profit * item.qty))
    # Read once before the solve: the rule's relation is evaluated over no decided quantity.
    assert model.select(item.code, item.gain).to_df()["gain"].isna().all()
    problem = prescriptive.Problem(model)
    problem.solve_for(item.qty, type="int", lower=0, upper=item.weight)
    problem.satisfy(std.sum(item.qty) <= 1)
    problem.maximize(std.sum(item.profit * item.qty))

    def gains():
        frame = model.select(item.code, item.gain).to_df()
        return {code: gain for code, gain in zip(frame["code"], frame["gain"]) if gain == gain}

    problem.solve()
    # One unit of the best profit: c.
    assert gains() == {"c": 4.0}
    model.con.execute("UPDATE item SET profit = 9 WHERE code = 'a'")
    problem.solve()
    assert gains() == {"a": 9.0}


def _condition_on_y(model, item, problem):
    return {
        "objective_filter": lambda: problem.maximize(std.sum(item.qty).where(item.y == 1)),
        "constraint_filter": lambda: problem.satisfy(std.sum(item.qty).where(item.y == 1) <= 2),
        "grouping": lambda: problem.satisfy(std.sum(item.qty).per(item.y) <= 2),
        "scoped_requirement": lambda: problem.satisfy(model.where(item.y == 1).require(item.qty <= 2)),
    }


@pytest.mark.parametrize("place", ["objective_filter", "constraint_filter", "grouping", "scoped_requirement"])
def test_a_condition_on_a_decided_value_is_refused(shop, place):
    # Read as data, y is NULL before the solve: the filtered objective was 0 and reported OPTIMAL, where
    # deciding y gives 10 + 10 + 10 = 30.
    model, item = shop
    item.y = model.Property(f"{item} has {tolvin.Integer:y}")
    problem = prescriptive.Problem(model)
    problem.solve_for(item.qty, lower=0, upper=10)
    problem.solve_for(item.y, type="bin")
    _condition_on_y(model, item, problem)[place]()
    if not problem.objectives:
        problem.maximize(std.sum(item.qty))
    with pytest.raises(ValueError, match=r"Item\.y.*decide.*implies"):
        problem.solve()
    assert problem.termination_status() == "UNDEFINED"
    assert model.con.execute("SELECT count(*) FROM item WHERE qty IS NOT NULL OR y IS NOT NULL").fetchone() == (0,)


@pytest.mark.parametrize(
    ("label", "optimum"),
    [
        # The total weight is 6: at most 6 of qty in all, c (profit 4 per unit) up to 4, then a (3): 16 + 6 ...
        ("capacity_is_a_total_of_data", 22.0),
        # ... and the objective carries the total profit 9 as a constant beside the decided part.
        ("objective_adds_a_total_of_data", 31.0),
        ("objective_is_a_total_of_data", 9.0),
    ],
)
def test_a_sum_of_data_alone_is_a_constant_of_the_problem(shop, label, optimum):
    model, item = shop
    problem = prescriptive.Problem(model)
    problem.solve_for(item.qty, lower=0, upper=4)
    problem.satisfy(std.sum(item.qty) <= std.sum(item.weight))
    if label == "capacity_is_a_total_of_data":
        problem.maximize(std.sum(item.profit * item.qty))
    elif label == "objective_adds_a_total_of_data":
        problem.maximize(std.sum(item.profit * item.qty) + std.sum(item.profit))
    else:
        problem.maximize(std.sum(item.profit))
    problem.solve()
    assert (problem.termination_status(), problem.solve_info().objective_value) == ("OPTIMAL", optimum)


@pytest.mark.parametrize(("kind", "optimum", "lossy"), [("cont", 8.0, True), ("int", 7.0, False)])
def test_a_solution_an_integer_column_cannot_hold_is_reported(shop, kind, optimum, lossy):
    import warnings

    model, item = shop
    item.n = model.Property(f"{item} has {tolvin.Integer:n}")
    problem = prescriptive.Problem(model)
    problem.solve_for(item.n, type=kind, lower=0, upper=1)
    problem.satisfy(std.sum(item.n) <= 2.5)
    problem.maximize(std.sum(item.profit * item.n))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        problem.solve()
    # c (profit 4) and a (3) whole, then b (2) half when continuous: 4 + 3 + 1.
    info = problem.solve_info()
    assert (info.termination_status, info.objective_value) == ("OPTIMAL", optimum)
    reported = [str(w.message) for w in caught if "item.n" in str(w.message)]
    assert bool(reported) is lossy and [target for target, _ in info.write_back_errors] == ["item.n"] * lossy


def test_keys_and_bounds_of_every_column_kind_reach_the_solver_as_duckdb_writes_them():
    """The grounding reads the engine's rows as text: a key must read as DuckDB's own cast to VARCHAR writes it
    (the write-back matches on that text), and a bound must parse back to the very number stored."""
    model = tolvin.Model("engine_key_texts")
    lot = model.Concept("Lot", identify_by={"w": tolvin.Float})
    model.Property(f"{lot} has {tolvin.Float:qty}")
    model.Property(f"{lot} has {tolvin.Float:cap}")
    model.Property(f"{lot} has {tolvin.Integer:rank}")
    keys = [3.0, -7.0, 0.1, 2.5, 1e20, 1e-7, 123456789.125, 999999999999999.0, 1e15, 1.0 / 3.0]
    caps = [0.1, 2.5, 1.0 / 3.0, 7.0, 1e-3, 123.456, 5.0, 0.7, 2.0, 9.25]
    for number, (w, cap) in enumerate(zip(keys, caps)):
        model.con.execute("INSERT INTO lot (w, cap, rank) VALUES (?, ?, ?)", [w, cap, number - 5])
    problem = prescriptive.Problem(model)
    var = problem.solve_for(lot.qty, lower=0, upper=lot.cap)
    # A term read through an integer column, which must parse back to its value.
    problem.satisfy(std.sum(lot.qty + lot.rank - lot.rank) <= 1000, name="total")
    problem.maximize(std.sum(lot.qty))
    problem.solve()
    assert problem.solve_info().termination_status == "OPTIMAL"
    texts = dict(model.con.execute("SELECT CAST(w AS VARCHAR), cap FROM lot").fetchall())
    assert set(var.solved_values) == set(texts)
    for key, value in var.solved_values.items():
        assert value == texts[key]  # bound reached exactly: the text parsed back to the stored double
    written = model.con.execute("SELECT count(*) FROM lot WHERE qty = cap").fetchone()[0]
    assert written == len(keys)
    assert problem.solve_info().objective_value == pytest.approx(sum(caps))
