"""The one-shot question pipeline on a shell command line: ``python -m tolvin_duckdb.nlq ask``.

The answer goes to standard output (JSON or a text table), diagnostics to standard error;
the exit status tells the outcome: 0 answered, 1 no attempt produced runnable code, 2 usage
errors and specifications that cannot be resolved.
"""
from __future__ import annotations

import argparse
import importlib
import json
import sys
from typing import Any

from tolvin_duckdb.nlq.corpus import load_corpus
from tolvin_duckdb.nlq.pipeline import NLQGenerationError, answer_question


def build_arg_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m tolvin_duckdb.nlq",
        description="Answer a natural-language question against a marlo Model.",
    )
    commands = parser.add_subparsers(dest="command", required=True)
    ask = commands.add_parser("ask", help="Answer a natural-language question.")
    ask.add_argument("question", help="The natural-language question to answer.")
    ask.add_argument(
        "--model", metavar="MODULE:ATTR", required=True,
        help="module:attribute resolving to your marlo Model instance.",
    )
    ask.add_argument(
        "--generate-fn", metavar="MODULE:ATTR", default=None,
        help="module:attribute resolving to a custom str->str generate_fn. Defaults to the "
        "built-in Anthropic adapter (reads ANTHROPIC_API_KEY from the environment) if omitted.",
    )
    ask.add_argument(
        "--llm-model", default="claude-sonnet-5",
        help="Model name for the built-in Anthropic adapter (ignored if --generate-fn is given). "
        "Default: claude-sonnet-5.",
    )
    ask.add_argument(
        "--corpus", metavar="PATH", default=None,
        help="Path to a few-shot corpus JSON file, e.g. test/benchmarking/nlq_corpus.json.",
    )
    ask.add_argument(
        "--corpus-base-dir", metavar="PATH", default=None,
        help="Directory each corpus entry's source path is relative to (required if --corpus "
        "is given -- never guessed, since a wrong guess would silently ground the prompt in "
        "the wrong files).",
    )
    ask.add_argument(
        "--suites", metavar="A,B,C", default=None,
        help="Comma-separated corpus suites to restrict examples to, e.g. tpch,ldbc.",
    )
    ask.add_argument(
        "--k-examples", type=int, default=6,
        help="Number of few-shot examples to include. Default: 6.",
    )
    ask.add_argument("--retrieval-method", choices=["lexical", "embeddings"], default="lexical")
    ask.add_argument(
        "--embedding-model", default="all-MiniLM-L6-v2",
        help="Only used with --retrieval-method embeddings.",
    )
    ask.add_argument(
        "--max-retries", type=int, default=2,
        help="Corrective retries after a failed attempt. Default: 2.",
    )
    ask.add_argument(
        "--timeout-seconds", type=float, default=None,
        help="Execution timeout. Default: 30s in either mode (in-process is a best-effort "
        "signal-based alarm; --db-path mode is a hard subprocess kill).",
    )
    ask.add_argument(
        "--db-path", metavar="PATH", default=None,
        help="Enable subprocess-isolated execution (see the user guide's own section on this): "
        "path to the Model's on-disk database file. Requires --rebuild-model-fn too.",
    )
    ask.add_argument(
        "--rebuild-model-fn", metavar="MODULE:ATTR", default=None,
        help="module:attribute resolving to a rebuild_model_fn (a plain module-level function: "
        "connection -> Model). Required together with --db-path.",
    )
    ask.add_argument(
        "--graphs", metavar="MODULE:ATTR", default=None,
        help="module:attribute resolving to an already-built {name: Graph} dict to make "
        "available to generated code.",
    )
    ask.add_argument(
        "--rebuild-graphs-fn", metavar="MODULE:ATTR", default=None,
        help="module:attribute resolving to a rebuild_graphs_fn (Model -> {name: Graph}), used "
        "instead of --graphs when --db-path is also given (a Graph built in this process can't "
        "be reused inside the isolated child process).",
    )
    ask.add_argument(
        "--format", choices=["json", "table"], default="json",
        help="Output format for the result. Default: json.",
    )
    ask.add_argument(
        "--show-code", action="store_true",
        help="Also print the generated Tolvin code (to stderr) before the result.",
    )
    return parser


def _resolve(spec: str) -> Any:
    if ":" not in spec:
        raise ValueError(f"expected 'module:attribute', got {spec!r}")
    module_path, attribute = spec.rsplit(":", 1)
    # Model modules usually sit in the directory the command is run from.
    if "" not in sys.path and "." not in sys.path:
        sys.path.insert(0, "")
    try:
        module = importlib.import_module(module_path)
    except ImportError as exc:
        raise ValueError(f"could not import module {module_path!r}: {exc}") from exc
    try:
        return getattr(module, attribute)
    except AttributeError as exc:
        raise ValueError(f"module {module_path!r} has no attribute {attribute!r}") from exc


# Control characters other than line breaks and tabs, as escapes: the generated code and the
# values it computes come from outside, and a terminal would obey the sequences they hold.
_CONTROL_CHARACTERS = {
    code: f"\\x{code:02x}" for code in (*range(0x20), *range(0x7F, 0xA0)) if chr(code) not in "\n\t"
}


def _shown(value: Any) -> str:
    return str(value).translate(_CONTROL_CHARACTERS)


def _json_value(value: Any) -> Any:
    """What JSON cannot hold as it is: a numpy number as the number, anything else (a date, a
    decimal) as its text."""
    import numpy as np

    if isinstance(value, (np.integer, np.floating, np.bool_)):
        return value.item()
    return str(value)


def _no_rows(rows: Any) -> bool:
    # Emptiness, not falsehood: an answer of 0 or False is a value to show, and a frame has no truth.
    if rows is None:
        return True
    if isinstance(rows, (list, tuple, dict)):
        return len(rows) == 0
    return bool(getattr(rows, "empty", False))


def _print_table(rows: Any) -> None:
    if _no_rows(rows):
        print("(no rows)")
        return
    if isinstance(rows, dict):
        rows = [rows]
    if not isinstance(rows, list) or not all(isinstance(row, dict) for row in rows):
        # Not a list of row mappings (a single value, a frame): its own text form serves.
        print(_shown(rows))
        return
    columns = list(rows[0].keys())
    widths = {
        column: max([len(_shown(column))] + [len(_shown(row.get(column, ""))) for row in rows])
        for column in columns
    }
    print("  ".join(_shown(column).ljust(widths[column]) for column in columns))
    print("  ".join("-" * widths[column] for column in columns))
    for row in rows:
        print("  ".join(_shown(row.get(column, "")).ljust(widths[column]) for column in columns))


def _error(text: str) -> None:
    print(_shown(text), file=sys.stderr)


def main(argv: list | None = None) -> int:
    args = build_arg_parser().parse_args(argv)
    try:
        model = _resolve(args.model)
    except ValueError as exc:
        _error(f"error: could not resolve --model {args.model!r}: {exc}")
        return 2

    if args.generate_fn:
        try:
            generate_fn = _resolve(args.generate_fn)
        except ValueError as exc:
            _error(f"error: could not resolve --generate-fn {args.generate_fn!r}: {exc}")
            return 2
    else:
        try:
            from tolvin_duckdb.nlq.llm import anthropic_generate_fn

            generate_fn = anthropic_generate_fn(model=args.llm_model)
        except ImportError as exc:
            _error(f"error: {exc}")
            return 2

    corpus = None
    if args.corpus:
        if not args.corpus_base_dir:
            _error("error: --corpus-base-dir is required when --corpus is given")
            return 2
        corpus = load_corpus(args.corpus)
    suites = args.suites.split(",") if args.suites else None

    resolved = {}
    for option in ("rebuild_model_fn", "graphs", "rebuild_graphs_fn"):
        spec = getattr(args, option)
        try:
            resolved[option] = _resolve(spec) if spec else None
        except ValueError as exc:
            _error(f"error: {exc}")
            return 2
    if args.db_path and resolved["rebuild_model_fn"] is None:
        _error("error: --rebuild-model-fn is required when --db-path is given")
        return 2

    try:
        outcome = answer_question(
            model,
            args.question,
            generate_fn,
            corpus=corpus,
            base_dir=args.corpus_base_dir,
            k_examples=args.k_examples,
            suites=suites,
            retrieval_method=args.retrieval_method,
            embedding_model=args.embedding_model,
            max_retries=args.max_retries,
            timeout_seconds=args.timeout_seconds,
            db_path=args.db_path,
            rebuild_model_fn=resolved["rebuild_model_fn"],
            graphs=resolved["graphs"],
            rebuild_graphs_fn=resolved["rebuild_graphs_fn"],
        )
    except NLQGenerationError as exc:
        _error(f"error: {exc}")
        if exc.last_code:
            _error("--- last generated code ---")
            _error(exc.last_code)
        return 1

    if args.show_code:
        _error(f"# attempts: {outcome.attempts}")
        _error(outcome.code)
    if args.format == "table":
        _print_table(outcome.result)
    else:
        print(json.dumps(outcome.result, indent=2, default=_json_value))
    return 0
