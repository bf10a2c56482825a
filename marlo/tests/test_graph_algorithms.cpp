// The graph algorithms on small graphs whose answers are known by hand, and the
// refusals of the call reader for values out of range.
#include "check.hpp"
#include "marlo/ast/reader.hpp"
#include "marlo/common/error.hpp"
#include "marlo/common/interrupt.hpp"
#include "marlo/graph_algorithms/algorithms.hpp"
#include "marlo/graph_algorithms/catalogue.hpp"
#include "marlo/graph_algorithms/narrowed.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>
#include <string>
#include <vector>

using marlo::MarloError;
using namespace marlo::graph_algorithms;

namespace {

bool Near(double a, double b, double tolerance = 1e-6) {
	return std::fabs(a - b) <= tolerance;
}

Graph Build(size_t n, const std::vector<InputEdge> &edges, bool directed, Aggregator aggregator = Aggregator::NONE) {
	return Graph(n, edges, directed, aggregator);
}

// Two triangles 0-1-2 and 3-4-5 joined by the bridge 2-3.
Graph Barbell() {
	return Build(6, {{0, 1}, {1, 2}, {0, 2}, {2, 3}, {3, 4}, {4, 5}, {3, 5}}, false);
}

// Random multigraphs with parallel edges and self-loops, each edge of weight 1.
std::vector<Graph> RandomMultigraphs() {
	std::mt19937 random(7);
	std::vector<Graph> graphs;
	for (int round = 0; round < 6; round++) {
		size_t n = 5 + static_cast<size_t>(round) * 7;
		std::uniform_int_distribution<size_t> node(0, n - 1);
		std::vector<InputEdge> edges;
		for (size_t e = 0; e < 3 * n; e++) {
			edges.push_back({node(random), node(random), 1.0});
		}
		graphs.push_back(Build(n, edges, round % 2 == 0));
	}
	return graphs;
}

void TestSearchesAgree() {
	for (const Graph &graph : RandomMultigraphs()) {
		// Breadth-first levels and the search by distance sum the same terms in the same order.
		for (int64_t pivots : {int64_t(3), int64_t(1000)}) {
			CHECK(BetweennessCentrality(graph, pivots, false) == BetweennessCentrality(graph, pivots, true));
		}
		// Triangles of the simple undirected view, counted over every triple of distinct nodes.
		size_t n = graph.NodeCount();
		std::vector<std::vector<bool>> joined(n, std::vector<bool>(n, false));
		for (size_t a = 0; a < n; a++) {
			for (const Arc *arc = graph.OutBegin(a); arc != graph.OutEnd(a); ++arc) {
				joined[a][arc->node] = joined[arc->node][a] = true;
			}
		}
		std::vector<int64_t> expected(n, 0);
		for (size_t a = 0; a < n; a++) {
			for (size_t b = a + 1; b < n; b++) {
				for (size_t c = b + 1; c < n; c++) {
					if (joined[a][b] && joined[b][c] && joined[a][c]) {
						expected[a]++;
						expected[b]++;
						expected[c]++;
					}
				}
			}
		}
		CHECK(TriangleCounts(graph) == expected);
	}
}

void TestDegreesAndMerging() {
	// Directed with a parallel pair 0->1 (weights 2 and 4) and 1->2.
	std::vector<InputEdge> edges = {{0, 1, 2.0}, {0, 1, 4.0}, {1, 2, 1.0}};
	Graph multi = Build(3, edges, true);
	CHECK_EQ(multi.EdgeCount(), size_t(3));
	CHECK(Degrees(multi, true, true, false) == (std::vector<double>{2, 3, 1}));
	CHECK(Degrees(multi, false, true, true) == (std::vector<double>{6, 1, 0}));
	struct Case {
		Aggregator aggregator;
		double weight;
	};
	for (const Case &c : {Case{Aggregator::SUM, 6}, Case{Aggregator::MAX, 4}, Case{Aggregator::MIN, 2},
	                      Case{Aggregator::MEAN, 3}}) {
		Graph merged = Build(3, edges, true, c.aggregator);
		CHECK_EQ(merged.EdgeCount(), size_t(2));
		std::vector<double> out = Degrees(merged, false, true, true);
		CHECK_EQ(out[0], c.weight);
	}
	// Undirected: an edge is incident to both ends; the reverse pair merges with it.
	Graph undirected = Build(3, {{0, 1, 1.0}, {1, 0, 2.0}}, false, Aggregator::SUM);
	CHECK_EQ(undirected.EdgeCount(), size_t(1));
	CHECK(Degrees(undirected, true, true, true) == (std::vector<double>{3, 3, 0}));
	CHECK_THROWS_WITH(MarloError, ParseAggregator("median"), "unknown edge aggregator");
}

void TestPathsAndStructure() {
	// 0 -> 1 -> 2 -> 0 is a cycle; 3 hangs off 2; 4 is isolated.
	Graph g = Build(5, {{0, 1}, {1, 2}, {2, 0}, {2, 3}}, true);
	std::vector<NodePair> reach = Reachable(g);
	CHECK_EQ(reach.size(), size_t(12));  // 0,1,2 each reach 0,1,2,3
	CHECK(std::find(reach.begin(), reach.end(), NodePair{0, 0}) != reach.end());
	CHECK(std::find(reach.begin(), reach.end(), NodePair{3, 3}) == reach.end());
	CHECK(WeakComponents(g) == (std::vector<int64_t>{0, 0, 0, 0, 1}));
	CHECK(!IsConnected(g));
	CHECK(!IsAcyclic(g));
	CHECK(IsAcyclic(Build(3, {{0, 1}, {0, 2}, {1, 2}}, true)));
	CHECK(!IsAcyclic(Build(3, {{0, 1}, {0, 2}, {1, 2}}, false)));
	CHECK(IsAcyclic(Build(4, {{0, 1}, {1, 2}}, false)));
	CHECK(!IsAcyclic(Build(2, {{0, 1}, {0, 1}}, false)));
	// Weighted shortest path prefers two light hops over one heavy edge.
	Graph weighted = Build(3, {{0, 2, 5.0}, {0, 1, 1.0}, {1, 2, 1.5}}, true);
	for (const Distance &d : Distances(weighted, true)) {
		if (d.from == 0 && d.to == 2) {
			CHECK_EQ(d.length, 2.5);
		}
	}
	for (const Distance &d : Distances(weighted, false)) {
		if (d.from == 0 && d.to == 2) {
			CHECK_EQ(d.length, 1.0);
		}
	}
	CHECK_THROWS_WITH(MarloError, Distances(Build(2, {{0, 1, -1.0}}, true), true), "weights of 0 or more");
	auto range = DiameterRange(Barbell());
	CHECK_EQ(range.first, int64_t(3));
	CHECK_EQ(range.second, int64_t(3));
}

void TestTrianglesAndSimilarity() {
	Graph g = Barbell();
	CHECK_EQ(UniqueTriangles(g).size(), size_t(2));
	CHECK(TriangleCounts(g) == (std::vector<int64_t>{1, 1, 1, 1, 1, 1}));
	std::vector<double> clustering = LocalClustering(g);
	CHECK(Near(clustering[0], 1.0));
	CHECK(Near(clustering[2], 1.0 / 3.0));
	// Nodes 0 and 1 share neighbour 2: Jaccard 1/3 ({1,2} vs {0,2}), cosine 1/2, Adamic-Adar 1/ln 3.
	struct Case {
		Similarity measure;
		double expected;
	};
	for (const Case &c : {Case{Similarity::JACCARD, 1.0 / 3.0}, Case{Similarity::COSINE, 0.5},
	                      Case{Similarity::ADAMIC_ADAR, 1.0 / std::log(3.0)}}) {
		bool found = false;
		for (const PairScore &s : NeighbourSimilarity(g, c.measure)) {
			if (s.u == 0 && s.v == 1) {
				found = true;
				CHECK(Near(s.score, c.expected));
			}
			CHECK(s.u != s.v);
		}
		CHECK(found);
	}
}

void TestCentrality() {
	// A directed 3-cycle: every PageRank score is 1/3; a star's hub holds all betweenness.
	Graph cycle = Build(3, {{0, 1}, {1, 2}, {2, 0}}, true);
	for (double score : PageRank(cycle, 0.85, IterationLimits{}, false)) {
		CHECK(Near(score, 1.0 / 3.0));
	}
	// 0 -> 1, 1 dangling: hand-solved stationary ranks with damping 0.85.
	Graph chain = Build(2, {{0, 1}}, true);
	std::vector<double> rank = PageRank(chain, 0.85, IterationLimits{1e-12, 1000}, false);
	// Node 1 dangles and spreads its rank evenly: r0 = 0.15/2 + 0.85*r1/2 with r1 = 1 - r0.
	CHECK(Near(rank[0], 0.5 / 1.425));
	CHECK(Near(rank[0] + rank[1], 1.0));
	CHECK(rank[1] > rank[0]);
	Graph star = Build(4, {{0, 1}, {0, 2}, {0, 3}}, false);
	std::vector<double> between = BetweennessCentrality(star, 100, false);
	CHECK(Near(between[0], 1.0));
	CHECK(Near(between[1], 0.0));
	std::vector<double> path = BetweennessCentrality(Build(3, {{0, 1}, {1, 2}}, false), 100, false);
	CHECK(Near(path[1], 1.0));
	std::vector<double> eigen = EigenvectorCentrality(star, IterationLimits{1e-9, 1000}, false);
	CHECK(Near(eigen[0], std::sqrt(0.5), 1e-4));
	CHECK(Near(eigen[1], std::sqrt(1.0 / 6.0), 1e-4));
	CHECK(DegreeCentrality(star) == (std::vector<double>{1.0, 1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0}));
	// A directed chain has no dominant eigenvector to settle on; a star settles within the default limits.
	bool converged = true;
	EigenvectorCentrality(Build(4, {{0, 1}, {1, 2}, {2, 3}}, true), IterationLimits{}, false, &converged);
	CHECK(!converged);
	EigenvectorCentrality(star, IterationLimits{}, false, &converged);
	CHECK(converged);
	PageRank(cycle, 0.85, IterationLimits{1e-06, 2}, false, &converged);
	CHECK(converged);
	PageRank(chain, 0.85, IterationLimits{1e-12, 3}, false, &converged);
	CHECK(!converged);
}

void TestCommunities() {
	Graph g = Barbell();
	std::vector<int64_t> two = {0, 0, 0, 1, 1, 1};
	CommunityOptions options;
	CHECK(Louvain(g, options, false) == two);
	CHECK(Leiden(g, options, false) == two);
	CHECK(LabelPropagation(g, options, false) == two);
	CHECK(Infomap(g, options, false) == two);
	CHECK(Near(Modularity(g, two, 1.0, false), 5.0 / 14.0));
	// Leiden never returns a community in two pieces: isolated nodes get labels of their own.
	Graph split = Build(4, {{0, 1}}, false);
	CHECK(Leiden(split, options, false) == (std::vector<int64_t>{0, 0, 1, 2}));
}

void TestCallReader() {
	const std::string graph =
	    "[5,node_concept,City][5,edge_concept,Road][5,src_concept,City][5,dst_concept,City][5,src_rel,from_city]"
	    "[5,dst_rel,to_city][5,weight_rel,][5,directed,1][5,weighted,0][5,aggregator,]";
	GraphCall call = ReadGraphCall(*marlo::ParseAst("[16,pagerank,,[5,,node][5,,score]" + graph +
	                                                "[5,param_damping_factor,0.85][5,param_max_iter,200]]"));
	CHECK_EQ(call.algorithm, std::string("pagerank"));
	CHECK_EQ(call.src_rel, std::string("from_city"));
	CHECK_EQ(*call.Parameter("damping_factor"), std::string("0.85"));
	struct Refusal {
		std::string record;
		std::string fragment;
	};
	std::vector<Refusal> refusals = {
	    {"[16,pagerank,,[5,,node][5,,score]" + graph + "[5,param_damping_factor,1.5]]", "from 0 to 1"},
	    {"[16,pagerank,,[5,,node][5,,score]" + graph + "[5,param_max_iter,0]]", "whole number of 1 or more"},
	    {"[16,pagerank,,[5,,node][5,,score]" + graph + "[5,param_tolerance,abc]]", "above 0"},
	    {"[16,betweenness_centrality,,[5,,node][5,,centrality]" + graph + "[5,param_num_pivots,-3]]", "1 or more"},
	    {"[16,louvain,,[5,,node][5,,community_label]" + graph + "[5,param_randomization_seed,x]]", "0 or more"},
	    {"[16,pagerank,,[5,,node][5,,score]" + graph + "[5,param_seed,1]]", "takes no parameter 'seed'"},
	    {"[16,pagerank,,[5,,node][5,,rank]" + graph + "]", "gives the columns node, score"},
	    {"[16,shortest,,[5,,node]" + graph + "]", "unknown graph algorithm"},
	    {"[16,degree,,[5,,node][5,,node_degree][5,node_concept,City]]", "lack the 'edge_concept'"},
	};
	for (const Refusal &refusal : refusals) {
		CHECK_THROWS_WITH(MarloError, ReadGraphCall(*marlo::ParseAst(refusal.record)), refusal.fragment);
	}
	// Extra named arguments of reachable travel along and are accepted.
	CHECK_EQ(ReadGraphCall(*marlo::ParseAst("[16,reachable,,[5,,node_u][5,,node_v]" + graph + "[5,param_hint,3]]"))
	             .parameters.size(),
	         size_t(1));
}

// One answer row: node columns as indices, then the value (or -1).
using Row = std::tuple<int64_t, int64_t, int64_t, double>;

std::vector<Row> RowsOf(const AlgorithmResult &result) {
	std::vector<Row> rows;
	for (size_t r = 0; r < result.rows; r++) {
		std::array<int64_t, 3> nodes{-1, -1, -1};
		double value = -1.0;
		size_t next = 0;
		for (const ResultColumn &column : result.columns) {
			if (column.type == ColumnType::NODE) {
				nodes[next++] = column.integers[r];
			} else if (column.type == ColumnType::FLOAT) {
				value = column.floats[r];
			} else {
				value = static_cast<double>(column.integers[r]);
			}
		}
		rows.emplace_back(nodes[0], nodes[1], nodes[2], value);
	}
	std::sort(rows.begin(), rows.end());
	return rows;
}

// The bounded answer of every algorithm with node columns equals the whole-graph answer cut to the bounds,
// on seeded random graphs (parallel edges, self-loops and isolated nodes included).
void TestBoundedAnswers() {
	const std::string options = "[5,node_concept,N][5,edge_concept,E][5,src_concept,N][5,dst_concept,N]"
	                            "[5,src_rel,s][5,dst_rel,d][5,weight_rel,w]";
	std::mt19937_64 random(7);
	int compared = 0;
	for (int round = 0; round < 24; round++) {
		bool directed = round % 2 == 0;
		bool weighted = round % 4 < 2;
		size_t n = 8 + random() % 25;
		std::vector<InputEdge> edges;
		size_t m = n + random() % (3 * n);
		for (size_t e = 0; e < m; e++) {
			// Weights of whole quarters sum exactly in any order.
			edges.push_back({random() % n, random() % n, static_cast<double>(random() % 12) / 4.0});
		}
		Graph graph(n, edges, directed, Aggregator::NONE);
		for (const char *name : {"distance", "reachable", "jaccard_similarity", "cosine_similarity", "adamic_adar",
		                         "preferential_attachment", "common_neighbor", "neighbor", "inneighbor",
		                         "outneighbor", "triangle_count", "local_clustering_coefficient", "triangle",
		                         "unique_triangle", "degree", "pagerank", "weakly_connected_component"}) {
			const AlgorithmSpec &spec = *FindAlgorithm(name);
			std::string record = "[16," + std::string(name) + ",,";
			for (const ColumnSpec &column : spec.columns) {
				record += "[5,," + std::string(column.name) + "]";
			}
			record += options + "[5,directed," + (directed ? "1" : "0") + "][5,weighted," + (weighted ? "1" : "0") +
			          "][5,aggregator,]]";
			GraphCall call = ReadGraphCall(*marlo::ParseAst(record));
			std::vector<Row> whole = RowsOf(RunAlgorithm(call, graph));
			for (int trial = 0; trial < 4; trial++) {
				std::vector<NodeBound> bounds;
				for (const ColumnSpec &column : spec.columns) {
					size_t pick = random() % 4;
					if (column.type != ColumnType::NODE || pick == 0) {
						bounds.emplace_back(std::nullopt);
						continue;
					}
					// One node, a few (repeats allowed), or none at all.
					std::vector<size_t> nodes;
					size_t count = pick == 1 ? 1 : pick == 2 ? 1 + random() % 4 : 0;
					for (size_t i = 0; i < count; i++) {
						nodes.push_back(random() % n);
					}
					bounds.emplace_back(nodes);
				}
				std::vector<Row> expected;
				for (const Row &row : whole) {
					std::array<int64_t, 3> nodes{std::get<0>(row), std::get<1>(row), std::get<2>(row)};
					bool inside = true;
					for (size_t c = 0; c < bounds.size() && c < 3; c++) {
						if (bounds[c] && std::find(bounds[c]->begin(), bounds[c]->end(),
						                           static_cast<size_t>(nodes[c])) == bounds[c]->end()) {
							inside = false;
						}
					}
					if (inside) {
						expected.push_back(row);
					}
				}
				std::vector<Row> got = RowsOf(RunBounded(call, graph, bounds));
				CHECK_EQ(got.size(), expected.size());
				CHECK(got == expected);
				compared++;
			}
		}
	}
	CHECK_EQ(compared, 24 * 17 * 4);
	// A weight below 0 is refused whatever the bound, as the whole-graph search refuses it.
	GraphCall distance = ReadGraphCall(*marlo::ParseAst(
	    "[16,distance,,[5,,node_u][5,,node_v][5,,score]" + options + "[5,directed,1][5,weighted,1][5,aggregator,]]"));
	Graph negative(3, {{0, 1, 1.0}, {2, 1, -1.0}}, true, Aggregator::NONE);
	CHECK_THROWS_WITH(MarloError, RunBounded(distance, negative, {std::vector<size_t>{0}, std::nullopt, std::nullopt}),
	                  "weights of 0 or more");
}

// Every algorithm over a graph whose stop was requested ends with InterruptedError.
void TestInterrupt() {
	marlo::Interrupt stop;
	stop.Request();
	std::vector<InputEdge> edges;
	// More nodes than a check's stride, so every algorithm reaches a look at the flag.
	const size_t n = 5000;
	for (size_t i = 0; i < n; i++) {
		edges.push_back({i, (i * 7 + 1) % n});
	}
	Graph graph(n, edges, true, Aggregator::NONE, stop);
	auto stops = [](const char *what, auto &&body) {
		bool stopped = false;
		try {
			body();
		} catch (const marlo::InterruptedError &) {
			stopped = true;
		}
		marlo_test::Record(stopped, __FILE__, __LINE__, std::string(what) + " stops when asked");
	};
	stops("pagerank", [&] { PageRank(graph, 0.85, IterationLimits(), false); });
	stops("betweenness", [&] { BetweennessCentrality(graph, 50, false); });
	stops("distances", [&] { Distances(graph, false); });
	stops("louvain", [&] { Louvain(graph, CommunityOptions(), false); });
	// Calls bounded to node sets search from the bound nodes: those searches look at the flag as well.
	std::vector<size_t> every(n);
	for (size_t i = 0; i < n; i++) {
		every[i] = i;
	}
	const std::string options = "[5,node_concept,N][5,edge_concept,E][5,src_concept,N][5,dst_concept,N]"
	                            "[5,src_rel,s][5,dst_rel,d][5,weight_rel,w][5,directed,1][5,weighted,0][5,aggregator,]]";
	for (const char *name : {"distance", "reachable", "jaccard_similarity", "preferential_attachment",
	                         "common_neighbor", "neighbor", "triangle_count", "triangle", "degree"}) {
		const AlgorithmSpec &spec = *FindAlgorithm(name);
		std::string record = "[16," + std::string(name) + ",,";
		for (const ColumnSpec &column : spec.columns) {
			record += "[5,," + std::string(column.name) + "]";
		}
		GraphCall call = ReadGraphCall(*marlo::ParseAst(record + options));
		std::vector<NodeBound> bounds(spec.columns.size());
		bounds[0] = every;
		stops((std::string(name) + " bounded").c_str(), [&] { RunBounded(call, graph, bounds); });
	}
}

} // namespace

int main() {
	marlo_test::RunTest("interrupt", TestInterrupt);
	marlo_test::RunTest("degrees and merging", TestDegreesAndMerging);
	marlo_test::RunTest("paths and structure", TestPathsAndStructure);
	marlo_test::RunTest("triangles and similarity", TestTrianglesAndSimilarity);
	marlo_test::RunTest("centrality", TestCentrality);
	marlo_test::RunTest("searches agree", TestSearchesAgree);
	marlo_test::RunTest("communities", TestCommunities);
	marlo_test::RunTest("call reader", TestCallReader);
	marlo_test::RunTest("bounded answers", TestBoundedAnswers);
	return marlo_test::Summary();
}
