"""Questions over a supertype whose entities sit partly in a subtype, answered in plain Python.

`Person` has two persons of its own and `Employee`, a subtype, two employees: an employee is a person.
The subtype either shares the parent's identity (`pid`) or is keyed on its own (`eid`, numbered like the
persons so that keys alone would merge them). `score` is declared on the parent after the subtype and is
written for an employee through the parent's property.

The questions read all persons: a selection, a filter, aggregates, a rule whose body ranges over persons
and a requirement on persons. An employee is a person, so every question over `Person` counts the
employees too.
"""
from __future__ import annotations

from typing import Any, Callable

import pytest

import tolvin_duckdb as td
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Integer, String
from harness import normalize, package_rows

# (name, age, score written through the parent's property or None), by level.
PERSONS = [("ann", 41, None), ("bob", 17, 5)]
EMPLOYEES = [("eve", 52, 7), ("dan", 16, None)]
EVERYONE = PERSONS + EMPLOYEES


def _model(own_key: bool) -> tuple:
    m = td.Model()
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Person.name = m.Property(f"{Person} has {String:name}")
    Person.age = m.Property(f"{Person} has {Integer:age}")
    Employee = m.Concept("Employee", extends=[Person], identify_by={"eid": Integer} if own_key else None)
    Person.score = m.Property(f"{Person} has {Integer:score}")
    key = "eid" if own_key else "pid"
    m.define(*[Person.new(pid=i + 1, name=n, age=a) for i, (n, a, _s) in enumerate(PERSONS)])
    # Own keys restart at 1: only the level tells eve from ann.
    first = 1 if own_key else len(PERSONS) + 1
    m.define(*[Employee.new(**{key: first + i}, name=n, age=a) for i, (n, a, _s) in enumerate(EMPLOYEES)])
    scores = [Person.score(Person.lookup(pid=i + 1), s) for i, (_n, _a, s) in enumerate(PERSONS) if s is not None]
    scores += [Person.score(Employee.lookup(**{key: first + i}), s)
               for i, (_n, _a, s) in enumerate(EMPLOYEES) if s is not None]
    m.define(*scores)
    return m, Person, Employee


def _rows(query: Any) -> list:
    return package_rows(query)


def _violations(m: Any, Person: Any) -> list:
    m.require(Person.age >= 18, name="adult")
    return [(len(m.con.execute(m.constraints["adult"]).fetchall()),)]


def _seniors(m: Any, Person: Any) -> list:
    Senior = m.Concept("Senior", identify_by={"who": String})
    p = Person.ref()
    m.where(p.age > 40).define(Senior.new(who=p.name))
    return _rows(m.select(Senior.who))


CASES: list = [
    # Through the subtype: its own entities, with the parent's property written for them.
    ("subtype", lambda m, P, E: _rows(m.select(E.name, E.score)), [(n, s) for n, _a, s in EMPLOYEES]),
    ("select", lambda m, P, E: _rows(m.select(P.name, P.age)), [(n, a) for n, a, _s in EVERYONE]),
    ("where", lambda m, P, E: _rows(m.where(P.age > 40).select(P.name)), [(n,) for n, a, _s in EVERYONE if a > 40]),
    ("aggregate", lambda m, P, E: _rows(m.select(agg.count(P), agg.sum(P.age))),
     [(len(EVERYONE), sum(a for _n, a, _s in EVERYONE))]),
    ("parent property", lambda m, P, E: _rows(m.where(P.score > 0).select(P.name, P.score)),
     [(n, s) for n, _a, s in EVERYONE if s is not None]),
    ("rule", lambda m, P, E: _seniors(m, P), [(n,) for n, a, _s in EVERYONE if a > 40]),
    ("requirement", lambda m, P, E: _violations(m, P), [(sum(a < 18 for _n, a, _s in EVERYONE),)]),
]


@pytest.mark.parametrize("own_key", [False, True], ids=["shared identity", "own key"])
@pytest.mark.parametrize(
    "ask, expected", [pytest.param(ask, expected, id=label) for label, ask, expected in CASES]
)
def test_questions_over_a_supertype_count_its_subtypes_entities(own_key: bool, ask: Callable, expected: list):
    m, Person, Employee = _model(own_key)
    assert normalize(ask(m, Person, Employee)) == normalize(expected)
