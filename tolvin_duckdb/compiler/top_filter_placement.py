"""Top filters anywhere but among a query's own conditions, refused before anything runs.

A top filter (`top`, `bottom`, `limit`, `order_by`, with or without `.per(...)`) keeps some rows of the
whole query; it has no value on one row. Given as a where(...) argument (or a conjunct of one, which the
query splits off) it is read as that. Anywhere else (under an OR or a negation, inside a comparison, an
aggregate's own where(...), a projection) an ungrouped one was written as a condition that always holds:
`top(2, x) | c` kept every row, `not_(top(2, x))` none, `sum(x).where(top(2, x))` summed every row.
"""
from __future__ import annotations

from typing import Any, Iterator

from tolvin_duckdb.compiler.prepass_walk import outermost_of_kinds
from tolvin_duckdb.compiler.utils import is_kind, read_stored

_WALKED = ("expr", "exprs", "left", "right", "args", "arg", "_filters")

NESTED_TOP_MESSAGE = (
    "marlo: the top filter {kind}(...) stands {place}. A top filter keeps some rows of the whole query, so it "
    "has no value on one row and cannot be combined with other conditions by | or not_, compared, or read "
    "by an aggregate. Give it as a where(...) argument of its own: model.where({kind}(k, ...), "
    "other conditions).select(...)."
)


def _tops(node: Any) -> Iterator[Any]:
    return outermost_of_kinds(node, ("TopExpression",), _WALKED)


def refuse_nested_top_filters(filters: list, projections: list) -> None:
    places = [(f, "inside a condition in where(...)") for f in filters if not is_kind(f, "TopExpression")]
    places += [(p, "in select(...)") for p in projections]
    for node, place in places:
        for top in _tops(node):
            kind = str(read_stored(top, "kind", None) or "top")
            raise ValueError(NESTED_TOP_MESSAGE.format(kind=kind, place=place))
