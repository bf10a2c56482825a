"""Fact loads end to end on a real model: literal and DataFrame facts, refusals and rollback."""
from __future__ import annotations

import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb.loader import load_facts
from tolvin_duckdb.types import Integer, String

from tolvin_duckdb.wrapper import DataColumnReference, DataFrameWrapper

HOSTILE_NAME = 'x"); DROP TABLE person; --'
HOSTILE_VALUE = "O'Brien'); DROP TABLE person; --"


@pytest.fixture
def model():
    m = tolvin_duckdb.Model()
    City = m.Concept("City", identify_by={"code": String})
    Person = m.Concept("Person", identify_by={"id": Integer})
    Person.age = m.Property(f"{Person} has {Integer:age}")
    Person.lives_in = m.Property(f"{Person} lives in {City}")
    Person.knows = m.Relationship(f"{Person} knows {Person}")
    Person.nick = m.Relationship(f"{Person} has nick {String:nick}")
    m.City, m.Person = City, Person
    return m


def rows(model, sql):
    return model.con.execute(sql).fetchall()


def snapshot(model):
    return {
        t: rows(model, f'SELECT * FROM "{t}" ORDER BY ALL')
        for (t,) in rows(model, "SELECT table_name FROM duckdb_tables() ORDER BY 1")
    }


def test_literal_facts_write_entities_bridges_and_links(model):
    City, Person = model.City, model.Person
    ann = Person.new(id=1, age=30, nick="ann")
    # The link comes first: entities are written before any link of the same load.
    load_facts(model, [ann.knows(Person.lookup(id=2)), City.new(code="B"), ann, Person.new(id=2, age=None)])
    load_facts(model, [Person.lives_in(Person.lookup(id=1), City.lookup(code="B"))])
    assert rows(model, "SELECT id, age, lives_in_id FROM person ORDER BY id") == [(1, 30, "B"), (2, None, None)]
    assert rows(model, "SELECT * FROM rel_person_nick") == [(1, "ann")]
    assert rows(model, "SELECT * FROM rel_person_knows_person") == [(1, 2)]
    assert model.datalog_dirty is True


def test_lookup_upsert_of_a_plain_property(model):
    Person = model.Person
    load_facts(model, [Person.new(id=1, age=1)])
    load_facts(model, [Person.age(Person.lookup(id=1), 5), Person.age(Person.lookup(id=7), 9)])
    assert rows(model, "SELECT id, age FROM person ORDER BY id") == [(1, 5), (7, 9)]


def test_relationship_call_on_a_non_key_lookup_links_the_found_entity(model):
    Person = model.Person
    load_facts(model, [Person.new(id=1, age=30), Person.new(id=2, age=40)])
    load_facts(model, [Person.knows(Person.lookup(age=30), Person.lookup(id=2))])
    with pytest.raises(ValueError, match=r"its source Person.lookup\(age=99\), which matches no Person row"):
        load_facts(model, [Person.knows(Person.lookup(age=99), Person.lookup(id=2))])
    # The looked-up age is not a key: the link goes to Ann's id, and an unknown age is refused.
    assert rows(model, "SELECT * FROM rel_person_knows_person") == [(1, 2)]


def test_dataframe_load_binds_hostile_names_and_values_as_data(model):
    Person, City = model.Person, model.City
    load_facts(model, [City.new(code="A")])
    df = pd.DataFrame({"id": [1, 2], HOSTILE_NAME: [HOSTILE_VALUE, 'q"uote'], "city": ["A", None]})
    w = DataFrameWrapper(df)
    load_facts(
        model,
        [Person.new(id=w["id"], label=w[HOSTILE_NAME], lives_in=City.lookup(code=w["city"]))],
    )
    assert rows(model, "SELECT id, label, lives_in_id FROM person ORDER BY id") == [
        (1, HOSTILE_VALUE, "A"),
        (2, 'q"uote', None),
    ]


def test_frame_driven_bridge_rows_and_missing_targets(model):
    Person = model.Person
    load_facts(model, [Person.new(id=1)])
    df = pd.DataFrame({"id": [2, 3, 4], "friend": [1, None, 1]})
    w = DataFrameWrapper(df)
    load_facts(model, [Person.new(id=w["id"], knows=w["friend"])])
    assert rows(model, "SELECT * FROM rel_person_knows_person ORDER BY ALL") == [(2, 1), (4, 1)]

    bad = DataFrameWrapper(pd.DataFrame({"id": [5], "friend": [99]}))
    before = snapshot(model)
    with pytest.raises(ValueError, match=r"contains value\(s\) matching no Person row: 99"):
        load_facts(model, [Person.new(id=bad["id"], knows=bad["friend"])])
    assert snapshot(model) == before


@pytest.mark.parametrize(
    "facts, error, message",
    [
        # A field naming a column the driving frame lacks, spelled as SQL.
        (lambda m, w, w2: [m.Person.new(id=w["id"], age=DataColumnReference(w, "age + 1"))], ValueError, "does not have"),
        # Columns of two frames in one concept's load.
        (lambda m, w, w2: [m.Person.new(id=w["id"], age=w2["age"])], ValueError, "two different DataFrames"),
        # A value of the wrong type for its column: refused by its field and values, earlier facts roll back.
        (lambda m, w, w2: [m.City.new(code="Z"), m.Person.new(id=w["id"], age=w["word"])], ValueError,
         r"sets 'age', an Integer, to 'x', 'y' \(the frame's column 'word'\)"),
        # The same identity key twice in one frame.
        (lambda m, w, w2: [m.Person.new(id=w["dup"], age=w["age"])], ValueError, "identity key id = 7 twice with different values of .age."),
        # An inline link to an entity that does not exist.
        (lambda m, w, w2: [m.Person.new(id=9, knows=m.Person.lookup(id=404))], ValueError, "matches no row"),
        # Only a bridge field comes from the frame: no identity column to key its rows by.
        (lambda m, w, w2: [m.Person.new(id=3, knows=w["id"])], ValueError, "'knows'"),
    ],
)
def test_bad_input_is_refused_and_leaves_tables_as_they_were(model, facts, error, message):
    load_facts(model, [model.Person.new(id=1, age=10), model.City.new(code="A")])
    df = pd.DataFrame({"id": [5, 6], "age": [1, 2], "word": ["x", "y"], "dup": [7, 7]})
    other = pd.DataFrame({"age": [3, 4]})
    before = snapshot(model)
    with pytest.raises(error, match=message):
        load_facts(model, facts(model, DataFrameWrapper(df), DataFrameWrapper(other)))
    assert snapshot(model) == before


def test_keys_already_present_are_skipped(model):
    Person = model.Person
    load_facts(model, [Person.new(id=1, age=10)])
    w = DataFrameWrapper(pd.DataFrame({"id": [1, 2], "age": [99, 20]}))
    load_facts(model, [Person.new(id=w["id"], age=w["age"])])
    assert rows(model, "SELECT id, age FROM person ORDER BY id") == [(1, 10), (2, 20)]


def test_concept_without_identity_shares_one_generated_id_with_its_bridge_rows():
    m = tolvin_duckdb.Model()
    Tag = m.Concept("Tag")
    Tag.alias = m.Relationship(f"{Tag} has alias {String:alias}")
    load_facts(m, [Tag.new(label="a", alias="x"), Tag.new(label="b", alias="y")])
    joined = rows(m, "SELECT t.label, r.alias FROM tag t JOIN rel_tag_alias r ON r.source_id = t.id ORDER BY 1")
    assert joined == [("a", "x"), ("b", "y")]


def test_single_link_into_a_qualified_bridge_stores_the_qualified_key():
    m = tolvin_duckdb.Model()
    Item = m.Concept("Item")
    Book = m.Concept("Book", identify_by={"isbn": Integer}, extends=[Item])
    Shelf = m.Concept("Shelf", identify_by={"sid": Integer})
    Item.on = m.Relationship(f"{Item} on {Shelf}")
    book = Book.new(isbn=7)
    load_facts(m, [Shelf.new(sid=1), book, book.on(Shelf.lookup(sid=1))])
    # The subtype's end holds "Book:7", the form every reader of this bridge matches.
    assert rows(m, "SELECT * FROM rel_item_on_shelf") == [("Book:7", 1)]


def test_equal_keys_of_two_subtypes_are_two_rows_of_a_qualified_bridge():
    # Two inline links of one load whose ends differ only by their concept: "Book:7" and "Magazine:7".
    m = tolvin_duckdb.Model()
    Item = m.Concept("Item")
    Book = m.Concept("Book", identify_by={"isbn": Integer}, extends=[Item])
    Magazine = m.Concept("Magazine", identify_by={"issn": Integer}, extends=[Item])
    Shelf = m.Concept("Shelf", identify_by={"sid": Integer})
    Item.on = m.Relationship(f"{Item} on {Shelf}")
    load_facts(m, [Shelf.new(sid=1)])
    load_facts(m, [Book.new(isbn=7, on=Shelf.lookup(sid=1)), Magazine.new(issn=7, on=Shelf.lookup(sid=1))])
    assert rows(m, "SELECT * FROM rel_item_on_shelf ORDER BY 1") == [("Book:7", 1), ("Magazine:7", 1)]


def test_a_load_inside_the_callers_transaction_joins_it(model):
    # A refused BEGIN would abort the caller's transaction and lose its writes.
    model.con.execute("BEGIN TRANSACTION")
    model.con.execute("INSERT INTO city (code) VALUES ('A')")
    load_facts(model, [model.Person.new(id=1, age=10)])
    model.con.execute("COMMIT")
    assert rows(model, "SELECT code FROM city") == [("A",)]
    assert rows(model, "SELECT id, age FROM person") == [(1, 10)]
    # ... and the caller's rollback takes the load with it.
    model.con.execute("BEGIN TRANSACTION")
    load_facts(model, [model.Person.new(id=2, age=20)])
    model.con.execute("ROLLBACK")
    assert rows(model, "SELECT id FROM person") == [(1,)]


def test_numpy_datetimes_in_a_lookup_fact_are_written_as_their_literals_are():
    # A datetime64 value or key matched no road and the fact wrote nothing, without a word.
    import datetime as dt

    import numpy as np

    from tolvin_duckdb.types import Date, DateTime

    m = tolvin_duckdb.Model()
    Day = m.Concept("Day", identify_by={"day": Date})
    Day.start = m.Property(f"{Day} starts at {DateTime:start}")
    Day.note = m.Property(f"{Day} has {String:note}")
    m.define(Day.new(day=dt.date(2024, 1, 2)))
    m.define(
        Day.start(Day.lookup(day=dt.date(2024, 1, 2)), np.datetime64("2024-01-02T03:04:05.123456789")),
        Day.note(Day.lookup(day=np.datetime64("2024-01-02")), "found by a datetime64 key"),
    )
    assert rows(m, "SELECT day, start, note FROM day") == [
        (dt.date(2024, 1, 2), dt.datetime(2024, 1, 2, 3, 4, 5, 123456), "found by a datetime64 key")
    ]


def test_a_value_given_to_a_value_relationship_by_lookup_is_linked(model):
    # Such a fact found no road and wrote nothing, without a word; new(..., nick=...) always linked.
    Person = model.Person
    model.define(Person.new(id=1), Person.new(id=2))
    model.define(
        Person.nick(Person.lookup(id=1), "ann"),
        Person.nick(Person.lookup(id=1), "annie"),
        Person.nick(Person.lookup(id=1), "ann"),
        Person.nick(Person.lookup(id=2), None),
    )
    # A lookup finding no Person is refused, nothing of its define written.
    with pytest.raises(ValueError, match=r"Person\.lookup\(id=9\), which matches no Person row"):
        model.define(Person.nick(Person.lookup(id=2), "bo"), Person.nick(Person.lookup(id=9), "nobody"))
    assert rows(model, "SELECT source_id, nick FROM rel_person_nick ORDER BY ALL") == [(1, "ann"), (1, "annie")]
    nick = String.ref()
    found = model.where(Person.nick(Person, nick)).select(Person.id, nick).to_df()
    assert sorted(found.itertuples(index=False, name=None)) == [(1, "ann"), (1, "annie")]


def test_an_end_given_as_new_is_created_with_the_link(model):
    City, Person = model.City, model.Person
    model.define(Person.new(id=1), City.new(code="B"))
    model.define(
        # A new source on a property and on a relationship, and a new target on each.
        Person.lives_in(Person.new(id=9, age=40), City.lookup(code="B")),
        Person.lives_in(Person.lookup(id=1), City.new(code="C")),
        Person.knows(Person.new(id=8), Person.lookup(id=1)),
        Person.knows(Person.lookup(id=1), Person.new(id=7)),
    )
    assert rows(model, "SELECT id, age, lives_in_id FROM person ORDER BY id") == [
        (1, None, "C"), (7, None, None), (8, None, None), (9, 40, "B"),
    ]
    assert rows(model, "SELECT code FROM city ORDER BY ALL") == [("B",), ("C",)]
    assert rows(model, "SELECT * FROM rel_person_knows_person ORDER BY ALL") == [(1, 7), (8, 1)]
    known = model.where(Person.knows(Person, Person.ref("friend"))).select(Person.id).to_df()
    assert sorted(known["id"]) == [1, 8]


# Person 7 given by a top-level new() and as the new() end of a link with another field, in either order.
_ONE_ENTITY_TWICE = {
    "end after": lambda P, C: [P.new(id=7, age=40), P.knows(P.new(id=7, lives_in=C.lookup(code="B")), P.lookup(id=1))],
    "end before": lambda P, C: [P.knows(P.new(id=7, lives_in=C.lookup(code="B")), P.lookup(id=1)), P.new(id=7, age=40)],
    "two ends": lambda P, C: [P.knows(P.new(id=7, age=40), P.lookup(id=1)),
                              P.knows(P.lookup(id=1), P.new(id=7, lives_in=C.lookup(code="B")))],
}


@pytest.mark.parametrize("order", sorted(_ONE_ENTITY_TWICE))
def test_a_new_end_with_more_fields_than_another_new_of_its_entity_is_one_entity(model, order):
    City, Person = model.City, model.Person
    model.define(Person.new(id=1), City.new(code="B"))
    model.define(*_ONE_ENTITY_TWICE[order](Person, City))
    assert rows(model, "SELECT id, age, lives_in_id FROM person ORDER BY id") == [(1, None, None), (7, 40, "B")]
    links = [(1, 7), (7, 1)] if order == "two ends" else [(7, 1)]
    assert rows(model, "SELECT * FROM rel_person_knows_person ORDER BY ALL") == links
    # Fields that disagree still name two different entities under one key.
    with pytest.raises(ValueError, match="identity key id = 8 twice with different values"):
        model.define(Person.new(id=8, age=40), Person.knows(Person.new(id=8, age=41), Person.lookup(id=1)))
    assert rows(model, "SELECT count(*) FROM person") == [(2,)]


def test_a_property_asserted_on_a_new_entity_creates_it_with_the_value(model):
    City, Person = model.City, model.Person
    model.define(City.new(code="B"))
    model.define(Person.new(id=9).lives_in(City.lookup(code="B")))
    model.define(Person.new(id=8).age(30))
    assert rows(model, "SELECT id, age, lives_in_id FROM person ORDER BY id") == [(8, 30, None), (9, None, "B")]
