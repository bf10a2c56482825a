"""Lookups read from a frame in `Concept.new(...)`: the entities they may find, and the refusal of keys that find none.

A created entity's key-column field given as `Target.lookup(field=frame.column)` is written by one
INSERT ... SELECT whose sub-select reads the key of the matching Target row. A value that matches no
row would be written as NULL: a mistyped key would silently become a missing one. So before the
load's entity rows are written, every present value is matched against the Target rows there are
and those the same load creates (its frame rows and literal rows, the created entity's own rows
among them), and the whole load is refused when any matches nothing. A missing value (None, NaN)
stays "no value".

The sub-select of a lookup into the created concept itself reads the same candidates, so a frame
whose rows name each other (bosses in the same frame) is linked as written.
"""

from __future__ import annotations

from typing import Any, Iterator, Optional

from tolvin_duckdb.loader_helpers import (
    RenderedSQL,
    _has_attr,
    _is_table_wrapper,
    _pk,
    is_lookup,
    lookup_condition,
    quote_identifier,
    register_frame,
    temp_view_name,
)
from tolvin_duckdb.locked_fetch import fetch_all

__all__ = ["candidate_rows_sql", "refuse_unmatched_frame_lookups", "refuse_unmatched_literal_lookups", "source_of", "self_lookup_subselect"]


def source_of(model: Any, wrapper: Any, register: bool = True) -> tuple:
    """(SQL text naming the rows a frame-driven concept is read from, its frame or None)."""
    if _is_table_wrapper(wrapper):
        return ".".join(quote_identifier(part) for part in str(wrapper.name).split(".")), None
    frame = wrapper.df
    name = temp_view_name(frame)
    if register:
        register_frame(model.con, name, frame, model)
    return name, frame


def _queued_value_sql(value: Any, frame: Any, source: Optional[str]) -> Optional[str]:
    """The SQL reading a queued row's value from its source; None when it is a lookup or unknown here."""
    if is_lookup(value):
        return None
    if isinstance(value, RenderedSQL):
        return str(value)
    if source is None:
        return None
    if frame is not None and isinstance(value, str) and value in frame.columns:
        return source + "." + quote_identifier(value)
    if frame is None and isinstance(value, str):
        return source + "." + quote_identifier(value)
    return None


def candidate_rows_sql(
    model: Any, concept: Any, fields: list, concept_df: dict, concept_literal_rows: dict, with_key: bool
) -> Optional[str]:
    """A SELECT of the `concept` rows a lookup by `fields` may find once the load is written, columns
    "__k" (the key, with `with_key`) and "__f0", "__f1", ...: the table's rows, then the rows the load
    queues for the concept that give every field (and the key) and whose key the table does not hold.
    None when a queued row's value cannot be read here (a lookup among the fields, a generated key)."""
    table = quote_identifier(concept.table_name)
    pk = _pk(concept)
    aliases = ['"__f' + str(i) + '"' for i in range(len(fields))]
    head = ([quote_identifier(pk) + ' AS "__k"'] if with_key else []) + [
        quote_identifier(f) + " AS " + a for f, a in zip(fields, aliases)]
    parts = ["SELECT " + ", ".join(head) + " FROM " + table]
    rows = concept_literal_rows.get(concept) or []
    wrapper = concept_df.get(concept)
    source, frame = source_of(model, wrapper) if wrapper is not None and rows else (None, None)
    literal_tuples: list = []
    for row in rows:
        needed = ([pk] if with_key else []) + list(fields)
        if not all(name in row for name in needed):
            if with_key and pk not in row:
                return None  # a generated key: no sub-select can name it before the row is written
            continue
        exprs = [_queued_value_sql(row[name], frame, source) for name in needed]
        if any(e is None for e in exprs):
            return None
        if wrapper is None:
            literal_tuples.append("(" + ", ".join(exprs) + ")")
            continue
        key_expr = _queued_value_sql(row[pk], frame, source) if pk in row else None
        unseen = "" if key_expr is None else (
            " WHERE NOT EXISTS (SELECT 1 FROM " + table + ' AS "__t" WHERE "__t".' + quote_identifier(pk)
            + " = " + key_expr + ")")
        parts.append("SELECT " + ", ".join(e + " AS " + a for e, a in zip(exprs, (['"__k"'] if with_key else [])
                                                                         + aliases)) + " FROM " + source + unseen)
    if literal_tuples:
        names = (['"__k"'] if with_key else []) + aliases
        parts.append("SELECT * FROM (VALUES " + ", ".join(literal_tuples) + ') AS "__v"(' + ", ".join(names) + ")")
    return " UNION ALL ".join(parts)


def _frame_fields(value: Any) -> dict:
    """The lookup's fields whose values are frame columns, by field."""
    return {f: v for f, v in value.lookup_fields.items() if _has_attr(v, "wrapper") and _has_attr(v, "name")}


def self_lookup_subselect(
    model: Any, concept: Any, value: Any, source_text: str, concept_df: dict, concept_literal_rows: dict
) -> Optional[str]:
    """The key of the `concept` row a lookup into the concept itself finds, among the rows there are and
    those the load creates, as a sub-select over `source_text`; None when those rows cannot be read here."""
    fields = list(value.lookup_fields)
    candidates = candidate_rows_sql(model, concept, fields, concept_df, concept_literal_rows, with_key=True)
    if candidates is None:
        return None
    conds = []
    for i, (field, field_val) in enumerate(value.lookup_fields.items()):
        lhs = '"__c"."__f' + str(i) + '"'
        if _has_attr(field_val, "wrapper"):
            conds.append(lhs + " = " + source_text + "." + quote_identifier(field_val.name))
        else:
            conds.append(lookup_condition(lhs, field_val))
    return ('(SELECT DISTINCT "__c"."__k" FROM (' + candidates + ') AS "__c" WHERE ' + " AND ".join(conds) + ")")


def _present(source: str, frame: Any, column: str) -> str:
    q = source + "." + quote_identifier(column)
    kind = getattr(getattr(frame, "dtypes", {}).get(column) if frame is not None else None, "kind", "")
    # NaN in a float column is pandas' missing value: no value, as None is.
    return q + " IS NOT NULL" + (" AND NOT isnan(" + q + ")" if kind == "f" else "")


def _frame_lookups(concept_literal_rows: dict, concept_df: dict) -> Iterator[tuple]:
    for concept, rows in concept_literal_rows.items():
        wrapper = concept_df.get(concept)
        if wrapper is None:
            continue
        for row in rows:
            for column, value in row.items():
                if is_lookup(value) and _frame_fields(value):
                    yield concept, wrapper, column, value


def refuse_unmatched_frame_lookups(model: Any, concept_df: dict, concept_literal_rows: dict) -> None:
    """Raise, before any entity row of the load is written, for a frame lookup value that matches no row."""
    for concept, wrapper, column, value in _frame_lookups(concept_literal_rows, concept_df):
        target = value.concept
        fields = list(value.lookup_fields)
        candidates = candidate_rows_sql(model, target, fields, concept_df, concept_literal_rows, with_key=False)
        if candidates is None:
            continue
        source, frame = source_of(model, wrapper)
        shown = _frame_fields(value)
        present = [_present(source, frame, v.name) for v in shown.values()]
        conds = []
        for i, (field, field_val) in enumerate(value.lookup_fields.items()):
            lhs = '"__c"."__f' + str(i) + '"'
            if field in shown:
                conds.append(lhs + " = " + source + "." + quote_identifier(field_val.name))
            else:
                conds.append(lookup_condition(lhs, field_val))
        columns = [source + "." + quote_identifier(v.name) for v in shown.values()]
        missing = fetch_all(
            model.con,
            "SELECT DISTINCT " + ", ".join(columns) + " FROM " + source + " WHERE " + " AND ".join(present)
            + ' AND NOT EXISTS (SELECT 1 FROM (' + candidates + ') AS "__c" WHERE ' + " AND ".join(conds)
            + ") LIMIT 5",
        )
        if missing:
            _refuse(concept, column, target, shown, missing)


def _field_of(concept: Any, column: str) -> str:
    """The user's name of the field written into `column` (a key column may carry a suffix)."""
    from tolvin_duckdb.loader_helpers import field_column

    for field, prop in (getattr(concept, "properties", None) or {}).items():
        try:
            if field_column(prop, field) == column:
                return str(field)
        except Exception:
            continue
    return str(column)


def _refuse(concept: Any, column: str, target: Any, shown: dict, missing: list) -> None:
    name = str(concept._concept_name)
    column = _field_of(concept, column)
    target_name = str(target._concept_name)
    lookup = target_name + ".lookup(" + ", ".join(str(f) + "=<column " + repr(str(v.name)) + ">"
                                                  for f, v in shown.items()) + ")"
    values = ", ".join(repr(row[0]) if len(row) == 1 else repr(tuple(row)) for row in missing)
    raise ValueError(
        "model.define(" + name + ".new(...)) sets " + repr(str(column)) + " to " + lookup + ", but the "
        "frame holds value(s) matching no " + target_name + " row: " + values + ". Nothing was written. "
        "Create those " + target_name + " entities first (" + target_name + ".new(...), in this define or an "
        "earlier one), correct the keys, or give None where a row has no " + target_name + "."
    )



# Lookup values compared as plain literals; others (dates, zoned times) keep the loader's own conditions.
_SIMPLE = frozenset({str, int, float, bool})


def _compared(column_sql: str, data_type: Any, value_sql: str, value_type: type) -> str:
    """`column_sql` = `value_sql`, through text forms when one side is text and the other is not (no cast can fail)."""
    is_text_column = isinstance(data_type, str) and data_type.upper().startswith("VARCHAR")
    if data_type is None or is_text_column == (value_type is str):
        return column_sql + " = " + value_sql
    if is_text_column:
        return column_sql + " = CAST(" + value_sql + " AS VARCHAR)"
    return "CAST(" + column_sql + " AS VARCHAR) = " + value_sql


def refuse_unmatched_literal_lookups(model: Any, concept_df: dict, concept_literal_rows: dict) -> None:
    """Raise, before any entity row of the load is written, for a literal lookup field that matches no row there is
    or that the load creates. Checked again once the rows are written (`refuse_unmatched_inline_lookups`); checked
    first so that a refusal inside the caller's own transaction leaves nothing of the load in it."""
    from tolvin_duckdb.loader_helpers import sql_literal
    from tolvin_duckdb.loader_literal_frame import _column_types
    from tolvin_duckdb.loader_lookup_ends import _no_match, literal_lookup_fields

    groups: dict = {}
    for concept, rows in concept_literal_rows.items():
        for row in rows:
            for column, value in row.items():
                fields = literal_lookup_fields(value) if is_lookup(value) else None
                if fields is None or not all(type(v) in _SIMPLE for v in fields.values()):
                    continue  # a date or time is compared as its own literal: left to the check after the writes
                kinds = tuple(type(v) for v in fields.values())
                entry = groups.setdefault((id(value.concept), tuple(fields), kinds), (value.concept, {}))
                entry[1].setdefault(tuple(fields.values()), (concept, column, fields))
    for (_target, names, kinds), (target, lookups) in groups.items():
        candidates = candidate_rows_sql(model, target, list(names), concept_df, concept_literal_rows, with_key=False)
        if candidates is None:
            continue
        types = _column_types(model, target.table_name)
        conds = " AND ".join(
            _compared('"__c"."__f' + str(i) + '"', types.get(str(f).lower()), '"__v"."__v' + str(i) + '"', kind)
            for i, (f, kind) in enumerate(zip(names, kinds)))
        entries = list(lookups.values())
        for start in range(0, len(entries), 1000):
            chunk = entries[start:start + 1000]
            values = ", ".join("(" + str(p) + ", " + ", ".join(sql_literal(v) for v in fields.values()) + ")"
                               for p, (_c, _col, fields) in enumerate(chunk))
            found = fetch_all(
                model.con,
                'SELECT "__v"."__p" FROM (VALUES ' + values + ') AS "__v"("__p", '
                + ", ".join('"__v' + str(i) + '"' for i in range(len(names))) + ') WHERE NOT EXISTS (SELECT 1 FROM ('
                + candidates + ') AS "__c" WHERE ' + conds + ') ORDER BY 1 LIMIT 1',
            )
            if found:
                concept, column, fields = chunk[found[0][0]]
                raise ValueError(
                    "model.define(" + str(concept._concept_name) + ".new(...)) sets " + repr(_field_of(concept, column))
                    + " to " + _no_match(target, fields)
                )


def _row_signature(row: dict, names: tuple) -> Optional[tuple]:
    """Per field of a literal row: None for a plain value, (table, fields, value types) for a lookup by literal
    values; None in place of the whole signature when a lookup cannot be read as data (a missing value)."""
    from tolvin_duckdb.loader_lookup_ends import literal_lookup_fields

    signature = []
    for name in names:
        value = row[name]
        if not is_lookup(value):
            signature.append(None)
            continue
        found = literal_lookup_fields(value)
        if found is None or not all(type(v) in _SIMPLE for v in found.values()):
            return None
        signature.append((value.concept.table_name, tuple(found), tuple(type(v) for v in found.values())))
    return tuple(signature)


def lookup_row_groups(rows: list, names: tuple) -> tuple:
    """The rows with lookups split by signature (rows of one signature go in one statement), and the others."""
    groups: dict = {}
    others: list = []
    for row in rows:
        signature = _row_signature(row, names)
        if signature is None or not any(signature):
            others.append(row)
        else:
            groups.setdefault(signature, []).append(row)
    return groups, others


def lookup_rows_insert(
    model: Any, table: str, names: tuple, signature: tuple, rows: list, writable_id: bool, targets: dict
) -> str:
    """One INSERT of literal rows of one signature (see `lookup_row_groups`) whose lookup values are read from
    the rows as data, each lookup one sub-select over all of them: linear in the rows, where a sub-select per
    row grows with their square and fails past some hundreds. `targets` maps a table name to its concept."""
    from tolvin_duckdb.loader_helpers import as_python_scalar, sql_literal
    from tolvin_duckdb.loader_literal_frame import _column_types

    layout = {p: (targets[sig[0]], sig[1], sig[2]) for p, sig in enumerate(signature) if sig is not None}
    aliases: list = []
    selected: list = []
    for position, name in enumerate(names):
        if position not in layout:
            alias = '"__c' + str(position) + '"'
            aliases.append(alias)
            selected.append('"__v".' + alias)
            continue
        target, fields, kinds = layout[position]
        types = _column_types(model, target.table_name)
        t_table = quote_identifier(target.table_name)
        conds = []
        for index, (field, kind) in enumerate(zip(fields, kinds)):
            alias = '"__l' + str(position) + "_" + str(index) + '"'
            aliases.append(alias)
            conds.append(_compared(t_table + "." + quote_identifier(field), types.get(str(field).lower()),
                                   '"__v".' + alias, kind))
        selected.append("(SELECT " + t_table + "." + quote_identifier(_pk(target)) + " FROM " + t_table + " WHERE "
                        + " AND ".join(conds) + ")")
    tuples = []
    for row in rows:
        items = []
        for position, name in enumerate(names):
            value = row[name]
            if position in layout:
                items.extend(sql_literal(as_python_scalar(v)) for v in value.lookup_fields.values())
            else:
                items.append(str(value))
        tuples.append("(" + ", ".join(items) + ")")
    columns = [quote_identifier(name) for name in names]
    if writable_id and quote_identifier("id") not in columns:
        columns.append(quote_identifier("id"))
        selected.append("uuid()")
    return ("INSERT OR IGNORE INTO " + table + " (" + ", ".join(columns) + ") SELECT " + ", ".join(selected)
            + ' FROM (VALUES ' + ", ".join(tuples) + ') AS "__v"(' + ", ".join(aliases) + ")")
