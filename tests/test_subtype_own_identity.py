"""Entities of a subtype that declares an identity of its own, written on every road that creates entities."""
from __future__ import annotations

import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb.loader import load_facts
from tolvin_duckdb.types import Integer, String
from tolvin_duckdb.wrapper import DataFrameWrapper


def _hierarchy(parent_key):
    # The parent's key column is "id" in one case: the subtype's table then carries a plain,
    # default-less "id" column, which is the parent's key and not an id for generated UUIDs.
    model = tolvin_duckdb.Model()
    Node = model.Concept("Node", identify_by={parent_key: Integer})
    Node.name = model.Property(f"{Node} has {String:name}")
    Node.knows = model.Relationship(f"{Node} knows {Node:knows}")
    Agent = model.Concept("Agent", extends=[Node], identify_by={"aid": Integer})
    return model, Node, Agent


def _literal(model, Node, Agent):
    model.define(Agent.new(aid=1, name="ann"), Agent.new(aid=2, name="bob"))


def _facts(model, Node, Agent):
    model.define_facts(Agent.new(aid=1, name="ann"), Agent.new(aid=2, name="bob"))


def _frame(model, Node, Agent):
    w = DataFrameWrapper(pd.DataFrame({"aid": [1, 2], "name": ["ann", "bob"]}))
    load_facts(model, [Agent.new(aid=w["aid"], name=w["name"])])


def _rule(model, Node, Agent):
    key = next(iter(Node.identify_by))
    model.define(Node.new(**{key: 1}, name="ann"), Node.new(**{key: 2}, name="bob"))
    n = Node.ref()
    model.where(n.name != "").define(Agent.new(aid=getattr(n, key), name=n.name))


@pytest.mark.parametrize("parent_key", ["id", "nid"])
@pytest.mark.parametrize("road", [_literal, _facts, _frame, _rule], ids=["literal", "facts", "frame", "rule"])
def test_subtype_keyed_on_its_own_is_created_on_every_road(parent_key, road):
    model, Node, Agent = _hierarchy(parent_key)
    road(model, Node, Agent)
    rows = model.con.execute(f'SELECT aid, "{parent_key}", name FROM agent ORDER BY aid').fetchall()
    # The parent's key is not made up for the subtype's entity: nothing gave it a value.
    assert rows == [(1, None, "ann"), (2, None, "bob")]
    got = model.select(Agent.aid, Agent.name).to_df()
    assert sorted(map(tuple, got.values.tolist())) == [(1, "ann"), (2, "bob")]


@pytest.mark.parametrize("parent_key", ["id", "nid"])
def test_links_of_a_subtype_keyed_on_its_own_are_read_back(parent_key):
    model, Node, Agent = _hierarchy(parent_key)
    model.define(Node.new(**{parent_key: 1}, name="n1"), Agent.new(aid=1, name="a1"), Agent.new(aid=2, name="a2"))
    model.define(Agent.lookup(aid=1).knows(Node.lookup(**{parent_key: 1})))
    model.define(Agent.lookup(aid=2).knows(Agent.lookup(aid=1)))
    a, n, b = Agent.ref(), Node.ref(), Agent.ref()
    to_node = model.where(a.knows(n)).select(a.aid, n.name).to_df()
    to_agent = model.where(a.knows(b)).select(a.aid, b.name).to_df()
    # An agent is a node: agent 2's link to agent 1 is a link to a node too.
    assert sorted(tuple(r) for r in to_node.values.tolist()) == [(1, "n1"), (2, "a1")]
    assert [tuple(r) for r in to_agent.values.tolist()] == [(2, "a1")]


def _walks(model, Node, concepts):
    got = {}
    for start in concepts:
        for end in concepts:
            u, v = concepts[start].ref(), concepts[end].ref()
            p = model.path(u, Node.knows.repeat(1, 3), v).all_paths()
            frame = model.select(u.k, v.k, p.path_id).to_df()
            got[(start, end)] = {(int(a), int(b)) for a, b, _ in frame.itertuples(index=False, name=None)}
    return got


@pytest.mark.parametrize("robot_key", [5, 1], ids=["distinct keys", "shared key"])
def test_walk_keeps_subtypes_keyed_on_their_own_apart_or_refuses(robot_key):
    # Agent 1 knows Robot 2, and Robot `robot_key` knows Agent 3. The bridge keeps "Agent:1" and
    # "Robot:1" apart; read as bare keys, Agent 1 would reach Agent 3 in one hop.
    model = tolvin_duckdb.Model()
    Node = model.Concept("Node", identify_by={"id": Integer})
    Node.knows = model.Relationship(f"{Node} knows {Node:knows}")
    Agent = model.Concept("Agent", extends=[Node], identify_by={"k": Integer})
    Robot = model.Concept("Robot", extends=[Node], identify_by={"k": Integer})
    model.define(Agent.new(k=1), Agent.new(k=3), Robot.new(k=robot_key), Robot.new(k=2))
    model.define(Agent.lookup(k=1).knows(Robot.lookup(k=2)), Robot.lookup(k=robot_key).knows(Agent.lookup(k=3)))
    concepts = {"Agent": Agent, "Robot": Robot}
    rpq_ends = model.rpq(Agent, Node.knows.plus()).paths()
    if robot_key == 1:
        message = "entities of Agent and Robot share the key 1, and the walk would take"
        with pytest.raises(Exception, match=message):
            _walks(model, Node, concepts)
        with pytest.raises(Exception, match=message):
            model.select(rpq_ends.dst).to_df()
        return
    assert model.select(rpq_ends.dst).to_df()["dst"].tolist() == ["2"]
    edges = {(("Agent", 1), ("Robot", 2)), (("Robot", robot_key), ("Agent", 3))}
    reach = set(edges)
    for _ in range(2):  # walks of one to three hops
        reach |= {(s, d2) for s, d in reach for s2, d2 in edges if d == s2}
    expected = {(a, b): {(s[1], d[1]) for s, d in reach if (s[0], d[0]) == (a, b)} for a in concepts for b in concepts}
    assert _walks(model, Node, concepts) == expected


def _declare_animals(model, relation_first, with_bird=True):
    Animal = model.Concept("Animal", identify_by={"id": Integer})
    Animal.name = model.Property(f"{Animal} has {String:name}")
    if relation_first:
        Animal.knows = model.Relationship(f"{Animal} knows {Animal:knows}")
    Dog = model.Concept("Dog", extends=[Animal])
    Cat = model.Concept("Cat", extends=[Animal])
    if with_bird:
        model.Concept("Bird", extends=[Animal], identify_by={"tag": String})
    if not relation_first:
        Animal.knows = model.Relationship(f"{Animal} knows {Animal:knows}")
    return Animal, Dog, Cat


@pytest.mark.parametrize("written_first", [True, False], ids=["written relation first", "written relation last"])
@pytest.mark.parametrize("read_first", [True, False], ids=["read relation first", "read relation last"])
def test_links_beside_a_subtype_keyed_on_its_own_are_read_back_from_the_file(tmp_path, written_first, read_first):
    # An integer-keyed parent: its links are stored as "Dog:2" text once Bird is declared. A model that
    # declares the relation before the subtypes meets that text while Dog still shares Animal's bare keys.
    path = str(tmp_path / "animals.db")
    model = tolvin_duckdb.Model(db_path=path)
    Animal, Dog, Cat = _declare_animals(model, written_first)
    model.define(Animal.new(id=1, name="a1"), Dog.new(id=2, name="d2"), Cat.new(id=3, name="c3"))
    model.define(Dog.knows(Dog.lookup(id=2), Cat.lookup(id=3)), Cat.knows(Cat.lookup(id=3), Animal.lookup(id=1)))
    model.con.close()
    model = tolvin_duckdb.Model(db_path=path)
    Animal, Dog, Cat = _declare_animals(model, read_first)
    d, c, a = Dog.ref(), Cat.ref(), Animal.ref()
    assert model.where(d.knows(c)).select(d.name, c.name).to_df().values.tolist() == [["d2", "c3"]]
    assert model.where(c.knows(a)).select(c.name, a.name).to_df().values.tolist() == [["c3", "a1"]]
    model.con.close()


@pytest.mark.parametrize("key_type", [Integer, String], ids=["integer keys", "text keys"])
def test_links_of_subtypes_stay_when_a_subtype_keyed_on_its_own_comes_later(key_type):
    # Declared before its subtypes, the relation keeps a bridge per subtype with bare keys at both ends.
    # A later subtype keyed on its own makes both ends "Concept:key" in one shared bridge: the links
    # move there, each target key naming the level whose table holds it.
    def key(n):
        return n if key_type is Integer else str(n)

    model = tolvin_duckdb.Model()
    Animal = model.Concept("Animal", identify_by={"id": key_type})
    Animal.knows = model.Relationship(f"{Animal} knows {Animal:knows}")
    Dog = model.Concept("Dog", extends=[Animal])
    Cat = model.Concept("Cat", extends=[Animal])
    model.define(Dog.new(id=key(2)), Cat.new(id=key(3)), Dog.new(id=key(4)))
    model.define(Dog.knows(Dog.lookup(id=key(2)), Cat.lookup(id=key(3))),
                 Cat.knows(Cat.lookup(id=key(3)), Dog.lookup(id=key(4))))
    Bird = model.Concept("Bird", extends=[Animal], identify_by={"tag": String})
    model.define(Bird.new(tag="3"))
    d, c, d2 = Dog.ref(), Cat.ref(), Dog.ref()
    assert model.where(d.knows(c)).select(d.id, c.id).to_df().values.tolist() == [[key(2), key(3)]]
    assert model.where(c.knows(d2)).select(c.id, d2.id).to_df().values.tolist() == [[key(3), key(4)]]
    b = Bird.ref()
    assert model.where(d.knows(b)).select(d.id).to_df().empty


def test_a_refused_subtype_keyed_on_its_own_leaves_the_links_readable():
    # One bridge of integer keys shared by every level: a subtype keyed on its own would need them as
    # text, which DuckDB cannot retype in place. The subtype is refused, and the model reads on as before.
    model = tolvin_duckdb.Model()
    Animal = model.Concept("Animal", identify_by={"id": Integer})
    Dog = model.Concept("Dog", extends=[Animal])
    Cat = model.Concept("Cat", extends=[Animal])
    Animal.knows = model.Relationship(f"{Animal} knows {Animal:knows}")
    model.define(Animal.new(id=1), Dog.new(id=2), Cat.new(id=3))
    model.define(Dog.knows(Dog.lookup(id=2), Cat.lookup(id=3)), Cat.knows(Cat.lookup(id=3), Animal.lookup(id=1)))
    with pytest.raises(ValueError, match="already holds 2 row"):
        model.Concept("Bird", extends=[Animal], identify_by={"tag": String})
    assert "Bird" not in model._concepts
    d, c, a = Dog.ref(), Cat.ref(), Animal.ref()
    assert model.where(d.knows(c)).select(d.id, c.id).to_df().values.tolist() == [[2, 3]]
    assert model.where(c.knows(a)).select(c.id, a.id).to_df().values.tolist() == [[3, 1]]
    model.define(Dog.knows(Dog.lookup(id=2), Animal.lookup(id=1)))
    # Cat 3 is an animal too.
    assert sorted(model.where(d.knows(a)).select(d.id, a.id).to_df().values.tolist()) == [[2, 1], [2, 3]]


@pytest.mark.parametrize("read_first", [True, False], ids=["read relation first", "read relation last"])
@pytest.mark.parametrize("writer", ["Dog", "Animal"])
def test_a_file_read_without_the_subtype_keyed_on_its_own_refuses_instead_of_missing_links(
    tmp_path, read_first, writer
):
    # Written beside Bird, the links read "Dog:2" (or "Animal:1"); declared without Bird, the reader takes
    # bare keys: from a bridge of Dog's own (relation first), or from the one shared bridge (relation last).
    path = str(tmp_path / "animals.db")
    model = tolvin_duckdb.Model(db_path=path)
    Animal, Dog, Cat = _declare_animals(model, True)
    model.define(Animal.new(id=1, name="a1"), Dog.new(id=2, name="d2"), Cat.new(id=3, name="c3"))
    source = Dog.lookup(id=2) if writer == "Dog" else Animal.lookup(id=1)
    model.define(Animal.knows(source, Cat.lookup(id=3)))
    model.con.close()
    model = tolvin_duckdb.Model(db_path=path)
    Animal, Dog, Cat = _declare_animals(model, read_first, with_bird=False)
    S, key = (Dog, 2) if writer == "Dog" else (Animal, 1)
    d, c = S.ref(), Cat.ref()
    message = "'rel_animal_knows_animal'.*Declare the subtypes the model that wrote them declares"
    with pytest.raises(ValueError, match=message):
        model.where(d.knows(c)).select(d.name, c.name).to_df()
    if not read_first:
        # One bridge for every level: a bare link would sit among the "Concept:key" ones, unread by the writer.
        with pytest.raises(ValueError, match=message):
            model.define(Animal.knows(Cat.lookup(id=3), S.lookup(id=key)))
    # The refusals changed nothing in the file.
    links = model.con.execute("SELECT source_id, target_id FROM rel_animal_knows_animal").fetchall()
    assert links == [(f"{writer}:{key}", "Cat:3")]
    # Declaring the subtype the writer declared makes them readable.
    model.Concept("Bird", extends=[Animal], identify_by={"tag": String})
    assert model.where(d.knows(c)).select(d.name, c.name).to_df().values.tolist() == [[f"{writer[0].lower()}{key}", "c3"]]
    model.con.close()
