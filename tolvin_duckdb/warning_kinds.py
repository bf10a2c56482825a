"""The package's own warning categories.

Every warning the package raises about the caller's model or data is a `MarloWarning` (or the
`MarloRuntimeWarning` subclass for what happened while running), so that a program or a test run
can single them out: `warnings.simplefilter("error", tolvin_duckdb.MarloWarning)`.
"""
from __future__ import annotations


class MarloWarning(UserWarning):
    """A warning about the caller's model or data: something was accepted that may not mean what was meant."""


class MarloRuntimeWarning(MarloWarning, RuntimeWarning):
    """A warning about work the package ran: a result that was not checked, kept or propagated."""
