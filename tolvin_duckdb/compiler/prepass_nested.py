"""Nested queries used as filters, and the concept variables an expression reaches.

A `Query` placed among another query's filters means that its conditions hold
there too; `inline_nested_queries` splices copies of those conditions into the
outer filter list. `collect_concept_aliases` gathers the identities of the query
variables an expression reaches, through a closed per-class dispatch: concepts
and concept references answer attribute reads with properties, so the walk
never asks a node what it has.
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.compiler.ast_clone import clone_expression
from tolvin_duckdb.compiler.prepass_walk import MISSING, field
from tolvin_duckdb.compiler.utils import is_exact, is_kind


def inline_nested_queries(q: Any) -> None:
    if is_kind(q, "UnionQuery"):
        for member in q.queries:
            inline_nested_queries(member)
        return
    new_filters: list = []
    for entry in q.filters:
        if is_kind(entry, "Query"):
            inline_nested_queries(entry)
            # One memo per nested query: what its filters share, their copies share.
            memo: dict = {}
            new_filters.extend(clone_expression(f, memo) for f in entry.filters)
        else:
            new_filters.append(entry)
    q.filters = new_filters


def _walk_fields(node: Any, names: tuple, out: set, descend: bool) -> None:
    for name in names:
        value = field(node, name)
        if value is not MISSING:
            collect_concept_aliases(value, out, descend)


_FIELDS_BY_CLASS = {
    "PropertyReference": ("concept_ref",),
    "PropertyReferenceCall": ("prop_ref", "target"),
    "RelationshipCall": ("args",),
    "Expression": ("left", "right"),
    "ExistsExpression": ("left", "right"),
    "AliasedExpression": ("expr",),
    "PresenceExpression": ("expr",),
    "NegatedExpression": ("expr",),
    "DistinctExpression": ("exprs",),
    "FunctionCallExpression": ("args",),
    "AggregateExpression": ("arg", "_per", "_filters"),
    "SortKey": ("expr",),
    "RankExpression": ("sort_keys", "grouping"),
    "TopExpression": ("sort_keys", "grouping"),
    "WindowAggExpression": ("arg", "grouping"),
    "CumsumExpression": ("arg", "sort_keys", "grouping"),
    "CumulativeExpression": ("arg", "sort_keys", "grouping"),
    "LagLeadExpression": ("arg", "sort_keys", "grouping"),
    "ValueWindowExpression": ("arg", "sort_keys", "grouping"),
    "_CaseChain": ("arms",),
}


def collect_concept_aliases(node: Any, out: set, descend_into_queries: bool = True) -> None:
    """Adds to `out` the identities of the query variables that `node` reaches."""
    if node is None:
        return
    if isinstance(node, (list, tuple)):
        for item in node:
            collect_concept_aliases(item, out, descend_into_queries)
        return
    if is_exact(node, "Concept", "ConceptReference"):
        out.add(id(node))
        return
    if is_exact(node, "QueryColumnReference"):
        if descend_into_queries:
            collect_concept_aliases_from_query(node.query, out, descend_into_queries)
        return
    if is_exact(node, "UnionColumnReference"):
        if descend_into_queries:
            collect_concept_aliases_from_query(node.union_query, out, descend_into_queries)
        return
    names = _FIELDS_BY_CLASS.get(type(node).__name__)
    if names is not None:
        _walk_fields(node, names, out, descend_into_queries)


def collect_concept_aliases_from_query(query: Any, out: set, descend_into_queries: bool = True) -> None:
    if is_kind(query, "UnionQuery"):
        for member in query.queries:
            collect_concept_aliases_from_query(member, out, descend_into_queries)
        collect_concept_aliases(field(query, "projections"), out, descend_into_queries)
        return
    collect_concept_aliases(field(query, "filters"), out, descend_into_queries)
    collect_concept_aliases(field(query, "projections"), out, descend_into_queries)
