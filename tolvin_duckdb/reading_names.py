"""The member name a declaration takes from its reading until the assignment names it.

`B.y = model.Relationship(f"{B} likes {A:x}")` (or a `Property`) binds itself under "x" when it is
constructed, and the assignment then binds it under "y". When the concept already had a member "x",
the construction replaced it; the renaming assignment puts it back, so the concept's members (and the
catalog synced from them) keep answering "x" from the member declared under that name.
"""
from __future__ import annotations

from typing import Any

_DISPLACED = "_displaced_member"


def note_displaced(member: Any, source: Any, name: Any) -> None:
    """Remember what `source` holds under `name` before `member` is bound there under its reading's name."""
    earlier = source.properties.get(name)
    if earlier is not None and earlier is not member:
        vars(member)[_DISPLACED] = (str(name), earlier, vars(source).get(str(name)))


def give_back(member: Any, source: Any, previous: Any, name: Any) -> bool:
    """On a rename from `previous` to `name`, put back the member `member` displaced under `previous`;
    True when it did."""
    if not previous or str(previous) == str(name):
        return False
    displaced = vars(member).pop(_DISPLACED, None)
    reading_name = str(previous)
    if displaced is None or displaced[0] != reading_name or source.properties.get(reading_name) is not member:
        return False
    source.properties[reading_name] = displaced[1]
    own = vars(source)
    if displaced[2] is not None:
        own[reading_name] = displaced[2]
    else:
        own.pop(reading_name, None)
    return True
