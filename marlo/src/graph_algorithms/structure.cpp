// Neighbours, degrees, triangles, clustering, reachability, distances and the
// structural yes/no questions.
#include "marlo/common/error.hpp"
#include "marlo/graph_algorithms/algorithms.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <numeric>
#include <queue>

namespace marlo {
namespace graph_algorithms {

namespace {

// Pairs come out ascending by node and then by other, without repeats, because nodes are walked in
// order and each node's list is sorted and cut to distinct values. NeighbourPairs relies on that
// order for its merge. Arcs 0 to 2, 0 to 2 and 0 to 1 give (0, 1) and (0, 2); a self-loop stays as
// (node, node).
std::vector<NodePair> DistinctPairs(const Graph &graph, bool use_out) {
	InterruptCheck check(graph.Interruption());
	std::vector<NodePair> pairs;
	std::vector<size_t> others;
	for (size_t node = 0; node < graph.NodeCount(); node++) {
		check();
		others.clear();
		const Arc *begin = use_out ? graph.OutBegin(node) : graph.InBegin(node);
		const Arc *end = use_out ? graph.OutEnd(node) : graph.InEnd(node);
		for (const Arc *arc = begin; arc != end; ++arc) {
			check();
			others.push_back(arc->node);
		}
		std::sort(others.begin(), others.end());
		others.erase(std::unique(others.begin(), others.end()), others.end());
		for (size_t other : others) {
			check();
			pairs.emplace_back(node, other);
		}
	}
	return pairs;
}

// Shared neighbours of a and b in the simple undirected view.
template <class F>
void ForCommon(const Graph &graph, size_t a, size_t b, F &&visit) {
	InterruptCheck check(graph.Interruption());
	const auto &x = graph.Neighbours(a);
	const auto &y = graph.Neighbours(b);
	size_t i = 0;
	size_t j = 0;
	// Walks both lists in step, which needs each to be ascending without repeats. The smaller head
	// cannot occur later in the other list, so it is skipped: {1, 3, 5} and {3, 4, 5} visit 3 and
	// then 5.
	while (i < x.size() && j < y.size()) {
		check();
		if (x[i] < y[j]) {
			i++;
		} else if (y[j] < x[i]) {
			j++;
		} else {
			visit(x[i]);
			i++;
			j++;
		}
	}
}

// Breadth-first search giving each node's hop count from source. Nodes out of reach keep the
// largest size_t, which callers must test for before using a count.
std::vector<size_t> HopsFrom(const Graph &graph, size_t source, bool undirected_view) {
	InterruptCheck check(graph.Interruption());
	std::vector<size_t> hops(graph.NodeCount(), std::numeric_limits<size_t>::max());
	std::deque<size_t> queue;
	hops[source] = 0;
	queue.push_back(source);
	while (!queue.empty()) {
		check();
		size_t node = queue.front();
		queue.pop_front();
		auto step = [&](size_t next) {
			// The first count a node gets is its smallest, since the queue hands nodes out in
			// order of hops. Leaving it alone afterwards also keeps each node from being queued
			// twice, so cycles end.
			if (hops[next] == std::numeric_limits<size_t>::max()) {
				hops[next] = hops[node] + 1;
				queue.push_back(next);
			}
		};
		if (undirected_view) {
			for (size_t next : graph.Neighbours(node)) {
				check();
				step(next);
			}
		} else {
			for (const Arc *arc = graph.OutBegin(node); arc != graph.OutEnd(node); ++arc) {
				check();
				step(arc->node);
			}
		}
	}
	return hops;
}

} // namespace

std::vector<NodePair> NeighbourPairs(const Graph &graph) {
	InterruptCheck check(graph.Interruption());
	if (!graph.Directed()) {
		return DistinctPairs(graph, true);
	}
	std::vector<NodePair> out = DistinctPairs(graph, true);
	std::vector<NodePair> in = DistinctPairs(graph, false);
	std::vector<NodePair> both;
	// The merge needs both inputs sorted, and it puts equal pairs side by side for unique to drop.
	// With arcs 0 to 1 and 1 to 0, both lists hold (0, 1) and (1, 0), and each pair is kept once.
	std::merge(out.begin(), out.end(), in.begin(), in.end(), std::back_inserter(both));
	both.erase(std::unique(both.begin(), both.end()), both.end());
	return both;
}

// The node comes first and the one pointing at it second, so an arc from 0 to 1 gives the row (1,
// 0).
std::vector<NodePair> InNeighbourPairs(const Graph &graph) {
	InterruptCheck check(graph.Interruption());
	return DistinctPairs(graph, false);
}

std::vector<NodePair> OutNeighbourPairs(const Graph &graph) {
	InterruptCheck check(graph.Interruption());
	return DistinctPairs(graph, true);
}

std::vector<std::array<size_t, 3>> CommonNeighbours(const Graph &graph) {
	InterruptCheck check(graph.Interruption());
	std::vector<std::array<size_t, 3>> triples;
	// Every (u, v) pair two steps apart through w.
	for (size_t w = 0; w < graph.NodeCount(); w++) {
		check();
		const auto &around = graph.Neighbours(w);
		for (size_t u : around) {
			check();
			for (size_t v : around) {
				check();
				// Both orders of a pair are kept, so a node with 3 neighbours yields 3 * 2 = 6
				// triples.
				if (u != v) {
					triples.push_back({u, v, w});
				}
			}
		}
	}
	// The loops group triples by w, the last column; the sort puts them in (u, v, w) order.
	std::sort(triples.begin(), triples.end());
	return triples;
}

// In a directed graph the two flags add up, so asking for both counts a self-loop once on each
// side. Parallel arcs each count.
std::vector<double> Degrees(const Graph &graph, bool incoming, bool outgoing, bool weighted) {
	InterruptCheck check(graph.Interruption());
	std::vector<double> degrees(graph.NodeCount(), 0.0);
	// An undirected graph keeps each edge in both lists of both ends: one side counts it once.
	if (!graph.Directed()) {
		incoming = false;
		outgoing = true;
	}
	for (size_t node = 0; node < graph.NodeCount(); node++) {
		check();
		if (outgoing) {
			for (const Arc *arc = graph.OutBegin(node); arc != graph.OutEnd(node); ++arc) {
				check();
				degrees[node] += weighted ? arc->weight : 1.0;
			}
		}
		if (incoming) {
			for (const Arc *arc = graph.InBegin(node); arc != graph.InEnd(node); ++arc) {
				check();
				degrees[node] += weighted ? arc->weight : 1.0;
			}
		}
	}
	return degrees;
}

std::vector<std::array<size_t, 3>> UniqueTriangles(const Graph &graph) {
	InterruptCheck check(graph.Interruption());
	std::vector<std::array<size_t, 3>> triangles;
	for (size_t a = 0; a < graph.NodeCount(); a++) {
		check();
		for (size_t b : graph.Neighbours(a)) {
			check();
			// Requiring a < b here and b < c below reports each triangle once, from its smallest
			// node. With ascending neighbour lists the triples also come out sorted.
			if (b <= a) {
				continue;
			}
			ForCommon(graph, a, b, [&](size_t c) {
				if (c > b) {
					triangles.push_back({a, b, c});
				}
			});
		}
	}
	return triangles;
}

std::vector<int64_t> TriangleCounts(const Graph &graph) {
	InterruptCheck check(graph.Interruption());
	size_t n = graph.NodeCount();
	std::vector<int64_t> counts(n, 0);
	// Each triangle a < b < c once: the neighbours of a above it are marked, then every neighbour c above b of
	// every marked b that is marked too closes one.
	std::vector<size_t> marked_by(n, n);
	for (size_t a = 0; a < n; a++) {
		check();
		const std::vector<size_t> &around = graph.Neighbours(a);
		// The binary search needs the neighbour list in ascending order, as does the one for c
		// below.
		auto above_a = std::upper_bound(around.begin(), around.end(), a);
		for (auto b = above_a; b != around.end(); ++b) {
			// The mark is the number of the node that set it, so marks left by an earlier a do not
			// match and the array needs no clearing between rounds.
			marked_by[*b] = a;
		}
		for (auto b = above_a; b != around.end(); ++b) {
			const std::vector<size_t> &next = graph.Neighbours(*b);
			for (auto c = std::upper_bound(next.begin(), next.end(), *b); c != next.end(); ++c) {
				check();
				// For the triangle 0, 1, 2, a = 0 marks 1 and 2, and b = 1 finds 2 marked, adding
				// one to all three counts. Neither b = 2 nor a later a meets this triangle again.
				if (marked_by[*c] == a) {
					counts[a]++;
					counts[*b]++;
					counts[*c]++;
				}
			}
		}
	}
	return counts;
}

std::vector<double> LocalClustering(const Graph &graph) {
	InterruptCheck check(graph.Interruption());
	std::vector<int64_t> triangles = TriangleCounts(graph);
	std::vector<double> coefficients(graph.NodeCount(), 0.0);
	for (size_t node = 0; node < graph.NodeCount(); node++) {
		check();
		double degree = static_cast<double>(graph.Neighbours(node).size());
		// A node with fewer than two neighbours keeps 0, which also avoids dividing by zero. With
		// 3 neighbours and one triangle the result is 2 * 1 / (3 * 2), about 0.33.
		if (degree >= 2) {
			coefficients[node] = 2.0 * static_cast<double>(triangles[node]) / (degree * (degree - 1.0));
		}
	}
	return coefficients;
}

std::vector<NodePair> Reachable(const Graph &graph) {
	InterruptCheck check(graph.Interruption());
	std::vector<NodePair> pairs;
	std::vector<size_t> seen(graph.NodeCount(), std::numeric_limits<size_t>::max());
	std::vector<size_t> stack;
	for (size_t source = 0; source < graph.NodeCount(); source++) {
		check();
		// Start from the source's successors, so the source itself counts only when a cycle returns to it.
		stack.clear();
		for (const Arc *arc = graph.OutBegin(source); arc != graph.OutEnd(source); ++arc) {
			check();
			// Stamping nodes with the source's number lets one array serve all sources without a
			// reset. The stamp is set on pushing, so a node enters the stack at most once per
			// source.
			if (seen[arc->node] != source) {
				seen[arc->node] = source;
				stack.push_back(arc->node);
			}
		}
		size_t first = pairs.size();
		while (!stack.empty()) {
			check();
			size_t node = stack.back();
			stack.pop_back();
			pairs.emplace_back(source, node);
			for (const Arc *arc = graph.OutBegin(node); arc != graph.OutEnd(node); ++arc) {
				check();
				if (seen[arc->node] != source) {
					seen[arc->node] = source;
					stack.push_back(arc->node);
				}
			}
		}
		// The stack yields nodes in no useful order, so this source's own rows are sorted. Sources
		// ascend, which leaves the whole list ordered.
		std::sort(pairs.begin() + static_cast<std::ptrdiff_t>(first), pairs.end());
	}
	return pairs;
}

// Each source also gets a row for itself with length 0, unlike Reachable, where a node needs a
// cycle to reach itself. Unreached targets get no row.
std::vector<Distance> Distances(const Graph &graph, bool weighted) {
	InterruptCheck check(graph.Interruption());
	std::vector<Distance> result;
	size_t n = graph.NodeCount();
	if (!weighted) {
		for (size_t source = 0; source < n; source++) {
			check();
			std::vector<size_t> hops = HopsFrom(graph, source, false);
			for (size_t target = 0; target < n; target++) {
				check();
				if (hops[target] != std::numeric_limits<size_t>::max()) {
					result.push_back({source, target, static_cast<double>(hops[target])});
				}
			}
		}
		return result;
	}
	for (size_t node = 0; node < n; node++) {
		check();
		for (const Arc *arc = graph.OutBegin(node); arc != graph.OutEnd(node); ++arc) {
			check();
			// Written as a negation so that NaN is refused too, since comparing it gives false.
			// The shortest-path search below settles nodes in order of length, which holds only
			// without negative weights.
			if (!(arc->weight >= 0)) {
				throw MarloError("marlo: graph algorithm distance needs edge weights of 0 or more; an edge weighs " +
				                 std::to_string(arc->weight));
			}
		}
	}
	const double unreached = std::numeric_limits<double>::infinity();
	using Entry = std::pair<double, size_t>;
	std::vector<double> best(n);
	for (size_t source = 0; source < n; source++) {
		check();
		std::fill(best.begin(), best.end(), unreached);
		std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
		best[source] = 0.0;
		queue.push({0.0, source});
		while (!queue.empty()) {
			check();
			Entry top = queue.top();
			queue.pop();
			// A node is queued again whenever its length improves, and the older entry stays
			// behind. With arcs 0 to 1 of weight 5, 0 to 2 of weight 1 and 2 to 1 of weight 1,
			// node 1 is handled at 2 and its entry at 5 is skipped here.
			if (top.first > best[top.second]) {
				continue;
			}
			for (const Arc *arc = graph.OutBegin(top.second); arc != graph.OutEnd(top.second); ++arc) {
				check();
				double length = top.first + arc->weight;
				if (length < best[arc->node]) {
					best[arc->node] = length;
					queue.push({length, arc->node});
				}
			}
		}
		for (size_t target = 0; target < n; target++) {
			check();
			if (best[target] != unreached) {
				result.push_back({source, target, best[target]});
			}
		}
	}
	return result;
}

// Returns a lower and an upper bound on the longest shortest path in hops, equal when the answer
// is exact. Pairs that cannot reach each other are ignored, so a graph without edges gives 0.
std::pair<int64_t, int64_t> DiameterRange(const Graph &graph) {
	InterruptCheck check(graph.Interruption());
	size_t n = graph.NodeCount();
	const size_t unreached = std::numeric_limits<size_t>::max();
	auto eccentricity = [&](size_t source, bool undirected_view, size_t *farthest) {
		std::vector<size_t> hops = HopsFrom(graph, source, undirected_view);
		size_t most = 0;
		size_t at = source;
		for (size_t node = 0; node < n; node++) {
			check();
			if (hops[node] != unreached && hops[node] > most) {
				most = hops[node];
				at = node;
			}
		}
		if (farthest) {
			*farthest = at;
		}
		return static_cast<int64_t>(most);
	};
	// Exact up to a size where one search per node stays cheap.
	const size_t kExactNodes = 4096;
	if (n <= kExactNodes) {
		int64_t diameter = 0;
		for (size_t source = 0; source < n; source++) {
			check();
			diameter = std::max(diameter, eccentricity(source, !graph.Directed(), nullptr));
		}
		return {diameter, diameter};
	}
	// Sampled sources give a lower bound; the upper bound holds for hop counts in any graph.
	int64_t lower = 0;
	// A shortest path repeats no node, so it has at most n - 1 hops. The exact branch has already
	// returned for small n, so the subtraction cannot wrap.
	int64_t upper = static_cast<int64_t>(n - 1);
	const size_t kSamples = 32;
	if (!graph.Directed()) {
		// Double sweeps per component: the second search starts where the first reached farthest. A node's
		// eccentricity at most doubles to the component's diameter, so twice the smallest seen bounds it.
		std::vector<int64_t> components = WeakComponents(graph);
		std::vector<int64_t> component_upper;
		std::vector<bool> started;
		int64_t most_upper = 0;
		for (size_t node = 0; node < n; node++) {
			check();
			size_t component = static_cast<size_t>(components[node]);
			if (component >= started.size()) {
				started.resize(component + 1, false);
			}
			if (started[component]) {
				continue;
			}
			started[component] = true;
			size_t far = node;
			int64_t first = eccentricity(node, true, &far);
			int64_t second = eccentricity(far, true, nullptr);
			lower = std::max(lower, std::max(first, second));
			// The largest bound over all components is needed, as any of them may hold the
			// diameter. On a path of 5001 nodes whose search starts in the middle, first is 2500
			// and second 5000, so both bounds become 5000.
			most_upper = std::max(most_upper, 2 * first);
		}
		upper = std::min(upper, most_upper);
	} else {
		for (size_t i = 0; i < kSamples; i++) {
			check();
			// Spreads the sources evenly over the node numbers: 6400 nodes give 0, 200, 400 and so
			// on. The upper bound stays n - 1 here, because directed distances may differ by
			// direction and doubling would not hold.
			lower = std::max(lower, eccentricity(i * n / kSamples, false, nullptr));
		}
	}
	return {lower, std::max(lower, upper)};
}

std::vector<int64_t> WeakComponents(const Graph &graph) {
	InterruptCheck check(graph.Interruption());
	size_t n = graph.NodeCount();
	std::vector<size_t> parent(n);
	std::iota(parent.begin(), parent.end(), 0);
	auto root = [&](size_t node) {
		while (parent[node] != node) {
			check();
			// Points the node at its grandparent while climbing, which shortens later walks
			// without changing the root.
			parent[node] = parent[parent[node]];
			node = parent[node];
		}
		return node;
	};
	// A set's root is its smallest node, whatever order its edges are met in. Every edge leaves one of its ends
	// (an undirected one leaves both), so the arcs leaving each node join every pair an edge joins, without the
	// undirected view.
	for (size_t node = 0; node < n; node++) {
		check();
		for (const Arc *arc = graph.OutBegin(node); arc != graph.OutEnd(node); ++arc) {
			check();
			size_t a = root(node);
			size_t b = root(arc->node);
			if (a != b) {
				// Linking the larger root under the smaller keeps the smallest node as root.
				parent[std::max(a, b)] = std::min(a, b);
			}
		}
	}
	std::vector<int64_t> labels(n, -1);
	std::vector<int64_t> by_root(n, -1);
	int64_t next = 0;
	for (size_t node = 0; node < n; node++) {
		check();
		size_t r = root(node);
		// Labels run from 0 without gaps, in order of each component's smallest node. Edges 1-3
		// and 2-4 over five nodes give 0, 1, 2, 1, 2. IsConnected, IsAcyclic and DiameterRange
		// depend on this numbering.
		if (by_root[r] < 0) {
			by_root[r] = next++;
		}
		labels[node] = by_root[r];
	}
	return labels;
}

// Arc direction is ignored, so a directed graph is connected when its weak components are one. An
// empty graph is not connected; a single node is.
bool IsConnected(const Graph &graph) {
	InterruptCheck check(graph.Interruption());
	if (graph.NodeCount() == 0) {
		return false;
	}
	std::vector<int64_t> labels = WeakComponents(graph);
	return std::all_of(labels.begin(), labels.end(), [](int64_t label) { return label == 0; });
}

bool IsAcyclic(const Graph &graph) {
	InterruptCheck check(graph.Interruption());
	size_t n = graph.NodeCount();
	if (graph.Directed()) {
		std::vector<size_t> waiting(n);
		std::vector<size_t> ready;
		for (size_t node = 0; node < n; node++) {
			check();
			waiting[node] = graph.InDegree(node);
			if (waiting[node] == 0) {
				ready.push_back(node);
			}
		}
		size_t done = 0;
		while (!ready.empty()) {
			check();
			size_t node = ready.back();
			ready.pop_back();
			done++;
			for (const Arc *arc = graph.OutBegin(node); arc != graph.OutEnd(node); ++arc) {
				check();
				// Each arc lowers the count once, so the in-degree must count parallel arcs
				// separately for it to end at zero.
				if (--waiting[arc->node] == 0) {
					ready.push_back(arc->node);
				}
			}
		}
		// Nodes on a cycle, or behind one, keep a count above zero and are not taken. Arcs 0 to 1,
		// 1 to 2 and 2 to 1 take node 0 alone, so 1 of 3 is done and the answer is false.
		return done == n;
	}
	// A forest has exactly n - (components) edges and neither self-loops nor parallel edges.
	size_t simple_edges = 0;
	for (size_t node = 0; node < n; node++) {
		check();
		simple_edges += graph.Neighbours(node).size();
	}
	simple_edges /= 2;
	// Halving gives distinct edges, as each is seen from both ends. Two parallel edges between 0
	// and 1 make 1 against an edge count of 2, a cycle by itself.
	if (simple_edges != graph.EdgeCount()) {
		return false;
	}
	std::vector<int64_t> labels = WeakComponents(graph);
	size_t components = labels.empty() ? 0 : static_cast<size_t>(*std::max_element(labels.begin(), labels.end()) + 1);
	// Four nodes in one tree give 3 + 1 = 4, while a triangle gives 3 + 1 against 3 nodes. An
	// empty graph gives 0 = 0 and counts as acyclic.
	return graph.EdgeCount() + components == n;
}

} // namespace graph_algorithms
} // namespace marlo
