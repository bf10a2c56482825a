// The graph computations one by one, over node indices. Node order matters only
// where an answer must be deterministic (component and community labels, pivots):
// there the smaller index comes first, and the caller numbers nodes in key order.
#pragma once

#include "marlo/graph_algorithms/graph.hpp"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace marlo {
namespace graph_algorithms {

using NodePair = std::pair<size_t, size_t>;

// Neighbours: (node, other) pairs, each once, ascending.
std::vector<NodePair> NeighbourPairs(const Graph &graph);
std::vector<NodePair> InNeighbourPairs(const Graph &graph);
std::vector<NodePair> OutNeighbourPairs(const Graph &graph);
// (u, v, w) with u != v and w a neighbour of both.
std::vector<std::array<size_t, 3>> CommonNeighbours(const Graph &graph);

// Edge counts per node (a directed graph's degree is in + out); weighted: the sum of the weights.
std::vector<double> Degrees(const Graph &graph, bool incoming, bool outgoing, bool weighted);

std::vector<double> DegreeCentrality(const Graph &graph);
struct IterationLimits {
	double tolerance = 1e-06;
	int64_t max_iter = 200;
};
// Power iterations: `converged`, when given, tells whether the change fell under the tolerance within
// max_iter iterations (otherwise the values are the last iterate, not the answer).
std::vector<double> EigenvectorCentrality(const Graph &graph, const IterationLimits &limits, bool weighted,
                                          bool *converged = nullptr);
std::vector<double> PageRank(const Graph &graph, double damping, const IterationLimits &limits, bool weighted,
                             bool *converged = nullptr);
// Normalised betweenness from `pivots` evenly spread sources (all of them when pivots >= n), shortest paths
// by hops or, when weighted, by weight.
std::vector<double> BetweennessCentrality(const Graph &graph, int64_t pivots, bool weighted);

// Triangles of the simple undirected view, each once as a < b < c.
std::vector<std::array<size_t, 3>> UniqueTriangles(const Graph &graph);
std::vector<int64_t> TriangleCounts(const Graph &graph);
std::vector<double> LocalClustering(const Graph &graph);

// (u, v): v is reached from u by one or more edges; (u, u) only on a cycle through u.
std::vector<NodePair> Reachable(const Graph &graph);
struct Distance {
	size_t from;
	size_t to;
	double length;
};
// Every reachable pair with its shortest distance, (u, u) at 0; hops, or weights (none negative) when weighted.
std::vector<Distance> Distances(const Graph &graph, bool weighted);
// Lower and upper bound of the largest finite shortest-path distance in hops; equal when computed exactly.
std::pair<int64_t, int64_t> DiameterRange(const Graph &graph);

// Dense labels 0.. in the order of each component's smallest node.
std::vector<int64_t> WeakComponents(const Graph &graph);
bool IsConnected(const Graph &graph);
// Directed: no directed cycle; undirected: a forest (no self-loop, no parallel edges, no cycle).
bool IsAcyclic(const Graph &graph);

enum class Similarity { JACCARD, COSINE, ADAMIC_ADAR };
struct PairScore {
	size_t u;
	size_t v;
	double score;
};
// Pairs u != v sharing at least one neighbour (every other pair scores 0).
std::vector<PairScore> NeighbourSimilarity(const Graph &graph, Similarity measure);
// The same rows one node at a time, over scratch space kept from node to node. Append(u) gives the rows
// (u, v, score), v ascending; turned round, (v, u, score): the scores are symmetric, and the shared
// neighbours of a pair are summed in the same order from either end.
class SimilarityRows {
public:
	SimilarityRows(const Graph &graph, Similarity measure);
	void Append(size_t u, bool turned, std::vector<PairScore> &out);

private:
	const Graph &graph_;
	Similarity measure_;
	InterruptCheck check_;
	std::vector<double> shared_;
	std::vector<size_t> touched_;
};
// Pairs u != v whose degrees are both above 0: the product of their neighbour counts.
std::vector<PairScore> PreferentialAttachment(const Graph &graph);

struct CommunityOptions {
	int64_t max_levels = 1;
	int64_t max_sweeps = 10;
	double level_tolerance = 0.01;
	double sweep_tolerance = 0.0001;
	uint64_t seed = 8675309;
	double resolution = 1.0;
	double teleportation_rate = 0.15;
};
// Every community method returns dense labels 0.. in the order of each community's smallest node.
std::vector<int64_t> Louvain(const Graph &graph, const CommunityOptions &options, bool weighted);
std::vector<int64_t> Leiden(const Graph &graph, const CommunityOptions &options, bool weighted);
std::vector<int64_t> LabelPropagation(const Graph &graph, const CommunityOptions &options, bool weighted);
std::vector<int64_t> Infomap(const Graph &graph, const CommunityOptions &options, bool weighted);

// Modularity of a labelling over the undirected view, for tests and tuning.
double Modularity(const Graph &graph, const std::vector<int64_t> &labels, double resolution, bool weighted);

} // namespace graph_algorithms
} // namespace marlo
