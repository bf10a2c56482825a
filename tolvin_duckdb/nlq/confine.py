"""Confinement of one run of generated code, beyond what its syntax shows.

The validator refuses constructs by their spelling; it cannot know what a name holds
when the code runs. So before a run the syntax tree is rewritten:

- every attribute read `value.name` becomes a call of the run's guard, which hands the
  member out only when the value's kind offers it (`allowlist`), and wraps the methods
  whose arguments name functions so that those arguments are checked at the call;
- every assignment to an attribute or an item first passes its target object through the
  guard, which admits only the run's own data (plain dicts and lists, frames, series,
  arrays) and a frame's or series' labels, so nothing of the model or of the query
  language can be changed by a run;
- names of the model's concepts and graphs cannot be rebound;
- a bare `except:` becomes `except Exception:`, so that no handler of the code's own holds up
  the run's time-out.

A refusal raises `SandboxExecutionError` where it happens and is also remembered: code
that catches it with a bare `except:` still ends with that error once it returns.
"""
from __future__ import annotations

import ast
from collections.abc import Iterable
from typing import Any

import numpy as np
import pandas as pd

from tolvin_duckdb.nlq.allowlist import AGGREGATION_NAMES, ArgumentRule, Kind, describe, kind_of

_READ = "__nlq_read__"
_ATTRIBUTE_TARGET = "__nlq_attribute_target__"
_ITEM_TARGET = "__nlq_item_target__"
_ERRORS = "__nlq_errors__"

_MISSING = object()

_SETTABLE_ATTRIBUTES = (
    (pd.DataFrame, frozenset({"columns", "index"})),
    (pd.Series, frozenset({"name", "index"})),
    (pd.Index, frozenset({"name", "names"})),
)


def _guard_call(function: str, node: ast.AST, *args: ast.expr) -> ast.Call:
    call = ast.Call(func=ast.Name(id=function, ctx=ast.Load()), args=list(args), keywords=[])
    return ast.copy_location(call, node)


class _Rewriter(ast.NodeTransformer):
    def visit_Attribute(self, node: ast.Attribute) -> ast.AST:
        self.generic_visit(node)
        name = ast.Constant(node.attr)
        line = ast.Constant(node.lineno)
        if isinstance(node.ctx, ast.Load):
            return _guard_call(_READ, node, node.value, name, line)
        node.value = _guard_call(_ATTRIBUTE_TARGET, node.value, node.value, name, line)
        return node

    def visit_ExceptHandler(self, node: ast.ExceptHandler) -> ast.AST:
        self.generic_visit(node)
        if node.type is None:
            # A bare `except:` catches errors only: never the run's time-out, nor Ctrl-C.
            node.type = ast.copy_location(ast.Name(id=_ERRORS, ctx=ast.Load()), node)
        return node

    def visit_Subscript(self, node: ast.Subscript) -> ast.AST:
        self.generic_visit(node)
        if not isinstance(node.ctx, ast.Load):
            line = ast.Constant(node.lineno)
            node.value = _guard_call(_ITEM_TARGET, node.value, node.value, line)
        return node


def confine_tree(tree: ast.Module) -> ast.Module:
    """The validated tree with every attribute read and every attribute or item store guarded."""
    rewritten = _Rewriter().visit(tree)
    return ast.fix_missing_locations(rewritten)


def _bound_names(tree: ast.AST) -> Iterable[tuple[str, int]]:
    for node in ast.walk(tree):
        if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store):
            yield node.id, node.lineno
        elif isinstance(node, (ast.MatchAs, ast.MatchStar)) and node.name:
            yield node.name, node.lineno
        elif isinstance(node, ast.MatchMapping) and node.rest:
            yield node.rest, node.lineno
        elif isinstance(node, ast.ExceptHandler) and node.name:
            yield node.name, node.lineno


def model_name_rebindings(tree: ast.AST, concepts: Iterable[str], graphs: Iterable[str]) -> list[str]:
    """One message per binding of a concept's or a graph's name in the code."""
    owners = {name: "a concept" for name in concepts}
    owners.update({name: "a graph" for name in graphs})
    return [
        f"assignment to '{name}' is not allowed at line {line}: it names {owners[name]} of the "
        "model; keep your own values in other variables"
        for name, line in _bound_names(tree)
        if name in owners
    ]


class RunGuard:
    """The checks that the rewritten code calls while it runs; one guard per run."""

    def __init__(self) -> None:
        self.refusal: str | None = None
        # Kinds by type for this run (classes themselves are looked up each time).
        self._kinds: dict[type, Kind | None] = {}

    def install(self, namespace: dict) -> None:
        namespace[_READ] = self.read
        namespace[_ATTRIBUTE_TARGET] = self.attribute_target
        namespace[_ITEM_TARGET] = self.item_target
        namespace[_ERRORS] = Exception

    def _refuse(self, message: str) -> None:
        from tolvin_duckdb.nlq.sandbox import SandboxExecutionError

        if self.refusal is None:
            self.refusal = message
        raise SandboxExecutionError(message)

    def raise_refusal(self, cause: BaseException | None = None) -> None:
        """Raise the first refusal of the run, if there was one, even when the code caught it."""
        from tolvin_duckdb.nlq.sandbox import SandboxExecutionError

        if self.refusal is None:
            return
        if isinstance(cause, SandboxExecutionError) and str(cause) == self.refusal:
            raise cause
        raise SandboxExecutionError(self.refusal) from cause

    def read(self, value: Any, name: str, line: int) -> Any:
        cls = type(value)
        try:
            kind = self._kinds[cls]
        except KeyError:
            kind = kind_of(value)
            if not isinstance(value, type):
                self._kinds[cls] = kind
        if kind is not None and name in kind.names and name not in kind.checked:
            return getattr(value, name)
        if kind is None or not kind.admits(value, name):
            self._refuse(
                f"attribute access '.{name}' on {describe(value)} is not allowed at line {line}: "
                "generated code may use the query language and the reading methods of its "
                "results, nothing else"
            )
        member = getattr(value, name)
        rule = kind.checked.get(name)
        if rule is None:
            return member
        return self._checked_method(member, name, rule, line)

    def _checked_method(self, method: Any, name: str, rule: ArgumentRule, line: int) -> Any:
        def checked(*args: Any, **kwargs: Any) -> Any:
            offending = _offending_argument(rule, args, kwargs)
            if offending is not None:
                self._refuse(
                    f"'.{name}(...)' given {offending} is not allowed at line {line}: "
                    + _ARGUMENT_HINTS[rule.strings if rule.refused_keyword is None else None]
                )
            return method(*args, **kwargs)

        return checked

    def attribute_target(self, value: Any, name: str, line: int) -> Any:
        for cls, names in _SETTABLE_ATTRIBUTES:
            if isinstance(value, cls) and name in names:
                return value
        self._refuse(
            f"assignment to '.{name}' of {describe(value)} is not allowed at line {line}: "
            "generated code may not change the model or the query language; keep new values "
            "in variables of your own"
        )

    def item_target(self, value: Any, line: int) -> Any:
        if type(value) in (dict, list) or isinstance(value, (pd.DataFrame, pd.Series, np.ndarray)):
            return value
        if type(value).__module__ == "pandas.core.indexing":
            return value  # .loc / .iloc / .at / .iat of the run's own frame
        self._refuse(
            f"item assignment into {describe(value)} is not allowed at line {line}: "
            "generated code may not change the model or the query language; keep new values "
            "in variables of your own"
        )


_ARGUMENT_HINTS = {
    True: "pass a function or the name of an aggregation such as 'sum', 'mean', 'min', 'max' "
    "or 'count'",
    False: "pass a dictionary, a Series or a function",
    None: "leave that argument out",
}


def _argument(args: tuple, kwargs: dict, keyword: str | None, position: int | None) -> Any:
    if keyword is not None and keyword in kwargs:
        return kwargs[keyword]
    if position is not None and len(args) > position:
        return args[position]
    return _MISSING


def _offending_argument(rule: ArgumentRule, args: tuple, kwargs: dict) -> str | None:
    if rule.refused_keyword is not None:
        keyword, position = rule.refused_keyword
        given = _argument(args, kwargs, keyword, position)
        if given is not _MISSING and given is not None:
            return f"{keyword}={given!r}"
        return None
    spec = _argument(args, kwargs, rule.keyword, rule.position)
    if not rule.strings:
        return repr(spec) if isinstance(spec, str) else None
    if spec is not _MISSING:
        return _offending_function(spec)
    if rule.named:
        for value in kwargs.values():
            named = value[1] if isinstance(value, tuple) and len(value) == 2 else value
            offending = _offending_function(named)
            if offending is not None:
                return offending
    return None


def _offending_function(spec: Any) -> str | None:
    """The first name in a function argument that is not an aggregation, as written."""
    if isinstance(spec, str):
        return None if spec in AGGREGATION_NAMES else repr(spec)
    if isinstance(spec, dict):
        spec = list(spec.values())
    if isinstance(spec, (list, tuple)):
        for item in spec:
            offending = _offending_function(item)
            if offending is not None:
                return offending
    return None
