"""Whole queries to AST text: the query-level records and the analyses behind them.

`serialize_query` works on private copies of a query's lists and never changes
the query or its nodes: the plan-cache key is taken from the caller's own query.
Every collection whose order reaches the text is insertion-ordered, because the
engine derives the FROM and JOIN order from the order of the concept variables
and the cache key must not depend on where objects lie in memory.
"""

from __future__ import annotations

import contextlib
import contextvars

from typing import Any, Callable, Iterable, Iterator, Optional

from tolvin_duckdb.compiler.ast_serializer import (
    _raw,
    escape,
    scalar_agg_scope,
    serialize_node,
    sql_string_literal,
    zoned_literal_scope,
)
from tolvin_duckdb.compiler.grouped_shape_refusals import (
    QueryShape,
    refuse_row_windows_on_threshold_groups,
    refuse_unsound_grouped_shapes,
    refuse_windows_over_finer_figures,
)
from tolvin_duckdb.compiler.top_filter_placement import refuse_nested_top_filters
from tolvin_duckdb.compiler.utils import (
    extract_variables,
    get_alias,
    is_aggregate_or_window_shaped,
    is_concept_like,
    is_exact,
    is_kind,
    read_stored,
)
from tolvin_duckdb.expression import (
    Expression,
    children,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
)

_ROLLUP_MESSAGE = (
    "marlo: rollup(...) cannot be combined with an aggregate's own .per(...) grouping in the "
    "same query -- drop .per(...) and let rollup(...) supply the whole query's GROUP BY "
    "dimensions."
)
_NO_CONCEPT_MESSAGE = (
    "marlo: this query references no concept anywhere in its filters or projections, so it has "
    "nothing to run against (no FROM clause). A bare aggregate like count()/count('*') only "
    'means "count the rows of this query" when something else in the same query -- a '
    ".where(...) condition or another projection -- already establishes which concept's rows "
    "those are; pass the concept directly instead, e.g. count(Sale)."
)
_UNRELATED_SUFFIX = (
    " are all referenced in this query, but nothing relates them -- compiling this as-is would "
    "silently produce a Cartesian product (a comma-joined FROM with no connecting predicate). "
    "Add a where(...) condition relating them, e.g. where(ConceptA.some_fk == ConceptB)."
)


# -- ordered variable set and presence semantics ----------------------------------------


def _dedup_key(item: Any) -> Any:
    # Looked up on the class: probing a property reference's instance would start a traversal.
    method = getattr(type(item), "_dedup_key", None)
    if method is None:
        return id(item)
    return method(item)


class _OrderedVarSet:
    """Insertion-ordered variables, one per dedup key; members are never compared."""

    def __init__(self) -> None:
        self._d: dict[Any, Any] = {}

    def add(self, item: Any) -> None:
        key = _dedup_key(item)
        if key not in self._d:
            self._d[key] = item

    def update(self, other: Iterable[Any]) -> None:
        for item in other:
            self.add(item)

    def __contains__(self, item: Any) -> bool:
        return _dedup_key(item) in self._d

    def __iter__(self) -> Iterator[Any]:
        return iter(list(self._d.values()))

    def __bool__(self) -> bool:
        return bool(self._d)

    def __len__(self) -> int:
        return len(self._d)


def _is_boolean_property(node: Any) -> bool:
    prop = read_stored(node, "prop_obj")
    target_type = read_stored(prop, "target_type") if prop is not None else None
    if target_type is None:
        return False
    if isinstance(target_type, str):
        return target_type.lower() == "boolean"
    return getattr(target_type, "name", None) == "Boolean"


def _apply_presence_semantics(node: Any) -> Any:
    """A bare variable or non-Boolean property in a filter means "is present"."""
    if is_concept_like(node):
        return PresenceExpression(node)
    if isinstance(node, PropertyReference):
        return node if _is_boolean_property(node) else PresenceExpression(node)
    if isinstance(node, Expression) and isinstance(node.op, str) and node.op in ("&", "|"):
        left = _apply_presence_semantics(node.left)
        right = _apply_presence_semantics(node.right)
        return Expression(left, node.op, right)
    if isinstance(node, NegatedExpression):
        return NegatedExpression(_apply_presence_semantics(node.expr), strict_sql=node.strict_sql)
    return node


def _is_one_equation(node: Any) -> bool:
    if isinstance(node, PropertyReferenceCall):
        return True
    return isinstance(node, Expression) and isinstance(node.op, str) and node.op in ("=", "==")


def _scoped_negations(filters: list, projections: list) -> list:
    """`filters`, each negation of one equation that reads a variable nothing else reads made strict.

    A negated equation is read row by row (not equal, or the left side absent) when its variables are the
    query's. A variable read inside the negation only is the negation's own: "no project led by E" is no
    comparison of some project's lead with E, so the engine is given a plain NOT to scope as NOT EXISTS.
    So is a negated equation over a member held in rows of its own ("no skill equal to 'sql'").
    Negations at the top of a filter and inside any nesting of & and | are looked at.
    """
    if not any(_holds_scopable_negation(entry) for entry in filters):
        return list(filters)
    aliases = _AliasesOf()
    # How many entries (filters and projections) read each alias: one read elsewhere is outside entry i.
    own = [aliases(entry) for entry in filters]
    readers: dict = {}
    for found in [*own, *(aliases(p) for p in projections)]:
        for alias in found:
            readers[alias] = readers.get(alias, 0) + 1
    out = []
    for entry, entry_aliases in zip(filters, own):
        outside = {alias for alias, count in readers.items() if count > (alias in entry_aliases)}
        out.append(_scoped(entry, outside, aliases))
    return out


def _is_and_or(node: Any) -> bool:
    return isinstance(node, Expression) and isinstance(node.op, str) and node.op in ("&", "|")


def _left_member_held_apart(equation: Any) -> bool:
    """Whether the left side of a negated equation is a member held in rows of its own: a relationship (to
    concepts or to plain values) or a property stored in a bridge. "Not equal, or absent", read row by row,
    would drop the entities with no such row and test each of several values on its own; strict, the engine
    asks that no row of the member equal the right side."""
    left = equation.prop_ref if isinstance(equation, PropertyReferenceCall) else equation.left
    if not isinstance(left, PropertyReference):
        return False
    member = read_stored(left, "prop_obj")
    if is_kind(member, "Relationship"):
        return bool(getattr(member, "is_concept_to_concept", False) or getattr(member, "is_primitive_valued", False))
    return is_kind(member, "Property") and is_kind(getattr(member, "mapped_to", None), "JoinTable")


def _is_scopable_negation(node: Any) -> bool:
    return isinstance(node, NegatedExpression) and not node.strict_sql and _is_one_equation(node.expr)


def _holds_scopable_negation(node: Any) -> bool:
    """Whether a negation `_scoped` looks at stands at `node` or inside its nesting of & and |."""
    pending = [node]
    while pending:
        current = pending.pop()
        if _is_scopable_negation(current):
            return True
        if _is_and_or(current):
            pending.extend((current.left, current.right))
    return False


class _AliasesOf:
    """The aliases of the concept variables a node reads; an & / | node's from its operands', each node once."""

    def __init__(self) -> None:
        self._known: dict[int, frozenset] = {}
        self._held: list = []

    def __call__(self, node: Any) -> frozenset:
        known = self._known.get(id(node))
        if known is not None:
            return known
        if _is_and_or(node):
            found = self(node.left) | self(node.right)
        else:
            found = frozenset(_concept_aliases(_variables_of([node])))
        # The node is kept alive with its entry, so that its id is not reused by another.
        self._held.append(node)
        self._known[id(node)] = found
        return found


def _scoped(node: Any, outside: set, aliases: _AliasesOf) -> Any:
    """`node` with its negations scoped; `outside`: the aliases of the variables read beside `node`."""
    if _is_and_or(node):
        if not _holds_scopable_negation(node):
            return node
        left = _scoped(node.left, outside | aliases(node.right), aliases)
        right = _scoped(node.right, outside | aliases(node.left), aliases)
        return node if left is node.left and right is node.right else Expression(left, node.op, right)
    if _is_scopable_negation(node):
        if aliases(node.expr) - outside or _left_member_held_apart(node.expr):
            return NegatedExpression(node.expr, strict_sql=True)
    return node


# -- optimizer seam ---------------------------------------------------------------------


def _run_optimizer_passes(filters: list, projections: list, model: Any) -> tuple[list, list]:
    """Partition pruning, then inverse-relationship folding.

    Neither pass changes the nodes it is given; each returns new lists.
    """
    # The passes import the concept modules, which import the serializer's helpers.
    from tolvin_duckdb.optimizer.inverse import optimize_inverse_relationships
    from tolvin_duckdb.optimizer.partition import optimize_semantic_partitioning

    # The contradiction flag is not needed here: the pass has already appended
    # its always-false filter when every partition is ruled out.
    filters, _ = optimize_semantic_partitioning(filters, projections, model)
    filters, projections = optimize_inverse_relationships(filters, projections)
    return list(filters), list(projections)


# -- aggregate collection and grouping leaks ----------------------------------------------

_EQUALITY_SLOTS = ("expr", "exprs", "arg", "args", "left", "right", "_filters", "_per")
_MISSING = object()


def expressions_equal(a: Any, b: Any) -> bool:
    """Structural equality of two expression trees over their operand slots."""
    if a is b:
        return True
    if type(a) is not type(b):
        return False
    if isinstance(a, (bool, int, float, str)):
        return a == b
    if is_concept_like(a):
        return get_alias(a) == get_alias(b)
    if isinstance(a, PropertyReference):
        return get_alias(read_stored(a, "concept_ref")) == get_alias(
            read_stored(b, "concept_ref")
        ) and read_stored(a, "name") == read_stored(b, "name")
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(expressions_equal(x, y) for x, y in zip(a, b))
    for slot in _EQUALITY_SLOTS:
        left, right = read_stored(a, slot, _MISSING), read_stored(b, slot, _MISSING)
        if (left is _MISSING) != (right is _MISSING):
            return False
        if left is not _MISSING and not expressions_equal(left, right):
            return False
    return True


# The operand slots an aggregate search reads, in this order.
_SLOT_FIELDS = ("expr", "exprs", "arg", "args", "left", "right")


def _walk_slots(node: Any, visit: Callable[[Any], None]) -> None:
    # Variables and property references are leaves: no slot is read from them.
    if is_concept_like(node) or isinstance(node, PropertyReference):
        return
    for child in list(children(node, _SLOT_FIELDS)):
        visit(child)


def collect_all_aggs(node: Any, all_aggs: list) -> None:
    if node is None:
        return
    if is_kind(node, "AggregateExpression"):
        if not read_stored(node, "func"):
            collect_all_aggs(read_stored(node, "arg"), all_aggs)
        else:
            all_aggs.append(node)
        return
    if is_exact(node, "_CaseChain"):
        for arm in node.arms:
            collect_all_aggs(arm, all_aggs)
        return
    _walk_slots(node, lambda child: collect_all_aggs(child, all_aggs))


def _variables_of(nodes: Iterable[Any]) -> _OrderedVarSet:
    found = _OrderedVarSet()
    for node in nodes:
        extract_variables(node, found)
    return found


def _concept_aliases(variables: Iterable[Any]) -> set:
    return {get_alias(v) for v in variables if is_concept_like(v)}


def extract_outer_vars(node: Any, agg: Any, outer_vars: _OrderedVarSet) -> None:
    """Variables that the query uses outside the aggregate `agg`."""
    if node is None or node is agg:
        return
    if is_kind(node, "AggregateExpression"):
        for item in read_stored(node, "_per") or ():
            extract_variables(item, outer_vars)
        return
    if is_concept_like(node):
        outer_vars.add(node)
        return
    if isinstance(node, PropertyReference):
        extract_outer_vars(read_stored(node, "concept_ref"), agg, outer_vars)
        return
    for child in list(children(node, _SLOT_FIELDS)):
        extract_outer_vars(child, agg, outer_vars)


def _read_outside_aggregates(node: Any, found: _OrderedVarSet) -> None:
    """The concept variables the query reads outside every aggregate (as `extract_outer_vars`, no aggregate)."""
    if node is None or is_kind(node, "AggregateExpression"):
        return
    if is_concept_like(node):
        found.add(node)
        return
    if isinstance(node, PropertyReference):
        _read_outside_aggregates(read_stored(node, "concept_ref"), found)
        return
    for child in list(children(node, _SLOT_FIELDS)):
        _read_outside_aggregates(child, found)


def _leaked_grouping_pairs(all_aggs: list, filters: list, projections: list) -> set:
    """Grouping items of private filtered aggregates, which must not group the whole query.

    A grouping variable that the query also projects outside its aggregates never leaks: the query's
    rows are that variable's, so it groups them (grouped by the values read from it instead, two of its
    rows with equal values would pool their aggregates). Read only in the conditions, it only relates
    the aggregate to the query's rows."""
    leaked: set = set()
    read_outside = _OrderedVarSet()
    for node in projections:
        _read_outside_aggregates(node, read_outside)
    shown = _concept_aliases(read_outside)
    for agg in all_aggs:
        own_filters = read_stored(agg, "_filters") or ()
        if not own_filters:
            continue
        inner = _concept_aliases(_variables_of([agg.arg, *own_filters]))
        per = read_stored(agg, "_per") or ()
        inner -= {get_alias(item) for item in per if is_concept_like(item)}
        if not inner:
            continue
        outer_vars = _OrderedVarSet()
        for node in [*projections, *filters]:
            extract_outer_vars(node, agg, outer_vars)
        for other in all_aggs:
            if other is agg or expressions_equal(other, agg):
                continue
            for node in [other.arg, *(read_stored(other, "_filters") or ())]:
                extract_variables(node, outer_vars)
        if not inner - _concept_aliases(outer_vars):
            continue
        if not any(other is not agg and not expressions_equal(other, agg) for other in all_aggs):
            continue
        for item in per:
            if not (is_concept_like(item) and get_alias(item) in shown):
                leaked.add((id(agg), get_alias(item)))
    return leaked


# -- aggregate discovery and scalar marks --------------------------------------------------


def find_aggregates(
    node: Any, top_level_aggs: list, grouping_set: _OrderedVarSet, leaked: set
) -> None:
    if node is None:
        return
    if is_kind(node, "AggregateExpression"):
        if not read_stored(node, "func"):
            find_aggregates(read_stored(node, "arg"), top_level_aggs, grouping_set, leaked)
            return
        top_level_aggs.append(node)
        for item in read_stored(node, "_per") or ():
            if (id(node), get_alias(item)) not in leaked:
                grouping_set.add(item)
        return
    if is_exact(node, "_CaseChain"):
        for arm in node.arms:
            find_aggregates(arm, top_level_aggs, grouping_set, leaked)
        return
    if is_aggregate_or_window_shaped(node) or isinstance(node, PropertyReference):
        # Windows and ranks order within their own scope.
        return
    _walk_slots(node, lambda child: find_aggregates(child, top_level_aggs, grouping_set, leaked))


def _is_scalar_marked(
    agg: Any,
    grouping_set: _OrderedVarSet,
    projected_agg_ids: frozenset,
    projected_grouping_set: _OrderedVarSet,
) -> bool:
    if read_stored(agg, "_per") or ():
        return False
    if any(expressions_equal(agg.arg, item) for item in grouping_set):
        return False
    if id(agg) in projected_agg_ids:
        return bool(projected_grouping_set)
    return bool(grouping_set)


# -- variable collection --------------------------------------------------------------------


def _path_end_points(member: Any) -> list:
    if is_kind(member, "PathTraversal"):
        args = list(member.pattern.args)
        return [args[0], args[2]] if len(args) == 3 else []
    if is_kind(member, "RpqPathResult"):
        end = member.query.end
        return [end] if end is not None else []
    return []


def _own_variables(nodes: list, known: dict) -> dict:
    """Each node's variables (`_variables_of` of it alone), by node id; `known` keeps earlier answers."""
    for node in nodes:
        if id(node) not in known:
            known[id(node)] = list(_variables_of([node]))
    return known


def _connectivity_extras(nodes: list, known: dict) -> dict:
    """`_holds_connectivity_extras` of each node, by node id; `known` keeps earlier answers."""
    for node in nodes:
        if id(node) not in known:
            known[id(node)] = _holds_connectivity_extras(node)
    return known


def _collect_vars(
    filters: list, projections: list, own: Optional[dict] = None, extras: Optional[dict] = None
) -> _OrderedVarSet:
    if own is None:
        vars_set = _variables_of([*filters, *projections])
    else:
        # The same set: each node's walk is its own, so the whole is the union in node order.
        vars_set = _OrderedVarSet()
        for node in [*filters, *projections]:
            vars_set.update(own[id(node)])
    # A walk's node accessors and node references are columns of the walk: the walk is a
    # variable of the query (and brings its end points) even when no column of its own is used.
    holds_extras = _connectivity_extras([*filters, *projections], {} if extras is None else extras)
    for node in [*filters, *projections]:
        if holds_extras[id(node)]:
            vars_set.update(_path_traversals_in(node))
    while True:
        new_concepts = _OrderedVarSet()
        for member in vars_set:
            for end in _path_end_points(member):
                if end not in vars_set:
                    new_concepts.add(end)
        if not new_concepts:
            return vars_set
        vars_set.update(new_concepts)


def _lookup_field_filters(vars_set: _OrderedVarSet) -> list:
    appended = []
    for member in list(vars_set):
        if not is_kind(member, "ConceptReference"):
            continue
        fields = read_stored(member, "lookup_fields")
        if not fields:
            continue
        properties = read_stored(member.concept, "properties") or {}
        for field, value in fields.items():
            ref = PropertyReference(member, field, properties.get(field))
            appended.append(Expression(ref, "=", value))
    return appended


def _concepts_list(vars_set: _OrderedVarSet) -> list:
    return [v for v in vars_set if is_concept_like(v) or is_exact(v, "DataFrameWrapper")]


def _rpq_bound_concepts(vars_set: _OrderedVarSet) -> _OrderedVarSet:
    bound = _OrderedVarSet()
    for member in vars_set:
        bound.update(_path_end_points(member))
    return bound


# -- related-object collectors ---------------------------------------------------------------


def _walk(
    node: Any,
    visited: set,
    contribute: Callable[[Any], None],
    singles: tuple,
    sequences: tuple,
) -> None:
    if node is None or id(node) in visited:
        return
    visited.add(id(node))
    contribute(node)
    for attr in singles:
        _walk(read_stored(node, attr), visited, contribute, singles, sequences)
    for attr in sequences:
        for item in read_stored(node, attr) or ():
            if not isinstance(item, list):
                _walk(item, visited, contribute, singles, sequences)


def _collect_relationship_call_kwarg_concepts(
    node: Any, found: list, visited: Optional[set] = None
) -> None:
    def contribute(n: Any) -> None:
        if is_kind(n, "RelationshipCall"):
            kwargs = read_stored(n.rel, "kwargs") or {}
            found.extend(value for value in kwargs.values() if is_concept_like(value))

    _walk(node, set() if visited is None else visited, contribute,
          ("expr", "left", "right"), ("exprs", "args"))


def _path_traversals_in(
    node: Any, found: Optional[list] = None, visited: Optional[set] = None
) -> list:
    if found is None:
        found = []

    def contribute(n: Any) -> None:
        traversal = read_stored(n, "traversal")
        if traversal is not None:
            found.append(traversal)

    _walk(node, set() if visited is None else visited, contribute,
          ("expr", "left", "right", "concept_ref", "arg"), ("exprs", "args", "children"))
    return found


def _collect_values_exprs(node: Any, sol_index_groups: dict, visited: Optional[set] = None) -> None:
    def contribute(n: Any) -> None:
        if is_kind(n, "ProblemVariableValuesExpression"):
            sol_index_groups.setdefault(id(n.sol_index), []).append(n.left)

    _walk(node, set() if visited is None else visited, contribute,
          ("expr", "left", "right"), ("exprs", "args"))


def _holds_connectivity_extras(node: Any) -> bool:
    """Whether any of the three collectors above could find something under `node`.

    One walk over the widest of their attribute sets: what none of them can reach
    there, none of them finds, so a node without such parts skips all three walks.
    """
    found = []

    def contribute(n: Any) -> None:
        if found:
            return
        if read_stored(n, "traversal") is not None or is_kind(n, "ProblemVariableValuesExpression"):
            found.append(n)
        elif is_kind(n, "RelationshipCall") and (read_stored(n.rel, "kwargs") or {}):
            found.append(n)

    _walk(node, set(), contribute,
          ("expr", "left", "right", "concept_ref", "arg"), ("exprs", "args", "children"))
    return bool(found)


# -- concept connectivity check ----------------------------------------------------------------


def _display_name(entry: Any) -> str:
    target = entry.concept if is_kind(entry, "ConceptReference") else entry
    name = read_stored(target, "_concept_name")
    return name if isinstance(name, str) and name else str(get_alias(target))


def _top_level_primitive_names(node: Any, filters: list) -> list:
    """The typed variables that `node`, a top-level filter, equates with something else."""
    if not any(node is f for f in filters) or not isinstance(node, Expression) or node.op not in ("=", "=="):
        return []
    sides = [side for side in (node.left, node.right) if is_exact(side, "PrimitiveReference")]
    return [side.var_name for side in sides] if len(sides) == 1 else []


def _check_connectivity(
    filters: list,
    projections: list,
    concepts_list: list,
    rpq_bound_concepts: _OrderedVarSet,
    all_aggs: list,
    own_vars: dict,
    extras_known: Optional[dict] = None,
) -> None:
    """Refuse a query whose concept variables fall into unrelated groups (a silent cross product)."""

    def group_key(v: Any) -> Any:
        return get_alias(v)

    # `own_vars`: each expression's own variables, walked once for the whole serialisation.

    bare = [f for f in filters if is_concept_like(f)]
    bare_ids = {id(f) for f in bare}
    referenced_elsewhere = set()
    for node in [*(f for f in filters if id(f) not in bare_ids), *projections]:
        referenced_elsewhere |= {group_key(v) for v in own_vars[id(node)] if is_concept_like(v)}
    presence_only = {group_key(f) for f in bare} - referenced_elsewhere

    uncorrelated = set()
    for agg in all_aggs:
        if read_stored(agg, "_per") or ():
            continue
        variables = _variables_of([agg.arg, *(read_stored(agg, "_filters") or ())])
        uncorrelated |= {group_key(v) for v in variables if is_concept_like(v)}

    connected = {
        group_key(c)
        for c in concepts_list
        if is_kind(c, "ConceptReference") and read_stored(c, "relationship_path") is not None
    }
    connected |= {group_key(c) for c in rpq_bound_concepts if is_concept_like(c)}
    connected |= presence_only

    keys_by_concept = {id(c): group_key(c) for c in concepts_list}
    group_keys = {key for key in keys_by_concept.values() if key not in connected}
    parent: dict = {key: key for key in group_keys}

    def find(key: Any) -> Any:
        while parent[key] != key:
            parent[key] = parent[parent[key]]
            key = parent[key]
        return key

    def union(a: Any, b: Any) -> None:
        root_a, root_b = find(a), find(b)
        if root_a != root_b:
            parent[root_a] = root_b

    def edge_key(v: Any) -> Any:
        return keys_by_concept.get(id(v), ("aux", id(v)))

    # A walk is joined to its own end points, so an end point related to something else
    # relates the walk to it as well (two walks chained by a filter on one's end).
    for entry in concepts_list:
        ends = [group_key(end) for end in _path_end_points(entry) if is_concept_like(end)]
        if not ends:
            continue
        walk_key = edge_key(entry)
        for key in [walk_key, *ends]:
            parent.setdefault(key, key)
        for key in ends:
            union(walk_key, key)

    extras = _connectivity_extras([*filters, *projections], {} if extras_known is None else extras_known)
    for node in [*filters, *projections]:
        f_vars = _OrderedVarSet()
        f_vars.update(own_vars[id(node)])
        if extras[id(node)]:
            kwarg_concepts: list = []
            _collect_relationship_call_kwarg_concepts(node, kwarg_concepts)
            f_vars.update(kwarg_concepts)
            f_vars.update(_path_traversals_in(node))
        f_keys = list(dict.fromkeys(edge_key(v) for v in f_vars))
        # A typed variable equated with a column at the top of the filters relates everything equated
        # with it: x == D.id and b.age == x join b to D.
        f_keys += [("primitive", name) for name in _top_level_primitive_names(node, filters)]
        for key in f_keys:
            parent.setdefault(key, key)
        for key in f_keys[1:]:
            union(f_keys[0], key)

    for entry in concepts_list:
        base = read_stored(entry, "base_concept")
        if base is None:
            continue
        a, b = keys_by_concept.get(id(entry)), keys_by_concept.get(id(base))
        if a in group_keys and b in group_keys:
            union(a, b)

    sol_index_groups: dict = {}
    for node in [*filters, *projections]:
        if extras[id(node)]:
            _collect_values_exprs(node, sol_index_groups)
    for variables in sol_index_groups.values():
        kept = [keys_by_concept.get(id(v)) for v in variables]
        kept = [key for key in kept if key in group_keys]
        for key in kept[1:]:
            union(kept[0], key)

    members_by_root: dict = {}
    for key in group_keys:
        members_by_root.setdefault(find(key), set()).add(key)
    real_roots = [root for root, members in members_by_root.items() if not members <= uncorrelated]
    if len(real_roots) > 1:
        names = list(dict.fromkeys(_display_name(c) for c in concepts_list))
        raise ValueError("marlo: " + ", ".join(names) + _UNRELATED_SUFFIX)


# -- the serializer --------------------------------------------------------------------------


def _concept_reference_class() -> Any:
    from tolvin_duckdb.concept_helpers import ConceptReference

    return ConceptReference


def _entity_creation_filter(creation: Any) -> Expression:
    """An entity creation used as a filter: its key compared with the creation's value."""
    concept = creation._concept
    identify_by = read_stored(concept, "identify_by")
    key = next(iter(identify_by)) if identify_by else "id"
    value = creation._properties.get(key)
    reference = _concept_reference_class()(concept, concept._concept_name)
    return Expression(getattr(reference, key), "==", value)


def _option_records(filters: list) -> str:
    top = next((f for f in filters if is_exact(f, "TopExpression")), None)
    if top is None or (read_stored(top, "grouping") or ()):
        return ""
    records = []
    limit = read_stored(top, "limit")
    if limit is not None:
        if is_exact(limit, "Parameter"):
            text = sql_string_literal(f"__MARLO_PARAM_{limit.name}__")
        else:
            text = str(limit)
        records.append(f"[5,limit,{_raw(text)}]")
    records.append(f"[5,limit_kind,{_raw(read_stored(top, 'kind', 'top'))}]")
    for item in read_stored(top, "sort_keys") or ():
        expr = read_stored(item, "expr", item)
        direction = read_stored(item, "direction", "DESC")
        records.append(f"[6,sort_key_{_raw(direction)},,{serialize_node(expr)}]")
    return f"[16,,,{''.join(records)}]"


def _serialize_union(query: Any) -> str:
    projections = "".join(serialize_node(p) for p in (read_stored(query, "projections") or ()))
    projections_record = f"[10,,,{projections}]" if projections else ""
    members = "".join(serialize_query(member) for member in query.queries)
    set_op = read_stored(query, "set_op", "UNION")
    return f"[17,,{escape(set_op)},{projections_record}{members}]"


# Off while a plan-cache key is taken: the key only names a plan, and the compile
# that makes the plan serialises again with the refusal on.
_REFUSES_DISCONNECTED: contextvars.ContextVar[bool] = contextvars.ContextVar(
    "refuses_disconnected", default=True
)


@contextlib.contextmanager
def taking_key() -> Iterator[None]:
    """Within it, `serialize_query` does not refuse a query of unrelated concept groups.

    Every query the refusal lets through gets the same text; a refused one gets a
    text instead of the error, which its compile raises when the key misses.
    """
    token = _REFUSES_DISCONNECTED.set(False)
    try:
        yield
    finally:
        _REFUSES_DISCONNECTED.reset(token)


def serialize_query_for_key(query: Any) -> str:
    """The AST text of `query` for its plan-cache key (see `taking_key`)."""
    with taking_key():
        return serialize_query(query)


def serialize_query(query: Any) -> str:
    """The AST text of a `Query` (a QUERY record) or a `UnionQuery` (a UNION_QUERY record)."""
    with zoned_literal_scope(read_stored(query, "model")):
        return _serialize_query(query)


def _serialize_query(query: Any) -> str:
    if is_kind(query, "UnionQuery"):
        return _serialize_union(query)

    filters = [
        _entity_creation_filter(f) if is_kind(f, "EntityCreation") else f for f in query.filters
    ]
    projections = list(query.projections)
    filters, projections = _run_optimizer_passes(filters, projections, read_stored(query, "model"))
    refuse_nested_top_filters(filters, projections)
    shape = QueryShape(filters, projections)
    refuse_unsound_grouped_shapes(shape)

    all_aggs = shape.all_aggs
    leaked = _leaked_grouping_pairs(all_aggs, filters, projections)

    grouping_set = _OrderedVarSet()
    top_level_aggs: list = []
    projected_agg_ids: frozenset = frozenset()
    # The aggregate search stops wherever the collection above stops and more: where that
    # found no aggregate, it finds none either.
    if all_aggs:
        for node in projections:
            find_aggregates(node, top_level_aggs, grouping_set, leaked)
        projected_agg_ids = frozenset(id(a) for a in top_level_aggs)
        # Projected aggregates decide the query's groups (their keys; none: one group of all rows). Then
        # a keyed aggregate that only a condition reads is a value per row of the query, taken at its own
        # keys (`max(e.age).per(e) > 30` keeps the employees it holds for, under whatever groups the
        # projections make).
        levels = _OrderedVarSet() if top_level_aggs else grouping_set
        for node in filters:
            find_aggregates(node, top_level_aggs, levels, leaked)
        if levels is not grouping_set and not all(
            is_concept_like(item) or isinstance(item, PropertyReference) for item in levels
        ):
            grouping_set.update(levels)
    projected_grouping_set = _OrderedVarSet()
    for agg in top_level_aggs:
        if id(agg) in projected_agg_ids:
            projected_grouping_set.update(read_stored(agg, "_per") or ())
    scalar_agg_ids = frozenset(
        id(a)
        for a in top_level_aggs
        if _is_scalar_marked(a, grouping_set, projected_agg_ids, projected_grouping_set)
    )

    own_grouping = read_stored(query, "grouping")
    grouping = list(own_grouping) if own_grouping else []
    is_rollup = bool(read_stored(query, "_is_rollup", False))
    if grouping_set:
        if is_rollup:
            raise ValueError(_ROLLUP_MESSAGE)
        grouping = list(grouping_set)
    if grouping and not is_rollup:
        refuse_windows_over_finer_figures(shape, grouping)
        refuse_row_windows_on_threshold_groups(shape, grouping)

    own_vars = _own_variables([*filters, *projections], {})
    # Which nodes hold walks, kwargs concepts or solution values: asked once per node here.
    extras: dict = {}
    vars_set = _collect_vars(filters, projections, own_vars, extras)
    lookup_filters = _lookup_field_filters(vars_set)
    if lookup_filters:
        # Only new filters can bring in new variables; a second walk over the
        # same nodes would find the same ones in the same order.
        filters = filters + lookup_filters
        vars_set = _collect_vars(filters, projections, _own_variables(lookup_filters, own_vars), extras)
    concepts_list = _concepts_list(vars_set)
    rpq_bound_concepts = _rpq_bound_concepts(vars_set)

    if not vars_set and any(agg.arg is None for agg in all_aggs):
        raise ValueError(_NO_CONCEPT_MESSAGE)
    has_false_filter = any(f is False for f in filters)
    if (
        len(concepts_list) >= 2
        and not has_false_filter
        and not read_stored(query, "_allow_cross_join", False)
    ):
        if _REFUSES_DISCONNECTED.get():
            _check_connectivity(
                filters, projections, concepts_list, rpq_bound_concepts, all_aggs, own_vars, extras
            )

    with scalar_agg_scope(scalar_agg_ids):
        parts = [
            f"[10,,,{''.join(serialize_node(p) for p in projections)}]",
            "[11,,,"
            + "".join(serialize_node(_apply_presence_semantics(f)) for f in _scoped_negations(filters, projections))
            + "]",
            f"[12,{'rollup' if is_rollup else ''},,{''.join(serialize_node(g) for g in grouping)}]",
            f"[13,,,{''.join(serialize_node(c) for c in concepts_list)}]",
            "[15,,,"
            + "".join(
                f"[5,{escape(name)},{escape(sql)}]"
                for name, sql in (read_stored(query, "_graph_ctes") or {}).items()
            )
            + "]",
            _option_records(filters),
        ]
    return "[9,,," + "".join(parts) + "]"


__all__ = ["serialize_query", "expressions_equal"]
