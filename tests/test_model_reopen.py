"""A database file can be opened again in the same process after its first model is gone.

The engine keeps a connection of its own to each database it is loaded into; without the model's
pinned host connection DuckDB would wait forever for that database to shut down before reopening
the file. The scenario runs in a child process with a time limit so that a regression fails
instead of hanging the suite.
"""
from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import tolvin_duckdb

EXTENSION = pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "marlo.duckdb_extension"

SCRIPT = textwrap.dedent(
    """
    import gc, sys
    import duckdb
    import tolvin_duckdb
    path = sys.argv[1]
    first = tolvin_duckdb.Model(db_path=path)
    first.con.execute("CREATE TABLE t(a INTEGER)")
    first.con.execute("INSERT INTO t VALUES (1), (2)")
    first.con.close()
    del first
    gc.collect()
    second = tolvin_duckdb.Model(db_path=path)
    print("model", second.con.execute("SELECT count(*) FROM t").fetchone()[0])
    own = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
    print("own", own.execute("SELECT count(*) FROM t").fetchone()[0])
    """
)


@pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")
def test_file_database_reopens_after_its_model_is_gone(tmp_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = str(pathlib.Path(tolvin_duckdb.__file__).resolve().parent.parent)
    done = subprocess.run(
        [sys.executable, "-c", SCRIPT, str(tmp_path / "reopen.db")],
        capture_output=True, text=True, timeout=120, env=env,
    )
    assert done.returncode == 0, done.stderr
    lines = [line for line in done.stdout.splitlines() if not line.startswith("LOADED MARLO FROM: ")]
    assert lines == ["model 2", "own 2"]
