"""Where a relation named by a rule is stored, and the total of its values.

The rule evaluator, its value-range checks and the incremental-view test all
need the physical table behind a property or relationship; the answer depends
on the storage mapping (bridge table, key column, plain column) and is kept
here once.
"""
from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb.loader_helpers import quote_identifier
from tolvin_duckdb.locked_fetch import fetch_one

__all__ = ["get_dest_table", "get_relation_value_sum"]


def _is_relationship(prop: Any) -> bool:
    from tolvin_duckdb.relationship import Relationship

    return isinstance(prop, Relationship)


def get_dest_table(model: Any, prop: Any) -> Optional[str]:
    """The table holding the values of `prop`; None for a relationship without a mapping."""
    if _is_relationship(prop) or getattr(prop, "is_concept_to_concept", False):
        mapping = prop.mapped_to
        if mapping and hasattr(mapping, "table_name"):
            return mapping.table_name
        if not mapping and _is_relationship(prop):
            return prop.table_name
        # A key-column mapping (or an unmapped concept-valued property) keeps its
        # values on the source concept's own table, found below like a plain column.

    source_name = prop.source_concept_name
    holder = model._concepts.get(source_name)
    if holder is None:
        # A property declared on a relationship names the relationship as its
        # subject; the relationship is an entry of its declaring concept's members.
        for concept in list(model._concepts.values()):
            members = concept.properties
            if source_name in members:
                holder = members[source_name]
                break
    if holder is not None and hasattr(holder, "table_name"):
        return holder.table_name
    return str(source_name).lower()


def get_relation_value_sum(model: Any, prop: Any) -> float:
    """The sum of the non-NULL values of `prop`'s column; 0.0 when there are none or the query fails."""
    table = get_dest_table(model, prop)
    column = prop.column_name if prop.column_name else prop.name
    try:
        quoted = quote_identifier(column)
        sql = (
            "SELECT SUM(" + quoted + ") FROM " + quote_identifier(table)
            + " WHERE " + quoted + " IS NOT NULL"
        )
        row = fetch_one(model.con, sql)
        if row is not None and row[0] is not None:
            return float(row[0])
    except Exception:
        # A relation whose table or column does not exist yet simply has nothing to add up.
        pass
    return 0.0
