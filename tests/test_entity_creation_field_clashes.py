"""Rules and recorded facts creating one entity with two different values of one of its fields.

An entity holds one value per field: creations of one key that disagree on a field have no answer, and keeping
either would be a wrong answer without a word. Expected rows and values are worked out by hand.
"""
from __future__ import annotations

import pandas as pd
import pytest

import tolvin_duckdb as td
from tolvin_duckdb.types import Integer


def _model():
    m = td.Model()
    if not m.extension_loaded:
        pytest.skip("the marlo extension is not loaded")
    X = m.Concept("X", identify_by={"id": Integer})
    X.grp = m.Property(f"{X} in {Integer:grp}")
    X.val = m.Property(f"{X} has {Integer:val}")
    C = m.Concept("C", identify_by={"k": Integer})
    C.v = m.Property(f"{C} has {Integer:v}")
    return m, X, C


def _load(m, X, rows):
    data = m.data(pd.DataFrame(rows, columns=["id", "grp", "val"]))
    m.define_facts(X.new(id=data.id, grp=data.grp, val=data.val))


def _from_rows(m, X, C):
    # one creation per X row: its group is the key, its value the field
    x = X.ref()
    m.where(x).define(C.new(k=x.grp, v=x.val))


def _second_rule(k, v):
    def write(m, X, C):
        x = X.ref()
        m.where(x, x.id == 1).define(C.new(k=k, v=v))
    return write


def _fact(k, v):
    return lambda m, X, C: m.define_facts(C.new(k=k, v=v))


def _rows(m, C):
    m.where(C).select(C.k).to_df()  # settles the rules
    return sorted(m.con.execute("SELECT k, v FROM c").fetchall())


X_ROWS = [(1, 1, 10), (2, 1, 11), (3, 2, 20)]


CLASHES = [
    # (X rows, writers, key, the two values)
    (X_ROWS, [_from_rows], 1, (10, 11)),
    ([(1, 1, 10), (3, 2, 20)], [_from_rows, _second_rule(2, 21)], 2, (20, 21)),
    ([(1, 1, 10), (3, 2, 20)], [_from_rows, _fact(1, 12)], 1, (10, 12)),
    ([(1, 1, 10)], [_second_rule(5, 1), _second_rule(5, 2)], 5, (1, 2)),
]


@pytest.mark.parametrize("x_rows, writers, key, values", CLASHES,
                         ids=["one rule, two rows", "two rules", "rule and fact", "two rules, literal values"])
def test_two_values_of_a_field_for_one_created_key_are_refused_naming_them(x_rows, writers, key, values):
    m, X, C = _model()
    _load(m, X, x_rows)
    for write in writers:
        write(m, X, C)
    low, high = values
    with pytest.raises(Exception, match=rf"creating C give the entity with key {key} two values of C\.v, {low} and {high},"):
        _rows(m, C)


@pytest.mark.parametrize("x_rows, writers, expected", [
    # two rows of group 1 agreeing on their value: one entity
    ([(1, 1, 10), (2, 1, 10), (3, 2, 20)], [_from_rows], [(1, 10), (2, 20)]),
    # a second rule and a fact agreeing with the rows, and one creating a key of its own
    ([(1, 1, 10), (3, 2, 20)], [_from_rows, _second_rule(2, 20), _fact(1, 10), _fact(3, 30)],
     [(1, 10), (2, 20), (3, 30)]),
], ids=["one rule", "rules and facts"])
def test_creations_that_agree_give_one_entity(x_rows, writers, expected):
    m, X, C = _model()
    _load(m, X, x_rows)
    for write in writers:
        write(m, X, C)
    assert _rows(m, C) == expected


def test_a_clash_arising_after_a_first_evaluation_is_refused_and_its_end_is_accepted():
    m, X, C = _model()
    _load(m, X, [(1, 1, 10), (3, 2, 20)])
    _from_rows(m, X, C)
    assert _rows(m, C) == [(1, 10), (2, 20)]
    m.con.execute("INSERT INTO x (id, grp, val) VALUES (2, 1, 11)")
    with pytest.raises(Exception, match=r"key 1 two values of C\.v, 10 and 11,"):
        _rows(m, C)
    m.con.execute("UPDATE x SET val = 10 WHERE id = 2")
    assert _rows(m, C) == [(1, 10), (2, 20)]


def test_an_entity_the_user_loaded_keeps_its_own_values():
    m, X, C = _model()
    _load(m, X, [(1, 1, 10), (3, 2, 20)])
    m.define(C.new(k=1, v=99))
    _from_rows(m, X, C)
    assert _rows(m, C) == [(1, 99), (2, 20)]


def test_a_derived_entity_follows_the_data_its_field_comes_from():
    m, X, C = _model()
    m.define(X.new(id=1, grp=1, val=10), X.new(id=3, grp=2, val=20))
    _from_rows(m, X, C)
    assert _rows(m, C) == [(1, 10), (2, 20)]
    m.con.execute("UPDATE x SET val = 15 WHERE id = 1")
    assert _rows(m, C) == [(1, 15), (2, 20)]


def _key_only(m, X, C):
    x = X.ref()
    m.where(x).define(C.new(k=x.grp))


@pytest.mark.parametrize("writers", [[_key_only, _from_rows], [_from_rows, _key_only]],
                         ids=["key-only creation first", "key-only creation last"])
def test_a_creation_without_the_field_takes_the_value_another_gives(writers):
    m, X, C = _model()
    _load(m, X, [(1, 1, 10), (3, 2, 20)])
    for write in writers:
        write(m, X, C)
    assert _rows(m, C) == [(1, 10), (2, 20)]


def _chain(factor):
    # each entity below 4 creates the next, doubling (or tripling ...) its value
    def write(m, C):
        c = C.ref()
        m.where(c, c.k < 4).define(C.new(k=c.k + 1, v=c.v * factor))
    return write


def test_creations_reading_their_own_entities_that_disagree_in_one_round_are_refused():
    m, _, C = _model()
    m.define(C.new(k=1, v=1))
    _chain(2)(m, C)
    _chain(3)(m, C)  # both create entity 2 from entity 1, in the same round
    with pytest.raises(Exception, match=r"key 2 two values of C\.v, 2 and 3,"):
        _rows(m, C)


def test_creations_reading_their_own_entities_that_agree_give_one_entity():
    m, _, C = _model()
    m.define(C.new(k=1, v=1))
    _chain(2)(m, C)
    c = C.ref()
    m.where(c, c.k == 1).define(C.new(k=3, v=4))
    assert _rows(m, C) == [(1, 1), (2, 2), (3, 4), (4, 8)]


def _two_field_identity(first_fields):
    # two creations of D(a=1, b=2), naming the identity fields in opposite orders
    m, X, _ = _model()
    D = m.Concept("D", identify_by={"a": Integer, "b": Integer})
    D.v = m.Property(f"{D} has {Integer:v}")
    m.define(X.new(id=1, grp=0, val=0))
    x = X.ref()
    m.where(x).define(D.new(a=x.id, b=x.id + 1, **first_fields))
    x = X.ref()
    m.where(x).define(D.new(b=x.id + 1, a=x.id, v=6))
    return m, D


def test_creations_of_a_two_field_identity_that_disagree_are_refused():
    m, D = _two_field_identity({"v": 5})
    with pytest.raises(Exception, match=r"key \(1, 2\) two values of D\.v, 5 and 6,"):
        m.where(D).select(D.a).to_df()


def test_creations_of_a_two_field_identity_fill_a_field_one_leaves_out():
    m, D = _two_field_identity({})
    m.where(D).select(D.a).to_df()
    assert m.con.execute("SELECT a, b, v FROM d").fetchall() == [(1, 2, 6)]
