"""Seeded random worlds for the differential tests: the data, the package model over it, and an oracle.

A world is plain data (`Data`): departments, employees, projects, who knows whom and who works on what, with
NULLs in most properties and cycles in the employee-to-employee links. From it the tests build two things that
share nothing but the data: a package `Model` (concepts, properties, relationships, loaded through the
package's own fact loaders) and an oracle, a plain DuckDB connection holding the same rows in tables whose
layout the tests write by hand (`ORACLE_DDL`). Each test answers one question both ways and compares.
"""
from __future__ import annotations

import dataclasses
import random
from typing import Any

import duckdb
import pandas as pd

import tolvin_duckdb
from tolvin_duckdb.types import Float, Integer, String

CITIES = ("Lyon", "Oslo", "Pune", "Quito")
DEPT_NAMES = ("ops", "lab", "law", "art", "ink", "sea", "sky", "web", "zoo", "map")


@dataclasses.dataclass
class Data:
    """The rows of one world. Columns are positional; see `ORACLE_DDL` for their names."""

    depts: list  # (id, name, budget)
    emps: list  # (id, name, age, sal, city, dept, boss)
    projs: list  # (id, budget, lead)
    knows: list  # (src, dst), an employee-to-employee relation with cycles and self-loops
    works_on: list  # (emp, proj)

    def size(self) -> int:
        return sum(len(rows) for rows in dataclasses.astuple(self))

    def describe(self) -> str:
        """The world as Python literals, to paste into a regression test."""
        lines = []
        for field in dataclasses.fields(self):
            lines.append(f"{field.name} = {getattr(self, field.name)!r}")
        return "\n".join(lines)


def _maybe(rng: random.Random, value: Any, null_rate: float) -> Any:
    return None if rng.random() < null_rate else value


def generate(seed: int) -> Data:
    """A world of 50 to 500 rows, the same for the same seed."""
    rng = random.Random(seed)
    null_rate = rng.choice((0.0, 0.1, 0.3))
    n_depts = rng.randint(2, 8)
    n_emps = rng.randint(20, 160)
    n_projs = rng.randint(3, 25)
    depts = [
        (d, DEPT_NAMES[d % len(DEPT_NAMES)], _maybe(rng, float(rng.randint(1, 20) * 100), null_rate))
        for d in range(1, n_depts + 1)
    ]
    emps = []
    for e in range(1, n_emps + 1):
        emps.append(
            (
                e,
                "e" + str(rng.randint(1, n_emps // 2 + 1)),  # names repeat on purpose
                _maybe(rng, rng.randint(18, 70), null_rate),
                _maybe(rng, float(rng.randint(1, 50) * 10), null_rate),
                _maybe(rng, rng.choice(CITIES), null_rate),
                _maybe(rng, rng.randint(1, n_depts), null_rate),
                _maybe(rng, rng.randint(1, n_emps), max(null_rate, 0.2)),
            )
        )
    projs = [
        (p, _maybe(rng, float(rng.randint(1, 30) * 50), null_rate), _maybe(rng, rng.randint(1, n_emps), null_rate))
        for p in range(1, n_projs + 1)
    ]
    knows = set()
    for _ in range(rng.randint(n_emps // 2, n_emps * 2)):
        knows.add((rng.randint(1, n_emps), rng.randint(1, n_emps)))
    # a guaranteed cycle
    if n_emps >= 3:
        knows.update({(1, 2), (2, 3), (3, 1)})
    works_on = set()
    for _ in range(rng.randint(n_emps // 2, n_emps)):
        works_on.add((rng.randint(1, n_emps), rng.randint(1, n_projs)))
    return Data(depts, emps, projs, sorted(knows), sorted(works_on))


# A world is a few hundred rows, less than one row group, so DuckDB never splits its scans across
# threads; a pool sized to the machine in every database (two per case) only costs start-up and
# scheduling, and oversubscribes the cores when test workers run side by side.
ONE_THREAD = {"threads": 1}

# --- the oracle --------------------------------------------------------------------------------------------

ORACLE_DDL = (
    "CREATE TABLE dept (id INTEGER, name VARCHAR, budget DOUBLE)",
    "CREATE TABLE emp (id INTEGER, name VARCHAR, age INTEGER, sal DOUBLE, city VARCHAR, dept INTEGER, boss INTEGER)",
    "CREATE TABLE proj (id INTEGER, budget DOUBLE, lead INTEGER)",
    "CREATE TABLE knows (src INTEGER, dst INTEGER)",
    "CREATE TABLE works_on (emp INTEGER, proj INTEGER)",
)


def oracle(data: Data) -> duckdb.DuckDBPyConnection:
    """A plain DuckDB database with the world's rows; it never sees the package."""
    con = duckdb.connect(config=ONE_THREAD)
    for ddl in ORACLE_DDL:
        con.execute(ddl)
    for table, rows in (
        ("dept", data.depts),
        ("emp", data.emps),
        ("proj", data.projs),
        ("knows", data.knows),
        ("works_on", data.works_on),
    ):
        _insert(con, table, None, rows)
    return con


# --- the package model -------------------------------------------------------------------------------------


class World:
    """The package model over one world's data, with handles on its concepts."""

    def __init__(self, data: Data, load: bool = True, db_path: str = ":memory:") -> None:
        self.data = data
        m = tolvin_duckdb.Model(db_path=db_path, config=ONE_THREAD)
        self.model = m
        self.Dept = Dept = m.Concept("Dept", identify_by={"id": Integer})
        Dept.name = m.Property(f"{Dept} has {String:name}")
        Dept.budget = m.Property(f"{Dept} has {Float:budget}")
        self.Emp = Emp = m.Concept("Emp", identify_by={"id": Integer})
        Emp.name = m.Property(f"{Emp} has {String:name}")
        Emp.age = m.Property(f"{Emp} has {Integer:age}")
        Emp.sal = m.Property(f"{Emp} has {Float:sal}")
        Emp.city = m.Property(f"{Emp} lives in {String:city}")
        Emp.dept = m.Property(f"{Emp} works in {Dept}")
        Emp.boss = m.Property(f"{Emp} reports to {Emp}")
        Emp.knows = m.Relationship(f"{Emp} knows {Emp}")
        self.Proj = Proj = m.Concept("Proj", identify_by={"id": Integer})
        Proj.budget = m.Property(f"{Proj} has {Float:budget}")
        Proj.lead = m.Property(f"{Proj} is led by {Emp}")
        Emp.works_on = m.Relationship(f"{Emp} works on {Proj}")
        if load:
            self._load()

    def _load(self) -> None:
        # Plain INSERTs into the tables the declarations created: a few milliseconds, where the fact
        # loaders take a second per world. `test_loaders_agree` checks both roads give the same model.
        d = self.data
        con = self.model.con
        _insert(con, "dept", ("id", "name", "budget"), d.depts)
        _insert(con, "emp", ("id", "name", "age", "sal", "city", "dept_id", "boss_id"), d.emps)
        _insert(con, "proj", ("id", "budget", "lead_id"), d.projs)
        _insert(con, "rel_emp_knows_emp", ("source_id", "target_id"), d.knows)
        _insert(con, "rel_emp_works_on_proj", ("source_id", "target_id"), d.works_on)

    def load_with_fact_loaders(self) -> None:
        """The same rows through the package's own loaders (DataFrames and `define`), into an empty model."""
        m, d = self.model, self.data
        Dept, Emp, Proj = self.Dept, self.Emp, self.Proj

        def frame(rows: list, columns: list) -> Any:
            return m.data(pd.DataFrame(rows, columns=columns).astype(object))

        depts = frame(d.depts, ["id", "name", "budget"])
        m.define(Dept.new(id=depts.id, name=depts.name, budget=depts.budget))
        emps = frame(d.emps, ["id", "name", "age", "sal", "city", "dept", "boss"])
        m.define(Emp.new(id=emps.id, name=emps.name, age=emps.age, sal=emps.sal, city=emps.city))
        # A NULL reference is no link, and a boss may come later in the list: links are written apart.
        links = frame([(e[0], e[5]) for e in d.emps if e[5] is not None], ["id", "dept"])
        m.define(Emp.lookup(id=links.id).dept(Dept.lookup(id=links.dept)))
        links = frame([(e[0], e[6]) for e in d.emps if e[6] is not None], ["id", "boss"])
        m.define(Emp.lookup(id=links.id).boss(Emp.lookup(id=links.boss)))
        projs = frame(d.projs, ["id", "budget", "lead"])
        m.define(Proj.new(id=projs.id, budget=projs.budget))
        links = frame([(p[0], p[2]) for p in d.projs if p[2] is not None], ["id", "lead"])
        m.define(Proj.lookup(id=links.id).lead(Emp.lookup(id=links.lead)))
        links = frame(d.knows, ["src", "dst"])
        m.define(Emp.knows(Emp.lookup(id=links.src), Emp.lookup(id=links.dst)))
        links = frame(d.works_on, ["emp", "proj"])
        m.define(Emp.works_on(Emp.lookup(id=links.emp), Proj.lookup(id=links.proj)))


def _literal(value: Any) -> str:
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return "'" + value.replace("'", "''") + "'"
    return repr(value)


def _insert(con: Any, table: str, columns: tuple | None, rows: list) -> None:
    if rows:
        values = ", ".join("(" + ", ".join(_literal(v) for v in row) + ")" for row in rows)
        listed = "" if columns is None else " (" + ", ".join(columns) + ")"
        con.execute(f"INSERT INTO {table}{listed} VALUES {values}")
