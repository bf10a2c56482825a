"""Names the database cannot hold: a NUL character or a lone surrogate in a member or column name.

DuckDB ends an identifier at a NUL, and a lone surrogate (`"\\ud800"`) is no Unicode text at all, so
it cannot be encoded for the database or the engine. Such a name is refused where the caller gives
it, naming it and the character, before anything is written.
"""
from __future__ import annotations

from typing import Any, Optional


def unusable_character(name: Any) -> Optional[str]:
    """A description of the first character of `name` that no database name can hold; None when none."""
    if not isinstance(name, str):
        return None
    for position, char in enumerate(name):
        if char == "\x00":
            return "a NUL character at position " + str(position)
        if "\ud800" <= char <= "\udfff":
            return "the lone surrogate " + ascii(char) + " at position " + str(position) + " (no valid Unicode text)"
    return None


def refuse_unusable_name(name: Any, what: str, fix: str, owner: str = "") -> None:
    """Raise ValueError naming `what` (and its `owner`) when `name` holds a character the database cannot hold."""
    found = unusable_character(name)
    if found is None:
        return
    raise ValueError(
        what + " " + ascii(name) + (" of " + owner if owner else "") + " holds " + found
        + ", which a database name cannot hold. " + fix
    )


def refuse_unusable_column_names(frame: Any, what: str = "DataFrame") -> None:
    """Refuse a frame whose column names the database cannot hold, before it is registered."""
    columns = getattr(frame, "columns", None)
    if columns is None:
        columns = getattr(getattr(frame, "schema", None), "names", None) or ()
    for column in list(columns):
        refuse_unusable_name(
            column, what + " column",
            "Rename the column before loading the frame, e.g. frame.rename(columns={...}).",
        )
