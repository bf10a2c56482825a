"""Which stored rows hold a concept's entities by the keys of its current identity.

A concept's identity can be declared again with other key properties (calling its `identify_by` with
property references). The concept's table keeps its columns, but every reference column, bridge end and
value bridge that names one of its entities stores the old key value, and the engine joins those rows with
the new key from then on: they would stop matching without any error. The redeclaration is refused while
such rows exist; the tables are looked up here.
"""
from __future__ import annotations

from typing import Any, Iterator

from tolvin_duckdb.locked_fetch import fetch_one

__all__ = ["refuse_identity_change_over_stored_keys", "stored_key_holders"]


def _sharing(concept: Any) -> list:
    """The concept and those of its subtypes that have no identity of their own (they store its keys)."""
    from tolvin_duckdb.relationship_bridges import concept_descendants

    return [concept] + [sub for sub in concept_descendants(concept) if not getattr(sub, "identify_by", None)]


def _tables_of(model: Any, concept_name: Any) -> list:
    concept = model._concepts.get(concept_name) if concept_name else None
    return [] if concept is None else [c.table_name for c in _sharing(concept)]


def _candidates(concept: Any) -> Iterator[tuple]:
    """(table, column) of every place that can hold a key of `concept`."""
    from tolvin_duckdb.property import ForeignKey
    from tolvin_duckdb.relationship_bridges import JoinTable

    model = concept.model
    names = {c._concept_name for c in _sharing(concept)}
    seen: set = set()
    for owner in list(model._concepts.values()):
        for prop in list((getattr(owner, "properties", None) or {}).values()):
            if id(prop) in seen:
                continue
            seen.add(id(prop))
            source = getattr(prop, "source_concept_name", None)
            target = getattr(prop, "target_concept_name", None)
            mappings = [
                getattr(prop, "mapped_to", None),
                *(getattr(prop, "_concept_bridges", None) or {}).values(),
                *(getattr(prop, "_primitive_bridges", None) or {}).values(),
            ]
            for mapping in mappings:
                if isinstance(mapping, JoinTable):
                    if source in names:
                        yield mapping.table_name, mapping.source_key
                    if target in names:
                        yield mapping.table_name, mapping.target_key
                elif isinstance(mapping, ForeignKey):
                    # A relationship's column sits in its target's rows unless it is kept on the source.
                    in_target = type(prop).__name__ == "Relationship" and not getattr(prop, "fk_on_source", False)
                    holder, held = (target, source) if in_target else (source, target)
                    if held in names:
                        for table in _tables_of(model, holder):
                            yield table, mapping.column_name


def stored_key_holders(concept: Any) -> list:
    """"table.column" of each place holding a key of `concept` in at least one row, in model order."""
    from tolvin_duckdb.loader_helpers import quote_identifier

    found: list = []
    for table, column in _candidates(concept):
        place = str(table) + "." + str(column)
        if not table or not column or place in found:
            continue
        try:
            row = fetch_one(
                concept.model.con,
                "SELECT 1 FROM " + quote_identifier(table) + " WHERE " + quote_identifier(column)
                + " IS NOT NULL LIMIT 1",
            )
        except Exception:
            continue  # a table or column not created yet holds nothing
        if row is not None:
            found.append(place)
    return found


def refuse_identity_change_over_stored_keys(concept: Any, new_keys: list) -> None:
    """Raises when `new_keys` differ from the concept's identity keys while rows hold its entities by them."""
    old_keys = list(concept.get_identity_scheme()) or ["id"]
    if old_keys == list(new_keys):
        return
    holders = stored_key_holders(concept)
    if holders:
        raise ValueError(
            "Concept " + repr(concept._concept_name) + " is identified by " + ", ".join(old_keys) + ", and "
            + ", ".join(holders) + " already hold(s) its entities by those keys. Identifying it by "
            + ", ".join(new_keys) + " now would leave those rows naming keys the new identity does not have, "
            "so they would no longer match any entity. Declare the identity before storing links to the "
            "concept, or remove those links, change the identity and store them again."
        )
