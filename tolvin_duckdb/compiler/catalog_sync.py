"""Keeping the extension's native catalog in step with a model.

Two models on one database share one native catalog, so a model's own dirty
flag is not enough to know whether the extension still holds its schema: a
process-wide epoch moves whenever anyone empties a native catalog, and a model
counts as in step only when it is clean and its last successful full resync
recorded the current epoch.  The full resync clears the catalog and registers
the model's whole schema again; it runs under the connection's statement lock
and one catalog lock per database instance.
"""
from __future__ import annotations

import contextlib
import threading
from typing import TYPE_CHECKING, Any, Callable, ContextManager, Iterator

from tolvin_duckdb.locked_fetch import fetch_all, fetch_all_catalog_neutral, statement_lock_of
from tolvin_duckdb.reference_subtypes import keys_on_its_own

if TYPE_CHECKING:
    from tolvin_duckdb.catalog_batch import CatalogBatch

# One shared cell: readers index it (`_SYNC_EPOCH[0]`) instead of importing a
# copy of the number. Starts at 0 and only grows, so a model's "never synced"
# mark of -1 can never match it.
_SYNC_EPOCH: list[int] = [0]
# Plain lock: held for one increment and one read, never while taking another.
_SYNC_EPOCH_LOCK = threading.Lock()

# Catalog lock for models whose database cannot be identified.
_CATALOG_RESYNC_LOCK = threading.RLock()
# One catalog lock per database key; entries live as long as the process.
_DB_LOCKS: dict[str, "threading.RLock"] = {}
_DB_LOCKS_GUARD = threading.Lock()

_NOT_SYNCED = -1

_RETRYABLE_FK_REFUSAL = "does not reference"


# --- the epoch -----------------------------------------------------------------------


def _bump_sync_epoch() -> int:
    """Move the epoch on by one and return the value this call set.

    A resync records the value its own clear created rather than re-reading the
    epoch later: another model's clear may land in between, and recording that
    one would make this model believe itself in step with a catalog that no
    longer holds its entries.
    """
    with _SYNC_EPOCH_LOCK:
        _SYNC_EPOCH[0] += 1
        return _SYNC_EPOCH[0]


def invalidate_sync_epoch() -> None:
    """Force every model's next catalog synchronisation to be a full one."""
    _bump_sync_epoch()


def current_sync_epoch() -> int:
    return _SYNC_EPOCH[0]


def is_catalog_in_step(model: Any) -> bool:
    """True when the model is clean and its last resync saw the current epoch.

    Issues nothing. The epoch is read only for a clean model; a model that
    never finished a resync carries no epoch and is never in step.
    """
    if getattr(model, "_schema_dirty", True):
        return False
    return getattr(model, "_catalog_synced_epoch", _NOT_SYNCED) == _SYNC_EPOCH[0]


# --- locks and the entry point ---------------------------------------------------------


def _database_key(model: Any) -> str:
    """A text naming the database instance behind the model's connection, read once."""
    cached = getattr(model, "_marlo_database_key", None)
    if cached is not None:
        return cached
    key = ""
    try:
        con = getattr(model, "con", None)
        # The proxy's own DuckDB connection where there is one: reading the key must neither issue the
        # model's queued registrations nor settle the model (which would evaluate every rule before a
        # query that needs only some of them).
        raw = con.__dict__.get("_con") if con is not None and hasattr(con, "__dict__") else None
        run = getattr(raw, "execute", None) or getattr(con, "execute_catalog_neutral", None) or getattr(
            con, "execute", None
        )
        if run is not None:
            rows = run("PRAGMA database_list").fetchall()
            pairs = sorted(((row[1], row[2]) for row in rows), key=repr)
            key = repr(pairs)
    except Exception:
        key = ""
    try:
        model._marlo_database_key = key
    except Exception:
        pass
    return key


def _catalog_lock(model: Any) -> "threading.RLock":
    key = _database_key(model)
    if not key:
        return _CATALOG_RESYNC_LOCK
    with _DB_LOCKS_GUARD:
        lock = _DB_LOCKS.get(key)
        if lock is None:
            lock = threading.RLock()
            _DB_LOCKS[key] = lock
    return lock


def _connection_lock(model: Any) -> ContextManager[Any]:
    # A raw DuckDB connection has no statement lock: nothing to serialise there.
    return statement_lock_of(getattr(model, "con", None))


@contextlib.contextmanager
def catalog_held(model: Any) -> Iterator[None]:
    """The model's statement lock, then its database's catalog lock: the one order every holder takes them
    in; both are re-entrant. Held by whatever must find the engine's shared catalog holding this model's
    schema from a synchronisation to the engine call that reads it."""
    with _connection_lock(model):
        with _catalog_lock(model):
            yield


def sync_catalog_to_cpp(model: Any, force: bool = False) -> None:
    """Bring the native catalog in step with `model`; `force` resyncs whatever the marks say."""
    with catalog_held(model):
        _sync_catalog_to_cpp_locked(model, force)


# --- the full resync -----------------------------------------------------------------


def _sync_catalog_to_cpp_locked(model: Any, force: bool) -> None:
    if not force and is_catalog_in_step(model):
        return

    from tolvin_duckdb.catalog_batch import CatalogBatch
    from tolvin_duckdb.subtype_bridge_rows import refuse_stranded_links

    # Before the catalog is touched: the schema as declared so far would read some links from the wrong table.
    refuse_stranded_links(model)

    batch = CatalogBatch()

    plan_cache = getattr(model, "_plan_cache", None)
    if plan_cache is not None:
        plan_cache.clear()

    con = model.con
    # The registrations still queued are issued here, once: the clear below would drop every one but the
    # foreign keys, and the schema registered after it holds the rest.
    pending = _take_pending_registrations(model, con)
    try:
        _resync_cleared(model, con, batch, pending)
        pending = None
    finally:
        if pending is not None:
            from tolvin_duckdb.catalog_batch import _requeue_unissued

            _requeue_unissued(model, pending)


def _take_pending_registrations(model: Any, con: Any) -> "CatalogBatch | None":
    """The model's queued registrations, off the model, once the bridge tables they may name are made."""
    issue_bridges = getattr(con, "issue_pending_bridges", None)
    if issue_bridges is not None:
        try:
            issue_bridges()
        except Exception:
            # Tried again, and reported, by the next statement.
            pass
    try:
        return vars(model).pop("_pending_catalog_batch", None)
    except TypeError:
        return None


def _resync_cleared(model: Any, con: Any, batch: "CatalogBatch", pending: "CatalogBatch | None") -> None:
    from tolvin_duckdb.catalog_batch import report_failures

    had_errors = False
    _clear_native_catalog(con)
    my_epoch = _bump_sync_epoch()

    views = getattr(model, "views", None)
    if views:
        for view_name, view_sql in list(views.items()):
            try:
                fetch_all(con, "SELECT marlo_register_view(?, ?)", [view_name, view_sql])
            except Exception:
                had_errors = True

    for concept in _model_concepts(model):
        if not _add_concept_rows(model, batch, concept):
            had_errors = True

    if pending is not None:
        for row in pending.rows_of("marlo_register_fk"):
            batch.add("marlo_register_fk", row)
    refused_keys = []
    for fn, args, exc in batch.flush(con):
        if fn == "marlo_register_fk":
            refused_keys.append((fn, args, exc))
            continue
        had_errors = True
        print(f"WARNING: failed to register {fn}{tuple(args)!r}: {exc}")
    # A refused key is recorded as when its queue is issued through the connection, and asked again below.
    report_failures(refused_keys, model)

    for extra_sync in list(getattr(model, "_extra_catalog_syncs", None) or []):
        try:
            extra_sync()
        except Exception as exc:
            had_errors = True
            print(f"WARNING: failed to re-run extra catalog sync: {exc}")

    constraints = getattr(model, "constraints", None)
    if constraints:
        for name, violation_sql in list(constraints.items()):
            try:
                fetch_all(con, "SELECT marlo_register_constraint(?, ?)", [name, violation_sql])
            except Exception as exc:
                had_errors = True
                print(f"WARNING: failed to re-register constraint {name}: {exc}")

    rules = getattr(model, "datalog_rules", None)
    if rules:
        from tolvin_duckdb.compiler.datalog_catalog_sync import sync_datalog_rules

        sync_datalog_rules(model)

    # A key that still cannot register is not a failed resync: counting it
    # would leave the model resyncing on every compile.
    _retry_recorded_fk_failures(model)

    if not had_errors:
        model._catalog_synced_epoch = my_epoch
        model._schema_dirty = False


def _clear_native_catalog(con: Any) -> None:
    # The marker tells the proxy that this clear moves the epoch itself, right
    # after; any other clear through the proxy moves it there.
    try:
        vars(con)["_marlo_internal_catalog_clear"] = True
    except Exception:
        pass
    try:
        try:
            con.execute("SELECT marlo_clear_catalog();")
        except Exception:
            pass
    finally:
        try:
            vars(con).pop("_marlo_internal_catalog_clear", None)
        except Exception:
            pass


def _model_concepts(model: Any) -> list:
    concepts = getattr(model, "concepts", None)
    if concepts is None:
        # A model without the public list still keeps its concepts by name.
        concepts = getattr(model, "_concepts", None) or {}
        return list(concepts.values())
    return list(concepts)


def _add_concept_rows(model: Any, batch: "CatalogBatch", concept: Any) -> bool:
    """Queue one concept's rows; False when anything failed (and was reported)."""
    concept_name = getattr(concept, "_concept_name", concept)
    ok = True
    try:
        concept_name = concept._concept_name
        batch.add(
            "marlo_register_concept",
            (concept_name, concept.table_name, _key_columns(concept), _parent_names(concept)),
        )
        if getattr(concept, "_is_cte_backed", False):
            batch.add("marlo_mark_concept_synthetic", (concept_name,))
        if keys_on_its_own(concept):
            batch.add("marlo_mark_concept_own_identity", (concept_name,))
        inherited = get_inherited_property_names(concept)
        for name, prop in get_all_properties(concept).items():
            try:
                _add_member_rows(model, batch, concept, concept_name, name, prop, inherited)
            except Exception as exc:
                ok = False
                print(f"WARNING: failed to register property {name} on {concept_name}: {exc}")
    except Exception as exc:
        print(f"WARNING: failed to register concept {concept_name}: {exc}")
        return False
    return ok


def _key_columns(concept: Any) -> str:
    scheme = concept.get_identity_scheme()
    if not scheme:
        return "id"
    props = getattr(concept, "properties", None)
    columns = []
    for key in scheme:
        column = None
        if props and key in props:
            column = getattr(props[key], "column_name", None)
        columns.append(key if column is None else column)
    return ",".join(columns) or "id"


def _parent_names(concept: Any) -> str:
    parents = getattr(concept, "extends", None)
    if not parents:
        return ""
    return ",".join(parent._concept_name for parent in parents)


def get_all_properties(concept: Any) -> dict[str, Any]:
    """Every member of the concept, inherited ones first, each bound to its most derived definition.

    A redefinition replaces the value but keeps the place where the name first
    appeared in the chain.
    """
    merged: dict[str, Any] = {}
    for parent in getattr(concept, "extends", None) or []:
        merged.update(get_all_properties(parent))
    merged.update(getattr(concept, "properties", None) or {})
    return merged


def get_inherited_property_names(concept: Any) -> set[str]:
    names: set[str] = set()
    for parent in getattr(concept, "extends", None) or []:
        names.update(getattr(parent, "properties", None) or {})
        names.update(get_inherited_property_names(parent))
    return names


def _is_kind(obj: Any, class_name: str) -> bool:
    # By class name along the MRO: the property and relationship modules
    # import this package, so importing their classes here would be circular.
    return any(cls.__name__ == class_name for cls in type(obj).__mro__)


def _add_member_rows(
    model: Any,
    batch: "CatalogBatch",
    concept: Any,
    concept_name: str,
    name: str,
    prop: Any,
    inherited: set[str],
) -> None:
    concept_to_concept = prop.is_concept_to_concept
    # A bridge-backed relation may carry no column at all.
    column = getattr(prop, "column_name", None)

    if (
        not concept_to_concept
        and not getattr(prop, "is_primitive_valued", False)
        and name in inherited
        and column
        and not prop._column_exists(concept.table_name, column)
    ):
        # An inherited column the subtype's own table does not carry: the
        # extension finds the value through the parent instead.
        return

    if hasattr(prop, "primitive_bridge_mapping"):
        bridge_mapping = prop.primitive_bridge_mapping(concept_name)
        if bridge_mapping:
            batch.add("marlo_register_relationship", (concept_name, name, "", bridge_mapping))
            return

    if not concept_to_concept:
        batch.add("marlo_register_property", (concept_name, name, column))
        return

    if hasattr(prop, "target_concept_name"):
        target_name = prop.target_concept_name
    else:
        target_name = prop.target_concept._concept_name
    mapping = _relationship_mapping(model, concept_name, name, prop, target_name, column)
    batch.add("marlo_register_relationship", (concept_name, name, target_name, mapping))

    own_properties = getattr(prop, "properties", None)
    if own_properties:
        for property_name in own_properties:
            batch.add("marlo_register_relationship_property", (name, property_name))
    algebraic = getattr(prop, "_algebraic_properties", None)
    if algebraic:
        for property_name in algebraic:
            batch.add("marlo_register_relationship_property", (name, property_name))


def _bridge_helpers() -> tuple[Callable[..., Any], Callable[..., Any]]:
    from tolvin_duckdb.relationship import jt_mapping_string, resolve_bridge_qualification

    return resolve_bridge_qualification, jt_mapping_string


def _relationship_mapping(
    model: Any, concept_name: str, name: str, prop: Any, target_name: str, column: Any
) -> str:
    """The mapping string, formed by the same rules (and producers) as the declarations."""
    mapped = getattr(prop, "mapped_to", None)
    is_relationship = _is_kind(prop, "Relationship")

    if mapped is not None and _is_kind(mapped, "ForeignKey"):
        column_in_target = (
            is_relationship
            and not getattr(prop, "fk_on_source", False)
            and concept_name != target_name
        )
        prefix = "FKT:" if column_in_target else "FK:"
        return prefix + str(mapped.column_name)

    if mapped is not None and _is_kind(mapped, "JoinTable"):
        resolve_bridge_qualification, jt_mapping_string = _bridge_helpers()
        bridge = prop.bridge_for(concept_name) if hasattr(prop, "bridge_for") else mapped
        source_name = getattr(prop, "source_concept_name", None) or concept_name
        resolved = resolve_bridge_qualification(model, bridge, source_name, target_name)
        if resolved is not bridge:
            # Written back so that later readers (queries, rules) see the same
            # qualification flags that the catalog was told.
            per_concept = getattr(prop, "_concept_bridges", None)
            if per_concept and concept_name in per_concept:
                per_concept[concept_name] = resolved
            if prop.mapped_to is bridge:
                prop.mapped_to = resolved
            bridge = resolved
        if is_relationship:
            value_col = (
                None
                if getattr(prop, "value_type", None) is None
                else (getattr(prop, "value_column_name", None) or "value")
            )
        else:
            value_col = (
                None if getattr(prop, "target_type", None) is None else (column or name)
            )
        # A Property kept in a bridge holds one target per source; rules are held to that.
        return jt_mapping_string(bridge, value_col=value_col, one_target=not is_relationship)

    return "FK:" + str(column)


# --- foreign-key retry and CTE concepts ---------------------------------------------------


def _retry_recorded_fk_failures(model: Any) -> None:
    """Ask again for the foreign keys that were refused only for missing parent rows.

    Structural refusals never change their answer, and asking again costs a
    statement per key per resync, so only the data-curable class is retried.
    """
    own = vars(model)
    record = own.get("_fk_registration_failures")
    if not record:
        return
    con = getattr(model, "con", None)
    if con is None:
        return
    still_failing = []
    for entry in record:
        if _RETRYABLE_FK_REFUSAL not in (entry.get("error") or ""):
            still_failing.append(entry)
            continue
        params = tuple(entry["params"])
        try:
            fetch_all_catalog_neutral(con, "SELECT marlo_register_fk(?, ?, ?, ?);", list(params))
        except Exception as exc:
            still_failing.append({"params": params, "error": str(exc)})
    if still_failing:
        own["_fk_registration_failures"] = still_failing
    else:
        own.pop("_fk_registration_failures", None)


def register_cte_concept(model: Any, concept: Any, properties: dict[str, Any]) -> None:
    """Register a table-less compile-time concept straight into the native catalog.

    No DDL and no dirty mark: such concepts get a fresh alias per query, and a
    dirty mark would force a full resync on the next compile.
    """
    try:
        con = model.con
        name = concept._concept_name
        fetch_all(con, "SELECT marlo_register_concept(?, ?, ?, ?);", [name, concept.table_name, "id", ""])
        fetch_all(con, "SELECT marlo_mark_concept_synthetic(?);", [name])
        for property_name, prop in properties.items():
            fetch_all(
                con,
                "SELECT marlo_register_property(?, ?, ?);",
                [name, property_name, prop.column_name],
            )
    except Exception:
        pass
