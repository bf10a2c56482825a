"""Durations (timedeltas) written the same way on every road.

DuckDB stores a duration as an INTERVAL of months, days and microseconds, and two equal durations
with other parts are different values: `TIMESTAMP '2020-01-31' + v` differs for 40 days and for
1 month 10 days. Every road therefore writes a duration as DuckDB reads a Python `timedelta`:
its days, then the rest of the day in microseconds (never negative), nanoseconds dropped toward
the past as pandas' own components drop them. A literal is written as that interval's text, which
DuckDB casts back to the same parts in an INTERVAL column and stores as it is in a text column.

    duration_text(datetime.timedelta(hours=-1))   # '-1 day 23:00:00'

A frame column of timedelta64 or Arrow durations is handed to DuckDB as such `timedelta` objects:
read natively, DuckDB folds every 30 days into a month (40 days become 1 month 10 days).
"""
from __future__ import annotations

import datetime as _dt
from typing import Any, Optional

from tolvin_duckdb.frame_columns import with_columns

__all__ = ["as_duration", "duration_text", "frame_durations"]

_MICROS_PER_SECOND = 1_000_000


def as_duration(value: Any) -> Optional[_dt.timedelta]:
    """`value` as a whole-microsecond `timedelta` when it is a duration (not NaT); None otherwise."""
    if type(value) is _dt.timedelta:
        return value
    kind = type(value).__name__
    if kind not in ("Timedelta", "timedelta64") and not isinstance(value, _dt.timedelta):
        return None
    import pandas as pd

    duration = pd.Timedelta(value)
    if duration is pd.NaT:
        return None
    return duration.floor("us").to_pytimedelta()


def duration_text(value: _dt.timedelta) -> str:
    """DuckDB's text of the interval that the timedelta `value` is written as."""
    parts = []
    days, micros = value.days, value.seconds * _MICROS_PER_SECOND + value.microseconds
    if days:
        parts.append(str(days) + (" day" if abs(days) == 1 else " days"))
    if micros or not days:
        seconds, fraction = divmod(micros, _MICROS_PER_SECOND)
        minutes, seconds = divmod(seconds, 60)
        hours, minutes = divmod(minutes, 60)
        text = "%02d:%02d:%02d" % (hours, minutes, seconds)
        if fraction:
            text += ("." + "%06d" % fraction).rstrip("0")
        parts.append(text)
    return " ".join(parts)


def _is_duration_dtype(dtype: Any) -> bool:
    import pandas as pd

    if isinstance(dtype, pd.ArrowDtype):
        import pyarrow as pa

        return pa.types.is_duration(dtype.pyarrow_dtype)
    return pd.api.types.is_timedelta64_dtype(dtype)


def frame_durations(frame: Any) -> Any:
    """`frame` with each duration column as `timedelta` objects (None where missing); the same object when none."""
    import pandas as pd

    if not isinstance(frame, pd.DataFrame):
        return frame
    converted: dict = {}
    for position, (_name, column) in enumerate(frame.items()):
        if not _is_duration_dtype(column.dtype):
            continue
        if isinstance(column.dtype, pd.ArrowDtype):
            column = column.astype("timedelta64[ns]")
        values = column.dt.floor("us").astype(object)
        converted[position] = values.where(column.notna(), None)
    return with_columns(frame, converted)
