"""The fine-tuner: matrices built from a real model, handed to a stand-in of the outside package."""
from __future__ import annotations

import contextlib
import io
import os
import sys
import types
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from tolvin_duckdb import Model
from tolvin_duckdb.types import Float, Integer, String
from tolvin_duckdb.reasoners.predictive import predictive_tabicl as pt
from tolvin_duckdb.reasoners.predictive import predictive_tabicl_finetune as pf
from tolvin_duckdb.reasoners.predictive.predictive_tabicl_finetune import TabICLFineTuner


class Frame:
    def __init__(self, **columns):
        self.frame = pd.DataFrame(columns)

    def to_df(self):
        return self.frame


@pytest.fixture
def package(monkeypatch):
    """A stand-in `tabicl` whose estimators record what they are given and write the checkpoint."""
    made = []

    class _Estimator:
        def __init__(self, **kwargs):
            self.kwargs = kwargs
            made.append(self)

        def fit(self, x, y, **kwargs):
            self.fit_args = (x, y, kwargs)
            Path(kwargs["output_dir"]).mkdir(parents=True, exist_ok=True)
            (Path(kwargs["output_dir"]) / "best.ckpt").write_bytes(b"w")
            return self

    module = types.ModuleType("tabicl")
    module.FinetunedTabICLRegressor = type("FinetunedTabICLRegressor", (_Estimator,), {})
    module.FinetunedTabICLClassifier = type("FinetunedTabICLClassifier", (_Estimator,), {})
    monkeypatch.setitem(sys.modules, "tabicl", module)
    monkeypatch.setattr(pt, "load_anofox_tabfm_extension", lambda model: True)
    return made


def _items(label=Float, text=False):
    """Items 1..6 with features a and b; y known on 1..4 (the training relation keeps only known y)."""
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    c = m.Concept("Item", identify_by={"iid": Integer})
    m.Property(f"{c} has {Float:a}")
    m.Property(f"{c} has {Float:b}")
    if text:
        m.Property(f"{c} has {String:plan}")
    m.Property(f"{c} has {label:y}")
    for iid in range(1, 7):
        row = [iid, float(iid), 10.0 * iid] + (["p"] if text else []) + [(iid % 2) if iid <= 4 else None]
        m.con.execute("INSERT INTO item VALUES (" + ", ".join("?" * len(row)) + ")", row)
    return m, c, m.where(c.y > -1).select(c.iid, c.y)


def test_unknown_missing_value_mode_is_refused_before_anything_is_built(monkeypatch):
    built = []
    monkeypatch.setattr(pf, "TabICL", lambda *a, **k: built.append(1))
    with pytest.raises(ValueError) as info:
        TabICLFineTuner("m", handle_missing="median")
    assert str(info.value) == "TabICLFineTuner: handle_missing must be one of ['error', 'indicator', 'mean'], got 'median'."
    assert built == []


def test_output_dir_and_package_are_required(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "tabicl", None)  # any import of it now raises ImportError
    tuner = TabICLFineTuner(SimpleNamespace(_concepts={}))
    for empty in (None, ""):
        with pytest.raises(ValueError, match=r"^TabICLFineTuner\.finetune\(\): output_dir is required -- a fine-tuning"):
            tuner.finetune(empty)
    with pytest.raises(RuntimeError) as info:
        tuner.finetune(tmp_path)
    assert str(info.value) == pf._MISSING_PACKAGE_MESSAGE
    assert str(info.value).startswith('TabICLFineTuner: the `tabicl` package with its `finetune` extra is required (pip install "tabicl[finetune]"; ')
    assert isinstance(info.value.__cause__, ImportError)


@pytest.mark.parametrize(
    "settings, call, cls, kwargs",
    [
        ({}, {}, "FinetunedTabICLRegressor", {"epochs": 5, "device": "cpu", "random_state": 42}),
        ({"task_type": "classification", "seed": 7}, {}, "FinetunedTabICLClassifier",
         {"epochs": 5, "device": "cpu", "random_state": 7}),
        ({}, {"epochs": 20, "device": "cuda:1", "random_state": 3, "learning_rate": 1e-4}, "FinetunedTabICLRegressor",
         {"epochs": 20, "device": "cuda:1", "random_state": 3, "learning_rate": 1e-4}),
    ],
)
def test_estimator_choice_and_keywords(package, tmp_path, settings, call, cls, kwargs):
    m, c, train = _items(label=Integer if settings.get("task_type") else Float)
    out = TabICLFineTuner(m, train=train, **settings).finetune(tmp_path, **call)
    assert type(out).__name__ == cls and out.kwargs == kwargs
    x, y, fit_kwargs = out.fit_args
    assert x.dtype == np.float64 and x.tolist() == [[1.0, 10.0], [2.0, 20.0], [3.0, 30.0], [4.0, 40.0]]
    assert y.tolist() == [1, 0, 1, 0]
    # No validation relation: the validation pair is None; the directory object is passed unchanged.
    assert fit_kwargs == {"X_val": None, "y_val": None, "output_dir": tmp_path}
    assert out.checkpoint_path_ == os.path.join(str(tmp_path), "best.ckpt") and os.path.exists(out.checkpoint_path_)


def _with_nulls(m):
    # Training rows: b missing on 1, a missing on 2; validation row 5: a missing; row 6 (neither): b missing.
    m.con.execute("UPDATE item SET b = NULL WHERE iid IN (1, 6)")
    m.con.execute("UPDATE item SET a = NULL WHERE iid IN (2, 5)")


def test_indicator_mode_adds_sorted_indicators_after_filling_from_training_means(package, tmp_path):
    m, c, train = _items()
    _with_nulls(m)
    tuner = TabICLFineTuner(m, train=train, validation=Frame(id=[5, 6], y=[1.0, 0.0]), handle_missing="indicator")
    x, y, fit_kwargs = tuner.finetune(str(tmp_path)).fit_args
    # Training means: a over 1, 3, 4 = 8/3; b over 2, 3, 4 = 30.
    a, b = 8 / 3, 30.0
    np.testing.assert_allclose(x, [[1, b, 0, 1], [a, 20, 1, 0], [3, 30, 0, 0], [4, 40, 0, 0]])
    np.testing.assert_allclose(fit_kwargs["X_val"], [[a, 50, 1, 0], [6, b, 0, 1]])
    assert fit_kwargs["y_val"].tolist() == [1.0, 0.0]


def test_mean_mode_fills_and_keeps_the_feature_columns(package, tmp_path):
    m, c, train = _items()
    _with_nulls(m)
    m.con.execute("UPDATE item SET a = NULL WHERE iid <= 4")  # no training value of a at all
    x, _, fit_kwargs = TabICLFineTuner(m, train=train, handle_missing="mean").finetune(tmp_path).fit_args
    np.testing.assert_allclose(x, [[0.0, 30.0], [0.0, 20.0], [0.0, 30.0], [0.0, 40.0]])
    assert fit_kwargs["X_val"] is None


def test_error_mode_refuses_nulls_only_on_rows_it_uses(package, tmp_path):
    m, c, train = _items()
    m.con.execute("UPDATE item SET b = NULL WHERE iid = 6")  # neither training nor validation
    TabICLFineTuner(m, train=train, validation=Frame(id=[5], y=[1.0])).finetune(tmp_path)
    m.con.execute("UPDATE item SET b = NULL WHERE iid = 3")
    with pytest.raises(ValueError, match=r"^TabICLFineTuner: feature column\(s\) \['b'\] contain a NULL value"):
        TabICLFineTuner(m, train=train).finetune(tmp_path)


def test_non_numeric_features_are_refused(package, tmp_path):
    m, c, train = _items(text=True)
    with pytest.raises(ValueError) as info:
        TabICLFineTuner(m, train=train).finetune(tmp_path)
    assert str(info.value).startswith("TabICLFineTuner: non-numeric feature column(s) [('plan', 'VARCHAR')] -- ")
    assert "tabicl's own estimator only accepts numeric features directly." in str(info.value)
    assert package == []


def test_repeated_runs_replace_one_data_view(package, tmp_path):
    m, c, train = _items()
    tuner = TabICLFineTuner(m, train=train)
    tuner.finetune(tmp_path / "one")
    m.con.execute("UPDATE item SET a = 100.0 WHERE iid = 1")
    second = tuner.finetune(tmp_path / "two")
    assert second.fit_args[0][0].tolist() == [100.0, 10.0]
    views = [r[0] for r in m.con.execute("SELECT view_name FROM duckdb_views() WHERE view_name LIKE 'marlo_tabicl_ft_%'").fetchall()]
    assert views == ["marlo_tabicl_ft_" + tuner._tabicl.tabicl_name]


def test_rows_without_a_label_are_not_training_examples(package, tmp_path):
    m, c, _ = _items()
    # The whole concept selected: items 5 and 6 come with no y, as they do for predict().
    out = TabICLFineTuner(m, train=m.select(c.iid, c.y), validation=Frame(id=[4, 5], y=[0.0, None])).finetune(tmp_path)
    x, y, fit_kwargs = out.fit_args
    assert x.tolist() == [[1.0, 10.0], [2.0, 20.0], [3.0, 30.0], [4.0, 40.0]]
    assert y.tolist() == [1, 0, 1, 0]
    assert fit_kwargs["X_val"].tolist() == [[4.0, 40.0]] and fit_kwargs["y_val"].tolist() == [0.0]
