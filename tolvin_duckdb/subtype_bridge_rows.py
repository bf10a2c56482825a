"""Links of a subtype, kept where this model's declaration order looks for them.

A relationship declared before a subtype that shares its parent's key gets a bridge of the subtype's own
when the subtype is declared; declared after it, the subtype's links stay in the parent's bridge. A
database file written by a model in one order and declared again in the other would read the subtype's
links from the other table and miss them. When a bridge is synced, the rows of the subtype's entities that
sit in the table the other order uses move into the one this model reads (and out of the other, so that a
link removed later does not come back from it).
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb import pending_bridges
from tolvin_duckdb.locked_fetch import fetch_one, statement_lock_of
from tolvin_duckdb.relationship_bridges import bridge_endpoint_key_sql, concept_descendants, sql_text
from tolvin_duckdb.schema_conflicts import table_is_present

STRANDED = "_links_in_global_form"
GLOBAL_AT_BARE_ENDS = "_global_links_read_bare"


def _move(rel: Any, source: str, destination: str, subtype: Any, parent: Any) -> None:
    """Move the rows of `source` whose source key is an entity stored as `subtype` (and not as `parent`)."""
    model = rel.model
    if source.lower() == destination.lower() or not table_is_present(model.con, source):
        return
    _note_global_rows(rel, source, subtype)
    from tolvin_duckdb.relationship_schema import pk_column

    quote = sql_text()[0]
    key, target = quote("source_id"), quote("target_id")

    def as_text(column: str) -> str:
        return "CAST(" + column + " AS VARCHAR)"

    # Compared as text: a bridge written by a model whose source end was hierarchy-global holds text keys
    # ("Dog:2") that name no entity by its bare key, and stay where that model's order reads them.
    child_key, parent_key = quote(pk_column(subtype)), quote(pk_column(parent))
    owned = (
        as_text(key) + " IN (SELECT " + as_text(child_key) + " FROM " + quote(subtype.table_name) + ") AND "
        + as_text(key) + " NOT IN (SELECT " + as_text(parent_key) + " FROM " + quote(parent.table_name)
        + " WHERE " + parent_key + " IS NOT NULL)"
    )
    found = fetch_one(model.con, "SELECT count(*) FROM " + quote(source) + " WHERE " + owned)
    if not found or not found[0]:
        return
    pending_bridges.create_now(model, destination)
    model.con.execute(
        "INSERT OR IGNORE INTO " + quote(destination) + " (" + key + ", " + target + ") SELECT " + key + ", "
        + target + " FROM " + quote(source) + " WHERE " + owned
    )
    model.con.execute("DELETE FROM " + quote(source) + " WHERE " + owned)


def _note_global_rows(rel: Any, source: str, subtype: Any) -> None:
    """Record that `source` holds links of `subtype` in the hierarchy-global form ("Dog:2").

    A model that declares a subtype keyed on its own writes them so; this one reads the subtype's links
    from a bridge of bare keys until it declares such a subtype too. If it never does, it would miss them:
    `refuse_stranded_links` refuses its queries instead.
    """
    from tolvin_duckdb.relationship_schema import pk_column

    quote = sql_text()[0]
    key = "CAST(" + quote(pk_column(subtype)) + " AS VARCHAR)"
    global_keys = bridge_endpoint_key_sql(key, subtype._concept_name, True)
    found = fetch_one(
        rel.model.con,
        "SELECT count(*) FROM " + quote(source) + " WHERE CAST(" + quote("source_id") + " AS VARCHAR) IN (SELECT "
        + global_keys + " FROM " + quote(subtype.table_name) + ")",
    )
    if found and found[0]:
        vars(rel).setdefault(STRANDED, {})[subtype._concept_name] = source


def _note_global_rows_at_bare_ends(rel: Any, source_concept: Any, target: Any, mapping: Any) -> None:
    """Record that the bridge this model reads bare holds links in the hierarchy-global form.

    A model that declared a subtype keyed on its own wrote every end of this bridge as "Concept:key"; one
    that declares no such subtype reads the same table with bare keys, which those rows are not. The rows are
    read on the database connection itself: a bridge still held back by the proxy is issued (and refused, if
    it must be) at the next statement, not by this look.
    """
    from tolvin_duckdb.relationship_schema import pk_column

    model = rel.model
    con = vars(model.con).get("_con", model.con) if hasattr(model.con, "__dict__") else model.con
    table = mapping.table_name
    quote = sql_text()[0]

    def text_columns(name: str) -> dict:
        rows = con.execute(
            "SELECT lower(column_name), data_type FROM duckdb_columns() WHERE database_name = current_database() "
            "AND schema_name = current_schema() AND lower(table_name) = lower(?)",
            [name],
        ).fetchall()
        return {column: "CHAR" in str(kind).upper() or "TEXT" in str(kind).upper() for column, kind in rows}

    with statement_lock_of(model.con):
        columns = text_columns(table)
        ends = [(mapping.source_key, mapping.source_qualified, source_concept),
                (mapping.target_key, mapping.target_qualified, target)]
        for column, qualified, declared in ends:
            if qualified or not columns.get(str(column).lower()):
                continue
            for concept in [declared] + concept_descendants(declared):
                if not getattr(concept, "_synced", True) or not text_columns(concept.table_name):
                    continue
                key = "CAST(" + quote(pk_column(concept)) + " AS VARCHAR)"
                global_keys = bridge_endpoint_key_sql(key, concept._concept_name, True)
                found = con.execute(
                    "SELECT count(*) FROM (SELECT 1 FROM " + quote(table) + " WHERE CAST(" + quote(column)
                    + " AS VARCHAR) IN (SELECT " + global_keys + " FROM " + quote(concept.table_name) + ") LIMIT 1)"
                ).fetchone()
                if found and found[0]:
                    vars(rel).setdefault(GLOBAL_AT_BARE_ENDS, {})[source_concept._concept_name] = (
                        table, concept._concept_name)
                    return


def _refuse_global_links_read_bare(rel: Any, concepts: dict) -> None:
    """Raise ValueError when a bridge noted by `_note_global_rows_at_bare_ends` is still read bare."""
    noted = vars(rel).get(GLOBAL_AT_BARE_ENDS) if hasattr(rel, "__dict__") else None
    for name, (table, found) in list((noted or {}).items()):
        entry = rel.bridge_for(name) if name in concepts else None
        if (entry is None or getattr(entry, "table_name", None) != table
                or getattr(entry, "source_qualified", False) or getattr(entry, "target_qualified", False)):
            del noted[name]
            continue
        raise ValueError(
            "marlo: the bridge " + repr(table) + " of " + repr(name) + "." + str(rel.name) + " holds links stored "
            'as "' + found + ':<key>", the form a model that declares a subtype of ' + repr(rel.source_concept_name)
            + " keyed on its own writes; this model declares none, so it reads that table's keys bare and those "
            "links would match no entity. Declare the subtypes the model that wrote them declares."
        )


def refuse_stranded_links(model: Any) -> None:
    """Raise ValueError when links recorded by `_note_global_rows` are still read from a bare bridge."""
    seen: set = set()
    concepts = getattr(model, "_concepts", None) or {}
    for concept in list(concepts.values()):
        for rel in list((getattr(concept, "properties", None) or {}).values()):
            stranded = vars(rel).get(STRANDED) if hasattr(rel, "__dict__") else None
            if not stranded or id(rel) in seen:
                continue
            seen.add(id(rel))
            bridges = getattr(rel, "_concept_bridges", None) or {}
            for name, table in list(stranded.items()):
                entry = bridges.get(name)
                if name not in concepts or entry is None or getattr(entry, "source_qualified", False):
                    del stranded[name]
                    continue
                raise ValueError(
                    "marlo: the links of " + repr(name) + " in " + repr(str(rel.name)) + " are stored in "
                    + repr(table) + ' as "' + name + ':<key>", the form a model that declares a subtype of '
                    + repr(rel.source_concept_name) + " keyed on its own writes; this model declares none, "
                    "so it would read them from " + repr(entry.table_name) + " and miss them. Declare the "
                    "subtypes the model that wrote them declares."
                )
    refuse_global_links_read_bare(model)


def refuse_global_links_read_bare(model: Any) -> None:
    """Raise ValueError when a bridge that holds "Concept:key" links is read and written with bare keys."""
    concepts = getattr(model, "_concepts", None) or {}
    for concept in list(concepts.values()):
        for rel in list((getattr(concept, "properties", None) or {}).values()):
            _refuse_global_links_read_bare(rel, concepts)


def settle_subtype_links(rel: Any, source_concept: Any, target: Any, mapping: Any) -> None:
    """Bring a subtype's links into the bridge that this model reads them from; see the module text."""
    if getattr(rel, "_custom_mapping", False) or getattr(mapping, "source_qualified", False):
        return
    if getattr(mapping, "index_keys", None) or getattr(rel, "value_type", None) is not None:
        return
    if mapping.source_key != "source_id" or mapping.target_key != "target_id":
        return
    model = rel.model
    declaring = model._concepts.get(rel.source_concept_name)
    if declaring is None:
        return
    _note_global_rows_at_bare_ends(rel, source_concept, target, mapping)
    bridges = getattr(rel, "_concept_bridges", None) or {}
    name = str(rel.name)
    if source_concept is not declaring:
        parent_bridge = bridges.get(declaring._concept_name)
        if parent_bridge is not None and any(d is source_concept for d in concept_descendants(declaring)):
            _move(rel, parent_bridge.table_name, mapping.table_name, source_concept, declaring)
        return
    for descendant in concept_descendants(declaring):
        if descendant._concept_name in bridges or getattr(descendant, "identify_by", None):
            continue
        own = "rel_" + descendant.table_name.lower() + "_" + name + "_" + target.table_name.lower()
        _move(rel, own, mapping.table_name, descendant, declaring)
