"""Bound identities of a query, and narrowing an evaluation to the rules that changed."""

from __future__ import annotations

import pytest

from tolvin_duckdb.compiler import datalog_compiler as dc
from tolvin_duckdb.expression import Expression
from tolvin_duckdb.parameter import Parameter
from test_datalog_compiler_doubles import FakeMember, FakeModel, FakeRule

DEPS_SQL = "SELECT rule_name, writes, reads FROM marlo_datalog_dependencies()"


# --- bound constants --------------------------------------------------------------------


@pytest.fixture(scope="module")
def people():
    from tolvin_duckdb.model import Model

    model = Model(require_extension=False)
    Person = model.Concept("Person")
    City = model.Concept("City")
    return model, Person, City


def _holding(query, condition):
    query.filters.append(condition)
    return query


def test_bound_constants(people):
    model, Person, City = people
    p, q, c = Person.ref(), Person.ref(), City.ref()
    cases = [
        (None, {}),
        (object(), {}),
        (model.where(p.id == 5), {"Person": {5}}),
        (model.where((p.id == 5) & (p.id == 7)), {"Person": {5, 7}}),
        (model.where((p.id == 5) | (p.id == 7)), {}),
        (model.where(Expression(5, "=", p.id)), {"Person": {5}}),
        (model.where(Expression(p.id, "==", "5")), {"Person": {"5"}}),
        (model.where(p.id == Parameter("who")), {}),
        (model.where(p.id == q.id), {}),
        (model.where(p.id < 5), {}),
        # where() refuses a comparison with None; a query holding one still binds nothing.
        (_holding(model.where(), Expression(p.id, "=", None)), {}),
        (model.where((c.id == "x") & ((p.id == 1) & (p.id == 2.5)), c.id == True), {"City": {"x", True}, "Person": {1, 2.5}}),
    ]
    for query, expected in cases:
        assert dc._detect_bound_constants(query) == expected, query


def test_bound_constants_keep_first_seen_key_order_and_types(people):
    model, Person, City = people
    p, c = Person.ref(), City.ref()
    found = dc._detect_bound_constants(model.where((c.id == 5) & (p.id == "5"), p.id == 5))
    assert list(found) == ["City", "Person"]
    assert found["Person"] == {"5", 5}


def test_long_conjunction_chain_is_scanned_fully(people):
    model, Person, _ = people
    p = Person.ref()
    chain = p.id == 0
    for value in range(1, 3000):
        chain = chain & (p.id == value)
    assert dc._detect_bound_constants(model.where(chain)) == {"Person": set(range(3000))}


def test_query_can_affect_rules(people):
    model, Person, City = people
    p, c = Person.ref(), City.ref()
    age = FakeMember("age", "Person")
    rules = FakeModel([FakeRule([FakeMember("score", "Team")], [age])])
    assert dc._query_can_affect_rules(rules, model.where(p.id == 1)) is True
    assert dc._query_can_affect_rules(rules, model.where(c.id == 1)) is False
    assert dc._query_can_affect_rules(rules, model.where(p.id > 1)) is False
    assert dc._query_can_affect_rules(rules, None) is False


# --- physical keys ----------------------------------------------------------------------


class Bridge:
    def __init__(self, table_name):
        self.table_name = table_name


class FakeConcept:
    def __init__(self, name, table_name=None, properties=None, extends=()):
        self._concept_name = name
        self.table_name = table_name
        self.properties = properties or {}
        self.extends = list(extends)


class FakeLink(FakeMember):
    def bridge_for(self, concept_name):
        return Bridge("rel_base_link")


@pytest.fixture
def catalog_model():
    model = FakeModel()
    base = FakeConcept("Base", "base", {"link": FakeLink("link", "Base")})
    person = FakeConcept("Person", "person", {"age": FakeMember("age", "Person", column_name="age_col")})
    person.properties["nocol"] = FakeMember("nocol", "Person")
    person.properties["friends"] = FakeMember("friends", "Person")
    person.properties["friends"].mapped_to = Bridge("person_friends")
    model._concepts = {
        "Base": base,
        "Aa": FakeConcept("Aa", "aa", extends=[base]),
        "Bb": FakeConcept("Bb", "bb", extends=[base]),
        "Person": person,
        "Tableless": FakeConcept("Tableless", None, {"x": FakeMember("x", column_name="x")}),
    }
    return model


@pytest.mark.parametrize(
    "path, key",
    [
        ("Aa.link", "T:rel_base_link"),
        ("Bb.link", "T:rel_base_link"),
        ("Person.age", "C:person.age_col"),
        ("Person.friends", "T:person_friends"),
        ("Person.nocol", "Person.nocol"),
        ("Tableless.x", "Tableless.x"),
        ("Person.missing", "Person.missing"),
        ("Nobody.age", "Nobody.age"),
        ("Person.", "Person."),
        ("nodot", "nodot"),
    ],
)
def test_physical_relation_key(catalog_model, path, key):
    assert dc._physical_relation_key(catalog_model, path) == key


def test_supertypes_are_searched_breadth_first_and_once(catalog_model):
    far = FakeMember("m")
    far.mapped_to = Bridge("far_table")
    near = FakeMember("m")
    near.mapped_to = Bridge("near_table")
    top = FakeConcept("Top", "top", {"m": far})
    left, right = FakeConcept("L", "l", extends=[top]), FakeConcept("R", "r", {"m": near}, extends=[top])
    catalog_model._concepts["D"] = FakeConcept("D", "d", extends=[left, right, left])
    assert dc._physical_relation_key(catalog_model, "D.m") == "T:near_table"
    assert dc._physical_relation_key(catalog_model, "D.nothing") == "D.nothing"


# --- affected rules ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "rows, new, expected",
    [
        # a new head that nothing else reads or writes
        ([("n", "Person.age", None), ("o", "Person.score", "Person.level")], ["n"], {"n"}),
        # a co-writer of the new rule's relation
        ([("n", "Person.age", None), ("o", "Person.age", "Person.level")], ["n"], {"n", "o"}),
        # co-writers through shared storage under two logical names
        ([("n", "Aa.link", None), ("o", "Bb.link", "Person.level")], ["n"], {"n", "o"}),
        # readers, transitively
        (
            [("n", "Person.age", None), ("r1", "Person.score", "Person.age"), ("r2", "Person.rank", "Person.score"), ("x", "Person.other", None)],
            ["n"],
            {"n", "r1", "r2"},
        ),
        # a new rule the engine does not list
        ([("o", "Person.age", None)], ["n"], None),
        # no rows at all
        ([], ["n"], None),
    ],
    ids=["alone", "co-writer", "shared-bridge", "transitive", "unknown-new", "no-rows"],
)
def test_affected_rule_names(catalog_model, rows, new, expected):
    catalog_model.con.dependency_rows = rows
    assert dc._affected_rule_names(catalog_model, new) == expected
    assert ("execute", DEPS_SQL) in catalog_model.log


def test_failing_dependency_function_means_no_narrowing(catalog_model):
    catalog_model.con.dependency_rows = RuntimeError("Catalog Error: no function marlo_datalog_dependencies")
    assert dc._affected_rule_names(catalog_model, ["n"]) is None


# --- narrowing ---------------------------------------------------------------------------


@pytest.fixture
def narrowing(catalog_model, monkeypatch):
    syncs: list = []

    def sync(model):
        syncs.append(list(model.datalog_rules))

    monkeypatch.setattr(dc, "_sync_catalog", sync)
    old_a, old_b = FakeRule([FakeMember("a")]), FakeRule([FakeMember("b")])
    catalog_model.datalog_rules = [old_a, old_b]
    catalog_model._datalog_evaluated_rules = [old_a, old_b]
    catalog_model._datalog_data_dirty = False
    return catalog_model, syncs, old_a, old_b


def name(rule):
    return "rule_" + str(id(rule))


def test_adding_an_isolated_rule_registers_only_it(narrowing):
    model, syncs, old_a, old_b = narrowing
    new = FakeRule([FakeMember("c")])
    model.datalog_rules.append(new)
    full = model.datalog_rules
    model.con.dependency_rows = [
        (name(old_a), "Person.a", None),
        (name(old_b), "Person.b", "Person.a"),
        (name(new), "Person.c", None),
    ]
    assert dc._narrow_to_affected_rules(model) is full
    assert model.datalog_rules == [new]
    assert syncs == [[new]]


def test_closure_keeps_model_order(narrowing):
    model, syncs, old_a, old_b = narrowing
    new = FakeRule([FakeMember("c")])
    model.datalog_rules.insert(0, new)
    model.datalog_rules.append(FakeRule([FakeMember("d")]))
    model._datalog_evaluated_rules.append(model.datalog_rules[-1])
    model.con.dependency_rows = [
        (name(old_a), "Person.a", "Person.c"),
        (name(old_b), "Person.b", None),
        (name(new), "Person.c", None),
        (name(model.datalog_rules[-1]), "Person.d", None),
    ]
    dc._narrow_to_affected_rules(model)
    assert model.datalog_rules == [new, old_a]


@pytest.mark.parametrize(
    "change",
    ["data-dirty", "never-evaluated", "nothing-new", "all-new", "removal-only", "affects-all"],
)
def test_declines_to_narrow(narrowing, change):
    model, syncs, old_a, old_b = narrowing
    new = FakeRule([FakeMember("c")])
    model.datalog_rules.append(new)
    model.con.dependency_rows = [
        (name(old_a), "Person.a", None),
        (name(old_b), "Person.b", None),
        (name(new), "Person.c", None),
    ]
    if change == "data-dirty":
        model._datalog_data_dirty = True
    elif change == "never-evaluated":
        del model._datalog_evaluated_rules
    elif change == "nothing-new":
        model.datalog_rules.remove(new)
    elif change == "all-new":
        model._datalog_evaluated_rules = [FakeRule()]
    elif change == "removal-only":
        model.datalog_rules[:] = [old_a]
    elif change == "affects-all":
        model.con.dependency_rows = [
            (name(old_a), "Person.a", "Person.c"),
            (name(old_b), "Person.b", "Person.a"),
            (name(new), "Person.c", None),
        ]
    before = list(model.datalog_rules)
    assert dc._narrow_to_affected_rules(model) is None
    assert model.datalog_rules == before
    assert syncs == []


def test_failed_subset_sync_restores_the_full_list(narrowing, monkeypatch):
    model, _syncs, old_a, old_b = narrowing
    new = FakeRule([FakeMember("c")])
    model.datalog_rules.append(new)
    full = model.datalog_rules
    model.con.dependency_rows = [(name(r), f"Person.{i}", None) for i, r in enumerate(full)]

    def fail(model):
        raise RuntimeError("sync failed")

    monkeypatch.setattr(dc, "_sync_catalog", fail)
    with pytest.raises(RuntimeError):
        dc._narrow_to_affected_rules(model)
    assert model.datalog_rules is full
