"""The member name a declaration takes from its reading until the assignment names it.

`B.y = model.Relationship(f"{B} likes {A:x}")` (or a `Property`) binds itself under "x" when it is
constructed, and the assignment then binds it under "y". When the concept already had a member "x",
the construction replaced it; the renaming assignment puts it back, so the concept's members (and the
catalog synced from them) keep answering "x" from the member declared under that name.

A check of what the reading's name already holds (another member's type, another relationship's bridge
table) refuses a declaration that keeps that name, but says nothing about one that the statement
constructing it renames: `assigned_name` reads that statement.
"""
from __future__ import annotations

import dis
import sys
from typing import Any, Callable, Optional

_DISPLACED = "_displaced_member"
# Instructions that may stand between the constructor's call and the assignment of its result to an
# attribute: the loads of the object assigned to (`Item`, `self.Item`, `concepts["Item"]`).
_TARGET_LOADS = ("BINARY_SUBSCR",)
_SKIPPED = ("CACHE", "EXTENDED_ARG", "NOP", "PRECALL")
_OF_THE_RESULT = ("LOAD_ATTR", "LOAD_METHOD", "LOAD_SUPER_ATTR")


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


def assigned_name(*constructors: Callable) -> Optional[str]:
    """The attribute name that the statement constructing a declaration assigns it to.

    Called while the declaration is constructed: the frames up to and including those of `constructors`
    (the constructor itself and the model's factory method) are passed over, and the statement of the
    frame that called them is read from its bytecode.
    Answers only for `X.name = model.Property(...)`, and only when the caller is not this package (the
    package's own declarations are never renamed that way); None for anything else, and then the
    declaration keeps its reading's name unless something renames it later.
    """
    codes = {getattr(fn, "__code__", None) for fn in constructors}
    try:
        frame = sys._getframe(1)
        while frame is not None and frame.f_code not in codes:
            frame = frame.f_back
        while frame is not None and frame.f_code in codes:
            frame = frame.f_back
        if frame is None or str(frame.f_globals.get("__name__", "")).startswith("tolvin_duckdb"):
            return None
        following = [
            ins for ins in dis.get_instructions(frame.f_code)
            if ins.offset > frame.f_lasti and ins.opname not in _SKIPPED
        ]
    except Exception:
        return None
    # The object assigned to is loaded afresh: an attribute of the result itself is not the declaration.
    if not following or following[0].opname in _OF_THE_RESULT or not following[0].opname.startswith("LOAD_"):
        return None
    for ins in following[1:8]:
        if ins.opname == "STORE_ATTR":
            return str(ins.argval)
        if not (ins.opname.startswith("LOAD_") or ins.opname in _TARGET_LOADS):
            return None
    return None


def renamed_at_once(member: Any, *constructors: Callable) -> bool:
    """Whether the statement constructing `member` assigns it to an attribute other than its reading's name."""
    name = assigned_name(*constructors)
    return name is not None and name != str(member.name)
