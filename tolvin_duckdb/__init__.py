"""Embedded declarative semantic modelling over DuckDB, with its native engine marlo.

Declare a model's concepts, properties and relationships, load facts, and ask questions:

>>> import tolvin_duckdb as td
>>> model = td.Model("shop")
LOADED MARLO FROM: ...
>>> Item = model.Concept("Item", identify_by={"sku": td.String})
>>> Item.price = model.Property(f"{Item} costs {td.Float:price}")
>>> _ = model.define(Item.new(sku="A", price=2.5), Item.new(sku="B", price=4.0))
>>> model.where(Item.price > 3).select(Item.sku, Item.price).to_df()
  sku  price
0   B    4.0

The modelling names (`Model`, `Concept`, `Property`, `Relationship`, the types, `select`, `where`,
`define`, `require`, the aggregates ...) are here. The reasoners live in their own modules, imported
when needed (the GNN estimator may load torch); they are also reachable here by name, loaded on first use:

- `tolvin_duckdb.query.Query` -- what `model.where(...)` and `model.select(...)` return;
- `tolvin_duckdb.reasoners.graph.Graph` -- graph algorithms over a model (also `tolvin_duckdb.Graph`);
- `tolvin_duckdb.reasoners.prescriptive.Problem` -- optimisation problems;
- `tolvin_duckdb.reasoners.predictive.GNN` -- the graph neural network estimator;
- `tolvin_duckdb.reasoners.predictive.predictive_tabicl.TabICL` -- the tabular estimator;
- `tolvin_duckdb.nlq.answer_question` -- questions in English about a model's data.

`help()` on each says what to pass and what comes back. Warnings the package raises about a model are
`tolvin_duckdb.MarloWarning`s.
"""
from tolvin_duckdb.model import Model
from tolvin_duckdb.concept import Concept
from tolvin_duckdb.concept_union import concept_union
from tolvin_duckdb.relationship import ForeignKey, JoinTable, Relationship, Property
from tolvin_duckdb.types import Float, Integer, String, Boolean, Date, DateTime, Number, Any

Int = Integer
Int64 = Integer
Bool = Boolean


def Decimal(precision, scale):
    return Number.size(precision, scale)


from tolvin_duckdb.semantic_helpers import (  # noqa: E402
    select, where, define, require, not_, not_sql, union, concat,
    intersect, except_, alias, distinct, data, New, rank_asc, rank_desc,
)
from tolvin_duckdb.std import (  # noqa: E402
    strings, math, datetime, aggregates, alglib, regex, numbers,
    constraints, list_module, struct_module, json_module, blob_module,
    bitstring_module, map_module, union_module, geometry_module, enum_module,
    system_module,
)
from tolvin_duckdb.catalog import Catalog  # noqa: E402
from tolvin_duckdb.std.aggregates import per  # noqa: E402

_public_modules = [aggregates, numbers]
for _public_module in _public_modules:
    for _name in _public_module.PUBLIC_NAMES:
        globals()[_name] = getattr(_public_module, _name)
del _name

from tolvin_duckdb.std.math import least, greatest, log10, log2  # noqa: E402
from tolvin_duckdb.std.strings import md5, sha256  # noqa: E402
from tolvin_duckdb.reasoners.graph import Graph  # noqa: E402
from tolvin_duckdb.compiler.datalog_compiler import Semiring, TROPICAL, VITERBI, SPANNING  # noqa: E402
from tolvin_duckdb.parameter import Parameter  # noqa: E402
from tolvin_duckdb.fivm import fivm_bulk_load  # noqa: E402

_FIXED_NAMES = [
    "Parameter", "Model", "Concept", "concept_union", "Property", "ForeignKey", "JoinTable",
    "Relationship", "Float", "Integer", "Int", "Int64", "Bool", "data", "New", "rank_asc",
    "rank_desc", "Decimal", "String", "Boolean", "Date", "DateTime", "Number", "Any",
    "select", "where", "define", "require", "not_", "not_sql", "union", "concat", "intersect",
    "except_", "alias", "distinct", "strings", "math", "datetime", "aggregates", "alglib",
    "regex", "numbers", "constraints", "list_module", "struct_module", "json_module",
    "blob_module", "bitstring_module", "map_module", "union_module", "geometry_module",
    "enum_module", "system_module", "Catalog", "per", "Graph", "path", "Semiring", "TROPICAL",
    "VITERBI", "SPANNING", "least", "greatest", "log10", "log2", "md5", "sha256",
    "fivm_bulk_load",
]

# `path` is bound below, after every import, so it is listed although not yet bound.
__all__ = [
    _fixed for _fixed in _FIXED_NAMES if _fixed == "path" or _fixed in globals()
]
for _public_module in _public_modules:
    __all__ += list(_public_module.PUBLIC_NAMES)
del _public_module


# Reached by name on first use, so that importing the package loads none of the reasoners.
_LAZY_NAMES = {
    "Query": ("tolvin_duckdb.query", "Query"),
    "Problem": ("tolvin_duckdb.reasoners.prescriptive", "Problem"),
    "GNN": ("tolvin_duckdb.reasoners.predictive", "GNN"),
    "TabICL": ("tolvin_duckdb.reasoners.predictive.predictive_tabicl", "TabICL"),
    "answer_question": ("tolvin_duckdb.nlq", "answer_question"),
    "MarloWarning": ("tolvin_duckdb.warning_kinds", "MarloWarning"),
    "MarloRuntimeWarning": ("tolvin_duckdb.warning_kinds", "MarloRuntimeWarning"),
}


def __getattr__(name):
    found = _LAZY_NAMES.get(name)
    if found is None:
        raise AttributeError("module 'tolvin_duckdb' has no attribute " + repr(name))
    import importlib

    return getattr(importlib.import_module(found[0]), found[1])


def path(*args):
    # Bound last: importing the path-pattern module makes `path` an attribute of
    # this package, and the function must win over it.
    from tolvin_duckdb.query import get_active_model

    return get_active_model().path(*args)
