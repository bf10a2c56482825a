"""One identity key given more than once in one load of new entities.

Rows that repeat a key with the very same values describe one entity: it is written once, on
every road (literal facts and frames alike). Rows that repeat a key with different values would
leave whichever row the database met first, so the load is refused before anything is written,
naming the key, the field and two of its values.

    frame_repeats(model, concept, ['"k"', '"v"'], ['"k"', '"v"'], "df_1")  # True: write DISTINCT rows
"""
from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb.locked_fetch import fetch_all

__all__ = ["distinct_select", "field_of", "frame_repeats", "key_positions", "refuse_two_values", "unquoted"]


def key_positions(concept: Any, quoted_columns: list) -> Optional[list]:
    """Where the concept's identity columns stand among the quoted insert columns; None when one is absent."""
    from tolvin_duckdb.compiler.utils import get_pk_column
    from tolvin_duckdb.loader_helpers import quote_identifier

    scheme = list(concept.get_identity_scheme())
    if not scheme:
        return None
    key_columns = [get_pk_column(concept)] if len(scheme) == 1 else scheme
    lowered = [str(column).lower() for column in quoted_columns]
    positions = []
    for column in key_columns:
        wanted = quote_identifier(column).lower()
        if wanted not in lowered:
            return None
        positions.append(lowered.index(wanted))
    return positions


def refuse_two_values(
    concept: Any, key: str, field: str, first: Any, second: Any, frame: bool, call: str = "model.define"
) -> None:
    name = str(concept._concept_name)
    advice = (
        " Keep one row per " + name + " (DataFrame.drop_duplicates over the key columns, keep='last')."
        if frame else " Give each " + name + " once."
    )
    raise ValueError(
        call + "(" + name + ".new(...)) is given identity key " + key
        + " twice with different values of " + repr(field) + " (" + first + " and " + second
        + "); nothing was " + ("recorded" if call.endswith("define_facts") else "written") + "." + advice
    )


def unquoted(column: str) -> str:
    return column[1:-1].replace('""', '"')


def field_of(concept: Any, column: str) -> str:
    """The field of `concept` stored in `column` (a link's key column names the link), else the column."""
    for name, prop in (getattr(concept, "properties", None) or {}).items():
        if getattr(prop, "__dict__", {}).get("column_name") == column and str(name) != column:
            return str(name)
    return column


def _key_text(columns: list, positions: list, values: Any) -> str:
    return ", ".join(unquoted(columns[p]) + " = " + repr(v) for p, v in zip(positions, values))


def frame_repeats(
    model: Any, concept: Any, columns: list, exprs: list, source_text: str, call: str = "model.define"
) -> bool:
    """Whether the rows of `source_text` repeat an identity key, all repeats alike (write them DISTINCT).

    Raises when a repeated key comes with different values. `columns` are the quoted insert columns and
    `exprs` the SQL reading each from the source, without a generated id.
    """
    positions = key_positions(concept, columns)
    if positions is None:
        return False
    aliases = ['"__c' + str(i) + '"' for i in range(len(exprs))]
    key_aliases = ", ".join(aliases[p] for p in positions)
    present = " AND ".join(aliases[p] + " IS NOT NULL" for p in positions)
    # Most frames repeat no key: one grouping over the key columns settles it. Grouped by alias, as a
    # key given as a number literal would otherwise name a column by its position.
    keys_only = "SELECT " + ", ".join(exprs[p] + " AS " + aliases[p] for p in positions) + " FROM " + source_text
    if not fetch_all(
        model.con,
        "SELECT 1 FROM (" + keys_only + ") WHERE " + present + " GROUP BY " + key_aliases
        + " HAVING count(*) > 1 LIMIT 1",
    ):
        return False
    others = [i for i in range(len(exprs)) if i not in positions]
    if not others:
        return True
    inner = "SELECT DISTINCT " + ", ".join(e + " AS " + a for e, a in zip(exprs, aliases)) + " FROM " + source_text
    clashes = fetch_all(
        model.con,
        "SELECT " + key_aliases + ", " + ", ".join("list(" + aliases[i] + ")" for i in others)
        + " FROM (" + inner + ") WHERE " + present
        + " GROUP BY " + key_aliases + " HAVING count(*) > 1 ORDER BY " + key_aliases + " LIMIT 1",
    )
    if not clashes:
        return True
    key_values, field_values = clashes[0][: len(positions)], clashes[0][len(positions):]
    # DISTINCT rows of one key differ in some field; the first such field is named.
    differing = [(p, list(dict.fromkeys(repr(v) for v in values))) for p, values in zip(others, field_values)]
    position, shown = next(((p, d) for p, d in differing if len(d) > 1), differing[0])
    refuse_two_values(
        concept, _key_text(columns, positions, key_values), field_of(concept, unquoted(columns[position])),
        shown[0], shown[-1], frame=True, call=call,
    )
    return True


def distinct_select(exprs: list, source_text: str, generated_id: bool) -> str:
    """SELECT text writing each distinct row of `exprs` over `source_text` once (a generated id per row)."""
    aliases = ['"__c' + str(i) + '"' for i in range(len(exprs))]
    inner = "SELECT DISTINCT " + ", ".join(e + " AS " + a for e, a in zip(exprs, aliases)) + " FROM " + source_text
    return "SELECT " + ", ".join(aliases + (["uuid()"] if generated_id else [])) + " FROM (" + inner + ")"
