"""Process-wide switch for the extension's own join optimisation.

The switch is read only when a model loads the extension, which then receives
it as the `enable_marlo_join` setting; connections that already received the
setting keep theirs.
"""
from __future__ import annotations

from typing import Any

_is_marlo_join_enabled: Any = True


def enable_marlo_join(val: Any = True) -> None:
    # Stored unchanged: only its truth matters when the setting is sent.
    global _is_marlo_join_enabled
    _is_marlo_join_enabled = val


def is_marlo_join_enabled() -> Any:
    return _is_marlo_join_enabled
