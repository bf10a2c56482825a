// Calls whose node columns a query bounds by node sets (a node-set parameter, or
// a filtered node variable bound to the column). The answer is the rows of
// RunAlgorithm whose bounded columns hold nodes of their sets, with the same
// values; where the algorithm allows it the work starts from the bound nodes
// only: shortest paths and reachability search from bound sources (or backwards
// from bound targets), similarity and neighbour rows are built for bound nodes,
// triangles are looked for around them. Every other algorithm runs over the
// whole graph and its rows are then cut to the sets.
#pragma once

#include "marlo/graph_algorithms/catalogue.hpp"

#include <optional>
#include <string>
#include <vector>

namespace marlo {
namespace graph_algorithms {

// The nodes a result column may hold (any order, repeats allowed), or none for every node.
using NodeBound = std::optional<std::vector<size_t>>;

// True when a bound on a node column cuts the algorithm's work, not only its rows.
bool NarrowsComputation(const std::string &algorithm);

// One bound per result column of the call (a non-node column must be unbounded). Weighted distances
// searched backwards from bound targets add the weights of a path from its far end, so they may differ
// from the forward sum in the last place; a bound source always searches forwards.
AlgorithmResult RunBounded(const GraphCall &call, const Graph &graph, const std::vector<NodeBound> &bounds);

} // namespace graph_algorithms
} // namespace marlo
