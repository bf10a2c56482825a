"""A small model for the question-layer tests, importable by spawned children and the CLI."""
from __future__ import annotations

import os
import signal
import subprocess
import sys

import duckdb

import tolvin_duckdb as td
from tolvin_duckdb import Integer, String

ROWS = [(1, "Ada", 36, "AMS"), (2, "Grace", 45, "OSL"), (3, "Edsger", 52, "AMS")]


def build_model(con=None):
    """The declarations only: over a file that already holds the rows, this is the rebuild."""
    model = td.Model("nlq", connection=con) if con is not None else td.Model("nlq")
    City = model.Concept("City", identify_by={"code": String})
    Person = model.Concept("Person", identify_by={"id": Integer})
    City.name = model.Property(f"{City} has {String:name}")
    Person.name = model.Property(f"{Person} has {String:name}")
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.lives_in = model.Property(f"{Person} lives in {City}")
    return model


def populate(model):
    model.con.execute("INSERT INTO city (code, name) VALUES ('AMS', 'Amsterdam'), ('OSL', 'Oslo')")
    for pid, name, age, city in ROWS:
        model.con.execute(
            f"INSERT INTO person (id, name, age, lives_in_id) VALUES ({pid}, '{name}', {age}, '{city}')"
        )
    return model


def write_database(path):
    """Build the model's file and let go of it, so children can open it read-only."""
    con = duckdb.connect(str(path), config={"allow_unsigned_extensions": "true"})
    populate(build_model(con))
    con.close()


def write_database_in_child(path):
    """A process of its own writes the file, so no lock of this process stays on it."""
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, root]))
    env.pop("MARLO_DB_PATH", None)
    subprocess.run(
        [sys.executable, "-c", f"import nlq_models; nlq_models.write_database({str(path)!r})"],
        check=True, env=env, capture_output=True, timeout=300,
    )


def rebuild_that_dies(con):
    os.kill(os.getpid(), signal.SIGKILL)


def rebuild_that_fails(con):
    raise ValueError("boom")


def no_graphs(model):
    return {}
