"""What generated code may reach on each kind of value it can hold.

Generated code reads attributes only through the run's guard (see `confine`), and the
guard looks the value's kind up here. A kind names the attributes and methods that are
offered on it; everything else is refused, so a method that a library adds later, or one
that evaluates a string (`DataFrame.eval`, `query`, `pipe`, `apply`, `style`), writes a
file (`to_csv`, `to_pickle`, `tofile`) or hands out classes and frames is closed without
being named. A value of no known kind (a function, a class, a module, a generator, a
dtype's scalar type) offers nothing.

Three families of members are not fixed names: a concept's and a variable's properties,
a DataFrame's columns (and a Series' labels, a row tuple's fields), and a grouped frame's
columns. They are admitted only where the library resolves them dynamically, never where
a class or instance attribute of the same name would answer instead.

A few offered methods take a function or the name of one (`agg`, `transform`,
`pivot_table`, `map`) or a name the library looks up (`rolling`'s window type). Their
arguments are checked when they are called: a name must be one of `AGGREGATION_NAMES`.
"""
from __future__ import annotations

import datetime as _dt
import decimal as _decimal
import functools
import inspect
from dataclasses import dataclass, field
from typing import Any, Callable, Mapping

import numpy as np
import pandas as pd
from pandas.api import typing as pd_typing

# --- argument rules -----------------------------------------------------------------------

# Names that pandas resolves with getattr on a frame, a series or a group when a method
# is given a string instead of a function. Every one of them reads and computes.
AGGREGATION_NAMES = frozenset(
    {
        "abs", "all", "any", "bfill", "count", "cumcount", "cummax", "cummin", "cumprod",
        "cumsum", "describe", "diff", "ffill", "first", "head", "idxmax", "idxmin", "kurt",
        "last", "max", "mean", "median", "min", "mode", "ngroup", "nth", "nunique", "ohlc",
        "pct_change", "prod", "product", "quantile", "rank", "round", "sem", "shift", "size",
        "skew", "std", "sum", "tail", "unique", "value_counts", "var",
    }
)


@dataclass(frozen=True)
class ArgumentRule:
    """Where a checked method takes its function (or function name) argument.

    `named`: with no function given, keyword arguments are named aggregations
    (`agg(total=("age", "sum"))`), whose function is checked instead.
    `strings`: whether a string naming an aggregation is accepted at all.
    `refused_keyword`: a keyword (with its position) that is never accepted.
    """

    keyword: str | None
    position: int | None
    named: bool = False
    strings: bool = True
    refused_keyword: tuple[str, int] | None = None


_FUNC = ArgumentRule("func", 0)
_AGG = ArgumentRule("func", 0, named=True)
_PIVOT_TABLE = ArgumentRule("aggfunc", 3)
_MAP = ArgumentRule("arg", 0, strings=False)
_ROLLING = ArgumentRule(None, None, refused_keyword=("win_type", 3))

_AGGREGATING = {"agg": _AGG, "aggregate": _AGG, "transform": _FUNC}

# --- kinds ----------------------------------------------------------------------------------


@dataclass(frozen=True)
class Kind:
    label: str
    names: frozenset[str]
    checked: Mapping[str, ArgumentRule] = field(default_factory=dict)
    # Members beyond the fixed names: (value, name) -> admitted?
    members: Callable[[Any, str], bool] | None = None

    def admits(self, value: Any, name: str) -> bool:
        if name in self.names:
            return True
        return self.members is not None and self.members(value, name)


def _names(text: str) -> frozenset[str]:
    return frozenset(text.split())


_COMPUTING = _names(
    """abs add all any clip copy corr count cov cummax cummin cumprod cumsum describe diff
    div divide drop drop_duplicates dropna duplicated eq equals ffill bfill fillna
    first_valid_index floordiv ge gt head idxmax idxmin isin isna isnull kurt kurtosis
    last_valid_index le lt max mean median min mod mode mul multiply ne nlargest notna
    notnull nsmallest nunique pct_change pow prod product quantile radd rank rdiv reindex
    rename rename_axis replace reset_index rfloordiv rmod rmul round rpow rsub rtruediv
    sample sem shift skew sort_index sort_values squeeze std sub subtract sum tail take
    truediv var where mask astype convert_dtypes infer_objects
    T index shape size ndim empty values dtypes loc iloc at iat keys items to_dict to_numpy
    transpose groupby rolling expanding resample value_counts explode"""
)

_FRAME_NAMES = _COMPUTING | _names(
    """columns assign combine_first compare dot filter get insert itertuples iterrows join
    melt merge pivot pivot_table pop select select_dtypes set_index stack to_records
    unstack update xs add_prefix add_suffix droplevel set_axis agg aggregate transform"""
)

_SERIES_NAMES = _COMPUTING | _names(
    """name dtype between str dt unique tolist to_list to_frame item argmax argmin
    is_unique is_monotonic_increasing is_monotonic_decreasing hasnans map agg aggregate
    transform"""
)

_INDEX_NAMES = _names(
    """name names dtype size shape empty values str tolist to_list to_numpy to_series
    to_frame isin unique nunique sort_values astype difference intersection union
    symmetric_difference get_loc min max argmax argmin is_unique duplicated
    drop_duplicates rename drop copy equals get_level_values nlevels levels year month day
    hour minute second date dayofweek day_of_week weekday quarter strftime"""
)

_GROUP_NAMES = _names(
    """agg aggregate transform sum mean median min max count size std var sem nunique
    first last head tail nth cumsum cumcount cummax cummin cumprod rank idxmax idxmin
    nlargest nsmallest quantile describe value_counts unique groups ngroups get_group shift
    diff pct_change prod any all ohlc ngroup"""
)

_WINDOW_NAMES = _names(
    """agg aggregate sum mean median min max count std var sem quantile skew kurt first
    last prod size nunique ohlc"""
)

_STRING_METHOD_NAMES = _names(
    """capitalize casefold cat center contains count endswith extract extractall find
    findall fullmatch get get_dummies index isalnum isalpha isdecimal isdigit islower
    isnumeric isspace istitle isupper join len ljust lower lstrip match normalize pad
    partition removeprefix removesuffix repeat replace rfind rindex rjust rpartition
    rsplit rstrip slice split startswith strip swapcase title upper wrap zfill"""
)

_DATETIME_FIELDS = _names(
    """year month day hour minute second microsecond nanosecond date time dayofweek
    day_of_week weekday isoweekday dayofyear day_of_year quarter days_in_month
    daysinmonth is_leap_year is_month_start is_month_end is_quarter_start is_quarter_end
    is_year_start is_year_end month_name day_name strftime normalize floor ceil round
    days seconds microseconds nanoseconds total_seconds components isocalendar
    isoformat toordinal timestamp replace to_pydatetime to_period tz_localize tz_convert"""
)

_ARRAY_NAMES = _names(
    """shape ndim size dtype T tolist item sum mean min max std var prod cumsum cumprod
    argmax argmin argsort round astype flatten ravel reshape copy any all clip nonzero
    transpose sort squeeze dot diagonal trace real imag conj searchsorted"""
)

_NUMBER_NAMES = _names(
    "real imag conjugate numerator denominator as_integer_ratio bit_length bit_count "
    "is_integer hex item tolist"
)

_STR_NAMES = _names(
    """capitalize casefold center count encode endswith expandtabs find index isalnum
    isalpha isascii isdecimal isdigit isidentifier islower isnumeric isprintable isspace
    istitle isupper join ljust lower lstrip maketrans partition removeprefix removesuffix
    replace rfind rindex rjust rpartition rsplit rstrip split splitlines startswith strip
    swapcase title translate upper zfill"""
)

_BYTES_NAMES = _names(
    "decode hex count endswith find index join lower upper replace split strip startswith"
)

_LIST_NAMES = _names("append extend insert pop remove index count sort reverse copy clear")

_DICT_NAMES = _names("get items keys values update setdefault pop popitem copy clear fromkeys")

_SET_NAMES = _names(
    """add discard remove pop union intersection difference symmetric_difference issubset
    issuperset isdisjoint update intersection_update difference_update
    symmetric_difference_update copy clear"""
)

_DECIMAL_NAMES = _names(
    """quantize to_integral_value is_nan is_finite is_infinite is_signed is_zero
    normalize adjusted copy_abs sqrt as_tuple as_integer_ratio"""
)

# The query language. `name` on a concept or a variable is its name property.
_EXPRESSION_NAMES = _names(
    "alias isin not_in as_bool optional opt ref label repeat star plus where per name to_sql"
)
_QUERY_NAMES = _names("where select pivot rollup cross_join to_df to_dict to_sql inspect")
_UNION_QUERY_NAMES = _names("select pivot to_df to_dict to_sql")
_RELATIONSHIP_NAMES = _names("label repeat star plus opt")
_ALGORITHM_RESULT_NAMES = _RELATIONSHIP_NAMES | _names("to_df to_dict inspect")
_TYPE_NAMES = _names("ref name")
_GRAPH_NAMES = _names(
    """Node Edge EdgeSrc EdgeDst EdgeWeight num_nodes num_edges neighbor inneighbor
    outneighbor common_neighbor degree indegree outdegree weighted_degree
    weighted_indegree weighted_outdegree degree_centrality eigenvector_centrality
    betweenness_centrality pagerank triangle unique_triangle num_triangles triangle_count
    local_clustering_coefficient average_clustering_coefficient reachable distance
    weakly_connected_component diameter_range is_connected is_acyclic jaccard_similarity
    cosine_similarity adamic_adar preferential_attachment infomap louvain leiden
    label_propagation"""
)

# --- dynamic members ----------------------------------------------------------------------


def _resolved_dynamically(value: Any, name: str) -> bool:
    """True when plain lookup finds nothing, so the object's own __getattr__ answers."""
    try:
        inspect.getattr_static(value, name)
    except AttributeError:
        return True
    return False


def _property_member(value: Any, name: str) -> bool:
    # A property the concept or variable resolves on demand, or one already cached on
    # it as a reference; never a field of the object itself (its model, its table).
    from tolvin_duckdb.expression import PropertyReference

    try:
        found = inspect.getattr_static(value, name)
    except AttributeError:
        return True
    return isinstance(found, PropertyReference)


def _proxied_concept_member(value: Any, name: str) -> bool:
    # A graph's Node and Edge answer for their concept: the concept's rules apply.
    graph = object.__getattribute__(value, "graph")
    field_name = "_node_concept" if type(value).__name__ == "GraphNodeProxy" else "_edge_concept"
    concept = getattr(graph, field_name)
    return _CONCEPT.admits(concept, name)


def _frame_column(value: Any, name: str) -> bool:
    return _resolved_dynamically(value, name) and name in value.columns


def _series_label(value: Any, name: str) -> bool:
    return _resolved_dynamically(value, name) and name in value.index


def _group_column(value: Any, name: str) -> bool:
    frame = getattr(value, "obj", None)
    columns = getattr(frame, "columns", None)
    return columns is not None and _resolved_dynamically(value, name) and name in columns


def _row_field(value: Any, name: str) -> bool:
    return name in (getattr(type(value), "_fields", None) or ())


# --- the table ----------------------------------------------------------------------------

_CONCEPT = Kind("concept", _EXPRESSION_NAMES, members=_property_member)


def _dsl_kinds() -> list[tuple[type, Kind]]:
    from tolvin_duckdb.concept import Concept
    from tolvin_duckdb.concept_helpers import ConceptReference
    from tolvin_duckdb.expression import BaseExpression, PropertyReference
    from tolvin_duckdb.query import Query
    from tolvin_duckdb.reasoners.graph.graph import Graph
    from tolvin_duckdb.reasoners.graph.graph_proxies import (
        GraphAlgorithmRelationship,
        GraphEdgeProxy,
        GraphNodeProxy,
    )
    from tolvin_duckdb.relationship import Relationship
    from tolvin_duckdb.rpq import Pattern
    from tolvin_duckdb.types import Type
    from tolvin_duckdb.union_query import UnionQuery

    node_names = _names("ref")
    return [
        (Concept, _CONCEPT),
        (ConceptReference, Kind("variable", _EXPRESSION_NAMES, members=_property_member)),
        (PropertyReference, Kind("property", _EXPRESSION_NAMES, members=_property_member)),
        (BaseExpression, Kind("expression", _EXPRESSION_NAMES)),
        (Query, Kind("query", _QUERY_NAMES)),
        (UnionQuery, Kind("union query", _UNION_QUERY_NAMES)),
        (Graph, Kind("graph", _GRAPH_NAMES)),
        (GraphNodeProxy, Kind("graph's Node", node_names, members=_proxied_concept_member)),
        (GraphEdgeProxy, Kind("graph's Edge", node_names, members=_proxied_concept_member)),
        (GraphAlgorithmRelationship, Kind("algorithm result", _ALGORITHM_RESULT_NAMES)),
        (Relationship, Kind("relationship", _RELATIONSHIP_NAMES)),
        (Pattern, Kind("path pattern", frozenset())),
        (Type, Kind("type", _TYPE_NAMES)),
    ]


def _data_kinds() -> list[tuple[type, Kind]]:
    group_checked = dict(_AGGREGATING)
    return [
        (pd.DataFrame, Kind(
            "DataFrame", _FRAME_NAMES,
            checked={**_AGGREGATING, "pivot_table": _PIVOT_TABLE, "rolling": _ROLLING},
            members=_frame_column,
        )),
        (pd.Series, Kind(
            "Series", _SERIES_NAMES,
            checked={**_AGGREGATING, "map": _MAP, "rolling": _ROLLING},
            members=_series_label,
        )),
        (pd.Index, Kind("Index", _INDEX_NAMES)),
        (pd_typing.DataFrameGroupBy, Kind(
            "grouped DataFrame", _GROUP_NAMES, checked=group_checked, members=_group_column
        )),
        (pd_typing.SeriesGroupBy, Kind("grouped Series", _GROUP_NAMES, checked=group_checked)),
        (pd_typing.Rolling, Kind("rolling window", _WINDOW_NAMES, checked=group_checked)),
        (pd_typing.Expanding, Kind("expanding window", _WINDOW_NAMES, checked=group_checked)),
        (pd_typing.Resampler, Kind("resampler", _WINDOW_NAMES, checked=group_checked)),
        (pd.core.strings.accessor.StringMethods, Kind(".str accessor", _STRING_METHOD_NAMES)),
        (pd.core.indexes.accessors.Properties, Kind(".dt accessor", _DATETIME_FIELDS)),
        (pd.Timestamp, Kind("Timestamp", _DATETIME_FIELDS)),
        (pd.Timedelta, Kind("Timedelta", _DATETIME_FIELDS)),
        (np.ndarray, Kind("numpy array", _ARRAY_NAMES)),
        (np.dtype, Kind("dtype", _names("name kind"))),
        (pd.api.extensions.ExtensionDtype, Kind("dtype", _names("name kind"))),
        (np.generic, Kind("numpy scalar", _NUMBER_NAMES)),
        (bool, Kind("bool", _NUMBER_NAMES)),
        (int, Kind("int", _NUMBER_NAMES)),
        (float, Kind("float", _NUMBER_NAMES)),
        (complex, Kind("complex", _NUMBER_NAMES)),
        (str, Kind("str", _STR_NAMES)),
        (bytes, Kind("bytes", _BYTES_NAMES)),
        (tuple, Kind("tuple", _names("index count"), members=_row_field)),
        (list, Kind("list", _LIST_NAMES)),
        (dict, Kind("dict", _DICT_NAMES)),
        ((set, frozenset), Kind("set", _SET_NAMES)),
        (range, Kind("range", _names("start stop step index count"))),
        ((_dt.date, _dt.time, _dt.timedelta), Kind("date or time", _DATETIME_FIELDS)),
        (_decimal.Decimal, Kind("Decimal", _DECIMAL_NAMES)),
    ]


# The classes that generated code holds by name: their methods as on an instance
# (`str.upper`, `dict.fromkeys`), nothing of the class machinery.
_OFFERED_CLASSES = (str, int, float, bool, list, dict, tuple, set)


@functools.lru_cache(maxsize=None)
def _table() -> tuple[tuple[Any, Kind], ...]:
    return tuple(_dsl_kinds() + _data_kinds())


@functools.lru_cache(maxsize=1024)
def _kind_of_type(cls: type) -> Kind | None:
    own = cls.__module__.startswith("tolvin_duckdb.")
    for classes, kind in _table():
        if issubclass(cls, classes):
            # The package's own dict, list and str subclasses (an identity scheme, a
            # callable alias) are model parts, not data: no plain kind speaks for them.
            if own and kind.label in _PLAIN_LABELS:
                return None
            return kind
    return None


_PLAIN_LABELS = frozenset({"str", "tuple", "list", "dict", "set", "bytes"})


def kind_of(value: Any) -> Kind | None:
    """The kind whose members generated code may use on `value`, or None for none at all."""
    if isinstance(value, type):
        if value in _OFFERED_CLASSES:
            kind = _kind_of_type(value)
            return Kind(f"class {value.__name__}", kind.names) if kind is not None else None
        return None
    return _kind_of_type(type(value))


def describe(value: Any) -> str:
    """How a refusal names the value, with its article: its kind, else its type."""
    kind = kind_of(value)
    if kind is not None:
        label = kind.label
    elif isinstance(value, type):
        label = "class"
    else:
        label = type(value).__name__
    return ("an " if label[:1] in tuple("aeioAEIO") else "a ") + label
