"""Long chains of one operator, regrouped so that no walk of the tree goes deep.

`c1 | c2 | ... | cn` builds a tree n levels deep (each operator takes the chain so far on its left), and the
query compiler, its checks and the engine walk trees recursively: a few hundred operands ran out of Python's
recursion limit, and DuckDB itself refuses SQL expressions nested a thousand deep. Where the operator is
associative for the values it joins, a long chain is rebuilt as a balanced tree over the same operands in the
same order, about log2(n) levels deep:

- `|` and `&` of conditions (associative in SQL's three-valued logic too);
- `+` and `*` of whole numbers and decimals (exact arithmetic: any grouping gives the same value, or the same
  overflow error's kind of failure);
- nested two-argument `concat` calls (string concatenation, NULL in gives NULL out in any grouping).

Floating-point arithmetic is not associative (the grouping changes the rounding), nor is date arithmetic
(a month added before or after another interval), so `+` / `*` chains holding a float, a date or a value of
unknown type keep the grouping their author wrote. A tree still deeper than `MAX_DEPTH` after the regrouping
is refused with an error naming the chain and how to write it, instead of failing somewhere in the compiler.

The chains are found anywhere in a tree (inside comparisons, function arguments, aggregates, windows, case
arms); a long chain below another node is replaced in that node's field (the same value, grouped
differently). A chain holding a plain value (`figure | 0` is a fallback value, not a choice between
conditions) is left as written, and so is a short one: ordinary queries keep the exact tree their author built.
"""
from __future__ import annotations

from decimal import Decimal
from typing import Any, Iterator

# Chains with at most this many operands are kept as written.
_SHORT_CHAIN = 64
# Trees nesting deeper than this are refused: the package's recursive walks stay well inside Python's
# recursion limit below it.
MAX_DEPTH = 200
_CONDITION_OPS = ("|", "&")
_ARITHMETIC_OPS = ("+", "*")
_CONCAT = "concat"
# Storage types whose arithmetic is exact.
_EXACT_SQL_TYPES = ("BIGINT", "INTEGER", "SMALLINT", "TINYINT", "HUGEINT", "DECIMAL", "NUMERIC")

# Operand fields of the nodes that hold no `_child_fields` of their own (windows, sort keys, case chains),
# and the aggregate's separator.
_EXTRA_FIELDS = {
    "AggregateExpression": ("_sep",),
    "RankExpression": ("grouping", "sort_keys"),
    "TopExpression": ("grouping", "sort_keys"),
    "CumsumExpression": ("arg", "grouping", "sort_keys"),
    "CumulativeExpression": ("arg", "grouping", "sort_keys"),
    "WindowAggExpression": ("arg", "grouping"),
    "LagLeadExpression": ("arg", "grouping", "sort_keys", "offset", "default"),
    "ValueWindowExpression": ("arg", "grouping", "sort_keys", "index"),
    "SortKey": ("expr",),
    "_CaseChain": ("arms",),
}
_MISSING = object()


class ExpressionTooDeep(ValueError):
    """An expression nests deeper than the compiler accepts and cannot be regrouped exactly."""


# -- recognising chains ------------------------------------------------------------------


def _is_plain_expression(node: Any) -> bool:
    # The plain two-operand node only (its subclasses are tests of their own); looked up by name, since the
    # expression module builds its nodes through this one.
    kind = type(node)
    return kind.__name__ == "Expression" and kind.__module__ == "tolvin_duckdb.expression"


def _is_concat(node: Any) -> bool:
    kind = type(node)
    if kind.__name__ != "FunctionCallExpression" or kind.__module__ != "tolvin_duckdb.expression":
        return False
    name, args = node.func_name, node.args
    return (
        isinstance(name, str)
        and name == _CONCAT
        and isinstance(args, (list, tuple))
        and len(args) == 2
        and not any(isinstance(arg, (list, tuple)) for arg in args)
    )


def _chain_op(node: Any) -> str | None:
    """The operator `node` joins a chain by, or None."""
    if _is_plain_expression(node):
        op = node.op
        if isinstance(op, str) and (op in _CONDITION_OPS or op in _ARITHMETIC_OPS):
            return op
        return None
    return _CONCAT if _is_concat(node) else None


def _operands(node: Any, op: str) -> tuple[Any, Any]:
    return (node.args[0], node.args[1]) if op == _CONCAT else (node.left, node.right)


def _joined(node_kind: type, op: str, left: Any, right: Any) -> Any:
    return node_kind(op, [left, right]) if op == _CONCAT else node_kind(left, op, right)


def chain_leaves(node: Any, op: str) -> list:
    """The operands of the `op` chain rooted at `node`, left to right, without recursion."""
    leaves: list = []
    pending = [node]
    while pending:
        current = pending.pop()
        if _chain_op(current) == op:
            left, right = _operands(current, op)
            pending.extend((right, left))
        else:
            leaves.append(current)
    return leaves


def _balanced(node_kind: type, op: str, leaves: list) -> Any:
    """A tree joining `leaves` by `op` in order, built level by level (no recursion)."""
    level = list(leaves)
    while len(level) > 1:
        joined = [_joined(node_kind, op, level[i], level[i + 1]) for i in range(0, len(level) - 1, 2)]
        if len(level) % 2:
            joined.append(level[-1])
        level = joined
    return level[0]


def _is_plain_value(node: Any) -> bool:
    return node is None or isinstance(node, (int, float, str, bool))


def _exact_type(type_obj: Any) -> bool:
    sql_type = type_obj if isinstance(type_obj, str) else getattr(type_obj, "sql_type", None)
    return isinstance(sql_type, str) and sql_type.upper().startswith(_EXACT_SQL_TYPES)


def _is_exact_number(node: Any) -> bool:
    """Whether `node` is known to be a whole number or a decimal: a literal, a property or variable of such
    a type, or `+`, `-`, `*` of those. Anything else (a float, a computed property, a call) is not known."""
    from tolvin_duckdb.expression import PropertyReference, stored

    pending = [node]
    while pending:
        current = pending.pop()
        if isinstance(current, bool):
            return False
        if isinstance(current, int) or (isinstance(current, Decimal) and current.is_finite()):
            continue
        if _is_plain_expression(current) and isinstance(current.op, str) and current.op in ("+", "-", "*"):
            pending.extend((current.left, current.right))
            continue
        if isinstance(current, PropertyReference):
            prop = stored(current, "prop_obj")
            if prop is None or stored(prop, "definition") is not None:
                return False
            if _exact_type(stored(prop, "target_type")) and not stored(prop, "is_concept_to_concept", False):
                continue
            return False
        if type(current).__name__ == "PrimitiveReference" and _exact_type(stored(current, "type_obj")):
            continue
        return False
    return True


def _regroups(op: str, leaves: list) -> bool:
    if len(leaves) <= _SHORT_CHAIN:
        return False
    if op in _CONDITION_OPS:
        return not any(_is_plain_value(leaf) for leaf in leaves)
    if op in _ARITHMETIC_OPS:
        return all(_is_exact_number(leaf) for leaf in leaves)
    return True


def _regrouped(node: Any) -> Any:
    """`node` itself, or the balanced tree of the long chain rooted at it."""
    op = _chain_op(node)
    if op is None:
        return node
    leaves = chain_leaves(node, op)
    if not _regroups(op, leaves):
        return node
    return _balanced(type(node), op, leaves)


# -- walking the tree --------------------------------------------------------------------


_FIELDS_OF_CLASS: dict[type, tuple] = {}


def _fields(node: Any) -> tuple:
    kind = type(node)
    fields = _FIELDS_OF_CLASS.get(kind)
    if fields is None:
        fields = tuple(getattr(kind, "_child_fields", ())) + _EXTRA_FIELDS.get(kind.__name__, ())
        _FIELDS_OF_CLASS[kind] = fields
    return fields


def _slots(node: Any) -> Iterator[tuple[str, Any]]:
    """The (field, value) operand slots of `node` that hold something."""
    # Only what the node stores: a property reference would answer an unknown name with a traversal.
    stored = getattr(node, "__dict__", None)
    if stored is None:
        return
    for name in _fields(node):
        value = stored.get(name, _MISSING)
        if value is not _MISSING and value is not None:
            yield name, value


def _items(value: Any) -> list:
    """The operands a field holds: the value itself, or the items of a list (one level of lists inside)."""
    if not isinstance(value, (list, tuple)):
        return [value]
    found: list = []
    for item in value:
        found.extend(item if isinstance(item, (list, tuple)) else [item])
    return found


_PLAIN_TYPES = frozenset({int, float, str, bytes, bool, Decimal, type(None)})


def _only_plain_values(value: Any) -> bool:
    """A list or tuple of plain values only (an `isin` list of many thousands, say): nothing to walk."""
    return isinstance(value, (list, tuple)) and set(map(type, value)) <= _PLAIN_TYPES


def _is_walked(node: Any) -> bool:
    return bool(_fields(node)) and not isinstance(node, (str, bytes, int, float))


def _regroup_field(value: Any, inside_op: str | None) -> Any:
    """The field's value with each long chain in it regrouped; the very value when nothing changes.

    Inside a chain (`inside_op`), an operand joined by the same operator is a link of that chain, which was
    looked at as a whole at the chain's root.
    """
    if isinstance(value, (list, tuple)):
        rebuilt = [_regroup_field(item, inside_op) for item in value]
        changed = any(new is not old for new, old in zip(rebuilt, value))
        return type(value)(rebuilt) if changed else value
    if inside_op is not None and _chain_op(value) == inside_op:
        return value
    return _regrouped(value)


def _regroup_and_measure(root: Any) -> dict[int, int]:
    """Regroup every long chain under `root` (replacing it in the field that holds it), and give the height
    of every walked node below (a leaf's is 0). One walk, without recursion; a shared node is walked once."""
    heights: dict[int, int] = {}
    pending: list[tuple[Any, Any]] = [(root, None)]
    while pending:
        current, below = pending.pop()
        if below is not None:
            heights[id(current)] = 1 + max((heights[id(item)] for item in below), default=0)
            continue
        if id(current) in heights:
            continue
        heights[id(current)] = 0
        # The links of one chain are its inside: only the chain's root is looked at as a chain.
        inside_op = _chain_op(current)
        below = []
        for name, value in _slots(current):
            if _only_plain_values(value):
                continue
            new = _regroup_field(value, inside_op)
            if new is not value:
                setattr(current, name, new)
            below.extend(item for item in _items(new) if _is_walked(item))
        pending.append((current, below))
        pending.extend((item, None) for item in below if id(item) not in heights)
    return heights


# -- depth -------------------------------------------------------------------------------


def _deepest_path(root: Any, heights: dict[int, int]) -> list:
    path = [root]
    while True:
        below = [
            item for _name, value in _slots(path[-1]) for item in _items(value) if id(item) in heights
        ]
        if not below:
            return path
        path.append(max(below, key=lambda item: heights[id(item)]))


def _operator_of(node: Any) -> str:
    if _is_plain_expression(node) and isinstance(node.op, str):
        return node.op
    name = type(node).__name__
    if name == "FunctionCallExpression":
        return str(node.func_name) + "(...)"
    if name == "NegatedExpression":
        return "not_(...)"
    return name


def _short_text(node: Any) -> str:
    if _is_walked(node):
        return "..."
    try:
        text = str(node)
    except Exception:
        text = type(node).__name__
    return text if len(text) <= 40 else text[:37] + "..."


def _too_deep(root: Any, depth: int, heights: dict[int, int]) -> ExpressionTooDeep:
    path = _deepest_path(root, heights)
    ops = [_operator_of(node) for node in path]
    # The longest run of one operator along the deepest path names the chain.
    run, run_start, start = 0, 0, 0
    for i in range(1, len(ops) + 1):
        if i == len(ops) or ops[i] != ops[start]:
            if i - start > run:
                run, run_start = i - start, start
            start = i
    op = ops[run_start]
    innermost = path[run_start + run - 1]
    first = next((item for _name, value in _slots(innermost) for item in _items(value)), None)
    message = (
        f"This expression nests {depth} levels deep, {run} of them a chain of {op!r} (starting "
        f"{_short_text(first)} {op} ...); at most {MAX_DEPTH} levels are accepted. "
    )
    if op in _ARITHMETIC_OPS:
        message += (
            f"A long {op!r} chain of Integer or Decimal values is regrouped for you, but these values are "
            "not all known to be whole numbers or decimals (a Float, a date, a call or a computed value), "
            "and regrouping their arithmetic would change the result (floating-point rounding, calendar "
            "steps). Group the terms yourself, for instance in parentheses of at most 100 terms: "
            f"(x1 {op} ... {op} x100) {op} (x101 {op} ... {op} x200) {op} ..."
        )
    elif op in _CONDITION_OPS:
        message += (
            "A chain of conditions holding a plain value (a fallback such as `x | 0`) keeps the grouping "
            "written: split it into parenthesised groups of at most 100 operands."
        )
    else:
        message += (
            "Write it with fewer nested levels: for instance a - b - c - ... as a - (b + c + ...), or split "
            "a long nesting of calls into parts computed separately."
        )
    return ExpressionTooDeep(message)


def _fewer_nodes_than(root: Any, limit: int) -> bool:
    """Whether the tree under `root` holds fewer than `limit` walked nodes, counting a shared node at each of
    its places and looking into lists at any depth; stops once `limit` are seen.

    A chain of more than `_SHORT_CHAIN` operands is joined by at least `_SHORT_CHAIN` nodes, and a tree nests
    no deeper than it has nodes, so below that count there is nothing to regroup or to refuse.
    """
    seen = 0
    pending = [root]
    while pending:
        current = pending.pop()
        if isinstance(current, (list, tuple)):
            if not _only_plain_values(current):
                pending.extend(current)
            continue
        if not _is_walked(current):
            continue
        seen += 1
        if seen >= limit:
            return False
        pending.extend(value for _name, value in _slots(current))
    return True


def balance_long_chains(node: Any) -> Any:
    """`node` with each long associative chain in it regrouped as a balanced tree (see the module's text).

    Raises ExpressionTooDeep when the tree still nests deeper than MAX_DEPTH levels.
    """
    if not _is_walked(node) or _fewer_nodes_than(node, _SHORT_CHAIN):
        return node
    root = _regrouped(node)
    heights = _regroup_and_measure(root)
    depth = heights.get(id(root), 0)
    if depth > MAX_DEPTH:
        raise _too_deep(root, depth, heights)
    return root


def balance_chain_root(node: Any) -> Any:
    """`balance_long_chains(node)` when `node` itself joins a chain, else `node`: the cheap form for the
    constructors of wrapping nodes (`not_`, `.alias`), which run often; a query's conditions and results
    are looked at whole where they enter it."""
    return balance_long_chains(node) if _chain_op(node) is not None else node
