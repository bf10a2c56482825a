"""Model construction, connection set-up, change marks and the active model."""
from __future__ import annotations

import sys
import threading
import types
from pathlib import Path

import duckdb
import pytest

import tolvin_duckdb
import tolvin_duckdb.model as model_mod
import tolvin_duckdb.model_connection as mc
from tolvin_duckdb.compiler import marlo_join_optimizer
from tolvin_duckdb.compiler.plan_cache import BoundedPlanCache
from tolvin_duckdb.model import Model
from tolvin_duckdb.model_helpers import EnumMeta
from tolvin_duckdb.query import get_active_model, set_active_model

REQUIRED_MESSAGE = (
    "marlo extension could not be loaded -- this Model cannot compile queries without it "
    "(see the 'Error loading marlo: ...' message above for the specific cause). Common causes: "
    "the extension hasn't been built (`make release`/`make debug`) or the wheel's bundled binary "
    "is missing; or, if you passed your own connection=, it wasn't created with "
    "allow_unsigned_extensions=true (marlo is unsigned). Pass require_extension=False to "
    "construct a degraded Model anyway (e.g. for static inspection or tests that never evaluate "
    "a query); model.extension_loaded reports the actual state either way."
)

EXTENSION_FILE = Path(tolvin_duckdb.__file__).parent / "marlo.duckdb_extension"


@pytest.fixture
def loader(monkeypatch):
    """Replaces the extension loader; records what the model held when it was called."""
    state = types.SimpleNamespace(result=True, seen=[])

    def fake_load(model):
        state.seen.append({"model": model, "attrs": set(vars(model))})
        return state.result

    monkeypatch.setattr(model_mod, "load_marlo_extension", fake_load)
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    return state


def _db_file(model):
    row = model.con.execute(
        "SELECT path FROM duckdb_databases() WHERE database_name = current_database()"
    ).fetchone()
    return row[0]


def _setting(model, name):
    return model.con.execute(f"SELECT current_setting('{name}')").fetchone()[0]


# --- choosing the database -------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, env, expected",
    [
        ({}, None, None),
        ({}, "env.db", "env.db"),
        ({"db_path": ":memory:"}, "env.db", "env.db"),
        ({"db_path": "own.db"}, "env.db", "own.db"),
        ({"db_path": "own.db"}, None, "own.db"),
    ],
)
def test_database_path_and_environment(loader, tmp_path, monkeypatch, kwargs, env, expected):
    monkeypatch.chdir(tmp_path)
    if env is not None:
        monkeypatch.setenv("MARLO_DB_PATH", env)
    model = Model(**kwargs)
    path = _db_file(model)
    if expected is None:
        assert path is None
    else:
        assert Path(path).resolve() == (tmp_path / expected).resolve()


def test_callers_connection_is_used_unchanged(loader, tmp_path, monkeypatch):
    monkeypatch.setenv("MARLO_DB_PATH", str(tmp_path / "env.db"))
    caller = duckdb.connect()
    caller.execute("CREATE TABLE marker AS SELECT 42 AS v")
    threads = caller.execute("SELECT current_setting('threads')").fetchone()[0]

    model = Model(
        db_path=str(tmp_path / "own.db"),
        connection=caller,
        config={"threads": threads + 1, "allow_unsigned_extensions": "false"},
    )

    assert model.con.execute("SELECT v FROM marker").fetchone() == (42,)
    assert _setting(model, "threads") == threads
    assert not (tmp_path / "own.db").exists() and not (tmp_path / "env.db").exists()


@pytest.mark.parametrize(
    "config, threads, unsigned",
    [
        (None, None, True),
        ({"threads": 3}, 3, True),
        ({"allow_unsigned_extensions": "false"}, None, False),
        ({}, None, True),
        (["threads", 3], None, True),
        ("threads=3", None, True),
    ],
)
def test_config_dictionary_merged_over_default(loader, capsys, config, threads, unsigned):
    model = Model(config=config)
    assert _setting(model, "allow_unsigned_extensions") is unsigned
    if threads is not None:
        assert _setting(model, "threads") == threads
    assert capsys.readouterr().out == ""


class SessionConfig:
    def __init__(self, con=None, fail_at=None, error=RuntimeError):
        self._con, self._fail_at, self._error = con, fail_at, error
        self.calls = []

    def _maybe_fail(self, step):
        if self._fail_at == step:
            raise self._error(step)

    def get_connection(self, *args):
        self.calls.append(args)
        self._maybe_fail("get_connection")
        return self

    def get_session(self):
        self._maybe_fail("get_session")
        return self

    @property
    def con(self):
        self._maybe_fail("con")
        return self._con


def test_config_object_session_connection(loader):
    session_con = duckdb.connect()
    session_con.execute("CREATE TABLE session_marker (v INTEGER)")
    config = SessionConfig(session_con)

    model = Model(config=config)

    assert config.calls == [(None,)]
    assert model.con.execute("SELECT count(*) FROM session_marker").fetchone() == (0,)


@pytest.mark.parametrize("fail_at", ["get_connection", "get_session", "con"])
def test_failing_config_object_falls_back_silently(loader, tmp_path, monkeypatch, capsys, fail_at):
    monkeypatch.setenv("MARLO_DB_PATH", str(tmp_path / "fallback.db"))
    model = Model(config=SessionConfig(duckdb.connect(), fail_at=fail_at))
    assert Path(_db_file(model)) == tmp_path / "fallback.db"
    assert _setting(model, "allow_unsigned_extensions") is True
    assert capsys.readouterr().out == ""


def test_interrupt_from_config_object_propagates(loader):
    with pytest.raises(KeyboardInterrupt):
        Model(config=SessionConfig(fail_at="get_session", error=KeyboardInterrupt))
    assert loader.seen == []


def test_failing_connect_raises_duckdb_error(loader, tmp_path):
    with pytest.raises(duckdb.Error):
        Model(db_path=str(tmp_path / "no-such-dir" / "x.db"))
    assert loader.seen == []


# --- construction order, extension requirement, fresh state -------------------------------


def test_fresh_model_state(loader):
    model = Model("shop")

    assert model.name == "shop" and model.ref_counter == 0
    assert model.use_cpp_compiler is True and model.extension_loaded is True
    assert model._schema_dirty is True
    assert model.datalog_dirty is False and model._datalog_data_dirty is True
    assert "_datalog_data_dirty" not in vars(model)
    for container in (model._concepts, model.views, model.constraints):
        assert dict(container) == {}
    assert model._requirements == [] and model._pending_rules == []
    assert model.datalog_rules == [] and model._extra_catalog_syncs == []
    assert isinstance(model._plan_cache, BoundedPlanCache) and len(model._plan_cache) == 0
    assert get_active_model() is model
    # The loader runs with the connection and plan cache in place but before any container.
    attrs = loader.seen[0]["attrs"]
    assert {"name", "ref_counter", "con", "use_cpp_compiler", "_plan_cache"} <= attrs
    assert not attrs & {"_concepts", "views", "datalog_rules", "extension_loaded"}
    assert loader.seen[0]["model"].con is model.con


def test_required_extension_missing_refuses_model(loader):
    earlier = Model()
    loader.result = False

    with pytest.raises(RuntimeError) as excinfo:
        Model()

    assert str(excinfo.value) == REQUIRED_MESSAGE
    half_made = loader.seen[-1]["model"]
    assert half_made.extension_loaded is False
    assert not hasattr(half_made, "_concepts") and not hasattr(half_made, "Enum")
    assert get_active_model() is earlier


def test_degraded_model_with_real_loader(tmp_path, monkeypatch, capsys):
    """No candidate file and nothing installed: the loader's line, then a usable degraded model."""
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(mc, "__file__", str(tmp_path / "a" / "b" / "model_connection.py"))
    config = {"extension_directory": str(tmp_path / "extensions"), "autoinstall_known_extensions": "false"}

    model = Model(config=config, require_extension=False)

    assert model.extension_loaded is False
    assert get_active_model() is model
    assert model.views == {} and model.datalog_rules == []
    assert capsys.readouterr().out.startswith("Error loading marlo: ")
    with pytest.raises(RuntimeError, match="^marlo extension could not be loaded"):
        Model(config=config)


@pytest.mark.parametrize(
    "value, budget",
    [(None, 16777216), ("1048576", 1048576), (" 2048 ", 2048), ("1_000_000", 1000000),
     ("+512", 512), ("0", 0), ("-1", -1), ("", 16777216), ("1.5", 16777216),
     ("16MB", 16777216), ("0x100", 16777216)],
)
def test_plan_cache_budget_from_environment(loader, monkeypatch, value, budget):
    if value is None:
        monkeypatch.delenv("MARLO_PLAN_CACHE_BYTES", raising=False)
    else:
        monkeypatch.setenv("MARLO_PLAN_CACHE_BYTES", value)
    assert Model()._plan_cache.budget_bytes == budget


# --- change marks ------------------------------------------------------------------


def _apply(container, op):
    ops = {
        "set": lambda c: c.__setitem__("b", 2),
        "delete": lambda c: c.__delitem__("a"),
        "update": lambda c: c.update({"b": 2}),
        "update_pairs": lambda c: c.update([("b", 2)]),
        "pop": lambda c: c.pop("a"),
        "popitem": lambda c: c.popitem(),
        "clear": lambda c: c.clear(),
        "setdefault_new": lambda c: c.setdefault("b", 2),
        "ior": lambda c: c.__ior__({"b": 2}),
        "get": lambda c: c.get("a"),
        "read": lambda c: c["a"],
        "contains": lambda c: "a" in c,
        "iterate": lambda c: list(c.items()),
        "update_empty": lambda c: c.update({}),
        "setdefault_held": lambda c: c.setdefault("a", 9),
        "or": lambda c: c | {"b": 2},
        "pop_missing_default": lambda c: c.pop("zz", None),
    }
    ops[op](container)


WRITES = ["set", "delete", "update", "update_pairs", "pop", "popitem", "clear", "setdefault_new", "ior"]
READS = ["get", "read", "contains", "iterate", "update_empty", "setdefault_held", "or", "pop_missing_default"]


@pytest.mark.parametrize("op", WRITES + READS)
def test_schema_marking_mapping(loader, op):
    model = Model()
    model.views["a"] = 1
    model._schema_dirty = False

    _apply(model.views, op)

    assert model._schema_dirty is (op in WRITES)


def test_every_schema_container_marks(loader):
    model = Model()
    for container in (model._concepts, model.views, model.constraints):
        model._schema_dirty = False
        container["x"] = "y"
        assert model._schema_dirty is True


@pytest.mark.parametrize("op", ["delete", "pop"])
def test_failed_mapping_write_leaves_mark(loader, op):
    model = Model()
    model._schema_dirty = False
    with pytest.raises(KeyError):
        if op == "delete":
            del model.views["missing"]
        else:
            model.views.pop("missing")
    assert model._schema_dirty is False


@pytest.mark.parametrize(
    "attr, op, marks",
    [
        ("datalog_rules", lambda l: l.append("r2"), True),
        ("_extra_catalog_syncs", lambda l: l.append(print), True),
        ("datalog_rules", lambda l: l.extend(["r2"]), False),
        ("datalog_rules", lambda l: l.insert(0, "r2"), False),
        ("datalog_rules", lambda l: l.__iadd__(["r2"]), False),
        ("datalog_rules", lambda l: l.remove("r1"), True),
        ("datalog_rules", lambda l: l.pop(), True),
        ("datalog_rules", lambda l: l.__setitem__(slice(0, 1), ["x"]), True),
        ("datalog_rules", lambda l: l.clear(), True),
        ("_requirements", lambda l: l.append(("n", None, None)), False),
        ("_pending_rules", lambda l: l.append("builder"), False),
    ],
)
def test_list_marks(loader, attr, op, marks):
    model = Model()
    getattr(model, attr).append("r1")
    model._schema_dirty = False
    op(getattr(model, attr))
    assert model._schema_dirty is marks


@pytest.mark.parametrize(
    "in_scope, value, data_dirty_after",
    [(True, True, False), (False, True, True), (False, False, False), (True, False, False)],
)
def test_datalog_dirty_and_rule_only_scope(loader, in_scope, value, data_dirty_after):
    model = Model()
    model._datalog_data_dirty = False  # as a successful evaluation leaves it
    if in_scope:
        with model.rule_only_change() as entered:
            assert entered is model
            model.datalog_dirty = value
    else:
        model.datalog_dirty = value
    assert model.datalog_dirty is value
    assert model._datalog_data_dirty is data_dirty_after


def test_nested_rule_only_scopes_restore(loader):
    model = Model()
    with model.rule_only_change():
        with model.rule_only_change():
            pass
        assert model._marking_rule_only is True
        with pytest.raises(ZeroDivisionError):
            with model.rule_only_change():
                1 / 0
        assert model._marking_rule_only is True
    assert model._marking_rule_only is False


def test_unconstructed_model_reads_defaults():
    bare = Model.__new__(Model)
    assert bare.con is None
    assert bare._schema_dirty is True
    assert bare.datalog_dirty is False
    assert bare._datalog_data_dirty is True


# --- replacing the connection --------------------------------------------------------


@pytest.fixture
def drains(monkeypatch):
    calls = []
    fake = types.ModuleType("tolvin_duckdb.catalog_batch")
    fake.drain = lambda model, con: calls.append((model, con))
    monkeypatch.setitem(sys.modules, "tolvin_duckdb.catalog_batch", fake)
    return calls


@pytest.mark.parametrize(
    "batch, old_con, expect",
    [("queued", "old", "old"), ("queued", None, "new"), (None, "old", None), ("absent", "old", None)],
)
def test_replacing_connection_drains_queue_first(drains, batch, old_con, expect):
    model = Model.__new__(Model)
    cons = {"old": object(), "new": object()}
    if old_con:
        model.con = cons[old_con]
    if batch != "absent":
        model.__dict__["_pending_catalog_batch"] = None if batch is None else ["row"]

    model.con = cons["new"]

    assert model.con is cons["new"]
    assert drains == ([] if expect is None else [(model, cons[expect])])


# --- active model and enumeration base ----------------------------------------------------


def test_active_model_is_per_thread(loader):
    first = Model()
    second = Model()
    assert get_active_model() is second
    assert first.Enum is not second.Enum

    outcome = {}

    def other_thread():
        try:
            get_active_model()
        except ValueError as exc:
            outcome["before"] = str(exc)
        outcome["own"] = Model()
        outcome["after"] = get_active_model()

    thread = threading.Thread(target=other_thread)
    thread.start()
    thread.join()

    assert outcome["before"] == "No active Model defined. Initialize a Model first."
    assert outcome["after"] is outcome["own"]
    assert get_active_model() is second


def test_path_without_active_model_raises():
    outcome = {}

    def run():
        try:
            tolvin_duckdb.path("x")
        except ValueError as exc:
            outcome["error"] = str(exc)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    assert outcome["error"] == "No active Model defined. Initialize a Model first."


def test_bound_enum_base(loader):
    model = Model()
    base = model.Enum
    assert base._model is model
    assert base.__name__ == "BoundEnum"
    assert base.__qualname__ == "Model.__init__.<locals>.BoundEnum"
    assert base.__module__ == "tolvin_duckdb.model"
    assert list(base) == []
    with pytest.raises(AttributeError, match="^Enum BoundEnum has no attribute X$"):
        base.X
    for use in (str, repr, lambda c: format(c, ""), lambda c: c.lookup("RED")):
        with pytest.raises(AttributeError):
            use(base)

    # A class named like the base itself creates nothing.
    class BoundEnum(base):
        RED = 1

    assert BoundEnum._concept is None and BoundEnum._members == {}
    with pytest.raises(TypeError):
        class Color(base, flavour="x"):
            RED = 1


def test_members_merge_inherited_values_last():
    class Base:
        _members = {"RED": 10, "BLUE": 3}

    members = EnumMeta.get_members_dict((Base, object), {"GREEN": 2, "RED": 1})
    assert list(members.items()) == [("GREEN", 2), ("RED", 10), ("BLUE", 3)]


# --- end to end with the built extension ---------------------------------------------------

needs_extension = pytest.mark.skipif(
    not EXTENSION_FILE.exists(), reason="marlo.duckdb_extension has not been built into the package"
)


@needs_extension
def test_model_loads_the_packaged_extension(tmp_path, monkeypatch, capsys):
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    monkeypatch.chdir(tmp_path)

    model = Model()

    assert capsys.readouterr().out.splitlines()[0] == f"LOADED MARLO FROM: {EXTENSION_FILE}"
    assert model.extension_loaded is True
    assert _setting(model, "enable_marlo_join") is True


@needs_extension
def test_join_switch_reaches_models_built_afterwards(tmp_path, monkeypatch):
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    monkeypatch.chdir(tmp_path)
    before = Model()
    monkeypatch.setattr(marlo_join_optimizer, "_is_marlo_join_enabled", True)
    marlo_join_optimizer.enable_marlo_join(False)

    after = Model()

    assert _setting(after, "enable_marlo_join") is False
    assert _setting(before, "enable_marlo_join") is True


@needs_extension
def test_callers_connection_without_unsigned_extensions(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    config = {"extension_directory": str(tmp_path / "extensions")}

    with pytest.raises(RuntimeError) as excinfo:
        Model(connection=duckdb.connect(config=config))
    assert str(excinfo.value) == REQUIRED_MESSAGE
    out = capsys.readouterr().out
    assert f"Error loading {EXTENSION_FILE}: " in out and "Error loading marlo: " in out

    degraded = Model(connection=duckdb.connect(config=config), require_extension=False)
    assert degraded.extension_loaded is False
    assert get_active_model() is degraded


# --- the package facade --------------------------------------------------------------


def test_package_import_is_inert_and_consistent():
    """In a fresh interpreter: nothing printed, no model, no join switch yet, every listed name bound."""
    import subprocess

    probe = (
        "import sys, tolvin_duckdb as t\n"
        "from tolvin_duckdb.query import get_active_model\n"
        "try:\n"
        "    get_active_model(); print('ACTIVE')\n"
        "except ValueError: pass\n"
        "assert 'tolvin_duckdb.compiler.marlo_join_optimizer' not in sys.modules\n"
        "missing = [n for n in t.__all__ if not hasattr(t, n)]\n"
        "assert not missing, missing\n"
        "assert len(t.__all__) == len(set(t.__all__))\n"
        "assert callable(t.path) and t.path.__module__ == 'tolvin_duckdb'\n"
        "assert t.__all__[:2] in (['Parameter', 'Model'], ['Model', 'path'])\n"
        "if hasattr(t, 'Integer'):\n"
        "    assert t.Int is t.Integer and t.Int64 is t.Integer and t.Bool is t.Boolean\n"
        "    assert t.Decimal(10, 2).name == 'Number.size(10,2)'\n"
        "if hasattr(t, 'aggregates'):\n"
        "    assert t.math.__name__ == 'tolvin_duckdb.std.math'\n"
        "    assert len(t.__all__) == (130 if hasattr(t, 'Graph') else 129)\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", probe], capture_output=True, text=True, cwd=Path(tolvin_duckdb.__file__).parent.parent
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
