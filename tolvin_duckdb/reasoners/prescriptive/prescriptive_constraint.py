"""Constraints and the objective of a problem.

A `ProblemConstraint` is a concept with a real table: after each solve it holds
one row per constraint instance with its conflict membership and shadow price,
so the solver's findings can be queried like any other fact.
"""

from __future__ import annotations

from typing import Any

from tolvin_duckdb.concept import Concept
from tolvin_duckdb.types import Float, Integer, resolve_sql_type


def _property_class() -> Any:
    from tolvin_duckdb.relationship import Property

    return Property


def _constraint_name(problem: Any, name: Any) -> Any:
    if name:
        return name[0] if isinstance(name, list) else name
    counter = getattr(problem, "_constraint_counter", 0) + 1
    problem._constraint_counter = counter
    return "Constraint_" + str(counter)


class ProblemConstraint(Concept):
    """One constraint expression with its instance keys and filters."""

    def __init__(
        self,
        problem: Any,
        constraint_expr: Any,
        name: Any = None,
        keyed_by: Any = None,
        default_filters: Any = None,
    ) -> None:
        self.problem = problem
        self.constraint_expr = constraint_expr
        self.keyed_by = keyed_by if keyed_by else {}
        self.default_filters = default_filters if default_filters else []
        name = _constraint_name(problem, name)
        model = problem.model
        super().__init__(model, name, identify_by=self.keyed_by, sync=False)

        property_cls = _property_class()
        result_properties = []
        for role, value_type in (("in_conflict", Integer), ("shadow_price", Float)):
            prop = property_cls(
                model,
                "{Concept:" + name + "} has {Primitive:" + value_type.name + ":" + role + "}",
                column_name=role,
            )
            prop.name = role
            prop.target_type = value_type
            self.properties[role] = prop
            result_properties.append(prop)

        # The result columns are made with the table, in one statement; the properties' own schema steps
        # then find them there.
        self._columns_with_table = [(prop.column_name, resolve_sql_type(prop.target_type)) for prop in result_properties]
        self._sync_schema()
        # Property schema steps act only on a synced concept: open that window just
        # long enough to give this table its columns, then close it again.
        self._synced = True
        try:
            for prop in result_properties:
                prop._sync_schema(self)
            for key in self.keyed_by:
                key_prop = self.properties.get(key)
                if key_prop is not None:
                    key_prop._sync_schema(self)
        finally:
            self._synced = False

    @property
    def shadow_price(self) -> Any:
        # Binding the shadow-price property stores its reference here, so on a
        # fresh constraint this reads as a queryable property reference.
        return self.__dict__.get("shadow_price", 0.0)

    @shadow_price.setter
    def shadow_price(self, value: Any) -> None:
        self.__dict__["shadow_price"] = value


class ProblemObjective:
    """The single goal of a problem: an expression and the sense in which to optimise it."""

    def __init__(self, problem: Any, objective_expr: Any, name: Any = None, sense: str = "minimize") -> None:
        self.problem = problem
        self.objective_expr = objective_expr
        self.name = name
        self.sense = sense
