"""The solve of a problem: checks, the engine's solver call, the solve record and write-back.

`compile_prescriptive_problem` is the single road from a `Problem` to a solution:
requirements and problem shape are checked, the problem text goes to the engine's
`marlo_solve_prescriptive` with bound parameters, its rows (read by position)
become a `ProblemSolveInfo`, and solution 0 is written back into the model.
"""

from __future__ import annotations

import warnings
from typing import Any, Iterator

from tolvin_duckdb.loader_helpers import quote_identifier, sql_string_literal
from tolvin_duckdb.locked_fetch import fetch_all, statement_lock_of
from tolvin_duckdb.reasoners.committed_reads import first_uncommitted_read, refusal
from tolvin_duckdb.transactions import caller_holds_transaction
from tolvin_duckdb.reasoners.prescriptive.prescriptive_check import check_solution
from tolvin_duckdb.reasoners.prescriptive.prescriptive_result import ProblemSolveInfo
from tolvin_duckdb.reasoners.prescriptive.prescriptive_writers import (
    LATER_ALIAS, forget_write, not_written_since, record_write,
)

# The problem text is built in its own module; it is reachable from here because
# this is the module every solve goes through.
from tolvin_duckdb.reasoners.prescriptive.prescriptive_serializer import (  # noqa: F401
    collect_concept_references,
    serialize_prescriptive_problem,
)

_SOLVE_COLUMNS = (
    "SELECT element_type, name, key, value, in_conflict, status, reduced_cost, basis_status, sol_index"
)
SOLVE_SQL = _SOLVE_COLUMNS + " FROM marlo_solve_prescriptive(?, ?, ?)"
SOLVE_SQL_WITH_TIME_LIMIT = _SOLVE_COLUMNS + " FROM marlo_solve_prescriptive(?, ?, ?, time_limit_sec => ?)"
# While the setting marlo_solve_polling is on, the engine hands back a row of this element_type
# now and then as it solves, so that an interrupt of the statement (con.interrupt(), Ctrl-C) stops
# the solve. The package turns it on for its own solve statement alone and drops those rows; any
# other statement on the connection gets the function's own rows only.
PENDING_ELEMENT_TYPE = "__pending"
_POLLING_ON = "SET marlo_solve_polling = true"
_POLLING_OFF = "RESET marlo_solve_polling"

_COMPARISON_OPS = ("<=", ">=", "=", "==", "!=", "<", ">")
_EQUALITY_OPS = ("=", "==")
_SOLVER_ERROR_TEXT = "Solver error or model error"
# A written cell may differ from its solved value by a solver's rounding noise, relative to the value.
_SOLVED_VALUE_TOLERANCE = 1e-6

# The name under which a variable's domain keys are registered while the values left outside it are cleared.
_DOMAIN_VIEW = "marlo_domain_keys"
# Each line of a write-back UPDATE starts on a fresh line indented like this.
_LINE = "\n" + " " * 20


# ---------------------------------------------------------------------------
# Validation
# ---------------------------------------------------------------------------


def _validate_constraints(constraints: Any) -> None:
    """Refuse the first constraint whose expression has no shape the solver accepts."""
    from tolvin_duckdb.aggregate_expression import AggregateExpression
    from tolvin_duckdb.expression import Expression, FunctionCallExpression

    for constraint in constraints:
        expr = constraint.constraint_expr
        if isinstance(expr, AggregateExpression) and expr.func == "ALL_DIFFERENT":
            continue
        if isinstance(expr, FunctionCallExpression) and expr.func_name in ("sos1", "sos2"):
            if len(expr.args) != 1:
                raise ValueError("special_ordered_set_type_1/2() requires exactly one variable argument")
            continue
        if not isinstance(expr, Expression):
            raise TypeError("Constraint must be an expression")
        if expr.op == "implies":
            left, right = expr.left, expr.right
            if not (isinstance(left, Expression) and left.op in _EQUALITY_OPS):
                raise ValueError("implies() antecedent must be a binary comparison (e.g. x == 1)")
            if not (isinstance(right, Expression) and right.op in _COMPARISON_OPS):
                raise ValueError(
                    "implies() consequent must be a comparison constraint (<=, >=, ==, !=, <, >)"
                )
            continue
        if expr.op not in _COMPARISON_OPS:
            raise TypeError("Constraint must be a comparison expression (<=, >=, ==, !=, <, >)")


def _validate_variables(variables: Any) -> list:
    """Refuse the first variable whose conditions select no row of its concept.

    Returns each variable's domain: a frame of the identity values of its rows, in the variables' order.
    """
    from tolvin_duckdb.compiler.utils import read_stored

    domains = []
    for var in variables:
        base = var.base_concept
        # The rows are named through the reference the variable was declared on, which
        # is the one its where= filters use.
        holder = read_stored(var.prop_ref, "concept_ref") if var.prop_ref is not None else None
        holder = base if holder is None else holder
        scheme = base.get_identity_scheme()
        columns = [getattr(holder, field) for field in scheme] if scheme else [holder.id]
        query = base.model.select(*columns)
        if var.where:
            query = query.where(*var.where)
        domain = query.to_df()
        if len(domain) == 0:
            raise ValueError(
                "Problem has 0 variable instances for variable on " + str(base._concept_name)
                + ". Make sure your where= filters match active data."
            )
        domains.append(domain)
    return domains


def _decided_properties(problem: Any) -> dict:
    """The properties whose values `problem` decides, by identity, with the names an error uses."""
    decided = {}
    for var in problem.variables:
        prop = getattr(var.prop_ref, "prop_obj", None)
        if prop is not None:
            decided[id(prop)] = str(var.base_concept._concept_name) + "." + str(var.prop_ref.name)
    for prop in getattr(problem, "_weighted_binary_var_props", ()):
        decided[id(prop)] = str(getattr(prop, "name", prop))
    return decided


def _conditions(problem: Any) -> Iterator[tuple]:
    """(where it stands, condition) for each filter and grouping item of the constraints and the objective."""
    from tolvin_duckdb.aggregate_expression import AggregateExpression
    from tolvin_duckdb.expression import walk

    roots = [("constraint " + str(c._concept_name), c.constraint_expr, c.default_filters) for c in problem.constraints]
    roots += [("the objective", o.objective_expr, None) for o in problem.objectives]
    for place, expr, filters in roots:
        for condition in filters or ():
            yield place, condition
        for node in walk(expr):
            if isinstance(node, AggregateExpression):
                for condition in list(node._filters or ()) + list(node._per or ()):
                    yield place, condition


def _refuse_conditions_on_decided_values(problem: Any) -> None:
    """Refuse a filter or grouping of a constraint or the objective that reads a decided value.

    The solver evaluates conditions over the stored data, before anything is decided: a condition on a
    decided value would select rows by whatever the column holds now, and the solve would answer
    another problem than the one stated.
    """
    from tolvin_duckdb.expression import PropertyReference, walk

    decided = _decided_properties(problem)
    if not decided:
        return
    for place, condition in _conditions(problem):
        for node in walk(condition):
            prop = getattr(node, "prop_obj", None) if isinstance(node, PropertyReference) else None
            if prop is not None and id(prop) in decided:
                raise ValueError(
                    "The condition " + format(condition, "") + " of " + place + " reads " + decided[id(prop)]
                    + ", a value this problem decides. Filters and groupings are read from the stored data "
                    "before the solve, not decided with it. State a condition on a decided value as a "
                    "constraint with implies(...) (for example over an extra variable that the objective "
                    "or the constraint then sums)."
                )


# ---------------------------------------------------------------------------
# Solve road
# ---------------------------------------------------------------------------


def _solution_limit(options: dict) -> int:
    limit = options.get("solution_limit", 1)
    if not limit:
        limit = 1
    limit = int(limit)
    if limit < 1:
        raise ValueError("solution_limit must be >= 1, got " + str(limit))
    return limit


def _time_limit(options: dict) -> Any:
    seconds = options.get("time_limit_sec")
    if seconds is None:
        return None
    seconds = float(seconds)
    # Written as a negated test so that NaN is refused too.
    if not seconds > 0.0:
        raise ValueError("time_limit_sec must be a positive number of seconds, got " + str(seconds))
    return seconds


class _SolverRows:
    """What the solver's rows say, gathered in one pass in row order."""

    def __init__(self) -> None:
        self.status = "ERROR"
        self.objective_value: Any = None
        self.conflict = False
        self.relative_gap: Any = None
        self.solve_time: Any = 0.0
        self.variable_rows: dict = {}
        self.reduced_costs: dict = {}
        self.basis_statuses: dict = {}
        self.constraint_rows: dict = {}
        self.sol_indices: set = set()
        self.rows: list = []
        # Rows per (element_type, name), of solution 0 for a variable: more rows than keys means a key came twice.
        self.row_counts: dict = {}

    def read(self, rows: Any) -> "_SolverRows":
        self.rows = rows
        for row in rows:
            element_type, name, key, value, in_conflict, status, reduced_cost, basis_status, sol_index = (
                row[0], row[1], row[2], row[3], row[4], row[5], row[6], row[7], row[8]
            )
            self.status = status
            if element_type == "status":
                self.conflict = in_conflict == 1
                self.objective_value = value
            elif element_type == "mip_gap":
                self.relative_gap = value
            elif element_type == "solve_time":
                self.solve_time = value
            elif element_type == "variable":
                self.variable_rows.setdefault(name, []).append((sol_index, key, value))
                self.sol_indices.add(sol_index)
                if sol_index == 0:
                    self.row_counts[("variable", name)] = self.row_counts.get(("variable", name), 0) + 1
                    self.reduced_costs.setdefault(name, {})[key] = reduced_cost
                    self.basis_statuses.setdefault(name, {})[key] = basis_status
            elif element_type == "constraint":
                self.constraint_rows.setdefault(name, {})[key] = (in_conflict, value)
                self.row_counts[("constraint", name)] = self.row_counts.get(("constraint", name), 0) + 1
        return self

    def key_came_twice(self, element_type: str, name: Any) -> bool:
        keyed = self.reduced_costs if element_type == "variable" else self.constraint_rows
        return self.row_counts.get((element_type, name), 0) > len(keyed.get(name, ()))

    @property
    def solved(self) -> bool:
        if self.status in ("OPTIMAL", "SOLUTION_LIMIT"):
            return True
        # A time-limited solve counts only when it found an incumbent.
        return self.status == "TIME_LIMIT" and bool(self.variable_rows)

    def solve_info(self, sensitivity: Any) -> ProblemSolveInfo:
        solved = self.solved
        return ProblemSolveInfo(
            termination_status=self.status,
            objective_value=self.objective_value if solved else None,
            error=_SOLVER_ERROR_TEXT if self.status == "ERROR" else None,
            conflict=self.conflict,
            conflict_status="CONFLICT_FOUND" if self.conflict else "NO_CONFLICT_EXISTS",
            num_points=len(self.sol_indices) if self.sol_indices else None,
            sensitivity=sensitivity,
            relative_gap=self.relative_gap if solved else None,
            solve_time_sec=self.solve_time,
        )


def compile_prescriptive_problem(problem: Any, **options: Any) -> None:
    """Solve `problem` with the engine's solver and write solution 0 back into the model."""
    model = problem.model
    model.check_requirements()
    _validate_constraints(problem.constraints)
    domains = _validate_variables(problem.variables)
    _refuse_conditions_on_decided_values(problem)

    solution_limit = _solution_limit(options)
    time_limit = _time_limit(options)
    conflict = bool(options.get("conflict", False))
    sensitivity = options.get("sensitivity", False)

    problem_text = serialize_prescriptive_problem(problem)
    con = model.con
    _clear_values_left_behind(problem, domains)
    if time_limit is None:
        sql, params = SOLVE_SQL, (problem_text, conflict, solution_limit)
    else:
        sql, params = SOLVE_SQL_WITH_TIME_LIMIT, (problem_text, conflict, solution_limit, time_limit)
    subject = _problem_subject(problem)
    from tolvin_duckdb.compiler.catalog_sync import catalog_held, sync_catalog_to_cpp

    # The solver compiles the problem against the engine's catalog, which another model on the database may
    # have resynchronised with its own schema since the requirements check: synchronised again, and held
    # until the solve is read.
    with catalog_held(model):
        sync_catalog_to_cpp(model)
        rows = [
            row for row in _polled_solve_rows(con, sql, params, subject) if row[0] != PENDING_ELEMENT_TYPE
        ]

    result = _SolverRows().read(rows)
    problem._solve_info = result.solve_info(sensitivity)
    _write_back(problem, result)
    if result.solved:
        _check_written_solution(problem, result, sensitivity)


def _problem_subject(problem: Any) -> str:
    """The problem as an error names it: by the properties it solves for."""
    names = []
    for var in problem.variables:
        prop_name = getattr(var.prop_ref, "name", None)
        names.append(str(var.base_concept._concept_name) + ("." + str(prop_name) if prop_name else ""))
    return "The problem solving for " + (", ".join(names) or "no variables")


def _check_committed_reads(con: Any, problem_text: str, subject: str) -> None:
    """Refuse the solve when the open transaction on `con` sees the rows its grounding reads otherwise than
    the committed data the engine grounds from. Outside an explicit transaction: the probe alone."""
    raw = getattr(con, "_con", con)
    try:
        if not caller_holds_transaction(raw):
            return
        read_sql = raw.execute("SELECT marlo_solve_read_sql(?)", [problem_text]).fetchone()[0]
    except Exception:
        # An aborted transaction, or a problem the engine cannot ground: the solve reports it itself.
        return
    differing = first_uncommitted_read(raw, [(read_sql, 'hash("part", "row_hash")', subject)])
    if differing is not None:
        raise refusal(
            differing + ": the rows its grounding reads",
            "The solver grounds a problem from",
            "solving",
            "solve outside the transaction",
        )


def _polled_solve_rows(con: Any, sql: str, params: tuple[Any, ...], subject: str) -> list[Any]:
    """The rows of the solve statement, run with polling on (pending rows included).

    The lock keeps another thread's statement from running while the setting is on."""
    with statement_lock_of(con):
        # The engine grounds the problem from committed data.
        _check_committed_reads(con, params[0], subject)
        con.execute(_POLLING_ON)
        try:
            return fetch_all(con, sql, params)
        finally:
            try:
                con.execute(_POLLING_OFF)
            except Exception:
                # Only an aborted transaction of the caller's refuses it; the solve's own
                # error is the one to see.
                pass


# Frames from a warning here up to the caller's Problem.solve() line: this function,
# compile_prescriptive_problem, the Problem's compile step, Problem.solve.
_SOLVE_CALLER = 5


def _check_written_solution(problem: Any, result: _SolverRows, sensitivity: Any) -> None:
    """Read the constraints back through the query road; a violated one unmakes the solve."""
    violations, unchecked = check_solution(problem)
    for name, reason in unchecked:
        # Advisories, not printed lines, so that a program can filter them.
        warnings.warn(
            "marlo: the solution was not checked against constraint '" + str(name) + "': " + reason,
            RuntimeWarning,
            stacklevel=_SOLVE_CALLER,
        )
    if not violations:
        return
    name, found = violations[0]
    message = (
        "The solver's solution violates constraint '" + str(name) + "' (" + found + "); "
        "the solve is reported as failed and its values are withdrawn"
    )
    warnings.warn("marlo: " + message, RuntimeWarning, stacklevel=_SOLVE_CALLER)
    errors = problem._solve_info.write_back_errors
    result.status = "ERROR"
    problem._solve_info = result.solve_info(sensitivity)
    problem._solve_info.error = message
    _write_back(problem, result)
    problem._solve_info.write_back_errors = errors + problem._solve_info.write_back_errors


# ---------------------------------------------------------------------------
# Write-back
# ---------------------------------------------------------------------------


def _escaped_key_part(field: str) -> str:
    # Backslashes first, then underscores: the engine encodes composite keys the
    # same way, so "_" can join the parts without ambiguity.
    return (
        "replace(replace(CAST(tbl." + quote_identifier(field)
        + " AS VARCHAR), '\\', '\\\\'), '_', '\\_')"
    )


def _resolve_populate_target(var: Any, solution_alias: str = "sol") -> tuple:
    """(join condition over tbl and the solution table under `solution_alias`, target column, concepts whose
    tables carry it)."""
    base = var.base_concept
    scheme = base.get_identity_scheme()
    solution = solution_alias + "."
    if len(scheme) > 1:
        parts = ", ".join(_escaped_key_part(field) for field in scheme)
        key = "CONCAT_WS('_', " + parts + ")"
    else:
        from tolvin_duckdb.compiler.utils import get_pk_column

        key = "tbl." + quote_identifier(get_pk_column(base))
    join = key + " = " + solution + "key_id AND " + solution + "sol_index = 0"

    prop_ref = var.prop_ref
    prop = getattr(prop_ref, "prop_obj", None)
    column = getattr(prop, "column_name", None) if prop is not None else None
    if not column:
        column = prop_ref.name

    concepts = [
        concept
        for concept in base.model._concepts.values()
        if prop is not None and (getattr(concept, "properties", None) or {}).get(column) is prop
    ]
    if not any(concept is base for concept in concepts):
        concepts.append(base)
    return join, column, concepts


def _concept_update_sql(table: str, column: str, solution_table: str, value: str, join: str) -> str:
    return (
        _LINE + "UPDATE " + quote_identifier(table) + " tbl"
        + _LINE + "SET " + quote_identifier(column) + " = " + value
        + _LINE + "FROM " + quote_identifier(solution_table) + " sol"
        + _LINE + "WHERE " + join + ";"
        + _LINE
    )


def _write_concept_cells(con: Any, var: Any, value: str, label: str, errors: Any, only: str = "") -> None:
    """Set the cells of `var`'s previous or present solution to `value`; `only` narrows the cells further
    (see `_narrowed`). A failed statement is recorded in `errors`, or raised when that is None."""
    join, column, concepts = _resolve_populate_target(var)
    for concept in concepts:
        try:
            condition = _narrowed(con, concept, column, join, only, errors is None)
            if condition is not None:
                con.execute(_concept_update_sql(concept.table_name, column, var.temp_table_name, value, condition))
        except Exception as exc:
            if errors is None:
                raise
            errors.append((str(concept.table_name) + "." + str(column), exc))
            print(label, str(exc))


def _narrowed(con: Any, concept: Any, column: str, join: str, only: str, skip_missing_column: bool) -> Any:
    """The join over tbl/sol narrowed by `only`, SQL that may name the column's SQL type as {type}; None when
    the table has no row (or, with `skip_missing_column`, no such column), so that no cell can match."""
    if not only:
        return join
    try:
        found = con.execute(
            "SELECT typeof(tbl." + quote_identifier(column) + ") FROM "
            + quote_identifier(concept.table_name) + " tbl LIMIT 1"
        ).fetchone()
    except Exception:
        if skip_missing_column:  # a table without the column holds none of its values
            return None
        raise
    return None if found is None else join + " AND " + only.replace("{type}", found[0])


def _own_cells_only(var: Any) -> str:
    """Of the cells `var`'s last solve wrote, those that still hold what it wrote and that no other problem's
    solve has written since: a value written since is the user's or the other solve's."""
    target = _resolve_populate_target(var)
    return (
        "tbl." + quote_identifier(target[1]) + " IS NOT DISTINCT FROM TRY_CAST(sol.val AS {type})"
        + not_written_since(var, target)
    )


def _clear_values_left_behind(problem: Any, domains: list) -> None:
    """Clear the values the previous solve wrote into rows that have left their variable's domain since.

    Outside its domain a variable's column is data to the solver, so such a value would enter the
    new solve as if the user had stated it. A value the user wrote into such a row since is kept.
    Inside the caller's transaction the engine would not see the clear: the solve is refused instead.
    """
    con = problem.model.con
    raw = getattr(con, "_con", con)
    in_transaction = None
    for var, domain in zip(problem.variables, domains):
        if not (var.populate and var.solved_values):
            continue
        if in_transaction is None:
            in_transaction = caller_holds_transaction(raw)
        only = _own_cells_only(var) + " AND NOT EXISTS (SELECT 1 FROM " + (
            _DOMAIN_VIEW + " d WHERE " + _key_match(var.base_concept, "d") + ")"
        )
        keys = domain.copy()
        keys.columns = ["k" + str(i) for i in range(len(keys.columns))]
        raw.register(_DOMAIN_VIEW, keys)
        try:
            if in_transaction:
                _refuse_values_left_behind(con, var, only)
            else:
                _write_concept_cells(con, var, "NULL", "", None, only)
        finally:
            raw.unregister(_DOMAIN_VIEW)


def _key_match(base: Any, alias: str) -> str:
    """SQL: the row tbl of `base` has the identity values k0, k1, ... of the row `alias`."""
    scheme = list(base.get_identity_scheme())
    if len(scheme) > 1:
        key_columns = scheme
    else:
        from tolvin_duckdb.compiler.utils import get_pk_column

        key_columns = [get_pk_column(base)]
    return " AND ".join(
        "tbl." + quote_identifier(field) + " IS NOT DISTINCT FROM " + alias + ".k" + str(i)
        for i, field in enumerate(key_columns)
    )


def _refuse_values_left_behind(con: Any, var: Any, only: str) -> None:
    join, column, concepts = _resolve_populate_target(var)
    for concept in concepts:
        condition = _narrowed(con, concept, column, join, only, True)
        if condition is None:
            continue
        count = con.execute(
            "SELECT count(*) FROM " + quote_identifier(concept.table_name) + " tbl, "
            + quote_identifier(var.temp_table_name) + " sol WHERE " + condition
        ).fetchone()[0]
        if count:
            raise RuntimeError(
                str(count) + " row(s) of " + str(concept.table_name) + " have left the domain of "
                + str(var.base_concept._concept_name) + "." + str(var.prop_ref.name) + " since the last "
                "solve and still hold the values it wrote, which this solve would read as data. They are "
                "cleared before a solve, but the solver reads committed data only: solve outside the "
                "transaction, or set those values to NULL and commit first; the transaction is still open "
                "and nothing in it was changed."
            )


def _report_lossy_cells(con: Any, var: Any, errors: list) -> None:
    """Warn about solved values that the property's column holds only approximately (a fraction in an
    integer column): the solve stands, but the model's data then differs from the solution."""
    join, column, concepts = _resolve_populate_target(var)
    for concept in concepts:
        target = str(concept.table_name) + "." + str(column)
        cell = "CAST(tbl." + quote_identifier(column) + " AS DOUBLE)"
        # Per cell: no solution-0 row of its key (one, unless a key came twice) is near what it holds. A DOUBLE
        # column holds every solved value as it is: DuckDB folds its typeof to a constant, and the plan to nothing.
        sql = (
            "SELECT count(*) OVER (), min(sol.val), any_value(" + cell + ") FROM "
            + quote_identifier(concept.table_name) + " tbl, " + quote_identifier(var.temp_table_name)
            + " sol WHERE typeof(tbl." + quote_identifier(column) + ") <> 'DOUBLE' AND " + join + " GROUP BY tbl.rowid HAVING min(abs(" + cell + " - sol.val)) > "
            + repr(_SOLVED_VALUE_TOLERANCE) + " * (1 + max(abs(sol.val))) LIMIT 1"
        )
        try:
            found = con.execute(sql).fetchone()
        except Exception:  # a column that is no number at all: nothing to compare
            continue
        if not found:
            continue
        message = (
            "the column " + target + " holds " + str(found[0]) + " solved value(s) of "
            + str(var.base_concept._concept_name) + "." + str(var.prop_ref.name) + " only approximately ("
            + repr(found[1]) + " is stored as " + repr(found[2]) + "); declare the property with a type "
            "that holds them, or solve it as type='int'"
        )
        warnings.warn("marlo: " + message, RuntimeWarning, stacklevel=_SOLVE_CALLER + 1)
        errors.append((target, ValueError(message)))


# The solver's rows as one temporary table while the write-back reads them: the solution, instance and
# constraint tables are each filled by one statement over it, and no table needs a frame of its own.
_SOLVER_ROWS_TABLE = "marlo_solver_rows"
_SOLVER_ROWS_ARROW = "marlo_solver_rows_arrow"


class _RowsTable:
    """The solver's rows in a temporary table of the raw connection (made at the first table that reads them)."""

    def __init__(self, raw: Any, result: _SolverRows) -> None:
        self._raw = raw
        self._result = result
        self._made = False

    def name(self) -> str:
        if not self._made:
            rows = self._result.rows
            columns = (
                [r[0] for r in rows],
                [r[1] for r in rows],
                [str(r[2]) for r in rows],
                [_as_double(r[3]) for r in rows],
                [r[4] for r in rows],
                [_as_double(r[6]) for r in rows],
                [r[7] for r in rows],
                [r[8] for r in rows],
            )
            if not self._made_from_arrow(columns):
                # Passed as lists: DuckDB reads them without the per-scan conversion of a frame's text columns.
                self._raw.execute(
                    "CREATE OR REPLACE TEMP TABLE " + _SOLVER_ROWS_TABLE + " AS SELECT"
                    " unnest(?::VARCHAR[]) AS element_type, unnest(?::VARCHAR[]) AS name,"
                    " unnest(?::VARCHAR[]) AS key, unnest(?::DOUBLE[]) AS value, unnest(?::BIGINT[]) AS in_conflict,"
                    " unnest(?::DOUBLE[]) AS reduced_cost, unnest(?::VARCHAR[]) AS basis_status,"
                    " unnest(?::BIGINT[]) AS sol_index, generate_subscripts(?::VARCHAR[], 1) AS n",
                    [*columns, columns[0]],
                )
            self._made = True
        return _SOLVER_ROWS_TABLE

    def _made_from_arrow(self, columns: tuple) -> bool:
        """The rows table made from Arrow arrays of the columns (a third of the time of bound lists, which DuckDB
        turns into values one element at a time); False, with nothing made, where pyarrow is missing."""
        try:
            import pyarrow as pa
        except ImportError:
            return False
        types = (pa.string(), pa.string(), pa.string(), pa.float64(), pa.int64(), pa.float64(), pa.string(), pa.int64())
        names = ("element_type", "name", "key", "value", "in_conflict", "reduced_cost", "basis_status", "sol_index")
        arrays = [pa.array(column, type=kind) for column, kind in zip(columns, types)]
        arrays.append(pa.array(range(1, len(columns[0]) + 1), type=pa.int64()))
        table = pa.Table.from_arrays(arrays, names=[*names, "n"])
        self._raw.register(_SOLVER_ROWS_ARROW, table)
        try:
            self._raw.execute(
                "CREATE OR REPLACE TEMP TABLE " + _SOLVER_ROWS_TABLE + " AS SELECT * FROM " + _SOLVER_ROWS_ARROW
            )
        finally:
            try:
                self._raw.unregister(_SOLVER_ROWS_ARROW)
            except Exception:
                # An aborted transaction of the caller's may refuse it; the statement's own error is the one to see.
                pass
        return True

    def close(self) -> None:
        if self._made:
            self._made = False
            try:
                self._raw.execute("DROP TABLE IF EXISTS " + _SOLVER_ROWS_TABLE)
            except Exception:
                # An aborted transaction of the caller's refuses it (and drops the table with its rollback); the
                # write-back's own error is the one to see. A table left behind is replaced by the next solve.
                pass


def _rows_of(table: str, element_type: str, name: Any, first_solution: bool = False, last_of_key: bool = False) -> str:
    """FROM, WHERE and ORDER BY of the rows of one variable or constraint in the solver's order, of solution 0
    alone with `first_solution`; with `last_of_key`, only the last row of each key, where its key first stands
    (as a dict filled in row order holds them)."""
    rows = (
        " FROM " + table + " WHERE element_type = " + sql_string_literal(element_type)
        + " AND name = " + sql_string_literal(str(name)) + (" AND sol_index = 0" if first_solution else "")
    )
    if not last_of_key:
        return rows + " ORDER BY n"
    return (
        " FROM (SELECT *, min(n) OVER (PARTITION BY key) AS first_n,"
        " row_number() OVER (PARTITION BY key ORDER BY n DESC) AS nth_from_last" + rows
        + ") WHERE nth_from_last = 1 ORDER BY first_n"
    )


def _write_solution_tables(con: Any, rows_table: _RowsTable, var: Any, result: _SolverRows) -> None:
    """The variable's solution table (every solution's values) and its instance table (reduced costs, basis),
    each made anew from the solver's rows in one statement."""
    table = rows_table.name()
    name = var._concept_name
    con.execute(
        "CREATE OR REPLACE TEMP TABLE " + quote_identifier(var.temp_table_name) + " AS SELECT"
        " CAST(sol_index AS INTEGER) AS sol_index, CAST(key AS VARCHAR) AS key_id,"
        " CAST(value AS DOUBLE) AS val" + _rows_of(table, "variable", name)
    )
    # One row per key of solution 0 (its last row), in the solver's order.
    con.execute(
        "CREATE OR REPLACE TEMP TABLE " + quote_identifier(var.table_name) + " AS SELECT"
        " CAST(key AS VARCHAR) AS id, CAST(reduced_cost AS DOUBLE) AS reduced_cost,"
        " CAST(basis_status AS VARCHAR) AS basis_status,"
        " CAST(" + sql_string_literal(str(result.status)) + " AS VARCHAR) AS termination_status"
        + _rows_of(table, "variable", name, True, result.key_came_twice("variable", name))
    )


def _as_double(value: Any) -> Any:
    return None if value is None else float(value)


def _tables_holding_rows(con: Any, tables: list) -> Any:
    """The quoted `tables` that hold at least one row, read in one statement; None when that read fails (each
    table is then emptied as if it held rows)."""
    if not tables:
        return set()
    sql = " UNION ALL ".join(
        "(SELECT " + str(number) + " AS t FROM " + table + " LIMIT 1)" for number, table in enumerate(tables)
    )
    try:
        return {tables[int(row[0])] for row in fetch_all(con, sql)}
    except Exception:
        return None


def _write_constraint_tables(con: Any, rows_table: _RowsTable, problem: Any, result: _SolverRows) -> None:
    tables = list(dict.fromkeys(quote_identifier(c.table_name) for c in problem.constraints))
    # A table's rows of the last solve are deleted first; an empty table (the first solve) needs no delete.
    holding = _tables_holding_rows(con, tables)
    for constraint in problem.constraints:
        table = quote_identifier(constraint.table_name)
        if holding is None or table in holding:
            con.execute("DELETE FROM " + table)
        name = constraint._concept_name
        if not result.constraint_rows.get(name):
            continue
        keyed_by = constraint.keyed_by
        key_column = next(iter(keyed_by), "id")
        # One INSERT for the whole family: a statement per row costs far more than the solve of a
        # program with thousands of rows. The keys stay text here; the INSERT casts them to the key
        # column's type, as a bound text parameter would be cast. An instance without keys is "0".
        key = "key" if keyed_by else "CASE WHEN key = '' THEN '0' ELSE key END"
        if holding is not None:
            holding.add(table)
        con.execute(
            "INSERT INTO " + table + " (" + quote_identifier(key_column) + ", in_conflict, shadow_price) SELECT "
            + key + ", nullif(in_conflict, 0), value" + _rows_of(
                rows_table.name(), "constraint", name, last_of_key=result.key_came_twice("constraint", name)
            )
        )


def _write_back(problem: Any, result: _SolverRows) -> None:
    # Rows are matched on the concept name, not on `name`: a variable or
    # constraint with a member called "name" answers `name` with that member.
    con = problem.model.con
    raw = getattr(con, "_con", con)
    errors: list = []
    rows_table = _RowsTable(raw, result)
    try:
        _write_back_through(problem, result, con, rows_table, errors)
    finally:
        rows_table.close()


def _write_back_through(problem: Any, result: _SolverRows, con: Any, rows_table: _RowsTable, errors: list) -> None:
    if result.solved:
        for var in problem.variables:
            var.solved_values = {
                key: value
                for sol_index, key, value in result.variable_rows.get(var._concept_name, [])
                if sol_index == 0
            }
            _write_solution_tables(con, rows_table, var, result)
            written = False
            if var.populate:
                failed = len(errors)
                _write_concept_cells(con, var, "sol.val", "PRESCRIPTIVE UPDATE ERROR:", errors)
                written = len(errors) == failed and bool(var.solved_values)
                _report_lossy_cells(con, var, errors)
            if written:
                record_write(var, _resolve_populate_target(var, LATER_ALIAS))
            else:
                forget_write(var)
    else:
        for var in problem.variables:
            if not var.solved_values:
                continue
            # The solution table still holds the previous solve's rows, so this clears the
            # cells that solve wrote, where neither the user nor another solve wrote since.
            if var.populate:
                _write_concept_cells(con, var, "NULL", "PRESCRIPTIVE RESET ERROR:", errors, _own_cells_only(var))
            forget_write(var)
            var.solved_values = {}
    problem._solve_info.write_back_errors = errors
    _write_constraint_tables(con, rows_table, problem, result)

