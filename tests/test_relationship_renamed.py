"""A declaration renamed by its assignment leaves alone what its reading's name already holds.

`B.y = model.Relationship(f"{B} likes {A:x}")` (or a `Property`) is constructed under the reading's
name "x" and renamed "y" by the assignment. When the concept already has a member "x" with its own
storage, that member, its storage and its rows stay as they were, whatever the construction under "x"
found there.
"""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb import Integer, String
from tolvin_duckdb.compiler.catalog_sync import sync_catalog_to_cpp
from tolvin_duckdb.relationship_bridges import JoinTable


def _tables(model) -> list:
    rows = model.con.execute(
        "SELECT table_name FROM duckdb_tables() WHERE table_name LIKE 'rel%' ORDER BY table_name"
    ).fetchall()
    return [name for (name,) in rows]


def _rows(model, table: str) -> list:
    return sorted(model.con.execute(f'SELECT * FROM "{table}"').fetchall())


def _pairs(model, concept, rel_name: str, target) -> list:
    other = target.ref()
    frame = model.where(getattr(concept, rel_name)(other)).select(concept.id, other.id).to_df()
    return sorted(frame.itertuples(index=False, name=None))


def _links_with_bare_keys_left_populated(model, a, b):
    # Written before A had a subtype with its own identity: the target column stays BIGINT with its
    # row, as DuckDB cannot retype a key column holding rows.
    b.x = model.Relationship(f"{b} knows {a:friend}")
    model.define(a.new(id=1), a.new(id=3), b.new(id=2))
    model.define(b.x(b.lookup(id=2), a.lookup(id=1)))


def _caller_mapped_links_with_bare_keys(model, a, b):
    # Empty, and stated bare by the caller: a bridge whose keys no longer fit the derived form.
    b.x = model.Relationship(
        f"{b} knows {a:friend}",
        mapped_to=JoinTable("rel_b_x_a", "source_id", "target_id", source_qualified=False, target_qualified=False),
    )
    model.define(a.new(id=1), a.new(id=3), b.new(id=2))


@pytest.mark.parametrize(
    "declare_first, first_rows",
    [
        # Was: the second declaration refused ("already holds 1 row(s)").
        (_links_with_bare_keys_left_populated, [(2, 1)]),
        # Was: the first relationship's table dropped, its facts written to the second's table.
        (_caller_mapped_links_with_bare_keys, []),
    ],
    ids=["populated", "empty"],
)
def test_a_relationship_named_like_an_earlier_one_by_its_reading_leaves_it_alone(declare_first, first_rows):
    model = tolvin_duckdb.Model()
    a = model.Concept("A", identify_by={"id": Integer})
    b = model.Concept("B", identify_by={"id": Integer})
    declare_first(model, a, b)
    first = b.properties["x"]
    model.Concept("C", extends=[a], identify_by={"cid": Integer})

    b.y = model.Relationship(f"{b} likes {a:x}")

    assert b.properties["x"] is first and b.properties["y"] is not first
    assert _tables(model) == ["rel_b_x_a", "rel_b_y_a"]
    assert _rows(model, "rel_b_x_a") == first_rows
    model.define(b.y(b.lookup(id=2), a.lookup(id=3)))
    if not first_rows:
        model.define(b.x(b.lookup(id=2), a.lookup(id=1)))
        assert _rows(model, "rel_b_x_a") == [(2, 1)]
    # The second stores "Concept:key" targets: A has a subtype with its own identity.
    assert _rows(model, "rel_b_y_a") == [(2, "A:3")]
    for _resync in range(2):
        assert _pairs(model, b, "y", a) == [(2, 3)]
        assert _pairs(model, b, "x", a) == [(2, 1)]
        sync_catalog_to_cpp(model, force=True)


def test_a_value_relationship_renamed_from_an_earlier_propertys_name_leaves_the_property():
    model = tolvin_duckdb.Model()
    item = model.Concept("Item", identify_by={"id": Integer})
    item.label = model.Property(f"{item} has {String:label}")
    first = item.properties["label"]
    # Was: the rename deleted the member "label", the property's entry among the concept's members.
    item.codes = model.Relationship(f"{item} has code {String:label}")
    assert item.properties["label"] is first and item.properties["codes"] is not first

    model.define(item.new(id=1, label="L"))
    model.define(item.codes(item.lookup(id=1), "C"))
    assert _tables(model) == ["rel_item_codes"]
    assert _rows(model, "item") == [(1, "L")] and _rows(model, "rel_item_codes") == [(1, "C")]
    sync_catalog_to_cpp(model, force=True)
    for member, value in (("label", "L"), ("codes", "C")):
        frame = model.select(item.id, getattr(item, member)).to_df()
        assert list(frame.itertuples(index=False, name=None)) == [(1, value)]


def test_a_property_renamed_from_an_earlier_members_name_leaves_that_member():
    model = tolvin_duckdb.Model()
    a = model.Concept("A", identify_by={"id": Integer})
    b = model.Concept("B", identify_by={"id": Integer})
    b.lbl = model.Property(f"{b} has {String:lbl}")
    b.x = model.Relationship(f"{b} knows {a:friend}")
    earlier = {name: b.properties[name] for name in ("lbl", "x")}
    # Was: "lbl" and "x" answered from the new properties (b.lbl read the column "other").
    b.other = model.Property(f"{b} has other {String:lbl}")
    b.y = model.Property(f"{b} admires {a:x}")
    assert {name: b.properties[name] for name in ("lbl", "x")} == earlier

    model.define(a.new(id=1), a.new(id=3), b.new(id=2, lbl="L", other="O"))
    model.define(b.x(b.lookup(id=2), a.lookup(id=1)), b.y(b.lookup(id=2), a.lookup(id=3)))
    assert model.con.execute("SELECT id, lbl, other, y_id FROM b").fetchall() == [(2, "L", "O", 3)]
    assert _rows(model, "rel_b_x_a") == [(2, 1)]
    sync_catalog_to_cpp(model, force=True)
    values = model.select(b.id, b.lbl, b.other).to_df()
    assert list(values.itertuples(index=False, name=None)) == [(2, "L", "O")]
    assert _pairs(model, b, "x", a) == [(2, 1)] and _pairs(model, b, "y", a) == [(2, 3)]


def test_unfit_keys_under_the_name_of_a_relationship_never_assigned_are_refused_at_the_next_statement():
    model = tolvin_duckdb.Model()
    a = model.Concept("A", identify_by={"id": Integer})
    b = model.Concept("B", identify_by={"id": Integer})
    model.Concept("C", extends=[a], identify_by={"cid": Integer})
    model.con.execute("CREATE TABLE rel_b_x_a (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id))")
    model.con.execute("INSERT INTO rel_b_x_a VALUES (2, 1)")
    model.Relationship(f"{b} likes {a:x}")
    model.Relationship(f"{b} knows {a:y}")
    with pytest.raises(ValueError, match="the bridge table 'rel_b_x_a' already holds 1 row"):
        model.con.execute("SELECT 1")
    # Refused once, the rows left as they were; the other relationship's table is made all the same.
    assert model.con.execute("SELECT 1").fetchall() == [(1,)]
    assert _tables(model) == ["rel_b_x_a", "rel_b_y_a"]
    assert _rows(model, "rel_b_x_a") == [(2, 1)]


def test_a_declaration_renamed_from_an_earlier_members_name_passes_the_checks_of_that_name():
    model = tolvin_duckdb.Model()
    item = model.Concept("Item", identify_by={"id": Integer})
    item.label = model.Relationship(f"{item} is labelled {String:label}")
    item.lbl = model.Property(f"{item} has {String:lbl}")
    item.count = model.Property(f"{item} has count {Integer:num}")
    # Were refused: the bridge table rel_item_label claimed, and 'lbl' declared with the type String.
    item.codes = model.Relationship(f"{item} has code {String:label}")
    item.num = model.Property(f"{item} has number {Integer:lbl}")
    # Left under the reading's name 'num' by the rename above: a declaration of 'num' is not refused by it.
    item.num_text = model.Property(f"{item} has text {String:num}")

    model.define(item.new(id=1, lbl="L", num=3, count=4, num_text="T"))
    model.define(item.label(item.lookup(id=1), "a"), item.codes(item.lookup(id=1), "b"))
    assert _tables(model) == ["rel_item_codes", "rel_item_label"]
    assert _rows(model, "rel_item_label") == [(1, "a")] and _rows(model, "rel_item_codes") == [(1, "b")]
    types = dict(model.con.execute("SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = 'item'")
                 .fetchall())
    assert {k: types[k] for k in ("lbl", "num", "count", "num_text")} == {
        "lbl": "VARCHAR", "num": "BIGINT", "count": "BIGINT", "num_text": "VARCHAR"}
    frame = model.select(item.id, item.lbl, item.num, item.count, item.num_text, item.label, item.codes).to_df()
    assert list(frame.itertuples(index=False, name=None)) == [(1, "L", 3, 4, "T", "a", "b")]


@pytest.mark.parametrize("declare", [
    lambda model, item: model.Property(f"{item} has {Integer:lbl}"),
    lambda model, item: [model.Property(f"{item} has {Integer:lbl}")],
    lambda model, item: model.Relationship(f"{item} has code {String:label}"),
], ids=["property never assigned", "property in a list", "relationship never assigned"])
def test_a_declaration_keeping_a_taken_name_is_still_refused_at_once(declare):
    model = tolvin_duckdb.Model()
    item = model.Concept("Item", identify_by={"id": Integer})
    item.label = model.Relationship(f"{item} is labelled {String:label}")
    item.lbl = model.Property(f"{item} has {String:lbl}")
    with pytest.raises(ValueError, match="already declared with the type String|already claims"):
        declare(model, item)
    with pytest.raises(ValueError, match="already declared with the type String"):
        item.lbl = model.Property(f"{item} has {Integer:lbl}")
    with pytest.raises(ValueError, match="already claims"):
        item.label = model.Relationship(f"{item} has other {String:label}")
