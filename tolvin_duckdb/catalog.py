"""Public handle on the native catalog of one model's database."""
from __future__ import annotations

import json
from typing import Any

from tolvin_duckdb.locked_fetch import fetch_one


class Catalog:
    """Empties the extension's catalog and reads the constraints registered in it.

    Both operations swallow every ordinary error: the handle is an inspection
    and reset aid, and a missing extension must not break the caller.
    """

    def __init__(self, model: Any) -> None:
        self.model = model

    def clear(self) -> None:
        try:
            self.model.con.execute("SELECT marlo_clear_catalog();")
        except Exception:
            pass
        # Moved even when the statement failed: every model then re-registers
        # its whole schema at its next synchronisation, which is always safe.
        try:
            from tolvin_duckdb.compiler.catalog_sync import invalidate_sync_epoch

            invalidate_sync_epoch()
        except Exception:
            pass

    def get_constraints(self) -> Any:
        try:
            row = fetch_one(self.model.con, "SELECT marlo_get_constraints();")
            return json.loads(row[0])
        except Exception:
            return {}
