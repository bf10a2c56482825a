// CONCEPT_VAR records whose rows are walks. A repetition OPTIONS child makes a
// path walk over one relationship, read by a recursive CTE: one row per node of
// each walk, so the compile road's SQL stays re-executable with no engine state.
// The RPQ marker makes a call of the table function marlo_rpq_walk, handed the
// marker itself: the function re-reads it, so the SQL names everything the walk
// needs and nothing else has to survive between compile and run.
#include "marlo/common/error.hpp"
#include "marlo/common/polled_call.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/binder.hpp"
#include "marlo/compiler/hierarchy.hpp"
#include "marlo/compiler/walk_edges.hpp"
#include "marlo/paths/rpq_walk.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace marlo {

namespace {

const char *kRpqMarker = "__marlo_rpq__";

struct Repetition {
	std::string relationship;
	long long min_hops = 0;
	// Unbounded: walks are kept simple (no node twice) so that they end.
	bool bounded = true;
	long long max_hops = 0;
	std::string start_concept;
	std::string end_concept;
	std::string start_alias;
	std::string end_alias;
};

long long HopCount(const std::string &text, const std::string &alias, const char *role) {
	errno = 0;
	char *end = nullptr;
	long long value = std::strtoll(text.c_str(), &end, 10);
	if (text.empty() || errno != 0 || *end != '\0' || value < 0) {
		throw MarloError("marlo: the path walk '" + alias + "' has " + role + " '" + text +
		                 "'; hop counts are whole numbers from 0");
	}
	return value;
}

Repetition ReadRepetition(const std::string &alias, const Record &options) {
	if (options.ChildCount() != 5) {
		throw MarloError("marlo: the repetition of path walk '" + alias + "' has " +
		                 std::to_string(options.ChildCount()) +
		                 " children; it takes five: max hops, start concept, end concept, start alias, end alias");
	}
	for (const auto &child : options.Children()) {
		if (child->Kind() != RecordKind::CONSTANT || !child->Name().empty()) {
			throw MarloError("marlo: the repetition of path walk '" + alias + "' holds a " +
			                 RecordKindName(child->Kind()) + " record; it takes five plain CONSTANT records");
		}
	}
	Repetition repetition;
	repetition.relationship = options.Name();
	if (repetition.relationship.empty()) {
		throw MarloError("marlo: the repetition of path walk '" + alias + "' names no relationship");
	}
	repetition.min_hops = HopCount(options.Value(), alias, "the lower hop bound");
	const std::string &max_text = options.Child(0).Value();
	repetition.bounded = !(max_text.empty() || max_text == "None");
	if (repetition.bounded) {
		repetition.max_hops = HopCount(max_text, alias, "the upper hop bound");
		if (repetition.max_hops < repetition.min_hops) {
			throw MarloError("marlo: the path walk '" + alias + "' repeats '" + repetition.relationship + "' from " +
			                 std::to_string(repetition.min_hops) + " to " + std::to_string(repetition.max_hops) +
			                 " hops; the lower bound exceeds the upper bound");
		}
	}
	repetition.start_concept = options.Child(1).Value();
	repetition.end_concept = options.Child(2).Value();
	repetition.start_alias = options.Child(3).Value();
	repetition.end_alias = options.Child(4).Value();
	return repetition;
}

// The walks' rows: path_id, step, length, node_id, fidx, field_1, and the walk's ends start_node, end_node.
std::string PathWalkSql(const SemanticCatalog &catalog, const CompileEnvironment &environment,
                        const Repetition &repetition, bool &text_nodes) {
	EdgeSelect edges = HierarchyEdges(catalog, repetition.start_concept, repetition.relationship, &environment);
	text_nodes = edges.text_keys;
	std::string edge_sql = edges.sql;
	if (text_nodes) {
		edge_sql = "SELECT CAST(\"src\" AS VARCHAR) AS \"src\", CAST(\"dst\" AS VARCHAR) AS \"dst\"" +
		           std::string(edges.has_field ? ", \"field_1\"" : "") + " FROM (" + edges.sql + ")";
	}
	std::string field =
	    edges.has_field ? "CAST(\"e\".\"field_1\" AS VARCHAR)" : std::string("CAST(NULL AS VARCHAR)");
	std::string step_guard = repetition.bounded ? "\"w\".\"hops\" < " + std::to_string(repetition.max_hops)
	                                            : "NOT list_contains(\"w\".\"nodes\", \"e\".\"dst\")";
	// A walk's first node is a node of the start concept, every later one a node of the relationship's target.
	// Where those are different concepts, keys alike name different nodes: the walk cannot go on from a target
	// node, and it ends only on a node of the end concept's own kind.
	std::string start_space = NodeSpace(catalog, repetition.start_concept);
	std::string target_space = TargetSpace(catalog, repetition.start_concept, repetition.relationship);
	std::string end_space = NodeSpace(catalog, repetition.end_concept);
	if (target_space != start_space) {
		step_guard += " AND \"w\".\"hops\" = 0";
	}
	std::string end_guard = start_space != end_space ? " AND \"hops\" > 0" : "";
	end_guard += target_space != end_space ? " AND \"hops\" = 0" : "";
	std::string walk =
	    "WITH RECURSIVE \"__marlo_walk\"(\"start_node\", \"end_node\", \"hops\", \"nodes\", \"fields\") AS ("
	    "SELECT \"node\", \"node\", 0, [\"node\"], CAST([] AS VARCHAR[]) FROM (" +
	    ConceptNodeSelect(catalog, repetition.start_concept, text_nodes) +
	    ") UNION ALL SELECT \"w\".\"start_node\", \"e\".\"dst\", \"w\".\"hops\" + 1, list_append(\"w\".\"nodes\", "
	    "\"e\".\"dst\"), list_append(\"w\".\"fields\", " +
	    field + ") FROM \"__marlo_walk\" AS \"w\" JOIN (" + edge_sql +
	    ") AS \"e\" ON \"e\".\"src\" = \"w\".\"end_node\" WHERE " + step_guard + ") ";
	std::string path_id = edges.has_field ? "CAST(\"nodes\" AS VARCHAR) || CAST(\"fields\" AS VARCHAR)"
	                                      : std::string("CAST(\"nodes\" AS VARCHAR)");
	std::string fidx = edges.has_field ? "CASE WHEN \"step\" > 0 THEN \"step\" END" : std::string("CAST(NULL AS BIGINT)");
	return walk + "SELECT " + path_id +
	       " AS \"path_id\", \"step\", \"hops\" AS \"length\", \"nodes\"[\"step\" + 1] AS \"node_id\", " + fidx +
	       " AS \"fidx\", CASE WHEN \"step\" > 0 THEN \"fields\"[\"step\"] END AS \"field_1\", \"start_node\", "
	       "\"end_node\" FROM (SELECT *, UNNEST(range(\"hops\" + 1)) AS \"step\" FROM \"__marlo_walk\" WHERE "
	       "\"hops\" >= " +
	       std::to_string(repetition.min_hops) + end_guard + " AND \"end_node\" IN (SELECT \"node\" FROM (" +
	       ConceptNodeSelect(catalog, repetition.end_concept, text_nodes) + ")))";
}

} // namespace

void QueryBinder::DeclareWalkVariable(const Record &record, const Record &options) {
	const std::string &alias = record.Name();
	if (variables_.count(alias)) {
		throw MarloError("marlo: the alias '" + alias + "' names two walk variables; give each its own alias");
	}
	Variable variable;
	variable.alias = alias;
	variable.derived_rows = true;
	for (const auto &child : record.Children()) {
		if (child->Kind() == RecordKind::CONSTANT && child->Name() == "optional") {
			variable.optional = child->Value() == "true";
		} else if (child.get() != &options) {
			ThrowUnsupported(*child, "(beside the walk of variable '" + alias + "')");
		}
	}
	// The stub concept names the walk's columns (and maps properties such as "group" to theirs); a concept
	// that is not the variable's own stub has nothing to say about the walk's rows.
	if (record.Value() == alias) {
		variable.concept_ptr = catalog_.FindConcept(alias);
	}
	WalkVariable walk;
	walk.alias = alias;
	walk.options = &options;
	RowSource source;
	source.alias = alias;
	source.role = SourceRole::VARIABLE;
	source.join = variable.optional ? JoinKind::LEFT : JoinKind::INNER;
	if (options.Name() == kRpqMarker) {
		paths::RpqRequest request = paths::ReadRpqMarker(options);
		// Resolving the labels now refuses an unknown relationship at compile time rather than at run time.
		LabelledEdgeSelect(catalog_, request);
		StartNodeSelect(catalog_, request);
		walk.regular = true;
		source.relation = PolledRelation("marlo_rpq_walk(" + QuoteLiteral(options.ToString()));
	} else {
		Repetition repetition = ReadRepetition(alias, options);
		source.relation = "(" + PathWalkSql(catalog_, environment_, repetition, walk.text_nodes) + ")";
	}
	source_aliases_.insert(alias);
	out_.sources.push_back(std::move(source));
	variables_.emplace(alias, std::move(variable));
	variable_order_.push_back(alias);
	walks_.push_back(std::move(walk));
}

void QueryBinder::BindWalkEnds() {
	// The key of a concept variable, in the walk's node type.
	auto node_key = [&](const std::string &alias, bool as_text) -> std::optional<BoundExpr> {
		Variable *variable = FindVariable(alias);
		if (!variable || !variable->concept_ptr || variable->primitive) {
			return std::nullopt;
		}
		// A walk's nodes are keys as each level stores them.
		BoundExpr key = variable->global_key ? ColumnOf(alias, kLevelKey) : KeyOf(alias, *walks_.front().options);
		if (as_text && !variable->global_key) {
			key = Wrap("CAST(", std::move(key), " AS VARCHAR)");
		}
		return key;
	};
	auto join_end = [&](const std::string &walk, const std::string &column, const std::string &alias, bool as_text) {
		if (alias.empty() || alias == walk) {
			return false;
		}
		auto key = node_key(alias, as_text);
		if (!key) {
			return false;
		}
		AddCondition(Equal(ColumnOf(walk, column), *key), true);
		return true;
	};
	for (WalkVariable &walk : walks_) {
		if (walk.ends_bound) {
			continue;
		}
		walk.ends_bound = true;
		const Record &options = *walk.options;
		if (!walk.regular) {
			Repetition repetition = ReadRepetition(walk.alias, options);
			join_end(walk.alias, "start_node", repetition.start_alias, walk.text_nodes);
			join_end(walk.alias, "end_node", repetition.end_alias, walk.text_nodes);
			// "<name>_node" variables cast the nodes of walk "<name>_tbl" to a concept.
			const std::string suffix = "_tbl";
			if (walk.alias.size() > suffix.size() &&
			    walk.alias.compare(walk.alias.size() - suffix.size(), suffix.size(), suffix) == 0) {
				std::string nodes = walk.alias.substr(0, walk.alias.size() - suffix.size()) + "_node";
				join_end(walk.alias, "node_id", nodes, walk.text_nodes);
			}
			continue;
		}
		paths::RpqRequest request = paths::ReadRpqMarker(options);
		if (join_end(walk.alias, "dst", request.end_alias, true) || request.end_concept.empty()) {
			continue;
		}
		// The end names a concept but no variable of the query: the walk must still end on one of its rows.
		BoundExpr on_end = Wrap("", ColumnOf(walk.alias, "dst"),
		                        " IN (" + ConceptNodeSelect(catalog_, request.end_concept, true) + ")");
		AddCondition(on_end, false);
	}
}

} // namespace marlo
