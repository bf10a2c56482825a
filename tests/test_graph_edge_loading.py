"""The default Edge concept of a graph, loaded in bulk from frames, and rules over it refused at define."""
from __future__ import annotations

import pandas as pd
import pytest

import tolvin_duckdb as tolvin
from tolvin_duckdb.reasoners.graph import Graph
from tolvin_duckdb.wrapper import DataFrameWrapper

EDGES = [("a", "b"), ("b", "c"), ("c", "a"), ("c", "d")]


def _graph(ids):
    model = tolvin.Model("edge_loading")
    graph = Graph(model, directed=True, weighted=False)
    model.define(*[graph.Node.new(id=i) for i in ids])
    return model, graph


def _pairs(graph):
    return sorted(map(tuple, graph.reachable().to_df().astype(str).itertuples(index=False, name=None)))


def _closure(edges):
    nodes = {n for e in edges for n in e}
    reach = {(s, d) for s, d in edges}
    for _ in nodes:
        reach |= {(s, d2) for s, d in reach for d1, d2 in edges if d == d1}
    return sorted((str(s), str(d)) for s, d in reach)


@pytest.mark.parametrize("ids", [["a", "b", "c", "d"], [1, 2, 3, 4]], ids=["text ids", "integer ids"])
@pytest.mark.parametrize("wrap", [lambda df: df, DataFrameWrapper], ids=["Series", "wrapper"])
def test_default_edges_load_in_bulk_from_a_frame(ids, wrap):
    model, graph = _graph(ids)
    names = dict(zip("abcd", ids))
    edges = [(names[s], names[d]) for s, d in EDGES]
    frame = wrap(pd.DataFrame({"s": [e[0] for e in edges], "d": [e[1] for e in edges]}))
    model.define(graph.Edge.new(src=graph.Node.lookup(id=frame.s), dst=graph.Node.lookup(id=frame.d)))
    assert model.con.execute("SELECT count(DISTINCT id) FROM edge").fetchone()[0] == len(edges)
    assert _pairs(graph) == _closure(edges)


@pytest.mark.parametrize("frame", [
    pd.DataFrame({"s": ["a", "zz"], "d": ["b", "a"]}),
    # The source end checks out: its rows must not be written when the other end is refused.
    pd.DataFrame({"s": ["a", "b"], "d": ["b", "zz"]}),
], ids=["source missing", "target missing"])
def test_a_frame_naming_a_missing_node_is_refused_at_define_and_writes_nothing(frame):
    model, graph = _graph(["a", "b"])
    tables = [t for (t,) in model.con.execute("SELECT table_name FROM duckdb_tables() ORDER BY 1").fetchall()]
    before = {t: model.con.execute(f'SELECT * FROM "{t}" ORDER BY ALL').fetchall() for t in tables}
    end = "src" if "zz" in frame.s.tolist() else "dst"
    column = "s" if end == "src" else "d"
    with pytest.raises(ValueError, match=rf"sets '{end}' from column '{column}', which contains value\(s\) "
                       r"matching no Node row: 'zz'.*Create those Node rows first"):
        model.define(graph.Edge.new(src=graph.Node.lookup(id=frame.s), dst=graph.Node.lookup(id=frame.d)))
    after = {t: model.con.execute(f'SELECT * FROM "{t}" ORDER BY ALL').fetchall() for t in tables}
    assert after == before and model._pending_rules == []
    # Nothing is left to surface later, and the corrected load goes through.
    model.define(graph.Node.new(id="zz"))
    model.define(graph.Edge.new(src=graph.Node.lookup(id=frame.s), dst=graph.Node.lookup(id=frame.d)))
    assert _pairs(graph) == _closure(list(zip(frame.s, frame.d)))


def test_a_rule_creating_default_edges_is_refused_at_define_by_its_own_text():
    model, graph = _graph(["a", "b"])
    pairs = model.Concept("Pairs")
    model.Property(f"{pairs} has {tolvin.String:s}")
    model.Property(f"{pairs} has {tolvin.String:d}")
    s, d = graph.Node.ref("s"), graph.Node.ref("d")
    with pytest.raises(ValueError, match=r"define\(Edge.new\(src=s, dst=d\)\): the field 'src' of Edge is stored"):
        model.where(s.id == pairs.s, d.id == pairs.d).define(graph.Edge.new(src=s, dst=d))
    # Nothing was recorded: later questions run.
    assert graph.num_nodes().to_df().iloc[0, 0] == 2
