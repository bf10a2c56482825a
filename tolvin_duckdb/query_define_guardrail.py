"""Refusal of a one-time write into a relation that a Datalog rule heads, in either order.

Every evaluation recomputes a rule-headed relation from its rules alone, so rows
written into it any other way would vanish at the next statement: a one-time write
into a relation a rule already heads is refused, and so is a rule over a relation
that one-time writes have already filled.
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


_FACTS_FIRST_MESSAGE = (
    "A where(...).define(...) rule can't head {kind} '{name}' -- facts were already written into it "
    "by an unconditional define() (no .where()). Marlo's Datalog engine recomputes a rule-headed "
    "relation's contents from its own rule set on every evaluation pass, so the rule's first "
    "evaluation would silently discard those facts. Write them with model.define_facts(...) instead: "
    "it expresses the facts as their own rule, which unions with this one for '{name}'."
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


def record_fact_relations(model: Any, consequences: Any) -> None:
    """Remember the relations that one-time writes have filled, for check_no_facts_in_rule_head, and the facts
    written into each, for written_facts_of."""
    written = model.__dict__.setdefault("_fact_written_relations", {})
    facts = model.__dict__.setdefault("_fact_written_consequences", {})
    for consequence in consequences:
        key = _consequence_relation_identity(consequence)
        if key is not None:
            written[key[1]] = (key[0], _relation_name(consequence))
            facts.setdefault(key[1], []).append(consequence)


def heads_a_rule(model: Any, consequence: Any) -> bool:
    """Whether a registered rule already heads the relation `consequence` writes."""
    key = _consequence_relation_identity(consequence)
    if key is None:
        return False
    for rule in getattr(model, "datalog_rules", None) or []:
        for existing in getattr(rule, "consequences", None) or []:
            found = _consequence_relation_identity(existing)
            if found is not None and found[1] == key[1]:
                return True
    return False


def written_facts_of(model: Any, consequence: Any) -> list:
    """The facts one-time writes put into the relation `consequence` writes, taken off the record: once a
    rule heads the relation, every evaluation rebuilds it from its rules, so they must become rules too."""
    key = _consequence_relation_identity(consequence)
    if key is None:
        return []
    return (model.__dict__.get("_fact_written_consequences") or {}).pop(key[1], [])


def check_no_facts_in_rule_head(model: Any, consequences: Any) -> None:
    """Refuse a rule whose head relation already holds facts that one-time writes put there."""
    written = model.__dict__.get("_fact_written_relations") or {}
    for consequence in consequences:
        key = _consequence_relation_identity(consequence)
        if key is not None and key[1] in written:
            kind, name = written[key[1]]
            raise ValueError(_FACTS_FIRST_MESSAGE.format(
                kind="relationship" if kind == "relationship" else "property", name=name
            ))
