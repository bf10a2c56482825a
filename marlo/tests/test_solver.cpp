// The solve step on small programs whose optima, duals and conflicts are known by hand.
#include "check.hpp"
#include "marlo/solver/linear_program.hpp"

#include <cmath>

using marlo::solver::kInfinity;
using marlo::solver::LinearProgram;
using marlo::solver::Solve;
using marlo::solver::SolveOptions;

namespace {

bool Near(double a, double b) {
	return std::fabs(a - b) < 1e-6;
}

// max 3x + 2y  s.t. x + y <= 4, x + 3y <= 9, x <= 3: optimum x=3, y=1, objective 11;
// the first row binds with dual 2, the bound on x with reduced cost 1, the second row is slack.
void LinearOptimumAndDuals() {
	LinearProgram lp;
	lp.maximize = true;
	size_t x = lp.AddColumn(3, 0, 3, false);
	size_t y = lp.AddColumn(2, 0, kInfinity, false);
	lp.AddRow(-kInfinity, 4, {{x, 1}, {y, 1}});
	lp.AddRow(-kInfinity, 9, {{x, 1}, {y, 3}});
	auto result = Solve(lp);
	CHECK_EQ(result.status, std::string("OPTIMAL"));
	CHECK(Near(result.solutions.at(0).objective, 11));
	CHECK(Near(result.solutions[0].col_value[x], 3));
	CHECK(Near(result.solutions[0].col_value[y], 1));
	CHECK(Near(result.row_dual[0], 2));
	CHECK(Near(result.row_dual[1], 0));
	CHECK(Near(result.reduced_cost[x], 1));
	CHECK_EQ(result.basis_status[x], std::string("AT_UPPER"));
	CHECK_EQ(result.basis_status[y], std::string("BASIC"));
}

// Knapsack over three binaries (weights 3, 4, 5, capacity 7, values 4, 5, 6): best {0, 1} = 9.
void IntegerOptimumAndEnumeration() {
	LinearProgram lp;
	lp.maximize = true;
	double weight[] = {3, 4, 5};
	double value[] = {4, 5, 6};
	std::vector<std::pair<size_t, double>> row;
	for (int i = 0; i < 3; i++) {
		row.emplace_back(lp.AddColumn(value[i], 0, 1, true), weight[i]);
	}
	lp.AddRow(-kInfinity, 7, row);
	auto best = Solve(lp);
	CHECK_EQ(best.status, std::string("OPTIMAL"));
	CHECK(Near(best.solutions.at(0).objective, 9));
	SolveOptions three;
	three.solution_limit = 3;
	auto several = Solve(lp, three);
	CHECK_EQ(several.status, std::string("SOLUTION_LIMIT"));
	CHECK_EQ(several.solutions.size(), size_t(3));
	CHECK(Near(several.solutions[0].objective, 9));
	CHECK(several.solutions[1].col_value != several.solutions[0].col_value);
	// only 5 feasible subsets exist (none, three singletons, {0,1}): asking for more ends at them
	SolveOptions many;
	many.solution_limit = 20;
	auto all = Solve(lp, many);
	CHECK_EQ(all.status, std::string("OPTIMAL"));
	CHECK_EQ(all.solutions.size(), size_t(5));
}

// x >= 2 (row 0), x <= 1 (row 1), y <= 5 (row 2, innocent): the conflict is rows 0 and 1.
void InfeasibleWithConflict() {
	LinearProgram lp;
	size_t x = lp.AddColumn(1, -kInfinity, kInfinity, false);
	size_t y = lp.AddColumn(1, 0, kInfinity, false);
	lp.AddRow(2, kInfinity, {{x, 1}});
	lp.AddRow(-kInfinity, 1, {{x, 1}});
	lp.AddRow(-kInfinity, 5, {{y, 1}});
	SolveOptions options;
	options.conflict = true;
	auto result = Solve(lp, options);
	CHECK_EQ(result.status, std::string("INFEASIBLE"));
	CHECK(result.found_conflict);
	CHECK(result.row_in_conflict[0]);
	CHECK(result.row_in_conflict[1]);
	CHECK(!result.row_in_conflict[2]);
	CHECK(result.solutions.empty());
}

void UnboundedAndEmpty() {
	LinearProgram lp;
	lp.maximize = true;
	lp.AddColumn(1, 0, kInfinity, false);
	auto result = Solve(lp);
	CHECK(result.status == "UNBOUNDED" || result.status == "INFEASIBLE_OR_UNBOUNDED");
	auto empty = Solve(LinearProgram());
	CHECK_EQ(empty.status, std::string("OPTIMAL"));
	CHECK_EQ(empty.solutions.size(), size_t(1));
}

} // namespace

int main() {
	marlo_test::RunTest("LinearOptimumAndDuals", LinearOptimumAndDuals);
	marlo_test::RunTest("IntegerOptimumAndEnumeration", IntegerOptimumAndEnumeration);
	marlo_test::RunTest("InfeasibleWithConflict", InfeasibleWithConflict);
	marlo_test::RunTest("UnboundedAndEmpty", UnboundedAndEmpty);
	return marlo_test::Summary();
}
