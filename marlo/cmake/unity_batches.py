"""Split one library's sources into unity batches that cannot change what any call means.

A unity build compiles several source files as one translation unit. A name with internal linkage
(declared in an anonymous namespace, or `static`, at namespace scope) is then visible to every
file after it in the batch. Two such names alike in two files of a batch either fail to compile
(same signature) or silently become overloads of each other (other parameters), and a file that
calls a function of that name gets the other file's helper as one more candidate: either can change
which function a call runs without any diagnostic. Files are therefore batched so that no two of
a batch share such a name: two files conflict when one declares an internal name the other also
declares or mentions (other than as a member after `.` or `->`).

The sources are read textually: comments, literals and preprocessor lines are dropped and
declarations at namespace scope are read by their shape. The test is cautious: a shared name keeps
two files apart even where the compiler would have told the two apart.

usage: unity_batches.py BATCH_SIZE SOURCE...
Prints one line per source, "<batch number> <source>", batches numbered from 0 in order of their
first source; sources keep their order within a batch.
"""
from __future__ import annotations

import pathlib
import re
import sys

_IDENT = re.compile(r"[A-Za-z_]\w*")
_KEYWORDS = {
    "alignas", "alignof", "decltype", "sizeof", "noexcept", "operator", "static_assert", "throw",
    "return", "if", "for", "while", "switch", "template", "typename", "const", "constexpr",
    "static", "inline", "extern", "struct", "class", "enum", "union", "using", "namespace",
    "typedef", "auto", "void", "int", "unsigned", "signed", "long", "short", "char", "bool",
    "double", "float", "size_t", "std", "explicit", "friend", "virtual", "override", "final",
    "mutable", "volatile", "thread_local", "constinit", "consteval", "default", "delete", "new",
}


def strip_code(text: str) -> str:
    """The source with comments, string and character literals and preprocessor lines blanked."""
    out: list[str] = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # a preprocessor line, with its continuations
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    i += 1
                i += 1
            continue
        if c == "/" and text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if c == "/" and text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
            out.append(" ")
            continue
        if c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2:open_paren]
            end = text.find(")" + delim + '"', open_paren)
            i = n if end < 0 else end + len(delim) + 2
            out.append('""')
            continue
        if c in "\"'":
            # a ' between digits separates them (1'000), not a character literal
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
            continue
        if c == "\n":
            line_start = True
        elif not c.isspace():
            line_start = False
        out.append(c)
        i += 1
    return "".join(out)


def _declared_name(decl: str) -> tuple[str, str] | None:
    """(kind, name) declared by one namespace-scope declaration, braces' contents removed."""
    decl = decl.strip()
    if not decl:
        return None
    m = re.match(r"(?:template\s*<[^{;]*?>\s*)?(?:typedef\b.*\b(\w+)\s*$)", decl, re.S)
    if m:
        return ("type", m.group(1))
    m = re.match(r"(?:template\s*<.*?>\s*)?(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+(\w+)", decl, re.S)
    if m and "(" not in decl.split(m.group(1), 1)[0]:
        return ("type", m.group(1))
    m = re.match(r"using\s+(\w+)\s*=", decl)
    if m:
        return ("type", m.group(1))
    if re.match(r"(using|namespace|static_assert|extern\s*\"|friend)\b", decl):
        return None
    # a function: the last identifier before the first parenthesis outside <...>
    depth = 0
    for k, ch in enumerate(decl):
        if ch == "<":
            depth += 1
        elif ch == ">" and depth:
            depth -= 1
        elif ch == "=" or ch == "[" or ch == "{":
            break
        elif ch == "(" and depth == 0:
            names = [w for w in _IDENT.findall(decl[:k]) if w not in _KEYWORDS]
            head = decl[:k].rstrip()
            if names and head.endswith(names[-1]) and not head[: -len(names[-1])].rstrip().endswith("::"):
                return ("function", names[-1])
            return None
    # a variable: the last identifier before '=', '{', '[' or the end
    cut = len(decl)
    for mark in ("=", "{", "["):
        pos = decl.find(mark)
        if pos >= 0:
            cut = min(cut, pos)
    names = [w for w in _IDENT.findall(decl[:cut]) if w not in _KEYWORDS]
    if names:
        return ("variable", names[-1])
    return None


def _matching_brace(code: str, open_at: int) -> int:
    depth = 0
    for k in range(open_at, len(code)):
        if code[k] == "{":
            depth += 1
        elif code[k] == "}":
            depth -= 1
            if depth == 0:
                return k
    return len(code)


_FUNCTION_HEAD = re.compile(r"\)[\s\w:&*<>,\->]*$")
_TYPE_HEAD = re.compile(r"\s*(?:template\s*<.*?>\s*)?(?:(?:static|const|constexpr|inline)\s+)*"
                        r"(struct|class|union|enum)\b", re.S)
_NAMESPACE_HEAD = re.compile(r"\s*(?:inline\s+)?namespace\s*([\w:]*)\s*$")
# extern "C" { ... } (its string blanked): read as a named namespace
_LINKAGE_HEAD = re.compile(r'\s*extern\s*""\s*$')


def internal_names(code: str) -> dict[str, str]:
    """Names with internal linkage declared at namespace scope: name -> kind."""
    found: dict[str, str] = {}
    stack: list[bool] = []  # enclosing namespaces: anonymous or not
    head: list[str] = []    # the declaration read so far, bodies left out
    i, n = 0, len(code)

    def finish() -> None:
        text = "".join(head).strip()
        head.clear()
        if not text:
            return
        is_static = re.match(r"(?:template\s*<.*?>\s*)?static\b", text, re.S) is not None
        if any(stack) or is_static:
            got = _declared_name(text)
            if got:
                found.setdefault(got[1], got[0])

    while i < n:
        c = code[i]
        if c == ";":
            finish()
        elif c == "}":
            # the end of a namespace
            head.clear()
            if stack:
                stack.pop()
        elif c == "{":
            text = "".join(head)
            m = _NAMESPACE_HEAD.match(text)
            if m or _LINKAGE_HEAD.match(text):
                stack.append(bool(m) and not m.group(1))
                head.clear()
            else:
                close = _matching_brace(code, i)
                if _FUNCTION_HEAD.search(text) and not _TYPE_HEAD.match(text) and not text.rstrip().endswith("="):
                    finish()  # a function definition ends at its body
                else:
                    head.append(" {} ")  # a class body or an initialiser: the declaration goes on to ';'
                i = close
        else:
            head.append(c)
        i += 1
    return found


def _uses(code: str, name: str) -> bool:
    """Whether the code mentions `name` other than as a member after . or ->."""
    for m in re.finditer(r"(?<![\w])" + re.escape(name) + r"(?![\w])", code):
        j = m.start() - 1
        while j >= 0 and code[j].isspace():
            j -= 1
        if j >= 0 and (code[j] == "." or code[j - 1:j + 1] == "->"):
            continue
        return True
    return False


def conflicts(code_a: str, names_a: dict[str, str], code_b: str, names_b: dict[str, str]) -> list[str]:
    """The names that keep two files out of one batch."""
    shared = []
    for name, kind in names_a.items():
        if name in names_b or (kind != "type" and _uses(code_b, name)):
            shared.append(name)
    for name, kind in names_b.items():
        if name not in names_a and kind != "type" and _uses(code_a, name):
            shared.append(name)
    return sorted(set(shared))


def plan(files: list[pathlib.Path], batch_size: int) -> list[int]:
    """A batch number for each file: each goes to the first batch with room and no conflict."""
    codes = [strip_code(f.read_text(encoding="utf-8")) for f in files]
    names = [internal_names(code) for code in codes]
    batches: list[list[int]] = []
    where: list[int] = []
    for i in range(len(files)):
        for number, members in enumerate(batches):
            if len(members) < batch_size and not any(
                    conflicts(codes[i], names[i], codes[j], names[j]) for j in members):
                members.append(i)
                where.append(number)
                break
        else:
            batches.append([i])
            where.append(len(batches) - 1)
    return where


def main(argv: list[str]) -> int:
    if len(argv) < 3 or not argv[1].isdigit() or int(argv[1]) < 1:
        print(__doc__, file=sys.stderr)
        return 2
    files = [pathlib.Path(p) for p in argv[2:]]
    for number, path in zip(plan(files, int(argv[1])), argv[2:]):
        print(number, path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
