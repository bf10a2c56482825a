"""Where the edges of a relation are stored: table, source key column, target key column.

One `Relationship` object serves its declaring concept and every subtype, and its
`mapped_to` holds the declaring concept's mapping only; a subtype's edges may sit
in a bridge of their own, which the relationship hands out per concept.
"""
from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb.compiler.utils import get_pk_column, is_exact, is_kind
from tolvin_duckdb.expression import _read_plain


def _mapping(relation: Any, concept_name: Optional[str]) -> Any:
    if concept_name and hasattr(relation, "bridge_for"):
        return relation.bridge_for(concept_name)
    return getattr(relation, "mapped_to", None)


def _join_table_fields(mapping: Any) -> tuple:
    return mapping.table_name, mapping.source_key, mapping.target_key


def resolve_edge_fields(relation: Any, model: Any, concept_name: Optional[str] = None) -> tuple:
    if is_kind(relation, "Relationship"):
        mapping = _mapping(relation, concept_name)
        if is_kind(mapping, "JoinTable"):
            return _join_table_fields(mapping)
        # The names the schema synchronisation gives a bridge it creates itself.
        source = str(relation.source_concept_name).lower()
        target_name = getattr(relation, "target_concept_name", None)
        if not target_name:
            return "rel_" + source + "_" + relation.name, "source_id", None
        return (
            "rel_" + source + "_" + relation.name + "_" + str(target_name).lower(),
            "source_id",
            "target_id",
        )
    if is_kind(relation, "Property"):
        mapping = _mapping(relation, concept_name)
        if is_kind(mapping, "JoinTable"):
            return _join_table_fields(mapping)
        # No fallback: an unknown target concept is the caller's error to see.
        target = model._concepts[relation.target_concept_name]
        return str(relation.source_concept_name).lower(), relation.column_name, get_pk_column(target)
    if is_exact(relation, "PropertyReference"):
        return resolve_edge_fields(_read_plain(relation, "prop_obj"), model, concept_name)
    raise ValueError("Unsupported relation type for path traversal: " + type(relation).__name__)
