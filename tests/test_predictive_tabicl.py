"""The tabular estimator's pure parts: construction, call-text pieces, label sets, windows, weights, merging."""
from __future__ import annotations

import math
from types import SimpleNamespace

import pandas as pd
import pytest

from tolvin_duckdb.reasoners.predictive import predictive_tabicl as pt
from tolvin_duckdb.reasoners.predictive.predictive_tabicl import TabICL

# A model without a connection: any database access fails loudly.
NO_DB = SimpleNamespace(_concepts={})


def test_construction_touches_nothing_and_sets_defaults():
    est = TabICL(NO_DB)
    assert est.tabicl_name == f"tabicl_{id(est)}"
    assert (est.eval_metric, est.eval_score, est._ext_loaded) == (None, None, False)
    assert (est.task_type, est.seed, est.tabfm_model, est.max_depth, est.min_category_share) == (
        "classification", 42, "tabicl-v2", 1, 0.01)
    assert TabICL(NO_DB, task_type="regression", eval_metric=" RMSE ").eval_metric == "rmse"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"task_type": "Classification"}, "TabICL task_type must be 'classification' or 'regression', got 'Classification'"),
        ({"task_type": "x", "tabfm_model": "bad"}, "TabICL task_type must be"),
        ({"tabfm_model": "tabicl-v1"}, "tabfm_model must be one of ['tabicl-v2'], got 'tabicl-v1'"),
        ({"multi_label": True, "task_type": "regression"}, "TabICL multi_label=True requires task_type='classification'."),
        ({"label_history": object()}, "TabICL: label_history requires cutoff_col to also be set."),
        ({"eval_metric": "rmse"}, "eval_metric='rmse' is a regression metric"),
    ],
)
def test_construction_refusals(kwargs, message):
    with pytest.raises(ValueError) as info:
        TabICL(NO_DB, **kwargs)
    assert str(info.value).startswith(message)


def test_call_text_pieces():
    assert pt._tabicl_rowid_select('flat."id"') == 'ROW_NUMBER() OVER (ORDER BY hash(flat."id")) AS "__tabicl_rowid"'
    assert pt.default_train_view_name("v") == "v_train"
    assert pt._options_map_text(42, None) == "MAP {'seed': '42'}"
    assert pt._options_map_text(7, 1000) == "MAP {'seed': '7', 'context_rows': '1000'}"
    assert pt._feature_list_text(["age", "it's"]) == "['age', 'it''s', '__tabicl_rowid']"


@pytest.mark.parametrize("n, cap, refused", [(50000, None, False), (50001, None, True), (1_000_000, 10, False)])
def test_context_rows_guard(n, cap, refused):
    if not refused:
        pt._check_context_rows_guard(n, cap)
        return
    with pytest.raises(ValueError, match=r"^TabICL: 50001 labeled training rows with context_rows unset -- "):
        pt._check_context_rows_guard(n, cap)


def test_extension_is_loaded_once_per_estimator_and_retried_after_a_failure(monkeypatch):
    answers = [False, True]
    calls = []
    monkeypatch.setattr(pt, "load_anofox_tabfm_extension", lambda model: calls.append(model) or answers.pop(0))
    est = TabICL(NO_DB)
    with pytest.raises(RuntimeError, match="^anofox_tabfm extension could not be loaded -- run "):
        est._ensure_extension_loaded()
    assert est._ext_loaded is False
    est._ensure_extension_loaded()
    est._ensure_extension_loaded()
    assert calls == [NO_DB, NO_DB] and est._ext_loaded is True


def test_unresolvable_root_concept():
    est = TabICL(SimpleNamespace(_concepts={"Customer": "C"}))
    assert est._resolve_root(SimpleNamespace(source_concept_name="Customer")) == "C"
    for rel in (None, SimpleNamespace(source_concept_name="Nobody")):
        with pytest.raises(ValueError, match=r"^TabICL could not resolve a root concept from .* -- pass e\.g\. "):
            est._resolve_root(rel)


@pytest.mark.parametrize(
    "labels, encoded",
    [
        (["sports", "tech"], "sports|tech"),
        (["tech", "sports"], "sports|tech"),
        ([], ""),
        (None, ""),
        (float("nan"), ""),
        ([2, 10], "10|2"),
        (["a", "a"], "a|a"),
        (pd.Series(["b", "a"]).to_numpy(), "a|b"),
    ],
)
def test_label_sets_encode_to_one_class_text(labels, encoded):
    assert pt._encode_labeled_powerset(labels) == encoded


@pytest.mark.parametrize("encoded, labels", [("", []), (None, []), ("10|2", ["10", "2"]), ("a||b", ["a", "", "b"])])
def test_class_text_decodes_to_labels(encoded, labels):
    assert pt._decode_labeled_powerset(encoded) == labels


def test_label_that_is_not_a_collection_is_refused():
    with pytest.raises(TypeError):
        pt._encode_labeled_powerset(3)


@pytest.mark.parametrize(
    "labels, positive", [([0, 1, 1], "1"), ([9, 10], "9"), (["no", "yes", None], "yes"), ([1.0, float("nan")], "1.0")]
)
def test_positive_class_compares_labels_as_text(labels, positive):
    frame = pd.DataFrame({"id": range(len(labels)), "y": labels})
    assert pt._positive_class("classification", frame) == positive
    assert pt._positive_class("regression", frame) is None


# --- merging windows -------------------------------------------------------------------------------


def _window(keys, yhat, proba=None, score=None):
    frame = {"k": keys, "yhat": yhat, "yhat_score": score or [0.5] * len(keys)}
    if proba is not None:
        frame["proba"] = proba
    return pd.DataFrame(frame)


@pytest.mark.parametrize(
    "windows, weights, yhat, score, proba",
    [
        # Probabilities are averaged, not votes: B wins although window 0 predicted A more surely.
        ([_window([1], ["A"], [{"A": 0.75, "B": 0.25}]), _window([1], ["B"], [{"B": 0.875, "A": 0.125}])],
         [0.5, 0.5], "B", 0.5625, {"A": 0.4375, "B": 0.5625}),
        ([_window([1], ["A"], [{"A": 0.5, "B": 0.5}])], [1.0], "A", 0.5, {"A": 0.5, "B": 0.5}),
        # A zero-weight window still fixes the order in which classes are seen, hence ties.
        ([_window([1], ["B"], [{"B": 0.5}]), _window([1], ["A"], [{"A": 0.5, "B": 0.5}])],
         [0.0, 1.0], "B", 0.5, {"B": 0.5, "A": 0.5}),
        # A window without a map adds nothing and nothing is renormalised.
        ([_window([1], ["B"], [None]), _window([1], ["A"], [{"A": 0.75, "B": 0.25}])],
         [0.5, 0.5], "A", 0.375, {"A": 0.375, "B": 0.125}),
        ([_window([1], ["A"]), _window([1], ["B"]), _window([1], ["A"])], [0.25, 0.25, 0.5], "A", 0.75, {}),
        ([_window([1], ["B"]), _window([1], ["A"])], [0.5, 0.5], "B", 0.5, {}),
    ],
)
def test_classification_windows_combine(windows, weights, yhat, score, proba):
    merged = pt._combine_window_results(windows, weights, "k", "classification")
    assert list(merged.columns) == ["k", "yhat", "yhat_score", "proba"]
    row = merged.iloc[0]
    assert row["yhat"] == yhat and row["yhat_score"] == pytest.approx(score)
    assert list(row["proba"]) == list(proba)
    assert list(row["proba"].values()) == pytest.approx(list(proba.values()))


def test_regression_windows_combine_and_keys_keep_their_type():
    a = _window([3, 1, 2], [2.0, 1.0, 5.0])
    b = _window([1, 2, 3], [4.0, 1.0, "6"])
    b = b[b["k"] != 2]
    merged = pt._combine_window_results([a, b], [0.25, 0.75], "k", "anything but classification")
    assert list(merged.columns) == ["k", "yhat", "yhat_score"]
    assert merged["k"].tolist() == [3, 1] and merged["k"].dtype.kind == "i"
    assert merged["yhat"].tolist() == [5.0, 3.25] and merged["yhat_score"].isna().all()


def test_combining_edges():
    with pytest.raises(IndexError):
        pt._combine_window_results([], [], "k", "classification")
    empty = pt._combine_window_results([_window([1], [1.0]), _window([2], [1.0])], [0.5, 0.5], "k", "regression")
    assert empty.shape == (0, 0)
    nan = pt._combine_window_results([_window([1], [float("nan")]), _window([1], [1.0])], [0.5, 0.5], "k", "regression")
    assert math.isnan(nan["yhat"].iloc[0])


# --- windows and weights -------------------------------------------------------------------------


def _train(n):
    return pd.DataFrame({"id": range(n), "y": [i % 2 for i in range(n)]})


@pytest.mark.parametrize(
    "n, m, mode, cap, sizes",
    [
        (10, 3, "independent", None, [3, 3, 3]),
        (10, 3, "independent", 8, [8, 8, 8]),
        (10, 3, "independent", 50, [10, 10, 10]),
        (2, 3, "independent", None, [1, 1, 1]),
        (10, 3, "disjoint", None, [4, 3, 3]),
        (10, 4, "disjoint", None, [3, 3, 2, 2]),
        (10, 3, "disjoint", 3, [3, 3, 3]),
    ],
)
def test_coverage_window_sizes(n, m, mode, cap, sizes):
    train = _train(n)
    windows = TabICL(NO_DB, seed=7)._make_coverage_windows(train, m, mode, cap)
    assert [len(w) for w in windows] == sizes
    ids = [list(w["id"]) for w in windows]
    assert all(len(set(i)) == len(i) for i in ids)
    if mode == "independent":
        assert ids[0] == list(train.sample(n=sizes[0], random_state=7)["id"])
        assert ids[1] == list(train.sample(n=sizes[1], random_state=8)["id"])
    else:
        shuffled = list(train.sample(frac=1.0, random_state=7)["id"])
        flat = [i for w in ids for i in w]
        assert len(set(flat)) == len(flat)
        if cap is None:
            assert flat == shuffled
        else:
            assert ids[0] == shuffled[:3] and ids[1] == shuffled[4:7] and shuffled[3] not in flat


def test_no_rows_to_sample():
    for mode in ("independent", "disjoint"):
        with pytest.raises(ValueError, match=r"^predict_ensemble\(\): no labeled training rows to sample windows from\.$"):
            TabICL(NO_DB)._make_coverage_windows(_train(0), 2, mode, None)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"coverage_mode": "random"}, "coverage_mode must be one of ['disjoint', 'independent'], got 'random'"),
        ({"combiner": "vote"}, "combiner must be one of ['ensemble_selection', 'mean', 'val_performance_weighting'], got 'vote'"),
        ({"combiner": "ensemble_selection"}, "predict_ensemble(combiner='ensemble_selection') requires self.val_rel to score windows against."),
        ({"coverage_members": 0}, "coverage_members must be >= 1, got 0"),
    ],
)
def test_ensemble_arguments_are_checked_before_any_database_work(kwargs, message):
    with pytest.raises(ValueError) as info:
        TabICL(NO_DB).predict_ensemble(**kwargs)
    assert str(info.value) == message


def test_disjoint_needs_a_row_per_window(monkeypatch):
    est = TabICL(NO_DB)
    monkeypatch.setattr(est, "_resolve_predict_inputs", lambda: ("C", "y", _train(3)))
    with pytest.raises(ValueError, match=r"^coverage_members \(5\) must be <= the number of labeled training rows \(3\)"):
        est.predict_ensemble(coverage_members=5, coverage_mode="disjoint")


VAL = pd.DataFrame({"a": [1, 2, 3, 4], "b": ["x", "y", "x", "y"]})


@pytest.mark.parametrize(
    "task, yhat, expected",
    [
        ("classification", ["x", "y", "y", "q"], 0.5),
        ("regression", [1.0, 2.0, 3.0, 4.0], -1.0),
    ],
)
def test_window_score(task, yhat, expected):
    val = VAL if task == "classification" else pd.DataFrame({"a": [1, 2, 3, 4], "b": [2.0, 1.0, 4.0, 3.0]})
    result = pd.DataFrame({"k": ["1", "2", "3", "4"], "yhat": yhat})
    assert TabICL(NO_DB, task_type=task)._score_window_on_validation(result, val, "k") == pytest.approx(expected)
    assert TabICL(NO_DB, task_type=task)._score_window_on_validation(result.assign(k=["9"] * 4), val, "k") == -math.inf


def _labelled(yhats):
    return pd.DataFrame({"k": [1, 2, 3, 4], "yhat": yhats, "yhat_score": [1.0] * 4})


def test_weights_by_combiner(monkeypatch):
    est = TabICL(NO_DB)
    windows = [_labelled(["x"] * 4), _labelled(["x", "y", "x", "x"]), _labelled(["x", "y", "x", "y"])]
    assert est._determine_ensemble_weights(windows, "mean", None, "k") == [1 / 3] * 3
    weights = est._determine_ensemble_weights(windows, "val_performance_weighting", VAL, "k")
    assert weights == pytest.approx([1e-06 / 0.750003, 0.250001 / 0.750003, 0.500001 / 0.750003])
    equal = est._determine_ensemble_weights([windows[0], windows[0]], "val_performance_weighting", VAL, "k")
    assert equal == [0.5, 0.5]
    assert est._determine_ensemble_weights([windows[0]], "ensemble_selection", VAL, "k") == [1.0]
    with pytest.raises(ValueError, match=r"^predict_ensemble\(\): a coverage window scored -inf"):
        est._determine_ensemble_weights([_labelled(["x"] * 4).assign(k=[9, 9, 9, 9])], "ensemble_selection", VAL, "k")


def test_ensemble_selection_keeps_the_earliest_best_selection(monkeypatch):
    est = TabICL(NO_DB)
    rounds = []
    real = pt._combine_window_results
    monkeypatch.setattr(pt, "_combine_window_results", lambda *a: rounds.append(a[1]) or real(*a))
    # Window 2 alone is perfect; a later round that only equals it keeps the first selection.
    windows = [_labelled(["x"] * 4), _labelled(["x", "y", "x", "x"]), _labelled(["x", "y", "x", "y"])]
    assert est._ensemble_selection_weights(windows, VAL, "k") == [0.0, 0.0, 1.0]
    assert len(rounds) == 6 * 3
    # Ties between candidates go to the lower index.
    assert est._ensemble_selection_weights([windows[2], windows[2]], VAL, "k") == [1.0, 0.0]


def test_ensemble_selection_counts_rounds_and_cuts_to_validation_rows(monkeypatch):
    seen = []
    real = pt._combine_window_results
    monkeypatch.setattr(pt, "_combine_window_results", lambda frames, *a: seen.append(len(frames[0])) or real(frames, *a))
    est = TabICL(NO_DB)
    wide = pd.DataFrame({"k": [1, 2, 3, 4, 5], "yhat": ["x"] * 5, "yhat_score": [1.0] * 5})
    # Past ten candidates, as many rounds as candidates, each trying every candidate.
    est._ensemble_selection_weights([wide] * 11, VAL, "k")
    assert len(seen) == 11 * 11 and set(seen) == {4}


def test_multi_label_training_frame_is_encoded_on_a_copy(monkeypatch):
    from tolvin_duckdb.reasoners.predictive import predictive

    frame = pd.DataFrame({"id": [1, 2, 3], "tags": [["tech", "sports"], None, []]})
    monkeypatch.setattr(pt, "get_df", lambda est, rel: frame)
    monkeypatch.setattr(predictive, "get_target_property_name", lambda rel: "tags", raising=False)
    est = TabICL(NO_DB, train="rel", multi_label=True)
    steps = []
    monkeypatch.setattr(est, "_ensure_extension_loaded", lambda: steps.append("load"))
    monkeypatch.setattr(est, "_resolve_root", lambda rel: steps.append("root") or "Root")
    monkeypatch.setattr(est, "_build_flatten_view", lambda root: steps.append("flat"))
    root, target, train = est._resolve_predict_inputs()
    assert (root, target, steps) == ("Root", "tags", ["load", "root", "flat"])
    # A missing set stays missing (the row is unlabelled); an empty list is the class of no labels.
    assert train["tags"].tolist() == ["sports|tech", None, ""]
    assert frame["tags"].iloc[0] == ["tech", "sports"]


def test_predict_guard_counts_labelled_rows_only(monkeypatch):
    # Four entities, two of them labelled, under a guard of two rows: the unlabelled rows to predict
    # are not context, so predict goes on; a third label makes it refuse with the count of labels.
    monkeypatch.setattr(pt, "_MAX_UNCAPPED_CONTEXT_ROWS", 2)
    frame = pd.DataFrame({"id": [1, 2, 3, 4], "churned": [True, None, False, None]})
    est = TabICL(NO_DB, train="rel")
    monkeypatch.setattr(est, "_resolve_predict_inputs", lambda: ("Root", "churned", frame))

    class Reached(Exception):
        pass

    def past_the_guard(*args):
        raise Reached

    monkeypatch.setattr(est, "_build_data_view", past_the_guard)
    with pytest.raises(Reached):
        est.predict()
    frame.loc[1, "churned"] = True
    with pytest.raises(ValueError, match=r"^TabICL: 3 labeled training rows with context_rows unset"):
        est.predict()
    with pytest.raises(Reached):
        est.predict(context_rows=10)
