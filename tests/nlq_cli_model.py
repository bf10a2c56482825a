"""MODULE:ATTR targets for the command-line tests: a populated model and scripted answers."""
from __future__ import annotations

import datetime
import decimal

from nlq_models import build_model, populate

model = populate(build_model())

GOOD = "result = select(Person.name, Person.age).where(Person.age > 40).to_dict()"


def answer_good(prompt):
    return GOOD


def answer_missing_result(prompt):
    return "x = select(Person.name).to_dict()"


graphs = {}
DATES = [{"day": datetime.date(2024, 1, 2), "amount": decimal.Decimal("1.50")}]


# Terminal control sequences in what the language model writes: a title change in a comment,
# and a screen clear in the values it computes.
TERMINAL_CODES = (
    "rows = select(Person.name).where(Person.age > 40).to_dict()  # \x1b]0;owned\x07\n"
    "result = [{'name': r['name'] + '\\x1b[2J'} for r in rows]"
)


def answer_with_terminal_codes(prompt):
    return TERMINAL_CODES


def answer_rejected_with_terminal_codes(prompt):
    return "import os  # \x1b[2J"
