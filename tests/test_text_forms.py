"""The texts users see when they print a query, a concept, a declaration, a problem or an estimator."""
from __future__ import annotations

import pytest

import tolvin_duckdb as td
from tolvin_duckdb import Integer, String
from tolvin_duckdb.reasoners.graph import Graph
from tolvin_duckdb.reasoners.predictive import GNN
from tolvin_duckdb.reasoners.predictive.predictive_tabicl import TabICL
from tolvin_duckdb.reasoners.prescriptive import Problem
from tolvin_duckdb.reasoners.prescriptive.prescriptive_result import ProblemSolveInfo
from tolvin_duckdb.std.aggregates import count
from tolvin_duckdb.std.aggregates import sum as total
from tolvin_duckdb.text_forms import plain, terminal_text


@pytest.fixture
def people():
    model = td.Model("texts")
    City = model.Concept("City", identify_by={"code": String})
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.lives_in = model.Property(f"{Person} lives in {City}")
    Person.knows = model.Relationship(f"{Person} knows {Person}")
    return model, City, Person


CASES = [
    ("concept", lambda m, C, P: P, "Concept('Person', identify_by=['id'], properties=['age', 'lives_in', 'knows'])"),
    ("subtype", lambda m, C, P: m.Concept("Adult", extends=[P]),
     "Concept('Adult', extends=['Person'], properties=['id', 'age', 'lives_in', 'knows'])"),
    ("value property", lambda m, C, P: P.properties["age"], "Property(Person.age: Integer)"),
    ("link property", lambda m, C, P: P.properties["lives_in"], "Property(Person.lives_in: City)"),
    ("relationship", lambda m, C, P: P.properties["knows"], "Relationship(Person.knows: Person)"),
    ("query", lambda m, C, P: m.where(P.age > 30, P.lives_in == C).select(P.id, C.code.alias("city")),
     "Query(where=[(Person.age > 30), (Person.lives_in = City)], select=[Person.id, City.code AS city])"),
    ("query per group", lambda m, C, P: m.select(count(P).per(C).alias("n")),
     "Query(select=[COUNT(Person) GROUP BY [Concept('City', identify_by=['code'])] AS n])"),
    ("empty query", lambda m, C, P: m.where(), "Query()"),
    ("graph algorithm", lambda m, C, P: Graph(m, directed=True, weighted=False).pagerank(), "Relationship(pagerank)"),
    ("GNN", lambda m, C, P: GNN(graph=Graph(m, directed=True, weighted=False), train=P.age),
     "GNN(task_type='binary_classification', train=Person.age, backend='not fitted')"),
    ("TabICL", lambda m, C, P: TabICL(m, train=m.select(P.id, P.age), task_type="regression"),
     "TabICL(task_type='regression', train=Query(select=[Person.id, Person.age]), tabfm_model='tabicl-v2')"),
    ("solve record", lambda m, C, P: ProblemSolveInfo("TIME_LIMIT", 5.0, error="late", relative_gap=0.25),
     "ProblemSolveInfo(termination_status='TIME_LIMIT', objective_value=5.0, relative_gap=0.25, error='late')"),
]


@pytest.mark.parametrize("make, expected", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_printed_text(people, make, expected):
    assert repr(make(*people)) == expected


def test_print_shows_the_shape_of_a_query_while_readings_keep_their_own_texts(people):
    model, _, Person = people
    query = model.select(Person.id)
    assert str(query) == repr(query) == "Query(select=[Person.id])"
    # The texts that declaration readings are built from stay as they were.
    assert str(Person) == f"{Person}" == "{Concept:Person}"
    assert str(Person.properties["knows"]) == "knows"


def test_a_problem_and_its_variable_read_as_declared_then_as_solved(people):
    model, _, Person = people
    model.define(Person.new(id=1, age=3))
    problem = Problem(model)
    variable = problem.solve_for(Person.age, type="int", lower=0, upper=10)
    assert repr(variable) == "ProblemVariable('Variable_1', Person.age, type='int', lower=0, upper=10)"
    assert repr(problem) == "Problem(variables=[Person.age:int], constraints=[], status='not solved')"
    problem.satisfy(model.require(total(Person.age) <= 5))
    problem.maximize(total(Person.age))
    problem.solve()
    assert repr(problem) == (
        "Problem(variables=[Person.age:int], constraints=['Constraint_1'], objective=maximize SUM(Person.age), "
        "status='OPTIMAL')"
    )
    assert repr(problem.solve_info()).startswith("ProblemSolveInfo(termination_status='OPTIMAL', objective_value=5.0")


def test_printing_a_query_runs_nothing_and_settles_nothing(people, monkeypatch):
    model, City, Person = people
    model.define(Person.new(id=1, age=40))
    queued = model.define(Person.age(Person.age + 1))  # a queued rule head, applied at the next settle
    statements = []
    for name in ("execute", "executemany", "sql"):
        monkeypatch.setattr(model.con, name, lambda *a, **k: statements.append(a))
    query = model.where(Person.age > 30).select(Person.id)
    text = repr(query) + str(query) + repr(Person) + repr(model.where(Person.knows(Person.ref())))
    assert "Query(" in text
    assert statements == [] and model._pending_rules == [queued] and len(model._plan_cache) == 0


def test_a_text_that_fails_shows_the_type_name():
    class Broken:
        def __repr__(self):
            raise RuntimeError("no text")

    assert plain(Broken()) == "<Broken>"
    assert plain("{Concept:Person}.age") == "'Person.age'"


class _ShowsItself:
    def __repr__(self):
        return "Shows(" + plain(self) + ")"


def test_an_object_met_again_in_its_own_text_is_named_once():
    assert plain(_ShowsItself()) == "Shows(<_ShowsItself ...>)"
    pair = [_ShowsItself(), _ShowsItself()]
    # Each is met again inside its own text only: the list's repr does not go through plain.
    assert plain(pair) == "[Shows(Shows(<_ShowsItself ...>)), Shows(Shows(<_ShowsItself ...>))]"


def test_terminal_text_escapes_control_characters_only():
    assert terminal_text("a\x1b]0;t\x07\r\x9bb\n\tc é") == "a\\x1b]0;t\\x07\\x0d\\x9bb\n\tc é"
