"""The entities a literal lookup end of a link fact names, and the refusal of one that names none.

A link stores the keys of its ends. A lookup that matches no entity has no key to store: taking
its value as the key anyway would write a link to nothing, which later names whatever entity
gets that key. Lookups are resolved against the concept's table; entities created by the same
load are already there when links are written.
"""

from __future__ import annotations

import contextlib
import contextvars
from typing import Any, Iterable, Iterator, Optional, Sequence

from tolvin_duckdb.loader_helpers import (
    PLAIN_VALUE_TYPES,
    _WRITABLE_SCALARS,
    _attr,
    _pk,
    as_python_scalar,
    is_lookup,
    lookup_condition,
    quote_identifier,
    sql_literal,
    sql_string_literal,
)
from tolvin_duckdb.loader_literal_frame import _column_types
from tolvin_duckdb.locked_fetch import fetch_all

__all__ = [
    "literal_lookup_fields", "lookup_end_keys", "lookup_ends_keys", "lookups_per_load", "matched_ends_keys",
    "key_lookup_matches", "key_lookup_memo", "prefetch_key_lookups",
    "read_in_load", "refuse_unmatched_holder", "refuse_unmatched_inline_lookups", "refuse_unmatched_lookup",
]


def literal_lookup_fields(endpoint: Any) -> Optional[dict]:
    """The lookup fields of an end whose values are all single, present values; None otherwise.

    A missing value (None, NaN) or a column of values is no single entity to resolve.
    """
    fields = _attr(endpoint, "lookup_fields")
    if not fields:
        return None
    scalars = {}
    for field, value in fields.items():
        value = as_python_scalar(value)
        if value is None or not isinstance(value, _WRITABLE_SCALARS):
            return None
        scalars[field] = value
    return scalars


# What a load has read while resolving lookup ends: column types per table, and the keys of lookups
# by key alone (a load changes no entity's key). Each is read once per load.
_LOAD_STATE: contextvars.ContextVar[Optional[dict]] = contextvars.ContextVar("lookup_end_state", default=None)


@contextlib.contextmanager
def lookups_per_load() -> Iterator[None]:
    """Keep what resolving lookup ends reads for the length of one load."""
    token = _LOAD_STATE.set({"types": {}, "keys": {}})
    try:
        yield
    finally:
        _LOAD_STATE.reset(token)


def _types_of(model: Any, table_name: str) -> dict:
    state = _LOAD_STATE.get()
    if state is None:
        return _column_types(model, table_name)
    if table_name not in state["types"]:
        state["types"][table_name] = _column_types(model, table_name)
    return state["types"][table_name]


def _lookup_tables(model: Any, concept: Any, columns: Iterable[str]) -> list:
    """The tables a lookup through `concept` finds its entities in: its own, then those of the subtypes that share
    its identity and have every one of `columns` (an entity lives in the table of the concept it was made as)."""
    from tolvin_duckdb.reference_subtypes import keyed_on_its_own_below
    from tolvin_duckdb.relationship_bridges import concept_descendants

    tables = [concept.table_name]
    wanted = [str(column).lower() for column in columns]
    for below in concept_descendants(concept):
        table = getattr(below, "table_name", None)
        if not table or table in tables or keyed_on_its_own_below(below, concept) is not None:
            continue
        types = _types_of(model, table)
        if all(column in types for column in wanted):
            tables.append(table)
    return tables


def _condition(column: str, data_type: Any, value: Any) -> str:
    # Text against a number would make DuckDB cast one side, failing on values that cannot be
    # converted (or rounding '2.5' to 3): compare the text forms instead.
    q_col = quote_identifier(column)
    is_text_column = isinstance(data_type, str) and data_type.upper().startswith("VARCHAR")
    if data_type is None or is_text_column == isinstance(value, str):
        return lookup_condition(q_col, value)
    if is_text_column:
        return q_col + " = CAST(" + sql_literal(value) + " AS VARCHAR)"
    return "CAST(" + q_col + " AS VARCHAR) = " + sql_string_literal(value)


def _read(model: Any, state: Optional[dict], sql: str, params: Sequence[Any] = ()) -> list:
    # A load holds the statement lock and has written its entities already: its reads need none of
    # the proxy's settling or write bookkeeping, and go to the database connection itself.
    raw = vars(model.con).get("_con") if state is not None and hasattr(model.con, "__dict__") else None
    if raw is None:
        return fetch_all(model.con, sql, list(params) or None)
    return (raw.execute(sql, list(params)) if params else raw.execute(sql)).fetchall()


def read_in_load(model: Any, sql: str, params: Sequence[Any] = ()) -> list:
    """The rows of a plain read made while a load writes (straight from the connection inside one)."""
    return _read(model, _LOAD_STATE.get(), sql, params)


# Key columns and the host type whose values they are compared with as themselves: an int to a BIGINT
# key, a str to a VARCHAR key. Other pairs are compared through their text forms, one lookup at a time.
_SET_COMPARABLE = {"BIGINT": int, "VARCHAR": str}
_CHUNK = 1000


def prefetch_key_lookups(model: Any, ends: Iterable[Any]) -> None:
    """Read the keys that the lookups by key alone among `ends` find, in one query per table, into the load's cache.

    A load of thousands of link facts would otherwise ask for each end's key on its own. Lookups by
    other fields, and values compared through their text forms, are left to `lookup_ends_keys`.
    Only once the load's entities are written: the cache is kept for the rest of the load.
    """
    state = _LOAD_STATE.get()
    if state is not None:
        state["keys"].update(key_lookup_matches(model, ends, state["keys"]))


def _memo(concept: Any, pk_col: str, fields: dict) -> Optional[tuple]:
    """The memo of a lookup by the concept's key (its key column, or all the fields of a composite
    identity): a load changes no entity's key, so what it finds holds for the rest of the load."""
    if set(fields) == {pk_col}:
        return (concept.table_name, pk_col, tuple((type(v), v) for v in fields.values()))
    identity = getattr(concept, "get_identity_scheme", lambda: None)() or ()
    if len(identity) > 1 and set(fields) == set(identity):
        return (concept.table_name, pk_col, tuple((f, type(v), v) for f, v in fields.items()))
    return None


def key_lookup_memo(end: Any) -> Optional[tuple]:
    """The memo under which the keys a lookup end by key finds are kept; None for any other end."""
    if not is_lookup(end):
        return None
    fields = literal_lookup_fields(end)
    return None if fields is None else _memo(end.concept, _pk(end.concept), fields)


def key_lookup_matches(model: Any, ends: Iterable[Any], known: Optional[dict] = None) -> dict:
    """The keys (memo to keys) that the lookups by key among `ends` find, none of `known`: one query per
    table for values that compare as themselves (ints with integer columns, texts with text columns)."""
    from tolvin_duckdb.lookup_key_sets import keys_by_positions

    state = _LOAD_STATE.get()
    single: dict = {}
    composite: dict = {}
    for end in ends:
        memo = key_lookup_memo(end)
        if memo is None or (known is not None and memo in known):
            continue
        if len(memo[2][0]) == 2:
            single.setdefault(memo[:2], ({}, end.concept))[0][memo] = memo[2][0][1]
        else:
            composite.setdefault((memo[:2], tuple(f for f, _t, _v in memo[2])), (end.concept, {}))[1][memo] = {
                f: v for f, _t, v in memo[2]}
    matches: dict = {}
    for (table_name, pk_col), (memos, concept) in single.items():
        kind = _SET_COMPARABLE.get(str(_types_of(model, table_name).get(str(pk_col).lower()) or "").upper())
        asked = {memo: value for memo, value in memos.items()
                 if kind is not None and type(value) is kind and (kind is str or -2**63 <= value < 2**63)}
        values = list(dict.fromkeys(asked.values()))
        found: set = set()
        column = quote_identifier(pk_col)
        tables = [table for table in _lookup_tables(model, concept, [pk_col])
                  if table == table_name or str(_types_of(model, table).get(str(pk_col).lower()) or "").upper()
                  == str(_types_of(model, table_name).get(str(pk_col).lower()) or "").upper()]
        for start in range(0, len(values), _CHUNK):
            chunk = values[start:start + _CHUNK]
            marks = ", ".join("?" for _ in chunk)
            sql = " UNION ".join(
                "SELECT DISTINCT " + column + " FROM " + quote_identifier(table) + " WHERE " + column + " IN (" + marks
                + ")" for table in tables)
            found.update(row[0] for row in _read(model, state, sql, chunk * len(tables)))
        for memo, value in asked.items():
            matches[memo] = [value] if value in found else []
    for ((_table_name, pk_col), _fields), (concept, memos) in composite.items():
        read = keys_by_positions(model, concept, [pk_col], list(memos.values()), lambda _value: False)
        for memo, keys in zip(memos, read):
            if keys is not None:
                matches[memo] = list(dict.fromkeys(key[0] for key in keys if key[0] is not None))
    return matches


def lookup_end_keys(model: Any, concept: Any, pk_col: str, fields: dict) -> list:
    """The key values (`pk_col`) of the `concept` rows matching every lookup field; empty when none does."""
    return lookup_ends_keys(model, [(concept, pk_col, fields)])[0]


def lookup_ends_keys(model: Any, ends: list) -> list:
    """`lookup_end_keys` for each (concept, key column, fields) of `ends`."""
    state = _LOAD_STATE.get()
    cache = state["keys"] if state is not None else {}
    results = []
    for concept, pk_col, fields in ends:
        memo = _memo(concept, pk_col, fields)
        if memo is not None and memo in cache:
            results.append(cache[memo])
            continue
        selects = []
        for table in _lookup_tables(model, concept, [pk_col, *fields]):
            types = _types_of(model, table)
            conds = [_condition(field, types.get(str(field).lower()), value) for field, value in fields.items()]
            selects.append("SELECT " + quote_identifier(pk_col) + " FROM " + quote_identifier(table) + " WHERE "
                           + " AND ".join(conds))
        # A plain select: DISTINCT or an aggregate costs several times more per fact.
        rows = _read(model, state, " UNION ALL ".join(selects))
        keys = list(dict.fromkeys(row[0] for row in rows if row[0] is not None))
        if memo is not None:
            cache[memo] = keys
        results.append(keys)
    return results


def matched_ends_keys(model: Any, construct: str, ends: list) -> list:
    """`lookup_ends_keys` for each (role, concept, key column, fields) of `ends`, refusing an end that finds none."""
    found = lookup_ends_keys(model, [(concept, pk_col, fields) for _role, concept, pk_col, fields in ends])
    for (role, concept, _pk_col, fields), keys in zip(ends, found):
        if not keys:
            refuse_unmatched_lookup(construct, role, concept, fields)
    return found


def refuse_unmatched_lookup(construct: str, role: str, concept: Any, fields: dict) -> None:
    """Raise for a fact whose `role` end ("source", "target") is a lookup matching no `concept` row."""
    raise ValueError("model.define(" + construct + ") gives as its " + role + " " + _no_match(concept, fields))


def refuse_unmatched_holder(construct: str, member: Any, concept: Any, fields: dict) -> None:
    """Raise for a value fact (`member` of the entity a lookup finds) whose lookup matches no `concept` row."""
    raise ValueError("model.define(" + construct + ") sets " + repr(str(member)) + " of "
                     + _no_match(concept, fields, "to give it to"))


def _no_match(concept: Any, fields: dict, purpose: str = "to link") -> str:
    name = str(concept._concept_name)
    lookup = name + ".lookup(" + ", ".join(str(f) + "=" + repr(v) for f, v in fields.items()) + ")"
    return (
        lookup + ", which matches no " + name + " row, so there is no " + name + " " + purpose + ". Nothing was "
        "written. Create it first (" + name + ".new(...), in this define or an earlier one), or correct the lookup."
    )


def _kept_in_bridge(concept: Any, field: Any) -> bool:
    from tolvin_duckdb.relationship_bridges import JoinTable

    prop = (getattr(concept, "properties", None) or {}).get(field)
    bridge_for = _attr(prop, "bridge_for")
    mapping = bridge_for(concept._concept_name) if callable(bridge_for) else _attr(prop, "mapped_to")
    return isinstance(mapping, JoinTable)


def refuse_unmatched_inline_lookups(model: Any, creations: Any) -> None:
    """Raise for a created entity whose key-column field is a lookup matching no row.

    Runs once the load's entities are written, so a lookup of an entity created in the same load
    finds it. The column would otherwise hold NULL, losing the link without a word. Fields kept in a
    bridge are refused before the entity is written.
    """
    for creation in creations:
        concept = creation._concept
        for field, value in (creation._properties or {}).items():
            if type(value) in PLAIN_VALUE_TYPES or not is_lookup(value) or _kept_in_bridge(concept, field):
                continue
            fields = literal_lookup_fields(value)
            target = value.concept
            if fields is None or lookup_end_keys(model, target, _pk(target), fields):
                continue
            raise ValueError(
                "model.define(" + str(concept._concept_name) + ".new(...)) sets " + repr(str(field)) + " to "
                + _no_match(target, fields)
            )
