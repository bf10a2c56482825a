"""Direct writes of a concept-to-concept relationship call given to a filter-less `define`.

The relationship's bridge table is made sure of, the key values of the call's
arguments are read (with one value query, or from lookups by lists of values),
and one row per fact is inserted. Rows only accumulate: a stored row stays.
A lookup by a field other than the concept's key is resolved to the key of the
entity it finds; a fact whose end is missing or finds no entity is not written.
"""
from __future__ import annotations

import itertools
from typing import Any

from tolvin_duckdb.expression import _read_plain
from tolvin_duckdb.query_define_support import (
    lookup_fields_of,
    lookup_key_rows,
    query_rows,
    quote_identifier,
    sequence_length,
    text_or_null,
)


def _pk_sql_type(concept: Any) -> str:
    from tolvin_duckdb.concept_schema import _resolve_concept_identity_sql_type

    return _resolve_concept_identity_sql_type(concept)


def _subject_concept_name(args: tuple) -> Any:
    if not args:
        return None
    first = args[0]
    concept = _read_plain(first, "concept")
    name = _read_plain(concept, "_concept_name") if concept is not None else None
    if not name:
        inner = _read_plain(first, "_concept")
        name = _read_plain(inner, "_concept_name") if inner is not None else None
    return name


def _key_type(model: Any, concept_name: Any) -> str:
    concept = model._concepts.get(concept_name) if concept_name is not None else None
    return "VARCHAR" if concept is None else _pk_sql_type(concept)


def _argument_keys(model: Any, arg: Any, length: int) -> list[list]:
    """For each position, the key values that the argument stands for there (possibly none)."""
    from tolvin_duckdb.compiler.utils import get_pk_column

    if not lookup_fields_of(arg) or _read_plain(arg, "concept") is None:
        return [[arg]] * length
    key_rows = lookup_key_rows(model, arg, [get_pk_column(arg.concept)], length)
    return [[key[0] for key in keys] for keys in key_rows]


def _sequence_rows(model: Any, args: tuple, length: int) -> list[tuple]:
    per_argument = [_argument_keys(model, arg, length) for arg in args]
    count = min(len(keys) for keys in per_argument) if per_argument else 0
    rows: list[tuple] = []
    for i in range(count):
        for combination in itertools.product(*(keys[i] for keys in per_argument)):
            rows.append(combination)
    return rows


def _query_rows(self: Any, args: tuple) -> list[tuple]:
    from tolvin_duckdb.compiler.utils import get_pk_column
    from tolvin_duckdb.concept import Concept, ConceptReference
    from tolvin_duckdb.query import Query

    projections = [
        getattr(arg, get_pk_column(arg)) if isinstance(arg, (Concept, ConceptReference)) else arg
        for arg in args
    ]
    query = Query(self.model, self.filters).select(*projections)
    query._allow_cross_join = True
    return query_rows(query)


def apply_relationship_call(self: Any, cons: Any) -> None:
    """Insert the facts of `cons` (a RelationshipCall between concepts) into its bridge table."""
    from tolvin_duckdb.compiler.path_rewrite import resolve_edge_fields

    model = self.model
    rel = cons.rel
    args = tuple(cons.args)
    length = sequence_length(args)
    subject = _subject_concept_name(args)
    table, source_col, target_col = resolve_edge_fields(rel, model, subject)
    source_type = _key_type(model, subject if subject else rel.source_concept_name)
    target_type = _key_type(model, rel.target_concept_name)

    if target_col is None:
        layout = [(source_col, source_type)]
    elif len(args) == 3:
        layout = [(source_col, source_type), ("field_1", "VARCHAR"), (target_col, target_type)]
    else:
        layout = [(source_col, source_type), (target_col, target_type)]

    t = quote_identifier(table)
    names = [quote_identifier(name) for name, _ in layout]
    model.con.execute(
        "CREATE TABLE IF NOT EXISTS " + t + " ("
        + ", ".join(n + " " + sql_type for n, (_, sql_type) in zip(names, layout))
        + ", PRIMARY KEY (" + ", ".join(names) + "))"
    )
    raw_rows = _sequence_rows(model, args, length) if length is not None else _query_rows(self, args)
    rows = []
    for raw in raw_rows:
        texts = tuple(text_or_null(value) for value in raw)
        # A fact with a missing end links nothing.
        if any(text is None for text in texts):
            continue
        rows.append(texts)
    if rows:
        # One statement for all the rows (row by row costs milliseconds each); the texts are cast to the
        # columns' types as bound parameters are.
        given = ["v" + str(i) for i in range(len(names))]
        model.con.execute(
            "INSERT OR IGNORE INTO " + t + " (" + ", ".join(names) + ") SELECT " + ", ".join(given) + " FROM (SELECT "
            + ", ".join("unnest(?::VARCHAR[]) AS " + v for v in given) + ")",
            [list(column) for column in zip(*rows)],
        )
