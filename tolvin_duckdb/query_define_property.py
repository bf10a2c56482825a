"""Direct writes of a property call, or of a relationship ending in a value, from a filter-less `define`.

The consequence is taken apart into a source reference, an optional target and
the relation; its rows are read with one value query (or, for lookups by lists,
built in memory) and written as UPDATEs of one column of a concept table or as
INSERTs into a bridge table. A row whose keys are missing is not written, and a
missing value is stored as NULL, never as its text.
"""
from __future__ import annotations

import re
from typing import Any, Iterator

from tolvin_duckdb.compiler.utils import get_pk_column
from tolvin_duckdb.concept import Concept
from tolvin_duckdb.hierarchy_tables import shared_identity_tables
from tolvin_duckdb.expression import BaseExpression, FunctionCallExpression, PropertyReferenceCall, _read_plain
from tolvin_duckdb.locked_fetch import fetch_all
from tolvin_duckdb.property import ForeignKey
from tolvin_duckdb.reference_subtypes import refuse_subtype_in_foreign_key
from tolvin_duckdb.types import declared_value_sql_type
from tolvin_duckdb.query_define_support import (
    as_python_scalar,
    clear_traversal_state,
    get_concept_class,
    is_missing,
    lookup_fields_of,
    lookup_key_rows,
    query_rows,
    quote_identifier,
    relation_of,
    sequence_length,
    text_or_null,
    utc_instant,
)

_NUMERIC_TYPE = re.compile(r"^(BIGINT|INTEGER|DOUBLE|BOOLEAN|DECIMAL\(\d+,\s*\d+\))$")


class _Parts:
    """The consequence taken apart: relation, source, target and the key lists."""

    def __init__(self, cons: Any) -> None:
        if isinstance(cons, PropertyReferenceCall):
            self.prop = relation_of(cons)
            target_val = cons.target
            source_var = _read_plain(cons.prop_ref, "concept_ref")
            self._args = None
        else:
            self.prop = cons.rel
            args = tuple(cons.args)
            self._args = args
            source_var = args[0]
            # A call on the source alone asserts it, as a call without a target does.
            target_val = args[1] if len(args) > 1 else ()
        self.explicit_null_target = target_val is None
        roles = getattr(self.prop, "concepts_and_roles", None)
        self.is_ternary = roles is not None and len(roles) > 2
        if self.is_ternary:
            target_var = target_val
        elif isinstance(target_val, tuple) and len(target_val) == 2:
            source_var, target_var = target_val
        elif isinstance(target_val, tuple) and len(target_val) == 0:
            target_var = None
        else:
            target_var = target_val
        self.source_var = source_var
        self.target_var = target_var

    def ends(self) -> list:
        """The entities (or values) the call links, in declaration order: two, or three for a ternary call."""
        if not self.is_ternary:
            return [self.source_var, self.target_var]
        if self._args is not None:
            return list(self._args)
        rest = self.target_var
        return [self.source_var, *(rest if isinstance(rest, tuple) else (rest,))]


def head_parts(cons: Any) -> _Parts | None:
    """A property or relationship call taken apart; None for any other consequence."""
    if not isinstance(cons, PropertyReferenceCall) and type(cons).__name__ != "RelationshipCall":
        return None
    return _Parts(cons)


def binary_head_parts(consequences: Any) -> Iterator[_Parts]:
    """The property and two-ended relationship calls among `consequences`, taken apart."""
    for cons in consequences:
        parts = head_parts(cons)
        if parts is not None and not parts.is_ternary:
            yield parts


def refuse_subtypes_in_reference_heads(consequences: Any) -> None:
    """Refuse a head that would store an entity of a subtype keyed on its own in a reference column."""
    for parts in binary_head_parts(consequences):
        ends = [get_concept_class(var) if var is not None else None for var in (parts.source_var, parts.target_var)]
        source, target = (end if isinstance(end, Concept) else None for end in ends)
        refuse_subtype_in_foreign_key(parts.prop, getattr(parts.prop, "mapped_to", None), source, target)


def _key_list(ref: Any) -> list:
    scheme = get_concept_class(ref).get_identity_scheme()
    return list(scheme) if scheme else [get_pk_column(ref)]


def _key_condition(ref: Any) -> str:
    scheme = get_concept_class(ref).get_identity_scheme()
    if scheme and len(scheme) > 1:
        return " AND ".join(quote_identifier(k) + " = ?" for k in scheme)
    return quote_identifier(get_pk_column(ref)) + " = ?"


def _identity(cells: Any) -> str | None:
    texts = [text_or_null(c) for c in cells]
    if not texts or any(t is None for t in texts):
        return None
    return "_".join(texts)


def _keys_text(cells: Any) -> list | None:
    texts = [text_or_null(c) for c in cells]
    return None if any(t is None for t in texts) else texts


def _in_memory_rows(model: Any, parts: _Parts, layout: list, length: int) -> list[tuple]:
    """Rows built from lookups by lists; each layout entry is (reference, key columns) or a value."""
    per_entry: list[list[list[tuple]]] = []
    for entry in layout:
        if isinstance(entry, tuple) and entry and entry[0] == "keys":
            _, ref, key_columns = entry
            if lookup_fields_of(ref):
                per_entry.append(lookup_key_rows(model, ref, key_columns, length))
                continue
            # A reference without lookups has no values of its own to write.
            raise ValueError(
                "define() with lookups by lists of values also names "
                + repr(format(ref, "")) + ", which is not a lookup: give it a lookup of the "
                "same length, or write the facts with a query instead."
            )
        if isinstance(entry[1], BaseExpression):
            # An expression has no value until a query reads it, and none runs here.
            raise ValueError(
                "define() with lookups by lists of values can only write a literal value, not "
                + repr(format(entry[1], "")) + ": write it with a query instead."
            )
        per_entry.append([[(entry[1],)]] * length)
    count = min(len(e) for e in per_entry) if per_entry else 0
    rows: list[tuple] = []
    for i in range(count):
        combos: list[tuple] = [()]
        for entry in per_entry:
            combos = [c + key for c in combos for key in entry[i]]
        rows.extend(combos)
    return rows


def _read_rows(self: Any, parts: _Parts, sel_exprs: list, layout: list) -> list[tuple]:
    from tolvin_duckdb.query import Query

    length = sequence_length([parts.source_var, parts.target_var])
    if length is not None:
        return _in_memory_rows(self.model, parts, layout, length)
    query = Query(self.model, self.filters).select(*sel_exprs)
    query._allow_cross_join = True
    return query_rows(query)


def apply_property_or_primitive_relationship(self: Any, cons: Any) -> None:
    """Write the facts of a property call, or of a relationship whose last role is a value."""
    from tolvin_duckdb.compiler.path_rewrite import resolve_edge_fields

    model = self.model
    con = model.con
    parts = _Parts(cons)
    prop = parts.prop
    source_var = parts.source_var
    target_var = parts.target_var

    clear_traversal_state(source_var)
    for ref in target_var if isinstance(target_var, (list, tuple)) else (target_var,):
        if ref is not None:
            clear_traversal_state(ref)

    src_concept = get_concept_class(source_var)
    src_pk_cols = _key_list(source_var)
    layout: list = []
    if parts.is_ternary:
        t0, t1 = target_var[0], target_var[1]
        sel_exprs = [
            getattr(source_var, src_pk_cols[0]),
            getattr(t0, get_pk_column(t0)),
            getattr(t1, get_pk_column(t1)),
        ]
        layout = [
            ("keys", source_var, src_pk_cols[:1]),
            ("keys", t0, [get_pk_column(t0)]),
            ("keys", t1, [get_pk_column(t1)]),
        ]
        tgt_concept = None
        tgt_pk_cols: list = []
    else:
        concept_target = target_var is not None and isinstance(get_concept_class(target_var), Concept)
        tgt_concept = get_concept_class(target_var) if concept_target else None
        tgt_pk_cols = _key_list(target_var) if concept_target else []
        sel_exprs = [getattr(source_var, key) for key in src_pk_cols]
        layout = [("keys", source_var, src_pk_cols)]
        if concept_target:
            sel_exprs += [getattr(target_var, key) for key in tgt_pk_cols]
            layout.append(("keys", target_var, tgt_pk_cols))
        elif target_var is not None:
            sel_exprs.append(_as_stored_number(prop, target_var))
            layout.append(("value", target_var))

    rows = _read_rows(self, parts, sel_exprs, layout)
    n_src = len(src_pk_cols)

    if parts.is_ternary:
        edge_table = quote_identifier(resolve_edge_fields(prop, model)[0])
        con.execute(
            "CREATE TABLE IF NOT EXISTS " + edge_table + " (source_id VARCHAR, field_1 VARCHAR, "
            "target_id VARCHAR, PRIMARY KEY (source_id, field_1, target_id))"
        )
        params = [tuple(t) for t in (_keys_text(row[:3]) for row in rows) if t is not None]
        if params:
            con.executemany(
                "INSERT OR IGNORE INTO " + edge_table
                + " (source_id, field_1, target_id) VALUES (?, ?, ?)",
                params,
            )
        return

    mapping = getattr(prop, "mapped_to", None)
    refuse_subtype_in_foreign_key(prop, mapping, src_concept, tgt_concept)
    if not getattr(prop, "is_concept_to_concept", False):
        if getattr(prop, "is_primitive_valued", False) and type(mapping).__name__ == "JoinTable":
            _write_value_bridge(model, prop, rows, n_src, parts)
            return
        _write_value_column(model, prop, src_concept, source_var, rows, n_src, parts)
        return

    if isinstance(mapping, ForeignKey) and type(prop).__name__ == "Property":
        params = []
        for row in rows:
            source_keys = _keys_text(row[:n_src])
            if source_keys is None:
                continue
            if len(row) == n_src:
                if not parts.explicit_null_target:
                    continue
                target = None
            else:
                target = _identity(row[n_src:])
                if target is None:
                    continue
            params.append([target, *source_keys])
        if params:
            _update_from_rows(model, src_concept.table_name, mapping.column_name, _key_list(source_var), params)
        return

    if isinstance(mapping, ForeignKey):
        if tgt_concept is None:
            return
        table = quote_identifier(tgt_concept.table_name)
        sql = (
            "UPDATE " + table + " SET " + quote_identifier(mapping.column_name) + " = ? WHERE "
            + _key_condition(target_var)
        )
        params = []
        for row in rows:
            source = _identity(row[:n_src])
            target_keys = _keys_text(row[n_src:])
            if source is None or not target_keys or target_keys is None:
                continue
            params.append([source, *target_keys])
        if params:
            model.con.executemany(sql, params)
        return

    edge_table, src_col, dst_col = resolve_edge_fields(prop, model)
    t = quote_identifier(edge_table)
    s = quote_identifier(src_col)
    if dst_col is None:
        con.execute("CREATE TABLE IF NOT EXISTS " + t + " (" + s + " VARCHAR PRIMARY KEY)")
        params = [(source,) for source in (_identity(row[:n_src]) for row in rows) if source]
        if params:
            con.executemany("INSERT OR IGNORE INTO " + t + " (" + s + ") VALUES (?)", params)
        return
    d = quote_identifier(dst_col)
    con.execute(
        "CREATE TABLE IF NOT EXISTS " + t + " (" + s + " VARCHAR, " + d + " VARCHAR, PRIMARY KEY ("
        + s + ", " + d + "))"
    )
    params = []
    for row in rows:
        source = _identity(row[:n_src])
        target = _identity(row[n_src:]) if len(row) > n_src else None
        if source is not None and target is not None:
            params.append((source, target))
    if params:
        con.executemany("INSERT OR IGNORE INTO " + t + " (" + s + ", " + d + ") VALUES (?, ?)", params)


def _update_from_rows(model: Any, table_name: str, column: str, key_columns: list, rows: list) -> None:
    """Set `column` of the rows of `table_name` whose key texts are given: one UPDATE over the bound lists.

    Each row is (value, *key texts); of several rows for one key the last one holds, as it would
    written one after another. A key text is cast to its column's type, as a bound parameter is."""
    last: dict = {}
    for row in rows:
        last[tuple(row[1:])] = row
    types = dict(fetch_all(
        model.con,
        "SELECT lower(column_name), data_type FROM duckdb_columns() WHERE table_name = ?",
        [table_name],
    ))
    table = quote_identifier(table_name)
    given = ["k" + str(i) for i in range(len(key_columns))]
    sql = (
        "UPDATE " + table + " SET " + quote_identifier(column) + " = given.v FROM (SELECT unnest(?::VARCHAR[]) AS v, "
        + ", ".join("unnest(?::VARCHAR[]) AS " + k for k in given) + ") AS given WHERE "
        + " AND ".join(
            table + "." + quote_identifier(name) + " = CAST(given." + k + " AS "
            + str(types.get(str(name).lower(), "VARCHAR")) + ")"
            for name, k in zip(key_columns, given)
        )
    )
    model.con.execute(sql, [list(values) for values in zip(*last.values())])


def _as_stored_number(prop: Any, value: Any) -> Any:
    """A computed value for a number or truth-value column, converted by DuckDB in the query that reads it.

    Bound as a parameter, the fetched value would be converted again from its host form: JSON's
    null arrives as the text 'null', which no number column takes, where DuckDB's own conversion
    gives NULL. Dates and instants keep the host road, which settles their zone."""
    sql_type = declared_value_sql_type(prop)
    if not isinstance(value, BaseExpression) or sql_type is None or not _NUMERIC_TYPE.match(sql_type):
        return value
    return FunctionCallExpression("cast", [value, sql_type])


def _cell_value(row: tuple, n_src: int, parts: _Parts) -> Any:
    if len(row) == n_src:
        return None if parts.explicit_null_target else True
    # The query's rows are read back from DuckDB: a zoned value there is an instant too.
    return utc_instant(as_python_scalar(row[-1]))


def _write_value_column(
    model: Any, prop: Any, src_concept: Any, source_var: Any, rows: list, n_src: int, parts: _Parts
) -> None:
    column = getattr(prop, "column_name", None) or prop.name
    params = []
    for row in rows:
        source_keys = _keys_text(row[:n_src])
        if source_keys is None:
            continue
        params.append([_cell_value(row, n_src, parts), *source_keys])
    # An entity found through the concept may have been made as a subtype sharing its key: its row is there.
    for table in shared_identity_tables(src_concept, column) if params else ():
        sql = (
            "UPDATE " + quote_identifier(table) + " SET " + quote_identifier(column)
            + " = ? WHERE " + _key_condition(source_var)
        )
        model.con.executemany(sql, params)


def _write_value_bridge(model: Any, prop: Any, rows: list, n_src: int, parts: _Parts) -> None:
    # A relationship to a value type keeps its values in a bridge of its own, not
    # in a column of the concept's table: each fact is one (entity, value) row.
    mapping = prop.mapped_to
    t = quote_identifier(mapping.table_name)
    s = quote_identifier(mapping.source_key)
    d = quote_identifier(mapping.target_key)
    params = []
    for row in rows:
        source = _identity(row[:n_src])
        value = _cell_value(row, n_src, parts)
        if source is None or is_missing(value):
            continue
        params.append((source, value))
    if params:
        model.con.executemany(
            "INSERT OR IGNORE INTO " + t + " (" + s + ", " + d + ") VALUES (?, ?)", params
        )
