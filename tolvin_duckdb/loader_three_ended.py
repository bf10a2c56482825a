"""Loading one fact of a relationship between three concepts: one bridge row per combination of ends.

Ends given as lookups by lists of values are written one fact per position, by the direct write.

The bridge keeps the source and the target in its two key columns and the middle end in its
middle column, as the text of the middle entity's key (the form queries and rules compare it in).
"""

from __future__ import annotations

from typing import Any

from tolvin_duckdb.loader_helpers import (
    _attr,
    _endpoint,
    _has_attr as _has,
    _pk,
    quote_identifier,
    sql_literal,
)
from tolvin_duckdb.loader_indexed import _concept_of
from tolvin_duckdb.loader_link_batch import announce_edge

__all__ = ["is_three_ended_call", "load_three_ended_fact"]

_MIDDLE_COLUMN = "field_1"


def is_three_ended_call(rule: Any) -> bool:
    """Whether `rule` is a relationship call giving all three ends of a three-concept relationship."""
    if type(rule).__name__ != "RelationshipCall":
        return False
    return len(rule.args) == 3 and len(_attr(rule.rel, "concepts_and_roles") or ()) == 3


def _refuse_frame_column_end(rel: Any, ends: tuple) -> None:
    for end in ends:
        fields = _attr(end, "lookup_fields") or {}
        values = list(fields.values()) if isinstance(fields, dict) else []
        if _has(end, "wrapper") or any(_has(value, "wrapper") for value in values):
            name = str(rel.name)
            raise ValueError(
                "model.define(" + name + "(...)) takes an end of the three-concept relationship " + repr(name)
                + " from a column of model.data(...), which this load does not read; record these facts with "
                "model.define_facts(" + name + "(...)), or give the ends as lookups by lists of values."
            )


def _key_sql_type(concept: Any) -> str:
    from tolvin_duckdb.concept_schema import _resolve_concept_identity_sql_type

    return _resolve_concept_identity_sql_type(concept)


def load_three_ended_fact(model: Any, rule: Any) -> None:
    """Insert the bridge rows of `rule`, a call giving source, middle and target of a three-concept relationship."""
    from tolvin_duckdb.loader_frame_keys import _describe_end
    from tolvin_duckdb.loader_relation import _check_union_target, _find_relationship, _mapping, _resolve_keys
    from tolvin_duckdb.relationship_bridges import JoinTable

    from tolvin_duckdb.query_define_support import sequence_length

    source, middle, target = tuple(rule.args)
    rel_name = rule.rel.name
    _refuse_frame_column_end(rule.rel, (source, middle, target))
    if sequence_length((source, middle, target)) is not None:
        # Lookups by lists (or Series) of values: one fact per position, as the direct write takes them.
        from tolvin_duckdb.query import Query
        from tolvin_duckdb.query_define_relationship import apply_relationship_call

        apply_relationship_call(Query(model, []), rule)
        return
    concepts = [_concept_of(end) for end in (source, middle, target)]
    rel = _find_relationship(concepts[0], rel_name)
    if rel is None:
        return
    mapping = _mapping(rel, concepts[0])
    if not isinstance(mapping, JoinTable):
        return
    _check_union_target(model, rel, concepts[2])
    construct = (
        str(concepts[0]._concept_name) + "." + str(rel_name) + "("
        + ", ".join(_describe_end(end) for end in (source, middle, target)) + ")"
    )
    roles = ("source", "middle end", "target")
    keys = _resolve_keys(
        model,
        [(role, end, concept, _pk(concept)) for role, end, concept in zip(roles, (source, middle, target), concepts)],
        construct,
    )
    table = quote_identifier(mapping.table_name)
    columns = ", ".join(quote_identifier(c) for c in (mapping.source_key, _MIDDLE_COLUMN, mapping.target_key))
    source_name, target_name = concepts[0]._concept_name, concepts[2]._concept_name
    middle_type = _key_sql_type(concepts[1])
    for source_key in keys[0]:
        for middle_key in keys[1]:
            for target_key in keys[2]:
                s = _endpoint(sql_literal(source_key), source_name, _attr(mapping, "source_qualified"))
                t = _endpoint(sql_literal(target_key), target_name, _attr(mapping, "target_qualified"))
                # Through the key's own type, so the text is DuckDB's form of the stored key.
                m = "CAST(CAST(" + sql_literal(middle_key) + " AS " + middle_type + ") AS VARCHAR)"
                model.con.execute(
                    "INSERT OR IGNORE INTO " + table + " (" + columns + ") VALUES (" + s + ", " + m + ", " + t + ");"
                )
                announce_edge(model, [mapping.table_name, mapping.target_key, mapping.source_key,
                                      str(target_key), str(source_key)])
                announce_edge(model, [mapping.table_name, mapping.source_key, mapping.target_key,
                                      str(source_key), str(target_key)])
