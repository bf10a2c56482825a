"""The shape of a concept's `identify_by`, checked before the concept touches the database.

`identify_by` maps each key name to the key's type (`{"sku": String}`, or a type's name such as
"Integer") or to a concept (`{"owner": Person}`). Anything else (a Python class such as `int`, a
list of names) used to fail deep inside the declaration with a bare AttributeError, after the
concept's table was made.
"""
from __future__ import annotations

from typing import Any, Optional

_EXAMPLE = "identify_by={\"id\": td.Integer}"
_PYTHON_TYPES = {int: "Integer", float: "Float", str: "String", bool: "Boolean"}


def checked_identify_by(concept_name: Any, identify_by: Any) -> Optional[dict]:
    """`identify_by` with type names turned into their types; raises TypeError for any other shape."""
    if identify_by is None:
        return None
    from tolvin_duckdb.concept import Concept
    from tolvin_duckdb.types import PRIMITIVE_TYPE_NAMES, Type, resolve_type_role

    head = "Concept " + repr(str(concept_name)) + ": identify_by "
    if not isinstance(identify_by, dict):
        shown = ""
        if isinstance(identify_by, (list, tuple, set)) and all(isinstance(k, str) for k in identify_by):
            shown = " For the keys " + ", ".join(repr(k) for k in identify_by) + " write identify_by={" + ", ".join(
                repr(k) + ": td.String" for k in identify_by
            ) + "} with each key's own type."
        raise TypeError(
            head + "must be a dict mapping each key name to its type, e.g. " + _EXAMPLE + "; got "
            + type(identify_by).__name__ + " " + repr(identify_by) + "." + shown
        )
    checked: dict = {}
    for key, value in identify_by.items():
        if not isinstance(key, str) or not key:
            raise TypeError(head + "key names must be non-empty texts; got " + repr(key) + ".")
        role = resolve_type_role(value)
        if isinstance(role, (Type, Concept)):
            checked[key] = role
            continue
        hint = ""
        if isinstance(value, type) and value in _PYTHON_TYPES:
            hint = " Use the modelling type td." + _PYTHON_TYPES[value] + " instead of Python's " + value.__name__ + "."
        elif isinstance(value, str):
            hint = " Type names are " + ", ".join(sorted(PRIMITIVE_TYPE_NAMES)) + "."
        raise TypeError(
            head + "gives the key " + repr(key) + " the value " + repr(value) + ", which is neither a type nor "
            "a concept." + hint + " Example: " + _EXAMPLE + "."
        )
    return checked
