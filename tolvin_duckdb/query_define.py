"""`define` on a query without filters: its consequences are written at once, as rows.

Such a definition is a one-time snapshot, never derived again. Each consequence
goes to the writer for its kind; a relation that a Datalog rule heads is refused
first, for all consequences, before anything is written.
"""
from __future__ import annotations

import sys
from typing import Any

from tolvin_duckdb.expression import PropertyReferenceCall
from tolvin_duckdb.head_concepts import refuse_foreign_concepts_in_heads
from tolvin_duckdb.property import ForeignKey


def _is_relationship_call(consequence: Any) -> bool:
    return type(consequence).__name__ == "RelationshipCall"


def _write_one(query: Any, consequence: Any) -> None:
    """Write one consequence through the writer for its kind."""
    from tolvin_duckdb.concept import EntityCreation
    from tolvin_duckdb.query_define_entity import apply_entity_creation
    from tolvin_duckdb.query_define_property import apply_property_or_primitive_relationship
    from tolvin_duckdb.query_define_relationship import apply_relationship_call

    relates_concepts = _is_relationship_call(consequence) and getattr(
        consequence.rel, "is_concept_to_concept", True
    )
    # A link kept in a foreign-key column is an UPDATE of that column, never
    # a bridge row, whichever call form asserted it.
    in_foreign_key = relates_concepts and isinstance(
        getattr(consequence.rel, "mapped_to", None), ForeignKey
    )
    if (
        isinstance(consequence, PropertyReferenceCall)
        or (_is_relationship_call(consequence) and not relates_concepts)
        or in_foreign_key
    ):
        apply_property_or_primitive_relationship(query, consequence)
    elif isinstance(consequence, EntityCreation):
        apply_entity_creation(query, consequence)
    elif relates_concepts:
        apply_relationship_call(query, consequence)
    else:
        print(
            "WARNING: run_raw_define() got an unrecognized consequence type '"
            + type(consequence).__name__
            + "'; skipping it (no insert/update applied for this consequence)."
        )
        sys.stdout.flush()


def run_raw_define(query: Any, *consequences: Any) -> Any:
    from tolvin_duckdb.query_define_batch import write_heads

    model = query.model
    refuse_foreign_concepts_in_heads(model, consequences)

    write_heads(query, consequences, _write_one)
    model.datalog_dirty = True
    return model
