"""The query language as free functions that find their model themselves.

`where`, `select`, `define` and `require` go to the model of the concepts that
their arguments reference, and only when they reference none to the calling
thread's active model: a query over the concepts of one model keeps running
against that model after another model has become the active one. Concepts of
two models in one call are refused, since two models share neither a
connection nor a catalog.

The set operations (`union`, `concat`, `intersect`, `except_`) turn each
expression member into a query over its primitive variables and combine the
members in a `UnionQuery`.
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.expression import (
    AliasedExpression,
    BaseExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    _read_plain,
)
from tolvin_duckdb.query import get_active_model
from tolvin_duckdb.union_query import UnionQuery

_NO_MODEL = object()
_MIXED_MODELS_MESSAGE = (
    "this call references concepts from more than one Model -- concepts from different models "
    "don't share a connection or catalog and can't be combined in a single where()/select() call."
)


# --- finding the model ------------------------------------------------------------


class _Reached(list):
    """Variables in the order reached; a list, since comparing expression nodes builds nodes."""

    add = list.append


def _infer_model(args: tuple) -> Any:
    """The one model whose concepts (or set operations) `args` reference, or None when they reference none."""
    from tolvin_duckdb.compiler.utils import extract_variables
    from tolvin_duckdb.concept import Concept, ConceptReference

    reached = _Reached()
    for arg in args:
        extract_variables(arg, reached)
    models: list = []
    for variable in reached:
        if isinstance(variable, Concept):
            model = getattr(variable, "model", None)
        elif isinstance(variable, ConceptReference):
            model = getattr(variable.concept, "model", None)
        elif isinstance(variable, UnionQuery):
            # A set operation's columns are read from its members' model: on any other model
            # the statement would read that model's tables of the same names.
            model = variable.model
        else:
            continue
        if model is not None and not any(model is known for known in models):
            models.append(model)
    if len(models) > 1:
        raise ValueError(_MIXED_MODELS_MESSAGE)
    return models[0] if models else None


def _resolve_model(args: tuple) -> Any:
    model = _infer_model(args)
    return model if model is not None else get_active_model()


# --- queries, rules and requirements -------------------------------------------------


def where(*filters: Any) -> Any:
    """`model.where(*filters)` on the model whose concepts the filters use (else the active model)."""
    return _resolve_model(filters).where(*filters)


def select(*projections: Any) -> Any:
    """`model.select(*projections)` on the model whose concepts the columns use (else the active model)."""
    return _resolve_model(projections).select(*projections)


def define(*rules: Any) -> Any:
    """`model.define(*rules)` on the model whose concepts the rules use (else the active model).

    `Concept.new(...)` adds an entity; `Concept.prop(Concept.lookup(key=...), value)` sets a value, and
    creates the entity when the lookup gives literal values for the whole key and none exists yet.
    See `help(tolvin_duckdb.Model.define)`.
    """
    return _resolve_model(rules).define(*rules)


def require(*conditions: Any, name: Any = None) -> Any:
    """Registers one or more invariant constraint conditions.

    A trailing string names the requirement; with several conditions each one is
    registered as <name>_1, <name>_2, ..., since the model keeps constraints by
    name and a repeated name would leave only the last one.
    """
    items = list(conditions)
    if items and isinstance(items[-1], str):
        if name is not None:
            raise TypeError("require() got a name both positionally and as a keyword")
        name = items.pop()
    if not items:
        raise TypeError("require() needs at least one condition")
    results = []
    for i, condition in enumerate(items):
        model = _resolve_model((condition,))
        requirement_name = name
        if name is not None and len(items) > 1:
            requirement_name = str(name) + "_" + str(i + 1)
        results.append(model.require(condition, name=requirement_name))
    return results[0] if len(results) == 1 else results


def data(frame: Any, columns: Any = None) -> Any:
    """A DataFrame (or rows pandas can build one from) registered with the active model."""
    import pandas as pd

    if not isinstance(frame, pd.DataFrame):
        frame = pd.DataFrame(frame, columns=columns)
    return get_active_model().data(frame)


# --- second entry points to expression builders ---------------------------------------


def New(concept: Any, *args: Any, **kwargs: Any) -> Any:
    """The entity creation that `concept.new` builds from the same arguments."""
    return concept.new(*args, **kwargs)


def _ranking() -> tuple:
    from tolvin_duckdb.std.aggregates import asc, desc, rank

    return asc, desc, rank


def rank_asc(*sort_keys: Any) -> Any:
    """Rank over the keys, each ascending."""
    asc, _, rank = _ranking()
    return rank(*[asc(key) for key in sort_keys])


def rank_desc(*sort_keys: Any) -> Any:
    """Rank over the keys, each descending."""
    _, desc, rank = _ranking()
    return rank(*[desc(key) for key in sort_keys])


def _negation(exprs: tuple, strict_sql: bool, function_name: str) -> NegatedExpression:
    if not exprs:
        raise ValueError(function_name + " requires at least one expression")
    combined = exprs[0]
    for expr in exprs[1:]:
        combined = combined & expr
    return NegatedExpression(combined, strict_sql=strict_sql)


def not_(*exprs: Any) -> NegatedExpression:
    """Negates the expression logic."""
    return _negation(exprs, False, "not_")


def not_sql(*exprs: Any) -> NegatedExpression:
    """Negates with SQL's own NOT, which a NULL operand does not satisfy."""
    return _negation(exprs, True, "not_sql")


def alias(expr: Any, alias_name: Any) -> AliasedExpression:
    """Aliases an expression projection."""
    if expr is None:
        raise ValueError(
            "alias(expr, " + repr(alias_name) + ") received expr=None -- did you forget to build "
            "the expression before aliasing it?"
        )
    return AliasedExpression(expr, alias_name)


def distinct(*exprs: Any) -> DistinctExpression:
    """Forces distinct projection."""
    return DistinctExpression(exprs)


# --- set operations ------------------------------------------------------------------


def find_primitive_references(expr: Any) -> list:
    """The primitive variables that `expr` mentions, each once, ordered by variable name.

    A set operation pairs its members' columns by position: members over the same variables,
    however and wherever they are written (nested set operations included), list them alike.
    """
    found: dict = {}
    _visit_primitives(expr, found)
    return [found[name] for name in sorted(found, key=str)]


def _visit_primitives(node: Any, found: dict) -> None:
    if node is None:
        return
    if type(node).__name__ == "PrimitiveReference":
        found.setdefault(node.var_name, node)
        return
    if isinstance(node, Expression):
        _visit_primitives(node.left, found)
        _visit_primitives(node.right, found)
    elif isinstance(node, (NegatedExpression, PresenceExpression, AliasedExpression)):
        _visit_primitives(node.expr, found)
    elif isinstance(node, FunctionCallExpression):
        for arg in node.args:
            _visit_primitives(arg, found)
    elif type(node).__name__ == "AggregateExpression":
        _visit_primitives(node.arg, found)
        for item in getattr(node, "_filters", None) or ():
            _visit_primitives(item, found)
        for item in getattr(node, "_per", None) or ():
            _visit_primitives(item, found)
    elif isinstance(node, PropertyReference):
        _visit_primitives(object.__getattribute__(node, "concept_ref"), found)
    elif isinstance(node, PropertyReferenceCall):
        _visit_primitives(node.prop_ref, found)
        _visit_primitives(node.target, found)
    elif isinstance(node, RelationshipCall):
        _visit_primitives(node.rel, found)
        for arg in node.args:
            _visit_primitives(arg, found)


def _is_bare_aggregate(node: Any) -> bool:
    if type(node).__name__ == "AggregateExpression":
        return True
    if isinstance(node, Expression):
        return _is_bare_aggregate(node.left) or _is_bare_aggregate(node.right)
    return False


def _combination_model(queries: tuple) -> Any:
    # Only the first member that has a model decides; probing a property reference
    # must not start a traversal, so the attribute is read without one.
    for member in queries:
        model = _read_plain(member, "model", _NO_MODEL)
        if model is _NO_MODEL:
            continue
        return model if model is not None else get_active_model()
    return get_active_model()


def _combine_queries(queries: tuple, set_op: str) -> UnionQuery:
    """The members as one set operation, each expression member made a query of its variables."""
    from tolvin_duckdb.query import Query

    model = _combination_model(queries)
    op = set_op.lower()
    processed = []
    for member in queries:
        if not isinstance(member, BaseExpression):
            processed.append(member)
            continue
        wrapped = Query(model)
        wrapped.filters = [member]
        wrapped.projections = find_primitive_references(member)
        if not wrapped.projections and _is_bare_aggregate(member):
            raise TypeError(
                op + "(...) received " + repr(member) + ", a bare aggregate expression, not a "
                "query -- " + op + "(...) combines the ROW SETS of same-shaped queries (a SQL "
                "UNION), it does not add scalar values together. Use plain addition instead, e.g. "
                "sum(a) + sum(b) + sum(c), not " + op + "(sum(a), sum(b), sum(c))."
            )
        if not wrapped.projections and isinstance(member, PropertyReference):
            raise TypeError(
                op + "(...) received " + repr(member) + ", which isn't something this can turn "
                "into a query column -- a bare property reference like A.id has no query to "
                "union; build a proper single-column query first, e.g. " + op
                + "(where(...).select(A.id.alias('id')), ...)."
            )
        processed.append(wrapped)
    return UnionQuery(processed, set_op=set_op)


def union(*queries: Any) -> UnionQuery:
    """Performs union query combination."""
    return _combine_queries(queries, "UNION")


def concat(*queries: Any) -> UnionQuery:
    """Concatenates query results without deduplication (UNION ALL)."""
    return _combine_queries(queries, "UNION ALL")


def intersect(*queries: Any) -> UnionQuery:
    """Performs intersect query combination."""
    return _combine_queries(queries, "INTERSECT")


def except_(*queries: Any) -> UnionQuery:
    """Performs except query combination."""
    return _combine_queries(queries, "EXCEPT")
