"""Python values met in a question: a constant in a query, rule or requirement, or a query parameter's value.

Each is read as the plain host value DuckDB would bind for it, so that a constant and a parameter
holding the same value give the same answer as SQL with that value bound:

- an `enum.Enum` member is its `value` (its name or its class never reach the SQL);
- a NumPy scalar is its host value, exactly (a float32 is the double it holds, not its short text);
  a `datetime64` is its `pandas.Timestamp`, a day-unit one its date;
- pandas' and NumPy's missing markers (`pd.NA`, `pd.NaT`, `NaT`) are no value, as `None` is;
- a decimal NaN or infinity is that double, a decimal with a positive exponent its positional digits;
- a bytearray is its bytes, a UUID its text.

A value with no meaning as one SQL value (a dict, bytes, any other object) is refused with a
`TypeError` that names the value and where it was used; text and numbers are left to the callers.
"""

from __future__ import annotations

import datetime as _dt
import decimal as _decimal
import enum as _enum
import uuid as _uuid
from typing import Any

_MISSING_MARKERS = ("NAType", "NaTType")

# Values the package can spell as one SQL value (timedeltas as an interval and bytes as a BLOB, see the
# serializer).
_PLAIN = (str, bool, int, float, _decimal.Decimal, _dt.date, _dt.time, _dt.timedelta, _uuid.UUID, bytes)
# Exact types (no subclass: a str or int enum member is read as its value) that are their own host value.
_ALREADY_HOST = frozenset({str, int, float, bool})


class UnmeantValue(TypeError):
    """A Python value that stands for no single SQL value, used where one is needed."""


def _numpy_host(value: Any) -> Any:
    import numpy as np
    import pandas as pd

    if isinstance(value, (np.datetime64, np.timedelta64)):
        if np.isnat(value):
            return None
        if isinstance(value, np.timedelta64):
            return pd.Timedelta(value).to_pytimedelta()
        if np.datetime_data(value.dtype)[0] in ("Y", "M", "W", "D"):
            return pd.Timestamp(value).date()
        return pd.Timestamp(value)
    return value.item()


def is_numpy_scalar(value: Any) -> bool:
    """Whether `value` is one NumPy value (a frame's cell), not an array."""
    return type(value).__module__ == "numpy" and getattr(value, "ndim", None) == 0


def positional_decimal(value: Any) -> Any:
    """A Decimal written with a positive exponent as the same number in positional digits; any other
    value unchanged. DuckDB's client binds Decimal('1E+2') as 1.00 (its digits, scaled the wrong way)."""
    if isinstance(value, _decimal.Decimal) and value.is_finite() and value.as_tuple().exponent > 0:
        return _decimal.Decimal(format(value, "f"))
    return value


def is_missing(value: Any) -> bool:
    """Whether `value` is no value: None, pandas' NA or NaT, or NumPy's NaT (a float NaN is a value)."""
    if value is None or type(value).__name__ in _MISSING_MARKERS:
        return True
    if type(value).__module__ == "numpy" and type(value).__name__ in ("datetime64", "timedelta64"):
        import numpy as np

        return bool(np.isnat(value))
    return False


def host_value(value: Any, where: str) -> Any:
    """`value` as the host value it stands for; `where` says where it was used, for the error."""
    if type(value) in _ALREADY_HOST:
        return value
    while isinstance(value, _enum.Enum):
        value = value.value
    if value is None or type(value).__name__ in _MISSING_MARKERS:
        return None
    if is_numpy_scalar(value):
        value = _numpy_host(value)
        if value is None:
            return None
    if isinstance(value, _decimal.Decimal):
        return positional_decimal(value) if value.is_finite() else float(value)
    if isinstance(value, bytearray):
        return bytes(value)
    if isinstance(value, _uuid.UUID):
        # Its text: bound as a UUID it would make DuckDB cast the text column it meets, and fail on the
        # first value that is no UUID.
        return str(value)
    if isinstance(value, _PLAIN):
        return value
    raise UnmeantValue(
        "The value " + repr(value)[:80] + " (" + type(value).__name__ + ") cannot be used as " + where
        + ": it is no single number, text, truth value, date or time. Pass one of those instead (for a "
        "membership test, a list of them with isin([...]))."
    )


def unwrapped(value: Any, where: str) -> Any:
    """An enum member or a NumPy value as the host value it stands for (see `host_value`); any other
    value unchanged, for the caller to read as it reads its own values."""
    if isinstance(value, _enum.Enum) or type(value).__module__ == "numpy":
        return host_value(value, where)
    return value


def host_params(params: Any) -> Any:
    """A query's parameter values as host values; a non-mapping unchanged (the caller refuses it)."""
    from collections.abc import Mapping

    if not isinstance(params, Mapping):
        return params
    def one(name: Any, value: Any) -> Any:
        where = "the value of the query parameter " + repr(name)
        if isinstance(value, (list, tuple)):
            return [host_value(item, where) for item in value]
        return host_value(value, where)

    return {name: one(name, value) for name, value in params.items()}
