// What the user stored in a relation that rules write stays stored: an evaluation takes back only the rows its
// rules derived before and derive no longer.
//
// Each column and bridge that rules write has a record in the database, "__marlo_derived_<storage>", of the rows
// the last evaluation left that were derived rather than stored. When a stratum is about to run, the rows of its
// storages that are not in that record are the user's facts (loaded, defined, inserted or updated through SQL;
// a row the user deleted is simply gone). The facts join the stratum as one more writer of their storage, so
// every road rebuilds the storage from the rules and the facts, a rule reading the relation sees them, and a
// single value that a fact and a rule give differently fails as two disagreeing rules do. When the stratum is
// done the record holds the rows there that are not facts. A value folded by an addition that counts each
// derivation (a count, a sum) does not take a fact as one more derivation: a fact stays where no rule gives the
// key a value, and must equal what the rules give elsewhere. Entities have a record of their own (EntityRound).
#pragma once

#include "duckdb/capi.hpp"
#include "duckdb/table_sum.hpp"
#include "marlo/datalog/rule_plan.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace marlo {
namespace glue {

// Per storage, the sum of the rows its table held when the last evaluation ended (count and sum of row hashes, as
// text). A table that still sums so was not written since: its facts are the ones kept then, and an evaluation
// that leaves it as it found it leaves its record as it was.
using StoredSums = std::map<std::string, std::string>;

struct StoredStorage {
	datalog::WriteTarget target;
	// The stored columns: COLUMN key then value, BRIDGE the target's columns.
	std::vector<std::string> columns;
	// The names ("Concept.member") the storage's heads write, for messages.
	std::string names;
	// The condition a stored row meets to be a row of the relation (no missing end; a flag set).
	std::string present;
	// A BOOLEAN column with a default (a flag): keys nothing set read the default again.
	bool flag = false;
	// The facts are a writer of the storage (false: checked and kept after the rules ran, see above).
	bool as_writer = true;
	// The record of derived rows and the table of the facts; empty when the stored rows are not kept.
	std::string record;
	std::string facts;
	// The facts as the last evaluation kept them (a table of the database), found anew when the stratum begins
	// on a table written since; `facts` names it.
	std::string kept_facts;
	// What the stratum began with, known without reading: no facts (their count was 0), and a record or kept
	// facts table made empty by this evaluation.
	bool no_facts = false;
	bool record_empty = false;
	bool kept_empty = false;
	// A record or kept facts table the database did not hold when the stratum began: made when first written
	// (the record with its rows at once, by KeepStoredFacts), and until then not there to read.
	bool record_absent = false;
	bool kept_absent = false;
	// The table's sum when the stratum began, and whether its record and kept facts were current then.
	std::string sum;
	bool untouched = false;
	// A bridge's sum when the stratum began, as numbers (TableSum): a stratum that rebuilds the bridge need not
	// read it again.
	std::optional<glue::TableSum> found;
	// Told back by a stratum that rebuilt the bridge by changing rows in place: the sum it left the table with,
	// and whether it changed the record by the same rows (it does so only while the record was current, and
	// the facts, all of which the rules' rows hold, can neither be gained nor lost).
	std::optional<glue::TableSum> left;
	bool record_changed = false;
	// Whether the stratum may change the record by the rows it changes in the table.
	bool RecordFollows() const {
		return untouched && as_writer && !flag && !record.empty() && !record_absent &&
		       target.kind == datalog::WriteTarget::Kind::BRIDGE;
	}
};

// What the catalog holds of the storages an evaluation writes, read once for the whole evaluation: which of
// their records and kept facts exist (lower-cased names), and which of their columns are flags (BOOLEAN columns
// with a default, lower-cased "table.column"), and whether the database holds a view of the user's.
struct StorageCatalog {
	std::set<std::string> tables;
	std::set<std::string> flags;
	bool views = true;
	// Per storage of a bridge (when its rows are kept), its table's sum as the transaction found it; good for as
	// long as nothing wrote the table since.
	std::map<std::string, glue::TableSum> sums;
};

// The catalog as the storages of `plans` need it (their records only when `keep`), and whether a view of the
// user's exists, with one statement.
StorageCatalog ReadStorageCatalog(duckdb_connection connection, const std::vector<datalog::RulePlan> &plans, bool keep);

// Reads the facts of every storage the stratum writes, and adds a plan per storage holding some (as a writer)
// to `plans` and `stratum`. With `keep` false nothing is read or added: the storages are rebuilt from the rules
// alone (their flags still read false where nothing set them). `catalog` gains the records it makes, and gives up
// the sums it uses; `written` holds the tables (lower-cased) written since it was read, whose sums it read are
// stale.
std::vector<StoredStorage> GatherStoredFacts(duckdb_connection connection, std::vector<datalog::RulePlan> &plans,
                                             datalog::Stratum &stratum, bool keep, const StoredSums &sums,
                                             StorageCatalog &catalog, const std::set<std::string> &written);

// Once the stratum ran: the facts folded by a counting addition checked and kept, the flags nothing set read
// false, and the records of derived rows brought up to date.
// `sums` is given each storage's sum as the stratum left it.
void KeepStoredFacts(duckdb_connection connection, const std::vector<StoredStorage> &storages, StoredSums &sums);

// The catalog identity (table_oid, as text) of each of `tables` (lower-cased names) that exists.
std::map<std::string, std::string> TableIdentities(duckdb_connection connection, const std::set<std::string> &tables);

// Empties every record of rows derived into `table` (lower-cased): the table was made again.
void ForgetDerivedRecords(duckdb_connection connection, const std::string &table);

} // namespace glue
} // namespace marlo
