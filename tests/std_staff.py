"""A small staff model shared by the standard-library tests that run through the engine."""
from __future__ import annotations

import pathlib

import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb.types import Integer, String

EXTENSION = pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "marlo.duckdb_extension"
needs_engine = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")

# (id, name, age, score, company id); person 6 has no company and no score.
PEOPLE = [
    (1, "ann", 30, 10, 10),
    (2, "bob", 40, 20, 11),
    (3, "cy", 50, 20, 10),
    (4, "dee", 40, 40, 10),
    (5, "eve", 30, 5, 11),
    (6, "fay", 60, None, None),
]


class Staff:
    def __init__(self) -> None:
        model = tolvin_duckdb.Model()
        self.model = model
        self.Company = model.Concept("Company", identify_by={"id": Integer})
        self.Company.title = model.Property(f"{self.Company} has {String:title}")
        self.Person = model.Concept("Person", identify_by={"id": Integer})
        self.Person.name = model.Property(f"{self.Person} has {String:name}")
        self.Person.age = model.Property(f"{self.Person} has {Integer:age}")
        self.Person.score = model.Property(f"{self.Person} has {Integer:score}")
        self.Person.works_for = model.Property(f"{self.Person} works for {self.Company}")
        model.con.execute("INSERT INTO company VALUES (10, 'Acme'), (11, 'Zeta'), (12, 'Void')")
        model.con.execute(
            "INSERT INTO person (id, name, age, score, works_for_id) VALUES "
            + ", ".join("(" + ", ".join("NULL" if v is None else repr(v) for v in row) + ")" for row in PEOPLE)
        )

    def sql(self, text: str) -> list:
        return self.model.con.execute(text).fetchall()


def _plain(value):
    # Frames carry pandas' missing markers where DuckDB's own rows carry None.
    return None if pd.isna(value) else value


def rows(query) -> list:
    records = query.to_df().itertuples(index=False, name=None)
    return sorted((tuple(_plain(v) for v in record) for record in records), key=repr)
