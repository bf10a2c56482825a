"""Small real models whose recursive relations the incremental-view bridge can take over."""
from __future__ import annotations

import importlib.util
import sys
import types

import pytest

from tolvin_duckdb.expression import PropertyReference
from tolvin_duckdb.loader_helpers import quote_identifier
from tolvin_duckdb.types import Float, Integer


# These models hold a handful of rows, within one row group, so DuckDB never splits their scans across
# threads; a pool sized to the machine in every model's database only costs start-up and scheduling,
# and oversubscribes the cores when test workers run side by side.
ONE_THREAD = {"threads": 1}


def small_model():
    """A new in-memory model whose database runs its statements on one thread."""
    import tolvin_duckdb

    return tolvin_duckdb.Model(config=ONE_THREAD)


def allow_rule_catalog_sync(monkeypatch: pytest.MonkeyPatch) -> None:
    """Let the catalog sync run on a model with rules while the rule registration module is absent."""
    name = "tolvin_duckdb.compiler.datalog_catalog_sync"
    if importlib.util.find_spec(name) is None:
        stand_in = types.ModuleType(name)
        stand_in.sync_datalog_rules = lambda model: None
        monkeypatch.setitem(sys.modules, name, stand_in)


def in_evaluation_pass(model) -> None:
    """The bridge runs inside an evaluation pass, during which the proxy does not re-enter evaluation."""
    model._evaluating_datalog = True


def reachability(model):
    """Node with an edge relationship and reach, the closure of edge: a base and a recursive rule."""
    Node = model.Concept("Node", identify_by={"id": Integer})
    Node.edge = model.Relationship(f"{Node} links to {Node}")
    Node.reach = model.Relationship(f"{Node} reaches {Node}")
    x, y = Node.ref(), Node.ref()
    model.where(x.edge(y)).define(x.reach(y))
    x, y, z = Node.ref(), Node.ref(), Node.ref()
    model.where(x.reach(y), y.edge(z)).define(x.reach(z))
    return Node


def closure_model(edges, bridged: bool = False):
    """A model with nodes 1..4, the given edges and `reachability`; returns it with the query of reach's pairs."""
    model = small_model()
    model.enable_fivm_bridge = bridged
    Node = reachability(model)
    model.con.execute("INSERT INTO node VALUES (1), (2), (3), (4)")
    model.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", [list(edge) for edge in edges])
    x, y = Node.ref(), Node.ref()
    return model, model.where(x.reach(y)).select(x.id.alias("a"), y.id.alias("b"))


def weighted_distance(model, semiring, start=1, weight_type=Float, table_name=None, seed=0.0):
    """Node with a weighted road relationship and dist, seeded with `seed` at `start`.

    The weight is a property whose subject is the road relationship, stored in road's join table.
    """
    kwargs = {"table_name": table_name} if table_name else {}
    Node = model.Concept("Node", identify_by={"id": Integer}, **kwargs)
    Node.road = model.Relationship(f"{Node} road to {Node}")
    Node.dist = model.Property(f"{Node} has {Float:dist}")
    road = Node.properties["road"]
    weight = model.Property(f"{Node} has {weight_type:w}")
    weight.source_concept_name = "road"
    model.con.execute("ALTER TABLE " + quote_identifier(road.table_name) + " ADD COLUMN w " + weight_type.sql_type)
    dist = Node.properties["dist"]
    dist.semiring = semiring
    x = Node.ref()
    model.where(x.id == start).define(x.dist(seed))
    x, y = Node.ref(), Node.ref()
    model.where(x.road(y)).define(y.dist(x.dist + PropertyReference(x, "w", weight)))
    return Node


__all__ = [
    "allow_rule_catalog_sync",
    "closure_model",
    "in_evaluation_pass",
    "reachability",
    "small_model",
    "weighted_distance",
]
