"""The compile road's last rewrite: one walk, then group keys, union CTEs and key projections.

The walk gathers whether a projection holds a named aggregate, the last ranking
projection and top-k filter met, and every embedded set-operation query. Then,
in order: plain projections next to an aggregate become the GROUP BY keys;
each embedded union becomes a CTE-backed concept (its SQL in `_graph_ctes`)
that replaces every slot that held it; and the ranking or top-k keys are
projected as "__sort_key_<i>" / "__group_key_<j>" for the host-side
post-processing. Embedded plain queries are left to the engine on this road.
"""
from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb.compiler.prepass_cte import (
    EMBEDDED_AGGREGATE_MESSAGE,
    name_member_columns,
    put_in_slot,
    register_cte_backed_concept,
)
from tolvin_duckdb.compiler.prepass_group_keys import is_grouping_exempt
from tolvin_duckdb.compiler.prepass_key_columns import append_key_projections
from tolvin_duckdb.compiler.prepass_walk import MISSING, any_operand, field, members_of
from tolvin_duckdb.compiler.utils import is_aggregate_or_window_shaped, is_exact, is_kind


def has_agg_local(node: Any) -> bool:
    if node is None:
        return False
    if is_aggregate_or_window_shaped(node):
        return True
    return any_operand(node, has_agg_local)


class _UnifiedWalk:
    def __init__(self) -> None:
        self.has_aggregate = False
        self.rank_expr: Optional[Any] = None
        self.top_expr: Optional[Any] = None
        self.unions: dict[int, Any] = {}
        self.unions_in_agg_arg: dict[int, Any] = {}
        self.direct_refs: list = []

    def visit(
        self,
        node: Any,
        in_projection: bool = False,
        container: Any = None,
        key: Any = None,
        in_agg_arg: bool = False,
    ) -> None:
        if node is None:
            return
        if is_exact(node, "AggregateExpression"):
            if in_projection and node.func:
                self.has_aggregate = True
        elif is_exact(node, "RankExpression"):
            if in_projection:
                self.rank_expr = node
        elif is_exact(node, "TopExpression"):
            if not in_projection:
                self.top_expr = node
        elif is_exact(node, "UnionQuery"):
            self.unions.setdefault(id(node), node)
            if in_agg_arg:
                self.unions_in_agg_arg.setdefault(id(node), node)
            if container is not None:
                self.direct_refs.append((container, key, node))
            for member in node.queries:
                run_unified_prepasses_post_unify(member, is_union_member=True)
        elif is_exact(node, "UnionColumnReference"):
            union = node.union_query
            self.unions.setdefault(id(union), union)
            if in_agg_arg:
                self.unions_in_agg_arg.setdefault(id(union), union)
        elif is_exact(node, "_CaseChain"):
            # An arm slot is the arms list and its position, so a union arm is
            # replaced by itself and the other arms stay.
            for i, arm in enumerate(node.arms):
                self.visit(arm, in_projection, node.arms, i, in_agg_arg)
        elif is_kind(node, "PropertyReference"):
            return

        arg_flag = in_agg_arg
        if is_exact(node, "AggregateExpression"):
            per = field(node, "_per")
            arg_flag = bool(in_projection and node.func and (per is MISSING or not per))

        expr = field(node, "expr")
        if expr is not MISSING:
            self.visit(expr, in_projection, node, "expr", in_agg_arg)
        exprs = field(node, "exprs")
        if exprs is not MISSING and exprs is not None:
            for i, item in enumerate(exprs):
                self.visit(item, in_projection, exprs, i, in_agg_arg)
        arg = field(node, "arg")
        if arg is not MISSING:
            self.visit(arg, in_projection, node, "arg", arg_flag)
        args = field(node, "args")
        if args is not MISSING and args is not None:
            for i, item in enumerate(args):
                if isinstance(item, list):
                    for j, inner in enumerate(item):
                        self.visit(inner, in_projection, item, j, in_agg_arg)
                else:
                    self.visit(item, in_projection, args, i, in_agg_arg)
        for side in ("left", "right"):
            value = field(node, side)
            if value is not MISSING:
                self.visit(value, in_projection, node, side, in_agg_arg)


def run_unified_prepasses_post_unify(q: Any, is_union_member: bool = False) -> None:
    if is_kind(q, "UnionQuery"):
        for member in q.queries:
            run_unified_prepasses_post_unify(member, is_union_member=True)
        return

    walk = _UnifiedWalk()
    for entry in q.filters:
        walk.visit(entry, in_projection=False)
    for projection in q.projections:
        walk.visit(projection, in_projection=True)

    grouping = field(q, "grouping")
    if walk.has_aggregate:
        # A constant is the same on every row: as a key it groups nothing, and a bare integer key would
        # read as a column position in the SQL text.
        non_aggregates = [p for p in q.projections if not has_agg_local(p) and not is_grouping_exempt(p)]
        if non_aggregates and (grouping is MISSING or not grouping):
            q.grouping = non_aggregates

    grouping = field(q, "grouping")
    if (
        walk.unions_in_agg_arg
        and len(q.projections) > 1
        and (grouping is MISSING or not grouping)
        and field(q, "_is_rollup") is not True
    ):
        raise ValueError(EMBEDDED_AGGREGATE_MESSAGE)

    for union in walk.unions.values():
        members = members_of(union)
        for member in members:
            name_member_columns(member)
        graph_ctes = field(q, "_graph_ctes")
        if graph_ctes is MISSING or graph_ctes is None:
            q._graph_ctes = {}
        q._graph_ctes[union.alias] = union.to_sql()
        model = q.model
        if union.alias not in model._concepts:
            register_cte_backed_concept(model, union.alias, members[0])
        concept = model._concepts[union.alias]
        for container, slot_key, held in walk.direct_refs:
            if held is union:
                put_in_slot(container, slot_key, concept)

    if is_union_member:
        return

    chosen = walk.rank_expr if walk.rank_expr is not None else walk.top_expr
    if chosen is None:
        return
    append_key_projections(q, _list_field(chosen, "sort_keys"), _list_field(chosen, "grouping"))


def _list_field(node: Any, name: str) -> list:
    value = field(node, name)
    return [] if value is MISSING or value is None else list(value)
