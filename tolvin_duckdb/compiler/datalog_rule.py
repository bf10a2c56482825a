"""The record of one conditional definition, where(...).define(...), as the rule engine reads it.

A rule is analysed once, when it is built: which relations it defines, which it
reads and how (plainly, under a negation, or inside an aggregate), and which
aggregate and propagation operator its head value uses. Stratification,
semiring inference and the incremental-view bridge all work from this snapshot
and never walk the expression tree again.
"""
from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb.concept_helpers import EntityCreation, PropertyFact
from tolvin_duckdb.expression import (
    Expression,
    NegatedExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    stored,
)

__all__ = ["DatalogRule"]

NORMAL = "normal"
NEGATED = "negated"
AGGREGATE = "aggregate"

_SET_OPERATION_FILTER_MESSAGE = (
    "union()/intersect()/except_() as a .where() filter is not supported inside .define(); use "
    "separate .where(...).define(...) calls per branch instead, which correctly accumulate."
)
_INDEPENDENT_CONSEQUENCES_MESSAGE = (
    "a single .where(...).define(...) call with 2+ independent consequences (not all merged into "
    "one entity creation) is not supported -- the extra consequences silently fail to "
    "materialize on this build. Split into separate .where(...).define(...) calls, one per "
    "consequence, reusing the same .ref()/.lookup() -- this correctly unions/accumulates across "
    "calls."
)

_RANKING_CLASS_NAMES = ("RankExpression", "TopExpression")
_MISSING = object()


def _plain(obj: Any, name: str, default: Any = None) -> Any:
    """An attribute the object really holds, never one a `__getattr__` hook would make up.

    Concept references and property references answer unknown names by building
    new variables and references (and spending the model's alias counter); the
    walker only probes for optional fields and must not set that off.
    """
    return stored(obj, name, default)


def _items(value: Any) -> list:
    """The elements of an optional list field: none when it is missing, None or empty."""
    if value is None:
        return []
    return list(value)


def _is_concept_like(node: Any) -> bool:
    from tolvin_duckdb.concept import Concept
    from tolvin_duckdb.concept_helpers import ConceptReference

    return isinstance(node, (Concept, ConceptReference))


def _inner_expr(node: Any) -> Any:
    """The node's `expr` field, or _MISSING when it has none.

    A concept (or a variable of one) has such a field only when it declares a
    property named `expr`; that is the one case where the attribute hook is asked.
    """
    value = _plain(node, "expr", _MISSING)
    if value is not _MISSING:
        return value
    if _is_concept_like(node):
        concept = _plain(node, "concept", None)
        if concept is None:
            concept = node
        properties = _plain(concept, "properties", None)
        if properties is not None and "expr" in properties:
            return getattr(node, "expr")
    return _MISSING


def _is_set_operation(node: Any) -> bool:
    from tolvin_duckdb.union_query import UnionQuery

    return isinstance(node, UnionQuery)


def _reset_traversal_cache(prop_ref: Any) -> None:
    from tolvin_duckdb.loader import _reset_traversal_cache as reset

    reset(prop_ref)


class DatalogRule:
    """One rule: its heads, its body query, and the relations it defines and reads."""

    def __init__(self, consequences: Any, query: Any):
        # Both refusals come before any field is set, so a refused rule leaves nothing behind.
        if any(_is_set_operation(node) for node in query.filters):
            raise NotImplementedError(_SET_OPERATION_FILTER_MESSAGE)
        if _independent_consequence_count(consequences) > 1:
            raise ValueError(_INDEPENDENT_CONSEQUENCES_MESSAGE)

        self.consequences = consequences
        self.query = query
        self.body_properties: set = set()
        self.head_properties: set = set()
        self.head_aggregate: Optional[str] = None
        self.propagation_op: Optional[str] = None
        # Every read, a relation read twice included; body_properties keeps each once.
        self._reads = _EveryRead()

        for consequence in consequences:
            self._record_head(consequence)
        for condition in query.filters:
            self._extract_referenced_properties(condition, self._reads)
        self.body_properties.update(self._reads)

        # x.p(value) leaves value cached as x's traversal target; a later query
        # chaining off the same property must get a fresh variable instead.
        for consequence in consequences:
            if isinstance(consequence, PropertyReferenceCall):
                _reset_traversal_cache(consequence.prop_ref)

    def _record_head(self, consequence: Any) -> None:
        if isinstance(consequence, PropertyReferenceCall):
            self.head_properties.add(consequence.prop_ref.prop_obj)
            value = consequence.target
            # A class derived under another name is some other node, not the head's aggregate.
            if type(value).__name__ == "AggregateExpression":
                self.head_aggregate = str(value.func).upper()
                if isinstance(value.arg, Expression):
                    self.propagation_op = value.arg.op
            self._extract_referenced_properties(value, self._reads)
        elif isinstance(consequence, RelationshipCall):
            # Rel(a, b) and a valued link x.w(y, v): the relation is the head. The ends are the rule's
            # entities, as the owner of a property call is; a value beyond them may read other members.
            if consequence.rel is not None:
                self.head_properties.add(consequence.rel)
            for value in _link_values(consequence):
                self._extract_referenced_properties(value, self._reads)
        elif isinstance(consequence, EntityCreation):
            concept = consequence._concept
            declared = concept.properties
            for field_name, value in consequence._properties.items():
                if field_name in declared:
                    self.head_properties.add(declared[field_name])
                self._extract_referenced_properties(value, self._reads)

    def reads_of(self, relation: Any) -> int:
        """How many times the rule reads `relation` (in its body or in a head's value, as `body_properties`
        records them); `body_properties` holds each relation once."""
        return sum(1 for pair in self._reads if pair[0] is relation)

    def _extract_referenced_properties(
        self,
        expr: Any,
        props_set: set,
        negated: bool = False,
        aggregation: bool = False,
        exists_subjects: Optional[set] = None,
        exists_subject_negated: bool = False,
    ) -> None:
        """Add (relation, dependency kind) for every relation that `expr` reads."""
        if expr is None:
            return
        walk = self._extract_referenced_properties
        class_name = type(expr).__name__

        if class_name == "ExistsExpression":
            agg = _plain(expr, "_agg", None)
            if agg is None:
                return
            subjects = [agg.arg, *_items(_plain(agg, "_over", None))]
            subject_aliases = set()
            for subject in subjects:
                alias = _plain(subject, "alias", None)
                if alias is not None:
                    subject_aliases.add(str(alias))
            # op "=="/"=" is the not_exists form: its subjects carry the opposite polarity.
            subject_negated = (not negated) if expr.op in ("=", "==") else negated
            walk(agg.arg, props_set, subject_negated, aggregation)
            for condition in _items(_plain(agg, "_filters", None)):
                walk(condition, props_set, negated, aggregation, subject_aliases, subject_negated)
            for group in _items(_plain(agg, "_per", None)):
                walk(group, props_set, negated, aggregation)
            return

        if class_name == "AggregateExpression":
            walk(expr.arg, props_set, negated, True)
            for condition in _items(_plain(expr, "_filters", None)):
                walk(condition, props_set, negated, True)
            for group in _items(_plain(expr, "_per", None)):
                walk(group, props_set, negated, True)
            return
        if class_name in _RANKING_CLASS_NAMES:
            for key in _items(_plain(expr, "sort_keys", None)):
                key_expr = _plain(key, "expr", _MISSING)
                walk(key if key_expr is _MISSING else key_expr, props_set, negated, True)
            for group in _items(_plain(expr, "grouping", None)):
                walk(group, props_set, negated, True)
            return

        if isinstance(expr, NegatedExpression):
            walk(expr.expr, props_set, True, aggregation)
            return

        def dep_type_for(owner: Any) -> str:
            if aggregation:
                return AGGREGATE
            if exists_subjects is not None:
                alias = _plain(owner, "alias", None)
                if alias is not None and str(alias) in exists_subjects:
                    return NEGATED if exists_subject_negated else NORMAL
            return NEGATED if negated else NORMAL

        same = (negated, aggregation, exists_subjects, exists_subject_negated)
        if isinstance(expr, PropertyReference):
            if expr.prop_obj is not None:
                props_set.add((expr.prop_obj, dep_type_for(expr.concept_ref)))
            walk(expr.concept_ref, props_set, *same)
        elif isinstance(expr, PropertyReferenceCall):
            prop_ref = expr.prop_ref
            owner = prop_ref.concept_ref
            if prop_ref.prop_obj is not None:
                props_set.add((prop_ref.prop_obj, dep_type_for(owner)))
            walk(owner, props_set, *same)
            walk(expr.target, props_set, *same)
        elif isinstance(expr, RelationshipCall):
            args = list(expr.args)
            if expr.rel is not None:
                props_set.add((expr.rel, dep_type_for(args[0] if args else None)))
            for arg in args:
                walk(arg, props_set, *same)
        elif isinstance(expr, Expression):
            walk(expr.left, props_set, *same)
            walk(expr.right, props_set, *same)
        else:
            inner = _inner_expr(expr)
            if inner is not _MISSING:
                walk(inner, props_set, *same)


def _link_values(call: Any) -> list:
    """The arguments of a relationship call head past its concept ends: a link's index values and value."""
    ends = len(list(getattr(call.rel, "concepts_and_roles", None) or ())) or 1
    return list(call.args)[ends:]


class _EveryRead(list):
    """The reads a body walk reports, a relation read twice included (a set would keep it once)."""

    def add(self, pair: Any) -> None:
        self.append(pair)


def _independent_consequence_count(consequences: Any) -> int:
    """How many consequences stand on their own; facts of a listed entity creation ride along."""
    creation_ids = {id(item) for item in consequences if isinstance(item, EntityCreation)}
    return sum(
        1
        for item in consequences
        if not (isinstance(item, PropertyFact) and id(item.entity_creation) in creation_ids)
    )
