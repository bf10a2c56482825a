"""`concept_union`: a union type over concrete concepts, backed by a view instead of a table.

The union is the target of relationships such as "an account is owned by an
individual or an organisation". Its view lists every member entity with its
identity as text and the name of the member concept it belongs to.
"""

from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb.compiler.catalog_sync import register_cte_concept
from tolvin_duckdb.concept import Concept
from tolvin_duckdb.concept_sql_text import sql_text_helpers
from tolvin_duckdb.locked_fetch import fetch_one
from tolvin_duckdb.property import Property


def _check_member(concept: Any, first_model: Any) -> None:
    if not isinstance(concept, Concept):
        raise TypeError(
            "concept_union(...) member " + repr(concept)
            + " is not a concrete Concept -- primitive/value types cannot be union members"
        )
    if concept.__dict__.get("_is_concept_union", False):
        raise NotImplementedError(
            "concept_union(...) of a concept_union (" + repr(concept._concept_name)
            + ") is not supported yet"
        )
    if len(concept.identify_by) > 1:
        raise ValueError(
            "concept_union(...) member " + repr(concept._concept_name)
            + " has a composite identify_by -- composite primary keys are not supported for "
            "union members in v1"
        )
    if concept.model is not first_model:
        raise ValueError("concept_union(...) members must all belong to the same Model")


def _unique_name(model: Any, base_name: str) -> str:
    candidate = base_name
    counter = 1
    while candidate in model._concepts:
        counter += 1
        candidate = base_name + "_" + str(counter)
    return candidate


def concept_union(*concepts: Any, name: Optional[str] = None) -> Concept:
    """A synthetic concept whose entities are those of every member concept."""
    if len(concepts) < 2:
        raise ValueError(
            "concept_union(...) requires at least 2 concept types, got " + str(len(concepts))
        )
    first_model = getattr(concepts[0], "model", None)
    for concept in concepts:
        _check_member(concept, first_model)
    member_names = [concept._concept_name for concept in concepts]
    if len(set(member_names)) != len(member_names):
        raise ValueError("concept_union(...) received the same concept more than once")

    # The compile pipeline imports the package's concept modules: look it up late.
    from tolvin_duckdb.compiler import get_pk_column

    model = first_model
    base_name = name if name else "union_" + "_".join(n.lower() for n in member_names)
    union_name = _unique_name(model, base_name)
    key_columns = {concept._concept_name: get_pk_column(concept) for concept in concepts}

    quote_identifier, sql_string_literal, _ = sql_text_helpers()
    branches = [
        "SELECT CAST(" + quote_identifier(key_columns[concept._concept_name]) + " AS VARCHAR) AS id, "
        + sql_string_literal(concept._concept_name) + " AS concept_type FROM "
        + quote_identifier(concept.table_name)
        for concept in concepts
    ]
    view = quote_identifier(union_name)
    model.con.execute(
        "CREATE OR REPLACE VIEW " + view + " AS\n" + "\nUNION ALL\n".join(branches) + ";"
    )
    total, distinct = fetch_one(model.con, "SELECT count(*), count(DISTINCT id) FROM " + view)
    if total != distinct:
        # The view stays: it is harmless and shows the collision to whoever looks.
        raise ValueError(
            "concept_union(" + ", ".join(member_names) + ") members have " + str(total - distinct)
            + " colliding id value(s) across their tables at declaration time -- union members "
            "must have disjoint identity values"
        )

    union = Concept(model, union_name, table_name=union_name, sync=False)
    union._is_cte_backed = True
    union._is_concept_union = True
    union._union_members = {
        concept._concept_name: (concept.table_name, key_columns[concept._concept_name])
        for concept in concepts
    }
    id_prop = Property(
        model, "{Concept:" + union_name + "} has id", column_name="id", short_name="id", sync=False
    )
    union.properties["id"] = id_prop
    type_prop = Property(
        model,
        "{Concept:" + union_name + "} has type",
        column_name="concept_type",
        short_name="concept_type",
        sync=False,
    )
    union.properties["concept_type"] = type_prop
    register_cte_concept(model, union, {"id": id_prop, "concept_type": type_prop})
    model._schema_dirty = True
    return union
