"""Values headed for integer columns must be whole numbers.

DuckDB casts 2.5 (a double, a decimal, or the text '2.5') into BIGINT by rounding, so a fractional
value given for an Integer property or key would be stored as another number without a word, and two
keys such as 1.5 and 2.0 would become one entity. The loaders refuse such values before writing,
naming the column they were meant for. Whole floats (1.0, a nullable integer column read as floats)
are exact and pass. An object column that mixes floats with integers past 2**53 is read by the
database as DOUBLE, which changes those integers' last digits: it is refused for an integer column too.

    refuse_fractional(model, "person", {"age": 2.5}, "Person.new(...)")  # ValueError
"""
from __future__ import annotations

import decimal
import math
from typing import Any, Callable, Iterable, Optional

from tolvin_duckdb.loader_frame_keys import frame_column as _frame_column
from tolvin_duckdb.loader_helpers import is_lookup
from tolvin_duckdb.loader_literal_frame import _INTEGER_TYPES, _column_types

__all__ = ["integer_columns", "is_fractional", "refuse_fractional"]

def integer_columns(model: Any, table_name: Any) -> frozenset:
    """The lower-case names of the integer-typed columns of the table `table_name`."""
    return frozenset(name for name, data_type in _column_types(model, str(table_name)).items()
                     if data_type in _INTEGER_TYPES)


def is_fractional(value: Any) -> bool:
    """Whether the host value is a finite number (or number text) with a fractional part."""
    if isinstance(value, bool) or value is None:
        return False
    value = _plain(value)
    if isinstance(value, float):
        return math.isfinite(value) and not value.is_integer()
    if isinstance(value, (decimal.Decimal, str)):
        try:
            number = decimal.Decimal(str(value).strip())
        except decimal.InvalidOperation:
            return False
        return number.is_finite() and number != number.to_integral_value()
    return False


def _plain(value: Any) -> Any:
    """A NumPy scalar as its host value; anything else unchanged (expression nodes are never asked)."""
    import numpy as np

    return value.item() if isinstance(value, np.generic) else value


def _first_five(values: Iterable) -> list:
    found: list = []
    for value in values:
        value = _plain(value)
        if value not in found:
            found.append(value)
            if len(found) == 5:
                break
    return found


def _fractional(value: Any, integer: Callable[[], bool]) -> list:
    """Up to five fractional values that `value` (one value or a frame column) gives an integer column.

    `integer` tells whether the column is an integer; it is asked only when a value could be fractional,
    and for frame columns before their values are read.
    """
    import numpy as np
    import pandas as pd

    series = _frame_column(value)
    if series is None:
        if is_lookup(value) or isinstance(value, (tuple, list, dict, set)):
            return []  # a lookup stores the key it finds, not its own values
        return [_plain(value)] if is_fractional(value) and integer() else []
    dtype = series.dtype
    if pd.api.types.is_bool_dtype(dtype) or pd.api.types.is_integer_dtype(dtype):
        return []
    if pd.api.types.is_float_dtype(dtype):
        if not integer():
            return []
        numbers = series.to_numpy(dtype="float64", na_value=np.nan)
        return _first_five(numbers[np.isfinite(numbers) & (numbers != np.trunc(numbers))][:1000].tolist())
    if pd.api.types.is_datetime64_any_dtype(dtype) or pd.api.types.is_timedelta64_dtype(dtype) or not integer():
        return []
    return _first_five(v for v in series.tolist() if is_fractional(v))


def _digits_lost(value: Any) -> list:
    """Integers past 2**53 of an object column that also holds floats, up to five.

    The database reads such a column as DOUBLE, and those integers would reach an integer column
    with their last digits changed (2**53 + 1 stored as 2**53).
    """
    import pandas as pd

    series = _frame_column(value)
    if series is None or not pd.api.types.is_object_dtype(series.dtype):
        return []
    values = [_plain(v) for v in series.tolist()]
    if not any(isinstance(v, float) for v in values):
        return []
    return _first_five(v for v in values if type(v) is int and abs(v) > 2**53)


# Host values that are never fractional and never a frame column.
_WHOLE_SCALARS = frozenset({int, bool, type(None)})


def _may_be_fractional_text(text: str) -> bool:
    # A number text with a fractional part has a point or an exponent; any other text parses as a
    # whole number or as no number at all.
    return "." in text or "e" in text or "E" in text


def refuse_fractional(
    model: Any, table_name: Any, values: dict, construct: str, column_types: Optional[dict] = None
) -> None:
    """Raise when a value of `values` (column name to one value or a frame column) that goes into an
    integer column of the table has a fractional part.

    The table's columns are read at most once; `column_types` (column name to SQL type) stands in
    for them when the table is not created yet.
    """
    columns: list = []

    def integer(column: Any) -> Callable[[], bool]:
        def ask() -> bool:
            if column_types is not None:
                return str(column_types.get(column, "")).upper() in _INTEGER_TYPES
            if not columns:
                columns.append(integer_columns(model, table_name))
            return str(column).lower() in columns[0]

        return ask

    for column, value in values.items():
        if type(value) in _WHOLE_SCALARS or (type(value) is str and not _may_be_fractional_text(value)):
            continue  # the common literal field: nothing to read, nothing to refuse
        shown = _fractional(value, integer(column))
        if not shown:
            lost = _digits_lost(value)
            if lost and integer(column)():
                raise ValueError(
                    "model.define(" + construct + ") sets " + repr(str(column)) + ", an integer, from a "
                    "column of Python objects that mixes floats with the integers " + ", ".join(map(repr, lost))
                    + ", which the database would read as floats and store with other last digits. Nothing "
                    "was written. Give the column one integer type first (for instance "
                    "df[col].astype('Int64'))."
                )
        if shown:
            raise ValueError(
                "model.define(" + construct + ") sets " + repr(str(column)) + ", an integer, to "
                + ", ".join(repr(v) for v in shown) + ": not whole numbers, which the database would "
                "round. Nothing was written. Round or convert them first (for instance "
                "df[col].round().astype('Int64')), or declare the property with a Float type."
            )
