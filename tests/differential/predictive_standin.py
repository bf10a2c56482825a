"""What the predictive differential tests share: the extension stand-in and a model that prints nothing."""
from __future__ import annotations

import contextlib
import io
from pathlib import Path

import pytest

import tolvin_duckdb
from tolvin_duckdb import Model

STANDIN = Path(tolvin_duckdb.__file__).parent / "anofox_tabfm.duckdb_extension"
needs_extension = pytest.mark.skipif(not STANDIN.exists(), reason="the anofox_tabfm extension is not built")


def quiet(fn, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()):
        return fn(*args, **kwargs)


def quiet_model() -> Model:
    return quiet(Model)
