"""A first model on the embedded in-memory database.

A Model opens DuckDB, loads the marlo engine into its connection and empties the engine's catalog;
here the catalog is then filled through the engine's own SQL functions and read back.
"""
import tolvin_duckdb

model = tolvin_duckdb.Model("quickstart")
print("engine loaded:", model.extension_loaded)

con = model.con
con.execute("CREATE TABLE person (id INTEGER PRIMARY KEY, name VARCHAR)")
con.execute("CREATE TABLE pet (id INTEGER PRIMARY KEY, name VARCHAR, owner_id INTEGER)")
con.execute("INSERT INTO person VALUES (1, 'Ada'), (2, 'Grace')")
con.execute("INSERT INTO pet VALUES (10, 'Bit', 1), (11, 'Byte', 2)")

for sql, args in [
    ("SELECT marlo_register_concept(?, ?, ?, ?);", ["Person", "person", "id", ""]),
    ("SELECT marlo_register_concept(?, ?, ?, ?);", ["Pet", "pet", "id", ""]),
    ("SELECT marlo_register_property(?, ?, ?);", ["Person", "name", "name"]),
    ("SELECT marlo_register_relationship(?, ?, ?, ?);", ["Pet", "owner", "Person", "FK:owner_id"]),
    ("SELECT marlo_register_fk(?, ?, ?, ?);", ["pet", "owner_id", "person", "id"]),
    ("SELECT marlo_register_constraint(?, ?)", ["every_pet_has_an_owner",
                                                "SELECT id FROM pet WHERE owner_id IS NULL"]),
]:
    con.execute(sql, args).fetchall()

print(con.execute("SELECT * FROM marlo_catalog_entries()").df().to_string(index=False))
print("constraints:", con.execute("SELECT marlo_get_constraints()").fetchone()[0])
