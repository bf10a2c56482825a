"""Semirings: the built-in table, SQL forms, identity by name and the implicit lookup."""
from __future__ import annotations

import pytest

from tolvin_duckdb.compiler.datalog_semiring import (
    BOOLEAN,
    COUNTING,
    FUZZY,
    IMPLICIT_SEMIRINGS,
    REAL,
    SPANNING,
    TROPICAL,
    VITERBI,
    Semiring,
    format_zero_value,
)

INF = float("inf")

# instance -> (name, add, mult, zero, identity, p_stable, absorptive, idempotent, sql_zero)
BUILT_INS = [
    (BOOLEAN, "boolean", "OR", "AND", False, True, 0, True, True, "FALSE"),
    (TROPICAL, "tropical", "MIN", "+", INF, 0, 1, False, True, "'Infinity'::DOUBLE"),
    (VITERBI, "viterbi", "MAX", "*", 0.0, 1.0, 1, False, True, "0.0"),
    (SPANNING, "spanning", "MAX", "LEAST", -INF, INF, 1, True, True, "'-Infinity'::DOUBLE"),
    (COUNTING, "counting", "SUM", "*", 0, 1, None, False, False, "0"),
    (REAL, "real", "SUM", "*", 0.0, 1.0, 1, False, False, "0.0"),
    (FUZZY, "fuzzy", "MAX", "MIN", 0.0, 1.0, 1, True, True, "0.0"),
]


@pytest.mark.parametrize("row", BUILT_INS, ids=[row[1] for row in BUILT_INS])
def test_built_in_constants(row):
    s, name, add, mult, zero, identity, p_stable, absorptive, idempotent, sql_zero = row
    assert (s.name, s.add_op, s.mult_op) == (name, add, mult)
    assert type(s.zero) is type(zero) and s.zero == zero
    assert type(s.identity) is type(identity) and s.identity == identity
    assert (s.p_stable, s.absorptive, s.idempotent) == (p_stable, absorptive, idempotent)
    assert s.naturally_ordered is True and s.sql_add is None and s.sql_order is None
    # The stored zero literal is exactly what the formatter makes of the zero value.
    assert s.sql_zero == sql_zero == format_zero_value(s.zero)


# instance -> (add, mult, order, zero, epsilon, convergent)
GETTERS = [
    (BOOLEAN, "({a} OR {b})", "({a} AND {b})", "({a} <= {b})", "FALSE", 0.0, True),
    (TROPICAL, "LEAST({a}, {b})", "({a} + {b})", "({a} <= {b})", "'Infinity'::DOUBLE", 0.0, True),
    (VITERBI, "GREATEST({a}, {b})", "({a} * {b})", "({a} >= {b})", "0.0", 0.0, True),
    (SPANNING, "GREATEST({a}, {b})", "LEAST({a}, {b})", "({a} >= {b})", "'-Infinity'::DOUBLE", 0.0, True),
    (COUNTING, "({a} + {b})", "({a} * {b})", "({a} <= {b})", "0", 1e-06, False),
    (REAL, "({a} + {b})", "({a} * {b})", "({a} <= {b})", "0.0", 1e-06, True),
    (FUZZY, "GREATEST({a}, {b})", "LEAST({a}, {b})", "({a} >= {b})", "0.0", 0.0, True),
]


@pytest.mark.parametrize("row", GETTERS, ids=[row[0].name for row in GETTERS])
def test_built_in_sql_forms(row):
    s, add, mult, order, zero, epsilon, convergent = row
    assert (s.get_sql_add(), s.get_sql_mult(), s.get_sql_order(), s.get_sql_zero()) == (
        add, mult, order, zero,
    )
    assert s.get_convergence_epsilon() == epsilon
    assert s.is_convergent() is convergent


# (add_op, mult_op, extra) -> (add, mult, order)
DERIVED = [
    ("min", "min", {}, "LEAST({a}, {b})", "({a} min {b})", "({a} <= {b})"),
    ("max", "MAX", {}, "GREATEST({a}, {b})", "GREATEST({a}, {b})", "({a} >= {b})"),
    ("+", "GREATEST", {}, "({a} + {b})", "GREATEST({a}, {b})", "({a} <= {b})"),
    ("avg", "OR", {}, "AVG({a}, {b})", "({a} OR {b})", "({a} <= {b})"),
    ("or", "-", {}, "({a} OR {b})", "({a} - {b})", "({a} <= {b})"),
    (
        "MAX", "*", {"sql_add": "", "sql_mult": "", "sql_order": ""},
        "GREATEST({a}, {b})", "({a} * {b})", "({a} >= {b})",
    ),
    (
        "MAX", "*", {"sql_add": "A", "sql_mult": "M", "sql_order": "O"}, "A", "M", "O",
    ),
]


@pytest.mark.parametrize("add_op, mult_op, extra, add, mult, order", DERIVED)
def test_templates_derived_from_operators(add_op, mult_op, extra, add, mult, order):
    s = Semiring("custom", add_op, mult_op, 0, 1, **extra)
    assert (s.get_sql_add(), s.get_sql_mult(), s.get_sql_order()) == (add, mult, order)


@pytest.mark.parametrize(
    "kwargs, zero_sql, epsilon",
    [
        ({"zero": 2.5}, "2.5", 1e-06),
        ({"zero": 2.5, "sql_zero": ""}, "2.5", 1e-06),
        ({"zero": 0, "sql_zero": "CAST(0 AS INT)"}, "CAST(0 AS INT)", 1e-06),
        ({"zero": 0, "epsilon": 0.0}, "0", 0.0),
        ({"zero": 0, "idempotent": True}, "0", 0.0),
        ({"zero": 0, "idempotent": True, "epsilon": 0.5}, "0", 0.5),
    ],
)
def test_zero_literal_and_epsilon(kwargs, zero_sql, epsilon):
    zero = kwargs.pop("zero")
    s = Semiring("custom", "SUM", "*", zero, 1, **kwargs)
    assert s.get_sql_zero() == zero_sql
    assert s.get_convergence_epsilon() == epsilon


@pytest.mark.parametrize(
    "value, text",
    [
        (True, "TRUE"), (False, "FALSE"), (1, "1"), (0, "0"), (0.0, "0.0"), (2.5, "2.5"),
        (INF, "'Infinity'::DOUBLE"), (-INF, "'-Infinity'::DOUBLE"), ("0.0", "0.0"),
    ],
)
def test_format_zero_value(value, text):
    assert format_zero_value(value) == text


def test_constructor_keeps_arguments_as_given():
    check = object()
    s = Semiring(
        "x", "MIN", "+", 0, 1, 0, "yes", 1, 0, "a", "m", "o", "z", 3, check
    )
    assert list(vars(s)) == [
        "name", "add_op", "mult_op", "zero", "identity", "p_stable", "absorptive", "idempotent",
        "naturally_ordered", "sql_add", "sql_mult", "sql_order", "sql_zero", "epsilon",
        "monotonicity_check",
    ]
    assert (s.absorptive, s.idempotent, s.naturally_ordered, s.epsilon) == ("yes", 1, 0, 3)
    assert s.monotonicity_check is check
    assert s.is_convergent() is True  # p_stable 0 still guarantees convergence
    with pytest.raises(AttributeError):
        Semiring("bad", 7, "+", 0, 1).get_sql_add()


def test_identity_by_name():
    mine = Semiring("real", "MAX", "+", 5, 5)
    assert mine == REAL and hash(mine) == hash(REAL) and mine is not REAL
    assert {REAL: "built-in"}[mine] == "built-in"
    assert len({mine, REAL, TROPICAL}) == 2
    assert REAL != "real" and not (REAL == "real")
    assert Semiring("Real", "SUM", "*", 0, 1) != REAL


def test_text_form():
    assert repr(TROPICAL) == "Semiring('tropical', ⊕=MIN, ⊗=+)"
    assert repr(FUZZY) == "Semiring('fuzzy', ⊕=MAX, ⊗=MIN)"


def test_implicit_semirings():
    assert list(IMPLICIT_SEMIRINGS.items()) == [
        (("MIN", "+"), TROPICAL),
        (("MAX", "*"), VITERBI),
        (("MAX", "LEAST"), SPANNING),
        (("SUM", "*"), REAL),
        (("MAX", "MIN"), FUZZY),
        (("SUM", "+"), COUNTING),
    ]
    for value in IMPLICIT_SEMIRINGS.values():
        assert any(value is built_in for built_in in (TROPICAL, VITERBI, SPANNING, REAL, FUZZY, COUNTING))
    for missing in [("sum", "+"), ("OR", "AND"), ("MIN", None)]:
        assert missing not in IMPLICIT_SEMIRINGS


def test_checks_by_semiring():
    assert BOOLEAN.monotonicity_check is None and SPANNING.monotonicity_check is None
    checks = [s.monotonicity_check for s in (TROPICAL, VITERBI, COUNTING, REAL, FUZZY)]
    assert all(callable(check) for check in checks)
    assert len({id(check) for check in checks}) == 5  # each built-in carries its own
