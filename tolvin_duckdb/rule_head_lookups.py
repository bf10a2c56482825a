"""Refusing lookups by lists in rule heads.

A lookup in the head of a `where(...).define(...)` rule names one entity: its condition moves into the rule's
body as an equality, which a list cannot meet (the engine fails on the comparison at every evaluation).
"""
from __future__ import annotations

from typing import Any

import pandas as pd

from tolvin_duckdb.compiler.utils import extract_variables
from tolvin_duckdb.expression import _read_plain


def refuse_lookup_lists_in_heads(consequences: tuple) -> None:
    from tolvin_duckdb.model_requirements import _IdentityList

    for head in consequences:
        variables = _IdentityList()
        extract_variables(head, variables)
        for variable in variables:
            fields = _read_plain(variable, "lookup_fields")
            if not isinstance(fields, dict):
                continue
            for field, value in fields.items():
                if isinstance(value, (list, tuple, pd.Series)):
                    _refuse(variable, field, value)


def _refuse(variable: Any, field: str, value: Any) -> None:
    concept = _read_plain(_read_plain(variable, "concept"), "_concept_name")
    shown = list(value)
    raise ValueError(
        "where(...).define(...): the head's " + str(concept) + ".lookup(" + field + "=" + repr(shown)[:60]
        + ") is a lookup by a list, but a lookup in a rule head names one entity. Bind a variable in the body "
        "instead: x = " + str(concept) + ".ref(); where(..., x." + field + ".isin(" + repr(shown)[:60]
        + ")).define(... x ...)."
    )


__all__ = ["refuse_lookup_lists_in_heads"]
