// Solving a grounded program with the embedded LP/MIP library, plus what the library leaves to its
// callers: duals of an integer problem, enumeration of several solutions and the conflict set.
#include "marlo/solver/linear_program.hpp"

#include "Highs.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

namespace marlo {
namespace solver {

size_t LinearProgram::AddColumn(double cost, double lower, double upper, bool integer) {
	col_cost.push_back(cost);
	col_lower.push_back(lower);
	col_upper.push_back(upper);
	col_integer.push_back(integer);
	return col_cost.size() - 1;
}

size_t LinearProgram::AddRow(double lower, double upper, std::vector<std::pair<size_t, double>> terms) {
	row_lower.push_back(lower);
	row_upper.push_back(upper);
	row_terms.push_back(std::move(terms));
	return row_lower.size() - 1;
}

bool LinearProgram::HasIntegers() const {
	return std::find(col_integer.begin(), col_integer.end(), true) != col_integer.end();
}

namespace {

using Clock = std::chrono::steady_clock;

HighsLp ToHighs(const LinearProgram &program, const std::vector<bool> &row_active) {
	HighsLp lp;
	lp.num_col_ = static_cast<HighsInt>(program.ColumnCount());
	lp.col_cost_ = program.col_cost;
	lp.col_lower_ = program.col_lower;
	lp.col_upper_ = program.col_upper;
	lp.sense_ = program.maximize ? ObjSense::kMaximize : ObjSense::kMinimize;
	lp.offset_ = program.objective_offset;
	if (program.HasIntegers()) {
		lp.integrality_.resize(program.ColumnCount(), HighsVarType::kContinuous);
		for (size_t c = 0; c < program.ColumnCount(); c++) {
			if (program.col_integer[c]) {
				lp.integrality_[c] = HighsVarType::kInteger;
			}
		}
	}
	auto &matrix = lp.a_matrix_;
	matrix.format_ = MatrixFormat::kRowwise;
	matrix.num_col_ = lp.num_col_;
	matrix.start_.assign(1, 0);
	HighsInt rows = 0;
	for (size_t r = 0; r < program.RowCount(); r++) {
		if (!row_active[r]) {
			continue;
		}
		lp.row_lower_.push_back(program.row_lower[r]);
		lp.row_upper_.push_back(program.row_upper[r]);
		for (auto &term : program.row_terms[r]) {
			if (term.second != 0) {
				matrix.index_.push_back(static_cast<HighsInt>(term.first));
				matrix.value_.push_back(term.second);
			}
		}
		matrix.start_.push_back(static_cast<HighsInt>(matrix.index_.size()));
		rows++;
	}
	lp.num_row_ = rows;
	matrix.num_row_ = rows;
	return lp;
}

// One library instance per run, quiet, with what is left of the time budget.
class Run {
public:
	Run(const HighsLp &lp, double seconds_left) {
		highs_.setOptionValue("output_flag", false);
		highs_.setOptionValue("log_to_console", false);
		if (std::isfinite(seconds_left)) {
			highs_.setOptionValue("time_limit", std::max(seconds_left, 1e-3));
		}
		ok_ = highs_.passModel(lp) != HighsStatus::kError;
		if (ok_) {
			ok_ = highs_.run() != HighsStatus::kError;
		}
	}
	bool Ok() const {
		return ok_;
	}
	HighsModelStatus Status() const {
		return ok_ ? highs_.getModelStatus() : HighsModelStatus::kSolveError;
	}
	bool HasPrimal() const {
		return ok_ && highs_.getInfo().primal_solution_status == kSolutionStatusFeasible;
	}
	Highs &Library() {
		return highs_;
	}

private:
	Highs highs_;
	bool ok_ = false;
};

bool IsInfeasible(HighsModelStatus status) {
	return status == HighsModelStatus::kInfeasible;
}

const char *BasisText(HighsBasisStatus status) {
	switch (status) {
	case HighsBasisStatus::kBasic:
		return "BASIC";
	case HighsBasisStatus::kLower:
		return "AT_LOWER";
	case HighsBasisStatus::kUpper:
		return "AT_UPPER";
	case HighsBasisStatus::kZero:
		return "FREE";
	default:
		return "NONBASIC";
	}
}

double Objective(const LinearProgram &program, const std::vector<double> &values) {
	double total = program.objective_offset;
	for (size_t c = 0; c < values.size(); c++) {
		total += program.col_cost[c] * values[c];
	}
	return total;
}

// Duals, reduced costs and basis of the LP with every integer column fixed at the solution.
void FillSensitivity(const LinearProgram &program, const Solution &best, double seconds_left, SolveResult &out) {
	LinearProgram fixed = program;
	for (size_t c = 0; c < fixed.ColumnCount(); c++) {
		if (fixed.col_integer[c]) {
			double v = std::round(best.col_value[c]);
			fixed.col_lower[c] = v;
			fixed.col_upper[c] = v;
			fixed.col_integer[c] = false;
		}
	}
	std::vector<bool> all(fixed.RowCount(), true);
	Run run(ToHighs(fixed, all), seconds_left);
	out.reduced_cost.assign(program.ColumnCount(), 0.0);
	out.basis_status.assign(program.ColumnCount(), "NONBASIC");
	out.row_dual.assign(program.RowCount(), 0.0);
	if (!run.Ok() || run.Status() != HighsModelStatus::kOptimal) {
		return;
	}
	const HighsSolution &solution = run.Library().getSolution();
	if (solution.dual_valid) {
		for (size_t c = 0; c < program.ColumnCount(); c++) {
			out.reduced_cost[c] = solution.col_dual[c];
		}
		for (size_t r = 0; r < program.RowCount(); r++) {
			out.row_dual[r] = solution.row_dual[r];
		}
	}
	const HighsBasis &basis = run.Library().getBasis();
	if (basis.valid) {
		for (size_t c = 0; c < program.ColumnCount(); c++) {
			out.basis_status[c] = BasisText(basis.col_status[c]);
		}
	}
}

// Deletion filter: drop each row in turn and keep it dropped while the rest stays infeasible; what
// remains is an irreducible infeasible set of rows (given the column bounds).
void FindConflict(const LinearProgram &program, const std::vector<bool> &start, SolveResult &out) {
	std::vector<bool> active = start;
	for (size_t r = 0; r < program.RowCount(); r++) {
		if (!active[r]) {
			continue;
		}
		active[r] = false;
		Run run(ToHighs(program, active), kInfinity);
		if (!IsInfeasible(run.Status())) {
			active[r] = true;
		}
	}
	out.row_in_conflict = active;
	out.found_conflict = true;
}

// Cuts off one assignment of the binary columns: at least one of them must flip.
void AddNoGood(LinearProgram &program, const std::vector<size_t> &binaries, const std::vector<double> &values) {
	std::vector<std::pair<size_t, double>> terms;
	double ones = 0;
	for (size_t c : binaries) {
		if (values[c] > 0.5) {
			terms.emplace_back(c, -1.0);
			ones += 1;
		} else {
			terms.emplace_back(c, 1.0);
		}
	}
	program.AddRow(1.0 - ones, kInfinity, std::move(terms));
}

} // namespace

SolveResult Solve(const LinearProgram &program, const SolveOptions &options) {
	auto started = Clock::now();
	bool limited = options.time_limit_sec > 0 && std::isfinite(options.time_limit_sec);
	auto seconds_left = [&]() {
		if (!limited) {
			return kInfinity;
		}
		std::chrono::duration<double> spent = Clock::now() - started;
		return options.time_limit_sec - spent.count();
	};
	SolveResult out;
	std::vector<bool> all_rows(program.RowCount(), true);
	out.row_in_conflict.assign(program.RowCount(), false);
	{
		Run run(ToHighs(program, all_rows), seconds_left());
		HighsModelStatus status = run.Status();
		if (run.HasPrimal() && (status == HighsModelStatus::kOptimal || status == HighsModelStatus::kTimeLimit ||
		                        status == HighsModelStatus::kSolutionLimit || status == HighsModelStatus::kInterrupt)) {
			Solution best;
			best.col_value = run.Library().getSolution().col_value;
			best.objective = Objective(program, best.col_value);
			out.solutions.push_back(std::move(best));
			out.status = status == HighsModelStatus::kOptimal ? "OPTIMAL" : "TIME_LIMIT";
			out.mip_gap = program.HasIntegers() ? run.Library().getInfo().mip_gap : 0.0;
			if (!std::isfinite(out.mip_gap)) {
				out.mip_gap = 0.0;
			}
		} else if (status == HighsModelStatus::kTimeLimit) {
			out.status = "TIME_LIMIT";
		} else if (IsInfeasible(status)) {
			out.status = "INFEASIBLE";
		} else if (status == HighsModelStatus::kUnbounded) {
			out.status = "UNBOUNDED";
		} else if (status == HighsModelStatus::kUnboundedOrInfeasible) {
			out.status = "INFEASIBLE_OR_UNBOUNDED";
		} else if (status == HighsModelStatus::kModelEmpty) {
			Solution empty;
			empty.objective = program.objective_offset;
			out.solutions.push_back(empty);
			out.status = "OPTIMAL";
		} else {
			out.status = "ERROR";
		}
	}
	if (out.status == "INFEASIBLE_OR_UNBOUNDED" && options.conflict) {
		// The library could not tell; without an objective the question is feasibility alone.
		LinearProgram feasibility = program;
		std::fill(feasibility.col_cost.begin(), feasibility.col_cost.end(), 0.0);
		Run run(ToHighs(feasibility, all_rows), seconds_left());
		if (IsInfeasible(run.Status())) {
			out.status = "INFEASIBLE";
		}
	}
	if (out.status == "INFEASIBLE" && options.conflict) {
		FindConflict(program, all_rows, out);
	}
	if (out.solutions.empty()) {
		return out;
	}
	std::vector<size_t> binaries;
	for (size_t c = 0; c < program.ColumnCount(); c++) {
		if (program.col_integer[c] && program.col_lower[c] >= 0 && program.col_upper[c] <= 1) {
			binaries.push_back(c);
		}
	}
	if (options.solution_limit > 1 && out.status == "OPTIMAL" && !binaries.empty()) {
		LinearProgram more = program;
		while (out.solutions.size() < options.solution_limit) {
			AddNoGood(more, binaries, out.solutions.back().col_value);
			std::vector<bool> rows(more.RowCount(), true);
			Run run(ToHighs(more, rows), seconds_left());
			if (!run.HasPrimal()) {
				break;
			}
			Solution next;
			next.col_value = run.Library().getSolution().col_value;
			next.objective = Objective(program, next.col_value);
			out.solutions.push_back(std::move(next));
		}
		if (out.solutions.size() == options.solution_limit) {
			out.status = "SOLUTION_LIMIT";
		}
	}
	FillSensitivity(program, out.solutions.front(), seconds_left(), out);
	std::chrono::duration<double> spent = Clock::now() - started;
	out.solve_time = spent.count();
	return out;
}

} // namespace solver
} // namespace marlo
