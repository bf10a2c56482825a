"""Routing self-recursive relations to the engine's incremental views instead of its recompute engine.

Two shapes qualify, and only when the host program sets `enable_fivm_bridge` on its model:
- a join-table relationship with one recursive rule that reads it once (reachability over an edge
  relationship), between concepts whose rows and columns no rule writes;
- a primitive property under the tropical or real semiring that extends itself along one weighted
  join-table relationship, read once, seeded by constants at literal identities (a shortest-path distance).

The first evaluation pass that sees such a relation registers its view, seeds it and backfills its
base tables; every pass then copies the view's rows back into the relation's table or column, so
queries keep reading ordinary tables. Between passes the connection proxy keeps the views current
from plain writes, reading the metadata tables this module records on the model.

Collaborators are imported when a function runs: the rule evaluator imports this module only when it
runs too, so neither needs the other at load time.
"""
from __future__ import annotations

from typing import Any, Iterable, Optional

from tolvin_duckdb.fivm import propagate_texts, table_texts, texts_select
from tolvin_duckdb.loader_helpers import quote_identifier
from tolvin_duckdb.locked_fetch import fetch_all, fetch_one, statement_lock_of
from tolvin_duckdb.recorded_fact_storage import is_recorded_fact
from tolvin_duckdb.sql_scan import replace_quoted_tokens
from tolvin_duckdb.transactions import caller_holds_transaction

_FIVM_PREFIX = "__fivm__"

def _compute_sccs(rules: list) -> tuple:
    from tolvin_duckdb.compiler.datalog_scc import compute_sccs

    return compute_sccs(rules)


def _relation_classes() -> tuple[type, type, type]:
    from tolvin_duckdb.property import Property
    from tolvin_duckdb.relationship import JoinTable, Relationship

    return Property, Relationship, JoinTable


def _reads(rule: Any, relation: Any) -> bool:
    return any(pair[0] is relation for pair in rule.body_properties)


def _is_join_table_relationship(relation: Any) -> bool:
    _, Relationship, JoinTable = _relation_classes()
    return isinstance(relation, Relationship) and isinstance(getattr(relation, "mapped_to", None), JoinTable)


def _first_consequence(rule: Any) -> Any:
    consequences = rule.consequences
    return consequences[0] if consequences else None


def _is_property_reference_call(node: Any) -> bool:
    from tolvin_duckdb.expression import PropertyReferenceCall

    return isinstance(node, PropertyReferenceCall)


# --- eligibility -----------------------------------------------------------------------------


def get_fivm_eligible_relations(model: Any) -> set:
    """The relations of `model` that incremental views maintain; empty unless the model opts in."""
    if not getattr(model, "enable_fivm_bridge", False):
        return set()
    rules = _evaluated_rules(model)
    if not rules:
        return set()
    return set(_eligible_in_order(model, rules))


def _evaluated_rules(model: Any) -> list:
    """The rules evaluations run: a recorded fact whose rows are stored is a row of its relation, which the
    bridge keeps as one of the user's facts, not a rule of the view."""
    from tolvin_duckdb.recorded_fact_storage import registered_rules

    return registered_rules(list(getattr(model, "datalog_rules", None) or ()))


def _eligible_in_order(model: Any, rules: list) -> list:
    """The relations views maintain, each after the relations it is derived from."""
    components, defining_rules, adj, negated_edges, aggregate_edges = _compute_sccs(rules)
    written = _tables_rules_write(model, rules)
    derived = {id(head) for rule in rules for head in rule.head_properties}
    called = _call_heads(rules)
    eligible: list = []
    for component in components:
        if len(component) != 1:
            continue
        p = component[0]
        if not any(h is p for h in adj.get(p, ())):
            continue
        rules_p = defining_rules.get(p) or []
        if not rules_p:
            continue
        if any(b is p or h is p for b, h in negated_edges) or any(b is p or h is p for b, h in aggregate_edges):
            continue
        # A recorded fact not yet written waits for the rules to evaluate it (its lookups may name entities they
        # derive); the relation stays with them until it is written, then its row is a stored fact of the view.
        # So does one that a rule writes through a relationship call head (`Rel(a, b)`): the views are built
        # from property call heads only.
        if any(is_recorded_fact(rule) for rule in rules_p) or any(w is p for w in called):
            continue
        # The view is fed the rows of the relations it reads as they are written through the model's connection,
        # and the views run before the rules: a relation the rules derive would reach it late or not at all.
        # One another view keeps is copied back through the connection before this one is brought up to date.
        read = {id(pair[0]): pair[0] for rule in rules_p for pair in rule.body_properties if pair[0] is not p}
        if any(key in derived and not any(r is relation for r in eligible) for key, relation in read.items()):
            continue
        if _is_join_table_relationship(p):
            if _boolean_shape(p, rules_p) and not _concept_tables_read(model, p, rules_p) & written:
                eligible.append(p)
            continue
        if _weighted_eligibility_info(model, p, rules_p) is not None:
            eligible.append(p)
    return eligible


def _call_heads(rules: list) -> list:
    """The relations rules write through a relationship call in their heads (`Rel(a, b)`)."""
    from tolvin_duckdb.expression import RelationshipCall

    heads: list = []
    for rule in rules:
        for consequence in list(getattr(rule, "consequences", None) or ()):
            if isinstance(consequence, RelationshipCall):
                rel = consequence.rel
                heads.append(getattr(rel, "prop_obj", None) or rel)
    return heads


def _boolean_shape(p: Any, rules: list) -> bool:
    if sum(1 for rule in rules if _reads(rule, p)) != 1:
        return False
    # The view extends the relation by the change of one read at a time: a step reading it twice
    # (x.p(y), y.p(z)) would miss the pairs that need two new rows at once.
    if any(rule.reads_of(p) > 1 for rule in rules):
        return False
    if not all(_is_property_reference_call(_first_consequence(rule)) for rule in rules):
        return False
    if any(getattr(rule, "head_aggregate", None) for rule in rules):
        return False
    # The view sees only rows propagated into it; the bridge seeds join tables (and the concept
    # tables the compiled bodies join), so a body reading a property column or a key-column
    # relationship would give a view short of rows, and the sync-back would overwrite the
    # relationship with it. Such relationships stay with the recompute engine.
    return all(
        pair[0] is p or _is_join_table_relationship(pair[0]) for rule in rules for pair in rule.body_properties
    )


def _tables_rules_write(model: Any, rules: list) -> set:
    """The lower-cased tables whose rows or columns some rule writes other than a join table: property columns
    and entity rows, which evaluation writes on the engine's own connection, behind the proxy."""
    from tolvin_duckdb.compiler.datalog_helpers import get_dest_table
    from tolvin_duckdb.concept_helpers import EntityCreation

    tables: set = set()
    for rule in rules:
        for relation in rule.head_properties:
            if not _is_join_table_relationship(relation):
                table = get_dest_table(model, relation)
                if table:
                    tables.add(str(table).lower())
        for consequence in rule.consequences:
            if isinstance(consequence, EntityCreation):
                tables.add(str(consequence._concept.table_name).lower())
    return tables


def _concept_tables_read(model: Any, p: Any, rules: list) -> set:
    """The lower-cased tables of the concepts at the ends of `p` and of the join tables its rules read: the
    compiled bodies join them, and the view keeps their rows as they were fed to it. A row that evaluation
    changes behind the proxy (a derived column) no longer matches its later deletion, which the view then
    misses; such relations stay with the rules."""
    relations = [p] + [pair[0] for rule in rules for pair in rule.body_properties]
    names = {name for relation in relations for name, _ in getattr(relation, "concepts_and_roles", None) or ()}
    concepts = (model._concepts.get(name) for name in names)
    return {str(concept.table_name).lower() for concept in concepts if getattr(concept, "table_name", None)}


def _weighted_semiring_fivm_name(semiring: Any) -> Optional[str]:
    if semiring is None:
        return None
    from tolvin_duckdb.compiler.datalog_semiring import REAL, TROPICAL

    if semiring is TROPICAL:
        return "tropical"
    if semiring is REAL:
        return "real"
    return None


def _type_name(relation: Any) -> str:
    target_type = getattr(relation, "target_type", None)
    if target_type is None:
        return ""
    name = getattr(target_type, "name", None)
    if isinstance(name, str):
        return name
    if isinstance(target_type, type):
        return target_type.__name__
    return ""


def _column_of(relation: Any) -> str:
    return getattr(relation, "column_name", None) or relation.name


def _weighted_eligibility_info(model: Any, p: Any, rules: list) -> Optional[dict]:
    """The weighted bridge's description of `p`, or None when it is not of the weighted shape."""
    Property, Relationship, JoinTable = _relation_classes()
    if not isinstance(p, Property) or getattr(p, "is_concept_to_concept", False):
        return None
    recursive = [rule for rule in rules if _reads(rule, p)]
    if len(recursive) != 1 or recursive[0].reads_of(p) != 1:
        return None
    recursive_rule = recursive[0]
    semiring_name = _weighted_semiring_fivm_name(getattr(p, "semiring", None))
    if semiring_name is None:
        return None
    from tolvin_duckdb.compiler.datalog_semiring import _numeric_body_columns

    numeric = list(_numeric_body_columns(model, recursive_rule))
    if len(numeric) != 1:
        return None
    weight_table, weight_col = numeric[0]
    structural = []
    for relation, _kind in recursive_rule.body_properties:
        if relation is p or not isinstance(relation, Relationship):
            continue
        if isinstance(getattr(relation, "mapped_to", None), JoinTable) and not any(s is relation for s in structural):
            structural.append(relation)
    if len(structural) != 1 or structural[0].mapped_to.table_name != weight_table:
        return None
    from tolvin_duckdb.compiler.datalog_helpers import get_dest_table

    weight_prop = None
    for relation, _kind in recursive_rule.body_properties:
        if relation is p or isinstance(relation, Relationship):
            continue
        if get_dest_table(model, relation) == weight_table and _column_of(relation) == weight_col:
            weight_prop = relation
            break
    if weight_prop is None or _type_name(weight_prop) not in ("Float", "Integer"):
        return None
    base_rules = [rule for rule in rules if rule is not recursive_rule]
    for rule in base_rules:
        target = getattr(_first_consequence(rule), "target", None)
        if not isinstance(target, (int, float)) or _base_rule_filter_literal(p, rule) is None:
            return None
    concept = model._concepts.get(p.source_concept_name)
    if concept is None or not concept.identify_by:
        return None
    pk_name = next(iter(concept.identify_by))
    return {
        "recursive_rule": recursive_rule,
        "base_rules": base_rules,
        "semiring_name": semiring_name,
        "weight_table": weight_table,
        "weight_col": weight_col,
        "structural_relation": structural[0],
        "concept": concept,
        "pk_name": pk_name,
        "pk_sql_type": getattr(concept.identify_by[pk_name], "sql_type", "VARCHAR"),
    }


def _base_rule_filter_literal(p: Any, base_rule: Any) -> Any:
    # The Magic Sets recogniser, so the two readings of a bound identity cannot drift apart.
    from tolvin_duckdb.compiler.datalog_compiler import _detect_bound_constants

    literals = _detect_bound_constants(base_rule.query).get(p.source_concept_name)
    if not literals or len(literals) != 1:
        return None
    return next(iter(literals))


def _fivm_view_name(table_name: str) -> str:
    return _FIVM_PREFIX + table_name


def _fivm_property_view_name(concept_table: str, prop_name: str) -> str:
    return _FIVM_PREFIX + str(concept_table) + "__" + str(prop_name)


# --- the bridge entry and the Boolean relationship bridge -------------------------------------


def sync_fivm_bridge(model: Any, eligible_relations: set) -> None:
    """Register each eligible relation's view once per model and copy every view back."""
    # A relation the rules served since the last pass (the bridge was off, or a recorded fact waited to be
    # written) gets its view anew: the rows stored meanwhile are facts the view it had was never sent.
    served = {id(relation) for relation in eligible_relations}
    returning = served - model.__dict__.get("_fivm_served_last_pass", set())
    model.__dict__["_fivm_served_last_pass"] = served
    if not eligible_relations:
        return
    rules = _evaluated_rules(model)
    defining_rules = _compute_sccs(rules)[1]
    registered = model.__dict__.setdefault("_fivm_bridge_registered", set())
    Property, Relationship, _ = _relation_classes()
    # A view that reads another's relation is brought up to date after that one is copied back.
    ordered = [r for r in _eligible_in_order(model, rules) if any(r is e for e in eligible_relations)]
    ordered += [r for r in eligible_relations if not any(r is o for o in ordered)]
    for relation in ordered:
        rules = defining_rules.get(relation) or []
        if id(relation) in returning:
            # Forgotten, the rules no longer match the view's: `_still_registered` makes it anew.
            model.__dict__.setdefault("_fivm_bridge_rules", {}).pop(_view_name_of(model, relation), None)
        if isinstance(relation, Relationship):
            _sync_boolean_relationship_bridge(model, relation, rules, registered)
        elif isinstance(relation, Property):
            _sync_weighted_property_bridge(model, relation, rules, registered)


def _view_name_of(model: Any, relation: Any) -> Optional[str]:
    """The name of the view kept for `relation` (as the two bridges name it), or None when not known."""
    _, Relationship, _ = _relation_classes()
    if isinstance(relation, Relationship):
        return _fivm_view_name(relation.table_name)
    concept = model._concepts.get(getattr(relation, "source_concept_name", None))
    if concept is None:
        return None
    return _fivm_property_view_name(concept.table_name, relation.name)


def _still_registered(model: Any, registered: set, fivm_name: str, rules: list) -> bool:
    """Whether the view is registered for these very rules. A rule added to the relation, or one taken away,
    makes the view anew (it inherits the rows it was sent of the tables it still reads); what was recorded for the
    view it replaces is forgotten."""
    signatures = model.__dict__.setdefault("_fivm_bridge_rules", {})
    signature = tuple(id(rule) for rule in rules)
    if fivm_name in registered and signatures.get(fivm_name) == signature:
        return True
    registered.discard(fivm_name)
    signatures[fivm_name] = signature
    for meta in ("_fivm_weighted_bridge_meta", "_fivm_base_rule_reseed_meta"):
        for entries in model.__dict__.get(meta, {}).values():
            entries[:] = [entry for entry in entries if entry.get("fivm_name") != fivm_name]
    model.__dict__.get("_fivm_weighted_seeded_starts", {}).pop(fivm_name, None)
    model.__dict__.get("_fivm_copied_versions", {}).pop(fivm_name, None)
    return False


def _run(model: Any, sql: str, params: Optional[list] = None) -> Any:
    return model.con.execute(sql) if params is None else model.con.execute(sql, params)


def _sync_boolean_relationship_bridge(model: Any, relation: Any, rules: list, registered: set) -> None:
    physical_table = relation.table_name
    fivm_name = _fivm_view_name(physical_table)
    recursive_rules = [rule for rule in rules if _reads(rule, relation)]
    base_rules = [rule for rule in rules if not _reads(rule, relation)]
    if not _still_registered(model, registered, fivm_name, rules):
        recursive_rule = recursive_rules[0]
        source_ref = _rule_head_aliases(recursive_rule)[0]
        key_type = _key_sql_type(source_ref.concept)
        mapping = relation.mapped_to
        schema = (
            quote_identifier(mapping.source_key) + " " + key_type + ", "
            + quote_identifier(mapping.target_key) + " " + key_type
        )
        recursive_sql = _redirect_self_reference(_compile_rule_body_sql(recursive_rule), physical_table, fivm_name)
        fetch_all(
            model.con,
            "SELECT marlo_create_incremental_view_recursive(?, ?, ?, 'boolean');",
            [fivm_name, schema, recursive_sql],
        )
        for rule in base_rules:
            fetch_all(
                model.con,
                "SELECT marlo_add_incremental_view_rule(?, ?);",
                [fivm_name, _compile_rule_body_sql(rule)],
            )
        stored = _stored_table(physical_table)
        _create_fact_tables(model, relation.mapped_to)
        # The pairs the user stored are one more writer of the relation.
        fetch_all(
            model.con,
            "SELECT marlo_add_incremental_view_rule(?, ?);",
            [fivm_name, "SELECT " + _pair_columns(relation.mapped_to) + " FROM " + quote_identifier(stored)],
        )
        base_relations = _referenced_base_relations(rules, relation)
        for base in base_relations:
            _backfill_base_relation(model, fivm_name, base)
        _seed_concept_tables(
            model, fivm_name, {b.mapped_to.table_name for b in base_relations} | {physical_table, stored}
        )
        fetch_all(model.con, "SELECT marlo_fivm_forget_relation(?, ?);", [fivm_name, stored])
        _send_fact_rows(model, fivm_name, stored, 1, _texts(model, "SELECT * FROM " + quote_identifier(stored)))
        registered.add(fivm_name)
    _copy_view_back(model, relation.mapped_to, quote_identifier(physical_table), fivm_name)


# --- the pairs the user stored in a relation a view serves ---------------------------------------
#
# What the user writes into the relation (a load, a define, `new(...)` fields, SQL) is a fact, as on the rules'
# road: the table's rows that the record of derived rows (`__marlo_derived_table:<table>`, shared with the rule
# engine) does not hold. The facts are kept in `__marlo_stored_table:<table>`, a base table of the view read by a
# rule of their own, so the view derives from them as from any other writer and its rows include them. A pass
# finds them again only when the table is not what the last copy left (see `_copy_view_back`); otherwise nothing
# but the view's base tables changed, and the facts are the ones kept.


def _stored_table(table: str) -> str:
    return "__marlo_stored_table:" + str(table).lower()


def _derived_record(table: str) -> str:
    return "__marlo_derived_table:" + str(table).lower()


def _pair_columns(mapping: Any) -> str:
    return quote_identifier(mapping.source_key) + ", " + quote_identifier(mapping.target_key)


def _create_fact_tables(model: Any, mapping: Any) -> None:
    columns, quoted = _pair_columns(mapping), quote_identifier(mapping.table_name)
    for name in (_derived_record(mapping.table_name), _stored_table(mapping.table_name)):
        _run(
            model,
            "CREATE TABLE IF NOT EXISTS " + quote_identifier(name) + " AS SELECT " + columns + " FROM " + quoted
            + " LIMIT 0;",
        )


def _texts(model: Any, select: str) -> list:
    """The rows of `select`, each value as DuckDB's text of it (as the view keeps it)."""
    return [list(row) for row in _read_past_proxy(model, texts_select("(" + select + ') AS "rows"'), [])]


def _send_fact_rows(model: Any, fivm_name: str, stored: str, op: int, rows: list) -> None:
    """Add (op 1) or retract (op -1) fact rows in the view; inside the caller's transaction through the proxy, which
    remembers them so that a rollback puts the view back in step with the committed facts."""
    if not rows:
        return
    send = getattr(model.con, "_fivm_propagate_boolean_rows", None)
    if send is not None and caller_holds_transaction(model.con):
        send(stored, op, rows, [fivm_name])
        return
    fetch_all(
        model.con,
        "SELECT count(marlo_fivm_propagate(?, ?, " + str(int(op)) + ", r, 'true', false)) "
        "FROM unnest(?::VARCHAR[][]) AS t(r);",
        [fivm_name, stored, rows],
    )


def _keeps_stored_rows(model: Any) -> bool:
    """`marlo_datalog_keep_stored_rows`: false rebuilds the relations from their rules alone, as on the rules' road."""
    try:
        found = fetch_one(model.con, "SELECT current_setting('marlo_datalog_keep_stored_rows')")
    except Exception:
        return True
    return found is None or found[0] is None or bool(found[0])


def _sync_stored_pairs(model: Any, mapping: Any, fivm_name: str, keep: bool) -> bool:
    """Bring the view's facts in step with the pairs the table holds that no pass derived (none unless `keep`);
    whether they changed."""
    quoted, columns = quote_identifier(mapping.table_name), _pair_columns(mapping)
    stored = _stored_table(mapping.table_name)
    kept, now = quote_identifier(stored), quote_identifier("__marlo_fivm_facts_now")
    present = " AND ".join(quote_identifier(c) + " IS NOT NULL" for c in (mapping.source_key, mapping.target_key))
    _run(
        model,
        "CREATE OR REPLACE TEMP TABLE " + now + " AS SELECT " + columns + " FROM " + quoted + " WHERE "
        + (present if keep else "false") + " EXCEPT SELECT " + columns + " FROM "
        + quote_identifier(_derived_record(mapping.table_name)) + ";",
    )
    gone = _texts(model, "SELECT * FROM " + kept + " EXCEPT SELECT * FROM " + now)
    new = _texts(model, "SELECT * FROM " + now + " EXCEPT SELECT * FROM " + kept)
    if gone or new:
        _run(model, "DELETE FROM " + kept + ";")
        _run(model, "INSERT INTO " + kept + " SELECT * FROM " + now + ";")
        _send_fact_rows(model, fivm_name, stored, -1, gone)
        _send_fact_rows(model, fivm_name, stored, 1, new)
    _run(model, "DROP TABLE " + now + ";")
    return bool(gone or new)


def _copy_view_back(model: Any, mapping: Any, quoted_table: str, fivm_name: str) -> None:
    """Make the table hold the view's rows (the pairs stored in it among them).

    After a copy the view's version and the table's checksum are remembered; when the table still holds
    exactly what that copy left (same checksum), only what the view gained and lost since is written.
    Otherwise (the first copy, a write into the table, a rolled-back copy, changes the view no longer
    keeps) the facts are found again and the table is compared with the whole view.
    """
    copied = model.__dict__.setdefault("_fivm_copied_versions", {})
    # Forgotten until this copy has succeeded: a failure below leaves the next pass the whole comparison.
    last = copied.pop(fivm_name, None)
    source, target = quote_identifier(mapping.source_key), quote_identifier(mapping.target_key)
    columns = source + ", " + target
    # A first row (change 0, or NULL when the changes since then are not known) carries the view's version;
    # each other row is a pair the view gained (+1) or lost (-1), maybe more than once.
    changes = "SELECT * FROM marlo_fivm_view_changes(?, ?)"
    hashes: dict = {}
    if last is None:
        rows = _read_past_proxy(model, changes, [fivm_name, ""])
        held = None
    else:
        # With the table's checksum as this pass found it, in the same statement: kept as the copy's checksum
        # when the pass writes nothing; and each changed pair's part of it, for the checksum after the writes.
        rows = _read_past_proxy(
            model,
            "SELECT __changes.*, " + _pair_hash_sql(model, mapping, "__changes") + ", __held.* FROM (" + changes
            + ") AS __changes, (" + _checksum_sql(quoted_table, columns) + ") AS __held",
            [fivm_name, last[0]],
        )
        held = tuple(rows[0][-2:])
        hashes = {row[3:5]: row[-3] for row in rows if row[2]}
        rows = [row[:-3] for row in rows]
    keep = _keeps_stored_rows(model)
    kept_by = model.__dict__.setdefault("_fivm_keeps_stored_rows", {})
    if last is None or held != last[1] or kept_by.get(fivm_name) != keep:
        # Written since the last copy (or never copied, or the setting changed): the facts are found again, and
        # the view's version is read again when they changed it.
        kept_by[fivm_name] = keep
        if _sync_stored_pairs(model, mapping, fivm_name, keep):
            rows, held = _read_past_proxy(model, changes, [fivm_name, ""]), None
    marker = next(row for row in rows if not row[2])
    found = None if marker[2] is None else held
    gone: list = []
    new: list = []
    if found is None or found != last[1]:
        found = None
        _copy_whole_view(model, quoted_table, source, target, fivm_name)
        _record_derived(model, mapping.table_name, quoted_table, columns, facts=_stored_table(mapping.table_name))
    else:
        net: dict = {}
        for row in rows:
            if row[2]:
                net[row[3:5]] = net.get(row[3:5], 0) + row[2]
        gone = [pair for pair, change in net.items() if change < 0]
        new = [pair for pair, change in net.items() if change > 0]
        if gone:
            # A plain IN is a hash join; a pair with a NULL needs the slower NULL-safe match.
            with_null = any(value is None for pair in gone for value in pair)
            match = (
                "EXISTS (SELECT 1 FROM (SELECT unnest(?) AS s, unnest(?) AS t) AS __gone WHERE __gone.s IS NOT "
                "DISTINCT FROM " + quoted_table + "." + source + " AND __gone.t IS NOT DISTINCT FROM "
                + quoted_table + "." + target + ")"
                if with_null
                else "(" + columns + ") IN (SELECT unnest(?), unnest(?))"
            )
            _run(
                model,
                "DELETE FROM " + quoted_table + " WHERE " + match + ";",
                [[pair[0] for pair in gone], [pair[1] for pair in gone]],
            )
        if new:
            _run(
                model,
                "INSERT INTO " + quoted_table + " (" + columns + ") SELECT unnest(?), unnest(?);",
                [[pair[0] for pair in new], [pair[1] for pair in new]],
            )
        if gone or new:
            _record_derived(model, mapping.table_name, quoted_table, columns, gone, new)
    if found is None:
        found = _checksum(model, quoted_table, columns)
    elif gone or new:
        # The table held no pair twice and lost exactly `gone` and gained exactly `new`: its checksum follows
        # without reading it. Were it wrong, the next pass would find the table changed and compare it whole.
        count = found[0] - len(gone) + len(new)
        written: Optional[int] = 0
        for pair in gone + new:
            part = hashes.get(pair)
            written = None if written is None or part is None else written ^ part
        found = (
            _checksum(model, quoted_table, columns) if written is None
            else (count, ((found[1] or 0) ^ written) if count else None)
        )
    copied[fivm_name] = (marker[0], found)


def _record_derived(
    model: Any,
    table: str,
    quoted_table: str,
    columns: str,
    gone: Optional[list] = None,
    new: Optional[list] = None,
    facts: Optional[str] = None,
) -> None:
    """Keep the engine's record of derived rows (`__marlo_derived_table:<table>`) in step with the rows copied from
    the view: the rows that are not facts are derived, so that a later pass (or the engine's rules, once they write
    the relation again) takes them back when no longer derived instead of keeping them as rows the user stored.
    With `gone` and `new` the record follows the difference (the facts did not change), otherwise it is the
    table's rows but those of `facts`."""
    record = quote_identifier(_derived_record(table))
    _run(model, "CREATE TABLE IF NOT EXISTS " + record + " AS SELECT " + columns + " FROM " + quoted_table + " LIMIT 0;")
    if gone is None and new is None:
        _run(model, "DELETE FROM " + record + ";")
        _run(
            model,
            "INSERT INTO " + record + " SELECT DISTINCT " + columns + " FROM " + quoted_table
            + (" EXCEPT SELECT " + columns + " FROM " + quote_identifier(facts) if facts else "") + ";",
        )
        return
    for rows, statement in ((gone, "DELETE FROM " + record + " WHERE (" + columns + ") IN (SELECT unnest(?), unnest(?));"),
                            (new, "INSERT INTO " + record + " SELECT unnest(?), unnest(?);")):
        if rows:
            _run(model, statement, [[pair[0] for pair in rows], [pair[1] for pair in rows]])


def _read_past_proxy(model: Any, sql: str, params: list) -> list:
    """The rows of a statement that only reads, run on the connection behind the proxy (under its statement lock):
    the proxy's upkeep after a statement has nothing to do for it, but would take its call of a marlo_fivm
    function for a change of the views and look up again, at the pass's next write, which views read the table."""
    raw = vars(model.con).get("_con") if hasattr(model.con, "__dict__") else None
    if raw is None:
        return fetch_all(model.con, sql, params)
    with statement_lock_of(model.con):
        return raw.execute(sql, params).fetchall()


def _checksum_sql(quoted_table: str, columns: str) -> str:
    # Each row's combined hash is hashed again: hash(a, b) folds column by column, so a plain xor of it over
    # the rows stays the same when two rows swap a column's values ((1, 2), (3, 4) -> (1, 4), (3, 2)).
    return "SELECT count(*), bit_xor(hash(hash(" + columns + "))) FROM " + quoted_table


def _checksum(model: Any, quoted_table: str, columns: str) -> tuple:
    return tuple(fetch_one(model.con, _checksum_sql(quoted_table, columns)))


def _pair_hash_sql(model: Any, mapping: Any, alias: str) -> str:
    """hash(hash(source, target)) of a row of `alias` (the view's columns), each value cast to its column's type in
    the table, as _checksum folds the table's rows; NULL when the table's columns are not found."""
    types = model.__dict__.setdefault("_fivm_key_column_types", {})
    key = (mapping.table_name, mapping.source_key, mapping.target_key)
    if key not in types:
        found = dict(fetch_all(
            model.con,
            "SELECT lower(column_name), data_type FROM duckdb_columns() WHERE lower(table_name) = lower(?) "
            "AND database_name = current_database() AND schema_name = 'main'",
            [mapping.table_name],
        ))
        source_type, target_type = found.get(mapping.source_key.lower()), found.get(mapping.target_key.lower())
        if source_type is None or target_type is None:
            return "CAST(NULL AS UBIGINT)"
        types[key] = (source_type, target_type)
    source_type, target_type = types[key]
    # A value the type does not take gives a hash no row has: the next pass then finds the table changed and
    # compares it whole.
    return (
        "hash(hash(TRY_CAST(" + alias + "." + quote_identifier(mapping.source_key) + " AS " + source_type
        + "), TRY_CAST(" + alias + "." + quote_identifier(mapping.target_key) + " AS " + target_type + ")))"
    )


def _copy_whole_view(model: Any, quoted_table: str, source: str, target: str, fivm_name: str) -> None:
    """Make the table hold the view's rows: it loses the rows the view lacks and gains the ones it lacks.

    Writing only the difference spares the table's key index the whole relation at every settle. A table
    that then holds a row twice (no key of its own, or a view with a row twice) is written anew instead.
    """
    columns = source + ", " + target
    view_rows = "SELECT * EXCLUDE (payload) FROM marlo_fivm_view(?)"
    _run(
        model,
        "DELETE FROM " + quoted_table + " WHERE NOT EXISTS (SELECT 1 FROM (" + view_rows + ") AS __view WHERE "
        + "__view." + source + " IS NOT DISTINCT FROM " + quoted_table + "." + source + " AND __view." + target
        + " IS NOT DISTINCT FROM " + quoted_table + "." + target + ");",
        [fivm_name],
    )
    _run(
        model,
        "INSERT INTO " + quoted_table + " (" + columns + ") " + view_rows + " EXCEPT SELECT " + columns
        + " FROM " + quoted_table + ";",
        [fivm_name],
    )
    held = fetch_one(model.con, "SELECT count(*) FROM " + quoted_table)
    wanted = fetch_one(model.con, "SELECT count(*) FROM marlo_fivm_view(?)", [fivm_name])
    if held == wanted:
        return
    _run(model, "DELETE FROM " + quoted_table + ";")
    _run(model, "INSERT INTO " + quoted_table + " (" + columns + ") " + view_rows + ";", [fivm_name])


def _key_sql_type(concept: Any) -> str:
    identify_by = getattr(concept, "identify_by", None) or {}
    if not identify_by:
        # A concept without identity keys keys its rows by a text id.
        return "VARCHAR"
    return getattr(identify_by[next(iter(identify_by))], "sql_type", "VARCHAR")


def _seed_concept_tables(model: Any, fivm_name: str, skip_tables: set) -> None:
    # Compiled rule bodies join the concept tables of their variables as well as the join tables.
    # Those rows predate the view, so they are fed in here; later writes reach it through the proxy.
    skip = {str(t).lower() for t in skip_tables}
    seen: set = set()
    for concept in list(model._concepts.values()):
        table = getattr(concept, "table_name", None)
        if not table or table.lower() in skip or table.lower() in seen:
            continue
        seen.add(table.lower())
        views = fetch_one(model.con, "SELECT marlo_fivm_boolean_views_for_table(?)", [table])
        if views and views[0] and fivm_name in views[0]:
            _send_rows(model, fivm_name, table)


def _rule_head_aliases(rule: Any) -> tuple[Any, Any]:
    consequence = _first_consequence(rule)
    if not _is_property_reference_call(consequence):
        label = getattr(rule, "name", None)
        raise ValueError(
            "FIVM bridge: rule '" + (str(label) if label is not None else str(rule))
            + "' consequence is not a plain relationship call -- not eligible for the bridge "
            "(this should have been excluded by get_fivm_eligible_relations already)"
        )
    return consequence.prop_ref.concept_ref, consequence.target


def _pk_property(concept_ref: Any) -> Any:
    identify_by = getattr(concept_ref.concept, "identify_by", None) or {}
    key = next(iter(identify_by)) if identify_by else "id"
    return getattr(concept_ref, key)


def _compile_rule_body_sql(rule: Any) -> str:
    from tolvin_duckdb.query import Query

    source, target = _rule_head_aliases(rule)
    query = Query(rule.query.model, list(rule.query.filters))
    query.projections = [_pk_property(source), _pk_property(target)]
    return query.to_sql()


def _redirect_self_reference(sql: str, physical_table_name: str, fivm_view_name: str) -> str:
    quoted_physical = quote_identifier(physical_table_name)
    found: list = []

    def redirect(name: str, _at: int) -> Optional[str]:
        # Only the name itself: a value or a longer name that spells it stays as written.
        if name != physical_table_name:
            return None
        found.append(name)
        return quote_identifier(fivm_view_name)

    redirected = replace_quoted_tokens(sql, '"', redirect)
    if not found:
        raise ValueError(
            "FIVM bridge: expected the recursive rule's own compiled SQL to reference " + quoted_physical
            + " (its own physical join table) at least once, but it didn't -- refusing to guess. Compiled SQL: "
            + sql
        )
    return redirected


def _referenced_base_relations(rules: Iterable[Any], exclude: Any) -> set:
    collected: list = []
    for rule in rules:
        for relation, _kind in rule.body_properties:
            if relation is exclude or any(c is relation for c in collected):
                continue
            if _is_join_table_relationship(relation):
                collected.append(relation)
    return set(collected)


def _backfill_base_relation(model: Any, fivm_name: str, relation: Any, weight_col: Optional[str] = None) -> None:
    """Feed the rows a join table already holds into the view.

    Outside a transaction of the caller every row is sent in one statement, as the proxy would send it after
    an INSERT of the row (each value as its text, NULL as NULL, a weight as the payload). Inside one the rows
    are deleted and re-inserted instead, so the proxy remembers them and a rollback puts the view back in step
    with the table.
    """
    if caller_holds_transaction(model.con):
        _reinsert_base_relation(model, relation, weight_col)
        return
    _send_rows(model, fivm_name, relation.mapped_to.table_name, weight_col)


def _send_rows(model: Any, fivm_name: str, table: str, weight_col: Optional[str] = None) -> None:
    """Send every row of the table into the view in one statement, each value as the text the proxy sends for
    it after a write of the row: a value rendered otherwise (a Boolean as 'true', not 'True'; NULL as 'None')
    would be one that no later write of the row matches."""
    columns, texts = table_texts(model.con, table)
    if not texts:
        return
    at = None
    if weight_col is not None:
        lowered = [c.lower() for c in columns]
        if weight_col.lower() not in lowered:
            raise ValueError(
                "FIVM bridge: the weight column " + quote_identifier(weight_col) + " is not a column of "
                + quote_identifier(table)
            )
        at = lowered.index(weight_col.lower())
        # A road without a weight lengthens no path (a sum with NULL is NULL) and the view takes no NULL
        # payload: it is left out, as the view refuses such a row written later.
        texts = [row for row in texts if row[at] is not None]
    propagate_texts(model.con, fivm_name, table, texts, at)


def _reinsert_base_relation(model: Any, relation: Any, weight_col: Optional[str]) -> None:
    """Delete and re-insert a join table's rows so the proxy propagates (and remembers) each one."""
    mapping = relation.mapped_to
    cols = [mapping.source_key, mapping.target_key] + ([weight_col] if weight_col else [])
    col_list_sql = ", ".join(quote_identifier(c) for c in cols)
    quoted_table = quote_identifier(mapping.table_name)
    rows = fetch_all(model.con, "SELECT " + col_list_sql + " FROM " + quoted_table + ";")
    if not rows:
        return
    insert_sql = (
        "INSERT INTO " + quoted_table + " (" + col_list_sql + ") VALUES ("
        + ", ".join("?" for _ in cols) + ");"
    )
    # Inside the caller's transaction, which undoes the table's rows with the rest when it rolls back.
    _run(model, "DELETE FROM " + quoted_table + ";")
    for row in rows:
        _run(model, insert_sql, list(row))


# --- the weighted property bridge --------------------------------------------------------------


def _sync_weighted_property_bridge(model: Any, p: Any, rules: list, registered: set) -> None:
    info = _weighted_eligibility_info(model, p, rules)
    if info is None:
        return
    node_table = info["concept"].table_name
    pk_col = info["pk_name"]
    prop_col = _column_of(p)
    structural = info["structural_relation"]
    edge_table = structural.mapped_to.table_name
    src_key = structural.mapped_to.source_key
    tgt_key = structural.mapped_to.target_key
    weight_col = info["weight_col"]
    semiring_name = info["semiring_name"]
    fivm_name = _fivm_property_view_name(node_table, p.name)
    if not _still_registered(model, registered, fivm_name, rules):
        recursive_schema = quote_identifier(pk_col) + " " + info["pk_sql_type"]
        recursive_sql = (
            "SELECT e." + quote_identifier(tgt_key) + " FROM " + quote_identifier(fivm_name) + " AS p1 JOIN "
            + quote_identifier(edge_table) + " AS e ON e." + quote_identifier(src_key) + " = p1."
            + quote_identifier(pk_col)
        )
        fetch_all(
            model.con,
            "SELECT marlo_create_incremental_view_recursive(?, ?, ?, ?);",
            [fivm_name, recursive_schema, recursive_sql, semiring_name],
        )
        weighted_meta = model.__dict__.setdefault("_fivm_weighted_bridge_meta", {})
        weighted_meta.setdefault(edge_table.lower(), []).append({"fivm_name": fivm_name, "weight_col": weight_col})
        reseed_meta = model.__dict__.setdefault("_fivm_base_rule_reseed_meta", {})
        for base_rule in info["base_rules"]:
            _seed_constant_base_rule(model, fivm_name, base_rule)
            reseed_meta.setdefault(node_table.lower(), []).append({
                "fivm_name": fivm_name,
                "pk_col": pk_col,
                "filter_literal": _base_rule_filter_literal(p, base_rule),
                "payload": _first_consequence(base_rule).target,
            })
        _backfill_base_relation(model, fivm_name, structural, weight_col)
        registered.add(fivm_name)
    stored = _StoredValues(model, p, info, prop_col)
    stored.find(_keeps_stored_rows(model))
    _keep_to_node_walks(model, fivm_name, p, info)
    if semiring_name == "tropical":
        stored.seed(fivm_name)
    else:
        stored.check(fivm_name)
    quoted_node = quote_identifier(node_table)
    quoted_prop = quote_identifier(prop_col)
    _run(model, "UPDATE " + quoted_node + " SET " + quoted_prop + " = NULL;")
    _run(
        model,
        "UPDATE " + quoted_node + " SET " + quoted_prop + " = fivm.payload FROM (SELECT * FROM marlo_fivm_view(?)) "
        "AS fivm(pk_val, payload) WHERE " + quoted_node + "." + quote_identifier(pk_col) + " = fivm.pk_val;",
        [fivm_name],
    )
    _apply_constant_base_rules_to_column(model, info["base_rules"], node_table, pk_col, prop_col, semiring_name)
    stored.write_back(semiring_name)


class _StoredValues:
    """The values the user stored in a weighted property a view keeps: facts, as on the rules' road.

    They are the column's values that the record of derived values (`__marlo_derived_col:<table>.<column>`,
    shared with the rule engine) does not hold, and the facts kept by the last pass whose key still holds the
    value that pass left there (a stored distance a shorter walk outdid stays stored); they are kept in
    `__marlo_stored_col:<table>.<column>`. Under a least-of semiring a stored value is one more derivation: it
    starts walks as a seed of the view and is folded into its own key. Under a sum it is no derivation: it stays
    where the rules give its key no value, and a different value the rules give fails the evaluation, naming the
    member, the key and both values, before anything is written.
    """

    def __init__(self, model: Any, p: Any, info: dict, column: str) -> None:
        self.model, self.info = model, info
        table = info["concept"].table_name
        storage = "col:" + str(table).lower() + "." + str(column).lower()
        self.table, self.key = quote_identifier(table), quote_identifier(info["pk_name"])
        self.value = quote_identifier(column)
        self.record = quote_identifier("__marlo_derived_" + storage)
        self.kept = quote_identifier("__marlo_stored_" + storage)
        self.names = str(info["concept"].name) + "." + str(p.name)

    def find(self, keep: bool) -> None:
        """Find the facts (none unless `keep`: the property is then rebuilt from its rules alone)."""
        key, value, table, record, kept = self.key, self.value, self.table, self.record, self.kept
        for name in (record, kept):
            _run(
                self.model,
                "CREATE TABLE IF NOT EXISTS " + name + " AS SELECT " + key + ", " + value + " FROM " + table
                + " LIMIT 0;",
            )
        now = quote_identifier("__marlo_fivm_values_now")
        if not keep:
            _run(self.model, "DELETE FROM " + kept + ";")
            return
        _run(
            self.model,
            "CREATE OR REPLACE TEMP TABLE " + now + " AS (SELECT " + key + ", " + value + " FROM " + table + " WHERE "
            + key + " IS NOT NULL AND " + value + " IS NOT NULL EXCEPT SELECT " + key + ", " + value + " FROM " + record
            + ") UNION (SELECT f." + key + ", f." + value + " FROM " + kept + " AS f JOIN " + table + " AS t ON t."
            + key + " = f." + key + " JOIN " + record + " AS r ON r." + key + " = t." + key + " AND r." + value
            + " = t." + value + ");",
        )
        _run(self.model, "DELETE FROM " + kept + ";")
        _run(self.model, "INSERT INTO " + kept + " SELECT * FROM " + now + ";")
        _run(self.model, "DROP TABLE " + now + ";")

    def _facts(self) -> dict:
        rows = fetch_all(self.model.con, "SELECT " + self.key + ", " + self.value + " FROM " + self.kept)
        return {str(k): v for k, v in rows}

    def _constants(self) -> dict:
        """The base rules' constants at the keys they match now (the least, where two give one key a value)."""
        found: dict = {}
        for base_rule in self.info["base_rules"]:
            constant, keys = _matching_keys(self.model, base_rule)
            for key in keys:
                found[str(key)] = min(found.get(str(key), constant), constant)
        return found

    def seed(self, fivm_name: str) -> None:
        """Seed each stored value (with the least of it and a base rule's constant at the same key, whose seed it
        replaces); a seed whose fact is gone is retracted, or goes back to the constant."""
        sent = self.model.__dict__.setdefault("_fivm_weighted_fact_seeds", {}).setdefault(fivm_name, {})
        facts = self._facts()
        constants = self._constants() if facts or sent else {}
        for key, value in facts.items():
            wanted = min(float(value), float(constants[key])) if key in constants else float(value)
            # A key a constant seeds is seeded anew every pass: the proxy seeds the constant when its row is
            # written.
            if key in constants or sent.get(key) != wanted:
                _send_start(self.model, fivm_name, 1, key, wanted)
                sent[key] = wanted
        for key in [key for key in sent if key not in facts]:
            if key in constants:
                _send_start(self.model, fivm_name, 1, key, constants[key])
            else:
                _send_start(self.model, fivm_name, -1, key, 0)
            del sent[key]

    def check(self, fivm_name: str) -> None:
        """Fail when the rules give a key a value other than the one stored there."""
        constants = self._constants()
        key_type = self.info["pk_sql_type"]
        derived = (
            "SELECT k, sum(v) AS v FROM (SELECT * FROM marlo_fivm_view(?) UNION ALL SELECT unnest(?::" + key_type
            + "[]), unnest(?::DOUBLE[])) AS t(k, v) GROUP BY k"
        )
        message = (
            "'marlo: the rules and stored values writing " + self.names.replace("'", "''")
            + " give the entity with key ' || CAST(f." + self.key + " AS VARCHAR) || ' two values, ' || CAST(f."
            + self.value + " AS VARCHAR) || ' (stored) and ' || CAST(CAST(d.v AS " + self._value_type()
            + ") AS VARCHAR)"
            " || ' (derived), but it holds one value per entity. Change or delete the stored value, or narrow the "
            "rules'' conditions.'"
        )
        fetch_all(
            self.model.con,
            "SELECT error(" + message + ") FROM " + self.kept + " AS f JOIN (" + derived + ") AS d ON d.k = f."
            + self.key + " WHERE d.v IS DISTINCT FROM f." + self.value + " LIMIT 1;",
            [fivm_name, list(constants), [float(v) for v in constants.values()]],
        )

    def _value_type(self) -> str:
        found = fetch_one(self.model.con, "SELECT typeof(" + self.value + ") FROM " + self.kept + " LIMIT 1")
        return found[0] if found else "DOUBLE"

    def write_back(self, semiring_name: str) -> None:
        """Fold the facts into the column as rewritten from the view, and record the values that are not facts."""
        key, value, table, kept = self.key, self.value, self.table, self.kept
        fold = "LEAST(COALESCE(" + table + "." + value + ", f." + value + "), f." + value + ")"
        _run(
            self.model,
            "UPDATE " + table + " SET " + value + " = " + (fold if semiring_name == "tropical" else "f." + value)
            + " FROM " + kept + " AS f WHERE " + table + "." + key + " = f." + key
            + ("" if semiring_name == "tropical" else " AND " + table + "." + value + " IS NULL") + ";",
        )
        _run(self.model, "DELETE FROM " + self.record + ";")
        _run(
            self.model,
            "INSERT INTO " + self.record + " SELECT " + key + ", " + value + " FROM " + table + " WHERE " + key
            + " IS NOT NULL AND " + value + " IS NOT NULL EXCEPT SELECT * FROM " + kept + ";",
        )


def _keep_to_node_walks(model: Any, fivm_name: str, p: Any, info: dict) -> None:
    """Keep the view to what the rules see: walks from a start node that is a row of the concept, along roads
    between two such rows.

    The proxy feeds the view every road its table holds and seeds a start once, while the rules join each end
    of a road to the concept's rows: a road from or to a key with no row (its node deleted or renumbered, or
    never stored) extends no walk, and a start whose row is gone starts none. A view holding such a road or
    start walks through it. So each pass, when the table holds a weighted road with an end that is no row, or
    the view was last fed without some, the view is sent anew the roads between rows; and each base rule's
    start is seeded while the rule matches a row and retracted when it does not.
    """
    if caller_holds_transaction(model.con):
        # Evaluation is refused inside the caller's transaction; inside one, a rollback restores the view.
        return
    mapping = info["structural_relation"].mapped_to
    node, key = quote_identifier(info["concept"].table_name), quote_identifier(info["pk_name"])
    edge, weight = quote_identifier(mapping.table_name), quote_identifier(info["weight_col"])
    ends_are_rows = (
        "EXISTS (SELECT 1 FROM " + node + " AS n WHERE n." + key + " = e." + quote_identifier(mapping.source_key)
        + ") AND EXISTS (SELECT 1 FROM " + node + " AS n WHERE n." + key + " = e."
        + quote_identifier(mapping.target_key) + ")"
    )
    stray = fetch_one(
        model.con,
        "SELECT count(*) FROM " + edge + " AS e WHERE e." + weight + " IS NOT NULL AND NOT (" + ends_are_rows + ");",
    )
    held_back = model.__dict__.setdefault("_fivm_weighted_views_held_back", set())
    if (stray and stray[0]) or fivm_name in held_back:
        with statement_lock_of(model.con):
            result = model.con.execute(
                texts_select("(SELECT e.* FROM " + edge + " AS e WHERE e." + weight + " IS NOT NULL AND "
                             + ends_are_rows + ') AS "roads"') + ";"
            )
            columns = [str(column[0]).lower() for column in result.description]
            texts = [list(row) for row in result.fetchall()]
        fetch_all(model.con, "SELECT marlo_fivm_forget_relation(?, ?);", [fivm_name, mapping.table_name])
        propagate_texts(model.con, fivm_name, mapping.table_name, texts, columns.index(info["weight_col"].lower()))
        if stray and stray[0]:
            held_back.add(fivm_name)
        else:
            held_back.discard(fivm_name)
    # The proxy seeds a start stored by a plain INSERT too.
    seeded = _seeded_starts(model, fivm_name)
    for base_rule in info["base_rules"]:
        constant, keys = _matching_keys(model, base_rule)
        for found in keys:
            if str(found) not in seeded:
                _send_start(model, fivm_name, 1, found, constant)
                seeded.add(str(found))
        literal = _base_rule_filter_literal(p, base_rule)
        if not keys and literal is not None:
            # Retracted on every pass without its row: a start stored and deleted again between two passes
            # was seeded by the proxy, unseen here.
            _send_start(model, fivm_name, -1, literal, constant)
            seeded.discard(str(literal))


def _seeded_starts(model: Any, fivm_name: str) -> set:
    """The starts this bridge seeded into the view (as texts)."""
    return model.__dict__.setdefault("_fivm_weighted_seeded_starts", {}).setdefault(fivm_name, set())


def _send_start(model: Any, fivm_name: str, op: int, key: Any, constant: Any) -> None:
    """Seed (op 1) or retract (op -1) a start of the view's recursion with its constant weight. The view's own
    name as the relation names its self-reference, where the recursion starts."""
    fetch_all(
        model.con,
        "SELECT marlo_fivm_propagate(?, ?, " + str(int(op)) + ", ?, ?);",
        [fivm_name, fivm_name, [str(key)], str(constant)],
    )


def _matching_keys(model: Any, base_rule: Any) -> tuple[Any, list]:
    from tolvin_duckdb.query import Query

    consequence = _first_consequence(base_rule)
    query = Query(base_rule.query.model, list(base_rule.query.filters))
    query.projections = [_pk_property(consequence.prop_ref.concept_ref)]
    rows = fetch_all(model.con, query.to_sql())
    return consequence.target, [row[0] for row in rows]


def _seed_constant_base_rule(model: Any, fivm_name: str, base_rule: Any) -> None:
    constant, keys = _matching_keys(model, base_rule)
    seeded = _seeded_starts(model, fivm_name)
    for key in keys:
        seeded.add(str(key))
        _send_start(model, fivm_name, 1, key, constant)


def _apply_constant_base_rules_to_column(
    model: Any, base_rules: list, node_table: str, pk_col: str, prop_col: str, semiring_name: str
) -> None:
    quoted_prop = quote_identifier(prop_col)
    if semiring_name == "tropical":
        set_sql = quoted_prop + " = LEAST(COALESCE(" + quoted_prop + ", ?), ?)"
        fold_default = float("inf")
    else:
        set_sql = quoted_prop + " = COALESCE(" + quoted_prop + ", ?) + ?"
        fold_default = 0.0
    for base_rule in base_rules:
        constant, keys = _matching_keys(model, base_rule)
        if not keys:
            continue
        _run(
            model,
            "UPDATE " + quote_identifier(node_table) + " SET " + set_sql + " WHERE " + quote_identifier(pk_col)
            + " IN (" + ", ".join("?" for _ in keys) + ");",
            [fold_default, constant] + keys,
        )
