"""One-line texts for the objects users print (queries, concepts, problems, estimators).

Declaration texts write a concept as a placeholder such as {Concept:Person}; shown to a person that
reads better as the bare name. Making a text never runs a statement, never changes the model and
never raises: an object whose own text fails is shown by its type name, and an object met again
inside its own text (a frame holding a query over that frame) is shown as its type name and "...".
"""
from __future__ import annotations

import re
import threading
from typing import Any, Iterable

_PLACEHOLDER = re.compile(r"\{(?:Concept|Primitive):([^{}:]+)(?::[^{}]*)?\}")

# Objects whose text is being made on this thread, by id.
_being_shown = threading.local()

# Control characters but the line feed and the tab: a terminal would act on them.
_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]")


class Shown(str):
    """Text that is shown as it is, without quotes, inside `call_text`."""

    def __repr__(self) -> str:
        return str(self)


def plain(value: Any) -> str:
    """`repr(value)` with declaration placeholders shown as bare names."""
    shown = getattr(_being_shown, "ids", None)
    if shown is None:
        shown = _being_shown.ids = set()
    key = id(value)
    if key in shown:
        return "<" + type(value).__name__ + " ...>"
    shown.add(key)
    try:
        text = repr(value)
    except Exception:
        return "<" + type(value).__name__ + ">"
    finally:
        shown.discard(key)
    return _PLACEHOLDER.sub(r"\1", text)


def terminal_text(text: str) -> str:
    """`text` with every control character but line feeds and tabs written as an escape (`\\x1b`),
    so that printing it cannot move the cursor, retitle the window or reprogram the terminal."""
    return _CONTROL.sub(lambda match: "\\x%02x" % ord(match.group()), text)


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
