"""Aggregates, ranks, top-k and windows against plain Python, on seeded tables with missing values and ties.

Per seed, one table holds observations with two grouping keys (a text and an integer, both sometimes
missing), an integer, a double with many ties, a text, a date and a decimal, each sometimes missing.
Every question is asked through a model query (or a rule) and answered again in plain Python:
grouping by the keys as they are (a missing key is a group of its own, as SQL's GROUP BY has it),
`statistics` for the moments and medians, `Decimal` for the decimal column, and hand-written ranks,
running values and neighbours. Ordering puts a missing value after every other one in an ascending
key and before every other one in a descending key.
"""
from __future__ import annotations

import datetime as dt
import math
import random
import statistics
from decimal import Decimal
from typing import Any, Callable

import pytest

import tolvin_duckdb as td
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Date, Float, Integer, Number, String
from test_diff_std import load_concept, query_rows, same, select_rows

SEEDS = (0, 1, 2)

# (column, package type)
COLUMNS = (
    ("k1", String),
    ("k2", Integer),
    ("i", Integer),
    ("f", Float),
    ("s", String),
    ("d", Date),
    ("n", Number.size(12, 3)),
)
NAMES = tuple(name for name, _type in COLUMNS)
_TEXTS = ("", "a", "B", "b", "ab", "é", "Z", "zz", " ", "a b")


def generate(seed: int) -> list:
    rng = random.Random(seed * 7919 + 5)
    missing = rng.choice((0.1, 0.25))

    def maybe(value: Any) -> Any:
        return None if rng.random() < missing else value

    rows = []
    for key in range(1, rng.randint(50, 90) + 1):
        rows.append({
            "id": key,
            "k1": maybe(rng.choice(("north", "south", "east"))),
            "k2": maybe(rng.randint(1, 3)),
            "i": maybe(rng.choice((0, 1, -1, 7, 7, -40, 2**40, -(2**40))) if rng.random() < 0.3
                       else rng.randint(-99, 99)),
            # Few distinct values: ties for ranks, medians between two values, a mode.
            "f": maybe(float(rng.choice((-2, 0, 0, 1, 3, 3, 8))) + rng.choice((0.0, 0.5))),
            "s": maybe(rng.choice(_TEXTS)),
            "d": maybe(dt.date(2020, 1, 1) + dt.timedelta(days=rng.choice((0, 1, 30, 366, 400, -1, -3650)))),
            "n": maybe(Decimal(rng.randint(-99999, 99999)).scaleb(-3)),
        })
    # One group where every value is missing: its aggregates have nothing to work on.
    rows.append({"id": len(rows) + 1, "k1": "west", "k2": 9, **{name: None for name in NAMES[2:]}})
    return rows


class Table:
    """One seed's model, and the rows it was loaded with."""

    def __init__(self, seed: int) -> None:
        self.rows = generate(seed)
        self.model = td.Model()
        self.Obs = load_concept(self.model, "Obs", list(COLUMNS), self.rows)

    def select(self, *columns: Any, where: tuple = ()) -> list:
        return select_rows(self.model, columns, (self.Obs, *where))


_tables: dict = {}


def table(seed: int) -> Table:
    if seed not in _tables:
        _tables[seed] = Table(seed)
    return _tables[seed]


def groups(rows: list, keys: tuple, column: str) -> dict:
    """Per key tuple (a missing key included), the present values of `column`."""
    out: dict = {}
    for row in rows:
        values = out.setdefault(tuple(row[k] for k in keys), [])
        if row[column] is not None:
            values.append(row[column])
    return out


def _sample(stat: Callable) -> Callable:
    return lambda values: stat(values) if len(values) > 1 else None


def _median(values: list) -> Any:
    """SQL's median: the mean of the two middle values, kept in the values' own type.

    A decimal's mean is exact here; SQL's keeps the column's scale, its last digit rounded through
    a double (see `_ROUNDED_TO_SCALE`). A date gives the midpoint timestamp and a text, which has no
    mean, the lower of the two.
    """
    ordered = sorted(values)
    half = len(ordered) // 2
    low, high = ordered[half - (len(ordered) + 1) % 2], ordered[half]
    if isinstance(low, Decimal):
        return (low + high) / 2
    if isinstance(low, dt.date):
        start = dt.datetime.combine(low, dt.time())
        return start + (dt.datetime.combine(high, dt.time()) - start) / 2
    if isinstance(low, str):
        return low
    return (low + high) / 2


# Aggregates of the decimal column whose answer is rounded to the column's scale (3 places): within half
# a unit of the last place, either way, since the half is rounded through a double.
_ROUNDED_TO_SCALE = ("median_n",)


def _exact(got: Any, expected: Any, name: str = "") -> bool:
    if expected is None or got is None:
        return got is None and expected is None
    if isinstance(expected, Decimal):
        error = abs(Decimal(str(got)) - expected)
        return error <= Decimal("0.0005") if name in _ROUNDED_TO_SCALE else error < Decimal("0.0000001")
    return same(got, float(expected) if isinstance(expected, int) and not isinstance(got, int) else expected)


# (name, builder, column, reference over the present values of one group; None when a group has none)
_AGGREGATES = [
    ("count_i", agg.count, "i", len),
    ("sum_i", agg.sum, "i", sum),
    ("avg_i", agg.avg, "i", statistics.fmean),
    ("min_i", agg.min, "i", min),
    ("max_i", agg.max, "i", max),
    ("median_i", agg.median, "i", statistics.median),
    ("var_samp_i", agg.var_samp, "i", _sample(statistics.variance)),
    ("stddev_pop_i", agg.stddev_pop, "i", statistics.pstdev),
    ("sum_f", agg.sum, "f", math.fsum),
    ("median_f", agg.median, "f", statistics.median),
    ("stddev_samp_f", agg.stddev_samp, "f", _sample(statistics.stdev)),
    ("var_pop_f", agg.var_pop, "f", statistics.pvariance),
    ("min_s", agg.min, "s", min),
    ("max_s", agg.max, "s", max),
    ("count_s", agg.count, "s", len),
    ("min_d", agg.min, "d", min),
    ("max_d", agg.max, "d", max),
    ("median_d", agg.median, "d", _median),
    ("median_s", agg.median, "s", _median),
    ("sum_n", agg.sum, "n", sum),
    ("min_n", agg.min, "n", min),
    ("max_n", agg.max, "n", max),
    ("avg_n", agg.avg, "n", lambda values: sum(values) / len(values)),
    ("median_n", agg.median, "n", _median),
]


def _compare_grouped(got: dict, rows: list, keys: tuple, aggregates: list) -> list:
    wrong = []
    for key in {tuple(row[k] for k in keys) for row in rows}:
        for position, (name, _build, column, ref) in enumerate(aggregates):
            values = groups(rows, keys, column)[key]
            expected = ref(values) if values else (0 if name.startswith("count") else None)
            answer = got[key][position] if key in got else "no row"
            if not _exact(answer, expected, name):
                wrong.append((key, name, answer, expected))
    return wrong


@pytest.mark.parametrize("keys", [("k1",), ("k1", "k2")])
@pytest.mark.parametrize("seed", SEEDS)
def test_aggregates_per_keys_with_missing_keys_and_values(seed: int, keys: tuple) -> None:
    t = table(seed)
    Obs = t.Obs
    key_refs = [getattr(Obs, k) for k in keys]
    columns = [build(getattr(Obs, column)).per(*key_refs).alias(name) for name, build, column, _ref in _AGGREGATES]
    records = t.select(*key_refs, *columns)
    got = {record[: len(keys)]: record[len(keys):] for record in records}
    assert len(got) == len(records), f"seed {seed}: a group came back twice: {records}"
    wrong = _compare_grouped(got, t.rows, keys, _AGGREGATES)
    assert not wrong, f"seed {seed}: (group, aggregate, package, reference): {wrong}"


def _distinct(values: list) -> int:
    return len(set(values))


@pytest.mark.parametrize("seed", SEEDS)
def test_filtered_and_distinct_aggregates_per_two_keys(seed: int) -> None:
    """`.where()` on an aggregate filters its own rows only: a group none of whose rows passes keeps its row,
    with a count of 0 and no sum, minimum or average."""
    t = table(seed)
    Obs = t.Obs
    cut = random.Random(seed).choice((0.0, 1.0, 3.0))
    keys = ("k1", "k2")
    key_refs = (Obs.k1, Obs.k2)
    records = t.select(
        *key_refs,
        agg.count(Obs).where(Obs.f > cut).per(*key_refs).alias("n_over"),
        agg.sum(Obs.i).where(Obs.f > cut).per(*key_refs).alias("sum_over"),
        agg.min(Obs.s).where(Obs.f > cut, Obs.i < 0).per(*key_refs).alias("min_s"),
        agg.avg(Obs.f).where(Obs.f > cut).per(*key_refs).alias("avg_over"),
        agg.count(td.distinct(Obs.f)).per(*key_refs).alias("n_distinct"),
        agg.count(td.distinct(Obs.s)).where(Obs.i > 0).per(*key_refs).alias("n_distinct_s"),
        agg.count(Obs).per(*key_refs).alias("n"),
    )
    got = {record[:2]: record[2:] for record in records}
    assert len(got) == len(records)
    expected: dict = {}
    for row in t.rows:
        expected.setdefault(tuple(row[k] for k in keys), []).append(row)
    wrong = []
    for key, members in expected.items():
        over = [r for r in members if r["f"] is not None and r["f"] > cut]
        sums = [r["i"] for r in over if r["i"] is not None]
        texts = [r["s"] for r in over if r["i"] is not None and r["i"] < 0 and r["s"] is not None]
        reference = (
            len(over),
            sum(sums) if sums else None,
            min(texts) if texts else None,
            statistics.fmean(r["f"] for r in over) if over else None,
            _distinct([r["f"] for r in members if r["f"] is not None]),
            _distinct([r["s"] for r in members if r["s"] is not None and r["i"] is not None and r["i"] > 0]),
            len(members),
        )
        answer = got.get(key, ("no row",) * len(reference))
        if not all(_exact(a, b) for a, b in zip(answer, reference)):
            wrong.append((key, answer, reference))
    assert not wrong, f"seed {seed}, cut {cut}: (group, package, reference): {wrong}"


@pytest.mark.parametrize("seed", SEEDS)
def test_ungrouped_aggregates_over_no_rows_and_over_all(seed: int) -> None:
    """Without `.per()` an aggregate is one value over every matching row; over none, a count is 0 and the
    other aggregates have no value (one row all the same)."""
    t = table(seed)
    Obs = t.Obs
    columns = (agg.count(Obs), agg.sum(Obs.i), agg.max(Obs.d), agg.min(Obs.s), agg.avg(Obs.n), agg.median(Obs.f))
    nothing = t.select(*columns, where=(Obs.f > 1e9,))
    assert nothing == [(0, None, None, None, None, None)]
    everything = t.select(*columns)
    present = {name: [r[name] for r in t.rows if r[name] is not None] for name in NAMES}
    reference = (len(t.rows), sum(present["i"]), max(present["d"]), min(present["s"]),
                 sum(present["n"]) / len(present["n"]), statistics.median(present["f"]))
    assert len(everything) == 1 and all(_exact(a, b) for a, b in zip(everything[0], reference)), (everything, reference)


# --- ranks and top-k ------------------------------------------------------------------------------------------


def _order(value: Any, descending: bool) -> tuple:
    """A sort key: ascending puts a missing value last; descending (on the negated key) puts it first."""
    if descending:
        return (value is not None, -value if value is not None else 0)
    return (value is None, value if value is not None else 0)


def _ranks(rows: list, partition: tuple, column: str, descending: bool) -> dict:
    """Per row id: rank, dense rank, percent rank and cumulative distribution of `column` in its partition."""
    out = {}
    for row in rows:
        peers = [_order(r[column], descending) for r in rows if all(r[k] == row[k] for k in partition)]
        mine = _order(row[column], descending)
        before = [p for p in peers if p < mine]
        rank = len(before) + 1
        out[row["id"]] = (
            rank,
            len(set(before)) + 1,
            (rank - 1) / (len(peers) - 1) if len(peers) > 1 else 0.0,
            sum(p <= mine for p in peers) / len(peers),
        )
    return out


@pytest.mark.parametrize(("partition", "descending"), [((), True), (("k1", "k2"), True), (("k2",), False)])
@pytest.mark.parametrize("seed", SEEDS)
def test_ranks_over_missing_values_and_missing_partition_keys(seed: int, partition: tuple, descending: bool) -> None:
    t = table(seed)
    Obs = t.Obs
    key = agg.desc(Obs.f) if descending else Obs.f  # a bare key ranks ascending
    columns = []
    for build in (agg.rank, agg.dense_rank, agg.percent_rank, agg.cume_dist, agg.row_number):
        columns.append(build(key).per(*(getattr(Obs, k) for k in partition)).alias(build.__name__))
    got = {record[0]: record[1:] for record in t.select(Obs.id, *columns)}
    expected = _ranks(t.rows, partition, "f", descending)
    assert sorted(got) == sorted(expected)
    wrong = {i: (got[i][:4], value) for i, value in expected.items() if not all(map(same, got[i][:4], value))}
    assert not wrong, f"seed {seed}: (package, reference) per row id: {wrong}"
    # Row numbers count 1, 2, ... in each partition, in the order of the ranks.
    by_part: dict = {}
    for row in t.rows:
        by_part.setdefault(tuple(row[k] for k in partition), []).append((got[row["id"]][4], got[row["id"]][0]))
    for numbered in by_part.values():
        numbered.sort()
        assert [n for n, _rank in numbered] == list(range(1, len(numbered) + 1)), numbered
        assert [r for _n, r in numbered] == sorted(r for _n, r in numbered), numbered


def _kept_correctly(rows: list, kept: set, k: int, partition: tuple, order: Callable) -> list:
    """What is wrong with `kept` as the first k rows of each partition in `order` (ties at the cut either way)."""
    problems = []
    parts: dict = {}
    for row in rows:
        parts.setdefault(tuple(row[key] for key in partition), []).append(row)
    for part, members in parts.items():
        inside = [order(r) for r in members if r["id"] in kept]
        outside = [order(r) for r in members if r["id"] not in kept]
        if len(inside) != min(k, len(members)):
            problems.append((part, "kept", len(inside), "of", len(members)))
        elif inside and outside and max(inside) > min(outside):
            problems.append((part, "kept", max(inside), "over", min(outside)))
    return problems


# (name, builder, sort keys of Obs, order of a row as the kind means it: first kept first)
_TOP_KINDS = [
    ("top bare", agg.top, lambda O: (O.f,), lambda r: _order(r["f"], True)),
    ("top asc", agg.top, lambda O: (agg.asc(O.f),), lambda r: _order(r["f"], False)),
    ("bottom bare", agg.bottom, lambda O: (O.f,), lambda r: _order(r["f"], False)),
    ("bottom desc", agg.bottom, lambda O: (agg.desc(O.f),), lambda r: _order(r["f"], False)),
    ("bottom asc", agg.bottom, lambda O: (agg.asc(O.f),), lambda r: _order(r["f"], True)),
    ("limit two keys", agg.limit, lambda O: (O.f, agg.asc(O.id)), lambda r: (_order(r["f"], True), r["id"])),
    ("bottom two keys", agg.bottom, lambda O: (O.s, O.id), lambda r: (_text_order(r["s"]), r["id"])),
]


def _text_order(value: Any) -> tuple:
    return (value is None, value or "")


@pytest.mark.parametrize("partition", [(), ("k1", "k2")])
@pytest.mark.parametrize(("name", "build", "keys", "order"), _TOP_KINDS, ids=[kind[0] for kind in _TOP_KINDS])
@pytest.mark.parametrize("seed", SEEDS)
def test_top_and_bottom_keep_the_first_k_with_ties_and_missing_values(seed, name, build, keys, order, partition):
    t = table(seed)
    Obs = t.Obs
    k = random.Random(seed).choice((0, 1, 3, 7)) if partition else random.Random(seed).choice((0, 4, 13))
    node = build(k, *keys(Obs))
    if partition:
        node = node.per(*(getattr(Obs, key) for key in partition))
    kept = [record[0] for record in t.select(Obs.id, where=(node,))]
    assert len(kept) == len(set(kept)), kept
    problems = _kept_correctly(t.rows, set(kept), k, partition, order)
    assert not problems, f"seed {seed}, k {k}: {problems}"


# --- windows --------------------------------------------------------------------------------------------------


def _partitions(rows: list, partition: tuple, order: Callable) -> list:
    parts: dict = {}
    for row in rows:
        parts.setdefault(tuple(row[k] for k in partition), []).append(row)
    return [sorted(members, key=order) for members in parts.values()]


@pytest.mark.parametrize(("partition", "descending"), [((), False), (("k1", "k2"), True), (("k2",), False)])
@pytest.mark.parametrize("seed", SEEDS)
def test_neighbour_and_value_windows_in_a_total_order(seed: int, partition: tuple, descending: bool) -> None:
    """lag, lead, first, last and n-th value over (f, id): f missing in places, ordered with its missing values
    after the others ascending and before them descending; `i` and `s` missing in places too."""
    t = table(seed)
    Obs = t.Obs
    keys = (agg.desc(Obs.f) if descending else Obs.f, Obs.id)
    per = tuple(getattr(Obs, k) for k in partition)
    records = t.select(
        Obs.id,
        agg.lag(Obs.i, *keys).per(*per).alias("before"),
        agg.lag(Obs.s, *keys, offset=3, default="none").per(*per).alias("three_before"),
        agg.lead(Obs.i, *keys, offset=2, default=-1).per(*per).alias("two_after"),
        agg.lead(Obs.d, *keys).per(*per).alias("after"),
        agg.first_value(Obs.i, *keys).per(*per).alias("first"),
        agg.last_value(Obs.s, *keys).per(*per).alias("last"),
        agg.nth_value(Obs.i, 4, *keys).per(*per).alias("fourth"),
    )
    got = {record[0]: record[1:] for record in records}
    expected = {}
    for part in _partitions(t.rows, partition, lambda r: (_order(r["f"], descending), r["id"])):
        for n, row in enumerate(part):
            expected[row["id"]] = (
                part[n - 1]["i"] if n >= 1 else None,
                part[n - 3]["s"] if n >= 3 else "none",
                part[n + 2]["i"] if n + 2 < len(part) else -1,
                part[n + 1]["d"] if n + 1 < len(part) else None,
                part[0]["i"],
                part[-1]["s"],
                part[3]["i"] if len(part) > 3 else None,
            )
    assert sorted(got) == sorted(expected)
    wrong = {i: (got[i], value) for i, value in expected.items() if not all(map(_exact, got[i], value))}
    assert not wrong, f"seed {seed}: (package, reference) per row id: {wrong}"


@pytest.mark.parametrize("partition", [(), ("k1", "k2")])
@pytest.mark.parametrize("seed", SEEDS)
def test_running_and_broadcast_windows_over_tied_sort_keys(seed: int, partition: tuple) -> None:
    """Running values ordered by f alone, which ties: a tie's rows may come in any order, so each group of
    peers is compared as a bag (summing f itself, the bag does not depend on that order). Broadcast
    aggregates see the whole partition."""
    t = table(seed)
    Obs = t.Obs
    per = tuple(getattr(Obs, k) for k in partition)
    records = t.select(
        Obs.id,
        agg.cumsum_asc(Obs.f, Obs.f).per(*per).alias("run"),
        agg.cummax_asc(Obs.f, Obs.f).per(*per).alias("peak"),
        agg.cummin_asc(Obs.i, Obs.f).per(*per).alias("low"),
        agg.sum_over(Obs.i).per(*per).alias("total"),
        agg.avg_over(Obs.n).per(*per).alias("mean"),
        agg.min_over(Obs.s).per(*per).alias("least"),
        agg.max_over(Obs.d).per(*per).alias("latest"),
        agg.count_over(Obs.f).per(*per).alias("n_f"),
        agg.count_over().per(*per).alias("n"),
    )
    got = {record[0]: record[1:] for record in records}
    assert sorted(got) == sorted(row["id"] for row in t.rows)
    wrong = []
    for part in _partitions(t.rows, partition, lambda r: _order(r["f"], False)):
        def present(column: str) -> list:
            return [r[column] for r in part if r[column] is not None]

        broadcast = (
            sum(present("i")) if present("i") else None,
            sum(present("n")) / len(present("n")) if present("n") else None,
            min(present("s"), default=None),
            max(present("d"), default=None),
            len(present("f")),
            len(part),
        )
        for row in part:
            if not all(map(_exact, got[row["id"]][3:], broadcast)):
                wrong.append((row["id"], got[row["id"]][3:], broadcast))
        # Running values: each row's frame is every row before it and itself; among peers, a bag.
        done: list = []
        peers: dict = {}
        for row in part:
            peers.setdefault(row["f"], []).append(row)
        for value, group in sorted(peers.items(), key=lambda item: _order(item[0], False)):
            expected = []
            for row in group:
                done.append(row)
                fs = [r["f"] for r in done if r["f"] is not None]
                expected.append((math.fsum(fs) if fs else None, max(fs, default=None)))
            answers = [got[row["id"]][:2] for row in group]
            key = lambda pair: tuple((x is None, x or 0) for x in pair)  # noqa: E731
            if not all(_exact(a, b) for pa, pb in zip(sorted(answers, key=key), sorted(expected, key=key))
                       for a, b in zip(pa, pb)):
                wrong.append((value, answers, expected))
            # The running minimum of i at a peer: at most the minimum before the tie with the row's own i, at
            # least the minimum over the whole tie, and missing only when nothing came before it.
            before = [r["i"] for r in done[: len(done) - len(group)] if r["i"] is not None]
            after = [r["i"] for r in done if r["i"] is not None]
            for row in group:
                low, upper = got[row["id"]][2], before + ([row["i"]] if row["i"] is not None else [])
                fits = (not upper) if low is None else (low in after and min(after) <= low <= min(upper, default=low))
                if not fits:
                    wrong.append((row["id"], "running min", low, before, after))
    assert not wrong, f"seed {seed}: {wrong}"


@pytest.mark.parametrize("seed", SEEDS)
def test_figures_of_coarser_groups_beside_finer_ones_with_missing_keys(seed: int) -> None:
    """Aggregates grouped by different keys in one query: each (k1, k2) row gets the figure of its own
    coarser group, a missing key that of the group of missing keys."""
    t = table(seed)
    Obs = t.Obs
    records = t.select(
        Obs.k1, Obs.k2,
        agg.sum(Obs.i).per(Obs.k1, Obs.k2).alias("sum_i"),
        agg.count(Obs).per(Obs.k2).alias("n"),
        agg.max(Obs.s).per(Obs.k1).alias("max_s"),
        agg.exists(Obs).where(Obs.i > 50).per(Obs.k1).alias("big"),
        agg.avg(Obs.f).where(Obs.i < 0).per(Obs.k2).alias("avg_f"),
    )
    got = {record[:2]: record[2:] for record in records}
    assert len(got) == len(records)
    assert sorted(got, key=repr) == sorted({(r["k1"], r["k2"]) for r in t.rows}, key=repr)

    def members(key: tuple, *names: str) -> list:
        return [r for r in t.rows if all(r[n] == dict(zip(("k1", "k2"), key))[n] for n in names)]

    wrong = []
    for key, answer in got.items():
        sums = [r["i"] for r in members(key, "k1", "k2") if r["i"] is not None]
        texts = [r["s"] for r in members(key, "k1") if r["s"] is not None]
        fs = [r["f"] for r in members(key, "k2") if r["f"] is not None and r["i"] is not None and r["i"] < 0]
        reference = (sum(sums) if sums else None, len(members(key, "k2")), max(texts, default=None),
                     any(r["i"] is not None and r["i"] > 50 for r in members(key, "k1")),
                     statistics.fmean(fs) if fs else None)
        if not all(map(_exact, answer, reference)):
            wrong.append((key, answer, reference))
    assert not wrong, f"seed {seed}: (group, package, reference): {wrong}"


def _group_value(rows: list, keys: tuple, row: dict, column: str, fold: Callable) -> Any:
    values = [r[column] for r in rows if all(r[k] == row[k] for k in keys) and r[column] is not None]
    return fold(values) if values else None


@pytest.mark.parametrize("seed", SEEDS)
def test_group_figures_inside_arithmetic_beside_row_columns(seed: int) -> None:
    """A group's figure inside arithmetic, beside columns of each row. The plain aggregate groups the
    query by its `.per(...)` keys, so beside a row's id it is refused, naming the id, with the window form
    among the advice; the window form answers per row, and the plain aggregate answers beside a finer grouping
    (each (k1, k2) row with its coarser k1 figure)."""
    t = table(seed)
    Obs = t.Obs
    for figure in (agg.max(Obs.i).per(Obs.k1) + 1, 2 * agg.count(Obs).per(Obs.k2) - Obs.i):
        with pytest.raises(ValueError, match="The selected Obs.id has no single value per group") as caught:
            t.select(Obs.id, figure.alias("v"))
        assert "_over(...).per(Obs.k" in str(caught.value) and "SELECT" not in str(caught.value)

    def plus_one(values: list) -> Any:
        return max(values) + 1

    records = t.select(
        Obs.id,
        (agg.max_over(Obs.i).per(Obs.k1) + 1).alias("top"),
        (agg.sum_over(Obs.i).per(Obs.k1, Obs.k2) - Obs.i).alias("rest"),
    )
    wrong = []
    by_id = {r["id"]: r for r in t.rows}
    assert sorted(record[0] for record in records) == sorted(by_id)
    for key, top, rest in records:
        row = by_id[key]
        total = _group_value(t.rows, ("k1", "k2"), row, "i", sum)
        reference = (_group_value(t.rows, ("k1",), row, "i", plus_one),
                     None if total is None or row["i"] is None else total - row["i"])
        if not (_exact(top, reference[0]) and _exact(rest, reference[1])):
            wrong.append((key, (top, rest), reference))
    records = t.select(Obs.k1, Obs.k2, agg.count(Obs).per(Obs.k1, Obs.k2).alias("n"),
                       (agg.max(Obs.i).per(Obs.k1) + 1).alias("top"))
    assert sorted((r[:2] for r in records), key=repr) == sorted({(r["k1"], r["k2"]) for r in t.rows}, key=repr)
    for k1, k2, _n, top in records:
        reference = _group_value(t.rows, ("k1",), {"k1": k1}, "i", plus_one)
        if not _exact(top, reference):
            wrong.append(((k1, k2), top, reference))
    assert not wrong, f"seed {seed}: (row, package, reference): {wrong}"


# --- aggregates in rules --------------------------------------------------------------------------------------

# (property, its type, aggregate over the observations of one team, reference over those rows)
_RULE_FIGURES = [
    ("total", Float, lambda O: agg.sum(O.f),
     lambda rows: math.fsum(_values(rows, "f")) if _values(rows, "f") else None),
    ("members", Integer, lambda O: agg.count(O), len),
    ("positive", Integer, lambda O: agg.count(O).where(O.i > 0), lambda rows: sum(r["i"] is not None and r["i"] > 0
                                                                                 for r in rows)),
    ("isum", Integer, lambda O: agg.sum(O.i), lambda rows: sum(_values(rows, "i")) if _values(rows, "i") else None),
    ("lowest", String, lambda O: agg.min(O.s), lambda rows: min(_values(rows, "s"), default=None)),
    ("latest", Date, lambda O: agg.max(O.d), lambda rows: max(_values(rows, "d"), default=None)),
    ("mid", Float, lambda O: agg.median(O.f), lambda rows: statistics.median(_values(rows, "f")) if _values(rows, "f")
     else None),
    ("spread", Float, lambda O: agg.stddev_samp(O.i), lambda rows: _sample(statistics.stdev)(_values(rows, "i"))),
    ("mean_n", Float, lambda O: agg.avg(O.n), lambda rows: sum(_values(rows, "n")) / len(_values(rows, "n"))
     if _values(rows, "n") else None),
    ("texts", Integer, lambda O: agg.count(td.distinct(O.s)), lambda rows: len(set(_values(rows, "s")))),
]


def _values(rows: list, column: str) -> list:
    return [r[column] for r in rows if r[column] is not None]


# Rule evaluation takes most of this file's time: the grouping by the head alone runs on every seed, the
# same aggregates with `.per(Team)` on one.
@pytest.mark.parametrize(("seed", "grouped"), [(seed, False) for seed in SEEDS] + [(SEEDS[0], True)],
                         ids=[f"{seed}-by the head" for seed in SEEDS] + [f"{SEEDS[0]}-per"])
def test_rule_heads_with_aggregates(seed: int, grouped: bool) -> None:
    """A rule writes one aggregate of a team's observations into a property of the team; a team without
    observations gets none, a team whose values are all missing gets no sum and a count of 0."""
    rows = generate(seed)
    m = td.Model()
    Team = m.Concept("Team", identify_by={"id": Integer})
    Obs = load_concept(m, "Obs", list(COLUMNS), rows)
    Obs.team = m.Property(f"{Obs} plays for {Team}")
    m.con.execute("UPDATE obs SET team_id = k2")
    teams = sorted({r["k2"] for r in rows if r["k2"] is not None}) + [100]  # team 100 has nobody
    m.con.execute("INSERT INTO team (id) VALUES " + ", ".join(f"({team})" for team in teams))
    for prop, type_, build, _ref in _RULE_FIGURES:
        setattr(Team, prop, m.Property(f"{Team} has {type_:{prop}}"))
        node = build(Obs)
        m.where(Obs.team == Team).define(getattr(Team, prop)(node.per(Team) if grouped else node))
    records = select_rows(m, (Team.id, *(getattr(Team, prop) for prop, *_rest in _RULE_FIGURES)), (Team,))
    got = {record[0]: record[1:] for record in records}
    assert sorted(got) == teams
    wrong = []
    for team in teams:
        members = [r for r in rows if r["k2"] == team]
        reference = tuple(ref(members) if members else None for *_front, ref in _RULE_FIGURES)
        if not all(map(_exact, got[team], reference)):
            wrong.append((team, got[team], reference))
    assert not wrong, f"seed {seed}: (team, package, reference): {wrong}"


def test_integer_sums_beyond_64_bits_widen_in_a_query_and_fail_in_a_rule() -> None:
    """A sum of 64-bit integers past 2^63 never wraps round: a query answers the wider sum with every
    digit (a Python int), and a rule that would write it into an integer property fails."""
    rows = [{"id": n, "k1": "a", "k2": 1, "i": value, "f": None, "s": None, "d": None, "n": None}
            for n, value in enumerate((2**62, 2**62, 2**62, 7, -(2**40)), start=1)]
    m = td.Model()
    Team = m.Concept("Team", identify_by={"id": Integer})
    Obs = load_concept(m, "Obs", list(COLUMNS), rows)
    total = 3 * 2**62 + 7 - 2**40
    assert select_rows(m, (agg.sum(Obs.i), agg.sum(Obs.i).where(Obs.i < 2**62)), (Obs,)) == [(total, 7 - 2**40)]
    Obs.team = m.Property(f"{Obs} plays for {Team}")
    Team.total = m.Property(f"{Team} totals {Integer:total}")
    m.con.execute("INSERT INTO team (id) VALUES (1)")
    m.con.execute("UPDATE obs SET team_id = 1")
    m.where(Obs.team == Team).define(Team.total(agg.sum(Obs.i)))
    with pytest.raises(ValueError, match="out of range"):
        m.where(Team).select(Team.total).to_df()


def _running_rows(rows: list, partition: tuple) -> dict:
    """Per row id: its partition's rows ordered by id, and its position there."""
    out = {}
    for part in _partitions(rows, partition, lambda r: r["id"]):
        for n, row in enumerate(part):
            out[row["id"]] = (part, n)
    return out


# (name, window over Obs, reference per row id from the row's partition ordered by id and its position there)
_RULE_WINDOWS = [
    ("rank", lambda O: agg.rank(agg.desc(O.f)).per(O.k1), None),
    ("sum_over", lambda O: agg.sum_over(O.i).per(O.k2),
     lambda part, n: sum(_values(part, "i")) if _values(part, "i") else None),
    ("lag", lambda O: agg.lag(O.i, O.id).per(O.k1, O.k2), lambda part, n: part[n - 1]["i"] if n else None),
    ("cumsum", lambda O: agg.cumsum_asc(O.f, O.id).per(O.k2),
     lambda part, n: math.fsum(_values(part[: n + 1], "f")) if _values(part[: n + 1], "f") else None),
]


@pytest.mark.parametrize(("name", "build", "ref"), _RULE_WINDOWS, ids=[window[0] for window in _RULE_WINDOWS])
def test_rule_heads_with_ranks_and_windows(name: str, build: Callable, ref: Callable | None) -> None:
    """A rule writes a rank or window value of each observation into a property of that observation."""
    rows = generate(0)
    m = td.Model()
    Obs = load_concept(m, "Obs", list(COLUMNS), rows)
    Obs.out = m.Property(f"{Obs} gets {Float:out}")
    m.where(Obs).define(Obs.out(build(Obs)))
    got = dict(select_rows(m, (Obs.id, Obs.out), (Obs,)))
    if ref is None:
        expected = {key: ranks[0] for key, ranks in _ranks(rows, ("k1",), "f", True).items()}
    else:
        partition = {"sum_over": ("k2",), "lag": ("k1", "k2"), "cumsum": ("k2",)}[name]
        expected = {key: ref(part, n) for key, (part, n) in _running_rows(rows, partition).items()}
    wrong = {key: (got.get(key), value) for key, value in expected.items() if not _exact(got.get(key), value)}
    assert not wrong, f"{name}: (package, reference) per row id: {wrong}"


@pytest.mark.parametrize("seed", SEEDS)
def test_rollup_levels_tell_missing_keys_from_rolled_up_ones(seed: int) -> None:
    """ROLLUP over (k1, k2): the (k1, k2) groups, the k1 subtotals and the grand total; a missing key and a
    rolled-up one both read as missing, and only `grouping` / `grouping_id` tell them apart."""
    t = table(seed)
    Obs = t.Obs
    query = t.model.where(Obs).select(
        Obs.k1, Obs.k2, agg.sum(Obs.i), agg.count(Obs), agg.max(Obs.s), agg.grouping(Obs.k1),
        agg.grouping_id(Obs.k1, Obs.k2),
    ).rollup(Obs.k1, Obs.k2)
    records = query_rows(query)
    got = {(record[0], record[1], record[6]): record for record in records}
    assert len(got) == len(records)
    expected = {}
    for level, keys in ((0, ("k1", "k2")), (1, ("k1",)), (3, ())):
        members: dict = {}
        for row in t.rows:
            members.setdefault(tuple(row[k] for k in keys), []).append(row)
        for key, rows in members.items():
            sums, texts = _values(rows, "i"), _values(rows, "s")
            k1, k2 = (key + (None, None))[:2]
            expected[k1, k2, level] = (k1, k2, sum(sums) if sums else None, len(rows), max(texts, default=None),
                                       1 if level == 3 else 0, level)
    assert sorted(got, key=repr) == sorted(expected, key=repr)
    wrong = [(got[key], value) for key, value in expected.items() if not all(map(_exact, got[key], value))]
    assert not wrong, f"seed {seed}: (package, reference): {wrong}"
