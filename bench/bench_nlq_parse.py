"""How long the agent takes to find the command in a reply of many empty lines and no command.

A language model's reply is outside input; the command search must stay linear in its length.
Prints seconds per parse (time.perf_counter, best of three) for each size.

Run: PYTHONPATH=. python bench/bench_nlq_parse.py [sizes...]
"""
from __future__ import annotations

import sys
import time

from tolvin_duckdb.nlq.agent import _parse


def best_seconds(reply: str, repeats: int = 3) -> float:
    best = float("inf")
    for _ in range(repeats):
        started = time.perf_counter()
        _parse(reply)
        best = min(best, time.perf_counter() - started)
    return best


def main(sizes: list[int]) -> None:
    for size in sizes:
        print(f"{size:>9} empty lines: {best_seconds(chr(10) * size + 'x'):.4f} s")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [10000, 40000, 160000])
