"""Two problems deciding one property over overlapping rows. A solve that takes a row out of its domain, or
that finds no solution, takes back the values it wrote; a value another problem's solve has written into
such a row since stays, even when it is the same number. Expected values are worked out by hand."""
from __future__ import annotations

import pytest

import tolvin_duckdb as tolvin

prescriptive = pytest.importorskip("tolvin_duckdb.reasoners.prescriptive")
std = pytest.importorskip("tolvin_duckdb.std.aggregates")


def _values(model, key: str = "iid") -> dict:
    return dict(model.con.execute(f'SELECT "{key}", x FROM item ORDER BY 1').fetchall())


# The first problem solved again after item 3 left its domain: solved (1 and 2 are its, 3 and 4 the second
# problem's, read as data: objective 2 + 2), or unsolved (item 1 must reach 2, above its bound 1).
# Keys named with the text of the solution table's own columns ("sol.key_id"), alone or in a composite key.
@pytest.mark.parametrize("keys", [("iid",), ("sol.key_id",), ("sol.key_id", "part")], ids=["iid", "sol.key_id",
                                                                                          "composite"])
@pytest.mark.parametrize(("lower_of_1", "status", "objective", "expected"), [
    (None, "OPTIMAL", 4.0, {1: 1, 2: 1, 3: 1, 4: 1}),
    (2, "INFEASIBLE", None, {1: None, 2: None, 3: 1, 4: 1}),
])
def test_a_value_another_problem_wrote_since_is_not_taken_back(keys, lower_of_1, status, objective, expected):
    model = tolvin.Model("shared_property")
    item = model.Concept("Item", identify_by={key: tolvin.Integer for key in keys})
    for name in ("in_first", "in_second", "lo", "x"):
        model.Property(f"{item} has " + format(tolvin.Integer, name))
    columns = ", ".join(f'"{key}"' for key in keys)
    rows = [(iid, *[0] * (len(keys) - 1), first, second) for iid, first, second in ((1, 1, 0), (2, 1, 0), (3, 1, 1),
                                                                                      (4, 0, 1))]
    model.con.execute(f"INSERT INTO item ({columns}, in_first, in_second) VALUES " + ", ".join(map(str, rows)))
    first, second = prescriptive.Problem(model), prescriptive.Problem(model)
    first.solve_for(item.x, type="bin", where=[item.in_first == 1])
    first.satisfy(item.x >= item.lo)
    first.maximize(std.sum(item.x))
    second.solve_for(item.x, type="bin", where=[item.in_second == 1])
    second.maximize(std.sum(item.x))

    first.solve()
    assert _values(model, keys[0]) == {1: 1, 2: 1, 3: 1, 4: None}
    second.solve()
    assert _values(model, keys[0]) == {1: 1, 2: 1, 3: 1, 4: 1}

    model.con.execute(f'UPDATE item SET in_first = 0 WHERE "{keys[0]}" = 3')
    model.con.execute(f'UPDATE item SET lo = ? WHERE "{keys[0]}" = 1', [lower_of_1])
    first.solve()
    assert (first.termination_status(), first.solve_info().objective_value) == (status, objective)
    assert _values(model, keys[0]) == expected
    solved = second.variables[0].solved_values
    assert solved == ({"3": 1.0, "4": 1.0} if len(keys) == 1 else {"3_0": 1.0, "4_0": 1.0})
