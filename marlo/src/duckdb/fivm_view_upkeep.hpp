// A recursive Boolean view whose rules are all monotone (joins, filters and projections of single rows;
// no aggregate, outer join, subquery, set difference or limit) keeps its answer in a table on the engine's
// own connection, with a copy of each base relation as the view was told it, and follows the row changes
// the view took in since the last reading instead of evaluating it anew:
// - rows added to a relation every rule reads at most once: the rules run over the added rows alone (the
//   view's own rows as they were), and what is new in the answer is followed through the recursive rule,
//   each round only over the rows the round before found;
// - rows removed from such a relation: the answer rows derived through them, and then through those, are
//   removed, and of these the ones the remaining rows still derive are derived again.
// Anything else (a relation a rule reads twice, a new definition, more changes than kept) builds the
// tables anew from the view's rows. The answer is what evaluating the view from scratch gives.
// Rules that are single steps along an edge relation over integer keys (LinearRule) keep the answer as a
// closure in memory instead (KeptClosure): changes are followed there, and the answer table takes the pairs
// gained and lost when it is next read.
#pragma once

#include "duckdb/engine.hpp"
#include "duckdb/fivm_view_closure.hpp"
#include "marlo/fivm/rule_columns.hpp"
#include "marlo/fivm/rule_view.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace marlo {
namespace glue {

// The serialised parse tree of a SELECT (DuckDB's json_serialize_sql); nullopt without the serialiser.
// Throws when the text does not parse.
std::optional<std::string> SerialisedSelect(Engine &engine, const std::string &sql, const char *function);

// Every table reference of a serialised SELECT, repeats kept.
std::vector<std::string> ReferencedTables(const std::string &json);

// Whether a serialised SELECT only joins, filters and projects rows: each of its answer rows comes from
// one row of each table reference, and more input rows never take an answer row away.
bool JoinsAndFiltersOnly(const std::string &json);

class KeptViewAnswer {
public:
	// `tag` makes the table names of this reader unique on the connection.
	explicit KeptViewAnswer(std::string tag) : prefix_("__marlo_fivm_kept_" + std::move(tag) + "_") {
	}
	// Brings the kept answer of `view` up to date; false when the view cannot be kept so (its rules are not
	// all monotone, it has seeds), and the caller evaluates it as before. `columns` holds every base
	// table's columns under its normalised name.
	bool Refresh(Engine &engine, const std::string &view, const std::map<std::string, std::vector<ColumnSpec>> &columns);
	// Drops the tables of this reader; errors are swallowed (the connection may be gone).
	void Discard(Engine &engine) noexcept;
	// The statement reading the kept answer, as a view is read: its rows, a 'true' payload, ordered by all.
	std::string ReadSql(Engine &engine);
	// The statement telling what the answer gained and lost after version `since` (a text an earlier answer
	// of this statement gave): a first row whose "__marlo_change" is 0, its view columns NULL, then a row per
	// change, +1 for a row gained and -1 for a row lost (a row may come and go more than once: the sum per
	// row is its net change). When the changes since then are not known (another build, a version no longer
	// kept, an empty `since`), the only row is the first, with "__marlo_change" NULL: the reader takes the
	// whole answer. "__marlo_version" holds the version the rows bring the reader to, "__marlo_round" the
	// round of each change (the first row's: the last round, so a reader can leave out later ones). Changes
	// are kept from the first call on; those up to `since` are forgotten.
	std::string ChangesSql(Engine &engine, const std::string &since);
	// A pair the closure kept in memory gained (+1) or lost (-1) in a round.
	struct ClosureChange {
		uint64_t round;
		int64_t first, second;
		int change;
	};
	// What ChangesSql's statement would answer, as values, when the answer is kept as a closure and the
	// changes since `since` are known: the version, the last round, the view's two columns and the changes
	// in order (those up to `since` are forgotten). nullopt otherwise: ChangesSql tells what to read then.
	struct PairChanges {
		std::string version;
		uint64_t round = 0;
		std::vector<ColumnSpec> columns;
		std::vector<ClosureChange> changes;
	};
	std::optional<PairChanges> ClosureChangesSince(const std::string &since);

private:
	struct Snapshot;
	struct RuleReads {
		std::map<std::string, int> tables;
		bool monotone = false;
	};
	bool Shape(Engine &engine, const Snapshot &snapshot);
	bool Follows(const std::vector<ViewChange> &changes) const;
	void Build(duckdb_connection connection, const Snapshot &snapshot);
	// Builds the answer as a closure kept in memory; false when the rules or the values do not allow it.
	bool BuildClosure(duckdb_connection connection, const Snapshot &snapshot);
	// The tables of changes and the counters of a build just made.
	void Built(duckdb_connection connection, const Snapshot &snapshot);
	// Follows the changes with the closure kept in memory; false when it cannot (the caller builds anew).
	bool FollowClosure(const std::vector<ViewChange> &changes);
	// Writes the pairs the closure gained and lost since the answer table was last written into it.
	void WritePending(Engine &engine);
	void Follow(duckdb_connection connection, const Snapshot &snapshot, const ViewChange &first, std::size_t count,
	            const std::vector<ViewChange> &changes, std::size_t at);
	std::string Table(const std::string &role) const;
	std::string Mirror(std::size_t table) const;
	std::string Ctes(const Snapshot &snapshot, std::optional<std::size_t> delta) const;
	std::string RulesReading(const Snapshot &snapshot, const std::string &table) const;
	// The view's rows a statement runs the recursive rule over: the answer, narrowed by `narrowing`.
	std::string ViewRows(const Snapshot &snapshot, const std::vector<std::pair<std::size_t, std::string>> &narrowing,
	                     const std::string &from) const;
	std::string Matching(const Snapshot &snapshot, const std::string &rows, const char *join,
	                     const std::string &table) const;
	void Derive(duckdb_connection connection, const Snapshot &snapshot, const std::string &derive,
	            const char *join) const;
	std::string SameRows(const std::string &left, const std::string &right, const std::vector<std::string> &columns) const;
	void Drop(duckdb_connection connection);

	std::string Marker(const std::string &change) const;
	// The round of version `since` when the changes after it are still kept.
	std::optional<uint64_t> KnownRound(const std::string &since) const;
	std::string Version() const;
	// Keeps `rows` (a table of answer rows) as changes of the round being followed, once a reader asked for them.
	void KeepChanges(duckdb_connection connection, const std::string &rows, int change);

	std::string prefix_;
	bool built_ = false;
	// Builds so far; the answer's version is the build and the rounds followed since.
	uint64_t builds_ = 0;
	uint64_t rounds_ = 0;
	// Changes of rounds up to this one are no longer kept.
	uint64_t forgotten_ = 0;
	bool keeping_changes_ = false;
	uint64_t kept_changes_ = 0;
	uint64_t definition_ = 0;
	uint64_t applied_ = 0;
	uint64_t shaped_definition_ = 0;
	bool keepable_ = false;
	std::vector<RuleReads> rule_reads_;
	// What the recursive rule says about the columns of its self-reference.
	RuleColumns recursive_columns_;
	// The rules as steps along edge relations (the start rules', then the recursive one's), when they are.
	std::vector<LinearRule> linear_;
	// The answer as a closure in memory, when the last build could keep it so.
	std::unique_ptr<KeptClosure> closure_;
	// With the closure: the view's columns, the pairs the answer table is yet to gain (+1) or lose (-1), and
	// the changes kept for readers (round, pair, change), in order.
	std::vector<ColumnSpec> closure_columns_;
	std::map<std::pair<int64_t, int64_t>, int> pending_;
	std::vector<ClosureChange> closure_changes_;
	// Copies of base relations made so far (Mirror(0) ...), for dropping them.
	std::size_t mirrors_ = 0;
	// Normalised base tables, in the view's order; the mirror of table i is Mirror(i).
	std::vector<std::string> tables_;
	std::map<std::string, std::vector<ColumnSpec>> columns_;
};

} // namespace glue
} // namespace marlo
