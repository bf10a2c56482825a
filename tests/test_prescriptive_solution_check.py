"""The check of a written solution: which stored rows break their constraint, within the solver's tolerance.

The rows are written by hand next to a bound of 10, where the tolerance is 1e-6 * (1 + 10) = 1.1e-5: a side
8e-6 past the bound holds, one 1.5e-5 past it breaks the constraint. Each case is checked on the road that reads
every question in one statement and on the road that asks each question on its own.
"""
from __future__ import annotations

import pytest

import tolvin_duckdb as tolvin
from tolvin_duckdb.reasoners.prescriptive import Problem, implies
from tolvin_duckdb.reasoners.prescriptive import prescriptive_check

NEAR, PAST = 8e-6, 1.5e-5


def _model(rows):
    model = tolvin.Model("checked")
    item = model.Concept("Item", identify_by={"code": tolvin.String})
    model.Property(f"{item} has {tolvin.Float:qty}")
    model.Property(f"{item} has {tolvin.Float:cap}")
    model.Property(f"{item} has {tolvin.Integer:flag}")
    model.Property(f"{item} has {tolvin.Integer:n}")
    for code, (qty, cap, flag, n) in rows.items():
        model.con.execute("INSERT INTO item (code, qty, cap, flag, n) VALUES (?, ?, ?, ?, ?)", [code, qty, cap, flag, n])
    return model, item


CASES = [
    # constraint, rows (qty, cap, flag, n) by code, whether a row breaks it
    ("le", {"a": (10 + NEAR, 10, 0, 0), "b": (9, 10, 0, 0)}, False),
    ("le", {"a": (10 + NEAR, 10, 0, 0), "b": (10 + PAST, 10, 0, 0)}, True),
    ("ge", {"a": (10 - NEAR, 10, 0, 0)}, False),
    ("ge", {"a": (10 - PAST, 10, 0, 0)}, True),
    ("eq", {"a": (10 + NEAR, 10, 0, 0), "b": (10 - NEAR, 10, 0, 0)}, False),
    ("eq", {"a": (10 - PAST, 10, 0, 0)}, True),
    # a missing side holds: the solver builds no row for it either
    ("le", {"a": (None, 10, 0, 0), "b": (11, None, 0, 0)}, False),
    ("ne", {"a": (0, 0, 0, 3), "b": (0, 0, 0, 4)}, False),
    ("ne", {"a": (0, 0, 0, 2)}, True),
    # only rows whose condition holds are bound by the consequent
    ("implies", {"a": (50, 10, 0, 0), "b": (10 + NEAR, 10, 1, 0)}, False),
    ("implies", {"a": (50, 10, 0, 0), "b": (10 + PAST, 10, 1, 0)}, True),
]


def _constraint(item, kind):
    if kind == "le":
        return item.qty <= item.cap
    if kind == "ge":
        return item.qty >= item.cap
    if kind == "eq":
        return item.qty == item.cap
    if kind == "ne":
        return item.n != 2
    return implies(item.flag == 1, item.qty <= item.cap)


@pytest.mark.parametrize("one_statement", [True, False], ids=["together", "one_by_one"])
@pytest.mark.parametrize("kind, rows, broken", CASES)
def test_rows_past_the_tolerance_break_their_constraint(monkeypatch, one_statement, kind, rows, broken):
    answers = []
    together = prescriptive_check._violations_together
    if one_statement:
        monkeypatch.setattr(prescriptive_check, "_violations_together",
                            lambda model, checks: answers.append(together(model, checks)) or answers[-1])
    else:
        monkeypatch.setattr(prescriptive_check, "_violations_together", lambda model, checks: None)
    model, item = _model(rows)
    problem = Problem(model)
    problem.satisfy(_constraint(item, kind), name="bound")
    violations, unchecked = prescriptive_check.check_solution(problem)
    assert unchecked == []
    assert [name for name, _text in violations] == (["bound"] if broken else [])
    # The one-statement road answered itself, without falling back to asking one by one.
    assert all(answer is not None for answer in answers)


def test_every_constraint_is_read_and_only_the_broken_ones_reported():
    model, item = _model({"a": (10 + PAST, 10, 1, 2), "b": (10, 10, 0, 3)})
    problem = Problem(model)
    problem.satisfy(item.qty <= item.cap, name="upper")
    problem.satisfy(item.qty >= item.cap, name="lower")
    problem.satisfy(item.n != 2, name="not_two")
    problem.satisfy(implies(item.flag == 0, item.qty <= item.cap), name="when_unflagged")
    violations, unchecked = prescriptive_check.check_solution(problem)
    assert unchecked == []
    assert sorted(name for name, _text in violations) == ["not_two", "upper"]
    (text,) = [text for name, text in violations if name == "upper"]
    assert text.endswith("with " + repr(10 + PAST) + " <= 10.0")
