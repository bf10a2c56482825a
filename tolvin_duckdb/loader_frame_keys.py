"""Frames behind set-based fact loads: pairing two Series, and refusing keys that match no entity.

A fact whose ends are read from a DataFrame is written by one statement over the registered
frame. Rows whose key finds no entity would be dropped by that statement (an UPDATE matches
nothing) or written as links that point at nothing (a bridge insert), so the keys are probed
first and the whole fact is refused, before anything is written, when any of them is unknown.
"""

from __future__ import annotations

from typing import Any

import pandas as pd

from tolvin_duckdb.loader_helpers import _has_attr, _pk, get_concept_class, is_lookup, quote_identifier
from tolvin_duckdb.locked_fetch import fetch_all

__all__ = [
    "check_frame_end", "describe_fact", "frame_column", "is_missing_marker", "pair_frame",
    "refuse_absent_keys", "refuse_conflicting_values", "refuse_missing_keys", "refuse_unmatched_keys", "unmatched_values",
]


def _column_name(series: pd.Series, fallback: str) -> str:
    name = series.name
    return name if isinstance(name, str) and name else fallback


def pair_frame(source: pd.Series, target: Any) -> tuple[pd.DataFrame, str, str]:
    """One frame holding the source Series and the target (a Series, or one value for every row).

    Columns are named after the Series; two ends with the same name (or none) are named
    "source_id" and "target_id", so that each end keeps its own values.
    """
    src_col = _column_name(source, "source_id")
    if isinstance(target, pd.Series):
        tgt_col = _column_name(target, "target_id")
        if tgt_col == src_col:
            src_col, tgt_col = "source_id", "target_id"
        return pd.DataFrame({src_col: source, tgt_col: target}), src_col, tgt_col
    tgt_col = "target_id" if src_col != "target_id" else "value"
    frame = pd.DataFrame({src_col: source})
    frame[tgt_col] = [target] * len(frame)
    return frame, src_col, tgt_col


def unmatched_values(model: Any, view: str, column: str, concept: Any, key_column: str) -> list:
    """Up to five distinct non-null values of `view.column` that no `concept` row has in `key_column`."""
    q_col = quote_identifier(column)
    return fetch_all(
        model.con,
        "SELECT DISTINCT t." + q_col + " FROM " + view + " AS t WHERE t." + q_col
        + " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " + quote_identifier(concept.table_name)
        + " AS x WHERE x." + quote_identifier(key_column) + " = t." + q_col + ") LIMIT 5",
    )


def refuse_unmatched_keys(
    model: Any, view: str, column: str, concept: Any, key_column: str, construct: str, action: str,
    shown: Any = None,
) -> None:
    """Raise when a non-null value of `view.column` matches no `concept` row on `key_column`.

    `construct` names the definition as the user wrote it, `action` what it was about to do
    with the values ("sets ... of", "links ... to") and `shown` the user's name of the column;
    at most five unknown values are listed.
    """
    missing = unmatched_values(model, view, column, concept, key_column)
    if not missing:
        return
    name = str(concept._concept_name)
    raise ValueError(
        "model.define(" + construct + ") " + action + " the " + name + " rows whose "
        + repr(key_column) + " is in column " + repr(shown or column) + ", which contains value(s) "
        "matching no " + name + " row: " + ", ".join(repr(r[0]) for r in missing) + ". Nothing was "
        "written. Create those " + name + " rows first (" + name + ".new(...)), or drop them from the "
        "frame."
    )


def refuse_conflicting_values(
    model: Any, view: str, key: str, value: str, concept: Any, relation: Any, construct: str
) -> None:
    """Raise when the frame gives one entity (the same `key` value) two different `value`s.

    A single-valued property is written by one UPDATE ... FROM over the frame, which keeps
    whichever of such rows it meets: the stored value would be arbitrary. A missing value
    beside a present one counts as a second value; repeating one value is no conflict.
    """
    q_key, q_value = quote_identifier(key), quote_identifier(value)
    clashes = fetch_all(
        model.con,
        "SELECT t." + q_key + " FROM " + view + " AS t WHERE t." + q_key + " IS NOT NULL GROUP BY t."
        + q_key + " HAVING count(DISTINCT t." + q_value + ") > 1 OR (count(t." + q_value
        + ") > 0 AND count(t." + q_value + ") < count(*)) ORDER BY 1 LIMIT 5",
    )
    if not clashes:
        return
    name = str(concept._concept_name)
    raise ValueError(
        "model.define(" + construct + ") gives a " + name + " row more than one value of "
        + repr(str(relation)) + ", which holds one value per " + name + ": the frame's column "
        + repr(key) + " repeats " + ", ".join(repr(r[0]) for r in clashes) + " with different values in "
        "column " + repr(value) + ". Nothing was written. Keep one row per " + name + " (for example "
        "df.drop_duplicates(subset=[" + repr(key) + "], keep='last')), or declare a Relationship to "
        "hold several values."
    )


def _frame_lookup(ref: Any) -> tuple:
    """The first field of a lookup and its value, when that value is a frame column."""
    fields = ref.__dict__.get("lookup_fields") if type(ref).__name__ == "ConceptReference" else None
    if not fields:
        return None, None
    field, value = next(iter(fields.items()))
    if isinstance(value, pd.Series) or getattr(value, "wrapper", None) is not None:
        return field, value
    return None, None


def refuse_several_fields(construct: str, concept: Any, fields: dict) -> None:
    """A frame-driven fact matches its rows on the lookup's first field alone: refuse a lookup of more."""
    if len(fields) < 2:
        return
    name = str(concept._concept_name)
    raise ValueError(
        "model.define(" + construct + ") looks " + name + " up by several fields ("
        + ", ".join(repr(str(f)) for f in fields) + ") from a frame, but a fact read from a frame matches "
        "each " + name + " row on one field only, so other rows sharing that field's value would be "
        "written too. Nothing was written. Look " + name + " up by one field whose values identify its "
        "rows, or give the facts one per row with literal lookups (" + name + ".lookup("
        + ", ".join(str(f) + "=..." for f in fields) + "))."
    )


def refuse_non_key_lookup(construct: str, concept: Any, field: str, key_column: str) -> None:
    """A bridge stores keys: a frame-driven end looked up by another field cannot be written as one."""
    if field == key_column:
        return
    name = str(concept._concept_name)
    raise ValueError(
        "model.define(" + construct + ") looks " + name + " up by " + repr(field) + " from a frame, but "
        + name + " is identified by " + repr(key_column) + " and the link is stored by that key. Use "
        + name + ".lookup(" + str(key_column) + "=...) with a column of " + name + " keys."
    )


def _describe_end(ref: Any) -> str:
    fields = ref.__dict__.get("lookup_fields") if type(ref).__name__ == "ConceptReference" else None
    try:
        name = getattr(get_concept_class(ref), "_concept_name", None)
    except Exception:
        name = None
    if not isinstance(name, str):
        return "..."
    if not fields:
        return name
    return name + ".lookup(" + ", ".join(str(f) + "=..." for f in fields) + ")"


def describe_fact(source_ref: Any, relation_name: Any, target_ref: Any) -> str:
    """A fact as the user wrote it, for messages: Person.knows(Person.lookup(id=...), ...)."""
    concept = get_concept_class(source_ref)
    name = str(getattr(concept, "_concept_name", concept))
    ends = _describe_end(source_ref) + ", " + _describe_end(target_ref)
    return name + "." + str(relation_name) + "(" + ends + ")"


def check_frame_end(
    model: Any, view: str, ref: Any, column: str, construct: str, action: str, key_only: bool = False
) -> Any:
    """The field a frame-driven lookup end is matched on, after refusing values that match nothing.

    None when the end is no lookup read from a frame. With `key_only` the lookup must name
    the concept's key, as the end is stored as that key.
    """
    field, value = _frame_lookup(ref)
    if field is None:
        return None
    concept = get_concept_class(ref)
    refuse_several_fields(construct, concept, ref.__dict__["lookup_fields"])
    if key_only:
        refuse_non_key_lookup(construct, concept, field, _pk(concept))
    shown = value.name if isinstance(getattr(value, "name", None), str) else None
    refuse_unmatched_keys(model, view, column, concept, field, construct, action, shown)
    return field


def frame_column(value: Any) -> Any:
    """The pandas Series a fact reads a column's values from (a Series, or a column of a wrapped frame), or None."""
    if isinstance(value, pd.Series):
        return value
    if _has_attr(value, "wrapper") and _has_attr(value, "name"):
        frame = getattr(value.wrapper, "__dict__", {}).get("df")
        if frame is not None and value.name in getattr(frame, "columns", ()):
            column = frame[value.name]
            # Two columns of one label give a frame, not a column: none is known to be meant.
            return column if isinstance(column, pd.Series) else None
    return None


def is_missing_marker(value: Any) -> bool:
    """None, NaN (host or NumPy), pd.NA or NaT; any other value, expression nodes included, is not."""
    import numpy as np

    if value is None or value is pd.NA or value is pd.NaT:
        return True
    if isinstance(value, (float, np.floating)):
        return bool(np.isnan(value))
    return isinstance(value, (np.datetime64, np.timedelta64)) and bool(np.isnat(value))


def refuse_absent_keys(model: Any, concept: Any, fields: dict) -> None:
    """Raise when a new entity is given no identity field at all (neither a value nor a frame column).

    The database would refuse the row by its NOT NULL key, naming the table; a key "id" the loader draws
    itself (a text or UUID column) needs no value.
    """
    from tolvin_duckdb.loader_helpers import generates_entity_id
    from tolvin_duckdb.loader_literal_frame import _column_types

    absent = [str(f) for f in (concept.identify_by or ()) if f not in fields]
    if not absent:
        return
    if absent == ["id"] and generates_entity_id(model, concept):
        data_type = str(_column_types(model, concept.table_name).get("id") or "").upper()
        if data_type.startswith("VARCHAR") or data_type == "UUID":
            return
    name = str(concept._concept_name)
    raise ValueError(
        "model.define(" + name + ".new(...)) gives no value for the identity field(s) " + ", ".join(map(repr, absent))
        + "; every " + name + " is identified by them. Nothing was written. Pass " + ", ".join(f + "=..." for f in absent)
        + " to " + name + ".new(...): a value, or a column of the same frame (data." + absent[0] + ")."
    )


def refuse_missing_keys(concept: Any, fields: dict) -> None:
    """Raise when an identity field of a new entity is missing (None, NaN, NA, NaT), as a value or in a frame row.

    The database would refuse the row by its NOT NULL key only when it is written, naming the
    table rather than the caller's column, and after bridge rows of the same creation were tried.
    """
    name = str(concept._concept_name)
    for field in concept.identify_by or ():
        if field not in fields or is_lookup(fields[field]):
            continue
        value = fields[field]
        series = frame_column(value)
        if series is None:
            if not is_missing_marker(value):
                continue
            raise ValueError(
                "model.define(" + name + ".new(...)) gives no value for the identity field " + repr(str(field))
                + "; every " + name + " needs one. Nothing was written."
            )
        missing = series.isna().to_numpy().nonzero()[0]
        if len(missing):
            column = getattr(value, "name", None)
            raise ValueError(
                "model.define(" + name + ".new(...)) reads the identity field " + repr(str(field))
                + " from column " + repr(column) + ", which is missing in " + str(len(missing))
                + " row(s) (positions " + ", ".join(str(p) for p in missing[:5]) + "); every " + name
                + " needs one. Nothing was written. Drop those rows first (df.dropna(subset=["
                + repr(column) + "]))."
            )
