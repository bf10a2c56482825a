"""State the package keeps between writes, asked again after every write of a random sequence.

Each case states views or rules on a world of its own (a view concept, the engine's incremental views, rules
with joins, aggregates, negation and recursion), then applies a seeded sequence of writes: inserts, deletes and
updates of key and non-key columns, through the package's fact loaders, plain SQL, batched SQL and
`INSERT ... SELECT`, some inside explicit transactions that commit or roll back. The same writes go to the
oracle, a plain DuckDB connection; after each step the package's answer is compared with the question
computed again from scratch by hand-written SQL over the oracle's rows. Wrong answers here would show only
after a sequence of writes: a view or relation that keeps an old row, misses a new one or keeps a rolled-back
one.
"""
from __future__ import annotations

import dataclasses
import random
import re
from typing import Any, Callable

import pandas as pd

from tolvin_duckdb import not_
from tolvin_duckdb.fivm import fivm_bulk_load
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Float, Integer
from harness import SEEDS, Case, check, normalize, package_rows, parametrize, sql_rows
from world import CITIES, World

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

    # Both sides run the same statement, written once with placeholders for the table and column names.
    def sql(self, text: str, params: list | None = None) -> None:
        self.w.model.con.execute(_on_model(text), params or [])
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
    """New knows or works_on pairs, through one of five roads."""
    table = wr.rng.choice(("knows", "knows", "works_on"))
    road = wr.rng.choice(("sql", "define", "frame", "many", "select"))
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
    elif road == "select":
        values = ", ".join(f"({a}, {b})" for a, b in pairs)
        m.con.execute(_on_model(f"INSERT INTO {{{table}}} SELECT * FROM (VALUES {values})"))
    else:
        for a, b in pairs:
            m.con.execute(_on_model(f"INSERT INTO {{{table}}} VALUES (?, ?)"), [a, b])
    wr.con.executemany(f"INSERT INTO {table} VALUES (?, ?)", [list(p) for p in pairs])
    return f"add {table} {pairs} by {road}"


def drop_links(wr: Writer) -> str:
    """One pair, or every knows pair leaving one employee."""
    table = wr.rng.choice(("knows", "knows", "works_on"))
    pair = wr.pick(f"SELECT * FROM {table} ORDER BY ALL")
    if pair is None:
        return f"no {table} pair"
    a, b = pair
    first, second = list(_MODEL_COLUMN[table])
    if table == "knows" and wr.rng.random() < 0.3:
        wr.sql(f"DELETE FROM {{knows}} WHERE {{knows.src}} = ?", [a])
        return f"drop knows from {a}"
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
    wr.sql("DELETE FROM {knows} WHERE {knows.src} = ? OR {knows.dst} = ?", [e, e])
    wr.sql("DELETE FROM {works_on} WHERE {works_on.emp} = ?", [e])
    wr.sql("UPDATE {emp} SET {emp.boss} = NULL WHERE {emp.boss} = ?", [e])
    wr.sql("UPDATE {proj} SET {proj.lead} = NULL WHERE {proj.lead} = ?", [e])
    wr.sql("DELETE FROM {emp} WHERE id = ?", [e])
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
            ("age", rng.randint(18, 70)),
        )
    )
    if rng.random() < 0.3:
        city = rng.choice(CITIES)
        if column == "sal":
            wr.sql("UPDATE {emp} SET sal = sal + 10 WHERE city = ?", [city])
            return f"raise sal in {city}"
        wr.sql(f"UPDATE {{emp}} SET {{emp.{column}}} = ? WHERE city = ?", [value, city])
        return f"set {column} = {value!r} in {city}"
    e = rng.choice(wr.emp_ids())
    if value is not None and column != "age" and rng.random() < 0.5:
        m, E = wr.w.model, wr.w.Emp
        fact = E.lookup(id=e).dept(wr.w.Dept.lookup(id=value)) if column == "dept" else getattr(E.lookup(id=e), column)(value)
        m.define(fact)
        wr.oracle_only(f"UPDATE emp SET {column} = ? WHERE id = ?", [value, e])
        return f"define {column} = {value!r} of {e}"
    wr.sql(f"UPDATE {{emp}} SET {{emp.{column}}} = ? WHERE id = ?", [value, e])
    return f"set {column} = {value!r} of {e}"


WRITES = (add_links, add_links, drop_links, drop_links, move_link, add_employee, drop_employee, renumber_employee,
          change_employee, change_employee)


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


def maintained(
    state: Callable[[World], Callable[[], list]],
    oracle_sql: str,
    steps: int = 8,
    ask_inside: bool = False,
) -> Callable:
    """A case: `state(world)` states the views or rules and returns the package's question; `oracle_sql`
    answers it from scratch. After the first answer, each step applies one write, or a transaction of one to
    three writes that commits or rolls back, and asks both again. With `ask_inside` (models without rules,
    whose questions leave the transaction open) they are also asked inside the transaction.

    Returns the answers of every step, or, at the first step where they differ, that step's answers alone,
    tagged with the writes that led to it.
    """

    def ask(w: World, con: Any, rng: random.Random) -> tuple:
        question = state(w)
        wr = Writer(w, con, rng)
        got_all: list = []
        expected_all: list = []

        def compare(label: str) -> bool:
            got, expected = question(), sql_rows(con, oracle_sql)
            if normalize(got) != normalize(expected):
                tag = (" ; ".join(wr.history) + " ; " + label).strip(" ;")
                got_all[:] = [(tag,) + tuple(row) for row in got]
                expected_all[:] = [(tag,) + tuple(row) for row in expected]
                return False
            got_all.extend((len(wr.history),) + tuple(row) for row in got)
            expected_all.extend((len(wr.history),) + tuple(row) for row in expected)
            return True

        if not compare("first answer"):
            return got_all, expected_all
        for _ in range(steps):
            if rng.random() < 0.35:
                how = _begin(wr)
                for _ in range(rng.randint(1, 3)):
                    wr.history.append("[in transaction] " + rng.choice(WRITES)(wr))
                if ask_inside and not compare("inside the transaction"):
                    return got_all, expected_all
                commit = rng.random() < 0.5
                _end(wr, commit, how)
                wr.history.append(("commit" if commit else "rollback") + f" ({how})")
            else:
                wr.history.append(rng.choice(WRITES)(wr))
            if not compare("after it"):
                return got_all, expected_all
        return got_all, expected_all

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


def _reaches(w: World) -> Any:
    m, E = w.model, w.Emp
    E.reaches = m.Relationship(f"{E} reaches {E}")
    x, y, z = E.ref(), E.ref(), E.ref()
    m.where(x.knows(y)).define(x.reaches(y))
    m.where(x.reaches(y), y.knows(z)).define(x.reaches(z))
    a, b = E.ref(), E.ref()
    return m.where(a.reaches(b)).select(a.id, b.id)


def _closure(w: World) -> Callable[[], list]:
    query = _reaches(w)
    return lambda: package_rows(query)


def _bridged_closure(w: World) -> Callable[[], list]:
    """The same closure, kept by the engine's incremental view between evaluations."""
    w.model.enable_fivm_bridge = True
    return _closure(w)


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


# --- the cases ------------------------------------------------------------------------------------------


def _case(name: str, state: Callable, sql: str, seeds: tuple = SEEDS[:4], **options: Any) -> Case:
    return Case(name, maintained(state, sql, **options), fresh=True, seeds=seeds)


CASES = [
    _case("view_join_aggregate", _dept_pay_view, _DEPT_PAY_SQL, ask_inside=True),
    _case("view_relationship_join", _team_view, _TEAM_SQL, ask_inside=True),
    _case("incremental_recursive_view", _incremental_closure, _REACH_SQL, ask_inside=True),
    _case("incremental_join_view", _incremental_join, _WHERE_THEY_WORK_SQL, ask_inside=True),
    _case("rule_join", _colleagues, _COLLEAGUES_SQL),
    _case("rule_aggregates", _payroll, _PAYROLL_SQL),
    _case("rule_negation", _outsiders, _OUTSIDERS_SQL, seeds=SEEDS[:2]),
    _case("rule_closure", _closure, _REACH_SQL, seeds=SEEDS[:2]),
    _case("rule_closure_bridged", _bridged_closure, _REACH_SQL, seeds=SEEDS[:2]),
]


@parametrize(CASES)
def test_maintained_state_after_each_write(case, seed):
    check(case, seed)
