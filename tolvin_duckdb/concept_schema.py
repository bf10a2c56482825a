"""A concept's table, its row in the engine's concept catalog, and the type of every key column.

`_resolve_concept_identity_sql_type` is the one rule for the SQL type of a column
that stores a key of a concept, so foreign keys, bridge ends and key columns of
one concept always agree. A table that exists before its concept is declared is
never altered: its key types are only compared, and a disagreement is warned about.
The one exception is a table that an earlier version of the package made with an id
column whose value the database log cannot replay a column change over: it is given
this version's id column (see `log_replay`), keeping its rows and their ids.
"""

from __future__ import annotations

import warnings
from typing import Any, Optional

from tolvin_duckdb.composite_key import composite_key_sql
from tolvin_duckdb.concept_sql_text import sql_text_helpers
from tolvin_duckdb.expression import declares_direct_supertype
from tolvin_duckdb.locked_fetch import fetch_all, fetch_all_catalog_neutral
from tolvin_duckdb.log_replay import drop_legacy_id_default, rebuild_legacy_composite_id
from tolvin_duckdb.reference_subtypes import keys_on_its_own

# A table or (non-internal) view of that name in any schema of any database: the rows of the information
# schema's table list, read from the catalog functions beneath it (a third of its cost, and no read of keys).
_TABLE_LOOKUP_SQL = (
    "SELECT 1 FROM duckdb_tables() WHERE table_name = ? "
    "UNION ALL SELECT 1 FROM duckdb_views() WHERE view_name = ? AND NOT internal"
)
# No default: the writers draw a new entity's id in the INSERT (see `log_replay` for why a uuid()
# default would not do).
_NO_IDENTITY_COLUMN = '"id" VARCHAR'

_TYPE_FAMILIES = {
    "integer": {
        "TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT",
        "UINTEGER", "UBIGINT", "UHUGEINT", "INT1", "INT2", "INT4", "INT8", "INT", "SHORT",
        "LONG", "SIGNED",
    },
    "fractional": {"DECIMAL", "NUMERIC", "REAL", "FLOAT", "FLOAT4", "FLOAT8", "DOUBLE"},
    "string": {"VARCHAR", "CHAR", "BPCHAR", "TEXT", "STRING", "UUID", "ENUM"},
    "boolean": {"BOOLEAN", "BOOL", "LOGICAL"},
    "temporal": {
        "DATE", "TIME", "TIMETZ", "TIMESTAMP", "TIMESTAMPTZ", "TIMESTAMP_S", "TIMESTAMP_MS",
        "TIMESTAMP_NS", "DATETIME", "INTERVAL",
    },
    "binary": {"BLOB", "BYTEA", "BINARY", "VARBINARY", "BIT"},
}


def _is_concept(value: Any) -> bool:
    from tolvin_duckdb.concept import Concept

    return isinstance(value, Concept)


def _key_sql_type(identity_type: Any) -> str:
    if _is_concept(identity_type):
        return _resolve_concept_identity_sql_type(identity_type)
    sql_type = getattr(identity_type, "sql_type", None)
    return "VARCHAR" if sql_type is None else sql_type


def _resolve_concept_identity_sql_type(target_concept: Any) -> str:
    """SQL type of a column that holds a key of `target_concept`."""
    scheme = target_concept.get_identity_scheme()
    if len(scheme) == 1:
        return _key_sql_type(next(iter(scheme.values())))
    if len(scheme) > 1:
        # A composite identity is stored as the generated text column "id".
        return "VARCHAR"
    # No identity of its own: the direct subtypes with one key vote, and only a
    # unanimous vote gives a type.
    votes = {
        _resolve_concept_identity_sql_type(candidate)
        for candidate in list(target_concept.model._concepts.values())
        if declares_direct_supertype(candidate, target_concept)
        and len(candidate.get_identity_scheme()) == 1
    }
    return votes.pop() if len(votes) == 1 else "VARCHAR"


def _registered_key_columns(concept: Any, scheme: dict) -> str:
    if not scheme:
        return "id"
    properties = concept.properties
    columns = []
    for key in scheme:
        prop = properties.get(key)
        column = getattr(prop, "column_name", None) if prop is not None else None
        columns.append(key if column is None else column)
    return ",".join(str(column) for column in columns)


def _create_table_sql(concept: Any, scheme: dict) -> str:
    quote_identifier, _, validate_sql_type_name = sql_text_helpers()
    if not scheme:
        definitions = [_NO_IDENTITY_COLUMN]
        primary_key = [quote_identifier("id")]
    else:
        definitions = []
        primary_key = []
        for key, identity_type in scheme.items():
            sql_type = _key_sql_type(identity_type)
            validate_sql_type_name(sql_type, str(concept.table_name) + "." + str(key))
            definitions.append(quote_identifier(key) + " " + sql_type)
            primary_key.append(quote_identifier(key))
        if len(scheme) > 1 and "id" not in scheme:
            expression = composite_key_sql([quote_identifier(key) for key in scheme])
            definitions.append('"id" VARCHAR GENERATED ALWAYS AS (' + expression + ")")
    # Value columns a concept knows before its properties are declared come in the same statement.
    for column, sql_type in _columns_made_with_table(concept, scheme):
        validate_sql_type_name(sql_type, str(concept.table_name) + "." + str(column))
        definitions.append(quote_identifier(column) + " " + sql_type)
    key_clause = ", PRIMARY KEY (" + ", ".join(primary_key) + ")" if primary_key else ""
    return (
        "CREATE TABLE IF NOT EXISTS " + quote_identifier(concept.table_name) + " ("
        + ", ".join(definitions) + key_clause + ");"
    )


def _table_exists(con: Any, table_name: str) -> bool:
    try:
        return len(fetch_all_catalog_neutral(con, _TABLE_LOOKUP_SQL, [table_name.lower()] * 2)) > 0
    except Exception:
        return False


def _columns_made_with_table(concept: Any, scheme: dict) -> list:
    """(column, SQL type) pairs the concept asks to be made with its table, beyond its keys."""
    held = vars(concept).get("_columns_with_table") or ()
    taken = {str(key).lower() for key in scheme} | {"id"}
    return [(column, sql_type) for column, sql_type in held if str(column).lower() not in taken]


def _note_created_columns(concept: Any, scheme: dict) -> None:
    """The table was missing from every schema and was just made: its columns are those of the
    CREATE, so the first property declared on it need not read them from the catalog."""
    columns = list(scheme) if scheme else ["id"]
    if len(scheme) > 1 and "id" not in scheme:
        columns.append("id")
    columns += [column for column, _ in _columns_made_with_table(concept, scheme)]
    try:
        from tolvin_duckdb.column_cache import note_table_created

        note_table_created(concept.model, concept.table_name, columns)
    except Exception:
        pass


def sync_concept_schema(concept: Any) -> None:
    """Create the concept's table when it is missing, and queue its catalog registration."""
    con = concept.model.con
    pre_existed = _table_exists(con, concept.table_name)
    concept._table_pre_existed = pre_existed
    scheme = concept.get_identity_scheme()
    if pre_existed:
        try:
            if not scheme:
                drop_legacy_id_default(con, concept.table_name)
            elif len(scheme) > 1 and "id" not in scheme:
                rebuild_legacy_composite_id(con, concept.table_name, list(scheme))
        except Exception:
            # A database opened read-only keeps the table as it is; its writers use the old default.
            pass
        try:
            _warn_on_brownfield_identity_type_mismatch(concept, scheme)
        except Exception:
            # Advisory only, also when warnings are turned into errors.
            pass
    else:
        con.execute(_create_table_sql(concept, scheme))
        _note_created_columns(concept, scheme)
    try:
        from tolvin_duckdb.catalog_batch import queue

        parents = ",".join(str(parent._concept_name) for parent in concept.extends)
        queue(
            concept.model,
            "marlo_register_concept",
            (
                concept._concept_name,
                concept.table_name,
                _registered_key_columns(concept, scheme),
                parents,
            ),
        )
        if keys_on_its_own(concept):
            queue(concept.model, "marlo_mark_concept_own_identity", (concept._concept_name,))
    except Exception:
        # A registration never fails a declaration; the next full sync registers again.
        pass


def _type_family(sql_type: Any) -> Optional[str]:
    if sql_type is None or sql_type == "":
        return None
    head = str(sql_type).strip().upper()
    for cut in ("(", "[", "<", " "):
        position = head.find(cut, 1)
        if position > 0:
            head = head[:position]
    for family, names in _TYPE_FAMILIES.items():
        if head in names:
            return family
    return None


def _warn_on_brownfield_identity_type_mismatch(concept: Any, identity: dict) -> None:
    if not identity:
        return
    quote_identifier, _, _ = sql_text_helpers()
    rows = fetch_all(concept.model.con, "PRAGMA table_info(" + quote_identifier(concept.table_name) + ")")
    actual_types = {str(row[1]).lower(): row[2] for row in rows}
    if not actual_types:
        return
    records = []
    for key, identity_type in identity.items():
        column = key
        try:
            prop = concept.properties.get(key)
            custom = getattr(prop, "column_name", None) if prop is not None else None
            if custom:
                column = custom
        except Exception:
            pass
        actual = actual_types.get(str(column).lower())
        if actual is None:
            continue
        if _is_concept(identity_type):
            declared = _resolve_concept_identity_sql_type(identity_type)
        else:
            declared = getattr(identity_type, "sql_type", None)
        if not declared:
            continue
        declared_family = _type_family(declared)
        actual_family = _type_family(actual)
        if declared_family is None or actual_family is None or declared_family == actual_family:
            continue
        records.append(
            repr(key) + " declared " + str(declared) + " but column " + repr(column)
            + " is " + str(actual)
        )
    if not records:
        return
    warnings.warn(
        "marlo: concept " + repr(concept._concept_name) + " is declared over the pre-existing table "
        + repr(concept.table_name) + " with an identify_by type that disagrees with the real column: "
        + "; ".join(records)
        + ". Comparisons still work (DuckDB casts across types), but the model's idea of the key's "
        "type is what propagates to generated identity columns and to any concept keyed on this "
        "one, so the two will stay out of step. Declare the type the column actually has, or "
        "change the column.",
        UserWarning,
        stacklevel=2,
    )
