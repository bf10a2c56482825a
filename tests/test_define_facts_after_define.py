"""Facts written by model.define stay when model.define_facts later records facts of the same relation.

The first evaluation of recorded facts rebuilds their relation from the rules alone; the facts written
before become recorded facts too, so both kinds are kept, and a fact given by both is one row.
"""
from __future__ import annotations

import pandas as pd
import pytest

from tolvin_duckdb import Integer, Model


@pytest.fixture
def people():
    model = Model()
    person = model.Concept("P", identify_by={"pid": Integer})
    person.age = model.Property(f"{person} has {Integer:age}")
    person.knows = model.Relationship(f"{person} knows {person:friend}")
    model.define(*(person.new(pid=pid) for pid in (1, 2, 3, 4)))
    return model, person


def _link(person, source, target):
    return person.knows(person.lookup(pid=source), person.lookup(pid=target))


def _pairs(model, person):
    a, b = person.ref(), person.ref()
    got = model.select(a.pid, b.pid).where(a.knows(b)).to_df()
    return sorted(map(tuple, got.values.tolist()))


def _ages(model, person):
    got = model.select(person.pid, person.age).to_df()
    return {int(pid): (None if pd.isna(age) else int(age)) for pid, age in got.values.tolist()}


def test_defined_links_stay_beside_recorded_ones_and_a_link_given_twice_is_one_row(people):
    model, person = people
    model.define(_link(person, 1, 2), _link(person, 2, 3))
    model.define_facts(_link(person, 3, 4), _link(person, 1, 2))
    assert _pairs(model, person) == [(1, 2), (2, 3), (3, 4)]
    assert model.con.execute("SELECT count(*) FROM rel_p_knows_p").fetchone()[0] == 3
    model.define_facts(_link(person, 4, 1))
    assert _pairs(model, person) == [(1, 2), (2, 3), (3, 4), (4, 1)]


def test_defined_values_stay_beside_recorded_ones(people):
    model, person = people
    model.define(person.lookup(pid=1).age(10), person.lookup(pid=3).age(30))
    model.define_facts(person.lookup(pid=4).age(40))
    assert _ages(model, person) == {1: 10, 2: None, 3: 30, 4: 40}


def test_a_recorded_value_other_than_the_defined_one_is_refused_and_nothing_is_lost(people):
    model, person = people
    model.define(person.lookup(pid=2).age(20))
    with pytest.raises(ValueError, match=r"gives the P with pid = 2 two values of 'age' \(20 and 21\)"):
        model.define_facts(person.lookup(pid=2).age(21))
    model.define_facts(person.lookup(pid=4).age(40))
    assert _ages(model, person) == {1: None, 2: 20, 3: None, 4: 40}
