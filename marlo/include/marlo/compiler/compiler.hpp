// The engine's query compiler: AST text in, one self-contained DuckDB SELECT out.
//
// Three stages, each in its own folder: bind (records resolved against the
// semantic catalog into a BoundSelect), plan (row sources ordered, conditions
// placed in ON / WHERE / HAVING) and emit (SQL text). Every identifier is
// double-quoted and every constant is rendered as a literal of its own type,
// never pasted raw. Whatever the compiler does not cover yet is refused with a
// MarloError naming the record kind, never compiled into wrong SQL.
#pragma once

#include "marlo/ast/record.hpp"
#include "marlo/catalog/semantic_catalog.hpp"
#include "marlo/compiler/bound_query.hpp"
#include "marlo/compiler/compile_environment.hpp"

#include <string>
#include <string_view>

namespace marlo {

// Compiles a QUERY (kind 9) or UNION_QUERY (kind 17) record.
CompiledQuery CompileQueryRecord(const Record &root, const SemanticCatalog &catalog,
                                 const CompileEnvironment &environment = CompileEnvironment());

// Reads the AST text, then compiles it.
CompiledQuery CompileAstText(std::string_view text, const SemanticCatalog &catalog,
                             const CompileEnvironment &environment = CompileEnvironment());

// The refusal for a construct outside the compiler's reach:
// "marlo: record kind N (NAME) is not supported by this compiler yet", then `detail`.
[[noreturn]] void ThrowUnsupported(const Record &record, const std::string &detail = std::string());

} // namespace marlo
