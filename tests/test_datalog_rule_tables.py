"""Where a rule's relations are stored, and the total of a relation's values."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.compiler.datalog_helpers import get_dest_table, get_relation_value_sum
from tolvin_duckdb.types import Float, Integer


@pytest.fixture
def shop():
    model = tolvin_duckdb.Model()
    Person = model.Concept("Person", identify_by={"pid": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.boss = model.Property(f"{Person} has {Person:boss}")
    Shop = model.Concept("Shop", identify_by={"sid": Integer}, table_name="MyShops")
    Shop.rating = model.Property(f"{Shop} has {Float:rating}")
    Rates = model.Relationship(f"{Person} rates {Shop}")
    Rates.score = model.Property(f"{Rates} has {Float:score}")
    return model, Person, Shop, Rates


def test_tables_of_declared_relations(shop):
    model, Person, Shop, Rates = shop
    assert get_dest_table(model, Rates) == Rates.mapped_to.table_name == "rel_person_rates_myshops"
    assert get_dest_table(model, Person.properties["age"]) == "person"
    # A declared table name keeps its case.
    assert get_dest_table(model, Shop.properties["rating"]) == "MyShops"
    # A property on a relationship lives in the relationship's bridge table.
    assert get_dest_table(model, Rates.properties["score"]) == "rel_person_rates_myshops"
    # A concept-valued property kept in a key column lives on its source concept's table.
    assert get_dest_table(model, Person.properties["boss"]) == "person"


class _Obj:
    def __init__(self, **fields):
        self.__dict__.update(fields)


def test_lookup_order_on_stand_in_model():
    first = _Obj(table_name="first_bridge")
    second = _Obj(table_name="second_bridge")
    concepts = {
        "A": _Obj(table_name="a_table", properties={"link": first}),
        "B": _Obj(table_name="b_table", properties={"link": second}),
    }
    model = _Obj(_concepts=concepts)
    prop = lambda source, **kw: _Obj(source_concept_name=source, **kw)  # noqa: E731
    assert get_dest_table(model, prop("A")) == "a_table"
    assert get_dest_table(model, prop("link")) == "first_bridge"  # first registered wins
    assert get_dest_table(model, prop("Ghost")) == "ghost"
    assert get_dest_table(model, prop("a")) == "a"  # concept names keep their case
    mapped = _Obj(is_concept_to_concept=True, mapped_to=_Obj(table_name="jt"))
    assert get_dest_table(model, mapped) == "jt"


def test_unmapped_relationship_has_no_table(shop):
    model, Person, Shop, Rates = shop
    Rates.mapped_to = None
    assert get_dest_table(model, Rates) is None


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([], 0.0),
        ([(1, None), (2, None)], 0.0),
        ([(1, 3), (2, 4), (3, None)], 7.0),
        ([(1, -2), (2, 5)], 3.0),
    ],
)
def test_value_sum(shop, rows, expected):
    model, Person, *_ = shop
    for pid, age in rows:
        model.con.execute("INSERT INTO person (pid, age) VALUES (?, ?)", [pid, age])
    total = get_relation_value_sum(model, Person.properties["age"])
    assert total == expected and type(total) is float


def test_value_sum_falls_back_to_the_property_name_and_swallows_failures(shop, capsys):
    model, Person, Shop, _ = shop
    model.con.execute("INSERT INTO MyShops (sid, rating) VALUES (1, 2.5), (2, 1.0)")
    rating = Shop.properties["rating"]
    rating.column_name = ""
    assert get_relation_value_sum(model, rating) == 3.5
    capsys.readouterr()
    ghost = _Obj(source_concept_name="Ghost", column_name="nope", name="nope")
    assert get_relation_value_sum(model, ghost) == 0.0
    text = _Obj(source_concept_name="Person", column_name=None, name="pid")
    model.con.execute("INSERT INTO person (pid) VALUES (4)")
    assert get_relation_value_sum(model, text) == 4.0
    assert capsys.readouterr().out == ""
