// What a table sums to, to tell cheaply whether it still holds the rows it held: its row count and its rows'
// hashes folded by exclusive or. A change of a few rows changes the sum by those rows alone, so a writer that
// knows the rows it wrote knows the table's new sum without reading it.
#pragma once

#include <cstdint>
#include <string>

namespace marlo {
namespace glue {

struct TableSum {
	uint64_t rows = 0;
	uint64_t fold = 0;
	bool operator==(const TableSum &other) const {
		return rows == other.rows && fold == other.fold;
	}
	bool operator!=(const TableSum &other) const {
		return !(*this == other);
	}
	// The sum as one text (the form the sums kept between evaluations take).
	std::string Text() const {
		return std::to_string(rows) + "#" + std::to_string(fold);
	}
};

// A row's hash, for folding rows by exclusive or. DuckDB's hash of several columns combines the columns'
// hashes by exclusive or, so its fold over rows splits into one fold per column and misses values moved
// between rows ((1, 2), (3, 4) folds as (1, 4), (3, 2)): the combined hash is hashed once more.
inline std::string RowHashSql(const std::string &columns) {
	return "hash(hash(" + columns + "))";
}

// What the table holding `columns` (quoted, comma-separated) sums to, read whole; `first` (a column list ending
// in ", ") is answered before the sum.
inline std::string ChecksumSql(const std::string &table, const std::string &columns,
                               const std::string &first = std::string()) {
	return "SELECT " + first + "count(*), coalesce(bit_xor(" + RowHashSql(columns) + "), 0) FROM " + table;
}

} // namespace glue
} // namespace marlo
