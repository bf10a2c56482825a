"""The engine build's unity batching: files that could change each other's calls never share a batch.

The planner reads C++ sources textually; these cases are small sources written out by hand, each
with the internal names a C++ reader would see in it.
"""
from __future__ import annotations

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

_SCRIPT = Path(__file__).resolve().parent.parent / "marlo" / "cmake" / "unity_batches.py"
_spec = importlib.util.spec_from_file_location("unity_batches", _SCRIPT)
unity_batches = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(unity_batches)


def names_of(source: str) -> dict[str, str]:
    return unity_batches.internal_names(unity_batches.strip_code(source))


SOURCE = r'''
#include "marlo/common/error.hpp"
#define HELPER(x) Ignored(x)
namespace marlo {
namespace {
constexpr int kLimit = 3;
const char *kWords[] = {"a", "b"};
struct Token {
	int Size() const { return 1; }   // a member: not a namespace-scope name
};
using Row = std::vector<std::string>;
template <class F>
void ForEach(const Row &row, F &&visit) {
	for (auto &cell : row) { visit(cell); }
}
std::string Quoted(std::string_view name,
                   int width = Width(2)) {
	auto inner = [](int v) { return v; };   /* not a name of the namespace */
	return "\"" + std::string(name) + "'{";
}
enum class Kind { Left, Right };
} // namespace

static double Scale(double v) { return v * 2; }
extern "C" {
static int Callback(int v) { return v; }
}
std::string Public(const std::string &text) { return Quoted(text); }
} // namespace marlo
'''


def test_internal_names_are_the_namespace_scope_declarations_of_the_anonymous_namespace_and_statics():
    assert names_of(SOURCE) == {
        "kLimit": "variable", "kWords": "variable", "Token": "type", "Row": "type", "ForEach": "function",
        "Quoted": "function", "Kind": "type", "Scale": "function", "Callback": "function",
    }


@pytest.mark.parametrize("a, b, shared", [
    # the same helper name in both: a redefinition, or two overloads where there was one function
    ("namespace { int Merge(int a) { return a; } }",
     "namespace { long Merge(long a, long b) { return a + b; } }", ["Merge"]),
    # a call in one file would see the other file's helper as one more candidate
    ("namespace { bool Required(const char *key) { return key; } }",
     "bool Check() { return marlo::Required(std::string(\"k\")); }", ["Required"]),
    # and the other way round
    ("int Use() { return Helper(1); }", "static int Helper(long v) { return 2; }", ["Helper"]),
    # a member call, a type of one name in one file only, a name in a comment or a string: no conflict
    ("namespace { int Size(int v) { return v; } struct Entry {}; }",
     "int F(const S &s) { return s.Size() + p->Size(); } // Size\nconst char *t = \"Size\";", []),
    # public functions of the same name are the linker's business, not the batch's
    ("int Merge(int a) { return a; }", "int Merge2(int a) { return Merge(a); }", []),
])
def test_conflicts(a, b, shared):
    ca, cb = unity_batches.strip_code(a), unity_batches.strip_code(b)
    assert unity_batches.conflicts(ca, unity_batches.internal_names(ca), cb, unity_batches.internal_names(cb)) == shared


def test_plan_keeps_conflicting_files_apart_and_fills_batches_in_order(tmp_path):
    sources = {
        "a.cpp": "namespace { int RequireName(int v) { return v; } }",
        "b.cpp": "namespace { int Other() { return 1; } }",
        "c.cpp": "namespace { long RequireName(long v) { return v; } }",
        "d.cpp": "int D() { return 4; }",
        "e.cpp": "static int RequireName() { return 0; }",
    }
    for name, text in sources.items():
        (tmp_path / name).write_text(text)
    files = [str(tmp_path / name) for name in sources]
    out = subprocess.run([sys.executable, str(_SCRIPT), "3", *files], capture_output=True, text=True, check=True)
    plan = {Path(line.split(" ", 1)[1]).name: int(line.split(" ", 1)[0]) for line in out.stdout.splitlines()}
    # first fit, at most 3 a batch: a b | c d | e (a, c and e all declare RequireName)
    assert plan == {"a.cpp": 0, "b.cpp": 0, "c.cpp": 1, "d.cpp": 0, "e.cpp": 2}

