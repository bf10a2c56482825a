"""The compile driver: a `Query` or `UnionQuery` to the SQL text of one DuckDB statement.

The text is served from the model's plan cache under the query's canonical key,
or compiled: the query is deep-copied, the copy rewritten, the native catalog
brought up to date, the copy serialised to AST text, compiled by the engine's
`marlo_compile_ast`, finished and recorded. The caller's query gains nothing but
canonical traversal names and the three carried flags; every rewrite happens on
the copy.

Serialiser, prepasses, catalog synchronisation and SQL finishing belong to other
modules that import the compiler, so they are looked up when a compile runs.
"""
from __future__ import annotations

import contextlib
import re
from typing import Any, Callable, Optional

from tolvin_duckdb.compiler.alias_canon import canonical_plan_cache_key
from tolvin_duckdb.compiler.ast_clone import clone_query
from tolvin_duckdb.compiler.plan_cache import new_plan_cache
from tolvin_duckdb.compiler.primitive_unification import unify_primitives
from tolvin_duckdb.compiler.traversal_canon import canonicalize_traversal_vars
from tolvin_duckdb.compiler.utils import is_aggregate_or_window_shaped, is_kind
from tolvin_duckdb.expression import AliasedExpression, _optional_attr
from tolvin_duckdb.locked_fetch import fetch_one

_POSTPROCESS_ONLY_ALIAS_RE = re.compile(r"^__(sort|group)_key_\d+$")

# Always handled in this order; each exists on a query only once something set it.
_CARRIED_FLAGS = ("is_contradiction", "_graph_ctes", "is_unsolvable")

_COMPILE_SQL = "SELECT marlo_compile_ast(?)"
_CONTRADICTION_SQL = "SELECT marlo_last_compile_was_contradiction()"
_ASSERTED_KEY_COUNT_SQL = "SELECT marlo_asserted_key_compile_count()"

_PREPASSES_MODULE = "tolvin_duckdb.compiler.query_prepasses"
_MISSING = object()


# --- services of other modules, looked up per call ------------------------------


def _required(module_name: str, name: str) -> Callable:
    found = _optional_attr(module_name, name)
    if found is None:
        raise NotImplementedError(f"{module_name}.{name} is needed to compile a query but is not available")
    return found


def _serialize_query(query: Any) -> str:
    found = _optional_attr("tolvin_duckdb.compiler.ast_serializer_query", "serialize_query")
    if found is None:
        found = _required("tolvin_duckdb.compiler.ast_serializer", "serialize_query")
    return found(query)


def _serialize_query_for_key(query: Any) -> str:
    taking_key = _optional_attr("tolvin_duckdb.compiler.ast_serializer_query", "taking_key")
    if taking_key is None:
        return _serialize_query(query)
    with taking_key():
        return _serialize_query(query)


def _run_prepass(name: str, query: Any) -> None:
    prepass = _optional_attr(_PREPASSES_MODULE, name)
    if prepass is not None:
        prepass(query)


def _sync_catalog(model: Any) -> None:
    _required("tolvin_duckdb.compiler.catalog_sync", "sync_catalog_to_cpp")(model)


def _postprocess_sql(raw_sql: str) -> str:
    finish = _optional_attr("tolvin_duckdb.compiler.sql_postprocess", "postprocess_sql")
    return raw_sql if finish is None else finish(raw_sql)


def _current_sync_epoch() -> int:
    from tolvin_duckdb.compiler import catalog_sync

    epoch = catalog_sync._SYNC_EPOCH
    return epoch[0] if isinstance(epoch, list) else epoch


# --- the driver -------------------------------------------------------------------


def _model_of(query: Any) -> Any:
    members = getattr(query, "queries", None)
    if isinstance(members, list) and members:
        return members[0].model
    return query.model


def _is_clean(model: Any) -> bool:
    if getattr(model, "_schema_dirty", True):
        return False
    return getattr(model, "_catalog_synced_epoch", -1) == _current_sync_epoch()


def _cache_lock(cache: Any) -> Any:
    lock = getattr(cache, "_lock", None)
    return lock if lock is not None else contextlib.nullcontext()




def compile_query(query: Any, for_sql_text: bool = False) -> str:
    caller_query = query
    model = _model_of(caller_query)
    if not hasattr(model, "_plan_cache"):
        model._plan_cache = new_plan_cache()

    walked = canonicalize_traversal_vars(caller_query)
    clean = _is_clean(model)
    if not clean:
        model._plan_cache.clear()

    key: Any = canonical_plan_cache_key(caller_query, _serialize_query_for_key, walked)
    if for_sql_text:
        key = ("for_sql_text", key)

    entry = model._plan_cache.get(key) if clean else None
    if entry is not None and "compiled_sql" in entry:
        for flag in _CARRIED_FLAGS:
            if flag in entry:
                setattr(caller_query, flag, entry[flag])
        return entry["compiled_sql"]

    count_before = _asserted_key_compile_count(model)

    copy = clone_query(caller_query)
    _run_prepass("inline_nested_queries", copy)
    _run_prepass("rewrite_where_only_per_aggregate_filters_as_semijoin", copy)
    unify_primitives(copy)
    # Compiles each embedded union through its own to_sql(), so compile_query
    # runs again, nested, once per union.
    _run_prepass("run_unified_prepasses_post_unify", copy)
    if for_sql_text:
        # After the prepasses, which read the key projections, and before
        # serialisation: SQL text for the user never carries them.
        _strip_postprocess_only_columns(copy)

    copy_model = copy.queries[0].model if is_kind(copy, "UnionQuery") else copy.model
    _sync_catalog(copy_model)
    ast_text = _serialize_query(copy)

    con = model.con
    row = fetch_one(con, _COMPILE_SQL, (ast_text,))
    if row is None or not row[0]:
        raise ValueError("C++ AST compilation failed")
    raw_sql = row[0]

    row = fetch_one(con, _CONTRADICTION_SQL)
    if row is not None and row[0]:
        caller_query.is_contradiction = True

    count_after = _asserted_key_compile_count(model)
    # Any movement counts, whichever compile on this connection caused it: a plan
    # shaped by a merely asserted key depends on the data, the key only on the AST.
    rested_on_asserted_key = count_before is None or count_after is None or count_before != count_after

    for flag in _CARRIED_FLAGS:
        value = getattr(copy, flag, _MISSING)
        if value is not _MISSING:
            setattr(caller_query, flag, value)

    sql = _postprocess_sql(raw_sql)

    cache = model._plan_cache
    if rested_on_asserted_key:
        cache.pop(key, None)
        return sql

    # Held from setdefault through the second store, so the entry's fields
    # cannot change while the store charges it.
    with _cache_lock(cache):
        entry = cache.setdefault(key, {})
        entry["compiled_sql"] = sql
        for flag in _CARRIED_FLAGS:
            value = getattr(caller_query, flag, _MISSING)
            if value is not _MISSING:
                entry[flag] = value
        cache[key] = entry
    return sql


# --- SQL text for the user: no post-processing-only key columns -----------------


def _stored_attr(node: Any, name: str) -> Any:
    # Never a dynamic lookup: on a property reference it would build traversals.
    try:
        return object.__getattribute__(node, name)
    except AttributeError:
        return _MISSING


def _contains_aggregate_or_window(node: Any) -> bool:
    if node is None:
        return False
    if is_aggregate_or_window_shaped(node):
        return True
    for name in ("expr", "exprs", "arg", "args", "left", "right"):
        value = _stored_attr(node, name)
        if value is _MISSING:
            continue
        if name == "exprs":
            if any(_contains_aggregate_or_window(item) for item in value):
                return True
        elif name == "args":
            for item in value:
                if isinstance(item, list):
                    if any(_contains_aggregate_or_window(inner) for inner in item):
                        return True
                elif _contains_aggregate_or_window(item):
                    return True
        elif _contains_aggregate_or_window(value):
            return True
    return False


def _is_postprocess_only(projection: Any) -> bool:
    if not isinstance(projection, AliasedExpression):
        return False
    alias = projection.alias_name
    if not _POSTPROCESS_ONLY_ALIAS_RE.match("" if alias is None else str(alias)):
        return False
    # A key holding an aggregate stays: it may be the engine's only sign that a
    # GROUP BY is needed.
    return not _contains_aggregate_or_window(projection.expr)


def _strip_postprocess_only_columns(query: Any) -> None:
    if is_kind(query, "UnionQuery"):
        for member in query.queries:
            _strip_postprocess_only_columns(member)
        return
    query.projections = [p for p in query.projections if not _is_postprocess_only(p)]


def _asserted_key_compile_count(model: Any) -> Optional[int]:
    """The engine's count of compiles resting on asserted keys, or None when it cannot be read."""
    try:
        row = fetch_one(model.con, _ASSERTED_KEY_COUNT_SQL)
        if row is None or row[0] is None:
            return None
        # Inside the guard: a concurrent statement's row (say, SQL text) is as
        # unknown as no row.
        return int(row[0])
    except Exception:
        return None
