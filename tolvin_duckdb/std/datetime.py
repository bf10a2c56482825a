"""Date, time and interval functions.

The wrappers build call nodes that the engine resolves by name; `date` and
`datetime` instead build ISO 8601 text at once, for use as literal values.
"""

from __future__ import annotations

import datetime as _dt
from zoneinfo import ZoneInfo, ZoneInfoNotFoundError

from tolvin_duckdb.expression import FunctionCallExpression


def year(val):
    """Extracts the year component of a date/timestamp value."""
    return FunctionCallExpression("year", [val])


def month(val):
    """Extracts the month component of a date/timestamp value."""
    return FunctionCallExpression("month", [val])


def day(val):
    """Extracts the day-of-month component of a date/timestamp value."""
    return FunctionCallExpression("day", [val])


def days(n):
    """An interval of n days."""
    return FunctionCallExpression("days", [n])


def hours(n):
    """An interval of n hours."""
    return FunctionCallExpression("hours", [n])


def minutes(n):
    """An interval of n minutes."""
    return FunctionCallExpression("minutes", [n])


def seconds(n):
    """An interval of n seconds."""
    return FunctionCallExpression("seconds", [n])


def milliseconds(n):
    """An interval of n milliseconds."""
    return FunctionCallExpression("milliseconds", [n])


def microseconds(n):
    """An interval of n microseconds."""
    return FunctionCallExpression("microseconds", [n])


def weeks(n):
    """An interval of n weeks."""
    return FunctionCallExpression("weeks", [n])


def months(n):
    """An interval of n months."""
    return FunctionCallExpression("months", [n])


def years(n):
    """An interval of n years."""
    return FunctionCallExpression("years", [n])


def now():
    """Returns the current timestamp (at start of current transaction)."""
    return FunctionCallExpression("now", [])


def current_date():
    """Returns the current date (at start of current transaction)."""
    return FunctionCallExpression("current_date", [])


def current_time():
    """Returns the current time (at start of current transaction)."""
    return FunctionCallExpression("current_time", [])


def date_trunc(part, field):
    """Truncates the date/timestamp field to the specified precision part (e.g. 'month', 'year')."""
    return FunctionCallExpression("date_trunc", [part, field])


def date_diff(part, start, end):
    """Computes the difference between start and end date/timestamps in the specified unit part (e.g. 'day')."""
    return FunctionCallExpression("date_diff", [part, start, end])


def age(timestamp1, timestamp2=None):
    """Computes the difference between two timestamps as an interval. If timestamp2 is omitted, current time is used."""
    # Identity test: a falsy timestamp such as 0 is still a second argument.
    args = [timestamp1] if timestamp2 is None else [timestamp1, timestamp2]
    return FunctionCallExpression("age", args)



def epoch(timestamp):
    """Converts a timestamp value to its Unix epoch representation in seconds."""
    return FunctionCallExpression("epoch", [timestamp])


def strftime(timestamp_expr, format_expr):
    """Formats a timestamp value as a string using the specified format template."""
    return FunctionCallExpression("strftime", [timestamp_expr, format_expr])


def strptime(string_expr, format_expr):
    """Parses a date/timestamp from string using the specified format template."""
    return FunctionCallExpression("strptime", [string_expr, format_expr])


def date(year, month, day):
    """Returns an ISO 8601 formatted date string."""
    return f"{year:04d}-{month:02d}-{day:02d}"


def datetime(year, month, day, hour=0, minute=0, second=0, tz="UTC"):
    """Returns an ISO 8601 formatted datetime string."""
    suffix = "Z" if tz == "UTC" else str(tz)
    text = f"{year:04d}-{month:02d}-{day:02d}T{hour:02d}:{minute:02d}:{second:02d}"
    zone = _named_zone(tz)
    if zone is not None:
        suffix = _offset_in(zone, tz, text, (year, month, day, hour, minute, second))
    return text + suffix


def _named_zone(tz) -> _dt.tzinfo | None:
    """The zone `tz` names when it is a zone rather than an offset text ("+02:00", "Z", "" are kept as given).

    ISO 8601 text carries an offset, never a zone name: "...T00:00:00Europe/Berlin" is no datetime any
    reader takes, so a named zone is written as the offset it has at that local time.
    """
    if isinstance(tz, _dt.tzinfo):
        return tz
    if not isinstance(tz, str) or tz in ("", "UTC", "Z") or not tz[0].isalpha():
        return None
    try:
        return ZoneInfo(tz)
    except (ZoneInfoNotFoundError, ValueError):
        raise ValueError(
            f"datetime(..., tz={tz!r}): {tz!r} is no time zone known here. Give an IANA zone name such as "
            "'Europe/Berlin', an offset such as '+01:00', or 'UTC'."
        ) from None


def _offset_in(zone: _dt.tzinfo, tz, text: str, parts: tuple) -> str:
    try:
        local = _dt.datetime(*parts)
    except ValueError as exc:
        raise ValueError(f"datetime(...) = {text} in zone {tz!s}: {exc}.") from None
    offsets = {local.replace(tzinfo=zone, fold=fold).utcoffset() for fold in (0, 1)}
    if len(offsets) != 1:
        raise ValueError(
            f"datetime(...) = {text} is a local time that {tz!s} skips or passes twice (a daylight-saving "
            "change), so it names no single instant. Give the offset meant instead, e.g. tz='+01:00'."
        )
    offset = offsets.pop()
    if offset is None:
        raise ValueError(f"datetime(..., tz={tz!r}): the zone gives no UTC offset; give one such as '+01:00'.")
    seconds = int(offset.total_seconds())
    sign = "-" if seconds < 0 else "+"
    hours, rest = divmod(abs(seconds), 3600)
    minutes, secs = divmod(rest, 60)
    return f"{sign}{hours:02d}:{minutes:02d}" + (f":{secs:02d}" if secs else "")
