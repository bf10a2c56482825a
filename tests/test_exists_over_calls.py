"""exists / not_exists / count over a relationship call or a property call, checked against hand-written SQL."""
from __future__ import annotations

import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Integer, String

from std_staff import needs_engine

# Person 3 knows nobody and works nowhere; person 1 knows two people; nobody knows person 4.
PEOPLE = [(1, "a", 5, 10), (2, "b", None, 10), (3, "c", 7, None), (4, "d", 1, 11)]
KNOWS = [(1, 2), (1, 3), (2, 3), (4, 1)]


class World:
    def __init__(self) -> None:
        m = tolvin_duckdb.Model()
        self.model = m
        self.Company = m.Concept("Company", identify_by={"id": Integer})
        P = self.Person = m.Concept("Person", identify_by={"id": Integer})
        P.name = m.Property(f"{P} has {String:name}")
        P.score = m.Property(f"{P} has {Integer:score}")
        P.works_for = m.Property(f"{P} works for {self.Company}")
        P.knows = m.Relationship(f"{P} knows {P}")
        P.social = m.Relationship(f"{P} is social")
        m.con.execute("INSERT INTO company VALUES (10), (11)")
        m.con.executemany("INSERT INTO person (id, name, score, works_for_id) VALUES (?, ?, ?, ?)", PEOPLE)
        for source, target in KNOWS:
            m.define(P.knows(P.lookup(id=source), P.lookup(id=target)))

    def sql(self, text: str) -> list:
        # The tables as declared, read directly: person(id, name, score, works_for_id) and the knows bridge.
        text = text.replace("KNOWS", "rel_person_knows_person")
        return sorted(self.model.con.execute(text).fetchall(), key=repr)


def _rows(query) -> list:
    frame = query.to_df()
    return sorted(
        (tuple(None if pd.isna(v) else v for v in row) for row in frame.itertuples(index=False, name=None)), key=repr
    )


@pytest.fixture(scope="module")
def world():
    return World()


_KNOWS_SOMEONE = "EXISTS (SELECT 1 FROM KNOWS k WHERE k.source_id = p.id)"

CASES = {
    "exists over a two-ended call": (
        lambda m, P, a, b, c: m.where(agg.exists(P.knows(a, b))).select(a.name),
        f"SELECT name FROM person p WHERE {_KNOWS_SOMEONE}",
    ),
    "not_exists over a two-ended call": (
        lambda m, P, a, b, c: m.where(agg.not_exists(P.knows(a, b))).select(a.name),
        f"SELECT name FROM person p WHERE NOT {_KNOWS_SOMEONE}",
    ),
    "not_exists over the other end": (
        lambda m, P, a, b, c: m.where(agg.not_exists(P.knows(b, a))).select(a.name),
        "SELECT name FROM person p WHERE NOT EXISTS (SELECT 1 FROM KNOWS k WHERE k.target_id = p.id)",
    ),
    "the dotted call": (
        lambda m, P, a, b, c: m.where(agg.exists(a.knows(b))).select(a.name),
        f"SELECT name FROM person p WHERE {_KNOWS_SOMEONE}",
    ),
    "exists per the outer variable": (
        lambda m, P, a, b, c: m.where(agg.exists(P.knows(a, b)).per(a)).select(a.name),
        f"SELECT name FROM person p WHERE {_KNOWS_SOMEONE}",
    ),
    "exists with a filter on the other end": (
        lambda m, P, a, b, c: m.where(agg.exists(P.knows(a, b)).where(b.score > 6)).select(a.name),
        "SELECT name FROM person p WHERE EXISTS "
        "(SELECT 1 FROM KNOWS k JOIN person q ON q.id = k.target_id WHERE k.source_id = p.id AND q.score > 6)",
    ),
    "exists over a concept-valued property": (
        lambda m, P, a, b, c: m.where(agg.exists(a.works_for(c))).select(a.name),
        "SELECT name FROM person p WHERE works_for_id IS NOT NULL",
    ),
    "not_exists over a concept-valued property": (
        lambda m, P, a, b, c: m.where(agg.not_exists(a.works_for(c))).select(a.name),
        "SELECT name FROM person p WHERE works_for_id IS NULL",
    ),
    "exists beside a count in the select": (
        lambda m, P, a, b, c: m.where(agg.exists(P.knows(a, b))).select(a.name, agg.count(a).alias("n")),
        f"SELECT name, 1 FROM person p WHERE {_KNOWS_SOMEONE}",
    ),
    "exists beside a sum per the variable": (
        lambda m, P, a, b, c: m.where(agg.exists(P.knows(a, b))).select(a.name, agg.sum(a.score).per(a).alias("s")),
        f"SELECT name, score FROM person p WHERE {_KNOWS_SOMEONE}",
    ),
    "exists under a grouped count per company": (
        lambda m, P, a, b, c: m.where(P.works_for(a, c), agg.exists(P.knows(a, b))).select(
            c.id, agg.count(a).per(c).alias("n")
        ),
        f"SELECT works_for_id, count(*) FROM person p WHERE works_for_id IS NOT NULL AND {_KNOWS_SOMEONE} "
        "GROUP BY works_for_id",
    ),
    "exists as a projection": (
        lambda m, P, a, b, c: m.select(a.name, agg.exists(P.knows(a, b)).alias("e")),
        f"SELECT name, {_KNOWS_SOMEONE} FROM person p",
    ),
    "not_exists of a filtered variable as a projection": (
        lambda m, P, a, b, c: m.select(a.name, agg.not_exists(b).where(P.knows(a, b)).alias("e")),
        f"SELECT name, NOT {_KNOWS_SOMEONE} FROM person p",
    ),
    "count of the links per person": (
        lambda m, P, a, b, c: m.select(a.name, agg.count(P.knows(a, b)).per(a).alias("n")),
        "SELECT name, (SELECT count(*) FROM KNOWS k WHERE k.source_id = p.id) FROM person p",
    ),
    "count of all links": (
        lambda m, P, a, b, c: m.select(agg.count(P.knows(a, b)).alias("n")),
        "SELECT count(*) FROM KNOWS",
    ),
}


@needs_engine
@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_exists_and_count_over_a_call_match_sql(world, case):
    build, sql = CASES[case]
    P = world.Person
    a, b, c = P.ref(), P.ref(), world.Company.ref()
    assert _rows(build(world.model, P, a, b, c)) == world.sql(sql)


@needs_engine
def test_a_call_is_no_value_to_sum(world):
    P = world.Person
    a, b = P.ref(), P.ref()
    with pytest.raises(Exception, match=r"sum\(\.\.\.\) was given the relationship call knows\(\.\.\.\) as its value"):
        world.model.select(agg.sum(P.knows(a, b)).alias("n")).to_df()


@needs_engine
def test_exists_over_a_call_in_a_rule_body_and_a_requirement():
    w = World()
    m, P = w.model, w.Person
    a, b = P.ref(), P.ref()
    m.where(agg.exists(P.knows(a, b))).define(P.social(a))
    s = P.ref()
    assert _rows(m.where(P.social(s)).select(s.name)) == w.sql(f"SELECT name FROM person p WHERE {_KNOWS_SOMEONE}")
    # As with exists(b).where(...), a requirement's aggregate without .per(...) is over every row.
    m.require(agg.exists(P.knows(P, b)).per(P), name="knows_someone")
    violations = m.con.execute(m.constraints["knows_someone"]).fetchall()
    assert len(violations) == len(w.sql(f"SELECT id FROM person p WHERE NOT {_KNOWS_SOMEONE}")) == 1


# Every variable of the test belongs to the query: with .per(...) each row is tested; without it the count
# would be over all of the query's rows while the query keeps each row, which is refused.
# Each case: the test, the variables it is per and that the query selects the names of, the expected rows.
PER_ROW = {
    "a value of the row's variable": (
        lambda P, a, b: (agg.exists(a.score), [a]),
        "SELECT name FROM person WHERE score IS NOT NULL",
    ),
    "no value of the row's variable": (
        lambda P, a, b: (agg.not_exists(a.score), [a]),
        "SELECT name FROM person WHERE score IS NULL",
    ),
    "a call between two selected variables": (
        lambda P, a, b: (agg.exists(P.knows(a, b)), [a, b]),
        "SELECT p.name, q.name FROM KNOWS k JOIN person p ON p.id = k.source_id JOIN person q ON q.id = k.target_id",
    ),
    "the dotted call": (
        lambda P, a, b: (agg.not_exists(a.knows(b)), [a, b]),
        "SELECT p.name, q.name FROM person p, person q "
        "WHERE NOT EXISTS (SELECT 1 FROM KNOWS k WHERE k.source_id = p.id AND k.target_id = q.id)",
    ),
}


@needs_engine
@pytest.mark.parametrize("case", list(PER_ROW), ids=list(PER_ROW))
def test_a_test_over_the_query_own_variables(world, case):
    build, sql = PER_ROW[case]
    m, P = world.model, world.Person
    a, b = P.ref(), P.ref()
    test, keys = build(P, a, b)
    assert _rows(m.where(test.per(*keys)).select(*(k.name for k in keys))) == world.sql(sql)
    unkeyed, _ = build(P, a, b)
    with pytest.raises(Exception, match=r"has no variable of its own and no \.per\(\.\.\.\).*\.per\(\.\.\.\) of them"):
        m.where(unkeyed).select(*(k.name for k in keys)).to_df()


# In a grouped query the same test without .per(...) would be one value over all of the query's rows, repeated
# on every group, so it keeps either every group or none: refused as well. With the grouping key as .per(...),
# it keeps the groups it holds for. Companies: 10 employs persons 1 (score 5) and 2 (no score), 11 person 4.
@needs_engine
def test_a_test_over_the_query_own_variables_in_a_grouped_query(world):
    m, P, C = world.model, world.Person, world.Company
    a = P.ref()
    kept = m.where(a.works_for == C, agg.exists(a).where(a.score > 3).per(C)).select(C.id, agg.count(a).per(C))
    assert _rows(kept) == world.sql(
        "SELECT works_for_id, count(*) FROM person p WHERE works_for_id IS NOT NULL GROUP BY works_for_id "
        "HAVING count(*) FILTER (WHERE score > 3) > 0"
    )
    for test in (agg.exists(a).where(a.score > 3), agg.not_exists(a.score), agg.count(a).where(a.score > 3) > 0):
        query = m.where(a.works_for == C, test).select(C.id, agg.count(a).per(C))
        with pytest.raises(Exception, match=r"of a grouped query has no variable of its own and no \.per\(\.\.\.\)"):
            query.to_df()
