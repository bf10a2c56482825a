"""The check of a written solution against the constraints it was solved for.

The solver grounds each constraint itself; this reads the same constraints back
through the ordinary query road, one question per constraint whose rows are its
instances, with the solved values already in the model's columns. A solution
that a question finds violated beyond the solver's tolerance means the two
disagree, and the solve must not be reported as solved.
"""

from __future__ import annotations

import math
from typing import Any

# Solvers accept a violation of about 1e-7 per row; sums of many terms add up.
SOLVER_TOLERANCE = 1e-6

_HOLDS = {
    "<=": lambda d, tol: d <= tol,
    "<": lambda d, tol: d <= tol,
    ">=": lambda d, tol: d >= -tol,
    ">": lambda d, tol: d >= -tol,
    "=": lambda d, tol: abs(d) <= tol,
    "==": lambda d, tol: abs(d) <= tol,
    # != is solved over integer expressions only, which then differ by at least 1.
    "!=": lambda d, tol: abs(d) >= 0.5,
}


def _number(value: Any) -> Any:
    if value is None:
        return None
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    return None if math.isnan(number) else number


def _holds(op: str, left: Any, right: Any) -> bool:
    left, right = _number(left), _number(right)
    if left is None or right is None:
        # An empty group or a missing value: the question has no value to compare,
        # and the solver builds no row for it either.
        return True
    tolerance = SOLVER_TOLERANCE * (1.0 + max(abs(left), abs(right)))
    return _HOLDS[op](left - right, tolerance)


def _question(model: Any, filters: list, projections: list) -> Any:
    """The query whose rows are the instances of a constraint, one column c<i> per projection."""
    from tolvin_duckdb.expression import AliasedExpression

    named = [AliasedExpression(expr, "c" + str(i)) for i, expr in enumerate(projections)]
    return model.where(*filters).select(*named) if filters else model.select(*named)


def _rows(query: Any, width: int) -> list:
    frame = query.to_df()
    columns = ["c" + str(i) for i in range(width)]
    return list(frame[columns].itertuples(index=False, name=None))


def _comparison(expr: Any) -> Any:
    from tolvin_duckdb.expression import Expression

    if isinstance(expr, Expression) and expr.op in _HOLDS:
        return expr
    return None


class _Check:
    """The question of one constraint and the test of each of its rows.

    `comparisons` are the comparisons the test reads, in projection order: one for a plain comparison, the
    condition and then the consequent for an implication."""

    def __init__(self, constraint: Any, query: Any, comparisons: list) -> None:
        self.constraint = constraint
        self.query = query
        self.comparisons = comparisons

    @property
    def width(self) -> int:
        return 2 * len(self.comparisons)

    def violation(self, row: tuple) -> Any:
        """The text of the violation `row` shows, or None when it holds."""
        if len(self.comparisons) == 2:
            condition, consequent = self.comparisons
            c_left, c_right, left, right = row
            if not _holds(condition.op, c_left, c_right):
                return None
        else:
            (consequent,) = self.comparisons
            left, right = row
        if _holds(consequent.op, left, right):
            return None
        return format(consequent, "") + " with " + repr(left) + " " + consequent.op + " " + repr(right)


def _check_of(model: Any, constraint: Any) -> Any:
    """The `_Check` of `constraint`, or None when the query road has no question for its shape."""
    from tolvin_duckdb.expression import Expression

    expr = constraint.constraint_expr
    filters = list(constraint.default_filters or [])
    comparison = _comparison(expr)
    if comparison is not None:
        comparisons = [comparison]
    elif isinstance(expr, Expression) and expr.op == "implies":
        condition, consequent = _comparison(expr.left), _comparison(expr.right)
        if condition is None or consequent is None:
            return None
        comparisons = [condition, consequent]
    else:
        return None
    projections = [side for c in comparisons for side in (c.left, c.right)]
    return _Check(constraint, _question(model, filters, projections), comparisons)


# The one-statement check reads back only the rows whose comparison may fail: those whose sides differ by more
# than this share of the tolerance in the failing direction, or are not finite. The exact test above then decides
# on each row read, so a row it would flag is never left out.
_SUSPECT_SHARE = 0.5
# An implication's row is left out only when its condition fails by more than this many tolerances.
_CLEAR_FAILURE_SHARE = 2.0


def _failing_sql(op: str, left: str, right: str, share: float) -> str:
    """SQL over two finite DOUBLE sides: the comparison fails by more than `share` of its tolerance."""
    tolerance = repr(SOLVER_TOLERANCE * share) + " * (1.0 + greatest(abs(" + left + "), abs(" + right + ")))"
    difference = "(" + left + " - " + right + ")"
    if op in ("<=", "<"):
        return difference + " > " + tolerance
    if op in (">=", ">"):
        return difference + " < -" + tolerance
    if op in ("=", "=="):
        return "abs" + difference + " > " + tolerance
    # != holds from a difference of 0.5 on
    return "abs" + difference + " < " + repr(0.5 + (0.25 if share < 1 else -0.25))


def _finite_sql(left: str, right: str) -> str:
    return "isfinite(" + left + ") AND isfinite(" + right + ")"


def _together_sql(checks: list, statements: list) -> str:
    """One statement over every question: the rows that may violate their constraint, tagged by question."""
    parts = []
    for number, (check, statement) in enumerate(zip(checks, statements)):
        sides = ["TRY_CAST(q.c" + str(i) + " AS DOUBLE)" for i in range(check.width)]
        consequent = check.comparisons[-1]
        left, right = sides[-2], sides[-1]
        # NULL sides hold (the exact test skips them); a side that is not finite is read back.
        suspect = (
            "(" + left + " IS NOT NULL AND " + right + " IS NOT NULL AND (NOT (" + _finite_sql(left, right) + ") OR "
            + _failing_sql(consequent.op, left, right, _SUSPECT_SHARE) + "))"
        )
        if len(check.comparisons) == 2:
            # Rows whose condition clearly fails are skipped by the exact test too.
            condition = check.comparisons[0]
            c_left, c_right = sides[0], sides[1]
            clearly = (
                "coalesce(" + _finite_sql(c_left, c_right) + " AND "
                + _failing_sql(condition.op, c_left, c_right, _CLEAR_FAILURE_SHARE) + ", false)"
            )
            suspect = suspect + " AND NOT " + clearly
        padded = sides + ["NULL::DOUBLE"] * (4 - len(sides))
        parts.append(
            "SELECT " + str(number) + " AS question, " + ", ".join(s + " AS s" + str(i) for i, s in enumerate(padded))
            + " FROM (" + statement + ") AS q WHERE " + suspect
        )
    return " UNION ALL ".join(parts)


def _violations_together(model: Any, checks: list) -> Any:
    """{check index: violation text} for every check, read back in one statement; None when the questions cannot
    all be answered that way (another road, a requirement that fails, a failed statement): each is then asked on
    its own."""
    from tolvin_duckdb.compiler.catalog_sync import catalog_held
    from tolvin_duckdb.locked_fetch import fetch_all, statement_lock_of
    from tolvin_duckdb.query import _check_requirements, _compile_counts, _moved
    from tolvin_duckdb.transactions import refuse_keys_changed_in_transaction

    if not checks:
        return {}
    try:
        with catalog_held(model):
            _check_requirements(model)
            statements = [check.query._plain_road_statement() for check in checks]
            if any(statement is None for statement in statements):
                return None
            with statement_lock_of(model.con):
                before = _compile_counts(model)
                rows = fetch_all(model.con, _together_sql(checks, statements))
                after = _compile_counts(model)
                if _moved(before[1], after[1]):
                    # A compile left a join out on an enforced key: the road's own check before its rows count.
                    refuse_keys_changed_in_transaction(model.con)
    except Exception:
        return None
    found: dict = {}
    for row in rows:
        number = int(row[0])
        if number in found:
            continue
        check = checks[number]
        text = check.violation(tuple(row[1:1 + check.width]))
        if text is not None:
            found[number] = text
    return found


def _unwritten(problem: Any) -> dict:
    """The properties of the variables whose solved values stay out of the model, by property identity."""
    found = {}
    for var in problem.variables:
        prop = getattr(var.prop_ref, "prop_obj", None)
        if not var.populate and prop is not None:
            found[id(prop)] = str(var.base_concept._concept_name) + "." + str(var.prop_ref.name)
    return found


def _reads_unwritten(constraint: Any, unwritten: dict) -> Any:
    """The first variable property without written values that `constraint` reads, or None."""
    from tolvin_duckdb.expression import PropertyReference, walk

    for root in [constraint.constraint_expr, *(constraint.default_filters or [])]:
        for node in walk(root):
            if isinstance(node, PropertyReference) and id(getattr(node, "prop_obj", None)) in unwritten:
                return unwritten[id(node.prop_obj)]
    return None


def check_solution(problem: Any) -> tuple:
    """(violations, unchecked): the constraints the written solution breaks, and those no question could read.

    Each violation is (constraint name, description); each unchecked entry is
    (constraint name, the reason). Constraints the query road has no shape for
    (all-different, special ordered sets) are not read, nor those that read a
    variable solved with populate=False: its column holds other values. The
    questions are asked together in one statement where the query road would
    answer each with one plain statement; otherwise one by one.
    """
    violations: list = []
    unchecked: list = []
    unwritten = _unwritten(problem)
    model = problem.model
    asked: list = []
    for constraint in problem.constraints:
        held_back = _reads_unwritten(constraint, unwritten) if unwritten else None
        if held_back is not None:
            unchecked.append((constraint._concept_name, "it reads " + held_back + ", whose solved values are "
                              "not written back (populate=False)"))
            continue
        try:
            check = _check_of(model, constraint)
        except Exception as error:
            unchecked.append((constraint._concept_name, str(error).strip().splitlines()[0]))
            continue
        if check is not None:
            asked.append(check)
    together = _violations_together(model, asked)
    for number, check in enumerate(asked):
        name = check.constraint._concept_name
        if together is not None:
            found = together.get(number)
        else:
            try:
                found = _first_violation(check)
            except Exception as error:  # a question the compiler cannot answer proves nothing either way
                unchecked.append((name, str(error).strip().splitlines()[0]))
                continue
        if found is not None:
            violations.append((name, found))
    return violations, unchecked


def _first_violation(check: _Check) -> Any:
    for row in _rows(check.query, check.width):
        found = check.violation(row)
        if found is not None:
            return found
    return None
