"""A rule the engine refuses when it is registered, or whose evaluation fails, fails every query until it is removed,
on a real engine."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb import count, strings
from tolvin_duckdb.types import Integer


@pytest.fixture
def docs():
    """Orgs 1 and 2; docs 7 and 8 owned by org 1, doc 9 by org 2; one valid rule counting each org's docs."""
    model = tolvin_duckdb.Model()
    Org = model.Concept("Org", identify_by={"id": Integer})
    Doc = model.Concept("Doc", identify_by={"did": Integer})
    Org.size = model.Property(f"{Org} has {Integer:size}")
    Doc.owner = model.Relationship(f"{Doc} has {Org:owner}")
    Org.weighs = model.Relationship(f"{Org} weighs {Doc} with {Integer:w}")
    Org.sent = model.Relationship(f"{Org} sent {Doc} to {Org}")
    model.define(Org.new(id=1), Org.new(id=2), Doc.new(did=7), Doc.new(did=8), Doc.new(did=9))
    for did, org in ((7, 1), (8, 1), (9, 2)):
        model.define(Doc.owner(Doc.lookup(did=did), Org.lookup(id=org)))
    model.where(Doc.owner(Org)).define(Org.size(count(Doc).per(Org)))
    return model, Org, Doc


def _weight_left_out(model, Org, Doc):
    model.where(Doc.owner(Org)).define(Org.weighs(Doc))


def _two_of_three_ends(model, Org, Doc):
    other = Org.ref()
    model.where(Doc.owner(Org), other.id == 2).define(Org.sent(Doc, other))


def _sizes(model, Org):
    return sorted(model.where(Org.size > 0).select(Org.id, Org.size).to_df().itertuples(index=False, name=None))


REFUSED = [
    pytest.param(_weight_left_out, "Org.weighs", "needs a value for its value column", id="weight-left-out"),
]


def test_a_rule_head_with_two_of_three_ends_is_refused_where_it_is_stated(docs):
    # Refused before registration, so no query ever answers without it.
    model, Org, Doc = docs
    rules = list(model.datalog_rules)
    with pytest.raises(ValueError, match="relates 3 concepts .* gives all 3 ends"):
        _two_of_three_ends(model, Org, Doc)
    assert model.datalog_rules == rules


@pytest.mark.parametrize("add_rule, head, reason", REFUSED)
def test_refused_rule_fails_each_query_until_removed(docs, capsys, add_rule, head, reason):
    model, Org, Doc = docs
    add_rule(model, Org, Doc)
    refused = model.datalog_rules[-1]
    for _ in range(2):
        # The second query must not find the rules marked evaluated by the first.
        with pytest.raises(ValueError, match="was refused when it was registered") as caught:
            _sizes(model, Org)
        assert head in str(caught.value) and reason in str(caught.value)
    assert "WARNING: failed to register datalog rule " in capsys.readouterr().out
    # The other rule ran: org 1 owns two docs, org 2 one.
    assert model.con.execute("SELECT id, size FROM org ORDER BY id").fetchall() == [(1, 2), (2, 1)]

    # New data: evaluated again, still refused, the other rule's rows follow the data.
    model.define(Doc.new(did=10))
    model.define(Doc.owner(Doc.lookup(did=10), Org.lookup(id=2)))
    with pytest.raises(ValueError, match="was refused when it was registered"):
        _sizes(model, Org)
    assert model.con.execute("SELECT id, size FROM org ORDER BY id").fetchall() == [(1, 2), (2, 2)]

    model.datalog_rules.remove(refused)
    assert _sizes(model, Org) == [(1, 2), (2, 2)]


def test_refused_rule_fixed_by_its_valid_form(docs):
    model, Org, Doc = docs
    _weight_left_out(model, Org, Doc)
    with pytest.raises(ValueError, match="Org.weighs"):
        _sizes(model, Org)
    model.datalog_rules.pop()
    model.where(Doc.owner(Org)).define(Org.weighs(Doc, 5))
    org, doc = Org.ref(), Doc.ref()
    rows = model.where(org.weighs(doc, 5)).select(org.id, doc.did).to_df()
    assert sorted(rows.itertuples(index=False, name=None)) == [(1, 7), (1, 8), (2, 9)]


def test_per_rule_settle_reports_the_refused_rule_alone(docs):
    model, Org, Doc = docs
    _weight_left_out(model, Org, Doc)
    results = {result.description: result for result in model.flush_and_evaluate(on_error="collect")}
    assert set(results) == {"Org.size", "Org.weighs"}
    assert results["Org.size"].ok
    assert not results["Org.weighs"].ok
    assert "needs a value for its value column" in str(results["Org.weighs"].error)


def test_rule_failing_at_evaluation_fails_every_query_until_removed(docs):
    model, Org, Doc = docs
    Org.code = model.Property(f"{Org} has {Integer:code}")
    # Text into an integer property: the engine's write fails at every evaluation.
    model.where(Org.id > 0).define(Org.code(strings.concat("x", Org.id)))
    for _ in range(2):
        with pytest.raises(ValueError, match="Could not convert string 'x1'|Could not convert string 'x2'"):
            _sizes(model, Org)
    model.datalog_rules.pop()
    assert _sizes(model, Org) == [(1, 2), (2, 1)]
