"""The value a flag relationship is given in a call: True or False, nothing DuckDB would cast to one.

A flag relationship (`Line.drawn = model.Relationship(f"{Line} is visible")`) is a BOOLEAN column of
its concept's table. `Line.drawn(line)` sets it; a value may be given to say which way,
`Line.drawn(line, False)`, or None to leave it unknown (NULL). Any other literal would reach the column through DuckDB's cast: "yes",
"no", 1 or 2.5 would be stored as true or false without a word, and "maybe" would fail as a
conversion error far from the call. Such a value is refused where it is written.
"""
from __future__ import annotations

import numbers
from typing import Any

import numpy as np

# Plain values with a meaning of their own; an expression, a variable or a frame column is not checked.
_LITERALS = (str, bytes, numbers.Number)


def is_flag_relationship_declaration(prop: Any) -> bool:
    """A relationship over one concept with no value: its storage is a flag column."""
    return (
        any(cls.__name__ == "Relationship" for cls in type(prop).__mro__)
        and getattr(prop, "target_concept_name", None) is None
        and not getattr(prop, "is_primitive_valued", False)
        and not getattr(prop, "is_concept_to_concept", False)
        and not getattr(prop, "extra_primitive_roles", None)
        and getattr(getattr(prop, "target_type", None), "sql_type", None) == "BOOLEAN"
    )


def refuse_non_boolean_flag_value(prop: Any, value: Any) -> None:
    """Raise TypeError when `prop` is a flag relationship and `value` is a literal other than True, False
    or None."""
    if not is_flag_relationship_declaration(prop):
        return
    if value is None or isinstance(value, (bool, np.bool_)) or not isinstance(value, _LITERALS):
        return
    name = str(getattr(prop, "name", None) or "unary_flag")
    concept = str(getattr(prop, "source_concept_name", None) or "its concept")
    raise TypeError(
        repr(name) + " is a flag of " + concept + ": it holds for an entity or not, so the only values it "
        "takes are True and False (or None), and " + repr(value) + " (" + type(value).__name__ + ") was "
        "given. Write " + concept + "." + name + "(x) to set it, " + concept + "." + name + "(x, False) "
        "to clear it, or declare a property with a value, e.g. model.Property(f\"{" + concept + "} has "
        "{String:" + name + "}\"), to store other values."
    )
