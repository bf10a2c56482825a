"""Semirings for weighted recursive rules, and the data checks their fixpoints rely on.

A recursive rule whose head value is an aggregate (a least path cost, a best
probability, an accumulated sum) is evaluated to a fixpoint over an algebra:
⊕ merges the candidate values of one fact, ⊗ extends a value along the body.
`Semiring` names both operators, the identities and the algebraic flags the
engine needs, and carries an optional check of the input data without which
the iteration would not converge (a negative edge weight under MIN/+ keeps
lowering path costs forever).
"""
from __future__ import annotations

from typing import Any, Callable, Iterator, Optional

from tolvin_duckdb.loader_helpers import quote_identifier
from tolvin_duckdb.locked_fetch import fetch_one

__all__ = [
    "Semiring",
    "BOOLEAN",
    "TROPICAL",
    "VITERBI",
    "SPANNING",
    "COUNTING",
    "REAL",
    "FUZZY",
    "IMPLICIT_SEMIRINGS",
    "format_zero_value",
    "verify_monotonicity",
]

_POS_INF = float("inf")
_NEG_INF = float("-inf")
_DEFAULT_EPSILON = 1e-06


def format_zero_value(val: Any) -> str:
    """The SQL literal of a semiring's zero."""
    if val == _POS_INF:
        return "'Infinity'::DOUBLE"
    if val == _NEG_INF:
        return "'-Infinity'::DOUBLE"
    if isinstance(val, bool):
        return "TRUE" if val else "FALSE"
    return str(val)


class Semiring:
    """A partially ordered pre-semiring: ⊕, ⊗, their identities, flags and SQL forms."""

    def __init__(
        self,
        name: str,
        add_op: str,
        mult_op: str,
        zero: Any,
        identity: Any,
        p_stable: Optional[int] = None,
        absorptive: bool = False,
        idempotent: bool = False,
        naturally_ordered: bool = True,
        sql_add: Optional[str] = None,
        sql_mult: Optional[str] = None,
        sql_order: Optional[str] = None,
        sql_zero: Optional[str] = None,
        epsilon: Optional[float] = None,
        monotonicity_check: Optional[Callable[[Any, Any, "Semiring"], None]] = None,
    ):
        self.name = name
        self.add_op = add_op
        self.mult_op = mult_op
        self.zero = zero
        self.identity = identity
        self.p_stable = p_stable
        self.absorptive = absorptive
        self.idempotent = idempotent
        self.naturally_ordered = naturally_ordered
        self.sql_add = sql_add
        self.sql_mult = sql_mult
        self.sql_order = sql_order
        self.sql_zero = sql_zero
        self.epsilon = epsilon
        self.monotonicity_check = monotonicity_check

    def get_sql_add(self) -> str:
        if self.sql_add:
            return self.sql_add
        op = self.add_op.upper()
        if op == "MIN":
            return "LEAST({a}, {b})"
        if op == "MAX":
            return "GREATEST({a}, {b})"
        if op in ("SUM", "+"):
            return "({a} + {b})"
        if op == "OR":
            return "({a} OR {b})"
        return op + "({a}, {b})"

    def get_sql_mult(self) -> str:
        if self.sql_mult:
            return self.sql_mult
        # The product's operator is taken as written: "min" in lower case is an infix
        # operator text of the caller's, not the LEAST function.
        op = self.mult_op
        if op == "+":
            return "({a} + {b})"
        if op == "*":
            return "({a} * {b})"
        if op in ("LEAST", "MIN"):
            return "LEAST({a}, {b})"
        if op in ("GREATEST", "MAX"):
            return "GREATEST({a}, {b})"
        if op == "AND":
            return "({a} AND {b})"
        return "({a} " + str(op) + " {b})"

    def get_sql_order(self) -> str:
        if self.sql_order:
            return self.sql_order
        if self.add_op.upper() == "MAX":
            return "({a} >= {b})"
        return "({a} <= {b})"

    def get_sql_zero(self) -> str:
        if self.sql_zero:
            return self.sql_zero
        return format_zero_value(self.zero)

    def get_convergence_epsilon(self) -> float:
        if self.epsilon is not None:
            return self.epsilon
        return 0.0 if self.idempotent else _DEFAULT_EPSILON

    def is_convergent(self) -> bool:
        return self.p_stable is not None

    def __repr__(self) -> str:
        return "Semiring(" + repr(self.name) + ", ⊕=" + str(self.add_op) + ", ⊗=" + str(self.mult_op) + ")"

    def __eq__(self, other: Any) -> Any:
        if not isinstance(other, Semiring):
            return NotImplemented
        return self.name == other.name

    def __hash__(self) -> int:
        return hash(self.name)


class _NonNegativeCheck:
    """A built-in's check that every numeric input column is >= 0."""

    def __init__(self, value_noun: str, reason_suffix: str):
        self.value_noun = value_noun
        self.reason_suffix = reason_suffix

    def __call__(self, model: Any, rule: Any, semiring: Semiring) -> None:
        _check_non_negative(model, rule, semiring, self.value_noun, self.reason_suffix)


class _UnitIntervalCheck:
    """A built-in's check that every numeric input column lies in [0, 1]."""

    def __call__(self, model: Any, rule: Any, semiring: Semiring) -> None:
        _check_unit_interval(model, rule, semiring)


_PATH_COST_REASON = " (to guarantee adding an edge never decreases path cost)"
_SUM_REASON = " (SUM-based accumulation must be monotonically non-decreasing to converge)"

BOOLEAN = Semiring(
    name="boolean", add_op="OR", mult_op="AND", zero=False, identity=True,
    p_stable=0, absorptive=True, idempotent=True, sql_zero="FALSE",
)
TROPICAL = Semiring(
    name="tropical", add_op="MIN", mult_op="+", zero=_POS_INF, identity=0,
    p_stable=1, absorptive=False, idempotent=True, sql_zero="'Infinity'::DOUBLE",
    monotonicity_check=_NonNegativeCheck("weights", _PATH_COST_REASON),
)
VITERBI = Semiring(
    name="viterbi", add_op="MAX", mult_op="*", zero=0.0, identity=1.0,
    p_stable=1, absorptive=False, idempotent=True, sql_zero="0.0",
    monotonicity_check=_UnitIntervalCheck(),
)
SPANNING = Semiring(
    name="spanning", add_op="MAX", mult_op="LEAST", zero=_NEG_INF, identity=_POS_INF,
    p_stable=1, absorptive=True, idempotent=True, sql_zero="'-Infinity'::DOUBLE",
)
COUNTING = Semiring(
    name="counting", add_op="SUM", mult_op="*", zero=0, identity=1,
    p_stable=None, absorptive=False, idempotent=False, sql_zero="0",
    monotonicity_check=_NonNegativeCheck("values", _SUM_REASON),
)
REAL = Semiring(
    name="real", add_op="SUM", mult_op="*", zero=0.0, identity=1.0,
    p_stable=1, absorptive=False, idempotent=False, sql_zero="0.0", epsilon=1e-06,
    monotonicity_check=_NonNegativeCheck("values", _SUM_REASON),
)
FUZZY = Semiring(
    name="fuzzy", add_op="MAX", mult_op="MIN", zero=0.0, identity=1.0,
    p_stable=1, absorptive=True, idempotent=True, sql_mult="LEAST({a}, {b})", sql_zero="0.0",
    monotonicity_check=_UnitIntervalCheck(),
)

# Keyed by the rule's (head aggregate, operator inside it), not by the semiring's ⊗:
# sum(a + b) counts derivations, sum(a * b) accumulates real-valued products.
IMPLICIT_SEMIRINGS: dict = {
    ("MIN", "+"): TROPICAL,
    ("MAX", "*"): VITERBI,
    ("MAX", "LEAST"): SPANNING,
    ("SUM", "*"): REAL,
    ("MAX", "MIN"): FUZZY,
    ("SUM", "+"): COUNTING,
}


# -- value-range checks --

_NUMERIC_TYPE_NAMES = ("Float", "Integer", "Number")


def verify_monotonicity(model: Any, rule: Any, semiring: Semiring) -> None:
    """Run the semiring's data check for one defining rule; raises ValueError on a violation."""
    check = semiring.monotonicity_check
    if check is not None:
        check(model, rule, semiring)


def _type_name(relation: Any) -> str:
    if hasattr(relation, "target_type"):
        declared = relation.target_type
        name = getattr(declared, "name", None)
        if name is None:
            name = getattr(declared, "__name__", None)
        return name if name is not None else ""
    return getattr(relation, "type", "")


def _numeric_body_columns(model: Any, rule: Any) -> Iterator[tuple]:
    """(table, column) of each numeric relation the rule reads but does not define, lazily."""
    from tolvin_duckdb.compiler.datalog_helpers import get_dest_table

    for relation, _kind in rule.body_properties:
        # The defined property is the fixpoint's output, not its input: never range-tested.
        if relation in rule.head_properties:
            continue
        if _type_name(relation) not in _NUMERIC_TYPE_NAMES:
            continue
        column = relation.column_name if relation.column_name else relation.name
        yield get_dest_table(model, relation), column


def _capitalised(name: Any) -> str:
    return str(name).capitalize()


def _check_non_negative(
    model: Any, rule: Any, semiring: Semiring, value_noun: str, reason_suffix: str
) -> None:
    for table, column in _numeric_body_columns(model, rule):
        quoted = quote_identifier(column)
        sql = (
            "SELECT MIN(" + quoted + ") FROM " + quote_identifier(table)
            + " WHERE " + quoted + " IS NOT NULL"
        )
        row = fetch_one(model.con, sql)
        if row is not None and row[0] is not None and row[0] < 0:
            raise ValueError(
                "Monotonicity violation: " + _capitalised(semiring.name)
                + " semiring requires non-negative " + value_noun + reason_suffix
                + ". Found negative value " + str(row[0])
                + " in '" + str(table) + "." + str(column) + "'."
            )


def _check_unit_interval(model: Any, rule: Any, semiring: Semiring) -> None:
    for table, column in _numeric_body_columns(model, rule):
        quoted = quote_identifier(column)
        sql = (
            "SELECT MIN(" + quoted + "), MAX(" + quoted + ") FROM " + quote_identifier(table)
            + " WHERE " + quoted + " IS NOT NULL"
        )
        row = fetch_one(model.con, sql)
        if row is None or row[0] is None or row[1] is None:
            continue
        low, high = row[0], row[1]
        if low < 0.0 or high > 1.0:
            raise ValueError(
                "Monotonicity violation: " + _capitalised(semiring.name)
                + " semiring requires values in range [0, 1]. Found values ["
                + str(low) + ", " + str(high) + "] in '" + str(table) + "." + str(column) + "'."
            )
