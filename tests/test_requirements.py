"""Requirements on a real model: registration in the engine, violation SQL, and checks."""
from __future__ import annotations

import json

import pytest

import tolvin_duckdb
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.expression import Expression
from tolvin_duckdb.model_requirements import (
    build_identity_constraint_gql,
    build_violation_sql,
    check_requirements,
    require,
)
from tolvin_duckdb.types import Integer, String


def _model():
    model = tolvin_duckdb.Model()
    Dept = model.Concept("Dept", identify_by={"code": String})
    Person = model.Concept("Person", identify_by={"pid": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.name = model.Property(f"{Person} has {String:name}")
    Person.dept = model.Property(f"{Person} works in {Dept}")
    model.con.execute("INSERT INTO dept VALUES ('D1'), ('D2')")
    model.con.execute(
        "INSERT INTO person (pid, age, name, dept_id) VALUES "
        "(1, 30, 'Ann', 'D1'), (2, 40, NULL, 'D1'), (3, 50, 'Cy', 'D2')"
    )
    return model, Person, Dept


@pytest.fixture
def people():
    return _model()


def _engine_constraints(model):
    return json.loads(model.con.execute("SELECT marlo_get_constraints()").fetchone()[0])


def _violations(model, sql):
    return model.con.execute(sql).fetchall()


def test_require_registers_its_violation_sql_in_the_engine(people):
    model, Person, _ = people
    wrapper = require(model, "adults", Person.age >= 18)
    sql = model.constraints["adults"]
    assert _engine_constraints(model)["adults"] == sql
    assert wrapper.req_tuple is model.requirements[-1]
    assert wrapper.req_tuple[0] == "adults" and wrapper.model is model
    assert _violations(model, sql) == []


def test_unnamed_requirements_are_named_by_their_condition(people):
    model, Person, _ = people
    other, other_person, _ = _model()
    first = require(model, Person.age > 0).req_tuple[0]
    require(model, Person.age > 1, name="named")
    second = require(model, Person.age > 2).req_tuple[0]
    again = require(model, Person.age > 0).req_tuple[0]
    third = require(other, other_person.age > 0).req_tuple[0]
    # The same condition twice is two requirements: the second name gets a number.
    assert (first, second, again, third) == ("Person.age > 0", "Person.age > 2", "Person.age > 0 #2", "Person.age > 0")
    assert set(model.constraints) >= {"Person.age > 0", "named", "Person.age > 2", "Person.age > 0 #2"}
    model.con.execute("UPDATE person SET age = 2 WHERE pid = 1")
    with pytest.raises(ValueError, match=r"^Requirement 'Person.age > 2' violated by 1 entity: Person\(pid=1\)$"):
        check_requirements(model)


_COND = object()  # stands for the condition in the table below


@pytest.mark.parametrize(
    "args, expected_name",
    [
        (("by_string", _COND, "ignored"), "by_string"),
        ((_COND, "second_arg"), "second_arg"),
        ((_COND, "second_arg", "explicit"), "explicit"),
        ((_COND, "second_arg", ""), "second_arg"),
    ],
)
def test_argument_forms_pick_condition_and_name(people, args, expected_name):
    model, Person, _ = people
    cond = Person.age > 0
    resolved = [cond if a is _COND else a for a in args]
    record = require(model, *resolved).req_tuple
    assert record[0] == expected_name and record[1] is cond


def test_same_name_twice_appends_and_replaces_the_sql(people):
    model, Person, _ = people
    require(model, "r", Person.age > 0)
    require(model, "r", Person.age > 100)
    assert [r[0] for r in model.requirements] == ["r", "r"]
    assert len(_violations(model, model.constraints["r"])) == 3


def test_failed_engine_registration_still_records_the_requirement(people, monkeypatch):
    model, Person, _ = people
    original = model.con.execute

    def refusing(sql, *args, **kwargs):
        if "marlo_register_constraint" in str(sql):
            raise RuntimeError("engine refused")
        return original(sql, *args, **kwargs)

    monkeypatch.setattr(model.con, "execute", refusing)
    wrapper = require(model, "kept", Person.age > 0)
    assert wrapper.req_tuple in model.requirements and "kept" in model.constraints


# --- violation SQL -----------------------------------------------------------------


def test_bare_property_condition_finds_entities_without_a_value(people):
    model, Person, _ = people
    sql, _ = build_violation_sql(model, Person.name)
    assert len(_violations(model, sql)) == 1


def test_implication_is_checked_as_not_antecedent_or_consequent(people):
    model, Person, _ = people
    # age > 35 implies age > 45: person 2 (age 40) violates, person 3 (50) holds.
    implication = Expression(Person.age > 35, "implies", Person.age > 45)
    sql, _ = build_violation_sql(model, implication)
    assert len(_violations(model, sql)) == 1
    nested = (Person.age > 0) & Expression(Person.age > 35, "implies", Person.age > 45)
    assert len(_violations(model, build_violation_sql(model, nested)[0])) == 1


def test_query_condition_without_aggregates_is_its_own_sql(people):
    model, Person, _ = people
    violations = model.where(Person.age > 35)
    sql, violation_query = build_violation_sql(model, violations)
    assert violation_query is violations
    assert sql == violations.to_sql()


def test_query_condition_with_two_aggregate_filters_violates_when_either_holds(people):
    model, Person, _ = people
    big = AggregateExpression("sum", Person.age) > 1000
    small = AggregateExpression("count", Person.age) < 5
    sql, _ = build_violation_sql(model, model.where(big, small))
    assert len(_violations(model, sql)) == 1
    # Neither holds: a total of 120 over three people.
    sql, _ = build_violation_sql(model, model.where(AggregateExpression("sum", Person.age) > 1000,
                                                    AggregateExpression("count", Person.age) < 3))
    assert _violations(model, sql) == []


def test_aggregate_condition_uses_the_wrapped_shape(people):
    model, Person, _ = people
    within = build_violation_sql(model, AggregateExpression("sum", Person.age) <= 120)[0]
    exceeded = build_violation_sql(model, AggregateExpression("sum", Person.age) <= 100)[0]
    assert _violations(model, within) == [] and len(_violations(model, exceeded)) == 1


def test_per_aggregate_over_unconnected_concepts_needs_a_join(people):
    model, Person, Dept = people
    condition = AggregateExpression("sum", Person.age).per(Dept) <= 60
    wrapper = require(model, "dept_budget", condition)
    with pytest.raises(ValueError) as refused:
        check_requirements(model)
    message = str(refused.value)
    assert message.startswith("Requirement condition references multiple concepts (")
    assert "Dept" in message and "Person" in message
    assert model.constraints["dept_budget"]  # restored after the refusal

    wrapper.where(Person.dept == Dept)
    # D1 holds 30 + 40 = 70 > 60.
    with pytest.raises(ValueError, match="^Requirement 'dept_budget' violated"):
        check_requirements(model)
    model.con.execute("UPDATE person SET age = 10 WHERE pid = 2")
    assert check_requirements(model) is None


# Ages 30 and 40 in D1, 50 in D2: each department's sum is within 70, the sum over everyone is not.
AGGREGATE_FORMS = [
    pytest.param(
        lambda m, P, d: require(m, "per_dept", AggregateExpression("sum", P.age).per(d) <= 70).where(P.dept == d),
        id="per-variable-narrowed",
    ),
    pytest.param(
        lambda m, P, d: m.where(P.dept == d).require(AggregateExpression("sum", P.age).per(d) <= 70, name="per_dept"),
        id="per-variable-scoped-by-where",
    ),
    pytest.param(
        lambda m, P, d: require(m, "per_dept", AggregateExpression("avg", P.age) <= 35).where(P.age < 45),
        id="single-variable-narrowed",
    ),
]


@pytest.mark.parametrize("state", AGGREGATE_FORMS)
def test_aggregate_requirements_range_over_their_own_variables(people, state):
    model, Person, Dept = people
    state(model, Person, Dept.ref())
    # Binding the variable's concept beside the variable, or dropping the narrowing, would count rows
    # twice or take everyone, and report a violation here.
    assert check_requirements(model) is None
    model.con.execute("UPDATE person SET age = 41 WHERE pid = 1")
    with pytest.raises(ValueError, match="^Requirement 'per_dept' violated"):
        check_requirements(model)


# --- checks ------------------------------------------------------------------------


def test_violated_requirement_stops_every_query(people):
    model, Person, _ = people
    model.require("adults", Person.age >= 35)
    with pytest.raises(ValueError, match=r"^Requirement 'adults' violated by 1 entity: Person\(pid=1\)$"):
        model.select(Person.pid).to_df()
    model.con.execute("UPDATE person SET age = 35 WHERE pid = 1")
    assert sorted(model.select(Person.pid).to_df()["pid"]) == [1, 2, 3]


def test_first_registered_violation_is_reported_and_constraints_restored(people):
    model, Person, _ = people
    require(model, "holds", Person.age > 0)
    require(model, "first", Person.age > 35)
    require(model, "second", Person.age > 45)
    before = dict(model.constraints)
    with pytest.raises(ValueError, match="'first'"):
        check_requirements(model)
    assert dict(model.constraints) == before
    assert model._schema_dirty


def test_failing_check_statement_raises_and_restores_the_sql(people):
    model, Person, _ = people
    model._requirements.append(("broken", None, None))
    model.constraints["broken"] = "SELECT * FROM no_such_table"
    with pytest.raises(Exception, match="no_such_table"):
        check_requirements(model)
    assert model.constraints["broken"] == "SELECT * FROM no_such_table"


def _brownfield(model, name, table, rows):
    # A table made before its concept keeps its shape: no primary key, so duplicates fit.
    model.con.execute("CREATE TABLE " + table + " (code VARCHAR)")
    for code in rows:
        model.con.execute("INSERT INTO " + table + " VALUES (?)", [code])
    return model.Concept(name, identify_by={"code": String})


@pytest.mark.parametrize(
    "setup, message",
    [
        ("duplicates", "Identity uniqueness violation for concept 'City'"),
        ("null_keys", "Identity uniqueness violation for concept 'City'"),
        ("two_concepts", "Identity uniqueness violation for concept 'City'"),
        ("with_requirement", "Identity uniqueness violation for concept 'City'"),
        ("unsynced", None),
        ("bypass", None),
    ],
)
def test_identity_uniqueness(people, setup, message):
    model, Person, _ = people
    if setup == "null_keys":
        _brownfield(model, "City", "city", [None, None])
    elif setup == "unsynced":
        model.con.execute("CREATE TABLE region (code VARCHAR)")
        model.con.execute("INSERT INTO region VALUES ('x'), ('x')")
        model.Concept("Region", identify_by={"code": String}, sync=False)
    else:
        _brownfield(model, "City", "city", ["a", "a", "b"])
    if setup == "two_concepts":
        _brownfield(model, "Town", "town", ["t", "t"])
    if setup == "with_requirement":
        require(model, "impossible", Person.age > 1000)
    if setup == "bypass":
        require(model, "impossible", Person.age > 1000)
        model._bypass_requirements = True
    if message is None:
        assert check_requirements(model) is None
    else:
        with pytest.raises(ValueError) as raised:
            check_requirements(model)
        assert str(raised.value) == message


@pytest.mark.parametrize(
    "includes_type, expected",
    [
        (
            True,
            'SELECT "code" FROM "area" c1 WHERE NOT (c1:Zone) AND NOT (c2:Zone) AND '
            'NOT (c1:Ward) AND NOT (c2:Ward) GROUP BY "code" HAVING COUNT(*) > 1',
        ),
        (False, 'SELECT "code" FROM "area" c1 GROUP BY "code" HAVING COUNT(*) > 1'),
    ],
)
def test_identity_constraint_text_excludes_direct_subconcepts_only(includes_type, expected):
    model = tolvin_duckdb.Model()
    Area = model.Concept("Area", identify_by={"code": String}, identity_includes_type=includes_type)
    Zone = model.Concept("Zone", extends=[Area])
    model.Concept("Ward", extends=[Area])
    model.Concept("SubZone", extends=[Zone])
    assert build_identity_constraint_gql(model, Area) == expected
    Loose = model.Concept("Loose")
    assert build_identity_constraint_gql(model, Loose) == (
        'SELECT "id" FROM "loose" c1 GROUP BY "id" HAVING COUNT(*) > 1'
    )


def test_query_require_checks_its_rows_under_its_filters(people):
    model, Person, _ = people
    model.where(Person.age > 35).require(Person.name == "Cy", name="named_seniors")
    # Person 2 (age 40) has no name: outside the condition, inside the filter.
    with pytest.raises(ValueError, match=r"^Requirement 'named_seniors' violated by 1 entity: Person\(pid=2\)$"):
        check_requirements(model)
    model.con.execute("UPDATE person SET age = 20 WHERE pid = 2")
    assert check_requirements(model) is None


def _residents(cities):
    """People aged 17, 29, 45 and 70, living in the cities given in that order."""
    model = tolvin_duckdb.Model()
    Person = model.Concept("Person", identify_by={"pid": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.city = model.Property(f"{Person} lives in {String:city}")
    rows = ", ".join(f"({i}, {age}, '{city}')" for i, (age, city) in enumerate(zip((17, 29, 45, 70), cities)))
    model.con.execute("INSERT INTO person (pid, age, city) VALUES " + rows)
    return model, Person


# (how the requirement is stated, whether it narrows to Lyon, cities of the people aged 17, 29, 45, 70, violated)
REQUIREMENT_FORMS = [
    pytest.param("variable", False, ("Oslo",) * 4, True, id="ref-variable"),
    pytest.param("concept", False, ("Oslo",) * 4, True, id="concept-attribute"),
    pytest.param("variable", True, ("Lyon", "Oslo", "Lyon", "Oslo"), True, id="ref-narrowed-violated"),
    pytest.param("variable", True, ("Oslo", "Oslo", "Lyon", "Lyon"), False, id="ref-narrowed-holds"),
    pytest.param("concept", True, ("Lyon", "Oslo", "Lyon", "Oslo"), True, id="concept-narrowed-violated"),
    pytest.param("concept", True, ("Oslo", "Oslo", "Lyon", "Lyon"), False, id="concept-narrowed-holds"),
]


@pytest.mark.parametrize(("form", "narrowed", "cities", "violated"), REQUIREMENT_FORMS)
def test_every_form_of_a_requirement_is_checked(form, narrowed, cities, violated):
    model, Person = _residents(cities)
    q = Person.ref() if form == "variable" else Person
    handle = model.require(q.age >= 30, name="over_30")
    if narrowed:
        handle.where(q.city == "Lyon")
    query = model.where(Person.age > 0).select(Person.pid)
    if violated:
        with pytest.raises(ValueError, match="Requirement 'over_30' violated"):
            model.check_requirements()
        with pytest.raises(ValueError, match="Requirement 'over_30' violated"):
            query.to_df()
    else:
        assert model.check_requirements() is None
        assert sorted(query.to_df()["pid"]) == [0, 1, 2, 3]
    # The stored SQL, run by hand, agrees with the check.
    assert bool(_violations(model, model.constraints["over_30"])) is violated
