"""Small stand-ins for the objects the catalog code reads, plus engine helpers.

The catalog code reads concepts, properties and relationships only through a
handful of attributes; these doubles carry exactly those, so a test states the
schema shape it needs in one line and checks what the real engine holds.
"""
from __future__ import annotations

import pathlib
from typing import Any, Optional

import duckdb

import tolvin_duckdb
from tolvin_duckdb import column_cache

EXTENSION = pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "marlo.duckdb_extension"


def open_engine(path: str = ":memory:") -> duckdb.DuckDBPyConnection:
    con = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + str(EXTENSION).replace("'", "''") + "';")
    return con


def entries(con: Any, kind: str) -> list[tuple]:
    return sorted(
        tuple(row)
        for row in con.execute(
            "SELECT scope, name, detail FROM marlo_catalog_entries() WHERE kind = ?", [kind]
        ).fetchall()
    )


class Recorder:
    """A plain connection (no flush point) that records every statement it runs.

    `fail_on` maps a substring of the statement text to the exception to raise
    instead of running it.
    """

    def __init__(self, con: Any, fail_on: Optional[dict[str, BaseException]] = None) -> None:
        self.con = con
        self.statements: list[tuple[str, list]] = []
        self.fail_on = dict(fail_on or {})

    def execute(self, sql: str, params: Any = None) -> Any:
        self.statements.append((sql, list(params or [])))
        for marker, exc in self.fail_on.items():
            if marker in sql:
                raise exc
        if params is None:
            return self.con.execute(sql)
        return self.con.execute(sql, params)

    def texts(self) -> list[str]:
        return [sql for sql, _ in self.statements]


class ModelStub:
    """Holds the model attributes the batch and the resync read, and nothing else."""

    def __init__(self, con: Any = None) -> None:
        if con is not None:
            self.con = con


class FakeConcept:
    def __init__(
        self,
        name: str,
        table: Optional[str] = None,
        properties: Optional[dict[str, Any]] = None,
        extends: Optional[list] = None,
        identity: Optional[dict[str, Any]] = None,
        cte: bool = False,
    ) -> None:
        self._concept_name = name
        self.table_name = table or name.lower()
        self.properties = dict(properties or {})
        self.extends = list(extends or [])
        self._identity = dict(identity or {})
        if cte:
            self._is_cte_backed = True

    def get_identity_scheme(self) -> dict[str, Any]:
        return dict(self._identity)


class ForeignKey:
    def __init__(self, column_name: str) -> None:
        self.column_name = column_name


class JoinTable:
    def __init__(self, table_name: str, source_key: str, target_key: str) -> None:
        self.table_name = table_name
        self.source_key = source_key
        self.target_key = target_key
        self.source_qualified = False
        self.target_qualified = False
        self.index_keys: list[str] = []


class FakeProperty:
    """A functional property; concept-to-concept when `target` is given."""

    def __init__(
        self,
        column: Optional[str],
        target: Optional[str] = None,
        mapped_to: Any = None,
        model: Any = None,
    ) -> None:
        self.column_name = column
        self.is_concept_to_concept = target is not None
        self.mapped_to = mapped_to
        self.target_type = None if target is not None else "VARCHAR"
        if target is not None:
            self.target_concept_name = target
        self.model = model

    def _column_exists(self, table_name: str, column_name: str) -> bool:
        return column_cache.column_exists(self.model, table_name, column_name)


class Relationship(FakeProperty):
    """A multi-valued relation (the resync tells kinds apart by class name)."""

    def __init__(
        self,
        target: Optional[str],
        mapped_to: Any = None,
        column: Optional[str] = None,
        fk_on_source: bool = False,
        properties: Optional[dict[str, Any]] = None,
        algebraic: Optional[list[str]] = None,
        jv: Optional[str] = None,
    ) -> None:
        super().__init__(column, target=target, mapped_to=mapped_to)
        self.is_primitive_valued = jv is not None
        if jv is not None:
            self.is_concept_to_concept = False
        self.fk_on_source = fk_on_source
        self.properties = dict(properties or {})
        self._algebraic_properties = list(algebraic or [])
        self.value_type = None
        self.value_column_name = None
        self._jv = jv

    def primitive_bridge_mapping(self, concept_name: Optional[str] = None) -> Optional[str]:
        return self._jv
