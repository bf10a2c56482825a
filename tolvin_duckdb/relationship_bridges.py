"""Bridge tables: their mapping record, the key format of each end, index columns and mapping strings.

A bridge end declared on a supertype also receives rows of its subtypes, whose keys
may collide (an Item 1 and a Book 1). Such an end stores the hierarchy-global key,
"Concept:key", in a text column. Every writer and reader of bridge rows takes the
key format and its SQL expression from here, and every catalog mapping string of a
bridge is built by `jt_mapping_string`, so the engine, the tables and the loaders
agree byte for byte.
"""

from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb.expression import concept_ancestors
from tolvin_duckdb.locked_fetch import fetch_all_catalog_neutral, fetch_one

_TEXT_TYPE_MARKERS = ("CHAR", "TEXT", "STRING")


def sql_text():
    """(quote_identifier, sql_string_literal, validate_sql_type_name) as the package shares them."""
    from tolvin_duckdb.concept_sql_text import sql_text_helpers

    return sql_text_helpers()


class JoinTable:
    """Specifies a join/bridge table mapping.

    Used for N:M relations (e.g., bridge tables or junction tables).
    """

    def __init__(
        self,
        table_name,
        source_key,
        target_key,
        source_qualified=None,
        target_qualified=None,
        index_keys=None,
    ):
        self.table_name = table_name
        self.source_key = source_key
        self.target_key = target_key
        self.source_qualified = source_qualified
        self.target_qualified = target_qualified
        self.index_keys = list(index_keys) if index_keys else []


def _is_text_type(sql_type: str) -> bool:
    upper = (sql_type or "").upper()
    return any(marker in upper for marker in _TEXT_TYPE_MARKERS)


def concept_descendants(concept) -> list:
    """Every concept of the model whose `extends` chain reaches `concept`, in declaration order."""
    model = getattr(concept, "model", None)
    if model is None:
        return []
    name = getattr(concept, "_concept_name", None)
    result = []
    for other in list(model._concepts.values()):
        if other is concept:
            continue
        # Identity first: `==` on concepts builds a query expression.
        if any(
            current is concept or getattr(current, "_concept_name", None) == name
            for current in concept_ancestors(other)
        ):
            result.append(other)
    return result


def bridge_endpoint_is_qualified(model, declared_concept_name) -> bool:
    """Whether an end declared on this concept must store "Concept:key" under today's schema."""
    if not declared_concept_name:
        return False
    concept = model._concepts.get(declared_concept_name)
    if concept is None:
        return False
    descendants = concept_descendants(concept)
    if not descendants:
        return False
    if not concept.get_identity_scheme():
        return True
    return any(getattr(sub, "identify_by", None) for sub in descendants)


def _column_rows(model, sql: str, params: list) -> list:
    """Rows of a read of DuckDB's own column list. It reads no native catalog, so the registrations queued
    by earlier declarations are not flushed for it: they go out together before the next statement that
    may read them."""
    return fetch_all_catalog_neutral(model.con, sql, params)


def bridge_key_column_cannot_be_qualified(model, table_name, key_column) -> bool:
    """True only when the column exists with a non-text type, which no "Concept:key" fits."""
    if not table_name or not key_column:
        return False
    try:
        # duckdb_columns() is what information_schema.columns selects from, unfiltered: the same rows,
        # read about twice as fast without the view's forty computed columns.
        rows = _column_rows(
            model,
            "SELECT data_type FROM duckdb_columns() WHERE table_name = ? AND column_name = ?",
            [table_name, key_column],
        )
    except Exception:
        return False
    if not rows:
        return False
    return not _is_text_type(str(rows[0][0] or ""))


def resolve_bridge_qualification(model, mapping, source_concept_name, target_concept_name):
    """The mapping with unstated end formats filled from the model; the caller's object never changes."""
    if not isinstance(mapping, JoinTable):
        return mapping
    stated = getattr(mapping, "_stated_qualification", None)
    if stated is None:
        stated = (
            getattr(mapping, "source_qualified", None),
            getattr(mapping, "target_qualified", None),
        )
    if stated[0] is not None and stated[1] is not None:
        return mapping

    def resolve(stated_flag, concept_name, key_column):
        if stated_flag is not None:
            return stated_flag
        return bridge_endpoint_is_qualified(model, concept_name) and not (
            bridge_key_column_cannot_be_qualified(model, mapping.table_name, key_column)
        )

    resolved = JoinTable(
        mapping.table_name,
        mapping.source_key,
        mapping.target_key,
        resolve(stated[0], source_concept_name, mapping.source_key),
        resolve(stated[1], target_concept_name, mapping.target_key),
        list(getattr(mapping, "index_keys", None) or []),
    )
    resolved._stated_qualification = tuple(stated)
    return resolved


def bridge_endpoint_key_sql(expr_sql, concept_name, qualified) -> str:
    """SQL of the key an end stores: the bare key, or concat('Concept:', key) for a qualified end."""
    if not qualified:
        return expr_sql
    escaped = str(concept_name).replace("'", "''")
    return "concat('" + escaped + ":', " + expr_sql + ")"


def realign_auto_named_bridge_key_types(model, table_name, wanted, concept_names) -> bool:
    """Drop an empty bridge whose key columns must become text; refuse a populated one."""
    quote_identifier = sql_text()[0]
    if not table_name:
        return False
    try:
        rows = _column_rows(
            model,
            "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = ?",
            [table_name],
        )
    except Exception:
        return False
    if not rows:
        return False
    existing = {str(name): str(sql_type or "").upper() for name, sql_type in rows}
    mismatched = [
        column
        for column in wanted
        if column in existing and _is_text_type(wanted[column]) and not _is_text_type(existing[column])
    ]
    if not mismatched:
        return False
    quoted = quote_identifier(table_name)
    try:
        count = fetch_one(model.con, "SELECT count(*) FROM " + quoted)[0]
    except Exception:
        return False
    if count:
        endpoint = (concept_names or {}).get(mismatched[0]) or "the endpoint concept"
        raise ValueError(
            "marlo: the bridge table " + repr(table_name) + " already holds " + str(count)
            + " row(s) with " + ", ".join(c + " " + existing[c] for c in mismatched)
            + ", but " + ", ".join(c + " " + str(wanted[c]) for c in mismatched)
            + " is now required -- declaring a subtype of " + repr(endpoint)
            + " after this relationship changed its key format to the hierarchy-global "
            '"<Concept>:<pk>" (see GitHub #259/#263). DuckDB cannot retype a primary-key '
            "column, so this needs the rows rewritten: declare the subtype before the "
            "relationship, or state the format outright with "
            "mapped_to=JoinTable(..., source_qualified=...)."
        )
    model.con.execute("DROP TABLE " + quoted + ";")
    return True


def build_bridge_index_columns(declaration, table_name, mapping=None, reserved=None) -> list:
    """(column, SQL type) of each index role of the declaration; recorded on `mapping` too."""
    from tolvin_duckdb.types import resolve_sql_type

    validate_sql_type_name = sql_text()[2]
    roles = list(getattr(declaration, "extra_primitive_roles", None) or [])
    # Roles become columns beside the keys, so names compare as DuckDB does: without case.
    taken = {str(name).lower() for name in (reserved or ()) if name}
    result = []
    for type_name, role in roles:
        if not role:
            continue
        if str(role).lower() in taken:
            raise ValueError(
                "Relationship " + repr(getattr(declaration, "name", None) or "?")
                + " declares an index role " + repr(role) + ", but its bridge table "
                + repr(table_name) + " already has a column of that name (an endpoint key or the "
                "value). Index roles become real columns beside them, so the name has to be "
                "distinct -- rename the role in the reading."
            )
        taken.add(str(role).lower())
        sql_type = resolve_sql_type(type_name)
        validate_sql_type_name(sql_type, f"{table_name}.{role}")
        result.append((role, sql_type))
    if mapping is not None:
        mapping.index_keys = [column for column, _ in result]
    return result


def jt_mapping_string(mapping, prefix="JT", value_col: Optional[Any] = None, one_target: bool = False) -> str:
    """The catalog mapping string of a bridge: prefix:table:src:tgt[!idx,..][#value][@XY[1]].

    `one_target`: each source holds one target (a Property kept in a bridge), which rules must respect.
    """
    text = (
        str(prefix) + ":" + str(mapping.table_name) + ":" + str(mapping.source_key) + ":"
        + str(mapping.target_key)
    )
    index_keys = list(getattr(mapping, "index_keys", None) or [])
    if index_keys:
        text += "!" + ",".join(str(key) for key in index_keys)
    if value_col:
        text += "#" + str(value_col)
    source_q = bool(getattr(mapping, "source_qualified", False))
    target_q = bool(getattr(mapping, "target_qualified", False))
    one_target = one_target and not index_keys and not value_col
    if source_q or target_q or one_target:
        text += "@" + ("q" if source_q else "-") + ("q" if target_q else "-") + ("1" if one_target else "")
    return text
