"""model.define of a link that carries a value (`N.w(a, b, 1.5)`) stores the value beside its two ends.

Nodes 1..3; `w` is a Float-valued link between two nodes. Each case loads links in one of the three forms
(two lookups and the value, the method on the first end, or the columns of a frame) and reads the bridge back
with plain SQL, then once more after a rule reading `w` was evaluated, with the rule's own answer.
"""
from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

import tolvin_duckdb as td
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Float, Integer

# The frame's value of its first row, as a single value (a NumPy float, as pandas hands it out).
_FRAME = pd.DataFrame({"a": [1, 2, 3], "b": [2, 3, 1], "v": [1.5, 2.5, np.nan]})


def _call(m, N, value):
    m.define(N.w(N.lookup(id=1), N.lookup(id=2), value))


def _method(m, N, value):
    m.define(N.lookup(id=1).w(N.lookup(id=2), value))


def _frame(m, N, value):
    f = m.data(_FRAME)
    m.define(N.w(N.lookup(id=f.a), N.lookup(id=f.b), f.v if value == "column" else value))


FORMS = {"call": _call, "method": _method, "frame": _frame}

CASES = [
    ("call", 1.5, {(1, 2, 1.5)}),
    ("call", _FRAME["v"].iloc[1], {(1, 2, 2.5)}),
    ("call", None, set()),
    ("call", float("nan"), set()),
    ("method", 1.5, {(1, 2, 1.5)}),
    ("method", _FRAME["v"].iloc[1], {(1, 2, 2.5)}),
    ("method", None, set()),
    ("frame", 1.5, {(1, 2, 1.5), (2, 3, 1.5), (3, 1, 1.5)}),
    # The frame's third row has no value: it is no link.
    ("frame", "column", {(1, 2, 1.5), (2, 3, 2.5)}),
    ("frame", None, set()),
]


def _declare():
    m = td.Model()
    N = m.Concept("N", identify_by={"id": Integer})
    N.w = m.Relationship(f"{N} weighs on {N} with {Float:w}")
    N.pull = m.Property(f"{N} has {Float:pull}")
    m.define(*[N.new(id=i) for i in (1, 2, 3)])
    return m, N


def _bridge_rows(m, N) -> set:
    mapping = N.properties["w"].mapped_to
    rows = m.con.execute(
        f'SELECT "{mapping.source_key}", "{mapping.target_key}", w FROM "{mapping.table_name}"'
    ).fetchall()
    return {(int(s), int(t), w) for s, t, w in rows}


@pytest.mark.parametrize(("form", "value", "expected"), CASES,
                         ids=[f"{form}-{value!r}" for form, value, _ in CASES])
def test_a_valued_link_keeps_its_value_through_a_rule_evaluation(form, value, expected):
    m, N = _declare()
    FORMS[form](m, N, value)
    assert _bridge_rows(m, N) == expected
    # A rule reading the links: each target's pull is the sum of the values of the links into it.
    x, y, v = N.ref(), N.ref(), Float.ref()
    m.where(x.w(y, v)).define(y.pull(agg.sum(v)))
    n = N.ref()
    got = m.where(n.pull >= 0).select(n.id, n.pull).to_df()
    assert {int(i): float(p) for i, p in zip(got["id"], got["pull"])} == {t: w for _s, t, w in expected}
    assert _bridge_rows(m, N) == expected


@pytest.mark.parametrize("form", ["call", "frame"])
def test_a_value_of_the_wrong_type_is_refused_and_nothing_is_written(form):
    m, N = _declare()
    with pytest.raises(ValueError, match=r"'w', a Float, to 'heavy'.*cannot be read as a Float"):
        FORMS[form](m, N, "heavy")
    assert _bridge_rows(m, N) == set()


# A valued link kept in a foreign key (its column on the target's table holds the source) has no place for the
# value: each road refuses it and writes nothing. A link given no value (None/NaN) by define_facts or a rule is
# no link, as in model.define; a link beside it with a value is kept.
def _define_call(m, N, value):
    m.define(N.new(id=4), N.w(N.lookup(id=1), N.lookup(id=2), value))


def _define_frame(m, N, value):
    f = m.data(pd.DataFrame({"a": [1, 2], "b": [2, 3]}))
    m.define(N.new(id=4), N.w(N.lookup(id=f.a), N.lookup(id=f.b), value))


def _define_facts(m, N, value):
    m.define_facts(N.new(id=4), N.w(N.lookup(id=1), N.lookup(id=2), value), N.w(N.lookup(id=2), N.lookup(id=3), 0.5))


def _rule(m, N, value):
    x, y = N.ref(), N.ref()
    m.where(x.id == 1, y.id == 2).define(x.w(y, value))
    m.where(x.id == 2, y.id == 3).define(x.w(y, 0.5))
    m.where(x.id == 3).define(N.new(id=4))


ROAD_CASES = [
    # (road, kept in a foreign key, value, links stored, ids stored)
    ("define-call", True, 1.5, "refused", {1, 2, 3}),
    ("define-frame", True, 1.5, "refused", {1, 2, 3}),
    ("define_facts", True, 1.5, "refused", {1, 2, 3}),
    ("define_facts", True, None, "refused", {1, 2, 3}),
    ("define_facts", False, None, {(2, 3, 0.5)}, {1, 2, 3, 4}),
    ("define_facts", False, float("nan"), {(2, 3, 0.5)}, {1, 2, 3, 4}),
    ("define_facts", False, 1.5, {(1, 2, 1.5), (2, 3, 0.5)}, {1, 2, 3, 4}),
    ("rule", True, 1.5, "refused", {1, 2, 3}),
    ("rule", False, None, {(2, 3, 0.5)}, {1, 2, 3, 4}),
    ("rule", False, 1.5, {(1, 2, 1.5), (2, 3, 0.5)}, {1, 2, 3, 4}),
]
ROADS = {"define-call": _define_call, "define-frame": _define_frame, "define_facts": _define_facts, "rule": _rule}


@pytest.mark.parametrize(("road", "fk", "value", "links", "ids"), ROAD_CASES,
                         ids=[f"{r}-{'fk' if fk else 'bridge'}-{v!r}" for r, fk, v, _l, _i in ROAD_CASES])
def test_a_link_value_with_no_place_is_refused_and_a_missing_one_is_no_link(road, fk, value, links, ids):
    m = td.Model()
    N = m.Concept("N", identify_by={"id": Integer})
    if fk:
        N.w = m.Relationship(f"{N} weighs on {N} with {Float:w}", mapped_to=td.ForeignKey("w_from"))
    else:
        N.w = m.Relationship(f"{N} weighs on {N} with {Float:w}")
    m.define(*[N.new(id=i) for i in (1, 2, 3)])
    if links == "refused":
        with pytest.raises(ValueError, match=r"'w' a value .*mapped_to=ForeignKey\('w_from'\).*Nothing was written"):
            ROADS[road](m, N, value)
    else:
        ROADS[road](m, N, value)
    n = N.ref()
    assert set(m.where(n.id > 0).select(n.id).to_df()["id"].astype(int)) == ids
    if fk:
        table = N.table_name
        assert m.con.execute(f'SELECT id FROM "{table}" WHERE w_from IS NOT NULL').fetchall() == []
        assert sorted(r[0] for r in m.con.execute(f'SELECT id FROM "{table}"').fetchall()) == sorted(ids)
    else:
        assert _bridge_rows(m, N) == links


# A valued link indexed by a further role (`{Integer:year}`) keeps one value per pair and year; every form of
# model.define writes the index beside the ends, as define_facts does.
def _indexed():
    m = td.Model()
    N = m.Concept("N", identify_by={"id": Integer})
    N.w = m.Relationship(f"{N} weighs on {N} in {Integer:year} with {Float:w}")
    m.define(*[N.new(id=i) for i in (1, 2, 3)])
    return m, N


INDEXED_FORMS = {
    "call": lambda m, N: m.define(N.w(N.lookup(id=1), N.lookup(id=2), 2024, 1.5),
                                  N.w(N.lookup(id=1), N.lookup(id=2), 2025, 2.5)),
    "method": lambda m, N: m.define(N.lookup(id=1).w(N.lookup(id=2), 2024, 1.5),
                                    N.lookup(id=1).w(N.lookup(id=2), 2025, 2.5)),
    "frame": lambda m, N: (lambda f: m.define(N.w(N.lookup(id=f.a), N.lookup(id=f.b), f.y, f.v)))(
        m.data(pd.DataFrame({"a": [1, 1, 2], "b": [2, 2, 3], "y": [2024, 2025, None], "v": [1.5, 2.5, 9.0]}))),
    "define_facts": lambda m, N: m.define_facts(N.w(N.lookup(id=1), N.lookup(id=2), 2024, 1.5),
                                                N.w(N.lookup(id=1), N.lookup(id=2), 2025, 2.5)),
}


@pytest.mark.parametrize("form", INDEXED_FORMS)
def test_an_indexed_valued_link_keeps_one_value_per_index(form):
    m, N = _indexed()
    INDEXED_FORMS[form](m, N)
    x, y, year, v = N.ref(), N.ref(), Integer.ref(), Float.ref()
    got = m.where(x.w(y, year, v)).select(x.id, y.id, year, v).to_df()
    # The frame's third row has no year: it is no link.
    assert {tuple(row) for row in got.itertuples(index=False)} == {(1, 2, 2024, 1.5), (1, 2, 2025, 2.5)}
    mapping = N.properties["w"].mapped_to
    assert sorted(m.con.execute(
        f'SELECT "{mapping.source_key}", "{mapping.target_key}", year, w FROM "{mapping.table_name}"'
    ).fetchall()) == [(1, 2, 2024, 1.5), (1, 2, 2025, 2.5)]


# A link holds one value: a second, different value for it, held already or given beside it, is refused
# with the member, the link's key and both values, and nothing of the define is written. The same link and
# value stated again fails with the database's constraint error, as a repeated plain link does; a frame
# repeating a held link and value writes it once.
SECOND_VALUES = [
    # (declared with an index, facts stored first, the define, refusal or None, links afterwards)
    (False, [(1, 2, 1.5)], [("call", 1, 2, 2.5)],
     r"N\.w holds one value per link, but the link from the N with key 1 to the N with key 2 is given two "
     r"values, 1\.5 \(held already\) and 2\.5\. Nothing was written", {(1, 2, 1.5)}),
    (False, [(1, 2, 1.5)], [("method", 1, 2, 2.5)], r"key 1 to the N with key 2 .*1\.5 \(held already\) and 2\.5",
     {(1, 2, 1.5)}),
    (False, [], [("call", 2, 3, 1.0), ("call", 2, 3, 4.0)], r"key 2 to the N with key 3 is given two values, "
     r"1\.0 and 4\.0\.", set()),
    (False, [(1, 2, 1.5)], [("frame", 3, 1, 1.0), ("frame", 1, 2, 9.0)],
     r"key 1 to the N with key 2 is given two values, 1\.5 \(held already\) and 9\.0", {(1, 2, 1.5)}),
    (False, [], [("frame", 3, 1, 1.0), ("frame", 3, 1, 2.0)], r"key 3 to the N with key 1 is given two values, "
     r"1\.0 and 2\.0", set()),
    (False, [(1, 2, 1.5)], [("call", 1, 2, 1.5), ("call", 2, 3, 0.5)], "could not write its facts.*(?i:duplicate key)", {(1, 2, 1.5)}),
    (False, [], [("call", 2, 3, 0.5), ("method", 2, 3, 0.5)], "could not write its facts.*(?i:duplicate key)", set()),
    (False, [(1, 2, 1.5)], [("frame", 1, 2, 1.5), ("frame", 2, 3, 0.5)], None, {(1, 2, 1.5), (2, 3, 0.5)}),
    (True, [(1, 2, 2024, 1.5)], [("call", 1, 2, 2024, 2.5)],
     r"the link from the N with key 1 to the N with key 2 \(year = 2024\) is given two values, 1\.5 \(held "
     r"already\) and 2\.5", {(1, 2, 2024, 1.5)}),
    (True, [(1, 2, 2024, 1.5)], [("call", 1, 2, 2025, 2.5)], None, {(1, 2, 2024, 1.5), (1, 2, 2025, 2.5)}),
    (True, [], [("frame", 1, 2, 2024, 1.0), ("frame", 1, 2, 2024, 2.0)], r"\(year = 2024\) is given two values, "
     r"1\.0 and 2\.0", set()),
]


@pytest.mark.parametrize(("indexed", "stored", "facts", "refusal", "links"), SECOND_VALUES)
def test_a_second_value_for_a_link_is_refused_and_nothing_is_written(indexed, stored, facts, refusal, links):
    m = td.Model()
    N = m.Concept("N", identify_by={"id": Integer})
    reading = f"{N} weighs on {N} in {Integer:year} with {Float:w}" if indexed else f"{N} weighs on {N} with {Float:w}"
    N.w = m.Relationship(reading)
    m.define(*[N.new(id=i) for i in (1, 2, 3)])
    for a, b, *rest in stored:
        m.define(N.w(N.lookup(id=a), N.lookup(id=b), *rest))
    heads = [N.new(id=4)]
    for form, a, b, *rest in facts:
        if form == "call":
            heads.append(N.w(N.lookup(id=a), N.lookup(id=b), *rest))
        elif form == "method":
            heads.append(N.lookup(id=a).w(N.lookup(id=b), *rest))
    rows = [(a, b, *rest) for form, a, b, *rest in facts if form == "frame"]
    if rows:
        f = m.data(pd.DataFrame(rows, columns=["a", "b", *(["y"] if indexed else []), "v"]))
        heads.append(N.w(N.lookup(id=f.a), N.lookup(id=f.b), *([f.y] if indexed else []), f.v))
    if refusal is None:
        m.define(*heads)
    else:
        with pytest.raises(ValueError, match=refusal):
            m.define(*heads)
    mapping = N.properties["w"].mapped_to
    columns = ", ".join([f'"{mapping.source_key}"', f'"{mapping.target_key}"', *(["year"] if indexed else []), "w"])
    assert set(m.con.execute(f'SELECT {columns} FROM "{mapping.table_name}"').fetchall()) == links
    n = N.ref()
    ids = set(m.where(n.id > 0).select(n.id).to_df()["id"].astype(int))
    assert ids == ({1, 2, 3} if refusal else {1, 2, 3, 4})


# The rules and recorded facts writing a valued link, and the links stored beside them, agree on its one value
# or the evaluation fails naming the link and both values; agreeing derivations are one link.
RULE_VALUES = [
    # (indexed, stored by model.define, heads of rules each on the link from 1 to 2, recorded facts, values or error)
    (False, [], [2.5, 3.5], [], r"writing N\.w give the link \(1, 2\) two values, 2\.5 and 3\.5, but it holds one "
     r"value per link"),
    (False, [1.5], [2.5], [], r"give the link \(1, 2\) two values, 1\.5 and 2\.5"),
    (False, [1.5], [], [2.5], r"give the link \(1, 2\) two values, 1\.5 and 2\.5"),
    (False, [], [2.5], [3.5], r"give the link \(1, 2\) two values, 2\.5 and 3\.5"),
    (True, [], [2.5, 3.5], [], r"give the link \(1, 2, 2024\) two values, 2\.5 and 3\.5"),
    (False, [2.5], [2.5, 2.5], [2.5], {(1, 2, 2.5)}),
    (True, [2.5], [2.5], [2.5], {(1, 2, 2024, 2.5)}),
]


@pytest.mark.parametrize(("indexed", "stored", "rules", "recorded", "outcome"), RULE_VALUES)
def test_rules_and_facts_that_give_a_link_two_values_fail_the_evaluation(indexed, stored, rules, recorded, outcome):
    m = td.Model()
    N = m.Concept("N", identify_by={"id": Integer})
    reading = f"{N} weighs on {N} in {Integer:year} with {Float:w}" if indexed else f"{N} weighs on {N} with {Float:w}"
    N.w = m.Relationship(reading)
    m.define(*[N.new(id=i) for i in (1, 2, 3)])
    year = (2024,) if indexed else ()
    for value in stored:
        m.define(N.w(N.lookup(id=1), N.lookup(id=2), *year, value))
    for value in rules:
        x, y = N.ref(), N.ref()
        m.where(x.id == 1, y.id == 2).define(x.w(y, *year, value))
    for value in recorded:
        m.define_facts(N.w(N.lookup(id=1), N.lookup(id=2), *year, value))
    x, y, v = N.ref(), N.ref(), Float.ref()
    if indexed:
        yr = Integer.ref()
        query = m.where(x.w(y, yr, v)).select(x.id, y.id, yr, v)
    else:
        query = m.where(x.w(y, v)).select(x.id, y.id, v)
    if isinstance(outcome, str):
        with pytest.raises(ValueError, match=outcome):
            query.to_df()
    else:
        assert {tuple(row) for row in query.to_df().itertuples(index=False)} == outcome
