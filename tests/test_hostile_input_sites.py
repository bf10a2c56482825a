"""Names and values that spell pieces of the compiled SQL: they keep their meaning.

Compiled SQL is rewritten as text after compilation (parameter marks bound to
$name, one column read as text, a rule's own table redirected, a negation turned
into an anti join) and cut into pieces that other statements take. Each of these
touches only the tokens it means: a table, column or result name, or a string
value, that spells a mark, a keyword or a table reference is the caller's own
text, and a text that cannot be carried is refused with an error rather than
left out of the answers.
"""
from __future__ import annotations

import pytest

import tolvin_duckdb as td
from tolvin_duckdb import Integer, Parameter, String
from tolvin_duckdb.compiler.sql_postprocess import postprocess_sql

MARK = "__MARLO_PARAM_k__"


@pytest.fixture
def model(monkeypatch):
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    return td.Model("hostile_sites")


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT 1 WHERE x = '__MARLO_PARAM_k__'", "SELECT 1 WHERE x = $k"),
        ("SELECT 1 WHERE x = '__MARLO_PARAM_a__b__'", "SELECT 1 WHERE x = $a__b"),
        # Quoted names and longer literals that merely hold the mark are left as written.
        ('SELECT "__MARLO_PARAM_k__"."id" FROM "__MARLO_PARAM_k__"',
         'SELECT "__MARLO_PARAM_k__"."id" FROM "__MARLO_PARAM_k__"'),
        ("""SELECT 1 AS "x'__MARLO_PARAM_k__'" """, """SELECT 1 AS "x'__MARLO_PARAM_k__'" """),
        ("SELECT 'x''__MARLO_PARAM_k__'''", "SELECT 'x''__MARLO_PARAM_k__'''"),
        ("SELECT '''__MARLO_PARAM_k__'''", "SELECT '''__MARLO_PARAM_k__'''"),
        # The one column read as text: only a real reference to it, never a value or a name spelling it.
        ("""SELECT 1 WHERE "p"."n" = 'p."allowed_in"'""", """SELECT 1 WHERE "p"."n" = 'p."allowed_in"'"""),
        ('SELECT "x.""allowed_in""" FROM t', 'SELECT "x.""allowed_in""" FROM t'),
        ('SELECT "p"."allowed_in" FROM t', """SELECT "p"."allowed_in" || '' FROM t"""),
    ],
)
def test_post_processing_rewrites_only_whole_tokens(sql, expected):
    assert postprocess_sql(sql) == expected


def _person(model):
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.name = model.Property(f"{Person} has {String:name}")
    model.define(Person.new(id=1, name="a"), Person.new(id=2, name="b"))
    return Person


def test_a_table_named_like_a_mark_is_read_as_the_table(model):
    Thing = model.Concept("Thing", table_name=MARK, identify_by={"id": Integer})
    Thing.label = model.Property(f"{Thing} has {String:label}")
    model.define(Thing.new(id=1, label="a"), Thing.new(id=2, label="b"))
    frame = model.where(Thing.label == Parameter("k")).select(Thing.id).to_df(params={"k": "b"})
    assert frame["id"].tolist() == [2]


def test_a_column_and_a_key_named_like_a_mark_are_read_as_columns(model):
    Person = _person(model)
    Person.other = model.Property(f"{Person} has {String:other}", column_name=MARK)
    model.define(Person.new(id=3, other="o"))
    frame = model.where(Person.other == Parameter("k")).select(Person.id).to_df(params={"k": "o"})
    assert frame["id"].tolist() == [3]

    Thing = model.Concept("Thing", identify_by={MARK: Integer})
    model.define(Thing.new(**{MARK: 1}), Thing.new(**{MARK: 5}))
    key = getattr(Thing, MARK)
    frame = model.where(key > Parameter("k")).select(key.alias("v")).to_df(params={"k": 2})
    assert frame["v"].tolist() == [5]


def test_a_value_spelling_a_rewritten_column_reference_is_compared_as_itself(model):
    Person = _person(model)
    text = 'p."allowed_in"'
    model.define(Person.new(id=3, name=text))
    query = model.where(Person.name == text, Person.id > Parameter("k")).select(Person.id)
    assert query.to_df(params={"k": 0})["id"].tolist() == [3]


def test_a_result_name_holding_a_quoted_mark_keeps_its_name(model):
    Person = _person(model)
    name = "x'" + MARK + "'"
    frame = model.where(Person.name == Parameter("k")).select(Person.id.alias(name)).to_df(params={"k": "a"})
    assert list(frame.columns) == [name]
    assert frame[name].tolist() == [1]


@pytest.mark.parametrize("text", [MARK, "x'" + MARK + "'"])
def test_a_rule_whose_constant_holds_a_mark_is_refused_not_left_out(model, text):
    # Left out with a warning, the rule's facts would be missing from every answer without an error.
    Person = _person(model)
    model.where(Person.name == "a").define(Person.new(id=8, name=text))
    with pytest.raises(ValueError, match=r"holds '__MARLO_PARAM_', the mark of a query parameter"):
        model.where(Person.id == 8).select(Person.name).to_df()


# --- compiled SQL cut into pieces and written into another statement ---------------------------------

# A table name may hold blanks and keywords; cut at a keyword inside it, the name's own text would be read as SQL.
KEYWORD_TABLE = 'o FROM x" AS "y'


@pytest.mark.parametrize("table_name", [None, KEYWORD_TABLE])
def test_a_computed_property_over_a_table_named_with_keywords(model, table_name):
    from tolvin_duckdb.std import strings

    Person = model.Concept("Person", table_name=table_name, identify_by={"id": Integer})
    Person.name = model.Property(f"{Person} has {String:name}")
    Person.label = model.Property(f"{Person} has {String:label}")
    model.define(Person.new(id=1, name="a"), Person.new(id=2, name="b FROM c"))
    model.define(Person.label(strings.concat(Person.name, " FROM x")))
    frame = model.where(Person).select(Person.id, Person.label).to_df()
    assert sorted(frame.values.tolist()) == [[1, "a FROM x"], [2, "b FROM c FROM x"]]


@pytest.mark.parametrize("table_name", [None, KEYWORD_TABLE])
def test_a_range_per_row_over_a_table_named_with_keywords(model, table_name):
    Order = model.Concept("Order", table_name=table_name, identify_by={"id": Integer})
    Order.qty = model.Property(f"{Order} has {Integer:qty}")
    model.define(Order.new(id=1, qty=1), Order.new(id=2, qty=0))
    pairs = sorted(map(tuple, model.range(Order.qty + 1).df[["id", "range"]].values.tolist()))
    # range(n) counts 0 .. n-1, one range per order.
    assert pairs == [(1, 0), (1, 1), (2, 0)]


def test_the_anti_join_rewrite_renames_references_but_not_values_spelling_them():
    from tolvin_duckdb.compiler.sql_postprocess import rewrite_anti_semijoin_exists

    sql = (
        'SELECT "p"."id" FROM "person" AS "p" WHERE NOT(EXISTS (SELECT 1 FROM "knows" WHERE '
        """"knows"."source_id" = "p"."id" AND "knows"."note" <> '"knows".x'))"""
    )
    assert rewrite_anti_semijoin_exists(sql) == (
        'SELECT "p"."id" FROM "person" AS "p" ANTI JOIN "knows" AS "knows_anti1" ON ('
        """"knows_anti1"."source_id" = "p"."id" AND "knows_anti1"."note" <> '"knows".x') """
    )


# --- a value a fact cannot carry as a literal ---------------------------------------------------------


def test_a_new_entity_as_the_value_of_a_column_property_is_refused_not_stored_as_its_text(model):
    Node = model.Concept("Node", identify_by={"id": String})
    Edge = model.Concept("Edge", identify_by={"eid": Integer})
    Edge.src = model.Property(f"{Edge} from {Node}")
    model.define(Node.new(id="a"))
    before = model.con.execute('SELECT count(*) FROM "edge"').fetchone()
    with pytest.raises(ValueError, match=r"Edge\.new\(.*was given a EntityCreation"):
        model.define(Edge.new(eid=0, src=Node.new(id="a")))
    assert model.con.execute('SELECT count(*) FROM "edge"').fetchone() == before
    # The entity named by its key is the supported spelling, and it links.
    model.define(Edge.new(eid=0, src=Node.lookup(id="a")))
    assert model.where(Edge.src(Node)).select(Edge.eid, Node.id).to_df().values.tolist() == [[0, "a"]]


@pytest.mark.parametrize("name", ["$k", "$j", "v $k"])
def test_a_result_name_spelling_a_parameter_is_no_parameter(model, name):
    # Only Parameter("j") is a parameter; a quoted result name spelling `$k` or `$j` is the caller's text.
    Person = _person(model)
    query = model.where(Person.name == Parameter("j")).select(Person.id.alias(name))
    frame = query.to_df(params={"j": "a"})
    assert list(frame.columns) == [name] and frame[name].tolist() == [1]
    with pytest.raises(ValueError, match=r"names 'k', which the query has no Parameter of; the query's parameters are 'j'"):
        query.to_df(params={"j": "a", "k": 1})
