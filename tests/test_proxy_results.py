"""A write through the model's connection answers with its own result.

The proxy asks the engine which views read a written table; those questions run before the write,
so the caller fetches the write's row count, not the answer to a lookup.
"""
from __future__ import annotations

import pathlib

import pytest

import tolvin_duckdb

EXTENSION = pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "marlo.duckdb_extension"


@pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")
def test_first_and_later_writes_return_their_row_counts():
    model = tolvin_duckdb.Model()
    model.con.execute("CREATE TABLE t(a INTEGER)")
    steps = [
        ("INSERT INTO t VALUES (1), (2)", [(2,)]),
        ("INSERT INTO t VALUES (3)", [(1,)]),
        ("UPDATE t SET a = a + 1", [(3,)]),
        ("DELETE FROM t WHERE a > 2", [(2,)]),
        ("SELECT a FROM t", [(2,)]),
    ]
    for sql, expected in steps:
        assert model.con.execute(sql).fetchall() == expected, sql
