"""An optimisation problem: assign crews to jobs at least cost, one constraint per job and per crew.

Run it with `python examples/optimisation.py`. A `Problem` over a model
- `solve_for(Concept.prop, type=..., lower=..., upper=...)` makes one decision variable per row of
  the concept ("cont", "int" or "bin"); after a solve the values are written back into that
  property, so the solution is read with ordinary queries,
- `satisfy(model.require(...))` turns a requirement into constraints; an aggregate with `.per(x)`
  gives one constraint per group (per job, per crew),
- `minimize(...)` / `maximize(...)` set the objective, `solve()` runs the engine's solver, and
  `solve_info()` reports the termination status and the objective value.
The optimum is checked against a brute-force search in plain Python.
"""
import itertools

import pandas as pd

import tolvin_duckdb as td
from tolvin_duckdb import Float, Integer, String
from tolvin_duckdb.reasoners.prescriptive import Problem
from tolvin_duckdb.std.aggregates import sum as total

model = td.Model("optimisation")

Crew = model.Concept("Crew", identify_by={"name": String})
Job = model.Concept("Job", identify_by={"title": String})
Option = model.Concept("Option", identify_by={"crew_name": String, "job_title": String})
Option.crew = model.Property(f"{Option} is done by {Crew:crew}")
Option.job = model.Property(f"{Option} does {Job:job}")
Option.cost = model.Property(f"{Option} costs {Float:cost}")
Option.chosen = model.Property(f"{Option} is chosen {Integer:chosen}")

crews, jobs = ["ann", "bob", "cy", "di"], ["paint", "wire", "tile"]
cost = {
    ("ann", "paint"): 4, ("ann", "wire"): 7, ("ann", "tile"): 3,
    ("bob", "paint"): 2, ("bob", "wire"): 6, ("bob", "tile"): 5,
    ("cy", "paint"): 8, ("cy", "wire"): 3, ("cy", "tile"): 4,
    ("di", "paint"): 6, ("di", "wire"): 4, ("di", "tile"): 6,
}
model.define(*[Crew.new(name=c) for c in crews], *[Job.new(title=j) for j in jobs])
options = model.data(pd.DataFrame([{"crew": c, "job": j, "cost": float(v)} for (c, j), v in cost.items()]))
model.define(
    Option.new(
        crew_name=options.crew,
        job_title=options.job,
        crew=Crew.lookup(name=options.crew),
        job=Job.lookup(title=options.job),
        cost=options.cost,
    )
)

problem = Problem(model)
problem.solve_for(Option.chosen, type="bin")
# Each job is done by exactly one crew; each crew takes at most one job.
problem.satisfy(model.require(total(Option.chosen).per(Option.job) == 1))
problem.satisfy(model.require(total(Option.chosen).per(Option.crew) <= 1))
problem.minimize(total(Option.cost * Option.chosen))
print(problem)
problem.solve()

info = problem.solve_info()
print(info)
assert info.termination_status == "OPTIMAL"

# The solution was written back into Option.chosen: read it with a query.
plan = (
    model.where(Option.chosen == 1)
    .select(Option.job.title.alias("job"), Option.crew.name.alias("crew"), Option.cost)
    .to_df()
    .sort_values("job")
)
print(plan.to_string(index=False))

# Brute force: every way to give the three jobs to three different crews.
best = min(itertools.permutations(crews, len(jobs)), key=lambda chosen: sum(map(cost.get, zip(chosen, jobs))))
best_cost = sum(map(cost.get, zip(best, jobs)))
assert abs(info.objective_value - best_cost) < 1e-9
assert dict(zip(plan["job"], plan["crew"])) == dict(zip(jobs, best))
assert plan["cost"].sum() == best_cost
print("The solver's plan is the cheapest one.")
