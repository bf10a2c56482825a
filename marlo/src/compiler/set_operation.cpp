// Joining the blocks of a set operation. Only UNION ALL ever joins blocks
// textually (the package's post-processing splits statements there); a UNION
// is the distinct rows of the UNION ALL, INTERSECT and EXCEPT are DuckDB's own.
#include "marlo/compiler/set_operation.hpp"

#include "marlo/common/error.hpp"
#include "marlo/compiler/binder.hpp"

#include <map>

namespace marlo {

CompiledQuery CompileSetOperation(const Record &record, const SemanticCatalog &catalog,
                                  const CompileEnvironment &environment,
                                  const std::function<CompiledQuery(const Record &member)> &compile_member) {
	std::string op = record.Value().empty() ? "UNION" : record.Value();
	if (op != "UNION" && op != "UNION ALL" && op != "INTERSECT" && op != "EXCEPT") {
		throw MarloError("marlo: unknown set operation '" + op + "'; expected UNION, UNION ALL, INTERSECT or EXCEPT");
	}
	const Record *projections = nullptr;
	std::vector<CompiledQuery> members;
	for (const auto &child : record.Children()) {
		if (child->Kind() == RecordKind::PROJECTIONS && !projections && members.empty()) {
			projections = child.get();
		} else if (child->Kind() == RecordKind::QUERY || child->Kind() == RecordKind::UNION_QUERY) {
			members.push_back(compile_member(*child));
		} else {
			ThrowUnsupported(*child, "(as a member of a set operation)");
		}
	}
	if (members.empty()) {
		throw MarloError("marlo: the set operation " + op + " has no member query");
	}
	CompiledQuery out;
	out.contradiction = true;
	std::map<std::string, std::string> cte_texts;
	for (const auto &member : members) {
		out.contradiction = out.contradiction && member.contradiction;
		out.left_out_joins = out.left_out_joins || member.left_out_joins;
		for (const auto &cte : member.ctes) {
			auto seen = cte_texts.find(cte.first);
			if (seen == cte_texts.end()) {
				cte_texts.emplace(cte.first, cte.second);
				out.ctes.push_back(cte);
			} else if (seen->second != cte.second) {
				throw MarloError("marlo: two members of a set operation define the CTE \"" + cte.first +
				                 "\" differently");
			}
		}
	}
	out.joiner = op == "UNION" ? "UNION ALL" : op;
	// INTERSECT and EXCEPT give distinct rows; with one member no operator is written to give them.
	out.distinct = op == "UNION" || (members.size() == 1 && op != "UNION ALL");
	out.members = std::move(members);
	if (!projections || projections->ChildCount() == 0) {
		return out;
	}
	QueryBinder binder(catalog, environment, false);
	BoundSelect bound = binder.BindSetOperationProjections(*projections);
	if (bound.sources.size() != 1) {
		throw MarloError("marlo: the projections of a set operation must read the operation's own columns "
		                 "(one alias), but they read " + std::to_string(bound.sources.size()) + " row sources");
	}
	// The one source is the combined rows, written by emit/.
	bound.conditions.clear();
	out.projection.push_back(PlanSelect(std::move(bound)));
	return out;
}

} // namespace marlo
