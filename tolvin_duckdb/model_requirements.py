"""Requirements of a model: their violation SQL, their registration and their checks.

A requirement is a condition over the model's data, kept as SQL whose rows are
the violations; an empty result means it holds. This module also settles the
model (pending body-less rules and Datalog rules together) before any check,
and defines `RuleResult`, the outcome record that every batch of rules reports.
"""
from __future__ import annotations

import copy
import json
import math
from typing import Any

import duckdb

from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.concept_union_keys import refuse_union_key_collision
from tolvin_duckdb.identity_keys import enforced_primary_keys, identity_is_enforced
from tolvin_duckdb.expression import (
    AliasedExpression,
    Expression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    _read_plain,
    declares_direct_supertype,
)
from tolvin_duckdb.loader_helpers import sql_literal
from tolvin_duckdb.locked_fetch import fetch_all
from tolvin_duckdb.long_chains import balance_long_chains
from tolvin_duckdb.query_values import host_value
from tolvin_duckdb.transactions import RulesWaitForTransaction

_AGGREGATE_OPS = ("sum", "count", "avg", "min", "max")
_MAX_SETTLE_PASSES = 10

_DISCONNECTED_MESSAGE = (
    "Requirement condition references multiple concepts ({names}) purely as bare "
    "aggregate/.per() targets, with no relationship_path traversal and no connecting "
    ".where(...) join ever attached between them. Compiling this as-is would silently join "
    "these concepts with an unscoped CROSS JOIN instead of a real per-group aggregate check, "
    "making this requirement pass or fail incorrectly with no error. Add a .where(<join "
    "condition>) call connecting these concepts before this requirement is checked, e.g. "
    "model.require(sum(X.amount).per(Y) <= 100).where(X.some_fk == Y)."
)


class UnjoinedRequirementError(ValueError):
    """A requirement whose aggregate ranges over concepts that nothing joins."""


class RuleResult:
    """The outcome of applying one rule: the rule, a label, success, and the error object."""

    __slots__ = ("rule", "description", "ok", "error")

    def __init__(self, rule: Any, description: Any, ok: bool, error: Any = None) -> None:
        self.rule = rule
        self.description = description
        self.ok = ok
        self.error = error

    def __repr__(self) -> str:
        if self.ok:
            status = "ok"
        else:
            status = "FAILED: " + type(self.error).__name__ + ": " + str(self.error)
        return "RuleResult(" + repr(self.description) + ", " + status + ")"


# --- services -----------------------------------------------------------------


def _quote_identifier(name: Any) -> str:
    from tolvin_duckdb.concept_sql_text import sql_text_helpers

    return sql_text_helpers()[0](name)


def _query_class() -> Any:
    from tolvin_duckdb.query import Query

    return Query


def _extract_variables(expr: Any, found: Any) -> None:
    from tolvin_duckdb.compiler.utils import extract_variables

    extract_variables(expr, found)


def _is_concept(obj: Any) -> bool:
    from tolvin_duckdb.concept import Concept

    return isinstance(obj, Concept)


def _is_concept_reference(obj: Any) -> bool:
    from tolvin_duckdb.concept_helpers import ConceptReference

    return isinstance(obj, ConceptReference)


class _IdentityList(list):
    """Keeps each object once, by identity: expression nodes answer == with a node."""

    def add(self, item: Any) -> None:
        if not any(existing is item for existing in self):
            self.append(item)


def _evaluation_would_idle(model: Any) -> bool:
    # The same early returns as the evaluator itself: a model without rules is
    # answered from its flags, without loading the evaluator. Plain flag reads, the
    # usual answer (no rules at all) first: this runs in every pass of every settle.
    return (
        not getattr(model, "datalog_rules", None)
        or getattr(model, "_deferring_evaluation", False)
        or not getattr(model, "auto_evaluate_rules", True)
        or getattr(model, "_evaluating_datalog", False)
    )


def _evaluate_datalog_rules(model: Any) -> None:
    # Settling runs before every statement: a model whose evaluation would idle
    # is answered from its flags, without looking the evaluator up.
    if _evaluation_would_idle(model) or not getattr(model, "datalog_dirty", False):
        return
    from tolvin_duckdb.compiler.datalog_compiler import evaluate_datalog_rules

    evaluate_datalog_rules(model)


def _evaluate_datalog_rules_incremental(model: Any, on_error: str) -> list:
    from tolvin_duckdb.compiler.datalog_compiler import evaluate_datalog_rules_incremental

    return list(evaluate_datalog_rules_incremental(model, on_error))


# --- violation SQL --------------------------------------------------------------


def _rewrite_implies(node: Any) -> Any:
    if node is None:
        return None
    if isinstance(node, PropertyReference):
        return node
    inner = _read_plain(node, "expr")
    if inner is not None or _has_own_attribute(node, "expr"):
        rewritten = _rewrite_implies(inner)
        try:
            return type(node)(rewritten)
        except TypeError:
            # A wrapper whose constructor wants more than the inner node (an alias)
            # keeps its other settings.
            clone = copy.copy(node)
            clone.expr = rewritten
            return clone
    if isinstance(node, Expression):
        left = _rewrite_implies(node.left)
        right = _rewrite_implies(node.right)
        if node.op == "implies":
            return Expression(NegatedExpression(left), "|", right)
        return Expression(left, node.op, right)
    if isinstance(node, _query_class()):
        node.filters = [_rewrite_implies(f) for f in node.filters]
        return node
    return node


def _is_query_object(node: Any) -> bool:
    # Asked of the class: a concept or variable would answer an unknown instance
    # attribute by probing the database for a column of that name.
    return callable(getattr(type(node), "to_sql", None)) and hasattr(type(node), "where")


def _has_own_attribute(node: Any, name: str) -> bool:
    fields = getattr(node, "__dict__", None)
    return isinstance(fields, dict) and name in fields


def _has_aggregate(expr: Any) -> bool:
    if isinstance(expr, AggregateExpression):
        return True
    if isinstance(expr, PropertyReference):
        return False
    inner = _read_plain(expr, "expr")
    if inner is not None and _has_aggregate(inner):
        return True
    if isinstance(expr, Expression):
        if isinstance(expr.op, str) and expr.op in _AGGREGATE_OPS:
            return True
        if _has_aggregate(expr.left) or _has_aggregate(expr.right):
            return True
        args = _read_plain(expr, "args")
        if args is not None:
            return any(_has_aggregate(arg) for arg in args)
    return False


def _variables(expr: Any) -> list:
    found = _IdentityList()
    _extract_variables(expr, found)
    return found


def _collect_bindings(exprs: list) -> list:
    """The variables a violation query must bind for `exprs`, each once.

    A query variable (`ref()`) is bound as itself: binding its concept instead
    would leave the condition's own variable free, and the negated condition
    would then ask whether no row at all satisfies it. A reference reached by
    traversal is bound through its path and is not listed.
    """
    bindings = _IdentityList()
    for expr in exprs:
        for variable in _variables(expr):
            if _is_concept_reference(variable):
                if getattr(variable, "relationship_path", None) is None and _is_concept(variable.concept):
                    bindings.add(variable)
            elif _is_concept(variable):
                bindings.add(variable)
    return bindings


_SQL_COMPARISONS = {"=": "=", "==": "=", "!=": "<>", "<": "<", "<=": "<=", ">": ">", ">=": ">="}
_SQL_CONNECTIVES = {"&": "AND", "|": "OR"}


def _literal_sql(value: Any) -> Any:
    """SQL text of a plain Python constant, or None for anything else."""
    if isinstance(value, (bool, int, str)) or (isinstance(value, float) and math.isfinite(value)):
        # The loads' own spelling: a float as the very double it is; an enum member as its value.
        return sql_literal(host_value(value, "a constant in a requirement"))
    return None


class _SelectedValues:
    """The values a grouped check asks its query for, each under a column of its own."""

    def __init__(self) -> None:
        self.projections: list = []

    def column(self, expr: Any) -> str:
        literal = _literal_sql(expr)
        if literal is not None:
            # A constant is no value of the groups: the query would make it a grouping key.
            return literal
        name = "v" + str(len(self.projections))
        self.projections.append(AliasedExpression(expr, name))
        return "sub." + _quote_identifier(name)


def _within_tolerance_sql(left: str, op: str, right: str, tolerance: float) -> str:
    """Whether two numbers meet `op` up to `tolerance` relative to their size; unknown for other values."""
    a, b = "TRY_CAST(" + left + " AS DOUBLE)", "TRY_CAST(" + right + " AS DOUBLE)"
    excess = {"<=": a + " - " + b, "<": a + " - " + b, ">=": b + " - " + a, ">": b + " - " + a,
              "=": "abs(" + a + " - " + b + ")"}[op]
    margin = repr(float(tolerance)) + " * (1 + greatest(abs(" + a + "), abs(" + b + ")))"
    return excess + " <= " + margin


def _truth_sql(node: Any, values: _SelectedValues, tolerance: float = 0.0, holds_side: bool = False) -> str:
    """SQL over the selected columns that is true exactly where `node` is true.

    Connectives and comparisons are spelled over the columns; every operand, and
    any other condition, is a value the query computes per group itself. A NULL
    operand leaves the comparison unknown, which is neither true nor false.
    With a tolerance, a numeric comparison on the side that makes the condition
    hold (`holds_side`, flipped by each NOT) also holds when it misses by no more
    than that share of its operands' size.
    """
    if isinstance(node, NegatedExpression):
        return "(NOT " + _truth_sql(node.expr, values, tolerance, not holds_side) + ")"
    if isinstance(node, Expression) and isinstance(node.op, str):
        if node.op in _SQL_CONNECTIVES:
            return (
                "(" + _truth_sql(node.left, values, tolerance, holds_side) + " "
                + _SQL_CONNECTIVES[node.op] + " "
                + _truth_sql(node.right, values, tolerance, holds_side) + ")"
            )
        if node.op in _SQL_COMPARISONS:
            left, right = values.column(node.left), values.column(node.right)
            op = _SQL_COMPARISONS[node.op]
            exact = "(" + left + " " + op + " " + right + ")"
            if not tolerance or not holds_side or op == "<>":
                return exact
            return "(" + exact + " OR COALESCE(" + _within_tolerance_sql(left, op, right, tolerance) + ", FALSE))"
    return values.column(node)


def _grouped_violation_sql(model: Any, scope: list, violation: Any, tolerance: float = 0.0) -> str:
    """Rows of the groups where `violation` is true, the groups being those of the query `where(*scope)`.

    The question is asked as a query selecting each operand, so every group and
    every per-group value is the one that query answers; a group with no rows
    has no answer and so no violation.
    """
    values = _SelectedValues()
    truth = _truth_sql(violation, values, tolerance)
    query = _query_class()(model, list(scope))
    query.select(*values.projections)
    return "SELECT 1 FROM (" + query.to_sql() + ") sub WHERE " + truth


def _aggregate_filters(expr: Any) -> list:
    """The filters attached to the aggregates in `expr` with `.where(...)`."""
    from tolvin_duckdb.compiler.ast_serializer_query import collect_all_aggs

    aggregates: list = []
    collect_all_aggs(expr, aggregates)
    return [flt for aggregate in aggregates for flt in (_read_plain(aggregate, "_filters") or ())]


def _raise_unless_connected(bare: list, filters: list) -> None:
    """Refuses bare variables that the attached filters do not join into one group (union-find)."""
    parent = {id(variable): id(variable) for variable in bare}

    def _find(identity: int) -> int:
        while parent[identity] != identity:
            parent[identity] = parent[parent[identity]]
            identity = parent[identity]
        return identity

    def _union(a: int, b: int) -> None:
        root_a, root_b = _find(a), _find(b)
        if root_a != root_b:
            parent[root_a] = root_b

    for flt in filters:
        kept: list[int] = []
        for variable in _variables(flt):
            if id(variable) in parent and id(variable) not in kept:
                kept.append(id(variable))
        for other in kept[1:]:
            _union(kept[0], other)

    if len({_find(identity) for identity in parent}) > 1:
        names = ", ".join(str(_concept_name_of(variable)) for variable in bare)
        raise UnjoinedRequirementError(_DISCONNECTED_MESSAGE.format(names=names))


def _concept_name_of(variable: Any) -> Any:
    concept = variable.concept if _is_concept_reference(variable) else variable
    return concept._concept_name


def build_violation_sql(
    model: Any, condition: Any, existing_violation_query: Any = None, tolerance: float = 0.0
) -> tuple:
    """(SQL whose rows are the violations of `condition`, the violation query to store).

    `tolerance` lets a condition over aggregates hold when a numeric comparison
    in it misses by no more than that share of its operands' size: sums of
    floating-point values differ in their last digits with the order they are
    added in. Conditions without aggregates are always checked exactly.
    """
    Query = _query_class()
    condition = _rewrite_implies(condition)
    if isinstance(condition, PropertyReference) or type(condition).__name__ == "PropertyReference":
        condition = PresenceExpression(condition)
    # A call (`E.knows(o)`) is a condition already: the pair is related. Read as a value
    # that must be present, its negation asked whether the call's truth is missing,
    # which it never is, and the requirement held whatever the rows.

    if _is_query_object(condition):
        filters = list(condition.filters)
        aggregate_filters = [f for f in filters if _has_aggregate(f)]
        if not aggregate_filters:
            return condition.to_sql(), condition
        other_filters = [f for f in filters if not _has_aggregate(f)]
        violation = aggregate_filters[0]
        for flt in aggregate_filters[1:]:
            violation = Expression(violation, "|", flt)
        return _grouped_violation_sql(model, other_filters, violation, tolerance), condition

    if _has_aggregate(condition):
        # The filters attached with `RequirementWrapper.where` scope the aggregate's rows, whether they
        # join several bare variables or narrow a single one.
        scope = list(getattr(existing_violation_query, "filters", None) or [])
        if existing_violation_query is not None:
            # Variables reached by traversal are bound through their path; the others are bare, and
            # must be joined by those filters or by the aggregates' own.
            bare = _collect_bindings([condition])
            if len(bare) >= 2:
                _raise_unless_connected(bare, scope + _aggregate_filters(condition))
        return _grouped_violation_sql(model, scope, NegatedExpression(condition), tolerance), Query(model, [])

    if isinstance(existing_violation_query, Query) and existing_violation_query.filters:
        # The stored query holds the negated condition and every filter that
        # `RequirementWrapper.where` narrowed it by since: checking the bare
        # condition again would drop that narrowing.
        return existing_violation_query.to_sql(), existing_violation_query
    # A requirement holds of an entity exactly where a query filtered by the condition
    # keeps it: the violations are the rows the negated condition keeps. A member
    # reached by traversal (`E.knows.age`) ranges inside that negation, as it does
    # in `where(E, not_(...))`: the entity needs one value that satisfies the condition.
    violation_query = Query(model, _collect_bindings([condition]))
    violation_query.where(NegatedExpression(condition))
    return violation_query.to_sql(), violation_query


# --- identity check text and registration ---------------------------------------


def build_identity_constraint_gql(model: Any, concept: Any) -> str:
    """Text of a check for identity values held by more than one row of the concept's table."""
    table = _quote_identifier(concept.table_name)
    keys = list(concept.get_identity_scheme() or {}) or ["id"]
    key_list = ", ".join(_quote_identifier(key) for key in keys)
    clauses: list[str] = []
    if concept.get_identity_includes_type():
        for sub in model.concepts:
            if declares_direct_supertype(sub, concept):
                name = str(sub._concept_name)
                clauses.append("NOT (c1:" + name + ")")
                clauses.append("NOT (c2:" + name + ")")
    text = "SELECT " + key_list + " FROM " + table + " c1"
    if clauses:
        text += " WHERE " + " AND ".join(clauses)
    return text + " GROUP BY " + key_list + " HAVING COUNT(*) > 1"


def require(model: Any, arg1: Any, arg2: Any = None, name: Any = None) -> Any:
    """Register a requirement and return its `RequirementWrapper`."""
    if isinstance(arg1, str):
        condition, requirement_name = arg2, arg1
    else:
        condition = arg1
        requirement_name = name if name else arg2
    _check_requirement(condition, requirement_name)
    written = condition
    condition = balance_long_chains(condition)
    from tolvin_duckdb.missing_comparisons import refuse_missing_comparisons
    from tolvin_duckdb.query import refuse_parameters

    conditions = list(condition.filters) if _is_query_object(condition) else [condition]
    refuse_parameters(conditions, "A requirement")
    refuse_missing_comparisons(conditions)
    if requirement_name is None:
        from tolvin_duckdb.requirement_report import readable_requirement_name

        requirement_name = readable_requirement_name(model, written)

    sql, violation_query = build_violation_sql(model, condition)
    try:
        fetch_all(model.con, "SELECT marlo_register_constraint(?, ?)", [requirement_name, sql])
    except Exception:
        # The full catalog synchronisation registers every stored constraint again.
        pass
    record = (requirement_name, condition, violation_query)
    model._requirements.append(record)
    model.constraints[requirement_name] = sql
    return _requirement_wrapper()(model, record)


def _check_requirement(condition: Any, requirement_name: Any) -> None:
    # A missing condition or a plain value would be compiled into an empty or
    # meaningless check; a name of another type would not match the stored one.
    if condition is None or isinstance(condition, (bool, int, float, str, bytes)):
        raise TypeError(
            "require() takes a condition such as Person.age >= 0 (optionally with a name); got "
            + repr(condition)[:80] + " (" + type(condition).__name__ + ")."
        )
    if requirement_name is not None and not isinstance(requirement_name, str):
        raise TypeError(
            "require(name=...) takes a text naming the requirement; got " + repr(requirement_name)[:80]
            + " (" + type(requirement_name).__name__ + ")."
        )


def _requirement_wrapper() -> Any:
    from tolvin_duckdb.model_helpers import RequirementWrapper

    return RequirementWrapper


# --- settling ---------------------------------------------------------------------


def _flush_pending(model: Any, *on_error: str) -> Any:
    flush = getattr(model, "flush_pending_rules", None)
    if flush is None:
        from tolvin_duckdb.model_rules import flush_pending_rules as module_flush

        return module_flush(model, *on_error)
    return flush(*on_error)


def _flush_pending_facts(model: Any, *on_error: str) -> Any:
    if not getattr(model, "_pending_rules", None):
        return None if not on_error or on_error[0] == "raise" else []
    from tolvin_duckdb.model_rules import flush_pending_facts

    try:
        return flush_pending_facts(model, *on_error)
    finally:
        # Facts written before a failing one (which is dropped) still need the rules evaluated again.
        if getattr(model, "datalog_rules", None):
            model.datalog_dirty = True


def flush_and_evaluate(model: Any, on_error: str = "raise") -> Any:
    """Alternate Datalog evaluation and pending body-less rules until both are settled.

    Queued facts go first, so that the first evaluation already sees them.
    """
    if getattr(model, "_deferring_evaluation", False):
        return None if on_error == "raise" else []
    if on_error == "raise":
        _flush_pending_facts(model)
        for _ in range(_MAX_SETTLE_PASSES):
            was_dirty = getattr(model, "datalog_dirty", False)
            had_pending = bool(getattr(model, "_pending_rules", None))
            if not was_dirty and not had_pending:
                break
            if was_dirty:
                try:
                    _evaluate_datalog_rules(model)
                except RulesWaitForTransaction:
                    raise
                except Exception as exc:
                    if isinstance(exc, duckdb.InterruptException):
                        # An interrupted evaluation is the same event as any other interrupted statement.
                        raise
                    raise ValueError(str(exc)) from exc
            if had_pending:
                try:
                    _flush_pending(model)
                finally:
                    if getattr(model, "datalog_rules", None):
                        model.datalog_dirty = True
        return None

    results: dict[int, RuleResult] = {}
    evaluated_with_nothing_pending = False

    def record(batch: Any) -> None:
        # A dict keeps a key's first place when its value is replaced: a rule
        # tried again is listed where it was first tried, with its latest outcome.
        for result in batch or []:
            results[id(result.rule)] = result

    record(_flush_pending_facts(model, on_error))
    for _ in range(_MAX_SETTLE_PASSES):
        was_dirty = getattr(model, "datalog_dirty", False)
        had_pending = bool(getattr(model, "_pending_rules", None))
        if not was_dirty and not had_pending:
            break
        if was_dirty:
            if not had_pending and evaluated_with_nothing_pending:
                break
            record(_evaluate_datalog_rules_incremental(model, on_error))
            evaluated_with_nothing_pending = not had_pending
        if had_pending:
            record(_flush_pending(model, on_error))
            if getattr(model, "datalog_rules", None):
                model.datalog_dirty = True
            evaluated_with_nothing_pending = False
    return list(results.values())


def _settle(model: Any) -> None:
    settle = getattr(model, "flush_and_evaluate", None)
    if settle is None:
        flush_and_evaluate(model)
    else:
        settle()


# --- checks ------------------------------------------------------------------------


def _has_rows(model: Any, sql: str) -> bool:
    exec_sql = getattr(model, "exec_sql", None)
    if exec_sql is not None:
        # The JSON runner reads the text as a subquery first, which a statement
        # terminator would turn into a failed statement on every check.
        text = sql.rstrip().rstrip(";") if isinstance(sql, str) else sql
        return len(json.loads(exec_sql(text, raise_on_error=True))) > 0
    # A model without the JSON runner counts the rows itself.
    return len(fetch_all(model.con, sql)) > 0


_NOT_LOOKED_UP = object()


def _enforced_primary_keys(model: Any) -> Any:
    con = getattr(model, "con", None)
    statement_lock = getattr(con, "statement_lock", None) if con is not None else None
    if not callable(statement_lock):
        return None
    # The proof and the statements it stands for must see one catalog state.
    with statement_lock():
        return enforced_primary_keys(model)


def check_requirements(model: Any) -> None:
    """Settle the model, then raise ValueError at the first duplicate identity or violated requirement.

    The requirement's message names up to five of the entities that break it, by their keys, and
    how many there are.
    """
    if getattr(model, "_bypass_requirements", False):
        _settle(model)
        return None
    _settle(model)

    proof: Any = _NOT_LOOKED_UP
    for concept in model.concepts:
        # Read off the instance: a concept answers any other "_" name by raising (and formatting) AttributeError.
        if vars(concept).get("_is_concept_union", False):
            refuse_union_key_collision(model, concept)
            continue
        if not getattr(concept, "_synced", True):
            continue
        scheme = concept.get_identity_scheme()
        if not scheme:
            continue
        if proof is _NOT_LOOKED_UP:
            proof = _enforced_primary_keys(model)
        if identity_is_enforced(proof, concept.table_name, scheme):
            # The table's primary key is exactly these columns: the database
            # already refuses duplicate (and NULL) identities, so the
            # statement below could only come back empty.
            continue
        key_list = ", ".join(_quote_identifier(key) for key in scheme)
        sql = (
            "SELECT " + key_list + " FROM " + _quote_identifier(concept.table_name)
            + " GROUP BY " + key_list + " HAVING COUNT(*) > 1;"
        )
        if _has_rows(model, sql):
            raise ValueError(
                "Identity uniqueness violation for concept '" + str(concept._concept_name) + "'"
            )

    for record in list(model.requirements):
        if _has_rows(model, requirement_violation_sql(model, record)):
            from tolvin_duckdb.requirement_report import violation_message

            raise ValueError(violation_message(model, record))
    return None


def requirement_violation_sql(model: Any, record: tuple, tolerance: float = 0.0) -> Any:
    """The SQL whose rows are the violations of a stored requirement (name, condition, violation query).

    The check is compiled from the condition and the filters that narrowed it, so it
    never rests on SQL stored before the model or the requirement changed.
    """
    name, condition, violation_query = record
    if condition is None:
        # Nothing to compile: the stored SQL is run as it stands.
        return model.constraints.get(name)
    return _violation_sql(model, name, condition, violation_query, tolerance)


def _violation_sql(model: Any, name: Any, condition: Any, violation_query: Any, tolerance: float) -> Any:
    """The SQL of a requirement's check, compiled again only when the model or the requirement changed.

    The compile takes the requirement's own constraint out of the native catalog, which
    marks the schema dirty twice: doing that on every check made every query of a model
    with requirements synchronise the catalog and compile anew.
    """
    from tolvin_duckdb.compiler.main import _asserted_key_compile_count
    from tolvin_duckdb.compiler.query_fingerprint import fingerprint

    remembered = model.__dict__.setdefault("_violation_sql", {})
    shape = (fingerprint(condition), fingerprint(violation_query), tolerance)
    known = remembered.get(name)
    if known is not None and None not in shape and known[0] == _schema_version(model) and known[1] == shape:
        return known[2]
    remembered.pop(name, None)
    count_before = _asserted_key_compile_count(model)
    # Its own constraint stays out of the native catalog while its check compiles.
    missing = object()
    stored = model.constraints.pop(name, missing)
    try:
        sql = build_violation_sql(model, condition, violation_query, tolerance)[0]
    finally:
        if stored is not missing:
            model.constraints[name] = stored
    # SQL that left a join out on a key is not kept, as the compile road keeps none either.
    if None not in shape and count_before is not None and _asserted_key_compile_count(model) == count_before:
        remembered[name] = (_schema_version(model), shape, sql)
    return sql


def _schema_version(model: Any) -> Any:
    return model.__dict__.get("_schema_version", 0)
