"""Queries: building them, running them, and the calling thread's active model.

A `Query` records filters and projections and runs nothing until `to_df`,
`to_dict`, `inspect` or `to_sql` is called. A plain run selects from the
engine's `marlo_query_<AST>` table, which the engine compiles while the
statement runs; repeated runs are served from the model's plan cache.

The free DSL functions fall back to the active model of the calling thread, so
each thread keeps its own: a model built in one thread never becomes the
default of another.

Other subsystems (the compile driver, shape splits, rule evaluation) are
imported when a run needs them: several of them import this module. The
compiler is reached only through its driver, `compiler.main`.
"""
from __future__ import annotations

import re
import threading
from collections.abc import Mapping
from typing import Any, Callable, Iterable, Optional

import duckdb
import pandas as pd

from tolvin_duckdb.dsl_validation import (
    reject_multiple_top_filters,
    reject_none,
    reject_sort_key_or_distinct,
    split_top_conjunctions,
)
from tolvin_duckdb.expression import BaseExpression, PropertyReference, _read_plain, register
from tolvin_duckdb.loader_helpers import params_in_utc
from tolvin_duckdb.query_values import host_params
from tolvin_duckdb.locked_fetch import (
    fetch_df,
    fetch_one,
    json_records,
    records_frame,
    statement_lock_of,
)
from tolvin_duckdb.long_chains import balance_long_chains
from tolvin_duckdb.missing_comparisons import refuse_missing_comparisons
from tolvin_duckdb.model_membership import refuse_other_models
from tolvin_duckdb.result_frame import nullable_dtypes
from tolvin_duckdb.sql_scan import mask_quoted
from tolvin_duckdb.transactions import RulesWaitForTransaction, refuse_keys_changed_in_transaction
from tolvin_duckdb.query_postprocess import (
    _CaseChain,
    _needs_python_postprocess,
    _to_case_arm,
    post_process_results,
)

_active_model_local = threading.local()

_PARAMS_MISSING_MESSAGE = "Query has parameters, but no 'params' dict was passed to to_df()."
_INDEXING_MESSAGE = (
    "query results can't be indexed positionally (query[0]) -- give the column a name with "
    ".alias(...) where you select it and reference it by that name, or combine queries with "
    "union()/concat() first (whose own [i] indexing does work)."
)
_CONTRADICTION_SQL = "SELECT marlo_last_compile_was_contradiction()"
_COMPILE_COUNTS_SQL = "SELECT marlo_asserted_key_compile_count(), marlo_left_out_join_count()"
_RULE_FAILURE_ADVICE = (
    "Every concept these rules derive is empty, so any result below this is computed over "
    'underived data. Fix the rule, or set model.rule_evaluation_on_error = "warn" to proceed '
    "anyway."
)


def set_active_model(model: Any) -> None:
    _active_model_local.model = model


def get_active_model() -> Any:
    model = getattr(_active_model_local, "model", None)
    if model is None:
        raise ValueError("No active Model defined. Initialize a Model first.")
    return model


# --- the compiler and the shape splits -----------------------------------------


def _compile_query(query: Any, for_sql_text: bool = False, resting_on_no_key: bool = False) -> str:
    from tolvin_duckdb.compiler.main import compile_query

    return compile_query(query, for_sql_text=for_sql_text, resting_on_no_key=resting_on_no_key)


def _no_rows(result: Any, postprocess: bool) -> bool:
    """Whether a statement's result (see `Query._fetch`) holds no row."""
    if postprocess:
        return isinstance(result, str) and result.strip() == "[]"
    return len(result) == 0


def _drop_internal_columns(df: pd.DataFrame) -> pd.DataFrame:
    drop_cols = [c for c in df.columns if isinstance(c, str) and c.startswith("__")]
    return df.drop(columns=drop_cols) if drop_cols else df


def _split_topk_aggregate(query: Any) -> Any:
    from tolvin_duckdb.query_topk_aggregate_split import split_topk_aggregate_query

    return split_topk_aggregate_query(query)


def _split_topk_distinct(query: Any) -> Any:
    from tolvin_duckdb.query_topk_distinct_split import split_topk_distinct_query

    return split_topk_distinct_query(query)


def _split_topk_distinct_limit(query: Any) -> Any:
    from tolvin_duckdb.query_topk_distinct_limit_split import split_topk_distinct_limit_query

    return split_topk_distinct_limit_query(query)


def _split_independent_aggregates(query: Any) -> Any:
    from tolvin_duckdb.query_independent_aggregate_split import split_independent_scalar_aggregates

    return split_independent_scalar_aggregates(query)


def _split_private_aggregates(query: Any) -> Any:
    from tolvin_duckdb.query_private_aggregate_split import split_private_scalar_aggregates

    return split_private_scalar_aggregates(query)


def _split_multi_ref_aggregate(query: Any, *params: Any) -> Any:
    from tolvin_duckdb.query_aggregate_split import split_multi_ref_aggregate_query

    return split_multi_ref_aggregate_query(query, *params)


def _quote_identifier(name: Any) -> str:
    from tolvin_duckdb.concept_sql_text import sql_text_helpers

    return sql_text_helpers()[0](name)


def _check_requirements(model: Any) -> None:
    check = getattr(model, "check_requirements", None)
    if check is None:
        # A model built before requirements existed checks through the module.
        from tolvin_duckdb.model_requirements import check_requirements

        check_requirements(model)
        return
    check()


# --- locks and the plan cache -------------------------------------------------


def _compile_counts(model: Any) -> tuple[int | None, int | None]:
    """The engine's counts for the model's connection, in one statement: compiles that rested on an asserted
    key, and compiles whose SQL left a join out on an enforced key (either road). None where unreadable."""
    try:
        row = fetch_one(model.con, _COMPILE_COUNTS_SQL)
        return (
            None if row is None or row[0] is None else int(row[0]),
            None if row is None or row[1] is None else int(row[1]),
        )
    except Exception:
        return None, None


def _moved(before: int | None, after: int | None) -> bool:
    # An unreadable count may have moved.
    return before is None or after is None or before != after


def _model_plan_cache(model: Any) -> Any:
    cache = getattr(model, "_plan_cache", None)
    if cache is None:
        from tolvin_duckdb.compiler.main import new_query_plan_cache

        cache = new_query_plan_cache()
        model._plan_cache = cache
    return cache


def _plan_cache_entry(
    query: Any, cache_key: Any, sql: str, rested_on_asserted_key: bool = False, left_out_joins: bool = False
) -> dict:
    cache = _model_plan_cache(query.model)
    if rested_on_asserted_key:
        # A plan shaped by an asserted foreign key depends on the data while the
        # key is the AST: whatever is stored under it is that stale plan.
        cache.pop(cache_key, None)
        return {
            "sql": sql,
            "is_contradiction": getattr(query, "is_contradiction", False),
            "_graph_ctes": getattr(query, "_graph_ctes", None) or {},
            "is_unsolvable": getattr(query, "is_unsolvable", False),
        }
    entry = cache.setdefault(cache_key, {})
    entry["sql"] = sql
    entry["is_contradiction"] = getattr(query, "is_contradiction", False)
    entry["_graph_ctes"] = getattr(query, "_graph_ctes", None) or {}
    entry["is_unsolvable"] = getattr(query, "is_unsolvable", False)
    if left_out_joins:
        # The statement is kept (the engine compiles it afresh per run), but every run checks the keys first.
        entry["left_out_joins"] = True
    else:
        entry.pop("left_out_joins", None)
    # Stored again so the cache charges the entry at its filled size.
    cache[cache_key] = entry
    return entry


def _note_names_by_aliases(entry: dict, aliases: tuple, frame: pd.DataFrame) -> None:
    """Marks the entry with the aliases it was compiled for when its result columns spell any of them (two
    variables' properties of one name, an unnamed aggregate): a query of the same key with other aliases
    would get those names from the entry."""
    if aliases and any(alias in str(column) for column in frame.columns for alias in aliases):
        entry["named_by_aliases"] = aliases
    else:
        entry.pop("named_by_aliases", None)


def _names_fit(entry: dict, aliases: tuple) -> bool:
    named = entry.get("named_by_aliases")
    return named is None or named == aliases


def _schema_in_step(model: Any) -> bool:
    from tolvin_duckdb.compiler.main import catalog_in_step

    return catalog_in_step(model)


# --- parameter search ---------------------------------------------------------


def _holds_parameter(node: Any) -> bool:
    if node is None:
        return False
    if type(node).__name__ == "Parameter":
        return True
    if _holds_parameter(_plain_attr(node, "left")) or _holds_parameter(_plain_attr(node, "right")):
        return True
    if _holds_parameter(_plain_attr(node, "expr")):
        return True
    for element in _plain_attr(node, "exprs") or ():
        if _holds_parameter(element):
            return True
    if _holds_parameter(_plain_attr(node, "arg")):
        return True
    for element in _plain_attr(node, "args") or ():
        items = element if isinstance(element, list) else (element,)
        if any(_holds_parameter(item) for item in items):
            return True
    return False


def _leaf_nodes(query: Any) -> list:
    """The filters and projections of `query`, or of every query a set operation (union, intersect, ...)
    combines."""
    members = _plain_attr(query, "queries")
    if isinstance(members, list):
        return [node for member in members for node in _leaf_nodes(member)]
    return [*(_plain_attr(query, "filters") or ()), *(_plain_attr(query, "projections") or ())]


def refuse_parameters(nodes: Iterable[Any], construct: str) -> None:
    """`construct` (a rule or a requirement) is evaluated apart from every query, so no query's parameter
    values reach it: a Parameter in it would stay the text of its mark and match nothing, without an error."""
    if any(_holds_parameter(node) for node in nodes):
        raise ValueError(
            construct + " cannot hold a Parameter: it is evaluated apart from any query, so no "
            "to_df(params=...) value reaches it. Write the value itself there, or put the Parameter in "
            "the query that reads its results."
        )


def _refuse_parameters_in_rule(filters: list, consequences: tuple) -> None:
    heads = [
        part
        for head in consequences
        for part in (head, _plain_attr(head, "target"), *(_plain_attr(head, "_properties") or {}).values())
    ]
    refuse_parameters([*filters, *heads], "A rule (where(...).define(...))")


def _texts_as_met(query: Any, params: Any) -> Any:
    """`params` with each text value as the operand its parameter is compared with (or stands beside in a
    fallback) reads it: offset text met by a DateTime value becomes its UTC instant (`as_met_by`), as a
    constant in its place would."""
    if not isinstance(params, Mapping) or not any(isinstance(value, str) for value in params.values()):
        return params
    from tolvin_duckdb.compiler.ast_serializer import ORDERINGS, as_met_by
    from tolvin_duckdb.compiler.datetime_operands import VALUE_KEEPING_FUNCTIONS

    met: dict = {}

    def visit(node: Any) -> None:
        if node is None:
            return
        kind = type(node).__name__
        pair = None
        if kind == "PropertyReferenceCall":
            pair = (_plain_attr(node, "prop_ref"), _plain_attr(node, "target"))
        elif kind == "Expression" and _plain_attr(node, "op") in ORDERINGS:
            pair = (_plain_attr(node, "left"), _plain_attr(node, "right"))
        if pair is not None:
            for side, other in (pair, pair[::-1]):
                if type(side).__name__ == "Parameter":
                    met.setdefault(side.name, other)
        elif kind == "LagLeadExpression" and type(_plain_attr(node, "default")).__name__ == "Parameter":
            # A lag's default stands in for a value of its argument.
            met.setdefault(_plain_attr(node, "default").name, _plain_attr(node, "arg"))
        elif kind == "_CaseChain" or (
            kind == "FunctionCallExpression" and str(_plain_attr(node, "func_name")).lower() in VALUE_KEEPING_FUNCTIONS
        ):
            # A parameter giving one of the values of a fallback is read as the fallback's other values are.
            for item in (_plain_attr(node, "arms") or _plain_attr(node, "args") or ()):
                if type(item).__name__ == "Parameter":
                    met.setdefault(item.name, node)
        for element in (_plain_attr(node, "arms") or ()):
            visit(element)
        for name in ("left", "right", "expr", "arg"):
            visit(_plain_attr(node, name))
        for element in (_plain_attr(node, "exprs") or ()):
            visit(element)
        for element in (_plain_attr(node, "args") or ()):
            for item in element if isinstance(element, list) else (element,):
                visit(item)

    for node in _leaf_nodes(query):
        visit(node)
    return {name: as_met_by(value, met[name]) if name in met else value for name, value in params.items()}


_PLAIN_VALUE_TYPES = (str, bytes, int, float, bool, list, tuple, dict)


_CLASS_DEFINES: dict = {}


def _class_defines(cls: type, name: str) -> bool:
    key = (cls, name)
    found = _CLASS_DEFINES.get(key)
    if found is None:
        found = any(name in vars(base) for base in cls.__mro__)
        _CLASS_DEFINES[key] = found
    return found


def _plain_attr(node: Any, name: str) -> Any:
    # Tested on the type: isinstance would also ask a property reference for its
    # __class__ once per listed type, through its Python-level attribute hook.
    cls = type(node)
    if issubclass(cls, _PLAIN_VALUE_TYPES):
        return None
    if issubclass(cls, PropertyReference) and not _class_defines(cls, name):
        # Nothing on the class can answer for `name`: the stored value or nothing,
        # without the failed lookup (and its exception) that most names here cost.
        return object.__getattribute__(node, "__dict__").get(name)
    return _read_plain(node, name)


# --- GROUP BY failure hints ---------------------------------------------------

_WINDOWABLE = ("sum", "min", "avg", "count", "max")
_CHILD_ATTRIBUTES = ("left", "right", "arg", "expr", "value", "_expr")
_MAX_HINT_DEPTH = 12


class _OrderedVarSetLike(list):
    """A list that ignores an element it already holds (by identity)."""

    def add(self, item: Any) -> None:
        if not any(existing is item for existing in self):
            self.append(item)


def _collect_aggregates(node: Any, found: Any, depth: int = 0) -> None:
    if node is None or depth > _MAX_HINT_DEPTH:
        return
    from tolvin_duckdb.aggregate_expression import AggregateExpression

    if isinstance(node, AggregateExpression):
        found.add(node)
    for name in _CHILD_ATTRIBUTES:
        child = _plain_attr(node, name)
        if child is not None and not isinstance(child, (str, bytes, int, float, bool)):
            _collect_aggregates(child, found, depth + 1)


def _aggregates_in(node: Any) -> list:
    """The aggregates inside `node`, each once, in the order met."""
    found = _OrderedVarSetLike()
    _collect_aggregates(node, found)
    return found


def _window_form_hint(query: Any) -> str | None:
    for projection in getattr(query, "projections", None) or []:
        for aggregate in _aggregates_in(projection):
            name = (getattr(aggregate, "func", None) or "").lower()
            if getattr(aggregate, "_per", None) and name in _WINDOWABLE:
                return name + "_over"
    return None


_PARAMETER_MARKER = re.compile(r"\$([A-Za-z_][A-Za-z0-9_]*)")


def _parameter_error(sql: str, params: Any, exc: BaseException) -> Optional[BaseException]:
    """DuckDB's refusal of the values given for a query's parameters, said in the query's terms."""
    if "parameter" not in str(exc).lower():
        return None
    # Only marks outside quotes are parameters: a quoted name or text may spell `$k` too.
    wanted = sorted(set(_PARAMETER_MARKER.findall(mask_quoted(sql))))
    unknown = sorted(str(name) for name in params if name not in wanted)
    missing = [name for name in wanted if name not in params]
    if not unknown and not missing:
        return None
    parts = []
    if unknown:
        parts.append("names " + ", ".join(repr(name) for name in unknown) + ", which the query has no Parameter of")
    if missing:
        parts.append("gives no value for " + ", ".join("Parameter(" + repr(name) + ")" for name in missing))
    return ValueError(
        "to_df(params=...) " + " and ".join(parts) + "; the query's parameters are "
        + (", ".join(repr(name) for name in wanted) or "none") + "."
    )


_GRAPH_OPTION_REFUSAL = re.compile(r"(marlo: graph algorithm \S+ got .*? must be [^\n]*)")


def _query_error(query: Any, exc: BaseException) -> BaseException:
    """The error a failed query raises: the engine's or DuckDB's, made clearer where it can be."""
    # A graph algorithm's option out of range is refused when the engine binds the
    # call; DuckDB frames that as a binder error of its replacement scan.
    refusal = _GRAPH_OPTION_REFUSAL.search(str(exc))
    if refusal is not None:
        return ValueError(refusal.group(1) + " (an option of the graph algorithm call in this query).")
    return _augment_group_by_error(query, exc)


def _augment_group_by_error(query: Any, exc: BaseException) -> BaseException:
    message = str(exc)
    # The database quotes the statement after its refusal: the engine's encoded query, not the user's.
    shown = message.split("\n\nLINE ", 1)[0]
    if "GROUP BY clause cannot contain aggregates" in message:
        hint = _mixed_aggregate_hint(query, shown)
        return _with_text(exc, hint if hint is not None or shown == message else shown)
    if "must appear in the GROUP BY clause" not in message:
        return exc
    from tolvin_duckdb.query_group_by_error import row_against_group_figure_error, ungrouped_member_error

    try:
        clear = ungrouped_member_error(query, message) or row_against_group_figure_error(query, message)
    except Exception:
        # A query this reading cannot follow keeps the database's own refusal.
        clear = None
    if clear is not None:
        return clear
    over = _window_form_hint(query)
    if over is None:
        return exc if shown == message else _with_text(exc, shown)
    message = shown
    base = over[:-5]
    return _with_text(
        exc,
        message
        + "\n\nBoth of those suggestions come from SQL, and neither is what this query means. A "
        "plain aggregate with .per(...) groups the result, so ungrouped columns selected beside "
        "it have nowhere to go. To keep every row AND show its group's value, use the window "
        "form instead:\n    "
        + over + "(...).per(...)   instead of   "
        + base + "(...).per(...)"
        + "\n(GitHub issue 230.)",
    )


def _with_text(exc: BaseException, text: Optional[str]) -> BaseException:
    if text is None:
        return exc
    try:
        return type(exc)(text)
    except Exception:
        # An exception type that cannot be rebuilt from one message keeps its own text.
        return exc


def _mixed_aggregate_hint(query: Any, message: str) -> Optional[str]:
    """DuckDB's refusal of a selected value that holds an aggregate inside a per-row expression
    (x / sum(x)), said in the query's terms; None when no selected value is of that shape."""
    from tolvin_duckdb.aggregate_expression import AggregateExpression

    for projection in getattr(query, "projections", None) or []:
        if isinstance(projection, AggregateExpression):
            continue
        names = [(getattr(aggregate, "func", None) or "").lower() for aggregate in _aggregates_in(projection)]
        if not names:
            continue
        over = next((name + "_over" for name in names if name in _WINDOWABLE), "the window form (sum_over, ...)")
        return (
            message
            + "\n\nThe selected value " + repr(projection) + " puts the aggregate " + names[0]
            + "(...) inside an expression of single rows, which has no group of rows to take it over. "
            "For the aggregate over all rows (or per group, with .per(...)) beside each row, write it "
            "in its window form, " + over + "(...); or select the aggregate on its own."
        )
    return None


# --- set-operation filter fan-out ---------------------------------------------

_NESTED_SET_OPERATION_MESSAGE = (
    "where(...) with a set operation (union()/intersect()/except_()) as a filter, where one of "
    "that set operation's OWN members is itself another set operation (e.g. where(union(qA, "
    "except_(qB, qC)))), is not supported yet -- flatten the nested set operation into its own "
    "top-level query first."
)
_SET_OPERATION_AGGREGATE_MESSAGE = (
    "union()/intersect()/except_() as a .where() filter combined with an aggregate projection is "
    "only supported for a single count()/sum() over a raw primitive column (optionally with "
    ".per()) -- per-branch aggregates of any other shape cannot be soundly recombined across a "
    "set operation. Select raw primitive columns instead, or aggregate after materializing each "
    "branch separately."
)


_ROW_KEY_PREFIX = "__row_key_"


def _build_union_filter_recombination(query: Any, row_keys: bool = False) -> Any:
    """One copy of `query` per member of its first set-operation filter, recombined; or None.

    With `row_keys`, a de-duplicating set operation also compares hidden `__row_key_<i>` columns:
    the identities of the query's own variables, so that it works on the query's rows and not on
    their projected values (two employees of one name are two rows).
    """
    filters = getattr(query, "filters", None) or []
    index = next(
        (i for i, f in enumerate(filters) if type(f).__name__ == "UnionQuery"), None
    )
    if index is None:
        return None
    set_operation = filters[index]
    from tolvin_duckdb.compiler.main import clone_for_rewrite

    keyed = row_keys and set_operation.set_op != "UNION ALL" and _rows_are_not_values(query.projections)
    copies = []
    for member in set_operation.queries:
        if not hasattr(member, "filters"):
            raise NotImplementedError(_NESTED_SET_OPERATION_MESSAGE)
        copy = clone_for_rewrite(query)
        del copy.filters[index]
        if keyed:
            copy.projections = list(copy.projections) + _row_key_projections(copy)
        copy.filters.extend(member.filters)
        copies.append(copy)
    from tolvin_duckdb.union_query import UnionQuery

    return UnionQuery(copies, set_op=set_operation.set_op)


def _recombination_sql_text(query: Any, recombined: Any) -> str:
    """The one statement that answers as the DataFrame road does for a set operation used as a filter."""
    form = _flat_aggregate_form(query.projections)
    if form is not None:
        aggregate, flat = form
        for member in recombined.queries:
            member.projections = flat
        return _recombined_aggregate_sql(aggregate, flat, recombined.to_sql())
    if any(_contains_aggregate(p) for p in query.projections):
        raise NotImplementedError(_SET_OPERATION_AGGREGATE_MESSAGE)
    sql = recombined.to_sql()
    hidden = [
        p.alias_name
        for p in recombined.queries[0].projections
        if str(getattr(p, "alias_name", "")).startswith(_ROW_KEY_PREFIX)
    ]
    if not hidden:
        return sql
    # The set operation compares the rows with their identities; the outer SELECT leaves those out.
    excluded = ", ".join(_quote_identifier(name) for name in hidden)
    return "SELECT * EXCLUDE (" + excluded + ") FROM (" + sql + ") AS " + _quote_identifier("set_rows")


def _rows_are_not_values(projections: list) -> bool:
    # No projections means every column, identity included; distinct() asks for values;
    # aggregates collapse the rows anyway.
    if not projections:
        return False
    return not any(
        type(p).__name__ == "DistinctExpression" or _contains_aggregate(p) for p in projections
    )


def _row_key_projections(copy: Any) -> list:
    """The concept variables of `copy`'s projections and filters, each projected as `__row_key_<i>`."""
    from tolvin_duckdb.compiler.utils import extract_variables, get_alias
    from tolvin_duckdb.concept import Concept, ConceptReference
    from tolvin_duckdb.expression import AliasedExpression

    variables: dict = {}

    class _Sink:
        def add(self, variable: Any) -> None:
            if isinstance(variable, (Concept, ConceptReference)):
                variables.setdefault(get_alias(variable), variable)

    sink = _Sink()
    for node in list(copy.projections) + list(copy.filters):
        extract_variables(node, sink)
    return [AliasedExpression(v, _ROW_KEY_PREFIX + str(i)) for i, v in enumerate(variables.values())]


def _flat_aggregate_form(projections: list) -> tuple[Any, list] | None:
    """(aggregate, grouping variables + aggregated variable) for a recombinable count/sum."""
    if len(projections) != 1 or type(projections[0]).__name__ != "AggregateExpression":
        return None
    aggregate = projections[0]
    if str(getattr(aggregate, "func", "") or "").lower() not in ("count", "sum"):
        return None
    flat = list(getattr(aggregate, "_over", None) or [])
    if aggregate.arg is not None:
        flat.append(aggregate.arg)
    if not flat or any(type(v).__name__ != "PrimitiveReference" for v in flat):
        return None
    return aggregate, flat


def _contains_aggregate(node: Any) -> bool:
    from tolvin_duckdb.compiler.utils import is_aggregate_or_window_shaped

    if is_aggregate_or_window_shaped(node):
        return True
    if hasattr(node, "expr") and _contains_aggregate(node.expr):
        return True
    if hasattr(node, "exprs") and any(_contains_aggregate(e) for e in node.exprs):
        return True
    if hasattr(node, "arg") and _contains_aggregate(node.arg):
        return True
    if hasattr(node, "args"):
        for element in node.args:
            items = element if isinstance(element, list) else [element]
            if any(_contains_aggregate(item) for item in items):
                return True
    if hasattr(node, "left") and _contains_aggregate(node.left):
        return True
    return hasattr(node, "right") and _contains_aggregate(node.right)


def _recombined_aggregate_sql(aggregate: Any, flat: list, set_operation_sql: str) -> str:
    # Variable names come from the caller (`Type.ref(alias)`), so they are quoted.
    value = _quote_identifier(flat[-1].var_name)
    if str(aggregate.func).lower() == "count":
        return "SELECT count(*) AS count_val FROM (" + set_operation_sql + ") AS sub"
    if len(flat) == 1:
        return (
            "SELECT sum(" + value + ") AS " + value + " FROM (" + set_operation_sql + ") AS sub"
        )
    groups = ", ".join(_quote_identifier(v.var_name) for v in flat[:-1])
    return (
        "SELECT " + groups + ", sum(" + value + ") AS " + value + " FROM ("
        + set_operation_sql + ") AS sub GROUP BY " + groups
    )


def _pivot_aggregate(agg_func: Any) -> Callable:
    """The package's public aggregate function of that name; other names are refused."""
    import tolvin_duckdb

    aggregate = getattr(tolvin_duckdb, agg_func, None) if isinstance(agg_func, str) else None
    # Only aggregates: any other public name (a class, a module) would build nonsense.
    from tolvin_duckdb.std.aggregates import PUBLIC_NAMES

    if not callable(aggregate) or agg_func not in PUBLIC_NAMES:
        raise ValueError("Unknown aggregate function " + str(agg_func))
    return aggregate


class _WarmPlan:
    """A plan taken from the plan cache, and the snapshot of the query it was taken for."""

    __slots__ = ("fingerprint", "cache", "generation", "key", "entry", "sql", "postprocess")

    def __init__(
        self, fingerprint: tuple, cache: Any, generation: int, key: Any, entry: dict, sql: str, postprocess: bool
    ) -> None:
        self.fingerprint = fingerprint
        self.cache = cache
        self.generation = generation
        self.key = key
        self.entry = entry
        self.sql = sql
        self.postprocess = postprocess


# --- the query ----------------------------------------------------------------


class Query:
    """Filters and projections over a model, compiled and run only on demand.

    Made by `model.where(...)` and `model.select(...)` and extended by chaining both; nothing is
    compiled until `to_df()`, `to_dict()`, `inspect()` or `to_sql()` is called, and a query can be
    extended and run again. Printing a query shows its filters and columns, never running it.

    Example:

    >>> import tolvin_duckdb as td
    >>> from tolvin_duckdb.std import aggregates as agg
    >>> model = td.Model("orders")
    LOADED MARLO FROM: ...
    >>> Order = model.Concept("Order", identify_by={"no": td.Integer})
    >>> Order.customer = model.Property(f"{Order} is placed by {td.String:customer}")
    >>> Order.total = model.Property(f"{Order} totals {td.Float:total}")
    >>> _ = model.define(*[Order.new(no=n, customer=c, total=t) for n, c, t in [(1, "ann", 10.0), (2, "ann", 5.0), (3, "bob", 7.0)]])
    >>> query = model.where(Order.total > 6).select(Order.customer, agg.sum(Order.total).per(Order.customer).alias("spent"))
    >>> query
    Query(where=[(Order.total > 6)], select=[Order.customer, SUM(Order.total) GROUP BY [Order.customer] AS spent])
    >>> query.to_df().sort_values("customer").to_dict("records")
    [{'customer': 'ann', 'spent': 10.0}, {'customer': 'bob', 'spent': 7.0}]
    """

    def __init__(self, model: Any, filters: Any = None) -> None:
        self.model = model
        if filters:
            reject_none(filters, "where")
            refuse_missing_comparisons(filters)
            reject_sort_key_or_distinct(filters)
            filters = [balance_long_chains(f) for f in split_top_conjunctions(filters)]
            reject_multiple_top_filters(filters)
        self.filters = list(filters) if filters else []
        self.projections: list = []
        model.ref_counter = getattr(model, "ref_counter", 0) + 1
        self.alias = "query_" + str(model.ref_counter)

    # -- building --

    def where(self, *filters: Any) -> "Query":
        """Add conditions (all must hold); returns this query, so calls chain."""
        reject_none(filters, "where")
        refuse_other_models(self.model, filters, "where")
        refuse_missing_comparisons(filters)
        reject_sort_key_or_distinct(filters)
        self.filters.extend(balance_long_chains(f) for f in split_top_conjunctions(filters))
        reject_multiple_top_filters(self.filters)
        return self

    def select(self, *projections: Any) -> "Query":
        """Add result columns: properties, variables, aggregates, each nameable with `.alias(...)`.

        Returns this query. A column is named after its property unless aliased; alias columns
        whose names could clash (the same property of two variables, say).
        """
        reject_none(projections, "select")
        refuse_other_models(self.model, projections, "select")
        refuse_missing_comparisons(projections)
        self.projections.extend(balance_long_chains(p) for p in projections)
        return self

    def cross_join(self) -> "Query":
        self._allow_cross_join = True
        return self

    def pivot(
        self, index: Any, columns: Any, values: Any, column_values: Any, agg_func: str = "sum"
    ) -> "Query":
        index_columns = list(index) if isinstance(index, (list, tuple)) else [index]
        aggregate = _pivot_aggregate(agg_func)
        if isinstance(column_values, dict):
            entries = list(column_values.items())
        else:
            entries = [(value, str(value)) for value in column_values]
        new_projections = list(index_columns)
        for pivot_value, column_name in entries:
            new_projections.append(
                aggregate(values).where(columns == pivot_value).alias(column_name)
            )
        return self.select(*new_projections)

    def rollup(self, *dims: Any) -> "Query":
        self.grouping = list(dims)
        self._is_rollup = True
        return self

    def __or__(self, other: Any) -> _CaseChain:
        return _CaseChain([_to_case_arm(self), _to_case_arm(other)])

    def __ror__(self, other: Any) -> _CaseChain:
        return _CaseChain([_to_case_arm(other), _to_case_arm(self)])

    def __getitem__(self, idx: Any) -> Any:
        raise ValueError(_INDEXING_MESSAGE)

    def __repr__(self) -> str:
        # The shape only: compiling here could settle rules or fill the plan cache.
        from tolvin_duckdb.text_forms import call_text, listing

        fields = vars(self)
        filters, projections = fields.get("filters") or [], fields.get("projections") or []
        return call_text(
            type(self).__name__,
            where=listing(filters) if filters else None,
            select=listing(projections) if projections else None,
        )

    # -- rules and requirements --

    def define(self, *consequences: Any) -> Any:
        """State a rule: wherever this query's filters hold, the consequences (heads) hold too.

        `model.where(x.boss == y).define(x.under(y))`. The heads' relations then hold, beside the
        rows and values stored in them, what their rules derive, computed at every evaluation
        (recursion included) before each query that needs them; a stored value that a rule
        contradicts fails the evaluation. Without filters the heads are written once as facts instead. Rules (and `define_facts` facts) that give one entity two
        different values of a single-valued property make the evaluation fail with an error naming
        the property, the entity's key and two of the values. Returns the model.
        """
        refuse_other_models(self.model, consequences, "define")
        consequences = tuple(balance_long_chains(c) for c in consequences)
        if not self.filters:
            return self._run_raw_define(*consequences)
        from tolvin_duckdb.compiler.datalog_rule import DatalogRule
        from tolvin_duckdb.head_concepts import refuse_foreign_concepts_in_heads
        from tolvin_duckdb.query_define_property import refuse_subtypes_in_reference_heads
        from tolvin_duckdb.rule_bridge_entity import define_bridge_entity_rule
        from tolvin_duckdb.rule_head_bindings import refuse_unbound_head_variables
        from tolvin_duckdb.rule_head_lookups import refuse_lookup_lists_in_heads
        from tolvin_duckdb.valued_links import rule_heads_with_values

        from tolvin_duckdb.rule_head_creations import split_created_ends

        _refuse_parameters_in_rule(self.filters, consequences)
        consequences = rule_heads_with_values(consequences)
        if not consequences:
            return self.model
        refuse_unbound_head_variables(self.filters, consequences)
        refuse_lookup_lists_in_heads(consequences)
        refuse_foreign_concepts_in_heads(self.model, consequences)
        groups = split_created_ends(consequences)
        for group in groups:
            refuse_subtypes_in_reference_heads(group)
        rules = [
            DatalogRule(group, self) for group in groups if not define_bridge_entity_rule(self, group)
        ]
        if not rules:
            return self.model
        self.model.datalog_rules.extend(rules)
        with self.model.rule_only_change():
            self.model.datalog_dirty = True
        return self.model

    def _run_raw_define(self, *consequences: Any) -> Any:
        from tolvin_duckdb.query_define import run_raw_define

        return run_raw_define(self, *consequences)

    def require(self, *conditions: Any, name: str | None = None) -> Any:
        """Register requirements that must hold wherever this query's filters hold.

        `model.where(Item.discontinued == True).require(Item.stock == 0, name="sold_out")`.
        Returns the `RequirementWrapper` (a list of them for several conditions); see
        `Model.require`.
        """
        from tolvin_duckdb.expression import NegatedExpression

        refuse_other_models(self.model, conditions, "require")
        wrappers = []
        for i, condition in enumerate(conditions):
            if name is not None:
                requirement_name = name if len(conditions) == 1 else name + "_" + str(i)
            else:
                from tolvin_duckdb.requirement_report import readable_requirement_name

                requirement_name = readable_requirement_name(self.model, condition, list(self.filters))
            violation = Query(self.model, list(self.filters))
            violation.where(NegatedExpression(condition))
            violation._original_condition = condition
            violation._requirement_source = self
            wrappers.append(self.model.require(requirement_name, violation))
        return wrappers[0] if len(wrappers) == 1 else wrappers

    def recommend_views(self) -> str:
        from tolvin_duckdb.recommendation_engine import recommend

        return recommend(self)

    # -- running --

    def to_df(self, params: dict | None = None) -> pd.DataFrame:
        """Run the query and return its rows as a pandas DataFrame, one column per `select` entry.

        Rules are evaluated and requirements checked first: a violated requirement raises
        `ValueError`. `params` gives values to the query's `Parameter`s by name. Row order is not
        defined unless the query ranks or sorts; internal columns (named "__...") are dropped.
        """
        from tolvin_duckdb.compiler.catalog_sync import catalog_held

        from tolvin_duckdb.compiler.datalog_freshness import evaluated_as_needed

        from tolvin_duckdb.compiler.bound_closure import BoundRoadDeclined

        with catalog_held(self.model):
            try:
                with evaluated_as_needed(self.model, self, bound=params is None):
                    return self._to_df_locked(params)
            except BoundRoadDeclined:
                pass
            with evaluated_as_needed(self.model, self):
                return self._to_df_locked(params)

    def to_dict(self, params: dict | None = None) -> list:
        """The rows of `to_df()` as a list of dictionaries, column name to value."""
        return nullable_dtypes(self.to_df(params)).to_dict(orient="records")

    def inspect(self) -> "Query":
        """Print the rows; control characters in the values are shown as escapes (`\\x1b`)."""
        from tolvin_duckdb.text_forms import terminal_text

        print(terminal_text(self.to_df().to_string(index=False)))
        return self

    def to_sql(self) -> str:
        with statement_lock_of(getattr(self.model, "con", None)):
            return self._to_sql_locked()

    def _to_sql_locked(self) -> str:
        """Returns the compiled SQL query string."""
        recombined = _build_union_filter_recombination(self, row_keys=True)
        if recombined is not None:
            return _recombination_sql_text(self, recombined)
        from tolvin_duckdb.query_aggregate_split_sql import split_multi_ref_aggregate_sql

        text = split_multi_ref_aggregate_sql(self)
        if text is not None:
            return text
        private = _split_private_aggregates(self)
        if private is not None:
            return private.to_sql()
        for split in (_split_topk_aggregate, _split_topk_distinct, _split_topk_distinct_limit):
            rewritten = split(self)
            if rewritten is not None:
                return rewritten.to_sql()
        self._raise_if_unrewritten_topk_distinct_limit()
        return _compile_query(self, for_sql_text=True)

    def _raise_if_unrewritten_topk_distinct_limit(self) -> None:
        from tolvin_duckdb.query_topk_distinct_limit_split import (
            raise_if_unrewritten_topk_distinct_limit,
        )

        raise_if_unrewritten_topk_distinct_limit(self)

    def _to_df_locked(self, params: dict | None = None) -> pd.DataFrame:
        """Compiles the query to SQL, checks requirements, and executes against DuckDB."""
        if params is not None:
            return self._to_df_with_params(_texts_as_met(self, params_in_utc(host_params(params), self.model)))
        bound = self.model.__dict__.get("_bound_rows")
        if bound is not None:
            from tolvin_duckdb.compiler.bound_closure import BoundRoadDeclined

            if bound[0] is not self:
                # Found for another question: this one would read the closures' stale rows.
                raise BoundRoadDeclined("another question")
            return self._run_bound(bound[1])
        warm = self._unchanged_warm_plan()
        if warm is not None:
            served = self._run_warm_plan(warm)
            if served is not None:
                return served
        if any(_holds_parameter(f) for f in self.filters) or any(
            _holds_parameter(p) for p in self.projections
        ):
            raise ValueError(_PARAMS_MISSING_MESSAGE)

        recombined = _build_union_filter_recombination(self, row_keys=True)
        if recombined is not None:
            return self._to_df_union_filter_recombination(recombined, None)
        split_result = self._native_road_split()
        if split_result is not None:
            return split_result

        model = self.model
        from tolvin_duckdb.compiler.datalog_demand import evaluated_for

        with evaluated_for(model, self):
            return self._run_locked(model)

    def _run_bound(self, bound: dict) -> pd.DataFrame:
        """Runs the question's SQL text with each closure table it reads replaced by the rows a search from its
        bound identities found (see compiler.bound_closure); raises BoundRoadDeclined for a question whose road
        is not that one statement."""
        from tolvin_duckdb.compiler.bound_closure import BoundRoadDeclined, substituted

        model = self.model
        if not getattr(model, "use_cpp_compiler", True) or not self._takes_one_statement():
            raise BoundRoadDeclined("not one statement")
        from tolvin_duckdb import identity_keys

        _check_requirements(model)
        sql, values = substituted(_compile_query(self, for_sql_text=True), bound)
        raw = identity_keys._raw_connection(model)
        if raw is None:
            raise BoundRoadDeclined("no connection")
        # A read of stored tables and bound lists alone: the connection's own road (settling, write
        # bookkeeping) has nothing to do for it.
        with statement_lock_of(model.con):
            try:
                frame = fetch_df(raw, sql, values)
            except duckdb.InterruptException:
                raise
            except Exception as exc:
                # The ordinary road asks again, and reports its own failure in its own words.
                raise BoundRoadDeclined(str(exc)) from None
        return self._finish_result(frame, False)

    def _takes_one_statement(self) -> bool:
        """Whether the query runs as one statement of its compiled SQL: no parameters, no set-operation
        recombination, no split into several queries and no rows finished in Python."""
        if any(_holds_parameter(f) for f in self.filters) or any(_holds_parameter(p) for p in self.projections):
            return False
        if _build_union_filter_recombination(self, row_keys=True) is not None:
            return False
        from tolvin_duckdb.query_aggregate_split_sql import split_multi_ref_aggregate_sql

        if split_multi_ref_aggregate_sql(self) is not None:
            return False
        for split in (
            _split_topk_aggregate,
            _split_topk_distinct,
            _split_independent_aggregates,
            _split_private_aggregates,
            _split_topk_distinct_limit,
        ):
            if split(self) is not None:
                return False
        self._raise_if_unrewritten_topk_distinct_limit()
        return not _needs_python_postprocess(self)

    def _plain_road_statement(self) -> Optional[str]:
        """The one statement `_to_df_locked` would run for this query when it takes the plain road: no
        parameters, no set-operation recombination, no split into several queries, no rows finished in Python
        and no rules to evaluate first. None when it would take any other road. A caller that runs the
        statement itself (inside a larger one) checks the requirements first, as the road does."""
        model = self.model
        if not getattr(model, "use_cpp_compiler", True) or getattr(model, "datalog_rules", None):
            return None
        if not self._takes_one_statement():
            return None
        return self._compile_statement()

    def _run_locked(self, model: Any) -> pd.DataFrame:
        """Checks requirements, evaluates the rules and runs the query."""
        _check_requirements(model)
        self._evaluate_rules()

        if not getattr(model, "use_cpp_compiler", True):
            # Run as plain text, with no check of the keys a compile may rest on: it leaves no join out.
            sql = _compile_query(self, resting_on_no_key=True)
            return self._rebuild_from_json(model.exec_sql(sql, raise_on_error=True))

        from tolvin_duckdb.compiler.main import plan_cache_key_and_aliases

        cache_key, aliases = plan_cache_key_and_aliases(self)

        cache = _model_plan_cache(model)
        schema_clean = _schema_in_step(model)
        if not schema_clean:
            cache.clear()
        cache_entry = cache.get(cache_key) if schema_clean else None
        cache_hit = cache_entry is not None and "sql" in cache_entry and _names_fit(cache_entry, aliases)
        counts_before: tuple[int | None, int | None] = (None, None)
        if cache_hit:
            sql = cache_entry["sql"]
            self._take_carried_flags(cache_entry)
        else:
            counts_before = _compile_counts(model)
            sql = self._compile_statement()

        postprocess = _needs_python_postprocess(self)
        # Held from the run to the key check, so no other statement on the connection comes between.
        with statement_lock_of(model.con):
            if cache_hit:
                result = self._run_statement(sql, postprocess, bool(cache_entry.get("left_out_joins")))
            else:
                from tolvin_duckdb.compiler.main import checking_keys, keeping_every_join

                # The first run, too, answers only while the keys it may rest on hold for the tables this
                # connection's names resolve to (see `_run_statement`).
                result = self._run_statement(checking_keys(sql), postprocess)
                cache_entry, left_out = self._record_compile(cache_key, sql, counts_before)
                if left_out and _no_rows(result, postprocess):
                    result = self._run_statement(keeping_every_join(sql), postprocess)
        frame = self._finish_result(result, postprocess)
        if cache_entry is not None:
            if not cache_hit:
                _note_names_by_aliases(cache_entry, aliases, frame)
            self._take_carried_flags(cache_entry)
            self._remember_warm_plan(cache, cache_key, cache_entry, postprocess)
        return frame

    # -- the warm road: a plan remembered on the query while the query is unchanged --

    def _unchanged_warm_plan(self) -> "_WarmPlan | None":
        warm = self.__dict__.get("_warm_plan")
        if warm is None:
            return None
        from tolvin_duckdb.compiler.main import query_fingerprint as fingerprint

        if fingerprint(self) != warm.fingerprint:
            del self.__dict__["_warm_plan"]
            return None
        return warm

    def _run_warm_plan(self, warm: "_WarmPlan") -> pd.DataFrame | None:
        """The remembered plan's result, or None when the model moved since (take the full road)."""
        model = self.model
        _check_requirements(model)
        self._evaluate_rules()
        cache = getattr(model, "_plan_cache", None)
        if (
            not getattr(model, "use_cpp_compiler", True)
            or cache is not warm.cache
            or not _schema_in_step(model)
            or cache.generation != warm.generation
            or cache.get(warm.key) is not warm.entry
            or warm.entry.get("sql") != warm.sql
        ):
            self.__dict__.pop("_warm_plan", None)
            return None
        self._take_carried_flags(warm.entry)
        result = self._run_statement(warm.sql, warm.postprocess, bool(warm.entry.get("left_out_joins")))
        return self._finish_result(result, warm.postprocess)

    def _remember_warm_plan(self, cache: Any, key: Any, entry: dict, postprocess: bool) -> None:
        from tolvin_duckdb.compiler.main import query_fingerprint as fingerprint

        if cache is not getattr(self.model, "_plan_cache", None) or cache.get(key) is not entry:
            self.__dict__.pop("_warm_plan", None)
            return
        snapshot = fingerprint(self)
        if snapshot is None:
            self.__dict__.pop("_warm_plan", None)
            return
        self.__dict__["_warm_plan"] = _WarmPlan(
            snapshot, cache, cache.generation, key, entry, entry["sql"], postprocess
        )

    def _take_carried_flags(self, entry: dict) -> None:
        for name in ("is_contradiction", "_graph_ctes", "is_unsolvable"):
            if name in entry:
                setattr(self, name, entry[name])

    def _run_statement(self, sql: str, postprocess: bool, left_out_joins: bool = False) -> Any:
        """Runs the statement. One whose compile left out joins on enforced keys runs in the form that checks
        those keys inside the statement: rows prove the keys held. An empty answer is checked as the first run
        was (see `_record_compile`) and the statement asked again in the form that keeps every join: the keys
        the engine reads are the committed ones of its own default schema, which need not be the tables this
        connection's names resolve to (a temporary table of the same name, another schema first on the search
        path)."""
        con = self.model.con
        with statement_lock_of(con):
            if left_out_joins:
                from tolvin_duckdb.compiler.main import checking_keys, keeping_every_join

                checked = self._fetch(checking_keys(sql), postprocess)
                if not _no_rows(checked, postprocess):
                    return checked
                sql = keeping_every_join(sql)
                refuse_keys_changed_in_transaction(con)
            return self._fetch(sql, postprocess)

    def _fetch(self, sql: str, postprocess: bool) -> Any:
        """The statement's rows: JSON array text for the rows finished in Python, else a DataFrame."""
        try:
            if postprocess:
                return self.model.exec_sql(sql, raise_on_error=True)
            return fetch_df(self.model.con, sql)
        except Exception as exc:
            raise _query_error(self, exc) from None

    def _finish_result(self, result: Any, postprocess: bool) -> pd.DataFrame:
        if postprocess:
            return self._rebuild_from_json(result)
        return _drop_internal_columns(result)

    # -- pieces of the road --

    def _to_df_with_params(self, params: dict) -> pd.DataFrame:
        recombined = _build_union_filter_recombination(self, row_keys=True)
        if recombined is not None:
            return self._to_df_union_filter_recombination(recombined, params)
        result = _split_multi_ref_aggregate(self, params)
        if result is not None:
            return result
        private = _split_private_aggregates(self)
        if private is not None:
            return private.to_df(params)
        rewritten = _split_topk_aggregate(self)
        if rewritten is not None:
            return rewritten.to_df(params)
        rewritten = _split_topk_distinct(self)
        if rewritten is None:
            rewritten = _split_topk_distinct_limit(self)
        if rewritten is not None:
            sql = rewritten.to_sql()
        else:
            self._raise_if_unrewritten_topk_distinct_limit()
            # Run as plain SQL text, with no check of the keys in the caller's view of the catalog.
            sql = _compile_query(self, resting_on_no_key=True)
        if not isinstance(params, Mapping):
            raise TypeError(
                "to_df(params=...) takes a dict from parameter names to values, got "
                + type(params).__name__ + "."
            )
        try:
            df = fetch_df(self.model.con, sql, params)
        except Exception as exc:
            raise _parameter_error(sql, params, exc) or _query_error(self, exc) from None
        return _drop_internal_columns(df)

    def _native_road_split(self) -> Any:
        result = _split_multi_ref_aggregate(self)
        if result is not None:
            return result
        for split in (
            _split_topk_aggregate,
            _split_topk_distinct,
            _split_independent_aggregates,
            _split_private_aggregates,
            _split_topk_distinct_limit,
        ):
            rewritten = split(self)
            if rewritten is not None:
                return rewritten.to_df()
        self._raise_if_unrewritten_topk_distinct_limit()
        return None

    def _evaluate_rules(self) -> None:
        from tolvin_duckdb.compiler.datalog_compiler import evaluate_datalog_rules

        try:
            evaluate_datalog_rules(self.model, self)
        except RulesWaitForTransaction:
            # Not a failure of the rules, and never only a warning: answering now could be wrong.
            raise
        except Exception as exc:
            if getattr(self.model, "rule_evaluation_on_error", "raise") == "warn":
                print("WARNING: datalog rule evaluation failed: " + str(exc))
                return
            raise RuntimeError(
                "datalog rule evaluation failed: " + str(exc) + "\n" + _RULE_FAILURE_ADVICE
            ) from exc

    def _compile_statement(self) -> str:
        from tolvin_duckdb.compiler.main import compile_statement

        return compile_statement(self)

    def _record_compile(
        self, cache_key: Any, sql: str, counts_before: tuple[int | None, int | None]
    ) -> tuple[dict | None, bool]:
        """The plan-cache entry of the compile that just ran (None when the plan may not be reused), and whether
        its SQL left a join out on an enforced key.

        The engine compiled the statement against the committed catalog. When its SQL left a join out on an
        enforced key, a transaction open on the connection (begun anywhere) may no longer have that key, and the
        rows just read are refused then; the entry remembers it, so later runs check before they run. Otherwise
        the entry keeps the statement's form that never leaves a join out."""
        row = fetch_one(self.model.con, _CONTRADICTION_SQL)
        if row and row[0] is True:
            self.is_contradiction = True
        counts_after = _compile_counts(self.model)
        rested = _moved(counts_before[0], counts_after[0])
        left_out = _moved(counts_before[1], counts_after[1])
        if not left_out:
            from tolvin_duckdb.compiler.main import keeping_every_join

            # Kept unchecked, so a key that appears later must not let a later compile leave a join out.
            sql = keeping_every_join(sql)
        entry = _plan_cache_entry(self, cache_key, sql, rested, left_out)
        if left_out:
            refuse_keys_changed_in_transaction(self.model.con)
        return (None if rested else entry), left_out

    def _rebuild_from_json(self, res_str: str) -> pd.DataFrame:
        processed_records = post_process_results(self, json_records(res_str))
        if not processed_records:
            from tolvin_duckdb.compiler.utils import get_projection_columns

            return records_frame([], columns=get_projection_columns(self))
        return records_frame(processed_records)

    def _to_df_union_filter_recombination(self, uq: Any, params: dict | None) -> pd.DataFrame:
        form = _flat_aggregate_form(self.projections)
        if form is None:
            if any(_contains_aggregate(p) for p in self.projections):
                raise NotImplementedError(_SET_OPERATION_AGGREGATE_MESSAGE)
            return uq.to_df(params)
        aggregate, flat = form
        for member in uq.queries:
            member.projections = flat
        sql = _recombined_aggregate_sql(aggregate, flat, uq.to_sql())
        if params is not None:
            return fetch_df(self.model.con, sql, params)
        return records_frame(json_records(self.model.exec_sql(sql, raise_on_error=True)))


class QueryColumnReference(BaseExpression):
    """One projected column of an embedded query, by position."""

    def __init__(self, query: Query, idx: int) -> None:
        self.query = query
        self.idx = idx

    def __hash__(self) -> int:
        return hash((id(self.query), self.idx))

    def __repr__(self) -> str:
        return "QueryCol(" + str(self.query.alias) + ", " + str(self.idx) + ")"


register(Query=Query)
