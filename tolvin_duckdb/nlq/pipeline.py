"""The one-shot question road: schema and examples into a prompt, code out, run, retry.

The pipeline owns neither a language model nor an execution engine: the caller hands in a
text-in, text-out function, and the code runs on the sandbox's in-process road or, with a
database file and a rebuild function, on its isolated road. A failed attempt is shown to the
language model with the failed code and a translated error, always on top of the first
prompt so that corrective prompts never nest.
"""
from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Any, Callable

from tolvin_duckdb.nlq.corpus import select_few_shot_examples
from tolvin_duckdb.nlq.error_translation import translate_error
from tolvin_duckdb.nlq.sandbox import (
    SandboxViolation,
    execute_tolvin_code,
    execute_tolvin_code_isolated,
)
from tolvin_duckdb.nlq.schema import serialize_model_schema

_SYSTEM_INSTRUCTIONS = (
    "You translate a natural-language question into Tolvin query code that answers it, "
    "against the exact schema given below.\n"
    "\n"
    "Rules for the code you write:\n"
    "- Do not write any `import` statement. Every name you need -- every Concept listed "
    "below, plus the query-building functions used in the examples (select, where, count, "
    "sum, per, top, desc, asc, and so on) -- is already defined; using an import will cause "
    "your answer to be rejected.\n"
    "- Reference concepts and their properties/relationships exactly as named in the schema "
    "(e.g. `Nation.name`, `Customer.nation`) -- do not invent names that aren't listed.\n"
    "- This is read-only: never call `.define(`, `.require(`, `.new(`, or anything that "
    "would create or modify data. You are answering a question about existing data, not "
    "changing it.\n"
    "- End your code by assigning the final, materialized answer to a variable named "
    "`result`, calling `.to_dict()` on your query's last step (e.g. `result = "
    "select(...).where(...).to_dict()`). A query object on its own, with nothing assigned "
    "to `result`, will not produce an answer.\n"
    "- Output only the code, nothing else.\n"
)

_CODE_FENCE_RE = re.compile(r"```(?:python)?\s*\n(.*?)```", re.DOTALL)

_EXAMPLES_NOTE = (
    "(These show the query-building style and the .to_dict()/.to_df() materialization step. "
    "They still contain their own `import` statements from marlo's benchmark suite -- do not "
    "copy those; every name is already in scope for you.)"
)

_HISTORY_NOTE = (
    "(Each of your own previous questions in this same conversation, and the code that "
    'answered it. A follow-up like "now show only the top 3" refers back to the most recent '
    "of these -- reuse its query shape rather than starting over.)"
)

_REJECTED_PREFIX = "Rejected by the safety validator (this code will never be allowed to run): "


@dataclass
class NLQResult:
    question: str
    code: str
    result: Any
    attempts: int
    examples_used: list = field(default_factory=list)


class NLQGenerationError(Exception):
    def __init__(self, message: str, last_code: str = "", last_error: str = "") -> None:
        super().__init__(message)
        self.last_code = last_code
        self.last_error = last_error


def _question_code_block(record: dict) -> str:
    return f"\nQuestion: {record['question']}\n```python\n{record['code']}\n```\n"


def build_prompt(
    question: str, schema_text: str, examples: list, history: list | None = None
) -> str:
    parts = [_SYSTEM_INSTRUCTIONS, "\n# Schema\n", schema_text]
    if examples:
        parts.append("\n# Example question/code pairs from this domain\n")
        parts.append(_EXAMPLES_NOTE + "\n")
        parts.extend(_question_code_block(example) for example in examples)
    if history:
        parts.append("\n# Prior turns in this conversation\n")
        parts.append(_HISTORY_NOTE + "\n")
        parts.extend(_question_code_block(turn) for turn in history)
    parts.append(f"\n# Your question\n\n{question}\n\n# Your code\n")
    return "".join(parts)


def build_retry_prompt(original_prompt: str, previous_code: str, error: str) -> str:
    return (
        f"{original_prompt}\n# Your previous attempt\n```python\n{previous_code}"
        f"\n```\n\n# That attempt failed\n{error}"
        "\n\nWrite a corrected version. Output only the corrected code.\n"
    )


def _extract_code(text: str) -> str:
    match = _CODE_FENCE_RE.search(text)
    if match is not None:
        return match.group(1).strip()
    return text.strip()


def answer_question(
    model: Any,
    question: str,
    generate_fn: Callable[[str], str],
    corpus: dict | None = None,
    base_dir: str | None = None,
    k_examples: int = 6,
    suites: list | None = None,
    retrieval_method: str = "lexical",
    embedding_model: str = "all-MiniLM-L6-v2",
    max_retries: int = 2,
    timeout_seconds: float | None = None,
    db_path: str | None = None,
    rebuild_model_fn: Callable | None = None,
    graphs: dict | None = None,
    rebuild_graphs_fn: Callable | None = None,
    history: list | None = None,
    retrieval_question: str | None = None,
    schema_fn: Callable | None = None,
    prompt_fn: Callable | None = None,
) -> NLQResult:
    """Answer a question in English about the model's data with query code written by a language model.

    `generate_fn` takes the prompt text and returns the code (a call to a language model, or any
    function; a fenced ```python block in its reply is taken out). The code is checked and run
    in a sandbox and must assign its answer to `result`; a refused or failing attempt is shown
    to `generate_fn` again with the reason, `max_retries` more times at most, after which
    `NLQGenerationError` is raised. `timeout_seconds` limits each run; with `db_path` and
    `rebuild_model_fn` the code runs in a confined child process over the database file instead.
    `corpus` adds few-shot examples, `graphs` offers named `Graph`s, `history` earlier turns.
    Returns an `NLQResult` with `result`, `code` and `attempts`.

    Example, with a scripted stand-in for the language model:

    >>> import tolvin_duckdb as td
    >>> from tolvin_duckdb.nlq import answer_question
    >>> model = td.Model("staff")
    LOADED MARLO FROM: ...
    >>> Person = model.Concept("Person", identify_by={"id": td.Integer})
    >>> Person.age = model.Property(f"{Person} has {td.Integer:age}")
    >>> _ = model.define(Person.new(id=1, age=36), Person.new(id=2, age=45))
    >>> def generate(prompt):
    ...     return "result = select(Person.id).where(Person.age > 40).to_dict()"
    >>> answer_question(model, "Who is over 40?", generate).result
    [{'id': 2}]
    """
    schema_text = (schema_fn or serialize_model_schema)(model, graphs=graphs)
    if corpus:
        examples = select_few_shot_examples(
            corpus,
            base_dir,
            question=retrieval_question if retrieval_question is not None else question,
            k=k_examples,
            suites=suites,
            method=retrieval_method,
            embedding_model=embedding_model,
            known_concepts=model._concepts.keys(),
        )
    else:
        examples = []
    first_prompt = (prompt_fn or build_prompt)(question, schema_text, examples, history=history)
    isolated = db_path is not None and rebuild_model_fn is not None
    timeout_kw = {"timeout_seconds": timeout_seconds} if timeout_seconds is not None else {}

    code = ""
    last_error = ""
    for attempt in range(max_retries + 1):
        request = first_prompt if attempt == 0 else build_retry_prompt(first_prompt, code, last_error)
        try:
            code = _extract_code(generate_fn(request))
            if isolated:
                extra = dict(timeout_kw)
                if rebuild_graphs_fn is not None:
                    extra["rebuild_graphs_fn"] = rebuild_graphs_fn
                value = execute_tolvin_code_isolated(db_path, rebuild_model_fn, code, **extra)
            else:
                value = execute_tolvin_code(model, code, graphs=graphs, **timeout_kw)
        except SandboxViolation as exc:
            last_error = _REJECTED_PREFIX + str(exc)
            continue
        except Exception as exc:
            last_error = translate_error(exc, model)
            continue
        return NLQResult(
            question=question,
            code=code,
            result=value,
            attempts=attempt + 1,
            examples_used=examples,
        )
    raise NLQGenerationError(
        f"Could not produce a valid, executable query for {max_retries + 1} attempt(s). "
        f"Last error: {last_error}",
        last_code=code,
        last_error=last_error,
    )
