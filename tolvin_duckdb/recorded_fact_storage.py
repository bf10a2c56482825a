"""Facts recorded with `define_facts` become stored rows, as the facts `define` writes.

A recorded fact is a rule with an empty body until its rows are written: the engine evaluates it with the
other rules, so that its lookups find entities the rules derive, and a fact whose lookups match no entity yet
(the entity is loaded or derived later) waits, evaluated again each time, until they do. After an evaluation
that wrote its rows, the rows leave the engine's record of derived rows and join its stored facts
(`store_written_facts`); the fact is then marked written and is no longer registered. From then on its rows are
the user's: a delete or an update through SQL stays, and the file keeps them when it is opened again. A fact over
a frame is written whole, once every row of the frame has found its entities: until then it stays a rule, the
rows that found them derived again at each evaluation. A value in the row of an entity the rules derive stays a
rule too: that row is made again by each evaluation.

    m.define_facts(C.v(C.lookup(k=1), 4))   # evaluated with the rules once, then a stored value
    m.con.execute("UPDATE c SET v = 5")     # stays 5 at every later evaluation

Taking a fact back through `model.datalog_rules` (remove, pop, del, clear, slice assignment) takes back the
rows it states that storage still holds with its values, whichever road stored them: a relation holds a row
once, so a row stored beside the fact with the same values is that fact's row. A row that another fact still
in force states stays, and one the rules derive comes back at the next evaluation. Taking a rule out marks the
model for an evaluation; the rows it derived where no remaining rule writes go at once
(`drop_rows_of_removed_rules`), since no evaluation rebuilds such a table or column.

A relation kept as an incremental view is left to the rules while a fact writing it waits; once written, the fact's
rows are stored rows the view extends, as any the user stores. All facts stay rules while
`marlo_datalog_keep_stored_rows` is off, which rebuilds the relations from their rules alone:
facts written before it was turned off are rules again at the next evaluation, and written again once it is on.
A file whose recorded facts an earlier version kept as rules (their rows in the record of derived rows) needs
no step of its own: the facts recorded again when the program runs are evaluated once and their rows claimed.
"""
from __future__ import annotations

import json
from typing import Any, Iterable

__all__ = [
    "drop_rows_of_removed_rules", "is_recorded_fact", "is_written", "mark_recorded", "registered_rules",
    "release_when_rebuilding", "store_written_facts", "take_back_facts",
]

_RECORDED = "_recorded_fact"
_WRITTEN = "_recorded_fact_written"


def mark_recorded(rule: Any) -> Any:
    rule.__dict__[_RECORDED] = True
    return rule


def is_recorded_fact(rule: Any) -> bool:
    return bool(getattr(rule, "__dict__", {}).get(_RECORDED))


def is_written(rule: Any) -> bool:
    return bool(getattr(rule, "__dict__", {}).get(_WRITTEN))


def registered_rules(rules: Iterable[Any]) -> list:
    """The rules the engine evaluates: all but the recorded facts whose rows are stored."""
    return [rule for rule in rules if not is_written(rule)]


def _raw_connection(con: Any) -> Any:
    # The records are the engine's bookkeeping: written through the proxy, they would count as the user's data.
    from tolvin_duckdb.compiler.datalog_fact_rows import _raw_connection as raw_connection

    return raw_connection(con)


def _quote(name: str) -> str:
    from tolvin_duckdb.loader_helpers import quote_identifier

    return quote_identifier(name)


def _head_rows(model: Any, rule: Any) -> list:
    """Where each head of `rule` writes, and the query of its rows the tables hold (see the engine's
    marlo_datalog_head_rows)."""
    from tolvin_duckdb.compiler.datalog_catalog_sync import build_rule_envelope, registered_rule_name

    raw = _raw_connection(model.con)
    row = raw.execute(
        "SELECT marlo_datalog_head_rows(?, ?)", [registered_rule_name(rule), build_rule_envelope(rule)]
    ).fetchone()
    return json.loads(row[0])


def _existing(raw: Any, names: set) -> set:
    if not names:
        return set()
    rows = raw.execute(
        "SELECT table_name FROM duckdb_tables() WHERE NOT temporary AND database_name = current_database() AND "
        "schema_name = current_schema() AND list_contains(?, table_name)",
        [sorted(names)],
    ).fetchall()
    return {name for (name,) in rows}


def _same_row(left: str, right: str, columns: list) -> str:
    return " AND ".join(left + "." + _quote(c) + " IS NOT DISTINCT FROM " + right + "." + _quote(c) for c in columns)


def _held(raw: Any, heads: list) -> int:
    """How many rows the heads state that the tables hold, counted over all the heads: the heads of one fact about
    an entity of a hierarchy are one per level's table, and only the entity's own level holds its row."""
    return sum(raw.execute("SELECT count(*) FROM (" + head["rows"] + ") AS h").fetchone()[0] for head in heads)


def _claim(raw: Any, heads: list) -> None:
    """Move the rows the heads state, where the tables hold them, from the records of derived rows to the stored
    facts."""
    existing = _existing(raw, {name for head in heads for name in (head["record"], head["kept"]) if name})
    for head in heads:
        rows = "(" + head["rows"] + ")"
        record, kept = head["record"], head["kept"]
        if record in existing:
            table = _quote(record)
            raw.execute(
                "DELETE FROM " + table + " WHERE EXISTS (SELECT 1 FROM " + rows + " AS h WHERE "
                + _same_row(table, "h", head["columns"]) + ")"
            )
        if kept and kept in existing:
            table = _quote(kept)
            raw.execute("INSERT INTO " + table + " SELECT * FROM " + rows + " AS h EXCEPT SELECT * FROM " + table)


def _served_by_views(model: Any) -> set:
    if not getattr(model, "enable_fivm_bridge", False):
        return set()
    from tolvin_duckdb.compiler.datalog_fivm_bridge import get_fivm_eligible_relations

    return {id(member) for member in get_fivm_eligible_relations(model)}




def _keeps_stored_rows(model: Any) -> bool:
    """Whether evaluations keep stored rows; when they rebuild from the rules alone, the facts stay rules."""
    try:
        row = _raw_connection(model.con).execute("SELECT current_setting('marlo_datalog_keep_stored_rows')").fetchone()
    except Exception:
        return True
    return bool(row is None or row[0])


def release_when_rebuilding(model: Any) -> None:
    """Before an evaluation: while evaluations rebuild the relations from their rules alone, the written facts are
    rules again, so that the rebuild derives their rows instead of dropping them; they are written again after
    the first evaluation that keeps stored rows."""
    written = [rule for rule in list(getattr(model, "datalog_rules", None) or ()) if is_written(rule)]
    if not written or _keeps_stored_rows(model):
        return
    for rule in written:
        rule.__dict__.pop(_WRITTEN, None)
    model.__dict__.pop("_datalog_registered", None)


def store_written_facts(model: Any) -> None:
    """After a full evaluation: make the rows of each recorded fact that the tables now hold stored rows, and mark
    the fact written. A fact whose rows are not all there (a lookup matching nothing yet) stays a rule."""
    from tolvin_duckdb.compiler.datalog_fact_rows import group_fact_rules, write_fact_tables

    served = _served_by_views(model)
    waiting = [
        rule for rule in list(getattr(model, "datalog_rules", None) or ())
        if is_recorded_fact(rule) and not is_written(rule)
        and not (served and any(id(member) in served for member in rule.head_properties))
    ]
    if not waiting or not _keeps_stored_rows(model):
        return
    single, groups = group_fact_rules(waiting)
    written: list = []
    if groups:
        try:
            write_fact_tables(model, groups)
        except Exception:
            single, groups = single + [rule for group in groups for rule in group.rules], []
    for group in groups:
        if _claimed(model, group.stand_in):
            written.extend(group.rules)
        else:
            # Fact by fact: those whose entities are there are written, the others wait.
            single.extend(group.rules)
    written.extend(rule for rule in single if _claimed(model, rule))
    for rule in written:
        rule.__dict__[_WRITTEN] = True
    if written:
        # The engine holds the facts as rules until the rules are registered again without them.
        model.__dict__.pop("_datalog_registered", None)


def _frames(rule: Any) -> list:
    """The wrapped frames the head of `rule` reads, its lookups' keys included (each once)."""
    from tolvin_duckdb.compiler.utils import extract_variables
    from tolvin_duckdb.loader_helpers import is_lookup

    frames: dict = {}

    class _Seen:
        def add(self, var: Any) -> None:
            if type(var).__name__ == "DataFrameWrapper":
                frames.setdefault(id(var), var)
            elif is_lookup(var):
                for value in list(var.lookup_fields.values()):
                    extract_variables(value, self)

    seen = _Seen()
    for head in list(getattr(rule, "consequences", None) or ()):
        extract_variables(head, seen)
    return list(frames.values())


def _every_row_resolved(raw: Any, rule: Any, body: str) -> bool:
    """Whether each row the fact states has its body row: a fact of literals once its lookups find an entity; a
    fact over a frame (the facts of a group are one too) once every row of the frame does. A frame row whose key
    matches nothing yet keeps the whole fact a rule, so that the row is derived when its entity appears."""
    frames = _frames(rule)
    if not frames:
        return raw.execute("SELECT count(*) FROM (" + body + ") AS b").fetchone()[0] > 0
    names = {str(frame._wrapper_name) for frame in frames}
    if len(names) != 1:
        return False  # rows of several frames: their body rows cannot be traced back to the rows stated
    name = _quote(names.pop())
    for select in ("SELECT DISTINCT ", "SELECT "):
        if body.startswith(select) and (name + ".") in body:
            # A table's name as a column is its whole row: the same row stated twice is one row.
            traced = select + name + ' AS "__stated_row", ' + body[len(select):]
            break
    else:
        return False
    stated = raw.execute("SELECT count(*) FROM (SELECT DISTINCT * FROM " + name + ") AS s").fetchone()[0]
    found = raw.execute('SELECT count(DISTINCT "__stated_row") FROM (' + traced + ") AS b").fetchone()[0]
    return found == stated


def _on_derived_entities(raw: Any, heads: list) -> bool:
    """Whether a value the heads state sits in the row of an entity the rules derive: the row is made again when
    the rules are evaluated, without the value, so such a fact stays a rule."""
    for head in heads:
        if head["kind"] != "column":
            continue
        record = "__marlo_derived_rows:" + head["table"]
        if record not in _existing(raw, {record}):
            continue
        key = _quote(head["key"])
        found = raw.execute(
            "SELECT count(*) FROM (" + head["rows"] + ") AS h WHERE CAST(h." + key + " AS VARCHAR) IN (SELECT k FROM "
            + _quote(record) + ")"
        ).fetchone()[0]
        if found:
            return True
    return False


def _claimed(model: Any, rule: Any) -> bool:
    """Claim the rows of `rule` (a recorded fact, or the stand-in rule of a group of them) in a transaction of its
    own when every row it states is written: its lookups found their entities and the tables hold its rows. Answer
    whether it did. A fact whose value a least/greatest semiring folded away is held by no table and stays a rule,
    as does one whose claim fails; nothing is claimed of a fact that stays a rule."""
    raw = _raw_connection(model.con)
    raw.execute("BEGIN TRANSACTION")
    try:
        heads = _head_rows(model, rule)
        body = heads[0]["body"] if heads else ""
        done = bool(heads) and _every_row_resolved(raw, rule, body)
        if done:
            # Each distinct row the body gives is a row the tables hold for one of the heads.
            derived = raw.execute("SELECT count(*) FROM (SELECT DISTINCT * FROM (" + body + ")) AS b").fetchone()[0]
            done = _held(raw, heads) >= derived
        if done:
            done = not _on_derived_entities(raw, heads)
        if done:
            _claim(raw, heads)
    except Exception:
        raw.execute("ROLLBACK")
        return False
    raw.execute("COMMIT" if done else "ROLLBACK")
    return done


def _reading(rule: Any) -> Any:
    from tolvin_duckdb.compiler.datalog_fact_rows import _read_fact

    fact = _read_fact(rule)
    return None if fact is None else (fact[0], tuple(fact[1]))


def _flag_default(raw: Any, table: str, column: str) -> bool:
    row = raw.execute(
        "SELECT count(*) FROM duckdb_columns() WHERE database_name = current_database() AND schema_name = "
        "current_schema() AND lower(table_name) = lower(?) AND lower(column_name) = lower(?) AND data_type = "
        "'BOOLEAN' AND column_default IS NOT NULL",
        [table, column],
    ).fetchone()
    return bool(row and row[0])


def _clear_rows_listed(raw: Any, head: dict, table: str, listed: str, alias: str, same_value: str) -> None:
    """Take the rows `listed` names out of the head's table: a column's values (compared by `same_value`) are
    emptied, a bridge's rows and an entity table's rows (by key) deleted."""
    if head["kind"] == "column":
        key, column = _quote(head["key"]), _quote(head["column"])
        empty = "DEFAULT" if _flag_default(raw, head["table"], head["column"]) else "NULL"
        raw.execute(
            "UPDATE " + table + " SET " + column + " = " + empty + " FROM " + listed + " AS " + alias + " WHERE "
            + table + "." + key + " = " + alias + "." + key + " AND " + table + "." + column + same_value + alias
            + "." + column
        )
    elif head["kind"] == "bridge":
        raw.execute(
            "DELETE FROM " + table + " WHERE EXISTS (SELECT 1 FROM " + listed + " AS " + alias + " WHERE "
            + _same_row(table, alias, head["columns"]) + ")"
        )
    else:
        raw.execute(
            "DELETE FROM " + table + " WHERE CAST(" + _quote(head["key"]) + " AS VARCHAR) IN (SELECT k FROM "
            + listed + ")"
        )


def _take_back_rows(raw: Any, head: dict) -> None:
    table = _quote(head["table"])
    scratch = _quote("__marlo_taken_back_rows")
    raw.execute("CREATE OR REPLACE TEMP TABLE " + scratch + " AS " + head["rows"])
    try:
        _clear_rows_listed(raw, head, table, scratch, "h", " = ")
    finally:
        raw.execute("DROP TABLE IF EXISTS " + scratch)


def take_back_facts(model: Any, removed: list, remaining: list) -> None:
    """Take back the rows of the written facts in `removed` that no fact of `remaining` also states."""
    facts = [rule for rule in removed if is_written(rule)]
    if not facts:
        return
    kept_ids = {id(rule) for rule in remaining}
    facts = [rule for rule in facts if id(rule) not in kept_ids]
    stated = {_reading(rule) for rule in remaining if is_written(rule)} - {None}
    facts = [rule for rule in facts if _reading(rule) is None or _reading(rule) not in stated]
    for rule in facts:
        rule.__dict__.pop(_WRITTEN, None)
    if not facts:
        return
    from tolvin_duckdb.compiler.catalog_sync import catalog_held, sync_catalog_to_cpp

    raw = _raw_connection(model.con)
    with catalog_held(model):
        sync_catalog_to_cpp(model)
        heads = [head for rule in facts for head in _head_rows(model, rule)]
        # Entities last: a value or a link of the fact is found while its entity is still there.
        heads.sort(key=lambda head: head["kind"] == "entity")
        for head in heads:
            _take_back_rows(raw, head)
    # Rows were taken back outside any statement the model saw: every rule may read them.
    model._datalog_data_dirty = True
    model.datalog_dirty = True


def _written_storages(model: Any, rules: list) -> dict:
    """The storages the rules write, by the name of their record of derived rows; None when one rule's are not
    known."""
    storages: dict = {}
    for rule in rules:
        try:
            heads = _head_rows(model, rule)
        except Exception:
            return None
        for head in heads:
            if head.get("record"):
                storages.setdefault(head["record"], head)
    return storages


def _drop_derived_rows(raw: Any, head: dict) -> None:
    """Take out of the head's table the rows its record says were derived, and empty the record."""
    table, record = _quote(head["table"]), _quote(head["record"])
    _clear_rows_listed(raw, head, table, record, "d", " IS NOT DISTINCT FROM ")
    raw.execute("DELETE FROM " + record)


def drop_rows_of_removed_rules(model: Any, removed: list, remaining: list) -> None:
    """Take out the rows the rules in `removed` derived where no rule of `remaining` writes any more: no evaluation
    rebuilds such a table or column, so its derived rows would stay. Rows the user stored there stay; what the
    remaining rules write is rebuilt by the next evaluation."""
    kept_ids = {id(rule) for rule in remaining}
    gone = [rule for rule in registered_rules(removed) if id(rule) not in kept_ids]
    if not gone:
        return
    from tolvin_duckdb.compiler.catalog_sync import catalog_held, sync_catalog_to_cpp

    raw = _raw_connection(model.con)
    with catalog_held(model):
        sync_catalog_to_cpp(model)
        written = _written_storages(model, gone)
        still = _written_storages(model, registered_rules(remaining))
        if not written or still is None:
            return
        orphaned = [head for record, head in written.items() if record not in still]
        present = _existing(raw, {head["record"] for head in orphaned})
        # Entities last: a value or a link is found while its entity is still there.
        orphaned.sort(key=lambda head: head["kind"] == "entity")
        for head in orphaned:
            if head["record"] in present:
                _drop_derived_rows(raw, head)
