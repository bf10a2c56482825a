"""Handles the model gives back for rules and requirements, and model-bound enumerations.

A `RuleBuilder` is a body-less definition waiting in the model's queue until
its `where` gives it a body or the next settle carries it out as it stands. A
`RequirementWrapper` lets a registered requirement be narrowed after the fact.

A class declared on a model's `Enum` base becomes a concept with one row per
member; each member attribute then stands for that member's entity in queries
and rules. The module's own `Enum` has no model: only the `BoundEnum` subclass
that every model makes for itself can declare anything.
"""
from __future__ import annotations

from typing import Any, Iterator

from tolvin_duckdb.locked_fetch import fetch_all

# Names of the bases themselves: they are created as plain classes and
# collect no members.
_BASE_NAMES = ("Enum", "BoundEnum")


class EnumMeta(type):
    def __new__(mcls, name: str, bases: tuple, namespace: dict) -> "EnumMeta":
        if name in _BASE_NAMES:
            return super().__new__(mcls, name, bases, namespace)
        members = {
            key: value
            for key, value in namespace.items()
            if not key.startswith("_") and isinstance(value, (int, str))
        }
        namespace["_members"] = EnumMeta.get_members_dict(bases, members)
        return super().__new__(mcls, name, bases, namespace)

    @staticmethod
    def get_members_dict(bases: tuple, members: dict) -> dict:
        # Inherited values win over same-named ones of the class itself.
        for base in bases:
            if hasattr(base, "_members"):
                members.update(base._members)
        return members

    def __getattr__(cls, name: str) -> Any:
        members = type.__getattribute__(cls, "_members")
        if name in members:
            return cls._concept.lookup(id=members[name])
        concept = type.__getattribute__(cls, "_concept")
        if concept is not None:
            return getattr(concept, name)
        raise AttributeError(f"Enum {cls.__name__} has no attribute {name}")

    def __iter__(cls) -> Iterator[Any]:
        for member_name in cls._members:
            yield getattr(cls, member_name)

    def __str__(cls) -> str:
        return cls._concept._concept_name

    def __repr__(cls) -> str:
        return cls._concept._concept_name

    def __format__(cls, format_spec: str) -> str:
        concept = cls._concept
        if concept is None:
            # object.__format__ would quietly print "None" into a declaration text.
            raise AttributeError(f"Enum {cls.__name__} has no concept to format")
        return concept.__format__(format_spec)


class Enum(metaclass=EnumMeta):
    _model: Any = None
    _concept: Any = None
    _members: dict = {}

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if cls.__name__ == "BoundEnum":
            return
        model = cls._model
        declare_concept = model.Concept
        # Deferred: the types and SQL helpers import the model side of the package.
        from tolvin_duckdb.concept_sql_text import sql_text_helpers
        from tolvin_duckdb.types import Integer, String

        quote_identifier = sql_text_helpers()[0]

        concept = declare_concept(cls.__name__, identify_by={"id": Integer})
        concept.name = model.Property(f"{concept:} has {String:name}")
        cls._concept = concept
        table = quote_identifier(concept.table_name)
        model.con.execute(
            f"CREATE TABLE IF NOT EXISTS {table} (id INTEGER PRIMARY KEY, name VARCHAR)"
        )
        for member_name, value in cls._members.items():
            model.con.execute(
                f"INSERT OR IGNORE INTO {table} (id, name) VALUES (?, ?)",
                [value, member_name],
            )
            setattr(cls, member_name, concept.lookup(id=value))

    @classmethod
    def lookup(cls, value: Any) -> Any:
        if isinstance(value, str) and value in cls._members:
            return cls._concept.lookup(id=cls._members[value])
        return cls._concept.lookup(name=value)


class RuleBuilder:
    """Rule heads queued on the model until `where` gives them a body or the model settles."""

    def __init__(self, model: Any, consequences: tuple) -> None:
        self.model = model
        self.consequences = consequences
        # Set when `define` loaded the call at once instead of leaving it queued.
        self.applied = False
        model._pending_rules.append(self)

    def where(self, *filters: Any) -> Any:
        if getattr(self, "_written_at_define", False) and filters:
            raise ValueError(
                "These heads name no variable, so define() wrote them as facts when it ran; a "
                "condition attached afterwards would not hold them back. To make them conditional, "
                "state the condition first: model.where(...).define(...)."
            )
        if getattr(self, "applied", False):
            raise ValueError(
                "model.define(...) with DataFrame columns is loaded when it is defined, so "
                ".where(...) cannot narrow it: filter the DataFrame first and define the rows "
                "that remain."
            )
        from tolvin_duckdb.model_membership import refuse_other_models
        from tolvin_duckdb.query import Query

        # Off the queue first: refused, the heads must not be written later without their condition.
        self.dequeue()
        refuse_other_models(self.model, filters, "where")
        Query(self.model, list(filters)).define(*self.consequences)
        return self.model

    def dequeue(self) -> None:
        """Take these heads off the model's queue (they get a body, or are written at once)."""
        pending = self.model._pending_rules
        for index, builder in enumerate(pending):
            if builder is self:
                del pending[index]
                break


class RequirementWrapper:
    """Handle of a registered requirement; `where` narrows the very record the model checks."""

    def __init__(self, model: Any, req_tuple: tuple) -> None:
        self.model = model
        self.req_tuple = req_tuple

    def require(self, arg1: Any, arg2: Any = None, name: Any = None) -> Any:
        return self.model.require(arg1, arg2, name)

    def where(self, *filters: Any) -> "RequirementWrapper":
        from tolvin_duckdb.model_requirements import UnjoinedRequirementError, build_violation_sql
        from tolvin_duckdb.query import Query, refuse_parameters

        refuse_parameters(filters, "A requirement")
        name, condition, violation_query = self.req_tuple
        if not isinstance(violation_query, Query):
            return self
        if "_original_filters" not in vars(violation_query):
            # The filters as `require` left them: the negated condition is the last of these, and
            # readers of the condition (the logic-constraint losses) find it here after narrowing.
            violation_query._original_filters = list(violation_query.filters)
        violation_query.filters.extend(filters)
        # The prescriptive reasoner reads these in preference to `filters`.
        violation_query._prescriptive_filters = list(violation_query.filters)
        # A condition over aggregates keeps an empty violation query that only carries the filters:
        # its check is the grouped one those filters scope, not that query.
        try:
            if condition is None:
                violation_sql = violation_query.to_sql()
            else:
                violation_sql = build_violation_sql(self.model, condition, violation_query)[0]
        except UnjoinedRequirementError:
            # Not yet joined into one group: a later `where` may join it, and the check says
            # what is missing if none does.
            self.model.constraints.pop(name, None)
            return self
        self.model.constraints[name] = violation_sql
        try:
            fetch_all(self.model.con, "SELECT marlo_register_constraint(?, ?)", [name, violation_sql])
        except Exception:
            # The stored SQL marked the schema dirty: the next full catalog sync
            # registers the constraint again.
            pass
        return self


def _plain(obj: Any, name: str) -> Any:
    # Expression nodes answer unknown attributes by building new nodes; read
    # only what the object itself stores.
    stored = getattr(obj, "__dict__", None)
    if isinstance(stored, dict):
        return stored.get(name)
    return None


def has_dataframe_wrapper(expr: Any) -> bool:
    """Whether an expression tree holds DataFrame-backed data anywhere."""
    if expr is None:
        return False
    import pandas as pd

    if isinstance(expr, (pd.Series, pd.DataFrame)):
        return True
    if _plain(expr, "wrapper") is not None:
        return True
    if isinstance(expr, (list, tuple)):
        return any(has_dataframe_wrapper(item) for item in expr)
    if isinstance(expr, dict):
        return any(has_dataframe_wrapper(value) for value in expr.values())
    kind = type(expr).__name__
    if kind in ("ConceptReference", "Variable"):
        return has_dataframe_wrapper(_plain(expr, "lookup_fields") or {})
    if kind == "EntityCreation":
        return has_dataframe_wrapper(_plain(expr, "_properties") or {})
    if kind == "PropertyReferenceCall":
        prop_ref = _plain(expr, "prop_ref")
        return has_dataframe_wrapper(_plain(expr, "target")) or has_dataframe_wrapper(
            _plain(prop_ref, "concept_ref")
        )
    if kind == "RelationshipCall":
        return has_dataframe_wrapper(list(_plain(expr, "args") or ()))
    if kind == "Expression":
        return has_dataframe_wrapper(_plain(expr, "left")) or has_dataframe_wrapper(
            _plain(expr, "right")
        )
    return False
