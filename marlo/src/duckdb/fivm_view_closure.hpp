// The answer of a recursive Boolean view whose rules are each one step along an edge relation (LinearRule:
// the start rules copy edge pairs, the recursive rule extends the view's pairs by one edge, every end maybe
// filtered by membership in other tables), kept in memory as a maintained closure over integer keys. A change
// of edge rows is followed by searching again from the sources it can affect, instead of by statements.
#pragma once

#include "marlo/datalog/maintained_closure.hpp"
#include "marlo/fivm/rule_columns.hpp"
#include "marlo/fivm/rule_view.hpp"

#include "duckdb.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace marlo {
namespace glue {

// The DuckDB type of a key column of the integer types a kept closure takes (TINYINT to BIGINT, by any of their
// names, in any case); nullopt for any other type.
std::optional<duckdb_type> ClosureKeyType(const std::string &type);

// A pair of the answer and what happened to it: +1 gained, -1 lost.
using PairChange = std::tuple<int64_t, int64_t, int>;

class KeptClosure {
public:
	// Null unless every column the rules compare or carry has the view's column type, one integer type
	// (values are then compared as numbers exactly as the rules' equalities compare them). `columns` holds
	// every base table's columns under its normalised name.
	static std::unique_ptr<KeptClosure> Make(const std::vector<LinearRule> &starts, const LinearRule &step,
	                                         const std::string &view, const std::vector<ColumnSpec> &schema,
	                                         const std::map<std::string, std::vector<ColumnSpec>> &columns);
	// The closure of the base tables' rows (`rows[i]` of `tables[i]`, normalised names); `pair` hears every
	// pair. False, before any pair is heard, when a value the rules compare is not an integer.
	bool Build(const std::vector<std::string> &tables, const std::vector<std::vector<RowValues>> &rows,
	           const std::function<void(int64_t, int64_t)> &pair);
	// Whether a change of the relation's rows is followed here: it is an edge relation and no member.
	bool Follows(const std::string &relation) const;
	// Follows effective row changes; the answer's net changes out. False, with the kept state no longer
	// good, when a change cannot be followed (a member table's, an unknown retraction, a value that is not
	// an integer): the caller builds anew.
	bool Follow(const std::vector<ViewChange> &changes, std::vector<PairChange> &out);

private:
	struct Edge {
		std::string table;
		std::size_t from = 0, to = 0;
		// Indexes into members_.
		std::vector<std::size_t> from_members, to_members;
	};
	struct Member {
		std::string table;
		std::size_t column = 0;
		std::unordered_set<int64_t> values;
	};
	KeptClosure() = default;
	uint32_t Id(int64_t value);
	bool In(const std::vector<std::size_t> &members, int64_t value) const;
	// The rule's pair of a row: false when the row gives none (a NULL, a value not a member); throws on a
	// value that is not an integer.
	bool PairOf(const Edge &edge, const RowValues &row, uint64_t &pair);

	std::vector<Edge> starts_;
	Edge step_;
	std::vector<std::size_t> pass_members_;
	std::vector<Member> members_;
	std::unordered_map<int64_t, uint32_t> ids_;
	std::vector<int64_t> values_;
	// How many rows give each start pair and each step pair.
	std::unordered_map<uint64_t, int64_t> start_rows_, step_rows_;
	datalog::MaintainedClosure closure_;
};

} // namespace glue
} // namespace marlo
