import importlib as _importlib
import importlib.util as _importlib_util


def _module_present(module_name):
    # Only a module that is not there at all is left out; one that exists but
    # fails to import must fail the package import with its own error.
    parts = module_name.split(".")
    for depth in range(2, len(parts) + 1):
        if _importlib_util.find_spec(".".join(parts[:depth])) is None:
            return False
    return True


def _bind(module_name, names):
    if not _module_present(module_name):
        return None
    module = _importlib.import_module(module_name)
    for _name in names:
        globals()[_name] = getattr(module, _name)
    return module


_bind("tolvin_duckdb.model", ("Model",))
_bind("tolvin_duckdb.concept", ("Concept",))
_bind("tolvin_duckdb.concept_union", ("concept_union",))
_bind("tolvin_duckdb.relationship", ("ForeignKey", "JoinTable", "Relationship", "Property"))
if _bind(
    "tolvin_duckdb.types",
    ("Float", "Integer", "String", "Boolean", "Date", "DateTime", "Number", "Any"),
):
    Int = Integer  # noqa: F821
    Int64 = Integer  # noqa: F821
    Bool = Boolean  # noqa: F821

    def Decimal(precision, scale):
        return Number.size(precision, scale)  # noqa: F821

_bind(
    "tolvin_duckdb.semantic_helpers",
    (
        "select", "where", "define", "require", "not_", "not_sql", "union", "concat",
        "intersect", "except_", "alias", "distinct", "data", "New", "rank_asc", "rank_desc",
    ),
)
_std = _bind(
    "tolvin_duckdb.std",
    (
        "strings", "math", "datetime", "aggregates", "alglib", "regex", "numbers",
        "constraints", "list_module", "struct_module", "json_module", "blob_module",
        "bitstring_module", "map_module", "union_module", "geometry_module", "enum_module",
        "system_module",
    ),
)
_bind("tolvin_duckdb.catalog", ("Catalog",))

_public_modules = []
if _std is not None:
    _aggregates_module = _std.aggregates
    _bind("tolvin_duckdb.std.aggregates", ("per",))
    for _name in _aggregates_module.PUBLIC_NAMES:
        globals()[_name] = getattr(_aggregates_module, _name)
    del _name
    _numbers_module = _std.numbers
    for _name in _numbers_module.PUBLIC_NAMES:
        globals()[_name] = getattr(_numbers_module, _name)
    del _name
    _public_modules = [_aggregates_module, _numbers_module]
    _bind("tolvin_duckdb.std.math", ("least", "greatest", "log10", "log2"))
    _bind("tolvin_duckdb.std.strings", ("md5", "sha256"))

_bind("tolvin_duckdb.reasoners.graph", ("Graph",))
_bind("tolvin_duckdb.compiler.datalog_compiler", ("Semiring", "TROPICAL", "VITERBI", "SPANNING"))
_bind("tolvin_duckdb.parameter", ("Parameter",))
_bind("tolvin_duckdb.fivm", ("fivm_bulk_load",))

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
if _public_modules:
    del _public_module


def path(*args):
    # Bound last: importing the path-pattern module makes `path` an attribute of
    # this package, and the function must win over it.
    from tolvin_duckdb.query import get_active_model

    return get_active_model().path(*args)
