"""Queries embedded in a query become CTE-backed concepts (the `to_df()` road).

The engine cannot read a `Query` or `UnionQuery` standing inside an expression.
Each one becomes a concept with no table of its own, named after the embedded
query's alias, whose columns are `col_0`, `col_1`, ...; its SQL goes into the
outer query's `_graph_ctes` under the same name, and the engine compiles it as
a WITH entry shadowing any table of that name. Every slot of the tree that held
the embedded query now holds the concept; column references into it stay.

Structurally identical embedded queries share one alias per model (the alias
registry), so repeated runs of one shape register one concept, not one each.
The concept is registered straight into the native catalog and the model's
schema-dirty flag is put back, so it never forces a full catalog rebuild.
"""
from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb.compiler.prepass_nested import collect_concept_aliases
from tolvin_duckdb.compiler.prepass_walk import MISSING, field, members_of
from tolvin_duckdb.compiler.utils import is_exact, is_kind
from tolvin_duckdb.expression import AliasedExpression

EMBEDDED_AGGREGATE_MESSAGE = (
    "an aggregate over an embedded query (e.g. count(<query>)/sum(<query>)) can only be combined "
    "with other projections up to the point where its own CTE would need to be joined against "
    "the rest of the SELECT list -- doing so silently cross-joins and inflates every aggregate in "
    "the result. Compute the embedded-query aggregate in its own separate query, or restructure "
    "to avoid selecting it alongside another projection."
)


def _serialize_query(query: Any) -> str:
    # The serializer imports the prepasses' shared helpers, which import this module.
    from tolvin_duckdb.compiler.ast_serializer_query import serialize_query

    return serialize_query(query)


def _stable_cte_alias(
    model: Any, sub_query: Any, namespace: str = "cte", taken: Optional[dict] = None
) -> Optional[str]:
    """The alias that every run of this shape of embedded query shares.

    `taken` counts the shapes already named in one outer query: a second embedded query of the same
    shape there is a second variable over its own rows, so it gets an alias of its own (again the
    same one on every run), never the first one's."""
    alias = field(sub_query, "alias")
    if not isinstance(alias, str):
        return None
    try:
        from tolvin_duckdb.compiler.alias_canon import canonical_signature

        key = namespace + "\x00" + canonical_signature(sub_query, _serialize_query)
    except Exception:
        return None
    if taken is not None:
        seen = taken.get(key, 0)
        taken[key] = seen + 1
        if seen:
            key += "\x00" + str(seen)
    registry = field(model, "_cte_alias_registry")
    if registry is MISSING or registry is None:
        registry = {}
        model._cte_alias_registry = registry
    if key in registry:
        return registry[key]
    registry[key] = str(alias)
    return registry[key]


def name_member_columns(member: Any) -> None:
    """Gives the i-th projection of an embedded query the alias "col_<i>"."""
    renamed = []
    for i, projection in enumerate(member.projections):
        name = "col_" + str(i)
        if is_kind(projection, "AliasedExpression") and projection.alias_name == name:
            renamed.append(projection)
        else:
            renamed.append(AliasedExpression(projection, name))
    member.projections = renamed


def register_cte_backed_concept(model: Any, alias: str, first_member: Any) -> None:
    """A table-less concept named `alias` with one `col_<i>` property per projection of `first_member`."""
    from tolvin_duckdb.compiler.catalog_sync import register_cte_concept
    from tolvin_duckdb.concept import Concept as concept_cls
    from tolvin_duckdb.property import Property as property_cls

    try:
        was_dirty = model._schema_dirty
    except Exception:
        was_dirty = True
    concept = concept_cls(model, alias, table_name=alias, sync=False)
    concept._is_cte_backed = True
    new_properties: dict = {}
    for i in range(len(first_member.projections)):
        column = "col_" + str(i)
        prop = property_cls(
            model, "{Concept:" + alias + "} has " + column, column_name=column, short_name=column, sync=False
        )
        concept.properties[column] = prop
        new_properties[column] = prop
    register_cte_concept(model, concept, new_properties)
    model._schema_dirty = was_dirty


def put_in_slot(container: Any, key: Any, value: Any) -> None:
    if isinstance(key, int):
        container[key] = value
    else:
        setattr(container, key, value)


class _Extraction:
    def __init__(self, query: Any) -> None:
        self.query = query
        self.unions: dict[int, Any] = {}
        self.unions_in_agg_arg: dict[int, Any] = {}
        self.direct_refs: list = []

    def _found(self, embedded: Any, in_agg_arg: bool) -> None:
        self.unions.setdefault(id(embedded), embedded)
        if in_agg_arg:
            self.unions_in_agg_arg.setdefault(id(embedded), embedded)

    def visit(
        self,
        node: Any,
        container: Any = None,
        key: Any = None,
        in_projection: bool = False,
        in_agg_arg: bool = False,
    ) -> None:
        if node is None:
            return
        if is_exact(node, "UnionQuery", "Query"):
            self._found(node, in_agg_arg)
            if container is not None:
                self.direct_refs.append((container, key, node))
            if is_exact(node, "UnionQuery"):
                for member in node.queries:
                    extract_union_ctes(member)
            else:
                extract_union_ctes(node)
        elif is_exact(node, "UnionColumnReference"):
            self._found(node.union_query, in_agg_arg)
        elif is_exact(node, "QueryColumnReference"):
            self._found(node.query, in_agg_arg)
        elif is_kind(node, "PropertyReference"):
            return
        else:
            self._visit_children(node, in_projection, in_agg_arg)
        for side in ("left", "right"):
            value = field(node, side)
            if value is not MISSING:
                self.visit(value, node, side, in_projection, in_agg_arg)

    def _visit_children(self, node: Any, in_projection: bool, in_agg_arg: bool) -> None:
        # Only the first child field present is followed.
        if is_exact(node, "AggregateExpression"):
            per = field(node, "_per")
            arg_flag = bool(in_projection and node.func and (per is MISSING or not per))
            self.visit(node.arg, node, "arg", in_projection, arg_flag)
            return
        expr = field(node, "expr")
        if expr is not MISSING:
            self.visit(expr, node, "expr", in_projection, in_agg_arg)
            return
        exprs = field(node, "exprs")
        if exprs is not MISSING:
            for i, item in enumerate(exprs):
                self.visit(item, exprs, i, in_projection, in_agg_arg)
            return
        arg = field(node, "arg")
        if arg is not MISSING:
            self.visit(arg, node, "arg", in_projection, in_agg_arg)
            return
        args = field(node, "args")
        if args is not MISSING:
            for i, item in enumerate(args):
                if isinstance(item, list):
                    for j, inner in enumerate(item):
                        self.visit(inner, item, j, in_projection, in_agg_arg)
                else:
                    self.visit(item, args, i, in_projection, in_agg_arg)

    def run(self) -> None:
        query = self.query
        for entry in query.filters:
            self.visit(entry, in_projection=False)
        for projection in query.projections:
            self.visit(projection, in_projection=True)

        outer_aliases: set = set()
        collect_concept_aliases(query.projections, outer_aliases, descend_into_queries=False)
        grouping = field(query, "grouping")
        is_rollup = field(query, "_is_rollup")
        if (
            self.unions_in_agg_arg
            and len(query.projections) > 1
            and is_rollup is not True
            and (grouping is MISSING or not grouping or outer_aliases)
        ):
            raise ValueError(EMBEDDED_AGGREGATE_MESSAGE)

        model = query.model
        taken: dict = {}
        for embedded in self.unions.values():
            members = members_of(embedded) if is_kind(embedded, "UnionQuery") else [embedded]
            for member in members:
                name_member_columns(member)
            alias = _stable_cte_alias(model, embedded, "cte", taken)
            if alias is not None:
                embedded.alias = alias
            if embedded.alias not in model._concepts:
                register_cte_backed_concept(model, embedded.alias, members[0])
            if field(query, "_graph_ctes") is MISSING or query._graph_ctes is None:
                query._graph_ctes = {}
            query._graph_ctes[embedded.alias] = embedded.to_sql()
            concept = model._concepts[embedded.alias]
            for container, slot_key, held in self.direct_refs:
                if held is embedded:
                    put_in_slot(container, slot_key, concept)


def extract_union_ctes(query: Any) -> None:
    if is_kind(query, "UnionQuery"):
        for member in query.queries:
            extract_union_ctes(member)
        return
    _Extraction(query).run()
