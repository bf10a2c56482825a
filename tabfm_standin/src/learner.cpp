/*
 * Predicts a class or a number for a row from the context rows closest to it. NeighbourIndex
 * learns a mean and scale for numeric features and a sorted dictionary for categorical ones, then
 * stores the context encoded with them; a query passes through the same Encode, so both sides are
 * comparable. Classifier and Regressor each own an index and keep their labels or targets in
 * context order, because the row numbers from Nearest are used to look them up. SampleContext
 * stands apart and picks a repeatable subset of row numbers.
 */
#include "tabfm/learner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace tabfm {

namespace {

// Dictionary codes start at 0, so -1 cannot collide with one. Two missing categories therefore
// compare as equal.
constexpr double kMissingCode = -1;

// Both vectors must have the full width, although only one slot is read per feature; later code
// indexes them without checking.
void CheckRowWidth(const FeatureRow &row, size_t width) {
	if (row.numbers.size() != width || row.texts.size() != width) {
		throw TabfmError("anofox_tabfm: a feature row has " + std::to_string(row.numbers.size()) +
		                 " values where the context has " + std::to_string(width) + " features");
	}
}

// SplitMix64: tiny, well mixed and fully specified here, unlike the standard distributions.
class SeededGenerator {
public:
	explicit SeededGenerator(uint64_t seed) : state_(seed) {
	}
	uint64_t Next() {
		// The state moves on before it is mixed, and unsigned arithmetic wraps by definition, so
		// the sequence is the same on every platform.
		uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
		z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
		z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
		return z ^ (z >> 31);
	}
	// Below `bound` (> 0); the modulo bias is irrelevant at context sizes.
	uint64_t Below(uint64_t bound) {
		return Next() % bound;
	}

private:
	uint64_t state_;
};

} // namespace

// kinds_ is declared first, so it already holds the moved kinds when the other members take their
// size from it.
NeighbourIndex::NeighbourIndex(std::vector<FeatureKind> kinds, const std::vector<FeatureRow> &context)
    : kinds_(std::move(kinds)), means_(kinds_.size(), 0.0), scales_(kinds_.size(), 1.0),
      dictionaries_(kinds_.size()) {
	if (context.empty()) {
		throw TabfmError("anofox_tabfm: the context has no labelled rows to learn from");
	}
	const size_t width = kinds_.size();
	// Every row is checked before the loops below index into it.
	for (const FeatureRow &row : context) {
		CheckRowWidth(row, width);
	}
	for (size_t f = 0; f < width; f++) {
		if (kinds_[f] == FeatureKind::kNumeric) {
			double sum = 0;
			size_t count = 0;
			for (const FeatureRow &row : context) {
				// Infinite and NaN values are left out like missing ones; a single one would
				// otherwise spoil the mean of the whole feature.
				if (row.numbers[f] && std::isfinite(*row.numbers[f])) {
					sum += *row.numbers[f];
					count++;
				}
			}
			// With no usable value the feature keeps mean 0 and scale 1. All context rows are then
			// missing here, so it adds the same amount to each distance and cannot change the
			// order.
			if (count == 0) {
				continue;
			}
			means_[f] = sum / static_cast<double>(count);
			double squares = 0;
			for (const FeatureRow &row : context) {
				if (row.numbers[f] && std::isfinite(*row.numbers[f])) {
					double d = *row.numbers[f] - means_[f];
					squares += d * d;
				}
			}
			// This divides by the count, not by count - 1: values 10 and 20 give mean 15 and
			// deviation 5, and are stored as -1 and 1.
			double deviation = std::sqrt(squares / static_cast<double>(count));
			// A constant feature says nothing; scale 1 keeps test rows off it comparable.
			scales_[f] = deviation > 0 ? deviation : 1.0;
		} else {
			auto &dictionary = dictionaries_[f];
			for (const FeatureRow &row : context) {
				if (row.texts[f]) {
					dictionary.push_back(*row.texts[f]);
				}
			}
			std::sort(dictionary.begin(), dictionary.end());
			dictionary.erase(std::unique(dictionary.begin(), dictionary.end()), dictionary.end());
		}
	}
	// Encoding has to wait until the means, scales and dictionaries of all features are final.
	rows_.reserve(context.size());
	for (const FeatureRow &row : context) {
		rows_.push_back(Encode(row));
	}
}

// A missing number becomes NaN, which no finite input is meant to share. With the dictionary
// {blue, red}, red becomes 1, the unseen green becomes 2 (the dictionary's size) and a missing
// text -1.
std::vector<double> NeighbourIndex::Encode(const FeatureRow &row) const {
	CheckRowWidth(row, kinds_.size());
	std::vector<double> encoded(kinds_.size(), std::numeric_limits<double>::quiet_NaN());
	for (size_t f = 0; f < kinds_.size(); f++) {
		if (kinds_[f] == FeatureKind::kNumeric) {
			if (row.numbers[f] && std::isfinite(*row.numbers[f])) {
				encoded[f] = (*row.numbers[f] - means_[f]) / scales_[f];
			}
			continue;
		}
		encoded[f] = kMissingCode;
		if (row.texts[f]) {
			const auto &dictionary = dictionaries_[f];
			auto it = std::lower_bound(dictionary.begin(), dictionary.end(), *row.texts[f]);
			// A category unseen in the context matches nothing, not even another unseen one.
			encoded[f] = it != dictionary.end() && *it == *row.texts[f]
			                 ? static_cast<double>(it - dictionary.begin())
			                 : static_cast<double>(dictionary.size());
		}
	}
	return encoded;
}

// The sum of squares is left without a root, since only the order matters. A differing category
// costs 1, as much as a numeric gap of one standard deviation. The first argument must be the
// query: only its side is tested for the unseen code, which context rows cannot have.
double NeighbourIndex::Distance(const std::vector<double> &a, const std::vector<double> &b) const {
	double total = 0;
	for (size_t f = 0; f < kinds_.size(); f++) {
		if (kinds_[f] == FeatureKind::kNumeric) {
			bool a_missing = std::isnan(a[f]);
			bool b_missing = std::isnan(b[f]);
			if (a_missing || b_missing) {
				// Two missing values agree and cost nothing; one missing against one present costs
				// 1.
				total += a_missing == b_missing ? 0.0 : 1.0;
			} else {
				double d = a[f] - b[f];
				total += d * d;
			}
		} else if (a[f] != b[f] || a[f] == static_cast<double>(dictionaries_[f].size())) {
			total += 1.0;
		}
	}
	return total;
}

std::vector<size_t> NeighbourIndex::Nearest(const FeatureRow &query) const {
	std::vector<double> encoded = Encode(query);
	std::vector<std::pair<double, size_t>> scored;
	scored.reserve(rows_.size());
	for (size_t i = 0; i < rows_.size(); i++) {
		scored.emplace_back(Distance(encoded, rows_[i]), i);
	}
	// At least 1, because the constructor refuses an empty context; both Predict methods divide by
	// this count.
	size_t k = std::min(kNeighbours, scored.size());
	// Pairs compare by distance and then by row number, which is what keeps ties in context order.
	std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k), scored.end());
	std::vector<size_t> nearest;
	nearest.reserve(k);
	for (size_t i = 0; i < k; i++) {
		nearest.push_back(scored[i].second);
	}
	return nearest;
}

Classifier::Classifier(std::vector<FeatureKind> kinds, const std::vector<FeatureRow> &context,
                       std::vector<std::string> labels)
    : index_(std::move(kinds), context) {
	if (labels.size() != context.size()) {
		throw TabfmError("anofox_tabfm: " + std::to_string(labels.size()) + " labels for " +
		                 std::to_string(context.size()) + " context rows");
	}
	classes_ = labels;
	std::sort(classes_.begin(), classes_.end());
	classes_.erase(std::unique(classes_.begin(), classes_.end()), classes_.end());
	class_of_row_.reserve(labels.size());
	for (const std::string &label : labels) {
		// Each label is in classes_, so the search lands on it exactly: labels b, a, b give
		// classes a, b and row classes 1, 0, 1.
		class_of_row_.push_back(
		    static_cast<size_t>(std::lower_bound(classes_.begin(), classes_.end(), label) - classes_.begin()));
	}
}

ClassPrediction Classifier::Predict(const FeatureRow &query) const {
	std::vector<size_t> nearest = index_.Nearest(query);
	std::vector<size_t> votes(classes_.size(), 0);
	for (size_t row : nearest) {
		votes[class_of_row_[row]]++;
	}
	ClassPrediction out;
	size_t best = 0;
	for (size_t c = 0; c < classes_.size(); c++) {
		// Classes without a neighbour are listed too, with share 0. Nine votes out of 15 give 0.6.
		double share = static_cast<double>(votes[c]) / static_cast<double>(nearest.size());
		out.proba.emplace_back(classes_[c], share);
		// Strictly greater: a tie goes to the smaller label text, which comes first.
		if (votes[c] > votes[best]) {
			best = c;
		}
	}
	out.label = classes_[best];
	// proba was filled in the order of classes_, so the same index fits both.
	out.score = out.proba[best].second;
	return out;
}

Regressor::Regressor(std::vector<FeatureKind> kinds, const std::vector<FeatureRow> &context,
                     std::vector<double> targets)
    : index_(std::move(kinds), context), targets_(std::move(targets)) {
	if (targets_.size() != context.size()) {
		throw TabfmError("anofox_tabfm: " + std::to_string(targets_.size()) + " targets for " +
		                 std::to_string(context.size()) + " context rows");
	}
}

ValuePrediction Regressor::Predict(const FeatureRow &query) const {
	std::vector<size_t> nearest = index_.Nearest(query);
	double sum = 0;
	for (size_t row : nearest) {
		sum += targets_[row];
	}
	double mean = sum / static_cast<double>(nearest.size());
	double squares = 0;
	for (size_t row : nearest) {
		squares += (targets_[row] - mean) * (targets_[row] - mean);
	}
	double deviation = std::sqrt(squares / static_cast<double>(nearest.size()));
	// Neighbours with targets 2 and 4 give mean 3, deviation 1 and score 0.5; full agreement gives
	// score 1.
	return ValuePrediction {mean, 1.0 / (1.0 + deviation)};
}

std::vector<size_t> SampleContext(size_t available, size_t wanted, uint64_t seed) {
	std::vector<size_t> indices(available);
	std::iota(indices.begin(), indices.end(), size_t {0});
	// This also covers zero available rows, so below this point the generator's bound is at least
	// 1.
	if (wanted >= available) {
		return indices;
	}
	SeededGenerator generator(seed);
	for (size_t i = 0; i < wanted; i++) {
		// Draws from the rows not yet picked: with 5 available and i = 2, Below(3) gives 0 to 2,
		// so j is 2 to 4. The swap moves the pick to the front, so it cannot be drawn again.
		size_t j = i + static_cast<size_t>(generator.Below(available - i));
		std::swap(indices[i], indices[j]);
	}
	indices.resize(wanted);
	std::sort(indices.begin(), indices.end());
	return indices;
}

} // namespace tabfm
