"""Questions in English about a model's data, answered by generated, sandboxed query code."""
from tolvin_duckdb.nlq.corpus import load_corpus, select_few_shot_examples
from tolvin_duckdb.nlq.pipeline import (
    NLQGenerationError,
    NLQResult,
    answer_question,
    build_prompt,
)
from tolvin_duckdb.nlq.sandbox import (
    SandboxExecutionError,
    SandboxViolation,
    execute_tolvin_code,
    execute_tolvin_code_isolated,
    validate_generated_code,
)
from tolvin_duckdb.nlq.schema import serialize_model_schema

__all__ = [
    "answer_question",
    "NLQResult",
    "NLQGenerationError",
    "build_prompt",
    "load_corpus",
    "select_few_shot_examples",
    "serialize_model_schema",
    "validate_generated_code",
    "execute_tolvin_code",
    "execute_tolvin_code_isolated",
    "SandboxViolation",
    "SandboxExecutionError",
]
