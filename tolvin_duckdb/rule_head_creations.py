"""Rule heads that link an entity the same head creates.

`where(body).define(Doc.owner(Doc.new(did=8), org))` and `Doc.new(did=8).owner(org)` state two
things: the entity exists, and it has the link. The engine's heads are either a creation or a
link, so such a head becomes two rules over the same body: the creation `Doc.new(did=8)`, and
the link on the created entity named by its identity, `Doc.owner(Doc.lookup(did=8), org)`.
The link rule reads the entity table, so it is evaluated after the entities are in.

A recorded fact `Doc.new(did=8, tags="x")` whose field is kept in a bridge table is split the
same way: the engine's creation head writes the entity's own table only.
"""
from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb.concept_helpers import EntityCreation, PropertyFact, RelationshipFact
from tolvin_duckdb.expression import RelationshipCall


def _identity_of(head: Any, creation: EntityCreation) -> dict:
    """The creation's identity fields and their values, which name the created entity in the link rule."""
    from tolvin_duckdb.compiler.utils import get_pk_column

    concept = creation._concept
    fields = creation._properties
    names = list(concept.identify_by or {}) or [get_pk_column(concept)]
    if all(name in fields for name in names):
        return {name: fields[name] for name in names}
    name = str(concept._concept_name)
    raise ValueError(
        "The rule head " + _shown(head) + " links the entity it creates, " + _shown(creation) + ", "
        "which does not give " + name + "'s identity (" + ", ".join(names) + "), so the link cannot name "
        "the created entity. Give the identity in new(...), or create the " + name + " entities in one "
        "rule and state the link in another on " + name + ".lookup(...)."
    )


def _shown(node: Any) -> str:
    if isinstance(node, EntityCreation):
        shown = ", ".join(str(f) + "=" + format(v, "") for f, v in node._properties.items())
        return str(node._concept._concept_name) + ".new(" + shown + ")"
    if isinstance(node, RelationshipFact):
        return _shown(node._source) + "." + str(node.relationship_name) + "(...)"
    if isinstance(node, PropertyFact):
        return _shown(node.entity_creation) + "." + str(node.property_name) + "(...)"
    return format(node, "")


def _lookup(head: Any, creation: EntityCreation) -> Any:
    return creation._concept.lookup(**_identity_of(head, creation))


def _split_one(head: Any) -> Optional[list]:
    if isinstance(head, RelationshipCall):
        created = [arg for arg in head.args if isinstance(arg, EntityCreation)]
        if not created:
            return None
        ends = tuple(_lookup(head, arg) if isinstance(arg, EntityCreation) else arg for arg in head.args)
        link = RelationshipCall(head.rel, ends)
        link.is_optional = head.is_optional
        return [(creation,) for creation in created] + [(link,)]
    if isinstance(head, RelationshipFact) and isinstance(head._source, EntityCreation):
        source = _lookup(head, head._source)
        return [(head._source,), (getattr(source, head.relationship_name)(head._target),)]
    if isinstance(head, PropertyFact):
        source = _lookup(head, head.entity_creation)
        return [(head.entity_creation,), (getattr(source, head.property_name)(head.value),)]
    return None


def split_created_ends(consequences: tuple) -> list:
    """The rules to register for `consequences`: one per head group, a created end split off.

    A fact listed together with its own creation (`define(e, e.p(v))`) stays as given.
    """
    if len(consequences) != 1:
        return [consequences]
    return _split_one(consequences[0]) or [consequences]


def split_bridge_fields(creation: Any) -> Optional[list]:
    """A recorded creation whose fields include bridge-kept ones, as its heads: the creation with the
    fields of its own table, then one link per bridge field on the created entity; None otherwise."""
    from tolvin_duckdb.loader_entity import _attr, _field_property, _is_join_table

    if not isinstance(creation, EntityCreation):
        return None
    concept = creation._concept
    fields = creation._properties
    bridged = [f for f in fields if _is_join_table(_attr(_field_property(concept, f), "mapped_to"))]
    if not bridged:
        return None
    from tolvin_duckdb.compiler.utils import get_pk_column

    names = list(concept.identify_by or {}) or [get_pk_column(concept)]
    if not all(name in fields for name in names):
        name = str(concept._concept_name)
        raise ValueError(
            "model.define_facts(" + _shown(creation) + ") sets " + ", ".join(repr(str(f)) for f in bridged)
            + ", kept in a bridge table, which a recorded fact writes on the created " + name + " named by its "
            "identity (" + ", ".join(names) + "); this new(...) does not give it. Give the identity in "
            "new(...), or load the entity at once with model.define(...)."
        )
    source = _lookup(creation, creation)
    own = EntityCreation(concept, {f: v for f, v in fields.items() if f not in bridged})
    heads = [own]
    for field in bridged:
        value = fields[field]
        if isinstance(value, EntityCreation):
            # A new entity as the field's value is created by a head of its own, and linked by its identity.
            target = _lookup(creation, value)
            heads.extend(split_bridge_fields(value) or [value])
            value = target
        heads.append(getattr(source, str(field))(value))
    return heads
