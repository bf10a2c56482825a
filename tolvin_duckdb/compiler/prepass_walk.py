"""Reading expression-tree fields for the query prepasses without side effects.

A property reference resolves an attribute it does not hold as a chained
traversal, and concepts resolve names to properties, so the prepasses never
probe with `getattr`/`hasattr`: they read stored fields only.
"""
from __future__ import annotations

from typing import Any, Callable, Iterator

from tolvin_duckdb.compiler.utils import is_kind, read_stored

MISSING = object()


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
    for name in ("left", "right", "expr"):
        value = field(node, name)
        if value is not MISSING and test(value):
            return True
    exprs = field(node, "exprs")
    if exprs is not MISSING and any(test(e) for e in exprs or ()):
        return True
    arg = field(node, "arg")
    if arg is not MISSING and test(arg):
        return True
    args = field(node, "args")
    return args is not MISSING and any(test(a) for a in flat_args(args))
