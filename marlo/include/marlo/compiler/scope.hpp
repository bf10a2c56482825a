// Which part of a QUERY each variable belongs to. CONCEPTS lists every
// variable of the query, including those read only inside a negation, an
// aggregate or a relationship call that stands inside an expression; such a
// variable must not be joined into the query's own rows (it would multiply or
// remove them), so it is declared in the subquery of the part that reads it.
#pragma once

#include "marlo/ast/record.hpp"

#include <map>
#include <string>
#include <vector>

namespace marlo {

struct QueryScopes {
	// The record that owns each variable local to it: a NOT, an aggregate or a
	// relationship call in expression position. Unlisted variables belong to the query.
	std::map<std::string, const Record *> owner;
	// Each owning record's CONCEPT_VAR declarations, in CONCEPTS order.
	std::map<const Record *, std::vector<const Record *>> owned;

	bool Owns(const Record &record) const {
		return owned.count(&record) > 0;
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
QueryScopes AnalyseScopes(const Record &query);

// Value variables ([0,x,Primitive]) that the query reads but its CONCEPTS does not list (the package lists
// only concept variables there): the first record of each, in the order met. Nested queries are their own.
std::vector<const Record *> UnlistedPrimitives(const Record &query);

// An aggregate FUNCTION_CALL (count, sum, ...), as opposed to a window or scalar function.
bool IsAggregateRecord(const Record &record);

} // namespace marlo
