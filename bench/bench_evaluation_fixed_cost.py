"""What each evaluation of the rules costs on a small model, where the data hardly change.

A model of five concepts with six rules (a recursive relationship, a derived value, a relationship derived
from two others, a count and a sum) over a few dozen rows. It times, as medians
(time.perf_counter) over `--runs` repetitions:
  1. a warm query that reads derived data, nothing changed since the last evaluation;
  2. a settle that evaluates the rules again with nothing changed (the rules marked dirty, then
     flush_and_evaluate), and the engine's evaluation alone (the statements the package runs for it);
  3. a write+query loop: one row inserted through the model's connection, then a query reading derived data
     (which settles first), the row deleted again, and the query once more.
Each answer is checked against the same facts computed in plain Python, so a faster wrong answer shows.

Run: python bench/bench_evaluation_fixed_cost.py [--runs N] [--only NAME[,NAME...]] [--profile NAME]
NAME is one of query, settle, engine, write. `--profile NAME` prints a cProfile of that part instead.
"""
from __future__ import annotations

import argparse
import contextlib
import cProfile
import io
import pstats
import statistics
import time
from typing import Callable

import tolvin_duckdb as td
from tolvin_duckdb import Float, Integer, String
from tolvin_duckdb.std import aggregates as agg

PEOPLE = 40


class SmallModel:
    """Departments, people, projects, skills and sites, with the rules that tie them together."""

    def __init__(self) -> None:
        with contextlib.redirect_stdout(io.StringIO()):
            m = self.model = td.Model("fixed_cost")
        Dept = m.Concept("Dept", identify_by={"code": String})
        Site = m.Concept("Site", identify_by={"sid": Integer})
        Skill = m.Concept("Skill", identify_by={"label": String})
        Project = m.Concept("Project", identify_by={"jid": Integer})
        Person = self.Person = m.Concept("Person", identify_by={"pid": Integer})
        Person.salary = m.Property(f"{Person} earns {Float:salary}")
        Person.boss = m.Property(f"{Person} reports to {Person:boss}")
        Person.dept = m.Property(f"{Person} belongs to {Dept:dept}")
        Person.works_on = m.Relationship(f"{Person} works on {Project}")
        Person.knows = m.Relationship(f"{Person} knows {Skill}")
        Project.site = m.Property(f"{Project} is at {Site:site}")
        Person.under = m.Relationship(f"{Person} works under {Person}")
        Person.bonus = m.Property(f"{Person} gets a bonus of {Float:bonus}")
        Person.visits = m.Relationship(f"{Person} visits {Site}")
        Dept.size = m.Property(f"{Dept} has {Integer:size}")
        Dept.payroll = m.Property(f"{Dept} pays {Float:payroll}")

        con = m.con._con
        con.execute("INSERT INTO dept (code) VALUES ('A'), ('B'), ('C')")
        con.execute("INSERT INTO site (sid) VALUES (1), (2)")
        con.execute("INSERT INTO skill (label) VALUES ('sql'), ('math')")
        con.execute("INSERT INTO project (jid, site_id) VALUES (1, 1), (2, 2), (3, 1)")
        self.boss_of = {p: (p - 1) // 2 for p in range(1, PEOPLE)}
        self.dept_of = {p: "ABC"[p % 3] for p in range(PEOPLE)}
        self.salary_of = {p: 100.0 + 7 * p for p in range(PEOPLE)}
        self.project_of = {p: 1 + p % 3 for p in range(PEOPLE)}
        con.executemany(
            "INSERT INTO person (pid, salary, boss_id, dept_id) VALUES (?, ?, ?, ?)",
            [[p, self.salary_of[p], self.boss_of.get(p), self.dept_of[p]] for p in range(PEOPLE)],
        )
        works_on = Person.properties["works_on"].mapped_to.table_name
        con.executemany(
            f"INSERT INTO {works_on} (source_id, target_id) VALUES (?, ?)",
            [[p, self.project_of[p]] for p in range(PEOPLE)],
        )
        self.works_on_table = works_on

        x, y, z = Person.ref(), Person.ref(), Person.ref()
        j, s, d = Project.ref(), Site.ref(), Dept.ref()
        m.where(x.boss == y).define(x.under(y))
        m.where(x.under(y), y.boss == z).define(x.under(z))
        m.where(x.salary > 200, x.boss == y).define(x.bonus(x.salary / 10))
        m.where(x.works_on(j), j.site == s).define(x.visits(s))
        m.where(x.dept == d).define(d.size(agg.count(x).per(d)))
        m.where(x.dept == d).define(d.payroll(agg.sum(x.salary).per(d)))
        self.x, self.y, self.s, self.Dept, self.d = x, y, s, Dept, d
        self.check()

    def chain(self, person: int) -> list[int]:
        above = []
        while person in self.boss_of:
            person = self.boss_of[person]
            above.append(person)
        return above

    def query(self) -> list[tuple]:
        x, y = self.x, self.y
        return self.model.where(x.under(y)).select(y.pid, agg.count(x).per(y)).to_df().values.tolist()

    def expected_query(self) -> set[tuple]:
        counts: dict[int, int] = {}
        for p in self.boss_of:
            for b in self.chain(p):
                counts[b] = counts.get(b, 0) + 1
        return set(counts.items())

    def check(self) -> None:
        """Every derived fact against plain Python (settled first: the raw reads below do not settle, and a
        query that reads only some derived relations evaluates only the rules it needs)."""
        self.model.flush_and_evaluate()
        got = {tuple(row) for row in self.query()}
        assert got == self.expected_query(), "works under: wrong answer"
        con = self.model.con._con
        bonus = {p: b for p, b in con.execute("SELECT pid, bonus FROM person WHERE bonus IS NOT NULL").fetchall()}
        want = {p: self.salary_of[p] / 10 for p in self.boss_of if self.salary_of[p] > 200}
        assert bonus.keys() == want.keys() and all(abs(bonus[p] - want[p]) < 1e-9 for p in want), "bonus"
        sizes = {code: (size, pay) for code, size, pay in con.execute("SELECT code, size, payroll FROM dept").fetchall()}
        for code in "ABC":
            members = [p for p in self.dept_of if self.dept_of[p] == code]
            size, pay = sizes[code]
            assert size == len(members), "size: wrong answer"
            assert abs(pay - sum(self.salary_of[p] for p in members)) < 1e-6, "payroll: wrong answer"
        site_of = {1: 1, 2: 2, 3: 1}
        visits_table = self.Person.properties["visits"].mapped_to.table_name
        visits = set(con.execute(f"SELECT source_id, target_id FROM {visits_table}").fetchall())
        assert visits == {(p, site_of[self.project_of[p]]) for p in self.project_of}, "visits: wrong answer"

    # --- the timed parts ------------------------------------------------------------------------------

    def warm_query(self) -> None:
        self.query()

    def settle(self) -> None:
        self.model.datalog_dirty = True
        self.model.flush_and_evaluate()

    def engine(self) -> None:
        from tolvin_duckdb.started_work import run_started_work

        run_started_work(self.model.con._con, "SELECT ticket FROM marlo_start_datalog_evaluation()")

    def write(self) -> None:
        """A new person under the last one, read back, and taken away again."""
        new = PEOPLE
        con = self.model.con
        con.execute("INSERT INTO person (pid, salary, boss_id, dept_id) VALUES (?, 500.0, ?, 'A')", [new, new - 1])
        self.boss_of[new], self.dept_of[new], self.salary_of[new] = new - 1, "A", 500.0
        got = {tuple(row) for row in self.query()}
        assert got == self.expected_query(), "works under after the insert: wrong answer"
        con.execute("DELETE FROM person WHERE pid = ?", [new])
        del self.boss_of[new], self.dept_of[new], self.salary_of[new]
        got = {tuple(row) for row in self.query()}
        assert got == self.expected_query(), "works under after the delete: wrong answer"


PARTS: dict[str, tuple[str, Callable[[SmallModel], Callable[[], None]]]] = {
    "query": ("warm query, nothing changed", lambda s: s.warm_query),
    "settle": ("settle evaluating the rules, nothing changed", lambda s: s.settle),
    "engine": ("the engine's evaluation alone, nothing changed", lambda s: s.engine),
    "write": ("insert + query + delete + query", lambda s: s.write),
}


def median_ms(step: Callable[[], None], runs: int) -> float:
    for _ in range(3):
        step()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        step()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--only", default=",".join(PARTS))
    parser.add_argument("--profile", choices=sorted(PARTS))
    args = parser.parse_args()
    small = SmallModel()
    if args.profile:
        step = PARTS[args.profile][1](small)
        for _ in range(3):
            step()
        profile = cProfile.Profile()
        profile.enable()
        for _ in range(args.runs):
            step()
        profile.disable()
        pstats.Stats(profile).sort_stats("cumulative").print_stats(40)
        return
    for name in args.only.split(","):
        label, make = PARTS[name]
        ms = median_ms(make(small), args.runs)
        print(f"{name:8s} {ms:8.3f} ms  ({label}, median of {args.runs})")
    small.check()
    print("answers match plain Python")


if __name__ == "__main__":
    main()
