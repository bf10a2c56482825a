"""Scalar variables: relationships whose reading names no concept at all.

Such a value (a decision variable, a global threshold) has no table of its own,
so it becomes a column of the single row of one hidden concept. From then on it
is an ordinary property, and requirements, optimisation problems and
arithmetic over several scalar variables need no special case.
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.concept_sql_text import sql_text_helpers
from tolvin_duckdb.locked_fetch import fetch_all
from tolvin_duckdb.types import Integer, resolve_sql_type


def declare_scalar_variable(model: Any, rel: Any) -> Any:
    """The property reference on the scalar concept that stands for `rel`'s value."""
    table = model._SCALAR_TABLE
    concept_name = model._SCALAR_CONCEPT
    quote_identifier, _, validate_sql_type_name = sql_text_helpers()
    quoted_table = quote_identifier(table)

    if concept_name not in model._concepts:
        model.Concept(concept_name, table_name=table, identify_by={"marlo_scalar_id": Integer})
        # A table left by an earlier model on the same database file keeps its row.
        model.con.execute(
            f"INSERT INTO {quoted_table} (marlo_scalar_id) SELECT 1 "
            f"WHERE NOT EXISTS (SELECT 1 FROM {quoted_table});"
        )

    column = rel.name
    sql_type = resolve_sql_type(rel.target_type)
    # The type text goes into DDL unquoted.
    validate_sql_type_name(sql_type, f"{table}.{column}")

    rows = fetch_all(model.con, f"PRAGMA table_info({quoted_table})")
    if column not in {row[1] for row in rows}:
        model.con.execute(
            f"ALTER TABLE {quoted_table} ADD COLUMN {quote_identifier(column)} {sql_type};"
        )

    target_type = rel.target_type
    type_name = getattr(target_type, "name", None) or type(target_type).__name__
    concept = model._concepts[concept_name]
    prop = model.Property("{Concept:" + concept_name + "} has {Primitive:" + type_name + ":" + column + "}")
    setattr(concept, column, prop)
    return getattr(concept, column)
