// The stand-in's in-context learner: k nearest neighbours over the context rows, with numeric
// features standardised on the context and categorical features compared by exact match. It is
// deterministic and cheap, so that predictions can be checked by hand and leave-one-out callers
// see answers that move only when the removed row mattered. No DuckDB here: the glue feeds it rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tabfm {

// Every refusal of the stand-in; the glue turns it into the statement's error.
class TabfmError : public std::runtime_error {
public:
	explicit TabfmError(const std::string &message) : std::runtime_error(message) {
	}
};

enum class FeatureKind { kNumeric, kCategorical };

// One row of feature values. For feature i only the slot its kind names is read: numbers[i] for a
// numeric feature, texts[i] for a categorical one; nullopt is a missing value.
struct FeatureRow {
	std::vector<std::optional<double>> numbers;
	std::vector<std::optional<std::string>> texts;
};

// Neighbours considered per prediction, before the context size caps it.
constexpr size_t kNeighbours = 15;

class NeighbourIndex {
public:
	NeighbourIndex(std::vector<FeatureKind> kinds, const std::vector<FeatureRow> &context);

	// Indices of the k = min(15, context size) nearest context rows, nearest first; equal distances
	// keep context order, so the answer never depends on sort internals.
	std::vector<size_t> Nearest(const FeatureRow &query) const;
	size_t ContextSize() const {
		return rows_.size();
	}

private:
	// Numeric values are stored standardised; categorical ones as codes of a per-feature dictionary
	// (-1 missing), so a distance never compares text.
	std::vector<double> Encode(const FeatureRow &row) const;
	double Distance(const std::vector<double> &a, const std::vector<double> &b) const;

	std::vector<FeatureKind> kinds_;
	std::vector<double> means_;
	std::vector<double> scales_;
	std::vector<std::vector<std::string>> dictionaries_;
	std::vector<std::vector<double>> rows_;
};

struct ClassPrediction {
	std::string label;
	double score = 0;
	// Every class of the context, by label text, with its share among the neighbours.
	std::vector<std::pair<std::string, double>> proba;
};

struct ValuePrediction {
	double value = 0;
	double score = 0;
};

class Classifier {
public:
	Classifier(std::vector<FeatureKind> kinds, const std::vector<FeatureRow> &context, std::vector<std::string> labels);
	ClassPrediction Predict(const FeatureRow &query) const;

private:
	NeighbourIndex index_;
	std::vector<std::string> classes_;
	std::vector<size_t> class_of_row_;
};

class Regressor {
public:
	Regressor(std::vector<FeatureKind> kinds, const std::vector<FeatureRow> &context, std::vector<double> targets);
	// The neighbours' mean; the score 1 / (1 + their standard deviation) falls as they disagree.
	ValuePrediction Predict(const FeatureRow &query) const;

private:
	NeighbourIndex index_;
	std::vector<double> targets_;
};

// Indices of `wanted` of `available` rows drawn without replacement by a generator seeded with
// `seed`, in increasing order; all rows when `wanted` is at least `available`. The generator is our
// own so that a seed gives the same sample with every compiler and standard library.
std::vector<size_t> SampleContext(size_t available, size_t wanted, uint64_t seed);

} // namespace tabfm
