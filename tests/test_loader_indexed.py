"""Facts of a value indexed by a further role (a store's sales per year), given directly to model.define."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.types import Float, Integer, String

from std_staff import needs_engine


def _stores(declare: str):
    m = tolvin_duckdb.Model()
    S = m.Concept("Store", identify_by={"id": Integer})
    S.sales = getattr(m, declare)(f"{S} has {Integer:year} {Float:sales}")
    m.define(S.new(id=1), S.new(id=2))
    return m, S


@needs_engine
def test_facts_write_one_row_per_store_and_year():
    m, S = _stores("Relationship")
    m.define(S.sales(S.lookup(id=1), 2024, 9.5))
    m.define(S.sales(S.lookup(id=1), 2023, 1.0), S.sales(S.lookup(id=2), 2024, 3.0))
    # The same store and year again: the later value replaces the earlier one.
    m.define(S.sales(S.lookup(id=1), 2024, 7.5))
    rows = sorted(m.con.execute("SELECT source_id, year, sales FROM rel_store_sales").fetchall())
    assert rows == [(1, 2023, 1.0), (1, 2024, 7.5), (2, 2024, 3.0)]
    s, value = S.ref(), Float.ref()
    read = m.where(S.sales(s, 2024, value)).select(s.id, value).to_df()
    assert sorted((int(i), v) for i, v in read.itertuples(index=False, name=None)) == [(1, 7.5), (2, 3.0)]


@needs_engine
def test_two_index_roles_and_a_lookup_by_another_field():
    m = tolvin_duckdb.Model()
    S = m.Concept("Store", identify_by={"id": Integer})
    S.code = m.Property(f"{S} has {String:code}")
    S.sales = m.Relationship(f"{S} in {Integer:year} and {Integer:month} has {Float:sales}")
    m.define(S.new(id=1, code="n"), S.new(id=2, code="s"))
    m.define(S.sales(S.lookup(code="s"), 2024, 3, 2.5))
    assert m.con.execute("SELECT source_id, year, month, sales FROM rel_store_sales").fetchall() == [(2, 2024, 3, 2.5)]


@needs_engine
def test_a_lookup_that_finds_no_store_writes_nothing():
    m, S = _stores("Relationship")
    with pytest.raises(ValueError, match=r"Store\.lookup\(id=9\), which matches no Store"):
        m.define(S.sales(S.lookup(id=9), 2024, 1.0))
    assert m.con.execute("SELECT count(*) FROM rel_store_sales").fetchone() == (0,)


@needs_engine
@pytest.mark.parametrize("road", ["define", "define_facts"])
def test_an_indexed_property_is_refused_naming_the_relationship_road(road):
    m, S = _stores("Property")
    with pytest.raises(ValueError, match=r"'sales' was declared with model\.Property.*model\.Relationship\(\.\.\.\)"):
        getattr(m, road)(S.sales(S.lookup(id=1), 2024, 9.5))
    assert m.con.execute("SELECT id, sales FROM store ORDER BY id").fetchall() == [(1, None), (2, None)]


@needs_engine
def test_an_incremental_view_over_the_bridge_follows_the_facts():
    from tolvin_duckdb.fivm import fivm_bulk_load

    m, S = _stores("Relationship")
    m.con.execute(
        "SELECT marlo_create_incremental_view('big', 'SELECT source_id, year FROM rel_store_sales WHERE sales > 5', "
        "'boolean')"
    ).fetchall()
    fivm_bulk_load(m.con, "big", "rel_store_sales")
    m.define(S.sales(S.lookup(id=1), 2024, 9.5), S.sales(S.lookup(id=2), 2024, 1.0))
    # Replacing the values moves store 1 out of the view and store 2 into it.
    m.define(S.sales(S.lookup(id=1), 2024, 2.0), S.sales(S.lookup(id=2), 2024, 8.0))
    assert m.con.execute("SELECT * FROM marlo_fivm_view('big')").fetchall() == [(2, 2024, "true")]
    assert not getattr(m, "fivm_propagation_failures", None)
