"""A rule head's ends must be entities of the concepts its relation is declared between.

A link stores bare keys: an entity of another concept given as an end would be stored as a key
that names whichever entity of the declared concept has it, or none. A subtype of the declared
concept is one of its entities, and so is a member of a declared concept union.
"""
from __future__ import annotations

import functools
from typing import Any, Iterator, Optional

from tolvin_duckdb.expression import concept_ancestors
from tolvin_duckdb.loader_helpers import PLAIN_VALUE_TYPES

# On a relationship a graph reads as its edges' source or target: the names of those graphs' node
# concepts. A graph may read a model's shared "Edge" whose ends were declared towards another
# concept than its own nodes; its edges' ends are then entities of its node concept.
GRAPH_NODE_CONCEPTS = "_graph_node_concepts"


def note_graph_ends(relations: Any, node_concept: Any) -> None:
    """Record that a graph over `node_concept` reads `relations` (its edge ends) as links to its nodes."""
    name = getattr(node_concept, "_concept_name", None)
    for relation in relations:
        relation = getattr(relation, "prop_obj", relation)
        if relation is not None and isinstance(name, str):
            vars(relation).setdefault(GRAPH_NODE_CONCEPTS, set()).add(name)


def _descends_from(concept: Any, ancestor_name: str) -> bool:
    return any(
        getattr(current, "_concept_name", None) == ancestor_name
        for current in (concept, *concept_ancestors(concept))
    )


def _fits(model: Any, given: Any, declared_name: str) -> bool:
    if _descends_from(given, declared_name):
        return True
    if (getattr(model, "_concepts", None) or {}).get(declared_name) is None:
        # A name the model does not know (a primitive type, a concept declared elsewhere): not checked here.
        return True
    members = union_members(model, declared_name)
    return bool(members) and getattr(given, "_concept_name", None) in members


def union_members(model: Any, concept_name: Any) -> Optional[dict]:
    """The member map of the model's concept union named `concept_name`; None when it names no union."""
    declared = (getattr(model, "_concepts", None) or {}).get(concept_name) if isinstance(concept_name, str) else None
    if declared is None or not getattr(declared, "_is_concept_union", False):
        return None
    return getattr(declared, "_union_members", None) or {}


@functools.cache
def _concept_helpers() -> tuple:
    # Taken at the first check: the concept module imports this one.
    from tolvin_duckdb.concept import Concept
    from tolvin_duckdb.loader_helpers import get_concept_class

    return Concept, get_concept_class


def _end_concept(var: Any) -> Optional[Any]:
    if var is None:
        return None
    concept_class, get_concept_class = _concept_helpers()
    concept = get_concept_class(var)
    return concept if isinstance(concept, concept_class) else None


def _relation_named(concept: Any, name: Any) -> Any:
    """The relation `name` of a concept or of a concept it extends directly; None when there is none."""
    for owner in (concept, *(getattr(concept, "extends", None) or ())):
        rel = (getattr(owner, "properties", None) or {}).get(name)
        if rel is not None:
            return rel
    return None


def _declared_ends(rel: Any, count: int) -> list:
    """For a call with `count` ends: each end's wording in messages and the concept it is declared as.

    Empty when the call gives a relation of three ends some other number of them: what it links is
    not known here.
    """
    names = [name for name, _role in getattr(rel, "concepts_and_roles", None) or ()]
    if count > 2 or len(names) > 2:
        if len(names) != count:
            return []
        middle = ["middle end"] if count == 3 else ["end " + str(i) for i in range(2, count)]
        return list(zip(["source", *middle, "target"], names))
    return [("source", getattr(rel, "source_concept_name", None)), ("target", getattr(rel, "target_concept_name", None))]


def declared_end_count(rel: Any) -> int:
    """How many concept ends a call of `rel` may give: its concepts, two at least."""
    return max(2, len(getattr(rel, "concepts_and_roles", None) or ()))


def extra_ends_message(rel: Any, count: int) -> Optional[str]:
    """The refusal of a call giving `count` ends to a link between concepts that has fewer; None when it fits.

    Relations that also carry a value or index values take more arguments than concepts and are not judged here.
    """
    valued = any(
        getattr(rel, attr, None) for attr in ("value_type", "target_type", "extra_primitive_roles")
    )
    if not getattr(rel, "is_concept_to_concept", False) or valued or count <= declared_end_count(rel):
        return None
    name, ends = str(getattr(rel, "name", rel)), declared_end_count(rel)
    return (
        f"relationship {name!r} relates {ends} concepts, so it takes at most {ends} ends; it was called with "
        f"{count}, and the ends after the {ends}th would be dropped. Give it {ends} ends, or declare it with "
        f"{count} concepts in its reading"
    )


def _missing_ends_message(rel: Any, count: int) -> Optional[str]:
    """The refusal of a head giving a relationship of three or more concepts fewer ends; None when it fits.

    A bridge row needs every end: a read may leave one out, a written link may not.
    """
    names = [str(name) for name, _role in getattr(rel, "concepts_and_roles", None) or ()]
    if len(names) <= 2 or count >= len(names) or not getattr(rel, "is_concept_to_concept", False):
        return None
    name = str(getattr(rel, "name", rel))
    return (
        f"relationship {name!r} relates {len(names)} concepts ({', '.join(names)}), so a fact or rule head gives "
        f"all {len(names)} ends, {names[0]}.{name}(source, middle, target); it was given {count}"
    )


def head_ends(consequences: Any, relations: Optional[dict] = None) -> Iterator[tuple[Any, list]]:
    """Each link among `consequences` as its relation and its ends: (wording, declared concept name, given end).

    Takes property and relationship calls of two or three ends, and links asserted on a creation
    (`Doc.new(...).owner(org)`, for a relationship or a property) or given as its fields
    (`Doc.new(did=1, owner=org)`).
    """
    from tolvin_duckdb.query_define_property import head_parts

    for cons in consequences:
        kind = type(cons).__name__
        if kind == "EntityCreation":
            yield from _field_ends(cons, {} if relations is None else relations)
            continue
        if kind in ("RelationshipFact", "PropertyFact"):
            creation = cons._source if kind == "RelationshipFact" else cons.entity_creation
            name = cons.relationship_name if kind == "RelationshipFact" else cons.property_name
            rel = _relation_named(getattr(creation, "_concept", None), name)
            given = [creation, cons._target if kind == "RelationshipFact" else cons.value]
        else:
            parts = head_parts(cons)
            if parts is None:
                continue
            rel, given = parts.prop, parts.ends()
            count = len(cons.args) if kind == "RelationshipCall" else len(given)
            message = extra_ends_message(rel, count) or _missing_ends_message(rel, count)
            if message:
                raise ValueError("define(): " + message + ".")
        declared = _declared_ends(rel, len(given)) if rel is not None else []
        if declared:
            yield rel, [(wording, name, var) for (wording, name), var in zip(declared, given)]


def _field_ends(creation: Any, relations: dict) -> Iterator[tuple[Any, list]]:
    """The links a creation's fields make; `relations` keeps each (concept, field)'s relation and ends
    across the creations of one call."""
    concept = getattr(creation, "_concept", None)
    for field, value in (getattr(creation, "_properties", None) or {}).items():
        found = relations.get((id(concept), field))
        if found is None:
            rel = _relation_named(concept, field)
            found = relations[(id(concept), field)] = (rel, _declared_ends(rel, 2) if rel is not None else [])
        rel, declared = found
        if declared:
            yield rel, [(wording, name, var) for (wording, name), var in zip(declared, [creation, value])]




def refuse_foreign_concepts_in_heads(model: Any, consequences: Any, unions: bool = True) -> None:
    """Raise ValueError for a head whose end is an entity of a concept the relation is not declared to.

    `unions=False` leaves ends declared as a concept union to a caller that checks their members itself.
    """
    concepts = getattr(model, "_concepts", None) or {}
    # A load asks the same few questions of thousands of facts: each (declared, given) pair is decided once.
    fitting: dict = {}
    for rel, ends in head_ends(consequences, {}):
        for end, declared_name, var in ends:
            if type(var) in PLAIN_VALUE_TYPES or not isinstance(declared_name, str) or concepts.get(declared_name) is None:
                # A plain value is no entity; a name the model does not know (a primitive type) is not checked here.
                continue
            given = _end_concept(var)
            if given is None:
                continue
            fits = fitting.get((declared_name, id(given)))
            if fits is None:
                fits = fitting[(declared_name, id(given))] = _fits(model, given, declared_name)
            if fits:
                continue
            if given._concept_name in (getattr(rel, GRAPH_NODE_CONCEPTS, None) or ()):
                continue
            if not unions and _member_hint(model, declared_name):
                continue
            kind = "property" if type(rel).__name__ == "Property" else "relationship"
            name = str(getattr(rel, "name", "?"))
            raise ValueError(
                "define(): the " + end + " of " + kind + " '" + name + "' is declared as " + declared_name
                + ", but it is given an entity of " + str(given._concept_name) + ", which is neither "
                + declared_name + " nor one of its subtypes" + _member_hint(model, declared_name)
                + ". Give '" + name + "' a " + declared_name + " there, or declare it towards "
                + str(given._concept_name) + "."
            )


def _member_hint(model: Any, declared_name: str) -> str:
    members = union_members(model, declared_name)
    if members:
        return " (nor a member of the union: " + ", ".join(sorted(members)) + ")"
    return ""
