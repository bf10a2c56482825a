"""The `Model`: the database context that every other component keeps its state on."""
from __future__ import annotations

import os
import threading
from collections import UserDict
from contextlib import contextmanager
from typing import Any, Iterator

import duckdb

from tolvin_duckdb.model_connection import load_marlo_extension
from tolvin_duckdb.optional_modules import optional_module
from tolvin_duckdb.proxy import ConnectionProxy

_EXTENSION_REQUIRED_MESSAGE = (
    "marlo extension could not be loaded -- this Model cannot compile queries without it "
    "(see the 'Error loading marlo: ...' message above for the specific cause). Common causes: "
    "the extension hasn't been built (`make release`/`make debug`) or the wheel's bundled binary "
    "is missing; or, if you passed your own connection=, it wasn't created with "
    "allow_unsigned_extensions=true (marlo is unsigned). Pass require_extension=False to "
    "construct a degraded Model anyway (e.g. for static inspection or tests that never evaluate "
    "a query); model.extension_loaded reports the actual state either way."
)


class _DirtySetDict(UserDict):
    """Mapping whose every write marks its model's schema dirty.

    Built on `UserDict` rather than `dict` because the built-in dict's bulk
    operations bypass an overridden item assignment; here every derived write
    goes through the two primitives below.
    """

    def __init__(self, model: Any, *args: Any, **kwargs: Any) -> None:
        # The model comes first so that initial entries mark it too.
        self._model = model
        super().__init__(*args, **kwargs)

    def __setitem__(self, key: Any, item: Any) -> None:
        self.data[key] = item
        self._model._schema_dirty = True

    def __delitem__(self, key: Any) -> None:
        del self.data[key]
        self._model._schema_dirty = True

    def __ior__(self, other: Any) -> "_DirtySetDict":
        # UserDict merges in place on its inner dict, past the primitives.
        self.update(other)
        return self

    def __or__(self, other: Any) -> Any:
        if isinstance(other, (UserDict, dict)):
            return dict(self.data) | dict(other)
        return NotImplemented

    def __ror__(self, other: Any) -> Any:
        if isinstance(other, (UserDict, dict)):
            return dict(other) | dict(self.data)
        return NotImplemented


class _DirtyAppendList(list):
    """List whose `append`, and only that, marks its model's schema dirty."""

    def __init__(self, model: Any, *args: Any) -> None:
        super().__init__(*args)
        self._model = model

    def append(self, item: Any) -> None:
        super().append(item)
        self._model._schema_dirty = True


class Model:
    """Central database context for the Tolvin semantic layer."""

    _datalog_data_dirty = True
    _marking_rule_only = False
    _SCALAR_TABLE = "marlo_scalar"
    _SCALAR_CONCEPT = "MarloScalar"

    @property
    def datalog_dirty(self) -> Any:
        return self.__dict__.get("_datalog_dirty", False)

    @datalog_dirty.setter
    def datalog_dirty(self, value: Any) -> None:
        self._datalog_dirty = value
        if value:
            # A change of rules or data: an evaluation that failed before may pass now.
            self.__dict__.pop("_datalog_failure", None)
        # Inside a rule-only scope only rules were added, which lets the next
        # evaluation narrow itself to the rules they can affect.
        if value and not self._marking_rule_only:
            self._datalog_data_dirty = True

    @contextmanager
    def rule_only_change(self) -> Iterator["Model"]:
        saved = self._marking_rule_only
        self._marking_rule_only = True
        try:
            yield self
        finally:
            self._marking_rule_only = saved

    def __init__(
        self,
        name: str = "model",
        db_path: Any = ":memory:",
        connection: Any = None,
        config: Any = None,
        require_extension: bool = True,
    ) -> None:
        self.name = name
        self.ref_counter = 0

        if connection is None and db_path == ":memory:":
            env_path = os.environ.get("MARLO_DB_PATH")
            if env_path is not None:
                db_path = env_path

        self.con = ConnectionProxy(_open_connection(db_path, connection, config), self)
        self.use_cpp_compiler = True

        from tolvin_duckdb.compiler.plan_cache import new_plan_cache

        self._plan_cache = new_plan_cache()
        self.extension_loaded = load_marlo_extension(self)
        if require_extension and not self.extension_loaded:
            raise RuntimeError(_EXTENSION_REQUIRED_MESSAGE)
        if self.extension_loaded:
            _pin_file_database(self.con._con, config)

        self._schema_dirty = True
        self._concepts = _DirtySetDict(self)
        self.views = _DirtySetDict(self)
        self.constraints = _DirtySetDict(self)
        self._requirements: list = []
        self._pending_rules: list = []
        self.datalog_rules = _DirtyAppendList(self)
        self.datalog_dirty = False
        self._extra_catalog_syncs = _DirtyAppendList(self)

        from tolvin_duckdb.query import set_active_model

        set_active_model(self)

        from tolvin_duckdb.model_helpers import Enum as _EnumBase

        model = self

        class BoundEnum(_EnumBase):
            _model = model

        self.Enum = BoundEnum

    @property
    def concepts(self) -> list:
        """The model's concepts in the order of their first registration (a fresh list)."""
        return list(self._concepts.values())

    @property
    def concept_index(self) -> Any:
        """The live concept map, name to concept; writes through it mark the schema dirty."""
        return self._concepts

    @property
    def requirements(self) -> list:
        """The model's requirement handles (the live list)."""
        return self._requirements

    def Concept(
        self,
        name: str,
        table_name: Any = None,
        identify_by: Any = None,
        extends: Any = None,
        identity_includes_type: bool = False,
        partition_by: Any = None,
        partitions: Any = None,
        sync: bool = True,
    ) -> Any:
        """The concept registered under `name`, or a new one declared with these arguments."""
        existing = self._concepts.get(name)
        if existing is not None:
            return existing
        from tolvin_duckdb.concept import Concept

        return Concept(
            self,
            name,
            table_name=table_name,
            identify_by=identify_by,
            extends=extends,
            identity_includes_type=identity_includes_type,
            partition_by=partition_by,
            partitions=partitions,
            sync=sync,
        )

    def Property(
        self,
        fstring: str,
        column_name: Any = None,
        mapped_to: Any = None,
        required: bool = False,
        inverse: Any = None,
        short_name: Any = None,
    ) -> Any:
        """A new property declared from its reading, with storage."""
        from tolvin_duckdb.property import Property

        return Property(
            self,
            fstring,
            column_name=column_name,
            mapped_to=mapped_to,
            required=required,
            inverse=inverse,
            short_name=short_name,
        )

    def Relationship(
        self,
        fstring: str,
        mapped_to: Any = None,
        required: bool = False,
        inverse: Any = None,
        short_name: Any = None,
    ) -> Any:
        """A new relationship; a reading without any concept becomes a scalar variable instead."""
        from tolvin_duckdb.relationship import Relationship

        rel = Relationship(
            self,
            fstring,
            mapped_to=mapped_to,
            required=required,
            inverse=inverse,
            short_name=short_name,
        )
        if rel.concepts_and_roles:
            return rel
        return self._declare_scalar_variable(rel)

    def where(self, *filters: Any) -> Any:
        """A query of this model under the given filters."""
        from tolvin_duckdb.query import Query

        return Query(self, filters)

    def select(self, *projections: Any) -> Any:
        """A query of this model projecting the given columns."""
        from tolvin_duckdb.query import Query

        return Query(self).select(*projections)

    # -- data ----------------------------------------------------------------------------

    def Table(self, table_name: str) -> Any:
        """A copy of an existing table or view (dotted names allowed), as a data wrapper."""
        return _service("tolvin_duckdb.model_data", "table")(self, table_name)

    def data(self, df: Any) -> Any:
        """The DataFrame stored as a new table of this model, as a data wrapper."""
        return _service("tolvin_duckdb.model_data", "data")(self, df)

    def range(self, *args: Any) -> Any:
        """A range of integers as a joinable table: plain, or one range per concept row."""
        return _service("tolvin_duckdb.model_data", "range_")(self, *args)

    def exec_sql(self, query: str, raise_on_error: bool = False) -> str:
        """Run one SQL text and return its rows as JSON array text."""
        return _service("tolvin_duckdb.model_sql", "exec_sql")(
            self, query, raise_on_error=raise_on_error
        )

    exec_gql = exec_sql

    # -- later subsystems: procedures, paths, set operations -----------------------------

    def procedure(self, *outputs: Any) -> Any:
        """A procedural scope for a `with` statement."""
        return _service("tolvin_duckdb.procedural", "ProcedureContext")(self, outputs)

    def path(self, *args: Any) -> Any:
        """A path pattern over the given concepts and relationships."""
        return _service("tolvin_duckdb.path", "PathPattern")(self, args)

    def rpq(
        self,
        start: Any,
        pattern: Any,
        end: Any = None,
        selector: Any = None,
        restrictor: Any = None,
        start_where: Any = None,
    ) -> Any:
        """A regular path query; by default any shortest path of an unrestricted walk."""
        if selector is None:
            selector = _service("tolvin_duckdb.rpq", "Selector").ANY_SHORTEST
        if restrictor is None:
            restrictor = _service("tolvin_duckdb.rpq", "Restrictor").WALK
        return _service("tolvin_duckdb.rpq", "RpqQuery")(
            self,
            start,
            pattern,
            end=end,
            selector=selector,
            restrictor=restrictor,
            start_where=start_where,
        )

    def union(self, *queries: Any) -> Any:
        # The combined query settles its own model; this one plays no part.
        return _service("tolvin_duckdb.semantic_helpers", "union")(*queries)

    def intersect(self, *queries: Any) -> Any:
        return _service("tolvin_duckdb.semantic_helpers", "intersect")(*queries)

    def except_(self, *queries: Any) -> Any:
        return _service("tolvin_duckdb.semantic_helpers", "except_")(*queries)

    # -- rules and requirements ------------------------------------------------------

    def define(self, *rules: Any) -> Any:
        """Body-less definitions: views, literal facts, or rule heads queued as a `RuleBuilder`."""
        return _service("tolvin_duckdb.model_rules", "define")(self, *rules)

    def define_facts(self, *consequences: Any) -> Any:
        """Facts added as always-applicable rules of their own."""
        return _service("tolvin_duckdb.model_rules", "define_facts")(self, *consequences)

    def _build_violation_sql(self, condition: Any) -> Any:
        return _service("tolvin_duckdb.model_requirements", "build_violation_sql")(self, condition)

    def _build_identity_constraint_gql(self, concept: Any) -> Any:
        return _service("tolvin_duckdb.model_requirements", "build_identity_constraint_gql")(
            self, concept
        )

    def require(self, arg1: Any, arg2: Any = None, name: Any = None) -> Any:
        """Register a requirement; returns a `RequirementWrapper` that `where` can narrow."""
        return _service("tolvin_duckdb.model_requirements", "require")(self, arg1, arg2, name)

    def flush_pending_rules(self, on_error: str = "raise") -> Any:
        return _service("tolvin_duckdb.model_rules", "flush_pending_rules")(self, on_error)

    def flush_and_evaluate(self, on_error: str = "raise") -> Any:
        """Settle the model: pending body-less rules and dirty Datalog rules, alternately."""
        settle = _service_if_needed(
            self, "tolvin_duckdb.model_requirements", "flush_and_evaluate"
        )
        if settle is None:
            return None if on_error == "raise" else []
        return settle(self, on_error)

    def check_requirements(self) -> Any:
        check = _service_if_needed(self, "tolvin_duckdb.model_requirements", "check_requirements")
        if check is None:
            return None
        return check(self)

    def deferred_evaluation(self) -> "_DeferredEvaluation":
        """A scope that holds back every settle of this model until the outermost one ends.

        Each statement settles the whole model first, so N declarations in a row
        cost N settles; inside the scope they cost one, at its end.
        """
        return _DeferredEvaluation(self)

    # -- schema helpers --------------------------------------------------------------

    def _declare_scalar_variable(self, rel: Any) -> Any:
        from tolvin_duckdb.model_scalar import declare_scalar_variable

        return declare_scalar_variable(self, rel)

    def register_fks(self, connection: Any = None) -> None:
        """Rediscover the schema's foreign keys and register those that qualify with the engine."""
        from tolvin_duckdb.model_fks import register_fks

        register_fks(self, connection)

    @property
    def con(self) -> Any:
        return self.__dict__.get("con")

    @con.setter
    def con(self, value: Any) -> None:
        # Registrations queued on the old connection belong to its database:
        # issue them there before the connection changes.
        batch = self.__dict__.get("_pending_catalog_batch")
        if batch is not None:
            target = self.__dict__.get("con")
            if target is None:
                target = value
            if target is not None:
                from tolvin_duckdb.catalog_batch import drain

                drain(self, target)
        self.__dict__["con"] = value

    @property
    def _schema_dirty(self) -> Any:
        return self.__dict__.get("_Model__schema_dirty", True)

    @_schema_dirty.setter
    def _schema_dirty(self, value: Any) -> None:
        self.__schema_dirty = value


class _DeferredEvaluation:
    """Single-use `with` scope behind `Model.deferred_evaluation`.

    The flag lives on the model, not on a thread; each scope restores the value it
    found, so nested scopes settle once, when the outermost one ends cleanly.
    """

    def __init__(self, model: Model) -> None:
        self._model = model
        self._saved = False

    def __enter__(self) -> Model:
        self._saved = getattr(self._model, "_deferring_evaluation", False)
        self._model._deferring_evaluation = True
        return self._model

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> bool:
        # Restored before settling: the settle does nothing while the flag is set.
        self._model._deferring_evaluation = self._saved
        if exc_type is None and not self._saved:
            self._model.flush_and_evaluate()
        return False


def _service(module_name: str, name: str) -> Any:
    """A function or class of another package module, imported when first needed.

    A module that is not part of the package yet gives NotImplementedError naming
    it; one that exists but fails to import raises its own error.
    """
    # Every statement settles the model through here: a missing module is
    # remembered instead of searched for again.
    module = optional_module(module_name)
    if module is None:
        raise NotImplementedError(
            f"{module_name}.{name} is needed here but is not available in this build"
        )
    try:
        return getattr(module, name)
    except AttributeError:
        raise NotImplementedError(
            f"{module_name}.{name} is needed here but is not available in this build"
        ) from None


def _service_if_needed(model: Model, module_name: str, name: str) -> Any:
    """The settle or check service, or None when it is missing and there is nothing for it.

    Every statement settles the model first; a build without the rules machinery
    must still run plain statements, but never silently skip real rules or
    requirements.
    """
    try:
        return _service(module_name, name)
    except NotImplementedError:
        holds_work = any(
            getattr(model, attr, None)
            for attr in ("_pending_rules", "datalog_rules", "_requirements")
        )
        if holds_work:
            raise
        return None


# One host connection per database file that has the engine loaded, kept for the life of the
# process. The engine holds a connection of its own to every database it is loaded into, so the
# database outlives the host's last connection to it, and DuckDB would then wait without end for it
# to shut down before opening the same file again. A host connection opened through DuckDB's own
# connect keeps the running database registered, so a later connect to the file (a new model, or
# the caller's own with the same settings) joins it instead.
_PINNED_DATABASES: dict[str, Any] = {}
_PINNED_LOCK = threading.Lock()


def _pin_file_database(raw_connection: Any, config: Any) -> None:
    try:
        row = raw_connection.execute(
            "SELECT path FROM duckdb_databases() WHERE database_name = current_database()"
        ).fetchone()
    except Exception:
        return
    path = row[0] if row else None
    if not path:
        return  # in-memory databases are never opened twice
    options: dict[str, Any] = {"allow_unsigned_extensions": "true"}
    if config and isinstance(config, dict):
        options.update(config)
    with _PINNED_LOCK:
        if path in _PINNED_DATABASES:
            return
        try:
            _PINNED_DATABASES[path] = duckdb.connect(path, config=options)
        except Exception:
            # A caller's connection opened with other settings (read-only, say) cannot be
            # joined this way; such a caller keeps its own connection open.
            pass


def _open_connection(db_path: Any, connection: Any, config: Any) -> Any:
    if connection is not None:
        return connection
    options: dict[str, Any] = {"allow_unsigned_extensions": "true"}
    if config is not None and hasattr(config, "get_connection"):
        try:
            return config.get_connection(None).get_session().con
        except Exception:
            # A broken session provider is not fatal: the model opens its own
            # database, ignoring the rest of that configuration object.
            return duckdb.connect(db_path, config=options)
    if config and isinstance(config, dict):
        options.update(config)
    return duckdb.connect(db_path, config=options)
