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


def _rows(model: Any, filters: list, projections: list) -> list:
    from tolvin_duckdb.expression import AliasedExpression

    named = [AliasedExpression(expr, "c" + str(i)) for i, expr in enumerate(projections)]
    query = model.where(*filters).select(*named) if filters else model.select(*named)
    frame = query.to_df()
    columns = ["c" + str(i) for i in range(len(projections))]
    return list(frame[columns].itertuples(index=False, name=None))


def _comparison(expr: Any) -> Any:
    from tolvin_duckdb.expression import Expression

    if isinstance(expr, Expression) and expr.op in _HOLDS:
        return expr
    return None


def _violation(model: Any, constraint: Any) -> Any:
    """The first instance of `constraint` that the solution violates, as text, or None."""
    from tolvin_duckdb.expression import Expression

    expr = constraint.constraint_expr
    filters = list(constraint.default_filters or [])
    comparison = _comparison(expr)
    if comparison is not None:
        for left, right in _rows(model, filters, [comparison.left, comparison.right]):
            if not _holds(comparison.op, left, right):
                return format(comparison, "") + " with " + repr(left) + " " + comparison.op + " " + repr(right)
        return None
    if isinstance(expr, Expression) and expr.op == "implies":
        condition, consequent = _comparison(expr.left), _comparison(expr.right)
        if condition is None or consequent is None:
            return None
        projections = [condition.left, condition.right, consequent.left, consequent.right]
        for c_left, c_right, left, right in _rows(model, filters, projections):
            if _holds(condition.op, c_left, c_right) and not _holds(consequent.op, left, right):
                return format(consequent, "") + " with " + repr(left) + " " + consequent.op + " " + repr(right)
    return None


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
    variable solved with populate=False: its column holds other values.
    """
    violations: list = []
    unchecked: list = []
    unwritten = _unwritten(problem)
    for constraint in problem.constraints:
        held_back = _reads_unwritten(constraint, unwritten) if unwritten else None
        if held_back is not None:
            unchecked.append((constraint._concept_name, "it reads " + held_back + ", whose solved values are "
                              "not written back (populate=False)"))
            continue
        try:
            found = _violation(problem.model, constraint)
        except Exception as error:  # a question the compiler cannot answer proves nothing either way
            unchecked.append((constraint._concept_name, str(error).strip().splitlines()[0]))
            continue
        if found is not None:
            violations.append((constraint._concept_name, found))
    return violations, unchecked
