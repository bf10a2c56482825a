// The compiler's entry points: a QUERY goes through bind, plan and emit; a set
// operation compiles each member as its own block and joins the blocks.
#include "marlo/compiler/compiler.hpp"

#include "marlo/ast/reader.hpp"
#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/binder.hpp"

#include <map>
#include <set>

namespace marlo {

namespace {

struct Block {
	std::string sql;
	std::vector<std::pair<std::string, std::string>> ctes;
	bool contradiction = false;
	bool rested_on_asserted_key = false;
	// Ends in ORDER BY or LIMIT: must be parenthesised to stand beside another block.
	bool ordered = false;
};

Block CompileBlock(const Record &record, const SemanticCatalog &catalog, const CompileEnvironment &environment,
                   bool union_member);

Block CompileSetOperation(const Record &record, const SemanticCatalog &catalog,
                          const CompileEnvironment &environment) {
	std::string op = record.Value().empty() ? "UNION" : record.Value();
	if (op != "UNION" && op != "UNION ALL" && op != "INTERSECT" && op != "EXCEPT") {
		throw MarloError("marlo: unknown set operation '" + op + "'; expected UNION, UNION ALL, INTERSECT or EXCEPT");
	}
	const Record *projections = nullptr;
	std::vector<Block> members;
	for (const auto &child : record.Children()) {
		if (child->Kind() == RecordKind::PROJECTIONS && !projections && members.empty()) {
			projections = child.get();
		} else if (child->Kind() == RecordKind::QUERY || child->Kind() == RecordKind::UNION_QUERY) {
			members.push_back(CompileBlock(*child, catalog, environment, true));
		} else {
			ThrowUnsupported(*child, "(as a member of a set operation)");
		}
	}
	if (members.empty()) {
		throw MarloError("marlo: the set operation " + op + " has no member query");
	}
	Block out;
	out.contradiction = true;
	std::map<std::string, std::string> cte_texts;
	for (const auto &member : members) {
		out.contradiction = out.contradiction && member.contradiction;
		out.rested_on_asserted_key = out.rested_on_asserted_key || member.rested_on_asserted_key;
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
	// Only UNION ALL joins blocks; a UNION is the distinct rows of the UNION ALL.
	std::string joiner = op == "UNION" ? "UNION ALL" : op;
	std::string combined;
	for (size_t i = 0; i < members.size(); i++) {
		combined += (i ? " " + joiner + " " : "") + (members[i].ordered ? "(" + members[i].sql + ")" : members[i].sql);
	}
	if (op == "UNION") {
		combined = "SELECT DISTINCT * FROM (" + combined + ") AS \"__union\"";
	}
	if (!projections || projections->ChildCount() == 0) {
		out.sql = combined;
		return out;
	}
	QueryBinder binder(catalog, environment, false);
	BoundSelect bound = binder.BindSetOperationProjections(*projections);
	if (bound.sources.size() != 1) {
		throw MarloError("marlo: the projections of a set operation must read the operation's own columns "
		                 "(one alias), but they read " + std::to_string(bound.sources.size()) + " row sources");
	}
	bound.sources[0].relation = "(" + combined + ")";
	bound.conditions.clear();
	out.sql = EmitSelect(PlanSelect(std::move(bound)), false);
	return out;
}

Block CompileBlock(const Record &record, const SemanticCatalog &catalog, const CompileEnvironment &environment,
                   bool union_member) {
	if (record.Kind() == RecordKind::UNION_QUERY) {
		Block nested = CompileSetOperation(record, catalog, environment);
		if (union_member) {
			nested.sql = "SELECT * FROM (" + nested.sql + ") AS \"__set_operation\"";
		}
		return nested;
	}
	if (record.Kind() != RecordKind::QUERY) {
		ThrowUnsupported(record, "(the compiler takes a QUERY or UNION_QUERY record)");
	}
	QueryBinder binder(catalog, environment, union_member);
	BoundSelect bound = binder.BindQuery(record);
	Block block;
	block.contradiction = bound.contradiction;
	block.rested_on_asserted_key = bound.rested_on_asserted_key;
	block.ordered = !bound.order.empty() || !bound.limit.empty();
	block.ctes = bound.ctes;
	block.sql = EmitSelect(PlanSelect(std::move(bound)), false);
	return block;
}

} // namespace

void ThrowUnsupported(const Record &record, const std::string &detail) {
	throw MarloError("marlo: record kind " + std::to_string(record.KindNumber()) + " (" +
	                 RecordKindName(record.Kind()) + ") is not supported by this compiler yet" +
	                 (detail.empty() ? std::string() : " " + detail));
}

CompiledQuery CompileQueryRecord(const Record &root, const SemanticCatalog &catalog,
                                 const CompileEnvironment &environment) {
	Block block = CompileBlock(root, catalog, environment, false);
	CompiledQuery compiled;
	compiled.sql = EmitWith(block.ctes) + block.sql;
	compiled.contradiction = block.contradiction;
	compiled.rested_on_asserted_key = block.rested_on_asserted_key;
	return compiled;
}

CompiledQuery CompileAstText(std::string_view text, const SemanticCatalog &catalog,
                             const CompileEnvironment &environment) {
	RecordPtr root = ParseAst(text);
	return CompileQueryRecord(*root, catalog, environment);
}

} // namespace marlo
