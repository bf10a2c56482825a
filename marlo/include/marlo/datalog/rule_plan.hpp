// A registered rule worked out against the catalog: the SQL that yields its
// head tuples, where each head is stored, and which relations it writes and
// reads. Plans know nothing about DuckDB: they are strings and names only, so
// the program's order (Stratify) and its SQL (program_sql.hpp) can be tested
// without a database.
#pragma once

#include "marlo/catalog/semantic_catalog.hpp"
#include "marlo/compiler/compiler.hpp"
#include "marlo/datalog/rule.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace marlo {
namespace datalog {

// The physical storage a head writes to.
struct WriteTarget {
	enum class Kind {
		// One column of a concept table, one value per key (property, flag, FK or FKT column).
		COLUMN,
		// Rows of a bridge table (JT or JV).
		BRIDGE,
		// Rows of a concept table: entities created by the rule.
		ENTITY
	};
	Kind kind = Kind::COLUMN;
	// Identifies the storage across rules: "col:<table>.<column>", "table:<table>" or "rows:<table>" (lower case).
	std::string storage;
	std::string table;
	// COLUMN: the table's key column and the written column. ENTITY: the key column only.
	std::string key_column;
	std::string column;
	// BRIDGE and ENTITY: the written columns, in the order of the head's values; the first
	// `identity_columns` of them identify a row (a valued bridge's value column is not among them).
	std::vector<std::string> columns;
	size_t identity_columns = 0;
	// BRIDGE: the first column stores "Concept:key" rather than the bare key.
	bool source_qualified = false;
	// BRIDGE: each source holds one target (first column: the source, second: the target).
	bool one_target = false;
	// ENTITY: the engine's own table of the keys (as text) of the rows that evaluation inserted, so that a
	// rebuild can take back the entities no longer derived and never touches a row loaded any other way.
	std::string derived_record;
	// ENTITY: the key column is none of `columns`, has no default and takes text: each inserted row gets a
	// fresh UUID there (the table has no default that would draw one, so that its log replays in plain DuckDB).
	bool draws_key = false;
};

struct HeadPlan {
	WriteTarget target;
	// Logical relation paths ("Concept.member") the head writes.
	std::vector<std::string> writes;
	// One SQL expression per written value (COLUMN: key then value; otherwise per column of the
	// target), over the body columns "__h<i>_<j>" of the alias "__body".
	std::vector<std::string> values;
	// The head value's own aggregate (min of min(d + w)), applied per identity; empty for none.
	std::string aggregate;
	// BRIDGE: per written column, the (table, key column) of the concept whose member the value always is (the
	// bare key of a body variable that ranges over that table's rows); two empty names where none is known.
	std::vector<std::pair<std::string, std::string>> members;
};

struct RelationRead {
	std::string path;
	std::string storage;
	// Read inside a negation: the reading rule must run after every writer, never with it.
	bool negated = false;
	// Reported only because a variable is used for its membership alone (every member of its concept is
	// reported, for the package's narrowing): the rule's SQL does not read it, so the order ignores it.
	bool over_reported = false;
};

// A step that is the rows of one bridge table whose two ends are members of concept tables: the step's first
// and second values are the bridge's `columns`, for the rows where each is a key of its concept's table
// (`members`: table and key column).
struct BridgeStep {
	std::string table;
	std::pair<std::string, std::string> columns;
	std::pair<std::string, std::string> first_members;
	std::pair<std::string, std::string> second_members;
};

// A reading of a recursive rule as "the relation it writes, joined once with a relation that does not change
// while the stratum runs": what lets the engine run such a stratum's fixpoint in memory (native_fixpoint.hpp).
// The SQL texts are compiled queries whose columns are named "__s0", "__s1", ...
struct LinearForm {
	enum class Kind {
		// Head R(a, c), body R(a, b), step(b, c): the head's source passes through unchanged.
		EXTEND_TARGET,
		// Head R(c, b), body step(c, a), R(a, b): the head's target passes through unchanged.
		EXTEND_SOURCE,
		// Head P(h) = agg(P(a) op x) over step(a, h, x).
		VALUE
	};
	Kind kind = Kind::EXTEND_TARGET;
	// The storage the recursive reference reads: the head's own.
	std::string storage;
	// EXTEND_TARGET: (b, c); EXTEND_SOURCE: (c, a); VALUE: (a, h, x).
	std::string step_sql;
	// EXTEND_*: the step query's name up to its variables' names (RulePlan::rows_key); empty when not named.
	std::string step_key;
	// EXTEND_*: the values the passing variable may take (its concept's rows, under the filters that read it
	// alone), as one column.
	std::string pass_sql;
	// VALUE: "+", "*", "least" or "greatest", and the head's own aggregate ("" for none).
	std::string op;
	std::string aggregate;
	// EXTEND_*: the relation is read through the head's own relationship, so its ends are the head's columns.
	bool reads_head_relationship = false;
	// EXTEND_*: when no filter reads the passing variable, the (table, key column) of its concept, whose every
	// member then passes; two empty names otherwise.
	std::pair<std::string, std::string> pass_members;
	// EXTEND_*: when the step is one plain call of a relationship stored in a bridge table, between its two
	// variables, each ranging over every row of its concept's table: the step's rows as that bridge's.
	std::optional<BridgeStep> step_bridge;
};

struct RulePlan {
	std::string name;
	// The body compiled with one projection per head value.
	std::string body_sql;
	// For a rule that does not read its own head and writes two of its variables' keys as they are: its head
	// rows' query named up to the variables' names (relationship atoms only). Queries of equal names (a step
	// query's included) answer the same rows. Empty when not named.
	std::string rows_key;
	std::vector<HeadPlan> heads;
	std::vector<RelationRead> reads;
	std::optional<Semiring> semiring;
	// Magic-set tables (the rows of concepts named Magic_...) whose ids restrict the body to the head keys a
	// bound query asked for: the rule then derives only those keys, so only those may be rebuilt.
	std::vector<std::pair<std::string, std::string>> magic_sets; // (table, key column)
	// At most one: present when the rule reads its own head's storage exactly once, in a shape LinearForm names.
	std::vector<LinearForm> linear_forms;
	// False when a one-head rule surely does not read its head's storage (reads, above, over-report a variable
	// used only for membership); true otherwise.
	bool may_read_own_head = true;
};

// The name of the record of derived entities of `table`: a table of the database, so that a file opened again
// still tells the entities rules derived from the ones the user stored.
std::string DerivedRecordOf(const std::string &table);

// Resolves the heads and compiles the body. Throws MarloError naming the rule
// when a head variable, member or storage cannot be resolved or the body does
// not compile.
RulePlan PlanRule(const RuleEnvelope &envelope, const SemanticCatalog &catalog,
                  const CompileEnvironment &environment = CompileEnvironment());

// The field values the entity heads of `plan` give their rows, for the fields stored in `rebuilt_columns` (the
// column storages other heads write, which their stratum clears before it derives them), as heads of those
// columns: a rule of its own over the same body, read after the entities are in. So the values are written back
// on every evaluation for the rows of the head's identities, existing ones too, and combine with the column's
// other heads as any two heads of one column do. A field no other head writes keeps the value the entity's
// insert gave it. None when no entity head has such a field.
std::optional<RulePlan> EntityFieldPlan(const RulePlan &plan, const std::set<std::string> &rebuilt_columns);

// Columns of the program's bridges (child table and column, lower case) whose every value is a member of a
// concept table: every rule writing the bridge writes that column with the key of a variable ranging over the
// table's rows, no writer is narrowed by magic sets (the bridge is then emptied before its stratum derives it),
// and the program writes neither the concept table's rows nor its key. Within one evaluation, after the
// bridge's stratum, such a column is as good as a FOREIGN KEY that DuckDB enforces; the values are the
// parent's (table, key column) as the writers name them.
std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>>
DerivedMemberColumns(const std::vector<RulePlan> &plans);

// The rows of marlo_datalog_dependencies for one plan: (writes, reads) pairs,
// reads empty (NULL) when the rule reads nothing.
std::vector<std::pair<std::string, std::optional<std::string>>> DependencyRows(const RulePlan &plan);

struct Stratum {
	// Indexes into the plans, in registration order.
	std::vector<size_t> rules;
	// Some rule of the stratum reads what the stratum writes.
	bool recursive = false;
};

// Orders the program so that every rule runs after the rules whose storage it
// reads. Rules writing one storage always share a stratum (a stratum rebuilds
// what it writes). Throws MarloError when a negated read lies inside a
// recursive component.
std::vector<Stratum> Stratify(const std::vector<RulePlan> &plans);

} // namespace datalog
} // namespace marlo
