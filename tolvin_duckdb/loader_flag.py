"""Loading one fact of a flag relationship (one concept, no value): an UPDATE of the flag column.

`Line.drawn(Line.lookup(lid=11))` sets the flag of the entities the lookup finds (a call
with a value, `Line.drawn(ref, False)`, is a property call and is loaded as one; the relationship
called directly with a value, `drawn(ref, False)`, is loaded here and writes that value). Literal
lookups are bound as statement parameters; a lookup read from a frame column (or a list of values) is written by one
statement over the registered frame, after refusing values that match no entity.
"""

from __future__ import annotations

from typing import Any, Optional

import numpy as np
import pandas as pd

from tolvin_duckdb.loader_frame_keys import frame_column, refuse_several_fields, refuse_unmatched_keys
from tolvin_duckdb.loader_helpers import (
    _attr,
    as_python_scalar,
    get_concept_class,
    quote_identifier,
    register_frame,
    temp_view_name,
)

__all__ = ["load_flag_fact"]


def _describe(concept_name: str, rel_name: str, fields: dict) -> str:
    lookup = ".lookup(" + ", ".join(str(f) + "=..." for f in fields) + ")" if fields else ""
    return concept_name + "." + rel_name + "(" + concept_name + lookup + ")"


def _column_values(value: Any) -> Any:
    """The values of a lookup field read from a frame column or a list; None for a single value."""
    if isinstance(value, (list, tuple)):
        return pd.Series(list(value))
    return frame_column(value)


def _flag_value(construct: str, args: list) -> Optional[bool]:
    """The value the fact gives the flag: True unless a second argument says which way (None: NULL)."""
    if len(args) < 2:
        return True
    value = args[1]
    if len(args) > 2 or not (value is None or isinstance(value, (bool, np.bool_))):
        raise ValueError(
            "model.define(" + construct + ", ...) gives the flag " + repr(tuple(args[1:]))
            + ": a flag fact takes one entity and, optionally, True, False or None."
        )
    return None if value is None else bool(value)


def load_flag_fact(model: Any, call: Any, rel: Any) -> None:
    args = list(call.args)
    source = args[0] if args else None
    concept = get_concept_class(source)
    concept_name = str(_attr(concept, "_concept_name"))
    rel_name = str(rel.name or "unary_flag")
    fields = _attr(source, "lookup_fields") or {}
    construct = _describe(concept_name, rel_name, fields)
    if not fields or not _attr(concept, "table_name"):
        raise ValueError(
            "model.define(" + construct + ") names no " + concept_name + " to flag. Name one with "
            + concept_name + ".lookup(key=...), or flag every match of a condition with "
            + "model.where(...).define(" + concept_name + "." + rel_name + "(x))."
        )
    value = _flag_value(construct, args)
    table = quote_identifier(concept.table_name)
    update = "UPDATE " + table + " SET " + quote_identifier(rel_name) + " = ?"
    columns = {field: _column_values(v) for field, v in fields.items()}
    read = [field for field, series in columns.items() if series is not None]
    if not read:
        conditions, params = [], []
        for field, v in fields.items():
            scalar = as_python_scalar(v)
            conditions.append(quote_identifier(field) + (" IS NULL" if scalar is None else " = ?"))
            params += [] if scalar is None else [scalar]
        model.con.execute(update + " WHERE " + " AND ".join(conditions), [value] + params)
        return
    # Read from a frame: its rows are matched on the lookup's one field, as other frame facts are.
    refuse_several_fields(construct, concept, fields)
    field = read[0]
    frame = pd.DataFrame({"key": columns[field].reset_index(drop=True)})
    view = temp_view_name(frame)
    register_frame(model.con, view, frame, model)
    refuse_unmatched_keys(model, view, "key", concept, field, construct, "sets " + repr(rel_name) + " of",
                          getattr(fields[field], "name", None))
    model.con.execute(update + " FROM " + view + " WHERE " + table + "." + quote_identifier(field) + " = "
                      + view + ".key", [value])
