"""Replace typed value variables by the column they are equated with.

A primitive reference (`Integer.ref("x")`) is a free variable; where a filter
equates it with a column-like reference, the first such reference becomes its
canonical stand-in, a fresh copy of which takes the primitive's place in the
projections, grouping and filters. Equations that became trivially true go, and
the primitive's other partners are joined to the canonical reference explicitly,
so the serializer meets only ordinary columns and equalities.

Runs on the compile's private copy of a query and rewrites it in place.
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.compiler.utils import is_exact, is_kind
from tolvin_duckdb.expression import Expression, PropertyReference, _read_plain, stored

_REFERENCE_KINDS = ("PropertyReference", "UnionColumnReference", "QueryColumnReference")
_EQUALITY_OPS = ("=", "==")
_MISSING = object()


def _list_field(node: Any, name: str) -> list:
    items = stored(node, name, _MISSING)
    return [] if items is _MISSING or items is None else list(items)


def _text(node: Any) -> str:
    # Display text; a string constant shows without quotes.
    return str(node)


def _same_property_reference(left: Any, right: Any) -> bool:
    return _read_plain(left, "concept_ref") is _read_plain(right, "concept_ref") and _read_plain(
        left, "name"
    ) == _read_plain(right, "name")


def _is_tautology(node: Any) -> bool:
    if not isinstance(node, Expression) or node.op not in _EQUALITY_OPS:
        return False
    left, right = node.left, node.right
    if isinstance(left, PropertyReference) and isinstance(right, PropertyReference):
        return _same_property_reference(left, right)
    if is_exact(left, "UnionColumnReference") and is_exact(right, "UnionColumnReference"):
        return left.union_query is right.union_query and left.idx == right.idx
    if is_exact(left, "QueryColumnReference") and is_exact(right, "QueryColumnReference"):
        return left.query is right.query and left.idx == right.idx
    return _text(left) == _text(right)


def clone_node(node: Any) -> Any:
    """A fresh copy of a reference or small composite, so no two places share one node."""
    if node is None:
        return None
    name = type(node).__name__
    cls = type(node)
    if name == "PrimitiveReference":
        return cls(node.type_obj, node.var_name)
    if name == "PropertyReference":
        return cls(_read_plain(node, "concept_ref"), _read_plain(node, "name"), _read_plain(node, "prop_obj"))
    if name == "PropertyReferenceCall":
        return cls(clone_node(node.prop_ref), clone_node(node.target))
    if name == "UnionColumnReference":
        return cls(node.union_query, node.idx)
    if name == "QueryColumnReference":
        return cls(node.query, node.idx)
    if name == "Expression":
        return cls(clone_node(node.left), node.op, clone_node(node.right))
    if name == "AggregateExpression":
        copy = cls(node.func, clone_node(node.arg))
        for field in ("_filters", "_per", "_over"):
            setattr(copy, field, [clone_node(item) for item in _list_field(node, field)])
        sep = stored(node, "_sep", _MISSING)
        if sep is not _MISSING:
            copy._sep = sep
        return copy
    if name == "NegatedExpression":
        # Default (non-strict) form, whatever the source's strict_sql.
        return cls(clone_node(node.expr))
    if name == "PresenceExpression":
        return cls(clone_node(node.expr))
    if name == "AliasedExpression":
        return cls(clone_node(node.expr), node.alias_name)
    if name == "FunctionCallExpression":
        args = [
            [clone_node(item) for item in arg] if isinstance(arg, list) else clone_node(arg)
            for arg in node.args
        ]
        return cls(node.func_name, args)
    return node


def unify_primitives(query: Any) -> None:
    if is_kind(query, "UnionQuery"):
        for member in query.queries:
            unify_primitives(member)
        return

    unions: dict = {}
    prim_map: dict = {}
    prim_all_mappings: dict = {}
    new_filters: list = []

    def find_unions(node: Any) -> None:
        if node is None:
            return
        name = type(node).__name__
        if name in ("UnionQuery", "Query"):
            unions[id(node)] = node
        elif name == "UnionColumnReference":
            unions[id(node.union_query)] = node.union_query
        elif name == "QueryColumnReference":
            unions[id(node.query)] = node.query
        elif name == "_CaseChain":
            for arm in node.arms:
                find_unions(arm)
        elif stored(node, "left", _MISSING) is not _MISSING:
            find_unions(node.left)
            find_unions(node.right)
        elif name == "NegatedExpression":
            find_unions(node.expr)

    def record(left: Any, right: Any) -> None:
        left_is_prim = is_exact(left, "PrimitiveReference")
        right_is_prim = is_exact(right, "PrimitiveReference")
        if left_is_prim and not right_is_prim:
            primitive, partner = left.var_name, right
        elif right_is_prim and not left_is_prim:
            primitive, partner = right.var_name, left
        else:
            # Nothing is carried across primitives: x = y links neither.
            return
        prim_all_mappings.setdefault(primitive, []).append(partner)
        if primitive not in prim_map and type(partner).__name__ in _REFERENCE_KINDS:
            prim_map[primitive] = partner

    def scan_for_mappings(node: Any) -> None:
        if node is None:
            return
        name = type(node).__name__
        if name == "PropertyReferenceCall":
            prop = _read_plain(node.prop_ref, "prop_obj")
            if not getattr(prop, "is_concept_to_concept", False):
                record(node.prop_ref, node.target)
        elif isinstance(node, Expression):
            if node.op in _EQUALITY_OPS:
                record(node.left, node.right)
            elif node.op == "&":
                scan_for_mappings(node.left)
                scan_for_mappings(node.right)
            # An equation under OR binds only its own branch: one column standing for the
            # variable in every branch would join the branches. Nor does one inside another
            # operator bind anything.
        elif name == "_CaseChain":
            for arm in node.arms:
                scan_for_mappings(arm)
        # Negations, aggregates, calls and the rest hold no equations that bind.

    def replace_node(node: Any) -> Any:
        if node is None:
            return None
        name = type(node).__name__
        if name == "PrimitiveReference":
            canonical = prim_map.get(node.var_name)
            return node if canonical is None else clone_node(canonical)
        if name == "PropertyReferenceCall":
            node.target = replace_node(node.target)
            node.prop_ref = replace_node(node.prop_ref)
            return node
        if isinstance(node, Expression):
            node.left = replace_node(node.left)
            node.right = replace_node(node.right)
            return node
        if name == "AggregateExpression":
            node.arg = replace_node(node.arg)
            node._filters = [replace_node(item) for item in _list_field(node, "_filters")]
            node._per = [replace_node(item) for item in _list_field(node, "_per")]
            return node
        if name in ("NegatedExpression", "PresenceExpression", "AliasedExpression"):
            node.expr = replace_node(node.expr)
            return node
        if name == "FunctionCallExpression":
            node.args = [
                [replace_node(item) for item in arg] if isinstance(arg, list) else replace_node(arg)
                for arg in node.args
            ]
            return node
        if name == "_CaseChain":
            node.arms = [replace_node(arm) for arm in node.arms]
            return node
        return node

    for item in query.filters:
        find_unions(item)
    for nested in list(unions.values()):
        unify_primitives(nested)
    for item in query.filters:
        scan_for_mappings(item)
    if not prim_map:
        return

    query.projections = [replace_node(item) for item in query.projections]
    grouping = getattr(query, "grouping", None)
    if grouping:
        query.grouping = [replace_node(item) for item in grouping]
    for item in query.filters:
        rewritten = replace_node(item)
        if not _is_tautology(rewritten):
            new_filters.append(rewritten)

    for primitive, partners in prim_all_mappings.items():
        canonical = prim_map.get(primitive)
        if canonical is None or len(partners) < 2:
            continue
        for partner in partners:
            if partner is canonical or _text(partner) == _text(canonical):
                continue
            if (
                is_exact(partner, "PropertyReference")
                and is_exact(canonical, "PropertyReference")
                and _same_property_reference(partner, canonical)
            ):
                continue
            new_filters.append(Expression(clone_node(partner), "=", clone_node(canonical)))

    query.filters = new_filters
