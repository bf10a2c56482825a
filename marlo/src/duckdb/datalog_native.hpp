// Recursive strata evaluated in memory (marlo/datalog/native_fixpoint.hpp): the steps, the starting rows and
// the values already stored are read with one query each, numbered, solved, and the result goes back with one
// appended INSERT or UPDATE. A stratum outside that reach (several storages, a recursive rule without a linear
// form, keys that are neither all integers nor all text, a value column that is not DOUBLE) is left to the SQL
// rounds, untouched.
#pragma once

#include "duckdb/capi.hpp"
#include "duckdb/datalog_stored_facts.hpp"
#include "duckdb/internal_connection.hpp"
#include "marlo/common/interrupt.hpp"
#include "marlo/datalog/rule_plan.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <vector>

namespace marlo {
namespace glue {

// A closure stratum's in-memory result, kept for the next evaluation of the same stratum.
struct CachedClosure;

// The closures kept per storage between evaluations of one database. An entry is taken out while an
// evaluation uses it and put back when that succeeded; the table it describes is checked before each use.
class ClosureCaches {
public:
	std::shared_ptr<CachedClosure> Take(const std::string &storage);
	void Put(const std::string &storage, std::shared_ptr<CachedClosure> closure);

private:
	std::mutex mutex_;
	std::map<std::string, std::shared_ptr<CachedClosure>> closures_;
};

// How much of a stratum's storage an evaluation made current.
enum class Coverage {
	// Every row, from all its rules.
	ALL,
	// The rows of the sources that a magic set names, each of those sources' rows exactly (a closure that
	// grows targets from its sources reads no other source's rows).
	BOUND_SOURCES,
	// The rows a magic set names, computed from stored rows outside it that may be stale.
	NARROWED
};

const char *CoverageName(Coverage coverage);

// The coverage when the stratum was rebuilt and evaluated here, writing only the rows and values that change;
// nullopt when it must be rebuilt and run in SQL rounds, in which case nothing was written. Throws MarloError
// when evaluation fails. `beside`, when given, is a second connection to the same database on which a kept
// closure's table may be summed while its input queries run on `connection`; pass it only while the
// transaction open on `connection` has written nothing to the tables the stratum writes. `stored` is what
// GatherStoredFacts read of the stratum's storages: a rebuild that knows what it changed tells it back.
std::optional<Coverage> EvaluateNativeStratum(duckdb_connection connection, InternalConnection *beside,
                                              ClosureCaches &caches,
                                              const std::vector<datalog::RulePlan> &plans,
                                              const datalog::Stratum &stratum, int64_t iteration_cap,
                                              std::vector<StoredStorage> &stored, const Interrupt &interrupt);

} // namespace glue
} // namespace marlo
