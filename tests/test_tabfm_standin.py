"""The project's anofox_tabfm stand-in, loaded into a plain DuckDB connection.

Predictions are checked by hand against its nearest-neighbour learner (k = min(15, n)):
shares of the neighbours' classes, their mean for regression, and the context sample
that "context_rows" and "seed" choose.
"""
from __future__ import annotations

import pathlib
import types

import duckdb
import pytest

import tolvin_duckdb
from tolvin_duckdb.model_connection import load_anofox_tabfm_extension

EXTENSION = pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "anofox_tabfm.duckdb_extension"

pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="anofox_tabfm.duckdb_extension has not been built")


def _call(function: str, train: str, target: str, test: str, features: list[str], opts: dict[str, str]) -> str:
    """The statement text the TabICL estimator sends (proba only for classification)."""
    feature_text = ", ".join("'" + f.replace("'", "''") + "'" for f in features + ["__tabicl_rowid"])
    opts_text = ", ".join(f"'{k}': '{v}'" for k, v in opts.items())
    proba = ", proba" if function == "tabfm_classify" else ""
    return (
        f'SELECT "__tabicl_rowid", yhat, yhat_score{proba} FROM {function}(\'{train}\', '
        f"'{target.replace(chr(39), chr(39) * 2)}', test := '{test}', model := 'tabicl-v2', "
        f"features := [{feature_text}], opts := MAP {{{opts_text}}})"
    )


@pytest.fixture
def con():
    connection = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    connection.execute(f"LOAD '{EXTENSION}'")
    # 20 labelled rows: x 0..9 are "a", 10..19 are "b", amount = 2x; rows 20..22 are unlabelled.
    connection.execute(
        """
        CREATE TABLE data AS
        SELECT i AS "__tabicl_rowid", i * 1.0 AS x, CASE WHEN i % 2 = 0 THEN 'even' ELSE 'odd' END AS parity,
               CASE WHEN i < 10 THEN 'a' WHEN i < 20 THEN 'b' END AS label,
               CASE WHEN i < 20 THEN 2.0 * i END AS amount
        FROM range(23) t(i)
        """
    )
    connection.execute('CREATE VIEW data_train AS SELECT * FROM data WHERE label IS NOT NULL')
    connection.execute("CREATE VIEW data_test AS SELECT * EXCLUDE (label) FROM data")
    connection.execute('CREATE VIEW amount_train AS SELECT * FROM data WHERE amount IS NOT NULL')
    connection.execute("CREATE VIEW amount_test AS SELECT * EXCLUDE (amount) FROM data")
    yield connection
    connection.close()


def _classify(con, opts=None, train="data_train", test="data_test", target="label", features=("x",)):
    sql = _call("tabfm_classify", train, target, test, list(features), opts or {"seed": "42"})
    return con.execute(sql).df().set_index("__tabicl_rowid")


def test_classify_one_row_per_test_row_with_proba_keyed_by_label(con):
    df = _classify(con, {"seed": "42", "context_rows": "1000"})
    assert sorted(df.index) == list(range(23))
    assert str(df.index.dtype) == "int64"  # the row id comes back with its own type
    # (row, class, share): the 15 nearest of x = 0 are 0..14 (ten "a"), of x = 12 are 5..19 (five
    # "a", ten "b"), of x = 9 are 2..16 (eight "a"), of x = 22 (unlabelled) are 5..19 as well.
    for row, label, share in [(0, "a", 10 / 15), (12, "b", 10 / 15), (22, "b", 10 / 15), (9, "a", 8 / 15)]:
        got = df.loc[row]
        assert got.yhat == label
        assert got.yhat_score == pytest.approx(share)
        assert set(got.proba) == {"a", "b"}
        assert got.proba[label] == pytest.approx(share)
        assert sum(got.proba.values()) == pytest.approx(1.0)


def test_integer_labels_are_text_and_ties_go_to_the_smaller_text(con):
    con.execute("CREATE VIEW int_train AS SELECT 1 AS \"__tabicl_rowid\", 5 AS x, 9 AS y UNION ALL SELECT 2, 5, 10")
    con.execute("CREATE VIEW int_test AS SELECT \"__tabicl_rowid\", x FROM int_train")
    df = _classify(con, train="int_train", test="int_test", target="y")
    assert set(df.proba.iloc[0]) == {"9", "10"}
    assert list(df.yhat) == ["10", "10"]  # "10" < "9" as text
    assert list(df.yhat_score) == [0.5, 0.5]


@pytest.mark.parametrize(
    "features, row, neighbours",
    [
        (["x"], 19, range(5, 20)),
        (["x"], 0, range(0, 15)),
        (["x"], 22, range(5, 20)),  # unlabelled rows are predicted too
        # A category matches exactly: the ten even rows, then the first odd rows in context order.
        (["parity"], 4, list(range(0, 20, 2)) + [1, 3, 5, 7, 9]),
    ],
)
def test_regress_is_the_neighbour_mean_without_proba(con, features, row, neighbours):
    sql = _call("tabfm_regress", "amount_train", "amount", "amount_test", features, {"seed": "42"})
    result = con.execute(sql).df()
    assert list(result.columns) == ["__tabicl_rowid", "yhat", "yhat_score"]
    assert len(result) == 23 and str(result.yhat.dtype) == "float64"
    got = result.set_index("__tabicl_rowid").loc[row]
    amounts = [2.0 * n for n in neighbours]
    mean = sum(amounts) / len(amounts)
    spread = (sum((a - mean) ** 2 for a in amounts) / len(amounts)) ** 0.5
    assert got.yhat == pytest.approx(mean)
    assert got.yhat_score == pytest.approx(1 / (1 + spread))


def test_features_pass_through_and_nothing_else(con):
    sql = (
        "SELECT * FROM tabfm_classify('data_train', 'label', test := 'data_test', model := 'tabicl-v2', "
        "features := ['parity', 'x', '__tabicl_rowid'], opts := MAP {'seed': '1'}) ORDER BY \"__tabicl_rowid\""
    )
    result = con.execute(sql)
    assert [d[0] for d in result.description] == ["parity", "x", "__tabicl_rowid", "yhat", "yhat_score", "proba"]
    rows = result.fetchall()
    expected = con.execute('SELECT parity, x, "__tabicl_rowid" FROM data ORDER BY 3').fetchall()
    assert [r[:3] for r in rows] == expected


def test_without_context_rows_exactly_the_given_rows_are_the_context(con):
    # Three context rows: k = 3, so every share counts exactly those rows; one row less changes it.
    con.execute("CREATE VIEW three AS SELECT * FROM data_train WHERE \"__tabicl_rowid\" IN (0, 1, 15)")
    con.execute("CREATE VIEW two AS SELECT * FROM data_train WHERE \"__tabicl_rowid\" IN (0, 15)")
    three = _classify(con, train="three")
    two = _classify(con, train="two")
    assert three.proba.map(lambda p: p["a"]).tolist() == pytest.approx([2 / 3] * 23)
    assert two.proba.map(lambda p: p["a"]).tolist() == pytest.approx([1 / 2] * 23)


def test_context_rows_samples_with_the_seed(con):
    def sampled(seed: str, cap: str) -> list[float]:
        # Regression over a context of `cap` rows: with one row, every yhat is that row's amount.
        sql = _call("tabfm_regress", "amount_train", "amount", "amount_test", ["x"], {"seed": seed, "context_rows": cap})
        return con.execute(sql).df().sort_values("__tabicl_rowid").yhat.tolist()

    assert sampled("7", "1") == sampled("7", "1")
    assert len(set(sampled("7", "1"))) == 1
    assert len({sampled(seed, "1")[0] for seed in ["1", "2", "3", "4", "5", "6"]}) > 1
    assert sampled("7", "6") != sampled("7", "1")
    # A cap at or above the labelled count keeps every row, whatever the seed.
    sql = _call("tabfm_regress", "amount_train", "amount", "amount_test", ["x"], {"seed": "1"})
    full = con.execute(sql).df().sort_values("__tabicl_rowid").yhat.tolist()
    assert sampled("7", "20") == sampled("8", "500") == full


def test_view_names_are_quoted_and_views_must_be_committed(con):
    con.execute("CREATE VIEW \"it's\" AS SELECT * FROM data_train")
    assert len(_classify(con, train="it''s")) == 23
    # The stand-in reads through a connection of its own: a view not yet committed is not there.
    con.execute("BEGIN")
    con.execute("CREATE VIEW fresh AS SELECT * FROM data_train")
    with pytest.raises(duckdb.Error, match="cannot read the train view 'fresh'"):
        _classify(con, train="fresh")
    con.execute("ROLLBACK")


@pytest.mark.parametrize(
    "sql, message",
    [
        (
            "SELECT * FROM tabfm_classify('data_train', 'label', test := 'data_test', model := 'tabicl-v9')",
            "anofox_tabfm: unknown model 'tabicl-v9'",
        ),
        ("SELECT * FROM tabfm_classify('data_train', 'label')", "needs test :="),
        (
            "SELECT * FROM tabfm_classify('data_train', 'nope', test := 'data_test')",
            "the target 'nope' is not a column of the train view 'data_train'",
        ),
        (
            "SELECT * FROM tabfm_classify('data_train', 'label', test := 'data_test', features := ['x', 'ghost'])",
            "the feature 'ghost' is not a column of the test view 'data_test'",
        ),
        (
            "SELECT * FROM tabfm_classify('data_train', 'label', test := 'data_test', features := ['x', 'x'])",
            "the feature 'x' is listed twice",
        ),
        ("SELECT * FROM tabfm_regress('data_train', 'label', test := 'data_test')", "needs a numeric target"),
        (
            "SELECT * FROM tabfm_classify('data_train', 'label', test := 'data_test', opts := MAP {'context_rows': '-3'})",
            "opts 'context_rows' must be a positive integer, got '-3'",
        ),
        (
            "SELECT * FROM tabfm_classify('data_train', 'label', test := 'data_test', opts := MAP {'seed': 'x'})",
            "opts 'seed' must be an integer, got 'x'",
        ),
        ("SELECT * FROM tabfm_classify('missing_view', 'label', test := 'data_test')", "cannot read the train view"),
    ],
)
def test_refusals(con, sql, message):
    with pytest.raises(duckdb.Error) as info:
        con.execute(sql).fetchall()
    assert message in str(info.value)


def test_empty_train_view_is_refused(con):
    con.execute("CREATE VIEW none_train AS SELECT * FROM data_train WHERE false")
    with pytest.raises(duckdb.Error, match="has no row whose 'label' is set"):
        _classify(con, train="none_train")


def test_loader_finds_the_stand_in_beside_its_module(capsys):
    connection = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    try:
        assert load_anofox_tabfm_extension(types.SimpleNamespace(con=connection))
        assert f"LOADED ANOFOX_TABFM FROM: {EXTENSION}" in capsys.readouterr().out
        assert connection.execute(
            "SELECT count(*) FROM duckdb_functions() WHERE function_name IN ('tabfm_classify', 'tabfm_regress')"
        ).fetchone() == (2,)
    finally:
        connection.close()
