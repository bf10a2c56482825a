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


def _aggregate_within(node: object) -> "AggregateExpression | None":
    """The first real aggregate in `node`'s operand slots (variables and member references are leaves)."""
    if isinstance(node, AggregateExpression):
        return node if node.func else _aggregate_within(node.arg)
    fields = getattr(node, "__dict__", None)
    if not isinstance(fields, dict) or "concept_ref" in fields or "prop_obj" in fields:
        return None
    for slot in ("expr", "exprs", "arg", "args", "left", "right"):
        value = fields.get(slot)
        for item in value if isinstance(value, (list, tuple)) else (value,):
            for inner in item if isinstance(item, list) else (item,):
                if inner is not None and not isinstance(inner, (str, int, float, bool)):
                    found = _aggregate_within(inner)
                    if found is not None:
                        return found
    return None


_SLOTS = ("expr", "exprs", "arg", "args", "left", "right", "prop_ref", "target")


def _chain_source(reference: object) -> "tuple | None":
    """(source variable, member name) of the traversal that made `reference`'s variable, or None.

    Only a variable that a chained read made (`E.works_on.budget` makes one for the project) has one."""
    fields = getattr(reference, "__dict__", {})
    variable = fields.get("concept_ref")
    own = getattr(variable, "__dict__", {})
    path = own.get("relationship_path")
    if not own.get("_auto_alias") or path is None:
        return None
    return path


def _join_chain_mentions(nodes: list) -> None:
    """Every mention of one chain in `nodes` reads one variable: the first mention's.

    `sum(E.works_on.budget).where(E.works_on.budget > 500)` sums the budgets of E's projects over 500,
    not each budget once per project over 500."""
    seen: dict = {}
    visited: set = set()

    def same_variable(reference: object) -> None:
        path = _chain_source(reference)
        if path is None:
            return
        path_fields = getattr(path, "__dict__", {})
        # The source may itself be a chain's variable: joined first, so equal chains reach one source.
        same_variable(path)
        source = path_fields.get("concept_ref")
        key = (id(source), path_fields.get("_name"))
        variable = reference.__dict__["concept_ref"]
        kept = seen.setdefault(key, variable)
        if kept is not variable:
            object.__setattr__(reference, "concept_ref", kept)

    def walk(node: object) -> None:
        if node is None or isinstance(node, (str, int, float, bool)) or id(node) in visited:
            return
        visited.add(id(node))
        if isinstance(node, (list, tuple)):
            for item in node:
                walk(item)
            return
        fields = getattr(node, "__dict__", None)
        if not isinstance(fields, dict):
            return
        if "prop_obj" in fields and "concept_ref" in fields:
            same_variable(node)
            return
        if type(node).__name__ in ("Query", "UnionQuery"):
            return
        for slot in _SLOTS:
            walk(fields.get(slot))
        if isinstance(node, AggregateExpression):
            walk(node._filters)

    for node in nodes:
        walk(node)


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
        for item in grouping:
            inner = _aggregate_within(item)
            if inner is not None:
                raise ValueError(
                    f"{str(self.func).lower()}(...).per({item!r}): a key of .per(...) is a value of each row, but "
                    f"{inner!r} is an aggregate, one value over many rows, so it cannot group them. Group by "
                    "the variables or values it is taken over instead, or compute the aggregate in a "
                    "query of its own and compare with it in .where(...). To group by the figure itself, "
                    "select it in a query of its own and group by that column, e.g. figures = "
                    "concat(model.where(C).select(C.id, count(O).where(O.owner == C).per(C))); "
                    "model.select(figures[1], count(figures[0]).per(figures[1]))"
                )
        self._per.extend(grouping)
        return self

    def where(self, *filters):
        """Specifies conditional filtering on the aggregate."""
        reject_none(filters, "where")
        refuse_missing_comparisons(filters)
        self._filters.extend(balance_long_chains(f) for f in filters)
        _join_chain_mentions([self.arg, *self._filters])
        return self

    def __repr__(self):
        text = str(self.func) + "(" + str(self.arg) + ")"
        if self._filters:
            text += " FILTER (" + _list_text(self._filters) + ")"
        if self._per:
            text += " GROUP BY " + _list_text(self._per)
        return text
