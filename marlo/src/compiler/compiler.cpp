// The compiler's entry points: a QUERY goes through bind, plan and emit; a set
// operation compiles each member as its own block and joins the blocks
// (set_operation.cpp).
#include "marlo/compiler/compiler.hpp"

#include "marlo/ast/reader.hpp"
#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/binder.hpp"
#include "marlo/compiler/set_operation.hpp"

namespace marlo {

namespace {

CompiledQuery CompileBlock(const Record &record, const SemanticCatalog &catalog, const CompileEnvironment &environment,
                           bool union_member) {
	if (record.Kind() == RecordKind::UNION_QUERY) {
		CompiledQuery nested = CompileSetOperation(record, catalog, environment, [&](const Record &member) {
			return CompileBlock(member, catalog, environment, true);
		});
		nested.nested_member = union_member;
		return nested;
	}
	if (record.Kind() != RecordKind::QUERY) {
		ThrowUnsupported(record, "(the compiler takes a QUERY or UNION_QUERY record)");
	}
	QueryBinder binder(catalog, environment, union_member);
	BoundSelect bound = binder.BindQuery(record);
	if (environment.foreign_key) {
		EliminateForeignKeyJoins(bound, environment);
	}
	CompiledQuery block;
	block.left_out_joins = bound.left_out_joins;
	block.ordered = !bound.order.empty() || !bound.limit.empty();
	block.ctes = std::move(bound.ctes);
	block.select.push_back(PlanSelect(std::move(bound)));
	block.contradiction = block.select.front().contradiction;
	if (environment.unique_key && CountEntityRows(block, environment)) {
		// Like a join left out on a foreign key, a count of rows is right only while the key stands.
		block.left_out_joins = true;
	}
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
	CompiledQuery compiled = CompileBlock(root, catalog, environment, false);
	compiled.sql = EmitWith(compiled.ctes) + EmitBlock(compiled);
	return compiled;
}

CompiledQuery CompileAstText(std::string_view text, const SemanticCatalog &catalog,
                             const CompileEnvironment &environment) {
	RecordPtr root = ParseAst(text);
	return CompileQueryRecord(*root, catalog, environment);
}

} // namespace marlo
