"""Loading the plain facts of a body-less definition: entities first, then links.

All new entity rows of one load are queued in pass 1 and written between the passes,
so a link in pass 2 finds both of its ends whatever order the facts came in.
A load runs in one transaction of its own (when the caller has none open), so a
refused or failing fact leaves the model's tables as they were before the load.
"""

from __future__ import annotations

import functools
from contextlib import contextmanager
from typing import Any, Iterator

from tolvin_duckdb import loader_helpers
from tolvin_duckdb.head_concepts import refuse_foreign_concepts_in_heads
from tolvin_duckdb.loader_frame_lookups import refuse_unmatched_frame_lookups, refuse_unmatched_literal_lookups
from tolvin_duckdb.loader_link_batch import flush_link_rows, links_per_load
from tolvin_duckdb.subtype_bridge_rows import refuse_global_links_read_bare
from tolvin_duckdb.loader_helpers import PLAIN_VALUE_TYPES, get_concept_class
from tolvin_duckdb.loader_lookup_ends import (
    lookups_per_load,
    prefetch_key_lookups,
    refuse_unmatched_inline_lookups,
)
from tolvin_duckdb.loader_value_types import explain_conversion_failure, is_conversion_failure
from tolvin_duckdb.transactions import caller_holds_transaction

__all__ = ["load_facts", "load_transaction", "_reset_traversal_cache", "get_concept_class"]


@functools.cache
def _fact_classes() -> tuple[type, type, type, type]:
    # A load asks for these of every fact; their modules import this one, so they
    # are taken once, at the first load.
    from tolvin_duckdb.concept_helpers import EntityCreation, RelationshipFact
    from tolvin_duckdb.expression import PropertyReferenceCall
    from tolvin_duckdb.property import PropertyDefinition

    return EntityCreation, PropertyDefinition, RelationshipFact, PropertyReferenceCall


def _is_entity_creation(value: Any) -> bool:
    return isinstance(value, _fact_classes()[0])


def _is_property_definition(value: Any) -> bool:
    return isinstance(value, _fact_classes()[1])


def _is_relationship_fact(value: Any) -> bool:
    return isinstance(value, _fact_classes()[2])


def _is_property_reference_call(value: Any) -> bool:
    return isinstance(value, _fact_classes()[3])


@contextmanager
def load_transaction(model: Any) -> Iterator[None]:
    """One transaction around the load, unless the caller already holds one open.

    Holding the statement lock keeps other threads' statements out of it.
    """
    con = model.con
    lock_of = getattr(con, "statement_lock", None)
    lock = lock_of() if callable(lock_of) else None
    if lock is not None:
        lock.acquire()
    try:
        # A transaction the caller holds is the caller's to commit or roll back.
        owned = not caller_holds_transaction(con)
        if owned:
            con.execute("BEGIN TRANSACTION")
        # Rules are not evaluated inside an open transaction (the engine reads
        # committed rows): the next statement after the load settles instead.
        held_back = getattr(model, "_deferring_evaluation", False)
        if owned:
            model._deferring_evaluation = True
        try:
            try:
                yield
            except BaseException:
                if owned:
                    try:
                        con.execute("ROLLBACK")
                    except Exception:
                        # A settle step may have committed it already; the load's error matters more.
                        pass
                raise
            if owned:
                try:
                    con.execute("COMMIT")
                except Exception as exc:
                    if "no transaction is active" not in str(exc).lower():
                        raise
        finally:
            if owned:
                model._deferring_evaluation = held_back
    finally:
        if lock is not None:
            lock.release()


def load_facts(model: Any, rules: Any) -> None:
    """Write the facts `rules` at once, all or none; a value the database cannot convert is reported by its field."""
    try:
        return _load_facts(model, rules)
    except Exception as exc:
        if not is_conversion_failure(exc):
            raise
        try:
            text = explain_conversion_failure(model, rules)
        except Exception:
            text = None  # an aborted transaction of the caller's answers nothing: the database's own error stands
        if text is None:
            raise
        raise ValueError(text) from None


def _load_facts(model: Any, rules: Any) -> None:
    concept_df: dict = {}
    concept_literal_rows: dict = {}
    replacements, own_ends = _creation_plan(rules)
    created: list = []
    # A bridge that holds links in a form this model does not read takes no link of the other form.
    refuse_global_links_read_bare(model)

    def create(creation: Any) -> None:
        creation = replacements.get(id(creation), creation)
        created.append(creation)
        loader_helpers._load_entity_creation(model, creation, concept_df, concept_literal_rows)

    with load_transaction(model), lookups_per_load(), links_per_load(model):
        for rule in rules:
            try:
                if _is_entity_creation(rule):
                    create(rule)
                elif _is_property_definition(rule):
                    flush_link_rows(model)
                    loader_helpers._load_property_definition(model, rule, concept_df, concept_literal_rows)
                elif type(rule).__name__ == "PropertyFact":
                    value = rule.value
                    if _has_wrapper(value):
                        concept_df[rule.entity_creation._concept] = value.wrapper
                # An end of a link given as Concept.new(...) is an entity of its own, created with the others
                # unless the load already creates it.
                for end in _created_ends(rule):
                    if id(end) in own_ends:
                        own_ends.discard(id(end))
                        create(end)
            except BaseException:
                # The creations before this one are checked first: a refusal among them is the one reported.
                flush_link_rows(model)
                raise
        # Before the load's entity rows: a frame key naming no entity refuses the whole load.
        refuse_unmatched_frame_lookups(model, concept_df, concept_literal_rows)
        refuse_unmatched_literal_lookups(model, concept_df, concept_literal_rows)
        flush_link_rows(model)
        loader_helpers._execute_concept_insertions(model, concept_df, concept_literal_rows)
        # The load's entities are written: the keys its lookups by key name are read at once.
        prefetch_key_lookups(model, _lookup_ends(rules, created))
        # Before any link: a refused one leaves the load unwritten.
        refuse_unmatched_inline_lookups(model, created)
        refuse_foreign_concepts_in_heads(model, rules, unions=False)
        for rule in rules:
            try:
                _load_link(model, rule, concept_df, concept_literal_rows)
            except BaseException:
                # The links before this one are written first: a failure among them is the one reported.
                flush_link_rows(model)
                raise
    model.datalog_dirty = True
    return None


def _load_link(model: Any, rule: Any, concept_df: dict, concept_literal_rows: dict) -> None:
    if _is_relationship_fact(rule) or type(rule).__name__ == "RelationshipCall":
        loader_helpers._load_relationship_fact(model, rule, concept_df, concept_literal_rows)
    elif _is_property_reference_call(rule):
        flush_link_rows(model)
        loader_helpers._load_property_reference_call(model, rule, concept_df, concept_literal_rows)
        _reset_traversal_cache(rule.prop_ref)


def _lookup_ends(rules: Any, created: list) -> Iterator[Any]:
    """The ends of the load's links and the fields of its creations, lookups among them."""
    for rule in rules:
        if _is_relationship_fact(rule):
            yield rule._source
            yield rule._target
        elif type(rule).__name__ == "RelationshipCall":
            yield from rule.args
    for creation in created:
        yield from (value for value in (creation._properties or {}).values() if type(value) not in PLAIN_VALUE_TYPES)


def _nested_creations(creation: Any) -> list:
    """The entities a creation's fields create in turn (`Doc.new(did=1, owner=Org.new(oid=5))`), innermost last.

    The field stores the nested entity's identity as a link: the entity itself is created with the load,
    or the link would name an entity that does not exist.
    """
    found: list = []
    pending = [creation]
    while pending:
        current = pending.pop()
        for value in list((current.__dict__.get("_properties") or {}).values()):
            if _is_entity_creation(value) and not any(value is seen for seen in found):
                found.append(value)
                pending.append(value)
    return found


def _created_ends(rule: Any) -> list:
    """The ends of a link or property call given as Concept.new(...), the creation a property is asserted on,
    and the entities a creation's fields create."""
    if _is_entity_creation(rule):
        return _nested_creations(rule)
    if type(rule).__name__ == "PropertyFact":
        # Doc.new(...).owner(org): the value is among the creation's fields.
        ends = [rule.entity_creation]
    elif _is_relationship_fact(rule):
        ends = [rule._source, rule._target]
    elif type(rule).__name__ == "RelationshipCall":
        ends = list(rule.args)
    elif _is_property_reference_call(rule):
        target = rule.target
        ends = [getattr(rule.prop_ref, "__dict__", {}).get("concept_ref")]
        ends.extend(target if isinstance(target, tuple) else (target,))
    else:
        return []
    created = [end for end in ends if _is_entity_creation(end)]
    return created + [inner for end in created for inner in _nested_creations(end)]


def _creation_plan(rules: Any) -> tuple[dict, set]:
    """Which new() ends of links the load creates on their own, and the creations that take in an end's fields.

    An end whose fields another creation of the load already gives is not created again. An end
    naming the same entity (same concept and identity) as another creation, with more fields that
    agree on all the shared ones, adds those fields to it: one entity, created once. Any other end
    is created on its own (a disagreeing one is refused as a key given twice).
    """
    kept = [rule for rule in rules if _is_entity_creation(rule)]
    fields: dict = {}

    def fields_of(creation: Any) -> dict:
        return fields.get(id(creation), creation._properties)

    own_ends: set = set()
    for rule in rules:
        for end in _created_ends(rule):
            if any(
                other is end or (other._concept is end._concept and _covers(fields_of(other), end._properties))
                for other in kept
            ):
                continue
            partner = next((other for other in kept if _same_entity(fields_of(other), other, end)), None)
            if partner is not None and _covers(fields_of(partner), _shared(fields_of(partner), end._properties)):
                fields[id(partner)] = {**fields_of(partner), **end._properties}
                continue
            kept.append(end)
            own_ends.add(id(end))
    creation_class = _fact_classes()[0]
    replacements = {id(c): creation_class(c._concept, fields[id(c)]) for c in kept if id(c) in fields}
    return replacements, own_ends


def _shared(fields: dict, end_fields: dict) -> dict:
    return {name: value for name, value in end_fields.items() if name in fields}


def _same_entity(fields: dict, creation: Any, end: Any) -> bool:
    """Whether `creation` (with `fields`) and `end` name one entity: same concept, same literal identity."""
    concept = end._concept
    if creation._concept is not concept:
        return False
    keys = list(concept.get_identity_scheme() or ()) or [loader_helpers._pk(concept)]
    return all(key in end._properties for key in keys) and _covers(fields, {key: end._properties[key] for key in keys})


def _covers(fields: dict, end_fields: dict) -> bool:
    """Whether a creation's `fields` give every one of `end_fields` the same literal value."""
    return all(
        name in fields and type(fields[name]) is type(value) and isinstance(value, _LITERALS) and fields[name] == value
        for name, value in end_fields.items()
    )


_LITERALS = (str, int, float, bool)


def _has_wrapper(value: Any) -> bool:
    try:
        getattr(value, "wrapper")
    except AttributeError:
        return False
    return True


def _reset_traversal_cache(prop_ref: Any) -> None:
    """Forget the target a property call cached, so a later query cannot join it back in."""
    fields = getattr(prop_ref, "__dict__", {})
    concept_ref = fields.get("concept_ref")
    name = fields.get("_name")
    if concept_ref is not None and name is not None:
        targets = getattr(concept_ref, "__dict__", {}).get("_traversed_targets")
        if isinstance(targets, dict):
            targets[name] = None
    if "active_target" in fields:
        fields["active_target"] = None
