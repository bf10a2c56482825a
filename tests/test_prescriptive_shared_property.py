"""Two problems deciding one property over overlapping rows. A solve that takes a row out of its domain, or
that finds no solution, takes back the values it wrote; a value another problem's solve has written into
such a row since stays, even when it is the same number. Expected values are worked out by hand."""
from __future__ import annotations

import pytest

import tolvin_duckdb as tolvin

prescriptive = pytest.importorskip("tolvin_duckdb.reasoners.prescriptive")
std = pytest.importorskip("tolvin_duckdb.std.aggregates")


def _values(model) -> dict:
    return dict(model.con.execute("SELECT iid, x FROM item ORDER BY iid").fetchall())


# The first problem solved again after item 3 left its domain: solved (1 and 2 are its, 3 and 4 the second
# problem's, read as data: objective 2 + 2), or unsolved (item 1 must reach 2, above its bound 1).
@pytest.mark.parametrize(("lower_of_1", "status", "objective", "expected"), [
    (None, "OPTIMAL", 4.0, {1: 1, 2: 1, 3: 1, 4: 1}),
    (2, "INFEASIBLE", None, {1: None, 2: None, 3: 1, 4: 1}),
])
def test_a_value_another_problem_wrote_since_is_not_taken_back(lower_of_1, status, objective, expected):
    model = tolvin.Model("shared_property")
    item = model.Concept("Item", identify_by={"iid": tolvin.Integer})
    for name in ("in_first", "in_second", "lo", "x"):
        model.Property(f"{item} has " + format(tolvin.Integer, name))
    model.con.execute("INSERT INTO item (iid, in_first, in_second) VALUES (1, 1, 0), (2, 1, 0), (3, 1, 1), (4, 0, 1)")
    first, second = prescriptive.Problem(model), prescriptive.Problem(model)
    first.solve_for(item.x, type="bin", where=[item.in_first == 1])
    first.satisfy(item.x >= item.lo)
    first.maximize(std.sum(item.x))
    second.solve_for(item.x, type="bin", where=[item.in_second == 1])
    second.maximize(std.sum(item.x))

    first.solve()
    assert _values(model) == {1: 1, 2: 1, 3: 1, 4: None}
    second.solve()
    assert _values(model) == {1: 1, 2: 1, 3: 1, 4: 1}

    model.con.execute("UPDATE item SET in_first = 0 WHERE iid = 3")
    model.con.execute("UPDATE item SET lo = ? WHERE iid = 1", [lower_of_1])
    first.solve()
    assert (first.termination_status(), first.solve_info().objective_value) == (status, objective)
    assert _values(model) == expected
    assert second.variables[0].solved_values == {"3": 1.0, "4": 1.0}
