"""Rules and recorded facts that give one entity two values of a single-valued member.

Every writer of a single-valued column is evaluated together; derivations that disagree for one key have no
answer, and keeping one of them would be a wrong answer without a word. Expected rows are worked out by hand.
"""
from __future__ import annotations

import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb import Integer


def _model():
    model = tolvin_duckdb.Model()
    item = model.Concept("Item", identify_by={"k": Integer})
    item.v = model.Property(f"{item} has {Integer:v}")
    item.next = model.Property(f"{item} is followed by {item}")
    model.define_facts(item.new(k=1), item.new(k=2), item.new(k=3))
    return model, item


def _rule(value, test):
    def state(model, item):
        ref = item.ref()
        model.where(test(ref.k)).define(ref.v(value(ref)))
    return state


def _fact(k, value):
    return lambda model, item: model.define_facts(item.v(item.lookup(k=k), value))


def _frame(model, item):
    data = model.data(pd.DataFrame({"k": [1, 2], "v": [5, 6]}))
    model.define_facts(item.new(k=data.k, v=data.v))


CLASHES = [
    # (writers, key, the two values)
    ([_rule(lambda r: 9, lambda k: k == 1), _rule(lambda r: r.k + 10, lambda k: k >= 1)], 1, (9, 11)),
    ([_rule(lambda r: r.k + 10, lambda k: k >= 1), _fact(2, 3)], 2, (3, 12)),
    ([_frame, _fact(1, 4)], 1, (4, 5)),
]


@pytest.mark.parametrize("writers, key, values", CLASHES, ids=["two rules", "rule and fact", "frame and fact"])
def test_two_values_for_one_key_are_refused_naming_them(writers, key, values):
    model, item = _model()
    for write in writers:
        write(model, item)
    low, high = values
    with pytest.raises(Exception, match=rf"writing Item\.v give the entity with key {key} two values, {low} and {high},"):
        model.where(item).select(item.k).to_df()


def test_a_link_given_two_targets_by_two_rules_is_refused():
    model, item = _model()
    one, two, three = (item.lookup(k=k) for k in (1, 2, 3))
    model.define_facts(item.next(one, two))
    ref = item.ref()
    model.where(ref.k == 1).define(ref.next(three))
    with pytest.raises(Exception, match=r"writing Item\.next give the entity with key 1 two values, 2 and 3,"):
        model.where(item).select(item.k).to_df()


@pytest.mark.parametrize("writers, expected", [
    # Agreeing where they meet: one value.
    ([_rule(lambda r: r.k + 10, lambda k: k >= 1), _fact(1, 11)], [(1, 11), (2, 12), (3, 13)]),
    # Apart: each keeps its own.
    ([_rule(lambda r: 9, lambda k: k == 1), _rule(lambda r: r.k + 10, lambda k: k >= 2)], [(1, 9), (2, 12), (3, 13)]),
], ids=["agreeing", "disjoint"])
def test_writers_that_agree_or_stay_apart_keep_their_values(writers, expected):
    model, item = _model()
    for write in writers:
        write(model, item)
    model.where(item).select(item.k).to_df()
    assert sorted(model.con.execute("SELECT k, v FROM item").fetchall()) == expected
