"""The package's two roads into the engine agree: a query's rows through to_sql() and through to_df() are
the same, and primitive unification changes no row the engine returns for a query."""
from __future__ import annotations

import pathlib

import pytest

import tolvin_duckdb
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.compiler.ast_clone import clone_query
from tolvin_duckdb.compiler.ast_serializer_query import serialize_query
from tolvin_duckdb.compiler.catalog_sync import sync_catalog_to_cpp
from tolvin_duckdb.compiler.primitive_unification import unify_primitives
from tolvin_duckdb.types import Integer, String

EXTENSION = pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "marlo.duckdb_extension"

pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")


class Staff:
    """A small model: people of three ages working for two companies, who know each other."""

    def __init__(self) -> None:
        model = tolvin_duckdb.Model()
        self.model = model
        self.Company = model.Concept("Company", identify_by={"id": Integer})
        self.Company.title = model.Property(f"{self.Company} has {String:title}")
        self.Person = model.Concept("Person", identify_by={"id": Integer})
        self.Person.age = model.Property(f"{self.Person} has {Integer:age}")
        self.Person.works_for = model.Property(f"{self.Person} works for {self.Company}")
        self.Person.knows = model.Relationship(f"{self.Person} knows {self.Person}")
        model.con.execute("INSERT INTO company VALUES (10, 'Acme'), (11, 'Zeta'), (12, 'Void')")
        model.con.execute("INSERT INTO person (id, age, works_for_id) VALUES "
                          "(1, 30, 10), (2, 40, 11), (3, 50, NULL), (4, 40, 10), (5, 30, 11)")
        model.con.execute("INSERT INTO rel_person_knows_person VALUES (1, 2), (2, 3), (4, 2), (3, 5), (1, 4)")


@pytest.fixture
def staff() -> Staff:
    return Staff()


def _frame_rows(query) -> list:
    return sorted(query.to_df().itertuples(index=False, name=None), key=repr)


def _sql_rows(model, query) -> list:
    return sorted(model.con.execute(query.to_sql()).fetchall(), key=repr)


def _count(*args):
    return AggregateExpression("count", *args)


def _sum(arg):
    return AggregateExpression("sum", arg)


# Each builds a query over the staff model and names the rows it must give (id, age, title values).
DSL_QUERIES = [
    pytest.param(lambda s, friend: s.model.where(~s.Person.knows(friend)).select(s.Person.id), [(5,)],
                 id="negated-call"),
    pytest.param(lambda s, friend: s.model.where(s.Person.works_for == s.Company).select(s.Person.id),
                 [(1,), (2,), (4,), (5,)], id="reference-equality"),
    pytest.param(lambda s, friend: s.model.where(s.Person.works_for == s.Company, s.Company.title == "Zeta")
                 .select(s.Person.id), [(2,), (5,)], id="reference-equality-filtered"),
    pytest.param(lambda s, friend: s.model.where(s.Person.knows(friend), friend.age > 35)
                 .select(s.Person.id, friend.id), [(1, 2), (1, 4), (2, 3), (4, 2)], id="join-through-bridge"),
    pytest.param(lambda s, friend: s.model.where(s.Person.works_for == s.Company, s.Person.knows(friend),
                                                 friend.works_for == s.Company)
                 .select(s.Company.title, s.Person.id, friend.id), [("Acme", 1, 4)],
                 id="join-colleagues-who-know-each-other"),
    pytest.param(lambda s, friend: s.model.where(s.Person.works_for == s.Company)
                 .select(s.Company.title, _count(s.Person).per(s.Company), _sum(s.Person.age).per(s.Company)),
                 [("Acme", 2, 70), ("Zeta", 2, 70)], id="aggregates-per-company"),
    pytest.param(lambda s, friend: s.model.select(_count(s.Person), _sum(s.Person.age)), [(5, 190)],
                 id="aggregates-over-everyone"),
    pytest.param(lambda s, friend: s.model.where(s.Person.works_for == s.Company)
                 .select(s.Company.title, _count(friend).where(s.Person.knows(friend)).per(s.Company)),
                 [("Acme", 2), ("Zeta", 1)], id="private-aggregate-per-company"),
    pytest.param(lambda s, friend: s.model.where(~(s.Person.knows(friend) & (friend.age > 35))).select(s.Person.id),
                 [(3,), (5,)], id="negated-conjunction-over-its-own-variable"),
    pytest.param(lambda s, friend: s.model.where(~(s.Person.knows(friend) & (Integer.ref("x") == friend.age)
                                                   & (Integer.ref("x") > 35))).select(s.Person.id),
                 [(3,), (5,)], id="value-variable-bound-only-under-negation"),
    pytest.param(lambda s, friend: s.model.where(~(s.Person.age > 35)).select(s.Person.id),
                 [(1,), (5,)], id="negated-comparison"),
    # A constant beside an aggregate is no group key: as one, a bare integer reads as a column position.
    pytest.param(lambda s, friend: s.model.select(_sum(s.Person.age), 120), [(190, 120)],
                 id="constant-beside-a-total"),
    pytest.param(lambda s, friend: s.model.where(s.Person.works_for == s.Company)
                 .select(s.Company.title, _sum(s.Person.age), 2), [("Acme", 70, 2), ("Zeta", 70, 2)],
                 id="constant-beside-a-total-per-title"),
    pytest.param(lambda s, friend: s.model.where(s.Person.age > 99).select(_count(s.Person), 7), [(0, 7)],
                 id="constant-beside-a-total-over-no-rows"),
]


@pytest.mark.parametrize(("build", "expected"), DSL_QUERIES)
def test_to_sql_and_to_df_give_the_same_rows(staff, build, expected):
    query = build(staff, staff.Person.ref())
    frame = _frame_rows(query)
    assert _sql_rows(staff.model, query) == frame
    assert frame == expected


def _engine_rows(model, query) -> list:
    ast = serialize_query(query)
    return sorted(model.con.execute(f'SELECT * FROM "marlo_query_{ast}"').fetchall(), key=repr), ast


# Each builds a query with the value variable x over the staff model, and names its rows.
UNIFIABLE = [
    pytest.param(lambda s, x, friend: s.model.where(x == s.Person.age).select(s.Person.id, x),
                 [(1, 30), (2, 40), (3, 50), (4, 40), (5, 30)], id="projected"),
    pytest.param(lambda s, x, friend: s.model.where(x == s.Person.age, x == friend.age, s.Person.id < friend.id)
                 .select(s.Person.id, friend.id), [(1, 5), (2, 4)], id="two-partners-join"),
    pytest.param(lambda s, x, friend: s.model.where(x == s.Person.age, x > 35).select(s.Person.id),
                 [(2,), (3,), (4,)], id="filtered"),
    pytest.param(lambda s, x, friend: s.model.where(x == 40, x == s.Person.age).select(s.Person.id),
                 [(2,), (4,)], id="constant-and-column"),
    pytest.param(lambda s, x, friend: s.model.where(x == s.Person.age, s.Person.knows(friend), friend.age < x)
                 .select(s.Person.id, friend.id), [(3, 5)], id="compared-across-a-call"),
    pytest.param(lambda s, x, friend: s.model.where(x == s.Person.age, s.Person.works_for == s.Company)
                 .select(s.Company.title, _sum(x).per(s.Company)), [("Acme", 70), ("Zeta", 70)],
                 id="aggregated"),
]


@pytest.mark.parametrize(("build", "expected"), UNIFIABLE)
def test_primitive_unification_changes_no_row(staff, build, expected):
    query = build(staff, Integer.ref("x"), staff.Person.ref())
    sync_catalog_to_cpp(staff.model)
    plain_rows, plain_ast = _engine_rows(staff.model, clone_query(query))
    unified = clone_query(query)
    unify_primitives(unified)
    unified_rows, unified_ast = _engine_rows(staff.model, unified)
    # the engine bound x itself in one, the package replaced it in the other
    assert ",Primitive]" in plain_ast and ",Primitive]" not in unified_ast
    assert unified_rows == plain_rows == expected
