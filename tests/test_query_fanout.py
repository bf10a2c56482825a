"""A set operation used as a filter: one copy of the query per member, recombined."""
from __future__ import annotations

import duckdb
import pytest

from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.query import Query, _build_union_filter_recombination
from tolvin_duckdb.types import Integer
from tolvin_duckdb.union_query import UnionQuery

NESTED = "is itself another set operation"
SHAPE = r"combined with an aggregate projection is only supported for a single count\(\)/sum\(\)"


@pytest.fixture
def union_sql(monkeypatch):
    """Gives every set operation the SQL text the test sets: the model here has no engine."""
    holder = {"sql": None}
    monkeypatch.setattr(UnionQuery, "to_sql", lambda self: holder["sql"])
    return holder


class SqlModel:
    """A model over a plain DuckDB connection, with the JSON fetch of the real one."""

    def __init__(self):
        self.ref_counter = 0
        self.con = duckdb.connect()
        self._marlo_database_key = "fanout"

    def exec_sql(self, sql, raise_on_error=False):
        wrapped = (
            "SELECT COALESCE(to_json(list(__exec_sql_row ORDER BY __exec_sql_rownum)), '[]') FROM "
            "(SELECT sub AS __exec_sql_row, row_number() OVER () AS __exec_sql_rownum FROM ("
            + sql + ") sub) __exec_sql_numbered"
        )
        return self.con.execute(wrapped).fetchone()[0]


@pytest.fixture
def model():
    return SqlModel()


@pytest.fixture
def x():
    return Integer.ref("x")


def test_without_a_set_operation_filter_there_is_nothing_to_do(model, x):
    assert _build_union_filter_recombination(Query(model, [x > 0])) is None


def test_each_copy_takes_the_outer_filters_then_its_members(model, x):
    a, b, ma, mb = x > 0, x < 9, x == 1, x == 2
    qa, qb, bare = Query(model, [ma]), Query(model, [mb]), Query(model)
    outer = Query(model, [a, UnionQuery([qa, qb, bare], "INTERSECT"), b]).select(x)
    recombined = _build_union_filter_recombination(outer)
    assert recombined.set_op == "INTERSECT"
    first, second, third = recombined.queries
    assert first.filters[2] is ma and second.filters[2] is mb and len(third.filters) == 2
    for copy in recombined.queries:
        assert copy is not outer and len(copy.projections) == 1
        assert [f.op for f in copy.filters[:2]] == [">", "<"]
    assert len(outer.filters) == 3


def test_only_the_first_set_operation_filter_fans_out(model, x):
    first = UnionQuery([Query(model, [x == 1]), Query(model, [x == 2])])
    second = UnionQuery([Query(model, [x == 3])])
    recombined = _build_union_filter_recombination(Query(model, [first, second]))
    assert len(recombined.queries) == 2
    for copy in recombined.queries:
        assert type(copy.filters[0]).__name__ == "UnionQuery" and len(copy.filters) == 2


def test_nested_set_operation_member_is_refused_by_both_roads(model, x):
    nested = UnionQuery([Query(model, [x == 1]), UnionQuery([Query(model, [x == 2])], "EXCEPT")])
    query = Query(model, [nested]).select(x)
    for run in (query.to_df, query.to_sql):
        with pytest.raises(NotImplementedError, match=NESTED):
            run()


def test_plain_projections_run_the_recombined_set_operation(model, x, monkeypatch):
    ran = []
    monkeypatch.setattr(UnionQuery, "to_df", lambda self, params=None: ran.append((self, params)))
    query = Query(model, [UnionQuery([Query(model, [x == 1])], "UNION ALL")]).select(x)
    query.to_df({"p": 1})
    ((recombined, params),) = ran
    assert recombined.set_op == "UNION ALL" and params == {"p": 1}
    assert [len(copy.filters) for copy in recombined.queries] == [1]


@pytest.mark.parametrize(
    "projection",
    [
        lambda x: AggregateExpression("AVG", x),
        lambda x: AggregateExpression("COUNT", x) + 1,
        lambda x: AggregateExpression("SUM", Integer.ref("y")).per(x).alias("s"),
    ],
    ids=["average", "inside arithmetic", "aliased"],
)
def test_other_aggregate_shapes_are_refused(model, x, projection):
    query = Query(model, [UnionQuery([Query(model, [x == 1])])]).select(projection(x))
    with pytest.raises(NotImplementedError, match=SHAPE):
        query.to_df()


def _sum_per(model, value, group):
    aggregate = AggregateExpression("SUM", value)
    aggregate._over = [group]
    return aggregate


@pytest.mark.parametrize("params", [None, {}])
def test_count_and_sum_are_taken_over_the_combined_rows(model, params, union_sql):
    value, group = Integer.ref("v"), Integer.ref("g")
    members = [Query(model, [value > 0]), Query(model, [value < 0])]
    union_sql["sql"] = "SELECT * FROM (VALUES (1, 10), (1, 5), (2, 7)) t(g, v)"

    count = Query(model, [UnionQuery(members)]).select(AggregateExpression("COUNT", value))
    assert count.to_df(params)["count_val"].tolist() == [3]

    summed = Query(model, [UnionQuery(members)]).select(_sum_per(model, value, group))
    frame = summed.to_df(params).sort_values("g").reset_index(drop=True)
    assert frame.to_dict(orient="list") == {"g": [1, 2], "v": [15, 7]}

    union_sql["sql"] = "SELECT * FROM (VALUES (1, 10)) t(g, v) WHERE false"
    assert count.to_df(params)["count_val"].tolist() == [0]
    assert len(summed.to_df(params)) == 0


def test_members_project_the_flat_variables(model, union_sql):
    value, group = Integer.ref("v"), Integer.ref("g")
    union_sql["sql"] = "SELECT 1 AS g, 2 AS v"
    union = UnionQuery([Query(model, [value > 0]), Query(model, [value < 0])])
    query = Query(model, [union]).select(_sum_per(model, value, group))
    recombined = _build_union_filter_recombination(query)
    query._to_df_union_filter_recombination(recombined, None)
    assert [[p.var_name for p in m.projections] for m in recombined.queries] == [["g", "v"]] * 2


def test_variable_names_cannot_inject_sql(model, union_sql):
    model.con.execute("CREATE TABLE t (a INTEGER)")
    hostile = 'x) AS x FROM (SELECT 1) s; DROP TABLE t; --'
    value = Integer.ref(hostile)
    union_sql["sql"] = 'SELECT 4 AS "' + hostile.replace('"', '""') + '"'
    union = UnionQuery([Query(model, [value > 0])])
    frame = Query(model, [union]).select(AggregateExpression("SUM", value)).to_df()
    assert frame.to_dict(orient="list") == {hostile: [4]}
    assert model.con.execute("SELECT count(*) FROM t").fetchone() == (0,)


def _employees_sharing_a_name():
    """Employees 1, 2 and 4 are all "ann"; the older ones are 1 and 3, those in Oslo 2 and 3."""
    import tolvin_duckdb
    from tolvin_duckdb.types import String

    m = tolvin_duckdb.Model()
    Emp = m.Concept("Emp", identify_by={"id": Integer})
    Emp.name = m.Property(f"{Emp} has {String:name}")
    Emp.age = m.Property(f"{Emp} has {Integer:age}")
    Emp.city = m.Property(f"{Emp} lives in {String:city}")
    m.con.execute(
        "INSERT INTO emp (id, name, age, city) VALUES (1, 'ann', 60, 'Lyon'), (2, 'ann', 20, 'Oslo'), "
        "(3, 'bob', 70, 'Oslo'), (4, 'ann', 30, 'Pune')"
    )
    older, in_oslo = m.where(Emp.age > 50).select(Emp.id), m.where(Emp.city == "Oslo").select(Emp.id)
    return m, Emp, older, in_oslo


def test_rows_that_share_their_projected_values_stay_apart():
    from tolvin_duckdb import distinct, except_, intersect, union

    m, Emp, older, in_oslo = _employees_sharing_a_name()
    either = m.where(union(older, in_oslo)).select(Emp.name)
    only_older = m.where(except_(older, in_oslo)).select(Emp.name)
    # Employees 1, 2 and 3; then employee 1 alone (3 lives in Oslo); with parameter values too.
    assert sorted(either.to_df()["name"]) == ["ann", "ann", "bob"]
    assert sorted(only_older.to_df()["name"]) == ["ann"]
    assert list(only_older.to_df().columns) == ["name"]
    from tolvin_duckdb.parameter import Parameter

    older_than = m.where(Emp.age > Parameter("t")).select(Emp.id)
    both = m.where(intersect(older_than, in_oslo)).select(Emp.name)
    assert sorted(both.to_df(params={"t": 50})["name"]) == ["bob"]
    # distinct() asks for the values themselves.
    assert sorted(m.where(union(older, in_oslo)).select(distinct(Emp.name)).to_df()["name"]) == ["ann", "bob"]


def test_the_sql_text_keeps_rows_that_share_their_projected_values_apart():
    from tolvin_duckdb import concat, except_, intersect, union

    m, Emp, older, in_oslo = _employees_sharing_a_name()
    for combine, names in (
        (union, ["ann", "ann", "bob"]),
        (intersect, ["bob"]),
        (except_, ["ann"]),
        (concat, ["ann", "ann", "bob", "bob"]),
    ):
        query = m.where(combine(older, in_oslo)).select(Emp.name)
        result = m.con.execute(query.to_sql())
        assert [c[0] for c in result.description] == ["name"], combine.__name__
        assert sorted(r[0] for r in result.fetchall()) == names, combine.__name__
        assert sorted(query.to_df()["name"]) == names, combine.__name__
