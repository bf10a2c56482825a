// SQL surface of the Datalog rules. Registration reads and plans the rule against the catalog as it
// stands (so a rule that cannot run is refused then, with its reason) and stores its text; evaluation
// plans every stored rule again, orders the program and runs it to a fixpoint on the engine's own
// connection, inside one transaction: a failure leaves every table as it was.
#include "duckdb/datalog_functions.hpp"

#include "duckdb/background_table.hpp"
#include "duckdb/datalog_native.hpp"
#include "duckdb/datalog_replace.hpp"
#include "duckdb/datalog_stored_facts.hpp"
#include "duckdb/engine.hpp"
#include "duckdb/query_road.hpp"
#include "duckdb/text_table.hpp"
#include "marlo/common/error.hpp"
#include "marlo/common/interrupt.hpp"
#include "marlo/common/json_text.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/common/text.hpp"
#include "marlo/datalog/program_sql.hpp"
#include "marlo/datalog/rule_plan.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace marlo {
namespace glue {

namespace {

using datalog::RulePlan;

// Rounds of one stratum before evaluation gives up; the overload with an argument overrides it.
constexpr int64_t kDefaultIterationCap = 10000;

std::vector<RulePlan> PlanRules(const std::vector<datalog::StoredRule> &rules, const SemanticCatalog &catalog,
                                const CompileEnvironment &environment = CompileEnvironment()) {
	std::vector<RulePlan> plans;
	for (const auto &rule : rules) {
		plans.push_back(datalog::PlanRule(datalog::ParseRuleEnvelope(rule.name, rule.envelope), catalog, environment));
	}
	// The columns other heads write are rebuilt: the entity heads' values of them are written back.
	std::set<std::string> rebuilt_columns;
	for (const auto &plan : plans) {
		for (const auto &head : plan.heads) {
			if (head.target.kind == datalog::WriteTarget::Kind::COLUMN) {
				rebuilt_columns.insert(head.target.storage);
			}
		}
	}
	size_t planned = plans.size();
	for (size_t i = 0; i < planned && !rebuilt_columns.empty(); i++) {
		if (auto fields = datalog::EntityFieldPlan(plans[i], rebuilt_columns)) {
			plans.push_back(std::move(*fields));
		}
	}
	return plans;
}

std::vector<RulePlan> PlanAll(Engine &engine) {
	std::vector<datalog::StoredRule> rules = engine.datalog_rules.Snapshot();
	return engine.state.ReadCatalog(
	    [&](const SemanticCatalog &catalog) { return PlanRules(rules, catalog, TypedEnvironment(engine)); });
}

// The plans of one evaluation. `keyed`, when present, are the same rules compiled knowing which columns hold only
// members of a concept table: bridge ends the program itself fills with members (DerivedMemberColumns), and child
// columns of FOREIGN KEY constraints that DuckDB enforces, as the query road knows them. A join to a concept
// table that such a column already stands for is left out, as the query road leaves it out. `enforced` holds
// the enforced keys the keyed plans rest on, as read from the committed catalog.
struct EvaluationPlans {
	std::vector<RulePlan> plain;
	std::optional<std::vector<RulePlan>> keyed;
	EnforcedKeyCache::Map enforced;
};

EvaluationPlans PlanEvaluation(Engine &engine) {
	std::vector<datalog::StoredRule> rules = engine.datalog_rules.Snapshot();
	EvaluationPlans result;
	engine.state.ReadCatalog([&](const SemanticCatalog &catalog) {
		result.plain = PlanRules(rules, catalog, TypedEnvironment(engine));
		if (result.plain.empty()) {
			return 0;
		}
		auto members = datalog::DerivedMemberColumns(result.plain);
		if (members.empty()) {
			// No member column of the program's own and no enforced key known: a compile knowing keys would give
			// the plain plans again.
			std::optional<EnforcedKeyCache::Map> known = engine.enforced_keys.Find(engine.state.CatalogGeneration());
			if (known && known->empty()) {
				return 0;
			}
		}
		// The types the compile compares before it leaves a join out, asked for at once.
		std::set<std::string> tables;
		for (const auto &member : members) {
			tables.insert(member.first.first);
			tables.insert(member.second.first);
		}
		std::optional<EnforcedKeyCache::Map> keys_read;
		if (!tables.empty()) {
			keys_read = CacheColumnTypes(engine, tables, true);
		}
		ForeignKeyLookup enforced = EnforcedKeyLookup(engine, std::move(keys_read));
		// The columns on either side of a key given out: their types decide whether the join may go.
		std::set<std::pair<std::string, std::string>> key_columns;
		CompileEnvironment environment;
		environment.foreign_key = [&](const std::string &table,
		                              const std::string &column) -> std::optional<EnforcedKey> {
			auto asked = std::make_pair(ToLower(table), ToLower(column));
			std::optional<EnforcedKey> key = enforced(table, column);
			if (key) {
				result.enforced.emplace(asked, *key);
			} else if (auto found = members.find(asked); found != members.end()) {
				key = EnforcedKey {found->second.first, found->second.second, false};
			}
			if (key) {
				key_columns.insert(asked);
				key_columns.emplace(ToLower(key->parent_table), ToLower(key->parent_column));
			}
			return key;
		};
		// Every column's type, as the plain plans read them: the body reads the same, only its joins may differ.
		CompileEnvironment typed = TypedEnvironment(engine);
		environment.column_type = typed.column_type;
		environment.check_single_expression = typed.check_single_expression;
		try {
			std::vector<RulePlan> keyed = PlanRules(rules, catalog, environment);
			if (!key_columns.empty()) {
				result.keyed = std::move(keyed);
			}
		} catch (const MarloError &) {
			// The plain plans stand.
		}
		return 0;
	});
	return result;
}

// Whether the transaction open on `connection` still has every enforced key in `used`, each to the same parent
// (and NOT NULL where that was counted on): the keys were read from the committed catalog before it began.
bool EnforcedKeysStand(duckdb_connection connection, const EnforcedKeyCache::Map &used) {
	if (used.empty()) {
		return true;
	}
	EnforcedKeyCache::Map now =
	    ReadEnforcedKeys([connection](const std::string &sql) { return QueryConnection(connection, sql); });
	for (const auto &entry : used) {
		auto found = now.find(entry.first);
		if (found == now.end() || ToLower(found->second.parent_table) != ToLower(entry.second.parent_table) ||
		    ToLower(found->second.parent_column) != ToLower(entry.second.parent_column) ||
		    (entry.second.child_not_null && !found->second.child_not_null)) {
			return false;
		}
	}
	return true;
}

// Runs one statement on the engine's connection and answers the rows it changed.
uint64_t Run(duckdb_connection connection, const std::string &sql) {
	duckdb_result result;
	if (duckdb_query(connection, sql.c_str(), &result) == DuckDBError) {
		const char *message = duckdb_result_error(&result);
		std::string text = message ? message : "unknown error";
		duckdb_destroy_result(&result);
		throw MarloError(text);
	}
	uint64_t changed = duckdb_rows_changed(&result);
	duckdb_destroy_result(&result);
	return changed;
}

std::string RuleNames(const std::vector<RulePlan> &plans, const datalog::Stratum &stratum) {
	std::string names;
	for (size_t rule : stratum.rules) {
		names += (names.empty() ? "" : ", ") + plans[rule].name;
	}
	return names;
}

int64_t QueryInteger(duckdb_connection connection, const std::string &sql);

// Runs the steps of one stratum. A scratch table is made anew each time it is filled: emptied and refilled
// instead, it would keep every row it ever held until the evaluation's transaction ends (deleted rows stay for a
// rollback), and each round would scan more of them (at 10,000 nodes, round 300 of a summed value spent 12 ms
// on its scratch rows instead of 2). (Statements are not kept prepared across rounds: an UPDATE ... FROM that
// reads the table it writes, executed again from one preparation, saw its own earlier writes wrongly and never
// settled.)
class StepRunner {
public:
	explicit StepRunner(duckdb_connection connection) : connection_(connection) {
	}

	uint64_t Run(const datalog::SqlStep &step) {
		if (!step.only_if_rows.empty()) {
			auto made = scratch_rows_.find(step.only_if_rows);
			if (made != scratch_rows_.end() && made->second == 0) {
				return 0;
			}
		}
		if (step.count_query) {
			return static_cast<uint64_t>(QueryInteger(connection_, step.sql));
		}
		if (step.scratch.empty()) {
			return marlo::glue::Run(connection_, step.sql);
		}
		// The statement answers the rows it stored.
		int64_t rows =
		    QueryInteger(connection_, "CREATE OR REPLACE TEMP TABLE " + QuoteIdentifier(step.scratch) + " AS " + step.sql);
		scratch_rows_[step.scratch] = static_cast<uint64_t>(std::max<int64_t>(rows, 0));
		return 0;
	}

private:
	duckdb_connection connection_;
	// The rows each scratch table held when last made.
	std::map<std::string, uint64_t> scratch_rows_;
};

uint64_t RunSteps(StepRunner &runner, const std::vector<datalog::SqlStep> &steps, const std::vector<RulePlan> &plans,
                  const datalog::Stratum &stratum, const Interrupt &interrupt) {
	uint64_t changed = 0;
	for (const auto &step : steps) {
		interrupt.Check();
		try {
			uint64_t rows = runner.Run(step);
			changed += step.counts_changes ? rows : 0;
		} catch (const MarloError &error) {
			// A statement stopped by the engine's own interrupt: the evaluation was asked to stop.
			interrupt.Check();
			throw MarloError("marlo: Datalog evaluation failed in rule(s) " + RuleNames(plans, stratum) + ": " +
			                 error.what());
		}
	}
	return changed;
}

// The column names and types of a query's rows, as DESCRIBE gives them; empty when the query does not bind.
std::vector<std::pair<std::string, std::string>> ColumnTypes(duckdb_connection connection, const std::string &query) {
	std::vector<std::pair<std::string, std::string>> columns;
	duckdb_result result;
	if (duckdb_query(connection, ("DESCRIBE " + query).c_str(), &result) == DuckDBError) {
		duckdb_destroy_result(&result);
		return columns;
	}
	for (idx_t row = 0; row < duckdb_row_count(&result); row++) {
		char *name = duckdb_value_varchar(&result, 0, row);
		char *type = duckdb_value_varchar(&result, 1, row);
		columns.emplace_back(name ? name : "", type ? type : "");
		duckdb_free(name);
		duckdb_free(type);
	}
	duckdb_destroy_result(&result);
	return columns;
}

// Whether one of `names` is a view of the database (or the views cannot be listed).
bool NamesAView(duckdb_connection connection, const std::set<std::string> &names) {
	duckdb_result result;
	if (duckdb_query(connection, "SELECT lower(view_name) FROM duckdb_views() WHERE NOT internal", &result) ==
	    DuckDBError) {
		duckdb_destroy_result(&result);
		return true;
	}
	bool found = false;
	for (idx_t row = 0; row < duckdb_row_count(&result) && !found; row++) {
		char *name = duckdb_value_varchar(&result, 0, row);
		found = name && names.count(name);
		duckdb_free(name);
	}
	duckdb_destroy_result(&result);
	return found;
}

// Whether no collation can apply to any text the recursive query compares: none by default, none declared by a
// table or a view, and none written in the rules (the word anywhere, even inside a string, is enough to refuse;
// the rules call no function or macro that could add one).
bool NoCollations(duckdb_connection connection, const datalog::RecursiveStratum &stratum) {
	if (ToLower(stratum.sql).find("collate") != std::string::npos) {
		return false;
	}
	duckdb_result result;
	if (duckdb_query(connection,
	                 "SELECT current_setting('default_collation') = '' AND NOT EXISTS (SELECT 1 FROM duckdb_tables() "
	                 "WHERE sql ILIKE '%collate%') AND NOT EXISTS (SELECT 1 FROM duckdb_views() WHERE NOT internal "
	                 "AND sql ILIKE '%collate%')",
	                 &result) == DuckDBError) {
		duckdb_destroy_result(&result);
		return false;
	}
	bool none = duckdb_value_boolean(&result, 0, 0);
	duckdb_destroy_result(&result);
	return none;
}

// Whether the recursive query keeps exactly the pairs the rounds keep: the rules read no view, every column of
// the table is one the rules write, and every head gives each column the table's own type, so that no value is converted on its way
// into the table. Integers are equal in the query's union exactly when they are equal to a stored row; so is
// text, as long as no collation applies (the union compares bytes where a collation makes texts equal).
// `any_view` is false when the evaluation found no view of the user's, which it never makes.
bool FitsRecursiveQuery(duckdb_connection connection, const datalog::RecursiveStratum &stratum, bool any_view) {
	static const std::set<std::string> integers = {"TINYINT",  "SMALLINT",  "INTEGER",   "BIGINT",  "HUGEINT",
	                                               "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "UHUGEINT"};
	if (any_view && NamesAView(connection, stratum.names)) {
		return false;
	}
	bool text = false;
	auto stored = ColumnTypes(connection, "SELECT * FROM " + QuoteIdentifier(stratum.table));
	if (stored.size() != stratum.columns.size()) {
		return false;
	}
	std::vector<std::string> types;
	for (const auto &column : stratum.columns) {
		auto found = std::find_if(stored.begin(), stored.end(),
		                          [&](const auto &entry) { return ToLower(entry.first) == ToLower(column); });
		if (found == stored.end() || (!integers.count(found->second) && found->second != "VARCHAR")) {
			return false;
		}
		text = text || found->second == "VARCHAR";
		types.push_back(found->second);
	}
	for (const auto &query : stratum.head_queries) {
		auto derived = ColumnTypes(connection, query);
		if (derived.size() != types.size()) {
			return false;
		}
		for (size_t i = 0; i < types.size(); i++) {
			if (derived[i].second != types[i]) {
				return false;
			}
		}
	}
	return !text || NoCollations(connection, stratum);
}

// The one integer a query answers.
int64_t QueryInteger(duckdb_connection connection, const std::string &sql) {
	duckdb_result result;
	if (duckdb_query(connection, sql.c_str(), &result) == DuckDBError) {
		std::string text = duckdb_result_error(&result) ? duckdb_result_error(&result) : "unknown error";
		duckdb_destroy_result(&result);
		throw MarloError(text);
	}
	int64_t value = duckdb_value_int64(&result, 0, 0);
	duckdb_destroy_result(&result);
	return value;
}

// Whether `table` can hold no row twice: a PRIMARY KEY or UNIQUE constraint covers exactly `columns`, or it is
// a table the rules replaced without its key over those columns.
bool HoldsNoRowTwice(duckdb_connection connection, const std::string &table, const std::vector<std::string> &columns) {
	std::string names;
	for (const auto &column : columns) {
		names += (names.empty() ? "" : "\x01") + column;
	}
	try {
		TextRows rows = QueryConnection(
		    connection,
		    "SELECT (SELECT count(*) FROM duckdb_constraints() WHERE constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND "
		    "database_name = current_database() AND schema_name = current_schema() AND lower(table_name) = lower($1) "
		    "AND list_sort(list_transform(constraint_column_names, c -> lower(c))) = "
		    "list_sort(string_split(lower($2), chr(1)))) + (SELECT count(*) FROM duckdb_tables() AS t WHERE "
		    "comment = $3 AND database_name = current_database() AND schema_name = current_schema() AND "
		    "lower(table_name) = lower($1) AND (SELECT list_sort(list(lower(column_name))) FROM duckdb_columns() AS c "
		    "WHERE c.table_oid = t.table_oid) = list_sort(string_split(lower($2), chr(1))))",
		    {table, names, kKeyOwed});
		return !rows.rows.empty() && rows.rows[0][0] && *rows.rows[0][0] != "0";
	} catch (const MarloError &) {
		return false;
	}
}

// Runs the stratum's recursive query and answers its rounds, counted as the rounds of the semi-naive evaluation:
// the first, one per round the recursive part ran after rounds that found pairs (the last of them finding none),
// or the first alone when it found nothing. The query fills the emptied table; or, `in_place` (a table that holds
// no row twice, not emptied), the rows no longer derived go and the new ones come, so that an evaluation that
// changes little rewrites little of the table and its key index.
int64_t RunRecursiveStratum(duckdb_connection connection, const datalog::RecursiveStratum &whole,
                            const std::vector<RulePlan> &plans, const datalog::Stratum &stratum,
                            int64_t iteration_cap, bool in_place, const Interrupt &interrupt) {
	std::string counter = QuoteIdentifier(whole.counter);
	Run(connection, "CREATE OR REPLACE TEMP SEQUENCE " + counter);
	StepRunner runner(connection);
	uint64_t found = 0;
	if (in_place) {
		std::string pairs = QuoteIdentifier("__marlo_datalog_closure");
		std::string table = QuoteIdentifier(whole.table);
		std::string columns;
		std::string same;
		for (const auto &column : whole.columns) {
			std::string name = QuoteIdentifier(column);
			columns += (columns.empty() ? "" : ", ") + name;
			same += (same.empty() ? "" : " AND ") + std::string("\"__new\".") + name + " = \"__old\"." + name;
		}
		RunSteps(runner, {{"CREATE OR REPLACE TEMP TABLE " + pairs + " AS " + whole.query, false}}, plans, stratum,
		         interrupt);
		found = static_cast<uint64_t>(QueryInteger(connection, "SELECT count(*) FROM " + pairs));
		RunSteps(runner,
		         {{"DELETE FROM " + table + " AS \"__old\" WHERE NOT EXISTS (SELECT 1 FROM " + pairs +
		               " AS \"__new\" WHERE " + same + ")",
		           false},
		          {"INSERT INTO " + table + " (" + columns + ") SELECT " + columns + " FROM " + pairs +
		               " AS \"__new\" WHERE NOT EXISTS (SELECT 1 FROM " + table + " AS \"__old\" WHERE " + same + ")",
		           false}},
		         plans, stratum, interrupt);
	} else {
		found = RunSteps(runner, {datalog::SqlStep {whole.sql, true}}, plans, stratum, interrupt);
	}
	int64_t ran = QueryInteger(connection, "SELECT nextval(" + QuoteLiteral(whole.counter) + ") - 1");
	Run(connection, "DROP SEQUENCE " + counter);
	// The recursive part runs once even after a first round that found nothing; that round was the only one.
	if (found == 0) {
		return 1;
	}
	if (ran >= iteration_cap) {
		throw MarloError("marlo: Datalog evaluation did not converge after " + std::to_string(iteration_cap) +
		                 " iterations (semiring " + datalog::SemiringNameOf(plans, stratum) + ")");
	}
	return ran + 1;
}

// Which rounds a summed stratum runs (in the order of the setting's words).
enum class SummedRounds { AUTO, NAIVE, SEMI_NAIVE };

// How one evaluation runs.
struct EvaluationOptions {
	int64_t iteration_cap = kDefaultIterationCap;
	// Strata that fit an in-memory fixpoint are computed there.
	bool in_memory = true;
	SummedRounds summed_rounds = SummedRounds::AUTO;
	// What the user stored in a relation that rules write is kept (datalog_stored_facts.hpp); false rebuilds
	// such a relation from its rules alone.
	bool keep_stored = true;
};

// Summed strata run semi-naive rounds only where the setting asks for them. No size measured gave them a lead to
// choose them by (bench_datalog_recursion.py, walk_mass: 1.3 to 1.6 times the time of a naive round at 1,000 and
// 10,000 nodes, 10 to 40% more at 100,000, even within the noise at 300,000): a round still scans the tables its
// bodies join, twice (the rows written as they are and as they were), in several statements, where a naive round
// is one statement spread over every core.

// One round of a semi-naive stratum: the first round's steps for `full` (a recount of everything), else the later
// rounds' steps, unless the running totals lost their exactness on the way, where the round recounts after all.
uint64_t RunSemiNaiveRound(StepRunner &runner, const datalog::SemiNaiveSteps &steps, bool full, bool exact_check,
                           const std::vector<RulePlan> &plans, const datalog::Stratum &stratum,
                           const Interrupt &interrupt, duckdb_connection connection) {
	if (full) {
		return RunSteps(runner, steps.first_round, plans, stratum, interrupt);
	}
	size_t checked = exact_check ? steps.checked_steps : 0;
	std::vector<datalog::SqlStep> moving(steps.next_round.begin(), steps.next_round.begin() + checked);
	uint64_t changed = RunSteps(runner, moving, plans, stratum, interrupt);
	if (exact_check && QueryInteger(connection, steps.exact_check) > 0) {
		return changed + RunSteps(runner, steps.first_round, plans, stratum, interrupt);
	}
	std::vector<datalog::SqlStep> rest(steps.next_round.begin() + checked, steps.next_round.end());
	return changed + RunSteps(runner, rest, plans, stratum, interrupt);
}

// What each rule reads of the program's own storage through views of the user's: its plan knows a view by the
// view's name only, so without this a rule reading a table the recursion writes through a view would run as if it
// read a table nothing writes (once, and before the rules that write it). A view reads every storage of each table
// its SQL names, and what the views it names read. The names are taken from the SQL's words, so a view whose text
// merely mentions a written table's name counts as reading it: the rules then run in a safer order and round than
// needed, never a wrong one.
struct ViewReads {
	// Per rule: the storages it reads through views, and whether it reads one of those views under a negation.
	std::vector<std::set<std::string>> storages;
	std::vector<bool> negated;
	bool any = false;
};

ViewReads ReadsThroughViews(duckdb_connection connection, const std::vector<RulePlan> &plans, bool any_view) {
	ViewReads found {std::vector<std::set<std::string>>(plans.size()), std::vector<bool>(plans.size()), false};
	std::map<std::string, std::set<std::string>> written;
	for (const auto &plan : plans) {
		for (const auto &head : plan.heads) {
			written[ToLower(head.target.table)].insert(head.target.storage);
		}
	}
	// The user's views are named first: reading their text makes DuckDB write out the text of every system view
	// too (some 1.5 ms each evaluation), which a program without views of its own never needs.
	if (!any_view) {
		return found;
	}
	std::map<std::string, std::set<std::string>> views;
	for (const auto &row : QueryConnection(connection, "SELECT lower(view_name), sql FROM duckdb_views() WHERE NOT "
	                                                   "internal").rows) {
		if (row[0] && row[1]) {
			views[*row[0]] = datalog::NamesIn(*row[1]);
		}
	}
	if (views.empty()) {
		return found;
	}
	for (size_t rule = 0; rule < plans.size(); rule++) {
		std::vector<std::string> pending;
		for (const auto &name : datalog::NamesIn(plans[rule].body_sql)) {
			if (views.count(name)) {
				pending.push_back(name);
			}
		}
		std::set<std::string> seen;
		while (!pending.empty()) {
			std::string view = pending.back();
			pending.pop_back();
			if (!seen.insert(view).second) {
				continue;
			}
			for (const auto &name : views.at(view)) {
				auto table = written.find(name);
				if (table != written.end()) {
					found.storages[rule].insert(table->second.begin(), table->second.end());
				}
				if (views.count(name)) {
					pending.push_back(name);
				}
			}
		}
		if (found.storages[rule].empty()) {
			continue;
		}
		found.any = true;
		// A read's storage names its table after the kind ("table:walk", "col:person.mass").
		for (const auto &read : plans[rule].reads) {
			size_t colon = read.storage.find(':');
			std::string rest = colon == std::string::npos ? read.storage : read.storage.substr(colon + 1);
			for (const auto &view : seen) {
				bool names = rest == view || rest.rfind(view + ".", 0) == 0;
				found.negated[rule] = found.negated[rule] || (names && read.negated);
			}
		}
	}
	return found;
}

// KeepStoredFacts for the stratum whose rules are `rules`, a failure naming them.
void KeepStoredFactsOf(duckdb_connection connection, const std::vector<StoredStorage> &stored, StoredSums &sums,
                       const std::string &rules, const Interrupt &interrupt) {
	try {
		KeepStoredFacts(connection, stored, sums);
	} catch (const InterruptedError &) {
		throw;
	} catch (const MarloError &error) {
		interrupt.Check();
		throw MarloError("marlo: Datalog evaluation failed in rule(s) " + rules + ": " + error.what());
	}
}

// `beside` is a second connection to the database, for reads that need not see this evaluation's writes.
std::vector<capi::TextRow> EvaluateProgram(duckdb_connection connection, InternalConnection &beside,
                                           ClosureCaches &caches, const std::vector<RulePlan> &registered,
                                           const EvaluationOptions &options, StoredSums &sums,
                                           const Interrupt &interrupt) {
	// The registered rules, then a writer per storage holding facts the user stored (GatherStoredFacts).
	std::vector<RulePlan> plans = registered;
	int64_t iteration_cap = options.iteration_cap;
	StorageCatalog catalog = ReadStorageCatalog(connection, plans, options.keep_stored);
	ViewReads through_views = ReadsThroughViews(connection, plans, catalog.views);
	std::vector<datalog::Stratum> strata;
	if (through_views.any) {
		std::vector<RulePlan> ordered = plans;
		for (size_t rule = 0; rule < plans.size(); rule++) {
			for (const auto &storage : through_views.storages[rule]) {
				ordered[rule].reads.push_back({std::string(), storage, through_views.negated[rule], false});
			}
		}
		strata = datalog::Stratify(ordered);
	} else {
		strata = datalog::Stratify(plans);
	}
	std::vector<capi::TextRow> report;
	// The tables the strata so far may have written (lower case): the second connection does not see those
	// writes, so it may read for a stratum only when the stratum writes none of these tables.
	std::set<std::string> written;
	std::vector<StoredStorage> stored;
	std::string stored_by;
	for (auto stratum : strata) {
		size_t before = plans.size();
		KeepStoredFactsOf(connection, stored, sums, stored_by, interrupt);
		try {
			stored = GatherStoredFacts(connection, plans, stratum, options.keep_stored, sums, catalog, written);
		} catch (const InterruptedError &) {
			throw;
		} catch (const MarloError &error) {
			interrupt.Check();
			throw MarloError("marlo: Datalog evaluation failed in rule(s) " + RuleNames(plans, stratum) + ": " +
			                 error.what());
		}
		stored_by = RuleNames(plans, stratum);
		through_views.storages.resize(plans.size());
		through_views.negated.resize(plans.size());
		report.push_back({std::to_string(report.size()), RuleNames(plans, stratum), std::string("in_memory"),
		                  std::string(), std::string()});
		bool untouched = true;
		for (size_t rule : stratum.rules) {
			for (const auto &head : plans[rule].heads) {
				untouched = untouched && written.count(ToLower(head.target.table)) == 0 && rule < before;
			}
		}
		for (size_t rule : stratum.rules) {
			for (const auto &head : plans[rule].heads) {
				written.insert(ToLower(head.target.table));
			}
		}
		// A rule reading what the stratum writes through a view: only rounds that run every body over the tables
		// as they stand see it (the other roads find what a rule reads of the stratum by the tables' names).
		bool naive_only = false;
		for (size_t rule : stratum.rules) {
			for (size_t other : stratum.rules) {
				for (const auto &head : plans[other].heads) {
					naive_only = naive_only || through_views.storages[rule].count(head.target.storage);
				}
			}
		}
		if (options.in_memory && !naive_only) {
			std::optional<Coverage> done;
			try {
				done = EvaluateNativeStratum(connection, untouched ? &beside : nullptr, caches, plans, stratum,
				                             iteration_cap, stored, interrupt);
			} catch (const InterruptedError &) {
				throw;
			} catch (const MarloError &error) {
				interrupt.Check();
				std::string text = error.what();
				// The iteration cap is reported as it stands; anything else names the rules.
				if (text.rfind("marlo: Datalog evaluation did not converge", 0) == 0) {
					throw;
				}
				throw MarloError("marlo: Datalog evaluation failed in rule(s) " + RuleNames(plans, stratum) + ": " +
				                 text);
			}
			if (done) {
				report.back()[4] = CoverageName(*done);
				continue;
			}
		}
		StepRunner runner(connection);
		std::optional<datalog::RecursiveStratum> whole = datalog::RecursiveStratumSql(plans, stratum, iteration_cap);
		if (whole && (naive_only || !FitsRecursiveQuery(connection, *whole, catalog.views))) {
			whole.reset();
		}
		bool in_place = whole && HoldsNoRowTwice(connection, whole->table, whole->columns);
		if (!in_place) {
			RunSteps(runner, datalog::RebuildSteps(plans, stratum), plans, stratum, interrupt);
		}
		if (whole) {
			int64_t rounds =
			    RunRecursiveStratum(connection, *whole, plans, stratum, iteration_cap, in_place, interrupt);
			report.back()[2] = "sql_recursive";
			report.back()[3] = std::to_string(rounds);
			report.back()[4] = CoverageName(Coverage::ALL);
			continue;
		}
		std::optional<datalog::SemiNaiveSteps> semi_naive = datalog::SemiNaiveStratumSteps(plans, stratum);
		bool summed_naive = semi_naive && semi_naive->summed && options.summed_rounds != SummedRounds::SEMI_NAIVE;
		if (semi_naive && (naive_only || summed_naive)) {
			semi_naive.reset();
		}
		if (semi_naive) {
			RunSteps(runner, semi_naive->setup, plans, stratum, interrupt);
		}
		std::vector<datalog::SqlStep> naive_round = semi_naive ? std::vector<datalog::SqlStep>()
		                                                       : datalog::RoundSteps(plans, stratum);
		bool exact_check = false;
		int64_t rounds = 0;
		uint64_t changed = 0;
		while (true) {
			if (!semi_naive) {
				changed = RunSteps(runner, naive_round, plans, stratum, interrupt);
			} else {
				changed = RunSemiNaiveRound(runner, *semi_naive, rounds == 0, exact_check, plans, stratum, interrupt,
				                            connection);
				if (rounds == 0 && !semi_naive->exact_type_query.empty()) {
					TextRows type = QueryConnection(connection, semi_naive->exact_type_query);
					exact_check = !type.rows.empty() && type.rows[0][0] &&
					              (*type.rows[0][0] == "DOUBLE" || *type.rows[0][0] == "FLOAT");
				}
			}
			rounds++;
			if (!stratum.recursive || changed == 0) {
				break;
			}
			if (rounds >= iteration_cap) {
				throw MarloError("marlo: Datalog evaluation did not converge after " + std::to_string(rounds) +
				                 " iterations (semiring " + datalog::SemiringNameOf(plans, stratum) + ")");
			}
		}
		if (semi_naive) {
			RunSteps(runner, semi_naive->cleanup, plans, stratum, interrupt);
		}
		RunSteps(runner, datalog::SettledChecks(plans, stratum), plans, stratum, interrupt);
		report.back()[2] = "sql_rounds";
		report.back()[3] = std::to_string(rounds);
		bool narrowed = false;
		for (size_t rule : stratum.rules) {
			narrowed = narrowed || !plans[rule].magic_sets.empty();
		}
		report.back()[4] = CoverageName(narrowed ? Coverage::NARROWED : Coverage::ALL);
	}
	KeepStoredFactsOf(connection, stored, sums, stored_by, interrupt);
	return report;
}

// Two-ended bridges the program writes, as (table, source column, target column): the ones whose
// rows the package would have announced to the edge cache had they been inserted through it.
std::vector<EdgeKey> WrittenEdgeTables(Engine &engine, const std::vector<RulePlan> &plans) {
	return engine.state.ReadCatalog([&](const SemanticCatalog &catalog) {
		std::vector<EdgeKey> keys;
		std::set<std::string> seen;
		for (const auto &plan : plans) {
			for (const auto &head : plan.heads) {
				if (head.target.kind != datalog::WriteTarget::Kind::BRIDGE) {
					continue;
				}
				for (const auto &path : head.writes) {
					size_t dot = path.find('.');
					if (dot == std::string::npos) {
						continue;
					}
					const Relationship *relationship =
					    catalog.FindRelationship(path.substr(0, dot), path.substr(dot + 1));
					if (!relationship || relationship->mapping.kind != MappingString::Kind::JT) {
						continue;
					}
					const MappingString &mapping = relationship->mapping;
					if (seen.insert(ToLower(mapping.table)).second) {
						keys.push_back({mapping.table, mapping.source_key, mapping.target_key});
					}
				}
			}
		}
		return keys;
	});
}

// Evaluation rebuilt these bridges behind the proxy's back: their cached pairs go, and whoever next reads
// the cache for one of them reads its rows again (RefreshEdgeCache), instead of every evaluation paying
// for a copy that nothing may read.
void MarkEdgeCacheStale(Engine &engine, const std::vector<EdgeKey> &keys) {
	engine.state.WithEdgeCache([&](EdgeCache &cache) {
		for (const auto &key : keys) {
			cache.MarkStale(key);
		}
		return 0;
	});
}

// The record of the entities that evaluation derived into `table`.
std::string DerivedRecordName(Engine &, const std::string &table) {
	return datalog::DerivedRecordOf(table);
}

// Whether the table's column `key` is one whose value a new row must be given: no default, text.
bool KeyWithoutDefault(Engine &engine, const std::string &table, const std::string &key) {
	TextRows rows = engine.internal.Query(
	    "SELECT CAST(column_default IS NULL AND data_type = 'VARCHAR' AS VARCHAR) FROM duckdb_columns() WHERE "
	    "database_name = current_database() AND schema_name = current_schema() AND "
	    "lower(table_name) = lower(?) AND lower(column_name) = lower(?)",
	    {table, key});
	return rows.rows.size() == 1 && rows.rows[0][0] && *rows.rows[0][0] == "true";
}

void NameDerivedRecords(Engine &engine, std::vector<RulePlan> &plans) {
	std::map<std::string, std::pair<std::string, bool>> names;
	for (auto &plan : plans) {
		for (auto &head : plan.heads) {
			datalog::WriteTarget &target = head.target;
			if (target.kind != datalog::WriteTarget::Kind::ENTITY) {
				continue;
			}
			auto found = names.find(ToLower(target.table));
			if (found == names.end()) {
				std::pair<std::string, bool> named(DerivedRecordName(engine, target.table),
				                                   KeyWithoutDefault(engine, target.table, target.key_column));
				found = names.emplace(ToLower(target.table), std::move(named)).first;
			}
			target.derived_record = found->second.first;
			bool written = false;
			for (const auto &column : target.columns) {
				written = written || ToLower(column) == ToLower(target.key_column);
			}
			target.draws_key = found->second.second && !written;
		}
	}
}

// marlo_datalog_claim_entity(table, key): the user loaded this entity too, so no rebuild may take it back.
void ClaimEntity(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		Engine &engine = capi::EngineOf(info);
		capi::StringColumn tables(duckdb_data_chunk_get_vector(input, 0));
		capi::StringColumn keys(duckdb_data_chunk_get_vector(input, 1));
		idx_t rows = duckdb_data_chunk_get_size(input);
		std::map<std::string, std::vector<std::string>> claimed;
		for (idx_t row = 0; row < rows; row++) {
			if (!tables.IsNull(row) && !keys.IsNull(row)) {
				claimed[std::string(tables.View(row))].emplace_back(keys.View(row));
			}
			capi::SetBool(output, row, true);
		}
		for (auto &entry : claimed) {
			std::string record = DerivedRecordName(engine, entry.first);
			TextRows exists = engine.internal.Query(
			    "SELECT 1 FROM duckdb_tables() WHERE NOT temporary AND database_name = current_database() AND "
			    "schema_name = current_schema() AND table_name = ?",
			    {record});
			if (exists.rows.empty()) {
				continue;
			}
			std::string marks;
			for (size_t i = 0; i < entry.second.size(); i++) {
				marks += i ? ", ?" : "?";
			}
			engine.internal.Query("DELETE FROM " + QuoteIdentifier(record) + " WHERE \"k\" IN (" + marks + ")",
			                      entry.second);
		}
	});
}

// marlo_datalog_head_rows(name, envelope): per head of the rule, where it writes and the query of the rows there
// that the table holds and the head derives (HeldRows), as a JSON list of {"kind", "table", "key", "column",
// "columns", "record", "kept", "rows", "body"}. "record" names the storage's record of derived rows, "kept" the facts
// the last evaluation kept there (none for entities); "body" is the query of the rule's body rows (for a fact,
// one row once its lookups find their entities). The rule is planned against the catalog as it stands and
// not registered: the package uses it to make the rows of a recorded fact stored rows, or to take them back.
void HeadRows(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		Engine &engine = capi::EngineOf(info);
		capi::StringColumn names(duckdb_data_chunk_get_vector(input, 0));
		capi::StringColumn envelopes(duckdb_data_chunk_get_vector(input, 1));
		idx_t rows = duckdb_data_chunk_get_size(input);
		CompileEnvironment environment = TypedEnvironment(engine);
		for (idx_t row = 0; row < rows; row++) {
			if (names.IsNull(row) || envelopes.IsNull(row)) {
				throw MarloError("marlo_datalog_head_rows: the rule name and the rule envelope must not be NULL");
			}
			std::string name(names.View(row));
			std::string envelope(envelopes.View(row));
			std::vector<RulePlan> plans;
			engine.state.ReadCatalog([&](const SemanticCatalog &catalog) {
				plans.push_back(datalog::PlanRule(datalog::ParseRuleEnvelope(name, envelope), catalog, environment));
				return 0;
			});
			NameDerivedRecords(engine, plans);
			std::string out = "[";
			for (const auto &head : plans.front().heads) {
				const datalog::WriteTarget &target = head.target;
				bool entity = target.kind == datalog::WriteTarget::Kind::ENTITY;
				std::vector<std::string> columns;
				if (target.kind == datalog::WriteTarget::Kind::COLUMN) {
					columns = {target.key_column, target.column};
				} else if (entity) {
					columns = {"k"};
				} else {
					columns = target.columns;
				}
				const char *kind = entity ? "entity" : target.kind == datalog::WriteTarget::Kind::COLUMN ? "column"
				                                                                                          : "bridge";
				out += out.size() > 1 ? ",{" : "{";
				out += "\"kind\":";
				AppendJsonString(out, kind);
				out += ",\"table\":";
				AppendJsonString(out, target.table);
				out += ",\"key\":";
				AppendJsonString(out, target.key_column);
				out += ",\"column\":";
				AppendJsonString(out, target.column);
				out += ",\"columns\":[";
				for (size_t i = 0; i < columns.size(); i++) {
					out += i ? "," : "";
					AppendJsonString(out, columns[i]);
				}
				out += "],\"record\":";
				AppendJsonString(out, entity ? target.derived_record : "__marlo_derived_" + target.storage);
				out += ",\"kept\":";
				AppendJsonString(out, entity ? std::string() : "__marlo_stored_" + target.storage);
				out += ",\"rows\":";
				AppendJsonString(out, datalog::HeldRows(plans.front(), head));
				out += ",\"body\":";
				AppendJsonString(out, plans.front().body_sql);
				out += "}";
			}
			out += "]";
			capi::SetString(output, row, out);
		}
	});
}

// Drops the scratch tables a run leaves on the engine's connection (the records of derived entities stay) and
// answers the identities of `tables` (as TableIdentities gives them), both found with one listing of the tables.
// Read inside the evaluation's transaction: a table keeps its identity through the commit, and one another
// connection made anew meanwhile is not taken for the table the evaluation wrote.
std::map<std::string, std::string> DropScratchTables(duckdb_connection connection,
                                                     const std::set<std::string> &tables) {
	std::string sql = "SELECT CASE WHEN temporary THEN 's' ELSE 'i' END, table_name, lower(table_name), "
	                  "CAST(table_oid AS VARCHAR) FROM duckdb_tables() WHERE (temporary AND "
	                  "starts_with(table_name, '__marlo_datalog_'))";
	if (!tables.empty()) {
		std::string names;
		for (const auto &table : tables) {
			names += (names.empty() ? "" : ", ") + QuoteLiteral(table);
		}
		sql += " OR (NOT temporary AND database_name = current_database() AND schema_name = current_schema() AND "
		       "lower(table_name) IN (" +
		       names + "))";
	}
	std::map<std::string, std::string> identities;
	std::vector<std::string> scratch;
	for (const auto &row : QueryConnection(connection, sql).rows) {
		if (row.size() != 4 || !row[0] || !row[1] || !row[2] || !row[3]) {
			continue;
		}
		if (*row[0] == "s") {
			scratch.push_back(*row[1]);
		} else if (tables.count(*row[2])) {
			identities[*row[2]] = *row[3];
		}
	}
	for (const auto &name : scratch) {
		Run(connection, "DROP TABLE IF EXISTS " + QuoteIdentifier(name));
	}
	return identities;
}

// Ends the evaluation's transaction however the evaluation ended; an engine interrupt that lands on the
// ROLLBACK itself is only a reason to try again.
void RollBack(duckdb_connection connection) {
	for (int attempt = 0; attempt < 100; attempt++) {
		duckdb_result result;
		bool failed = duckdb_query(connection, "ROLLBACK", &result) == DuckDBError;
		std::string error = failed && duckdb_result_error(&result) ? duckdb_result_error(&result) : "";
		duckdb_destroy_result(&result);
		if (!failed || error.find("no transaction is active") != std::string::npos) {
			return;
		}
	}
}

void Evaluate(Engine &engine, const EvaluationOptions &options, const Interrupt &interrupt) {
	if (options.iteration_cap < 1) {
		throw MarloError("marlo_evaluate_datalog_rules: the iteration cap must be at least 1, got " +
		                 std::to_string(options.iteration_cap));
	}
	EvaluationPlans planned = PlanEvaluation(engine);
	std::vector<RulePlan> &plans = planned.plain;
	if (plans.empty()) {
		engine.last_evaluation.Store({});
		return;
	}
	NameDerivedRecords(engine, plans);
	if (planned.keyed) {
		for (size_t rule = 0; rule < plans.size(); rule++) {
			for (size_t head = 0; head < plans[rule].heads.size(); head++) {
				datalog::WriteTarget &keyed = (*planned.keyed)[rule].heads[head].target;
				keyed.derived_record = plans[rule].heads[head].target.derived_record;
				keyed.draws_key = plans[rule].heads[head].target.draws_key;
			}
		}
	}
	std::vector<capi::TextRow> report;
	std::set<std::string> written;
	for (const auto &plan : plans) {
		for (const auto &head : plan.heads) {
			written.insert(ToLower(head.target.table));
		}
	}
	StoredSums sums = engine.written_tables.Sums();
	engine.internal.WithConnection([&](duckdb_connection connection) {
		Run(connection, "BEGIN TRANSACTION");
		std::map<std::string, std::string> identities;
		try {
			std::map<std::string, std::string> known = engine.written_tables.Known();
			// Only a table the last evaluation left can have been made anew since.
			std::set<std::string> left;
			for (const auto &table : written) {
				if (known.count(table)) {
					left.insert(table);
				}
			}
			for (const auto &now : TableIdentities(connection, left)) {
				auto before = known.find(now.first);
				if (before != known.end() && before->second != now.second) {
					ForgetDerivedRecords(connection, now.first);
					sums.clear();
				}
			}
			bool keyed = planned.keyed && EnforcedKeysStand(connection, planned.enforced);
			report = EvaluateProgram(connection, engine.beside, engine.closure_caches,
			                         keyed ? *planned.keyed : plans, options, sums, interrupt);
			identities = DropScratchTables(connection, written);
			interrupt.Check();
			Run(connection, "COMMIT");
		} catch (...) {
			RollBack(connection);
			throw;
		}
		engine.written_tables.Store(identities, sums);
		return 0;
	});
	engine.last_evaluation.Store(std::move(report));
	MarkEdgeCacheStale(engine, WrittenEdgeTables(engine, plans));
}

void RegisterRule(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		Engine &engine = capi::EngineOf(info);
		capi::StringColumn names(duckdb_data_chunk_get_vector(input, 0));
		capi::StringColumn envelopes(duckdb_data_chunk_get_vector(input, 1));
		idx_t rows = duckdb_data_chunk_get_size(input);
		// A list lambda in the body is checked with DuckDB's parser here as at evaluation.
		CompileEnvironment environment;
		environment.check_single_expression = TypedEnvironment(engine).check_single_expression;
		for (idx_t row = 0; row < rows; row++) {
			if (names.IsNull(row) || envelopes.IsNull(row)) {
				throw MarloError("marlo_register_datalog_rule: the rule name and the rule envelope must not be NULL");
			}
			std::string name(names.View(row));
			std::string envelope(envelopes.View(row));
			engine.state.ReadCatalog([&](const SemanticCatalog &catalog) {
				return datalog::PlanRule(datalog::ParseRuleEnvelope(name, envelope), catalog, environment).heads.size();
			});
			engine.datalog_rules.Register(name, envelope);
			capi::SetBool(output, row, true);
		}
	});
}

void EvaluateRules(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		int64_t cap = kDefaultIterationCap;
		idx_t rows = duckdb_data_chunk_get_size(input);
		if (duckdb_data_chunk_get_column_count(input) == 1 && rows > 0) {
			capi::PlainColumn<int64_t> argument(duckdb_data_chunk_get_vector(input, 0));
			if (!argument.IsNull(0)) {
				cap = argument.Get(0);
			}
		}
		EvaluationOptions options;
		options.iteration_cap = cap;
		Evaluate(capi::EngineOf(info), options, Interrupt::Never());
		for (idx_t row = 0; row < rows; row++) {
			capi::SetBool(output, row, true);
		}
	});
}

std::vector<capi::TextRow> Dependencies(Engine &engine) {
	std::vector<capi::TextRow> rows;
	for (const auto &plan : PlanAll(engine)) {
		for (auto &pair : datalog::DependencyRows(plan)) {
			rows.push_back({plan.name, pair.first, pair.second});
		}
	}
	return rows;
}

} // namespace

void RegisterDatalogFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine) {
	capi::ScalarSpec register_rule;
	register_rule.name = "marlo_register_datalog_rule";
	register_rule.arguments = {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR};
	register_rule.body = RegisterRule;
	capi::RegisterScalars(connection, {register_rule}, engine);

	capi::ScalarSpec evaluate;
	evaluate.name = "marlo_evaluate_datalog_rules";
	evaluate.body = EvaluateRules;
	capi::ScalarSpec evaluate_capped = evaluate;
	evaluate_capped.arguments = {DUCKDB_TYPE_BIGINT};
	capi::RegisterScalars(connection, {evaluate, evaluate_capped}, engine);

	// The interruptible form: FROM marlo_evaluate_datalog_rules([iteration_cap := n]). The package starts it
	// with FROM marlo_start_datalog_evaluation([iteration_cap := n]) and waits with marlo_wait_work.
	capi::BackgroundTableSpec background;
	background.name = "marlo_evaluate_datalog_rules";
	background.started_name = "marlo_start_datalog_evaluation";
	background.integer_parameters = {"iteration_cap"};
	background.boolean_settings = {"marlo_datalog_in_memory", "marlo_datalog_keep_stored_rows"};
	background.choice_settings = {{"marlo_datalog_summed_rounds", {"auto", "naive", "semi_naive"}}};
	background.body = [](Engine &engine, const capi::NamedIntegers &arguments, const Interrupt &interrupt) {
		EvaluationOptions options;
		auto cap = arguments.find("iteration_cap");
		options.iteration_cap = cap == arguments.end() ? kDefaultIterationCap : cap->second;
		auto in_memory = arguments.find("marlo_datalog_in_memory");
		options.in_memory = in_memory == arguments.end() || in_memory->second != 0;
		auto keep_stored = arguments.find("marlo_datalog_keep_stored_rows");
		options.keep_stored = keep_stored == arguments.end() || keep_stored->second != 0;
		auto summed = arguments.find("marlo_datalog_summed_rounds");
		options.summed_rounds =
		    summed == arguments.end() ? SummedRounds::AUTO : static_cast<SummedRounds>(summed->second);
		Evaluate(engine, options, interrupt);
	};
	background.cancel = [](Engine &engine) { engine.internal.Interrupt(); };
	capi::RegisterBackgroundTable(connection, background, engine);

	capi::ScalarSpec claim;
	claim.name = "marlo_datalog_claim_entity";
	claim.arguments = {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR};
	claim.body = ClaimEntity;
	capi::RegisterScalars(connection, {claim}, engine);

	capi::ScalarSpec head_rows;
	head_rows.name = "marlo_datalog_head_rows";
	head_rows.arguments = {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR};
	head_rows.result = DUCKDB_TYPE_VARCHAR;
	head_rows.body = HeadRows;
	capi::RegisterScalars(connection, {head_rows}, engine);

	capi::RegisterTextTable(connection, {"marlo_datalog_dependencies", {"rule_name", "writes", "reads"}, Dependencies},
	                        engine);
	capi::RegisterTextTable(connection,
	                        {"marlo_datalog_last_evaluation",
	                         {"stratum", "rules", "method", "rounds", "coverage"},
	                         [](Engine &engine) { return engine.last_evaluation.Rows(); }},
	                        engine);
}

} // namespace glue
} // namespace marlo
