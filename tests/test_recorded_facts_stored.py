"""Facts recorded with define_facts are stored rows: what the user changes through SQL stays changed.

Employees 1..4; each case records facts, changes them through SQL or takes some back through
`model.datalog_rules`, and compares the ages, links and employees with the values written by hand, after
further evaluations and after the file is closed and opened again (the facts are not recorded again then).
"""
from __future__ import annotations

import gc

import pandas as pd
import pytest

import tolvin_duckdb as td
from tolvin_duckdb.types import Integer, String


def _declare(path: str):
    m = td.Model(db_path=path)
    E = m.Concept("Emp", identify_by={"eid": Integer})
    E.age = m.Property(f"{E} has {Integer:age}")
    E.knows = m.Relationship(f"{E} knows {E:friend}")
    D = m.Concept("Dept", identify_by={"code": String})
    E.dept = m.Property(f"{E} works in {D:dept}")
    return m, E, D


def _close(m) -> None:
    m.con.close()
    gc.collect()


def _ages(m, E) -> dict:
    got = m.select(E.eid, E.age).to_df()
    return {int(e): int(a) for e, a in got.values.tolist() if not pd.isna(a)}


def _links(m, E) -> list:
    a, b = E.ref(), E.ref()
    return sorted(map(tuple, m.where(a.knows(b)).select(a.eid, b.eid.alias("f")).to_df().values.tolist()))


def _emps(m, E) -> list:
    return sorted(int(e) for e in m.select(E.eid).to_df()["eid"])


def _answers(m, E) -> tuple:
    return _ages(m, E), _links(m, E), _emps(m, E)


def _rules(m, E) -> None:
    """Rules writing each relation the facts write: every evaluation rebuilds those relations."""
    x, y = E.ref(), E.ref()
    m.where(x.eid == 4).define(x.age(40))
    m.where(x.eid == 4, y.eid == 1).define(x.knows(y))
    m.where(x.eid == 4).define(E.new(eid=x.eid + 10))


_LINK = "rel_emp_knows_emp"

# (SQL changing the recorded rows, the ages, links and employees expected afterwards)
SQL_CHANGES = {
    "value updated": ("UPDATE emp SET age = 11 WHERE eid = 1", {1: 11, 2: 20}, [(1, 2), (2, 3)]),
    "value deleted": ("UPDATE emp SET age = NULL WHERE eid = 2", {1: 10}, [(1, 2), (2, 3)]),
    "link deleted": (f"DELETE FROM {_LINK} WHERE source_id = 1", {1: 10, 2: 20}, [(2, 3)]),
    "link moved": (f"UPDATE {_LINK} SET target_id = 4 WHERE source_id = 2", {1: 10, 2: 20}, [(1, 2), (2, 4)]),
    "entity deleted": ("DELETE FROM emp WHERE eid = 5", {1: 10, 2: 20}, [(1, 2), (2, 3)]),
}


@pytest.mark.parametrize("change", list(SQL_CHANGES))
def test_a_recorded_row_changed_through_sql_stays_changed(change, tmp_path):
    path = str(tmp_path / "facts.db")
    m, E, _ = _declare(path)
    m.define(*[E.new(eid=i) for i in range(1, 5)])
    _rules(m, E)
    m.define_facts(E.age(E.lookup(eid=1), 10), E.age(E.lookup(eid=2), 20), E.new(eid=5, age=50))
    m.define_facts(E.knows(E.lookup(eid=1), E.lookup(eid=2)), E.knows(E.lookup(eid=2), E.lookup(eid=3)))
    ages, links, emps = _answers(m, E)
    assert (ages, links, emps) == ({1: 10, 2: 20, 4: 40, 5: 50}, [(1, 2), (2, 3), (4, 1)], [1, 2, 3, 4, 5, 14])

    sql, ages, links = SQL_CHANGES[change]
    m.con.execute(sql)
    emps = [1, 2, 3, 4, 14] if change == "entity deleted" else [1, 2, 3, 4, 5, 14]
    if change != "entity deleted":
        ages = {**ages, 5: 50}
    want = ({**ages, 4: 40}, sorted(links + [(4, 1)]), emps)
    assert _answers(m, E) == want
    # A new rule: every relation is evaluated again.
    x = E.ref()
    m.where(x.eid == 3).define(x.age(30))
    want = ({**want[0], 3: 30}, want[1], want[2])
    assert _answers(m, E) == want
    _close(m)
    m, E, _ = _declare(path)
    _rules(m, E)
    x = E.ref()
    m.where(x.eid == 3).define(x.age(30))
    assert _answers(m, E) == want
    _close(m)


def test_taking_a_fact_back_takes_back_its_rows_only():
    m, E, _ = _declare(":memory:")
    m.define(*[E.new(eid=i) for i in range(1, 5)])
    m.define(E.knows(E.lookup(eid=3), E.lookup(eid=4)))
    x = E.ref()
    m.where(x.eid == 2).define(x.age(20))
    m.define_facts(E.age(E.lookup(eid=1), 10), E.age(E.lookup(eid=2), 20), E.age(E.lookup(eid=3), 30))
    m.define_facts(E.knows(E.lookup(eid=1), E.lookup(eid=2)), E.knows(E.lookup(eid=2), E.lookup(eid=3)))
    m.define_facts(E.knows(E.lookup(eid=2), E.lookup(eid=3)), E.knows(E.lookup(eid=3), E.lookup(eid=4)))
    m.define_facts(E.new(eid=6, age=60))
    age1, age2, age3, link12, link23, link23_again, link34, emp6 = list(m.datalog_rules)[1:]
    assert _answers(m, E) == ({1: 10, 2: 20, 3: 30, 6: 60}, [(1, 2), (2, 3), (3, 4)], [1, 2, 3, 4, 6])

    m.con.execute("UPDATE emp SET age = 31 WHERE eid = 3")
    m.datalog_rules.remove(age1)  # its value goes
    m.datalog_rules.remove(age2)  # the rule still derives 20
    m.datalog_rules.remove(age3)  # the value the user changed is not the fact's
    m.datalog_rules.remove(link12)
    m.datalog_rules.remove(link23)  # the same link is recorded by a fact still in force
    del m.datalog_rules[m.datalog_rules.index(emp6)]
    assert _answers(m, E) == ({2: 20, 3: 31}, [(2, 3), (3, 4)], [1, 2, 3, 4])
    # A row stored beside a fact with the same values is that fact's row: taking the fact back takes it.
    m.datalog_rules.remove(link34)
    m.datalog_rules.pop(m.datalog_rules.index(link23_again))
    assert _answers(m, E) == ({2: 20, 3: 31}, [], [1, 2, 3, 4])
    # Recorded again, a fact is written again.
    m.define_facts(E.age(E.lookup(eid=1), 10))
    assert _ages(m, E) == {1: 10, 2: 20, 3: 31}


def test_a_fact_waits_for_the_entities_it_names(tmp_path):
    path = str(tmp_path / "wait.db")
    m, E, D = _declare(path)
    m.define(E.new(eid=1, age=65), E.new(eid=2, age=30))
    # Emp 7 does not exist yet; the Dept "senior" is derived by a rule.
    m.define_facts(E.age(E.lookup(eid=7), 70))
    x = E.ref()
    m.where(x.age > 60).define(D.new(code="senior"))
    m.define_facts(E.new(eid=8, dept=D.lookup(code="senior")))
    assert _ages(m, E) == {1: 65, 2: 30}
    e = E.ref()
    assert m.where(e.dept.code == "senior").select(e.eid).to_df()["eid"].tolist() == [8]
    m.define(E.new(eid=7))
    assert _ages(m, E) == {1: 65, 2: 30, 7: 70}
    m.con.execute("UPDATE emp SET age = 71 WHERE eid = 7")
    m.con.execute("UPDATE emp SET age = 66 WHERE eid = 1")
    assert _ages(m, E) == {1: 66, 2: 30, 7: 71}
    _close(m)
    m, E, D = _declare(path)
    x = E.ref()
    m.where(x.age > 60).define(D.new(code="senior"))
    assert _ages(m, E) == {1: 66, 2: 30, 7: 71}
    e = E.ref()
    assert m.where(e.dept.code == "senior").select(e.eid).to_df()["eid"].tolist() == [8]
    _close(m)


def test_a_file_whose_facts_an_earlier_version_kept_as_rules_answers_the_same(tmp_path):
    from tolvin_duckdb.compiler.datalog_rule import DatalogRule
    from tolvin_duckdb.query import Query

    path = str(tmp_path / "earlier.db")

    def facts(E):
        return [E.age(E.lookup(eid=1), 10), E.age(E.lookup(eid=2), 20), E.knows(E.lookup(eid=1), E.lookup(eid=2))]

    m, E, _ = _declare(path)
    m.define(*[E.new(eid=i) for i in range(1, 5)])
    _rules(m, E)
    # As the earlier version recorded facts: rules with an empty body, their rows recorded as derived.
    for head in facts(E):
        m.datalog_rules.append(DatalogRule([head], Query(m, [])))
    with m.rule_only_change():
        m.datalog_dirty = True
    want = ({1: 10, 2: 20, 4: 40}, [(1, 2), (4, 1)], [1, 2, 3, 4, 14])
    assert _answers(m, E) == want
    assert m.con.execute('SELECT count(*) FROM "__marlo_derived_col:emp.age"').fetchone()[0] == 3
    _close(m)

    m, E, _ = _declare(path)
    _rules(m, E)
    m.define_facts(*facts(E))
    assert _answers(m, E) == want
    # A write the rules read: evaluated again, the facts' rows stay.
    m.con.execute("UPDATE emp SET age = NULL WHERE eid = 1")
    assert _answers(m, E) == ({2: 20, 4: 40}, want[1], want[2])
    _close(m)


def test_facts_stay_rules_while_evaluations_rebuild_from_the_rules_alone():
    m, E, _ = _declare(":memory:")
    m.con.execute("SET marlo_datalog_keep_stored_rows = false")
    m.define(*[E.new(eid=i) for i in range(1, 5)])
    m.define(E.age(E.lookup(eid=2), 20))
    m.define_facts(E.age(E.lookup(eid=1), 10))
    x = E.ref()
    m.where(x.eid == 4).define(x.age(40))
    assert _ages(m, E) == {1: 10, 4: 40}
    x = E.ref()
    m.where(x.eid == 3).define(x.age(30))
    assert _ages(m, E) == {1: 10, 3: 30, 4: 40}


def test_a_frame_fact_waits_whole_until_every_row_finds_its_entity(tmp_path):
    """Rows of one frame fact whose employees do not exist yet are applied when those employees appear, whether
    they are stored or derived by a rule added later, through evaluations and after the file is reopened."""
    path = str(tmp_path / "frame.db")
    m, E, D = _declare(path)
    m.define(E.new(eid=1), E.new(eid=2))
    frame = {1: 11, 2: 12, 7: 17}
    data = m.data(pd.DataFrame({"eid": list(frame), "age": list(frame.values())}))
    m.define_facts(E.age(E.lookup(eid=data.eid), data.age))
    # Dept "hi" is derived from an age the frame gives Emp 7; "lo" only once a second rule is added.
    x = E.ref()
    m.where(x.age > 15).define(D.new(code="hi"))
    depts = m.data(pd.DataFrame({"eid": [21, 22], "dept": ["hi", "lo"]}))
    m.define_facts(E.new(eid=depts.eid, dept=D.lookup(code=depts.dept)))

    def dept_rows():
        e = E.ref()
        return sorted(map(tuple, m.select(e.eid, e.dept.code).to_df().values.tolist()))

    assert _ages(m, E) == {1: 11, 2: 12} and dept_rows() == []
    m.define(E.new(eid=7))
    # Emp 7 gets 17 > 15: Dept "hi" exists, so Emp 21 is created.
    assert _ages(m, E) == frame and dept_rows() == [(21, "hi")]
    y = E.ref()
    m.where(y.age < 12).define(D.new(code="lo"))
    assert dept_rows() == [(21, "hi"), (22, "lo")]
    assert _emps(m, E) == [1, 2, 7, 21, 22]
    # Every row is written now: a change through SQL stays.
    m.con.execute("UPDATE emp SET age = 13 WHERE eid = 2")
    want = {**frame, 2: 13}
    assert _ages(m, E) == want
    _close(m)
    m, E, D = _declare(path)
    x, y = E.ref(), E.ref()
    m.where(x.age > 15).define(D.new(code="hi"))
    m.where(y.age < 12).define(D.new(code="lo"))
    assert _ages(m, E) == want and dept_rows() == [(21, "hi"), (22, "lo")]
    _close(m)


def test_a_group_of_facts_writes_those_found_and_keeps_the_others_waiting():
    """Many literal facts are evaluated as one group: those whose employee is missing wait, the others are
    written at once (an SQL change of one of them stays while the others still wait)."""
    m, E, _ = _declare(":memory:")
    m.define(*[E.new(eid=i) for i in range(0, 40, 2)])
    ages = {i: 100 + i for i in range(40)}
    m.define_facts(*[E.age(E.lookup(eid=i), age) for i, age in ages.items()])
    assert _ages(m, E) == {i: a for i, a in ages.items() if i % 2 == 0}
    m.con.execute("UPDATE emp SET age = 1 WHERE eid = 0")
    m.define(*[E.new(eid=i) for i in range(1, 40, 2)])
    assert _ages(m, E) == {**ages, 0: 1}


def test_clearing_or_slicing_the_rules_takes_back_the_facts_they_held():
    m, E, _ = _declare(":memory:")
    m.define(*[E.new(eid=i) for i in range(1, 5)])
    m.define(E.age(E.lookup(eid=4), 44))
    x = E.ref()
    m.where(x.eid == 3).define(x.age(33))
    m.define_facts(E.age(E.lookup(eid=1), 10), E.age(E.lookup(eid=2), 20))
    m.define_facts(E.knows(E.lookup(eid=1), E.lookup(eid=2)), E.new(eid=6))
    assert _answers(m, E) == ({1: 10, 2: 20, 3: 33, 4: 44}, [(1, 2)], [1, 2, 3, 4, 6])
    # rules: [rule age 33, age 1, age 2, link, Emp 6]; a slice replaced by one fact of its own.
    m.datalog_rules[1:3] = [m.datalog_rules[2]]
    assert _answers(m, E) == ({2: 20, 3: 33, 4: 44}, [(1, 2)], [1, 2, 3, 4, 6])
    m.datalog_rules[2:] = []
    assert _answers(m, E) == ({2: 20, 3: 33, 4: 44}, [], [1, 2, 3, 4])
    m.datalog_rules.clear()
    x = E.ref()
    m.where(x.eid == 3).define(x.age(33))
    assert _answers(m, E) == ({3: 33, 4: 44}, [], [1, 2, 3, 4])


def test_facts_written_before_rebuilding_from_the_rules_alone_are_kept(tmp_path):
    """Turning `marlo_datalog_keep_stored_rows` off after facts were written keeps them (they are rules again
    while it is off) and turning it on again makes them stored rows again."""
    m, E, _ = _declare(":memory:")
    m.define(*[E.new(eid=i) for i in range(1, 5)])
    m.define_facts(E.age(E.lookup(eid=1), 10), E.knows(E.lookup(eid=1), E.lookup(eid=2)))
    x = E.ref()
    m.where(x.eid == 4).define(x.age(40))
    assert _answers(m, E) == ({1: 10, 4: 40}, [(1, 2)], [1, 2, 3, 4])
    m.con.execute("SET marlo_datalog_keep_stored_rows = false")
    x = E.ref()
    m.where(x.eid == 3).define(x.age(30))
    assert _answers(m, E) == ({1: 10, 3: 30, 4: 40}, [(1, 2)], [1, 2, 3, 4])
    m.con.execute("SET marlo_datalog_keep_stored_rows = true")
    x = E.ref()
    m.where(x.eid == 2).define(x.age(20))
    assert _answers(m, E) == ({1: 10, 2: 20, 3: 30, 4: 40}, [(1, 2)], [1, 2, 3, 4])
    m.con.execute(f"DELETE FROM {_LINK}")
    m.con.execute("UPDATE emp SET age = 11 WHERE eid = 1")
    x = E.ref()
    m.where(x.eid == 2).define(x.knows(x))
    assert _answers(m, E) == ({1: 11, 2: 20, 3: 30, 4: 40}, [(2, 2)], [1, 2, 3, 4])



def test_a_fact_about_an_entity_the_rules_derive_keeps_its_value():
    """The row of a derived entity is made again at each evaluation: a recorded value in it stays applied."""
    m, E, _ = _declare(":memory:")
    m.define(E.new(eid=1, age=50))
    x = E.ref()
    m.where(x.eid == 1).define(E.new(eid=x.eid + 20))
    m.define_facts(E.age(E.lookup(eid=21), 5), E.knows(E.lookup(eid=21), E.lookup(eid=1)))
    assert (_ages(m, E), _links(m, E)) == ({1: 50, 21: 5}, [(21, 1)])
    for tens in (3, 4):
        x = E.ref()
        m.where(x.eid == 1).define(E.new(eid=x.eid + tens * 10))
        assert (_ages(m, E), _links(m, E)) == ({1: 50, 21: 5}, [(21, 1)])
    m.con.execute("UPDATE emp SET age = 51 WHERE eid = 1")
    assert (_ages(m, E), _links(m, E)) == ({1: 51, 21: 5}, [(21, 1)])
    # Without the rule deriving Emp 21, the facts about it state nothing; with it again, they hold again.
    rule = m.datalog_rules[0]
    m.datalog_rules.remove(rule)
    with m.rule_only_change():
        m.datalog_dirty = True
    assert (_ages(m, E), _links(m, E), _emps(m, E)) == ({1: 51}, [], [1, 31, 41])
    m.datalog_rules.insert(0, rule)
    with m.rule_only_change():
        m.datalog_dirty = True
    assert (_ages(m, E), _links(m, E), _emps(m, E)) == ({1: 51, 21: 5}, [(21, 1)], [1, 21, 31, 41])



# What each rule adds to the rows stored beside them (ages {1: 10}, no link, employees 1-4), in the order of
# `model.datalog_rules`: a recorded fact, the rules of `_rules`, and one more giving Emp 3 the age 33.
_RULE_ROWS = {
    "fact 1-2": ({}, {(1, 2)}, set()),
    "age 4": ({4: 40}, set(), set()),
    "link 4-1": ({}, {(4, 1)}, set()),
    "Emp 14": ({}, set(), {14}),
    "age 3": ({3: 33}, set(), set()),
}
_RULE_REMOVALS = {
    "remove": (lambda rules: rules.remove(rules[1]), ["fact 1-2", "link 4-1", "Emp 14", "age 3"]),
    "pop": (lambda rules: rules.pop(2), ["fact 1-2", "age 4", "Emp 14", "age 3"]),
    "del": (lambda rules: rules.__delitem__(3), ["fact 1-2", "age 4", "link 4-1", "age 3"]),
    "slice": (lambda rules: rules.__setitem__(slice(1, 3), []), ["fact 1-2", "Emp 14", "age 3"]),
    "clear": (lambda rules: rules.clear(), []),
}


@pytest.mark.parametrize("removal", list(_RULE_REMOVALS))
def test_the_next_question_after_taking_rules_out_sees_only_what_the_rest_derive(removal):
    m, E, _ = _declare(":memory:")
    m.define(*[E.new(eid=i) for i in range(1, 5)])
    m.define(E.age(E.lookup(eid=1), 10))
    m.define_facts(E.knows(E.lookup(eid=1), E.lookup(eid=2)))
    _rules(m, E)
    x = E.ref()
    m.where(x.eid == 3).define(x.age(33))

    def expected(labels: list) -> tuple:
        ages, links, emps = {1: 10}, set(), {1, 2, 3, 4}
        for label in labels:
            more_ages, more_links, more_emps = _RULE_ROWS[label]
            ages, links, emps = {**ages, **more_ages}, links | more_links, emps | more_emps
        return ages, sorted(links), sorted(emps)

    assert _answers(m, E) == expected(list(_RULE_ROWS))
    take_out, left = _RULE_REMOVALS[removal]
    take_out(m.datalog_rules)
    assert _answers(m, E) == expected(left)
