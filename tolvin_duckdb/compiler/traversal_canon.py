"""Unique, rebuild-stable variable names for the path traversals of one query.

A traversal's variable names the CTE that holds its walk, so two traversals of
one query must never share one. Renames are permanent (the name has to reach
the compiled SQL, not only the cache key); that is safe because the name is an
internal identifier that no result column carries.
"""
from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb.compiler.alias_canon import _stored_attributes, _walk


def _var_name(traversal: Any) -> Any:
    return (_stored_attributes(traversal) or {}).get("_var_name")


def canonicalize_traversal_vars(query: Any) -> Optional[tuple]:
    """Renames the query's traversals; returns what the walk found when it found no traversal.

    That answer, (concept references, unions), is the walk `canonical_plan_cache_key` makes of
    the same query: it may be handed over while the query is unchanged.
    """
    refs: list = []
    unions: list = []
    traversals: list = []
    _walk(query, set(), refs, unions, traversals)
    if not traversals:
        return refs, unions

    taken: set = set()
    pending: list = []
    for traversal in traversals:
        name = _var_name(traversal)
        if isinstance(name, str) and name not in taken:
            taken.add(name)
        else:
            pending.append(traversal)

    for traversal in pending:
        index = 0
        while True:
            candidate = traversal._var_prefix + "_q" + str(index)
            index += 1
            if candidate in taken:
                continue
            traversal._rebind_traversal_var(candidate)
            # A declined name (its stub table belongs to something else) is not
            # held by this query: another traversal may still take it.
            if _var_name(traversal) == candidate:
                taken.add(candidate)
                break

    # Later builds claim provisional names from index 0 again, so rebuilds of one
    # query get the names this one kept.
    model = getattr(traversals[0], "model", None)
    if model is not None:
        model.__dict__["_traversal_var_gen"] = {}
    return None
