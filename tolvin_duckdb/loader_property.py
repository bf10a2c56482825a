"""Loading property facts: values queued into new entity rows, and property calls written at once.

Literal keys are always bound as statement parameters; DataFrames are read through a
registered view by one set-based statement.
"""

from __future__ import annotations

from typing import Any, Optional

import numpy as np
import pandas as pd

from tolvin_duckdb.hierarchy_tables import shared_identity_tables
from tolvin_duckdb.loader_helpers import (
    _attr,
    _endpoint,
    _pk,
    _has_attr as _has,
    _WRITABLE_SCALARS,
    RenderedSQL,
    as_python_scalar,
    get_concept_class,
    is_lookup,
    lookup_condition,
    quote_identifier,
    register_frame,
    sql_literal,
    sync_edge_cache,
    temp_view_name,
)
from tolvin_duckdb.durations import as_duration
from tolvin_duckdb.query_values import host_value
from tolvin_duckdb.reference_subtypes import refuse_subtype_in_foreign_key
from tolvin_duckdb.loader_frame_keys import check_frame_end as _check_end
from tolvin_duckdb.loader_lookup_ends import matched_ends_keys, refuse_unmatched_holder
from tolvin_duckdb.loader_relation import refuse_held_targets, refuse_several_sources, write_single_link
from tolvin_duckdb.loader_frame_keys import describe_fact, pair_frame, refuse_conflicting_values
from tolvin_duckdb.loader_whole_numbers import refuse_fractional
from tolvin_duckdb.zoned_columns import bindable_for, frame_column_for, literal_for

__all__ = ["_load_property_definition", "_load_property_reference_call"]


def _kinds() -> tuple:
    from tolvin_duckdb.property import ForeignKey
    from tolvin_duckdb.relationship_bridges import JoinTable

    return ForeignKey, JoinTable


def _is_expression(value: Any) -> bool:
    from tolvin_duckdb.expression import BaseExpression

    return isinstance(value, BaseExpression)


def _load_property_definition(model: Any, rule: Any, concept_df: Any, concept_literal_rows: Any) -> None:
    prop_ref = rule.prop_ref
    concept = get_concept_class(prop_ref.__dict__.get("concept_ref"))
    prop_obj = prop_ref.__dict__.get("prop_obj")
    column = _attr(prop_obj, "column_name")
    value = rule.value
    if isinstance(value, tuple) and value == ():
        value = True
    refuse_fractional(model, concept.table_name, {column: value},
                      str(concept._concept_name) + "." + str(_attr(prop_obj, "name")) + "(...)")
    if _has(value, "wrapper"):
        concept_df[concept] = value.wrapper
        entry: Any = value.name
    else:
        entry = RenderedSQL(literal_for(prop_obj, value))
    rows = concept_literal_rows.setdefault(concept, [])
    if not rows:
        rows.append({})
    rows[0][column] = entry
    return None


def _bindable(value: Any, prop: Any = None, table_name: Any = None) -> Any:
    """A host value as these roads bind it: a NumPy datetime64 as its text, a NumPy timedelta64 as a
    `timedelta` (see `durations`), a zoned datetime as its UTC instant (`utc_instant`; still zoned when
    `prop` is on a TIMESTAMPTZ column, see `zoned_columns`), anything else unchanged.

    `as_python_scalar` keeps a datetime64 or timedelta64 whole (its item would be a nanosecond count),
    and no road takes one: a fact with such a value or key wrote nothing. Bound as its text, DuckDB
    reads a datetime64 into the column as it reads the quoted literal that a literal load writes for it.
    """
    if isinstance(value, np.datetime64):
        return str(value)
    if isinstance(value, np.timedelta64):
        return as_duration(value)
    return bindable_for(prop, table_name, value)


def _source_table(ref: Any) -> Any:
    try:
        return _attr(get_concept_class(ref), "table_name")
    except Exception:
        return None


def _literal_lookup(ref: Any) -> Optional[list]:
    fields = _attr(ref, "lookup_fields")
    if not fields:
        return None
    pairs = []
    concept = _attr(ref, "concept")
    table_name = _attr(concept, "table_name")
    properties = _attr(concept, "properties")
    if not isinstance(properties, dict):
        properties = {}
    for field, value in fields.items():
        value = _bindable(as_python_scalar(value), properties.get(field), table_name)
        if value is None or not isinstance(value, _WRITABLE_SCALARS):
            return None
        pairs.append((field, value))
    return pairs


def _load_property_reference_call(
    model: Any, rule: Any, concept_df: Any, concept_literal_rows: Any
) -> None:
    ForeignKey, JoinTable = _kinds()
    prop_ref = rule.prop_ref
    source_ref = prop_ref.__dict__.get("concept_ref")
    target_ref = rule.target
    if isinstance(target_ref, tuple) and len(target_ref) == 2:
        source_ref, target_ref = target_ref
    prop = prop_ref.__dict__.get("prop_obj")
    try:
        src_concept_name = _attr(get_concept_class(source_ref), "_concept_name")
    except Exception:
        src_concept_name = None
    bridge_for = _attr(prop, "bridge_for")
    if src_concept_name and callable(bridge_for):
        mapping = bridge_for(src_concept_name)
    else:
        mapping = _attr(prop, "mapped_to")

    refuse_subtype_in_foreign_key(prop, mapping, _written_concept(source_ref), _written_concept(target_ref))
    src_keys = _literal_lookup(source_ref)
    tgt_keys = _literal_lookup(target_ref) if target_ref is not None else None
    if src_keys and tgt_keys and isinstance(mapping, (JoinTable, ForeignKey)):
        _road_a(model, source_ref, target_ref, prop, mapping, src_keys, tgt_keys)
        return None

    if not _is_expression(target_ref) and not isinstance(target_ref, pd.Series):
        target_ref = _bindable(as_python_scalar(target_ref), prop, _source_table(source_ref))
        if type(target_ref).__module__ == "builtins" and not isinstance(target_ref, (*_WRITABLE_SCALARS, list, tuple)):
            # A dict, a set or a bare object would otherwise be dropped by every road below without a word.
            host_value(target_ref, "the value of a fact")
    scalar_target = (target_ref is None or isinstance(target_ref, _WRITABLE_SCALARS)) and not isinstance(
        target_ref, pd.Series
    )
    if mapping is None and src_keys and scalar_target:
        _road_b(model, source_ref, prop, src_keys, target_ref)
        return None
    if src_keys and scalar_target and isinstance(mapping, JoinTable) and _attr(prop, "is_primitive_valued"):
        _value_bridge_row(model, source_ref, prop, mapping, src_keys, target_ref)
        return None

    _roads_c_d(model, source_ref, target_ref, prop, mapping, concept_df, scalar_target)
    return None


def _written_concept(ref: Any) -> Any:
    concept = get_concept_class(ref) if ref is not None else None
    return concept if _has(concept, "_concept_name") else None


def _road_a(
    model: Any, source_ref: Any, target_ref: Any, prop: Any, mapping: Any, src_keys: list, tgt_keys: list
) -> None:
    ForeignKey, JoinTable = _kinds()
    src_c, tgt_c = get_concept_class(source_ref), get_concept_class(target_ref)
    # Keys that find no entity would write no bridge row, or clear the key column: refuse instead.
    construct = describe_fact(source_ref, _attr(prop, "name"), target_ref)
    found = matched_ends_keys(model, construct, [("source", src_c, _pk(src_c), dict(src_keys)),
                                                 ("target", tgt_c, _pk(tgt_c), dict(tgt_keys))])
    if isinstance(mapping, ForeignKey) and type(prop).__name__ != "Property":
        # A relationship's key column is on the target's table, or holds a union member's key as text: the
        # relationship loader writes either, and refuses a link that would replace one stored there.
        for source_key in found[0]:
            for target_key in found[1]:
                write_single_link(model, prop, mapping, src_c, tgt_c, _pk(src_c), _pk(tgt_c), source_key,
                                  target_key, construct)
        return
    src_tbl, tgt_tbl = quote_identifier(src_c.table_name), quote_identifier(tgt_c.table_name)
    src_pk, tgt_pk = quote_identifier(_pk(src_c)), quote_identifier(_pk(tgt_c))
    tgt_where = " AND ".join("__t." + quote_identifier(k) + " = ?" for k, _v in tgt_keys)
    if isinstance(mapping, JoinTable):
        src_where = " AND ".join("__s." + quote_identifier(k) + " = ?" for k, _v in src_keys)
        se = _endpoint("__s." + src_pk, src_c._concept_name, _attr(mapping, "source_qualified"))
        te = _endpoint("__t." + tgt_pk, tgt_c._concept_name, _attr(mapping, "target_qualified"))
        model.con.execute(
            "INSERT OR IGNORE INTO " + quote_identifier(mapping.table_name) + " ("
            + quote_identifier(mapping.source_key) + ", " + quote_identifier(mapping.target_key)
            + ") SELECT " + se + ", " + te + " FROM " + src_tbl + " AS __s, " + tgt_tbl
            + " AS __t WHERE " + src_where + " AND " + tgt_where,
            [v for _k, v in src_keys] + [v for _k, v in tgt_keys],
        )
        return
    model.con.execute(
        "UPDATE " + src_tbl + " SET " + quote_identifier(mapping.column_name) + " = (SELECT __t."
        + tgt_pk + " FROM " + tgt_tbl + " AS __t WHERE " + tgt_where + ") WHERE "
        + " AND ".join(quote_identifier(k) + " = ?" for k, _v in src_keys),
        [v for _k, v in tgt_keys] + [v for _k, v in src_keys],
    )


def _road_b(model: Any, source_ref: Any, prop: Any, keys: list, target: Any) -> None:
    concept = get_concept_class(source_ref)
    refuse_fractional(model, concept.table_name, {prop.column_name: target},
                      describe_fact(source_ref, _attr(prop, "name"), target))
    table = quote_identifier(concept.table_name)
    col = quote_identifier(prop.column_name)
    where = " AND ".join(quote_identifier(k) + " = ?" for k, _v in keys)
    key_vals = [v for _k, v in keys]
    # The entity may have been made as another level sharing the concept's key: each of its rows is written.
    found = False
    for holder in shared_identity_tables(concept, prop.column_name):
        quoted = quote_identifier(holder)
        # The UPDATE answers how many rows it found: a table without the entity is left as it was.
        changed = model.con.execute("UPDATE " + quoted + " SET " + col + " = ? WHERE " + where,
                                    [target] + key_vals).fetchone()
        found = found or bool(changed and changed[0])
    if found:
        return
    if not set(concept.get_identity_scheme()) <= {k for k, _v in keys}:
        # No entity to hold the value, and the lookup names too little to create one: the value
        # would be lost without a word.
        refuse_unmatched_holder(describe_fact(source_ref, _attr(prop, "name"), target), _attr(prop, "name"),
                                concept, dict(keys))
    columns = [quote_identifier(k) for k, _v in keys] + [col]
    model.con.execute(
        "INSERT INTO " + table + " (" + ", ".join(columns) + ") VALUES ("
        + ", ".join("?" for _c in columns) + ")",
        key_vals + [target],
    )


def _value_bridge_row(model: Any, source_ref: Any, prop: Any, mapping: Any, keys: list, value: Any) -> None:
    """One value of a value-typed relationship for the entity that the literal keys find.

    A missing value is no link; keys that find no entity are refused.
    """
    if value is None:
        return
    construct = describe_fact(source_ref, _attr(prop, "name"), value)
    refuse_fractional(model, mapping.table_name, {mapping.target_key: value}, construct)
    concept = get_concept_class(source_ref)
    matched_ends_keys(model, construct, [("source", concept, _pk(concept), dict(keys))])
    source = _endpoint("__s." + quote_identifier(_pk(concept)), concept._concept_name,
                       _attr(mapping, "source_qualified"))
    model.con.execute(
        "INSERT OR IGNORE INTO " + quote_identifier(mapping.table_name) + " ("
        + quote_identifier(mapping.source_key) + ", " + quote_identifier(mapping.target_key) + ") SELECT "
        + source + ", ? FROM " + quote_identifier(concept.table_name) + " AS __s WHERE "
        + " AND ".join("__s." + quote_identifier(k) + " = ?" for k, _v in keys),
        [value] + [v for _k, v in keys],
    )


def _first_lookup_value(ref: Any) -> Any:
    fields = _attr(ref, "lookup_fields")
    return next(iter(fields.values())) if fields else None


def _column_value(ref: Any) -> Any:
    if is_lookup(ref) or (_attr(ref, "lookup_fields")):
        return _first_lookup_value(ref)
    if _has(ref, "wrapper") or isinstance(ref, pd.Series):
        return ref
    return None


def _roads_c_d(
    model: Any, source_ref: Any, target_ref: Any, prop: Any, mapping: Any, concept_df: Any,
    scalar_target: bool = False,
) -> None:
    ForeignKey, JoinTable = _kinds()
    src_val = _column_value(source_ref)
    tgt_val = _column_value(target_ref)
    src_df_col = tgt_df_col = None
    df_wrapper = None
    if isinstance(src_val, pd.Series):
        src_df_col = src_val.name or "source_id"
    elif _has(src_val, "wrapper"):
        df_wrapper, src_df_col = src_val.wrapper, src_val.name
    if isinstance(tgt_val, pd.Series):
        tgt_df_col = tgt_val.name or "target_id"
    elif _has(tgt_val, "wrapper"):
        df_wrapper, tgt_df_col = tgt_val.wrapper, tgt_val.name
    # One value for every looked-up row of a plain column: the frame carries it.
    constant = mapping is None and scalar_target and target_ref is not None
    if isinstance(src_val, pd.Series) and (isinstance(tgt_val, pd.Series) or constant):
        frame, src_df_col, tgt_df_col = pair_frame(src_val, tgt_val if isinstance(tgt_val, pd.Series)
                                                   else target_ref)
        df_wrapper = model.data(frame)
    elif isinstance(src_val, pd.Series) or isinstance(tgt_val, pd.Series):
        _refuse_mixed_frames(source_ref, prop)
    source_concept = get_concept_class(source_ref)
    target_concept = get_concept_class(target_ref) if target_ref is not None else None
    if df_wrapper is None:
        for concept, wrapper in concept_df.items():
            if concept._concept_name == _attr(source_concept, "_concept_name"):
                df_wrapper = wrapper
                break
        else:
            if target_concept is not None:
                for concept, wrapper in concept_df.items():
                    if concept._concept_name == _attr(target_concept, "_concept_name"):
                        df_wrapper = wrapper
                        break
    if df_wrapper is not None:
        if src_df_col is None:
            src_df_col = _pk(source_concept)
        if tgt_df_col is None and target_concept is not None and _has(target_concept, "table_name"):
            tgt_df_col = _pk(target_concept)

    if df_wrapper is None:
        if not _road_c(model, source_concept, target_ref, target_concept, prop, mapping):
            _refuse_unwritable(source_ref, prop, target_ref)
        return
    if src_df_col is None or tgt_df_col is None:
        return
    if tgt_val is not None and not _attr(target_ref, "lookup_fields"):
        # Offset text read into a DateTime property as its UTC instant, from a copy of the frame.
        found = frame_column_for(prop, df_wrapper.__dict__.get("df"), tgt_df_col, _attr(source_concept, "table_name"))
        if found is not None:
            from tolvin_duckdb.wrapper import DataFrameWrapper

            df_wrapper, tgt_df_col = DataFrameWrapper(found[0], model=model), found[1]
    _road_d(model, source_ref, target_ref, prop, mapping, source_concept, target_concept,
            df_wrapper, src_df_col, tgt_df_col)


def _refuse_unwritable(source_ref: Any, prop: Any, target_ref: Any) -> None:
    """No road writes this fact: refused, as writing nothing would leave the caller's answers without it."""
    construct = describe_fact(source_ref, _attr(prop, "name"), target_ref)
    raise ValueError(
        "model.define(" + construct + ") states no fact that can be written: each end of a fact is a value, "
        "a lookup by values (Concept.lookup(key=1), or lists of them) or a DataFrame column. Compute a value "
        "read from the data with a define() of its own, which sets it on every entity, or with a rule "
        "(where(...).define(...))."
    )


def _road_c(
    model: Any, source_concept: Any, target_ref: Any, target_concept: Any, prop: Any, mapping: Any
) -> bool:
    """Link the rows whose key column matches a property of the source rows; False when the fact is not one."""
    ForeignKey, JoinTable = _kinds()
    if target_concept is None or not _attr(target_ref, "lookup_fields"):
        return False
    lookup_field, lookup_val = next(iter(target_ref.lookup_fields.items()))
    if type(lookup_val).__name__ != "PropertyReference":
        return False
    if get_concept_class(lookup_val.__dict__.get("concept_ref")) is not source_concept:
        return False
    if not isinstance(mapping, (JoinTable, ForeignKey)):
        return False
    src_table = quote_identifier(source_concept.table_name)
    tgt_table = quote_identifier(target_concept.table_name)
    src_pk, tgt_pk = quote_identifier(_pk(source_concept)), quote_identifier(_pk(target_concept))
    value_col = quote_identifier(_attr(lookup_val.__dict__.get("prop_obj"), "column_name"))
    join_cond = tgt_table + "." + quote_identifier(lookup_field) + " = " + src_table + "." + value_col
    if isinstance(mapping, JoinTable):
        se = _endpoint(src_table + "." + src_pk, source_concept._concept_name, _attr(mapping, "source_qualified"))
        te = _endpoint(tgt_table + "." + tgt_pk, target_concept._concept_name, _attr(mapping, "target_qualified"))
        model.con.execute(
            "INSERT OR IGNORE INTO " + quote_identifier(mapping.table_name) + " ("
            + quote_identifier(mapping.source_key) + ", " + quote_identifier(mapping.target_key)
            + ") SELECT " + se + ", " + te + " FROM " + src_table + " JOIN " + tgt_table + " ON "
            + join_cond + ";"
        )
        return True
    column = quote_identifier(mapping.column_name)
    # A property keeps its key column on the source table, a relationship on the target's.
    if type(prop).__name__ == "Property":
        model.con.execute("UPDATE " + src_table + " SET " + column + " = " + tgt_table + "." + tgt_pk
                          + " FROM " + tgt_table + " WHERE " + join_cond + ";")
    else:
        sources, construct = src_table + "." + src_pk, describe_fact(source_concept, _attr(prop, "name"), target_ref)
        joined_rows = src_table + " WHERE " + join_cond
        refuse_several_sources(model, prop, mapping, source_concept, target_concept, construct, sources, joined_rows)
        refuse_held_targets(model, prop, mapping, source_concept, target_concept, construct, _pk(target_concept),
                            sources, joined_rows)
        model.con.execute("UPDATE " + tgt_table + " SET " + column + " = " + sources + " FROM " + joined_rows + ";")
    return True


def _refuse_mixed_frames(source_ref: Any, prop: Any) -> None:
    concept = get_concept_class(source_ref)
    name = str(_attr(concept, "_concept_name"))
    raise ValueError(
        "model.define(" + name + "." + str(_attr(prop, "name")) + "(...)) takes one end from a pandas "
        "Series and the other from a wrapped frame or a single value it cannot pair row by row. Take "
        "both ends from one DataFrame: " + name + "." + str(_attr(prop, "name")) + "(" + name
        + ".lookup(key=df.key), df.value)."
    )


def _lookup_subselect(ref: Any, view: str, first_column: Any = None) -> str:
    concept = ref.concept
    table_name = concept.table_name
    conds = []
    for index, (field, value) in enumerate(ref.lookup_fields.items()):
        lhs = quote_identifier(table_name) + "." + quote_identifier(field)
        if isinstance(value, pd.Series) or _has(value, "wrapper"):
            column = first_column if index == 0 and first_column else value.name
            conds.append(lhs + " = " + view + "." + quote_identifier(column))
        else:
            conds.append(lookup_condition(lhs, value))
    return ("(SELECT " + quote_identifier(_pk(concept)) + " FROM " + quote_identifier(table_name)
            + " WHERE " + " AND ".join(conds) + ")")


def _road_d(model, source_ref, target_ref, prop, mapping, source_concept, target_concept,
            df_wrapper, src_df_col, tgt_df_col) -> None:
    ForeignKey, JoinTable = _kinds()
    frame = df_wrapper.df
    view = temp_view_name(frame)
    register_frame(model.con, view, frame, model)
    q_src, q_tgt = quote_identifier(src_df_col), quote_identifier(tgt_df_col)

    def edges(table: Any, first: tuple, second: tuple, where: str = "") -> None:
        for (a, b), (from_col, to_col) in (((q_src, q_tgt), first), ((q_tgt, q_src), second)):
            sync_edge_cache(
                model,
                "SELECT marlo_add_edge(?, ?, ?, CAST(" + a + " AS VARCHAR), CAST(" + b
                + " AS VARCHAR)) FROM " + view + where,
                [table, from_col, to_col],
            )

    construct = describe_fact(source_ref, _attr(prop, "name"), target_ref)
    action = "sets " + repr(str(_attr(prop, "name"))) + " of"
    if tgt_df_col in frame.columns and not _attr(target_ref, "lookup_fields"):
        # A value column (a plain column, or a value bridge's target): its values are stored as given.
        table, column = source_concept.table_name, prop.column_name
        if isinstance(mapping, JoinTable):
            table, column = mapping.table_name, mapping.target_key
        if not isinstance(mapping, ForeignKey):
            refuse_fractional(model, table, {column: frame[tgt_df_col]}, construct)

    # A frame row with a missing end is no link: it neither writes a link nor clears one.
    if isinstance(mapping, ForeignKey) and type(prop).__name__ == "Property":
        source_tbl = source_concept.table_name
        source_match = _check_end(model, view, source_ref, src_df_col, construct, action)
        source_match = source_match or _pk(source_concept)
        if type(target_ref).__name__ == "ConceptReference" and _attr(target_ref, "lookup_fields"):
            _check_end(model, view, target_ref, tgt_df_col, construct, "links it to")
            val_expr = _lookup_subselect(target_ref, view, tgt_df_col)
        else:
            val_expr = view + "." + q_tgt
        refuse_conflicting_values(model, view, src_df_col, tgt_df_col, source_concept, _attr(prop, "name"),
                                  construct)
        model.con.execute(
            "UPDATE " + quote_identifier(source_tbl) + " SET " + quote_identifier(mapping.column_name)
            + " = " + val_expr + " FROM " + view + " WHERE " + quote_identifier(source_tbl) + "."
            + quote_identifier(source_match) + " = " + view + "." + q_src + " AND " + view + "." + q_tgt
            + " IS NOT NULL;"
        )
        source_pk = _pk(source_concept)
        edges(source_tbl, (source_pk, mapping.column_name), (mapping.column_name, source_pk))
        return
    if isinstance(mapping, ForeignKey):
        target_tbl = target_concept.table_name
        target_match = _check_end(model, view, target_ref, tgt_df_col, construct, "links")
        target_match = target_match or _pk(target_concept)
        if type(source_ref).__name__ == "ConceptReference" and _attr(source_ref, "lookup_fields"):
            _check_end(model, view, source_ref, src_df_col, construct, action)
            val_expr = _lookup_subselect(source_ref, view, src_df_col)
        else:
            val_expr = view + "." + q_src
        refuse_conflicting_values(model, view, tgt_df_col, src_df_col, target_concept, _attr(prop, "name"),
                                  construct)
        frame_rows = (view + " WHERE " + quote_identifier(target_tbl) + "." + quote_identifier(target_match) + " = "
                      + view + "." + q_tgt + " AND " + view + "." + q_src + " IS NOT NULL")
        refuse_held_targets(model, prop, mapping, source_concept, target_concept, construct, target_match,
                            val_expr, frame_rows)
        model.con.execute(
            "UPDATE " + quote_identifier(target_tbl) + " SET " + quote_identifier(mapping.column_name)
            + " = " + val_expr + " FROM " + frame_rows + ";"
        )
        target_pk = _pk(target_concept)
        edges(target_tbl, (mapping.column_name, target_pk), (target_pk, mapping.column_name))
        return
    if isinstance(mapping, JoinTable):
        _check_end(model, view, source_ref, src_df_col, construct, action, key_only=True)
        _check_end(model, view, target_ref, tgt_df_col, construct, "links it to", key_only=True)
        se = _endpoint(q_src, source_concept._concept_name, _attr(mapping, "source_qualified"))
        te = _endpoint(q_tgt, _attr(target_concept, "_concept_name"), _attr(mapping, "target_qualified"))
        # A frame row with a missing end is no link, as a single fact with a missing key is none.
        both = " WHERE " + q_src + " IS NOT NULL AND " + q_tgt + " IS NOT NULL"
        model.con.execute(
            "INSERT OR IGNORE INTO " + quote_identifier(mapping.table_name) + " ("
            + quote_identifier(mapping.source_key) + ", " + quote_identifier(mapping.target_key)
            + ") SELECT " + se + ", " + te + " FROM " + view + both + ";"
        )
        edges(mapping.table_name, (mapping.source_key, mapping.target_key),
              (mapping.target_key, mapping.source_key), both)
        return
    lookup_fields = _attr(source_ref, "lookup_fields")
    lookup_col = next(iter(lookup_fields)) if lookup_fields else _pk(source_concept)
    _check_end(model, view, source_ref, src_df_col, construct, action)
    refuse_conflicting_values(model, view, src_df_col, tgt_df_col, source_concept, _attr(prop, "name"), construct)
    table = quote_identifier(source_concept.table_name)
    model.con.execute(
        "UPDATE " + table + " SET " + quote_identifier(prop.column_name) + " = " + view + "." + q_tgt
        + " FROM " + view + " WHERE " + table + "." + quote_identifier(lookup_col) + " = " + view
        + "." + q_src + ";"
    )
