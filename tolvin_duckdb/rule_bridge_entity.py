"""Rules that create entities whose fields live in bridge tables.

`where(body).define(Edge.new(src=s, dst=d))`, for a concept with no identity of its
own whose fields are all bridge-stored relationships, becomes rules the engine plans
directly, all over the same body:

- the entity head `Edge.new(id=<key>)`, the key a text spelling each field's value
  (escaped, so that two different tuples never share a key): one entity per distinct
  tuple of field values, as an entity without identity is identified by its fields;
- one relationship head per field, `e.src(s)`, for the entity `e` of that key.

Every head is an ordinary rule head, so the entities and their bridge rows follow the
body at every evaluation. Other shapes keep the refusal at define.
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.loader_bridge_guard import _bridge_table, _headed_by_a_rule, rebuilt_from_rules_alone
from tolvin_duckdb.loader_entity import _attr, _field_property, _is_join_table
from tolvin_duckdb.locked_fetch import fetch_one, statement_lock_of


def _rule_text(query: Any, head: Any) -> str:
    name = str(head._concept._concept_name)
    shown = ", ".join(str(f) + "=" + format(v, "") for f, v in head._properties.items())
    return "where(" + ", ".join(format(f, "") for f in query.filters) + ").define(" + name + ".new(" + shown + "))"


def _bridge_fields(head: Any) -> list:
    concept = head._concept
    found = []
    for field in head._properties:
        mapping = _attr(_field_property(concept, field), "mapped_to")
        if _is_join_table(mapping):
            found.append((field, mapping))
    return found


def _refusal(query: Any, head: Any, field: Any, mapping: Any, why: str, advice: str = "") -> ValueError:
    name = str(head._concept._concept_name)
    return ValueError(
        _rule_text(query, head) + ": the field '" + str(field) + "' of " + name + " is stored in the bridge "
        "table '" + str(_attr(mapping, "table_name")) + "', which a rule creating " + name + " entities "
        "cannot write " + why + ". " + (advice or (
            "Load these entities set-based from a DataFrame instead, with model.define(" + name + ".new("
            + str(field) + "=Target.lookup(key=frame.column), ...)), or create the " + name + " entities "
            "in one rule and define the '" + str(field) + "' relationship in a rule of its own."
        ))
    )


def _table_has_rows(model: Any, table: str) -> bool:
    con = model.con
    with statement_lock_of(con):
        exists = fetch_one(con, "SELECT count(*) FROM duckdb_tables() WHERE lower(table_name) = lower(?)", [table])[0]
        return bool(exists) and fetch_one(con, 'SELECT count(*) FROM "' + table.replace('"', '""') + '"')[0] > 0


def _queued_load_of(model: Any, prop: Any) -> bool:
    """Whether a define not yet applied creates entities setting the bridge of `prop`."""
    table = _bridge_table(prop)
    for builder in getattr(model, "_pending_rules", None) or []:
        if getattr(builder, "applied", False):
            continue
        for head in getattr(builder, "consequences", None) or []:
            if type(head).__name__ == "EntityCreation" and any(
                _bridge_table(_field_property(head._concept, f)) == table for f, _m in _bridge_fields(head)
            ):
                return True
    return False


def _escaped(value: Any) -> Any:
    from tolvin_duckdb.std import strings
    from tolvin_duckdb.std.numbers import cast

    return strings.replace(strings.replace(cast(value, "VARCHAR"), "%", "%25"), "|", "%7C")


def rewrite_bridge_entity_rule(query: Any, consequences: tuple) -> list | None:
    """The (filters, heads) rules equivalent to a bridge-field entity creation, or None for other rules.

    Raises when the rule creates such entities in a shape that cannot be rewritten.
    """
    heads = [h for h in consequences if type(h).__name__ == "EntityCreation" and _bridge_fields(h)]
    if not heads:
        return None
    head = heads[0]
    concept = head._concept
    bridges = _bridge_fields(head)
    field, mapping = bridges[0]
    if len(consequences) != 1:
        raise _refusal(query, head, field, mapping, "together with other heads in one define")
    if getattr(concept, "identify_by", None):
        raise _refusal(query, head, field, mapping, "when " + str(concept._concept_name) + " has an identity")
    if len(bridges) != len(head._properties):
        raise _refusal(query, head, field, mapping, "together with fields stored in its own table")
    model = query.model
    props = [_field_property(concept, f) for f, _m in bridges]
    for (f, m), prop in zip(bridges, props):
        # Rows loaded some other way stay beside the rule's rows as stored facts, unless evaluations rebuild
        # the bridge from its rules alone: the rule's first evaluation would drop them.
        if not _headed_by_a_rule(model, prop) and rebuilt_from_rules_alone(model) and (
            _table_has_rows(model, str(_attr(m, "table_name"))) or _queued_load_of(model, prop)
        ):
            raise _refusal(
                query, head, f, m,
                "while that table holds rows loaded some other way (the rule would recompute it and "
                "drop them)",
                "Load all " + str(concept._concept_name) + " entities either by rules or by define() "
                "of facts, not both.",
            )
    from tolvin_duckdb.std import strings

    key = None
    for f, _m in bridges:
        part = _escaped(head._properties[f])
        key = part if key is None else strings.concat(strings.concat(key, "|"), part)
    entity = concept.ref()
    rules = [(list(query.filters), concept.new(id=key))]
    for f, _m in bridges:
        rules.append((list(query.filters) + [entity.id == key], getattr(entity, str(f))(head._properties[f])))
    return rules


def define_bridge_entity_rule(query: Any, consequences: tuple) -> bool:
    """Register the rewritten rules of a bridge-field entity creation; False when the rule is another kind."""
    rules = rewrite_bridge_entity_rule(query, consequences)
    if rules is None:
        return False
    from tolvin_duckdb.compiler.datalog_rule import DatalogRule
    from tolvin_duckdb.query import Query

    model = query.model
    try:
        built = [DatalogRule((head,), Query(model, filters)) for filters, head in rules]
    except Exception as exc:
        raise ValueError(_rule_text(query, consequences[0]) + ": " + str(exc)) from exc
    model.datalog_rules.extend(built)
    with model.rule_only_change():
        model.datalog_dirty = True
    return True
