// The graph of a graph-algorithm call, read from the model's tables through the
// engine's own connection (committed data): its nodes in key order and the
// edges between them. One statement reads the node keys and the edge rows as
// typed chunks, so the graph is one snapshot; keys are numbered, nodes put in
// key order and edge ends mapped to nodes here.
#pragma once

#include "duckdb/graph_read_cache.hpp"
#include "duckdb/text_ids.hpp"
#include "marlo/common/interrupt.hpp"
#include "marlo/graph_algorithms/catalogue.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace marlo {
struct Engine;
namespace glue {

struct GraphNodes {
	// Node index -> the key as text, and back; shared with the engine's kept graphs.
	std::shared_ptr<const TextIds> keys = std::make_shared<const TextIds>();
};

// The graph's algorithms look at `interrupt` (which must outlive it); reading stops at it between chunks. `read`,
// when given, gets the read the graph was built from (the kept one, or one holding only what it was read from when
// the graph is too large to keep; null when its rows have no checksum).
graph_algorithms::Graph LoadGraph(Engine &engine, const graph_algorithms::GraphCall &call, GraphNodes &nodes,
                                  const Interrupt &interrupt = Interrupt::Never(),
                                  std::shared_ptr<const GraphRead> *read = nullptr);

// Whether the rows the call's graph is read from now are still those `read` was built from; false too when that
// cannot be told right now (the engine's connection busy, a failure).
bool StillCurrent(Engine &engine, const graph_algorithms::GraphCall &call, const GraphRead &read);

// Whether the engine keeps an answer of the call (by its options record) over the graph it last read for it,
// whatever the rows are now: the answer is used only after the statement's own check of the rows (KeptGraph).
bool HoldsKeptAnswer(Engine &engine, const graph_algorithms::GraphCall &call, const std::string &options);

// The call's graph as the engine keeps it from an earlier call, when `accept` takes it (and the read it was built
// from, which `read` gets too when given) and its rows are still those it was built from; read only when the engine's connection is free right now. Null otherwise, whatever the reason
// (nothing kept, rows changed, the connection busy, a failure): LoadGraph then reads the graph.
std::optional<graph_algorithms::Graph> KeptGraph(Engine &engine, const graph_algorithms::GraphCall &call,
                                                 GraphNodes &nodes,
                                                 const std::function<bool(const graph_algorithms::Graph &, const GraphRead &)> &accept,
                                                 std::shared_ptr<const GraphRead> *read = nullptr);

// The statement LoadGraph runs for the call's graph as the catalog maps it now. Run on another connection it
// gives what that connection's transaction sees of the graph's rows, which the engine's own connection (committed
// data) may not.
std::string GraphReadSql(Engine &engine, const graph_algorithms::GraphCall &call);

} // namespace glue
} // namespace marlo
