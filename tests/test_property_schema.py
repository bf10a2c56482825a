"""Property storage against a real model: columns, foreign keys, weighted bridges, guards."""
from __future__ import annotations

import pandas as pd
import pytest

from tolvin_duckdb import not_, property_schema, relationship_schema
from tolvin_duckdb.model import Model
from tolvin_duckdb.property import ForeignKey
from tolvin_duckdb.relationship import JoinTable
from tolvin_duckdb.types import Float, Integer, String


@pytest.fixture
def model():
    return Model()


def columns(model, table):
    return model.con.execute(
        "SELECT column_name, data_type, is_nullable FROM information_schema.columns "
        "WHERE table_name = ? ORDER BY ordinal_position",
        [table],
    ).fetchall()


def primary_key(model, table):
    rows = model.con.execute(
        "SELECT constraint_column_names FROM duckdb_constraints() "
        "WHERE table_name = ? AND constraint_type = 'PRIMARY KEY'",
        [table],
    ).fetchall()
    return list(rows[0][0]) if rows else None


def catalog(model, kind=None):
    rows = model.con.execute("SELECT kind, scope, name, detail FROM marlo_catalog_entries()").fetchall()
    return {row[1:] for row in rows if kind is None or row[0] == kind}


def test_plain_and_foreign_key_properties_on_concept_and_subtypes(model):
    City = model.Concept("City", identify_by={"code": String})
    Person = model.Concept("Person", identify_by={"id": Integer})
    Employee = model.Concept("Employee", extends=[Person])
    Manager = model.Concept("Manager", extends=[Employee])  # grandchild
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.lives_in = model.Property(f"{Person} lives in {City}")

    for table in ("person", "employee", "manager"):
        cols = {name: sql_type for name, sql_type, _ in columns(model, table)}
        assert cols["age"] == "BIGINT"
        # A key column takes the type of the referenced identity.
        assert cols["lives_in_id"] == "VARCHAR"
    for concept in ("Person", "Employee", "Manager"):
        assert (concept, "age", "age") in catalog(model, "property")
        assert (concept, "lives_in", "City;FK:lives_in_id") in catalog(model, "relationship")
    fks = catalog(model, "foreign_key")
    assert {("person", "lives_in_id", "city.code"), ("employee", "lives_in_id", "city.code")} <= fks
    assert Manager.properties["age"] is Person.properties["age"]
    assert Manager.age.prop_obj is Person.properties["age"]


def test_rebinding_under_the_same_name_skips_storage(model, monkeypatch):
    Person = model.Concept("Person", identify_by={"id": Integer})
    calls = []
    real = property_schema.sync_property_schema
    monkeypatch.setattr(property_schema, "sync_property_schema", lambda p, c: calls.append(c) or real(p, c))
    prop = model.Property(f"{Person} has {Integer:age}")
    model._schema_dirty = False
    Person.age = prop
    assert calls == [Person] and model._schema_dirty is True
    # A changed signature (another column) runs the storage step again.
    prop.column_name = "age_years"
    prop._custom_column_name = True
    Person.age = prop
    assert len(calls) == 2 and ("age_years", "BIGINT", "YES") in columns(model, "person")


def test_foreign_key_column_name_follows_existing_column(model):
    model.con.execute("CREATE TABLE orders (id BIGINT PRIMARY KEY, Placed_By BIGINT)")
    Customer = model.Concept("Customer", identify_by={"id": Integer})
    Order = model.Concept("Order", table_name="orders", identify_by={"id": Integer})
    Order.placed_by = model.Property(f"{Order} placed by {Customer}")
    assert Order.properties["placed_by"].column_name == "placed_by"
    Shipment = model.Concept("Shipment", identify_by={"id": Integer})
    Shipment.placed_by = model.Property(f"{Shipment} placed by {Customer}")
    assert Shipment.properties["placed_by"].column_name == "placed_by_id"
    assert ("Shipment", "placed_by", "Customer;FK:placed_by_id") in catalog(model, "relationship")


def test_property_declared_before_its_target_gets_storage_later(model):
    Order = model.Concept("Order", table_name="orders", identify_by={"id": Integer})
    Order.customer = model.Property(f"{Order} placed by {{Concept:Customer:customer}}")
    assert "customer_id" not in {c for c, *_ in columns(model, "orders")}
    model.Concept("Customer", identify_by={"id": Integer})
    assert ("customer_id", "BIGINT", "YES") in columns(model, "orders")
    assert ("Order", "customer", "Customer;FK:customer_id") in catalog(model, "relationship")


def test_weighted_binary_property_storage(model):
    Port = model.Concept("Port", identify_by={"id": Integer})
    with pytest.raises(ValueError) as err:
        model.Property(f"{Port} to {Port} has {Float:qty}")
    assert str(err.value).startswith(
        "Property 'qty' (source 'Port', target 'Port') is a weighted-binary property (2 concepts "
        "+ 1 value) and needs an explicit mapped_to=JoinTable(table_name, src_key, tgt_key)"
    )
    assert model.con.execute("SELECT count(*) FROM information_schema.tables WHERE table_name LIKE 'rel_%'").fetchone() == (0,)

    Port.ships = model.Property(
        f"{Port} to {Port} on day {Integer:day} slot {Integer:slot} has {Float:weight}",
        mapped_to=JoinTable("shipments", "src", "dst"),
    )
    assert columns(model, "shipments") == [
        ("src", "BIGINT", "NO"), ("dst", "BIGINT", "NO"), ("day", "BIGINT", "NO"),
        ("slot", "BIGINT", "NO"), ("weight", "DOUBLE", "YES"),
    ]
    assert primary_key(model, "shipments") == ["src", "dst", "day", "slot"]
    assert ("Port", "weight", "Port;JT:shipments:src:dst!day,slot#weight") in catalog(model, "relationship")
    assert {("shipments", "src", "port.id"), ("shipments", "dst", "port.id")} <= catalog(model, "foreign_key")

    # A caller's ForeignKey on a weighted property: a key column only, no value column.
    Port.next_qty = model.Property(f"{Port} to {Port} has {Float:next_qty}", mapped_to=ForeignKey("next_port"))
    assert ("next_port", "BIGINT", "YES") in columns(model, "port")
    assert "next_qty" not in {c for c, *_ in columns(model, "port")}


def test_bridge_property_with_qualified_end(model):
    Item = model.Concept("Item")  # abstract: no identity anywhere
    model.Concept("Book", extends=[Item], identify_by={"id": Integer})
    Shelf = model.Concept("Shelf", identify_by={"id": Integer})
    Item.on = model.Property(f"{Item} on {Shelf}", mapped_to=JoinTable("item_shelf", "item", "shelf"))
    assert columns(model, "item_shelf")[:2] == [("item", "VARCHAR", "NO"), ("shelf", "BIGINT", "NO")]
    assert ("Item", "on", "Shelf;JT:item_shelf:item:shelf@q-1") in catalog(model, "relationship")
    fks = {fk for fk in catalog(model, "foreign_key") if fk[0] == "item_shelf"}
    assert fks == {("item_shelf", "shelf", "shelf.id")}


def test_required_property(model):
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.full_name = model.Property(f"{Person} has {String:full_name}", required=True)
    assert ("full_name", "VARCHAR", "NO") in columns(model, "person")

    model.con.execute("INSERT INTO person (id, full_name) VALUES (1, 'Ann')")
    with pytest.raises(ValueError) as err:
        model.Property(f"{Person} has {Integer:age}", required=True)
    message = str(err.value)
    assert message.startswith("person.age was declared required=True, but it could not be made NOT NULL: ")
    assert message.endswith(
        " The usual cause is that the column already contains NULL rows -- declare the property "
        "before loading data, or fix the rows that have no value for it."
    )
    # The rows survive; the new column stays, without the constraint.
    assert model.con.execute("SELECT id, full_name, age FROM person").fetchall() == [(1, "Ann", None)]
    assert ("age", "BIGINT", "YES") in columns(model, "person")
    # The failed run recorded nothing: once the rows are fixed, binding again finishes the job.
    model.con.execute("UPDATE person SET age = 40")
    Person.age = Person.properties["age"]
    assert ("age", "BIGINT", "NO") in columns(model, "person")


def test_optional_property_on_populated_table_keeps_rows(model):
    Person = model.Concept("Person", identify_by={"id": Integer})
    model.con.execute("INSERT INTO person VALUES (1), (2)")
    Person.nick = model.Property(f"{Person} has {String:nick}")
    assert model.con.execute("SELECT id, nick FROM person ORDER BY id").fetchall() == [(1, None), (2, None)]


@pytest.mark.parametrize("column, refused", [("Region", True), ("region_ref", False)])
def test_foreign_key_to_composite_identity(model, column, refused):
    Store = model.Concept("Store", identify_by={"region": String, "code": String})
    Sale = model.Concept("Sale", identify_by={"id": Integer})
    declare = lambda: model.Property(f"{Sale} at {Store}", column_name=column)  # noqa: E731
    if not refused:
        declare()
        assert column in {c for c, *_ in columns(model, "sale")}
        return
    with pytest.raises(ValueError) as err:
        declare()
    assert str(err.value) == (
        "Property 'at' maps to column 'Region', the same name as one of 'Store''s OWN identity "
        "columns -- but 'Store''s identity is composite (['region', 'code']), so a single column "
        "can't express a reference to it. Composite-key foreign key references aren't supported "
        "yet -- reference the target through a separately-named column instead."
    )
    assert "Region" not in {c for c, *_ in columns(model, "sale")}


def test_phantom_identity_column_on_existing_table(model):
    model.con.execute('CREATE TABLE mail ("Date received" DATE PRIMARY KEY, subject VARCHAR)')
    # An identity key of the existing table that has no matching column is refused with a hint.
    with pytest.raises(ValueError) as err:
        model.Concept("Mail", identify_by={"date_received": String})
    assert str(err.value) == (
        "identify_by key 'date_received' on concept 'Mail' has no matching column "
        "'date_received' on the existing table 'mail' -- did you mean 'Date received'?"
    )
    assert [c for c, *_ in columns(model, "mail")] == ["Date received", "subject"]
    # An ordinary new column on the same table is fine.
    Mail = model._concepts["Mail"]
    Mail.size = model.Property(f"{Mail} has {Integer:size}")
    assert "size" in [c for c, *_ in columns(model, "mail")]


def test_concept_without_storage_gets_nothing(model):
    Ghost = model.Concept("Ghost", sync=False)
    model._schema_dirty = False
    Ghost.age = model.Property(f"{Ghost} has {Integer:age}")
    assert Ghost.properties["age"].name == "age"
    assert model._schema_dirty is False
    assert model.con.execute("SELECT count(*) FROM information_schema.tables WHERE table_name = 'ghost'").fetchone() == (0,)


def test_get_pk_column(model):
    A = model.Concept("A")
    B = model.Concept("B", identify_by={"code": String})
    C = model.Concept("C", identify_by={"x": Integer, "y": Integer})
    D = model.Concept("D", extends=[B])
    assert [relationship_schema.pk_column(c) for c in (A, B, C, D, B.ref())] == ["id", "code", "id", "code", "code"]


def _item_box_own(model):
    Item = model.Concept("Item", identify_by={"id": String})
    Box = model.Concept("Box", extends=[Item], identify_by={"code": String})
    Crate = model.Concept("Crate", extends=[Box])  # shares Box's identity
    Own = model.Concept("Own", identify_by={"id": Integer})
    Own.item = model.Property(f"{Own} owns {Item:item}")
    model.define(Item.new(id="k1"), Item.new(id="k2"), Box.new(code="k2"), Crate.new(code="k3"))
    model.define(Own.new(id=2))
    return Item, Box, Crate, Own


# Every road that stores an entity in the reference column; each names a Box (or a Crate, which shares
# Box's keys) whose key text equals an Item's or not.
_SUBTYPE_INTO_REFERENCE = {
    "literal lookup": lambda m, Item, Box, Crate, Own: m.define(
        Own.new(id=1), Own.lookup(id=1).item(Box.lookup(code="k2"))),
    "identity-sharing grandchild": lambda m, Item, Box, Crate, Own: m.define(
        Own.new(id=1), Own.lookup(id=1).item(Crate.lookup(code="k3"))),
    "frame": lambda m, Item, Box, Crate, Own: m.define(
        Own.new(id=1),
        Own.lookup(id=pd.Series([1], name="own")).item(Box.lookup(code=pd.Series(["k2"], name="box")))),
    "inline field": lambda m, Item, Box, Crate, Own: m.define(Own.new(id=1, item=Box.lookup(code="k2"))),
    "rule head": lambda m, Item, Box, Crate, Own: (
        m.define(Own.new(id=1)), m.where(Own.id == 1, Box.code == "k2").define(Own.item(Box))),
}


@pytest.mark.parametrize("road", sorted(_SUBTYPE_INTO_REFERENCE))
def test_reference_to_a_subtype_keyed_on_its_own_is_not_read_as_the_parent_entity(model, road):
    Item, Box, Crate, Own = _item_box_own(model)
    model.define(Own.lookup(id=2).item(Item.lookup(id="k1")))
    with pytest.raises(ValueError, match="'item' keeps Item keys in a reference column.*its own identity"):
        _SUBTYPE_INTO_REFERENCE[road](model, Item, Box, Crate, Own)
    frame = model.where(Own.item == Item).select(Own.id, Item.id).to_df()
    assert sorted(map(tuple, frame.itertuples(index=False, name=None))) == [(2, "k1")]


def test_reference_column_is_not_matched_with_a_subtype_keyed_on_its_own(model):
    # Own 2 holds Item 'k1'; Box 'k1' is another entity, so no Box is owned: the query refuses rather
    # than matching the bare key against Box's.
    Item, Box, Crate, Own = _item_box_own(model)
    model.define(Item.new(id="b"), Own.lookup(id=2).item(Item.lookup(id="k1")))
    queries = {
        "comparison": lambda target: model.where(Own.item == target),
        "call": lambda target: model.where(Own.item(target)),
    }
    for name, where in queries.items():
        for target in (Box, Crate):
            with pytest.raises(Exception, match="reference column .*item_id.* keyed on its own"):
                where(target).select(Own.id).to_df()
        frame = where(Item).select(Own.id, Item.id).to_df()
        assert list(frame.itertuples(index=False, name=None)) == [(2, "k1")], name


def test_reference_to_a_subtype_keyed_on_its_own_is_not_matched_with_the_parent(model):
    # Own 2 holds Box 'k1'; Item 'k1' is another entity, which Own 2 does not own.
    Item, Box, Crate, Own = _item_box_own(model)
    Own.box = model.Property(f"{Own} keeps {Box:box}")
    model.define(Item.new(id="b1"), Box.new(code="b1"), Own.lookup(id=2).box(Box.lookup(code="b1")))
    for where in (lambda: model.where(Own.box == Item), lambda: model.where(Own.box(Item))):
        with pytest.raises(Exception, match="keeps Box keys in its reference column .*box_id.* keyed on its own"):
            where().select(Own.id).to_df()
    frame = model.where(Own.box == Box).select(Own.id, Box.code).to_df()
    assert list(frame.itertuples(index=False, name=None)) == [(2, "b1")]


def _plain(frame) -> list:
    """A frame's rows as tuples, a missing value as None, in a stable order."""
    rows = [tuple(None if pd.isna(v) else v for v in r)
            for r in frame.astype(object).itertuples(index=False, name=None)]
    return sorted(rows, key=repr)


def _links_to_books(model):
    """Books are Items keyed on their own (Book 1 is not Item 1); Tools share Item's keys. `b` and `t` are
    bridges whose ends hold bare Book / Tool keys."""
    Item = model.Concept("Item", identify_by={"iid": Integer})
    Book = model.Concept("Book", extends=[Item], identify_by={"bid": Integer})
    Tool = model.Concept("Tool", extends=[Item])
    Link = model.Concept("Link", identify_by={"lid": Integer})
    Link.a = model.Relationship(f"{Link} starts at {Item:a}")
    Link.b = model.Relationship(f"{Link} reaches {Book:b}")
    Link.t = model.Relationship(f"{Link} uses {Tool:t}")
    Link.copy = model.Relationship(f"{Link} copies {Book:copy}")
    model.define(Item.new(iid=1), Item.new(iid=2), Book.new(bid=1), Book.new(bid=5), Tool.new(iid=1))
    # (lid, a, b): Book 1 has the key text of Item 1, Book 5 that of no Item.
    written = [(1, Item.lookup(iid=2), 1), (2, Book.lookup(bid=1), 5), (3, Item.lookup(iid=1), 1)]
    for lid, a, b in written:
        model.define(Link.new(lid=lid, a=a, b=Book.lookup(bid=b), t=Tool.lookup(iid=1)))
    return Item, Book, Tool, Link


def test_bridge_to_a_subtype_keyed_on_its_own_is_not_matched_with_the_parent(model, capsys):
    # Link 1 reaches Book 1, which is not Item 1: an Item variable on `b` must not answer Item 1.
    Item, Book, Tool, Link = _links_to_books(model)
    roads = {
        "call": lambda y: model.where(Link.a(Item), Link.b(y)).select(Link.lid, y.iid),
        "comparison": lambda y: model.where(Link.b == y).select(Link.lid, y.iid),
    }
    for name, road in roads.items():
        for run in (lambda q: q.to_df(), lambda q: model.con.execute(q.to_sql()).fetchall()):
            with pytest.raises(Exception, match=r"keeps Book keys in its bridge table .* keyed on its own"):
                run(road(Item.ref()))
    # A rule reading `b` through an Item variable is refused too: printed, and every query raises it
    # until the rule is removed.
    y = Item.ref()
    model.where(Link.b(y)).define(Link.a(y))
    read = model.where(Link.a(Item)).select(Link.lid, Item.iid)
    with pytest.raises(ValueError, match=r"refused when it was registered: .*keeps Book keys in its bridge table"):
        read.to_df()
    assert "keeps Book keys in its bridge table" in capsys.readouterr().out
    model.datalog_rules.pop()
    # Link 2 starts at Book 1, an Item keyed on its own: it has no Item key.
    assert _plain(read.to_df()) == sorted([(1, 2), (2, None), (3, 1)], key=repr)


def test_bridge_to_a_subtype_keyed_on_its_own_answers_its_own_variables(model):
    Item, Book, Tool, Link = _links_to_books(model)
    # From the written list: links 1 and 3 start at Items (2 and 1), link 2 at Book 1; b is Book 1, 5, 1.
    reaches = [(1, 1), (2, 5), (3, 1)]
    y = Book.ref()
    call = model.where(Link.b(y)).select(Link.lid, y.bid)
    comparison = model.where(Link.b == y).select(Link.lid, y.bid)
    for query in (call, comparison):
        assert sorted(map(tuple, query.to_df().itertuples(index=False, name=None))) == reaches
        assert sorted(model.con.execute(query.to_sql()).fetchall()) == reaches
    x, y = Item.ref(), Book.ref()
    both = model.where(Link.a(x), Link.b(y)).select(Link.lid, x.iid, y.bid).to_df()
    # Book 1 is an Item (with no Item key): link 2 starts at it.
    assert _plain(both) == sorted([(1, 2, 1), (2, None, 5), (3, 1, 1)], key=repr)
    # `a` is qualified ("Item:2", "Book:1"): called or compared, each variable meets its entities, a Book's
    # among an Item's.
    for concept, key, want in ((Item, "iid", [(1, 2), (2, None), (3, 1)]), (Book, "bid", [(2, 1)])):
        want = sorted(want, key=repr)
        for where in (lambda x: Link.a(x), lambda x: Link.a == x, lambda x: x == Link.a):
            x = concept.ref()
            query = model.where(where(x)).select(Link.lid, getattr(x, key))
            assert _plain(query.to_df()) == want
            assert sorted(model.con.execute(query.to_sql()).fetchall(), key=repr) == want
    # A rule reading `b` through a Book variable keeps deriving.
    y = Book.ref()
    model.where(Link.b(y)).define(Link.copy(y))
    copied = model.where(Link.copy(y)).select(Link.lid, y.bid).to_df()
    assert sorted(map(tuple, copied.itertuples(index=False, name=None))) == reaches
    # Tools share Item's keys: Tool 1 is the entity keyed 1, so an Item variable may read `t`.
    y = Item.ref()
    tools = model.where(Link.t(y)).select(Link.lid, y.iid).to_df()
    assert sorted(map(tuple, tools.itertuples(index=False, name=None))) == [(1, 1), (2, 1), (3, 1)]


# Link -> the entity its qualified end `a` holds, as `_links_to_books` writes them.
_STARTS = {1: ("Item", 2), 2: ("Book", 1), 3: ("Item", 1)}


@pytest.mark.parametrize(
    "concept, key, number, condition, holds",
    [
        ("Item", "iid", 2, lambda link, x: (link.a == x) | (link.lid == 2), lambda lid, hit: hit or lid == 2),
        ("Item", "iid", 1, lambda link, x: (link.lid == 1) | (x == link.a), lambda lid, hit: hit or lid == 1),
        ("Item", "iid", 1, lambda link, x: not_(link.a == x), lambda lid, hit: not hit),
        ("Item", "iid", 2, lambda link, x: link.a != x, lambda lid, hit: not hit),
        ("Book", "bid", 1, lambda link, x: (link.a == x) | (link.lid == 3), lambda lid, hit: hit or lid == 3),
        ("Book", "bid", 1, lambda link, x: not_((link.a == x) | (link.lid == 1)), lambda lid, hit: not (hit or lid == 1)),
    ],
)
def test_qualified_end_compared_under_or_and_not_meets_the_stored_entity(model, concept, key, number, condition,
                                                                       holds):
    Item, Book, _, Link = _links_to_books(model)
    target = {"Item": Item, "Book": Book}[concept]
    want = sorted(lid for lid, end in _STARTS.items() if holds(lid, end == (concept, number)))
    x = target.ref()
    query = model.where(getattr(x, key) == number, condition(Link, x)).select(Link.lid)
    assert sorted(query.to_df()["lid"]) == want
    assert sorted(row[0] for row in model.con.execute(query.to_sql()).fetchall()) == want


def test_reference_column_takes_an_identity_sharing_subtype(model):
    Item = model.Concept("Item", identify_by={"id": String})
    Tool = model.Concept("Tool", extends=[Item])
    Own = model.Concept("Own", identify_by={"id": Integer})
    Own.item = model.Property(f"{Own} owns {Item:item}")
    model.define(Tool.new(id="t1"), Own.new(id=1), Own.lookup(id=1).item(Tool.lookup(id="t1")))
    assert model.con.execute("SELECT id, item_id FROM own").fetchall() == [(1, "t1")]
