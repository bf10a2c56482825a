"""define_facts of new(...) with fields kept in bridge tables: the entity and its bridge rows are recorded.

Expected rows are written out by hand; each call is read back through a query and the bridge itself.
"""
from __future__ import annotations

import pandas as pd
import pytest

import tolvin_duckdb as td
from tolvin_duckdb.types import Integer, String


def _model():
    m = td.Model()
    A = m.Concept("A", identify_by={"k": Integer})
    B = m.Concept("B", identify_by={"n": String})
    A.label = m.Property(f"{A} has {String:label}")
    A.likes = m.Relationship(f"{A} likes {B}")
    A.tag = m.Relationship(f"{A} has {String:tag}")
    m.define(B.new(n="x"), B.new(n="y"))
    return m, A, B


def _state(m, A, B):
    a, b = A.ref(), B.ref()
    likes = m.where(a.likes(b)).select(a.k, b.n).to_df()
    tag_table = A.properties["tag"].mapped_to.table_name
    return (
        sorted(m.con.execute("SELECT k, label FROM a").fetchall()),
        sorted(map(tuple, likes.values.tolist())),
        sorted(m.con.execute(f'SELECT * FROM "{tag_table}"').fetchall()),
    )


def _literal_facts(m, A, B):
    m.define_facts(
        A.new(k=1, label="one", likes=B.lookup(n="x"), tag="p"),
        # The same entity again with a second link: a relationship holds several targets.
        A.new(k=1, label="one", likes=B.lookup(n="y")),
    )
    m.define_facts(A.new(k=2, tag="q"))


def _frame_facts(m, A, B):
    data = m.data(pd.DataFrame({"k": [1, 1, 2], "n": ["x", "y", None], "l": ["one", "one", None]}))
    m.define_facts(A.new(k=data.k, label=data.l, likes=B.lookup(n=data.n)))
    m.define_facts(A.new(k=1, tag="p"), A.new(k=2, tag="q"))


@pytest.mark.parametrize("record", [_literal_facts, _frame_facts], ids=["literals", "frame"])
def test_new_records_the_entity_and_its_bridge_rows(record):
    m, A, B = _model()
    record(m, A, B)
    assert _state(m, A, B) == (
        [(1, "one"), (2, None)],
        [(1, "x"), (1, "y")],
        [(1, "p"), (2, "q")],
    )
    # Recorded as rules, the links follow later facts: a new B "z" and a link to it.
    m.define(B.new(n="z"))
    m.define_facts(A.new(k=2, likes=B.lookup(n="z")))
    assert _state(m, A, B)[1] == [(1, "x"), (1, "y"), (2, "z")]


def test_a_bridge_field_without_the_entity_identity_is_refused_when_recorded():
    m, A, B = _model()
    C = m.Concept("C")
    C.likes = m.Relationship(f"{C} likes {B}")
    with pytest.raises(ValueError, match=r"sets 'likes', kept in a bridge table.*does not give it"):
        m.define_facts(C.new(likes=B.lookup(n="x")))
    c = C.ref()
    assert m.where(c).select(c.id).to_df().empty
