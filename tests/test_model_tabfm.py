"""Loading the tabular-model extension: local builds, and the guarded download road."""
from __future__ import annotations

import os
import shutil
from pathlib import Path

import duckdb
import pytest

import tolvin_duckdb
import tolvin_duckdb.model_connection as mc

ENGINE_FILE = Path(tolvin_duckdb.__file__).parent / "marlo.duckdb_extension"
BUILD = "dezov_azaza/zudara_rodez_odevaveda/anofox_tabfm.duckdb_extension"
FAILURE_START = "Error loading anofox_tabfm (needed for TabICL predictive reasoning): "
FAILURE_END = (
    ". Run diduzav/uvozod_ovadov_edori.ro to build it, or check network access to DuckDB's "
    "community extension repository."
)


@pytest.fixture
def isolated(tmp_path, monkeypatch):
    """A working directory, home and package layout of the test's own, all under tmp_path."""
    work = tmp_path / "work"
    home = tmp_path / "home"
    package = tmp_path / "site" / "lib" / "tolvin_duckdb"
    for folder in (work, home, package):
        folder.mkdir(parents=True)
    monkeypatch.chdir(work)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    model = tolvin_duckdb.Model()
    # Only after the engine is in: the tabular-model search then sees this layout alone.
    monkeypatch.setattr(mc, "__file__", str(package / "model_connection.py"))
    return model, work, home


def _tabfm_loaded(model):
    rows = model.con.execute(
        "SELECT loaded FROM duckdb_extensions() WHERE extension_name = 'anofox_tabfm'"
    ).fetchall()
    return bool(rows and rows[0][0])


def test_broken_local_build_is_tried_twice_then_the_download_fails_offline(isolated, capsys):
    model, work, _home = isolated
    broken = work / BUILD
    broken.parent.mkdir(parents=True)
    broken.write_bytes(b"not an extension")
    capsys.readouterr()

    assert mc.load_anofox_tabfm_extension(model) is False

    out = capsys.readouterr().out
    # DuckDB's own error texts span several lines.
    assert out.startswith(f"Error loading {broken}: ")
    assert out.count(f"Error loading {broken}: ") == 2
    tail = out[out.index(FAILURE_START):]
    assert tail.rstrip("\n").endswith(FAILURE_END) and tail.count(FAILURE_START) == 1
    assert not _tabfm_loaded(model)


def test_unsigned_download_never_reaches_the_models_connection(isolated, capsys):
    """The model's connection accepts unsigned code; the downloaded extension must not ride on that."""
    model, _work, home = isolated
    platform = duckdb.execute("PRAGMA platform").fetchone()[0]
    version = "v" + duckdb.__version__
    installed = home / ".duckdb" / "extensions" / version / platform
    installed.mkdir(parents=True)
    # Any unsigned binary stands for a tampered download; INSTALL finds it already there.
    shutil.copy(ENGINE_FILE, installed / "anofox_tabfm.duckdb_extension")
    capsys.readouterr()

    assert mc.load_anofox_tabfm_extension(model) is False

    out = capsys.readouterr().out
    assert out.startswith(FAILURE_START) and "signature" in out
    assert out.rstrip("\n").endswith(FAILURE_END) and out.count(FAILURE_START) == 1
    assert not _tabfm_loaded(model)


def test_repeated_call_searches_again(isolated, capsys):
    model, work, _home = isolated
    broken = work / BUILD
    broken.parent.mkdir(parents=True)
    broken.write_bytes(b"x")
    mc.load_anofox_tabfm_extension(model)
    first = capsys.readouterr().out
    mc.load_anofox_tabfm_extension(model)
    assert capsys.readouterr().out == first


def test_single_quote_in_working_directory_reaches_duckdb_doubled(tmp_path, monkeypatch, capsys):
    odd = tmp_path / "it's"
    odd.mkdir()
    monkeypatch.chdir(odd)
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    (odd / BUILD).parent.mkdir(parents=True)
    (odd / BUILD).write_bytes(b"x")
    model = tolvin_duckdb.Model()
    monkeypatch.setattr(mc, "__file__", str(tmp_path / "a" / "b" / "model_connection.py"))
    sent: list = []
    original = model.con.execute

    def spy(sql, *args, **kwargs):
        sent.append(sql)
        return original(sql, *args, **kwargs)

    monkeypatch.setattr(model.con, "execute", spy)
    mc.load_anofox_tabfm_extension(model)
    expected = "LOAD '" + os.path.abspath(BUILD).replace("'", "''") + "';"
    assert sent[:2] == [expected, expected]
