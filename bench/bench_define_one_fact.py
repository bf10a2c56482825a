"""One literal fact per `define` call, as a script that records facts as they come would write them.

Three shapes, each `--facts` calls of one head:
  new     Person.new(pid=i, age=i % 97)                                 (an entity with a value)
  value   Person.age(Person.lookup(pid=i), i % 89)                      (a value set by key)
  link    Person.works(Person.lookup(pid=i), Org.lookup(oid=i % 20))    (a link between two entities)
against DuckDB on the model's own connection: the same rows as one multi-row INSERT (or UPDATE ... FROM), and as
one single-row statement per fact. It prints the medians per fact, the ratio to the one statement, and the
statements each define sent to DuckDB (counted at the model's raw connection). Every answer is checked against
plain Python.

Run: python bench/bench_define_one_fact.py [--facts N] [--runs N] [--only new,value,link]
"""
from __future__ import annotations

import argparse
import contextlib
import io
import statistics
import time
from typing import Any

import tolvin_duckdb as td
from tolvin_duckdb import Integer
from tolvin_duckdb import model as model_module

ORGS = 20


class CountingConnection:
    """A DuckDB connection that counts the statements sent through it."""

    def __init__(self, con: Any, counter: list[int]) -> None:
        self._raw = con
        self._counter = counter

    def execute(self, query: Any, *args: Any, **kwargs: Any) -> Any:
        self._counter[0] += 1
        return self._raw.execute(query, *args, **kwargs)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._raw, name)


COUNTER = [0]


def counting_models() -> None:
    opener = model_module._open_connection

    def counting_open(*args: Any, **kwargs: Any) -> Any:
        con, opened = opener(*args, **kwargs)
        return CountingConnection(con, COUNTER), opened

    model_module._open_connection = counting_open


class People:
    def __init__(self) -> None:
        with contextlib.redirect_stdout(io.StringIO()):
            m = self.model = td.Model("one_fact")
        Person = self.Person = m.Concept("Person", identify_by={"pid": Integer})
        Org = self.Org = m.Concept("Org", identify_by={"oid": Integer})
        Person.age = m.Property(f"{Person} has {Integer:age}")
        Person.works = m.Relationship(f"{Person} works at {Org}")
        m.define(*[Org.new(oid=o) for o in range(ORGS)])
        self.raw = m.con._con
        self.works_table = Person.properties["works"].mapped_to.table_name
        self.raw.execute("CREATE TABLE plain_person (pid BIGINT PRIMARY KEY, age BIGINT)")
        self.raw.execute("CREATE TABLE plain_works (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id))")

    def seed_people(self, facts: int) -> None:
        self.raw.execute("INSERT INTO person (pid) SELECT range FROM range(?)", [facts])
        self.raw.execute("INSERT INTO plain_person (pid) SELECT range FROM range(?)", [facts])


def one_per_define(people: People, shape: str, facts: int) -> tuple[float, float]:
    """Seconds for `facts` defines of one head, and the statements a define sent (mean)."""
    P, O, m = people.Person, people.Org, people.model
    if shape == "new":
        heads = [P.new(pid=i, age=i % 97) for i in range(facts)]
    elif shape == "value":
        heads = [P.age(P.lookup(pid=i), i % 89) for i in range(facts)]
    else:
        heads = [P.works(P.lookup(pid=i), O.lookup(oid=i % ORGS)) for i in range(facts)]
    sent = COUNTER[0]
    start = time.perf_counter()
    for head in heads:
        m.define(head)
    seconds = time.perf_counter() - start
    return seconds, (COUNTER[0] - sent) / facts


def plain_rows(shape: str, facts: int) -> list[tuple[int, int]]:
    if shape == "new":
        return [(i, i % 97) for i in range(facts)]
    if shape == "value":
        return [(i, i % 89) for i in range(facts)]
    return [(i, i % ORGS) for i in range(facts)]


def one_statement(people: People, shape: str, facts: int) -> float:
    raw, rows = people.raw, plain_rows(shape, facts)
    values = ", ".join(f"({a}, {b})" for a, b in rows)
    if shape == "new":
        sql = f"INSERT OR IGNORE INTO plain_person VALUES {values}"
    elif shape == "value":
        sql = f"UPDATE plain_person SET age = v.b FROM (VALUES {values}) AS v(a, b) WHERE plain_person.pid = v.a"
    else:
        sql = f"INSERT OR IGNORE INTO plain_works VALUES {values}"
    start = time.perf_counter()
    raw.execute(sql)
    return time.perf_counter() - start


def statement_per_fact(people: People, shape: str, facts: int) -> float:
    raw, rows = people.raw, plain_rows(shape, facts)
    start = time.perf_counter()
    for a, b in rows:
        if shape == "new":
            raw.execute("INSERT OR IGNORE INTO plain_person VALUES (?, ?)", [a, b])
        elif shape == "value":
            raw.execute("UPDATE plain_person SET age = ? WHERE pid = ?", [b, a])
        else:
            raw.execute("INSERT OR IGNORE INTO plain_works VALUES (?, ?)", [a, b])
    return time.perf_counter() - start


def check(people: People, shape: str, facts: int) -> None:
    rows = plain_rows(shape, facts)
    if shape == "link":
        got = people.model.con.execute(f"SELECT count(*), sum(source_id), sum(target_id) FROM {people.works_table}")
    else:
        got = people.model.con.execute("SELECT count(age), sum(pid), sum(age) FROM person WHERE age IS NOT NULL")
    want = (len(rows), sum(a for a, _ in rows), sum(b for _, b in rows))
    assert got.fetchone() == want, f"{shape}: wrong answer"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--facts", type=int, default=300)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", default="new,value,link")
    args = parser.parse_args()
    counting_models()
    for shape in args.only.split(","):
        define_s, single_s, many_s, statements = [], [], [], 0.0
        for _ in range(args.runs):
            people = People()
            if shape != "new":
                people.seed_people(args.facts)
            seconds, statements = one_per_define(people, shape, args.facts)
            define_s.append(seconds)
            check(people, shape, args.facts)
            many_s.append(statement_per_fact(people, shape, args.facts))
            people.raw.execute("DELETE FROM plain_works")
            if shape == "new":
                people.raw.execute("DELETE FROM plain_person")
            single_s.append(one_statement(people, shape, args.facts))
        per = statistics.median(define_s) / args.facts * 1000
        one = statistics.median(single_s) / args.facts * 1000
        each = statistics.median(many_s) / args.facts * 1000
        print(f"{shape:6s} define {per:7.3f} ms a fact ({statements:4.1f} statements)  "
              f"one statement {one:7.4f} ms a fact (ratio {per / one:6.1f})  "
              f"statement per fact {each:6.3f} ms (ratio {per / each:5.2f})")
    print("answers match plain Python")


if __name__ == "__main__":
    main()
