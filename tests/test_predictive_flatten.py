"""Feature views of a root concept built through DuckDB on small real models."""

from __future__ import annotations

import contextlib
import io
import math
import warnings

import pytest

from tolvin_duckdb import Model
from tolvin_duckdb.property import ForeignKey
from tolvin_duckdb.relationship import Relationship
from tolvin_duckdb.types import Boolean, Date, Float, Integer, Number, String
from tolvin_duckdb.reasoners.predictive import predictive_flatten as pf


def _new_model() -> Model:
    with contextlib.redirect_stdout(io.StringIO()):
        return Model()


def _rows(model, sql):
    cur = model.con.execute(sql)
    names = [d[0] for d in cur.description]
    return [dict(zip(names, row)) for row in cur.fetchall()]


def _columns(model, view):
    return [row[0] for row in model.con.execute(f'DESCRIBE "{view}"').fetchall()]


def _is_null(value):
    return value is None or (isinstance(value, float) and math.isnan(value))


@pytest.fixture
def shop():
    m = _new_model()
    region = m.Concept("Region", identify_by={"rid": Integer})
    m.Property(f"{region} has {String:rname}")
    m.Property(f"{region} has {Date:opened}")
    customer = m.Concept("Customer", identify_by={"cid": Integer})
    m.Property(f"{customer} has {String:name}")
    m.Property(f"{customer} has {Date:asof}")
    m.Property(f"{customer} in {region:region}")
    order = m.Concept("Order", identify_by={"oid": Integer})
    m.Property(f"{order} has {Float:amount}")
    m.Property(f"{order} has {Date:placed}")
    m.Property(f"{order} has {String:paid}")
    m.Property(f"{order} has {String:channel}")
    m.Property(f"{order} placed by {customer:customer}")
    item = m.Concept("Item", identify_by={"iid": Integer})
    m.Property(f"{item} has {Float:price}")
    m.Property(f"{item} of {order:order}")
    con = m.con
    con.execute("INSERT INTO region VALUES (1, 'north', '2020-05-06')")
    con.execute(
        "INSERT INTO customer VALUES (1, 'ann', '2024-02-10', 1), (2, 'bob', '2024-01-01', NULL), "
        "(3, 'cy', NULL, NULL)"
    )
    con.execute(
        'INSERT INTO "order" (oid, amount, placed, paid, channel, customer_id) VALUES '
        "(1, 10, '2024-01-01', 'yes', 'web', 1), (2, 20, '2024-01-11', 'no', 'web', 1), "
        "(3, NULL, '2024-02-10', ' Yes', 'shop', 1), (4, 40, '2024-03-01', 'yes', 'shop', 1), "
        "(5, 7, '2024-01-01', 'no', 'web', 3)"
    )
    con.execute("INSERT INTO item (iid, price, order_id) VALUES (1, 1, 1), (2, 2, 1), (3, 5, 2), (4, NULL, 2)")
    return m, customer, order, item


def test_grouped_view_columns_and_values(shop):
    m, customer, _order, _item = shop
    assert pf.create_flatten_view(m, customer, "feat", categorical_topk=2) == "feat"
    assert _columns(m, "feat") == [
        "cid", "name", "asof_year", "asof_month", "asof_dow",
        "region_rname", "region_opened_year", "region_opened_month", "region_opened_dow",
        "customer_count",
        "customer_amount_min", "customer_amount_max", "customer_amount_avg", "customer_amount_sum",
        "customer_paid_rate",
        "customer_channel_share_web", "customer_channel_share_shop",
    ]
    rows = {r["cid"]: r for r in _rows(m, "SELECT * FROM feat")}
    ann = rows[1]
    assert (ann["name"], ann["asof_month"], ann["region_rname"], ann["region_opened_year"]) == ("ann", 2, "north", 2020)
    assert ann["customer_count"] == 4
    assert (ann["customer_amount_min"], ann["customer_amount_max"], ann["customer_amount_sum"]) == (10, 40, 70)
    assert ann["customer_amount_avg"] == pytest.approx(70 / 3)
    assert ann["customer_paid_rate"] == pytest.approx(0.75)
    assert ann["customer_channel_share_web"] == pytest.approx(0.5)
    bob = rows[2]
    assert bob["customer_count"] == 0
    assert all(_is_null(bob[c]) for c in ("customer_amount_sum", "customer_paid_rate", "region_rname"))
    # A second call replaces the view under the same name.
    assert pf.create_flatten_view(m, customer, "feat") == "feat"
    assert "customer_channel_share_web" not in _columns(m, "feat")


def test_depth_two_rolls_grandchildren_into_the_child_row(shop):
    m, customer, _order, _item = shop
    pf.create_flatten_view(m, customer, "deep", max_depth=2)
    cols = _columns(m, "deep")
    assert cols[-5:] == [
        "customer_order_count", "customer_order_price_min", "customer_order_price_max",
        "customer_order_price_sum", "customer_order_price_avg",
    ]
    assert "customer_order_price_navg" not in cols
    rows = {r["cid"]: r for r in _rows(m, "SELECT * FROM deep")}
    ann = rows[1]
    # The join to the grandchild must not multiply the child rows.
    assert ann["customer_count"] == 4 and ann["customer_amount_sum"] == 70
    assert ann["customer_order_count"] == 4
    assert (ann["customer_order_price_min"], ann["customer_order_price_max"]) == (1, 5)
    assert ann["customer_order_price_sum"] == 8
    assert ann["customer_order_price_avg"] == pytest.approx(8 / 3)
    cy = rows[3]
    assert cy["customer_count"] == 1 and cy["customer_order_count"] == 0
    assert _is_null(cy["customer_order_price_min"]) and _is_null(cy["customer_order_price_avg"])
    # Item has no children of its own: rooted at Order, depth 2 changes nothing.
    order = m.Concept("Order")
    assert pf.build_flatten_sql(m, order, max_depth=2) == pf.build_flatten_sql(m, order)


def test_cutoff_and_window_features(shop):
    m, customer, _order, _item = shop
    pf.create_flatten_view(m, customer, "cut", cutoff_col="asof", windows=["30 days"], categorical_topk=2)
    rows = {r["cid"]: r for r in _rows(m, "SELECT * FROM cut")}
    ann = rows[1]  # cutoff 2024-02-10; the order on that day counts, the one of March does not
    assert ann["customer_count"] == 3
    assert (ann["customer_amount_sum"], ann["customer_amount_min"], ann["customer_amount_max"]) == (30, 10, 20)
    assert ann["customer_amount_avg"] == pytest.approx(15)  # divides by the non-null count
    assert ann["customer_paid_rate"] == pytest.approx(2 / 3)
    assert ann["customer_channel_share_web"] == pytest.approx(2 / 3)
    # Window (2024-01-11, 2024-02-10]: the order exactly at the window start is outside.
    assert ann["customer_count_last_30days"] == 1
    assert ann["customer_amount_sum_last_30days"] == 0
    assert ann["customer_amount_avg_last_30days"] == 0  # divides by the window's row count
    assert ann["customer_paid_rate_last_30days"] == pytest.approx(1.0)
    for cid in (2, 3):  # no event before the cutoff, and a NULL cutoff
        row = rows[cid]
        assert row["customer_count"] == 0 and row["customer_count_last_30days"] == 0
        assert row["customer_amount_sum_last_30days"] == 0
        assert all(_is_null(row[c]) for c in ("customer_amount_sum", "customer_amount_avg", "customer_paid_rate",
                                              "customer_amount_avg_last_30days"))
    cols = _columns(m, "cut")
    assert cols.index("customer_amount_sum") < cols.index("customer_amount_min") < cols.index("customer_amount_avg")
    assert "customer_amount_min_last_30days" not in cols


def test_window_start_before_every_event_equals_all_time(shop):
    m, customer, _order, _item = shop
    pf.create_flatten_view(m, customer, "w", cutoff_col="asof", windows=["1 year", "2 days"])
    ann = {r["cid"]: r for r in _rows(m, "SELECT * FROM w")}[1]
    assert ann["customer_count_last_1year"] == ann["customer_count"] == 3
    assert ann["customer_amount_sum_last_1year"] == 30
    assert ann["customer_count_last_2days"] == 1


@pytest.mark.parametrize("windows", [None, []])
def test_no_windows_no_extra_joins(shop, windows):
    m, customer, _order, _item = shop
    sql = pf.build_flatten_sql(m, customer, cutoff_col="asof", windows=windows)
    assert sql.count("ASOF LEFT JOIN") == 1 and "_before_" not in sql


def test_root_without_edges_ends_after_from_line():
    m = _new_model()
    lone = m.Concept("Lone", identify_by={"lid": Integer})
    m.Property(f"{lone} has {Float:score}")
    sql = pf.build_flatten_sql(m, lone)
    assert sql == 'SELECT "root"."lid" AS "lid",\n       "root"."score" AS "score"\nFROM "lone" AS "root"\n'


def test_hostile_names_are_quoted_everywhere():
    m = _new_model()
    root = m.Concept("Acct", table_name='ac"ct; drop', identify_by={"aid": Integer})
    m.Property(f"{root} has {Float:bal}", column_name='ba"l')
    m.Property(f"{root} has {Date:seen}", column_name="se'en")
    ev = m.Concept("Ev", table_name="ev'x", identify_by={"eid": Integer})
    m.Property(f"{ev} has {Float:amt}", column_name='am"t')
    m.Property(f"{ev} has {String:kind}")
    m.Property(f"{ev} has {Date:at}")
    m.Property(f"{ev} for {root:acct}", column_name='ac"ct_id')
    m.con.execute("""INSERT INTO "ac""ct; drop" VALUES (1, 5, '2024-03-01')""")
    m.con.execute(
        """INSERT INTO "ev'x" (eid, "am""t", kind, "at", "ac""ct_id") VALUES """
        """(1, 2, 'it''s', '2024-01-01', 1), (2, 3, 'say "hi"', '2024-02-01', 1)"""
    )
    pf.create_flatten_view(m, root, 'fe"at', categorical_topk=2)
    row = _rows(m, 'SELECT * FROM "fe""at"')[0]
    assert row['ba"l'] == 5 and row["se'en_year"] == 2024
    assert row['acct_am"t_sum'] == 5
    assert row["acct_kind_share_it's"] == pytest.approx(0.5)
    assert row['acct_kind_share_say "hi"'] == pytest.approx(0.5)
    pf.create_flatten_view(
        m, root, "cut", cutoff_col="seen", windows=["31 days"], categorical_topk=2,
    )
    row = _rows(m, "SELECT * FROM cut")[0]
    assert row["acct_count"] == 2 and row["acct_count_last_31days"] == 1
    assert row["acct_kind_share_it's_last_31days"] == 0


# -- edges ----------------------------------------------------------------------------------


def _edge_names(edges):
    return [(c._concept_name, fk, via) for c, fk, via in edges]


def test_edges_from_both_ends_and_fk_placement():
    m = _new_model()
    a = m.Concept("A", identify_by={"aid": Integer})
    b = m.Concept("B", identify_by={"bid": Integer})
    c = m.Concept("C", identify_by={"cid": Integer})
    d = m.Concept("D", identify_by={"did": Integer})
    m.Property(f"{a} has {b:b}")  # FK column on A
    m.Relationship(f"{a} has {c:cs}", mapped_to=ForeignKey("a_ref"))  # column on C
    Relationship(m, f"{a} owns {d:dd}", mapped_to=ForeignKey("d_ref"), fk_on_source=True)  # column on A
    m.Relationship(f"{a} likes {d:liked}")  # bridge table: no edge
    assert _edge_names(pf._parent_edges(m, a)) == [("B", "b_id", "b"), ("D", "d_ref", "dd")]
    assert _edge_names(pf._child_edges(m, a)) == [("C", "a_ref", "cs")]
    assert _edge_names(pf._child_edges(m, b)) == [("A", "b_id", "b")]
    assert _edge_names(pf._parent_edges(m, c)) == [("A", "a_ref", "cs")]
    assert _edge_names(pf._child_edges(m, d)) == [("A", "d_ref", "dd")]
    assert pf._has_many_to_many(a) and pf._targeted_by_many_to_many(m, d)
    assert not pf._has_many_to_many(d) and not pf._targeted_by_many_to_many(m, a)


def test_child_edges_unique_names_and_companions_skipped():
    m = _new_model()
    root = m.Concept("Root", identify_by={"rid": Integer})
    for name in ("X", "Y", "Z", "TabICLPredictions_Root", "tabiclpredictions_root"):
        other = m.Concept(name, identify_by={"k": Integer})
        m.Property(f"{other} of {root:customer}")
    prop = m.Concept("X").properties["customer"]
    m.Concept("X").properties["alias_of_customer"] = prop  # one object under two keys
    edges = _edge_names(pf._child_edges(m, root))
    assert edges == [
        ("X", "customer_id", "customer"),
        ("Y", "customer_id", "customer_2"),
        ("Z", "customer_id", "customer_3"),
        ("tabiclpredictions_root", "customer_id", "customer_4"),
    ]
    companion = m.Concept("TabICLPredictions_Root")
    assert pf._is_prediction_companion_concept(companion)
    assert _edge_names(pf._parent_edges(m, companion)) == [("Root", "customer_id", "customer")]


# -- column typing and emission ------------------------------------------------------------


@pytest.fixture
def raw():
    m = _new_model()
    m.con.execute(
        "CREATE TABLE raw (tags VARCHAR[], flags BOOLEAN[], emb FLOAT[], ints BIGINT[], fixed FLOAT[3], "
        "empty VARCHAR[])"
    )
    m.con.execute(
        "INSERT INTO raw VALUES (['red', 'blue', 'o''k'], [true, false], [1.0], [1], [1, 2, 3], NULL), "
        "(['red', 'blue'], [true], [2.0], [2], [1, 2, 3], []), (['red'], [], NULL, NULL, NULL, NULL)"
    )
    return m


def test_emit_list_columns_as_indicators(raw):
    types = pf._column_sql_types(raw, "raw")
    frags = pf._emit_column_sql(raw, "raw", "parent_customer", "tags", "customer_", types["tags"])
    assert frags[:2] == [
        """list_contains("parent_customer"."tags", 'red')::INTEGER AS "customer_tags_is_red\"""",
        """list_contains("parent_customer"."tags", 'blue')::INTEGER AS "customer_tags_is_blue\"""",
    ]
    assert frags[2] == """list_contains("parent_customer"."tags", 'o''k')::INTEGER AS "customer_tags_is_o'k\""""
    flags = pf._emit_column_sql(raw, "raw", "root", "flags", "", types["flags"])
    assert flags == [
        """list_contains("root"."flags", 'True')::INTEGER AS "flags_is_True\"""",
        """list_contains("root"."flags", 'False')::INTEGER AS "flags_is_False\"""",
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert pf._emit_column_sql(raw, "raw", "root", "empty", "", types["empty"]) == []
        for col in ("fixed", "missing"):
            assert pf._emit_column_sql(raw, "raw", "root", col, "", types.get(col, "")) == [
                f'"root"."{col}" AS "{col}"'
            ]


def test_multi_categorical_cap():
    m = _new_model()
    m.con.execute("CREATE TABLE many AS SELECT list_transform(range(25), x -> 'v' || x) AS tags")
    assert len(pf._emit_column_sql(m, "many", "root", "tags", "", "VARCHAR[]")) == 20


@pytest.mark.parametrize("col", ["emb", "ints"])
def test_embedding_columns_pruned_with_warning(raw, col):
    types = pf._column_sql_types(raw, "raw")
    with pytest.warns(UserWarning, match=f"column '{col}' on 'raw' is an embedding"):
        assert pf._emit_column_sql(raw, "raw", "root", col, "", types[col]) == []


@pytest.mark.parametrize(
    "sql_type, multi, embedding",
    [
        ("VARCHAR[]", True, False), ("BOOLEAN[]", True, False), ("VARCHAR[][]", True, False),
        ("DECIMAL(18,3)[]", False, True), ("utinyint[]", False, True), ("DOUBLE[][]", False, True),
        ("FLOAT[3]", False, False), ("", False, False), ("STRUCT(a INTEGER)", False, False),
    ],
)
def test_list_type_classification(sql_type, multi, embedding):
    assert pf._is_multi_categorical_sql_type(sql_type) is multi
    assert pf._is_embedding_sql_type(sql_type) is embedding


@pytest.mark.parametrize(
    "values, sql_type, expected",
    [
        (["Y", "n ", None], "VARCHAR", "y"),
        (["F", "F"], "VARCHAR", "t"),
        (["true", "t"], "VARCHAR", None),
        (["yes", "no", "maybe"], "VARCHAR", None),
        ([], "VARCHAR", None),
        (["yes", "no"], "INTEGER", None),
    ],
)
def test_boolean_spelled_as_text(values, sql_type, expected):
    m = _new_model()
    m.con.execute("CREATE TABLE b (v VARCHAR)")
    for v in values:
        m.con.execute("INSERT INTO b VALUES (?)", [v])
    assert pf._boolean_true_value_for_string_column(m, "b", "v", sql_type) == expected


# -- child aggregate selection -------------------------------------------------------------


def _budget_model():
    m = _new_model()
    c = m.Concept("Ev", identify_by={"eid": Integer})
    m.Property(f"{c} has {Integer:a}")
    m.Property(f"{c} has {Integer:b}")
    m.Property(f"{c} has {Float:c}")
    m.Property(f"{c} has {Boolean:d}")
    m.Property(f"{c} has {Number.size(10, 2):dec}")
    m.con.execute(
        "INSERT INTO ev SELECT i, CASE WHEN i < 9 THEN i END, 1, CASE WHEN i < 9 THEN i * 2 END, i % 2 = 0, 1.5 "
        "FROM range(10) t(i)"
    )
    return m, c


@pytest.mark.parametrize(
    "budget, numeric, rate",
    [(None, ["a", "b", "c"], ["d"]), (4, ["a", "b", "c"], ["d"]), (2, ["a"], ["d"]), (1, [], ["d"]), (0, [], [])],
)
def test_budget_prefers_varying_well_populated_columns(budget, numeric, rate):
    m, c = _budget_model()
    got_numeric, got_rate = pf._budgeted_child_agg_properties(m, c, budget)
    assert [n for n, _p in got_numeric] == numeric
    assert [(n, t) for n, _p, t in got_rate] == [(n, None) for n in rate]


def test_selection_skips_key_and_decimal():
    m, c = _budget_model()
    assert [n for n, _p in pf._own_scalar_properties(c)] == ["eid", "a", "b", "c", "d", "dec"]
    assert [n for n, _p in pf._numeric_agg_properties(c)] == ["a", "b", "c"]
    assert pf._categorical_agg_properties(m, c, None, 0.01) == []


@pytest.mark.parametrize("top, near_constant", [(995, False), (996, True)])
def test_near_constant_threshold(top, near_constant):
    m = _new_model()
    m.con.execute(f"CREATE TABLE t AS SELECT CASE WHEN i < {top} THEN 0 ELSE i END AS x FROM range(1000) r(i)")
    assert pf._column_variability_and_coverage(m, "t", "x") == (near_constant, 1.0)
    m.con.execute("CREATE TABLE e (x INTEGER)")
    assert pf._column_variability_and_coverage(m, "e", "x") == (True, 0.0)


@pytest.mark.parametrize(
    "second, k, expected",
    [(9, 2, []), (10, 2, [("a", 0.99), ("b", 0.01)]), (10, 3, [])],
)
def test_top_category_shares_threshold(second, k, expected):
    m = _new_model()
    m.con.execute(
        f"CREATE TABLE t AS SELECT CASE WHEN i < {second} THEN 'b' ELSE 'a' END AS v FROM range(1000) r(i)"
    )
    m.con.execute("INSERT INTO t VALUES (NULL)")  # NULLs are outside the share's denominator
    got = pf._top_category_shares(m, "t", "v", k, 0.01)
    assert got == [(v, pytest.approx(s)) for v, s in expected]


def test_tied_categories_at_the_cut_build_one_view():
    m = _new_model()
    root = m.Concept("Root", identify_by={"rid": Integer})
    ev = m.Concept("Ev", identify_by={"eid": Integer})
    m.Property(f"{ev} has {String:kind}")
    m.Property(f"{ev} of {root:root}")
    m.con.execute("INSERT INTO root VALUES (1)")
    m.con.execute(
        "INSERT INTO ev SELECT i, ['z', 'y', 'x', 'w'][i % 4 + 1], 1 FROM range(40) r(i)"
    )
    pf.create_flatten_view(m, root, "v", categorical_topk=2)
    cols = _columns(m, "v")
    assert cols[-2:] == ["root_kind_share_w", "root_kind_share_x"]
    assert _rows(m, "SELECT * FROM v")[0]["root_kind_share_w"] == pytest.approx(0.25)


def test_rate_and_share_expressions():
    assert pf._rate_bool_expr_sql('"c"', None) == '("c")::INTEGER'
    assert pf._rate_bool_expr_sql('a."c"', "yes") == "(lower(trim(a.\"c\")) = 'yes')::INTEGER"
    assert pf._category_share_expr_sql('"c"', "it's") == "(\"c\" = 'it''s')::INTEGER"


# -- subqueries and cumulative pieces ------------------------------------------------------


def test_child_subquery_with_no_columns_has_key_and_count():
    m = _new_model()
    ev = m.Concept("Ev", identify_by={"eid": Integer})
    assert pf._child_aggregate_sql(m, ev, "root_id", "p") == (
        'SELECT "root_id" AS "join_key", COUNT(*) AS "p_count" FROM "ev" GROUP BY "root_id"'
    )
    assert pf._child_aggregate_sql_with_grandchildren(m, ev, "root_id", "p", []) == (
        'SELECT __depth2_child."root_id" AS "join_key", COUNT(*) AS "p_count" '
        'FROM "ev" AS __depth2_child GROUP BY __depth2_child."root_id"'
    )


def test_cumulative_sql_shape():
    m = _new_model()
    ev = m.Concept("Ev", identify_by={"eid": Integer})
    base = pf._child_cumulative_sql(m, ev, "fk", "at", "p", [])
    assert base == pf._child_cumulative_sql(m, ev, "fk", "at", "p", [], rate_props=[], categorical_props=[])
    w = '(PARTITION BY "fk" ORDER BY "at")'
    assert base == f'SELECT "fk" AS "join_key", "at" AS "__cutoff_time", COUNT(*) OVER {w} AS "p_count" FROM "ev"'
    assert pf._asof_rollup_join_sql('"r"', '"k"', '"r"."t"', "SELECT 1", '"a"') == (
        'ASOF LEFT JOIN (SELECT 1) AS "a" ON "r"."k" = "a"."join_key" AND "r"."t" >= "a"."__cutoff_time"'
    )
    assert [pf._window_label(w) for w in ("30 days", "-7 Tage!", "3 дня")] == ["30days", "7Tage", "3дня"]


def test_flatten_error_is_plain_exception():
    err = pf.FlattenError("a; b")
    assert isinstance(err, Exception) and str(err) == "a; b"
