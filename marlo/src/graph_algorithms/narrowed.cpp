#include "marlo/graph_algorithms/narrowed.hpp"

#include "marlo/common/error.hpp"
#include "marlo/graph_algorithms/algorithms.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <queue>
#include <utility>

namespace marlo {
namespace graph_algorithms {

namespace {

// Membership in a bound; an absent bound holds every node.
class Members {
public:
	Members(size_t node_count, const NodeBound &bound) : every_(!bound) {
		if (bound) {
			in_.assign(node_count, 0);
			for (size_t node : *bound) {
				if (node < node_count && !in_[node]) {
					in_[node] = 1;
					list_.push_back(node);
				}
			}
			std::sort(list_.begin(), list_.end());
		}
	}
	bool Every() const {
		return every_;
	}
	bool operator()(size_t node) const {
		return every_ || in_[node];
	}
	// The bound's distinct nodes, ascending (empty when every node is allowed).
	const std::vector<size_t> &List() const {
		return list_;
	}
	// Fewer allowed nodes than `other` allows.
	bool Tighter(const Members &other) const {
		return !every_ && (other.every_ || list_.size() < other.list_.size());
	}

private:
	bool every_;
	std::vector<char> in_;
	std::vector<size_t> list_;
};

// The nodes to start from: a bound's own, or every node.
std::vector<size_t> StartsOf(const Members &members, size_t node_count) {
	if (!members.Every()) {
		return members.List();
	}
	std::vector<size_t> all(node_count);
	for (size_t node = 0; node < node_count; node++) {
		all[node] = node;
	}
	return all;
}

// Arcs followed from a node: leaving it (forwards) or entering it (backwards).
struct Direction {
	const Graph &graph;
	bool backward;
	const Arc *Begin(size_t node) const {
		return backward ? graph.InBegin(node) : graph.OutBegin(node);
	}
	const Arc *End(size_t node) const {
		return backward ? graph.InEnd(node) : graph.OutEnd(node);
	}
};

// Single-start shortest paths, by hops or by weight, over scratch space reused from start to start.
// A search that is told which nodes are wanted stops once every one of them is settled.
class Searches {
public:
	Searches(const Graph &graph, bool weighted)
	    : graph_(graph), weighted_(weighted), length_(graph.NodeCount(), kUnreached) {
	}

	// (node, length) for every node settled from `start`, ascending by node.
	const std::vector<std::pair<size_t, double>> &From(size_t start, bool backward, const Members &wanted) {
		for (size_t node : settled_) {
			length_[node] = kUnreached;
		}
		settled_.clear();
		reached_.clear();
		remaining_ = wanted.Every() ? std::numeric_limits<size_t>::max() : wanted.List().size();
		Direction direction{graph_, backward};
		if (weighted_) {
			Dijkstra(start, direction, wanted);
		} else {
			BreadthFirst(start, direction, wanted);
		}
		std::sort(reached_.begin(), reached_.end());
		return reached_;
	}

private:
	static constexpr double kUnreached = std::numeric_limits<double>::infinity();

	// True when the search may stop: every wanted node is settled.
	bool Settle(size_t node, double length, const Members &wanted) {
		reached_.emplace_back(node, length);
		if (!wanted.Every() && wanted(node)) {
			remaining_--;
		}
		return remaining_ == 0;
	}

	void BreadthFirst(size_t start, const Direction &direction, const Members &wanted) {
		length_[start] = 0.0;
		settled_.push_back(start);
		if (Settle(start, 0.0, wanted)) {
			return;
		}
		for (size_t head = 0; head < settled_.size(); head++) {
			size_t node = settled_[head];
			double next_length = length_[node] + 1.0;
			for (const Arc *arc = direction.Begin(node); arc != direction.End(node); ++arc) {
				if (length_[arc->node] == kUnreached) {
					length_[arc->node] = next_length;
					settled_.push_back(arc->node);
					if (Settle(arc->node, next_length, wanted)) {
						return;
					}
				}
			}
		}
	}

	void Dijkstra(size_t start, const Direction &direction, const Members &wanted) {
		using Entry = std::pair<double, size_t>;
		std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
		length_[start] = 0.0;
		settled_.push_back(start);
		queue.push({0.0, start});
		while (!queue.empty()) {
			Entry top = queue.top();
			queue.pop();
			if (top.first > length_[top.second]) {
				continue;
			}
			if (Settle(top.second, top.first, wanted)) {
				return;
			}
			for (const Arc *arc = direction.Begin(top.second); arc != direction.End(top.second); ++arc) {
				double length = top.first + arc->weight;
				if (length < length_[arc->node]) {
					if (length_[arc->node] == kUnreached) {
						settled_.push_back(arc->node);
					}
					length_[arc->node] = length;
					queue.push({length, arc->node});
				}
			}
		}
	}

	const Graph &graph_;
	bool weighted_;
	// Per node: its length from the start, kUnreached outside the current search.
	std::vector<double> length_;
	// Every node the current search gave a length (reset before the next one).
	std::vector<size_t> settled_;
	std::vector<std::pair<size_t, double>> reached_;
	size_t remaining_ = 0;
};

void CheckWeights(const Graph &graph) {
	for (size_t node = 0; node < graph.NodeCount(); node++) {
		for (const Arc *arc = graph.OutBegin(node); arc != graph.OutEnd(node); ++arc) {
			if (!(arc->weight >= 0)) {
				throw MarloError("marlo: graph algorithm distance needs edge weights of 0 or more; an edge weighs " +
				                 std::to_string(arc->weight));
			}
		}
	}
}

// Searching from the targets is chosen only when no source is bound, or, counting hops, when there
// are fewer targets: a weighted path summed from its far end may differ in the last place.
bool SearchBackward(const Members &from, const Members &to, bool exact_either_way) {
	if (from.Every()) {
		return !to.Every();
	}
	return exact_either_way && to.Tighter(from);
}

std::vector<PairScore> BoundedDistances(const Graph &graph, bool weighted, const Members &from, const Members &to) {
	if (weighted) {
		CheckWeights(graph);
	}
	bool backward = SearchBackward(from, to, !weighted);
	const Members &starts = backward ? to : from;
	const Members &wanted = backward ? from : to;
	Searches searches(graph, weighted);
	std::vector<PairScore> rows;
	for (size_t start : StartsOf(starts, graph.NodeCount())) {
		for (const auto &reached : searches.From(start, backward, wanted)) {
			if (wanted(reached.first)) {
				rows.push_back(backward ? PairScore{reached.first, start, reached.second}
				                        : PairScore{start, reached.first, reached.second});
			}
		}
	}
	return rows;
}

// (u, v): v is reached from u by one or more edges. Backwards, the search runs from v over entering arcs.
std::vector<NodePair> BoundedReachable(const Graph &graph, const Members &from, const Members &to) {
	bool backward = SearchBackward(from, to, true);
	const Members &starts = backward ? to : from;
	const Members &wanted = backward ? from : to;
	Direction direction{graph, backward};
	const size_t none = std::numeric_limits<size_t>::max();
	std::vector<size_t> seen(graph.NodeCount(), none);
	std::vector<size_t> stack;
	std::vector<size_t> reached;
	std::vector<NodePair> pairs;
	for (size_t start : StartsOf(starts, graph.NodeCount())) {
		// From the start's neighbours, so the start itself counts only when a cycle returns to it.
		stack.clear();
		reached.clear();
		auto visit = [&](size_t node) {
			if (seen[node] != start) {
				seen[node] = start;
				stack.push_back(node);
			}
		};
		for (const Arc *arc = direction.Begin(start); arc != direction.End(start); ++arc) {
			visit(arc->node);
		}
		while (!stack.empty()) {
			size_t node = stack.back();
			stack.pop_back();
			if (wanted(node)) {
				reached.push_back(node);
			}
			for (const Arc *arc = direction.Begin(node); arc != direction.End(node); ++arc) {
				visit(arc->node);
			}
		}
		for (size_t node : reached) {
			pairs.push_back(backward ? NodePair{node, start} : NodePair{start, node});
		}
	}
	return pairs;
}

std::vector<PairScore> BoundedSimilarity(const Graph &graph, Similarity measure, const Members &u_side,
                                         const Members &v_side) {
	// The scores are symmetric: the rows ending at bound nodes are their own rows turned round.
	bool turned = v_side.Tighter(u_side);
	SimilarityRows rows(graph, measure);
	std::vector<PairScore> scores;
	for (size_t node : StartsOf(turned ? v_side : u_side, graph.NodeCount())) {
		rows.Append(node, turned, scores);
	}
	return scores;
}

std::vector<PairScore> BoundedAttachment(const Graph &graph, const Members &u_side, const Members &v_side) {
	std::vector<PairScore> scores;
	std::vector<size_t> us = StartsOf(u_side, graph.NodeCount());
	std::vector<size_t> vs = StartsOf(v_side, graph.NodeCount());
	for (size_t u : us) {
		double du = static_cast<double>(graph.Neighbours(u).size());
		if (du == 0.0) {
			continue;
		}
		for (size_t v : vs) {
			double dv = static_cast<double>(graph.Neighbours(v).size());
			if (v != u && dv > 0.0) {
				scores.push_back({u, v, du * dv});
			}
		}
	}
	return scores;
}

// (u, v, w): u != v, w a neighbour of both, from whichever column's bound is tightest.
std::vector<std::array<size_t, 3>> BoundedCommonNeighbours(const Graph &graph, const std::vector<Members> &bounds) {
	size_t pivot = 0;
	for (size_t column = 1; column < 3; column++) {
		if (bounds[column].Tighter(bounds[pivot])) {
			pivot = column;
		}
	}
	std::vector<std::array<size_t, 3>> triples;
	for (size_t start : StartsOf(bounds[pivot], graph.NodeCount())) {
		if (pivot == 2) {
			for (size_t u : graph.Neighbours(start)) {
				for (size_t v : graph.Neighbours(start)) {
					if (u != v) {
						triples.push_back({u, v, start});
					}
				}
			}
			continue;
		}
		for (size_t w : graph.Neighbours(start)) {
			for (size_t other : graph.Neighbours(w)) {
				if (other != start) {
					triples.push_back(pivot == 0 ? std::array<size_t, 3>{start, other, w}
					                             : std::array<size_t, 3>{other, start, w});
				}
			}
		}
	}
	return triples;
}

// The distinct nodes on the given arcs of a node, ascending (a self-loop included).
void Around(const Graph &graph, size_t node, bool out, bool in, std::vector<size_t> &others) {
	others.clear();
	if (out) {
		for (const Arc *arc = graph.OutBegin(node); arc != graph.OutEnd(node); ++arc) {
			others.push_back(arc->node);
		}
	}
	if (in) {
		for (const Arc *arc = graph.InBegin(node); arc != graph.InEnd(node); ++arc) {
			others.push_back(arc->node);
		}
	}
	std::sort(others.begin(), others.end());
	others.erase(std::unique(others.begin(), others.end()), others.end());
}

// neighbor, inneighbor, outneighbor: (node, other) pairs of the bound nodes in either column.
std::vector<NodePair> BoundedNeighbours(const Graph &graph, const std::string &name, const Members &node_side,
                                        const Members &other_side) {
	bool turned = other_side.Tighter(node_side);
	// The arcs from a node of the first column to the second; turned round, the arcs back.
	bool out = name == "outneighbor" || name == "neighbor";
	bool in = name == "inneighbor" || (name == "neighbor" && graph.Directed());
	if (turned) {
		std::swap(out, in);
		if (name == "neighbor" && !graph.Directed()) {
			std::swap(out, in);
		}
	}
	std::vector<NodePair> pairs;
	std::vector<size_t> others;
	for (size_t node : StartsOf(turned ? other_side : node_side, graph.NodeCount())) {
		Around(graph, node, out, in, others);
		for (size_t other : others) {
			pairs.push_back(turned ? NodePair{other, node} : NodePair{node, other});
		}
	}
	return pairs;
}

// Triangles through one node in the simple undirected view: the counts of triangle_count.
int64_t TrianglesThrough(const Graph &graph, size_t node, std::vector<char> &mark) {
	const auto &around = graph.Neighbours(node);
	for (size_t other : around) {
		mark[other] = 1;
	}
	int64_t twice = 0;
	for (size_t b : around) {
		for (size_t c : graph.Neighbours(b)) {
			twice += mark[c];
		}
	}
	for (size_t other : around) {
		mark[other] = 0;
	}
	return twice / 2;
}

// Triangles a < b < c through the bound nodes of the tightest column, as triangle or unique_triangle rows.
std::vector<std::array<size_t, 3>> BoundedTriangles(const Graph &graph, bool every_order,
                                                    const std::vector<Members> &bounds) {
	size_t pivot = 0;
	for (size_t column = 1; column < 3; column++) {
		if (bounds[column].Tighter(bounds[pivot])) {
			pivot = column;
		}
	}
	std::vector<char> mark(graph.NodeCount(), 0);
	std::vector<std::array<size_t, 3>> triples;
	for (size_t start : StartsOf(bounds[pivot], graph.NodeCount())) {
		const auto &around = graph.Neighbours(start);
		for (size_t other : around) {
			mark[other] = 1;
		}
		for (size_t b : around) {
			for (size_t c : graph.Neighbours(b)) {
				if (c <= b || !mark[c]) {
					continue;
				}
				std::array<size_t, 3> sorted{start, b, c};
				std::sort(sorted.begin(), sorted.end());
				if (!every_order) {
					if (sorted[pivot] == start) {
						triples.push_back(sorted);
					}
					continue;
				}
				std::array<size_t, 3> order = sorted;
				do {
					if (order[pivot] == start) {
						triples.push_back(order);
					}
				} while (std::next_permutation(order.begin(), order.end()));
			}
		}
		for (size_t other : around) {
			mark[other] = 0;
		}
	}
	return triples;
}

// Per bound node: its triangle count, or its local clustering coefficient.
AlgorithmResult PerBoundNode(const Graph &graph, const Members &nodes, bool coefficient) {
	AlgorithmResult result;
	result.columns = {ResultColumn{ColumnType::NODE, {}, {}}, ResultColumn{coefficient ? ColumnType::FLOAT : ColumnType::INTEGER, {}, {}}};
	std::vector<char> mark(graph.NodeCount(), 0);
	for (size_t node : StartsOf(nodes, graph.NodeCount())) {
		int64_t triangles = TrianglesThrough(graph, node, mark);
		result.columns[0].integers.push_back(static_cast<int64_t>(node));
		if (!coefficient) {
			result.columns[1].integers.push_back(triangles);
			continue;
		}
		double degree = static_cast<double>(graph.Neighbours(node).size());
		result.columns[1].floats.push_back(
		    degree >= 2 ? 2.0 * static_cast<double>(triangles) / (degree * (degree - 1.0)) : 0.0);
	}
	result.rows = result.columns[0].integers.size();
	return result;
}

// Keeps the rows whose bounded node columns hold allowed nodes, in (node column) order.
AlgorithmResult Cut(AlgorithmResult result, const std::vector<Members> &bounds) {
	std::vector<size_t> keep;
	for (size_t row = 0; row < result.rows; row++) {
		bool inside = true;
		for (size_t c = 0; c < result.columns.size() && c < bounds.size() && inside; c++) {
			if (result.columns[c].type == ColumnType::NODE) {
				inside = bounds[c](static_cast<size_t>(result.columns[c].integers[row]));
			}
		}
		if (inside) {
			keep.push_back(row);
		}
	}
	// Rows in the order of their node columns, as the whole-graph answers give them.
	std::vector<size_t> node_columns;
	for (size_t c = 0; c < result.columns.size(); c++) {
		if (result.columns[c].type == ColumnType::NODE) {
			node_columns.push_back(c);
		}
	}
	std::stable_sort(keep.begin(), keep.end(), [&](size_t a, size_t b) {
		for (size_t c : node_columns) {
			int64_t x = result.columns[c].integers[a];
			int64_t y = result.columns[c].integers[b];
			if (x != y) {
				return x < y;
			}
		}
		return false;
	});
	AlgorithmResult cut;
	cut.rows = keep.size();
	for (const ResultColumn &column : result.columns) {
		ResultColumn kept{column.type, {}, {}};
		for (size_t row : keep) {
			if (column.type == ColumnType::FLOAT) {
				kept.floats.push_back(column.floats[row]);
			} else {
				kept.integers.push_back(column.integers[row]);
			}
		}
		cut.columns.push_back(std::move(kept));
	}
	return cut;
}

AlgorithmResult Compute(const GraphCall &call, const Graph &graph, const std::vector<Members> &bounds) {
	const std::string &name = call.algorithm;
	if (name == "distance") {
		return Scores(BoundedDistances(graph, call.weighted, bounds[0], bounds[1]));
	}
	if (name == "reachable") {
		return Pairs(BoundedReachable(graph, bounds[0], bounds[1]));
	}
	if (name == "jaccard_similarity" || name == "cosine_similarity" || name == "adamic_adar") {
		Similarity measure = name == "jaccard_similarity"  ? Similarity::JACCARD
		                     : name == "cosine_similarity" ? Similarity::COSINE
		                                                   : Similarity::ADAMIC_ADAR;
		return Scores(BoundedSimilarity(graph, measure, bounds[0], bounds[1]));
	}
	if (name == "preferential_attachment") {
		return Scores(BoundedAttachment(graph, bounds[0], bounds[1]));
	}
	if (name == "common_neighbor") {
		return Triples(BoundedCommonNeighbours(graph, bounds));
	}
	if (name == "neighbor" || name == "inneighbor" || name == "outneighbor") {
		return Pairs(BoundedNeighbours(graph, name, bounds[0], bounds[1]));
	}
	if (name == "triangle_count" || name == "local_clustering_coefficient") {
		return PerBoundNode(graph, bounds[0], name == "local_clustering_coefficient");
	}
	if (name == "triangle" || name == "unique_triangle") {
		return Triples(BoundedTriangles(graph, name == "triangle", bounds));
	}
	return RunAlgorithm(call, graph);
}

} // namespace

bool NarrowsComputation(const std::string &algorithm) {
	static const char *const narrowed[] = {"distance",
	                                       "reachable",
	                                       "jaccard_similarity",
	                                       "cosine_similarity",
	                                       "adamic_adar",
	                                       "preferential_attachment",
	                                       "common_neighbor",
	                                       "neighbor",
	                                       "inneighbor",
	                                       "outneighbor",
	                                       "triangle_count",
	                                       "local_clustering_coefficient",
	                                       "triangle",
	                                       "unique_triangle"};
	for (const char *name : narrowed) {
		if (algorithm == name) {
			return true;
		}
	}
	return false;
}

AlgorithmResult RunBounded(const GraphCall &call, const Graph &graph, const std::vector<NodeBound> &bounds) {
	const AlgorithmSpec &spec = call.Spec();
	if (bounds.size() != spec.columns.size()) {
		throw MarloError("marlo: graph algorithm " + call.algorithm + " gives " + std::to_string(spec.columns.size()) +
		                 " column(s) but got node bounds for " + std::to_string(bounds.size()));
	}
	std::vector<Members> members;
	bool bounded = false;
	for (size_t c = 0; c < bounds.size(); c++) {
		if (bounds[c] && spec.columns[c].type != ColumnType::NODE) {
			throw MarloError("marlo: graph algorithm " + call.algorithm + " gives a value, not a node, in column " +
			                 spec.columns[c].name + "; only node columns take a node bound");
		}
		bounded = bounded || bounds[c].has_value();
		members.emplace_back(graph.NodeCount(), bounds[c]);
	}
	// Three slots, so the three-column searches can look at each without counting.
	while (members.size() < 3) {
		members.emplace_back(graph.NodeCount(), std::nullopt);
	}
	if (!bounded) {
		return RunAlgorithm(call, graph);
	}
	return Cut(NarrowsComputation(call.algorithm) ? Compute(call, graph, members) : RunAlgorithm(call, graph), members);
}

} // namespace graph_algorithms
} // namespace marlo
