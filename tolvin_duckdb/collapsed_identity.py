"""Links cannot name an entity whose identity has several keys, one of them named "id".

A link (a reference column, a bridge row, a value bridge row) names an entity by one key column. An
identity of several keys gets a generated text column "id" that holds all of them, unless one of the keys
is itself named "id": the table then has no column holding the whole identity, and a link would store the
first key alone. Two entities that share it would read back each other's links without an error. A concept
with two parents keyed "id" and another name gets such an identity without declaring it. Links to and
from such a concept are refused where they are declared, before anything is stored.
"""
from __future__ import annotations

from typing import Any, Iterable, Optional

from tolvin_duckdb.expression import concept_ancestors
from tolvin_duckdb.relationship_bridges import concept_descendants


def collapsed_identity_keys(concept: Any) -> Optional[list]:
    """The concept's identity keys when there are several and one is named "id"; None otherwise."""
    scheme = getattr(concept, "get_identity_scheme", None)
    if scheme is None:
        return None
    keys = list(scheme())
    return keys if len(keys) > 1 and "id" in keys else None


def is_link(member: Any) -> bool:
    """Whether a member stores keys of entities: a reference, a relationship to a concept or to values."""
    return bool(getattr(member, "target_concept_name", None) or getattr(member, "is_primitive_valued", False))


def _with_descendants(concepts: Iterable[Any]) -> list:
    found, seen = [], set()
    for concept in concepts:
        if concept is None:
            continue
        for member in [concept, *concept_descendants(concept)]:
            if id(member) not in seen:
                seen.add(id(member))
                found.append(member)
    return found


def message(concept: Any, keys: list, relation_name: Any) -> str:
    name = repr(concept._concept_name)
    return (
        "Relationship " + repr(str(relation_name)) + " links entities of " + name + ", whose identity has the "
        "keys " + repr(tuple(keys)) + ", one of them named 'id': its table has no column that holds the whole "
        "identity, so a link would store the key " + repr(keys[0]) + " alone and two entities sharing it would "
        "read back each other's links. Give " + name + " an identity of its own with one key (identify_by on "
        "the concept), or name none of its keys 'id' (its table then gets a generated 'id' column holding the "
        "whole identity)."
    )


def refuse_collapsed_ends(relation_name: Any, ends: Iterable[Any]) -> None:
    """Raise ValueError when an end concept, or a subtype of one, has an identity a link cannot hold."""
    for concept in _with_descendants(ends):
        keys = collapsed_identity_keys(concept)
        if keys is not None:
            raise ValueError(message(concept, keys, relation_name))


def refuse_new_concept_with_collapsed_identity(concept: Any) -> None:
    """Raise ValueError when a concept being declared gets such an identity and an end of a link already.

    Its links are those it inherits, and those declared towards it or towards one of its ancestors.
    """
    keys = collapsed_identity_keys(concept)
    if keys is None:
        return
    names = {concept._concept_name} | {parent._concept_name for parent in concept_ancestors(concept)}
    for member_name, member in concept.properties.items():
        if is_link(member):
            raise ValueError(message(concept, keys, getattr(member, "name", None) or member_name))
    for other in list(concept.model._concepts.values()):
        for member_name, member in list(other.properties.items()):
            if getattr(member, "target_concept_name", None) in names:
                raise ValueError(message(concept, keys, getattr(member, "name", None) or member_name))
