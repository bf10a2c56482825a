"""Which concept tables the database itself keeps free of duplicate identities.

The requirement check looks for duplicate identity values in every concept
table before each query. A table whose PRIMARY KEY is exactly the identity
columns cannot hold such duplicates (nor NULL keys), so that statement's result
is known in advance. Learning which tables qualify costs one catalog lookup;
the answer stays true until a statement may have changed some table's shape.

The connection proxy reports every statement it runs here. Each raw
connection has a generation that moves on any statement that may alter the
catalog; a proof taken at an older generation is discarded. Statements known
to leave every table's definition alone (one plain SELECT, WITH, INSERT,
UPDATE or DELETE calling no engine function outside a fixed list) do not move
it, so the query road itself keeps the proof warm. Like the column cache, this
holds while every statement on the connection goes through a proxy; a model on
a bare DuckDB connection gets no proof and always runs the statements.
"""
from __future__ import annotations

import re
import weakref
from typing import Any, Optional

# Weak keys: a closed connection's generation must not outlive it, and a new
# connection must never inherit an old proof.
_GENERATIONS: "weakref.WeakKeyDictionary[Any, list[int]]" = weakref.WeakKeyDictionary()

_PROOF_ATTR = "_identity_key_proof"

_LEAVES_TABLES_RE = re.compile(r"^\s*(select|with|insert|update|delete)\b", re.IGNORECASE)
_READS_ONLY_RE = re.compile(r"^\s*select\b", re.IGNORECASE)
# Opening or committing a transaction changes no table this connection sees (a rollback may: it takes back
# what the transaction changed).
_TRANSACTION_EDGE_RE = re.compile(
    r"^\s*(?:begin|start|commit|end)(?:\s+transaction)?\s*;?\s*$", re.IGNORECASE
)
_ENGINE_NAME_RE = re.compile(r"marlo_\w*", re.IGNORECASE)
_COMPILED_QUERY_HEAD = 'SELECT * FROM "marlo_query_'

# Engine entry points that keep their state in the engine and run no DDL. Any
# other engine call (views, rule evaluation, predictions) may create or drop
# tables and so moves the generation.
_TABLE_NEUTRAL_ENGINE_NAMES = frozenset(
    {
        "marlo_query_",
        "marlo_last_compile_was_contradiction",
        "marlo_asserted_key_compile_count",
        "marlo_left_out_join_count",
        "marlo_clear_catalog",
        "marlo_register_concept",
        "marlo_register_property",
        "marlo_register_relationship",
        "marlo_register_relationship_property",
        "marlo_register_fk",
        "marlo_register_constraint",
        "marlo_mark_concept_synthetic",
        "marlo_mark_concept_own_identity",
        "marlo_get_constraints",
        "marlo_compile_ast",
        "marlo_add_edge",
        "marlo_fivm_boolean_views_for_table",
        "marlo_fivm_natural_views_for_table",
        "marlo_fivm_views_for_table",
    }
)

_LOOKUP_SQL = (
    "SELECT 'table', database_name, schema_name, lower(table_name), NULL FROM duckdb_tables() "
    "UNION ALL SELECT 'view', database_name, schema_name, lower(view_name), NULL "
    "FROM duckdb_views() WHERE NOT internal "
    "UNION ALL SELECT 'key', database_name, schema_name, lower(table_name), constraint_column_names "
    "FROM duckdb_constraints() WHERE constraint_type = 'PRIMARY KEY' "
    "UNION ALL SELECT 'here', current_database(), current_schema(), NULL, NULL"
)


def track(con: Any) -> None:
    """Start counting catalog changes for a raw connection (the proxy does this when it wraps one)."""
    try:
        if con not in _GENERATIONS:
            # [catalog generation, write generation]
            _GENERATIONS[con] = [0, 0]
    except TypeError:
        # Not weakly referable (a test double): never proven, always checked.
        pass


def _counter(con: Any) -> Optional[list[int]]:
    try:
        return _GENERATIONS.get(con)
    except TypeError:
        return None


def leaves_tables_alone(text: str) -> bool:
    """True for one statement that cannot create, drop or redefine any table."""
    if text.startswith(_COMPILED_QUERY_HEAD) and text.endswith('"') and text.count('"') == 2:
        # A compiled query's statement: the engine turns it into one SELECT. Its AST
        # text is long and may spell anything, so it is not scanned for names.
        return True
    if _TRANSACTION_EDGE_RE.match(text):
        return True
    if not _LEAVES_TABLES_RE.match(text):
        return False
    if ";" in text.rstrip().rstrip(";"):
        # Possibly several statements (or a literal holding one): not worth reading closer.
        return False
    return all(
        name.lower() in _TABLE_NEUTRAL_ENGINE_NAMES for name in _ENGINE_NAME_RE.findall(text)
    )


def note_statement(con: Any, text: Any) -> None:
    """Called before a statement runs on `con`: moves the generation unless it leaves tables alone.

    The write generation moves too unless the statement only reads: one plain SELECT (or a
    compiled query) calling no engine function outside the fixed list.
    """
    counter = _counter(con)
    if counter is None:
        return
    if isinstance(text, str) and leaves_tables_alone(text):
        if not (text.startswith(_COMPILED_QUERY_HEAD) or _READS_ONLY_RE.match(text)):
            counter[1] += 1
        return
    counter[0] += 1
    counter[1] += 1


def note_catalog_change(con: Any) -> None:
    """Moves both generations unconditionally (a rollback, a pass-through the proxy cannot read)."""
    counter = _counter(con)
    if counter is not None:
        counter[0] += 1
        counter[1] += 1


def catalog_stamp(model: Any) -> Optional[tuple]:
    """A value that changes whenever a statement may have changed a table's definition; None if unknown."""
    raw = _raw_connection(model)
    counter = _counter(raw) if raw is not None else None
    if counter is None:
        return None
    return (id(raw), counter[0])


def remembered_while_tables_stand(model: Any, key: Any, compute: Any) -> Any:
    """`compute()`, kept on the model under `key` until a statement may have changed a table's definition.

    For answers read from the catalog about one table (its columns' types, its id column's default) that a load
    of one fact per call would otherwise read again at every call. A model whose connection is not counted keeps
    nothing. The answer is kept only when reading it moved nothing (the read may settle the model first)."""
    from tolvin_duckdb import pending_bridges

    # Tables and columns held back until the next statement would change the answer before it is used.
    stamp = None if pending_bridges.holds_anything(model) else catalog_stamp(model)
    state = getattr(model, "__dict__", None)
    kept = state.get("_catalog_answers") if isinstance(state, dict) else None
    if stamp is not None and kept is not None and kept[0] == stamp and key in kept[1]:
        return kept[1][key]
    value = compute()
    if stamp is not None and isinstance(state, dict) and catalog_stamp(model) == stamp:
        if kept is None or kept[0] != stamp:
            kept = (stamp, {})
            state["_catalog_answers"] = kept
        kept[1][key] = value
    return value


def write_stamp(model: Any) -> Optional[tuple]:
    """A value that changes whenever a statement may have changed rows of the model's tables; None if unknown."""
    raw = _raw_connection(model)
    counter = _counter(raw) if raw is not None else None
    if counter is None:
        return None
    return (id(raw), counter[1])


def _raw_connection(model: Any) -> Any:
    con = getattr(model, "con", None)
    try:
        return vars(con).get("_con")
    except TypeError:
        return None


def _read_proof(raw: Any) -> Optional[dict[str, frozenset]]:
    rows = raw.execute(_LOOKUP_SQL).fetchall()
    here = next(((db, schema) for kind, db, schema, _, _ in rows if kind == "here"), None)
    relations: dict[str, int] = {}
    located: dict[str, tuple] = {}
    keys: dict[tuple, frozenset] = {}
    for kind, db, schema, name, columns in rows:
        if kind in ("table", "view"):
            relations[name] = relations.get(name, 0) + 1
            located[name] = (kind, db, schema)
        elif kind == "key":
            keys[(db, schema, name)] = frozenset(str(c).lower() for c in columns or ())
    proof: dict[str, frozenset] = {}
    for name, count in relations.items():
        kind, db, schema = located[name]
        # Only a name that resolves to this one table is proven: a same-named
        # view or table elsewhere could be what the check statement reads.
        if count == 1 and kind == "table" and (db, schema) == here and (db, schema, name) in keys:
            proof[name] = keys[(db, schema, name)]
    return proof


def enforced_primary_keys(model: Any) -> Optional[dict[str, frozenset]]:
    """Lower-cased table name -> its PRIMARY KEY columns, for unambiguous tables; None when unknown.

    Runs the catalog lookup only when no proof exists for the connection's
    current generation. Callers hold the connection's statement lock.
    """
    raw = _raw_connection(model)
    counter = _counter(raw) if raw is not None else None
    if counter is None:
        return None
    stamp = (id(raw), counter[0])
    held = getattr(model, _PROOF_ATTR, None)
    if held is not None and held[0] == stamp:
        return held[1]
    try:
        proof = _read_proof(raw)
    except Exception:
        return None
    if counter[0] != stamp[1]:
        return None
    try:
        setattr(model, _PROOF_ATTR, (stamp, proof))
    except Exception:
        pass
    return proof


def identity_is_enforced(proof: Optional[dict[str, frozenset]], table_name: Any, keys: Any) -> bool:
    """True when the table's primary key is exactly these identity columns."""
    if proof is None or not isinstance(table_name, str):
        return False
    wanted = [str(key).lower() for key in keys]
    enforced = proof.get(table_name.lower())
    return enforced is not None and len(set(wanted)) == len(wanted) and enforced == frozenset(wanted)
