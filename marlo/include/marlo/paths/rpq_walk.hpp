// Regular path queries: what the query's RPQ marker asks for (RpqRequest, read
// from the marker record) and the walker that answers it over a labelled edge
// list. Nothing here touches a database: the SQL glue loads the edges and the
// start nodes as text and hands them in.
#pragma once

#include "marlo/ast/record.hpp"
#include "marlo/common/interrupt.hpp"
#include "marlo/paths/rpq_pattern.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace marlo {
namespace paths {

// Which walks to keep for each (start, end) pair.
enum class Selector { ANY, ANY_SHORTEST, ALL_SHORTEST, REACHABLE, ANY_K, SHORTEST_K, SHORTEST_K_GROUPS };
// Which walks are allowed at all.
enum class Restrictor { WALK, TRAIL, SIMPLE, ACYCLIC };

// The selector and restrictor names as the query writes them; a MarloError lists the valid names.
Selector ParseSelector(const std::string &name);
Restrictor ParseRestrictor(const std::string &name);
bool SelectorTakesCount(Selector selector);

// One relationship behind a label: its edges are the relationship's pairs, read on the source concept.
struct LabelSpec {
	std::string label;
	std::string source_concept;
	std::string relationship;
};

struct RpqRequest {
	std::string pattern;
	Selector selector = Selector::ANY_SHORTEST;
	int64_t k = 0;
	Restrictor restrictor = Restrictor::WALK;
	// Empty alias: the walk's end is not joined to anything.
	std::string end_alias;
	std::string end_concept;
	// Concept mode: walks start from every row of this concept, or from the rows `start_sql` selects.
	std::string start_concept;
	std::string start_sql;
	// Literal mode (no start concept): the start nodes as text.
	std::vector<std::string> start_values;
	std::vector<LabelSpec> specs;
	// Set by the caller that loads the graph, not read from the marker: the node space (see NodeInSpace) of the
	// end concept. When set, only walks that end on a node of that space are kept.
	std::string end_space;

	// The distinct labels, in first-occurrence order: label index i of the automaton is labels[i].
	std::vector<std::string> Labels() const;
};

// Reads and validates the marker `[16,__marlo_rpq__,<pattern>,...]`: children 0 to 5 by position, then start
// values and label specifications told apart by kind. Refuses an unknown selector or restrictor, a count below 1
// for a selector that takes one, a pattern that does not compile over the specs' labels, and a marker of
// another shape, each with a MarloError naming the part.
RpqRequest ReadRpqMarker(const Record &marker);

// Nodes of different concepts may share a key ("1" a person and "1" a company): a node is named within its
// space, the root of its concept's hierarchy, as NodeInSpace(space, key). The walk's output shows the key alone.
// A name made without a space is its own key.
std::string NodeInSpace(const std::string &space, const std::string &key);

struct LabelledEdge {
	size_t label;
	std::string source;
	std::string target;
};

struct WalkLimits {
	// More walks in the answer than this is an error, never an exhausted memory.
	uint64_t max_rows = 1000000;
	// Partial walks the search may hold or try before it gives up with an error.
	uint64_t max_search = 50000000;
};

struct WalkRow {
	std::string path_id;
	int64_t length = 0;
	std::string source;
	std::string target;
	std::vector<std::string> nodes;
	std::vector<std::string> labels;
	// Filled for SHORTEST_K_GROUPS only: the rank of the walk's length among the pair's distinct lengths, and its
	// rank within that group, both from 1.
	std::optional<int64_t> group;
	std::optional<int64_t> rank;
};

// Every kept walk from each start node, in start order; within a start, ends by their shortest walk's length
// (ties in the order first reached), each end's walks shortest first. A start node that is no node of the graph still has its zero-length walk when the pattern
// accepts the empty label sequence. The search looks at `interrupt` as it goes and stops with InterruptedError.
std::vector<WalkRow> WalkLabelledGraph(const RpqRequest &request, const std::vector<LabelledEdge> &edges,
                                       const std::vector<std::string> &starts, const WalkLimits &limits = WalkLimits(),
                                       const Interrupt &interrupt = Interrupt::Never());

} // namespace paths
} // namespace marlo
