"""Switching one rewrite of the query compiler off, to compare the answers with and without it.

Every rewrite a query goes through on its way to SQL is reached through a module attribute; `switched_off`
replaces that attribute for the duration of a `with` block: a prepass by one that changes nothing, a split of
the query into pieces by one that declines, a text rewrite of the SQL by the identity, the engine's own
left-out joins by the setting that keeps every join, and the plan cache's key by one no other compile shares
(so every query is compiled afresh). A rewrite that a query cannot do without then makes its compile fail,
which the caller tells apart from a different answer.
"""
from __future__ import annotations

import contextlib
import itertools
from typing import Any, Callable, Iterator

import tolvin_duckdb.query as query_module
import tolvin_duckdb.query_aggregate_split_sql as aggregate_split_sql
from tolvin_duckdb.compiler import alias_canon, main, query_prepasses, sql_postprocess

_fresh_keys = itertools.count()


def _unchanged(*_args: Any, **_kwargs: Any) -> None:
    return None


def _same_text(sql: str, *_args: Any) -> str:
    return sql


def _prepass(name: str) -> list:
    """A prepass reached by name (the SQL-text road) and from the DataFrame road's list."""
    original = getattr(query_prepasses, name)
    listed = tuple(_unchanged if step is original else step for step in main._STATEMENT_PREPASSES)
    return [(query_prepasses, name, _unchanged), (main, "_STATEMENT_PREPASSES", listed)]


def _unique_key_and_no_aliases(*_args: Any, **_kwargs: Any) -> tuple:
    return ("uncached", next(_fresh_keys)), ()


def _keeping_every_join() -> list:
    """The engine's own left-out joins: the DataFrame statement keeps every join, and the SQL-text compile
    runs under the engine's setting that does the same."""
    compile_statement, fetch_one = main.compile_statement, main.fetch_one

    def compiling_with_every_join(con: Any, sql: str, *params: Any) -> Any:
        if sql != main._COMPILE_SQL:
            return fetch_one(con, sql, *params)
        con.execute("SET marlo_no_asserted_key_elimination = true")
        try:
            return fetch_one(con, sql, *params)
        finally:
            con.execute("RESET marlo_no_asserted_key_elimination")

    return [
        (main, "compile_statement", lambda query: main.keeping_every_join(compile_statement(query))),
        (main, "fetch_one", compiling_with_every_join),
    ]


# name -> the attributes to replace, as (owner, attribute, stand-in); thunks, as the lists read the modules.
_SWITCHES: dict[str, Callable[[], list]] = {
    "inline_nested_queries": lambda: _prepass("inline_nested_queries"),
    "per_aggregate_semijoin": lambda: _prepass("rewrite_where_only_per_aggregate_filters_as_semijoin"),
    "case_arms_optional": lambda: _prepass("make_case_arm_references_optional"),
    "group_keys": lambda: _prepass("auto_inject_group_keys"),
    "top_sort_key_aggregates": lambda: _prepass("materialize_ungrouped_top_sort_key_aggregates"),
    "union_ctes": lambda: _prepass("extract_union_ctes"),
    "post_unify": lambda: _prepass("run_unified_prepasses_post_unify"),
    "primitive_unification": lambda: [(main, "unify_primitives", _unchanged)],
    "where_to_having": lambda: [(sql_postprocess, "fix_where_having", _same_text)],
    "not_exists": lambda: [(sql_postprocess, "rewrite_not_exists", _same_text)],
    "anti_join": lambda: [(sql_postprocess, "rewrite_anti_semijoin_exists", _same_text)],
    "split_multi_ref_aggregate": lambda: [
        (query_module, "_split_multi_ref_aggregate", _unchanged),
        (aggregate_split_sql, "split_multi_ref_aggregate_sql", _unchanged),
    ],
    "split_topk_aggregate": lambda: [(query_module, "_split_topk_aggregate", _unchanged)],
    "split_topk_distinct": lambda: [(query_module, "_split_topk_distinct", _unchanged)],
    "split_independent_aggregates": lambda: [(query_module, "_split_independent_aggregates", _unchanged)],
    "split_topk_distinct_limit": lambda: [(query_module, "_split_topk_distinct_limit", _unchanged)],
    "union_filter_recombination": lambda: [(query_module, "_build_union_filter_recombination", _unchanged)],
    "plan_cache": lambda: [(alias_canon, "canonical_plan_cache_key_and_aliases", _unique_key_and_no_aliases)],
    "engine_join_elimination": _keeping_every_join,
}

REWRITES = tuple(_SWITCHES)

@contextlib.contextmanager
def switched_off(name: str) -> Iterator[None]:
    """Within the block, the rewrite `name` is not made."""
    with _replaced(_SWITCHES[name]()):
        yield


@contextlib.contextmanager
def _replaced(replaced: list) -> Iterator[None]:
    saved = [(owner, attribute, getattr(owner, attribute)) for owner, attribute, _ in replaced]
    try:
        for owner, attribute, stand_in in replaced:
            setattr(owner, attribute, stand_in)
        yield
    finally:
        for owner, attribute, value in reversed(saved):
            setattr(owner, attribute, value)
