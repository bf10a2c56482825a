"""What the open-transaction check costs a graph query: many small outneighbor queries, one after another.

A graph query first asks whether the connection holds an explicit transaction open (two tiny statements); only
inside one does it compare the graph's rows. `off` replaces the check's mark so that no statement looks like a graph
call (the road as it was before the check); `txn` runs the queries inside an open transaction with the graph
unchanged (the full comparison every time). Time whole runs with farm-bench, e.g.
  farm-bench -n 7 -- .venv/bin/python bench/bench_graph_transaction_probe.py --vs '.venv/bin/python bench/bench_graph_transaction_probe.py off'
Run: python bench/bench_graph_transaction_probe.py [on|off|txn] [queries]   (default: on 300)
"""
from __future__ import annotations

import sys

import tolvin_duckdb as tolvin
import tolvin_duckdb.proxy as proxy
from tolvin_duckdb.reasoners.graph import Graph

MODE = sys.argv[1] if len(sys.argv) > 1 else "on"
QUERIES = int(sys.argv[2]) if len(sys.argv) > 2 else 300

if MODE == "off":
    proxy._GRAPH_CALL_MARK = "\x00"

graph = Graph(tolvin.Model("bench_graph_transaction_probe"), directed=True, weighted=False)
model = graph.model
model.define(*[graph.Node.new(id=str(n)) for n in range(50)])
model.define(*[graph.Edge.new(graph.Node.new(id=str(n)), graph.Node.new(id=str((n + 1) % 50))) for n in range(50)])
query = graph.outneighbor()
if MODE == "txn":
    model.con.execute("BEGIN")
rows = 0
for _ in range(QUERIES):
    rows += len(query.to_df())
if MODE == "txn":
    model.con.execute("ROLLBACK")
assert rows == 50 * QUERIES, rows
