# The path classes under the standard library, bound from the path module on
# first use: importing that module eagerly would tie every std import to it.
import sys as _sys

__all__ = [
    "PathPattern",
    "PathTraversal",
    "PathTraversalNodeAt",
    "PathTraversalNodeIndex",
    "PathTraversalNodes",
    "RepeatPattern",
]

_MISSING = object()


def _path_classes():
    # Importing a submodule binds it as an attribute of its parent package, which
    # would replace the package root's `path` function by the module.
    root = _sys.modules.get("tolvin_duckdb")
    before = root.__dict__.get("path", _MISSING) if root is not None else _MISSING
    from tolvin_duckdb.path import (
        PathPattern,
        PathTraversal,
        PathTraversalNodeAt,
        PathTraversalNodeIndex,
        PathTraversalNodes,
        RepeatPattern,
    )

    if before is not _MISSING and root.__dict__.get("path") is not before:
        root.path = before
    return {
        "PathPattern": PathPattern,
        "PathTraversal": PathTraversal,
        "PathTraversalNodeAt": PathTraversalNodeAt,
        "PathTraversalNodeIndex": PathTraversalNodeIndex,
        "PathTraversalNodes": PathTraversalNodes,
        "RepeatPattern": RepeatPattern,
    }


def __getattr__(name):
    if name in __all__:
        value = _path_classes()[name]
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))
