"""Path traversals: stub concepts and reused variable names, patterns, accessors and their AST text."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb import path as path_module
from tolvin_duckdb import rpq
from tolvin_duckdb.compiler.ast_serializer import serialize_node
from tolvin_duckdb.compiler.ast_serializer_query import serialize_query
from tolvin_duckdb.compiler.catalog_sync import sync_catalog_to_cpp
from tolvin_duckdb.compiler.traversal_canon import canonicalize_traversal_vars
from tolvin_duckdb.expression import PropertyReference
from tolvin_duckdb.path import (
    PathNodeConceptReference,
    PathPattern,
    PathRelationshipFieldsField,
    PathRelationshipFieldsFieldIndex,
    PathRelationshipFieldsIndex,
    PathTraversal,
    PathTraversalNodeAt,
    PathTraversalNodeIndex,
    RepeatPattern,
    _PATH_STUB_PROPS,
    _RPQ_STUB_PROPS,
    _claim_traversal_var,
    _traversal_stub,
)
from tolvin_duckdb.types import String

K2_SPEC = "[16,connected_to,1,[5,,4][5,,Item][5,,Item][5,,u][5,,b]]"


@pytest.fixture
def items():
    model = tolvin_duckdb.Model()
    Item = model.Concept("Item", identify_by={"id": String})
    Item.connected_to = model.Relationship(f"{Item} connected to {Item}")
    SKU = model.Concept("SKU", identify_by={"code": String})
    Part = model.Concept("Part", identify_by={"code": String})
    return model, Item, SKU, Part


def _traversal(model, Item, lo=1, hi=4):
    u, b = Item.ref("u"), Item.ref("b")
    return model.path(u, Item.connected_to.repeat(lo, hi), b).all_paths(), u, b


# -- stub concepts and names ----------------------------------------------------------------------


def test_stub_concept_layout(items):
    model, Item, _, _ = items
    tables_before = set(r[0] for r in model.con.execute("SELECT table_name FROM duckdb_tables()").fetchall())
    name, stub = _claim_traversal_var(model, "path_var", _PATH_STUB_PROPS)
    assert name == "path_var_q0" and model._concepts["path_var_q0_tbl"] is stub
    assert stub.table_name == "path_var_q0_tbl" and stub._synced is False
    assert list(stub.identify_by) == ["path_id"] and stub.identify_by.concept is stub
    assert stub._traversal_stub_props == _PATH_STUB_PROPS
    assert list(stub.properties) == [p for p, _ in _PATH_STUB_PROPS]
    for prop_name, column in _PATH_STUB_PROPS:
        prop = stub.properties[prop_name]
        assert (prop.name, prop.column_name) == (prop_name, column)
        assert prop.fstring == "{Concept:path_var_q0_tbl} has " + prop_name
    rpq_stub = _traversal_stub(model, "rpq_var_q0", _RPQ_STUB_PROPS)
    assert [(p, rpq_stub.properties[p].column_name) for p, _ in _RPQ_STUB_PROPS] == list(_RPQ_STUB_PROPS)
    # A stub has no table and adds no column anywhere.
    tables_after = set(r[0] for r in model.con.execute("SELECT table_name FROM duckdb_tables()").fetchall())
    assert tables_after == tables_before


def test_claims_count_per_prefix_and_skip_foreign_names(items):
    model, Item, _, _ = items
    # A user concept spelled like the first stub is never adopted, nor touched.
    user = model.Concept("path_var_q0_tbl")
    first, _, _ = _traversal(model, Item)
    second, _, _ = _traversal(model, Item)
    assert (first._var_name, second._var_name) == ("path_var_q1", "path_var_q2")
    assert model._concepts["path_var_q0_tbl"] is user and not hasattr(user, "_traversal_stub_props")
    result = model.rpq("a", Item.connected_to).paths()
    assert result._var_name == "rpq_var_q0"
    assert model._traversal_var_gen == {"path_var": 3, "rpq_var": 1}


def test_stub_layouts_are_not_interchangeable(items):
    model, _, _, _ = items
    path_stub = _traversal_stub(model, "x_q0", _PATH_STUB_PROPS)
    assert _traversal_stub(model, "x_q0", _PATH_STUB_PROPS) is path_stub
    assert _traversal_stub(model, "x_q0", _RPQ_STUB_PROPS) is None
    rpq_stub = _traversal_stub(model, "y_q0", _RPQ_STUB_PROPS)
    assert _traversal_stub(model, "y_q0", _PATH_STUB_PROPS) is None
    # Pairs are compared in order: the same pairs reordered are another layout.
    assert _traversal_stub(model, "y_q0", tuple(reversed(_RPQ_STUB_PROPS))) is None
    assert _traversal_stub(model, "y_q0", _RPQ_STUB_PROPS) is rpq_stub


def test_compiled_query_names_restart_and_reuse_stubs(items):
    model, Item, _, _ = items
    traversal, u, b = _traversal(model, Item)
    query = model.select(traversal.path_id, traversal.length)
    canonicalize_traversal_vars(query)
    sync_catalog_to_cpp(model)
    assert model._traversal_var_gen == {} and not model._schema_dirty
    concepts = dict(model._concepts)
    again, _, _ = _traversal(model, Item)
    assert again._var_name == "path_var_q0" and again.concept is traversal.concept
    assert dict(model._concepts) == concepts and not model._schema_dirty


def test_duplicate_provisional_names_are_made_distinct(items):
    model, Item, _, _ = items
    u, b = Item.ref("u"), Item.ref("b")
    before = model.path(u, Item.connected_to.repeat(1, 4), b).all_paths()
    canonicalize_traversal_vars(model.select(before.path_id))
    after = model.path(u, Item.connected_to.repeat(1, 2), b).all_paths()
    assert before._var_name == after._var_name == "path_var_q0"
    query = model.where(before.length == after.length).select(before.path_id, after.length)
    canonicalize_traversal_vars(query)
    assert before._var_name == "path_var_q0" and after._var_name == "path_var_q1"
    text = serialize_query(query)
    assert "[1,path_id,path_var_q0_tbl]" in text and "[1,length,path_var_q1_tbl]" in text


# -- patterns and traversals -----------------------------------------------------------------------


def test_pattern_and_traversal_fields(items):
    model, Item, _, _ = items
    rep = Item.connected_to.repeat(1, 4)
    u, b = Item.ref("u"), Item.ref("b")
    pattern = model.path(u, rep, b)
    assert isinstance(pattern, PathPattern)
    assert pattern.model is model and pattern.args == (u, rep, b) and pattern._where_filters == []
    f1, f2, f3 = u.id == "a", b.id == "b", u.id != "c"
    assert pattern.where(f1, f2) is pattern and pattern.where(f3) is pattern
    assert pattern._where_filters == [f1, f2, f3]
    traversal = pattern.all_paths()
    assert isinstance(traversal, PathTraversal)
    assert traversal.pattern is pattern and traversal.model is model
    assert traversal._var_name == "path_var_q0" and str(traversal.alias) == "path_var_q0_tbl"
    assert traversal.alias.ref_obj is traversal and traversal.is_optional is False
    assert traversal.nodes.traversal is traversal and traversal.relationship_fields.traversal is traversal
    assert repr(traversal) == "path_var_q0_tbl.path_id"
    assert traversal.optional() is traversal and traversal.is_optional is True
    assert "_node_concept_refs" not in traversal.__dict__
    # Every all_paths() is a new variable, even over one pattern.
    other = pattern.all_paths()
    assert other._var_name == "path_var_q1" and other.concept is not traversal.concept


def test_package_path_function_uses_the_active_model(items):
    model, Item, _, _ = items
    rep = Item.connected_to.repeat(2, 3)
    pattern = tolvin_duckdb.path(rep)
    assert isinstance(pattern, PathPattern) and pattern.model is model and pattern.args == (rep,)
    assert isinstance(path_module(rep), PathPattern)


def test_traversal_columns(items):
    model, Item, _, _ = items
    traversal, _, _ = _traversal(model, Item)
    for name in ("path_id", "step", "fidx", "field_1"):
        ref = getattr(traversal, name)
        assert isinstance(ref, PropertyReference) and ref.concept_ref is traversal
        assert ref.prop_obj is traversal.concept.properties[name]
    length = traversal.length
    assert traversal.length is length and length.concept_ref is traversal
    assert length.prop_obj is traversal.concept.properties["length"]
    for missing in ("src", "_var"):
        with pytest.raises(AttributeError):
            getattr(traversal, missing)


def test_ref_is_refused_on_class_and_instance(items):
    model, Item, _, _ = items
    traversal, _, _ = _traversal(model, Item)
    for call in (PathTraversal.ref, traversal.ref, lambda: traversal.ref("x")):
        with pytest.raises(AttributeError) as caught:
            call()
        lines = str(caught.value).split("\n")
        assert len(lines) == 5 and lines[0].startswith("PathTraversal.ref() does not exist")
        assert lines[2] == "    p = model.path(u, Item.connected_to.repeat(1, MAX_HOPS), b).all_paths()"
        assert lines[4].endswith("counting walks means counting DISTINCT p.path_id.")


def test_rename(items):
    model, Item, SKU, Part = items
    traversal, _, _ = _traversal(model, Item)
    sku_ref, part_ref = SKU(traversal.nodes), Part(traversal.nodes)
    old_length = traversal.length
    traversal._rebind_traversal_var("path_var_q0")
    assert traversal.length is old_length
    model.Concept("path_var_q5_tbl")
    traversal._rebind_traversal_var("path_var_q5")
    assert traversal._var_name == "path_var_q0" and traversal.length is old_length
    traversal._rebind_traversal_var("path_var_q1")
    assert traversal._var_name == "path_var_q1" and traversal.concept._concept_name == "path_var_q1_tbl"
    assert str(traversal.alias) == "path_var_q1_tbl" and traversal.alias.ref_obj is traversal
    assert repr(traversal) == "path_var_q1_tbl.path_id"
    assert traversal.length is not old_length
    assert traversal.length.prop_obj is traversal.concept.properties["length"]
    for node_ref in (sku_ref, part_ref):
        assert str(node_ref.alias) == "path_var_q1_node" and repr(node_ref) == "path_var_q1_node"
        assert node_ref.alias.ref_obj is node_ref
    assert repr(traversal.nodes["index"]) == "path_var_q1_tbl.step"


# -- accessors ------------------------------------------------------------------------------


def test_accessors_and_their_columns(items):
    model, Item, _, _ = items
    traversal, _, _ = _traversal(model, Item)
    nodes, fields = traversal.nodes, traversal.relationship_fields
    cases = [
        (nodes["index"], PathTraversalNodeIndex, "step"),
        (nodes(3), PathTraversalNodeAt, "node_id"),
        (fields["index"], PathRelationshipFieldsIndex, "step"),
        (fields["field_index"], PathRelationshipFieldsFieldIndex, "fidx"),
        (fields["field"], PathRelationshipFieldsField, "field_1"),
        (traversal.path_id, PropertyReference, "path_id"),
        (traversal.length, PropertyReference, "length"),
    ]
    for node, cls, column in cases:
        assert type(node) is cls
        assert serialize_node(node) == f"[1,{column},path_var_q0_tbl]"
        if cls is not PropertyReference:
            assert node.traversal is traversal and repr(node) == "path_var_q0_tbl." + column
    assert nodes(3).idx == 3 and nodes["index"] is not nodes["index"]
    # The position given to nodes(...) is not written: every call reads one node column.
    assert serialize_node(nodes(0)) == serialize_node(nodes(5))


def test_accessor_misuse(items):
    model, Item, _, _ = items
    traversal, u, _ = _traversal(model, Item)
    for accessor, key in [
        (traversal.nodes, 0), (traversal.nodes, "Index"),
        (traversal.relationship_fields, "fields"), (traversal.relationship_fields, 1),
    ]:
        with pytest.raises(KeyError) as caught:
            accessor[key]
        assert caught.value.args == (key,)
    with pytest.raises(TypeError):
        traversal.nodes()
    with pytest.raises(TypeError):
        traversal.nodes(0, u)


def test_node_concept_references(items):
    model, Item, SKU, Part = items
    traversal, _, _ = _traversal(model, Item)
    sku_ref = SKU(traversal.nodes)
    assert isinstance(sku_ref, PathNodeConceptReference)
    assert SKU(traversal.nodes) is sku_ref
    assert sku_ref.concept is SKU and sku_ref.traversal is traversal and sku_ref.is_optional is False
    assert str(sku_ref.alias) == "path_var_q0_node" and repr(sku_ref) == "path_var_q0_node"
    part_ref = Part(traversal.nodes)
    assert part_ref is not sku_ref and str(part_ref.alias) == "path_var_q0_node"
    assert traversal._node_concept_refs == {"SKU": sku_ref, "Part": part_ref}
    assert serialize_node(sku_ref) == "[0,path_var_q0_node,SKU]"


# -- AST text ----------------------------------------------------------------------------------


def test_traversal_record(items):
    model, Item, _, _ = items
    traversal, _, _ = _traversal(model, Item)
    assert serialize_node(traversal) == "[0,path_var_q0_tbl,path_var_q0_tbl" + K2_SPEC + "]"
    traversal.optional()
    assert serialize_node(traversal) == (
        "[0,path_var_q0_tbl,path_var_q0_tbl" + K2_SPEC + "[5,optional,true]]"
    )


def test_one_argument_pattern_uses_the_relations_concepts(items):
    model, Item, _, _ = items
    traversal = model.path(Item.connected_to.repeat(2)).all_paths()
    assert serialize_node(traversal) == (
        "[0,path_var_q0_tbl,path_var_q0_tbl"
        "[16,connected_to,2,[5,,2][5,,Item][5,,Item][5,,item][5,,item]]]"
    )


def test_endpoints_join_the_query_and_the_node_cast_shares_its_part(items):
    model, Item, SKU, _ = items
    traversal, _, _ = _traversal(model, Item)
    text = serialize_query(model.where(traversal).select(traversal.path_id, SKU(traversal.nodes).code))
    assert "[0,path_var_q0_tbl,path_var_q0_tbl" + K2_SPEC + "]" in text
    assert "[0,u,Item]" in text and "[0,b,Item]" in text and "[0,path_var_q0_node,SKU]" in text
    assert "[1,code,path_var_q0_node]" in text


def test_general_patterns_are_refused_when_written(items):
    model, Item, _, _ = items
    u, b = Item.ref("u"), Item.ref("b")
    for args in [(u, rpq.plus(Item.connected_to), b), (u, b), ()]:
        traversal = model.path(*args).all_paths()
        with pytest.raises((AttributeError, ValueError)):
            serialize_node(traversal)


def test_recorded_pattern_filters_are_refused():
    # The query road has no place for them: a walk silently left unfiltered would be wrong.
    pattern = PathPattern(None, ())
    pattern._check_serialisable()
    pattern.where("f")
    with pytest.raises(NotImplementedError, match="where"):
        pattern._check_serialisable()


def test_query_over_a_filtered_pattern_raises(items):
    model, Item, _, _ = items
    u, b = Item.ref("u"), Item.ref("b")
    traversal = model.path(u, Item.connected_to.repeat(1, 2), b).where(u.id == "a").all_paths()
    with pytest.raises(NotImplementedError, match="where"):
        serialize_query(model.select(traversal.path_id))


def test_repeat_pattern_fields(items):
    _, Item, _, _ = items
    rel = Item.connected_to
    rep = RepeatPattern(rel, 1, 3)
    assert rep.relation is rel and (rep.min_hops, rep.max_hops) == (1, 3)
    assert isinstance(rep.pattern, rpq.Label) and rep.pattern.relationship is rel
    assert repr(rep) == repr(rel) + ".repeat(1, 3)"
