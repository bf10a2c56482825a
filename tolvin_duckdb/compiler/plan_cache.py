"""Per-model cache of compiled query plans, bounded by an approximate byte budget.

Keys keep every literal, so a parameter sweep of one query shape makes a new
entry per value; the budget bounds that growth by evicting least recently used
entries. Eviction is always safe: an entry is a pure function of its key, so a
miss only recompiles what was evicted.
"""
from __future__ import annotations

import os
import re
import threading
from collections import OrderedDict
from typing import Any

_DEFAULT_BUDGET_BYTES = 16777216
# Stands for the key, the entry dict and per-object overhead; it also caps the
# number of tiny entries a budget admits.
_ENTRY_OVERHEAD_BYTES = 256

_MISSING = object()
# ASCII digits only: \d and int() would also take other scripts' digits.
_BASE10_INT_RE = re.compile(r"[+-]?[0-9]+(?:_[0-9]+)*")


def _budget_from_env() -> int:
    raw = os.environ.get("MARLO_PLAN_CACHE_BYTES")
    if raw is None:
        return _DEFAULT_BUDGET_BYTES
    text = raw.strip()
    if not _BASE10_INT_RE.fullmatch(text):
        return _DEFAULT_BUDGET_BYTES
    return int(text)


def _text_len(value: Any) -> int:
    if isinstance(value, str):
        return len(value)
    if isinstance(value, (list, tuple)):
        return sum(_text_len(item) for item in value)
    if isinstance(value, dict):
        return sum(_text_len(k) + _text_len(v) for k, v in value.items())
    return 0


def _charge(key: Any, value: Any) -> int:
    return _ENTRY_OVERHEAD_BYTES + _text_len(key) + _text_len(value)


class BoundedPlanCache(OrderedDict):
    """Ordered map of key to plan entry, oldest use first, evicted by charge."""

    def __init__(self, budget_bytes: int | None = None) -> None:
        super().__init__()
        self.budget_bytes = _budget_from_env() if budget_bytes is None else budget_bytes
        self._lock = threading.RLock()
        self._charges: dict[Any, int] = {}
        self._charged = 0
        # Moves on every clear: whatever was taken from the cache before a clear
        # (a plan remembered on a query) may belong to an earlier schema.
        self.generation = 0

    @property
    def charged_bytes(self) -> int:
        return self._charged

    def _release_charge(self, key: Any) -> None:
        self._charged -= self._charges.pop(key, 0)

    def __getitem__(self, key: Any) -> Any:
        with self._lock:
            value = super().__getitem__(key)
            if self.budget_bytes > 0:
                self.move_to_end(key)
            return value

    def get(self, key: Any, default: Any = None) -> Any:
        with self._lock:
            if key in self:
                return self[key]
            return default

    def __setitem__(self, key: Any, value: Any) -> None:
        with self._lock:
            if key in self:
                self._release_charge(key)
            charge = _charge(key, value)
            super().__setitem__(key, value)
            self.move_to_end(key)
            self._charges[key] = charge
            self._charged += charge
            self._evict()

    def setdefault(self, key: Any, default: Any = None) -> Any:
        with self._lock:
            if key in self:
                return self[key]
            self[key] = default
            return default

    def __delitem__(self, key: Any) -> None:
        with self._lock:
            OrderedDict.__delitem__(self, key)
            self._release_charge(key)

    def pop(self, key: Any, default: Any = _MISSING) -> Any:
        with self._lock:
            if key not in self:
                if default is _MISSING:
                    raise KeyError(key)
                return default
            # Base-class reads and deletes: the C-level pop of an OrderedDict
            # subclass would call back into the overridden read (a "use").
            value = OrderedDict.__getitem__(self, key)
            OrderedDict.__delitem__(self, key)
            self._release_charge(key)
            return value

    def popitem(self, last: bool = True) -> tuple[Any, Any]:
        with self._lock:
            if not len(self):
                raise KeyError("popitem(): plan cache is empty")
            # Both ends of the linked order are reached in constant time.
            key = next(reversed(self)) if last else next(iter(self))
            value = OrderedDict.__getitem__(self, key)
            OrderedDict.__delitem__(self, key)
            self._release_charge(key)
            return key, value

    def clear(self) -> None:
        with self._lock:
            super().clear()
            self._charges.clear()
            self._charged = 0
            self.generation += 1

    def _evict(self) -> None:
        if self.budget_bytes <= 0:
            return
        while self._charged > self.budget_bytes and len(self) > 1:
            self.popitem(last=False)

    def _plain_copy(self) -> dict:
        # Reads through the base class so the copy is not counted as a use.
        return {key: OrderedDict.__getitem__(self, key) for key in OrderedDict.keys(self)}

    def __or__(self, other: Any) -> Any:
        with self._lock:
            if not isinstance(other, dict):
                return NotImplemented
            merged = self._plain_copy()
        merged.update(other)
        return merged

    def __ror__(self, other: Any) -> Any:
        if not isinstance(other, dict):
            return NotImplemented
        merged = dict(other)
        with self._lock:
            merged.update(self._plain_copy())
        return merged

    def copy(self) -> "BoundedPlanCache":
        with self._lock:
            new = BoundedPlanCache(self.budget_bytes)
            for key, value in self._plain_copy().items():
                new[key] = value
            return new


def new_plan_cache() -> BoundedPlanCache:
    """The one constructor of a model's plan cache, so fallbacks never drift to a plain dict."""
    return BoundedPlanCache()
