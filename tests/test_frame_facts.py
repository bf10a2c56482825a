"""Facts about existing entities read from a DataFrame: property values and links looked up by key."""
from __future__ import annotations

import pandas as pd
import pytest

import tolvin_duckdb as tolvin
from tolvin_duckdb import Float, String
from tolvin_duckdb.wrapper import DataFrameWrapper

START = {"p": 1.0, "q": 2.0, "r": 3.0}


@pytest.fixture
def model():
    m = tolvin.Model("frame_facts")
    C = m.Concept("C", identify_by={"k": String})
    D = m.Concept("D", identify_by={"k": String})
    C.x = m.Property(f"{C} has {Float:x}")
    C.likes = m.Relationship(f"{C} likes {D}")
    C.home = m.Property(f"{C} lives in {D}")
    m.define(*[C.new(k=k, x=x) for k, x in START.items()])
    m.define(*[D.new(k=k) for k in ("p", "q", "s")])
    m.C, m.D = C, D
    return m


def _table(model, sql):
    return model.con.execute(sql).fetchall()


def _snapshot(model):
    tables = [t for (t,) in _table(model, "SELECT table_name FROM duckdb_tables() ORDER BY 1")]
    return {t: _table(model, f'SELECT * FROM "{t}" ORDER BY ALL') for t in tables}


@pytest.mark.parametrize("wrap", [lambda df: df, DataFrameWrapper], ids=["raw frame", "wrapped frame"])
def test_property_values_of_looked_up_entities_are_written(model, wrap):
    frame = pd.DataFrame({"k": ["q", "p"], "x": [20.0, 10.0]})
    data = wrap(frame)
    model.define(model.C.x(model.C.lookup(k=data.k), data.x))
    expected = START | dict(zip(frame.k, frame.x))
    assert dict(_table(model, "SELECT k, x FROM c")) == expected
    assert model._pending_rules == []


def test_one_value_for_every_looked_up_entity(model):
    frame = pd.DataFrame({"k": ["r", "p"]})
    model.define(model.C.x(model.C.lookup(k=frame.k), 7.5))
    assert dict(_table(model, "SELECT k, x FROM c")) == START | {"r": 7.5, "p": 7.5}


def test_a_key_that_matches_no_entity_refuses_the_whole_load_at_define(model):
    frame = pd.DataFrame({"key": ["p", "zz"], "x": [10.0, 99.0]})
    before = _snapshot(model)
    with pytest.raises(ValueError, match=r"C\.x\(C\.lookup\(k=\.\.\.\), \.\.\.\)\) sets 'x' of the C rows whose "
                       r"'k' is in column 'key', which contains value\(s\) matching no C row: 'zz'"):
        model.define(model.C.x(model.C.lookup(k=frame.key), frame.x))
    assert _snapshot(model) == before and model._pending_rules == []


def test_links_between_looked_up_entities_from_two_frames_with_the_same_column_name(model):
    # Each end keeps its own column although both Series are named "k".
    sources = pd.DataFrame({"k": ["p", "q", "r"]})
    targets = pd.DataFrame({"k": ["s", "p", "s"]})
    model.define(model.C.likes(model.C.lookup(k=sources.k), model.D.lookup(k=targets.k)))
    assert sorted(_table(model, "SELECT * FROM rel_c_likes_d")) == sorted(zip(sources.k, targets.k))
    model.define(model.C.home(model.C.lookup(k=sources.k), model.D.lookup(k=targets.k)))
    homes = dict(_table(model, "SELECT k, home_id FROM c"))
    assert homes == dict(zip(sources.k, targets.k))


@pytest.mark.parametrize("relation", ["likes", "home"])
@pytest.mark.parametrize("source, target, missing", [
    (["p", "zz"], ["s", "p"], "C row: 'zz'"),
    (["p", "q"], ["s", "nowhere"], "D row: 'nowhere'"),
], ids=["source missing", "target missing"])
def test_a_link_to_an_entity_that_does_not_exist_is_refused(model, relation, source, target, missing):
    frame = pd.DataFrame({"a": source, "b": target})
    before = _snapshot(model)
    rel = getattr(model.C, relation)
    with pytest.raises(ValueError, match="matching no " + missing + r"\. Nothing was written"):
        model.define(rel(model.C.lookup(k=frame.a), model.D.lookup(k=frame.b)))
    assert _snapshot(model) == before


def test_a_frame_load_takes_no_where(model):
    frame = pd.DataFrame({"k": ["p"], "x": [5.0]})
    builder = model.define(model.C.x(model.C.lookup(k=frame.k), frame.x))
    with pytest.raises(ValueError, match=r"loaded when it is defined, so \.where\(\.\.\.\) cannot narrow it"):
        builder.where(model.C.x > 1)
    assert dict(_table(model, "SELECT k, x FROM c")) == START | {"p": 5.0}


def test_new_entities_from_series_keep_nullable_integers_exact():
    # A nullable integer column with a missing value: 2**53 + 1 has no double of its own.
    m = tolvin.Model("series_ints")
    E = m.Concept("E", identify_by={"k": tolvin.Integer})
    E.n = m.Property(f"{E} has {tolvin.Integer:n}")
    E.label = m.Property(f"{E} has {String:label}")
    frame = pd.DataFrame({"k": [1, 2], "n": pd.array([2**53 + 1, None], dtype="Int64"),
                          "label": pd.array([7, None], dtype="Int64")})
    m.define(E.new(k=frame.k, n=frame.n, label=frame.label))
    assert _table(m, "SELECT k, n, label FROM e ORDER BY k") == [(1, 2**53 + 1, "7"), (2, None, None)]


@pytest.mark.parametrize("relation, targets", [
    ("x", [1.0, 2.0, 3.0]),
    ("x", [1.0, 2.0, None]),
    ("home", ["p", "q", "s"]),
], ids=["two values", "a value and a missing one", "two linked entities"])
def test_a_frame_giving_one_entity_two_values_of_a_single_valued_property_is_refused(model, relation, targets):
    # Which frame row an UPDATE ... FROM would keep is arbitrary; the load must not guess.
    frame = pd.DataFrame({"a": ["p", "q", "p"], "b": targets})
    target = frame.b if relation == "x" else model.D.lookup(k=frame.b)
    before = _snapshot(model)
    with pytest.raises(ValueError, match=r"gives a C row more than one value of '" + relation + r"'.*'p'"):
        model.define(getattr(model.C, relation)(model.C.lookup(k=frame.a), target))
    assert _snapshot(model) == before


def test_a_key_repeated_with_the_same_value_loads(model):
    frame = pd.DataFrame({"a": ["p", "q", "p"], "b": [4.0, 5.0, 4.0]})
    model.define(model.C.x(model.C.lookup(k=frame.a), frame.b))
    assert dict(_table(model, "SELECT k, x FROM c")) == START | {"p": 4.0, "q": 5.0}


def test_a_frame_fact_on_a_composite_lookup_is_refused_rather_than_matched_on_one_field():
    # Matching on 'a' alone would give ('x', 1) the value meant for ('x', 2).
    m = tolvin.Model("composite_frame_facts")
    P = m.Concept("P", identify_by={"a": String, "b": tolvin.Integer})
    P.v = m.Property(f"{P} has {Float:v}")
    m.define(*[P.new(a=a, b=b, v=1.0) for a, b in (("x", 1), ("x", 2), ("y", 1))])
    frame = pd.DataFrame({"a": ["x", "y"], "b": [2, 1], "v": [9.0, 8.0]})
    before = _snapshot(m)
    with pytest.raises(ValueError, match=r"looks P up by several fields \('a', 'b'\)"):
        m.define(P.v(P.lookup(a=frame.a, b=frame.b), frame.v))
    assert _snapshot(m) == before
