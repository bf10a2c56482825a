"""Body-less definitions, the pending-rule queue and settling, and rule heads that aggregate, on a real engine."""
from __future__ import annotations


import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb import model_requirements, model_rules
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.expression import FunctionCallExpression
from tolvin_duckdb.model_requirements import RuleResult, flush_and_evaluate
from tolvin_duckdb.model_rules import (
    _describe_rule_builder,
    _standing_rule_sources,
    define,
    define_facts,
    flush_pending_rules,
)
from tolvin_duckdb.types import Integer, String

@pytest.fixture
def people():
    model = tolvin_duckdb.Model()
    Dept = model.Concept("Dept", identify_by={"code": String})
    Person = model.Concept("Person", identify_by={"pid": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.bonus = model.Property(f"{Person} has {Integer:bonus}")
    Person.name = model.Property(f"{Person} has {String:name}")
    Dept.size = model.Property(f"{Dept} has {Integer:size}")
    model.con.execute("INSERT INTO dept VALUES ('D1', 3)")
    model.con.execute(
        "INSERT INTO person (pid, age, name) VALUES (1, 30, 'Ann'), (2, 40, 'Bob')"
    )
    return model, Person, Dept


def _column(model, sql):
    return [row[0] for row in model.con.execute(sql).fetchall()]


class _Builder:
    """A queued definition as the queue sees it: a model and its consequences."""

    def __init__(self, model, consequences):
        self.model = model
        self.consequences = consequences


# --- RuleResult ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "result, text",
    [
        (RuleResult("r", "Order.total", True), "RuleResult('Order.total', ok)"),
        (
            RuleResult("r", "Order.total", False, ValueError("bad value")),
            "RuleResult('Order.total', FAILED: ValueError: bad value)",
        ),
    ],
)
def test_rule_result_text_form(result, text):
    assert repr(result) == text


def test_rule_result_has_exactly_four_attributes():
    result = RuleResult("rule", "label", True)
    assert result.error is None
    with pytest.raises(AttributeError):
        result.extra = 1


# --- define: the three roads ----------------------------------------------------------


def test_view_road_registers_a_view_the_engine_reads(people):
    model, Person, _ = people
    Senior = model.Concept("Senior")
    query = model.where(Person.age > 35).select(Person.name, Person.pid.alias("num"))
    assert define(model, Senior, query) is model
    assert set(Senior.properties) >= {"name", "num"}
    assert "Senior" in model.views
    assert _column(model, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'senior'") == [0]
    frame = model.select(Senior.name, Senior.num).to_df()
    assert frame.values.tolist() == [["Bob", 2]]


def test_view_road_compile_failure_leaves_views_and_table(people, monkeypatch):
    model, Person, _ = people
    Senior = model.Concept("Senior")
    from tolvin_duckdb.compiler import main

    def failing(query, **kwargs):
        raise RuntimeError("cannot compile")

    monkeypatch.setattr(main, "compile_query", failing)
    with pytest.raises(RuntimeError, match="cannot compile"):
        define(model, Senior, model.select(Person.name))
    assert "Senior" not in model.views
    assert _column(model, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'senior'") == [1]


def test_literal_facts_load_at_once(people):
    model, Person, _ = people
    assert define(model, Person.new(pid=7, name="Zed")) is model
    assert _column(model, "SELECT name FROM person WHERE pid = 7") == ["Zed"]
    assert model._pending_rules == []


def test_call_with_a_rule_head_is_queued_whole_until_settled(people):
    model, Person, _ = people
    builder = define(model, Person.new(pid=8, name="Eve"), Person.bonus(Person.age * 2))
    assert model._pending_rules == [builder]
    assert len(builder.consequences) == 2
    # Loaded whole when settled: the computed value is no fact, so the load is refused with nothing written
    # (Eve included, where the value used to be dropped without a word), and the call leaves the queue.
    with pytest.raises(ValueError, match=r"Person.bonus\(Person, ...\)\) states no fact.*define\(\) of its own"):
        flush_pending_rules(model)
    assert model._pending_rules == []
    assert _column(model, "SELECT count(*) FROM person WHERE pid = 8") == [0]


@pytest.mark.parametrize(
    "make, is_head",
    [
        (lambda P, D: P.bonus(P.age * 2), True),
        (lambda P, D: P.age > 3, True),
        (lambda P, D: P.new(pid=9, name="x"), False),
        (lambda P, D: P.new(pid=9, name=D.code), True),
        (lambda P, D: FunctionCallExpression("upper", [P.name]), False),
        (lambda P, D: AggregateExpression("sum", P.age), False),
        (lambda P, D: P.new(pid=9, name=FunctionCallExpression("upper", [P.name])), True),
        (lambda P, D: P, False),
    ],
)
def test_rule_heads_are_recognised_by_kind(people, make, is_head):
    model, Person, Dept = people
    assert model_rules._is_rule_head(make(Person, Dept)) is is_head


def test_two_arguments_without_a_query_are_not_a_view(people, monkeypatch):
    model, Person, _ = people
    loaded = []
    monkeypatch.setattr(model_rules, "_load_facts", lambda m, args: loaded.append(args))
    Senior = model.Concept("Senior")
    assert define(model, Senior, Person) is model
    assert define(model, Senior, model.select(Person.name), Person) is model
    assert define(model) is model
    assert [len(args) for args in loaded] == [2, 3, 0]
    assert "Senior" not in model.views


# --- the queue ---------------------------------------------------------------------------


@pytest.fixture
def three_builders(people, monkeypatch):
    model, _, _ = people
    applied = []

    def apply(m, builder):
        if builder.consequences == ("second",):
            raise ValueError("second fails")
        applied.append(builder.consequences[0])

    monkeypatch.setattr(model_rules, "_apply_one_pending_rule", apply)
    builders = [_Builder(model, (name,)) for name in ("first", "second", "third")]
    model._pending_rules.extend(builders)
    return model, builders, applied


def test_raise_mode_reports_the_failing_builder_once_and_applies_the_rest(three_builders):
    model, builders, applied = three_builders
    with pytest.raises(ValueError, match="second fails") as raised:
        flush_pending_rules(model)
    assert str(raised.value) == "second fails"
    notes = "\n".join(raised.value.__notes__)
    assert "model.define(second) could not be written" in notes and "dropped from the queue" in notes
    assert applied == ["first", "third"]
    assert model._pending_rules == []
    assert flush_pending_rules(model) is None


def test_a_queued_definition_that_fails_is_reported_once_and_the_queue_goes_on(people):
    model, Person, Dept = people
    # Person.bonus from another concept's value can't be computed by the settle step; Person.age * 2 can.
    define(model, Person.bonus(Dept.size))
    define(model, Person.bonus(Person.age * 2))
    with pytest.raises(ValueError, match="references a different concept") as raised:
        model.select(Person.pid).to_df()
    assert "model.define(Person.bonus) could not be written" in raised.value.__notes__[0]
    assert model._pending_rules == []
    # The next questions answer, and the definition queued after the failing one was written.
    got = model.select(Person.pid, Person.bonus).to_df()
    assert sorted(map(tuple, got.values.tolist())) == [(1, 60), (2, 80)]


@pytest.mark.parametrize("mode, left", [("collect", ["second"]), ("skip", []), ("other", [])])
def test_collecting_modes_report_every_builder(three_builders, mode, left):
    model, builders, applied = three_builders
    results = flush_pending_rules(model, mode)
    assert [(r.rule, r.ok) for r in results] == [
        (builders[0], True), (builders[1], False), (builders[2], True)
    ]
    assert str(results[1].error) == "second fails"
    assert applied == ["first", "third"]
    assert [b.consequences[0] for b in model._pending_rules] == left


@pytest.mark.parametrize("mode, expected", [("raise", None), ("collect", []), ("skip", [])])
def test_empty_queue(people, mode, expected):
    model, _, _ = people
    assert flush_pending_rules(model, mode) == expected
    del model._pending_rules
    assert flush_pending_rules(model, mode) == expected


def test_computed_property_from_own_properties_is_one_keyed_update(people):
    model, Person, _ = people
    define(model, Person.bonus(Person.age * 2))
    flush_pending_rules(model)
    assert _column(model, "SELECT bonus FROM person ORDER BY pid") == [60, 80]
    assert Person.properties["bonus"].definition is not None


def test_computed_property_from_constants_updates_every_row(people):
    model, Person, _ = people
    define(model, Person.bonus == 5)
    flush_pending_rules(model)
    assert _column(model, "SELECT bonus FROM person ORDER BY pid") == [5, 5]
    assert Person.properties["bonus"].definition is None


def test_computed_property_on_a_concept_without_natural_key(people):
    model, _, _ = people
    Item = model.Concept("Item")
    Item.price = model.Property(f"{Item} has {Integer:price}")
    Item.total = model.Property(f"{Item} has {Integer:total}")
    model.con.execute("INSERT INTO item (id, price) VALUES (uuid(), 2), (uuid(), 5)")
    define(model, Item.total(Item.price + 1))
    flush_pending_rules(model)
    assert sorted(_column(model, "SELECT total FROM item")) == [3, 6]


def test_cross_concept_value_is_refused_and_reported_in_collect(people):
    model, Person, Dept = people
    define(model, Person.bonus(AggregateExpression("sum", Dept.size)))
    results = flush_pending_rules(model, "collect")
    error = results[0].error
    assert isinstance(error, ValueError)
    assert str(error).startswith(
        "model.define(bonus(...)) with no .where(...) can't compute a value that references a "
        "different concept"
    )
    assert str(error).endswith("Concept.lookup(id=...).bonus(value) instead.")
    assert Person.properties["bonus"].definition is None
    assert _column(model, "SELECT count(bonus) FROM person") == [0]


def test_failing_update_prints_the_report_and_raises(people, capsys, monkeypatch):
    model, Person, _ = people
    define(model, Person.bonus(Person.age * 2))
    original = model.con.execute

    def failing(sql, *args, **kwargs):
        if str(sql).startswith("UPDATE"):
            raise RuntimeError("write refused")
        return original(sql, *args, **kwargs)

    monkeypatch.setattr(model.con, "execute", failing)
    with pytest.raises(RuntimeError, match="write refused"):
        flush_pending_rules(model)
    out = capsys.readouterr().out
    assert "\n--- ERROR COMPUTING PROPERTY DEFINITION ---\nProperty: bonus\nSQL: UPDATE " in out
    assert "Error: write refused\n" in out


def test_looked_up_entity_property_is_loaded_as_a_fact(people):
    model, Person, _ = people
    define(model, Person.lookup(pid=1).name("Anne"))
    flush_pending_rules(model)
    assert _column(model, "SELECT name FROM person ORDER BY pid") == ["Anne", "Bob"]
    # A value read from the data is no fact the loader can write: refused when loaded, not dropped.
    define(model, Person.lookup(pid=2).bonus(Person.age))
    with pytest.raises(ValueError, match=r"Person.bonus\(Person.lookup\(pid=...\), ...\)\) states no fact"):
        flush_pending_rules(model)
    assert _column(model, "SELECT bonus FROM person ORDER BY pid") == [None, None]


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda P, D, d: [P.new(pid=1, name=D.code)], ["Dept"]),
        # Two variables of one concept: each ranges in the body (the head reads both).
        (lambda P, D, d: [P.new(pid=1, name=d.code, age=D.size)], ["Dept", "Dept"]),
        (lambda P, D, d: [P.new(pid=1, name=P.name)], []),
        (lambda P, D, d: [P.new(pid=1, name=D.lookup(code="D1").code)], []),
        (lambda P, D, d: [P.new(pid=1, name=D.code), P.new(pid=2)], []),
        (lambda P, D, d: [P.bonus(D.size)], []),
    ],
)
def test_standing_rule_sources(people, make, expected):
    model, Person, Dept = people
    sources = _standing_rule_sources(tuple(make(Person, Dept, Dept.ref())))
    assert [vars(s).get("concept", s)._concept_name for s in sources] == expected


def test_builder_labels(people):
    model, Person, _ = people
    Order = model.Concept("Order")
    Order.total = model.Property(f"{Order} has {Integer:total}")
    assert _describe_rule_builder(_Builder(model, (Order.total(3),))) == "Order.total"
    creation = Person.new(pid=4)
    assert _describe_rule_builder(_Builder(model, (creation,))) == str(creation)
    broken = _Builder(model, ())
    assert _describe_rule_builder(broken) == object.__repr__(broken)


# --- define_facts and settling ------------------------------------------------------------


def test_define_facts_without_consequences_marks_rules_only(people):
    model, _, _ = people
    model._datalog_data_dirty = False
    assert define_facts(model) is model
    assert model.datalog_dirty is True and model._datalog_data_dirty is False
    assert list(model.datalog_rules) == []


@pytest.mark.parametrize("mode, expected", [("raise", None), ("collect", []), ("skip", [])])
def test_settled_or_deferred_model_does_nothing(people, monkeypatch, mode, expected):
    model, _, _ = people
    calls = []
    monkeypatch.setattr(model_requirements, "_evaluate_datalog_rules", calls.append)
    model.datalog_dirty = False
    assert flush_and_evaluate(model, mode) == expected
    model._deferring_evaluation = True
    model.datalog_dirty = True
    model._pending_rules.append(_Builder(model, ("x",)))
    assert flush_and_evaluate(model, mode) == expected
    assert calls == [] and len(model._pending_rules) == 1
    model._pending_rules.clear()
    model._deferring_evaluation = False


def test_dirty_model_without_rules_uses_the_pass_bound(people, monkeypatch):
    model, _, _ = people
    calls = []
    monkeypatch.setattr(model_requirements, "_evaluate_datalog_rules", calls.append)
    monkeypatch.setattr(
        model_requirements,
        "_evaluate_datalog_rules_incremental",
        lambda m, mode: calls.append(mode) or [],
    )
    model.datalog_dirty = True
    assert flush_and_evaluate(model) is None
    assert len(calls) == 10 and model.datalog_dirty is True
    calls.clear()
    assert flush_and_evaluate(model, "collect") == []
    assert calls == ["collect"]


def test_pending_rules_force_another_datalog_pass_when_rules_exist(people, monkeypatch):
    model, _, _ = people
    events = []

    def evaluate(m):
        events.append("evaluate")
        m.datalog_dirty = False

    monkeypatch.setattr(model_requirements, "_evaluate_datalog_rules", evaluate)
    monkeypatch.setattr(
        model_rules, "_apply_one_pending_rule", lambda m, b: events.append(b.consequences[0])
    )
    model.datalog_rules.append(object())
    model.datalog_dirty = True
    model._pending_rules.append(_Builder(model, ("reads A, writes B",)))
    try:
        assert flush_and_evaluate(model) is None
        # Read before the rule is taken out again, which marks the model for another evaluation.
        dirty = model.datalog_dirty
    finally:
        model.datalog_rules.clear()
    # The second evaluation sees what the applied builder wrote; the third pass stops.
    assert events == ["evaluate", "reads A, writes B", "evaluate"]
    assert dirty is False


@pytest.mark.parametrize("mode", ["raise", "collect"])
def test_literal_facts_queued_first_are_applied_before_the_first_evaluation(people, monkeypatch, mode):
    model, Person, Dept = people
    events = []

    def evaluate(m, *args):
        events.append("evaluate")
        m.datalog_dirty = False
        return []

    monkeypatch.setattr(model_requirements, "_evaluate_datalog_rules", evaluate)
    monkeypatch.setattr(model_requirements, "_evaluate_datalog_rules_incremental", evaluate)
    monkeypatch.setattr(model_rules, "_apply_one_pending_rule", lambda m, b: events.append(b.consequences[0]))
    fact = Person.new(pid=5, name="Eve")
    link = FunctionCallExpression("upper", [Person.name])  # reads stored values: waits for the rules
    later_fact = Person.new(pid=6)
    model.datalog_rules.append(object())
    model.datalog_dirty = True
    for item in (fact, link, later_fact):
        model._pending_rules.append(_Builder(model, (item,)))
    try:
        flush_and_evaluate(model, mode)
    finally:
        model.datalog_rules.clear()
    assert events == [fact, "evaluate", link, later_fact, "evaluate"]


def test_rule_attempted_twice_is_listed_once_with_its_latest_outcome(people, monkeypatch):
    model, _, _ = people
    rule = object()
    outcomes = iter([False, True])

    def incremental(m, mode):
        m.datalog_dirty = True
        return [RuleResult(rule, "r", next(outcomes))]

    pending_rule = _Builder(model, ("p",))
    monkeypatch.setattr(model_requirements, "_evaluate_datalog_rules_incremental", incremental)
    monkeypatch.setattr(
        model_rules, "_apply_one_pending_rule", lambda m, b: None
    )
    model.datalog_rules.append(object())
    model._pending_rules.append(pending_rule)
    model.datalog_dirty = True
    try:
        results = flush_and_evaluate(model, "collect")
    finally:
        model.datalog_rules.clear()
    assert [(r.rule, r.ok) for r in results] == [(rule, True), (pending_rule, True)]


@pytest.fixture
def squads():
    """Two squads: the first with four members (two of them alike), the second with one member whose values
    are missing."""
    from tolvin_duckdb.std import aggregates as agg
    from tolvin_duckdb.types import Float

    m = tolvin_duckdb.Model()
    Squad = m.Concept("Squad", identify_by={"id": Integer})
    Member = m.Concept("Member", identify_by={"id": Integer})
    Member.score = m.Property(f"{Member} scores {Float:score}")
    Member.tag = m.Property(f"{Member} is tagged {String:tag}")
    Member.squad = m.Property(f"{Member} belongs to {Squad}")
    m.con.execute("INSERT INTO squad (id) VALUES (1), (2)")
    m.con.execute(
        "INSERT INTO member (id, score, tag, squad_id) VALUES "
        "(1, 1.0, 'a', 1), (2, 4.0, 'b', 1), (3, 4.0, 'b', 1), (4, 7.0, NULL, 1), (5, NULL, NULL, 2)"
    )
    return m, Squad, Member, agg, Float


# Worked by hand over the scores 1, 4, 4, 7 and the tags a, b, b of squad 1; squad 2 has one member and nothing else.
@pytest.mark.parametrize(("build", "type_name", "expected"), [
    (lambda agg, M: agg.count(M).where(M.score > 2), "Integer", {1: 3, 2: 0}),
    (lambda agg, M: agg.count(tolvin_duckdb.distinct(M.tag)), "Integer", {1: 2, 2: 0}),
    (lambda agg, M: agg.median(M.score), "Float", {1: 4.0, 2: None}),
    (lambda agg, M: agg.var_samp(M.score), "Float", {1: 6.0, 2: None}),
    (lambda agg, M: agg.sum(M.score).where(M.tag == "b"), "Float", {1: 8.0, 2: None}),
    (lambda agg, M: agg.string_join(M.tag, sep=""), "String", {1: "abb", 2: None}),
    (lambda agg, M: agg.sum(M.score) / agg.count(M), "Float", {1: 4.0, 2: None}),
    (lambda agg, M: agg.max(M.score) - agg.min(M.score).where(M.tag == "b"), "Float", {1: 3.0, 2: None}),
])
def test_head_aggregate_without_per_groups_by_the_head(squads, build, type_name, expected):
    # The same aggregate with .per(Squad) groups by the squad too; without it the head's own entity is the group.
    m, Squad, Member, agg, Float = squads
    value_type = {"Integer": Integer, "Float": Float, "String": String}[type_name]
    Squad.figure = m.Property(f"{Squad} has {value_type:figure}")
    m.where(Member.squad == Squad).define(Squad.figure(build(agg, Member)))
    frame = m.where(Squad).select(Squad.id, Squad.figure).to_df()
    got = {int(key): (None if pd.isna(value) else value) for key, value in frame.itertuples(index=False)}
    if type_name == "String" and got[1] is not None:
        got[1] = "".join(sorted(got[1]))
    assert got == expected


def test_head_count_of_an_entity_counts_each_entity_once(squads):
    # Members 2 and 3 share the tag b, so each of them matches two others: five body rows for three members.
    m, Squad, Member, agg, Float = squads
    Squad.tagged = m.Property(f"{Squad} has {Integer:tagged}")
    Squad.matches = m.Property(f"{Squad} has {Integer:matches}")
    other = Member.ref()
    body = (Member.squad == Squad, other.squad == Squad, other.tag == Member.tag)
    m.where(*body).define(Squad.tagged(agg.count(Member)))
    m.where(*body).define(Squad.matches(agg.count()))
    frame = m.where(Squad).select(Squad.id, Squad.tagged, Squad.matches).to_df()
    assert sorted(tuple(None if pd.isna(v) else int(v) for v in row) for row in frame.itertuples(index=False)) \
        == [(1, 3, 5), (2, None, None)]


@pytest.mark.parametrize(("build", "expected"), [
    (lambda agg, M: agg.count(M), {(1, 1): 3.0, (1, 2): 1.0, (2, 1): 1.0, (2, 2): 1.0}),
    (lambda agg, M: agg.count(M).where(M.score > 2), {(1, 1): 2.0, (1, 2): 0.0, (2, 1): 1.0, (2, 2): 1.0}),
    # over the body's rows, as in a query: member 1 once and members 2 and 3 twice each for (1, 1)
    (lambda agg, M: agg.median(M.score), {(1, 1): 4.0, (1, 2): 1.0, (2, 1): 3.0, (2, 2): 3.0}),
])
def test_valued_relationship_head_aggregate_is_grouped_by_both_ends(squads, build, expected):
    # Squad x rates squad y over x's members whose tag some member of y has: members 1 (a), 2 and 3 (b) of
    # squad 1, and member 6 (score 3, tag a) of squad 2, added here.
    m, Squad, Member, agg, Float = squads
    m.con.execute("INSERT INTO member (id, score, tag, squad_id) VALUES (6, 3.0, 'a', 2)")
    Squad.rates = m.Relationship(f"{Squad} rates {Squad} at {Float:v}")
    x, y, other = Squad.ref(), Squad.ref(), Member.ref()
    m.where(Member.squad == x, other.squad == y, other.tag == Member.tag).define(x.rates(y, build(agg, Member)))
    a, b, v = Squad.ref(), Squad.ref(), Float.ref()
    frame = m.where(a.rates(b, v)).select(a.id, b.id, v).to_df()
    assert {(int(s), int(t)): float(value) for s, t, value in frame.itertuples(index=False)} == expected


@pytest.mark.parametrize(("fields", "expected"), [
    # The query's answer, worked by hand: squad 1 sums 1 + 4 + 4 + 7, squad 2 has no score; the counts are
    # members (4 and 1) and distinct tags (a, b and none).
    (lambda agg, S, M: dict(sid=S.id, total=agg.sum(M.score), members=agg.count(M)),
     [(1, 16.0, 4, None, None), (2, None, 1, None, None)]),
    # A field that is no aggregate and no key is one of the new entity's values too.
    (lambda agg, S, M: dict(sid=S.id, tags=agg.count(tolvin_duckdb.distinct(M.tag)), note=S.id * 10),
     [(1, None, None, 2, 10), (2, None, None, 0, 20)]),
    # A grouping of its own is kept.
    (lambda agg, S, M: dict(sid=S.id, members=agg.count(M).per(S)),
     [(1, None, 4, None, None), (2, None, 1, None, None)]),
])
def test_entity_creation_head_aggregate_without_per_groups_by_the_new_entity(squads, fields, expected):
    m, Squad, Member, agg, Float = squads
    Summary = m.Concept("Summary", identify_by={"sid": Integer})
    Summary.total = m.Property(f"{Summary} has {Float:total}")
    Summary.members = m.Property(f"{Summary} has {Integer:members}")
    Summary.tags = m.Property(f"{Summary} has {Integer:tags}")
    Summary.note = m.Property(f"{Summary} has {Integer:note}")
    m.where(Member.squad == Squad).define(Summary.new(**fields(agg, Squad, Member)))
    assert m.con.execute("SELECT sid, total, members, tags, note FROM summary ORDER BY sid").fetchall() == expected


def test_entity_creation_field_differing_between_the_rows_of_its_aggregate_is_refused(squads):
    # Squad 1's sum runs over members 1 to 4: the field taken from the member has four values for one summary.
    m, Squad, Member, agg, Float = squads
    Summary = m.Concept("Summary", identify_by={"sid": Integer})
    Summary.total = m.Property(f"{Summary} has {Float:total}")
    Summary.members = m.Property(f"{Summary} has {Integer:members}")
    m.where(Member.squad == Squad).define(Summary.new(sid=Squad.id, total=agg.sum(Member.score), members=Member.id))
    with pytest.raises(Exception, match=r"key 1 two values of Summary\.members, 1 and 4,"):
        m.where(Summary).select(Summary.sid).to_df()
