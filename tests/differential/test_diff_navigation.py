"""Relationship navigation as users write it, answered by the package and by hand-written DuckDB SQL.

Chained reads (`e.knows.knows.name`), several variables of one concept in one question, relationships read from
the other end, optional calls, negations and `|` over chained reads, and members stored every way the model
allows: a foreign key on either end, a bridge behind a single-valued property, a bridge of plain values.

Meanings the SQL states: a select is one row per binding, so a multi-valued member multiplies rows; a chained
read makes a variable of its own, joined into the rows, unless only a negation or one branch of an OR reads it,
where it ranges inside that part (`not_(e.knows.age > t)`: no friend older than t); so does one read only inside an
aggregate with keys of its own (`sum(e.works_on.budget).per(e)`: no value for an employee without projects). A negated condition on a
member held in rows of another table asks that no such row satisfy it, so an entity with no such row passes.
"""
from __future__ import annotations

import random

import tolvin_duckdb as td
from tolvin_duckdb import ForeignKey, JoinTable, Relationship, not_
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import String
from harness import Case, check, package_rows, parametrize, sql_rows
from world import CITIES, World, _insert

SKILLS = ("sql", "go", "art", "law")


def _tagged(pairs: list) -> tuple:
    """Several (tag, package rows, independent rows) as one answer each way."""
    got = [(tag,) + tuple(r) for tag, rows, _ in pairs for r in rows]
    expected = [(tag,) + tuple(r) for tag, _, rows in pairs for r in rows]
    return got, expected


# --- chained reads -----------------------------------------------------------------------------------------


def chained_reads_in_projections(w, con, rng):
    # A chained read through a multi-valued member is one row per value reached; through a missing link, none.
    E, P = w.Emp, w.Proj
    return _tagged([
        ("2hop", package_rows(w.model.where(E).select(E.id, E.knows.knows.name)), sql_rows(
            con, "SELECT k.src, g.name FROM knows k JOIN knows k2 ON k2.src = k.dst JOIN emp g ON g.id = k2.dst")),
        ("boss", package_rows(w.model.where(E).select(E.id, E.boss.knows.city)), sql_rows(
            con, "SELECT e.id, f.city FROM emp e JOIN emp b ON b.id = e.boss JOIN knows k ON k.src = b.id "
            "JOIN emp f ON f.id = k.dst")),
        ("lead", package_rows(w.model.where(E).select(E.id, E.works_on.lead.name)), sql_rows(
            con, "SELECT x.emp, l.name FROM works_on x JOIN proj p ON p.id = x.proj JOIN emp l ON l.id = p.lead")),
        ("dept", package_rows(w.model.where(P).select(P.id, P.lead.knows.dept.name)), sql_rows(
            con, "SELECT p.id, d.name FROM proj p JOIN emp l ON l.id = p.lead JOIN knows k ON k.src = l.id "
            "JOIN emp f ON f.id = k.dst JOIN dept d ON d.id = f.dept")),
    ])


def chained_reads_in_filters(w, con, rng):
    E, t, b = w.Emp, rng.randint(20, 65), rng.randint(1, 20) * 100
    P = w.Proj
    return _tagged([
        ("friend", package_rows(w.model.where(E.knows.age > t).select(E.id)), sql_rows(
            con, "SELECT k.src FROM knows k JOIN emp f ON f.id = k.dst WHERE f.age > ?", [t])),
        ("dept", package_rows(w.model.where(P.lead.dept.budget > b).select(P.id, P.lead.dept.name)), sql_rows(
            con, "SELECT p.id, d.name FROM proj p JOIN emp l ON l.id = p.lead JOIN dept d ON d.id = l.dept "
            "WHERE d.budget > ?", [b])),
        ("distinct", package_rows(w.model.where(E.age > t).select(td.distinct(E.knows.city))), sql_rows(
            con, "SELECT DISTINCT f.city FROM emp e JOIN knows k ON k.src = e.id JOIN emp f ON f.id = k.dst "
            "WHERE e.age > ?", [t])),
        ("sum", package_rows(w.model.where(E).select(E.id, agg.sum(E.works_on.budget).per(E))), sql_rows(
            con, "SELECT e.id, sum(p.budget) FROM emp e LEFT JOIN works_on x ON x.emp = e.id "
            "LEFT JOIN proj p ON p.id = x.proj GROUP BY e.id")),
    ])


def chained_reads_under_negation(w, con, rng):
    # The friend, project or lead a negated chained read reaches ranges inside the negation: each row once.
    E, P = w.Emp, w.Proj
    t, c, b = rng.randint(25, 60), rng.choice(CITIES), rng.randint(1, 30) * 50
    return _tagged([
        ("friend", package_rows(w.model.where(E, not_(E.knows.age > t)).select(E.id)), sql_rows(
            con, "SELECT id FROM emp e WHERE NOT EXISTS (SELECT 1 FROM knows k JOIN emp f ON f.id = k.dst "
            "WHERE k.src = e.id AND f.age > ?)", [t])),
        ("2hop", package_rows(w.model.where(E, not_(E.knows.knows.city == c)).select(E.id)), sql_rows(
            con, "SELECT id FROM emp e WHERE NOT EXISTS (SELECT 1 FROM knows k JOIN knows k2 ON k2.src = k.dst "
            "JOIN emp g ON g.id = k2.dst WHERE k.src = e.id AND g.city = ?)", [c])),
        ("proj", package_rows(w.model.where(E.age > 30, not_(E.works_on.budget > b)).select(E.id)), sql_rows(
            con, "SELECT id FROM emp e WHERE age > 30 AND NOT EXISTS (SELECT 1 FROM works_on x "
            "JOIN proj p ON p.id = x.proj WHERE x.emp = e.id AND p.budget > ?)", [b])),
        ("boss", package_rows(w.model.where(E, not_(E.boss.city == c)).select(E.id)), sql_rows(
            con, "SELECT id FROM emp e WHERE NOT EXISTS (SELECT 1 FROM emp b WHERE b.id = e.boss AND b.city = ?)",
            [c])),
        ("lead", package_rows(w.model.where(P, not_(P.lead.knows.age > t)).select(P.id)), sql_rows(
            con, "SELECT id FROM proj p WHERE NOT EXISTS (SELECT 1 FROM emp l JOIN knows k ON k.src = l.id "
            "JOIN emp f ON f.id = k.dst WHERE l.id = p.lead AND f.age > ?)", [t])),
        ("beside", package_rows(w.model.where(E.knows.city == c, not_(E.works_on.budget > b)).select(E.id)),
         sql_rows(con, "SELECT e.id FROM emp e JOIN knows k ON k.src = e.id JOIN emp f ON f.id = k.dst "
                  "WHERE f.city = ? AND NOT EXISTS (SELECT 1 FROM works_on x JOIN proj p ON p.id = x.proj "
                  "WHERE x.emp = e.id AND p.budget > ?)", [c, b])),
    ])


def negated_count_over_a_relationship(w, con, rng):
    # A count of a relationship's values per employee ranges over that employee's own links, so an employee
    # without friends counts 0; the negated threshold and the plain one split every employee.
    E, n = w.Emp, rng.randint(0, 3)
    many = package_rows(w.model.where(E, agg.count(E.knows).per(E) > n).select(E.id))
    few = package_rows(w.model.where(E, not_(agg.count(E.knows).per(E) > n)).select(E.id))
    got = [(True,) + r for r in many] + [(False,) + r for r in few]
    return got, sql_rows(
        con, "SELECT count(k.dst) > ?, e.id FROM emp e LEFT JOIN knows k ON k.src = e.id GROUP BY e.id", [n])


def chained_reads_in_branches_of_an_or(w, con, rng):
    # A navigated variable read only in branches is some friend per branch: each employee at most once.
    E, t, s, c = w.Emp, rng.randint(40, 65), rng.randint(20, 35), rng.choice(CITIES)
    f = E.knows.ref(None)
    return _tagged([
        ("one", package_rows(w.model.where((E.knows.age > t) | (E.age < s)).select(E.id)), sql_rows(
            con, "SELECT id FROM emp e WHERE age < ? OR EXISTS (SELECT 1 FROM knows k JOIN emp f ON f.id = k.dst "
            "WHERE k.src = e.id AND f.age > ?)", [s, t])),
        ("both", package_rows(w.model.where((f.age > t) | (f.city == c)).select(E.id)), sql_rows(
            con, "SELECT id FROM emp e WHERE EXISTS (SELECT 1 FROM knows k JOIN emp f ON f.id = k.dst "
            "WHERE k.src = e.id AND (f.age > ? OR f.city = ?))", [t, c])),
    ])


# --- several variables of one concept ----------------------------------------------------------------------


def self_joins_between_variables(w, con, rng):
    E, t = w.Emp, rng.randint(40, 65)
    a, b, c = E.ref(), E.ref(), E.ref()
    return _tagged([
        ("mutual", package_rows(w.model.where(a.knows(b), b.knows(a), a.id < b.id).select(a.id, b.id)), sql_rows(
            con, "SELECT k.src, k.dst FROM knows k JOIN knows r ON r.src = k.dst AND r.dst = k.src "
            "WHERE k.src < k.dst")),
        ("city", package_rows(w.model.where(a.city == b.city, a.id != b.id, a.age > t).select(a.id, b.id)),
         sql_rows(con, "SELECT a.id, b.id FROM emp a JOIN emp b ON a.city = b.city WHERE a.id <> b.id AND a.age > ?",
                  [t])),
        ("peers", package_rows(w.model.where(a.boss == b.boss, a.id < b.id).select(a.id, b.id)), sql_rows(
            con, "SELECT a.id, b.id FROM emp a JOIN emp b ON a.boss = b.boss WHERE a.id < b.id")),
        ("2hop", package_rows(w.model.where(a.knows(b), b.knows(c), a.id != c.id).select(td.distinct(a.id, c.id))),
         sql_rows(con, "SELECT DISTINCT k.src, k2.dst FROM knows k JOIN knows k2 ON k2.src = k.dst "
                  "WHERE k.src <> k2.dst")),
        ("oneway", package_rows(w.model.where(a.knows(b), not_(b.knows(a))).select(a.id, b.id)), sql_rows(
            con, "SELECT src, dst FROM knows k WHERE NOT EXISTS (SELECT 1 FROM knows r WHERE r.src = k.dst "
            "AND r.dst = k.src)")),
        ("per", package_rows(w.model.where(a.knows(b), a.city == b.city).select(
            a.id, agg.count(b).per(a), agg.avg(b.age).per(a))), sql_rows(
            con, "SELECT a.id, count(*), avg(b.age) FROM knows k JOIN emp a ON a.id = k.src "
            "JOIN emp b ON b.id = k.dst WHERE a.city = b.city GROUP BY a.id")),
    ])


def members_read_from_the_other_end(w, con, rng):
    E, P = w.Emp, w.Proj
    a, b, x = E.ref(), E.ref(), rng.randint(1, 20)
    return _tagged([
        ("reports", package_rows(w.model.where(b.boss == a).select(a.id, agg.count(b).per(a))), sql_rows(
            con, "SELECT a.id, count(*) FROM emp a JOIN emp b ON b.boss = a.id GROUP BY a.id")),
        ("leads", package_rows(w.model.where(P.lead == E).select(E.id, agg.count(P).per(E))), sql_rows(
            con, "SELECT e.id, count(*) FROM proj p JOIN emp e ON e.id = p.lead GROUP BY e.id")),
        ("known_by", package_rows(w.model.where(a.knows(b), b.id == x).select(a.id)), sql_rows(
            con, "SELECT src FROM knows WHERE dst = ?", [x])),
        ("self", package_rows(w.model.where(E.knows(E)).select(E.id)), sql_rows(
            con, "SELECT src FROM knows WHERE src = dst")),
    ])


def optional_relationship_calls(w, con, rng):
    # An optional call keeps the employees without a link. An optional variable makes only the hop to its own
    # row optional: through a bridge the bridge stays required, so employees without friends are not kept.
    E, t = w.Emp, rng.randint(30, 60)
    f, p, g, b = E.ref(), w.Proj.ref(), E.ref().optional(), E.ref().optional()
    return _tagged([
        ("target", package_rows(w.model.where(E.knows(g)).select(E.id, g.name)), sql_rows(
            con, "SELECT k.src, f.name FROM knows k LEFT JOIN emp f ON f.id = k.dst")),
        ("boss", package_rows(w.model.where(E.boss == b, E.age > t).select(E.id, b.city)), sql_rows(
            con, "SELECT e.id, b.city FROM emp e LEFT JOIN emp b ON b.id = e.boss WHERE e.age > ?", [t])),
        ("friend", package_rows(w.model.where(E.knows(E, f).optional()).select(E.id, f.name)), sql_rows(
            con, "SELECT e.id, f.name FROM emp e LEFT JOIN knows k ON k.src = e.id LEFT JOIN emp f ON f.id = k.dst")),
        ("proj", package_rows(w.model.where(E.age > t, E.works_on(E, p).optional()).select(E.id, p.budget)),
         sql_rows(con, "SELECT e.id, p.budget FROM emp e LEFT JOIN works_on x ON x.emp = e.id "
                  "LEFT JOIN proj p ON p.id = x.proj WHERE e.age > ?", [t])),
    ])


# --- members stored every way --------------------------------------------------------------------------------


def _links(data):
    """The world with members stored in other ways: the inverse of Emp.dept on the department (a key column on
    the employee's table), a project's lead read again through a key column on the project, a single-valued
    mentor in a bridge, and each employee's skills, plain values in a bridge of their own."""
    w = World(data)
    m, E, D, P = w.model, w.Emp, w.Dept, w.Proj
    D.staff = m.Relationship(f"{D} employs {E}", mapped_to=ForeignKey("dept_id"))
    P.runner = Relationship(m, f"{P} run by {E}", mapped_to=ForeignKey("lead_id"), fk_on_source=True)
    E.mentor = m.Property(f"{E} mentored by {E}", mapped_to=JoinTable("mentoring", "mentee", "mentor"))
    E.skill = m.Relationship(f"{E} has skill {String:skill}")
    rng = random.Random(len(data.emps))
    w.mentoring = [(e[0], e[6]) for e in data.emps if e[6] is not None and e[0] % 2 == 0]
    w.skills = sorted({(e[0], s) for e in data.emps for s in SKILLS if rng.random() < 0.35})
    _insert(m.con, "mentoring", ("mentee", "mentor"), w.mentoring)
    _insert(m.con, "rel_emp_skill", ("source_id", "skill"), w.skills)
    return w


_built: list = []  # (data, world) of the last few worlds


def _with_links(w, con):
    for data, links in _built:
        if data == w.data:
            break
    else:
        links = _links(w.data)
        _built[:] = _built[-2:] + [(w.data, links)]
    con.execute("CREATE OR REPLACE TEMP TABLE mentoring (mentee INTEGER, mentor INTEGER)")
    con.execute("CREATE OR REPLACE TEMP TABLE skill (emp INTEGER, skill VARCHAR)")
    _insert(con, "mentoring", None, links.mentoring)
    _insert(con, "skill", None, links.skills)
    return links


def members_on_foreign_keys(w, con, rng):
    w = _with_links(w, con)
    E, D, P, x, t = w.Emp, w.Dept, w.Proj, w.Emp.ref(), rng.randint(25, 60)
    return _tagged([
        ("staff", package_rows(w.model.where(D.staff(x), x.age > t).select(D.name, x.id)), sql_rows(
            con, "SELECT d.name, e.id FROM dept d JOIN emp e ON e.dept = d.id WHERE e.age > ?", [t])),
        ("chain", package_rows(w.model.where(D).select(D.id, D.staff.city)), sql_rows(
            con, "SELECT d.id, e.city FROM dept d JOIN emp e ON e.dept = d.id")),
        ("count", package_rows(w.model.where(D.staff(x)).select(D.id, agg.count(x).per(D))), sql_rows(
            con, "SELECT d.id, count(*) FROM dept d JOIN emp e ON e.dept = d.id GROUP BY d.id")),
        ("no_old", package_rows(w.model.where(D, not_(D.staff.age > t)).select(D.id)), sql_rows(
            con, "SELECT id FROM dept d WHERE NOT EXISTS (SELECT 1 FROM emp e WHERE e.dept = d.id AND e.age > ?)",
            [t])),
        ("runner", package_rows(w.model.where(P).select(P.id, P.runner.name)), sql_rows(
            con, "SELECT p.id, e.name FROM proj p JOIN emp e ON e.id = p.lead")),
        ("young", package_rows(w.model.where(P, not_(P.runner.age > t)).select(P.id)), sql_rows(
            con, "SELECT id FROM proj p WHERE NOT EXISTS (SELECT 1 FROM emp e WHERE e.id = p.lead AND e.age > ?)",
            [t])),
    ])


def members_in_bridges(w, con, rng):
    # A member held in bridge rows: absent when the entity has no row, one row per value when it has several.
    w = _with_links(w, con)
    E, x, t, s = w.Emp, w.Emp.ref(), rng.randint(25, 60), rng.choice(SKILLS)
    return _tagged([
        ("mentor", package_rows(w.model.where(E).select(E.id, E.mentor.name)), sql_rows(
            con, "SELECT t.mentee, e.name FROM mentoring t JOIN emp e ON e.id = t.mentor")),
        ("same_city", package_rows(w.model.where(E.mentor == x, x.city == E.city).select(E.id, x.id)), sql_rows(
            con, "SELECT a.id, b.id FROM mentoring t JOIN emp a ON a.id = t.mentee JOIN emp b ON b.id = t.mentor "
            "WHERE a.city = b.city")),
        ("skill", package_rows(w.model.where(E.skill == s).select(E.id)), sql_rows(
            con, "SELECT emp FROM skill WHERE skill = ?", [s])),
        ("skills", package_rows(w.model.where(E.age > t).select(E.id, E.skill)), sql_rows(
            con, "SELECT e.id, s.skill FROM emp e JOIN skill s ON s.emp = e.id WHERE e.age > ?", [t])),
        ("count", package_rows(w.model.where(E).select(E.id, agg.count(E.skill).per(E))), sql_rows(
            con, "SELECT e.id, count(s.skill) FROM emp e LEFT JOIN skill s ON s.emp = e.id GROUP BY e.id")),
        ("friends", package_rows(w.model.where(E).select(E.id, E.knows.skill)), sql_rows(
            con, "SELECT k.src, s.skill FROM knows k JOIN skill s ON s.emp = k.dst")),
        ("shared", package_rows(w.model.where(E.knows(x), x.skill == E.skill).select(td.distinct(E.id, x.id))),
         sql_rows(con, "SELECT DISTINCT k.src, k.dst FROM knows k JOIN skill a ON a.emp = k.src "
                  "JOIN skill b ON b.emp = k.dst WHERE a.skill = b.skill")),
    ])


def negated_members_in_bridges(w, con, rng):
    w = _with_links(w, con)
    E, t, s = w.Emp, rng.randint(25, 60), rng.choice(SKILLS)
    s2, b = rng.choice([k for k in SKILLS if k != s]), E.ref()
    return _tagged([
        ("has_not", package_rows(w.model.where(E.skill == s, not_(E.skill == s2)).select(E.id)), sql_rows(
            con, "SELECT emp FROM skill x WHERE skill = ? AND NOT EXISTS (SELECT 1 FROM skill y WHERE y.emp = x.emp "
            "AND y.skill = ?)", [s, s2])),
        ("not_boss", package_rows(w.model.where(E.boss == b, not_(E.mentor == b)).select(E.id)), sql_rows(
            con, "SELECT e.id FROM emp e JOIN emp b ON b.id = e.boss WHERE NOT EXISTS (SELECT 1 FROM mentoring t "
            "WHERE t.mentee = e.id AND t.mentor = b.id)")),
        ("no_mentor", package_rows(w.model.where(E, not_(E.mentor)).select(E.id)), sql_rows(
            con, "SELECT id FROM emp e WHERE NOT EXISTS (SELECT 1 FROM mentoring t WHERE t.mentee = e.id)")),
        ("young_mentor", package_rows(w.model.where(E, not_(E.mentor.age > t)).select(E.id)), sql_rows(
            con, "SELECT id FROM emp e WHERE NOT EXISTS (SELECT 1 FROM mentoring t JOIN emp b ON b.id = t.mentor "
            "WHERE t.mentee = e.id AND b.age > ?)", [t])),
        ("no_friend", package_rows(w.model.where(E, not_(E.knows)).select(E.id)), sql_rows(
            con, "SELECT id FROM emp e WHERE NOT EXISTS (SELECT 1 FROM knows k WHERE k.src = e.id)")),
        ("no_staff", package_rows(w.model.where(w.Dept, not_(w.Dept.staff)).select(w.Dept.id)), sql_rows(
            con, "SELECT id FROM dept d WHERE NOT EXISTS (SELECT 1 FROM emp e WHERE e.dept = d.id)")),
        ("none_of", package_rows(w.model.where(E, not_(E.skill.isin([s, s2]))).select(E.id)), sql_rows(
            con, "SELECT id FROM emp e WHERE NOT EXISTS (SELECT 1 FROM skill x WHERE x.emp = e.id "
            "AND x.skill IN (?, ?))", [s, s2])),
        ("no_skill", package_rows(w.model.where(E, not_(E.skill)).select(E.id)), sql_rows(
            con, "SELECT id FROM emp e WHERE NOT EXISTS (SELECT 1 FROM skill s WHERE s.emp = e.id)")),
        ("lacks", package_rows(w.model.where(E, not_(E.skill == s)).select(E.id)), sql_rows(
            con, "SELECT id FROM emp e WHERE NOT EXISTS (SELECT 1 FROM skill x WHERE x.emp = e.id AND x.skill = ?)",
            [s])),
    ])


def requirements_over_members_in_bridges(w, con, rng):
    # A requirement's violations are the rows of its negated condition read as a query: over a member with
    # several values, an employee breaks `skill != s` when no skill of theirs differs from s (none at all
    # included), and `skill == s` when none equals s.
    links = _with_links(w, con)
    w = _links(w.data)  # requirements stay on a model of their own
    E, s = w.Emp, rng.choice(SKILLS)
    conditions = (
        ("differs", lambda: E.skill != s, "NOT EXISTS (SELECT 1 FROM skill x WHERE x.emp = e.id AND x.skill <> ?)"),
        ("equals", lambda: E.skill == s, "NOT EXISTS (SELECT 1 FROM skill x WHERE x.emp = e.id AND x.skill = ?)"),
    )
    # The queries first: once a requirement is broken, every query of its model reports it.
    queries = [package_rows(w.model.where(E, not_(condition())).select(E.id)) for _, condition, _ in conditions]
    answers = []
    for (name, condition, sql), query in zip(conditions, queries):
        broken = sql_rows(con, f"SELECT id FROM emp e WHERE {sql}", [s])
        w.model.require(condition(), name=name)
        violations = w.model.con.execute(w.model.constraints[name]).fetchall()
        answers.append((name, query + [("violations", len(violations))], broken + [("violations", len(broken))]))
    assert links.data == w.data
    return _tagged(answers)


# Three worlds: one without missing values (2), one with 10 percent of them (0) and one with 30 (6).
_SEEDS = (0, 2, 6)

CASES = [
    Case(f.__name__, f, seeds=_SEEDS)
    for f in (
        chained_reads_in_projections,
        chained_reads_in_filters,
        chained_reads_under_negation,
        chained_reads_in_branches_of_an_or,
        negated_count_over_a_relationship,
        self_joins_between_variables,
        members_read_from_the_other_end,
        optional_relationship_calls,
        members_on_foreign_keys,
        members_in_bridges,
        negated_members_in_bridges,
        requirements_over_members_in_bridges,
    )
]


@parametrize(CASES)
def test_navigation(case, seed):
    check(case, seed)
