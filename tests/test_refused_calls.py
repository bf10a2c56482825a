"""Wrong calls a newcomer makes: each is refused with the package's own ValueError or TypeError, the message
names what the caller wrote, and nothing is written to the database or declared in the model."""
from __future__ import annotations

import warnings

import pandas as pd
import pytest

import tolvin_duckdb as td
from tolvin_duckdb.reasoners.prescriptive import Problem
from tolvin_duckdb.warning_kinds import MarloWarning


@pytest.fixture
def company():
    m = td.Model("company")
    Dept = m.Concept("Dept", identify_by={"code": td.String})
    Emp = m.Concept("Emp", identify_by={"eid": td.Integer})
    Emp.name = m.Property(f"{Emp} has {td.String:name}")
    Emp.salary = m.Property(f"{Emp} earns {td.Float:salary}")
    Emp.dept = m.Property(f"{Emp} works in {Dept:dept}")
    Shift = m.Concept("Shift", identify_by={"day": td.String, "slot": td.Integer})
    Shift.staff = m.Relationship(f"{Shift} is staffed by {Emp}")
    m.define(Dept.new(code="OPS"), Emp.new(eid=1, name="Ann", salary=10.0, dept=Dept.lookup(code="OPS")))
    return m, Emp, Dept, Shift


def _state(m) -> tuple:
    """Every stored table with its columns and row count, and every concept with its members."""
    tables = m.con.execute(
        "SELECT table_name, estimated_size FROM duckdb_tables() WHERE NOT temporary ORDER BY table_name"
    ).fetchall()
    stored = []
    for (table, _size) in tables:
        columns = [r[0] for r in m.con.execute(
            "SELECT column_name FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index", [table]
        ).fetchall()]
        count = m.con.execute('SELECT count(*) FROM "' + table.replace('"', '""') + '"').fetchone()[0]
        stored.append((table, tuple(columns), count))
    members = {name: tuple(c.properties) for name, c in m._concepts.items()}
    return tuple(stored), members


def _frame(columns: list, rows: list) -> pd.DataFrame:
    # An object index keeps a lone surrogate in a column name, which a text index cannot encode.
    return pd.DataFrame(rows, columns=pd.Index(columns, dtype=object))


def _composite_bridge_from_frame(m, Emp, Dept, Shift):
    d = m.data(pd.DataFrame({"day": ["mon"], "slot": [1], "eid": [1]}))
    return lambda: m.define(Shift.new(day=d.day, slot=d.slot, staff=Emp.lookup(eid=d.eid)))


def _objective(value):
    def build(m, Emp, Dept, Shift):
        problem = Problem(m)
        problem.solve_for(Emp.salary, lower=0, upper=100)
        return lambda: problem.maximize(value)
    return build


CASES = [
    # Readings read with another meaning than the one written.
    ("reading-without-f", lambda m, E, D, S: lambda: m.Property("{Emp} has {Integer:age}"),
     ValueError, r"'\{Emp\}' is plain text, not the concept 'Emp' -- the reading was written without the f prefix"),
    ("relationship-reading-without-f", lambda m, E, D, S: lambda: m.Relationship("{Emp} manages {Dept}"),
     ValueError, r"Relationship reading '\{Emp\} manages \{Dept\}'.*without the f prefix"),
    ("reading-naming-an-unknown-concept", lambda m, E, D, S: lambda: m.Property(f"{E} has {{Foo:x}}"),
     ValueError, r"'\{Foo:x\}' names nothing declared \(no concept or type 'Foo' in model 'company'\)"),
    ("type-placeholder-without-f", lambda m, E, D, S: lambda: m.Property("{Concept:Emp} has {String:nick}"),
     ValueError, r"'\{String:nick\}' is plain text, not the type 'String'"),
    ("reading-with-no-concept", lambda m, E, D, S: lambda: m.Property("Emp earns bonus"),
     ValueError, r"Property reading 'Emp earns bonus' names no concept"),
    # identify_by shapes that used to fail deep inside the declaration.
    ("python-int-as-key-type", lambda m, E, D, S: lambda: m.Concept("Badge", identify_by={"bid": int}),
     TypeError, r"Concept 'Badge': identify_by gives the key 'bid' the value <class 'int'>.*td.Integer"),
    ("unknown-type-name-as-key-type", lambda m, E, D, S: lambda: m.Concept("Badge", identify_by={"bid": "Int32"}),
     TypeError, r"Concept 'Badge': identify_by gives the key 'bid' the value 'Int32'.*Type names are"),
    ("key-names-as-a-list", lambda m, E, D, S: lambda: m.Concept("Badge", identify_by=["bid"]),
     TypeError, r"Concept 'Badge': identify_by must be a dict.*got list \['bid'\].*identify_by=\{'bid': td.String\}"),
    # A bridge of a composite-key concept, loaded from a frame.
    ("composite-key-bridge-from-a-frame", _composite_bridge_from_frame,
     ValueError, r"Shift.new\(\.\.\.\)\) sets the bridge-backed relationship\(s\) 'staff' from a DataFrame.*"
     r"composite identity \(day, slot\).*Nothing was written"),
    # Objectives that are no expression.
    ("text-objective", _objective("total"), ValueError, r"maximize\('total'\): the objective is a text"),
    ("missing-objective", _objective(None), TypeError, r"maximize\(None\): the objective must be an expression"),
    # Names no database name can hold.
    ("nul-in-a-frame-column", lambda m, E, D, S: lambda: m.data(_frame(["eid", "na\x00me"], [[2, "Bo"]])),
     ValueError, r"DataFrame column 'na\\x00me' holds a NUL character at position 2"),
    ("surrogate-in-a-frame-column", lambda m, E, D, S: lambda: m.data(_frame(["eid", "na\ud800me"], [[2, "Bo"]])),
     ValueError, r"DataFrame column 'na\\ud800me' holds the lone surrogate '\\ud800' at position 2"),
    ("nul-in-a-frame-column-loaded-directly",
     lambda m, E, D, S: lambda: m.define(E.new(eid=td.data(_frame(["eid", "a\x00"], [[2, "x"]]))["eid"])),
     ValueError, r"DataFrame column 'a\\x00' holds a NUL character"),
    ("nul-in-a-field-of-new", lambda m, E, D, S: lambda: m.define(E.new(**{"eid": 2, "ti\x00tle": "x"})),
     ValueError, r"Member name 'ti\\x00tle' of 'Emp' holds a NUL character at position 2"),
    ("surrogate-in-a-property-name",
     lambda m, E, D, S: lambda: m.Property(f"{E} has {td.String:nick}", short_name="ni\ud800ck"),
     ValueError, r"Member name 'ni\\ud800ck' of 'Emp' holds the lone surrogate"),
]


@pytest.mark.parametrize("build, raised, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_wrong_call_is_refused_by_name_and_writes_nothing(company, build, raised, message):
    m, Emp, Dept, Shift = company
    call = build(m, Emp, Dept, Shift)
    before = _state(m)
    with warnings.catch_warnings():
        warnings.simplefilter("error", MarloWarning)
        with pytest.raises(raised, match=message) as refused:
            call()
    assert type(refused.value) in (ValueError, TypeError)
    assert _state(m) == before
    # The model still answers.
    assert m.select(Emp.eid, Emp.name).to_df().values.tolist() == [[1, "Ann"]]


def test_a_type_name_as_key_type_declares_that_type(company):
    m = company[0]
    badge = m.Concept("Badge", identify_by={"bid": "Integer"})
    assert badge.identify_by["bid"] is td.Integer
    assert m.con.execute(
        "SELECT data_type FROM duckdb_columns() WHERE table_name = 'badge' AND column_name = 'bid'"
    ).fetchall() == [("BIGINT",)]


def test_a_conceptless_reading_assigned_to_a_concept_is_refused(company):
    m, Emp, _Dept, _Shift = company
    # Words only declare a model-wide scalar variable; as a member of Emp it would be one value for all.
    with pytest.raises(ValueError, match=r"Emp.earns = \.\.\.: the reading names no concept, so it declared the "
                                         r"model-wide scalar variable 'emp_earns_bonus', not a member of Emp"):
        Emp.earns = m.Relationship("Emp earns bonus")
    assert "earns" not in Emp.properties and "earns" not in vars(Emp)


def test_a_misspelt_field_of_new_is_declared_with_one_warning(company):
    m, Emp, _Dept, _Shift = company
    with pytest.warns(MarloWarning) as warned:
        m.define(Emp.new(eid=2, name="Bo", salry=20.0))
    assert [str(w.message) for w in warned] == [
        "Emp.new(salry=...): 'salry' is not a property of Emp, so it is declared now as a new text property. "
        "Did you mean 'salary'? Emp's properties: eid, name, salary, dept. Declare it with model.Property(...) "
        "first to give it a type and silence this warning."
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("error", MarloWarning)
        m.define(Emp.new(eid=3, salry=30.0))
    assert m.con.execute("SELECT eid, salry FROM emp ORDER BY eid").fetchall() == [(1, None), (2, "20.0"), (3, "30.0")]


def test_a_violated_requirement_names_five_entities_and_the_count(company):
    m, Emp, _Dept, _Shift = company
    salaries = {eid: 5.0 - eid for eid in range(2, 12)}
    m.define(*[Emp.new(eid=eid, salary=s) for eid, s in salaries.items()])
    broken = sorted(eid for eid, s in salaries.items() if not s > 0)
    m.require(Emp.salary > 0)
    expected = (
        "Requirement 'Emp.salary > 0' violated by " + str(len(broken)) + " entities: "
        + ", ".join("Emp(eid=" + str(e) + ")" for e in broken[:5]) + " and " + str(len(broken) - 5) + " more"
    )
    with pytest.raises(ValueError) as refused:
        m.check_requirements()
    assert str(refused.value) == expected


def test_an_unnamed_requirement_is_named_by_its_condition_without_generated_names(company):
    m, Emp, _Dept, _Shift = company
    boss = Emp.ref()
    m.where(boss.eid == Emp.eid + 1).require(boss.salary > Emp.salary)
    m.require(Emp.salary >= 0)
    assert [record[0] for record in m.requirements] == [
        "Emp#2.salary > Emp.salary where Emp#2.eid = (Emp.eid + 1)", "Emp.salary >= 0"
    ]
