// Which part of a QUERY each variable belongs to. CONCEPTS lists every
// variable of the query, including those read only inside a negation, an
// aggregate, a relationship call that stands inside an expression or the
// branches of an OR; such a variable must not be joined into the query's own
// rows (it would multiply or remove them), so it is declared in the subquery
// of the part that reads it.
#pragma once

#include "marlo/ast/record.hpp"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace marlo {

struct QueryScopes {
	// The record that owns each variable local to it: a NOT, an aggregate, a
	// relationship call in expression position or a branch of an OR (a variable
	// that only the branches of one OR read is owned by each branch that reads
	// it: some row of it satisfies the OR when one satisfies some branch).
	// Unlisted variables belong to the query.
	std::map<std::string, const Record *> owner;
	// Each owning record's CONCEPT_VAR declarations, in CONCEPTS order.
	std::map<const Record *, std::vector<const Record *>> owned;

	// The OR branches among the owners (a branch that is itself a NOT or a call owns as that part does).
	std::set<const Record *> branches;

	bool Owns(const Record &record) const {
		return owned.count(&record) > 0;
	}
	bool OwnsBranch(const Record &record) const {
		return branches.count(&record) > 0;
	}
	bool IsLocal(const std::string &alias) const {
		return owner.count(alias) > 0;
	}
};

// A variable belongs to the innermost part that holds every place it is read
// (the query itself when two places share no part). When nothing but
// aggregates would read the query's rows, aggregates keep their variables in
// the query: then the aggregates are over the query's own rows. Variables that
// only aggregates read and that nothing relates to the rest of the query are
// read by each of those aggregates on its own (one group of them stays in a
// query that has no other rows), so that unrelated aggregates never range over
// a cross product.
//
// `held_apart(concept, member)` tells whether a concept's member is held in rows of another table (a bridge, a
// value bridge, a key on the target's table). An aggregate with keys of its own whose value reads such a member
// of a variable around it ranges over the member's rows on its own, as if it owned a variable: joined into the
// query's rows, an entity without such rows would lose its group (`count(e.knows).per(e)`: 0 friends).
QueryScopes AnalyseScopes(const Record &query,
                          const std::function<bool(const std::string &, const std::string &)> &held_apart = nullptr);

// Value variables ([0,x,Primitive]) that the query reads but its CONCEPTS does not list (the package lists
// only concept variables there): the first record of each, in the order met. Nested queries are their own.
std::vector<const Record *> UnlistedPrimitives(const Record &query);

// Whether a record is a truth value by its kind alone: a comparison, a connective, a relationship call, a NOT,
// a postfix test or a True/False constant.
bool TruthValued(const Record &record);

// Whether a DISJUNCTION reads as OR by its shape alone: a truth-valued left operand or a disjunction on
// the right. A bare column on the left reads as OR only when the column is boolean, which the shape does not
// tell; the scopes take a bare column beside a truth-valued right operand for one.
bool ReadsAsOr(const Record &disjunction);

// An aggregate FUNCTION_CALL (count, sum, ...), as opposed to a window or scalar function.
bool IsAggregateRecord(const Record &record);

// An aggregate with grouping keys of its own (.per(...)).
bool IsKeyedAggregate(const Record &record);

// A relationship call given as an aggregate's value, as in count(Rel(a, b)) or exists(Rel(a, b)): the call
// is a condition of the aggregate's rows, like one of its .where(...) filters, and the aggregate counts rows.
bool IsCallArgument(const Record &aggregate, const Record &child);

} // namespace marlo
