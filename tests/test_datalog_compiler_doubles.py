"""Small stand-ins shared by the Datalog evaluation tests (no tests here)."""

from __future__ import annotations

from typing import Any


class FakeMember:
    """A property or relationship as the rule program sees it."""

    def __init__(self, name: str, concept: str | None = "Node", column_name: str | None = None) -> None:
        self.name = name
        self.source_concept_name = concept
        self.column_name = column_name
        self.mapped_to = None

    def __repr__(self) -> str:
        return f"<member {self.name}>"


class FakeRule:
    def __init__(self, heads=(), reads=(), head_aggregate=None, propagation_op=None) -> None:
        self.head_properties = set(heads)
        self.body_properties = {(member, kind) for member, kind in _as_pairs(reads)}
        self.head_aggregate = head_aggregate
        self.propagation_op = propagation_op
        self.consequences = []
        self.query = None


def _as_pairs(reads):
    for item in reads:
        yield item if isinstance(item, tuple) else (item, "normal")


def compute_sccs(rules: list) -> tuple:
    from tolvin_duckdb.compiler.datalog_scc import compute_sccs as real

    return real(rules)


class RecordingCursor:
    def __init__(self, rows) -> None:
        self._rows = rows

    def fetchall(self):
        return list(self._rows)

    def fetchone(self):
        return self._rows[0] if self._rows else None


class RecordingCon:
    """Records every statement; answers the dependency statement from `dependency_rows`, and the start of
    an evaluation and its wait as an evaluation that ends at once."""

    def __init__(self, log: list) -> None:
        self.log = log
        self.dependency_rows: Any = []
        self.fail: dict[str, BaseException] = {}
        self.on_execute = None

    def execute(self, sql: str, *args: Any) -> RecordingCursor:
        self.log.append(("execute", sql))
        if self.on_execute is not None:
            self.on_execute(sql)
        for fragment, error in self.fail.items():
            if fragment in sql:
                raise error
        if "marlo_datalog_dependencies" in sql:
            if isinstance(self.dependency_rows, BaseException):
                raise self.dependency_rows
            return RecordingCursor(self.dependency_rows)
        if "marlo_start_datalog_evaluation" in sql:
            return RecordingCursor([(1,)])
        if "marlo_wait_work" in sql:
            return RecordingCursor([(True,)])
        return RecordingCursor([])

    def commit(self) -> None:
        self.log.append(("commit",))
        error = self.fail.get("commit")
        if error is not None:
            raise error


class FakeModel:
    """The model attributes the evaluator reads, with the real dirty-mark coupling."""

    _datalog_data_dirty = True
    _marking_rule_only = False
    # No database behind it: the catalog lock is the process-wide fallback, found without a statement.
    _marlo_database_key = ""

    def __init__(self, rules=(), log=None) -> None:
        self.log = log if log is not None else []
        self.con = RecordingCon(self.log)
        self.datalog_rules = list(rules)
        self._datalog_dirty = True
        self._concepts: dict = {}

    @property
    def datalog_dirty(self) -> bool:
        return self._datalog_dirty

    @datalog_dirty.setter
    def datalog_dirty(self, value: bool) -> None:
        self._datalog_dirty = value
        if value:
            self.__dict__.pop("_datalog_failure", None)
        if value and not self._marking_rule_only:
            self._datalog_data_dirty = True
