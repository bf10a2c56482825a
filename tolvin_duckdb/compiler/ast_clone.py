"""Deep copies of queries and expression trees, made before a pass rewrites a tree in place.

The copy is deep for expression nodes and shallow for everything else: schema
objects (concepts, properties, relationships, the model, types) and values are
shared. A memo keyed by object identity makes every node reached along two
paths one node in the copy, and lets several roots cloned in turn keep what they
share. Node kinds are matched by their own class name, so a derived kind (a path
traversal is a kind of concept reference) is shared rather than copied as its base.
"""
from __future__ import annotations

from typing import Any, Callable, Optional

from tolvin_duckdb.compiler.utils import is_kind


def _stored(node: Any) -> dict:
    return object.__getattribute__(node, "__dict__")


def _clone_list(items: Any, memo: dict) -> list:
    return [clone_expression(item, memo) for item in items]


def _register(memo: dict, source: Any, shell: Any) -> Any:
    memo[id(source)] = shell
    return shell


def _copy_open_attributes(source: Any, shell: Any, memo: dict, skip: tuple) -> None:
    # Written past the node's assignment hook; only variables and property
    # references inside are copied, containers stay shared.
    target = _stored(shell)
    for name, value in list(_stored(source).items()):
        if name in skip:
            continue
        if type(value).__name__ in ("PropertyReference", "ConceptReference"):
            value = clone_expression(value, memo)
        target[name] = value


def _expression(src: Any, memo: dict) -> Any:
    shell = _register(memo, src, type(src)(None, src.op, None))
    shell.left = clone_expression(src.left, memo)
    shell.right = clone_expression(src.right, memo)
    return shell


def _aliased(src: Any, memo: dict) -> Any:
    shell = _register(memo, src, type(src)(None, src.alias_name))
    shell.expr = clone_expression(src.expr, memo)
    return shell


def _presence(src: Any, memo: dict) -> Any:
    shell = _register(memo, src, type(src)(None))
    shell.expr = clone_expression(src.expr, memo)
    return shell


def _distinct(src: Any, memo: dict) -> Any:
    shell = _register(memo, src, type(src)([]))
    shell.exprs = _clone_list(src.exprs, memo)
    return shell


def _negated(src: Any, memo: dict) -> Any:
    strict = _stored(src).get("strict_sql", False)
    shell = _register(memo, src, type(src)(None, strict_sql=strict))
    shell.expr = clone_expression(src.expr, memo)
    return shell


def _function_call(src: Any, memo: dict) -> Any:
    shell = _register(memo, src, type(src)(src.func_name, []))
    shell.args = [
        _clone_list(arg, memo) if isinstance(arg, list) else clone_expression(arg, memo)
        for arg in src.args
    ]
    return shell


def _property_reference_call(src: Any, memo: dict) -> Any:
    shell = _register(memo, src, type(src)(None, None))
    shell.prop_ref = clone_expression(src.prop_ref, memo)
    shell.target = clone_expression(src.target, memo)
    return shell


def _relationship_call(src: Any, memo: dict) -> Any:
    shell = _register(memo, src, type(src)(src.rel, []))
    shell.args = _clone_list(src.args, memo)
    shell.is_optional = _stored(src).get("is_optional", False)
    return shell


def _aggregate(src: Any, memo: dict) -> Any:
    shell = _register(memo, src, type(src)(src.func, None))
    fields = _stored(src)
    shell.arg = clone_expression(src.arg, memo)
    shell._per = _clone_list(fields.get("_per") or [], memo)
    shell._filters = _clone_list(fields.get("_filters") or [], memo)
    if "_sep" in fields:
        shell._sep = fields["_sep"]
    return shell


def _property_reference(src: Any, memo: dict) -> Any:
    fields = _stored(src)
    shell = _register(memo, src, type(src)(None, fields.get("name"), fields.get("prop_obj")))
    _stored(shell)["concept_ref"] = clone_expression(fields.get("concept_ref"), memo)
    _copy_open_attributes(src, shell, memo, ("concept_ref", "name", "prop_obj"))
    return shell


def _concept_reference(src: Any, memo: dict) -> Any:
    fields = _stored(src)
    shell = _register(memo, src, type(src)(fields.get("concept"), fields.get("alias")))
    _copy_open_attributes(src, shell, memo, ("concept", "alias"))
    return shell


def _parameter(src: Any, memo: dict) -> Any:
    return _register(memo, src, type(src)(src.name))


def _sort_key(src: Any, memo: dict) -> Any:
    shell = _register(memo, src, type(src)(None, src.direction))
    shell.expr = clone_expression(src.expr, memo)
    return shell


def _fill_window(src: Any, shell: Any, memo: dict, has_arg: bool, has_keys: bool) -> Any:
    if has_arg:
        shell.arg = clone_expression(src.arg, memo)
    if has_keys:
        shell.sort_keys = _clone_list(src.sort_keys, memo)
    shell.grouping = _clone_list(src.grouping, memo)
    return shell


def _rank(src: Any, memo: dict) -> Any:
    shell = _register(memo, src, type(src)([], src.func))
    return _fill_window(src, shell, memo, has_arg=False, has_keys=True)


def _top(src: Any, memo: dict) -> Any:
    shell = _register(memo, src, type(src)(src.limit, [], src.kind))
    return _fill_window(src, shell, memo, has_arg=False, has_keys=True)


def _cumsum(src: Any, memo: dict) -> Any:
    shell = _register(memo, src, type(src)(None, []))
    return _fill_window(src, shell, memo, has_arg=True, has_keys=True)


def _cumulative(src: Any, memo: dict) -> Any:
    shell = _register(memo, src, type(src)(src.func, None, []))
    return _fill_window(src, shell, memo, has_arg=True, has_keys=True)


def _window_agg(src: Any, memo: dict) -> Any:
    shell = _register(memo, src, type(src)(src.func, None))
    return _fill_window(src, shell, memo, has_arg=True, has_keys=False)


def _lag_lead(src: Any, memo: dict) -> Any:
    shell = _register(memo, src, type(src)(src.func, None, [], src.offset, src.default))
    return _fill_window(src, shell, memo, has_arg=True, has_keys=True)


def _value_window(src: Any, memo: dict) -> Any:
    shell = _register(memo, src, type(src)(src.func, None, [], src.index))
    return _fill_window(src, shell, memo, has_arg=True, has_keys=True)


def _exists(src: Any, memo: dict) -> Any:
    shell = _register(memo, src, type(src)(None, negate=src.op == "=="))
    agg = clone_expression(src._agg, memo)
    shell.left = agg
    shell._agg = agg
    return shell


def _case_chain(src: Any, memo: dict) -> Any:
    shell = _register(memo, src, type(src)([]))
    shell.arms = _clone_list(src.arms, memo)
    return shell


def _query_column(src: Any, memo: dict) -> Any:
    # Built after its query is cloned: the constructor needs that clone.
    query = clone_query(src.query, memo)
    return _register(memo, src, type(src)(query, src.idx))


def _union_column(src: Any, memo: dict) -> Any:
    union = clone_query(src.union_query, memo)
    return _register(memo, src, type(src)(union, src.idx))


def _whole_query(src: Any, memo: dict) -> Any:
    return clone_query(src, memo)


_CLONERS: dict[str, Callable[[Any, dict], Any]] = {
    "Expression": _expression,
    "AliasedExpression": _aliased,
    "PresenceExpression": _presence,
    "DistinctExpression": _distinct,
    "NegatedExpression": _negated,
    "FunctionCallExpression": _function_call,
    "PropertyReferenceCall": _property_reference_call,
    "RelationshipCall": _relationship_call,
    "AggregateExpression": _aggregate,
    "PropertyReference": _property_reference,
    "ConceptReference": _concept_reference,
    "Parameter": _parameter,
    "SortKey": _sort_key,
    "RankExpression": _rank,
    "TopExpression": _top,
    "CumsumExpression": _cumsum,
    "CumulativeExpression": _cumulative,
    "WindowAggExpression": _window_agg,
    "LagLeadExpression": _lag_lead,
    "ValueWindowExpression": _value_window,
    "ExistsExpression": _exists,
    "_CaseChain": _case_chain,
    "QueryColumnReference": _query_column,
    "UnionColumnReference": _union_column,
    "Query": _whole_query,
    "UnionQuery": _whole_query,
}


def clone_expression(expr: Any, memo: Optional[dict] = None) -> Any:
    if expr is None:
        return None
    if memo is None:
        memo = {}
    if id(expr) in memo:
        return memo[id(expr)]
    cloner = _CLONERS.get(type(expr).__name__)
    if cloner is None:
        memo[id(expr)] = expr
        return expr
    return cloner(expr, memo)


def _base_query_class(query: Any) -> type:
    # A clone is always a plain Query, whatever subclass the source was.
    for cls in type(query).__mro__:
        if cls.__name__ == "Query":
            return cls
    return type(query)


def clone_query(query: Any, memo: Optional[dict] = None) -> Any:
    if memo is None:
        memo = {}
    if id(query) in memo:
        return memo[id(query)]

    if is_kind(query, "UnionQuery"):
        # No constructor: the union keeps its alias and the counter stays put.
        cls = type(query)
        union = cls.__new__(cls)
        _stored(union).update(_stored(query))
        memo[id(query)] = union
        union.queries = [clone_query(member, memo) for member in query.queries]
        union.projections = _clone_list(query.projections, memo)
        return union

    if not is_kind(query, "Query"):
        return query

    clone = _base_query_class(query)(query.model)
    memo[id(query)] = clone
    clone.filters = _clone_list(query.filters, memo)
    clone.projections = _clone_list(query.projections, memo)
    if hasattr(query, "_graph_ctes"):
        clone._graph_ctes = dict(query._graph_ctes)
    grouping = getattr(query, "grouping", None)
    if grouping:
        clone.grouping = _clone_list(grouping, memo)
    if getattr(query, "_is_rollup", False):
        clone._is_rollup = True
    if getattr(query, "_allow_cross_join", False):
        clone._allow_cross_join = True
    return clone
