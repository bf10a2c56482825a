"""Loading one fact of a value indexed by further scalar roles, such as a store's sales per year.

A relationship read "{Store} has {Integer:year} {Float:sales}" keeps one value per store and year in
its bridge: the source key, one column per index role, then the value. A fact of it,
Store.sales(Store.lookup(id=1), 2024, 9.5), writes that row, replacing the value an earlier fact
gave the same store and year. A property of the same reading is one column of the store's table and
has no place for the index, so its facts are refused with the declaration that keeps them.
"""

from __future__ import annotations

from typing import Any

from tolvin_duckdb.loader_helpers import (
    _WRITABLE_SCALARS,
    _attr,
    _has_attr as _has,
    _pk,
    as_python_scalar,
    quote_identifier,
    sql_literal,
)
from tolvin_duckdb.loader_lookup_ends import literal_lookup_fields, matched_ends_keys
from tolvin_duckdb.locked_fetch import fetch_all

__all__ = ["check_indexed_storage", "is_indexed_value_call", "load_indexed_value_fact"]


def _roles(rel: Any) -> list:
    return list(_attr(rel, "extra_primitive_roles") or ())


def is_indexed_value_call(rule: Any) -> bool:
    """Whether `rule` gives an entity, one value per index role and the value of a one-concept reading."""
    if type(rule).__name__ != "RelationshipCall":
        return False
    roles = _roles(rule.rel)
    return bool(roles) and not _attr(rule.rel, "is_concept_to_concept") and len(rule.args) == len(roles) + 2


def _concept_of(end: Any) -> Any:
    return end.concept if _has(end, "concept") else _attr(end, "_concept")


def _shown_call(rel: Any, concept_name: str) -> str:
    roles = ", ".join(str(role[1]) for role in _roles(rel))
    return concept_name + "." + str(rel.name) + "(" + concept_name + ".lookup(...), " + roles + ", value)"


def _refuse_property(rel: Any, concept_name: str, road: str) -> None:
    name = str(rel.name)
    roles = ", ".join(str(role[1]) for role in _roles(rel))
    raise ValueError(
        road + "(" + _shown_call(rel, concept_name) + ") gives a value per " + roles + ", but " + repr(name)
        + " was declared with model.Property, which stores one value per " + concept_name + " in a column of its "
        "table and has no place for the " + roles + ". Declare it with model.Relationship(...) on the same "
        "reading instead: its bridge keeps one value per " + concept_name + " and " + roles + ", and this fact "
        "writes that row."
    )


def _refuse_non_literal(rel: Any, concept_name: str) -> None:
    raise ValueError(
        "model.define(" + _shown_call(rel, concept_name) + ") writes one row, so it takes the entity as a lookup "
        "by single values and the index values and the value as plain values. To load rows of a DataFrame or "
        "values read from other facts, use model.define_facts(...) or model.where(...).define(...) with "
        + repr(str(rel.name)) + "."
    )


def check_indexed_storage(rule: Any, road: str) -> Any:
    """The bridge mapping that keeps the indexed values of `rule`'s relation; refused when it has none.

    `road` names the call the fact came through (model.define, model.define_facts) in the refusal.
    """
    from tolvin_duckdb.relationship_bridges import JoinTable

    rel = rule.rel
    mapping = _attr(rel, "mapped_to")
    index_keys = list(_attr(mapping, "index_keys") or ())
    if not isinstance(mapping, JoinTable) or len(index_keys) != len(_roles(rel)):
        concept = _concept_of(rule.args[0]) if rule.args else None
        concept_name = str(_attr(concept, "_concept_name") or _attr(rel, "source_concept_name") or "Concept")
        _refuse_property(rel, concept_name, road)
    return mapping


def load_indexed_value_fact(model: Any, rule: Any) -> None:
    """Write the bridge row of `rule`, a call (entity, index values..., value) of an indexed relationship."""
    rel = rule.rel
    source, *index_values, value = rule.args
    concept = _concept_of(source)
    concept_name = str(_attr(concept, "_concept_name") or _attr(rel, "source_concept_name") or "Concept")
    mapping = check_indexed_storage(rule, "model.define")
    index_keys = list(mapping.index_keys)
    fields = literal_lookup_fields(source)
    scalars = [as_python_scalar(item) for item in (*index_values, value)]
    if fields is None or any(item is not None and not isinstance(item, _WRITABLE_SCALARS) for item in scalars):
        _refuse_non_literal(rel, concept_name)
    pk_col = _pk(concept)
    construct = _shown_call(rel, concept_name)
    keys = matched_ends_keys(model, construct, [("source", concept, pk_col, fields)])[0]
    table = quote_identifier(mapping.table_name)
    key_columns = [quote_identifier(c) for c in (mapping.source_key, *index_keys)]
    value_column = quote_identifier(mapping.target_key)
    literals = [sql_literal(item) for item in scalars]
    for key in keys:
        # The index columns are part of the bridge's key: a later fact for the same index replaces the value.
        # Plain UPDATE and INSERT statements, so incremental views over the bridge see the change.
        key_values = [sql_literal(key), *literals[:-1]]
        match = " AND ".join(column + " = " + value for column, value in zip(key_columns, key_values))
        if fetch_all(model.con, "SELECT 1 FROM " + table + " WHERE " + match + " LIMIT 1"):
            model.con.execute("UPDATE " + table + " SET " + value_column + " = " + literals[-1] + " WHERE " + match)
        else:
            model.con.execute(
                "INSERT INTO " + table + " (" + ", ".join(key_columns) + ", " + value_column + ") VALUES ("
                + ", ".join(key_values) + ", " + literals[-1] + ")"
            )
