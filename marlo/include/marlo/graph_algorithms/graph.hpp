// A graph as the algorithms see it: nodes are dense indices 0..n-1 (the caller
// keeps their keys), edges are held in both directions as compressed adjacency
// lists. An undirected graph stores every edge in the lists of both ends, so
// "out" and "in" then mean the same thing. No DuckDB here: the table function
// reads the tables and hands the pairs over.
#pragma once

#include "marlo/common/interrupt.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace marlo {
namespace graph_algorithms {

struct InputEdge {
	size_t source;
	size_t target;
	double weight = 1.0;
};

// How parallel edges between one pair of nodes are merged; NONE keeps a multigraph.
enum class Aggregator { NONE, SUM, MAX, MIN, MEAN };

// "" -> NONE; "sum", "max", "min", "mean", "avg"; anything else is refused.
Aggregator ParseAggregator(const std::string &text);

struct Arc {
	size_t node;
	double weight;
};

// Per node, the distinct nodes joined to it by an edge in either direction (itself excluded, ascending), and the
// same with the summed weight of every edge between the two: the simple undirected view of a graph.
struct UndirectedView {
	std::vector<std::vector<size_t>> neighbours;
	std::vector<std::vector<Arc>> arcs;
};

// The arc lists of a graph, never changed once built, so that graphs of several calls can share them.
struct ArcLists {
	size_t node_count = 0;
	// Edges after merging; an undirected edge counts once.
	size_t edge_count = 0;
	bool directed = true;
	std::vector<size_t> out_offsets;
	std::vector<Arc> out_arcs;
	std::vector<size_t> in_offsets;
	std::vector<Arc> in_arcs;

	// The undirected view of these lists, built by the first graph that asks and shared from then on.
	const UndirectedView &Undirected() const;

private:
	mutable std::mutex view_mutex_;
	mutable std::shared_ptr<const UndirectedView> view_;
};

// Edges whose ends are not below `node_count` are refused (the caller drops dangling rows first).
std::shared_ptr<const ArcLists> BuildArcLists(size_t node_count, std::vector<InputEdge> edges, bool directed,
                                              Aggregator aggregator);

class Graph {
public:
	// The algorithms look at `interrupt` as they run and stop with InterruptedError once it is requested;
	// it must outlive the graph.
	Graph(size_t node_count, std::vector<InputEdge> edges, bool directed, Aggregator aggregator,
	      const Interrupt &interrupt = Interrupt::Never());
	Graph(std::shared_ptr<const ArcLists> lists, const Interrupt &interrupt = Interrupt::Never());

	const Interrupt &Interruption() const {
		return *interrupt_;
	}

	size_t NodeCount() const {
		return node_count_;
	}
	// Edges after merging; an undirected edge counts once.
	size_t EdgeCount() const {
		return edge_count_;
	}
	bool Directed() const {
		return directed_;
	}
	// Arcs leaving / entering a node, parallel arcs kept (one entry per edge, self-loops included).
	const Arc *OutBegin(size_t node) const {
		return out_arcs_ + out_offsets_[node];
	}
	const Arc *OutEnd(size_t node) const {
		return out_arcs_ + out_offsets_[node + 1];
	}
	const Arc *InBegin(size_t node) const {
		return in_arcs_ + in_offsets_[node];
	}
	const Arc *InEnd(size_t node) const {
		return in_arcs_ + in_offsets_[node + 1];
	}
	size_t OutDegree(size_t node) const {
		return out_offsets_[node + 1] - out_offsets_[node];
	}
	size_t InDegree(size_t node) const {
		return in_offsets_[node + 1] - in_offsets_[node];
	}
	// The distinct nodes joined to `node` by an edge in either direction, itself excluded, ascending: the
	// simple undirected view that triangles, clustering, similarity and communities work on.
	const std::vector<size_t> &Neighbours(size_t node) const {
		return View().neighbours[node];
	}
	// The same view with weights: per neighbour the summed weight of every edge between the two, either way.
	const std::vector<Arc> &UndirectedArcs(size_t node) const {
		return View().arcs[node];
	}

private:
	const Interrupt *interrupt_;
	std::shared_ptr<const ArcLists> lists_;
	// Read straight from the lists, which lists_ keeps alive.
	size_t node_count_;
	size_t edge_count_;
	bool directed_;
	const size_t *out_offsets_;
	const Arc *out_arcs_;
	const size_t *in_offsets_;
	const Arc *in_arcs_;
	// The undirected view is built on first use (a search along arcs never needs it), once for all the graphs
	// that share the lists.
	const UndirectedView &View() const {
		if (!view_) {
			view_ = &lists_->Undirected();
		}
		return *view_;
	}
	mutable const UndirectedView *view_ = nullptr;
};

} // namespace graph_algorithms
} // namespace marlo
