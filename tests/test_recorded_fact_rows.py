"""Recorded facts of one shape share one registered rule over a table of their values.

The facts stay rules of the model: taking one back, adding more, mixing in facts of other kinds and values
the table cannot hold, and evaluating a new rule beside them (which narrows the evaluation to the rules it
affects) must all give what plain Python gives for the facts and rules in force.
"""
from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

import tolvin_duckdb as td
from tolvin_duckdb.types import Float, Integer, String


@pytest.fixture
def world():
    m = td.Model()
    if not m.extension_loaded:
        pytest.skip("the marlo extension is not loaded")
    node = m.Concept("Node", identify_by={"n": Integer})
    node.label = m.Property(f"{node} has {String:label}")
    node.weight = m.Property(f"{node} has {Integer:weight}")
    node.score = m.Property(f"{node} has {Float:score}")
    node.next = m.Relationship(f"{node} leads to {node:next}")
    return m, node


def _nodes(m, node):
    ref = node.ref()
    df = m.where(ref).select(ref.n, ref.label, ref.weight, ref.score).to_df()
    rows = [tuple(None if pd.isna(v) else v for v in row) for row in df.itertuples(index=False, name=None)]
    return sorted(rows)


def _links(m, node):
    a, b = node.ref(), node.ref()
    df = m.where(a.next(b)).select(a.n, b.n).to_df()
    return sorted(df.itertuples(index=False, name=None))


def test_mixed_kinds_and_values_give_every_fact(world):
    m, node = world
    # Whole numbers and NumPy numbers, a whole number given to a real-valued member, a fact repeated, a lookup
    # of an entity that does not exist, a link from a node to itself.
    m.define_facts(*[node.new(n=i, label=f"n{i}") for i in range(6)], node.new(n=np.int64(6), label="six"))
    m.define_facts(
        node.weight(node.lookup(n=0), 10), node.weight(node.lookup(n=np.int64(1)), np.int64(11)),
        node.weight(node.lookup(n=1), 11), node.weight(node.lookup(n=99), 5),
        node.score(node.lookup(n=2), 0.5), node.score(node.lookup(n=3), 2), node.score(node.lookup(n=4), 1e-300),
    )
    same = node.lookup(n=5)
    m.define_facts(node.next(same, same), node.next(node.lookup(n=0), node.lookup(n=1)),
                   node.next(node.lookup(n=0), node.lookup(n=2)), node.next(node.lookup(n=7), node.lookup(n=0)))
    labels = {i: f"n{i}" for i in range(6)} | {6: "six"}
    weights, scores = {0: 10, 1: 11}, {2: 0.5, 3: 2.0, 4: 1e-300}
    assert _nodes(m, node) == [(i, labels[i], weights.get(i), scores.get(i)) for i in range(7)]
    assert _links(m, node) == [(0, 1), (0, 2), (5, 5)]


def test_facts_taken_back_added_and_beside_a_new_rule(world):
    m, node = world
    m.define_facts(*[node.new(n=i) for i in range(5)])
    m.define_facts(*[node.weight(node.lookup(n=i), i * 10) for i in range(3)])
    weight_facts = list(m.datalog_rules)[-3:]
    assert [row[2] for row in _nodes(m, node)] == [0, 10, 20, None, None]

    # A new rule writing the same member: the evaluation narrowed to the rules it affects keeps the facts.
    ref = node.ref()
    m.where(ref.n == 4).define(ref.weight(40))
    assert [row[2] for row in _nodes(m, node)] == [0, 10, 20, None, 40]

    # One fact taken back, one more recorded: the table of values follows the rules.
    m.datalog_rules.remove(weight_facts[1])
    m.define_facts(node.weight(node.lookup(n=3), 30))
    assert [row[2] for row in _nodes(m, node)] == [0, None, 20, 30, 40]


def test_a_fact_clashing_with_a_rule_is_refused_naming_both_values(world):
    m, node = world
    m.define_facts(*[node.new(n=i) for i in range(4)])
    m.define_facts(*[node.weight(node.lookup(n=i), i) for i in range(4)])
    ref = node.ref()
    m.where(ref.n == 2).define(ref.weight(7))
    with pytest.raises(Exception, match=r"writing Node\.weight give the entity with key 2 two values, 2 and 7,"):
        _nodes(m, node)


@pytest.mark.parametrize("where", ["field", "value", "key"])
def test_text_holding_a_nul_is_refused_however_many_facts_share_its_shape(world, where):
    m, node = world
    if where == "field":
        m.define_facts(node.new(n=1, label="a\x00b"), node.new(n=2, label="c"))
    elif where == "value":
        m.define_facts(node.new(n=1), node.new(n=2))
        m.define_facts(node.label(node.lookup(n=1), "a\x00b"), node.label(node.lookup(n=2), "c"))
    else:
        tag = m.Concept("Tag", identify_by={"name": String})
        tag.rank = m.Property(f"{tag} has {Integer:rank}")
        m.define_facts(tag.new(name="x"), tag.new(name="y"))
        m.define_facts(tag.rank(tag.lookup(name="a\x00b"), 1), tag.rank(tag.lookup(name="y"), 2))
    with pytest.raises(Exception, match=r"NUL character"):
        _nodes(m, node)
