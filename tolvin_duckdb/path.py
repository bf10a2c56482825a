"""Path traversals and regular-path-query results as query variables.

Both are concept references whose rows live in no table: the engine builds
them for each statement from the pattern the query's AST carries, under the
variable's alias. Each still needs a concept in the model (the stub) so its
columns resolve like properties and the engine's catalog knows them.

Stub names come from a small per-model index space that is reused rather than
from the model's alias counter. Every fresh name would be a new concept, a new
catalog entry and a dirty schema, which empties the plan cache; with reused
names, building the same path query again changes nothing in the model.
"""

from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb.concept_helpers import CallableDict, CallableString, ConceptReference
from tolvin_duckdb.expression import BaseExpression, PropertyReference, register
from tolvin_duckdb.rpq import Label, Repeat

__all__ = [
    "PathPattern",
    "PathTraversal",
    "PathTraversalNodes",
    "PathTraversalNodeIndex",
    "PathTraversalNodeAt",
    "PathNodeConceptReference",
    "PathRelationshipFields",
    "PathRelationshipFieldsIndex",
    "PathRelationshipFieldsFieldIndex",
    "PathRelationshipFieldsField",
    "RepeatPattern",
    "RpqPathResult",
    "RpqEdgesAccessor",
]

# (property name, column name) pairs of the two stub layouts, identity first.
_PATH_STUB_PROPS = (
    ("path_id", "path_id"),
    ("step", "step"),
    ("length", "length"),
    ("fidx", "fidx"),
    ("field_1", "field_1"),
)
_RPQ_STUB_PROPS = (
    ("path_id", "path_id"),
    ("length", "length"),
    ("src", "src"),
    ("dst", "dst"),
    ("nodes", "nodes"),
    ("labels", "labels"),
    ("group", "group_num"),
    ("rank", "rank_num"),
)

_STUB_SUFFIX = "_tbl"
_NODE_SUFFIX = "_node"


# -- stub concepts and variable names ------------------------------------------------------


def _traversal_stub(model: Any, var_name: str, prop_specs: tuple) -> Optional[Any]:
    """The stub concept of `var_name` with layout `prop_specs`; None when the name is taken otherwise."""
    stub_name = var_name + _STUB_SUFFIX
    existing = model._concepts.get(stub_name)
    if existing is not None:
        # A user concept spelled like a stub, or a stub of the other layout, is never adopted.
        layout = existing.__dict__.get("_traversal_stub_props")
        return existing if layout is not None and layout == prop_specs else None

    from tolvin_duckdb.concept import Concept
    from tolvin_duckdb.property import Property
    from tolvin_duckdb.types import String

    # No table, no DDL, no catalog call now: the next full catalog synchronisation
    # registers the stub like any concept. Its properties skip their own schema
    # synchronisation because the concept is not synced.
    stub = Concept(model, stub_name, sync=False)
    stub.identify_by = CallableDict(stub, {"path_id": String})
    for prop_name, column_name in prop_specs:
        Property(
            model,
            "{Concept:" + stub_name + "} has " + prop_name,
            column_name=column_name,
            short_name=prop_name,
        )
    stub._traversal_stub_props = prop_specs
    return stub


def _claim_traversal_var(model: Any, prefix: str, prop_specs: tuple) -> tuple:
    """A provisional (variable name, stub) for a traversal being built."""
    counters = model.__dict__.get("_traversal_var_gen")
    if counters is None:
        counters = {}
        model.__dict__["_traversal_var_gen"] = counters
    index = counters.get(prefix, 0)
    while True:
        name = prefix + "_q" + str(index)
        stub = _traversal_stub(model, name, prop_specs)
        index += 1
        if stub is not None:
            counters[prefix] = index
            return name, stub


# -- path patterns --------------------------------------------------------------------------


class RepeatPattern(Repeat):
    """One relationship repeated between hop bounds; also a regular-path pattern node."""

    def __init__(self, relation: Any, min_hops: Any, max_hops: Any):
        super().__init__(Label(relation), min_hops, max_hops)
        self.relation = relation

    def __repr__(self) -> str:
        return (
            str(self.relation) + ".repeat(" + str(self.min_hops) + ", " + str(self.max_hops) + ")"
        )


class PathPattern:
    """The arguments of `path(...)` before they become a traversal variable."""

    def __init__(self, model: Any, args: tuple):
        self.model = model
        self.args = args
        self._where_filters: list = []

    def where(self, *filters: Any) -> "PathPattern":
        self._where_filters.extend(filters)
        return self

    def all_paths(self) -> "PathTraversal":
        return PathTraversal(self)

    def _check_serialisable(self) -> None:
        # Nothing on the query road would apply recorded filters to the walk; a
        # query that silently returned unfiltered walks would be wrong, not slow.
        if self._where_filters:
            raise NotImplementedError(
                "PathPattern.where(...) filters are not applied to path walks: "
                + str(len(self._where_filters)) + " filter(s) recorded on this pattern. Filter "
                "the traversal's endpoints or columns in the query's own where(...) instead."
            )


_REF_MESSAGE = "\n".join(
    [
        "PathTraversal.ref() does not exist because a walk is not bound that way here. "
        "all_paths() already RETURNS the traversal variable, and the endpoints are bound by "
        "passing references into model.path() rather than by p.nodes(0, x):",
        "    u, b = Item.lookup(), Item.lookup()",
        "    p = model.path(u, Item.connected_to.repeat(1, MAX_HOPS), b).all_paths()",
        "    model.select(u.id, b.id, p.path_id, p.length)",
        "For two INDEPENDENT traversals over the same pattern, call all_paths() twice -- each "
        "call gets its own variable name, so they never alias. Note that a projection over a "
        "path yields one row per NODE, so counting walks means counting DISTINCT p.path_id.",
    ]
)


class PathTraversal(ConceptReference):
    """The walks of a path pattern, one row per node of each walk."""

    _var_prefix = "path_var"
    _stub_props = _PATH_STUB_PROPS

    def __init__(self, pattern: PathPattern):
        self.pattern = pattern
        self.model = pattern.model
        var_name, stub = _claim_traversal_var(self.model, self._var_prefix, self._stub_props)
        self._var_name = var_name
        super().__init__(stub, alias=var_name + _STUB_SUFFIX)
        self.nodes = PathTraversalNodes(self)
        self.length = PropertyReference(self, "length", stub.properties["length"])
        self.relationship_fields = PathRelationshipFields(self)

    @classmethod
    def ref(cls, *args: Any, **kwargs: Any) -> Any:
        # Refused on the class and on every traversal alike.
        raise AttributeError(_REF_MESSAGE)

    def _rebind_traversal_var(self, var_name: str) -> None:
        if var_name == self._var_name:
            return
        stub = _traversal_stub(self.model, var_name, self._stub_props)
        if stub is None:
            return
        self._var_name = var_name
        self.concept = stub
        self.alias = CallableString(var_name + _STUB_SUFFIX, self)
        self.length = PropertyReference(self, "length", stub.properties["length"])
        # Node references carry the variable's name in their own alias.
        for node_ref in (self.__dict__.get("_node_concept_refs") or {}).values():
            node_ref.alias = CallableString(var_name + _NODE_SUFFIX, node_ref)

    def __repr__(self) -> str:
        return str(self.alias) + ".path_id"


# -- accessors of a traversal's rows ----------------------------------------------------------


class PathTraversalNodes(BaseExpression):
    """The nodes along a walk; subscript "index" for their position, call for the node itself."""

    def __init__(self, traversal: Any):
        self.traversal = traversal

    def __getitem__(self, key: Any) -> "PathTraversalNodeIndex":
        if key == "index":
            return PathTraversalNodeIndex(self.traversal)
        raise KeyError(key)

    def __call__(self, idx: Any) -> "PathTraversalNodeAt":
        return PathTraversalNodeAt(self.traversal, idx)


class PathTraversalNodeIndex(BaseExpression):
    def __init__(self, traversal: Any):
        self.traversal = traversal

    def __repr__(self) -> str:
        return str(self.traversal.alias) + ".step"


class PathTraversalNodeAt(BaseExpression):
    # `idx` is kept but never written: every position reads the one node_id column.
    def __init__(self, traversal: Any, idx: Any):
        self.traversal = traversal
        self.idx = idx

    def __repr__(self) -> str:
        return str(self.traversal.alias) + ".node_id"


class PathNodeConceptReference(ConceptReference):
    """A walk's nodes seen as entities of a concept (`SKU(p.nodes)`)."""

    def __init__(self, concept: Any, traversal: Any):
        super().__init__(concept, traversal._var_name + _NODE_SUFFIX)
        self.traversal = traversal

    def __repr__(self) -> str:
        return self.traversal._var_name + _NODE_SUFFIX


class PathRelationshipFields(BaseExpression):
    """The relationship's field values along a walk."""

    def __init__(self, traversal: Any):
        self.traversal = traversal

    def __getitem__(self, key: Any) -> BaseExpression:
        if key == "index":
            return PathRelationshipFieldsIndex(self.traversal)
        if key == "field_index":
            return PathRelationshipFieldsFieldIndex(self.traversal)
        if key == "field":
            return PathRelationshipFieldsField(self.traversal)
        raise KeyError(key)


class PathRelationshipFieldsIndex(BaseExpression):
    def __init__(self, traversal: Any):
        self.traversal = traversal

    def __repr__(self) -> str:
        return str(self.traversal.alias) + ".step"


class PathRelationshipFieldsFieldIndex(BaseExpression):
    def __init__(self, traversal: Any):
        self.traversal = traversal

    def __repr__(self) -> str:
        return str(self.traversal.alias) + ".fidx"


class PathRelationshipFieldsField(BaseExpression):
    def __init__(self, traversal: Any):
        self.traversal = traversal

    def __repr__(self) -> str:
        return str(self.traversal.alias) + ".field_1"


# -- regular-path-query results ----------------------------------------------------------------


class RpqPathResult(ConceptReference):
    """The walks of a regular path query, one row per walk."""

    _var_prefix = "rpq_var"
    _stub_props = _RPQ_STUB_PROPS

    def __init__(self, query: Any):
        self.query = query
        self.model = query.model
        var_name, stub = _claim_traversal_var(self.model, self._var_prefix, self._stub_props)
        self._var_name = var_name
        super().__init__(stub, alias=var_name + _STUB_SUFFIX)
        self.edges = RpqEdgesAccessor(self)

    def _rebind_traversal_var(self, var_name: str) -> None:
        # Columns are looked up afresh on every access, so concept and alias are the whole rename.
        if var_name == self._var_name:
            return
        stub = _traversal_stub(self.model, var_name, self._stub_props)
        if stub is None:
            return
        self._var_name = var_name
        self.concept = stub
        self.alias = CallableString(var_name + _STUB_SUFFIX, self)

    def __repr__(self) -> str:
        return str(self.alias) + ".path_id"


class RpqEdgesAccessor(BaseExpression):
    """`result.edges["label"]`: the relationship label fired at each hop."""

    def __init__(self, result: Any):
        self.result = result

    def __getitem__(self, key: Any) -> Any:
        if key == "label":
            return self.result.labels
        raise KeyError(key)


register(RepeatPattern=RepeatPattern)
