"""Text functions the engine adds because DuckDB has none of its own."""
from __future__ import annotations

import pathlib

import duckdb
import pytest

import tolvin_duckdb

EXTENSION = pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "marlo.duckdb_extension"

pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")


@pytest.fixture(scope="module")
def con() -> duckdb.DuckDBPyConnection:
    connection = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    connection.execute("LOAD '" + str(EXTENSION).replace("'", "''") + "';")
    yield connection
    connection.close()


@pytest.mark.parametrize(
    "text, code",
    [
        ("Robert", "R163"),
        ("Rupert", "R163"),
        ("Tymczak", "T522"),  # a vowel between two letters of one code counts both
        ("Pfister", "P236"),  # the first letter's own code is not repeated
        ("Ashcraft", "A261"),  # H does not separate letters of one code
        ("Honeyman", "H555"),
        ("a", "A000"),
        ("  o'Hara-2 ", "O600"),  # what is not a letter is passed over
        ("", ""),
        ("123", ""),
        (None, None),
    ],
)
def test_soundex(con, text, code):
    assert con.execute("SELECT marlo_soundex(?)", [text]).fetchone()[0] == code
