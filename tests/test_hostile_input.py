"""Odd names and bad input: either they work everywhere or they are refused with a clear error.

Nothing here may half-work: a name the engine's texts could not carry is
refused when it is declared, a define whose facts cannot be written raises and
leaves every table as it was, and bad arguments get an error that names the
construct, instead of a raw DuckDB error or silence.
"""
from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import duckdb
import pandas as pd
import pytest

import tolvin_duckdb as td
from tolvin_duckdb import Integer, Parameter, String
from tolvin_duckdb.reasoners.graph import Graph


@pytest.fixture
def model(monkeypatch):
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    return td.Model("hostile")


# --- names -----------------------------------------------------------------------------------------

ACCEPTED_NAMES = ["Person", "select", "Order", "group_by", "_hidden", "Table2", "NULL"]
REFUSED_NAMES = ["A B", "A!B", "A#B", "A@B", 'A"B', "A'B", "A:B", "Ünï", "A-B", "A.B", "A,B", "1A", "", "A\x00B"]


@pytest.mark.parametrize("name", ACCEPTED_NAMES)
def test_accepted_names_work_through_declarations_facts_and_a_join(model, name):
    Thing = model.Concept(name, identify_by={"id": Integer})
    # Property and relationship names that are SQL keywords too.
    Thing.order = model.Property(f"{Thing} has {String:order}")
    Thing.select = model.Relationship(f"{Thing} select {Thing}")
    model.define(Thing.new(id=1, order="first"), Thing.new(id=2, order="second"))
    model.define(Thing.select(Thing.lookup(id=1), Thing.lookup(id=2)))
    other = Thing.ref()
    frame = model.where(Thing.select(other)).select(Thing.order, other.order.alias("other")).to_df()
    assert frame.values.tolist() == [["first", "second"]]


@pytest.mark.parametrize("name", REFUSED_NAMES)
def test_unsupported_names_are_refused_at_declaration_and_leave_nothing(model, name):
    tables_before = model.con.execute("SELECT count(*) FROM duckdb_tables()").fetchone()[0]
    with pytest.raises(ValueError, match=r"^Concept name .* is not supported: a concept name starts with"):
        model.Concept(name, identify_by={"id": Integer})
    assert name not in model._concepts
    assert model.con.execute("SELECT count(*) FROM duckdb_tables()").fetchone()[0] == tables_before


def test_table_names_the_storage_texts_cannot_carry_are_refused(model):
    with pytest.raises(ValueError, match=r"Table name 'my:table' of concept 'Thing' is not supported"):
        model.Concept("Thing", table_name="my:table")


# --- a define whose facts cannot be written --------------------------------------------------------


def _people(model):
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.name = model.Property(f"{Person} has {String:name}")
    Person.knows = model.Relationship(f"{Person} knows {Person}")
    Person.reaches = model.Relationship(f"{Person} reaches {Person}")
    return Person


def _tables(model):
    return {
        table: model.con.execute(f'SELECT * FROM "{table}" ORDER BY ALL').fetchall()
        for (table,) in model.con.execute("SELECT table_name FROM duckdb_tables() ORDER BY 1").fetchall()
    }


def test_define_whose_facts_cannot_be_written_raises_and_changes_nothing(model, capsys):
    Person = _people(model)
    model.define(Person.new(id=5, name="e"), Person.new(id=6, name="f"))
    # A rule keeps the rules dirty after every write: a settle inside the load must not commit it half done.
    other = Person.ref()
    model.where(Person.knows(other)).define(Person.reaches(other))
    model.define(Person.knows(Person.lookup(id=5), Person.lookup(id=6)))
    before = _tables(model)
    with pytest.raises(ValueError, match=r"could not write its facts, and none of them were written: .*'bad'"):
        model.define(
            Person.new(id=7, name="g"),
            Person.knows(Person.lookup(id=7), Person.lookup(id=5)),
            Person.knows(Person.new(id=7), Person.new(id="bad")),
        )
    assert _tables(model) == before
    assert model._pending_rules == []
    assert "PROXY EXCEPTION" not in capsys.readouterr().out
    # The model goes on working, and a definition given afterwards is written.
    model.define(Person.new(id=7, name="g"), Person.knows(Person.new(id=7), Person.new(id=5)))
    assert model.con.execute("SELECT count(*) FROM rel_person_knows_person").fetchone()[0] == 2


def test_condition_after_heads_written_at_define_is_refused(model):
    Person = _people(model)
    model.define(Person.new(id=1), Person.new(id=2))
    builder = model.define(Person.knows(Person.lookup(id=1), Person.lookup(id=2)))
    with pytest.raises(ValueError, match=r"wrote them as facts when it ran"):
        builder.where(Person.name == "x")


def test_heads_with_variables_still_wait_for_a_condition(model):
    Person = _people(model)
    model.define(Person.new(id=1, name="a"), Person.new(id=2, name="b"))
    other = Person.ref()
    model.define(Person.knows(Person, other)).where(Person.name == "a", other.name == "b")
    assert model.con.execute("SELECT * FROM rel_person_knows_person").fetchall() == [(1, 2)]


# --- bad input, one error each ----------------------------------------------------------------------


def _declared(model):
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.name = model.Property(f"{Person} has {String:name}")
    model.define(Person.new(id=1, age=30, name="a"))
    return Person


BAD_INPUTS = [
    ("NUL in a value", lambda m, P: m.define(P.new(id=2, name="x\x00y")), ValueError,
     r"The value 'x\\x00y' holds a NUL character"),
    ("NUL in a query value", lambda m, P: m.where(P.name == "x\x00y").select(P.id).to_df(), ValueError,
     r"holds a NUL character"),
    ("NUL in a concept name", lambda m, P: m.Concept("Pe\x00rson"), ValueError, r"Concept name .* is not supported"),
    ("another key", lambda m, P: m.Concept("Person", identify_by={"code": String}), ValueError,
     r"Concept 'Person' is already declared with the key id \(Integer\); it cannot be declared again with the key "
     r"code \(String\)"),
    ("another property type", lambda m, P: m.Property(f"{P} has {String:age}"), ValueError,
     r"Property 'age' of concept 'Person' is already declared with the type Integer; it cannot be declared again "
     r"with the type String"),
    ("a key of None", lambda m, P: m.define(P.new(id=None)), ValueError,
     r"Person.new\(id=None\): 'id' is part of the key of Person"),
    ("text against a number", lambda m, P: m.where(P.age > "abc").select(P.id).to_df(), TypeError,
     r"Person.age is a number \(Integer\), so it cannot be compared with the text 'abc'"),
    ("an unknown parameter", lambda m, P: m.where(P).select(P.id).to_df(params={"nope": 1}), ValueError,
     r"to_df\(params=...\) names 'nope', which the query has no Parameter of; the query's parameters are none"),
    ("a missing parameter", lambda m, P: m.where(P.age > Parameter("k")).select(P.id).to_df(params={}), ValueError,
     r"gives no value for Parameter\('k'\); the query's parameters are 'k'"),
    ("parameters not a dict", lambda m, P: m.where(P.age > Parameter("k")).select(P.id).to_df(params=[1]),
     TypeError, r"takes a dict from parameter names to values, got list"),
    ("require(None)", lambda m, P: m.require(None), TypeError, r"require\(\) takes a condition"),
    ("require(name=123)", lambda m, P: m.require(P.age >= 0, name=123), TypeError,
     r"require\(name=...\) takes a text naming the requirement; got 123"),
    ("define(None)", lambda m, P: m.define(None), TypeError, r"argument 1 is None \(NoneType\), which defines nothing"),
    ("define(123)", lambda m, P: m.define(123), TypeError, r"argument 1 is 123 \(int\)"),
    ('define("Person")', lambda m, P: m.define("Person"), TypeError, r"argument 1 is 'Person' \(str\)"),
    ('Graph(directed="yes")', lambda m, P: Graph(m, directed="yes", weighted=False), TypeError,
     r"Graph\(directed=...\) takes True or False; got 'yes' \(str\)"),
    # A comparison with no value names the operand and the presence test that says what was meant.
    ("== None", lambda m, P: m.where(P.name == None).select(P.id).to_df(), ValueError,  # noqa: E711
     r"The condition Person.name == None compares with no value.* write not_\(Person.name\)\.$"),
    ("!= pd.NA", lambda m, P: m.where(P.name != pd.NA).select(P.id).to_df(), ValueError,
     r"Person.name != <NA> compares with no value.* has a value, write Person.name itself"),
    ("> NaT in a rule", lambda m, P: m.where(P.age > pd.NaT).define(P.name("x")), ValueError,
     r"Person.age > NaT compares with no value.* Person.age \(has a value\), not_\(Person.age\) \(has none\)"),
    ("None == in a requirement", lambda m, P: m.require(None == P.age), ValueError,  # noqa: E711
     r"Person.age == None compares with no value"),
]


@pytest.mark.parametrize("label, act, error, message", BAD_INPUTS, ids=[case[0] for case in BAD_INPUTS])
def test_bad_input_gets_a_clear_error_and_changes_nothing(model, label, act, error, message):
    Person = _declared(model)
    before = _tables(model)
    with pytest.raises(error, match=message):
        act(model, Person)
    assert _tables(model) == before
    # Still usable afterwards.
    assert model.where(Person).select(Person.age).to_df()["age"].tolist() == [30]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda g: g.pagerank(damping_factor=1.5), r"damping_factor must be a number from 0 to 1"),
        (lambda g: g.pagerank(max_iter=0), r"max_iter must be a whole number of 1 or more"),
        (lambda g: g.betweenness_centrality(num_pivots=-3), r"num_pivots must be a whole number of 1 or more"),
    ],
)
def test_graph_options_out_of_range_are_value_errors(model, call, message):
    graph = Graph(model, directed=True, weighted=False)
    model.define(graph.Node.new(id="a"), graph.Node.new(id="b"))
    with pytest.raises(ValueError, match=r"^marlo: graph algorithm .*" + message):
        call(graph).to_df()


# --- two models creating one concept on one database file at once ----------------------------------

SAME_CONCEPT_TWICE = textwrap.dedent(
    """
    import os, sys, threading
    import tolvin_duckdb as td
    from tolvin_duckdb import Integer, String

    errors, counts = [], []
    for round_ in range(int(sys.argv[2])):
        path = os.path.join(sys.argv[1], f"shared_{round_}.db")
        barrier = threading.Barrier(2)

        def work(i):
            try:
                m = td.Model(f"m{i}", db_path=path)
                barrier.wait(timeout=30)
                P = m.Concept("Person", identify_by={"id": Integer})
                P.name = m.Property(f"{P} has {String:name}")
                P.knows = m.Relationship(f"{P} knows {P}")
                m.define(P.new(id=i, name=f"n{i}"))
                barrier.wait(timeout=30)
                counts.append(len(m.where(P).select(P.id).to_df()))
            except Exception as exc:
                errors.append(repr(exc)[:300])

        threads = [threading.Thread(target=work, args=(i,), daemon=True) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    print("errors", errors[:2])
    print("counts", sorted(set(counts)))
    """
)


def test_two_models_declaring_one_concept_on_one_file_at_once(tmp_path):
    done = subprocess.run(
        [sys.executable, "-c", SAME_CONCEPT_TWICE, str(tmp_path), "8"],
        capture_output=True, text=True, timeout=300,
        env={k: v for k, v in os.environ.items() if k != "MARLO_DB_PATH"},
    )
    assert done.returncode == 0, done.stderr[-2000:]
    lines = [line for line in done.stdout.splitlines() if line.startswith(("errors", "counts"))]
    assert lines == ["errors []", "counts [2]"]


def test_declaration_inside_an_open_transaction_that_meets_another_gets_a_clear_error(tmp_path, monkeypatch):
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    model = td.Model("first", db_path=str(tmp_path / "held.db"))
    other = model.con.cursor()
    other.execute("BEGIN")
    other.execute('CREATE TABLE "person" (id BIGINT PRIMARY KEY)')
    try:
        with pytest.raises(RuntimeError, match=r"changed the same table at the same time .*write-write conflict"):
            model.Concept("Person", identify_by={"id": Integer})
        assert "Person" not in model._concepts
    finally:
        other.execute("ROLLBACK")
    # Once the other declaration has gone, the concept is declared as usual.
    Person = model.Concept("Person", identify_by={"id": Integer})
    model.define(Person.new(id=1))
    assert model.where(Person).select(Person.id).to_df()["id"].tolist() == [1]
