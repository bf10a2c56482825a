// Working out a rule against the catalog: head storage, body SQL, reads and
// writes, and the order of the whole program.
#include "marlo/datalog/rule_plan.hpp"

#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/common/text.hpp"
#include "marlo/compiler/functions.hpp"
#include "marlo/compiler/hierarchy.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <utility>

namespace marlo {
namespace datalog {

namespace {

const std::set<std::string> &HeadAggregates() {
	static const std::set<std::string> names = {"min", "max", "sum", "count", "avg", "bool_or", "bool_and", "product"};
	return names;
}

// K(v): the one key column, or the generated "id" of a composite identity (the first key when one is named id).
std::string KeyColumnOf(const Concept &concept_entry) {
	const auto &keys = concept_entry.key_columns;
	if (keys.size() == 1) {
		return keys[0];
	}
	if (keys.empty()) {
		return "id";
	}
	for (const auto &key : keys) {
		if (ToLower(key) == "id") {
			return keys[0];
		}
	}
	return "id";
}

std::string ColumnStorage(const std::string &table, const std::string &column) {
	return "col:" + ToLower(table) + "." + ToLower(column);
}

std::string TableStorage(const std::string &table) {
	return "table:" + ToLower(table);
}

std::string RowsStorage(const std::string &table) {
	return "rows:" + ToLower(table);
}

// Every concept variable of the rule by alias: the body's CONCEPTS and any nested query's.
std::map<std::string, std::string> CollectAliases(const Record &body) {
	std::map<std::string, std::string> aliases;
	std::vector<const Record *> pending = {&body};
	while (!pending.empty()) {
		const Record *record = pending.back();
		pending.pop_back();
		if (record->Kind() == RecordKind::CONCEPTS) {
			for (const auto &variable : record->Children()) {
				aliases.emplace(variable->Name(), variable->Value());
			}
		}
		for (const auto &child : record->Children()) {
			pending.push_back(child.get());
		}
	}
	return aliases;
}

// The middle end of a three-ended relationship call (its "middle" child), empty for any other record.
std::string MiddleOf(const Record &call) {
	if (call.Kind() != RecordKind::RELATIONSHIP_CALL) {
		return std::string();
	}
	for (const auto &child : call.Children()) {
		if (child->Kind() == RecordKind::CONSTANT && child->Name() == "middle") {
			return child->Value();
		}
	}
	return std::string();
}

// The aliases that a head refers to, with the concept named beside any that a head declares itself.
// Nested queries are left out: their variables are their own.
std::map<std::string, std::string> HeadAliases(const std::vector<const Record *> &heads) {
	std::map<std::string, std::string> aliases;
	std::vector<const Record *> pending(heads.begin(), heads.end());
	while (!pending.empty()) {
		const Record *record = pending.back();
		pending.pop_back();
		switch (record->Kind()) {
		case RecordKind::QUERY:
		case RecordKind::UNION_QUERY:
			continue;
		case RecordKind::CONCEPT_VAR:
			aliases[record->Name()] = record->Value();
			break;
		case RecordKind::COLUMN_REF:
			aliases.emplace(record->Value(), std::string());
			break;
		case RecordKind::RELATIONSHIP_CALL:
		case RecordKind::VALUED_RELATIONSHIP_CALL:
			aliases.emplace(record->Value(), std::string());
			if (record->ChildCount() > 0 && record->Child(0).Kind() == RecordKind::CONSTANT) {
				aliases.emplace(record->Child(0).Value(), std::string());
			}
			aliases.emplace(MiddleOf(*record), std::string());
			break;
		default:
			break;
		}
		for (const auto &child : record->Children()) {
			pending.push_back(child.get());
		}
	}
	aliases.erase(std::string());
	return aliases;
}

// The concept that a reference's alias stands for when the body does not declare it: references are
// named "<concept>_<n>" (the concept's name in any case), and a bare concept goes by its table's name.
// A synthetic concept (a query's common table expression) is read by its alias as it stands.
const Concept *ConceptOfFreeAlias(const std::string &alias, const SemanticCatalog &catalog) {
	if (const Concept *named = catalog.FindConcept(alias)) {
		return catalog.IsSynthetic(alias) ? nullptr : named;
	}
	size_t digits = alias.size();
	while (digits > 0 && std::isdigit(static_cast<unsigned char>(alias[digits - 1]))) {
		digits--;
	}
	const Concept *match = nullptr;
	bool ambiguous = false;
	auto consider = [&](const Concept &candidate) {
		ambiguous = ambiguous || (match && match != &candidate);
		match = &candidate;
	};
	if (digits < alias.size() && digits > 1 && alias[digits - 1] == '_') {
		std::string stem = alias.substr(0, digits - 1);
		if (const Concept *exact = catalog.FindConcept(stem)) {
			return exact;
		}
		for (const auto &entry : catalog.Concepts()) {
			if (ToLower(entry.first) == ToLower(stem)) {
				consider(entry.second);
			}
		}
		if (match) {
			return ambiguous ? nullptr : match;
		}
	}
	for (const auto &entry : catalog.Concepts()) {
		if (ToLower(entry.second.table) == ToLower(alias)) {
			consider(entry.second);
		}
	}
	return ambiguous ? nullptr : match;
}

// Splits a head value into its own aggregate and the aggregated value: min(d + w) gives ("min", d + w).
std::pair<std::string, std::string> SplitAggregate(const Record &value) {
	if (value.Kind() == RecordKind::FUNCTION_CALL && HeadAggregates().count(ToLower(value.Name()))) {
		std::string name = ToLower(value.Name());
		if (value.ChildCount() == 0 && name == "count") {
			return {name, "[5,,1]"};
		}
		if (value.ChildCount() == 1) {
			const Record &argument = value.Child(0);
			bool sub_part = argument.Kind() == RecordKind::FILTERS || argument.Kind() == RecordKind::GROUPS ||
			                (argument.Kind() == RecordKind::CONSTANT && !argument.Name().empty());
			// count(distinct(x)) counts distinct values and count(v) of a variable distinct entities, which no fold
			// of single values over the body's rows does: a body row per match of another variable would count again.
			bool distinct = (argument.Kind() == RecordKind::FUNCTION_CALL && ToLower(argument.Name()) == "distinct") ||
			                (name == "count" && argument.Kind() == RecordKind::CONCEPT_VAR);
			if (!sub_part && !distinct) {
				return {name, argument.ToString()};
			}
		}
	}
	return {std::string(), value.ToString()};
}

class RulePlanner {
public:
	RulePlanner(const RuleEnvelope &envelope, const SemanticCatalog &catalog)
	    : envelope_(envelope), catalog_(catalog), aliases_(CollectAliases(*envelope.body)) {
		BindFreeHeadVariables();
	}

	RulePlan Plan(const CompileEnvironment &environment) {
		plan_.name = envelope_.name;
		plan_.semiring = envelope_.semiring;
		for (size_t i = 0; i < envelope_.heads.size(); i++) {
			head_index_ = i;
			value_index_ = 0;
			PlanHead(*envelope_.heads[i]);
		}
		CollectReads();
		for (const auto &alias : aliases_) {
			const Concept *magic = catalog_.FindConcept(alias.second);
			if (magic && alias.second.rfind("Magic_", 0) == 0) {
				plan_.magic_sets.emplace_back(magic->table, KeyColumnOf(*magic));
			}
		}
		std::string text = "[9,,,[10,,,";
		for (const auto &projection : projections_) {
			text += projection;
		}
		text += "]";
		std::string free_variables;
		for (const auto &variable : free_aliases_) {
			free_variables += "[0," + EscapeField(variable.first) + "," + EscapeField(variable.second) + "]";
		}
		bool has_concepts = false;
		for (const auto &child : envelope_.body->Children()) {
			if (child->Kind() == RecordKind::CONCEPTS) {
				has_concepts = true;
				text += "[13,,,";
				for (const auto &variable : child->Children()) {
					text += variable->ToString();
				}
				text += free_variables + "]";
			} else if (child->Kind() != RecordKind::PROJECTIONS) {
				text += child->ToString();
			}
		}
		if (!has_concepts && !free_variables.empty()) {
			text += "[13,,," + free_variables + "]";
		}
		text += "]";
		try {
			plan_.body_sql = CompileAstText(text, catalog_, environment).sql;
		} catch (const MarloError &error) {
			throw MarloError("marlo: rule " + envelope_.name + ": the body does not compile: " + error.what());
		}
		PlanLinearForm(environment);
		return std::move(plan_);
	}

private:
	// A reference that only a head names ranges over every row of its concept: the body gains it as a
	// variable, so the head is derived once per row of the concept and per row of the body.
	void BindFreeHeadVariables() {
		// A variable that a filter binds through its relationship path names its concept there.
		std::map<std::string, std::string> filter_variables;
		if (const Record *filters = envelope_.body->FindChild(RecordKind::FILTERS)) {
			for (const auto &filter : filters->Children()) {
				if (filter->Kind() == RecordKind::CONCEPT_VAR) {
					filter_variables.emplace(filter->Name(), filter->Value());
				}
			}
		}
		for (auto entry : HeadAliases(envelope_.heads)) {
			if (aliases_.count(entry.first)) {
				continue;
			}
			auto declared = filter_variables.find(entry.first);
			if (entry.second.empty() && declared != filter_variables.end()) {
				entry.second = declared->second;
			}
			const Concept *concept_entry =
			    entry.second.empty() ? ConceptOfFreeAlias(entry.first, catalog_) : catalog_.FindConcept(entry.second);
			if (concept_entry) {
				aliases_.emplace(entry.first, concept_entry->name);
				free_aliases_.emplace(entry.first, concept_entry->name);
			}
		}
	}

	[[noreturn]] void Refuse(const std::string &what) const {
		throw MarloError("marlo: rule " + envelope_.name + ": " + what);
	}

	const Concept &ConceptOfAlias(const std::string &alias) const {
		auto found = aliases_.find(alias);
		if (found == aliases_.end()) {
			Refuse("the head variable " + alias + " is not a variable of the body");
		}
		const Concept *concept_entry = catalog_.FindConcept(found->second);
		if (!concept_entry) {
			Refuse("the head variable " + alias + " has the unregistered concept " + found->second);
		}
		return *concept_entry;
	}

	std::string VariableText(const std::string &alias) const {
		auto found = aliases_.find(alias);
		if (found == aliases_.end()) {
			Refuse("the head variable " + alias + " is not a variable of the body");
		}
		return "[0," + EscapeField(alias) + "," + EscapeField(found->second) + "]";
	}

	// Adds a projection to the body and answers the SQL that reads it.
	std::string Project(const std::string &record_text) {
		std::string name = "__h" + std::to_string(head_index_) + "_" + std::to_string(value_index_++);
		projections_.push_back("[7," + name + ",," + record_text + "]");
		return "\"__body\"." + QuoteIdentifier(name);
	}

	// The rows a head variable ranges over when its concept is read with its subtypes' rows; nullopt for a
	// concept read from its own table alone.
	std::optional<HierarchyRows> HierarchyOfAlias(const std::string &alias) const {
		auto found = aliases_.find(alias);
		const Concept *concept_entry = found == aliases_.end() ? nullptr : catalog_.FindConcept(found->second);
		if (!concept_entry || concept_entry->synthetic || catalog_.FindView(concept_entry->name)) {
			return std::nullopt;
		}
		return HierarchyRowsOf(catalog_, nullptr, *concept_entry, true);
	}

	// A column the body's rows of a hierarchy variable carry (hierarchy.hpp).
	std::string ProjectColumn(const std::string &alias, const std::string &column) {
		return Project("[1," + EscapeField(column) + "," + EscapeField(alias) + "]");
	}

	// A head end of variable `alias` as a bridge stores it: for a variable read with its subtypes' rows, a
	// qualified end holds "Concept:key" of the concept the entity was made as, and a bare end the concept's
	// key (missing on entities of a subtype keyed on its own, which such an end cannot hold).
	std::string BridgeEndValue(const std::string &alias, const std::string &concept_name, bool qualified) {
		auto hierarchy = HierarchyOfAlias(alias);
		if (!hierarchy) {
			return Qualify(Project(VariableText(alias)), concept_name, qualified);
		}
		if (qualified) {
			return "concat(" + ProjectColumn(alias, kLevel) + ", ':', " + ProjectColumn(alias, kLevelKey) + ")";
		}
		if (hierarchy->global_key) {
			return ProjectColumn(alias, KeyColumnOf(ConceptOfAlias(alias)));
		}
		return Project(VariableText(alias));
	}

	// A head writing a column of the rows of variable `alias`: one head per level of its hierarchy, each
	// writing the rows of the entities made as that level into that level's table (a level's key is NULL on
	// the others' rows, which the writes skip).
	bool AssignColumnPerLevel(const std::string &alias, const HeadPlan &head_template, const std::string &value) {
		auto hierarchy = HierarchyOfAlias(alias);
		if (!hierarchy) {
			return false;
		}
		std::string level = ProjectColumn(alias, kLevel);
		std::string key = ProjectColumn(alias, kLevelKey);
		for (const Concept *each : hierarchy->levels) {
			HeadPlan head = head_template;
			WriteTarget &target = head.target;
			target.table = each->table;
			target.key_column = KeyColumnOf(*each);
			target.storage = ColumnStorage(target.table, target.column);
			head.values = {"CASE WHEN " + level + " = " + QuoteLiteral(each->name) + " THEN " + key + " END", value};
			plan_.heads.push_back(std::move(head));
		}
		return true;
	}

	static std::string Qualify(const std::string &sql, const std::string &concept_name, bool qualified) {
		return qualified ? "concat(" + QuoteLiteral(concept_name + ":") + ", " + sql + ")" : sql;
	}

	void PlanHead(const Record &head) {
		switch (head.Kind()) {
		case RecordKind::BINARY_OP: {
			const Record &member = head.Child(0);
			std::vector<std::string> keys;
			for (const auto &key : member.Children()) {
				keys.push_back(key->ToString());
			}
			auto split = SplitAggregate(head.Child(1));
			if (split.first.empty()) {
				split.second = GroupedByTheHead(head.Child(1), HeadGroups(member.Value(), std::string(), keys));
			}
			Assign(member.Value(), member.Name(), split.second, std::string(), keys, nullptr, split.first,
			       SemiringLeastOrGreatest(head.Child(1)));
			return;
		}
		case RecordKind::RELATIONSHIP_CALL: {
			std::string target = head.Child(0).Value();
			Assign(head.Value(), head.Name(), VariableText(target), target, {}, nullptr, std::string(), nullptr,
			       MiddleOf(head));
			return;
		}
		case RecordKind::VALUED_RELATIONSHIP_CALL: {
			std::string target = head.Child(0).Value();
			std::vector<std::string> keys;
			for (size_t i = 2; i < head.ChildCount(); i++) {
				keys.push_back(head.Child(i).ToString());
			}
			Assign(head.Value(), head.Name(), VariableText(target), target, keys, &head.Child(1), std::string());
			return;
		}
		case RecordKind::ENTITY_CREATION:
			PlanEntity(head);
			return;
		default:
			Refuse("unsupported rule head " + head.ToString());
		}
	}

	// The grouping record of a head: its entity, the target of a valued relationship, and its index keys.
	std::string HeadGroups(const std::string &source, const std::string &target, const std::vector<std::string> &keys) {
		std::string groups = "[12,,," + VariableText(source) + target;
		for (const auto &key : keys) {
			groups += key;
		}
		return groups + "]";
	}

	// The text of a head value in which every aggregate the head does not fold itself (one with its own
	// filters, over distinct values or entities, one no fold computes, such as a median, or one inside
	// arithmetic) and that has no grouping of its own is grouped by `groups`, the head's identity, as a
	// folded one is: otherwise it would aggregate over every row of the body beside a per-row key. Nested
	// queries keep their own aggregates.
	std::string GroupedByTheHead(const Record &value, const std::string &groups) {
		if (value.Kind() == RecordKind::QUERY || value.Kind() == RecordKind::UNION_QUERY) {
			return value.ToString();
		}
		const bool aggregate =
		    value.Kind() == RecordKind::FUNCTION_CALL && !AggregateSqlName(ToLower(value.Name())).empty();
		std::string text = value.ToString();
		std::string children;
		std::string rewritten;
		for (const auto &child : value.Children()) {
			if (aggregate && child->Kind() == RecordKind::GROUPS) {
				return text;
			}
			children += child->ToString();
			rewritten += aggregate ? child->ToString() : GroupedByTheHead(*child, groups);
		}
		if (aggregate) {
			rewritten += groups;
		} else if (rewritten == children) {
			return text;
		}
		// "[kind,name,value," then the children and "]"; a record written without a child list lacks that comma.
		std::string opening = text.substr(0, text.size() - 1 - children.size());
		if (std::count(opening.begin(), opening.end(), ',') < 3) {
			opening += ",";
		}
		return opening + rewritten + "]";
	}

	// Writes `other` (a target variable or a value) as member `member` of variable `source`.
	// The least(x, y) or greatest(x, y) that multiplies a value under the rule's semiring, or nullptr. DuckDB's
	// least and greatest pass over a NULL operand, but a missing value is the semiring's zero: whatever it
	// multiplies stays missing, so an entity no derivation reaches gets no value.
	const Record *SemiringLeastOrGreatest(const Record &value) const {
		if (!envelope_.semiring) {
			return nullptr;
		}
		const Record *argument = &value;
		if (argument->Kind() == RecordKind::FUNCTION_CALL && argument->ChildCount() == 1 &&
		    HeadAggregates().count(ToLower(argument->Name()))) {
			argument = &argument->Child(0);
		}
		std::string name = ToLower(argument->Name());
		bool multiplies = argument->Kind() == RecordKind::FUNCTION_CALL && argument->ChildCount() == 2 &&
		                  (name == "least" || name == "greatest");
		return multiplies ? argument : nullptr;
	}

	// The SQL of a head value that is NULL when one operand of `strict_call` is.
	std::string StrictValue(const std::string &value, const Record *strict_call) {
		std::string sql = Project(value);
		if (!strict_call) {
			return sql;
		}
		std::string first = Project(strict_call->Child(0).ToString());
		std::string second = Project(strict_call->Child(1).ToString());
		return "CASE WHEN " + first + " IS NULL OR " + second + " IS NULL THEN NULL ELSE " + sql + " END";
	}

	// `middle` is the middle end of a three-ended relationship head, empty otherwise.
	void Assign(const std::string &source, const std::string &member, const std::string &other,
	            const std::string &other_alias, const std::vector<std::string> &keys, const Record *weight,
	            std::string aggregate, const Record *strict_call = nullptr, const std::string &middle = std::string()) {
		const Concept &source_concept = ConceptOfAlias(source);
		HeadPlan head;
		head.writes.push_back(source_concept.name + "." + member);
		WriteTarget &target = head.target;
		if (!middle.empty()) {
			const Relationship *relationship = catalog_.FindRelationship(source_concept.name, member);
			if (!relationship || relationship->mapping.kind != MappingString::Kind::JT ||
			    !relationship->mapping.value_column.empty() || !relationship->mapping.index_columns.empty()) {
				Refuse("the head gives three ends to " + source_concept.name + "." + member +
				       ", which keeps two (" + (relationship ? relationship->mapping_text : std::string("no relationship")) +
				       "); give it its source and target only");
			}
		}
		if (const ConceptProperty *property = catalog_.FindProperty(source_concept.name, member)) {
			if (!keys.empty() || weight) {
				Refuse("the property " + source_concept.name + "." + member +
				       " is a plain column and takes no index keys or weight");
			}
			target.kind = WriteTarget::Kind::COLUMN;
			target.table = source_concept.table;
			target.key_column = KeyColumnOf(source_concept);
			target.column = property->column;
			target.storage = ColumnStorage(target.table, target.column);
			head.aggregate = aggregate;
			std::string value = StrictValue(other, strict_call);
			if (AssignColumnPerLevel(source, head, value)) {
				return;
			}
			head.values = {Project(VariableText(source)), value};
			plan_.heads.push_back(std::move(head));
			return;
		}
		const Relationship *relationship = catalog_.FindRelationship(source_concept.name, member);
		if (!relationship) {
			Refuse("the head member " + member + " is neither a property nor a relationship of concept " +
			       source_concept.name);
		}
		const MappingString &mapping = relationship->mapping;
		if (mapping.kind != MappingString::Kind::JT && (weight || !keys.empty()) &&
		    !(mapping.kind == MappingString::Kind::JV && !weight)) {
			Refuse("the relationship " + source_concept.name + "." + member + " (" + relationship->mapping_text +
			       ") takes no index keys or weight");
		}
		switch (mapping.kind) {
		case MappingString::Kind::FK:
			target.kind = WriteTarget::Kind::COLUMN;
			target.table = source_concept.table;
			target.key_column = KeyColumnOf(source_concept);
			target.column = mapping.column;
			head.aggregate = aggregate;
			target.storage = ColumnStorage(target.table, target.column);
			{
				std::string value = !other_alias.empty() && HierarchyOfAlias(other_alias) &&
				                            HierarchyOfAlias(other_alias)->global_key
				                        ? ProjectColumn(other_alias, KeyColumnOf(ConceptOfAlias(other_alias)))
				                        : Project(other);
				if (AssignColumnPerLevel(source, head, value)) {
					return;
				}
				head.values = {Project(VariableText(source)), value};
			}
			break;
		case MappingString::Kind::FKT: {
			const Concept *target_concept = catalog_.FindConcept(
			    other_alias.empty() ? relationship->target_concept : aliases_.at(other_alias));
			if (!target_concept) {
				Refuse("the target concept of " + source_concept.name + "." + member + " is not registered");
			}
			target.kind = WriteTarget::Kind::COLUMN;
			target.table = target_concept->table;
			target.key_column = KeyColumnOf(*target_concept);
			target.column = mapping.column;
			head.values = {Project(other), Project(VariableText(source))};
			target.storage = ColumnStorage(target.table, target.column);
			break;
		}
		case MappingString::Kind::JT: {
			if (mapping.value_column.empty() != (weight == nullptr)) {
				Refuse(std::string("the relationship ") + source_concept.name + "." + member + " (" +
				       relationship->mapping_text + ") " +
				       (weight ? "has no value column for the head's value" : "needs a value for its value column"));
			}
			if (keys.size() != mapping.index_columns.size()) {
				Refuse("the relationship " + source_concept.name + "." + member + " has " +
				       std::to_string(mapping.index_columns.size()) + " index column(s), the head gives " +
				       std::to_string(keys.size()));
			}
			std::string other_concept = other_alias.empty() ? relationship->target_concept : aliases_.at(other_alias);
			target.kind = WriteTarget::Kind::BRIDGE;
			target.table = mapping.table;
			target.columns = {mapping.source_key, mapping.target_key};
			head.values = {BridgeEndValue(source, source_concept.name, mapping.source_qualified),
			               other_alias.empty() ? Qualify(Project(other), other_concept, mapping.target_qualified)
			                                   : BridgeEndValue(other_alias, other_concept, mapping.target_qualified)};
			if (!middle.empty()) {
				// The middle end is kept as the text of its key, as the queries that read it compare it.
				target.columns.push_back(kMiddleEndColumn);
				head.values.push_back("CAST(" + Project(VariableText(middle)) + " AS VARCHAR)");
			}
			for (size_t i = 0; i < keys.size(); i++) {
				target.columns.push_back(mapping.index_columns[i]);
				head.values.push_back(Project(keys[i]));
			}
			target.identity_columns = target.columns.size();
			target.source_qualified = mapping.source_qualified;
			target.one_target = mapping.one_target && target.columns.size() == 2;
			// A qualified end holds "Concept:key", not the key.
			head.members.resize(target.columns.size());
			if (!mapping.source_qualified) {
				head.members[0] = MemberOf(source);
			}
			if (!mapping.target_qualified) {
				head.members[1] = MemberOf(other_alias);
			}
			if (weight) {
				auto split = SplitAggregate(*weight);
				if (split.first.empty()) {
					split.second = GroupedByTheHead(*weight, HeadGroups(source, other, keys));
				}
				target.columns.push_back(mapping.value_column);
				head.values.push_back(Project(split.second));
				head.aggregate = split.first;
			}
			target.storage = TableStorage(target.table);
			break;
		}
		case MappingString::Kind::JV:
			if (keys.size() != mapping.index_columns.size()) {
				Refuse("the value relationship " + source_concept.name + "." + member + " has " +
				       std::to_string(mapping.index_columns.size()) + " index column(s), the head gives " +
				       std::to_string(keys.size()));
			}
			target.kind = WriteTarget::Kind::BRIDGE;
			target.table = mapping.table;
			target.columns = {mapping.source_key};
			head.values = {BridgeEndValue(source, source_concept.name, false)};
			for (size_t i = 0; i < keys.size(); i++) {
				target.columns.push_back(mapping.index_columns[i]);
				head.values.push_back(Project(keys[i]));
			}
			target.columns.push_back(mapping.value_column);
			head.values.push_back(Project(other));
			// Without index columns a value bridge is a set of (source, value) rows.
			target.identity_columns = keys.empty() ? target.columns.size() : target.columns.size() - 1;
			if (!keys.empty()) {
				head.aggregate = aggregate;
			}
			head.members.resize(target.columns.size());
			head.members[0] = MemberOf(source);
			target.storage = TableStorage(target.table);
			break;
		}
		plan_.heads.push_back(std::move(head));
	}

	// The (table, key column) of the rows a variable ranges over when the body reads them from the concept's own
	// table: a variable the body declares at its top (or a free head variable), of a registered concept that is
	// neither synthetic nor read through a view, in a body with no common table expression that could shadow the
	// table. Two empty names otherwise.
	std::pair<std::string, std::string> MemberOf(const std::string &alias) const {
		std::pair<std::string, std::string> none;
		auto found = aliases_.find(alias);
		if (alias.empty() || found == aliases_.end()) {
			return none;
		}
		bool declared = free_aliases_.count(alias) > 0;
		for (const auto &child : envelope_.body->Children()) {
			if (child->Kind() == RecordKind::GRAPH_CTES && child->ChildCount() != 0) {
				return none;
			}
			if (child->Kind() != RecordKind::CONCEPTS) {
				continue;
			}
			for (const auto &variable : child->Children()) {
				if (variable->Kind() != RecordKind::CONCEPT_VAR || variable->Name() != alias) {
					continue;
				}
				if (variable->Value() != found->second || variable->FindChild(RecordKind::OPTIONS)) {
					return none;
				}
				declared = true;
			}
		}
		const Concept *concept_entry = catalog_.FindConcept(found->second);
		if (!declared || !concept_entry || concept_entry->synthetic || catalog_.IsSynthetic(concept_entry->name) ||
		    catalog_.FindView(concept_entry->name) || concept_entry->table.empty() || HierarchyOfAlias(alias)) {
			return none;
		}
		return {concept_entry->table, KeyColumnOf(*concept_entry)};
	}

	void PlanEntity(const Record &head) {
		const Concept *concept_entry = catalog_.FindConcept(head.Name());
		if (!concept_entry) {
			Refuse("the entity creation head names the unregistered concept " + head.Name());
		}
		std::set<std::string> keys;
		for (const auto &key : concept_entry->key_columns) {
			keys.insert(ToLower(key));
		}
		std::vector<const Record *> identity;
		std::vector<const Record *> rest;
		for (const auto &field : head.Children()) {
			(keys.count(ToLower(field->Name())) ? identity : rest).push_back(field.get());
		}
		HeadPlan plan;
		WriteTarget &target = plan.target;
		target.kind = WriteTarget::Kind::ENTITY;
		target.table = concept_entry->table;
		target.storage = RowsStorage(target.table);
		target.key_column = KeyColumnOf(*concept_entry);
		target.derived_record = DerivedRecordOf(target.table);
		// Without its key among the fields an entity is identified by all of them.
		target.identity_columns = identity.empty() ? rest.size() : identity.size();
		std::string groups = EntityGroups(head, identity, rest);
		for (const auto *group : {&identity, &rest}) {
			for (const Record *field : *group) {
				target.columns.push_back(field->Name());
				std::string value = field->Child(0).ToString();
				if (!groups.empty()) {
					value = GroupedByTheHead(field->Child(0), groups);
				}
				plan.values.push_back(Project(value));
				plan.writes.push_back(concept_entry->name + "." + field->Name());
			}
		}
		plan_.heads.push_back(std::move(plan));
	}

	// The grouping of an entity creation head whose fields hold an aggregate with no grouping of its own: the new
	// entity's key fields (every field when it has none among them), as the entity of a property head groups its
	// aggregates. Grouped by the other fields too, one entity's aggregate would be split over several rows, of
	// which one would be kept. Empty when no field needs it, or when every key field is an aggregate or a constant
	// (one entity of the whole body). Constants are left out: they need no grouping, and a number there would
	// name an output column.
	std::string EntityGroups(const Record &head, const std::vector<const Record *> &identity,
	                         const std::vector<const Record *> &rest) {
		static const std::string nothing = "[12,,,]";
		bool aggregated = false;
		for (const auto &field : head.Children()) {
			aggregated = aggregated || GroupedByTheHead(field->Child(0), nothing) != field->Child(0).ToString();
		}
		if (!aggregated) {
			return std::string();
		}
		std::string groups;
		for (const Record *field : identity.empty() ? rest : identity) {
			const Record &value = field->Child(0);
			if (!HoldsAggregate(value) && value.Kind() != RecordKind::CONSTANT) {
				groups += value.ToString();
			}
		}
		return groups.empty() ? std::string() : "[12,,," + groups + "]";
	}

	static bool HoldsAggregate(const Record &value) {
		if (value.Kind() == RecordKind::QUERY || value.Kind() == RecordKind::UNION_QUERY) {
			return false;
		}
		if (value.Kind() == RecordKind::FUNCTION_CALL && !AggregateSqlName(ToLower(value.Name())).empty()) {
			return true;
		}
		for (const auto &child : value.Children()) {
			if (HoldsAggregate(*child)) {
				return true;
			}
		}
		return false;
	}

	// The storage of member `member` read through a variable of `concept_entry`; empty when unknown.
	std::string StorageOf(const Concept &concept_entry, const std::string &member) const {
		if (const ConceptProperty *property = catalog_.FindProperty(concept_entry.name, member)) {
			return ColumnStorage(concept_entry.table, property->column);
		}
		if (const Relationship *relationship = catalog_.FindRelationship(concept_entry.name, member)) {
			const MappingString &mapping = relationship->mapping;
			switch (mapping.kind) {
			case MappingString::Kind::FK:
				return ColumnStorage(concept_entry.table, mapping.column);
			case MappingString::Kind::FKT: {
				const Concept *target = catalog_.FindConcept(relationship->target_concept);
				return target ? ColumnStorage(target->table, mapping.column) : std::string();
			}
			case MappingString::Kind::JT:
			case MappingString::Kind::JV:
				return TableStorage(mapping.table);
			}
		}
		return std::string();
	}

	void AddRead(const Concept &concept_entry, const std::string &member, bool negated, bool over_reported = false) {
		auto key = std::make_pair(concept_entry.name + "." + member, StorageOf(concept_entry, member));
		auto found = reads_.find(key);
		if (found == reads_.end()) {
			reads_.emplace(key, ReadMarks {negated, over_reported});
			return;
		}
		found->second.negated = found->second.negated || negated;
		found->second.over_reported = found->second.over_reported && over_reported;
	}

	const Concept *ConceptNamed(const std::string &alias) const {
		auto found = aliases_.find(alias);
		return catalog_.FindConcept(found == aliases_.end() ? alias : found->second);
	}

	// Reads of the body and of the heads' values (a head's written member is not a read of it).
	void CollectReads() {
		std::vector<std::pair<const Record *, bool>> pending = {{envelope_.body, false}};
		for (const Record *head : envelope_.heads) {
			switch (head->Kind()) {
			case RecordKind::BINARY_OP:
				pending.push_back({&head->Child(1), false});
				for (const auto &key : head->Child(0).Children()) {
					pending.push_back({key.get(), false});
				}
				break;
			case RecordKind::VALUED_RELATIONSHIP_CALL:
			case RecordKind::ENTITY_CREATION:
				for (size_t i = head->Kind() == RecordKind::ENTITY_CREATION ? 0 : 1; i < head->ChildCount(); i++) {
					pending.push_back({&head->Child(i), false});
				}
				break;
			default:
				break;
			}
		}
		std::set<std::string> used_aliases;
		std::map<std::string, bool> members_of;
		for (const auto &variable : free_aliases_) {
			members_of[variable.first] = false;
		}
		while (!pending.empty()) {
			auto [record, negated] = pending.back();
			pending.pop_back();
			switch (record->Kind()) {
			case RecordKind::COLUMN_REF:
			case RecordKind::RELATIONSHIP_CALL:
			case RecordKind::VALUED_RELATIONSHIP_CALL:
				if (const Concept *concept_entry = ConceptNamed(record->Value())) {
					AddRead(*concept_entry, record->Name(), negated);
					// Reading the key alone says no more than membership does.
					const auto &keys = concept_entry->key_columns;
					if (std::find(keys.begin(), keys.end(), record->Name()) == keys.end()) {
						used_aliases.insert(record->Value());
					}
				}
				// The target of a relationship call is reached through the relation it reads.
				if (record->Kind() != RecordKind::COLUMN_REF && record->ChildCount() > 0 &&
				    record->Child(0).Kind() == RecordKind::CONSTANT) {
					used_aliases.insert(record->Child(0).Value());
				}
				if (!MiddleOf(*record).empty()) {
					used_aliases.insert(MiddleOf(*record));
				}
				break;
			case RecordKind::CONCEPT_VAR:
				if (aliases_.count(record->Name())) {
					members_of[record->Name()] = members_of[record->Name()] || negated;
				}
				break;
			default:
				break;
			}
			bool negates = record->Kind() == RecordKind::FUNCTION_CALL && ToUpper(record->Name()) == "NOT";
			for (const auto &child : record->Children()) {
				pending.push_back({child.get(), negated || negates});
			}
		}
		for (const auto &entry : members_of) {
			const Concept *concept_entry = ConceptNamed(entry.first);
			if (!concept_entry) {
				continue;
			}
			// Membership: the rows of the concept's table, reported as its key.
			for (const auto &key : concept_entry->key_columns) {
				MarkMembership(concept_entry->name + "." + key, concept_entry->table, entry.second);
			}
			if (concept_entry->key_columns.empty()) {
				MarkMembership(concept_entry->name + ".id", concept_entry->table, entry.second);
			}
			if (used_aliases.count(entry.first)) {
				continue;
			}
			// Only membership is read: over-report every member of the concept and its ancestors.
			for (const Concept *lineage : catalog_.LineageOf(concept_entry->name)) {
				for (const ConceptProperty *property : catalog_.PropertiesOf(lineage->name)) {
					AddRead(*concept_entry, property->name, entry.second, true);
				}
				for (const Relationship *relationship : catalog_.RelationshipsOf(lineage->name)) {
					AddRead(*concept_entry, relationship->name, entry.second, true);
				}
			}
		}
		for (const auto &entry : reads_) {
			plan_.reads.push_back({entry.first.first, entry.first.second, entry.second.negated,
			                       entry.second.over_reported});
		}
	}

	void MarkMembership(const std::string &path, const std::string &table, bool negated) {
		auto key = std::make_pair(path, RowsStorage(table));
		auto found = reads_.find(key);
		if (found == reads_.end()) {
			reads_.emplace(key, ReadMarks {negated, false});
			return;
		}
		found->second.negated = found->second.negated || negated;
		found->second.over_reported = false;
	}

	// ---- linear forms -------------------------------------------------------------------------------------

	// Filters whose every record is one the occurrence analysis below understands.
	static bool IsPlainFilter(const Record &record) {
		switch (record.Kind()) {
		case RecordKind::CONCEPT_VAR:
			return record.ChildCount() == 0;
		case RecordKind::RELATIONSHIP_CALL:
		case RecordKind::VALUED_RELATIONSHIP_CALL:
		case RecordKind::BINARY_OP:
		case RecordKind::FUNCTION_CALL:
		case RecordKind::CONSTANT:
		case RecordKind::COLUMN_REF:
		case RecordKind::CONJUNCTION:
		case RecordKind::DISJUNCTION:
		case RecordKind::LIST:
		case RecordKind::POSTFIX_OP:
			break;
		default:
			return false;
		}
		for (const auto &child : record.Children()) {
			if (!IsPlainFilter(*child)) {
				return false;
			}
		}
		return true;
	}

	// The variables a record names.
	static void VariablesIn(const Record &record, std::set<std::string> &out) {
		switch (record.Kind()) {
		case RecordKind::CONCEPT_VAR:
			out.insert(record.Name());
			break;
		case RecordKind::COLUMN_REF:
			out.insert(record.Value());
			break;
		case RecordKind::RELATIONSHIP_CALL:
		case RecordKind::VALUED_RELATIONSHIP_CALL:
			out.insert(record.Value());
			if (record.ChildCount() > 0 && record.Child(0).Kind() == RecordKind::CONSTANT) {
				out.insert(record.Child(0).Value());
			}
			if (!MiddleOf(record).empty()) {
				out.insert(MiddleOf(record));
			}
			break;
		default:
			break;
		}
		for (const auto &child : record.Children()) {
			VariablesIn(*child, out);
		}
	}

	static std::set<std::string> VariablesOf(const Record &record) {
		std::set<std::string> out;
		VariablesIn(record, out);
		return out;
	}

	// Whether the record reads `storage` anywhere (a member of a variable stored there).
	bool ReadsStorage(const Record &record, const std::string &storage) const {
		switch (record.Kind()) {
		case RecordKind::COLUMN_REF:
		case RecordKind::RELATIONSHIP_CALL:
		case RecordKind::VALUED_RELATIONSHIP_CALL:
			if (const Concept *concept_entry = ConceptNamed(record.Value())) {
				if (StorageOf(*concept_entry, record.Name()) == storage) {
					return true;
				}
			}
			break;
		default:
			break;
		}
		for (const auto &child : record.Children()) {
			if (ReadsStorage(*child, storage)) {
				return true;
			}
		}
		return false;
	}

	// A query text over the given variables, filters and projections (each projection a record text).
	std::string QueryText(const std::vector<std::string> &projections, const std::vector<const Record *> &filters,
	                      const std::vector<std::string> &variables) const {
		std::string text = "[9,,,[10,,,";
		for (size_t i = 0; i < projections.size(); i++) {
			text += "[7,__s" + std::to_string(i) + ",," + projections[i] + "]";
		}
		text += "][11,,,";
		for (const Record *filter : filters) {
			text += filter->ToString();
		}
		text += "][12,,,][13,,,";
		for (const auto &variable : variables) {
			text += VariableText(variable);
		}
		return text + "][15,,,]]";
	}

	// A name for the query answering the keys of `projected` over `variables`, joined by `filters`, that does not
	// depend on what the variables are called: queries of equal names answer the same rows. Empty unless every
	// filter is a relationship between variables (the one shape named here) and every variable is declared once.
	std::string RowsKey(const std::vector<std::string> &projected, const std::vector<const Record *> &filters,
	                    const std::vector<std::string> &variables) const {
		std::map<std::string, size_t> numbers;
		for (const auto &variable : variables) {
			if (!aliases_.count(variable) || !numbers.emplace(variable, 0).second) {
				return std::string();
			}
		}
		// Numbered as first named: by the projections, then the filters, then the declarations.
		size_t named = 0;
		std::map<std::string, size_t> order;
		auto number = [&](const std::string &variable) -> std::optional<std::string> {
			if (!numbers.count(variable)) {
				return std::nullopt;
			}
			auto entry = order.emplace(variable, named);
			named += entry.second ? 1 : 0;
			return "v" + std::to_string(entry.first->second);
		};
		std::string key = "rows";
		for (const auto &variable : projected) {
			auto name = number(variable);
			if (!name) {
				return std::string();
			}
			key += " " + *name;
		}
		for (const Record *filter : filters) {
			auto source = number(filter->Value());
			if (filter->Kind() != RecordKind::RELATIONSHIP_CALL || filter->Name().empty() || !source) {
				return std::string();
			}
			key += "; " + EscapeField(filter->Name()) + " " + *source;
			for (const auto &argument : filter->Children()) {
				auto name = number(argument->Value());
				if (argument->Kind() != RecordKind::CONSTANT || !argument->Name().empty() || argument->ChildCount() ||
				    !name) {
					return std::string();
				}
				key += " " + *name;
			}
		}
		std::vector<std::pair<std::string, std::string>> declared;
		for (const auto &variable : variables) {
			declared.emplace_back(*number(variable), EscapeField(aliases_.at(variable)));
		}
		std::sort(declared.begin(), declared.end());
		for (const auto &entry : declared) {
			key += "; " + entry.first + " in " + entry.second;
		}
		return key;
	}

	// The rows key of a rule whose one head writes the keys of two of its body's variables, as they are (no
	// aggregate, no semiring, no qualified ends): empty for any other rule.
	std::string HeadRowsKey(const std::vector<const Record *> &filters,
	                        const std::vector<std::string> &variables) const {
		if (plan_.heads.size() != 1 || plan_.semiring || !free_aliases_.empty()) {
			return std::string();
		}
		const HeadPlan &head = plan_.heads[0];
		if (!head.aggregate.empty() || head.values.size() != projections_.size()) {
			return std::string();
		}
		std::vector<std::string> projected;
		for (size_t i = 0; i < head.values.size(); i++) {
			std::string name = "__h0_" + std::to_string(i);
			const std::string &projection = projections_[i];
			std::string prefix = "[7," + name + ",,";
			if (head.values[i] != "\"__body\"." + QuoteIdentifier(name) || projection.rfind(prefix, 0) != 0) {
				return std::string();
			}
			std::string variable = projection.substr(prefix.size(), projection.size() - prefix.size() - 1);
			auto found = std::find_if(variables.begin(), variables.end(),
			                          [&](const std::string &alias) { return VariableText(alias) == variable; });
			if (found == variables.end()) {
				return std::string();
			}
			projected.push_back(*found);
		}
		return RowsKey(projected, filters, variables);
	}

	// Fills plan_.linear_forms when the rule reads its own head's storage once, in one of the shapes of
	// LinearForm. Anything else (several heads, nested queries, path bindings, a second read) leaves it empty:
	// such a rule runs in SQL rounds.
	void PlanLinearForm(const CompileEnvironment &environment) {
		if (envelope_.heads.size() != 1 || plan_.heads.size() != 1) {
			return;
		}
		std::vector<const Record *> filters;
		std::vector<std::string> variables;
		for (const auto &child : envelope_.body->Children()) {
			switch (child->Kind()) {
			case RecordKind::PROJECTIONS:
				break;
			case RecordKind::FILTERS:
				for (const auto &filter : child->Children()) {
					if (!IsPlainFilter(*filter)) {
						return;
					}
					filters.push_back(filter.get());
				}
				break;
			case RecordKind::CONCEPTS:
				for (const auto &variable : child->Children()) {
					if (variable->Kind() != RecordKind::CONCEPT_VAR || variable->ChildCount() != 0) {
						return;
					}
					variables.push_back(variable->Name());
				}
				break;
			case RecordKind::GROUPS:
			case RecordKind::GRAPH_CTES:
				if (child->ChildCount() != 0) {
					return;
				}
				break;
			default:
				return;
			}
		}
		for (const auto &variable : free_aliases_) {
			variables.push_back(variable.first);
		}
		const Record &head = *envelope_.heads[0];
		const HeadPlan &head_plan = plan_.heads[0];
		bool reads_head = ReadsStorage(head, head_plan.target.storage) && head.Kind() == RecordKind::BINARY_OP &&
		                  ReadsStorage(head.Child(1), head_plan.target.storage);
		for (const Record *filter : filters) {
			reads_head = reads_head || ReadsStorage(*filter, head_plan.target.storage);
		}
		plan_.may_read_own_head = reads_head;
		if (!reads_head) {
			plan_.rows_key = HeadRowsKey(filters, variables);
		}
		std::optional<LinearForm> form;
		try {
			if (head.Kind() == RecordKind::RELATIONSHIP_CALL && head_plan.target.kind == WriteTarget::Kind::BRIDGE) {
				form = ExtendForm(head, head_plan, filters, variables);
			} else if (head.Kind() == RecordKind::BINARY_OP && head_plan.target.kind == WriteTarget::Kind::COLUMN) {
				form = ValueForm(head, head_plan, filters, variables);
			}
			if (form) {
				form->storage = head_plan.target.storage;
				form->step_sql = CompileAstText(form->step_sql, catalog_, environment).sql;
				if (!form->pass_sql.empty()) {
					form->pass_sql = CompileAstText(form->pass_sql, catalog_, environment).sql;
				}
				plan_.linear_forms.push_back(std::move(*form));
			}
		} catch (const MarloError &) {
			// A part that does not compile on its own: the rule keeps its SQL rounds.
		}
	}

	// R(a, c) <- R(a, b), step(b, c) or R(c, b) <- step(c, a), R(a, b), with the query texts not yet compiled.
	std::optional<LinearForm> ExtendForm(const Record &head, const HeadPlan &head_plan,
	                                     const std::vector<const Record *> &filters,
	                                     const std::vector<std::string> &variables) const {
		const WriteTarget &target = head_plan.target;
		if (target.columns.size() != 2 || target.identity_columns != 2 || head_plan.values.size() != 2 ||
		    head.ChildCount() != 1 || head.Child(0).Kind() != RecordKind::CONSTANT) {
			return std::nullopt;
		}
		// Qualified ends store "Concept:key", not the variable's key.
		for (const auto &value : head_plan.values) {
			if (value.rfind("\"__body\".", 0) != 0) {
				return std::nullopt;
			}
		}
		const std::string &storage = target.storage;
		const std::string head_source = head.Value();
		const std::string head_target = head.Child(0).Value();
		size_t atom = filters.size();
		for (size_t i = 0; i < filters.size(); i++) {
			if (!ReadsStorage(*filters[i], storage)) {
				continue;
			}
			const Record &filter = *filters[i];
			if (atom != filters.size() || filter.Kind() != RecordKind::RELATIONSHIP_CALL || filter.ChildCount() != 1 ||
			    filter.Child(0).Kind() != RecordKind::CONSTANT) {
				return std::nullopt; // read twice, or not as a plain atom
			}
			atom = i;
		}
		if (atom == filters.size()) {
			return std::nullopt;
		}
		const std::string source = filters[atom]->Value();
		const std::string target_variable = filters[atom]->Child(0).Value();
		if (source == target_variable || head_source == head_target) {
			return std::nullopt;
		}
		LinearForm form;
		std::string pass;
		std::string other;
		std::string head_other;
		if (head_source == source && head_target != source) {
			form.kind = LinearForm::Kind::EXTEND_TARGET;
			pass = source;
			other = target_variable;
			head_other = head_target;
		} else if (head_target == target_variable && head_source != target_variable) {
			form.kind = LinearForm::Kind::EXTEND_SOURCE;
			pass = target_variable;
			other = source;
			head_other = head_source;
		} else {
			return std::nullopt;
		}
		std::set<std::string> declared(variables.begin(), variables.end());
		if (!declared.count(pass) || !declared.count(other) || !declared.count(head_other)) {
			return std::nullopt;
		}
		// Filters that read the passing variable go with it, with any variable only they name.
		std::vector<const Record *> pass_filters;
		std::vector<const Record *> step_filters;
		std::set<std::string> pass_variables = {pass};
		for (size_t i = 0; i < filters.size(); i++) {
			if (i == atom) {
				continue;
			}
			std::set<std::string> named = VariablesOf(*filters[i]);
			if (named.count(pass)) {
				pass_filters.push_back(filters[i]);
				pass_variables.insert(named.begin(), named.end());
			} else {
				step_filters.push_back(filters[i]);
			}
		}
		if (pass_variables.count(other) || pass_variables.count(head_other)) {
			return std::nullopt;
		}
		for (const Record *filter : step_filters) {
			for (const auto &named : VariablesOf(*filter)) {
				if (pass_variables.count(named)) {
					return std::nullopt;
				}
			}
		}
		std::vector<std::string> step_variables;
		std::vector<std::string> pass_declared;
		for (const auto &variable : variables) {
			(pass_variables.count(variable) ? pass_declared : step_variables).push_back(variable);
		}
		if (pass_declared.size() != pass_variables.size()) {
			return std::nullopt; // a variable the filters name without declaring it
		}
		std::vector<std::string> projected = {other, head_other};
		if (form.kind == LinearForm::Kind::EXTEND_SOURCE) {
			std::swap(projected[0], projected[1]);
		}
		std::vector<std::string> projections = {VariableText(projected[0]), VariableText(projected[1])};
		form.step_sql = QueryText(projections, step_filters, step_variables);
		form.step_key = RowsKey(projected, step_filters, step_variables);
		form.pass_sql = QueryText({VariableText(pass)}, pass_filters, pass_declared);
		const Concept *head_concept = ConceptNamed(head_source);
		const Concept *read_concept = ConceptNamed(source);
		form.reads_head_relationship =
		    head_concept && read_concept &&
		    catalog_.FindRelationship(head_concept->name, head.Name()) ==
		        catalog_.FindRelationship(read_concept->name, filters[atom]->Name());
		if (pass_filters.empty() && pass_declared.size() == 1) {
			form.pass_members = MemberOf(pass);
		}
		form.step_bridge = BridgeStepOf(projected, step_filters, step_variables);
		return form;
	}

	// The step answering the keys of `projected` (two variables) as the rows of a bridge table: when its only
	// filter is a plain call, between the two, of a relationship stored in a bridge table with bare keys at both
	// ends, and no other variable is declared (one would multiply the rows by its concept's).
	std::optional<BridgeStep> BridgeStepOf(const std::vector<std::string> &projected,
	                                       const std::vector<const Record *> &filters,
	                                       const std::vector<std::string> &variables) const {
		if (projected.size() != 2 || filters.size() != 1 || variables.size() != 2) {
			return std::nullopt;
		}
		const Record &call = *filters[0];
		if (call.Kind() != RecordKind::RELATIONSHIP_CALL || call.ChildCount() != 1 ||
		    call.Child(0).Kind() != RecordKind::CONSTANT || !call.Child(0).Name().empty()) {
			return std::nullopt;
		}
		const std::string &source = call.Value();
		const std::string &target = call.Child(0).Value();
		bool straight = source == projected[0] && target == projected[1];
		bool turned = source == projected[1] && target == projected[0];
		if (source == target || (!straight && !turned) ||
		    std::set<std::string>(variables.begin(), variables.end()) != std::set<std::string> {source, target}) {
			return std::nullopt;
		}
		const Concept *concept_entry = ConceptNamed(source);
		const Relationship *relationship =
		    concept_entry ? catalog_.FindRelationship(concept_entry->name, call.Name()) : nullptr;
		if (!relationship) {
			return std::nullopt;
		}
		const MappingString &mapping = relationship->mapping;
		if (mapping.kind != MappingString::Kind::JT || mapping.table.empty() || mapping.source_qualified ||
		    mapping.target_qualified) {
			return std::nullopt;
		}
		BridgeStep step;
		step.table = mapping.table;
		step.columns = straight ? std::make_pair(mapping.source_key, mapping.target_key)
		                        : std::make_pair(mapping.target_key, mapping.source_key);
		step.first_members = MemberOf(projected[0]);
		step.second_members = MemberOf(projected[1]);
		if (step.first_members.first.empty() || step.second_members.first.empty()) {
			return std::nullopt;
		}
		return step;
	}

	// P(h) = agg(P(a) op x), with the query text not yet compiled.
	std::optional<LinearForm> ValueForm(const Record &head, const HeadPlan &head_plan,
	                                    const std::vector<const Record *> &filters,
	                                    const std::vector<std::string> &variables) const {
		const std::string &storage = head_plan.target.storage;
		if (!plan_.semiring || head.ChildCount() != 2 || head.Child(0).Kind() != RecordKind::COLUMN_REF ||
		    head.Child(0).ChildCount() != 0) {
			return std::nullopt;
		}
		for (const Record *filter : filters) {
			if (ReadsStorage(*filter, storage)) {
				return std::nullopt;
			}
		}
		LinearForm form;
		form.kind = LinearForm::Kind::VALUE;
		const Record *argument = &head.Child(1);
		if (argument->Kind() == RecordKind::FUNCTION_CALL && argument->ChildCount() == 1 &&
		    HeadAggregates().count(ToLower(argument->Name()))) {
			form.aggregate = ToLower(argument->Name());
			argument = &argument->Child(0);
		}
		if (argument->ChildCount() != 2) {
			return std::nullopt;
		}
		std::string op = argument->Kind() == RecordKind::FUNCTION_CALL ? ToLower(argument->Name()) : argument->Name();
		if (!((argument->Kind() == RecordKind::BINARY_OP && (op == "+" || op == "*")) ||
		      (argument->Kind() == RecordKind::FUNCTION_CALL && (op == "least" || op == "greatest")))) {
			return std::nullopt;
		}
		form.op = op;
		const Record *recursive = nullptr;
		const Record *factor = nullptr;
		for (size_t i = 0; i < 2; i++) {
			const Record &operand = argument->Child(i);
			if (operand.Kind() == RecordKind::COLUMN_REF && operand.ChildCount() == 0 && ReadsStorage(operand, storage)) {
				recursive = &operand;
				factor = &argument->Child(1 - i);
			}
		}
		if (!recursive || ReadsStorage(*factor, storage)) {
			return std::nullopt;
		}
		std::set<std::string> declared(variables.begin(), variables.end());
		const std::string &from = recursive->Value();
		const std::string &to = head.Child(0).Value();
		if (!declared.count(from) || !declared.count(to)) {
			return std::nullopt;
		}
		form.step_sql = QueryText({VariableText(from), VariableText(to), factor->ToString()}, filters, variables);
		return form;
	}

	const RuleEnvelope &envelope_;
	const SemanticCatalog &catalog_;
	std::map<std::string, std::string> aliases_;
	// Head references the body does not declare, by alias, with their concepts.
	std::map<std::string, std::string> free_aliases_;
	RulePlan plan_;
	std::vector<std::string> projections_;
	size_t head_index_ = 0;
	size_t value_index_ = 0;
	struct ReadMarks {
		bool negated = false;
		bool over_reported = false;
	};
	std::map<std::pair<std::string, std::string>, ReadMarks> reads_;
};

} // namespace

std::string DerivedRecordOf(const std::string &table) {
	return "__marlo_derived_rows:" + ToLower(table);
}

RulePlan PlanRule(const RuleEnvelope &envelope, const SemanticCatalog &catalog, const CompileEnvironment &environment) {
	return RulePlanner(envelope, catalog).Plan(environment);
}

std::optional<RulePlan> EntityFieldPlan(const RulePlan &plan, const std::set<std::string> &rebuilt_columns) {
	RulePlan fields;
	fields.name = plan.name;
	fields.body_sql = plan.body_sql;
	fields.magic_sets = plan.magic_sets;
	fields.reads = plan.reads;
	for (const auto &head : plan.heads) {
		const WriteTarget &entity = head.target;
		if (entity.kind != WriteTarget::Kind::ENTITY || entity.identity_columns >= entity.columns.size()) {
			continue;
		}
		std::string table = QuoteIdentifier(entity.table);
		std::string key;
		if (entity.identity_columns == 1 && ToLower(entity.columns[0]) == ToLower(entity.key_column)) {
			key = head.values[0];
		} else {
			// The row the entity head inserted (or found) for its identity.
			std::string same;
			for (size_t i = 0; i < entity.identity_columns; i++) {
				same += (same.empty() ? "" : " AND ") + table + "." + QuoteIdentifier(entity.columns[i]) +
				        " IS NOT DISTINCT FROM (" + head.values[i] + ")";
			}
			key = "(SELECT min(" + table + "." + QuoteIdentifier(entity.key_column) + ") FROM " + table + " WHERE " +
			      same + ")";
		}
		std::string concept_name = head.writes.front().substr(0, head.writes.front().find('.'));
		fields.reads.push_back({concept_name + "." + entity.key_column, RowsStorage(entity.table), false, false});
		for (size_t i = entity.identity_columns; i < entity.columns.size(); i++) {
			std::string storage = ColumnStorage(entity.table, entity.columns[i]);
			if (ToLower(entity.columns[i]) == ToLower(entity.key_column) || !rebuilt_columns.count(storage)) {
				continue;
			}
			HeadPlan column;
			column.target.kind = WriteTarget::Kind::COLUMN;
			column.target.table = entity.table;
			column.target.key_column = entity.key_column;
			column.target.column = entity.columns[i];
			column.target.storage = storage;
			column.writes.push_back(head.writes[i]);
			column.values = {key, head.values[i]};
			fields.heads.push_back(std::move(column));
		}
	}
	if (fields.heads.empty()) {
		return std::nullopt;
	}
	return fields;
}

std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>>
DerivedMemberColumns(const std::vector<RulePlan> &plans) {
	// Per bridge table: its writers, whether one is narrowed; and what the program writes besides bridges.
	std::map<std::string, std::vector<const HeadPlan *>> writers;
	std::set<std::string> narrowed;
	std::set<std::string> written_rows;
	std::set<std::pair<std::string, std::string>> written_columns;
	for (const auto &plan : plans) {
		for (const auto &head : plan.heads) {
			const WriteTarget &target = head.target;
			std::string table = ToLower(target.table);
			switch (target.kind) {
			case WriteTarget::Kind::BRIDGE:
				writers[table].push_back(&head);
				if (!plan.magic_sets.empty()) {
					narrowed.insert(table);
				}
				break;
			case WriteTarget::Kind::ENTITY:
				written_rows.insert(table);
				break;
			case WriteTarget::Kind::COLUMN:
				written_columns.emplace(table, ToLower(target.column));
				break;
			}
		}
	}
	std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> members;
	for (const auto &entry : writers) {
		const std::string &table = entry.first;
		if (narrowed.count(table) || written_rows.count(table)) {
			continue;
		}
		// column -> the one parent every writer names for it; a column some writer leaves out has none.
		std::map<std::string, std::optional<std::pair<std::string, std::string>>> parents;
		for (const HeadPlan *head : entry.second) {
			for (size_t i = 0; i < head->target.columns.size(); i++) {
				auto member = i < head->members.size() ? head->members[i] : std::pair<std::string, std::string>();
				member = {ToLower(member.first), ToLower(member.second)};
				auto inserted = parents.emplace(ToLower(head->target.columns[i]), member);
				auto &parent = inserted.first->second;
				if (member.first.empty() || (parent && *parent != member)) {
					parent.reset();
				}
			}
		}
		for (const auto &parent : parents) {
			size_t writing = 0;
			for (const HeadPlan *head : entry.second) {
				for (const auto &column : head->target.columns) {
					writing += ToLower(column) == parent.first ? 1 : 0;
				}
			}
			if (!parent.second || writing != entry.second.size() || written_rows.count(parent.second->first) ||
			    written_columns.count(*parent.second) || writers.count(parent.second->first)) {
				continue;
			}
			members.emplace(std::make_pair(table, parent.first), *parent.second);
		}
	}
	return members;
}

std::vector<std::pair<std::string, std::optional<std::string>>> DependencyRows(const RulePlan &plan) {
	std::set<std::string> writes;
	for (const auto &head : plan.heads) {
		writes.insert(head.writes.begin(), head.writes.end());
	}
	std::set<std::string> reads;
	for (const auto &read : plan.reads) {
		reads.insert(read.path);
	}
	std::vector<std::pair<std::string, std::optional<std::string>>> rows;
	for (const auto &write : writes) {
		if (reads.empty()) {
			rows.emplace_back(write, std::nullopt);
		}
		for (const auto &read : reads) {
			rows.emplace_back(write, read);
		}
	}
	return rows;
}

std::vector<Stratum> Stratify(const std::vector<RulePlan> &plans) {
	// Rules that write one storage form one group: a stratum rebuilds its storage from all its writers.
	std::vector<size_t> parent(plans.size());
	std::iota(parent.begin(), parent.end(), 0);
	std::function<size_t(size_t)> find = [&](size_t i) {
		while (parent[i] != i) {
			parent[i] = parent[parent[i]];
			i = parent[i];
		}
		return i;
	};
	std::map<std::string, size_t> first_writer;
	for (size_t i = 0; i < plans.size(); i++) {
		for (const auto &head : plans[i].heads) {
			auto inserted = first_writer.emplace(head.target.storage, i);
			if (!inserted.second) {
				size_t a = find(i);
				size_t b = find(inserted.first->second);
				parent[std::max(a, b)] = std::min(a, b);
			}
		}
	}
	std::vector<size_t> group_of(plans.size());
	std::map<size_t, size_t> group_index;
	std::vector<std::vector<size_t>> groups;
	for (size_t i = 0; i < plans.size(); i++) {
		size_t root = find(i);
		auto inserted = group_index.emplace(root, groups.size());
		if (inserted.second) {
			groups.emplace_back();
		}
		group_of[i] = inserted.first->second;
		groups[group_of[i]].push_back(i);
	}
	// Edges: a group depends on the groups writing what it reads; the flag marks a negated read.
	std::vector<std::map<size_t, bool>> depends(groups.size());
	for (size_t i = 0; i < plans.size(); i++) {
		for (const auto &read : plans[i].reads) {
			if (read.storage.empty() || read.over_reported) {
				continue;
			}
			auto writer = first_writer.find(read.storage);
			if (writer != first_writer.end()) {
				bool &negated = depends[group_of[i]][group_of[writer->second]];
				negated = negated || read.negated;
			}
		}
	}
	// Tarjan: a component is finished after every component it depends on, which is the order to run them.
	const size_t unvisited = static_cast<size_t>(-1);
	std::vector<size_t> index(groups.size(), unvisited);
	std::vector<size_t> low(groups.size(), 0);
	std::vector<bool> on_stack(groups.size(), false);
	std::vector<size_t> stack;
	std::vector<std::vector<size_t>> components;
	size_t counter = 0;
	std::function<void(size_t)> visit = [&](size_t v) {
		index[v] = low[v] = counter++;
		stack.push_back(v);
		on_stack[v] = true;
		for (const auto &edge : depends[v]) {
			size_t w = edge.first;
			if (index[w] == unvisited) {
				visit(w);
				low[v] = std::min(low[v], low[w]);
			} else if (on_stack[w]) {
				low[v] = std::min(low[v], index[w]);
			}
		}
		if (low[v] == index[v]) {
			std::vector<size_t> component;
			size_t w;
			do {
				w = stack.back();
				stack.pop_back();
				on_stack[w] = false;
				component.push_back(w);
			} while (w != v);
			components.push_back(std::move(component));
		}
	};
	for (size_t g = 0; g < groups.size(); g++) {
		if (index[g] == unvisited) {
			visit(g);
		}
	}
	std::vector<Stratum> strata;
	for (const auto &component : components) {
		std::set<size_t> members(component.begin(), component.end());
		Stratum stratum;
		bool negated_inside = false;
		for (size_t g : component) {
			stratum.rules.insert(stratum.rules.end(), groups[g].begin(), groups[g].end());
			for (const auto &edge : depends[g]) {
				if (members.count(edge.first)) {
					stratum.recursive = true;
					negated_inside = negated_inside || edge.second;
				}
			}
		}
		std::sort(stratum.rules.begin(), stratum.rules.end());
		if (negated_inside) {
			std::string names;
			for (size_t rule : stratum.rules) {
				names += (names.empty() ? "" : ", ") + plans[rule].name;
			}
			throw MarloError("marlo: Datalog program is not stratifiable: negation inside the recursive component {" +
			                 names + "}");
		}
		strata.push_back(std::move(stratum));
	}
	return strata;
}

} // namespace datalog
} // namespace marlo
