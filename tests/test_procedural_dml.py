"""Where a relation physically lives, how statement consequences read, and the SQL written for them.

The storage shapes are checked on a real model for the shapes the schema builds,
and on small stand-ins for shapes that need unusual declarations.
"""
from __future__ import annotations

from types import SimpleNamespace

import pytest

import tolvin_duckdb
from tolvin_duckdb.compiler import procedural_dml
from tolvin_duckdb.compiler.procedural_dml import (
    build_assign_sql,
    build_empty_sql,
    build_source_select,
    build_upsert_sql,
    extract_consequence,
    resolve_relation_physical,
)
from tolvin_duckdb.expression import PropertyReference, PropertyReferenceCall, RelationshipCall
from tolvin_duckdb.property import ForeignKey, Property
from tolvin_duckdb.relationship import Relationship
from tolvin_duckdb.relationship_bridges import JoinTable
from tolvin_duckdb.types import Boolean, Float, Integer, String


@pytest.fixture(scope="module")
def graph():
    model = tolvin_duckdb.Model()
    Company = model.Concept("Company", identify_by={"code": String})
    Node = model.Concept("Node", identify_by={"id": Integer})
    Node.dist = model.Property(f"{Node} has {Integer:dist}")
    Node.parent = model.Property(f"{Node} has parent {Node:parent}")
    Node.edge = model.Relationship(f"{Node} links to {Node:dst}")
    Node.reached = model.Relationship(f"{Node} is reached")
    Node.cost = model.Relationship(f"{Node} costs to {Node:other} with {Float:cost}")
    Node.tag = model.Relationship(f"{Node} is tagged {String:tag}")
    Node.rates = model.Property(
        f"{Node} rates {Node:other} with {Float:score}", mapped_to=JoinTable("rating", "src", "dst")
    )
    Node.boss = model.Relationship(f"{Node} reports to {Company}", mapped_to=ForeignKey("boss_of"))
    return model, Node, Company


def test_declared_relations_resolve_to_their_storage(graph):
    model, Node, _ = graph
    cases = {
        Node.dist: {"kind": "scalar_column", "table": "node", "pk_col": "id", "value_col": "dist"},
        Node.parent: {"kind": "fk_column", "table": "node", "pk_col": "id", "value_col": "parent_id"},
        Node.edge: {
            "kind": "join_table", "table": "rel_node_edge_node",
            "src_col": "source_id", "tgt_col": "target_id",
        },
        Node.reached: {
            "kind": "flag_column", "table": "node", "pk_col": "id", "value_col": "reached",
            "is_boolean": True,
        },
        Node.cost: {
            "kind": "weighted_join_table", "table": "rel_node_cost_node",
            "src_col": "source_id", "tgt_col": "target_id", "value_col": "cost",
        },
        # A value bridge is JoinTable-mapped too: the value-bridge test wins.
        Node.tag: {"kind": "value_join_table", "table": "rel_node_tag", "src_col": "source_id", "tgt_col": "tag"},
        Node.rates: {
            "kind": "weighted_join_table", "table": "rating", "src_col": "src", "tgt_col": "dst",
            "value_col": "score",
        },
        # fk_on_source is false: the column lives on the target concept's table.
        Node.boss: {"kind": "fk_column", "table": "company", "pk_col": "code", "value_col": "boss_of"},
    }
    for reference, expected in cases.items():
        assert resolve_relation_physical(reference.prop_obj, model) == expected, reference


class _Concept:
    def __init__(self, table):
        self.table_name = table
        self.properties = {}

    def get_identity_scheme(self):
        return ["key"]


def _stub(cls, **attrs):
    obj = cls.__new__(cls)
    for name, value in attrs.items():
        setattr(obj, name, value)
    return obj


_MODEL = SimpleNamespace(_concepts={"Src": _Concept("src_tbl"), "Tgt": _Concept("tgt_tbl")})


def _relationship(**attrs):
    base = dict(
        name="Knows", mapped_to=None, source_concept_name="Src", target_concept_name="Tgt",
        is_concept_to_concept=True, value_type=None, column_name=None,
    )
    base.update(attrs)
    return _stub(Relationship, **base)


def _property(**attrs):
    base = dict(
        name="p", mapped_to=None, source_concept_name="Src", target_concept_name=None,
        is_concept_to_concept=False, target_type=None, column_name=None,
    )
    base.update(attrs)
    return _stub(Property, **base)


@pytest.mark.parametrize(
    "relation, expected",
    [
        (
            _relationship(),
            {"kind": "join_table", "table": "rel_src_Knows_tgt", "src_col": "source_id", "tgt_col": "target_id"},
        ),
        (
            _relationship(mapped_to=ForeignKey("fk"), fk_on_source=True),
            {"kind": "fk_column", "table": "src_tbl", "pk_col": "key", "value_col": "fk"},
        ),
        (
            _relationship(mapped_to=ForeignKey("fk")),
            {"kind": "fk_column", "table": "tgt_tbl", "pk_col": "key", "value_col": "fk"},
        ),
        (
            _relationship(is_concept_to_concept=True, value_type="Float", value_column_name=None,
                          mapped_to=JoinTable("w", "a", "b")),
            {"kind": "weighted_join_table", "table": "w", "src_col": "a", "tgt_col": "b", "value_col": "value"},
        ),
        # The missing-target test comes before the ForeignKey test.
        (
            _relationship(target_concept_name=None, is_concept_to_concept=False, mapped_to=ForeignKey("x"),
                          target_type=Boolean, column_name="flag"),
            {"kind": "flag_column", "table": "src_tbl", "pk_col": "key", "value_col": "flag", "is_boolean": True},
        ),
        (
            _relationship(target_concept_name=None, is_concept_to_concept=False, target_type=Integer),
            {"kind": "flag_column", "table": "src_tbl", "pk_col": "key", "value_col": "Knows", "is_boolean": False},
        ),
        (
            _relationship(target_concept_name=None, is_concept_to_concept=False),
            {"kind": "flag_column", "table": "src_tbl", "pk_col": "key", "value_col": "Knows", "is_boolean": False},
        ),
        (
            _property(is_concept_to_concept=True, target_type="Float", mapped_to=JoinTable("w", "a", "b")),
            {"kind": "weighted_join_table", "table": "w", "src_col": "a", "tgt_col": "b", "value_col": "p"},
        ),
        (
            _property(is_concept_to_concept=True, concepts_and_roles=[("Src", None), ("Tgt", None)],
                      column_name="tgt_id"),
            {"kind": "fk_column", "table": "src_tbl", "pk_col": "key", "value_col": "tgt_id"},
        ),
    ],
)
def test_storage_shapes_of_unusual_declarations(relation, expected):
    assert resolve_relation_physical(relation, _MODEL) == expected


@pytest.mark.parametrize(
    "relation, message",
    [
        (
            _relationship(value_type="Float", mapped_to=ForeignKey("x")),
            "Weighted-binary relationship 'Knows' must be JoinTable-mapped for procedural DML",
        ),
        (_relationship(value_type="Float"), "Weighted-binary relationship 'Knows' must be JoinTable-mapped"),
        (
            _property(is_concept_to_concept=True, target_type="Float"),
            "Weighted-binary property 'p' must be JoinTable-mapped",
        ),
        (
            _property(concepts_and_roles=[("Src", None), ("Tgt", None), ("Tgt", None)]),
            "Ternary (edge-table) Property 'p' is not yet supported by the procedural tarvik DSL.",
        ),
        (
            PropertyReference(None, "p", _property()),
            "Unsupported relation type for procedural DML: PropertyReference",
        ),
    ],
)
def test_unsupported_relations_are_refused(relation, message):
    with pytest.raises(ValueError) as info:
        resolve_relation_physical(relation, _MODEL)
    assert str(info.value).startswith(message)


def _same(x, y):
    # Variables by identity (their == builds a filter node), plain values by value.
    return x is y if hasattr(x, "__dict__") else x == y


def test_consequences_normalise_to_relation_subject_and_value(graph):
    _, Node, Company = graph
    a, b = Node.ref(), Node.ref()
    # Expression nodes overload ==, so every part is compared by identity.
    cases = [
        (a.dist(a.dist + 1), Node.dist, a, None),
        (a.edge(b), Node.edge, a, (b,)),
        (a.cost(b, 2.5), Node.cost, a, (b, 2.5)),
        (a.rates(b, 1.0), Node.rates, a, (b, 1.0)),
        (RelationshipCall(Node.edge.prop_obj, (a, b)), Node.edge, a, (b,)),
    ]
    for cons, reference, subject, parts in cases:
        relation, source, value = extract_consequence(cons)
        assert relation is reference.prop_obj and source is a
        if parts is not None:
            parts_seen = value if isinstance(value, tuple) else (value,)
            assert len(parts_seen) == len(parts)
            assert all(_same(x, y) for x, y in zip(parts_seen, parts))
    # A two-item tuple on a relation that is not weighted-binary stays whole.
    _, _, value = extract_consequence(PropertyReferenceCall(a.dist, (1, 2)))
    assert value == (1, 2)


@pytest.mark.parametrize(
    "build, message",
    [
        (
            lambda Node: PropertyReferenceCall(Node.dist.prop_obj, 1),
            "Bare (concept-less) Property calls must be declared inside a `with model.procedure(...) as p:`",
        ),
        (lambda Node: RelationshipCall(Node.reached.prop_obj, (Node,)), "Unsupported arity 1 for relationship consequence 'reached'"),
        (lambda Node: RelationshipCall(Node.edge.prop_obj, (Node, Node, 1)), "Unsupported arity 3 for relationship consequence 'edge'"),
        (lambda Node: Node.dist == 1, "Unsupported consequence type for procedural DML: Expression"),
    ],
)
def test_unsupported_consequences_are_refused(graph, build, message):
    _, Node, _ = graph
    with pytest.raises(ValueError) as info:
        extract_consequence(build(Node))
    assert str(info.value).startswith(message)


def test_source_select_names_fresh_tables_from_one_process_counter(graph):
    model, Node, _ = graph
    other = tolvin_duckdb.Model()
    Item = other.Concept("Item", identify_by={"id": Integer})
    Item.size = other.Property(f"{Item} has {Integer:size}")
    a, b = Node.ref(), Node.ref()
    first = build_source_select(model, (), a.dist(1))
    second = build_source_select(other, [Item.size > 1], Item.size(Item.size + 1))
    third = build_source_select(model, iter([a.edge(b)]), a.parent(b))
    numbers = [int(result[3].rsplit("_", 1)[1]) for result in (first, second, third)]
    assert numbers == [numbers[0], numbers[0] + 1, numbers[0] + 2]
    relation, phys, create, tmp = first
    assert relation is Node.dist.prop_obj and phys["kind"] == "scalar_column"
    assert tmp.startswith("__tarvik_src_")
    assert create.startswith('CREATE OR REPLACE TEMP TABLE "' + tmp + '" AS ') and create.endswith(";")
    # The compiled source runs on its own and projects the positional columns.
    other.con.execute(second[2])
    assert [c[0] for c in other.con.execute('DESCRIBE "' + second[3] + '"').fetchall()] == ["c0", "c1"]


_COLUMN = {"kind": "scalar_column", "table": 'ta"b', "pk_col": 'k"ey', "value_col": 'v"al'}
_FLAG = {"kind": "flag_column", "table": "t", "pk_col": "id", "value_col": "f", "is_boolean": True}
_BRIDGE = {"kind": "join_table", "table": 'br"idge', "src_col": "s", "tgt_col": 't"gt'}
_WEIGHTED = {"kind": "weighted_join_table", "table": "w", "src_col": "s", "tgt_col": "t", "value_col": "v"}


def test_statement_texts_quote_every_name():
    assert build_empty_sql(_COLUMN) == ['UPDATE "ta""b" SET "v""al" = NULL;']
    assert build_empty_sql(_FLAG) == ['UPDATE "t" SET "f" = FALSE;']
    assert build_empty_sql({**_FLAG, "is_boolean": False}) == ['UPDATE "t" SET "f" = NULL;']
    assert build_empty_sql({"kind": "fk_column", "table": "t", "pk_col": "id", "value_col": "f"}) == [
        'UPDATE "t" SET "f" = NULL;'
    ]
    assert build_empty_sql(_BRIDGE) == ['DELETE FROM "br""idge";']
    assert build_assign_sql(_COLUMN, "CREATE;", 'tm"p') == [
        "CREATE;",
        'UPDATE "ta""b" SET "v""al" = NULL;',
        'UPDATE "ta""b" SET "v""al" = __src.c1 FROM "tm""p" AS __src WHERE "ta""b"."k""ey" = __src.c0;',
    ]
    assert build_assign_sql(_BRIDGE, "CREATE;", "tmp")[1:] == [
        'DELETE FROM "br""idge";',
        'INSERT INTO "br""idge" ("s", "t""gt") SELECT DISTINCT c0, c1 FROM "tmp";',
    ]
    assert build_assign_sql(_WEIGHTED, "CREATE;", "tmp")[2] == (
        'INSERT INTO "w" ("s", "t", "v") SELECT DISTINCT c0, c1, c2 FROM "tmp";'
    )
    # A column relation is keyed by its entity: any arity, no clear statement.
    assert build_upsert_sql(_COLUMN, "CREATE;", "tmp", 7, None) == [
        "CREATE;",
        'UPDATE "ta""b" SET "v""al" = __src.c1 FROM "tmp" AS __src WHERE "ta""b"."k""ey" = __src.c0;',
    ]


def _constraints(*column_lists):
    rows = [("PRIMARY KEY", list(columns)) for columns in column_lists]
    con = SimpleNamespace(execute=lambda sql, params: SimpleNamespace(fetchall=lambda: rows))
    return SimpleNamespace(con=con)


def test_upsert_merges_on_a_declared_key_in_column_order():
    assert build_upsert_sql(_WEIGHTED, "CREATE;", "tmp", 2, _constraints(["s", "t"]))[1] == (
        'INSERT INTO "w" ("s", "t", "v") SELECT DISTINCT c0, c1, c2 FROM "tmp" ON CONFLICT ("s", "t") '
        'DO UPDATE SET "v" = EXCLUDED."v" WHERE "v" IS DISTINCT FROM EXCLUDED."v";'
    )
    assert build_upsert_sql(_BRIDGE, "CREATE;", "tmp", 0, _constraints(["s", 't"gt']))[1] == (
        'INSERT INTO "br""idge" ("s", "t""gt") SELECT c0, c1 FROM "tmp" ON CONFLICT ("s", "t""gt") DO NOTHING;'
    )
    with pytest.raises(ValueError) as info:
        build_upsert_sql(_WEIGHTED, "CREATE;", "tmp", 2, _constraints(["t", "s"]))
    assert str(info.value) == (
        "upsert(with_arity=2) on 'w' requires a UNIQUE/PRIMARY KEY constraint on exactly the columns "
        "['s', 't']; none was found. Declare that constraint on the relation's backing table before "
        "upserting into it."
    )
    with pytest.raises(ValueError, match=r"^upsert\(with_arity=2\) on 'br\"idge'"):
        build_upsert_sql(_BRIDGE, "CREATE;", "tmp", 0, _constraints())


def test_upsert_arity_must_suit_the_relation():
    with pytest.raises(ValueError) as info:
        build_upsert_sql(_WEIGHTED, "CREATE;", "tmp", 0, _constraints(["s", "t"]))
    assert str(info.value) == (
        "upsert on a weighted-binary relation ('w') must use with_arity(2) (keyed on its (src, tgt) "
        "pair) -- got arity 0."
    )
    with pytest.raises(NotImplementedError, match=r"^Keyed \(arity>0\) upsert on a plain"):
        build_upsert_sql(_BRIDGE, "CREATE;", "tmp", 1, _constraints(["s", 't"gt']))


def test_conflict_key_check_binds_the_table_name(graph):
    model, _, _ = graph
    procedural_dml._validate_conflict_key(model, "rating", ["src", "dst"])
    with pytest.raises(ValueError, match="none was found"):
        procedural_dml._validate_conflict_key(model, "rating' OR '1'='1", ["src", "dst"])
