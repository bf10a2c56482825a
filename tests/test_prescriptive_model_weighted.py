"""Decision variables over the (source, target) pairs of a weighted-binary bridge table."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb import JoinTable
from tolvin_duckdb.reasoners.prescriptive import Problem
from tolvin_duckdb.types import Float, Integer


def _network(monkeypatch, value_type=Float, bridge_sql=None):
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    model = tolvin_duckdb.Model()
    if bridge_sql:
        model.con.execute(bridge_sql)
    Plant = model.Concept("Plant", identify_by={"id": Integer})
    Store = model.Concept("Store", identify_by={"id": Integer})
    Plant.ship = model.Property(
        f"{Plant} ships to {Store} with {value_type:amount}",
        mapped_to=JoinTable("shipments", "plant_id", "store_id"),
    )
    model.define(Plant.new(id=1), Plant.new(id=2), Store.new(id=10), Store.new(id=20))
    return model, Plant, Store


@pytest.fixture
def network(monkeypatch):
    return _network(monkeypatch)


def _bridge(model):
    return model.con.execute("SELECT plant_id, store_id, amount FROM shipments ORDER BY ALL").fetchall()


def _all_pairs(Plant, Store):
    p, s = Plant.ref(), Store.ref()
    return p, s, [p.id > 0, s.id > 0]


def test_empty_bridge_gets_every_requested_pair(network):
    model, Plant, Store = network
    problem = Problem(model)
    p, s, where = _all_pairs(Plant, Store)
    var = problem.solve_for(p.ship(s, Float.ref()), where=where, lower=0, name=["lane"], populate=False)
    assert _bridge(model) == [(1, 10, None), (1, 20, None), (2, 10, None), (2, 20, None)]
    domain = var.base_concept
    assert (var.name, domain._concept_name, domain.table_name) == ("Variable_1", "Variable_1_domain", "shipments")
    assert list(domain.get_identity_scheme()) == ["plant_id", "store_id"]
    assert var.prop_ref.name == "value" and var.prop_ref.prop_obj is not Plant.ship.prop_obj
    assert var.prop_ref.prop_obj.column_name == "amount"
    # where= holds the restriction to the requested pairs; what it selects is tested on a re-solve below.
    assert (var.var_type, var.lower, var.name_keys, var.populate) == ("cont", 0, ["lane"], False)
    pairs = model.con.execute('SELECT plant_id, store_id FROM "Variable_1_domain_pairs" ORDER BY ALL').fetchall()
    assert pairs == [(1, 10), (1, 20), (2, 10), (2, 20)]
    assert problem.variables == [var] and Plant.ship.prop_obj in problem._weighted_binary_var_props


def test_filters_narrow_the_domain_and_existing_values_stay(network):
    model, Plant, Store = network
    model.con.execute("INSERT INTO shipments VALUES (1, 10, 7.5)")
    p, s = Plant.ref(), Store.ref()
    Problem(model).solve_for(p.ship(s, Float.ref()), where=[p.id == 1, s.id > 0])
    assert _bridge(model) == [(1, 10, 7.5), (1, 20, None)]


def test_integer_value_defaults_to_int(monkeypatch):
    model, Plant, Store = _network(monkeypatch, value_type=Integer)
    p, s, where = _all_pairs(Plant, Store)
    assert Problem(model).solve_for(p.ship(s, Integer.ref()), where=where).var_type == "int"


def test_property_once_per_problem(network):
    model, Plant, Store = network
    first = Problem(model)
    p, s, where = _all_pairs(Plant, Store)
    first.solve_for(p.ship(s, Float.ref()), where=where)
    with pytest.raises(ValueError) as raised:
        first.solve_for(p.ship(s, Float.ref()), where=where)
    assert str(raised.value) == (
        "Variables already defined for 'ship'. Each weighted-binary property can only be used "
        "once in solve_for()."
    )
    assert model._prescriptive_var_seq == 1
    again = Problem(model).solve_for(p.ship(s, Float.ref()), where=where)
    assert again.name == "Variable_2"
    assert model.con.execute('SELECT count(*) FROM "Variable_2_domain_pairs"').fetchone()[0] == 4


def test_rows_outside_the_request_are_refused_untouched(network):
    model, Plant, Store = network
    model.con.execute("INSERT INTO shipments VALUES (2, 20, 3.0)")
    p, s = Plant.ref(), Store.ref()
    problem = Problem(model)
    with pytest.raises(ValueError) as raised:
        problem.solve_for(p.ship(s, Float.ref()), where=[p.id == 1, s.id > 0])
    assert str(raised.value) == (
        "solve_for('ship') would take 1 row(s) already in 'shipments' as decision variables and "
        "overwrite them: they lie outside the (source, target) pairs this call asks for, and the "
        "variable's domain is the whole bridge table.\nEither widen `where=` so those pairs are "
        "part of the problem, or remove them from 'shipments' first. Nothing has been written."
    )
    assert _bridge(model) == [(2, 20, 3.0)] and problem.variables == []
    var = problem.solve_for(p.ship(s, Float.ref()), where=[p.id > 0, s.id > 0])
    assert var.name == "Variable_2" and len(_bridge(model)) == 4


def test_bridge_without_a_unique_key_is_reported(monkeypatch):
    model, Plant, Store = _network(
        monkeypatch, bridge_sql="CREATE TABLE shipments (plant_id BIGINT, store_id BIGINT, amount DOUBLE)"
    )
    p, s, where = _all_pairs(Plant, Store)
    with pytest.raises(ValueError) as raised:
        Problem(model).solve_for(p.ship(s, Float.ref()), where=where)
    text = str(raised.value)
    assert text.startswith("solve_for('ship') could not add its domain rows to bridge table 'shipments'.\n  ")
    assert text.endswith(
        "solve_for needs that table to carry a UNIQUE or PRIMARY KEY over (plant_id, store_id) -- "
        "it upserts on that key -- and to have no other NOT NULL column without a default, since "
        "it writes only those two columns and the value column. A table marlo created from "
        "JoinTable('shipments', 'plant_id', 'store_id') already has that shape. Nothing has been written."
    )
    assert raised.value.__cause__ is not None and _bridge(model) == []


def test_failed_settle_is_raised_and_the_call_can_be_repeated(network, monkeypatch):
    model, Plant, Store = network
    problem = Problem(model)
    p, s, where = _all_pairs(Plant, Store)

    def broken(on_error="raise"):
        raise RuntimeError("rule r7 failed")

    monkeypatch.setattr(model, "flush_and_evaluate", broken)
    with pytest.raises(ValueError) as raised:
        problem.solve_for(p.ship(s, Float.ref()), where=where)
    assert str(raised.value) == (
        "solve_for('ship') could not build its domain: settling the model's pending rules failed, "
        "and the failing rule may have nothing to do with this call.\n  RuntimeError: rule r7 "
        "failed\nThe domain table was NOT built, so solving now would optimize over an empty "
        "domain and report OPTIMAL. Fix the rule above and call solve_for again."
    )
    assert isinstance(raised.value.__cause__, RuntimeError)
    assert problem.variables == [] and Plant.ship.prop_obj not in problem._weighted_binary_var_props
    monkeypatch.undo()
    assert problem.solve_for(p.ship(s, Float.ref()), where=where).name == "Variable_2"


def test_looked_up_source_restricts_the_domain(network):
    model, Plant, Store = network
    s = Store.ref()
    Problem(model).solve_for(Plant.lookup(id=2).ship(s, Float.ref()), where=[s.id > 0])
    assert _bridge(model) == [(2, 10, None), (2, 20, None)]


def test_unmapped_property_is_refused_before_a_name_is_drawn(network):
    model, Plant, Store = network
    Plant.ship.prop_obj.mapped_to = "shipments"
    with pytest.raises(TypeError) as raised:
        Problem(model).solve_for(Plant.ref().ship(Store.ref(), Float.ref()))
    assert str(raised.value) == (
        "solve_for received `ship(...)`, a weighted-binary property with no JoinTable mapping "
        "synced yet -- attach it to a concept (e.g. `Concept.ship = ...`) before calling "
        "solve_for on it."
    )
    assert "_prescriptive_var_seq" not in vars(model)


def test_bad_kind_is_refused(network):
    model, Plant, Store = network
    with pytest.raises(ValueError, match="^Unsupported variable type: real$"):
        Problem(model).solve_for(Plant.ref().ship(Store.ref(), Float.ref()), type="real")


def test_without_filters_every_pair_of_the_two_concepts(network):
    model, Plant, Store = network
    var = Problem(model).solve_for(Plant.ship(Store, Float.ref()))
    assert var.name == "Variable_1"
    assert _bridge(model) == [(1, 10, None), (1, 20, None), (2, 10, None), (2, 20, None)]


def test_without_filters_every_pair_of_two_free_references(network):
    model, Plant, Store = network
    Problem(model).solve_for(Plant.ref().ship(Store.ref(), Float.ref()))
    assert _bridge(model) == [(1, 10, None), (1, 20, None), (2, 10, None), (2, 20, None)]


def test_a_second_solve_covers_the_pairs_of_entities_added_since_solve_for(network):
    from tolvin_duckdb.std.aggregates import sum as total

    model, Plant, Store = network
    Plant.supply = model.Property(f"{Plant} has {Float:supply}")
    Store.demand = model.Property(f"{Store} has {Float:demand}")
    model.con.execute("UPDATE plant SET supply = 10")
    model.con.execute("UPDATE store SET demand = id / 10")
    problem = Problem(model)
    p, s, where = _all_pairs(Plant, Store)
    var = problem.solve_for(p.ship(s, Float.ref()), where=where, lower=0)
    d, pl, st = var.base_concept.ref("d"), Plant.ref("pl"), Store.ref("st")
    problem.satisfy(total(d.value).per(pl).where(d.plant_id == pl.id) <= pl.supply)
    problem.satisfy(total(d.value).per(st).where(d.store_id == st.id) >= st.demand)
    problem.minimize(total(d.value))
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(3.0)

    model.define(Plant.new(id=3), Store.new(id=30))
    model.con.execute("UPDATE store SET demand = 5 WHERE id = 30")
    problem.solve()
    # The demands 1, 2 and the new store's 5 are met, over the 3 x 3 pairs.
    assert (problem.termination_status(), problem.solve_info().objective_value) == ("OPTIMAL", 8.0)
    assert len(_bridge(model)) == 9
    assert sum(v for key, v in var.solved_values.items() if key.endswith("_30")) == pytest.approx(5.0)


@pytest.mark.parametrize(("user_value", "objective", "kept"), [
    # The closed lane's solved 4 is cleared: the open lane takes its bound 4, gain 1 x 4.
    (None, 4.0, None),
    # The user's 2 on the closed lane is data: it leaves 3 of the supply 5, gain 2 x 2 + 1 x 3.
    (2.0, 7.0, 2.0),
])
def test_a_pair_the_rule_no_longer_gives_is_no_decision_at_a_resolve(network, user_value, objective, kept):
    from tolvin_duckdb.std.aggregates import sum as total

    model, Plant, Store = network
    Store.open = model.Property(f"{Store} has {Integer:open}")
    Store.gain = model.Property(f"{Store} has {Float:gain}")
    model.con.execute("UPDATE store SET open = 1, gain = id / 10")
    problem = Problem(model)
    p, s = Plant.ref(), Store.ref()
    var = problem.solve_for(p.ship(s, Float.ref()), where=[p.id == 1, s.open == 1], lower=0, upper=4)
    d, pl = var.base_concept.ref("d"), Plant.ref("pl")
    problem.satisfy(total(d.value).per(pl).where(d.plant_id == pl.id) <= 5)
    problem.maximize(total(d.value * d.store_id.gain))
    problem.solve()
    # Gains 1 and 2 per unit, at most 4 a lane and 5 in all: 4 to store 20, 1 to store 10.
    assert (problem.solve_info().objective_value, _bridge(model)) == (9.0, [(1, 10, 1.0), (1, 20, 4.0)])

    model.con.execute("UPDATE store SET open = 0 WHERE id = 20")
    if user_value is not None:
        model.con.execute("UPDATE shipments SET amount = ? WHERE store_id = 20", [user_value])
    problem.solve()
    assert (problem.termination_status(), problem.solve_info().objective_value) == ("OPTIMAL", objective)
    assert _bridge(model) == [(1, 10, min(4.0, 5.0 - (user_value or 0.0))), (1, 20, kept)]
    assert set(var.solved_values) == {"1_10"}
