"""One-line texts for the objects users print (queries, concepts, problems, estimators).

Declaration texts write a concept as a placeholder such as {Concept:Person}; shown to a person that
reads better as the bare name. Making a text never runs a statement, never changes the model and
never raises: an object whose own text fails is shown by its type name.
"""
from __future__ import annotations

import re
from typing import Any, Iterable

_PLACEHOLDER = re.compile(r"\{(?:Concept|Primitive):([^{}:]+)(?::[^{}]*)?\}")


class Shown(str):
    """Text that is shown as it is, without quotes, inside `call_text`."""

    def __repr__(self) -> str:
        return str(self)


def plain(value: Any) -> str:
    """`repr(value)` with declaration placeholders shown as bare names."""
    try:
        text = repr(value)
    except Exception:
        return "<" + type(value).__name__ + ">"
    return _PLACEHOLDER.sub(r"\1", text)


def listing(values: Iterable[Any]) -> Shown:
    return Shown("[" + ", ".join(plain(value) for value in values) + "]")


def estimator_text(estimator: Any, **settings: Any) -> str:
    """An estimator's task, its training and validation relations, its own settings and its score."""
    return call_text(
        type(estimator).__name__,
        task_type=estimator.task_type,
        train=estimator.train_rel,
        validation=estimator.val_rel,
        **settings,
        eval_score=estimator.eval_score,
    )


def call_text(name: str, *positional: Any, **named: Any) -> str:
    """name(positional..., key=value...) with every value in its plain text; None values are left out."""
    parts = [plain(value) for value in positional]
    parts += [key + "=" + plain(value) for key, value in named.items() if value is not None]
    return name + "(" + ", ".join(parts) + ")"
