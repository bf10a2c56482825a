"""Process-wide catalog epoch shared by every model in the process.

Two models on one database share one native catalog, so a model's own dirty
flag is not enough to know whether the extension still holds its schema: the
epoch moves whenever anyone empties a native catalog, and a model counts as in
step only when its last successful full resync recorded the current epoch.
"""
from __future__ import annotations

import threading

# Starts at 0 and only grows, so a model's "never synced" mark of -1 can never
# match it. Readers read the module attribute directly (one atomic load).
_SYNC_EPOCH: int = 0
# Plain lock: held for one increment and one read, never while taking another.
_SYNC_EPOCH_LOCK = threading.Lock()
# Catalog lock for models whose database cannot be identified.
_CATALOG_RESYNC_LOCK = threading.RLock()


def _bump_sync_epoch() -> int:
    """Move the epoch on by one and return the value this call set.

    A resync records the value its own clear created rather than re-reading the
    epoch later: another model's clear may land in between.
    """
    global _SYNC_EPOCH
    with _SYNC_EPOCH_LOCK:
        _SYNC_EPOCH += 1
        return _SYNC_EPOCH


def invalidate_sync_epoch() -> None:
    """Force every model's next catalog synchronisation to be a full one."""
    _bump_sync_epoch()


def current_sync_epoch() -> int:
    return _SYNC_EPOCH
