"""Queries and the calling thread's active model.

The free DSL functions fall back to the active model of the calling thread, so
each thread keeps its own: a model built in one thread never becomes the
default of another.
"""
from __future__ import annotations

import threading
from typing import Any

_active_model_local = threading.local()


def set_active_model(model: Any) -> None:
    _active_model_local.model = model


def get_active_model() -> Any:
    model = getattr(_active_model_local, "model", None)
    if model is None:
        raise ValueError("No active Model defined. Initialize a Model first.")
    return model
