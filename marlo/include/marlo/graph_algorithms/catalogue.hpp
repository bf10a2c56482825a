// The algorithms a query may call by name: each one's result columns, its
// parameters (checked here, because the package passes any value through), and
// one entry point that runs it over a built graph. The call itself arrives as
// the OPTIONS record of a graph-algorithm relationship call; ReadGraphCall
// turns that record into a GraphCall that the compiler and the table function
// both read.
#pragma once

#include "marlo/ast/record.hpp"
#include "marlo/graph_algorithms/algorithms.hpp"
#include "marlo/graph_algorithms/graph.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace marlo {
namespace graph_algorithms {

enum class ColumnType { NODE, INTEGER, FLOAT, BOOLEAN };

struct ColumnSpec {
	const char *name;
	ColumnType type;
};

struct AlgorithmSpec {
	const char *name;
	std::vector<ColumnSpec> columns;
};

// Null for a name the engine does not compute.
const AlgorithmSpec *FindAlgorithm(const std::string &name);

// Node-set parameters name query variables; the compiler reads them, the computation does not.
bool IsNodeSetParameter(const std::string &name);

struct GraphCall {
	std::string algorithm;
	std::vector<std::string> columns;
	std::string node_concept;
	std::string edge_concept;
	std::string src_concept;
	std::string dst_concept;
	std::string src_rel;
	std::string dst_rel;
	std::string weight_rel;
	bool directed = true;
	bool weighted = false;
	Aggregator aggregator = Aggregator::NONE;
	// param_<name> records by name (without the prefix), in record order.
	std::vector<std::pair<std::string, std::string>> parameters;

	const AlgorithmSpec &Spec() const;
	// The value of a parameter, or null when it was not sent.
	const std::string *Parameter(const std::string &name) const;
};

// Reads and checks the OPTIONS record: known algorithm, the catalogue's result columns, the ten graph
// options, parameters that the algorithm takes with values in range. Throws MarloError otherwise.
GraphCall ReadGraphCall(const Record &options);

// A result table: NODE columns hold node indices, INTEGER and BOOLEAN columns integers.
struct ResultColumn {
	ColumnType type;
	std::vector<int64_t> integers;
	std::vector<double> floats;
};

struct AlgorithmResult {
	std::vector<ResultColumn> columns;
	size_t rows = 0;
};

AlgorithmResult RunAlgorithm(const GraphCall &call, const Graph &graph);

// A bound on the steps RunAlgorithm takes for `call` on `graph` (an arc or a node looked at is one step), for the
// algorithms whose cost the graph's size bounds; infinity for the others.
double WorkBound(const GraphCall &call, const Graph &graph);

// The result tables RunAlgorithm builds: node pairs, scored node pairs, node triples.
AlgorithmResult Pairs(const std::vector<NodePair> &pairs);
AlgorithmResult Scores(const std::vector<PairScore> &scores);
AlgorithmResult Triples(const std::vector<std::array<size_t, 3>> &triples);

} // namespace graph_algorithms
} // namespace marlo
