"""Problems: decision-variable naming and kinds, solve_for refusals, constraints, objectives, solve and verify."""
from __future__ import annotations

import sys
import types
from types import SimpleNamespace

import pytest

import tolvin_duckdb
from tolvin_duckdb.compiler.utils import get_canonical_str
from tolvin_duckdb.expression import RelationshipCall
from tolvin_duckdb.property import Property
from tolvin_duckdb.reasoners.prescriptive import Problem, prescriptive
from tolvin_duckdb.std.aggregates import sum as agg_sum
from tolvin_duckdb.types import Float, Integer, String

_COMPILER = "tolvin_duckdb.reasoners.prescriptive.prescriptive_compiler"


@pytest.fixture
def model(monkeypatch):
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    return tolvin_duckdb.Model()


@pytest.fixture
def shop(model):
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    Item.count = model.Property(f"{Item} has {Integer:count}")
    Item.price = model.Property(f"{Item} has {Float:price}")
    model.define(Item.new(id=1, qty=1.0, price=5.0), Item.new(id=2, qty=4.0, price=20.0))
    return model, Item


@pytest.fixture
def compile_calls(monkeypatch):
    """Stands in for the compile-and-solve step; records each call and the model's flag during it."""
    calls: list = []
    fake = types.ModuleType(_COMPILER)

    def compile_prescriptive_problem(problem, **kwargs):
        calls.append((problem, kwargs, problem.model._writing_solution))
        if kwargs.get("explode"):
            raise RuntimeError("solver blew up")

    fake.compile_prescriptive_problem = compile_prescriptive_problem
    monkeypatch.setitem(sys.modules, _COMPILER, fake)
    return calls


# --- the problem and its variable names ------------------------------------------------


def test_new_problem_is_empty_and_touches_nothing(model):
    problem = Problem(model)
    assert problem.model is model and problem.value_type is Float
    assert (problem.variables, problem.constraints, problem.objectives) == ([], [], [])
    assert problem._solve_info is None and problem._var_counter == 0
    assert "_prescriptive_var_seq" not in vars(model)


def test_names_are_one_sequence_per_model_across_problems(shop):
    model, Item = shop
    first, second = Problem(model), Problem(model)
    a = first.solve_for(Item.qty)
    b = second.solve_for(Item.qty)
    c = first.solve_for(Item.qty)
    assert [a.name, b.name, c.name] == ["Variable_1", "Variable_2", "Variable_3"]
    assert (first._var_counter, second._var_counter, model._prescriptive_var_seq) == (3, 2, 3)
    assert first.variables == [a, c] and a is not c


@pytest.mark.parametrize(
    "tables, first_name",
    [
        (["Variable_7_domain_pairs"], "Variable_8"),
        (["variable_12_x", "Variable_3_domain_pairs"], "Variable_13"),
        (["Variable_7", "MyVariable_7_x", "Variable__1_x"], "Variable_1"),
    ],
)
def test_first_name_continues_after_tables_on_disk(shop, tables, first_name):
    model, Item = shop
    for table in tables:
        model.con.execute('CREATE TABLE "' + table + '" (x INTEGER)')
    assert Problem(model).solve_for(Item.qty).name == first_name


def test_disk_is_read_once_per_model_object(tmp_path, monkeypatch):
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    path = str(tmp_path / "shop.duckdb")
    model = tolvin_duckdb.Model(db_path=path)
    model.con.execute('CREATE TABLE "Variable_4_domain_pairs" (x INTEGER)')
    problem = Problem(model)
    assert problem._next_var_name() == "Variable_5"
    model.con.execute('CREATE TABLE "Variable_40_domain_pairs" (x INTEGER)')
    assert problem._next_var_name() == "Variable_6"


def test_failed_catalog_query_starts_at_one(model, monkeypatch):
    def broken(sql, *args, **kwargs):
        raise RuntimeError("no catalog")

    monkeypatch.setattr(model.con, "execute", broken)
    problem = Problem(model)
    assert problem._highest_var_seq_on_disk() == 0
    assert problem._next_var_name() == "Variable_1"


def test_stored_zero_counts_as_present(model, monkeypatch):
    model._prescriptive_var_seq = 0
    monkeypatch.setattr(Problem, "_highest_var_seq_on_disk", lambda self: 99)
    assert Problem(model)._next_var_name() == "Variable_1"


# --- kinds -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "declared, kind",
    [
        (Integer, "int"),
        (SimpleNamespace(name="INT64"), "int"),
        (" BigInt ", "int"),
        (int, "int"),
        ("int128", "int"),
        (Float, "cont"),
        (String, "cont"),
        ("Decimal", "cont"),
        (None, "cont"),
    ],
)
def test_default_kind_from_declared_type(declared, kind):
    prop_ref = SimpleNamespace(prop_obj=SimpleNamespace(target_type=declared))
    assert Problem._default_var_type(prop_ref) == kind


def test_default_kind_without_a_property_is_continuous():
    assert Problem._default_var_type(SimpleNamespace()) == "cont"


def test_solve_for_records_what_the_caller_gave(shop):
    model, Item = shop
    problem = Problem(model)
    flt = [Item.price > 1]
    counted = problem.solve_for(Item.count, lower=0, upper=5, where=flt, name=["id"], populate=False)
    binary = problem.solve_for(Item.qty, type="bin")
    assert (counted.var_type, binary.var_type) == ("int", "bin")
    assert counted.base_concept is Item and counted.prop_ref.name == "count"
    assert (counted.lower, counted.upper, counted.where, counted.name_keys) == (0, 5, flt, ["id"])
    assert counted.populate is False and binary.populate is True
    assert binary.where is None and binary.temp_table_name == "marlo_sol_variable_2"


def test_solve_for_through_a_reference_uses_its_concept(shop):
    model, Item = shop
    var = Problem(model).solve_for(Item.ref("i").qty)
    assert var.base_concept is Item


def test_called_single_argument_property_uses_the_uncalled_one(model):
    Customer = model.Concept("Customer", identify_by={"id": Integer})
    Order = model.Concept("Order", identify_by={"id": Integer})
    Order.customer = model.Property(f"{Order} placed by {Customer}")
    var = Problem(model).solve_for(Order.customer(Customer.ref()))
    assert var.base_concept is Order and var.prop_ref.name == "customer"
    assert var.var_type == "cont"


def test_unsupported_kind_is_refused_before_a_name_is_drawn(shop):
    model, Item = shop
    problem = Problem(model)
    with pytest.raises(ValueError, match="^Unsupported variable type: continuous$"):
        problem.solve_for(Item.qty, type="continuous")
    assert "_prescriptive_var_seq" not in vars(model) and problem.variables == []


def _called_relationship(model):
    Item = model.Concept("Item", identify_by={"id": Integer})
    Day = model.Concept("Day", identify_by={"id": Integer})
    Item.assign = model.Relationship(f"{Item} on {Day} at {Integer:slot}")
    return RelationshipCall(Item.assign.prop_obj, [Item, Day, Integer.ref()])


@pytest.mark.parametrize(
    "make_arg, expected",
    [
        (
            _called_relationship,
            "solve_for received a CALLED property -- `assign(...)`. Calling a property that spans "
            "two concepts (plus an extra index role beyond its value) builds a relationship call "
            "this cannot resolve to a single row set. Pass the property UNCALLED and express the "
            "indexing with where=:\n    problem.solve_for(Concept.assign, lower=..., where=[...])\n"
            "Variables indexed by an extra role beyond a property's 2 concepts + value are not "
            "supported yet (GitHub issue #238).",
        ),
        (
            # model.Property refuses a reading without a concept; the class itself keeps it unbound.
            lambda m: Property(m, f"{Integer:day} has {Float:amount}"),
            'solve_for received `amount`, declared as f"{Integer:day} has {Float:amount}" -- a '
            "property with no Concept in it. A variable is created per row of the property's "
            "owning concept, and this one has no owner, so there are no rows to create variables "
            "over.\nDeclare what it is indexed by as a concept, and hang the value off it:\n"
            '    Day = model.Concept("Day", identify_by={"day": Integer})\n'
            '    Day.amount = model.Property(f"{Day} has {Float:amount}")\n'
            "    problem.solve_for(Day.amount, type=...)\n"
            "Variables over a concept-less property are not supported (GitHub issue #226).",
        ),
        (
            lambda m: Property(m, f"has {Float:amount}"),
            'solve_for received `amount`, declared as f"has {Float:amount}" -- a property with no '
            "Concept in it. A variable is created per row of the property's owning concept, and "
            "this one has no owner, so there are no rows to create variables over.\n"
            "Variables over a concept-less property are not supported (GitHub issue #226).",
        ),
        (
            lambda m: 5,
            "solve_for expects a concept property reference (e.g., Concept.property), got int",
        ),
    ],
    ids=["called-relationship", "conceptless-indexed", "conceptless-value-only", "integer"],
)
def test_refused_arguments_still_use_up_a_name(model, make_arg, expected):
    arg = make_arg(model)
    problem = Problem(model)
    with pytest.raises(TypeError) as raised:
        problem.solve_for(arg)
    assert str(raised.value) == expected
    assert problem.variables == [] and model._prescriptive_var_seq == 1


def test_bare_property_object_names_its_class(shop):
    model, Item = shop
    with pytest.raises(TypeError, match="got Property$"):
        Problem(model).solve_for(Item.qty.prop_obj)


# --- constraints -------------------------------------------------------------------------


def _texts(nodes):
    return [get_canonical_str(node) for node in nodes]


def test_bare_comparison_leaves_requirements_alone(shop):
    model, Item = shop
    model.require(Item.qty >= 0)
    before = (list(model._requirements), dict(model.constraints))
    problem = Problem(model)
    expr = Item.qty <= 3
    constraint = problem.satisfy(expr)
    assert constraint.constraint_expr is expr and constraint.default_filters == []
    assert problem.constraints == [constraint]
    assert (list(model._requirements), dict(model.constraints)) == before


def test_handle_of_a_scoped_requirement_is_taken_over(shop):
    model, Item = shop
    scope = Item.price > 10
    cond = Item.qty <= 3
    handle = model.where(scope).require(cond, name="cap")
    other = model.require(Item.qty >= 0, name="floor")
    constraint = Problem(model).satisfy(handle)
    assert constraint.constraint_expr is cond
    assert _texts(constraint.default_filters) == [get_canonical_str(scope)]
    assert [req[0] for req in model._requirements] == ["floor"]
    assert "cap" not in model.constraints and "floor" in model.constraints
    assert other.req_tuple in model._requirements


def test_handle_narrowed_by_where_contributes_its_snapshot(shop):
    model, Item = shop
    scope, extra = Item.price > 10, Item.qty > 0
    handle = model.where(scope).require(Item.qty <= 3, name="cap").where(extra)
    violation = handle.req_tuple[2]
    violation.filters.append(Item.price < 100)  # later changes are not part of the snapshot
    constraint = Problem(model).satisfy(handle)
    assert _texts(constraint.default_filters) == _texts([scope, extra])


def test_handle_whose_sql_is_already_gone_is_accepted(shop):
    model, Item = shop
    handle = model.require(Item.qty <= 3, name="cap")
    del model.constraints["cap"]
    Problem(model).satisfy(handle)
    assert model._requirements == []


def test_lists_give_lists_with_the_same_name(shop):
    model, Item = shop
    first = model.require(Item.qty <= 3, name="a")
    second = model.require(Item.qty >= 0, name="b")
    problem = Problem(model)
    made = problem.satisfy([first, (second, Item.price >= 0)], name="Cap")
    assert isinstance(made, list) and isinstance(made[1], list)
    assert [made[0].name, made[1][0].name, made[1][1].name] == ["Cap", "Cap", "Cap"]
    assert problem.constraints == [made[0], made[1][0], made[1][1]]
    assert problem.satisfy([]) == []


def test_model_argument_takes_the_last_requirement_once(shop):
    model, Item = shop
    model.require(Item.qty >= 0, name="floor")
    cond = agg_sum(Item.qty) <= 10
    model.require(cond, name="total")
    problem = Problem(model)
    constraint = problem.satisfy(model)
    assert constraint.constraint_expr is cond
    assert [req[0] for req in model._requirements] == ["floor"]
    problem.satisfy(model)
    with pytest.raises(ValueError, match=r"^satisfy\(\) called with Model/Query but no requirement"):
        problem.satisfy(model)


def test_failed_record_gives_the_requirement_back(shop, monkeypatch):
    model, Item = shop
    model.require(Item.qty >= 0, name="floor")
    handle = model.require(Item.qty <= 3, name="cap")
    reqs, sql = list(model._requirements), dict(model.constraints)

    def refuse(*args, **kwargs):
        raise RuntimeError("no table")

    monkeypatch.setattr(prescriptive, "ProblemConstraint", refuse)
    with pytest.raises(RuntimeError, match="no table"):
        Problem(model).satisfy(handle)
    assert model._requirements == reqs and dict(model.constraints) == sql


def test_single_objective_per_problem(shop):
    model, Item = shop
    problem = Problem(model)
    goal = problem.maximize(agg_sum(Item.qty), name="volume")
    assert (goal.sense, goal.name, goal.problem) == ("maximize", "volume", problem)
    assert (problem.num_max_objectives(), problem.num_min_objectives()) == (1, 0)
    with pytest.raises(ValueError) as raised:
        problem.minimize(agg_sum(Item.price))
    assert str(raised.value) == (
        "Problem already has an objective (maximize, name='volume'); only a single "
        "minimize()/maximize() call per Problem is supported -- combine multiple goals into one "
        "expression instead of calling this twice."
    )
    assert problem.objectives == [goal]


# --- solving, reporting, verifying -------------------------------------------------------


@pytest.mark.parametrize("solver", ["highs", "minizinc"])
def test_solve_hands_over_with_the_flag_raised(shop, compile_calls, solver):
    model, _ = shop
    problem = Problem(model)
    assert problem.solve(solver, solution_limit=2, anything="x") is None
    assert compile_calls == [(problem, {"solution_limit": 2, "anything": "x"}, True)]
    assert model._writing_solution is False


def test_solve_resets_the_flag_when_the_step_fails(shop, compile_calls):
    model, _ = shop
    with pytest.raises(RuntimeError, match="solver blew up"):
        Problem(model).solve(explode=True)
    assert model._writing_solution is False


@pytest.mark.parametrize("solver", ["HiGHS", "gurobi", ""])
def test_other_solvers_are_refused(shop, compile_calls, solver):
    model, _ = shop
    with pytest.raises(ValueError) as raised:
        Problem(model).solve(solver)
    assert str(raised.value) == (
        "Solver '" + solver + "' is not supported. MARLO only supports the 'highs' solver."
    )
    assert compile_calls == [] and not getattr(model, "_writing_solution", False)


def test_reports_before_and_after_a_solve(shop, capsys):
    model, Item = shop
    problem = Problem(model)
    assert problem.termination_status() == "UNDEFINED"
    with pytest.raises(ValueError, match=r"^No solve results available\. Call solve\(\) first\.$"):
        problem.solve_info()
    problem.display()
    assert capsys.readouterr().out == "Problem: 0 variables, 0 constraints\n"
    assert (problem.num_min_objectives(), problem.num_max_objectives()) == (0, 0)
    problem.solve_for(Item.qty)
    problem.satisfy(Item.qty <= 3)
    problem.display()
    assert capsys.readouterr().out == "Problem: 1 variables, 1 constraints\n"
    problem._solve_info = SimpleNamespace(termination_status="TIME_LIMIT")
    assert problem.termination_status() == "TIME_LIMIT" and problem.solve_info() is problem._solve_info


def test_verify_passes_quietly(shop, capsys):
    model, Item = shop
    holds = model.require(Item.qty >= 0, name="floor")
    problem = Problem(model)
    assert problem.verify([]) is None
    assert problem.verify([holds]) is None
    assert capsys.readouterr().out == ""


def test_verify_stops_at_the_first_violation(shop, capsys):
    model, Item = shop
    first = model.require(Item.qty <= 2, name="small")
    second = model.require(Item.price <= 10, name="cheap")
    with pytest.raises(ValueError, match=r"^Requirement 'small' violated by 1 entity: Item\(id=2\)$"):
        Problem(model).verify([first, second])
    out = capsys.readouterr().out
    assert out.startswith("VIOLATED REQUIREMENT: small condition: ") and "cheap" not in out
    assert " SQL: " + model.constraints["small"] + " result: [" in out


def test_verify_checks_the_data_whether_or_not_satisfy_took_the_requirement(shop):
    model, Item = shop
    kept = model.require(Item.qty >= 0, name="floor")
    taken = model.require(Item.qty <= 2, name="small")
    # Narrowed after it was registered: the cheap item's quantity (1.0) alone is within 2.
    narrowed = model.require(agg_sum(Item.qty) <= 2, name="cheap_total").where(Item.price < 10)
    problem = Problem(model)
    problem.satisfy(taken)
    problem.verify([kept, narrowed])
    with pytest.raises(ValueError, match=r"^Requirement 'small' violated by 1 entity: Item\(id=2\)$"):
        problem.verify([taken])
    model.con.execute("UPDATE item SET qty = 1")
    problem.verify([taken])
    model.con.execute("UPDATE item SET qty = 3 WHERE id = 1")
    with pytest.raises(ValueError, match="^Requirement 'cheap_total' violated$"):
        problem.verify([narrowed])
