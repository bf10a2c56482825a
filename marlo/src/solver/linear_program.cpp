// Solving a grounded program with the embedded LP/MIP library, plus what the library leaves to its
// callers: duals of an integer problem, enumeration of several solutions and the conflict set.
#include "marlo/solver/linear_program.hpp"

#include "interfaces/highs_c_api.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>

namespace marlo {
namespace solver {

// Builds a linear or mixed-integer program in parallel arrays, solves it through the HiGHS C
// interface and reports status, solutions, sensitivities and conflicting rows. Solve is the entry
// point: it wraps the program in a Run, which passes the model and solves it in its constructor,
// then maps the library's status to text. Depending on that outcome it looks for a conflict set,
// or enumerates further solutions by adding cuts to a copy, and last reads duals, from an LP with
// the integers fixed if there are any. The phases share one time budget, except the conflict
// search, which runs without a limit.
size_t LinearProgram::AddColumn(double cost, double lower, double upper, bool integer) {
	col_cost.push_back(cost);
	col_lower.push_back(lower);
	col_upper.push_back(upper);
	col_integer.push_back(integer);
	return col_cost.size() - 1;
}

// Terms refer to columns by the index AddColumn returned. The bounds are two-sided, so a one-sided
// row takes an infinite bound on its open side, as AddNoGood does.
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

// The library's C interface: its C++ classes are built with another string ABI and do not link.
// One instance per run, quiet, with what is left of the time budget; the model is passed row-wise
// with only the active rows.
class Run {
public:
	// Does all the work at construction: load the model, register the callback, solve. The
	// accessors then only read the finished result. row_active needs one entry per program row,
	// and a failure at any step leaves ok_ false instead of throwing.
	Run(const LinearProgram &program, const std::vector<bool> &row_active, double seconds_left,
	    const std::function<bool()> *interrupted = nullptr)
	    : highs_(Highs_create()), columns_(program.ColumnCount()) {
		if (!highs_) {
			return;
		}
		Highs_setBoolOptionValue(highs_, "output_flag", 0);
		Highs_setBoolOptionValue(highs_, "log_to_console", 0);
		// An infinite budget leaves the library's default limit alone. The floor of 1e-3 keeps the
		// option positive when earlier runs have already used up the budget and seconds_left is
		// zero or negative.
		if (std::isfinite(seconds_left)) {
			Highs_setDoubleOptionValue(highs_, "time_limit", std::max(seconds_left, 1e-3));
		}
		std::vector<HighsInt> start(1, 0);
		std::vector<HighsInt> index;
		std::vector<double> value;
		std::vector<double> row_lower;
		std::vector<double> row_upper;
		for (size_t r = 0; r < program.RowCount(); r++) {
			if (!row_active[r]) {
				continue;
			}
			row_lower.push_back(program.row_lower[r]);
			row_upper.push_back(program.row_upper[r]);
			for (auto &term : program.row_terms[r]) {
				// Explicit zeros are left out of the matrix. A row with nothing but zeros still
				// gets its start entry and its bounds below, so row positions stay aligned.
				if (term.second != 0) {
					index.push_back(static_cast<HighsInt>(term.first));
					value.push_back(term.second);
				}
			}
			start.push_back(static_cast<HighsInt>(index.size()));
		}
		rows_ = row_lower.size();
		// After the loop, start also holds the end of the last row. Two active rows with 2 and 3
		// nonzeros give 0, 2, 5, and dropping the 5 leaves 0, 2; the total is passed separately as
		// the nonzero count.
		start.pop_back(); // the C interface takes one start per row
		// Stays empty for a pure LP, so a null pointer is passed and the library treats the model
		// as continuous, which also makes duals and a basis available.
		std::vector<HighsInt> integrality;
		if (program.HasIntegers()) {
			integrality.assign(columns_, kHighsVarTypeContinuous);
			for (size_t c = 0; c < columns_; c++) {
				if (program.col_integer[c]) {
					integrality[c] = kHighsVarTypeInteger;
				}
			}
		}
		auto data = [](auto &v) { return v.empty() ? nullptr : v.data(); };
		HighsInt sense = program.maximize ? kHighsObjSenseMaximize : kHighsObjSenseMinimize;
		HighsInt passed = Highs_passModel(
		    highs_, static_cast<HighsInt>(columns_), static_cast<HighsInt>(rows_), static_cast<HighsInt>(index.size()), 0,
		    kHighsMatrixFormatRowwise, 0, sense, program.objective_offset, data(program.col_cost),
		    data(program.col_lower), data(program.col_upper), data(row_lower), data(row_upper), data(start),
		    data(index), data(value), nullptr, nullptr, nullptr, integrality.empty() ? nullptr : integrality.data());
		// Only an error counts as failure; a warning still leaves a usable model.
		ok_ = passed != kHighsStatusError;
		// Both the pointer and the function it points to must be set, since calling an empty
		// std::function throws. The callbacks have to be registered before Highs_run, and the
		// function is used only while this constructor runs.
		if (ok_ && interrupted && *interrupted) {
			Highs_setCallback(highs_, &Run::Callback, const_cast<std::function<bool()> *>(interrupted));
			Highs_startCallback(highs_, kHighsCallbackSimplexInterrupt);
			Highs_startCallback(highs_, kHighsCallbackIpmInterrupt);
			Highs_startCallback(highs_, kHighsCallbackMipInterrupt);
		}
		if (ok_) {
			ok_ = Highs_run(highs_) != kHighsStatusError;
		}
	}
	~Run() {
		if (highs_) {
			Highs_destroy(highs_);
		}
	}
	// The instance owns the library handle and frees it in the destructor, so a copy would free it
	// twice.
	Run(const Run &) = delete;
	Run &operator=(const Run &) = delete;

	bool Ok() const {
		return ok_;
	}
	// A run that failed to start or solve reports a solve error, so callers can branch on the
	// status without checking Ok first.
	HighsInt Status() const {
		return ok_ ? Highs_getModelStatus(highs_) : kHighsModelStatusSolveError;
	}
	// True only for a feasible point. HasDual is looser: it also accepts dual values that are not
	// feasible.
	bool HasPrimal() const {
		return ok_ && IntInfo("primal_solution_status") == kHighsSolutionStatusFeasible;
	}
	bool HasDual() const {
		return ok_ && IntInfo("dual_solution_status") != kHighsSolutionStatusNone;
	}
	bool HasBasis() const {
		return ok_ && IntInfo("basis_validity") == 1;
	}
	double MipGap() const {
		double gap = 0;
		Highs_getDoubleInfoValue(highs_, "mip_gap", &gap);
		return gap;
	}
	// Column values, column duals, row duals (the rows passed, in order).
	void Values(std::vector<double> *col_value, std::vector<double> *col_dual, std::vector<double> *row_dual) const {
		// All four arrays are fetched at full size, and only those the caller asked for are moved
		// out; a null pointer skips that one.
		std::vector<double> cv(columns_), cd(columns_), rv(rows_), rd(rows_);
		Highs_getSolution(highs_, cv.data(), cd.data(), rv.data(), rd.data());
		if (col_value) {
			*col_value = std::move(cv);
		}
		if (col_dual) {
			*col_dual = std::move(cd);
		}
		if (row_dual) {
			*row_dual = std::move(rd);
		}
	}
	std::vector<HighsInt> ColumnBasis() const {
		std::vector<HighsInt> cols(columns_), rows(rows_);
		Highs_getBasis(highs_, cols.data(), rows.data());
		return cols;
	}

private:
	HighsInt IntInfo(const char *name) const {
		HighsInt v = -1;
		if (Highs_getIntInfoValue(highs_, name, &v) == kHighsStatusError) {
			return -1;
		}
		return v;
	}
	static void Callback(int type, const char *, const HighsCallbackDataOut *, HighsCallbackDataIn *in, void *data) {
		if (!in || !data) {
			return;
		}
		if (type == kHighsCallbackSimplexInterrupt || type == kHighsCallbackIpmInterrupt ||
		    type == kHighsCallbackMipInterrupt) {
			auto *interrupted = static_cast<std::function<bool()> *>(data);
			// Polled by the library during the solve. Setting the flag makes it stop with the
			// interrupt status, which Solve turns into INTERRUPTED.
			if ((*interrupted)()) {
				in->user_interrupt = 1;
			}
		}
	}

	void *highs_;
	size_t columns_;
	size_t rows_ = 0;
	bool ok_ = false;
};

bool IsInfeasible(HighsInt status) {
	return status == kHighsModelStatusInfeasible;
}

const char *BasisText(HighsInt status) {
	switch (status) {
	case kHighsBasisStatusBasic:
		return "BASIC";
	case kHighsBasisStatusLower:
		return "AT_LOWER";
	case kHighsBasisStatusUpper:
		return "AT_UPPER";
	case kHighsBasisStatusZero:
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

// Duals, reduced costs and basis of a finished run, or the defaults when it has none.
void ReadSensitivity(const LinearProgram &program, const Run &run, SolveResult &out) {
	// The defaults are sized first so that every column and row has an entry even when the run
	// yields nothing. The run must have had all rows active, because its row duals come in the
	// order passed and are stored here by program row.
	out.reduced_cost.assign(program.ColumnCount(), 0.0);
	out.basis_status.assign(program.ColumnCount(), "NONBASIC");
	out.row_dual.assign(program.RowCount(), 0.0);
	if (!run.Ok() || run.Status() != kHighsModelStatusOptimal) {
		return;
	}
	if (run.HasDual()) {
		run.Values(nullptr, &out.reduced_cost, &out.row_dual);
	}
	if (run.HasBasis()) {
		std::vector<HighsInt> basis = run.ColumnBasis();
		for (size_t c = 0; c < program.ColumnCount(); c++) {
			out.basis_status[c] = BasisText(basis[c]);
		}
	}
}

// Duals, reduced costs and basis of the LP with every integer column fixed at the solution.
void FillSensitivity(const LinearProgram &program, const Solution &best, double seconds_left, SolveResult &out) {
	// An integer problem has no duals of its own. Fixing the integers at the solution leaves a
	// plain LP whose duals describe changes around that choice; continuous columns stay free to
	// move.
	LinearProgram fixed = program;
	for (size_t c = 0; c < fixed.ColumnCount(); c++) {
		if (fixed.col_integer[c]) {
			// Solver values are integral only within a tolerance, so 0.9999998 becomes 1 before it
			// is used as both bounds.
			double v = std::round(best.col_value[c]);
			fixed.col_lower[c] = v;
			fixed.col_upper[c] = v;
			fixed.col_integer[c] = false;
		}
	}
	std::vector<bool> all(fixed.RowCount(), true);
	Run run(fixed, all, seconds_left);
	ReadSensitivity(program, run, out);
}

// Deletion filter: drop each row in turn and keep it dropped while the rest stays infeasible; what
// remains is an irreducible infeasible set of rows (given the column bounds).
void FindConflict(const LinearProgram &program, const std::vector<bool> &start, SolveResult &out) {
	// Expects the rows in start to be infeasible together. With x >= 5, x <= 3 and x <= 9,
	// dropping either of the first two makes the rest feasible, so both return; dropping the third
	// leaves it infeasible, so it stays out. This costs one solve per active row.
	std::vector<bool> active = start;
	for (size_t r = 0; r < program.RowCount(); r++) {
		if (!active[r]) {
			continue;
		}
		active[r] = false;
		// No time limit here: a probe cut short would not report infeasible, and its row would be
		// kept without need.
		Run run(program, active, kInfinity);
		if (!IsInfeasible(run.Status())) {
			active[r] = true;
		}
	}
	out.row_in_conflict = active;
	out.found_conflict = true;
}

// Cuts off one assignment of the binary columns: at least one of them must flip.
void AddNoGood(LinearProgram &program, const std::vector<size_t> &binaries, const std::vector<double> &values) {
	// For values 1, 0, 1 the row is -a + b - c >= -1. The same assignment gives -2 and is cut off,
	// while any single flip raises the sum to -1 and is allowed.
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
	// A limit that is zero, negative or not finite means no limit.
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
	bool sensitivity_read = false;
	{
		Run run(program, all_rows, seconds_left(), &options.interrupted);
		HighsInt status = run.Status();
		if (status == kHighsModelStatusInterrupt) {
			out.status = "INTERRUPTED";
			return out;
		}
		if (run.HasPrimal() && (status == kHighsModelStatusOptimal || status == kHighsModelStatusTimeLimit ||
		                        status == kHighsModelStatusSolutionLimit)) {
			Solution best;
			run.Values(&best.col_value, nullptr, nullptr);
			// Recomputed from the column values and the program's own costs, offset included, so
			// every solution is measured the same way.
			best.objective = Objective(program, best.col_value);
			out.solutions.push_back(std::move(best));
			out.status = status == kHighsModelStatusOptimal ? "OPTIMAL" : "TIME_LIMIT";
			if (!program.HasIntegers()) {
				// Without integer columns the program with them fixed is this one: its duals are this run's.
				ReadSensitivity(program, run, out);
				sensitivity_read = true;
			}
			out.mip_gap = program.HasIntegers() ? run.MipGap() : 0.0;
			if (!std::isfinite(out.mip_gap)) {
				out.mip_gap = 0.0;
			}
		} else if (status == kHighsModelStatusTimeLimit) {
			out.status = "TIME_LIMIT";
		} else if (IsInfeasible(status)) {
			out.status = "INFEASIBLE";
		} else if (status == kHighsModelStatusUnbounded) {
			out.status = "UNBOUNDED";
		} else if (status == kHighsModelStatusUnboundedOrInfeasible) {
			out.status = "INFEASIBLE_OR_UNBOUNDED";
		} else if (status == kHighsModelStatusModelEmpty) {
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
		// With all costs zero the problem cannot be unbounded, so an infeasible answer settles the
		// question. Otherwise the ambiguous status stands.
		std::fill(feasibility.col_cost.begin(), feasibility.col_cost.end(), 0.0);
		Run run(feasibility, all_rows, seconds_left(), &options.interrupted);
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
		// Columns fixed at 0 or 1 qualify too; they cannot flip, so they add only a constant to
		// the cut. General integers and continuous columns are left out, so enumerated solutions
		// always differ in some binary.
		if (program.col_integer[c] && program.col_lower[c] >= 0 && program.col_upper[c] <= 1) {
			binaries.push_back(c);
		}
	}
	if (options.solution_limit > 1 && out.status == "OPTIMAL" && !binaries.empty()) {
		// The cuts gather in a copy, which keeps the row indices of the results those of the
		// original program.
		LinearProgram more = program;
		while (out.solutions.size() < options.solution_limit) {
			// Only the newest solution needs a cut, as earlier cuts are still in the copy.
			AddNoGood(more, binaries, out.solutions.back().col_value);
			std::vector<bool> rows(more.RowCount(), true);
			Run run(more, rows, seconds_left(), &options.interrupted);
			if (run.Status() == kHighsModelStatusInterrupt) {
				out.status = "INTERRUPTED";
				out.solutions.clear();
				return out;
			}
			// Without a feasible point the search ends and the solutions already found are kept.
			if (!run.HasPrimal()) {
				break;
			}
			Solution next;
			run.Values(&next.col_value, nullptr, nullptr);
			next.objective = Objective(program, next.col_value);
			out.solutions.push_back(std::move(next));
		}
		if (out.solutions.size() == options.solution_limit) {
			out.status = "SOLUTION_LIMIT";
		}
	}
	// Uses the first solution, the one from the initial run, not the last one enumerated.
	if (!sensitivity_read) {
		FillSensitivity(program, out.solutions.front(), seconds_left(), out);
	}
	std::chrono::duration<double> spent = Clock::now() - started;
	out.solve_time = spent.count();
	return out;
}

} // namespace solver
} // namespace marlo
