// Packed id pairs (PackPair) put in the order of the values their ids stand for, so that a table's key index
// receives them sorted: DuckDB's index takes keys in order far faster than keys in search order, both when
// rows are inserted and when the index is built over a whole table. Plain C++ over dense ids.
#pragma once

#include <cstdint>
#include <vector>

namespace marlo {
namespace datalog {

// Sorts values below 2^key_bits (a radix sort: linear in the values, for the long lists of pairs and ids read
// at each evaluation).
void SortValues(std::vector<uint64_t> &values, unsigned key_bits = 64);
void SortValues(std::vector<uint32_t> &values);

// Sorts `pairs` by (rank of the first id, rank of the second id). `rank` is a permutation of the ids: the
// place of each id's value among the values of all ids.
void SortByRank(std::vector<uint64_t> &pairs, const std::vector<uint32_t> &rank);

} // namespace datalog
} // namespace marlo
