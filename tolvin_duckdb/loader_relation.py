"""Loading one relationship fact: a foreign-key update or bridge rows, then edge announcements.

A fact whose ends are DataFrame columns (or two Series) is written with one set-based
statement over the registered frame; a fact whose ends are single entities is written
with one statement of literals.
"""

from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb.loader_helpers import (
    _attr,
    _endpoint,
    _pk,
    _has_attr as _has,
    as_python_scalar,
    lookup_condition,
    quote_identifier,
    register_frame,
    sql_literal,
    sync_edge_cache,
    temp_view_name,
    utc_instant,
)
from tolvin_duckdb.flag_values import is_flag_relationship_declaration
from tolvin_duckdb.head_concepts import union_members
from tolvin_duckdb.loader_link_batch import (
    BATCHED_KEYS, announce_edge, flush_link_rows, queue_link_row, queue_valued_row,
)
from tolvin_duckdb.loader_lookup_ends import literal_lookup_fields, matched_ends_keys, read_in_load
from tolvin_duckdb.loader_flag import load_flag_fact
from tolvin_duckdb.loader_indexed import is_indexed_value_call, load_indexed_value_fact
from tolvin_duckdb.loader_three_ended import is_three_ended_call, load_three_ended_fact
from tolvin_duckdb.locked_fetch import fetch_all
from tolvin_duckdb.loader_frame_keys import check_frame_end, describe_fact, pair_frame, refuse_conflicting_values
from tolvin_duckdb.valued_links import refuse_value_in_key_column

# Values whose literals keep one SQL type per host type, so that rows of one host type can share an INSERT.
_BATCHED_VALUES = (int, str, float, bool)

__all__ = [
    "MockFact", "_load_relationship_fact", "refuse_held_targets", "refuse_several_sources", "target_clash",
    "write_single_link",
]


class MockFact:
    """A relationship call seen as a fact: its first argument links to its second."""

    def __init__(self, rel_call: Any) -> None:
        args = list(rel_call.args)
        self.relationship_name = rel_call.rel.name
        self._source = args[0] if args else None
        self._target = args[1] if len(args) > 1 else None
        # The value of a valued link (`N.w(a, b, 1.5)`), kept beside its two ends in the bridge, and the
        # index values before it of a link indexed by further roles (`N.w(a, b, 2024, 1.5)`).
        self._has_value = len(args) > 2
        self._value = args[-1] if len(args) > 2 else None
        self._index_values = tuple(args[2:-1])


def _value_column(rule: Any, rel: Any, mapping: Any) -> Optional[str]:
    """The bridge column that keeps the value `rule` gives its link; None for a link that gives none."""
    from tolvin_duckdb.relationship_bridges import JoinTable

    if not getattr(rule, "_has_value", False) or _attr(rel, "value_type") is None:
        return None
    if not isinstance(mapping, JoinTable):
        return None
    return str(_attr(rel, "value_column_name") or "value")


def _index_columns(rule: Any, rel: Any, mapping: Any, construct: str) -> list:
    """The bridge's index columns of a valued link, paired with the index values `rule` gives them."""
    roles = list(_attr(rel, "extra_primitive_roles") or ())
    given = list(getattr(rule, "_index_values", ()) or ())
    if not roles and not given:
        return []
    keys = list(_attr(mapping, "index_keys") or ())
    if len(given) != len(roles) or len(keys) != len(roles):
        names = ", ".join(str(role[1] or role[0]) for role in roles) or "no index role"
        raise ValueError(
            "model.define(" + construct + ") gives " + str(len(given)) + " index value(s) for "
            + repr(str(rel.name)) + ", which is indexed by " + names + " (" + str(len(keys)) + " of them named, so "
            "kept in a column of its bridge). Nothing was written. Give one value per index role, e.g. "
            "Source." + str(rel.name) + "(Source.lookup(...), Target.lookup(...), " + names + ", value), and name "
            "each index role in the reading ({Integer:year})."
        )
    return list(zip(keys, given))


def _value_clash(rel: Any, mapping: Any, source_concept: Any, target_concept: Any, index_names: list):
    """The refusal of a valued link given a second value: `clash(key, first, second, held)`."""
    member = str(_attr(source_concept, "_concept_name")) + "." + str(_attr(rel, "name"))
    source, target = str(_attr(source_concept, "_concept_name")), str(_attr(target_concept, "_concept_name"))

    def clash(key: tuple, first: Any, second: Any, held: bool) -> None:
        shown = "from the " + source + " with key " + repr(_key_text(key[0])) + " to the " + target + " with key " \
            + repr(_key_text(key[1]))
        if index_names:
            shown += " (" + ", ".join(str(n) + " = " + repr(_key_text(v)) for n, v in zip(index_names, key[2:])) + ")"
        raise ValueError(
            member + " holds one value per link, but the link " + shown + " is given two values, " + repr(first)
            + (" (held already)" if held else "") + " and " + repr(second) + ". Nothing was written. Give each "
            "link one value; to change the value an earlier define wrote, delete its row from "
            + repr(str(mapping.table_name)) + " first (a value a rule derives changes with the rule)."
        )

    return clash


def target_clash(rel: Any, mapping: Any, source_concept: Any, target_concept: Any):
    """The refusal of a Property kept in a bridge given a second target for one source:
    `clash(key, first, second, held)`, as `queue_valued_row` calls it."""
    member = str(_attr(source_concept, "_concept_name")) + "." + str(_attr(rel, "name"))
    source, target = str(_attr(source_concept, "_concept_name")), str(_attr(target_concept, "_concept_name"))

    def clash(key: tuple, first: Any, second: Any, held: bool) -> None:
        raise ValueError(
            member + " holds one " + target + " per " + source + ", but the " + source + " with key "
            + repr(_key_text(key[0])) + " is given two, the " + target + " with key " + repr(_key_text(first))
            + (" (held already)" if held else "") + " and the one with key " + repr(_key_text(second))
            + ". Nothing was written. Give each " + source + " one " + target + "; to change the one an earlier "
            "define wrote, delete its row from " + repr(str(mapping.table_name)) + " first, or declare "
            + repr(str(_attr(rel, "name"))) + " as a Relationship to hold several."
        )

    return clash


def _refuse_second_targets(model: Any, rel: Any, mapping: Any, source_concept: Any, target_concept: Any,
                           rows: str, source: str, target: str) -> None:
    """Refuse a frame that gives a Property kept in a bridge two targets for one source, among its own rows
    (`rows`, a FROM/WHERE text) or beside a row the bridge holds; `source` and `target` are the bridge
    keys each row gives."""
    clash = target_clash(rel, mapping, source_concept, target_concept)
    several = fetch_all(model.con, "SELECT " + source + ", min(" + target + "), max(" + target + ") FROM " + rows
                        + " GROUP BY 1 HAVING count(DISTINCT " + target + ") > 1 ORDER BY 1 LIMIT 1")
    if several:
        clash((several[0][0],), several[0][1], several[0][2], False)
    B = quote_identifier(mapping.table_name)
    BS, BT = quote_identifier(mapping.source_key), quote_identifier(mapping.target_key)
    held = fetch_all(model.con, "SELECT given.s, held." + BT + ", given.t FROM (SELECT DISTINCT " + source
                     + " AS s, " + target + " AS t FROM " + rows + ") AS given JOIN " + B + " AS held ON held." + BS
                     + " = given.s WHERE held." + BT + " IS DISTINCT FROM given.t ORDER BY 1 LIMIT 1")
    if held:
        clash((held[0][0],), held[0][1], held[0][2], True)


def _key_text(value: Any) -> Any:
    # A host value as given; a key read back from the bridge as the database keeps it.
    return as_python_scalar(value)


def _refuse_value_of_other_frame(construct: str) -> None:
    raise ValueError(
        "model.define(" + construct + ") takes the link's value from a DataFrame column that is not of the "
        "frame its ends are read from (or gives a column for a link between single entities). Take the ends "
        "and the value from columns of one DataFrame, e.g. Source.rel(Source.lookup(key=df.source), "
        "Target.lookup(key=df.target), df.value), or give a single value."
    )


def _refuse_missing_end(rule: Any, source: Any, target: Any) -> None:
    """A link needs an entity at each end: None (or NaN) given for one names no entity to link."""
    from tolvin_duckdb.loader_frame_keys import is_missing_marker

    ends = [("source", source), ("target", target)]
    missing = [role for role, end in ends if end is None or is_missing_marker(end)]
    if not missing:
        return
    present = next((end for _role, end in ends if not (end is None or is_missing_marker(end))), None)
    try:
        owner = str(_endpoint_concept(present)._concept_name) + "." if present is not None else ""
    except Exception:
        owner = ""
    name = str(getattr(rule, "relationship_name", "") or "")
    raise ValueError(
        "model.define(" + owner + name + "(...)) is given no " + " and no ".join(missing) + " (None): a link "
        "needs an entity at both ends. Nothing was written. Give each end as Concept.lookup(...) (or "
        "Concept.new(...)); to leave an entity without this link, do not define the link for it."
    )


def _endpoint_concept(endpoint: Any) -> Any:
    if _has(endpoint, "concept"):
        return endpoint.concept
    return endpoint._concept


def _lookup_fields(endpoint: Any) -> dict:
    fields = _attr(endpoint, "lookup_fields")
    return fields if fields else {}


def _endpoint_value(endpoint: Any, pk_col: str) -> Any:
    fields = _lookup_fields(endpoint)
    if fields:
        return next(iter(fields.values()))
    if _has(endpoint, "wrapper"):
        return endpoint
    props = _attr(endpoint, "_properties")
    if isinstance(props, dict) and pk_col in props:
        return props[pk_col]
    return None


def _is_series(value: Any) -> bool:
    import pandas as pd

    return isinstance(value, pd.Series)


def _find_relationship(concept: Any, name: Any) -> Any:
    rel = (concept.properties or {}).get(name)
    if rel is not None:
        return rel
    for parent in concept.extends or ():
        rel = (parent.properties or {}).get(name)
        if rel is not None:
            return rel
    return None


def _mapping(rel: Any, concept: Any) -> Any:
    bridge_for = _attr(rel, "bridge_for")
    if callable(bridge_for):
        return bridge_for(concept._concept_name)
    return _attr(rel, "mapped_to")


def _kinds() -> tuple:
    from tolvin_duckdb.property import ForeignKey
    from tolvin_duckdb.relationship_bridges import JoinTable

    return ForeignKey, JoinTable


def _union_members(model: Any, rel: Any) -> Optional[dict]:
    """The member map of the concept union a link points to; None when its target is no union.

    A property to a union is not marked as a union-typed relationship: its target is read from
    the model's concepts.
    """
    if _attr(rel, "_is_union_typed"):
        return _attr(rel, "_union_members") or {}
    return union_members(model, _attr(rel, "target_concept_name"))


def _check_union_target(model: Any, rel: Any, target_concept: Any) -> None:
    # The link keeps only the member's key: an entity of any other concept would be stored as a
    # key that names some member's entity, or none.
    members = _union_members(model, rel)
    if members is not None:
        _check_union_member(rel, target_concept, members)


def _check_union_member(rel: Any, target_concept: Any, members: dict) -> None:
    target_name = _attr(target_concept, "_concept_name")
    if target_name not in members:
        raise ValueError(
            repr(rel.name) + " is a union-typed relationship over " + repr(sorted(members))
            + " -- " + repr(target_name) + " is not one of its declared members"
        )


def _refuse_single_end(rel: Any) -> None:
    name = str(_attr(rel, "name") or "relationship")
    concept = str(_attr(rel, "source_concept_name") or "Concept")
    raise ValueError(
        repr(name) + " was given only its entity, but it is not a flag: a fact of it names its value or "
        "its other end too. Write " + concept + "." + name + "(x, value), or declare a flag with "
        "model.Relationship(f\"{" + concept + "} is ...\") for something that only holds or not."
    )


def _load_relationship_fact(model: Any, rule: Any, concept_df: Any, concept_literal_rows: Any) -> None:
    if type(rule).__name__ == "RelationshipCall":
        # A flag has one end: it is a column of that end's table, not a link.
        if is_flag_relationship_declaration(rule.rel):
            flush_link_rows(model)
            load_flag_fact(model, rule, rule.rel)
            return None
        if is_indexed_value_call(rule):
            flush_link_rows(model)
            load_indexed_value_fact(model, rule)
            return None
        if len(rule.args) < 2:
            _refuse_single_end(rule.rel)
        if is_three_ended_call(rule):
            flush_link_rows(model)
            load_three_ended_fact(model, rule)
            return None
        rule = MockFact(rule)
    source, target = rule._source, rule._target
    _refuse_missing_end(rule, source, target)
    source_concept = _endpoint_concept(source)
    target_concept = _endpoint_concept(target)
    source_pk_col = _pk(source_concept)
    target_pk_col = _pk(target_concept)

    src_val = _endpoint_value(source, source_pk_col)
    tgt_val = _endpoint_value(target, target_pk_col)
    src_df_col = tgt_df_col = None
    df_wrapper = None
    if _is_series(src_val):
        src_df_col = src_val.name or "source_id"
    elif _has(src_val, "wrapper"):
        src_df_col, df_wrapper = src_val.name, src_val.wrapper
    if _is_series(tgt_val):
        tgt_df_col = tgt_val.name or "target_id"
    elif _has(tgt_val, "wrapper"):
        tgt_df_col, df_wrapper = tgt_val.name, tgt_val.wrapper
    if _is_series(src_val) and _is_series(tgt_val):
        combined, src_df_col, tgt_df_col = pair_frame(src_val, tgt_val)
        df_wrapper = model.data(combined)
    elif _is_series(src_val) or _is_series(tgt_val) or (
        (src_df_col is None) != (tgt_df_col is None) and df_wrapper is not None
    ):
        _refuse_half_frame(source, rule.relationship_name, target)

    if df_wrapper is not None and src_df_col is not None and tgt_df_col is not None:
        flush_link_rows(model)
        _column_form(model, rule, source, target, source_concept, target_concept,
                     source_pk_col, target_pk_col, df_wrapper, src_df_col, tgt_df_col)
    else:
        _single_value_form(model, rule, source, target, source_concept, target_concept,
                           source_pk_col, target_pk_col)
    return None


def _refuse_half_frame(source: Any, name: Any, target: Any) -> None:
    # Written as a single link, the column object would be stored as the text of the column.
    raise ValueError(
        "model.define(" + describe_fact(source, name, target) + ") takes one end from a DataFrame "
        "column and the other as a single entity (or from another frame). Take both ends from "
        "columns of one DataFrame, e.g. Source.rel(Source.lookup(key=df.source), "
        "Target.lookup(key=df.target))."
    )


def _column_lookup_subselect(endpoint: Any, view: str, first_column: Any = None) -> str:
    concept = endpoint.concept
    table = quote_identifier(concept.table_name)
    conds = []
    for index, (field, value) in enumerate(endpoint.lookup_fields.items()):
        lhs = table + "." + quote_identifier(field)
        if _is_series(value) or _has(value, "wrapper"):
            column = first_column if index == 0 and first_column else value.name
            conds.append(lhs + " = " + view + "." + quote_identifier(column))
        else:
            conds.append(lookup_condition(lhs, value))
    return "(SELECT " + quote_identifier(_pk(concept)) + " FROM " + table + " WHERE " + " AND ".join(conds) + ")"


def _column_form(model, rule, source, target, source_concept, target_concept,
                 source_pk_col, target_pk_col, df_wrapper, src_df_col, tgt_df_col) -> None:
    ForeignKey, JoinTable = _kinds()
    frame = df_wrapper.df
    view = temp_view_name(frame)
    register_frame(model.con, view, frame, model)
    rel = _find_relationship(source_concept, rule.relationship_name)
    if rel is None:
        # Same as the single-value form: a relationship the concept does not have writes nothing.
        return
    mapping = _mapping(rel, source_concept)
    _check_union_target(model, rel, target_concept)
    sc, tc = quote_identifier(src_df_col), quote_identifier(tgt_df_col)
    construct = describe_fact(source, rule.relationship_name, target)
    if getattr(rule, "_has_value", False):
        refuse_value_in_key_column(rel, mapping, "model.define(" + construct + ")")
    action = "links"
    S, T = quote_identifier(source_concept.table_name), quote_identifier(target_concept.table_name)
    SK, TK = quote_identifier(source_pk_col), quote_identifier(target_pk_col)

    def edges(first_params: list, second_params: list, forward: tuple, where: str = "") -> None:
        a, b = forward
        sync_edge_cache(model, "SELECT marlo_add_edge(?, ?, ?, CAST(" + a + " AS VARCHAR), CAST("
                        + b + " AS VARCHAR)) FROM " + view + where, first_params)
        sync_edge_cache(model, "SELECT marlo_add_edge(?, ?, ?, CAST(" + b + " AS VARCHAR), CAST("
                        + a + " AS VARCHAR)) FROM " + view + where, second_params)

    # A frame row with a missing end is no link: it neither writes a link nor clears one.
    if isinstance(mapping, ForeignKey):
        C = quote_identifier(mapping.column_name)
        if _attr(rel, "_is_union_typed"):
            refuse_conflicting_values(model, view, src_df_col, tgt_df_col, source_concept, rule.relationship_name,
                                      construct)
            held = fetch_all(model.con, "SELECT " + S + "." + SK + ", " + view + "." + tc + ", " + S + "." + C
                             + " FROM " + S + ", " + view + " WHERE " + S + "." + SK + " = " + view + "." + sc
                             + " AND " + view + "." + tc + " IS NOT NULL AND " + S + "." + C + " IS NOT NULL AND "
                             + S + "." + C + " IS DISTINCT FROM CAST(" + view + "." + tc + " AS VARCHAR) LIMIT 1")
            if held:
                _second_union_target(rel, mapping, source_concept, target_concept, construct,
                                     (source_pk_col, held[0][0], target_pk_col, held[0][1], held[0][2]))
            model.con.execute("UPDATE " + S + " SET " + C + " = CAST(" + view + "." + tc
                              + " AS VARCHAR) FROM " + view + " WHERE " + S + "." + SK + " = "
                              + view + "." + sc + " AND " + view + "." + tc + " IS NOT NULL;")
            return
        if type(rel).__name__ == "Property":
            match = check_frame_end(model, view, source, src_df_col, construct, action)
            if type(target).__name__ == "ConceptReference" and _lookup_fields(target):
                check_frame_end(model, view, target, tgt_df_col, construct, "links them to")
                val = _column_lookup_subselect(target, view, tgt_df_col)
            else:
                val = view + "." + tc
            where = S + "." + (quote_identifier(match) if match else SK)
            refuse_conflicting_values(model, view, src_df_col, tgt_df_col, source_concept, rule.relationship_name,
                                      construct)
            model.con.execute("UPDATE " + S + " SET " + C + " = " + val + " FROM " + view + " WHERE "
                              + where + " = " + view + "." + sc + " AND " + view + "." + tc + " IS NOT NULL;")
        else:
            match = check_frame_end(model, view, target, tgt_df_col, construct, "links them to")
            if type(source).__name__ == "ConceptReference" and _lookup_fields(source):
                check_frame_end(model, view, source, src_df_col, construct, action)
                val = _column_lookup_subselect(source, view, src_df_col)
            else:
                val = view + "." + sc
            where = T + "." + (quote_identifier(match) if match else TK)
            refuse_conflicting_values(model, view, tgt_df_col, src_df_col, target_concept, rule.relationship_name,
                                      construct)
            frame_rows = view + " WHERE " + where + " = " + view + "." + tc + " AND " + view + "." + sc + " IS NOT NULL"
            refuse_held_targets(model, rel, mapping, source_concept, target_concept, construct,
                                 match or target_pk_col, val, frame_rows)
            model.con.execute("UPDATE " + T + " SET " + C + " = " + val + " FROM " + frame_rows + ";")
        edges([target_concept.table_name, mapping.column_name, target_pk_col],
              [source_concept.table_name, mapping.column_name, source_pk_col], (sc, tc))
        return
    if isinstance(mapping, JoinTable):
        check_frame_end(model, view, source, src_df_col, construct, action, key_only=True)
        check_frame_end(model, view, target, tgt_df_col, construct, "links them to", key_only=True)
        B = quote_identifier(mapping.table_name)
        BS, BT = quote_identifier(mapping.source_key), quote_identifier(mapping.target_key)
        te = _endpoint(tc, target_concept._concept_name, _attr(mapping, "target_qualified"))
        se = _endpoint(sc, source_concept._concept_name, _attr(mapping, "source_qualified"))
        # A frame row with a missing end is no link, as a single fact with a missing key is none.
        both = " WHERE " + sc + " IS NOT NULL AND " + tc + " IS NOT NULL"
        value_column = _value_column(rule, rel, mapping)
        if value_column is None:
            if type(rel).__name__ == "Property":
                _refuse_second_targets(model, rel, mapping, source_concept, target_concept, view + both, se, te)
            model.con.execute("INSERT OR IGNORE INTO " + B + " (" + BT + ", " + BS + ") SELECT " + te
                              + ", " + se + " FROM " + view + both + ";")
        else:
            # A row with no value (or no index value) is no link either. A link stored already with the same
            # value is kept; one stored with another value, or given two values by the frame, is refused.
            value = _frame_link_value(rule._value, view, frame, construct)
            index = [(column, _frame_link_value(item, view, frame, construct))
                     for column, item in _index_columns(rule, rel, mapping, construct)]
            if value is None or any(item is None for _column, item in index):
                return
            both += "".join(" AND " + item + " IS NOT NULL" for item in (value, *(sql for _c, sql in index)))
            te_in_view = _endpoint(view + "." + tc, target_concept._concept_name, _attr(mapping, "target_qualified"))
            se_in_view = _endpoint(view + "." + sc, source_concept._concept_name, _attr(mapping, "source_qualified"))
            keys = [(BS, se_in_view), (BT, te_in_view), *((quote_identifier(c), sql) for c, sql in index)]
            V = quote_identifier(value_column)
            rows = view + " WHERE " + " AND ".join(sql + " IS NOT NULL" for _c, sql in keys) + " AND " + value \
                + " IS NOT NULL"
            clash = _value_clash(rel, mapping, source_concept, target_concept, [c for c, _sql in index])
            key_sql = ", ".join(sql for _c, sql in keys)
            several = fetch_all(model.con, "SELECT " + key_sql + ", min(" + value + "), max(" + value + ") FROM "
                                + rows + " GROUP BY ALL HAVING count(DISTINCT " + value + ") > 1 LIMIT 1")
            if several:
                clash(tuple(several[0][:-2]), several[0][-2], several[0][-1], False)
            same_key = " AND ".join("held." + column + " = " + sql for column, sql in keys)
            held = fetch_all(model.con, "SELECT " + key_sql + ", held." + V + ", " + value + " FROM " + B
                             + " AS held, " + rows + " AND " + same_key + " AND held." + V + " IS DISTINCT FROM "
                             + value + " LIMIT 1")
            if held:
                clash(tuple(held[0][:-2]), held[0][-2], held[0][-1], True)
            model.con.execute(
                "INSERT INTO " + B + " (" + ", ".join(column for column, _sql in keys) + ", " + V + ") SELECT "
                "DISTINCT " + key_sql + ", " + value + " FROM " + rows + " AND NOT EXISTS (SELECT 1 FROM " + B
                + " AS held WHERE " + same_key + ");"
            )
        edges([mapping.table_name, mapping.target_key, mapping.source_key],
              [mapping.table_name, mapping.source_key, mapping.target_key], (tc, sc), both)


def _frame_link_value(given: Any, view: str, frame: Any, construct: str) -> Optional[str]:
    """The SQL of the value (or an index value) each frame row gives its link: a column of the frame or one
    literal; None when the value given is missing, so that no row is a link."""
    from tolvin_duckdb.loader_frame_keys import frame_column, is_missing_marker

    if frame_column(given) is not None or _has(given, "wrapper") or _is_series(given):
        if not (_has(given, "wrapper") and getattr(given.wrapper, "__dict__", {}).get("df") is frame
                and frame_column(given) is not None):
            _refuse_value_of_other_frame(construct)
        return view + "." + quote_identifier(given.name)
    if is_missing_marker(given):
        return None
    return sql_literal(utc_instant(as_python_scalar(given)))


def _resolve_keys(model: Any, ends: list, construct: str) -> list:
    """The key values each end (role, endpoint, concept, key column) stands for; an empty list for a missing key.

    A lookup is resolved against the concept's table, on the key column too: its value is a key
    only when an entity has it, and a lookup that finds none is refused.
    """
    results: list = [None] * len(ends)
    pending = []
    for index, (role, endpoint, concept, pk_col) in enumerate(ends):
        props = _attr(endpoint, "_properties")
        if isinstance(props, dict) and pk_col in props:
            value = utc_instant(as_python_scalar(props[pk_col]))
            results[index] = [] if value is None else [value]
            continue
        fields = literal_lookup_fields(endpoint)
        if fields is None:
            results[index] = _unresolved_keys(model, endpoint, concept, pk_col)
        else:
            pending.append((index, (role, concept, pk_col, fields)))
    found = matched_ends_keys(model, construct, [end for _index, end in pending])
    for (index, _end), keys in zip(pending, found):
        results[index] = keys
    return results


def _unresolved_keys(model: Any, endpoint: Any, concept: Any, pk_col: str) -> list:
    # A lookup with a missing value (or one that is no single value): no link, as the key is none.
    fields = _lookup_fields(endpoint)
    if not fields:
        return []
    first_field, first_value = next(iter(fields.items()))
    if first_field == pk_col:
        value = utc_instant(as_python_scalar(first_value))
        return [] if value is None else [value]
    conds = [lookup_condition(quote_identifier(f), v) for f, v in fields.items()]
    rows = fetch_all(
        model.con,
        "SELECT " + quote_identifier(pk_col) + " FROM " + quote_identifier(concept.table_name)
        + " WHERE " + " AND ".join(conds),
    )
    return [r[0] for r in rows if r[0] is not None]


def _single_value_form(model, rule, source, target, source_concept, target_concept,
                       source_pk_col, target_pk_col) -> None:
    ForeignKey, JoinTable = _kinds()
    rel = _find_relationship(source_concept, rule.relationship_name)
    if rel is None:
        return
    mapping = _mapping(rel, source_concept)
    if not isinstance(mapping, (ForeignKey, JoinTable)):
        return
    _check_union_target(model, rel, target_concept)
    construct = describe_fact(source, rule.relationship_name, target)
    if getattr(rule, "_has_value", False):
        refuse_value_in_key_column(rel, mapping, "model.define(" + construct + ")")
    source_keys, target_keys = _resolve_keys(
        model,
        [("source", source, source_concept, source_pk_col), ("target", target, target_concept, target_pk_col)],
        construct,
    )
    value_column = _value_column(rule, rel, mapping)
    value = None
    if value_column is not None:
        from tolvin_duckdb.loader_frame_keys import frame_column, is_missing_marker

        index = _index_columns(rule, rel, mapping, construct)
        given = [rule._value, *(item for _column, item in index)]
        if any(frame_column(item) is not None or _has(item, "wrapper") for item in given):
            _refuse_value_of_other_frame(construct)
        if any(is_missing_marker(item) for item in given):
            # A link given no value (or no index value) states nothing: it writes no row, as a missing end does.
            return
        value = utc_instant(as_python_scalar(rule._value))
        index = [(column, utc_instant(as_python_scalar(item))) for column, item in index]
    else:
        index = []
    for source_pk_val in source_keys:
        for target_pk_val in target_keys:
            write_single_link(model, rel, mapping, source_concept, target_concept,
                              source_pk_col, target_pk_col, source_pk_val, target_pk_val, construct,
                              value_column=value_column, value=value, index=index)


def _refuse_second_holder(model: Any, rel: Any, mapping: Any, source_concept: Any, target_concept: Any,
                          target_pk_col: str, source_pk_col: str, source_pk_val: Any, target_pk_val: Any,
                          construct: str) -> None:
    """Raise when the target row's key column already names another source than this fact's.

    A relationship kept in a key column on the target's table holds one source per target row:
    writing a second would silently drop the link stored there (from this define or an earlier one).
    """
    T, C = quote_identifier(target_concept.table_name), quote_identifier(mapping.column_name)
    held = read_in_load(model, "SELECT " + C + " FROM " + T + " WHERE " + quote_identifier(target_pk_col) + " = "
                        + sql_literal(target_pk_val) + " AND " + C + " IS NOT NULL AND " + C
                        + " IS DISTINCT FROM " + sql_literal(source_pk_val) + " LIMIT 1")
    if held:
        _second_holder(rel, mapping, source_concept, target_concept, construct,
                       (target_pk_col, target_pk_val, source_pk_col, held[0][0], source_pk_val))


def refuse_held_targets(model: Any, rel: Any, mapping: Any, source_concept: Any, target_concept: Any,
                         construct: str, matched: str, new_value: str, frame_rows: str) -> None:
    """`_refuse_second_holder` for the target rows a frame updates: `matched` is the target's column the
    frame is joined on, `new_value` the source key each row would get, `frame_rows` the joining FROM/WHERE."""
    T, C = quote_identifier(target_concept.table_name), quote_identifier(mapping.column_name)
    held = fetch_all(model.con, "SELECT " + T + "." + quote_identifier(matched) + ", " + T + "." + C + ", "
                     + new_value + " FROM " + T + ", " + frame_rows + " AND " + T + "." + C + " IS NOT NULL AND "
                     + T + "." + C + " IS DISTINCT FROM " + new_value + " LIMIT 1")
    if held:
        source_pk_col = _pk(source_concept)
        _second_holder(rel, mapping, source_concept, target_concept, construct,
                       (matched, held[0][0], source_pk_col, held[0][1], held[0][2]))


def refuse_several_sources(model: Any, rel: Any, mapping: Any, source_concept: Any, target_concept: Any,
                           construct: str, source_key: str, joined_rows: str) -> None:
    """Raise when one set-based write would give a target row two sources: `source_key` is the source key
    each joined row gives, `joined_rows` the FROM/WHERE joining the target's table to the sources."""
    T = quote_identifier(target_concept.table_name)
    target_pk = _pk(target_concept)
    several = fetch_all(model.con, "SELECT " + T + "." + quote_identifier(target_pk) + ", min(" + source_key
                        + "), max(" + source_key + ") FROM " + T + ", " + joined_rows + " GROUP BY 1 HAVING count("
                        + "DISTINCT " + source_key + ") > 1 ORDER BY 1 LIMIT 1")
    if several:
        target_value, first, second = several[0]
        _second_holder(rel, mapping, source_concept, target_concept, construct,
                       (target_pk, target_value, _pk(source_concept), first, second), "also links")


def _second_holder(rel: Any, mapping: Any, source_concept: Any, target_concept: Any, construct: str,
                   values: tuple, clash: str = "already has") -> None:
    target_field, target_value, source_field, held, given = values
    source, target = str(source_concept._concept_name), str(target_concept._concept_name)
    name = repr(str(_attr(rel, "name")))
    raise ValueError(
        "model.define(" + construct + ") links the " + target + " with " + str(target_field) + " = "
        + repr(target_value) + " to the " + source + " with " + str(source_field) + " = " + repr(given)
        + ", but that " + target + " " + clash + " the " + source + " with " + str(source_field) + " = "
        + repr(held) + " through " + name + ", which holds one " + source + " per " + target
        + " (its key column " + repr(str(mapping.column_name)) + " is on the " + target + " table). Nothing "
        "was written. Give each " + target + " one " + source + ", or declare " + name + " without "
        "mapped_to=ForeignKey(...) to keep its links in a table of their own, which holds several."
    )


def _second_union_target(rel: Any, mapping: Any, source_concept: Any, target_concept: Any, construct: str,
                         values: tuple) -> None:
    """Refuse a link that would replace the one a union-typed relationship's key column holds for its source.

    The column on the source's table keeps one target key per source row: writing a second link would drop
    the one stored there (by this define or an earlier one) without a word.
    """
    source_field, source_value, target_field, given, held = values
    source, target = str(source_concept._concept_name), str(target_concept._concept_name)
    name = repr(str(_attr(rel, "name")))
    union = str(_attr(rel, "target_concept_name") or "target")
    raise ValueError(
        "model.define(" + construct + ") links the " + source + " with " + str(source_field) + " = "
        + repr(source_value) + " to the " + target + " with " + str(target_field) + " = " + repr(given)
        + ", but that " + source + " already has the " + union + " with key " + repr(held) + " through " + name
        + ", which holds one " + union + " per " + source + " (its key column " + repr(str(mapping.column_name))
        + " is on the " + source + " table). Nothing was written. Give each " + source + " one " + union
        + ", or declare " + name + " without mapped_to=ForeignKey(...) to keep its links in a table of their "
        "own, which holds several."
    )


def write_single_link(model, rel, mapping, source_concept, target_concept,
                      source_pk_col, target_pk_col, source_pk_val, target_pk_val, construct,
                      value_column: Optional[str] = None, value: Any = None, index: Any = ()) -> None:
    """Write one link between two entities given by their keys into the relationship's storage; a valued
    link (`value_column` set) writes `value` into that bridge column too, and its index values (`index`,
    pairs of column and value) into theirs. A valued link holds one value: the same link given again
    with another value is refused."""
    ForeignKey, JoinTable = _kinds()
    s, t = sql_literal(source_pk_val), sql_literal(target_pk_val)
    S, T = quote_identifier(source_concept.table_name), quote_identifier(target_concept.table_name)
    SK, TK = quote_identifier(source_pk_col), quote_identifier(target_pk_col)
    # A frame row with a missing end is no link: it neither writes a link nor clears one.
    if isinstance(mapping, ForeignKey):
        C = quote_identifier(mapping.column_name)
        if _attr(rel, "_is_union_typed"):
            held = read_in_load(model, "SELECT " + C + " FROM " + S + " WHERE " + SK + " = " + s + " AND " + C
                                + " IS NOT NULL AND " + C + " IS DISTINCT FROM CAST(" + t + " AS VARCHAR) LIMIT 1")
            if held:
                _second_union_target(rel, mapping, source_concept, target_concept, construct,
                                     (source_pk_col, source_pk_val, target_pk_col, target_pk_val, held[0][0]))
            model.con.execute("UPDATE " + S + " SET " + C + " = CAST(" + t + " AS VARCHAR) WHERE "
                              + SK + " = " + s + ";")
            return
        if type(rel).__name__ == "Property":
            model.con.execute("UPDATE " + S + " SET " + C + " = " + t + " WHERE " + SK + " = " + s + ";")
        else:
            _refuse_second_holder(model, rel, mapping, source_concept, target_concept, target_pk_col,
                                  source_pk_col, source_pk_val, target_pk_val, construct)
            model.con.execute("UPDATE " + T + " SET " + C + " = " + s + " WHERE " + TK + " = " + t + ";")
        announce_edge(model, [target_concept.table_name, mapping.column_name, target_pk_col,
                                          str(source_pk_val), str(target_pk_val)])
        announce_edge(model, [source_concept.table_name, mapping.column_name, source_pk_col,
                                          str(target_pk_val), str(source_pk_val)])
        return
    B = quote_identifier(mapping.table_name)
    BS, BT = quote_identifier(mapping.source_key), quote_identifier(mapping.target_key)
    # Qualified ends store "Concept:key"; a bare key there would never be found by a query.
    se = _endpoint(s, source_concept._concept_name, _attr(mapping, "source_qualified"))
    te = _endpoint(t, target_concept._concept_name, _attr(mapping, "target_qualified"))
    columns, row, keys = BS + ", " + BT, (se, te), (source_pk_val, target_pk_val)
    if value_column is not None:
        listed = [BS, BT, *(quote_identifier(column) for column, _item in index), quote_identifier(value_column)]
        given = [item for _column, item in index]
        clash = _value_clash(rel, mapping, source_concept, target_concept, [column for column, _item in index])
        queue_valued_row(model, B, listed, (se, te, *(sql_literal(item) for item in (*given, value))),
                         (source_pk_val, target_pk_val, *given, value), clash, repeat_fails=True)
    elif type(rel).__name__ == "Property":
        # A Property kept in a bridge holds one target per source: the source is the key, the target its value.
        queue_valued_row(model, B, [BS, BT], row, keys, target_clash(rel, mapping, source_concept, target_concept),
                         repeat_fails=True)
    elif all(type(key) in BATCHED_KEYS for key in keys[:2]) and type(keys[-1]) in _BATCHED_VALUES:
        queue_link_row(model, B, columns, row, keys)
    else:
        flush_link_rows(model)
        model.con.execute("INSERT INTO " + B + " (" + columns + ") VALUES (" + ", ".join(row) + ");")
    announce_edge(model, [mapping.table_name, mapping.target_key, mapping.source_key,
                                      str(target_pk_val), str(source_pk_val)])
    announce_edge(model, [mapping.table_name, mapping.source_key, mapping.target_key,
                                      str(source_pk_val), str(target_pk_val)])
