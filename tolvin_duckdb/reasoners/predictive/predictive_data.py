"""Reading a model into the graph estimator's data: edge queries, relation frames, node maps and features."""
from __future__ import annotations

import copy
from typing import Any, Optional

import numpy as np
import pandas as pd

try:
    import pyarrow as pa
except ImportError:  # node tables then travel as DataFrames
    pa = None

from tolvin_duckdb.concept import Concept
from tolvin_duckdb.concept_helpers import ConceptReference
from tolvin_duckdb.expression import AliasedExpression, PropertyReference
from tolvin_duckdb.loader_helpers import quote_identifier
from tolvin_duckdb.locked_fetch import fetch_df, statement_lock_of
from tolvin_duckdb.property import ForeignKey, Property  # noqa: F401  (ForeignKey: part of this module's names)
from tolvin_duckdb.relationship import Relationship
from tolvin_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer, get_concept_name  # noqa: F401

# Edge-query aliases; the engine's inference reads these five column names.
_EDGE_COLUMNS = ("src", "src_type", "dst", "dst_type", "weight")
# The default graph's node concept; user concepts often share its identities.
_DEFAULT_NODE_CONCEPT = "Node"
_UNTYPED_ENDPOINTS = {"Node", "None", ""}
# The relation label of the edges read through the graph's edge concept.
GRAPH_EDGE_LABEL = "to"


def _member_name(rel: Any) -> Any:
    # `name` is read first on purpose: an object without it is not a relationship at all.
    name = rel.name
    return getattr(rel, "_name", name)


def call_rel_or_prop(rel: Any, src: Any, dst: Any) -> Any:
    """The filter that holds when `rel` links `src` to `dst`, whatever way the relation is stored."""
    if isinstance(rel, PropertyReference):
        return getattr(src, rel._name)(dst)
    if hasattr(rel, "prop_obj"):
        return getattr(src, _member_name(rel))(dst)
    if hasattr(rel, "is_concept_to_concept") and not rel.is_concept_to_concept:
        return PropertyReference(src, _member_name(rel), rel)(dst)
    return rel(src, dst)


def _endpoint_concept_name(rel: Any) -> Optional[str]:
    if rel is None:
        return None
    name = getattr(rel, "target_concept_name", None)
    if name is None and hasattr(rel, "prop_obj"):
        name = getattr(rel.prop_obj, "target_concept_name", None)
    return name


def _endpoint_concept(graph: Any, rel: Any) -> Any:
    name = _endpoint_concept_name(rel)
    concepts = graph.model._concepts
    if name and name in concepts:
        return concepts[name]
    return graph._node_concept


def get_edges_query(graph: Any, undirected: bool = False) -> str:
    """SQL text of the graph's edges as the five columns src, src_type, dst, dst_type, weight."""
    from tolvin_duckdb.compiler import compile_query

    edge_concept = graph._edge_concept
    src_rel = getattr(graph, "_edge_src_relationship", None)
    dst_rel = getattr(graph, "_edge_dst_relationship", None)
    src_concept = _endpoint_concept(graph, src_rel)
    dst_concept = _endpoint_concept(graph, dst_rel)

    src_ref = src_concept.ref("src_ref")
    dst_ref = dst_concept.ref("dst_ref")
    query = graph.model.select(
        src_ref.id.alias("src"),
        AliasedExpression(src_concept._concept_name, "src_type"),
        dst_ref.id.alias("dst"),
        AliasedExpression(dst_concept._concept_name, "dst_type"),
    )
    edge_ref = edge_concept.ref("edge_ref")
    default_form = (
        edge_concept._concept_name == "Edge"
        and "src" in edge_concept.properties
        and "dst" in edge_concept.properties
    )
    if default_form:
        query = query.where(
            call_rel_or_prop(edge_concept.src, edge_ref, src_ref),
            call_rel_or_prop(edge_concept.dst, edge_ref, dst_ref),
        )
        if graph.weighted and "weight" in edge_concept.properties:
            weight = edge_ref.weight.alias("weight")
        else:
            weight = AliasedExpression(1.0, "weight")
    else:
        query = query.where(
            call_rel_or_prop(src_rel, edge_ref, src_ref),
            call_rel_or_prop(dst_rel, edge_ref, dst_ref),
        )
        weight_rel = graph._edge_weight_relationship
        if graph.weighted and weight_rel is not None:
            prop_obj = getattr(weight_rel, "prop_obj", weight_rel)
            weight = PropertyReference(edge_ref, _member_name(weight_rel), prop_obj).alias("weight")
        else:
            weight = AliasedExpression(1.0, "weight")
    query = query.select(weight)

    # Read later as plain text, where no key is checked: the text leaves no join out.
    base = compile_query(query, resting_on_no_key=True)
    if not undirected:
        return base
    return (
        "\n            SELECT src, src_type, dst, dst_type, weight FROM ("
        + base
        + ")\n            UNION ALL\n            SELECT dst, dst_type, src, src_type, weight FROM ("
        + base
        + ")\n        "
    )


def resolve_concept_name(expr: Any) -> Optional[str]:
    """Trace and resolve raw concept name from concepts/expressions."""
    if expr is None:
        return None
    if isinstance(expr, Concept):
        return expr._concept_name
    if isinstance(expr, (Property, Relationship)):
        return expr.source_concept_name
    for attribute in ("concept_ref", "concept"):
        if hasattr(expr, attribute):
            return resolve_concept_name(getattr(expr, attribute))
    if hasattr(expr, "source_concept_name"):
        return expr.source_concept_name
    projections = getattr(expr, "projections", None)
    if projections:
        return resolve_concept_name(projections[0])
    return None


def _display_name(concept: Any) -> str:
    name = getattr(concept, "_concept_name", None)
    if name:
        return name
    if hasattr(concept, "name"):
        return concept.name
    return str(concept)


def get_gnn_pk_column(concept: Any) -> str:
    """The single key column that identifies a node of `concept`."""
    identify_by = getattr(concept, "identify_by", None) or {}
    keys = list(identify_by)
    if len(keys) > 1:
        # Never fall back to the first key column: entities sharing it would merge into one node.
        raise ValueError(
            f"{_display_name(concept)} has a composite primary key ({keys}) -- the GNN/predictive reasoner only "
            "supports a single-column primary key for a node concept today. Use a concept with a single-column "
            "identify_by, or add a synthetic single-column surrogate key, for GNN training/prediction."
        )
    if not keys:
        return "id"
    return keys[0]


def _keyed_query(query: Any) -> Any:
    """`query` with a leading entity column narrowed to the entity's key.

    Selected whole, an entity gives one column per column of its table, which would push the
    label out of the second position; selecting its key keeps every row's label beside it.
    """
    projections = list(getattr(query, "projections", None) or [])
    if not projections:
        return query
    first = projections[0]
    if isinstance(first, ConceptReference) and not first.__dict__.get("lookup_fields"):
        concept = first.concept
    elif isinstance(first, Concept):
        concept = first
    else:
        return query
    keyed = copy.copy(query)
    keyed.projections = [getattr(first, get_gnn_pk_column(concept)), *projections[1:]]
    return keyed


def get_df(gnn_obj: Any, rel: Any) -> pd.DataFrame:
    """Rows of a relation: column 0 the entity's identity, column 1 its value or linked identity."""
    model = gnn_obj.model
    if hasattr(rel, "to_df"):
        return _keyed_query(rel).to_df()
    if isinstance(rel, Concept):
        ref = rel.ref()
        return model.select(ref.id).to_df()
    if isinstance(rel, ConceptReference):
        return fetch_df(model.con, "SELECT * FROM " + quote_identifier(rel.concept.table_name))
    if isinstance(rel, PropertyReference):
        rel = rel.prop_obj
    if not isinstance(rel, (Property, Relationship)):
        return pd.DataFrame()

    src = model._concepts[rel.source_concept_name].ref("src")
    mapping = rel.primitive_bridge_mapping() if hasattr(rel, "primitive_bridge_mapping") else None
    if mapping:
        _, table, key_column, value_column = mapping.split(":", 3)
        statement = (
            "SELECT " + quote_identifier(key_column) + ", " + quote_identifier(value_column)
            + " FROM " + quote_identifier(table)
        )
        return fetch_df(model.con, statement)
    if getattr(rel, "is_concept_to_concept", False):
        tgt = model._concepts[rel.target_concept_name].ref("tgt")
        return model.select(src.id, tgt.id).where(getattr(src, rel.name) == tgt).to_df()
    return model.select(src.id, getattr(src, rel.name)).to_df()


# ---------------------------------------------------------------------------
# Graph data assembly


def _node_concept_names(gnn_obj: Any) -> tuple[list, set, Optional[str]]:
    transformer = gnn_obj.property_transformer
    graph = gnn_obj.graph
    node_concepts: set = set()
    for listed in (transformer.category, transformer.continuous, transformer.datetime, transformer.integer, transformer.text):
        for prop in listed:
            node_concepts.add(get_concept_name(prop.concept_ref))
    if graph._node_concept is not None:
        node_concepts.add(graph._node_concept._concept_name)
    graph_node_concepts = set(node_concepts)
    for rel in (getattr(graph, "_edge_src_relationship", None), getattr(graph, "_edge_dst_relationship", None)):
        name = _endpoint_concept_name(rel)
        if name:
            node_concepts.add(name)
            graph_node_concepts.add(name)

    train_rel = getattr(gnn_obj, "train_rel", None)
    val_rel = getattr(gnn_obj, "val_rel", None)
    if len(node_concepts) > 1 and _DEFAULT_NODE_CONCEPT in node_concepts:
        targeted = {resolve_concept_name(train_rel), resolve_concept_name(val_rel)}
        if _DEFAULT_NODE_CONCEPT not in targeted:
            node_concepts.discard(_DEFAULT_NODE_CONCEPT)
    # Sorted so that repeated runs index the node types, and own shared keys, the same way.
    ordered = sorted(node_concepts, key=lambda n: (n is None, str(n)))
    return ordered, graph_node_concepts, resolve_concept_name(train_rel)


def _node_statement(concept: Any, key_column: str) -> str:
    entries = [quote_identifier(key_column)]
    for name, prop in concept.properties.items():
        if isinstance(prop, Relationship) or getattr(prop, "is_concept_to_concept", False):
            continue
        prop_name = getattr(prop, "name", name)
        column = getattr(prop, "column_name", None) or prop_name
        entry = quote_identifier(column)
        if column != prop_name:
            entry += " AS " + quote_identifier(prop_name)
        if entry not in entries:
            entries.append(entry)
    return "SELECT " + ", ".join(entries) + " FROM " + quote_identifier(concept.table_name)


def _fetch_nodes(con: Any, statement: str, key_column: str) -> tuple[Any, list]:
    with statement_lock_of(con):
        result = con.execute(statement)
        if pa is not None:
            table = result.to_arrow_table()
            return table, table.column(key_column).to_pylist()
        frame = result.df()
    return frame, list(frame[key_column])


def _rows(table: Any, positions: list) -> Any:
    if pa is not None and isinstance(table, pa.Table):
        return table.take(positions)
    return table.iloc[positions]


def _add_node_type(gnn_obj: Any, name: str, keys: list) -> None:
    to_idx = {key: i for i, key in enumerate(keys)}
    for i, key in enumerate(keys):
        to_idx[str(key)] = i
    gnn_obj.node_to_idx[name] = to_idx
    gnn_obj.idx_to_node[name] = dict(enumerate(keys))
    for key in keys:
        gnn_obj.id_to_concept[key] = name
    for key in keys:
        gnn_obj.id_to_concept[str(key)] = name


def _node_features(gnn_obj: Any, name: str, table: Any, keys: list, train_cname: Optional[str]) -> np.ndarray:
    transformer = gnn_obj.property_transformer
    train_rel = getattr(gnn_obj, "train_rel", None)
    train_ids: set = set()
    if name == train_cname and train_rel is not None:
        frame = get_df(gnn_obj, train_rel)
        if frame.shape[1] >= 1:
            train_ids = {str(v) for v in frame.iloc[:, 0]}
    if train_ids:
        positions = [i for i, key in enumerate(keys) if str(key) in train_ids]
        if positions:
            # Statistics and codes come from the training rows only; every node is then encoded with them.
            transformer.fit_transform(name, _rows(table, positions))
            return transformer.transform(name, table)
    return transformer.fit_transform(name, table)


def _lookup_indexes(values: pd.Series, index_map: dict) -> pd.Series:
    # Keys as read first, then their text form: integer keys meet text identities.
    found = values.map(index_map)
    missing = found.isna()
    if missing.any():
        found = found.where(~missing, values[missing].astype(str).map(index_map))
    return found


def _append_edges(gnn_obj: Any, edge_type: tuple, src_idx: pd.Series, dst_idx: pd.Series) -> None:
    pairs = list(zip(src_idx.astype(np.int64).tolist(), dst_idx.astype(np.int64).tolist()))
    gnn_obj.edge_index_dict.setdefault(edge_type, []).extend(pairs)


def _endpoint_types(types: pd.Series, ids: pd.Series, id_to_concept: dict) -> pd.Series:
    texts = types.astype(str).str.strip("'")
    untyped = types.isna() | texts.isin(_UNTYPED_ENDPOINTS)
    if untyped.any():
        texts = texts.where(~untyped, ids[untyped].astype(str).map(id_to_concept))
    return texts


def _graph_edges(gnn_obj: Any) -> None:
    graph = gnn_obj.graph
    edges = fetch_df(gnn_obj.model.con, get_edges_query(graph, undirected=not graph.directed))
    if edges.empty:
        return
    edges = edges.reset_index(drop=True)
    edges["__src_type"] = _endpoint_types(edges["src_type"], edges["src"], gnn_obj.id_to_concept)
    edges["__dst_type"] = _endpoint_types(edges["dst_type"], edges["dst"], gnn_obj.id_to_concept)
    edges = edges[edges["__src_type"].notna() & edges["__dst_type"].notna()]
    for (src_type, dst_type), group in sorted(edges.groupby(["__src_type", "__dst_type"], sort=False), key=lambda g: g[0]):
        src_map = gnn_obj.node_to_idx.get(src_type)
        dst_map = gnn_obj.node_to_idx.get(dst_type)
        if not src_map or not dst_map:
            continue
        src_idx = _lookup_indexes(group["src"], src_map)
        dst_idx = _lookup_indexes(group["dst"], dst_map)
        resolved = src_idx.notna() & dst_idx.notna()
        if not resolved.any():
            continue
        _append_edges(gnn_obj, (src_type, GRAPH_EDGE_LABEL, dst_type), src_idx[resolved], dst_idx[resolved])


def _relationship_edges(gnn_obj: Any, graph_node_concepts: set) -> None:
    model = gnn_obj.model
    for concept in list(model._concepts.values()):
        for prop in list(concept.properties.values()):
            if not isinstance(prop, Relationship) or prop.target_concept_name is None:
                continue
            source, target = prop.source_concept_name, prop.target_concept_name
            if source not in graph_node_concepts or target not in graph_node_concepts:
                continue
            src_map = gnn_obj.node_to_idx.get(source)
            dst_map = gnn_obj.node_to_idx.get(target)
            if not src_map or not dst_map:
                continue
            a = model._concepts[source].ref("a")
            b = model._concepts[target].ref("b")
            try:
                # Identities projected explicitly: a bare reference may come back as all of its columns.
                frame = model.select(a.id, b.id).where(prop(a, b)).to_df()
                if frame.empty:
                    continue
                src_idx = frame.iloc[:, 0].astype(str).map(src_map)
                dst_idx = frame.iloc[:, 1].astype(str).map(dst_map)
                resolved = src_idx.notna() & dst_idx.notna()
                if not resolved.any():
                    continue
                _append_edges(gnn_obj, (source, str(prop.name), target), src_idx[resolved], dst_idx[resolved])
            except Exception as error:  # one broken relationship must not cost the others their edges
                print(f"WARNING: failed to load relationship edges for {prop.name}: {error}")


def prepare_gnn_data(gnn_obj: Any) -> None:
    """Fill the estimator's node maps, feature matrices and edge lists from its model."""
    node_concepts, graph_node_concepts, train_cname = _node_concept_names(gnn_obj)
    model = gnn_obj.model
    # Each preparation lists the edges afresh: pretraining then fitting must not see every edge twice.
    gnn_obj.edge_index_dict.clear()

    for name in node_concepts:
        concept = model._concepts.get(name) if name is not None else None
        if concept is None:
            continue
        key_column = get_gnn_pk_column(concept)
        table, keys = _fetch_nodes(model.con, _node_statement(concept, key_column), key_column)
        if not keys:
            continue
        _add_node_type(gnn_obj, name, keys)
        gnn_obj.features_dict[name] = _node_features(gnn_obj, name, table, keys, train_cname)

    _graph_edges(gnn_obj)
    _relationship_edges(gnn_obj, graph_node_concepts)
