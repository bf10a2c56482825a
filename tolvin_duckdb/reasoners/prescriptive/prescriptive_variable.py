"""Decision variables: one solver variable per instance of a base concept.

A `ProblemVariable` is itself a concept whose rows are the variable's instances
(key, reduced cost, basis status), so queries can navigate from a variable to the
concept it varies. Its solved values live in a second, catalog-only solution
concept that `ProblemVariableValuesExpression` reads inside queries.
"""

from __future__ import annotations

from typing import Any, Callable

from tolvin_duckdb.concept import Concept
from tolvin_duckdb.expression import Expression, PropertyReference
from tolvin_duckdb.property import ForeignKey
from tolvin_duckdb.types import Float, String

_REGISTER_CONCEPT = "SELECT marlo_register_concept(?, ?, ?, ?);"
_REGISTER_RELATIONSHIP = "SELECT marlo_register_relationship(?, ?, ?, ?);"
_REGISTER_PROPERTY = "SELECT marlo_register_property(?, ?, ?);"

SOLUTION_TABLE_PREFIX = "marlo_sol_"


def _property_class() -> Any:
    from tolvin_duckdb.relationship import Property

    return Property


class ProblemVariableValuesExpression(Expression):
    """Binds `value_ref` to the solved value of `var` in solution `sol_index`, per instance."""

    def __init__(self, var: Any, sol_index: Any, value_ref: Any) -> None:
        super().__init__(var, "marlo_values", value_ref)
        self.sol_index = sol_index


class ProblemVariable(Concept):
    """The decision variable standing for `prop_ref` on every selected row of `base_concept`."""

    def __init__(
        self,
        problem: Any,
        name: str,
        base_concept: Any,
        prop_ref: Any,
        var_type: str = "cont",
        lower: Any = None,
        upper: Any = None,
        where: Any = None,
        name_keys: Any = None,
        populate: bool = True,
    ) -> None:
        self.problem = problem
        self.base_concept = base_concept
        self.prop_ref = prop_ref
        self.var_type = var_type
        self.lower = lower
        self.upper = upper
        self.where = where
        self.name_keys = name_keys
        self.populate = populate
        self.solved_values: dict = {}
        self.temp_table_name = SOLUTION_TABLE_PREFIX + name.lower()

        model = problem.model
        # Not synced: the variable's table is made by the write-back after a solve.
        super().__init__(model, name, sync=False)

        base_name = base_concept._concept_name
        link_name = base_name.lower()
        property_cls = _property_class()
        link = property_cls(
            model,
            "{Concept:" + name + "} has {Concept:" + base_name + "}",
            column_name="id",
            mapped_to=ForeignKey("id"),
        )
        link.name = link_name
        link.is_concept_to_concept = True
        self.properties[link_name] = link
        setattr(self, link_name, PropertyReference(self, link_name, link))

        con = model.con
        # Registration may be refused (no extension, a name clash); the variable
        # stays usable and the next full catalog sync registers it again.
        try:
            con.execute(_REGISTER_CONCEPT, (name, self.table_name, "id", "")).fetchall()
            con.execute(_REGISTER_RELATIONSHIP, (name, link_name, base_name, "FK:id")).fetchall()
        except Exception:
            pass

        hook = _solution_concept_hook(model, base_concept, self.temp_table_name)
        self._register_sol_concept = hook
        if not hasattr(model, "_extra_catalog_syncs"):
            model._extra_catalog_syncs = []
        model._extra_catalog_syncs.append(hook)
        try:
            hook()
        except Exception:
            pass

        for role, value_type in (("reduced_cost", Float), ("basis_status", String)):
            prop = property_cls(
                model,
                "{Concept:" + name + "} has {Primitive:" + value_type.name + ":" + role + "}",
                column_name=role,
            )
            prop.name = role
            prop.target_type = value_type
            self.properties[role] = prop

        try:
            con.execute(_REGISTER_PROPERTY, (name, "reduced_cost", "reduced_cost")).fetchall()
            con.execute(_REGISTER_PROPERTY, (name, "basis_status", "basis_status")).fetchall()
        except Exception:
            pass

    def __repr__(self) -> str:
        from tolvin_duckdb.text_forms import call_text

        fields = vars(self)
        return call_text(
            type(self).__name__,
            str(fields.get("_concept_name")),
            fields.get("prop_ref"),
            type=fields.get("var_type"),
            lower=fields.get("lower"),
            upper=fields.get("upper"),
            where=fields.get("where"),
        )

    def values(self, sol_index: Any, value_ref: Any) -> ProblemVariableValuesExpression:
        """A query filter binding `value_ref` to this variable's value in solution `sol_index`."""
        return ProblemVariableValuesExpression(self, sol_index, value_ref)


def _solution_concept_hook(model: Any, base_concept: Any, solution_name: str) -> Callable[[], None]:
    base_name = base_concept._concept_name

    def _register_sol_concept() -> None:
        # The solution concept exists only in the engine's catalog, so every
        # catalog clear must be followed by this call; it guards nothing itself.
        con = model.con
        con.execute(_REGISTER_CONCEPT, (solution_name, solution_name, "key_id", "")).fetchall()
        con.execute(
            _REGISTER_RELATIONSHIP,
            (solution_name, base_name.lower(), base_name, "FK:key_id"),
        ).fetchall()

    return _register_sol_concept
