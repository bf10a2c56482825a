"""The compile driver: a `Query` or `UnionQuery` to the SQL text of one DuckDB statement.

The text is served from the model's plan cache under the query's canonical key,
or compiled: the query is deep-copied, the copy rewritten, the native catalog
brought up to date, the copy serialised to AST text, compiled by the engine's
`marlo_compile_ast`, finished and recorded. The caller's query gains nothing but
canonical traversal names and the three carried flags; every rewrite happens on
the copy.

This module is also the query road's one door into the compiler: `Query` and
`UnionQuery` take their plan-cache key, their compiled statement and their
compile through the functions below, never from the passes themselves.
"""
from __future__ import annotations

import contextlib
import re
from typing import Any, Optional

from tolvin_duckdb.compiler import alias_canon, catalog_sync, query_prepasses
from tolvin_duckdb.compiler.ast_clone import clone_query
from tolvin_duckdb.compiler.ast_serializer_query import (
    serialize_query,
    serialize_query_for_key,
    taking_key,
)
from tolvin_duckdb.compiler.plan_cache import new_plan_cache
from tolvin_duckdb.compiler.primitive_unification import unify_primitives
from tolvin_duckdb.compiler.query_fingerprint import fingerprint
from tolvin_duckdb.compiler.sql_postprocess import postprocess_sql
from tolvin_duckdb.compiler.traversal_canon import canonicalize_traversal_vars
from tolvin_duckdb.compiler.utils import is_aggregate_or_window_shaped, is_kind
from tolvin_duckdb.expression import AliasedExpression, children
from tolvin_duckdb.locked_fetch import fetch_one, statement_lock_of
from tolvin_duckdb.transactions import refuse_keys_changed_in_transaction

_POSTPROCESS_ONLY_ALIAS_RE = re.compile(r"^__(sort|group)_key_\d+$")

# Always handled in this order; each exists on a query only once something set it.
_CARRIED_FLAGS = ("is_contradiction", "_graph_ctes", "is_unsolvable")

_COMPILE_SQL = "SELECT marlo_compile_ast(?)"
_CONTRADICTION_SQL = "SELECT marlo_last_compile_was_contradiction()"
_ASSERTED_KEY_COUNT_SQL = "SELECT marlo_asserted_key_compile_count()"
_NO_KEY_SETTING_SQL = "SELECT current_setting('marlo_no_asserted_key_elimination')"

_MISSING = object()

_QUERY_TABLE_PREFIX = "marlo_query_"

# The DataFrame road's prepasses, in the order they run on its clone.
_STATEMENT_PREPASSES = (
    query_prepasses.rewrite_where_only_per_aggregate_filters_as_semijoin,
    query_prepasses.make_case_arm_references_optional,
    query_prepasses.auto_inject_group_keys,
    query_prepasses.materialize_ungrouped_top_sort_key_aggregates,
    query_prepasses.materialize_rank_key_aggregates,
    query_prepasses.extract_union_ctes,
)


# Each pass of the compile reached through one seam, so a test can watch or stand in for it.


def _serialize_query(query: Any) -> str:
    return serialize_query(query)


def _serialize_query_for_key(query: Any) -> str:
    with taking_key():
        return _serialize_query(query)


def _run_prepass(name: str, query: Any) -> None:
    getattr(query_prepasses, name)(query)


def _sync_catalog(model: Any) -> None:
    catalog_sync.sync_catalog_to_cpp(model)


def _postprocess_sql(raw_sql: str) -> str:
    return postprocess_sql(raw_sql)


def _current_sync_epoch() -> int:
    epoch = catalog_sync._SYNC_EPOCH
    return epoch[0] if isinstance(epoch, list) else epoch


# --- the query road's entry points ------------------------------------------------


def plan_cache_key(query: Any) -> Any:
    """The key of `query`'s plan in its model's plan cache (traversal names made canonical first)."""
    return plan_cache_key_and_aliases(query)[0]


def plan_cache_key_and_aliases(query: Any) -> tuple[Any, tuple]:
    """The key of `query`'s plan, and the aliases of `query` the key stands for by canonical names."""
    walked = canonicalize_traversal_vars(query)
    return alias_canon.canonical_plan_cache_key_and_aliases(query, serialize_query_for_key, walked)


def query_fingerprint(query: Any) -> Any:
    """A snapshot of everything `query`'s plan depends on (see `query_fingerprint.fingerprint`)."""
    return fingerprint(query)


def new_query_plan_cache() -> Any:
    """An empty plan cache for a model."""
    return new_plan_cache()


def clone_for_rewrite(query: Any) -> Any:
    """A private copy of `query` that a rewrite may change."""
    return clone_query(query)


def stable_cte_alias(model: Any, union: Any, namespace: str) -> Any:
    """The name a set-operation query keeps as a CTE across compiles (see `prepass_cte`)."""
    return query_prepasses._stable_cte_alias(model, union, namespace)


def register_cte_concept(model: Any, concept: Any, properties: dict) -> None:
    """Register a table-less concept whose rows a CTE supplies, in the native catalog."""
    catalog_sync.register_cte_concept(model, concept, properties)


def compile_statement(query: Any) -> str:
    """The statement that runs `query` on the DataFrame road: a select of its `marlo_query_` table.

    The prepasses rewrite a clone; the engine compiles the AST text while the
    statement runs.
    """
    cloned = clone_query(query)
    for prepass in _STATEMENT_PREPASSES:
        prepass(cloned)
    _sync_catalog(query.model)
    ast_text = _serialize_query(cloned)
    # The AST is one quoted identifier. Doubling quotes keeps a caller's alias
    # from closing it; the engine's replacement scan receives the unescaped name.
    return 'SELECT * FROM "' + _QUERY_TABLE_PREFIX + ast_text.replace('"', '""') + '"'


def keeping_every_join(statement: str) -> str:
    """`statement` (from `compile_statement`) in the form the engine compiles keeping every join, even on a
    FOREIGN KEY that appears later: for a plan kept after a run that left no join out, so that it never needs
    the check a left-out join needs (`transactions.refuse_keys_changed_in_transaction`)."""
    head = 'SELECT * FROM "' + _QUERY_TABLE_PREFIX
    if not statement.startswith(head) or statement.startswith(head + "="):
        return statement
    return head + "=" + statement[len(head):]


def checking_keys(statement: str) -> str:
    """`statement` (from `compile_statement`) in the form whose SQL carries its own check of the keys it leaves
    joins out on: the engine keeps that SQL between runs, and the statement answers no rows when a key it rests
    on is missing from the running transaction's catalog, or hidden behind a temporary table or view of its
    table's name. An empty answer of this form proves nothing: ask again in the form of `keeping_every_join`."""
    head = 'SELECT * FROM "' + _QUERY_TABLE_PREFIX
    if not statement.startswith(head) or statement[len(head):len(head) + 1] in ("=", "~"):
        return statement
    return head + "~" + statement[len(head):]


def catalog_in_step(model: Any) -> bool:
    """Whether the native catalog matches the model (plan-cache entries are good)."""
    return catalog_sync.is_catalog_in_step(model)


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


def compile_query(query: Any, for_sql_text: bool = False, resting_on_no_key: bool = False) -> str:
    """The query's SQL text. Text for the caller (`for_sql_text`) and text asked `resting_on_no_key` leave no
    join out and count no entity by a key (see `_compiled_resting_on_no_key`)."""
    model = _model_of(query)
    # From the catalog's synchronisation to the compile: another model on the database resynchronising the
    # shared catalog in between would have this query compiled against its schema.
    with catalog_sync.catalog_held(model):
        return _compile_query_locked(query, model, for_sql_text, resting_on_no_key or for_sql_text)


def _compile_query_locked(caller_query: Any, model: Any, for_sql_text: bool, resting_on_no_key: bool) -> str:
    if not hasattr(model, "_plan_cache"):
        model._plan_cache = new_plan_cache()

    walked = canonicalize_traversal_vars(caller_query)
    clean = _is_clean(model)
    if not clean:
        model._plan_cache.clear()

    key: Any
    key, aliases = alias_canon.canonical_plan_cache_key_and_aliases(caller_query, _serialize_query_for_key, walked)
    if for_sql_text:
        key = ("for_sql_text", key)
    elif resting_on_no_key:
        key = ("resting_on_no_key", key)

    entry = model._plan_cache.get(key) if clean else None
    if entry is not None and "compiled_sql" in entry and entry.get("compiled_for_aliases", aliases) == aliases:
        for flag in _CARRIED_FLAGS:
            if flag in entry:
                setattr(caller_query, flag, entry[flag])
        return entry["compiled_sql"]

    count_before = _asserted_key_compile_count(model)

    copy = clone_query(caller_query)
    _run_prepass("inline_nested_queries", copy)
    _run_prepass("rewrite_where_only_per_aggregate_filters_as_semijoin", copy)
    _run_prepass("make_case_arm_references_optional", copy)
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
    if resting_on_no_key:
        row = _compiled_resting_on_no_key(con, ast_text)
    else:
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
        # Left out joins on keys read from the committed catalog: a transaction open on the connection
        # (begun anywhere) may no longer have them.
        refuse_keys_changed_in_transaction(con)
        return sql

    # Held from setdefault through the second store, so the entry's fields
    # cannot change while the store charges it.
    with _cache_lock(cache):
        entry = cache.setdefault(key, {})
        entry["compiled_sql"] = sql
        # The text spells the aliases of the query it was compiled for, and so may its result columns'
        # names: it serves only a query of the same aliases.
        if any(alias in sql for alias in aliases):
            entry["compiled_for_aliases"] = aliases
        else:
            entry.pop("compiled_for_aliases", None)
        for flag in _CARRIED_FLAGS:
            value = getattr(caller_query, flag, _MISSING)
            if value is not _MISSING:
                entry[flag] = value
        cache[key] = entry
    return sql


# --- SQL text for the user: no post-processing-only key columns -----------------


_AGGREGATE_SEARCH_FIELDS = ("expr", "exprs", "arg", "args", "left", "right")


def _contains_aggregate_or_window(node: Any) -> bool:
    if node is None:
        return False
    if is_aggregate_or_window_shaped(node):
        return True
    return any(_contains_aggregate_or_window(child) for child in children(node, _AGGREGATE_SEARCH_FIELDS))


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


def _compiled_resting_on_no_key(con: Any, ast_text: str) -> Any:
    """The compile's row for SQL text the caller runs later, wherever and whenever: it leaves no join out and
    counts no entity by a key, since the keys the engine reads now (committed, in its own default schema) need
    not hold for the tables the text's names resolve to then. The connection's setting is put back as it was."""
    with statement_lock_of(con):
        before = fetch_one(con, _NO_KEY_SETTING_SQL)
        was_set = before is not None and str(before[0]).lower() == "true"
        if not was_set:
            con.execute("SET marlo_no_asserted_key_elimination=true")
        try:
            return fetch_one(con, _COMPILE_SQL, (ast_text,))
        finally:
            if not was_set:
                try:
                    con.execute("SET marlo_no_asserted_key_elimination=false")
                except Exception:
                    pass  # left on, later compiles only keep every join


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
