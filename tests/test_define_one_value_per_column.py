"""One literal `model.define` giving one entity two different values of a property kept in a column of its own
table is refused, naming the member, the key and both values, and writes nothing; the same value twice is one
value, and a later define replaces a stored value."""
from __future__ import annotations

import re

import pytest

from tolvin_duckdb import Integer, Model


def _people():
    m = Model()
    org = m.Concept("Org", identify_by={"oid": Integer})
    p = m.Concept("P", identify_by={"id": Integer})
    p.age = m.Property(f"{p} has {Integer:age}")
    p.home = m.Property(f"{p} has {org:home}")
    m.define(p.new(id=1, age=30), p.new(id=2), org.new(oid=1), org.new(oid=2))
    return m, org, p


def _rows(m):
    return sorted(m.con.execute("SELECT id, age, home_id FROM p").fetchall())


# (the define, the values the message names)
TWO_VALUES = {
    "call": (lambda org, p: [p.age(p.lookup(id=1), 3), p.age(p.lookup(id=2), 5), p.age(p.lookup(id=1), 4)],
             "'age' (3 and 4)"),
    "method": (lambda org, p: [p.lookup(id=1).age(3), p.lookup(id=1).age(4)], "'age' (3 and 4)"),
    "creation then call": (lambda org, p: [p.new(id=3, age=3), p.age(p.lookup(id=3), 4)], "'age' (3 and 4)"),
    "entity call": (lambda org, p: [p.home(p.lookup(id=1), org.lookup(oid=1)),
                                    p.home(p.lookup(id=1), org.lookup(oid=2))],
                    "'home' (the Org with oid = 1 and the Org with oid = 2)"),
    "entity method": (lambda org, p: [p.lookup(id=1).home(org.lookup(oid=2)), p.lookup(id=1).home(org.lookup(oid=1))],
                      "'home' (the Org with oid = 2 and the Org with oid = 1)"),
}


@pytest.mark.parametrize("facts, values", TWO_VALUES.values(), ids=list(TWO_VALUES))
def test_two_values_of_a_column_in_one_define_are_refused_and_nothing_is_written(facts, values):
    m, org, p = _people()
    held = _rows(m)
    with pytest.raises(ValueError, match=re.escape(" two values of " + values) + r".*nothing was written"):
        m.define(*facts(org, p))
    assert _rows(m) == held == [(1, 30, None), (2, None, None)]


def test_the_same_value_twice_is_one_value_and_a_later_define_replaces_it():
    m, org, p = _people()
    m.define(p.age(p.lookup(id=1), 3), p.lookup(id=1).age(3), p.home(p.lookup(id=2), org.lookup(oid=1)),
             p.lookup(id=2).home(org.lookup(oid=1)))
    assert _rows(m) == [(1, 3, None), (2, None, 1)]
    m.define(p.age(p.lookup(id=1), 4))
    m.define(p.home(p.lookup(id=2), org.lookup(oid=2)))
    assert _rows(m) == [(1, 4, None), (2, None, 2)]
