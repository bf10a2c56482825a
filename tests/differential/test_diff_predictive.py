"""The predictive reasoner against independent computations over seeded random data.

- Soft-logic losses: random conditions over a predicted property, static properties and literals are
  registered as the model's requirements; the loss terms of both back ends are compared with the
  Lukasiewicz formulas evaluated here in plain numpy (float64), and their gradients with central
  differences of that evaluation. Relational requirements are compared with a pandas join.
- Flattening: the flatten view of a random shop (customers, orders with NULLs, customers without
  orders) against pandas group-bys; with a cutoff and windows, against pandas filters on the order
  dates, so a row can only see orders at or before its own cutoff. A wider world (a parent, two children,
  one child pointing back twice, NULL keys and times, hour-timed events against day cutoffs) against one
  correlated subquery per feature, so no child list can multiply another's rows.
- Applications of the in-context estimator: worlds whose label is fixed by a well-separated feature, so
  that the neighbour learner behind the extension is right on every row; a wrong row-to-entity mapping
  anywhere (predictions, autocomplete, forecasts, explanations) then shows as a wrong value.
"""
from __future__ import annotations

import math
import random

import duckdb
import numpy as np
import pandas as pd
import pytest

from tolvin_duckdb.expression import Expression, NegatedExpression, PresenceExpression
from tolvin_duckdb.types import Boolean, Date, DateTime, Float, Integer, String
from tolvin_duckdb.reasoners.predictive import predictive_flatten as pf
from tolvin_duckdb.reasoners.predictive.predictive_logic import compile_logic_constraints
from tolvin_duckdb.reasoners.predictive.predictive_logic_numpy import logic_loss_and_grad

from predictive_standin import needs_extension, quiet, quiet_model

SEEDS = tuple(range(3))


# --- soft logic -------------------------------------------------------------------------------

# A condition is described as a tuple tree, turned into the package's expression nodes by `_to_node`
# and evaluated independently by `_truth`.
BINARY = ("&", "|", "implies", "=", "!=")


def _random_condition(rng: random.Random, depth: int) -> tuple:
    if depth == 0 or rng.random() < 0.25:
        kind = rng.choice(("churn", "churn", "age", "flag", "lit"))
        if kind == "lit":
            return ("lit", rng.choice((True, False, 0, 1, 0.25, 0.5)))
        return ("prop", kind)
    if rng.random() < 0.2:
        return ("not", _random_condition(rng, depth - 1))
    return (rng.choice(BINARY), _random_condition(rng, depth - 1), _random_condition(rng, depth - 1))


def _to_node(tree: tuple, P) -> object:
    kind = tree[0]
    if kind == "lit":
        return tree[1]
    if kind == "prop":
        return getattr(P, tree[1])
    if kind == "not":
        return NegatedExpression(_to_node(tree[1], P))
    return Expression(_to_node(tree[1], P), kind, _to_node(tree[2], P))


def _truth(tree: tuple, leaves: dict) -> np.ndarray:
    """The Lukasiewicz truth: and max(0, a+b-1), or min(1, a+b), implies min(1, 1-a+b), = 1-|a-b|, != |a-b|."""
    kind = tree[0]
    if kind == "lit":
        return np.full_like(leaves["churn"], float(tree[1]))
    if kind == "prop":
        return leaves[tree[1]]
    if kind == "not":
        return 1.0 - _truth(tree[1], leaves)
    a, b = _truth(tree[1], leaves), _truth(tree[2], leaves)
    return {
        "&": lambda: np.maximum(0.0, a + b - 1.0),
        "|": lambda: np.minimum(1.0, a + b),
        "implies": lambda: np.minimum(1.0, 1.0 - a + b),
        "=": lambda: 1.0 - np.abs(a - b),
        "!=": lambda: np.abs(a - b),
    }[kind]()


def _loss_and_gradient(tree: tuple, leaves: dict) -> tuple:
    """mean(1 - truth), and its gradient in the probabilities by central differences."""
    def loss(probs):
        return float(np.mean(1.0 - _truth(tree, {**leaves, "churn": probs})))

    probs = leaves["churn"]
    step = 1e-6
    grad = np.zeros_like(probs)
    for i in range(len(probs)):
        up, down = probs.copy(), probs.copy()
        up[i] += step
        down[i] -= step
        grad[i] = (loss(up) - loss(down)) / (2 * step)
    return loss(probs), grad


def _people(rng: random.Random, n: int):
    """Person rows with a random static number (NULLs among them) and a text flag read as a number."""
    m = quiet_model()
    P = m.Concept("Person", identify_by={"id": Integer})
    P.churn = m.Property(f"{P} has {Float:churn}")
    P.age = m.Property(f"{P} has {Float:age}")
    P.flag = m.Property(f"{P} has {String:flag}")
    P.knows = m.Relationship(f"{P} knows {P:knows}")
    ids = rng.sample(range(100, 999), n)
    flags = {"TRUE": 1.0, "false": 0.0, "0.75": 0.75, "maybe": 0.0, None: 0.0}
    rows = []
    for pid in ids:
        age = None if rng.random() < 0.2 else round(rng.random(), 3)
        flag = rng.choice(list(flags))
        churn = None if rng.random() < 0.5 else float(rng.randint(0, 1))
        rows.append((pid, churn, age, flag))
    m.con.executemany("INSERT INTO person(id, churn, age, flag) VALUES (?, ?, ?, ?)", rows)
    # Node order differs from key order, and one extra node has no row (its statics read 0.0).
    order = ids[:]
    rng.shuffle(order)
    order.append(5)
    nodes = {"Person": {pid: i for i, pid in enumerate(order)}}
    by_id = {r[0]: r for r in rows}
    statics = {
        "age": np.array([(by_id[p][2] or 0.0) if p in by_id else 0.0 for p in order]),
        "flag": np.array([flags[by_id[p][3]] if p in by_id else 0.0 for p in order]),
    }
    return m, P, nodes, statics, order


@pytest.mark.parametrize("seed", SEEDS)
def test_requirements_become_lukasiewicz_loss_terms(seed):
    rng = random.Random(seed)
    m, P, nodes, statics, order = _people(rng, rng.randint(5, 12))
    trees = [_random_condition(rng, rng.randint(1, 4)) for _ in range(12)]
    # Conditions that never reach the target concept are not constraints on it.
    trees = [t for t in trees if "prop" in repr(t)]
    for tree in trees:
        m.require(_to_node(tree, P))
    probs = np.array([rng.random() for _ in order])
    leaves = {**statics, "churn": probs}

    terms = compile_logic_constraints(m, "Person", "churn", nodes, backend="numpy")
    assert len(terms) == len(trees)
    expected_total = 0.0
    expected_grad = np.zeros_like(probs)
    for tree, term in zip(trees, terms):
        truth = np.broadcast_to(term.forward(probs.astype(np.float32)), probs.shape)
        assert truth.tolist() == pytest.approx(_truth(tree, leaves).tolist(), abs=1e-5), tree
        loss, grad = _loss_and_gradient(tree, leaves)
        expected_total += loss
        expected_grad += grad
    total, grad = logic_loss_and_grad(terms, probs)
    assert grad.dtype == np.float32
    assert total == pytest.approx(expected_total, abs=1e-4)
    assert grad.tolist() == pytest.approx(expected_grad.tolist(), abs=1e-4)

    torch = pytest.importorskip("torch")
    closures = compile_logic_constraints(m, "Person", "churn", nodes)
    assert len(closures) == len(trees)
    tensor = torch.tensor(probs, dtype=torch.float32, requires_grad=True)
    losses = [closure(tensor).mean() for closure in closures]
    assert float(sum(losses).detach()) == pytest.approx(expected_total, abs=1e-4)
    differentiable = [loss for loss in losses if loss.requires_grad]
    if differentiable:
        sum(differentiable).backward()
        assert tensor.grad.tolist() == pytest.approx(expected_grad.tolist(), abs=1e-4)


def _relational_forms(rng: random.Random, P):
    """(register on the model, the pairs' condition as a truth function of (p_a, p_b, age_a, age_b))."""
    a, b = P.ref("a"), P.ref("b")
    cut = rng.choice((0.3, 0.5, 0.7))
    return [
        (lambda m: m.require(a.churn == b.churn).where(a.knows(b)), lambda pa, pb, xa, xb: 1 - abs(pa - pb), None),
        (lambda m: m.where(a.knows(b)).require(Expression(a.churn, "implies", b.churn)),
         lambda pa, pb, xa, xb: min(1.0, 1 - pa + pb), None),
        (lambda m: m.where(a.knows(b), b.age > cut).require(NegatedExpression(a.churn & b.churn)),
         lambda pa, pb, xa, xb: 1 - max(0.0, pa + pb - 1), cut),
        (lambda m: m.require(Expression(a.churn | b.churn, "implies", a.age)).where(a.knows(b)),
         lambda pa, pb, xa, xb: min(1.0, 1 - min(1.0, pa + pb) + xa), None),
    ]


@pytest.mark.parametrize("seed", SEEDS)
def test_relational_requirements_cover_the_joined_pairs(seed):
    rng = random.Random(100 + seed)
    m, P, nodes, statics, order = _people(rng, rng.randint(6, 10))
    ids = [p for p in order if p != 5]
    edges = sorted({(rng.choice(ids), rng.choice(ids)) for _ in range(rng.randint(3, 15))})
    m.con.executemany("INSERT INTO rel_person_knows_person VALUES (?, ?)", edges)
    ages = pd.DataFrame(m.con.execute("SELECT id, age FROM person").fetchall(), columns=["id", "age"])
    index = nodes["Person"]
    probs = np.array([rng.random() for _ in order])
    try:
        import torch
    except ImportError:
        torch = None
    for register, condition, cut in _relational_forms(rng, P):
        m._requirements.clear()
        register(m)
        # The pairs in plain pandas: an edge, both ends nodes, and the optional filter on b's age.
        pairs = pd.DataFrame(edges, columns=["a", "b"]).merge(ages, left_on="b", right_on="id")
        if cut is not None:
            pairs = pairs[pairs["age"] > cut]
        expected = sorted(
            condition(probs[index[x]], probs[index[y]], statics["age"][index[x]], statics["age"][index[y]])
            for x, y in zip(pairs["a"], pairs["b"])
        )
        terms = compile_logic_constraints(m, "Person", "churn", nodes, backend="numpy")
        if not expected:
            assert terms == []
            continue
        (term,) = terms
        got = sorted(term.forward(probs.astype(np.float32)).tolist())
        assert got == pytest.approx(expected, abs=1e-5)
        if torch is not None:
            (closure,) = compile_logic_constraints(m, "Person", "churn", nodes)
            truth = 1.0 - closure(torch.tensor(probs, dtype=torch.float32))
            assert sorted(truth.tolist()) == pytest.approx(expected, abs=1e-5)


# --- flattening -------------------------------------------------------------------------------

WINDOWS = {"30 days": 30, "90 days": 90}


def _shop(rng: random.Random):
    """Customers with a cutoff date (some NULL), orders with amounts (some NULL) and dates; some customers order nothing."""
    m = quiet_model()
    customer = m.Concept("Customer", identify_by={"cid": Integer})
    m.Property(f"{customer} has {Date:asof}")
    m.Property(f"{customer} has {Float:score}")
    order = m.Concept("Order", identify_by={"oid": Integer})
    m.Property(f"{order} has {Float:amount}")
    m.Property(f"{order} has {Date:placed}")
    m.Property(f"{order} placed by {customer:customer}")
    start = pd.Timestamp("2024-01-01")
    customers = []
    for cid in rng.sample(range(1, 500), rng.randint(4, 12)):
        asof = None if rng.random() < 0.15 else (start + pd.Timedelta(days=rng.randint(0, 200))).date()
        customers.append((cid, asof, round(rng.uniform(0, 10), 2)))
    orders = []
    for oid in range(1, rng.randint(5, 60)):
        cid = rng.choice(customers)[0]
        amount = None if rng.random() < 0.2 else float(rng.randint(1, 100))
        # Few distinct days: ties with each other, with cutoffs and with window starts.
        placed = (start + pd.Timedelta(days=rng.choice(range(0, 210, 5)))).date()
        orders.append((oid, amount, placed, cid))
    m.con.executemany('INSERT INTO customer (cid, "asof", score) VALUES (?, ?, ?)', customers)
    m.con.executemany('INSERT INTO "order" (oid, amount, placed, customer_id) VALUES (?, ?, ?, ?)', orders)
    frame = pd.DataFrame(orders, columns=["oid", "amount", "placed", "cid"])
    frame["placed"] = pd.to_datetime(frame["placed"])
    return m, customer, customers, frame


def _view(m, name) -> pd.DataFrame:
    return m.con.execute(f'SELECT * FROM "{name}"').df().set_index("cid")


def _expect_equal(got, expected, where):
    if expected is None or (isinstance(expected, float) and math.isnan(expected)):
        assert got is None or pd.isna(got), where
    else:
        assert got == pytest.approx(expected), where


@pytest.mark.parametrize("seed", SEEDS)
def test_flattened_children_match_pandas_aggregates(seed):
    rng = random.Random(200 + seed)
    m, customer, customers, orders = _shop(rng)
    pf.create_flatten_view(m, customer, "flat_all")
    view = _view(m, "flat_all")
    assert sorted(view.index) == sorted(c[0] for c in customers)  # one row per customer, none lost or repeated
    for cid, _asof, _score in customers:
        mine = orders[orders["cid"] == cid]["amount"]
        row = view.loc[cid]
        assert row["customer_count"] == len(mine)
        known = mine.dropna()
        for agg, value in (("min", known.min()), ("max", known.max()), ("sum", known.sum() if len(known) else None),
                           ("avg", known.mean())):
            _expect_equal(row[f"customer_amount_{agg}"], value, (cid, agg))


@pytest.mark.parametrize("seed", SEEDS)
def test_cutoff_and_windows_see_only_orders_up_to_the_cutoff(seed):
    rng = random.Random(300 + seed)
    m, customer, customers, orders = _shop(rng)
    pf.create_flatten_view(m, customer, "flat_cut", cutoff_col="asof", windows=list(WINDOWS))
    view = _view(m, "flat_cut")
    assert sorted(view.index) == sorted(c[0] for c in customers)
    for cid, asof, _score in customers:
        row = view.loc[cid]
        mine = orders[orders["cid"] == cid]
        seen = mine[mine["placed"] <= pd.Timestamp(asof)] if asof is not None else mine.iloc[0:0]
        known = seen["amount"].dropna()
        assert row["customer_count"] == len(seen), cid
        _expect_equal(row["customer_amount_sum"], known.sum() if len(known) else None, (cid, "sum"))
        _expect_equal(row["customer_amount_min"], known.min(), (cid, "min"))
        _expect_equal(row["customer_amount_max"], known.max(), (cid, "max"))
        _expect_equal(row["customer_amount_avg"], known.mean(), (cid, "avg"))
        for window, days in WINDOWS.items():
            label = window.replace(" ", "")
            inside = seen[seen["placed"] > pd.Timestamp(asof) - pd.Timedelta(days=days)] if asof is not None else seen
            total = float(inside["amount"].fillna(0).sum())
            assert row[f"customer_count_last_{label}"] == len(inside), (cid, window)
            assert row[f"customer_amount_sum_last_{label}"] == pytest.approx(total), (cid, window)
            _expect_equal(row[f"customer_amount_avg_last_{label}"], total / len(inside) if len(inside) else None,
                          (cid, window, "avg"))


def _crm(rng: random.Random):
    """Customers in regions, with two children (orders, tickets) and orders pointing back twice (buyer, referrer).

    Orders carry NULL amounts, flags, channels, dates and buyers; tickets are timed to the hour against
    the customers' day cutoffs. Any join of one child list onto another would multiply the rows.
    """
    m = quiet_model()
    region = m.Concept("Region", identify_by={"rid": Integer})
    m.Property(f"{region} has {Float:tax}")
    customer = m.Concept("Customer", identify_by={"cid": Integer})
    m.Property(f"{customer} has {Date:asof}")
    m.Property(f"{customer} in {region:region}")
    order = m.Concept("Order", identify_by={"oid": Integer})
    m.Property(f"{order} has {Float:amount}")
    m.Property(f"{order} has {Boolean:paid}")
    m.Property(f"{order} has {String:channel}")
    m.Property(f"{order} has {Date:placed}")
    m.Property(f"{order} bought by {customer:buyer}")
    m.Property(f"{order} referred by {customer:referrer}")
    ticket = m.Concept("Ticket", identify_by={"tid": Integer})
    m.Property(f"{ticket} has {Integer:severity}")
    m.Property(f"{ticket} has {DateTime:opened}")
    m.Property(f"{ticket} for {customer:owner}")
    start = pd.Timestamp("2024-01-01")

    def day():
        return (start + pd.Timedelta(days=rng.randrange(0, 100, 5))).date()

    cids = rng.sample(range(1, 300), rng.randint(4, 10))
    m.con.executemany("INSERT INTO region VALUES (?, ?)", [(1, 0.1), (2, None)])
    m.con.executemany('INSERT INTO customer (cid, "asof", region_id) VALUES (?, ?, ?)',
                      [(c, None if rng.random() < 0.15 else day(), rng.choice([1, 2, None])) for c in cids])
    m.con.executemany(
        'INSERT INTO "order" (oid, amount, paid, channel, placed, buyer_id, referrer_id) VALUES (?, ?, ?, ?, ?, ?, ?)',
        [(oid, None if rng.random() < 0.2 else float(rng.randint(1, 50)), rng.choice([True, False, None]),
          rng.choice(["web", "web", "shop", None]), None if rng.random() < 0.1 else day(),
          None if rng.random() < 0.1 else rng.choice(cids), rng.choice(cids + [None]))
         for oid in range(1, rng.randint(3, 40))])
    m.con.executemany(
        "INSERT INTO ticket (tid, severity, opened, owner_id) VALUES (?, ?, ?, ?)",
        [(tid, rng.choice([1, 2, 3, None]), pd.Timestamp(day()) + pd.Timedelta(hours=rng.choice([0, 0, 13])),
          rng.choice(cids)) for tid in range(1, rng.randint(2, 20))])
    return m, customer


# Per child edge: (feature prefix, table, FK column, time column, numeric columns, rate columns).
CRM_CHILDREN = (
    ("buyer", '"order"', "buyer_id", "placed", ["amount"], ["paid"]),
    ("referrer", '"order"', "referrer_id", "placed", ["amount"], ["paid"]),
    ("owner", "ticket", "owner_id", "opened", ["severity"], []),
)


def _crm_expected_sql(cutoff: bool, channel) -> str:
    """One correlated subquery per feature: the customer's own child rows (up to its cutoff), no grouping."""
    cols = ["c.cid", "r.tax AS region_tax"]
    for prefix, table, fk, time, numbers, rates in CRM_CHILDREN:
        mine = f"FROM {table} x WHERE x.{fk} = c.cid" + (f" AND x.{time} <= c.asof" if cutoff else "")
        # Grouped rates and shares are over the known values; with a cutoff, over all events known by then.
        per = "COUNT(*)" if cutoff else "COUNT(x.{0})"
        ratios = [(f"x.{r}::INTEGER", r, f"{prefix}_{r}_rate") for r in rates]
        if channel is not None and table == '"order"':
            ratios.append((f"(x.channel = '{channel}')::INTEGER", "channel", f"{prefix}_channel_share_{channel}"))
        cols.append(f"(SELECT COUNT(*) {mine}) AS {prefix}_count")
        for n in numbers:
            cols += [f"(SELECT {agg}(x.{n}) {mine}) AS {prefix}_{n}_{agg}" for agg in ("min", "max", "avg", "sum")]
        cols += [f"(SELECT SUM({e})::DOUBLE / NULLIF({per.format(c)}, 0) {mine}) AS {name}" for e, c, name in ratios]
        if not cutoff:
            continue
        for label, days in (("30days", 30), ("1week", 7)):
            inside = f"{mine} AND x.{time} > c.asof - INTERVAL {days} DAY"
            cols.append(f"(SELECT COUNT(*) {inside}) AS {prefix}_count_last_{label}")
            for n in numbers:
                cols.append(f"(SELECT COALESCE(SUM(x.{n}), 0) {inside}) AS {prefix}_{n}_sum_last_{label}")
                cols.append(f"(SELECT COALESCE(SUM(x.{n}), 0)::DOUBLE / NULLIF(COUNT(*), 0) {inside}) "
                            f"AS {prefix}_{n}_avg_last_{label}")
            cols += [f"(SELECT COALESCE(SUM({e}), 0)::DOUBLE / NULLIF(COUNT(*), 0) {inside}) AS {name}_last_{label}"
                     for e, _c, name in ratios]
    return "SELECT " + ", ".join(cols) + " FROM customer c LEFT JOIN region r ON c.region_id = r.rid ORDER BY c.cid"


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("cutoff", [False, True], ids=["grouped", "cutoff"])
def test_two_children_and_a_child_linked_twice_match_per_customer_subqueries(seed, cutoff):
    rng = random.Random(1200 + seed)
    m, customer = _crm(rng)
    settings = {"cutoff_col": "asof", "windows": ["30 days", "1 week"]} if cutoff else {}
    pf.create_flatten_view(m, customer, "flat_crm", categorical_topk=1, min_category_share=0.0, **settings)
    top = m.con.execute('SELECT channel FROM "order" WHERE channel IS NOT NULL GROUP BY channel '
                        "ORDER BY COUNT(*) DESC, channel LIMIT 1").fetchone()
    expected = m.con.execute(_crm_expected_sql(cutoff, top[0] if top else None)).df()
    got = m.con.execute('SELECT * FROM flat_crm ORDER BY cid').df()
    assert got["cid"].tolist() == expected["cid"].tolist()  # one row per customer
    for column in expected.columns:
        for cid, value, want in zip(expected["cid"], got[column], expected[column]):
            _expect_equal(value, None if pd.isna(want) else float(want), (cid, column))


# --- the in-context estimator and its applications ----------------------------------------------


def _clustered(rng: random.Random, regression: bool = False):
    """Customers in two far-apart clusters of `signal`; the label is the cluster, known on a random subset.

    Each cluster has at least 15 labelled rows (the neighbour count of the learner behind the
    extension), so every row's neighbours are all of its own cluster and its prediction is exact.
    """
    m = quiet_model()
    c = m.Concept("Customer", identify_by={"cid": Integer})
    m.Property(f"{c} has {Float:signal}")
    # Features are standardised by the learner: a second varying feature would outweigh the clusters' gap.
    m.Property(f"{c} has {String:region}")
    m.Property(f"{c} has {Float if regression else String:label}")
    truth = {}
    rows = []
    keys = rng.sample(range(1000, 100000), rng.randint(40, 70))
    for i, cid in enumerate(keys):
        high = i % 2 == 1
        truth[cid] = (50.0 if high else 5.0) if regression else ("hi" if high else "lo")
        signal = (100.0 if high else 0.0) + rng.random()
        # More labelled rows of the high cluster: the labelled mean of `signal` lies clearly nearer it.
        labelled = i < 32 or (high and (i < 40 or rng.random() < 0.4))
        rows.append((cid, signal, "north", truth[cid] if labelled else None))
    m.con.executemany("INSERT INTO customer VALUES (?, ?, ?, ?)", rows)
    labelled = {r[0] for r in rows if r[3] is not None}
    return m, c, truth, labelled


@needs_extension
@pytest.mark.parametrize("seed", SEEDS[:2])
@pytest.mark.parametrize("task", ["classification", "regression"])
def test_predictions_reach_their_own_entities(seed, task):
    from tolvin_duckdb.reasoners.predictive.predictive_tabicl import TabICL

    rng = random.Random(400 + seed)
    regression = task == "regression"
    m, c, truth, labelled = _clustered(rng, regression)
    est = TabICL(m, train=m.select(c.cid, c.label), task_type=task)
    quiet(est.predict)

    view = m.con.execute(f'SELECT cid, label, "__tabicl_rowid" FROM "marlo_tabicl_data_{est.tabicl_name}"').df()
    assert sorted(view["cid"]) == sorted(truth)
    assert sorted(view["__tabicl_rowid"]) == list(range(1, len(truth) + 1))
    known = view.dropna(subset=["label"])
    assert sorted(known["cid"]) == sorted(labelled)
    assert all(label == truth[cid] for cid, label in zip(known["cid"], known["label"]))

    table = m.con.execute(
        f'SELECT id, probs, predicted_value, predicted_label FROM "marlo_tabicl_pred_{est.tabicl_name}"'
    ).fetchall()
    assert sorted(int(r[0]) for r in table) == sorted(truth)
    root = {r[0]: r[1:] for r in m.con.execute(
        "SELECT cid, predictions_probs, predictions_predicted_value FROM customer").fetchall()}
    for key, probs, value, label in table:
        expected = truth[int(key)]
        if regression:
            assert value == pytest.approx(expected) and root[int(key)][1] == pytest.approx(expected)
        else:
            # The probability kept is that of the greatest class text, "lo".
            assert label == expected
            assert probs == pytest.approx(1.0 if expected == "lo" else 0.0)
            assert root[int(key)][0] == pytest.approx(probs)


@needs_extension
@pytest.mark.parametrize("seed", SEEDS[:1])
@pytest.mark.parametrize("task", ["classification", "regression"])
def test_autocomplete_fills_each_blank_with_its_own_rows_value(seed, task):
    from tolvin_duckdb.reasoners.predictive.predictive_autocomplete import TabICLAutocomplete

    rng = random.Random(500 + seed)
    m, _c, truth, labelled = _clustered(rng, task == "regression")
    blanks = sorted(set(truth) - labelled)
    out = quiet(TabICLAutocomplete(m, "customer", "label", "cid", task_type=task).autocomplete)
    assert sorted(out["cid"]) == blanks
    column = "predicted_value" if task == "regression" else "predicted_label"
    assert all(value == truth[cid] for cid, value in zip(out["cid"], out[column]))
    stored = dict(m.con.execute("SELECT cid, label FROM customer").fetchall())
    assert stored == truth


@needs_extension
@pytest.mark.parametrize("seed", SEEDS[:1])
def test_forecasts_follow_their_own_series(seed):
    from tolvin_duckdb.reasoners.predictive.predictive_forecast import TabICLForecaster

    rng = random.Random(600 + seed)
    m = quiet_model()
    # Hourly series inside one day: the calendar features are constant, so a series' own rows (same
    # item, same lags) are always the nearest, and each series keeps forecasting its own level.
    levels = {name: level for name, level in zip(rng.sample(["n", "e", "s", "w", "x_1"], 3), (0.0, 500.0, 1000.0))}
    rows = []
    last = {}
    for name, level in levels.items():
        hours = rng.randint(18, 20)
        start = pd.Timestamp("2024-03-05") + pd.Timedelta(hours=rng.randint(0, 1))
        for h in range(hours):
            rows.append((name, start + pd.Timedelta(hours=h), level))
        last[name] = start + pd.Timedelta(hours=hours - 1)
    rng.shuffle(rows)
    m.con.execute("CREATE TABLE sales (store VARCHAR, ts TIMESTAMP, qty DOUBLE)")
    m.con.executemany("INSERT INTO sales VALUES (?, ?, ?)", rows)
    forecaster = TabICLForecaster(m, "sales", "qty", "ts", item_id_col="store", freq="H")
    out = quiet(forecaster.forecast, 3)
    assert list(out["step"]) == sorted(out["step"]) and len(out) == 3 * len(levels)
    for item, time, value, step in out[["item_id", "time_col", "predicted_value", "step"]].itertuples(index=False):
        assert value == pytest.approx(levels[item]), (item, step)
        assert pd.Timestamp(time) == last[item] + pd.Timedelta(hours=int(step)), (item, step)


@pytest.mark.parametrize("seed", SEEDS)
def test_forecast_features_match_pandas_shifts_and_rolling_means(seed):
    from tolvin_duckdb.reasoners.predictive.predictive_forecast import TabICLForecaster

    rng = random.Random(700 + seed)
    m = quiet_model()
    rows = []
    for store in ("a", "b", "c")[: rng.randint(1, 3)]:
        day = pd.Timestamp("2024-01-01") + pd.Timedelta(days=rng.randint(0, 5))
        for _ in range(rng.randint(1, 12)):
            day += pd.Timedelta(days=rng.randint(1, 3))  # gaps: lags count rows, not days
            rows.append((store, day, None if rng.random() < 0.15 else float(rng.randint(0, 50)),
                         float(rng.randint(1, 9))))
    m.con.execute("CREATE TABLE sales (store VARCHAR, day DATE, qty DOUBLE, price DOUBLE)")
    m.con.executemany("INSERT INTO sales VALUES (?, ?, ?, ?)", rows)
    lags, windows = [2, 1, 4], [3, 2]
    forecaster = TabICLForecaster(m, "sales", "qty", "day", item_id_col="store", covariate_cols=["price"],
                                  lags=lags, rolling_windows=windows)
    forecaster._init_working_table()
    history = m.con.execute(forecaster._historical_features_sql()).df().set_index("row_id")
    step = m.con.execute(forecaster._step_features_sql()).df().set_index("item_id")

    frame = pd.DataFrame(rows, columns=["store", "day", "qty", "price"]).sort_values(["store", "day"])
    for store, series in frame.groupby("store"):
        series = series.reset_index(drop=True)
        for i, row in series.iterrows():
            got = history.loc[f"{store}_{row['day'].date()}"]
            for k in lags:
                _expect_equal(got[f"target_lag_{k}"], series["qty"].shift(k)[i], (store, i, k))
                _expect_equal(got[f"price_lag_{k}"], series["price"].shift(k)[i], (store, i, k))
            for n in windows:
                before = series["qty"][max(0, i - n):i].dropna()
                _expect_equal(got[f"target_rollmean_{n}"], before.mean() if len(before) else None, (store, i, n))
        nxt = step.loc[store]
        assert pd.Timestamp(nxt["time_col"]) == series["day"].iloc[-1] + pd.Timedelta(days=1)
        for k in lags:
            _expect_equal(nxt[f"target_lag_{k}"], series["qty"].iloc[-k] if k <= len(series) else None, (store, k))
            _expect_equal(nxt[f"price_lag_{k}"], series["price"].iloc[-k] if k <= len(series) else None, (store, k))
        for n in windows:
            newest = series["qty"].iloc[-n:].dropna()
            _expect_equal(nxt[f"target_rollmean_{n}"], newest.mean() if len(newest) else None, (store, n))


@needs_extension
@pytest.mark.parametrize("seed", SEEDS[:1])
@pytest.mark.parametrize("task", ["classification", "regression"])
def test_feature_importances_belong_to_the_rows_they_explain(seed, task):
    from tolvin_duckdb.reasoners.predictive.predictive_tabicl_explain import TabICLExplainer

    rng = random.Random(800 + seed)
    m, c, truth, labelled = _clustered(rng, task == "regression")
    rows = dict(m.con.execute("SELECT cid, signal FROM customer").fetchall())
    fill = float(np.mean([rows[k] for k in labelled]))
    # Every row perturbed to the same signal gets the answer of the cluster nearer to that fill; a row of
    # the other cluster loses its whole class probability (or moves by the clusters' gap), a row of that
    # cluster nothing.
    high = abs(fill - 100.5) < abs(fill - 0.5)
    nearer = (50.0 if high else 5.0) if task == "regression" else ("hi" if high else "lo")
    moved = 45.0 if task == "regression" else 1.0
    domain = rng.sample(sorted(truth), rng.randint(3, 12))
    explainer = TabICLExplainer(m, train=m.select(c.cid, c.label), task_type=task)
    concept = quiet(explainer.explain_features, domain=m.where(c.cid.isin(domain)).select(c.cid))
    got = m.con.execute(f'SELECT id, feature, importance FROM "{concept.table_name}"').fetchall()
    assert sorted((int(k), f) for k, f, _ in got) == sorted((k, f) for k in domain for f in ("signal", "region"))
    for key, feature, importance in got:
        expected = 0.0 if feature == "region" or truth[int(key)] == nearer else moved
        assert importance == pytest.approx(expected), (key, feature)


@pytest.mark.parametrize("seed", SEEDS)
def test_label_history_counts_only_other_rows_resolved_by_the_cutoff(seed):
    from tolvin_duckdb.reasoners.predictive.predictive_label_history import LabelHistoryConfig
    from tolvin_duckdb.reasoners.predictive.predictive_tabicl import TabICL

    rng = random.Random(900 + seed)
    horizon = rng.choice((0, 3, 10))
    m = quiet_model()
    visit = m.Concept("Visit", identify_by={"vid": Integer})
    m.Property(f"{visit} has {String:patient}")
    m.Property(f"{visit} has {Date:seen}")
    m.Property(f"{visit} has {Float:outcome}")
    start = pd.Timestamp("2024-01-01")
    rows = []
    for vid in rng.sample(range(1, 900), rng.randint(5, 30)):
        patient = rng.choice(("p", "q", "r", None))
        seen = None if rng.random() < 0.1 else (start + pd.Timedelta(days=rng.choice(range(0, 40, 2)))).date()
        outcome = None if rng.random() < 0.3 else float(rng.randint(0, 9))
        rows.append((vid, patient, seen, outcome))
    m.con.executemany("INSERT INTO visit VALUES (?, ?, ?, ?)", rows)
    est = TabICL(m, train=m.select(visit.vid, visit.outcome), cutoff_col="seen",
                 label_history=LabelHistoryConfig("patient", f"{horizon} days"))
    est._build_flatten_view(visit)
    est._build_data_view(visit, "outcome", pd.DataFrame({"k": [], "y": []}), "hist")
    got = {r[0]: r[1:] for r in m.con.execute(
        "SELECT vid, label_history_count, label_history_mean FROM hist").fetchall()}

    assert sorted(got) == sorted(r[0] for r in rows)
    for vid, patient, seen, _outcome in rows:
        earlier = [
            o for v, p, s, o in rows
            if v != vid and p is not None and p == patient and o is not None and s is not None and seen is not None
            and pd.Timestamp(s) + pd.Timedelta(days=horizon) <= pd.Timestamp(seen)
        ]
        count, mean = got[vid]
        assert count == len(earlier), (vid, horizon)
        _expect_equal(mean, sum(earlier) / len(earlier) if earlier else None, (vid, horizon))


@needs_extension
@pytest.mark.parametrize("seed", SEEDS[:1])  # one inference call per context row: the slowest road here
def test_context_weights_pair_each_explained_row_with_each_context_row(seed):
    from tolvin_duckdb.reasoners.predictive.predictive_tabicl_explain import TabICLExplainer

    rng = random.Random(1000 + seed)
    m, c, truth, labelled = _clustered(rng)
    domain = rng.sample(sorted(truth), rng.randint(2, 6))
    explainer = TabICLExplainer(m, train=m.select(c.cid, c.label))
    concept = quiet(explainer.explain_context, domain=m.where(c.cid.isin(domain)).select(c.cid), max_context_rows=20)
    got = {(int(q), int(k)): w for q, k, w in
           m.con.execute(f'SELECT query_id, context_id, weight FROM "{concept.table_name}"').fetchall()}

    # The context: the first 20 labelled rows in row-id order (the row ids are an input here, not an answer).
    data_view = concept.table_name.replace("marlo_tabicl_explainctx_", "marlo_tabicl_explaindata_")
    universe = [r[0] for r in m.con.execute(
        f'SELECT cid FROM "{data_view}" WHERE label IS NOT NULL ORDER BY "__tabicl_rowid" LIMIT 20').fetchall()]
    assert sorted(got) == sorted((q, k) for q in domain for k in universe)
    own = {cluster: sum(truth[k] == cluster for k in universe) for cluster in ("lo", "hi")}
    for (query, context), weight in got.items():
        # A row's 15 neighbours are its own cluster's context rows first. With 8 to 15 of them its class
        # is its cluster's, and each one removed costs 1/15 of that class's probability; any other
        # removal is made up by the next neighbour, or raises that probability (weight 0).
        cluster = truth[query]
        shared = truth[context] == cluster and 8 <= own[cluster] <= 15
        assert weight == pytest.approx(1 / 15 if shared else 0.0), (query, context, own)


@pytest.mark.parametrize("seed", SEEDS)
def test_depth_two_rolls_order_items_up_to_each_customer(seed):
    rng = random.Random(1100 + seed)
    m, customer, customers, orders = _shop(rng)
    item = m.Concept("Item", identify_by={"iid": Integer})
    m.Property(f"{item} has {Float:price}")
    m.Property(f"{item} of {m._concepts['Order']:order}")
    items = [(iid, None if rng.random() < 0.2 else float(rng.randint(1, 20)), rng.choice(list(orders["oid"])))
             for iid in range(1, rng.randint(2, 40))]
    m.con.executemany("INSERT INTO item (iid, price, order_id) VALUES (?, ?, ?)", items)
    pf.create_flatten_view(m, customer, "flat_deep", max_depth=2)
    view = _view(m, "flat_deep")
    priced = pd.DataFrame(items, columns=["iid", "price", "oid"]).merge(orders[["oid", "cid"]], on="oid")
    for cid, _asof, _score in customers:
        row = view.loc[cid]
        mine = priced[priced["cid"] == cid]["price"]
        known = mine.dropna()
        has_orders = bool((orders["cid"] == cid).any())
        assert row["customer_order_count"] == len(mine), cid
        _expect_equal(row["customer_order_price_min"], known.min(), (cid, "min"))
        _expect_equal(row["customer_order_price_max"], known.max(), (cid, "max"))
        _expect_equal(row["customer_order_price_avg"], known.mean(), (cid, "avg"))
        # Sums cross the order level with missing values as 0; a customer without orders has no row there.
        _expect_equal(row["customer_order_price_sum"], known.sum() if has_orders else None, (cid, "sum"))
