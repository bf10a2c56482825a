"""A first model: concepts, properties, a relationship, facts from DataFrames, queries and a requirement.

Run it with `python examples/quickstart.py`. The model opens an in-memory DuckDB database and
loads the marlo engine into it; every declaration below becomes a table or column there.
"""
import pandas as pd

import tolvin_duckdb as td
from tolvin_duckdb import Integer, String

model = td.Model("quickstart")

# The schema: two concepts, their properties, and a relationship between people.
City = model.Concept("City", identify_by={"code": String})
Person = model.Concept("Person", identify_by={"id": Integer})
City.name = model.Property(f"{City} has {String:name}")
Person.name = model.Property(f"{Person} has {String:name}")
Person.age = model.Property(f"{Person} has {Integer:age}")
Person.lives_in = model.Property(f"{Person} lives in {City}")
Person.knows = model.Relationship(f"{Person} knows {Person}")

# Facts, from ordinary DataFrames. `model.data` stores each frame as a table of the model's
# database; its columns then stand for "every row of the frame" in a definition.
cities = model.data(pd.DataFrame({"code": ["AMS", "OSL"], "name": ["Amsterdam", "Oslo"]}))
people = model.data(
    pd.DataFrame(
        {
            "id": [1, 2, 3, 4],
            "name": ["Ada", "Grace", "Edsger", "Barbara"],
            "age": [36, 45, 52, 29],
            "city": ["AMS", "OSL", "AMS", "OSL"],
        }
    )
)
friendships = model.data(pd.DataFrame({"person": [1, 1, 3, 4], "friend": [2, 3, 4, 2]}))

# Columns named like properties map onto them; the city code becomes a link to a City.
model.define(City.new(**cities.to_schema()))
model.define(Person.new(**people.to_schema(exclude=["city"]), lives_in=City.lookup(code=people.city)))
model.define(Person.knows(Person.lookup(id=friendships.person), Person.lookup(id=friendships.friend)))

# A requirement: checked before every query runs.
model.require(Person.age >= 0, name="ages_are_not_negative")

# Who lives in Amsterdam?
in_amsterdam = model.where(Person.lives_in == City, City.code == "AMS").select(
    Person.name, Person.age, City.name.alias("city")
)
print("People in Amsterdam:")
print(in_amsterdam.to_df().sort_values("age").to_string(index=False))

# Who knows someone living in Oslo?
friend = Person.ref()
knows_oslo = model.where(
    Person.knows(friend), friend.lives_in == City, City.code == "OSL"
).select(Person.name, friend.name.alias("friend"))
print()
print("People with a friend in Oslo:")
print(knows_oslo.to_df().sort_values(["name", "friend"]).to_string(index=False))

# A wrapped frame can also be queried directly, joined to the model's concepts.
trips = model.data(pd.DataFrame({"traveller": [1, 2, 4], "to": ["OSL", "OSL", "AMS"], "days": [3, 5, 2]}))
away = model.where(Person.id == trips.traveller, City.code == trips.to, Person.lives_in != City).select(
    Person.name, City.name.alias("destination"), trips.days
)
print()
print("Trips away from home:")
print(away.to_df().sort_values("name").to_string(index=False))

# Facts that break the requirement are refused at the next query.
model.define(Person.new(id=5, name="Nobody", age=-1))
print()
try:
    in_amsterdam.to_df()
except ValueError as refusal:
    print("Refused:", refusal)
