"""A rule's head may only name variables its where(...) binds.

A variable the body never mentions ranges over every entity of its concept, so the head would be
written once for each of them beside every row the body finds: a cross product nobody asked for
(`where(Emp.salary > 100).define(Emp.reports_to(boss))` makes every well-paid employee report to
everyone). The rule is refused at define instead, naming the variable; a rule that does mean every
entity says so by giving the bare variable as a condition of its own.
"""
from __future__ import annotations

from typing import Any, Iterator

from tolvin_duckdb.compiler.utils import get_alias, is_exact, is_kind

# Objects whose attributes lead to the whole model (its concepts, every declaration), not to the
# variables of one condition: the body walk stops there.
_OPAQUE_KINDS = ("Model", "Property", "Relationship", "Graph", "DataFrame", "Series")


def _stored(obj: Any, name: str, default: Any = None) -> Any:
    fields = getattr(obj, "__dict__", None)
    return fields.get(name, default) if isinstance(fields, dict) else default


def _is_variable(node: Any) -> bool:
    return is_kind(node, "Concept", "ConceptReference") or is_exact(node, "PrimitiveReference")


def _body_variables(filters: Any) -> tuple[set, set]:
    """Every variable reachable from the body's conditions, by identity and by alias.

    The walk is deliberately wide (any attribute of any node): a variable found anywhere in the body
    counts as bound, so the check refuses only a head variable the body cannot possibly bind.
    """
    ids: set = set()
    aliases: set = set()
    seen: set = set()
    stack = list(filters)
    while stack:
        node = stack.pop()
        if node is None or isinstance(node, (str, bytes, int, float, bool)) or id(node) in seen:
            continue
        seen.add(id(node))
        if isinstance(node, (list, tuple, set, frozenset)):
            stack.extend(node)
            continue
        if isinstance(node, dict):
            stack.extend(node.values())
            continue
        if is_kind(node, *_OPAQUE_KINDS) or _stored(node, "_concepts") is not None:
            continue
        if _is_variable(node):
            ids.add(id(node))
            alias = get_alias(node)
            if isinstance(alias, str):
                aliases.add(alias)
            if is_kind(node, "Concept"):
                continue
            # A variable's concept is not itself a variable of the body: only what the variable is reached by.
            stack.extend(_stored(node, name) for name in ("relationship_path", "lookup_fields"))
            continue
        fields = getattr(node, "__dict__", None)
        if isinstance(fields, dict):
            stack.extend(fields.values())
    return ids, aliases


def _head_variables(node: Any) -> Iterator[Any]:
    """The variables a head writes for: its ends and the variables its values read, outside aggregates."""
    if node is None:
        return
    if is_kind(node, "Concept", "ConceptReference"):
        path = _stored(node, "relationship_path")
        lookups = _stored(node, "lookup_fields")
        if lookups:
            # Found by its values, not bound by the body; values may still read variables.
            for value in dict(lookups).values():
                yield from _head_variables(value)
        elif path:
            # A chained read: bound wherever the variable it starts from is.
            yield from _head_variables(path)
        else:
            yield node
        return
    if is_exact(node, "PrimitiveReference"):
        yield node
        return
    if isinstance(node, (list, tuple)):
        for item in node:
            yield from _head_variables(item)
        return
    kind = type(node).__name__
    if is_kind(node, "PropertyReference"):
        yield from _head_variables(_stored(node, "relationship_path"))
        yield from _head_variables(_stored(node, "concept_ref"))
    elif kind == "PropertyReferenceCall":
        yield from _head_variables(_stored(node, "prop_ref"))
        yield from _head_variables(_stored(node, "target"))
    elif kind in ("RelationshipCall", "FunctionCallExpression"):
        yield from _head_variables(_stored(node, "args"))
    elif kind == "EntityCreation":
        yield from _head_variables(list((_stored(node, "_properties") or {}).values()))
    elif kind == "RelationshipFact":
        yield from _head_variables(_stored(node, "_source"))
        yield from _head_variables(_stored(node, "_target"))
    elif kind == "PropertyFact":
        yield from _head_variables(_stored(node, "entity_creation"))
        yield from _head_variables(_stored(node, "value"))
    elif kind in ("Expression", "BinaryExpression"):
        yield from _head_variables(_stored(node, "left"))
        yield from _head_variables(_stored(node, "right"))
    elif kind in ("AliasedExpression", "NegatedExpression"):
        yield from _head_variables(_stored(node, "expr"))
    # Aggregates, windows and anything else range over variables of their own.


def _describe(var: Any) -> tuple[str, str]:
    """The variable as the message names it, and the concept (or type) it ranges over."""
    if is_exact(var, "PrimitiveReference"):
        type_obj = _stored(var, "type_obj")
        type_name = str(getattr(type_obj, "name", None) or type_obj)
        return "the " + type_name + " variable " + str(_stored(var, "var_name")), "value of " + type_name
    if is_kind(var, "Concept"):
        name = str(_stored(var, "_concept_name"))
        return "the concept " + name + " itself", name
    concept = _stored(var, "concept")
    name = str(_stored(concept, "_concept_name") or concept)
    return "the variable " + str(get_alias(var)) + " (an entity of " + name + ")", name


def refuse_unbound_head_variables(filters: Any, consequences: Any) -> None:
    """Raise ValueError when a head of the rule names a variable that its body never mentions."""
    ids, aliases = _body_variables(filters)
    for consequence in consequences:
        for var in _head_variables(consequence):
            alias = get_alias(var)
            if id(var) in ids or (isinstance(alias, str) and alias in aliases):
                continue
            described, concept = _describe(var)
            shown = str(alias) if not is_kind(var, "Concept") else concept
            raise ValueError(
                "define(): the rule's head names " + described + ", which its where(...) never binds, so the "
                "head would be written once for every " + concept + " beside every row the where(...) finds (a "
                "cross product). Relate " + shown + " to the rule's other variables in the where(...) (a "
                "condition or relationship call that reads it), or, if every " + concept + " is meant, give it "
                "there as a condition of its own: where(..., " + shown + ")."
            )
