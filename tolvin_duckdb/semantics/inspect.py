"""Read-only views of a model's schema, and resolution of language handles.

Nothing here runs SQL or changes the model: it reads the concept map and each
concept's identity scheme and `properties` map. A concept's `properties` holds
its value properties and its relationships to other concepts alike; only
`is_concept_to_concept` tells them apart, so every function below sorts by it.
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.concept import Concept
from tolvin_duckdb.concept_helpers import ConceptReference
from tolvin_duckdb.expression import PropertyReference
from tolvin_duckdb.relationship import Property, Relationship

__all__ = ["ModelSchema", "schema", "fields", "to_concept"]

# Marks "no default passed", so that None stays a usable default of `to_concept`.
_SENTINEL = object()


def _identity_names(concept: Any) -> list:
    # A subtype that declares no key of its own is keyed by its parent's key (its table's primary key),
    # so the inherited scheme is read, not only the concept's own declaration.
    scheme = getattr(concept, "identify_by", None)
    if not scheme and hasattr(concept, "get_identity_scheme"):
        scheme = concept.get_identity_scheme()
    if scheme:
        return list(scheme.keys())
    return ["id"]


def _split_entries(concept: Any) -> tuple[list, list]:
    """(value entries, concept-to-concept entries) of a concept, each in map order."""
    values: list = []
    links: list = []
    for name, entry in concept.properties.items():
        (links if entry.is_concept_to_concept else values).append((name, entry))
    return values, links


def _value_entry_names(concept: Any) -> list:
    return [name for name, _entry in _split_entries(concept)[0]]


class ModelSchema:
    """Overview of the model's concepts, properties, relationships, and data sources."""

    def __init__(self, model: Any) -> None:
        self.model = model

    def __getitem__(self, concept_name: Any) -> dict:
        concept = self.model.concept_index.get(concept_name)
        if concept is None:
            raise KeyError("Concept '" + str(concept_name) + "' not found in model.")
        return self._concept_to_dict(concept_name, concept)

    def _concept_to_dict(self, name: Any, concept: Any) -> dict:
        values, links = _split_entries(concept)
        return {
            "name": name,
            "identity": _identity_names(concept),
            "properties": {
                entry_name: {
                    "type": getattr(entry, "target_type", "Any"),
                    "column": getattr(entry, "column_name", None),
                }
                for entry_name, entry in values
            },
            "relationships": {
                entry_name: {
                    "target": entry.target_concept_name,
                    "inverse": getattr(entry, "inverse", None),
                }
                for entry_name, entry in links
            },
        }

    def to_dict(self) -> dict:
        return {
            "concepts": {
                name: self._concept_to_dict(name, concept)
                for name, concept in self.model.concept_index.items()
            }
        }

    def __repr__(self) -> str:
        lines = ["Model: " + str(self.model.name)]
        for name, concept in self.model.concept_index.items():
            values, links = _split_entries(concept)
            lines.append("  Concept: " + str(name))
            lines.append("    Identity: " + ", ".join(str(n) for n in _identity_names(concept)))
            if values:
                lines.append("    Properties: " + ", ".join(str(n) for n, _e in values))
            if links:
                lines.append("    Relationships: " + ", ".join(str(n) for n, _e in links))
        return "\n".join(lines)


def schema(model: Any) -> ModelSchema:
    """Returns the ModelSchema overview for a model instance."""
    return ModelSchema(model)


def _linked_target(entry: Any) -> Any:
    """The concept a concept-to-concept entry points at, or None."""
    if not entry.is_concept_to_concept or not entry.target_concept_name:
        return None
    return entry.model.concept_index.get(entry.target_concept_name)


def fields(rel: Any) -> tuple:
    """Returns a tuple of PropertyReference objects representing the fields of a relation."""
    if isinstance(rel, Concept):
        return tuple(getattr(rel, name) for name in _value_entry_names(rel))
    if isinstance(rel, ConceptReference):
        return tuple(getattr(rel, name) for name in _value_entry_names(rel.concept))
    if isinstance(rel, PropertyReference):
        target = _linked_target(rel.prop_obj)
        if target is None:
            return (rel,)
        return tuple(getattr(rel, name) for name in _value_entry_names(target))
    if isinstance(rel, (Property, Relationship)):
        target = _linked_target(rel)
        source = rel.model.concept_index.get(rel.source_concept_name) if target is not None else None
        if source is None:
            return (rel,)
        through = PropertyReference(source, rel.name, rel)
        return tuple(getattr(through, name) for name in _value_entry_names(target))
    return (rel,)


def _is_truthy(value: Any) -> bool:
    # Expression nodes refuse truth tests; one that is there counts as present.
    try:
        return bool(value)
    except TypeError:
        return True


def to_concept(obj: Any, default: Any = _SENTINEL) -> Any:
    """Resolves a DSL handle to its underlying Concept instance."""
    # Concepts and their references carry no `prop_obj`; asking them would send
    # the name through their column lookup, which may query the database.
    if not isinstance(obj, (Concept, ConceptReference)):
        prop = getattr(obj, "prop_obj", None)
        if prop is not None and _is_truthy(prop):
            obj = prop
    if isinstance(obj, Concept):
        return obj
    if isinstance(obj, ConceptReference):
        return obj.concept
    if isinstance(obj, (Property, Relationship)):
        if obj.is_concept_to_concept and obj.target_concept_name:
            found = obj.model.concept_index.get(obj.target_concept_name)
        else:
            found = obj.model.concept_index.get(obj.source_concept_name)
        if found is not None:
            return found
    if default is not _SENTINEL:
        return default
    raise ValueError("Could not resolve handle " + str(obj) + " to a Concept.")
