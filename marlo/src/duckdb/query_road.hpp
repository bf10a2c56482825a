// What a compile on the engine may know about the database: the committed column types and the FOREIGN KEY
// constraints that DuckDB enforces. The query road compiles with them; rule evaluation asks the same.
#pragma once

#include "duckdb/engine.hpp"
#include "duckdb/internal_connection.hpp"
#include "marlo/compiler/compile_environment.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>

namespace marlo {
namespace glue {

using ForeignKeyLookup =
    std::function<std::optional<EnforcedKey>(const std::string &child_table, const std::string &child_column)>;

// The single-column FOREIGN KEY constraints that DuckDB enforces, child (table, column) lower-cased, as
// `query` (one statement on some connection) reads them; empty when they cannot be read.
EnforcedKeyCache::Map ReadEnforcedKeys(const std::function<TextRows(const std::string &)> &query);

// The type of a committed column, through the engine's cache; nullopt when unknown.
std::optional<std::string> CommittedColumnType(Engine &engine, const std::string &table, const std::string &column);

// Reads the committed column types of every column of `tables` with one query into the engine's cache, which
// CommittedColumnType then answers from. A table already read since the catalog's generation last moved is not
// read again. With `with_keys`, when the enforced keys of the catalog's generation are not known either, the same
// statement reads them (as ReadEnforcedKeys does) and they are answered, for EnforcedKeyLookup.
std::optional<EnforcedKeyCache::Map> CacheColumnTypes(Engine &engine, const std::set<std::string> &tables,
                                                      bool with_keys = false);

// What every compile on the engine reads the database with: column types from the engine's own connection
// (committed tables, through its cache), and DuckDB's parser to check a list lambda or raw source with. No
// foreign keys: a caller that may leave joins out adds EnforcedKeyLookup.
CompileEnvironment TypedEnvironment(Engine &engine);

// The enforced key of a child column, read from the committed catalog (afresh once per lookup object before
// anything rests on it); for CompileEnvironment::foreign_key. `read`, when given, is what was just read from the
// committed catalog (CacheColumnTypes): the lookup rests on it without reading again.
ForeignKeyLookup EnforcedKeyLookup(Engine &engine, std::optional<EnforcedKeyCache::Map> read = std::nullopt);

using UniqueKeyLookup = std::function<bool(const std::string &table, const std::vector<std::string> &columns)>;

// Whether the committed catalog has a PRIMARY KEY over some of `columns` of `table` and a NOT NULL on each of
// them; for CompileEnvironment::unique_key. Read afresh for each table a lookup object is
// asked about: a table made again without its constraint moves no generation the engine sees.
UniqueKeyLookup EnforcedUniqueKeyLookup(Engine &engine);

} // namespace glue
} // namespace marlo
