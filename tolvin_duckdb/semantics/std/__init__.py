import importlib as _importlib
import pkgutil as _pkgutil
import sys as _sys

import tolvin_duckdb.std as _std

globals().update({_export: getattr(_std, _export) for _export in _std.__all__})

_std_all = _std.__all__

# Every module the library ships is reachable here under its own name, also
# those (such as `re`) that the library's export list leaves out; registering
# each under this package's name makes `import <facade>.std.strings` load the
# library's module itself rather than a second copy.
for _info in _pkgutil.iter_modules(_std.__path__):
    _mod = _importlib.import_module(_std.__name__ + "." + _info.name)
    _sys.modules[__name__ + "." + _info.name] = _mod
    globals().setdefault(_info.name, _mod)

# `list` is the library's list module by now, no longer the built-in.
__all__ = [*_std_all]
