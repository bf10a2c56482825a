// SQL for rebuilding and for one fixpoint round of a stratum. Evaluation is
// naive: every round runs each body over the current tables; a value of a
// semiring head is folded with the stored one by the semiring's addition when
// that addition is idempotent, and replaced otherwise (SUM would count a
// derivation again).
#include "marlo/datalog/program_sql.hpp"

#include "marlo/common/sql_text.hpp"

#include <map>
#include <set>

namespace marlo {
namespace datalog {

const char *const kScratchTable = "__marlo_datalog_new";

namespace {

std::string Column(size_t i) {
	return "\"__c" + std::to_string(i) + "\"";
}

struct HeadRef {
	const RulePlan *rule;
	const HeadPlan *head;
};

// Heads of the stratum grouped by storage, in the order first met.
std::vector<std::vector<HeadRef>> HeadsByStorage(const std::vector<RulePlan> &plans, const Stratum &stratum) {
	std::vector<std::vector<HeadRef>> grouped;
	std::map<std::string, size_t> position;
	for (size_t rule : stratum.rules) {
		for (const auto &head : plans[rule].heads) {
			auto inserted = position.emplace(head.target.storage, grouped.size());
			if (inserted.second) {
				grouped.emplace_back();
			}
			grouped[inserted.first->second].push_back({&plans[rule], &head});
		}
	}
	return grouped;
}

size_t IdentityCount(const WriteTarget &target) {
	return target.kind == WriteTarget::Kind::COLUMN ? 1 : target.identity_columns;
}

// The derivations of one head: its values as "__c<i>", its own aggregate applied per identity.
std::string HeadQuery(const RulePlan &rule, const HeadPlan &head) {
	size_t identity = IdentityCount(head.target);
	std::string sql = "SELECT ";
	for (size_t i = 0; i < head.values.size(); i++) {
		bool aggregated = !head.aggregate.empty() && i >= identity;
		sql += (i ? ", " : "") + (aggregated ? head.aggregate + "(" + head.values[i] + ")" : head.values[i]) + " AS " +
		       Column(i);
	}
	sql += " FROM (" + rule.body_sql + ") AS \"__body\"";
	if (!head.aggregate.empty() && identity < head.values.size()) {
		sql += " GROUP BY ";
		for (size_t i = 0; i < identity; i++) {
			sql += (i ? ", " : "") + std::to_string(i + 1);
		}
	}
	return sql;
}

// How derivations of one storage combine: the semiring's addition, else the heads' own aggregate.
struct Combine {
	std::string aggregate;
	bool keep_stored = true;
	bool epsilon = false;
};

Combine CombineOf(const std::vector<HeadRef> &heads) {
	Combine combine;
	for (const auto &ref : heads) {
		if (ref.rule->semiring) {
			combine.aggregate = ref.rule->semiring->AddAggregate();
			combine.keep_stored = ref.rule->semiring->AddIsIdempotent();
			combine.epsilon = ref.rule->semiring->name == "real";
			return combine;
		}
	}
	for (const auto &ref : heads) {
		const std::string &aggregate = ref.head->aggregate;
		if (aggregate.empty()) {
			continue;
		}
		combine.aggregate = aggregate == "count" ? "sum" : aggregate;
		combine.keep_stored = aggregate == "min" || aggregate == "max" || aggregate == "bool_or" ||
		                      aggregate == "bool_and";
		return combine;
	}
	// A plain functional value: one derivation is kept, the same one every round.
	combine.aggregate = "min";
	return combine;
}

std::string NotNull(size_t from, size_t to) {
	std::string sql;
	for (size_t i = from; i < to; i++) {
		sql += (sql.empty() ? "" : " AND ") + Column(i) + " IS NOT NULL";
	}
	return sql.empty() ? "TRUE" : sql;
}

std::string UnionOfHeads(const std::vector<HeadRef> &heads) {
	std::string sql;
	for (const auto &ref : heads) {
		sql += (sql.empty() ? "" : " UNION ALL ") + HeadQuery(*ref.rule, *ref.head);
	}
	return sql;
}

std::string StoredRows(const WriteTarget &target, size_t value_count) {
	std::string sql = "SELECT ";
	if (target.kind == WriteTarget::Kind::COLUMN) {
		sql += QuoteIdentifier(target.key_column) + " AS " + Column(0) + ", " + QuoteIdentifier(target.column) +
		       " AS " + Column(1) + " FROM " + QuoteIdentifier(target.table) + " WHERE " +
		       QuoteIdentifier(target.column) + " IS NOT NULL";
		return sql;
	}
	for (size_t i = 0; i < value_count; i++) {
		sql += (i ? ", " : "") + QuoteIdentifier(target.columns[i]) + " AS " + Column(i);
	}
	return sql + " FROM " + QuoteIdentifier(target.table);
}

void ColumnRound(const std::vector<HeadRef> &heads, std::vector<SqlStep> &steps) {
	const WriteTarget &target = heads.front().head->target;
	Combine combine = CombineOf(heads);
	std::string table = QuoteIdentifier(target.table);
	std::string column = table + "." + QuoteIdentifier(target.column);
	std::string derived = UnionOfHeads(heads);
	if (combine.keep_stored) {
		derived += " UNION ALL " + StoredRows(target, 2);
	}
	std::string changed = combine.epsilon
	                          ? "(" + column + " IS NULL OR abs(" + column + " - \"__new\"." + Column(1) + ") > 1e-06)"
	                          : column + " IS DISTINCT FROM \"__new\"." + Column(1);
	steps.push_back({"UPDATE " + table + " SET " + QuoteIdentifier(target.column) + " = \"__new\"." + Column(1) +
	                     " FROM (SELECT " + Column(0) + ", " + combine.aggregate + "(" + Column(1) + ") AS " +
	                     Column(1) + " FROM (" + derived + ") AS \"__all\" WHERE " + NotNull(0, 2) +
	                     " GROUP BY " + Column(0) + ") AS \"__new\" WHERE " + table + "." +
	                     QuoteIdentifier(target.key_column) + " = \"__new\"." + Column(0) + " AND " + changed,
	                 true});
}

std::string ColumnList(const WriteTarget &target) {
	std::string sql;
	for (const auto &column : target.columns) {
		sql += (sql.empty() ? "" : ", ") + QuoteIdentifier(column);
	}
	return sql;
}

std::string SameIdentity(const WriteTarget &target, const std::string &other) {
	std::string sql;
	for (size_t i = 0; i < target.identity_columns; i++) {
		sql += (sql.empty() ? "" : " AND ") + QuoteIdentifier(target.table) + "." +
		       QuoteIdentifier(target.columns[i]) + " IS NOT DISTINCT FROM " + other + "." + Column(i);
	}
	return sql;
}

void BridgeRound(const std::vector<HeadRef> &heads, std::vector<SqlStep> &steps) {
	const WriteTarget &target = heads.front().head->target;
	std::string table = QuoteIdentifier(target.table);
	size_t count = target.columns.size();
	if (target.identity_columns == count) {
		steps.push_back({"INSERT INTO " + table + " (" + ColumnList(target) + ") SELECT * FROM (" +
		                     UnionOfHeads(heads) + ") AS \"__new\" WHERE " + NotNull(0, count) + " EXCEPT SELECT " +
		                     ColumnList(target) + " FROM " + table,
		                 true});
		return;
	}
	Combine combine = CombineOf(heads);
	std::string derived = UnionOfHeads(heads);
	if (combine.keep_stored) {
		derived += " UNION ALL " + StoredRows(target, count);
	}
	std::string scratch = QuoteIdentifier(kScratchTable);
	std::string select = "SELECT ";
	std::string group;
	for (size_t i = 0; i + 1 < count; i++) {
		select += Column(i) + ", ";
		group += (group.empty() ? "" : ", ") + Column(i);
	}
	select += combine.aggregate + "(" + Column(count - 1) + ") AS " + Column(count - 1);
	steps.push_back({"CREATE OR REPLACE TEMP TABLE " + scratch + " AS " + select + " FROM (" + derived +
	                     ") AS \"__all\" WHERE " + NotNull(0, 2) + " AND " + Column(count - 1) +
	                     " IS NOT NULL GROUP BY " + group,
	                 false});
	std::string value = table + "." + QuoteIdentifier(target.columns.back());
	std::string changed = combine.epsilon ? "abs(" + value + " - \"__new\"." + Column(count - 1) + ") > 1e-06"
	                                      : value + " IS DISTINCT FROM \"__new\"." + Column(count - 1);
	steps.push_back({"DELETE FROM " + table + " USING " + scratch + " AS \"__new\" WHERE " +
	                     SameIdentity(target, "\"__new\"") + " AND " + changed,
	                 false});
	steps.push_back({"INSERT INTO " + table + " (" + ColumnList(target) + ") SELECT * FROM " + scratch +
	                     " AS \"__new\" WHERE NOT EXISTS (SELECT 1 FROM " + table + " WHERE " +
	                     SameIdentity(target, "\"__new\"") + ")",
	                 true});
}

void EntityRound(const std::vector<HeadRef> &heads, std::vector<SqlStep> &steps) {
	const WriteTarget &target = heads.front().head->target;
	std::string table = QuoteIdentifier(target.table);
	std::string identity;
	for (size_t i = 0; i < target.identity_columns; i++) {
		identity += (identity.empty() ? "" : ", ") + Column(i);
	}
	steps.push_back({"INSERT INTO " + table + " (" + ColumnList(target) + ") SELECT DISTINCT ON (" + identity +
	                     ") * FROM (" + UnionOfHeads(heads) + ") AS \"__new\" WHERE " +
	                     NotNull(0, target.identity_columns) + " AND NOT EXISTS (SELECT 1 FROM " + table +
	                     " WHERE " + SameIdentity(target, "\"__new\"") + ")",
	                 true});
}

// Rows of the target whose head key a magic set names: "" when a writer derives every key.
std::string MagicRestriction(const std::vector<HeadRef> &heads) {
	std::string ids;
	for (const auto &ref : heads) {
		if (ref.rule->magic_sets.empty()) {
			return std::string();
		}
		for (const auto &magic : ref.rule->magic_sets) {
			ids += std::string(ids.empty() ? "" : " UNION ") + "SELECT CAST(" + QuoteIdentifier(magic.second) +
			       " AS VARCHAR) FROM " + QuoteIdentifier(magic.first);
		}
	}
	const WriteTarget &target = heads.front().head->target;
	std::string key = target.kind == WriteTarget::Kind::COLUMN ? target.key_column : target.columns.front();
	std::string text = "CAST(" + QuoteIdentifier(key) + " AS VARCHAR)";
	if (target.source_qualified) {
		// "Concept:key": concept names hold no ":", so the key is what follows the first one.
		text = "substr(" + text + ", strpos(" + text + ", ':') + 1)";
	}
	return text + " IN (" + ids + ")";
}

} // namespace

std::vector<SqlStep> RebuildSteps(const std::vector<RulePlan> &plans, const Stratum &stratum) {
	std::vector<SqlStep> steps;
	for (const auto &heads : HeadsByStorage(plans, stratum)) {
		const WriteTarget &target = heads.front().head->target;
		// A run narrowed by magic sets derives only the keys they hold; every other row stays.
		std::string magic = target.kind == WriteTarget::Kind::ENTITY ? std::string() : MagicRestriction(heads);
		switch (target.kind) {
		case WriteTarget::Kind::COLUMN:
			steps.push_back({"UPDATE " + QuoteIdentifier(target.table) + " SET " + QuoteIdentifier(target.column) +
			                     " = NULL WHERE " + QuoteIdentifier(target.column) + " IS NOT NULL" +
			                     (magic.empty() ? "" : " AND " + magic),
			                 false});
			break;
		case WriteTarget::Kind::BRIDGE:
			steps.push_back(
			    {"DELETE FROM " + QuoteIdentifier(target.table) + (magic.empty() ? "" : " WHERE " + magic), false});
			break;
		case WriteTarget::Kind::ENTITY:
			break;
		}
	}
	return steps;
}

std::vector<SqlStep> RoundSteps(const std::vector<RulePlan> &plans, const Stratum &stratum) {
	std::vector<SqlStep> steps;
	for (const auto &heads : HeadsByStorage(plans, stratum)) {
		switch (heads.front().head->target.kind) {
		case WriteTarget::Kind::COLUMN:
			ColumnRound(heads, steps);
			break;
		case WriteTarget::Kind::BRIDGE:
			BridgeRound(heads, steps);
			break;
		case WriteTarget::Kind::ENTITY:
			EntityRound(heads, steps);
			break;
		}
	}
	return steps;
}

std::string SemiringNameOf(const std::vector<RulePlan> &plans, const Stratum &stratum) {
	for (size_t rule : stratum.rules) {
		if (plans[rule].semiring) {
			return plans[rule].semiring->name;
		}
	}
	return "none";
}

} // namespace datalog
} // namespace marlo
