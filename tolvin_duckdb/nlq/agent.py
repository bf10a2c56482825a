"""The agentic question road: the language model looks things up, one command per turn.

The model starts from the concept names only and may read the schema, skill documents, one
concept's properties and real sample rows, and try code, before it answers. The loop, not
the model, bounds the number of turns. Code runs through the same validator and sandbox as
the one-shot pipeline, with no added trust.
"""
from __future__ import annotations

import difflib
import os
import re
from dataclasses import dataclass, field
from typing import Any, Callable

from tolvin_duckdb.loader_helpers import quote_identifier
from tolvin_duckdb.locked_fetch import statement_lock_of
from tolvin_duckdb.nlq.error_translation import translate_error
from tolvin_duckdb.nlq.sandbox import execute_tolvin_code
from tolvin_duckdb.nlq.schema import serialize_model_schema

__all__ = ["AgentSession", "AgentResult", "AgentError", "answer_question_agentic"]

_PROTOCOL = (
    "You answer questions by issuing one command per turn and reading the result.\n"
    "\n"
    "Commands:\n"
    "  SCHEMA                    the full schema, every concept and property\n"
    "  SKILLS                    list the reference documents available\n"
    "  READ <skill-name>         read one, e.g. READ marlo-tolvin-querying\n"
    "  DESCRIBE <Concept>        the real properties of one concept in this model\n"
    "  SAMPLE <Concept> [n]      a few real rows, to see actual values\n"
    "  TRY <code>                run candidate Tolvin and see rows or the error\n"
    "  ANSWER <code>             finish: this code is the answer\n"
    "\n"
    "Write the command on its own line, first thing, with nothing before it. Code for\n"
    "TRY and ANSWER follows on the lines after the command word.\n"
    "\n"
    "Look things up rather than guessing. A property you have not seen in DESCRIBE\n"
    "output probably does not exist. When you are confident, ANSWER.\n"
)

# White space before the command word, empty lines included: matched from the command's own
# line (white space but the line feed), which finds the same command as letting it span the
# empty lines before it, but in time linear in the reply instead of quadratic.
_DIRECTIVE_RE = re.compile(
    r"^[^\S\n]*(SCHEMA|SKILLS|READ|DESCRIBE|SAMPLE|TRY|ANSWER)\b[ \t]*(.*)$", re.MULTILINE
)
_FENCE_RE = re.compile(r"```(?:python)?\s*\n(.*?)```", re.DOTALL)
_PREFERRED_SKILL = "marlo-tolvin-querying"

_NO_SKILLS_DIR = "(no skills directory available on this installation)"
_SEPARATOR = "\n\n---\n\n"
_NO_COMMAND = (
    "No command found. Reply with one of SCHEMA, SKILLS, READ, DESCRIBE, SAMPLE, TRY or "
    "ANSWER on its own line."
)


def find_skills_dir(start: str | None = None) -> str | None:
    configured = os.environ.get("MARLO_SKILLS_DIR")
    if configured and os.path.isdir(configured):
        return configured
    here = os.path.dirname(os.path.abspath(start or __file__))
    for _ in range(6):
        candidate = os.path.join(here, "skills")
        if os.path.isdir(candidate):
            return candidate
        parent = os.path.dirname(here)
        if parent == here:
            return None
        here = parent
    return None


# Every character that ends a line, written as its escape: a sampled value stays on its row's
# line, so data cannot add lines (a turn of its own, say) to what the language model reads.
_LINE_BREAKS = {ord(c): repr(c)[1:-1] for c in "\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029"}


def _one_line(text: str) -> str:
    return text.translate(_LINE_BREAKS)


def _concept_index(model: Any) -> Any:
    return getattr(model, "concept_index", None) or {}


class AgentSession:
    def __init__(self, model: Any, graphs: Any = None, skills_dir: str | None = None) -> None:
        self.model = model
        self.graphs = graphs
        self.skills_dir = find_skills_dir() if skills_dir is None else skills_dir
        self._schema_text: str | None = None
        self._skills: dict[str, str] = {}

    def schema_text(self) -> str:
        if self._schema_text is None:
            self._schema_text = serialize_model_schema(self.model, graphs=self.graphs)
        return self._schema_text

    def refresh(self) -> None:
        self._schema_text = None

    def concept_digest(self) -> str:
        names = sorted(_concept_index(self.model))
        return "Concepts in this model (use DESCRIBE for one's properties):\n" + ", ".join(names)

    def list_skills(self) -> list[str]:
        if not self.skills_dir:
            return []
        return sorted(
            entry
            for entry in os.listdir(self.skills_dir)
            if os.path.isfile(os.path.join(self.skills_dir, entry, "SKILL.md"))
        )

    def read_skill(self, name: str) -> str:
        if not self.skills_dir:
            return _NO_SKILLS_DIR
        if name in self._skills:
            return self._skills[name]
        available = self.list_skills()
        match = next(
            (s for s in available if s == name or s == "marlo-" + name or name in s), None
        )
        if match is None:
            return f"no such skill {name!r}. Available: {', '.join(available)}"
        with open(os.path.join(self.skills_dir, match, "SKILL.md"), encoding="utf-8") as handle:
            document = handle.read()
        self._skills[match] = document
        return document

    def describe_concept(self, name: str) -> str:
        index = _concept_index(self.model)
        if name not in index:
            names = list(index)
            found = [n for n in names if n.lower() == name.lower()]
            if not found:
                found = difflib.get_close_matches(name, names, n=1, cutoff=0.6)
            if not found:
                return f"no concept named {name!r}. This model has: {', '.join(sorted(names))}"
            name = found[0]
        concept = index[name]
        lines = [f"Concept {name}"]
        for prop_name, prop in (getattr(concept, "properties", None) or {}).items():
            line = f"    {name}.{prop_name}"
            if getattr(prop, "is_concept_to_concept", False):
                line += f" -> {prop.target}   (relationship)"
            lines.append(line)
        return "\n".join(lines)

    def sample_rows(self, name: str, limit: int = 3) -> str:
        index = _concept_index(self.model)
        if name not in index:
            return f"no concept named {name!r}"
        table = getattr(index[name], "table_name", None) or name.lower()
        count = min(max(int(limit), 1), 10)
        con = self.model.con
        try:
            with statement_lock_of(con):
                cursor = con.execute(f"SELECT * FROM {quote_identifier(table)} LIMIT {count}")
                columns = [column[0] for column in cursor.description]
                rows = cursor.fetchall()
        except Exception as exc:
            detail = str(exc).split("\n", 1)[0][:160]
            return f"could not read {table}: {detail}"
        if not rows:
            return f"{table} is empty"
        lines = [" | ".join(columns)]
        for row in rows:
            lines.append(" | ".join("NULL" if v is None else _one_line(str(v))[:28] for v in row))
        return "\n".join(lines)

    def run(self, code: str, timeout_seconds: int | None = None) -> Any:
        if timeout_seconds is not None:
            return execute_tolvin_code(
                self.model, code, graphs=self.graphs, timeout_seconds=timeout_seconds
            )
        return execute_tolvin_code(self.model, code, graphs=self.graphs)


def _row_count(value: Any) -> int:
    """The rows a run returned: a list's or a frame's length (an empty frame is no row), else one value."""
    import pandas as pd

    if isinstance(value, (list, pd.DataFrame)):
        return len(value)
    return 1


@dataclass
class AgentResult:
    question: str
    code: str
    result: Any
    steps: int
    trace: list = field(default_factory=list)
    skills_read: list = field(default_factory=list)


class AgentError(Exception):
    def __init__(
        self, message: str, last_code: str = "", last_error: str = "", steps: int = 0
    ) -> None:
        super().__init__(message)
        self.last_code = last_code
        self.last_error = last_error
        self.steps = steps


def _parse(text: str) -> tuple[str | None, str, str]:
    match = _DIRECTIVE_RE.search(text)
    if match is None:
        return None, "", ""
    command, argument = match.group(1), match.group(2).strip()
    body = text[match.end():]
    fenced = _FENCE_RE.search(body)
    if fenced is not None:
        body = fenced.group(1)
    return command, argument, body.strip()


def _repeat_nudge(key: str, observation: str, repeats: int) -> str:
    nudge = f"You already ran `{key}`. It said:\n\n{observation}\n\nIssue a *different* command."
    if repeats >= 2:
        nudge += (
            " You have enough to answer: write ANSWER followed by Tolvin that binds `result` "
            "and ends in .to_dict()."
        )
    return nudge


def _lookup(session: AgentSession, command: str, argument: str, limit: int, skills_read: list) -> str:
    if command == "SCHEMA":
        return session.schema_text()
    if command == "SKILLS":
        return ", ".join(session.list_skills()) or "(none available here)"
    if command == "READ":
        if argument and argument in _concept_index(session.model):
            return (
                f"{argument} is a concept, not a skill -- describing it:\n\n"
                + session.describe_concept(argument)
            )
        if argument and session.skills_dir:
            skills_read.append(argument)
        return session.read_skill(argument)[:limit]
    if command == "DESCRIBE":
        return session.describe_concept(argument)
    words = argument.split()
    name = words[0] if words else ""
    count = int(words[1]) if len(words) > 1 and words[1].isdecimal() else 3
    return session.sample_rows(name, count)


def answer_question_agentic(
    question: str,
    generate_fn: Callable[[str], str],
    session: AgentSession,
    max_steps: int = 8,
    observation_limit: int = 4000,
    seed_skill: str | None = _PREFERRED_SKILL,
) -> AgentResult:
    transcript = [_PROTOCOL, session.concept_digest(), f"Question: {question}"]
    if seed_skill:
        transcript.insert(1, f"Reference available: READ {seed_skill}")
    seen: dict[str, str] = {}
    repeats = 0
    trace: list = []
    skills_read: list = [seed_skill] if seed_skill and session.skills_dir else []
    last_code = ""
    last_error = ""

    for step in range(max_steps):
        reply = generate_fn(_SEPARATOR.join(transcript))
        command, argument, body = _parse(reply)
        if command is None:
            trace.append({"step": step, "command": None, "observation": _NO_COMMAND})
            transcript.append(f"{reply.strip()[:400]}\n\n{_NO_COMMAND}")
            continue
        key = f"{command} {argument}".strip()
        if command not in ("TRY", "ANSWER"):
            if key in seen:
                repeats += 1
                trace.append({"step": step, "command": key, "observation": "(repeat)"})
                transcript.append(_repeat_nudge(key, seen[key], repeats))
                continue
            observation = _lookup(session, command, argument, observation_limit, skills_read)
            observation = observation[:observation_limit]
            seen[key] = observation
            trace.append({"step": step, "command": key, "observation": observation})
            transcript.append(f"{key}\n\n{observation}")
            continue

        code = body or argument
        if not code.strip():
            observation = (
                f"{command} needs the Tolvin on the lines after it. Write the command, then "
                "the code, ending in `result = <query>.to_dict()`."
            )
            trace.append({"step": step, "command": command, "observation": observation})
            transcript.append(f"{command}\n\n{observation}")
            continue
        last_code = code
        try:
            value = session.run(code)
        except Exception as exc:
            last_error = translate_error(exc, session.model)
            observation = f"That failed: {last_error}"
            trace.append({"step": step, "command": command, "code": code, "observation": observation})
            transcript.append(f"{command}\n{code}\n\n{observation}")
            continue
        rows = _row_count(value)
        trace.append({"step": step, "command": command, "code": code, "observation": f"{rows} row(s)"})
        if command == "ANSWER":
            return AgentResult(
                question=question,
                code=code,
                result=value,
                steps=step + 1,
                trace=trace,
                skills_read=skills_read,
            )
        transcript.append(
            f"TRY\n{code}\n\nThat ran and returned {rows} row(s). Re-issue it as ANSWER if it "
            "answers the question."
        )

    raise AgentError(
        f"no answer after {max_steps} steps",
        last_code=last_code,
        last_error=last_error,
        steps=max_steps,
    )
