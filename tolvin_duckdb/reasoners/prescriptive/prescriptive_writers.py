"""Which solve wrote a property cell last, across the problems of one model.

Several problems may decide one property (over disjoint or overlapping rows). Each solve writes its
solution 0 into the property's column, and a later solve or an unsolved re-solve clears cells of its
own previous solution again. A cell that another problem's solve has written since belongs to that
solve, even when it holds the same value: clearing it would take away the other problem's answer.

The model keeps, per solution table of a populating variable whose values stand, the order of its
write, the (table, column) cells it targets and its join condition, built over its solution table
under the alias `LATER_ALIAS` (the alias it has when a solve before it asks). Only text is kept, so a
solve stays protected after its `Problem` object is gone.
"""
from __future__ import annotations

import dataclasses
from typing import Any

from tolvin_duckdb.loader_helpers import quote_identifier

_ATTRIBUTE = "_prescriptive_writes"
LATER_ALIAS = "later"


@dataclasses.dataclass(frozen=True)
class _Write:
    order: int
    targets: frozenset
    join: str


def _writes(model: Any) -> dict:
    writes = getattr(model, _ATTRIBUTE, None)
    if writes is None:
        writes = {}
        setattr(model, _ATTRIBUTE, writes)
    return writes


def _targets(concepts: list, column: str) -> frozenset:
    return frozenset((str(concept.table_name), str(column)) for concept in concepts)


def record_write(var: Any, target: tuple) -> None:
    """`var`'s solution 0 now stands in its property's cells (`target` as `_resolve_populate_target` gives it
    with its solution table under `LATER_ALIAS`)."""
    writes = _writes(var.base_concept.model)
    join, column, concepts = target
    order = 1 + max((write.order for write in writes.values()), default=0)
    writes[var.temp_table_name] = _Write(order, _targets(concepts, column), join)


def forget_write(var: Any) -> None:
    """None of `var`'s values stand any more (cleared by an unsolved solve, or none written)."""
    _writes(var.base_concept.model).pop(var.temp_table_name, None)


def not_written_since(var: Any, target: tuple) -> str:
    """SQL over the aliases tbl and sol: the cell tbl has not been written by another solve after `var`'s.

    Empty when no other solve of a cell `var` targets came later.
    """
    writes = _writes(var.base_concept.model)
    own = writes.get(var.temp_table_name)
    if own is None:
        return ""
    join, column, concepts = target
    targets = _targets(concepts, column)
    conditions = []
    for table, write in sorted(writes.items()):
        if table == var.temp_table_name or write.order < own.order or not (write.targets & targets):
            continue
        later = quote_identifier(table) + " " + LATER_ALIAS
        conditions.append(" AND NOT EXISTS (SELECT 1 FROM " + later + " WHERE " + write.join + ")")
    return "".join(conditions)
