# Struct functions for model code; each builds a call node the engine computes.
from tolvin_duckdb.relationship import FunctionCallExpression


def struct_pack(**fields):
    """Constructs a struct containing the key-value pairs."""
    # Field names travel as plain string arguments, alternating with their values,
    # in the caller's keyword order.
    args = []
    for name, value in fields.items():
        args.append(name)
        args.append(value)
    return FunctionCallExpression("struct_pack", args)


def struct_extract(struct_expr, key):
    """Extracts a field value from a struct by its key."""
    return FunctionCallExpression("struct_extract", [struct_expr, key])
