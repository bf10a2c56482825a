"""Answers across transactions the caller opens and ends, compared with what the database itself holds.

Per seed, a random run of transactions writes through every road a caller has (the model's `define` on
literals and on frames, plain SQL through the model's connection: `execute`, `sql`, `exec_sql`; a statement
that fails and aborts the transaction) and ends each one with COMMIT or ROLLBACK, by statement or by method.
The package's answers
must follow what the transaction ended with: the same query objects are asked again after every end, so a
plan or a derived relation kept from inside a transaction that was rolled back would show. The expected
answers come from a plain DuckDB oracle given the same writes in its own transactions, and for derived
reachability from a transitive closure computed in Python over the rows the database kept.
"""
from __future__ import annotations

import random

import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.transactions import RulesWaitForTransaction
from fivm_models import reachability
from harness import SEEDS, normalize, package_rows, sql_rows
from test_diff_roads import closure
from world import CITIES, World, generate, oracle


def _begin(con, by_statement: bool) -> None:
    con.execute("BEGIN TRANSACTION") if by_statement else con.begin()


def _end(con, by_statement: bool, commit: bool) -> None:
    if by_statement:
        con.execute("COMMIT" if commit else "ROLLBACK")
    else:
        con.commit() if commit else con.rollback()


# --- entities, properties and links over the seeded world ----------------------------------------------------


class _Questions:
    """Query objects made once and asked after every change, with the oracle's SQL for each."""

    def __init__(self, w: World, rng: random.Random) -> None:
        E, F = w.Emp, w.Emp.ref()
        t, c = rng.randint(18, 70), rng.choice(CITIES)
        self.pairs = [
            (w.model.where(E.age > t).select(E.id, E.sal), "SELECT id, sal FROM emp WHERE age > ?", [t]),
            (
                w.model.where(E).select(E.city, agg.count(E).per(E.city), agg.sum(E.sal).per(E.city)),
                "SELECT city, count(*), sum(sal) FROM emp GROUP BY city",
                [],
            ),
            (
                w.model.where(E.knows(F), F.city == c).select(E.id, F.id),
                "SELECT k.src, k.dst FROM knows k JOIN emp e ON e.id = k.src JOIN emp f ON f.id = k.dst "
                "WHERE f.city = ?",
                [c],
            ),
        ]

    def compare(self, con, when: str) -> None:
        for query, sql, params in self.pairs:
            got, expected = normalize(package_rows(query)), normalize(sql_rows(con, sql, params))
            assert got == expected, f"{when}: {sql}"


def _write(w: World, con, rng: random.Random, next_id: list, links: set) -> None:
    """One random write, made through the package and mirrored on the oracle."""
    m, E = w.model, w.Emp
    kind = rng.choice(("new", "frame", "update", "delete", "link"))
    if kind == "new":
        key, age, city = next_id[0], rng.randint(18, 70), rng.choice(CITIES)
        next_id[0] += 1
        m.define(E.new(id=key, age=age, city=city, sal=10.0))
        con.execute("INSERT INTO emp (id, age, city, sal) VALUES (?, ?, ?, 10.0)", [key, age, city])
    elif kind == "frame":
        keys = list(range(next_id[0], next_id[0] + rng.randint(1, 3)))
        next_id[0] += len(keys)
        cities = [rng.choice(CITIES) for _ in keys]
        frame = m.data(pd.DataFrame({"id": keys, "city": cities}))
        m.define(E.new(id=frame.id, city=frame.city))
        con.executemany("INSERT INTO emp (id, city) VALUES (?, ?)", [[k, c] for k, c in zip(keys, cities)])
    elif kind == "update":
        sql = "UPDATE emp SET sal = coalesce(sal, 0) + ? WHERE age > ?"
        params = [rng.randint(1, 9) * 10, rng.randint(18, 70)]
        m.con.execute(sql, params)
        con.execute(sql, params)
    elif kind == "delete":
        key = rng.randint(1, next_id[0])
        m.con.execute("DELETE FROM emp WHERE id = ?", [key])
        con.execute("DELETE FROM emp WHERE id = ?", [key])
    else:
        # A link stored already is refused by the bridge's key (loudly), so only new ones are written.
        pair = (rng.randint(1, next_id[0] - 1), rng.randint(1, next_id[0] - 1))
        if pair not in links:
            m.define(E.knows(E.lookup(id=pair[0]), E.lookup(id=pair[1])))
            con.execute("INSERT INTO knows VALUES (?, ?)", list(pair))
            links.add(pair)


def _fail(w: World, con) -> bool:
    """A statement the database refuses mid-transaction, on both sides; the transaction is then aborted."""
    key = w.data.emps[0][0] if w.data.emps else None
    if key is None:
        return False
    with pytest.raises(Exception):
        w.model.con.execute("INSERT INTO emp (id) VALUES (?)", [key])
    con.execute("SELECT 1")  # the oracle has no key to violate; its rows simply stay as they are
    return True


@pytest.mark.parametrize("seed", SEEDS)
def test_answers_follow_how_each_transaction_ended(seed):
    data = generate(seed)
    rng = random.Random(seed * 31 + 7)
    w, con = World(data), oracle(data)
    questions = _Questions(w, rng)
    next_id = [len(data.emps) + 1]
    links = set(data.knows)
    questions.compare(con, "before any transaction")
    for round_ in range(3):
        by_statement = rng.random() < 0.5
        _begin(w.model.con, by_statement)
        con.execute("BEGIN TRANSACTION")
        committed_links = set(links)
        aborted = False
        for _ in range(rng.randint(1, 4)):
            _write(w, con, rng, next_id, links)
        if rng.random() < 0.5:
            questions.compare(con, f"round {round_}, inside the transaction")
        if rng.random() < 0.25:
            aborted = _fail(w, con)
        commit = not aborted and rng.random() < 0.5
        _end(w.model.con, by_statement, commit)
        con.execute("COMMIT" if commit else "ROLLBACK")
        if not commit:
            links = committed_links
        questions.compare(con, f"round {round_}, after {'COMMIT' if commit else 'ROLLBACK'}")
    con.close()


# --- a derived relation over the edges a transaction kept ----------------------------------------------------


def _reach_model(edges: set, bridged: bool):
    m = tolvin_duckdb.Model()
    m.enable_fivm_bridge = bridged
    Node = reachability(m)
    m.con.execute("INSERT INTO node VALUES (1), (2), (3), (4), (5)")
    for edge in sorted(edges):
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (?, ?)", list(edge))
    a, b = Node.ref(), Node.ref()
    return m, Node, m.where(a.reach(b)).select(a.id, b.id)


# The roads a caller's SQL takes into the model's connection.
_SQL_ROADS = (
    lambda m, sql: m.con.execute(sql),
    lambda m, sql: m.con.sql(sql),
    lambda m, sql: m.exec_sql(sql, raise_on_error=True),
)


@pytest.mark.parametrize("seed", SEEDS)
def test_derived_reachability_follows_the_edges_each_transaction_kept(seed):
    # Inside a transaction that wrote, the rules wait for its end: a query there is refused, and the transaction
    # is left open for the caller to end.
    rng = random.Random(seed * 17 + 3)
    committed = {(rng.randint(1, 5), rng.randint(1, 5)) for _ in range(rng.randint(1, 5))}
    m, Node, reach = _reach_model(committed, bridged=seed % 2 == 1)
    assert normalize(package_rows(reach)) == normalize(sorted(closure(sorted(committed))))
    for round_ in range(3):
        by_statement = rng.random() < 0.5
        _begin(m.con, by_statement)
        edges, aborted, wrote = set(committed), False, False
        for _ in range(rng.randint(1, 3)):
            a, b = rng.randint(1, 5), rng.randint(1, 5)
            road = rng.choice(("insert", "delete", "update", "define", "fail"))
            run = rng.choice(_SQL_ROADS)
            if road == "insert" and (a, b) not in edges:
                run(m, f"INSERT INTO rel_node_edge_node VALUES ({a}, {b})")
                wrote = True
                edges.add((a, b))
            elif road == "delete" and edges:
                a, b = rng.choice(sorted(edges))
                run(m, f"DELETE FROM rel_node_edge_node WHERE source_id = {a} AND target_id = {b}")
                wrote = True
                edges.discard((a, b))
            elif road == "update" and edges and (a, b) not in edges:
                old = rng.choice(sorted(edges))
                run(m, f"UPDATE rel_node_edge_node SET source_id = {a}, target_id = {b} "
                       f"WHERE source_id = {old[0]} AND target_id = {old[1]}")
                wrote = True
                edges.discard(old)
                edges.add((a, b))
            elif road == "define" and (a, b) not in edges:
                m.define(Node.edge(Node.lookup(id=a), Node.lookup(id=b)))
                wrote = True
                edges.add((a, b))
            elif road == "fail":
                with pytest.raises(Exception):
                    m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 1), (1, 1)")
                aborted = True
                break
        if not aborted and rng.random() < 0.5:
            if wrote:
                with pytest.raises(RulesWaitForTransaction):
                    package_rows(reach)
            else:
                assert normalize(package_rows(reach)) == normalize(sorted(closure(sorted(committed))))
        commit = not aborted and rng.random() < 0.5
        _end(m.con, by_statement, commit)
        if commit:
            committed = edges
        if committed and rng.random() < 0.5:
            # Outside a transaction a refused statement takes its new rows back with it.
            a, b = rng.randint(1, 5), rng.randint(1, 5)
            with pytest.raises(Exception):
                m.con.execute(
                    "INSERT INTO rel_node_edge_node VALUES (?, ?), (?, ?)", [a, b, *sorted(committed)[0]]
                )
        stored = set(map(tuple, m.con.execute("SELECT source_id, target_id FROM rel_node_edge_node").fetchall()))
        assert stored == committed, f"round {round_}"
        got = normalize(package_rows(reach))
        expected = normalize(sorted(closure(sorted(committed))))
        assert got == expected, f"round {round_}, {'COMMIT' if commit else 'ROLLBACK'}"
