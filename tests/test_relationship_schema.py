"""Relationship storage against a real model: bridges, value bridges, flags, foreign keys."""
from __future__ import annotations

import pytest

from tolvin_duckdb.model import Model
from tolvin_duckdb.property import ForeignKey
from tolvin_duckdb.relationship import Relationship
from tolvin_duckdb.types import Float, Integer, String

from test_property_schema import catalog, columns, primary_key


@pytest.fixture
def model():
    return Model()


def tables(model):
    return {r[0] for r in model.con.execute("SELECT table_name FROM information_schema.tables").fetchall()}


def test_storage_of_each_relationship_kind(model):
    Person = model.Concept("Person", identify_by={"id": Integer})
    City = model.Concept("City", identify_by={"code": String})
    Team = model.Concept("Team", identify_by={"id": Integer})
    Person.visitedBy = model.Relationship(f"{Person} visited {City:visitedBy}")
    Person.met = model.Relationship(f"{Person} met {Person} at {City:met}")
    Person.email = model.Relationship(f"{Person} has email {String:email}")
    Person.rates = model.Relationship(f"{Person} rates {City} on day {Integer:day} with {Float:score}")
    Team.member = Relationship(model, f"{Team} has {Person:member}", mapped_to=ForeignKey("team_id"))
    Person.club = Relationship(model, f"{Person} plays for {Team:club}", mapped_to=ForeignKey("club_id"), fk_on_source=True)

    # Auto-named bridge: owner and target tables lower-cased, the name as written.
    assert columns(model, "rel_person_visitedBy_city") == [("source_id", "BIGINT", "NO"), ("target_id", "VARCHAR", "NO")]
    assert primary_key(model, "rel_person_visitedBy_city") == ["source_id", "target_id"]
    # Three concepts: the middle one in field_1, part of the key.
    assert [c for c, *_ in columns(model, "rel_person_met_city")] == ["source_id", "field_1", "target_id"]
    assert primary_key(model, "rel_person_met_city") == ["source_id", "field_1", "target_id"]
    # Value bridge: the set of values per entity.
    assert columns(model, "rel_person_email") == [("source_id", "BIGINT", "NO"), ("email", "VARCHAR", "NO")]
    assert primary_key(model, "rel_person_email") == ["source_id", "email"]
    # Weighted: index columns before the value, in the key; the value out of it.
    assert [c for c, *_ in columns(model, "rel_person_rates_city")] == ["source_id", "target_id", "day", "score"]
    assert primary_key(model, "rel_person_rates_city") == ["source_id", "target_id", "day"]
    # Foreign keys: on the target table by default, on the source with fk_on_source.
    assert ("team_id", "BIGINT", "YES") in columns(model, "person")
    assert ("club_id", "BIGINT", "YES") in columns(model, "person")

    rels = catalog(model, "relationship")
    assert {
        ("Person", "visitedBy", "City;JT:rel_person_visitedBy_city:source_id:target_id"),
        ("Person", "met", "City;JT:rel_person_met_city:source_id:target_id"),
        ("Person", "email", ";JV:rel_person_email:source_id:email"),
        ("Person", "rates", "City;JT:rel_person_rates_city:source_id:target_id!day#score"),
        ("Team", "member", "Person;FKT:team_id"),
        ("Person", "club", "Team;FK:club_id"),
    } <= rels
    fks = catalog(model, "foreign_key")
    assert {
        ("rel_person_visitedBy_city", "source_id", "person.id"),
        ("rel_person_visitedBy_city", "target_id", "city.code"),
        ("person", "team_id", "team.id"),
        ("person", "club_id", "team.id"),
    } <= fks


def test_foreign_key_to_self_registers_fk_prefix(model):
    Employee = model.Concept("Employee", identify_by={"id": Integer})
    Employee.manager = Relationship(model, f"{Employee} reports to {Employee:manager}", mapped_to=ForeignKey("manager_id"))
    Intern = model.Concept("Intern", extends=[Employee])
    Employee.properties["manager"]._sync_schema(Intern)
    rels = catalog(model, "relationship")
    assert ("Employee", "manager", "Employee;FK:manager_id") in rels
    assert ("Intern", "manager", "Employee;FKT:manager_id") in rels


def test_flag_column_on_populated_tables(model):
    Person = model.Concept("Person", identify_by={"id": Integer})
    Student = model.Concept("Student", extends=[Person])
    model.con.execute("INSERT INTO person VALUES (1), (2)")
    model.con.execute("INSERT INTO student VALUES (3)")
    model.con.execute("ALTER TABLE student ADD COLUMN active BOOLEAN")
    model.con.execute("UPDATE student SET active = true")
    Person.active = model.Relationship(f"{Person} is active")
    assert model.con.execute("SELECT id, active FROM person ORDER BY id").fetchall() == [(1, False), (2, False)]
    # A concept that already has the column is left alone.
    assert model.con.execute("SELECT id, active FROM student").fetchall() == [(3, True)]
    assert Student.properties["active"] is Person.properties["active"]
    model.con.execute("INSERT INTO person (id) VALUES (4)")  # new rows take the default too
    assert model.con.execute("SELECT active FROM person WHERE id = 4").fetchone() == (False,)


def test_subtype_bridges_follow_source_qualification(model):
    Person = model.Concept("Person", identify_by={"id": Integer})
    City = model.Concept("City", identify_by={"id": Integer})
    Person.lives = model.Relationship(f"{Person} lives in {City:lives}")
    Student = model.Concept("Student", extends=[Person])  # inherits the identity: bare source
    rel = Person.properties["lives"]
    assert rel.bridge_for("Student").table_name == "rel_student_lives_city"
    assert rel.mapped_to.table_name == "rel_person_lives_city"
    assert rel.bridge_for() is rel.mapped_to
    assert ("Student", "lives", "City;JT:rel_student_lives_city:source_id:target_id") in catalog(model, "relationship")

    Item = model.Concept("Item")  # abstract: qualified once it has a subtype
    model.Concept("Book", extends=[Item], identify_by={"isbn": String})
    Item.shelf = model.Relationship(f"{Item} on {City:shelf}")
    Dvd = model.Concept("Dvd", extends=[Item], identify_by={"code": String})
    shelf = Item.properties["shelf"]
    assert shelf.bridge_for("Dvd").table_name == shelf.bridge_for("Item").table_name == "rel_item_shelf_city"
    assert columns(model, "rel_item_shelf_city")[0] == ("source_id", "VARCHAR", "NO")
    assert ("Dvd", "shelf", "City;JT:rel_item_shelf_city:source_id:target_id@q-") in catalog(model, "relationship")
    assert Dvd.shelf.prop_obj is shelf


def test_realign_empty_bridge_and_refuse_populated_one(model):
    Item = model.Concept("Item", identify_by={"id": Integer})
    model.Concept("Plain", extends=[Item])  # inherits: still bare
    Tag = model.Concept("Tag", identify_by={"id": Integer})
    Item.tag = model.Relationship(f"{Item} has {Tag:tag}")
    assert columns(model, "rel_item_tag_tag")[0] == ("source_id", "BIGINT", "NO")

    model.Concept("Book", extends=[Item], identify_by={"isbn": String})
    Item.properties["tag"]._sync_schema(Item)  # empty: rebuilt with a text key
    assert columns(model, "rel_item_tag_tag")[0] == ("source_id", "VARCHAR", "NO")
    assert Item.properties["tag"].mapped_to.source_qualified is True

    Item.link = model.Relationship(f"{Item} links {Tag:link}")  # qualified from the start
    Other = model.Concept("Other", identify_by={"id": Integer})
    model.Concept("Sub", extends=[Other])
    Other.tag2 = model.Relationship(f"{Other} has {Tag:tag2}")
    model.con.execute("INSERT INTO rel_other_tag2_tag VALUES (1, 1), (2, 1), (3, 1)")
    # Declaring the subtype syncs the relationship for it, which must change the key format.
    with pytest.raises(ValueError) as err:
        model.Concept("Sub2", extends=[Other], identify_by={"code": String})
    assert str(err.value).startswith(
        "marlo: the bridge table 'rel_other_tag2_tag' already holds 3 row(s) with source_id BIGINT, "
        "but source_id VARCHAR is now required -- declaring a subtype of 'Other' after this "
        "relationship changed its key format to the hierarchy-global \"<Concept>:<pk>\""
    )
    assert model.con.execute("SELECT count(*) FROM rel_other_tag2_tag").fetchone() == (3,)


def test_text_keyed_links_survive_a_later_subtype_with_its_own_identity(model):
    # A text key needs no new column type when the source end turns hierarchy-global, so nothing refuses the
    # change; the links stored before it must still be found, through the declaring concept, a subtype that
    # shared its bridge, and the new one.
    Person = model.Concept("Person", identify_by={"id": String})
    Student = model.Concept("Student", extends=[Person])
    Tag = model.Concept("Tag", identify_by={"id": Integer})
    Person.tag = model.Relationship(f"{Person} tagged {Tag:tag}")
    model.define(Person.new(id="p1"), Person.new(id="p2"), Student.new(id="s1"), Tag.new(id=1), Tag.new(id=2))
    model.define(Person.tag(Person.lookup(id="p1"), Tag.lookup(id=2)))
    model.define(Person.tag(Person.lookup(id="p2"), Tag.lookup(id=1)))
    model.define(Student.tag(Student.lookup(id="s1"), Tag.lookup(id=1)))

    Book = model.Concept("Book", extends=[Person], identify_by={"isbn": String})
    model.define(Book.new(isbn="b1"))
    model.define(Book.tag(Book.lookup(isbn="b1"), Tag.lookup(id=2)))

    def links(source, key):
        frame = model.where(source.tag(Tag)).select(key, Tag.id).to_df()
        return sorted((tuple(None if v != v else v for v in r) for r in frame.itertuples(index=False, name=None)),
                      key=repr)

    # A student and a book are persons; a book (keyed on its own) has no person key.
    assert links(Person, Person.id) == [("p1", 2), ("p2", 1), ("s1", 1), (None, 2)]
    assert links(Student, Student.id) == [("s1", 1)]
    assert links(Book, Book.isbn) == [("b1", 2)]


@pytest.mark.parametrize("subtype_first", [True, False])
# "id": Box's own key column has the parent's name, yet numbers other entities.
@pytest.mark.parametrize("box_key", ["code", "id"])
def test_a_subtype_key_that_equals_a_parent_key_names_only_its_own_entity(model, subtype_first, box_key):
    # Box keys its entities on its own, so Box 'k2' and Item 'k2' are two entities; a link to one is not a
    # link to the other, whichever was declared first. Crate shares Box's identity, so the same holds for it.
    Item = model.Concept("Item", identify_by={"id": String})
    Tag = model.Concept("Tag", identify_by={"id": Integer})
    if subtype_first:
        Box = model.Concept("Box", extends=[Item], identify_by={box_key: String})
    Tag.item = model.Relationship(f"{Tag} marks {Item:item}")
    if not subtype_first:
        Box = model.Concept("Box", extends=[Item], identify_by={box_key: String})
    Crate = model.Concept("Crate", extends=[Box])
    model.define(Item.new(id="k1"), Item.new(id="k2"), Box.new(**{box_key: "b1"}), Box.new(**{box_key: "k2"}))
    model.define(Crate.new(**{box_key: "k1"}))
    model.define(Tag.new(id=1), Tag.new(id=2), Tag.new(id=3), Tag.new(id=4))
    model.define(Tag.item(Tag.lookup(id=1), Box.lookup(**{box_key: "b1"})))
    model.define(Tag.item(Tag.lookup(id=2), Item.lookup(id="k1")))
    model.define(Tag.item(Tag.lookup(id=3), Box.lookup(**{box_key: "k2"})))
    model.define(Tag.item(Tag.lookup(id=4), Crate.lookup(**{box_key: "k1"})))

    def links(target):
        frame = model.where(Tag.item(target)).select(Tag.id, getattr(target, "id" if target is Item else box_key))
        return sorted(tuple(None if v != v else v for v in r)
                      for r in frame.to_df().itertuples(index=False, name=None))

    # Boxes and crates are items with no Item key; crates are boxes.
    assert links(Item) == [(1, None), (2, "k1"), (3, None), (4, None)]
    assert links(Box) == [(1, "b1"), (3, "k2"), (4, "k1")]
    assert links(Crate) == [(4, "k1")]


def test_a_later_subtype_leaves_a_populated_integer_target_end_as_it_is(model):
    # The target column cannot hold "Concept:key" and DuckDB cannot retype it under its rows: the subtype is
    # declared and the stored links keep answering, in the bare form.
    Item = model.Concept("Item", identify_by={"id": Integer})
    Tag = model.Concept("Tag", identify_by={"id": Integer})
    Tag.item = model.Relationship(f"{Tag} marks {Item:item}")
    model.define(Item.new(id=1), Tag.new(id=1))
    model.define(Tag.item(Tag.lookup(id=1), Item.lookup(id=1)))
    model.Concept("Box", extends=[Item], identify_by={"code": Integer})
    assert columns(model, "rel_tag_item_item")[1] == ("target_id", "BIGINT", "NO")
    frame = model.where(Tag.item(Item)).select(Tag.id, Item.id).to_df()
    assert sorted(map(tuple, frame.itertuples(index=False, name=None))) == [(1, 1)]


def test_rename_copy_into_qualified_bridge_keeps_rows_joinable(model, capsys):
    Item = model.Concept("Item", identify_by={"id": Integer})
    Shelf = model.Concept("Shelf", identify_by={"id": Integer})
    Item.on = model.Relationship(f"{Item} on {Shelf:on}")
    Book = model.Concept("Book", extends=[Item])  # inherits the identity: a bridge of its own
    rel = Item.properties["on"]
    assert rel.bridge_for("Book").table_name == "rel_book_on_shelf"
    model.con.execute("INSERT INTO shelf VALUES (10)")
    model.con.execute("INSERT INTO book VALUES (1)")
    model.con.execute("INSERT INTO rel_book_on_shelf VALUES (1, 10)")

    # A subtype with its own identity makes Item's source end hierarchy-global.
    model.Concept("Magazine", extends=[Item], identify_by={"issue": String})
    rel._sync_schema(Item)
    rel._sync_schema(Book)
    assert rel.bridge_for("Book").table_name == "rel_item_on_shelf"
    assert model.con.execute("SELECT * FROM rel_item_on_shelf").fetchall() == [("Book:1", 10)]
    # Read back the way every reader joins a qualified end.
    joined = model.con.execute(
        "SELECT b.id, s.id FROM book b JOIN rel_item_on_shelf r ON r.source_id = concat('Book:', b.id) "
        "JOIN shelf s ON s.id = r.target_id"
    ).fetchall()
    assert joined == [(1, 10)]
    book, shelf = Book.ref(), Shelf.ref()
    assert model.where(Book.on(book, shelf)).select(book.id, shelf.id).to_df().values.tolist() == [[1, 10]]
    assert "rel_book_on_shelf" in tables(model)  # the earlier table stays
    assert "WARNING" not in capsys.readouterr().out


def test_rename_copy_names_each_target_level_when_target_format_changes(model, capsys):
    Item = model.Concept("Item", identify_by={"id": Integer})
    Shelf = model.Concept("Shelf", identify_by={"id": Integer})
    model.Concept("Box", extends=[Shelf])
    Item.on = model.Relationship(f"{Item} on {Shelf:on}")
    Book = model.Concept("Book", extends=[Item])
    rel = Item.properties["on"]
    model.con.execute("INSERT INTO shelf VALUES (10)")
    model.con.execute("INSERT INTO box VALUES (11)")
    model.con.execute("INSERT INTO rel_book_on_shelf VALUES (1, 10), (2, 11), (3, 99)")
    model.Concept("Magazine", extends=[Item], identify_by={"issue": String})
    model.Concept("Crate", extends=[Shelf], identify_by={"tag": String})
    rel._sync_schema(Item)
    rel._sync_schema(Book)
    # Both ends now name their concept; a target key no table holds stays as it was.
    rows = model.con.execute("SELECT * FROM rel_item_on_shelf").fetchall()
    assert sorted(rows) == [("Book:1", "Shelf:10"), ("Book:2", "Box:11"), ("Book:3", "99")]
    assert "WARNING" not in capsys.readouterr().out
    assert model.con.execute("SELECT count(*) FROM rel_book_on_shelf").fetchone() == (3,)


def test_value_bridge_rename_moves_rows_and_retires_old_member(model):
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.email = model.Relationship(f"{Person} has email {String:email}")
    rel = Person.properties["email"]
    model.con.execute("INSERT INTO rel_person_email VALUES (1, 'a@x'), (1, 'b@x')")
    rel.bind_name(Person, "mail")
    assert "rel_person_email" not in tables(model)
    assert model.con.execute("SELECT * FROM rel_person_mail ORDER BY 2").fetchall() == [(1, "a@x"), (1, "b@x")]
    assert "email" not in Person.properties and "email" not in vars(Person)
    assert rel.primitive_bridge_mapping() == "JV:rel_person_mail:source_id:mail"


def test_value_bridge_rename_keeps_both_tables_when_copy_fails(model):
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.email = model.Relationship(f"{Person} has email {String:email}")
    model.con.execute("ALTER TABLE rel_person_email ADD COLUMN note VARCHAR")
    model.con.execute("INSERT INTO rel_person_email VALUES (1, 'a@x', 'n')")
    Person.properties["email"].bind_name(Person, "mail")
    assert {"rel_person_email", "rel_person_mail"} <= tables(model)
    assert model.con.execute("SELECT count(*) FROM rel_person_email").fetchone() == (1,)
    assert Person.properties["mail"].mapped_to.table_name == "rel_person_mail"


def test_value_bridges_per_subtype_and_refusals(model):
    Product = model.Concept("Product", table_name="Product", identify_by={"id": Integer})
    Product.allowedIn = model.Relationship(f"{Product} is allowed in {String:allowedIn}")
    Gadget = model.Concept("Gadget", extends=[Product])
    rel = Product.properties["allowedIn"]
    assert rel.primitive_bridge_mapping() == "JV:rel_product_allowedin:source_id:allowedIn"
    assert rel.primitive_bridge_mapping("Gadget") == "JV:rel_gadget_allowedin:source_id:allowedIn"
    assert rel.primitive_bridge_mapping("Nobody") is None
    assert ("Gadget", "allowedIn", ";JV:rel_gadget_allowedin:source_id:allowedIn") in catalog(model, "relationship")
    assert rel.mapped_to.table_name == "rel_product_allowedin"

    Sensor = model.Concept("Sensor", identify_by={"id": Integer})
    Sensor.level = model.Relationship(f"{Sensor} at {Integer:ts} kind {String:kind} reads {Float:level}")
    assert primary_key(model, "rel_sensor_level") == ["source_id", "ts", "kind"]
    assert Sensor.properties["level"].primitive_bridge_mapping() == "JV:rel_sensor_level:source_id:level!ts,kind"

    with pytest.raises(ValueError) as err:
        Relationship(model, f"{Product} also allowed in {String:AllowedIn}")
    assert str(err.value).startswith(
        "Relationship 'AllowedIn' on 'Product' would reuse the auto-named bridge table "
        "'rel_product_allowedin', which another relationship already claims."
    )
    Pair = model.Concept("Pair", identify_by={"a": Integer, "b": Integer})
    with pytest.raises(ValueError, match="has a composite primary key \\('a', 'b'\\)"):
        Pair.note = model.Relationship(f"{Pair} has {String:note}")
    with pytest.raises(ValueError, match="declares an index role 'source_ID'"):
        model.Relationship(f"{Sensor} at {Integer:source_ID} reads {Float:temp}")


def test_relationship_waits_for_target_and_source(model):
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.owns = model.Relationship(f"{Person} owns {{Concept:Car:owns}}")
    assert not {t for t in tables(model) if t.startswith("rel_")}
    rel = Person.properties["owns"]
    model.Concept("Car", identify_by={"vin": String})
    rel._sync_schema(Person)
    assert columns(model, "rel_person_owns_car")[1] == ("target_id", "VARCHAR", "NO")
