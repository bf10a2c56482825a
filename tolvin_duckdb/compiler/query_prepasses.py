"""Rewrites of a private clone of a query before it is serialised.

Each prepass rewrites the query it is given in place and returns nothing; its
callers always hand it a clone. A prepass given a set-operation query applies
itself to each member. The two roads call them in their own orders: the compile
driver (`compile_query`) and the DataFrame road (`Query._to_df_locked`).
"""
from __future__ import annotations

from tolvin_duckdb.compiler.prepass_case_arms import make_case_arm_references_optional
from tolvin_duckdb.compiler.prepass_cte import _stable_cte_alias, extract_union_ctes
from tolvin_duckdb.compiler.prepass_group_keys import auto_inject_group_keys
from tolvin_duckdb.compiler.prepass_key_columns import (
    inject_sort_and_group_keys,
    materialize_rank_key_aggregates,
    materialize_ungrouped_top_sort_key_aggregates,
)
from tolvin_duckdb.compiler.prepass_nested import (
    collect_concept_aliases,
    collect_concept_aliases_from_query,
    inline_nested_queries,
)
from tolvin_duckdb.compiler.prepass_semijoin import (
    rewrite_where_only_per_aggregate_filters_as_semijoin,
)
from tolvin_duckdb.compiler.prepass_unified import run_unified_prepasses_post_unify

__all__ = [
    "inline_nested_queries",
    "collect_concept_aliases",
    "collect_concept_aliases_from_query",
    "rewrite_where_only_per_aggregate_filters_as_semijoin",
    "make_case_arm_references_optional",
    "auto_inject_group_keys",
    "inject_sort_and_group_keys",
    "materialize_ungrouped_top_sort_key_aggregates",
    "materialize_rank_key_aggregates",
    "extract_union_ctes",
    "_stable_cte_alias",
    "run_unified_prepasses_post_unify",
]
