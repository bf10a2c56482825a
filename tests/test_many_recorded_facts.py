"""More than a thousand facts of one member recorded with define_facts are all evaluated.

The engine once joined every recorded fact of a member into one chain of set operations or conditions, which the
database refused past a depth of a thousand at every evaluation. Expected rows come from plain Python. Facts of one
shape are registered as one rule over a table of their values; a value that table does not take (a whole number for
an exact decimal for
a real-valued member) keeps its fact a rule of its own, so those facts still meet the engine one head each. The count
stays just past the old limit here, and bench/bench_recorded_facts.py times larger ones.
"""
from __future__ import annotations

from decimal import Decimal

import pytest

import tolvin_duckdb as td
from tolvin_duckdb.types import Float, Integer, String

COUNT = 1100


def _label(i: int) -> str:
    return f"n{i}"


def _weight(i: int) -> int:
    return i % 7


def test_every_recorded_entity_field_value_and_link_is_written():
    m = td.Model()
    if not m.extension_loaded:
        pytest.skip("the marlo extension is not loaded")
    node = m.Concept("Node", identify_by={"n": Integer})
    node.label = m.Property(f"{node} has {String:label}")
    node.weight = m.Property(f"{node} has {Integer:weight}")
    node.next = m.Relationship(f"{node} leads to {node:next}")
    node.score = m.Property(f"{node} has {Float:score}")
    # Entity creations with a field, then property facts, then link facts: each kind past the old limit; then
    # property facts that stay rules of their own, past it as well.
    m.define_facts(*[node.new(n=i, label=_label(i)) for i in range(COUNT)])
    m.define_facts(*[node.weight(node.lookup(n=i), _weight(i)) for i in range(COUNT)])
    m.define_facts(*[node.next(node.lookup(n=i), node.lookup(n=(i + 1) % COUNT)) for i in range(COUNT)])
    m.define_facts(*[node.score(node.lookup(n=i), Decimal(2 * i)) for i in range(COUNT)])
    assert _nodes(m, node) == [(i, _label(i), _weight(i), 2.0 * i) for i in range(COUNT)]
    assert _links(m, node) == sorted((i, (i + 1) % COUNT) for i in range(COUNT))


def _nodes(m, node):
    ref = node.ref()
    df = m.where(ref).select(ref.n, ref.label, ref.weight, ref.score).to_df()
    return sorted(df.itertuples(index=False, name=None))


def _links(m, node):
    a, b = node.ref(), node.ref()
    df = m.where(a.next(b)).select(a.n, b.n).to_df()
    return sorted(df.itertuples(index=False, name=None))

