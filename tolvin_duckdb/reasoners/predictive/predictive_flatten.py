# Flattening of one root concept, its parents and its children into a single
# SQL SELECT of scalar feature columns (one row per root row), for estimators
# that read one table.  Every identifier written into SQL goes through
# quote_identifier and every data value through _sql_string_literal.

from __future__ import annotations

import warnings
from typing import Any, Optional

from tolvin_duckdb.compiler.utils import get_pk_column
from tolvin_duckdb.loader_helpers import quote_identifier, sql_string_literal
from tolvin_duckdb.locked_fetch import fetch_all, fetch_one
from tolvin_duckdb.relationship_bridges import JoinTable
from tolvin_duckdb.types import Boolean, Date, DateTime, Float, Integer, String

_NUMERIC_TYPES = (Integer, Float)
_DATETIME_TYPES = (Date, DateTime)
_NUMERIC_LIST_ELEMENT_PREFIXES = (
    "DOUBLE",
    "FLOAT",
    "REAL",
    "DECIMAL",
    "HUGEINT",
    "BIGINT",
    "INTEGER",
    "SMALLINT",
    "TINYINT",
    "UBIGINT",
    "UINTEGER",
    "USMALLINT",
    "UTINYINT",
)
_MAX_MULTI_CATEGORICAL_VALUES = 20
_BOOLEAN_STRING_PAIRS = (("t", "f"), ("true", "false"), ("yes", "no"), ("y", "n"))
_PREDICTION_COMPANION_PREFIXES = ("GNNPredictions_", "TabICLPredictions_")
_NEAR_CONSTANT_SHARE_THRESHOLD = 0.995


class FlattenError(Exception):
    pass


def _type_in(target_type: Any, types: tuple) -> bool:
    # Identity, not equality: the shared type objects are the categories, and a
    # decimal Type made on the fly must not match anything.
    return any(target_type is t for t in types)


def _is_date_prop(prop: Any) -> bool:
    return _type_in(getattr(prop, "target_type", None), _DATETIME_TYPES)


# -- column typing and emission ------------------------------------------------------------


def _column_sql_types(model, table_name):
    rows = fetch_all(model.con, "DESCRIBE " + quote_identifier(table_name) + ";")
    return {row[0]: row[1] for row in rows}


def _list_element_type(sql_type: str) -> Optional[str]:
    if not isinstance(sql_type, str) or not sql_type.endswith("[]"):
        return None
    return sql_type[:-2].upper()


def _is_multi_categorical_sql_type(sql_type):
    element = _list_element_type(sql_type)
    return element is not None and not element.startswith(_NUMERIC_LIST_ELEMENT_PREFIXES)


def _is_embedding_sql_type(sql_type):
    element = _list_element_type(sql_type)
    return element is not None and element.startswith(_NUMERIC_LIST_ELEMENT_PREFIXES)


def _multi_categorical_top_values(model, table_name, column_name):
    sql = (
        "SELECT v FROM " + quote_identifier(table_name) + ", unnest(" + quote_identifier(column_name)
        + ") AS u(v) GROUP BY v ORDER BY COUNT(*) DESC LIMIT " + str(_MAX_MULTI_CATEGORICAL_VALUES) + ";"
    )
    return [row[0] for row in fetch_all(model.con, sql)]


def _boolean_true_value_for_string_column(model, table_name, column_name, sql_type):
    if str(sql_type).upper() != "VARCHAR":
        return None
    q_col = quote_identifier(column_name)
    sql = (
        "SELECT DISTINCT lower(trim(" + q_col + ")) FROM " + quote_identifier(table_name)
        + " WHERE " + q_col + " IS NOT NULL;"
    )
    values = {row[0] for row in fetch_all(model.con, sql) if row[0] is not None}
    if not values or len(values) > 2:
        return None
    for true_word, false_word in _BOOLEAN_STRING_PAIRS:
        if values <= {true_word, false_word}:
            return true_word
    return None


def _emit_column_sql(model, table_name, sql_alias, col, out_prefix, sql_type):
    q_alias = quote_identifier(sql_alias)
    q_col = quote_identifier(col)
    out_col = str(out_prefix) + str(col) if out_prefix else str(col)
    if _is_multi_categorical_sql_type(sql_type):
        return [
            "list_contains(" + q_alias + "." + q_col + ", " + _sql_string_literal(value) + ")::INTEGER AS "
            + quote_identifier(out_col + "_is_" + str(value))
            for value in _multi_categorical_top_values(model, table_name, col)
        ]
    if _is_embedding_sql_type(sql_type):
        warnings.warn(
            "predictive_flatten: column '" + str(col) + "' on '" + str(table_name) + "' is an embedding ("
            + str(sql_type) + ") -- pruned from TabICL's feature set (no dimensionality-reduction support yet).",
            UserWarning,
            stacklevel=3,
        )
        return []
    return [q_alias + "." + q_col + " AS " + quote_identifier(out_col)]


def _sql_string_literal(value):
    return sql_string_literal(value)


# -- relationship edges --------------------------------------------------------------------


def _fk_lives_on_declaring_concept(prop):
    return getattr(prop, "fk_on_source", True)


def _is_plain_fk(prop):
    return bool(getattr(prop, "is_concept_to_concept", False)) and not isinstance(
        getattr(prop, "mapped_to", None), JoinTable
    )


def _has_many_to_many(concept):
    return any(isinstance(getattr(p, "mapped_to", None), JoinTable) for p in concept.properties.values())


def _targeted_by_many_to_many(model, concept):
    for other in model._concepts.values():
        if other is concept:
            continue
        for prop in other.properties.values():
            if not isinstance(getattr(prop, "mapped_to", None), JoinTable):
                continue
            target = getattr(prop, "target_concept_name", None)
            if target is not None and str(target) == str(concept._concept_name):
                return True
    return False


def _fk_column_name(prop):
    mapped = getattr(prop, "mapped_to", None)
    if mapped is None:
        return prop.column_name
    return mapped.column_name


def _is_prediction_companion_concept(concept):
    return str(concept._concept_name).startswith(_PREDICTION_COMPANION_PREFIXES)


def _parent_edges(model, root_concept):
    raw = []
    for name, prop in root_concept.properties.items():
        if _is_plain_fk(prop) and _fk_lives_on_declaring_concept(prop):
            parent = model._concepts.get(prop.target_concept_name)
            if parent is not None and not _is_prediction_companion_concept(parent):
                raw.append((parent, _fk_column_name(prop), name, prop))
    for other in model._concepts.values():
        if other is root_concept or _is_prediction_companion_concept(other):
            continue
        for name, prop in other.properties.items():
            if (
                _is_plain_fk(prop)
                and not _fk_lives_on_declaring_concept(prop)
                and prop.target_concept_name == root_concept._concept_name
            ):
                raw.append((other, _fk_column_name(prop), name, prop))
    return _dedupe_edges(raw)


def _child_edges(model, root_concept):
    raw = []
    for other in model._concepts.values():
        if other is root_concept or _is_prediction_companion_concept(other):
            continue
        for name, prop in other.properties.items():
            if (
                _is_plain_fk(prop)
                and _fk_lives_on_declaring_concept(prop)
                and prop.target_concept_name == root_concept._concept_name
            ):
                raw.append((other, _fk_column_name(prop), name, prop))
    for name, prop in root_concept.properties.items():
        if _is_plain_fk(prop) and not _fk_lives_on_declaring_concept(prop):
            child = model._concepts.get(prop.target_concept_name)
            if child is not None and not _is_prediction_companion_concept(child):
                raw.append((child, _fk_column_name(prop), name, prop))
    return _dedupe_edges(raw)


def _dedupe_edges(edges):
    seen_props: list = []
    kept = []
    for concept, fk_col, via, prop in edges:
        if any(prop is p for p in seen_props):
            continue
        seen_props.append(prop)
        kept.append((concept, fk_col, via))
    counts: dict = {}
    result = []
    for concept, fk_col, via in kept:
        c = counts.get(via, 0)
        counts[via] = c + 1
        result.append((concept, fk_col, via if c == 0 else str(via) + "_" + str(c + 1)))
    return result


# -- child aggregate feature selection -----------------------------------------------------


def _own_scalar_properties(concept):
    # A value relation kept in a bridge table has no column on the concept's
    # table, so it cannot be read as a column of it.
    return [
        (name, prop)
        for name, prop in concept.properties.items()
        if not getattr(prop, "is_concept_to_concept", False)
        and not isinstance(getattr(prop, "mapped_to", None), JoinTable)
    ]


def _numeric_agg_properties(concept):
    pk = get_pk_column(concept)
    return [
        (name, prop)
        for name, prop in _own_scalar_properties(concept)
        if _type_in(getattr(prop, "target_type", None), _NUMERIC_TYPES) and prop.column_name != pk
    ]


def _rate_agg_properties(model, concept):
    pk = get_pk_column(concept)
    sql_types = _column_sql_types(model, concept.table_name)
    rates = []
    for name, prop in _own_scalar_properties(concept):
        col = prop.column_name
        if col == pk:
            continue
        target_type = getattr(prop, "target_type", None)
        if target_type is Boolean:
            rates.append((name, prop, None))
            continue
        if target_type is not None and target_type is not String:
            continue
        true_value = _boolean_true_value_for_string_column(
            model, concept.table_name, col, sql_types.get(col, "")
        )
        if true_value is not None:
            rates.append((name, prop, true_value))
    return rates


def _rate_bool_expr_sql(q_col, true_value):
    if true_value is None:
        return "(" + q_col + ")::INTEGER"
    return "(lower(trim(" + q_col + ")) = " + _sql_string_literal(true_value) + ")::INTEGER"


def _column_variability_and_coverage(model, table_name, col):
    q_table = quote_identifier(table_name)
    q_col = quote_identifier(col)
    sql = (
        "SELECT COUNT(*), COUNT(" + q_col + "),\n"
        "       COALESCE((SELECT COUNT(*) FROM " + q_table + " WHERE " + q_col + " IS NOT NULL\n"
        "                 GROUP BY " + q_col + " ORDER BY COUNT(*) DESC LIMIT 1), 0),\n"
        "       COUNT(DISTINCT " + q_col + ")\n"
        "FROM " + q_table + ";"
    )
    total, not_null, top_count, ndistinct = fetch_one(model.con, sql)
    if not total or not not_null:
        return (True, 0.0)
    coverage = not_null / total
    is_near_constant = ndistinct <= 1 or (top_count / not_null) > _NEAR_CONSTANT_SHARE_THRESHOLD
    return (bool(is_near_constant), float(coverage))


def _budgeted_child_agg_properties(model, child_concept, max_columns):
    numeric = _numeric_agg_properties(child_concept)
    rate = _rate_agg_properties(model, child_concept)
    if max_columns is None or len(numeric) + len(rate) <= max_columns:
        return (numeric, rate)
    pool = [("numeric", entry) for entry in numeric] + [("rate", entry) for entry in rate]
    probed = []
    for position, (tag, entry) in enumerate(pool):
        near_constant, coverage = _column_variability_and_coverage(
            model, child_concept.table_name, entry[1].column_name
        )
        probed.append((position, tag, entry, near_constant, coverage))
    varying = [p for p in probed if not p[3]]
    survivors = varying if varying else probed
    ranked = sorted(survivors, key=lambda p: (-p[4], p[0]))
    kept = ranked[: max(max_columns, 0)]
    kept_positions = {p[0] for p in kept}
    kept_numeric = [entry for pos, (tag, entry) in enumerate(pool) if tag == "numeric" and pos in kept_positions]
    kept_rate = [entry for pos, (tag, entry) in enumerate(pool) if tag == "rate" and pos in kept_positions]
    return (kept_numeric, kept_rate)


def _top_category_shares(model, table_name, column_name, k, min_category_share):
    q_table = quote_identifier(table_name)
    q_col = quote_identifier(column_name)
    row = fetch_one(model.con, "SELECT COUNT(" + q_col + ") FROM " + q_table + ";")
    total = row[0] if row else 0
    if not total:
        return []
    # The second sort key makes ties at the cut-off repeatable: the outer SELECT
    # and the subquery both run this selection and must name the same columns.
    rows = fetch_all(
        model.con,
        "SELECT " + q_col + ", COUNT(*) FROM " + q_table + " WHERE " + q_col + " IS NOT NULL GROUP BY "
        + q_col + " ORDER BY COUNT(*) DESC, " + q_col + " LIMIT " + str(int(k)) + ";",
    )
    qualifying = [(value, count / total) for value, count in rows if count / total >= min_category_share]
    if len(qualifying) < k:
        return []
    return qualifying


def _categorical_agg_properties(model, concept, categorical_topk, min_category_share):
    if categorical_topk is None:
        return []
    pk = get_pk_column(concept)
    sql_types = _column_sql_types(model, concept.table_name)
    rate_cols = {entry[0] for entry in _rate_agg_properties(model, concept)}
    result = []
    for name, prop in _own_scalar_properties(concept):
        col = prop.column_name
        if col == pk or name in rate_cols:
            continue
        target_type = getattr(prop, "target_type", None)
        if target_type is not None and target_type is not String:
            continue
        if str(sql_types.get(col, "")).upper() != "VARCHAR":
            continue
        shares = _top_category_shares(model, concept.table_name, col, categorical_topk, min_category_share)
        if shares:
            result.append((name, prop, shares))
    return result


def _category_share_expr_sql(q_col, value):
    return "(" + q_col + " = " + _sql_string_literal(value) + ")::INTEGER"


# -- support check -------------------------------------------------------------------------


def check_flatten_supported(model, root_concept, max_depth=1, cutoff_col=None, child_time_cols=None, windows=None):
    if max_depth != 1 and max_depth != 2:
        raise NotImplementedError(
            "predictive_flatten only supports max_depth=1 (direct parents + direct children) or "
            "max_depth=2 (also grandchildren, numeric rollup only) today; deeper multi-hop rollups "
            "are future work, not yet implemented."
        )
    if max_depth == 2 and cutoff_col is not None:
        raise NotImplementedError(
            "predictive_flatten does not yet support max_depth=2 together with cutoff_col -- "
            "cutoff-aware grandchild rollup is future work, not yet implemented."
        )
    reasons: list = []
    r = root_concept._concept_name
    if len(root_concept.identify_by) > 1:
        reasons.append(
            f"{r} has a composite primary key ({list(root_concept.identify_by.keys())!r}) -- "
            "flattening only supports a single-column PK."
        )
    if _has_many_to_many(root_concept):
        reasons.append(
            f"{r} itself has a many-to-many (JoinTable) relationship -- flattening only supports 1:N/N:1 schemas."
        )
    if _targeted_by_many_to_many(model, root_concept):
        reasons.append(
            f"{r} is the target of a many-to-many (JoinTable) relationship declared on another concept -- "
            "flattening only supports 1:N/N:1 schemas."
        )
    for parent, _fk, via in _parent_edges(model, root_concept):
        if parent is root_concept:
            reasons.append(f"{r}.{via} is a self-referential FK (parent side).")
    for child, _fk, via in _child_edges(model, root_concept):
        if child is root_concept:
            reasons.append(f"{r}.{via} is a self-referential FK (child side).")
        elif _has_many_to_many(child):
            reasons.append(
                f"{child._concept_name} (a child of {r} via {via}) has a many-to-many (JoinTable) "
                "relationship -- flattening only supports 1:N/N:1 schemas."
            )
    if max_depth == 2:
        for child, _fk, cv in _child_edges(model, root_concept):
            grand_edges = _child_edges(model, child)
            if not grand_edges:
                continue
            c = child._concept_name
            if len(child.identify_by) > 1:
                reasons.append(
                    f"{c} (a child of {r} via {cv}) has a composite primary key -- "
                    "depth-2 rollup requires a single-column PK on the child."
                )
                continue
            for grandchild, _gfk, gv in grand_edges:
                if grandchild is child:
                    reasons.append(f"{c}.{gv} is a self-referential FK (grandchild side, via {r}.{cv}).")
                elif grandchild is root_concept:
                    reasons.append(
                        f"{c}.{gv} (a grandchild edge of {r} via {cv}) points back to {r} itself -- "
                        "a depth-2 rollup cycle back to root is not supported."
                    )
                elif _has_many_to_many(grandchild):
                    reasons.append(
                        f"{grandchild._concept_name} (a grandchild of {r} via {cv}.{gv}) has a many-to-many "
                        "(JoinTable) relationship -- flattening only supports 1:N/N:1 schemas."
                    )
    if cutoff_col is not None:
        cutoff_prop = root_concept.properties.get(cutoff_col)
        if cutoff_prop is None or not _is_date_prop(cutoff_prop):
            reasons.append(f"cutoff_col={cutoff_col!r} is not a Date/DateTime property on {r}.")
        for child, _fk, via in _child_edges(model, root_concept):
            reason = _child_time_column_reason(child, via, child_time_cols)
            if reason is not None:
                reasons.append(reason)
    if windows:
        if cutoff_col is None:
            reasons.append(
                "windows requires cutoff_col to also be set -- a lookback window is measured from the "
                "cutoff, and has no effect without one."
            )
        for window in windows:
            reason = _window_duration_reason(model, window)
            if reason is not None:
                reasons.append(reason)
    return reasons


def _window_duration_reason(model, window):
    try:
        # The text travels as a bound value: DuckDB's interval parser is the
        # judge, and nothing in it can reach the SQL text.
        row = fetch_one(model.con, "SELECT CAST(? AS INTERVAL) > INTERVAL '0 seconds'", [window])
        value = row[0]
    except Exception:
        return f"windows entry {window!r} could not be parsed as a duration (e.g. '30 days')."
    if value is not None and bool(value):
        return None
    return (
        f"windows entry {window!r} must be a positive duration (e.g. '30 days') -- "
        "zero or negative durations are not supported."
    )


def _time_override(child_concept, child_time_cols):
    if not child_time_cols:
        return None
    return child_time_cols.get(child_concept._concept_name)


def _child_time_column_reason(child_concept, via_name, child_time_cols):
    c = child_concept._concept_name
    override = _time_override(child_concept, child_time_cols)
    if override is not None:
        prop = child_concept.properties.get(override)
        if prop is None or not _is_date_prop(prop):
            return (
                f"child_time_cols override {override!r} for {c} is not a Date/DateTime property on that concept."
            )
        return None
    names = [name for name, prop in _own_scalar_properties(child_concept) if _is_date_prop(prop)]
    if len(names) == 1:
        return None
    if not names:
        return (
            f"{c} (a child via {via_name}) has no Date/DateTime column for cutoff-aware rollup -- "
            "pass child_time_cols={...} to name one, or omit cutoff_col."
        )
    return (
        f"{c} (a child via {via_name}) has {len(names)} Date/DateTime columns {names!r} -- ambiguous for "
        f"cutoff-aware rollup; pass child_time_cols={{{c!r}: '<name>'}} to disambiguate."
    )


def _resolve_child_time_column(child_concept, child_time_cols):
    override = _time_override(child_concept, child_time_cols)
    if override is not None:
        return child_concept.properties[override].column_name
    for _name, prop in _own_scalar_properties(child_concept):
        if _is_date_prop(prop):
            return prop.column_name
    return None


# -- cutoff-aware cumulative rollups -------------------------------------------------------


def _child_cumulative_sql(
    model,
    child_concept,
    fk_column_name,
    time_column_name,
    prefix,
    numeric_props,
    rate_props=None,
    categorical_props=None,
):
    q_table = quote_identifier(child_concept.table_name)
    q_fk = quote_identifier(fk_column_name)
    q_time = quote_identifier(time_column_name)
    # Default RANGE frame: events of one key at one instant are peers and
    # become known together, whatever order they are read in.
    win = "(PARTITION BY " + q_fk + " ORDER BY " + q_time + ")"
    p = str(prefix)
    cols = [
        q_fk + ' AS "join_key"',
        q_time + ' AS "__cutoff_time"',
        "COUNT(*) OVER " + win + " AS " + quote_identifier(p + "_count"),
    ]
    for _name, prop in numeric_props:
        c = str(prop.column_name)
        q_c = quote_identifier(prop.column_name)
        cols.append("SUM(" + q_c + ") OVER " + win + " AS " + quote_identifier(p + "_" + c + "_sum"))
        cols.append("COUNT(" + q_c + ") OVER " + win + " AS " + quote_identifier(p + "_" + c + "_navg"))
        cols.append("MIN(" + q_c + ") OVER " + win + " AS " + quote_identifier(p + "_" + c + "_min"))
        cols.append("MAX(" + q_c + ") OVER " + win + " AS " + quote_identifier(p + "_" + c + "_max"))
    for _name, prop, true_value in rate_props or []:
        c = str(prop.column_name)
        expr = _rate_bool_expr_sql(quote_identifier(prop.column_name), true_value)
        cols.append("SUM(" + expr + ") OVER " + win + " AS " + quote_identifier(p + "_" + c + "_rate_sum"))
    for _name, prop, values in categorical_props or []:
        c = str(prop.column_name)
        for value, _share in values:
            expr = _category_share_expr_sql(quote_identifier(prop.column_name), value)
            alias = quote_identifier(p + "_" + c + "_share_" + str(value) + "_sum")
            cols.append("SUM(" + expr + ") OVER " + win + " AS " + alias)
    return "SELECT " + ", ".join(cols) + " FROM " + q_table


def _asof_rollup_join_sql(q_root_alias, q_root_join_col, root_time_expr_sql, cum_sql, q_agg_alias):
    return (
        "ASOF LEFT JOIN (" + cum_sql + ") AS " + q_agg_alias + " ON " + q_root_alias + "." + q_root_join_col
        + " = " + q_agg_alias + '."join_key" AND ' + root_time_expr_sql + " >= " + q_agg_alias
        + '."__cutoff_time"'
    )


def _window_label(window):
    return "".join(ch for ch in str(window) if ch.isalnum())


# -- child aggregate subqueries ------------------------------------------------------------


def _child_select_items(model, child_concept, prefix, column_ref, max_columns, categorical_topk, min_category_share):
    # Shared by the plain and the two-level form, which differ only in how a
    # child column is referenced.
    p = str(prefix)
    numeric_props, rate_props = _budgeted_child_agg_properties(model, child_concept, max_columns)
    items = []
    for _name, prop in numeric_props:
        for agg in ("MIN", "MAX", "AVG", "SUM"):
            out = quote_identifier(p + "_" + str(prop.column_name) + "_" + agg.lower())
            items.append(agg + "(" + column_ref(prop.column_name) + ") AS " + out)
    for _name, prop, true_value in rate_props:
        expr = _rate_bool_expr_sql(column_ref(prop.column_name), true_value)
        items.append("AVG(" + expr + ") AS " + quote_identifier(p + "_" + str(prop.column_name) + "_rate"))
    for _name, prop, shares in _categorical_agg_properties(model, child_concept, categorical_topk, min_category_share):
        for value, _share in shares:
            expr = _category_share_expr_sql(column_ref(prop.column_name), value)
            out = quote_identifier(p + "_" + str(prop.column_name) + "_share_" + str(value))
            items.append("AVG(" + expr + ") AS " + out)
    return items


def _child_aggregate_sql(
    model,
    child_concept,
    fk_column_name,
    prefix,
    max_columns=None,
    categorical_topk=None,
    min_category_share=0.01,
):
    q_table = quote_identifier(child_concept.table_name)
    q_key = quote_identifier(fk_column_name)
    items = [q_key + " AS " + quote_identifier("join_key"), "COUNT(*) AS " + quote_identifier(str(prefix) + "_count")]
    items += _child_select_items(
        model, child_concept, prefix, quote_identifier, max_columns, categorical_topk, min_category_share
    )
    return "SELECT " + ", ".join(items) + " FROM " + q_table + " GROUP BY " + q_key


def _grandchild_rollup_metadata(model, child_concept, max_columns=None):
    meta = []
    for grandchild, gc_fk_col, gc_via in _child_edges(model, child_concept):
        numeric_props, _rate_props = _budgeted_child_agg_properties(model, grandchild, max_columns)
        meta.append((gc_via, gc_fk_col, grandchild, numeric_props))
    return meta


def _child_aggregate_sql_with_grandchildren(
    model,
    child_concept,
    fk_column_name,
    prefix,
    grandchild_meta,
    max_columns=None,
    categorical_topk=None,
    min_category_share=0.01,
):
    q_table = quote_identifier(child_concept.table_name)
    q_key = quote_identifier(fk_column_name)
    q_child_pk = quote_identifier(get_pk_column(child_concept))
    from_clause = q_table + " AS __depth2_child"
    nested = []
    for i, (gc_via, gc_fk_col, grandchild, numeric_props) in enumerate(grandchild_meta):
        g = str(prefix) + "_" + str(gc_via)
        gc_sql = _grandchild_numeric_aggregate_sql(model, grandchild, gc_fk_col, g, numeric_props)
        alias = quote_identifier("__depth2_gc_" + str(i))
        from_clause += (
            " LEFT JOIN (" + gc_sql + ") AS " + alias + " ON __depth2_child." + q_child_pk + " = " + alias + "."
            + quote_identifier("join_key")
        )
        nested.append((g + "_count", "SUM", alias))
        for _name, prop in numeric_props:
            c = str(prop.column_name)
            nested.append((g + "_" + c + "_min", "MIN", alias))
            nested.append((g + "_" + c + "_max", "MAX", alias))
            nested.append((g + "_" + c + "_sum", "SUM", alias))
            nested.append((g + "_" + c + "_navg", "SUM", alias))
    items = [
        "__depth2_child." + q_key + " AS " + quote_identifier("join_key"),
        "COUNT(*) AS " + quote_identifier(str(prefix) + "_count"),
    ]
    items += _child_select_items(
        model,
        child_concept,
        prefix,
        lambda col: "__depth2_child." + quote_identifier(col),
        max_columns,
        categorical_topk,
        min_category_share,
    )
    for name, combiner, alias in nested:
        q_name = quote_identifier(name)
        source = alias + "." + q_name
        if combiner == "SUM":
            items.append("SUM(COALESCE(" + source + ", 0)) AS " + q_name)
        else:
            items.append(combiner + "(" + source + ") AS " + q_name)
    return "SELECT " + ", ".join(items) + " FROM " + from_clause + " GROUP BY __depth2_child." + q_key


def _grandchild_numeric_aggregate_sql(model, grandchild_concept, fk_column_name, prefix, numeric_props):
    q_table = quote_identifier(grandchild_concept.table_name)
    q_key = quote_identifier(fk_column_name)
    g = str(prefix)
    items = [q_key + " AS " + quote_identifier("join_key"), "COUNT(*) AS " + quote_identifier(g + "_count")]
    for _name, prop in numeric_props:
        c = str(prop.column_name)
        q_c = quote_identifier(prop.column_name)
        for agg in ("MIN", "MAX", "SUM"):
            items.append(agg + "(" + q_c + ") AS " + quote_identifier(g + "_" + c + "_" + agg.lower()))
        items.append("COUNT(" + q_c + ") AS " + quote_identifier(g + "_" + c + "_navg"))
    return "SELECT " + ", ".join(items) + " FROM " + q_table + " GROUP BY " + q_key


# -- driver --------------------------------------------------------------------------------


def _date_part_fragments(q_alias, q_col, out_stem):
    return [
        "EXTRACT(" + part + " FROM " + q_alias + "." + q_col + ") AS " + quote_identifier(out_stem + "_" + part)
        for part in ("year", "month", "dow")
    ]


def _ratio_sql(numerator, divisor):
    return "CASE WHEN " + divisor + " > 0 THEN " + numerator + " / " + divisor + " ELSE NULL END"


def _grouped_child_block(q_agg, prefix, numeric_props, rate_props, categorical_props, grandchild_meta):
    p = str(prefix)
    count_col = quote_identifier(p + "_count")
    cols = ["COALESCE(" + q_agg + "." + count_col + ", 0) AS " + count_col]
    for _name, prop in numeric_props:
        for agg in ("min", "max", "avg", "sum"):
            out = quote_identifier(p + "_" + str(prop.column_name) + "_" + agg)
            cols.append(q_agg + "." + out + " AS " + out)
    for _name, prop, _true in rate_props:
        out = quote_identifier(p + "_" + str(prop.column_name) + "_rate")
        cols.append(q_agg + "." + out + " AS " + out)
    for _name, prop, shares in categorical_props:
        for value, _share in shares:
            out = quote_identifier(p + "_" + str(prop.column_name) + "_share_" + str(value))
            cols.append(q_agg + "." + out + " AS " + out)
    for gc_via, _gc_fk, _grandchild, gc_numeric in grandchild_meta:
        g = p + "_" + str(gc_via)
        gc_count = quote_identifier(g + "_count")
        cols.append("COALESCE(" + q_agg + "." + gc_count + ", 0) AS " + gc_count)
        for _name, prop in gc_numeric:
            stem = g + "_" + str(prop.column_name)
            for agg in ("min", "max", "sum"):
                out = quote_identifier(stem + "_" + agg)
                cols.append(q_agg + "." + out + " AS " + out)
            q_sum = q_agg + "." + quote_identifier(stem + "_sum")
            q_navg = q_agg + "." + quote_identifier(stem + "_navg")
            cols.append(_ratio_sql(q_sum, q_navg) + " AS " + quote_identifier(stem + "_avg"))
    return cols


def _cutoff_child_block(q_agg, prefix, numeric_props, rate_props, categorical_props):
    p = str(prefix)
    count_col = quote_identifier(p + "_count")
    q_count = q_agg + "." + count_col
    cols = ["COALESCE(" + q_count + ", 0) AS " + count_col]
    for _name, prop in numeric_props:
        stem = p + "_" + str(prop.column_name)
        for agg in ("sum", "min", "max"):
            out = quote_identifier(stem + "_" + agg)
            cols.append(q_agg + "." + out + " AS " + out)
        q_sum = q_agg + "." + quote_identifier(stem + "_sum")
        q_navg = q_agg + "." + quote_identifier(stem + "_navg")
        cols.append(_ratio_sql(q_sum, q_navg) + " AS " + quote_identifier(stem + "_avg"))
    for _name, prop, _true in rate_props:
        stem = p + "_" + str(prop.column_name)
        q_rate_sum = q_agg + "." + quote_identifier(stem + "_rate_sum")
        cols.append(_ratio_sql(q_rate_sum, q_count) + " AS " + quote_identifier(stem + "_rate"))
    for _name, prop, shares in categorical_props:
        for value, _share in shares:
            stem = p + "_" + str(prop.column_name) + "_share_" + str(value)
            q_share_sum = q_agg + "." + quote_identifier(stem + "_sum")
            cols.append(_ratio_sql(q_share_sum, q_count) + " AS " + quote_identifier(stem))
    return cols


def _window_child_block(q_agg, q_before, prefix, label, numeric_props, rate_props, categorical_props):
    p = str(prefix)
    suffix = "_last_" + label

    def diff(q_name):
        return "(COALESCE(" + q_agg + "." + q_name + ", 0) - COALESCE(" + q_before + "." + q_name + ", 0))"

    w_count = diff(quote_identifier(p + "_count"))
    cols = [w_count + " AS " + quote_identifier(p + "_count" + suffix)]
    for _name, prop in numeric_props:
        stem = p + "_" + str(prop.column_name)
        w_sum = diff(quote_identifier(stem + "_sum"))
        cols.append(w_sum + " AS " + quote_identifier(stem + "_sum" + suffix))
        cols.append(_ratio_sql(w_sum, w_count) + " AS " + quote_identifier(stem + "_avg" + suffix))
    for _name, prop, _true in rate_props:
        stem = p + "_" + str(prop.column_name)
        w_rate_sum = diff(quote_identifier(stem + "_rate_sum"))
        cols.append(_ratio_sql(w_rate_sum, w_count) + " AS " + quote_identifier(stem + "_rate" + suffix))
    for _name, prop, shares in categorical_props:
        for value, _share in shares:
            stem = p + "_" + str(prop.column_name) + "_share_" + str(value)
            w_share_sum = diff(quote_identifier(stem + "_sum"))
            cols.append(_ratio_sql(w_share_sum, w_count) + " AS " + quote_identifier(stem + suffix))
    return cols


def build_flatten_sql(
    model,
    root_concept,
    max_depth=1,
    max_columns=None,
    categorical_topk=None,
    min_category_share=0.01,
    cutoff_col=None,
    child_time_cols=None,
    windows=None,
):
    reasons = check_flatten_supported(
        model,
        root_concept,
        max_depth=max_depth,
        cutoff_col=cutoff_col,
        child_time_cols=child_time_cols,
        windows=windows,
    )
    if reasons:
        raise FlattenError("; ".join(reasons))

    root_alias = "root"
    q_root_alias = quote_identifier(root_alias)
    root_pk = get_pk_column(root_concept)
    q_root_pk = quote_identifier(root_pk)
    q_root_table = quote_identifier(root_concept.table_name)
    select_cols = [q_root_alias + "." + q_root_pk + " AS " + q_root_pk]
    join_clauses: list = []

    root_types = _column_sql_types(model, root_concept.table_name)
    for _name, prop in _own_scalar_properties(root_concept):
        col = prop.column_name
        if col == root_pk:
            continue
        if _is_date_prop(prop):
            select_cols += _date_part_fragments(q_root_alias, quote_identifier(col), str(col))
        else:
            select_cols += _emit_column_sql(
                model, root_concept.table_name, root_alias, col, "", root_types.get(col, "")
            )

    for parent, fk_col, via in _parent_edges(model, root_concept):
        parent_alias = "parent_" + str(via)
        q_parent_alias = quote_identifier(parent_alias)
        parent_pk = get_pk_column(parent)
        join_clauses.append(
            "LEFT JOIN " + quote_identifier(parent.table_name) + " AS " + q_parent_alias + " ON " + q_root_alias
            + "." + quote_identifier(fk_col) + " = " + q_parent_alias + "." + quote_identifier(parent_pk)
        )
        parent_types = _column_sql_types(model, parent.table_name)
        for _name, prop in _own_scalar_properties(parent):
            pcol = prop.column_name
            if pcol == parent_pk:
                continue
            if _is_date_prop(prop):
                select_cols += _date_part_fragments(q_parent_alias, quote_identifier(pcol), str(via) + "_" + str(pcol))
            else:
                select_cols += _emit_column_sql(
                    model, parent.table_name, parent_alias, pcol, str(via) + "_", parent_types.get(pcol, "")
                )

    q_cutoff_col = None
    if cutoff_col is not None:
        q_cutoff_col = quote_identifier(root_concept.properties[cutoff_col].column_name)

    for child, fk_col, via in _child_edges(model, root_concept):
        prefix = str(via)
        numeric_props, rate_props = _budgeted_child_agg_properties(model, child, max_columns)
        categorical_props = _categorical_agg_properties(model, child, categorical_topk, min_category_share)
        agg_alias = "agg_" + prefix
        q_agg_alias = quote_identifier(agg_alias)
        if q_cutoff_col is None:
            grandchild_meta = _grandchild_rollup_metadata(model, child, max_columns) if max_depth == 2 else []
            if grandchild_meta:
                agg_sql = _child_aggregate_sql_with_grandchildren(
                    model,
                    child,
                    fk_col,
                    prefix,
                    grandchild_meta,
                    max_columns=max_columns,
                    categorical_topk=categorical_topk,
                    min_category_share=min_category_share,
                )
            else:
                agg_sql = _child_aggregate_sql(
                    model,
                    child,
                    fk_col,
                    prefix,
                    max_columns=max_columns,
                    categorical_topk=categorical_topk,
                    min_category_share=min_category_share,
                )
            join_clauses.append(
                "LEFT JOIN (" + agg_sql + ") AS " + q_agg_alias + " ON " + q_root_alias + "." + q_root_pk + " = "
                + q_agg_alias + "." + quote_identifier("join_key")
            )
            select_cols += _grouped_child_block(
                q_agg_alias, prefix, numeric_props, rate_props, categorical_props, grandchild_meta
            )
            continue

        time_col = _resolve_child_time_column(child, child_time_cols)
        cum_sql = _child_cumulative_sql(
            model,
            child,
            fk_col,
            time_col,
            prefix,
            numeric_props,
            rate_props=rate_props,
            categorical_props=categorical_props,
        )
        root_time = q_root_alias + "." + q_cutoff_col
        join_clauses.append(_asof_rollup_join_sql(q_root_alias, q_root_pk, root_time, cum_sql, q_agg_alias))
        select_cols += _cutoff_child_block(q_agg_alias, prefix, numeric_props, rate_props, categorical_props)
        for window in windows or []:
            label = _window_label(window)
            q_before_alias = quote_identifier(agg_alias + "_before_" + label)
            window_start = "(" + root_time + " - INTERVAL " + _sql_string_literal(window) + ")"
            join_clauses.append(
                _asof_rollup_join_sql(q_root_alias, q_root_pk, window_start, cum_sql, q_before_alias)
            )
            select_cols += _window_child_block(
                q_agg_alias, q_before_alias, prefix, label, numeric_props, rate_props, categorical_props
            )

    text = "SELECT " + ",\n       ".join(select_cols) + "\n"
    text += "FROM " + q_root_table + " AS " + q_root_alias + "\n"
    return text + "\n".join(join_clauses)


def create_flatten_view(
    model,
    root_concept,
    view_name,
    max_depth=1,
    max_columns=None,
    categorical_topk=None,
    min_category_share=0.01,
    cutoff_col=None,
    child_time_cols=None,
    windows=None,
):
    sql = build_flatten_sql(
        model,
        root_concept,
        max_depth=max_depth,
        max_columns=max_columns,
        categorical_topk=categorical_topk,
        min_category_share=min_category_share,
        cutoff_col=cutoff_col,
        child_time_cols=child_time_cols,
        windows=windows,
    )
    model.con.execute("CREATE OR REPLACE VIEW " + quote_identifier(view_name) + " AS " + sql + ";")
    return view_name
