"""The standard function library, gathered under fixed names.

Submodules whose names would shadow host modules or built-ins in a star import
are published with a "_module" suffix. `re` is deliberately not imported here:
it loads only under its full name.
"""

from tolvin_duckdb.std import strings
from tolvin_duckdb.std import math
from tolvin_duckdb.std import datetime
from tolvin_duckdb.std import aggregates
from tolvin_duckdb.std import alglib
from tolvin_duckdb.std import regex
from tolvin_duckdb.std import numbers
from tolvin_duckdb.std import constraints
from tolvin_duckdb.std import paths
from tolvin_duckdb.std import list as list_module
from tolvin_duckdb.std import struct as struct_module
from tolvin_duckdb.std import json as json_module
from tolvin_duckdb.std import blob as blob_module
from tolvin_duckdb.std import bitstring as bitstring_module
from tolvin_duckdb.std import map as map_module
from tolvin_duckdb.std import union as union_module
from tolvin_duckdb.std import geometry as geometry_module
from tolvin_duckdb.std import enum_module
from tolvin_duckdb.std import system as system_module

__all__ = [
    "paths", "strings", "math", "datetime", "aggregates", "alglib", "regex", "numbers",
    "constraints", "list_module", "struct_module", "json_module", "blob_module",
    "bitstring_module", "map_module", "union_module", "geometry_module", "enum_module",
    "system_module",
]
