"""Set operations built from random trees of members, against the same trees written in DuckDB SQL.

A tree nests `union`, `concat`, `intersect` and `except_` up to three levels, over members that select a
city and a number (integer or real, missing in places) under random conditions, some through a second
employee (the boss). A flat set operation also stands as a filter of an outer query, whose copies per member
are recombined by the operator; top-k, bottom-k, per-group limits and orderings run over a union's columns.
Set operations pair columns by position and compare missing values as equal; the SQL side says so with
nothing but DuckDB's own operators and parentheses.
"""
from __future__ import annotations

import tolvin_duckdb as td
from tolvin_duckdb.query import set_active_model
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Integer, String
from harness import Case, check, frame_rows, package_rows, parametrize, sql_rows
from world import CITIES

_COMBINE = {"UNION": td.union, "UNION ALL": td.concat, "INTERSECT": td.intersect, "EXCEPT": td.except_}


def _condition(rng, E, alias):
    """A condition on the employee E and its SQL over `alias`."""
    kind = rng.choice(("age", "sal", "city", "dept"))
    if kind == "age":
        t = rng.randint(20, 65)
        return E.age > t, f"{alias}.age > {t}"
    if kind == "sal":
        s = rng.randint(5, 45) * 10
        return E.sal <= s, f"{alias}.sal <= {s}"
    if kind == "city":
        c = rng.choice(CITIES)
        return E.city == c, f"{alias}.city = '{c}'"
    d = rng.randint(1, 4)
    return E.dept.id == d, f"{alias}.dept = {d}"


def _leaf(rng, w):
    """A member query selecting (city, number) and its SQL."""
    E = w.Emp
    through_boss = rng.random() < 0.3
    cond, sql = _condition(rng, E, "e")
    # A department's id asks for a department: an employee without one has no row.
    number, number_sql, needs = rng.choice(
        ((E.age, "e.age", "true"), (E.sal / 10, "e.sal / 10", "true"), (E.dept.id, "e.dept", "e.dept IS NOT NULL"))
    )
    if through_boss:
        b = E.ref()
        bcond, bsql = _condition(rng, b, "b")
        query = w.model.where(E.boss(b), cond, bcond).select(b.city.alias("c"), number.alias("n"))
        return query, f"SELECT b.city, {number_sql} FROM emp e JOIN emp b ON b.id = e.boss WHERE {sql} AND {bsql} AND {needs}"
    query = w.model.where(cond).select(E.city.alias("c"), number.alias("n"))
    return query, f"SELECT e.city, {number_sql} FROM emp e WHERE {sql} AND {needs}"


def _tree(rng, w, depth):
    if depth == 0 or rng.random() < 0.3:
        return _leaf(rng, w)
    op = rng.choice(tuple(_COMBINE))
    children = [_tree(rng, w, depth - 1) for _ in range(rng.randint(2, 3))]
    return _COMBINE[op](*(q for q, _ in children)), f" {op} ".join(f"({sql})" for _, sql in children)


def nested_set_operations_of_random_members(w, con, rng):
    got, expected = [], []
    for i in range(5):
        query, sql = _tree(rng, w, 3)
        if not hasattr(query, "set_op"):
            continue
        got += [(i,) + r for r in package_rows(query)]
        expected += [(i,) + tuple(r) for r in sql_rows(con, sql)]
    return got, expected


# A member's own second employee: through the boss (one at most) or through whom e knows (any number).
_SECOND = {
    "boss": "JOIN emp b ON b.id = e.boss",
    "knows": "JOIN knows k ON k.src = e.id JOIN emp b ON b.id = k.dst",
}


def _expression_tree(rng, w, depth, s, x, columns):
    """A set operation whose members are bare expressions binding the city s and the age x of some employee,
    each written with the two in either order; `columns` is the SQL of the two columns in result order."""
    if depth == 0 or rng.random() < 0.3:
        e = w.Emp.ref()
        cond, sql = _condition(rng, e, "e")
        binds = [e.city(s), e.age(x)]
        rng.shuffle(binds)
        member = binds[0] & binds[1] & cond
        return member, f"SELECT {columns} FROM emp e WHERE e.city IS NOT NULL AND e.age IS NOT NULL AND {sql}"
    op = rng.choice(tuple(_COMBINE))
    children = [_expression_tree(rng, w, depth - 1, s, x, columns) for _ in range(rng.randint(2, 3))]
    return _COMBINE[op](*(q for q, _ in children)), f" {op} ".join(f"({sql})" for _, sql in children)


def set_operations_of_expression_members(w, con, rng):
    # Columns are paired by position: however and wherever a member names the two, they line up, in the
    # order of the variables' names. Property calls name no model: they run on the active one.
    set_active_model(w.model)
    got, expected = [], []
    for i in range(4):
        s, x = String.ref(), Integer.ref()
        columns = "e.city, e.age" if str(s.var_name) < str(x.var_name) else "e.age, e.city"
        query, sql = _expression_tree(rng, w, 2, s, x, columns)
        if not hasattr(query, "set_op"):
            continue
        got += [(i,) + r for r in package_rows(query)]
        expected += [(i,) + tuple(r) for r in sql_rows(con, sql)]
    return got, expected


def _member_filters(rng, w):
    """A member of a set operation used as a filter: (query, SQL joins of its own, SQL condition)."""
    E = w.Emp
    cond, sql = _condition(rng, E, "e")
    way = rng.choice((None, None, "boss", "knows"))
    if way is None:
        return w.model.where(cond).select(E.id), "", sql
    b = E.ref()
    bcond, bsql = _condition(rng, b, "b")
    step = E.boss(b) if way == "boss" else E.knows(b)
    return w.model.where(step, cond, bcond).select(E.id), _SECOND[way], f"{sql} AND {bsql}"


def _admitted(op, members, outer_sql, tag):
    """SQL of the outer rows a flat set operation admits: one row per employee, or for concat one row per
    binding of each member."""
    if op == "UNION ALL":
        return " UNION ALL ".join(
            f"SELECT {tag}, e.city FROM emp e {joins} WHERE {outer_sql} AND {cond}" for _, joins, cond in members
        )
    tests = [f"EXISTS (SELECT 1 FROM emp e2 {joins.replace('e.', 'e2.')} WHERE e2.id = e.id AND "
             f"{cond.replace('e.', 'e2.')})" for _, joins, cond in members]
    admitted = {
        "UNION": " OR ".join(tests),
        "INTERSECT": " AND ".join(tests),
        "EXCEPT": tests[0] + "".join(f" AND NOT {t}" for t in tests[1:]),
    }[op]
    return f"SELECT {tag}, e.city FROM emp e WHERE {outer_sql} AND ({admitted})"


def set_operation_filters_with_members_of_their_own(w, con, rng):
    # The outer rows stay the employees' own: two employees of one city are two rows.
    E = w.Emp
    got, expected = [], []
    for i in range(4):
        op = rng.choice(tuple(_COMBINE))
        members = [_member_filters(rng, w) for _ in range(rng.randint(2, 3))]
        outer, outer_sql = _condition(rng, E, "e")
        query = w.model.where(_COMBINE[op](*(q for q, _, _ in members)), outer).select(E.city)
        got += [(i,) + r for r in package_rows(query)]
        expected += sql_rows(con, _admitted(op, members, outer_sql, i))
    return got, expected


def orderings_and_limits_over_a_set_operation(w, con, rng):
    # Where a limit cuts through equal sort values, the sort values (per group) are what every answer shares.
    E, b = w.Emp, w.Emp.ref()
    t, c = rng.randint(30, 60), rng.choice(CITIES)
    op = rng.choice(("UNION", "UNION ALL"))
    u = _COMBINE[op](
        w.model.where(E.age > t).select(E.city.alias("c"), E.sal.alias("s")),
        w.model.where(b.city == c).select(b.city.alias("c"), b.sal.alias("s")),
    )
    rows = f"(SELECT city c, sal s FROM emp WHERE age > {t} {op} SELECT city, sal FROM emp WHERE city = '{c}')"
    k = rng.randint(1, 6)
    got = [("top", r[1]) for r in package_rows(w.model.where(agg.top(k, u[1])).select(u[0], u[1]))]
    got += [("bottom", r[1]) for r in package_rows(w.model.where(agg.bottom(k, u[1])).select(u[0], u[1]))]
    got += [("per", r[0], r[1]) for r in package_rows(w.model.where(agg.top(2, u[1]).per(u[0])).select(u[0], u[1]))]
    ordered = frame_rows(w.model.where(agg.order_by(agg.desc(u[1]), u[0])).select(u[1], u[0]).to_df())
    got += [("ordered",) + tuple(v for row in ordered for v in row)]
    expected = sql_rows(
        con,
        f"SELECT * FROM (SELECT 'top', s FROM {rows} ORDER BY s DESC NULLS FIRST LIMIT ?) UNION ALL "
        f"SELECT * FROM (SELECT 'bottom', s FROM {rows} ORDER BY s ASC NULLS LAST LIMIT ?)",
        [k, k],
    ) + sql_rows(
        con,
        f"SELECT 'per', c, s FROM (SELECT c, s, row_number() OVER (PARTITION BY c ORDER BY s DESC NULLS FIRST) AS n "
        f"FROM {rows}) WHERE n <= 2",
    )
    ordered = sql_rows(con, f"SELECT s, c FROM {rows} ORDER BY s DESC NULLS FIRST, c ASC NULLS LAST")
    return got, expected + [("ordered",) + tuple(v for row in ordered for v in row)]


# Five of the eight worlds keep the file quick: two without missing values and three with 10 or 30 percent.
CASES = [
    Case(f.__name__, f, seeds=(0, 2, 5, 6, 7))
    for f in (
        nested_set_operations_of_random_members,
        set_operation_filters_with_members_of_their_own,
        orderings_and_limits_over_a_set_operation,
        set_operations_of_expression_members,
    )
]


@parametrize(CASES)
def test_set_operations(case, seed):
    check(case, seed)
