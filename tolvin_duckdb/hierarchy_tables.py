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


def identity_root(concept: Any) -> Any:
    """The topmost concept whose key is `concept`'s: up through first parents while no identity of its own."""
    seen = set()
    while getattr(concept, "extends", None) and not getattr(concept, "identify_by", None) and id(concept) not in seen:
        seen.add(id(concept))
        concept = concept.extends[0]
    return concept


def shared_identity_tables(concept: Any, column: Optional[str] = None) -> list:
    """Table names of every concept whose key is `concept`'s (its identity's root and the subtypes sharing it),
    `concept`'s own first; with `column`, only the other tables that have that column.

    A key names one entity in all of them: a subtype's row may mark an entity its parent's table holds, and a
    value written for the entity is written to each row of it, so that any of them reads it back."""
    root = identity_root(concept)
    tables = [concept.table_name]
    if root is not concept and getattr(root, "table_name", None) and keyed_on_its_own_below(concept, root) is None:
        tables.append(root.table_name)
    for below in concept_descendants(root):
        table = getattr(below, "table_name", None)
        if table and table not in tables and keyed_on_its_own_below(below, root) is None:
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
