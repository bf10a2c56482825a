"""Procedures end to end: statements write relations through their storage, within the procedure's scope."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.procedural import ProcedureContext
from tolvin_duckdb.property import ForeignKey
from tolvin_duckdb.transactions import caller_holds_transaction
from tolvin_duckdb.types import Float, Integer, String


def _graph():
    model = tolvin_duckdb.Model()
    Company = model.Concept("Company", identify_by={"code": String})
    Node = model.Concept("Node", identify_by={"id": Integer})
    Node.dist = model.Property(f"{Node} has {Integer:dist}")
    Node.parent = model.Property(f"{Node} has parent {Node:parent}")
    Node.edge = model.Relationship(f"{Node} links to {Node:dst}")
    Node.reached = model.Relationship(f"{Node} is reached")
    Node.cost = model.Relationship(f"{Node} costs to {Node:other} with {Float:cost}")
    Node.tag = model.Relationship(f"{Node} is tagged {String:tag}")
    Node.boss = model.Relationship(f"{Node} reports to {Company}", mapped_to=ForeignKey("boss_of"))
    model.con.execute("INSERT INTO node (id, dist) VALUES (1, 10), (2, 20), (3, 30), (4, 40), (5, 50)")
    model.con.execute("INSERT INTO company (code) VALUES ('X'), ('Y')")
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3), (3, 4), (1, 5)")
    return model, Node, Company


@pytest.fixture
def graph():
    return _graph()


def _rows(model, sql):
    return model.con.execute(sql).fetchall()


def _everything(Node):
    return (Node.dist, Node.parent, Node.edge, Node.reached, Node.cost, Node.tag, Node.boss)


def test_assign_replaces_the_contents_of_every_storage_shape(graph):
    model, Node, Company = graph
    s, d = Node.ref(), Node.ref()
    with model.procedure(*_everything(Node)) as p:
        # Self-referential: the source is read before the column is cleared.
        p.assign(s.dist(s.dist + 1), s.id <= 2)
        p.assign(d.parent(s), s.edge(d))
        p.assign(s.reached(True), s.edge(d), d.id == 5)
        p.assign(s.cost(d, s.id * 10.0 + d.id), s.edge(d), s.id >= 2)
        p.assign(s.tag("hub"), s.edge(d), d.id == 5)
        p.assign(s.edge(d), s.id == 4, d.id == 1)
        p.assign(s.boss(Company), s.id == 3, Company.code == "Y")
    assert _rows(model, "SELECT id, dist, parent_id, reached FROM node ORDER BY id") == [
        (1, 11, None, True),
        (2, 21, 1, False),
        (3, None, 2, False),
        (4, None, 3, False),
        (5, None, 1, False),
    ]
    assert _rows(model, "SELECT * FROM rel_node_cost_node ORDER BY ALL") == [(2, 3, 23.0), (3, 4, 34.0)]
    assert _rows(model, "SELECT * FROM rel_node_tag") == [(1, "hub")]
    assert _rows(model, "SELECT * FROM rel_node_edge_node") == [(4, 1)]
    # The foreign key lives on the target's table: the company row holds the node's key.
    assert _rows(model, "SELECT code, boss_of FROM company ORDER BY code") == [("X", None), ("Y", 3)]


def test_upsert_merges_and_keeps_rows_the_source_does_not_name(graph):
    model, Node, _ = graph
    s, d = Node.ref(), Node.ref()
    model.con.execute("INSERT INTO rel_node_cost_node VALUES (1, 2, 1.0), (2, 3, 2.0)")
    with model.procedure(Node.dist, Node.edge, Node.cost, Node.tag) as p:
        p.with_arity(99).upsert(s.dist(0), s.id == 3)
        p.with_arity(0).upsert(s.edge(d), s.id == 1, d.id <= 2)
        p.with_arity(2).upsert(s.cost(d, 5.0), s.edge(d), d.id == 2)
        p.with_arity(0).upsert(s.tag("a"), s.id == 1)
        p.with_arity(0).upsert(s.tag("a"), s.id <= 2)
    assert _rows(model, "SELECT id, dist FROM node ORDER BY id") == [
        (1, 10), (2, 20), (3, 0), (4, 40), (5, 50)
    ]
    assert _rows(model, "SELECT * FROM rel_node_edge_node ORDER BY ALL") == [
        (1, 1), (1, 2), (1, 5), (2, 3), (3, 4)
    ]
    assert _rows(model, "SELECT * FROM rel_node_cost_node ORDER BY ALL") == [(1, 2, 5.0), (2, 3, 2.0)]
    assert _rows(model, "SELECT * FROM rel_node_tag ORDER BY ALL") == [(1, "a"), (2, "a")]


def test_empty_clears_each_storage_shape(graph):
    model, Node, _ = graph
    model.con.execute("UPDATE node SET reached = TRUE, parent_id = 1")
    with model.procedure(Node.dist, Node.parent, Node.reached, Node.edge) as p:
        for reference in (Node.dist, Node.parent, Node.reached, Node.edge):
            p.empty(reference.prop_obj)
    assert set(_rows(model, "SELECT dist, parent_id, reached FROM node")) == {(None, None, False)}
    assert _rows(model, "SELECT count(*) FROM rel_node_edge_node") == [(0,)]


def test_writes_outside_the_scope_are_refused_before_anything_runs(graph):
    model, Node, _ = graph
    message = (
        "Relation 'dist' is neither a procedure output (pass it as a model.procedure(...) argument) "
        "nor declared inside the procedure body -- a procedure can't mutate a global relation it "
        "wasn't given (mirrors CRV tarvik's 'Global rule found in body')."
    )
    s = Node.ref()
    with model.procedure(Node.edge) as p:
        for write in (
            lambda: p.assign(s.dist(0)),
            lambda: p.with_arity(1).upsert(s.dist(0)),
            lambda: p.empty(Node.dist.prop_obj),
        ):
            with pytest.raises(ValueError) as info:
                write()
            assert str(info.value) == message
        with p.loop():
            with pytest.raises(ValueError):
                p.assign(s.dist(0))
            p.break_if()
    assert _rows(model, "SELECT sum(dist) FROM node") == [(150,)]


def test_an_output_is_one_relation_whichever_reference_names_it(graph):
    model, Node, _ = graph
    with model.procedure(Node.dist) as p:
        fresh = Node.ref()
        p.assign(fresh.dist(7), fresh.id == 1)
        p.empty(Node.dist.prop_obj)
        other = Node.ref()
        p.assign(other.dist(8), other.id == 2)
    assert _rows(model, "SELECT id, dist FROM node WHERE dist IS NOT NULL") == [(2, 8)]


def test_concept_less_properties_live_on_one_hidden_row(graph):
    model, Node, _ = graph
    with model.procedure() as p:
        total = model.Property(f"{Integer:total}")
        assert type(total).__name__ == "PropertyReference"
        assert total.concept_ref._concept_name == "_ProcSingleton"
        p.assign(total(Node.id * 0 + 3), Node.id == 1)
        p.assign(total(total + 1))
    singleton = model._proc_singleton
    assert _rows(model, 'SELECT id, total FROM "_procsingleton"') == [(0, 4)]

    with model.procedure() as p:
        count = model.Property(f"{Integer:count}")
        # A relation on a concept keeps its text and is returned as the property itself.
        score = model.Property(f"{Node} has {Integer:score}")
        assert type(score).__name__ == "Property"
        p.assign(count(5))
        p.assign(Node.score(Node.id), Node.id == 2)
        # `empty` needs the declaration itself, not a reference to it.
        with pytest.raises(ValueError, match="^Unsupported relation type for procedural DML: PropertyReference$"):
            p.empty(count)
        p.empty(count.prop_obj)
    assert model._proc_singleton is singleton
    assert _rows(model, 'SELECT id, total, count FROM "_procsingleton"') == [(0, 4, None)]
    assert _rows(model, "SELECT id, score FROM node WHERE score IS NOT NULL") == [(2, 2)]


def test_declaration_operations_are_restored_and_nested_blocks_both_record(graph):
    model, Node, _ = graph
    before = (model.Concept, model.Property, model.Relationship)
    with pytest.raises(RuntimeError, match="boom"):
        with model.procedure() as p:
            assert model.Property == p._wrap_property
            raise RuntimeError("boom")
    assert (model.Concept, model.Property, model.Relationship) == before
    assert "Property" not in vars(model)

    with model.procedure() as outer:
        with model.procedure() as inner:
            Place = model.Concept("Place", identify_by={"id": Integer})
            Node.near = model.Relationship(f"{Node} is near {Place}")
            level = model.Property(f"{Integer:level}")
        assert model.Property == outer._wrap_property
        outer.assign(level(2))
    for proc in (outer, inner):
        for declared in (Place, Node.near.prop_obj, level.prop_obj):
            assert id(declared) in proc._local_ids
    assert (model.Concept, model.Property, model.Relationship) == before
    assert _rows(model, 'SELECT level FROM "_procsingleton"') == [(2,)]


def test_raw_sql_runs_unchecked_and_every_list_marks_datalog_dirty(graph):
    model, Node, _ = graph
    with model.procedure() as p:
        model.datalog_dirty = False
        p.raw_sql("CREATE TEMP TABLE triple AS SELECT 1 AS a, 2 AS b, 3 AS c")
        assert model.datalog_dirty is True
        model.datalog_dirty = False
        p.raw_sql(["INSERT INTO triple VALUES (4, 5, 6)", "UPDATE node SET dist = 0 WHERE id = 1"])
        assert model.datalog_dirty is True
        with pytest.raises(TypeError):
            p.raw_sql(42)
    assert _rows(model, "SELECT * FROM triple ORDER BY a") == [(1, 2, 3), (4, 5, 6)]
    assert _rows(model, "SELECT dist FROM node WHERE id = 1") == [(0,)]


def test_a_failing_statement_list_leaves_the_relation_as_it_was(graph):
    model, Node, _ = graph
    model.con.execute("INSERT INTO rel_node_cost_node VALUES (1, 2, 1.0), (2, 3, 2.0)")
    s, d = Node.ref(), Node.ref()
    with model.procedure(Node.cost) as p:
        # A cost that is no number: the source holds it as text, and the fill fails after the clear.
        with pytest.raises(Exception, match="(?i)convert"):
            p.assign(s.cost(d, "x"), s.id == 1, d.id == 2)
        p.raw_sql("SELECT 1")  # the connection is usable afterwards
    assert _rows(model, "SELECT * FROM rel_node_cost_node ORDER BY ALL") == [(1, 2, 1.0), (2, 3, 2.0)]


def test_statements_join_a_transaction_the_caller_holds(graph):
    model, Node, _ = graph
    model.con.execute("BEGIN TRANSACTION")
    with model.procedure(Node.dist) as p:
        p.assign(Node.dist(1))
    model.con.execute("ROLLBACK")
    assert _rows(model, "SELECT sum(dist) FROM node") == [(150,)]


def test_context_is_built_by_the_model():
    model, Node, _ = _graph()
    proc = model.procedure(Node.dist, Node.edge.prop_obj)
    assert isinstance(proc, ProcedureContext)
    assert len(proc.outputs) == 2 and proc.outputs[0] is Node.dist
    assert proc._output_ids == {id(Node.dist.prop_obj), id(Node.edge.prop_obj)}
    assert proc._active_loop is None and proc._local_ids == set()


def test_settling_runs_before_the_transaction_and_never_inside_it(graph, monkeypatch):
    model, Node, _ = graph
    held_back = []
    settle = model.flush_and_evaluate

    def spy(*args, **kwargs):
        held_back.append(
            (getattr(model, "_deferring_evaluation", False), caller_holds_transaction(model.con._con))
        )
        return settle(*args, **kwargs)

    monkeypatch.setattr(model, "flush_and_evaluate", spy)
    with model.procedure(Node.dist) as p:
        p.assign(Node.dist(1))
    # Compiling the source, the transaction probe and BEGIN settle as usual, outside the transaction; the four
    # statements of the list (source, its check, clear, fill) and the COMMIT, inside it, never settle.
    assert held_back[-3:] == [(False, False)] * 3
    assert all(not inside for deferring, inside in held_back if not deferring)
    assert getattr(model, "_deferring_evaluation", False) is False


@pytest.mark.parametrize("statement", ["assign", "upsert", "assign in a loop"])
def test_a_source_giving_one_entity_two_values_of_a_single_valued_relation_is_refused(graph, statement):
    # Node 1 links to 2 and 5: "the dist of a node it links to" has two values for node 1.
    model, Node, _ = graph
    dst = Node.ref()
    before = _rows(model, "SELECT id, dist FROM node ORDER BY id")
    with pytest.raises(Exception, match=r"row with key 1 more than one value of 'dist'"):
        with model.procedure(Node.dist) as p:
            if statement == "assign":
                p.assign(Node.dist(dst.dist), Node.edge(dst))
            elif statement == "upsert":
                p.with_arity(1).upsert(Node.dist(dst.dist), Node.edge(dst))
            else:
                with p.loop():
                    p.assign(Node.dist(dst.dist), Node.edge(dst))
                    p.break_if(Node.dist > 0)
    assert _rows(model, "SELECT id, dist FROM node ORDER BY id") == before


def test_a_source_repeating_one_value_for_an_entity_writes_it(graph):
    model, Node, _ = graph
    model.con.execute("UPDATE node SET dist = 7 WHERE id IN (2, 5)")
    dst = Node.ref()
    with model.procedure(Node.dist) as p:
        p.assign(Node.dist(dst.dist + 1), Node.edge(dst))
    assert _rows(model, "SELECT id, dist FROM node ORDER BY id") == [(1, 8), (2, 31), (3, 41), (4, None), (5, None)]


def test_assign_of_a_relationship_reached_by_two_paths_holds_each_pair_once(graph):
    # 1 -> 2 -> 3 and 1 -> 5 -> 3 would both give (1, 3): a relationship holds the pair once.
    model, Node, _ = graph
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (5, 3)")
    a, b, c = Node.ref(), Node.ref(), Node.ref()
    with model.procedure(Node.edge) as p:
        p.assign(Node.edge(a, c), a.edge(b), b.edge(c))
    pairs = {(1, 2), (2, 3), (3, 4), (1, 5), (5, 3)}
    expected = sorted({(x, z) for x, y in pairs for y2, z in pairs if y == y2})
    assert sorted(_rows(model, "SELECT * FROM rel_node_edge_node")) == expected


def test_a_source_row_without_a_value_writes_nothing_as_a_rule_would(graph):
    # Node 3 links to 4, which has no dist: "the dist of the node it links to" gives 3 no value.
    # A rule with the same consequence records no fact for 3; an upsert must not wipe 3's dist nor
    # store a weight-less pair, and a value bridge must not be handed a missing value. (The first
    # statement gives node 2 the dist 30, which the next two read.)
    model, Node, _ = graph
    model.con.execute("UPDATE node SET dist = NULL WHERE id = 4")
    model.con.execute("INSERT INTO rel_node_cost_node VALUES (3, 4, 9.0)")
    s, d = Node.ref(), Node.ref()
    with model.procedure(Node.dist, Node.cost, Node.tag) as p:
        p.with_arity(1).upsert(s.dist(d.dist), s.edge(d), s.id >= 2)
        p.with_arity(2).upsert(s.cost(d, d.dist * 1.0), s.edge(d))
        p.with_arity(0).upsert(s.tag(d.dist * 0 + 1), s.edge(d))
    assert _rows(model, "SELECT id, dist FROM node ORDER BY id") == [(1, 10), (2, 30), (3, 30), (4, None), (5, 50)]
    assert _rows(model, "SELECT * FROM rel_node_cost_node ORDER BY ALL") == [
        (1, 2, 30.0), (1, 5, 50.0), (2, 3, 30.0), (3, 4, 9.0)
    ]
    assert _rows(model, "SELECT * FROM rel_node_tag ORDER BY ALL") == [(1, "1"), (2, "1")]


def test_a_foreign_key_relationship_from_a_concept_to_itself_reads_back_as_written():
    # Between two concepts the key column sits on the target's row; from a concept to itself it
    # sits on the source's row, holding the target's key, as the schema and queries read it.
    model = tolvin_duckdb.Model()
    Company = model.Concept("Company", identify_by={"code": String})
    Node = model.Concept("Node", identify_by={"id": Integer})
    Node.boss = model.Relationship(f"{Node} reports to {Company}", mapped_to=ForeignKey("boss_of"))
    Node.nxt = model.Relationship(f"{Node} precedes {Node:later}", mapped_to=ForeignKey("nx"))
    model.con.execute("INSERT INTO node (id) VALUES (1), (2), (3)")
    model.con.execute("INSERT INTO company (code) VALUES ('X'), ('Y')")
    a, b, c = Node.ref(), Node.ref(), Company.ref()
    with model.procedure(Node.boss, Node.nxt) as p:
        p.assign(a.nxt(b), b.id == a.id + 1)
        p.assign(a.boss(c), a.id == 3, c.code == "Y")
    assert _rows(model, "SELECT id, nx FROM node ORDER BY id") == [(1, 2), (2, 3), (3, None)]
    assert sorted(model.where(a.nxt(b)).select(a.id, b.id).to_df().itertuples(index=False, name=None)) == [
        (1, 2), (2, 3)
    ]
    assert list(model.where(a.boss(c)).select(a.id, c.code).to_df().itertuples(index=False, name=None)) == [
        (3, "Y")
    ]


@pytest.mark.parametrize("statement", ["assign", "upsert of a stored pair", "upsert of a new pair"])
def test_a_source_giving_one_pair_two_weights_is_refused(graph, statement):
    # Node 1 links to 2 and 5 (dists 20 and 50): "the dist of a node 1 links to" is two weights for one pair.
    model, Node, _ = graph
    model.con.execute("INSERT INTO rel_node_cost_node VALUES (1, 3, 1.0), (2, 3, 2.0)")
    s, d, via = Node.ref(), Node.ref(), Node.ref()
    target = 4 if statement == "upsert of a new pair" else 3
    before = _rows(model, "SELECT * FROM rel_node_cost_node ORDER BY ALL")
    with pytest.raises(Exception, match=r"pair with keys 1, " + str(target) + " more than one value of 'cost'"):
        with model.procedure(Node.cost) as p:
            cons = s.cost(d, via.dist * 1.0)
            filters = (s.edge(via), s.id == 1, d.id == target)
            if statement == "assign":
                p.assign(cons, *filters)
            else:
                p.with_arity(2).upsert(cons, *filters)
    assert _rows(model, "SELECT * FROM rel_node_cost_node ORDER BY ALL") == before
