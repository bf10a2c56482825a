// Community detection over the weighted undirected view: Louvain and Leiden
// (modularity), label propagation, and Infomap (the two-level map equation).
// Randomised methods draw from their seed only, so a seed gives one answer.
#include "marlo/graph_algorithms/algorithms.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>

namespace marlo {
namespace graph_algorithms {

namespace {

// A symmetric weighted graph; `self` is the diagonal entry A_ii (a loop counts on both of its ends).
struct Level {
	// Links are stored at both ends with equal weight. Aggregate and LevelModularity count on
	// meeting an internal link twice, and ConnectedParts on being able to walk it either way.
	std::vector<std::vector<Arc>> adjacency;
	std::vector<double> self;
	std::vector<double> degree;
	double total = 0.0;

	size_t Size() const {
		return adjacency.size();
	}
	// Derives degree and total from the other two fields, so it has to run after the last change
	// to them. Links are met from both ends: one link of weight 3 plus a loop entry of 2 gives a
	// total of 3 + 3 + 2 = 8.
	void Finish() {
		degree.assign(Size(), 0.0);
		total = 0.0;
		for (size_t node = 0; node < Size(); node++) {
			degree[node] = self[node];
			for (const Arc &arc : adjacency[node]) {
				degree[node] += arc.weight;
			}
			total += degree[node];
		}
	}
};

Level FirstLevel(const Graph &graph, bool weighted) {
	InterruptCheck check(graph.Interruption());
	Level level;
	size_t n = graph.NodeCount();
	level.adjacency.assign(n, {});
	level.self.assign(n, 0.0);
	for (size_t node = 0; node < n; node++) {
		check();
		for (const Arc &arc : graph.UndirectedArcs(node)) {
			check();
			level.adjacency[node].push_back({arc.node, weighted ? arc.weight : 1.0});
		}
		// A loop counts on both of its ends. An undirected graph lists it twice among the node's arcs, a directed
		// one once; unweighted, repeated loops are one loop, as repeated edges are one link.
		double loops = 0.0;
		// The undirected view leaves loops out, so they are collected from the outgoing arcs
		// instead.
		for (const Arc *arc = graph.OutBegin(node); arc != graph.OutEnd(node); ++arc) {
			check();
			if (arc->node == node) {
				loops += weighted ? arc->weight : 1.0;
			}
		}
		// Both kinds of graph end with the same diagonal. An undirected loop of weight 3 is listed
		// twice, sums to 6, is halved to 3 and stored as 6; a directed one is listed once, sums to
		// 3 and is stored as 6.
		if (!weighted) {
			loops = loops > 0.0 ? 1.0 : 0.0;
		} else if (!graph.Directed()) {
			loops /= 2.0;
		}
		level.self[node] = 2.0 * loops;
	}
	if (!weighted) {
		// Unweighted: parallel edges are one link each way, as the simple view has them.
		for (auto &arcs : level.adjacency) {
			check();
			for (Arc &arc : arcs) {
				check();
				arc.weight = 1.0;
			}
		}
	}
	level.Finish();
	return level;
}

// One node per community of `membership` (dense 0..k-1).
Level Aggregate(const Level &level, const std::vector<size_t> &membership, size_t count) {
	Level next;
	next.adjacency.assign(count, {});
	next.self.assign(count, 0.0);
	// Ordered maps add up parallel links between two communities and hand them out by ascending
	// community, which fixes the arc order of the next level.
	std::vector<std::map<size_t, double>> links(count);
	for (size_t node = 0; node < level.Size(); node++) {
		size_t from = membership[node];
		next.self[from] += level.self[node];
		for (const Arc &arc : level.adjacency[node]) {
			size_t to = membership[arc.node];
			if (to == from) {
				// An internal link arrives here once from each end, so merging two nodes joined by
				// weight 3 adds 6 to the diagonal. Apart from rounding, the total stays the same,
				// and putting each new node in its own community gives the modularity that
				// `membership` had on the old level.
				next.self[from] += arc.weight;
			} else {
				links[from][to] += arc.weight;
			}
		}
	}
	for (size_t c = 0; c < count; c++) {
		for (const auto &entry : links[c]) {
			next.adjacency[c].push_back({entry.first, entry.second});
		}
	}
	next.Finish();
	return next;
}

// Renumbers communities in place to 0..k-1 by first appearance and returns k: {7, 3, 7} becomes
// {0, 1, 0} and gives 2. The results index vectors sized by node count, which sparse labels would
// overrun.
size_t Densify(std::vector<size_t> &membership) {
	std::map<size_t, size_t> renumber;
	for (size_t &community : membership) {
		auto found = renumber.emplace(community, renumber.size());
		community = found.first->second;
	}
	return renumber.size();
}

// Sums, per community, the internal share of the weight minus `resolution` times the squared share
// of the degrees. Community ids must be below level.Size(); ids with no members add zero. For two
// nodes joined by weight 1 and resolution 1, apart gives -0.25 - 0.25 = -0.5 and together gives 1
// - 1 = 0.
double LevelModularity(const Level &level, const std::vector<size_t> &membership, double resolution) {
	if (level.total <= 0.0) {
		return 0.0;
	}
	std::vector<double> inside(level.Size(), 0.0);
	std::vector<double> tot(level.Size(), 0.0);
	for (size_t node = 0; node < level.Size(); node++) {
		size_t c = membership[node];
		tot[c] += level.degree[node];
		inside[c] += level.self[node];
		for (const Arc &arc : level.adjacency[node]) {
			if (membership[arc.node] == c) {
				inside[c] += arc.weight;
			}
		}
	}
	double q = 0.0;
	for (size_t c = 0; c < level.Size(); c++) {
		q += inside[c] / level.total - resolution * (tot[c] / level.total) * (tot[c] / level.total);
	}
	return q;
}

// Moves nodes to the neighbouring community of largest modularity gain, sweep after sweep in `order`,
// until a sweep gains less than `tolerance` or `max_sweeps` sweeps ran. True when any node moved.
bool MoveNodes(const Level &level, std::vector<size_t> &membership, const std::vector<size_t> &order,
               double resolution, int64_t max_sweeps, double tolerance) {
	size_t n = level.Size();
	if (level.total <= 0.0) {
		return false;
	}
	// Degree sum per community, kept current as nodes move so that a gain needs only the node's
	// own arcs.
	std::vector<double> tot(n, 0.0);
	for (size_t node = 0; node < n; node++) {
		tot[membership[node]] += level.degree[node];
	}
	// Scratch weight from the current node to each community. It must be all zero between nodes;
	// only the entries touched are reset, which keeps a sweep proportional to the arcs rather than
	// to n squared.
	std::vector<double> link(n, 0.0);
	std::vector<size_t> seen;
	bool moved_any = false;
	double quality = LevelModularity(level, membership, resolution);
	for (int64_t sweep = 0; sweep < max_sweeps; sweep++) {
		bool moved = false;
		for (size_t node : order) {
			size_t home = membership[node];
			double k = level.degree[node];
			seen.clear();
			for (const Arc &arc : level.adjacency[node]) {
				size_t c = membership[arc.node];
				if (link[c] == 0.0) {
					seen.push_back(c);
				}
				link[c] += arc.weight;
			}
			// The node leaves home before any comparison, so home and the other communities are
			// judged alike, each without it. Gains omit the common factor 2 / total. For two
			// single nodes joined by weight 1, scale is 0.5: staying scores 0, joining scores 1 -
			// 0.5 = 0.5, and modularity rises by 2 * 0.5 / 2 = 0.5.
			tot[home] -= k;
			double scale = resolution * k / level.total;
			size_t best = home;
			double best_gain = link[home] - scale * tot[home];
			for (size_t c : seen) {
				double gain = link[c] - scale * tot[c];
				// A move must beat home by more than rounding noise, so a tie with home leaves the
				// node in place and equal moves cannot cycle. Among tied communities other than
				// home, the smaller id wins. Only home and neighbouring communities are
				// candidates, so a node is never moved out into an empty community.
				if (gain > best_gain + 1e-12 || (std::fabs(gain - best_gain) <= 1e-12 && c < best && best != home)) {
					best = c;
					best_gain = gain;
				}
			}
			tot[best] += k;
			for (size_t c : seen) {
				link[c] = 0.0;
			}
			// Home may be missing from `seen` when the node has no neighbour there, hence its own
			// reset.
			link[home] = 0.0;
			if (best != home) {
				membership[node] = best;
				moved = true;
				moved_any = true;
			}
		}
		double now = LevelModularity(level, membership, resolution);
		double gain = now - quality;
		quality = now;
		// With a tolerance of 0 the sweeps go on until nothing moves, quality drops, or the sweep
		// limit is reached. Moves made in the last sweep are kept.
		if (!moved || gain < tolerance) {
			break;
		}
	}
	return moved_any;
}

// Gives public labels numbered by the lowest node of each community, so the result depends on the
// grouping and not on internal ids: {5, 2, 5, 9} becomes {0, 1, 0, 2}.
std::vector<int64_t> LabelsByFirstNode(const std::vector<size_t> &membership) {
	std::map<size_t, int64_t> labels;
	std::vector<int64_t> out(membership.size());
	for (size_t node = 0; node < membership.size(); node++) {
		auto found = labels.emplace(membership[node], static_cast<int64_t>(labels.size()));
		out[node] = found.first->second;
	}
	return out;
}

// Advances the caller's generator, so the number and order of calls are part of what a seed
// reproduces.
std::vector<size_t> Shuffled(size_t n, std::mt19937_64 &random) {
	std::vector<size_t> order(n);
	std::iota(order.begin(), order.end(), 0);
	std::shuffle(order.begin(), order.end(), random);
	return order;
}

std::vector<size_t> Ascending(size_t n) {
	std::vector<size_t> order(n);
	std::iota(order.begin(), order.end(), 0);
	return order;
}

// Splits every community into its connected parts within the level (Leiden's guarantee).
std::vector<size_t> ConnectedParts(const Level &level, const std::vector<size_t> &membership) {
	size_t n = level.Size();
	const size_t none = static_cast<size_t>(-1);
	std::vector<size_t> part(n, none);
	size_t next = 0;
	std::vector<size_t> stack;
	for (size_t start = 0; start < n; start++) {
		if (part[start] != none) {
			continue;
		}
		part[start] = next;
		stack.assign(1, start);
		while (!stack.empty()) {
			size_t node = stack.back();
			stack.pop_back();
			for (const Arc &arc : level.adjacency[node]) {
				// Nodes are marked when pushed, so each enters the stack once. A link of zero
				// weight does not hold a community together. Parts come out numbered 0, 1, 2... by
				// their lowest node.
				if (part[arc.node] == none && membership[arc.node] == membership[node] && arc.weight > 0.0) {
					part[arc.node] = next;
					stack.push_back(arc.node);
				}
			}
		}
		next++;
	}
	return part;
}

} // namespace

double Modularity(const Graph &graph, const std::vector<int64_t> &labels, double resolution, bool weighted) {
	InterruptCheck check(graph.Interruption());
	Level level = FirstLevel(graph, weighted);
	// Labels may be arbitrary integers, negative ones included, since only equality matters once
	// Densify has run. There must be one label per graph node.
	std::vector<size_t> membership(labels.begin(), labels.end());
	Densify(membership);
	return LevelModularity(level, membership, resolution);
}

std::vector<int64_t> Louvain(const Graph &graph, const CommunityOptions &options, bool weighted) {
	InterruptCheck check(graph.Interruption());
	size_t n = graph.NodeCount();
	std::mt19937_64 random(options.seed);
	Level level = FirstLevel(graph, weighted);
	// Maps each original node to its node in the current level; every round composes it with that
	// level's membership.
	std::vector<size_t> node_community(n);
	std::iota(node_community.begin(), node_community.end(), 0);
	double quality = LevelModularity(level, node_community, options.resolution);
	for (int64_t round = 0; round < options.max_levels; round++) {
		check();
		std::vector<size_t> membership = Ascending(level.Size());
		bool moved = MoveNodes(level, membership, Shuffled(level.Size(), random), options.resolution,
		                       options.max_sweeps, options.sweep_tolerance);
		size_t count = Densify(membership);
		// This has to happen before either break below, or the moves of the last round would be
		// lost. If node 4 lives in level node 2 and that joins community 0, node 4 now maps to 0.
		for (size_t &community : node_community) {
			check();
			community = membership[community];
		}
		if (!moved) {
			break;
		}
		level = Aggregate(level, membership, count);
		std::vector<size_t> identity = Ascending(level.Size());
		double now = LevelModularity(level, identity, options.resolution);
		// The level tolerance compares whole rounds, unlike the sweep tolerance inside MoveNodes.
		// A round that gains too little ends the search but its merge stays in the result.
		if (now - quality < options.level_tolerance) {
			break;
		}
		quality = now;
	}
	return LabelsByFirstNode(node_community);
}

std::vector<int64_t> Leiden(const Graph &graph, const CommunityOptions &options, bool weighted) {
	InterruptCheck check(graph.Interruption());
	size_t n = graph.NodeCount();
	Level level = FirstLevel(graph, weighted);
	// Each node's refined community (the aggregate node it lives in) and that node's community.
	std::vector<size_t> node_part(n);
	std::iota(node_part.begin(), node_part.end(), 0);
	// Indexed by level node, while node_part leads from original nodes to level nodes. The two
	// must change together, because the final answer reads membership[node_part[node]].
	std::vector<size_t> membership = Ascending(level.Size());
	for (int64_t round = 0; round < options.max_levels; round++) {
		check();
		// Sweeps run in ascending order and no random numbers are drawn, so `options.seed` has no
		// effect on Leiden.
		bool moved = MoveNodes(level, membership, Ascending(level.Size()), options.resolution, options.max_sweeps,
		                       0.0);
		std::vector<size_t> parts = ConnectedParts(level, membership);
		size_t part_count = Densify(parts);
		for (size_t &part : node_part) {
			check();
			part = parts[part];
		}
		if (!moved && part_count == level.Size()) {
			break;
		}
		// The aggregate graph has a node per refined part, starting in the community the part came from.
		std::vector<size_t> part_membership(part_count);
		for (size_t node = 0; node < level.Size(); node++) {
			check();
			// Nodes of one part share a community, so repeated writes to a slot agree.
			part_membership[parts[node]] = membership[node];
		}
		// The old ids can be as large as the old level, but MoveNodes indexes by them in vectors
		// sized for the smaller one, so they are made dense first.
		Densify(part_membership);
		// No part holds two nodes, so aggregating would rebuild the same graph. Going on only when
		// parts are fewer means each further round works on a strictly smaller level.
		if (part_count == level.Size()) {
			break;
		}
		level = Aggregate(level, parts, part_count);
		membership = part_membership;
	}
	std::vector<size_t> final_membership(n);
	for (size_t node = 0; node < n; node++) {
		check();
		final_membership[node] = membership[node_part[node]];
	}
	// A community whose parts never merged may still be split: label connected parts apart.
	Level first = FirstLevel(graph, weighted);
	std::vector<size_t> connected = ConnectedParts(first, final_membership);
	return LabelsByFirstNode(connected);
}

std::vector<int64_t> LabelPropagation(const Graph &graph, const CommunityOptions &options, bool weighted) {
	InterruptCheck check(graph.Interruption());
	size_t n = graph.NodeCount();
	std::mt19937_64 random(options.seed);
	// Each node starts with its own label. Updates are written in place, so nodes later in the
	// same sweep already vote with the new labels.
	std::vector<size_t> label = Ascending(n);
	std::map<size_t, double> votes;
	for (int64_t sweep = 0; sweep < options.max_sweeps; sweep++) {
		check();
		size_t changed = 0;
		for (size_t node : Shuffled(n, random)) {
			check();
			const auto &arcs = graph.UndirectedArcs(node);
			// An isolated node receives no votes and keeps its own label, ending as a community of
			// one.
			if (arcs.empty()) {
				continue;
			}
			votes.clear();
			for (const Arc &arc : arcs) {
				check();
				votes[label[arc.node]] += weighted ? arc.weight : 1.0;
			}
			double most = -1.0;
			std::vector<size_t> best;
			// The map yields labels in ascending order, so the list of tied labels, and with it
			// the random pick below, is the same for a given seed.
			for (const auto &entry : votes) {
				check();
				if (entry.second > most + 1e-12) {
					most = entry.second;
					best.assign(1, entry.first);
				} else if (std::fabs(entry.second - most) <= 1e-12) {
					best.push_back(entry.first);
				}
			}
			// A node whose label is among the winners keeps it, without drawing a random number or
			// counting as changed. Otherwise ties could flip for ever and the sweep would not
			// settle.
			if (std::find(best.begin(), best.end(), label[node]) != best.end()) {
				continue;
			}
			label[node] = best[random() % best.size()];
			changed++;
		}
		// The tolerance is a share of the nodes: with 1000 nodes and 0.01, a sweep changing 10 or
		// fewer is the last. With 0, only a sweep without changes stops early.
		if (static_cast<double>(changed) <= options.sweep_tolerance * static_cast<double>(n)) {
			break;
		}
	}
	return LabelsByFirstNode(label);
}

namespace {

// Zero is taken as the limit of p log p, which avoids 0 * log2(0), a NaN. Tiny negative exits left
// by rounding also count as 0.
double PLogP(double p) {
	return p > 0.0 ? p * std::log2(p) : 0.0;
}

} // namespace

std::vector<int64_t> Infomap(const Graph &graph, const CommunityOptions &options, bool weighted) {
	InterruptCheck check(graph.Interruption());
	// Flow: a random walker's visit rates with teleportation (PageRank) and the flow along each link; the
	// undirected view's flow is proportional to weight. Teleportation steps are not coded (unrecorded).
	size_t n = graph.NodeCount();
	if (n == 0) {
		return {};
	}
	std::vector<double> visit(n, 0.0);
	std::vector<std::vector<Arc>> flow_out(n);
	if (graph.Directed()) {
		IterationLimits limits;
		limits.tolerance = 1e-12;
		limits.max_iter = 1000;
		// PageRank takes the chance of following a link, the complement of the teleportation rate.
		visit = PageRank(graph, 1.0 - options.teleportation_rate, limits, weighted);
		for (size_t node = 0; node < n; node++) {
			check();
			double out = 0.0;
			for (const Arc *arc = graph.OutBegin(node); arc != graph.OutEnd(node); ++arc) {
				check();
				out += weighted ? arc->weight : 1.0;
			}
			for (const Arc *arc = graph.OutBegin(node); arc != graph.OutEnd(node); ++arc) {
				check();
				// A loop never leaves a module, so it carries no exit flow, yet it stays in `out`.
				// With weight 3 to others and a loop of 1, three quarters of the followed flow
				// leaves the node.
				if (arc->node != node && out > 0.0) {
					flow_out[node].push_back(
					    {arc->node, visit[node] * (1.0 - options.teleportation_rate) * (weighted ? arc->weight : 1.0) / out});
				}
			}
		}
	} else {
		Level level = FirstLevel(graph, weighted);
		// Without any weight there is no flow to divide by, so each node is returned as its own
		// community.
		if (level.total <= 0.0) {
			return LabelsByFirstNode(Ascending(n));
		}
		for (size_t node = 0; node < n; node++) {
			check();
			visit[node] = level.degree[node] / level.total;
			for (const Arc &arc : level.adjacency[node]) {
				check();
				flow_out[node].push_back({arc.node, arc.weight / level.total});
			}
		}
	}
	std::vector<std::vector<Arc>> flow_in(n);
	std::vector<double> out_total(n, 0.0);
	std::vector<double> in_total(n, 0.0);
	for (size_t node = 0; node < n; node++) {
		check();
		for (const Arc &arc : flow_out[node]) {
			check();
			flow_in[arc.node].push_back({node, arc.weight});
			out_total[node] += arc.weight;
			in_total[arc.node] += arc.weight;
		}
	}
	std::vector<size_t> module = Ascending(n);
	std::vector<double> exit(n);
	std::vector<double> size(n);
	for (size_t node = 0; node < n; node++) {
		check();
		// Every module starts with a single node, so all of that node's outgoing flow is exit
		// flow.
		exit[node] = out_total[node];
		size[node] = visit[node];
	}
	double exit_sum = std::accumulate(exit.begin(), exit.end(), 0.0);
	double sum_plogp_exit = 0.0;
	double sum_plogp_exit_size = 0.0;
	for (size_t m = 0; m < n; m++) {
		check();
		sum_plogp_exit += PLogP(exit[m]);
		sum_plogp_exit_size += PLogP(exit[m] + size[m]);
	}
	// The map equation without its sum of p log p over node visits, which no move can change;
	// values therefore serve for comparison only. Two nodes joined by weight 1 have visits and
	// exits of 0.5: apart this gives 0 + 2 + 0 = 2, together 0.
	auto codelength = [&]() { return PLogP(exit_sum) - 2.0 * sum_plogp_exit + sum_plogp_exit_size; };
	std::mt19937_64 random(options.seed);
	std::vector<double> to_module(n, 0.0);
	std::vector<double> from_module(n, 0.0);
	std::vector<size_t> touched;
	double length = codelength();
	for (int64_t sweep = 0; sweep < options.max_sweeps; sweep++) {
		check();
		bool moved = false;
		for (size_t node : Shuffled(n, random)) {
			check();
			size_t home = module[node];
			touched.clear();
			// Must be called before the flow is added, since a module counts as new while both its
			// entries are zero.
			auto touch = [&](size_t m) {
				if (to_module[m] == 0.0 && from_module[m] == 0.0) {
					touched.push_back(m);
				}
			};
			for (const Arc &arc : flow_out[node]) {
				check();
				touch(module[arc.node]);
				to_module[module[arc.node]] += arc.weight;
			}
			for (const Arc &arc : flow_in[node]) {
				check();
				touch(module[arc.node]);
				from_module[module[arc.node]] += arc.weight;
			}
			// Exit flow of home without the node, and of a module m with it.
			double home_out = to_module[home];
			double home_in = from_module[home];
			// Flow from the node to outside home stops being exit flow, while flow between the
			// node and the rest of home starts crossing the border.
			double home_exit = exit[home] - out_total[node] + home_out + home_in;
			// Replaces one module's share of the running sums, making a trial constant time. The
			// old exit and size are read before being overwritten, so the assignments must stay
			// last.
			auto swap_terms = [&](size_t m, double new_exit, double new_size) {
				sum_plogp_exit += PLogP(new_exit) - PLogP(exit[m]);
				sum_plogp_exit_size += PLogP(new_exit + new_size) - PLogP(exit[m] + size[m]);
				exit_sum += new_exit - exit[m];
				exit[m] = new_exit;
				size[m] = new_size;
			};
			double old_home_exit = exit[home];
			double old_home_size = size[home];
			swap_terms(home, home_exit, size[home] - visit[node]);
			size_t best = home;
			double best_length = std::numeric_limits<double>::infinity();
			for (size_t m : touched) {
				check();
				double old_exit = exit[m];
				double old_size = size[m];
				// Joining m brings in the node's outflow, then removes both directions of flow
				// between the node and m, now internal. Home is tried by the same formula when the
				// node has flow to or from it, and gets back its old exit.
				double m_exit = exit[m] + out_total[node] - to_module[m] - from_module[m];
				swap_terms(m, m_exit, size[m] + visit[node]);
				double candidate = codelength();
				swap_terms(m, old_exit, old_size);
				if (candidate < best_length - 1e-12) {
					best_length = candidate;
					best = m;
				}
			}
			// Undoes the trial removal, so the sums again describe the current partition whether
			// or not a move follows.
			swap_terms(home, old_home_exit, old_home_size);
			// Moving pays only when the code gets shorter than with the node left at home.
			if (best != home && best_length < length - 1e-12) {
				// Take the node out of home for good, then into its best module.
				swap_terms(home, home_exit, size[home] - visit[node]);
				double in_exit = exit[best] + out_total[node] - to_module[best] - from_module[best];
				swap_terms(best, in_exit, size[best] + visit[node]);
				module[node] = best;
				length = codelength();
				moved = true;
			}
			for (size_t m : touched) {
				check();
				to_module[m] = 0.0;
				from_module[m] = 0.0;
			}
		}
		if (!moved) {
			break;
		}
	}
	return LabelsByFirstNode(module);
}

} // namespace graph_algorithms
} // namespace marlo
