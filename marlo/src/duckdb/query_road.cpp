// The road of a query: AST text in, SQL out. `marlo_compile_ast(ast)` answers the SQL text; a table
// named "marlo_query_<ast>" that DuckDB cannot resolve is replaced by DuckDB's own `query` table
// function over the compiled SQL, so the query is bound and run in the caller's own connection and
// transaction. Per-connection answers about the last compile live in the engine state.
#include "duckdb/query_road.hpp"

#include "duckdb/capi.hpp"
#include "duckdb/engine.hpp"
#include "marlo/ast/reader.hpp"
#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/compiler.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <string>
#include <string_view>
#include <utility>

namespace marlo {
namespace glue {

namespace {

constexpr std::string_view kQueryPrefix = "marlo_query_";
// Put before the AST, it asks for SQL that keeps every join: the caller saw the AST compile without a join
// left out and keeps running it unchecked, so a key that appears later must not change that.
constexpr char kKeepEveryJoin = '=';
// Put before the AST, it asks for SQL that may leave joins out on keys and that carries its own check of those
// keys (see GuardedSql): the engine keeps such SQL between runs, and the caller reads an empty answer as "the
// keys may be gone" and asks again without the mark.
constexpr char kCheckedKeys = '~';
// Where the engine keeps a compile of the checked form, beside the AST's plain compile.
constexpr std::string_view kCheckedKeysEntry = "~";

// The keys a compile was told hold, as read from the committed catalog: each is a condition the SQL may rest on.
struct RestedKeys {
	// (child table, child column) -> the key read for it.
	std::map<std::pair<std::string, std::string>, EnforcedKey> foreign;
	// Table -> the columns asked and found to identify its rows.
	std::set<std::pair<std::string, std::set<std::string>>> unique;
};

struct CompileResult {
	std::string sql;
	bool contradiction = false;
	// The SQL stays right only while something the engine cannot watch holds: it left a join out on a
	// foreign key. Such SQL must not be kept by whoever receives it (the connection counts it).
	bool rested_on_asserted_key = false;
	// A join was left out on an enforced foreign key.
	bool left_out_joins = false;
	RestedKeys keys;
};

std::string Lower(std::string text) {
	for (auto &c : text) {
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	return text;
}

// DuckDB's own parser decides: the statement must be one SELECT of one unnamed expression with no FROM, WHERE,
// grouping, HAVING, QUALIFY, sample, modifiers or CTEs.
std::optional<std::string> CheckSingleExpression(Engine &engine, const std::string &select) {
	static const char *const kCheck =
	    "SELECT CASE "
	    "WHEN coalesce(j->>'error', 'false') = 'true' THEN 'it does not parse: ' || coalesce(j->>'error_message', '') "
	    "WHEN json_array_length(j->'statements') <> 1 THEN 'it holds more than one statement' "
	    "WHEN n->>'type' <> 'SELECT_NODE' OR json_array_length(n->'select_list') <> 1 "
	    "THEN 'it holds more than one expression' "
	    "WHEN coalesce(n->'select_list'->0->>'alias', '') <> '' THEN 'it names its result' "
	    "WHEN n->'from_table'->>'type' <> 'EMPTY' OR json_type(n->'where_clause') <> 'NULL' "
	    "OR json_array_length(n->'group_expressions') <> 0 OR json_type(n->'having') <> 'NULL' "
	    "OR json_type(n->'qualify') <> 'NULL' OR json_type(n->'sample') <> 'NULL' "
	    "OR json_array_length(n->'modifiers') <> 0 OR json_array_length(n->'cte_map'->'map') <> 0 "
	    "THEN 'it adds clauses around the expression' "
	    "ELSE '' END "
	    "FROM (SELECT j, j->'statements'->0->'node' AS n FROM (SELECT json_serialize_sql(CAST($1 AS VARCHAR))::JSON AS j))";
	TextRows rows = engine.internal.Query(kCheck, {select});
	if (rows.rows.empty() || rows.rows[0].empty() || !rows.rows[0][0]) {
		return std::string("the parser gave no answer");
	}
	if (rows.rows[0][0]->empty()) {
		return std::nullopt;
	}
	return *rows.rows[0][0];
}

} // namespace

namespace {

using RowText = std::vector<std::optional<std::string>>;

// The constraints ReadEnforcedKeys reads, five columns a row (ordered by them).
constexpr const char *kEnforcedKeyColumns =
    "lower(table_name), lower(constraint_column_names[1]), constraint_type, referenced_table, "
    "referenced_column_names[1] FROM duckdb_constraints() "
    "WHERE constraint_type IN ('FOREIGN KEY', 'NOT NULL') AND database_name = current_database() "
    "AND schema_name = current_schema() AND len(constraint_column_names) = 1 "
    "AND (constraint_type = 'NOT NULL' OR len(referenced_column_names) = 1)";

// The enforced keys of the rows of a constraint read, their five columns from `first` on.
EnforcedKeyCache::Map EnforcedKeysOf(const std::vector<const RowText *> &rows, size_t first) {
	EnforcedKeyCache::Map keys;
	std::set<std::pair<std::string, std::string>> not_null;
	for (const RowText *row : rows) {
		if (row->size() != first + 5 || !(*row)[first] || !(*row)[first + 1] || !(*row)[first + 2]) {
			continue;
		}
		auto child = std::make_pair(*(*row)[first], *(*row)[first + 1]);
		if (*(*row)[first + 2] == "NOT NULL") {
			not_null.insert(child);
		} else if ((*row)[first + 3] && (*row)[first + 4]) {
			keys.emplace(child, EnforcedKey {*(*row)[first + 3], *(*row)[first + 4], false});
		}
	}
	for (auto &entry : keys) {
		entry.second.child_not_null = not_null.count(entry.first) > 0;
	}
	return keys;
}

} // namespace

EnforcedKeyCache::Map ReadEnforcedKeys(const std::function<TextRows(const std::string &)> &query) {
	try {
		// One scan of the constraints: NOT NULL ones (a primary key's columns have theirs) tell which
		// child columns always hold a value.
		TextRows rows = query(std::string("SELECT ") + kEnforcedKeyColumns + " ORDER BY ALL");
		std::vector<const RowText *> read;
		for (const auto &row : rows.rows) {
			read.push_back(&row);
		}
		return EnforcedKeysOf(read, 0);
	} catch (const std::exception &) {
		return {};
	}
}

std::optional<std::string> CommittedColumnType(Engine &engine, const std::string &table, const std::string &column) {
	std::string table_key = Lower(table);
	std::string column_key = Lower(column);
	if (auto cached = engine.column_types.Find(table_key, column_key)) {
		return cached;
	}
	try {
		TextRows rows = engine.internal.Query(
		    "SELECT data_type FROM duckdb_columns() WHERE lower(table_name) = lower($1) AND "
		    "lower(column_name) = lower($2) LIMIT 1",
		    {table, column});
		if (!rows.rows.empty() && !rows.rows[0].empty() && rows.rows[0][0]) {
			engine.column_types.Store(table_key, column_key, *rows.rows[0][0]);
			return *rows.rows[0][0];
		}
	} catch (const std::exception &) {
	}
	// The schema is not what the cache saw: ask again for everything.
	engine.column_types.Clear();
	return std::nullopt;
}

std::optional<EnforcedKeyCache::Map> CacheColumnTypes(Engine &engine, const std::set<std::string> &tables,
                                                      bool with_keys) {
	uint64_t generation = engine.state.CatalogGeneration();
	std::set<std::string> lowered;
	for (const auto &table : tables) {
		lowered.insert(Lower(table));
	}
	std::set<std::string> unread = engine.column_types.Unread(generation, lowered);
	if (unread.empty()) {
		return std::nullopt;
	}
	// Keys known for this generation are not read here: a lookup reads afresh only the ones it rests on.
	with_keys = with_keys && !engine.enforced_keys.Find(generation);
	// One table's columns at a time from the catalog entry itself: duckdb_columns() would list every column of
	// the database first.
	std::string sql;
	for (const auto &table : unread) {
		sql += (sql.empty() ? "" : " UNION ALL ") + std::string("SELECT 'c', ") + QuoteLiteral(table) +
		       ", lower(name), type" + (with_keys ? ", NULL, NULL" : "") + " FROM pragma_table_info(" +
		       QuoteLiteral(table) + ")";
	}
	if (with_keys) {
		// The constraints with them, in the order ReadEnforcedKeys reads them: one statement less.
		sql += std::string(" UNION ALL SELECT 'k', ") + kEnforcedKeyColumns + " ORDER BY ALL";
	}
	try {
		std::vector<const RowText *> keys;
		TextRows rows = engine.internal.Query(sql);
		for (const auto &row : rows.rows) {
			if (row.empty() || !row[0]) {
				continue;
			}
			if (*row[0] == "k") {
				keys.push_back(&row);
			} else if (row.size() >= 4 && row[1] && row[2] && row[3]) {
				engine.column_types.Store(*row[1], *row[2], *row[3]);
			}
		}
		engine.column_types.MarkRead(generation, unread);
		if (with_keys) {
			return EnforcedKeysOf(keys, 1);
		}
	} catch (const std::exception &) {
		// A table that is not there: each column is asked for on its own, the keys by the lookup.
	}
	return std::nullopt;
}

CompileEnvironment TypedEnvironment(Engine &engine) {
	CompileEnvironment environment;
	environment.column_type = [&engine](const std::string &table, const std::string &column) {
		return CommittedColumnType(engine, table, column);
	};
	environment.check_single_expression = [&engine](const std::string &select) {
		return CheckSingleExpression(engine, select);
	};
	return environment;
}

ForeignKeyLookup EnforcedKeyLookup(Engine &engine, std::optional<EnforcedKeyCache::Map> read) {
	// Read when the compiler first asks about a key; a key that is there is read afresh once per
	// lookup before anything rests on it (see EnforcedKeyCache). The lambda keeps what it read.
	uint64_t generation = engine.state.CatalogGeneration();
	bool fresh = read.has_value();
	if (read) {
		engine.enforced_keys.Store(generation, *read);
	}
	return [&engine, generation, known = std::move(read),
	        fresh](const std::string &table, const std::string &column) mutable -> std::optional<EnforcedKey> {
		auto asked = std::make_pair(Lower(table), Lower(column));
		if (!known) {
			known = engine.enforced_keys.Find(generation);
		}
		if (known && !known->count(asked)) {
			return std::nullopt;
		}
		if (!fresh) {
			known = ReadEnforcedKeys([&engine](const std::string &sql) { return engine.internal.Query(sql); });
			fresh = true;
			engine.enforced_keys.Store(generation, *known);
		}
		auto found = known->find(asked);
		if (found == known->end()) {
			return std::nullopt;
		}
		return found->second;
	};
}

UniqueKeyLookup EnforcedUniqueKeyLookup(Engine &engine) {
	// Per table (lower-cased): its PRIMARY KEY columns and its NOT NULL columns, as read once by this lookup.
	struct TableKeys {
		std::set<std::string> primary;
		std::set<std::string> not_null;
	};
	std::map<std::string, TableKeys> read;
	return [&engine, read](const std::string &table, const std::vector<std::string> &columns) mutable {
		std::string name = Lower(table);
		auto found = read.find(name);
		if (found == read.end()) {
			TableKeys keys;
			try {
				// The table's own entry: duckdb_constraints() would list every table's constraints first.
				TextRows rows = engine.internal.Query("SELECT lower(name), \"notnull\", pk FROM pragma_table_info(" +
				                                      QuoteLiteral(table) + ")");
				for (const auto &row : rows.rows) {
					if (row.size() != 3 || !row[0] || !row[1] || !row[2]) {
						continue;
					}
					if (*row[1] == "true") {
						keys.not_null.insert(*row[0]);
					}
					if (*row[2] == "true") {
						keys.primary.insert(*row[0]);
					}
				}
			} catch (const std::exception &) {
				// Unreadable: no key is known, and nothing rests on one.
			}
			found = read.emplace(name, std::move(keys)).first;
		}
		const TableKeys &keys = found->second;
		std::set<std::string> asked;
		for (const auto &column : columns) {
			// A PRIMARY KEY's columns are NOT NULL; any other asked column must be declared so.
			if (!keys.not_null.count(Lower(column)) && !keys.primary.count(Lower(column))) {
				return false;
			}
			asked.insert(Lower(column));
		}
		return !keys.primary.empty() &&
		       std::includes(asked.begin(), asked.end(), keys.primary.begin(), keys.primary.end());
	};
}

namespace {

// Reads the AST and compiles it against the catalog, under the catalog's shared lock. Column types
// come from the engine's own connection (committed tables only), through the engine's cache; an
// unknown type reads as "not BOOLEAN", the reading that needs no knowledge. Joins are left out on
// foreign keys that DuckDB enforces, and entities counted as rows on its primary keys, unless
// `leave_out_joins` is false (the caller's connection asked for SQL that rests on no key).
CompileResult Compile(Engine &engine, std::string_view ast, bool leave_out_joins) {
	CompileEnvironment environment = TypedEnvironment(engine);
	auto keys = std::make_shared<RestedKeys>();
	if (leave_out_joins) {
		// Every key the compile is told holds is noted, for the check the checked form carries.
		environment.foreign_key = [keys, lookup = EnforcedKeyLookup(engine)](const std::string &table,
		                                                                     const std::string &column) mutable {
			auto found = lookup(table, column);
			if (found) {
				keys->foreign[std::make_pair(Lower(table), Lower(column))] = *found;
			}
			return found;
		};
		environment.unique_key = [keys, lookup = EnforcedUniqueKeyLookup(engine)](
		                             const std::string &table, const std::vector<std::string> &columns) mutable {
			bool found = lookup(table, columns);
			if (found) {
				std::set<std::string> asked;
				for (const auto &column : columns) {
					asked.insert(Lower(column));
				}
				keys->unique.emplace(table, std::move(asked));
			}
			return found;
		};
	}
	CompiledQuery compiled = engine.state.ReadCatalog(
	    [&](const SemanticCatalog &catalog) { return CompileAstText(ast, catalog, environment); });
	CompileResult result;
	result.sql = std::move(compiled.sql);
	result.contradiction = compiled.contradiction;
	result.left_out_joins = compiled.left_out_joins;
	// The key is enforced, but the SQL text outlives this compile: a table made again without its
	// constraint would leave it wrong, so the caller is told not to keep it.
	result.rested_on_asserted_key = compiled.left_out_joins;
	result.keys = std::move(*keys);
	return result;
}

std::string InList(const std::set<std::string> &names) {
	std::string list;
	for (const auto &name : names) {
		list += (list.empty() ? "" : ", ") + QuoteLiteral(name);
	}
	return list;
}

// The function the checked form calls with the names of the tables its keys are on: true when none of them is
// hidden by a temporary table or view of the same name (see NoTempShadowBind).
constexpr const char *kNoTempShadow = "marlo_no_temp_shadow";

// The compiled SQL, answering rows only while every key the compile was told holds is there in the running
// statement's own view of the catalog (its transaction's): a table made again without its key, committed or
// not, empties the answer instead of leaving it resting on a key that is gone. The check reads the catalog,
// never rows; it is no error (that would abort the caller's transaction), so an empty answer is the caller's
// sign to ask again.
//
// pragma_table_info resolves a name as the compiled SQL does; the scan of the constraints reads the first schema
// on the search path, which is where an unqualified name resolves unless the temporary catalog holds the same
// name: a foreign key found there means its table and the table it references are there, and the bind of
// kNoTempShadow, in the caller's transaction, rules the temporary catalog out. (Reading every key from that one
// scan instead of one pragma_table_info per table was measured slower: what the check costs is binding and
// optimising its expressions, not its scans.)
std::string GuardedSql(const CompileResult &result) {
	// One scalar subquery over every check (each its own cross product would cost a join per check): the
	// foreign keys from one scan of the constraints, each table's columns from one read of its own entry. A
	// single read is the subquery itself.
	std::vector<std::string> parts;
	std::map<std::string, std::vector<std::string>> by_table;
	std::vector<std::string> foreign;
	std::set<std::string> tables;
	for (const auto &[child, key] : result.keys.foreign) {
		tables.insert(Lower(child.first));
		tables.insert(Lower(key.parent_table));
		foreign.push_back("count(*) FILTER (WHERE constraint_type = 'FOREIGN KEY' AND lower(table_name) = " +
		                  QuoteLiteral(child.first) + " AND len(constraint_column_names) = 1 AND "
		                  "lower(constraint_column_names[1]) = " + QuoteLiteral(child.second) +
		                  " AND referenced_table = " + QuoteLiteral(key.parent_table) +
		                  " AND len(referenced_column_names) = 1 AND referenced_column_names[1] = " +
		                  QuoteLiteral(key.parent_column) + ") > 0");
		if (key.child_not_null) {
			by_table[child.first].push_back("count(*) FILTER (WHERE lower(name) = " + QuoteLiteral(child.second) +
			                                " AND (\"notnull\" OR pk)) = 1");
		}
	}
	for (const auto &[table, columns] : result.keys.unique) {
		tables.insert(Lower(table));
		// As the lookup read it: a primary key, all of its columns among those asked, each asked column NOT NULL.
		std::string asked = "lower(name) IN (" + InList(columns) + ")";
		by_table[table].push_back("bool_or(pk) AND bool_and(CASE WHEN " + asked +
		                          " THEN \"notnull\" OR pk ELSE NOT pk END) AND count(*) FILTER (WHERE " + asked +
		                          ") = " + std::to_string(columns.size()));
	}
	auto all_of = [](const std::vector<std::string> &checks) {
		std::string condition;
		for (const auto &check : checks) {
			condition += (condition.empty() ? "" : " AND ") + check;
		}
		return condition;
	};
	if (!foreign.empty()) {
		parts.push_back("SELECT " + all_of(foreign) + " AS held FROM duckdb_constraints() WHERE database_name = "
		                "current_database() AND schema_name = current_schema()");
	}
	for (const auto &[table, checks] : by_table) {
		parts.push_back("SELECT " + all_of(checks) + " AS held FROM pragma_table_info(" + QuoteLiteral(table) + ")");
	}
	// Told nothing, yet a join was left out: nothing to check against, so the answer is never given.
	std::string condition = "false";
	if (parts.size() == 1) {
		condition = "(" + parts.front() + ")";
	} else if (!parts.empty()) {
		std::string unioned;
		for (const auto &part : parts) {
			unioned += (unioned.empty() ? "" : " UNION ALL ") + part;
		}
		condition = "(SELECT bool_and(held) FROM (" + unioned + ") AS \"__marlo_keys\")";
	}
	if (parts.empty()) {
		return "SELECT * FROM (" + result.sql + ") AS \"__marlo_checked\" WHERE " + condition;
	}
	std::string names;
	for (const auto &table : tables) {
		names += (names.empty() ? "" : ", ") + QuoteLiteral(table);
	}
	return "SELECT * FROM (" + result.sql + ") AS \"__marlo_checked\" WHERE " + kNoTempShadow + "(" + names +
	       ") AND " + condition;
}

// Whether the temporary catalog, first on every search path, holds a table or view of any of the named ones.
// Bound in the caller's client context, so the answer is the running transaction's; the result is constant, so
// the optimiser folds the call and the plan carries no work for it. Anything unreadable counts as hidden.
struct NoTempShadowData {
	bool unshadowed = false;
};

void DeleteNoTempShadowData(void *data) {
	std::unique_ptr<NoTempShadowData> owned(static_cast<NoTempShadowData *>(data));
}

void *CopyNoTempShadowData(void *data) {
	return std::make_unique<NoTempShadowData>(*static_cast<NoTempShadowData *>(data)).release();
}

bool NoTempEntryNamed(duckdb_client_context context, duckdb_catalog temp, const std::string &name) {
	for (auto type : {DUCKDB_CATALOG_ENTRY_TYPE_TABLE, DUCKDB_CATALOG_ENTRY_TYPE_VIEW}) {
		duckdb_catalog_entry entry = duckdb_catalog_get_entry(temp, context, type, "main", name.c_str());
		if (entry) {
			duckdb_destroy_catalog_entry(&entry);
			return false;
		}
	}
	return true;
}

bool NoTempShadow(duckdb_bind_info info, duckdb_client_context context) {
	duckdb_catalog temp = duckdb_client_context_get_catalog(context, "temp");
	if (!temp) {
		return false;
	}
	bool unshadowed = true;
	idx_t count = duckdb_scalar_function_bind_get_argument_count(info);
	for (idx_t i = 0; i < count && unshadowed; i++) {
		duckdb_expression argument = duckdb_scalar_function_bind_get_argument(info, i);
		duckdb_value value = nullptr;
		unshadowed = false;
		if (argument && duckdb_expression_is_foldable(argument)) {
			duckdb_error_data error = duckdb_expression_fold(context, argument, &value);
			bool failed = duckdb_error_data_has_error(error);
			duckdb_destroy_error_data(&error);
			if (!failed && value && !duckdb_is_null_value(value)) {
				char *text = duckdb_get_varchar(value);
				if (text) {
					unshadowed = NoTempEntryNamed(context, temp, text);
					duckdb_free(text);
				}
			}
		}
		if (value) {
			duckdb_destroy_value(&value);
		}
		if (argument) {
			duckdb_destroy_expression(&argument);
		}
	}
	duckdb_destroy_catalog(&temp);
	return unshadowed;
}

void NoTempShadowBind(duckdb_bind_info info) {
	auto data = std::make_unique<NoTempShadowData>();
	duckdb_client_context context = nullptr;
	duckdb_scalar_function_get_client_context(info, &context);
	if (context) {
		try {
			data->unshadowed = NoTempShadow(info, context);
		} catch (...) {
			data->unshadowed = false;
		}
		duckdb_destroy_client_context(&context);
	}
	duckdb_scalar_function_set_bind_data(info, data.release(), DeleteNoTempShadowData);
	duckdb_scalar_function_set_bind_data_copy(info, CopyNoTempShadowData);
}

void NoTempShadowBody(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto *data = static_cast<NoTempShadowData *>(duckdb_scalar_function_get_bind_data(info));
	idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		capi::SetBool(output, row, data && data->unshadowed);
	}
}

// What marlo_compile_ast captures at bind time, in the caller's client context.
struct CompileBindData : capi::ConnectionBindData {
	bool no_asserted_key_elimination = false;
};

void DeleteCompileBindData(void *data) {
	std::unique_ptr<CompileBindData> owned(static_cast<CompileBindData *>(data));
}

void *CopyCompileBindData(void *data) {
	return std::make_unique<CompileBindData>(*static_cast<CompileBindData *>(data)).release();
}

void CompileAstBind(duckdb_bind_info info) {
	duckdb_client_context context = nullptr;
	duckdb_scalar_function_get_client_context(info, &context);
	auto data = std::make_unique<CompileBindData>();
	// Without the setting's value no compile may rest on an asserted key.
	data->no_asserted_key_elimination = true;
	if (context) {
		data->connection_id = duckdb_client_context_get_connection_id(context);
		duckdb_config_option_scope scope;
		duckdb_value value = duckdb_client_context_get_config_option(context, "marlo_no_asserted_key_elimination", &scope);
		if (value) {
			data->no_asserted_key_elimination = duckdb_get_bool(value);
			duckdb_destroy_value(&value);
		}
		duckdb_destroy_client_context(&context);
	}
	duckdb_scalar_function_set_bind_data(info, data.release(), DeleteCompileBindData);
	duckdb_scalar_function_set_bind_data_copy(info, CopyCompileBindData);
}

void CompileAst(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		Engine &engine = capi::EngineOf(info);
		uint64_t connection = capi::ConnectionOf(info);
		auto *bind = static_cast<CompileBindData *>(duckdb_scalar_function_get_bind_data(info));
		bool leave_out_joins = bind && !bind->no_asserted_key_elimination;
		capi::StringColumn ast(duckdb_data_chunk_get_vector(input, 0));
		idx_t rows = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < rows; row++) {
			if (ast.IsNull(row)) {
				capi::SetNull(output, row);
				continue;
			}
			CompileResult result = Compile(engine, ast.View(row), leave_out_joins);
			engine.state.RecordCompile(connection, result.contradiction, result.rested_on_asserted_key,
			                           result.left_out_joins);
			capi::SetString(output, row, result.sql);
		}
	});
}

// The connection's compile flags, one value per input row.
template <typename Write>
void ForEachRowOfConnectionState(duckdb_function_info info, duckdb_data_chunk input, Write write) {
	capi::GuardScalar(info, [&]() {
		auto state = capi::EngineOf(info).state.Connection(capi::ConnectionOf(info));
		idx_t rows = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < rows; row++) {
			write(state, row);
		}
	});
}

void LastCompileWasContradiction(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRowOfConnectionState(info, input, [&](const auto &state, idx_t row) {
		capi::SetBool(output, row, state.last_compile_was_contradiction);
	});
}

void AssertedKeyCompileCount(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRowOfConnectionState(info, input, [&](const auto &state, idx_t row) {
		capi::SetInt64(output, row, state.asserted_key_compile_count);
	});
}

void LeftOutJoinCount(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRowOfConnectionState(info, input, [&](const auto &state, idx_t row) {
		capi::SetInt64(output, row, state.left_out_join_count);
	});
}

// The data-frame road cannot see the calling connection from the replacement scan, so the compiled
// SQL carries a note whose bind runs in the caller's client context: binding it records this
// compile's flags for that connection (whether it proved a contradiction, whether it left a join out
// on an enforced key). The flags are in the note's name (one function per pair), so the bind folds
// nothing; the note is constant, the optimiser drops the filter and the plan is the compiled query's
// own.
template <bool Contradiction, bool LeftOutJoins>
void NoteCompileBind(duckdb_bind_info info) {
	duckdb_client_context context = nullptr;
	duckdb_scalar_function_get_client_context(info, &context);
	if (!context) {
		duckdb_scalar_function_bind_set_error(info, "marlo: no client context to record a compile in");
		return;
	}
	uint64_t connection = duckdb_client_context_get_connection_id(context);
	duckdb_destroy_client_context(&context);
	auto &engine = *static_cast<capi::FunctionContext *>(duckdb_scalar_function_bind_get_extra_info(info))->engine;
	// The SQL is not kept past this statement, so it rests on no key the way the compile road's text does.
	engine.state.RecordCompile(connection, Contradiction, false, LeftOutJoins);
}

void NoteCompile(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		capi::SetBool(output, row, true);
	}
}

std::string NoteName(bool contradiction, bool left_out_joins) {
	return std::string("marlo_note_compile_") + (contradiction ? "t" : "f") + (left_out_joins ? "t" : "f");
}

std::string WithCompileNote(const CompileResult &result) {
	return "SELECT * FROM (" + result.sql + ") AS \"__marlo_compiled\" WHERE " +
	       NoteName(result.contradiction, result.left_out_joins) + "()";
}

struct ScanContext {
	std::shared_ptr<Engine> engine;
};

void DeleteScanContext(void *data) {
	std::unique_ptr<ScanContext> owned(static_cast<ScanContext *>(data));
}

void ReplaceQueryTable(duckdb_replacement_scan_info info, const char *table_name, void *data) {
	std::string_view name(table_name);
	if (name.substr(0, kQueryPrefix.size()) != kQueryPrefix) {
		return;
	}
	try {
		auto &engine = *static_cast<ScanContext *>(data)->engine;
		std::string ast(name.substr(kQueryPrefix.size()));
		bool keep_every_join = !ast.empty() && ast.front() == kKeepEveryJoin;
		bool checked_keys = !ast.empty() && ast.front() == kCheckedKeys;
		if (keep_every_join || checked_keys) {
			ast.erase(0, 1);
		}
		uint64_t generation = engine.state.CatalogGeneration();
		std::string checked_entry = std::string(kCheckedKeysEntry) + ast;
		CompileResult result;
		std::optional<CachedCompile> checked;
		if (checked_keys) {
			checked = engine.compiled_queries.Find(checked_entry, generation);
		} else if (!keep_every_join) {
			// Asked again without the mark: the checked SQL kept for this AST may rest on a key that is gone.
			engine.compiled_queries.Erase(checked_entry);
		}
		if (checked) {
			result.sql = std::move(checked->sql);
			result.contradiction = checked->contradiction;
			result.left_out_joins = true;
		} else if (auto cached = engine.compiled_queries.Find(ast, generation)) {
			// SQL that keeps every join serves every form.
			result.sql = std::move(cached->sql);
			result.contradiction = cached->contradiction;
			result.rested_on_asserted_key = cached->rested_on_asserted_key;
		} else {
			// The SQL runs right away in this statement, so it may leave joins out on enforced keys, and
			// the caller keeps only the AST. The engine does not keep such SQL either: a table made again
			// without its constraint would not move the generation.
			result = Compile(engine, ast, !keep_every_join);
			result.rested_on_asserted_key = false;
			if (!result.left_out_joins) {
				engine.compiled_queries.Store(ast, generation,
				                              {result.sql, result.contradiction, result.rested_on_asserted_key});
			} else if (checked_keys) {
				// Kept: the check runs with the SQL, in the caller's own view of the catalog.
				result.sql = GuardedSql(result);
				engine.compiled_queries.Store(checked_entry, generation, {result.sql, result.contradiction, false});
			}
		}
		// The note records the compile for the calling connection, which only its bind can see: a
		// query that left out joins always carries it, so the connection's count tells the package to
		// check that the caller's transaction still has the keys. When recording could change nothing
		// (no flag to clear or set, no count to move), the query goes without it and DuckDB binds one
		// subquery less.
		std::string noted = engine.state.RecordingChangesNothing(result.contradiction, result.left_out_joins)
		                        ? result.sql
		                        : WithCompileNote(result);
		duckdb_replacement_scan_set_function_name(info, "query");
		capi::Value sql(duckdb_create_varchar_length(noted.data(), noted.size()));
		duckdb_replacement_scan_add_parameter(info, sql.get());
	} catch (...) {
		duckdb_replacement_scan_set_error(info, capi::HandledErrorText().c_str());
	}
}

} // namespace

void RegisterQueryRoad(duckdb_database database, duckdb_connection connection, const std::shared_ptr<Engine> &engine) {
	capi::ScalarSpec compile;
	compile.name = "marlo_compile_ast";
	compile.arguments = {DUCKDB_TYPE_VARCHAR};
	compile.result = DUCKDB_TYPE_VARCHAR;
	compile.body = CompileAst;
	compile.bind = CompileAstBind;
	capi::RegisterScalars(connection, {compile}, engine);

	const struct {
		const char *name;
		duckdb_type result;
		capi::ScalarBody body;
	} flag_readers[] = {
	    {"marlo_last_compile_was_contradiction", DUCKDB_TYPE_BOOLEAN, LastCompileWasContradiction},
	    {"marlo_asserted_key_compile_count", DUCKDB_TYPE_BIGINT, AssertedKeyCompileCount},
	    {"marlo_left_out_join_count", DUCKDB_TYPE_BIGINT, LeftOutJoinCount},
	};
	for (const auto &reader : flag_readers) {
		capi::ScalarSpec spec;
		spec.name = reader.name;
		spec.result = reader.result;
		spec.body = reader.body;
		spec.needs_connection = true;
		capi::RegisterScalars(connection, {spec}, engine);
	}

	const std::pair<bool, bool> flag_pairs[] = {{false, false}, {false, true}, {true, false}, {true, true}};
	const duckdb_scalar_function_bind_t note_binds[] = {NoteCompileBind<false, false>, NoteCompileBind<false, true>,
	                                                   NoteCompileBind<true, false>, NoteCompileBind<true, true>};
	for (size_t i = 0; i < 4; i++) {
		capi::ScalarSpec note;
		note.name = NoteName(flag_pairs[i].first, flag_pairs[i].second);
		note.result = DUCKDB_TYPE_BOOLEAN;
		note.body = NoteCompile;
		note.is_volatile = false;
		note.pass_nulls = false;
		note.bind = note_binds[i];
		capi::RegisterScalars(connection, {note}, engine);
	}

	capi::ScalarSpec no_shadow;
	no_shadow.name = kNoTempShadow;
	no_shadow.result = DUCKDB_TYPE_BOOLEAN;
	no_shadow.varargs = DUCKDB_TYPE_VARCHAR;
	no_shadow.body = NoTempShadowBody;
	no_shadow.is_volatile = false;
	no_shadow.bind = NoTempShadowBind;
	capi::RegisterScalars(connection, {no_shadow}, engine);

	auto context = std::make_unique<ScanContext>();
	context->engine = engine;
	duckdb_add_replacement_scan(database, ReplaceQueryTable, context.release(), DeleteScanContext);
}

} // namespace glue
} // namespace marlo
