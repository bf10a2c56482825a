"""State the package keeps between writes, asked again after every write of a random sequence.

Each case states views or rules on a world of its own (view concepts, the engine's incremental views, rules
with joins, aggregates, negation and recursion, rules added between writes, path walks over the engine's edges),
then applies a seeded sequence of writes: inserts, deletes and updates of key and non-key columns, through the
package's fact loaders, plain SQL, batched SQL, pass-throughs and `INSERT ... SELECT`, some inside explicit
transactions that commit or roll back and some in a scope that holds the model's settling back. The same writes
go to the oracle, a plain DuckDB connection; after each step the package's answer is compared with the question
answered again from scratch over the oracle's rows, by hand-written SQL or plain Python. Wrong answers here would
show only after a sequence of writes: a view or relation that keeps an old row, misses a new one or keeps a
rolled-back one.
"""
from __future__ import annotations

import dataclasses
import pathlib
import random
import re
import tempfile
from typing import Any, Callable

import pandas as pd
import pytest

from tolvin_duckdb import not_, rpq
from tolvin_duckdb.fivm import fivm_bulk_load
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Float, Integer
from harness import SEEDS, Case, check, normalize, package_rows, parametrize, sql_rows
from test_diff_rules import _ABOVE_SQL, _above, _reaches
from world import CITIES, DEPT_NAMES, World

# --- writes --------------------------------------------------------------------------------------------

# The model's tables and columns for each oracle table and column the writes touch.
_MODEL_TABLE = {"emp": "emp", "knows": "rel_emp_knows_emp", "works_on": "rel_emp_works_on_proj", "proj": "proj"}
_MODEL_COLUMN = {
    "emp": {"dept": "dept_id", "boss": "boss_id"},
    "knows": {"src": "source_id", "dst": "target_id"},
    "works_on": {"emp": "source_id", "proj": "target_id"},
    "proj": {"lead": "lead_id"},
}


def _named(sql: str, on_model: bool) -> str:
    """A statement written once for both sides: `{table}` and `{table.column}` become the oracle's names, or
    the model's."""

    def name(match: re.Match) -> str:
        table, _, column = match.group(1).partition(".")
        if not column:
            return _MODEL_TABLE[table] if on_model else table
        return _MODEL_COLUMN.get(table, {}).get(column, column) if on_model else column

    return re.sub(r"\{(\w+(?:\.\w+)?)\}", name, sql)


def _on_model(sql: str) -> str:
    return _named(sql, on_model=True)


def _on_oracle(sql: str) -> str:
    return _named(sql, on_model=False)


@dataclasses.dataclass
class Writer:
    """Applies one write to the package's model and the oracle alike; `history` names every write so far."""

    w: World
    con: Any
    rng: random.Random
    history: list = dataclasses.field(default_factory=list)

    # Both sides run the same statement, written once with placeholders for the table and column names; the
    # model's is sometimes behind a comment, which changes nothing it does.
    def sql(self, text: str, params: list | None = None) -> None:
        lead = "/* a caller's note */ " if self.rng.random() < 0.15 else ""
        self.w.model.con.execute(lead + _on_model(text), params or [])
        self.con.execute(_on_oracle(text), params or [])

    def oracle_only(self, text: str, params: list | None = None) -> None:
        self.con.execute(_on_oracle(text), params or [])

    def rows(self, text: str) -> list:
        return self.con.execute(_on_oracle(text)).fetchall()

    def emp_ids(self) -> list:
        return [row[0] for row in self.rows("SELECT id FROM emp ORDER BY id")]

    def pick(self, text: str) -> tuple | None:
        rows = self.rows(text)
        return self.rng.choice(rows) if rows else None

    def new_pairs(self, table: str, count: int) -> list:
        """Up to `count` pairs of existing ids not yet in `table` (knows, works_on)."""
        left = self.emp_ids()
        right = left if table == "knows" else [row[0] for row in self.rows("SELECT id FROM proj ORDER BY id")]
        held = set(self.rows(f"SELECT * FROM {table}"))
        pairs: list = []
        for _ in range(count * 4):
            pair = (self.rng.choice(left), self.rng.choice(right))
            if pair not in held and pair not in pairs:
                pairs.append(pair)
            if len(pairs) == count:
                break
        return pairs


def add_links(wr: Writer) -> str:
    """New knows or works_on pairs, through one of six roads."""
    table = wr.rng.choice(("knows", "knows", "works_on"))
    road = wr.rng.choice(("sql", "define", "frame", "many", "select", "pass-through", "merge", "copy", "append"))
    pairs = wr.new_pairs(table, wr.rng.randint(1, 3))
    if not pairs:
        return "no new pair"
    m, E, P = wr.w.model, wr.w.Emp, wr.w.Proj
    target, member = (E, E.knows) if table == "knows" else (P, E.works_on)
    if road == "define":
        m.define(*[member(E.lookup(id=a), target.lookup(id=b)) for a, b in pairs])
    elif road == "frame":
        frame = m.data(pd.DataFrame(pairs, columns=["a", "b"]))
        m.define(member(E.lookup(id=frame.a), target.lookup(id=frame.b)))
    elif road == "many":
        m.con.executemany(_on_model(f"INSERT INTO {{{table}}} VALUES (?, ?)"), [list(p) for p in pairs])
    elif road in ("merge", "copy", "append"):
        _bulk_links(wr, table, road, pairs)
    elif road in ("select", "pass-through"):
        values = ", ".join(f"({a}, {b})" for a, b in pairs)
        run = m.con.execute if road == "select" else wr.rng.choice((m.con.sql, m.con.query))
        run(_on_model(f"INSERT INTO {{{table}}} SELECT * FROM (VALUES {values})"))
    else:
        for a, b in pairs:
            m.con.execute(_on_model(f"INSERT INTO {{{table}}} VALUES (?, ?)"), [a, b])
    wr.con.executemany(f"INSERT INTO {table} VALUES (?, ?)", [list(p) for p in pairs])
    return f"add {table} {pairs} by {road}"


def _bulk_links(wr: Writer, table: str, road: str, pairs: list) -> None:
    """The pairs written by a MERGE, a COPY from a file, or a frame appended to the model's table."""
    con = wr.w.model.con
    first, second = (f"{{{table}.{column}}}" for column in _MODEL_COLUMN[table] if column in ("src", "dst", "emp", "proj"))
    values = ", ".join(f"({a}, {b})" for a, b in pairs)
    if road == "merge":
        con.execute(_on_model(
            f"MERGE INTO {{{table}}} AS t USING (SELECT * FROM (VALUES {values}) v(a, b)) AS s "
            f"ON t.{first} = s.a AND t.{second} = s.b WHEN NOT MATCHED THEN INSERT VALUES (s.a, s.b)"
        ))
    elif road == "copy":
        path = pathlib.Path(tempfile.mkdtemp()) / "pairs.csv"
        path.write_text("a,b\n" + "".join(f"{a},{b}\n" for a, b in pairs))
        con.execute(_on_model(f"COPY {{{table}}} FROM '{path}' (HEADER)"))
    else:
        columns = [_on_model(first), _on_model(second)]
        con.append(_on_model(f"{{{table}}}"), pd.DataFrame(pairs, columns=columns))


def reverse_links(wr: Writer) -> str:
    """`INSERT ... SELECT` of rows read from the table it writes: the missing reverse pairs of one employee."""
    e = wr.rng.choice(wr.emp_ids())
    wr.sql(
        "INSERT INTO {knows} SELECT k.{knows.dst}, k.{knows.src} FROM {knows} AS k WHERE k.{knows.src} = ? "
        "AND NOT EXISTS (SELECT 1 FROM {knows} AS j WHERE j.{knows.src} = k.{knows.dst} AND j.{knows.dst} = k.{knows.src})",
        [e],
    )
    return f"reverse the knows pairs of {e}"


def drop_links(wr: Writer) -> str:
    """One pair, a batch of pairs, every knows pair leaving one employee, or the works_on pairs of cheap
    projects."""
    table = wr.rng.choice(("knows", "knows", "works_on"))
    pair = wr.pick(f"SELECT * FROM {table} ORDER BY ALL")
    if pair is None:
        return f"no {table} pair"
    a, b = pair
    first, second = list(_MODEL_COLUMN[table])
    shape = wr.rng.random()
    if table == "knows" and shape < 0.25:
        wr.sql("DELETE FROM {knows} WHERE {knows.src} = ?", [a])
        return f"drop knows from {a}"
    if table == "works_on" and shape < 0.05:
        wr.sql("TRUNCATE {works_on}")
        return "truncate works_on"
    if table == "works_on" and shape < 0.25:
        budget = wr.rng.randint(1, 30) * 50
        text = "DELETE FROM {works_on} WHERE {works_on.proj} IN (SELECT id FROM {proj} WHERE budget < ?)"
        if wr.rng.random() < 0.5:
            wr.sql(text, [budget])
            return f"drop works_on of projects under {budget}"
        wr.w.model.con.sql(_on_model(text), params=[budget])
        wr.oracle_only(text, [budget])
        return f"drop works_on of projects under {budget} by pass-through"
    if shape > 0.8:
        pairs = sorted({pair, *(wr.pick(f"SELECT * FROM {table} ORDER BY ALL") for _ in range(2))})
        text = f"DELETE FROM {{{table}}} WHERE {{{table}.{first}}} = ? AND {{{table}.{second}}} = ?"
        wr.w.model.con.executemany(_on_model(text), [list(p) for p in pairs])
        wr.con.executemany(_on_oracle(text), [list(p) for p in pairs])
        return f"drop {table} {pairs} by many"
    wr.sql(f"DELETE FROM {{{table}}} WHERE {{{table}.{first}}} = ? AND {{{table}.{second}}} = ?", [a, b])
    return f"drop {table} {pair}"


def move_link(wr: Writer) -> str:
    """A key column of a link changes: the pair (a, b) becomes (a, c)."""
    pair = wr.pick("SELECT * FROM knows ORDER BY ALL")
    if pair is None:
        return "no knows pair"
    a, b = pair
    free = [c for c in wr.emp_ids() if (a, c) not in set(wr.rows(f"SELECT * FROM knows WHERE src = {a}"))]
    if not free:
        return "no free target"
    c = wr.rng.choice(free)
    wr.sql("UPDATE {knows} SET {knows.dst} = ? WHERE {knows.src} = ? AND {knows.dst} = ?", [c, a, b])
    return f"move knows {pair} to {(a, c)}"


def add_employee(wr: Writer) -> str:
    rng = wr.rng
    new_id = max(wr.emp_ids(), default=0) + 1
    depts = [row[0] for row in wr.rows("SELECT id FROM dept ORDER BY id")]
    age, sal = rng.choice((None, rng.randint(18, 70))), rng.choice((None, float(rng.randint(1, 50) * 10)))
    city, dept = rng.choice((None, *CITIES)), rng.choice((None, *depts))
    road = rng.choice(("sql", "define"))
    if road == "define":
        m, E = wr.w.model, wr.w.Emp
        fields = {k: v for k, v in (("age", age), ("sal", sal), ("city", city)) if v is not None}
        m.define(E.new(id=new_id, name="new", **fields))
        if dept is not None:
            m.define(E.lookup(id=new_id).dept(wr.w.Dept.lookup(id=dept)))
        wr.oracle_only(
            "INSERT INTO emp (id, name, age, sal, city, dept) VALUES (?, 'new', ?, ?, ?, ?)", [new_id, age, sal, city, dept]
        )
    else:
        wr.sql(
            "INSERT INTO {emp} (id, name, age, sal, city, {emp.dept}) VALUES (?, 'new', ?, ?, ?, ?)",
            [new_id, age, sal, city, dept],
        )
    return f"add employee {(new_id, age, sal, city, dept)} by {road}"


def drop_employee(wr: Writer) -> str:
    """An employee goes, and every link to it."""
    ids = wr.emp_ids()
    if len(ids) < 4:
        return "too few employees"
    e = wr.rng.choice(ids)
    statements = [
        "DELETE FROM {knows} WHERE {knows.src} = ? OR {knows.dst} = ?",
        "DELETE FROM {works_on} WHERE {works_on.emp} = ?",
        "UPDATE {emp} SET {emp.boss} = NULL WHERE {emp.boss} = ?",
        "UPDATE {proj} SET {proj.lead} = NULL WHERE {proj.lead} = ?",
        "DELETE FROM {emp} WHERE id = ?",
    ]
    if wr.rng.random() < 0.3:
        # One text of five statements, run by one call.
        script = "; ".join(statements).replace("?", str(e))
        wr.w.model.con.execute(_on_model(script))
        wr.con.execute(_on_oracle(script))
        return f"drop employee {e} by one script"
    for text in statements:
        wr.sql(text, [e] * text.count("?"))
    return f"drop employee {e}"


def renumber_employee(wr: Writer) -> str:
    """The identity key changes, and every link follows it."""
    e = wr.rng.choice(wr.emp_ids())
    n = max(wr.emp_ids()) + 1
    wr.sql("UPDATE {emp} SET id = ? WHERE id = ?", [n, e])
    wr.sql("UPDATE {knows} SET {knows.src} = ? WHERE {knows.src} = ?", [n, e])
    wr.sql("UPDATE {knows} SET {knows.dst} = ? WHERE {knows.dst} = ?", [n, e])
    wr.sql("UPDATE {works_on} SET {works_on.emp} = ? WHERE {works_on.emp} = ?", [n, e])
    wr.sql("UPDATE {emp} SET {emp.boss} = ? WHERE {emp.boss} = ?", [n, e])
    return f"renumber employee {e} to {n}"


def change_employee(wr: Writer) -> str:
    """Non-key columns of one employee, or of every employee in a city."""
    rng = wr.rng
    depts = [row[0] for row in wr.rows("SELECT id FROM dept ORDER BY id")]
    column, value = rng.choice(
        (
            ("sal", rng.choice((None, float(rng.randint(1, 50) * 10)))),
            ("city", rng.choice((None, *CITIES))),
            ("dept", rng.choice((None, *depts))),
            ("boss", rng.choice((None, *wr.emp_ids()))),
            ("age", rng.randint(18, 70)),
        )
    )
    if rng.random() < 0.3:
        city = rng.choice(CITIES)
        if column == "sal":
            wr.sql("WITH c AS (SELECT ? AS city) UPDATE {emp} SET sal = sal + 10 WHERE city IN (SELECT city FROM c)", [city])
            return f"raise sal in {city}"
        wr.sql(f"UPDATE {{emp}} SET {{emp.{column}}} = ? WHERE city = ?", [value, city])
        return f"set {column} = {value!r} in {city}"
    e = rng.choice(wr.emp_ids())
    if value is not None and column != "age" and rng.random() < 0.5:
        E = wr.w.Emp
        if column in ("dept", "boss"):
            fact = getattr(E.lookup(id=e), column)((wr.w.Dept if column == "dept" else E).lookup(id=value))
        else:
            fact = getattr(E.lookup(id=e), column)(value)
        wr.w.model.define(fact)
        wr.oracle_only(f"UPDATE emp SET {column} = ? WHERE id = ?", [value, e])
        return f"define {column} = {value!r} of {e}"
    wr.sql(f"UPDATE {{emp}} SET {{emp.{column}}} = ? WHERE id = ?", [value, e])
    return f"set {column} = {value!r} of {e}"


def change_department(wr: Writer) -> str:
    """A department is renamed, added, or closed (its employees keep no department)."""
    rng = wr.rng
    ids = [row[0] for row in wr.rows("SELECT id FROM dept ORDER BY id")]
    shape = rng.random()
    if shape < 0.4 and ids:
        d, name = rng.choice(ids), rng.choice(DEPT_NAMES)
        wr.sql("UPDATE dept SET name = ? WHERE id = ?", [name, d])
        return f"rename department {d} to {name}"
    if shape < 0.7 or len(ids) < 2:
        d = max(ids, default=0) + 1
        wr.sql("INSERT INTO dept (id, name, budget) VALUES (?, ?, ?)", [d, rng.choice(DEPT_NAMES), float(rng.randint(1, 20) * 100)])
        return f"open department {d}"
    d = rng.choice(ids)
    wr.sql("UPDATE {emp} SET {emp.dept} = NULL WHERE {emp.dept} = ?", [d])
    wr.sql("DELETE FROM dept WHERE id = ?", [d])
    return f"close department {d}"


WRITES = (add_links, add_links, reverse_links, drop_links, drop_links, move_link, add_employee, drop_employee,
          renumber_employee, change_employee, change_employee, change_department)


def _begin(wr: Writer) -> str:
    how = wr.rng.choice(("sql", "method"))
    if how == "sql":
        wr.w.model.con.execute("BEGIN TRANSACTION")
    else:
        wr.w.model.con.begin()
    wr.con.execute("BEGIN TRANSACTION")
    return how


def _end(wr: Writer, commit: bool, how: str) -> None:
    con = wr.w.model.con
    if how == "sql":
        con.execute("COMMIT" if commit else "ROLLBACK")
    elif commit:
        con.commit()
    else:
        con.rollback()
    wr.con.execute("COMMIT" if commit else "ROLLBACK")


# --- the runner ----------------------------------------------------------------------------------------


@dataclasses.dataclass
class Later:
    """Rules stated in the middle of the sequence, right after an answer: `state(world)` adds them, and from then
    on `oracle_sql` answers the question."""

    state: Callable[[World], None]
    oracle_sql: str


def maintained(
    state: Callable[[World], Callable[[], list]],
    oracle_sql: str | Callable[[Any], list],
    steps: int = 8,
    ask_inside: bool = False,
    later: Later | None = None,
) -> Callable:
    """A case: `state(world)` states the views or rules and returns the package's question; `oracle_sql`
    answers it from scratch (hand-written SQL, or plain Python given the oracle connection). After the first answer, each step applies one write, a transaction of one to
    three writes that commits or rolls back, or two writes in a scope that defers the model's settling, and asks
    both again. With `ask_inside` (models without rules, whose questions leave the transaction open) they are
    also asked inside the transaction.

    Returns the answers after the last write, or, at the first step where they differ, that step's answers,
    tagged with the writes that led to it.
    """

    def ask(w: World, con: Any, rng: random.Random) -> tuple:
        question = state(w)
        wr = Writer(w, con, rng)
        sql = [oracle_sql]

        def independent() -> list:
            return sql_rows(con, sql[0]) if isinstance(sql[0], str) else sql[0](con)

        def differ(label: str) -> tuple | None:
            got, expected = question(), independent()
            if normalize(got) == normalize(expected):
                return None
            tag = (" ; ".join(wr.history) + " ; " + label).strip(" ;")
            return [(tag,) + tuple(row) for row in got], [(tag,) + tuple(row) for row in expected]

        difference = differ("first answer")
        for step in range(steps):
            if difference is not None:
                return difference
            if later is not None and step == steps // 2:
                later.state(w)
                sql[0] = later.oracle_sql
                wr.history.append("new rules")
                difference = differ("after them")
                if difference is not None:
                    return difference
            draw = rng.random()
            if draw < 0.35:
                how = _begin(wr)
                for _ in range(rng.randint(1, 3)):
                    wr.history.append("[in transaction] " + rng.choice(WRITES)(wr))
                if ask_inside:
                    difference = differ("inside the transaction")
                    if difference is not None:
                        return difference
                commit = rng.random() < 0.5
                _end(wr, commit, how)
                wr.history.append(("commit" if commit else "rollback") + f" ({how})")
            elif draw < 0.45:
                with w.model.deferred_evaluation():
                    for _ in range(2):
                        wr.history.append("[deferred] " + rng.choice(WRITES)(wr))
            else:
                wr.history.append(rng.choice(WRITES)(wr))
            difference = differ("after it")
        return difference or (question(), independent())

    return ask


# --- view concepts --------------------------------------------------------------------------------------


def _dept_pay_view(w: World) -> Callable[[], list]:
    m, E, d = w.model, w.Emp, w.Dept.ref()
    View = m.Concept("DeptPay")
    m.define(
        View,
        m.where(E.dept == d).select(d.id.alias("did"), agg.sum(E.sal).per(d).alias("pay"), agg.count(E).per(d).alias("n")),
    )
    v = View.ref()
    query = m.select(v.did, v.pay, v.n)
    return lambda: package_rows(query)


_DEPT_PAY_SQL = "SELECT d.id, sum(e.sal), count(*) FROM emp e JOIN dept d ON d.id = e.dept GROUP BY d.id"


def _team_view(w: World) -> Callable[[], list]:
    """A view over a relationship joined to two concepts."""
    m, E, P = w.model, w.Emp, w.Proj
    p = P.ref()
    View = m.Concept("Team")
    m.define(View, m.where(E.works_on(p), E.city == "Oslo").select(E.id.alias("emp"), p.id.alias("proj")))
    v = View.ref()
    query = m.select(v.emp, v.proj)
    return lambda: package_rows(query)


_TEAM_SQL = (
    "SELECT w.emp, w.proj FROM works_on w JOIN emp e ON e.id = w.emp JOIN proj p ON p.id = w.proj "
    "WHERE e.city = 'Oslo'"
)


# --- the engine's incremental views ---------------------------------------------------------------------

_READ_VIEW = "SELECT * EXCLUDE (payload) FROM marlo_fivm_view(?)"


def _incremental_closure(w: World) -> Callable[[], list]:
    """A recursive incremental view of who reaches whom, seeded from the rows already stored."""
    con, view = w.model.con, "__fivm__reach_all"
    con.execute(
        "SELECT marlo_create_incremental_view_recursive(?, ?, ?, 'boolean')",
        [
            view,
            '"src" BIGINT, "tgt" BIGINT',
            'SELECT p."src", e."target_id" FROM "__fivm__reach_all" AS p JOIN "rel_emp_knows_emp" AS e '
            'ON e."source_id" = p."tgt"',
        ],
    ).fetchall()
    con.execute(
        "SELECT marlo_add_incremental_view_rule(?, ?)",
        [view, 'SELECT "source_id", "target_id" FROM "rel_emp_knows_emp"'],
    ).fetchall()
    fivm_bulk_load(con, view, "rel_emp_knows_emp")
    return lambda: con.execute(_READ_VIEW, [view]).fetchall()


_REACH_SQL = (
    "WITH RECURSIVE reach(a, b) AS (SELECT src, dst FROM knows UNION SELECT r.a, k.dst FROM reach r "
    "JOIN knows k ON k.src = r.b) SELECT a, b FROM reach"
)


def _incremental_join(w: World) -> Callable[[], list]:
    """A non-recursive incremental view joining a relationship to two concepts, through a non-key column and a
    reference."""
    con, view = w.model.con, "__fivm__where_they_work"
    con.execute(
        "SELECT marlo_create_incremental_view(?, ?, 'boolean')",
        [
            view,
            'SELECT w."target_id", e."city", d."name" FROM "rel_emp_works_on_proj" AS w JOIN "emp" AS e '
            'ON e."id" = w."source_id" JOIN "dept" AS d ON d."id" = e."dept_id"',
        ],
    ).fetchall()
    for table in ("rel_emp_works_on_proj", "emp", "dept"):
        fivm_bulk_load(con, view, table)
    return lambda: con.execute(_READ_VIEW, [view]).fetchall()


_WHERE_THEY_WORK_SQL = (
    "SELECT DISTINCT w.proj, e.city, d.name FROM works_on w JOIN emp e ON e.id = w.emp JOIN dept d ON d.id = e.dept"
)


# --- rules ----------------------------------------------------------------------------------------------


def _colleagues(w: World) -> Callable[[], list]:
    """A join rule: two employees of one department."""
    m, E = w.model, w.Emp
    E.colleague = m.Relationship(f"{E} is a colleague of {E}")
    x, y = E.ref(), E.ref()
    m.where(x.dept == y.dept, x.id != y.id).define(x.colleague(y))
    a, b = E.ref(), E.ref()
    query = m.where(a.colleague(b)).select(a.id, b.id)
    return lambda: package_rows(query)


_COLLEAGUES_SQL = "SELECT x.id, y.id FROM emp x JOIN emp y ON x.dept = y.dept AND x.id <> y.id"


def _payroll(w: World) -> Callable[[], list]:
    """Aggregate rules: a department's payroll and headcount."""
    m, E, D = w.model, w.Emp, w.Dept
    D.payroll = m.Property(f"{D} pays {Float:payroll}")
    D.headcount = m.Property(f"{D} counts {Integer:headcount}")
    x, d = E.ref(), D.ref()
    m.where(x.dept == d).define(d.payroll(agg.sum(x.sal)))
    x, d = E.ref(), D.ref()
    m.where(x.dept == d).define(d.headcount(agg.count(x)))
    query = m.select(D.id, D.payroll, D.headcount)
    return lambda: package_rows(query)


_PAYROLL_SQL = (
    "SELECT d.id, sum(e.sal), CASE WHEN count(e.id) > 0 THEN count(e.id) END "
    "FROM dept d LEFT JOIN emp e ON e.dept = d.id GROUP BY d.id"
)


def _outsiders(w: World) -> Callable[[], list]:
    """Negation twice: employees on no project, and employees on no cycle of the closure (a negated
    recursive relation)."""
    m, E = w.model, w.Emp
    _reaches(w)
    Idle = m.Concept("Idle", identify_by={"id": Integer})
    Acyclic = m.Concept("Acyclic", identify_by={"id": Integer})
    x, p = E.ref(), w.Proj.ref()
    m.where(x, not_(x.works_on(p))).define(Idle.new(id=x.id))
    x = E.ref()
    m.where(x, not_(x.reaches(x))).define(Acyclic.new(id=x.id))
    idle, acyclic = m.select(Idle.id), m.select(Acyclic.id)
    return lambda: [("idle",) + row for row in package_rows(idle)] + [
        ("acyclic",) + row for row in package_rows(acyclic)
    ]


_OUTSIDERS_SQL = (
    "SELECT 'idle', id FROM emp e WHERE NOT EXISTS (SELECT 1 FROM works_on w WHERE w.emp = e.id) "
    f"UNION ALL SELECT 'acyclic', id FROM emp e WHERE NOT EXISTS (SELECT 1 FROM ({_REACH_SQL}) r "
    "WHERE r.a = e.id AND r.b = e.id)"
)


def _closure_and_mutual(w: World) -> Callable[[], list]:
    """The closure, and `mutual`, declared at once and defined by a rule stated later."""
    m, E = w.model, w.Emp
    reaches = _reaches(w)
    E.mutual = m.Relationship(f"{E} is mutual with {E}")
    a, b = E.ref(), E.ref()
    mutual = m.where(a.mutual(b)).select(a.id, b.id)
    return lambda: [("reaches",) + row for row in package_rows(reaches)] + [
        ("mutual",) + row for row in package_rows(mutual)
    ]


def _mutual_and_boss_rules(w: World) -> None:
    """A rule reading the closure, and a new base rule of the closure itself (bosses reach too)."""
    m, E = w.model, w.Emp
    x, y = E.ref(), E.ref()
    m.where(x.reaches(y), y.reaches(x)).define(x.mutual(y))
    x, y = E.ref(), E.ref()
    m.where(x.boss == y).define(x.reaches(y))


def _bridged_closure_and_mutual(w: World) -> Callable[[], list]:
    w.model.enable_fivm_bridge = True
    return _closure_and_mutual(w)


_CLOSURE_BEFORE_SQL = f"SELECT 'reaches', a, b FROM ({_REACH_SQL})"
_REACH_WITH_BOSSES_SQL = (
    "WITH RECURSIVE reach(a, b) AS (SELECT src, dst FROM knows UNION SELECT e.id, b.id FROM emp e JOIN emp b "
    "ON b.id = e.boss UNION SELECT r.a, k.dst FROM reach r JOIN knows k ON k.src = r.b) SELECT a, b FROM reach"
)
_CLOSURE_AFTER_SQL = (
    f"WITH r AS ({_REACH_WITH_BOSSES_SQL}) SELECT 'reaches', a, b FROM r "
    "UNION ALL SELECT 'mutual', r.a, r.b FROM r JOIN r AS s ON s.a = r.b AND s.b = r.a"
)
_LATER_RULES = Later(_mutual_and_boss_rules, _CLOSURE_AFTER_SQL)


def _hops(w: World) -> Callable[[], list]:
    """A recursive aggregate: the fewest knows-hops from the first employee."""
    m, E = w.model, w.Emp
    E.hops = m.Property(f"{E} is at {Integer:hops}")
    x, y = E.ref(), E.ref()
    m.where(x.id == _START).define(x.hops(0))
    x, y = E.ref(), E.ref()
    m.where(E.knows(y, x)).define(x.hops(agg.min(y.hops + 1)))
    query = m.where(E.hops >= 0).select(E.id, E.hops)
    return lambda: package_rows(query)


_START = 1


def _fewest_hops(con: Any, starts: tuple, least: int) -> list:
    """(start, employee, fewest knows-hops) by breadth-first search in plain Python, over walks of at least
    `least` hops (0: the start itself counts at distance 0, if it exists)."""
    out: dict = {}
    for src, dst in con.execute("SELECT src, dst FROM knows").fetchall():
        out.setdefault(src, []).append(dst)
    present = {row[0] for row in con.execute("SELECT id FROM emp").fetchall()}
    rows = []
    for start in starts:
        if start not in present:
            continue
        frontier, seen, hops = [start], {}, 0
        if least == 0:
            seen[start] = 0
        while frontier:
            hops += 1
            following = []
            for node in frontier:
                for nxt in out.get(node, ()):
                    if nxt not in seen:
                        seen[nxt] = hops
                        following.append(nxt)
            frontier = following
        rows.extend((start, node, hops) for node, hops in seen.items())
    return rows


def _hops_oracle(con: Any) -> list:
    return [(node, hops) for _, node, hops in _fewest_hops(con, (_START,), 0)]


def _chain_of_command(w: World) -> Callable[[], list]:
    """Recursion through a reference stored in the concept's own table."""
    query = _above(w)
    return lambda: package_rows(query)


# --- path queries ---------------------------------------------------------------------------------------

_WALK_STARTS = (1, 2, 3)


def _shortest_walks(w: World) -> Callable[[], list]:
    """The fewest knows-hops (one or more) from a few employees, walked by the engine over the edges it keeps."""
    m, E = w.model, w.Emp
    v = E.ref()
    walks = m.rpq(list(_WALK_STARTS), rpq.repeat(E.knows, 1, None), end=v, selector="ANY_SHORTEST").paths()
    query = m.select(walks.src, v.id, walks.length)
    # A walk's start comes back as the text of the value it was given.
    return lambda: [(int(src), end, length) for src, end, length in package_rows(query)]


def _walks_oracle(con: Any) -> list:
    return _fewest_hops(con, _WALK_STARTS, 1)


# --- the cases ------------------------------------------------------------------------------------------


# Worlds of 36 to 130 employees; cases whose every step evaluates recursive rules take the smaller ones.
_SMALL = (1, 2)


def _case(name: str, state: Callable, oracle: Any, seeds: tuple = SEEDS[:3], **options: Any) -> Case:
    return Case(name, maintained(state, oracle, **options), fresh=True, seeds=seeds)


CASES = [
    _case("view_join_aggregate", _dept_pay_view, _DEPT_PAY_SQL, ask_inside=True),
    _case("view_relationship_join", _team_view, _TEAM_SQL, ask_inside=True),
    _case("incremental_recursive_view", _incremental_closure, _REACH_SQL, ask_inside=True),
    _case("incremental_join_view", _incremental_join, _WHERE_THEY_WORK_SQL, ask_inside=True),
    _case("shortest_walks", _shortest_walks, _walks_oracle),
    _case("rule_join", _colleagues, _COLLEAGUES_SQL, seeds=_SMALL),
    _case("rule_aggregates", _payroll, _PAYROLL_SQL, seeds=_SMALL),
    _case("rule_negation", _outsiders, _OUTSIDERS_SQL, seeds=_SMALL),
    # The closure alone for the first half of the writes, then with rules stated between two writes.
    _case("rules_added_between_writes", _closure_and_mutual, _CLOSURE_BEFORE_SQL, seeds=_SMALL, later=_LATER_RULES),
    _case(
        "rules_added_between_writes_bridged",
        _bridged_closure_and_mutual,
        _CLOSURE_BEFORE_SQL,
        seeds=_SMALL,
        later=_LATER_RULES,
    ),
    _case("rule_recursive_aggregate", _hops, _hops_oracle, seeds=_SMALL),
    _case("rule_recursion_through_a_reference", _chain_of_command, _ABOVE_SQL, seeds=_SMALL),
]


@pytest.mark.filterwarnings("ignore:marlo. F-IVM view .* was sent the table's rows anew")
@parametrize(CASES)
def test_maintained_state_after_each_write(case, seed):
    check(case, seed)
