"""How long the question layer takes over long outside text that its patterns must scan.

The language model's reply and the error texts shown to it (which quote data values) come
from outside; scanning them must stay linear in their length. Prints seconds (time.perf_counter,
best of three) for each size:
  1. the agent's command search on a reply of many empty lines and no command;
  2. the error translation of a text that repeats the dynamic-query prefix with no JSON end.

Run: PYTHONPATH=. python bench/bench_nlq_outside_text.py [sizes...]
"""
from __future__ import annotations

import sys
import time
from typing import Callable

from tolvin_duckdb.nlq.agent import _parse
from tolvin_duckdb.nlq.error_translation import translate_error


def best_seconds(run: Callable[[], object], repeats: int = 3) -> float:
    best = float("inf")
    for _ in range(repeats):
        started = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - started)
    return best


def main(sizes: list[int]) -> None:
    for size in sizes:
        reply = "\n" * size + "x"
        error = ValueError("Failed to bind dynamic query: {" * (size // 8))
        print(
            f"{size:>9}: command search {best_seconds(lambda: _parse(reply)):.4f} s, "
            f"error translation ({len(str(error))} characters) "
            f"{best_seconds(lambda: translate_error(error)):.4f} s"
        )


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [10000, 40000, 160000])
