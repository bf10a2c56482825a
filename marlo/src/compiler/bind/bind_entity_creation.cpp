// ENTITY_CREATION (kind 25) outside a rule head: the package turns a creation
// among the filters into key equalities before it writes the AST, so a record
// that still arrives here asks whether such an entity exists: a row of the
// concept's table whose named fields hold the given values.
#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/binder.hpp"

#include <algorithm>

namespace marlo {

BoundExpr ExpressionBinder::BindEntityCreation(const Record &record) {
	const Concept *concept_ptr = query_.catalog_.FindConcept(record.Name());
	if (!concept_ptr) {
		throw MarloError("marlo: the entity of unknown concept '" + record.Name() + "' cannot be looked up");
	}
	std::string alias = query_.NextRelationAlias("__marlo_entity");
	BoundExpr out;
	auto lookup = std::make_unique<BoundFunction>();
	lookup->AddText("EXISTS (SELECT 1 FROM " + QuoteIdentifier(concept_ptr->table) + " AS " + QuoteIdentifier(alias));
	for (const auto &field : record.Children()) {
		if (field->Kind() != RecordKind::NAMED_EXPR || field->ChildCount() != 1) {
			throw MarloError("marlo: the fields of an entity of " + record.Name() +
			                 " must be named values ([7,<field>,,<value>])");
		}
		std::string column;
		if (const ConceptProperty *property = query_.catalog_.FindProperty(concept_ptr->name, field->Name())) {
			column = property->column;
		} else if (std::find(concept_ptr->key_columns.begin(), concept_ptr->key_columns.end(), field->Name()) !=
		               concept_ptr->key_columns.end() ||
		           field->Name() == KeyColumnOf(*concept_ptr)) {
			column = field->Name();
		} else {
			throw MarloError("marlo: concept " + record.Name() + " has no field '" + field->Name() + "'");
		}
		BoundExpr value = BindExpression(field->Child(0));
		out.aliases.insert(value.aliases.begin(), value.aliases.end());
		out.has_aggregate = out.has_aggregate || value.has_aggregate;
		lookup->AddText(lookup->arguments.empty() ? " WHERE " : " AND ");
		lookup->AddArgument(std::make_unique<BoundBinary>(BoundNodeKind::COMPARISON, "=",
		                                                  ColumnOf(alias, column).TakeNode(), value.TakeNode(), false));
	}
	lookup->AddText(")");
	out.node = std::move(lookup);
	return out;
}

} // namespace marlo
