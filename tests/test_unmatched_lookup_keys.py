"""A created entity's field looked up by a key that names no entity refuses the whole fact on every road.

A mistyped key would otherwise be stored as a missing link. A missing key (None, NaN) is still "no
value": the entity is stored with the field empty. Rows of one frame that name each other (bosses in
the same frame) are linked as written.
"""
from __future__ import annotations

import math

import pandas as pd
import pytest

import tolvin_duckdb as tolvin
from tolvin_duckdb import Integer, String

NAN = float("nan")


@pytest.fixture
def model():
    m = tolvin.Model("unmatched_lookups")
    Dept = m.Concept("Dept", identify_by={"code": String})
    Emp = m.Concept("Emp", identify_by={"eid": Integer})
    Emp.dept = m.Property(f"{Emp} works in {Dept:dept}")
    m.define(Dept.new(code="ENG"))
    m.Dept, m.Emp = Dept, Emp
    return m


def _rows(model, sql):
    return model.con.execute(sql).fetchall()


def _snapshot(model):
    # model.data(df) keeps the wrapped frame as a table "df_<n>" of its own: the data, not the model's facts.
    tables = [t for (t,) in _rows(model, "SELECT table_name FROM duckdb_tables() WHERE table_name NOT LIKE 'df\\_%' "
                                         "ESCAPE '\\' ORDER BY 1")]
    return {t: _rows(model, f'SELECT * FROM "{t}" ORDER BY ALL') for t in tables}


def _employees(model):
    """Each employee's department code as stored (the key column of the link), read with plain SQL."""
    column = next(name for (name,) in _rows(
        model, "SELECT column_name FROM duckdb_columns() WHERE table_name = 'emp' AND column_name LIKE 'dept%'"))
    return dict(_rows(model, f'SELECT eid, "{column}" FROM emp'))


def _literal(m, key):
    m.define(m.Emp.new(eid=1, dept=m.Dept.lookup(code="ENG")), m.Emp.new(eid=2, dept=m.Dept.lookup(code=key)))


def _wrapped_frame(m, key):
    f = m.data(pd.DataFrame({"eid": [1, 2], "dept": ["ENG", key]}))
    m.define(m.Emp.new(eid=f.eid, dept=m.Dept.lookup(code=f.dept)))


def _series(m, key):
    df = pd.DataFrame({"eid": [1, 2], "dept": ["ENG", key]})
    m.define(m.Emp.new(eid=df["eid"], dept=m.Dept.lookup(code=df["dept"])))


def _recorded(m, key):
    m.define_facts(m.Emp.new(eid=1, dept=m.Dept.lookup(code="ENG")), m.Emp.new(eid=2, dept=m.Dept.lookup(code=key)))
    m.where(m.Emp).select(m.Emp.eid).to_df()  # evaluates the recorded facts


def _recorded_frame(m, key):
    f = m.data(pd.DataFrame({"eid": [1, 2], "dept": ["ENG", key]}))
    m.define_facts(m.Emp.new(eid=f.eid, dept=m.Dept.lookup(code=f.dept)))
    m.where(m.Emp).select(m.Emp.eid).to_df()


ROADS = {"literal define": _literal, "frame": _wrapped_frame, "frame Series": _series, "define_facts": _recorded,
         "define_facts over a frame": _recorded_frame}


@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
def test_a_key_matching_nothing_refuses_the_fact_and_writes_nothing(model, road):
    before = _snapshot(model)
    with pytest.raises(ValueError, match=r"Dept") as refused:
        road(model, "XXX")
    text = str(refused.value)
    assert "'XXX'" in text and "'dept'" in text and "Nothing was" in text and "Dept.new(" in text
    assert _snapshot(model) == before
    assert model.where(model.Emp).select(model.Emp.eid).to_df().empty


@pytest.mark.parametrize("key", [None, NAN], ids=["None", "NaN"])
@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
def test_a_missing_key_stores_the_entity_without_the_link(model, road, key):
    road(model, key)
    assert _employees(model) == {1: "ENG", 2: None}


def test_at_most_five_unknown_values_are_named(model):
    codes = ["ENG", "a1", "a2", "a3", "a4", "a5", "a6", "a7"]
    f = model.data(pd.DataFrame({"eid": range(len(codes)), "dept": codes}))
    with pytest.raises(ValueError) as refused:
        model.define(model.Emp.new(eid=f.eid, dept=model.Dept.lookup(code=f.dept)))
    named = [code for code in codes[1:] if repr(code) in str(refused.value)]
    assert len(named) == 5 and "'ENG'" not in str(refused.value)


def test_keys_created_by_the_same_define_are_found(model):
    f = model.data(pd.DataFrame({"eid": [1, 2, 3], "dept": ["ENG", "OPS", None]}))
    ops = model.data(pd.DataFrame({"code": ["OPS"]}))
    model.define(model.Emp.new(eid=f.eid, dept=model.Dept.lookup(code=f.dept)), model.Dept.new(code=ops.code))
    assert _employees(model) == {1: "ENG", 2: "OPS", 3: None}
    model.define(model.Emp.new(eid=4, dept=model.Dept.lookup(code="LAB")), model.Dept.new(code="LAB"))
    model.define_facts(model.Emp.new(eid=5, dept=model.Dept.lookup(code="HR")), model.Dept.new(code="HR"))
    assert _employees(model) == {1: "ENG", 2: "OPS", 3: None, 4: "LAB", 5: "HR"}
    # A recorded fact over a frame may create the entities a later one looks up.
    model.define_facts(model.Dept.new(code=model.data(pd.DataFrame({"code": ["QA"]})).code))
    g = model.data(pd.DataFrame({"eid": [6, 7], "dept": ["QA", None]}))
    model.define_facts(model.Emp.new(eid=g.eid, dept=model.Dept.lookup(code=g.dept)))
    assert _employees(model) == {1: "ENG", 2: "OPS", 3: None, 4: "LAB", 5: "HR", 6: "QA", 7: None}


# --- rows of one frame that name each other ----------------------------------------------------


@pytest.fixture
def staff():
    m = tolvin.Model("unmatched_lookups_staff")
    Emp = m.Concept("Emp", identify_by={"eid": Integer})
    Emp.name = m.Property(f"{Emp} has {String:name}")
    Emp.boss = m.Property(f"{Emp} reports to {Emp:boss}")
    m.Emp = Emp
    return m


def _bosses(model):
    column = next(name for (name,) in _rows(
        model, "SELECT column_name FROM duckdb_columns() WHERE table_name = 'emp' AND column_name LIKE 'boss%'"))
    return dict(_rows(model, f'SELECT eid, "{column}" FROM emp'))


# Bosses later in the frame, earlier, themselves, and one missing (None in an integer column is NaN).
FRAMES = {
    "boss later": {"eid": [3, 2, 1], "boss": [2, 1, None]},
    "boss earlier": {"eid": [1, 2, 3], "boss": [None, 1, 2]},
    "own boss": {"eid": [1, 2], "boss": [1, 1]},
}


@pytest.mark.parametrize("data", FRAMES.values(), ids=FRAMES.keys())
def test_a_frame_whose_rows_name_each_other_is_linked_as_written(staff, data):
    Emp = staff.Emp
    f = staff.data(pd.DataFrame(data))
    staff.define(Emp.new(eid=f.eid, boss=Emp.lookup(eid=f.boss)))
    expected = {e: (None if b is None or (isinstance(b, float) and math.isnan(b)) else int(b))
                for e, b in zip(data["eid"], data["boss"])}
    assert _bosses(staff) == expected


def test_a_frame_naming_bosses_by_name_among_its_rows_and_earlier_ones(staff):
    Emp = staff.Emp
    staff.define(Emp.new(eid=10, name="Ada"))
    f = staff.data(pd.DataFrame({"eid": [1, 2, 3], "name": ["Bo", "Cy", "Di"], "boss": ["Cy", "Ada", None]}))
    staff.define(Emp.new(eid=f.eid, name=f.name, boss=Emp.lookup(name=f.boss)))
    assert _bosses(staff) == {10: None, 1: 2, 2: 10, 3: None}
    # Loaded again, an existing entity keeps its row: the lookup finds it by its stored name.
    g = staff.data(pd.DataFrame({"eid": [2, 4], "name": ["renamed", "Ed"], "boss": [None, "Cy"]}))
    staff.define(Emp.new(eid=g.eid, name=g.name, boss=Emp.lookup(name=g.boss)))
    assert _bosses(staff)[4] == 2
    with pytest.raises(ValueError, match=r"'renamed'"):
        h = staff.data(pd.DataFrame({"eid": [5], "boss": ["renamed"]}))
        staff.define(Emp.new(eid=h.eid, boss=Emp.lookup(name=h.boss)))


def test_a_boss_named_nowhere_refuses_the_frame(staff):
    Emp = staff.Emp
    f = staff.data(pd.DataFrame({"eid": [1, 2, 3], "boss": [None, 1, 99]}))
    with pytest.raises(ValueError, match=r"99"):
        staff.define(Emp.new(eid=f.eid, boss=Emp.lookup(eid=f.boss)))
    assert _rows(staff, "SELECT count(*) FROM emp") == [(0,)]


def _frame_beside_a_creation(m):
    f = m.data(pd.DataFrame({"eid": [1, 2], "dept": ["OPS", "XXX"]}))
    m.define(m.Emp.new(eid=f.eid, dept=m.Dept.lookup(code=f.dept)), m.Dept.new(code="LAB"))


def _literal_beside_a_creation(m):
    m.define(m.Dept.new(code="LAB"), m.Emp.new(eid=1, dept=m.Dept.lookup(code="OPS")),
             m.Emp.new(eid=2, dept=m.Dept.lookup(code="XXX")))


@pytest.mark.parametrize("road", [_frame_beside_a_creation, _literal_beside_a_creation], ids=["frame", "literal"])
def test_a_refused_load_in_the_callers_transaction_writes_nothing_into_it(model, road):
    con = model.con
    con.execute("BEGIN TRANSACTION")
    model.define(model.Dept.new(code="OPS"))
    inside = _snapshot(model)
    with pytest.raises(ValueError, match=r"'XXX'"):
        road(model)
    assert _snapshot(model) == inside
    # The caller's transaction is still open and still the caller's to end.
    first, second = _rows(model, "SELECT txid_current()"), _rows(model, "SELECT txid_current()")
    assert first == second
    con.execute("ROLLBACK")
    assert _rows(model, "SELECT code FROM dept") == [("ENG",)]


def test_many_literal_creations_with_lookups_are_linked_as_written(model):
    # Some thousands of rows in one define, each looking up a department made before or in the same define,
    # by a text key, and a few by a number given for the text key.
    model.define(model.Dept.new(code="7"))
    codes = {eid: ("ENG" if eid % 3 == 0 else "OPS" if eid % 3 == 1 else None) for eid in range(1, 3001)}
    creations = [model.Dept.new(code="OPS")]
    for eid, code in codes.items():
        fields = {} if code is None else {"dept": model.Dept.lookup(code=code)}
        creations.append(model.Emp.new(eid=eid, **fields))
    creations += [model.Emp.new(eid=5000 + i, dept=model.Dept.lookup(code=7)) for i in range(3)]
    model.define(*creations)
    expected = codes | {5000: "7", 5001: "7", 5002: "7"}
    assert _employees(model) == expected
