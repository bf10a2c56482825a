// The SQL of one stratum's evaluation: what rebuilding its storage runs, and
// what one round of its fixpoint runs. The statements are plain text for the
// engine's own connection; a round's counted statements report how many rows
// they changed, and the fixpoint ends when a round changes none.
#pragma once

#include "marlo/datalog/rule_plan.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace marlo {
namespace datalog {

struct SqlStep {
	std::string sql;
	// Rows changed by this statement are new facts of the round.
	bool counts_changes = false;
	// When set, `sql` is a query whose rows fill this scratch table of the engine's connection, made anew from
	// the query each time.
	std::string scratch;
	// When set, `sql` is a query answering one count, which stands for the rows it changed.
	bool count_query = false;
	// When set, the step runs only if the scratch table of this name, as an earlier step of the same run last
	// made it, holds rows.
	std::string only_if_rows;
};

// Relations a stratum writes start empty: bridges lose their rows, columns are set to NULL. Created
// entities may be the user's own rows: only those that evaluation inserted (its derived record) are taken
// back, at the start of a recursive stratum and, in a non-recursive one, once the round knows which of them
// no head derives any more.
std::vector<SqlStep> RebuildSteps(const std::vector<RulePlan> &plans, const Stratum &stratum);

// The rows of a storage a rebuild replaces, as a condition over its table's columns: "" for every row, else
// the rows whose head key a magic set names (a run narrowed by magic sets derives only those).
std::string RebuildScope(const std::vector<RulePlan> &plans, const Stratum &stratum, const std::string &storage);

// The rows of the storage of `head` (a head of `rule`) that its table holds and the head derives, shaped as the
// storage's record of derived rows keeps them: COLUMN the key column and the column, BRIDGE the written columns,
// ENTITY the key as text ("k"). Each row once.
std::string HeldRows(const RulePlan &rule, const HeadPlan &head);

// One round: derive from the current tables and fold the result into each written storage.
std::vector<SqlStep> RoundSteps(const std::vector<RulePlan> &plans, const Stratum &stratum);

// What runs once a recursive stratum's rounds are over. Its rounds fold a plain single-valued column (no semiring,
// no head aggregate) by keeping the smallest value met, so that they converge; every derivation over the tables as
// they ended, and the value kept, must then agree per key, or the statement fails naming the key and two values.
std::vector<SqlStep> SettledChecks(const std::vector<RulePlan> &plans, const Stratum &stratum);

// A recursive stratum run semi-naively: after a first round over the whole tables, each round
// joins only the rows the previous round added or changed, kept in delta tables shaped like the
// tables they stand for. The body of a rule is run once per reference to a table the stratum
// writes, with that one reference reading the delta; a rule with no such reference has nothing
// new to derive after the first round.
struct SemiNaiveSteps {
	// Creates the (empty) delta tables.
	std::vector<SqlStep> setup;
	// Rounds: derive into scratch tables, write them, then make them the next deltas. A round is
	// over when its counted statements changed no row.
	std::vector<SqlStep> first_round;
	std::vector<SqlStep> next_round;
	// Drops every scratch and delta table.
	std::vector<SqlStep> cleanup;
	// Set where these rounds keep running totals (summed heads): they cost more than the naive ones (a naive
	// round is one statement), so the evaluation runs them only where a setting asks for them.
	bool summed = false;
	// Set where the rounds keep running totals that may lose their exactness (a float total gone infinite: a
	// difference of infinities is NaN where a recount gives infinity again): a query answering how many totals
	// may not be exact, run after the first `checked_steps` steps of `next_round` (which only move the totals).
	// When any may not, the round is run as `first_round` instead. `exact_type_query` answers the totals' type
	// once they exist; the check is skipped unless it is a float.
	std::string exact_check;
	std::string exact_type_query;
	size_t checked_steps = 0;
};

// The semi-naive steps of a recursive stratum, or nullopt when it must run naively: a semiring
// or a head whose derivations do not fold idempotently (avg; sum and count but as below), created
// entities that share their table with another written storage, or a body that reads a written
// table other than through a plain join of its top level (subqueries, outer joins, grouping, set
// operations) all keep the naive rounds. A valued bridge folded by min, max, or, and keeps per
// identity the fold of every value derived, and its delta is the identities whose value is new or
// changed; the delta of created entities is those a round inserted. A summed or counted value
// (sum, count, a summing semiring) has semi-naive steps when it is the stratum's only storage and
// each body reads it through one reference at most: its rounds keep a running total per identity
// instead of delta tables (their setup is empty) and are marked `summed`: the evaluation runs
// them only where a setting asks for them.
std::optional<SemiNaiveSteps> SemiNaiveStratumSteps(const std::vector<RulePlan> &plans, const Stratum &stratum);

// A recursive stratum that fills one set of pairs (a bridge whose every column is part of its identity, which
// its rebuild empties) from rules that each read it at most once, as one recursive query: its first part is the
// rules that do not read the pairs, its recursive part the others with their reference reading the pairs found
// in the last round, and the query's own set union keeps only pairs not found before, which is what the
// semi-naive rounds compute. Each round past the first draws once from the temporary sequence `counter`; the
// recursive part derives nothing once a round's number reaches `iteration_cap`, and the evaluation reports that
// cap as the rounds do. The rules must not read the table but through that one reference: the statement that
// fills it is still running, so rules that call functions (a macro or a table function could read it) keep the
// rounds, and so must rules that read a view (see the evaluation).
// Before it runs, every head query in `head_queries` must give the table's own column types (see the
// evaluation), so that the union and the stored rows compare values alike.
struct RecursiveStratum {
	std::string table;
	std::vector<std::string> columns;
	std::vector<std::string> head_queries;
	// Every name the rules' SQL mentions, lower-cased: none may be a view (which could read the pairs' table).
	std::set<std::string> names;
	std::string counter;
	// The statement that fills the emptied table, and its query alone (the pairs, under the table's column names).
	std::string sql;
	std::string query;
};

// The stratum as one recursive statement, or nullopt when it keeps the semi-naive rounds: several storages,
// anything but a set of pairs, magic sets, a rule reading the pairs twice, or a function call.
std::optional<RecursiveStratum> RecursiveStratumSql(const std::vector<RulePlan> &plans, const Stratum &stratum,
                                                    int64_t iteration_cap);

// Every identifier `sql` names (words and quoted names, lower-cased), keywords and column names included.
std::set<std::string> NamesIn(const std::string &sql);

// The rows one head derives: its values as "__c0", "__c1", ..., its own aggregate applied per identity.
std::string HeadRowsSql(const RulePlan &rule, const HeadPlan &head);

// The semiring that governs a stratum, for messages: the first one of its rules, or "none".
std::string SemiringNameOf(const std::vector<RulePlan> &plans, const Stratum &stratum);

} // namespace datalog
} // namespace marlo
