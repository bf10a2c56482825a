"""A grouped aggregate used only as a filter threshold becomes a membership test.

`where(count(Order).per(Order.customer) > 5).select(sum(Order.amount))` asks for
one total over the orders of every customer with more than five orders. Grouping
the whole query by the customer would give one row per customer instead, so the
threshold leaf becomes `key == uq[0]`, where `uq` is a one-member union over a
nested query selecting the keys whose group meets the threshold (a union, since
only a union can be indexed for a column). Any leaf of another shape is left as
it was.
"""
from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb.compiler.prepass_nested import collect_concept_aliases
from tolvin_duckdb.compiler.prepass_walk import MISSING, field, is_literal
from tolvin_duckdb.compiler.utils import is_exact, is_kind
from tolvin_duckdb.expression import Expression, NegatedExpression, PresenceExpression

_THRESHOLD_OPS = (">", "<", ">=", "<=", "=", "==", "!=")


def flatten_conjunction_leaves(node: Any) -> list:
    if is_exact(node, "Expression") and node.op == "&":
        return flatten_conjunction_leaves(node.left) + flatten_conjunction_leaves(node.right)
    return [node]


def find_per_aggregate_threshold(node: Any) -> Optional[tuple]:
    # Exactly Expression: an existence test correlates its count with the outer
    # row through .per and compiles on its own.
    if not is_exact(node, "Expression") or node.op not in _THRESHOLD_OPS:
        return None
    for side, other in ((node.left, node.right), (node.right, node.left)):
        if not is_kind(side, "AggregateExpression") or is_kind(other, "AggregateExpression"):
            continue
        per = field(side, "_per")
        if isinstance(per, list) and len(per) == 1:
            return side, per[0]
    return None


def is_per_less_aggregate_or_literal(node: Any) -> bool:
    if node is None or is_literal(node):
        return True
    inner = field(node, "expr")
    if inner is not MISSING:
        node = inner
    if node is None or is_literal(node):
        return True
    if is_exact(node, "Expression"):
        # A case chain (|) or arithmetic over ungrouped figures is as ungrouped as they are.
        return is_per_less_aggregate_or_literal(node.left) and is_per_less_aggregate_or_literal(
            node.right
        )
    if is_kind(node, "DistinctExpression"):
        return all(is_per_less_aggregate_or_literal(e) for e in node.exprs)
    if not is_kind(node, "AggregateExpression"):
        return False
    per = field(node, "_per")
    return per is MISSING or not per


def _aliases_of(node: Any) -> set:
    out: set = set()
    collect_concept_aliases(node, out)
    return out


class _Rewrite:
    """The state of one pass over one query: the query and its leaves with their alias sets."""

    def __init__(self, q: Any) -> None:
        self.q = q
        self.leaf_alias_pairs = [
            (leaf, _aliases_of(leaf))
            for entry in q.filters
            for leaf in flatten_conjunction_leaves(entry)
        ]

    def all_projections_are_per_less_aggregates_or_literals(self) -> bool:
        return all(is_per_less_aggregate_or_literal(p) for p in self.q.projections)

    def sibling_restrictions(self, leaf: Any, leaf_aliases: set) -> Optional[list]:
        extras = []
        for other, aliases in self.leaf_alias_pairs:
            if other is leaf or not aliases or not (aliases & leaf_aliases):
                continue
            if aliases <= leaf_aliases:
                extras.append(other)
            else:
                # Relates the aggregate's variable to another one: the join edge
                # would not travel into the nested query.
                return None
        return extras

    def rewrite_leaf(self, leaf: Any) -> tuple:
        found = find_per_aggregate_threshold(leaf)
        if found is None:
            return leaf, False
        agg, key = found
        arg_aliases = _aliases_of(agg.arg)
        key_aliases = _aliases_of(key)
        leaf_aliases = _aliases_of(leaf)
        if not (leaf_aliases == arg_aliases == key_aliases):
            return leaf, False
        extras = self.sibling_restrictions(leaf, leaf_aliases)
        if extras is None:
            return leaf, False
        from tolvin_duckdb.query import Query
        from tolvin_duckdb.union_query import UnionQuery

        nested = Query(self.q.model)
        nested.filters = [leaf] + extras
        nested.projections = [key]
        uq = UnionQuery([nested])
        member = uq[0]
        # A missing key is a group of its own: its rows belong when that group qualifies.
        both_missing = Expression(
            NegatedExpression(PresenceExpression(key)), "&", NegatedExpression(PresenceExpression(member))
        )
        return Expression(Expression(key, "=", member), "|", both_missing), True

    def run(self) -> None:
        if not self.all_projections_are_per_less_aggregates_or_literals():
            return
        new_filters = []
        changed = False
        for entry in self.q.filters:
            results = [self.rewrite_leaf(leaf) for leaf in flatten_conjunction_leaves(entry)]
            if any(rewritten for _, rewritten in results):
                chain = results[0][0]
                for leaf, _ in results[1:]:
                    chain = Expression(chain, "&", leaf)
                new_filters.append(chain)
                changed = True
            else:
                new_filters.append(entry)
        if changed:
            self.q.filters = new_filters


def rewrite_where_only_per_aggregate_filters_as_semijoin(q: Any) -> None:
    if is_kind(q, "UnionQuery"):
        for member in q.queries:
            rewrite_where_only_per_aggregate_filters_as_semijoin(member)
        return
    if not all(is_per_less_aggregate_or_literal(p) for p in q.projections):
        return
    _Rewrite(q).run()
