"""Rules that sum mass around a cycle of three roads of one weight w: mass(0) = 1, mass(b) = sum of mass(a) * w.

At w = 1.5 the sums grow without end: as reals in memory they never settle, and in SQL rounds they run for
seconds. At w = 0.5 each unit comes back round as 0.125: node 0 then holds 1 / (1 - 0.125), each next node half
of the one before (SETTLED_MASS)."""
from __future__ import annotations

from typing import Any

from tolvin_duckdb import Integer
from tolvin_duckdb.std.aggregates import sum as agg_sum
from tolvin_duckdb.types import Float

SETTLED_MASS = [1 / (1 - 0.125), 0.5 / (1 - 0.125), 0.25 / (1 - 0.125)]


def gain_cycle(model: Any, w: float) -> tuple[Any, str]:
    """Declares the nodes 0, 1, 2, the roads 0 -> 1 -> 2 -> 0 of weight `w` and the rules on `model`; answers
    the Node concept and the roads' table."""
    Node = model.Concept("Node", identify_by={"id": Integer})
    Node.road = model.Relationship(f"{Node} road to {Node} with {Float:w}")
    Node.mass = model.Property(f"{Node} has {Float:mass}")
    table = Node.properties["road"].mapped_to.table_name
    model.con.execute("INSERT INTO node (id) VALUES (0), (1), (2)")
    model.con.execute(f"INSERT INTO {table} VALUES (0, 1, ?), (1, 2, ?), (2, 0, ?)", [w, w, w])
    x = Node.ref()
    model.where(x.id == 0).define(x.mass(1.0))
    x, y, weight = Node.ref(), Node.ref(), Float.ref()
    model.where(x.road(y, weight)).define(y.mass(agg_sum(x.mass * weight)))
    return Node, table
