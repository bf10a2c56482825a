"""DateTime properties stored in a TIMESTAMPTZ column the caller made.

The package's own DateTime columns are TIMESTAMP holding UTC instants, so every road turns a
zoned datetime into its naive UTC instant (`loader_helpers.utc_instant`). A column of a table
the caller created may be TIMESTAMPTZ instead; DuckDB reads a naive value into such a column in
the session's TimeZone, which would store or compare another instant without an error. Such a
column is noted when its property adopts it; the loads that know their property then write the
instant with an explicit UTC offset, and the roads that cannot tell which column a zoned value
meets refuse it while the model has such a property.
"""

from __future__ import annotations

import datetime as _dt
import re
from typing import Any, Optional

_ZONED_TYPE = "TIMESTAMP WITH TIME ZONE"
_COLUMN_TYPE_SQL = (
    "SELECT data_type FROM duckdb_columns() WHERE lower(table_name) = lower(?) "
    "AND lower(column_name) = lower(?) AND schema_name = current_schema() "
    "AND database_name = current_database()"
)


def note_adopted_column(prop: Any, table_name: str, column_name: str) -> None:
    """Record on `prop` and its model that the existing column it adopts in `table_name` is TIMESTAMPTZ."""
    from tolvin_duckdb.locked_fetch import fetch_all

    try:
        rows = fetch_all(prop.model.con, _COLUMN_TYPE_SQL, [table_name, column_name])
    except Exception:
        return
    if not rows or rows[0][0] != _ZONED_TYPE:
        return
    prop.__dict__.setdefault("_zoned_tables", set()).add(str(table_name).lower())
    registry = prop.model.__dict__.setdefault("_zoned_columns", {})
    registry.setdefault((id(prop), str(table_name).lower()), (str(prop.name), str(table_name), str(column_name)))


def on_zoned_column(prop: Any, table_name: Optional[str] = None) -> bool:
    """Whether `prop` is stored in a caller's TIMESTAMPTZ column (in `table_name`, when given)."""
    tables = getattr(prop, "__dict__", {}).get("_zoned_tables") if prop is not None else None
    if not tables:
        return False
    return table_name is None or str(table_name).lower() in tables


def is_zoned(value: Any) -> bool:
    # pandas' NaT is a datetime without a zone whose utcoffset() raises.
    return isinstance(value, _dt.datetime) and value.tzinfo is not None and value.utcoffset() is not None


def zoned_instant(value: Any) -> Any:
    """A zoned datetime as the same instant in UTC, still zoned: DuckDB binds it as TIMESTAMPTZ."""
    return value.astimezone(_dt.timezone.utc)


def zoned_literal_text(value: Any) -> str:
    """The quoted text of a zoned datetime as its UTC wall time with a +00:00 offset.

    Untyped, DuckDB reads it into a TIMESTAMPTZ column as that instant in any session zone.
    """
    from tolvin_duckdb.loader_helpers import sql_string_literal

    return sql_string_literal(zoned_instant(value).isoformat(sep=" "))


def first_zoned_column(model: Any) -> Optional[tuple]:
    """(property, table, column) of one DateTime property on a TIMESTAMPTZ column, or None."""
    registry = getattr(model, "__dict__", {}).get("_zoned_columns") if model is not None else None
    if not registry:
        return None
    return next(iter(registry.values()))


class ZonedColumnError(ValueError):
    """A zoned datetime refused because it may meet a caller's TIMESTAMPTZ DateTime column."""


def refuse_zoned_value(model: Any, road: str) -> None:
    """Refuse a zoned datetime on a road that cannot tell which column it meets, when one could be
    a TIMESTAMPTZ column of the caller's."""
    found = first_zoned_column(model)
    if found is None:
        return
    name, table, column = found
    raise ZonedColumnError(
        "A zoned datetime was given as " + road + ", but DateTime property " + repr(name)
        + " is stored in the TIMESTAMPTZ column " + table + "." + column + " of an existing table, "
        "and on this road the package cannot tell whether the value meets that column (it would "
        "be compared or stored as another instant in a session TimeZone other than UTC). Declare "
        "the column TIMESTAMP (holding UTC instants), or pass naive datetimes, which DuckDB reads "
        "in the session TimeZone."
    )


# Datetime text with a UTC offset, in the spellings of ISO 8601 that Python's
# datetime.fromisoformat reads: a date (2000-01-01 or 20000101), T or a space, a time (HH, HH:MM,
# HHMM, HH:MM:SS or HHMMSS, a fraction after "." or ","), then Z or an offset (+HH, +HHMM, +HH:MM,
# +HHMMSS, +HH:MM:SS, a fraction of its seconds allowed).
_OFFSET_TEXT = re.compile(
    r"\s*(?P<year>\d{4})(?P<dash>-?)(?P<month>\d{2})(?P=dash)(?P<day>\d{2})[Tt ]"
    r"(?P<hour>\d{2})(?:(?P<colon>:?)(?P<minute>\d{2})(?:(?P=colon)(?P<second>\d{2})(?:[.,](?P<fraction>\d+))?)?)?"
    r"\s*(?:(?P<utc>[Zz])|(?P<sign>[+-])(?P<off_h>\d{2})(?:(?P<off_colon>:?)(?P<off_m>\d{2})"
    r"(?:(?P=off_colon)(?P<off_s>\d{2})(?:\.(?P<off_f>\d+))?)?)?)\s*",
    re.ASCII,
)


def _micro(fraction: Optional[str]) -> int:
    return int((fraction or "").ljust(6, "0")[:6])


def offset_text_instant(text: str) -> Optional[str]:
    """Datetime text carrying a UTC offset as the text of its naive UTC instant; None for other text.

    DuckDB reads such text into a TIMESTAMP as its wall time and drops the offset, so
    '2000-01-01T12:00:00+05:00' would stand for noon UTC rather than 07:00.
    """
    found = _OFFSET_TEXT.fullmatch(text)
    if found is None:
        return None
    part = found.groupdict()
    try:
        wall = _dt.datetime(int(part["year"]), int(part["month"]), int(part["day"]), int(part["hour"]),
                            int(part["minute"] or 0), int(part["second"] or 0), _micro(part["fraction"]))
        offset = _dt.timedelta(hours=int(part["off_h"] or 0), minutes=int(part["off_m"] or 0),
                               seconds=int(part["off_s"] or 0), microseconds=_micro(part["off_f"]))
        if offset >= _dt.timedelta(days=1):
            return None
        instant = wall - offset if part["sign"] != "-" else wall + offset
    except (ValueError, OverflowError):
        return None
    return instant.isoformat(sep=" ")


def is_datetime_property(prop: Any) -> bool:
    target = getattr(prop, "__dict__", {}).get("target_type") if prop is not None else None
    return getattr(target, "name", target) == "DateTime"


def datetime_text_for(prop: Any, value: Any, table_name: Optional[str] = None) -> Any:
    """`value` as it meets `prop`: text with a UTC offset given to a DateTime property stored as
    TIMESTAMP becomes its UTC instant's text; anything else is unchanged. A caller's TIMESTAMPTZ
    column reads the offset itself."""
    if not isinstance(value, str) or not is_datetime_property(prop) or on_zoned_column(prop, table_name):
        return value
    instant = offset_text_instant(value)
    return value if instant is None else instant


def literal_for(prop: Any, value: Any) -> str:
    """The SQL literal a load writes for `value` into `prop`'s column.

    On a TIMESTAMPTZ column a zoned value is written with its +00:00 offset, which DuckDB reads as
    the same instant into a TIMESTAMP column too, so the text is right in whichever table it lands.
    """
    from tolvin_duckdb.loader_helpers import as_python_scalar, sql_literal

    value = datetime_text_for(prop, value)
    if on_zoned_column(prop):
        scalar = as_python_scalar(value)
        if is_zoned(scalar):
            return zoned_literal_text(scalar)
    return sql_literal(value)


def bindable_for(prop: Any, table_name: Any, value: Any) -> Any:
    """`value` as a load binds it into `prop`'s column of `table_name`: still zoned, in UTC, on a
    caller's TIMESTAMPTZ column; its naive UTC instant elsewhere."""
    from tolvin_duckdb.loader_helpers import utc_instant

    if is_zoned(value) and on_zoned_column(prop, table_name):
        return zoned_instant(value)
    return utc_instant(datetime_text_for(prop, value, table_name))


# A looser form of _OFFSET_TEXT in RE2's syntax (no back-references): every text that one reads
# matches this, so a column none of whose texts match holds no offset text.
_MAYBE_OFFSET_TEXT = r"^\s*\d{4}-?\d{2}-?\d{2}[Tt ]\d{2}.*(?:[Zz]|[+-]\d{2}(?::?\d{2}(?::?\d{2}(?:\.\d+)?)?)?)\s*$"


def _may_hold_offset_text(values: Any) -> bool:
    # Tested in Arrow's compute kernels: a Python regex per value costs seconds on a million naive texts.
    try:
        import pyarrow as pa
        import pyarrow.compute as pc

        texts = pa.array(values, from_pandas=True)
        if not pa.types.is_string(texts.type) and not pa.types.is_large_string(texts.type):
            return True
        return bool(pc.any(pc.match_substring_regex(texts, _MAYBE_OFFSET_TEXT)).as_py())
    except Exception:
        return True  # a mixed column: each value is asked on its own


def _instant_or_value(value: Any) -> Any:
    instant = offset_text_instant(value) if isinstance(value, str) else None
    return value if instant is None else instant


def frame_column_for(
    prop: Any, frame: Any, column: Any, table_name: Optional[str] = None, check_only: bool = False
) -> Any:
    """(frame, column) reading `frame[column]` as `prop` meets it, when that differs from the column.

    A text column with datetime text carrying a UTC offset, loaded into a DateTime property stored
    as TIMESTAMP, is given as a shallow copy of `frame` with one more column holding each such
    text's UTC instant (other values as they are); None when there is nothing to turn. The
    original column stays, so the same column can still feed a text property of the same load.
    With `check_only`, whether there is something to turn.
    """
    if not is_datetime_property(prop) or on_zoned_column(prop, table_name):
        return None
    if column not in getattr(frame, "columns", ()):
        return None
    values = frame[column]
    if getattr(values, "ndim", 1) != 1 or not (values.dtype.kind in "OU" or str(values.dtype).startswith("string")):
        return None
    if not _may_hold_offset_text(values) or not any(isinstance(v, str) and offset_text_instant(v) for v in values):
        return None
    if check_only:
        return True
    name = "__instant_" + str(column)
    while name in frame.columns:
        name = "_" + name
    copy = frame.copy(deep=False)
    copy[name] = values.astype(object).map(_instant_or_value)
    return copy, name
