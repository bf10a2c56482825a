"""The tables that hold the entities a concept's key names: its own and those of its subtypes sharing its identity.

An entity lives in the table of the concept it was made as, and the engine reads a concept with the rows of
every level below it. A write that finds an entity through a concept's lookup finds it in whichever of these
tables holds its key, so that it never makes a second entity under the same key.
"""
from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb.locked_fetch import fetch_all_catalog_neutral

from tolvin_duckdb.reference_subtypes import keyed_on_its_own_below
from tolvin_duckdb.relationship_bridges import concept_descendants


def shared_identity_tables(concept: Any, column: Optional[str] = None) -> list:
    """Table names of `concept` and of every subtype whose key is `concept`'s, the concept's own first; with
    `column`, only the subtypes' tables that have that column."""
    tables = [concept.table_name]
    for below in concept_descendants(concept):
        table = getattr(below, "table_name", None)
        if table and table not in tables and keyed_on_its_own_below(below, concept) is None:
            tables.append(table)
    if column is None or len(tables) == 1:
        return tables
    rows = fetch_all_catalog_neutral(
        concept.model.con,
        "SELECT DISTINCT lower(table_name) FROM duckdb_columns() WHERE lower(column_name) = lower(?)",
        [column],
    )
    having = {row[0] for row in rows}
    return [tables[0]] + [table for table in tables[1:] if table.lower() in having]
