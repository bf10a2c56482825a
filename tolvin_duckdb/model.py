"""The `Model`: the database context that every other component keeps its state on."""
from __future__ import annotations

import os
from collections import UserDict
from contextlib import contextmanager
from typing import Any, Iterator

import duckdb

from tolvin_duckdb.model_connection import load_marlo_extension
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
