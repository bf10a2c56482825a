"""The full resync, the epoch protocol, foreign-key retries and CTE concepts, on the real engine."""
from __future__ import annotations

import sys
import types

import pytest

from catalog_doubles import (
    EXTENSION,
    FakeConcept,
    FakeProperty,
    ForeignKey,
    JoinTable,
    ModelStub,
    Recorder,
    Relationship,
    entries,
    open_engine,
)
from tolvin_duckdb.compiler import catalog_sync
from tolvin_duckdb.compiler.catalog_sync import (
    current_sync_epoch,
    get_all_properties,
    invalidate_sync_epoch,
    is_catalog_in_step,
    register_cte_concept,
    sync_catalog_to_cpp,
)

pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")


@pytest.fixture
def model():
    from tolvin_duckdb.model import Model

    return Model()


def _raw(model):
    return model.con._con


def _declare(model, *concepts):
    for concept in concepts:
        model._concepts[concept._concept_name] = concept


def test_resync_registers_every_member_shape(model):
    raw = _raw(model)
    raw.execute("CREATE TABLE employee(id INTEGER, name VARCHAR, emp_label VARCHAR)")
    person = FakeConcept(
        "Person",
        identity={"pid": int, "region": str, "code": str},
        properties={
            "pid": FakeProperty("person_pid", model=model),
            "name": FakeProperty("name", model=model),
            "manager": Relationship("Person", mapped_to=ForeignKey("manager_id")),
        },
    )
    thing = FakeConcept("Thing", properties={"label": FakeProperty("label", model=model)})
    employee = FakeConcept(
        "Employee",
        extends=[person, thing],
        properties={
            # redefined parent property: the subtype's column wins
            "label": FakeProperty("emp_label", model=model),
            "desk": Relationship("Desk", mapped_to=ForeignKey("employee_id")),
            "car": Relationship("Car", mapped_to=ForeignKey("car_id"), fk_on_source=True),
        },
    )
    dog = FakeConcept(
        "Dog",
        properties={
            "owner": FakeProperty("owner_id", target="Person", mapped_to=ForeignKey("owner_id")),
            "vet": FakeProperty("vet_ref", target="Vet"),
            "friends": Relationship(
                "Dog",
                mapped_to=JoinTable("rel_dog_friends_dog", "source_id", "target_id"),
                properties={"since": object()},
                algebraic=["symmetric"],
            ),
            "tags": Relationship(None, jv="JV:rel_dog_tags:source_id:tags", properties={"kind": object()}),
        },
    )
    union = FakeConcept("union_a_b", table="union_a_b", cte=True)
    _declare(model, person, thing, employee, dog, union)

    sync_catalog_to_cpp(model)

    assert entries(raw, "concept") == [
        ("Dog", "dog", "keys=id;parents="),
        ("Employee", "employee", "keys=id;parents=Person,Thing"),
        ("Person", "person", "keys=person_pid,region,code;parents="),
        ("Thing", "thing", "keys=id;parents="),
        ("union_a_b", "union_a_b", "keys=id;parents=;synthetic"),
    ]
    # Employee: "pid" is inherited and its column is not in employee's table, so
    # it is left out; "name" is inherited and present
    assert entries(raw, "property") == [
        ("Employee", "label", "emp_label"),
        ("Employee", "name", "name"),
        ("Person", "name", "name"),
        ("Person", "pid", "person_pid"),
        ("Thing", "label", "label"),
    ]
    assert entries(raw, "relationship") == [
        ("Dog", "friends", "Dog;JT:rel_dog_friends_dog:source_id:target_id"),
        ("Dog", "owner", "Person;FK:owner_id"),
        ("Dog", "tags", ";JV:rel_dog_tags:source_id:tags"),
        ("Dog", "vet", "Vet;FK:vet_ref"),
        ("Employee", "car", "Car;FK:car_id"),
        ("Employee", "desk", "Desk;FKT:employee_id"),
        ("Employee", "manager", "Person;FKT:manager_id"),
        ("Person", "manager", "Person;FK:manager_id"),
    ]
    assert entries(raw, "relationship_property") == [("friends", "since", None), ("friends", "symmetric", None)]
    assert is_catalog_in_step(model)


@pytest.mark.parametrize(
    "identity, properties, expected",
    [
        ({}, {}, "id"),
        (None, {}, "id"),
        ({"k": int}, {}, "k"),
        ({"k": int}, {"k": FakeProperty("k_col")}, "k_col"),
        ({"k": int}, {"k": FakeProperty(None)}, "k"),
        ({"a": int, "b": int}, {"b": FakeProperty("b_col")}, "a,b_col"),
    ],
)
def test_key_columns(identity, properties, expected):
    assert catalog_sync._key_columns(FakeConcept("C", identity=identity, properties=properties)) == expected


def test_inherited_property_without_column_is_still_registered(model):
    parent = FakeConcept("P", properties={"p": FakeProperty("", model=model)})
    batch_rows = []

    class Batch:
        def add(self, fn, params):
            batch_rows.append((fn, tuple(params)))

    catalog_sync._add_concept_rows(model, Batch(), FakeConcept("S", extends=[parent]))
    assert ("marlo_register_property", ("S", "p", "")) in batch_rows


def test_all_properties_order_and_most_derived_definition():
    a, b, c, d, e = (object() for _ in range(5))
    grand = FakeConcept("G", properties={"g": a, "shared": b})
    parent = FakeConcept("P", extends=[grand], properties={"p": c})
    other = FakeConcept("O", properties={"o": d, "p": e})
    child = FakeConcept("C", extends=[parent, other], properties={"shared": e, "own": a})

    merged = get_all_properties(child)

    assert list(merged) == ["g", "shared", "p", "o", "own"]
    assert merged["shared"] is e and merged["p"] is e
    assert catalog_sync.get_inherited_property_names(child) == {"g", "shared", "p", "o"}


def test_bridge_resolved_at_resync_is_written_back(model, monkeypatch):
    from tolvin_duckdb.relationship_bridges import jt_mapping_string

    bridge = JoinTable("rel_item_link_item", "source_id", "target_id")
    per_subtype = JoinTable("rel_item_link_item", "source_id", "target_id")
    link = Relationship("Item", mapped_to=bridge)
    link.value_type, link.value_column_name = "DOUBLE", ""
    link._concept_bridges = {"Item": bridge, "Book": per_subtype}
    seen = []

    def resolve(model_arg, mapping, source, target):
        seen.append((model_arg, source, target))
        resolved = JoinTable(mapping.table_name, mapping.source_key, mapping.target_key)
        resolved.source_qualified = resolved.target_qualified = True
        return resolved

    monkeypatch.setattr(catalog_sync, "_bridge_helpers", lambda: (resolve, jt_mapping_string))
    _declare(model, FakeConcept("Item", properties={"link": link}))

    sync_catalog_to_cpp(model)

    assert entries(_raw(model), "relationship") == [
        ("Item", "link", "Item;JT:rel_item_link_item:source_id:target_id#value@qq")
    ]
    assert seen == [(model, "Item", "Item")]
    assert link.mapped_to is not bridge and link.mapped_to.source_qualified
    assert link._concept_bridges["Item"] is link.mapped_to
    assert link._concept_bridges["Book"] is per_subtype


def _sentinel(model) -> None:
    # Something only a clear removes: it tells whether a resync ran.
    _raw(model).execute("SELECT marlo_register_concept('Sentinel', 's', 'id', '')").fetchall()


def _sentinel_survived(model) -> bool:
    return any(row[0] == "Sentinel" for row in entries(_raw(model), "concept"))


@pytest.mark.parametrize(
    "dirty, epoch_moved, force, resyncs",
    [
        (False, False, False, False),
        (False, False, True, True),
        (True, False, False, True),
        (False, True, False, True),
    ],
)
def test_skip_rule(model, dirty, epoch_moved, force, resyncs):
    _declare(model, FakeConcept("A"))
    sync_catalog_to_cpp(model)
    assert is_catalog_in_step(model)
    model._plan_cache["key"] = {"sql": "SELECT 1"}
    _sentinel(model)

    if dirty:
        model._schema_dirty = True
    if epoch_moved:
        invalidate_sync_epoch()
    sync_catalog_to_cpp(model, force=force)

    assert _sentinel_survived(model) is not resyncs
    assert ("key" in model._plan_cache) is not resyncs
    assert is_catalog_in_step(model)


def test_successful_resync_records_the_epoch_of_its_own_clear(model, monkeypatch):
    returned = []
    real_bump = catalog_sync._bump_sync_epoch

    def bump():
        returned.append(real_bump())
        return returned[-1]

    monkeypatch.setattr(catalog_sync, "_bump_sync_epoch", bump)
    sync_catalog_to_cpp(model, force=True)
    assert model._catalog_synced_epoch == returned[-1] and model._schema_dirty is False


@pytest.mark.parametrize("missing", ["_schema_dirty", "_catalog_synced_epoch"])
def test_missing_marks_count_as_out_of_step(missing):
    stub = ModelStub(open_engine())
    stub._schema_dirty = False
    stub._catalog_synced_epoch = current_sync_epoch()
    assert is_catalog_in_step(stub)
    delattr(stub, missing)
    assert not is_catalog_in_step(stub)
    sync_catalog_to_cpp(stub)
    assert is_catalog_in_step(stub)


def _boom():
    raise RuntimeError("boom")


class _ExplodingProperty(FakeProperty):
    @property
    def is_concept_to_concept(self):
        raise RuntimeError("no kind")

    @is_concept_to_concept.setter
    def is_concept_to_concept(self, value):
        pass


class _ExplodingConcept(FakeConcept):
    def get_identity_scheme(self):
        raise RuntimeError("no scheme")


@pytest.mark.parametrize(
    "break_model, printed",
    [
        (lambda m: m.views.__setitem__(None, "SELECT 1"), None),
        (
            lambda m: _declare(m, FakeConcept("C", properties={"r": Relationship(None, jv="XX:bad")})),
            "WARNING: failed to register marlo_register_relationship('C', 'r', '', 'XX:bad'): ",
        ),
        (
            lambda m: _declare(m, FakeConcept("C", properties={"bad": _ExplodingProperty("x")})),
            "WARNING: failed to register property bad on C: no kind",
        ),
        (
            lambda m: _declare(m, _ExplodingConcept("C")),
            "WARNING: failed to register concept C: no scheme",
        ),
        (lambda m: m._extra_catalog_syncs.append(_boom), "WARNING: failed to re-run extra catalog sync: boom"),
        (lambda m: m.constraints.__setitem__("c1", None), "WARNING: failed to re-register constraint c1: "),
    ],
)
def test_a_failed_step_is_reported_and_keeps_the_model_dirty(model, capsys, break_model, printed):
    _declare(model, FakeConcept("Good", properties={"p": FakeProperty("p", model=model)}))
    break_model(model)
    capsys.readouterr()

    sync_catalog_to_cpp(model)

    out = capsys.readouterr().out
    if printed is None:
        assert out == ""
    else:
        assert out.startswith(printed) and out.count("\n") == 1
    assert model._schema_dirty and not is_catalog_in_step(model)
    # the rest of the schema still went out
    assert ("Good", "p", "p") in entries(_raw(model), "property")
    # and the next call without force resyncs again
    _sentinel(model)
    sync_catalog_to_cpp(model)
    assert not _sentinel_survived(model)


def test_datalog_rules_are_synced_last_and_their_errors_propagate(model, monkeypatch):
    calls = []
    fake = types.ModuleType("tolvin_duckdb.compiler.datalog_catalog_sync")
    fake.sync_datalog_rules = lambda m: calls.append(m)
    monkeypatch.setitem(sys.modules, fake.__name__, fake)
    model.datalog_rules.append(object())

    sync_catalog_to_cpp(model)
    assert calls == [model] and is_catalog_in_step(model)

    fake.sync_datalog_rules = lambda m: _boom()
    before = current_sync_epoch()
    with pytest.raises(RuntimeError, match="boom"):
        sync_catalog_to_cpp(model, force=True)
    assert current_sync_epoch() > before
    assert model._catalog_synced_epoch < current_sync_epoch()


def test_a_model_whose_catalog_was_cleared_mid_resync_resyncs_next_time(tmp_path):
    from tolvin_duckdb.catalog import Catalog
    from tolvin_duckdb.model import Model

    path = str(tmp_path / "shared.duckdb")
    first, second = Model(db_path=path), Model(db_path=path)
    _declare(first, FakeConcept("A"))
    fired = []

    def clear_from_the_other_connection():
        if not fired:
            fired.append(True)
            Catalog(second).clear()

    first._extra_catalog_syncs.append(clear_from_the_other_connection)
    sync_catalog_to_cpp(first)

    # no failure was reported, yet the recorded epoch is behind: not in step
    assert first._schema_dirty is False and not is_catalog_in_step(first)
    assert entries(_raw(first), "concept") == []
    sync_catalog_to_cpp(first)
    assert [row[0] for row in entries(_raw(first), "concept")] == ["A"]


# --- foreign-key retry ----------------------------------------------------------------------

_ORPHAN = "marlo_register_fk: pet.owner_id does not reference person.id: 1 child value(s) have no parent row"


def _fk_model():
    engine = open_engine()
    engine.execute(
        "CREATE TABLE person(id INTEGER PRIMARY KEY); CREATE TABLE vet(id INTEGER PRIMARY KEY);"
        "CREATE TABLE comp(id VARCHAR); CREATE TABLE pet(id INTEGER, owner_id INTEGER, vet_id INTEGER, c VARCHAR);"
        "INSERT INTO pet VALUES (1, 5, 9, 'x')"
    )
    return ModelStub(Recorder(engine)), engine


def test_fk_retry_keeps_only_what_still_fails():
    model, engine = _fk_model()
    structural = {"params": ("pet", "c", "comp", "id"), "error": "comp.id has no single-column PRIMARY KEY"}
    model._fk_registration_failures = [
        {"params": ("pet", "owner_id", "person", "id"), "error": _ORPHAN},
        structural,
        {"params": ("pet", "vet_id", "vet", "id"), "error": "pet.vet_id does not reference vet.id"},
    ]
    engine.execute("INSERT INTO person VALUES (5)")

    catalog_sync._retry_recorded_fk_failures(model)

    record = model._fk_registration_failures
    assert record[0] is structural
    assert record[1]["params"] == ("pet", "vet_id", "vet", "id")
    assert "does not reference vet.id" in record[1]["error"] and "child value(s)" in record[1]["error"]
    assert len(record) == 2
    assert entries(engine, "foreign_key") == [("pet", "owner_id", "person.id")]
    # the structural refusal was never asked again
    assert [params for _, params in model.con.statements] == [
        ["pet", "owner_id", "person", "id"],
        ["pet", "vet_id", "vet", "id"],
    ]

    engine.execute("INSERT INTO vet VALUES (9)")
    model._fk_registration_failures.remove(structural)
    catalog_sync._retry_recorded_fk_failures(model)
    assert "_fk_registration_failures" not in vars(model)


@pytest.mark.parametrize("record", [None, []])
def test_fk_retry_without_record_issues_nothing(record):
    model, _ = _fk_model()
    if record is not None:
        model._fk_registration_failures = record
    catalog_sync._retry_recorded_fk_failures(model)
    assert model.con.statements == []


def test_fk_retry_without_connection_keeps_the_record():
    model = ModelStub()
    model._fk_registration_failures = [{"params": ("a", "b", "c", "d"), "error": "does not reference"}]
    catalog_sync._retry_recorded_fk_failures(model)
    assert len(model._fk_registration_failures) == 1


def test_resync_asks_again_for_refused_keys_once_parents_exist(model):
    from tolvin_duckdb.catalog_batch import queue

    raw = _raw(model)
    raw.execute("CREATE TABLE person(id INTEGER PRIMARY KEY); CREATE TABLE pet(id INTEGER, owner_id INTEGER)")
    raw.execute("INSERT INTO pet VALUES (1, 5)")
    queue(model, "marlo_register_fk", ("pet", "owner_id", "person", "id"))
    model.con.execute("SELECT 1").fetchall()  # flushes the queue: the engine refuses the orphan
    assert "does not reference" in model._fk_registration_failures[0]["error"]

    # still refused: recorded with the current reason, and the model is in step anyway
    sync_catalog_to_cpp(model)
    assert is_catalog_in_step(model) and len(model._fk_registration_failures) == 1

    model.con.execute("INSERT INTO person VALUES (5)")
    sync_catalog_to_cpp(model, force=True)
    assert "_fk_registration_failures" not in vars(model)
    assert entries(raw, "foreign_key") == [("pet", "owner_id", "person.id")]



def test_a_resync_issues_the_queued_registrations_once(model):
    """The registrations queued before a full resync go out once: the schema with the resync, the queued foreign
    keys after it (a refused one recorded for a later retry); nothing stays queued."""
    from tolvin_duckdb.catalog_batch import queue
    from tolvin_duckdb.types import Integer

    person = model.Concept("Person", identify_by={"pid": Integer})
    person.knows = model.Relationship(f"{person} knows {person}")
    raw = _raw(model)
    raw.execute("CREATE TABLE pet(id INTEGER, owner_id INTEGER); INSERT INTO pet VALUES (1, 5)")
    queue(model, "marlo_register_fk", ("pet", "owner_id", "person", "pid"))  # no person 5: refused
    raw.execute("CALL enable_logging('QueryLog')")

    sync_catalog_to_cpp(model)

    issued = [m for (m,) in raw.execute("SELECT message FROM duckdb_logs WHERE type = 'QueryLog'").fetchall()]
    raw.execute("CALL disable_logging()")
    assert sum("marlo_register_concept(" in text for text in issued) == 1, issued
    assert "_pending_catalog_batch" not in vars(model) and is_catalog_in_step(model)
    assert entries(raw, "concept")[0][:2] == ("Person", "person")
    keys = entries(raw, "foreign_key")
    assert ("rel_person_knows_person", "source_id", "person.pid") in keys
    assert ("rel_person_knows_person", "target_id", "person.pid") in keys
    assert not any(key[0] == "pet" for key in keys)
    assert [entry["params"] for entry in model._fk_registration_failures] == [("pet", "owner_id", "person", "pid")]

# --- CTE concepts ------------------------------------------------------------------------------


def test_register_cte_concept_issues_four_statements_in_order():
    engine = open_engine()
    model = ModelStub(Recorder(engine))
    model._schema_dirty = False
    concept = FakeConcept("union_3", table="union_3", identity={"k": int}, extends=[FakeConcept("P")])
    props = {"col_0": FakeProperty("col_0"), "col_1": FakeProperty("col_1")}

    register_cte_concept(model, concept, props)

    assert [(sql.split("(")[0], params) for sql, params in model.con.statements] == [
        ("SELECT marlo_register_concept", ["union_3", "union_3", "id", ""]),
        ("SELECT marlo_mark_concept_synthetic", ["union_3"]),
        ("SELECT marlo_register_property", ["union_3", "col_0", "col_0"]),
        ("SELECT marlo_register_property", ["union_3", "col_1", "col_1"]),
    ]
    assert entries(engine, "concept") == [("union_3", "union_3", "keys=id;parents=;synthetic")]
    assert model._schema_dirty is False


def test_register_cte_concept_stops_silently_at_a_failure():
    engine = open_engine()
    model = ModelStub(Recorder(engine, fail_on={"synthetic": RuntimeError("refused")}))

    register_cte_concept(model, FakeConcept("q_1"), {"col_0": FakeProperty("col_0")})

    assert entries(engine, "concept") == [("q_1", "q_1", "keys=id;parents=")]
    assert entries(engine, "property") == []


def test_resync_of_a_real_model_agrees_with_its_declarations(model):
    from tolvin_duckdb.types import Integer, String

    person = model.Concept("Person", identify_by={"pid": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    dog = model.Concept("Dog")
    dog.owner = model.Property(f"{dog} owned by {person:owner}")
    model.Concept("Employee", extends=[person])
    person.knows = model.Relationship(f"{person} knows {person}")
    person.email = model.Relationship(f"{person} has email {String:email}")
    query = "SELECT kind, scope, name, detail FROM marlo_catalog_entries()"
    declared = set(model.con.execute(query).fetchall())  # the statement flushes the queue first

    sync_catalog_to_cpp(model)

    resynced = set(_raw(model).execute(query).fetchall())
    assert is_catalog_in_step(model)
    # same mapping strings from both roads; the resync adds only members
    # inherited by the subtype
    assert declared <= resynced
    assert {row[1] for row in resynced - declared} <= {"Employee"}
    assert ("relationship", "Employee", "knows", "Person;JT:rel_person_knows_person:source_id:target_id") in resynced
