"""Algebraic properties of binary relations, declared by the modeller for the engine.

A declaration is recorded on the relationship before it is sent, so a failed
registration is not lost: every full catalog synchronisation sends the recorded
names again.
"""

from __future__ import annotations

from tolvin_duckdb.locked_fetch import fetch_all
from tolvin_duckdb.relationship import Relationship

_NOT_A_RELATIONSHIP = "alglib relation properties can only be declared on Relationship types."


def _require_relationship(rel) -> None:
    if not isinstance(rel, Relationship):
        raise TypeError(_NOT_A_RELATIONSHIP)


def _register_property(rel: Relationship, prop: str) -> None:
    _require_relationship(rel)
    if not hasattr(rel, "_algebraic_properties"):
        rel._algebraic_properties = set()
    rel._algebraic_properties.add(prop)
    try:
        fetch_all(rel.model.con, "SELECT marlo_register_relationship_property(?, ?);", [rel.name, prop])
    except Exception:
        # The next full catalog synchronisation registers the recorded name again.
        pass


def symmetric(rel: Relationship) -> None:
    """Declares that the relation is symmetric (R(x, y) <=> R(y, x))."""
    _register_property(rel, "symmetric")


def transitive(rel: Relationship) -> None:
    """Declares that the relation is transitive (R(x, y) and R(y, z) => R(x, z))."""
    _register_property(rel, "transitive")


def reflexive(rel: Relationship) -> None:
    """Declares that the relation is reflexive (R(x, x) is true for every x)."""
    _register_property(rel, "reflexive")


def irreflexive(rel: Relationship) -> None:
    """Declares that the relation is irreflexive (R(x, x) is false)."""
    _register_property(rel, "irreflexive")


def antisymmetric(rel: Relationship) -> None:
    """Declares that the relation is antisymmetric (R(x, y) and R(y, x) => x = y)."""
    _register_property(rel, "antisymmetric")


def equivalence_relation(rel: Relationship) -> None:
    """Declares that the relation is an equivalence relation (reflexive, symmetric, and transitive)."""
    reflexive(rel)
    symmetric(rel)
    transitive(rel)


def max_cardinality(rel: Relationship, limit: int = 1) -> None:
    """Declares the maximum out-degree cardinality constraint on the relationship."""
    _require_relationship(rel)
    # Read only by the optimizer, which treats a bound of 1 as functional.
    rel._max_cardinality = limit
