"""Magic Sets: narrow a query-driven rule evaluation to the entities that matter.

When a query binds a concept's identity to literals, the rules that compute a
property of that concept only need the bound entities and whatever can reach
them through the rules' relations. That set (the magic set) is computed inside
DuckDB into a one-column table, a concept is declared over that table, and each
defining rule gets a filter joining its head variable to the concept, so the
engine's fixpoint runs over the magic set instead of the whole concept.
`cleanup_magic_sets` takes tables, concepts and filters away again afterwards.

Nothing is kept here between calls: the names depend only on the concept and
property names, so a later evaluation finds and reuses what an interrupted one
left behind.
"""
from __future__ import annotations

from typing import Any, Iterator

from tolvin_duckdb.compiler.utils import is_kind, read_stored
from tolvin_duckdb.expression import (
    Expression,
    NegatedExpression,
    PropertyReference,
    PropertyReferenceCall,
    has_three_ends,
)
from tolvin_duckdb.loader_helpers import quote_identifier as _q
from tolvin_duckdb.locked_fetch import fetch_all

# A long chain of edges must not keep an evaluation busy for ever: what 100
# passes reached is used, silently.
_MAX_GROWTH_PASSES = 100

_BACKWARD = "backward"
_FORWARD = "forward"
_EQUALITY_OPS = ("=", "==")
_MISSING = object()


# --- rule inspection ----------------------------------------------------------------------


def _has(node: Any, name: str) -> bool:
    return read_stored(node, name, _MISSING) is not _MISSING


def _is_one_of(item: Any, refs: list) -> bool:
    # Variables compare by identity: == on a reference builds a filter node.
    return any(item is ref for ref in refs)


def _head_concept_refs(rule: Any) -> list:
    """The variables that the rule's property heads are written against, in head order."""
    refs = []
    for consequence in rule.consequences:
        prop_ref = read_stored(consequence, "prop_ref", _MISSING)
        if prop_ref is _MISSING:
            continue
        refs.append(read_stored(prop_ref, "concept_ref"))
    return refs


def _walk_relation_calls(node: Any, relation: Any) -> Iterator[tuple]:
    if node is None:
        return
    if isinstance(node, PropertyReferenceCall):
        prop_ref = node.prop_ref
        if read_stored(prop_ref, "prop_obj") is relation:
            yield read_stored(prop_ref, "concept_ref"), node.target
        return
    if is_kind(node, "RelationshipCall"):
        # The direct form rel(a, b) states the same edge as a.rel(b).
        args = list(read_stored(node, "args") or ())
        if read_stored(node, "rel") is relation and len(args) >= 2:
            # A link of three concepts keeps its target last; the bridge's ends are source and target.
            yield args[0], args[2] if len(args) == 3 and has_three_ends(relation) else args[1]
        return
    if isinstance(node, NegatedExpression):
        yield from _walk_relation_calls(node.expr, relation)
        return
    if isinstance(node, Expression):
        yield from _walk_relation_calls(node.left, relation)
        yield from _walk_relation_calls(node.right, relation)


def _relationship_call_endpoints(rule: Any, relation: Any) -> Iterator[tuple]:
    """(source, target) of every call of `relation` in the rule's filters, depth first."""
    for item in rule.query.filters:
        yield from _walk_relation_calls(item, relation)


def _magic_directions_for(rule: Any, relation: Any) -> set:
    """Which way growth walks `relation`'s table to reach what feeds the rule's heads."""
    heads = _head_concept_refs(rule)
    directions: set = set()
    for source, target in _relationship_call_endpoints(rule, relation):
        if _is_one_of(target, heads):
            directions.add(_BACKWARD)
        if _is_one_of(source, heads):
            directions.add(_FORWARD)
    return directions or {_BACKWARD}


def _identity_col_name(concept_ref: Any) -> str:
    concept = read_stored(concept_ref, "concept")
    scheme = concept.get_identity_scheme()
    key = next(iter(scheme)) if scheme else "id"
    prop = (read_stored(concept, "properties") or {}).get(key)
    column = read_stored(prop, "column_name") if prop is not None else None
    return column if column else key


def _col_name(prop_ref: Any) -> str:
    prop = read_stored(prop_ref, "prop_obj")
    column = read_stored(prop, "column_name") if prop is not None else None
    return column if column else read_stored(prop_ref, "name")


def _concept_name_of(prop_ref: Any) -> Any:
    concept = read_stored(read_stored(prop_ref, "concept_ref"), "concept")
    return read_stored(concept, "_concept_name") if concept is not None else None


def _equality_edge_growth_specs(rule: Any, concept_name: str) -> list:
    """(table, grow column, filter column) for each top-level `a.ptr == head.id` between rows of one concept.

    Such a natural-key edge has no relation behind it, so it never shows among
    the rule's body properties; the filters are read directly.
    """
    heads = _head_concept_refs(rule)
    specs = []
    for item in rule.query.filters:
        if not isinstance(item, Expression) or item.op not in _EQUALITY_OPS:
            continue
        left, right = item.left, item.right
        if not (isinstance(left, PropertyReference) and isinstance(right, PropertyReference)):
            continue
        if read_stored(left, "concept_ref") is read_stored(right, "concept_ref"):
            continue
        for pointer, target in ((left, right), (right, left)):
            target_ref = read_stored(target, "concept_ref")
            if not _is_one_of(target_ref, heads):
                continue
            if _concept_name_of(pointer) != concept_name or _concept_name_of(target) != concept_name:
                continue
            if read_stored(target, "name") != _identity_col_name(target_ref):
                continue
            pointer_ref = read_stored(pointer, "concept_ref")
            specs.append(
                (
                    read_stored(read_stored(pointer_ref, "concept"), "table_name"),
                    _identity_col_name(pointer_ref),
                    _col_name(pointer),
                )
            )
    return specs


# --- statements -----------------------------------------------------------------------------


def _relation_growth_sql(magic: str, edge_table: Any, direction: str) -> str:
    grow, match = ("source_id", "target_id") if direction == _BACKWARD else ("target_id", "source_id")
    return (
        "INSERT INTO " + _q(magic) + " (id) SELECT DISTINCT " + grow + " FROM " + _q(edge_table)
        + " WHERE " + match + " IN (SELECT id FROM " + _q(magic) + ") EXCEPT SELECT id FROM "
        + _q(magic)
    )


def _equality_growth_sql(magic: str, table: Any, grow: Any, pointer: Any) -> str:
    return (
        "INSERT INTO " + _q(magic) + " (id) SELECT DISTINCT " + _q(grow) + " FROM " + _q(table)
        + " WHERE " + _q(pointer) + " IN (SELECT id FROM " + _q(magic) + ") EXCEPT SELECT id FROM "
        + _q(magic)
    )


def _count(model: Any, magic: str) -> Any:
    return fetch_all(model.con, "SELECT COUNT(*) FROM " + _q(magic))[0][0]


def _grow_magic_set(model: Any, magic: str, statement: str) -> bool:
    """Run one growth statement; True when the magic table got bigger.

    A relation whose table lacks the fixed key columns (or has no table) just
    adds nothing, so every failure here counts as no growth.
    """
    try:
        before = _count(model, magic)
        model.con.execute(statement)
        after = _count(model, magic)
        return after > before
    except Exception:
        return False


# --- the rewrite --------------------------------------------------------------------------------


def _is_relation(prop: Any) -> bool:
    return is_kind(prop, "Relationship") or bool(getattr(prop, "is_concept_to_concept", False))


def _grow(model: Any, magic: str, concept_name: str, scc_rules: list) -> None:
    from tolvin_duckdb.compiler.datalog_helpers import get_dest_table

    for _ in range(_MAX_GROWTH_PASSES):
        added = False
        for rule in scc_rules:
            for body_prop, _kind in rule.body_properties:
                if not _is_relation(body_prop):
                    continue
                edge_table = get_dest_table(model, body_prop)
                # Fixed order, so both statements of a two-way relation run alike every time.
                for direction in sorted(_magic_directions_for(rule, body_prop)):
                    statement = _relation_growth_sql(magic, edge_table, direction)
                    if _grow_magic_set(model, magic, statement):
                        added = True
            for table, grow, pointer in _equality_edge_growth_specs(rule, concept_name):
                if _grow_magic_set(model, magic, _equality_growth_sql(magic, table, grow, pointer)):
                    added = True
        if not added:
            return


def _head_variable_for(rule: Any, prop: Any) -> Any:
    for consequence in rule.consequences:
        prop_ref = read_stored(consequence, "prop_ref", _MISSING)
        if prop_ref is _MISSING:
            continue
        # Declarations are compared by identity: their == builds filters.
        if read_stored(prop_ref, "prop_obj") is prop:
            return read_stored(prop_ref, "concept_ref")
    return _MISSING


def _inject(magic_concept: Any, prop: Any, scc_rules: list, injected: list) -> None:
    for rule in scc_rules:
        head = _head_variable_for(rule, prop)
        if head is _MISSING:
            continue
        magic_ref = magic_concept.ref("magic_ref_" + str(id(rule)))
        condition = Expression(magic_ref.id, "==", head.id)
        rule.query.filters.append(condition)
        injected.append((rule, condition))


def _rewrite_property(
    model: Any,
    prop: Any,
    scc_rules: list,
    bound_constants: Any,
    tables: list,
    concepts: list,
    injected: list,
) -> None:
    concept_name = getattr(prop, "source_concept_name", None)
    if not concept_name or concept_name not in bound_constants:
        return
    prop_name = prop.name
    magic = "magic_" + str(concept_name) + "_" + str(prop_name) + "_temp"
    con = model.con
    con.execute("CREATE TABLE IF NOT EXISTS " + _q(magic) + " (id VARCHAR PRIMARY KEY)")
    # Listed at once, so that a failure further on still drops it.
    tables.append(magic)
    con.execute("DELETE FROM " + _q(magic))
    for value in bound_constants[concept_name]:
        con.execute("INSERT INTO " + _q(magic) + " (id) VALUES (?)", [str(value)])

    from tolvin_duckdb.types import String

    magic_name = "Magic_" + str(concept_name) + "_" + str(prop_name)
    if magic_name in model._concepts:
        # The declaration hands back a registered concept of the same name
        # instead of making a new one over a fresh table.
        del model._concepts[magic_name]
    magic_concept = model.Concept(magic_name, identify_by={"id": String})
    concepts.append(magic_name)
    own_table = getattr(magic_concept, "table_name", None)
    magic_concept.table_name = magic
    # Drop the declaration's table only when the declaration made it: a table
    # of that name that was already there belongs to someone else.
    if own_table and own_table != magic and not getattr(magic_concept, "_table_pre_existed", False):
        tables.append(own_table)

    _grow(model, magic, concept_name, scc_rules)
    _inject(magic_concept, prop, scc_rules, injected)


def apply_magic_sets(model: Any, scc_props: Any, scc_rules: Any, bound_constants: Any) -> tuple:
    """Rewrite one component's rules for the bound identities.

    Returns (magic tables to drop, magic concept names, (rule, filter) pairs),
    each in order of creation. A rewrite that fails part-way is undone before
    the error propagates, since the caller never sees the lists in that case.
    """
    tables: list = []
    concepts: list = []
    injected: list = []
    rules = list(scc_rules)
    try:
        for prop in scc_props:
            _rewrite_property(model, prop, rules, bound_constants, tables, concepts, injected)
    except BaseException:
        try:
            cleanup_magic_sets(model, tables, concepts, injected)
        except Exception:
            pass
        raise
    return tables, concepts, injected


def cleanup_magic_sets(
    model: Any, magic_tbls_to_cleanup: Any, magic_concepts_to_cleanup: Any, injected_filters: Any
) -> None:
    """Undo exactly what the lists name; what is already gone is passed over."""
    for rule, condition in injected_filters:
        filters = rule.query.filters
        for position, item in enumerate(filters):
            if item is condition:
                del filters[position]
                break
    concepts = model._concepts
    for name in magic_concepts_to_cleanup:
        if name in concepts:
            del concepts[name]
    for table in magic_tbls_to_cleanup:
        try:
            model.con.execute("DROP TABLE " + _q(table))
        except Exception:
            pass


__all__ = ["apply_magic_sets", "cleanup_magic_sets"]
