// CONCEPT_VAR (kind 0): declaring the query's variables and their row
// sources, their keys K(v), and a whole variable in projection or expression
// position.
#include "marlo/common/error.hpp"
#include "marlo/common/text.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/binder.hpp"
#include "marlo/compiler/hierarchy.hpp"

#include <algorithm>
#include <cctype>

namespace marlo {

namespace {

// Levenshtein distance with a single row: after pass i, row[j] is the distance between the first i
// characters of a and the first j of b. "cat" and "cart" give 1.
size_t EditDistance(const std::string &a, const std::string &b) {
	std::vector<size_t> row(b.size() + 1);
	for (size_t j = 0; j <= b.size(); j++) {
		row[j] = j;
	}
	for (size_t i = 1; i <= a.size(); i++) {
		size_t diagonal = row[0];
		row[0] = i;
		for (size_t j = 1; j <= b.size(); j++) {
			// The old row[j] is saved before it is overwritten, because the next column needs it
			// as its diagonal.
			size_t above = row[j];
			row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
			diagonal = above;
		}
	}
	return row[b.size()];
}

// Registered concept names close to `name`, for the refusal of an unknown one.
std::string NearConceptNames(const SemanticCatalog &catalog, const std::string &name) {
	std::string lowered = ToLower(name);
	std::vector<std::string> near;
	for (const auto &entry : catalog.Concepts()) {
		std::string candidate = ToLower(entry.first);
		// Containment counts only from three characters on, since a one-letter name would be found
		// inside far too many concepts.
		bool close = candidate == lowered || EditDistance(candidate, lowered) <= 2 ||
		             (lowered.size() >= 3 && candidate.find(lowered) != std::string::npos);
		if (close && near.size() < 5) {
			near.push_back(entry.first);
		}
	}
	if (near.empty()) {
		return "no registered concept has a similar name (is the model synchronised?)";
	}
	std::string text = "did you mean ";
	for (size_t i = 0; i < near.size(); i++) {
		text += (i ? ", " : "") + near[i];
	}
	return text + "?";
}

} // namespace

// The one column that stands for an entity in joins and references. A sole key column is used
// whatever its name; no key column gives "id", and so does a composite key such as country and
// year.
std::string KeyColumnOf(const Concept &concept_ref) {
	const auto &keys = concept_ref.key_columns;
	if (keys.size() == 1) {
		return keys[0];
	}
	if (keys.empty() || std::find(keys.begin(), keys.end(), "id") == keys.end()) {
		// A composite identity also stores the generated "id" that references to it hold.
		return "id";
	}
	return keys[0];
}

// The innermost query wins, so a subquery's alias hides the same alias outside. Null means that no
// query in the chain declares it.
Variable *QueryBinder::FindVariable(const std::string &alias) {
	auto found = variables_.find(alias);
	if (found != variables_.end()) {
		return &found->second;
	}
	// A subquery reads the variables of the query around it.
	return outer_ ? outer_->FindVariable(alias) : nullptr;
}

// Looks only in this query, unlike FindVariable. Binding an outer variable from here would give it
// a column of the subquery's rows, which the outer query cannot read.
Variable *QueryBinder::UnboundOwnPrimitive(const std::string &alias) {
	auto own = variables_.find(alias);
	Variable *variable = own == variables_.end() ? nullptr : &own->second;
	return (variable && variable->primitive && !variable->bound) ? variable : nullptr;
}

// Follows the same chain as FindVariable but throws instead of returning null; the record serves
// only to name the reader in the message.
const Variable &QueryBinder::VariableOf(const std::string &alias, const Record &where) const {
	auto found = variables_.find(alias);
	if (found == variables_.end() && outer_) {
		return outer_->VariableOf(alias, where);
	}
	if (found == variables_.end()) {
		throw MarloError("marlo: the variable '" + alias + "' used by " + RecordKindName(where.Kind()) +
		                 " is not among the query's concept variables (CONCEPTS); every variable the query reads "
		                 "must be listed there");
	}
	return found->second;
}

// Turns one declaration into a variable and, unless it is primitive, a row source. Paths are only
// noted here under their text; RelatePaths relates them.
void QueryBinder::DeclareVariable(const Record &record) {
	const std::string &alias = record.Name();
	if (alias.empty()) {
		throw MarloError("marlo: a concept variable of concept '" + record.Value() + "' has no alias");
	}
	// A declaration with options is handed over whole, so none of the checks below apply to it.
	if (const Record *options = record.FindChild(RecordKind::OPTIONS)) {
		DeclareWalkVariable(record, *options);
		return;
	}
	Variable variable;
	variable.alias = alias;
	std::vector<std::string> paths;
	for (const auto &child : record.Children()) {
		if (child->Kind() == RecordKind::CONSTANT && child->Name() == "optional") {
			variable.optional = child->Value() == "true";
		} else if (child->Kind() == RecordKind::COLUMN_REF) {
			paths.push_back(child->ToString());
		} else {
			ThrowUnsupported(*child, "(path walks and regular path queries on a concept variable)");
		}
	}
	// Declaring the same alias with the same concept again changes nothing: the first
	// declaration's optional flag and paths stand.
	if (variables_.count(alias)) {
		if (variables_.at(alias).concept_ptr && variables_.at(alias).concept_ptr->name == record.Value()) {
			return;
		}
		throw MarloError("marlo: the alias '" + alias + "' names two different concept variables; give each its own "
		                 "alias");
	}
	// A primitive has no rows and so no source. It stays unbound until something gives it a value,
	// and KeyOf throws before that.
	if (record.Value() == "Primitive") {
		variable.primitive = true;
		variables_.emplace(alias, std::move(variable));
		variable_order_.push_back(alias);
		return;
	}
	RowSource source;
	source.alias = alias;
	source.role = SourceRole::VARIABLE;
	source.join = variable.optional ? JoinKind::LEFT : JoinKind::INNER;
	const Concept *concept_ptr = catalog_.FindConcept(record.Value());
	if (concept_ptr) {
		variable.concept_ptr = concept_ptr;
		variable.table = concept_ptr->table;
		const std::string *view = catalog_.FindView(concept_ptr->name);
		// The order decides which rows stand for the concept: CTE, then view, then the rows of its
		// subtypes, then the plain table. The first two clear the table name because the rows no
		// longer come straight from that table.
		if (cte_names_.count(concept_ptr->table)) {
			// The CTE of that name shadows any table, within this statement.
			source.relation = QuoteIdentifier(concept_ptr->table);
			variable.derived_rows = true;
			variable.table.clear();
		} else if (view) {
			source.relation = "(" + *view + ")";
			variable.derived_rows = true;
			variable.table.clear();
		} else if (auto hierarchy = concept_ptr->synthetic
		                                ? std::nullopt
		                                : HierarchyRowsOf(catalog_, &environment_, *concept_ptr)) {
			// An entity of a subtype is an entity of the concept: the rows of every level below it.
			source.relation = "(" + hierarchy->sql + ")";
			// A non-empty level list is what lets BindMember read the level columns of this
			// variable.
			for (const Concept *level : hierarchy->levels) {
				variable.levels.push_back(level->name);
			}
			// From here on KeyOf answers with the hierarchy key, while BareKeyOf keeps to the
			// concept's own key column.
			variable.global_key = hierarchy->global_key;
			variable.renamed_ends = std::move(hierarchy->renamed_ends);
		} else {
			source.relation = QuoteIdentifier(concept_ptr->table);
			variable.derived_rows = concept_ptr->synthetic;
		}
	} else if (record.Value() == alias) {
		// A data-frame wrapper: the relation of that name, never registered.
		source.relation = QuoteIdentifier(alias);
		variable.derived_rows = true;
		variable.table = alias;
	} else {
		throw MarloError("marlo: unknown concept '" + record.Value() + "' for variable '" + alias + "': " +
		                 NearConceptNames(catalog_, record.Value()));
	}
	// Both objects are moved away here; alias stays valid because it refers to the record's name.
	AddVariableRows(std::move(variable), std::move(source));
	for (const std::string &path : paths) {
		path_variables_[path].push_back(alias);
	}
}

// The declared variable must already exist, since VariableOf throws otherwise. Its optional flag
// is passed on with each path.
void QueryBinder::RelatePaths(const Record &declaration) {
	for (const auto &child : declaration.Children()) {
		if (child->Kind() == RecordKind::COLUMN_REF) {
			Relate(child->Name(), child->Value(), declaration.Name(),
			       VariableOf(declaration.Name(), declaration).optional, *child);
		}
	}
}

// Each alias is read before its owner is moved, so these lines cannot be reordered freely.
void QueryBinder::AddVariableRows(Variable variable, RowSource source) {
	source_aliases_.insert(source.alias);
	out_.sources.push_back(std::move(source));
	variable_order_.push_back(variable.alias);
	variables_.emplace(variable.alias, std::move(variable));
}

// The expression that identifies a variable: the bound value of a primitive, the hierarchy key
// where rows carry one, else the concept's key column. Wrappers have no key and are refused.
BoundExpr QueryBinder::KeyOf(const std::string &alias, const Record &where) {
	const Variable &variable = VariableOf(alias, where);
	if (variable.primitive) {
		if (!variable.bound) {
			throw MarloError("marlo: primitive variable " + alias +
			                 " is never bound: equate it with a property, a relationship value or a valued call");
		}
		return variable.value;
	}
	if (!variable.concept_ptr) {
		throw MarloError("marlo: '" + alias + "' is a data-frame or table wrapper and has no key; compare one of its "
		                 "columns instead");
	}
	if (variable.global_key) {
		return ColumnOf(alias, kHierarchyKey);
	}
	return ColumnOf(alias, KeyColumnOf(*variable.concept_ptr));
}

// Differs from KeyOf only for rows with a global key. The dereference relies on such a variable
// having a concept, as DeclareVariable arranges.
BoundExpr QueryBinder::BareKeyOf(const std::string &alias, const Record &where) {
	const Variable &variable = VariableOf(alias, where);
	if (!variable.global_key) {
		return KeyOf(alias, where);
	}
	return ColumnOf(alias, KeyColumnOf(*variable.concept_ptr));
}

BoundExpr ExpressionBinder::BindConceptVar(const Record &record) {
	// Paths are related before the key is read, because KeyOf throws on a primitive that is still
	// unbound.
	for (const auto &child : record.Children()) {
		if (child->Kind() == RecordKind::COLUMN_REF) {
			query_.Relate(child->Name(), child->Value(), record.Name(), false, *child);
		}
	}
	return query_.KeyOf(record.Name(), record);
}

// Lists the columns a whole variable stands for in a projection. A primitive gives one column
// labelled with its alias; a concept gives the properties of its whole lineage.
std::vector<BoundProjection> QueryBinder::ExpandConcept(const Variable &variable, const Record &where) {
	std::vector<BoundProjection> columns;
	if (variable.primitive) {
		columns.push_back({KeyOf(variable.alias, where), variable.alias});
		return columns;
	}
	std::vector<std::string> seen;
	if (variable.concept_ptr) {
		for (const Concept *concept_ptr : catalog_.LineageOf(variable.concept_ptr->name)) {
			for (const ConceptProperty *property : catalog_.PropertiesOf(concept_ptr->name)) {
				// Two properties of the lineage may share a column; it is projected once, at its
				// first place in lineage order.
				if (std::find(seen.begin(), seen.end(), property->column) != seen.end()) {
					continue;
				}
				seen.push_back(property->column);
				columns.push_back({ColumnOf(variable.alias, property->column), property->column});
			}
		}
	}
	// A wrapper, or a concept without properties, still yields one entry, with an empty column
	// name and label.
	if (columns.empty()) {
		columns.push_back({ColumnOf(variable.alias, std::string()), std::string()});
	}
	return columns;
}

} // namespace marlo
