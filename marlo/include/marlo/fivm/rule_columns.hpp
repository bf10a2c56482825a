// Which columns of a rule's self-reference always equal which other columns, read from the rule's serialised
// parse tree (DuckDB's json_serialize_sql): the equalities joined by AND in its join conditions and WHERE
// clause, between qualified column references. Used to narrow the view's rows a rule is run over to those that
// can take part in the derivations wanted. Anything not understood yields no equality (never a wrong one).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace marlo {

struct RuleColumns {
	// Per answer column of the rule: the column of the view's self-reference it always equals, if any.
	std::vector<std::ptrdiff_t> answer_from_view;
	// Per other table (normalised name): (view column, column of that table) pairs that are always equal.
	std::map<std::string, std::vector<std::pair<std::size_t, std::string>>> view_equals;
};

// `view` is the view's normalised name, `view_columns` its columns in order. Returns empty knowledge when the
// text is not one SELECT reading the view exactly once.
RuleColumns ReadRuleColumns(const std::string &json, const std::string &view,
                            const std::vector<std::string> &view_columns);

// A (table, column) pair: the table's normalised name.
using TableColumn = std::pair<std::string, std::string>;

// A rule of two answer columns that is one step along an edge relation, its ends filtered by membership:
//   without the view: SELECT e.from, e.to FROM edge e [JOIN member m ON m.c = e.from | e.to]...
//   reading it once:  SELECT v.first, e.to FROM view v JOIN edge e ON e.from = v.second
//                     [JOIN member m ON m.c = v.first | v.second | e.to]...
// with only inner joins and equalities between qualified columns joined by AND. Its answer is
// {(a, b) : (a, b) in edge, a in every source member, b in every target member} without the view, and
// {(x, z) : (x, y) in view, x in every pass member, (y, z) in edge, y in every source member, z in every
// target member} with it. A member is a table whose rows take part through one column only.
struct LinearRule {
	TableColumn from, to;
	// Membership of the view's first column (reading the view only), of the edge's source, of its target.
	std::vector<TableColumn> pass_members, from_members, to_members;
	// Every column whose values the answer compares or carries (view columns as (view, column)).
	std::vector<TableColumn> columns;
};

// nullopt when the rule is not of that shape (or does not read the view exactly `reads` times, 0 or 1).
std::optional<LinearRule> ReadLinearRule(const std::string &json, const std::string &view,
                                         const std::vector<std::string> &view_columns, int reads);

} // namespace marlo
