"""A `Problem` as the problem text that the engine's solver reads.

Three steps, always in this order: lookups carried by concept references are
turned into explicit equality filters (this changes the problem in place, so a
second serialisation has nothing left to rewrite and writes the same filters);
every concept and concept reference the problem mentions is collected under its
alias; then the records are assembled:

    [18,,,[19,,,<variables>][20,,,<constraints>][21,,,<objectives>][12,,,<references>]]
"""

from __future__ import annotations

from typing import Any

from tolvin_duckdb.compiler.ast_serializer import escape, serialize_node

_NO_BOUND = "[5,,NULL]"


def serialize_prescriptive_problem(problem: Any) -> str:
    """The problem text; rewrites the problem's lookups into filters first."""
    from tolvin_duckdb.concept_helpers import ConceptReference
    from tolvin_duckdb.expression import Expression, PropertyReference

    def process_lookups(node: Any, target_filters_list: list) -> None:
        if node is None:
            return
        if type(node).__name__ == "AggregateExpression":
            # An aggregate's lookups narrow that aggregate only, never the enclosing record.
            own: list = []
            for f in list(node._filters or []):
                process_lookups(f, own)
                own.append(f)
            node._filters = own
            return
        lookup_fields = _stored(node, "lookup_fields") if isinstance(node, ConceptReference) else None
        if lookup_fields:
            properties = _stored(_stored(node, "concept"), "properties") or {}
            for field, value in lookup_fields.items():
                prop = properties.get(field)
                target_filters_list.append(Expression(PropertyReference(node, field, prop), "=", value))
            node.lookup_fields = {}
            return
        for attr in ("left", "right", "expr", "exprs", "arg", "args", "prop_ref", "target"):
            if not _has_stored(node, attr):
                continue
            child = _stored(node, attr)
            if attr == "exprs":
                for item in child or ():
                    process_lookups(item, target_filters_list)
            elif attr == "args":
                for item in child or ():
                    if isinstance(item, list):
                        for inner in item:
                            process_lookups(inner, target_filters_list)
                    else:
                        process_lookups(item, target_filters_list)
            else:
                process_lookups(child, target_filters_list)

    def rewritten(filters: Any) -> list:
        result: list = []
        for f in list(filters or []):
            process_lookups(f, result)
            result.append(f)
        return result

    for var in problem.variables:
        var.where = rewritten(var.where)
    for con in problem.constraints:
        con.default_filters = rewritten(con.default_filters)
        process_lookups(con.constraint_expr, con.default_filters)
    for obj in problem.objectives:
        # An objective has no filter list: its lookups are dropped, not kept.
        process_lookups(obj.objective_expr, [])

    refs: dict = {}
    for var in problem.variables:
        for root in (var.lower, var.upper, var.base_concept, *var.where):
            collect_concept_references(root, refs)
    for con in problem.constraints:
        for root in (con.constraint_expr, *con.default_filters):
            collect_concept_references(root, refs)
    for obj in problem.objectives:
        collect_concept_references(obj.objective_expr, refs)

    variables = "".join(_variable_record(var) for var in problem.variables)
    constraints = "".join(_constraint_record(con) for con in problem.constraints)
    objectives = "".join(
        "[6," + escape(obj.sense) + ",," + serialize_node(obj.objective_expr) + "]"
        for obj in problem.objectives
    )
    references = "".join(serialize_node(node) for node in refs.values())
    return (
        "[18,,,[19,,," + variables + "][20,,," + constraints + "][21,,," + objectives
        + "][12,,," + references + "]]"
    )


def _variable_record(var: Any) -> str:
    # The filter records are produced before the bounds although they stand
    # after them in the text: whatever `serialize_node` numbers as it goes is
    # numbered in this order.
    filters = _filter_list(var.where)
    bounds = _bound(var.lower) + _bound(var.upper)
    base_name = escape(var.base_concept._concept_name)
    return (
        "[6," + escape(var.name) + "," + escape(var.var_type) + "," + bounds
        + "[0," + base_name + ",Concept][1," + escape(_stored(var.prop_ref, "name")) + ","
        + base_name + "]" + filters + "]"
    )


def _constraint_record(con: Any) -> str:
    keys = "".join("[5,," + escape(key) + "]" for key in (con.keyed_by or {}))
    return (
        "[6," + escape(con.name) + ",," + serialize_node(con.constraint_expr)
        + _filter_list(con.default_filters) + "[12,,," + keys + "]]"
    )


def _bound(bound: Any) -> str:
    return _NO_BOUND if bound is None else serialize_node(bound)


def _filter_list(filters: Any) -> str:
    records = "".join(serialize_node(f) for f in filters or ())
    return "[11,,," + records + "]" if records else ""


def collect_concept_references(node: Any, refs: dict, visited: Any = None) -> None:
    """Add every concept and concept reference reachable from `node` to `refs`, by alias."""
    from tolvin_duckdb.aggregate_expression import AggregateExpression
    from tolvin_duckdb.compiler.utils import bind_definition, get_alias
    from tolvin_duckdb.concept import Concept
    from tolvin_duckdb.concept_helpers import ConceptReference
    from tolvin_duckdb.expression import (
        AliasedExpression,
        DistinctExpression,
        Expression,
        FunctionCallExpression,
        NegatedExpression,
        PresenceExpression,
        PropertyReference,
        PropertyReferenceCall,
        RelationshipCall,
    )
    from tolvin_duckdb.relationship import Relationship

    if visited is None:
        visited = _Visited()
    # Definitions bound during this walk are new objects; holding them keeps
    # their identities from being reused by later nodes of the same walk.
    pending = [node]
    while pending:
        current = pending.pop()
        if current is None or current in visited:
            continue
        visited.add(current)
        children: list = []
        if isinstance(current, ConceptReference):
            _register(_stored(current, "alias"), current, refs)
            children.append(_stored(current, "relationship_path"))
        elif isinstance(current, Concept):
            _register(get_alias(current), current, refs)
            children.append(_stored(current, "relationship_path"))
        elif isinstance(current, Relationship):
            children.append(_stored(current, "concept"))
        elif isinstance(current, PropertyReference):
            concept_ref = _stored(current, "concept_ref")
            children.append(concept_ref)
            definition = _stored(_stored(current, "prop_obj"), "definition")
            if definition is not None:
                children.append(visited.keep(bind_definition(definition, concept_ref)))
        elif isinstance(current, PropertyReferenceCall):
            children += [current.prop_ref, current.target]
        elif isinstance(current, RelationshipCall):
            children += [current.rel, *(current.args or ())]
        elif isinstance(current, Expression):
            children += [current.left, current.right]
        elif isinstance(current, (AliasedExpression, PresenceExpression, NegatedExpression)):
            children.append(current.expr)
        elif isinstance(current, DistinctExpression):
            children += list(current.exprs or ())
        elif isinstance(current, FunctionCallExpression):
            children += list(current.args or ())
        elif isinstance(current, AggregateExpression):
            children += [current.arg, *(current._per or ()), *(current._filters or ())]
        # Depth first, children in their written order: the order of first
        # meeting decides where an alias stands in the references section.
        pending.extend(reversed(children))


def _register(alias: Any, node: Any, refs: dict) -> None:
    _check_alias_collision(alias, node, refs)
    refs[alias] = node


def _check_alias_collision(alias: Any, node: Any, refs: dict) -> None:
    existing = refs.get(alias)
    if existing is None or existing is node:
        return
    existing_name = _concept_type_name(existing)
    new_name = _concept_type_name(node)
    if existing_name is not None and new_name is not None and str(existing_name) != str(new_name):
        raise ValueError(
            'prescriptive solver: alias "' + str(alias) + '" is ambiguous in this problem -- it '
            'refers to both a "' + str(existing_name) + '" concept and a "' + str(new_name)
            + '" concept (for example, one may be an explicit .ref("' + str(alias) + '") alias '
            "for a different concept type, while the other is that exact string used elsewhere "
            "as a concept's own name/alias). Rename one of them (e.g. choose a different "
            ".ref(...) alias string) to resolve this collision."
        )


def _concept_type_name(node: Any) -> Any:
    from tolvin_duckdb.concept import Concept
    from tolvin_duckdb.concept_helpers import ConceptReference

    if isinstance(node, Concept):
        return node._concept_name
    if isinstance(node, ConceptReference):
        concept = _stored(node, "concept")
        if isinstance(concept, Concept):
            return concept._concept_name
    return None


class _Visited:
    """Nodes walked from one root, by identity (nodes overload `==`)."""

    def __init__(self) -> None:
        self._ids: set = set()
        self._kept: list = []

    def add(self, node: Any) -> None:
        self._ids.add(id(node))

    def keep(self, node: Any) -> Any:
        self._kept.append(node)
        return node

    def __contains__(self, node: Any) -> bool:
        return id(node) in self._ids


def _has_stored(obj: Any, name: str) -> bool:
    # Only what a node stores counts: asking a property reference for an
    # unknown name would build a traversal instead of saying no.
    try:
        fields = object.__getattribute__(obj, "__dict__")
    except AttributeError:
        return False
    return name in fields or any(
        isinstance(vars(base).get(name), property) for base in type(obj).__mro__
    )


def _stored(obj: Any, name: str) -> Any:
    from tolvin_duckdb.compiler.utils import read_stored

    return None if obj is None else read_stored(obj, name)
