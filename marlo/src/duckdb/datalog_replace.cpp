#include "duckdb/datalog_replace.hpp"

#include "duckdb/internal_connection.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/common/text.hpp"

#include <vector>

namespace marlo {
namespace glue {

namespace {

// Where the new table is built; a persistent table, so that it can take the old one's place.
constexpr const char *kReplacement = "__marlo_datalog_replacement";

bool Is(const std::optional<std::string> &value, const std::string &expected) {
	return value && *value == expected;
}

// The part of a table definition (duckdb_tables().sql) after "CREATE TABLE <name>(", or nullopt when it
// does not start so (another schema, a temporary table).
std::optional<std::string> DefinitionBody(const std::string &sql, const std::string &name) {
	for (const std::string &spelled : {name, QuoteIdentifier(name)}) {
		std::string prefix = "CREATE TABLE " + spelled + "(";
		if (sql.compare(0, prefix.size(), prefix) == 0) {
			return sql.substr(prefix.size());
		}
	}
	return std::nullopt;
}

// Key column types whose definition DuckDB renders as it reads it back.
bool PlainKeyType(const std::string &type) {
	for (const char *plain : {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT",
	                          "UINTEGER", "UBIGINT", "UHUGEINT", "VARCHAR"}) {
		if (type == plain) {
			return true;
		}
	}
	return false;
}

void Run(duckdb_connection connection, const std::string &sql) {
	QueryConnection(connection, sql);
}

} // namespace

std::optional<ReplaceableTable> FindReplaceableTable(duckdb_connection connection, const std::string &table,
                                                     const std::string &first_column,
                                                     const std::string &second_column) {
	// Exactly one relation of that name anywhere, a plain table where unqualified names are created.
	TextRows found = QueryConnection(
	    connection,
	    "SELECT CAST(table_oid AS VARCHAR), table_name, sql, CAST(NOT temporary AND database_name = "
	    "current_database() AND schema_name = current_schema() AND (comment IS NULL OR comment = ?) AND "
	    "cardinality(tags) = 0 AS VARCHAR), CAST((SELECT count(*) FROM duckdb_views() WHERE lower(view_name) = "
	    "lower(?)) + (SELECT count(*) FROM duckdb_tables() WHERE lower(table_name) = lower(?)) AS VARCHAR), "
	    "CAST(comment IS NOT NULL AS VARCHAR) FROM duckdb_tables() WHERE lower(table_name) = lower(?)",
	    {kKeyOwed, table, table, table});
	if (found.rows.size() != 1 || !Is(found.rows[0][3], "true") || !Is(found.rows[0][4], "1") ||
	    !found.rows[0][0] || !found.rows[0][1] || !found.rows[0][2]) {
		return std::nullopt;
	}
	const std::string &oid = *found.rows[0][0];
	ReplaceableTable replaceable;
	replaceable.name = *found.rows[0][1];
	replaceable.key_owed = Is(found.rows[0][5], "true");
	const std::string &definition = *found.rows[0][2];

	TextRows columns = QueryConnection(
	    connection,
	    "SELECT lower(column_name), data_type, CAST(comment IS NULL AND column_default IS NULL AS VARCHAR) FROM "
	    "duckdb_columns() WHERE table_oid = CAST(? AS BIGINT) ORDER BY column_index",
	    {oid});
	std::vector<std::string> names;
	std::vector<std::string> types;
	for (const auto &row : columns.rows) {
		if (!row[0] || !row[1] || !Is(row[2], "true") || !PlainKeyType(*row[1])) {
			return std::nullopt;
		}
		names.push_back(*row[0]);
		types.push_back(*row[1]);
	}
	std::vector<std::string> wanted = {ToLower(first_column), ToLower(second_column)};
	replaceable.reversed = names == std::vector<std::string> {wanted[1], wanted[0]};
	if (names != wanted && !replaceable.reversed) {
		return std::nullopt;
	}
	replaceable.first_type = types[replaceable.reversed ? 1 : 0];
	replaceable.second_type = types[replaceable.reversed ? 0 : 1];

	TextRows constraints = QueryConnection(
	    connection,
	    "SELECT constraint_type, constraint_text, CAST(list_transform(constraint_column_names, c -> lower(c)) = "
	    "[lower(?), lower(?)] AS VARCHAR) FROM duckdb_constraints() WHERE table_oid = CAST(? AS BIGINT)",
	    {names[0], names[1], oid});
	for (const auto &row : constraints.rows) {
		if (Is(row[0], "PRIMARY KEY") && row[1] && replaceable.key.empty()) {
			replaceable.key = *row[1];
			replaceable.key_on_columns = Is(row[2], "true");
		} else if (!Is(row[0], "NOT NULL")) {
			return std::nullopt;
		}
	}
	if (!replaceable.key.empty()) {
		// Keyed again since the comment was written.
		replaceable.key_owed = false;
	} else if (!replaceable.key_owed) {
		return std::nullopt;
	}
	// Nothing refers to the table: no foreign key, index or catalog dependency.
	TextRows others = QueryConnection(
	    connection,
	    "SELECT (SELECT count(*) FROM duckdb_constraints() WHERE constraint_type = 'FOREIGN KEY' AND "
	    "lower(referenced_table) = lower(?)) + (SELECT count(*) FROM duckdb_indexes() WHERE table_oid = CAST(? AS "
	    "BIGINT)) + (SELECT count(*) FROM duckdb_dependencies() WHERE objid = CAST(? AS BIGINT) OR refobjid = "
	    "CAST(? AS BIGINT))",
	    {table, oid, oid, oid});
	if (others.rows.size() != 1 || !Is(others.rows[0][0], "0")) {
		return std::nullopt;
	}
	// The definition is the columns and then the key: the new table is made of the columns and given the key
	// once it holds its rows.
	std::optional<std::string> body = DefinitionBody(definition, replaceable.name);
	std::string ending = replaceable.key_owed ? std::string(");") : ", " + replaceable.key + ");";
	if (!body || body->size() <= ending.size() ||
	    body->compare(body->size() - ending.size(), ending.size(), ending) != 0) {
		return std::nullopt;
	}
	replaceable.columns = body->substr(0, body->size() - ending.size());
	return replaceable;
}

bool ReplaceTable(duckdb_connection connection, const ReplaceableTable &table,
                  const std::function<void(const std::string &)> &fill) {
	TextRows taken = QueryConnection(
	    connection, "SELECT count(*) FROM duckdb_tables() WHERE lower(table_name) = lower(?)", {kReplacement});
	if (taken.rows.size() != 1 || !Is(taken.rows[0][0], "0")) {
		return false;
	}
	std::string replacement = QuoteIdentifier(kReplacement);
	Run(connection, "CREATE TABLE " + replacement + "(" + table.columns + ")");
	fill(kReplacement);
	// A key over both columns is left off: the rows are distinct pairs, and the key's index, which DuckDB
	// builds on one thread when the transaction commits, would cost more than the whole evaluation. The table
	// says so in its comment; whoever needs the key next adds it (see the header). Another key is added after
	// the rows, to be built from them at once.
	bool keyless = table.key_owed || table.key_on_columns;
	if (!keyless) {
		Run(connection, "ALTER TABLE " + replacement + " ADD " + table.key);
	}
	TextRows made = QueryConnection(
	    connection, "SELECT sql FROM duckdb_tables() WHERE NOT temporary AND table_name = ?", {kReplacement});
	std::optional<std::string> body = made.rows.size() == 1 && made.rows[0][0]
	                                      ? DefinitionBody(*made.rows[0][0], kReplacement)
	                                      : std::nullopt;
	if (!body || *body != table.columns + (keyless ? std::string(");") : ", " + table.key + ");")) {
		Run(connection, "DROP TABLE " + replacement);
		return false;
	}
	Run(connection, "DROP TABLE " + QuoteIdentifier(table.name));
	Run(connection, "ALTER TABLE " + replacement + " RENAME TO " + QuoteIdentifier(table.name));
	if (keyless) {
		Run(connection, "COMMENT ON TABLE " + QuoteIdentifier(table.name) + " IS " + QuoteLiteral(kKeyOwed));
	}
	return true;
}

} // namespace glue
} // namespace marlo
