"""Ordering, ranking and top-k cutting of JSON result rows."""
from __future__ import annotations

import pytest

from tolvin_duckdb import query_postprocess
from tolvin_duckdb.expression import AliasedExpression
from tolvin_duckdb.query_postprocess import _needs_python_postprocess, post_process_results


class FakeRank:
    def __init__(self, sort_keys, func="rank", grouping=()):
        self.sort_keys = list(sort_keys)
        self.func = func
        self.grouping = list(grouping)


class FakeTop:
    def __init__(self, limit, sort_keys, kind="top", grouping=()):
        self.limit = limit
        self.sort_keys = list(sort_keys)
        self.kind = kind
        self.grouping = list(grouping)


class Key:
    def __init__(self, direction):
        self.expr = object()
        self.direction = direction


ASC, DESC, BARE = Key("ASC"), Key("DESC"), object()


class Q:
    def __init__(self, projections=(), filters=()):
        self.projections = list(projections)
        self.filters = list(filters)


@pytest.fixture(autouse=True)
def fake_node_classes(monkeypatch):
    monkeypatch.setattr(query_postprocess, "_rank_and_top_classes", lambda: (FakeRank, FakeTop))


def rows(column, values, **extra):
    return [{column: v, "__sort_key_0": v, **extra} for v in values]


def test_plain_query_keeps_order_and_strips_internal_columns():
    records = [{"a": 2, "__x": 1}, {"a": 1, "__sort_key_0": 5}]
    result = post_process_results(Q(projections=["a"]), records)
    assert result is records
    assert result == [{"a": 2}, {"a": 1}]
    assert not _needs_python_postprocess(Q(projections=["a"]))


def test_empty_list_comes_back_unchanged():
    records: list = []
    assert post_process_results(Q(projections=[FakeRank([BARE])]), records) is records


@pytest.mark.parametrize(
    "func, expected",
    [
        ("rank", [1, 2, 2, 4]),
        ("dense_rank", [1, 2, 2, 3]),
        ("row_number", [1, 2, 3, 4]),
        ("percent_rank", [0.0, 1 / 3, 1 / 3, 1.0]),
        ("cume_dist", [0.25, 0.75, 0.75, 1.0]),
    ],
)
def test_each_ranking_function_gives_its_own_values(func, expected):
    query = Q(projections=["name", AliasedExpression(FakeRank([BARE], func=func), "r")])
    records = [{"name": n, "r": None, "__sort_key_0": v} for n, v in [("c", 30), ("a", 10), ("b", 20), ("b2", 20)]]
    result = post_process_results(query, records)
    assert all("__sort_key_0" not in r for r in result)
    assert [r["name"] for r in result] == ["a", "b", "b2", "c"]
    assert [r["r"] for r in result] == pytest.approx(expected)


def test_single_row_percent_rank_is_zero():
    query = Q(projections=[FakeRank([BARE], func="percent_rank")])
    assert post_process_results(query, rows("v", [7])) == [{"v": 7, "rank_0": 0.0}]


@pytest.mark.parametrize(
    "key, expected",
    [(ASC, [1, 3, None]), (DESC, [None, 3, 1]), (BARE, [1, 3, None])],
)
def test_nulls_sort_last_ascending_and_first_descending(key, expected):
    result = post_process_results(Q(projections=[FakeRank([key])]), rows("v", [3, None, 1]))
    assert [r["v"] for r in result] == expected


def test_two_sort_keys_each_with_its_direction_and_stable_ties():
    records = [
        {"id": i, "__sort_key_0": a, "__sort_key_1": b}
        for i, (a, b) in enumerate([(1, 2), (None, 5), (2, None), (2, 1), (1, 2), (2, 0)])
    ]
    result = post_process_results(Q(projections=[FakeRank([DESC, ASC])]), records)
    assert [r["id"] for r in result] == [1, 5, 3, 2, 0, 4]
    assert [r["rank_0"] for r in result] == [1, 2, 3, 4, 5, 5]


def test_partitioned_rank_restarts_per_group_and_keeps_global_order():
    records = [
        {"g": g, "__sort_key_0": v, "__group_key_1": g}
        for g, v in [("x", 3), ("y", 1), ("x", 2), ("y", 4)]
    ]
    node = FakeRank([BARE], grouping=["g"])
    result = post_process_results(Q(projections=["g", AliasedExpression(node, "r")]), records)
    assert [(r["g"], r["r"]) for r in result] == [("y", 1), ("x", 1), ("x", 2), ("y", 2)]


def test_missing_later_sort_key_sorts_by_first_and_writes_no_rank():
    records = [{"v": v, "rank_0": "db", "__sort_key_0": v} for v in [2, 1]]
    result = post_process_results(Q(projections=[FakeRank([BARE, BARE])]), records)
    assert result == [{"v": 1, "rank_0": "db"}, {"v": 2, "rank_0": "db"}]


@pytest.mark.parametrize(
    "kind, key, kept",
    [
        ("top", BARE, [9, 9]),
        ("bottom", BARE, [5, 7]),
        ("bottom", DESC, [5, 7]),
        ("bottom", ASC, [9, 9]),
        ("top", ASC, [5, 7]),
    ],
)
def test_top_and_bottom_keep_k_rows_in_their_direction(kind, key, kept):
    query = Q(filters=[FakeTop(2, [key], kind=kind)])
    assert [r["v"] for r in post_process_results(query, rows("v", [5, 9, 7, 9]))] == kept


@pytest.mark.parametrize("limit, count", [(0, 0), (None, 4)])
def test_limit_zero_keeps_nothing_and_unlimited_ordering_keeps_all(limit, count):
    result = post_process_results(Q(filters=[FakeTop(limit, [Key("ASC")])]), rows("v", [5, 9, 7, 9]))
    assert len(result) == count
    assert [r["v"] for r in result] == [5, 7, 9, 9][:count]


def test_partitioned_top_k_groups_kept_rows_by_first_appearance():
    records = [
        {"g": g, "v": v, "__sort_key_0": v, "__group_key_1": g}
        for g, v in [("A", 1), ("B", 9), ("A", 5), ("B", 8), ("B", 7), ("A", 4)]
    ]
    result = post_process_results(Q(filters=[FakeTop(2, [BARE], grouping=["g"])]), records)
    assert [(r["g"], r["v"]) for r in result] == [("B", 9), ("B", 8), ("A", 5), ("A", 4)]


def test_ties_at_the_cut_keep_statement_order():
    records = [{"id": i, "__sort_key_0": 1} for i in range(3)]
    assert [r["id"] for r in post_process_results(Q(filters=[FakeTop(2, [BARE])]), records)] == [0, 1]


def test_grouped_top_without_sort_key_keeps_first_rows_per_group():
    records = [{"g": g, "i": i, "__group_key_0": g} for i, g in enumerate("aabba")]
    result = post_process_results(Q(filters=[FakeTop(1, [], grouping=["g"])]), records)
    assert [(r["g"], r["i"]) for r in result] == [("a", 0), ("b", 2)]


def test_top_with_missing_group_column_cuts_nothing():
    result = post_process_results(Q(filters=[FakeTop(1, [BARE], grouping=["g"])]), rows("v", [1, 2, 3]))
    assert [r["v"] for r in result] == [3, 2, 1]


def test_unaliased_rank_writes_rank_and_position_after_other_keys():
    query = Q(projections=["a", "b", FakeRank([BARE])])
    result = post_process_results(query, [{"a": 1, "b": 2, "__sort_key_0": 1}])
    assert list(result[0]) == ["a", "b", "rank_2"]


def test_query_without_filters_attribute_has_no_top():
    class UnionLike:
        projections = [FakeRank([BARE])]

    assert [r["v"] for r in post_process_results(UnionLike(), rows("v", [2, 1]))] == [1, 2]
