"""Numeric feature matrices and the quantile regression estimator.

The native quantile function is answered in Python at the statement road: the answer reads the two
query texts the statement carries and runs them for real, so the data view and the fill rules are
exercised; the quantiles of a row are (s - 1, s, s + 2) for s the sum of its feature values.
"""
from __future__ import annotations

import contextlib
import io
import os
import re
from types import SimpleNamespace

import duckdb
import numpy as np
import pandas as pd
import pytest

from tolvin_duckdb import Model
from tolvin_duckdb.types import Float, Integer, String
from tolvin_duckdb.reasoners.predictive import predictive_tabicl as pt
from tolvin_duckdb.reasoners.predictive import predictive_tabicl_quantiles as pq
from tolvin_duckdb.reasoners.predictive.predictive_tabicl_quantiles import TabICLQuantiles

LITERAL = r"'((?:[^']|'')*)'"
CALL = re.compile(r"marlo_onnx_quantile_regress\(\s*" + LITERAL + r", " + LITERAL + r", " + LITERAL + r"\s*\);")


def _unquote(text):
    return text.replace("''", "'")


class FakeQuantiles:
    def __init__(self, con):
        self.real = con.execute
        self.calls = []

    def __call__(self, sql, *args, **kwargs):
        if sql == "SELECT marlo_has_onnxruntime()":
            return SimpleNamespace(fetchone=lambda: (True,))  # the engine runs the graph itself
        if isinstance(sql, str) and "marlo_onnx_quantile_regress(" in sql:
            path, x_query, y_query = (_unquote(g) for g in CALL.search(sql).groups())
            self.calls.append(SimpleNamespace(sql=sql, path=path, x=x_query, y=y_query))
            return SimpleNamespace(df=lambda: self._answer(x_query, y_query))
        return self.real(sql, *args, **kwargs)

    def _answer(self, x_query, y_query):
        x = self.real(x_query).df()
        n_train = len(self.real(y_query).fetchall())
        rows = []
        tail = x.iloc[n_train:]
        for rowid, (_, features) in zip(tail["id"].tolist(), tail.drop(columns=["id"]).iterrows()):
            s = float(features.astype(float).sum())
            rows.append({"id": rowid, "quantiles": [s - 1.0, s, s + 2.0]})
        return pd.DataFrame(rows, columns=["id", "quantiles"])


def _new_model():
    with contextlib.redirect_stdout(io.StringIO()):
        return Model()


def _items(key="iid", extra=None):
    """Items 1..5: a and b numeric, y known on 1..3."""
    m = _new_model()
    c = m.Concept("Item", identify_by={key: Integer})
    m.Property(f"{c} has {Float:a}")
    m.Property(f"{c} has {Integer:b}")
    if extra == "text":
        m.Property(f"{c} has {String:plan}")
    m.Property(f"{c} has {Float:y}")
    values = ["(1, 1.0, 10, 5.0)", "(2, 2.0, 20, 6.0)", "(3, 3.0, 30, 7.0)", "(4, 4.0, 40, NULL)", "(5, 0.5, 50, NULL)"]
    if extra == "text":
        values = [v[:-1].replace(", 5.0", ", 'x', 5.0").replace(", 6.0", ", 'x', 6.0").replace(", 7.0", ", 'x', 7.0")
                  .replace(", NULL", ", 'x', NULL") + ")" for v in values]
    m.con.execute(f"INSERT INTO item ({key}, a, b, {'plan, ' if extra else ''}y) VALUES " + ", ".join(values))
    return m, c


@pytest.fixture
def onnx_file(tmp_path):
    path = tmp_path / "q.onnx"
    path.write_bytes(b"graph")
    return str(path)


@pytest.fixture
def native(monkeypatch):
    monkeypatch.setattr(pt, "load_anofox_tabfm_extension", lambda model: True)

    def install(m):
        fake = FakeQuantiles(m.con)
        monkeypatch.setattr(m.con, "execute", fake)
        return fake

    return install


# --- numeric feature helpers ---------------------------------------------------------------------------


@pytest.fixture
def con():
    c = duckdb.connect()
    c.execute(
        "CREATE TABLE v AS SELECT * FROM (VALUES "
        "(1, 1.5::DECIMAL(18,3), TRUE, 1::HUGEINT, [1], 'x', DATE '2020-01-01', 2.0, NULL::DOUBLE, 1.0, 10), "
        "(2, 2.5, FALSE, 2, [2], 'y', DATE '2020-01-02', NULL, NULL, 5.0, 20), "
        "(3, 3.5, TRUE, 3, [3], 'z', DATE '2020-01-03', 4.0, NULL, NULL, NULL)) "
        "AS t(k, dec, flag, huge, lst, txt, day, f, all_null, only_unlabeled_null, target)"
    )
    return c


def test_numeric_types_pass_and_others_are_refused_together(con):
    pq._check_features_are_numeric(con, "v", ["dec", "flag", "huge", "f"], "Caller")
    with pytest.raises(ValueError) as info:
        pq._check_features_are_numeric(con, "v", ["lst", "dec", "txt", "day", "nope"], "TabICLQuantiles")
    assert str(info.value) == (
        "TabICLQuantiles: non-numeric feature column(s) [('lst', 'INTEGER[]'), ('txt', 'VARCHAR'), ('day', 'DATE'), "
        "('nope', '?')] -- unlike TabICL.predict() (which routes categorical/text features through anofox-tabfm's own "
        "encoding), this ONNX graph only accepts numeric features directly. Restrict the schema to numeric properties "
        "for this call."
    )
    with pytest.raises(ValueError, match=r"^X: non-numeric .* tabicl's own estimator only accepts"):
        pq._check_features_are_numeric(con, "v", ["txt"], "X", mechanism="tabicl's own estimator")


def test_lower_case_type_names_pass():
    fake = SimpleNamespace(execute=lambda sql: SimpleNamespace(fetchall=lambda: [("a", "decimal(9,2)"), ("b", " double ")]))
    pq._check_features_are_numeric(fake, "v", ["a", "b"], "X")


def test_fill_stats_come_from_training_rows_in_one_statement(con):
    statements = []
    spy = SimpleNamespace(execute=lambda sql: statements.append(sql) or con.execute(sql))
    features = ["f", "all_null", "only_unlabeled_null", "dec"]
    means, with_nulls = pq._compute_train_fill_stats(spy, "v", "target", features)
    assert len(statements) == 1
    # Row 3 has no target: its values neither count in the means nor mark a column as holding NULLs.
    assert means == {"f": 2.0, "all_null": 0.0, "only_unlabeled_null": 3.0, "dec": 2.0}
    assert list(means) == features and all(type(v) is float for v in means.values())
    assert with_nulls == {"f", "all_null"}


def test_fill_stats_without_training_rows(con):
    con.execute("UPDATE v SET target = NULL")
    assert pq._compute_train_fill_stats(con, "v", "target", ["f", "all_null"]) == ({"f": 0.0, "all_null": 0.0}, set())


def test_extract_xy_follows_the_id_frame():
    full = pd.DataFrame({"k": ["3", "1", "2"], "a": [3, 1, 2], "b": [0.3, 0.1, 0.2]})
    ids = pd.DataFrame({"id": [2, 3, 1], "y": [20, 30, 10]})
    x, y = pq._extract_xy(full, ids, "k", ["b", "a"])
    assert x.dtype == np.float64 and x.tolist() == [[0.2, 2.0], [0.3, 3.0], [0.1, 1.0]]
    assert y.tolist() == [20, 30, 10] and y.dtype.kind == "i"
    assert ids["id"].tolist() == [2, 3, 1]  # the caller's frame is left alone


def test_extract_xy_refusals_report_missing_rows_first():
    full = pd.DataFrame({"k": ["1", "2"], "a": [1.0, None], "b": [None, 2.0]})
    with pytest.raises(ValueError) as info:
        pq._extract_xy(full, pd.DataFrame({"id": [1, 2, 9], "y": [0, 1, 1]}), "k", ["a", "b"])
    assert str(info.value) == (
        "TabICLFineTuner: some rows in `train`/`validation` had no matching feature row -- check that every id "
        "selected there actually exists in the root concept's table."
    )
    with pytest.raises(ValueError) as info:
        pq._extract_xy(full, pd.DataFrame({"id": [1, 2], "y": [0, 1]}), "k", ["a", "b"], caller_name="TabICLExplainer")
    assert str(info.value) == (
        "TabICLExplainer: feature column(s) ['a', 'b'] contain a NULL value on an otherwise-matched row (every id was "
        "found -- this is not a missing-row problem) -- clean the underlying data, or pass a handle_missing option if "
        "this class offers one."
    )


# --- the estimator ---------------------------------------------------------------------------------------


def test_construction(monkeypatch):
    built = []
    monkeypatch.setattr(pq, "TabICL", lambda *a, **k: built.append((a, k)) or "inner")
    with pytest.raises(ValueError) as info:
        TabICLQuantiles("m", handle_missing="Mean")
    assert str(info.value) == "TabICLQuantiles: handle_missing must be one of ['error', 'indicator', 'mean'], got 'Mean'."
    assert built == []
    est = TabICLQuantiles("m", train="t", validation="v", seed=3, onnx_model_path="")
    assert est.onnx_model_path == pq._DEFAULT_ONNX_MODEL_PATH and not est.onnx_model_path.startswith("~")
    assert pq._DEFAULT_ONNX_MODEL_PATH.endswith("/.cache/marlo/tabicl_quantile_regress.onnx")
    assert built == [(("m",), {"train": "t", "validation": "v", "task_type": "regression", "seed": 3})]
    assert est._tabicl == "inner" and est.handle_missing == "error"


def test_missing_model_file_is_refused_before_any_statement(tmp_path, monkeypatch, onnx_file):
    monkeypatch.chdir(tmp_path)
    model = SimpleNamespace(con=None, _concepts={})
    for path in ("~/q.onnx", str(tmp_path / "absent.onnx")):
        with pytest.raises(RuntimeError) as info:
            TabICLQuantiles(model, onnx_model_path=path).predict()
        assert str(info.value) == (
            "TabICLQuantiles: no ONNX model found at '" + path + "' -- run scripts/export_tabicl_quantile_onnx.py "
            "first (requires `CALL tabfm_download('regression', ...)` via anofox_tabfm and `pip install tabicl`; see "
            "that script's own docstring for the full rationale and setup)."
        )
    est = TabICLQuantiles(model, onnx_model_path=onnx_file)
    os.remove(onnx_file)
    with pytest.raises(RuntimeError, match="no ONNX model found"):
        est.predict()


def test_predict_returns_quantiles_for_unlabeled_entities(native, onnx_file):
    m, c = _items()
    fake = native(m)
    est = TabICLQuantiles(m, train=m.select(c.iid, c.y), onnx_model_path=onnx_file)
    out = est.predict()
    assert list(out.columns) == ["iid", "predicted_value", "quantiles"] and list(out.index) == [0, 1]
    got = {int(k): (v, list(q)) for k, v, q in out.itertuples(index=False)}
    assert got == {4: (44.0 + 1 / 3, [43.0, 44.0, 46.0]), 5: (50.5 + 1 / 3, [49.5, 50.5, 52.5])}
    assert all(type(v) is float for v in out["predicted_value"])
    call = fake.calls[0]
    view = '"marlo_tabicl_qdata_' + est._tabicl.tabicl_name + '"'
    assert call.path == onnx_file
    assert call.x == (
        f'(SELECT "__tabicl_rowid" AS id, "a", "b" FROM {view} WHERE "y" IS NOT NULL ORDER BY "__tabicl_rowid") '
        f'UNION ALL (SELECT "__tabicl_rowid" AS id, "a", "b" FROM {view} WHERE "y" IS NULL ORDER BY "__tabicl_rowid")'
    )
    assert call.y == f'SELECT "y" FROM {view} WHERE "y" IS NOT NULL ORDER BY "__tabicl_rowid"'
    assert "$x$" not in call.sql and "$y$" not in call.sql


def test_domain_filters_the_output_by_key_text(native, onnx_file):
    m, c = _items()
    native(m)
    est = TabICLQuantiles(m, train=m.select(c.iid, c.y), onnx_model_path=onnx_file)
    domain = SimpleNamespace(to_df=lambda: pd.DataFrame({"id": [5, 1, 77]}))
    out = est.predict(domain=domain)
    assert out["iid"].tolist() == [5] and list(out.index) == [0]
    empty = est.predict(domain=SimpleNamespace(to_df=lambda: pd.DataFrame({"id": [1]})))
    assert list(empty.columns) == ["iid", "predicted_value", "quantiles"] and len(empty) == 0


@pytest.mark.parametrize(
    "mode, features, expected",
    [
        ("mean", 'COALESCE("a", 3.5) AS "a", COALESCE("b", 10.0) AS "b"', {4: 43.5, 5: 50.5}),
        ("indicator",
         'COALESCE("a", 3.5) AS "a", COALESCE("b", 10.0) AS "b", ("a" IS NULL)::INTEGER AS "a_was_null", '
         '("b" IS NULL)::INTEGER AS "b_was_null"', {4: 44.5, 5: 50.5}),
    ],
)
def test_missing_values_are_filled_from_training_rows(native, onnx_file, mode, features, expected):
    m, c = _items()
    # NULLs on training rows of b (item 2, 3) and a (item 2), and on a row to predict (item 4, a).
    m.con.execute("UPDATE item SET b = NULL WHERE iid IN (2, 3)")
    m.con.execute("UPDATE item SET a = NULL WHERE iid IN (2, 4)")
    m.con.execute("UPDATE item SET a = 4.0 WHERE iid = 1")
    fake = native(m)
    est = TabICLQuantiles(m, train=m.select(c.iid, c.y), onnx_model_path=onnx_file, handle_missing=mode)
    out = est.predict()
    assert fake.calls[0].x.startswith('(SELECT "__tabicl_rowid" AS id, ' + features + " FROM ")
    # Item 4's missing a takes the training mean 3.5 (and its indicator 1); item 5 is complete.
    assert {int(k): q[1] for k, q in zip(out["iid"], out["quantiles"])} == expected


def test_indicator_without_training_nulls_equals_mean(native, onnx_file):
    m, c = _items()
    m.con.execute("UPDATE item SET a = NULL WHERE iid = 5")  # only a row to predict
    fake = native(m)
    for mode in ("mean", "indicator"):
        TabICLQuantiles(m, train=m.select(c.iid, c.y), onnx_model_path=onnx_file, handle_missing=mode).predict()
    first, second = (call.x.replace(call.x.split("FROM ")[1].split(" ")[0], "V") for call in fake.calls)
    assert first == second and "was_null" not in first and 'COALESCE("a", 2.0) AS "a"' in first


def test_refusals_after_the_view_is_built(native, onnx_file):
    m, c = _items(extra="text")
    fake = native(m)
    with pytest.raises(ValueError, match=r"^TabICLQuantiles: non-numeric feature column\(s\) \[\('plan', 'VARCHAR'\)\] .* this ONNX graph only"):
        TabICLQuantiles(m, train=m.select(c.iid, c.y), onnx_model_path=onnx_file).predict()
    m2, c2 = _items(key="quantiles")
    native(m2)
    with pytest.raises(ValueError) as info:
        TabICLQuantiles(m2, train=m2.select(c2.quantiles, c2.y), onnx_model_path=onnx_file).predict()
    assert str(info.value) == (
        "TabICLQuantiles.predict(): the root concept's PK column is named 'quantiles', which collides with this "
        "function's own output/internal column name(s) (['predicted_value', 'quantiles']) -- rename the PK property "
        "to something else."
    )
    assert fake.calls == []


def test_key_column_named_id(native, onnx_file):
    m, c = _items(key="id")
    native(m)
    out = TabICLQuantiles(m, train=m.select(c.id, c.y), onnx_model_path=onnx_file).predict()
    assert list(out.columns) == ["id", "predicted_value", "quantiles"] and sorted(out["id"].tolist()) == [4, 5]


def test_quotes_in_path_and_names_reach_the_function_intact(native, tmp_path):
    path = tmp_path / "it's $x$ q.onnx"
    path.write_bytes(b"graph")
    m = _new_model()
    c = m.Concept("Item", identify_by={"iid": Integer})
    m.Property(f"{c} has {Float:a}", column_name="a$x$b'")
    m.Property(f"{c} has {Float:y}")
    m.con.execute("INSERT INTO item VALUES (1, 1.0, 5.0), (2, 2.0, NULL)")
    fake = native(m)
    out = TabICLQuantiles(m, train=m.select(c.iid, c.y), onnx_model_path=str(path)).predict()
    call = fake.calls[0]
    assert call.path == str(path)
    assert ', "a$x$b\'" FROM ' in call.x
    assert out["iid"].tolist() == [2] and list(out["quantiles"][0]) == [1.0, 2.0, 4.0]


def test_without_any_onnx_runtime_no_answer_is_made_up(monkeypatch, onnx_file):
    # The engine lacks a binding and the onnxruntime package is absent: the engine's refusal surfaces.
    monkeypatch.setattr(pt, "load_anofox_tabfm_extension", lambda model: True)
    monkeypatch.setattr(pq, "onnxruntime_installed", lambda: False)
    m, c = _items()
    with pytest.raises(duckdb.Error, match="marlo_onnx_quantile_regress"):
        TabICLQuantiles(m, train=m.select(c.iid, c.y), onnx_model_path=onnx_file).predict()


# --- the quantile graph run by the onnxruntime package ----------------------------------------------------


def _quantile_graph(path, inputs=("X_train", "y_train", "X_test")):
    """quantiles[i] = sum(X_test[i]) - mean_j(sum(X_train[j])) + mean(y_train) + (-1, 0, 2)."""
    onnx = pytest.importorskip("onnx")
    from onnx import TensorProto, helper

    x_train, y_train, x_test = inputs
    nodes = [
        helper.make_node("ReduceSum", [x_test, "axis1"], ["row_sum"], keepdims=1),
        helper.make_node("ReduceSum", [x_train, "axis1"], ["train_sums"], keepdims=0),
        helper.make_node("ReduceMean", ["train_sums"], ["shift"], keepdims=0),
        helper.make_node("ReduceMean", [y_train], ["centre"], keepdims=0),
        helper.make_node("Sub", ["row_sum", "shift"], ["moved"]),
        helper.make_node("Add", ["moved", "centre"], ["point"]),
        helper.make_node("Add", ["point", "offsets"], ["quantiles"]),
    ]
    graph = helper.make_graph(
        nodes,
        "quantiles",
        [
            helper.make_tensor_value_info(x_train, TensorProto.FLOAT, ["n", "f"]),
            helper.make_tensor_value_info(y_train, TensorProto.FLOAT, ["n"]),
            helper.make_tensor_value_info(x_test, TensorProto.FLOAT, ["m", "f"]),
        ],
        [helper.make_tensor_value_info("quantiles", TensorProto.FLOAT, ["m", 3])],
        initializer=[
            helper.make_tensor("axis1", TensorProto.INT64, [1], [1]),
            helper.make_tensor("offsets", TensorProto.FLOAT, [1, 3], [-1.0, 0.0, 2.0]),
        ],
    )
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], ir_version=8), str(path))
    return str(path)


@pytest.fixture
def on_onnxruntime(monkeypatch):
    pytest.importorskip("onnxruntime")
    monkeypatch.setattr(pt, "load_anofox_tabfm_extension", lambda model: True)


def test_onnxruntime_runs_the_graph_when_the_engine_cannot(on_onnxruntime, tmp_path):
    m, c = _items()
    assert m.con.execute("SELECT marlo_has_onnxruntime()").fetchone()[0] is False
    path = _quantile_graph(tmp_path / "it's q.onnx")
    out = TabICLQuantiles(m, train=m.select(c.iid, c.y), onnx_model_path=path).predict()
    assert list(out.columns) == ["iid", "predicted_value", "quantiles"]
    # Training rows 1..3: feature sums 11, 22, 33 (mean 22), targets 5, 6, 7 (mean 6).
    # Item 4: 44 - 22 + 6 = 28; item 5: 50.5 - 22 + 6 = 34.5.
    got = {int(k): (v, list(q)) for k, v, q in out.itertuples(index=False)}
    assert got == {
        4: (pytest.approx(28.0 + 1 / 3), pytest.approx([27.0, 28.0, 30.0])),
        5: (pytest.approx(34.5 + 1 / 3), pytest.approx([33.5, 34.5, 36.5])),
    }
    domain = SimpleNamespace(to_df=lambda: pd.DataFrame({"id": [5]}))
    assert TabICLQuantiles(m, train=m.select(c.iid, c.y), onnx_model_path=path).predict(domain)["iid"].tolist() == [5]


def test_onnxruntime_road_missing_values_and_mismatched_graphs(on_onnxruntime, tmp_path):
    m, c = _items()
    m.con.execute("UPDATE item SET a = NULL WHERE iid IN (2, 4)")
    path = _quantile_graph(tmp_path / "q.onnx")
    with pytest.raises(ValueError) as info:
        TabICLQuantiles(m, train=m.select(c.iid, c.y), onnx_model_path=path).predict()
    assert str(info.value) == (
        "TabICLQuantiles: NULL feature value in column(s) ['a'] -- the ONNX graph takes no missing values; "
        "pass handle_missing='mean' or 'indicator', or fill the column(s)."
    )
    # a filled with its training mean (rows 1 and 3: 2.0): training sums 11, 22, 33 (mean 22), targets mean 6;
    # item 4: 2 + 40 - 22 + 6 = 26, item 5: 0.5 + 50 - 22 + 6 = 34.5.
    out = TabICLQuantiles(m, train=m.select(c.iid, c.y), onnx_model_path=path, handle_missing="mean").predict()
    assert {int(k): q[1] for k, q in zip(out["iid"], out["quantiles"])} == pytest.approx({4: 26.0, 5: 34.5})

    other = _quantile_graph(tmp_path / "other.onnx", inputs=("train", "target", "test"))
    with pytest.raises(ValueError, match=r"takes the inputs \['train', 'target', 'test'\]; a quantile-regression "
                                         r"graph takes \['X_train', 'y_train', 'X_test'\]"):
        TabICLQuantiles(m, train=m.select(c.iid, c.y), onnx_model_path=other, handle_missing="mean").predict()
    # A file that is no model: the runtime's own error surfaces, no answer is made up.
    bad = tmp_path / "bad.onnx"
    bad.write_bytes(b"graph")
    with pytest.raises(Exception, match="(?i)protobuf|invalid|load"):
        TabICLQuantiles(m, train=m.select(c.iid, c.y), onnx_model_path=str(bad), handle_missing="mean").predict()
