// Incremental views defined by SQL rules. A RuleView keeps, like every
// ShadowView, only the rows propagated to it; reading it turns that shadow
// state into one SQL statement in which every base relation is a CTE named
// like the table it stands for, so the rules (compiled SQL names its tables
// without a schema) read the view's rows instead of the stored ones. Weighted recursive views are not left to SQL: a min-plus or
// sum-product fixpoint over cycles has no terminating recursive CTE, so they
// accept exactly one rule shape (the view joined to one edge table) and are
// solved here, the statement then only carrying the answer.
//
// Everything in this file is plain C++: the extension glue asks the database
// for the tables a rule reads and for the columns of the base tables, and runs
// the statement built here.
#pragma once

#include "marlo/fivm/view_registry.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marlo {

struct ColumnSpec {
	std::string name;
	// SQL type text as the caller or the database wrote it.
	std::string type;
	bool operator==(const ColumnSpec &other) const {
		return name == other.name && type == other.type;
	}
};

// "\"src\" BIGINT, \"tgt\" DECIMAL(10,2)": names unquoted, types trimmed; commas
// inside a type's parentheses belong to the type. Throws on an empty schema, an
// empty name or type, and on type text that could end or comment out the
// statement it is pasted into.
std::vector<ColumnSpec> ParseSchemaText(std::string_view text);

// The SQL text without trailing semicolons and blanks. Throws when another
// statement would follow: a rule is pasted into a larger statement.
std::string SingleSelect(std::string_view sql, std::string_view function);

// The one recursive shape a weighted view accepts:
//   SELECT e."tgt" FROM "<view>" AS p1 JOIN "<edge>" AS e ON e."src" = p1."<key>"
// Aliases are free, the ON operands may be swapped, AS is optional, names may be
// quoted or bare and compare case-insensitively with the view's name.
struct EdgeJoinShape {
	std::string edge_table;
	std::string source_column;
	std::string target_column;
	std::string key_column;
};
std::optional<EdgeJoinShape> MatchEdgeJoinShape(std::string_view sql, std::string_view view_name);

// One weighted edge, for the native fixpoints.
struct WeightedEdge {
	std::string source;
	std::string target;
	double weight = 0.0;
};

// The derived rows of a weighted recursive view: for every key reached from a
// seed through at least one edge, tropical: the least seed + path weight;
// real: the sum over paths of seed * product of weights. Seeds themselves are
// not rows of the answer (the caller folds them in again). Throws when the
// fixpoint does not settle: a negative cycle (tropical) or a sum-product that
// keeps growing or oscillating (real), which would otherwise never end.
std::vector<std::pair<std::string, double>> SolveWeighted(Semiring semiring, const std::map<std::string, double> &seeds,
                                                          const std::vector<WeightedEdge> &edges);

// Throws, naming the column and its type, when a column of `relation` holds values whose text does not
// cast back to the same value (a UNION, alone or nested): a view keeps its rows as texts.
void RequireColumnsKeptAsText(const std::string &function, const std::string &relation,
                              const std::vector<ColumnSpec> &columns);

// The typed rows of one relation as a SELECT of unnamed columns, in `columns`' order and types: text
// literals cast to the column types, a missing trailing value as NULL; a typed empty SELECT for no rows.
// Throws when a row holds more values than there are columns.
std::string RelationRowsSelect(const std::string &relation, const std::vector<ColumnSpec> &columns,
                               const std::vector<RowValues> &rows, const std::string &view_name);

// SELECT of no rows whose columns carry the schema's names and types.
std::string TypedEmptySelect(const std::vector<ColumnSpec> &schema);

// A rule as a parenthesised operand; the line break keeps a trailing line comment of the rule from
// swallowing the closing parenthesis.
std::string RuleOperand(const std::string &rule);

// One row change a view took in, as it changed the view's rows (a change the view ignored is not one).
struct ViewChange {
	// Normalised relation name.
	std::string relation;
	int64_t multiplicity = 0;
	RowValues values;
};

// Largest number of rounds the real fixpoint runs before giving up.
constexpr int kRealFixpointRoundCap = 1000;

class RuleView : public ShadowView {
public:
	// A recursive view: `recursive_sql` names the view itself for its
	// self-reference. `base_tables` are the tables it reads, the view excluded.
	static std::shared_ptr<RuleView> Recursive(std::string name, Semiring semiring, std::vector<ColumnSpec> schema,
	                                           std::string recursive_sql, std::vector<std::string> base_tables);
	// A weighted recursive view of the edge-join shape; `source_index` and
	// `target_index` locate the shape's columns in the edge table's rows.
	static std::shared_ptr<RuleView> WeightedEdgeJoin(std::string name, Semiring semiring,
	                                                  std::vector<ColumnSpec> schema, EdgeJoinShape shape,
	                                                  std::size_t source_index, std::size_t target_index);
	// A non-recursive view: Boolean (a set) or natural (a bag).
	static std::shared_ptr<RuleView> Flat(std::string name, Semiring semiring, std::string select,
	                                      std::vector<std::string> base_tables);

	bool IsRecursive() const {
		return recursive_;
	}
	bool IsWeighted() const {
		return shape_.has_value();
	}
	const std::vector<ColumnSpec> &Schema() const {
		return schema_;
	}
	const std::vector<std::string> &Rules() const {
		return rules_;
	}

	// A further non-recursive rule; its tables become base tables.
	void AddRule(std::string select, const std::vector<std::string> &tables);

	void Apply(const std::string &relation, int64_t multiplicity, const RowValues &values,
	           const std::optional<std::string> &payload) override;
	// A new definition too: the changes kept since the last reading no longer describe the relation.
	void ForgetRelation(const std::string &relation) override;

	// Takes over what an earlier definition of the same name was told about the
	// relations this one still reads (its seeds too when the width matches):
	// re-registering a view is a retry, not a reset.
	void InheritState(const RuleView &earlier);

	// Changes with every definition or state change; equal generations read the same.
	uint64_t Generation() const {
		return generation_;
	}
	// Changes with every definition (rules, inherited state), not with the rows the view takes in.
	uint64_t Definition() const {
		return definition_;
	}
	// How many row changes the view has taken in since it was defined.
	uint64_t Applied() const {
		return applied_;
	}
	// The row changes a recursive Boolean view took in after the first `applied` of definition
	// `definition`, in order; nullopt when they are no longer all kept (another definition, or more than
	// kKeptChanges since). Other views keep none.
	std::optional<std::vector<ViewChange>> ChangesSince(uint64_t definition, uint64_t applied) const;
	// Forgets the kept changes up to the first `applied`: a reader has taken them in.
	void ForgetChangesUpTo(uint64_t definition, uint64_t applied);
	static constexpr std::size_t kKeptChanges = 100000;
	const std::string &RecursiveSql() const {
		return recursive_sql_;
	}

	// The statement that reads the view: the schema's columns (for flat views,
	// the rule's), then `payload`, ordered by every column. `table_columns`
	// holds the real columns of each base table under its normalised name.
	std::string ReadSql(const std::map<std::string, std::vector<ColumnSpec>> &table_columns) const;

private:
	RuleView(std::string name, Semiring semiring, std::vector<std::string> base_tables);
	void Touch();
	void Redefine();
	std::string WeightedReadSql() const;

	bool recursive_ = false;
	std::vector<ColumnSpec> schema_;
	std::string recursive_sql_;
	std::vector<std::string> rules_;
	std::optional<EdgeJoinShape> shape_;
	std::size_t source_index_ = 0;
	std::size_t target_index_ = 0;
	uint64_t generation_ = 0;
	uint64_t definition_ = 0;
	uint64_t applied_ = 0;
	// The kept changes are those after the first `kept_from_` taken in.
	uint64_t kept_from_ = 0;
	std::deque<ViewChange> kept_;
};

} // namespace marlo
