"""The two rewrites every query goes through before it is compiled, against hand-written DuckDB SQL.

Partition pruning appends the one partition a variable can still lie in, or an always-false filter; the
inverse fold drops a traversal that walks back along a functional inverse. Neither may change an answer.
Each world gets random partition declarations (consecutive, overlapping, single, with an unbounded one),
requirements that hold (plain, scoped, narrowed, as a violation query) and random filters; and a model with
a declared inverse pair, a self-inverse one-to-one relation and a subtype, asked along the ways back.
"""
from __future__ import annotations

import tolvin_duckdb as td
from tolvin_duckdb import not_
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Integer, String
from harness import Case, check, package_rows, parametrize, sql_rows
from world import CITIES

# --- partitions ----------------------------------------------------------------------------------------------

_PEOPLE = "(SELECT * FROM emp WHERE age IS NOT NULL)"  # every one of them lies in some partition (ages 18..70)


def _declaration(rng):
    """Partitions of the age key that cover 18..70, in one of several shapes."""
    shape = rng.choice(("consecutive", "overlapping", "single", "with-unbounded"))
    if shape == "single":
        return {"all": rng.choice(((18, None), (None, 71), (0, 100)))}
    cuts = sorted(rng.sample(range(19, 70), rng.randint(1, 4)))
    ends = [rng.choice((None, 18, 5))] + cuts + [rng.choice((None, 71, 90))]
    bands = {}
    for i in range(len(ends) - 1):
        low, high = ends[i], ends[i + 1]
        if shape == "overlapping" and high is not None and rng.random() < 0.6:
            high += rng.randint(1, 12)
        bands[f"b{i}"] = (low, high)
    if shape == "with-unbounded":
        bands["any"] = (None, None)
    return bands


def _requirements(rng, m, P):
    """Requirements that hold on every world: only the plain ones say something of every person."""
    for register in rng.sample(
        [
            lambda: m.require(P.age >= 18),
            lambda: m.where(P).require(P.age <= 70),
            lambda: m.where(P.age > 70).require(P.age < 0),  # vacuous: nobody is over 70
            lambda: m.require(P.age >= 0).where(P.city == rng.choice(CITIES)),
            lambda: m.require(m.where(P.age > 90)),  # a query as the condition lists the violations
        ],
        rng.randint(0, 3),
    ):
        register()


def _people_model(data, rng):
    m = td.Model()
    P = m.Concept("Person", identify_by={"id": Integer}, partition_by="age", partitions=_declaration(rng))
    P.age = m.Property(f"{P} has {Integer:age}")
    P.city = m.Property(f"{P} lives in {String:city}")
    P.knows = m.Relationship(f"{P} knows {P}")
    people = [(e[0], e[2], e[4]) for e in data.emps if e[2] is not None]
    if people:
        values = ", ".join(f"({i}, {a}, {'NULL' if c is None else repr(c)})" for i, a, c in people)
        m.con.execute(f"INSERT INTO person (id, age, city) VALUES {values}")
    ids = {row[0] for row in people}
    pairs = [k for k in data.knows if k[0] in ids and k[1] in ids]
    if pairs:
        m.con.execute("INSERT INTO rel_person_knows_person (source_id, target_id) VALUES " + ", ".join(map(str, pairs)))
    _requirements(rng, m, P)
    return m, P


_OPS = (">", ">=", "<", "<=", "==", "!=")


def _bound(rng, ref, column):
    op, v = rng.choice(_OPS), rng.choice((rng.randint(10, 80), 18, 30, 50, 70))
    node = {">": ref > v, ">=": ref >= v, "<": ref < v, "<=": ref <= v, "==": ref == v, "!=": ref != v}[op]
    return node, f"{column} {'=' if op == '==' else '<>' if op == '!=' else op} {v}"


def _known(b_cond):
    return f"EXISTS (SELECT 1 FROM knows k JOIN {_PEOPLE} b ON b.id = k.dst WHERE k.src = a.id AND {b_cond})"


_PAIR = "k.src = a.id AND k.dst = b.id"  # the query binds a second person b


def _filter(rng, P, b):
    """(filters, SQL over `a` and maybe `b`) for one condition on the person a (P); b is the query's second
    person, bound when the condition joins it."""
    kind = rng.choice(("bound", "two", "or", "not", "city", "knows", "knows-none", "knows-or"))
    if kind in ("bound", "two", "or", "not"):
        (c1, s1), (c2, s2) = _bound(rng, P.age, "a.age"), _bound(rng, P.age, "a.age")
        return {
            "bound": ([c1], s1),
            "two": ([c1 & c2], f"({s1} AND {s2})"),
            "or": ([c1 | c2], f"({s1} OR {s2})"),
            "not": ([not_(c1)], f"NOT ({s1})"),
        }[kind]
    if kind == "city":
        c = rng.choice(CITIES)
        return [P.city == c], f"a.city = '{c}'"
    if kind == "knows":
        # b is bound by the query: one row per pair.
        c, s = _bound(rng, b.age, "b.age")
        return [P.knows(b), c], f"EXISTS (SELECT 1 FROM knows k WHERE {_PAIR}) AND {s}"
    inner = P.ref()  # a person of this condition's own
    if kind == "knows-none":
        c, s = _bound(rng, inner.age, "b.age")
        return [not_(P.knows(inner), c)], f"NOT {_known(s)}"
    # The known person lies in one branch only: the other branch admits a person who knows nobody.
    c, s = _bound(rng, P.age, "a.age")
    return [P.knows(inner) | c], f"({_known('true')} OR {s})"


def partitions_never_change_an_answer(w, con, rng):
    m, P = _people_model(w.data, rng)
    got, expected = [], []
    for i in range(6):
        b = P.ref()
        filters, conds = [], []
        for _ in range(rng.randint(1, 3)):
            nodes, sql = _filter(rng, P, b)
            filters += nodes
            conds.append(sql)
        where = " AND ".join(conds)
        source = f"{_PEOPLE} a" + (f", {_PEOPLE} b" if _PAIR in where else "")
        if rng.random() < 0.3:
            # The people a knows within some bound, counted per person: c lives only inside the aggregate.
            c = P.ref()
            cb, sb = _bound(rng, c.age, "b.age")
            query = m.where(*filters).select(P.id, agg.count(c).where(P.knows(c), cb).per(P).alias("n"))
            sql = (
                f"SELECT DISTINCT {i}, a.id, (SELECT count(*) FROM knows k JOIN {_PEOPLE} b ON b.id = k.dst "
                f"WHERE k.src = a.id AND {sb}) FROM {source} WHERE {where}"
            )
        else:
            query = m.where(*filters).select(P.id, P.city)
            sql = f"SELECT {i}, a.id, a.city FROM {source} WHERE {where}"
        got += [(i,) + r for r in package_rows(query)]
        expected += sql_rows(con, sql)
    return got, expected


# --- inverses ------------------------------------------------------------------------------------------------


def _partners(data, rng):
    """A one-to-one, self-inverse pairing of some employees, some with themselves."""
    ids = [e[0] for e in data.emps]
    rng.shuffle(ids)
    pairs = {}
    while len(ids) >= 2 and rng.random() < 0.85:
        a, b = ids.pop(), ids.pop()
        pairs[a], pairs[b] = b, a
    for a in ids[: len(ids) // 3]:
        pairs[a] = a
    return pairs


def _inverse_model(data, rng):
    m = td.Model()
    E = m.Concept("Emp", identify_by={"id": Integer})
    E.age = m.Property(f"{E} has {Integer:age}")
    E.partner = m.Property(f"{E} partners {E}", inverse="partner")
    Mgr = m.Concept("Mgr", extends=[E])
    P = m.Concept("Proj", identify_by={"id": Integer})
    P.budget = m.Property(f"{P} has {Integer:budget}")
    P.lead = m.Property(f"{P} is led by {E}")
    E.leads = m.Relationship(f"{E} leads {P}", inverse="lead")
    partners = _partners(data, rng)
    managers = sorted(e[0] for e in data.emps if rng.random() < 0.3)

    def lit(v):
        return "NULL" if v is None else repr(v)

    con = m.con
    rows = [(e[0], e[2], partners.get(e[0])) for e in data.emps]
    if rows:
        # The member's column alone holds the link: the reading's name ("partners") makes none.
        con.execute(
            "INSERT INTO emp (id, age, partner_id) VALUES "
            + ", ".join(f"({i}, {lit(a)}, {lit(p)})" for i, a, p in rows)
        )
    if managers:
        con.execute("INSERT INTO mgr (id) VALUES " + ", ".join(f"({i})" for i in managers))
    if data.projs:
        con.execute(
            "INSERT INTO proj (id, budget, lead_id) VALUES "
            + ", ".join(f"({p[0]}, {lit(None if p[1] is None else int(p[1]))}, {lit(p[2])})" for p in data.projs)
        )
    leads = [(p[2], p[0]) for p in data.projs if p[2] is not None]
    if leads:
        con.execute("INSERT INTO rel_emp_leads_proj (source_id, target_id) VALUES " + ", ".join(map(str, leads)))
    return m, E, Mgr, P, partners, managers


def _oracle_tables(con, partners, managers):
    con.execute("CREATE OR REPLACE TEMP TABLE partner (a INTEGER, b INTEGER)")
    con.execute("CREATE OR REPLACE TEMP TABLE mgr (id INTEGER)")
    if partners:
        con.execute("INSERT INTO partner VALUES " + ", ".join(f"({a}, {b})" for a, b in partners.items()))
    if managers:
        con.execute("INSERT INTO mgr VALUES " + ", ".join(f"({i})" for i in managers))


def inverse_folds_never_change_an_answer(w, con, rng):
    m, E, Mgr, P, partners, managers = _inverse_model(w.data, rng)
    _oracle_tables(con, partners, managers)
    got, expected = [], []

    def ask(tag, query, sql, params=()):
        got.extend((tag,) + r for r in package_rows(query))
        expected.extend((tag,) + tuple(r) for r in sql_rows(con, sql, list(params)))

    t = rng.randint(20, 60)
    led = "FROM proj p JOIN emp e ON e.id = p.lead"
    # Back to a plain variable (folds), to a manager, to one given employee (neither may fold).
    p, z = P.ref(), E.ref()
    ask("plain", m.where(E.leads(p), p.lead(z), z.age > t).select(E.id, p.id, z.age), f"SELECT e.id, p.id, e.age {led} WHERE e.age > ?", [t])
    mg = Mgr.ref()
    ask("subtype", m.where(E.leads(p), p.lead(mg)).select(E.id, p.id), f"SELECT e.id, p.id {led} WHERE e.id IN (SELECT id FROM mgr)")
    k = rng.choice([e[0] for e in w.data.emps] or [1])
    ask("lookup", m.where(E.leads(p), p.lead(E.lookup(id=k))).select(E.id, p.id), f"SELECT e.id, p.id {led} WHERE e.id = ?", [k])
    # Back through the functional side first: p.lead(e), e.leads(q) walks out again, to every project of e.
    e, q = E.ref(), P.ref()
    ask("out-again", m.where(p.lead(e), e.leads(q), q.budget > 500).select(p.id, q.id),
        "SELECT p.id, q.id FROM proj p JOIN proj q ON q.lead = p.lead WHERE q.budget > 500")
    # A self-inverse one-to-one relation, folded once and twice, with self pairs.
    x, y, v, u = E.ref(), E.ref(), E.ref(), E.ref()
    ask("partner", m.where(x.partner(y), y.partner(v), v.age < t).select(x.id, y.id, v.age),
        "SELECT x.id, pr.b, x.age FROM emp x JOIN partner pr ON pr.a = x.id WHERE x.age < ?", [t])
    ask("partner-chain", m.where(x.partner(y), y.partner(v), v.partner(u)).select(x.id, u.id),
        "SELECT x.id, pr.b FROM emp x JOIN partner pr ON pr.a = x.id")
    # Leading p in one branch only: an employee passing by age alone is paired with every led project.
    t2 = rng.randint(40, 70)
    ask("disjunct", m.where(E.leads(p) | (E.age > t2), p.lead(z)).select(E.id, p.id, z.id),
        "SELECT e.id, p.id, p.lead FROM emp e, proj p WHERE p.lead IS NOT NULL AND (p.lead = e.id OR e.age > ?)", [t2])
    # The way back under a negation stays a condition of its own.
    ask("negated", m.where(E.leads(p), not_(p.lead(z), z.age > t)).select(E.id, p.id),
        f"SELECT e.id, p.id {led} WHERE (e.age > ?) IS NOT TRUE", [t])
    return got, expected


CASES = [
    Case("partitions_never_change_an_answer", partitions_never_change_an_answer, fresh=True, seeds=(0, 1, 3, 5, 6)),
    Case("inverse_folds_never_change_an_answer", inverse_folds_never_change_an_answer, fresh=True, seeds=(0, 2, 4, 6)),
]


@parametrize(CASES)
def test_optimizer_passes(case, seed):
    check(case, seed)
