"""`Problem`: decision variables, constraints and one objective over one model.

The record classes, the constraint-building functions and the compile-and-solve
step live in sibling modules; this module is the home of `Problem` and makes the
record and function names available under its own name. Importing it touches no
database.
"""

from __future__ import annotations

import json
import re
from typing import Any

from tolvin_duckdb.compiler.utils import read_stored
from tolvin_duckdb.locked_fetch import fetch_all
from tolvin_duckdb.model_requirements import requirement_violation_sql
from tolvin_duckdb.reasoners.prescriptive.prescriptive_check import SOLVER_TOLERANCE
from tolvin_duckdb.reasoners.prescriptive.prescriptive_constraint import (
    ProblemConstraint,
    ProblemObjective,
)
from tolvin_duckdb.reasoners.prescriptive.prescriptive_dsl import (
    all_different,
    implies,
    special_ordered_set_type_1,
    special_ordered_set_type_2,
)
from tolvin_duckdb.reasoners.prescriptive.prescriptive_result import ProblemSolveInfo
from tolvin_duckdb.reasoners.prescriptive.prescriptive_variable import (
    ProblemVariable,
    ProblemVariableValuesExpression,
)
from tolvin_duckdb.types import Float

# `solve_for` takes a parameter named `type`; the built-in stays reachable under this name.
builtin_type = type

VAR_TYPES = ("cont", "int", "bin")
_INTEGER_TYPE_NAMES = frozenset({"integer", "int", "int64", "int128", "bigint"})
# A table left by an earlier process for variable N: Variable_N_domain_pairs and the like.
_VAR_TABLE_RE = re.compile(r"variable_([0-9]+)_", re.IGNORECASE)


def _compile_prescriptive_problem(problem: "Problem", **kwargs: Any) -> Any:
    # Resolved at each solve: the compile step brings in pandas, which a model
    # that only declares problems never needs.
    from tolvin_duckdb.reasoners.prescriptive.prescriptive_compiler import compile_prescriptive_problem

    return compile_prescriptive_problem(problem, **kwargs)


def _requirement_wrapper_class() -> Any:
    from tolvin_duckdb.model_helpers import RequirementWrapper

    return RequirementWrapper


def _resolve_requirement_condition(condition: Any, violation_query: Any) -> Any:
    """The condition a requirement states, recovered from what `require` stored."""
    from tolvin_duckdb.expression import NegatedExpression
    from tolvin_duckdb.query import Query

    for holder in (condition, violation_query):
        if "_original_condition" in _stored_fields(holder):
            return holder._original_condition
    if isinstance(condition, Query):
        filters = condition.filters
        if filters and isinstance(filters[-1], NegatedExpression):
            return filters[-1].expr
    return condition


def _stored_fields(obj: Any) -> dict:
    try:
        return object.__getattribute__(obj, "__dict__")
    except AttributeError:
        return {}


class Problem:
    """An optimisation problem (LP/MIP) over the concepts of one `Model`, solved by the engine.

    `solve_for(Concept.prop, type="cont"|"int"|"bin", lower=, upper=)` makes one decision
    variable per row of the concept; `satisfy(...)` adds constraints (an expression, or the
    handle of `model.require(...)`; an aggregate with `.per(x)` gives one constraint per group);
    `minimize(...)` or `maximize(...)` sets the objective; `solve()` solves and writes each
    variable's value back into its property, so the solution is read with ordinary queries;
    `solve_info()` reports how the solve ended.

    Example:

    >>> import tolvin_duckdb as td
    >>> from tolvin_duckdb.reasoners.prescriptive import Problem
    >>> from tolvin_duckdb.std.aggregates import sum as total
    >>> model = td.Model("mix")
    LOADED MARLO FROM: ...
    >>> Crop = model.Concept("Crop", identify_by={"name": td.String})
    >>> Crop.profit = model.Property(f"{Crop} earns {td.Float:profit}")
    >>> Crop.acres = model.Property(f"{Crop} is grown on {td.Float:acres}")
    >>> _ = model.define(Crop.new(name="wheat", profit=3.0), Crop.new(name="corn", profit=2.0))
    >>> problem = Problem(model)
    >>> _ = problem.solve_for(Crop.acres, lower=0, upper=60)
    >>> _ = problem.satisfy(model.require(total(Crop.acres) <= 100))
    >>> _ = problem.maximize(total(Crop.profit * Crop.acres))
    >>> problem.solve()
    >>> problem.solve_info().objective_value
    260.0
    >>> model.select(Crop.name, Crop.acres).to_df().sort_values("name").to_dict("records")
    [{'name': 'corn', 'acres': 40.0}, {'name': 'wheat', 'acres': 60.0}]
    """

    def __init__(self, model: Any, value_type: Any = Float) -> None:
        self.model = model
        self.value_type = value_type
        self.variables: list = []
        self.constraints: list = []
        self.objectives: list = []
        self._solve_info = None
        self._var_counter = 0
        self._weighted_binary_var_props = _IdentitySet()

    # -- decision variables --------------------------------------------------------

    def _next_var_name(self) -> str:
        # The sequence is per model object: every problem on it shares the
        # numbers, and only the first draw looks at what is already on disk.
        seq = self.model.__dict__.get("_prescriptive_var_seq")
        if seq is None:
            seq = self._highest_var_seq_on_disk()
        seq += 1
        self.model._prescriptive_var_seq = seq
        self._var_counter = seq
        return "Variable_" + str(seq)

    def _highest_var_seq_on_disk(self) -> int:
        # A failed look-up must never stop a solve: numbering then starts at 1.
        try:
            rows = fetch_all(self.model.con, "SELECT table_name FROM information_schema.tables")
            highest = 0
            for row in rows:
                match = _VAR_TABLE_RE.match(str(row[0]))
                if match is not None:
                    highest = max(highest, int(match.group(1)))
            return highest
        except Exception:
            return 0

    @staticmethod
    def _default_var_type(prop_ref: Any) -> str:
        prop = read_stored(prop_ref, "prop_obj")
        declared = read_stored(prop, "target_type") if prop is not None else None
        type_name = _type_name(declared)
        return "int" if type_name.strip().lower() in _INTEGER_TYPE_NAMES else "cont"

    def solve_for(
        self,
        prop_ref: Any,
        type: Any = None,
        lower: Any = None,
        upper: Any = None,
        where: Any = None,
        name: Any = None,
        populate: bool = True,
    ) -> Any:
        """One decision variable per row of the property's concept; returns the `ProblemVariable`.

        `prop_ref` is the property to decide (`Crop.acres`); its solved values are written back
        into it unless `populate` is False. `type` is "cont", "int" or "bin" (default from the
        property's type), `lower`/`upper` bound every variable, `where` (a list of conditions on
        the concept) keeps only some rows.
        """
        from tolvin_duckdb.expression import PropertyReferenceCall, RelationshipCall

        if type is not None and type not in VAR_TYPES:
            raise ValueError("Unsupported variable type: " + str(type))
        if _is_weighted_binary_call(prop_ref):
            return self._solve_for_weighted_binary(
                prop_ref.prop_ref, prop_ref.target, type, lower, upper, where, name, populate
            )
        if type is None:
            type = self._default_var_type(prop_ref)
        var_name = self._next_var_name()
        ref = prop_ref
        if isinstance(ref, RelationshipCall):
            raise TypeError(_called_relationship_message(ref))
        if isinstance(ref, PropertyReferenceCall):
            ref = ref.prop_ref
        concept_ref = read_stored(ref, "concept_ref")
        if concept_ref is None:
            if not read_stored(ref, "concepts_and_roles") and read_stored(ref, "fstring"):
                raise TypeError(_conceptless_message(ref))
            raise TypeError(
                "solve_for expects a concept property reference (e.g., Concept.property), got "
                + builtin_type(prop_ref).__name__
            )
        _refuse_non_numeric(ref)
        base_concept = concept_ref
        if _is_concept_reference(concept_ref):
            base_concept = read_stored(concept_ref, "concept")
        variable = ProblemVariable(
            problem=self,
            name=var_name,
            base_concept=base_concept,
            prop_ref=ref,
            var_type=type,
            lower=lower,
            upper=upper,
            where=where,
            name_keys=name,
            populate=populate,
        )
        self.variables.append(variable)
        return variable

    def _solve_for_weighted_binary(
        self,
        source_prop_ref: Any,
        target_pair: Any,
        type: Any,
        lower: Any,
        upper: Any,
        where: Any,
        name: Any,
        populate: bool,
    ) -> Any:
        """A decision variable for each (source, target) pair of a bridge table."""
        from tolvin_duckdb.reasoners.prescriptive.prescriptive_weighted import (
            solve_for_weighted_binary,
        )

        return solve_for_weighted_binary(
            self, source_prop_ref, target_pair, type, lower, upper, where, name, populate
        )

    # -- constraints and objectives ----------------------------------------------

    def satisfy(self, constraint_expr: Any, name: Any = None, keyed_by: Any = None) -> Any:
        """Add constraints: an expression, a `model.require(...)` handle, or a list of either.

        The requirement is taken from the model's checks and given to the solver instead. An
        aggregate grouped with `.per(x)` gives one constraint per group. Returns the constraint
        (a concept whose rows are the constraints; a list for a list).
        """
        from tolvin_duckdb.expression import NegatedExpression
        from tolvin_duckdb.query import Query

        if isinstance(constraint_expr, (list, tuple)):
            return [self.satisfy(item, name, keyed_by) for item in constraint_expr]
        model = self.model
        query_filters: list = []
        withdrawn: list = []
        if isinstance(constraint_expr, _requirement_wrapper_class()):
            req_name, condition, violation_query = constraint_expr.req_tuple
            kept = [req for req in model._requirements if req[0] != req_name]
            withdrawn.append(_withdraw(model, kept, req_name))
            if isinstance(violation_query, Query):
                if "_prescriptive_filters" in _stored_fields(violation_query):
                    query_filters = list(violation_query._prescriptive_filters)
                else:
                    query_filters = list(violation_query.filters)
            constraint_expr = _resolve_requirement_condition(condition, violation_query)
        elif isinstance(constraint_expr, Query):
            query_filters = list(constraint_expr.filters)
        if _is_model_or_query(constraint_expr):
            if not model._requirements:
                _restore(model, withdrawn)
                raise ValueError("satisfy() called with Model/Query but no requirement was registered.")
            last = model._requirements[-1]
            withdrawn.append(_withdraw(model, list(model._requirements[:-1]), last[0]))
            constraint_expr = _resolve_requirement_condition(last[1], last[2])
        default_filters = [f for f in query_filters if not isinstance(f, NegatedExpression)]
        try:
            constraint = ProblemConstraint(
                self, constraint_expr, name, keyed_by, default_filters=default_filters
            )
        except BaseException:
            # The solver never got this requirement: hand it back to the model's checks.
            _restore(model, withdrawn)
            raise
        self.constraints.append(constraint)
        return constraint

    def minimize(self, objective_expr: Any, name: Any = None) -> Any:
        """Set the objective to minimise, e.g. `total(Option.cost * Option.chosen)`; one objective per problem."""
        return _add_objective(self, objective_expr, name, "minimize")

    def maximize(self, objective_expr: Any, name: Any = None) -> Any:
        """Set the objective to maximise; one objective per problem."""
        return _add_objective(self, objective_expr, name, "maximize")

    # -- solving and reporting ---------------------------------------------------

    def solve(self, solver_name: str = "highs", **kwargs: Any) -> None:
        """Solve with the engine's LP/MIP solver and write the solution back into the model.

        Returns nothing; read `solve_info()` (status, objective value, time, errors) and the
        decided properties. Options include `time_limit_sec` and `solution_limit`. A solution
        that breaks a constraint when read back is withdrawn and reported as an "ERROR" status.
        """
        if solver_name == "minizinc":
            solver_name = "highs"
        if solver_name != "highs":
            raise ValueError(
                "Solver '" + str(solver_name)
                + "' is not supported. MARLO only supports the 'highs' solver."
            )
        # A variable over a bridge table takes in the pairs its rule has gained since solve_for;
        # these are data writes like any other, made before the solution's own.
        for variable in self.variables:
            refresh = getattr(variable, "_refresh_domain", None)
            if refresh is not None:
                refresh()
        # While the solution is written back, the proxy must not take those
        # writes for data changes that invalidate the model's rules.
        self.model._writing_solution = True
        try:
            _compile_prescriptive_problem(self, **kwargs)
        finally:
            self.model._writing_solution = False
            # Rules that read a decided property must see the written values: once the
            # write-back is over, its writes make the rules dirty like any other write.
            if getattr(self.model, "_datalog_data_dirty", False) and getattr(self.model, "datalog_rules", None):
                self.model.datalog_dirty = True

    def solve_info(self) -> Any:
        """The `ProblemSolveInfo` of the last solve: `termination_status`, `objective_value`, ...."""
        if self._solve_info is None:
            raise ValueError("No solve results available. Call solve() first.")
        return self._solve_info

    def num_variables(self) -> int:
        return len(self.variables)

    def num_constraints(self) -> int:
        return len(self.constraints)

    def num_min_objectives(self) -> int:
        return sum(1 for objective in self.objectives if objective.sense == "minimize")

    def num_max_objectives(self) -> int:
        return sum(1 for objective in self.objectives if objective.sense == "maximize")

    def __repr__(self) -> str:
        from tolvin_duckdb.text_forms import Shown, call_text, listing, plain

        variables = [Shown(plain(v.prop_ref) + ":" + str(v.var_type)) for v in self.variables]
        constraints = [str(vars(c).get("_concept_name")) for c in self.constraints]
        objectives = [Shown(o.sense + " " + plain(o.objective_expr)) for o in self.objectives]
        info = self._solve_info
        return call_text(
            type(self).__name__,
            variables=listing(variables),
            constraints=constraints,
            objective=(objectives[0] if len(objectives) == 1 else listing(objectives)) if objectives else None,
            status=info.termination_status if info is not None else "not solved",
        )

    def display(self) -> None:
        print(
            "Problem: " + str(self.num_variables()) + " variables, "
            + str(self.num_constraints()) + " constraints"
        )

    def verify(self, constraints: Any) -> None:
        """Verifies that the specified constraint requirements hold."""
        model = self.model
        for handle in constraints:
            if not hasattr(handle, "req_tuple"):
                raise TypeError(
                    "verify() takes the requirement handles that model.require(...) returns; got "
                    + type(handle).__name__ + " " + repr(str(handle))[:80]
                    + ": wrap the condition as model.require(condition) and pass that handle"
                )
            req_name, condition, _violation_query = handle.req_tuple
            # Compiled afresh with every filter that narrowed it (`satisfy` withdrew the stored
            # SQL, which may also predate the data's schema); sums are allowed the solver's
            # tolerance, as the solve's own read-back allows them.
            sql = requirement_violation_sql(model, handle.req_tuple, SOLVER_TOLERANCE)
            rows = json.loads(model.exec_sql(sql, raise_on_error=True))
            if rows:
                print(
                    "VIOLATED REQUIREMENT:", req_name, "condition:", str(condition),
                    "SQL:", sql, "result:", str(rows),
                )
                raise ValueError("Requirement '" + str(req_name) + "' violated")

    def termination_status(self) -> str:
        """Returns the termination status of the solver run."""
        if self._solve_info is None:
            return "UNDEFINED"
        return self._solve_info.termination_status



class _IdentitySet:
    """A set of objects held by identity: declarations overload `==`."""

    def __init__(self) -> None:
        self._items: dict = {}

    def add(self, item: Any) -> None:
        self._items[id(item)] = item

    def __contains__(self, item: Any) -> bool:
        return id(item) in self._items

    def __len__(self) -> int:
        return len(self._items)

    def __iter__(self) -> Any:
        return iter(list(self._items.values()))


def _add_objective(problem: Problem, objective_expr: Any, name: Any, sense: str) -> Any:
    if problem.objectives:
        existing = problem.objectives[0]
        raise ValueError(
            "Problem already has an objective (" + str(existing.sense) + ", name="
            + repr(existing.name) + "); only a single minimize()/maximize() call per Problem "
            "is supported -- combine multiple goals into one expression instead of calling "
            "this twice."
        )
    objective = ProblemObjective(problem, objective_expr, name, sense)
    problem.objectives.append(objective)
    return objective


# SQL types a decision variable's value can be written back into: numbers and truth values.
_NUMERIC_SQL_TYPE = re.compile(
    r"^(U?(TINY|SMALL|BIG|HUGE)?INT(EGER)?(\d+)?|DOUBLE|FLOAT\d?|REAL|DECIMAL(\(.*\))?|NUMERIC(\(.*\))?|BOOL(EAN)?)$",
    re.IGNORECASE,
)


def _refuse_non_numeric(prop_ref: Any) -> None:
    """Refuse a property whose declared values are no numbers (text, dates): no solver value fits it."""
    from tolvin_duckdb.types import declared_value_sql_type

    prop = read_stored(prop_ref, "prop_obj")
    if prop is None:
        return
    name = str(read_stored(prop, "source_concept_name") or "?") + "." + str(read_stored(prop, "name") or "?")
    sql_type = declared_value_sql_type(prop)
    if sql_type is None or _NUMERIC_SQL_TYPE.match(sql_type.strip()):
        return
    held = _type_name(read_stored(prop, "target_type")) + " values"
    raise TypeError(
        "solve_for(" + name + "): the property holds " + held + ", but a decision variable takes a number "
        "(type \"cont\", \"int\" or \"bin\") that the solve writes back into it. Decide a numeric property "
        "instead (declared with Float or Integer), and derive " + name + " from its solved value afterwards."
    )


def _type_name(declared: Any) -> str:
    if declared is None:
        return ""
    own = read_stored(declared, "name") if not isinstance(declared, (str, builtin_type)) else None
    if isinstance(own, str) and own:
        return own
    if isinstance(declared, builtin_type) and declared.__name__:
        return declared.__name__
    return str(declared)


def _is_concept_reference(node: Any) -> bool:
    from tolvin_duckdb.concept_helpers import ConceptReference

    return isinstance(node, ConceptReference)


def _is_model_or_query(node: Any) -> bool:
    from tolvin_duckdb.model import Model
    from tolvin_duckdb.query import Query

    return isinstance(node, (Model, Query))


def _is_weighted_binary_call(prop_ref: Any) -> bool:
    from tolvin_duckdb.expression import PropertyReferenceCall

    if not isinstance(prop_ref, PropertyReferenceCall):
        return False
    target = read_stored(prop_ref, "target")
    if not isinstance(target, tuple) or len(target) != 2:
        return False
    prop = read_stored(read_stored(prop_ref, "prop_ref"), "prop_obj")
    return (
        prop is not None
        and bool(read_stored(prop, "is_concept_to_concept", False))
        and read_stored(prop, "target_type") is not None
    )


def _withdraw(model: Any, kept: list, req_name: Any) -> tuple:
    """Take a requirement off the model's checks; returns what `_restore` needs to undo it."""
    original = model._requirements
    sql_map = model.constraints
    had_sql = req_name in sql_map
    sql = sql_map.get(req_name) if had_sql else None
    if had_sql:
        del sql_map[req_name]
    model._requirements = kept
    return original, req_name, had_sql, sql


def _restore(model: Any, withdrawn: list) -> None:
    for original, req_name, had_sql, sql in reversed(withdrawn):
        model._requirements = original
        if had_sql:
            model.constraints[req_name] = sql


def _label(value: Any, fallback: str) -> str:
    return str(value) if value is not None and str(value) else fallback


def _called_relationship_message(call: Any) -> str:
    rel = read_stored(call, "rel")
    label = _label(read_stored(rel, "name") if rel is not None else None, "the property")
    return (
        "solve_for received a CALLED property -- `" + label + "(...)`. Calling a property that "
        "spans two concepts (plus an extra index role beyond its value) builds a relationship "
        "call this cannot resolve to a single row set. Pass the property UNCALLED and express "
        "the indexing with where=:\n"
        "    problem.solve_for(Concept." + label + ", lower=..., where=[...])\n"
        "Variables indexed by an extra role beyond a property's 2 concepts + value are not "
        "supported yet (GitHub issue #238)."
    )


def _conceptless_message(ref: Any) -> str:
    from tolvin_duckdb.property import parse_fstring_placeholders

    fstring = str(read_stored(ref, "fstring"))
    primitives = [p for p in parse_fstring_placeholders(fstring) if p["type"] == "Primitive"]
    value = primitives[-1] if primitives else None
    indexes = primitives[:-1]
    label = _label(value["role"] if value is not None else None, "")
    if not label:
        label = _label(read_stored(ref, "name"), "that property")
    shown = fstring.replace("{Primitive:", "{")
    lines = [
        "solve_for received `" + label + "`, declared as f\"" + shown + "\" -- a property with "
        "no Concept in it. A variable is created per row of the property's owning concept, and "
        "this one has no owner, so there are no rows to create variables over."
    ]
    if indexes and value is not None:
        keys = ", ".join('"' + str(p["role"]) + '": ' + str(p["name"]) for p in indexes)
        lines += [
            "Declare what it is indexed by as a concept, and hang the value off it:",
            '    Day = model.Concept("Day", identify_by={' + keys + "})",
            "    Day." + label + ' = model.Property(f"{Day} has {' + str(value["name"]) + ":"
            + label + '}")',
            "    problem.solve_for(Day." + label + ", type=...)",
        ]
    lines.append("Variables over a concept-less property are not supported (GitHub issue #226).")
    return "\n".join(lines)


__all__ = [
    "Problem",
    "ProblemVariableValuesExpression",
    "ProblemVariable",
    "ProblemConstraint",
    "ProblemObjective",
    "ProblemSolveInfo",
    "implies",
    "all_different",
    "special_ordered_set_type_1",
    "special_ordered_set_type_2",
]
