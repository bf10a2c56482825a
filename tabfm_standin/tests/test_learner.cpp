// The stand-in's learner without a database: neighbour choice (standardising, categories, missing
// values, tie order), the class shares and regression summaries built on it, the seeded context
// sample, and the refusals.
#include "tabfm/learner.hpp"

#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

using namespace tabfm;

namespace {

int failures = 0;

// Records a failure and carries on, so one run reports all failed checks; main turns the count
// into the exit code.
void Check(bool ok, const std::string &what) {
	if (!ok) {
		std::fprintf(stderr, "FAILED: %s\n", what.c_str());
		failures++;
	}
}

// The tolerance is absolute, which suits the small means and shares compared here.
bool Near(double a, double b) {
	return std::fabs(a - b) < 1e-9;
}

// Both lists need one entry for each feature; the entry of the kind a feature does not have stays
// nullopt.
FeatureRow Row(std::vector<std::optional<double>> numbers, std::vector<std::optional<std::string>> texts) {
	return FeatureRow {std::move(numbers), std::move(texts)};
}

// One numeric feature x.
FeatureRow X(std::optional<double> x) {
	return Row({x}, {std::nullopt});
}

void TestNeighbourChoice() {
	// Feature 0 spans thousands, feature 1 spans units: unscaled, feature 0 would decide alone.
	std::vector<FeatureKind> two_numbers = {FeatureKind::kNumeric, FeatureKind::kNumeric};
	// Feature 0 has a standard deviation of about 1118 and feature 1 of 0.5. From (1400, 0), row 1
	// is then 0.36 and 2 deviations away, row 2 only 0.54 and 0.
	std::vector<FeatureRow> context = {Row({0.0, 0.0}, {std::nullopt, std::nullopt}),
	                                   Row({1000.0, 1.0}, {std::nullopt, std::nullopt}),
	                                   Row({2000.0, 0.0}, {std::nullopt, std::nullopt}),
	                                   Row({3000.0, 1.0}, {std::nullopt, std::nullopt})};
	NeighbourIndex scaled(two_numbers, context);
	// Query (1400, 0): raw distance picks row 1 (1000,1); standardised, row 2 (2000,0) is nearer.
	Check(scaled.Nearest(Row({1400.0, 0.0}, {std::nullopt, std::nullopt})).front() == 2,
	      "numeric features are standardised on the context");

	std::vector<FeatureKind> mixed = {FeatureKind::kCategorical, FeatureKind::kNumeric};
	// Each row is the expected answer to a case below or a rival to it: row 0 has the wrong
	// category at the right number, row 3 the right category without a number.
	std::vector<FeatureRow> people = {Row({std::nullopt, 30.0}, {std::string("basic"), std::nullopt}),
	                                  Row({std::nullopt, 31.0}, {std::string("pro"), std::nullopt}),
	                                  Row({std::nullopt, 60.0}, {std::nullopt, std::nullopt}),
	                                  Row({std::nullopt, std::nullopt}, {std::string("pro"), std::nullopt})};
	NeighbourIndex index(mixed, people);
	struct Case {
		const char *what;
		FeatureRow query;
		size_t nearest;
	};
	// In the first case row 0 equals the query's 30 but is basic, while row 1 is pro and one off,
	// so row 1 must win. In the last, no row is gold and row 1 has the same 31.
	std::vector<Case> cases = {
	    {"an exact category match outweighs a small numeric gap", Row({std::nullopt, 30.0}, {std::string("pro"), std::nullopt}), 1},
	    {"a missing category matches a missing category", Row({std::nullopt, 60.0}, {std::nullopt, std::nullopt}), 2},
	    {"a missing number matches a missing number", Row({std::nullopt, std::nullopt}, {std::string("pro"), std::nullopt}), 3},
	    {"an unseen category matches nothing, so the number decides",
	     Row({std::nullopt, 31.0}, {std::string("gold"), std::nullopt}), 1},
	};
	for (const Case &c : cases) {
		Check(index.Nearest(c.query).front() == c.nearest, c.what);
	}

	// Equal distances keep context order; k is capped by the context and by 15.
	std::vector<FeatureRow> same(20, X(5.0));
	NeighbourIndex ties({FeatureKind::kNumeric}, same);
	std::vector<size_t> nearest = ties.Nearest(X(5.0));
	Check(nearest.size() == kNeighbours, "k is 15 for a context of 20");
	for (size_t i = 0; i < nearest.size(); i++) {
		Check(nearest[i] == i, "ties keep context order");
	}
	Check(NeighbourIndex({FeatureKind::kNumeric}, std::vector<FeatureRow>(4, X(1.0))).Nearest(X(0.0)).size() == 4,
	      "k is the context size below 15");
}

void TestClassifier() {
	// 20 rows: x < 10 labelled "a", else "b"; and one feature-less tie case.
	std::vector<FeatureRow> context;
	std::vector<std::string> labels;
	for (int x = 0; x < 20; x++) {
		context.push_back(X(x));
		labels.push_back(x < 10 ? "a" : "b");
	}
	Classifier classifier({FeatureKind::kNumeric}, context, labels);
	// The 15 nearest to 0 are 0..14: ten "a", five "b".
	ClassPrediction low = classifier.Predict(X(0.0));
	Check(low.label == "a" && Near(low.score, 10.0 / 15.0), "majority class and its share");
	Check(low.proba.size() == 2 && low.proba[0].first == "a" && low.proba[1].first == "b" &&
	          Near(low.proba[1].second, 5.0 / 15.0),
	      "proba lists every context class by label text");
	// The 15 nearest to 19 are 5 to 19: five "a" and ten "b".
	ClassPrediction high = classifier.Predict(X(19.0));
	Check(high.label == "b" && Near(high.score, 10.0 / 15.0), "the other end predicts the other class");

	// Two classes with equal shares: the smaller label text wins ("10" < "9" as text).
	Classifier tied({FeatureKind::kNumeric}, {X(1.0), X(1.0)}, {"9", "10"});
	ClassPrediction even = tied.Predict(X(1.0));
	Check(even.label == "10" && Near(even.score, 0.5), "a tie goes to the smaller label text");

	// A class absent from the neighbours still appears with share 0.
	std::vector<FeatureRow> far = context;
	std::vector<std::string> far_labels = labels;
	far.push_back(X(1000.0));
	far_labels.push_back("c");
	// The row at 1000 changes the scaling but not the order of distances from 0, so the neighbours
	// are still rows 0 to 14 and none is "c".
	ClassPrediction with_c = Classifier({FeatureKind::kNumeric}, far, far_labels).Predict(X(0.0));
	Check(with_c.proba.size() == 3 && with_c.proba[2].first == "c" && with_c.proba[2].second == 0.0,
	      "unreached classes keep a zero share");
}

// Each target equals its x, so the expected mean and spread follow directly from which rows are
// neighbours.
void TestRegressor() {
	std::vector<FeatureRow> context;
	std::vector<double> targets;
	for (int x = 0; x < 20; x++) {
		context.push_back(X(x));
		targets.push_back(x);
	}
	ValuePrediction low = Regressor({FeatureKind::kNumeric}, context, targets).Predict(X(0.0));
	// Neighbours 0..14: mean 7, population variance (15^2 - 1) / 12.
	Check(Near(low.value, 7.0), "regression is the neighbours' mean");
	// The variance is 224 / 12, about 18.67, its root about 4.32, and the score therefore about
	// 0.19.
	Check(Near(low.score, 1.0 / (1.0 + std::sqrt(224.0 / 12.0))), "score falls with the neighbours' spread");
	// Both targets are 3, so the spread is 0 and the score 1, although the query at 9 lies outside
	// the context. The score measures agreement, not distance.
	ValuePrediction flat = Regressor({FeatureKind::kNumeric}, {X(1.0), X(2.0)}, {3.0, 3.0}).Predict(X(9.0));
	Check(Near(flat.value, 3.0) && Near(flat.score, 1.0), "agreeing neighbours score 1");
}

void TestSampling() {
	std::vector<size_t> a = SampleContext(1000, 50, 42);
	Check(a == SampleContext(1000, 50, 42), "a seed gives the same sample");
	Check(a != SampleContext(1000, 50, 43), "another seed gives another sample");
	Check(a.size() == 50 && std::set<size_t>(a.begin(), a.end()).size() == 50, "no row twice");
	// Testing the last index is enough for the range once the loop has shown that the indexes
	// increase.
	bool sorted_in_range = a.back() < 1000;
	for (size_t i = 1; i < a.size(); i++) {
		sorted_in_range = sorted_in_range && a[i - 1] < a[i];
	}
	Check(sorted_in_range, "sample is increasing and in range");
	// With nothing to leave out, the result is every index in order, whatever the seed.
	Check(SampleContext(5, 5, 1) == std::vector<size_t>({0, 1, 2, 3, 4}), "a cap at the size keeps every row");
	Check(SampleContext(3, 10, 1).size() == 3, "a cap above the size keeps every row");
}

// Passes only if body throws a TabfmError whose message contains part. An exception of another
// type is not caught here and ends the test program.
template <class F>
void ExpectRefusal(const std::string &what, const std::string &part, F &&body) {
	try {
		body();
		Check(false, what + ": no refusal");
	} catch (const TabfmError &error) {
		Check(std::string(error.what()).find(part) != std::string::npos,
		      what + ": message '" + error.what() + "' lacks '" + part + "'");
	}
}

// The constructors themselves must throw, before any prediction: on an empty context, on two
// labels for one row, and on a row with two values where one feature is declared.
void TestRefusals() {
	ExpectRefusal("empty context", "no labelled rows",
	              [] { NeighbourIndex({FeatureKind::kNumeric}, std::vector<FeatureRow> {}); });
	ExpectRefusal("label count", "2 labels for 1 context rows",
	              [] { Classifier({FeatureKind::kNumeric}, {X(1.0)}, {"a", "b"}); });
	ExpectRefusal("row width", "has 2 values where the context has 1 features",
	              [] { NeighbourIndex({FeatureKind::kNumeric}, {Row({1.0, 2.0}, {std::nullopt, std::nullopt})}); });
}

} // namespace

int main() {
	TestNeighbourChoice();
	TestClassifier();
	TestRegressor();
	TestSampling();
	TestRefusals();
	// A nonzero exit code is what lets a test runner notice the failures.
	if (failures) {
		std::fprintf(stderr, "%d failed\n", failures);
		return 1;
	}
	std::printf("tabfm learner: all checks passed\n");
	return 0;
}
