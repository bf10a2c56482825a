// Centrality measures and the pair scores of link prediction.
#include "marlo/common/error.hpp"
#include "marlo/graph_algorithms/algorithms.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <stack>

namespace marlo {
namespace graph_algorithms {

// Divides each degree by the number of other nodes: degree 3 in a graph of 5 nodes gives 3 / 4 =
// 0.75.
std::vector<double> DegreeCentrality(const Graph &graph) {
	InterruptCheck check(graph.Interruption());
	size_t n = graph.NodeCount();
	std::vector<double> degrees = Degrees(graph, true, true, false);
	// Keeps n - 1 from being 0, or from wrapping round for an empty graph. A lone node scores 1.0,
	// and an empty graph gives an empty vector.
	if (n <= 1) {
		return std::vector<double>(n, 1.0);
	}
	for (double &degree : degrees) {
		check();
		degree /= static_cast<double>(n - 1);
	}
	return degrees;
}

// Returns the last vector in either case and reports through converged, which may be null, whether
// it settled. With max_iter at 0 the loop doesn't run, so the uniform start comes back marked as
// not converged.
std::vector<double> EigenvectorCentrality(const Graph &graph, const IterationLimits &limits, bool weighted,
                                          bool *converged) {
	InterruptCheck check(graph.Interruption());
	size_t n = graph.NodeCount();
	if (converged != nullptr) {
		*converged = true;
	}
	if (n == 0) {
		return {};
	}
	// Power iteration on (A + I): the shift keeps bipartite graphs from oscillating, the vector is the same.
	std::vector<double> x(n, 1.0 / static_cast<double>(n));
	std::vector<double> next(n);
	for (int64_t iteration = 0; iteration < limits.max_iter; iteration++) {
		check();
		next = x;
		for (size_t node = 0; node < n; node++) {
			check();
			for (const Arc *arc = graph.InBegin(node); arc != graph.InEnd(node); ++arc) {
				check();
				next[node] += x[arc->node] * (weighted ? arc->weight : 1.0);
			}
		}
		double norm = 0.0;
		for (double value : next) {
			check();
			norm += value * value;
		}
		norm = std::sqrt(norm);
		// A norm of 0 means that all entries are 0; dividing by 1 leaves them so and avoids NaN.
		if (norm == 0.0) {
			norm = 1.0;
		}
		double change = 0.0;
		for (size_t node = 0; node < n; node++) {
			check();
			next[node] /= norm;
			change += std::fabs(next[node] - x[node]);
		}
		x.swap(next);
		// The tolerance is meant per node: with 1000 nodes and 1e-6, the summed change must fall
		// below 1e-3.
		if (change < static_cast<double>(n) * limits.tolerance) {
			return x;
		}
	}
	if (converged != nullptr) {
		*converged = false;
	}
	return x;
}

// Each node pushes its rank along its outgoing arcs in proportion to their weight. As in
// EigenvectorCentrality, the last vector is returned even when converged is set to false.
std::vector<double> PageRank(const Graph &graph, double damping, const IterationLimits &limits, bool weighted,
                             bool *converged) {
	InterruptCheck check(graph.Interruption());
	size_t n = graph.NodeCount();
	if (converged != nullptr) {
		*converged = true;
	}
	if (n == 0) {
		return {};
	}
	// The totals stay the same in each iteration, so they are summed once before the loop.
	std::vector<double> out_weight(n, 0.0);
	for (size_t node = 0; node < n; node++) {
		check();
		for (const Arc *arc = graph.OutBegin(node); arc != graph.OutEnd(node); ++arc) {
			check();
			out_weight[node] += weighted ? arc->weight : 1.0;
		}
	}
	double share = 1.0 / static_cast<double>(n);
	std::vector<double> rank(n, share);
	std::vector<double> next(n);
	for (int64_t iteration = 0; iteration < limits.max_iter; iteration++) {
		check();
		// A node without outgoing weight hands its rank to every node alike.
		double dangling = 0.0;
		for (size_t node = 0; node < n; node++) {
			check();
			if (out_weight[node] <= 0.0) {
				dangling += rank[node];
			}
		}
		// What each node gets before the arcs are followed. With 4 nodes, damping 0.85 and one
		// dangling node of rank 0.25, this is 0.15 * 0.25 + 0.85 * 0.25 * 0.25 = 0.090625.
		double base = (1.0 - damping) * share + damping * dangling * share;
		std::fill(next.begin(), next.end(), base);
		for (size_t node = 0; node < n; node++) {
			check();
			// These nodes were already shared out through base, and going on would divide by their
			// zero weight.
			if (out_weight[node] <= 0.0) {
				continue;
			}
			double per_weight = damping * rank[node] / out_weight[node];
			for (const Arc *arc = graph.OutBegin(node); arc != graph.OutEnd(node); ++arc) {
				check();
				next[arc->node] += per_weight * (weighted ? arc->weight : 1.0);
			}
		}
		double change = 0.0;
		for (size_t node = 0; node < n; node++) {
			check();
			change += std::fabs(next[node] - rank[node]);
		}
		rank.swap(next);
		if (change < static_cast<double>(n) * limits.tolerance) {
			return rank;
		}
	}
	if (converged != nullptr) {
		*converged = false;
	}
	return rank;
}

namespace {

// Normalised over the ordered pairs of other nodes; an undirected path was counted from both ends.
std::vector<double> Normalised(std::vector<double> centrality, size_t sources) {
	size_t n = centrality.size();
	// Needs at least 3 nodes and at least 1 source, or a divisor is 0. BetweennessCentrality
	// returns early for smaller graphs.
	double scale = 1.0 / (static_cast<double>(n - 1) * static_cast<double>(n - 2));
	// Scales a sample up to the whole graph: 100 sources out of 1000 nodes multiply the sums by
	// 10, while using all nodes leaves them unchanged.
	scale *= static_cast<double>(n) / static_cast<double>(sources);
	for (double &value : centrality) {
		value *= scale;
	}
	return centrality;
}

// Compact arc lists of 32-bit node numbers, for searches that never read a weight: half the memory of the graph's
// own, so that more of them stays in cache.
struct PlainLists {
	// Holds n + 1 entries, and the arcs of a node lie from offsets[node] up to but not including
	// offsets[node + 1]. Nodes with 2, 0 and 1 arcs give 0, 2, 2, 3.
	std::vector<uint32_t> offsets;
	std::vector<uint32_t> nodes;
};

// The casts to 32 bits keep their value only because BetweennessCentrality tests the node and arc
// counts before it comes here.
PlainLists Plain(const Graph &graph, bool leaving) {
	size_t n = graph.NodeCount();
	PlainLists lists;
	lists.offsets.reserve(n + 1);
	lists.offsets.push_back(0);
	for (size_t node = 0; node < n; node++) {
		const Arc *begin = leaving ? graph.OutBegin(node) : graph.InBegin(node);
		const Arc *end = leaving ? graph.OutEnd(node) : graph.InEnd(node);
		for (const Arc *arc = begin; arc != end; ++arc) {
			lists.nodes.push_back(static_cast<uint32_t>(arc->node));
		}
		lists.offsets.push_back(static_cast<uint32_t>(lists.nodes.size()));
	}
	return lists;
}

// Brandes' accumulation over unweighted paths, by breadth-first levels. Each level is settled in ascending node
// order, which is the order a queue of (distance, node) settles it in: path counts and dependencies are then
// summed in the same order as by the weighted search, to the last bit. A node's predecessors are the nodes one
// level up with an arc into it, one per arc. Graphs of 2^32 nodes or arcs and more take the weighted search.
void UnweightedBetweenness(const Graph &graph, size_t sources, std::vector<double> &centrality) {
	InterruptCheck check(graph.Interruption(), 64);
	size_t n = graph.NodeCount();
	PlainLists out = Plain(graph, true);
	PlainLists in = Plain(graph, false);
	// Can't clash with a real distance, which is below the node count and so below this value.
	constexpr uint32_t kUnreached = std::numeric_limits<uint32_t>::max();
	std::vector<double> sigma(n);
	std::vector<double> delta(n);
	std::vector<uint32_t> dist(n);
	std::vector<uint32_t> order;
	order.reserve(n);
	// The nodes a level found, as bits, to put them in ascending order.
	std::vector<uint64_t> found((n + 63) / 64, 0);
	for (size_t s = 0; s < sources; s++) {
		// Evenly spread pivots: deterministic and covering the whole index range.
		uint32_t source = static_cast<uint32_t>(s * n / sources);
		// For the current source, sigma counts the shortest paths to a node and delta gathers the
		// share of paths that run through it. Both start afresh for each source, while centrality
		// adds up over all of them.
		std::fill(sigma.begin(), sigma.end(), 0.0);
		std::fill(delta.begin(), delta.end(), 0.0);
		std::fill(dist.begin(), dist.end(), kUnreached);
		order.clear();
		order.push_back(source);
		sigma[source] = 1.0;
		dist[source] = 0;
		// order[begin, end) is the level being expanded, and newly found nodes are appended behind
		// it. A level that finds nothing leaves begin equal to the size, which ends the search.
		for (size_t begin = 0; begin < order.size();) {
			size_t end = order.size();
			size_t lowest = n;
			size_t highest = 0;
			for (size_t at = begin; at < end; at++) {
				check();
				uint32_t node = order[at];
				uint32_t next = dist[node] + 1;
				double paths = sigma[node];
				for (uint32_t arc = out.offsets[node]; arc < out.offsets[node + 1]; arc++) {
					uint32_t other = out.nodes[arc];
					// The first arc into a node fixes its distance and later arcs from the same
					// level add their paths. Arcs within a level or back up match neither test.
					if (dist[other] == kUnreached) {
						dist[other] = next;
						sigma[other] = paths;
						order.push_back(other);
						// Word and bit of the node: 70 goes to word 1, bit 6.
						found[other >> 6] |= uint64_t(1) << (other & 63);
						lowest = std::min<size_t>(lowest, other);
						highest = std::max<size_t>(highest, other);
					} else if (dist[other] == next) {
						sigma[other] += paths;
					}
				}
			}
			// The next level in ascending order, read off its bits (which are cleared for the level after).
			size_t at = end;
			// When the level found nothing, at already equals the size, so the initial lowest and
			// highest are not used to index found.
			for (size_t word = lowest >> 6; at < order.size() && word <= (highest >> 6); word++) {
				uint64_t bits = found[word];
				found[word] = 0;
				while (bits != 0) {
					// The builtin gives the index of the lowest set bit and is undefined for 0,
					// which the loop condition rules out. The next line clears that bit.
					order[at++] = static_cast<uint32_t>((word << 6) + static_cast<size_t>(__builtin_ctzll(bits)));
					bits &= bits - 1;
				}
			}
			begin = end;
		}
		// Farthest nodes first, so that delta[node] is complete before it is handed on to the
		// predecessors.
		for (auto it = order.rbegin(); it != order.rend(); ++it) {
			check();
			uint32_t node = *it;
			// The source earns no score for its own paths, and its distance of 0 minus 1 would
			// wrap round to kUnreached.
			if (node == source) {
				continue;
			}
			uint32_t above = dist[node] - 1;
			double factor = 1.0 + delta[node];
			double paths = sigma[node];
			for (uint32_t arc = in.offsets[node]; arc < in.offsets[node + 1]; arc++) {
				uint32_t pred = in.nodes[arc];
				if (dist[pred] == above) {
					// If 2 shortest paths reach the node, 1 of them through pred, and delta[node]
					// is 0, then pred gains 1 / 2 * 1 = 0.5.
					delta[pred] += sigma[pred] / paths * factor;
				}
			}
			centrality[node] += delta[node];
		}
	}
}

} // namespace

std::vector<double> BetweennessCentrality(const Graph &graph, int64_t pivots, bool weighted) {
	InterruptCheck check(graph.Interruption());
	size_t n = graph.NodeCount();
	std::vector<double> centrality(n, 0.0);
	// With fewer than three nodes none can lie between two others.
	if (n < 3) {
		return centrality;
	}
	if (weighted) {
		for (size_t node = 0; node < n; node++) {
			check();
			for (const Arc *arc = graph.OutBegin(node); arc != graph.OutEnd(node); ++arc) {
				check();
				// Written as a negation so that NaN is refused too. A negative weight would break
				// the search below, which treats a node's distance as final once it is settled.
				if (!(arc->weight >= 0)) {
					throw MarloError("marlo: graph algorithm betweenness_centrality needs edge weights of 0 or more");
				}
			}
		}
	}
	// More pivots than nodes means one search from each node. With 1000 nodes and 100 pivots the
	// sources are 0, 10, 20 and so on.
	size_t sources = pivots >= static_cast<int64_t>(n) ? n : static_cast<size_t>(pivots);
	constexpr size_t kPlainLimit = std::numeric_limits<uint32_t>::max();
	// Counts the arcs by pointer distance, which relies on the outgoing arcs of all nodes lying in
	// one array in node order.
	size_t arcs = n == 0 ? 0 : static_cast<size_t>(graph.OutEnd(n - 1) - graph.OutBegin(0));
	if (!weighted && n < kPlainLimit && arcs < kPlainLimit) {
		UnweightedBetweenness(graph, sources, centrality);
		return Normalised(centrality, sources);
	}
	std::vector<double> sigma(n);
	std::vector<double> dist(n);
	std::vector<double> delta(n);
	std::vector<std::vector<size_t>> preds(n);
	std::vector<size_t> order;
	const double unreached = std::numeric_limits<double>::infinity();
	for (size_t s = 0; s < sources; s++) {
		check();
		// Brandes' accumulation from evenly spread pivots: deterministic and covering the whole index range.
		size_t source = s * n / sources;
		std::fill(sigma.begin(), sigma.end(), 0.0);
		std::fill(dist.begin(), dist.end(), unreached);
		std::fill(delta.begin(), delta.end(), 0.0);
		for (auto &list : preds) {
			check();
			list.clear();
		}
		order.clear();
		sigma[source] = 1.0;
		dist[source] = 0.0;
		using Entry = std::pair<double, size_t>;
		std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
		queue.push({0.0, source});
		std::vector<bool> settled(n, false);
		while (!queue.empty()) {
			check();
			Entry top = queue.top();
			queue.pop();
			size_t node = top.second;
			// A node is queued again whenever its distance shrinks, and the older, longer entries
			// stay in the queue. They are dropped here.
			if (settled[node] || top.first > dist[node]) {
				continue;
			}
			settled[node] = true;
			order.push_back(node);
			for (const Arc *arc = graph.OutBegin(node); arc != graph.OutEnd(node); ++arc) {
				check();
				if (arc->node == node) {
					continue;
				}
				double length = dist[node] + (weighted ? arc->weight : 1.0);
				// A shorter path makes the earlier ones worthless, so count and predecessors are
				// replaced. An equally long one adds to both, unless the node is settled: its
				// count has then been passed on, as can happen with arcs of weight 0.
				if (length < dist[arc->node]) {
					dist[arc->node] = length;
					sigma[arc->node] = sigma[node];
					preds[arc->node].assign(1, node);
					queue.push({length, arc->node});
				} else if (length == dist[arc->node] && !settled[arc->node]) {
					sigma[arc->node] += sigma[node];
					preds[arc->node].push_back(node);
				}
			}
		}
		for (auto it = order.rbegin(); it != order.rend(); ++it) {
			check();
			size_t node = *it;
			for (size_t pred : preds[node]) {
				check();
				delta[pred] += sigma[pred] / sigma[node] * (1.0 + delta[node]);
			}
			if (node != source) {
				centrality[node] += delta[node];
			}
		}
	}
	return Normalised(centrality, sources);
}

SimilarityRows::SimilarityRows(const Graph &graph, Similarity measure)
    : graph_(graph), measure_(measure), check_(graph.Interruption()), shared_(graph.NodeCount(), 0.0) {
}

// Walks from u over each neighbour w to w's neighbours v, so only nodes that share a neighbour
// with u get a row. Rows are appended to out in ascending v, and turned swaps the two nodes in
// each. shared_ must be all zero on entry, and the last loop restores that.
void SimilarityRows::Append(size_t u, bool turned, std::vector<PairScore> &out) {
	touched_.clear();
	for (size_t w : graph_.Neighbours(u)) {
		check_();
		double gain = 1.0;
		if (measure_ == Similarity::ADAMIC_ADAR) {
			double degree = static_cast<double>(graph_.Neighbours(w).size());
			// A degree of 1 has logarithm 0, so its gain is set to 0 and not divided out.
			gain = degree > 1.0 ? 1.0 / std::log(degree) : 0.0;
		}
		for (size_t v : graph_.Neighbours(w)) {
			check_();
			if (v == u) {
				continue;
			}
			if (shared_[v] == 0.0) {
				touched_.push_back(v);
			}
			// A tiny offset marks a pair as met even where the Adamic-Adar gain is 0.
			shared_[v] += gain == 0.0 ? std::numeric_limits<double>::denorm_min() : gain;
		}
	}
	std::sort(touched_.begin(), touched_.end());
	double du = static_cast<double>(graph_.Neighbours(u).size());
	for (size_t v : touched_) {
		check_();
		double common = shared_[v];
		double dv = static_cast<double>(graph_.Neighbours(v).size());
		double score = common;
		if (measure_ == Similarity::JACCARD) {
			// For 2 common neighbours and degrees 3 and 4, this gives 2 / (3 + 4 - 2) = 0.4, and
			// the cosine below 2 / sqrt(12), about 0.577.
			score = common / (du + dv - common);
		} else if (measure_ == Similarity::COSINE) {
			// Turns the tiny marks of zero-gain pairs back into a plain 0; a real Adamic-Adar gain
			// is far above this limit.
			score = common / std::sqrt(du * dv);
		} else if (score < 1e-300) {
			score = 0.0;
		}
		out.push_back(turned ? PairScore{v, u, score} : PairScore{u, v, score});
		// Clears just the slots this row used, which spares a pass over all nodes for each u.
		shared_[v] = 0.0;
	}
}

std::vector<PairScore> NeighbourSimilarity(const Graph &graph, Similarity measure) {
	InterruptCheck check(graph.Interruption());
	std::vector<PairScore> scores;
	// One object serves all rows, so its array of one slot per node is allocated once.
	SimilarityRows rows(graph, measure);
	for (size_t u = 0; u < graph.NodeCount(); u++) {
		check();
		rows.Append(u, false, scores);
	}
	return scores;
}

// Scores a pair by the product of its degrees, 3 and 4 giving 12, whether or not the two share a
// neighbour. Both orders of a pair are listed, so the output grows with the square of the number
// of nodes that have neighbours.
std::vector<PairScore> PreferentialAttachment(const Graph &graph) {
	InterruptCheck check(graph.Interruption());
	std::vector<PairScore> scores;
	size_t n = graph.NodeCount();
	for (size_t u = 0; u < n; u++) {
		check();
		double du = static_cast<double>(graph.Neighbours(u).size());
		// Nodes without neighbours would score 0 with everyone, so they get no rows, neither as u
		// here nor as v below.
		if (du == 0.0) {
			continue;
		}
		for (size_t v = 0; v < n; v++) {
			check();
			double dv = static_cast<double>(graph.Neighbours(v).size());
			if (v != u && dv > 0.0) {
				scores.push_back({u, v, du * dv});
			}
		}
	}
	return scores;
}

} // namespace graph_algorithms
} // namespace marlo
