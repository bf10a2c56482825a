// The SQL that reads a graph-algorithm call's graph out of the model's tables:
// the node concept's keys and the edge concept's (source, target, weight)
// rows, every end resolved through the catalog's mapping of the edge concept's
// relationships. Graph calls run these every time, so answers always follow the
// tables (the edge cache is never the source of truth).
#pragma once

#include "marlo/catalog/semantic_catalog.hpp"
#include "marlo/compiler/compile_environment.hpp"
#include "marlo/graph_algorithms/catalogue.hpp"

#include <string>

namespace marlo {

struct GraphSourceSelects {
	// SELECT "key" (in its own type), one row per row of the node concept's table, no NULL key.
	std::string nodes;
	// SELECT "src", "dst" (text), "weight" (DOUBLE; 1.0 when unweighted), no NULL end or weight: the join of
	// the selects below on the edge key as text.
	std::string edges;
	// SELECT "src" (the edge's key), "dst" (the node it leaves from / arrives at), one row per pair.
	std::string sources;
	std::string targets;
	// SELECT "edge" (the edge's key), "weight" (DOUBLE or NULL); empty when the call is unweighted.
	std::string weights;
	// SELECT "edge": the key of every row of the edge concept, no NULL. A source row whose edge key is not among
	// them makes no edge. Empty when the source rows or the weight rows are read from the edge rows themselves.
	std::string edge_rows;
};

// `environment`, when it knows column types, lets an end column of another number type than the node key
// still meet its node (see EndsAsNodeKeys); without it ends are compared as their text.
GraphSourceSelects GraphSourceSql(const SemanticCatalog &catalog, const graph_algorithms::GraphCall &call,
                                  const CompileEnvironment *environment = nullptr);

} // namespace marlo
