"""Optional package modules: a miss is searched for once, a present module always wins."""
from __future__ import annotations

import importlib
import sys
import types

import pytest

from tolvin_duckdb import optional_modules
from tolvin_duckdb.optional_modules import optional_attr, optional_module

ABSENT = "tolvin_duckdb.no_such_module_for_tests"


@pytest.fixture(autouse=True)
def fresh_misses():
    optional_modules.forget_missing()
    yield
    optional_modules.forget_missing()


@pytest.fixture
def import_calls(monkeypatch):
    calls: list[str] = []
    original = importlib.import_module

    def counting(name, *args, **kwargs):
        calls.append(name)
        return original(name, *args, **kwargs)

    monkeypatch.setattr(importlib, "import_module", counting)
    return calls


def test_a_missing_module_is_searched_for_once(import_calls):
    for _ in range(5):
        assert optional_attr(ABSENT, "anything") is None
    assert import_calls == [ABSENT]


def test_a_module_placed_after_a_miss_is_found(monkeypatch):
    assert optional_module(ABSENT) is None
    standin = types.ModuleType(ABSENT)
    standin.answer = 42
    monkeypatch.setitem(sys.modules, ABSENT, standin)
    assert optional_attr(ABSENT, "answer") == 42
    assert optional_attr(ABSENT, "other") is None


def test_a_blocked_module_is_not_remembered_as_missing(monkeypatch, import_calls):
    monkeypatch.setitem(sys.modules, ABSENT, None)
    assert optional_module(ABSENT) is None
    monkeypatch.delitem(sys.modules, ABSENT)
    assert optional_module(ABSENT) is None
    assert import_calls == [ABSENT, ABSENT]


def test_a_present_module_whose_own_import_fails_raises(tmp_path, monkeypatch):
    (tmp_path / "tolvin_optional_probe.py").write_text("import tolvin_missing_dependency_xyz\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    for _ in range(2):
        with pytest.raises(ModuleNotFoundError, match="tolvin_missing_dependency_xyz"):
            optional_module("tolvin_optional_probe")
    monkeypatch.delitem(sys.modules, "tolvin_optional_probe", raising=False)


def test_model_services_share_the_memory_of_misses(import_calls):
    from tolvin_duckdb.model import _service

    for _ in range(3):
        with pytest.raises(NotImplementedError, match=ABSENT + ".thing is needed here"):
            _service(ABSENT, "thing")
    assert import_calls == [ABSENT]
