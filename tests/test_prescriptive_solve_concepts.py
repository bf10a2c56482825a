"""Decision variables and constraints as concepts: names, members, tables and registrations."""
from __future__ import annotations

import pytest

import tolvin_duckdb as tolvin
from prescriptive_solve_doubles import make_model, make_problem
from tolvin_duckdb.expression import PropertyReference
from tolvin_duckdb.reasoners.prescriptive.prescriptive_constraint import ProblemConstraint, ProblemObjective
from tolvin_duckdb.reasoners.prescriptive.prescriptive_variable import (
    ProblemVariable,
    ProblemVariableValuesExpression,
)


class _Registrations:
    """Records the engine registrations issued on a model's connection; may refuse them all."""

    def __init__(self, model, refuse=False):
        self.calls = []
        self._refuse = refuse
        self._real = model.con.execute
        model.con.execute = self

    def __call__(self, sql, *args, **kwargs):
        if isinstance(sql, str) and "marlo_register_" in sql:
            self.calls.append((sql, tuple(args[0]) if args else ()))
            if self._refuse:
                raise RuntimeError("registration refused")
        return self._real(sql, *args, **kwargs)


@pytest.fixture
def model():
    return make_model()


def test_variable_names_members_and_registrations(model):
    item = model._concepts["Item"]
    recorder = _Registrations(model)
    hooks_before = len(model._extra_catalog_syncs)
    var = ProblemVariable(make_problem(model), "Variable_3", item, item.qty, var_type="int", lower=0)

    assert (var.table_name, var.temp_table_name, var.name) == ("variable_3", "marlo_sol_variable_3", "Variable_3")
    assert (var.var_type, var.lower, var.upper, var.where, var.populate, var.solved_values) == (
        "int", 0, None, None, True, {},
    )
    assert model._concepts["Variable_3"] is var
    link = var.properties["item"]
    assert var.properties["has"] is link and link.name == "item" and link.is_concept_to_concept
    assert (link.column_name, link.mapped_to.column_name, link.target_concept_name) == ("id", "id", "Item")
    assert isinstance(var.item, PropertyReference) and var.item.prop_obj is link
    assert var.properties["reduced_cost"].target_type is tolvin.Float
    assert var.properties["basis_status"].target_type is tolvin.String
    assert isinstance(var.reduced_cost, PropertyReference)
    assert [c for c in model.con.execute("SHOW TABLES").fetchall() if c[0] == "variable_3"] == []

    assert recorder.calls == [
        ("SELECT marlo_register_concept(?, ?, ?, ?);", ("Variable_3", "variable_3", "id", "")),
        ("SELECT marlo_register_relationship(?, ?, ?, ?);", ("Variable_3", "item", "Item", "FK:id")),
        ("SELECT marlo_register_concept(?, ?, ?, ?);",
         ("marlo_sol_variable_3", "marlo_sol_variable_3", "key_id", "")),
        ("SELECT marlo_register_relationship(?, ?, ?, ?);",
         ("marlo_sol_variable_3", "item", "Item", "FK:key_id")),
        ("SELECT marlo_register_property(?, ?, ?);", ("Variable_3", "reduced_cost", "reduced_cost")),
        ("SELECT marlo_register_property(?, ?, ?);", ("Variable_3", "basis_status", "basis_status")),
    ]
    assert len(model._extra_catalog_syncs) == hooks_before + 1
    recorder.calls.clear()
    model._extra_catalog_syncs[-1]()
    assert [params[0] for _sql, params in recorder.calls] == ["marlo_sol_variable_3"] * 2


def test_refused_registrations_leave_a_usable_variable(model):
    item = model._concepts["Item"]
    recorder = _Registrations(model, refuse=True)
    first = ProblemVariable(make_problem(model), "Variable_1", item, item.qty)
    second = ProblemVariable(make_problem(model), "Variable_2", item, item.qty)
    # A refused first call of a step skips the rest of that step: three attempts per variable.
    assert len(recorder.calls) == 6
    assert list(first.properties) == ["has", "item", "reduced_cost", "basis_status"]
    assert first.properties["item"] is not second.properties["item"]
    assert model._extra_catalog_syncs[-2:] == [first._register_sol_concept, second._register_sol_concept]
    with pytest.raises(RuntimeError, match="registration refused"):
        second._register_sol_concept()


def test_values_builds_a_node_and_leaves_the_variable_alone(model):
    item = model._concepts["Item"]
    var = ProblemVariable(make_problem(model), "Variable_1", item, item.qty)
    node = var.values(1, item.qty)
    assert isinstance(node, ProblemVariableValuesExpression)
    assert node.left is var and node.right is item.qty
    assert (node.op, node.sol_index) == ("marlo_values", 1)
    assert var.solved_values == {} and var.values(1, item.qty) is not node


def test_constraint_names_count_per_problem(model):
    item = model._concepts["Item"]
    problem = make_problem(model)
    names = [
        ProblemConstraint(problem, item.qty <= 1).name,
        ProblemConstraint(problem, item.qty <= 1, name="cap").name,
        ProblemConstraint(problem, item.qty <= 1, name=["listed", "ignored"]).name,
        ProblemConstraint(problem, item.qty <= 1, name="").name,
        ProblemConstraint(problem, item.qty <= 1, name=[]).name,
    ]
    assert names == ["Constraint_1", "cap", "listed", "Constraint_2", "Constraint_3"]
    assert ProblemConstraint(make_problem(model), item.qty <= 1).name == "Constraint_1"
    assert model._concepts["Constraint_3"].table_name == "constraint_3"


@pytest.mark.parametrize(
    "keyed_by, columns",
    [
        (None, [("id", "VARCHAR"), ("in_conflict", "BIGINT"), ("shadow_price", "DOUBLE")]),
        ({"code": tolvin.String}, [("code", "VARCHAR"), ("in_conflict", "BIGINT"), ("shadow_price", "DOUBLE")]),
    ],
)
def test_constraint_table_and_members(model, keyed_by, columns):
    item = model._concepts["Item"]
    constraint = ProblemConstraint(make_problem(model), item.qty <= 1, name="cap", keyed_by=keyed_by)
    described = model.con.execute("DESCRIBE cap").fetchall()
    assert [(c[0], c[1]) for c in described] == columns
    assert constraint.keyed_by == (keyed_by or {}) and constraint.default_filters == []
    assert constraint._synced is False
    assert isinstance(constraint.in_conflict, PropertyReference)
    assert constraint.properties["in_conflict"].target_type is tolvin.Integer
    for key in keyed_by or {}:
        assert key in constraint.properties
    # Later property declarations on a constraint add no storage.
    model.Property("{Concept:cap} has {Primitive:Float:extra}")
    assert len(model.con.execute("DESCRIBE cap").fetchall()) == len(columns)


def test_shadow_price_accessor(model):
    item = model._concepts["Item"]
    constraint = ProblemConstraint(make_problem(model), item.qty <= 1)
    reference = constraint.shadow_price
    assert isinstance(reference, PropertyReference)
    assert reference.prop_obj is constraint.properties["shadow_price"]
    constraint.shadow_price = 2.5
    assert constraint.shadow_price == 2.5
    del constraint.__dict__["shadow_price"]
    assert constraint.shadow_price == 0.0


def test_reserved_key_name_is_refused(model):
    item = model._concepts["Item"]
    with pytest.raises(ValueError, match="reserved"):
        ProblemConstraint(make_problem(model), item.qty <= 1, name="bad", keyed_by={"model": tolvin.String})


def test_objective_defaults(model):
    problem = make_problem(model)
    objective = ProblemObjective(problem, 3)
    assert (objective.problem, objective.objective_expr, objective.name, objective.sense) == (
        problem, 3, None, "minimize",
    )
