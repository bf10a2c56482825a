"""A frame with some of its columns replaced, the caller's frame left as it is."""
from __future__ import annotations

from typing import Any


def with_columns(frame: Any, converted: dict) -> Any:
    """A shallow copy of `frame` with the columns at the positions of `converted` (position -> column)
    replaced; `frame` itself when there are none."""
    if not converted:
        return frame
    copy = frame.copy(deep=False)
    for position, column in converted.items():
        copy.isetitem(position, column)
    return copy
