"""Queries run end to end through the real engine on a small model.

Skipped while the loaded engine cannot compile a query yet.
"""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.compiler import catalog_sync
from tolvin_duckdb.parameter import Parameter
from tolvin_duckdb.types import Integer, String


def _build_model():
    model = tolvin_duckdb.Model()
    City = model.Concept("City", identify_by={"code": String})
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.lives_in = model.Property(f"{Person} lives in {City}")
    Person.knows = model.Relationship(f"{Person} knows {Person}")
    model.con.execute("INSERT INTO city VALUES ('A'), ('B')")
    model.con.execute(
        "INSERT INTO person (id, age, lives_in_id) VALUES (1, 30, 'A'), (2, 40, 'B'), (3, 50, 'A')"
    )
    return model, Person, City


@pytest.fixture
def people():
    model, Person, City = _build_model()
    probe = model.where(Person.age > 0).select(Person.id)
    try:
        probe.to_df()
    except Exception as exc:  # the engine or a compile module is not there yet
        if "no AST compiler" in str(exc) or isinstance(exc, (NotImplementedError, ImportError)):
            pytest.skip("engine cannot compile queries yet: " + str(exc).splitlines()[0])
        raise
    return model, Person, City


def _statements(model, monkeypatch):
    seen: list = []
    original = model.con.execute

    def spy(sql, *args, **kwargs):
        seen.append(sql)
        return original(sql, *args, **kwargs)

    monkeypatch.setattr(model.con, "execute", spy)
    return seen


def test_to_df_to_dict_inspect_and_to_sql(people, capsys):
    model, Person, City = people
    query = model.where(Person.age > 35).select(Person.id, Person.age)
    frame = query.to_df().sort_values("id")
    assert frame.values.tolist() == [[2, 40], [3, 50]]
    assert sorted(query.to_dict(), key=lambda r: r["id"]) == [
        {"id": 2, "age": 40},
        {"id": 3, "age": 50},
    ]
    assert query.inspect() is query
    assert "40" in capsys.readouterr().out
    sql = query.to_sql()
    assert sql.lstrip().upper().startswith(("SELECT", "WITH"))
    assert "marlo_query_" not in sql


def test_relationship_and_foreign_key_navigation(people):
    model, Person, City = people
    frame = model.where(Person.lives_in == City, City.code == "A").select(Person.id).to_df()
    assert sorted(frame["id"].tolist()) == [1, 3]

    model.con.execute("INSERT INTO rel_person_knows_person VALUES (1, 2), (3, 2), (2, 3)")
    friend = Person.ref()
    frame = model.where(Person.knows(friend), friend.id == 2).select(Person.id).to_df()
    assert sorted(frame["id"].tolist()) == [1, 3]


def test_parameters_bind_through_params(people):
    # The compile road turns parameter markers into $name in its SQL post-processing.
    model, Person, _ = people
    query = model.where(Person.age > Parameter("min_age")).select(Person.id)
    with pytest.raises(ValueError, match="no 'params' dict"):
        query.to_df()
    assert sorted(query.to_df({"min_age": 35})["id"].tolist()) == [2, 3]
    assert sorted(query.to_df({"min_age": 45})["id"].tolist()) == [3]


def test_internal_columns_are_dropped(people):
    model, Person, _ = people
    frame = model.where(Person.age > 35).select(Person.id, Person.age.alias("__hidden")).to_df()
    assert list(frame.columns) == ["id"]
    # the parameter road drops them too
    query = model.where(Person.age > Parameter("a")).select(Person.id, Person.age.alias("__hidden"))
    assert list(query.to_df({"a": 35}).columns) == ["id"]


def test_plan_cache_hits_and_misses(people, monkeypatch):
    model, Person, _ = people
    seen = _statements(model, monkeypatch)

    def run():
        seen.clear()
        model.where(Person.age > 35).select(Person.id).to_df()
        return [s for s in seen if "marlo_last_compile_was_contradiction" in s]

    assert run() != []  # first run compiles
    assert run() == []  # a rebuilt, equal query is a hit
    model.Concept("Pet", identify_by={"id": Integer})
    assert run() != []  # a schema change empties the cache
    assert run() == []
    catalog_sync.invalidate_sync_epoch()  # what another model's catalog clear does
    assert run() != []


def test_case_chain_gives_value_where_condition_holds_else_fallback(people):
    model, Person, _ = people
    chain = model.where(Person.age > 35).select(Person.age) | 0
    frame = model.select(Person.id, chain.alias("v")).to_df().sort_values("id")
    assert frame["v"].tolist() == [0, 40, 50]


def test_ranking_functions_each_give_their_own_ranks(people):
    aggregates = pytest.importorskip("tolvin_duckdb.std.aggregates")
    model, Person, _ = people
    model.con.execute("INSERT INTO person (id, age) VALUES (4, 40)")
    expected = {
        "rank": [1, 2, 2, 4],
        "dense_rank": [1, 2, 2, 3],
        "row_number": [1, 2, 3, 4],
    }
    for func, ranks in expected.items():
        node = getattr(aggregates, func)(Person.age)
        frame = model.select(Person.id, node.alias("r")).to_df()
        assert sorted(frame["r"].tolist()) == ranks, func


def test_quote_in_a_callers_alias_cannot_break_out_of_the_query_statement(people):
    model, Person, _ = people
    model.con.execute("CREATE TABLE x (a INTEGER)")
    hostile = Person.ref('p"; DROP TABLE x; --')
    frame = model.where(hostile.age > 35).select(hostile.id).to_df()
    assert sorted(frame["id"].tolist()) == [2, 3]
    assert model.con.execute("SELECT count(*) FROM x").fetchone() == (0,)


def _staff_and_projects():
    from tolvin_duckdb.types import Float

    model = tolvin_duckdb.Model()
    Dept = model.Concept("Dept", identify_by={"id": Integer})
    Dept.code = model.Property(f"{Dept} has {String:code}")
    Emp = model.Concept("Emp", identify_by={"id": Integer})
    Emp.sal = model.Property(f"{Emp} has {Float:sal}")
    Emp.dept = model.Property(f"{Emp} works in {Dept}")
    Proj = model.Concept("Proj", identify_by={"id": Integer})
    Proj.budget = model.Property(f"{Proj} has {Float:budget}")
    model.con.execute("INSERT INTO dept (id, code) VALUES (1, 'A'), (2, 'B')")
    model.con.execute("INSERT INTO emp (id, sal, dept_id) VALUES (1, 10, 1), (2, 20, 1), (3, 40, 2)")
    model.con.execute("INSERT INTO proj (id, budget) VALUES (1, 10), (2, 20)")
    return model, Emp, Proj, Dept


def test_aggregates_over_unrelated_concepts_are_each_over_their_own_rows():
    from tolvin_duckdb.std.aggregates import count, max, sum

    model, Emp, Proj, Dept = _staff_and_projects()
    # 3 employees and budgets 10 and 20: a cross join would give 3 and 90.0.
    frame = model.where().select(count(Emp.ref()), sum(Proj.ref().budget)).to_df()
    assert frame.values.tolist() == [[3, 30.0]]
    both = model.where().select(count(Emp), sum(Emp.sal), count(Proj), max(Proj.budget)).to_df()
    assert both.values.tolist() == [[3, 70.0, 2, 20.0]]
    # With no project at all, the employees are still counted.
    model.con.execute("DELETE FROM proj")
    assert model.where().select(count(Emp), count(Proj)).to_df().values.tolist() == [[3, 0]]


def test_grouping_by_a_reference_valued_property_groups_by_what_it_reaches():
    from tolvin_duckdb.std.aggregates import median

    model, Emp, _, Dept = _staff_and_projects()
    e = Emp.ref()
    traversed = model.where(e).select(e.dept.code, median(e.sal).per(e.dept)).to_df()
    assert sorted(traversed.values.tolist()) == [["A", 15.0], ["B", 40.0]]
    d, e2 = Dept.ref(), Emp.ref()
    explicit = model.where(e2.dept == d).select(d.code, median(e2.sal).per(d)).to_df()
    assert sorted(explicit.values.tolist()) == sorted(traversed.values.tolist())


def test_values_computed_from_the_grouped_variable_stand_beside_its_total():
    from tolvin_duckdb.expression import AliasedExpression
    from tolvin_duckdb.std.aggregates import sum
    from tolvin_duckdb.types import Float

    model, Emp, _, Dept = _staff_and_projects()
    Dept.cap = model.Property(f"{Dept} has {Float:cap}")
    model.con.execute("UPDATE dept SET cap = 10 * id * id")
    model.con.execute("INSERT INTO emp (id, sal, dept_id) VALUES (4, 5, 1)")
    # Department 1: 35 against 2 * 10, department 2: 40 against 2 * 40.
    expected = sorted(model.con.execute(
        "SELECT d.cap * 2 + 1, sum(e.sal), sum(e.sal) <= d.cap * 2 FROM emp e JOIN dept d ON e.dept_id = d.id "
        "GROUP BY d.id, d.cap"
    ).fetchall())
    assert [row[2] for row in expected] == [False, True]

    def question(where, group, total):
        return model.where(*where).select(
            AliasedExpression(group.cap * 2 + 1, "k"), AliasedExpression(total, "t"),
            AliasedExpression(total <= group.cap * 2, "within"),
        )

    d, e = Dept.ref(), Emp.ref()
    questions = {
        "scoped": question([e.dept == d], d, sum(e.sal).per(d)),
        "aggregate-where": question([d], d, sum(e.sal).per(d).where(e.dept == d)),
        "traversed": question([e], e.dept, sum(e.sal).per(e.dept)),
    }
    for label, asked in questions.items():
        assert sorted(map(tuple, asked.to_df().values.tolist())) == expected, label


def test_float_literals_in_a_query_are_the_doubles_written():
    # Doubles that need all 17 digits, and a negative zero: the filter finds the row holding the
    # same double (stored through a bound parameter), and a selected literal keeps its sign.
    from tolvin_duckdb.types import Float

    model = tolvin_duckdb.Model()
    Reading = model.Concept("Reading", identify_by={"id": Integer})
    Reading.v = model.Property(f"{Reading} has {Float:v}")
    values = [0.09698132768381157, 0.9151140310617001, 0.0015832928596944663, 5e-324]
    for key, value in enumerate(values):
        model.con.execute("INSERT INTO reading (id, v) VALUES (?, ?)", [key, value])
    for key, value in enumerate(values):
        assert model.where(Reading.v == value).select(Reading.id).to_df()["id"].tolist() == [key]
    got = model.where(Reading.id == 0).select((Reading.v * -0.0).alias("z")).to_df()["z"][0]
    assert str(got) == "-0.0"


def test_a_text_constant_shaped_like_a_parameter_mark_is_refused_not_bound():
    # Such a constant used to be bound to the query's parameter: the filter below compared s with
    # the value of p and answered with item 2. Passed as a parameter's value, the text finds item 1.
    model = tolvin_duckdb.Model()
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.s = model.Property(f"{Item} has {String:s}")
    Item.t = model.Property(f"{Item} has {String:t}")
    model.define(Item.new(id=1, s="__MARLO_PARAM_p__", t="x"), Item.new(id=2, s="x", t="x"))
    for text in ("__MARLO_PARAM_p__", "a '__MARLO_PARAM_p__' b"):
        query = model.where(Item.s == text, Item.t == Parameter("p")).select(Item.id)
        with pytest.raises(ValueError, match="the mark of a query parameter"):
            query.to_df(params={"p": "x"})
    query = model.where(Item.s == Parameter("v"), Item.t == Parameter("p")).select(Item.id)
    assert query.to_df(params={"v": "__MARLO_PARAM_p__", "p": "x"})["id"].tolist() == [1]


def test_decimal_constants_of_rules_keep_every_digit():
    # Decimal('1E-10') was written as 1E-10, which DuckDB reads as a DOUBLE: the union of the two
    # rules' heads became DOUBLE and the 29-digit value lost its last ten digits.
    from decimal import Decimal

    from tolvin_duckdb.types import Number

    model = tolvin_duckdb.Model()
    Account = model.Concept("Account", identify_by={"id": Integer})
    Account.balance = model.Property(f"{Account} has {Number.size(38, 10):balance}")
    model.define(Account.new(id=1), Account.new(id=2))
    model.where(Account.id == 1).define(Account.balance(Decimal("1234567890123456789.0123456789")))
    model.where(Account.id == 2).define(Account.balance(Decimal("1E-10")))
    found = model.where(Account).select(Account.id).to_df()
    assert sorted(found["id"]) == [1, 2]
    assert model.con.execute("SELECT id, balance FROM account ORDER BY id").fetchall() == [
        (1, Decimal("1234567890123456789.0123456789")), (2, Decimal("0.0000000001"))
    ]


@pytest.mark.parametrize("side_by_side", [False, True], ids=["combined", "side_by_side"])
def test_two_sums_per_a_reference_keep_one_row_per_instance(side_by_side):
    from tolvin_duckdb.std.aggregates import sum as total
    from tolvin_duckdb.types import Float

    model = tolvin_duckdb.Model()
    node, arc = model.Concept("Node", identify_by={"nid": Integer}), model.Concept("Arc")
    model.Property(f"{node} has {Float:supply}")
    model.Property(f"{arc} from {node:src}")
    model.Property(f"{arc} to {node:dst}")
    model.Property(f"{arc} has {Float:flow}")
    # Nodes 1 and 2 share a supply; what leaves each minus what arrives differs.
    model.con.execute("INSERT INTO node VALUES (1, 5), (2, 5), (3, 0)")
    model.con.execute(
        "INSERT INTO arc (id, src_id, dst_id, flow) VALUES ('a', 1, 2, 1), ('b', 2, 3, 2), ('c', 3, 1, 4)")
    v, o, i = node.ref("v"), arc.ref("o"), arc.ref("i")
    leaving, arriving = total(o.flow).per(v).where(o.src == v), total(i.flow).per(v).where(i.dst == v)
    out_sql = "(SELECT sum(flow) FROM arc WHERE src_id = n.nid)"
    in_sql = "(SELECT sum(flow) FROM arc WHERE dst_id = n.nid)"
    if side_by_side:
        found = model.select(leaving, arriving, v.supply).to_df()
        expected = model.con.execute("SELECT " + out_sql + ", " + in_sql + ", n.supply FROM node n").fetchall()
    else:
        found = model.select(leaving - arriving, v.supply).to_df()
        expected = model.con.execute("SELECT " + out_sql + " - " + in_sql + ", n.supply FROM node n").fetchall()
    assert sorted(map(tuple, found.values.tolist())) == sorted(expected)
