"""Thousands of facts recorded with define_facts are all evaluated, however many one model holds.

The engine once joined every recorded fact of a member into one chain of set operations or conditions, which the
database refused past a depth of a thousand at every later evaluation. Expected rows come from plain Python.
"""
from __future__ import annotations

import pytest

import tolvin_duckdb as td
from tolvin_duckdb.types import Integer, String

COUNT = 5000


def _label(i: int) -> str:
    return f"n{i}"


def _weight(i: int) -> int:
    return i % 7


@pytest.fixture(scope="module")
def graph():
    m = td.Model()
    if not m.extension_loaded:
        pytest.skip("the marlo extension is not loaded")
    node = m.Concept("Node", identify_by={"n": Integer})
    node.label = m.Property(f"{node} has {String:label}")
    node.weight = m.Property(f"{node} has {Integer:weight}")
    node.next = m.Relationship(f"{node} leads to {node:next}")
    # Entity creations with a field, then property facts, then link facts: each kind past the old limit.
    m.define_facts(*[node.new(n=i, label=_label(i)) for i in range(COUNT)])
    m.define_facts(*[node.weight(node.lookup(n=i), _weight(i)) for i in range(COUNT)])
    m.define_facts(*[node.next(node.lookup(n=i), node.lookup(n=(i + 1) % COUNT)) for i in range(COUNT)])
    return m, node


def _nodes(m, node):
    ref = node.ref()
    df = m.where(ref).select(ref.n, ref.label, ref.weight).to_df()
    return sorted(df.itertuples(index=False, name=None))


def _links(m, node):
    a, b = node.ref(), node.ref()
    df = m.where(a.next(b)).select(a.n, b.n).to_df()
    return sorted(df.itertuples(index=False, name=None))


def test_every_recorded_entity_field_value_and_link_is_written(graph):
    m, node = graph
    assert _nodes(m, node) == [(i, _label(i), _weight(i)) for i in range(COUNT)]
    assert _links(m, node) == sorted((i, (i + 1) % COUNT) for i in range(COUNT))


def test_a_later_fact_is_evaluated_with_the_thousands_already_recorded(graph):
    m, node = graph
    m.define_facts(node.new(n=COUNT, label=_label(COUNT)), node.weight(node.lookup(n=COUNT), 3))
    m.define_facts(node.next(node.lookup(n=COUNT), node.lookup(n=0)))
    assert _nodes(m, node)[-2:] == [(COUNT - 1, _label(COUNT - 1), _weight(COUNT - 1)), (COUNT, _label(COUNT), 3)]
    links = _links(m, node)
    assert len(links) == COUNT + 1
    assert (COUNT, 0) in links
