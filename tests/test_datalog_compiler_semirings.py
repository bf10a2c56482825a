"""Semiring inference, the stratification check, preprocessing and per-component evaluation."""

from __future__ import annotations

import pytest

from tolvin_duckdb.compiler import datalog_compiler as dc
from tolvin_duckdb.compiler.datalog_semiring import TROPICAL, VITERBI
from test_datalog_compiler_doubles import FakeMember, FakeModel, FakeRule, compute_sccs

AGG = "aggregate"


@pytest.fixture
def verified(monkeypatch):
    calls: list = []
    monkeypatch.setattr(dc, "_compute_sccs", compute_sccs)
    monkeypatch.setattr(dc, "_verify_monotonicity", lambda model, rule, semiring: calls.append((rule, semiring)))
    return calls


def shortest_path():
    dist, weight = FakeMember("dist"), FakeMember("weight")
    base = FakeRule([dist], [weight])
    step = FakeRule([dist], [(dist, AGG), (weight, AGG)], "MIN", "+")
    return dist, base, step


# --- inference and the stratification check -----------------------------------------


def test_shortest_path_gets_tropical_and_every_defining_rule_is_verified(verified):
    dist, base, step = shortest_path()
    dc.infer_semirings_and_verify_stratification(FakeModel([base, step]))
    assert dist.semiring is TROPICAL
    assert verified == [(base, TROPICAL), (step, TROPICAL)]


def test_table_pair_overrides_user_semiring(verified):
    dist, base, step = shortest_path()
    dist.semiring = VITERBI
    dc.infer_semirings_and_verify_stratification(FakeModel([base, step]))
    assert dist.semiring is TROPICAL


def test_monotonicity_violation_propagates(monkeypatch, verified):
    _dist, base, step = shortest_path()

    def refuse(model, rule, semiring):
        raise ValueError("Monotonicity violation: weight has negative values")

    monkeypatch.setattr(dc, "_verify_monotonicity", refuse)
    with pytest.raises(ValueError, match="^Monotonicity violation: "):
        dc.infer_semirings_and_verify_stratification(FakeModel([base, step]))


@pytest.mark.parametrize(
    "build",
    [
        # no rules at all
        lambda: [],
        # transitive closure: recursion without head aggregate
        lambda: (lambda path, edge: [FakeRule([path], [edge]), FakeRule([path], [path, edge])])(
            FakeMember("path"), FakeMember("edge")
        ),
        # an aggregating rule outside any cycle
        lambda: (lambda total, amount: [FakeRule([total], [(amount, AGG)], "SUM", None)])(
            FakeMember("total"), FakeMember("amount")
        ),
        # a cycle through negation only
        lambda: (lambda a, b: [FakeRule([a], [(b, "negated")]), FakeRule([b], [(a, "negated")])])(
            FakeMember("a"), FakeMember("b")
        ),
    ],
    ids=["empty", "closure", "non-recursive-aggregate", "negation-cycle"],
)
def test_programs_that_pass_without_any_semiring(verified, build):
    rules = build()
    dc.infer_semirings_and_verify_stratification(FakeModel(rules))
    for rule in rules:
        for member in rule.head_properties:
            assert getattr(member, "semiring", None) is None
    assert verified == []


def test_pair_outside_table_needs_a_user_semiring(verified):
    count = FakeMember("count")
    rules = [FakeRule([count]), FakeRule([count], [(count, AGG)], "SUM", None)]
    with pytest.raises(ValueError) as err:
        dc.infer_semirings_and_verify_stratification(FakeModel(rules))
    assert str(err.value) == (
        "Non-stratifiable Datalog program detected: aggregation inside recursion cycle "
        "involving property/relationship 'count'"
    )
    count.semiring = VITERBI
    dc.infer_semirings_and_verify_stratification(FakeModel(rules))
    assert count.semiring is VITERBI and verified == []


def test_conflicting_pairs_name_the_property_and_both_pairs(verified):
    dist = FakeMember("dist")
    rules = [
        FakeRule([dist], [(dist, AGG)], "MIN", "+"),
        FakeRule([dist], [(dist, AGG)], "MAX", "*"),
    ]
    with pytest.raises(ValueError) as err:
        dc.infer_semirings_and_verify_stratification(FakeModel(rules))
    text = str(err.value)
    assert text.startswith(
        "Multiple conflicting aggregate/propagation operations detected for recursive property 'dist': {"
    )
    assert "('MIN', '+')" in text and "('MAX', '*')" in text


@pytest.mark.parametrize(
    "second_semiring, second_pattern, raises",
    [
        (None, (None, None), True),
        (VITERBI, (None, None), False),
        (None, ("MIN", "+"), False),
    ],
    ids=["no-semiring", "user-set", "inferred"],
)
def test_aggregate_edge_inside_a_cycle(verified, second_semiring, second_pattern, raises):
    first, second = FakeMember("first"), FakeMember("second")
    if second_semiring is not None:
        second.semiring = second_semiring
    rules = [FakeRule([first], [second]), FakeRule([second], [(first, AGG)], *second_pattern)]
    if raises:
        with pytest.raises(ValueError) as err:
            dc.infer_semirings_and_verify_stratification(FakeModel(rules))
        assert str(err.value).endswith("property/relationship 'first' and 'second'")
    else:
        dc.infer_semirings_and_verify_stratification(FakeModel(rules))


def test_self_reading_property_is_recursive(verified):
    best = FakeMember("best")
    rule = FakeRule([best], [best], "MAX", "*")
    dc.infer_semirings_and_verify_stratification(FakeModel([rule]))
    assert best.semiring is VITERBI


# --- preprocessing ----------------------------------------------------------------------


@pytest.fixture
def magic_calls(monkeypatch, verified):
    calls: list = []

    def fake_magic(model, members, rules, bound):
        calls.append((members, list(rules), bound))
        n = len(calls)
        return [f"t{n}"], [f"C{n}"], [(rules[0], f"f{n}")]

    monkeypatch.setattr(dc, "_apply_magic_sets", fake_magic)
    return calls


def test_preprocessing_calls_magic_per_component_with_rules_and_concatenates(magic_calls, verified):
    dist, base, step = shortest_path()
    report = FakeMember("report")
    summary = FakeRule([report], [dist])
    state = dc.apply_datalog_preprocessing_and_rewrites(FakeModel([base, step, summary]))

    # weight is only read: no call for it; dist's component, then report's.
    assert [call[1] for call in magic_calls] == [[base, step], [summary]]
    assert all(call[2] == {} for call in magic_calls)
    assert magic_calls[0][0] == {dist}
    assert state == (["t1", "t2"], ["C1", "C2"], [(base, "f1"), (summary, "f2")])
    assert dist.semiring is TROPICAL
    assert getattr(report, "semiring", None) is None
    # The data were checked by the strict pass that runs before it in the same evaluation.
    assert verified == []


def test_preprocessing_is_lenient_about_pairs_outside_the_table(magic_calls):
    count = FakeMember("count")
    rules = [FakeRule([count]), FakeRule([count], [(count, AGG)], "SUM", None)]
    dc.apply_datalog_preprocessing_and_rewrites(FakeModel(rules))
    assert getattr(count, "semiring", None) is None

    rules.append(FakeRule([count], [(count, AGG)], "MIN", "+"))
    with pytest.raises(ValueError, match="^Multiple conflicting"):
        dc.apply_datalog_preprocessing_and_rewrites(FakeModel(rules))


# --- per-component evaluation ------------------------------------------------------------


class Evaluations:
    """Stands in for the driver: fails any trial that holds a rule listed in `bad`."""

    def __init__(self) -> None:
        self.trials: list = []
        self.bad: dict = {}

    def __call__(self, model, query=None) -> None:
        assert query is None
        self.trials.append(list(model.datalog_rules))
        assert model.datalog_dirty is True
        for rule in model.datalog_rules:
            if id(rule) in self.bad:
                raise self.bad[id(rule)]


@pytest.fixture
def evaluations(monkeypatch):
    monkeypatch.setattr(dc, "_compute_sccs", compute_sccs)
    fake = Evaluations()
    monkeypatch.setattr(dc, "evaluate_datalog_rules", fake)
    # The doubles' connection holds no transaction.
    monkeypatch.setattr(dc, "refuse_evaluation_in_transaction", lambda model: None)
    return fake


def chain():
    """base -> middle -> top, one rule each, recorded top first."""
    base, middle, top = FakeMember("base", "A"), FakeMember("middle", "B"), FakeMember("top", "C")
    r_base, r_mid, r_top = FakeRule([base]), FakeRule([middle], [base]), FakeRule([top], [middle])
    return [r_top, r_mid, r_base]


def test_no_rules_returns_empty_and_leaves_marks(evaluations):
    model = FakeModel([])
    model._datalog_dirty = False
    assert dc.evaluate_datalog_rules_incremental(model) == []
    assert model.datalog_dirty is False and evaluations.trials == []


@pytest.mark.parametrize("on_error", ["collect", "skip", "raise", "anything"])
def test_sound_rules_are_attempted_in_dependency_order(evaluations, on_error):
    recorded = chain()
    model = FakeModel(recorded)
    entry = model.datalog_rules
    results = dc.evaluate_datalog_rules_incremental(model, on_error)

    in_order = list(reversed(recorded))
    assert [r.rule for r in results] == in_order
    assert all(r.ok and r.error is None for r in results)
    assert [r.description for r in results] == ["A.base", "B.middle", "C.top"]
    assert evaluations.trials == [in_order[:1], in_order[:2], in_order]
    assert model.datalog_rules is entry
    if on_error == "skip":
        assert model.datalog_rules == in_order and model.datalog_dirty is False
    else:
        assert model.datalog_rules == recorded and model.datalog_dirty is True


@pytest.mark.parametrize("on_error", ["collect", "skip"])
def test_failing_component_is_reported_and_left_out_of_later_trials(evaluations, on_error):
    r_top, r_mid, r_base = chain()
    error = RuntimeError("rejected SQL")
    evaluations.bad[id(r_mid)] = error
    model = FakeModel([r_top, r_mid, r_base])

    results = dc.evaluate_datalog_rules_incremental(model, on_error)

    assert [(r.rule, r.ok) for r in results] == [(r_base, True), (r_mid, False), (r_top, True)]
    assert results[1].error is error
    assert evaluations.trials[-1] == [r_base, r_top]
    expected = [r_base, r_top] if on_error == "skip" else [r_top, r_mid, r_base]
    assert model.datalog_rules == expected


def test_recursive_component_fails_as_one(evaluations):
    a, b, c = FakeMember("a"), FakeMember("b"), FakeMember("c")
    rules = [FakeRule([a], [c]), FakeRule([b], [a]), FakeRule([c], [b])]
    error = ValueError("Non-stratifiable Datalog program detected: ...")
    evaluations.bad[id(rules[1])] = error
    model = FakeModel(rules)
    results = dc.evaluate_datalog_rules_incremental(model, "skip")
    assert len(results) == 3 and {id(r.rule) for r in results} == {id(r) for r in rules}
    assert all(r.ok is False and r.error is error for r in results)
    assert model.datalog_rules == []


def test_rule_with_heads_in_two_components_is_attempted_twice(evaluations):
    x, y = FakeMember("x"), FakeMember("y")
    both = FakeRule([x, y])
    reader = FakeRule([y], [x])
    results = dc.evaluate_datalog_rules_incremental(FakeModel([both, reader]))
    assert [r.rule for r in results].count(both) == 2


def test_descriptions():
    age, total = FakeMember("age", "Person"), FakeMember("total", "Order")
    bare = FakeMember("flag", None)
    assert dc._describe_datalog_rule(FakeRule([age])) == "Person.age"
    assert dc._describe_datalog_rule(FakeRule([age, total])) == "Order.total, Person.age"
    assert dc._describe_datalog_rule(FakeRule([bare])) == "flag"
    headless = FakeRule([])
    assert dc._describe_datalog_rule(headless) == str(headless)
