"""Mistakes a newcomer makes while loading facts: each is refused with an error of the package's own that
names the concept, field or column written and the fix, never the database's statement or an internal
name, and writes nothing."""
from __future__ import annotations

import re

import pandas as pd
import pytest

import tolvin_duckdb as tolvin
from tolvin_duckdb import Date, Float, Integer, String


@pytest.fixture
def model():
    m = tolvin.Model("load_mistakes")
    Dept = m.Concept("Dept", identify_by={"code": String})
    Emp = m.Concept("Emp", identify_by={"eid": Integer})
    Emp.salary = m.Property(f"{Emp} earns {Float:salary}")
    Emp.born = m.Property(f"{Emp} was born on {Date:born}")
    Emp.name = m.Property(f"{Emp} has {String:name}")
    Emp.dept = m.Property(f"{Emp} works in {Dept:dept}")
    Emp.teams = m.Relationship(f"{Emp} is in {Dept:team}")
    Emp.mentors = m.Relationship(f"{Emp} mentors {Emp}")
    P = m.Concept("P", identify_by={"id": Integer})
    P.age = m.Property(f"{P} has {Integer:age}")
    m.define(Dept.new(code="ENG"), Dept.new(code="OPS"), Emp.new(eid=1, salary=10.0, name="ann"))
    m.Dept, m.Emp, m.P = Dept, Emp, P
    return m


def _snapshot(model):
    tables = [t for (t,) in model.con.execute(
        "SELECT table_name FROM duckdb_tables() WHERE table_name NOT LIKE 'df\\_%' ESCAPE '\\' ORDER BY 1").fetchall()]
    return {t: model.con.execute(f'SELECT * FROM "{t}" ORDER BY ALL').fetchall() for t in tables}


def _frame(m, **columns):
    return m.data(pd.DataFrame(columns))


# (call, error type, words the message must hold: the user's element and the fix)
MISTAKES = {
    "frame value of another type": (
        lambda m: m.define(m.Emp.new(eid=(f := _frame(m, eid=[5, 6], salary=["lots", "1.5"])).eid, salary=f.salary)),
        ValueError, ["Emp.new", "'salary'", "Float", "'lots'", "column 'salary'", "pd.to_numeric"]),
    "Series value of another type": (
        lambda m: m.define(m.Emp.new(eid=(df := pd.DataFrame({"eid": [5], "salary": ["lots"]}))["eid"],
                                     salary=df["salary"])),
        ValueError, ["Emp.new", "'salary'", "'lots'"]),
    "text key for an Integer identity": (
        lambda m: m.define(m.Emp.new(eid="one", salary=1.0)),
        ValueError, ["Emp.new", "'eid'", "Integer", "'one'"]),
    "key past 64 bits": (
        lambda m: m.define(m.Emp.new(eid=2**70)),
        ValueError, ["'eid'", "Integer", str(2**70), "2**63"]),
    "date that does not exist": (
        lambda m: m.define(m.Emp.new(eid=7, born="2020-13-45")),
        ValueError, ["'born'", "Date", "'2020-13-45'"]),
    "frame date that does not exist": (
        lambda m: m.define(m.Emp.new(eid=(f := _frame(m, eid=[7], born=["2020-02-30"])).eid, born=f.born)),
        ValueError, ["'born'", "Date", "'2020-02-30'", "pd.to_datetime"]),
    "value of another type for an existing entity": (
        lambda m: m.define(m.Emp.salary(m.Emp.lookup(eid=1), "lots")),
        ValueError, ["Emp.salary", "Float", "'lots'"]),
    "frame without its key column": (
        lambda m: m.define(m.Emp.new(salary=_frame(m, salary=[1.0]).salary)),
        ValueError, ["Emp.new", "identity", "'eid'", "eid=..."]),
    "new() without the Integer key": (
        lambda m: m.define(m.P.new(age=3)),
        ValueError, ["P.new", "identity", "'id'", "id=..."]),
    "data(None)": (
        lambda m: m.data(None),
        TypeError, ["model.data()", "DataFrame", "NoneType"]),
    "link to the wrong concept": (
        lambda m: m.define(m.Emp.mentors(m.Emp.lookup(eid=1), m.Dept.lookup(code="OPS"))),
        ValueError, ["'mentors'", "Emp", "Dept", "Emp.lookup(eid=1)", "Dept.lookup(code='OPS')"]),
    "link from the wrong concept": (
        lambda m: m.define(m.Emp.teams(m.Dept.lookup(code="OPS"), m.Dept.lookup(code="ENG"))),
        ValueError, ["'teams'", "source", "Dept"]),
    "link in a key column to None": (
        lambda m: m.define(m.Emp.dept(m.Emp.lookup(eid=1), None)),
        ValueError, ["Emp.dept", "no target", "None", "lookup"]),
    "bridge link to None": (
        lambda m: m.define(m.Emp.teams(m.Emp.lookup(eid=1), None)),
        ValueError, ["Emp.teams", "no target", "None"]),
    "property computed from text": (
        lambda m: (m.define(m.Emp.salary(m.Emp.name)), m.where(m.Emp).select(m.Emp.salary).to_df()),
        ValueError, ["Emp.salary", "Float", "'ann'", "declare 'salary'"]),
    "number plus text in a query": (
        lambda m: m.where(m.Emp).select(m.Emp.salary + "x").to_df(),
        TypeError, ["Emp.salary", "number", "'x'", "(+)"]),
}

# What an error of the database, or a name the package made up, looks like in a message.
_INTERNAL = re.compile(r"INSERT|UPDATE |SELECT |LINE \d|marlo_query|Conversion Error|Constraint Error|"
                       r"Binder Error|\b(Emp|Dept|P)_\d+\b|'_concept'|replacement scan")


@pytest.mark.parametrize("call, error, words", MISTAKES.values(), ids=MISTAKES.keys())
def test_a_mistake_is_refused_in_the_callers_terms_and_writes_nothing(model, call, error, words):
    before = _snapshot(model)
    with pytest.raises(error) as refused:
        call(model)
    assert type(refused.value) in (ValueError, TypeError) or type(refused.value).__module__.startswith("tolvin_duckdb")
    text = str(refused.value)
    missing = [word for word in words if word not in text]
    assert not missing, (missing, text)
    assert not _INTERNAL.search(text), text
    assert _snapshot(model) == before
    # The model still takes good facts afterwards.
    model.define(model.Emp.new(eid=99, salary=1.0))
    got = model.where(model.Emp).select(model.Emp.eid, model.Emp.salary).to_df()
    assert sorted(zip(got.eid, got.salary)) == [(1, 10.0), (99, 1.0)]


def test_a_generated_text_key_still_needs_no_value():
    m = tolvin.Model("load_mistakes_text_id")
    Tag = m.Concept("Tag", identify_by={"id": String})
    Tag.label = m.Property(f"{Tag} has {String:label}")
    m.define(Tag.new(label="x"))
    assert m.con.execute("SELECT count(*), count(id) FROM tag").fetchall() == [(1, 1)]
