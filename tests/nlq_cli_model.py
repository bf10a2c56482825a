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
