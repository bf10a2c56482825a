"""Query shapes whose one GROUP BY cannot say what they ask, refused before anything runs.

A grouped aggregate in a filter makes its `.per(...)` keys the GROUP BY of the whole query and the
filter a group condition. Under an OR or a negation the condition is kept as it stands (only a
threshold in a top-level conjunction becomes a membership test of its key), so the query's rows
become its groups: a total came back once per group, a row column beside it was refused by DuckDB's
binder with advice that does not fit.

A grouped top filter (`top(k, ...).per(...)`) keeps k rows per group after the aggregation; an
aggregate in the same select would be computed over every row, before the k are chosen. Any other
window function in a filter is tested at the same point (QUALIFY), with the same consequence; an aggregate
of each row over a variable only it reads is joined back by grouping the rows, which leaves the window
nothing to read either.

A grouped top numbers the rows of each group in the same QUALIFY as any window condition beside it,
so a row the condition drops still takes a place in its group (an ungrouped top cuts after QUALIFY).

A window over a grouped figure reads that figure on the query's rows. When the figure's `.per(...)` keys
are finer than the rows (a key the query is not grouped by), each row holds several of its values.

A grouped threshold that stays grouped makes the query's rows its groups: a window or a top filter beside it,
or a selected value, that reads a row value (not a group key) has no single value to read.

An aggregate over a window's values (in its argument, its own where(...) or its keys) would need the
window computed in a SELECT of its own first; one SELECT cannot say it.
"""
from __future__ import annotations

from typing import Any, Iterator, Optional

from tolvin_duckdb.compiler.prepass_group_keys import has_agg, is_grouping_exempt
from tolvin_duckdb.compiler.prepass_semijoin import is_per_less_aggregate_or_literal
from tolvin_duckdb.compiler.prepass_walk import field, is_literal, outermost_of_kinds
from tolvin_duckdb.compiler.utils import get_alias, is_concept_like, is_exact, is_kind, read_stored
from tolvin_duckdb.expression import children
from tolvin_duckdb.text_forms import plain

_WALKED = ("expr", "exprs", "left", "right", "args", "arg")

PER_UNDER_OR_MESSAGE = (
    "marlo: the grouped aggregate {func}(...).per(...) stands inside an OR or a negation in where(...). "
    "A grouped aggregate in a filter groups the whole query by its .per(...) keys, so this query would "
    "return one row per group instead of its own rows or totals. Put the threshold in a where(...) "
    "condition of its own (a top-level condition keeps the rows of the qualifying groups), or split the "
    "OR into two queries."
)
# The aggregates with a window form: a row compared with its group's figure needs no grouping.
_WINDOWABLE = ("sum", "min", "max", "avg", "count")
_WINDOW_ADVICE = (
    " To compare each row with its group's figure, use the window form {func}_over(...).per(...)."
)

GROUPED_TOP_MESSAGE = (
    "marlo: an aggregate ({func}(...)) is selected beside a grouped top filter. top(...).per(...) keeps "
    "its rows per group after the query's aggregates are computed, so the aggregate cannot be over the "
    "kept rows. Select the kept rows without the aggregate (model.where(...).select(...).to_df()) "
    "and aggregate those rows in a second step, e.g. a pandas groupby."
)

WINDOW_FILTER_MESSAGE = (
    "marlo: the window function {func}(...) in where(...) is tested after the query's aggregates are "
    "computed, so the aggregate ({agg}(...)) selected beside it cannot be over the rows it keeps. Select "
    "those rows in a query of their own and aggregate over it, e.g. rows = model.where(...).select(E.id, "
    "E.x); model.where().select(sum(concat(rows)[1]))."
)
PRIVATE_AGGREGATE_BESIDE_WINDOW_FILTER_MESSAGE = (
    "marlo: the aggregate {agg}(...) selected beside the window function {func}(...) in where(...) is a figure of "
    "each row over a variable only it reads; it is joined back to the rows by grouping them, and a window "
    "condition cannot be tested on grouped rows. Select the ids of the rows the window condition keeps in a "
    "query of their own and compute the figure on those rows, e.g. kept = concat(model.where(...).select(E.id)); "
    "model.where(E.id == kept[0]).select(E.id, {agg}(f).where(...))."
)
WINDOW_BESIDE_GROUPED_TOP_MESSAGE = (
    "marlo: the window function {func}(...) in where(...) stands beside the grouped top filter "
    "{kind}(...).per(...), and both are tested on the same rows: a row the window condition drops would still "
    "take one of the k places of its group. Select the rows the window condition keeps in a query of their "
    "own and put the top filter on them, e.g. rows = concat(model.where(...).select(E.id, E.city, E.x)); "
    "model.where({kind}(k, rows[2], rows[0]).per(rows[1])).select(rows[0])."
)
WINDOW_OVER_FINER_FIGURE_MESSAGE = (
    "marlo: the grouped figure {agg}(...).per(...) inside the window function {func}(...) is grouped by keys the "
    "query's rows are not ({keys}), so each row would hold several of its values. Select those keys too (one "
    "row per group of the figure's keys), or compute the figure in a query of its own."
)
WINDOW_ON_THRESHOLD_GROUPS_MESSAGE = (
    "marlo: the grouped aggregate {agg}(...).per(...) in where(...) groups the query by its .per(...) keys, so "
    "the window function {func}(...) beside it would be computed on those groups, where {value} has no single "
    "value."
)
ROW_ON_THRESHOLD_GROUPS_MESSAGE = (
    "marlo: the grouped aggregate {agg}(...).per(...) in where(...) groups the query by its .per(...) keys, and "
    "no aggregate is selected, so the query's rows are those groups, where the selected {value} has no single "
    "value. Select the .per(...) keys to list the qualifying groups."
)
_THRESHOLD_ROW_ADVICE = (
    " To keep the rows of the qualifying groups, compare each row with its group's figure through the window "
    "form: where({func}_over(...).per(...) > n).select(...)."
)
TOP_ON_THRESHOLD_GROUPS_MESSAGE = (
    "marlo: the grouped aggregate {agg}(...).per(...) in where(...) groups the query by its .per(...) keys, so "
    "the top filter {kind}(...) beside it would rank those groups, where {value} has no single value. Select "
    "the rows of the qualifying groups in a query of their own and put the top filter on them, e.g. "
    "rows = concat(model.where({condition}).select(E.id, E.city, E.x)); "
    "model.where({kind}(k, rows[2], rows[0]){per}).select(rows[0])."
)
_THRESHOLD_WINDOW_ADVICE = (
    " To keep the rows of the qualifying groups and test the window on them, compare each row with its "
    "group's figure through the window form: where({func}_over(...).per(...) > n, ...)."
)
AGGREGATE_OVER_WINDOW_MESSAGE = (
    "marlo: the aggregate {agg}(...) reads the window function {func}(...), and one query cannot aggregate "
    "a window's values. Select the window values in a query of their own and aggregate over it, e.g. "
    "rows = model.where(...).select(E.id, E.city, lag(E.x, E.id).per(E.city).alias(\"prev\")); "
    "model.where().select(sum(concat(rows)[2]))."
)
# The window nodes that a filter tests row by row; top/bottom filters have rules of their own.
_WINDOW_NODES = (
    "RankExpression", "CumsumExpression", "CumulativeExpression", "WindowAggExpression",
    "LagLeadExpression", "ValueWindowExpression",
)


class QueryShape:
    """What the checks below read of a query, each walked once: the aggregates of each projection and
    filter (as `collect_all_aggs` finds them), and their window nodes (as `_windows` finds them), walked when a
    check first asks."""

    def __init__(self, filters: list, projections: list) -> None:
        from tolvin_duckdb.compiler.ast_serializer_query import collect_all_aggs

        self.filters = filters
        self.projections = projections
        projection_aggs = [_aggregates_of(node, collect_all_aggs) for node in projections]
        filter_aggs = [_aggregates_of(node, collect_all_aggs) for node in filters]
        self.selected_aggs = [agg for found in projection_aggs for agg in found]
        self.threshold_aggs = [agg for found in filter_aggs for agg in found]
        # Those of the projections, then of the filters: the serializer's own collection.
        self.all_aggs = self.selected_aggs + self.threshold_aggs
        self._projection_windows: Optional[list] = None
        self._filter_windows: Optional[list] = None

    def projection_windows(self) -> list:
        if self._projection_windows is None:
            self._projection_windows = [list(_windows(node)) for node in self.projections]
        return self._projection_windows

    def filter_windows(self) -> list:
        if self._filter_windows is None:
            self._filter_windows = [list(_windows(node)) for node in self.filters]
        return self._filter_windows


def _aggregates_of(node: Any, collect: Any) -> list:
    found: list = []
    collect(node, found)
    return found


def _per_aggregates(node: Any, under_choice: bool) -> Iterator[Any]:
    """The grouped aggregates below `node` that stand under an OR or a negation."""
    if node is None or is_literal(node) or is_kind(node, "PropertyReference", "Query", "UnionQuery"):
        return
    if is_kind(node, "AggregateExpression"):
        if under_choice and node.func and field(node, "_per"):
            yield node
        return
    if is_kind(node, "ExistsExpression"):
        # exists(...).per(...) is a correlated test of its own, not a group condition.
        return
    # `figure | 0` is a fallback value, not a choice between conditions.
    choice = under_choice or is_kind(node, "NegatedExpression") or (
        is_exact(node, "Expression") and node.op == "|" and not _is_fallback_value(node.right)
    )
    for child in list(children(node, _WALKED)):
        yield from _per_aggregates(child, choice)


def _is_fallback_value(node: Any) -> bool:
    return is_literal(node) and not isinstance(node, bool)


def _keys_hold_row(projection: Any, keys: list) -> bool:
    """The projection is a key, or a property of an entity that is a key (one value per group)."""
    from tolvin_duckdb.compiler.ast_serializer_query import expressions_equal

    value = projection.expr if is_kind(projection, "AliasedExpression") else projection
    if is_kind(value, "PropertyReference"):
        owner = get_alias(read_stored(value, "concept_ref"))
        if any(is_concept_like(key) and get_alias(key) == owner for key in keys):
            return True
    return any(expressions_equal(value, key) for key in keys)


def _is_private(agg: Any, shape: QueryShape) -> bool:
    """An aggregate over a variable that nothing else in the query reads (other aggregates included) is
    computed apart, once per row of the query around it: it groups nothing."""
    from tolvin_duckdb.compiler.ast_serializer_query import (
        _concept_aliases,
        _OrderedVarSet,
        _variables_of,
        expressions_equal,
        extract_outer_vars,
    )
    from tolvin_duckdb.compiler.utils import extract_variables

    inner = _concept_aliases(_variables_of([agg.arg, *(field(agg, "_filters") or ())]))
    outer = _OrderedVarSet()
    for node in [*shape.projections, *shape.filters]:
        extract_outer_vars(node, agg, outer)
    for other in shape.all_aggs:
        if other is not agg and not expressions_equal(other, agg):
            for node in [other.arg, *(field(other, "_filters") or ())]:
                extract_variables(node, outer)
    return bool(inner - _concept_aliases(outer))


def refuse_per_aggregates_under_or(shape: QueryShape) -> None:
    projections = shape.projections
    for entry in shape.filters:
        for agg in _per_aggregates(entry, False):
            if _is_private(agg, shape):
                continue
            keys = list(field(agg, "_per"))
            totals = all(is_per_less_aggregate_or_literal(p) for p in projections)
            stray = [p for p in projections if not is_grouping_exempt(p) and not _keys_hold_row(p, keys)]
            if totals or stray:
                func = str(agg.func).lower()
                advice = _WINDOW_ADVICE.format(func=func) if func in _WINDOWABLE else ""
                raise ValueError(PER_UNDER_OR_MESSAGE.format(func=func) + advice)


def refuse_aggregates_beside_grouped_top(shape: QueryShape) -> None:
    for entry in shape.filters:
        if not is_kind(entry, "TopExpression") or not field(entry, "grouping"):
            continue
        if any(has_agg(key) for key in field(entry, "sort_keys") or ()):
            # Ranking groups by their own figures: the figures exist before the cut.
            continue
        found = shape.selected_aggs
        if found:
            raise ValueError(GROUPED_TOP_MESSAGE.format(func=str(found[0].func).lower()))


def _windows(node: Any) -> Iterator[Any]:
    """The window nodes below `node` (none is looked for inside a window's own operands)."""
    return outermost_of_kinds(node, _WINDOW_NODES, _WALKED)


def _window_name(node: Any) -> str:
    func = str(read_stored(node, "func", None) or "")
    if is_kind(node, "WindowAggExpression"):
        return func + "_over"
    if is_kind(node, "CumsumExpression"):
        return "cumsum_asc"
    if is_kind(node, "CumulativeExpression"):
        return "cum" + func + "_asc"
    return func


def _reads_rows_only(window: Any) -> bool:
    """None of the window's operands is an aggregate: the window reads row values only."""
    return not any(has_agg(operand) for operand in _window_operands(window))


def refuse_aggregates_beside_window_filter(shape: QueryShape) -> None:
    found = shape.selected_aggs
    if not found:
        return
    for windows in shape.filter_windows():
        for window in filter(_reads_rows_only, windows):
            shared = [a for a in found if not _is_private(a, shape)]
            message = WINDOW_FILTER_MESSAGE if shared else PRIVATE_AGGREGATE_BESIDE_WINDOW_FILTER_MESSAGE
            aggregate = (shared or found)[0]
            raise ValueError(message.format(func=_window_name(window), agg=str(aggregate.func).lower()))


def refuse_window_filter_beside_grouped_top(shape: QueryShape) -> None:
    tops = [f for f in shape.filters if is_kind(f, "TopExpression") and field(f, "grouping")]
    if not tops:
        return
    for entry, windows in zip(shape.filters, shape.filter_windows()):
        if is_kind(entry, "TopExpression"):
            continue
        for window in windows:
            kind = str(read_stored(tops[0], "kind", None) or "top")
            raise ValueError(WINDOW_BESIDE_GROUPED_TOP_MESSAGE.format(func=_window_name(window), kind=kind))


def _window_operands(window: Any) -> list:
    operands = [read_stored(window, "arg", None), *(read_stored(window, "grouping", None) or ())]
    return operands + [getattr(key, "expr", key) for key in read_stored(window, "sort_keys", None) or ()]


def _owner_alias(node: Any) -> Any:
    if is_concept_like(node):
        return get_alias(node)
    if is_kind(node, "PropertyReference"):
        return get_alias(read_stored(node, "concept_ref"))
    return None


def _key_is_grouped(key: Any, grouping: list) -> bool:
    """The query's group keys fix `key`: it is one of them, or belongs to an entity they name (the entity
    itself, or one of its identifying properties)."""
    from tolvin_duckdb.compiler.ast_serializer_query import expressions_equal

    if any(expressions_equal(key, group) for group in grouping):
        return True
    owner = _owner_alias(key)
    if owner is None:
        return False
    for group in grouping:
        if _owner_alias(group) != owner:
            continue
        if is_concept_like(group):
            return True
        concept = read_stored(group, "concept_ref")
        identifying = set(read_stored(concept, "identify_by", None) or ()) | {"id"}
        if read_stored(group, "name") in identifying:
            return True
    return False


def refuse_windows_over_finer_figures(shape: QueryShape, grouping: list) -> None:
    from tolvin_duckdb.compiler.ast_serializer_query import collect_all_aggs

    for windows in [*shape.projection_windows(), *shape.filter_windows()]:
        for window in windows:
            found: list = []
            for operand in _window_operands(window):
                collect_all_aggs(operand, found)
            for aggregate in found:
                loose = [k for k in read_stored(aggregate, "_per", None) or () if not _key_is_grouped(k, grouping)]
                if loose:
                    raise ValueError(
                        WINDOW_OVER_FINER_FIGURE_MESSAGE.format(
                            agg=str(aggregate.func).lower(),
                            func=_window_name(window),
                            keys=", ".join(plain(k) for k in loose),
                        )
                    )


def _row_values(node: Any) -> Iterator[Any]:
    """The properties and entities below `node` outside aggregates: the values it reads row by row."""
    if node is None or is_literal(node) or is_kind(node, "AggregateExpression", "Query", "UnionQuery"):
        return
    if is_kind(node, "PropertyReference") or is_concept_like(node):
        yield node
        return
    for child in list(children(node, _WALKED)):
        yield from _row_values(child)


def refuse_row_windows_on_threshold_groups(shape: QueryShape, grouping: list) -> None:
    """A threshold left grouped (its rows are not totals) makes the query's rows its groups; a window, a top
    filter or a selected value reading a row value that is not a group key then has nothing to read."""
    projections = shape.projections
    thresholds = [a for a in shape.threshold_aggs if a.func and field(a, "_per")]
    if shape.selected_aggs or not thresholds:
        return
    func = str(thresholds[0].func).lower()
    tops = [f for f in shape.filters if is_kind(f, "TopExpression")]
    windows = [window for found in [*shape.filter_windows(), *shape.projection_windows()] for window in found]
    for reader in [*tops, *windows]:
        value = _loose_row_value(reader, grouping)
        if value is None:
            continue
        if is_kind(reader, "TopExpression"):
            kind = str(read_stored(reader, "kind", None) or "top")
            condition = f"{func}_over(...).per(...) > n" if func in _WINDOWABLE else "..."
            raise ValueError(
                TOP_ON_THRESHOLD_GROUPS_MESSAGE.format(
                    agg=func, kind=kind, value=plain(value), condition=condition,
                    per=".per(rows[1])" if read_stored(reader, "grouping", None) else "",
                )
            )
        advice = _THRESHOLD_WINDOW_ADVICE.format(func=func) if func in _WINDOWABLE else ""
        raise ValueError(
            WINDOW_ON_THRESHOLD_GROUPS_MESSAGE.format(agg=func, func=_window_name(reader), value=plain(value))
            + advice
        )
    for projection in projections:
        for value in _row_values(projection):
            if not _key_is_grouped(value, grouping):
                advice = _THRESHOLD_ROW_ADVICE.format(func=func) if func in _WINDOWABLE else ""
                shown = str(read_stored(value, "name", None) or "the entity") if is_concept_like(value) else plain(value)
                raise ValueError(ROW_ON_THRESHOLD_GROUPS_MESSAGE.format(agg=func, value=shown) + advice)


def _loose_row_value(reader: Any, grouping: list) -> Any:
    """The first row value a window or top filter reads (outside aggregates) that the query's groups do
    not fix, or None."""
    for operand in _window_operands(reader):
        if has_agg(operand):
            continue
        for value in _row_values(operand):
            if not _key_is_grouped(value, grouping):
                return value
    return None


def refuse_aggregates_over_windows(shape: QueryShape) -> None:
    for aggregate in shape.all_aggs:
        operands = [read_stored(aggregate, "arg", None), *(read_stored(aggregate, "_filters", None) or ())]
        operands += list(read_stored(aggregate, "_per", None) or ())
        for operand in operands:
            for window in _windows(operand):
                raise ValueError(
                    AGGREGATE_OVER_WINDOW_MESSAGE.format(
                        agg=str(aggregate.func).lower(), func=_window_name(window)
                    )
                )


def refuse_unsound_grouped_shapes(shape: QueryShape) -> None:
    refuse_aggregates_over_windows(shape)
    refuse_per_aggregates_under_or(shape)
    refuse_aggregates_beside_grouped_top(shape)
    refuse_aggregates_beside_window_filter(shape)
    refuse_window_filter_beside_grouped_top(shape)
