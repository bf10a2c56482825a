"""The evaluation driver: when it runs, the order of its steps, its marks and its clean-up."""

from __future__ import annotations

import pytest

from tolvin_duckdb.compiler import datalog_compiler as dc
from tolvin_duckdb.transactions import RulesWaitForTransaction
from test_datalog_compiler_doubles import FakeMember, FakeModel, FakeRule

EVAL_SQL = "SELECT ticket FROM marlo_start_datalog_evaluation()"
WAIT_SQL = "SELECT finished FROM marlo_wait_work(?)"
# The evaluation's own error comes with the wait that sees it end.
EVALUATION = "marlo_wait_work"


class Pipeline:
    """Replaces every step around the evaluation statement with a recorder."""

    def __init__(self, model: FakeModel, monkeypatch) -> None:
        self.model = model
        self.log = model.log
        self.fail: dict[str, BaseException] = {}
        self.magic = ([], [], [])
        self.narrow_to = None  # a rule list to narrow to, or None
        self.can_affect: object = False
        self.flags_seen: list = []
        for name, attr in (
            ("infer", "infer_semirings_and_verify_stratification"),
            ("preprocess", "apply_datalog_preprocessing_and_rewrites"),
            ("fivm", "_sync_fivm_bridge"),
            ("sync", "_sync_catalog"),
            ("narrow", "_narrow_to_affected_rules"),
            ("cleanup", "_cleanup_magic_sets"),
            ("can_affect", "_query_can_affect_rules"),
            ("probe", "refuse_evaluation_in_transaction"),
        ):
            monkeypatch.setattr(dc, attr, self._step(name))

    def _step(self, name: str):
        def run(model, *args):
            self.log.append((name,) + tuple(args))
            self.flags_seen.append(getattr(model, "_evaluating_datalog", False))
            if name in self.fail:
                raise self.fail[name]
            if name == "preprocess":
                return self.magic
            if name == "narrow" and self.narrow_to is not None:
                full = model.datalog_rules
                model.datalog_rules = self.narrow_to
                return full
            if name == "narrow":
                return None
            if name == "can_affect":
                if isinstance(self.can_affect, BaseException):
                    raise self.can_affect
                return self.can_affect
            return None

        return run

    def names(self) -> list:
        return [entry[0] if entry[0] != "execute" else entry[1] for entry in self.log]


@pytest.fixture
def rules():
    a, b = FakeMember("a"), FakeMember("b")
    return [FakeRule([a], [b]), FakeRule([b])]


@pytest.fixture
def model(rules):
    return FakeModel(rules)


@pytest.fixture
def pipeline(model, monkeypatch):
    return Pipeline(model, monkeypatch)


FULL_ORDER = ["probe", "infer", "preprocess", "fivm", "sync", "narrow", EVAL_SQL, WAIT_SQL, "cleanup"]


def test_dirty_model_runs_every_step_in_order_and_clears_marks(model, pipeline, rules):
    query = object()
    dc.evaluate_datalog_rules(model, query)

    assert pipeline.names() == FULL_ORDER
    assert ("preprocess", query) in model.log
    assert ("cleanup", [], [], []) in model.log
    # The transaction probe asks before anything runs; every step after it runs under the re-entry guard.
    assert all(pipeline.flags_seen[1:]), "the re-entry guard is up for the whole pipeline"
    assert model._evaluating_datalog is False
    assert model.datalog_dirty is False and model._datalog_data_dirty is False
    evaluated = model._datalog_evaluated_rules
    assert evaluated is not model.datalog_rules
    assert [id(r) for r in evaluated] == [id(r) for r in rules]


@pytest.mark.parametrize(
    "attrs, query, can_affect",
    [
        ({"_deferring_evaluation": True}, None, False),
        ({"auto_evaluate_rules": False}, None, False),
        ({"datalog_rules": []}, None, False),
        ({"_evaluating_datalog": True}, None, False),
        ({"_datalog_dirty": False}, None, True),
        ({"_datalog_dirty": False}, "query", False),
    ],
    ids=["deferred", "auto-off", "no-rules", "re-entered", "clean-no-query", "clean-query-unrelated"],
)
def test_skip_tests_run_nothing(model, pipeline, attrs, query, can_affect):
    for name, value in attrs.items():
        setattr(model, name, value)
    pipeline.can_affect = can_affect
    dirty_before = model.datalog_dirty

    dc.evaluate_datalog_rules(model, query)

    assert [name for name in pipeline.names() if name != "can_affect"] == []
    assert model.datalog_dirty == dirty_before


def test_model_without_rule_list_attribute_is_skipped(pipeline):
    bare = type("Bare", (), {})()
    dc.evaluate_datalog_rules(bare)
    assert pipeline.log == []


@pytest.mark.parametrize(
    "answer", [True, RuntimeError("cannot tell"), KeyboardInterrupt()], ids=["affects", "raises", "interrupt"]
)
def test_clean_model_runs_nothing_for_a_bound_query(model, pipeline, answer):
    # The stored rows are a full evaluation's over the current data: a bound query reads them as they are.
    model._datalog_dirty = False
    pipeline.can_affect = answer
    dc.evaluate_datalog_rules(model, "query")
    assert [name for name in pipeline.names() if name != "can_affect"] == []
    assert model.datalog_dirty is False


MAGIC = (["magic_t"], ["Magic_C"], [("rule", "filter")])


@pytest.mark.parametrize(
    "step, cleanup_state",
    [
        ("infer", ([], [], [])),
        ("preprocess", ([], [], [])),
        ("fivm", MAGIC),
        ("sync", MAGIC),
        ("narrow", MAGIC),
        ("evaluate", MAGIC),
    ],
)
def test_failing_step_propagates_after_cleanup_and_keeps_marks(model, pipeline, step, cleanup_state):
    pipeline.magic = MAGIC
    error = ValueError("boom at " + step)
    if step == "evaluate":
        model.con.fail[EVALUATION] = error
    else:
        pipeline.fail[step] = error
    model._datalog_data_dirty = False
    model._datalog_evaluated_rules = marker = ["earlier"]

    with pytest.raises(ValueError) as raised:
        dc.evaluate_datalog_rules(model)

    assert raised.value is error
    assert pipeline.names()[-1] == "cleanup"
    assert model.log[-1] == ("cleanup",) + cleanup_state
    assert model._evaluating_datalog is False
    assert model.datalog_dirty is True
    assert model._datalog_data_dirty is False
    assert model._datalog_evaluated_rules is marker


NOT_CONVERGED = RuntimeError("marlo: Datalog evaluation did not converge after 10000 iterations (semiring real)")


@pytest.mark.parametrize("change", ["data", "rules"])
def test_a_fixpoint_that_did_not_converge_is_raised_again_until_something_changes(model, pipeline, rules, change):
    model.con.fail[EVALUATION] = NOT_CONVERGED
    with pytest.raises(RuntimeError):
        dc.evaluate_datalog_rules(model)
    del model.con.fail[EVALUATION]
    model.log.clear()
    with pytest.raises(RuntimeError, match="did not converge"):
        dc.evaluate_datalog_rules(model, "query")
    assert pipeline.names() == []
    if change == "data":
        model.datalog_dirty = True
    else:
        model.datalog_rules = model.datalog_rules[:1]
    dc.evaluate_datalog_rules(model)
    assert pipeline.names() == FULL_ORDER
    assert model.datalog_dirty is False


def test_other_failures_are_retried_in_full_by_the_next_call(model, pipeline):
    model.con.fail[EVALUATION] = RuntimeError("rejected SQL")
    with pytest.raises(RuntimeError):
        dc.evaluate_datalog_rules(model)
    del model.con.fail[EVALUATION]
    model.log.clear()
    dc.evaluate_datalog_rules(model)
    assert pipeline.names() == FULL_ORDER
    assert model.datalog_dirty is False


def test_an_open_transaction_is_refused_before_any_step_and_never_committed(model, pipeline):
    pipeline.fail["probe"] = RulesWaitForTransaction("a transaction is open")
    model._datalog_data_dirty = False
    with pytest.raises(RulesWaitForTransaction):
        dc.evaluate_datalog_rules(model)
    assert pipeline.names() == ["probe"]
    assert ("commit",) not in model.log
    assert getattr(model, "_evaluating_datalog", False) is False
    assert model.datalog_dirty is True and model._datalog_data_dirty is False
    # Not remembered as a failure: once the transaction has ended, the next call evaluates.
    del pipeline.fail["probe"]
    dc.evaluate_datalog_rules(model)
    assert pipeline.names()[-len(FULL_ORDER):] == FULL_ORDER
    assert model.datalog_dirty is False


def test_ignored_cleanup_failure(model, pipeline):
    pipeline.fail["cleanup"] = RuntimeError("already dropped")
    dc.evaluate_datalog_rules(model)
    assert pipeline.names() == FULL_ORDER
    assert model.datalog_dirty is False and model._evaluating_datalog is False


@pytest.mark.parametrize("where", ["probe", "cleanup"])
def test_interrupts_are_not_ignored(model, pipeline, where):
    pipeline.fail[where] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        dc.evaluate_datalog_rules(model)
    assert getattr(model, "_evaluating_datalog", False) is False


@pytest.mark.parametrize("fails", [False, True])
def test_narrowed_rule_list_is_put_back_after_the_statement(model, pipeline, rules, fails):
    full = model.datalog_rules
    pipeline.narrow_to = [rules[1]]
    seen = []
    model.con.on_execute = lambda sql: seen.append(list(model.datalog_rules))
    if fails:
        model.con.fail[EVALUATION] = RuntimeError("rejected")
        with pytest.raises(RuntimeError):
            dc.evaluate_datalog_rules(model)
    else:
        dc.evaluate_datalog_rules(model)
        assert [id(r) for r in model._datalog_evaluated_rules] == [id(r) for r in rules]
    # every statement of the evaluation (its start, its waits, a cancel) ran with the narrowed list
    assert seen and all(names == [rules[1]] for names in seen)
    assert model.datalog_rules is full
    assert [id(r) for r in model.datalog_rules] == [id(r) for r in rules]


def test_statements_issued_by_the_pipeline_do_not_start_a_second_evaluation(model, pipeline):
    # The proxy settles before each statement; the guard must turn that into a no-op.
    model.con.on_execute = lambda sql: dc.evaluate_datalog_rules(model)
    dc.evaluate_datalog_rules(model)
    assert pipeline.names().count("infer") == 1
    assert pipeline.names().count(EVAL_SQL) == 1


def test_magic_restricted_run_leaves_model_dirty_for_a_full_pass(model, pipeline):
    # The rewritten bodies derived the bound identities' rows only, and the
    # engine rebuilt the whole relation from them.
    model._datalog_dirty = True
    pipeline.can_affect = True
    pipeline.magic = MAGIC
    dc.evaluate_datalog_rules(model, "query")
    assert model.log[-1] == ("cleanup",) + MAGIC
    assert model.datalog_dirty is True
    assert model._datalog_data_dirty is True
    assert not hasattr(model, "_datalog_evaluated_rules")

    model.log.clear()
    pipeline.magic = ([], [], [])
    dc.evaluate_datalog_rules(model)
    assert pipeline.names() == FULL_ORDER
    assert model.datalog_dirty is False


def test_collaborators_receive_the_specified_arguments(monkeypatch):
    from tolvin_duckdb.compiler import catalog_sync, datalog_fivm_bridge, datalog_magic

    calls = []
    monkeypatch.setattr(catalog_sync, "sync_catalog_to_cpp", lambda m, force=False: calls.append(("sync", force)))
    monkeypatch.setattr(datalog_fivm_bridge, "get_fivm_eligible_relations", lambda m: {"rel"})
    monkeypatch.setattr(datalog_fivm_bridge, "sync_fivm_bridge", lambda m, rels: calls.append(("fivm", rels)))
    monkeypatch.setattr(datalog_magic, "cleanup_magic_sets", lambda m, *state: calls.append(("cleanup",) + state))
    model = FakeModel()

    dc._sync_catalog(model)
    dc._sync_fivm_bridge(model)
    dc._cleanup_magic_sets(model, *MAGIC)

    assert calls == [("sync", True), ("fivm", {"rel"}), ("cleanup",) + MAGIC]


def test_rule_model_and_semirings_are_reachable_here():
    from tolvin_duckdb.compiler import datalog_rule, datalog_semiring

    assert dc.DatalogRule is datalog_rule.DatalogRule
    for name in ("Semiring", "TROPICAL", "VITERBI", "SPANNING", "IMPLICIT_SEMIRINGS", "verify_monotonicity"):
        assert getattr(dc, name) is getattr(datalog_semiring, name)
    with pytest.raises(AttributeError):
        dc.no_such_name
