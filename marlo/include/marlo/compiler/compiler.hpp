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

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace marlo {

// A FOREIGN KEY constraint that DuckDB enforces on a child column.
struct EnforcedKey {
	std::string parent_table;
	std::string parent_column;
	// The child column is declared NOT NULL too: every child row then has its parent.
	bool child_not_null = false;
};

// What the compiler may ask about the database. Everything is optional: an
// unanswered question falls back to the reading that needs no knowledge.
struct CompileEnvironment {
	// DuckDB type name (upper case, e.g. "BOOLEAN") of a column of a table, or
	// nullopt when unknown. Only the OR-or-COALESCE reading of a disjunction
	// over a bare column needs it.
	std::function<std::optional<std::string>(const std::string &table, const std::string &column)> column_type;
	// The parent (table, key column) of a FOREIGN KEY constraint that DuckDB enforces on a child column,
	// or nullopt. Only such a key proves that every child row's parent exists whatever is written later;
	// a key the engine was merely told about (marlo_register_fk) proves nothing. Unset: no join is ever
	// left out because of a foreign key.
	std::function<std::optional<EnforcedKey>(const std::string &child_table, const std::string &child_column)>
	    foreign_key;
	// Why `select` (a whole "SELECT ..." statement) is not exactly one expression with no clause around it, or
	// nullopt when it is. SQL text written by the program (raw_source, list lambdas) is spliced only when this
	// says yes; unset: such text is refused.
	std::function<std::optional<std::string>(const std::string &select)> check_single_expression;
};

struct CompiledQuery {
	std::string sql;
	// The top-level filters were proven unsatisfiable; the SQL then says WHERE FALSE.
	bool contradiction = false;
	// A join was left out because of an enforced foreign key: the SQL stays right only while that
	// constraint stands, so it is compiled again rather than kept.
	bool left_out_joins = false;
};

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
