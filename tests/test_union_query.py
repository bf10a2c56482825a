"""Set operations through the real engine: the rows a hand-written DuckDB statement gives."""
from __future__ import annotations

import importlib.util

import pytest

import tolvin_duckdb as td
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.parameter import Parameter
from tolvin_duckdb.query import Query
from tolvin_duckdb.types import Integer, String
from tolvin_duckdb.union_query import UnionColumnReference, UnionQuery

SELECT_REFUSAL = r"UnionQuery\.select\(\.\.\.\) \(calling \.select\(\) directly"


@pytest.fixture
def people():
    model = td.Model()
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.name = model.Property(f"{Person} has {String:name}")
    model.con.execute(
        "INSERT INTO person (id, age, name) VALUES "
        "(1, 30, 'ann'), (2, 40, 'bob'), (3, 50, 'cy'), (4, 40, 'dee'), (5, NULL, 'eve')"
    )
    return model, Person


def _rows(frame):
    return sorted(map(tuple, frame.astype(object).where(frame.notna(), None).values.tolist()), key=repr)


def _sql_rows(model, sql):
    return sorted(model.con.execute(sql).fetchall(), key=repr)


def _older(model, Person, bound):
    return model.where(Person.age > bound).select(Person.age.alias("a"))


def _younger(model, Person, bound):
    return model.where(Person.age < bound).select(Person.age.alias("a"))


@pytest.mark.parametrize(
    "combine, operator",
    [
        (td.union, "UNION"),
        (td.concat, "UNION ALL"),
        (td.intersect, "INTERSECT"),
        (td.except_, "EXCEPT"),
        (lambda *qs: qs[0].model.union(*qs), "UNION"),
        (lambda *qs: qs[0].model.intersect(*qs), "INTERSECT"),
        (lambda *qs: qs[0].model.except_(*qs), "EXCEPT"),
    ],
    ids=["union", "concat", "intersect", "except", "model.union", "model.intersect", "model.except_"],
)
def test_each_set_operation_gives_the_rows_of_duckdbs_own(people, combine, operator):
    model, Person = people
    combined = combine(_older(model, Person, 35), _younger(model, Person, 45))
    expected = _sql_rows(
        model,
        f"SELECT age FROM person WHERE age > 35 {operator} SELECT age FROM person WHERE age < 45",
    )
    assert _rows(combined.to_df()) == expected
    # to_sql is the very text to_df runs.
    assert _sql_rows(model, combined.to_sql()) == expected
    assert sorted((tuple(r.values()) for r in combined.to_dict()), key=repr) == expected


@pytest.mark.parametrize("combine, distinct", [(td.union, True), (td.concat, False), (td.intersect, True),
                                               (td.except_, True)], ids=["union", "concat", "intersect", "except"])
def test_one_member_keeps_the_operators_own_duplicate_rule(people, combine, distinct):
    # Ages 40 and 40: the set operators keep one, concat keeps both, a member on its own or not.
    model, Person = people
    combined = combine(_older(model, Person, 35))
    expected = _sql_rows(model, f"SELECT {'DISTINCT' if distinct else ''} age FROM person WHERE age > 35")
    assert _rows(combined.to_df()) == expected


def test_nested_set_operation_and_expression_members(people):
    model, Person = people
    nested = td.union(
        _older(model, Person, 45),
        td.except_(_older(model, Person, 0), _older(model, Person, 35)),
    )
    assert _rows(nested.to_df()) == [(30,), (50,)]

    x = Integer.ref("x")
    # A bare rule body is a query over its primitive variables.
    bodies = td.concat(Person.age(x), Person.age(x))
    assert _rows(bodies.to_df()) == sorted([(30,), (40,), (50,), (40,)] * 2, key=repr)


def test_parameters_reach_the_statement(people):
    model, Person = people
    union = td.union(
        model.where(Person.age > Parameter("lo")).select(Person.age.alias("a")),
        _younger(model, Person, 35),
    )
    assert "$lo" in union.to_sql()
    assert _rows(union.to_df({"lo": 45})) == [(30,), (50,)]
    assert _rows(union.to_df({"lo": 0})) == [(30,), (40,), (50,)]


def test_union_columns_are_selected_filtered_and_counted_by_another_query(people):
    model, Person = people
    union = td.union(
        model.where(Person.age > 35).select(Person.name.alias("n"), Person.age.alias("a")),
        model.where(Person.age < 45).select(Person.name.alias("n"), Person.age.alias("a")),
    )
    both = "SELECT name, age FROM person WHERE age > 35 UNION SELECT name, age FROM person WHERE age < 45"

    projected = model.select(union[1].alias("age"), union[0].alias("name"))
    assert _rows(projected.to_df()) == _sql_rows(model, f"SELECT age, name FROM ({both})")

    filtered = model.where(union[1] > 35).select(union[0].alias("name"))
    assert _rows(filtered.to_df()) == _sql_rows(model, f"SELECT name FROM ({both}) WHERE age > 35")

    counted = model.select(AggregateExpression("count", union[0]).alias("c"))
    assert counted.to_df()["c"].tolist() == [4]


def test_set_operation_as_a_filter_runs_once_per_member(people):
    model, Person = people
    query = model.where(
        td.union(model.where(Person.age > 45), model.where(Person.age < 35))
    ).select(Person.name)
    assert _rows(query.to_df()) == [("ann",), ("cy",)]


# --- the union as a concept ----------------------------------------------------------


def _pair(model, Person, first_alias="n"):
    def member(condition):
        return model.where(condition).select(Person.name.alias(first_alias), Person.age.alias("a"))

    return member(Person.age > 35), member(Person.age < 45)


@pytest.mark.parametrize("combine", [td.union, td.concat], ids=["union", "concat"])
def test_concept_of_a_union_is_queryable_through_its_cte(people, combine):
    model, Person = people
    union = combine(*_pair(model, Person))
    concept = union.to_concept()
    # A concat alias carries a blank, which a concept name may not.
    assert " " not in concept._concept_name and union.alias == concept._concept_name
    assert list(concept.properties) == ["n", "a"]
    assert union.to_concept() is concept

    row = concept.ref()
    query = model.where(row.a > 35).select(row.n)
    query._graph_ctes = {union.alias: union.to_sql()}
    operator = "UNION" if combine is td.union else "UNION ALL"
    assert _rows(query.to_df()) == _sql_rows(
        model,
        f"SELECT name FROM (SELECT name, age FROM person WHERE age > 35 {operator} "
        "SELECT name, age FROM person WHERE age < 45) WHERE age > 35",
    )


def test_unaliased_columns_are_named_by_position(people):
    model, Person = people
    union = td.union(model.where(Person.age > 0).select(Person.name.alias("n"), Person.age))
    assert list(union.to_concept().properties) == ["n", "col_1"]


def test_same_shaped_unions_share_one_concept(people):
    model, Person = people
    first = td.union(*_pair(model, Person))
    concept = first.to_concept()
    second = td.union(*_pair(model, Person))
    assert second.alias != first.alias
    assert second.to_concept() is concept and second.alias == first.alias


@pytest.mark.parametrize("occupant", ["other columns", "ordinary concept"])
def test_a_claimed_name_held_by_an_unfit_concept_is_not_adopted(people, occupant):
    model, Person = people
    first = td.union(*_pair(model, Person))
    claimed = first.to_concept()
    if occupant == "ordinary concept":
        claimed._is_cte_backed = False
    else:
        claimed.properties["extra"] = claimed.properties["a"]
    second = td.union(*_pair(model, Person))
    own_alias = second.alias
    concept = second.to_concept()
    assert concept is not claimed and concept._concept_name == own_alias


@pytest.mark.parametrize("dirty", [False, True])
def test_to_concept_leaves_the_schema_flag_as_it_found_it(people, dirty):
    model, Person = people
    model.select(Person.name).to_df()  # settles the catalog
    model._schema_dirty = dirty
    td.union(*_pair(model, Person)).to_concept()
    assert model._schema_dirty is dirty


# --- the union object ----------------------------------------------------------------


def test_select_is_refused_with_or_without_arguments(people):
    model, Person = people
    union = td.union(_older(model, Person, 0))
    for args in ((), (union[0],)):
        with pytest.raises(ValueError, match=SELECT_REFUSAL):
            union.select(*args)


def test_column_references_hash_and_deduplicate_by_union_and_position(people):
    model, Person = people
    member = _older(model, Person, 0)
    union, twin = td.union(member), td.union(member)
    a, b = union[0], union[0]
    assert a is not b and hash(a) == hash(b) and a._dedup_key() == b._dedup_key()
    assert a._dedup_key() != twin[0]._dedup_key()
    assert isinstance(union[5], UnionColumnReference) and union[5].idx == 5
    assert str(union[1]) == f"UnionCol({union.alias}, 1)"


def test_aliases_count_with_the_models_queries(people):
    model, Person = people
    member = _older(model, Person, 0)
    first = td.union(member)
    between = Query(model)
    second = td.concat(member)
    n = int(first.alias.split("_")[1])
    assert between.alias == f"query_{n + 1}"
    assert second.alias == f"union all_{n + 2}"
    assert first.model is model
    with pytest.raises(IndexError):
        UnionQuery([])


def test_internal_columns_are_dropped_from_the_result(people):
    model, Person = people
    union = td.concat(
        model.where(Person.age > 0).select(Person.name.alias("n"), Person.age.alias("__hidden"))
    )
    for params in (None, {}):
        assert list(union.to_df(params).columns) == ["n"]
    only_hidden = td.concat(model.where(Person.age > 0).select(Person.age.alias("__a")))
    assert list(only_hidden.to_df().columns) == []


def test_requirements_are_checked_by_to_df_only(people):
    model, Person = people
    model.require(Person.age < 45, name="young")
    union = td.union(_older(model, Person, 0))
    assert "SELECT" in union.to_sql()
    with pytest.raises(ValueError, match="Requirement 'young' violated"):
        union.to_df()


@pytest.mark.skipif(
    importlib.util.find_spec("tolvin_duckdb.std") is None, reason="needs the standard function library"
)
def test_pivot_spreads_one_column_over_the_given_values(people):
    model, Person = people
    union = td.concat(
        model.where(Person.age > 0).select(
            Person.name.alias("n"), Person.age.alias("a"), Person.id.alias("i")
        )
    )
    frame = union.pivot(0, 1, 2, [40, 50]).to_df()
    assert _rows(frame) == _sql_rows(
        model,
        "SELECT name, sum(id) FILTER (WHERE age = 40), sum(id) FILTER (WHERE age = 50) "
        "FROM person WHERE age > 0 GROUP BY name",
    )
    with pytest.raises(TypeError):
        union.pivot(0, 1, 2)
