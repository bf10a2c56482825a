#include "marlo/datalog/pair_order.hpp"

#include "marlo/datalog/maintained_closure.hpp"

#include <algorithm>

namespace marlo {
namespace datalog {

namespace {

// Least significant digit first, 12 bits a pass (the counts stay in the processor's nearest cache); a pass
// whose digit is the same for every value is skipped.
template <class T>
void RadixSort(std::vector<T> &values, unsigned key_bits) {
	if (values.size() < 4096) {
		std::sort(values.begin(), values.end());
		return;
	}
	constexpr unsigned kDigit = 12;
	std::vector<T> buffer(values.size());
	std::vector<size_t> counts(size_t(1) << kDigit);
	const T mask = (T(1) << kDigit) - 1;
	for (unsigned shift = 0; shift < key_bits; shift += kDigit) {
		std::fill(counts.begin(), counts.end(), 0);
		for (T value : values) {
			counts[(value >> shift) & mask]++;
		}
		if (counts[(values[0] >> shift) & mask] == values.size()) {
			continue;
		}
		size_t offset = 0;
		for (size_t &count : counts) {
			size_t here = count;
			count = offset;
			offset += here;
		}
		for (T value : values) {
			buffer[counts[(value >> shift) & mask]++] = value;
		}
		values.swap(buffer);
	}
}

} // namespace

void SortValues(std::vector<uint64_t> &values, unsigned key_bits) {
	RadixSort(values, key_bits);
}

void SortValues(std::vector<uint32_t> &values) {
	RadixSort(values, 32);
}

void SortByRank(std::vector<uint64_t> &pairs, const std::vector<uint32_t> &rank) {
	// Both ranks packed into as few bits as the ranks need, so that the sort makes few passes.
	unsigned bits = 1;
	while ((uint64_t(1) << bits) < rank.size()) {
		bits++;
	}
	for (uint64_t &pair : pairs) {
		pair = (uint64_t(rank[pair >> 32]) << bits) | rank[static_cast<uint32_t>(pair)];
	}
	RadixSort(pairs, 2 * bits);
	std::vector<uint32_t> id_of(rank.size());
	for (uint32_t id = 0; id < rank.size(); id++) {
		id_of[rank[id]] = id;
	}
	const uint64_t low = (uint64_t(1) << bits) - 1;
	for (uint64_t &pair : pairs) {
		pair = PackPair(id_of[pair >> bits], id_of[pair & low]);
	}
}

} // namespace datalog
} // namespace marlo
