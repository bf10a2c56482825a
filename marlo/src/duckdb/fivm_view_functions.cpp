// SQL surface of the rule-defined incremental views: creating them, adding rules, and reading them
// through marlo_fivm_view. A view is evaluated when it is read after a change and the answer is kept
// until the next one, keyed by the view's generation. Evaluation runs on the engine's own
// connection, holding it for the whole statement, so the view's rows never leak into other work.
// The database is asked only for what a rule reads (its table names) and for the base tables'
// column types; their stored rows are never read.
#include "duckdb/capi.hpp"
#include "marlo/common/text.hpp"
#include "duckdb/engine.hpp"
#include "duckdb/fivm_view_upkeep.hpp"
#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/fivm/rule_view.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace marlo {
namespace glue {

namespace {

using capi::StringColumn;

std::string Quoted(const std::string &name) {
	return QuoteIdentifier(name);
}

std::string Required(const StringColumn &column, idx_t row, const char *function, const char *role) {
	if (column.IsNull(row)) {
		throw MarloError(std::string(function) + ": the " + role + " must not be NULL");
	}
	return std::string(column.View(row));
}

// The tables a SELECT reads, as written (unquoted, no schema), the CTEs it defines left out.
std::vector<std::string> TablesRead(Engine &engine, const std::string &sql, const char *function) {
	return engine.internal.WithConnection([&](duckdb_connection connection) {
		capi::Value names(duckdb_get_table_names(connection, sql.c_str(), false));
		if (!names.get()) {
			throw MarloError(std::string(function) + ": could not read which tables the rule reads; is it a valid "
			                                         "SELECT? Rule: " +
			                 sql);
		}
		std::vector<std::string> tables;
		idx_t count = duckdb_get_list_size(names.get());
		for (idx_t i = 0; i < count; i++) {
			capi::Value child(duckdb_get_list_child(names.get(), i));
			char *text = duckdb_get_varchar(child.get());
			if (text) {
				tables.emplace_back(text);
				duckdb_free(text);
			}
		}
		// The set comes back unordered; a stable order keeps lookups and messages stable.
		std::sort(tables.begin(), tables.end());
		return tables;
	});
}

// Every table reference of the SELECT, repeats kept, from DuckDB's own serialised parse tree.
std::vector<std::string> TableReferences(Engine &engine, const std::string &sql, const char *function) {
	// Without the serialiser there is no second reading of the text to compare against.
	auto json = SerialisedSelect(engine, sql, function);
	return json ? ReferencedTables(*json) : std::vector<std::string> {};
}

// The real columns of a table, from the schema `main` first.
// The columns of each table named (matched without regard to case), from one reading of the catalogue: per
// table the columns of its first database and schema in `order`. Tables not found are left out.
std::map<std::string, std::vector<ColumnSpec>> ColumnsOfNamed(Engine &engine, const std::vector<std::string> &tables) {
	if (tables.empty()) {
		return {};
	}
	std::string marks;
	for (std::size_t i = 0; i < tables.size(); i++) {
		marks += i ? ", lower(?)" : "lower(?)";
	}
	auto answer = engine.internal.Query(
	    "SELECT lower(table_name), database_name, schema_name, column_name, data_type FROM duckdb_columns() "
	    "WHERE lower(table_name) IN (" + marks + ") ORDER BY lower(table_name), database_name <> current_database(), "
	    "schema_name <> 'main', database_name, schema_name, column_index", tables);
	std::map<std::string, std::vector<ColumnSpec>> columns;
	const std::vector<std::optional<std::string>> *first = nullptr;
	for (const auto &row : answer.rows) {
		if (!first || (*first)[0] != row[0]) {
			first = &row;
		}
		if ((*first)[1] == row[1] && (*first)[2] == row[2]) {
			columns[row[0].value_or("")].push_back(ColumnSpec {row[3].value_or(""), row[4].value_or("")});
		}
	}
	return columns;
}

std::vector<ColumnSpec> ColumnsOfTable(Engine &engine, const std::string &table) {
	// Names arrive as DuckDB reports them (plain, so a quote or a blank is part of the name); a name written
	// as SQL (quoted or qualified) is read as such when no table has it as its plain name.
	for (const auto &name : {table, NormaliseRelationName(table)}) {
		auto found = ColumnsOfNamed(engine, {name});
		if (!found.empty()) {
			return found.begin()->second;
		}
	}
	return {};
}

// ColumnsOfTable for every table, under its normalised name; the tables found by their plain names are read
// in one statement.
std::map<std::string, std::vector<ColumnSpec>> ColumnsOfTables(Engine &engine, const std::vector<std::string> &tables) {
	auto found = ColumnsOfNamed(engine, tables);
	std::map<std::string, std::vector<ColumnSpec>> columns;
	for (const auto &table : tables) {
		auto plain = found.find(ToLower(table));
		columns[NormaliseRelationName(table)] = plain != found.end() ? plain->second : ColumnsOfTable(engine, table);
	}
	return columns;
}

// ColumnsOfTables when every table is a table (or view) of the schema `main` of `database` (the connection's
// current database, where ColumnsOfTables looks first), read from those tables alone rather than from the whole
// catalogue's columns; otherwise ColumnsOfTables itself.
std::map<std::string, std::vector<ColumnSpec>> ColumnsOfMainTables(Engine &engine, const std::string &database,
                                                                   const std::vector<std::string> &tables) {
	// pragma_table_info does not read a doubled quote inside a quoted name.
	auto quoted = [](const std::string &name) { return name.find('"') != std::string::npos; };
	if (tables.empty() || database.empty() || quoted(database) || std::any_of(tables.begin(), tables.end(), quoted)) {
		return ColumnsOfTables(engine, tables);
	}
	std::string sql;
	for (std::size_t i = 0; i < tables.size(); i++) {
		sql += std::string(i ? " UNION ALL " : "") + "SELECT " + std::to_string(i) +
		       " AS \"table\", cid, name, type FROM pragma_table_info(" +
		       QuoteLiteral(QuoteIdentifier(database) + ".main." + QuoteIdentifier(tables[i])) + ")";
	}
	TextRows answer;
	try {
		answer = engine.internal.Query(sql + " ORDER BY \"table\", cid");
	} catch (const MarloError &) {
		// A table not there (or elsewhere than in `main`): looked for as ColumnsOfTables does.
		return ColumnsOfTables(engine, tables);
	}
	std::map<std::string, std::vector<ColumnSpec>> columns;
	for (const auto &table : tables) {
		columns[NormaliseRelationName(table)];
	}
	for (const auto &row : answer.rows) {
		auto at = std::stoul(row[0].value_or("0"));
		columns[NormaliseRelationName(tables.at(at))].push_back(ColumnSpec {row[2].value_or(""), row[3].value_or("")});
	}
	return columns;
}

// Refuses, at a view's creation, a base table with a column the view cannot keep as text.
void RequireTablesKeptAsText(Engine &engine, const std::vector<std::string> &tables, const char *function) {
	for (const auto &[table, columns] : ColumnsOfTables(engine, tables)) {
		RequireColumnsKeptAsText(function, table, columns);
	}
}

std::size_t ColumnIndex(const std::vector<ColumnSpec> &columns, const std::string &name, const std::string &table,
                        const std::string &view) {
	for (std::size_t i = 0; i < columns.size(); i++) {
		if (ToLower(columns[i].name) == ToLower(name)) {
			return i;
		}
	}
	throw MarloError("marlo_create_incremental_view_recursive: the edge table " + Quoted(table) + " of view " +
	                 Quoted(view) + " has no column " + Quoted(name));
}

void RegisterReplacing(Engine &engine, std::shared_ptr<RuleView> view) {
	engine.state.WithViews([&](ViewRegistry &registry) {
		if (auto earlier = std::dynamic_pointer_cast<RuleView>(registry.Find(view->Name()))) {
			view->InheritState(*earlier);
		}
		registry.Register(view);
	});
}

std::vector<std::string> WithoutView(std::vector<std::string> tables, const std::string &view) {
	auto own = NormaliseRelationName(view);
	tables.erase(std::remove_if(tables.begin(), tables.end(),
	                            [&](const std::string &t) { return NormaliseRelationName(t) == own; }),
	             tables.end());
	return tables;
}

Semiring RequiredSemiring(const std::string &text, const char *function) {
	auto semiring = ParseSemiring(text);
	if (!semiring) {
		throw MarloError(std::string(function) + ": unknown semiring " + QuoteLiteral(text) +
		                 "; use 'boolean', 'natural', 'tropical' or 'real'");
	}
	return *semiring;
}

const char *kCreateRecursive = "marlo_create_incremental_view_recursive";
const char *kCreate = "marlo_create_incremental_view";
const char *kAddRule = "marlo_add_incremental_view_rule";

void CreateRecursive(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		StringColumn names(duckdb_data_chunk_get_vector(input, 0));
		StringColumn schemas(duckdb_data_chunk_get_vector(input, 1));
		StringColumn selects(duckdb_data_chunk_get_vector(input, 2));
		StringColumn semirings(duckdb_data_chunk_get_vector(input, 3));
		Engine &engine = capi::EngineOf(info);
		for (idx_t row = 0; row < duckdb_data_chunk_get_size(input); row++) {
			auto name = Required(names, row, kCreateRecursive, "view name (argument 1)");
			auto schema = ParseSchemaText(Required(schemas, row, kCreateRecursive, "schema text (argument 2)"));
			auto sql = SingleSelect(Required(selects, row, kCreateRecursive, "recursive SELECT (argument 3)"),
			                        kCreateRecursive);
			auto semiring =
			    RequiredSemiring(Required(semirings, row, kCreateRecursive, "semiring (argument 4)"), kCreateRecursive);
			std::shared_ptr<RuleView> view;
			if (semiring == Semiring::kTropical || semiring == Semiring::kReal) {
				auto shape = MatchEdgeJoinShape(sql, name);
				if (!shape) {
					throw MarloError(std::string(kCreateRecursive) + ": view " + Quoted(name) + " under the " +
					                 SemiringName(semiring) +
					                 " semiring must have the edge-join shape SELECT e.<target> FROM <view> AS p1 JOIN "
					                 "<edge table> AS e ON e.<source> = p1.<key>; other recursive rules are "
					                 "maintained under 'boolean' only. Got: " +
					                 sql);
				}
				auto columns = ColumnsOfTable(engine, shape->edge_table);
				if (columns.empty()) {
					throw MarloError(std::string(kCreateRecursive) + ": the edge table " + Quoted(shape->edge_table) +
					                 " of view " + Quoted(name) + " is not a table of the database");
				}
				auto source = ColumnIndex(columns, shape->source_column, shape->edge_table, name);
				auto target = ColumnIndex(columns, shape->target_column, shape->edge_table, name);
				view = RuleView::WeightedEdgeJoin(name, semiring, std::move(schema), std::move(*shape), source, target);
			} else {
				auto tables = WithoutView(TablesRead(engine, sql, kCreateRecursive), name);
				RequireTablesKeptAsText(engine, tables, kCreateRecursive);
				view = RuleView::Recursive(name, semiring, std::move(schema), sql, std::move(tables));
			}
			RegisterReplacing(engine, std::move(view));
			capi::SetBool(output, row, true);
		}
	});
}

void AddRule(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		StringColumn names(duckdb_data_chunk_get_vector(input, 0));
		StringColumn selects(duckdb_data_chunk_get_vector(input, 1));
		Engine &engine = capi::EngineOf(info);
		for (idx_t row = 0; row < duckdb_data_chunk_get_size(input); row++) {
			auto name = Required(names, row, kAddRule, "view name (argument 1)");
			auto sql = SingleSelect(Required(selects, row, kAddRule, "SELECT (argument 2)"), kAddRule);
			auto tables = TablesRead(engine, sql, kAddRule);
			RequireTablesKeptAsText(engine, WithoutView(tables, name), kAddRule);
			engine.state.WithViews([&](ViewRegistry &registry) {
				auto view = std::dynamic_pointer_cast<RuleView>(registry.Find(name));
				if (!view) {
					throw MarloError(std::string(kAddRule) + ": no incremental view named " + Quoted(name) +
					                 " exists; create it first with marlo_create_incremental_view_recursive(view, "
					                 "schema, select, semiring)");
				}
				view->AddRule(sql, tables);
			});
			capi::SetBool(output, row, true);
		}
	});
}

void CreateFlat(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		StringColumn names(duckdb_data_chunk_get_vector(input, 0));
		StringColumn selects(duckdb_data_chunk_get_vector(input, 1));
		StringColumn semirings(duckdb_data_chunk_get_vector(input, 2));
		Engine &engine = capi::EngineOf(info);
		for (idx_t row = 0; row < duckdb_data_chunk_get_size(input); row++) {
			auto name = Required(names, row, kCreate, "view name (argument 1)");
			auto sql = SingleSelect(Required(selects, row, kCreate, "SELECT (argument 2)"), kCreate);
			auto semiring = RequiredSemiring(Required(semirings, row, kCreate, "semiring (argument 3)"), kCreate);
			// One shadow per table name: a self-join would read one relation under two roles,
			// which propagation of single rows cannot keep apart.
			std::map<std::string, int> seen;
			for (const auto &table : TableReferences(engine, sql, kCreate)) {
				if (++seen[NormaliseRelationName(table)] == 2) {
					throw MarloError(std::string(kCreate) + ": the query names table " + Quoted(table) +
					                 " twice; an incremental view reads each table once. Rewrite the self-join "
					                 "or keep this query with the recompute engine");
				}
			}
			auto tables = WithoutView(TablesRead(engine, sql, kCreate), name);
			RequireTablesKeptAsText(engine, tables, kCreate);
			RegisterReplacing(engine, RuleView::Flat(name, semiring, sql, std::move(tables)));
			capi::SetBool(output, row, true);
		}
	});
}

capi::ScalarSpec VarcharScalar(const char *name, std::size_t arguments, capi::ScalarBody body) {
	capi::ScalarSpec spec;
	spec.name = name;
	spec.arguments.assign(arguments, DUCKDB_TYPE_VARCHAR);
	spec.body = body;
	return spec;
}

// ---- marlo_fivm_view ----

// A view's answer, typed as the database computed it, kept in the chunks it came in.
struct Answer {
	std::vector<std::string> names;
	std::vector<duckdb_logical_type> types;
	std::vector<duckdb_data_chunk> chunks;
	Answer() = default;
	Answer(const Answer &) = delete;
	Answer &operator=(const Answer &) = delete;
	~Answer() {
		for (auto &type : types) {
			duckdb_destroy_logical_type(&type);
		}
		for (auto &chunk : chunks) {
			duckdb_destroy_data_chunk(&chunk);
		}
	}
};

struct CachedAnswer {
	uint64_t generation = 0;
	std::shared_ptr<const Answer> answer;
};

struct ViewTableInfo {
	std::shared_ptr<Engine> engine;
	std::mutex mutex;
	std::map<std::string, CachedAnswer> cache;
	// The current database of the engine's connection, once read.
	std::optional<std::string> database;
	// Recursive Boolean views keep their answer in tables of the engine's connection; held while one is
	// brought up to date and read.
	std::mutex kept_mutex;
	std::map<std::string, std::unique_ptr<KeptViewAnswer>> kept;
	uint64_t kept_tags = 0;
};

struct ViewScan {
	std::shared_ptr<const Answer> answer;
};

struct ScanPosition {
	std::size_t next = 0;
};

// The current database of the engine's connection, which no statement of the engine changes.
std::string DatabaseOf(ViewTableInfo &table) {
	std::lock_guard<std::mutex> lock(table.mutex);
	if (!table.database) {
		auto answer = table.engine->internal.Query("SELECT current_database()");
		table.database = answer.rows.empty() ? std::string() : answer.rows[0][0].value_or("");
	}
	return *table.database;
}

std::shared_ptr<const Answer> RunTyped(Engine &engine, const std::string &sql, const std::string &view) {
	return engine.internal.WithConnection([&](duckdb_connection connection) {
		duckdb_prepared_statement statement = nullptr;
		if (duckdb_prepare(connection, sql.c_str(), &statement) == DuckDBError) {
			std::string error = duckdb_prepare_error(statement);
			duckdb_destroy_prepare(&statement);
			throw MarloError("marlo_fivm_view: view " + Quoted(view) + " could not be evaluated: " + error);
		}
		duckdb_result result;
		auto state = duckdb_execute_prepared(statement, &result);
		duckdb_destroy_prepare(&statement);
		if (state == DuckDBError) {
			const char *error = duckdb_result_error(&result);
			std::string message = error ? error : "unknown error";
			duckdb_destroy_result(&result);
			throw MarloError("marlo_fivm_view: view " + Quoted(view) + " could not be evaluated: " + message);
		}
		auto answer = std::make_shared<Answer>();
		for (idx_t c = 0; c < duckdb_column_count(&result); c++) {
			answer->names.emplace_back(duckdb_column_name(&result, c));
			answer->types.push_back(duckdb_column_logical_type(&result, c));
		}
		while (duckdb_data_chunk chunk = duckdb_fetch_chunk(result)) {
			if (duckdb_data_chunk_get_size(chunk) == 0) {
				duckdb_destroy_data_chunk(&chunk);
				break;
			}
			answer->chunks.push_back(chunk);
		}
		duckdb_destroy_result(&result);
		return std::shared_ptr<const Answer>(std::move(answer));
	});
}

// The type of a closure's key column (one of the integer types KeptClosure takes).
duckdb_type IntegerTypeId(const std::string &type) {
	if (auto id = ClosureKeyType(type)) {
		return *id;
	}
	throw MarloError("marlo_fivm_view_changes: unexpected key column type " + type);
}

template <class T>
void SetKey(duckdb_vector vector, idx_t row, int64_t value) {
	// The value was read from a column of this very type.
	static_cast<T *>(duckdb_vector_get_data(vector))[row] = static_cast<T>(value);
}

// The answer ChangesSql's statement gives (version, round, change, the view's columns), made from the changes
// of a closure without a statement: a first row with change 0 and no pair, then one row per change.
std::shared_ptr<const Answer> PairChangesAnswer(const KeptViewAnswer::PairChanges &pairs) {
	auto answer = std::make_shared<Answer>();
	std::vector<duckdb_type> ids = {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_UBIGINT, DUCKDB_TYPE_INTEGER};
	answer->names = {"__marlo_version", "__marlo_round", "__marlo_change"};
	for (const auto &column : pairs.columns) {
		answer->names.push_back(column.name);
		ids.push_back(IntegerTypeId(column.type));
	}
	for (auto id : ids) {
		answer->types.push_back(duckdb_create_logical_type(id));
	}
	const idx_t capacity = duckdb_vector_size();
	const std::size_t rows = pairs.changes.size() + 1;
	for (std::size_t start = 0; start < rows; start += capacity) {
		duckdb_data_chunk chunk = duckdb_create_data_chunk(answer->types.data(), answer->types.size());
		answer->chunks.push_back(chunk);
		idx_t size = static_cast<idx_t>(std::min<std::size_t>(capacity, rows - start));
		std::vector<duckdb_vector> vectors;
		for (idx_t c = 0; c < answer->types.size(); c++) {
			vectors.push_back(duckdb_data_chunk_get_vector(chunk, c));
		}
		for (idx_t row = 0; row < size; row++) {
			std::size_t at = start + row;
			duckdb_vector_assign_string_element_len(vectors[0], row, pairs.version.data(), pairs.version.size());
			if (at == 0) {
				static_cast<uint64_t *>(duckdb_vector_get_data(vectors[1]))[row] = pairs.round;
				static_cast<int32_t *>(duckdb_vector_get_data(vectors[2]))[row] = 0;
				for (std::size_t c = 3; c < vectors.size(); c++) {
					capi::SetNull(vectors[c], row);
				}
				continue;
			}
			const auto &change = pairs.changes[at - 1];
			static_cast<uint64_t *>(duckdb_vector_get_data(vectors[1]))[row] = change.round;
			static_cast<int32_t *>(duckdb_vector_get_data(vectors[2]))[row] = change.change;
			const int64_t values[2] = {change.first, change.second};
			for (std::size_t c = 3; c < vectors.size() && c < 5; c++) {
				switch (ids[c]) {
				case DUCKDB_TYPE_TINYINT:
					SetKey<int8_t>(vectors[c], row, values[c - 3]);
					break;
				case DUCKDB_TYPE_SMALLINT:
					SetKey<int16_t>(vectors[c], row, values[c - 3]);
					break;
				case DUCKDB_TYPE_INTEGER:
					SetKey<int32_t>(vectors[c], row, values[c - 3]);
					break;
				default:
					SetKey<int64_t>(vectors[c], row, values[c - 3]);
				}
			}
		}
		duckdb_data_chunk_set_size(chunk, size);
	}
	return answer;
}

// Brings the kept answer of a recursive Boolean view up to date and answers `read(kept)`, an answer read
// from it; null when the view is not kept so (or could not be kept up to date).
template <class Read>
std::shared_ptr<const Answer> FromKept(ViewTableInfo &table, const std::string &name, const std::string &key,
                                       const std::vector<std::string> &tables, Read &&read) {
	Engine &engine = *table.engine;
	auto columns = ColumnsOfMainTables(engine, DatabaseOf(table), tables);
	std::lock_guard<std::mutex> hold(table.kept_mutex);
	auto &kept = table.kept[key];
	if (!kept) {
		kept = std::make_unique<KeptViewAnswer>(std::to_string(++table.kept_tags));
	}
	try {
		if (!kept->Refresh(engine, name, columns)) {
			return nullptr;
		}
		return read(*kept);
	} catch (const MarloError &) {
		// Evaluated from the view's rows instead, which reports what is wrong with it.
		kept->Discard(engine);
		kept = std::make_unique<KeptViewAnswer>(std::to_string(++table.kept_tags));
		return nullptr;
	}
}

// The answer of a recursive Boolean view from the tables that keep it; null when it is not kept so.
std::shared_ptr<const Answer> KeptAnswer(ViewTableInfo &table, const std::string &name, const std::string &key,
                                         const std::vector<std::string> &tables, uint64_t generation) {
	auto answer = FromKept(table, name, key, tables,
	                       [&](KeptViewAnswer &kept) { return RunTyped(*table.engine, kept.ReadSql(*table.engine), name); });
	if (answer) {
		std::lock_guard<std::mutex> lock(table.mutex);
		table.cache[key] = CachedAnswer {generation, answer};
	}
	return answer;
}

// A view that missed a write to one of its tables: its answer would be the one from before that write.
MarloError OutOfStepView(const std::string &function, const std::string &name,
                         const std::pair<std::string, std::string> &stale) {
	return MarloError(function + ": view " + Quoted(name) + " is out of step with table " + Quoted(stale.first) +
	                  (stale.second.empty() ? std::string() : ": " + stale.second) +
	                  ". Its answer would be the one from before that write; send it the table's rows anew with "
	                  "tolvin_duckdb.fivm.fivm_bulk_load(con, " + QuoteLiteral(name) + ", " + QuoteLiteral(stale.first) +
	                  ", payload_column=...) (or SELECT marlo_fivm_forget_relation(" + QuoteLiteral(name) + ", " +
	                  QuoteLiteral(stale.first) + ") and propagate every row again)");
}

MarloError UnknownView(const std::string &name) {
	return MarloError("marlo_fivm_view: no incremental view named " + Quoted(name) +
	                  " exists; create it first with marlo_create_incremental_view_recursive(view, schema, "
	                  "select, semiring) or marlo_create_incremental_view(view, select, semiring)");
}

// What the view's answer gained and lost after version `since` (KeptViewAnswer::ChangesSql); a view whose
// answer is not kept answers with the one row that sends its reader to the whole answer.
std::shared_ptr<const Answer> Changes(ViewTableInfo &table, const std::string &name, const std::string &since) {
	struct Look {
		bool found = false;
		bool keepable = false;
		std::vector<std::string> tables;
		std::vector<ColumnSpec> schema;
		std::optional<std::pair<std::string, std::string>> stale;
	};
	auto look = table.engine->state.ReadViews([&](const ViewRegistry &registry) {
		Look out;
		if (auto view = std::dynamic_pointer_cast<RuleView>(registry.Find(name))) {
			out = Look {true, view->IsRecursive() && !view->IsWeighted() && view->IsBoolean(), view->BaseTables(),
			            view->Schema(), view->OutOfStep()};
		}
		return out;
	});
	if (!look.found) {
		throw UnknownView(name);
	}
	if (look.stale) {
		throw OutOfStepView("marlo_fivm_view_changes", name, *look.stale);
	}
	std::shared_ptr<const Answer> answer;
	if (look.keepable) {
		answer = FromKept(table, name, ToLower(name), look.tables,
		                  [&](KeptViewAnswer &kept) {
			                  if (auto pairs = kept.ClosureChangesSince(since)) {
				                  return PairChangesAnswer(*pairs);
			                  }
			                  return RunTyped(*table.engine, kept.ChangesSql(*table.engine, since), name);
		                  });
	}
	if (!answer) {
		// With the view's columns, as every answer of this function has them.
		std::string sql = "SELECT '' AS \"__marlo_version\", CAST(0 AS UBIGINT) AS \"__marlo_round\", "
		                  "CAST(NULL AS INTEGER) AS \"__marlo_change\"";
		for (const auto &column : look.schema) {
			sql += ", CAST(NULL AS " + column.type + ") AS " + QuoteIdentifier(column.name);
		}
		answer = RunTyped(*table.engine, sql, name);
	}
	return answer;
}

std::shared_ptr<const Answer> Evaluate(ViewTableInfo &table, const std::string &name) {
	Engine &engine = *table.engine;
	auto unknown = [&]() { return UnknownView(name); };
	struct Look {
		bool found = false;
		uint64_t generation = 0;
		std::vector<std::string> tables;
		bool weighted = false;
		bool keepable = false;
		std::optional<std::pair<std::string, std::string>> stale;
	};
	auto look = engine.state.ReadViews([&](const ViewRegistry &registry) {
		Look out;
		auto view = std::dynamic_pointer_cast<RuleView>(registry.Find(name));
		if (view) {
			out = Look {true, view->Generation(), view->BaseTables(), view->IsWeighted(),
			            view->IsRecursive() && !view->IsWeighted() && view->IsBoolean(), view->OutOfStep()};
		}
		return out;
	});
	if (!look.found) {
		throw unknown();
	}
	if (look.stale) {
		throw OutOfStepView("marlo_fivm_view", name, *look.stale);
	}
	auto key = ToLower(name);
	{
		std::lock_guard<std::mutex> lock(table.mutex);
		auto cached = table.cache.find(key);
		if (cached != table.cache.end() && cached->second.generation == look.generation) {
			return cached->second.answer;
		}
	}
	if (look.keepable) {
		if (auto answer = KeptAnswer(table, name, key, look.tables, look.generation)) {
			return answer;
		}
	}
	// The base tables' columns are fetched without the views lock; a rule added meanwhile may
	// bring a table whose columns are not known yet, and then they are fetched once more.
	std::map<std::string, std::vector<ColumnSpec>> columns;
	std::optional<std::pair<uint64_t, std::string>> read;
	for (int attempt = 0; !read; attempt++) {
		if (attempt == 3) {
			throw MarloError("marlo_fivm_view: view " + Quoted(name) + " kept changing while it was read");
		}
		for (const auto &base : look.tables) {
			auto normalised = NormaliseRelationName(base);
			if (!look.weighted && !columns.count(normalised)) {
				columns[normalised] = ColumnsOfTable(engine, base);
			}
		}
		read = engine.state.ReadViews([&](const ViewRegistry &registry) {
			std::optional<std::pair<uint64_t, std::string>> out;
			auto view = std::dynamic_pointer_cast<RuleView>(registry.Find(name));
			if (!view) {
				throw unknown();
			}
			look.tables = view->BaseTables();
			look.weighted = view->IsWeighted();
			for (const auto &base : look.tables) {
				if (!look.weighted && !columns.count(NormaliseRelationName(base))) {
					return out;
				}
			}
			out.emplace(view->Generation(), view->ReadSql(columns));
			return out;
		});
	}
	auto answer = RunTyped(engine, read->second, name);
	std::lock_guard<std::mutex> lock(table.mutex);
	table.cache[key] = CachedAnswer {read->first, answer};
	return answer;
}

// Both table functions of one database share its readers' state.
struct ViewTableHandle {
	std::shared_ptr<ViewTableInfo> table;
};

void BindAnswer(duckdb_bind_info info, std::shared_ptr<const Answer> answer) {
	for (std::size_t c = 0; c < answer->names.size(); c++) {
		duckdb_bind_add_result_column(info, answer->names[c].c_str(), answer->types[c]);
	}
	auto scan = std::make_unique<ViewScan>();
	scan->answer = std::move(answer);
	duckdb_bind_set_bind_data(info, scan.release(), capi::DeleteAs<ViewScan>);
}

std::string ViewNameParameter(duckdb_bind_info info, const char *function) {
	capi::Value parameter(duckdb_bind_get_parameter(info, 0));
	if (parameter.IsNull()) {
		throw MarloError(std::string(function) + ": the view name must not be NULL");
	}
	return parameter.Text();
}

void ViewBind(duckdb_bind_info info) {
	auto &table = *static_cast<ViewTableHandle *>(duckdb_bind_get_extra_info(info))->table;
	BindAnswer(info, Evaluate(table, ViewNameParameter(info, "marlo_fivm_view")));
}

void ChangesBind(duckdb_bind_info info) {
	auto &table = *static_cast<ViewTableHandle *>(duckdb_bind_get_extra_info(info))->table;
	auto name = ViewNameParameter(info, "marlo_fivm_view_changes");
	capi::Value since(duckdb_bind_get_parameter(info, 1));
	BindAnswer(info, Changes(table, name, since.IsNull() ? std::string() : since.Text()));
}

void ViewInit(duckdb_init_info info) {
	duckdb_init_set_max_threads(info, 1);
	duckdb_init_set_init_data(info, std::make_unique<ScanPosition>().release(), capi::DeleteAs<ScanPosition>);
}

void ViewProduce(duckdb_function_info info, duckdb_data_chunk output) {
	auto &scan = *static_cast<ViewScan *>(duckdb_function_get_bind_data(info));
	auto &position = *static_cast<ScanPosition *>(duckdb_function_get_init_data(info));
	const auto &chunks = scan.answer->chunks;
	if (position.next >= chunks.size()) {
		duckdb_data_chunk_set_size(output, 0);
		return;
	}
	duckdb_data_chunk chunk = chunks[position.next++];
	for (idx_t c = 0; c < duckdb_data_chunk_get_column_count(output); c++) {
		duckdb_vector_reference_vector(duckdb_data_chunk_get_vector(output, c), duckdb_data_chunk_get_vector(chunk, c));
	}
	duckdb_data_chunk_set_size(output, duckdb_data_chunk_get_size(chunk));
}

void RegisterViewTable(duckdb_connection connection, const std::shared_ptr<Engine> &engine) {
	auto table = std::make_shared<ViewTableInfo>();
	table->engine = engine;
	auto spec = capi::TableFunction<ViewBind, ViewInit, ViewProduce>("marlo_fivm_view");
	spec.parameters.emplace_back(DUCKDB_TYPE_VARCHAR);
	spec.extra = capi::ExtraInfo(std::make_unique<ViewTableHandle>(ViewTableHandle {table}));
	capi::RegisterTableFunction(connection, std::move(spec));
	// marlo_fivm_view_changes(view, since): what the answer gained and lost since an earlier version.
	auto changes = capi::TableFunction<ChangesBind, ViewInit, ViewProduce>("marlo_fivm_view_changes");
	changes.parameters.emplace_back(DUCKDB_TYPE_VARCHAR);
	changes.parameters.emplace_back(DUCKDB_TYPE_VARCHAR);
	changes.extra = capi::ExtraInfo(std::make_unique<ViewTableHandle>(ViewTableHandle {table}));
	capi::RegisterTableFunction(connection, std::move(changes));
}

} // namespace

void RegisterFivmViewFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine) {
	capi::RegisterScalars(connection, {VarcharScalar(kCreateRecursive, 4, CreateRecursive)}, engine);
	capi::RegisterScalars(connection, {VarcharScalar(kAddRule, 2, AddRule)}, engine);
	capi::RegisterScalars(connection, {VarcharScalar(kCreate, 3, CreateFlat)}, engine);
	RegisterViewTable(connection, engine);
}

} // namespace glue
} // namespace marlo
