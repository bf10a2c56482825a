"""SQL for the statements of a procedure: where a relation lives and how to overwrite, merge or clear it.

A relation (a `Property` or `Relationship`) is stored in one of six shapes: a
bridge table of pairs, of (source, value) rows or of weighted pairs, or a
column of a concept's table holding a flag, a foreign key or a scalar value.
`resolve_relation_physical` names that shape's table and columns;
the builders turn a statement into a fixed list of SQL texts against it.

The rows to write are always materialised first into a fresh temporary table,
so a statement that reads the relation it writes sees the old contents
throughout, whatever the later clear or update statements do.

Every name written into SQL goes through `quote_identifier`; the only value
that reaches the database from here (the table name of the constraint check)
is a bound parameter.
"""
from __future__ import annotations

import itertools
import threading
from typing import Any, Iterable

from tolvin_duckdb.compiler.utils import get_pk_column
from tolvin_duckdb.expression import (
    AliasedExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from tolvin_duckdb.loader_helpers import quote_identifier, sql_string_literal
from tolvin_duckdb.locked_fetch import fetch_all
from tolvin_duckdb.property import ForeignKey, Property
from tolvin_duckdb.relationship import Relationship
from tolvin_duckdb.relationship_bridges import JoinTable

_TMP_PREFIX = "__tarvik_src_"

# One counter for the process: a temporary table name is never handed out twice,
# whichever model or thread asks.
_tmp_name_counter = itertools.count()
_tmp_name_lock = threading.Lock()

_CONSTRAINT_SQL = (
    "SELECT constraint_type, constraint_column_names FROM duckdb_constraints() "
    "WHERE table_name = ? AND constraint_type IN ('PRIMARY KEY', 'UNIQUE')"
)


# --- where a relation lives ----------------------------------------------------------------


def _is_weighted_relationship(rel: Any) -> bool:
    return bool(getattr(rel, "is_concept_to_concept", False)) and getattr(rel, "value_type", None) is not None


def _is_weighted_property(prop: Any) -> bool:
    return bool(getattr(prop, "is_concept_to_concept", False)) and getattr(prop, "target_type", None) is not None


def _bridge_names(mapping: Any) -> dict:
    return {"table": mapping.table_name, "src_col": mapping.source_key, "tgt_col": mapping.target_key}


def _column_backing(kind: str, concept: Any, value_col: str) -> dict:
    return {
        "kind": kind,
        "table": concept.table_name,
        "pk_col": get_pk_column(concept),
        "value_col": value_col,
    }


def _resolve_relationship(rel: Relationship, model: Any) -> dict:
    mapping = rel.mapped_to
    if _is_weighted_relationship(rel):
        if not isinstance(mapping, JoinTable):
            raise ValueError(
                "Weighted-binary relationship " + repr(rel.name) + " must be JoinTable-mapped for "
                "procedural DML -- weighted-binary relations are always JoinTable-backed."
            )
        return {
            "kind": "weighted_join_table",
            **_bridge_names(mapping),
            "value_col": rel.value_column_name or "value",
        }
    bridge_mapping = getattr(rel, "primitive_bridge_mapping", None)
    if callable(bridge_mapping) and bridge_mapping():
        return {"kind": "value_join_table", **_bridge_names(mapping)}
    if isinstance(mapping, JoinTable):
        return {"kind": "join_table", **_bridge_names(mapping)}
    if rel.target_concept_name is None:
        concept = model._concepts[rel.source_concept_name]
        target_type = getattr(rel, "target_type", None)
        is_boolean = target_type is not None and getattr(target_type, "sql_type", None) == "BOOLEAN"
        backing = _column_backing("flag_column", concept, rel.column_name or rel.name)
        backing["is_boolean"] = bool(is_boolean)
        return backing
    if isinstance(mapping, ForeignKey):
        owner = rel.source_concept_name if getattr(rel, "fk_on_source", False) else rel.target_concept_name
        return _column_backing("fk_column", model._concepts[owner], mapping.column_name)
    # Declared without storage of its own: the bridge the schema creates by default.
    return {
        "kind": "join_table",
        "table": "rel_" + rel.source_concept_name.lower() + "_" + str(rel.name) + "_"
        + rel.target_concept_name.lower(),
        "src_col": "source_id",
        "tgt_col": "target_id",
    }


def _resolve_property(prop: Property, model: Any) -> dict:
    mapping = prop.mapped_to
    if _is_weighted_property(prop):
        if not isinstance(mapping, JoinTable):
            raise ValueError(
                "Weighted-binary property " + repr(prop.name) + " must be JoinTable-mapped for "
                "procedural DML -- weighted-binary properties are always JoinTable-backed."
            )
        return {
            "kind": "weighted_join_table",
            **_bridge_names(mapping),
            "value_col": prop.column_name or prop.name,
        }
    roles = getattr(prop, "concepts_and_roles", None)
    if roles is not None and len(roles) > 2:
        raise ValueError(
            "Ternary (edge-table) Property " + repr(prop.name)
            + " is not yet supported by the procedural tarvik DSL."
        )
    if prop.is_concept_to_concept:
        if isinstance(mapping, JoinTable):
            return {"kind": "join_table", **_bridge_names(mapping)}
        if isinstance(mapping, ForeignKey):
            value_col = mapping.column_name
        else:
            value_col = prop.column_name or prop.name
        return _column_backing("fk_column", model._concepts[prop.source_concept_name], value_col)
    return _column_backing(
        "scalar_column", model._concepts[prop.source_concept_name], prop.column_name or prop.name
    )


def resolve_relation_physical(relation: Any, model: Any) -> dict:
    """The table and columns that hold `relation`, as a new dictionary keyed by its storage "kind"."""
    # Relationship first: the two classes share most attributes, and the order of the
    # shape tests below decides ties (a value bridge is also JoinTable-mapped).
    if isinstance(relation, Relationship):
        return _resolve_relationship(relation, model)
    if isinstance(relation, Property):
        return _resolve_property(relation, model)
    raise ValueError("Unsupported relation type for procedural DML: " + type(relation).__name__)


# --- what a statement writes -------------------------------------------------------------


def extract_consequence(cons: Any) -> tuple:
    """(relation, source variable, value) of a statement's consequence such as `Frontier(node, True)`."""
    if isinstance(cons, PropertyReferenceCall):
        prop_ref = cons.prop_ref
        if not isinstance(prop_ref, PropertyReference):
            raise ValueError(
                "Bare (concept-less) Property calls must be declared inside a `with "
                "model.procedure(...) as p:` block, which auto-anchors them to a hidden singleton "
                "concept."
            )
        relation = prop_ref.prop_obj
        source = prop_ref.concept_ref
        target = cons.target
        if (
            isinstance(target, tuple)
            and len(target) == 2
            and getattr(relation, "is_concept_to_concept", False)
            and getattr(relation, "target_type", None) is not None
        ):
            return relation, source, (target[0], target[1])
        return relation, source, target
    if isinstance(cons, RelationshipCall):
        rel = cons.rel
        args = tuple(cons.args)
        if len(args) == 3 and _is_weighted_relationship(rel):
            return rel, args[0], (args[1], args[2])
        if len(args) == 2:
            return rel, args[0], args[1]
        raise ValueError(
            "Unsupported arity " + str(len(args)) + " for relationship consequence "
            + repr(getattr(rel, "name", rel)) + " in the procedural DML layer -- flag/scalar "
            "relations need an explicit value (e.g. `Frontier(node, True)`); a weighted-binary "
            "relation needs (source, target, value); higher-arity edge-properties are not yet "
            "supported."
        )
    raise ValueError("Unsupported consequence type for procedural DML: " + type(cons).__name__)


# --- the source rows ---------------------------------------------------------------------


def _key_of(variable: Any) -> Any:
    return getattr(variable, get_pk_column(variable))


def _fk_on_target(relation: Any) -> bool:
    # From a concept to itself the key column is read as the source row's (the schema
    # registers it so): the row written is the source's, holding the target's key.
    return (
        isinstance(relation, Relationship)
        and isinstance(relation.mapped_to, ForeignKey)
        and not getattr(relation, "fk_on_source", False)
        and relation.source_concept_name != relation.target_concept_name
    )


def _next_tmp_name() -> str:
    with _tmp_name_lock:
        number = next(_tmp_name_counter)
    return _TMP_PREFIX + str(number)


def build_source_select(model: Any, filters: Iterable[Any], cons: Any) -> tuple:
    """(relation, physical backing, creation statement, temporary table name) of one statement.

    The creation statement materialises the rows to write under the columns c0, c1
    (and c2 for a weighted pair); the source query is compiled here, once. For a
    foreign key kept on the target concept's table, c0 is the target's key and c1
    the source's, so that c0 always keys the row that is written.
    """
    from tolvin_duckdb.query import Query

    relation, source, value = extract_consequence(cons)
    phys = resolve_relation_physical(relation, model)
    projections = [_key_of(source)]
    kind = phys["kind"]
    if kind == "weighted_join_table":
        target, weight = value
        projections.append(_key_of(target))
        projections.append(weight)
    elif kind in ("flag_column", "scalar_column", "value_join_table"):
        projections.append(value)
    else:
        projections.append(_key_of(value))
        if kind == "fk_column" and _fk_on_target(relation):
            # The column lives on the target's table: the row to write is the
            # target's (c0) and the value stored is the source's key (c1).
            projections.reverse()

    query = Query(model, list(filters))
    columns = ["c" + str(i) for i in range(len(projections))]
    query.select(*(AliasedExpression(expr, name) for expr, name in zip(projections, columns)))
    # The source may name concepts no filter relates (a constant per entity, say).
    query._allow_cross_join = True
    tmp_name = _next_tmp_name()
    # A projected property the entity lacks comes out as NULL. Such a row states no fact, as
    # in a rule with the same consequence: it must neither overwrite a stored value (upsert)
    # nor add a pair without its weight or value.
    present = " AND ".join(name + " IS NOT NULL" for name in columns)
    create_stmt = (
        "CREATE OR REPLACE TEMP TABLE " + quote_identifier(tmp_name) + " AS SELECT * FROM ("
        + query.to_sql() + ") AS __rows WHERE " + present + ";"
    )
    return relation, phys, create_stmt, tmp_name


# --- the statements ----------------------------------------------------------------------


def _clear_default_literal(phys: dict) -> str:
    return "FALSE" if phys.get("is_boolean") else "NULL"


def _cleared_value(phys: dict) -> str:
    return _clear_default_literal(phys) if phys["kind"] == "flag_column" else "NULL"


def _is_column_kind(phys: dict) -> bool:
    return phys["kind"] in ("flag_column", "fk_column", "scalar_column")


def _clear_statement(phys: dict) -> str:
    table = quote_identifier(phys["table"])
    if _is_column_kind(phys):
        return (
            "UPDATE " + table + " SET " + quote_identifier(phys["value_col"]) + " = "
            + _cleared_value(phys) + ";"
        )
    return "DELETE FROM " + table + ";"


def _column_update_statement(phys: dict, tmp_name: str) -> str:
    # c0 always holds the key of the table's own row and c1 the value stored there
    # (the source select orders them so for a foreign key on the target's side).
    table = quote_identifier(phys["table"])
    return (
        "UPDATE " + table + " SET " + quote_identifier(phys["value_col"]) + " = __src.c1 FROM "
        + quote_identifier(tmp_name) + " AS __src WHERE " + table + "."
        + quote_identifier(phys["pk_col"]) + " = __src.c0;"
    )


def build_single_value_check(phys: dict, tmp_name: str) -> list:
    """A statement that fails when the source gives one key of the relation two values.

    A column relation holds one value per row and a weighted bridge one weight per pair; the
    fill (an UPDATE ... FROM, or an insert that updates a pair already present) would keep
    whichever of such rows it meets. A missing value beside a present one counts as a second
    value. Runs after the source table is made and before anything of the relation changes;
    the other bridges hold several values per key and need no check.
    """
    tmp = quote_identifier(tmp_name)
    if _is_column_kind(phys):
        key_cols, value_col, unit, keys_named = ["c0"], "c1", "row", "key"
    elif phys["kind"] == "weighted_join_table":
        key_cols, value_col, unit, keys_named = ["c0", "c1"], "c2", "pair", "keys"
    else:
        return []
    before = "a procedure statement gives the " + str(phys["table"]) + " " + unit + " with " + keys_named + " "
    after = (
        " more than one value of " + repr(str(phys["value_col"])) + ", which holds one value per " + unit
        + ": which one it kept would be arbitrary. Nothing of the statement was written. Narrow the source "
        "to one value per " + unit + " (a filter, or an aggregate with .per(...))."
    )
    key_text = " || ', ' || ".join("CAST(" + col + " AS VARCHAR)" for col in key_cols)
    message = sql_string_literal(before) + " || " + key_text + " || " + sql_string_literal(after)
    keys = ", ".join(key_cols)
    return [
        # min and max, not count(DISTINCT ...): a distinct count per key is several times dearer.
        "SELECT error(" + message + ") FROM (SELECT " + keys + " FROM " + tmp + " GROUP BY " + keys
        + " HAVING count(*) > 1 AND (min(" + value_col + ") IS DISTINCT FROM max(" + value_col + ") OR count("
        + value_col + ") < count(*)) ORDER BY " + keys + " LIMIT 1) AS __clash;"
    ]


def _bridge_insert_head(phys: dict, weighted: bool) -> str:
    columns = [quote_identifier(phys["src_col"]), quote_identifier(phys["tgt_col"])]
    if weighted:
        columns.append(quote_identifier(phys["value_col"]))
    return "INSERT INTO " + quote_identifier(phys["table"]) + " (" + ", ".join(columns) + ")"


def build_empty_sql(phys: dict, model: Any = None) -> list:
    """The one statement that clears the relation."""
    return [_clear_statement(phys)]


def build_assign_sql(phys: dict, create_stmt: str, tmp_name: str) -> list:
    """Create the source rows, clear the relation, fill it with exactly those rows."""
    tmp = quote_identifier(tmp_name)
    # A pair the source reaches twice (two paths to it) is one row of the bridge, whose key
    # would refuse the repeat.
    if phys["kind"] == "weighted_join_table":
        fill = _bridge_insert_head(phys, True) + " SELECT DISTINCT c0, c1, c2 FROM " + tmp + ";"
    elif phys["kind"] in ("join_table", "value_join_table"):
        fill = _bridge_insert_head(phys, False) + " SELECT DISTINCT c0, c1 FROM " + tmp + ";"
    else:
        fill = _column_update_statement(phys, tmp_name)
    return [create_stmt, _clear_statement(phys), fill]


def build_upsert_sql(phys: dict, create_stmt: str, tmp_name: str, arity: Any, model: Any) -> list:
    """Create the source rows, then merge them in; rows the source does not name are kept."""
    kind = phys["kind"]
    tmp = quote_identifier(tmp_name)
    if kind == "weighted_join_table":
        if arity != 2:
            raise ValueError(
                "upsert on a weighted-binary relation (" + repr(phys["table"]) + ") must use "
                "with_arity(2) (keyed on its (src, tgt) pair) -- got arity " + str(arity) + "."
            )
        _validate_conflict_key(model, phys["table"], [phys["src_col"], phys["tgt_col"]])
        src, tgt = quote_identifier(phys["src_col"]), quote_identifier(phys["tgt_col"])
        value = quote_identifier(phys["value_col"])
        merge = (
            # DISTINCT: a pair given twice with one value would otherwise be updated twice.
            _bridge_insert_head(phys, True) + " SELECT DISTINCT c0, c1, c2 FROM " + tmp
            + " ON CONFLICT (" + src + ", " + tgt + ") DO UPDATE SET " + value + " = EXCLUDED."
            + value + " WHERE " + value + " IS DISTINCT FROM EXCLUDED." + value + ";"
        )
        return [create_stmt, merge]
    if kind in ("join_table", "value_join_table"):
        if arity != 0:
            raise NotImplementedError(
                "Keyed (arity>0) upsert on a plain (unweighted) join table isn't supported -- "
                "declare the relation as a weighted-binary Property/Relationship (2 concepts + 1 "
                "value) instead if you need a keyed value merge."
            )
        _validate_conflict_key(model, phys["table"], [phys["src_col"], phys["tgt_col"]])
        src, tgt = quote_identifier(phys["src_col"]), quote_identifier(phys["tgt_col"])
        merge = (
            _bridge_insert_head(phys, False) + " SELECT c0, c1 FROM " + tmp
            + " ON CONFLICT (" + src + ", " + tgt + ") DO NOTHING;"
        )
        return [create_stmt, merge]
    # A column relation is keyed by its entity already: the arity has nothing to choose.
    return [create_stmt, _column_update_statement(phys, tmp_name)]


def _validate_conflict_key(model: Any, table: str, key_cols: list) -> None:
    """Refuse an ON CONFLICT merge whose key the table does not declare unique, in this column order."""
    rows = fetch_all(model.con, _CONSTRAINT_SQL, [table])
    wanted = list(key_cols)
    for _constraint_type, columns in rows:
        if list(columns) == wanted:
            return
    raise ValueError(
        "upsert(with_arity=" + str(len(key_cols)) + ") on " + repr(table) + " requires a "
        "UNIQUE/PRIMARY KEY constraint on exactly the columns " + repr(wanted) + "; none was "
        "found. Declare that constraint on the relation's backing table before upserting into it."
    )
