"""Small stateless helpers with which the compiler and the rest of the package read expression trees.

Node kinds of other subsystems (concepts, queries, windows, paths, wrappers) are
recognised by class name rather than imported: those modules import the compiler,
and the tests of a kind are either exact (own class name) or by kind (any class
name along the method resolution order), which name tests express directly.
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.expression import Expression, PropertyReference, _read_plain, stored

_AGGREGATE_OR_WINDOW_CLASSES = (
    "AggregateExpression",
    "RankExpression",
    "TopExpression",
    "CumsumExpression",
    "CumulativeExpression",
    "WindowAggExpression",
    "LagLeadExpression",
    "ValueWindowExpression",
)


def is_exact(obj: Any, *names: str) -> bool:
    """Exact kind test: the object's own class carries one of `names`; derived classes do not pass."""
    return type(obj).__name__ in names


_MRO_NAMES: dict = {}


def _mro_names(cls: type) -> frozenset:
    # Every compile asks this of the same few classes many times over; the
    # names along a class's MRO never change once the class exists.
    names = _MRO_NAMES.get(cls)
    if names is None:
        names = frozenset(base.__name__ for base in cls.__mro__)
        _MRO_NAMES[cls] = names
    return names


def is_kind(obj: Any, *names: str) -> bool:
    """Kind test that admits derived classes: some class along the MRO carries one of `names`."""
    cls = type(obj)
    found = _MRO_NAMES.get(cls)
    return not (found if found is not None else _mro_names(cls)).isdisjoint(names)


def is_concept_like(obj: Any) -> bool:
    """A concept, or a query variable of any kind (path traversals and results included)."""
    return is_kind(obj, "Concept", "ConceptReference")


# The one stored-attribute read of the tree, under the name the compiler has always used.
read_stored = stored


class AliasWrapper:
    """A physical table joined under an alias without being a concept (bridges, indexes)."""

    def __init__(self, table_name: str, alias: str):
        self.table_name = table_name
        self.alias = alias

    def __str__(self) -> str:
        return str(self.table_name) + " AS " + str(self.alias)

    def __eq__(self, other: Any) -> bool:
        if not isinstance(other, AliasWrapper):
            return False
        return self.table_name == other.table_name and self.alias == other.alias

    def __ne__(self, other: Any) -> bool:
        return not self.__eq__(other)

    def __hash__(self) -> int:
        return hash((self.table_name, self.alias))


def is_aggregate_or_window_shaped(node: Any) -> bool:
    # An aggregate with an empty function is a case-chain carrier: a scalar CASE
    # around its value, so only the carried value decides.
    while is_kind(node, "AggregateExpression") and not read_stored(node, "func"):
        node = read_stored(node, "arg")
    return is_kind(node, *_AGGREGATE_OR_WINDOW_CLASSES)


def get_alias(var: Any) -> Any:
    if is_kind(var, "ConceptReference"):
        return read_stored(var, "alias")
    if is_exact(var, "PrimitiveReference"):
        return var.var_name
    if is_exact(var, "DataFrameWrapper"):
        return var._wrapper_name
    if not isinstance(var, PropertyReference) and hasattr(var, "table_name"):
        return var.table_name
    if isinstance(var, PropertyReference):
        table = _read_plain(var, "table_name")
        if table is not None:
            return table
    return str(var)


def get_table_name_with_alias(var: Any) -> str:
    if is_kind(var, "ConceptReference"):
        return str(var.concept.table_name) + " AS " + str(read_stored(var, "alias"))
    if isinstance(var, AliasWrapper):
        return str(var)
    if is_exact(var, "DataFrameWrapper"):
        return var.name
    return var.table_name


def _base_concept(var: Any) -> Any:
    concept = read_stored(var, "concept")
    return var if concept is None else concept


def get_pk_column(var: Any) -> str:
    if isinstance(var, PropertyReference):
        prop = _read_plain(var, "prop_obj")
        concept_ref = _read_plain(var, "concept_ref")
        target_name = getattr(prop, "target_concept_name", None)
        if target_name:
            model = read_stored(concept_ref, "model")
            if model is None:
                holder = read_stored(concept_ref, "concept")
                if holder is not None:
                    model = getattr(holder, "model", None)
            # No fallback: a missing model or target is the caller's error to see.
            concept = model._concepts.get(target_name)
        else:
            concept = concept_ref.concept if is_kind(concept_ref, "ConceptReference") else concept_ref
    elif is_kind(var, "ConceptReference"):
        concept = var.concept
    else:
        concept = var

    scheme = list(concept.get_identity_scheme())
    if not scheme:
        return "id"
    if len(scheme) > 1 and "id" not in scheme:
        return "id"
    name = scheme[0]
    properties = read_stored(concept, "properties")
    if properties is not None and hasattr(properties, "keys") and name in properties:
        column = getattr(properties[name], "column_name", None)
        return name if column is None else column
    return name


def get_canonical_str(node: Any) -> str:
    if isinstance(node, PropertyReference):
        return str(get_alias(_read_plain(node, "concept_ref"))) + "." + str(_read_plain(node, "name"))
    if is_kind(node, "ConceptReference", "Concept"):
        return str(get_alias(node))
    if isinstance(node, Expression):
        return (
            "(" + get_canonical_str(node.left) + " " + str(node.op) + " "
            + get_canonical_str(node.right) + ")"
        )
    if is_constant_val(node):
        # repr keeps the four literal kinds apart: '1', 1, 1.0 and True.
        return repr(node)
    return str(node)


def is_constant_val(node: Any) -> bool:
    return isinstance(node, (int, float, str, bool))


def bind_definition(expr: Any, concept_ref: Any) -> Any:
    if isinstance(expr, PropertyReference):
        own_ref = _read_plain(expr, "concept_ref")
        name = _read_plain(expr, "name")
        prop = _read_plain(expr, "prop_obj")
        bound = bind_definition(own_ref, concept_ref)
        if bound is not own_ref:
            return PropertyReference(bound, name, prop)
        if _base_concept(concept_ref) is _base_concept(own_ref):
            return PropertyReference(concept_ref, name, prop)
        return expr
    if isinstance(expr, Expression):
        return Expression(
            bind_definition(expr.left, concept_ref), expr.op, bind_definition(expr.right, concept_ref)
        )
    return expr


def _sort_key_items(node: Any, look_inside_keys: bool = True) -> list:
    items = []
    for item in read_stored(node, "sort_keys", None) or []:
        inner = read_stored(item, "expr", None) if look_inside_keys and is_kind(item, "SortKey") else None
        items.append(inner if inner is not None else item)
    return items


def extract_variables(expr: Any, vars_set: Any) -> None:
    """Hand every query variable reachable from `expr` to `vars_set.add`, depth first."""
    visited: set[int] = set()

    def _impl(e: Any) -> None:
        if e is None or id(e) in visited:
            return
        visited.add(id(e))

        path = _read_plain(e, "relationship_path") if isinstance(e, PropertyReference) else read_stored(
            e, "relationship_path"
        )
        if path is not None and not (isinstance(path, (list, tuple, str, dict)) and len(path) == 0):
            _impl(path)

        if is_kind(e, "Concept", "ConceptReference"):
            vars_set.add(e)
        elif isinstance(e, PropertyReference):
            prop = _read_plain(e, "prop_obj")
            definition = getattr(prop, "definition", None) if prop is not None else None
            if definition is not None:
                _impl(bind_definition(definition, _read_plain(e, "concept_ref")))
            else:
                _impl(_read_plain(e, "concept_ref"))
        elif is_exact(e, "DataColumnReference"):
            vars_set.add(e.wrapper)
        elif isinstance(e, Expression):
            _impl(e.left)
            _impl(e.right)
        elif is_kind(e, "PropertyReferenceCall"):
            prop_ref = e.prop_ref
            if isinstance(prop_ref, PropertyReference):
                _impl(_read_plain(prop_ref, "concept_ref"))
            target = e.target
            if isinstance(target, tuple):
                for item in target:
                    _impl(item)
            else:
                _impl(target)
        elif is_kind(e, "RelationshipCall"):
            for arg in e.args:
                _impl(arg)
        elif is_kind(e, "AliasedExpression", "PresenceExpression", "NegatedExpression"):
            _impl(e.expr)
        elif is_kind(e, "DistinctExpression"):
            for item in e.exprs:
                _impl(item)
        elif is_kind(e, "FunctionCallExpression"):
            for arg in e.args:
                if isinstance(arg, list):
                    for item in arg:
                        _impl(item)
                else:
                    _impl(arg)
        elif is_kind(e, "EntityCreation"):
            for value in list(read_stored(e, "_properties", {}).values()):
                _impl(value)
        elif is_exact(e, "UnionColumnReference"):
            union = e.union_query
            model = union.queries[0].model
            concept = model._concepts.get(union.alias, None)
            vars_set.add(concept if concept is not None else union)
        elif is_exact(e, "_CaseChain"):
            for arm in e.arms:
                _impl(arm)
        elif is_exact(e, "AggregateExpression"):
            _impl(e.arg)
            for item in read_stored(e, "_per", None) or []:
                _impl(item)
            for item in read_stored(e, "_filters", None) or []:
                _impl(item)
        elif is_exact(e, "RankExpression") or is_exact(e, "TopExpression"):
            for item in _sort_key_items(e):
                _impl(item)
            for item in read_stored(e, "grouping", None) or []:
                _impl(item)
        elif type(e).__name__ in (
            "CumsumExpression", "CumulativeExpression", "WindowAggExpression",
            "LagLeadExpression", "ValueWindowExpression",
        ):
            _impl(read_stored(e, "arg", None))
            # A value window visits its sort keys as they stand; a SortKey item
            # there reaches no variable, which keeps the other kinds' contract.
            inside = not is_exact(e, "ValueWindowExpression")
            for item in _sort_key_items(e, look_inside_keys=inside):
                _impl(item)
            for item in read_stored(e, "grouping", None) or []:
                _impl(item)

    _impl(expr)


def _concept_columns(projection: Any) -> list:
    concept = projection.concept if is_kind(projection, "ConceptReference") else projection
    columns = []
    for prop in concept.properties.values():
        if not getattr(prop, "is_concept_to_concept", False):
            columns.append(prop.column_name)
    return columns


def get_projection_columns(query: Any) -> list:
    """Result column names of a query, prefixing colliding property names with their variable."""
    counts: dict = {}
    for projection in query.projections:
        if is_kind(projection, "Concept", "ConceptReference"):
            names = _concept_columns(projection)
        elif is_kind(projection, "AliasedExpression"):
            names = [projection.alias_name]
        elif isinstance(projection, PropertyReference):
            names = [_read_plain(projection, "_name")]
        else:
            names = []
        for name in names:
            counts[name] = counts.get(name, 0) + 1

    columns: list = []
    for projection in query.projections:
        if is_kind(projection, "Concept", "ConceptReference"):
            columns.extend(_concept_columns(projection))
        elif is_kind(projection, "AliasedExpression"):
            columns.append(projection.alias_name)
        elif isinstance(projection, PropertyReference):
            name = _read_plain(projection, "_name")
            if counts.get(name, 0) > 1:
                alias = get_alias(_read_plain(projection, "concept_ref"))
                columns.append(str(alias) + "_" + str(name))
            else:
                columns.append(name)
        else:
            columns.append("val")
    return columns
