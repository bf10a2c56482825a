"""Writes of each kind a model makes on a database file, run in a child process that dies while writing.

Run as `python crash_workloads.py KIND PATH MODE STEPS`: builds the kind's schema on the file, prints
"go", then runs its write steps one by one. MODE "exit" ends the process with `os._exit` right after
step STEPS-1 (nothing is closed or checkpointed); MODE "kill" runs every step and waits for the
parent's SIGKILL; MODE "close" (the caller's own connection) closes the connection after the steps
and exits normally. Step k writes rows tagged k, `SIZES[kind]` rows to each table `TAGGED[kind]` names,
in one statement, so that after a crash each tag has all its rows or none, and the tags present are the
first ones.

The parent declares the same schema again through `declare` when it reopens the file with a Model.
"""
from __future__ import annotations

import os
import sys
import time
from typing import Any, Callable, Iterator

import pandas as pd

STEPS = 40

# Rows per step, per table that holds the tag.
SIZES = {
    "declare": {"item": 1, "keyed": 1, "pair": 1},
    "literal": {"item": 5},
    "frame": {"item": 300},
    "define_facts": {"keyed": 1},
    "rules": {"source": 3},
    "fivm": {"node": 1},
    "solve": {},
    "gnn": {},
    "tabicl": {},
    "caller_connection": {"item": 4},
}


def declare(m: Any, kind: str) -> dict:
    """The kind's schema on model `m`; the handles its steps use."""
    from tolvin_duckdb import Float, Integer, String

    h: dict = {}
    if kind in ("declare", "literal", "frame", "caller_connection"):
        item = m.Concept("Item")
        item.name = m.Property(f"{item} has {String:name}")
        item.tag = m.Property(f"{item} has {Integer:tag}")
        h["Item"] = item
    if kind in ("declare", "define_facts"):
        keyed = m.Concept("Keyed", identify_by={"code": String})
        keyed.tag = m.Property(f"{keyed} has {Integer:tag}")
        h["Keyed"] = keyed
    if kind == "declare":
        pair = m.Concept("Pair", identify_by={"a": String, "b": Integer})
        pair.tag = m.Property(f"{pair} has {Integer:tag}")
        pair.owner = m.Property(f"{pair} is owned by {h['Keyed']:owner}")
        pair.linked = m.Relationship(f"{pair} is linked to {h['Item']}")
        sub = m.Concept("SubItem", extends=[h["Item"]])
        sub.extra = m.Property(f"{sub} has {Integer:extra}")
        h["Item"].labels = m.Relationship(f"{h['Item']} has label {String:label}")
        h["Pair"] = pair
    if kind == "rules":
        source = m.Concept("Source", identify_by={"name": String})
        source.tag = m.Property(f"{source} has {Integer:tag}")
        derived = m.Concept("Derived")
        derived.name = m.Property(f"{derived} has {String:name}")
        derived.tag = m.Property(f"{derived} has {Integer:tag}")
        s = source.ref()
        m.where(s).define(derived.new(name=s.name, tag=s.tag))
        h.update(Source=source, Derived=derived)
    if kind == "fivm":
        m.enable_fivm_bridge = True
        node = m.Concept("Node", identify_by={"id": Integer})
        node.tag = m.Property(f"{node} has {Integer:tag}")
        node.edge = m.Relationship(f"{node} links to {node}")
        node.reach = m.Relationship(f"{node} reaches {node}")
        x, y, z = node.ref(), node.ref(), node.ref()
        m.where(x.edge(y)).define(x.reach(y))
        m.where(x.reach(y), y.edge(z)).define(x.reach(z))
        h["Node"] = node
    if kind == "solve":
        crew = m.Concept("Crew", identify_by={"name": String})
        job = m.Concept("Job", identify_by={"title": String})
        # No keys of its own: its table gets properties after it exists.
        option = m.Concept("Option")
        option.crew = m.Property(f"{option} is done by {crew:crew}")
        option.job = m.Property(f"{option} does {job:job}")
        option.cost = m.Property(f"{option} costs {Float:cost}")
        option.chosen = m.Property(f"{option} is chosen {Integer:chosen}")
        h.update(Crew=crew, Job=job, Option=option)
    if kind == "gnn":
        paper = m.Concept("Paper", identify_by={"id": String})
        paper.score = m.Property(f"{paper} has {Float:score}")
        paper.topic = m.Property(f"{paper} has {Integer:topic}")
        cites = m.Concept("Cites")
        cites.src = m.Relationship(f"{cites} has citing {paper:src}")
        cites.dst = m.Relationship(f"{cites} has cited {paper:dst}")
        h.update(Paper=paper, Cites=cites)
    if kind == "tabicl":
        customer = m.Concept("Customer", identify_by={"cid": Integer})
        customer.age = m.Property(f"{customer} is {Integer:age} years old")
        customer.churned = m.Property(f"{customer} churned {Integer:churned}")
        h["Customer"] = customer
    return h


def _declare_steps(m: Any, h: dict) -> Iterator[Callable[[], Any]]:
    from tolvin_duckdb import Integer

    item, keyed, pair = h["Item"], h["Keyed"], h["Pair"]
    for k in range(STEPS):
        def step(k: int = k) -> None:
            # A new property on each kind of table, after the tables hold rows, then a row using it; a flag
            # (a column with a default) and a scalar (a column of the scalars' one row) too.
            setattr(item, f"p{k}", m.Property(f"{item} has {Integer:p{k}}"))
            setattr(keyed, f"p{k}", m.Property(f"{keyed} has {Integer:p{k}}"))
            setattr(pair, f"p{k}", m.Property(f"{pair} has {Integer:p{k}}"))
            setattr(item, f"f{k}", m.Relationship(f"{item} is flagged_{k}"))
            m.Relationship(f"the limit is {Integer:limit_{k}}")
            m.define(item.new(name=f"s{k}", tag=k, **{f"p{k}": k}))
            m.define(keyed.new(code=f"c{k}", tag=k, **{f"p{k}": k}))
            m.define(pair.new(a=f"x_{k}", b=k, tag=k, **{f"p{k}": k}))

        yield step


def _literal_steps(m: Any, h: dict) -> Iterator[Callable[[], Any]]:
    item = h["Item"]
    for k in range(STEPS):
        yield lambda k=k: m.define(*[item.new(name=f"n{k}_{i}", tag=k) for i in range(SIZES["literal"]["item"])])


def _frame_steps(m: Any, h: dict) -> Iterator[Callable[[], Any]]:
    item = h["Item"]
    size = SIZES["frame"]["item"]
    for k in range(STEPS):
        def step(k: int = k) -> None:
            frame = m.data(pd.DataFrame({"name": [f"f{k}_{i}" for i in range(size)], "tag": [k] * size}))
            m.define(item.new(name=frame.name, tag=frame.tag))

        yield step


def _define_facts_steps(m: Any, h: dict) -> Iterator[Callable[[], Any]]:
    keyed = h["Keyed"]
    for k in range(STEPS):
        def step(k: int = k) -> None:
            m.define_facts(keyed.new(code=f"c{k}", tag=k))
            # The query evaluates the recorded facts into the table.
            m.where(keyed).select(keyed.code).to_df()

        yield step


def _rules_steps(m: Any, h: dict) -> Iterator[Callable[[], Any]]:
    source, derived = h["Source"], h["Derived"]
    for k in range(STEPS):
        def step(k: int = k) -> None:
            m.define(*[source.new(name=f"r{k}_{i}", tag=k) for i in range(SIZES["rules"]["source"])])
            d = derived.ref()
            m.where(d).select(d.name).to_df()

        yield step


def _fivm_steps(m: Any, h: dict) -> Iterator[Callable[[], Any]]:
    node = h["Node"]
    for k in range(STEPS):
        def step(k: int = k) -> None:
            m.define(node.new(id=k, tag=k))
            if k:
                m.define(node.edge(node.lookup(id=k - 1), node.lookup(id=k)))
            x, y = node.ref(), node.ref()
            m.where(x.reach(y)).select(x.id, y.id).to_df()

        yield step


def _solve_steps(m: Any, h: dict) -> Iterator[Callable[[], Any]]:
    from tolvin_duckdb.reasoners.prescriptive import Problem
    from tolvin_duckdb.std.aggregates import sum as total

    crew, job, option = h["Crew"], h["Job"], h["Option"]
    crews, jobs = ["ann", "bob", "cy", "di"], ["paint", "wire", "tile"]
    m.define(*[crew.new(name=c) for c in crews], *[job.new(title=j) for j in jobs])
    rows = [{"crew": c, "job": j, "cost": float((3 * i + 5 * n) % 7 + 1)} for i, c in enumerate(crews)
            for n, j in enumerate(jobs)]
    frame = m.data(pd.DataFrame(rows))
    m.define(option.new(crew=crew.lookup(name=frame.crew), job=job.lookup(title=frame.job), cost=frame.cost))
    for _ in range(STEPS):
        def step() -> None:
            problem = Problem(m)
            problem.solve_for(option.chosen, type="bin")
            problem.satisfy(m.require(total(option.chosen).per(option.job) == 1))
            problem.satisfy(m.require(total(option.chosen).per(option.crew) <= 1))
            problem.minimize(total(option.cost * option.chosen))
            problem.solve()

        yield step


def _gnn_steps(m: Any, h: dict) -> Iterator[Callable[[], Any]]:
    from tolvin_duckdb.reasoners.graph import Graph
    from tolvin_duckdb.reasoners.predictive import GNN, PropertyTransformer

    from tolvin_duckdb.reasoners.predictive import predictive_nn

    # The array back end: the tensor one's ONNX export takes tens of seconds and writes the same tables.
    predictive_nn.HAS_TORCH_PYG = False
    paper, cites = h["Paper"], h["Cites"]
    topic = {f"p{k}": int(k >= 8) for k in range(16)}
    papers = pd.DataFrame({
        "id": list(topic),
        "score": [0.1 * k + (5.0 if t else 0.0) for k, t in enumerate(topic.values())],
        "topic": [None if k % 5 == 0 else t for k, t in enumerate(topic.values())],
    })
    m.define(paper.new(**m.data(papers).to_schema()))
    edges = [(f"p{k}", f"p{(k + 1) % 8}") for k in range(8)] + [(f"p{8 + k}", f"p{8 + (k + 1) % 8}") for k in range(8)]
    m.define(*[cites.new(src=paper.lookup(id=a), dst=paper.lookup(id=b)) for a, b in edges])
    for _ in range(STEPS):
        def step() -> None:
            graph = Graph(m, directed=True, weighted=False, node_concept=paper, edge_concept=cites,
                          edge_src_relationship=cites.src, edge_dst_relationship=cites.dst)
            gnn = GNN(graph=graph, property_transformer=PropertyTransformer(continuous=[paper.score]),
                      train=m.select(paper.id, paper.topic), n_epochs=3, seed=7)
            gnn.fit()
            gnn.predictions(paper)

        yield step


def _tabicl_steps(m: Any, h: dict) -> Iterator[Callable[[], Any]]:
    from tolvin_duckdb.reasoners.predictive.predictive_tabicl import TabICL

    customer = h["Customer"]
    rows = [{"cid": i, "age": 20 + i % 10, "churned": 0} for i in range(20)]
    rows += [{"cid": i, "age": 60 + i % 10, "churned": 1} for i in range(20, 40)]
    rows += [{"cid": 100 + i, "age": 25 + 10 * i, "churned": None} for i in range(4)]
    m.define(customer.new(**m.data(pd.DataFrame(rows)).to_schema()))
    for _ in range(STEPS):
        yield lambda: TabICL(m, train=m.select(customer.cid, customer.churned)).predict()


def _caller_connection_steps(m: Any, h: dict) -> Iterator[Callable[[], Any]]:
    item = h["Item"]
    for k in range(STEPS):
        yield lambda k=k: m.define(*[item.new(name=f"o{k}_{i}", tag=k) for i in range(SIZES["caller_connection"]["item"])])


_STEPS = {
    "declare": _declare_steps,
    "literal": _literal_steps,
    "frame": _frame_steps,
    "define_facts": _define_facts_steps,
    "rules": _rules_steps,
    "fivm": _fivm_steps,
    "solve": _solve_steps,
    "gnn": _gnn_steps,
    "tabicl": _tabicl_steps,
    "caller_connection": _caller_connection_steps,
}


def main(kind: str, path: str, mode: str, steps: int) -> None:
    import duckdb

    import tolvin_duckdb as td

    if mode == "close":
        con = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
        m = td.Model(connection=con)
    else:
        m = td.Model(db_path=path)
    handles = declare(m, kind)
    print("go", flush=True)
    for number, step in enumerate(_STEPS[kind](m, handles)):
        if number == steps:
            break
        step()
    if mode == "exit":
        os._exit(0)
    if mode == "close":
        con.close()
        sys.exit(0)
    while True:
        time.sleep(1)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]))
