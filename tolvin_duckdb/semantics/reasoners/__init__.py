from tolvin_duckdb.semantics.reasoners import graph  # noqa: F401
from tolvin_duckdb.semantics.reasoners import prescriptive  # noqa: F401
from tolvin_duckdb.semantics.reasoners import predictive  # noqa: F401
