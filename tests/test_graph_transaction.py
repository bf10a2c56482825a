"""Graph calls inside an open transaction. The engine reads a graph from committed data, while the rest of the
query reads the caller's transaction: a graph that the transaction sees otherwise (its own uncommitted writes,
rows committed by others since it began) is refused with an error instead of answered from the committed rows;
a graph it sees as committed is answered as usual. Expected answers are worked out in plain Python."""
from __future__ import annotations

import duckdb
import pytest

from tolvin_duckdb import Model, rpq
from tolvin_duckdb.reasoners.graph import Graph
from tolvin_duckdb.reasoners.graph.graph_transaction import check_graph_reads
from tolvin_duckdb.types import Float

import test_graph_load as raw
from test_path_engine import _people

NODES = ["a", "b", "c", "d"]
EDGES = [("a", "b"), ("b", "c")]


def out_neighbours(edges) -> list[tuple[str, str]]:
    return sorted(set(edges))


def hop_distances(edges, start: str) -> dict[str, float]:
    """Breadth-first hop counts from `start` over directed edges."""
    found, frontier = {start: 0.0}, [start]
    while frontier:
        nxt = []
        for node in frontier:
            for src, dst in edges:
                if src == node and dst not in found:
                    found[dst] = found[node] + 1
                    nxt.append(dst)
        frontier = nxt
    return found


def build(name: str) -> Graph:
    graph = Graph(Model(name), directed=True, weighted=False)
    model = graph.model
    model.define(*[graph.Node.new(id=n) for n in NODES])
    for src, dst in EDGES:
        model.define(graph.Edge.new(graph.Node.new(id=src), graph.Node.new(id=dst)))
    return graph


def outneighbours_of(graph: Graph) -> list[tuple[str, str]]:
    df = graph.outneighbor().to_df()
    return sorted(map(tuple, df.itertuples(index=False)))


def distances_from(graph: Graph, start: str) -> dict[str, float]:
    node, other, hops = graph.Node.ref(), graph.Node.ref(), Float.ref()
    df = graph.model.where(graph.distance()(node, other, hops), node.id == start).select(other.id, hops).to_df()
    return dict(zip(df.iloc[:, 0], df.iloc[:, 1]))


def add_edge(graph: Graph, src: str, dst: str) -> None:
    graph.model.define(graph.Edge.new(graph.Node.new(id=src), graph.Node.new(id=dst)))


def source_links(graph: Graph):
    """The table that holds each edge's source node, and its edge and node columns."""
    bridge = graph._edge_src_relationship.prop_obj.mapped_to
    return bridge.table_name, bridge.source_key, bridge.target_key


def drop_edges_from(graph: Graph, src: str) -> None:
    table, _, node = source_links(graph)
    graph.model.con.execute(f'DELETE FROM "{table}" WHERE "{node}" = ?', [src])


@pytest.mark.parametrize(
    ("change", "seen"),
    [
        ("insert through define", EDGES + [("c", "d")]),
        ("delete through SQL", [("b", "c")]),
    ],
)
def test_graph_changed_in_the_transaction_is_refused_and_the_transaction_kept(change, seen):
    graph = build("graph_txn_" + change.split()[0])
    con = graph.model.con
    con.execute("BEGIN")
    if change.startswith("insert"):
        add_edge(graph, "c", "d")
    else:
        drop_edges_from(graph, "a")
    for ask in (outneighbours_of, lambda g: distances_from(g, "a")):
        with pytest.raises(RuntimeError) as refused:
            ask(graph)
        text = str(refused.value)
        assert "Node nodes and Edge edges" in text and "not yet committed" in text and "Commit" in text
    # The refusal kept the transaction and its write: committing makes them visible to the graph.
    con.execute("COMMIT")
    assert outneighbours_of(graph) == out_neighbours(seen)
    assert distances_from(graph, "a") == hop_distances(seen, "a")


def test_graph_unchanged_in_the_transaction_is_answered():
    graph = build("graph_txn_unchanged")
    con = graph.model.con
    con.execute("BEGIN")
    # A write to a table the graph does not read leaves the graph as committed.
    con.execute("CREATE TABLE unrelated(x INTEGER)")
    con.execute("INSERT INTO unrelated VALUES (1)")
    assert outneighbours_of(graph) == out_neighbours(EDGES)
    assert distances_from(graph, "a") == hop_distances(EDGES, "a")
    con.execute("ROLLBACK")
    assert outneighbours_of(graph) == out_neighbours(EDGES)


def test_rows_committed_by_another_connection_after_begin_are_refused():
    graph = build("graph_txn_other")
    con = graph.model.con
    con.execute("BEGIN")
    # The transaction's snapshot starts with its first statement.
    assert outneighbours_of(graph) == out_neighbours(EDGES)
    table, _, _ = source_links(graph)
    other = con.cursor()
    other.execute(f'DELETE FROM "{table}"')
    other.close()
    with pytest.raises(RuntimeError, match="committed by another connection"):
        outneighbours_of(graph)
    con.execute("ROLLBACK")
    assert outneighbours_of(graph) == []


def test_path_query_over_relationships_changed_in_the_transaction_is_refused():
    # follows 1 -> 2; knows 2 -> 3 -> 4 and 1 -> 4: from 1, one follows then knows+, ends at 3 and 4.
    model, person = _people()
    end = person.ref("e")

    def ends() -> list[int]:
        walks = model.rpq([1], person.follows >> person.knows.plus(), end=end).paths()
        return sorted(int(key) for key in model.select(end.id, walks.length).to_df().iloc[:, 0])

    model.con.execute("BEGIN")
    assert ends() == [3, 4]
    model.con.execute("INSERT INTO person (id, age) VALUES (5, 60)")
    model.define(person.knows(person.new(id=4), person.new(id=5)))
    with pytest.raises(RuntimeError, match="Path query .*not yet committed"):
        ends()
    model.con.execute("COMMIT")
    assert ends() == [3, 4, 5]


def test_path_query_start_filter_reads_the_transaction_too():
    # Ages 20, 30, 40, 50 for 1..4: starts with age >= 30 are 2, 3 and 4, reaching along knows 2 -> 3 -> 4.
    model, person = _people()

    def pairs() -> list[tuple[str, str]]:
        walks = model.rpq(
            person, person.knows.plus(), start_where=person.age >= 30, selector=rpq.Selector.REACHABLE
        ).paths()
        return sorted((str(s), str(d)) for s, d in model.select(walks.src, walks.dst).to_df().values.tolist())

    model.con.execute("BEGIN")
    assert pairs() == [("2", "3"), ("2", "4"), ("3", "4")]
    model.con.execute("UPDATE person SET age = 10 WHERE id = 2")
    with pytest.raises(RuntimeError, match="start nodes"):
        pairs()
    model.con.execute("COMMIT")
    assert pairs() == [("3", "4")]


def test_check_on_a_raw_connection_compares_what_the_transaction_sees():
    # The engine alone answers from committed data; the check is what stops that answer.
    con = raw.connect("VARCHAR")
    con.executemany("INSERT INTO item VALUES (?)", [(n,) for n in NODES])
    con.executemany("INSERT INTO link VALUES (?, ?, ?, 1.0)", [(i, s, d) for i, (s, d) in enumerate(EDGES)])
    opts = raw.options("outneighbor", ("node", "outneighbor_node"))
    call = "[14,outneighbor,n,[5,,m]" + opts + "]"
    ast = f"[9,,,[10,,,[1,id,n][1,id,m]][11,,,{call}][12,,,][13,,,[0,n,Item][0,m,Item]][15,,,]]"
    sql = f'SELECT * FROM "marlo_query_{ast}"'
    check_graph_reads(con, sql)
    assert sorted(con.execute(sql).fetchall()) == out_neighbours(EDGES)
    con.execute("BEGIN")
    con.execute("INSERT INTO link VALUES (9, 'c', 'd', 1.0)")
    with pytest.raises(RuntimeError, match="Item nodes and Link edges"):
        check_graph_reads(con, sql)
    con.execute("COMMIT")
    check_graph_reads(con, sql)
    assert sorted(con.execute(sql).fetchall()) == out_neighbours(EDGES + [("c", "d")])


def test_failed_transaction_leaves_the_error_to_the_query():
    con = raw.connect("VARCHAR")
    opts = raw.options("outneighbor", ("node", "outneighbor_node"))
    sql = 'SELECT * FROM "marlo_query_[9,,,[11,,,[14,outneighbor,n,[5,,m]' + opts + ']]]"'
    con.execute("BEGIN")
    with pytest.raises(duckdb.Error):
        con.execute("SELECT 1/0::INTEGER + 'x'")
    # Every statement of an aborted transaction fails; the check adds no error of its own.
    check_graph_reads(con, sql)
    con.execute("ROLLBACK")
