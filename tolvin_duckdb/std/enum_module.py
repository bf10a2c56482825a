# Functions over enumeration values; each builds a call node the engine computes.
from tolvin_duckdb.relationship import FunctionCallExpression


def enum_range(enum_val):
    """Returns all values of the value's enumeration type."""
    return FunctionCallExpression("enum_range", [enum_val])


def enum_first(enum_val):
    """Returns the first value of the enumeration type."""
    return FunctionCallExpression("enum_first", [enum_val])


def enum_last(enum_val):
    """Returns the last value of the enumeration type."""
    return FunctionCallExpression("enum_last", [enum_val])


def enum_code(enum_val):
    """Returns the internal code (index) of an enumeration member."""
    return FunctionCallExpression("enum_code", [enum_val])
