"""Keys of a `concept_union` must stay disjoint across its members while it is queried.

A link to a union stores the member entity's key as text and nothing else, so a
member entity added after the declaration whose key reads like another
member's would make every such link name both. The declaration checks the
members once; this check runs before each query, next to the concepts'
identity checks, and refuses to answer while two members share a key. A passed
check holds until some statement may have written rows (identity_keys.write_stamp):
reading the whole union before every query would cost more than most queries.
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.concept_sql_text import sql_text_helpers
from tolvin_duckdb.identity_keys import write_stamp
from tolvin_duckdb.locked_fetch import fetch_all

_SHOWN = 3
_PASSED_ATTR = "_union_keys_passed"


def refuse_union_key_collision(model: Any, union: Any) -> None:
    """Raise ValueError naming the union, the shared keys and their members when two members share a key."""
    stamp = write_stamp(model)
    passed = model.__dict__.setdefault(_PASSED_ATTR, {})
    name = str(union._concept_name)
    if stamp is not None and passed.get(name) == stamp:
        return
    quote_identifier = sql_text_helpers()[0]
    view = quote_identifier(union.table_name)
    shared_keys = fetch_all(
        model.con, "SELECT id FROM " + view + " GROUP BY id HAVING count(*) > 1 LIMIT " + str(_SHOWN + 1)
    )
    if not shared_keys:
        if stamp is not None and write_stamp(model) == stamp:
            passed[name] = stamp
        return
    # Only the few shared keys are looked up again, for their members' names.
    rows = fetch_all(
        model.con,
        "SELECT id, list(DISTINCT concept_type ORDER BY concept_type) FROM " + view + " WHERE id IN ("
        + ", ".join("?" for _key in shared_keys) + ") GROUP BY id ORDER BY id",
        [key for key, in shared_keys],
    )
    members = ", ".join(getattr(union, "_union_members", None) or ())
    shared = "; ".join(repr(key) + " (" + ", ".join(owners) + ")" for key, owners in rows[:_SHOWN])
    more = ", and more" if len(rows) > _SHOWN else ""
    raise ValueError(
        "concept_union(" + members + ") ('" + str(union._concept_name) + "'): its members now share the key "
        + shared + more + ". A link to the union keeps only the key's text, so it would name every member "
        "holding it. Keep the members' keys disjoint: change or delete the later entity before querying."
    )
