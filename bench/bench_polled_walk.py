"""The cost of polling: one long path walk read with and without `poll := true`.

A polled call runs its walk on a thread of its own and hands DuckDB a pending row
every few milliseconds, which the SQL filters out again, so that an interrupt can
stop it. This runs the walk of the compiled road (acyclic walks from one node of a
complete graph) once per process, in the mode named on the command line, so that
farm-bench can time the two side by side:

    farm-bench --vs 'python bench/bench_polled_walk.py plain' -- python bench/bench_polled_walk.py polled

Both modes print the number of walks, which must agree.
"""
from __future__ import annotations

import sys

import tolvin_duckdb as td
from tolvin_duckdb import Integer, rpq

NODES = 9


def main(mode: str) -> None:
    model = td.Model("bench")
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.knows = model.Relationship(f"{Person} knows {Person}")
    model.con.execute("INSERT INTO person SELECT range FROM range(?)", [NODES])
    model.con.execute(
        "INSERT INTO rel_person_knows_person SELECT a.range, b.range FROM range(?) a, range(?) b "
        "WHERE a.range <> b.range",
        [NODES, NODES],
    )
    walks = model.rpq(
        [0], Person.knows.plus(), selector=rpq.Selector.SHORTEST(10**6), restrictor=rpq.Restrictor.ACYCLIC
    ).paths()
    sql = model.select(walks.dst, walks.length).to_sql()
    start = sql.index("marlo_rpq_walk('")
    end = sql.index("', poll := true)", start)
    call = sql[start:end + 1] + ")"
    if mode == "polled":
        count_sql = "SELECT count(*) FROM " + call[:-1] + ", poll := true) WHERE NOT __pending"
    else:
        count_sql = "SELECT count(*) FROM " + call
    print(mode, model.con.execute(count_sql).fetchone()[0])


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "polled")
