"""What the storage of a declared model gives back, against plain Python over the same rows, on seeded models.

Two kinds of model are drawn per seed. One keys a concept by a text part and an integer part whose values
look alike once written as text ((1, '2') beside ('1', 2)-like neighbours: '12' and '', '1_' and '2', a
backslash before the separator), and points at it from another concept through a reference property and
through a bridge relationship. The other grows its schema while it holds data: single-valued and
multi-valued properties, a relationship, a subtype that shares the parent's identity and one with its own,
declared in a random order between loads, with facts written through whichever concept declared them. The
expected answers are computed in Python from the facts as they were written; each concept's query ranges
over the entities stored as that concept and as its subtypes (an entity of a subtype keyed on its own has no
key of the parent's).
"""
from __future__ import annotations

import random

import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Integer, String
from harness import SEEDS, normalize, package_rows

_TEXT_PARTS = ("", "1", "2", "12", "1_", "_2", "\\", "1\\", "a_b", "2_")
_INT_PARTS = (0, 1, 2, 12, 22, -1)


def _composite_model(seed: int):
    rng = random.Random(seed * 101 + 5)
    keys = rng.sample([(a, b) for a in _TEXT_PARTS for b in _INT_PARTS], rng.randint(6, 20))
    items = {key: (None if rng.random() < 0.2 else rng.randint(0, 99)) for key in keys}
    owners = list(range(1, rng.randint(3, 8)))
    owns = {o: rng.choice(keys) for o in owners if rng.random() < 0.7}
    holds = {(o, key) for o in owners for key in rng.sample(keys, rng.randint(0, 3))}

    m = tolvin_duckdb.Model()
    Item = m.Concept("Item", identify_by={"a": String, "b": Integer})
    Item.val = m.Property(f"{Item} has {Integer:val}")
    Own = m.Concept("Own", identify_by={"id": Integer})
    Own.item = m.Property(f"{Own} owns {Item:item}")
    Own.holds = m.Relationship(f"{Own} holds {Item:holds}")
    frame = m.data(pd.DataFrame({
        "a": [a for a, _ in keys], "b": [b for _, b in keys], "val": pd.array(list(items.values()), dtype="Int64"),
    }))
    m.define(Item.new(a=frame.a, b=frame.b, val=frame.val))
    m.define(*(Own.new(id=o) for o in owners))
    # A reference to a two-part key is looked up by both parts, one literal fact each.
    for o, (a, b) in sorted(owns.items()):
        m.define(Own.lookup(id=o).item(Item.lookup(a=a, b=b)))
    for o, (a, b) in sorted(holds):
        m.define(Own.holds(Own.lookup(id=o), Item.lookup(a=a, b=b)))
    return rng, m, Item, Own, items, owns, holds


@pytest.mark.parametrize("seed", SEEDS)
def test_two_part_keys_that_look_alike_as_text_stay_apart(seed):
    rng, m, Item, Own, items, owns, holds = _composite_model(seed)
    a = rng.choice(_TEXT_PARTS)

    def ask(query):
        return normalize(package_rows(query))

    assert ask(m.where(Item).select(Item.a, Item.b, Item.val)) == normalize(
        [(a_, b_, v) for (a_, b_), v in items.items()]
    )
    assert ask(m.where(Item.a == a).select(Item.b, Item.val)) == normalize(
        [(b_, v) for (a_, b_), v in items.items() if a_ == a]
    )
    assert ask(m.where(Own.item == Item).select(Own.id, Item.a, Item.b, Item.val)) == normalize(
        [(o, *key, items[key]) for o, key in owns.items()]
    )
    assert ask(m.where(Own.holds(Item)).select(Own.id, Item.a, Item.b, Item.val)) == normalize(
        [(o, *key, items[key]) for o, key in holds]
    )
    per_owner: dict = {}
    for o, _key in holds:
        per_owner[o] = per_owner.get(o, 0) + 1
    assert ask(m.where(Own.holds(Item)).select(Own.id, agg.count(Item).per(Own))) == normalize(
        list(per_owner.items())
    )


# --- a schema that grows while it holds data ---------------------------------------------------------------

_STEPS = ("nick", "email", "tag", "student", "book")


class _Growing:
    """The package model and, beside it, the facts written through each concept, as plain Python."""

    def __init__(self, rng: random.Random) -> None:
        self.rng = rng
        self.m = m = tolvin_duckdb.Model()
        self.Person = m.Concept("Person", identify_by={"id": String})
        self.Tag = m.Concept("Tag", identify_by={"id": Integer})
        self.concepts = {"Person": self.Person}
        self.keys = {"Person": "id"}
        self.entities: dict = {"Person": []}
        self.nick: dict = {}  # (concept, key) -> value
        self.email: set = set()  # (concept, key, value)
        self.tag: set = set()  # (concept, key, tag id)
        self.declared: set = set()
        self.counter = 0
        m.define(*(self.Tag.new(id=t) for t in range(1, 5)))
        self.add_entities()

    def add_entities(self) -> None:
        m = self.m
        for name, concept in self.concepts.items():
            fresh = [f"{name[0].lower()}{self.counter + i}" for i in range(self.rng.randint(1, 2))]
            self.counter += len(fresh)
            frame = m.data(pd.DataFrame({"k": fresh}))
            m.define(concept.new(**{self.keys[name]: frame.k}))
            self.entities[name].extend(fresh)

    def declare(self, step: str) -> None:
        m, P = self.m, self.Person
        if step == "nick":
            P.nick = m.Property(f"{P} is called {String:nick}")
        elif step == "email":
            P.email = m.Relationship(f"{P} has email {String:email}")
        elif step == "tag":
            P.tag = m.Relationship(f"{P} tagged {self.Tag:tag}")
        elif step == "student":
            self.concepts["Student"] = m.Concept("Student", extends=[P])
            self.keys["Student"], self.entities["Student"] = "id", []
        else:
            self.concepts["Book"] = m.Concept("Book", extends=[P], identify_by={"isbn": String})
            self.keys["Book"], self.entities["Book"] = "isbn", []
        self.declared.add(step)

    def write_facts(self) -> None:
        m, rng = self.m, self.rng
        for name, concept in self.concepts.items():
            for key in self.entities[name]:
                if rng.random() < 0.6:
                    continue
                entity = concept.lookup(**{self.keys[name]: key})
                if "nick" in self.declared and (name, key) not in self.nick and rng.random() < 0.5:
                    value = rng.choice(("al", "bo", "cy"))
                    m.define(entity.nick(value))
                    self.nick[(name, key)] = value
                if "email" in self.declared and rng.random() < 0.5:
                    value = rng.choice(("x@a", "y@a", "z@b"))
                    if (name, key, value) not in self.email:
                        m.define(concept.email(concept.lookup(**{self.keys[name]: key}), value))
                        self.email.add((name, key, value))
                if "tag" in self.declared and rng.random() < 0.5:
                    t = rng.randint(1, 4)
                    if (name, key, t) not in self.tag:
                        m.define(concept.tag(concept.lookup(**{self.keys[name]: key}), self.Tag.lookup(id=t)))
                        self.tag.add((name, key, t))

    def within(self, name: str) -> set:
        """(concept, key) of the entities of `name`: its own, and for Person those of its subtypes too."""
        names = [n for n in self.concepts if n == name or name == "Person"]
        return {(n, k) for n in names for k in self.entities[n]}

    @staticmethod
    def seen(concept: str, key, through: str):
        """The key of an entity read through `through`: a book's isbn is no key of a person."""
        return None if concept == "Book" and through != "Book" else key

    def check(self, when: str) -> None:
        m = self.m
        for name, concept in self.concepts.items():
            key = getattr(concept, self.keys[name])
            within = self.within(name)
            own = [(self.seen(c, k, name),) for c, k in within]
            assert normalize(package_rows(m.where(concept).select(key))) == normalize(own), f"{when}: {name}"
            if "nick" in self.declared:
                got = normalize(package_rows(m.where(concept).select(key, concept.nick)))
                want = [(self.seen(c, k, name), self.nick.get((c, k))) for c, k in within]
                assert got == normalize(want), f"{when}: {name}.nick"
            if "email" in self.declared:
                got = normalize(package_rows(m.where(concept).select(key, concept.email)))
                want = [(self.seen(c, k, name), v) for c, k, v in self.email if (c, k) in within]
                assert got == normalize(want), f"{when}: {name}.email"
            if "tag" in self.declared:
                T = self.Tag
                got = normalize(package_rows(m.where(concept.tag(T)).select(key, T.id)))
                want = [(self.seen(c, k, name), t) for c, k, t in self.tag if (c, k) in within]
                assert got == normalize(want), f"{when}: {name}.tag"


@pytest.mark.parametrize("seed", SEEDS)
def test_a_schema_declared_between_loads_answers_for_every_fact(seed):
    rng = random.Random(seed * 7 + 1)
    world = _Growing(rng)
    steps = list(_STEPS)
    rng.shuffle(steps)
    for step in steps:
        world.declare(step)
        world.add_entities()
        world.write_facts()
        world.check(f"after loading past {step}")
