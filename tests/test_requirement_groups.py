"""Requirements over groups: every per-group form is violated exactly where some group breaks it.

Sources carry a supply and routes an amount; a requirement compares each source's total amount with a
constant or with the source's own supply. The expected outcome is worked out in plain Python over the
same rows: a group is a source with at least one route, and a NULL supply compares as unknown.
"""
from __future__ import annotations

import operator

import pytest

import tolvin_duckdb as tolvin
from tolvin_duckdb.std.aggregates import sum as total

prescriptive = pytest.importorskip("tolvin_duckdb.reasoners.prescriptive")

CAP = 5
OPS = {"==": operator.eq, "<=": operator.le, ">=": operator.ge}

# Source 2 has no route: a group with no rows, which a total counted as 0 would break under >=.
# Source 3 has no supply: its comparison with the supply is unknown, never a violation.
SUPPLY = {0: 5.0, 1: 4.0, 2: 1.0, 3: None}
ROUTES = {  # (route id, source id, amount); totals per source in the comment
    "supply-met-exactly": [(0, 0, 2.0), (1, 0, 3.0), (2, 1, 4.0), (3, 3, 7.0)],  # 5, 4, 7
    "under": [(0, 0, 1.0), (1, 0, 1.0), (2, 1, 4.0), (3, 3, 5.0)],  # 2, 4, 5
    "over": [(0, 0, 4.0), (1, 0, 3.0), (2, 1, 4.0), (3, 3, 5.0)],  # 7, 4, 5
    "cap-met-exactly": [(0, 0, 2.0), (1, 0, 3.0), (2, 1, 5.0), (3, 3, 5.0)],  # 5, 5, 5
}


def _model(routes):
    model = tolvin.Model("groups")
    source, route = model.Concept("Source"), model.Concept("Route")
    model.Property(f"{source} has {tolvin.Float:supply}")
    model.Property(f"{route} from {source:src}")
    model.Property(f"{route} has {tolvin.Float:amount}")
    model.con.executemany("INSERT INTO source (id, supply) VALUES (?, ?)", list(SUPPLY.items()))
    model.con.executemany("INSERT INTO route (id, src_id, amount) VALUES (?, ?, ?)", routes)
    return model, source, route


def _expected_violation(routes, op, rhs):
    totals: dict = {}
    for _, src, amount in routes:
        totals[src] = totals.get(src, 0.0) + amount
    bound = {src: CAP if rhs == "constant" else SUPPLY[src] for src in totals}
    return any(bound[src] is not None and not OPS[op](value, bound[src]) for src, value in totals.items())


def _comparison(op, rhs):
    def compare(amount_total, group):
        bound = CAP if rhs == "constant" else group.supply
        if op == "==":
            return amount_total == bound
        return amount_total <= bound if op == "<=" else amount_total >= bound

    return compare


# Each form states the same requirement per source; `group` is what the bound is read from.
def _by_property(model, source, route, compare, name):
    return model.require(compare(total(route.amount).per(route.src), route.src), name=name)


def _scoped(model, source, route, compare, name):
    s = source.ref("s")
    return model.where(route.src == s).require(compare(total(route.amount).per(s), s), name=name)


def _aggregate_where(model, source, route, compare, name):
    s = source.ref("s")
    return model.require(compare(total(route.amount).per(s).where(route.src == s), s), name=name)


def _aggregate_where_over_a_variable(model, source, route, compare, name):
    s, r = source.ref("s"), route.ref("r")
    return model.require(compare(total(r.amount).per(s).where(r.src == s), s), name=name)


def _narrowed(model, source, route, compare, name):
    s = source.ref("s")
    return model.require(compare(total(route.amount).per(s), s), name=name).where(route.src == s)


FORMS = [_by_property, _scoped, _aggregate_where, _aggregate_where_over_a_variable, _narrowed]


def test_the_table_has_both_outcomes_for_every_comparison():
    for rhs in ("constant", "supply"):
        for op in OPS:
            outcomes = {_expected_violation(routes, op, rhs) for routes in ROUTES.values()}
            assert outcomes == {True, False}, (rhs, op)


@pytest.mark.parametrize("rhs", ["constant", "supply"])
@pytest.mark.parametrize("form", FORMS, ids=lambda f: f.__name__.strip("_"))
def test_grouped_requirement_is_violated_exactly_where_a_group_breaks_it(form, rhs):
    for label, routes in ROUTES.items():
        model, source, route = _model(routes)
        handles = {op: form(model, source, route, _comparison(op, rhs), "total" + op) for op in OPS}
        problem = prescriptive.Problem(model)
        for op, handle in handles.items():
            if _expected_violation(routes, op, rhs):
                with pytest.raises(ValueError, match="^Requirement 'total" + op + r"' violated( in \d+ groups)?$"):
                    problem.verify([handle])
            else:
                problem.verify([handle])
        # Before a query, the requirements are checked in the order they were stated.
        first_broken = next((op for op in OPS if _expected_violation(routes, op, rhs)), None)
        if first_broken is None:
            assert sorted(int(i) for i in model.select(route.id).to_df()["id"]) == [r[0] for r in routes], label
        else:
            with pytest.raises(ValueError, match="^Requirement 'total" + first_broken + r"' violated( in \d+ groups)?$"):
                model.select(route.id).to_df()


def test_requirement_over_concepts_joined_by_nothing_is_refused():
    model, source, route = _model(ROUTES["under"])
    s = source.ref("s")
    model.require(total(route.amount).per(s) <= CAP, name="unjoined")
    with pytest.raises(ValueError, match=r"^Requirement condition references multiple concepts \("):
        model.select(route.id).to_df()


def test_narrowing_in_steps_is_checked_once_the_filters_join_the_groups():
    model, source, route = _model(ROUTES["over"])
    s = source.ref("s")
    handle = model.require(total(route.amount).per(s) <= s.supply, name="capped")
    # The first filter alone leaves the sources unjoined; the second joins them.
    handle.where(route.amount > 0).where(route.src == s)
    # Source 0 ships 4 + 3 = 7 over its supply of 5.
    with pytest.raises(ValueError, match="^Requirement 'capped' violated$"):
        prescriptive.Problem(model).verify([handle])
    model.con.execute("UPDATE route SET amount = 1 WHERE src_id = 0")
    prescriptive.Problem(model).verify([handle])
    assert len(model.select(route.id).to_df()) == 4


@pytest.mark.parametrize("op, amount, holds", [
    ("==", CAP + 1e-12, True), ("==", CAP - 1e-3, False),
    ("<=", CAP + 1e-12, True), ("<=", CAP + 1e-3, False),
    (">=", CAP - 1e-12, True), (">=", CAP - 1e-3, False),
])
def test_verify_allows_a_total_the_solvers_tolerance_and_no_more(op, amount, holds):
    # Two routes whose amounts add up to `amount` in floating point, as a solver's values do.
    model, source, route = _model([(0, 0, amount - 2.0), (1, 0, 2.0)])
    handle = _scoped(model, source, route, _comparison(op, "constant"), "near")
    if holds:
        prescriptive.Problem(model).verify([handle])
    else:
        with pytest.raises(ValueError, match="^Requirement 'near' violated$"):
            prescriptive.Problem(model).verify([handle])
