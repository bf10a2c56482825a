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


def _paths(rounded: bool):
    """Nodes r, a, c with r's value 0; edges r->a (0.1), a->c (0.2), r->c (0.3); a rule adds edge weights along
    them, so c is reached as 0.1 + 0.2 on one path and 0.3 on the other."""
    from tolvin_duckdb import Float, String
    from tolvin_duckdb.std.math import round as round_to

    model = tolvin_duckdb.Model()
    node = model.Concept("N", identify_by={"name": String})
    node.v = model.Property(f"{node} has {Float:v}")
    edge = model.Concept("E", identify_by={"eid": Integer})
    edge.src = model.Property(f"{edge} from {node}")
    edge.dst = model.Property(f"{edge} to {node}")
    edge.w = model.Property(f"{edge} has {Float:w}")
    model.define(*[node.new(name=n) for n in "rac"])
    for eid, (s, d, w) in enumerate([("r", "a", 0.1), ("a", "c", 0.2), ("r", "c", 0.3)]):
        model.define(edge.new(eid=eid, w=w), edge.src(edge.lookup(eid=eid), node.lookup(name=s)),
                     edge.dst(edge.lookup(eid=eid), node.lookup(name=d)))
    model.define_facts(node.v(node.lookup(name="r"), 0.0))
    x, y, e = node.ref(), node.ref(), edge.ref()
    value = round_to(x.v + e.w, 9) if rounded else x.v + e.w
    model.where(e.src(x), e.dst(y), x.v >= 0).define(y.v(value))
    return model, node


@pytest.mark.parametrize("in_memory", [True, False], ids=["default road", "SQL rounds"])
def test_reals_reached_by_different_arithmetic_are_two_values_until_rounded(in_memory):
    assert 0.1 + 0.2 != 0.3 and round(0.1 + 0.2, 9) == 0.3
    model, node = _paths(rounded=False)
    model.con.execute(f"SET marlo_datalog_in_memory = {str(in_memory).lower()}")
    with pytest.raises(Exception) as info:
        model.select(node.name, node.v).to_df()
    text = str(info.value)
    assert "two values" in text and "0.3" in text and "0.30000000000000004" in text
    assert "differ only in their last digits" in text and "round(" in text
    # Rounded where it is derived, every path gives the one value.
    model, node = _paths(rounded=True)
    model.con.execute(f"SET marlo_datalog_in_memory = {str(in_memory).lower()}")
    rows = model.select(node.name, node.v).to_df().sort_values("name").values.tolist()
    assert rows == [["a", 0.1], ["c", 0.3], ["r", 0.0]]


def test_values_apart_by_more_than_rounding_get_no_rounding_hint():
    model, item = _model()
    ref = item.ref()
    model.where(ref.k == 1).define(ref.v(ref.k * 10))
    model.where(ref.k == 1).define(ref.v(ref.k * 20))
    with pytest.raises(Exception) as info:
        model.select(item.k, item.v).to_df()
    assert "two values, 10 and 20" in str(info.value) and "last digits" not in str(info.value)
