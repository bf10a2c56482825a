# The path classes under the standard library. Loading this module loads the path
# module, which binds it as the package's `path` attribute; the package binds its
# `path` function after every import, so the function wins.
from tolvin_duckdb.path import (
    PathPattern,
    PathTraversal,
    PathTraversalNodeAt,
    PathTraversalNodeIndex,
    PathTraversalNodes,
    RepeatPattern,
)

__all__ = [
    "PathPattern",
    "PathTraversal",
    "PathTraversalNodeAt",
    "PathTraversalNodeIndex",
    "PathTraversalNodes",
    "RepeatPattern",
]
