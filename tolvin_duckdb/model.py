"""The `Model`: the database context that every other component keeps its state on."""
from __future__ import annotations

import os
import threading
from collections import UserDict
from contextlib import contextmanager
from typing import Any, Iterator

import duckdb

from tolvin_duckdb.locked_fetch import fetch_one
from tolvin_duckdb.engine_hold import take_engine_hold
from tolvin_duckdb.model_connection import load_marlo_extension
from tolvin_duckdb.proxy import ConnectionProxy
from tolvin_duckdb.transactions import RulesWaitForTransaction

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
    """List of the model's rules: adding one (`append`) or taking any out (remove, pop, del, clear, slice
    assignment) marks the model dirty; taking a recorded fact out also takes back the rows the fact stored
    (`recorded_fact_storage`)."""

    def __init__(self, model: Any, *args: Any) -> None:
        super().__init__(*args)
        self._model = model

    def append(self, item: Any) -> None:
        super().append(item)
        self._model._schema_dirty = True

    def _removed(self, before: list) -> None:
        from tolvin_duckdb.recorded_fact_storage import take_back_facts

        now = {id(rule) for rule in self}
        removed = [rule for rule in before if id(rule) not in now]
        if removed:
            from tolvin_duckdb.recorded_fact_storage import drop_rows_of_removed_rules

            drop_rows_of_removed_rules(self._model, removed, list(self))
            take_back_facts(self._model, removed, list(self))
            # The rows only the removed rules derived go at the next evaluation, which the next question must
            # wait for: a change of the program, not only of some rules' rows, so the evaluation is a whole one.
            self._model._schema_dirty = True
            self._model.datalog_dirty = True

    def remove(self, item: Any) -> None:
        before = list(self)
        super().remove(item)
        self._removed(before)

    def pop(self, index: Any = -1) -> Any:
        before = list(self)
        item = super().pop(index)
        self._removed(before)
        return item

    def clear(self) -> None:
        before = list(self)
        super().clear()
        self._removed(before)

    def __delitem__(self, index: Any) -> None:
        before = list(self)
        super().__delitem__(index)
        self._removed(before)

    def __setitem__(self, index: Any, value: Any) -> None:
        before = list(self)
        super().__setitem__(index, value)
        self._removed(before)


class Model:
    """A model: its concepts, properties, relationships, rules and requirements over one DuckDB database.

    Arguments: `name` (text, used in generated names), `db_path` (":memory:" by default, or a
    database file), `connection` (an open DuckDB connection to use instead), `config` (a dictionary
    of DuckDB options, or an object whose `get_connection()` gives the connection) and
    `require_extension` (raise `RuntimeError` when the marlo engine cannot be loaded; with False a
    reduced model is built and `extension_loaded` says so). Construction prints the line
    "LOADED MARLO FROM: <path>" and makes the model the active one of the calling thread, which the
    free functions `where`, `select`, `define` and `require` use.

    Declare with `Concept`, `Property` and `Relationship`; load facts with `define` (and `data`
    for DataFrames); ask with `where(...)` / `select(...)`, which return a `Query`; state rules
    with `where(...).define(...)` and requirements with `require(...)`.

    Example:

    >>> import tolvin_duckdb as td
    >>> model = td.Model("shop")
    LOADED MARLO FROM: ...
    >>> Item = model.Concept("Item", identify_by={"sku": td.String})
    >>> Item.price = model.Property(f"{Item} costs {td.Float:price}")
    >>> _ = model.define(Item.new(sku="apple", price=1.5), Item.new(sku="pear", price=2.0))
    >>> model.where(Item.price > 1.8).select(Item.sku, Item.price).to_df()
        sku  price
    0  pear    2.0
    """

    _datalog_data_dirty = True
    _marking_rule_only = False
    _SCALAR_TABLE = "marlo_scalar"
    _SCALAR_CONCEPT = "MarloScalar"

    @property
    def datalog_dirty(self) -> Any:
        return self.__dict__.get("_datalog_dirty", False)

    @datalog_dirty.setter
    def datalog_dirty(self, value: Any) -> None:
        was_dirty = self.__dict__.get("_datalog_dirty", False)
        self._datalog_dirty = value
        # The tables written since the rules were last evaluated, while every change since is a row write into
        # tables named by the statement; None once anything else changed (rules, or rows written elsewhere).
        if value:
            # Moves at every change: an evaluation of some rules only holds until the next one.
            self.__dict__["_dirty_epoch"] = self.__dict__.get("_dirty_epoch", 0) + 1
            tables = self.__dict__.get("_writing_tables")
            known = self.__dict__.get("_dirty_tables", set()) if was_dirty else set()
            if tables is None or known is None or self._marking_rule_only:
                self.__dict__["_dirty_tables"] = None
            else:
                self.__dict__["_dirty_tables"] = known | tables
        else:
            self.__dict__["_dirty_tables"] = set()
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

        raw_connection, opened_by_model = _open_connection(db_path, connection, config)
        self.con = ConnectionProxy(raw_connection, self)
        self.use_cpp_compiler = True

        from tolvin_duckdb.compiler.plan_cache import new_plan_cache

        self._plan_cache = new_plan_cache()
        self.extension_loaded = load_marlo_extension(self)
        if require_extension and not self.extension_loaded:
            raise RuntimeError(_EXTENSION_REQUIRED_MESSAGE)
        if self.extension_loaded:
            if not take_engine_hold(self, opened_by_model):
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
        """The concept registered under `name`, or a new one (one table) declared with these arguments.

        `identify_by` maps key names to types (`{"sku": String}`) or to concepts; without it rows get
        a generated `id`. `extends` lists parent concepts, `table_name` names an existing table or
        view to use. Returns the `Concept`; members are added by assigning a `Property` or
        `Relationship` to an attribute: `Item.price = model.Property(f"{Item} costs {Float:price}")`.
        """
        from tolvin_duckdb.identify_by_check import checked_identify_by

        identify_by = checked_identify_by(name, identify_by)
        existing = self._concepts.get(name)
        if existing is not None:
            from tolvin_duckdb.concept import refuse_conflicting_redeclaration

            refuse_conflicting_redeclaration(existing, identify_by)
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
        """A new property: at most one value, or one related entity, per entity.

        `fstring` is its reading, an f-string over concepts and types in which the last
        placeholder names the value: f"{Person} has {Integer:age}", f"{Person} lives in {City}"
        (a link to a City) or f"{Person} works at {Company:employer}" (a link named employer).
        Assign the result to the concept's attribute of that name (`Person.age = ...`).
        `column_name` overrides the stored column; `mapped_to` (a `ForeignKey` or `JoinTable`)
        the storage. Returns the `Property`.
        """
        from tolvin_duckdb.property import Property
        from tolvin_duckdb.reading_checks import refuse_conceptless_property, refuse_stray_braces

        refuse_stray_braces(self, fstring, "Property")
        refuse_conceptless_property(fstring)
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
        """A new relationship: any number of related entities (or values) per entity.

        `fstring` is its reading, as for `Property`: f"{Person} knows {Person}", or
        f"{Depot} is reached" for a flag an entity has or not. Returns the
        `Relationship`; assign it to a concept attribute (`Person.knows = ...`) and use it in
        queries as `a.knows(b)`. A reading without any concept declares a scalar variable instead.
        """
        from tolvin_duckdb.reading_checks import refuse_stray_braces
        from tolvin_duckdb.relationship import Relationship

        refuse_stray_braces(self, fstring, "Relationship")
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
        """A new `Query` of this model under the given filters (conditions such as `Item.price > 1`).

        Chain `.select(...)` to choose the columns and `.to_df()` to run it, or `.define(...)` to
        state a rule and `.require(...)` a requirement that holds where the filters hold.
        """
        from tolvin_duckdb.model_membership import refuse_other_models
        from tolvin_duckdb.query import Query

        refuse_other_models(self, filters, "where")
        return Query(self, filters)

    def select(self, *projections: Any) -> Any:
        """A new `Query` of this model projecting the given columns (properties, variables, aggregates).

        Name a column with `.alias("name")`; chain `.where(...)` to filter and `.to_df()` to run.
        """
        from tolvin_duckdb.query import Query

        return Query(self).select(*projections)

    # -- data ----------------------------------------------------------------------------

    def Table(self, table_name: str) -> Any:
        """A copy of an existing table or view (dotted names allowed), as a data wrapper."""
        from tolvin_duckdb.model_data import table

        return table(self, table_name)

    def data(self, df: Any) -> Any:
        """The DataFrame stored as a new table of this model, as a data wrapper."""
        from tolvin_duckdb.model_data import data

        return data(self, df)

    def range(self, *args: Any) -> Any:
        """A range of integers as a joinable table: plain, or one range per concept row."""
        from tolvin_duckdb.model_data import range_

        return range_(self, *args)

    def exec_sql(self, query: str, raise_on_error: bool = False) -> str:
        """Run one SQL text and return its rows as JSON array text."""
        from tolvin_duckdb.model_sql import exec_sql

        return exec_sql(self, query, raise_on_error=raise_on_error)

    exec_gql = exec_sql

    # -- later subsystems: procedures, paths, set operations -----------------------------

    def procedure(self, *outputs: Any) -> Any:
        """A procedural scope for a `with` statement."""
        from tolvin_duckdb.procedural import ProcedureContext

        return ProcedureContext(self, outputs)

    def path(self, *args: Any) -> Any:
        """A path pattern over the given concepts and relationships."""
        from tolvin_duckdb.path import PathPattern

        return PathPattern(self, args)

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
        from tolvin_duckdb.rpq import Restrictor, RpqQuery, Selector

        if selector is None:
            selector = Selector.ANY_SHORTEST
        if restrictor is None:
            restrictor = Restrictor.WALK
        return RpqQuery(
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
        from tolvin_duckdb.semantic_helpers import union

        return union(*queries)

    def intersect(self, *queries: Any) -> Any:
        from tolvin_duckdb.semantic_helpers import intersect

        return intersect(*queries)

    def except_(self, *queries: Any) -> Any:
        from tolvin_duckdb.semantic_helpers import except_

        return except_(*queries)

    # -- rules and requirements ------------------------------------------------------

    def define(self, *rules: Any) -> Any:
        """Write facts, or queue rule heads, with no condition.

        `Concept.new(key=..., prop=...)` adds an entity (a key that exists already writes nothing).
        `Concept.prop(Concept.lookup(key=...), value)` sets one value of an entity; when the lookup
        gives literal values for the concept's whole key (every key field), it also creates the entity
        if there is none yet (`P.v(P.lookup(k=7), 3)` on an empty P adds P k=7 with v 3), while a
        lookup by other fields must match existing entities and is refused when it matches none.
        Columns of a DataFrame (`frame.col`, or of a `model.data(frame)` wrapper) load one fact per
        row: `Concept.prop(Concept.lookup(key=frame.key), frame.value)`. A load that reads a frame
        runs at once and refuses, writing nothing, keys that match no entity. A head that reads other
        properties (`Person.bonus(Person.salary / 10)`) is queued and applied before the next
        statement. Returns the model, or the queued `RuleBuilder` (its `.where(...)` turns the
        heads into a rule). For a rule kept up to date as the data changes, use
        `model.where(body...).define(head)`.
        """
        from tolvin_duckdb.model_membership import refuse_other_models
        from tolvin_duckdb.model_rules import define

        refuse_other_models(self, rules, "define")
        return define(self, *rules)

    def define_facts(self, *consequences: Any) -> Any:
        """Facts, each recorded as a rule of its own until an evaluation has written its rows, then stored rows.

        A fact giving an entity another value of a single-valued property than a fact of this or an
        earlier call is refused, nothing recorded; one disagreeing with a rule or with a value stored
        by `define`, a load or SQL fails the evaluation (see `Query.define`).
        """
        from tolvin_duckdb.model_membership import refuse_other_models
        from tolvin_duckdb.model_rules import define_facts

        refuse_other_models(self, consequences, "define_facts")
        return define_facts(self, *consequences)

    def _build_identity_constraint_gql(self, concept: Any) -> Any:
        from tolvin_duckdb.model_requirements import build_identity_constraint_gql

        return build_identity_constraint_gql(self, concept)

    def require(self, arg1: Any, arg2: Any = None, name: Any = None) -> Any:
        """Register a condition every row must meet; checked before each query runs.

        Pass the condition and a `name=`, or the name first: `model.require(Item.price > 0,
        name="positive_prices")` or `model.require("positive_prices", Item.price > 0)`. While it is
        violated every query raises `ValueError("Requirement 'positive_prices' violated by ...")`, naming
        the entities that break it. Without a name it is named by its condition's text. Returns
        a `RequirementWrapper`, whose `.where(...)` narrows the rows it applies to;
        `model.where(filters).require(condition)` does the same in one step.
        """
        from tolvin_duckdb.model_membership import refuse_other_models
        from tolvin_duckdb.model_requirements import require

        refuse_other_models(self, (arg1, arg2), "require")
        return require(self, arg1, arg2, name)

    def flush_pending_rules(self, on_error: str = "raise") -> Any:
        from tolvin_duckdb.model_rules import flush_pending_rules

        return flush_pending_rules(self, on_error)

    def flush_and_evaluate(self, on_error: str = "raise") -> Any:
        """Settle the model: pending body-less rules and dirty Datalog rules, alternately."""
        from tolvin_duckdb.model_requirements import flush_and_evaluate

        return flush_and_evaluate(self, on_error)

    def check_requirements(self) -> Any:
        """Settle the model and check every requirement now; every query does this before it runs.

        Returns None when all hold. Raises `ValueError` at the first concept with two rows of one
        key ("Identity uniqueness violation for concept 'Item'") or the first violated requirement:
        "Requirement 'positive_prices' violated by 2 entities: Item(sku='A'), Item(sku='B')" names up to
        five violating entities by their keys and how many there are. A requirement declared without
        a name is named by its condition, e.g. 'Item.price > 0'.
        """
        from tolvin_duckdb.model_requirements import check_requirements

        return check_requirements(self)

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
        held = self.__dict__.get("con")
        if held is not None and hasattr(held, "issue_pending_bridges"):
            held.issue_pending_bridges()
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
        # Counts every change of the schema, also one marked and unmarked again before a sync.
        if value:
            self.__dict__["_schema_version"] = self.__dict__.get("_schema_version", 0) + 1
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
            try:
                self._model.flush_and_evaluate()
            except RulesWaitForTransaction:
                # Inside the caller's transaction the rules wait for its end, as after any write in it; the
                # scope's own work stands.
                pass
        return False


# One host connection per database file that the engine keeps for good (one brought in by a
# caller's connection, whose hold is never given back; see engine_hold), kept for the life of the
# process. Such a database outlives the caller's last connection to it, and DuckDB would then wait
# without end for it to shut down before opening the same file again. A host connection opened
# through DuckDB's own connect keeps the running database registered, so a later connect to the
# file (a new model, or the caller's own with the same settings) joins it instead.
_PINNED_DATABASES: dict[str, Any] = {}
_PINNED_LOCK = threading.Lock()


def _pin_file_database(raw_connection: Any, config: Any) -> None:
    try:
        row = fetch_one(
            raw_connection,
            "SELECT path FROM duckdb_databases() WHERE database_name = current_database()",
        )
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


def _open_connection(db_path: Any, connection: Any, config: Any) -> tuple[Any, bool]:
    """The model's raw connection, and whether the model opened it itself."""
    if connection is not None:
        return connection, False
    options: dict[str, Any] = {"allow_unsigned_extensions": "true"}
    if config is not None and hasattr(config, "get_connection"):
        try:
            return config.get_connection(None).get_session().con, False
        except Exception:
            # A broken session provider is not fatal: the model opens its own
            # database, ignoring the rest of that configuration object.
            return duckdb.connect(db_path, config=options), True
    if config and isinstance(config, dict):
        options.update(config)
    connection = duckdb.connect(db_path, config=options)
    if "threads" not in options:
        _fit_threads_to_usable_cpus(connection)
    return connection, True


def _fit_threads_to_usable_cpus(connection: Any) -> None:
    """Run no more DuckDB threads than the CPUs this process may use.

    DuckDB sizes its pool by the machine's CPUs, not by the ones the process is allowed on (taskset, a
    cpuset): on two allowed CPUs of eight, eight threads take turns on two, and the many small statements
    of a model (a solve grounds a handful, a load writes a few) spend more time handing tasks between them
    than computing. The pool is narrowed only while it still has DuckDB's own size: a count a caller set
    on a database it shares with the model is kept.
    """
    usable = getattr(os, "sched_getaffinity", None)
    machine = os.cpu_count()
    try:
        allowed = len(usable(0)) if usable is not None else None
        if not allowed or not machine or allowed >= machine:
            return
        threads = connection.execute("SELECT current_setting('threads')").fetchone()[0]
        if int(threads) == machine:
            connection.execute("SET threads = " + str(int(allowed)))
    except Exception:
        # Only a matter of speed: a database that refuses the setting keeps its own.
        pass
