"""Long chains of one operator answer like short ones, or are refused with a clear error.

`c1 | c2 | ... | cn` (or `x1 + x2 + ... + xn`) nests n levels deep as written; the query compiler, its checks
and the engine walk trees recursively, so a few hundred operands ran out of Python's recursion limit. Chains
whose operator is exact for their values are regrouped (same operands, same order) so that no walk goes deep;
the others keep the grouping written, up to a depth that is refused with an error naming the chain.
"""
from __future__ import annotations

import functools
import operator
from decimal import Decimal

import pytest

import tolvin_duckdb as td
from tolvin_duckdb.expression import Expression, FunctionCallExpression
from tolvin_duckdb.long_chains import ExpressionTooDeep, balance_long_chains
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.std import math as tmath
from tolvin_duckdb.std import strings
from tolvin_duckdb.types import Float, Integer, String

SALARIES = {1: 10, 2: 20, 3: 5, 4: 7, 5: 8, 6: 9, 7: 3, 8: 4000}
NAMES = {1: "a", 2: None, 3: "cd"}
# 2000 conditions: the even salaries below 4000 (4000 itself is outside).
EVEN = range(0, 4000, 2)


@pytest.fixture(scope="module")
def staff():
    m = td.Model()
    E = m.Concept("E", identify_by={"id": Integer})
    E.sal = m.Property(f"{E} has {Integer:sal}")
    E.f = m.Property(f"{E} has {Float:f}")
    E.name = m.Property(f"{E} has {String:name}")
    for key, sal in SALARIES.items():
        m.con.execute("INSERT INTO e (id, sal, f, name) VALUES (?, ?, ?, ?)", [key, sal, key / 3, NAMES.get(key)])
    return m, E


def _any_even(E, values=EVEN):
    return functools.reduce(operator.or_, [E.sal == v for v in values])


def _column(query, name="v"):
    frame = query.to_df()
    return {key: (None if value != value else value) for key, value in zip(frame["id"], frame[name])}


def test_two_thousand_conditions_answer_wherever_they_stand(staff):
    m, E = staff
    picked = sorted(k for k, s in SALARIES.items() if s in set(EVEN))
    others = sorted(set(SALARIES) - set(picked))
    assert picked == [1, 2, 5]
    assert sorted(m.where(_any_even(E)).select(E.id).to_df()["id"]) == picked
    # Elsewhere 500 conditions (already past the recursion limit): compiling 2000 takes seconds each.
    few = range(0, 1000, 2)
    assert sorted(m.where(td.not_(_any_even(E, few))).select(E.id).to_df()["id"]) == others
    # Joined by & to more conditions, each chain of its own kind.
    odd_out = functools.reduce(operator.and_, [E.sal != v for v in range(1, 1000, 2)])
    assert sorted(m.where(_any_even(E, few) & odd_out).select(E.id).to_df()["id"]) == picked
    frame = m.select(E.id, _any_even(E, few).alias("even")).to_df()
    assert dict(zip(frame["id"], frame["even"])) == {k: k in picked for k in SALARIES}
    assert m.select(agg.count(E).where(_any_even(E, few)).alias("n")).to_df()["n"].tolist() == [len(picked)]


def test_long_chains_below_comparisons_calls_aggregates_and_case_arms(staff):
    m, E = staff
    picked = {k for k, s in SALARIES.items() if s in set(EVEN)}
    few = range(0, 1000, 2)
    # 500 terms of whole numbers (written as is, past the recursion limit): regrouped, the same sum.
    total = functools.reduce(operator.add, [E.sal] * 500)
    # 499 factors of -1: the sign flips an odd number of times.
    product = functools.reduce(operator.mul, [E.sal] + [-1] * 499)
    decimals = functools.reduce(operator.add, [E.sal] + [Decimal("0.1")] * 499)
    words = functools.reduce(strings.concat, [E.name] * 300)
    arm = m.where(_any_even(E, few)).select(E.sal) | m.where(E.sal > 0).select(-1)
    cases = [
        (m.where((_any_even(E, few) == True)).select(E.id, E.id.alias("v")), {k: k for k in picked}),  # noqa: E712
        (m.select(E.id, tmath.abs(total).alias("v")), {k: 500 * s for k, s in SALARIES.items()}),
        (m.where(total > 5000).select(E.id, E.sal.alias("v")), {k: s for k, s in SALARIES.items() if s > 10}),
        (m.select(E.id, product.alias("v")), {k: -s for k, s in SALARIES.items()}),
        (m.select(E.id, decimals.alias("v")), {k: float(s + Decimal("49.9")) for k, s in SALARIES.items()}),
        (m.select(E.id, words.alias("v")), {k: None if NAMES.get(k) is None else NAMES[k] * 300 for k in SALARIES}),
        (m.select(E.id, arm.alias("v")), {k: s if k in picked else -1 for k, s in SALARIES.items()}),
    ]
    for query, expected in cases:
        assert _column(query) == pytest.approx(expected), query
    assert m.select(agg.sum(total).alias("s")).to_df()["s"].tolist() == [500 * sum(SALARIES.values())]


def test_float_chains_keep_the_grouping_written(staff):
    m, E = staff
    # 150 terms: regrouping would round differently for some rows (checked below), so the chain stays as
    # written and answers exactly Python's left-to-right sum.
    terms = [0.1 * i for i in range(1, 150)]
    chain = functools.reduce(operator.add, [E.f] + terms)
    got = _column(m.select(E.id, chain.alias("v")))
    written = {k: functools.reduce(operator.add, [k / 3] + terms) for k in SALARIES}
    assert got == written
    level = [[k / 3] + terms for k in SALARIES]
    while len(level[0]) > 1:
        level = [[row[i] + row[i + 1] for i in range(0, len(row) - 1, 2)] + row[len(row) - len(row) % 2:]
                 for row in level]
    assert [row[0] for row in level] != list(written.values())


@pytest.mark.parametrize(
    "build, fragment",
    [
        (lambda E: functools.reduce(operator.add, [E.f] * 2000), "'\\+'.*rounding"),
        (lambda E: functools.reduce(operator.sub, [E.sal] * 2000), "'-'.*a - \\(b \\+ c"),
        (lambda E: functools.reduce(operator.or_, [E.sal == v for v in range(300)]) | 0, "'\\|'.*plain value"),
        (lambda E: functools.reduce(lambda x, _: tmath.abs(x), range(300), E.sal), "'abs\\(...\\)'"),
    ],
    ids=["float sum", "difference", "fallback value", "nested calls"],
)
def test_deep_chains_that_cannot_be_regrouped_are_refused(staff, build, fragment):
    m, E = staff
    with pytest.raises(ExpressionTooDeep, match="nests \\d+ levels deep.*" + fragment):
        m.select(E.id, build(E).alias("v"))
    with pytest.raises(ExpressionTooDeep):
        m.where(build(E) == 1)


def _leaves(node, op):
    if type(node) is Expression and node.op == op:
        return _leaves(node.left, op) + _leaves(node.right, op)
    if type(node) is FunctionCallExpression and node.func_name == op:
        return _leaves(node.args[0], op) + _leaves(node.args[1], op)
    return [node]


def _depth(node, op):
    if type(node) is Expression and node.op == op:
        return 1 + max(_depth(node.left, op), _depth(node.right, op))
    if type(node) is FunctionCallExpression and node.func_name == op:
        return 1 + max(_depth(node.args[0], op), _depth(node.args[1], op))
    return 0


@pytest.mark.parametrize(
    "op, join",
    [("|", operator.or_), ("&", operator.and_), ("+", operator.add), ("*", operator.mul), ("concat", strings.concat)],
)
def test_a_long_chain_keeps_its_operands_in_order(staff, op, join):
    m, E = staff
    operands = {
        "|": [E.sal == v for v in range(1000)],
        "&": [E.sal == v for v in range(1000)],
        "+": [E.sal * v for v in range(1000)],
        "*": [E.sal - v for v in range(1000)],
        "concat": [strings.upper(E.name) for _ in range(1000)],
    }[op]
    balanced = balance_long_chains(functools.reduce(join, operands))
    assert _leaves(balanced, op) == operands and _depth(balanced, op) == 10


def test_short_chains_and_fallback_values_are_kept_as_written(staff):
    m, E = staff
    short = functools.reduce(operator.or_, [E.sal == v for v in range(10)])
    assert balance_long_chains(short) is short
    # `figure | 0` gives a value, not a choice between conditions.
    fallback = functools.reduce(operator.or_, [E.sal == v for v in range(100)]) | 0
    assert balance_long_chains(fallback) is fallback


def test_the_engine_refuses_records_nested_too_deep_without_crashing(staff):
    m, E = staff
    # Beyond the bound the engine's recursive stages would overflow the stack (some 7000 levels did).
    query = "[9,,,[10,,,[7,v,,{}]][11,,,][12,,,][13,,,[0,e,E]][15,,,]]"

    def chain(n):
        return query.format("[2,-,,".ljust(6) * n + "[1,sal,e]" + "[1,sal,e]]" * n)

    sql = m.con.execute("SELECT marlo_compile_ast(?)", [chain(990)]).fetchone()[0]
    assert sql.count("-") == 990
    for n in (1000, 100000):
        with pytest.raises(Exception, match="nested deeper than 1000 levels"):
            m.con.execute("SELECT marlo_compile_ast(?)", [chain(n)]).fetchone()
    with pytest.raises(Exception, match="nested deeper than 1000 levels"):
        m.con.execute(f'SELECT * FROM "marlo_query_{chain(7000)}"').fetchall()


def test_long_chains_in_rule_heads_and_requirements():
    m = td.Model()
    E = m.Concept("E", identify_by={"id": Integer})
    E.sal = m.Property(f"{E} has {Integer:sal}")
    E.tot = m.Property(f"{E} has {Integer:tot}")
    m.con.execute("INSERT INTO e (id, sal) VALUES (1, 10), (2, 20)")
    m.where(E.sal > 0).define(E.tot(functools.reduce(operator.add, [E.sal] * 500)))
    assert _column(m.select(E.id, E.tot.alias("v"))) == {1: 5000, 2: 10000}
    # 500 * 10000 for E 2 is past the bound, 500 * 5000 for E 1 is not.
    m.require(functools.reduce(operator.add, [E.tot] * 500) < 4_000_000)
    with pytest.raises(ValueError, match="Requirement .* violated"):
        m.select(E.id).to_df()
