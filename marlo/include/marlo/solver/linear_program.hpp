// A grounded linear or mixed-integer program and what solving it gives back. The solver
// library behind Solve() is an implementation detail: nothing outside src/solver sees it.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace marlo {
namespace solver {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct LinearProgram {
	// One entry per column.
	std::vector<double> col_cost;
	std::vector<double> col_lower;
	std::vector<double> col_upper;
	std::vector<bool> col_integer;
	// One entry per row: lower <= sum(coefficient * column) <= upper.
	std::vector<double> row_lower;
	std::vector<double> row_upper;
	std::vector<std::vector<std::pair<size_t, double>>> row_terms;
	bool maximize = false;
	double objective_offset = 0;

	size_t AddColumn(double cost, double lower, double upper, bool integer);
	size_t AddRow(double lower, double upper, std::vector<std::pair<size_t, double>> terms);
	size_t ColumnCount() const {
		return col_cost.size();
	}
	size_t RowCount() const {
		return row_lower.size();
	}
	bool HasIntegers() const;
};

struct SolveOptions {
	// <= 0 or infinite: no limit.
	double time_limit_sec = kInfinity;
	// Solutions to enumerate (integer problems only give more than one).
	size_t solution_limit = 1;
	// On infeasibility, find an irreducible infeasible set of rows.
	bool conflict = false;
	// Asked now and then during a solve; answering true stops it with status INTERRUPTED.
	std::function<bool()> interrupted;
};

struct Solution {
	std::vector<double> col_value;
	double objective = 0;
};

struct SolveResult {
	// OPTIMAL, SOLUTION_LIMIT, TIME_LIMIT, INFEASIBLE, UNBOUNDED, INFEASIBLE_OR_UNBOUNDED, INTERRUPTED or ERROR.
	std::string status = "ERROR";
	// Best first; empty when nothing feasible was found.
	std::vector<Solution> solutions;
	// Of the best solution; for integer problems those of the LP with integers fixed at it.
	std::vector<double> reduced_cost;
	std::vector<std::string> basis_status;
	std::vector<double> row_dual;
	// Rows of the conflict set (when asked for and the problem is infeasible).
	std::vector<bool> row_in_conflict;
	bool found_conflict = false;
	double mip_gap = 0;
	double solve_time = 0;
};

SolveResult Solve(const LinearProgram &program, const SolveOptions &options = SolveOptions());

} // namespace solver
} // namespace marlo
