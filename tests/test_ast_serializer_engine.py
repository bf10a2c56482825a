"""Every text the serializers write is read by the engine, whatever names the caller chose."""

from __future__ import annotations

import pathlib

import duckdb
import pytest

import tolvin_duckdb
from ast_serializer_doubles import World
from test_ast_serializer import NODE_CASES
from test_ast_serializer_query import ENVELOPE_CASES, QUERY_CASES
from tolvin_duckdb.compiler.ast_serializer import serialize_node
from tolvin_duckdb.compiler.ast_serializer_query import serialize_query

EXTENSION = pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "marlo.duckdb_extension"
pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")

HOSTILE = '"; DROP TABLE canary; -- [a,b] %41 \'q\' é'


@pytest.fixture(scope="module")
def con():
    connection = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    connection.execute(f"LOAD '{EXTENSION}'")
    connection.execute("CREATE TABLE canary AS SELECT 1 AS x")
    yield connection
    connection.close()


class HostileWorld(World):
    """The same model with every name a caller chooses full of structure characters."""

    def __init__(self):
        super().__init__()
        for concept in (self.Person, self.Order, self.Company, self.City, self.Road):
            concept._concept_name = concept._concept_name + HOSTILE
            concept.table_name = concept.table_name + HOSTILE
            for prop in concept.properties.values():
                prop.name = prop.column_name = prop.name + HOSTILE
        self.p.alias = "p" + HOSTILE
        self.q.alias = "q" + HOSTILE
        self.n.alias = "n" + HOSTILE
        self.knows.name = "knows" + HOSTILE
        self.from_city.name = "from" + HOSTILE


def _texts(world_class):
    texts = [(case[0], serialize_node(case[1](world_class()))) for case in NODE_CASES]
    texts += [(case[0], serialize_query(case[1](world_class()))) for case in QUERY_CASES]
    texts += [(case[0], case[1](world_class())) for case in ENVELOPE_CASES]
    return [(name, text) for name, text in texts if text]


def _compile_error(con, text):
    try:
        con.execute("SELECT marlo_compile_ast(?)", [text]).fetchall()
    except duckdb.Error as exc:
        return str(exc)
    return ""


@pytest.mark.parametrize("world_class", [World, HostileWorld], ids=["plain", "hostile-names"])
def test_engine_reads_every_text(con, world_class):
    unreadable = [
        (name, text, error)
        for name, text in _texts(world_class)
        if "AST parse error" in (error := _compile_error(con, text))
    ]
    assert unreadable == []


def test_hostile_names_never_leave_the_table_name(con):
    for name, text in _texts(HostileWorld):
        assert '"' not in text, name
        statement = 'SELECT * FROM "marlo_query_' + text + '"'
        try:
            con.execute(statement).fetchall()
        except duckdb.Error as exc:
            message = str(exc)
            assert "Parser Error" not in message and "AST parse error" not in message, (name, message)
    assert con.execute("SELECT x FROM canary").fetchall() == [(1,)]


@pytest.mark.parametrize(
    "broken",
    ["[5,,30", "[2,=,,[5,,1]", "[23,,]", "[9,,,[10,,,]][11,,,]]"],
)
def test_reader_still_refuses_malformed_text(con, broken):
    # Guards the check above: a text the reader cannot take is reported as such.
    assert "AST parse error" in _compile_error(con, broken)


@pytest.fixture
def people():
    """A real model with two people working at one company."""
    from tolvin_duckdb.model import Model
    from tolvin_duckdb.types import Integer, String

    model = Model()
    person, company = model.Concept("Person"), model.Concept("Company")
    model.Property(f"{person} has {Integer:age}")
    model.Property(f"{person} has {String:name}")
    model.Property(f"{person} works at {company:employer}")
    model.Property(f"{company} has {String:name}")
    model.con.execute("CREATE TABLE canary AS SELECT 1 AS x")
    model.con.execute("INSERT INTO company (id, name) VALUES (10, 'Acme')")
    model.con.execute(
        "INSERT INTO person (id, age, name, employer_id) VALUES (1, 40, 'Ann', 10), (2, 20, 'Bob', 10)"
    )
    return model, person, company


def _run(model, query):
    text = serialize_query(query)
    return sorted(model.con.execute('SELECT * FROM "marlo_query_' + text + '"').fetchall())


@pytest.mark.parametrize("alias", ["p", '"; DROP TABLE canary; --', "a,b] [5,,x]", "é %2C"])
def test_queries_run_on_a_real_model_whatever_the_alias(people, alias):
    model, person, company = people
    p, c = person.ref(alias), company.ref("c" + alias)
    older = model.where(p.age > 30).select(p.name)
    employed = model.where(p.employer(c)).select(p.name, c.name)
    assert _run(model, older) == [("Ann",)]
    assert _run(model, employed) == [("Ann", "Acme"), ("Bob", "Acme")]
    assert sorted(employed.to_df().itertuples(index=False, name=None)) == [
        ("Ann", "Acme"), ("Bob", "Acme")
    ]
    assert model.con.execute("SELECT x FROM canary").fetchall() == [(1,)]


def test_grouping_and_connectivity_on_the_real_road(people):
    from tolvin_duckdb.aggregate_expression import AggregateExpression

    model, person, company = people
    model.con.execute("INSERT INTO company (id, name) VALUES (11, 'Zed')")
    p, c = person.ref("p"), company.ref("c")
    per_company = model.where(p.employer(c)).select(c.name, AggregateExpression("count", p).per(c))
    assert sorted(per_company.to_df().itertuples(index=False, name=None)) == [("Acme", 2)]
    unrelated = model.select(p.name, c.name)
    # Refused on every run, through either road: the plan-cache key is taken
    # without the refusal, so only the compile may give the answer.
    for run in (unrelated.to_df, unrelated.to_df, unrelated.to_sql):
        with pytest.raises(ValueError, match="^marlo: Person, Company are all referenced"):
            run()
    assert len(unrelated.cross_join().to_df()) == 4
