"""The tabular estimator on small real models: data views, the inference call and prediction write-back.

The outside extension is replaced by a Python answer at the statement road: the model's connection
sees the exact call text, and the answer (a nearest-neighbour learner) is computed from the train and
test views that the call names, so the views are exercised for real.
"""
from __future__ import annotations

import contextlib
import io
import re
from pathlib import Path
from types import SimpleNamespace

import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb import Model
from tolvin_duckdb.property import Property
from tolvin_duckdb.relationship import Relationship
from tolvin_duckdb.types import Float, Integer, String
from tolvin_duckdb.reasoners.predictive import predictive
from tolvin_duckdb.reasoners.predictive import predictive_tabicl as pt
from tolvin_duckdb.reasoners.predictive.predictive_tabicl import TabICL

CALL = re.compile(
    r"FROM (tabfm_\w+)\('((?:[^']|'')*)', '((?:[^']|'')*)', test := '((?:[^']|'')*)', "
    r"model := '((?:[^']|'')*)', features := \[(.*)\], opts := MAP \{(.*)\}\)$"
)


def _unquote(text):
    return text.replace("''", "'")


class FakeTabfm:
    """Answers the inference statement from the views it names; everything else runs for real."""

    def __init__(self, con):
        self.real = con.execute
        self.calls = []

    def __call__(self, sql, *args, **kwargs):
        if isinstance(sql, str) and sql.startswith('SELECT "__tabicl_rowid", yhat'):
            self.calls.append(sql)
            return SimpleNamespace(df=lambda: self._answer(sql))
        return self.real(sql, *args, **kwargs)

    def _answer(self, sql):
        function, train, target, test, _model, features, _opts = CALL.search(sql).groups()
        train_df = self.real(f'SELECT * FROM "{_unquote(train)}"').df()
        test_df = self.real(f'SELECT * FROM "{_unquote(test)}"').df()
        target = _unquote(target)
        names = [_unquote(f[1:-1]) for f in features.split(", ")]
        numeric = [n for n in names if n != "__tabicl_rowid" and pd.api.types.is_numeric_dtype(test_df[n])]
        classes = sorted({str(v) for v in train_df[target]})
        rows = []
        for _, row in test_df.iterrows():
            distance = sum((train_df[n].fillna(0) - (0 if pd.isna(row[n]) else row[n])).abs() for n in numeric)
            nearest = train_df[target].iloc[int(pd.Series(distance).to_numpy().argmin())] if numeric else train_df[target].iloc[0]
            if function == "tabfm_classify":
                label = str(nearest)
                proba = {c: (0.75 if c == label else 0.25 / max(1, len(classes) - 1)) for c in classes}
                rows.append({"__tabicl_rowid": row["__tabicl_rowid"], "yhat": label, "yhat_score": proba[label], "proba": proba})
            else:
                rows.append({"__tabicl_rowid": row["__tabicl_rowid"], "yhat": float(nearest), "yhat_score": 1.0})
        return pd.DataFrame(rows)


def _target_name(rel):
    projections = getattr(rel, "projections", None) or []
    if len(projections) < 2:
        return None
    second = projections[1]
    return getattr(getattr(second, "expr", second), "name", None)


def _register_predictions_properties(model, concept):
    for name, type_name in (
        ("predictions_probs", "Float"),
        ("predictions_predicted_labels", "Integer"),
        ("predictions_predicted_value", "Float"),
    ):
        if name not in concept.properties:
            prop = Property(model, "{Concept:" + concept._concept_name + "} has {Primitive:" + type_name + ":" + name + "}")
            prop.name = name
            setattr(concept, name, prop)


class _PredictionRelation(Relationship):
    def __init__(self, model, fstring, concept, **kwargs):
        super().__init__(model, fstring, mapped_to=kwargs.get("mapped_to"), inverse=kwargs.get("inverse"))
        self.concept = concept
        self.column_name = kwargs.get("column_name", "id")

    def __getattr__(self, name):
        concept = self.__dict__.get("concept")
        if concept is None:
            raise AttributeError(name)
        return getattr(concept, name)

    def __getitem__(self, key):
        return self.concept[key]


@pytest.fixture
def companions(monkeypatch):
    """The graph estimator's companion pieces, or faithful stand-ins while that module lacks them."""
    for name, standin in (
        ("get_target_property_name", _target_name),
        ("_register_concept_predictions_properties", _register_predictions_properties),
        ("GNNPredictionRelation", _PredictionRelation),
    ):
        if not hasattr(predictive, name):
            monkeypatch.setattr(predictive, name, standin, raising=False)


def _new_model():
    with contextlib.redirect_stdout(io.StringIO()):
        return Model()


def _customers(key="cid"):
    m = _new_model()
    c = m.Concept("Customer", identify_by={key: Integer})
    m.Property(f"{c} has {Float:age}")
    m.Property(f"{c} has {String:plan}")
    m.Property(f"{c} has {Integer:churned}")
    m.con.execute(
        "INSERT INTO customer VALUES (1, 20, 'a', 0), (2, 60, 'b', 1), (3, 22, 'a', 0), (4, 58, 'b', 1), "
        "(5, 21, 'a', NULL), (6, 61, 'b', NULL), (7, 59, 'a', NULL)"
    )
    return m, c


@pytest.fixture
def shop(monkeypatch, companions):
    m, c = _customers()
    fake = FakeTabfm(m.con)
    monkeypatch.setattr(m.con, "execute", fake)
    monkeypatch.setattr(pt, "load_anofox_tabfm_extension", lambda model: True)
    return m, c, fake


def _rows(m, sql):
    return m.con.execute(sql).fetchall()


def _columns(m, view):
    return [r[0] for r in _rows(m, f'DESCRIBE "{view}"')]


# --- data views --------------------------------------------------------------------------------


def test_data_view_drops_the_stored_target_and_labels_only_known_keys(shop):
    m, c, _ = shop
    est = TabICL(m, train=m.select(c.cid, c.churned))
    est._build_flatten_view(c)
    labels = pd.DataFrame({"k": [1, 2, 99, 1], "y": [0, 1, 1, None]})
    pk, features = est._build_data_view(c, "churned", labels, "dv")
    assert pk == "cid"
    cols = _columns(m, "dv")
    assert cols.count("churned") == 1 and cols[-1] == "churned" and cols[-2] == "__tabicl_rowid"
    assert features == [x for x in cols if x not in ("cid", "churned", "__tabicl_rowid")]
    rows = _rows(m, 'SELECT cid, churned, "__tabicl_rowid" FROM dv ORDER BY cid, churned NULLS LAST')
    # Key 1 appears twice in the labels: the left join repeats its row; key 99 is not an entity.
    assert [(r[0], r[1]) for r in rows] == [(1, 0), (1, None), (2, 1)] + [(k, None) for k in range(3, 8)]
    # Row ids number the data view's rows densely, the repeated key's rows included.
    assert sorted(r[2] for r in rows) == list(range(1, 9))


def test_target_with_its_own_column_name_is_excluded_by_that_column(shop):
    m, c, _ = shop
    m.con.execute("ALTER TABLE customer ADD COLUMN churn_flag BIGINT")
    m.con.execute("UPDATE customer SET churn_flag = churned")
    c.properties["churned"].column_name = "churn_flag"
    est = TabICL(m)
    m.con.execute('CREATE OR REPLACE VIEW "' + est._flatten_view_name() + '" AS SELECT cid, age, churn_flag FROM customer')
    pk, features = est._build_data_view(c, "churned", pd.DataFrame({"a": [1], "b": [1]}), "dv2")
    assert _columns(m, "dv2") == ["cid", "age", "__tabicl_rowid", "churned"]
    assert features == ["age"]


def test_later_labels_frame_replaces_the_labels_of_earlier_views(shop):
    m, c, _ = shop
    est = TabICL(m)
    est._build_flatten_view(c)
    est._build_data_view(c, "churned", pd.DataFrame({"a": [1], "b": [0]}), "v1")
    est._build_data_view(c, "churned", pd.DataFrame({"a": [2], "b": [1]}), "v2")
    for view in ("v1", "v2"):
        assert _rows(m, f"SELECT cid, churned FROM {view} WHERE churned IS NOT NULL") == [(2, 1)]
    assert "marlo_tabicl_labels_" + est.tabicl_name + "_reg" not in {r[0] for r in _rows(m, "SHOW TABLES")}


def test_label_history_fragments_stand_on_their_own_lines(shop, monkeypatch):
    m, c, _ = shop
    statements = []
    real = m.con.execute
    monkeypatch.setattr(m.con, "execute", lambda sql, *a: statements.append(sql) or real(sql, *a))
    seen = {}

    def history(model, root, config, target, cutoff, flat_alias, prefix):
        seen.update(config=config, target=target, cutoff=cutoff, flat_alias=flat_alias, prefix=prefix)
        return (["LEFT JOIN (SELECT 1 AS k) AS h1 ON TRUE", "LEFT JOIN (SELECT 2 AS k2) AS h2 ON TRUE"],
                ["h1.k AS label_history_a", "h2.k2 AS label_history_b"])

    monkeypatch.setattr(pt, "label_history_join_clauses_and_columns", history)
    est = TabICL(m, cutoff_col="asof", label_history="cfg")
    m.con.execute('CREATE OR REPLACE VIEW "' + est._flatten_view_name() + '" AS SELECT cid, age FROM customer')
    _, features = est._build_data_view(c, "churned", pd.DataFrame({"a": [1], "b": [1]}), "hv")
    assert seen == dict(config="cfg", target="churned", cutoff="asof", flat_alias="flat", prefix="label_history")
    assert features == ["age", "label_history_a", "label_history_b"]
    view_sql = next(s for s in statements if "CREATE OR REPLACE VIEW \"hv\"" in s)
    i12, i16, i19 = "\n" + " " * 12, "\n" + " " * 16, "\n" + " " * 19
    flat = '"marlo_tabicl_flat_' + est.tabicl_name + '"'
    labels = '"marlo_tabicl_labels_' + est.tabicl_name + '"'
    assert view_sql == (
        i12 + 'CREATE OR REPLACE VIEW "hv" AS'
        + i12 + 'SELECT flat.*, ROW_NUMBER() OVER (ORDER BY hash(flat."cid")) AS "__tabicl_rowid",'
        + i19 + 'lbl."b" AS "churned",' + i19 + "h1.k AS label_history_a," + i19 + "h2.k2 AS label_history_b"
        + i12 + "FROM " + flat + " AS flat"
        + i12 + "LEFT JOIN " + labels + " AS lbl"
        + i16 + 'ON flat."cid" = lbl."a"' + i12 + "LEFT JOIN (SELECT 1 AS k) AS h1 ON TRUE"
        + i12 + "LEFT JOIN (SELECT 2 AS k2) AS h2 ON TRUE;" + i12
    )


# --- the inference call --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "task, context_rows, select, options",
    [
        ("classification", 1000, "yhat, yhat_score, proba FROM tabfm_classify", "MAP {'seed': '42', 'context_rows': '1000'}"),
        ("regression", None, "yhat, yhat_score FROM tabfm_regress", "MAP {'seed': '42'}"),
    ],
)
def test_call_text_and_prediction_frame(shop, task, context_rows, select, options):
    m, c, fake = shop
    est = TabICL(m, task_type=task)
    est._build_flatten_view(c)
    dv = "marlo_tabicl_data_" + est.tabicl_name
    pk, features = est._build_data_view(c, "churned", pd.DataFrame({"a": [1, 2], "b": [0, 1]}), dv)
    frame = est._run_tabfm(dv, pk, "churned", features, context_rows=context_rows)
    feature_text = ", ".join(f"'{f}'" for f in features) + ", '__tabicl_rowid'"
    assert fake.calls == [
        f'SELECT "__tabicl_rowid", {select}(\'{dv}_train\', \'churned\', test := \'{dv}_test\', '
        f"model := 'tabicl-v2', features := [{feature_text}], opts := {options})"
    ]
    expected = ["yhat", "yhat_score", "proba", "cid"] if task == "classification" else ["yhat", "yhat_score", "cid"]
    assert list(frame.columns) == expected
    assert sorted(frame["cid"]) == list(range(1, 8))
    assert "churned" not in _columns(m, dv + "_test") and _rows(m, f'SELECT COUNT(*) FROM "{dv}_train"') == [(2,)]


def test_quotes_in_names_are_doubled_inside_the_call(shop):
    m, c, fake = shop
    m.con.execute("""CREATE TABLE odd AS SELECT 1 AS "k", 1 AS "O'Brien", 3 AS "it's", 1 AS "__tabicl_rowid" """)
    est = TabICL(m)
    est._run_tabfm("odd", "k", "O'Brien", ["it's"])
    assert "'odd_train', 'O''Brien', test := 'odd_test'" in fake.calls[0]
    assert "features := ['it''s', '__tabicl_rowid']" in fake.calls[0]


def test_seed_that_is_not_an_integer_never_reaches_the_database(shop):
    m, c, fake = shop
    m.con.execute("CREATE TABLE t (x INTEGER)")
    m.con.execute("""CREATE TABLE d AS SELECT 1 AS k, 1 AS y, 1 AS "__tabicl_rowid" """)
    for seed, context in (("1'}); DROP TABLE t; --", None), (True, None), (42, "5"), (42.0, None)):
        est = TabICL(m, seed=seed)
        with pytest.raises(ValueError, match="must be an integer"):
            est._run_tabfm("d", "k", "y", [], context_rows=context)
    assert _rows(m, "SELECT COUNT(*) FROM t") == [(0,)] and fake.calls == []
    assert "d_train" not in {r[0] for r in _rows(m, "SHOW TABLES")}


def test_no_labeled_rows_fails_after_the_train_view_and_before_the_test_view(shop):
    m, c, fake = shop
    m.con.execute("""CREATE TABLE e AS SELECT 1 AS k, NULL::INTEGER AS y, 1 AS "__tabicl_rowid" """)
    with pytest.raises(ValueError, match=r"^TabICL: 'y' has no non-NULL \(labeled\) rows to train on"):
        TabICL(m)._run_tabfm("e", "k", "y", [])
    tables = {r[0] for r in _rows(m, "SHOW TABLES")}
    assert "e_train" in tables and "e_test" not in tables and fake.calls == []


def test_given_views_are_used_without_creating_any(shop):
    m, c, fake = shop
    m.con.execute("""CREATE TABLE g AS SELECT 5 AS k, 1 AS y, 9 AS "__tabicl_rowid" """)
    m.con.execute("""CREATE VIEW my_train AS SELECT * FROM g""")
    m.con.execute("""CREATE VIEW my_test AS SELECT k, "__tabicl_rowid" FROM g UNION ALL SELECT 6, 10""")
    frame = TabICL(m)._run_tabfm("g", "k", "y", [], test_view_name="my_test", train_view_name="my_train")
    tables = {r[0] for r in _rows(m, "SHOW TABLES")}
    assert "g_train" not in tables and "g_test" not in tables
    # Row id 10 is not in the data view: its key stays missing.
    assert frame["k"].iloc[0] == 5 and pd.isna(frame["k"].iloc[1])


# --- predict and write-back ----------------------------------------------------------------------


def _root(m, key="cid"):
    return {r[0]: r[1:] for r in _rows(m, f"SELECT {key}, predictions_probs, predictions_predicted_labels, predictions_predicted_value FROM customer")}


def test_predict_writes_the_companion_and_the_root_columns(shop):
    m, c, fake = shop
    est = TabICL(m, train=m.select(c.cid, c.churned))
    rel = est.predict()
    table = "marlo_tabicl_pred_" + est.tabicl_name
    rows = {r[0]: r[1:] for r in _rows(m, f'SELECT id, probs, predicted_value, predicted_labels, predicted_label, cid FROM "{table}"')}
    assert _columns(m, table) == ["id", "probs", "predicted_value", "predicted_labels", "predicted_label", "cid"]
    # Nearest neighbour on age: young customers stay, old ones churn; probs is that of class 1.
    assert rows["5"] == (0.25, 0.0, 0, "0", 5) and rows["6"] == (0.75, 0.0, 1, "1", 6)
    assert _root(m)[7] == (0.75, 1, 0.0) and len(_root(m)) == 7
    companion = m._concepts["TabICLPredictions_" + est.tabicl_name]
    assert companion.table_name == table
    assert {"probs", "predicted_labels", "predicted_value", "predicted_label", "customer"} <= set(companion.properties)
    assert rel.name == "predictions" and rel.is_concept_to_concept
    assert rel.probs is not None
    assert {"predictions_probs", "predictions_predicted_labels", "predictions_predicted_value"} <= set(c.properties)


def test_second_predict_with_a_domain_replaces_the_table_and_keeps_old_root_values(shop, monkeypatch):
    m, c, fake = shop
    est = TabICL(m, train=m.select(c.cid, c.churned))
    est.predict()
    monkeypatch.setattr(m.con, "execute", fake)
    m.con.execute("UPDATE customer SET age = 21 WHERE cid = 7")
    est.predict(domain=pd_domain([5, 7]))
    table = "marlo_tabicl_pred_" + est.tabicl_name
    assert sorted(r[0] for r in _rows(m, f'SELECT id FROM "{table}"')) == ["5", "7"]
    root = _root(m)
    assert root[7] == (0.25, 0, 0.0)          # re-predicted in the second run
    assert root[6] == (0.75, 1, 0.0)          # outside the second domain: first run's values stay


def pd_domain(keys):
    return SimpleNamespace(to_df=lambda: pd.DataFrame({"id": [str(k) for k in keys]}))


def test_regression_with_a_key_not_named_id(companions, monkeypatch):
    m, c = _customers(key="customer_id")
    fake = FakeTabfm(m.con)
    monkeypatch.setattr(m.con, "execute", fake)
    monkeypatch.setattr(pt, "load_anofox_tabfm_extension", lambda model: True)
    est = TabICL(m, train=m.select(c.customer_id, c.age), task_type="regression")
    est.predict()
    table = "marlo_tabicl_pred_" + est.tabicl_name
    rows = _rows(m, f'SELECT id, probs, predicted_value, predicted_labels, predicted_label, customer_id FROM "{table}" ORDER BY customer_id')
    ages = {20.0, 60.0, 22.0, 58.0, 21.0, 61.0, 59.0}
    assert [r[0] for r in rows] == [str(k) for k in range(1, 8)] and [r[5] for r in rows] == list(range(1, 8))
    assert all(r[1] == 1.0 and r[2] in ages and r[3] == 0 and r[4] == "" for r in rows)
    # The root table is matched on the text form of customer_id.
    root = _root(m, "customer_id")
    assert all(root[r[5]] == (1.0, 0, r[2]) for r in rows)


@pytest.mark.parametrize(
    "frame, positive, task, probs, labels, texts",
    [
        (pd.DataFrame({"k": [1, 2], "yhat": ["no", "yes"], "yhat_score": [0.9, 0.8],
                       "proba": [{"no": 0.9, "yes": 0.1}, {"no": 0.2, "yes": 0.8}]}),
         "yes", "classification", [0.1, 0.8], [0, 0], ["no", "yes"]),
        (pd.DataFrame({"k": [1, 2], "yhat": ["1", "0"], "yhat_score": [0.9, 0.7],
                       "proba": [None, {"0": 0.7}]}),
         "1", "classification", [0.0, 0.0], [1, 0], ["1", "0"]),
        (pd.DataFrame({"k": [1, 2], "yhat": [1, 0], "yhat_score": [0.6, None]}),
         "1", "classification", [0.6, 0.0], [1, 0], ["1", "0"]),
        (pd.DataFrame({"k": [1, 2], "yhat": [2.5, 3.0], "yhat_score": [None, None]}),
         None, "regression", [1.0, 1.0], [0, 0], ["", ""]),
    ],
)
def test_prediction_rows(frame, positive, task, probs, labels, texts):
    pred = pt._prediction_frame(task, "k", frame, positive)
    assert list(pred.columns) == ["id", "probs", "predicted_value", "predicted_labels", "predicted_label"]
    assert pred["id"].tolist() == ["1", "2"]
    assert pred["probs"].tolist() == probs
    assert pred["predicted_labels"].tolist() == labels and pred["predicted_label"].tolist() == texts
    assert pred["predicted_value"].tolist() == ([2.5, 3.0] if task == "regression" else [0.0, 0.0])


def test_bad_probability_fails_before_any_statement(shop):
    m, c, fake = shop
    est = TabICL(m)
    frame = pd.DataFrame({"cid": [1], "yhat": ["a"], "yhat_score": [0.5], "proba": [{"a": "high"}]})
    with pytest.raises(ValueError):
        est._materialize_predictions(c, "cid", frame, "a")
    assert "marlo_tabicl_pred_" + est.tabicl_name not in {r[0] for r in _rows(m, "SHOW TABLES")}


@pytest.mark.parametrize("combiner", ["mean", "val_performance_weighting", "ensemble_selection"])
def test_predict_ensemble_end_to_end(shop, combiner):
    m, c, fake = shop
    est = TabICL(m, train=m.select(c.cid, c.churned), validation=pd_domain_rows([(1, 0), (2, 1)]))
    est.predict_ensemble(coverage_members=2, coverage_mode="disjoint", combiner=combiner)
    assert len(fake.calls) == 2
    assert all(f"marlo_tabicl_data_{est.tabicl_name}_w{i}_train" in fake.calls[i] for i in range(2))
    assert len(_rows(m, f'SELECT * FROM "marlo_tabicl_pred_{est.tabicl_name}"')) == 7


def pd_domain_rows(rows):
    return SimpleNamespace(to_df=lambda: pd.DataFrame(rows, columns=["id", "actual"]))


def test_validation_ids_matching_nothing_refuse_the_weighted_combiners(shop):
    m, c, fake = shop
    est = TabICL(m, train=m.select(c.cid, c.churned), validation=pd_domain_rows([(100, 0)]))
    with pytest.raises(ValueError, match="scored -inf against validation"):
        est.predict_ensemble(coverage_members=1, combiner="val_performance_weighting")
    assert est.predict_ensemble(coverage_members=1, combiner="mean").name == "predictions"


def test_one_column_training_frame_fails_after_the_flatten_view(shop):
    m, c, _ = shop
    query = m.select(c.cid, c.churned)
    est = TabICL(m, train=SimpleNamespace(projections=query.projections, to_df=lambda: pd.DataFrame({"cid": [1]})))
    with pytest.raises(ValueError, match=r"^TabICL: `train` must select \(id, target\) columns\.$"):
        est.predict()
    assert est._flatten_view_name() in {r[0] for r in _rows(m, "SHOW TABLES")}


# --- the real outside extension ------------------------------------------------------------------

STANDIN = Path(tolvin_duckdb.__file__).parent / "anofox_tabfm.duckdb_extension"


@pytest.mark.skipif(not STANDIN.exists(), reason="the anofox_tabfm extension is not built beside the package")
@pytest.mark.parametrize("task, target", [("classification", "churned"), ("regression", "age")])
def test_predict_through_the_extension(companions, task, target):
    m, c = _customers()
    est = TabICL(m, train=m.select(c.cid, getattr(c, target)), task_type=task)
    table = f'"marlo_tabicl_pred_{est.tabicl_name}"'
    with contextlib.redirect_stdout(io.StringIO()):
        rel = est.predict()
        rows = _rows(m, f"SELECT id, probs, predicted_value FROM {table}")
        est.predict_ensemble(coverage_members=2, context_rows=2)
    assert rel.name == "predictions"
    assert len(rows) == 7 and all(0.0 <= r[1] <= 1.0 for r in rows)
    assert len(_rows(m, f"SELECT * FROM {table}")) == 7
    root = _root(m)
    assert all(v[0] is not None for v in root.values())


@pytest.mark.skipif(not STANDIN.exists(), reason="the anofox_tabfm extension is not built beside the package")
def test_a_second_run_does_not_learn_from_the_first_runs_predictions(companions):
    # Noisy labels: the first run's predictions disagree with some labels, so feeding them back as
    # features moves the neighbours of the second run.
    m = _new_model()
    c = m.Concept("Customer", identify_by={"cid": Integer})
    m.Property(f"{c} has {Float:visits}")
    m.Property(f"{c} has {Integer:churned}")
    rows = [(i, float((i * 7) % 31), (int(((i * 7) % 31 + (i * 13) % 11) < 20) if i < 60 else None)) for i in range(80)]
    m.con.executemany("INSERT INTO customer VALUES (?, ?, ?)", rows)

    def run():
        est = TabICL(m, train=m.where(c.cid < 60).select(c.cid, c.churned))
        with contextlib.redirect_stdout(io.StringIO()):
            est.predict()
        view = "marlo_tabicl_data_" + est.tabicl_name
        return _columns(m, view), _rows(m, "SELECT cid, predictions_probs FROM customer ORDER BY cid")

    first_columns, first = run()
    second_columns, second = run()
    assert second_columns == first_columns == ["cid", "visits", "__tabicl_rowid", "churned"]
    assert second == first


def _articles(extra_rows):
    """Articles 0-39 whose words 0-9 carry the label set a|b and words 100-109 the set c, plus `extra_rows`
    (aid, words, tags SQL); tags are stored as a list column under a text property."""
    m = _new_model()
    m.con.execute("CREATE TABLE article (aid BIGINT PRIMARY KEY, words BIGINT, tags VARCHAR[])")
    m.con.execute(
        "INSERT INTO article SELECT i, CASE WHEN i < 20 THEN i % 10 ELSE 100 + i % 10 END, "
        "CASE WHEN i < 20 THEN ['b', 'a'] ELSE ['c'] END FROM range(40) t(i)"
    )
    m.con.execute("INSERT INTO article VALUES " + ", ".join(extra_rows))
    c = m.Concept("Article", identify_by={"aid": Integer})
    m.Property(f"{c} has {Integer:words}")
    m.Property(f"{c} has {String:tags}")
    return m, c


def _predicted_sets(m, train):
    est = TabICL(m, train=train, multi_label=True)
    with contextlib.redirect_stdout(io.StringIO()):
        est.predict()
    table = f'"marlo_tabicl_pred_{est.tabicl_name}"'
    sets = dict(_rows(m, f"SELECT id, predicted_label FROM {table} WHERE CAST(id AS INTEGER) >= 40"))
    return _columns(m, "marlo_tabicl_data_" + est.tabicl_name), sets


@pytest.mark.skipif(not STANDIN.exists(), reason="the anofox_tabfm extension is not built beside the package")
def test_a_stored_label_set_is_not_a_feature_of_its_own_row(companions):
    # Row 40 is held out of training, and its stored set contradicts its words.
    m, c = _articles(["(40, 5, ['c'])"])
    columns, sets = _predicted_sets(m, m.where(c.aid < 40).select(c.aid, c.tags))
    assert columns == ["aid", "words", "__tabicl_rowid", "tags"]
    assert sets == {"40": "a|b"}


@pytest.mark.skipif(not STANDIN.exists(), reason="the anofox_tabfm extension is not built beside the package")
def test_rows_without_a_label_set_are_predicted_not_trained_as_empty_sets(companions):
    # Rows 40-45 have no set yet; the whole concept is the training relation.
    m, c = _articles([f"({aid}, {words}, NULL)" for aid, words in ((40, 0), (41, 1), (42, 2), (43, 103), (44, 104), (45, 105))])
    _, sets = _predicted_sets(m, m.select(c.aid, c.tags))
    assert sets == {"40": "a|b", "41": "a|b", "42": "a|b", "43": "c", "44": "c", "45": "c"}
