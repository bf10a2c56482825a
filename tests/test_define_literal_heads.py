"""Many literal heads in one filter-less `define`: the rows are those the heads write one after another.

The expected tables come from a plain Python replay of the heads in their order: a creation of a stored key
writes nothing, a value of a key no entity has writes nothing, and a later value replaces an earlier one.
"""
from __future__ import annotations

import random

import numpy as np
import pytest

import tolvin_duckdb
from tolvin_duckdb.query import Query
from tolvin_duckdb.types import Integer, String


def _model():
    model = tolvin_duckdb.Model()
    Person = model.Concept("Person", identify_by={"pid": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.name = model.Property(f"{Person} has {String:name}")
    Dept = model.Concept("Dept", identify_by={"code": String})
    Dept.size = model.Property(f"{Dept} has {Integer:size}")
    return model, Person, Dept


def _heads(Person, Dept, count: int, seed: int):
    """Heads in a random order, each with its effect on a replayed {table: {key: {field: value}}}."""
    rng = random.Random(seed)
    heads = []
    for _ in range(count):
        pid = rng.randrange(40)
        code = "d" + str(rng.randrange(10))
        value = rng.randrange(100)
        kind = rng.randrange(7)
        if kind == 0:
            heads.append((Person.new(pid=pid, name="n" + str(value)), ("new", "person", pid, {"name": "n" + str(value)})))
        elif kind == 1:
            # another field list, with NumPy integers as a frame's cells would give them
            heads.append((Person.new(pid=np.int64(pid), age=np.int64(value)), ("new", "person", pid, {"age": value})))
        elif kind == 2:
            heads.append((Dept.new(code=code, size=value), ("new", "dept", code, {"size": value})))
        elif kind in (3, 4):
            heads.append((Person.age(Person.lookup(pid=pid), value), ("set", "person", pid, {"age": value})))
        elif kind == 5:
            heads.append((Dept.size(Dept.lookup(code=code), value), ("set", "dept", code, {"size": value})))
        else:
            # looked up by a field other than the key: written by its own query, between the others
            name = "n" + str(rng.randrange(100))
            heads.append((Person.age(Person.lookup(name=name), value), ("by name", "person", name, {"age": value})))
    return heads


def _replay(effects):
    tables = {"person": {}, "dept": {}}
    fields = {"person": ("name", "age"), "dept": ("size",)}
    for action, table, key, values in effects:
        rows = tables[table]
        if action == "new":
            rows.setdefault(key, {**dict.fromkeys(fields[table]), **values})
        elif action == "set" and key in rows:
            rows[key].update(values)
        elif action == "by name":
            for row in rows.values():
                if row["name"] == key:
                    row.update(values)
    return (
        sorted((k, r["name"], r["age"]) for k, r in tables["person"].items()),
        sorted((k, r["size"]) for k, r in tables["dept"].items()),
    )


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_many_literal_heads_write_what_the_heads_write_in_order(seed):
    model, Person, Dept = _model()
    model.con.execute("INSERT INTO person (pid, name, age) VALUES (5, 'n7', 1), (6, NULL, 2)")
    model.con.execute("INSERT INTO dept (code, size) VALUES ('d3', 0)")
    heads = _heads(Person, Dept, 400, seed)
    before = [
        ("new", "person", 5, {"name": "n7", "age": 1}),
        ("new", "person", 6, {"name": None, "age": 2}),
        ("new", "dept", "d3", {"size": 0}),
    ]
    Query(model, []).define(*(head for head, _ in heads))
    people = model.con.execute("SELECT pid, name, age FROM person ORDER BY pid").fetchall()
    depts = model.con.execute("SELECT code, size FROM dept ORDER BY code").fetchall()
    assert (people, depts) == _replay(before + [effect for _, effect in heads])


def test_value_before_and_after_the_creation_of_its_entity():
    model, Person, Dept = _model()
    Query(model, []).define(
        Person.age(Person.lookup(pid=1), 10),  # no Person 1 yet: writes nothing
        Dept.new(code="a", size=1),
        Person.new(pid=1, name="x"),
        Person.new(pid=1, name="ignored"),
        Dept.size(Dept.lookup(code="a"), 2),
        Person.age(Person.lookup(pid=1), 11),
        Person.age(Person.lookup(pid=1), 12),
        Person.new(pid=2, name="y"),
    )
    assert model.con.execute("SELECT pid, name, age FROM person ORDER BY pid").fetchall() == [
        (1, "x", 12), (2, "y", None)
    ]
    assert model.con.execute("SELECT code, size FROM dept").fetchall() == [("a", 2)]


def test_literal_heads_run_no_value_query(monkeypatch):
    model, Person, _ = _model()

    def no_query(self):
        raise AssertionError("no value query expected")

    monkeypatch.setattr(Query, "to_df", no_query)
    Query(model, []).define(*(Person.new(pid=i, name="n" + str(i)) for i in range(50)))
    Query(model, []).define(*(Person.age(Person.lookup(pid=i), i * 2) for i in range(0, 60, 3)))
    assert model.con.execute("SELECT count(*), sum(age), count(age) FROM person").fetchone() == (
        50, sum(i * 2 for i in range(0, 50, 3)), len(range(0, 50, 3))
    )


@pytest.mark.parametrize(
    "value, created, set_later",
    # A creation writes its values as text and a value is bound as itself: DuckDB's own casts of each.
    [
        (2.5, "SELECT CAST('2.5' AS INTEGER)", "SELECT CAST(2.5::DOUBLE AS INTEGER)"),
        (3.5, "SELECT CAST('3.5' AS INTEGER)", "SELECT CAST(3.5::DOUBLE AS INTEGER)"),
        ("17", "SELECT CAST('17' AS INTEGER)", "SELECT CAST('17' AS INTEGER)"),
    ],
)
def test_values_of_another_kind_are_cast_as_for_one_head(value, created, set_later):
    model, Person, _ = _model()
    Query(model, []).define(Person.new(pid=1, age=value), Person.new(pid=2), Person.new(pid=4, age=value))
    Query(model, []).define(Person.age(Person.lookup(pid=2), value), Person.age(Person.lookup(pid=3), value))
    cast = [model.con.execute(sql).fetchone()[0] for sql in (created, set_later)]
    assert model.con.execute("SELECT pid, age FROM person ORDER BY pid").fetchall() == [
        (1, cast[0]), (2, cast[1]), (4, cast[0])
    ]


def test_a_value_no_column_takes_is_refused_naming_the_definition(capsys):
    model, Person, _ = _model()
    with pytest.raises(Exception, match="abc"):
        Query(model, []).define(Person.new(pid=1, age=1), Person.new(pid=2, age="abc"))
    out = capsys.readouterr().out
    assert "--- ERROR IN DEFINITION ---\nConcept: Person\n" in out



def test_links_kept_in_a_key_column_from_heads_of_many_rows():
    model, Person, Dept = _model()
    Person.dept = model.Property(f"{Person} works in {Dept}")
    model.con.execute("INSERT INTO dept (code) VALUES ('a'), ('b'), ('it''s')")
    model.con.execute("INSERT INTO person (pid, name) VALUES (1, 'a'), (2, 'b'), (3, 'x'), (4, NULL), (5, 'y')")
    p = Person.ref()
    expected = {pid: "a" for pid in range(1, 6)}  # one fact per Person row
    Query(model, []).define(Person.dept(p, Dept.lookup(code="a")))
    assert dict(model.con.execute("SELECT pid, dept_id FROM person").fetchall()) == expected
    # paired by position; a later fact of one Person replaces an earlier one
    pids, codes = [1, 2, 1, 4, 4], ["b", "it's", "it's", "b", "a"]
    Query(model, []).define(Person.dept(Person.lookup(pid=pids), Dept.lookup(code=codes)))
    expected.update(zip(pids, codes))
    assert dict(model.con.execute("SELECT pid, dept_id FROM person").fetchall()) == expected


def test_a_value_of_an_entity_a_rule_derives_from_an_earlier_head():
    # Before each head's write the rules are evaluated, so the entity that the first head's row derives is
    # there for the second head's lookup.
    model, Person, _ = _model()
    Badge = model.Concept("Badge", identify_by={"num": Integer})
    Badge.colour = model.Property(f"{Badge} has {String:colour}")
    p = Person.ref()
    model.where(p).define(Badge.new(num=p.pid))
    Query(model, []).define(Person.new(pid=1, name="a"), Badge.colour(Badge.lookup(num=1), "red"))
    b = Badge.ref()
    read = model.where(b).select(b.num, b.colour).to_df()
    assert list(read.itertuples(index=False, name=None)) == [(1, "red")]
