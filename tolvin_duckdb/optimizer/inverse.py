"""Fold a traversal that only walks back along its inverse.

When the filters hold X.rel1(Y) and Y.rel2(Z), rel1 and rel2 are declared
inverses and rel2 holds at most one value per subject, Z can only be X: the
second traversal is dropped and X stands wherever Z stood.

    where(c.orders(o), o.customer(c2), c2.name == "a")  ->  where(c.orders(o), c.name == "a")

The nodes handed in belong to the caller's live query and may be shared with
cached compilations, so every change is a newly built node in a new list.
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.compiler.utils import extract_variables, get_alias, is_exact, read_stored
from tolvin_duckdb.concept import ConceptReference
from tolvin_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    NegatedExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    concept_ancestors,
)


def replace_variable(expr: Any, old_var: Any, new_var: Any) -> Any:
    """`expr` with `old_var` replaced by `new_var`, rebuilt only along the node kinds that can hold it."""
    if expr is old_var:
        return new_var
    old_alias = get_alias(old_var)
    if isinstance(expr, ConceptReference):
        return new_var if get_alias(expr) == old_alias else expr
    if isinstance(expr, PropertyReference):
        # A stored-field read: a dynamic attribute lookup on a traversal would
        # build implicit variables.
        if get_alias(read_stored(expr, "concept_ref")) == old_alias:
            return PropertyReference(new_var, read_stored(expr, "name"), read_stored(expr, "prop_obj"))
        return expr

    def again(node: Any) -> Any:
        return replace_variable(node, old_var, new_var)

    if isinstance(expr, PropertyReferenceCall):
        return PropertyReferenceCall(again(expr.prop_ref), again(expr.target))
    if isinstance(expr, RelationshipCall):
        return RelationshipCall(expr.rel, [again(arg) for arg in expr.args])
    if isinstance(expr, Expression):
        return Expression(again(expr.left), expr.op, again(expr.right))
    if type(expr).__name__ == "AggregateExpression":
        rebuilt = type(expr)(expr.func, again(expr.arg))
        rebuilt._per = [again(item) for item in read_stored(expr, "_per") or []]
        rebuilt._filters = [again(item) for item in read_stored(expr, "_filters") or []]
        return rebuilt
    if isinstance(expr, AliasedExpression):
        return AliasedExpression(again(expr.expr), expr.alias_name)
    if isinstance(expr, NegatedExpression):
        return NegatedExpression(again(expr.expr))
    if isinstance(expr, DistinctExpression):
        return DistinctExpression([again(item) for item in expr.exprs])
    return expr


def optimize_inverse_relationships(filters: Any, projections: Any) -> tuple:
    """(filters, projections) with every traversal that returns along a functional inverse folded away.

    When nothing folds, the two argument objects come back as they are.
    """
    if not filters:
        return filters, projections

    traversals: list = []

    def walk(node: Any) -> None:
        # Only a traversal that every row satisfies can stand for the other: one under a disjunction
        # (or any operator but a conjunction) may not hold, and then Z is not X.
        if isinstance(node, PropertyReferenceCall):
            if isinstance(node.prop_ref, PropertyReference):
                traversals.append(node)
        elif isinstance(node, Expression) and node.op == "&":
            walk(node.left)
            walk(node.right)

    for node in filters:
        walk(node)

    def relation(call: Any) -> Any:
        return read_stored(call.prop_ref, "prop_obj")

    def subject(call: Any) -> Any:
        return read_stored(call.prop_ref, "concept_ref")

    # A pair folds only when one of its two relations names the other as its inverse.
    if not any(getattr(relation(call), "inverse", None) for call in traversals):
        return filters, projections

    collapsed_vars: dict = {}
    removed_filters: list = []
    # Traversals that keep the replacement bound: dropping one of them as the
    # second of another pair would leave that replacement with no join at all.
    kept_firsts: list = []

    def among(node: Any, nodes: list) -> bool:
        return any(node is other for other in nodes)

    for first in traversals:
        rel1 = relation(first)
        if rel1 is None or not getattr(rel1, "is_concept_to_concept", False):
            continue
        if among(first, removed_filters):
            continue
        middle_alias = get_alias(first.target)
        for second in traversals:
            if second is first:
                continue
            rel2 = relation(second)
            if rel2 is None or not getattr(rel2, "is_concept_to_concept", False):
                continue
            if middle_alias != get_alias(subject(second)):
                continue
            is_inverse = getattr(rel1, "inverse", None) == rel2.name or (
                getattr(rel2, "inverse", None) == rel1.name
            )
            if not is_inverse:
                continue
            is_functional = type(rel2).__name__ == "Property" or (
                getattr(rel2, "_max_cardinality", None) == 1
            )
            if not is_functional:
                continue
            if among(second, kept_firsts):
                continue
            z_var = second.target
            if not _may_stand_for(subject(first), z_var):
                continue
            collapsed_vars[get_alias(z_var)] = (z_var, subject(first))
            removed_filters.append(second)
            kept_firsts.append(first)

    if not collapsed_vars:
        return filters, projections

    new_filters = [node for node in filters if not among(node, removed_filters)]
    new_projections = list(projections)
    replaced: set = set()
    for z_alias, (z_var, x_var) in collapsed_vars.items():
        x_var = _final_replacement(x_var, z_alias, collapsed_vars)
        if get_alias(x_var) == z_alias:
            continue
        replaced.add(z_alias)
        new_filters = [replace_variable(node, z_var, x_var) for node in new_filters]
        new_projections = [replace_variable(node, z_var, x_var) for node in new_projections]
    # A variable left where `replace_variable` cannot rebuild the node (a top-k or ranking key,
    # a function call) would lose the traversal that bound it and range over every entity.
    if replaced & _aliases_in(new_filters + new_projections):
        return filters, projections
    return new_filters, new_projections


def _plain_concept(var: Any) -> Any:
    """The concept a bare query variable ranges over; None for anything that says more than its concept."""
    if is_exact(var, "Concept"):
        return var
    if not is_exact(var, "ConceptReference"):
        return None
    # An entity lookup pins the variable to given keys; a reference reached by traversal is bound by its path.
    if read_stored(var, "lookup_fields", None) or read_stored(var, "relationship_path", None) is not None:
        return None
    return read_stored(var, "concept", None)


def _within(concept: Any, other: Any) -> bool:
    """Whether every entity of `concept` is one of `other`: the same concept or one that extends it."""
    return concept is other or any(parent is other for parent in concept_ancestors(concept))


def _may_stand_for(x_var: Any, z_var: Any) -> bool:
    """Whether X can take Z's place: Z is a bare variable that asks nothing of its entity beyond its
    concept, and X's concept lies within it. A lookup or a subtype as Z narrows the rows; dropping the
    traversal that carries it would drop that narrowing."""
    x_concept, z_concept = _plain_concept(x_var), _plain_concept(z_var)
    return x_concept is not None and z_concept is not None and _within(x_concept, z_concept)


class _AliasSink:
    """A stand-in for the compiler's variable set that keeps only the variables' aliases."""

    def __init__(self) -> None:
        self.aliases: set = set()

    def add(self, var: Any) -> None:
        self.aliases.add(get_alias(var))


def _aliases_in(nodes: list) -> set:
    sink = _AliasSink()
    for node in nodes:
        extract_variables(node, sink)
    return sink.aliases


def _final_replacement(x_var: Any, z_alias: Any, collapsed_vars: dict) -> Any:
    # In a chain of one-to-one steps the replacement may itself be folded away
    # (V -> Z, Z -> X); following the chain keeps every surviving variable bound.
    seen = {z_alias}
    while True:
        alias = get_alias(x_var)
        if alias in seen or alias not in collapsed_vars:
            return x_var
        seen.add(alias)
        x_var = collapsed_vars[alias][1]
