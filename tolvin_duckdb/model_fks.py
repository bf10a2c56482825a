"""Rediscovery of the foreign keys a model's schema implies, for the engine's optimisations.

Declarations register their keys as they are made; this pass walks the whole
schema again (typically after loading data), keeps the keys whose parent column
is alone under a PRIMARY KEY or UNIQUE constraint and whose child column is NOT
NULL, and leaves a report of the outcome on the model.
"""
from __future__ import annotations

import warnings
from typing import Any

from tolvin_duckdb.compiler.utils import get_pk_column
from tolvin_duckdb.concept_sql_text import sql_text_helpers
from tolvin_duckdb.locked_fetch import fetch_all, fetch_one
from tolvin_duckdb.property import ForeignKey, Property
from tolvin_duckdb.relationship import JoinTable, Relationship

_NONE_REGISTERED = (
    "marlo: discovered {count} foreign key(s) and registered none -- every referenced parent "
    "lacks a single-column PRIMARY KEY/UNIQUE, so join elimination and every other "
    "foreign-key-dependent optimization is inert. For a benchmark fixture this usually means "
    "the data was generated before its loader began emitting constraints. First few: {first}"
)


def register_fks(model: Any, connection: Any = None) -> None:
    if connection is None:
        connection = model.con
    if connection is None:
        return

    keys = _discover(model)
    _, sql_string_literal, _ = sql_text_helpers()
    registered = 0
    nullable_child: list[str] = []
    parent_not_unique: list[str] = []
    errors: list[str] = []
    distinct = set(keys)
    for child_table, child_col, parent_table, parent_col in distinct:
        edge = f"{child_table}.{child_col} -> {parent_table}.{parent_col}"
        try:
            lc, lk, lp, lr = (
                sql_string_literal(part)
                for part in (child_table, child_col, parent_table, parent_col)
            )
            row = fetch_one(
                connection,
                "SELECT COUNT(*) FROM duckdb_constraints() WHERE table_name = " + lp
                + " AND constraint_type IN ('PRIMARY KEY', 'UNIQUE')"
                " AND len(constraint_column_names) = 1"
                " AND list_contains(constraint_column_names, " + lr + ");",
            )
            if row is None or row[0] == 0:
                parent_not_unique.append(edge)
                continue
            row = fetch_one(
                connection,
                'SELECT "notnull" FROM pragma_table_info(' + lc + ") WHERE name = " + lk + ";",
            )
            if row is None or not row[0]:
                nullable_child.append(f"{child_table}.{child_col}")
                continue
            fetch_all(
                connection,
                "SELECT marlo_register_fk(?, ?, ?, ?);",
                [child_table, child_col, parent_table, parent_col],
            )
            registered += 1
        except Exception as exc:
            errors.append(f"{edge}: {exc}")

    model._fk_registration_report = {
        "discovered": len(distinct),
        "registered": registered,
        "rejected_nullable_child": nullable_child,
        "rejected_parent_not_unique": parent_not_unique,
        "rejected_error": errors,
    }
    if distinct and registered == 0 and parent_not_unique:
        # Attributed to whoever called the model's register_fks.
        warnings.warn(
            _NONE_REGISTERED.format(count=len(distinct), first=str(parent_not_unique[:3])),
            RuntimeWarning,
            stacklevel=3,
        )
    plan_cache = getattr(model, "_plan_cache", None)
    if plan_cache is not None:
        plan_cache.clear()


def _discover(model: Any) -> list[tuple[str, str, str, str]]:
    concepts = model._concepts
    keys: list[tuple[str, str, str, str]] = []
    for concept in concepts.values():
        table = concept.table_name
        if not table:
            continue
        for member in concept.properties.values():
            if isinstance(member, Relationship):
                keys.extend(_relationship_keys(concepts, member))
            elif isinstance(member, Property) and member.target_concept_name:
                target = concepts.get(member.target_concept_name)
                if target is not None:
                    keys.append(
                        (table, member.column_name, target.table_name, get_pk_column(target))
                    )
    return keys


def _relationship_keys(concepts: Any, rel: Any) -> list[tuple[str, str, str, str]]:
    mapping = rel.mapped_to
    if not isinstance(mapping, (JoinTable, ForeignKey)):
        return []
    source = concepts.get(rel.source_concept_name)
    target = concepts.get(rel.target_concept_name)
    if source is None or target is None:
        return []
    source_key = get_pk_column(source)
    target_key = get_pk_column(target)
    if isinstance(mapping, JoinTable):
        return [
            (mapping.table_name, mapping.source_key, source.table_name, source_key),
            (mapping.table_name, mapping.target_key, target.table_name, target_key),
        ]
    if rel.fk_on_source:
        return [(source.table_name, mapping.column_name, target.table_name, target_key)]
    return [(target.table_name, mapping.column_name, source.table_name, source_key)]
