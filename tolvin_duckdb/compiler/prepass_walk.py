"""Reading expression-tree fields for the query prepasses without side effects.

A property reference resolves an attribute it does not hold as a chained
traversal, and concepts resolve names to properties, so the prepasses never
probe with `getattr`/`hasattr`: they read stored fields only.
"""
from __future__ import annotations

from typing import Any, Callable, Iterator

from tolvin_duckdb.compiler.utils import is_kind, read_stored
from tolvin_duckdb.expression import children

MISSING = object()

# An operand is what `any_operand` tests, in this order.
_OPERAND_FIELDS = ("left", "right", "expr", "exprs", "arg", "args")


def field(node: Any, name: str) -> Any:
    """The stored attribute `name` of `node`, or MISSING."""
    if node is None or isinstance(node, (int, float, str, bytes, list, tuple, dict)):
        return MISSING
    return read_stored(node, name, MISSING)


def has(node: Any, name: str) -> bool:
    return field(node, name) is not MISSING


def is_literal(node: Any) -> bool:
    return isinstance(node, (int, float, str, bool))


def flat_args(args: Any) -> Iterator[Any]:
    """The elements of an `args` list, a list-valued element standing for its own items."""
    for element in args or ():
        if isinstance(element, list):
            yield from element
        else:
            yield element


def members_of(node: Any) -> list:
    members = field(node, "queries")
    return list(members) if isinstance(members, list) else []


def any_operand(node: Any, test: Callable[[Any], bool]) -> bool:
    """Whether `test` holds for an operand of the node: case-chain arms, the sides of an
    operator, a list of expressions, an argument or a call's arguments. A property
    reference is a leaf: its attributes are never operands."""
    if is_kind(node, "_CaseChain"):
        return any(test(arm) for arm in node.arms)
    if is_kind(node, "PropertyReference"):
        return False
    return any(test(child) for child in children(node, _OPERAND_FIELDS))


def outermost_of_kinds(node: Any, kinds: tuple[str, ...], fields: tuple[str, ...]) -> Iterator[Any]:
    """The nodes of `kinds` below `node`, walked through `fields`: not inside one found, a literal, a
    property reference or a subquery."""
    if node is None or is_literal(node) or is_kind(node, "PropertyReference", "Query", "UnionQuery"):
        return
    if is_kind(node, *kinds):
        yield node
        return
    for child in list(children(node, fields)):
        yield from outermost_of_kinds(child, kinds, fields)
