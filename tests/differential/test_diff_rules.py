"""Rules and requirements, answered by the package and by hand-written DuckDB SQL, on seeded worlds.

Rules are stated on a world of their own and asked about through an ordinary query; the SQL computes what the
rules derive (recursion with WITH RECURSIVE, negation with NOT EXISTS). Cases that change the data after a
first answer ask again, so a rule whose old conclusions survive new facts shows as a difference.
"""
from __future__ import annotations


from tolvin_duckdb import not_
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Float, Integer
from harness import SEEDS, Case, check, package_rows, parametrize, sql_rows
from world import CITIES

_REACH_SQL = (
    "WITH RECURSIVE reach(a, b) AS (SELECT src, dst FROM knows UNION SELECT r.a, k.dst FROM reach r "
    "JOIN knows k ON k.src = r.b) SELECT a, b FROM reach"
)


def _tag(label, rows):
    """Rows of one of several answers a case compares together."""
    return [(label,) + tuple(row) for row in rows]


# --- recursive rules ---------------------------------------------------------------------------------------


def _reaches(w):
    """`reaches`, the transitive closure of `knows` by two rules; returns a query of its pairs."""
    m, E = w.model, w.Emp
    E.reaches = m.Relationship(f"{E} reaches {E}")
    x, y, z = E.ref(), E.ref(), E.ref()
    m.where(x.knows(y)).define(x.reaches(y))
    m.where(x.reaches(y), y.knows(z)).define(x.reaches(z))
    a, b = E.ref(), E.ref()
    return m.where(a.reaches(b)).select(a.id, b.id)


def recursive_relationship(w, con, rng):
    return package_rows(_reaches(w)), sql_rows(con, _REACH_SQL)


_ABOVE_SQL = (
    "WITH RECURSIVE up(a, b) AS (SELECT e.id, e.boss FROM emp e JOIN emp b ON b.id = e.boss "
    "UNION SELECT u.a, e.boss FROM up u JOIN emp e ON e.id = u.b JOIN emp b ON b.id = e.boss) "
    "SELECT a, b FROM up"
)


def _above(w):
    """`above`, recursion through the boss reference stored in the employee's own table; returns its query."""
    m, E = w.model, w.Emp
    E.above = m.Relationship(f"{E} is under {E}")
    x, y, z = E.ref(), E.ref(), E.ref()
    m.where(x.boss == y).define(x.above(y))
    m.where(x.above(y), y.boss == z).define(x.above(z))
    a, b = E.ref(), E.ref()
    return m.where(a.above(b)).select(a.id, b.id)


def recursive_over_a_property(w, con, rng):
    return package_rows(_above(w)), sql_rows(con, _ABOVE_SQL)


def recursive_shortest_hops(w, con, rng):
    m, E = w.model, w.Emp
    E.hops = m.Property(f"{E} is at {Integer:hops}")
    start = w.data.emps[0][0]
    x, y = E.ref(), E.ref()
    m.where(x.id == start).define(x.hops(0))
    m.where(E.knows(y, x)).define(x.hops(agg.min(y.hops + 1)))
    got = package_rows(m.where(E.hops >= 0).select(E.id, E.hops))
    # Breadth-first search over the same edges, in plain Python.
    out: dict = {}
    for src, dst in w.data.knows:
        out.setdefault(src, []).append(dst)
    hops, frontier = {start: 0}, [start]
    while frontier:
        following = []
        for node in frontier:
            for nxt in out.get(node, ()):
                if nxt not in hops:
                    hops[nxt] = hops[node] + 1
                    following.append(nxt)
        frontier = following
    return got, sorted(hops.items())


def recursive_path_counts(w, con, rng):
    """Paths from one employee along `knows` to higher ids (no cycle): a summed recursive property, on naive or
    semi-naive SQL rounds (left to itself, the engine picks naive ones)."""
    m, E = w.model, w.Emp
    m.con.execute(f"SET marlo_datalog_summed_rounds = '{rng.choice(['naive', 'semi_naive'])}'")
    E.paths = m.Property(f"{E} is reached by {Integer:paths}")
    start = w.data.emps[0][0]
    x, y = E.ref(), E.ref()
    m.where(x.id == start).define(x.paths(1))
    m.where(x.knows(y), x.id < y.id).define(y.paths(agg.sum(x.paths + 0)))
    got = package_rows(m.where(E.paths >= 0).select(E.id, E.paths))
    # every path walked once: the count of walks that end at each employee
    expected = sql_rows(
        con,
        "WITH RECURSIVE walk(node) AS (SELECT ? UNION ALL SELECT k.dst FROM walk JOIN knows k "
        "ON k.src = walk.node AND k.src < k.dst) SELECT node, count(*) FROM walk GROUP BY node",
        [start],
    )
    return got, expected


_HOPS_SQL = (
    "WITH RECURSIVE walk(a, b, n) USING KEY (a, b) AS (SELECT src, dst, 1 FROM knows UNION "
    "SELECT w.a, k.dst, min(w.n + 1) FROM walk w JOIN knows k ON k.src = w.b "
    "LEFT JOIN recurring.walk AS old ON old.a = w.a AND old.b = k.dst GROUP BY w.a, k.dst "
    "HAVING min(w.n + 1) < coalesce(min(old.n), 2147483647)) SELECT a, b, n FROM walk"
)


def recursive_valued_relationship(w, con, rng):
    """The fewest hops between every pair, kept as the value of a relationship folded by min."""
    m, E = w.model, w.Emp
    E.hops_to = m.Relationship(f"{E} reaches {E} in {Integer:n} hops")
    x, y, z, n = E.ref(), E.ref(), E.ref(), Integer.ref()
    m.where(x.knows(y)).define(x.hops_to(y, 1))
    m.where(x.hops_to(y, n), y.knows(z)).define(x.hops_to(z, agg.min(n + 1)))
    a, b, k = E.ref(), E.ref(), Integer.ref()
    return package_rows(m.where(a.hops_to(b, k)).select(a.id, b.id, k)), sql_rows(con, _HOPS_SQL)


def recursive_then_new_facts(w, con, rng):
    m, E = w.model, w.Emp
    pairs = _reaches(w)
    first = package_rows(pairs)
    before = sql_rows(con, _REACH_SQL)
    ids = [row[0] for row in w.data.emps]
    new = sorted({(rng.choice(ids), rng.choice(ids)) for _ in range(3)} - set(w.data.knows))
    m.define(*[E.knows(E.lookup(id=src), E.lookup(id=dst)) for src, dst in new])
    second = package_rows(pairs)
    con.executemany("INSERT INTO knows VALUES (?, ?)", [list(pair) for pair in new])
    after = sql_rows(con, _REACH_SQL)
    return _tag("first", first) + _tag("second", second), _tag("first", before) + _tag("second", after)


# --- rules under negation -----------------------------------------------------------------------------------


def derived_property(w, con, rng):
    m, E = w.model, w.Emp
    E.bonus = m.Property(f"{E} earns a bonus of {Float:bonus}")
    x = E.ref()
    m.where(x.sal > 100, not_(x.city == "Oslo")).define(x.bonus(x.sal / 10))
    t = rng.randint(10, 40)
    got = package_rows(m.where(E.bonus > t).select(E.id, E.bonus))
    expected = sql_rows(
        con,
        "SELECT id, sal / 10 FROM emp WHERE sal > 100 AND (city <> 'Oslo' OR city IS NULL) AND sal / 10 > ?",
        [t],
    )
    return got, expected


def negated_relationship_head(w, con, rng):
    m, E = w.model, w.Emp
    E.strangers = m.Relationship(f"{E} is a stranger to {E}")
    x, y = E.ref(), E.ref()
    m.where(x.city == y.city, x.id != y.id, x.age > 50, not_(x.knows(y))).define(x.strangers(y))
    a, b = E.ref(), E.ref()
    got = package_rows(m.where(a.strangers(b)).select(a.id, b.id))
    expected = sql_rows(
        con,
        "SELECT x.id, y.id FROM emp x JOIN emp y ON x.city = y.city AND x.id <> y.id WHERE x.age > 50 "
        "AND NOT EXISTS (SELECT 1 FROM knows k WHERE k.src = x.id AND k.dst = y.id)",
    )
    return got, expected


def _loners(w, con):
    """Loner: a derived entity for every employee who knows nobody; the world gets one such employee."""
    m, E = w.model, w.Emp
    extra = max(row[0] for row in w.data.emps) + 1
    m.con.execute(f"INSERT INTO emp (id, name) VALUES ({extra}, 'new')")
    con.execute(f"INSERT INTO emp (id, name) VALUES ({extra}, 'new')")
    Loner = m.Concept("Loner", identify_by={"id": Integer})
    x, f = E.ref(), E.ref()
    m.where(x, not_(x.knows(f))).define(Loner.new(id=x.id))
    return Loner, extra


def _loner_sql(con):
    return sql_rows(con, "SELECT id FROM emp e WHERE NOT EXISTS (SELECT 1 FROM knows k WHERE k.src = e.id)")


def negated_entity_head(w, con, rng):
    Loner, _ = _loners(w, con)
    return package_rows(w.model.where(Loner).select(Loner.id)), _loner_sql(con)


def negated_entity_head_after_new_facts(w, con, rng):
    m, E = w.model, w.Emp
    Loner, extra = _loners(w, con)
    first = package_rows(m.where(Loner).select(Loner.id))
    before = _loner_sql(con)
    # The added employee stops being a loner.
    m.define(E.knows(E.lookup(id=extra), E.lookup(id=w.data.emps[0][0])))
    second = package_rows(m.where(Loner).select(Loner.id))
    con.execute(f"INSERT INTO knows VALUES ({extra}, {w.data.emps[0][0]})")
    after = _loner_sql(con)
    return _tag("first", first) + _tag("second", second), _tag("first", before) + _tag("second", after)


def negated_entity_head_over_defined_facts(w, con, rng):
    # The shape: the facts come through body-less `define`s, the rule's entities are those the first
    # employee does not know.
    m, E = w.model, w.Emp
    first = w.data.emps[0][0]
    extra = max(row[0] for row in w.data.emps) + 1
    Unreached = m.Concept("Unreached", identify_by={"id": Integer})
    m.define(E.new(id=extra, name="new"))
    m.define(E.knows(E.lookup(id=first), E.lookup(id=extra)))
    s, n = E.ref(), E.ref()
    m.where(s.id == first, n, not_(s.knows(n))).define(Unreached.new(id=n.id))
    got = package_rows(m.where(Unreached).select(Unreached.id))
    con.execute(f"INSERT INTO emp (id, name) VALUES ({extra}, 'new')")
    con.execute(f"INSERT INTO knows VALUES ({first}, {extra})")
    expected = sql_rows(
        con, "SELECT id FROM emp n WHERE NOT EXISTS (SELECT 1 FROM knows k WHERE k.src = ? AND k.dst = n.id)", [first]
    )
    return got, expected


# --- requirements ------------------------------------------------------------------------------------------


def _violated(model, register) -> bool:
    """Registers requirements with `register()`, checks them, and withdraws them again.

    Requirement cases share one world per seed: a model keeps its requirements for life, so the case takes
    its own out of the model's records once it has its answer.
    """
    records, constraints = list(model.requirements), dict(model.constraints)
    try:
        register()
        try:
            model.check_requirements()
        except ValueError as error:
            if "violated" not in str(error):
                raise
            return True
        return False
    finally:
        model.requirements[:] = records
        for name in set(model.constraints) - set(constraints):
            del model.constraints[name]


def _exists(con, sql, params=None) -> bool:
    return bool(sql_rows(con, "SELECT EXISTS (" + sql + ")", params)[0][0])


def requirement_concept_attribute(w, con, rng):
    t = rng.randint(18, 30)
    violated = _violated(w.model, lambda: w.model.require(w.Emp.age >= t))
    return violated, _exists(con, "SELECT 1 FROM emp WHERE NOT (age >= ?)", [t])


def requirement_variable(w, con, rng):
    s = rng.randint(30, 50) * 10
    q = w.Emp.ref()
    violated = _violated(w.model, lambda: w.model.require(q.sal <= s, name="capped"))
    return violated, _exists(con, "SELECT 1 FROM emp WHERE NOT (sal <= ?)", [s])


def requirement_narrowed_handle(w, con, rng):
    t, c = rng.randint(18, 40), rng.choice(CITIES)
    q = w.Emp.ref()
    violated = _violated(w.model, lambda: w.model.require(q.age >= t).where(q.city == c))
    return violated, _exists(con, "SELECT 1 FROM emp WHERE city = ? AND NOT (age >= ?)", [c, t])


def requirement_scoped_by_where(w, con, rng):
    t, c = rng.randint(18, 40), rng.choice(CITIES)
    E = w.Emp
    violated = _violated(w.model, lambda: w.model.where(E.city == c).require(E.age >= t))
    return violated, _exists(con, "SELECT 1 FROM emp WHERE city = ? AND NOT (age >= ?)", [c, t])


def requirement_scoped_through_relationship(w, con, rng):
    t, c = rng.randint(18, 40), rng.choice(CITIES)
    E = w.Emp
    f = E.ref()
    violated = _violated(w.model, lambda: w.model.where(E.knows(f), f.city == c).require(E.age >= t))
    return violated, _exists(
        con,
        "SELECT 1 FROM knows k JOIN emp e ON e.id = k.src JOIN emp f ON f.id = k.dst "
        "WHERE f.city = ? AND NOT (e.age >= ?)",
        [c, t],
    )


def requirement_through_a_reference(w, con, rng):
    b = rng.randint(1, 20) * 100
    violated = _violated(w.model, lambda: w.model.require(w.Emp.dept.budget >= b))
    return violated, _exists(
        con, "SELECT 1 FROM emp e WHERE NOT EXISTS (SELECT 1 FROM dept d WHERE d.id = e.dept AND d.budget >= ?)",
        [b]
    )


def requirement_aggregate_per_group(w, con, rng):
    limit = rng.randint(5, 40) * 100
    E, d = w.Emp, w.Dept.ref()
    violated = _violated(w.model, lambda: w.model.require(agg.sum(E.sal).per(d) <= limit).where(E.dept == d))
    return violated, _exists(
        con, "SELECT 1 FROM emp e JOIN dept d ON d.id = e.dept GROUP BY d.id HAVING NOT (sum(e.sal) <= ?)", [limit]
    )


def requirement_aggregate_scoped_by_where(w, con, rng):
    limit = rng.randint(5, 40) * 100
    E, d = w.Emp, w.Dept.ref()
    violated = _violated(w.model, lambda: w.model.where(E.dept == d).require(agg.sum(E.sal).per(d) <= limit))
    return violated, _exists(
        con, "SELECT 1 FROM emp e JOIN dept d ON d.id = e.dept GROUP BY d.id HAVING NOT (sum(e.sal) <= ?)", [limit]
    )


def requirement_aggregate_narrowed(w, con, rng):
    limit, c = rng.randint(25, 55), rng.choice(CITIES)
    E = w.Emp
    violated = _violated(w.model, lambda: w.model.require(agg.avg(E.age) <= limit).where(E.city == c))
    return violated, _exists(
        con, "SELECT 1 FROM emp WHERE city = ? HAVING NOT (avg(age) <= ?)", [c, limit]
    )


def requirement_aggregate_whole(w, con, rng):
    limit = rng.randint(20, 60)
    E = w.Emp
    violated = _violated(w.model, lambda: w.model.require(agg.avg(E.age) <= limit))
    return violated, _exists(con, "SELECT 1 FROM emp HAVING NOT (avg(age) <= ?)", [limit])


def requirement_aggregate_against_its_group(w, con, rng):
    """A department's total salary against a multiple of its own budget, in a per-group form drawn at random."""
    ratios = [r[0] for r in sql_rows(
        con, "SELECT sum(e.sal) / d.budget FROM emp e JOIN dept d ON d.id = e.dept GROUP BY d.id, d.budget "
        "HAVING sum(e.sal) / d.budget IS NOT NULL ORDER BY 1"
    )]
    # A multiple some departments exceed and others stay under.
    factor = round(rng.choice(ratios), 2) if ratios else 1.0
    op = rng.choice(("<=", ">="))
    E, d, e = w.Emp, w.Dept.ref(), w.Emp.ref()

    def within(total):
        return total <= d.budget * factor if op == "<=" else total >= d.budget * factor

    forms = {
        "scoped": lambda: w.model.where(E.dept == d).require(within(agg.sum(E.sal).per(d))),
        "aggregate_where": lambda: w.model.require(within(agg.sum(E.sal).per(d).where(E.dept == d))),
        "over_a_variable": lambda: w.model.require(within(agg.sum(e.sal).per(d).where(e.dept == d))),
        "narrowed": lambda: w.model.require(within(agg.sum(E.sal).per(d))).where(E.dept == d),
    }
    violated = _violated(w.model, forms[rng.choice(sorted(forms))])
    return violated, _exists(
        con,
        "SELECT 1 FROM emp e JOIN dept d ON d.id = e.dept GROUP BY d.id, d.budget "
        "HAVING NOT (sum(e.sal) " + op + " d.budget * ?)",
        [factor],
    )


RULES = (
    recursive_relationship,
    recursive_over_a_property,
    recursive_then_new_facts,
    recursive_shortest_hops,
    recursive_path_counts,
    recursive_valued_relationship,
    derived_property,
    negated_relationship_head,
    negated_entity_head,
)
REQUIREMENTS = (
    requirement_concept_attribute,
    requirement_variable,
    requirement_narrowed_handle,
    requirement_scoped_by_where,
    requirement_scoped_through_relationship,
    requirement_through_a_reference,
    requirement_aggregate_per_group,
    requirement_aggregate_scoped_by_where,
    requirement_aggregate_narrowed,
    requirement_aggregate_whole,
    requirement_aggregate_against_its_group,
)
# Recursion over a few thousand derived pairs, and new facts through the fact loaders, take a second or more
# per world: these run on half the seeds.
SLOW = (recursive_relationship, recursive_over_a_property, recursive_then_new_facts, recursive_valued_relationship)

CASES = (
    [Case(f.__name__, f, fresh=True, seeds=SEEDS[:4] if f in SLOW else SEEDS) for f in RULES]
    # Entities derived under negation are taken back when later facts make them stop qualifying.
    + [
        Case(f.__name__, f, fresh=True)
        for f in (negated_entity_head_after_new_facts, negated_entity_head_over_defined_facts)
    ]
    + [Case(f.__name__, f) for f in REQUIREMENTS]
)


@parametrize(CASES)
def test_rules_and_requirements(case, seed):
    check(case, seed)
