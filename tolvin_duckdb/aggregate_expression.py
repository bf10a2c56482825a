"""The aggregate node: one SQL aggregate function over an argument, with grouping and filters."""

from __future__ import annotations

from tolvin_duckdb.dsl_validation import (
    normalize_single_value_query_argument,
    reject_none,
    reject_per_builder,
)
from tolvin_duckdb.expression import BaseExpression
from tolvin_duckdb.long_chains import balance_long_chains
from tolvin_duckdb.missing_comparisons import refuse_missing_comparisons


def _list_text(items: list) -> str:
    return "[" + ", ".join(repr(item) for item in items) + "]"


class AggregateExpression(BaseExpression):
    """Represents a SQL aggregate function (e.g. SUM, COUNT, MIN, MAX, AVG) within a query."""

    _child_fields = ("arg", "_per", "_filters")

    def __init__(self, func: str, arg=None):
        if isinstance(arg, str):
            name = func.lower()
            raise TypeError(
                f"{name}({arg!r}) received a bare string -- that's SQL syntax, not Tolvin; a "
                "string literal never identifies rows to aggregate over (extract_variables can't "
                "resolve one to a concept, so it silently compiles with no FROM clause at all). "
                f"Pass the concept or property directly instead, e.g. {name}(Sale)."
            )
        arg = normalize_single_value_query_argument(arg, func)
        self.func = func
        self.arg = arg
        self._per: list = []
        self._filters: list = []

    @classmethod
    def from_fields(cls, func: str, arg, per=None, filters=None) -> "AggregateExpression":
        """A node with its fields given and no argument checks.

        The `|` case chain needs a carrier (empty `func`) around an already-projected
        value, which the constructor's argument rules must not touch.
        """
        node = cls.__new__(cls)
        node.func = func
        node.arg = arg
        node._per = list(per) if per is not None else []
        node._filters = list(filters) if filters is not None else []
        return node

    def per(self, *grouping):
        """Specifies the grouping columns/concepts for the aggregate."""
        reject_per_builder(grouping)
        reject_none(grouping, "per")
        self._per.extend(grouping)
        return self

    def where(self, *filters):
        """Specifies conditional filtering on the aggregate."""
        reject_none(filters, "where")
        refuse_missing_comparisons(filters)
        self._filters.extend(balance_long_chains(f) for f in filters)
        return self

    def __repr__(self):
        text = str(self.func) + "(" + str(self.arg) + ")"
        if self._filters:
            text += " FILTER (" + _list_text(self._filters) + ")"
        if self._per:
            text += " GROUP BY " + _list_text(self._per)
        return text
