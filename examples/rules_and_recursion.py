"""Rules: derived properties, a recursive relationship, a recursive minimum and an aggregate over derived facts.

Run it with `python examples/rules_and_recursion.py`. A rule is `model.where(body...).define(head)`:
whenever the body holds, the head holds too. Rules are evaluated by the engine before each query that
needs them, recursion included, so later changes to the data show up in the next answer.
Every answer is checked against the same result computed in plain Python.
"""
import pandas as pd

import tolvin_duckdb as td
from tolvin_duckdb import Float, Integer, String, not_
from tolvin_duckdb.std import aggregates as agg

model = td.Model("rules")

Employee = model.Concept("Employee", identify_by={"id": Integer})
Employee.name = model.Property(f"{Employee} has {String:name}")
Employee.salary = model.Property(f"{Employee} earns {Float:salary}")
Employee.boss = model.Property(f"{Employee} reports to {Employee:boss}")
# Filled by rules below, never loaded directly.
Employee.under = model.Relationship(f"{Employee} works under {Employee}")
Employee.bonus = model.Property(f"{Employee} gets a bonus of {Float:bonus}")
Employee.level = model.Property(f"{Employee} is at level {Integer:level}")

staff = pd.DataFrame(
    {
        "id": [1, 2, 3, 4, 5, 6],
        "name": ["Ada", "Bo", "Cy", "Di", "Ed", "Flo"],
        "salary": [300.0, 200.0, 150.0, 120.0, 90.0, 80.0],
    }
)
lines = pd.DataFrame({"id": [2, 3, 4, 5, 6], "boss": [1, 1, 2, 2, 4]})  # Ada is the top

people, reporting = model.data(staff), model.data(lines)
model.define(Employee.new(**people.to_schema()))
# A define without where() writes facts once: here one boss link per row of the frame.
model.define(Employee.boss(Employee.lookup(id=reporting.id), Employee.lookup(id=reporting.boss)))

x, y, z = Employee.ref(), Employee.ref(), Employee.ref()

# Recursion: x works under y when y is x's boss, or the boss of someone x works under.
model.where(x.boss == y).define(x.under(y))
model.where(x.under(y), y.boss == z).define(x.under(z))

# A derived value: everyone with a boss and a salary over 100 gets a tenth of it as a bonus.
model.where(x.salary > 100, x.boss == y).define(x.bonus(x.salary / 10))

# A recursive minimum: the top is at level 0, everyone else one below their boss.
model.where(x.id == 1).define(x.level(0))
model.where(x.boss == y).define(x.level(agg.min(y.level + 1)))

# --- the same facts in plain Python ---------------------------------------------------------------
boss_of = dict(zip(lines["id"], lines["boss"]))
name_of = dict(zip(staff["id"], staff["name"]))
salary_of = dict(zip(staff["id"], staff["salary"]))


def chain(person):
    """Everyone above `person`, nearest first."""
    above = []
    while person in boss_of:
        person = boss_of[person]
        above.append(person)
    return above


# --- reading the answers ---------------------------------------------------------------------------
# Columns get the names given with alias(); a bare property keeps its own name.
under = model.where(x.under(y)).select(x.name.alias("employee"), y.name.alias("above")).to_df()
print("Who works under whom:")
print(under.sort_values(["employee", "above"]).to_string(index=False))
expected = {(name_of[p], name_of[b]) for p in boss_of for b in chain(p)}
assert set(map(tuple, under[["employee", "above"]].values)) == expected

bonus = model.where(x.bonus > 0).select(x.name, x.bonus).to_df()
print("\nBonuses:")
print(bonus.sort_values("name").to_string(index=False))
assert dict(zip(bonus["name"], bonus["bonus"])) == {
    name_of[p]: salary_of[p] / 10 for p in boss_of if salary_of[p] > 100
}

levels = model.select(x.name, x.level).to_df()
assert dict(zip(levels["name"], levels["level"])) == {name_of[p]: len(chain(p)) for p in name_of}

# An aggregate over derived facts: how many people work under each manager.
team = model.where(x.under(y)).select(y.name.alias("manager"), agg.count(x).per(y).alias("people")).to_df()
print("\nTeam sizes:")
print(team.sort_values("manager").to_string(index=False))
sizes = {}
for p in boss_of:
    for b in chain(p):
        sizes[name_of[b]] = sizes.get(name_of[b], 0) + 1
assert dict(zip(team["manager"], team["people"])) == sizes

# Negation: nobody is above the top.
top = model.where(not_(x.under(y))).select(x.name).to_df()
assert top["name"].tolist() == ["Ada"]

# Rules follow the data: a new hire under Flo is six levels deep at the next question.
model.define(Employee.new(id=7, name="Gus", salary=70.0, boss=Employee.lookup(id=6)))
boss_of[7], name_of[7] = 6, "Gus"
levels = model.select(x.name, x.level).to_df()
assert dict(zip(levels["name"], levels["level"]))["Gus"] == len(chain(7)) == 4
print("\nAll rule answers match the plain-Python ones.")
