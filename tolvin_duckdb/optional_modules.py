"""Package modules that a build may lack, looked up without paying for a miss twice.

Several subsystems ask for a module of a later subsystem on every query or
statement (the rule evaluator, shape splits, optimizer passes). Python caches a
successful import in `sys.modules` but not a failed one: each miss would search
the whole import path again. Misses are remembered here, one record for the
process, shared by every caller.

A module that appears in `sys.modules` after a miss (placed there by a test or
an embedding host) is still found: `sys.modules` is always consulted first.
A module that another thread is still importing is waited for, never handed
out half-built.
"""
from __future__ import annotations

import importlib
import sys
import threading
from types import ModuleType
from typing import Any, Optional

_missing: set[str] = set()
_missing_lock = threading.Lock()


def _is_own_absence(module_name: str, exc: ModuleNotFoundError) -> bool:
    # Only the module asked for (or a package above it) being absent is a miss;
    # a present module whose own imports fail must keep failing loudly.
    missing = exc.name or ""
    return bool(missing) and (module_name == missing or module_name.startswith(missing + "."))


def _blocked_for_now(module_name: str) -> bool:
    # A None entry in sys.modules is a deliberate, usually temporary, block (a
    # test hiding a module): the module may be back later, so it is no miss.
    parts = module_name.split(".")
    return any(
        ".".join(parts[:depth]) in sys.modules and sys.modules[".".join(parts[:depth])] is None
        for depth in range(1, len(parts) + 1)
    )


def _still_importing(module: ModuleType) -> bool:
    # Another thread may be running the module's body: it sits in sys.modules
    # from the start, with only the names defined so far. The import machinery
    # waits for that thread to finish; reading the entry directly would not.
    spec = getattr(module, "__spec__", None)
    return bool(getattr(spec, "_initializing", False))


def optional_module(module_name: str) -> Optional[ModuleType]:
    """The module, or None when it is not part of this build. Other import errors propagate."""
    module = sys.modules.get(module_name)
    if module is not None and not _still_importing(module):
        return module
    if module_name in _missing:
        return None
    try:
        return importlib.import_module(module_name)
    except ModuleNotFoundError as exc:
        if not _is_own_absence(module_name, exc):
            raise
        if _blocked_for_now(module_name):
            return None
        with _missing_lock:
            _missing.add(module_name)
        return None


def optional_attr(module_name: str, attr_name: str) -> Any:
    """The named object of an optional module; None when the module or the name is absent."""
    module = optional_module(module_name)
    if module is None:
        return None
    return getattr(module, attr_name, None)


def forget_missing() -> None:
    """Look every remembered miss up again (for a host that installs modules while running)."""
    with _missing_lock:
        _missing.clear()
