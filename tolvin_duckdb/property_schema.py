"""Storage of properties: value columns, foreign-key columns and weighted bridge tables.

`sync_property_schema` gives one bound property its storage on a concept and on
the concept's existing subtypes, and queues the catalog rows that describe it.
The guards here refuse the two column layouts that would store wrong data
silently: a single foreign-key column standing for a composite key, and a new,
all-NULL identity column on a table the model did not create.
"""

from __future__ import annotations

import difflib
from typing import Any

from tolvin_duckdb.catalog_batch import queue
from tolvin_duckdb.collapsed_identity import refuse_collapsed_ends
from tolvin_duckdb.locked_fetch import fetch_all
from tolvin_duckdb.property import ForeignKey
from tolvin_duckdb.relationship_bridges import sql_text
from tolvin_duckdb.zoned_columns import note_adopted_column


def _pk_column(concept) -> str:
    from tolvin_duckdb.relationship_schema import pk_column

    return pk_column(concept)


def _identity_sql_type(concept) -> str:
    from tolvin_duckdb.relationship_schema import identity_sql_type

    return identity_sql_type(concept)


def _try_queue(model, fn, params) -> None:
    # A refused or failed registration waits for the next full catalog sync.
    try:
        queue(model, fn, params)
    except Exception:
        pass


# ---------------------------------------------------------------------------
# Guards and the NOT NULL step
# ---------------------------------------------------------------------------


def apply_required_not_null(prop, table_name, col_name) -> None:
    """Make a required property's column NOT NULL; a column holding NULLs is refused loudly."""
    if not getattr(prop, "required", False):
        return
    quote_identifier = sql_text()[0]
    try:
        prop.model.con.execute(
            "ALTER TABLE " + quote_identifier(table_name) + " ALTER COLUMN "
            + quote_identifier(col_name) + " SET NOT NULL;"
        )
    except Exception as exc:
        detail = str(exc)
        hint = (
            " The usual cause is that the column already contains NULL rows -- declare the "
            "property before loading data, or fix the rows that have no value for it."
            if "NOT NULL" in detail
            else ""
        )
        raise ValueError(
            f"{table_name}.{col_name} was declared required=True, but it could not be made NOT "
            f"NULL: {detail}.{hint}"
        ) from exc


def refuse_single_column_fk_to_composite_identity(prop, target_concept, col_name) -> None:
    scheme = target_concept.get_identity_scheme()
    if len(scheme) <= 1:
        return
    keys = list(scheme.keys())
    if str(col_name).lower() not in {str(key).lower() for key in keys}:
        return
    target_name = repr(target_concept._concept_name)
    raise ValueError(
        "Property " + repr(prop.name) + " maps to column " + repr(col_name) + ", the same name as "
        "one of " + target_name + "'s OWN identity columns -- but " + target_name + "'s identity "
        "is composite (" + repr(keys) + "), so a single column can't express a reference to it. "
        "Composite-key foreign key references aren't supported yet -- reference the target "
        "through a separately-named column instead."
    )


def _raise_if_phantom_identity_column(prop, identity_owner, table_owner, col_name) -> None:
    if not getattr(table_owner, "_table_pre_existed", False):
        return
    if prop.name not in identity_owner.get_identity_scheme():
        return
    quote_identifier = sql_text()[0]
    try:
        rows = fetch_all(
            prop.model.con,
            "PRAGMA table_info(" + quote_identifier(table_owner.table_name) + ")",
        )
        columns = [row[1] for row in rows]
    except Exception:
        columns = []
    matches = difflib.get_close_matches(col_name, columns, n=1)
    hint = " -- did you mean " + repr(matches[0]) + "?" if matches else ""
    raise ValueError(
        "identify_by key " + repr(prop.name) + " on concept " + repr(identity_owner._concept_name)
        + " has no matching column " + repr(col_name) + " on the existing table "
        + repr(table_owner.table_name) + hint
    )


# ---------------------------------------------------------------------------
# Storage
# ---------------------------------------------------------------------------


def _weighted_binary_without_mapping(prop) -> str:
    return (
        "Property " + repr(prop.name) + " (source " + repr(prop.source_concept_name) + ", target "
        + repr(prop.target_concept_name) + ") is a weighted-binary property (2 concepts + 1 value) "
        "and needs an explicit mapped_to=JoinTable(table_name, src_key, tgt_key) -- auto-naming "
        "isn't safe here since multiple weighted properties often share the same value-role name."
    )


def _unrecognized_mapping(prop) -> str:
    mapping = prop.mapped_to
    return (
        "Property " + repr(prop.name) + " (source " + repr(prop.source_concept_name) + ", target "
        + repr(prop.target_concept_name) + ") has an unrecognized mapped_to ("
        + type(mapping).__name__ + ": " + repr(mapping)
        + ") -- expected a ForeignKey or JoinTable instance."
    )


def _add_column(prop, table, column, sql_type) -> None:
    quote_identifier, _, validate_sql_type_name = sql_text()
    validate_sql_type_name(sql_type, f"{table}.{column}")
    try:
        prop.model.con.execute(
            "ALTER TABLE " + quote_identifier(table) + " ADD COLUMN " + quote_identifier(column)
            + " " + sql_type + ";"
        )
    except Exception:
        # Left to the NOT NULL step, the subtype re-check or a later loud query.
        pass


def get_descendants(concept) -> list:
    from tolvin_duckdb.relationship_bridges import concept_descendants

    return concept_descendants(concept)


def sync_property_schema(prop, source_concept) -> Any:
    from tolvin_duckdb.relationship_bridges import (
        JoinTable,
        build_bridge_index_columns,
        jt_mapping_string,
        resolve_bridge_qualification,
    )
    from tolvin_duckdb.types import resolve_sql_type

    if not getattr(source_concept, "_synced", True):
        return None
    model = prop.model
    concept_table = source_concept.table_name
    target = None
    pk_type = None
    sql_type = None
    value_column = None
    kind = "plain"

    if prop.is_concept_to_concept:
        target = model._concepts.get(prop.target_concept_name)
        if target is None:
            return None
        # A reference column holds the target's key; a bridge holds both ends' keys.
        bridged = isinstance(prop.mapped_to, JoinTable) and prop._custom_mapping
        refuse_collapsed_ends(prop.name, [target, source_concept] if bridged else [target])
        has_value = getattr(prop, "target_type", None) is not None
        if not prop._custom_mapping or prop.mapped_to is None:
            if has_value:
                raise ValueError(_weighted_binary_without_mapping(prop))
            # Made anew on every run so that a renamed column reaches the mapping.
            prop.mapped_to = ForeignKey(prop.column_name)

        if isinstance(prop.mapped_to, ForeignKey):
            kind = "fk"
            col_name = prop.mapped_to.column_name
            refuse_single_column_fk_to_composite_identity(prop, target, col_name)
            pk_type = _identity_sql_type(target)
            if not prop._column_exists(concept_table, col_name):
                _raise_if_phantom_identity_column(prop, source_concept, source_concept, col_name)
                _add_column(prop, concept_table, col_name, pk_type)
            apply_required_not_null(prop, concept_table, col_name)
            _try_queue(model, "marlo_register_fk", (concept_table, col_name, target.table_name, _pk_column(target)))
        elif isinstance(prop.mapped_to, JoinTable):
            kind = "bridge"
            quote_identifier, _, validate_sql_type_name = sql_text()
            mapping = resolve_bridge_qualification(
                model, prop.mapped_to, prop.source_concept_name, prop.target_concept_name
            )
            prop.mapped_to = mapping
            table, src_key, tgt_key = mapping.table_name, mapping.source_key, mapping.target_key
            src_qualified = bool(getattr(mapping, "source_qualified", False))
            tgt_qualified = bool(getattr(mapping, "target_qualified", False))
            src_type = "VARCHAR" if src_qualified else _identity_sql_type(source_concept)
            tgt_type = "VARCHAR" if tgt_qualified else _identity_sql_type(target)
            validate_sql_type_name(src_type, f"{table}.{src_key}")
            validate_sql_type_name(tgt_type, f"{table}.{tgt_key}")
            if has_value:
                value_column = prop.column_name or prop.name
            index_columns = build_bridge_index_columns(
                prop, table, mapping, reserved=(src_key, tgt_key, value_column)
            )
            columns = [(src_key, src_type), (tgt_key, tgt_type), *index_columns]
            if has_value:
                value_sql_type = resolve_sql_type(prop.target_type)
                validate_sql_type_name(value_sql_type, f"{table}.{value_column}")
                columns.append((value_column, value_sql_type))
            key_names = [src_key, tgt_key, *(c for c, _ in index_columns)]
            try:
                model.con.execute(
                    "CREATE TABLE IF NOT EXISTS " + quote_identifier(table) + " ("
                    + ", ".join(quote_identifier(c) + " " + t for c, t in columns)
                    + ", PRIMARY KEY (" + ", ".join(quote_identifier(c) for c in key_names) + "));"
                )
            except Exception:
                pass
            if has_value and prop._column_exists(table, value_column):
                apply_required_not_null(prop, table, value_column)
            source_pk = _pk_column(source_concept)
            target_pk = _pk_column(target)
            try:
                if not src_qualified:
                    queue(model, "marlo_register_fk", (table, src_key, concept_table, source_pk))
                if not tgt_qualified:
                    queue(model, "marlo_register_fk", (table, tgt_key, target.table_name, target_pk))
            except Exception:
                pass
        else:
            raise ValueError(_unrecognized_mapping(prop))
    else:
        col_name = prop.column_name
        sql_type = resolve_sql_type(prop.target_type)
        if not prop._column_exists(concept_table, col_name):
            _raise_if_phantom_identity_column(prop, source_concept, source_concept, col_name)
            _add_column(prop, concept_table, col_name, sql_type)
        elif sql_type == "TIMESTAMP":
            note_adopted_column(prop, concept_table, col_name)
        apply_required_not_null(prop, concept_table, col_name)

    try:
        if kind == "fk":
            queue(
                model,
                "marlo_register_relationship",
                (source_concept._concept_name, prop.name, prop.target_concept_name, "FK:" + str(prop.mapped_to.column_name)),
            )
        elif kind == "bridge":
            queue(
                model,
                "marlo_register_relationship",
                (
                    source_concept._concept_name,
                    prop.name,
                    prop.target_concept_name,
                    jt_mapping_string(prop.mapped_to, value_col=value_column,
                                      one_target=not getattr(prop, "is_primitive_valued", False)),
                ),
            )
        else:
            queue(model, "marlo_register_property", (source_concept._concept_name, prop.name, prop.column_name))
    except Exception:
        pass

    for descendant in get_descendants(source_concept):
        _sync_descendant(prop, source_concept, descendant, kind, pk_type, sql_type)
    return True


def _sync_descendant(prop, source_concept, descendant, kind, pk_type, sql_type) -> None:
    from tolvin_duckdb.expression import PropertyReference

    model = prop.model
    table = descendant.table_name
    column_ok = True
    if kind == "fk":
        col_name = prop.mapped_to.column_name
        if not prop._column_exists(table, col_name):
            _raise_if_phantom_identity_column(prop, source_concept, descendant, col_name)
            _add_column(prop, table, col_name, pk_type)
            column_ok = prop._column_exists(table, col_name)
        if column_ok:
            apply_required_not_null(prop, table, col_name)
            target = model._concepts.get(prop.target_concept_name)
            if target is not None:
                _try_queue(model, "marlo_register_fk", (table, col_name, target.table_name, _pk_column(target)))
    elif kind == "plain":
        col_name = prop.column_name
        if not prop._column_exists(table, col_name):
            _raise_if_phantom_identity_column(prop, source_concept, descendant, col_name)
            _add_column(prop, table, col_name, sql_type)
            column_ok = prop._column_exists(table, col_name)
        elif sql_type == "TIMESTAMP":
            note_adopted_column(prop, table, col_name)
        apply_required_not_null(prop, table, col_name)
    if not column_ok:
        return
    if prop.name not in descendant.properties:
        descendant.properties[prop.name] = prop
        setattr(descendant, prop.name, PropertyReference(descendant, prop.name, prop))
    if kind == "fk":
        _try_queue(
            model,
            "marlo_register_relationship",
            (descendant._concept_name, prop.name, prop.target_concept_name, "FK:" + str(prop.mapped_to.column_name)),
        )
    elif kind == "plain":
        _try_queue(model, "marlo_register_property", (descendant._concept_name, prop.name, prop.column_name))
