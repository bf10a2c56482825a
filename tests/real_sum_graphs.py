"""Weighted graphs whose real-valued sums (mass(0) = 1, mass(b) = sum of mass(a) * w) test how the fixpoint treats
small moves, with their exact sums in plain Python."""
from __future__ import annotations


# The chain's length in late_small_contributions: its end, whose exact mass is 1 + CHAIN_END * SMALL_MOVE.
CHAIN_END, SMALL_MOVE = 30, 9e-07


def late_small_contributions() -> tuple[dict, int]:
    """A chain 0 -> 1 -> ... -> 30 (weight 1), and a delay line of 15 nodes from 0 whose end gives every chain node
    another 9e-07, long after the chain reached the first 15 of them: each such move is below the real tolerance.
    A longer walk of 50 nodes from 0 keeps the rounds going past where those moves have spread (15 + 30 rounds), so
    a fixpoint that keeps them ends exact, the chain's end at 1 + 30 * 9e-07; one that drops them ends 15 * 9e-07
    short."""
    chain, delay, walk, small = CHAIN_END, 15, 50, SMALL_MOVE
    edges = {(k, k + 1): 1.0 for k in range(chain)}
    nodes = chain + 1
    for length in (delay, walk):
        line = [0, *range(nodes, nodes + length)]
        edges.update({(a, b): 1.0 for a, b in zip(line, line[1:])})
        nodes += length
        if length == delay:
            edges.update({(line[-1], k): small for k in range(1, chain + 1)})
    return edges, nodes


def sum_to_fixpoint(edges: dict) -> dict[int, float]:
    """mass(0) = 1, mass(b) = sum of mass(a) * w, summed again until no value changes at all (an acyclic graph)."""
    mass: dict[int, float] = {}
    while True:
        derived = {0: 1.0}
        for (a, b), w in edges.items():
            if a in mass:
                derived[b] = derived.get(b, 0.0) + mass[a] * w
        if derived == mass:
            return mass
        mass = derived
