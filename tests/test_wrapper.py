"""DataFrame and table wrappers: column access, alias views, and queries over wrapped rows."""
from __future__ import annotations

import copy

import duckdb
import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.expression import Expression
from tolvin_duckdb.types import Integer, String
from tolvin_duckdb.wrapper import DataColumnReference, DataFrameWrapper, TableWrapper


@pytest.fixture
def model(monkeypatch):
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    return tolvin_duckdb.Model()


def _rows(model, sql):
    return model.con.execute(sql).fetchall()


# --- column access -------------------------------------------------------------------------


def test_columns_of_a_frame_by_attribute_and_item():
    frame = pd.DataFrame({"id": [1], "age": [30], "df": [0], "ref": [0], "to_schema": [0]})
    people = DataFrameWrapper(frame, name="df_1")
    for column in (people.age, people["age"]):
        assert type(column) is DataColumnReference
        assert column.wrapper is people and column.name == "age"
        assert repr(column) == "df_1.age"
    # Columns named like the wrapper's own members are reached by item access only.
    assert people.df is frame and callable(people.ref) and callable(people.to_schema)
    assert [people[c].name for c in ("df", "ref", "to_schema")] == ["df", "ref", "to_schema"]
    # A column is an expression node: comparisons build filters, truth tests are refused.
    assert isinstance(people.age > 3, Expression)
    with pytest.raises(TypeError):
        bool(people.age)


@pytest.mark.parametrize(
    "access, error",
    [(lambda w: w.missing, AttributeError), (lambda w: w["missing"], KeyError), (lambda w: w._secret, AttributeError)],
)
def test_a_column_the_frame_lacks_is_refused(access, error):
    people = DataFrameWrapper(pd.DataFrame({"id": [1]}), name="df_1")
    with pytest.raises(error) as caught:
        access(people)
    assert "DataFrame has no column '" in str(caught.value)


def test_a_name_column_shadows_the_table_name_only_for_attribute_access():
    named = DataFrameWrapper(pd.DataFrame({"id": [1], "name": ["a"]}), name="df_7")
    assert isinstance(named.name, DataColumnReference)
    assert repr(named.name) == "df_7.name" and named._wrapper_name == "df_7"
    assert DataFrameWrapper(pd.DataFrame({"id": [1]}), name="df_8").name == "df_8"


@pytest.mark.parametrize(
    "exclude, expected",
    [(None, ["id", "name", "age"]), (["id"], ["name", "age"]), ({"id", "age"}, ["name"]), ((), ["id", "name", "age"])],
)
def test_to_schema_maps_every_column_in_frame_order(exclude, expected):
    people = DataFrameWrapper(pd.DataFrame({"id": [1], "name": ["a"], "age": [2]}))
    schema = people.to_schema(exclude=exclude)
    assert list(schema) == expected
    assert all(ref.wrapper is people and ref.name == key for key, ref in schema.items())


def test_table_wrapper_columns_and_refused_probes():
    sales = TableWrapper("main.sales")
    assert (sales.name, sales.alias, TableWrapper("sales").alias) == ("main.sales", "sales", "sales")
    assert repr(sales.amount) == "main.sales.amount" and sales.amount.wrapper is sales
    for probe in ("_hidden", "table_name", "concept", "df", "get_identity_scheme"):
        with pytest.raises(AttributeError, match="^TableWrapper has no attribute '" + probe + "'$"):
            getattr(sales, probe)
    assert getattr(sales, "_wrapper_name", "fallback") == "fallback"
    assert sales["table_name"].name == "table_name"


def test_copies_keep_the_same_row_source():
    frame = DataFrameWrapper(pd.DataFrame({"x": [1]}), name="df_1", model=object())
    table = TableWrapper("s.t")
    copied = copy.deepcopy([frame.x, table.y])
    assert copied[0].wrapper is frame and copied[1].wrapper is table


# --- alias views -----------------------------------------------------------------------------


def test_ref_and_data_share_one_counter(model):
    frame = pd.DataFrame({"id": [1, 2]})
    first = model.data(frame)
    alias_a, alias_b = first.ref(), first.ref()
    later = model.data(pd.DataFrame({"id": [3]}))
    assert [w._wrapper_name for w in (first, alias_a, alias_b, later)] == ["df_1", "df_2", "df_3", "df_4"]
    assert alias_a.df is frame and alias_a._model is model
    assert _rows(model, "SELECT table_type FROM information_schema.tables WHERE table_name = 'df_2'") == [("VIEW",)]
    assert _rows(model, 'SELECT id FROM "df_3" ORDER BY id') == [(1,), (2,)]


def test_explicit_alias_replaces_an_earlier_view_of_that_name(model):
    first = model.data(pd.DataFrame({"id": [1]}))
    second = model.data(pd.DataFrame({"id": [2]}))
    assert first.ref("pairs")._wrapper_name == "pairs"
    second.ref("pairs")
    assert _rows(model, 'SELECT id FROM "pairs"') == [(2,)]
    assert model._df_counter == 2


def test_ref_without_a_model_is_refused():
    loose = DataFrameWrapper(pd.DataFrame({"id": [1]}))
    assert (loose._wrapper_name, loose._model) == ("df", None)
    with pytest.raises(ValueError, match=r"^DataFrameWrapper\.ref\(\) requires the wrapper to know its model"):
        loose.ref()


def test_ref_of_a_vanished_table_reports_the_database_error(model):
    ghost = DataFrameWrapper(pd.DataFrame({"id": [1]}), name="nowhere", model=model)
    with pytest.raises(duckdb.Error, match="nowhere"):
        ghost.ref()
    # The name was drawn before the view failed; the next one is new.
    assert model._df_counter == 1
    assert model.data(pd.DataFrame({"id": [2]}))._wrapper_name == "df_2"


def test_an_alias_with_a_quote_is_quoted_not_spliced(model):
    source = model.data(pd.DataFrame({"id": [1, 2]}))
    odd = source.ref('we"ird')
    assert odd._wrapper_name == 'we"ird'
    assert _rows(model, 'SELECT id FROM "we""ird" ORDER BY id') == [(1,), (2,)]
    assert _sorted(model.where(odd.id > 1).select(odd.id).to_df()) == [(2,)]


@pytest.mark.parametrize("alias", ["person", "PERSON", "df_1", "DF_1", "orders", "Orders", "df_2"])
def test_ref_refuses_an_alias_that_would_drop_live_rows(model, alias):
    Person = model.Concept("Person", identify_by={"id": Integer})
    model.con.execute('INSERT INTO "person" VALUES (1)')
    model.con.execute("CREATE TABLE orders AS SELECT 7 AS id")
    frame = model.data(pd.DataFrame({"id": [5]}))
    model.data(pd.DataFrame({"id": [6]}))
    with pytest.raises(ValueError, match="cannot use the alias"):
        frame.ref(alias)
    assert _rows(model, 'SELECT id FROM "person"') == [(1,)]
    assert _rows(model, 'SELECT id FROM "df_1"') == [(5,)]
    assert _rows(model, 'SELECT id FROM "df_2"') == [(6,)]
    assert _rows(model, 'SELECT id FROM "orders"') == [(7,)]
    assert Person.table_name == "person"


# --- wrapped rows in queries and definitions --------------------------------------------------


@pytest.fixture
def people(model):
    frame = pd.DataFrame(
        {"id": [1, 2, 3, 4], "name": ["Ann", "Bo", "Cy", "Di"], "team": ["x", "x", "y", "y"], "score": [5, 7, 2, 9]}
    )
    return model.data(frame)


def _sorted(df):
    return sorted(map(tuple, df.values.tolist()))


def test_filter_and_project_columns_of_a_frame(model, people):
    result = model.where(people.score > 4, people.team == "x").select(people["name"], people.score).to_df()
    assert list(result.columns) == ["name", "score"]
    assert _sorted(result) == [("Ann", 5), ("Bo", 7)]
    total = AggregateExpression("sum", people.score).per(people.team).alias("total")
    assert _sorted(model.select(people.team, total).to_df()) == [("x", 12), ("y", 11)]


def test_self_join_through_alias_views(model, people):
    mate = people.ref()
    pairs = model.where(people.team == mate.team, people.id < mate.id).select(
        people.id.alias("a"), mate.id.alias("b")
    )
    assert _sorted(pairs.to_df()) == [(1, 2), (3, 4)]


def test_frame_facts_load_into_concepts_and_join_back(model, people):
    Team = model.Concept("Team", identify_by={"code": String})
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.name = model.Property(f"{Person} has {String:name}")
    Person.team = model.Property(f"{Person} plays in {Team}")
    teams = model.data(pd.DataFrame({"code": ["x", "y"]}))
    model.define(Team.new(**teams.to_schema()))
    model.define(Person.new(**people.to_schema(exclude=["team", "score"]), team=Team.lookup(code=people.team)))
    assert _rows(model, 'SELECT id, name, team_id FROM "person" ORDER BY id') == [
        (1, "Ann", "x"), (2, "Bo", "x"), (3, "Cy", "y"), (4, "Di", "y"),
    ]
    strong = model.where(Person.id == people.id, people.score >= 7, Person.team == Team).select(
        Person.name, Team.code
    )
    assert _sorted(strong.to_df()) == [("Bo", "x"), ("Di", "y")]


def test_table_wrapper_reads_a_dotted_table(model, people):
    model.con.execute("CREATE SCHEMA ledger")
    model.con.execute("CREATE TABLE ledger.bonus AS SELECT * FROM (VALUES (2, 10), (4, 30)) t(pid, amount)")
    bonus = TableWrapper("ledger.bonus")
    result = model.where(people.id == bonus.pid).select(people["name"], bonus.amount).to_df()
    assert _sorted(result) == [("Bo", 10), ("Di", 30)]


def test_table_columns_load_facts_then_join_frame_rows(model, people):
    model.con.execute("CREATE SCHEMA hr")
    model.con.execute("CREATE TABLE hr.staff AS SELECT * FROM (VALUES (1, 'Ann'), (3, 'Cy')) t(pid, label)")
    staff = TableWrapper("hr.staff")
    Person = model.Concept("Person", identify_by={"pid": Integer})
    Person.label = model.Property(f"{Person} has {String:label}")
    model.define(Person.new(pid=staff.pid, label=staff["label"]))
    assert _rows(model, 'SELECT pid, label FROM "person" ORDER BY pid') == [(1, "Ann"), (3, "Cy")]
    joined = model.where(Person.pid == people.id).select(Person.label, people.team, people.score)
    assert _sorted(joined.to_df()) == [("Ann", "x", 5), ("Cy", "y", 2)]


@pytest.mark.parametrize("name", ['odd "name" t', "t; DROP TABLE person; --"])
def test_table_columns_load_facts_from_a_table_whose_name_needs_quoting(model, name):
    quoted = '"' + name.replace('"', '""') + '"'
    model.con.execute(f"CREATE TABLE {quoted} AS SELECT * FROM (VALUES (2, 'Bo'), (5, 'Ed')) t(pid, label)")
    source = TableWrapper(name)
    Person = model.Concept("Person", identify_by={"pid": Integer})
    Person.label = model.Property(f"{Person} has {String:label}")
    model.define(Person.new(pid=source.pid, label=source["label"]))
    assert _rows(model, 'SELECT pid, label FROM "person" ORDER BY pid') == [(2, "Bo"), (5, "Ed")]
