"""Problems solved by the engine: values written back, requirements verified afterwards."""
from __future__ import annotations

from pathlib import Path

import duckdb
import pytest

import tolvin_duckdb
from tolvin_duckdb import JoinTable
from tolvin_duckdb.reasoners.prescriptive import Problem
from tolvin_duckdb.std.aggregates import sum as agg_sum
from tolvin_duckdb.types import Float, Integer

EXTENSION = Path(tolvin_duckdb.__file__).with_name("marlo.duckdb_extension")


def _engine_has(function_name: str) -> bool:
    if not EXTENSION.exists():
        return False
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    try:
        con.execute("LOAD '" + str(EXTENSION) + "'")
        found = con.execute(
            "SELECT count(*) FROM duckdb_functions() WHERE function_name = ?", [function_name]
        ).fetchone()[0]
        return found > 0
    except duckdb.Error:
        return False
    finally:
        con.close()


pytestmark = pytest.mark.skipif(
    not _engine_has("marlo_solve_prescriptive"),
    reason="the marlo extension does not provide marlo_solve_prescriptive yet",
)


@pytest.fixture
def shop(monkeypatch):
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    model = tolvin_duckdb.Model()
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    Item.cap = model.Property(f"{Item} has {Float:cap}")
    model.define(Item.new(id=1, cap=3.0), Item.new(id=2, cap=4.0), Item.new(id=3, cap=5.0))
    return model, Item


def test_linear_problem_is_solved_and_written_back(shop):
    model, Item = shop
    problem = Problem(model)
    problem.solve_for(Item.qty, lower=0, upper=Item.cap)
    total = model.require(agg_sum(Item.qty) <= 10, name="total")
    problem.satisfy(total)
    problem.maximize(agg_sum(Item.qty))
    problem.solve()
    assert problem.termination_status() == "OPTIMAL"
    assert problem.solve_info().objective_value == pytest.approx(10.0)
    assert model._writing_solution is False
    rows = model.con.execute("SELECT id, qty, cap FROM item ORDER BY id").fetchall()
    assert sum(qty for _, qty, _ in rows) == pytest.approx(10.0)
    assert all(-1e-9 <= qty <= cap + 1e-9 for _, qty, cap in rows)
    problem.verify([total])


def test_weighted_binary_values_read_through_the_weighted_property(monkeypatch):
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    model = tolvin_duckdb.Model()
    Plant = model.Concept("Plant", identify_by={"id": Integer})
    Store = model.Concept("Store", identify_by={"id": Integer})
    Plant.ship = model.Property(
        f"{Plant} ships to {Store} with {Float:amount}",
        mapped_to=JoinTable("shipments", "plant_id", "store_id"),
    )
    model.define(Plant.new(id=1), Store.new(id=10), Store.new(id=20))
    p, s = Plant.ref(), Store.ref()
    problem = Problem(model)
    var = problem.solve_for(p.ship(s, Float.ref()), where=[p.id > 0, s.id > 0], lower=1, upper=2)
    problem.minimize(agg_sum(var.prop_ref))
    problem.solve()
    assert problem.termination_status() == "OPTIMAL"
    amounts = model.con.execute("SELECT amount FROM shipments ORDER BY ALL").fetchall()
    assert amounts == [(pytest.approx(1.0),), (pytest.approx(1.0),)]
