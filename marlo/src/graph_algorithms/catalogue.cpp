/*
 * Turns an options record into a checked graph call and runs that call on a graph, giving back
 * typed result columns. ReadGraphCall comes first: it tests the algorithm's name, the columns
 * asked for, the graph options and the parameters against static tables, and keeps the parameters
 * as text. RunAlgorithm then picks a branch by name, parses the parameters again with defaults for
 * absent ones, and packs the numbers into an AlgorithmResult. WorkBound takes the same call and
 * estimates its cost without running it. These functions are tied together only by the algorithm's
 * name as a string, so the tables and the branches have to spell it alike.
 */
#include "marlo/graph_algorithms/catalogue.hpp"

#include "marlo/common/error.hpp"
#include "marlo/graph_algorithms/algorithms.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <sstream>

namespace marlo {
namespace graph_algorithms {

namespace {

constexpr ColumnType N = ColumnType::NODE;
constexpr ColumnType I = ColumnType::INTEGER;
constexpr ColumnType F = ColumnType::FLOAT;
constexpr ColumnType B = ColumnType::BOOLEAN;

// The list is built on the first call and not changed afterwards, so the pointers that
// FindAlgorithm returns into it stay valid. Column order matters twice: ReadGraphCall compares the
// requested names by position, and RunAlgorithm has to fill its result columns in the same order
// and with the same types. An entry also needs a branch in RunAlgorithm, or the call passes the
// reader and then throws there.
const std::vector<AlgorithmSpec> &Catalogue() {
	static const std::vector<AlgorithmSpec> specs = {
	    {"num_nodes", {{"count", I}}},
	    {"num_edges", {{"count", I}}},
	    {"neighbor", {{"node", N}, {"neighbor_node", N}}},
	    {"inneighbor", {{"node", N}, {"inneighbor_node", N}}},
	    {"outneighbor", {{"node", N}, {"outneighbor_node", N}}},
	    {"common_neighbor", {{"node_u", N}, {"node_v", N}, {"common_neighbor_node", N}}},
	    {"degree", {{"node", N}, {"node_degree", I}}},
	    {"indegree", {{"node", N}, {"node_indegree", I}}},
	    {"outdegree", {{"node", N}, {"node_outdegree", I}}},
	    {"weighted_degree", {{"node", N}, {"node_weighted_degree", F}}},
	    {"weighted_indegree", {{"node", N}, {"node_weighted_indegree", F}}},
	    {"weighted_outdegree", {{"node", N}, {"node_weighted_outdegree", F}}},
	    {"degree_centrality", {{"node", N}, {"centrality", F}}},
	    {"eigenvector_centrality", {{"node", N}, {"centrality", F}}},
	    {"betweenness_centrality", {{"node", N}, {"centrality", F}}},
	    {"pagerank", {{"node", N}, {"score", F}}},
	    {"triangle", {{"node_a", N}, {"node_b", N}, {"node_c", N}}},
	    {"unique_triangle", {{"node_a", N}, {"node_b", N}, {"node_c", N}}},
	    {"num_triangles", {{"count", I}}},
	    {"triangle_count", {{"node", N}, {"triangle_count", I}}},
	    {"local_clustering_coefficient", {{"node", N}, {"coefficient", F}}},
	    {"average_clustering_coefficient", {{"coefficient", F}}},
	    {"reachable", {{"node_u", N}, {"node_v", N}}},
	    {"distance", {{"node_u", N}, {"node_v", N}, {"score", F}}},
	    {"weakly_connected_component", {{"node", N}, {"component_id", I}}},
	    {"min_bound", {{"value", I}}},
	    {"max_bound", {{"value", I}}},
	    {"is_connected", {{"connected", B}}},
	    {"is_acyclic", {{"acyclic", B}}},
	    {"jaccard_similarity", {{"node_u", N}, {"node_v", N}, {"score", F}}},
	    {"cosine_similarity", {{"node_u", N}, {"node_v", N}, {"score", F}}},
	    {"adamic_adar", {{"node_u", N}, {"node_v", N}, {"score", F}}},
	    {"preferential_attachment", {{"node_u", N}, {"node_v", N}, {"score", F}}},
	    {"infomap", {{"node", N}, {"community_label", I}}},
	    {"louvain", {{"node", N}, {"community_label", I}}},
	    {"leiden", {{"node", N}, {"community_label", I}}},
	    {"label_propagation", {{"node", N}, {"community_label", I}}},
	};
	return specs;
}

// Selects the test that CheckValue applies to a parameter's text. That switch has no default, so a
// new kind without its own case would let any text through.
enum class Check {
	FLAG,          // 0 or 1
	PROBABILITY,   // a number in [0, 1]
	POSITIVE,      // a finite number above 0
	NON_NEGATIVE,  // a finite number of 0 or more
	COUNT,         // a whole number of 1 or more
	SEED,          // a whole number of 0 or more
	NODE_SET,      // a query alias
};

// The name is the part that follows "param_" in the options record.
struct ParameterSpec {
	const char *name;
	Check check;
};

// Looks up which parameters an algorithm accepts and how each is tested. The lambda fills the
// table once, on the first call. An algorithm without an entry, such as num_nodes, gets the empty
// list, which is static too so that the returned reference outlives the call.
const std::vector<ParameterSpec> &ParametersOf(const std::string &algorithm) {
	static const std::map<std::string, std::vector<ParameterSpec>> table = [] {
		std::map<std::string, std::vector<ParameterSpec>> t;
		const ParameterSpec of{"of", Check::NODE_SET};
		const std::vector<ParameterSpec> pairs = {{"full", Check::NODE_SET},
		                                          {"from_", Check::NODE_SET},
		                                          {"to", Check::NODE_SET},
		                                          {"between", Check::NODE_SET}};
		const ParameterSpec diagnostic{"diagnostic_info", Check::FLAG};
		const ParameterSpec use_cache{"use_cache", Check::FLAG};
		for (const char *name : {"neighbor", "inneighbor", "outneighbor", "degree", "indegree", "outdegree",
		                         "weighted_degree", "weighted_indegree", "weighted_outdegree", "degree_centrality",
		                         "triangle_count", "local_clustering_coefficient"}) {
			t[name] = {of};
		}
		for (const char *name : {"common_neighbor", "distance", "jaccard_similarity", "cosine_similarity",
		                         "adamic_adar", "preferential_attachment"}) {
			t[name] = pairs;
		}
		// The shared list is copied before use_cache is added, so the algorithms that were given
		// the plain list above don't gain the flag.
		t["reachable"] = pairs;
		t["reachable"].push_back(use_cache);
		t["triangle"] = {{"full", Check::NODE_SET}};
		t["unique_triangle"] = {{"full", Check::NODE_SET}};
		t["weakly_connected_component"] = {of, use_cache};
		t["is_connected"] = {use_cache};
		t["eigenvector_centrality"] = {{"tolerance", Check::POSITIVE}, {"max_iter", Check::COUNT}, diagnostic};
		t["betweenness_centrality"] = {{"num_pivots", Check::COUNT}, diagnostic};
		t["pagerank"] = {{"damping_factor", Check::PROBABILITY},
		                 {"tolerance", Check::POSITIVE},
		                 {"max_iter", Check::COUNT},
		                 diagnostic};
		// Louvain and infomap start from this list. Infomap's copy then grows by two rates of its
		// own, which louvain therefore refuses.
		const std::vector<ParameterSpec> sweeps = {{"max_levels", Check::COUNT},
		                                           {"max_sweeps", Check::COUNT},
		                                           {"level_tolerance", Check::NON_NEGATIVE},
		                                           {"sweep_tolerance", Check::NON_NEGATIVE},
		                                           {"randomization_seed", Check::SEED},
		                                           diagnostic};
		t["louvain"] = sweeps;
		t["infomap"] = sweeps;
		t["infomap"].push_back({"teleportation_rate", Check::PROBABILITY});
		t["infomap"].push_back({"visit_rate_tolerance", Check::POSITIVE});
		t["label_propagation"] = {{"max_sweeps", Check::COUNT},
		                          {"sweep_tolerance", Check::NON_NEGATIVE},
		                          {"randomization_seed", Check::SEED},
		                          diagnostic};
		t["leiden"] = {{"resolution", Check::POSITIVE}, {"max_levels", Check::COUNT}, of};
		return t;
	}();
	static const std::vector<ParameterSpec> none;
	// The table is const, so the lookup goes through find; operator[] would need to insert a
	// missing name.
	auto found = table.find(algorithm);
	return found == table.end() ? none : found->second;
}

// Further named arguments of these calls travel as parameters too, and mean nothing to the computation.
bool TakesExtraParameters(const std::string &algorithm) {
	return algorithm == "reachable" || algorithm == "weakly_connected_component" || algorithm == "is_connected";
}

// Accepts the text only if strtod consumes it to the end and the result is finite: "0.5" and
// "1e-6" pass, while "1x", "inf", "nan" and the overflowing "1e999" fail. On failure value may
// still have been overwritten ("1x" leaves 1 in it), so callers must go by the returned flag.
bool ParseNumber(const std::string &text, double &value) {
	// For empty text strtod converts nothing and end points at the terminator, so the test below
	// would take it for a clean 0.
	if (text.empty()) {
		return false;
	}
	// strtod sets errno on a range error but doesn't reset it on success, so a value left by an
	// earlier call would make a good number fail.
	errno = 0;
	char *end = nullptr;
	value = std::strtod(text.c_str(), &end);
	return errno == 0 && *end == '\0' && std::isfinite(value);
}

// Reads by way of a double, so "1e3" and "5.0" count as the whole numbers 1000 and 5, while "2.5"
// is refused. The limit of 9.0e15 lies just under 2^53, up to which a double holds whole numbers
// exactly, so the cast loses nothing. Unlike ParseNumber, it leaves value alone on failure.
bool ParseWhole(const std::string &text, int64_t &value) {
	double number = 0.0;
	if (!ParseNumber(text, number) || number != std::floor(number) || std::fabs(number) > 9.0e15) {
		return false;
	}
	value = static_cast<int64_t>(number);
	return true;
}

// Throws an error naming the algorithm, the parameter and the bad text, or returns quietly. The
// parsed number is dropped: the call keeps the text, and NumberOr or WholeOr reads it again later
// with the same parsers, so what passes here also parses there.
void CheckValue(const std::string &algorithm, const ParameterSpec &spec, const std::string &value) {
	// Leaves by throwing, so the return after each test is reached only by a value that passed.
	auto refuse = [&](const std::string &wanted) {
		throw MarloError("marlo: graph algorithm " + algorithm + " got " + spec.name + " = '" + value + "'; " +
		                 spec.name + " must be " + wanted);
	};
	double number = 0.0;
	int64_t whole = 0;
	switch (spec.check) {
	// Compares the text itself, so "true" and "1.0" are refused although they mean the same.
	case Check::FLAG:
		if (value != "0" && value != "1") {
			refuse("0 or 1 (false or true)");
		}
		return;
	case Check::PROBABILITY:
		if (!ParseNumber(value, number) || number < 0.0 || number > 1.0) {
			refuse("a number from 0 to 1");
		}
		return;
	case Check::POSITIVE:
		if (!ParseNumber(value, number) || number <= 0.0) {
			refuse("a number above 0");
		}
		return;
	case Check::NON_NEGATIVE:
		if (!ParseNumber(value, number) || number < 0.0) {
			refuse("a number of 0 or more");
		}
		return;
	case Check::COUNT:
		if (!ParseWhole(value, whole) || whole < 1) {
			refuse("a whole number of 1 or more");
		}
		return;
	case Check::SEED:
		if (!ParseWhole(value, whole) || whole < 0) {
			refuse("a whole number of 0 or more");
		}
		return;
	// Only an empty alias is refused here; whether the alias names anything in the query is not
	// tested.
	case Check::NODE_SET:
		if (value.empty()) {
			refuse("the query alias of a node concept or concept reference");
		}
		return;
	}
}

// Gives the fallback when the parameter is absent and also when its text doesn't parse, without
// throwing. For parameters that ReadGraphCall checked, only absence can lead to the fallback. The
// failed parse may have changed number, which is why the fallback itself is returned.
double NumberOr(const GraphCall &call, const std::string &name, double fallback) {
	const std::string *value = call.Parameter(name);
	double number = fallback;
	return value && ParseNumber(*value, number) ? number : fallback;
}

// The whole-number twin of NumberOr. RunAlgorithm asks for max_iter whatever the algorithm, so an
// unchecked extra parameter of that name with odd text yields the fallback here and not an error.
int64_t WholeOr(const GraphCall &call, const std::string &name, int64_t fallback) {
	const std::string *value = call.Parameter(name);
	int64_t whole = fallback;
	return value && ParseWhole(*value, whole) ? whole : fallback;
}

// Node columns carry node indices and store them in integers, like the INTEGER and BOOLEAN
// columns; only FLOAT columns use floats.
ResultColumn NodeColumn() {
	return ResultColumn{ColumnType::NODE, {}, {}};
}

ResultColumn Column(ColumnType type) {
	return ResultColumn{type, {}, {}};
}

// Makes a result of one row and one column. Counts and truth values come in as double as well and
// are cast back, which is exact for whole numbers up to 2^53. A reader of the result must choose
// integers or floats by the column's type, since the other vector stays empty.
AlgorithmResult OneValue(ColumnType type, double value) {
	AlgorithmResult result;
	ResultColumn column = Column(type);
	if (type == ColumnType::FLOAT) {
		column.floats.push_back(value);
	} else {
		column.integers.push_back(static_cast<int64_t>(value));
	}
	result.columns.push_back(std::move(column));
	result.rows = 1;
	return result;
}

// The position in values is the node's index, so the vector needs one entry per node in index
// order. For values {0.2, 0.8} the rows are (0, 0.2) and (1, 0.8).
AlgorithmResult PerNodeFloat(const std::vector<double> &values) {
	AlgorithmResult result;
	result.columns = {NodeColumn(), Column(ColumnType::FLOAT)};
	for (size_t node = 0; node < values.size(); node++) {
		result.columns[0].integers.push_back(static_cast<int64_t>(node));
		result.columns[1].floats.push_back(values[node]);
	}
	result.rows = values.size();
	return result;
}

// Same layout as PerNodeFloat, but both columns store their data in integers.
AlgorithmResult PerNodeInteger(const std::vector<int64_t> &values) {
	AlgorithmResult result;
	result.columns = {NodeColumn(), Column(ColumnType::INTEGER)};
	for (size_t node = 0; node < values.size(); node++) {
		result.columns[0].integers.push_back(static_cast<int64_t>(node));
		result.columns[1].integers.push_back(values[node]);
	}
	result.rows = values.size();
	return result;
}

// Degrees returns doubles even for plain arc counts. Rounding to the nearest whole number, where a
// bare cast would cut off the fraction, keeps a value such as 2.9999999 at 3.
std::vector<int64_t> Rounded(const std::vector<double> &values) {
	std::vector<int64_t> out;
	for (double value : values) {
		out.push_back(static_cast<int64_t>(std::llround(value)));
	}
	return out;
}

// Fills the full set of options for whichever community algorithm is called. An option the
// algorithm doesn't accept was refused by ReadGraphCall, so it takes the default here: a louvain
// call runs with resolution 1.0, and a leiden call with 10 sweeps.
CommunityOptions CommunityOptionsOf(const GraphCall &call) {
	CommunityOptions options;
	// Leiden may build up to 100 levels by default, the others a single one.
	options.max_levels = WholeOr(call, "max_levels", call.algorithm == "leiden" ? 100 : 1);
	options.max_sweeps = WholeOr(call, "max_sweeps", 10);
	options.level_tolerance = NumberOr(call, "level_tolerance", 0.01);
	options.sweep_tolerance = NumberOr(call, "sweep_tolerance", 0.0001);
	// The cast to unsigned keeps the number as it is, because the SEED check refuses negative
	// values.
	options.seed = static_cast<uint64_t>(WholeOr(call, "randomization_seed", 8675309));
	options.resolution = NumberOr(call, "resolution", 1.0);
	options.teleportation_rate = NumberOr(call, "teleportation_rate", 0.15);
	return options;
}

// An option must stand at the expected index and also bear the expected name, so a missing or
// swapped record is reported and not read as its neighbour. The bounds test comes first because
// the later tests read Child(index).
const std::string &OptionValue(const Record &options, size_t index, const char *name, const std::string &algorithm) {
	if (index >= options.ChildCount() || options.Child(index).Kind() != RecordKind::CONSTANT ||
	    options.Child(index).Name() != name) {
		throw MarloError("marlo: the options of graph algorithm " + algorithm + " lack the '" + name +
		                 "' record where it belongs; the record must carry node_concept, edge_concept, src_concept, "
		                 "dst_concept, src_rel, dst_rel, weight_rel, directed, weighted and aggregator in this order");
	}
	return options.Child(index).Value();
}

// Graph options have their own test, since CheckValue serves only the parameters in the table. As
// there, the text must be exactly "0" or "1".
bool FlagOption(const std::string &value, const char *name, const std::string &algorithm) {
	if (value != "0" && value != "1") {
		throw MarloError("marlo: graph algorithm " + algorithm + " got " + name + " = '" + value +
		                 "'; it must be 1 or 0");
	}
	return value == "1";
}

// The last iterate of a power iteration that did not settle is not the answer: refuse it.
void RequireConverged(const std::string &algorithm, bool converged, const IterationLimits &limits) {
	if (converged) {
		return;
	}
	// A stream prints a small tolerance in short form, such as 1e-09, where std::to_string would
	// show 0.000000.
	std::ostringstream text;
	text << "marlo: graph algorithm " << algorithm << " did not converge to tolerance " << limits.tolerance
	     << " within max_iter = " << limits.max_iter
	     << " iterations, so it has no answer to give; raise max_iter or tolerance (some graphs never converge, "
	        "such as a directed acyclic one for eigenvector_centrality)";
	throw MarloError(text.str());
}

} // namespace

// One row per pair, in the order given. Serves two-node layouts such as neighbor and reachable;
// nothing is sorted or made unique here.
AlgorithmResult Pairs(const std::vector<NodePair> &pairs) {
	AlgorithmResult result;
	result.columns = {NodeColumn(), NodeColumn()};
	for (const auto &pair : pairs) {
		result.columns[0].integers.push_back(static_cast<int64_t>(pair.first));
		result.columns[1].integers.push_back(static_cast<int64_t>(pair.second));
	}
	result.rows = pairs.size();
	return result;
}

// Position i of a triple goes to column i, so (4, 7, 9) adds 4, 7 and 9 to the three columns and
// makes one row.
AlgorithmResult Triples(const std::vector<std::array<size_t, 3>> &triples) {
	AlgorithmResult result;
	result.columns = {NodeColumn(), NodeColumn(), NodeColumn()};
	for (const auto &triple : triples) {
		for (size_t i = 0; i < 3; i++) {
			result.columns[i].integers.push_back(static_cast<int64_t>(triple[i]));
		}
	}
	result.rows = triples.size();
	return result;
}

// Fits the catalogue layout node_u, node_v, score, which the distance and the similarity calls
// share. The score goes to floats and the two nodes to integers, so the three vectors must grow
// together.
AlgorithmResult Scores(const std::vector<PairScore> &scores) {
	AlgorithmResult result;
	result.columns = {NodeColumn(), NodeColumn(), Column(ColumnType::FLOAT)};
	for (const auto &score : scores) {
		result.columns[0].integers.push_back(static_cast<int64_t>(score.u));
		result.columns[1].integers.push_back(static_cast<int64_t>(score.v));
		result.columns[2].floats.push_back(score.score);
	}
	result.rows = scores.size();
	return result;
}

// Searches by exact, case-sensitive name. The result points into the static catalogue, so the
// caller doesn't own it; null means the name is unknown.
const AlgorithmSpec *FindAlgorithm(const std::string &name) {
	for (const AlgorithmSpec &spec : Catalogue()) {
		if (name == spec.name) {
			return &spec;
		}
	}
	return nullptr;
}

// Repeats the names that ParametersOf marks as NODE_SET, so a new node-set parameter has to be
// added in both places.
bool IsNodeSetParameter(const std::string &name) {
	return name == "of" || name == "full" || name == "from_" || name == "to" || name == "between";
}

// Throws on an unknown name, which can happen only for a call that was not filled by ReadGraphCall
// or was changed afterwards.
const AlgorithmSpec &GraphCall::Spec() const {
	const AlgorithmSpec *spec = FindAlgorithm(algorithm);
	if (!spec) {
		throw MarloError("marlo: unknown graph algorithm '" + algorithm + "'");
	}
	return *spec;
}

// Returns the first match, or null when the parameter was not given. The pointer leads into
// parameters and holds only while that container is unchanged.
const std::string *GraphCall::Parameter(const std::string &name) const {
	for (const auto &entry : parameters) {
		if (entry.first == name) {
			return &entry.second;
		}
	}
	return nullptr;
}

// Reads the children strictly in order: unnamed constants for the columns, then the ten graph
// options, then the param_ records. For pagerank, with two columns, children 0 and 1 are the
// columns, 2 to 11 the options, and parameters start at 12. Throws at the first thing that doesn't
// fit, so a returned call is complete.
GraphCall ReadGraphCall(const Record &options) {
	GraphCall call;
	call.algorithm = options.Name();
	const AlgorithmSpec *spec = FindAlgorithm(call.algorithm);
	if (!spec) {
		throw MarloError("marlo: unknown graph algorithm '" + call.algorithm +
		                 "'; the engine computes num_nodes, degree, pagerank, reachable, louvain and the rest of the "
		                 "graph catalogue");
	}
	size_t index = 0;
	// Column records are told apart by their empty name, so the first record with a name ends this
	// run and is taken as node_concept.
	while (index < options.ChildCount() && options.Child(index).Kind() == RecordKind::CONSTANT &&
	       options.Child(index).Name().empty()) {
		call.columns.push_back(options.Child(index).Value());
		index++;
	}
	std::string expected;
	// With a wrong number of columns matches starts out false, and the && in the loop then keeps
	// call.columns[i] from being read past its end. The loop still runs through, because the error
	// message needs all the expected names.
	bool matches = call.columns.size() == spec->columns.size();
	for (size_t i = 0; i < spec->columns.size(); i++) {
		expected += std::string(i ? ", " : "") + spec->columns[i].name;
		matches = matches && call.columns[i] == spec->columns[i].name;
	}
	if (!matches) {
		throw MarloError("marlo: graph algorithm " + call.algorithm + " gives the columns " + expected +
		                 "; the call asks for " + std::to_string(call.columns.size()) + " other column(s)");
	}
	// Each statement takes the next child, so the order of these ten lines is the record's format.
	// Moving one would make well-formed records fail.
	call.node_concept = OptionValue(options, index++, "node_concept", call.algorithm);
	call.edge_concept = OptionValue(options, index++, "edge_concept", call.algorithm);
	call.src_concept = OptionValue(options, index++, "src_concept", call.algorithm);
	call.dst_concept = OptionValue(options, index++, "dst_concept", call.algorithm);
	call.src_rel = OptionValue(options, index++, "src_rel", call.algorithm);
	call.dst_rel = OptionValue(options, index++, "dst_rel", call.algorithm);
	call.weight_rel = OptionValue(options, index++, "weight_rel", call.algorithm);
	call.directed = FlagOption(OptionValue(options, index++, "directed", call.algorithm), "directed", call.algorithm);
	call.weighted = FlagOption(OptionValue(options, index++, "weighted", call.algorithm), "weighted", call.algorithm);
	call.aggregator = ParseAggregator(OptionValue(options, index++, "aggregator", call.algorithm));
	// OptionValue tests only place and name, so empty values are caught from here on. src_concept
	// and dst_concept may be empty, and so may weight_rel as long as the graph is not weighted.
	if (call.node_concept.empty() || call.edge_concept.empty()) {
		throw MarloError("marlo: graph algorithm " + call.algorithm + " names no node or edge concept");
	}
	if (call.src_rel.empty() || call.dst_rel.empty()) {
		throw MarloError("marlo: graph algorithm " + call.algorithm +
		                 " needs the edge concept's source and destination relationships");
	}
	if (call.weighted && call.weight_rel.empty()) {
		throw MarloError("marlo: graph algorithm " + call.algorithm +
		                 " runs on a weighted graph whose edge concept names no weight");
	}
	const std::vector<ParameterSpec> &accepted = ParametersOf(call.algorithm);
	// A repeated parameter is refused because GraphCall::Parameter returns the first match, and
	// the second value would be ignored without notice.
	std::set<std::string> seen;
	for (; index < options.ChildCount(); index++) {
		const Record &record = options.Child(index);
		const std::string prefix = "param_";
		// compare copes with names shorter than the prefix: they just come out unequal.
		if (record.Kind() != RecordKind::CONSTANT || record.Name().compare(0, prefix.size(), prefix) != 0) {
			throw MarloError("marlo: the options of graph algorithm " + call.algorithm + " hold an unexpected " +
			                 record.ToString() + "; after the ten graph options only param_<name> records follow");
		}
		std::string name = record.Name().substr(prefix.size());
		if (!seen.insert(name).second) {
			throw MarloError("marlo: graph algorithm " + call.algorithm + " got the parameter " + name + " twice");
		}
		const ParameterSpec *known = nullptr;
		for (const ParameterSpec &candidate : accepted) {
			if (name == candidate.name) {
				known = &candidate;
			}
		}
		// A known parameter is always tested. An unknown one is kept untested for the algorithms
		// that take extras, and for the rest it is an error that lists the accepted names.
		if (known) {
			CheckValue(call.algorithm, *known, record.Value());
		} else if (!TakesExtraParameters(call.algorithm)) {
			std::string names;
			for (const ParameterSpec &candidate : accepted) {
				names += std::string(names.empty() ? "" : ", ") + candidate.name;
			}
			throw MarloError("marlo: graph algorithm " + call.algorithm + " takes no parameter '" + name + "'" +
			                 (names.empty() ? std::string("; it takes none") : "; it takes " + names));
		}
		call.parameters.emplace_back(name, record.Value());
	}
	return call;
}

// Estimates the elementary steps of a call, without running it. The result is infinity for an
// algorithm with no bound here, such as louvain or distance, and for an unknown name, so callers
// must be ready for it. Working in double lets a huge max_iter times a large graph grow without
// integer overflow.
double WorkBound(const GraphCall &call, const Graph &graph) {
	const std::string &name = call.algorithm;
	double n = static_cast<double>(graph.NodeCount());
	double arcs = 0.0;
	// Per node, its arcs either way: a bound on its neighbours in the undirected view.
	double squares = 0.0;
	for (size_t node = 0; node < graph.NodeCount(); node++) {
		// Arcs are counted at both ends. For a directed graph 0->1->2 the degrees are 1, 2 and 1,
		// so arcs is 4 and squares is 1 + 4 + 1 = 6. The view is then 4 * (1 + log2(6)), about
		// 14.3, and triangle_count is bounded by 3 + 14.3 + 6, about 23.3.
		double degree = static_cast<double>(graph.OutDegree(node) + graph.InDegree(node));
		arcs += degree;
		squares += degree * degree;
	}
	// The undirected view, when a call builds it, sorts each node's arcs.
	double view = arcs * (1.0 + std::log2(2.0 + arcs));
	if (name == "num_nodes" || name == "num_edges") {
		return 1.0;
	}
	if (name == "degree" || name == "indegree" || name == "outdegree" || name == "weighted_degree" ||
	    name == "weighted_indegree" || name == "weighted_outdegree" || name == "degree_centrality") {
		return n + arcs;
	}
	if (name == "weakly_connected_component" || name == "is_connected") {
		return n + arcs;
	}
	if (name == "pagerank" || name == "eigenvector_centrality") {
		// One iteration visits the nodes and their arcs. The default of 200 has to agree with the
		// one in RunAlgorithm, or the estimate is for a different number of rounds.
		return static_cast<double>(WholeOr(call, "max_iter", 200)) * (n + arcs);
	}
	if (name == "triangle_count" || name == "num_triangles" || name == "local_clustering_coefficient" ||
	    name == "average_clustering_coefficient") {
		// The squared degrees bound the pairs of neighbours around each node, so one hub can
		// dominate: a node with 1000 arcs alone adds a million.
		return n + view + squares;
	}
	return std::numeric_limits<double>::infinity();
}

// Doesn't check the call again and relies on ReadGraphCall for that. Each branch must deliver the
// columns that the catalogue lists for its name, in the same order.
AlgorithmResult RunAlgorithm(const GraphCall &call, const Graph &graph) {
	const std::string &name = call.algorithm;
	bool weighted = call.weighted;
	// Built for each call, though only eigenvector_centrality and pagerank use the limits.
	IterationLimits limits;
	limits.tolerance = NumberOr(call, "tolerance", 1e-06);
	limits.max_iter = WholeOr(call, "max_iter", 200);
	if (name == "num_nodes") {
		return OneValue(ColumnType::INTEGER, static_cast<double>(graph.NodeCount()));
	}
	if (name == "num_edges") {
		return OneValue(ColumnType::INTEGER, static_cast<double>(graph.EdgeCount()));
	}
	if (name == "num_triangles") {
		// Lists the triangles with each set of three nodes once and takes the length, so the
		// memory used grows with the answer.
		return OneValue(ColumnType::INTEGER, static_cast<double>(UniqueTriangles(graph).size()));
	}
	if (name == "neighbor") {
		return Pairs(NeighbourPairs(graph));
	}
	if (name == "inneighbor") {
		return Pairs(InNeighbourPairs(graph));
	}
	if (name == "outneighbor") {
		return Pairs(OutNeighbourPairs(graph));
	}
	if (name == "common_neighbor") {
		return Triples(CommonNeighbours(graph));
	}
	if (name == "degree") {
		// The three flags ask for incoming arcs, outgoing arcs and weights, in this order; the
		// five branches below vary only these.
		return PerNodeInteger(Rounded(Degrees(graph, true, true, false)));
	}
	if (name == "indegree") {
		return PerNodeInteger(Rounded(Degrees(graph, true, false, false)));
	}
	if (name == "outdegree") {
		return PerNodeInteger(Rounded(Degrees(graph, false, true, false)));
	}
	if (name == "weighted_degree") {
		return PerNodeFloat(Degrees(graph, true, true, true));
	}
	if (name == "weighted_indegree") {
		return PerNodeFloat(Degrees(graph, true, false, true));
	}
	if (name == "weighted_outdegree") {
		return PerNodeFloat(Degrees(graph, false, true, true));
	}
	if (name == "degree_centrality") {
		return PerNodeFloat(DegreeCentrality(graph));
	}
	if (name == "eigenvector_centrality") {
		bool converged = true;
		std::vector<double> centrality = EigenvectorCentrality(graph, limits, weighted, &converged);
		// Must come before the result is packed, because the function returns its last vector even
		// when it didn't settle.
		RequireConverged(name, converged, limits);
		return PerNodeFloat(centrality);
	}
	if (name == "betweenness_centrality") {
		// With the default of 100 pivots, a graph of up to 100 nodes is searched from each of its
		// nodes; a larger one gives a scaled estimate from a sample.
		return PerNodeFloat(BetweennessCentrality(graph, WholeOr(call, "num_pivots", 100), weighted));
	}
	if (name == "pagerank") {
		bool converged = true;
		double damping = NumberOr(call, "damping_factor", 0.85);
		std::vector<double> rank = PageRank(graph, damping, limits, weighted, &converged);
		RequireConverged(name, converged, limits);
		return PerNodeFloat(rank);
	}
	if (name == "unique_triangle") {
		return Triples(UniqueTriangles(graph));
	}
	if (name == "triangle") {
		// Each triangle is found once and then written in all six orders of its nodes, so 10
		// triangles give 60 rows. A query can thus bind any of the three columns to any corner.
		std::vector<std::array<size_t, 3>> all;
		for (const auto &t : UniqueTriangles(graph)) {
			size_t a = t[0], b = t[1], c = t[2];
			for (const auto &order : {std::array<size_t, 3>{a, b, c}, std::array<size_t, 3>{a, c, b},
			                          std::array<size_t, 3>{b, a, c}, std::array<size_t, 3>{b, c, a},
			                          std::array<size_t, 3>{c, a, b}, std::array<size_t, 3>{c, b, a}}) {
				all.push_back(order);
			}
		}
		return Triples(all);
	}
	if (name == "triangle_count") {
		return PerNodeInteger(TriangleCounts(graph));
	}
	if (name == "local_clustering_coefficient") {
		return PerNodeFloat(LocalClustering(graph));
	}
	if (name == "average_clustering_coefficient") {
		std::vector<double> local = LocalClustering(graph);
		double sum = 0.0;
		for (double value : local) {
			sum += value;
		}
		// An empty graph gives 0.0, where the division would be 0/0 and yield NaN.
		return OneValue(ColumnType::FLOAT, local.empty() ? 0.0 : sum / static_cast<double>(local.size()));
	}
	if (name == "reachable") {
		return Pairs(Reachable(graph));
	}
	if (name == "distance") {
		std::vector<PairScore> scores;
		// Copied into PairScore so that Scores can lay the rows out like those of the similarity
		// calls.
		for (const Distance &d : Distances(graph, weighted)) {
			scores.push_back({d.from, d.to, d.length});
		}
		return Scores(scores);
	}
	if (name == "weakly_connected_component") {
		return PerNodeInteger(WeakComponents(graph));
	}
	if (name == "min_bound" || name == "max_bound") {
		// One call gives both ends of the range, and the name decides which is returned: first for
		// min_bound, second for max_bound.
		auto range = DiameterRange(graph);
		return OneValue(ColumnType::INTEGER, static_cast<double>(name == "min_bound" ? range.first : range.second));
	}
	if (name == "is_connected") {
		return OneValue(ColumnType::BOOLEAN, IsConnected(graph) ? 1 : 0);
	}
	if (name == "is_acyclic") {
		return OneValue(ColumnType::BOOLEAN, IsAcyclic(graph) ? 1 : 0);
	}
	if (name == "jaccard_similarity") {
		return Scores(NeighbourSimilarity(graph, Similarity::JACCARD));
	}
	if (name == "cosine_similarity") {
		return Scores(NeighbourSimilarity(graph, Similarity::COSINE));
	}
	if (name == "adamic_adar") {
		return Scores(NeighbourSimilarity(graph, Similarity::ADAMIC_ADAR));
	}
	if (name == "preferential_attachment") {
		return Scores(PreferentialAttachment(graph));
	}
	if (name == "louvain") {
		return PerNodeInteger(Louvain(graph, CommunityOptionsOf(call), weighted));
	}
	if (name == "leiden") {
		return PerNodeInteger(Leiden(graph, CommunityOptionsOf(call), weighted));
	}
	if (name == "label_propagation") {
		return PerNodeInteger(LabelPropagation(graph, CommunityOptionsOf(call), weighted));
	}
	if (name == "infomap") {
		return PerNodeInteger(Infomap(graph, CommunityOptionsOf(call), weighted));
	}
	// Reached by a name without a branch above, including one that was added to the catalogue
	// alone.
	throw MarloError("marlo: unknown graph algorithm '" + name + "'");
}

} // namespace graph_algorithms
} // namespace marlo
