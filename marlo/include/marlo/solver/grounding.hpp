// A problem text (a PROBLEM record) turned into a linear or mixed-integer program: one column per
// instance of each decision variable, one row per instance of each constraint. Data is read with
// queries the engine's own compiler builds, run through the environment; nothing here touches
// DuckDB directly.
#pragma once

#include "marlo/ast/record.hpp"
#include "marlo/solver/linear_program.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlo {
namespace solver {

using TextRowSet = std::vector<std::vector<std::optional<std::string>>>;

struct GroundingEnvironment {
	// A QUERY record's AST text in, the SQL of one SELECT out.
	std::function<std::string(const std::string &query_ast)> compile;
	// Runs a SELECT; every value as text, NULL as nullopt, columns in projection order.
	std::function<TextRowSet(const std::string &sql)> run;
	// The key columns of a registered concept (empty when unknown). A concept of several key columns
	// has its instances named by the composite key text of their values.
	std::function<std::vector<std::string>(const std::string &concept_name)> key_columns;
};

struct GroundedColumn {
	std::string variable;
	std::string key;
};

struct GroundedRow {
	std::string constraint;
	std::string key;
	// A further row of a constraint instance that the reformulation needed (reported with the first).
	bool auxiliary = false;
};

struct GroundedProblem {
	LinearProgram program;
	// Parallel to the program's columns and rows.
	// Columns past those of the decision variables are indicator binaries of reformulations.
	std::vector<GroundedColumn> columns;
	std::vector<GroundedRow> rows;
	size_t auxiliary_columns = 0;
};

GroundedProblem GroundProblem(std::string_view problem_text, const GroundingEnvironment &environment);

// The key text of a composite identity: each part with "\" doubled and "_" escaped, joined by "_".
std::string EncodeCompositeKey(const std::vector<std::string> &parts);

} // namespace solver
} // namespace marlo
