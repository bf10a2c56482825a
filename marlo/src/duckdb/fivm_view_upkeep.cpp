/*
 * Keeps the answer of a recursive view in temporary tables of an internal connection and carries
 * it forward by the view's row changes instead of evaluating it again. Refresh drives everything:
 * it takes a snapshot of the view, has Shape judge its rules once per definition, then either
 * follows the changes since the last reading or rebuilds. Following happens in memory when the
 * rules fit a KeptClosure, and otherwise by SQL over copies of the base tables. A closure's
 * changes wait in memory, so ReadSql writes them out before the answer table is read. Builds and
 * rounds are counted together, which lets a reader ask for just the changes since a version it has
 * seen.
 */
#include "duckdb/fivm_view_upkeep.hpp"

#include "duckdb/appended_rows.hpp"

#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/common/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace marlo {
namespace glue {

namespace {

// More changes than this since the last reading: the tables are built anew, which is then no dearer.
constexpr std::size_t kMostChangesFollowed = 5000;
// More answer changes kept than this: they are forgotten, and a reader asking for them takes the whole answer.
constexpr uint64_t kMostAnswerChangesKept = 4000000;

// The number a statement counting rows answered with (an INSERT's row count).
uint64_t CountOf(const TextRows &rows) {
	// No rows, an empty row or a NULL cell all count as zero.
	if (rows.rows.empty() || rows.rows[0].empty() || !rows.rows[0][0]) {
		return 0;
	}
	return std::strtoull(rows.rows[0][0]->c_str(), nullptr, 10);
}

std::string Q(const std::string &name) {
	return QuoteIdentifier(name);
}

// The string value after `"key":"` at `at`, up to its closing quote (escapes skipped).
std::string StringAt(const std::string &json, std::size_t at) {
	// A backslash is dropped and the character after it is kept as it stands, so an escaped quote
	// does not end the value: a\"b reads as a"b.
	std::string value;
	for (; at < json.size() && json[at] != '"'; at++) {
		if (json[at] == '\\' && at + 1 < json.size()) {
			at++;
		}
		value.push_back(json[at]);
	}
	return value;
}

// A plain text scan, not a JSON parse: it finds the key at any depth, in document order and with
// repeats. It matches just when the value is a string directly after the colon. Quotes inside a
// JSON string are escaped, so a constant in the SELECT that spells out such a key is not mistaken
// for one.
std::vector<std::string> StringsOf(const std::string &json, const std::string &key) {
	std::vector<std::string> values;
	const std::string marker = "\"" + key + "\":\"";
	for (auto at = json.find(marker); at != std::string::npos; at = json.find(marker, at)) {
		at += marker.size();
		values.push_back(StringAt(json, at));
	}
	return values;
}

bool StartsWith(const std::string &text, const char *prefix) {
	return text.rfind(prefix, 0) == 0;
}

// The length is compared first because the subtraction is unsigned and would wrap for a text
// shorter than the suffix.
bool EndsWith(const std::string &text, const std::string &suffix) {
	return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An allow-list: a type not named here makes the rule count as unfit, so an unfamiliar kind of
// node leads to refusal and not to a wrongly kept answer.
bool RowLevelType(const std::string &type) {
	for (const char *name : {"SELECT_NODE", "JOIN", "BASE_TABLE", "COLUMN_REF", "VALUE_CONSTANT", "DISTINCT_MODIFIER",
	                         "STAR", "CASE_EXPR"}) {
		if (type == name) {
			return true;
		}
	}
	return StartsWith(type, "COMPARE_") || StartsWith(type, "CONJUNCTION_") || StartsWith(type, "OPERATOR_") ||
	       EndsWith(type, "_TYPE_INFO");
}

// Also an allow-list, for expression classes. FUNCTION, SUBQUERY and WINDOW are absent, so a rule
// that uses one of them is refused.
bool RowLevelClass(const std::string &kind) {
	for (const char *name : {"COLUMN_REF", "COMPARISON", "CONJUNCTION", "CONSTANT", "OPERATOR", "CAST", "BETWEEN",
	                         "CASE", "STAR"}) {
		if (kind == name) {
			return true;
		}
	}
	return false;
}

// True for an empty list, which is why a SELECT without joins passes the join_type test.
template <class Pred>
bool All(const std::vector<std::string> &values, Pred pred) {
	return std::all_of(values.begin(), values.end(), pred);
}

std::string ColumnList(const std::vector<ColumnSpec> &columns) {
	std::string names;
	for (const auto &column : columns) {
		names += (names.empty() ? "" : ", ") + Q(column.name);
	}
	return names;
}

void Run(duckdb_connection connection, const std::string &sql) {
	QueryConnection(connection, sql);
}

} // namespace

// Two kinds of failure are kept apart. When the serialising query itself fails or answers NULL,
// the caller gets nullopt and can go on without a kept answer; when the SELECT does not parse, the
// error is thrown under the name of the function the user called.
std::optional<std::string> SerialisedSelect(Engine &engine, const std::string &sql, const char *function) {
	TextRows answer;
	try {
		answer = engine.internal.Query("SELECT json_serialize_sql(?::VARCHAR)", {sql});
	} catch (const MarloError &) {
		return std::nullopt;
	}
	if (answer.rows.empty() || !answer.rows[0][0]) {
		return std::nullopt;
	}
	const std::string &json = *answer.rows[0][0];
	if (json.rfind("{\"error\":true", 0) == 0) {
		throw MarloError(std::string(function) + ": the SELECT does not parse: " + json);
	}
	return json;
}

// A table read twice is listed twice; Shape relies on that to count the references.
std::vector<std::string> ReferencedTables(const std::string &json) {
	return StringsOf(json, "table_name");
}

bool JoinsAndFiltersOnly(const std::string &json) {
	// A clause that looks at several rows at once, or cuts the answer short, holds a value here.
	for (const char *marker : {"\"group_expressions\":[{", "\"group_sets\":[{", "\"having\":{", "\"qualify\":{",
	                           "\"sample\":{", "\"map\":[{", "\"distinct_on_targets\":[{"}) {
		if (json.find(marker) != std::string::npos) {
			return false;
		}
	}
	// All of these lists must pass. Outer joins fail because a new row on one side can take away
	// an answer row, which the steps in Follow for added rows never do.
	return All(StringsOf(json, "type"), RowLevelType) && All(StringsOf(json, "class"), RowLevelClass) &&
	       All(StringsOf(json, "join_type"), [](const std::string &v) { return v == "INNER"; }) &&
	       All(StringsOf(json, "ref_type"), [](const std::string &v) { return v == "REGULAR" || v == "CROSS"; }) &&
	       All(StringsOf(json, "aggregate_handling"), [](const std::string &v) { return v == "STANDARD_HANDLING"; });
}

// What one look at the registry yields. The fields are read together, so the definition, the
// applied position, the changes and the rows describe the same state of the view.
struct KeptViewAnswer::Snapshot {
	uint64_t definition = 0;
	uint64_t applied = 0;
	std::string name;
	std::vector<ColumnSpec> schema;
	std::vector<std::string> rules;
	std::string recursive;
	// Spellings as the view holds them, in its order.
	std::vector<std::string> tables;
	// Unset means the kept tables cannot be carried forward and must be built; an empty list means
	// they are already up to date.
	std::optional<std::vector<ViewChange>> changes;
	// Per table, its rows (filled for a build only).
	std::vector<std::vector<RowValues>> rows;
};

std::string KeptViewAnswer::Table(const std::string &role) const {
	return Q(prefix_ + role);
}

std::string KeptViewAnswer::Mirror(std::size_t table) const {
	return Table("t" + std::to_string(table));
}

// With a closure the answer table lags behind the pairs in memory, so the pending ones must be
// written before the returned statement runs.
std::string KeptViewAnswer::ReadSql(Engine &engine) {
	WritePending(engine);
	return "SELECT *, 'true' AS \"payload\" FROM " + Table("answer") + " ORDER BY ALL";
}

// Each base table as a CTE of its own name over its copy; the table `delta` over the changed rows instead.
std::string KeptViewAnswer::Ctes(const Snapshot &snapshot, std::optional<std::size_t> delta) const {
	// The CTEs take the names the rules use, so a rule's SQL runs unchanged over the copies. The
	// name comes from the view's spelling and the columns from the normalised name; tables_ and
	// snapshot.tables share one order, which keeps the two in step.
	std::string ctes;
	for (std::size_t i = 0; i < snapshot.tables.size(); i++) {
		const auto &columns = columns_.at(tables_[i]);
		ctes += (ctes.empty() ? "" : ", ") + Q(snapshot.tables[i]) + "(" + ColumnList(columns) + ") AS (SELECT * FROM " +
		        (delta && *delta == i ? Table("delta") : Mirror(i)) + ")";
	}
	return ctes;
}

// The rules reading `table` (normalised), as UNION operands after the view's typed empty SELECT.
std::string KeptViewAnswer::RulesReading(const Snapshot &snapshot, const std::string &table) const {
	// The typed empty SELECT fixes the column types and leaves a valid statement when no rule
	// reads the table. rule_reads_ holds the plain rules in the view's order and the recursive
	// rule last, hence the index r and the back() below.
	std::string rules = "(" + TypedEmptySelect(snapshot.schema) + ")";
	for (std::size_t r = 0; r < snapshot.rules.size(); r++) {
		if (rule_reads_[r].tables.count(table)) {
			rules += " UNION " + RuleOperand(snapshot.rules[r]);
		}
	}
	if (rule_reads_.back().tables.count(table)) {
		rules += " UNION " + RuleOperand(snapshot.recursive);
	}
	return rules;
}

// A plain equality yields NULL for two NULLs, so rows with a NULL in them would never be matched
// or deleted.
std::string KeptViewAnswer::SameRows(const std::string &left, const std::string &right,
                                     const std::vector<std::string> &columns) const {
	std::string condition;
	for (const auto &column : columns) {
		condition += (condition.empty() ? "" : " AND ") + left + "." + Q(column) + " IS NOT DISTINCT FROM " + right +
		             "." + Q(column);
	}
	return condition;
}

// Only the rows whose column equals some value of a column of `from`: a derivation the statement looks for
// joins the view's row to such a row by that equality.
std::string KeptViewAnswer::ViewRows(const Snapshot &snapshot,
                                     const std::vector<std::pair<std::size_t, std::string>> &narrowing,
                                     const std::string &from) const {
	// Each pair is a view column's position and the name of a column of `from`. For a view path(x,
	// y), the pair (1, "a") gives WHERE "y" IN (SELECT "a" FROM ...). Without pairs the whole
	// answer is read, which is slower but gives the same result.
	std::string rows = "SELECT * FROM " + Table("answer");
	std::string where;
	for (const auto &pair : narrowing) {
		where += (where.empty() ? " WHERE " : " AND ") + Q(snapshot.schema[pair.first].name) + " IN (SELECT " +
		         Q(pair.second) + " FROM " + from + ")";
	}
	return rows + where;
}

// The rows of `rows` (free of repeats, columns named as the view's) that `table` also holds (join SEMI) or
// lacks (join ANTI), NULL matching NULL as in a set operation; a hash join, where EXCEPT and INTERSECT
// build a table over every row of the answer.
std::string KeptViewAnswer::Matching(const Snapshot &snapshot, const std::string &rows, const char *join,
                                     const std::string &table) const {
	std::vector<std::string> names;
	for (const auto &column : snapshot.schema) {
		names.push_back(column.name);
	}
	return "SELECT \"rows\".* FROM (" + rows + ") AS \"rows\" " + join + " JOIN " + table + " AS \"held\" ON " +
	       SameRows("\"rows\"", "\"held\"", names);
}

// The table "start": the rows `derive` gives, less (ANTI) or only (SEMI) those the answer holds.
void KeptViewAnswer::Derive(duckdb_connection connection, const Snapshot &snapshot, const std::string &derive,
                            const char *join) const {
	Run(connection, "CREATE OR REPLACE TEMP TABLE " + Table("start") + " AS " +
	                    Matching(snapshot, derive, join, Table("answer")));
}

// Decides whether the view can be kept at all and records what its rules read. The definition is
// noted before the checks, so a refused view is not examined again at each Refresh: keepable_
// stays false until the definition changes.
bool KeptViewAnswer::Shape(Engine &engine, const Snapshot &snapshot) {
	shaped_definition_ = snapshot.definition;
	keepable_ = false;
	rule_reads_.clear();
	linear_.clear();
	bool linear = true;
	tables_.clear();
	for (const auto &table : snapshot.tables) {
		tables_.push_back(NormaliseRelationName(table));
	}
	auto self = NormaliseRelationName(snapshot.name);
	std::vector<std::string> rules = snapshot.rules;
	// The recursive rule goes last, and the loop, RulesReading and BuildClosure all count on that
	// place.
	rules.push_back(snapshot.recursive);
	for (std::size_t r = 0; r < rules.size(); r++) {
		auto json = SerialisedSelect(engine, rules[r], "marlo_fivm_view");
		if (!json || !JoinsAndFiltersOnly(*json)) {
			return false;
		}
		RuleReads reads;
		reads.monotone = true;
		for (const auto &table : ReferencedTables(*json)) {
			auto name = NormaliseRelationName(table);
			// A name that is neither the view nor one of its base tables has no copy here and its
			// changes are not followed, so the view is refused.
			if (name != self && std::find(tables_.begin(), tables_.end(), name) == tables_.end()) {
				return false;
			}
			reads.tables[name]++;
		}
		bool recursive = r + 1 == rules.size();
		// The plain rules must not read the view, and the recursive rule must read it exactly
		// once. With one reference, joining the new answer rows to the copies finds all that
		// follows from them. The lookup adds an entry for the view itself, which is erased further
		// down.
		if (reads.tables[self] != (recursive ? 1 : 0)) {
			return false;
		}
		std::vector<std::string> names;
		for (const auto &column : snapshot.schema) {
			names.push_back(column.name);
		}
		if (recursive) {
			recursive_columns_ = ReadRuleColumns(*json, self, names);
		}
		// Linear forms are of use just when every rule has one, so after the first failure no more
		// are read and the list is emptied. The view stays keepable by SQL in that case.
		auto step = linear ? ReadLinearRule(*json, self, names, recursive ? 1 : 0) : std::nullopt;
		linear = step.has_value();
		if (step) {
			linear_.push_back(std::move(*step));
		}
		reads.tables.erase(self);
		rule_reads_.push_back(std::move(reads));
	}
	if (!linear) {
		linear_.clear();
	}
	keepable_ = true;
	return true;
}

// Tells whether the changes can be applied one by one. A false answer is not an error; Refresh
// then builds anew.
bool KeptViewAnswer::Follows(const std::vector<ViewChange> &changes) const {
	if (changes.size() > kMostChangesFollowed) {
		return false;
	}
	if (closure_) {
		return std::all_of(changes.begin(), changes.end(),
		                   [&](const ViewChange &change) { return closure_->Follows(change.relation); });
	}
	for (const auto &change : changes) {
		if (std::find(tables_.begin(), tables_.end(), change.relation) == tables_.end()) {
			return false;
		}
		for (const auto &reads : rule_reads_) {
			auto found = reads.tables.find(change.relation);
			// The changed rows stand in for the table by name, so they would replace both
			// references of a self-join at once. Pairs of a changed row with an unchanged one
			// would be missed.
			if (found != reads.tables.end() && found->second > 1) {
				return false;
			}
		}
	}
	return true;
}

// Removes the tables and the in-memory state together, so that neither outlives the other.
// Dropping with IF EXISTS lets it run after a build that stopped halfway.
void KeptViewAnswer::Drop(duckdb_connection connection) {
	std::vector<std::string> roles = {"answer", "delta", "start", "lost", "found", "changes"};
	for (std::size_t i = 0; i < mirrors_; i++) {
		roles.push_back("t" + std::to_string(i));
	}
	for (const auto &role : roles) {
		Run(connection, "DROP TABLE IF EXISTS " + Table(role));
	}
	mirrors_ = 0;
	built_ = false;
	closure_.reset();
	pending_.clear();
	closure_changes_.clear();
}

void KeptViewAnswer::Discard(Engine &engine) noexcept {
	try {
		engine.internal.WithConnection([&](duckdb_connection connection) { Drop(connection); });
	} catch (...) {
		// Left to the connection's end.
	}
}

// Tries to hold the view as a closure over integer pairs. On false no answer table has been
// created and closure_ is still empty, so Build can go on with the SQL way.
bool KeptViewAnswer::BuildClosure(duckdb_connection connection, const Snapshot &snapshot) {
	if (linear_.size() != snapshot.rules.size() + 1) {
		return false;
	}
	std::vector<LinearRule> starts(linear_.begin(), linear_.end() - 1);
	auto closure = KeptClosure::Make(starts, linear_.back(), NormaliseRelationName(snapshot.name), snapshot.schema,
	                                 columns_);
	if (!closure) {
		return false;
	}
	AppendedRows rows(connection, prefix_ + "delta", {DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_BIGINT});
	bool built = closure->Build(tables_, snapshot.rows, [&](int64_t first, int64_t second) {
		rows.SetInteger(0, first);
		rows.SetInteger(1, second);
		rows.Next();
	});
	if (!built) {
		return false;
	}
	std::string columns;
	// The answer table is declared with the view's own column types, so the BIGINT pairs of the
	// scratch table are converted on insertion.
	for (const auto &column : snapshot.schema) {
		columns += (columns.empty() ? "" : ", ") + Q(column.name) + " " + column.type;
	}
	bool any = rows.Close();
	Run(connection, "CREATE TEMP TABLE " + Table("answer") + " (" + columns + ")");
	if (any) {
		Run(connection, "INSERT INTO " + Table("answer") + " SELECT * FROM " + Table("delta"));
	}
	closure_ = std::move(closure);
	closure_columns_ = snapshot.schema;
	return true;
}

// Applies the changes to the closure and notes the net result in two places: pending_ for the
// answer table and closure_changes_ for readers of changes. On false, Refresh gives up the kept
// state and rebuilds.
bool KeptViewAnswer::FollowClosure(const std::vector<ViewChange> &changes) {
	std::vector<PairChange> net;
	if (!closure_->Follow(changes, net)) {
		return false;
	}
	for (const auto &change : net) {
		std::pair<int64_t, int64_t> pair {std::get<0>(change), std::get<1>(change)};
		int &pending = pending_[pair];
		pending += std::get<2>(change);
		// A pair gained in one round and lost in a later one before any write sums to zero and
		// needs no statement. The list of changes still keeps both entries, because a reader may
		// have asked between the two rounds.
		if (pending == 0) {
			pending_.erase(pair);
		}
		if (keeping_changes_) {
			// The round is one ahead because Refresh raises rounds_ after this call has succeeded.
			closure_changes_.push_back(ClosureChange {rounds_ + 1, pair.first, pair.second, std::get<2>(change)});
		}
	}
	if (closure_changes_.size() > kMostAnswerChangesKept) {
		closure_changes_.clear();
		// The round in progress is forgotten as well, so a reader must have reached that round
		// before changes can be given to it again.
		forgotten_ = rounds_ + 1;
	}
	return true;
}

// Brings the answer table level with the closure. Without a closure the table is already current,
// as Follow writes to it directly.
void KeptViewAnswer::WritePending(Engine &engine) {
	if (!closure_ || pending_.empty()) {
		return;
	}
	engine.internal.WithConnection([&](duckdb_connection connection) {
		AppendedRows rows(connection, prefix_ + "delta", {DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_BIGINT});
		bool lost = false, gained = false;
		for (const auto &pending : pending_) {
			rows.SetInteger(0, pending.first.first);
			rows.SetInteger(1, pending.first.second);
			rows.SetInteger(2, pending.second);
			rows.Next();
			(pending.second > 0 ? gained : lost) = true;
		}
		// Closed before the statements below read the scratch table.
		rows.Close();
		const std::string answer = Table("answer"), delta = Table("delta");
		// The scratch table's columns col1, col2 are the pair, col3 its change.
		Run(connection, "BEGIN TRANSACTION");
		try {
			if (lost) {
				Run(connection, "DELETE FROM " + answer + " USING " + delta + " WHERE " + delta + ".\"col3\" < 0 AND " +
				                    answer + "." + Q(closure_columns_[0].name) + " = " + delta + ".\"col1\" AND " +
				                    answer + "." + Q(closure_columns_[1].name) + " = " + delta + ".\"col2\"");
			}
			if (gained) {
				Run(connection, "INSERT INTO " + answer + " SELECT \"col1\", \"col2\" FROM " + delta +
				                    " WHERE \"col3\" > 0");
			}
			Run(connection, "COMMIT");
		} catch (const MarloError &) {
			try {
				Run(connection, "ROLLBACK");
			} catch (const MarloError &) {
				// Not in a transaction any more; nothing to undo.
			}
			// The error passes on before pending_ is cleared, so after a failed write the pairs
			// are still there for the next reading to write.
			throw;
		}
	});
	pending_.clear();
}

// Starts from nothing: the closure is tried first, and failing that the base tables are copied and
// the whole recursion is run in SQL.
void KeptViewAnswer::Build(duckdb_connection connection, const Snapshot &snapshot) {
	Drop(connection);
	if (BuildClosure(connection, snapshot)) {
		Built(connection, snapshot);
		return;
	}
	for (std::size_t i = 0; i < snapshot.tables.size(); i++) {
		const auto &columns = columns_.at(tables_[i]);
		// Counted before the table is created, so that a failure in the statement still leaves the
		// copy within reach of the next Drop.
		mirrors_ = i + 1;
		Run(connection, "CREATE TEMP TABLE " + Mirror(i) + " AS SELECT * FROM (" +
		                    RelationRowsSelect(snapshot.tables[i], columns, snapshot.rows[i], snapshot.name) +
		                    ") AS \"rows\"(" + ColumnList(columns) + ")");
	}
	std::string anchor = "(" + TypedEmptySelect(snapshot.schema) + ")";
	for (const auto &rule : snapshot.rules) {
		anchor += " UNION " + RuleOperand(rule);
	}
	std::string ctes = Ctes(snapshot, std::nullopt);
	// UNION drops repeats, which is what ends the recursion on cyclic data. For paths over the
	// edges (1,2) and (2,1), the first round adds (1,1) and (2,2), the next derives just rows
	// already held, and the recursion stops.
	Run(connection, "CREATE TEMP TABLE " + Table("answer") + " AS WITH RECURSIVE " + ctes + (ctes.empty() ? "" : ", ") +
	                    Q(snapshot.name) + "(" + ColumnList(snapshot.schema) + ") AS (" + anchor + " UNION " +
	                    RuleOperand(snapshot.recursive) + ") SELECT * FROM " + Q(snapshot.name));
	Built(connection, snapshot);
}

void KeptViewAnswer::Built(duckdb_connection connection, const Snapshot &snapshot) {
	// Takes the column names and types from the answer but none of its rows. Both kinds of build
	// need this table.
	Run(connection, "CREATE TEMP TABLE " + Table("changes") + " AS SELECT 0::UBIGINT AS \"__marlo_round\", "
	                "0::INTEGER AS \"__marlo_change\", * FROM " + Table("answer") + " LIMIT 0");
	definition_ = snapshot.definition;
	applied_ = snapshot.applied;
	// A new build number makes versions handed out for earlier builds unknown, so the round
	// numbers can start again at zero.
	builds_++;
	rounds_ = 0;
	forgotten_ = 0;
	kept_changes_ = 0;
	// Set last: after a failure anywhere in the build it is still false, and the next Refresh
	// builds again.
	built_ = true;
}

// Follows `count` changes from `at` on, all of one relation and one direction.
void KeptViewAnswer::Follow(duckdb_connection connection, const Snapshot &snapshot, const ViewChange &first,
                            std::size_t count, const std::vector<ViewChange> &changes, std::size_t at) {
	// The relation is sure to be found, since Follows has refused changes of other relations.
	std::size_t table = static_cast<std::size_t>(
	    std::find(tables_.begin(), tables_.end(), first.relation) - tables_.begin());
	const auto &columns = columns_.at(tables_[table]);
	std::vector<RowValues> rows;
	for (std::size_t i = at; i < at + count; i++) {
		rows.push_back(changes[i].values);
	}
	Run(connection, "CREATE OR REPLACE TEMP TABLE " + Table("delta") + " AS SELECT * FROM (" +
	                    RelationRowsSelect(snapshot.tables[table], columns, rows, snapshot.name) + ") AS \"rows\"(" +
	                    ColumnList(columns) + ")");
	std::vector<std::string> table_columns, view_columns;
	for (const auto &column : columns) {
		table_columns.push_back(column.name);
	}
	for (const auto &column : snapshot.schema) {
		view_columns.push_back(column.name);
	}
	const std::string answer = Table("answer");
	const std::string view = Q(snapshot.name) + "(" + ColumnList(snapshot.schema) + ")";
	std::vector<std::pair<std::size_t, std::string>> by_change;
	// When the recursive rule equates view columns with columns of this table, just the answer
	// rows that can join a changed row are read.
	auto equal = recursive_columns_.view_equals.find(tables_[table]);
	if (equal != recursive_columns_.view_equals.end()) {
		by_change = equal->second;
	}
	// Two settings for the same rules. Here the changed table stands for its changed rows and the
	// view for the answer as it is, giving the first consequences; over_copies reads the full
	// copies and leaves the view to be defined as the rounds' own recursion.
	const std::string with_answer =
	    "WITH " + Ctes(snapshot, table) + ", " + view + " AS (" + ViewRows(snapshot, by_change, Table("delta")) + ") ";
	const std::string over_copies = "WITH RECURSIVE " + Ctes(snapshot, std::nullopt) + ", " + view + " AS ";
	const std::string step = RuleOperand(snapshot.recursive);
	if (first.multiplicity > 0) {
		// The rules over the added rows alone; what the answer lacks of it, followed round by round.
		Derive(connection, snapshot, with_answer + "SELECT * FROM (" + RulesReading(snapshot, tables_[table]) +
		                                 ") AS \"derived\"", "ANTI");
		// The copy must hold the added rows before the rounds run, because a newly derived answer
		// row may itself join one of them.
		Run(connection, "INSERT INTO " + Mirror(table) + " SELECT * FROM " + Table("delta"));
		// Rounds over the new rows only; what they reach that the answer held is left out once, at the end.
		Run(connection, "CREATE OR REPLACE TEMP TABLE " + Table("found") + " AS " + over_copies + "(SELECT * FROM " +
		                    Table("start") + " UNION " + step + ") SELECT * FROM " + Q(snapshot.name));
		// From here the scratch table no longer holds the base table's rows but the answer rows
		// gained, which are both inserted and recorded.
		Run(connection, "CREATE OR REPLACE TEMP TABLE " + Table("delta") + " AS " +
		                    Matching(snapshot, "SELECT * FROM " + Table("found"), "ANTI", answer));
		Run(connection, "INSERT INTO " + answer + " SELECT * FROM " + Table("delta"));
		KeepChanges(connection, Table("delta"), 1);
		return;
	}
	// The answer rows derived through the removed rows, and through those in turn: all of them go, then the
	// ones the rows left still derive come back, and through them the rest they derive of what went.
	Derive(connection, snapshot, with_answer + "SELECT * FROM (" + RulesReading(snapshot, tables_[table]) +
	                                 ") AS \"derived\"", "SEMI");
	Run(connection, "DELETE FROM " + Mirror(table) + " USING " + Table("delta") + " WHERE " +
	                    SameRows(Mirror(table), Table("delta"), table_columns));
	// The answer was closed under the rules over the rows before the removal, so what the removed rows'
	// consequences derive over fewer rows is in it already.
	Run(connection, "CREATE OR REPLACE TEMP TABLE " + Table("lost") + " AS " + over_copies + "(SELECT * FROM " +
	                    Table("start") + " UNION " + step + ") SELECT * FROM " + Q(snapshot.name));
	Run(connection, "DELETE FROM " + answer + " USING " + Table("lost") + " WHERE " +
	                    SameRows(answer, Table("lost"), view_columns));
	// A lost row may have another derivation. Take paths over the edges (1,2), (2,3) and (1,3),
	// with (2,3) removed: the paths (2,3) and (1,3) are both taken out, then (1,3) comes back
	// through its own edge, and the net loss is (2,3) alone.
	std::string every_rule = "(" + TypedEmptySelect(snapshot.schema) + ")";
	for (const auto &rule : snapshot.rules) {
		every_rule += " UNION " + RuleOperand(rule);
	}
	every_rule += " UNION " + step;
	// Where an answer column is copied from a view column, a derivation of a lost row must start
	// from a view row with that same value. A negative entry means there is no such column, and it
	// narrows nothing.
	std::vector<std::pair<std::size_t, std::string>> by_answer;
	for (std::size_t i = 0; i < recursive_columns_.answer_from_view.size() && i < snapshot.schema.size(); i++) {
		if (recursive_columns_.answer_from_view[i] >= 0) {
			by_answer.emplace_back(static_cast<std::size_t>(recursive_columns_.answer_from_view[i]),
			                       snapshot.schema[i].name);
		}
	}
	Run(connection, "CREATE OR REPLACE TEMP TABLE " + Table("start") + " AS WITH " + Ctes(snapshot, std::nullopt) + ", " +
	                    view + " AS (" + ViewRows(snapshot, by_answer, Table("lost")) + ") " +
	                    Matching(snapshot, every_rule, "SEMI", Table("lost")));
	// INTERSECT holds the rounds to rows that were taken out. Anything else they reach is still in
	// the answer and would be inserted a second time.
	Run(connection, "CREATE OR REPLACE TEMP TABLE " + Table("found") + " AS " + over_copies + "(SELECT * FROM " +
	                    Table("start") + " UNION SELECT * FROM (" + step + " INTERSECT SELECT * FROM " + Table("lost") +
	                    ") AS \"next\") SELECT * FROM " + Q(snapshot.name));
	Run(connection, "INSERT INTO " + answer + " SELECT * FROM " + Table("found"));
	// What was taken out and did not come back is the real loss, and just that is recorded.
	Run(connection, "CREATE OR REPLACE TEMP TABLE " + Table("delta") + " AS " +
	                    Matching(snapshot, "SELECT * FROM " + Table("lost"), "ANTI", Table("found")));
	KeepChanges(connection, Table("delta"), -1);
}

// Records the rows under the round in progress. The groups of one Refresh share that round, so a
// row can appear in it both as gained and as lost.
void KeptViewAnswer::KeepChanges(duckdb_connection connection, const std::string &rows, int change) {
	if (!keeping_changes_) {
		return;
	}
	kept_changes_ += CountOf(QueryConnection(connection, "INSERT INTO " + Table("changes") + " SELECT " +
	                                                         std::to_string(rounds_ + 1) + ", " + std::to_string(change) +
	                                                         ", * FROM " + rows));
	if (kept_changes_ > kMostAnswerChangesKept) {
		Run(connection, "DELETE FROM " + Table("changes"));
		kept_changes_ = 0;
		forgotten_ = rounds_ + 1;
	}
}

// The build and the round within it: "2:5" is the second build after five rounds of changes.
std::string KeptViewAnswer::Version() const {
	return std::to_string(builds_) + ":" + std::to_string(rounds_);
}

// Joining one row to an empty selection of the answer yields exactly one row with the answer's
// columns as typed NULLs. It carries the version even when there is no change to report, and its
// column types fit the UNION ALL in ChangesSql.
std::string KeptViewAnswer::Marker(const std::string &change) const {
	return "SELECT " + QuoteLiteral(Version()) + " AS \"__marlo_version\", CAST(" + std::to_string(rounds_) +
	       " AS UBIGINT) AS \"__marlo_round\", CAST(" + change +
	       " AS INTEGER) AS \"__marlo_change\", \"none\".* FROM (SELECT 1) AS \"one\" LEFT JOIN (SELECT * FROM " +
	       Table("answer") + " LIMIT 0) AS \"none\" ON true";
}

// With build 2, forgotten_ at 3 and rounds_ at 5, "2:4" gives round 4, while "2:2" is too old,
// "2:6" lies ahead and "1:4" belongs to another build. A round equal to forgotten_ is still good,
// since just later changes are needed.
std::optional<uint64_t> KeptViewAnswer::KnownRound(const std::string &since) const {
	auto colon = since.find(':');
	bool known = colon != std::string::npos && since.substr(0, colon) == std::to_string(builds_);
	uint64_t round = known ? std::strtoull(since.c_str() + colon + 1, nullptr, 10) : 0;
	if (!known || round < forgotten_ || round > rounds_) {
		return std::nullopt;
	}
	return round;
}

std::optional<KeptViewAnswer::PairChanges> KeptViewAnswer::ClosureChangesSince(const std::string &since) {
	if (!closure_) {
		return std::nullopt;
	}
	// Switched on even if this request cannot be met, so that the rounds from now on are recorded
	// for the next one.
	keeping_changes_ = true;
	auto round = KnownRound(since);
	if (!round) {
		return std::nullopt;
	}
	// Asking from a round also acknowledges it: changes up to there are erased for good. Another
	// reader still at an earlier round will find its version unknown and has to take the whole
	// answer.
	closure_changes_.erase(std::remove_if(closure_changes_.begin(), closure_changes_.end(),
	                                      [&](const ClosureChange &change) { return change.round <= *round; }),
	                       closure_changes_.end());
	forgotten_ = *round;
	return PairChanges {Version(), rounds_, closure_columns_, closure_changes_};
}

std::string KeptViewAnswer::ChangesSql(Engine &engine, const std::string &since) {
	keeping_changes_ = true;
	auto round = KnownRound(since);
	if (!round || closure_) {
		// A closure's known changes are read with ClosureChangesSince.
		return Marker("NULL");
	}
	auto taken = engine.internal.WithConnection([&](duckdb_connection connection) {
		return CountOf(QueryConnection(connection, "DELETE FROM " + Table("changes") + " WHERE \"__marlo_round\" <= " +
		                                               std::to_string(*round)));
	});
	// The smaller of the two is taken because the counter is unsigned and must not wrap below
	// zero.
	kept_changes_ -= std::min(kept_changes_, taken);
	forgotten_ = *round;
	return Marker("0") + " UNION ALL SELECT " + QuoteLiteral(Version()) +
	       ", \"__marlo_round\", \"__marlo_change\", * EXCLUDE (\"__marlo_round\", \"__marlo_change\") FROM " +
	       Table("changes");
}

// Returns false when the view cannot be kept, and true once the kept state matches the view as the
// snapshot saw it. An error during a build is passed on to the caller.
bool KeptViewAnswer::Refresh(Engine &engine, const std::string &name,
                             const std::map<std::string, std::vector<ColumnSpec>> &columns) {
	auto take = [&](bool with_rows) {
		return engine.state.ReadViews([&](const ViewRegistry &registry) {
			std::optional<Snapshot> out;
			auto view = std::dynamic_pointer_cast<RuleView>(registry.Find(name));
			// Refused are views that are missing, not recursive, weighted or not boolean, and
			// views with rows stored under their own name, since such rows come from no rule and
			// would be lost here.
			if (!view || !view->IsRecursive() || view->IsWeighted() || !view->IsBoolean() ||
			    view->RowCount(view->Name()) > 0) {
				return out;
			}
			Snapshot snapshot;
			snapshot.definition = view->Definition();
			snapshot.applied = view->Applied();
			snapshot.name = view->Name();
			snapshot.schema = view->Schema();
			snapshot.rules = view->Rules();
			snapshot.recursive = view->RecursiveSql();
			snapshot.tables = view->BaseTables();
			if (built_ && definition_ == snapshot.definition && columns == columns_) {
				snapshot.changes = view->ChangesSince(definition_, applied_);
			}
			// Copying all base rows is costly, so it is done just for a build and not for the
			// first look.
			if (with_rows) {
				for (const auto &table : snapshot.tables) {
					std::vector<RowValues> rows;
					for (auto &row : view->Rows(table)) {
						rows.push_back(std::move(row.values));
					}
					snapshot.rows.push_back(std::move(rows));
				}
			}
			out.emplace(std::move(snapshot));
			return out;
		});
	};
	auto snapshot = take(false);
	if (!snapshot) {
		return false;
	}
	// Shape runs once for each new definition; the test of keepable_ below covers a definition
	// that was already judged.
	if (shaped_definition_ != snapshot->definition && !Shape(engine, *snapshot)) {
		return false;
	}
	if (!keepable_) {
		return false;
	}
	bool followed = false;
	if (snapshot->changes && closure_ && Follows(*snapshot->changes)) {
		// In memory: nothing is written until the answer table is read.
		followed = FollowClosure(*snapshot->changes);
		if (followed) {
			applied_ = snapshot->applied;
			// Without changes the round stays the same, so a reader's version remains the current
			// one.
			rounds_ += snapshot->changes->empty() ? 0 : 1;
		} else {
			built_ = false;
		}
	} else if (snapshot->changes && Follows(*snapshot->changes)) {
		followed = engine.internal.WithConnection([&](duckdb_connection connection) {
			const auto &changes = *snapshot->changes;
			if (changes.empty()) {
				return true;
			}
			try {
				// One transaction: the statements of a round commit once.
				Run(connection, "BEGIN TRANSACTION");
				// Neighbouring changes of the same relation and direction go as one batch. Three
				// additions, a removal and another addition make batches of 3, 1 and 1. Keeping
				// the order matters when a row is added and later removed.
				for (std::size_t at = 0; at < changes.size();) {
					std::size_t count = 1;
					while (at + count < changes.size() && changes[at + count].relation == changes[at].relation &&
					       changes[at + count].multiplicity == changes[at].multiplicity) {
						count++;
					}
					Follow(connection, *snapshot, changes[at], count, changes, at);
					at += count;
				}
				Run(connection, "COMMIT");
			} catch (const MarloError &) {
				// Halfway through, the copies no longer match any state of the view: built anew below.
				try {
					Run(connection, "ROLLBACK");
				} catch (const MarloError &) {
					// Not in a transaction any more; nothing to undo.
				}
				built_ = false;
				return false;
			}
			// Moved on after the commit alone, so the applied position never runs ahead of the
			// tables.
			applied_ = snapshot->applied;
			rounds_ += changes.empty() ? 0 : 1;
			return true;
		});
	}
	if (!followed) {
		columns_ = columns;
		snapshot = take(true);
		// The registry was released between the two looks. If the view was replaced meanwhile,
		// Shape's findings no longer describe it and nothing is built.
		if (!snapshot || snapshot->definition != shaped_definition_) {
			return false;
		}
		engine.internal.WithConnection([&](duckdb_connection connection) { Build(connection, *snapshot); });
	}
	// Comes last, when the kept state already includes these changes; let go any earlier, they
	// would be missing after a failure. The view is looked up again because it may have been
	// removed since the snapshot.
	engine.state.WithViews([&](ViewRegistry &registry) {
		if (auto view = std::dynamic_pointer_cast<RuleView>(registry.Find(name))) {
			view->ForgetChangesUpTo(definition_, applied_);
		}
	});
	return true;
}

} // namespace glue
} // namespace marlo
