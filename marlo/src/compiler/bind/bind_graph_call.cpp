// A RELATIONSHIP_CALL carrying an algorithm's OPTIONS: a graph-algorithm
// relation. It becomes a row source calling the table function
// marlo_graph_algorithm with the OPTIONS record itself, so the compiled SQL
// re-runs the algorithm on every execution over the tables as they are then.
// Argument i binds result column i: a concept variable joins on its key, an
// unbound value variable takes the column's value, anything else is compared.
// Node-set parameters restrict node columns to a variable's rows after the
// query's own filters. Where such a set (or a filtered node variable bound to a
// column) cuts the algorithm's work, BindGraphBounds later hands it to the
// computation itself.
#include "marlo/common/error.hpp"
#include "marlo/common/polled_call.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/binder.hpp"
#include "marlo/compiler/graph_source.hpp"
#include "marlo/graph_algorithms/catalogue.hpp"

#include <optional>

namespace marlo {

namespace {

namespace ga = graph_algorithms;

// The node columns a node-set parameter restricts.
std::vector<std::string> RestrictedColumns(const std::string &parameter, const ga::AlgorithmSpec &spec) {
	std::vector<std::string> wanted;
	if (parameter == "of") {
		wanted = {"node"};
	} else if (parameter == "from_") {
		wanted = {"node_u"};
	} else if (parameter == "to") {
		wanted = {"node_v"};
	} else if (parameter == "between") {
		wanted = {"node_u", "node_v"};
	}
	std::vector<std::string> columns;
	for (const ga::ColumnSpec &column : spec.columns) {
		if (column.type != ga::ColumnType::NODE) {
			continue;
		}
		if (parameter == "full" || std::find(wanted.begin(), wanted.end(), column.name) != wanted.end()) {
			columns.push_back(column.name);
		}
	}
	return columns;
}

size_t ColumnIndex(const ga::AlgorithmSpec &spec, const std::string &column) {
	size_t index = 0;
	while (index < spec.columns.size() && spec.columns[index].name != column) {
		index++;
	}
	return index;
}

} // namespace

BoundExpr QueryBinder::BindGraphCall(const Record &record, const Record &options) {
	ga::GraphCall call = ga::ReadGraphCall(options);
	const ga::AlgorithmSpec &spec = call.Spec();
	if (record.Name() != options.Name()) {
		throw MarloError("marlo: the graph-algorithm call '" + record.Name() + "' carries the options of '" +
		                 options.Name() + "'");
	}
	std::vector<std::string> arguments(1, record.Value());
	for (const auto &child : record.Children()) {
		if (child.get() == &options) {
			break;
		}
		if (child->Kind() != RecordKind::CONSTANT || !child->Name().empty()) {
			ThrowUnsupported(*child, "(as an argument of graph algorithm " + call.algorithm +
			                             "; arguments are [5,,<alias>] records)");
		}
		arguments.push_back(child->Value());
	}
	if (arguments.size() != spec.columns.size()) {
		throw MarloError("marlo: graph algorithm " + call.algorithm + " gives " + std::to_string(spec.columns.size()) +
		                 " column(s) but is called with " + std::to_string(arguments.size()) +
		                 " argument(s); pass one variable per result column");
	}
	// Resolving the graph now refuses an unknown concept or relationship at compile time, not at run time.
	GraphSourceSql(catalog_, call);
	const Concept *node = catalog_.FindConcept(call.node_concept);
	std::optional<std::string> key_type;
	if (node && environment_.column_type) {
		key_type = environment_.column_type(node->table, KeyColumnOf(*node));
	}
	std::string function = PolledRelation("marlo_graph_algorithm(" + QuoteLiteral(options.ToString()));
	RowSource source;
	source.alias = NextRelationAlias("__marlo_graph_" + call.algorithm);
	source.role = SourceRole::VARIABLE;
	source.join = JoinKind::INNER;
	if (key_type) {
		// Node columns come back as text; cast to the key's own type so that joins compare keys directly.
		std::string select;
		for (const ga::ColumnSpec &column : spec.columns) {
			std::string name = QuoteIdentifier(column.name);
			select += std::string(select.empty() ? "" : ", ") +
			          (column.type == ga::ColumnType::NODE ? "CAST(" + name + " AS " + *key_type + ") AS " + name : name);
		}
		source.relation = "(SELECT " + select + " FROM " + function + ")";
	} else {
		source.relation = function;
	}
	const std::string alias = source.alias;
	source_aliases_.insert(alias);
	out_.sources.push_back(std::move(source));
	GraphCallBounds bounds;
	bounds.graph_alias = alias;
	bounds.algorithm = call.algorithm;
	bounds.node_concept = call.node_concept;
	bounds.options = options.ToString();
	bounds.key_type = key_type;
	bounds.sets.resize(spec.columns.size());

	auto key_of = [&](const std::string &variable) {
		BoundExpr key = KeyOf(variable, record);
		if (!key_type) {
			key = Wrap("CAST(", std::move(key), " AS VARCHAR)");
		}
		return key;
	};
	for (size_t i = 0; i < arguments.size(); i++) {
		const ga::ColumnSpec &column = spec.columns[i];
		BoundExpr value = ColumnOf(alias, column.name);
		auto own = variables_.find(arguments[i]);
		Variable *variable = FindVariable(arguments[i]);
		if (!variable) {
			// No part of the query reads this argument: nothing to bind.
			continue;
		}
		if (variable->primitive) {
			if (own != variables_.end() && !variable->bound) {
				variable->value = value;
				variable->bound = true;
			} else {
				AddCondition(Equal(KeyOf(arguments[i], record), value), true);
			}
			continue;
		}
		if (!variable->concept_ptr) {
			throw MarloError("marlo: graph algorithm " + call.algorithm + " binds column " + column.name + " to '" +
			                 arguments[i] + "', a data-frame or table wrapper; pass a node variable or a value variable");
		}
		if (column.type != ga::ColumnType::NODE) {
			throw MarloError("marlo: graph algorithm " + call.algorithm + " gives a value in column " + column.name +
			                 ", but argument " + std::to_string(i + 1) + " '" + arguments[i] +
			                 "' is a concept variable; pass a value variable there");
		}
		AddCondition(Equal(key_of(arguments[i]), value), true);
		bounds.sets[i].push_back({arguments[i], nullptr});
	}
	for (const auto &parameter : call.parameters) {
		if (!ga::IsNodeSetParameter(parameter.first)) {
			continue;
		}
		const std::string &set = parameter.second;
		bool first = true;
		for (const std::string &column : RestrictedColumns(parameter.first, spec)) {
			Variable *variable = FindVariable(set);
			if (variable && variable->concept_ptr && !variable->primitive) {
				// The first column joins the variable itself, so every filter on it applies; a second column
				// cannot join the same row and tests membership in the variable's filtered rows instead.
				if (first) {
					AddCondition(Equal(key_of(set), ColumnOf(alias, column)), true);
				} else {
					node_set_checks_.push_back({alias, column, set, !key_type.has_value()});
				}
				first = false;
				bounds.sets[ColumnIndex(spec, column)].push_back({set, nullptr});
				continue;
			}
			// A bare concept arrives as its table's name: its rows are the set.
			const Concept *named = nullptr;
			for (const auto &entry : catalog_.Concepts()) {
				if (entry.second.table == set || entry.first == set) {
					named = &entry.second;
					break;
				}
			}
			if (!named) {
				throw MarloError("marlo: graph algorithm " + call.algorithm + " restricts its nodes with " +
				                 parameter.first + "=" + set +
				                 ", which names no concept variable of the query and no concept; pass a concept or "
				                 "a concept reference of the query");
			}
			std::string key = QuoteIdentifier(KeyColumnOf(*named));
			BoundExpr in_set = key_type ? ColumnOf(alias, column) : Wrap("CAST(", ColumnOf(alias, column), " AS VARCHAR)");
			in_set = Wrap("", std::move(in_set),
			              " IN (SELECT " + (key_type ? key : "CAST(" + key + " AS VARCHAR)") + " FROM " +
			                  QuoteIdentifier(named->table) + ")");
			AddCondition(in_set, false);
			bounds.sets[ColumnIndex(spec, column)].push_back({"", named});
		}
	}
	graph_calls_.push_back(std::move(bounds));
	return Truth(true);
}

void QueryBinder::BindNodeSetChecks() {
	for (const NodeSetCheck &check : node_set_checks_) {
		const RowSource *rows = nullptr;
		for (const RowSource &source : out_.sources) {
			if (source.alias == check.set_alias && source.role == SourceRole::VARIABLE) {
				rows = &source;
			}
		}
		if (!rows) {
			throw MarloError("marlo: the node set '" + check.set_alias +
			                 "' of a graph algorithm is a variable of an enclosing query; name a variable of the query "
			                 "that calls the algorithm");
		}
		// The variable's own filters, read over a second scan of its rows under the same alias: a block of its
		// own, so a rewrite of the query's reads of that variable leaves it alone.
		SelectPlan rows_plan;
		rows_plan.from.push_back({*rows, {}});
		rows_plan.from.front().source.join = JoinKind::INNER;
		for (const BoundCondition &condition : out_.conditions) {
			if (condition.expr.aliases.size() == 1 && *condition.expr.aliases.begin() == check.set_alias &&
			    !condition.expr.has_aggregate && !condition.expr.has_window) {
				rows_plan.where.push_back(condition.expr);
			}
		}
		const Variable *variable = FindVariable(check.set_alias);
		BoundExpr key = ColumnOf(check.set_alias, KeyColumnOf(*variable->concept_ptr));
		rows_plan.projections.push_back({check.text ? Wrap("CAST(", std::move(key), " AS VARCHAR)") : key, ""});
		CompiledQuery set_rows;
		set_rows.select.push_back(std::move(rows_plan));
		std::vector<BoundExpr> sides;
		sides.push_back(ColumnOf(check.graph_alias, check.column));
		sides.push_back(Subquery("", std::move(set_rows), ""));
		BoundExpr member = ListOf("", std::move(sides), " IN (", ")");
		// What the check reads of the query: the graph's column (the variable's rows are its own).
		member.aliases = {check.graph_alias};
		AddCondition(member, false);
	}
	node_set_checks_.clear();
}

} // namespace marlo
