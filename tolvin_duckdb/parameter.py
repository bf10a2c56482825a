"""Named query parameters, bound to DuckDB's `$name` parameters when a query runs."""

from __future__ import annotations

import re

from tolvin_duckdb.expression import BaseExpression

# DuckDB's own named-parameter syntax.
_VALID_PARAMETER_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class Parameter(BaseExpression):
    """A placeholder for a value supplied only when the query runs; same name, same value."""

    def __init__(self, name: str):
        # fullmatch: `$` alone would let a trailing line break through.
        if not _VALID_PARAMETER_NAME.fullmatch(name):
            raise ValueError(
                f"Parameter({name!r}) is not a valid parameter name -- must start with a letter "
                "or underscore and contain only letters, digits, and underscores, matching "
                "DuckDB's own named-parameter syntax ($name)."
            )
        self.name = name

    def __repr__(self):
        return "Parameter(" + self.name + ")"
