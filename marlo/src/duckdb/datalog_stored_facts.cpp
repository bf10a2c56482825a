#include "duckdb/datalog_stored_facts.hpp"

#include "duckdb/internal_connection.hpp"
#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/common/text.hpp"
#include "marlo/datalog/program_sql.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace marlo {
namespace glue {

namespace {

using datalog::RulePlan;
using datalog::WriteTarget;

std::string First(const TextRows &rows) {
	return rows.rows.empty() || !rows.rows[0][0] ? std::string() : *rows.rows[0][0];
}

// Whether folding a fact in as one more derivation leaves what the fact says: an idempotent addition (the least
// of, any of) or no folding at all (a set of rows, a single value).
bool FoldsIdempotently(const std::vector<std::pair<const RulePlan *, const datalog::HeadPlan *>> &heads) {
	for (const auto &head : heads) {
		if (head.first->semiring) {
			return head.first->semiring->AddIsIdempotent();
		}
	}
	for (const auto &head : heads) {
		const std::string &aggregate = head.second->aggregate;
		if (!aggregate.empty()) {
			return aggregate == "min" || aggregate == "max" || aggregate == "bool_or" || aggregate == "bool_and";
		}
	}
	return true;
}

// Whether a head folds several derivations of one row into one value (a semiring, or an aggregate of its own).
bool Folds(const std::vector<std::pair<const RulePlan *, const datalog::HeadPlan *>> &heads) {
	for (const auto &head : heads) {
		if (head.first->semiring || !head.second->aggregate.empty()) {
			return true;
		}
	}
	return false;
}

std::string List(const std::vector<std::string> &columns, const std::string &qualifier = std::string()) {
	std::string sql;
	for (const auto &column : columns) {
		sql += (sql.empty() ? "" : ", ") + qualifier + QuoteIdentifier(column);
	}
	return sql;
}

// A bridge's sum, as a stratum that rebuilds it in place keeps it (every row, those with a missing end too).
glue::TableSum BridgeSum(duckdb_connection connection, const StoredStorage &storage) {
	TextRows rows =
	    QueryConnection(connection, ChecksumSql(QuoteIdentifier(storage.target.table), List(storage.columns)));
	if (rows.rows.empty() || rows.rows[0].size() < 2 || !rows.rows[0][0] || !rows.rows[0][1]) {
		throw MarloError("marlo: could not sum the table " + storage.target.table);
	}
	return glue::TableSum {std::stoull(*rows.rows[0][0]), std::stoull(*rows.rows[0][1])};
}

std::string SumText(duckdb_connection connection, const StoredStorage &storage) {
	if (storage.target.kind == WriteTarget::Kind::BRIDGE) {
		return BridgeSum(connection, storage).Text();
	}
	return First(QueryConnection(connection, "SELECT CAST(count(*) AS VARCHAR) || ':' || CAST(sum(hash(" +
	                                             List(storage.columns) + ")) AS VARCHAR) FROM " +
	                                             QuoteIdentifier(storage.target.table) + " WHERE " + storage.present));
}

std::string BodyColumn(size_t i) {
	return QuoteIdentifier("__h0_" + std::to_string(i));
}

// The facts as a writer of their storage: a rule whose body is the facts table (within the part a magic set
// narrows the run to) and whose head copies its columns.
RulePlan FactsPlan(const StoredStorage &storage, const std::vector<const RulePlan *> &writers,
                   const datalog::HeadPlan &model, const std::string &scope) {
	RulePlan plan;
	plan.name = "the stored values of " + storage.names;
	std::string select;
	datalog::HeadPlan head;
	head.target = storage.target;
	head.writes = model.writes;
	for (size_t i = 0; i < storage.columns.size(); i++) {
		select += (i ? ", " : "") + QuoteIdentifier(storage.columns[i]) + " AS " + BodyColumn(i);
		head.values.push_back("\"__body\"." + BodyColumn(i));
	}
	head.members.resize(storage.columns.size());
	plan.body_sql = "SELECT " + select + " FROM " + QuoteIdentifier(storage.facts) +
	                (scope.empty() ? "" : " WHERE " + scope);
	plan.heads.push_back(std::move(head));
	plan.may_read_own_head = false;
	for (const RulePlan *writer : writers) {
		if (writer->semiring && !plan.semiring) {
			plan.semiring = writer->semiring;
		}
	}
	if (!scope.empty()) {
		plan.magic_sets = writers.front()->magic_sets;
	}
	return plan;
}

// `bridges` maps each storage of a bridge to the table and columns its sum is read over.
StorageCatalog ReadCatalogOf(duckdb_connection connection, const std::set<std::string> &tables,
                             const std::set<std::string> &columns,
                             const std::map<std::string, std::pair<std::string, std::string>> &bridges) {
	StorageCatalog found;
	std::vector<std::string> parts;
	if (!tables.empty()) {
		std::string names;
		for (const auto &table : tables) {
			names += (names.empty() ? "" : ", ") + QuoteLiteral(table);
		}
		parts.push_back("SELECT 't', lower(table_name), NULL, NULL FROM duckdb_tables() WHERE NOT temporary AND "
		                "database_name = "
		                "current_database() AND schema_name = current_schema() AND lower(table_name) IN (" +
		                names + ")");
	}
	if (!columns.empty()) {
		std::string names;
		for (const auto &column : columns) {
			names += (names.empty() ? "" : ", ") + QuoteLiteral(column);
		}
		parts.push_back("SELECT 'f', lower(table_name) || '.' || lower(column_name), NULL, NULL FROM duckdb_columns() WHERE "
		                "database_name = current_database() AND schema_name = current_schema() AND data_type = "
		                "'BOOLEAN' AND column_default IS NOT NULL AND lower(table_name) || '.' || lower(column_name) "
		                "IN (" +
		                names + ")");
	}
	// Asked with the rest: the user's views are named only when one exists (ReadsThroughViews).
	parts.push_back("SELECT 'v', NULL, NULL, NULL FROM (SELECT 1 FROM duckdb_views() WHERE NOT internal LIMIT 1)");
	std::string sql;
	for (const auto &part : parts) {
		sql += (sql.empty() ? "" : " UNION ALL ") + part;
	}
	std::string summed;
	for (const auto &bridge : bridges) {
		summed += " UNION ALL SELECT 's', " + QuoteLiteral(bridge.first) +
		          ", CAST(c AS VARCHAR), CAST(f AS VARCHAR) FROM (" +
		          ChecksumSql(QuoteIdentifier(bridge.second.first), bridge.second.second) + ") AS \"__sum\"(c, f)";
	}
	TextRows rows;
	try {
		rows = QueryConnection(connection, sql + summed);
	} catch (const MarloError &) {
		if (summed.empty()) {
			throw;
		}
		// A table that cannot be summed: each stratum sums its own, and says which failed.
		rows = QueryConnection(connection, sql);
	}
	found.views = false;
	for (const auto &row : rows.rows) {
		if (row.size() != 4 || !row[0]) {
			continue;
		}
		if (*row[0] == "v") {
			found.views = true;
		} else if (*row[0] == "s" && row[1] && row[2] && row[3]) {
			found.sums[*row[1]] = glue::TableSum {std::stoull(*row[2]), std::stoull(*row[3])};
		} else if (row[1]) {
			(*row[0] == "t" ? found.tables : found.flags).insert(*row[1]);
		}
	}
	return found;
}

} // namespace

StorageCatalog ReadStorageCatalog(duckdb_connection connection, const std::vector<RulePlan> &plans, bool keep) {
	std::set<std::string> tables;
	std::set<std::string> columns;
	std::map<std::string, std::pair<std::string, std::string>> bridges;
	for (const auto &plan : plans) {
		for (const auto &head : plan.heads) {
			const WriteTarget &target = head.target;
			if (target.kind == WriteTarget::Kind::ENTITY) {
				continue;
			}
			if (target.kind == WriteTarget::Kind::COLUMN) {
				columns.insert(ToLower(target.table) + "." + ToLower(target.column));
			}
			if (keep) {
				tables.insert(ToLower("__marlo_derived_" + target.storage));
				tables.insert(ToLower("__marlo_stored_" + target.storage));
				if (target.kind == WriteTarget::Kind::BRIDGE) {
					// The sum GatherStoredFacts begins a bridge with (BridgeSum), over the same columns.
					bridges.emplace(target.storage, std::make_pair(target.table, List(target.columns)));
				}
			}
		}
	}
	return ReadCatalogOf(connection, tables, columns, bridges);
}

std::vector<StoredStorage> GatherStoredFacts(duckdb_connection connection, std::vector<RulePlan> &plans,
                                             datalog::Stratum &stratum, bool keep, const StoredSums &sums,
                                             StorageCatalog &catalog, const std::set<std::string> &written) {
	std::vector<StoredStorage> storages;
	std::vector<std::vector<std::pair<const RulePlan *, const datalog::HeadPlan *>>> heads;
	std::map<std::string, size_t> position;
	for (size_t rule : stratum.rules) {
		for (const auto &head : plans[rule].heads) {
			if (head.target.kind == WriteTarget::Kind::ENTITY) {
				continue;
			}
			auto found = position.emplace(head.target.storage, storages.size());
			if (found.second) {
				storages.emplace_back();
				storages.back().target = head.target;
				heads.emplace_back();
			}
			heads[found.first->second].push_back({&plans[rule], &head});
		}
	}
	std::vector<RulePlan> added;
	for (size_t s = 0; s < storages.size(); s++) {
		StoredStorage &storage = storages[s];
		const WriteTarget &target = storage.target;
		std::vector<std::string> names;
		for (const auto &head : heads[s]) {
			for (const auto &path : head.second->writes) {
				if (std::find(names.begin(), names.end(), path) == names.end()) {
					names.push_back(path);
					storage.names += (storage.names.empty() ? "" : ", ") + path;
				}
			}
		}
		if (target.kind == WriteTarget::Kind::COLUMN) {
			storage.columns = {target.key_column, target.column};
			storage.flag = catalog.flags.count(ToLower(target.table) + "." + ToLower(target.column)) > 0;
		} else {
			storage.columns = target.columns;
		}
		for (const auto &column : storage.columns) {
			storage.present += (storage.present.empty() ? "" : " AND ") + QuoteIdentifier(column) + " IS NOT NULL";
		}
		if (storage.flag) {
			storage.present += " AND " + QuoteIdentifier(target.column);
		}
		storage.as_writer = FoldsIdempotently(heads[s]);
		if (!keep) {
			continue;
		}
		storage.record = "__marlo_derived_" + target.storage;
		storage.kept_facts = "__marlo_stored_" + target.storage;
		std::string table = QuoteIdentifier(target.table);
		std::string record = QuoteIdentifier(storage.record);
		std::string kept = QuoteIdentifier(storage.kept_facts);
		for (const auto &made : {storage.record, storage.kept_facts}) {
			if (catalog.tables.insert(ToLower(made)).second) {
				// Absent when the evaluation's transaction read the catalog: empty, and made when first written
				// (by KeepStoredFacts at the latest, which a later stratum writing the storage comes after).
				bool is_record = made == storage.record;
				(is_record ? storage.record_empty : storage.kept_empty) = true;
				(is_record ? storage.record_absent : storage.kept_absent) = true;
			}
		}
		if (target.kind == WriteTarget::Kind::BRIDGE) {
			auto read = catalog.sums.find(target.storage);
			if (read != catalog.sums.end() && !written.count(ToLower(target.table))) {
				storage.found = read->second;
			} else {
				storage.found = BridgeSum(connection, storage);
			}
			if (read != catalog.sums.end()) {
				catalog.sums.erase(read);
			}
			storage.sum = storage.found->Text();
		} else {
			storage.sum = SumText(connection, storage);
		}
		auto known = sums.find(target.storage);
		storage.untouched = known != sums.end() && known->second == storage.sum;
		// The facts are read where they are kept (under one name, so that what reads them reads the same text
		// whether or not the table was written): the facts kept by the last evaluation when the table is as it
		// left it, found anew otherwise.
		storage.facts = storage.kept_facts;
		std::string facts;
		// A bridge without a row holds no fact.
		bool no_rows = storage.found && storage.found->rows == 0;
		if (storage.untouched) {
			facts = storage.kept_empty ? "0" : First(QueryConnection(connection, "SELECT count(*) FROM " + kept));
		} else if (no_rows) {
			if (!storage.kept_empty) {
				QueryConnection(connection, "DELETE FROM " + kept);
			}
			facts = "0";
		} else {
			// Without a record every row is a fact (EXCEPT of no row still makes them distinct).
			std::string facts_sql = storage.record_absent
			                            ? "SELECT DISTINCT " + List(storage.columns) + " FROM " + table + " WHERE " +
			                                  storage.present
			                            : "SELECT " + List(storage.columns) + " FROM " + table + " WHERE " +
			                                  storage.present + " EXCEPT SELECT * FROM " + record;
			size_t identity = target.kind == WriteTarget::Kind::COLUMN ? 1
			                  : target.identity_columns   ? target.identity_columns
			                                              : storage.columns.size();
			bool outdone = storage.as_writer && Folds(heads[s]) && identity < storage.columns.size() &&
			               !storage.kept_empty && !storage.record_absent &&
			               First(QueryConnection(connection, "SELECT count(*) FROM (SELECT 1 FROM " + kept +
			                                                     " LIMIT 1)")) != "0";
			if (outdone) {
				// A stored value the fold outdid (a shorter walk) is not in the table, which holds the derived
				// one: it stays a fact while its row still holds the value the last evaluation derived there, so
				// that it is back once the better derivation goes. A row the user changed or deleted since holds
				// another value or none, and the stored value goes with it.
				std::string same;
				for (size_t i = 0; i < identity; i++) {
					std::string column = QuoteIdentifier(storage.columns[i]);
					same += (same.empty() ? "" : " AND ") + std::string("\"__d\".") + column + " = \"__k\"." + column;
				}
				facts_sql += " UNION SELECT * FROM " + kept + " AS \"__k\" WHERE EXISTS (SELECT 1 FROM (SELECT " +
				             List(storage.columns) + " FROM " + table + " WHERE " + storage.present +
				             " INTERSECT SELECT * FROM " + record + ") AS \"__d\" WHERE " + same + ")";
				// The facts read the kept ones: found in full before the kept table is emptied.
				std::string found = QuoteIdentifier("__marlo_datalog_facts_" + target.storage);
				QueryConnection(connection, "CREATE OR REPLACE TEMP TABLE " + found + " AS " + facts_sql);
				facts_sql = "SELECT * FROM " + found;
			}
			if (!storage.kept_empty) {
				QueryConnection(connection, "DELETE FROM " + kept);
			}
			// The statement answers the rows it stored: the facts' count.
			facts = First(QueryConnection(connection, (storage.kept_absent ? "CREATE TABLE " + kept + " AS "
			                                                               : "INSERT INTO " + kept + " ") +
			                                              facts_sql));
			storage.kept_absent = false;
		}
		storage.no_facts = facts == "0";
		if (!storage.as_writer || storage.no_facts) {
			continue;
		}
		std::vector<const RulePlan *> writers;
		for (const auto &head : heads[s]) {
			writers.push_back(head.first);
		}
		std::string scope = datalog::RebuildScope(plans, stratum, target.storage);
		added.push_back(FactsPlan(storage, writers, *heads[s].front().second, scope));
	}
	for (auto &plan : added) {
		plans.push_back(std::move(plan));
		stratum.rules.push_back(plans.size() - 1);
	}
	return storages;
}

void KeepStoredFacts(duckdb_connection connection, const std::vector<StoredStorage> &storages, StoredSums &sums) {
	for (const auto &storage : storages) {
		const WriteTarget &target = storage.target;
		std::string table = QuoteIdentifier(target.table);
		std::string facts = QuoteIdentifier(storage.facts);
		if (storage.kept_absent) {
			// Kept beside the record from now on, empty: the stratum found no fact.
			QueryConnection(connection, "CREATE TABLE " + QuoteIdentifier(storage.kept_facts) + " AS SELECT " +
			                                List(storage.columns) + " FROM " + table + " LIMIT 0");
		}
		if (!storage.as_writer && !storage.facts.empty()) {
			// The identity of a stored row: the key of a column, all but the value of a valued bridge.
			size_t identity = target.kind == WriteTarget::Kind::COLUMN ? 1 : storage.columns.size() - 1;
			std::string same;
			for (size_t i = 0; i < identity; i++) {
				same += (same.empty() ? "" : " AND ") + table + "." + QuoteIdentifier(storage.columns[i]) +
				        " = \"__f\"." + QuoteIdentifier(storage.columns[i]);
			}
			std::string value = QuoteIdentifier(storage.columns.back());
			std::string key = identity == 1 ? "CAST(\"__f\"." + QuoteIdentifier(storage.columns[0]) + " AS VARCHAR)"
			                                : "CAST(row(" + List({storage.columns.begin(), storage.columns.end() - 1},
			                                                     "\"__f\".") + ") AS VARCHAR)";
			QueryConnection(
			    connection,
			    "SELECT error(" +
			        QuoteLiteral("marlo: the rules and stored values writing " + storage.names +
			                     " give the entity with key ") +
			        " || " + key + " || " + QuoteLiteral(" two values, ") + " || CAST(\"__f\"." + value +
			        " AS VARCHAR) || " + QuoteLiteral(" (stored) and ") + " || CAST(" + table + "." + value +
			        " AS VARCHAR) || " +
			        QuoteLiteral(" (derived), but it holds one value per entity. Change or delete the stored value, "
			                     "or narrow the rules' conditions.") +
			        ") FROM " + facts + " AS \"__f\" JOIN " + table + " ON " + same + " WHERE " + table + "." + value +
			        " IS NOT NULL AND " + table + "." + value + " IS DISTINCT FROM \"__f\"." + value + " LIMIT 1");
			if (target.kind == WriteTarget::Kind::COLUMN) {
				QueryConnection(connection, "UPDATE " + table + " SET " + value + " = \"__f\"." + value + " FROM " +
				                                facts + " AS \"__f\" WHERE " + same + " AND " + table + "." + value +
				                                " IS NULL");
			} else {
				QueryConnection(connection, "INSERT INTO " + table + " (" + List(storage.columns) + ") SELECT " +
				                                List(storage.columns, "\"__f\".") + " FROM " + facts +
				                                " AS \"__f\" WHERE NOT EXISTS (SELECT 1 FROM " + table + " WHERE " +
				                                same + ")");
			}
		}
		if (storage.flag) {
			std::string column = QuoteIdentifier(target.column);
			QueryConnection(connection, "UPDATE " + table + " SET " + column + " = DEFAULT WHERE " + column + " IS NULL");
		}
		if (storage.record.empty()) {
			continue;
		}
		// What the stratum that rebuilt the bridge left it summing to, when nothing wrote it since.
		bool left_as_told = storage.left && storage.as_writer && !storage.flag;
		std::string sum = left_as_told ? storage.left->Text() : SumText(connection, storage);
		sums[target.storage] = sum;
		std::string record = QuoteIdentifier(storage.record);
		if (storage.untouched && (sum == storage.sum || (left_as_told && storage.record_changed))) {
			if (storage.record_absent) {
				QueryConnection(connection, "CREATE TABLE " + record + " AS SELECT " + List(storage.columns) +
				                                " FROM " + table + " LIMIT 0");
			}
			continue;
		}
		if (!storage.record_absent && (!storage.record_empty || storage.record_changed)) {
			QueryConnection(connection, "DELETE FROM " + record);
		}
		// Without facts the record is the table's rows as they are. It is only ever read as a set (EXCEPT) and
		// changed by matching rows, so the rows need not be made distinct. A record not there yet is made with
		// them.
		QueryConnection(connection, (storage.record_absent ? "CREATE TABLE " + record + " AS"
		                                                   : "INSERT INTO " + record) +
		                                " SELECT " + List(storage.columns) + " FROM " + table + " WHERE " +
		                                storage.present +
		                                (storage.no_facts ? std::string() : " EXCEPT SELECT * FROM " + facts));
	}
}

std::map<std::string, std::string> TableIdentities(duckdb_connection connection, const std::set<std::string> &tables) {
	std::map<std::string, std::string> found;
	if (tables.empty()) {
		return found;
	}
	// All of them with one listing of the tables: each listing costs about as much as the statement itself.
	std::string names;
	for (const auto &table : tables) {
		names += (names.empty() ? "" : ", ") + QuoteLiteral(table);
	}
	TextRows rows = QueryConnection(
	    connection, "SELECT lower(table_name), CAST(table_oid AS VARCHAR) FROM duckdb_tables() WHERE NOT temporary AND "
	                "database_name = current_database() AND schema_name = current_schema() AND lower(table_name) IN (" +
	                    names + ")");
	for (const auto &row : rows.rows) {
		if (row.size() == 2 && row[0] && row[1] && tables.count(*row[0])) {
			found[*row[0]] = *row[1];
		}
	}
	return found;
}

void ForgetDerivedRecords(duckdb_connection connection, const std::string &table) {
	TextRows records = QueryConnection(
	    connection,
	    "SELECT table_name FROM duckdb_tables() WHERE NOT temporary AND database_name = current_database() AND "
	    "schema_name = current_schema() AND (table_name = '__marlo_derived_rows:' || $1 OR table_name = "
	    "'__marlo_derived_table:' || $1 OR starts_with(table_name, '__marlo_derived_col:' || $1 || '.'))",
	    {table});
	for (const auto &row : records.rows) {
		if (row[0]) {
			QueryConnection(connection, "DELETE FROM " + QuoteIdentifier(*row[0]));
		}
	}
}

} // namespace glue
} // namespace marlo
