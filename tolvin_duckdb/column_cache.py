"""Live cache of table column lists, one per raw DuckDB connection.

Asking DuckDB's catalog for a table's columns costs a statement, and a model
build would otherwise ask twice per declared property.  The connection proxy
reports every statement that can change a table's shape, so the cached lists
stay true for as long as all writes go through a proxy on the same connection.
"""
from __future__ import annotations

import weakref
from typing import Any, Optional

from tolvin_duckdb import pending_bridges
from tolvin_duckdb.locked_fetch import fetch_all_catalog_neutral

# Weak keys: the cache must never keep a connection alive, and the entries of
# a destroyed connection must never be seen by a later one.
_CACHES: "weakref.WeakKeyDictionary[Any, dict[str, list[str]]]" = weakref.WeakKeyDictionary()

_CACHE_ATTR = "_table_columns_cache"

_COLUMNS_SQL = (
    "SELECT database_name, schema_name, column_name FROM duckdb_columns() "
    "WHERE lower(table_name) = lower(?) AND NOT internal ORDER BY column_index"
)


def _own_dict(obj: Any) -> dict:
    # A proxy forwards unknown attributes to DuckDB; resolving the cache key
    # must stay a pure lookup, so only the object's own dictionary is read.
    try:
        return vars(obj)
    except TypeError:
        return {}


def _resolve_connection(owner: Any) -> Any:
    if owner is None:
        return None
    holder = _own_dict(owner)
    obj = holder["con"] if "con" in holder else owner
    inner = _own_dict(obj)
    if "_con" in inner:
        return inner["_con"]
    return obj


def _cache(owner: Any) -> dict[str, list[str]]:
    con = _resolve_connection(owner)
    if con is None:
        return {}
    try:
        cache = _CACHES.get(con)
        if cache is None:
            cache = {}
            _CACHES[con] = cache
    except TypeError:
        return {}
    try:
        current = _own_dict(owner).get(_CACHE_ATTR)
        if current is not cache:
            setattr(owner, _CACHE_ATTR, cache)
    except Exception:
        pass
    return cache


def _pick_owning_table(con: Any, groups: dict[tuple[str, str], list[str]]) -> Optional[list[str]]:
    row = None
    try:
        rows = fetch_all_catalog_neutral(con, "SELECT current_database(), current_schema()")
        row = rows[0] if rows else None
    except Exception:
        row = None
    if row is not None:
        current = (row[0], row[1])
        if current in groups:
            return groups[current]
        in_schema = [key for key in groups if key[1] == row[1]]
        if len(in_schema) == 1:
            return groups[in_schema[0]]
    if not groups:
        return None
    return groups[min(groups)]


def get_columns(model: Any, table_name: Optional[str]) -> Optional[list[str]]:
    if not table_name:
        return None
    if pending_bridges.holds_syncs(model):
        # A property's column waits for the name it is assigned: asked for first, it is made now.
        pending_bridges.issue(model)
    cache = _cache(model)
    key = table_name.lower()
    if key in cache:
        return cache[key]
    con = getattr(model, "con", None)
    if con is None:
        return None
    try:
        rows = fetch_all_catalog_neutral(con, _COLUMNS_SQL, [table_name])
    except Exception:
        return None
    if not rows:
        return None
    # Same-named tables in several schemas interleave under the ORDER BY, so
    # rows are kept per (database, schema) and exactly one table is chosen.
    groups: dict[tuple[str, str], list[str]] = {}
    for database_name, schema_name, column_name in rows:
        groups.setdefault((database_name, schema_name), []).append(column_name)
    if len(groups) == 1:
        columns = next(iter(groups.values()))
    else:
        columns = _pick_owning_table(con, groups)
        if columns is None:
            return None
    cache[key] = columns
    return columns


def column_exists(model: Any, table_name: Optional[str], column_name: Optional[str]) -> bool:
    if not column_name:
        return False
    columns = get_columns(model, table_name)
    if not columns:
        return False
    wanted = column_name.lower()
    return any(name.lower() == wanted for name in columns)


def note_column_added(owner: Any, table_name: Optional[str], column_name: Optional[str]) -> None:
    if not table_name or not column_name:
        return
    columns = _cache(owner).get(table_name.lower())
    if columns is None:
        # A table nobody asked about gets its full list on its first lookup.
        return
    wanted = column_name.lower()
    if any(name.lower() == wanted for name in columns):
        return
    columns.append(column_name)


def note_table_created(owner: Any, table_name: Optional[str], column_names: list[str]) -> None:
    """`table_name` was just made with exactly `column_names`, where no table of that name stood before in any
    schema: its list is known without asking the catalog."""
    if not table_name:
        return
    _cache(owner)[table_name.lower()] = list(column_names)


def invalidate(owner: Any, table_name: Optional[str]) -> None:
    if not table_name:
        return
    _cache(owner).pop(table_name.lower(), None)


def invalidate_all(owner: Any) -> None:
    # Emptied in place: owners hold a reference to this very dictionary.
    _cache(owner).clear()
