"""Refusal of a one-time write into a relation that a Datalog rule already heads.

Every evaluation recomputes a rule-headed relation from its rules alone, so rows
written into it any other way would vanish at the next statement.
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.expression import PropertyReferenceCall
from tolvin_duckdb.query_define_support import relation_of

_CONFLICT_MESSAGE = (
    "An unconditional define() (no .where()) can't safely write to {kind} '{name}' -- it already "
    "has a registered where(...).define(...) rule. Marlo's Datalog engine fully recomputes a "
    "rule-headed relation's contents from its own rule set on every evaluation pass (which fires "
    "on nearly every subsequent statement), silently discarding anything written any other way, "
    "including this call -- so an unconditional define() here would appear to succeed and then "
    "vanish. Use model.define_facts(...) instead: it expresses these facts as their own rule, "
    "which correctly unions with the existing one for '{name}' rather than losing to it."
)


def _consequence_relation_identity(consequence: Any) -> tuple | None:
    """("property" | "relationship", identity of the relation object), or None when unchecked."""
    if isinstance(consequence, PropertyReferenceCall):
        return ("property", id(relation_of(consequence)))
    if type(consequence).__name__ == "RelationshipCall":
        return ("relationship", id(consequence.rel))
    return None


def _relation_name(consequence: Any) -> Any:
    rel = getattr(consequence, "rel", None)
    if rel is not None:
        return rel.name
    return getattr(relation_of(consequence), "name", "?")


def check_no_conflicting_rule(model: Any, consequence: Any) -> None:
    key = _consequence_relation_identity(consequence)
    if key is None:
        return None
    for rule in getattr(model, "datalog_rules", None) or []:
        for existing in getattr(rule, "consequences", None) or []:
            found = _consequence_relation_identity(existing)
            # By the relation object alone: one relationship is headed as `a.rel(b)` (a property
            # call) by one rule and written as `Rel(a, b)` (a relationship call) by another.
            if found is not None and found[1] == key[1]:
                kind = "relationship" if key[0] == "relationship" else "property"
                raise ValueError(
                    _CONFLICT_MESSAGE.format(kind=kind, name=_relation_name(consequence))
                )
    return None
