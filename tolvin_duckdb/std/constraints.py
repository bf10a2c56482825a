"""Integrity constraints: at least one / at most one / exactly one, and uniqueness.

`anyof`, `exclusive` and `oneof` only combine the caller's own nodes into one
condition; `unique` registers a duplicate-finding statement with the engine and
records it as a requirement of the model.
"""

from __future__ import annotations

from functools import reduce

from tolvin_duckdb.expression import NegatedExpression
from tolvin_duckdb.loader_helpers import quote_identifier
from tolvin_duckdb.locked_fetch import fetch_all


def anyof(*args):
    """At least one of the concepts or conditions holds."""
    if not args:
        raise ValueError("anyof() requires at least one argument")
    return reduce(lambda left, right: left | right, args[1:], args[0])


def exclusive(*args):
    """At most one of the concepts or conditions holds."""
    if len(args) < 2:
        raise ValueError("exclusive() requires at least two arguments")
    # Built directly rather than with `~`: `~` refuses bare concepts, which are valid here.
    pairs = [
        NegatedExpression(args[i] & args[j], strict_sql=False)
        for i in range(len(args))
        for j in range(i + 1, len(args))
    ]
    return reduce(lambda left, right: left & right, pairs[1:], pairs[0])


def oneof(*args):
    """Exactly one of the concepts or conditions holds."""
    return anyof(*args) & exclusive(*args)


def unique(*props) -> str:
    """Declares that the given properties of one concept identify at most one entity together.

    Rows with a null in any of the properties take no part. Returns the
    constraint's generated name.
    """
    if not props:
        raise ValueError("unique() requires at least one property")
    concept_ref = None
    columns: list = []
    for prop in props:
        if not hasattr(prop, "concept_ref") or not hasattr(prop, "name"):
            raise ValueError("unique() arguments must be property references")
        if concept_ref is None:
            concept_ref = prop.concept_ref
        columns.append(prop.name)

    concept = getattr(concept_ref, "concept", concept_ref)
    model = concept.model
    key_list = ", ".join(quote_identifier(column) for column in columns)
    not_null = " AND ".join(quote_identifier(column) + " IS NOT NULL" for column in columns)
    sql = (
        "SELECT " + key_list + " FROM " + quote_identifier(concept.table_name)
        + " WHERE " + not_null + " GROUP BY " + key_list + " HAVING COUNT(*) > 1;"
    )

    counter = getattr(model, "_unique_counter", 0) + 1
    model._unique_counter = counter
    name = "unique_" + str(id(model)) + "_" + str(counter)
    try:
        fetch_all(model.con, "SELECT marlo_register_constraint(?, ?)", [name, sql])
    except Exception:
        # Stored below, so the next full catalog synchronisation registers it again.
        pass

    from tolvin_duckdb.query import Query

    # No condition: the requirement check runs the stored statement itself.
    model._requirements.append((name, None, Query(model, [])))
    model.constraints[name] = sql
    return name
