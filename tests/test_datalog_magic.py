"""Magic Sets: directions, growth of the magic set, injected filters and clean-up."""
from __future__ import annotations

import pytest

from tolvin_duckdb import Integer, Model, String
from tolvin_duckdb.compiler import datalog_magic as magic
from tolvin_duckdb.compiler.datalog_magic import apply_magic_sets, cleanup_magic_sets
from tolvin_duckdb.expression import Expression, NegatedExpression
from tolvin_duckdb.query import Query


class Rule:
    """The fields of a rule that the rewrite reads: heads, body and body relations."""

    def __init__(self, consequences, filters, model=None, reads=()):
        self.consequences = list(consequences)
        self.query = Query(model, list(filters)) if model is not None else _Body(filters)
        self.body_properties = {(member, "normal") for member in reads}


class _Body:
    def __init__(self, filters):
        self.filters = list(filters)


@pytest.fixture
def m():
    model = Model()
    person = model.Concept("Person", identify_by={"id": String})
    model.Relationship(f"{person} knows {person}")
    model.Property(f"{person} has {Integer:score}")
    model.Property(f"{person} has {String:next_id}")
    model.con.execute(
        "INSERT INTO person (id, next_id) VALUES ('a', NULL), ('b', 'a'), ('c', 'b'), ('d', NULL), ('e', 'z')"
    )
    model.con.execute(
        "INSERT INTO rel_person_knows_person VALUES ('b', 'a'), ('c', 'b'), ('a', 'd'), ('e', 'e')"
    )
    return model


def _people(model):
    person = model._concepts["Person"]
    return person, person.properties["knows"], person.properties["score"]


def _magic_ids(model, table="magic_Person_score_temp"):
    return sorted(row[0] for row in model.con.execute(f'SELECT id FROM "{table}"').fetchall())


def _tables(model):
    return {row[0] for row in model.con.execute("SELECT table_name FROM duckdb_tables()").fetchall()}


# --- directions -----------------------------------------------------------------------------------


def test_directions(m):
    person, knows, _ = _people(m)
    h, x, y = person.ref("h"), person.ref("x"), person.ref("y")

    def directions(*filters):
        return magic._magic_directions_for(Rule([h.score(1)], filters), knows)

    cases = [
        ((x.knows(h),), {"backward"}),
        ((h.knows(x),), {"forward"}),
        ((h.knows(h),), {"backward", "forward"}),
        ((x.knows(h), h.knows(y)), {"backward", "forward"}),
        ((Expression(x.score > 1, "&", NegatedExpression(h.knows(x))),), {"forward"}),
        ((knows(h, x),), {"forward"}),
        ((x.knows(y),), {"backward"}),
        ((), {"backward"}),
    ]
    for filters, expected in cases:
        assert directions(*filters) == expected, filters


def test_equality_edge_specs(m):
    person, _, _ = _people(m)
    other = m.Concept("Pet", identify_by={"id": String})
    m.Property(f"{other} has {String:next_id}")
    p1, p2, pet = person.ref("p1"), person.ref("p2"), other.ref("pet")
    head = [p2.score(1)]
    spec = ("person", "id", "next_id")
    cases = [
        ([Expression(p1.next_id, "==", p2.id)], [spec]),
        ([Expression(p2.id, "=", p1.next_id)], [spec]),
        ([Expression(p1.next_id == p2.id, "&", p1.score > 0)], []),
        ([Expression(pet.next_id, "==", p2.id)], []),
        ([Expression(p2.next_id, "==", p2.id)], []),
        ([Expression(p1.next_id, "==", p2.next_id)], []),
    ]
    for filters, expected in cases:
        assert magic._equality_edge_growth_specs(Rule(head, filters), "Person") == expected, filters


# --- the rewrite ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "shape, expected",
    [
        ("backward", ["a", "b", "c"]),
        ("forward", ["a", "d"]),
        ("equality", ["a", "b", "c"]),
    ],
)
def test_growth_reaches_what_feeds_the_bound_head(m, shape, expected):
    person, knows, score = _people(m)
    h, x = person.ref("h"), person.ref("x")
    body = {
        "backward": [x.knows(h)],
        "forward": [h.knows(x)],
        "equality": [Expression(x.next_id, "==", h.id)],
    }[shape]
    rule = Rule([h.score(1)], body, m, reads=[knows] if shape != "equality" else [])
    tables, concepts, injected = apply_magic_sets(m, [score], [rule], {"Person": ["a"]})
    assert _magic_ids(m) == expected
    assert concepts == ["Magic_Person_score"]
    assert tables == ["magic_Person_score_temp", "magic_person_score"]
    (pair,) = injected
    condition = pair[1]
    assert pair[0] is rule and rule.query.filters[-1] is condition
    assert condition.op == "==" and condition.right.concept_ref is h
    assert condition.left.concept_ref.alias == f"magic_ref_{id(rule)}"
    assert m._concepts["Magic_Person_score"].table_name == "magic_Person_score_temp"

    cleanup_magic_sets(m, tables, concepts, injected)
    assert rule.query.filters == body and "Magic_Person_score" not in m._concepts
    assert not {"magic_Person_score_temp", "magic_person_score"} & _tables(m)
    # A second clean-up with the same lists finds nothing left to undo.
    cleanup_magic_sets(m, tables, concepts, injected)


def test_nothing_bound_changes_nothing(m):
    person, knows, score = _people(m)
    h, x = person.ref("h"), person.ref("x")
    rule = Rule([h.score(1)], [x.knows(h)], m, reads=[knows])
    before = set(m._concepts)
    for bound in ({}, {"Pet": ["a"]}):
        assert apply_magic_sets(m, [score, knows], [rule], bound) == ([], [], [])
    assert set(m._concepts) == before and len(rule.query.filters) == 1
    assert not any(name.startswith("magic_") for name in _tables(m))


def test_magic_set_details(m):
    person, knows, score = _people(m)
    h, x = person.ref("h"), person.ref("x")
    first = Rule([h.score(1)], [x.knows(h)], m, reads=[knows])
    second = Rule([h.score(2)], [h.knows(x)], m, reads=[knows])
    unrelated = Rule([h.knows(x)], [x.knows(h)], m, reads=[knows])

    # Leftovers of an interrupted evaluation are emptied and replaced.
    m.con.execute('CREATE TABLE "magic_Person_score_temp" (id VARCHAR PRIMARY KEY)')
    m.con.execute("INSERT INTO \"magic_Person_score_temp\" VALUES ('stale')")
    stale = m.Concept("Magic_Person_score", identify_by={"id": String})

    state = apply_magic_sets(m, [score], [first, second, unrelated], {"Person": [7, "a"]})
    # Integers are stored as decimal text; growth in both rules' directions.
    assert _magic_ids(m) == ["7", "a", "b", "c", "d"]
    assert m._concepts["Magic_Person_score"] is not stale
    (_, one), (_, two) = state[2]
    assert one.left.concept_ref.alias != two.left.concept_ref.alias
    assert len(unrelated.query.filters) == 1

    # Only the very object injected is removed, not an equal-looking filter.
    twin = Expression(one.left, "==", one.right)
    first.query.filters.append(twin)
    cleanup_magic_sets(m, *state)
    assert first.query.filters[-1] is twin and len(first.query.filters) == 2


def test_growth_tolerates_tables_without_key_columns(m):
    person, knows, score = _people(m)
    h, x = person.ref("h"), person.ref("x")
    broken = m.Relationship(f"{person} likes {person}")
    m.con.execute(f'ALTER TABLE "{broken.mapped_to.table_name}" RENAME COLUMN source_id TO src')
    rule = Rule([h.score(1)], [x.likes(h), x.knows(h)], m, reads=[broken, knows])
    state = apply_magic_sets(m, [score], [rule], {"Person": ["a"]})
    assert _magic_ids(m) == ["a", "b", "c"]
    cleanup_magic_sets(m, *state)


def test_growth_stops_after_one_hundred_passes(m):
    person, knows, score = _people(m)
    m.con.execute("DELETE FROM rel_person_knows_person")
    m.con.execute(
        "INSERT INTO rel_person_knows_person "
        "SELECT 'n' || (i + 1), 'n' || i FROM range(0, 150) t(i)"
    )
    h, x = person.ref("h"), person.ref("x")
    rule = Rule([h.score(1)], [x.knows(h)], m, reads=[knows])
    state = apply_magic_sets(m, [score], [rule], {"Person": ["n0"]})
    assert len(_magic_ids(m)) == 101
    cleanup_magic_sets(m, *state)


def test_a_table_that_already_existed_is_not_dropped(m):
    """The concept declaration reuses an existing table of its name; clean-up must leave it."""
    person, knows, score = _people(m)
    m.con.execute("CREATE TABLE magic_person_score (id VARCHAR PRIMARY KEY)")
    m.con.execute("INSERT INTO magic_person_score VALUES ('keep')")
    h, x = person.ref("h"), person.ref("x")
    rule = Rule([h.score(1)], [x.knows(h)], m, reads=[knows])
    state = apply_magic_sets(m, [score], [rule], {"Person": ["a"]})
    assert state[0] == ["magic_Person_score_temp"]
    cleanup_magic_sets(m, *state)
    assert m.con.execute("SELECT id FROM magic_person_score").fetchall() == [("keep",)]


def test_a_failed_rewrite_is_undone(m, monkeypatch):
    person, knows, score = _people(m)
    h, x = person.ref("h"), person.ref("x")
    rule = Rule([h.score(1), h.knows(x)], [x.knows(h)], m, reads=[knows])
    declare = m.Concept

    def failing(name, **kwargs):
        if name == "Magic_Person_knows":
            raise RuntimeError("declaration failed")
        return declare(name, **kwargs)

    monkeypatch.setattr(m, "Concept", failing)
    with pytest.raises(RuntimeError, match="declaration failed"):
        apply_magic_sets(m, [score, knows], [rule], {"Person": ["a"]})
    assert len(rule.query.filters) == 1 and "Magic_Person_score" not in m._concepts
    assert not any(name.lower().startswith("magic_") for name in _tables(m))
