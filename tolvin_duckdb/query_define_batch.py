"""Literal heads of a filter-less `define`, written a shape at a time.

A head that names only literal values reads the same row from its value query
each time, so heads of one shape need no query each: their values are bound as
lists and written with one statement. Two shapes are taken this way:

- `C.new(f=lit, ...)` giving every key column of C (a plain concept whose key is
  not drawn by the database, without relationship fields): one INSERT OR IGNORE;
- `C.p(C.lookup(key=lit, ...), lit)` for a value kept in a column of C, looked
  up by exactly C's key columns: one UPDATE ... FROM the bound lists.

Any other head keeps its own road. The written rows are those the heads would
write one by one: for one key the first creation wins (INSERT OR IGNORE) and the
last value wins (UPDATE). Heads are only moved past heads on other tables, so
that a value written before or after an entity's creation keeps its effect.
"""
from __future__ import annotations

import math
from typing import Any, Callable

from tolvin_duckdb.locked_fetch import fetch_all
from tolvin_duckdb.query_define_support import quote_identifier, report_failed_entity_write, text_or_null

_KIND_OF_TYPE = {bool: "BOOLEAN", int: "BIGINT", float: "DOUBLE", str: "VARCHAR"}
_COLUMN_KINDS = {
    "BOOLEAN": {"BOOLEAN"},
    "BIGINT": {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER",
               "UBIGINT", "UHUGEINT"},
    "DOUBLE": {"DOUBLE", "FLOAT"},
    "VARCHAR": {"VARCHAR"},
}


def _literal(value: Any) -> tuple[str, Any] | None:
    """(list type, plain value) for a literal a bound list holds exactly; None for any other value."""
    import numpy as np

    if isinstance(value, (np.bool_, np.int64, np.float64, np.str_)):
        value = value.item()
    kind = _KIND_OF_TYPE.get(type(value))
    if kind is None:
        return None
    if kind == "BIGINT" and not -(2**63) <= value < 2**63:
        return None
    if kind == "DOUBLE" and not math.isfinite(value):
        return None
    return kind, value


def _plain_concept(concept: Any) -> bool:
    from tolvin_duckdb.concept import Concept

    return (
        type(concept) is Concept
        and not getattr(concept, "extends", None)
        and not concept.get_identity_includes_type()
        and bool(concept.get_identity_scheme())
    )


def _nothing_to_settle(model: Any) -> bool:
    """True when settling the model before a query derives nothing and checks no requirement."""
    return not (
        getattr(model, "datalog_rules", None)
        or getattr(model, "requirements", None)
        or getattr(model, "_pending_rules", None)
    )


class _Tables:
    """Column types and key facts of the tables one define writes, each read once."""

    def __init__(self, model: Any) -> None:
        self.model = model
        self._types: dict[str, dict[str, str]] = {}
        self._generated: dict[int, bool] = {}
        self._proof: dict | None = None

    def column_types(self, table: str) -> dict[str, str]:
        if table not in self._types:
            rows = fetch_all(
                self.model.con,
                "SELECT lower(column_name), data_type FROM duckdb_columns() WHERE table_name = ?",
                [table],
            )
            self._types[table] = {name: str(sql_type).upper() for name, sql_type in rows}
        return self._types[table]

    def key_enforced(self, concept: Any) -> bool:
        """Whether the table's primary key is the concept's key, so that INSERT OR IGNORE keeps it unique."""
        from tolvin_duckdb.identity_keys import identity_is_enforced
        from tolvin_duckdb.model_requirements import _enforced_primary_keys

        if self._proof is None:
            self._proof = _enforced_primary_keys(self.model) or {}
        return identity_is_enforced(self._proof, concept.table_name, concept.get_identity_scheme())

    def generates_id(self, concept: Any) -> bool:
        from tolvin_duckdb.query_define_support import generates_entity_id

        if id(concept) not in self._generated:
            self._generated[id(concept)] = generates_entity_id(self.model, concept)
        return self._generated[id(concept)]


class _Group:
    def __init__(self, shape: tuple, table: str, write: Callable[[list], None]) -> None:
        self.shape = shape
        self.table = table
        self.write = write
        self.rows: list = []


def _creation_shape(tables: _Tables, cons: Any) -> tuple[tuple, str, tuple] | None:
    from tolvin_duckdb.compiler.utils import get_pk_column
    from tolvin_duckdb.query_define_entity import _is_bridge_field

    concept = cons._concept
    if not _plain_concept(concept):
        return None
    fields = list(cons._properties.items())
    names = [name for name, _ in fields]
    scheme = list(concept.get_identity_scheme())
    if len(scheme) != 1 or scheme[0] != get_pk_column(concept) or scheme[0] not in names:
        return None
    values = []
    kinds = []
    for name, value in fields:
        literal = _literal(value)
        prop = concept.properties.get(name)
        if literal is None or (prop is not None and _is_bridge_field(prop)):
            return None
        kinds.append(literal[0])
        values.append(literal[1])
    if tables.generates_id(concept) or not tables.key_enforced(concept):
        return None
    return ("new", id(concept), tuple(names), tuple(kinds)), concept.table_name, tuple(values)


def _write_creations(model: Any, cons: Any) -> Callable[[list], None]:
    from tolvin_duckdb.compiler.utils import get_pk_column
    from tolvin_duckdb.loader_helpers import claim_loaded_entities
    from tolvin_duckdb.query_define_entity import _field_property

    concept = cons._concept
    names = list(cons._properties)
    columns = [getattr(_field_property(model, concept, n), "column_name", n) or n for n in names]
    key_index = names.index(get_pk_column(concept))
    given = ["v" + str(i) for i in range(len(columns))]
    sql = (
        "INSERT OR IGNORE INTO " + quote_identifier(concept.table_name) + " ("
        + ", ".join(quote_identifier(c) for c in columns) + ") SELECT " + ", ".join(given)
        + " FROM (SELECT " + ", ".join("unnest(?::VARCHAR[]) AS " + v for v in given) + ")"
    )

    def write(rows: list) -> None:
        # The values are written as text, as one head's row is; the first creation of a key wins.
        first: dict = {}
        for row in rows:
            texts = tuple(text_or_null(v) for v in row)
            first.setdefault(texts[key_index], texts)
        kept = list(first.values())
        claim_loaded_entities(model, concept, '"k"', '(SELECT unnest(?) AS "k")', [[r[key_index] for r in kept]])
        try:
            model.con.execute(sql, [list(column) for column in zip(*kept)])
        except Exception as exc:
            report_failed_entity_write(concept, sql, len(kept), exc)
            raise

    return write


def _value_shape(tables: _Tables, cons: Any) -> tuple[tuple, str, tuple] | None:
    from tolvin_duckdb.expression import PropertyReferenceCall
    from tolvin_duckdb.query_define_property import head_parts
    from tolvin_duckdb.query_define_support import get_concept_class, lookup_fields_of

    if not isinstance(cons, PropertyReferenceCall):
        return None
    parts = head_parts(cons)
    prop = parts.prop
    if parts.is_ternary or getattr(prop, "is_concept_to_concept", False):
        return None
    if getattr(prop, "is_primitive_valued", False) and type(getattr(prop, "mapped_to", None)).__name__ == "JoinTable":
        return None
    source, target = parts.source_var, parts.target_var
    fields = lookup_fields_of(source) if type(source).__name__ == "ConceptReference" else {}
    concept = get_concept_class(source) if fields else None
    if concept is None or not _plain_concept(concept) or set(fields) != set(concept.get_identity_scheme()):
        return None
    value = _literal(target)
    if value is None:
        return None
    types = tables.column_types(concept.table_name)
    keys = []
    kinds = []
    for name, given in fields.items():
        literal = _literal(given)
        if literal is None or types.get(name.lower()) not in _COLUMN_KINDS[literal[0]]:
            return None
        kinds.append(literal[0])
        keys.append(literal[1])
    column = getattr(prop, "column_name", None) or prop.name
    shape = ("value", id(concept), column, tuple(fields), tuple(kinds), value[0])
    return shape, concept.table_name, (*keys, value[1])


def _write_values(model: Any, cons: Any, shape: tuple) -> Callable[[list], None]:
    from tolvin_duckdb.query_define_property import head_parts
    from tolvin_duckdb.query_define_support import get_concept_class

    _, _, column, names, kinds, value_kind = shape
    concept = get_concept_class(head_parts(cons).source_var)
    table = quote_identifier(concept.table_name)
    given = ["k" + str(i) for i in range(len(names))]
    sql = (
        "UPDATE " + table + " SET " + quote_identifier(column) + " = given.v FROM (SELECT "
        + ", ".join("unnest(?::" + kind + "[]) AS " + k for kind, k in zip(kinds, given))
        + ", unnest(?::" + value_kind + "[]) AS v) AS given WHERE "
        + " AND ".join(table + "." + quote_identifier(n) + " = given." + k for n, k in zip(names, given))
    )

    def write(rows: list) -> None:
        # One row of the table takes one value: the last head naming its key wins.
        last: dict = {}
        for row in rows:
            last[row[:-1]] = row
        model.con.execute(sql, [list(column) for column in zip(*last.values())])

    return write


def batch_shape(model: Any, tables: _Tables, cons: Any) -> tuple[tuple, str, tuple, Callable[[], Callable]] | None:
    """(shape, table, values, writer factory) for a head written a shape at a time; None for any other."""
    from tolvin_duckdb.concept import EntityCreation

    if isinstance(cons, EntityCreation):
        found = _creation_shape(tables, cons)
        if found is not None:
            return (*found, lambda: _write_creations(model, cons))
        return None
    found = _value_shape(tables, cons)
    if found is not None:
        shape = found[0]
        return (*found, lambda: _write_values(model, cons, shape))
    return None


def write_heads(query: Any, consequences: Any, write_one: Callable[[Any, Any], None]) -> None:
    """Write `consequences` in order, those of one literal shape together; `write_one` writes any other head."""
    from tolvin_duckdb.query_define_property import head_parts
    from tolvin_duckdb.query_define_support import clear_traversal_state

    model = query.model
    if not _nothing_to_settle(model):
        # Each head's value query first settles the model (queued heads, rules, requirements), and what
        # that derives or refuses can depend on the heads written before: each head keeps its own road.
        for cons in consequences:
            write_one(query, cons)
        return
    tables = _Tables(model)
    pending: list[_Group] = []
    checked = False

    def flush() -> None:
        for group in pending:
            group.write(group.rows)
        pending.clear()

    for cons in consequences:
        found = batch_shape(query.model, tables, cons)
        if found is None:
            flush()
            write_one(query, cons)
            continue
        shape, table, values, make_writer = found
        if not checked:
            # What the first head's value query would refuse (stored duplicate identities) is refused here.
            from tolvin_duckdb.query import _check_requirements

            _check_requirements(model)
            checked = True
        parts = head_parts(cons)
        if parts is not None:
            clear_traversal_state(parts.source_var)
        # A head joins the group of its shape only past groups of other tables, which it cannot affect.
        group = next((g for g in reversed(pending) if g.shape == shape or g.table == table), None)
        if group is None or group.shape != shape:
            group = _Group(shape, table, make_writer())
            pending.append(group)
        group.rows.append(values)
    flush()
