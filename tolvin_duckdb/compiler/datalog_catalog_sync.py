"""Registering the model's Datalog rules with the extension, one envelope per rule.

Every full catalog synchronisation starts from an empty native catalog, so all
rules are registered again each time. A rule is registered from copies of its
body and heads, normalised in a fixed order before serialisation:

1. property facts are merged into the entity creation they belong to;
2. primitive variables bound in the body are substituted (`unify_rule_primitives`);
3. lookup conditions of head references move into the body (`hoist_consequence_lookups`);
4. traversal caches are emptied and head variables reached through a
   relationship traversal are written as plain variables, their traversal
   appended to the body as a bare variable filter.

The envelope is "[22,<name>,," + heads + body QUERY + optional semiring "]".
A rule that cannot be copied, serialised or accepted is reported on standard
output and left out; the synchronisation carries on, and the evaluation that
follows raises the refusal (see `datalog_refusals`).
"""
from __future__ import annotations

from typing import Any, Callable, Iterable

from tolvin_duckdb.catalog_batch import chunks, emit
from tolvin_duckdb.compiler.ast_clone import clone_expression
from tolvin_duckdb.compiler.ast_serializer import ParameterMarkText, escape, serialize_node, zoned_literal_scope
from tolvin_duckdb.compiler.ast_serializer_query import serialize_query
from tolvin_duckdb.compiler.datalog_fact_rows import group_fact_rules, note_registered_names, write_fact_tables
from tolvin_duckdb.compiler.datalog_refusals import record_registration
from tolvin_duckdb.compiler.utils import extract_variables, is_kind, read_stored
from tolvin_duckdb.concept_helpers import ConceptReference
from tolvin_duckdb.expression import Expression, PropertyReference, children
from tolvin_duckdb.query_values import UnmeantValue
from tolvin_duckdb.recorded_fact_storage import registered_rules
from tolvin_duckdb.zoned_columns import ZonedColumnError

_MISSING = object()
_EQUALITY_OPS = ("=", "==")


def _field(node: Any, name: str) -> Any:
    # Stored fields only: probing a reference dynamically would build traversals
    # (or, on a concept reference, answer with a property of that name).
    return read_stored(node, name, _MISSING)


def _is_concept_like(node: Any) -> bool:
    return is_kind(node, "ConceptReference", "Concept")


def _items_one_level(values: Iterable[Any]) -> Iterable[Any]:
    for value in values:
        if isinstance(value, list):
            yield from value
        else:
            yield value


# --- traversal state of references ------------------------------------------------------


def _walk_concept_references(node: Any, visit: Callable[[Any], None]) -> None:
    """Hand every concept reference reachable from `node` to `visit`, depth first.

    Only the first of the fields below that a node has is followed, so a query
    is walked through its filters alone and a property call through its target
    alone (its subject reference keeps its state).
    """
    if node is None:
        return
    if is_kind(node, "ConceptReference"):
        visit(node)
        return
    if is_kind(node, "Concept"):
        return
    filters = _field(node, "filters")
    if filters is not _MISSING:
        for item in filters:
            _walk_concept_references(item, visit)
        return
    projections = _field(node, "projections")
    if projections is not _MISSING:
        for item in projections:
            _walk_concept_references(item, visit)
        return
    left = _field(node, "left")
    if left is not _MISSING:
        _walk_concept_references(left, visit)
        _walk_concept_references(node.right, visit)
        return
    args = _field(node, "args")
    if args is not _MISSING:
        for item in _items_one_level(args):
            _walk_concept_references(item, visit)
        return
    children = _field(node, "children")
    if children is not _MISSING:
        for item in children:
            _walk_concept_references(item, visit)
        return
    for name in ("concept_ref", "target", "prop_ref"):
        value = _field(node, name)
        if value is not _MISSING:
            _walk_concept_references(value, visit)
            return


def _clear_traversed_targets(ref: Any) -> None:
    targets = _field(ref, "_traversed_targets")
    if targets is _MISSING:
        return
    try:
        # Emptied in place: copies made by the cloner share this very dictionary.
        targets.clear()
    except Exception:
        pass


def clear_traversed_targets_only(node: Any) -> None:
    """Empty the traversal cache of every reference reached in `node`."""
    _walk_concept_references(node, _clear_traversed_targets)


def clean_query_concept_references(node: Any) -> None:
    """Drop the relationship path and empty the traversal cache of every reference reached in `node`."""

    def visit(ref: Any) -> None:
        ref.relationship_path = None
        _clear_traversed_targets(ref)

    _walk_concept_references(node, visit)


# --- lookups of head references move into the body -----------------------------------------------


_HOIST_FIELDS = ("left", "right", "expr", "exprs", "arg", "args", "prop_ref", "target")


def hoist_consequence_lookups(node: Any, body_filters: list) -> None:
    """Turn the lookup conditions of head references into body filters.

    The head serialisation never writes a reference's lookup map, while the body
    serialisation would; moving the conditions into the body keeps them, and
    the emptied map keeps the body from adding them a second time.
    """
    if node is None:
        return
    if is_kind(node, "ConceptReference"):
        lookups = _field(node, "lookup_fields")
        if lookups is _MISSING or not lookups:
            return
        properties = read_stored(read_stored(node, "concept"), "properties") or {}
        for name, value in lookups.items():
            left = PropertyReference(node, name, properties.get(name))
            body_filters.append(Expression(left, "=", value))
        node.lookup_fields = {}
        return
    if isinstance(node, PropertyReference):
        hoist_consequence_lookups(read_stored(node, "concept_ref"), body_filters)
        return
    if is_kind(node, "Concept"):
        return
    if is_kind(node, "EntityCreation"):
        # A lookup given as a field value (a link to an existing entity) names that entity in the body. Entity
        # creations are the rule's own objects, not copies: the lookup is hoisted from a copy, so the rule keeps
        # its condition for the next registration (emptied, the link would match every entity of the concept).
        for value in list(node._properties.values()):
            hoist_consequence_lookups(clone_expression(value), body_filters)
        return
    for child in children(node, _HOIST_FIELDS):
        # A tuple target (a multi-argument relation call) is a leaf.
        if not isinstance(child, tuple):
            hoist_consequence_lookups(child, body_filters)


# --- primitive variables bound in the body ------------------------------------------------------


_SORT_KEY_EXPR_CLASSES = (
    "RankExpression",
    "TopExpression",
    "CumsumExpression",
    "CumulativeExpression",
    "LagLeadExpression",
    "ValueWindowExpression",
)
_GROUPING_EXPR_CLASSES = _SORT_KEY_EXPR_CLASSES + ("WindowAggExpression",)


def _record_binding(prim_map: dict, left: Any, right: Any) -> None:
    left_is_var = type(left).__name__ == "PrimitiveReference"
    right_is_var = type(right).__name__ == "PrimitiveReference"
    if left_is_var and not right_is_var:
        prim_map[left.var_name] = right
    elif right_is_var and not left_is_var:
        prim_map[right.var_name] = left
    # Two variables, or none: an equality between variables binds neither.


def scan_for_mappings(node: Any, prim_map: dict) -> None:
    """Record in `prim_map` the variable bindings found in `node`; the last one per name wins."""
    if node is None:
        return
    if type(node).__name__ == "PropertyReferenceCall":
        prop = read_stored(node.prop_ref, "prop_obj")
        if not getattr(prop, "is_concept_to_concept", False):
            _record_binding(prim_map, node.prop_ref, node.target)
        return
    if isinstance(node, Expression):
        if node.op in _EQUALITY_OPS:
            _record_binding(prim_map, node.left, node.right)
        else:
            scan_for_mappings(node.left, prim_map)
            scan_for_mappings(node.right, prim_map)
        return
    if isinstance(node, PropertyReference) or _is_concept_like(node):
        return
    for name in ("expr", "exprs", "arg", "args"):
        value = _field(node, name)
        if value is _MISSING:
            continue
        if name == "exprs":
            for item in value:
                scan_for_mappings(item, prim_map)
        elif name == "args":
            for item in _items_one_level(value):
                scan_for_mappings(item, prim_map)
        else:
            scan_for_mappings(value, prim_map)
        return


def clone_node(node: Any) -> Any:
    """A copy of a bound node for one place of use; kinds not listed here are shared."""
    if node is None:
        return None
    name = type(node).__name__
    if name == "PrimitiveReference":
        return type(node)(node.type_obj, node.var_name)
    if name == "PropertyReference":
        concept_ref = read_stored(node, "concept_ref")
        copy = type(node)(concept_ref, read_stored(node, "name"), read_stored(node, "prop_obj"))
        path = read_stored(node, "relationship_path")
        if path is None:
            path = read_stored(concept_ref, "relationship_path")
        if path is not None:
            copy.relationship_path = path
        return copy
    if name == "PropertyReferenceCall":
        target = node.target
        if isinstance(target, tuple):
            target = tuple(clone_node(item) for item in target)
        else:
            target = clone_node(target)
        return type(node)(clone_node(node.prop_ref), target)
    if name == "Expression":
        return type(node)(clone_node(node.left), node.op, clone_node(node.right))
    return node


def replace_node(node: Any, prim_map: dict) -> Any:
    """Rewrite `node` in place with bound variables replaced; returns what takes its place."""
    if node is None:
        return None
    name = type(node).__name__
    if name == "PrimitiveReference":
        if node.var_name in prim_map:
            # One level deep: the copy is not rewritten again.
            return clone_node(prim_map[node.var_name])
    elif name == "PropertyReferenceCall":
        target = node.target
        if isinstance(target, tuple):
            node.target = tuple(replace_node(item, prim_map) for item in target)
        else:
            node.target = replace_node(target, prim_map)
        node.prop_ref = replace_node(node.prop_ref, prim_map)
    elif isinstance(node, Expression):
        node.left = replace_node(node.left, prim_map)
        node.right = replace_node(node.right, prim_map)
    elif isinstance(node, PropertyReference):
        return node
    elif name == "EntityCreation":
        node._properties = {
            key: replace_node(value, prim_map) for key, value in node._properties.items()
        }
        return node
    elif not _is_concept_like(node):
        _replace_first_field(node, prim_map)

    if name in _SORT_KEY_EXPR_CLASSES:
        keys = []
        for key in node.sort_keys:
            if type(key).__name__ == "SortKey":
                key.expr = replace_node(key.expr, prim_map)
                keys.append(key)
            else:
                keys.append(replace_node(key, prim_map))
        node.sort_keys = keys
    if name in _GROUPING_EXPR_CLASSES:
        node.grouping = [replace_node(item, prim_map) for item in node.grouping]
    return node


def _replace_first_field(node: Any, prim_map: dict) -> None:
    for name in ("expr", "exprs", "arg", "args"):
        value = _field(node, name)
        if value is _MISSING:
            continue
        if name == "exprs":
            node.exprs = [replace_node(item, prim_map) for item in value]
        elif name == "args":
            node.args = [
                [replace_node(item, prim_map) for item in arg]
                if isinstance(arg, list)
                else replace_node(arg, prim_map)
                for arg in value
            ]
        else:
            setattr(node, name, replace_node(value, prim_map))
        return


def unify_rule_primitives(q: Any, consequences: list) -> list:
    """Substitute body-bound primitive variables in the body filters and the heads.

    Works on the caller's copies: `q.filters` may be replaced by a new list and
    nodes are rewritten in place. Returns `consequences` itself when nothing is
    bound, else a new list of the rewritten heads.
    """
    prim_map: dict = {}
    for item in q.filters:
        scan_for_mappings(item, prim_map)
    if not prim_map:
        return consequences
    q.filters = [replace_node(item, prim_map) for item in q.filters]
    return [replace_node(head, prim_map) for head in consequences]


# --- the envelope -----------------------------------------------------------------------------


def _encode(text: Any) -> str:
    # Unlike the serializer's escaping, a missing or non-text value here is a
    # broken rule or semiring, not an empty field.
    if not isinstance(text, str):
        raise TypeError("expected text, got " + type(text).__name__ + ": " + repr(text))
    return escape(text)


def registered_rule_name(rule: Any) -> Any:
    """The name a rule is registered (and reported by the extension) under."""
    own = getattr(rule, "name", _MISSING)
    if own is not _MISSING:
        return own
    return "rule_" + str(id(rule))


def _semiring_field(semiring: Any, name: str, default: Any) -> Any:
    return getattr(semiring, name, default)


def semiring_node(semiring: Any) -> str:
    """The kind-24 record of a semiring; fields a semiring object lacks take fixed defaults."""
    name = _semiring_field(semiring, "name", _MISSING)
    if name is _MISSING:
        name = str(semiring)
    if not isinstance(name, str):
        raise TypeError("semiring name must be text, got " + type(name).__name__)
    zero_of = getattr(semiring, "get_sql_zero", None)
    zero = zero_of() if zero_of is not None else ""
    p_stable = _semiring_field(semiring, "p_stable", None)
    absorptive = "1" if _semiring_field(semiring, "absorptive", False) else "0"
    return (
        "[24," + _encode(name.lower()) + "," + _encode(_semiring_field(semiring, "add_op", "MIN"))
        + ",[6," + _encode(_semiring_field(semiring, "mult_op", "+")) + ","
        + _encode(_semiring_field(semiring, "weight_prop", "weight"))
        + "][5,zero_literal," + _encode(zero)
        + "][5,p_stable," + _encode("" if p_stable is None else str(p_stable))
        + "][5,absorptive," + absorptive + "]]"
    )


def _head_semiring(heads: list) -> Any:
    for head in heads:
        prop_ref = _field(head, "prop_ref")
        if prop_ref is _MISSING:
            continue
        prop = _field(prop_ref, "prop_obj")
        if prop is _MISSING:
            continue
        semiring = getattr(prop, "semiring", None)
        if semiring is not None:
            return semiring
    return None


def _merge_property_facts(heads: list) -> list:
    merged = []
    for head in heads:
        if type(head).__name__ == "PropertyFact" and any(
            head.entity_creation is other for other in heads
        ):
            # Entity creations are not copied: this lands on the rule's own one.
            head.entity_creation._properties[head.property_name] = head.value
            continue
        merged.append(head)
    return merged


class _IdentitySet:
    """Insertion-ordered set by identity, so the traversal filters come out in a fixed order."""

    def __init__(self) -> None:
        self._items: dict[int, Any] = {}

    def add(self, item: Any) -> None:
        self._items.setdefault(id(item), item)

    def __iter__(self):
        return iter(list(self._items.values()))


def _head_traversals(heads: list, body_filters: list) -> list:
    pairs = []
    for head in heads:
        variables = _IdentitySet()
        extract_variables(head, variables)
        for variable in variables:
            if not isinstance(variable, ConceptReference):
                continue
            path = read_stored(variable, "relationship_path")
            if path is None or any(variable is item for item in body_filters):
                continue
            pairs.append((variable, path))
    return pairs


def build_rule_envelope(rule: Any) -> str:
    """The kind-22 text of one rule, built from normalised copies of its body and heads."""
    body = clone_expression(rule.query)
    heads = [clone_expression(head) for head in rule.consequences]
    heads = _merge_property_facts(heads)
    heads = unify_rule_primitives(body, heads)
    for head in heads:
        hoist_consequence_lookups(head, body.filters)
    clear_traversed_targets_only(body)

    traversals = _head_traversals(heads, body.filters)
    for head in heads:
        clean_query_concept_references(head)
    with zoned_literal_scope(read_stored(body, "model")):
        head_text = "".join(serialize_node(head) for head in heads)
    # The heads are written as plain variables; the body binds them through
    # the traversal that reached them.
    for variable, path in traversals:
        variable.relationship_path = path
        body.filters.append(variable)
    body._allow_cross_join = True
    body_text = serialize_query(body)

    semiring = _head_semiring(heads)
    semiring_text = "" if semiring is None else semiring_node(semiring)
    name = _encode(registered_rule_name(rule))
    return "[22," + name + ",," + head_text + body_text + semiring_text + "]"


def _fivm_served_ids(model: Any) -> set:
    from tolvin_duckdb.compiler.datalog_fivm_bridge import get_fivm_eligible_relations

    return {id(member) for member in get_fivm_eligible_relations(model)}


def _rule_label(rule: Any) -> str:
    own = getattr(rule, "name", _MISSING)
    return str(rule) if own is _MISSING else str(own)


def _envelope_entry(rule: Any) -> tuple:
    try:
        return (rule, registered_rule_name(rule), build_rule_envelope(rule), None)
    except (ZonedColumnError, ParameterMarkText, UnmeantValue):
        # Left out, the rule would leave its facts out of every answer without an error.
        raise
    except Exception as exc:
        return (rule, None, None, exc)


def _register_entries(model: Any, entries: list) -> list:
    """Register the entries that have an envelope in one statement; each entry's error (its own, or the
    engine's refusal), or None."""
    rows = [(name, envelope) for _, name, envelope, error in entries if error is None]
    refused = {
        id(row): exc
        for chunk in chunks(rows)
        for _, row, exc in emit(model.con, "marlo_register_datalog_rule", 2, chunk)
    }
    registered = iter(rows)
    return [error if error is not None else refused.get(id(next(registered))) for *_, error in entries]


def _stand_in_entries(model: Any, groups: list) -> list:
    """One entry per group of recorded facts, its values written to the group's table first."""
    if not groups:
        return []
    try:
        write_fact_tables(model, groups)
    except Exception as exc:
        # The facts are then registered one by one, as any other rule.
        return [(group, None, None, exc) for group in groups]
    return [_envelope_entry(group.stand_in) for group in groups]


def sync_datalog_rules(model: Any) -> None:
    """Register every rule of the model that the incremental views do not serve.

    The rules go in one statement, as the catalog's own registrations do; when the engine refuses one, each
    rule of that statement is registered on its own (in the same order), so that the refused one is named and
    the others still register. Recorded facts of one shape go in as one rule over a table of their values
    (`datalog_fact_rows`); should that rule be refused, its facts are registered one by one.
    """
    served = _fivm_served_ids(model)
    rules = list(model.datalog_rules)
    kept = [
        rule for rule in registered_rules(rules)
        if not (served and any(id(member) in served for member in rule.head_properties))
    ]
    single, groups = group_fact_rules(kept)
    stand_ins = _stand_in_entries(model, groups)
    entries = [_envelope_entry(rule) for rule in single]
    errors = _register_entries(model, stand_ins + entries)
    accepted = {id(group) for group, error in zip(groups, errors) if error is None}
    errors = errors[len(stand_ins):]
    fallback = [rule for group in groups if id(group) not in accepted for rule in group.rules]
    if fallback:
        extra = [_envelope_entry(rule) for rule in fallback]
        errors += _register_entries(model, extra)
        entries += extra
    note_registered_names(rules, groups, accepted)
    failures = []
    for (rule, *_), error in zip(entries, errors):
        if error is not None:
            print("WARNING: failed to register datalog rule " + _rule_label(rule) + ": " + str(error))
            failures.append((rule, error))
    # Left out of the engine's catalog, a refused rule would be missing from every answer without an
    # error: the evaluation reports it to the caller.
    record_registration(model, rules, failures)


__all__ = [
    "sync_datalog_rules",
    "build_rule_envelope",
    "registered_rule_name",
    "semiring_node",
    "unify_rule_primitives",
    "hoist_consequence_lookups",
    "clear_traversed_targets_only",
    "clean_query_concept_references",
]
