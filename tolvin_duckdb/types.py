"""Primitive value types and typed value variables.

A `Type` pairs a type name of the modelling language with the DuckDB type that
stores its values. Interpolated into a declaration f-string it becomes a
"{Primitive:...}" placeholder that the declaration grammar parses; its `ref` makes
a typed variable for queries and rules.
"""

from __future__ import annotations

import re
import uuid
from difflib import SequenceMatcher
from typing import Optional

from tolvin_duckdb.expression import BaseExpression


class Type:
    """A primitive value type: language name and SQL storage type."""

    def __init__(self, name: str, sql_type: str):
        self.name = name
        self.sql_type = sql_type

    def ref(self, alias: Optional[str] = None) -> "PrimitiveReference":
        if alias is None:
            alias = "val_ref_" + uuid.uuid4().hex[:8]
        return PrimitiveReference(self, alias)

    def __str__(self):
        return "{Primitive:" + self.name + "}"

    def __repr__(self):
        return self.name

    def __format__(self, format_spec):
        if not format_spec:
            return "{Primitive:" + self.name + "}"
        return "{Primitive:" + self.name + ":" + format_spec + "}"


class NumberType:
    """Maker of decimal types of a given precision and scale."""

    def size(self, precision, scale) -> Type:
        return Type(f"Number.size({precision},{scale})", f"DECIMAL({precision},{scale})")


class PrimitiveReference(BaseExpression):
    """A named variable ranging over a primitive type; `var_name` is its whole identity."""

    def __init__(self, type_obj: Type, alias: str):
        self.type_obj = type_obj
        self.var_name = alias

    def __eq__(self, other):
        from tolvin_duckdb.expression import Expression, caller_is_internal_ast_code

        if other is self:
            return True
        # The package deduplicates variables by name; a caller's == is a filter.
        if isinstance(other, PrimitiveReference) and caller_is_internal_ast_code():
            return self.var_name == other.var_name
        return Expression(self, "=", other)

    def __hash__(self):
        return hash(self.var_name)

    def _dedup_key(self):
        return ("PrimitiveReference", self.var_name)

    def __repr__(self):
        return self.var_name

    __str__ = __repr__

    def __format__(self, format_spec):
        text = "{Primitive:" + self.type_obj.name + ":" + self.var_name
        if format_spec:
            text += ":" + format_spec
        return text + "}"


Float = Type("Float", "DOUBLE")
Integer = Type("Integer", "BIGINT")
String = Type("String", "VARCHAR")
Boolean = Type("Boolean", "BOOLEAN")
Date = Type("Date", "DATE")
DateTime = Type("DateTime", "TIMESTAMP")
Any = Type("Any", "DOUBLE")

Number = NumberType()

# Aliases the package publishes; they must stay the very same objects.
Int = Integer
Int64 = Integer
Bool = Boolean

PRIMITIVE_TYPE_NAMES = {
    "Float": Float,
    "Integer": Integer,
    "String": String,
    "Boolean": Boolean,
    "Date": Date,
    "DateTime": DateTime,
}

_NUMBER_SIZE_RE: Optional[re.Pattern] = None


def _closest_type_name(name: str) -> Optional[str]:
    best: Optional[tuple] = None
    for key in PRIMITIVE_TYPE_NAMES:
        ratio = SequenceMatcher(None, key, name, autojunk=False).ratio()
        # Ties go to the key that sorts last.
        if ratio >= 0.6 and (best is None or (ratio, key) > best):
            best = (ratio, key)
    return None if best is None else best[1]


def resolve_primitive_type_name(name) -> Type:
    """The `Type` of a simple type name; refuses anything else at declaration time."""
    if isinstance(name, str) and name in PRIMITIVE_TYPE_NAMES:
        return PRIMITIVE_TYPE_NAMES[name]
    candidate = _closest_type_name(name) if isinstance(name, str) else None
    hint = f" Did you mean {candidate!r}?" if candidate is not None else ""
    valid = ", ".join(sorted(PRIMITIVE_TYPE_NAMES))
    raise ValueError(f"Unrecognized primitive type name {name!r}.{hint} Valid names: {valid}.")


def resolve_sql_type(target_type, default: str = "VARCHAR") -> str:
    """SQL type text of a type object, a simple type name or a Number.size(p,s) name."""
    if target_type is None:
        return default
    if hasattr(target_type, "sql_type"):
        return target_type.sql_type
    if isinstance(target_type, str):
        if target_type.startswith("Number.size("):
            match = re.match(r"Number\.size\((\d+)\s*,\s*(\d+)\)", target_type)
            if match:
                return f"DECIMAL({match.group(1)},{match.group(2)})"
        if target_type == "Any":
            return "DOUBLE"
    return resolve_primitive_type_name(target_type).sql_type


def declared_value_sql_type(prop: object) -> str | None:
    """SQL type of the column that holds a property's value; None when its value is no primitive type."""
    target = getattr(prop, "target_type", None)
    if isinstance(target, Type) or (isinstance(target, str) and target.startswith("Number.size(")):
        return resolve_sql_type(target)
    return None


def _number_size_re() -> re.Pattern:
    global _NUMBER_SIZE_RE
    if _NUMBER_SIZE_RE is None:
        _NUMBER_SIZE_RE = re.compile(r"^Number\.size\((\d+)\s*,\s*(\d+)\)$")
    return _NUMBER_SIZE_RE


def resolve_type_role(value: object) -> object:
    """A `Type` where one can be made from `value`, else `value` unchanged; never raises."""
    if not isinstance(value, str):
        return value
    if value in PRIMITIVE_TYPE_NAMES:
        return PRIMITIVE_TYPE_NAMES[value]
    if value.startswith("Number.size("):
        # fullmatch: a trailing line break is not part of a decimal name.
        match = _number_size_re().fullmatch(value)
        if match:
            return Type(value, f"DECIMAL({match.group(1)},{match.group(2)})")
    return value
