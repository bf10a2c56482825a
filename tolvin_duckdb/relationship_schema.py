"""Storage of relationships: bridge tables, value bridges, flag columns and foreign-key columns.

A relationship is synced once per concept that carries it (its declaring concept
and each subtype), so every statement here is safe to repeat: tables are created
IF NOT EXISTS, columns only when missing, and a repeated registration replaces
the queued one of the same key.
"""

from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb import pending_bridges
from tolvin_duckdb.collapsed_identity import refuse_collapsed_ends
from tolvin_duckdb.expression import concept_ancestors
from tolvin_duckdb.locked_fetch import fetch_all, fetch_one
from tolvin_duckdb.property import ForeignKey
from tolvin_duckdb.subtype_bridge_rows import settle_subtype_links
from tolvin_duckdb.relationship_bridges import (
    JoinTable,
    bridge_endpoint_is_qualified,
    bridge_key_column_cannot_be_qualified,
    bridge_endpoint_key_sql,
    build_bridge_index_columns,
    concept_descendants,
    jt_mapping_string,
    realign_auto_named_bridge_key_types,
    resolve_bridge_qualification,
    sql_text,
)


def identity_sql_type(concept) -> str:
    """SQL type of a column holding a key of `concept` (one rule for every key column)."""
    from tolvin_duckdb.concept_schema import _resolve_concept_identity_sql_type

    return _resolve_concept_identity_sql_type(concept)


def pk_column(concept) -> str:
    """The key column of a concept's table (the compiler's shared helper)."""
    from tolvin_duckdb.compiler.utils import get_pk_column

    return get_pk_column(concept)


def _try_register(rel, fn, params) -> None:
    # A refused or failed registration waits for the next full catalog sync.
    try:
        pending_bridges.register(rel, fn, params)
    except Exception:
        pass


# ---------------------------------------------------------------------------
# Relationship storage
# ---------------------------------------------------------------------------


def sync_relationship_schema(rel, source_concept) -> None:
    model = rel.model
    model._schema_dirty = True
    if not getattr(source_concept, "_synced", True):
        return
    try:
        _sync_relationship_storage(rel, source_concept)
    finally:
        # A statement above may have settled the model, and with it synced the catalog from the
        # records as they were half-way: the next query syncs again from the finished ones.
        model._schema_dirty = True


def _sync_relationship_storage(rel, source_concept) -> None:
    model = rel.model
    if rel.target_concept_name is not None or rel.is_primitive_valued:
        refuse_collapsed_ends(rel.name, [source_concept, model._concepts.get(rel.target_concept_name or "")])
    if rel.target_concept_name is None and rel.is_primitive_valued:
        sync_primitive_bridge(rel, source_concept)
        for descendant in concept_descendants(source_concept):
            sync_primitive_bridge(rel, descendant)
        propagate_to_descendants(rel, source_concept)
        return
    if rel.target_concept_name is None:
        _sync_flag_column(rel, source_concept)
        return
    target = model._concepts.get(rel.target_concept_name)
    if target is None:
        return

    records = (rel.mapped_to, dict(getattr(rel, "_concept_bridges", None) or {}))
    mapping, rename_source, previous_bridge, now_qualified = _settle_mapping(rel, source_concept, target)
    if isinstance(mapping, JoinTable):
        try:
            value_name = _sync_bridge_table(
                rel, source_concept, target, mapping, rename_source, previous_bridge, now_qualified
            )
        except BaseException:
            # A bridge refused its new key format: every level keeps reading and writing the one it has.
            rel.mapped_to, rel._concept_bridges = records
            raise
        settle_subtype_links(rel, source_concept, target, mapping)
    elif isinstance(mapping, ForeignKey):
        _sync_foreign_key_column(rel, source_concept, target, mapping)
        value_name = None
    else:
        return
    _register_relationship(rel, source_concept, mapping, value_name)


def requalify_bridges_targeting_ancestors(concept) -> None:
    """Sync again the bridges whose target end a new subtype with its own identity makes hierarchy-global.

    Such a subtype numbers its entities on its own, so a bare target key of a bridge declared on one of its
    ancestors could name either entity; the end turns to "Concept:key" and the stored keys are rewritten.
    A bridge that would keep its table, with a target column that is not text and holds rows, is left as
    it is: DuckDB cannot retype a key column in place, and refusing the subtype over it would leave the
    model half changed. A level's own bridge whose links move to the declaring concept's is not retyped.
    """
    if not getattr(concept, "identify_by", None) or not getattr(concept, "extends", None):
        return
    ancestors = {parent._concept_name for parent in concept_ancestors(concept)}
    model = concept.model
    seen: set = set()
    for owner in list(model._concepts.values()):
        for rel in list(owner.properties.values()):
            if id(rel) in seen or getattr(rel, "target_concept_name", None) not in ancestors:
                continue
            seen.add(id(rel))
            if getattr(rel, "_custom_mapping", True):
                continue
            bridges = getattr(rel, "_concept_bridges", None) or {}
            if not any(not getattr(entry, "target_qualified", False) for entry in bridges.values()):
                continue
            # A source end that is hierarchy-global puts every level's links in the declaring concept's
            # bridge: the other levels' bridges are copied into it, and only that one is retyped in place.
            shared = bridge_endpoint_is_qualified(model, rel.source_concept_name)
            in_place = [entry for name, entry in bridges.items() if not shared or name == rel.source_concept_name]
            if any(_holds_rows_in_a_non_text_column(model, entry.table_name, entry.target_key) for entry in in_place):
                continue
            for name in list(bridges):
                source = model._concepts.get(name)
                if source is not None:
                    rel._sync_schema(source)


def _holds_rows_in_a_non_text_column(model, table, column) -> bool:
    quote_identifier = sql_text()[0]
    if not bridge_key_column_cannot_be_qualified(model, table, column):
        return False
    try:
        return fetch_one(model.con, "SELECT count(*) FROM " + quote_identifier(table))[0] > 0
    except Exception:
        return False


def _sync_flag_column(rel, source_concept) -> None:
    quote_identifier, _, validate_sql_type_name = sql_text()
    column = rel.name or "unary_flag"
    sql_type = getattr(rel.target_type, "sql_type", None) or "BOOLEAN"
    default = "false" if sql_type == "BOOLEAN" else "NULL"
    for concept in [source_concept, *concept_descendants(source_concept)]:
        table = concept.table_name
        if rel._column_exists(table, column):
            continue
        validate_sql_type_name(sql_type, f"{table}.{column}")
        quoted_table = quote_identifier(table)
        quoted_column = quote_identifier(column)
        # Held, like a bridge, until the relationship's assigned name is known.
        pending_bridges.add_column(
            rel,
            table,
            column,
            "ALTER TABLE " + quoted_table + " ADD COLUMN " + quoted_column + " " + sql_type
            + " DEFAULT " + default + ";",
            "UPDATE " + quoted_table + " SET " + quoted_column + " = " + default + ";",
        )
    propagate_to_descendants(rel, source_concept)


def _settle_mapping(rel, source_concept, target) -> tuple[Any, Optional[str], Optional[JoinTable], tuple]:
    """(mapping to use, earlier auto-named table to copy rows from, that table's record, and what this
    table holds in the bare form that must now be hierarchy-global: the concepts whose source keys it
    holds, and whether its target keys are)."""
    model = rel.model
    if rel._custom_mapping and rel.mapped_to is not None:
        mapping = resolve_bridge_qualification(
            model, rel.mapped_to, rel.source_concept_name, rel.target_concept_name
        )
        rel.mapped_to = mapping
        return mapping, None, None, ([], False)

    source_qualified = bridge_endpoint_is_qualified(model, rel.source_concept_name)
    owner = source_concept
    declaring = model._concepts.get(rel.source_concept_name)
    # A qualified source end lets the declaring concept and all its subtypes share one table.
    if source_qualified and declaring is not None:
        owner = declaring
    table = "rel_" + owner.table_name.lower() + "_" + str(rel.name) + "_" + target.table_name.lower()
    this_bridge = JoinTable(
        table,
        "source_id",
        "target_id",
        source_qualified=source_qualified,
        target_qualified=bridge_endpoint_is_qualified(model, rel.target_concept_name),
    )
    bridges = getattr(rel, "_concept_bridges", None)
    if bridges is None:
        bridges = {}
        rel._concept_bridges = bridges
    concept_name = source_concept._concept_name
    now_qualified = [
        name
        for name, entry in bridges.items()
        if source_qualified and entry.table_name == table and not getattr(entry, "source_qualified", False)
    ]
    target_now_qualified = bool(this_bridge.target_qualified) and any(
        entry.table_name == table and not getattr(entry, "target_qualified", False) for entry in bridges.values()
    )
    rename_source = None
    previous = bridges.get(concept_name)
    if previous is not None and previous.table_name != table:
        rename_source = previous.table_name
    else:
        previous = None
    bridges[concept_name] = this_bridge

    # Every concept sharing one physical bridge must write one key format.
    for other_name, entry in list(bridges.items()):
        if other_name == concept_name or entry.table_name != table:
            continue
        if bool(getattr(entry, "source_qualified", False)) != bool(source_qualified) or bool(
            getattr(entry, "target_qualified", False)
        ) != bool(this_bridge.target_qualified):
            replacement = JoinTable(
                entry.table_name,
                entry.source_key,
                entry.target_key,
                source_qualified=this_bridge.source_qualified,
                target_qualified=this_bridge.target_qualified,
                index_keys=list(getattr(entry, "index_keys", None) or []),
            )
            bridges[other_name] = replacement
            if getattr(rel.mapped_to, "table_name", None) == table:
                rel.mapped_to = replacement

    if concept_name == rel.source_concept_name or not isinstance(rel.mapped_to, JoinTable):
        rel.mapped_to = this_bridge
    return this_bridge, rename_source, previous, (now_qualified, target_now_qualified)


def _sync_foreign_key_column(rel, source_concept, target, mapping) -> None:
    quote_identifier, _, validate_sql_type_name = sql_text()
    column = mapping.column_name
    if rel.fk_on_source:
        holder, referenced = source_concept, target
    else:
        holder, referenced = target, source_concept
    sql_type = identity_sql_type(referenced)
    if not rel._column_exists(holder.table_name, column):
        validate_sql_type_name(sql_type, f"{holder.table_name}.{column}")
        rel.model.con.execute(
            "ALTER TABLE " + quote_identifier(holder.table_name) + " ADD COLUMN "
            + quote_identifier(column) + " " + sql_type + ";"
        )
    _try_register(
        rel,
        "marlo_register_fk",
        (holder.table_name, column, referenced.table_name, pk_column(referenced)),
    )


def _bridge_statement(rel, mapping, source_type, target_type, index_columns) -> tuple[str, Optional[str]]:
    """(CREATE TABLE IF NOT EXISTS text, value column name or None) of one bridge layout."""
    quote_identifier, _, validate_sql_type_name = sql_text()
    table = quote_identifier(mapping.table_name)
    source_key = quote_identifier(mapping.source_key)
    target_key = quote_identifier(mapping.target_key)
    index_definitions = "".join(quote_identifier(c) + " " + t + ", " for c, t in index_columns)
    index_keys = "".join(", " + quote_identifier(c) for c, _ in index_columns)
    if rel.value_type is not None:
        from tolvin_duckdb.types import resolve_sql_type

        value_name = rel.value_column_name or "value"
        value_type = resolve_sql_type(rel.value_type)
        validate_sql_type_name(value_type, f"{mapping.table_name}.{value_name}")
        return (
            "CREATE TABLE IF NOT EXISTS " + table + " (" + source_key + " " + source_type + ", "
            + target_key + " " + target_type + ", " + index_definitions + quote_identifier(value_name)
            + " " + value_type + ", PRIMARY KEY (" + source_key + ", " + target_key + index_keys + "));"
        ), value_name
    if len(rel.concepts_and_roles) == 3:
        return (
            "CREATE TABLE IF NOT EXISTS " + table + " (" + source_key + " " + source_type
            + ", field_1 VARCHAR, " + target_key + " " + target_type + ", PRIMARY KEY ("
            + source_key + ", field_1, " + target_key + "));"
        ), None
    return (
        "CREATE TABLE IF NOT EXISTS " + table + " (" + source_key + " " + source_type + ", "
        + target_key + " " + target_type + ", PRIMARY KEY (" + source_key + ", " + target_key + "));"
    ), None


def _sync_bridge_table(
    rel, source_concept, target, mapping, rename_source, previous_bridge, now_qualified=((), False)
) -> Optional[str]:
    _, _, validate_sql_type_name = sql_text()
    model = rel.model
    source_qualified = bool(getattr(mapping, "source_qualified", False))
    target_qualified = bool(getattr(mapping, "target_qualified", False))
    source_type = "VARCHAR" if source_qualified else identity_sql_type(source_concept)
    target_type = "VARCHAR" if target_qualified else identity_sql_type(target)
    validate_sql_type_name(source_type, f"{mapping.table_name}.{mapping.source_key}")
    validate_sql_type_name(target_type, f"{mapping.table_name}.{mapping.target_key}")
    index_columns = build_bridge_index_columns(
        rel,
        mapping.table_name,
        mapping,
        reserved=(mapping.source_key, mapping.target_key, rel.value_column_name),
    )
    statement, value_name = _bridge_statement(rel, mapping, source_type, target_type, index_columns)

    def realign() -> None:
        realign_auto_named_bridge_key_types(
            model,
            mapping.table_name,
            {mapping.source_key: source_type, mapping.target_key: target_type},
            {mapping.source_key: rel.source_concept_name, mapping.target_key: rel.target_concept_name},
        )

    # Held with the CREATE while the relationship is constructed: a table under its reading's name may
    # belong to another relationship, and is no business of this one once the assignment renames it.
    pending_bridges.create_table(rel, mapping.table_name, statement, prepare=realign)
    _qualify_stored_source_keys(rel, mapping, list(now_qualified[0]))
    if now_qualified[1]:
        _qualify_stored_target_keys(rel, mapping)
    if rename_source is not None:
        _copy_renamed_bridge(rel, source_concept, mapping, rename_source, previous_bridge)
    propagate_to_descendants(rel, source_concept)
    source_pk = pk_column(source_concept)
    target_pk = pk_column(target)
    try:
        if not source_qualified:
            pending_bridges.register(rel, "marlo_register_fk", (mapping.table_name, mapping.source_key, source_concept.table_name, source_pk))
        if not target_qualified:
            pending_bridges.register(rel, "marlo_register_fk", (mapping.table_name, mapping.target_key, target.table_name, target_pk))
    except Exception:
        pass
    return value_name


def _qualify_stored_source_keys(rel, mapping, now_qualified) -> None:
    """Rewrite the bare source keys a bridge holds once its source end stores "Concept:key".

    A bare table belonged to one concept and to those of its subtypes that share its identity and had no
    bridge of their own, so a bare key names the one among them whose table holds it (the owning concept
    when several do). A bridge whose key column was not text yet was emptied or refused before this; rows
    copied in from other tables come after it.
    """
    if len(now_qualified) != 1:
        if now_qualified:
            print(
                "WARNING: the source keys of bridge table " + repr(mapping.table_name) + " of relationship "
                + repr(str(rel.name)) + " were written by " + ", ".join(map(repr, now_qualified))
                + " in the bare form and are not rewritten: which concept wrote each row is not known."
            )
        return
    owner = rel.model._concepts.get(now_qualified[0])
    if owner is not None:
        own_bridges = getattr(rel, "_concept_bridges", None) or {}
        _qualify_stored_keys(rel.model, mapping.table_name, mapping.source_key, owner, own_bridges)


def _qualify_stored_target_keys(rel, mapping) -> None:
    """Rewrite the bare target keys a bridge holds once its target end stores "Concept:key": each names
    the declared target or one of its subtypes that share its identity (all of them share one table)."""
    owner = rel.model._concepts.get(rel.target_concept_name)
    if owner is not None:
        _qualify_stored_keys(rel.model, mapping.table_name, mapping.target_key, owner, {})


def _qualify_stored_keys(model, table, column, owner, own_bridges) -> None:
    """One UPDATE that gives every bare key of `column` the name of the concept whose table holds it.

    The candidates are `owner` and its subtypes that share its identity and have no bridge of their own
    (named in `own_bridges`). What the rows already hold is read from the rows, not from the model: a table
    found in a database file may have been written in either form. A row already of the form
    "Concept:key" for an entity of the hierarchy, and a key no table holds, stay as they are.
    """
    quote_identifier = sql_text()[0]
    key_column = quote_identifier(column)
    descendants = concept_descendants(owner)
    sharers = [
        sub for sub in descendants if not getattr(sub, "identify_by", None) and sub._concept_name not in own_bridges
    ]

    def keys_of(concept, qualified: bool) -> str:
        key = "CAST(" + quote_identifier(pk_column(concept)) + " AS VARCHAR)"
        key = bridge_endpoint_key_sql(key, concept._concept_name, qualified)
        return "SELECT " + key + " FROM " + quote_identifier(concept.table_name)

    not_yet = "".join(
        " AND " + key_column + " NOT IN (" + keys_of(c, True) + ")" for c in [owner, *descendants]
    )
    arms = []
    for concept in sharers:
        alone = "".join(
            " AND " + key_column + " NOT IN (" + keys_of(c, False) + ")" for c in [owner, *sharers] if c is not concept
        )
        arms.append((key_column + " IN (" + keys_of(concept, False) + ")" + alone, concept))
    arms.append((key_column + " IN (" + keys_of(owner, False) + ")", owner))
    value = "CASE" + "".join(
        " WHEN " + test + not_yet + " THEN " + bridge_endpoint_key_sql(key_column, concept._concept_name, True)
        for test, concept in arms
    ) + " ELSE " + key_column + " END"
    model.con.execute("UPDATE " + quote_identifier(table) + " SET " + key_column + " = " + value + ";")


def _copy_renamed_bridge(rel, source_concept, mapping, old_table, previous_bridge) -> None:
    """Carry the rows of the concept's earlier bridge into its new one, in the new key format.

    The earlier table stays in place. A bare source key copied verbatim into a
    bridge that now stores "Concept:key" would never join again, so it is
    rewritten through the one key expression every reader uses. Bare target keys
    that must now name their concept get it as the target keys stored in place do
    (each names the level whose table holds it); the reverse change of the target's
    format is not rewritten here, and the copy is skipped.
    """
    quote_identifier = sql_text()[0]
    model = rel.model
    old_source_q = bool(getattr(previous_bridge, "source_qualified", False))
    old_target_q = bool(getattr(previous_bridge, "target_qualified", False))
    new_source_q = bool(getattr(mapping, "source_qualified", False))
    new_target_q = bool(getattr(mapping, "target_qualified", False))
    target_now_qualified = new_target_q and not old_target_q
    if old_target_q and not new_target_q:
        print(
            "WARNING: rows of the earlier bridge table " + repr(old_table) + " of relationship "
            + repr(str(rel.name)) + " were not copied into " + repr(mapping.table_name)
            + ": the key format of its target end changed; the earlier table is kept."
        )
        return
    quoted_old = quote_identifier(old_table)
    quoted_new = quote_identifier(mapping.table_name)
    try:
        if old_source_q == new_source_q and not target_now_qualified:
            model.con.execute("INSERT OR IGNORE INTO " + quoted_new + " SELECT * FROM " + quoted_old + ";")
            return
        columns = [
            row[0]
            for row in fetch_all(
                model.con,
                "SELECT column_name FROM information_schema.columns WHERE table_name = ? "
                "ORDER BY ordinal_position",
                [old_table],
            )
        ]
        source_key, target_key = str(mapping.source_key).lower(), str(mapping.target_key).lower()
        select_list = []
        for column in columns:
            quoted = quote_identifier(column)
            if str(column).lower() == source_key and old_source_q != new_source_q:
                if new_source_q:
                    quoted = bridge_endpoint_key_sql(quoted, source_concept._concept_name, True)
                else:
                    # Back to bare keys: strip "Concept:" from what the earlier table stored.
                    quoted = "substr(" + quoted + ", strpos(" + quoted + ", ':') + 1)"
            elif str(column).lower() == target_key and target_now_qualified:
                quoted = "CAST(" + quoted + " AS VARCHAR)"  # given its concept's name just below
            select_list.append(quoted)
        model.con.execute(
            "INSERT OR IGNORE INTO " + quoted_new + " SELECT " + ", ".join(select_list)
            + " FROM " + quoted_old + ";"
        )
        if target_now_qualified:
            _qualify_stored_target_keys(rel, mapping)
    except Exception as exc:
        # The declaration goes on; say which rows did not come along rather than lose them without a word.
        print(
            "WARNING: rows of the earlier bridge table " + repr(old_table) + " of relationship "
            + repr(str(rel.name)) + " were not all carried into " + repr(mapping.table_name)
            + " (" + str(exc) + "); the earlier table is kept."
        )


def _register_relationship(rel, source_concept, mapping, value_name) -> None:
    try:
        if isinstance(mapping, ForeignKey):
            if rel.fk_on_source or source_concept._concept_name == rel.target_concept_name:
                prefix = "FK:"
            else:
                prefix = "FKT:"
            mapping_string = prefix + str(mapping.column_name)
        elif isinstance(mapping, JoinTable):
            mapping_string = jt_mapping_string(mapping, value_col=value_name)
        else:
            return
        pending_bridges.register(
            rel,
            "marlo_register_relationship",
            (source_concept._concept_name, str(rel.name), rel.target_concept_name, mapping_string),
        )
    except Exception:
        pass


# ---------------------------------------------------------------------------
# Value bridges of concept-to-primitive relationships
# ---------------------------------------------------------------------------


def _name_clash_message(rel, concept, table) -> str:
    return (
        "Relationship " + repr(str(rel.name)) + " on " + repr(concept._concept_name)
        + " would reuse the auto-named bridge table " + repr(table) + ", which another "
        "relationship already claims. Two relationships over the same concept with the same "
        "value-role name cannot share one table -- that is how one silently overwrote the other "
        "before GitHub #248. Give at least one an explicit "
        "mapped_to=JoinTable(table_name, 'source_id', value_column)."
    )


def _composite_identity_message(rel, concept, keys) -> str:
    name = repr(concept._concept_name)
    return (
        "Relationship " + repr(str(rel.name)) + " on " + name + " is a relationship to a "
        "primitive, which is stored in a bridge table keyed by a single source column -- but "
        + name + " has a composite primary key " + repr(tuple(keys)) + ". Collapsing it to its "
        "first column would let two different entities share one key and read back each other's "
        "values. Give the concept a single-column identity, or model this as a "
        "concept-to-concept relationship."
    )


def _renamed_at_once(rel) -> bool:
    from tolvin_duckdb import reading_names
    from tolvin_duckdb.model import Model
    from tolvin_duckdb.relationship import Relationship

    return reading_names.renamed_at_once(rel, Relationship.__init__, Model.Relationship)


def sync_primitive_bridge(rel, source_concept) -> None:
    if not rel.name:
        return
    quote_identifier, _, validate_sql_type_name = sql_text()
    model = rel.model
    name = str(rel.name)
    key_column = "source_id"
    value_column = name
    if rel._custom_mapping and isinstance(rel.mapped_to, JoinTable):
        table = rel.mapped_to.table_name
        key_column = rel.mapped_to.source_key or key_column
        value_column = rel.mapped_to.target_key or value_column
    else:
        table = "rel_" + source_concept.table_name.lower() + "_" + name.lower()
        claims = getattr(model, "_primitive_bridge_names", None)
        if claims is None:
            claims = {}
            model._primitive_bridge_names = claims
        owner = claims.get(table)
        if owner is not None and owner is not rel:
            if not _renamed_at_once(rel):
                raise ValueError(_name_clash_message(rel, source_concept, table))
            # Named after its reading only until the statement's own assignment renames it: the table
            # stays the other relationship's, and the assignment syncs this one under its own name.
            return
        claims[table] = rel

    value_type = getattr(rel.target_type, "sql_type", None) if rel.target_type is not None else None
    value_type = value_type or "VARCHAR"
    keys = list((getattr(source_concept, "identify_by", None) or {}).keys())
    if len(keys) > 1:
        raise ValueError(_composite_identity_message(rel, source_concept, keys))
    key_type = identity_sql_type(source_concept)
    validate_sql_type_name(key_type, f"{table}.{key_column}")
    validate_sql_type_name(value_type, f"{table}.{value_column}")
    quoted_table = quote_identifier(table)
    quoted_key = quote_identifier(key_column)
    quoted_value = quote_identifier(value_column)

    records = getattr(rel, "_primitive_bridges", None)
    if records is None:
        records = {}
        rel._primitive_bridges = records
    previous = records.get(source_concept._concept_name)
    migrate_from = None
    if previous is not None and previous.table_name and previous.table_name != table:
        migrate_from = previous.table_name

    index_columns = build_bridge_index_columns(rel, table, reserved=(key_column, value_column))
    index_definitions = "".join(quote_identifier(c) + " " + t + ", " for c, t in index_columns)
    if index_columns:
        key_list = quoted_key + "".join(", " + quote_identifier(c) for c, _ in index_columns)
    else:
        key_list = quoted_key + ", " + quoted_value
    pending_bridges.create_table(
        rel,
        table,
        "CREATE TABLE IF NOT EXISTS " + quoted_table + " (" + quoted_key + " " + key_type + ", "
        + index_definitions + quoted_value + " " + value_type + ", PRIMARY KEY (" + key_list + "));",
    )
    if migrate_from is not None:
        quoted_old = quote_identifier(migrate_from)
        try:
            model.con.execute("INSERT OR IGNORE INTO " + quoted_table + " SELECT * FROM " + quoted_old + ";")
        except Exception:
            migrate_from = None
    if migrate_from is not None:
        model.con.execute("DROP TABLE IF EXISTS " + quote_identifier(migrate_from) + ";")
        claims = getattr(model, "_primitive_bridge_names", None)
        if claims is not None and claims.get(migrate_from) is rel:
            del claims[migrate_from]

    record = JoinTable(table, key_column, value_column, index_keys=[c for c, _ in index_columns])
    records[source_concept._concept_name] = record
    if source_concept._concept_name == rel.source_concept_name or not isinstance(rel.mapped_to, JoinTable):
        rel.mapped_to = record
    try:
        pending_bridges.register(
            rel,
            "marlo_register_relationship",
            (source_concept._concept_name, name, "", primitive_bridge_mapping(rel, source_concept._concept_name)),
        )
    except Exception:
        pass


def primitive_bridge_mapping(rel, concept_name=None) -> Optional[str]:
    records = getattr(rel, "_primitive_bridges", None)
    if not records:
        return None
    record = records.get(concept_name or rel.source_concept_name)
    if record is None:
        return None
    return jt_mapping_string(record, prefix="JV")


def propagate_to_descendants(rel, source_concept) -> None:
    """Make the relationship a member of every existing subtype; no storage, no registration."""
    from tolvin_duckdb.expression import PropertyReference

    if not rel.name or getattr(rel, "_propagating", False):
        return
    rel._propagating = True
    try:
        name = str(rel.name)
        for descendant in concept_descendants(source_concept):
            if name in descendant.properties:
                continue
            descendant.properties[name] = rel
            setattr(descendant, name, PropertyReference(descendant, name, rel))
    finally:
        rel._propagating = False
