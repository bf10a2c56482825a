"""Direct writes of the new entities of a filter-less `define`.

One value query reads every new entity; its rows go into the concept's table
with one INSERT OR IGNORE, and the creation's concept-to-concept relationship
fields go into their bridge tables after it. Nothing is updated or deleted: an
entity whose key is already stored keeps its row.
"""
from __future__ import annotations

import uuid
from typing import Any

from tolvin_duckdb.loader_helpers import claim_loaded_entities
from tolvin_duckdb.query_define_support import (
    has_defaulted_id_column,
    generates_entity_id,
    query_rows,
    quote_identifier,
    report_failed_entity_write,
    text_or_null,
)


def _is_bridge_field(prop: Any) -> bool:
    from tolvin_duckdb.property import ForeignKey

    return (
        type(prop).__name__ == "Relationship"
        and bool(getattr(prop, "is_concept_to_concept", False))
        and not isinstance(getattr(prop, "mapped_to", None), ForeignKey)
    )


def _field_property(model: Any, concept: Any, field: str) -> Any:
    prop = concept.properties.get(field)
    if prop is None:
        from tolvin_duckdb.property import Property

        prop = Property(
            model, "{Concept:" + concept._concept_name + "} has {Primitive:String:" + field + "}"
        )
        concept.properties[field] = prop
    return prop


def apply_entity_creation(self: Any, cons: Any) -> None:
    """Write the entities that `cons` (an EntityCreation) names, one per value-query row."""
    from tolvin_duckdb.compiler.path_rewrite import resolve_edge_fields
    from tolvin_duckdb.compiler.utils import get_pk_column
    from tolvin_duckdb.concept import Concept, ConceptReference
    from tolvin_duckdb.query import Query

    model = self.model
    concept = cons._concept
    fields = list(cons._properties.items())
    has_id_field = any(name == "id" for name, _ in fields)
    generate_id = generates_entity_id(model, concept) and not has_id_field

    projections: list = []
    columns: list[str] = []
    column_positions: list[int] = []
    bridge_fields: list[tuple[Any, int]] = []
    for name, value in fields:
        prop = _field_property(model, concept, name)
        if isinstance(value, (Concept, ConceptReference)):
            projection = getattr(value, get_pk_column(value))
        else:
            projection = value
        projections.append(projection)
        if _is_bridge_field(prop):
            bridge_fields.append((prop, len(projections) - 1))
        else:
            columns.append(getattr(prop, "column_name", name) or name)
            column_positions.append(len(projections) - 1)

    if (
        bridge_fields
        and not generate_id
        and not has_id_field
        and get_pk_column(concept) == "id"
        and has_defaulted_id_column(model, concept.table_name)
    ):
        # The database would draw the id only at insert time, after the bridge pairs
        # were keyed: draw it here so the row and its pairs carry the same key.
        generate_id = True

    rows = query_rows(Query(model, self.filters).select(*projections))

    insert_columns = (["id"] if generate_id else []) + columns
    insert_sql = (
        "INSERT OR IGNORE INTO " + quote_identifier(concept.table_name) + " ("
        + ", ".join(quote_identifier(c) for c in insert_columns) + ") VALUES ("
        + ", ".join("?" for _ in insert_columns) + ")"
    )
    key_column = None if generate_id else get_pk_column(concept)
    key_index = None
    if key_column is not None:
        key_index = next(
            (i for i, c in enumerate(columns) if str(c).lower() == str(key_column).lower()), None
        )

    entity_rows: list[tuple] = []
    bridge_rows: dict[str, list[tuple]] = {}
    for raw in rows:
        values = [text_or_null(v) for v in raw]
        column_values = [values[i] for i in column_positions]
        if generate_id:
            entity_key: Any = str(uuid.uuid4())
            entity_rows.append((entity_key, *column_values))
        else:
            if key_index is not None:
                entity_key = column_values[key_index]
            else:
                entity_key = values[0] if values else ""
            entity_rows.append(tuple(column_values))
        for rel, position in bridge_fields:
            target_key = values[position]
            if entity_key is None or target_key is None:
                # A link with a missing end names no entity: there is nothing to store.
                continue
            table = resolve_edge_fields(rel, model)[0]
            bridge_rows.setdefault(table, []).append((entity_key, target_key))

    if entity_rows:
        if key_index is not None:
            claim_loaded_entities(
                model, concept, '"k"', '(SELECT unnest(?) AS "k")',
                [[row[key_index] for row in entity_rows]],
            )
        try:
            model.con.executemany(insert_sql, entity_rows)
        except Exception as exc:
            report_failed_entity_write(concept, insert_sql, len(entity_rows), exc)
            raise

    for table, pairs in bridge_rows.items():
        rel = next(
            (r for r, _ in bridge_fields if resolve_edge_fields(r, model)[0] == table), None
        )
        if rel is None:
            continue
        table_name, source_col, target_col = resolve_edge_fields(rel, model)
        t = quote_identifier(table_name)
        s = quote_identifier(source_col)
        if target_col is not None:
            d = quote_identifier(target_col)
            model.con.execute(
                "CREATE TABLE IF NOT EXISTS " + t + " (" + s + " VARCHAR, " + d
                + " VARCHAR, PRIMARY KEY (" + s + ", " + d + "))"
            )
            model.con.executemany(
                "INSERT OR IGNORE INTO " + t + " (" + s + ", " + d + ") VALUES (?, ?)", pairs
            )
        else:
            model.con.execute(
                "CREATE TABLE IF NOT EXISTS " + t + " (" + s + " VARCHAR PRIMARY KEY)"
            )
            model.con.executemany(
                "INSERT OR IGNORE INTO " + t + " (" + s + ") VALUES (?)",
                [(source,) for source, _ in pairs],
            )
