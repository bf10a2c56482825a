/*
 * Turns an edge list into compact per-node arc lists and, on demand, into a simple undirected
 * view. Edges are range checked, optionally merged when parallel, then laid out twice, once by
 * source and once by target. The resulting ArcLists is shared and immutable apart from its cached
 * view, which is built under a lock on first use. A Graph holds that shared object and reads it
 * through raw pointers, so several graphs can use one set of lists.
 */
#include "marlo/graph_algorithms/graph.hpp"

#include "marlo/common/error.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace marlo {
namespace graph_algorithms {

// Matching is exact and case sensitive; "mean" and "avg" select the same aggregator, and an
// unknown name throws.
Aggregator ParseAggregator(const std::string &text) {
	if (text.empty()) {
		return Aggregator::NONE;
	}
	if (text == "sum") {
		return Aggregator::SUM;
	}
	if (text == "max") {
		return Aggregator::MAX;
	}
	if (text == "min") {
		return Aggregator::MIN;
	}
	if (text == "mean" || text == "avg") {
		return Aggregator::MEAN;
	}
	throw MarloError("marlo: unknown edge aggregator '" + text +
	                 "'; use sum, max, min, mean or avg, or none to keep parallel edges");
}

namespace {

// Parallel edges merged into one per pair (an unordered pair when undirected).
std::vector<InputEdge> MergeParallel(std::vector<InputEdge> edges, bool directed, Aggregator aggregator) {
	struct Merged {
		double value;
		size_t count;
	};
	std::map<std::pair<size_t, size_t>, Merged> merged;
	// Remembers the first appearance of each pair, because the map would otherwise return edges
	// sorted by node.
	std::vector<std::pair<size_t, size_t>> order;
	for (const InputEdge &edge : edges) {
		std::pair<size_t, size_t> key(edge.source, edge.target);
		// Puts the smaller node first, so 3-1 and 1-3 share a key when undirected. With weights 2
		// and 4, MEAN keeps a sum of 6 and a count of 2 and returns the single edge 1-3 of weight
		// 3.
		if (!directed && key.first > key.second) {
			std::swap(key.first, key.second);
		}
		auto found = merged.find(key);
		if (found == merged.end()) {
			merged.emplace(key, Merged{edge.weight, 1});
			order.push_back(key);
			continue;
		}
		Merged &into = found->second;
		switch (aggregator) {
		case Aggregator::MAX:
			into.value = std::max(into.value, edge.weight);
			break;
		case Aggregator::MIN:
			into.value = std::min(into.value, edge.weight);
			break;
		// SUM and MEAN both accumulate here; MEAN divides by the count at the end.
		default:
			into.value += edge.weight;
			break;
		}
		into.count++;
	}
	std::vector<InputEdge> out;
	out.reserve(order.size());
	for (const auto &key : order) {
		const Merged &value = merged.at(key);
		double weight = aggregator == Aggregator::MEAN ? value.value / static_cast<double>(value.count) : value.value;
		out.push_back({key.first, key.second, weight});
	}
	return out;
}

// Arc lists by node (CSR): every edge, in edge order, as an arc leaving its source and one entering its
// target; an undirected edge also leaves its target and enters its source, right after.
void BuildLists(size_t node_count, const std::vector<InputEdge> &edges, bool directed, bool leaving,
                std::vector<size_t> &offsets, std::vector<Arc> &lists) {
	auto from = [leaving](const InputEdge &edge) { return leaving ? edge.source : edge.target; };
	auto to = [leaving](const InputEdge &edge) { return leaving ? edge.target : edge.source; };
	offsets.assign(node_count + 1, 0);
	for (const InputEdge &edge : edges) {
		// Counts go one slot late so the running sum turns them into start positions. For directed
		// edges 0-1, 0-2 and 2-0 on three nodes, leaving counts {0, 2, 0, 1} become {0, 2, 2, 3},
		// and node 1 has the empty range 2..2.
		offsets[from(edge) + 1]++;
		if (!directed) {
			offsets[to(edge) + 1]++;
		}
	}
	for (size_t i = 0; i < node_count; i++) {
		offsets[i + 1] += offsets[i];
	}
	lists.assign(offsets[node_count], Arc {0, 0.0});
	// Write cursors, one per node, start at each range's beginning and leave `offsets` intact.
	std::vector<size_t> next(offsets.begin(), offsets.end() - 1);
	for (const InputEdge &edge : edges) {
		lists[next[from(edge)]++] = Arc {to(edge), edge.weight};
		if (!directed) {
			// Both ends see the edge leave and arrive; a self-loop thus counts twice, as incident edges do.
			lists[next[to(edge)]++] = Arc {from(edge), edge.weight};
		}
	}
}

} // namespace

std::shared_ptr<const ArcLists> BuildArcLists(size_t node_count, std::vector<InputEdge> edges, bool directed,
                                              Aggregator aggregator) {
	// BuildLists indexes by node without checks, so every endpoint is tested before anything is
	// laid out.
	for (const InputEdge &edge : edges) {
		if (edge.source >= node_count || edge.target >= node_count) {
			throw MarloError("marlo: a graph edge names a node outside the graph");
		}
	}
	if (aggregator != Aggregator::NONE) {
		edges = MergeParallel(std::move(edges), directed, aggregator);
	}
	auto lists = std::make_shared<ArcLists>();
	lists->node_count = node_count;
	// Counted after merging, and an undirected edge counts once although it fills two slots in
	// each list.
	lists->edge_count = edges.size();
	lists->directed = directed;
	BuildLists(node_count, edges, directed, true, lists->out_offsets, lists->out_arcs);
	BuildLists(node_count, edges, directed, false, lists->in_offsets, lists->in_arcs);
	return lists;
}

Graph::Graph(size_t node_count, std::vector<InputEdge> edges, bool directed, Aggregator aggregator,
             const Interrupt &interrupt)
    : Graph(BuildArcLists(node_count, std::move(edges), directed, aggregator), interrupt) {
}

// Only the address of `interrupt` is kept, so it must outlive the graph. The later members read
// `lists_`, which therefore has to be declared before them in the class.
Graph::Graph(std::shared_ptr<const ArcLists> lists, const Interrupt &interrupt)
    : interrupt_(&interrupt), lists_(std::move(lists)), node_count_(lists_->node_count),
      edge_count_(lists_->edge_count), directed_(lists_->directed), out_offsets_(lists_->out_offsets.data()),
      out_arcs_(lists_->out_arcs.data()), in_offsets_(lists_->in_offsets.data()), in_arcs_(lists_->in_arcs.data()) {
}

const UndirectedView &ArcLists::Undirected() const {
	std::lock_guard<std::mutex> lock(view_mutex_);
	if (view_) {
		return *view_;
	}
	auto view = std::make_shared<UndirectedView>();
	view->arcs.assign(node_count, {});
	view->neighbours.assign(node_count, {});
	// Per node, the arcs to other nodes in list order (leaving, then entering), grouped by the other end
	// with a stable sort, so each neighbour's weights are summed in that order.
	std::vector<Arc> around;
	for (size_t node = 0; node < node_count; node++) {
		around.clear();
		for (size_t at = out_offsets[node]; at < out_offsets[node + 1]; at++) {
			if (out_arcs[at].node != node) {
				around.push_back(out_arcs[at]);
			}
		}
		// An undirected graph already lists each edge at both ends among the leaving arcs; adding
		// the entering ones would double the weights. A directed pair 0-1 of weight 2 and 1-0 of
		// weight 3 becomes one link of weight 5, seen from both nodes.
		if (directed) {
			for (size_t at = in_offsets[node]; at < in_offsets[node + 1]; at++) {
				if (in_arcs[at].node != node) {
					around.push_back(in_arcs[at]);
				}
			}
		}
		std::stable_sort(around.begin(), around.end(), [](const Arc &a, const Arc &b) { return a.node < b.node; });
		std::vector<Arc> &merged = view->arcs[node];
		std::vector<size_t> &neighbours = view->neighbours[node];
		for (const Arc &arc : around) {
			// After sorting, equal neighbours are adjacent, so comparing with the last merged arc
			// is enough. Both outputs grow together and stay aligned, in ascending node order.
			if (merged.empty() || merged.back().node != arc.node) {
				merged.push_back(Arc{arc.node, 0.0});
				neighbours.push_back(arc.node);
			}
			merged.back().weight += arc.weight;
		}
	}
	// Stored only once complete, so an exception while building leaves the cache empty and the
	// next call starts again.
	view_ = std::move(view);
	return *view_;
}

} // namespace graph_algorithms
} // namespace marlo
