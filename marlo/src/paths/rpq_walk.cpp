// The walker of regular path queries. It searches the product of the graph and
// the pattern's deterministic automaton from one start node at a time.
//
// Unrestricted walks (WALK) go breadth first, so walks come out shortest first.
// A product state lets through at most k walks (count selectors) or the walks of
// its k shortest distinct lengths (group selectors): a prefix of one of the k
// best walks to an end is among the k best to every state it passes, so nothing
// kept is lost and cycles cannot keep the search alive.
// Restricted walks (TRAIL, SIMPLE, ACYCLIC) are finite but are no longer closed
// under prefixes in that sense; they are enumerated by depth-first backtracking,
// pruned by the restriction and by automaton states that can no longer accept.
#include "marlo/paths/rpq_walk.hpp"

#include "marlo/common/error.hpp"
#include "marlo/common/interrupt.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace marlo {
namespace paths {

namespace {

const char *const kSelectorNames[] = {"ANY",    "ANY_SHORTEST", "ALL_SHORTEST",     "REACHABLE",
                                      "ANY_K", "SHORTEST_K",   "SHORTEST_K_GROUPS"};
const char *const kRestrictorNames[] = {"WALK", "TRAIL", "SIMPLE", "ACYCLIC"};

const char *Name(Selector selector) {
	return kSelectorNames[static_cast<int>(selector)];
}

template <size_t N>
std::string NameList(const char *const (&names)[N]) {
	std::vector<std::string> sorted(names, names + N);
	std::sort(sorted.begin(), sorted.end());
	std::string out;
	for (const auto &name : sorted) {
		out += (out.empty() ? "" : ", ") + name;
	}
	return out;
}

const char *kMarker = "__marlo_rpq__";

[[noreturn]] void BadMarker(const std::string &what) {
	throw MarloError(std::string("marlo_rpq_walk: malformed regular path query marker: ") + what);
}

const Record &ConstantAt(const Record &marker, size_t index, const char *role) {
	const Record &child = marker.Child(index);
	if (child.Kind() != RecordKind::CONSTANT || !child.Name().empty()) {
		BadMarker(std::string("child ") + std::to_string(index) + " must be a CONSTANT holding the " + role);
	}
	return child;
}

const Record &OptionsAt(const Record &marker, size_t index, const char *role) {
	const Record &child = marker.Child(index);
	if (child.Kind() != RecordKind::OPTIONS) {
		BadMarker(std::string("child ") + std::to_string(index) + " must be an OPTIONS record naming the " + role);
	}
	return child;
}

int64_t ParseCount(const std::string &text) {
	errno = 0;
	char *end = nullptr;
	long long value = std::strtoll(text.c_str(), &end, 10);
	if (text.empty() || errno != 0 || !end || *end != '\0') {
		throw MarloError("marlo_rpq_walk: the selector count must be a whole number, got '" + text + "'");
	}
	return static_cast<int64_t>(value);
}

// The graph with nodes numbered in order of appearance.
struct Graph {
	struct Arc {
		size_t label;
		int target;
		int edge;
	};
	std::vector<std::string> names;
	std::unordered_map<std::string, int> ids;
	std::vector<std::vector<Arc>> out;

	int Intern(const std::string &name) {
		auto found = ids.find(name);
		if (found != ids.end()) {
			return found->second;
		}
		int id = static_cast<int>(names.size());
		ids.emplace(name, id);
		names.push_back(name);
		out.emplace_back();
		return id;
	}
	int Find(const std::string &name) const {
		auto found = ids.find(name);
		return found == ids.end() ? -1 : found->second;
	}
};

// How a selector reads the walks to one end: the first k, or those of the k shortest distinct lengths.
struct Selection {
	bool groups = false;
	uint64_t k = 1;
	bool numbered = false;
};

Selection SelectionOf(const RpqRequest &request) {
	Selection selection;
	switch (request.selector) {
	case Selector::ANY:
	case Selector::ANY_SHORTEST:
	case Selector::REACHABLE:
		break;
	case Selector::ANY_K:
	case Selector::SHORTEST_K:
		selection.k = static_cast<uint64_t>(request.k);
		break;
	case Selector::ALL_SHORTEST:
		selection.groups = true;
		break;
	case Selector::SHORTEST_K_GROUPS:
		selection.groups = true;
		selection.k = static_cast<uint64_t>(request.k);
		selection.numbered = true;
		break;
	}
	return selection;
}

// A found walk: its nodes and the labels of its hops.
struct FoundWalk {
	std::vector<int> nodes;
	std::vector<size_t> labels;
	size_t Length() const {
		return labels.size();
	}
};

// What the answer holds so far, over every start: walks, and nodes along them. The walks are checked against
// the row cap as they are kept, not when they are written out, and their nodes against the search cap: a
// selector with a large count on a cycle keeps ever longer walks, whose copies would otherwise fill the memory
// long before the rows are counted.
struct AnswerSize {
	uint64_t walks = 0;
	uint64_t nodes = 0;

	void Add(const FoundWalk &walk, const WalkLimits &limits) {
		walks++;
		nodes += walk.nodes.size();
		if (walks > limits.max_rows) {
			throw MarloError("marlo_rpq_walk: the query yields more than " + std::to_string(limits.max_rows) +
			                 " walks; narrow its start nodes or pattern, pick a selector that keeps fewer walks, or "
			                 "raise the limit with SET marlo_rpq_max_rows");
		}
		if (nodes > limits.max_search) {
			throw MarloError("marlo_rpq_walk: the walks kept hold more than " + std::to_string(limits.max_search) +
			                 " nodes; narrow the start nodes, bound the pattern's repetitions or choose a selector "
			                 "that keeps fewer walks");
		}
	}
	void Remove(const FoundWalk &walk) {
		walks--;
		nodes -= walk.nodes.size();
	}
};

// The kept walks to each end of one start, ends in the order first reached. Walks to an end the answer leaves
// out (outside the end concept) are not kept at all.
class EndTable {
public:
	EndTable(const Selection &selection, const WalkLimits &limits, AnswerSize &size, std::function<bool(int)> keeps)
	    : selection_(selection), limits_(limits), size_(size), keeps_(std::move(keeps)) {
	}

	// Walks arrive shortest first (breadth-first search): keep or drop at once.
	void OfferInOrder(FoundWalk walk) {
		if (!keeps_(walk.nodes.back())) {
			return;
		}
		auto &kept = Kept(walk.nodes.back());
		if (!selection_.groups) {
			if (kept.size() < selection_.k) {
				Keep(kept, kept.end(), std::move(walk));
			}
			return;
		}
		if (kept.empty() || kept.back().Length() == walk.Length() || DistinctLengths(kept) < selection_.k) {
			Keep(kept, kept.end(), std::move(walk));
		}
	}

	// Walks arrive in any order (backtracking): keep the best so far. A walk that would be dropped at once is
	// never kept, so that it never counts against the caps.
	void OfferAnyOrder(const FoundWalk &walk) {
		if (!keeps_(walk.nodes.back())) {
			return;
		}
		auto &kept = Kept(walk.nodes.back());
		size_t length = walk.Length();
		if (!selection_.groups) {
			if (kept.size() >= selection_.k) {
				if (kept.back().Length() <= length) {
					return;
				}
				DropLast(kept);
			}
			Keep(kept, After(kept, length), walk);
			return;
		}
		bool new_length =
		    std::none_of(kept.begin(), kept.end(), [&](const FoundWalk &w) { return w.Length() == length; });
		if (new_length && DistinctLengths(kept) >= selection_.k) {
			// A length beyond the k kept ones is dropped; a shorter one pushes out the longest kept group.
			if (kept.back().Length() < length) {
				return;
			}
			size_t longest = kept.back().Length();
			while (!kept.empty() && kept.back().Length() == longest) {
				DropLast(kept);
			}
		}
		Keep(kept, After(kept, length), walk);
	}

	// Ends by the length of their shortest kept walk, then in the order first reached.
	std::vector<int> Order() const {
		std::vector<int> order = order_;
		std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
			return walks_.at(a).front().Length() < walks_.at(b).front().Length();
		});
		return order;
	}
	const std::vector<FoundWalk> &WalksTo(int end) const {
		return walks_.at(end);
	}

private:
	static uint64_t DistinctLengths(const std::vector<FoundWalk> &kept) {
		uint64_t count = 0;
		for (size_t i = 0; i < kept.size(); i++) {
			count += (i == 0 || kept[i].Length() != kept[i - 1].Length()) ? 1 : 0;
		}
		return count;
	}

	// Where a walk of `length` goes: after every kept walk no longer than it.
	static std::vector<FoundWalk>::iterator After(std::vector<FoundWalk> &kept, size_t length) {
		return std::upper_bound(kept.begin(), kept.end(), length,
		                        [](size_t l, const FoundWalk &w) { return l < w.Length(); });
	}

	void Keep(std::vector<FoundWalk> &kept, std::vector<FoundWalk>::iterator at, FoundWalk walk) {
		size_.Add(walk, limits_);
		kept.insert(at, std::move(walk));
	}
	void DropLast(std::vector<FoundWalk> &kept) {
		size_.Remove(kept.back());
		kept.pop_back();
	}

	std::vector<FoundWalk> &Kept(int end) {
		auto found = walks_.find(end);
		if (found == walks_.end()) {
			order_.push_back(end);
			found = walks_.emplace(end, std::vector<FoundWalk>()).first;
		}
		return found->second;
	}

	Selection selection_;
	const WalkLimits &limits_;
	AnswerSize &size_;
	std::function<bool(int)> keeps_;
	std::vector<int> order_;
	std::unordered_map<int, std::vector<FoundWalk>> walks_;
};

[[noreturn]] void SearchTooLarge(const WalkLimits &limits) {
	throw MarloError("marlo_rpq_walk: the search tried more than " + std::to_string(limits.max_search) +
	                 " partial walks; narrow the start nodes, bound the pattern's repetitions or choose a selector "
	                 "that keeps fewer walks");
}

void BreadthFirst(const Graph &graph, const LabelAutomaton &automaton, int start, const Selection &selection,
                  const WalkLimits &limits, EndTable &ends, const Interrupt &interrupt) {
	// A step may keep a walk among many kept ones, which costs more than a plain step.
	InterruptCheck check(interrupt, 256);
	struct Entry {
		int node;
		int state;
		int parent;
		size_t label;
		size_t length;
	};
	struct Passage {
		uint64_t count = 0;
		size_t last_length = 0;
	};
	std::vector<Entry> entries;
	std::unordered_map<uint64_t, Passage> passages;
	auto key = [&](int node, int state) {
		return static_cast<uint64_t>(node) * automaton.StateCount() + static_cast<uint64_t>(state);
	};
	// Whether one more walk of `length` may pass the product state.
	auto admit = [&](int node, int state, size_t length) {
		Passage &passage = passages[key(node, state)];
		if (!selection.groups) {
			if (passage.count >= selection.k) {
				return false;
			}
			passage.count++;
			return true;
		}
		if (passage.count > 0 && passage.last_length == length) {
			return true;
		}
		if (passage.count >= selection.k) {
			return false;
		}
		passage.count++;
		passage.last_length = length;
		return true;
	};
	admit(start, automaton.start, 0);
	entries.push_back({start, automaton.start, -1, 0, 0});
	for (size_t i = 0; i < entries.size(); i++) {
		check();
		Entry entry = entries[i];
		if (automaton.accepting[static_cast<size_t>(entry.state)]) {
			FoundWalk walk;
			for (int at = static_cast<int>(i); at >= 0; at = entries[static_cast<size_t>(at)].parent) {
				walk.nodes.push_back(entries[static_cast<size_t>(at)].node);
				if (entries[static_cast<size_t>(at)].parent >= 0) {
					walk.labels.push_back(entries[static_cast<size_t>(at)].label);
				}
			}
			std::reverse(walk.nodes.begin(), walk.nodes.end());
			std::reverse(walk.labels.begin(), walk.labels.end());
			ends.OfferInOrder(std::move(walk));
		}
		for (const auto &arc : graph.out[static_cast<size_t>(entry.node)]) {
			int next = automaton.Next(entry.state, arc.label);
			if (next < 0 || !automaton.live[static_cast<size_t>(next)] || !admit(arc.target, next, entry.length + 1)) {
				continue;
			}
			if (entries.size() >= limits.max_search) {
				SearchTooLarge(limits);
			}
			entries.push_back({arc.target, next, static_cast<int>(i), arc.label, entry.length + 1});
		}
	}
}

void Backtrack(const Graph &graph, const LabelAutomaton &automaton, int start, Restrictor restrictor,
               const WalkLimits &limits, EndTable &ends, const Interrupt &interrupt) {
	// A step may keep a walk among many kept ones, which costs more than a plain step.
	InterruptCheck check(interrupt, 256);
	struct Frame {
		int node;
		int state;
		size_t next_arc;
		int edge;
		// A SIMPLE walk that came back to its start ends there.
		bool closed;
	};
	std::vector<int> on_path(graph.names.size(), 0);
	std::vector<bool> edge_used;
	std::vector<Frame> stack;
	FoundWalk path;
	uint64_t steps = 0;
	auto enter = [&](int node, int state, int edge, size_t label, bool closed) {
		if (++steps > limits.max_search) {
			SearchTooLarge(limits);
		}
		stack.push_back({node, state, 0, edge, closed});
		on_path[static_cast<size_t>(node)]++;
		path.nodes.push_back(node);
		if (edge >= 0) {
			path.labels.push_back(label);
			if (static_cast<size_t>(edge) >= edge_used.size()) {
				edge_used.resize(static_cast<size_t>(edge) + 1, false);
			}
			edge_used[static_cast<size_t>(edge)] = true;
		}
		if (automaton.accepting[static_cast<size_t>(state)]) {
			ends.OfferAnyOrder(path);
		}
	};
	enter(start, automaton.start, -1, 0, false);
	while (!stack.empty()) {
		check();
		Frame &frame = stack.back();
		const auto &arcs = graph.out[static_cast<size_t>(frame.node)];
		bool moved = false;
		while (!frame.closed && frame.next_arc < arcs.size()) {
			const auto &arc = arcs[frame.next_arc++];
			int next = automaton.Next(frame.state, arc.label);
			if (next < 0 || !automaton.live[static_cast<size_t>(next)]) {
				continue;
			}
			bool seen = on_path[static_cast<size_t>(arc.target)] > 0;
			bool closes = false;
			if (restrictor == Restrictor::TRAIL) {
				if (static_cast<size_t>(arc.edge) < edge_used.size() && edge_used[static_cast<size_t>(arc.edge)]) {
					continue;
				}
			} else if (seen) {
				if (restrictor != Restrictor::SIMPLE || arc.target != start) {
					continue;
				}
				closes = true;
			}
			enter(arc.target, next, arc.edge, arc.label, closes);
			moved = true;
			break;
		}
		if (moved) {
			continue;
		}
		Frame done = stack.back();
		stack.pop_back();
		on_path[static_cast<size_t>(done.node)]--;
		path.nodes.pop_back();
		if (done.edge >= 0) {
			path.labels.pop_back();
			edge_used[static_cast<size_t>(done.edge)] = false;
		}
	}
}

constexpr char kSpaceMark = '\x1f';

// The key of a node name, without its space.
std::string KeyOf(const std::string &name) {
	size_t mark = name.find(kSpaceMark);
	return mark == std::string::npos ? name : name.substr(mark + 1);
}

bool InSpace(const std::string &name, const std::string &space) {
	return name.size() > space.size() && name.compare(0, space.size(), space) == 0 &&
	       name[space.size()] == kSpaceMark;
}

// A key or label with its '-' and '\' escaped by a '\': only the arrows between hops are bare, so that two
// walks never share a path_id, whatever their keys and labels hold ("a -knows-> b" may be one node's key).
std::string Escaped(const std::string &text) {
	if (text.find_first_of("-\\") == std::string::npos) {
		return text;
	}
	std::string out;
	for (char c : text) {
		if (c == '-' || c == '\\') {
			out += '\\';
		}
		out += c;
	}
	return out;
}

std::string WalkText(const std::vector<std::string> &nodes, const std::vector<std::string> &labels) {
	std::string text = Escaped(nodes.front());
	for (size_t i = 0; i < labels.size(); i++) {
		text += " -" + Escaped(labels[i]) + "-> " + Escaped(nodes[i + 1]);
	}
	return text;
}

} // namespace

std::string NodeInSpace(const std::string &space, const std::string &key) {
	return space + kSpaceMark + key;
}

Selector ParseSelector(const std::string &name) {
	for (size_t i = 0; i < sizeof(kSelectorNames) / sizeof(kSelectorNames[0]); i++) {
		if (name == kSelectorNames[i]) {
			return static_cast<Selector>(i);
		}
	}
	throw MarloError("marlo_rpq_walk: unknown path selector '" + name + "'; use one of " + NameList(kSelectorNames));
}

Restrictor ParseRestrictor(const std::string &name) {
	for (size_t i = 0; i < sizeof(kRestrictorNames) / sizeof(kRestrictorNames[0]); i++) {
		if (name == kRestrictorNames[i]) {
			return static_cast<Restrictor>(i);
		}
	}
	throw MarloError("marlo_rpq_walk: unknown path restrictor '" + name + "'; use one of " +
	                 NameList(kRestrictorNames));
}

bool SelectorTakesCount(Selector selector) {
	return selector == Selector::ANY_K || selector == Selector::SHORTEST_K || selector == Selector::SHORTEST_K_GROUPS;
}

std::vector<std::string> RpqRequest::Labels() const {
	std::vector<std::string> labels;
	for (const auto &spec : specs) {
		if (std::find(labels.begin(), labels.end(), spec.label) == labels.end()) {
			labels.push_back(spec.label);
		}
	}
	return labels;
}

RpqRequest ReadRpqMarker(const Record &marker) {
	if (marker.Kind() != RecordKind::OPTIONS || marker.Name() != kMarker) {
		BadMarker(std::string("expected an OPTIONS record named ") + kMarker);
	}
	if (marker.ChildCount() < 6) {
		BadMarker("it has " + std::to_string(marker.ChildCount()) +
		          " children; selector, count, restrictor, end, start and start filter come first");
	}
	RpqRequest request;
	request.pattern = marker.Value();
	request.selector = ParseSelector(ConstantAt(marker, 0, "selector").Value());
	request.k = ParseCount(ConstantAt(marker, 1, "selector count").Value());
	request.restrictor = ParseRestrictor(ConstantAt(marker, 2, "restrictor").Value());
	const Record &end = OptionsAt(marker, 3, "end");
	request.end_alias = end.Name();
	request.end_concept = end.Value();
	request.start_concept = OptionsAt(marker, 4, "start concept").Value();
	request.start_sql = ConstantAt(marker, 5, "start filter").Value();
	for (size_t i = 6; i < marker.ChildCount(); i++) {
		const Record &child = marker.Child(i);
		if (child.Kind() == RecordKind::CONSTANT && child.Name().empty()) {
			request.start_values.push_back(child.Value());
		} else if (child.Kind() == RecordKind::OPTIONS && child.ChildCount() == 1 &&
		           child.Child(0).Kind() == RecordKind::CONSTANT) {
			request.specs.push_back({child.Name(), child.Value(), child.Child(0).Value()});
		} else {
			BadMarker("child " + std::to_string(i) + " is neither a start value nor a relationship specification");
		}
	}
	if (SelectorTakesCount(request.selector) && request.k < 1) {
		throw MarloError(std::string("marlo_rpq_walk: the selector ") + Name(request.selector) +
		                 " needs a count of at least 1, got " + std::to_string(request.k));
	}
	if (!request.start_sql.empty() && request.start_concept.empty()) {
		throw MarloError("marlo_rpq_walk: a start filter needs a start concept");
	}
	if (!request.start_concept.empty() && !request.start_values.empty()) {
		throw MarloError("marlo_rpq_walk: walks start either from a concept or from literal values, not both");
	}
	if (request.specs.empty()) {
		throw MarloError("marlo_rpq_walk: the path pattern names no relationship (no label specification)");
	}
	for (const auto &spec : request.specs) {
		if (spec.label.empty() || spec.source_concept.empty() || spec.relationship.empty()) {
			BadMarker("a relationship specification needs a label, a source concept and a relationship name");
		}
	}
	CompileLabelPattern(request.pattern, request.Labels());
	return request;
}

std::vector<WalkRow> WalkLabelledGraph(const RpqRequest &request, const std::vector<LabelledEdge> &edges,
                                       const std::vector<std::string> &starts, const WalkLimits &limits,
                                       const Interrupt &interrupt) {
	std::vector<std::string> labels = request.Labels();
	LabelAutomaton automaton = CompileLabelPattern(request.pattern, labels);
	// The labelled edge relation is a set: a pair listed twice under one label, by one relationship or by two
	// that share the label, is one edge, so that it neither doubles the walks over it nor counts as two edges
	// for a trail.
	Graph graph;
	std::set<std::tuple<size_t, int, int>> seen_edges;
	int edge_count = 0;
	for (const LabelledEdge &edge : edges) {
		if (edge.label >= labels.size()) {
			throw MarloError("marlo_rpq_walk: an edge carries label index " + std::to_string(edge.label) +
			                 " but the query has " + std::to_string(labels.size()) + " labels");
		}
		int source = graph.Intern(edge.source);
		int target = graph.Intern(edge.target);
		if (seen_edges.emplace(edge.label, source, target).second) {
			graph.out[static_cast<size_t>(source)].push_back({edge.label, target, edge_count++});
		}
	}
	Selection selection = SelectionOf(request);
	std::vector<WalkRow> rows;
	AnswerSize size;
	auto keeps = [&](int end) {
		return request.end_space.empty() || InSpace(graph.names[static_cast<size_t>(end)], request.end_space);
	};
	std::unordered_map<std::string, bool> started;
	for (const auto &start_name : starts) {
		interrupt.Check();
		if (!started.emplace(start_name, true).second) {
			continue;
		}
		int start = graph.Find(start_name);
		if (start < 0) {
			// Not a node of any edge: only the empty walk, when the pattern accepts it.
			start = graph.Intern(start_name);
		}
		if (!automaton.live[static_cast<size_t>(automaton.start)]) {
			continue;
		}
		EndTable ends(selection, limits, size, keeps);
		if (request.restrictor == Restrictor::WALK) {
			BreadthFirst(graph, automaton, start, selection, limits, ends, interrupt);
		} else {
			Backtrack(graph, automaton, start, request.restrictor, limits, ends, interrupt);
		}
		for (int end : ends.Order()) {
			int64_t group = 0;
			int64_t rank = 0;
			size_t last_length = 0;
			for (const FoundWalk &walk : ends.WalksTo(end)) {
				if (group == 0 || walk.Length() != last_length) {
					group++;
					rank = 0;
					last_length = walk.Length();
				}
				rank++;
				WalkRow row;
				for (int node : walk.nodes) {
					row.nodes.push_back(KeyOf(graph.names[static_cast<size_t>(node)]));
				}
				for (size_t label : walk.labels) {
					row.labels.push_back(labels[label]);
				}
				row.length = static_cast<int64_t>(walk.Length());
				row.source = row.nodes.front();
				row.target = row.nodes.back();
				row.path_id = WalkText(row.nodes, row.labels);
				if (selection.numbered) {
					row.group = group;
					row.rank = rank;
				}
				rows.push_back(std::move(row));
			}
		}
	}
	return rows;
}

} // namespace paths
} // namespace marlo
