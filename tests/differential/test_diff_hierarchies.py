"""Concept hierarchies on seeded random models, asked by every road and answered in plain Python.

A seed draws animals on every level of one hierarchy: `Animal` (keyed by `id`, with a name, an age, an owner
and the link `knows` to other animals), its subtypes `Dog` and `Cat` that share its key, `Puppy` below `Dog`,
`Cyborg` with two parents (`Dog` and `Robot`, which gives it a `power`), and on some seeds `Bird`, a subtype
keyed on its own `tag` (links then store the entity's concept with its key), whose tags equal other animals'
ids on odd seeds and are texts on others. `knows` is declared before the subtypes on some seeds (a bridge per
level) and after them on others (one bridge). Each entity is loaded by a road of its own (a fact, a direct
write, a pandas frame); the links of a seed all take one road, and weights (a property the parent declares
after its subtypes) another. The questions are asked through the DataFrame and through the SQL text: the
entities of each concept with inherited properties, filters on them, aggregates per owner, links between two
levels, and walks over the parent's relation; rules (in memory, or in SQL rounds on every third seed) whose
head or body is a subtype; requirements on the parent and on subtypes.

The meaning stated here: an entity is made as one concept and is an entity of every concept above it. A
concept's questions read its own entities and those of every concept below it, each once; a walk over a
relation declared on the parent steps through links of every level. Read through a concept, the key of an
entity of a subtype keyed on its own is missing (`Animal.id` of a bird), as that concept's key never names it.
"""
from __future__ import annotations

import dataclasses
import os
import random
from collections import defaultdict
from typing import Any

import pandas as pd
import pytest

import tolvin_duckdb as td
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Integer, String
from harness import normalize, package_rows

# `MARLO_DIFF_HIERARCHY_SEEDS=n` runs n seeds (for sweeps by hand).
SEEDS = tuple(range(int(os.environ.get("MARLO_DIFF_HIERARCHY_SEEDS", "0")) or 3))
LEVELS = ("Animal", "Dog", "Cat", "Puppy", "Cyborg")
# Each concept with the concepts below it.
BELOW = {"Animal": LEVELS + ("Bird",), "Dog": ("Dog", "Puppy", "Cyborg"), "Cat": ("Cat",), "Puppy": ("Puppy",),
         "Cyborg": ("Cyborg",), "Bird": ("Bird",)}
DOG_LINE = ("Dog", "Puppy", "Cyborg")
ROADS = ("facts", "define", "frame")


@dataclasses.dataclass
class Entity:
    concept: str
    key: Any  # an id, or a bird's tag (a number or a text)
    name: str | None
    age: int | None
    owner: int | None
    breed: str | None = None
    power: int | None = None

    @property
    def ref(self) -> tuple:
        return (self.concept, self.key)


@dataclasses.dataclass
class Data:
    own_keys: bool  # whether Bird (keyed on its own tag) is declared
    late_links: bool  # whether `knows` is declared after the subtypes (one bridge) or before (one per subtype)
    persons: list
    entities: list
    roads: dict  # entity ref -> the road that loads it
    knows: list  # (source ref, target ref)
    link_road: str
    threshold: int
    weights: dict  # entity ref -> weight, given by facts on the parent's property after the entities exist

    def of(self, concept: str) -> list:
        return [e for e in self.entities if e.concept == concept]

    def within(self, concept: str) -> list:
        """The entities of `concept`: those made as it or as a concept below it."""
        return [e for e in self.entities if e.concept in BELOW[concept]]

    def shared_keys(self) -> bool:
        birds = {e.key for e in self.of("Bird")}
        return any(e.key in birds for e in self.entities if e.concept != "Bird")

    def concepts(self) -> tuple:
        return LEVELS + (("Bird",) if self.own_keys else ())


def generate(seed: int) -> Data:
    rng = random.Random(seed * 7919 + 11)
    own_keys = seed % 3 != 0
    persons = [1, 2, 3]
    ids = rng.sample(range(1, 60), rng.randint(9, 14))
    entities = []
    for position, key in enumerate(ids):
        concept = LEVELS[position] if position < len(LEVELS) else rng.choice(LEVELS)
        entities.append(_entity(rng, concept, key, persons))
    if own_keys:
        # On odd seeds tags are drawn among the ids too: a bird and another animal share the number.
        tags = rng.sample(ids[:4], 2) + [60] if seed % 2 else [60, 61, 62]
        if seed % 4 == 2:  # text tags, with the separator of a hierarchy-global key in them
            tags = [f"b:{tag}" for tag in tags]
        for tag in tags:
            entities.append(_entity(rng, "Bird", tag, persons))
    roads = {e.ref: rng.choice(ROADS) for e in entities}
    refs = [e.ref for e in entities]
    links = {(rng.choice(refs), rng.choice(refs)) for _ in range(2 * len(refs))}
    birds = [e.ref for e in entities if e.concept == "Bird"]
    links |= {(rng.choice(birds), rng.choice(birds)) for _ in range(3 if birds else 0)}
    knows = sorted(links)
    weights = {ref: rng.randint(1, 50) for ref in rng.sample(refs, len(refs) // 2)}
    # Each seed's links take another road, and its weights a third.
    return Data(own_keys, seed % 4 >= 2, persons, entities, roads, knows, ROADS[(seed + 1) % 3], rng.randint(3, 15),
                weights)


def _entity(rng: random.Random, concept: str, key: Any, persons: list) -> Entity:
    def maybe(value):
        return None if rng.random() < 0.2 else value

    return Entity(
        concept, key, maybe(f"{concept[0].lower()}{key}"), maybe(rng.randint(0, 20)), maybe(rng.choice(persons)),
        breed=maybe(rng.choice(("lab", "pug"))) if concept in DOG_LINE else None,
        power=maybe(rng.randint(1, 9)) if concept == "Cyborg" else None,
    )


# --- the model and its loading ------------------------------------------------------------------------------


class World:
    """The model of one seed, with its facts loaded on every road."""

    def __init__(self, data: Data, sql_rounds: bool = False) -> None:
        m = td.Model()
        if sql_rounds:
            m.con.execute("SET marlo_datalog_in_memory = false")
        self.model, self.data = m, data
        Person = m.Concept("Person", identify_by={"pid": Integer})
        Animal = m.Concept("Animal", identify_by={"id": Integer})
        Animal.name = m.Property(f"{Animal} has {String:name}")
        Animal.age = m.Property(f"{Animal} has {Integer:age}")
        Animal.owner = m.Property(f"{Animal} owned by {Person}")
        if not data.late_links:
            Animal.knows = m.Relationship(f"{Animal} knows {Animal:knows}")
        Dog = m.Concept("Dog", extends=[Animal])
        Dog.breed = m.Property(f"{Dog} has {String:breed}")
        Cat = m.Concept("Cat", extends=[Animal])
        Puppy = m.Concept("Puppy", extends=[Dog])
        Robot = m.Concept("Robot", identify_by={"id": Integer})
        Robot.power = m.Property(f"{Robot} has {Integer:power}")
        Cyborg = m.Concept("Cyborg", extends=[Dog, Robot])
        self.c = {"Person": Person, "Animal": Animal, "Dog": Dog, "Cat": Cat, "Puppy": Puppy, "Cyborg": Cyborg}
        if data.own_keys:
            tag_type = String if any(isinstance(e.key, str) for e in data.of("Bird")) else Integer
            self.c["Bird"] = m.Concept("Bird", extends=[Animal], identify_by={"tag": tag_type})
        if data.late_links:
            Animal.knows = m.Relationship(f"{Animal} knows {Animal:knows}")
        # Declared on the parent after its subtypes: each existing subtype gets the column.
        Animal.weight = m.Property(f"{Animal} weighs {Integer:weight}")
        m.define(*[Person.new(pid=p) for p in data.persons])
        self._load_entities()
        self._load_links()
        self._load_weights()

    def key(self, concept: str) -> str:
        return "tag" if concept == "Bird" else "id"

    def lookup(self, ref: tuple) -> Any:
        concept, key = ref
        return self.c[concept].lookup(**{self.key(concept): key})

    def _fields(self, e: Entity) -> dict:
        fields = {self.key(e.concept): e.key, "name": e.name, "age": e.age, "breed": e.breed, "power": e.power}
        fields = {name: value for name, value in fields.items() if value is not None}
        if e.owner is not None:
            fields["owner"] = self.c["Person"].lookup(pid=e.owner)
        return fields

    def _load_entities(self) -> None:
        m, by_road = self.model, defaultdict(list)
        for e in self.data.entities:
            by_road[self.data.roads[e.ref]].append(e)
        m.define_facts(*[self.c[e.concept].new(**self._fields(e)) for e in by_road["facts"]])
        m.define(*[self.c[e.concept].new(**self._fields(e)) for e in by_road["define"]])
        frames = []
        for concept in self.data.concepts():
            rows = [e for e in by_road["frame"] if e.concept == concept]
            if not rows:
                continue
            frame = pd.DataFrame({
                "key": pd.Series([e.key for e in rows], dtype=object if isinstance(rows[0].key, str) else "int64"),
                "name": pd.Series([e.name for e in rows], dtype=object),
                "age": pd.Series([e.age for e in rows], dtype="Int64"),
                "owner": pd.Series([e.owner for e in rows], dtype="Int64"),
            })
            fields = {self.key(concept): frame["key"], "name": frame["name"], "age": frame["age"],
                      "owner": self.c["Person"].lookup(pid=frame["owner"])}
            if concept in DOG_LINE:
                fields["breed"] = pd.Series([e.breed for e in rows], dtype=object)
            if concept == "Cyborg":
                fields["power"] = pd.Series([e.power for e in rows], dtype="Int64")
            frames.append(self.c[concept].new(**fields))
        m.define(*frames)

    def _load_weights(self) -> None:
        """Facts on the parent's property about entities of every level, through the parent's property."""
        m, road, weigh = self.model, ROADS[(ROADS.index(self.data.link_road) + 1) % 3], self.c["Animal"].weight
        if road == "frame":
            by_concept = defaultdict(list)
            for ref, weight in self.data.weights.items():
                by_concept[ref[0]].append((ref[1], weight))
            facts = []
            for concept, rows in by_concept.items():
                frame = pd.DataFrame(rows, columns=["k", "w"])
                facts.append(weigh(self.c[concept].lookup(**{self.key(concept): frame["k"]}), frame["w"]))
            m.define(*facts)
            return
        facts = [weigh(self.lookup(ref), weight) for ref, weight in self.data.weights.items()]
        (m.define_facts if road == "facts" else m.define)(*facts)

    def _load_links(self) -> None:
        m, road = self.model, self.data.link_road
        if road == "frame":
            pairs, frames = defaultdict(list), []
            for src, dst in self.data.knows:
                pairs[(src[0], dst[0])].append((src[1], dst[1]))
            for (source, target), keys in pairs.items():
                frame = pd.DataFrame(keys, columns=["s", "t"])
                S, T = self.c[source], self.c[target]
                frames.append(S.knows(S.lookup(**{self.key(source): frame["s"]}),
                                      T.lookup(**{self.key(target): frame["t"]})))
            m.define(*frames)
            return
        # Through the source's level, or through the parent that declares the relation (every other link).
        facts = [self.c[src[0] if i % 2 else "Animal"].knows(self.lookup(src), self.lookup(dst))
                 for i, (src, dst) in enumerate(self.data.knows)]
        (m.define_facts if road == "facts" else m.define)(*facts)


# --- the answers in plain Python ----------------------------------------------------------------------------


def reached(pairs: list, low: int, high: int) -> set:
    """(a, b) joined by a walk of `low` to `high` steps of `pairs`."""
    out = defaultdict(set)
    for a, b in pairs:
        out[a].add(b)
    found, frontier = set(), {(a, a) for a in out}
    for steps in range(1, high + 1):
        frontier = {(a, c) for a, b in frontier for c in out.get(b, ())}
        if steps >= low:
            found |= frontier
    return found


def key_through(e: Entity, concept: str) -> Any:
    """The key of `e` read through `concept`: missing for a bird read through a concept above Bird."""
    return None if e.concept == "Bird" and concept != "Bird" else e.key


def _sum(values: list) -> Any:
    known = [v for v in values if v is not None]
    return sum(known) if known else None


# --- questions ----------------------------------------------------------------------------------------------


def _key(value: Any) -> Any:
    """A key as a walk gives it back (text for every level): a number, or a text tag (never numeric here)."""
    if value is None or value is pd.NA or (isinstance(value, float) and value != value):
        return None
    text = str(value)
    return int(text) if text.lstrip("-").isdigit() else text


def _both_roads(query: Any) -> list:
    """The rows of the DataFrame and of the SQL text run as it stands, each tagged with its road."""
    text = query.model.con.execute(query.to_sql()).fetchall()
    return [("df",) + tuple(r) for r in package_rows(query)] + [("sql",) + tuple(r) for r in text]


def _tagged(rows: list) -> list:
    return [(road,) + tuple(r) for road in ("df", "sql") for r in rows]


def ask_entities(w: World, rng: random.Random) -> list:
    """Per concept: its own entities with their inherited properties, a filter on one, aggregates per owner."""
    m, data, t = w.model, w.data, w.data.threshold
    out = []
    for name in data.concepts():
        C, key, own = w.c[name], w.key(name), data.within(name)
        P = w.c["Person"].ref()
        checks = [
            ("all", m.where(C).select(getattr(C, key), C.name, C.age, C.weight),
             [(key_through(e, name), e.name, e.age, data.weights.get(e.ref)) for e in own]),
            ("filter", m.where(C.age > t).select(getattr(C, key), C.name),
             [(key_through(e, name), e.name) for e in own if e.age is not None and e.age > t]),
            ("owner", m.where(C.owner == P).select(getattr(C, key), P.pid),
             [(key_through(e, name), e.owner) for e in own if e.owner is not None]),
            ("per_owner", m.where(C.owner == P).select(P.pid, agg.count(C).per(P), agg.sum(C.age).per(P)),
             [(p, len(group), _sum([e.age for e in group]))
              for p in data.persons for group in [[e for e in own if e.owner == p]] if group]),
        ]
        if name in DOG_LINE:
            checks.append(("breed", m.where(C.breed == "lab", C.age <= t).select(getattr(C, key)),
                           [(e.key,) for e in own if e.breed == "lab" and e.age is not None and e.age <= t]))
        if name == "Cyborg":
            checks.append(("power", m.where(C.power > 4).select(C.id, C.power, C.breed),
                           [(e.key, e.power, e.breed) for e in own if e.power is not None and e.power > 4]))
        for label, query, expected in checks:
            out.append(((name, label), _both_roads(query), _tagged(expected)))
    # Set operations over a line: its levels' rows put together, and a subtype's rows taken from its parent's.
    line = [w.c[name] for name in DOG_LINE]
    query = td.concat(*[m.where(C.age > t).select(C.id.alias("k"), C.name.alias("n")) for C in line])
    expected = [(e.key, e.name) for name in DOG_LINE for e in data.within(name) if e.age is not None and e.age > t]
    out.append((("dog line",), _both_roads(query), _tagged(expected)))
    Dog, Puppy = w.c["Dog"], w.c["Puppy"]
    query = td.except_(m.where(Dog).select(Dog.id.alias("k"), Dog.name.alias("n")),
                       m.where(Puppy).select(Puppy.id.alias("k"), Puppy.name.alias("n")))
    expected = {(e.key, e.name) for e in data.within("Dog")} - {(e.key, e.name) for e in data.of("Puppy")}
    out.append((("dogs but puppies",), _both_roads(query), _tagged(list(expected))))
    return out


def ask_links(w: World, rng: random.Random) -> list:
    """Links between two levels, and walks of one to three steps over the parent's relation."""
    m, data = w.model, w.data
    names = data.concepts()
    pairs = rng.sample([(a, b) for a in names for b in names], 8)
    out = []
    for source, target in pairs:
        a, b = w.c[source].ref(), w.c[target].ref()
        query = m.where(a.knows(b)).select(getattr(a, w.key(source)), getattr(b, w.key(target)), b.name)
        names_of = {e.ref: e.name for e in data.entities}
        between = [(s, d) for s, d in data.knows if s[0] in BELOW[source] and d[0] in BELOW[target]]
        entity = {e.ref: e for e in data.entities}
        expected = [(key_through(entity[s], source), key_through(entity[d], target), names_of[d]) for s, d in between]
        out.append((("knows", source, target), _both_roads(query), _tagged(expected)))
        # Per source: its links to the target level, and whether it has none (a negated link).
        a, b = w.c[source].ref(), w.c[target].ref()
        key_a = getattr(a, w.key(source))
        query = m.where(a.knows(b)).select(key_a, agg.count(b).per(a))
        counts = defaultdict(int)
        for s, d in between:
            counts[s] += 1
        out.append((("count", source, target), _both_roads(query),
                    _tagged([(key_through(entity[s], source), n) for s, n in counts.items()])))
        a, b = w.c[source].ref(), w.c[target].ref()
        query = m.where(a, td.not_(a.knows(b))).select(getattr(a, w.key(source)))
        expected = [(key_through(e, source),) for e in data.within(source) if e.ref not in counts]
        out.append((("none", source, target), _both_roads(query), _tagged(expected)))
        # Two levels joined on an inherited reference.
        a, b = w.c[source].ref(), w.c[target].ref()
        query = m.where(a.owner == b.owner).select(getattr(a, w.key(source)), getattr(b, w.key(target)))
        expected = [(key_through(e, source), key_through(f, target)) for e in data.within(source)
                    for f in data.within(target) if e.owner is not None and e.owner == f.owner]
        out.append((("same owner", source, target), _both_roads(query), _tagged(expected)))
    walks = reached(data.knows, 1, 3)
    for source, target in rng.sample(pairs, 4):
        u, v = w.c[source].ref(), w.c[target].ref()
        path = m.path(u, w.c["Animal"].knows.repeat(1, 3), v).all_paths()
        query = m.select(getattr(u, w.key(source)), getattr(v, w.key(target)), path.path_id)
        if data.shared_keys():
            # A walk reads links of every level by key: keys that two levels share are refused, not merged.
            with pytest.raises(Exception, match="share the key"):
                query.to_df()
            continue
        frame = query.to_df()
        got = list({(_key(s), _key(d)) for s, d, _ in frame.itertuples(index=False, name=None)})
        entity = {e.ref: e for e in data.entities}
        expected = list({(key_through(entity[s], source), key_through(entity[d], target))
                         for s, d in walks if s[0] in BELOW[source] and d[0] in BELOW[target]})
        out.append((("walk", source, target), got, expected))
    # The ends of walks of one or more steps from each level's entities, to any level.
    closure = reached(data.knows, 1, len(data.knows) + 1)
    for source in rng.sample(names, 2):
        ends = m.rpq(w.c[source], w.c["Animal"].knows.plus()).paths()
        query = m.select(ends.src, ends.dst)
        if data.shared_keys():
            with pytest.raises(Exception, match="share the key"):
                query.to_df()
            continue
        got = [(_key(s), _key(d)) for s, d in package_rows(query)]
        expected = list({(s[1], d[1]) for s, d in closure if s[0] in BELOW[source]})
        out.append((("rpq", source), got, expected))
    return out


_shared: dict = {}


def _world(seed: int) -> World:
    if seed not in _shared:
        _shared[seed] = World(generate(seed))
    return _shared[seed]


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("ask", [ask_entities, ask_links], ids=["entities", "links"])
def test_questions_over_every_level(ask, seed):
    w = _world(seed)
    rng = random.Random(seed * 31 + len(ask.__name__))
    wrong = [(label, normalize(got), normalize(expected))
             for label, got, expected in ask(w, rng) if normalize(got) != normalize(expected)]
    assert not wrong, f"seed {seed}: " + "\n".join(f"{label}: got {g!r}, expected {e!r}" for label, g, e in wrong)


# --- rules and requirements ---------------------------------------------------------------------------------


def _requirement_violations(w: World, seniors: int) -> tuple:
    """Requirements on the parent and on subtypes: the violations each finds, and the count in plain Python.

    `seniors` animals made by a rule have no age and no link: each fails the parent's requirement on links."""
    data = w.data
    m, c, t = w.model, w.c, data.threshold
    ages = {e.ref: e.age for e in data.entities}
    meets = {s for s, d in data.knows if ages[d] is not None and ages[d] >= t}
    table = []
    for name in ("Animal", "Dog", "Puppy"):
        C, own = c[name], data.within(name)
        table += [
            (f"{name}_age", lambda m, C=C: m.require(C.age >= t, name=f"{C._concept_name}_age"),
             sum(e.age is not None and e.age < t for e in own)),
            # Through the parent's relation: one violation per entity without a link to an animal (of any
            # level) that meets it.
            (f"{name}_knows", lambda m, C=C: m.require(C.knows.age >= t, name=f"{C._concept_name}_knows"),
             sum(e.ref not in meets for e in own) + (seniors if name == "Animal" else 0)),
        ]
    Dog = c["Dog"]
    table.append(("lab", lambda m: m.where(Dog.breed == "lab").require(Dog.age >= t, name="lab"),
                  sum(e.breed == "lab" and e.age is not None and e.age < t for e in data.within("Dog"))))
    for _name, register, _expected in table:
        register(m)
    got = {name: len(m.con.execute(m.constraints[name]).fetchall()) for name, _r, _e in table}
    return got, {name: expected for name, _r, expected in table}


def _closure_within(pairs: list, concept: str) -> list:
    """The closure of the links whose two ends are entities of `concept` (every step stays in it), each pair of
    entities once, with their keys read through `concept`."""
    inside = [(s, d) for s, d in pairs if s[0] in BELOW[concept] and d[0] in BELOW[concept]]

    def key(ref):
        return None if ref[0] == "Bird" and concept != "Bird" else ref[1]

    return [(key(s), key(d)) for s, d in reached(inside, 1, len(inside) + 1)]


def _rules(w: World, concept: str) -> list:
    """Registers rules whose heads and bodies are subtypes; returns (label, query, expected rows)."""
    m, c, data, t = w.model, w.c, w.data, w.data.threshold
    Animal, Dog, Cat, Puppy = c["Animal"], c["Dog"], c["Cat"], c["Puppy"]
    Animal.likes = m.Relationship(f"{Animal} likes {Animal:likes}")
    Animal.rank = m.Property(f"{Animal} has {Integer:rank}")
    Animal.reach = m.Relationship(f"{Animal} reaches {Animal:reach}")
    Senior = m.Concept("Senior", extends=[Animal])
    # Two rules on one relation of the parent, each headed by other levels.
    d, k = Dog.ref(), Cat.ref()
    m.where(d.age > k.age).define(Animal.likes(d, k))
    a, p = Animal.ref(), Puppy.ref()
    m.where(a.owner == p.owner).define(Animal.likes(a, p))
    # A property of the parent derived for two subtypes.
    d, k = Dog.ref(), Cat.ref()
    m.where(d.age > t).define(Animal.rank(d, d.age * 10))
    m.where(k.name).define(Animal.rank(k, 1))
    # Entities of a subtype created from another subtype's entities (keys of their own: a key of a puppy
    # would name the puppy itself, which is no senior).
    p = Puppy.ref()
    m.where(p.age <= t).define(Senior.new(id=p.id + 100, name=p.name))
    # A closure over the parent's relation, read and written on one level.
    C = c[concept]
    x, y, z = C.ref(), C.ref(), C.ref()
    m.where(x.knows(y)).define(Animal.reach(x, y))
    m.where(x.reach(y), y.knows(z)).define(Animal.reach(x, z))

    def known(e):
        return e.age is not None

    dogs, cats, puppies = data.within("Dog"), data.within("Cat"), data.within("Puppy")
    animals = data.within("Animal")
    seniors = [(e.key + 100, e.name) for e in puppies if known(e) and e.age <= t]

    def rank(e):
        if e in dogs:
            return e.age * 10 if known(e) and e.age > t else None
        return 1 if e in cats and e.name else None

    d, k, a, p, x, y = Dog.ref(), Cat.ref(), Animal.ref(), Puppy.ref(), C.ref(), C.ref()
    return [
        ("likes dog-cat", m.where(d.likes(k)).select(d.id, k.id),
         [(e.key, f.key) for e in dogs for f in cats if known(e) and known(f) and e.age > f.age]),
        ("likes animal-puppy", m.where(a.likes(p)).select(a.id, p.id),
         [(key_through(e, "Animal"), f.key) for e in animals for f in puppies
          if e.owner is not None and e.owner == f.owner]),
        ("rank", m.where(Dog).select(Dog.id, Dog.rank), [(e.key, rank(e)) for e in dogs]),
        ("rank cat", m.where(Cat).select(Cat.id, Cat.rank), [(e.key, rank(e)) for e in cats]),
        ("rank animal", m.where(Animal).select(Animal.id, Animal.rank),
         [(key_through(e, "Animal"), rank(e)) for e in animals] + [(key, None) for key, _n in seniors]),
        ("senior", m.where(Senior).select(Senior.id, Senior.name), seniors),
        ("reach", m.where(x.reach(y)).select(getattr(x, w.key(concept)), getattr(y, w.key(concept))),
         _closure_within(data.knows, concept)),
    ]


@pytest.mark.parametrize("seed", SEEDS)
def test_rules_and_requirements_over_subtypes(seed):
    data = generate(seed)
    # Every third seed evaluates its rules in SQL rounds, the others in memory.
    road = "sql_rounds" if seed % 3 == 2 else "in_memory"
    w = World(data, sql_rounds=road == "sql_rounds")
    # The closure's level: the subtype keyed on its own where its tags equal other animals' ids.
    concept = "Bird" if data.shared_keys() else random.Random(seed).choice(data.concepts())
    wrong, seniors = [], 0
    for label, query, expected in _rules(w, concept):
        seniors = len(expected) if label == "senior" else seniors
        got, expected = normalize(_both_roads(query)), normalize(_tagged(expected))
        if got != expected:
            wrong.append(f"{label}: got {got!r}, expected {expected!r}")
    # Requirements read the loaded columns the rules leave alone: checked on the same model.
    got, expected = _requirement_violations(w, seniors)
    if got != expected:
        wrong.append(f"requirement violations: got {got!r}, expected {expected!r}")
    assert not wrong, f"seed {seed} ({road}), closure over {concept}:\n" + "\n".join(wrong)


