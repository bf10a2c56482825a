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


def _pairs_concept(model, rows):
    pairs = model.Concept("Pairs")
    model.Property(f"{pairs} has {tolvin.String:s}")
    model.Property(f"{pairs} has {tolvin.String:d}")
    model.define(*[pairs.new(s=a, d=b) for a, b in rows])
    return pairs


def _edge_rule(model, graph, pairs):
    s, d = graph.Node.ref("s"), graph.Node.ref("d")
    return model.where(s.id == pairs.s, d.id == pairs.d).define(graph.Edge.new(src=s, dst=d))


def _edge_rows(model):
    return sorted(model.con.execute(
        "SELECT s.target_id, d.target_id FROM edge e JOIN rel_edge_src_node s ON s.source_id = e.id "
        "JOIN rel_edge_dst_node d ON d.source_id = e.id").fetchall())


def _out_neighbours(graph):
    return sorted(map(tuple, graph.outneighbor().to_df().astype(str).itertuples(index=False, name=None)))


# Ids holding the characters a key built from the ends might confuse: "a|b"->"c" and "a"->"b|c"
# are two edges, as are the escaped spellings themselves.
ODD_IDS = ["a", "b", "c", "d", "a|b", "b|c", "a%7Cb", "%"]
ODD_EDGES = [("a|b", "c"), ("a", "b|c"), ("a%7Cb", "c"), ("%", "a"), ("c", "d"), ("a", "b"), ("b", "c")]


def test_a_rule_creates_default_edges_that_follow_its_body():
    model, graph = _graph(ODD_IDS)
    # A repeated pair is one edge: an entity without identity is identified by its fields.
    pairs = _pairs_concept(model, ODD_EDGES + [("a", "b")])
    _edge_rule(model, graph, pairs)
    assert _edge_rows(model) == sorted(ODD_EDGES)
    assert _pairs(graph) == _closure(ODD_EDGES)
    assert _out_neighbours(graph) == sorted(ODD_EDGES)
    assert graph.num_edges().to_df().iloc[0, 0] == len(ODD_EDGES)

    # New rows of the body add edges, removed rows take theirs back.
    model.define(pairs.new(s="d", d="%"))
    model.con.execute("DELETE FROM pairs WHERE s = 'a|b'")
    edges = [e for e in ODD_EDGES if e[0] != "a|b"] + [("d", "%")]
    assert _pairs(graph) == _closure(edges)
    assert _out_neighbours(graph) == sorted(edges)
    assert _edge_rows(model) == sorted(edges)
    assert model.con.execute("SELECT count(*) FROM edge").fetchone()[0] == len(edges)


def test_a_rule_over_nodes_bound_by_a_relationship_creates_edges():
    model, graph = _graph(["a", "b", "c"])
    node = graph.Node.ref("n")
    model.Relationship(f"{graph._node_concept} follows {graph._node_concept}")
    model.define(graph.Node.lookup(id="a").follows(graph.Node.lookup(id="b")))
    model.define(graph.Node.lookup(id="b").follows(graph.Node.lookup(id="c")))
    other = graph.Node.ref("o")
    model.where(node.follows(other)).define(graph.Edge.new(src=node, dst=other))
    assert _pairs(graph) == _closure([("a", "b"), ("b", "c")])


def test_edges_a_rule_creates_and_edges_loaded_from_a_frame_stay_side_by_side():
    # A frame load after the rule: the loaded edges are stored facts beside the rule's.
    frame = pd.DataFrame({"s": ["b"], "d": ["c"]})
    model, graph = _graph(["a", "b", "c"])
    pairs = _pairs_concept(model, [("a", "b")])
    _edge_rule(model, graph, pairs)
    model.define(graph.Edge.new(src=graph.Node.lookup(id=frame.s), dst=graph.Node.lookup(id=frame.d)))
    assert _pairs(graph) == _closure([("a", "b"), ("b", "c")])
    assert _edge_rows(model) == [("a", "b"), ("b", "c")]
    # The rule's edge follows its body; the loaded one stays.
    model.con.execute("DELETE FROM pairs")
    assert _pairs(graph) == _closure([("b", "c")])
    assert _edge_rows(model) == [("b", "c")]

    # The rule after a frame load: the loaded edges stay, the rule adds its own.
    model, graph = _graph(["a", "b", "c"])
    model.define(graph.Edge.new(src=graph.Node.lookup(id=frame.s), dst=graph.Node.lookup(id=frame.d)))
    _edge_rule(model, graph, _pairs_concept(model, [("a", "b")]))
    assert _pairs(graph) == _closure([("a", "b"), ("b", "c")])
    assert _edge_rows(model) == [("a", "b"), ("b", "c")]


def test_loads_beside_an_edge_rule_are_refused_by_name_where_the_rules_alone_rebuild_the_edges():
    # With stored rows not kept, the rule recomputes the bridge rows and would drop loaded ones.
    frame = pd.DataFrame({"s": ["b"], "d": ["c"]})
    model, graph = _graph(["a", "b", "c"])
    model.con.execute("SET marlo_datalog_keep_stored_rows = false")
    _edge_rule(model, graph, _pairs_concept(model, [("a", "b")]))
    with pytest.raises(ValueError, match=r"sets 'src', which a where\(...\).define\(Edge.new\(...\)\) rule"):
        model.define(graph.Edge.new(src=graph.Node.lookup(id=frame.s), dst=graph.Node.lookup(id=frame.d)))
    model.flush_pending_rules()
    assert _pairs(graph) == [("a", "b")]

    # The rule after a frame load: refused at define, quoting the rule; the loaded edges stay.
    model, graph = _graph(["a", "b", "c"])
    model.con.execute("SET marlo_datalog_keep_stored_rows = false")
    model.define(graph.Edge.new(src=graph.Node.lookup(id=frame.s), dst=graph.Node.lookup(id=frame.d)))
    pairs = _pairs_concept(model, [("a", "b")])
    with pytest.raises(ValueError, match=r"define\(Edge.new\(src=s, dst=d\)\): the field 'src' of Edge is "
                       r"stored in the bridge table '\w+', which a rule creating Edge entities cannot write "
                       r"while that table holds rows"):
        _edge_rule(model, graph, pairs)
    assert model.datalog_rules == []
    assert _pairs(graph) == [("b", "c")]


def test_a_rule_creating_weighted_edges_is_refused_at_define_by_its_own_text():
    model = tolvin.Model("edge_loading")
    graph = Graph(model, directed=True, weighted=True)
    model.define(*[graph.Node.new(id=i) for i in "ab"])
    pairs = _pairs_concept(model, [("a", "b")])
    s, d = graph.Node.ref("s"), graph.Node.ref("d")
    with pytest.raises(ValueError, match=r"define\(Edge.new\(src=s, dst=d, weight=1.5\)\): the field 'src' of "
                       r"Edge is stored in the bridge table .* together with fields stored in its own table"):
        model.where(s.id == pairs.s, d.id == pairs.d).define(graph.Edge.new(src=s, dst=d, weight=1.5))
    # Nothing was recorded: later questions run.
    assert model.datalog_rules == []
    assert graph.num_nodes().to_df().iloc[0, 0] == 2
