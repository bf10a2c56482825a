import tolvin_duckdb as _package

globals().update({_export: getattr(_package, _export) for _export in _package.__all__})

_core_all = _package.__all__

from tolvin_duckdb.semantics import inspect  # noqa: E402
from tolvin_duckdb.semantics import reasoners  # noqa: E402
from tolvin_duckdb.semantics import std  # noqa: E402

__all__ = [*_core_all, "inspect", "reasoners", "std"]
