"""Optimisation models over relationships, groups and changing data, solved by the package and by scipy.

Each case draws its data from a seed, states it as a `Problem` over concepts and as a matrix written out
here, and compares status, optimal objective and the feasibility of the returned assignment
(`solver_matrix.compare`). The shapes here reach what the coefficient-table shapes do not: decision
variables whose domain follows a relationship, rows outside a domain read as data (a missing value as
nothing, as SQL's SUM skips it), groups without members, variables of two concepts in one row, and the
same problem solved again after its data changed.
"""
from __future__ import annotations

import copy
import itertools
import random

import pandas as pd
import pytest

import tolvin_duckdb as tolvin
from solver_matrix import INF, Matrix, Stated, compare, composite, insert, properties, returned_values

prescriptive = pytest.importorskip("tolvin_duckdb.reasoners.prescriptive")
from tolvin_duckdb.std.aggregates import sum as total  # noqa: E402

SEEDS = tuple(range(5))


# --- members of teams: a domain through a relationship, data rows in the sums, empty and keyless groups -----


def teams(seed: int) -> Stated:
    """Members of active teams choose x within bounds from data (missing: unbounded); members of inactive
    teams and members without a team hold x as data, possibly missing. Per team the sum of x stays within
    its budget and reaches its floor (missing: no row); one team never has members. The objective weighs x,
    data rows included; free lower bounds make some instances unbounded, data over a budget infeasible."""
    rng = random.Random(600 + seed)
    team_ids = list(range(rng.randint(2, 4)))
    team = {t: dict(active=int(rng.random() < 0.75), budget=rng.choice((None, float(rng.randint(2, 12)))),
                    floor=rng.choice((None, None, float(rng.randint(0, 4))))) for t in team_ids}
    # A team nobody joins: a floor counted over its no members as 0 would make every instance infeasible.
    team[len(team_ids)] = dict(active=1, budget=-5.0, floor=3.0)
    member = {}
    for m in range(rng.randint(3, 8)):
        member[m] = dict(team=rng.choice(team_ids + [None]), lo=rng.choice((0.0, 0.0, 1.0, None)),
                         cap=rng.choice((None, float(rng.randint(1, 6)))), gain=float(rng.choice((-1, 1, 2, 3))),
                         x=rng.choice((None, float(rng.randint(0, 3)))))
    maximize = rng.random() < 0.7
    chosen = {m for m, d in member.items() if d["team"] is not None and team[d["team"]]["active"]}
    for m in chosen:
        member[m]["x"] = None  # what a variable's column holds before its first solve

    model = tolvin.Model("diff_teams")
    team_c = model.Concept("Team", identify_by={"tid": tolvin.Integer})
    member_c = model.Concept("Member", identify_by={"mid": tolvin.Integer})
    properties(model, team_c, tolvin.Integer, "active")
    properties(model, team_c, tolvin.Float, "budget", "floor")
    properties(model, member_c, tolvin.Float, "lo", "cap", "gain", "x")
    model.Property(f"{member_c} in {team_c:team}")
    insert(model, "team", pd.DataFrame([(t, d["active"], d["budget"], d["floor"]) for t, d in team.items()],
                                       columns=["tid", "active", "budget", "floor"]))
    insert(model, "member", pd.DataFrame([(m, d["team"], d["lo"], d["cap"], d["gain"], d["x"])
                                          for m, d in member.items()],
                                         columns=["mid", "team_id", "lo", "cap", "gain", "x"]).astype(
        {"team_id": "Int64"}))

    problem = prescriptive.Problem(model)
    var = problem.solve_for(member_c.x, lower=member_c.lo, upper=member_c.cap, where=[member_c.team.active == 1])
    m_ref, t_ref = member_c.ref("m"), team_c.ref("t")
    problem.satisfy(total(m_ref.x).per(t_ref).where(m_ref.team == t_ref) <= t_ref.budget)
    problem.satisfy(total(m_ref.x).per(t_ref).where(m_ref.team == t_ref) >= t_ref.floor)
    (problem.maximize if maximize else problem.minimize)(total(member_c.gain * member_c.x))

    matrix = Matrix(maximize=maximize)
    column = {m: matrix.checked_column(("x", str(m)), -INF if member[m]["lo"] is None else member[m]["lo"],
                                       INF if member[m]["cap"] is None else member[m]["cap"]) for m in sorted(chosen)}
    for m in chosen:
        matrix.cost[column[m]] = member[m]["gain"]
    matrix.offset = sum(d["gain"] * d["x"] for m, d in member.items() if m not in chosen and d["x"] is not None)
    dual_rows = {}  # (constraint, team) -> its row, for the shadow prices
    for t, d in team.items():
        inside = [m for m, e in member.items() if e["team"] == t]
        terms = {column[m]: 1.0 for m in inside if m in chosen}
        fixed = sum(member[m]["x"] for m in inside if m not in chosen and member[m]["x"] is not None)
        if not terms and all(member[m]["x"] is None for m in inside):
            continue  # no row has a value: the sum has none, and the comparison constrains nothing
        if d["budget"] is not None:
            dual_rows[0, str(t)] = len(matrix.rows)
            matrix.row(terms, upper=d["budget"] - fixed, what="budget of team %d" % t)
        if d["floor"] is not None:
            dual_rows[1, str(t)] = len(matrix.rows)
            matrix.row(terms, lower=d["floor"] - fixed, what="floor of team %d" % t)
    kept = {("x", str(m)): d["x"] for m, d in member.items() if m not in chosen}
    return Stated(model, problem, matrix, {"x": (var, member_c, ("mid",), "x")}, dual_rows, kept)


# --- facility location: a binary of one concept bounding continuous variables of another ----------------------


def _facility_data(seed: int) -> dict:
    rng = random.Random(700 + seed)
    facility = {f: dict(fixed=float(rng.choice((3, 5, 5, 8))), cap=float(rng.randint(3, 10)))
                for f in range(rng.randint(2, 4))}
    customer = {c: float(rng.randint(1, 4)) for c in range(rng.randint(2, 5))}
    links = []
    for c in customer:
        for f in rng.sample(list(facility), rng.randint(1, len(facility))):
            links.append((len(links), f, c, float(rng.choice((1, 2, 2, 4)))))
    return dict(facility=facility, customer=customer, links=links, int_shares=rng.random() < 0.3)


def _facility_matrix(data: dict) -> Matrix:
    facility, customer, links = data["facility"], data["customer"], data["links"]
    matrix = Matrix()
    col_open = {f: matrix.checked_column(("open", str(f)), 0, 1, True) for f in facility}
    col_share = {lid: matrix.checked_column(("share", str(lid)), 0, 1, data["int_shares"]) for lid, *_ in links}
    for f, d in facility.items():
        matrix.cost[col_open[f]] = d["fixed"]
    for lid, f, c, cost in links:
        matrix.cost[col_share[lid]] = cost
        matrix.row({col_share[lid]: 1.0, col_open[f]: -1.0}, upper=0, what="link %d open" % lid)
    for c in customer:
        served = {col_share[lid]: 1.0 for lid, _, lc, _ in links if lc == c}
        if served:  # a customer no link reaches has no sum, and no row
            matrix.row(served, 1, 1, what="customer %d" % c)
    for f, d in facility.items():
        terms = {col_share[lid]: customer[c] for lid, lf, c, _ in links if lf == f}
        if terms:  # a facility no link reaches has no sum, and no row
            terms[col_open[f]] = -d["cap"]
            matrix.row(terms, upper=0, what="capacity of %d" % f)
    return matrix


def facilities(seed: int) -> Stated:
    """Customers are served in full through links to facilities; a link carries a share in [0, 1] only when its
    facility is open (an instance row reaching the binary through the link), and what a facility serves
    stays within its capacity times its open binary (a variable on both sides of a grouped row). Fixed and
    link costs come from small sets, so optima tie; small capacities make some instances infeasible."""
    data = _facility_data(seed)
    facility, customer, links = data["facility"], data["customer"], data["links"]

    model = tolvin.Model("diff_facilities")
    fac = model.Concept("Facility", identify_by={"fid": tolvin.Integer})
    cust = model.Concept("Customer", identify_by={"cid": tolvin.Integer})
    link = model.Concept("Link", identify_by={"lid": tolvin.Integer})
    properties(model, fac, tolvin.Float, "fixed", "cap")
    properties(model, fac, tolvin.Integer, "open")
    properties(model, cust, tolvin.Float, "demand")
    properties(model, link, tolvin.Float, "cost", "share")
    model.Property(f"{link} from {fac:fac}")
    model.Property(f"{link} to {cust:cust}")
    insert(model, "facility", pd.DataFrame([(f, d["fixed"], d["cap"]) for f, d in facility.items()],
                                           columns=["fid", "fixed", "cap"]))
    insert(model, "customer", pd.DataFrame({"cid": list(customer), "demand": list(customer.values())}))
    insert(model, "link", pd.DataFrame(links, columns=["lid", "fac_id", "cust_id", "cost"]))

    problem = prescriptive.Problem(model)
    opened = problem.solve_for(fac.open, type="bin")
    share = problem.solve_for(link.share, type="int" if data["int_shares"] else "cont", lower=0, upper=1)
    f_ref, c_ref, l_ref = fac.ref("f"), cust.ref("c"), link.ref("l")
    problem.satisfy(link.share <= link.fac.open)
    problem.satisfy(total(l_ref.share).per(c_ref).where(l_ref.cust == c_ref) == 1)
    problem.satisfy(total(l_ref.share * l_ref.cust.demand).per(f_ref).where(l_ref.fac == f_ref)
                    <= f_ref.cap * f_ref.open)
    problem.minimize(total(fac.fixed * fac.open) + total(link.cost * link.share))
    return Stated(model, problem, _facility_matrix(data), {"open": (opened, fac, ("fid",), "open"),
                                                           "share": (share, link, ("lid",), "share")})


SHAPES = (teams, facilities)


@pytest.mark.parametrize(("shape", "seed"), [pytest.param(shape, seed, id="%s-%d" % (shape.__name__, seed))
                                             for shape in SHAPES for seed in SEEDS])
def test_solver_agrees_with_scipy(shape, seed):
    compare(shape(seed))


def _served(stated: Stated) -> dict:
    """What each facility serves and pays, as the model's queries and rules read the written solution."""
    model = stated.model
    fac, link = stated.variables["open"][1], stated.variables["share"][1]
    f_ref, l_ref = fac.ref("sf"), link.ref("sl")
    load = model.select(f_ref.fid, total(l_ref.share * l_ref.cust.demand).per(f_ref).where(l_ref.fac == f_ref))
    paid = model.select(fac.fid, fac.paid)
    return {"load": {int(f): float(v) for f, v in load.to_df().itertuples(index=False, name=None) if not pd.isna(v)},
            "paid": {int(f): float(v) for f, v in paid.to_df().itertuples(index=False, name=None) if not pd.isna(v)}}


def _expected_served(data: dict, returned: dict) -> dict:
    load: dict = {}
    for lid, f, c, _ in data["links"]:
        load[f] = load.get(f, 0.0) + returned[("share", str(lid))] * data["customer"][c]
    paid = {f: d["fixed"] for f, d in data["facility"].items() if returned.get(("open", str(f)), 0.0) > 0.5}
    return {"load": load, "paid": paid}


def _change(model, data: dict, rng: random.Random) -> None:
    """New capacities and a new demand, a link dropped, a facility and a customer added with links, in the
    tables and in `data` alike."""
    con = model.con
    for f, d in data["facility"].items():
        d["cap"] = float(rng.randint(3, 10))
        con.execute("UPDATE facility SET cap = ? WHERE fid = ?", [d["cap"], f])
    c = rng.choice(list(data["customer"]))
    data["customer"][c] = float(rng.randint(1, 4))
    con.execute("UPDATE customer SET demand = ? WHERE cid = ?", [data["customer"][c], c])
    gone = rng.choice(data["links"])
    data["links"].remove(gone)
    con.execute("DELETE FROM link WHERE lid = ?", [gone[0]])
    new_f, new_c = max(data["facility"]) + 1, max(data["customer"]) + 1
    data["facility"][new_f] = dict(fixed=float(rng.choice((1, 5))), cap=float(rng.randint(2, 8)))
    data["customer"][new_c] = float(rng.randint(1, 3))
    con.execute("INSERT INTO facility (fid, fixed, cap) VALUES (?, ?, ?)",
                [new_f, data["facility"][new_f]["fixed"], data["facility"][new_f]["cap"]])
    con.execute("INSERT INTO customer (cid, demand) VALUES (?, ?)", [new_c, data["customer"][new_c]])
    lid = max(row[0] for row in data["links"]) + 1 if data["links"] else 100
    pairs = ((new_f, new_c), (new_f, rng.choice(list(data["customer"]))), (rng.choice(list(data["facility"])), new_c))
    for f, c in pairs:
        cost = float(rng.choice((1, 2, 4)))
        data["links"].append((lid, f, c, cost))
        con.execute("INSERT INTO link (lid, fac_id, cust_id, cost) VALUES (?, ?, ?, ?)", [lid, f, c, cost])
        lid += 1


# Seeds past SEEDS: the first solve of each is a case of its own.
@pytest.mark.parametrize("seed", (6, 7))
def test_a_solution_reads_back_through_rules_and_a_resolve_follows_changed_data(seed):
    """The written solution is what later queries and a rule over it read; after the data changed, the same
    problem solved again answers the new data and the reads follow."""
    stated = facilities(seed)
    data = _facility_data(seed)
    fac = stated.variables["open"][1]
    fac.paid = stated.model.Property(f"{fac} has {tolvin.Float:paid}")
    stated.model.where(fac.open == 1).define(fac.paid(fac.fixed))
    # Queried once before the solve, so that the rule's relation is evaluated over the unsolved data.
    assert _served(stated)["paid"] == {}
    for rng in (None, random.Random(seed)):
        if rng is not None:
            _change(stated.model, data, rng)
            stated = Stated(stated.model, stated.problem, _facility_matrix(data), stated.variables)
        compare(stated)
        if stated.problem.termination_status() != "OPTIMAL":
            # An unsolved run clears the decided values, and the rule follows.
            assert _served(stated)["paid"] == {}
            continue
        found, expected = _served(stated), _expected_served(data, returned_values(stated))
        assert found["paid"] == expected["paid"]
        assert found["load"].keys() == expected["load"].keys()
        for f, value in expected["load"].items():
            assert found["load"][f] == pytest.approx(value, abs=1e-9), f


# --- small programs at the edges: statuses, bounds and rows without values ------------------------------------

N = None
# name: (items as (lo, hi, cost, w1, w2), variable kind, rows as (weight column, op, rhs), sense or None)
EDGES = {
    "integral_parity": ([(0, 10, 1, 2, N)], "int", [("w1", "==", 7)], "min"),
    "crossed_bounds_from_data": ([(0, 4, 1, 1, N), (5, 3, 1, 1, N)], "cont", [("w1", "<=", 9)], "min"),
    "fractional_integer_bounds": ([(0.5, 2.5, 1, 1, N), (-3.5, -0.2, -1, 1, N)], "int", [], "max"),
    "integer_ray": ([(0, N, 1, 1, 1), (N, N, 1, -1, N)], "int", [("w1", "<=", 2), ("w2", ">=", 0)], "max"),
    "binaries_summing_to_a_half": ([(N, N, 1, 1, N)] * 3, "bin", [("w1", "==", 1.5)], "max"),
    "no_objective": ([(0, 5, 0, 1, 2), (0, 5, 0, 1, -1)], "cont", [("w1", ">=", 3), ("w2", "==", 0)], None),
    "equal_bounds": ([(2, 2, 3, 1, N), (0, N, 1, 1, N)], "cont", [("w1", ">=", 5)], "min"),
    "free_below": ([(N, 4, 1, 1, N)], "cont", [("w1", "<=", 3)], "min"),
    "missing_weight_drops_a_term": ([(0, 4, 1, 1, N), (0, 1, 1, N, N)], "cont", [("w1", ">=", 3)], "min"),
    "row_without_any_weight": ([(0, 4, 1, N, 1), (0, 4, 2, N, 1)], "cont", [("w1", ">=", 3), ("w2", "<=", 6)],
                               "max"),
    "strict_on_integers": ([(0, N, -1, 1, 2), (0, N, -2, 1, N)], "int", [("w1", "<", 3), ("w2", ">", 1)], "min"),
    "binaries_within_data_bounds": ([(0, 0, 10, 1, N), (1, N, -10, 1, N), (N, 1, 1, 1, N), (-3, 5, 1, 1, N)],
                                    "bin", [], "max"),
    "maximize_tie": ([(0, 1, 1, 1, N), (0, 1, 1, 1, N), (0, 1, 1, 1, N)], "bin", [("w1", "<=", 2)], "max"),
}
_OPS = {"<=": (-INF, 0), "<": (-INF, -1), ">=": (0, INF), ">": (1, INF), "==": (0, 0)}


def _edge(name: str) -> Stated:
    items, kind, rows, sense = EDGES[name]
    model = tolvin.Model("diff_edge")
    item = model.Concept("Item", identify_by={"iid": tolvin.Integer})
    properties(model, item, tolvin.Float, "lo", "hi", "cost", "w1", "w2")
    properties(model, item, tolvin.Integer if kind != "cont" else tolvin.Float, "x")
    insert(model, "item", pd.DataFrame([(i, *row) for i, row in enumerate(items)],
                                       columns=["iid", "lo", "hi", "cost", "w1", "w2"]))
    problem = prescriptive.Problem(model)
    var = problem.solve_for(item.x, type=kind, lower=item.lo, upper=item.hi)
    for column, op, rhs in rows:
        activity = total(getattr(item, column) * item.x)
        problem.satisfy({"<=": activity <= rhs, "<": activity < rhs, ">=": activity >= rhs, ">": activity > rhs,
                         "==": activity == rhs}[op])
    if sense is not None:
        (problem.maximize if sense == "max" else problem.minimize)(total(item.cost * item.x))

    matrix = Matrix(maximize=sense == "max")
    cols = {}
    for i, (lo, hi, cost, *_) in enumerate(items):
        lo, hi = -INF if lo is None else lo, INF if hi is None else hi
        if kind == "bin":  # bounds from data narrow [0, 1]
            lo, hi = max(lo, 0), min(hi, 1)
        cols[i] = matrix.checked_column(("x", str(i)), lo, hi, kind != "cont")
        matrix.cost[cols[i]] = cost if sense is not None else 0.0
    for column, op, rhs in rows:
        weight = 3 if column == "w1" else 4
        terms = {cols[i]: row[weight] for i, row in enumerate(items) if row[weight] is not None}
        if terms:  # a sum none of whose rows has a weight has no value, and no row
            # strict comparisons of integer sums: one unit inside the bound
            lo, hi = _OPS[op]
            matrix.row(terms, rhs + lo, rhs + hi, what="%s %s %g" % (column, op, rhs))
    return Stated(model, problem, matrix, {"x": (var, item, ("iid",), "x")})


@pytest.mark.parametrize("name", list(EDGES))
def test_small_programs_at_the_edges_agree_with_scipy(name):
    compare(_edge(name))


def _feasible_patterns(matrix: Matrix) -> int:
    """How many settings of the integer columns (all binary here) leave a feasible program, by enumeration."""
    ints = [j for j, integral in enumerate(matrix.integer) if integral]
    count = 0
    for pattern in itertools.product((0, 1), repeat=len(ints)):
        fixed = copy.deepcopy(matrix)
        for j, value in zip(ints, pattern):
            fixed.lower[j] = fixed.upper[j] = value
        count += fixed.answer()[0] == "optimal"
    return count


@pytest.mark.parametrize("seed", (0, 4))
def test_several_solutions_are_each_feasible_distinct_and_the_first_is_optimal(seed):
    stated, limit = facilities(seed), 4
    assert not any(stated.matrix.integer[j] for j, name in enumerate(stated.matrix.names) if name[0] == "share")
    status, optimum = stated.matrix.answer()
    expected_count = min(limit, _feasible_patterns(stated.matrix))
    stated.problem.solve(solution_limit=limit)
    info = stated.problem.solve_info()
    solutions: dict = {}
    for tag, (var, *_) in stated.variables.items():
        rows = stated.model.con.execute("SELECT sol_index, key_id, val FROM " + var.temp_table_name).fetchall()
        for index, key, value in rows:
            solutions.setdefault(index, {})[(tag, key)] = value
    assert status == "optimal" and sorted(solutions) == list(range(expected_count))
    assert info.num_points == expected_count
    assert info.termination_status == ("SOLUTION_LIMIT" if expected_count == limit else "OPTIMAL")
    for index, values in solutions.items():
        assert [what for what, holds in stated.matrix.checks if not holds(values)] == [], index
        assert stated.matrix.objective(values) >= optimum - 1e-6
    opened = {tuple(sorted((k, round(v)) for (tag, k), v in values.items() if tag == "open"))
              for values in solutions.values()}
    assert len(opened) == expected_count
    assert stated.matrix.objective(solutions[0]) == pytest.approx(optimum) == info.objective_value
    assert returned_values(stated) == solutions[0]


# --- a re-solve over a domain that shrank and grew: values an earlier solve left behind -------------------------


def _slots_data(seed: int) -> dict:
    rng = random.Random(800 + seed)
    slots = {}
    for site in ("a_1", "b"):  # an underscore inside a key part
        for slot in range(rng.randint(2, 4)):
            slots[(site, slot)] = dict(active=int(rng.random() < 0.7), w=float(rng.choice((-1, 1, 2, 3))),
                                       ub=float(rng.randint(1, 5)), x=rng.choice((None, float(rng.randint(0, 2)))))
    for d in slots.values():
        if d["active"]:
            d["x"] = None
    return dict(slots=slots, cap=float(rng.randint(3, 9)), floor=float(rng.randint(0, 3)),
                kind=rng.choice(("int", "cont")))


def _slots_stated(model, problem, var, slot_c, data: dict, flag: str = "active") -> Stated:
    """The matrix form of the slots problem over the data as it stands: the slots whose `flag` is set decide x,
    the others hold it as data (missing: nothing)."""
    slots = data["slots"]
    matrix = Matrix(maximize=True)
    chosen = sorted(k for k, d in slots.items() if d[flag])
    key = {k: composite(k) for k in slots}
    column = {k: matrix.checked_column(("x", key[k]), 0, slots[k]["ub"], data["kind"] == "int") for k in chosen}
    for k in chosen:
        matrix.cost[column[k]] = slots[k]["w"]
    data_rows = {k: d["x"] for k, d in slots.items() if not d[flag] and d["x"] is not None}
    matrix.offset = sum(slots[k]["w"] * x for k, x in data_rows.items())
    matrix.row({column[k]: 1.0 for k in chosen}, upper=data["cap"] - sum(data_rows.values()), what="cap")
    for site in ("a_1", "b"):
        terms = {column[k]: 1.0 for k in chosen if k[0] == site}
        fixed = [x for k, x in data_rows.items() if k[0] == site]
        if terms or fixed:  # a group none of whose rows has a value has no sum, and no row
            matrix.row(terms, lower=data["floor"] - sum(fixed), what="floor of %s" % site)
    kept = {("x", key[k]): d["x"] for k, d in slots.items() if not d[flag]}
    return Stated(model, problem, matrix, {"x": (var, slot_c, ("site", "slot"), "x")}, kept=kept)


def _slots_problem(model, slot_c, data: dict, flag: str) -> tuple:
    problem = prescriptive.Problem(model)
    var = problem.solve_for(slot_c.x, type=data["kind"], lower=0, upper=slot_c.ub, where=[getattr(slot_c, flag) == 1])
    problem.satisfy(total(slot_c.x) <= data["cap"])
    problem.satisfy(total(slot_c.x).per(slot_c.site) >= data["floor"])
    problem.maximize(total(slot_c.w * slot_c.x))
    return problem, var


def slots(seed: int) -> tuple:
    """Slots of two sites; an active slot chooses x within [0, ub] (integral or not), the others hold x as
    data. The sum of x stays within a cap and each site's sum reaches a floor, data rows included; the
    objective weighs x, data rows included. A high floor makes some instances infeasible."""
    data = _slots_data(seed)
    model = tolvin.Model("diff_slots")
    slot_c = model.Concept("Slot", identify_by={"site": tolvin.String, "slot": tolvin.Integer})
    properties(model, slot_c, tolvin.Integer, "active")
    properties(model, slot_c, tolvin.Float, "w", "ub")
    properties(model, slot_c, tolvin.Integer if data["kind"] == "int" else tolvin.Float, "x")
    insert(model, "slot", pd.DataFrame([(*k, d["active"], d["w"], d["ub"], d["x"]) for k, d in data["slots"].items()],
                                       columns=["site", "slot", "active", "w", "ub", "x"]))
    problem, var = _slots_problem(model, slot_c, data, "active")
    return _slots_stated(model, problem, var, slot_c, data), data


# Re-solves: continuous and integral, optimal after optimal, after infeasible, and infeasible after optimal.
@pytest.mark.parametrize("seed", (0, 3, 7, 9, 17, 19))
def test_a_resolve_reads_no_value_an_earlier_solve_left_in_rows_outside_the_domain(seed):
    """Two slots leave the domain after a solve, the user writes a value into one of them, and a slot joins.
    The values the first solve wrote into the slots that left are gone at the second solve, which reads the
    user's value as data like any other; an unsolved second solve leaves the user's value too."""
    stated, data = slots(seed)
    con, slots_ = stated.model.con, data["slots"]
    compare(stated)
    rng = random.Random(seed)
    joining = [k for k, d in slots_.items() if not d["active"]]
    leaving = rng.sample(sorted(k for k, d in slots_.items() if d["active"]), 2)
    for k in leaving:
        slots_[k].update(active=0, x=None)
        con.execute("UPDATE slot SET active = 0 WHERE site = ? AND slot = ?", list(k))
    # One apart from whatever the solve wrote there: a value equal to the solve's counts as the solve's.
    written = stated.problem.variables[0].solved_values.get(composite(leaving[0]))
    slots_[leaving[0]]["x"] = float((0 if written is None else round(written)) + 1)
    con.execute("UPDATE slot SET x = ? WHERE site = ? AND slot = ?", [slots_[leaving[0]]["x"], *leaving[0]])
    if joining:
        k = rng.choice(joining)
        slots_[k].update(active=1, x=None)
        # Without a value: an unsolved solve leaves a value the user wrote into a row of the domain.
        con.execute("UPDATE slot SET active = 1, x = NULL WHERE site = ? AND slot = ?", list(k))
    compare(_slots_stated(stated.model, stated.problem, stated.variables["x"][0], stated.variables["x"][1], data))


# --- two problems deciding one property over disjoint rows: each reads the other's solution as data ----------


def _solved_into(data: dict, stated: Stated, flag: str) -> None:
    """What a solve left in the rows it decides: its values when solved; when unsolved, what they held
    before any solve of it (nothing: those rows held no value when the problems were made)."""
    returned = {key: value for (_, key), value in returned_values(stated).items()}
    for k, d in data["slots"].items():
        if d[flag]:
            d["x"] = returned.get(composite(k))


# Both kinds; optimal and infeasible in every order (a seed sweep of 0-19 agreed as well).
@pytest.mark.parametrize("seed", (0, 3, 6, 7, 10, 16))
def test_two_problems_over_one_property_read_each_others_written_values_as_data(seed):
    """Slots the first problem does not decide are split: some a second problem decides, the rest hold user
    data. Each solve reads the other problem's written solution like the user's data (solve one, then use
    its result in the other), and leaves it as it was; after the weights and bounds change, the first
    problem solved again reads the second's solution."""
    first, data = slots(seed)
    model, (var, slot_c, *_) = first.model, first.variables["x"]
    rng = random.Random(900 + seed)
    undecided = sorted(k for k, d in data["slots"].items() if not d["active"])
    if not undecided:  # every slot is the first problem's: the last one goes to the second
        undecided = [max(data["slots"])]
        data["slots"][undecided[0]]["active"] = 0
        model.con.execute("UPDATE slot SET active = 0 WHERE site = ? AND slot = ?", list(undecided[0]))
    others = [k for k in undecided if rng.random() < 0.6] or [rng.choice(undecided)]
    for k, d in data["slots"].items():
        d["other"] = int(k in others)
        if d["other"]:
            d["x"] = None
    properties(model, slot_c, tolvin.Integer, "other")
    for k, d in data["slots"].items():
        model.con.execute("UPDATE slot SET other = ?, x = ? WHERE site = ? AND slot = ?", [d["other"], d["x"], *k])
    second, second_var = _slots_problem(model, slot_c, data, "other")

    compare(_slots_stated(model, first.problem, var, slot_c, data))
    _solved_into(data, first, "active")
    stated = _slots_stated(model, second, second_var, slot_c, data, "other")
    compare(stated)
    _solved_into(data, stated, "other")
    for k, d in data["slots"].items():
        d.update(w=float(rng.choice((-1, 1, 2, 3))), ub=float(rng.randint(1, 5)))
        model.con.execute("UPDATE slot SET w = ?, ub = ? WHERE site = ? AND slot = ?", [d["w"], d["ub"], *k])
    compare(_slots_stated(model, first.problem, var, slot_c, data))
