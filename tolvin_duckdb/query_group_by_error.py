"""DuckDB's refusal of a selected value that its GROUP BY does not fix, said in the query's terms.

A grouped aggregate (`count(E).per(D)`) groups the query's rows by its `.per(...)` keys where the
compiler cannot answer it per row. A value selected beside it that those keys do not determine (a
property of a variable no key reaches, a member of a joined concept) then has no single value per
group, and DuckDB's binder refuses the statement naming one of its own columns, with advice in SQL's
terms. The error raised instead names the member the user selected, the `.per(...)` keys and the two
fixes; it never shows the statement or the engine's encoded query.
"""
from __future__ import annotations

import re
from typing import Any, Iterator, Optional

_COLUMN = re.compile(r'column "([^"]+)" must appear in the GROUP BY clause')
# The aggregates with a window form: a row shown beside its group's figure needs no grouping.
_WINDOWABLE = ("sum", "min", "max", "avg", "count")

UNGROUPED_MEMBER_MESSAGE = (
    "The selected {member} has no single value per group of .per({keys}): the aggregate "
    "{func}(...).per({keys}) groups the query's rows by those keys, and {member} is neither one of them nor "
    "a property of one. "
    "Add it to .per(...) (e.g. {func}(...).per({keys}, {member})) or aggregate it (e.g. {example})."
)
_WINDOW_ADVICE = (
    " To keep every row and show its group's figure beside it, use the window form "
    "{func}_over(...).per({keys}) instead of {func}(...).per({keys})."
)


def ungrouped_member_error(query: Any, message: str) -> Optional[ValueError]:
    """The clear error for DuckDB's "must appear in the GROUP BY clause" refusal of `query`, or None when
    no selected member of the query is left unfixed by its `.per(...)` keys."""
    from tolvin_duckdb.compiler.grouped_shape_refusals import _key_is_grouped, _row_values

    grouped = [agg for agg in _query_aggregates(query) if getattr(agg, "_per", None)]
    if not grouped:
        return None
    keys = _distinct([key for agg in grouped for key in agg._per])
    loose = [
        value
        for projection in getattr(query, "projections", None) or []
        for value in _row_values(projection)
        if not _key_is_grouped(value, keys)
    ]
    if not loose:
        return None
    named = _named_in(loose, message)
    member = loose[0] if named is None else named
    # The aggregate whose keys are shown: the selected one first, as the user reads the select.
    aggregate = grouped[0]
    func = str(getattr(aggregate, "func", "") or "").lower()
    shown_keys = ", ".join(_member_text(key) for key in aggregate._per)
    shown = _member_text(member)
    from tolvin_duckdb.compiler.utils import is_concept_like

    example = ("count(" if is_concept_like(member) else "max(") + shown + ")"
    text = UNGROUPED_MEMBER_MESSAGE.format(member=shown, keys=shown_keys, func=func, example=example)
    if func in _WINDOWABLE:
        text += _WINDOW_ADVICE.format(func=func, keys=shown_keys)
    return ValueError(text)


ROW_AGAINST_GROUP_FIGURE_MESSAGE = (
    "where(...) compares {member}, a value of each row, with {func}({arg}), but with an aggregate selected an "
    "aggregate in where(...) is a figure of each group of the selected values, and {member} is not one of the "
    "values the groups are made of. To compare each row with the figure over all the query's rows, compute it in a query of its "
    "own: figure = concat(model.where(...).select({func}({arg}))), then where({member} == figure[0], ...)."
)


def row_against_group_figure_error(query: Any, message: str) -> Optional[ValueError]:
    """The clear error for DuckDB's "must appear in the GROUP BY clause" refusal of a filter that compares a
    row value with an aggregate without `.per(...)` while the query selects aggregates (the aggregate becomes
    a group condition), or None when no filter of `query` does."""
    from tolvin_duckdb.compiler.ast_serializer_query import expressions_equal
    from tolvin_duckdb.compiler.grouped_shape_refusals import _row_values
    from tolvin_duckdb.query import _aggregates_in

    projections = list(getattr(query, "projections", None) or [])
    if not any(_aggregates_in(projection) for projection in projections):
        return None
    keys = [value for projection in projections if not _aggregates_in(projection)
            for value in _row_values(projection)]
    for condition in getattr(query, "filters", None) or []:
        figures = [agg for agg in _aggregates_in(condition) if not getattr(agg, "_per", None)]
        # The database groups by the selected values themselves: a property of a grouped entity is not one.
        loose = [value for value in _row_values(condition) if not any(expressions_equal(value, k) for k in keys)]
        if not figures or not loose:
            continue
        named = _named_in(loose, message)
        member = _member_text(loose[0] if named is None else named)
        figure = figures[0]
        argument = getattr(figure, "arg", None)
        return ValueError(ROW_AGAINST_GROUP_FIGURE_MESSAGE.format(
            member=member, func=str(getattr(figure, "func", "") or "").lower(),
            arg=_member_text(argument) if argument is not None else "",
        ))
    return None


def _query_aggregates(query: Any) -> Iterator[Any]:
    from tolvin_duckdb.query import _aggregates_in

    for node in [*(getattr(query, "projections", None) or []), *(getattr(query, "filters", None) or [])]:
        yield from _aggregates_in(node)


def _distinct(keys: list) -> list:
    from tolvin_duckdb.compiler.ast_serializer_query import expressions_equal

    out: list = []
    for key in keys:
        if not any(expressions_equal(key, seen) for seen in out):
            out.append(key)
    return out


def _named_in(values: list, message: str) -> Any:
    """The value whose property (or concept) name is the column DuckDB names, if one is."""
    found = _COLUMN.search(message)
    if found is None:
        return None
    column = found.group(1).rsplit(".", 1)[-1].strip('"').lower()
    for value in values:
        # The instance's own field: attribute lookup on a concept reads (or declares) a property.
        name = vars(value).get("name") if hasattr(value, "__dict__") else None
        if isinstance(name, str) and name.lower() == column:
            return value
    return None


def _member_text(value: Any) -> str:
    """`value` as the user wrote it: `C.name`, `C`, or a named ref's own name (`e2.name`); a ref the
    package named itself is shown by its concept's name, never by that internal name."""
    from tolvin_duckdb.text_forms import plain

    fields = vars(value) if hasattr(value, "__dict__") else {}
    if "concept_ref" in fields and isinstance(fields.get("name"), str):
        return _owner_text(fields["concept_ref"]) + "." + fields["name"]
    owner = _owner_text(value)
    return owner if owner else plain(value)


def _owner_text(node: Any) -> str:
    fields = vars(node) if hasattr(node, "__dict__") else {}
    if isinstance(fields.get("_concept_name"), str):
        return fields["_concept_name"]
    concept = fields.get("concept")
    if concept is not None and "alias" in fields:
        if fields.get("_auto_alias", False):
            return _owner_text(concept)
        return str(fields["alias"])
    return ""
