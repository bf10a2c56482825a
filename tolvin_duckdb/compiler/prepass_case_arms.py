"""References that only a `|` case chain's arms reach are optional.

An arm such as where(E.dept.budget > 100).select("rich") reads the department
of each row; a row without one fails the arm's condition and falls through to
the next arm. Joined like any other reference, that department would instead
drop the row from the whole query. So a reference made by a single-valued
property step (E.dept), that nothing outside the chains reads, is marked
optional on the query's clone and joined as LEFT JOIN: at most one row per
row, and none lost.
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.compiler.utils import extract_variables, get_alias, is_exact, is_kind, read_stored

_CHILD_FIELDS = ("expr", "arg", "left", "right")
_CHILD_LISTS = ("exprs", "args", "_per", "_filters", "sort_keys", "grouping")


def _chains_in(node: Any, found: list, seen: set) -> None:
    if node is None or id(node) in seen or isinstance(node, (str, int, float, bool)):
        return
    seen.add(id(node))
    if isinstance(node, (list, tuple)):
        for item in node:
            _chains_in(item, found, seen)
        return
    if is_exact(node, "_CaseChain"):
        found.append(node)
        return
    if is_kind(node, "Concept", "ConceptReference", "Query", "UnionQuery"):
        return
    for name in _CHILD_FIELDS + _CHILD_LISTS:
        child = read_stored(node, name, None)
        if child is not None:
            _chains_in(child, found, seen)


class _Variables:
    """A stand-in for the compiler's variable set: the concept references by alias, in order."""

    def __init__(self) -> None:
        self.by_alias: dict = {}

    def add(self, variable: Any) -> None:
        if is_kind(variable, "ConceptReference"):
            self.by_alias.setdefault(get_alias(variable), variable)


def _single_valued_step(reference: Any) -> bool:
    path = read_stored(reference, "relationship_path", None)
    return path is not None and type(read_stored(path, "prop_obj", None)).__name__ == "Property"


def make_case_arm_references_optional(q: Any) -> None:
    if is_kind(q, "UnionQuery"):
        for member in q.queries:
            make_case_arm_references_optional(member)
        return
    nodes = list(q.filters) + list(q.projections)
    chains: list = []
    _chains_in(nodes, chains, set())
    if not chains:
        return

    arms = [chain.arms for chain in chains]
    outside = _Variables()
    try:
        for chain in chains:
            chain.arms = []
        for node in nodes:
            extract_variables(node, outside)
    finally:
        for chain, own in zip(chains, arms):
            chain.arms = own

    inside = _Variables()
    for own in arms:
        for arm in own:
            extract_variables(arm, inside)
    for alias, reference in inside.by_alias.items():
        if alias not in outside.by_alias and _single_valued_step(reference):
            reference.is_optional = True
