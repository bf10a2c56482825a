"""The SQL text of a per-key query over unjoined references: its split, stated as one statement.

The DataFrame road answers that shape one aggregate cluster at a time and joins the
sub-results on the key columns (see `query_aggregate_split`). The text does the same
in SQL: each cluster's sub-query as that road sends it, full-outer-joined on the key
with missing keys matching each other (as a pandas merge matches them), counts and
sums of a key a cluster never saw read 0, and each ungrouped aggregate is its own
scalar sub-query. Where the text could not answer the same rows it is refused.
"""
from __future__ import annotations

import re
from typing import Any, Optional

from tolvin_duckdb.query_aggregate_split import (
    SplitPlan,
    plan_multi_ref_aggregate_split,
    zero_when_absent,
    _aggregate_of,
)

_REFUSED = (
    "to_sql(): this query's per-key aggregates read references that no filter joins, so it is "
    "answered one group of aggregates at a time, the groups joined on the key; {why}. Use to_df() "
    "for its rows."
)
_PLACEHOLDER = re.compile(r"\$([A-Za-z_][A-Za-z_0-9]*)")
_STRING_LITERAL = re.compile(r"'(?:[^']|'')*'")


def _quote(name: Any) -> str:
    from tolvin_duckdb.concept_sql_text import sql_text_helpers

    return sql_text_helpers()[0](name)


def _refuse(why: str) -> NotImplementedError:
    return NotImplementedError(_REFUSED.format(why=why))


def _statement(sub_query: Any) -> str:
    return sub_query.to_sql().strip().rstrip(";")


def _result_names(model: Any, sql: str) -> Optional[list]:
    """The column names the statement's result has, read without reading any row."""
    names = set(_PLACEHOLDER.findall(_STRING_LITERAL.sub("", sql)))
    try:
        cursor = model.con.execute(
            "SELECT * FROM (" + sql + ") AS " + _quote("described") + " LIMIT 0",
            {name: None for name in names},
        )
    except Exception:
        return None
    return [column[0] for column in cursor.description]


def _cluster_names(model: Any, plan: SplitPlan, sql: str, items: list) -> list:
    """The names the DataFrame road gives a cluster's aggregate columns."""
    names = [plan.alias_of.get(id(item)) for item in items]
    if all(name is not None for name in names):
        return names
    described = _result_names(model, sql)
    if described is None or len(described) != len(plan.key_aliases) + len(items):
        raise _refuse("an aggregate without an alias takes the name its sub-query's result gives it, "
                      "which could not be read here; give each aggregate an alias with .alias(...)")
    return [want if want is not None else have
            for want, have in zip(names, described[len(plan.key_aliases):])]


def split_multi_ref_aggregate_sql(query: Any) -> Optional[str]:
    """The split's one statement, or None when the query is not of the split's shape."""
    plan = plan_multi_ref_aggregate_split(query)
    if plan is None:
        return None
    if any(type(f).__name__ == "TopExpression" for f in getattr(query, "filters", None) or []):
        raise _refuse("its ordering or row limit (order_by, top, bottom, limit) applies inside one "
                      "group, and the joined rows keep no order")

    keys = ["k" + str(i) for i in range(len(plan.key_aliases))]
    key_sql = [None] * len(keys)
    columns: dict = {}
    from_sql = ""
    for n, (sub_query, items) in enumerate(plan.clusters):
        sql = _statement(sub_query)
        side = "s" + str(n)
        values = ["v" + str(n) + "_" + str(j) for j in range(len(items))]
        source = "(" + sql + ") AS " + side + "(" + ", ".join(keys + values) + ")"
        if n == 0:
            from_sql = source
            key_sql = [side + "." + k for k in keys]
        else:
            on = " AND ".join(
                left + " IS NOT DISTINCT FROM " + side + "." + k for left, k in zip(key_sql, keys)
            )
            from_sql += " FULL OUTER JOIN " + source + " ON " + on
            key_sql = ["COALESCE(" + left + ", " + side + "." + k + ")" for left, k in zip(key_sql, keys)]
        for item, value, name in zip(items, values, _cluster_names(query.model, plan, sql, items)):
            column = side + "." + value
            if zero_when_absent(_aggregate_of(item)):
                column = "COALESCE(" + column + ", 0)"
            columns[id(item)] = (name, column)

    for i, item_name in enumerate(plan.key_aliases):
        columns[("key", item_name)] = (item_name, key_sql[i])
    for n, (item, aggregate, sub_query, name) in enumerate(plan.scalars):
        value = (
            "(SELECT " + _quote("value") + " FROM (" + _statement(sub_query) + ") AS q" + str(n)
            + "(" + _quote("value") + ") LIMIT 1)"
        )
        if zero_when_absent(aggregate):
            value = "COALESCE(" + value + ", 0)"
        columns[id(item)] = (name, value)

    selected = []
    for item in plan.top_level:
        entry = columns.get(id(item))
        if entry is None:
            entry = columns.get(("key", plan.alias_of.get(id(item))))
        if entry is not None and entry not in selected:
            selected.append(entry)
    names = [name for name, _ in selected]
    if len(set(names)) != len(names):
        raise _refuse("two of its columns share a name; give them distinct aliases with .alias(...)")
    return "SELECT " + ", ".join(sql + " AS " + _quote(name) for name, sql in selected) + " FROM " + from_sql
