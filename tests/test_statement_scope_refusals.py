"""Statements whose variables range over nothing they state: refused when they are built, naming the culprit.

A rule head naming a variable its body never binds would be written for every entity of that variable's
concept (a cross product); a statement of one model naming a concept of another would be answered from its
own model's tables of the same name. Both are refused, and the accepted forms keep their meaning: the answers
they give are checked against plain Python over the same rows.
"""
from __future__ import annotations

import itertools

import pytest

import tolvin_duckdb
from tolvin_duckdb.types import Float, Integer, String

SALARIES = {1: 50, 2: 150, 3: 200}
NAMES = {1: "ann", 2: "bob", 3: "cy"}


@pytest.fixture
def staff():
    model = tolvin_duckdb.Model("staff")
    Emp = model.Concept("Emp", identify_by={"id": Integer})
    Emp.salary = model.Property(f"{Emp} has {Integer:salary}")
    Emp.name = model.Property(f"{Emp} has {String:name}")
    Emp.bonus = model.Property(f"{Emp} has {Float:bonus}")
    Emp.reports_to = model.Relationship(f"{Emp} reports to {Emp}")
    Emp.mentor = model.Property(f"{Emp} is mentored by {Emp}")
    Emp.asks = model.Relationship(f"{Emp} asks {Emp}")
    Badge = model.Concept("Badge", identify_by={"holder": Integer})
    model.define(*[Emp.new(id=i, salary=s, name=NAMES[i]) for i, s in SALARIES.items()])
    return model, Emp, Badge


def _pairs(model, Emp, relation):
    a, b = Emp.ref(), Emp.ref()
    rows = model.where(getattr(a, relation)(b)).select(a.id.alias("a"), b.id.alias("b")).to_df()
    return sorted(rows.itertuples(index=False, name=None))


UNBOUND_HEADS = [
    ("relationship end", lambda Emp, Badge, boss, x: Emp.reports_to(boss), "Emp_"),
    ("property value", lambda Emp, Badge, boss, x: Emp.mentor(boss), "Emp_"),
    ("typed value", lambda Emp, Badge, boss, x: Emp.bonus(x), "Float variable"),
    ("field of a created entity", lambda Emp, Badge, boss, x: Badge.new(holder=boss.id), "Emp_"),
    ("the concept itself", lambda Emp, Badge, boss, x: boss.reports_to(Emp), "the concept Emp itself"),
]


@pytest.mark.parametrize("make, named", [c[1:] for c in UNBOUND_HEADS], ids=[c[0] for c in UNBOUND_HEADS])
def test_a_head_variable_the_body_never_binds_is_refused_at_define(staff, make, named):
    model, Emp, Badge = staff
    boss, x = Emp.ref(), Float.ref()
    body = Emp.salary > 100 if "concept" not in named else boss.salary > 100
    with pytest.raises(ValueError, match="never binds") as info:
        model.where(body).define(make(Emp, Badge, boss, x))
    assert named in str(info.value) and "cross product" in str(info.value)
    assert model.datalog_rules == []
    assert _pairs(model, Emp, "reports_to") == []


def test_bound_head_variables_keep_their_meaning(staff):
    model, Emp, _ = staff
    boss, anyone = Emp.ref(), Emp.ref()
    # Bound by a condition relating it: each well-paid employee reports to the best-paid other one.
    model.where(Emp.salary > 100, boss.salary > Emp.salary).define(Emp.reports_to(boss))
    # Every employee meant, said with the bare variable: the cross product, asked for.
    model.where(Emp.salary < 100, anyone).define(Emp.asks(anyone))
    expected = {(e, b) for e, b in itertools.product(SALARIES, SALARIES) if SALARIES[e] > 100 and SALARIES[b] > SALARIES[e]}
    assert set(_pairs(model, Emp, "reports_to")) == expected
    mentored = {(e, b) for e, b in itertools.product(SALARIES, SALARIES) if SALARIES[e] < 100}
    assert set(_pairs(model, Emp, "asks")) == mentored


@pytest.fixture
def two_models():
    m1, m2 = tolvin_duckdb.Model("first"), tolvin_duckdb.Model("second")
    concepts = []
    for model, key, name in ((m1, 1, "one"), (m2, 2, "two")):
        E = model.Concept("E", identify_by={"id": Integer})
        E.name = model.Property(f"{E} has {String:name}")
        E.knows = model.Relationship(f"{E} knows {E}")
        model.define(E.new(id=key, name=name))
        concepts.append(E)
    return m1, m2, *concepts


FOREIGN_STATEMENTS = [
    ("select", lambda m1, E1, E2: m1.select(E2.name), "select(): the property E.name belongs to the model 'second'"),
    ("where", lambda m1, E1, E2: m1.where(E2.id > 0), "where(): "),
    ("later where", lambda m1, E1, E2: m1.where(E1.id > 0).where(E2.name == "two"), "where(): "),
    ("rule head", lambda m1, E1, E2: m1.where(E1.id > 0).define(E2.new(id=E1.id)), "define(): the concept E"),
    ("fact", lambda m1, E1, E2: m1.define(E2.new(id=9, name="x")), "define(): the concept E"),
    ("recorded fact", lambda m1, E1, E2: m1.define_facts(E2.new(id=9)), "define_facts(): the concept E"),
    ("requirement", lambda m1, E1, E2: m1.require(E2.id > 0, name="r"), "require(): "),
    ("relationship of the other", lambda m1, E1, E2: m1.where(E2.knows(E1, E1.ref())), "where(): the relationship E.knows"),
]


@pytest.mark.parametrize("make, message", [c[1:] for c in FOREIGN_STATEMENTS], ids=[c[0] for c in FOREIGN_STATEMENTS])
def test_a_concept_of_another_model_is_refused(two_models, make, message):
    m1, m2, E1, E2 = two_models
    with pytest.raises(ValueError, match="belongs to the model 'second'") as info:
        make(m1, E1, E2)
    assert message in str(info.value) and "model 'first'" in str(info.value)
    # Nothing of either model changed.
    for model, E, row in ((m1, E1, (1, "one")), (m2, E2, (2, "two"))):
        assert model.con.execute("SELECT id, name FROM e").fetchall() == [row]
        assert model.select(E.id, E.name).to_df().values.tolist() == [list(row)]
