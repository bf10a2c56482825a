// Time of one AST read on the largest golden text (a graph-algorithm call,
// 339 bytes), and the reading rate on a large generated query, as a guard
// against per-record costs that grow with the text.
// Build: cmake --build <dir> --target bench_ast_reader; run with no arguments.

#include "marlo/ast/reader.hpp"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

const char kLargestExample[] =
    "[14,pagerank,n,[5,,s][16,pagerank,,[5,,node][5,,score][5,node_concept,City][5,edge_concept,Road][5,src_concept,"
    "City][5,dst_concept,City][5,src_rel,from_city][5,dst_rel,to_city][5,weight_rel,][5,directed,1][5,weighted,0]["
    "5,aggregator,][5,param_damping_factor,0.85][5,param_tolerance,1e-06][5,param_max_iter,200][5,param_diagnostic_"
    "info,0]]]";

template <class F>
double NanosecondsPerCall(long calls, F &&call) {
	auto start = std::chrono::steady_clock::now();
	for (long i = 0; i < calls; i++) {
		call();
	}
	std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
	return elapsed.count() / static_cast<double>(calls);
}

} // namespace

int main() {
	size_t sink = 0;
	const long calls = 100000;
	double per_parse = NanosecondsPerCall(calls, [&] { sink += marlo::ParseAst(kLargestExample)->ChildCount(); });
	std::printf("largest example (%zu bytes): %.0f ns per parse over %ld parses\n", sizeof(kLargestExample) - 1,
	            per_parse, calls);

	// A filter list of 100,000 escaped comparisons: about 4 MB of text.
	std::string big = "[11,,,";
	for (int i = 0; i < 100000; i++) {
		big += "[2,%3E%3D,,[1,age,p" + std::to_string(i) + "][5,,%27it%27%27s%20" + std::to_string(i) + "%27]]";
	}
	big += "]";
	double per_big = NanosecondsPerCall(5, [&] { sink += marlo::ParseAst(big)->ChildCount(); });
	std::printf("generated filter list (%zu bytes): %.1f ms per parse, %.0f MB/s\n", big.size(), per_big / 1e6,
	            static_cast<double>(big.size()) / (per_big / 1e9) / 1e6);
	return sink == 0 ? 1 : 0;
}
