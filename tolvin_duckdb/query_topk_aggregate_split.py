"""Aggregates over the rows an ungrouped top()/bottom() selects, as a query over a CTE.

`where(top(2, desc(P.score))).select(sum(P.score))` must choose the two rows
first and aggregate over exactly those; one flat statement aggregates before
ORDER BY and LIMIT apply (and DuckDB refuses the sort key beside an ungrouped
aggregate anyway). The split makes two queries: an inner one that keeps every
filter, the top filter included, and projects only the raw values the aggregates
read; and an outer one with the same projections, whose aggregates read the
inner query's columns.

The outer query reads the inner one through a synthetic concept: a table-less
`Concept` whose table name is the name of a common table expression that holds
the inner query's SQL text. `build_cte_backed_concept` makes that concept for
this split and for the two top-k distinct splits.
"""
from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.expression import AliasedExpression, DistinctExpression, FunctionCallExpression
# Only what a node stores: a failed lookup on a property reference or a concept
# resolves properties and may build traversals.
from tolvin_duckdb.expression import stored as _stored

_COLUMN_PREFIX = "marlo_topk_col_"
_CONCEPT_PREFIX = "topk_"


def _is_kind(node: Any, name: str) -> bool:
    from tolvin_duckdb.compiler.utils import is_kind

    return is_kind(node, name)


def _variables_of(expr: Any) -> list:
    """The variables `extract_variables` reaches from `expr`, each once, in the order found."""
    from tolvin_duckdb.compiler.utils import extract_variables

    found: list = []

    class _Ordered:
        @staticmethod
        def add(variable: Any) -> None:
            if not any(v is variable for v in found):
                found.append(variable)

    extract_variables(expr, _Ordered)
    return found


def sort_key_expression(key: Any) -> Any:
    """The expression a top filter's key sorts by: a SortKey's `expr`, else the key itself."""
    inner = _stored(key, "expr")
    return inner if inner is not None else key


def sort_key_direction(key: Any) -> str:
    # A bare key of a top filter sorts descending.
    direction = _stored(key, "direction")
    return direction if direction is not None else "DESC"


def find_top_filter(query: Any, kinds: tuple) -> Any:
    """The first ungrouped TopExpression filter of one of `kinds`, or None."""
    for f in getattr(query, "filters", None) or []:
        if (
            _is_kind(f, "TopExpression")
            and not (_stored(f, "grouping") or [])
            and _stored(f, "kind") in kinds
        ):
            return f
    return None


def _collect_aggregates(node: Any, found: list) -> None:
    """Append every aggregate under `node` to `found`, without entering aggregates."""
    if node is None:
        return
    if isinstance(node, AggregateExpression):
        found.append(node)
        return
    inner = _stored(node, "expr")
    if inner is not None:
        _collect_aggregates(inner, found)
    for item in _stored(node, "exprs") or ():
        _collect_aggregates(item, found)
    for name in ("left", "right", "arg"):
        child = _stored(node, name)
        if child is not None:
            _collect_aggregates(child, found)
    args = _stored(node, "args")
    if isinstance(args, (list, tuple)):
        for item in args:
            if isinstance(item, list):
                for element in item:
                    _collect_aggregates(element, found)
            else:
                _collect_aggregates(item, found)


def _is_plain_operation(node: Any) -> bool:
    # Rebuilt from (left, op, right); an exists() node is built from other arguments.
    return (
        not _is_kind(node, "ExistsExpression")
        and _stored(node, "op") is not None
        and hasattr(node, "left")
        and hasattr(node, "right")
        and _is_kind(node, "BaseExpression")
    )


def _rewritable(node: Any) -> bool:
    """True when `_rewrite_aggregates` rebuilds every path from `node` to its aggregates.

    Below a node the rewrite keeps as it is (a negation, a window, a list
    argument), an aggregate would keep reading the given query's concepts, which
    the outer query no longer filters; so would a column read outside every
    aggregate. Such projections are declined instead.
    """
    if node is None or isinstance(node, AggregateExpression):
        return True
    if isinstance(node, (list, tuple)):
        # A list argument is passed through as it stands.
        return all(_reads_nothing(item) for item in node)
    if isinstance(node, AliasedExpression):
        return _rewritable(node.expr)
    if _is_plain_operation(node):
        return _rewritable(node.left) and _rewritable(node.right)
    if isinstance(node, FunctionCallExpression):
        return all(_rewritable(arg) for arg in node.args)
    return _reads_nothing(node)


def _reads_nothing(node: Any) -> bool:
    """No aggregate and no query variable under `node`: it means the same in the outer query."""
    found: list = []
    _collect_aggregates(node, found)
    return not found and not _variables_of(node)


def _rewrite_aggregates(node: Any, replacements: dict) -> Any:
    """`node` rebuilt with every aggregate reading its argument from `replacements`."""
    if node is None:
        return None
    if isinstance(node, AggregateExpression):
        rebuilt = AggregateExpression(node.func, replacements[id(node)])
        if hasattr(node, "_sep"):
            rebuilt._sep = node._sep
        return rebuilt
    if isinstance(node, AliasedExpression):
        return AliasedExpression(_rewrite_aggregates(node.expr, replacements), node.alias_name)
    if _is_plain_operation(node):
        return type(node)(
            _rewrite_aggregates(node.left, replacements),
            node.op,
            _rewrite_aggregates(node.right, replacements),
        )
    if isinstance(node, FunctionCallExpression):
        return FunctionCallExpression(
            node.func_name, [_rewrite_aggregates(arg, replacements) for arg in node.args]
        )
    return node


def build_cte_backed_concept(
    model: Any,
    inner_filters: list,
    aliased_columns: list,
    inner_projections: list,
    prefix: str,
    ensure_graph_ctes: bool = False,
) -> tuple[dict, Any, Any]:
    """Compile the inner query into a CTE and register a table-less concept that reads it.

    Returns (CTE map for the outer query's `_graph_ctes`, the concept, a fresh
    reference of it). The concept is made without schema sync and registered by
    itself, and the model's dirty mark is put back: a synthetic concept for one
    statement must not make the next compile rebuild the whole native catalog.
    """
    from tolvin_duckdb.compiler.catalog_sync import register_cte_concept
    from tolvin_duckdb.concept import Concept
    from tolvin_duckdb.property import Property
    from tolvin_duckdb.query import Query

    inner = Query(model, inner_filters)
    inner.projections = inner_projections
    try:
        was_dirty = model._schema_dirty
    except AttributeError:
        was_dirty = True
    model.ref_counter += 1
    name = prefix + str(model.ref_counter)
    concept = Concept(model, name, table_name=name, sync=False)
    concept._is_cte_backed = True
    sub_properties: dict = {}
    for column in aliased_columns:
        column_name = column.alias_name
        # Named up front: a reading with no typed role would otherwise be filed
        # under an inferred "has_..." name beside the column's own.
        prop = Property(
            model,
            "{Concept:" + name + "} has " + column_name,
            column_name=column_name,
            short_name=column_name,
            sync=False,
        )
        prop.name = column_name
        concept.properties[column_name] = prop
        sub_properties[column_name] = prop
    if ensure_graph_ctes and not hasattr(inner, "_graph_ctes"):
        inner._graph_ctes = {}
    cte_map = dict(getattr(inner, "_graph_ctes", None) or {})
    cte_map[name] = inner.to_sql()
    register_cte_concept(model, concept, sub_properties)
    model._schema_dirty = was_dirty
    return cte_map, concept, concept.ref()


def _anchor_identity(top_filter: Any) -> Optional[Any]:
    """An identity column of the first variable the sort keys read, or None when they read none."""
    for key in _stored(top_filter, "sort_keys") or ():
        variables = _variables_of(sort_key_expression(key))
        if variables:
            anchor = variables[0]
            # A concept used directly names its key columns; a reference resolves "id".
            identify_by = _stored(anchor, "identify_by")
            return getattr(anchor, next(iter(identify_by)) if identify_by else "id")
    return None


def split_topk_aggregate_query(query: Any) -> Any:
    """An outer query aggregating over the top-k rows of `query`, or None to decline."""
    if getattr(query, "grouping", None):
        return None
    top_expr = find_top_filter(query, ("top", "bottom"))
    if top_expr is None or not (_stored(top_expr, "sort_keys") or []):
        return None
    projections = list(getattr(query, "projections", None) or [])
    was_distinct = len(projections) == 1 and isinstance(projections[0], DistinctExpression)
    top_level = list(projections[0].exprs) if was_distinct else projections
    if not top_level:
        return None
    all_aggs: list = []
    for item in top_level:
        found: list = []
        _collect_aggregates(item.expr if isinstance(item, AliasedExpression) else item, found)
        if not found:
            return None
        all_aggs.extend(found)
    for aggregate in all_aggs:
        if _stored(aggregate, "_per") or _stored(aggregate, "_filters"):
            return None
    if not all(_rewritable(item) for item in top_level):
        return None

    inner_projs: list = []
    alias_by_expr_id: dict = {}

    def _alias_for(expr: Any) -> str:
        name = alias_by_expr_id.get(id(expr))
        if name is None:
            name = _COLUMN_PREFIX + str(len(inner_projs))
            inner_projs.append(AliasedExpression(expr, name))
            alias_by_expr_id[id(expr)] = name
        return name

    pending_star_aggs: list = []
    pending_distinct_aggs: list = []
    for aggregate in all_aggs:
        arg = aggregate.arg
        if isinstance(arg, DistinctExpression):
            for expr in arg.exprs:
                _alias_for(expr)
            pending_distinct_aggs.append(aggregate)
        elif arg is None or _is_kind(arg, "Concept") or _is_kind(arg, "ConceptReference"):
            pending_star_aggs.append(aggregate)
        else:
            _alias_for(arg)

    if not inner_projs:
        # Counting entities reads no column, but the inner query must project one.
        anchor_column = _anchor_identity(top_expr)
        if anchor_column is None:
            return None
        _alias_for(anchor_column)

    model = query.model
    cte_map, _, sub_ref = build_cte_backed_concept(
        model,
        list(query.filters),
        inner_projs,
        inner_projs,
        _CONCEPT_PREFIX,
        ensure_graph_ctes=True,
    )

    replacements: dict = {}
    for aggregate in pending_star_aggs:
        replacements[id(aggregate)] = sub_ref
    for aggregate in pending_distinct_aggs:
        replacements[id(aggregate)] = DistinctExpression(
            [getattr(sub_ref, alias_by_expr_id[id(expr)]) for expr in aggregate.arg.exprs]
        )
    for aggregate in all_aggs:
        if id(aggregate) not in replacements:
            replacements[id(aggregate)] = getattr(sub_ref, alias_by_expr_id[id(aggregate.arg)])

    from tolvin_duckdb.query import Query

    rewritten = [_rewrite_aggregates(item, replacements) for item in top_level]
    outer = Query(model, [])
    outer.projections = [DistinctExpression(rewritten)] if was_distinct else rewritten
    outer._graph_ctes = cte_map
    return outer

