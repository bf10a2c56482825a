"""Concept tables, their identity columns and their rows in the engine's catalog, on a real database."""
from __future__ import annotations

import warnings

import pytest

from tolvin_duckdb import Date, Float, Integer, Model, Number, String
from tolvin_duckdb.concept_schema import _resolve_concept_identity_sql_type, _type_family
from tolvin_duckdb.proxy import ConnectionProxy
from tolvin_duckdb.types import Type


def _escaped(column):
    return '"system".main.regexp_replace(CAST("' + column + "\" AS VARCHAR), '([\\\\_])', '\\\\\\1', 'g')"


# The functions are named with their catalog, so that DuckDB can replay a later change of the table's
# columns from its log.
ORDER_DDL = (
    'CREATE TABLE IF NOT EXISTS "order" ("region" VARCHAR, "num" BIGINT, "id" VARCHAR GENERATED '
    "ALWAYS AS (\"system\".main.concat_ws('_', " + _escaped("region") + ", " + _escaped("num") + ")), PRIMARY KEY "
    '("region", "num"));'
)


@pytest.fixture
def model():
    return Model()


@pytest.fixture
def statements(monkeypatch):
    """Every statement text the proxy runs, in order."""
    seen: list[str] = []
    original = ConnectionProxy.execute

    def recording(self, query, *args, **kwargs):
        seen.append(query)
        return original(self, query, *args, **kwargs)

    monkeypatch.setattr(ConnectionProxy, "execute", recording)
    return seen


def catalog(model, kind="concept"):
    return model.con.execute(
        "SELECT scope, name, detail FROM marlo_catalog_entries() WHERE kind = ? ORDER BY ALL", [kind]
    ).fetchall()


def columns(model, table):
    return model.con.execute(
        "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index",
        [table],
    ).fetchall()


def primary_key(model, table):
    row = model.con.execute(
        "SELECT constraint_column_names FROM duckdb_constraints() "
        "WHERE table_name = ? AND constraint_type = 'PRIMARY KEY'",
        [table],
    ).fetchone()
    return None if row is None else list(row[0])


def test_composite_identity_issues_the_exact_create_statement(model, statements):
    model.Concept("Order", identify_by={"region": String, "num": Integer})
    creates = [s for s in statements if s.startswith("CREATE TABLE")]
    assert creates == [ORDER_DDL]
    assert catalog(model) == [("Order", "order", "keys=region,num;parents=")]


@pytest.mark.parametrize(
    "identity, expected_columns, expected_pk, registered_keys",
    [
        ({}, [("id", "VARCHAR")], ["id"], "id"),
        ({"code": Integer}, [("code", "BIGINT")], ["code"], "code"),
        (
            {"a": String, "b": Date},
            [("a", "VARCHAR"), ("b", "DATE"), ("id", "VARCHAR")],
            ["a", "b"],
            "a,b",
        ),
        # A composite identity with a key named id gets no generated column.
        ({"id": Integer, "b": String}, [("id", "BIGINT"), ("b", "VARCHAR")], ["id", "b"], "id,b"),
        ({"amount": Number.size(10, 2)}, [("amount", "DECIMAL(10,2)")], ["amount"], "amount"),
    ],
)
def test_table_shape_follows_the_identity(model, identity, expected_columns, expected_pk, registered_keys):
    thing = model.Concept("Thing", identify_by=identity)
    assert thing._table_pre_existed is False
    assert columns(model, "thing") == expected_columns
    assert primary_key(model, "thing") == expected_pk
    assert catalog(model) == [("Thing", "thing", "keys=" + registered_keys + ";parents=")]


def test_key_of_no_type_is_refused_before_the_table_is_made(model):
    class Mystery:
        name = "Mystery"

    with pytest.raises(TypeError, match="Concept 'Thing': identify_by gives the key 'k' the value .*Mystery"):
        model.Concept("Thing", identify_by={"k": Mystery()})
    assert columns(model, "thing") == []
    assert model._concepts.get("Thing") is None


def test_concept_without_identity_gets_random_text_ids(model):
    note = model.Concept("Note")
    note.text = model.Property(f"{note} has {String:text}")
    # No column default: the writers draw each id in the INSERT.
    assert model.con.execute(
        "SELECT column_default FROM duckdb_columns() WHERE table_name = 'note' AND column_name = 'id'"
    ).fetchall() == [(None,)]
    model.define(note.new(text="a"), note.new(text="b"))
    ids = [row[0] for row in model.con.execute("SELECT id FROM note").fetchall()]
    assert len(set(ids)) == 2 and all(len(value) == 36 for value in ids)


def test_table_name_defaults_to_lower_case_name(model):
    assert model.Concept("OrderLine").table_name == "orderline"
    assert model.Concept("Other", table_name="").table_name == "other"
    assert model.Concept("Custom", table_name="my_table").table_name == "my_table"
    assert columns(model, "my_table") == [("id", "VARCHAR")]


def test_subtype_has_its_own_table_with_inherited_keys_and_registers_its_parents(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    animal = model.Concept("Animal")
    employee = model.Concept("Employee", extends=[person, animal])
    assert employee.get_identity_scheme() == {"pid": Integer}
    assert columns(model, "employee") == [("pid", "BIGINT")]
    assert primary_key(model, "employee") == ["pid"]
    assert ("Employee", "employee", "keys=pid;parents=Person,Animal") in catalog(model)


def test_key_typed_by_a_concept_uses_that_concepts_key_type(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    car = model.Concept("Car", identify_by={"owner": person})
    garage = model.Concept("Garage", identify_by={"car": car})
    order = model.Concept("Order", identify_by={"region": String, "num": Integer})
    shipment = model.Concept("Shipment", identify_by={"order": order})
    assert columns(model, "car") == [("owner", "BIGINT")]
    assert columns(model, "garage") == [("car", "BIGINT")]
    assert columns(model, "shipment") == [("order", "VARCHAR")]
    assert car.properties["owner"].is_concept_to_concept is True
    assert car.properties["owner"].target_concept_name == "Person"


def test_identity_type_of_a_keyless_concept_is_voted_by_its_direct_subtypes(model):
    def keyless_with(*subtypes):
        base = model.Concept("Base" + str(len(model._concepts)))
        for index, identity in enumerate(subtypes):
            model.Concept(base._concept_name + "S" + str(index), identify_by=identity, extends=[base])
        return base

    assert _resolve_concept_identity_sql_type(keyless_with({"a": Integer}, {"b": Integer})) == "BIGINT"
    assert _resolve_concept_identity_sql_type(keyless_with({"a": Integer}, {"b": String})) == "VARCHAR"
    assert _resolve_concept_identity_sql_type(keyless_with()) == "VARCHAR"
    # Unkeyed and composite subtypes are left out of the vote.
    assert (
        _resolve_concept_identity_sql_type(
            keyless_with({"a": Integer}, {}, {"x": String, "y": String})
        )
        == "BIGINT"
    )
    # A subtype of a subtype does not vote.
    base = keyless_with()
    middle = model.Concept("Middle", extends=[base])
    model.Concept("Leaf", identify_by={"k": Integer}, extends=[middle])
    assert _resolve_concept_identity_sql_type(base) == "VARCHAR"


@pytest.mark.parametrize(
    "bad_type, message_start",
    [
        (Type("Weird", "INT); DROP TABLE x; --"), 'invalid order.num "INT); DROP TABLE x; --": disallowed'),
        (Type("Weird", "DECIMAL(10"), 'invalid order.num "DECIMAL(10"'),
        (Type("Weird", ""), "invalid order.num: sql_type must be a non-empty string"),
    ],
)
def test_bad_key_type_is_refused_before_any_ddl_or_registration(model, statements, bad_type, message_start):
    with pytest.raises(ValueError) as raised:
        model.Concept("Order", identify_by={"region": String, "num": bad_type})
    assert str(raised.value).startswith(message_start)
    assert not any(s.startswith("CREATE") for s in statements)
    assert columns(model, "order") == []
    assert catalog(model) == []


def test_redeclared_identity_registers_new_keys_without_ddl(model, statements):
    item = model.Concept("Item", identify_by={"sku": String})
    # Assigned: a property's column waits for the name it is assigned, and is made by the assignment.
    item.code = model.Property(f"{item} has {String:code}")
    statements.clear()
    item.identify_by(item.code)
    assert item.get_identity_scheme() == {"code": String}
    assert item._table_pre_existed is True
    assert not any(s.startswith(("CREATE", "ALTER")) for s in statements)
    assert catalog(model) == [("Item", "item", "keys=code;parents=")]


def test_links_stored_before_an_identity_is_redeclared_are_still_found(model):
    item = model.Concept("Item", identify_by={"sku": String})
    item.code = model.Property(f"{item} has {String:code}")
    own = model.Concept("Own", identify_by={"id": Integer})
    own.item = model.Property(f"{own} owns {item:item}")
    own.holds = model.Relationship(f"{own} holds {item:holds}")
    model.define(item.new(sku="s1", code="c1"), item.new(sku="s2", code="c2"), own.new(id=1), own.new(id=2))
    model.define(own.lookup(id=1).item(item.lookup(sku="s1")))
    model.define(own.holds(own.lookup(id=2), item.lookup(sku="s2")))

    try:
        item.identify_by(item.code)
    except ValueError:
        pass  # a refusal while links hold the old keys is sound too: the old identity stays

    def answer(query):
        return sorted(map(tuple, query.to_df().itertuples(index=False, name=None)))

    assert answer(model.where(own.item == item).select(own.id, item.code)) == [(1, "c1")]
    assert answer(model.where(own.holds(item)).select(own.id, item.code)) == [(2, "c2")]


def test_identity_redeclared_over_stored_values_is_refused_until_they_are_gone(model):
    item = model.Concept("Item", identify_by={"sku": String})
    item.code = model.Property(f"{item} has {String:code}")
    item.email = model.Relationship(f"{item} has email {String:email}")
    model.define(item.new(sku="s1", code="c1"))
    model.define(item.email(item.lookup(sku="s1"), "a@b"))
    with pytest.raises(ValueError, match="rel_item_email.source_id already hold"):
        item.identify_by(item.code)
    assert item.get_identity_scheme() == {"sku": String}
    model.con.execute("DELETE FROM rel_item_email")
    item.identify_by(item.code)
    assert item.get_identity_scheme() == {"code": String}


def test_identity_of_another_concept_is_refused_and_scheme_kept(model):
    a = model.Concept("A", identify_by={"k": Integer})
    b = model.Concept("B", identify_by={"j": Integer})
    with pytest.raises(ValueError, match="^Cannot configure identity using property of another concept$"):
        a.identify_by(b.j)
    with pytest.raises(ValueError, match="another concept"):
        a.identify_by(a.ref().k)
    assert a.get_identity_scheme() == {"k": Integer}


def test_brownfield_table_is_left_untouched_and_still_registered(model, statements):
    model.con.execute("CREATE TABLE sku (code BIGINT, label VARCHAR, PRIMARY KEY (code))")
    statements.clear()
    sku = model.Concept("Sku", identify_by={"code": Integer})
    assert sku._table_pre_existed is True
    assert not any(s.startswith(("CREATE", "ALTER")) for s in statements)
    assert columns(model, "sku") == [("code", "BIGINT"), ("label", "VARCHAR")]
    assert ("Sku", "sku", "keys=code;parents=") in catalog(model)


def test_capitalised_table_name_is_not_found_by_the_lookup(model, statements):
    model.con.execute('CREATE TABLE "Legacy" (id VARCHAR)')
    legacy = model.Concept("Legacy", table_name="Legacy")
    assert legacy._table_pre_existed is False
    assert 'CREATE TABLE IF NOT EXISTS "Legacy" ("id" VARCHAR, PRIMARY KEY ("id"));' in statements


BROWNFIELD_TAIL = (
    ". Comparisons still work (DuckDB casts across types), but the model's idea of the key's type "
    "is what propagates to generated identity columns and to any concept keyed on this one, so the "
    "two will stay out of step. Declare the type the column actually has, or change the column."
)


@pytest.mark.parametrize(
    "table_ddl, identity, records",
    [
        ("code VARCHAR", {"code": Integer}, ["'code' declared BIGINT but column 'code' is VARCHAR"]),
        ("code INTEGER", {"code": Integer}, []),
        ("code DECIMAL(10,2)", {"code": Float}, []),
        ("code DATE", {"code": Type("DateTime", "TIMESTAMP")}, []),
        ("code STRUCT(a INT)", {"code": Integer}, []),
        ("CODE VARCHAR", {"code": Integer}, ["'code' declared BIGINT but column 'code' is VARCHAR"]),
        (
            "a VARCHAR, b BOOLEAN",
            {"a": Integer, "b": Date},
            [
                "'a' declared BIGINT but column 'a' is VARCHAR",
                "'b' declared DATE but column 'b' is BOOLEAN",
            ],
        ),
    ],
)
def test_brownfield_identity_type_check(model, table_ddl, identity, records):
    model.con.execute("CREATE TABLE sku (" + table_ddl + ")")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.Concept("Sku", identify_by=identity)
    messages = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    if not records:
        assert messages == []
    else:
        assert messages == [
            "marlo: concept 'Sku' is declared over the pre-existing table 'sku' with an identify_by "
            "type that disagrees with the real column: " + "; ".join(records) + BROWNFIELD_TAIL
        ]


def test_brownfield_warning_turned_error_does_not_fail_the_declaration(model):
    model.con.execute("CREATE TABLE sku (code VARCHAR)")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sku = model.Concept("Sku", identify_by={"code": Integer})
    assert sku._table_pre_existed is True
    assert ("Sku", "sku", "keys=code;parents=") in catalog(model)


@pytest.mark.parametrize(
    "sql_type, family",
    [
        ("BIGINT", "integer"),
        (" decimal(10, 2) ", "fractional"),
        ("VARCHAR[]", "string"),
        ("TIMESTAMP WITH TIME ZONE", "temporal"),
        ("STRUCT(a INT)", None),
        ("", None),
        (None, None),
        ("(INT", None),
    ],
)
def test_type_family(sql_type, family):
    assert _type_family(sql_type) == family


def test_plain_connection_without_engine_still_creates_the_table():
    import duckdb

    model = Model()
    model.con = duckdb.connect()
    thing = model.Concept("Thing", identify_by={"k": Integer})
    assert thing._table_pre_existed is False
    assert model.con.execute("SELECT column_name FROM duckdb_columns() WHERE table_name = 'thing'").fetchall() == [
        ("k",)
    ]


def test_members_get_storage_when_their_concepts_appear(model):
    order = model.Concept("Order")
    # Declared before its target exists: the key column comes with the target.
    model.Property("{Concept:Order} has {Concept:Customer:customer}")
    assert columns(model, "order") == [("id", "VARCHAR")]
    model.Concept("Customer", identify_by={"cid": Integer})
    assert columns(model, "order") == [("id", "VARCHAR"), ("customer_id", "BIGINT")]

    person = model.Concept("Person")
    model.Property(f"{person} has {String:nick}")
    employee = model.Concept("Employee", extends=[person])
    assert employee.properties["nick"] is person.properties["nick"]
    assert columns(model, "employee") == [("id", "VARCHAR"), ("nick", "VARCHAR")]
    assert order.properties["customer"].target_concept_name == "Customer"


def test_concept_without_storage_makes_no_table_but_keeps_its_keys(model):
    draft = model.Concept("Draft", identify_by={"k": Integer}, sync=False)
    assert columns(model, "draft") == []
    assert catalog(model) == []
    assert draft.properties["k"].column_name == "k"
    assert getattr(draft, "_table_pre_existed", None) is None


def test_single_parent_not_in_a_list_is_refused_before_registration(model):
    parent = model.Concept("Parent")
    with pytest.raises(TypeError, match="don't support Python's `and`/`or`/`not`"):
        model.Concept("Child", extends=parent)
    assert model._concepts.get("Child") is None
    assert columns(model, "child") == []


def test_a_subtype_with_its_own_key_under_an_integer_keyed_parent_creates_entities():
    model = Model()
    item = model.Concept("Item", identify_by={"id": Integer})
    crate = model.Concept("Crate", extends=[item], identify_by={"label": String})
    model.define(crate.new(label="c0"), crate.new(label="c1"))
    frame = model.select(crate.label).to_df()
    assert sorted(frame["label"]) == ["c0", "c1"]


def test_a_table_is_found_where_the_information_schema_lists_it():
    """Tables and views of every schema and database count, temporary ones too; the catalog's own views do not."""
    import duckdb

    from tolvin_duckdb.concept_schema import _table_exists

    con = duckdb.connect()
    con.execute("CREATE TABLE plain (a INTEGER)")
    con.execute("CREATE TEMP TABLE passing (a INTEGER)")
    con.execute("CREATE VIEW shown AS SELECT 1")
    con.execute("ATTACH ':memory:' AS other")
    con.execute("CREATE SCHEMA other.side")
    con.execute("CREATE TABLE other.side.far (a INTEGER)")
    names = ["plain", "passing", "shown", "far", "nothing", "tables", "duckdb_tables", "columns", "Plain"]
    listed = "SELECT count(*) FROM information_schema.tables WHERE table_name = ?"
    expected = {name: con.execute(listed, [name]).fetchone()[0] > 0 for name in names}
    assert expected == {name: name in ("plain", "passing", "shown", "far") for name in names}
    # the name is looked up lower-cased, as the concept's table is made
    assert {name: _table_exists(con, name) for name in names} == expected | {"Plain": True}
