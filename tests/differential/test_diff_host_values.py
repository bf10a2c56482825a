"""Python values of many kinds used in a question, against DuckDB with the same value bound.

A value reaches a question as a constant in `where(...)`, in a membership list, in a rule's body, in a
requirement, or as a query parameter's value. Each road must read it as the plain value it stands for:
NumPy scalars exactly (a float32 is the double it holds), enum members as their values, pandas' and NumPy's
missing markers as no value, bytes as a BLOB, a timedelta as an interval. The oracle is a plain DuckDB
connection holding the same rows, asked with the plain value (written by hand in the table) bound as a
parameter. A value that stands for no single SQL value (a dict) is refused with its name and its road.
"""
from __future__ import annotations

import datetime as dt
import decimal
import enum
import uuid

import duckdb
import numpy as np
import pandas as pd
import pytest

import tolvin_duckdb as td
from tolvin_duckdb.parameter import Parameter
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Boolean, Date, DateTime, Float, Integer, Number, String


class Colour(enum.Enum):
    RED = "red"


class TextColour(str, enum.Enum):
    RED = "red"


class Level(enum.IntEnum):
    TWO = 2


_F32 = 0.10000000149011612  # the double a float32 0.1 holds
# (id, f, i, s, b, d, t): row 1 holds the float32's double, row 2 the double 0.1 itself; the texts spell
# values the wrong readings would produce ("Colour.RED", "b'red'", "<NA>").
_ROWS = [
    (1, _F32, 2, "red", True, dt.date(2000, 2, 29), dt.datetime(2024, 1, 1, 12)),
    (2, 0.1, 3, "Colour.RED", False, dt.date(2024, 1, 1), dt.datetime(2024, 1, 1, 12, 0, 0, 1)),
    (3, 0.5, -1, "b'red'", True, dt.date(1970, 1, 1), dt.datetime(1970, 1, 1)),
    (4, None, None, None, None, None, None),
    (5, 2.5, 2**62, "<NA>", False, dt.date(2024, 1, 2), dt.datetime(2024, 6, 1)),
    (6, -0.0, 0, "it's", True, dt.date(2024, 1, 1), dt.datetime(2024, 1, 1, 12)),
    (7, 100.0, 100, "00000000-0000-0000-0000-00000000000a", False, dt.date(2024, 1, 3), dt.datetime(2024, 1, 3)),
]
_COLUMNS = (("f", Float, "DOUBLE"), ("i", Integer, "BIGINT"), ("s", String, "VARCHAR"), ("b", Boolean, "BOOLEAN"),
            ("d", Date, "DATE"), ("t", DateTime, "TIMESTAMP"))

# (case id, column, value as the caller writes it, the plain value DuckDB is asked with)
VALUES = [
    ("numpy-float32", "f", np.float32(0.1), _F32),
    ("numpy-float64", "f", np.float64(0.5), 0.5),
    ("numpy-int64", "i", np.int64(2), 2),
    ("numpy-bool", "b", np.bool_(False), False),
    ("numpy-datetime64-seconds", "t", np.datetime64("2024-01-01T12:00:00"), dt.datetime(2024, 1, 1, 12)),
    ("numpy-datetime64-nanoseconds", "t", np.datetime64("2024-01-01T12:00:00.000001000"),
     dt.datetime(2024, 1, 1, 12, 0, 0, 1)),
    ("numpy-datetime64-day", "d", np.datetime64("2000-02-29"), dt.date(2000, 2, 29)),
    ("pandas-timestamp", "t", pd.Timestamp("2024-01-01 12:00"), dt.datetime(2024, 1, 1, 12)),
    ("enum", "s", Colour.RED, "red"),
    ("text-enum", "s", TextColour.RED, "red"),
    ("int-enum", "i", Level.TWO, 2),
    ("decimal-nan", "f", decimal.Decimal("NaN"), float("nan")),
    ("decimal-infinity", "f", decimal.Decimal("-Infinity"), float("-inf")),
    ("bytes", "s", b"red", b"red"),
    ("bytes-quote", "s", b"it's", b"it's"),
    # DuckDB's own client binds Decimal('1E+2') as 1.00: the plain value here is written positionally.
    ("decimal-exponent", "i", decimal.Decimal("1E+2"), 100),
    ("decimal-exponent-float", "f", decimal.Decimal("1E+2"), 100.0),
    # A UUID meets a text property as its text (bound as a UUID, DuckDB would cast every text to one).
    ("uuid", "s", uuid.UUID(int=10), "00000000-0000-0000-0000-00000000000a"),
    ("big-int", "i", 2**64, 2**64),
    ("negative-zero", "f", -0.0, -0.0),
]


@pytest.fixture(scope="module")
def world():
    model = td.Model()
    item = model.Concept("Item", identify_by={"id": Integer})
    for name, type_, _sql in _COLUMNS:
        setattr(item, name, model.Property(f"{item} has {type_:{name}}"))
    names = [name for name, _t, _s in _COLUMNS]
    model.define(*[item.new(id=row[0], **{k: v for k, v in zip(names, row[1:]) if v is not None}) for row in _ROWS])
    oracle = duckdb.connect()
    oracle.execute("CREATE TABLE item (id BIGINT, " + ", ".join(f"{n} {sql}" for n, _t, sql in _COLUMNS) + ")")
    oracle.executemany("INSERT INTO item VALUES (?, ?, ?, ?, ?, ?, ?)", [list(row) for row in _ROWS])
    yield model, item, oracle
    oracle.close()


_OPERATORS = (("==", "=", lambda a, b: a == b), ("!=", "<>", lambda a, b: a != b), ("<", "<", lambda a, b: a < b))


def _ids(frame: pd.DataFrame) -> list:
    return sorted(frame["id"].tolist())


def _oracle_ids(oracle, sql: str, params: list) -> list:
    return sorted(row[0] for row in oracle.execute("SELECT id FROM item WHERE " + sql, params).fetchall())


def _outcome(ask) -> object:
    # DuckDB refuses some comparisons (text ordered against a BLOB): the package must refuse them too.
    try:
        return ask()
    except (duckdb.Error, ValueError):
        return "refused"


@pytest.mark.parametrize(("column", "value", "plain"), [pytest.param(*case[1:], id=case[0]) for case in VALUES])
def test_a_value_means_the_same_as_a_constant_a_parameter_and_a_list_member(world, column, value, plain):
    model, item, oracle = world
    prop = getattr(item, column)
    for op, sql_op, build in _OPERATORS:
        expected = _outcome(lambda: _oracle_ids(oracle, f"{column} {sql_op} ?", [plain]))
        got = _outcome(lambda: _ids(model.where(build(prop, value)).select(item.id).to_df()))
        assert got == expected, ("constant", op)
        query = model.where(build(prop, Parameter("v"))).select(item.id)
        assert _outcome(lambda: _ids(query.to_df(params={"v": value}))) == expected, ("parameter", op)
    expected = _oracle_ids(oracle, f"{column} IN (?, ?)", [plain, plain])
    assert _ids(model.where(prop.isin([value, value])).select(item.id).to_df()) == expected


@pytest.mark.parametrize(
    ("column", "value", "plain"),
    [pytest.param(*case[1:], id=case[0]) for case in VALUES if case[0] in ("numpy-float32", "enum", "bytes")],
)
def test_a_value_means_the_same_in_a_rule_body_and_a_requirement(column, value, plain):
    model = td.Model()
    item = model.Concept("Item", identify_by={"id": Integer})
    setattr(item, column, model.Property(f"{item} has {dict((n, t) for n, t, _s in _COLUMNS)[column]:{column}}"))
    item.hit = model.Property(f"{item} has {Boolean:hit}")
    position = [name for name, _t, _s in _COLUMNS].index(column) + 1
    model.define(*[item.new(id=row[0], **{column: row[position]}) for row in _ROWS if row[position] is not None])
    prop = getattr(item, column)
    model.where(prop == value).define(item.hit(True))
    with duckdb.connect() as oracle:
        oracle.execute(f"CREATE TABLE item (id BIGINT, {column} {_COLUMNS[position - 1][2]})")
        oracle.executemany("INSERT INTO item VALUES (?, ?)", [[row[0], row[position]] for row in _ROWS])
        expected = _oracle_ids(oracle, f"{column} = ?", [plain])
    assert expected, "the table holds no row with the value: the case would prove nothing"
    assert _ids(model.where(item.hit == True).select(item.id).to_df()) == expected  # noqa: E712
    model.require(prop != value, name="never_the_value")
    with pytest.raises(ValueError, match="never_the_value"):
        model.where(item).select(item.id).to_df()


# (case id, expression over Item, the same question in SQL with the interval bound)
_INTERVALS = [
    ("date-plus-days", lambda I: I.d + dt.timedelta(days=1) == dt.date(2024, 1, 2), "d + ? = DATE '2024-01-02'",
     dt.timedelta(days=1)),
    ("timestamp-minus-hours", lambda I: I.t - dt.timedelta(hours=12) == dt.datetime(2024, 1, 1),
     "t - ? = TIMESTAMP '2024-01-01'", dt.timedelta(hours=12)),
    ("timestamp-plus-negative-mixed", lambda I: I.t + dt.timedelta(days=-1, seconds=1, microseconds=5)
     > dt.datetime(2023, 12, 31, 12, 0, 1, 5), "t + ? > TIMESTAMP '2023-12-31 12:00:01.000005'",
     dt.timedelta(days=-1, seconds=1, microseconds=5)),
]


@pytest.mark.parametrize(("build", "sql", "interval"), [pytest.param(*case[1:], id=case[0]) for case in _INTERVALS])
def test_a_timedelta_is_an_interval(world, build, sql, interval):
    model, item, oracle = world
    expected = _oracle_ids(oracle, sql, [interval])
    assert expected
    assert _ids(model.where(build(item)).select(item.id).to_df()) == expected


@pytest.mark.parametrize("missing", [None, pd.NA, pd.NaT, np.datetime64("NaT")], ids=repr)
def test_a_missing_marker_is_no_value(world, missing):
    model, item, _oracle = world
    # As a parameter's value it is bound as NULL: no comparison with it holds.
    for prop in (item.s, item.t, item.f):
        assert _ids(model.where(prop != Parameter("v")).select(item.id).to_df(params={"v": missing})) == []
    # As a constant it is refused, as None is, instead of being compared as the text "<NA>" or "NaT".
    with pytest.raises(ValueError, match=r"\.s != .* compares with no value"):
        model.where(item.s != missing).select(item.id).to_df()
    # In an exclusion list it would make NOT IN match no row (DuckDB: `s NOT IN (NULL, 'red')`): refused.
    with pytest.raises(ValueError, match="list containing None"):
        item.s.not_in([missing, "red"])
    with pytest.raises(ValueError, match="list contains None"):
        td.not_(item.s.isin(["red", missing]))


@pytest.mark.parametrize(
    ("ask", "road"),
    [
        pytest.param(lambda m, I: m.where(I.s == {"a": 1}).select(I.id).to_df(), "a constant", id="constant"),
        pytest.param(lambda m, I: m.where(I.s.isin([{"a": 1}])).select(I.id).to_df(), "a constant", id="list"),
        pytest.param(lambda m, I: m.where(I).select(I.id, I.s + {"a": 1}).to_df(), "a constant", id="select"),
        pytest.param(lambda m, I: m.where(I.f == np.array([0.5, 2.5])).select(I.id).to_df(), "a constant",
                     id="numpy-array"),
        pytest.param(lambda m, I: m.where(I.s == Parameter("v")).select(I.id).to_df(params={"v": {"a": 1}}),
                     "the value of the query parameter 'v'", id="parameter"),
        pytest.param(lambda m, I: m.where(I.s == Parameter("v")).select(I.id).to_df(params={"v": object()}),
                     "the value of the query parameter 'v'", id="parameter-object"),
    ],
)
def test_a_value_that_is_no_sql_value_is_refused_with_its_road(world, ask, road):
    model, item, _oracle = world
    with pytest.raises(TypeError, match=r"cannot be used as " + road):
        ask(model, item)


def test_a_rule_over_a_value_that_is_no_sql_value_is_refused_not_left_out():
    model = td.Model()
    item = model.Concept("Item", identify_by={"id": Integer})
    item.s = model.Property(f"{item} has {String:s}")
    item.hit = model.Property(f"{item} has {Boolean:hit}")
    model.define(item.new(id=1, s="a"))
    model.where(item.s == {"a": 1}).define(item.hit(True))
    with pytest.raises(Exception, match=r"\{'a': 1\} \(dict\) cannot be used as a constant"):
        model.where(item).select(item.id, item.hit).to_df()


@pytest.mark.parametrize(("name", "cap"), [("red", 2), (TextColour.RED, np.int64(2)), (np.str_("red"), Level.TWO)],
                         ids=["plain", "enum-and-numpy", "numpy-text-and-int-enum"])
def test_a_grouped_requirement_reads_its_constants_as_plain_values(name, cap):
    # Department "red" has two employees, "blue" one: "more than `cap` - 1 employees only outside red" fails.
    model = td.Model()
    dept = model.Concept("Dept", identify_by={"id": Integer})
    dept.name = model.Property(f"{dept} has {String:name}")
    emp = model.Concept("Emp", identify_by={"id": Integer})
    emp.dept = model.Property(f"{emp} works in {dept:dept}")
    model.define(dept.new(id=1, name="red"), dept.new(id=2, name="blue"))
    model.define(*[emp.new(id=k, dept=dept.lookup(id=d)) for k, d in ((1, 1), (2, 1), (3, 2))])
    e, d = emp.ref(), dept.ref()
    model.require((agg.count(e).per(d) < cap) | (d.name != name), name="small_or_not_red").where(e.dept == d)
    with pytest.raises(ValueError, match="small_or_not_red"):
        model.where(emp).select(emp.id).to_df()


def test_graph_algorithm_options_take_numpy_and_enum_values():
    import networkx as nx

    from tolvin_duckdb.reasoners.graph.graph import Graph

    class Rounds(enum.IntEnum):
        MANY = 1000

    model = td.Model()
    graph = Graph(model, directed=True, weighted=False)
    node, edge = graph._node_concept, graph._edge_concept
    edges = (("a", "b"), ("b", "c"), ("c", "a"), ("c", "d"))
    model.define(*[node.new(id=k) for k in "abcd"])
    model.define(*[edge.new(src=node.lookup(id=s), dst=node.lookup(id=t)) for s, t in edges])
    n, score = node.ref(), Float.ref()
    ranks = graph.pagerank(np.float64(0.85), np.float64(1e-10), Rounds.MANY, diagnostic_info=np.bool_(False))
    got = dict(model.where(ranks(n, score)).select(n.id, score).to_df().itertuples(index=False, name=None))
    expected = nx.pagerank(nx.DiGraph(edges), alpha=0.85, tol=1e-12, max_iter=1000)
    assert got == pytest.approx(expected, abs=1e-8)


# (case id, property, value as the caller writes it, the plain value DuckDB is given)
_FACT_VALUES = [
    ("enum", "s", Colour.RED, "red"),
    ("text-enum", "s", TextColour.RED, "red"),
    ("int-enum", "i", Level.TWO, 2),
    ("bytes", "s", b"it's", b"it's"),
    ("numpy-float32", "f", np.float32(0.1), _F32),
    ("decimal-exponent", "i", decimal.Decimal("1E+2"), 100),
]


def _fact_model():
    model = td.Model()
    item = model.Concept("Item", identify_by={"id": Integer})
    for name, type_, _sql in _COLUMNS[:3]:
        setattr(item, name, model.Property(f"{item} has {type_:{name}}"))
    return model, item


@pytest.mark.parametrize("road", ["new", "lookup"])
def test_a_fact_stores_the_plain_value(road):
    model, item = _fact_model()
    if road == "new":
        model.define(*[item.new(id=k, **{name: value}) for k, (_c, name, value, _p) in enumerate(_FACT_VALUES)])
    else:
        model.define(*[item.new(id=k) for k in range(len(_FACT_VALUES))])
        model.define(*[getattr(item, name)(item.lookup(id=k), value) for k, (_c, name, value, _p) in enumerate(_FACT_VALUES)])
    with duckdb.connect() as oracle:
        oracle.execute("CREATE TABLE item (id BIGINT, f DOUBLE, i BIGINT, s VARCHAR)")
        for k, (_c, name, _v, plain) in enumerate(_FACT_VALUES):
            oracle.execute(f"INSERT INTO item (id, {name}) VALUES (?, ?)", [k, plain])
        expected = oracle.execute("SELECT id, f, i, s FROM item ORDER BY id").fetchall()
    assert model.con.execute("SELECT id, f, i, s FROM item ORDER BY id").fetchall() == expected


def test_an_enum_member_is_its_value_as_a_key():
    class Key(enum.Enum):
        TWO = 2

    model, item = _fact_model()
    model.define(item.new(id=Key.TWO, s="a"))
    assert model.con.execute("SELECT id, s FROM item").fetchall() == [(2, "a")]
    assert model.where(item == item.lookup(id=Key.TWO)).select(item.s).to_df()["s"].tolist() == ["a"]


@pytest.mark.parametrize("road", ["new", "lookup"])
def test_a_fact_whose_value_is_no_sql_value_is_refused_not_dropped(road):
    model, item = _fact_model()
    model.define(item.new(id=1))
    with pytest.raises(TypeError, match=r"\{'a': 1\} \(dict\) cannot be used as the value of a fact"):
        if road == "new":
            model.define(item.new(id=2, s={"a": 1}))
        else:
            model.define(item.s(item.lookup(id=1), {"a": 1}))
        model.where(item).select(item.id, item.s).to_df()


class Who(str, enum.Enum):
    ANN = "ann"


def _people():
    """ann knows bob, bob knows cy."""
    model = td.Model()
    person = model.Concept("Person", identify_by={"id": String})
    person.knows = model.Relationship(f"{person} knows {person}")
    model.define(*[person.new(id=k) for k in ("ann", "bob", "cy")])
    model.define(*[person.knows(person.lookup(id=a), person.lookup(id=b)) for a, b in (("ann", "bob"), ("bob", "cy"))])
    return model, person


def test_a_path_query_starts_from_the_node_an_enum_member_names():
    model, person = _people()
    end = person.ref()
    walks = model.rpq([Who.ANN], person.knows.plus(), end=end, selector="REACHABLE").paths()
    got = sorted(model.select(walks.src, end.id).to_df().itertuples(index=False, name=None))
    assert got == [("ann", "bob"), ("ann", "cy")]


@pytest.mark.parametrize(
    "state",
    [
        pytest.param(lambda m, I: m.where(I.s == Parameter("v")).define(I.hit(True)), id="rule-body"),
        pytest.param(lambda m, I: m.where(I.s == "a").define(I.hit(Parameter("v"))), id="rule-head"),
        pytest.param(lambda m, I: m.require(I.s != Parameter("v"), name="r"), id="requirement"),
        pytest.param(lambda m, I: m.require(agg.count(I).per(I.s) < 2, name="r").where(I.s == Parameter("v")),
                     id="requirement-scope"),
    ],
)
def test_a_parameter_in_a_rule_or_requirement_is_refused(state):
    # Neither is evaluated with a query's parameter values: the mark would be compared as text instead.
    model = td.Model()
    item = model.Concept("Item", identify_by={"id": Integer})
    item.s = model.Property(f"{item} has {String:s}")
    item.hit = model.Property(f"{item} has {Boolean:hit}")
    model.define(item.new(id=1, s="a"))
    with pytest.raises(ValueError, match="cannot hold a Parameter"):
        state(model, item)


def test_a_recursive_rule_asked_about_an_enum_named_entity_finds_its_facts():
    # The query's bound identity narrows the rule's evaluation: it must be the member's value.
    model, person = _people()
    person.reaches = model.Relationship(f"{person} reaches {person}")
    x, y, z = person.ref(), person.ref(), person.ref()
    model.where(x.knows(y)).define(x.reaches(y))
    model.where(x.reaches(y), y.knows(z)).define(x.reaches(z))
    a, b = person.ref(), person.ref()
    got = model.where(a.reaches(b), a.id == Who.ANN).select(a.id, b.id).to_df().itertuples(index=False, name=None)
    assert sorted(got) == [("ann", "bob"), ("ann", "cy")]


def test_a_frame_of_decimals_with_exponents_or_enum_members_loads_their_values():
    model, item = _fact_model()
    item.n = model.Property(f"{item} has {Number.size(18, 4):n}")
    numbers = [decimal.Decimal("1E+2"), decimal.Decimal("2.5E+3"), decimal.Decimal("7"), None]
    names = [Colour.RED, None, TextColour.RED, "b"]
    frame = model.data(pd.DataFrame({"id": range(4), "v": numbers, "w": names}, dtype=object))
    model.define(item.new(id=frame.id, n=frame.v, i=frame.v, s=frame.w))
    got = model.con.execute("SELECT id, n, i, s FROM item ORDER BY id").fetchall()
    d = decimal.Decimal
    assert got == [(0, d("100"), 100, "red"), (1, d("2500"), 2500, None), (2, d("7"), 7, "red"), (3, None, None, "b")]
