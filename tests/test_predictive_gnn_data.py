"""Graph estimator data road on a small real model: edge queries, relation frames, node identity, assembly."""
from __future__ import annotations

from types import SimpleNamespace

import numpy as np
import pytest

from tolvin_duckdb.model import Model
from tolvin_duckdb.types import Float, Integer, String
from tolvin_duckdb.reasoners.predictive import GNN, PropertyTransformer
from tolvin_duckdb.reasoners.predictive.predictive_data import (
    get_df,
    get_edges_query,
    get_gnn_pk_column,
    prepare_gnn_data,
    resolve_concept_name,
)

EDGE_COLUMNS = ["src", "src_type", "dst", "dst_type", "weight"]


def graph_of(model, node, edge, src=None, dst=None, weight=None, directed=True, weighted=False):
    # Only the fields the estimator reads from a graph.
    return SimpleNamespace(
        model=model, directed=directed, weighted=weighted, _node_concept=node, _edge_concept=edge,
        _edge_src_relationship=src if src is not None else edge.src,
        _edge_dst_relationship=dst if dst is not None else edge.dst,
        _edge_weight_relationship=weight,
    )


@pytest.fixture
def world():
    """People in cities, a default Node/Edge graph over the people's identities."""
    m = Model()
    Person = m.Concept("Person", identify_by={"id": Integer})
    City = m.Concept("City", identify_by={"code": String})
    Person.age = m.Property(f"{Person} has {Float:age}")
    Person.status = m.Property(f"{Person} has {String:status}")
    Person.lives = m.Relationship(f"{Person} lives in {City:lives}")
    Person.email = m.Relationship(f"{Person} has email {String:email}")
    Person.knows = m.Relationship(f"{Person} knows {Person:knows}")
    City.pop = m.Property(f"{City} has {Float:pop}")
    Node = m.Concept("Node", identify_by={"id": String})
    Edge = m.Concept("Edge")
    Edge.src = m.Relationship(f"{Edge} has {Node:src}")
    Edge.dst = m.Relationship(f"{Edge} has {Node:dst}")
    Edge.weight = m.Property(f"{Edge} has {Float:weight}")
    run = m.con.execute
    run("INSERT INTO person(id, age, status) VALUES (1, 30, 'a'), (2, 40, 'b'), (3, 50, NULL), (4, 60, 'a')")
    run("INSERT INTO city(code, pop) VALUES ('x', 100), ('y', 200)")
    run("INSERT INTO node VALUES ('1'), ('2'), ('3'), ('4')")
    run("INSERT INTO edge(id, weight) VALUES ('e1', 0.5), ('e2', 2.0), ('e3', 7.0)")
    run("INSERT INTO rel_edge_src_node VALUES ('e1', '1'), ('e2', '2'), ('e3', '4')")
    run("INSERT INTO rel_edge_dst_node VALUES ('e1', '2'), ('e2', '3'), ('e3', '4')")
    run("INSERT INTO rel_person_lives_city VALUES (1, 'x'), (2, 'y'), (3, 'x')")
    run("INSERT INTO rel_person_email VALUES (1, 'a@x'), (1, 'b@x')")
    run("INSERT INTO rel_person_knows_person VALUES (1, 2), (2, 3)")
    return SimpleNamespace(m=m, Person=Person, City=City, Node=Node, Edge=Edge)


def edges_of(w, **kw):
    undirected = kw.pop("undirected", False)
    frame = w.m.con.execute(get_edges_query(graph_of(w.m, w.Node, w.Edge, **kw), undirected=undirected)).df()
    return frame


def rows(frame):
    return sorted(tuple(r) for r in frame.itertuples(index=False))


def test_edge_query_directed_undirected_and_weights(world):
    directed = edges_of(world)
    assert list(directed.columns) == EDGE_COLUMNS
    assert rows(directed) == [("1", "Node", "2", "Node", 1.0), ("2", "Node", "3", "Node", 1.0), ("4", "Node", "4", "Node", 1.0)]

    # Undirected: every edge once more, endpoints swapped; the self-loop twice, identical.
    undirected = edges_of(world, undirected=True)
    assert list(undirected.columns) == EDGE_COLUMNS
    assert rows(undirected) == sorted(rows(directed) + [("2", "Node", "1", "Node", 1.0), ("3", "Node", "2", "Node", 1.0), ("4", "Node", "4", "Node", 1.0)])

    # The stored weight only when the graph is weighted.
    assert sorted(edges_of(world, weighted=True)["weight"]) == [0.5, 2.0, 7.0]
    assert set(edges_of(world, weighted=False)["weight"]) == {1.0}


def test_edge_query_over_a_user_edge_concept_with_typed_endpoints():
    m = Model()
    Person = m.Concept("Person", identify_by={"id": Integer})
    Shop = m.Concept("Shop", identify_by={"id": Integer})
    Visit = m.Concept("Visit", identify_by={"vid": Integer})
    Visit.who = m.Relationship(f"{Visit} by {Person:who}")
    Visit.where_ = m.Relationship(f"{Visit} at {Shop:where_}")
    Visit.amount = m.Property(f"{Visit} has {Float:amount}")
    m.con.execute("INSERT INTO person VALUES (1)")
    m.con.execute("INSERT INTO shop VALUES (10)")
    m.con.execute("INSERT INTO visit(vid, amount) VALUES (100, 3.5)")
    m.con.execute("INSERT INTO rel_visit_who_person VALUES (100, 1)")
    m.con.execute("INSERT INTO rel_visit_where__shop VALUES (100, 10)")
    kw = dict(src=Visit.who, dst=Visit.where_, weight=Visit.amount)
    weighted = m.con.execute(get_edges_query(graph_of(m, Person, Visit, weighted=True, **kw))).df()
    assert list(weighted.columns) == EDGE_COLUMNS
    assert rows(weighted) == [(1, "Person", 10, "Shop", 3.5)]
    plain = m.con.execute(get_edges_query(graph_of(m, Person, Visit, weighted=False, **kw))).df()
    assert rows(plain) == [(1, "Person", 10, "Shop", 1.0)]


def test_relation_frames_by_kind(world):
    w, est = world, SimpleNamespace(model=world.m)
    assert get_df(est, None).shape == (0, 0)
    assert get_df(est, w.Person).iloc[:, 0].tolist() == [1, 2, 3, 4]
    assert list(get_df(est, w.Person.ref()).columns) == ["id", "age", "status"]
    by_ref, by_prop = get_df(est, w.Person.age), get_df(est, w.Person.age.prop_obj)
    assert by_ref.values.tolist() == by_prop.values.tolist() == [[1, 30.0], [2, 40.0], [3, 50.0], [4, 60.0]]
    assert sorted(map(tuple, get_df(est, w.Person.lives).values.tolist())) == [(1, "x"), (2, "y"), (3, "x")]
    assert sorted(map(tuple, get_df(est, w.Person.knows).values.tolist())) == [(1, 2), (2, 3)]
    bridge = get_df(est, w.Person.email)
    assert list(bridge.columns) == ["source_id", "email"] and len(bridge) == 2
    query = w.m.select(w.City.ref().code)
    assert get_df(est, query).iloc[:, 0].tolist() == ["x", "y"]


def test_relation_frame_of_a_bridge_whose_value_column_holds_a_colon():
    from tolvin_duckdb.relationship import Relationship

    class BridgeOnly(Relationship):
        # Just the fields the bridge rule reads; no schema of its own.
        def __init__(self):
            self.source_concept_name = "S"

        def primitive_bridge_mapping(self, concept_name=None):
            return "JV:br:k:v:1"

    m = Model()
    m.con.execute('CREATE TABLE "br" ("k" INTEGER, "v:1" VARCHAR)')
    m.con.execute("INSERT INTO br VALUES (1, 'p')")
    m._concepts["S"] = SimpleNamespace(ref=lambda alias=None: None)
    frame = get_df(SimpleNamespace(model=m), BridgeOnly())
    assert list(frame.columns) == ["k", "v:1"] and frame.values.tolist() == [[1, "p"]]


def test_quoted_table_names_do_not_break_statements():
    m = Model()
    Odd = m.Concept("Odd", table_name='a"b', identify_by={"id": Integer})
    Odd.score = m.Property(f"{Odd} has {Float:score}")
    m.con.execute('INSERT INTO "a""b" VALUES (1, 2.0), (2, 4.0)')
    assert get_df(SimpleNamespace(model=m), Odd.ref()).values.tolist() == [[1, 2.0], [2, 4.0]]
    Node = m.Concept("Node", identify_by={"id": String})
    Edge = m.Concept("Edge")
    Edge.src = m.Relationship(f"{Edge} has {Node:src}")
    Edge.dst = m.Relationship(f"{Edge} has {Node:dst}")
    gnn = GNN(graph=graph_of(m, Node, Edge), property_transformer=PropertyTransformer(continuous=[Odd.score]))
    prepare_gnn_data(gnn)
    assert gnn.features_dict["Odd"].ravel().tolist() == [-1.0, 1.0]


def test_resolve_concept_name(world):
    w = world
    cases = [
        (None, None), (w.Person, "Person"), (w.Person.ref(), "Person"), (w.Person.age, "Person"),
        (w.Person.lives.prop_obj, "Person"), (w.m.select(w.City.ref().code), "City"), (object(), None),
    ]
    for expr, expected in cases:
        assert resolve_concept_name(expr) == expected


def test_gnn_key_column(world):
    m = world.m
    assert get_gnn_pk_column(m.Concept("Plain")) == "id"
    assert get_gnn_pk_column(world.City) == "code"
    Pair = m.Concept("Pair", identify_by={"a": Integer, "b": String})
    with pytest.raises(ValueError) as err:
        get_gnn_pk_column(Pair)
    assert str(err.value).startswith("Pair has a composite primary key (['a', 'b']) -- the GNN/predictive reasoner")
    assert str(err.value).endswith("for GNN training/prediction.")


def test_assembly_node_maps_features_and_edges(world):
    w = world
    pt = PropertyTransformer(continuous=[w.Person.age, w.City.pop], category=[w.Person.status])
    gnn = GNN(graph=graph_of(w.m, w.Node, w.Edge), property_transformer=pt)
    prepare_gnn_data(gnn)

    # "Node" is dropped in favour of the user concepts that share its identities.
    assert set(gnn.node_to_idx) == set(gnn.idx_to_node) == set(gnn.features_dict) == {"Person", "City"}
    # Integer keys as read, then their text forms.
    assert list(gnn.node_to_idx["Person"].items()) == [(1, 0), (2, 1), (3, 2), (4, 3), ("1", 0), ("2", 1), ("3", 2), ("4", 3)]
    assert gnn.idx_to_node["City"] == {0: "x", 1: "y"}
    assert gnn.id_to_concept["x"] == "City" and gnn.id_to_concept[1] == gnn.id_to_concept["1"] == "Person"
    person = gnn.features_dict["Person"]
    assert person.shape == (4, 2) and person.dtype == np.float64
    assert person[:, 1].tolist() == [0.0, 1.0, 2.0, 0.0]  # status codes: a, b, missing, a
    assert np.allclose(gnn.features_dict["City"].ravel(), [-1.0, 1.0])

    # Graph edges typed "Node" are retyped by identity; relationship edges follow in declaration order.
    assert list(gnn.edge_index_dict) == [("Person", "to", "Person"), ("Person", "lives", "City"), ("Person", "knows", "Person")]
    assert gnn.edge_index_dict[("Person", "to", "Person")] == [(0, 1), (1, 2), (3, 3)]
    assert gnn.edge_index_dict[("Person", "lives", "City")] == [(0, 0), (1, 1), (2, 0)]
    assert all(type(i) is int for pair in gnn.edge_index_dict[("Person", "knows", "Person")] for i in pair)

    # A second preparation (pretraining then fitting) lists each edge once, not twice.
    before = {k: list(v) for k, v in gnn.edge_index_dict.items()}
    prepare_gnn_data(gnn)
    assert gnn.edge_index_dict == before


def test_assembly_undirected_single_type_and_empty_concept():
    m = Model()
    Node = m.Concept("Node", identify_by={"id": String})
    Empty = m.Concept("Empty", identify_by={"id": Integer})
    Empty.v = m.Property(f"{Empty} has {Float:v}")
    Edge = m.Concept("Edge")
    Edge.src = m.Relationship(f"{Edge} has {Node:src}")
    Edge.dst = m.Relationship(f"{Edge} has {Node:dst}")
    m.con.execute("INSERT INTO node VALUES ('a'), ('b')")
    m.con.execute("INSERT INTO edge VALUES ('e1'), ('e2')")
    m.con.execute("INSERT INTO rel_edge_src_node VALUES ('e1', 'a'), ('e2', 'b')")
    m.con.execute("INSERT INTO rel_edge_dst_node VALUES ('e1', 'b'), ('e2', 'b')")
    # Training on "Node" keeps it among the node types beside the listed concept.
    pt = PropertyTransformer(continuous=[Empty.v])
    gnn = GNN(graph=graph_of(m, Node, Edge, directed=False), property_transformer=pt, train=Node)
    prepare_gnn_data(gnn)
    assert "Empty" not in gnn.node_to_idx and "Empty" not in gnn.features_dict
    assert gnn.features_dict["Node"].shape == (2, 1)
    assert sorted(gnn.edge_index_dict[("Node", "to", "Node")]) == [(0, 1), (1, 0), (1, 1), (1, 1)]


def test_assembly_fits_the_training_concept_on_training_rows(world):
    w = world
    w.m.con.execute("CREATE TABLE train_rows AS SELECT 1 AS id, 1 AS y UNION ALL SELECT 2, 0")
    train = SimpleNamespace(to_df=lambda: w.m.con.execute("SELECT * FROM train_rows").df(), concept=w.Person)
    pt = PropertyTransformer(continuous=[w.Person.age])
    gnn = GNN(graph=graph_of(w.m, w.Node, w.Edge), property_transformer=pt, train=train)
    prepare_gnn_data(gnn)
    assert pt.continuous_stats[("Person", "age")] == (35.0, 5.0)  # ages 30 and 40 only
    assert gnn.features_dict["Person"].ravel().tolist() == [-1.0, 1.0, 3.0, 5.0]

    # Identities that match no row: fitted on every row.
    w.m.con.execute("DELETE FROM train_rows; INSERT INTO train_rows VALUES (99, 1)")
    prepare_gnn_data(gnn)
    assert pt.continuous_stats[("Person", "age")][0] == 45.0


def test_failing_relationship_is_reported_and_others_still_load(world, capsys):
    w = world
    w.m.con.execute("DROP TABLE rel_person_lives_city")
    gnn = GNN(graph=graph_of(w.m, w.Node, w.Edge), property_transformer=PropertyTransformer(continuous=[w.Person.age, w.City.pop]))
    prepare_gnn_data(gnn)
    out = capsys.readouterr().out
    assert "WARNING: failed to load relationship edges for lives: " in out
    assert ("Person", "lives", "City") not in gnn.edge_index_dict
    assert gnn.edge_index_dict[("Person", "knows", "Person")] == [(0, 1), (1, 2)]


def test_composite_key_node_concept_stops_preparation(world):
    w = world
    Pair = w.m.Concept("Pair", identify_by={"a": Integer, "b": String})
    Pair.v = w.m.Property(f"{Pair} has {Float:v}")
    gnn = GNN(graph=graph_of(w.m, w.Node, w.Edge), property_transformer=PropertyTransformer(continuous=[Pair.v]))
    with pytest.raises(ValueError, match="composite primary key"):
        prepare_gnn_data(gnn)


def test_assembly_without_arrow_matches_the_arrow_road(world, monkeypatch):
    from tolvin_duckdb.reasoners.predictive import predictive_data, predictive_transformer

    w = world

    def prepared():
        pt = PropertyTransformer(continuous=[w.Person.age, w.City.pop], category=[w.Person.status])
        gnn = GNN(graph=graph_of(w.m, w.Node, w.Edge), property_transformer=pt, train=w.Person.status)
        prepare_gnn_data(gnn)
        return gnn

    with_arrow = prepared()
    monkeypatch.setattr(predictive_data, "pa", None)
    monkeypatch.setattr(predictive_transformer, "pa", None)
    without = prepared()
    assert without.node_to_idx == with_arrow.node_to_idx
    assert without.edge_index_dict == with_arrow.edge_index_dict
    for name, matrix in with_arrow.features_dict.items():
        assert np.array_equal(without.features_dict[name], matrix)
