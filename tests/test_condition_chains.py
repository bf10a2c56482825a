"""Long `|` / `&` chains of conditions answer like short ones.

`c1 | c2 | ... | cn` nests n levels deep as written; the query compiler and its checks walk trees
recursively, so a filter of a few hundred conditions ran out of Python's recursion limit. The chains are
regrouped (same conditions, same order) so that no walk goes deep.
"""
from __future__ import annotations

import functools
import operator

import pytest

import tolvin_duckdb as td
from tolvin_duckdb.condition_chains import balance_condition_chains
from tolvin_duckdb.expression import Expression
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Integer

SALARIES = {1: 10, 2: 20, 3: 5, 4: 7, 5: 8, 6: 9, 7: 3, 8: 4000}
# 2000 conditions: the even salaries below 4000 (4000 itself is outside).
EVEN = range(0, 4000, 2)


@pytest.fixture(scope="module")
def staff():
    m = td.Model()
    E = m.Concept("E", identify_by={"id": Integer})
    E.sal = m.Property(f"{E} has {Integer:sal}")
    for key, sal in SALARIES.items():
        m.con.execute("INSERT INTO e (id, sal) VALUES (?, ?)", [key, sal])
    return m, E


def _any_even(E, values=EVEN):
    return functools.reduce(operator.or_, [E.sal == v for v in values])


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


def _leaves(node, op):
    if type(node) is Expression and node.op == op:
        return _leaves(node.left, op) + _leaves(node.right, op)
    return [node]


def _depth(node):
    if type(node) is Expression and node.op in ("|", "&"):
        return 1 + max(_depth(node.left), _depth(node.right))
    return 0


@pytest.mark.parametrize("op", ["|", "&"])
def test_a_long_chain_keeps_its_conditions_in_order(staff, op):
    m, E = staff
    conditions = [E.sal == v for v in range(1000)]
    balanced = balance_condition_chains(functools.reduce(operator.or_ if op == "|" else operator.and_, conditions))
    assert _leaves(balanced, op) == conditions and _depth(balanced) == 10


def test_short_chains_and_fallback_values_are_kept_as_written(staff):
    m, E = staff
    short = functools.reduce(operator.or_, [E.sal == v for v in range(10)])
    assert balance_condition_chains(short) is short
    # `figure | 0` gives a value, not a choice between conditions.
    fallback = functools.reduce(operator.or_, [E.sal == v for v in range(100)]) | 0
    assert balance_condition_chains(fallback) is fallback
