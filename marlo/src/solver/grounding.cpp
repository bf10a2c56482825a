// Grounding a problem text. Every expression is split into linear terms: a coefficient that is
// plain data (an AST record the compiler turns into SQL) times at most one decision variable read
// through some alias. The terms of one constraint are then read with one query for the part outside
// aggregates (its rows are the constraint's instances) and one query per sum; the rows of a sum are
// added to the instance whose outer keys they carry.
#include "marlo/solver/grounding.hpp"

#include "marlo/ast/reader.hpp"
#include "marlo/common/error.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

namespace marlo {
namespace solver {

namespace {

constexpr const char *kOne = "[5,,1]";
constexpr const char *kMinusOne = "[5,,-1]";

struct DecisionVariable {
	std::string name;
	std::string type;
	const Record *lower = nullptr;
	const Record *upper = nullptr;
	std::string base;
	std::string property;
	const Record *filters = nullptr;
	// Instance key text -> program column.
	std::map<std::string, size_t> columns;
};

struct Term {
	// AST text of the data factor.
	std::string coefficient;
	// Index of the decision variable, or -1 for a data term.
	int variable = -1;
	// Alias through which the variable is read, and the column's own record (its data value when the
	// instance lies outside the variable's domain).
	std::string alias;
	std::string column_ref;
	// Index of the sum the term lies in, or -1 outside any sum.
	int aggregate = -1;
	// Which side of an implication the term belongs to (0: the whole of any other constraint).
	int part = 0;
};

struct Aggregate {
	const Record *filters = nullptr;
	const Record *per = nullptr;
};

bool IsNullConstant(const Record &record) {
	return record.Kind() == RecordKind::CONSTANT && record.Name().empty() &&
	       (record.Value() == "NULL" || record.Value() == "null" || record.Value() == "None");
}

std::string Lower(std::string text) {
	for (auto &c : text) {
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	return text;
}

double ParseNumber(const std::optional<std::string> &text, const std::string &what) {
	if (!text) {
		return 0.0;
	}
	const std::string &t = *text;
	if (t == "true" || t == "True") {
		return 1.0;
	}
	if (t == "false" || t == "False") {
		return 0.0;
	}
	char *end = nullptr;
	double value = std::strtod(t.c_str(), &end);
	if (end == t.c_str() || *end != '\0') {
		throw MarloError("marlo_solve_prescriptive: " + what + " must be a number, got '" + t + "'");
	}
	return value;
}

class Grounder {
public:
	Grounder(const Record &problem, const GroundingEnvironment &environment) : environment_(environment) {
		if (problem.Kind() != RecordKind::PROBLEM || problem.ChildCount() != 4) {
			throw MarloError("marlo_solve_prescriptive: the problem text must be one PROBLEM record (kind 18) with "
			                 "variables, constraints, objectives and references");
		}
		for (auto &reference : problem.Child(3).Children()) {
			if (reference->Kind() == RecordKind::CONCEPT_VAR) {
				references_[reference->Name()] = reference.get();
			}
		}
		for (auto &record : problem.Child(0).Children()) {
			ReadVariable(*record);
		}
		constraints_ = &problem.Child(1);
		objectives_ = &problem.Child(2);
	}

	GroundedProblem Ground() {
		for (size_t v = 0; v < variables_.size(); v++) {
			GroundVariable(v);
		}
		for (auto &record : constraints_->Children()) {
			GroundConstraint(*record);
		}
		if (objectives_->ChildCount() > 1) {
			throw MarloError("marlo_solve_prescriptive: a problem has at most one objective, this one has " +
			                 std::to_string(objectives_->ChildCount()));
		}
		for (auto &record : objectives_->Children()) {
			GroundObjective(*record);
		}
		return std::move(out_);
	}

private:
	void ReadVariable(const Record &record) {
		if (record.Kind() != RecordKind::FUNCTION_CALL || record.ChildCount() < 4 ||
		    record.Child(2).Kind() != RecordKind::CONCEPT_VAR || record.Child(3).Kind() != RecordKind::COLUMN_REF) {
			throw MarloError("marlo_solve_prescriptive: a variable record must be [6,<name>,<type>,<lower><upper>"
			                 "[0,<Base>,Concept][1,<property>,<Base>]], got " + record.ToString());
		}
		DecisionVariable variable;
		variable.name = record.Name();
		variable.type = record.Value();
		if (variable.type != "cont" && variable.type != "int" && variable.type != "bin") {
			throw MarloError("marlo_solve_prescriptive: variable " + variable.name + " has the type '" + variable.type +
			                 "'; expected cont, int or bin");
		}
		variable.lower = &record.Child(0);
		variable.upper = &record.Child(1);
		variable.base = record.Child(2).Name();
		variable.property = record.Child(3).Name();
		if (record.ChildCount() > 4) {
			variable.filters = &record.Child(4);
		}
		variables_.push_back(std::move(variable));
	}

	// The concept an alias stands for: its reference's, else the alias itself (a bare concept name).
	std::string ConceptOf(const std::string &alias) const {
		auto found = references_.find(alias);
		return found == references_.end() ? alias : found->second->Value();
	}

	// The CONCEPT_VAR that declares an alias in a query.
	std::string DeclarationOf(const std::string &alias) const {
		auto found = references_.find(alias);
		if (found != references_.end()) {
			return found->second->ToString();
		}
		return "[0," + EscapeField(alias) + "," + EscapeField(alias) + "]";
	}

	// Asked once per alias in a grounding: the key width is read for every term of every row read.
	const std::vector<std::string> &CompositeKeyOf(const std::string &alias) const {
		auto found = composite_keys_.find(alias);
		if (found != composite_keys_.end()) {
			return found->second;
		}
		std::vector<std::string> columns;
		if (environment_.key_columns) {
			columns = environment_.key_columns(ConceptOf(alias));
		}
		if (columns.size() <= 1) {
			columns.clear();
		}
		return composite_keys_.emplace(alias, std::move(columns)).first->second;
	}

	// Projections that read the key of an alias's instance: its key expression, or each column of a
	// composite key.
	void AppendKeyProjections(const std::string &alias, std::vector<std::string> &projections) const {
		const auto &composite = CompositeKeyOf(alias);
		if (composite.empty()) {
			projections.push_back(DeclarationOf(alias));
			return;
		}
		for (auto &column : composite) {
			projections.push_back("[1," + EscapeField(column) + "," + EscapeField(alias) + "]");
		}
	}

	size_t KeyWidth(const std::string &alias) const {
		const auto &composite = CompositeKeyOf(alias);
		return composite.empty() ? 1 : composite.size();
	}

	// The key text of the instance read at `at` (advanced past it); nullopt when a part is NULL.
	static std::optional<std::string> ReadKey(const std::vector<std::optional<std::string>> &row, size_t &at,
	                                          size_t width) {
		if (width == 1) {
			return row[at++];
		}
		std::vector<std::string> parts;
		bool complete = true;
		for (size_t i = 0; i < width; i++) {
			const auto &part = row[at++];
			complete = complete && part.has_value();
			parts.push_back(part ? *part : "");
		}
		return complete ? std::optional<std::string>(EncodeCompositeKey(parts)) : std::nullopt;
	}

	int DecisionOf(const Record &column_ref) const {
		if (column_ref.Kind() != RecordKind::COLUMN_REF || column_ref.ChildCount() != 0) {
			return -1;
		}
		std::string concept_name = ConceptOf(column_ref.Value());
		for (size_t v = 0; v < variables_.size(); v++) {
			if (variables_[v].property == column_ref.Name() &&
			    (variables_[v].base == concept_name || Lower(variables_[v].base) == Lower(concept_name))) {
				return static_cast<int>(v);
			}
		}
		return -1;
	}

	bool SameProperty(size_t a, size_t b) const {
		return variables_[a].property == variables_[b].property &&
		       Lower(variables_[a].base) == Lower(variables_[b].base);
	}

	// The program column of a property's instance: several variables may each cover some rows of
	// one property (solve_for with different `where`), so each of them is asked.
	std::optional<size_t> ColumnOf(int variable, const std::string &key) const {
		for (size_t v = 0; v < variables_.size(); v++) {
			if (!SameProperty(v, static_cast<size_t>(variable))) {
				continue;
			}
			auto found = variables_[v].columns.find(key);
			if (found != variables_[v].columns.end()) {
				return found->second;
			}
		}
		return std::nullopt;
	}

	bool HasDecision(const Record &record) const {
		if (DecisionOf(record) >= 0) {
			return true;
		}
		for (auto &child : record.Children()) {
			if (HasDecision(*child)) {
				return true;
			}
		}
		return false;
	}

	void CollectAliases(const Record &record, std::vector<std::string> &into) const {
		std::string alias;
		if (record.Kind() == RecordKind::COLUMN_REF) {
			alias = record.Value();
		} else if (record.Kind() == RecordKind::CONCEPT_VAR && record.Value() != "Concept") {
			alias = record.Name();
		}
		if (!alias.empty() && std::find(into.begin(), into.end(), alias) == into.end()) {
			into.push_back(alias);
			auto found = references_.find(alias);
			if (found != references_.end()) {
				for (auto &child : found->second->Children()) {
					CollectAliases(*child, into);
				}
			}
		}
		for (auto &child : record.Children()) {
			CollectAliases(*child, into);
		}
	}

	static void Scale(std::vector<Term> &terms, const std::string &factor, const char *op) {
		for (auto &term : terms) {
			term.coefficient = std::string("[2,") + op + ",," + term.coefficient + factor + "]";
		}
	}

	// The terms of an expression; `aggregate` is the sum it lies in (-1: none).
	// Whether `record` holds a sum without its own grouping. Such a sum of data alone cannot stand as one
	// data factor of an instance query (the query would mix it with the instance's keys); it is summed
	// like a sum over decision variables instead.
	static bool HasUngroupedSum(const Record &record) {
		if (record.Kind() == RecordKind::FUNCTION_CALL && Lower(record.Name()) == "sum") {
			bool grouped = false;
			for (size_t c = 1; c < record.ChildCount(); c++) {
				grouped = grouped || record.Child(c).Kind() == RecordKind::GROUPS;
			}
			return !grouped;
		}
		for (auto &child : record.Children()) {
			if (HasUngroupedSum(*child)) {
				return true;
			}
		}
		return false;
	}

	// The first aggregate call in `record` other than a sum that has no `.per` of its own, or null.
	static const Record *UngroupedDataAggregate(const Record &record) {
		static const std::set<std::string> names = {"count", "min", "max", "avg", "mean", "median", "product"};
		if (record.Kind() == RecordKind::FUNCTION_CALL && names.count(Lower(record.Name()))) {
			// An aggregate has one argument, then its filters and groups; min(a, b) of two values is none.
			size_t arguments = 0;
			bool grouped = false;
			for (auto &child : record.Children()) {
				grouped = grouped || child->Kind() == RecordKind::GROUPS;
				arguments += child->Kind() != RecordKind::GROUPS && child->Kind() != RecordKind::FILTERS;
			}
			if (arguments <= 1 && !grouped) {
				return &record;
			}
		}
		for (auto &child : record.Children()) {
			if (auto found = UngroupedDataAggregate(*child)) {
				return found;
			}
		}
		return nullptr;
	}

	// A figure of the data alone that the grounder cannot read per instance is refused by name, before
	// the instance query would fail on it.
	static void RefuseUngroupedFigure(const Record &factor, const std::string &where) {
		const Record *found = UngroupedDataAggregate(factor);
		// As a factor or divisor of decision variables, an ungrouped sum of data is refused too.
		bool ungrouped_sum = !where.empty() && HasUngroupedSum(factor);
		if (!found && !ungrouped_sum) {
			return;
		}
		std::string what = found ? Lower(found->Name()) + "(...)" : "a sum of data";
		throw MarloError("marlo_solve_prescriptive: " + what + " without .per(...) " + where +
		                 "is not supported in a constraint or objective: " + (found ? *found : factor).ToString() +
		                 ". Work the figure out with a query first and use the number, or group it with "
		                 ".per(...) where it stands for a value per instance.");
	}

	std::vector<Term> Linearize(const Record &record, int aggregate) {
		if (aggregate < 0) {
			RefuseUngroupedFigure(record, "");
		}
		if (!HasDecision(record) && (aggregate >= 0 || !HasUngroupedSum(record))) {
			Term data;
			data.coefficient = record.ToString();
			data.aggregate = aggregate;
			return {data};
		}
		int decision = DecisionOf(record);
		if (decision >= 0) {
			Term term;
			term.coefficient = kOne;
			term.variable = decision;
			term.alias = record.Value();
			term.column_ref = record.ToString();
			term.aggregate = aggregate;
			return {term};
		}
		switch (record.Kind()) {
		case RecordKind::NAMED_EXPR:
			return Linearize(record.Child(0), aggregate);
		case RecordKind::BINARY_OP: {
			const std::string &op = record.Name();
			if (record.ChildCount() != 2) {
				break;
			}
			const Record &left = record.Child(0);
			const Record &right = record.Child(1);
			if (op == "+" || op == "-") {
				auto terms = Linearize(left, aggregate);
				auto more = Linearize(right, aggregate);
				if (op == "-") {
					Scale(more, kMinusOne, "*");
				}
				terms.insert(terms.end(), more.begin(), more.end());
				return terms;
			}
			if (op == "*") {
				bool left_decides = HasDecision(left);
				if (left_decides && HasDecision(right)) {
					throw MarloError("marlo_solve_prescriptive: the product " + record.ToString() +
					                 " multiplies two decision variables; only linear expressions can be solved");
				}
				RefuseUngroupedFigure(left_decides ? right : left, "as a factor of decision variables ");
				auto terms = Linearize(left_decides ? left : right, aggregate);
				Scale(terms, (left_decides ? right : left).ToString(), "*");
				return terms;
			}
			if (op == "/") {
				if (HasDecision(right)) {
					throw MarloError("marlo_solve_prescriptive: the division " + record.ToString() +
					                 " divides by a decision variable; only linear expressions can be solved");
				}
				if (HasDecision(left)) {
					RefuseUngroupedFigure(right, "as a divisor of decision variables ");
				}
				auto terms = Linearize(left, aggregate);
				Scale(terms, right.ToString(), "/");
				return terms;
			}
			break;
		}
		case RecordKind::FUNCTION_CALL: {
			if (Lower(record.Name()) != "sum" || record.ChildCount() < 1) {
				break;
			}
			if (aggregate >= 0) {
				throw MarloError("marlo_solve_prescriptive: a sum inside a sum over decision variables is not "
				                 "supported: " + record.ToString());
			}
			Aggregate sum;
			for (size_t c = 1; c < record.ChildCount(); c++) {
				const Record &part = record.Child(c);
				if (part.Kind() == RecordKind::FILTERS) {
					sum.filters = &part;
				} else if (part.Kind() == RecordKind::GROUPS) {
					sum.per = &part;
				}
			}
			aggregates_.push_back(sum);
			return Linearize(record.Child(0), static_cast<int>(aggregates_.size()) - 1);
		}
		default:
			break;
		}
		throw MarloError("marlo_solve_prescriptive: the expression " + record.ToString() +
		                 " is not linear in the decision variables (only +, -, sums and products or quotients "
		                 "with data are)");
	}

	// Declarations of `aliases` for a query, each after the aliases its own definition reads (a
	// reference reached by a path, such as a.col in a.col.x, is declared from its start).
	void AppendDeclarations(const std::string &alias, std::vector<std::string> &declared, std::string &text) const {
		if (Contains(declared, alias)) {
			return;
		}
		declared.push_back(alias);
		auto found = references_.find(alias);
		if (found != references_.end()) {
			for (auto &child : found->second->Children()) {
				for (auto &dependency : AliasesOf(*child)) {
					AppendDeclarations(dependency, declared, text);
				}
			}
		}
		text += DeclarationOf(alias);
	}

	std::string QueryText(const std::vector<std::string> &projections, const std::vector<const Record *> &filters,
	                      const std::vector<std::string> &aliases) const {
		std::string text = "[9,,,[10,,,";
		for (size_t i = 0; i < projections.size(); i++) {
			text += "[7,c" + std::to_string(i) + ",," + projections[i] + "]";
		}
		text += "][11,,,";
		for (const Record *filter : filters) {
			text += filter->ToString();
		}
		text += "][12,,,][13,,,";
		std::vector<std::string> declared;
		for (auto &alias : aliases) {
			AppendDeclarations(alias, declared, text);
		}
		text += "][15,,,]]";
		return text;
	}

	// The rows of a query; a query text met again in this grounding (the instance query of several
	// constraints over the same aliases) is answered from its first run.
	const TextRowSet &RunQuery(const std::vector<std::string> &projections, const std::vector<const Record *> &filters,
	                           const std::vector<std::string> &aliases) {
		std::string text = QueryText(projections, filters, aliases);
		auto found = answered_.find(text);
		if (found != answered_.end()) {
			return found->second;
		}
		TextRowSet rows = environment_.run(environment_.compile(text));
		return answered_.emplace(std::move(text), std::move(rows)).first->second;
	}

	static std::vector<const Record *> FiltersOf(const Record *list) {
		std::vector<const Record *> filters;
		if (list) {
			for (auto &filter : list->Children()) {
				filters.push_back(filter.get());
			}
		}
		return filters;
	}

	// The base concept's alias in a variable's own records: the reference of that concept the
	// filters use, else a reference that stands for every row of it, else its name. A reference
	// reached by a path (u.item) holds only the rows the path reaches, and is never taken here.
	std::string BaseAliasOf(const DecisionVariable &variable) const {
		std::vector<std::string> used;
		if (variable.filters) {
			CollectAliases(*variable.filters, used);
		}
		CollectAliases(*variable.lower, used);
		CollectAliases(*variable.upper, used);
		for (auto &alias : used) {
			if (ConceptOf(alias) == variable.base) {
				return alias;
			}
		}
		for (auto &reference : references_) {
			if (reference.second->Value() == variable.base && reference.second->ChildCount() == 0) {
				return reference.first;
			}
		}
		return variable.base;
	}

	void GroundVariable(size_t index) {
		DecisionVariable &variable = variables_[index];
		std::string base_alias = BaseAliasOf(variable);
		std::vector<std::string> aliases {base_alias};
		auto filters = FiltersOf(variable.filters);
		if (variable.filters) {
			CollectAliases(*variable.filters, aliases);
		}
		std::vector<std::string> keys;
		AppendKeyProjections(base_alias, keys);
		size_t key_width = KeyWidth(base_alias);
		// Each bound is read apart: a bound that reaches no value for a row (a path to nothing) leaves
		// that row's variable without the bound, not the row without a variable. A constant bound holds
		// for every row and needs no query.
		struct Bound {
			std::optional<std::string> every;
			std::map<std::string, std::optional<std::string>> by_key;
			std::optional<std::string> Of(const std::string &key) const {
				auto found = by_key.find(key);
				return every ? every : found == by_key.end() ? std::nullopt : found->second;
			}
		};
		auto read_bound = [&](const Record &record) {
			Bound bound;
			if (IsNullConstant(record)) {
				return bound;
			}
			if (record.Kind() == RecordKind::CONSTANT) {
				bound.every = record.Value();
				return bound;
			}
			std::vector<std::string> projections = keys;
			projections.push_back(record.ToString());
			std::vector<std::string> bound_aliases = aliases;
			CollectAliases(record, bound_aliases);
			for (auto &row : RunQuery(projections, filters, bound_aliases)) {
				size_t at = 0;
				auto key = ReadKey(row, at, key_width);
				if (key && !bound.by_key.count(*key)) {
					bound.by_key[*key] = row[at];
				}
			}
			return bound;
		};
		const Bound lower_bound = read_bound(*variable.lower);
		const Bound upper_bound = read_bound(*variable.upper);
		bool binary = variable.type == "bin";
		bool integer = binary || variable.type == "int";
		for (auto &row : RunQuery(keys, filters, aliases)) {
			size_t at = 0;
			auto key = ReadKey(row, at, key_width);
			if (!key || variable.columns.count(*key)) {
				continue;
			}
			for (size_t other = 0; other < index; other++) {
				if (SameProperty(other, index) && variables_[other].columns.count(*key)) {
					throw MarloError("marlo_solve_prescriptive: the decision variables " + variables_[other].name +
					                 " and " + variable.name + " both cover the row '" + *key + "' of " +
					                 variable.base + "." + variable.property +
					                 "; give their solve_for calls where= filters that do not overlap");
				}
			}
			double lower = binary ? 0.0 : -kInfinity;
			double upper = binary ? 1.0 : kInfinity;
			if (auto low = lower_bound.Of(*key)) {
				lower = std::max(lower, ParseNumber(low, "the lower bound of " + variable.name));
			}
			if (auto high = upper_bound.Of(*key)) {
				upper = std::min(upper, ParseNumber(high, "the upper bound of " + variable.name));
			}
			variable.columns[*key] = out_.program.AddColumn(0.0, lower, upper, integer);
			out_.columns.push_back({variable.name, *key});
		}
	}

	struct Instance {
		std::map<size_t, double> linear[2];
		double constant[2] = {0, 0};
	};

	// The sum of terms read from one row: the data terms, and coefficient x column for each
	// decision term whose instance lies in its variable's domain (outside it the property is data).
	// False when a term has no value (a missing coefficient, or a property outside its variable's
	// domain that holds nothing): the row's expression is then NULL, as a query reads it.
	bool AddRowTerms(const std::vector<const Term *> &terms, const std::vector<std::optional<std::string>> &row,
	                 size_t first, Instance &instance) {
		size_t at = first;
		bool valued = true;
		for (const Term *term : terms) {
			const std::optional<std::string> &factor = row[at++];
			valued = valued && factor.has_value();
			double coefficient = ParseNumber(factor, "a coefficient");
			auto &linear = instance.linear[term->part];
			double &constant = instance.constant[term->part];
			if (term->variable < 0) {
				constant += coefficient;
				continue;
			}
			const std::optional<std::string> key = ReadKey(row, at, KeyWidth(term->alias));
			const std::optional<std::string> &data = row[at++];
			auto column = key ? ColumnOf(term->variable, *key) : std::nullopt;
			if (column) {
				linear[*column] += coefficient;
			} else {
				valued = valued && data.has_value();
				constant += coefficient * ParseNumber(data, "a property value");
			}
		}
		return valued;
	}

	static void AddInstance(const Instance &from, Instance &to) {
		for (int part = 0; part < 2; part++) {
			for (auto &term : from.linear[part]) {
				to.linear[part][term.first] += term.second;
			}
			to.constant[part] += from.constant[part];
		}
	}

	std::vector<std::string> TermProjections(const std::vector<const Term *> &terms) const {
		std::vector<std::string> projections;
		for (const Term *term : terms) {
			projections.push_back(term->coefficient);
			if (term->variable >= 0) {
				AppendKeyProjections(term->alias, projections);
				projections.push_back(term->column_ref);
			}
		}
		return projections;
	}

	// One part of a constraint instance's key: the identity of an alias, or the value of a grouping
	// expression (`.per(a.w)` groups by the value of a.w).
	struct KeyPart {
		std::string name;
		bool alias = true;
		std::string expression;
	};

	void AppendPartProjections(const KeyPart &part, std::vector<std::string> &projections) const {
		if (part.alias) {
			AppendKeyProjections(part.name, projections);
		} else {
			projections.push_back(part.expression);
		}
	}

	size_t PartWidth(const KeyPart &part) const {
		return part.alias ? KeyWidth(part.name) : 1;
	}

	static bool Contains(const std::vector<std::string> &list, const std::string &item) {
		return std::find(list.begin(), list.end(), item) != list.end();
	}

	static void AddUnique(std::vector<std::string> &list, const std::string &item) {
		if (!Contains(list, item)) {
			list.push_back(item);
		}
	}

	std::vector<std::string> AliasesOf(const Record &record) const {
		std::vector<std::string> aliases;
		CollectAliases(record, aliases);
		return aliases;
	}

	// The aliases a term reads: those of its data factor and the one its variable is read through.
	std::vector<std::string> TermAliases(const Term &term) const {
		auto aliases = AliasesOf(*ParseAst(term.coefficient));
		if (term.variable >= 0) {
			for (auto &alias : AliasesOf(*ParseAst(term.column_ref))) {
				AddUnique(aliases, alias);
			}
		}
		return aliases;
	}

	// The constraint filters a query over `aliases` takes: each filter whose aliases it has, or
	// can have by adding aliases from `existential` (which are then added too).
	std::vector<const Record *> ApplicableFilters(const Record *filters, std::vector<std::string> &aliases,
	                                              const std::vector<std::string> &existential) const {
		std::vector<const Record *> applied;
		if (!filters) {
			return applied;
		}
		std::vector<bool> taken(filters->ChildCount(), false);
		for (bool grew = true; grew;) {
			grew = false;
			for (size_t f = 0; f < filters->ChildCount(); f++) {
				if (taken[f]) {
					continue;
				}
				auto needed = AliasesOf(filters->Child(f));
				bool reachable = true;
				for (auto &alias : needed) {
					reachable = reachable && (Contains(aliases, alias) || Contains(existential, alias));
				}
				if (!reachable) {
					continue;
				}
				for (auto &alias : needed) {
					AddUnique(aliases, alias);
				}
				taken[f] = true;
				applied.push_back(&filters->Child(f));
				grew = true;
			}
		}
		return applied;
	}

	// Instances of an expression, keyed by the text of their key parts. An instance is one binding
	// of the aliases read outside any sum together with the groups of the sums' `.per` parts, as a
	// query over the same expression would answer it: aliases that only a sum reads are summed over,
	// and a filter alias tied to them by the filters is summed over with them; any other filter
	// alias keys the instances. A sum without `.per` is grouped by the aliases read outside sums;
	// a sum with `.per` by its own parts. An instance for which a sum has no rows with a value, or a
	// term outside the sums has no value, is dropped: the query's value for it is NULL, which no
	// requirement check counts as a violation. `outer` receives the key parts' names in key order.
	std::map<std::vector<std::string>, Instance> Instantiate(const std::vector<Term> &terms, const Record *filters,
	                                                         std::vector<std::string> &outer) {
		std::vector<const Term *> outer_terms;
		std::map<int, std::vector<const Term *>> sums;
		std::vector<std::string> explicit_aliases;
		for (auto &term : terms) {
			if (term.aggregate < 0) {
				outer_terms.push_back(&term);
				for (auto &alias : TermAliases(term)) {
					AddUnique(explicit_aliases, alias);
				}
			} else {
				sums[term.aggregate].push_back(&term);
			}
		}
		// Parts of each sum's `.per`, as indices into `parts`.
		std::vector<KeyPart> parts;
		for (auto &alias : explicit_aliases) {
			parts.push_back({alias, true, ""});
		}
		auto part_index = [&](const KeyPart &part) {
			for (size_t p = 0; p < parts.size(); p++) {
				if (parts[p].alias == part.alias &&
				    (part.alias ? parts[p].name == part.name : parts[p].expression == part.expression)) {
					return p;
				}
			}
			parts.push_back(part);
			return parts.size() - 1;
		};
		std::map<int, std::vector<size_t>> per_parts;
		std::map<int, std::vector<std::string>> sum_aliases;
		for (auto &sum : sums) {
			const Aggregate &aggregate = aggregates_[sum.first];
			auto &own = sum_aliases[sum.first];
			for (const Term *term : sum.second) {
				for (auto &alias : TermAliases(*term)) {
					AddUnique(own, alias);
				}
			}
			if (aggregate.filters) {
				for (auto &alias : AliasesOf(*aggregate.filters)) {
					AddUnique(own, alias);
				}
			}
			if (!aggregate.per) {
				continue;
			}
			auto &indices = per_parts[sum.first];
			for (auto &item : aggregate.per->Children()) {
				KeyPart part;
				if (item->Kind() == RecordKind::CONCEPT_VAR && item->Value() != "Concept") {
					part.name = item->Name();
					AddUnique(explicit_aliases, part.name);
				} else {
					part.alias = false;
					part.name = item->Kind() == RecordKind::COLUMN_REF ? item->Name() : item->ToString();
					part.expression = item->ToString();
					for (auto &alias : AliasesOf(*item)) {
						AddUnique(own, alias);
					}
				}
				size_t index = part_index(part);
				if (std::find(indices.begin(), indices.end(), index) == indices.end()) {
					indices.push_back(index);
				}
			}
		}
		// Aliases summed over, and the filter aliases tied to them by filters or sums.
		std::vector<std::string> summed;
		for (auto &own : sum_aliases) {
			for (auto &alias : own.second) {
				if (!Contains(explicit_aliases, alias)) {
					AddUnique(summed, alias);
				}
			}
		}
		std::vector<std::vector<std::string>> ties;
		for (auto &own : sum_aliases) {
			ties.push_back(own.second);
		}
		if (filters) {
			for (auto &filter : filters->Children()) {
				ties.push_back(AliasesOf(*filter));
			}
		}
		std::vector<std::string> existential = summed;
		for (bool grew = true; grew;) {
			grew = false;
			for (auto &tie : ties) {
				bool touches = false;
				for (auto &alias : tie) {
					touches = touches || Contains(existential, alias);
				}
				if (!touches) {
					continue;
				}
				for (auto &alias : tie) {
					if (!Contains(explicit_aliases, alias) && !Contains(existential, alias)) {
						existential.push_back(alias);
						grew = true;
					}
				}
			}
		}
		if (filters) {
			for (auto &alias : AliasesOf(*filters)) {
				if (!Contains(explicit_aliases, alias) && !Contains(existential, alias)) {
					explicit_aliases.push_back(alias);
				}
			}
		}
		// Alias parts first, in the order met, then the grouping expressions.
		std::vector<KeyPart> ordered;
		for (auto &alias : explicit_aliases) {
			ordered.push_back({alias, true, ""});
		}
		std::vector<size_t> remap(parts.size());
		for (size_t p = 0; p < parts.size(); p++) {
			if (parts[p].alias) {
				remap[p] = static_cast<size_t>(
				    std::find(explicit_aliases.begin(), explicit_aliases.end(), parts[p].name) - explicit_aliases.begin());
			} else {
				remap[p] = ordered.size();
				ordered.push_back(parts[p]);
			}
		}
		parts = std::move(ordered);
		for (auto &entry : per_parts) {
			for (auto &index : entry.second) {
				index = remap[index];
			}
		}
		for (auto &part : parts) {
			outer.push_back(part.name);
		}

		auto read_parts = [&](const std::vector<std::optional<std::string>> &row, size_t &at,
		                      const std::vector<size_t> &which) {
			std::vector<std::string> key;
			for (size_t p : which) {
				auto value = ReadKey(row, at, PartWidth(parts[p]));
				key.push_back(value ? *value : "");
			}
			return key;
		};
		std::vector<size_t> all_parts(parts.size());
		for (size_t p = 0; p < parts.size(); p++) {
			all_parts[p] = p;
		}

		std::map<std::vector<std::string>, Instance> instances;
		// Instances whose value is NULL, dropped at the end.
		std::set<std::vector<std::string>> empty;
		if (parts.empty()) {
			instances[{}];
			if (!outer_terms.empty()) {
				// one row of data: a query without variables
				std::vector<std::string> none;
				auto rows = RunQuery(TermProjections(outer_terms), {}, none);
				for (auto &row : rows) {
					if (!AddRowTerms(outer_terms, row, 0, instances[{}])) {
						empty.insert({});
					}
				}
			}
		} else {
			std::vector<std::string> aliases = explicit_aliases;
			std::vector<std::string> projections;
			for (auto &part : parts) {
				AppendPartProjections(part, projections);
				if (!part.alias) {
					for (auto &alias : AliasesOf(*ParseAst(part.expression))) {
						AddUnique(aliases, alias);
					}
				}
			}
			size_t key_span = projections.size();
			auto extra = TermProjections(outer_terms);
			projections.insert(projections.end(), extra.begin(), extra.end());
			auto applied = ApplicableFilters(filters, aliases, existential);
			for (auto &row : RunQuery(projections, applied, aliases)) {
				size_t at = 0;
				auto key = read_parts(row, at, all_parts);
				if (instances.count(key)) {
					continue; // one binding per instance
				}
				if (!AddRowTerms(outer_terms, row, key_span, instances[key])) {
					empty.insert(key);
				}
			}
		}
		for (auto &sum : sums) {
			const Aggregate &aggregate = aggregates_[sum.first];
			std::vector<size_t> grouping;
			if (aggregate.per) {
				grouping = per_parts[sum.first];
			} else {
				for (size_t p = 0; p < parts.size(); p++) {
					if (parts[p].alias) {
						grouping.push_back(p);
					}
				}
			}
			// The instances each group of this sum belongs to.
			std::map<std::vector<std::string>, std::vector<Instance *>> members;
			std::set<const Instance *> reached;
			for (auto &instance : instances) {
				std::vector<std::string> group;
				for (size_t p : grouping) {
					group.push_back(instance.first[p]);
				}
				members[group].push_back(&instance.second);
			}
			std::vector<std::string> aliases;
			std::vector<std::string> projections;
			for (size_t p : grouping) {
				AppendPartProjections(parts[p], projections);
				if (parts[p].alias) {
					AddUnique(aliases, parts[p].name);
				}
			}
			size_t key_span = projections.size();
			for (auto &alias : sum_aliases[sum.first]) {
				AddUnique(aliases, alias);
			}
			auto applied = ApplicableFilters(filters, aliases, existential);
			if (aggregate.filters) {
				for (auto &filter : aggregate.filters->Children()) {
					applied.push_back(filter.get());
				}
			}
			auto extra = TermProjections(sum.second);
			projections.insert(projections.end(), extra.begin(), extra.end());
			for (auto &row : RunQuery(projections, applied, aliases)) {
				size_t at = 0;
				auto found = members.find(read_parts(row, at, grouping));
				if (found == members.end()) {
					continue;
				}
				// A row whose term has no value is skipped whole, as a query's sum skips it.
				Instance terms;
				if (!AddRowTerms(sum.second, row, key_span, terms)) {
					continue;
				}
				for (Instance *instance : found->second) {
					AddInstance(terms, *instance);
					reached.insert(instance);
				}
			}
			for (auto &instance : instances) {
				if (!reached.count(&instance.second)) {
					empty.insert(instance.first);
				}
			}
		}
		for (auto &key : empty) {
			instances.erase(key);
		}
		return instances;
	}

	// Which outer aliases make up a constraint's key: each key name matched to an alias (or the
	// alias's concept), in key order; keys that match nothing take the outer aliases in order.
	std::vector<size_t> KeyPositions(const std::vector<std::string> &keys, const std::vector<std::string> &outer) {
		std::vector<size_t> positions;
		for (auto &key : keys) {
			for (size_t i = 0; i < outer.size(); i++) {
				if (Lower(outer[i]) == Lower(key) || Lower(ConceptOf(outer[i])) == Lower(key)) {
					positions.push_back(i);
					break;
				}
			}
		}
		if (positions.size() != keys.size()) {
			positions.clear();
			for (size_t i = 0; i < outer.size(); i++) {
				positions.push_back(i);
			}
		}
		return positions;
	}

	// L - R of a comparison, as terms of one part.
	std::vector<Term> Difference(const Record &comparison, int part) {
		auto terms = Linearize(comparison.Child(0), -1);
		auto right = Linearize(comparison.Child(1), -1);
		Scale(right, kMinusOne, "*");
		terms.insert(terms.end(), right.begin(), right.end());
		for (auto &term : terms) {
			term.part = part;
		}
		return terms;
	}

	static const std::string *ComparisonOf(const Record &record) {
		static const std::map<std::string, std::string> kComparisons = {
		    {"<=", "<="}, {">=", ">="}, {"=", "="}, {"==", "="}, {"<", "<"}, {">", ">"}, {"!=", "!="}};
		if (record.Kind() != RecordKind::BINARY_OP || record.ChildCount() != 2) {
			return nullptr;
		}
		auto found = kComparisons.find(record.Name());
		return found == kComparisons.end() ? nullptr : &found->second;
	}

	bool IsIntegral(const std::map<size_t, double> &linear) const {
		for (auto &term : linear) {
			if (!out_.program.col_integer[term.first] || term.second != std::round(term.second)) {
				return false;
			}
		}
		return true;
	}

	// Smallest and largest value of sum(coefficient * column) over the columns' bounds.
	std::pair<double, double> Activity(const std::map<size_t, double> &linear) const {
		double low = 0;
		double high = 0;
		for (auto &term : linear) {
			double lb = out_.program.col_lower[term.first];
			double ub = out_.program.col_upper[term.first];
			low += term.second > 0 ? term.second * lb : term.second * ub;
			high += term.second > 0 ? term.second * ub : term.second * lb;
		}
		return {low, high};
	}

	std::pair<double, double> FiniteActivity(const std::map<size_t, double> &linear, const std::string &constraint,
	                                         const char *why) const {
		auto activity = Activity(linear);
		if (!std::isfinite(activity.first) || !std::isfinite(activity.second)) {
			throw MarloError("marlo_solve_prescriptive: constraint " + constraint + " " + why +
			                 ", which needs lower and upper bounds on every decision variable in it");
		}
		return activity;
	}

	void AddRow(double lower, double upper, const std::map<size_t, double> &linear, const std::string &constraint,
	            const std::string &key, bool auxiliary) {
		out_.program.AddRow(lower, upper, std::vector<std::pair<size_t, double>>(linear.begin(), linear.end()));
		out_.rows.push_back({constraint, key, auxiliary});
	}

	size_t AddBinary() {
		size_t column = out_.program.AddColumn(0.0, 0.0, 1.0, true);
		out_.auxiliary_columns++;
		return column;
	}

	// One row for `linear + constant op 0`; "!=" on integers becomes a choice of two sides.
	void AddComparison(const std::string &op, const std::map<size_t, double> &linear, double constant,
	                   const std::string &constraint, const std::string &key) {
		double bound = -constant;
		bool integral = IsIntegral(linear);
		if (op == "!=") {
			if (!integral) {
				throw MarloError("marlo_solve_prescriptive: constraint " + constraint + " uses != on an expression "
				                 "that is not integer; != is only solved over integer and binary variables");
			}
			// side = 0: linear <= bound - 1; side = 1: linear >= bound + 1
			auto activity = FiniteActivity(linear, constraint, "uses !=");
			size_t side = AddBinary();
			auto below = linear;
			below[side] -= std::max(0.0, activity.second - (bound - 1));
			AddRow(-kInfinity, bound - 1, below, constraint, key, false);
			auto above = linear;
			double lift = std::max(0.0, (bound + 1) - activity.first);
			above[side] -= lift;
			AddRow(bound + 1 - lift, kInfinity, above, constraint, key, true);
			return;
		}
		double lower = -kInfinity;
		double upper = kInfinity;
		if (op == "<=" || op == "<") {
			upper = op == "<" && integral ? std::ceil(bound) - 1 : bound;
		} else if (op == ">=" || op == ">") {
			lower = op == ">" && integral ? std::floor(bound) + 1 : bound;
		} else {
			lower = upper = bound;
		}
		AddRow(lower, upper, linear, constraint, key, false);
	}

	std::string InstanceKey(const std::vector<std::string> &keys, const std::vector<std::string> &outer,
	                        const std::vector<std::string> &instance) {
		if (keys.empty()) {
			// Without declared keys an instance is named by all its key parts.
			if (instance.empty()) {
				return "";
			}
			return instance.size() == 1 ? instance[0] : EncodeCompositeKey(instance);
		}
		std::vector<std::string> parts;
		for (size_t p : KeyPositions(keys, outer)) {
			parts.push_back(instance[p]);
		}
		return parts.size() == 1 ? parts[0] : EncodeCompositeKey(parts);
	}

	// `antecedent implies consequent`: the antecedent fixes one binary column at 0 or 1; the
	// consequent holds only when it does (big-M from the bounds of the consequent's variables).
	void AddImplication(const Instance &instance, const std::string &op, const std::string &constraint,
	                    const std::string &key) {
		const auto &condition = instance.linear[0];
		if (condition.size() != 1 || std::fabs(condition.begin()->second) != 1.0 ||
		    !out_.program.col_integer[condition.begin()->first] || out_.program.col_lower[condition.begin()->first] < 0 ||
		    out_.program.col_upper[condition.begin()->first] > 1) {
			throw MarloError("marlo_solve_prescriptive: the condition of implication " + constraint +
			                 " must be one binary decision variable compared with 0 or 1");
		}
		size_t flag = condition.begin()->first;
		double when = -instance.constant[0] / condition.begin()->second;
		if (when != 0.0 && when != 1.0) {
			throw MarloError("marlo_solve_prescriptive: the condition of implication " + constraint +
			                 " compares a binary variable with " + std::to_string(when) + "; use 0 or 1");
		}
		// inactive = 1 - flag when the condition is flag == 1, flag when it is flag == 0
		const auto &linear = instance.linear[1];
		double bound = -instance.constant[1];
		auto activity = FiniteActivity(linear, constraint, "is an implication");
		bool integral = IsIntegral(linear);
		auto relax = [&](double coefficient, double &lower, double &upper) {
			auto row = linear;
			// adds coefficient * inactive to the row
			if (when == 1.0) {
				row[flag] -= coefficient;
				lower -= coefficient;
				upper -= coefficient;
			} else {
				row[flag] += coefficient;
			}
			AddRow(lower, upper, row, constraint, key, false);
		};
		if (op == "<=" || op == "<" || op == "=") {
			double upper = op == "<" && integral ? std::ceil(bound) - 1 : bound;
			double m = std::max(0.0, activity.second - upper);
			double lower = -kInfinity;
			double shifted = upper;
			relax(-m, lower, shifted);
		}
		if (op == ">=" || op == ">" || op == "=") {
			double lower = op == ">" && integral ? std::floor(bound) + 1 : bound;
			double m = std::max(0.0, lower - activity.first);
			double upper = kInfinity;
			double shifted = lower;
			relax(m, shifted, upper);
		}
		if (op == "!=") {
			throw MarloError("marlo_solve_prescriptive: implication " + constraint + " cannot end in !=");
		}
	}

	// Columns of the decision variable that `argument` reads, one per instance the constraint's
	// filters keep, in key order: part by part for a composite key, numeric parts by value.
	std::vector<size_t> ColumnsOf(const Record &argument, const Record *filters, const std::string &constraint) {
		const Record *reference = &argument;
		if (reference->Kind() == RecordKind::LIST && reference->ChildCount() == 1) {
			reference = &reference->Child(0);
		}
		int decision = DecisionOf(*reference);
		if (decision < 0) {
			throw MarloError("marlo_solve_prescriptive: constraint " + constraint + " must name a decision variable "
			                 "property, got " + argument.ToString());
		}
		std::vector<std::string> aliases {reference->Value()};
		auto filter_lists = FiltersOf(filters);
		if (filters) {
			CollectAliases(*filters, aliases);
		}
		std::vector<std::string> projections;
		AppendKeyProjections(reference->Value(), projections);
		size_t width = KeyWidth(reference->Value());
		// (the key's parts, column); a part of a complete key is never NULL
		std::vector<std::pair<std::vector<std::string>, size_t>> found;
		std::set<size_t> seen;
		for (auto &row : RunQuery(projections, filter_lists, aliases)) {
			size_t at = 0;
			auto key = ReadKey(row, at, width);
			auto column = key ? ColumnOf(decision, *key) : std::nullopt;
			if (column && seen.insert(*column).second) {
				std::vector<std::string> parts;
				for (size_t i = 0; i < width; i++) {
					parts.push_back(*row[i]);
				}
				found.emplace_back(std::move(parts), *column);
			}
		}
		auto numeric = [](const std::string &text, double &value) {
			char *end = nullptr;
			value = std::strtod(text.c_str(), &end);
			return !text.empty() && *end == '\0';
		};
		auto before = [&](const std::string &a, const std::string &b) {
			double x, y;
			if (numeric(a, x) && numeric(b, y)) {
				return x < y;
			}
			return a < b;
		};
		std::stable_sort(found.begin(), found.end(), [&](const auto &a, const auto &b) {
			for (size_t i = 0; i < a.first.size(); i++) {
				if (before(a.first[i], b.first[i])) {
					return true;
				}
				if (before(b.first[i], a.first[i])) {
					return false;
				}
			}
			return false;
		});
		std::vector<size_t> out;
		for (auto &entry : found) {
			out.push_back(entry.second);
		}
		return out;
	}

	void AddAllDifferent(const std::vector<size_t> &columns, const std::string &constraint) {
		for (size_t i = 0; i < columns.size(); i++) {
			for (size_t j = i + 1; j < columns.size(); j++) {
				std::map<size_t, double> pair {{columns[i], 1.0}, {columns[j], -1.0}};
				AddComparison("!=", pair, 0.0, constraint, "");
			}
		}
	}

	// At most one (kind 1) or two consecutive (kind 2) of the columns are non-zero, through binary
	// indicators: one per column for sets of kind 1, one per segment between neighbours for kind 2.
	void AddSpecialOrderedSet(int kind, const std::vector<size_t> &columns, const std::string &constraint) {
		std::vector<size_t> indicators;
		size_t count = kind == 1 ? columns.size() : (columns.size() > 0 ? columns.size() - 1 : 0);
		for (size_t i = 0; i < count; i++) {
			indicators.push_back(AddBinary());
		}
		std::map<size_t, double> choose_one;
		for (size_t indicator : indicators) {
			choose_one[indicator] = 1.0;
		}
		AddRow(-kInfinity, 1.0, choose_one, constraint, "", false);
		for (size_t i = 0; i < columns.size(); i++) {
			double lb = out_.program.col_lower[columns[i]];
			double ub = out_.program.col_upper[columns[i]];
			if (!std::isfinite(lb) || !std::isfinite(ub)) {
				throw MarloError("marlo_solve_prescriptive: constraint " + constraint + " is a special ordered set, "
				                 "which needs lower and upper bounds on its variable");
			}
			std::vector<size_t> allowed;
			if (kind == 1) {
				allowed.push_back(indicators[i]);
			} else {
				if (i > 0) {
					allowed.push_back(indicators[i - 1]);
				}
				if (i < indicators.size()) {
					allowed.push_back(indicators[i]);
				}
			}
			if (allowed.empty()) {
				continue; // a set of one member constrains nothing
			}
			// x <= ub * sum(allowed) and x >= lb * sum(allowed)
			std::map<size_t, double> below {{columns[i], 1.0}};
			std::map<size_t, double> above {{columns[i], 1.0}};
			for (size_t indicator : allowed) {
				below[indicator] -= ub;
				above[indicator] -= lb;
			}
			AddRow(-kInfinity, 0.0, below, constraint, "", true);
			AddRow(0.0, kInfinity, above, constraint, "", true);
		}
	}

	void GroundConstraint(const Record &record) {
		if (record.Kind() != RecordKind::FUNCTION_CALL || record.ChildCount() < 2 ||
		    record.Children().back()->Kind() != RecordKind::GROUPS) {
			throw MarloError("marlo_solve_prescriptive: a constraint record must be [6,<name>,,<expression>"
			                 "([11,,,<filters>])[12,,,<keys>]], got " + record.ToString());
		}
		const std::string &name = record.Name();
		const Record &expression = record.Child(0);
		const Record *filters = record.ChildCount() > 2 && record.Child(1).Kind() == RecordKind::FILTERS
		                            ? &record.Child(1)
		                            : nullptr;
		std::vector<std::string> keys;
		for (auto &key : record.Children().back()->Children()) {
			keys.push_back(key->Value());
		}
		if (expression.Kind() == RecordKind::FUNCTION_CALL && expression.ChildCount() >= 1) {
			std::string function = Lower(expression.Name());
			if (function == "all_different") {
				AddAllDifferent(ColumnsOf(expression.Child(0), filters, name), name);
				return;
			}
			if (function == "sos1" || function == "sos2") {
				AddSpecialOrderedSet(function == "sos1" ? 1 : 2, ColumnsOf(expression.Child(0), filters, name), name);
				return;
			}
		}
		bool implication = expression.Kind() == RecordKind::BINARY_OP && expression.Name() == "implies" &&
		                   expression.ChildCount() == 2;
		const Record &comparison = implication ? expression.Child(1) : expression;
		const std::string *op = ComparisonOf(comparison);
		if (!op || (implication && !ComparisonOf(expression.Child(0)))) {
			throw MarloError("marlo_solve_prescriptive: constraint " + name + " is " + expression.ToString() +
			                 "; this solver grounds comparisons (<=, >=, =, <, >, !=) of linear expressions, "
			                 "implies, all_different, sos1 and sos2");
		}
		std::vector<Term> terms;
		if (implication) {
			terms = Difference(expression.Child(0), 0);
			auto consequent = Difference(comparison, 1);
			terms.insert(terms.end(), consequent.begin(), consequent.end());
		} else {
			terms = Difference(comparison, 0);
		}
		std::vector<std::string> outer;
		auto instances = Instantiate(terms, filters, outer);
		for (auto &instance : instances) {
			std::string key = InstanceKey(keys, outer, instance.first);
			if (implication) {
				AddImplication(instance.second, *op, name, key);
			} else {
				AddComparison(*op, instance.second.linear[0], instance.second.constant[0], name, key);
			}
		}
	}

	void GroundObjective(const Record &record) {
		if (record.Kind() != RecordKind::FUNCTION_CALL || record.ChildCount() != 1 ||
		    (record.Name() != "minimize" && record.Name() != "maximize")) {
			throw MarloError("marlo_solve_prescriptive: an objective record must be [6,minimize|maximize,,"
			                 "<expression>], got " + record.ToString());
		}
		out_.program.maximize = record.Name() == "maximize";
		std::vector<std::string> outer;
		auto terms = Linearize(record.Child(0), -1);
		auto instances = Instantiate(terms, nullptr, outer);
		if (instances.empty() && !terms.empty()) {
			// Solving without it would answer a feasibility problem and report its objective as 0.
			throw MarloError("marlo_solve_prescriptive: the objective to " + record.Name() +
			                 " has no value in the current data: a sum in it has no row with a value, or a "
			                 "term outside the sums has none, and what is added to or multiplied with no value "
			                 "has none, as in a query. Give the missing data a value, or "
			                 "leave the term out of the objective.");
		}
		for (auto &instance : instances) {
			for (auto &term : instance.second.linear[0]) {
				out_.program.col_cost[term.first] += term.second;
			}
			out_.program.objective_offset += instance.second.constant[0];
		}
	}

	const GroundingEnvironment &environment_;
	std::map<std::string, const Record *> references_;
	std::vector<DecisionVariable> variables_;
	std::vector<Aggregate> aggregates_;
	std::map<std::string, TextRowSet> answered_;
	// Alias -> the columns of its concept's composite key (empty for a key of one column).
	mutable std::map<std::string, std::vector<std::string>> composite_keys_;
	const Record *constraints_ = nullptr;
	const Record *objectives_ = nullptr;
	GroundedProblem out_;
};

} // namespace

std::string EncodeCompositeKey(const std::vector<std::string> &parts) {
	std::string out;
	for (size_t i = 0; i < parts.size(); i++) {
		if (i) {
			out.push_back('_');
		}
		for (char c : parts[i]) {
			if (c == '\\') {
				out += "\\\\";
			} else if (c == '_') {
				out += "\\_";
			} else {
				out.push_back(c);
			}
		}
	}
	return out;
}

GroundedProblem GroundProblem(std::string_view problem_text, const GroundingEnvironment &environment) {
	RecordPtr problem = ParseAst(problem_text);
	return Grounder(*problem, environment).Ground();
}

} // namespace solver
} // namespace marlo
