"""Long `|` / `&` chains of conditions, regrouped so that no walk of the tree goes deep.

`c1 | c2 | ... | cn` builds a tree n levels deep (each operator takes the chain so far on its left), and the
query compiler, its checks and the engine walk trees recursively: a few hundred conditions ran out of
Python's recursion limit. OR and AND are associative (in SQL's three-valued logic too), so a long chain is
rebuilt as a balanced tree over the same conditions in the same order, about log2(n) levels deep.

A chain holding a plain value (`figure | 0` is a fallback value, not a choice between conditions) is left
as written, and so is a short one: ordinary queries keep the exact tree their author built.
"""
from __future__ import annotations

from typing import Any

# Chains with at most this many conditions are kept as written.
_SHORT_CHAIN = 64
_CHAIN_OPS = ("|", "&")


def _is_chain(node: Any) -> bool:
    # The plain two-operand node only (its subclasses are tests of their own); looked up by name, since the
    # expression module builds its nodes through this one.
    kind = type(node)
    return kind.__name__ == "Expression" and kind.__module__ == "tolvin_duckdb.expression" and (
        isinstance(node.op, str) and node.op in _CHAIN_OPS
    )


def _is_link(node: Any, op: str) -> bool:
    return _is_chain(node) and node.op == op


def _chain_leaves(node: Any, op: str) -> list:
    """The operands of the `op` chain rooted at `node`, left to right, without recursion."""
    leaves: list = []
    pending = [node]
    while pending:
        current = pending.pop()
        if _is_link(current, op):
            pending.extend((current.right, current.left))
        else:
            leaves.append(current)
    return leaves


def _balanced(node_kind: type, leaves: list, op: str) -> Any:
    """A tree joining `leaves` by `op` in order, built level by level (no recursion)."""
    level = list(leaves)
    while len(level) > 1:
        joined = [node_kind(level[i], op, level[i + 1]) for i in range(0, len(level) - 1, 2)]
        if len(level) % 2:
            joined.append(level[-1])
        level = joined
    return level[0]


def _is_plain_value(node: Any) -> bool:
    return node is None or isinstance(node, (int, float, str, bool))


def balance_condition_chains(node: Any) -> Any:
    """`node` with each long `|` / `&` chain on its spine regrouped as a balanced tree.

    The spine is the node itself and, through the operands of a chain, the chains of the other operator it
    joins (`(a | b | ...) & (c | d | ...)`); each alternation costs one call, a long chain none.
    """
    if not _is_chain(node):
        return node
    op = node.op
    leaves = _chain_leaves(node, op)
    if any(_is_plain_value(leaf) for leaf in leaves):
        return node
    if len(leaves) > _SHORT_CHAIN:
        return _balanced(type(node), [balance_condition_chains(leaf) for leaf in leaves], op)
    left, right = balance_condition_chains(node.left), balance_condition_chains(node.right)
    if left is node.left and right is node.right:
        return node
    return type(node)(left, op, right)
