"""Import cycles among the package's own modules, with string-named lookups counted as imports.

A module reaches another either by an import statement (at the top or inside a
function) or by naming it in a string that some lookup turns into a module
(`optional_module("tolvin_duckdb.x")`, `importlib.import_module(...)`, a module
name kept in a constant). Both kinds are edges here, except a name that is only
compared with another text (a test of a caller's module name in `==` or
`startswith`), which loads nothing; the script prints the
largest strongly connected component with and without the string edges, and
for imports run while a module loads (outside function bodies) alone; then the
number of calls to the optional-module helpers and the number of string
literals naming package modules.

    python scripts/import_cycles.py            # figures
    python scripts/import_cycles.py --members  # and the largest cycle's modules
"""
from __future__ import annotations

import argparse
import ast
import sys
from pathlib import Path

PACKAGE = "tolvin_duckdb"
LOOKUP_CALLS = {"optional_module", "optional_attr", "_optional_module", "_optional_attr"}
DYNAMIC_MARKERS = ("import_module", "optional_module", "optional_attr", "find_spec", "__import__")
# Calls that take a module name relative to the caller's own package.
RELATIVE_LOOKUPS = LOOKUP_CALLS | {"import_module", "_service"}


def module_names(root: Path) -> dict[str, Path]:
    found: dict[str, Path] = {}
    for path in sorted((root / PACKAGE).rglob("*.py")):
        parts = list(path.relative_to(root).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts = parts[:-1]
        found[".".join(parts)] = path
    return found


def _package_of(name: str, path: Path) -> str:
    return name if path.name == "__init__.py" else name.rpartition(".")[0]


def _resolve_from(node: ast.ImportFrom, name: str, path: Path) -> str:
    if not node.level:
        return node.module or ""
    base = _package_of(name, path).split(".")
    if node.level > 1:
        base = base[: len(base) - node.level + 1]
    return ".".join(base + ([node.module] if node.module else []))


def _called_name(call: ast.Call) -> str:
    func = call.func
    return func.attr if isinstance(func, ast.Attribute) else getattr(func, "id", "")


def _relative_name_positions(tree: ast.AST) -> set[int]:
    # A short module name counts where a lookup call takes it (`_service("predictive_nn", ...)`,
    # `PACKAGE + ".sub"` inside one) or where a loop over literal names feeds one.
    positions: set[int] = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Call) and _called_name(node) in RELATIVE_LOOKUPS:
            for arg in node.args:
                positions.update(id(part) for part in ast.walk(arg) if isinstance(part, ast.Constant))
        elif isinstance(node, ast.For) and isinstance(node.iter, (ast.Tuple, ast.List)):
            positions.update(id(part) for part in node.iter.elts)
    return positions


def _name_test_positions(tree: ast.AST) -> set[int]:
    # Literals only compared with a text (`module == "pkg.x"`, `module.startswith("pkg.x")`)
    # name a module without loading it.
    positions: set[int] = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Compare) and all(isinstance(op, (ast.Eq, ast.NotEq)) for op in node.ops):
            operands = [node.left, *node.comparators]
        elif isinstance(node, ast.Call) and _called_name(node) in ("startswith", "endswith"):
            operands = list(node.args)
        else:
            continue
        for operand in operands:
            positions.update(id(part) for part in ast.walk(operand) if isinstance(part, ast.Constant))
    return positions


def _load_time_nodes(tree: ast.AST) -> set[int]:
    # Everything that runs while the module loads: its body and class bodies, not function bodies.
    found: set[int] = set()
    pending = list(ast.iter_child_nodes(tree))
    while pending:
        node = pending.pop()
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
            continue
        found.add(id(node))
        pending.extend(ast.iter_child_nodes(node))
    return found


def _import_targets(node: ast.AST, name: str, path: Path, modules: dict[str, Path]) -> set[str]:
    targets: set[str] = set()
    if isinstance(node, ast.Import):
        targets.update(alias.name for alias in node.names if alias.name in modules)
    elif isinstance(node, ast.ImportFrom):
        target = _resolve_from(node, name, path)
        children = {f"{target}.{alias.name}" for alias in node.names} & modules.keys()
        targets |= children
        # `from package import submodule` needs the submodule; the package only for other names.
        if target in modules and len(children) < len(node.names):
            targets.add(target)
    # A module's own packages are loaded before it whatever it imports: no edge of its own.
    parts = name.split(".")
    return targets - {".".join(parts[:depth]) for depth in range(1, len(parts))}


def load_time_edges(name: str, path: Path, modules: dict[str, Path]) -> set[str]:
    """The package modules `name` imports while it loads."""
    tree = ast.parse(path.read_text())
    at_load = _load_time_nodes(tree)
    edges: set[str] = set()
    for node in ast.walk(tree):
        if id(node) in at_load:
            edges |= _import_targets(node, name, path, modules)
    edges.discard(name)
    return edges


def edges_of(
    name: str, path: Path, modules: dict[str, Path]
) -> tuple[set[str], set[str], int, int, int]:
    """(plain import targets, string-named targets, lookup calls, module-naming literals,
    those of the literals that only a name test compares)."""
    source = path.read_text()
    tree = ast.parse(source)
    plain: set[str] = set()
    named: set[str] = set()
    calls = 0
    literals = 0
    name_tests = 0
    compared = _name_test_positions(tree)
    dynamic = any(marker in source for marker in DYNAMIC_MARKERS)
    package = _package_of(name, path)
    relative_ok = _relative_name_positions(tree) if dynamic else set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            plain |= _import_targets(node, name, path, modules)
        elif isinstance(node, ast.Call):
            if _called_name(node) in LOOKUP_CALLS:
                calls += 1
        elif isinstance(node, ast.Constant) and isinstance(node.value, str):
            text = node.value
            target = None
            if text in modules and text != PACKAGE:
                target = text
            elif id(node) in relative_ok and text.startswith(".") and package + text in modules:
                target = package + text
            elif id(node) in relative_ok and text.isidentifier() and f"{package}.{text}" in modules:
                target = f"{package}.{text}"
            if target is not None:
                literals += 1
                if id(node) in compared:
                    name_tests += 1
                else:
                    named.add(target)
    plain.discard(name)
    named.discard(name)
    return plain, named, calls, literals, name_tests


def strongly_connected(graph: dict[str, set[str]]) -> list[list[str]]:
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    on_stack: set[str] = set()
    stack: list[str] = []
    out: list[list[str]] = []
    counter = 0
    for start in graph:
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                out.append(sorted(component))
    return out


def largest(graph: dict[str, set[str]]) -> list[str]:
    return max(strongly_connected(graph), key=len)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=str(Path(__file__).resolve().parent.parent))
    parser.add_argument("--members", action="store_true", help="list the largest cycle's modules")
    args = parser.parse_args()
    modules = module_names(Path(args.root))
    plain_graph: dict[str, set[str]] = {}
    load_graph = {name: load_time_edges(name, path, modules) for name, path in modules.items()}
    full_graph: dict[str, set[str]] = {}
    calls = literals = name_tests = 0
    lookup_files = 0
    for name, path in modules.items():
        plain, named, file_calls, file_literals, file_name_tests = edges_of(name, path, modules)
        plain_graph[name] = plain
        full_graph[name] = plain | named
        calls += file_calls
        literals += file_literals
        name_tests += file_name_tests
        lookup_files += bool(file_calls)
    with_strings = largest(full_graph)
    plain_only = largest(plain_graph)
    print(f"modules: {len(modules)}")
    print(f"largest cycle, plain and string-named imports: {len(with_strings)}")
    print(f"largest cycle, plain imports only: {len(plain_only)}")
    print(f"largest cycle, imports run while modules load: {len(largest(load_graph))}")
    print(f"optional-module lookup calls: {calls} in {lookup_files} files")
    print(f"string literals naming package modules: {literals} ({name_tests} only compared, no edge)")
    if args.members:
        print("\n".join(with_strings))
    return 0


if __name__ == "__main__":
    sys.exit(main())
