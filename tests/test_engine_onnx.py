"""Native ONNX inference: this engine build has no ONNX Runtime binding and says so."""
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


def test_availability_is_false(con):
    assert con.execute("SELECT marlo_has_onnxruntime()").fetchone()[0] is False


@pytest.mark.parametrize(
    "statement, name",
    [
        ("SELECT * FROM marlo_gnn_infer(?, ?, ?, ?, ?)", "marlo_gnn_infer"),
        ("SELECT id, quantiles FROM marlo_onnx_quantile_regress(?, ?, ?)", "marlo_onnx_quantile_regress"),
    ],
)
def test_inference_refuses_instead_of_answering(con, statement, name):
    arguments = ["model.onnx", "Node", "SELECT 1", "{}", "classification"][: statement.count("?")]
    with pytest.raises(duckdb.Error, match=name + " is not available: .*no ONNX Runtime"):
        con.execute(statement, arguments).fetchall()
