// The query binder: the records of one QUERY resolved against the semantic
// catalog into a BoundSelect. It owns the block's variables, row sources and
// clauses; expressions are bound by an ExpressionBinder over it
// (expression_binder.hpp). Both classes are split across files by the record
// kind each method handles (bind_concept_var.cpp, bind_column_ref.cpp, ...).
#pragma once

#include "marlo/ast/record.hpp"
#include "marlo/catalog/semantic_catalog.hpp"
#include "marlo/compiler/bound_query.hpp"
#include "marlo/compiler/compiler.hpp"
#include "marlo/compiler/expression_binder.hpp"
#include "marlo/compiler/scope.hpp"
#include "marlo/compiler/set_operation.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace marlo {

// A node set that restricts a node column of a graph call: a concept variable of the query (its rows
// after the query's filters on it), or the rows of a concept named bare.
struct GraphNodeSet {
	std::string variable;
	const Concept *named = nullptr;
};

// A variable of the query (a CONCEPT_VAR of CONCEPTS, or a table wrapper).
struct Variable {
	std::string alias;
	// Null for data-frame and table wrappers and for Primitive value variables.
	const Concept *concept_ptr = nullptr;
	bool primitive = false;
	bool optional = false;
	// Rows come from a GRAPH_CTES entry or a registered view: columns are read by name.
	bool derived_rows = false;
	// The physical table whose column types the environment may know.
	std::string table;
	// Rows of the concept's table and of its subtypes' tables (hierarchy.hpp): names of the concepts read,
	// the concept first; empty for a concept read from its own table alone.
	std::vector<std::string> levels;
	// The rows carry the hierarchy-global key, the variable's K; its bare key columns are NULL on the
	// rows of levels keyed on their own.
	bool global_key = false;
	std::vector<std::pair<std::string, std::string>> renamed_ends;
	// Primitive: the expression it is bound to, once bound.
	bool bound = false;
	BoundExpr value;
};

// The column that holds a concept's key K: its one key column; the generated
// "id" of a composite identity; the first key of a composite that names "id".
std::string KeyColumnOf(const Concept &concept_ref);

class QueryBinder {
public:
	// `union_member`: unnamed expression projections are named col_<i>, the
	// names a set operation's own projections read.
	QueryBinder(const SemanticCatalog &catalog, const CompileEnvironment &environment, bool union_member);
	// A subquery's binder: variables it does not declare are read from `outer`.
	QueryBinder(QueryBinder &outer);

	BoundSelect BindQuery(const Record &query);

	// The projections of a set operation, read over the combined rows: their
	// column references name the operation's alias, which becomes the one
	// row source (its relation is filled in by the caller).
	BoundSelect BindSetOperationProjections(const Record &projections);

	// Any record in expression position, as a value (ExpressionBinder).
	BoundExpr BindExpression(const Record &record);

private:
	friend class ExpressionBinder;

	// bind_subquery.cpp: the parts of a query that are subqueries of their own.
	// Called on a part's own binder: declares the part's variables and binds its conditions.
	void BindPartRows(const Record &part, const std::vector<const Record *> &conditions);
	// The SELECT of a part: its variables, then its conditions as conjuncts.
	// `outer_aliases` receives the outer variables it reads, which place the part in the query around it.
	CompiledQuery BindPartSelect(const Record &part, const std::vector<const Record *> &conditions,
	                             const std::function<BoundExpr(QueryBinder &)> &project,
	                             std::set<std::string> &outer_aliases);
	BoundExpr BindExistsPart(const Record &part, const std::vector<const Record *> &conditions);
	// An OR branch with variables of its own: whether some row of them satisfies the branch's conjuncts.
	BoundExpr BindBranchExists(const Record &branch);
	// In a grouped block a private aggregate correlated through anything but the grouping variables' keys
	// is computed apart, over the block's rows joined with its own, grouped like the block; false when
	// the correlated subquery serves.
	bool BindPrivateAggregateApart(const Record &record, const std::vector<const Record *> &conditions,
	                               BoundExpr &out);
	// A private aggregate read as a value of each row of the block, correlated only through equalities
	// between a value of its own rows and one of the block's: computed once over its own rows, grouped by
	// its sides of those equalities, and joined on them; false when the correlated subquery serves.
	bool BindPrivateAggregateJoined(const Record &record, const std::vector<const Record *> &conditions,
	                                BoundExpr &out);
	// An aggregate computed apart in a derived table of the block: its alias (column "a" holds the value).
	std::string AddPerAggregate(PerAggregate per);
	// An aggregate over all the block's rows: its column of kScalarAggregates.
	std::string AddScalarAggregate(BoundExpr aggregate);
	// The block's grouping items: its GROUPS record's, or those taken from its aggregates.
	std::vector<const Record *> GroupingItems() const;
	// Whether a concept's member is held in rows of another table: a bridge, a value bridge, or a key column
	// on the target's table (reading it joins rows that an entity may lack or have several of).
	std::function<bool(const std::string &, const std::string &)> MemberHeldApart() const;
	// A QUERY or UNION_QUERY nested in this query: its blocks read this query's variables by alias.
	CompiledQuery BindNestedBlock(const Record &record, bool union_member, std::set<std::string> &outer_aliases);

	// bind_query.cpp
	void BindCtes(const Record &ctes);
	void BindFilterList(const std::vector<const Record *> &filters);
	void BindConcepts(const Record &concepts);
	void BindFilters(const Record &filters);
	void BindProjections(const Record &projections);
	void BindGroups(const Record &groups);
	void BindGroupKeys(const std::vector<const Record *> &keys);
	// No grouping of its own, but aggregates grouped apart beside other aggregates: the block is grouped by their keys.
	void FindImplicitGrouping(const Record &query);
	// Whether a projection aggregates the block's own rows (not those of a nested query or an own part).
	bool ProjectsOwnAggregate(const Record &query) const;
	// Whether the keys `groups` group the rows as the block's own grouping does: the same key values, read
	// in any order or more than once (a variable stands for its key).
	bool GroupsLikeBlock(const Record &groups);
	// The aggregates of the block's projections (and filters): none inside a nested query, a window or an own part.
	std::vector<const Record *> BlockAggregates(const Record &query, bool with_filters) const;
	void BindOptions(const Record &options);
	void BindPrimitiveValues(const Record &filters);
	void BindPrimitiveValues(const std::vector<const Record *> &conjuncts);
	void AddCondition(BoundExpr expr, bool links, bool tests_absence = false);

	// bind_concept_var.cpp
	void DeclareVariable(const Record &record);
	// Joins a declared variable to where each of its relationship paths starts.
	void RelatePaths(const Record &declaration);
	BoundExpr KeyOf(const std::string &alias, const Record &where);
	// The key as a reference column or a bare bridge end stores it: the concept's key column (NULL on rows
	// of a subtype keyed on its own, which such storage never names).
	BoundExpr BareKeyOf(const std::string &alias, const Record &where);
	const Variable &VariableOf(const std::string &alias, const Record &where) const;
	Variable *FindVariable(const std::string &alias);
	// A value variable of this block (never of the query around it) that nothing has bound yet, or null.
	Variable *UnboundOwnPrimitive(const std::string &alias);
	std::vector<BoundProjection> ExpandConcept(const Variable &variable, const Record &where);
	// A variable of the block and the row source it reads.
	void AddVariableRows(Variable variable, RowSource source);

	// bind_walk.cpp: a variable whose rows are walks (a repeated relationship, or a regular path query marker).
	void DeclareWalkVariable(const Record &record, const Record &options);
	// After every declaration: joins the walks not yet joined to their end variables and node casts.
	void BindWalkEnds();

	// bind_column_ref.cpp: a row joined to read a member of one variable. NewLookupAlias gives the alias
	// of the lookup under `key` (owner, member, index keys), true when it is new and must be added.
	bool NewLookupAlias(const std::string &key, const std::string &stem, std::string &alias);
	std::string AddLookup(const std::string &owner, const std::string &relation, const std::string &key,
	                      JoinKind join, std::vector<BoundExpr> on);

	// bind_relationship_call.cpp
	BoundExpr BindRelationshipCall(const Record &record);
	BoundExpr BindValuedRelationshipCall(const Record &record);
	void Relate(const std::string &relationship, const std::string &source, const std::string &target, bool optional,
	            const Record &where);
	// A three-ended call: the bridge row's middle column holds the middle end's key as text.
	void RelateThroughMiddle(const std::string &relationship, const std::string &source, const std::string &middle,
	                         const std::string &target, bool optional, const Record &where);
	void JoinEndOptionally(const std::string &end, const Record &where);
	std::string AddBridge(const Relationship &relationship, const std::string &source, const std::string &target,
	                      bool optional, const Record &where);
	// The rows of a bridge relationship read for `alias`: its table, or, for a variable read with its
	// subtypes' rows where levels keep the relationship in bridges of their own, those bridges together
	// (`mapping` then tells how the combined rows store their ends).
	std::string BridgeRows(const std::string &alias, const Relationship &relationship, MappingString &mapping,
	                       const Record &where);
	BoundExpr BridgeEnd(const std::string &bridge, const std::string &column, bool qualified,
	                    const std::string &variable, const Record &where);
	const Relationship &RelationshipOf(const std::string &alias, const std::string &name, const Record &where);
	// `[1,r,a] = [0,b,C]` (either way round) over a bridge whose target end is qualified: the end read as
	// a column holds "Concept:key", so the equality is bound as the end against b's stored forms.
	bool BindQualifiedEndEquality(const Record &filter);
	// The same equality (or `!=`) as a truth value into `out`, for it nested under | or not_; false when
	// the filter is no such comparison.
	bool QualifiedEndComparison(const Record &filter, BoundExpr &out);

	// bind_graph_call.cpp: a relationship call that carries an algorithm's OPTIONS.
	BoundExpr BindGraphCall(const Record &record, const Record &options);
	// After the filters: node columns beyond the first that a node-set parameter restricts, as membership
	// in that variable's filtered rows.
	void BindNodeSetChecks();
	// Hands each graph call the node sets that bound its node columns, where they cut its work
	// (bind_graph_bounds.cpp); run once every condition of the block is bound.
	void BindGraphBounds();
	std::optional<std::string> NodeSetKeys(const struct GraphNodeSet &set, const Concept &node_concept,
	                                       const std::optional<std::string> &key_type);

	// bind_function.cpp
	std::string NextRelationAlias(const std::string &stem);

	// bind_foreign_key.cpp: joins to a parent read only through its key, which the planner may leave out
	// on a foreign key that DuckDB enforces.
	// Called right after the condition `child.column = K(parent)` was added; `child` a concept variable.
	void NoteForeignKeyJoin(const std::string &child, const std::string &column, const std::string &parent);
	// The same for any row source `child` of table `child_table` (a bridge row).
	void NoteKeyJoin(const std::string &child, const std::string &child_table, const std::string &column,
	                 const std::string &parent);
	// `[1,r,a] = [0,b,C]` (either way round) over a relationship r stored as a column of a's rows (or a bare
	// bridge end, only checked).
	void NoteReferenceEquality(const Record &left, const Record &right);
	// A reference column (or a bridge end that is not qualified) keeps bare keys of its target concept:
	// matching it with a variable of a subtype keyed on its own, or of a parent the target is keyed apart
	// from, would read a target entity as the other concept's with the same key.
	void RefuseSubtypeAgainstReference(const Relationship &relationship, const std::string &variable);

	const SemanticCatalog &catalog_;
	QueryBinder *outer_ = nullptr;
	// The part this binder binds as a subquery (its aggregate is bound in place, not again as a part).
	const Record *part_ = nullptr;
	// A nested QUERY: variables of the query around it with the same alias are shared, not declared.
	bool sharing_ = false;
	// Aliases read by a part's projection.
	std::set<std::string> projection_aliases_;
	QueryScopes own_scopes_;
	const QueryScopes *scopes_ = &own_scopes_;
	const CompileEnvironment &environment_;
	bool union_member_;

	BoundSelect out_;
	std::map<std::string, Variable> variables_;
	// The variables declared with each path record (`[1,dept,e]`, by its text): those reached through it.
	std::map<std::string, std::vector<std::string>> path_variables_;
	std::vector<std::string> variable_order_;
	std::map<std::string, std::string> cte_names_;
	// Bridge alias of each relationship call (source, relationship, target).
	std::map<std::string, std::string> call_bridges_;
	// Lookup alias of each member read (owner, member, index keys).
	std::map<std::string, std::string> lookups_;
	std::set<std::string> source_aliases_;
	int relation_counter_ = 0;
	// The query's own grouping record text, to tell ordinary grouped aggregates.
	std::string query_grouping_items_;
	bool has_query_grouping_ = false;
	// While the projections of a grouped block are bound: they are read after the grouping.
	bool binding_grouped_projections_ = false;
	// While the filters of a block that neither groups nor aggregates are bound: it keeps its rows, so a
	// filter cannot be an aggregate over all of them.
	bool binding_row_filters_ = false;
	// While the filters of a grouped block are bound: an aggregate without keys there is over all its rows.
	bool binding_grouped_filters_ = false;
	const Record *group_record_ = nullptr;
	// The block's grouping taken from its aggregates' own keys (FindImplicitGrouping); its other
	// aggregates are then over all of the block's rows, as if scalar-marked.
	std::vector<const Record *> implicit_group_keys_;
	// Ids given to the block's conditions so far.
	size_t condition_ids_ = 0;
	struct WalkVariable {
		std::string alias;
		const Record *options = nullptr;
		bool regular = false;
		// Path walks whose nodes are compared as text (a bridge storing "Concept:key" ends).
		bool text_nodes = false;
		bool ends_bound = false;
	};
	std::vector<WalkVariable> walks_;
	struct NodeSetCheck {
		std::string graph_alias;
		std::string column;
		std::string set_alias;
		// The node column holds text (the key's type was unknown at compile time).
		bool text = false;
	};
	std::vector<NodeSetCheck> node_set_checks_;
	struct GraphCallBounds {
		std::string graph_alias;
		std::string algorithm;
		std::string node_concept;
		// The OPTIONS record's text, as the call passes it.
		std::string options;
		// The node concept's key type; unknown: node columns are compared as text.
		std::optional<std::string> key_type;
		// Per result column: the node sets that restrict it, in the order met.
		std::vector<std::vector<GraphNodeSet>> sets;
	};
	std::vector<GraphCallBounds> graph_calls_;
	// Filters that bound a Primitive variable: already accounted for.
	std::set<const Record *> binding_filters_;
};

} // namespace marlo
