"""Loading `Concept.new(...)` facts: rows of the concept's table and of its bridge tables.

A creation takes one of three roads: from another concept's rows (one INSERT ... SELECT
at once), literal (a queued row plus single bridge rows), or frame-driven (a queued row
over a DataFrame plus set-based bridge rows). Everything that can be refused is refused
before the creation's first statement.
"""

from __future__ import annotations

import uuid
from typing import Any, Optional

from tolvin_duckdb.loader_frame_keys import refuse_absent_keys, refuse_missing_keys, unmatched_values
from tolvin_duckdb.loader_link_batch import (
    BATCHED_KEYS,
    announce_edge,
    first_in_load,
    flush_link_rows,
    queue_creation_work,
    queue_link_row,
    queue_valued_row,
)
from tolvin_duckdb.loader_literal_frame import RenderedLiteral
from tolvin_duckdb.loader_lookup_ends import key_lookup_memo
from tolvin_duckdb.loader_whole_numbers import refuse_fractional
from tolvin_duckdb.loader_helpers import (
    PLAIN_VALUE_TYPES,
    _attr,
    _key_expression,
    claim_loaded_entities,
    _endpoint,
    field_column,
    _pk,
    _has_attr as _has,
    RenderedSQL,
    generates_entity_id,
    is_lookup,
    lookup_condition,
    quote_identifier,
    register_frame,
    sql_literal,
    sql_string_literal,
    sync_edge_cache,
    temp_view_name,
    validate_sql_type_name,
)
from tolvin_duckdb.locked_fetch import fetch_one
from tolvin_duckdb.reference_subtypes import refuse_subtype_in_foreign_key
from tolvin_duckdb.zoned_columns import datetime_text_for, frame_column_for, literal_for

__all__ = [
    "_load_entity_creation",
    "_lookup_condition",
    "_refuse_unevaluatable_field",
    "_refuse_inline_weighted_binary",
    "_refuse_unresolvable_inline_targets",
    "_inline_bridge_source_id_sql",
    "_inline_bridge_target_sql",
    "_write_inline_bridge_rows",
]


def _identity_sql_type(concept: Any) -> str:
    from tolvin_duckdb.concept_schema import _resolve_concept_identity_sql_type

    return _resolve_concept_identity_sql_type(concept)


def _is_expression_node(value: Any) -> bool:
    from tolvin_duckdb.expression import BaseExpression

    return isinstance(value, BaseExpression)


# Field values that are written as they are: nothing to look up, evaluate or refuse.


def _mapping_for(prop: Any, concept: Any) -> Any:
    bridge_for = _attr(prop, "bridge_for")
    if callable(bridge_for):
        return bridge_for(concept._concept_name)
    return _attr(prop, "mapped_to")


def _is_join_table(mapping: Any) -> bool:
    if mapping is None:
        return False
    from tolvin_duckdb.relationship_bridges import JoinTable

    return isinstance(mapping, JoinTable)


# --- refusals -------------------------------------------------------------------------------


def _lookup_condition(field_name: Any, field_val: Any) -> str:
    return lookup_condition(quote_identifier(field_name), field_val)


def _refuse_unevaluatable_field(value: Any, concept_name: Any, field_name: Any) -> None:
    if type(value).__name__ == "EntityCreation":
        # A nested .new(...) reaches here only where no road takes its key: spelled as a literal it
        # would be the text of the creation.
        raise ValueError(
            str(concept_name) + ".new(" + str(field_name) + "=...) was given a EntityCreation (" + str(value)
            + "), which this field cannot store: written as it is, the field would hold the text of the "
            "creation instead of a link. Name the entity by its key, as in " + str(field_name) + "="
            + str(value._concept._concept_name) + ".lookup(...), and define the entity itself separately."
        )
    if not _is_expression_node(value):
        return None
    text = str(value)
    detail = "" if text.startswith("<") else " (" + text + ")"
    raise ValueError(
        str(concept_name) + ".new(" + str(field_name) + "=...) was given a "
        + type(value).__name__ + detail
        + ", which is not supported as an entity-creation field value. It has to be evaluated "
        "against a query, but this write goes through the bulk literal loader, which would store "
        "the TEXT of the expression rather than its value. Supported field values are plain values "
        "(str/int/date/None), column references, arithmetic, function calls, aggregates, and "
        "concept references. Rather than write the wrong data silently, this refuses."
    )


def _refuse_inline_weighted_binary(concept: Any, join_table_inserts: list) -> None:
    for prop, _value in join_table_inserts:
        has_target = _attr(prop, "target_concept_name") is not None
        has_value = _attr(prop, "target_type") is not None or _attr(prop, "value_type") is not None
        if has_target and has_value:
            name = _attr(prop, "name")
            raise ValueError(
                "model.define(" + str(concept._concept_name) + ".new(...)) sets " + repr(name)
                + ", a weighted-binary (2 concepts + 1 value) relationship -- not supported inline "
                "in Concept.new(...) (it needs both a target reference and a value, and a single "
                "field can only carry one). Populate it via a separate model.define(ref."
                + str(name) + "(target, value)) call instead."
            )


def _refuse_unresolvable_inline_targets(model: Any, concept: Any, join_table_inserts: list, found: dict) -> None:
    """Refuse a lookup field naming no entity; `found` holds the keys of lookups by key read beforehand."""
    for prop, value in join_table_inserts:
        if not is_lookup(value):
            continue
        target = value.concept
        keys = found.get(key_lookup_memo(value))
        if keys is None:
            conds = [_lookup_condition(k, v) for k, v in value.lookup_fields.items()]
            row = fetch_one(
                model.con,
                "SELECT " + quote_identifier(_pk(target)) + " FROM " + quote_identifier(target.table_name)
                + " WHERE " + " AND ".join(conds) + " LIMIT 1",
            )
            keys = [row[0]] if row is not None and row[0] is not None else []
        if keys:
            continue
        fields = ", ".join(str(k) + "=" + repr(v) for k, v in value.lookup_fields.items())
        raise ValueError(
            "model.define(" + str(concept._concept_name) + ".new(...)) sets "
            + repr(_attr(prop, "name")) + " to " + str(target._concept_name) + ".lookup(" + fields
            + "), which matches no row. Nothing was written -- an inline relationship field is "
            "refused before any of the entity's rows are created, so a partially-written entity "
            "cannot be left behind. Create the target first, or correct the lookup."
        )


def _refuse_composite_bridge_source(concept: Any, join_table_inserts: list) -> None:
    name = str(concept._concept_name)
    names = sorted({str(_attr(p, "name")) for p, _v in join_table_inserts})
    raise ValueError(
        "model.define(" + name + ".new(...)) sets the bridge-backed relationship(s) "
        + ", ".join(repr(n) for n in names) + " from a DataFrame, but '" + name + "' has a composite "
        "identity (" + ", ".join(str(k) for k in concept.get_identity_scheme()) + ") -- there is no "
        "single column to key the join-table rows by. Nothing was written. Load the entities without "
        "it, then give the links one per row with literal lookups: model.define(*[" + name + "."
        + names[0] + "(" + name + ".lookup(...), <target>) for each row])."
    )


# --- single bridge rows of a literal creation ---------------------------------------------


def _inline_bridge_source_id_sql(model: Any, concept: Any, rule: Any, row: dict) -> tuple:
    name = str(concept._concept_name)
    # A subtype without keys of its own is keyed by its parents' keys.
    identify_by = concept.get_identity_scheme()
    if not identify_by and "id" not in rule._properties:
        generated = str(uuid.uuid4())
        return sql_string_literal(generated), generated, generated
    if len(identify_by) > 1:
        raise ValueError(
            "model.define(" + name + ".new(...)) sets a bridge-backed relationship, but '" + name
            + "' has a composite identity (" + ", ".join(str(k) for k in identify_by)
            + ") -- there is no single column to key the join-table row by. Populate the "
            "relationship via a separate model.define(ref.<name>(target)) call instead."
        )
    key = _pk(concept) if identify_by else "id"
    if key not in row:
        raise ValueError(
            "model.define(" + name + ".new(...)) sets a bridge-backed relationship, but no value "
            "for the identity column '" + str(key) + "' was passed to .new(...) -- there is no id "
            "to correlate the join-table row against. Pass " + str(key) + "=... as well, or "
            "populate the relationship via a separate model.define(ref.<name>(target)) call instead."
        )
    entry = row[key]
    if not isinstance(entry, RenderedSQL):
        raise ValueError(
            "model.define(" + name + ".new(...)) sets a bridge-backed relationship, but the "
            "identity column '" + str(key) + "' is not a literal value -- there is no id to "
            "correlate the join-table row against. Pass a literal identity, or populate the "
            "relationship via a separate model.define(ref.<name>(target)) call instead."
        )
    return str(entry), None, getattr(entry, "value", None)


def _inline_bridge_target_sql(
    model: Any, concept: Any, prop_obj: Any, val: Any, is_value_bridge: bool
) -> str:
    concept_name = str(concept._concept_name)
    name = _attr(prop_obj, "name")
    if is_lookup(val):
        target = val.concept
        conds = [_lookup_condition(k, v) for k, v in val.lookup_fields.items()]
        return (
            "(SELECT " + quote_identifier(_pk(target)) + " FROM "
            + quote_identifier(target.table_name) + " WHERE " + " AND ".join(conds) + ")"
        )
    if is_value_bridge:
        _refuse_unevaluatable_field(val, concept_name, name)
        return sql_literal(val)
    if type(val).__name__ == "EntityCreation":
        nested = val._concept
        nested_name = str(nested._concept_name)
        nested_keys = nested.get_identity_scheme()
        if len(nested_keys) > 1:
            raise ValueError(
                "model.define(" + concept_name + ".new(...)) sets " + repr(name) + " to a "
                + nested_name + ".new(...) with a composite identity -- there is no single column "
                "to write into the join table. Populate the relationship via a separate "
                "model.define(ref." + str(name) + "(target)) call instead."
            )
        key = _pk(nested) if nested_keys else "id"
        ident = val._properties.get(key)
        if ident is None or _has(ident, "wrapper"):
            raise ValueError(
                "model.define(" + concept_name + ".new(...)) sets " + repr(name) + " to a "
                + nested_name + ".new(...) with no literal '" + str(key) + "' -- there is no id "
                "to write into the join table. Pass an explicit identity to that .new(...), or "
                "populate the relationship via a separate model.define(ref." + str(name)
                + "(target)) call instead."
            )
        _refuse_unevaluatable_field(ident, concept_name, name)
        return sql_literal(ident)
    if val is None or isinstance(val, (str, int, float, bool)):
        return sql_literal(val)
    raise ValueError(
        "model.define(" + concept_name + ".new(...)) sets " + repr(name)
        + ", a bridge-backed relationship, to a " + type(val).__name__
        + " -- not a value this can write into the join table. Use " + str(name)
        + "=Target.lookup(...), a literal identity, or populate the relationship via a separate "
        "model.define(ref." + str(name) + "(target)) call instead."
    )


def _bridge_key_types(model: Any, concept: Any, prop: Any, mapping: Any, is_value: bool) -> tuple:
    """(source type, target type, declared target concept or None) of a bridge as created here."""
    from tolvin_duckdb.types import resolve_sql_type

    source_type = "VARCHAR" if _attr(mapping, "source_qualified") else _identity_sql_type(concept)
    if is_value:
        target_type = validate_sql_type_name(
            resolve_sql_type(_attr(prop, "target_type")),
            str(mapping.table_name) + "." + str(mapping.target_key),
        )
        return source_type, target_type, None
    target = model._concepts[_attr(prop, "target_concept_name")]
    if _attr(mapping, "target_qualified"):
        return source_type, "VARCHAR", target
    return source_type, _identity_sql_type(target), target


def _refuse_fractional_bridge_value(model: Any, concept: Any, mapping: Any, value: Any, target_type: str) -> None:
    # The bridge may not exist yet: its declared target type decides.
    refuse_fractional(model, mapping.table_name, {mapping.target_key: value},
                      str(concept._concept_name) + ".new(...)", {mapping.target_key: target_type})


def _create_bridge_sql(mapping: Any, source_type: str, target_type: str) -> str:
    table = quote_identifier(mapping.table_name)
    sk = quote_identifier(mapping.source_key)
    tk = quote_identifier(mapping.target_key)
    return (
        "CREATE TABLE IF NOT EXISTS " + table + " (" + sk + " " + source_type + ", " + tk + " "
        + target_type + ", PRIMARY KEY (" + sk + ", " + tk + "));"
    )


def _inline_target_key(value: Any, is_value: bool, found: dict) -> Any:
    """The host value an inline bridge field stores, when known without a query; None otherwise."""
    if is_lookup(value):
        keys = found.get(key_lookup_memo(value))
        return keys[0] if keys and len(keys) == 1 else None  # several: as the sub-select has them
    if type(value).__name__ == "EntityCreation":
        nested = value._concept
        return value._properties.get(_pk(nested) if nested.get_identity_scheme() else "id")
    return value


def _endpoint_text(key: Any, concept_name: Any, qualified: Any) -> str:
    """What CAST(<end> AS VARCHAR) gives for an int or text key, as `_endpoint` spells the end."""
    return str(concept_name) + ":" + str(key) if qualified else str(key)


def _write_inline_bridge_rows(
    model: Any, concept: Any, join_table_inserts: list, source_id_sql: str, source_key: Any = None,
    found: Optional[dict] = None,
) -> None:
    """Write a literal creation's bridge rows; with int or text keys known here, with the load's other links."""
    found = found or {}
    prepared = []
    for prop, value in join_table_inserts:
        mapping = _mapping_for(prop, concept)
        is_value = bool(_attr(prop, "is_primitive_valued", False))
        source_type, target_type, target = _bridge_key_types(model, concept, prop, mapping, is_value)
        if is_value:
            _refuse_fractional_bridge_value(model, concept, mapping, value, target_type)
        target_sql = _inline_bridge_target_sql(model, concept, prop, value, is_value)
        target_key = _inline_target_key(value, is_value, found)
        if is_lookup(value) and target_key is not None:
            target_sql = sql_literal(target_key)  # what the lookup's sub-select reads
        source_value = _endpoint(source_id_sql, concept._concept_name, _attr(mapping, "source_qualified"))
        if is_value:
            target_value = target_sql
        else:
            # A qualified end names the concept of the entity written there (a Book's end of a link to
            # Items is "Book:<key>"), whether that entity is looked up or created.
            value_concept = value.__dict__.get("_concept") if type(value).__name__ == "EntityCreation" else None
            if value_concept is None:
                value_concept = _attr(value, "concept")
            target_name = _attr(value_concept, "_concept_name") if value_concept is not None else None
            if not target_name:
                target_name = target._concept_name
            target_value = _endpoint(target_sql, target_name, _attr(mapping, "target_qualified"))
        texts = None
        if type(source_key) in BATCHED_KEYS and type(target_key) in BATCHED_KEYS:
            texts = (_endpoint_text(source_key, concept._concept_name, _attr(mapping, "source_qualified")),
                     None if is_value else _endpoint_text(target_key, target_name, _attr(mapping, "target_qualified")))
        # A Property kept in a bridge holds one target per source: a second, different one is refused.
        clash = None
        if not is_value and type(prop).__name__ == "Property":
            from tolvin_duckdb.loader_relation import target_clash

            clash = target_clash(prop, mapping, concept, value_concept if value_concept is not None else target)
        prepared.append((mapping, is_value, source_type, target_type, source_value, target_value, texts,
                         (source_key, target_key), clash))

    for mapping, is_value, source_type, target_type, source_value, target_value, texts, keys, clash in prepared:
        table = quote_identifier(mapping.table_name)
        sk = quote_identifier(mapping.source_key)
        tk = quote_identifier(mapping.target_key)
        create = _create_bridge_sql(mapping, source_type, target_type)
        if first_in_load(create):
            model.con.execute(create)
        if texts is not None:
            if clash is not None:
                queue_valued_row(model, table, [sk, tk], (source_value, target_value), keys, clash)
            else:
                queue_link_row(model, table, sk + ", " + tk, (source_value, target_value), keys, or_ignore=True)
            if not is_value:
                names = (mapping.table_name, mapping.source_key, mapping.target_key)
                announce_edge(model, [names[0], names[1], names[2], texts[0], texts[1]])
                announce_edge(model, [names[0], names[2], names[1], texts[1], texts[0]])
            continue
        model.con.execute(
            "INSERT OR IGNORE INTO " + table + " (" + sk + ", " + tk + ") VALUES ("
            + source_value + ", " + target_value + ");"
        )
        if is_value:
            continue
        names = (mapping.table_name, mapping.source_key, mapping.target_key)
        sync_edge_cache(
            model,
            "SELECT marlo_add_edge(?, ?, ?, CAST((" + source_value + ") AS VARCHAR), CAST(("
            + target_value + ") AS VARCHAR));",
            [names[0], names[1], names[2]],
        )
        sync_edge_cache(
            model,
            "SELECT marlo_add_edge(?, ?, ?, CAST((" + target_value + ") AS VARCHAR), CAST(("
            + source_value + ") AS VARCHAR));",
            [names[0], names[2], names[1]],
        )


# --- bridge rows from a frame -------------------------------------------------------------


def _frame_target_column(value: Any) -> str:
    if is_lookup(value):
        first = next(iter(value.lookup_fields.values()))
        name = _attr(first, "name")
        return str(first) if name is None else name
    if _has(value, "wrapper"):
        return value.name
    return str(value)


def _write_frame_bridge_rows(
    model: Any, concept: Any, fields: dict, frame_wrapper: Any, join_table_inserts: list
) -> None:
    concept_name = str(concept._concept_name)
    key_column = _pk(concept)
    key_field = fields.get(key_column)
    source_column = _attr(key_field, "name") if key_field is not None else None
    if source_column is None:
        source_column = key_column
    frame = frame_wrapper.df
    view = temp_view_name(frame)
    register_frame(model.con, view, frame, model)
    # Every field is checked before the first bridge row is written: a refusal of a later
    # field must not leave the rows of an earlier one pointing at entities never created.
    prepared = []
    for prop, value in join_table_inserts:
        mapping = _mapping_for(prop, concept)
        is_value = bool(_attr(prop, "is_primitive_valued", False))
        source_type, target_type, target = _bridge_key_types(model, concept, prop, mapping, is_value)
        target_column = _frame_target_column(value)
        if is_value:
            _refuse_fractional_bridge_value(model, concept, mapping, value, target_type)
        else:
            _check_frame_targets(model, concept_name, prop, value, target, target_column, view, mapping)
        prepared.append((mapping, is_value, source_type, target_type, target, target_column))
    for mapping, is_value, source_type, target_type, target, target_column in prepared:
        model.con.execute(_create_bridge_sql(mapping, source_type, target_type))
        q_target_col = quote_identifier(target_column)
        q_source_col = quote_identifier(source_column)
        source_end = _endpoint(q_source_col, concept._concept_name, _attr(mapping, "source_qualified"))
        if is_value:
            target_end = q_target_col
        else:
            target_end = _endpoint(q_target_col, target._concept_name, _attr(mapping, "target_qualified"))
        table = quote_identifier(mapping.table_name)
        sk = quote_identifier(mapping.source_key)
        tk = quote_identifier(mapping.target_key)
        model.con.execute(
            "INSERT OR IGNORE INTO " + table + " (" + sk + ", " + tk + ") SELECT " + source_end
            + ", " + target_end + " FROM " + view + " WHERE " + q_target_col + " IS NOT NULL;"
        )
        if is_value:
            continue
        tail = " AS VARCHAR)) FROM " + view + " WHERE " + q_target_col + " IS NOT NULL"
        sync_edge_cache(
            model,
            "SELECT marlo_add_edge(?, ?, ?, CAST((" + source_end + ") AS VARCHAR), CAST(("
            + target_end + ")" + tail,
            [mapping.table_name, mapping.source_key, mapping.target_key],
        )
        sync_edge_cache(
            model,
            "SELECT marlo_add_edge(?, ?, ?, CAST((" + target_end + ") AS VARCHAR), CAST(("
            + source_end + ")" + tail,
            [mapping.table_name, mapping.target_key, mapping.source_key],
        )


def _check_frame_targets(
    model: Any,
    concept_name: str,
    prop: Any,
    value: Any,
    target: Any,
    target_column: str,
    view: str,
    mapping: Any,
) -> None:
    target_name = str(target._concept_name)
    target_key = _pk(target)
    if is_lookup(value) and target_key not in value.lookup_fields:
        first = next(iter(value.lookup_fields))
        raise ValueError(
            "model.define(" + concept_name + ".new(...)) sets " + repr(_attr(prop, "name"))
            + " from " + target_name + ".lookup(" + str(first) + "=...), but " + target_name
            + " is identified by " + repr(target_key) + ". A bulk relationship load resolves the "
            "target by its identity column, so the lookup has to name it -- use " + target_name
            + ".lookup(" + str(target_key) + "=...), or look the rows up yourself and pass the "
            "identity values."
        )
    missing = unmatched_values(model, view, target_column, target, target_key)
    if missing:
        raise ValueError(
            "model.define(" + concept_name + ".new(...)) sets " + repr(_attr(prop, "name"))
            + " from column " + repr(target_column) + ", which contains value(s) matching no "
            + target_name + " row: " + ", ".join(repr(r[0]) for r in missing)
            + ". Writing them would leave " + repr(mapping.table_name) + " holding rows that point "
            "at nothing. Create those " + target_name + " rows first, or drop them from the frame."
        )


# --- the creation ---------------------------------------------------------------------------


def _field_property(concept: Any, field: str) -> Any:
    prop = concept.properties.get(field)
    if prop is None:
        from tolvin_duckdb.property import Property

        prop = Property(
            concept.model,
            "{Concept:" + str(concept._concept_name) + "} has {Primitive:String:" + str(field) + "}",
        )
    return prop


def _source_concept_of(fields: dict) -> Optional[Any]:
    for value in fields.values():
        if type(value).__name__ == "Concept":
            return value
        if type(value).__name__ == "PropertyReference":
            owner = value.__dict__.get("concept_ref")
            if type(owner).__name__ == "Concept":
                return owner
    return None


def _load_from_concept_rows(model: Any, concept: Any, source: Any, fields: dict) -> None:
    source_table = quote_identifier(source.table_name)
    columns: list = []
    exprs: list = []
    for field, value in fields.items():
        prop = _field_property(concept, field)
        columns.append(quote_identifier(field_column(prop, field)))
        kind = type(value).__name__
        if kind == "Concept":
            refuse_subtype_in_foreign_key(prop, _attr(prop, "mapped_to"), None, value)
        if kind == "Concept" and value.table_name == source.table_name:
            exprs.append(source_table + "." + quote_identifier(_pk(value)))
        elif kind == "Concept":
            exprs.append(
                "(SELECT " + quote_identifier(_pk(value)) + " FROM "
                + quote_identifier(value.table_name) + ")"
            )
        elif (
            kind == "PropertyReference"
            and type(value.__dict__.get("concept_ref")).__name__ == "Concept"
            and value.__dict__["concept_ref"].table_name == source.table_name
        ):
            prop_obj = value.__dict__.get("prop_obj")
            column = _attr(prop_obj, "column_name") or value.__dict__.get("_name")
            exprs.append(source_table + "." + quote_identifier(column))
        elif value is None:
            exprs.append("NULL")
        elif isinstance(value, str):
            exprs.append(sql_string_literal(datetime_text_for(prop, value)))
        else:
            _refuse_unevaluatable_field(value, concept._concept_name, field)
            exprs.append(literal_for(prop, value))
    if generates_entity_id(model, concept) and quote_identifier("id") not in columns:
        columns.append(quote_identifier("id"))
        exprs.append("uuid()")
    key = _key_expression(concept, columns, exprs)
    if key is not None:
        claim_loaded_entities(model, concept, key, source_table)
    model.con.execute(
        "INSERT OR IGNORE INTO " + quote_identifier(concept.table_name) + " (" + ", ".join(columns)
        + ") SELECT " + ", ".join(exprs) + " FROM " + source_table + ";"
    )


def _frame_identity(wrapper: Any) -> Any:
    frame = wrapper.__dict__.get("df") if hasattr(wrapper, "__dict__") else None
    if frame is not None:
        # A copy with offset text turned into instants stands for the frame it was made from.
        return ("df", id(wrapper.__dict__.get("_derived_from", frame)))
    return ("table", _attr(wrapper, "name"))


def _one_frame(concept: Any, current: Any, new: Any) -> Any:
    """The one frame that drives a concept's rows in a load; a second, different one is refused.

    Rows of one concept are written as templates over a single source, so a column
    named from another frame would be read from the wrong data.
    """
    if current is not None and _frame_identity(current) != _frame_identity(new):
        raise ValueError(
            "model.define(" + str(concept._concept_name) + ".new(...)) takes columns from two "
            "different DataFrames in one load; the rows of one concept are read from a single "
            "DataFrame. Merge the frames first, or load them in separate model.define calls."
        )
    return new


def _column_wrapper(value: Any) -> Any:
    """The frame a field reads: its own column's, or its lookup's first column's."""
    if is_lookup(value):
        value = next(iter(value.lookup_fields.values()))
    return value.wrapper if _has(value, "wrapper") else None


def _rebind(value: Any, columns: dict) -> Any:
    """`value` with each frame column (or Series) it holds replaced by `columns[id(old)]`."""
    if is_lookup(value):
        rebound = {key: columns.get(id(v), v) for key, v in value.lookup_fields.items()}
        return value.concept.lookup(**rebound)
    return columns.get(id(value), value)


def _aligned(concept: Any, series: list) -> list:
    """The Series of one creation in the row order of the first, paired by index label as pandas pairs them.

    Series that share their index (the columns of one frame, even with repeated labels) pair row by
    row as they stand. Another order of the same unique labels is put in the first Series' order.
    Labels that do not match one to one would pair values of different rows: refused.
    """
    first = series[0].index
    if all(value.index.equals(first) for value in series):
        return series
    if first.is_unique and all(value.index.is_unique and len(value.index) == len(first)
                               and value.index.isin(first).all() for value in series):
        return [value if value.index.equals(first) else value.reindex(first) for value in series]
    raise ValueError(
        "model.define(" + str(concept._concept_name) + ".new(...)) takes Series whose index labels do "
        "not match one to one, so their rows cannot be paired. Take every column from one DataFrame "
        "(df['a'], df['b']), or give them the same index first (s.set_axis(df.index))."
    )


def _series_frame(series: list, series_in_order: list) -> tuple:
    """One frame of the Series a creation reads, each column named after its Series where it can be.

    Messages about a column then show the user's own name for it; an unnamed Series, or one
    whose name another Series already took, gets a generated name.
    """
    import pandas as pd

    data: dict = {}
    names: dict = {}
    for value, lined_up in zip(series, series_in_order):
        if id(value) in names:
            continue
        name = value.name if isinstance(value.name, str) and value.name else "c" + str(len(data))
        while name in data:
            name = "_" + name
        # The Series keeps its dtype, as a nullable integer with a missing value would otherwise
        # reach the database as doubles.
        data[name] = lined_up.reset_index(drop=True)
        names[id(value)] = name
    return pd.DataFrame(data), names


def _bulk_fields(model: Any, concept: Any, fields: dict) -> dict:
    """The fields of a frame-driven creation, ready for set-based loading.

    Series (`df.s`, also inside `Node.lookup(id=df.s)`) become columns of one frame.
    A concept without identity whose bridge fields are frame-driven gets one key per
    frame row, drawn here, so that its rows and their bridge rows share it.
    """
    if all(type(value) in PLAIN_VALUE_TYPES for value in fields.values()):
        # Literal fields only (the common `Concept.new(id=1, ...)`): no column to gather.
        return fields
    import pandas as pd

    from tolvin_duckdb.wrapper import DataColumnReference, DataFrameWrapper

    def columns_of(value: Any) -> list:
        values = list(value.lookup_fields.values()) if is_lookup(value) else [value]
        return [v for v in values if isinstance(v, pd.Series) or _has(v, "wrapper")]

    series = [v for value in fields.values() for v in columns_of(value) if isinstance(v, pd.Series)]
    wrappers = {id(v.wrapper): v.wrapper for value in fields.values() for v in columns_of(value)
                if not isinstance(v, pd.Series)}
    if not series and not wrappers:
        return fields
    needs_key = (
        not concept.get_identity_scheme() and "id" not in fields
        and any(_is_join_table(_attr(_field_property(concept, f), "mapped_to")) for f in fields)
    )
    if not series and not needs_key:
        return fields
    if len(wrappers) > 1 or (series and wrappers):
        return fields  # two frames: the loader's own refusal names them
    if series:
        if len({len(v) for v in series}) != 1:
            raise ValueError(
                "model.define(" + str(concept._concept_name) + ".new(...)) takes columns of different "
                "lengths (" + ", ".join(str(len(v)) for v in series) + "); every Series must come from "
                "one DataFrame."
            )
        frame, names = _series_frame(series, _aligned(concept, series))
    else:
        original = next(iter(wrappers.values()))
        frame = original.df.copy()
        names = {id(v): v.name for value in fields.values() for v in columns_of(value)}
    key_column = "__key"
    while key_column in frame.columns:
        key_column = "_" + key_column
    if needs_key:
        frame[key_column] = [str(uuid.uuid4()) for _ in range(len(frame))]
    wrapper = DataFrameWrapper(frame, model=model)
    columns = {old: DataColumnReference(wrapper, name) for old, name in names.items()}
    rebound = {field: _rebind(value, columns) for field, value in fields.items()}
    if needs_key:
        rebound["id"] = DataColumnReference(wrapper, key_column)
    return rebound


def _datetime_columns_as_met(model: Any, concept: Any, fields: dict, current: Any = None) -> dict:
    """`fields` reading every frame column that feeds a DateTime property as that property meets it
    (`frame_column_for`: offset text as its UTC instant), all from one copy of the frame.

    `current` is the frame already driving the concept's rows in this load: when it is such a copy
    of the same frame, its turned columns are reused and the new ones added to it, so every row of
    the concept still reads one frame.
    """
    if all(type(value) in PLAIN_VALUE_TYPES for value in fields.values()):
        return fields  # literal fields only: no frame column to read
    from tolvin_duckdb.wrapper import DataColumnReference, DataFrameWrapper

    wrappers = {id(w): w for w in (_column_wrapper(v) for v in fields.values()) if w is not None}
    if len(wrappers) != 1:
        return fields  # none, or two frames: the loader's own refusal names them
    frame = next(iter(wrappers.values())).__dict__.get("df")
    if frame is None:
        return fields
    derived = current if current is not None and current.__dict__.get("_derived_from") is frame else None
    base = derived.df if derived is not None else frame
    made = dict(derived.__dict__.get("_instant_columns", {})) if derived is not None else {}
    turned: dict = {}
    for field, value in fields.items():
        if is_lookup(value) or not _has(value, "wrapper"):
            continue
        prop = _field_property(concept, field)
        if value.name in made and frame_column_for(prop, frame, value.name, concept.table_name, check_only=True):
            turned[field] = made[value.name]
            continue
        found = frame_column_for(prop, base, value.name, concept.table_name)
        if found is not None:
            base, turned[field] = found
            made[value.name] = turned[field]
    if derived is None and not turned:
        return fields
    wrapper = derived if derived is not None and base is derived.df else DataFrameWrapper(base, model=model)
    wrapper.__dict__.update(_derived_from=frame, _instant_columns=made)
    columns = {id(v): DataColumnReference(wrapper, v.name) for value in fields.values()
               for v in (value.lookup_fields.values() if is_lookup(value) else (value,)) if _has(v, "wrapper")}
    rebound = {field: _rebind(value, columns) for field, value in fields.items()}
    rebound.update({field: DataColumnReference(wrapper, name) for field, name in turned.items()})
    return rebound


def _refuse_key_column_on_target(concept: Any, field: Any, prop: Any) -> None:
    """Refuse a field naming a relationship kept in a key column on its target's table: the new entity's
    own row has no such column, and the link belongs in the target's row."""
    mapping = _attr(prop, "mapped_to")
    if (type(prop).__name__ != "Relationship" or type(mapping).__name__ != "ForeignKey"
            or _attr(prop, "_is_union_typed") or _attr(prop, "fk_on_source")):
        return
    name = str(concept._concept_name)
    target = str(_attr(prop, "target_concept_name") or "target")
    raise ValueError(
        "model.define(" + name + ".new(..., " + str(field) + "=...)) sets " + repr(str(field)) + ", a relationship "
        "kept in the key column " + repr(str(mapping.column_name)) + " on the " + target + " table, which a new "
        + name + "'s own row does not hold. Nothing was written. Create the " + name + ", then link it: "
        "model.define(" + name + "." + str(field) + "(" + name + ".lookup(...), " + target + ".lookup(...)))."
    )


def _load_entity_creation(model: Any, rule: Any, concept_df: Any, concept_literal_rows: Any) -> None:
    concept = rule._concept
    fields = _bulk_fields(model, concept, rule._properties)
    fields = _datetime_columns_as_met(model, concept, fields, concept_df.get(concept))
    refuse_missing_keys(concept, fields)
    refuse_absent_keys(model, concept, fields)
    source = _source_concept_of(fields)
    if source is not None:
        flush_link_rows(model)
        _load_from_concept_rows(model, concept, source, fields)
        return None

    row: dict = {}
    frame = None
    join_table_inserts: list = []
    column_values: dict = {}
    for field, value in fields.items():
        prop = _field_property(concept, field)
        if _is_join_table(_attr(prop, "mapped_to")):
            join_table_inserts.append((prop, value))
            continue
        _refuse_key_column_on_target(concept, field, prop)
        column = field_column(prop, field)
        column_values[column] = value
        if type(value) in PLAIN_VALUE_TYPES:
            value = datetime_text_for(prop, value)
            row[column] = RenderedLiteral(sql_literal(value), value)
            continue
        if isinstance(value, tuple) and value == ():
            value = True
        if is_lookup(value):
            refuse_subtype_in_foreign_key(prop, _attr(prop, "mapped_to"), None, value.concept)
            row[column] = value
            first = next(iter(value.lookup_fields.values()))
            if _has(first, "wrapper"):
                frame = _one_frame(concept, frame, first.wrapper)
        elif _has(value, "wrapper"):
            frame = _one_frame(concept, frame, value.wrapper)
            row[column] = value.name
        else:
            _refuse_unevaluatable_field(value, concept._concept_name, column)
            row[column] = RenderedSQL(literal_for(prop, value))

    refuse_fractional(model, concept.table_name, column_values, str(concept._concept_name) + ".new(...)")
    if join_table_inserts:
        from tolvin_duckdb.loader_bridge_guard import refuse_bridge_load_under_rule

        refuse_bridge_load_under_rule(model, concept, [p for p, _v in join_table_inserts])
    bridge_wrappers = [_column_wrapper(v) for _p, v in join_table_inserts if _column_wrapper(v) is not None]
    is_bulk = frame is not None or bool(bridge_wrappers)
    if join_table_inserts and not concept.get_identity_scheme() and "id" not in fields and is_bulk:
        names = sorted({str(_attr(p, "name")) for p, _v in join_table_inserts})
        name = str(concept._concept_name)
        raise ValueError(
            "model.define(" + name + ".new(...)) sets '" + ", ".join(names) + "', a many-to-many "
            "(JoinTable-mapped) relationship, but '" + name + "' has no identify_by and no explicit "
            "id was passed to .new(...) -- there's no stable id to correlate the join-table row "
            "against on this build for a bulk (DataFrame-driven) load. Either give the concept an "
            "identify_by (and pass matching values to .new(...)), pass an explicit id=... column "
            "yourself, or populate the relationship via a separate model.define(ref." + names[0]
            + "(target)) call instead."
        )
    if join_table_inserts and is_bulk and len(concept.get_identity_scheme()) > 1:
        _refuse_composite_bridge_source(concept, join_table_inserts)
    if is_bulk and frame is None:
        # Nothing in the row names the frame the bridge fields read: writing nothing
        # silently would lose the links, so refuse by name.
        names = sorted(str(_attr(p, "name")) for p, v in join_table_inserts if _has(v, "wrapper"))
        raise ValueError(
            "model.define(" + str(concept._concept_name) + ".new(...)) takes only its bridge-backed "
            "field(s) " + ", ".join(repr(n) for n in names) + " from a DataFrame; the entities' "
            "identity must come from a column of the same DataFrame (pass the key column too)."
        )

    if join_table_inserts and not is_bulk:
        _refuse_inline_weighted_binary(concept, join_table_inserts)

        def write_bridge_rows(found: dict) -> None:
            _refuse_unresolvable_inline_targets(model, concept, join_table_inserts, found)
            source_id_sql, generated, source_key = _inline_bridge_source_id_sql(model, concept, rule, row)
            if generated is not None:
                row["id"] = RenderedSQL(sql_string_literal(generated))
            _write_inline_bridge_rows(model, concept, join_table_inserts, source_id_sql, source_key, found)

        # Within a load, the checks and rows of all its literal creations are done together, before any
        # other write of the load (the entities' own rows included).
        if not queue_creation_work(write_bridge_rows, [value for _prop, value in join_table_inserts]):
            write_bridge_rows({})

    if frame is not None:
        if concept in concept_df:
            _one_frame(concept, concept_df[concept], frame)
        concept_df[concept] = frame
        if join_table_inserts:
            flush_link_rows(model)
            _write_frame_bridge_rows(model, concept, fields, frame, join_table_inserts)

    concept_literal_rows.setdefault(concept, []).append(row)
    return None
