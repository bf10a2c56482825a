"""The engine's prescriptive solver end to end: hand-written problem texts sent to marlo_solve_prescriptive on a
plain DuckDB connection with a registered catalog, checked against optima, duals and conflicts worked out by hand."""
from __future__ import annotations

import pathlib
from urllib.parse import quote

import duckdb
import pytest

import tolvin_duckdb

EXTENSION = pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "marlo.duckdb_extension"

pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")

SOLVE = ("SELECT element_type, name, key, value, in_conflict, status, reduced_cost, basis_status, sol_index "
         "FROM marlo_solve_prescriptive(?, ?, ?)")
SOLVE_TIMED = SOLVE[:-1] + ", time_limit_sec => ?)"

# Knapsack data: capacity 7; the best pick is items 1 and 2 (value 9); item 4 is not available.
ITEMS = [(1, 3.0, 4.0, 1), (2, 4.0, 5.0, 1), (3, 5.0, 6.0, 1), (4, 1.0, 100.0, 0)]


def e(text: str) -> str:
    return quote(text, safe="_.-~/")


def col(prop: str, alias: str = "item") -> str:
    return f"[1,{prop},{alias}]"


def op(symbol: str, left: str, right: str) -> str:
    return f"[2,{e(symbol)},,{left}{right}]"


def const(value) -> str:
    return f"[5,,{e(str(value))}]"


def total(arg: str) -> str:
    return f"[6,sum,,{arg}]"


def problem(variables: list[str], constraints: list[str], objectives: list[str], refs: str = "[0,item,Item]") -> str:
    return f"[18,,,[19,,,{''.join(variables)}][20,,,{''.join(constraints)}][21,,,{''.join(objectives)}][12,,,{refs}]]"


def variable(name: str, kind: str, prop: str, lower: str = "[5,,NULL]", upper: str = "[5,,NULL]",
             filters: str = "") -> str:
    filter_list = f"[11,,,{filters}]" if filters else ""
    return f"[6,{name},{kind},{lower}{upper}[0,Item,Concept][1,{prop},Item]{filter_list}]"


def constraint(name: str, expr: str, keys: tuple[str, ...] = (), filters: str = "") -> str:
    filter_list = f"[11,,,{filters}]" if filters else ""
    key_list = "".join(f"[5,,{e(k)}]" for k in keys)
    return f"[6,{name},,{expr}{filter_list}[12,,,{key_list}]]"


@pytest.fixture(scope="module")
def con() -> duckdb.DuckDBPyConnection:
    connection = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    connection.execute("LOAD '" + str(EXTENSION).replace("'", "''") + "';")
    connection.execute("CREATE TABLE item(id INTEGER PRIMARY KEY, weight DOUBLE, worth DOUBLE, available INTEGER, "
                       "qty DOUBLE, pick DOUBLE, slot DOUBLE, flag DOUBLE, level DOUBLE)")
    connection.executemany("INSERT INTO item VALUES (?, ?, ?, ?, NULL, NULL, NULL, NULL, NULL)", ITEMS)
    for sql, args in [
        ("SELECT marlo_register_concept(?, ?, ?, ?)", ("Item", "item", "id", "")),
        *[("SELECT marlo_register_property(?, ?, ?)", ("Item", p, p))
          for p in ("weight", "worth", "available", "qty", "pick", "slot", "flag", "level")],
    ]:
        connection.execute(sql, list(args)).fetchall()
    yield connection
    connection.close()


def solve(con, text: str, conflict: bool = False, limit: int = 1, seconds: float | None = None):
    if seconds is None:
        return con.execute(SOLVE, [text, conflict, limit]).fetchall()
    return con.execute(SOLVE_TIMED, [text, conflict, limit, seconds]).fetchall()


def rows_of(result, kind: str) -> list[tuple]:
    return [r for r in result if r[0] == kind]


def test_worked_example_sum_bound_and_maximum(con):
    # One free continuous variable per item, sum(qty) <= 10, maximise sum(qty): the optimum is 10 and the one
    # constraint instance (no keys: key "") has shadow price 1.
    text = problem([variable("Variable_1", "cont", "qty")],
                   [constraint("Constraint_1", op("<=", total(col("qty")), const(10)))],
                   ["[6,maximize,," + total(col("qty")) + "]"])
    result = solve(con, text)
    assert result[-1][0] == "status" and result[-1][5] == "OPTIMAL"
    assert result[-1][3] == pytest.approx(10.0)
    assert {r[5] for r in result} == {"OPTIMAL"}
    variables = rows_of(result, "variable")
    assert sorted(r[2] for r in variables) == ["1", "2", "3", "4"]
    assert sum(r[3] for r in variables) == pytest.approx(10.0)
    assert all(r[1] == "Variable_1" and r[8] == 0 for r in variables)
    (row,) = rows_of(result, "constraint")
    assert row[1:3] == ("Constraint_1", "") and abs(row[3]) == pytest.approx(1.0)
    assert [r[0] for r in result[-3:]] == ["mip_gap", "solve_time", "status"]


KNAPSACK = problem(
    [variable("Variable_1", "bin", "pick")],
    [constraint("Capacity", op("<=", total(op("*", col("weight"), col("pick"))), const(7))),
     # keyed per item: an unavailable item cannot be picked
     constraint("Available", op("<=", col("pick"), col("available")), keys=("item",))],
    ["[6,maximize,," + total(op("*", col("worth"), col("pick"))) + "]"])


def test_binary_knapsack_with_keyed_constraint_instances(con):
    result = solve(con, KNAPSACK)
    assert result[-1][5] == "OPTIMAL" and result[-1][3] == pytest.approx(9.0)
    picked = {r[2]: round(r[3]) for r in rows_of(result, "variable")}
    assert picked == {"1": 1, "2": 1, "3": 0, "4": 0}
    available = {r[2] for r in rows_of(result, "constraint") if r[1] == "Available"}
    assert available == {"1", "2", "3", "4"}
    assert all(r[7] in {"BASIC", "AT_LOWER", "AT_UPPER", "FREE", "NONBASIC"} for r in rows_of(result, "variable"))


def test_several_solutions_are_numbered_best_first(con):
    result = solve(con, KNAPSACK, limit=3)
    assert result[-1][5] == "SOLUTION_LIMIT"
    variables = rows_of(result, "variable")
    assert sorted({r[8] for r in variables}) == [0, 1, 2]
    worth = {1: 4.0, 2: 5.0, 3: 6.0, 4: 100.0}
    totals = [sum(worth[int(r[2])] * r[3] for r in variables if r[8] == s) for s in range(3)]
    assert totals[0] == pytest.approx(9.0) and max(totals) == pytest.approx(9.0)
    # the values of the last solve are kept for queries
    kept = con.execute("SELECT sol_index, key_id, val FROM marlo_solution_values('Variable_1') "
                       "ORDER BY sol_index, key_id").fetchall()
    assert len(kept) == 12 and kept[0][:2] == (0, "1")


def test_bounds_filters_and_infeasible_conflict(con):
    # qty in [0, weight] for available items only; requiring sum >= 100 cannot hold (8 + 1... <= 13),
    # and a harmless upper row stays outside the conflict set.
    bounded = variable("Variable_1", "cont", "qty", lower=const(0), upper=col("weight"),
                       filters=op("=", col("available"), const(1)))
    text = problem([bounded],
                   [constraint("Low", op(">=", total(col("qty")), const(100))),
                    constraint("High", op("<=", total(col("qty")), const(1000)))],
                   ["[6,minimize,," + total(col("qty")) + "]"])
    result = solve(con, text, conflict=True)
    assert result[-1][5] == "INFEASIBLE" and result[-1][4] == 1
    conflict = {r[1]: r[4] for r in rows_of(result, "constraint")}
    assert conflict == {"Low": 1, "High": 0}
    assert rows_of(result, "variable") == []
    feasible = text.replace(e(">=") + ",,[6,sum,,[1,qty,item]][5,,100]", e(">=") + ",,[6,sum,,[1,qty,item]][5,,5]")
    result = solve(con, feasible)
    assert result[-1][5] == "OPTIMAL" and result[-1][3] == pytest.approx(5.0)
    assert sorted(r[2] for r in rows_of(result, "variable")) == ["1", "2", "3"]


def test_strict_comparison_on_integers_and_time_limit(con):
    text = problem([variable("Variable_1", "int", "qty", lower=const(0), upper=const(10))],
                   [constraint("C", op("<", total(col("qty")), const(7)))],
                   ["[6,maximize,," + total(col("qty")) + "]"])
    result = solve(con, text, seconds=30.0)
    assert result[-1][5] == "OPTIMAL" and result[-1][3] == pytest.approx(6.0)


SLOT = variable("Variable_2", "int", "slot", lower=const(1), upper=const(4))
FLAG = variable("Variable_3", "bin", "flag")
LEVEL = variable("Variable_4", "cont", "level", lower=const(0), upper=const(10))


def implies(antecedent: str, consequent: str) -> str:
    return f"[2,implies,,{antecedent}{consequent}]"


def weighted(prop: str, weight: str) -> str:
    return "[6,maximize,," + total(op("*", col(weight), col(prop))) + "]"


# (variables, constraints, objective, optimum): each optimum worked out by hand over the four items.
REFORMULATED = {
    # a permutation of 1..4; the smallest sum(id * slot) pairs large slots with small ids: 4+6+6+4
    "all_different": ([SLOT], [constraint("D", "[6,all_different,,[1,slot,item]]")],
                      "[6,minimize,," + total(op("*", col("id"), col("slot"))) + "]", 20.0),
    # slot in [1, 4] but never 1 nor 4 per item: maximum 3 each
    "not_equal": ([SLOT], [constraint("N", op("!=", col("slot"), const(4)), keys=("item",)),
                           constraint("M", op("!=", col("slot"), const(1)), keys=("item",))],
                  "[6,maximize,," + total(col("slot")) + "]", 12.0),
    # a level above 0 needs its flag, and a flag costs 5 against up to 10 of level per item
    "implies_worth_it": ([FLAG, LEVEL],
                         [constraint("I", implies(op("==", col("flag"), const(0)), op("<=", col("level"), const(0))),
                                     keys=("item",))],
                         "[6,maximize,," + op("-", total(col("level")), total(op("*", const(5), col("flag")))) + "]",
                         20.0),
    "implies_too_dear": ([FLAG, LEVEL],
                         [constraint("I", implies(op("==", col("flag"), const(0)), op("<=", col("level"), const(0))),
                                     keys=("item",))],
                         "[6,maximize,," + op("-", total(col("level")), total(op("*", const(15), col("flag")))) + "]",
                         0.0),
    # one non-zero level: the item worth 100
    "sos1": ([LEVEL], [constraint("S", "[6,sos1,,[26,,,[1,level,item]]]")], weighted("level", "worth"), 1000.0),
    # two neighbours in key order: items 3 and 4 (6 + 100 per unit)
    "sos2": ([LEVEL], [constraint("S", "[6,sos2,,[26,,,[1,level,item]]]")], weighted("level", "worth"), 1060.0),
}


@pytest.mark.parametrize("case", sorted(REFORMULATED))
def test_reformulated_constraints_reach_their_optimum(con, case):
    variables, constraints, objective, optimum = REFORMULATED[case]
    result = solve(con, problem(variables, constraints, [objective]))
    assert result[-1][5] == "OPTIMAL"
    assert result[-1][3] == pytest.approx(optimum)
    if case == "all_different":
        slots = sorted(round(r[3]) for r in rows_of(result, "variable"))
        assert slots == [1, 2, 3, 4]
        # one reported row for the whole constraint, however many rows it took
        assert [r[1:3] for r in rows_of(result, "constraint")] == [("D", "")]
    if case.startswith("implies"):
        assert sorted(r[2] for r in rows_of(result, "constraint")) == ["1", "2", "3", "4"]


@pytest.mark.parametrize("text, fragment", [
    (problem([variable("Variable_4", "cont", "level")],
             [constraint("C", implies(op("==", col("level"), const(1)), op("<=", col("level"), const(0))))], []),
     "binary decision variable"),
    (problem([variable("Variable_4", "cont", "level")],
             [constraint("C", op("!=", col("level"), const(1)))], []),
     "only solved over integer"),
    (problem([variable("Variable_1", "cont", "qty")],
             [constraint("C", op("<=", total(op("*", col("qty"), col("qty"))), const(1)))], []),
     "multiplies two decision variables"),
    (problem([variable("Variable_1", "real", "qty")], [], []), "expected cont, int or bin"),
    ("[9,,,]", "PROBLEM record"),
])
def test_model_errors_are_statement_errors(con, text, fragment):
    with pytest.raises(duckdb.Error, match=fragment):
        solve(con, text)


def test_bad_limits_are_refused(con):
    empty = "[18,,,[19,,,][20,,,][21,,,][12,,,]]"
    with pytest.raises(duckdb.Error, match="solution limit"):
        solve(con, empty, limit=0)
    with pytest.raises(duckdb.Error, match="time_limit_sec"):
        solve(con, empty, seconds=0.0)
    assert solve(con, empty)[-1][5] == "OPTIMAL"


def test_solved_values_are_read_in_queries_through_marlo_values(con):
    result = solve(con, KNAPSACK, limit=2)
    solved = {(r[8], r[2]): r[3] for r in rows_of(result, "variable")}
    # the variable's own concept, as the package registers it: rows keyed by the instance key text
    con.execute("CREATE OR REPLACE TABLE variable_1(id VARCHAR)")
    con.execute("INSERT INTO variable_1 SELECT CAST(id AS VARCHAR) FROM item")
    con.execute("SELECT marlo_register_concept(?, ?, ?, ?)", ["Variable_1", "variable_1", "id", ""]).fetchall()
    for sol in (0, 1):
        ast = ("[9,,,[10,,,[7,k,,[1,id,v]][7,val,,[0,x,Primitive]]]"
               f"[11,,,[2,marlo_values,,[0,v,Variable_1][0,x,Primitive][5,,{sol}]]][12,,,]"
               "[13,,,[0,v,Variable_1][0,x,Primitive]][15,,,]]")
        got = dict(con.execute(f'SELECT * FROM "marlo_query_{ast}"').fetchall())
        assert got == pytest.approx({key: value for (s, key), value in solved.items() if s == sol})
        # the compile road gives the same SQL text, reading the engine's kept values
        sql = con.execute("SELECT marlo_compile_ast(?)", [ast]).fetchone()[0]
        assert "marlo_solution_values('Variable_1')" in sql
    # a value compared with a column filters instead of binding
    ast = ("[9,,,[10,,,[7,k,,[1,id,v]]][11,,,[2,marlo_values,,[0,v,Variable_1][5,,1][5,,0]]][12,,,]"
           "[13,,,[0,v,Variable_1]][15,,,]]")
    picked = sorted(k for (k,) in con.execute(f'SELECT * FROM "marlo_query_{ast}"').fetchall())
    assert picked == sorted(key for (s, key), value in solved.items() if s == 0 and round(value) == 1)
