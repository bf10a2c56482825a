// The graph of a graph-algorithm call, read from the model's tables through the
// engine's own connection (committed data): its nodes in key order and the
// edges between them. Both answers are read as typed chunks.
#pragma once

#include "marlo/graph_algorithms/catalogue.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace marlo {
struct Engine;
namespace glue {

struct GraphNodes {
	// Node index -> the key as text, and back.
	std::vector<std::string> keys;
	std::unordered_map<std::string, size_t> index;
};

graph_algorithms::Graph LoadGraph(Engine &engine, const graph_algorithms::GraphCall &call, GraphNodes &nodes);

} // namespace glue
} // namespace marlo
