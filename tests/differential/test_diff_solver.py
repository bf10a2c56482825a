"""Random optimisation problems stated over model concepts, solved by the package and by scipy's MILP solver.

Each case draws its data in plain Python from a seed, states it once as a `Problem` over concepts and once
as matrices written out here (rows, bounds, integrality, and the reformulations of != and implication as
rows of the matrix form's own binaries), and compares the status and the optimal objective value; the
argmin may tie and is not compared. Every solution the package returns must meet every constraint, bound
and integrality stated, checked in plain Python on the returned values, and its objective must be the
objective of those values. The values written back into the model must read back, through the model's
own queries, as the values returned; an unsolved problem writes nothing.
"""
from __future__ import annotations

import copy
import math
import random

import pandas as pd
import pytest

import tolvin_duckdb as tolvin
from solver_matrix import INF, TOLERANCE, Matrix, Stated, compare, composite, insert, maybe, properties

prescriptive = pytest.importorskip("tolvin_duckdb.reasoners.prescriptive")
from tolvin_duckdb.std.aggregates import sum as total  # noqa: E402

SEEDS = tuple(range(6))


# --- a general program from a coefficient table ---------------------------------------------------------


def general(seed: int) -> Stated:
    """Random rows of each sense over free, bounded, continuous and integer columns; costs may tie or vanish.

    Nothing makes the program feasible or bounded: the matrix form decides which it is."""
    rng = random.Random(seed)
    m, n = rng.randint(3, 6), rng.randint(4, 8)
    integer_share = rng.choice((0.0, 0.5, 1.0))
    cols, point = [], []
    for c in range(n):
        lo = rng.choice((-INF, -3.0, 0.0, 0.0, 1.5))
        up = rng.choice((INF, lo + rng.choice((0.0, 2.0, 4.5)) if math.isfinite(lo) else 5.0))
        cost = float(rng.choice((-3, -1, 0, 0, 1, 1, 2)))
        cols.append((c, cost, lo, up, int(rng.random() < integer_share)))
        # An integral point within the bounds where there is one: most rows are written to hold at it.
        start = math.ceil(lo) if math.isfinite(lo) else rng.randint(-2, 2)
        point.append(min(start + rng.randint(0, 1), up) if start <= up else lo)
    rows, entries = [], []
    for r in range(m):
        members = rng.sample(range(n), rng.randint(1, min(n, 4)))
        activity = 0.0
        for c in members:
            value = float(rng.choice((-4, -2, -1, -0.5, 1, 1, 2, 3)))
            entries.append((len(entries), r, c, value))
            activity += value * point[c]
        sense = rng.choice("LLGGE")
        # Mostly a right-hand side that a point within the bounds meets, now and then any.
        rhs = float(rng.randint(-8, 12)) if rng.random() < 0.15 else activity + {
            "L": rng.randint(0, 3), "G": -rng.randint(0, 3), "E": 0}[sense]
        rows.append((r, sense, rhs))
    maximize, offset = rng.random() < 0.5, float(rng.choice((0, 0, 2.5, -7)))

    model = tolvin.Model("diff_general")
    row, col, coef = (model.Concept("Row", identify_by={"rid": tolvin.Integer}),
                      model.Concept("Col", identify_by={"cid": tolvin.Integer}),
                      model.Concept("Coef", identify_by={"eid": tolvin.Integer}))
    model.Property(f"{row} has {tolvin.String:sense}")
    model.Property(f"{row} has {tolvin.Float:rhs}")
    properties(model, col, tolvin.Float, "cost", "lo", "up", "x")
    properties(model, col, tolvin.Integer, "isint")
    model.Property(f"{coef} in {row:row}")
    model.Property(f"{coef} of {col:col}")
    model.Property(f"{coef} has {tolvin.Float:val}")
    insert(model, "row", pd.DataFrame(rows, columns=["rid", "sense", "rhs"]))
    insert(model, "col", pd.DataFrame([(c, cost, maybe(lo), maybe(up), i) for c, cost, lo, up, i in cols],
                                       columns=["cid", "cost", "lo", "up", "isint"]))
    insert(model, "coef", pd.DataFrame(entries, columns=["eid", "row_id", "col_id", "val"]))

    problem = prescriptive.Problem(model)
    k, a, r = col.ref("k"), coef.ref("a"), row.ref("r")
    variables = {}
    for kind, flag in (("int", 1), ("cont", 0)):
        if any(i == flag for *_, i in cols):
            var = problem.solve_for(k.x, type=kind, lower=k.lo, upper=k.up, where=[k.isint == flag])
            variables[kind] = (var, col, ("cid",), "x")
    for sense in "LGE":
        activity = total(a.val * a.col.x).per(r).where(a.row == r, r.sense == sense)
        problem.satisfy({"L": activity <= r.rhs, "G": activity >= r.rhs, "E": activity == r.rhs}[sense])
    objective = total(col.cost * col.x) + offset if offset else total(col.cost * col.x)
    (problem.maximize if maximize else problem.minimize)(objective)

    matrix = Matrix(maximize=maximize, offset=offset)
    index = {}
    for c, cost, lo, up, i in cols:
        index[c] = matrix.column(("int" if i else "cont", str(c)), lo, up, bool(i))
        matrix.cost[index[c]] = cost
    for r_id, sense, rhs in rows:
        terms: dict = {}
        for _, er, ec, v in entries:
            if er == r_id:
                terms[index[ec]] = terms.get(index[ec], 0.0) + v
        lower, upper = {"L": (-INF, rhs), "G": (rhs, INF), "E": (rhs, rhs)}[sense]
        matrix.row(terms, lower, upper, what="row %d %s %g" % (r_id, sense, rhs))
    dual_rows = {("LGE".index(sense), str(r_id)): r_id for r_id, sense, _ in rows}
    return Stated(model, problem, matrix, variables, dual_rows)


# --- binary knapsack over several resources, with conflicting pairs -------------------------------------


def knapsack(seed: int) -> Stated:
    """Items with string keys taken or not; per resource a strict capacity (integral use, fractional cap),
    a conflict pair takes at most one of its two items, and at least a number of items must be taken."""
    rng = random.Random(100 + seed)
    items = ["it_%d" % i if i % 3 else "it\\%d_x" % i for i in range(rng.randint(5, 9))]
    value = {i: float(rng.randint(1, 9)) for i in items}
    resources = [("res_%d" % j, rng.randint(4, 14) + rng.choice((0.0, 0.5))) for j in range(rng.randint(1, 3))]
    cells = [(i, name) for name, _ in resources for i in items if rng.random() < 0.8]
    uses = [(e, i, name, rng.randint(1, 6)) for e, (i, name) in enumerate(cells)]
    conflicts = [tuple(rng.sample(items, 2)) for _ in range(rng.randint(0, 3))]
    at_least = rng.choice((0, 1, 2, len(items)))

    model = tolvin.Model("diff_knapsack")
    item = model.Concept("Item", identify_by={"code": tolvin.String})
    res = model.Concept("Resource", identify_by={"rname": tolvin.String})
    use = model.Concept("Use", identify_by={"uid": tolvin.Integer})
    pair = model.Concept("Conflict", identify_by={"pid": tolvin.Integer})
    properties(model, item, tolvin.Float, "worth", "take")
    properties(model, res, tolvin.Float, "cap")
    properties(model, use, tolvin.Integer, "amount")
    model.Property(f"{use} of {item:item}")
    model.Property(f"{use} on {res:res}")
    model.Property(f"{pair} has {item:first}")
    model.Property(f"{pair} has {item:second}")
    insert(model, "item", pd.DataFrame({"code": items, "worth": [value[i] for i in items]}))
    insert(model, "resource", pd.DataFrame(resources, columns=["rname", "cap"]))
    insert(model, "use", pd.DataFrame(uses, columns=["uid", "item_id", "res_id", "amount"]))
    insert(model, "conflict", pd.DataFrame([(p, a, b) for p, (a, b) in enumerate(conflicts)],
                                            columns=["pid", "first_id", "second_id"]))

    problem = prescriptive.Problem(model)
    var = problem.solve_for(item.take, type="bin")
    u, r, p = use.ref("u"), res.ref("r"), pair.ref("p")
    problem.satisfy(total(u.amount * u.item.take).per(r).where(u.res == r) < r.cap)
    if conflicts:
        problem.satisfy(p.first.take + p.second.take <= 1)
    problem.satisfy(total(item.take) >= at_least)
    problem.maximize(total(item.worth * item.take))

    matrix = Matrix(maximize=True)
    column = {i: matrix.column(("take", i), 0, 1, True) for i in items}
    for i in items:
        matrix.cost[column[i]] = value[i]
    for name, cap in resources:
        terms = {column[i]: float(amount) for _, i, rn, amount in uses if rn == name}
        # integral use below a capacity c: at most ceil(c) - 1
        matrix.row(terms, upper=math.ceil(cap) - 1, what="use of %s < %g" % (name, cap))
    for a_item, b_item in conflicts:
        terms = {column[a_item]: 1.0}
        terms[column[b_item]] = terms.get(column[b_item], 0.0) + 1.0
        matrix.row(terms, upper=1, what="conflict %s %s" % (a_item, b_item))
    matrix.row({column[i]: 1.0 for i in items}, lower=at_least, what="at least %d" % at_least)
    for i in items:
        matrix.check("take %s binary" % i, lambda v, i=i: abs(v[("take", i)] - round(v[("take", i)])) <= TOLERANCE
                     and -TOLERANCE <= v[("take", i)] <= 1 + TOLERANCE)
    return Stated(model, problem, matrix, {"take": (var, item, ("code",), "take")})


# --- per-instance rows over a composite key: two variables, !=, implication ------------------------------


def cells(seed: int) -> Stated:
    """Cells keyed by (row, label): a continuous x (free, or bounded from data), an integer y in a finite
    range and a binary switch f. Per cell a row over both variables with negative coefficients and
    constants on both sides (none for a cell without a cap), y != a banned value, and f == 0 implies
    y <= 0; per row label a sum of x bounded through a grouping expression; the objective pays for the
    switch."""
    rng = random.Random(200 + seed)
    keys = [(r, label) for r in range(rng.randint(1, 3)) for label in rng.sample(("a", "b_c", "d"), rng.randint(1, 3))]
    data = {}
    for key in keys:
        ylo = rng.randint(-3, 1)
        data[key] = dict(
            a=float(rng.choice((-2, -1, 1, 3))), b=float(rng.choice((-3, -1, 1, 2))),
            cap=rng.choice((None, float(rng.randint(-4, 10)))),
            xlo=rng.choice((None, -2.0, 0.0)), ylo=ylo, yhi=ylo + rng.randint(1, 5), ban=rng.randint(-2, 3),
            p=float(rng.choice((-2, 0, 1, 2))), q=float(rng.choice((-3, -1, 1, 2))), fixed=float(rng.randint(0, 6)))
    row_cap = float(rng.randint(-2, 8))
    maximize = rng.random() < 0.5

    model = tolvin.Model("diff_cells")
    cell = model.Concept("Cell", identify_by={"r": tolvin.Integer, "label": tolvin.String})
    properties(model, cell, tolvin.Float, "a", "b", "cap", "xlo", "p", "q", "fixed", "x")
    properties(model, cell, tolvin.Integer, "ylo", "yhi", "ban", "y", "f")
    frame = pd.DataFrame([dict(r=k[0], label=k[1], **{f: d[f] for f in
                                                      ("a", "b", "cap", "xlo", "p", "q", "fixed", "ylo", "yhi", "ban")})
                          for k, d in data.items()])
    insert(model, "cell", frame)

    problem = prescriptive.Problem(model)
    x = problem.solve_for(cell.x, lower=cell.xlo)
    y = problem.solve_for(cell.y, lower=cell.ylo, upper=cell.yhi)
    f = problem.solve_for(cell.f, type="bin")
    problem.satisfy(cell.a * cell.x + cell.b * cell.y + 1 <= cell.cap - cell.y)
    problem.satisfy(2 * cell.x - 3 >= cell.y - 10)
    problem.satisfy(cell.y != cell.ban)
    problem.satisfy(prescriptive.implies(cell.f == 0, cell.y <= 0))
    problem.satisfy(total(cell.x).per(cell.r) <= row_cap)
    objective = total(cell.p * cell.x + cell.q * cell.y - cell.fixed * cell.f)
    (problem.maximize if maximize else problem.minimize)(objective)

    matrix = Matrix(maximize=maximize)
    for key, d in data.items():
        text = composite(key)
        cx = matrix.column(("x", text), -INF if d["xlo"] is None else d["xlo"])
        cy = matrix.column(("y", text), d["ylo"], d["yhi"], True)
        cf = matrix.column(("f", text), 0, 1, True)
        matrix.cost[cx], matrix.cost[cy], matrix.cost[cf] = d["p"], d["q"], -d["fixed"]
        # a x + b y + 1 <= cap - y; without a cap the comparison has no value and constrains nothing
        if d["cap"] is not None:
            matrix.row({cx: d["a"], cy: d["b"] + 1}, upper=d["cap"] - 1, what="cap of %s" % text)
        # 2 x - 3 >= y - 10
        matrix.row({cx: 2.0, cy: -1.0}, lower=-7.0, what="x against y of %s" % text)
        # y != ban: y <= ban - 1 + M s and y >= ban + 1 - M (1 - s), s of the matrix form's own
        s = matrix.column(("side", text), 0, 1, True)
        big = max(d["yhi"] - d["ban"] + 1, d["ban"] + 1 - d["ylo"], 1)
        matrix.row({cy: 1.0, s: -big}, upper=d["ban"] - 1)
        matrix.row({cy: 1.0, s: -big}, lower=d["ban"] + 1 - big)
        matrix.check("y != ban of %s" % text, lambda v, t=text, b=d["ban"]: abs(v[("y", t)] - b) >= 0.5)
        # f == 0 implies y <= 0: y <= max(yhi, 0) f
        matrix.row({cy: 1.0, cf: -float(max(d["yhi"], 0))}, upper=0.0)
        matrix.check("switch of %s" % text, lambda v, t=text: v[("f", t)] > 0.5 or v[("y", t)] <= TOLERANCE)
        for tag, lo, hi in (("x", -INF if d["xlo"] is None else d["xlo"], INF), ("y", d["ylo"], d["yhi"]),
                            ("f", 0, 1)):
            matrix.check("bounds of %s.%s" % (text, tag), lambda v, n=(tag, text), lo=lo, hi=hi:
                         lo - TOLERANCE <= v[n] <= hi + TOLERANCE)
            if tag != "x":
                matrix.check("%s.%s integral" % (text, tag), lambda v, n=(tag, text):
                             abs(v[n] - round(v[n])) <= TOLERANCE)
    for r in sorted({k[0] for k in keys}):
        matrix.row({matrix.names.index(("x", composite(k))): 1.0 for k in keys if k[0] == r}, upper=row_cap,
                   what="sum of x in row %d" % r)
    key_fields = ("r", "label")
    return Stated(model, problem, matrix, {"x": (x, cell, key_fields, "x"), "y": (y, cell, key_fields, "y"),
                                           "f": (f, cell, key_fields, "f")})



# --- generalised assignment with tied costs --------------------------------------------------------------


def assignment(seed: int) -> Stated:
    """Each job goes to exactly one agent, agents have a capacity in job sizes; costs come from a small set, so
    optima tie. Tight capacities make some instances infeasible."""
    rng = random.Random(300 + seed)
    agents, jobs = rng.randint(2, 3), rng.randint(3, 5)
    cap = {g: rng.randint(2, 7) for g in range(agents)}
    size = {j: rng.randint(1, 3) for j in range(jobs)}
    cost = {(g, j): float(rng.choice((1, 2, 2, 3))) for g in range(agents) for j in range(jobs)}

    model = tolvin.Model("diff_assignment")
    agent, job, pair = model.Concept("Agent"), model.Concept("Job"), model.Concept("Pair")
    properties(model, agent, tolvin.Integer, "cap")
    properties(model, job, tolvin.Integer, "size")
    properties(model, pair, tolvin.Float, "c", "x")
    model.Property(f"{pair} has {agent:agent}")
    model.Property(f"{pair} has {job:job}")
    insert(model, "agent", pd.DataFrame({"id": list(cap), "cap": list(cap.values())}))
    insert(model, "job", pd.DataFrame({"id": list(size), "size": list(size.values())}))
    pairs = [(g * jobs + j, g, j, c) for (g, j), c in cost.items()]
    insert(model, "pair", pd.DataFrame(pairs, columns=["id", "agent_id", "job_id", "c"]))

    problem = prescriptive.Problem(model)
    var = problem.solve_for(pair.x, type="bin")
    g_ref, j_ref = agent.ref("g"), job.ref("j")
    problem.satisfy(total(pair.x).per(j_ref).where(pair.job == j_ref) == 1)
    problem.satisfy(total(pair.job.size * pair.x).per(g_ref).where(pair.agent == g_ref) <= g_ref.cap)
    problem.minimize(total(pair.c * pair.x))

    matrix = Matrix()
    column = {(g, j): matrix.column(("x", str(pid)), 0, 1, True) for pid, g, j, _ in pairs}
    for (g, j), c in cost.items():
        matrix.cost[column[g, j]] = c
    for j in range(jobs):
        matrix.row({column[g, j]: 1.0 for g in range(agents)}, 1, 1, what="job %d once" % j)
    for g in range(agents):
        matrix.row({column[g, j]: float(size[j]) for j in range(jobs)}, upper=cap[g], what="capacity of %d" % g)
    for pid, *_ in pairs:
        matrix.check("x of %d binary" % pid, lambda v, n=("x", str(pid)): abs(v[n] - round(v[n])) <= TOLERANCE
                     and -TOLERANCE <= v[n] <= 1 + TOLERANCE)
    return Stated(model, problem, matrix, {"x": (var, pair, ("id",), "x")})


# --- flow conservation: two sums per node, arcs with a gain ------------------------------------------------


def flow(seed: int) -> Stated:
    """Arcs between nodes carry a flow within their capacity (some may run backwards: a negative lower
    bound); what leaves a node minus what arrives there, the arrivals divided by the arc's loss, is the
    node's supply. Every node has arcs out and in, so both sums of every node have rows."""
    rng = random.Random(400 + seed)
    n = rng.randint(3, 5)
    arcs = [(i, (i + 1) % n) for i in range(n)] + [tuple(rng.sample(range(n), 2)) for _ in range(rng.randint(1, 4))]
    arc_data = [(e, src, dst, float(rng.choice((-1, 1, 2, 3, 5))), float(rng.randint(2, 9)),
                 float(rng.choice((0, 0, -2))), float(rng.choice((1, 1, 2, 0.5)))) for e, (src, dst) in enumerate(arcs)]
    supply = [float(rng.randint(-4, 4)) for _ in range(n)]
    maximize = rng.random() < 0.3

    model = tolvin.Model("diff_flow")
    node, arc = model.Concept("Node", identify_by={"nid": tolvin.Integer}), model.Concept("Arc")
    properties(model, node, tolvin.Float, "supply")
    properties(model, arc, tolvin.Float, "cost", "cap", "low", "loss", "flow")
    model.Property(f"{arc} from {node:src}")
    model.Property(f"{arc} to {node:dst}")
    insert(model, "node", pd.DataFrame({"nid": range(n), "supply": supply}))
    insert(model, "arc", pd.DataFrame(arc_data, columns=["id", "src_id", "dst_id", "cost", "cap", "low", "loss"]))

    problem = prescriptive.Problem(model)
    var = problem.solve_for(arc.flow, lower=arc.low, upper=arc.cap)
    v, out, into = node.ref("v"), arc.ref("o"), arc.ref("i")
    leaving = total(out.flow).per(v).where(out.src == v)
    arriving = total(into.flow / into.loss).per(v).where(into.dst == v)
    problem.satisfy(leaving - arriving == v.supply)
    (problem.maximize if maximize else problem.minimize)(total(arc.cost * arc.flow))

    matrix = Matrix(maximize=maximize)
    column = {}
    for e, src, dst, cost, cap, low, loss in arc_data:
        column[e] = matrix.column(("flow", str(e)), low, cap)
        matrix.cost[column[e]] = cost
    for v_id in range(n):
        terms: dict = {}
        for e, src, dst, _, _, _, loss in arc_data:
            if src == v_id:
                terms[column[e]] = terms.get(column[e], 0.0) + 1.0
            if dst == v_id:
                terms[column[e]] = terms.get(column[e], 0.0) - 1.0 / loss
        matrix.row(terms, supply[v_id], supply[v_id], what="balance of node %d" % v_id)
    for e, *_, cap, low, _ in arc_data:
        matrix.check("bounds of arc %d" % e, lambda vals, e=e, low=low, cap=cap:
                     low - TOLERANCE <= vals[("flow", str(e))] <= cap + TOLERANCE)
    return Stated(model, problem, matrix, {"flow": (var, arc, ("id",), "flow")})


# --- transportation over a weighted bridge table ------------------------------------------------------------


def shipping(seed: int) -> Stated:
    """One variable per (plant, store) pair of a bridge table, continuous or integer, bounded above; plants
    ship at most their supply, stores receive at least their demand; lane costs live in a concept of their
    own keyed by the pair. Demand above supply makes it infeasible."""
    rng = random.Random(500 + seed)
    plants = {p: float(rng.randint(2, 9)) for p in range(1, rng.randint(2, 4))}
    stores = {10 * s: float(rng.randint(1, 7)) for s in range(1, rng.randint(2, 4))}
    cost = {(p, s): float(rng.choice((1, 2, 2, 3, 5))) for p in plants for s in stores}
    cap, kind = float(rng.choice((4, 6, 9))), rng.choice(("cont", "int"))

    model = tolvin.Model("diff_shipping")
    plant = model.Concept("Plant", identify_by={"id": tolvin.Integer})
    store = model.Concept("Store", identify_by={"id": tolvin.Integer})
    lane = model.Concept("Lane", identify_by={"pid": tolvin.Integer, "sid": tolvin.Integer})
    properties(model, plant, tolvin.Float, "supply")
    properties(model, store, tolvin.Float, "demand")
    properties(model, lane, tolvin.Float, "cost")
    plant.ship = model.Property(f"{plant} ships to {store} with {tolvin.Float:amount}",
                                mapped_to=tolvin.JoinTable("shipments", "plant_id", "store_id"))
    insert(model, "plant", pd.DataFrame({"id": list(plants), "supply": list(plants.values())}))
    insert(model, "store", pd.DataFrame({"id": list(stores), "demand": list(stores.values())}))
    insert(model, "lane", pd.DataFrame([(p, s, c) for (p, s), c in cost.items()], columns=["pid", "sid", "cost"]))

    problem = prescriptive.Problem(model)
    p_ref, s_ref = plant.ref(), store.ref()
    var = problem.solve_for(p_ref.ship(s_ref, tolvin.Float.ref()), type=kind, where=[p_ref.id > 0, s_ref.id > 0],
                            lower=0, upper=cap)
    domain = var.base_concept
    d, pl, st, ln = domain.ref("d"), plant.ref("pl"), store.ref("st"), lane.ref("ln")
    problem.satisfy(total(d.value).per(pl).where(d.plant_id == pl.id) <= pl.supply)
    problem.satisfy(total(d.value).per(st).where(d.store_id == st.id) >= st.demand)
    problem.minimize(total(d.value * ln.cost).where(ln.pid == d.plant_id, ln.sid == d.store_id))

    matrix = Matrix()
    column = {pair: matrix.column(("ship", composite(pair)), 0, cap, kind == "int") for pair in cost}
    for pair, c in cost.items():
        matrix.cost[column[pair]] = c
    for p, supply in plants.items():
        matrix.row({column[p, s]: 1.0 for s in stores}, upper=supply, what="supply of %d" % p)
    for s, demand in stores.items():
        matrix.row({column[p, s]: 1.0 for p in plants}, lower=demand, what="demand of %d" % s)
    for pair in cost:
        name = ("ship", composite(pair))
        matrix.check("bounds of %s" % (pair,), lambda v, n=name: -TOLERANCE <= v[n] <= cap + TOLERANCE
                     and (kind == "cont" or abs(v[n] - round(v[n])) <= TOLERANCE))
    return Stated(model, problem, matrix, {"ship": (var, domain, ("plant_id", "store_id"), "value")})


SHAPES = (general, knapsack, cells, assignment, flow, shipping)
# Seeds beyond SEEDS kept for what they once showed: flow 8 has two nodes of equal supply.
EXTRA_SEEDS = {"flow": (8,)}


def _cases() -> list:
    return [pytest.param(shape, seed, id="%s-%d" % (shape.__name__, seed))
            for shape in SHAPES for seed in SEEDS + EXTRA_SEEDS.get(shape.__name__, ())]


@pytest.mark.parametrize(("shape", "seed"), _cases())
def test_solver_agrees_with_scipy(shape, seed):
    compare(shape(seed))


def _rows_alone(matrix: Matrix, rows: list) -> str:
    """The status of the feasibility program with all bounds and only the given rows."""
    kept = copy.deepcopy(matrix)
    kept.rows, kept.cost = [matrix.rows[r] for r in rows], [0.0] * len(matrix.cost)
    return kept.answer()[0]


# Infeasible coefficient tables: by rows (12, 16, 44; 16 and 44 through several rows) or by bounds alone (5).
@pytest.mark.parametrize("seed", (5, 12, 16, 44))
def test_a_conflict_marks_an_irreducible_infeasible_set_of_rows(seed):
    stated = general(seed)
    assert stated.matrix.answer()[0] == "infeasible"
    stated.problem.solve(conflict=True)
    info = stated.problem.solve_info()
    assert (info.termination_status, info.conflict_status, info.objective_value) == (
        "INFEASIBLE", "CONFLICT_FOUND", None)
    marked = []
    for position, constraint in enumerate(stated.problem.constraints):
        rows = stated.model.con.execute("SELECT id, in_conflict FROM " + constraint.table_name).fetchall()
        marked += [stated.dual_rows[position, str(key)] for key, flag in rows if flag]
    # The marked rows with the bounds are infeasible, and each of them is needed.
    assert _rows_alone(stated.matrix, marked) == "infeasible"
    assert all(_rows_alone(stated.matrix, [r for r in marked if r != left_out]) == "optimal" for left_out in marked)
