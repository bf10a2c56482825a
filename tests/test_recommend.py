"""The join graph of a query and the advice report on it."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.recommendation_engine import (
    _incremental_view_option,
    collect_concept_refs,
    default_rel_join_table_name,
    find_cycles,
    get_join_step_info,
    get_pk,
    recommend,
)
from tolvin_duckdb.types import Integer, String

RULE = "=" * 42


def _social():
    model = tolvin_duckdb.Model()
    P = model.Concept("Person", identify_by={"id": Integer})
    City = model.Concept("City", identify_by={"code": String})
    P.knows = model.Relationship(f"{P} knows {P}")
    P.lives = model.Relationship(f"{P} lives in {City}")
    return model, P, City


def _graph(edges):
    adj: dict = {}
    for a, b in edges:
        adj.setdefault(a, set()).add(b)
        adj.setdefault(b, set()).add(a)
    return adj


@pytest.mark.parametrize(
    "edges, count",
    [
        ([("a", "b"), ("b", "c"), ("c", "a")], 1),
        ([("a", "b"), ("b", "c"), ("c", "d"), ("d", "a"), ("a", "c")], 3),
        ([(x, y) for x in "abcd" for y in "abcd" if x < y], 5),
        ([("a", "b")], 0),
    ],
    ids=["triangle", "square-with-diagonal", "k4", "back-and-forth"],
)
def test_find_cycles(edges, count):
    cycles = find_cycles(_graph(edges))
    assert len(cycles) == count
    assert len({tuple(sorted(c)) for c in cycles}) == count and all(len(c) >= 3 for c in cycles)


def test_empty_query_report_is_ten_lines():
    model, P, _City = _social()
    text = recommend(model.select())
    assert text.split("\n") == [
        RULE, " Marlo Query Recommendation Engine", RULE, "", "Analyzed query variables:", "  (None found)", "",
        "  No heavy optimization recommendations found. The query join pattern is optimized.", "", RULE,
    ]
    assert collect_concept_refs(None) == {}


def test_triangle_of_knows_is_one_cycle_recommendation():
    model, P, City = _social()
    a, b, c, d = P.ref("a"), P.ref("b"), P.ref("c"), City.ref("d")
    query = model.where(P.knows(a, b), P.knows(b, c), P.knows(c, a), a.id != 3).select(a.id, d.code)
    text = recommend(query)
    lines = text.split("\n")
    assert "  - Var 'd' of concept 'City'" in lines  # projection-only variable listed
    assert text.count("Join Graph Cycles Detected!") == 1 and "[Recommendation 1]" in text
    assert "  PersonPersonPersonCycle = Relationship(" in lines
    assert sum(line.startswith("  FROM rel_person_knows_person t1") for line in lines) == 2
    joins = [line for line in lines if line.startswith("  JOIN ")]
    assert len(joins) == 4 and "AND t3." in joins[1] and "AND" not in joins[0]
    # Three steps over one bridge table: no incremental view, the note instead.
    assert "it joins rel_person_knows_person more than once," in text
    assert "Option B: Create" not in text and "No heavy optimization" not in text


def test_inequality_pattern_report():
    model = tolvin_duckdb.Model()
    Tag = model.Concept("Tag", identify_by={"id": Integer})
    Msg = model.Concept("Message", identify_by={"id": Integer})
    Msg.reply_to = model.Property(f"{Msg} replies to {Msg}")
    Msg.tags = model.Relationship(f"{Msg} has tag {Tag}")
    Msg.topics = model.Relationship(f"{Msg} has topic {Tag}")
    c, m, t1, t2 = Msg.ref("c"), Msg.ref("m"), Tag.ref("t1"), Tag.ref("t2")
    query = model.where(Msg.tags(c, t1), Msg.topics(m, t2), c.reply_to == m, t1 != t2).select(c.id)
    lines = recommend(query).split("\n")
    assert "[Recommendation 1] Heavy Filter Inequality Pattern Detected!" in lines
    assert "  MessageSharesTagWithMessage = Relationship(" in lines
    assert "  JOIN message p2 ON p1.reply_to_id = p2.id" in lines or any(
        line.startswith("  JOIN message p2 ON p1.") for line in lines
    )
    # Both parents live in one table, so the incremental-view option gives way to the note.
    assert any(line.endswith("it joins message more than once,") for line in "\n".join(lines).split("\n"))
    # Different concepts, or a literal side, give nothing.
    for other in (model.where(Msg.tags(c, t1), c != t1), model.where(Msg.tags(c, t1), t1.id != 3)):
        assert "No heavy optimization" in recommend(other)


def test_join_steps_keys_and_bridge_names():
    model, P, City = _social()
    a, b = P.ref("a"), City.ref("b")
    refs = {"a": a, "b": b}
    rels = [("a", "b", P.lives.prop_obj)]
    table, u_col, v_col = get_join_step_info("a", "b", refs, rels, [])
    assert get_join_step_info("b", "a", refs, rels, []) == (table, v_col, u_col)
    assert get_join_step_info("a", "x", refs, rels, []) == ("unknown_join", "src_col", "tgt_col")
    assert get_pk(City) == "code" and get_pk(P) == "id"
    rel = P.lives.prop_obj
    rel.mapped_to = None
    assert default_rel_join_table_name(rel) == "rel_person_lives_city"


@pytest.mark.parametrize(
    "tables, repeated",
    [(["Person", "rel_x", "person"], "person"), (["b", "a", "b", "a", "a"], "a, b"), (["a", "b"], None)],
)
def test_incremental_view_option(tables, repeated):
    out = _incremental_view_option("v", "SELECT 1", tables)
    if repeated is None:
        assert out[1] == "  SELECT marlo_create_incremental_view('v', 'SELECT 1', 'natural');"
    else:
        assert len(out) == 1 and ("joins " + repeated + " more than once,\n") in out[0]
