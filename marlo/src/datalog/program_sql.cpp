// SQL for rebuilding and for the fixpoint rounds of a stratum. Recursive strata
// over plain sets, values folded idempotently, created entities and, when
// asked, one summed value run semi-naively (see SemiNaiveStratumSteps and
// SummedStratumSteps); the rest stay naive: every round runs each body over
// the current tables; a value of a
// semiring head is folded with the stored one by the semiring's addition when
// that addition is idempotent, and replaced otherwise (SUM would count a
// derivation again).
#include "marlo/datalog/program_sql.hpp"

#include "marlo/common/sql_text.hpp"
#include "marlo/common/text.hpp"

#include <algorithm>
#include <cctype>
#include <functional>

#include <map>
#include <set>

namespace marlo {
namespace datalog {

namespace {

std::string Column(size_t i) {
	return "\"__c" + std::to_string(i) + "\"";
}

std::string Numbered(const char *prefix, size_t i) {
	return QuoteIdentifier(std::string(prefix) + std::to_string(i));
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
	// A plain single value: neither a semiring nor a head aggregate folds its derivations.
	bool single_value = false;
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
	combine.single_value = true;
	return combine;
}

// "__c0", ..., "__c<count - 1>", each after `qualifier`.
std::string IdentityList(size_t count, const std::string &qualifier = std::string()) {
	std::string sql;
	for (size_t i = 0; i < count; i++) {
		sql += (i ? ", " : "") + qualifier + Column(i);
	}
	return sql;
}

std::string NotNull(size_t from, size_t to) {
	std::string sql;
	for (size_t i = from; i < to; i++) {
		sql += (sql.empty() ? "" : " AND ") + Column(i) + " IS NOT NULL";
	}
	return sql.empty() ? "TRUE" : sql;
}

// The parts joined by `separator`. DuckDB reads a chain of set operations or of ORs recursively and refuses one
// deeper than its expression depth limit (1000 by default), which a load of a thousand facts reaches: past a
// hundred parts, they are joined a hundred at a time, each group between `open` and ")".
std::string JoinInGroups(const std::vector<std::string> &parts, const std::string &separator, const std::string &open) {
	constexpr size_t group_size = 100;
	if (parts.size() <= group_size) {
		std::string sql;
		for (const auto &part : parts) {
			sql += (sql.empty() ? "" : separator) + part;
		}
		return sql;
	}
	std::vector<std::string> groups;
	for (size_t start = 0; start < parts.size(); start += group_size) {
		auto first = parts.begin() + static_cast<std::ptrdiff_t>(start);
		auto last = parts.begin() + static_cast<std::ptrdiff_t>(std::min(parts.size(), start + group_size));
		groups.push_back(open + JoinInGroups(std::vector<std::string>(first, last), separator, open) + ")");
	}
	return JoinInGroups(groups, separator, open);
}

std::string UnionAll(const std::vector<std::string> &parts) {
	return JoinInGroups(parts, " UNION ALL ", "SELECT * FROM (");
}

std::string AnyOf(const std::vector<std::string> &conditions) {
	return JoinInGroups(conditions, " OR ", "(");
}

std::string UnionOfHeads(const std::vector<HeadRef> &heads) {
	std::vector<std::string> parts;
	for (const auto &ref : heads) {
		parts.push_back(HeadQuery(*ref.rule, *ref.head));
	}
	return UnionAll(parts);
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

// Whether a real value moved from `stored` to `derived` by more than the real semiring's tolerance (or is new):
// the moves that keep the rounds going.
std::string MovedPastTolerance(const std::string &stored, const std::string &derived) {
	return "(" + stored + " IS NULL OR abs(" + stored + " - " + derived + ") > 1e-06)";
}

// The names ("Concept.member") the heads write, each once, in order.
std::string WrittenNames(const std::vector<HeadRef> &heads) {
	std::vector<std::string> names;
	for (const auto &ref : heads) {
		for (const auto &path : ref.head->writes) {
			if (std::find(names.begin(), names.end(), path) == names.end()) {
				names.push_back(path);
			}
		}
	}
	std::string text;
	for (const auto &name : names) {
		text += (text.empty() ? "" : ", ") + name;
	}
	return text.empty() ? "a single-valued member" : text;
}

// A sentence for the error of two values `low` and `high` (SQL) that are reals differing only in their last
// digits, empty otherwise. Values are compared exactly, as DuckDB compares DOUBLE values: a tolerance would keep
// one of two values that a query comparing with either would tell apart. Every type casts to text, so the test
// binds whatever the column holds.
std::string RoundingHint(const std::string &low, const std::string &high) {
	std::string low_real = "TRY_CAST(CAST(" + low + " AS VARCHAR) AS DOUBLE)";
	std::string high_real = "TRY_CAST(CAST(" + high + " AS VARCHAR) AS DOUBLE)";
	return "(CASE WHEN typeof(" + low + ") IN ('DOUBLE', 'FLOAT') AND abs(" + high_real + " - " + low_real +
	       ") <= 1e-09 * greatest(abs(" + low_real + "), abs(" + high_real + ")) THEN " +
	       QuoteLiteral(" The two differ only in their last digits, as reals reached by different arithmetic do "
	                    "(0.1 + 0.2 is not 0.3): values are compared exactly, as DuckDB compares DOUBLE values, so "
	                    "round the value each rule derives, e.g. round(x.v + e.w, 9), to make the derivations "
	                    "agree.") +
	       " ELSE '' END)";
}

// The value of a single-valued column given every derivation of one key: the one value they agree on, or an
// error naming the key and two of the values. Derivations that disagree have no answer; keeping one of them
// would be a wrong answer without a word. `identity` columns name the key: one for an entity's column, the
// ends (and index values) of a valued link, whose value is the column after them.
std::string AgreedValue(const std::vector<HeadRef> &heads, size_t identity = 1) {
	std::string low = "min(" + Column(identity) + ")";
	std::string high = "max(" + Column(identity) + ")";
	std::string names = WrittenNames(heads);
	bool link = identity > 1;
	std::string key = link ? "CAST(row(" + IdentityList(identity) + ") AS VARCHAR)" : "CAST(" + Column(0) + " AS VARCHAR)";
	std::string message =
	    QuoteLiteral("marlo: the rules and recorded facts writing " + names +
	                 (link ? " give the link " : " give the entity with key ")) +
	    " || " + key + " || " + QuoteLiteral(" two values, ") + " || CAST(" + low + " AS VARCHAR) || " +
	    QuoteLiteral(" and ") + " || CAST(" + high + " AS VARCHAR) || " +
	    QuoteLiteral(link ? ", but it holds one value per link. Make them agree (or narrow the rules' conditions), or "
	                        "index the value by one more role of the reading to hold several values."
	                      : ", but it holds one value per entity. Make them agree (or narrow the rules' "
	                        "conditions), or declare a Relationship to hold several values.") +
	    " || " + RoundingHint(low, high);
	return "CASE WHEN " + low + " IS DISTINCT FROM " + high + " THEN error(" + message + ") ELSE " + low + " END";
}

void ColumnRound(const std::vector<HeadRef> &heads, bool one_round, std::vector<SqlStep> &steps) {
	const WriteTarget &target = heads.front().head->target;
	Combine combine = CombineOf(heads);
	std::string table = QuoteIdentifier(target.table);
	std::string column = table + "." + QuoteIdentifier(target.column);
	std::string derived = UnionOfHeads(heads);
	if (combine.keep_stored) {
		derived += " UNION ALL " + StoredRows(target, 2);
	}
	// Rounds of a recursive stratum keep the smallest value they meet, so that they converge; the rules are
	// checked to agree once they have (SettledChecks).
	std::string value = combine.single_value && one_round ? AgreedValue(heads)
	                                                       : combine.aggregate + "(" + Column(1) + ")";
	std::string values = "SELECT " + Column(0) + ", " + value + " AS " + Column(1) + " FROM (" + derived +
	                     ") AS \"__all\" WHERE " + NotNull(0, 2) + " GROUP BY " + Column(0);
	std::string distinct = column + " IS DISTINCT FROM \"__new\"." + Column(1);
	if (!combine.epsilon) {
		steps.push_back({"UPDATE " + table + " SET " + QuoteIdentifier(target.column) + " = \"__new\"." +
		                     Column(1) + " FROM (" + values + ") AS \"__new\" WHERE " + table + "." +
		                     QuoteIdentifier(target.key_column) + " = \"__new\"." + Column(0) + " AND " + distinct,
		                 true});
		return;
	}
	// Every value that differs is written, but only new ones and moves past the tolerance count: a small move
	// left unwritten would never reach the values derived from it; counted, a converging sum would not stop.
	std::string scratch_name = "__marlo_datalog_value_" + ToLower(target.table) + "." + ToLower(target.column);
	std::string scratch = QuoteIdentifier(scratch_name);
	std::string key = table + "." + QuoteIdentifier(target.key_column);
	std::string big = MovedPastTolerance(column, "\"__new\"." + Column(1));
	steps.push_back({"SELECT \"__new\"." + Column(0) + ", \"__new\"." + Column(1) + ", " + big +
	                     " AS \"__big\" FROM (" + values + ") AS \"__new\" JOIN " + table + " ON " + key +
	                     " = \"__new\"." + Column(0) + " WHERE " + distinct,
	                 false, scratch_name});
	steps.push_back({"SELECT count(*) FROM " + scratch + " WHERE \"__big\"", true, std::string(), true});
	steps.push_back({"UPDATE " + table + " SET " + QuoteIdentifier(target.column) + " = \"__new\"." + Column(1) +
	                     " FROM " + scratch + " AS \"__new\" WHERE " + key + " = \"__new\"." + Column(0),
	                 false});
	// Both read the moves alone: a round that moved no value has nothing to count or write.
	steps[steps.size() - 2].only_if_rows = scratch_name;
	steps.back().only_if_rows = scratch_name;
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

// Whether a row of the heads' table has the identity of a row of one of `scratches` (the i-th holding the i-th
// head's candidates, its identity as "__c<i>"). The scratches of heads with the same identity columns are read as
// one union: one sub-query per kind of head rather than one per head, which a thousand recorded facts would make
// too many for the database to bind.
std::string InAnyScratch(const std::vector<HeadRef> &heads, const std::vector<std::string> &scratches) {
	std::vector<std::pair<std::vector<std::string>, std::vector<size_t>>> kinds;
	for (size_t i = 0; i < heads.size(); i++) {
		const WriteTarget &head_target = heads[i].head->target;
		std::vector<std::string> identity(head_target.columns.begin(),
		                                  head_target.columns.begin() +
		                                      static_cast<std::ptrdiff_t>(head_target.identity_columns));
		auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const auto &k) { return k.first == identity; });
		if (kind == kinds.end()) {
			kinds.push_back({identity, {i}});
		} else {
			kind->second.push_back(i);
		}
	}
	std::vector<std::string> conditions;
	for (const auto &kind : kinds) {
		std::vector<std::string> rows;
		for (size_t i : kind.second) {
			rows.push_back("SELECT " + IdentityList(kind.first.size()) + " FROM " + scratches[i]);
		}
		conditions.push_back("EXISTS (SELECT 1 FROM (" + UnionAll(rows) + ") AS \"__d\" WHERE " +
		                     SameIdentity(heads[kind.second.front()].head->target, "\"__d\"") + ")");
	}
	return AnyOf(conditions);
}

void BridgeRound(const std::vector<HeadRef> &heads, bool one_round, std::vector<SqlStep> &steps) {
	const WriteTarget &target = heads.front().head->target;
	std::string table = QuoteIdentifier(target.table);
	size_t count = target.columns.size();
	if (target.identity_columns == count) {
		if (target.one_target) {
			// A single-valued property kept in a bridge: the rules, recorded facts and stored links give each
			// source one target, or the evaluation fails naming the source and two of its targets, as for a
			// column (ColumnRound). Checked every round: links are only ever added.
			steps.push_back({"SELECT " + Column(0) + ", " + AgreedValue(heads) + " AS " + Column(1) + " FROM (" +
			                     UnionOfHeads(heads) + " UNION ALL " + StoredRows(target, 2) + ") AS \"__all\" WHERE " +
			                     NotNull(0, 2) + " GROUP BY " + Column(0),
			                 false, "__marlo_datalog_one_" + ToLower(target.table)});
		}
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
	std::string scratch_name = "__marlo_datalog_new_" + ToLower(target.table);
	std::string scratch = QuoteIdentifier(scratch_name);
	std::string select = "SELECT ";
	std::string group;
	for (size_t i = 0; i + 1 < count; i++) {
		select += Column(i) + ", ";
		group += (group.empty() ? "" : ", ") + Column(i);
	}
	// A plain value holds one per link, as a column holds one per entity (ColumnRound).
	select += (combine.single_value && one_round ? AgreedValue(heads, count - 1)
	                                             : combine.aggregate + "(" + Column(count - 1) + ")") +
	          " AS " + Column(count - 1);
	steps.push_back({select + " FROM (" + derived + ") AS \"__all\" WHERE " + NotNull(0, 2) + " AND " +
	                     Column(count - 1) + " IS NOT NULL GROUP BY " + group,
	                 false, scratch_name});
	std::string value = table + "." + QuoteIdentifier(target.columns.back());
	std::string distinct = value + " IS DISTINCT FROM \"__new\"." + Column(count - 1);
	std::string changed = combine.epsilon ? MovedPastTolerance(value, "\"__new\"." + Column(count - 1)) : distinct;
	steps.push_back({"DELETE FROM " + table + " USING " + scratch + " AS \"__new\" WHERE " +
	                     SameIdentity(target, "\"__new\"") + " AND " + changed,
	                 false});
	// A real value that moved by no more than the tolerance is still written, in place and uncounted: left
	// unwritten, its move would never reach the values derived from it.
	if (combine.epsilon) {
		steps.push_back({"UPDATE " + table + " SET " + QuoteIdentifier(target.columns.back()) + " = \"__new\"." +
		                     Column(count - 1) + " FROM " + scratch + " AS \"__new\" WHERE " +
		                     SameIdentity(target, "\"__new\"") + " AND " + distinct,
		                 false});
	}
	steps.push_back({"INSERT INTO " + table + " (" + ColumnList(target) + ") SELECT * FROM " + scratch +
	                     " AS \"__new\" WHERE NOT EXISTS (SELECT 1 FROM " + table + " WHERE " +
	                     SameIdentity(target, "\"__new\"") + ")",
	                 true});
}

bool AnyMagic(const std::vector<HeadRef> &heads) {
	for (const auto &ref : heads) {
		if (!ref.rule->magic_sets.empty()) {
			return true;
		}
	}
	return false;
}

std::string KeyText(const WriteTarget &target) {
	return "CAST(" + QuoteIdentifier(target.table) + "." + QuoteIdentifier(target.key_column) + " AS VARCHAR)";
}

// The error an entity creation raises when its derivations give the entity whose identity `key` (VARCHAR SQL)
// spells two values, `low` and `high`, of the single-valued field `field` ("Concept.member").
std::string TwoFieldValuesError(const std::string &field, const std::string &key, const std::string &low,
                                const std::string &high) {
	std::string concept_name = field.substr(0, field.find('.'));
	return "error(" + QuoteLiteral("marlo: the rules and recorded facts creating " + concept_name +
	                               " give the entity with key ") +
	       " || " + key + " || " + QuoteLiteral(" two values of " + field + ", ") + " || CAST(" + low +
	       " AS VARCHAR) || " + QuoteLiteral(" and ") + " || CAST(" + high + " AS VARCHAR) || " +
	       QuoteLiteral(", but it holds one value of " + field +
	                    " per entity. Make them agree (or narrow the rules' conditions), or declare a Relationship "
	                    "to hold several values.") +
	       " || " + RoundingHint(low, high) + ")";
}

// The identity held in columns `__c0` .. of the first `count`, as text for an error.
std::string IdentityText(size_t count) {
	std::string text;
	for (size_t c = 0; c < count; c++) {
		text += std::string(text.empty() ? "" : " || ', ' || ") + "CAST(" + Column(c) + " AS VARCHAR)";
	}
	return count == 1 ? text : "'(' || " + text + " || ')'";
}

// The identities one entity head derives from `derived` (its head query), one row each. Every other field holds
// the one value its derivations for that identity agree on (nothing derived is no value); derivations that
// disagree fail, since keeping either of them would be a wrong answer without a word.
std::string EntityCandidates(const HeadPlan &head, const std::string &derived) {
	const WriteTarget &head_target = head.target;
	std::string identity = IdentityList(head_target.identity_columns);
	std::string where = " FROM (" + derived + ") AS \"__new\" WHERE " + NotNull(0, head_target.identity_columns);
	if (head_target.identity_columns == head_target.columns.size()) {
		return "SELECT DISTINCT ON (" + identity + ") *" + where;
	}
	std::string select = identity;
	for (size_t c = head_target.identity_columns; c < head_target.columns.size(); c++) {
		std::string low = "min(" + Column(c) + ")";
		std::string high = "max(" + Column(c) + ")";
		select += ", CASE WHEN " + low + " IS DISTINCT FROM " + high + " THEN " +
		          TwoFieldValuesError(head.writes[c], IdentityText(head_target.identity_columns), low, high) +
		          " ELSE " + low + " END AS " + Column(c);
	}
	return "SELECT " + select + where + " GROUP BY " + identity;
}

// One field of an entity table as the entity heads of a round give it, over the heads naming the same identity
// fields (in any order).
struct GivenField {
	// The identity fields, lower-cased and sorted.
	std::vector<std::string> identity;
	// The field, lower-cased, and as "Concept.member".
	std::string column;
	std::string name;
	// The heads' candidates of it: the identity as `__c0` .., the value as `__v`.
	std::string rows;
	size_t givers = 0;
};

// The fields the entity heads of one table give, the heads' candidates being in `scratches`.
std::vector<GivenField> GivenFields(const std::vector<HeadRef> &heads, const std::vector<std::string> &scratches) {
	std::map<std::pair<std::vector<std::string>, std::string>, GivenField> fields;
	auto position = [](const WriteTarget &target, const std::string &name) {
		size_t c = 0;
		while (ToLower(target.columns[c]) != name) {
			c++;
		}
		return c;
	};
	for (size_t i = 0; i < heads.size(); i++) {
		const WriteTarget &target = heads[i].head->target;
		std::vector<std::string> identity;
		for (size_t c = 0; c < target.identity_columns; c++) {
			identity.push_back(ToLower(target.columns[c]));
		}
		std::sort(identity.begin(), identity.end());
		std::string select;
		for (size_t c = 0; c < identity.size(); c++) {
			select += Column(position(target, identity[c])) + " AS " + Column(c) + ", ";
		}
		for (size_t c = target.identity_columns; c < target.columns.size(); c++) {
			GivenField &field = fields[{identity, ToLower(target.columns[c])}];
			if (field.givers++ == 0) {
				field.identity = identity;
				field.column = ToLower(target.columns[c]);
				field.name = heads[i].head->writes[c];
			}
			field.rows += std::string(field.rows.empty() ? "" : " UNION ALL ") + "SELECT " + select + Column(c) +
			              " AS \"__v\" FROM " + scratches[i];
		}
	}
	std::vector<GivenField> given;
	for (auto &field : fields) {
		given.push_back(std::move(field.second));
	}
	return given;
}

// Fails when two entity heads give one identity two values of a field: each head's candidates agree with
// themselves already (EntityCandidates).
void CheckHeadsAgree(const std::vector<GivenField> &given, std::vector<SqlStep> &steps) {
	for (const auto &field : given) {
		if (field.givers < 2) {
			continue;
		}
		std::string group = IdentityList(field.identity.size());
		steps.push_back({"SELECT " + TwoFieldValuesError(field.name, IdentityText(field.identity.size()),
		                                                 "\"__low\"", "\"__high\"") +
		                     " FROM (SELECT " + group + ", min(\"__v\") AS \"__low\", max(\"__v\") AS \"__high\" FROM (" +
		                     field.rows + ") AS \"__given\" GROUP BY " + group +
		                     " HAVING min(\"__v\") IS DISTINCT FROM max(\"__v\") LIMIT 1) AS \"__clash\"",
		                 false});
	}
}

// Keys of the entity table no longer in it (taken back, or deleted by the user) leave its derived record.
SqlStep ForgetEntityKeys(const WriteTarget &target) {
	return {"DELETE FROM " + QuoteIdentifier(target.derived_record) + " WHERE \"k\" NOT IN (SELECT " +
	            KeyText(target) + " FROM " + QuoteIdentifier(target.table) + " WHERE " +
	            QuoteIdentifier(target.key_column) + " IS NOT NULL)",
	        false};
}

// Inserts the candidates in `scratch` whose identity the table lacks, leaving `scratch` with just those, and
// records their keys.
void InsertEntities(const WriteTarget &target, const WriteTarget &head_target, const std::string &scratch,
                    std::vector<SqlStep> &steps) {
	std::string table = QuoteIdentifier(target.table);
	steps.push_back({"DELETE FROM " + scratch + " WHERE EXISTS (SELECT 1 FROM " + table + " WHERE " +
	                     SameIdentity(head_target, scratch) + ")",
	                 false});
	if (target.draws_key) {
		steps.push_back({"INSERT INTO " + table + " (" + ColumnList(head_target) + ", " +
		                     QuoteIdentifier(target.key_column) + ") SELECT *, CAST(uuid() AS VARCHAR) FROM " + scratch,
		                 true});
	} else {
		steps.push_back(
		    {"INSERT INTO " + table + " (" + ColumnList(head_target) + ") SELECT * FROM " + scratch, true});
	}
	steps.push_back({"INSERT INTO " + QuoteIdentifier(target.derived_record) + " SELECT " + KeyText(target) +
	                     " FROM " + table + " JOIN " + scratch + " ON " + SameIdentity(head_target, scratch) +
	                     " WHERE " + table + "." + QuoteIdentifier(target.key_column) + " IS NOT NULL",
	                 false});
}

// Entities are rows the user may have loaded as well: a round inserts only identities the table lacks and
// records the keys of what it inserted. A non-recursive stratum takes back, before inserting, the recorded
// entities that no head derives any more; a recursive one has already taken back all of them (rebuild).
// A run narrowed by magic sets derives part of the heads only, so it takes back nothing. The fields of the
// recorded entities then hold what the heads give them now: the entity a head without a field inserted gets the
// value another head gives, and one derived before follows its data. (The rounds of a recursive stratum on the
// semi-naive road insert each identity in the round that first derives it, and fill its fields as later rounds
// derive them: see EntityWrite.)
void EntityRound(const std::vector<HeadRef> &heads, const Stratum &stratum, std::vector<SqlStep> &steps) {
	const WriteTarget &target = heads.front().head->target;
	std::string table = QuoteIdentifier(target.table);
	std::string record = QuoteIdentifier(target.derived_record);
	std::string prefix = "__marlo_datalog_entity_" + ToLower(target.table) + "_";
	std::vector<std::string> scratches;
	for (size_t i = 0; i < heads.size(); i++) {
		std::string scratch_name = prefix + std::to_string(i);
		scratches.push_back(QuoteIdentifier(scratch_name));
		steps.push_back({EntityCandidates(*heads[i].head, HeadQuery(*heads[i].rule, *heads[i].head)), false,
		                 scratch_name});
	}
	std::vector<GivenField> given = GivenFields(heads, scratches);
	CheckHeadsAgree(given, steps);
	// Inserting trims the candidates to the identities inserted: the values given are kept aside before.
	for (size_t f = 0; f < given.size(); f++) {
		std::string group = IdentityList(given[f].identity.size());
		steps.push_back({"SELECT " + group + ", max(\"__v\") AS \"__v\" FROM (" + given[f].rows +
		                     ") AS \"__given\" GROUP BY " + group,
		                 false, prefix + "given_" + std::to_string(f)});
	}
	if (!stratum.recursive && !AnyMagic(heads)) {
		steps.push_back({"DELETE FROM " + table + " WHERE " + KeyText(target) + " IN (SELECT \"k\" FROM " + record +
		                     ") AND NOT (" + InAnyScratch(heads, scratches) + ")",
		                 true});
	}
	steps.push_back(ForgetEntityKeys(target));
	for (size_t i = 0; i < heads.size(); i++) {
		InsertEntities(target, heads[i].head->target, scratches[i], steps);
	}
	for (size_t f = 0; f < given.size(); f++) {
		std::string scratch = QuoteIdentifier(prefix + "given_" + std::to_string(f));
		std::string column = table + "." + QuoteIdentifier(given[f].column);
		std::string same;
		for (size_t c = 0; c < given[f].identity.size(); c++) {
			same += table + "." + QuoteIdentifier(given[f].identity[c]) + " IS NOT DISTINCT FROM \"__g\"." +
			        Column(c) + " AND ";
		}
		steps.push_back({"UPDATE " + table + " SET " + QuoteIdentifier(given[f].column) + " = \"__g\".\"__v\" FROM " +
		                     scratch + " AS \"__g\" WHERE " + same + KeyText(target) + " IN (SELECT \"k\" FROM " +
		                     record + ") AND " + column + " IS DISTINCT FROM \"__g\".\"__v\"",
		                 true});
	}
}

// Rows of the target whose head key a magic set names: "" when a writer derives every key.
std::string MagicRestriction(const std::vector<HeadRef> &heads) {
	std::vector<std::string> sets;
	for (const auto &ref : heads) {
		if (ref.rule->magic_sets.empty()) {
			return std::string();
		}
		for (const auto &magic : ref.rule->magic_sets) {
			sets.push_back("SELECT CAST(" + QuoteIdentifier(magic.second) + " AS VARCHAR) FROM " +
			               QuoteIdentifier(magic.first));
		}
	}
	std::string ids = JoinInGroups(sets, " UNION ", "SELECT * FROM (");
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

std::string HeldRows(const RulePlan &rule, const HeadPlan &head) {
	const WriteTarget &target = head.target;
	std::string table = QuoteIdentifier(target.table);
	std::string derived = " JOIN (" + HeadQuery(rule, head) + ") AS \"__h\" ON ";
	if (target.kind == WriteTarget::Kind::COLUMN) {
		std::string key = table + "." + QuoteIdentifier(target.key_column);
		std::string column = table + "." + QuoteIdentifier(target.column);
		return "SELECT DISTINCT " + key + ", " + column + " FROM " + table + derived + key + " = \"__h\"." +
		       Column(0) + " AND " + column + " = \"__h\"." + Column(1);
	}
	if (target.kind == WriteTarget::Kind::BRIDGE) {
		std::string same;
		for (size_t i = 0; i < target.columns.size(); i++) {
			same += (i ? " AND " : "") + table + "." + QuoteIdentifier(target.columns[i]) + " = \"__h\"." + Column(i);
		}
		return "SELECT DISTINCT " + ColumnList(target) + " FROM " + table + derived + same;
	}
	return "SELECT DISTINCT " + KeyText(target) + " AS \"k\" FROM " + table + derived + SameIdentity(target, "\"__h\"") +
	       " AND " + NotNull(0, target.identity_columns) + " AND " + table + "." + QuoteIdentifier(target.key_column) +
	       " IS NOT NULL";
}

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
		case WriteTarget::Kind::ENTITY: {
			std::string record = QuoteIdentifier(target.derived_record);
			steps.push_back({"CREATE TABLE IF NOT EXISTS " + record + " (\"k\" VARCHAR)", false});
			// A recursive stratum may read its own entities: it starts from the rows loaded otherwise.
			if (stratum.recursive && !AnyMagic(heads)) {
				steps.push_back({"DELETE FROM " + QuoteIdentifier(target.table) + " WHERE " + KeyText(target) +
				                     " IN (SELECT \"k\" FROM " + record + ")",
				                 false});
				steps.push_back({"DELETE FROM " + record, false});
			}
			break;
		}
		}
	}
	return steps;
}

std::vector<SqlStep> SettledChecks(const std::vector<RulePlan> &plans, const Stratum &stratum) {
	std::vector<SqlStep> steps;
	if (!stratum.recursive) {
		return steps;
	}
	for (const auto &heads : HeadsByStorage(plans, stratum)) {
		const WriteTarget &target = heads.front().head->target;
		bool valued_link = target.kind == WriteTarget::Kind::BRIDGE && target.identity_columns < target.columns.size();
		if ((target.kind != WriteTarget::Kind::COLUMN && !valued_link) || !CombineOf(heads).single_value) {
			continue;
		}
		// The value kept counts as one more derivation: one that no rule gives any more is a second value too.
		size_t identity = valued_link ? target.columns.size() - 1 : 1;
		std::string all = UnionOfHeads(heads) + " UNION ALL " + StoredRows(target, identity + 1);
		steps.push_back({"SELECT " + AgreedValue(heads, identity) + " FROM (" + all + ") AS \"__all\" WHERE " +
		                     NotNull(0, identity + 1) + " GROUP BY " + IdentityList(identity) + " HAVING min(" +
		                     Column(identity) + ") IS DISTINCT FROM max(" + Column(identity) + ") LIMIT 1",
		                 false});
	}
	return steps;
}

std::string RebuildScope(const std::vector<RulePlan> &plans, const Stratum &stratum, const std::string &storage) {
	for (const auto &heads : HeadsByStorage(plans, stratum)) {
		if (heads.front().head->target.storage == storage) {
			return MagicRestriction(heads);
		}
	}
	return std::string();
}

std::vector<SqlStep> RoundSteps(const std::vector<RulePlan> &plans, const Stratum &stratum) {
	std::vector<SqlStep> steps;
	for (const auto &heads : HeadsByStorage(plans, stratum)) {
		switch (heads.front().head->target.kind) {
		case WriteTarget::Kind::COLUMN:
			ColumnRound(heads, !stratum.recursive, steps);
			break;
		case WriteTarget::Kind::BRIDGE:
			BridgeRound(heads, !stratum.recursive, steps);
			break;
		case WriteTarget::Kind::ENTITY:
			EntityRound(heads, stratum, steps);
			break;
		}
	}
	return steps;
}

// ---- semi-naive rounds -------------------------------------------------------------------------

namespace {

struct Token {
	enum class Kind { WORD, QUOTED, STRING, PUNCT, OTHER } kind;
	// WORD and QUOTED: the identifier, lower-cased (DuckDB matches identifiers without regard to case).
	std::string name;
	// The identifier as written, unquoted.
	std::string raw;
	size_t begin;
	size_t end;
	int depth;
};

std::vector<Token> Tokenize(const std::string &sql) {
	std::vector<Token> tokens;
	int depth = 0;
	size_t i = 0;
	while (i < sql.size()) {
		char c = sql[i];
		if (std::isspace(static_cast<unsigned char>(c))) {
			i++;
			continue;
		}
		size_t begin = i;
		if (c == '"' || c == '\'') {
			std::string raw;
			i++;
			while (i < sql.size()) {
				if (sql[i] == c) {
					if (i + 1 < sql.size() && sql[i + 1] == c) {
						raw.push_back(c);
						i += 2;
						continue;
					}
					i++;
					break;
				}
				raw.push_back(sql[i++]);
			}
			tokens.push_back({c == '"' ? Token::Kind::QUOTED : Token::Kind::STRING, ToLower(raw), raw, begin, i, depth});
			continue;
		}
		if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
			while (i < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_' ||
			                          sql[i] == '$')) {
				i++;
			}
			std::string raw = sql.substr(begin, i - begin);
			tokens.push_back({Token::Kind::WORD, ToLower(raw), raw, begin, i, depth});
			continue;
		}
		if (c == '(') {
			tokens.push_back({Token::Kind::PUNCT, "(", "(", begin, ++i, depth});
			depth++;
			continue;
		}
		if (c == ')') {
			depth--;
			tokens.push_back({Token::Kind::PUNCT, ")", ")", begin, ++i, depth});
			continue;
		}
		if (c == '.' || c == ',') {
			tokens.push_back({Token::Kind::PUNCT, std::string(1, c), std::string(1, c), begin, ++i, depth});
			continue;
		}
		tokens.push_back({Token::Kind::OTHER, std::string(1, c), std::string(1, c), begin, ++i, depth});
	}
	return tokens;
}

bool IsWord(const std::vector<Token> &tokens, size_t i, const char *word) {
	return i < tokens.size() && tokens[i].kind == Token::Kind::WORD && tokens[i].name == word;
}

bool IsPunct(const std::vector<Token> &tokens, size_t i, const char *punct) {
	return i < tokens.size() && tokens[i].kind == Token::Kind::PUNCT && tokens[i].name == punct;
}

// One reference of a body to a table the stratum writes, replaceable by the table's delta.
struct TableReference {
	size_t begin;
	size_t end;
	std::string table;
	std::string raw;
	bool aliased;
};

// The references of `sql` to `tables` (lower-cased names), or nullopt when one of them is read in a
// way a delta cannot stand in for: only rows joined at the top level of a plain SELECT grow the
// derivations monotonically, so anything else keeps the naive rounds.
std::optional<std::vector<TableReference>> WrittenTableReferences(const std::string &sql,
                                                                  const std::set<std::string> &tables) {
	static const std::set<std::string> blocking = {"group",  "having",    "limit", "offset", "over",
	                                               "window", "qualify",   "with",  "union",  "except",
	                                               "intersect", "right",  "full",  "recursive"};
	static const std::set<std::string> outer = {"left", "right", "full", "outer", "anti", "semi",
	                                            "asof", "positional", "natural", "lateral"};
	std::vector<Token> tokens = Tokenize(sql);
	std::vector<TableReference> references;
	bool top_level_blocked = false;
	for (size_t i = 0; i < tokens.size(); i++) {
		const Token &token = tokens[i];
		if (token.depth == 0 && token.kind == Token::Kind::WORD &&
		    (blocking.count(token.name) || (token.name == "on" && IsWord(tokens, i - 1, "distinct")))) {
			top_level_blocked = true;
		}
		if ((token.kind != Token::Kind::WORD && token.kind != Token::Kind::QUOTED) || !tables.count(token.name)) {
			continue;
		}
		if (IsPunct(tokens, i + 1, ".")) {
			continue; // a qualifier: the alias of some reference, not a reference
		}
		if (i > 0 && IsPunct(tokens, i - 1, ".")) {
			// A member name, unless it is the table part of schema.table.
			if (i >= 3 && (IsWord(tokens, i - 3, "from") || IsWord(tokens, i - 3, "join"))) {
				return std::nullopt;
			}
			continue;
		}
		bool after_from = i > 0 && IsWord(tokens, i - 1, "from");
		bool after_join = i > 0 && IsWord(tokens, i - 1, "join");
		if (!after_from && !after_join) {
			return std::nullopt;
		}
		if (token.depth != 0 || (after_join && i >= 2 && tokens[i - 2].kind == Token::Kind::WORD &&
		                         outer.count(tokens[i - 2].name))) {
			return std::nullopt;
		}
		references.push_back({token.begin, token.end, token.name, token.raw, IsWord(tokens, i + 1, "as")});
	}
	if (top_level_blocked && !references.empty()) {
		return std::nullopt;
	}
	return references;
}

// The stratum's storage, one written table at a time.
struct WrittenTable {
	std::string table;
	std::string delta;
	bool bridge = false;
	// Created entities: the only storage of their table.
	bool entity = false;
	// Indexes into the storage groups that write this table.
	std::vector<size_t> storages;
};

std::string HeadQueryOver(const std::string &body_sql, const HeadPlan &head) {
	RulePlan rule;
	rule.body_sql = body_sql;
	return HeadQuery(rule, head);
}

// ---- semi-naive rounds of valued bridges and of created entities ----
//
// A valued bridge whose derivations fold idempotently (min, max, or, and) keeps, per identity, the fold of every
// value ever derived for it: a derivation found again changes nothing, so a round need only derive from the rows
// the last one wrote (new identities and changed values), and it writes the identities whose folded value is new
// or changed, which are the next round's delta. A created entity is inserted once, the first round some head
// derives its identity; a later round's derivation of it through the rows the round before wrote may still bring
// a field value: an empty field takes it, and the entity joins that round's delta; a value other than the one
// held fails (the derivation of the one held still holds, so the rules give the entity two values).

// The scalar form of a fold over two values, both given: "" when the fold is not one of the idempotent ones.
std::string PairwiseFold(const std::string &aggregate) {
	if (aggregate == "min" || aggregate == "bool_and") {
		return "least";
	}
	if (aggregate == "max" || aggregate == "bool_or") {
		return "greatest";
	}
	return std::string();
}

bool FoldsValuedBridge(const std::vector<HeadRef> &heads) {
	Combine combine = CombineOf(heads);
	return combine.keep_stored && !combine.epsilon && !PairwiseFold(combine.aggregate).empty();
}

// The identities of a valued bridge whose value `derived` improves, with the value folded with the stored one.
// Like the naive rounds, it drops derivations with a NULL in their first two columns or in their value, and a
// stored NULL value counts as none.
std::string ValuedBridgeChanges(const std::vector<HeadRef> &heads, const std::string &derived) {
	const WriteTarget &target = heads.front().head->target;
	Combine combine = CombineOf(heads);
	size_t count = target.columns.size();
	std::string value = Column(count - 1);
	std::string identity;
	std::string joined;
	for (size_t i = 0; i + 1 < count; i++) {
		identity += (i ? ", " : "") + Column(i);
		// The first two are never NULL here, so an equality lets the join hash them.
		joined += std::string(i ? " AND " : "") + "\"__t\"." + QuoteIdentifier(target.columns[i]) +
		          (i < 2 ? " = " : " IS NOT DISTINCT FROM ") + "\"__n\"." + Column(i);
	}
	std::string stored = "\"__t\"." + QuoteIdentifier(target.columns.back());
	std::string folded = "CASE WHEN " + stored + " IS NULL THEN \"__n\"." + value + " ELSE " +
	                     PairwiseFold(combine.aggregate) + "(" + stored + ", \"__n\"." + value + ") END";
	std::string selected;
	for (size_t i = 0; i + 1 < count; i++) {
		selected += "\"__n\"." + Column(i) + ", ";
	}
	return "SELECT " + selected + folded + " AS " + value + " FROM (SELECT " + identity + ", " + combine.aggregate +
	       "(" + value + ") AS " + value + " FROM (" + derived + ") AS \"__all\" WHERE " + NotNull(0, 2) + " AND " +
	       value + " IS NOT NULL GROUP BY " + identity + ") AS \"__n\" LEFT JOIN " + QuoteIdentifier(target.table) +
	       " AS \"__t\" ON " + joined + " WHERE " + stored + " IS DISTINCT FROM " + folded;
}

// Writes a round's changes of a valued bridge: changed identities take their folded value in place (a join
// table's key then needs no upkeep, where deleting and inserting the rows would), new ones come in.
void WriteValuedBridge(const WriteTarget &target, const std::string &scratch, std::vector<SqlStep> &steps) {
	std::string table = QuoteIdentifier(target.table);
	std::string value = QuoteIdentifier(target.columns.back());
	steps.push_back({"UPDATE " + table + " SET " + value + " = \"__new\"." + Column(target.columns.size() - 1) +
	                     " FROM " + scratch + " AS \"__new\" WHERE " + SameIdentity(target, "\"__new\""),
	                 true});
	steps.push_back({"INSERT INTO " + table + " (" + ColumnList(target) + ") SELECT * FROM " + scratch +
	                     " AS \"__new\" WHERE NOT EXISTS (SELECT 1 FROM " + table + " WHERE " +
	                     SameIdentity(target, "\"__new\"") + ")",
	                 true});
}

// The scratch table of the candidates of head `head` of storage `storage`.
std::string EntityScratch(size_t storage, size_t head) {
	return "__marlo_datalog_new_" + std::to_string(storage) + "_" + std::to_string(head);
}

// Each entity head's candidates of a round, from `bodies` (the full bodies the first round, those reading the
// deltas afterwards; a head with none has no candidates).
void EntityDerive(const std::vector<HeadRef> &heads, size_t storage,
                  const std::function<std::vector<std::string>(const RulePlan &)> &bodies,
                  std::vector<SqlStep> &steps) {
	std::vector<std::string> scratches;
	for (size_t i = 0; i < heads.size(); i++) {
		std::vector<std::string> parts;
		for (const auto &body : bodies(*heads[i].rule)) {
			parts.push_back(HeadQueryOver(body, *heads[i].head));
		}
		std::string derived = UnionAll(parts);
		std::string scratch = EntityScratch(storage, i);
		scratches.push_back(QuoteIdentifier(scratch));
		if (derived.empty()) {
			steps.push_back({"DELETE FROM " + QuoteIdentifier(scratch), false});
		} else {
			steps.push_back({EntityCandidates(*heads[i].head, derived), false, scratch});
		}
	}
	CheckHeadsAgree(GivenFields(heads, scratches), steps);
}

// The scratch table of the values of field `field` of storage `storage` that a round fills in.
std::string FilledScratch(size_t storage, size_t field) {
	return "__marlo_datalog_filled_" + std::to_string(storage) + "_" + std::to_string(field);
}

// The fields the entity heads of storage `storage` give, from their candidates of a round.
std::vector<GivenField> RoundFields(const std::vector<HeadRef> &heads, size_t storage) {
	std::vector<std::string> scratches;
	for (size_t i = 0; i < heads.size(); i++) {
		scratches.push_back(QuoteIdentifier(EntityScratch(storage, i)));
	}
	return GivenFields(heads, scratches);
}

// The rows of the table whose identity fields (`field.identity`) are those of `alias`'s "__c0" ...
std::string SameFieldIdentity(const std::string &table, const GivenField &field, const std::string &alias) {
	std::string same;
	for (size_t c = 0; c < field.identity.size(); c++) {
		same += (same.empty() ? "" : " AND ") + table + "." + QuoteIdentifier(field.identity[c]) +
		        " IS NOT DISTINCT FROM " + alias + "." + Column(c);
	}
	return same;
}

// Inserts a round's candidates, and gives the entities created in this round or before the field values the
// round's candidates bring. The record loses the keys the table no longer holds once, before the first inserts:
// nothing deletes entities during the rounds. Derivations only grow from round to round, so a value is given
// for an entity once: a field still empty is filled (by a later round, or by another head than the one that
// created the entity), and a value other than the one the entity holds is a second value, which fails.
void EntityWrite(const std::vector<HeadRef> &heads, size_t storage, bool first, std::vector<SqlStep> &steps) {
	const WriteTarget &target = heads.front().head->target;
	std::string table = QuoteIdentifier(target.table);
	std::vector<GivenField> given = RoundFields(heads, storage);
	// The values for entities of the table made before (inserting trims the candidates to the identities it
	// inserts); with several heads, those for identities still to be inserted too, which a head without the field
	// may insert first.
	for (size_t f = 0; f < given.size(); f++) {
		std::string ids = IdentityList(given[f].identity.size());
		std::string column = table + "." + QuoteIdentifier(given[f].column);
		std::string value = "\"__g\".\"__v\"";
		std::string clash = TwoFieldValuesError(given[f].name, IdentityText(given[f].identity.size()),
		                                        "least(" + column + ", " + value + ")",
		                                        "greatest(" + column + ", " + value + ")");
		std::string sql = "WITH \"__g\" AS (SELECT " + ids + ", max(\"__v\") AS \"__v\" FROM (" + given[f].rows +
		                  ") AS \"__given\" WHERE \"__v\" IS NOT NULL GROUP BY " + ids + ") SELECT " +
		                  IdentityList(given[f].identity.size(), "\"__g\".") + ", CASE WHEN " + column +
		                  " IS NULL THEN " + value + " ELSE " + clash + " END AS \"__v\" FROM \"__g\" JOIN " + table +
		                  " ON " + SameFieldIdentity(table, given[f], "\"__g\"") + " WHERE " + KeyText(target) +
		                  " IN (SELECT \"k\" FROM " + QuoteIdentifier(target.derived_record) + ") AND " + column +
		                  " IS DISTINCT FROM " + value;
		if (heads.size() > 1) {
			sql += " UNION ALL SELECT * FROM \"__g\" WHERE NOT EXISTS (SELECT 1 FROM " + table + " WHERE " +
			       SameFieldIdentity(table, given[f], "\"__g\"") + ")";
		}
		steps.push_back({sql, false, FilledScratch(storage, f)});
	}
	if (first) {
		steps.push_back(ForgetEntityKeys(target));
	}
	for (size_t i = 0; i < heads.size(); i++) {
		InsertEntities(target, heads[i].head->target, QuoteIdentifier(EntityScratch(storage, i)), steps);
	}
	for (size_t f = 0; f < given.size(); f++) {
		// Most rounds fill nothing: the step is then skipped.
		steps.push_back({"UPDATE " + table + " SET " + QuoteIdentifier(given[f].column) + " = \"__f\".\"__v\" FROM " +
		                     QuoteIdentifier(FilledScratch(storage, f)) + " AS \"__f\" WHERE " +
		                     SameFieldIdentity(table, given[f], "\"__f\"") + " AND " + table + "." +
		                     QuoteIdentifier(given[f].column) + " IS DISTINCT FROM \"__f\".\"__v\"",
		                 true, std::string(), false, FilledScratch(storage, f)});
	}
}

// Writes the entities a round inserted, then those it filled a field of, as the table holds them, into `delta`.
void EntityDelta(const std::vector<HeadRef> &heads, size_t storage, const std::string &delta,
                 std::vector<SqlStep> &steps) {
	const WriteTarget &target = heads.front().head->target;
	std::string table = QuoteIdentifier(target.table);
	std::vector<std::string> scratches;
	for (size_t i = 0; i < heads.size(); i++) {
		scratches.push_back(QuoteIdentifier(EntityScratch(storage, i)));
	}
	std::string inserted = InAnyScratch(heads, scratches);
	steps.push_back({"INSERT INTO " + delta + " SELECT * FROM " + table + " WHERE " + inserted, false});
	std::vector<GivenField> given = RoundFields(heads, storage);
	for (size_t f = 0; f < given.size(); f++) {
		steps.push_back({"INSERT INTO " + delta + " SELECT * FROM " + table + " WHERE EXISTS (SELECT 1 FROM " +
		                     QuoteIdentifier(FilledScratch(storage, f)) + " AS \"__f\" WHERE " +
		                     SameFieldIdentity(table, given[f], "\"__f\"") + ") AND NOT (" + inserted + ")",
		                 false, std::string(), false, FilledScratch(storage, f)});
	}
}

// A recursive rule's derivations from `pairs` joined with its step alone (LinearForm), the step being the query
// `step` names: R(a, c) <- R(a, b), step(b, c) or R(c, b) <- step(c, a), R(a, b). The body also tests that the
// passing end is a member of its variable's concept; that test is left out only where every row of the pairs
// holds such a member anyway (`members`, DerivedMemberColumns). Empty when the rule does not read so.
std::string StepJoin(const RulePlan &rule, const HeadPlan &head, const WriteTarget &target,
                     const std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> &members,
                     const std::string &pairs, const std::string &step) {
	if (rule.linear_forms.size() != 1 || head.target.columns != target.columns || target.columns.size() != 2 ||
	    !head.aggregate.empty()) {
		return std::string();
	}
	const LinearForm &form = rule.linear_forms[0];
	bool extends_target = form.kind == LinearForm::Kind::EXTEND_TARGET;
	if ((!extends_target && form.kind != LinearForm::Kind::EXTEND_SOURCE) || !form.reads_head_relationship ||
	    form.pass_members.first.empty()) {
		return std::string();
	}
	std::string source = "\"__p\"." + QuoteIdentifier(target.columns[0]);
	std::string destination = "\"__p\"." + QuoteIdentifier(target.columns[1]);
	auto passing = members.find({ToLower(target.table), ToLower(target.columns[extends_target ? 0 : 1])});
	if (passing == members.end() || passing->second != std::make_pair(ToLower(form.pass_members.first),
	                                                                   ToLower(form.pass_members.second))) {
		return std::string();
	}
	std::string sql = extends_target ? "SELECT " + source + " AS " + Column(0) + ", \"__s\".\"__s1\" AS " + Column(1)
	                                 : "SELECT \"__s\".\"__s0\" AS " + Column(0) + ", " + destination + " AS " + Column(1);
	return sql + " FROM " + pairs + " AS \"__p\" JOIN " + step + " AS \"__s\" ON " +
	       (extends_target ? "\"__s\".\"__s0\" = " + destination : "\"__s\".\"__s1\" = " + source);
}

// ---- semi-naive rounds of summed heads ----
//
// A summed or counted head cannot fold a derivation found again (it would count it twice), so its rounds keep,
// per identity, the running total of its derivations over the tables as they stand and how many of them give a
// value. When a body reads what the stratum writes through one reference only, its derivations are the union,
// row by row, of what each row of that reference derives: a round moves the total by what the rows written in
// the last round derive now, less what the same rows derived as they were before. That is what summing every
// derivation again gives, so the values written, and the rounds, are those of the naive rounds: a value is
// written where some derivation gives one and where it differs from the stored one (by more than the real
// semiring's tolerance), and a round that writes nothing ends the fixpoint.

// How one head's derivations over a body add up: its values as "__c<i>" ("__v" for the value), per identity.
struct SummedHead {
	const HeadPlan *head;
	// A counted head counts the values it is given; any other adds them up.
	bool counted;
	// The body over the full tables, and, when it reads the written table, over the rows written in the last
	// round as they now stand and as they were.
	std::string body;
	std::string now;
	std::string before;
};

// The alias a reference's columns are named by, or nullopt when the reference is written in a way not told
// apart here (an alias without AS).
std::optional<std::string> ReferenceAlias(const std::vector<Token> &tokens, const TableReference &reference) {
	static const std::set<std::string> after_table = {"join", "inner", "cross",  "left",  "right", "full",
	                                                  "where", "on",   "using",  "natural", "group", "order",
	                                                  "limit", "anti", "semi",   "asof",  "positional", "lateral"};
	size_t i = 0;
	while (i < tokens.size() && tokens[i].begin != reference.begin) {
		i++;
	}
	if (IsWord(tokens, i + 1, "as")) {
		return i + 2 < tokens.size() ? std::optional<std::string>(tokens[i + 2].name) : std::nullopt;
	}
	if (i + 1 < tokens.size() &&
	    (tokens[i + 1].kind == Token::Kind::QUOTED ||
	     (tokens[i + 1].kind == Token::Kind::WORD && !after_table.count(tokens[i + 1].name)))) {
		return std::nullopt;
	}
	return reference.table;
}

// Whether `alias` reads one of `columns` (lower case), or nullopt when some column of them is named bare.
std::optional<bool> ReadsColumns(const std::vector<Token> &tokens, const std::string &alias,
                                 const std::set<std::string> &columns) {
	bool reads = false;
	for (size_t i = 0; i < tokens.size(); i++) {
		const Token &token = tokens[i];
		bool star = token.kind == Token::Kind::OTHER && token.name == "*";
		bool name = (token.kind == Token::Kind::WORD || token.kind == Token::Kind::QUOTED) && columns.count(token.name);
		if (!star && !name) {
			continue;
		}
		bool qualified = i >= 2 && IsPunct(tokens, i - 1, ".");
		if (qualified) {
			reads = reads || tokens[i - 2].name == alias;
		} else if (name) {
			return std::nullopt;
		}
	}
	return reads;
}

// Whether the body's top level aggregates or removes repeated rows: its rows are then no union of what each row
// of a table it joins derives.
bool FoldsItsRows(const std::vector<Token> &tokens) {
	static const std::set<std::string> aggregates = {
	    "sum",       "count",   "min",       "max",       "avg",        "mean",      "list",      "array_agg",
	    "string_agg", "listagg", "group_concat", "bool_or", "bool_and", "any_value", "first",     "last",
	    "arg_min",   "arg_max", "min_by",    "max_by",    "product",    "median",    "mode",      "quantile",
	    "quantile_cont", "quantile_disc", "histogram", "bit_or", "bit_and", "bit_xor", "fsum", "favg",
	    "sumkahan",  "kahan_sum", "count_star", "stddev", "variance", "approx_count_distinct"};
	for (size_t i = 0; i < tokens.size(); i++) {
		if (tokens[i].depth != 0 || tokens[i].kind != Token::Kind::WORD) {
			continue;
		}
		if (tokens[i].name == "distinct" || (aggregates.count(tokens[i].name) && IsPunct(tokens, i + 1, "("))) {
			return true;
		}
	}
	return false;
}

// Rows of two tables of totals with the same identity. The first two identity values are never NULL there (see
// Contribution): an equality joins them faster than IS NOT DISTINCT FROM.
std::string SameColumns(size_t count, const std::string &left, const std::string &right) {
	std::string sql;
	for (size_t i = 0; i < count; i++) {
		sql += (i ? " AND " : "") + left + "." + Column(i) + (i < 2 ? " = " : " IS NOT DISTINCT FROM ") + right + "." +
		       Column(i);
	}
	return sql;
}

// What a head's derivations over `body` add to each identity: "__total" and "__n", the number of derivations
// that give the head a value (for a count, every derivation does). Identities the naive rounds drop (a NULL in
// their first two values) are dropped here as well.
std::string Contribution(const SummedHead &summed, const std::string &body, size_t identity, bool taken_back) {
	const HeadPlan &head = *summed.head;
	std::string inner = "SELECT ";
	for (size_t i = 0; i < identity; i++) {
		inner += head.values[i] + " AS " + Column(i) + ", ";
	}
	inner += head.values[identity] + " AS \"__v\" FROM (" + body + ") AS \"__body\"";
	std::string sign = taken_back ? "-" : "";
	std::string total = summed.counted ? "count(\"__v\")" : "coalesce(sum(\"__v\"), 0)";
	std::string given = summed.counted ? "count(*)" : "count(\"__v\")";
	return "SELECT " + IdentityList(identity) + ", " + sign + total + " AS \"__total\", " + sign + given +
	       " AS \"__n\" FROM (" + inner + ") AS \"__d\" WHERE " + NotNull(0, std::min<size_t>(identity, 2)) +
	       " GROUP BY " + IdentityList(identity);
}

std::string Totals(const std::string &contributions, size_t identity) {
	return "SELECT " + IdentityList(identity) + ", sum(\"__total\") AS \"__total\", sum(\"__n\") AS \"__n\" FROM (" +
	       contributions + ") AS \"__all\" GROUP BY " + IdentityList(identity);
}

// The semi-naive steps of a stratum of one summed storage, or nullopt when its rounds stay naive.
//
// The totals live in a scratch table, one row per identity; a later round sums what moved into another (the
// identities it moved, and those written in the last round: a column that cannot hold its total exactly differs
// from it again, and the naive rounds would write it again), adds that to the totals and looks for changed values
// among those identities only. The rows written in the last round are read from the table itself, as they now
// stand, and with the value they held before, kept beside the value written.
std::optional<SemiNaiveSteps> SummedStratumSteps(const std::vector<RulePlan> &plans, const Stratum &stratum) {
	std::vector<std::vector<HeadRef>> storages = HeadsByStorage(plans, stratum);
	// Naive rounds write one storage after the other, each reading what the ones before it wrote in the same
	// round; a stratum of several storages keeps them.
	if (storages.size() != 1) {
		return std::nullopt;
	}
	const std::vector<HeadRef> &heads = storages.front();
	const WriteTarget &target = heads.front().head->target;
	bool column = target.kind == WriteTarget::Kind::COLUMN;
	if (!column && (target.kind != WriteTarget::Kind::BRIDGE || target.identity_columns + 1 != target.columns.size())) {
		return std::nullopt;
	}
	// A run narrowed by magic sets keeps the rows it does not rebuild, which may hold an identity twice with two
	// values; the rows written are read back by identity, so they must hold one.
	if (AnyMagic(heads)) {
		return std::nullopt;
	}
	Combine combine = CombineOf(heads);
	if (combine.aggregate != "sum" || combine.keep_stored) {
		return std::nullopt;
	}
	size_t identity = IdentityCount(target);
	std::string table = QuoteIdentifier(target.table);
	std::string value_column = QuoteIdentifier(column ? target.column : target.columns.back());
	std::string value = table + "." + value_column;
	std::string totals_name = "__marlo_datalog_sum_0";
	std::string written_name = "__marlo_datalog_new_0";
	std::string totals = QuoteIdentifier(totals_name);
	std::string written = QuoteIdentifier(written_name);
	// The rows of the table written in the last round, as they stand and as they were.
	std::string same = column ? table + "." + QuoteIdentifier(target.key_column) + " = \"__w\"." + Column(0)
	                          : SameIdentity(target, "\"__w\"");
	std::string now = "(SELECT * FROM " + table + " WHERE EXISTS (SELECT 1 FROM " + written + " AS \"__w\" WHERE " +
	                  same + "))";
	std::string before = "(SELECT " + table + ".* REPLACE (\"__w\".\"__old\" AS " + value_column + ") FROM " + table +
	                     " JOIN " + written + " AS \"__w\" ON " + same + (column ? "" : " WHERE \"__w\".\"__had\"") +
	                     ")";

	std::vector<SummedHead> summed;
	for (const auto &ref : heads) {
		const std::string &aggregate = ref.head->aggregate;
		if ((!aggregate.empty() && aggregate != "sum" && aggregate != "count") ||
		    ref.head->values.size() != identity + 1) {
			return std::nullopt;
		}
		const std::string &sql = ref.rule->body_sql;
		auto references = WrittenTableReferences(sql, {ToLower(target.table)});
		std::vector<Token> tokens = Tokenize(sql);
		if (!references || FoldsItsRows(tokens)) {
			return std::nullopt;
		}
		// A concept table's reference that reads no written column reads rows the rounds do not change.
		const TableReference *reading = nullptr;
		for (const auto &reference : *references) {
			auto alias = ReferenceAlias(tokens, reference);
			if (!alias) {
				return std::nullopt;
			}
			std::optional<bool> reads = column ? ReadsColumns(tokens, *alias, {ToLower(target.column)}) : true;
			if (!reads) {
				return std::nullopt;
			}
			if (!*reads) {
				continue;
			}
			// Two readings make a body's derivations a product of the rows written, not a sum over them.
			if (reading) {
				return std::nullopt;
			}
			reading = &reference;
		}
		SummedHead head {ref.head, aggregate == "count", sql, std::string(), std::string()};
		if (reading) {
			std::string alias = reading->aliased ? std::string() : " AS " + QuoteIdentifier(reading->raw);
			head.now = sql.substr(0, reading->begin) + now + alias + sql.substr(reading->end);
			head.before = sql.substr(0, reading->begin) + before + alias + sql.substr(reading->end);
		}
		summed.push_back(std::move(head));
	}

	SemiNaiveSteps steps;
	std::string moved_name = "__marlo_datalog_moved_0";
	std::string moved = QuoteIdentifier(moved_name);
	for (const auto &name : {totals_name, written_name, moved_name}) {
		steps.cleanup.push_back({"DROP TABLE IF EXISTS " + QuoteIdentifier(name), false});
	}
	// First round: every derivation over the tables as the rebuild left them. A column's totals hold a row for
	// each key of its table, none given where nothing derives it, so that the later rounds only update them.
	std::vector<std::string> contributions;
	for (const auto &head : summed) {
		contributions.push_back(Contribution(head, head.body, identity, false));
	}
	std::string all = UnionAll(contributions);
	std::string first = Totals(all, identity);
	if (column) {
		std::string key = QuoteIdentifier(target.key_column);
		first = "SELECT \"__k\"." + Column(0) + ", coalesce(\"__t\".\"__total\", 0) AS \"__total\", coalesce(\"__t\"."
		        "\"__n\", 0) AS \"__n\" FROM (SELECT DISTINCT " + key + " AS " + Column(0) + " FROM " + table +
		        " WHERE " + key + " IS NOT NULL) AS \"__k\" LEFT JOIN (" + first + ") AS \"__t\" ON \"__k\"." +
		        Column(0) + " = \"__t\"." + Column(0);
	}
	// Kept in the order of their identities: a later round moves the identities the rows written last reach, which
	// then lie close together, and an UPDATE that touches a few blocks of the totals costs a fraction of one that
	// touches rows strewn over all of them (4 times less at 100,000 totals, measured).
	std::string order;
	for (size_t i = 0; i < identity; i++) {
		order += (i ? ", " : " ORDER BY ") + std::to_string(i + 1);
	}
	steps.first_round.push_back({first + order, false, totals_name});
	// Later rounds: what the rows written last derive now, less what they derived before. The identities written
	// last come along with nothing moved: a value the column cannot hold as summed differs again, and the naive
	// rounds write it again.
	std::vector<std::string> moves;
	for (const auto &head : summed) {
		if (!head.now.empty()) {
			moves.push_back(Contribution(head, head.now, identity, false));
			moves.push_back(Contribution(head, head.before, identity, true));
		}
	}
	moves.push_back("SELECT " + IdentityList(identity) + ", 0 AS \"__total\", 0 AS \"__n\" FROM " + written);
	std::string delta = UnionAll(moves);
	steps.next_round.push_back({Totals(delta, identity), false, moved_name});
	std::string same_moved = SameColumns(identity, totals, "\"__m\"");
	steps.next_round.push_back({"UPDATE " + totals + " SET \"__total\" = " + totals +
	                                ".\"__total\" + \"__m\".\"__total\", \"__n\" = " + totals +
	                                ".\"__n\" + \"__m\".\"__n\" FROM " + moved + " AS \"__m\" WHERE " + same_moved +
	                                " AND (\"__m\".\"__n\" <> 0 OR \"__m\".\"__total\" <> 0)",
	                            false});
	if (!column) {
		steps.next_round.push_back({"INSERT INTO " + totals + " SELECT * FROM " + moved + " AS \"__m\" WHERE NOT "
		                            "EXISTS (SELECT 1 FROM " + totals + " WHERE " + same_moved + ")",
		                            false});
	}
	steps.checked_steps = steps.next_round.size();
	// Any total not finite, moved this round or not: such totals are rare enough (a sum gone infinite) for every
	// round to recount them, and a check of the moved ones alone would join, which costs more than the scan.
	steps.exact_check = "SELECT count(*) FROM " + totals + " WHERE NOT isfinite(\"__total\")";
	steps.exact_type_query = "SELECT data_type FROM duckdb_columns() WHERE table_name = " + QuoteLiteral(totals_name) +
	                         " AND column_name = '__total'";

	// The values that change, as the naive rounds tell: identities some derivation gives a value, whose stored
	// value differs; a bridge's identity it does not hold at all. A real value that moved by no more than the
	// semiring's tolerance is written too (left out, its move would never reach the values derived from it),
	// but not counted: the round counts the others ("__big") by a query. The first round looks at every
	// identity, the later ones at those they moved.
	std::string total = "\"__s\".\"__total\"";
	std::string differs = value + " IS DISTINCT FROM " + total;
	std::string held;
	std::string had;
	if (column) {
		held = " JOIN " + table + " ON " + table + "." + QuoteIdentifier(target.key_column) + " = \"__s\"." + Column(0);
	} else {
		differs = "(" + table + "." + QuoteIdentifier(target.columns.front()) + " IS NULL OR " + differs + ")";
		held = " LEFT JOIN " + table + " ON " + SameIdentity(target, "\"__s\"");
		had = ", " + table + "." + QuoteIdentifier(target.columns.front()) + " IS NOT NULL AS \"__had\"";
	}
	std::string big = combine.epsilon ? ", " + MovedPastTolerance(value, total) + " AS \"__big\"" : "";
	for (auto *round : {&steps.first_round, &steps.next_round}) {
		std::string from = round == &steps.first_round
		                       ? totals + " AS \"__s\""
		                       : moved + " AS \"__m\" JOIN " + totals + " AS \"__s\" ON " +
		                             SameColumns(identity, "\"__s\"", "\"__m\"");
		round->push_back({"SELECT DISTINCT " + IdentityList(identity, "\"__s\".") + ", " + total + " AS " +
		                      Column(identity) + ", " + value + " AS \"__old\"" + had + big + " FROM " + from +
		                      held + " WHERE \"__s\".\"__n\" > 0 AND " + differs,
		                  false, written_name});
		std::string update = "UPDATE " + table + " SET " + value_column + " = \"__w\"." + Column(identity) +
		                     " FROM " + written + " AS \"__w\" WHERE " + (column ? "" : "\"__w\".\"__had\" AND ") +
		                     same;
		if (combine.epsilon) {
			round->push_back({"SELECT count(*) FROM " + written + " WHERE " + (column ? "" : "\"__had\" AND ") +
			                      "\"__big\"",
			                  true, std::string(), true});
		}
		round->push_back({update, !combine.epsilon});
		if (!column) {
			round->push_back({"INSERT INTO " + table + " (" + ColumnList(target) + ") SELECT " +
			                      IdentityList(identity + 1) + " FROM " + written + " WHERE NOT \"__had\"",
			                  true});
		}
	}

	steps.summed = true;
	return steps;
}

} // namespace

std::optional<SemiNaiveSteps> SemiNaiveStratumSteps(const std::vector<RulePlan> &plans, const Stratum &stratum) {
	if (!stratum.recursive) {
		return std::nullopt;
	}
	if (auto summed = SummedStratumSteps(plans, stratum)) {
		return summed;
	}
	// A semiring whose addition forgets repeats (min, max, or, and) folds a derivation found again as
	// harmlessly as any other idempotent head; a summing one counts it again (see SummedStratumSteps).
	for (size_t rule : stratum.rules) {
		if (plans[rule].semiring && !plans[rule].semiring->AddIsIdempotent()) {
			return std::nullopt;
		}
	}
	std::vector<std::vector<HeadRef>> storages = HeadsByStorage(plans, stratum);
	std::vector<WrittenTable> tables;
	std::map<std::string, size_t> table_index;
	for (size_t s = 0; s < storages.size(); s++) {
		const WriteTarget &target = storages[s].front().head->target;
		bool bridge = target.kind == WriteTarget::Kind::BRIDGE;
		bool entity = target.kind == WriteTarget::Kind::ENTITY;
		if (bridge && target.identity_columns != target.columns.size() && !FoldsValuedBridge(storages[s])) {
			return std::nullopt;
		}
		if (!bridge && !entity) {
			Combine combine = CombineOf(storages[s]);
			if (!combine.keep_stored || combine.epsilon) {
				return std::nullopt;
			}
		}
		auto inserted = table_index.emplace(ToLower(target.table), tables.size());
		if (inserted.second) {
			tables.push_back(
			    {target.table, "__marlo_datalog_delta_" + std::to_string(tables.size()), bridge, entity, {}});
		} else if (tables[inserted.first->second].bridge != bridge || bridge || entity ||
		           tables[inserted.first->second].entity) {
			return std::nullopt;
		}
		tables[inserted.first->second].storages.push_back(s);
	}
	std::set<std::string> names;
	for (const auto &entry : table_index) {
		names.insert(entry.first);
	}
	// Each rule's bodies for the later rounds: one per reference, that reference reading the delta.
	std::map<const RulePlan *, std::vector<std::string>> variants;
	for (size_t rule : stratum.rules) {
		const std::string &sql = plans[rule].body_sql;
		auto references = WrittenTableReferences(sql, names);
		if (!references) {
			return std::nullopt;
		}
		auto &bodies = variants[&plans[rule]];
		for (const auto &reference : *references) {
			std::string delta = QuoteIdentifier(tables[table_index.at(reference.table)].delta);
			if (!reference.aliased) {
				delta += " AS " + QuoteIdentifier(reference.raw);
			}
			bodies.push_back(sql.substr(0, reference.begin) + delta + sql.substr(reference.end));
		}
	}

	SemiNaiveSteps steps;
	for (const auto &table : tables) {
		steps.setup.push_back({"CREATE OR REPLACE TEMP TABLE " + QuoteIdentifier(table.delta) + " AS SELECT * FROM " +
		                           QuoteIdentifier(table.table) + " LIMIT 0",
		                       false});
		steps.cleanup.push_back({"DROP TABLE IF EXISTS " + QuoteIdentifier(table.delta), false});
	}
	for (size_t s = 0; s < storages.size(); s++) {
		steps.cleanup.push_back({"DROP TABLE IF EXISTS " + Numbered("__marlo_datalog_new_", s), false});
		if (storages[s].front().head->target.kind != WriteTarget::Kind::ENTITY) {
			continue;
		}
		for (size_t i = 0; i < storages[s].size(); i++) {
			steps.cleanup.push_back({"DROP TABLE IF EXISTS " + QuoteIdentifier(EntityScratch(s, i)), false});
		}
		for (size_t f = 0; f < RoundFields(storages[s], s).size(); f++) {
			steps.cleanup.push_back({"DROP TABLE IF EXISTS " + QuoteIdentifier(FilledScratch(s, f)), false});
		}
	}

	for (bool first : {true, false}) {
		std::vector<SqlStep> &round = first ? steps.first_round : steps.next_round;
		auto bodies_of = [&](const RulePlan &rule) {
			return first ? std::vector<std::string> {rule.body_sql} : variants.at(&rule);
		};
		// Every storage derives from the same state before any of them is written.
		for (size_t s = 0; s < storages.size(); s++) {
			const auto &heads = storages[s];
			const WriteTarget &target = heads.front().head->target;
			if (target.kind == WriteTarget::Kind::ENTITY) {
				EntityDerive(heads, s, bodies_of, round);
				continue;
			}
			std::vector<std::string> parts;
			for (const auto &ref : heads) {
				for (const auto &body : bodies_of(*ref.rule)) {
					parts.push_back(HeadQueryOver(body, *ref.head));
				}
			}
			std::string derived = UnionAll(parts);
			std::string table = QuoteIdentifier(target.table);
			std::string sql;
			if (target.kind == WriteTarget::Kind::BRIDGE) {
				size_t count = target.columns.size();
				if (derived.empty()) {
					sql += "SELECT " + ColumnList(target) + " FROM " + table + " LIMIT 0";
				} else if (target.identity_columns != count) {
					sql += ValuedBridgeChanges(heads, derived);
				} else {
					// An anti-join rather than EXCEPT: the planner can then hash the few derived rows
					// instead of the whole relation, which is what keeps a late round cheap.
					std::string stored;
					for (size_t i = 0; i < count; i++) {
						stored += (stored.empty() ? "" : " AND ") + QuoteIdentifier("__t") + "." +
						          QuoteIdentifier(target.columns[i]) + " = \"__new\"." + Column(i);
					}
					sql += "SELECT DISTINCT * FROM (" + derived + ") AS \"__new\" WHERE " + NotNull(0, count) +
					       " AND NOT EXISTS (SELECT 1 FROM " + table + " AS \"__t\" WHERE " + stored + ")";
				}
			} else {
				std::string key = table + "." + QuoteIdentifier(target.key_column);
				std::string column = table + "." + QuoteIdentifier(target.column);
				if (derived.empty()) {
					sql += "SELECT " + key + " AS " + Column(0) + ", " + column + " AS " + Column(1) + " FROM " +
					       table + " LIMIT 0";
				} else {
					Combine combine = CombineOf(heads);
					sql += "SELECT \"__n\".* FROM (SELECT " + Column(0) + ", " + combine.aggregate + "(" +
					       Column(1) + ") AS " + Column(1) + " FROM (" + derived + " UNION ALL " +
					       StoredRows(target, 2) + ") AS \"__all\" WHERE " + NotNull(0, 2) + " GROUP BY " +
					       Column(0) + ") AS \"__n\" JOIN " + table + " ON " + key + " = \"__n\"." + Column(0) +
					       " WHERE " + column + " IS DISTINCT FROM \"__n\"." + Column(1);
				}
			}
			round.push_back({sql, false, "__marlo_datalog_new_" + std::to_string(s)});
		}
		for (size_t s = 0; s < storages.size(); s++) {
			const WriteTarget &target = storages[s].front().head->target;
			std::string table = QuoteIdentifier(target.table);
			std::string scratch = Numbered("__marlo_datalog_new_", s);
			// A storage whose round derived nothing new has nothing to write: its writes are skipped, so that a
			// round in which no storage changes ends with the statements that found so.
			size_t writes = round.size();
			if (target.kind == WriteTarget::Kind::ENTITY) {
				EntityWrite(storages[s], s, first, round);
				continue;
			} else if (target.kind == WriteTarget::Kind::BRIDGE && target.identity_columns != target.columns.size()) {
				WriteValuedBridge(target, scratch, round);
			} else if (target.kind == WriteTarget::Kind::BRIDGE) {
				round.push_back(
				    {"INSERT INTO " + table + " (" + ColumnList(target) + ") SELECT * FROM " + scratch, true});
			} else {
				round.push_back({"UPDATE " + table + " SET " + QuoteIdentifier(target.column) + " = \"__n\"." +
				                     Column(1) + " FROM " + scratch + " AS \"__n\" WHERE " + table + "." +
				                     QuoteIdentifier(target.key_column) + " = \"__n\"." + Column(0),
				                 true});
			}
			for (size_t i = writes; i < round.size(); i++) {
				round[i].only_if_rows = "__marlo_datalog_new_" + std::to_string(s);
			}
		}
		for (const auto &written : tables) {
			std::string delta = QuoteIdentifier(written.delta);
			std::string table = QuoteIdentifier(written.table);
			round.push_back({"DELETE FROM " + delta, false});
			if (written.entity) {
				size_t s = written.storages.front();
				EntityDelta(storages[s], s, delta, round);
				continue;
			}
			if (written.bridge) {
				const WriteTarget &target = storages[written.storages.front()].front().head->target;
				round.push_back({"INSERT INTO " + delta + " (" + ColumnList(target) + ") SELECT * FROM " +
				                     Numbered("__marlo_datalog_new_", written.storages.front()),
				                 false});
				round.back().only_if_rows = "__marlo_datalog_new_" + std::to_string(written.storages.front());
				continue;
			}
			// A changed value is a changed row: the delta holds the whole row as it now stands.
			std::vector<std::string> changed;
			for (size_t s : written.storages) {
				const WriteTarget &target = storages[s].front().head->target;
				changed.push_back(table + "." + QuoteIdentifier(target.key_column) + " IN (SELECT " + Column(0) +
				                  " FROM " + Numbered("__marlo_datalog_new_", s) + ")");
			}
			round.push_back({"INSERT INTO " + delta + " SELECT * FROM " + table + " WHERE " + AnyOf(changed), false});
			if (written.storages.size() == 1) {
				round.back().only_if_rows = "__marlo_datalog_new_" + std::to_string(written.storages.front());
			}
		}
	}
	return steps;
}

namespace {

// Whether `sql` calls a function (or a macro): a name followed by an opening parenthesis, other than the few
// keywords that open one in the SQL rules compile to. Unknown words count as calls.
bool CallsFunctions(const std::vector<Token> &tokens) {
	static const std::set<std::string> keywords = {"from", "join", "in",   "exists", "as",   "on",   "and",  "or",
	                                               "not",  "where", "select", "when", "then", "else", "union", "all"};
	for (size_t i = 0; i + 1 < tokens.size(); i++) {
		bool name = tokens[i].kind == Token::Kind::WORD || tokens[i].kind == Token::Kind::QUOTED;
		if (name && IsPunct(tokens, i + 1, "(") &&
		    (tokens[i].kind == Token::Kind::QUOTED || !keywords.count(tokens[i].name))) {
			return true;
		}
	}
	return false;
}

} // namespace

std::optional<RecursiveStratum> RecursiveStratumSql(const std::vector<RulePlan> &plans, const Stratum &stratum,
                                                    int64_t iteration_cap) {
	if (!stratum.recursive) {
		return std::nullopt;
	}
	std::vector<std::vector<HeadRef>> storages = HeadsByStorage(plans, stratum);
	if (storages.size() != 1) {
		return std::nullopt;
	}
	const WriteTarget &target = storages.front().front().head->target;
	if (target.kind != WriteTarget::Kind::BRIDGE || target.identity_columns != target.columns.size()) {
		return std::nullopt;
	}
	for (size_t rule : stratum.rules) {
		if (!plans[rule].magic_sets.empty() || (plans[rule].semiring && !plans[rule].semiring->AddIsIdempotent())) {
			return std::nullopt;
		}
	}
	RecursiveStratum result;
	result.table = target.table;
	result.columns = target.columns;
	result.counter = "__marlo_datalog_round";
	std::string pairs = QuoteIdentifier("__marlo_datalog_pairs");
	std::vector<std::string> first_parts;
	std::string recursive;
	// Steps computed once for the whole query, as "name AS MATERIALIZED (query), ", and their queries alone.
	std::string steps;
	std::string step_queries;
	auto members = DerivedMemberColumns(plans);
	for (const auto &ref : storages.front()) {
		const std::string &body = ref.rule->body_sql;
		auto references = WrittenTableReferences(body, {ToLower(target.table)});
		if (!references || references->size() > 1) {
			return std::nullopt;
		}
		result.head_queries.push_back(HeadQuery(*ref.rule, *ref.head));
		if (references->empty()) {
			first_parts.push_back(result.head_queries.back());
			continue;
		}
		std::string step = QuoteIdentifier("__marlo_datalog_step" + std::to_string(result.head_queries.size()));
		std::string joined = StepJoin(*ref.rule, *ref.head, target, members, pairs, step);
		if (!joined.empty()) {
			steps += step + " AS MATERIALIZED (" + ref.rule->linear_forms[0].step_sql + "), ";
			step_queries += " " + ref.rule->linear_forms[0].step_sql;
			recursive += (recursive.empty() ? "" : " UNION ALL ") + joined;
			continue;
		}
		const TableReference &reference = references->front();
		std::string read = pairs + (reference.aliased ? "" : " AS " + QuoteIdentifier(reference.raw));
		recursive += (recursive.empty() ? "" : " UNION ALL ") +
		             HeadQueryOver(body.substr(0, reference.begin) + read + body.substr(reference.end), *ref.head);
	}
	if (recursive.empty()) {
		return std::nullopt;
	}
	std::string first = UnionAll(first_parts);
	// A function or a macro could read the pairs' table by itself (a macro's subquery, a table function) while
	// the statement that fills it runs, where the rounds fill it round by round.
	std::vector<Token> tokens = Tokenize(first + " " + recursive + step_queries);
	if (CallsFunctions(tokens)) {
		return std::nullopt;
	}
	result.names = NamesIn(first + " " + recursive + step_queries);
	size_t count = target.columns.size();
	std::string table = QuoteIdentifier(target.table);
	// With no rule to start from, the first round takes no rows, of the table's column types.
	std::string start = first.empty() ? "SELECT " + ColumnList(target) + " FROM " + table + " WHERE FALSE"
	                                  : "SELECT * FROM (" + first + ") AS \"__new\" WHERE " + NotNull(0, count);
	result.query = "WITH RECURSIVE " + steps + pairs + "(" + ColumnList(target) + ") AS (" + start +
	               " UNION SELECT * FROM (" + recursive + ") AS \"__new\" WHERE " + NotNull(0, count) +
	               " AND (SELECT nextval(" + QuoteLiteral(result.counter) + ")) < " + std::to_string(iteration_cap) +
	               ") SELECT * FROM " + pairs;
	result.sql = "INSERT INTO " + table + " (" + ColumnList(target) + ") " + result.query;
	return result;
}

std::set<std::string> NamesIn(const std::string &sql) {
	std::set<std::string> names;
	for (const auto &token : Tokenize(sql)) {
		if (token.kind == Token::Kind::WORD || token.kind == Token::Kind::QUOTED) {
			names.insert(token.name);
		}
	}
	return names;
}

std::string HeadRowsSql(const RulePlan &rule, const HeadPlan &head) {
	return HeadQuery(rule, head);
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
