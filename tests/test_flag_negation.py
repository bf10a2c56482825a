"""A flag relationship reads false wherever nothing set it, whoever sets it, so that its negation holds there.

F has entities a, b, c and a -> b; each road below sets the flag on some of them, and the entities that a negated
flag selects are the others, computed here from the road's own description. Each road runs with the rules
evaluated in memory and in SQL rounds, and with both spellings of negation.
"""
from __future__ import annotations

import pandas as pd
import pytest

import tolvin_duckdb as td
from tolvin_duckdb.types import String

NAMES = ("a", "b", "c")


def _model(in_memory: bool):
    m = td.Model("flags")
    if not in_memory:
        m.con.execute("SET marlo_datalog_in_memory = false")
    F = m.Concept("F", identify_by={"name": String})
    F.entry = m.Relationship(f"{F} is an entry")
    F.marked = m.Relationship(f"{F} is marked")
    F.next = m.Relationship(f"{F} leads to {F}")
    m.define(*[F.new(name=n) for n in NAMES])
    m.define(F.entry(F.lookup(name="a")))
    m.define(F.next(F.lookup(name="a"), F.lookup(name="b")))
    return m, F


def _by_rule(m, F):
    f = F.ref()
    m.where(F.entry(f)).define(F.marked(f))
    return {"a"}


def _by_recursive_rule(m, F):
    f, a, b = F.ref(), F.ref(), F.ref()
    m.where(F.entry(f)).define(F.marked(f))
    m.where(F.marked(a), a.next(b)).define(F.marked(b))
    return {"a", "b"}


def _by_define(m, F):
    m.define(F.marked(F.lookup(name="c")))
    return {"c"}


def _by_frame_load(m, F):
    frame = m.data(pd.DataFrame({"name": ["b"]}))
    m.define(F.marked(F.lookup(name=frame.name)))
    return {"b"}


def _by_rule_over_an_incremental_view(m, F):
    m.enable_fivm_bridge = True
    F.reaches = m.Relationship(f"{F} reaches {F}")
    x, y, z = F.ref(), F.ref(), F.ref()
    m.where(x.next(y)).define(x.reaches(y))
    m.where(x.reaches(z), z.next(y)).define(x.reaches(y))
    m.where(F.entry(x), x.reaches(y)).define(F.marked(y))
    return {"b"}


def _by_rule_on_new_entities(m, F):
    # Entities made after the rules ran get no value from them either.
    f = F.ref()
    m.where(F.entry(f)).define(F.marked(f))
    m.select(F.name).to_df()
    m.define(F.new(name="d"))
    return {"a"}


ROADS = {
    "rule": _by_rule,
    "recursive rule": _by_recursive_rule,
    "define": _by_define,
    "frame load": _by_frame_load,
    "rule over an incremental view": _by_rule_over_an_incremental_view,
    "entity made after evaluation": _by_rule_on_new_entities,
}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("in_memory", [True, False], ids=["in memory", "sql rounds"])
@pytest.mark.parametrize("road", list(ROADS))
def test_a_flag_nothing_set_reads_false(road, in_memory):
    m, F = _model(in_memory)
    marked = ROADS[road](m, F)
    everyone = set(NAMES) | ({"d"} if road == "entity made after evaluation" else set())
    for negated in (lambda x: td.not_(F.marked(x)), lambda x: ~F.marked(x)):
        x = F.ref()
        got = m.where(x, negated(x)).select(x.name.alias("n")).to_df()
        assert sorted(got["n"]) == sorted(everyone - marked)
    x = F.ref()
    got = m.where(F.marked(x)).select(x.name.alias("n")).to_df()
    assert sorted(got["n"]) == sorted(marked)
    # The stored column holds no unknown value where nothing set the flag.
    assert m.con.execute('SELECT count(*) FROM "f" WHERE "marked" IS NULL').fetchone()[0] == 0
