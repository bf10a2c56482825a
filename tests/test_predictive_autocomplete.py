"""Filling NULL cells of a table column, against a deterministic stand-in estimator."""
from __future__ import annotations

import contextlib
import io

import pytest

import tabicl_application_doubles as doubles
from tolvin_duckdb import Model
from tolvin_duckdb.reasoners.predictive import predictive_autocomplete as pa


@pytest.fixture
def model():
    with contextlib.redirect_stdout(io.StringIO()):
        return Model()


@pytest.fixture
def estimator(monkeypatch):
    return doubles.install(monkeypatch)


def _pets(model, table="pets"):
    q = '"' + table.replace('"', '""') + '"'
    model.con.execute(f"CREATE TABLE {q} (pid INTEGER, weight DOUBLE, sound VARCHAR, kind VARCHAR)")
    model.con.execute(
        f"INSERT INTO {q} VALUES (1, 4.0, 'meow', 'cat'), (2, 30.0, 'woof', 'dog'), (3, 5.0, 'meow', 'cat'),"
        " (4, 28.0, 'woof', 'dog'), (5, 4.5, 'meow', NULL), (6, 31.0, 'woof', NULL)"
    )


def _kinds(model, table="pets"):
    q = '"' + table.replace('"', '""') + '"'
    return dict(model.con.execute(f"SELECT pid, kind FROM {q} ORDER BY pid").fetchall())


def test_fills_only_the_null_cells_and_a_second_call_finds_nothing(model, estimator):
    _pets(model)
    filler = pa.TabICLAutocomplete(model, "pets", "kind", "pid")
    out = filler.autocomplete()
    assert list(out.columns) == ["pid", "predicted_label", "confidence"]
    assert dict(zip(out["pid"], out["predicted_label"])) == {5: "cat", 6: "dog"}
    assert out["confidence"].dtype == float and list(out.index) == [0, 1]
    assert _kinds(model) == {1: "cat", 2: "dog", 3: "cat", 4: "dog", 5: "cat", 6: "dog"}
    # Every table column but id and target is a feature, text columns included, in table order.
    run = estimator.instances[0].runs[0]
    assert run["features"] == ["weight", "sound"]
    assert run["data_view"] == filler._working_view()
    again = filler.autocomplete()
    assert again.empty and list(again.columns) == ["pid", "predicted_label", "confidence"]
    assert len(estimator.instances[0].runs) == 1


def test_dry_run_returns_the_same_predictions_and_writes_nothing(model, estimator):
    _pets(model)
    dry = pa.TabICLAutocomplete(model, "pets", "kind", "pid").autocomplete(write_back=False)
    assert _kinds(model)[5] is None
    wet = pa.TabICLAutocomplete(model, "pets", "kind", "pid").autocomplete()
    assert dry.equals(wet)


def test_a_cell_filled_after_the_read_keeps_its_value(model, monkeypatch, estimator):
    _pets(model)
    filler = pa.TabICLAutocomplete(model, "pets", "kind", "pid")
    real_run = estimator._run_tabfm

    def run_then_someone_writes(self, *args, **kwargs):
        out = real_run(self, *args, **kwargs)
        model.con.execute("UPDATE pets SET kind = 'ferret' WHERE pid = 5")
        return out

    monkeypatch.setattr(estimator, "_run_tabfm", run_then_someone_writes)
    filler.autocomplete()
    assert _kinds(model)[5] == "ferret" and _kinds(model)[6] == "dog"


def test_regression_with_explicit_features_and_a_context_cap(model, estimator):
    model.con.execute("CREATE TABLE homes (hid VARCHAR, rooms INTEGER, noise DOUBLE, price DOUBLE)")
    model.con.execute(
        "INSERT INTO homes VALUES ('a', 1, 0.5, 100.0), ('b', 2, 0.1, 200.0), ('c', 3, 0.9, 300.0), ('d', 3, 0.2, NULL)"
    )
    filler = pa.TabICLAutocomplete(model, "homes", "price", "hid", feature_cols=iter(["rooms"]), task_type="regression")
    out = filler.autocomplete(context_rows=5)
    assert list(out.columns) == ["hid", "predicted_value"]
    assert out["predicted_value"].dtype == float
    assert out["predicted_value"].tolist() == pytest.approx([300.0], rel=1e-3)
    run = estimator.instances[0].runs[0]
    assert run["features"] == ["rooms"] and run["context_rows"] == 5
    assert model.con.execute("SELECT price FROM homes WHERE hid = 'd'").fetchone()[0] == pytest.approx(300.0, rel=1e-3)


def test_no_null_cells_skips_the_estimator_but_leaves_the_working_view(model, estimator):
    model.con.execute("CREATE TABLE full_t (i INTEGER, x DOUBLE, y DOUBLE)")
    model.con.execute("INSERT INTO full_t VALUES (1, 1.0, 2.0)")
    filler = pa.TabICLAutocomplete(model, "full_t", "y", "i", task_type="regression")
    out = filler.autocomplete()
    assert out.empty and list(out.columns) == ["i", "predicted_value"]
    assert estimator.instances[0].runs == [] and estimator.instances[0].loads == 1
    assert model.con.execute(f'SELECT COUNT(*) FROM "{filler._working_view()}"').fetchone()[0] == 1


def test_null_cells_without_labelled_rows_raise_and_change_nothing(model, estimator):
    model.con.execute("CREATE TABLE blank (i INTEGER, x DOUBLE, y VARCHAR)")
    model.con.execute("INSERT INTO blank VALUES (1, 1.0, NULL), (2, 2.0, NULL)")
    with pytest.raises(ValueError, match=r"^TabICL: 'y' has no non-NULL \(labeled\) rows to train on"):
        pa.TabICLAutocomplete(model, "blank", "y", "i").autocomplete()
    assert model.con.execute("SELECT COUNT(y) FROM blank").fetchone()[0] == 0


@pytest.mark.parametrize(
    "features, listed",
    [(["weight", "kind", "pid", "kind"], "['kind', 'pid']"), (["pid"], "['pid']")],
)
def test_features_naming_id_or_target_are_refused(model, estimator, features, listed):
    _pets(model)
    with pytest.raises(ValueError) as err:
        pa.TabICLAutocomplete(model, "pets", "kind", "pid", feature_cols=features).autocomplete()
    assert str(err.value) == f"TabICLAutocomplete: feature_cols cannot include id_col/target_col ({listed})."


def test_empty_feature_list_sends_only_the_row_id(model, estimator):
    _pets(model)
    filler = pa.TabICLAutocomplete(model, "pets", "kind", "pid", feature_cols=[])
    filler.autocomplete(write_back=False)
    assert estimator.instances[0].runs[0]["features"] == []
    columns = [r[0] for r in model.con.execute(f'DESCRIBE "{filler._working_view()}"').fetchall()]
    assert columns == ["pid", "kind", "__tabicl_rowid"]


def test_quoted_names_and_a_concept_as_table(model, estimator):
    _pets(model, 'we"ird')
    model.con.execute('ALTER TABLE "we""ird" RENAME COLUMN kind TO "ki""nd"')
    filler = pa.TabICLAutocomplete(model, 'we"ird', 'ki"nd', "pid")
    filler.autocomplete()
    assert model.con.execute('SELECT COUNT(*) FROM "we""ird" WHERE "ki""nd" IS NULL').fetchone()[0] == 0

    class Holder:
        table_name = "pets"

    _pets(model)
    assert pa.TabICLAutocomplete(model, Holder(), "kind", "pid").table_name == "pets"


def test_constructor_passes_estimator_settings_and_refuses_bad_ones(model, estimator):
    filler = pa.TabICLAutocomplete(model, "t", "y", "i", task_type="regression", seed=7)
    made = estimator.instances[0]
    assert (made.task_type, made.seed, made.tabfm_model) == ("regression", 7, "tabicl-v2")
    assert filler._name == "tabicl_autocomplete_" + str(id(filler))
    with pytest.raises(ValueError, match="task_type"):
        pa.TabICLAutocomplete(model, "t", "y", "i", task_type="ranking")


@pytest.mark.skipif(not doubles.real_estimator_available(), reason="the real in-context estimator is not built yet")
def test_end_to_end_with_the_real_estimator(model):
    _pets(model)
    filler = pa.TabICLAutocomplete(model, "pets", "kind", "pid")
    try:
        out = filler.autocomplete()
    except RuntimeError as exc:
        pytest.skip("outside extension unavailable: " + str(exc)[:80])
    assert set(out["pid"]) == {5, 6}
    assert model.con.execute("SELECT COUNT(*) FROM pets WHERE kind IS NULL").fetchone()[0] == 0


@pytest.mark.parametrize("extra, problem", [("(3, 4.2, 'meow', NULL)", "1 repeated"), ("(NULL, 4.2, 'meow', NULL)", "1 NULL")])
def test_ids_that_do_not_identify_one_row_are_refused(model, estimator, extra, problem):
    _pets(model)
    model.con.execute("INSERT INTO pets VALUES " + extra)
    with pytest.raises(ValueError, match=r"^TabICLAutocomplete: id_col 'pid' must name one row each: " + problem):
        pa.TabICLAutocomplete(model, "pets", "kind", "pid").autocomplete()
    assert estimator.instances[0].runs == []
    assert model.con.execute("SELECT COUNT(kind) FROM pets").fetchone()[0] == 4
