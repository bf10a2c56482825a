// The SQL that reads a graph-algorithm call's graph out of the model's tables:
// the node concept's keys and the edge concept's (source, target, weight)
// rows, every end resolved through the catalog's mapping of the edge concept's
// relationships. The table function runs these at call time, so answers always
// follow the tables (the edge cache is never the source of truth).
#pragma once

#include "marlo/catalog/semantic_catalog.hpp"
#include "marlo/graph_algorithms/catalogue.hpp"

#include <string>

namespace marlo {

struct GraphSourceSelects {
	// SELECT "key" (text), one row per node, ordered by the key in its own type.
	std::string nodes;
	// SELECT "src", "dst" (text), "weight" (DOUBLE; 1.0 when unweighted), no NULL end or weight.
	std::string edges;
};

GraphSourceSelects GraphSourceSql(const SemanticCatalog &catalog, const graph_algorithms::GraphCall &call);

} // namespace marlo
