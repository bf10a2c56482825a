"""Facts written by model.define stay when model.define_facts later records facts of the same relation.

Rows stored in a relation are facts that every evaluation of the rules writing it keeps, so both kinds are kept,
a fact given by both is one row, and a stored value that a recorded fact contradicts fails the evaluation.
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


def test_a_recorded_value_other_than_the_defined_one_fails_the_evaluation_and_nothing_is_lost(people):
    model, person = people
    model.define(person.lookup(pid=2).age(20))
    fact = model.define_facts(person.lookup(pid=2).age(21)).datalog_rules[-1]
    with pytest.raises(Exception, match=r"P\.age give the entity with key 2 two values, 20 and 21"):
        _ages(model, person)
    model.datalog_rules.remove(fact)
    model.define_facts(person.lookup(pid=4).age(40))
    assert _ages(model, person) == {1: None, 2: 20, 3: None, 4: 40}


def test_a_value_defined_again_is_kept_as_its_last_value(people):
    # The second define replaced 10 with 11 in storage: only 11 is the defined value, not a second one.
    model, person = people
    model.define(person.lookup(pid=1).age(10), person.lookup(pid=3).age(30))
    model.define(person.lookup(pid=1).age(11))
    assert _ages(model, person) == {1: 11, 2: None, 3: 30, 4: None}
    model.define_facts(person.lookup(pid=2).age(20))
    assert _ages(model, person) == {1: 11, 2: 20, 3: 30, 4: None}


@pytest.mark.parametrize(
    "end, pairs",
    [
        # Rolled back, the link defined in the transaction is not in storage, and must not come back.
        (lambda con: con.execute("ROLLBACK"), [(1, 2), (3, 4)]),
        (lambda con: con.rollback(), [(1, 2), (3, 4)]),
        (lambda con: con.execute("COMMIT"), [(1, 2), (2, 3), (3, 4)]),
    ],
    ids=["ROLLBACK", "rollback()", "COMMIT"],
)
def test_links_defined_in_a_transaction_are_carried_over_only_when_it_commits(people, end, pairs):
    model, person = people
    model.define(_link(person, 1, 2))
    model.con.execute("BEGIN TRANSACTION")
    model.define(_link(person, 2, 3))
    end(model.con)
    model.define_facts(_link(person, 3, 4))
    assert _pairs(model, person) == pairs
