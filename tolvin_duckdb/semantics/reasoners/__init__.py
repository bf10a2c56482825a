import importlib as _importlib
import importlib.util as _importlib_util


def _source_present(module_name):
    # A reasoner that has not been installed with the package is left out, so
    # the rest of the facade stays importable; one that is there but fails to
    # import fails this import with its own error.
    parts = module_name.split(".")
    for depth in range(2, len(parts) + 1):
        if _importlib_util.find_spec(".".join(parts[:depth])) is None:
            return False
    return True


for _submodule in ("graph", "prescriptive", "predictive"):
    if _source_present("tolvin_duckdb.reasoners." + _submodule):
        _importlib.import_module(__name__ + "." + _submodule)
