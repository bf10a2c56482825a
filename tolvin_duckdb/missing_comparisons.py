"""A comparison with no value (None, pandas' NA or NaT) in a query, rule or requirement.

SQL never finds such a comparison true, and the engine gets no record for the missing side. It is
refused before the engine sees it, naming the compared operand and the presence tests a filter has:
the bare operand (it has a value) and `not_(operand)` (it has none).

    where(I.s == None)   # ValueError: ... write not_(I.s) ...
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.expression import PropertyReference, stored
from tolvin_duckdb.query_values import is_missing

__all__ = ["refuse_missing_comparisons", "refuse_missing_operand"]


def _operand_text(node: Any) -> str:
    if isinstance(node, PropertyReference):
        source = stored(node, "concept_ref")
        concept = stored(source, "concept", source)
        owner = stored(concept, "_concept_name", None) or stored(source, "alias", None) or str(source)
        return str(owner) + "." + str(stored(node, "name"))
    return str(node)


def refuse_missing_operand(left: Any, op: str, right: Any) -> None:
    """Raise when one side of the comparison `left op right` is no value."""
    if not (is_missing(left) or is_missing(right)):
        return
    marker, operand = (left, right) if is_missing(left) else (right, left)
    text = _operand_text(operand)
    compared = text + " " + ("==" if op == "=" else op) + " " + repr(marker)
    if op in ("=", "=="):
        fix = "To keep the rows where " + text + " has no value, write not_(" + text + ")."
    elif op == "!=":
        fix = "To keep the rows where " + text + " has a value, write " + text + " itself as the condition."
    else:
        fix = ("Compare it with a value, or test whether it has one: " + text + " (has a value), not_("
               + text + ") (has none).")
    raise ValueError(
        "The condition " + compared + " compares with no value, which no row satisfies: a missing value "
        "is never equal, unequal, smaller or greater. " + fix
    )


def refuse_missing_comparisons(filters: Any) -> None:
    """Raise for the first comparison with no value among the filters (a rule's body, refused when it is
    stated rather than when the engine registers it)."""
    from tolvin_duckdb.compiler.ast_serializer import ORDERINGS
    from tolvin_duckdb.expression import Expression, walk

    for condition in filters:
        for node in walk(condition):
            if isinstance(node, Expression) and isinstance(node.op, str) and node.op in ORDERINGS:
                refuse_missing_operand(node.left, node.op, node.right)
