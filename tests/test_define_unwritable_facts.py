"""`model.define` of a fact whose value is read from the data: no fact road writes it, so it is refused."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.types import Integer


@pytest.fixture
def docs():
    model = tolvin_duckdb.Model()
    Doc = model.Concept("Doc", identify_by={"did": Integer})
    Doc.pages = model.Property(f"{Doc} has {Integer:pages}")
    model.define(Doc.new(did=7, pages=3), Doc.new(did=8, pages=5))
    return model, Doc


@pytest.mark.parametrize(
    "value",
    [lambda Doc: Doc.lookup(did=8).pages, lambda Doc: Doc.pages + 1],
    ids=["another-entity's-value", "expression"],
)
def test_value_read_from_the_data_is_refused_not_dropped(docs, value):
    model, Doc = docs
    model.define(Doc.pages(Doc.lookup(did=7), value(Doc)))
    doc = Doc.ref()
    read = model.where(doc.pages > 0).select(doc.did, doc.pages)
    # Queued, it is refused when the model settles, once: it leaves the queue, and the next query answers.
    with pytest.raises(ValueError, match=r"model.define\(Doc.pages\(Doc.lookup\(did=...\), ...\)\) states no fact"):
        read.to_df()
    assert sorted(map(tuple, read.to_df().values.tolist())) == [(7, 3), (8, 5)]
    assert model.con.execute("SELECT did, pages FROM doc ORDER BY did").fetchall() == [(7, 3), (8, 5)]
