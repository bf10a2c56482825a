# Tagged-union functions for model code; each builds a call node the engine computes.
from tolvin_duckdb.relationship import FunctionCallExpression


def union_value(**member):
    """Packs a single member name and value into a tagged union."""
    if len(member) != 1:
        raise ValueError(
            "union_value() takes exactly one keyword argument (member=value), got "
            + str(len(member))
        )
    args = []
    for name, value in member.items():
        args.append(name)
        args.append(value)
    return FunctionCallExpression("union_value", args)


def union_extract(union_expr, member):
    """Extracts a member value from a tagged union by its member name."""
    return FunctionCallExpression("union_extract", [union_expr, member])


def union_tag(union_expr):
    """Returns the name/tag of the currently active union member."""
    return FunctionCallExpression("union_tag", [union_expr])
