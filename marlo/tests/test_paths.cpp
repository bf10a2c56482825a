// The regular path query pieces without a database: pattern texts against the
// label sequences they accept, the marker reader's refusals, and the walker's
// selectors and restrictors on a small graph with cycles.
#include "check.hpp"
#include "marlo/ast/reader.hpp"
#include "marlo/common/error.hpp"
#include "marlo/common/interrupt.hpp"
#include "marlo/paths/rpq_pattern.hpp"
#include "marlo/paths/rpq_walk.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// The message is an ordinary function argument, so it is built even when the condition holds; keep
// it cheap and free of side effects.
#define CHECK_MSG(cond, message) ::marlo_test::Record(static_cast<bool>(cond), __FILE__, __LINE__, (message))

using marlo::MarloError;
using namespace marlo::paths;

namespace {

// Each label is an index into the list the pattern was compiled with. The verdict comes from the
// state after the last label, so an empty sequence tests the start state itself, and {0} against
// (`a`) . (`b`) stays alive but ends in a state that does not accept.
bool Accepts(const LabelAutomaton &automaton, const std::vector<size_t> &labels) {
	int state = automaton.start;
	for (size_t label : labels) {
		state = automaton.Next(state, label);
		// A negative state means no transition exists. Leaving here keeps it from being passed to
		// Next again or cast to a huge index into accepting.
		if (state < 0) {
			return false;
		}
	}
	return automaton.accepting[static_cast<size_t>(state)];
}

// Throws, and the message holds `part`.
template <class F>
void ExpectRefusal(const char *what, const std::string &part, F &&body) {
	try {
		body();
		// Reached only when the body returned normally, which counts as a failed check rather than
		// ending the test.
		CHECK_MSG(false, std::string(what) + ": no refusal");
	} catch (const MarloError &error) {
		// Only a fragment is compared, so the rest of a message may be reworded without breaking
		// the test. Exceptions that are not a MarloError pass through to the caller.
		CHECK_MSG(std::string(error.what()).find(part) != std::string::npos,
		          std::string(what) + ": message '" + error.what() + "' lacks '" + part + "'");
	}
}

// In the sequences below 0, 1 and 2 stand for a, b and c, by their position in this list.
void TestPatternLanguage() {
	const std::vector<std::string> labels = {"a", "b", "c"};
	struct Case {
		const char *pattern;
		std::vector<std::vector<size_t>> accepted;
		std::vector<std::vector<size_t>> refused;
	};
	// The refused sequences sit next to the accepted ones to pin down the edges. For {2,5} two and
	// five steps pass while one and six fail, so both bounds are inclusive; for the starred pair
	// {0, 1, 0} fails because a repetition may only end after b.
	const Case cases[] = {
	    {"(`a`) . (`b`)", {{0, 1}}, {{0}, {1, 0}, {}, {0, 1, 1}}},
	    {"(`a`)|(`b`)|(`c`)", {{0}, {1}, {2}}, {{}, {0, 1}}},
	    {"((`a`)|(`b`)) . (`c`)", {{0, 2}, {1, 2}}, {{2}, {0, 1, 2}}},
	    {"((`a`) . (`b`))*", {{}, {0, 1}, {0, 1, 0, 1}}, {{0}, {0, 1, 0}}},
	    {"(`a`)+", {{0}, {0, 0, 0}}, {{}, {1}}},
	    {"(`a`)?", {{}, {0}}, {{0, 0}}},
	    {"(`a`){2,5}", {{0, 0}, {0, 0, 0, 0, 0}}, {{0}, {0, 0, 0, 0, 0, 0}}},
	    {"(`a`){3,}", {{0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}}, {{0, 0}}},
	    {"(`a`){1,1}", {{0}}, {{}, {0, 0}}},
	    {"((`a`) . (`b`))|(`c`)", {{0, 1}, {2}}, {{0}, {0, 1, 2}}},
	    {"(`a`) . ((`b`)+)", {{0, 1}, {0, 1, 1}}, {{0}, {1}}},
	};
	for (const auto &c : cases) {
		LabelAutomaton automaton = CompileLabelPattern(c.pattern, labels);
		for (const auto &sequence : c.accepted) {
			CHECK_MSG(Accepts(automaton, sequence), std::string(c.pattern) + " should accept a sequence");
		}
		for (const auto &sequence : c.refused) {
			CHECK_MSG(!Accepts(automaton, sequence), std::string(c.pattern) + " should refuse a sequence");
		}
	}
	// Each pair is a pattern and a fragment of the message it must give. A pattern of blanks
	// counts as empty, and the huge upper bound has to be refused for the states it would need,
	// although its syntax is valid.
	const std::pair<const char *, const char *> refusals[] = {
	    {"", "empty"},
	    {"   ", "empty"},
	    {"(`a`){5,2}", "lower bound 5 exceeds its upper bound 2"},
	    {"(`z`)", "label 'z'"},
	    {"(`a`", "expected ')'"},
	    {"(`a`) . ", "ends where a label"},
	    {"()", "expected a label"},
	    {"(`a`) (`b`)", "unexpected '('"},
	    {"`a", "never closed"},
	    {"(`a`){2,100000000}", "automaton states"},
	};
	for (const auto &refusal : refusals) {
		ExpectRefusal(refusal.first, refusal.second, [&] { CompileLabelPattern(refusal.first, labels); });
	}
	// The brackets balance around a valid label, so depth is the only reason left to refuse this
	// text. Dropping the depth limit would make this check fail.
	std::string deep(500, '(');
	deep += "`a`" + std::string(500, ')');
	ExpectRefusal("deep nesting", "nested deeper", [&] { CompileLabelPattern(deep, labels); });
}

// Parsing and reading happen in one call, so a refusal test using this helper sees an error from
// either step.
RpqRequest Marker(const std::string &text) {
	auto record = marlo::ParseAst(text);
	return ReadRpqMarker(*record);
}

// Builds a marker that is valid except for what the caller varies. The pattern is percent-encoded:
// the default reads (`knows`)+ once decoded. After the restrictor come an end with neither alias
// nor concept, a start given by the concept Person, and one relationship.
std::string MarkerText(const std::string &selector, const std::string &k, const std::string &restrictor,
                       const std::string &pattern = "%28%60knows%60%29%2B") {
	return "[16,__marlo_rpq__," + pattern + ",[5,," + selector + "][5,," + k + "][5,," + restrictor +
	       "][16,,][16,,Person][5,,][16,knows,Person,[5,,knows]]]";
}

// The two accepted markers cover both ways to give the starts: the first lists the values 1 and 2
// and leaves the start concept empty, the second names a concept instead.
void TestMarkerReader() {
	RpqRequest request = Marker(
	    "[16,__marlo_rpq__,%28%60follows%60%29%20.%20%28%28%60knows%60%29%2B%29,[5,,ANY_SHORTEST][5,,0][5,,WALK]"
	    "[16,p_1,Person][16,,][5,,][5,,1][5,,2][16,follows,Person,[5,,follows]][16,knows,Person,[5,,knows]]]");
	// The reader hands on the decoded pattern, with the spaces that were written as %20 kept.
	CHECK_EQ(request.pattern, std::string("(`follows`) . ((`knows`)+)"));
	CHECK(request.selector == Selector::ANY_SHORTEST);
	CHECK(request.restrictor == Restrictor::WALK);
	CHECK_EQ(request.end_alias, std::string("p_1"));
	CHECK_EQ(request.end_concept, std::string("Person"));
	CHECK(request.start_concept.empty());
	CHECK(request.start_values == (std::vector<std::string>{"1", "2"}));
	CHECK_EQ(request.specs.size(), size_t(2));
	CHECK_EQ(request.specs[1].relationship, std::string("knows"));

	RpqRequest concept_start = Marker(MarkerText("SHORTEST_K", "3", "TRAIL"));
	CHECK_EQ(concept_start.start_concept, std::string("Person"));
	CHECK_EQ(concept_start.k, int64_t(3));
	CHECK(concept_start.restrictor == Restrictor::TRAIL);

	// Names are matched by exact case, so 'walk' is refused. The count's range depends on the
	// selector: 0 is an error for SHORTEST_K, yet the ANY_SHORTEST marker above carries it without
	// complaint. The {3,1} case shows that a bad pattern is refused while the marker is read,
	// before there is a graph to walk.
	const std::pair<std::string, const char *> refusals[] = {
	    {MarkerText("SHORTEST", "3", "WALK"), "unknown path selector 'SHORTEST'"},
	    {MarkerText("ANY", "0", "walk"), "unknown path restrictor 'walk'"},
	    {MarkerText("SHORTEST_K", "0", "WALK"), "SHORTEST_K needs a count of at least 1, got 0"},
	    {MarkerText("ANY_K", "-2", "WALK"), "ANY_K needs a count of at least 1, got -2"},
	    {MarkerText("SHORTEST_K_GROUPS", "x", "WALK"), "whole number"},
	    {MarkerText("ANY", "0", "WALK", ""), "empty"},
	    {MarkerText("ANY", "0", "WALK", "%28%60knows%60%29%7B3%2C1%7D"), "exceeds its upper bound"},
	    {"[16,__marlo_rpq__,%28%60knows%60%29,[5,,ANY][5,,0][5,,WALK][16,,][16,,Person][5,,]]", "no relationship"},
	    {"[16,__marlo_rpq__,%28%60knows%60%29,[5,,ANY][5,,0][5,,WALK]]", "children"},
	    {"[16,other,x,[5,,ANY]]", "__marlo_rpq__"},
	};
	for (const auto &refusal : refusals) {
		// The marker text doubles as the name of the check, so a failure shows which input caused
		// it.
		ExpectRefusal(refusal.first.c_str(), refusal.second, [&] { Marker(refusal.first); });
	}
}

// 1->2, 2->3, 3->1, 1->3, 3->4, 2->4 over knows; 4->1 over follows.
std::vector<LabelledEdge> Edges() {
	// The first field is the label number: 0 is knows and 1 is follows, in the order of the specs
	// that Request fills in. Changing one order without the other would change which edges a
	// pattern can use.
	return {{0, "1", "2"}, {0, "2", "3"}, {0, "3", "1"}, {0, "1", "3"}, {0, "3", "4"}, {0, "2", "4"}, {1, "4", "1"}};
}

// Callers pass a count of 0 for selectors that take none. The default pattern needs at least one
// step, so the start is an end of its own only by way of a cycle.
RpqRequest Request(Selector selector, int64_t k, Restrictor restrictor, const std::string &pattern = "(`knows`)+") {
	RpqRequest request;
	request.pattern = pattern;
	request.selector = selector;
	request.k = k;
	request.restrictor = restrictor;
	// Both relationships are listed even when the pattern names only knows; the follows edge then
	// has to stay out of the walks.
	request.specs = {{"knows", "Person", "knows"}, {"follows", "Person", "follows"}};
	return request;
}

// The walks as "path_id" texts, in output order.
std::vector<std::string> Walks(const RpqRequest &request, const std::vector<std::string> &starts = {"1"}) {
	std::vector<std::string> out;
	for (const auto &row : WalkLabelledGraph(request, Edges(), starts)) {
		out.push_back(row.path_id);
	}
	return out;
}

// Results are compared as whole lists, so the order of the walks is part of what is tested, not
// just which walks are found.
void TestSelectors() {
	using V = std::vector<std::string>;
	struct Case {
		const char *what;
		RpqRequest request;
		V expected;
	};
	// With SHORTEST_K and 2 the rows of one end stay together, shorter first: four ends with two
	// walks each give eight rows, and node 2 gets 1->2 and then 1->3->1->2. For the star, the
	// empty walk "1" is already the shortest to node 1, so 1->3->1 disappears. The only follows
	// edge leaves node 4, which is two steps away, so the last case has one walk of three steps.
	const Case cases[] = {
	    {"shortest walk to each end",
	     Request(Selector::ANY_SHORTEST, 0, Restrictor::WALK),
	     {"1 -knows-> 2", "1 -knows-> 3", "1 -knows-> 2 -knows-> 4", "1 -knows-> 3 -knows-> 1"}},
	    {"reachable ends, one witness each",
	     Request(Selector::REACHABLE, 0, Restrictor::WALK),
	     {"1 -knows-> 2", "1 -knows-> 3", "1 -knows-> 2 -knows-> 4", "1 -knows-> 3 -knows-> 1"}},
	    {"all shortest walks: two to node 4",
	     Request(Selector::ALL_SHORTEST, 0, Restrictor::WALK),
	     {"1 -knows-> 2", "1 -knows-> 3", "1 -knows-> 2 -knows-> 4", "1 -knows-> 3 -knows-> 4",
	      "1 -knows-> 3 -knows-> 1"}},
	    {"two shortest walks per end, around the cycle",
	     Request(Selector::SHORTEST_K, 2, Restrictor::WALK),
	     {"1 -knows-> 2", "1 -knows-> 3 -knows-> 1 -knows-> 2", "1 -knows-> 3", "1 -knows-> 2 -knows-> 3",
	      "1 -knows-> 2 -knows-> 4", "1 -knows-> 3 -knows-> 4", "1 -knows-> 3 -knows-> 1",
	      "1 -knows-> 2 -knows-> 3 -knows-> 1"}},
	    {"acyclic walks never come back to the start",
	     Request(Selector::ANY_SHORTEST, 0, Restrictor::ACYCLIC),
	     {"1 -knows-> 2", "1 -knows-> 3", "1 -knows-> 2 -knows-> 4"}},
	    {"simple walks may close on the start",
	     Request(Selector::ANY_SHORTEST, 0, Restrictor::SIMPLE),
	     {"1 -knows-> 2", "1 -knows-> 3", "1 -knows-> 3 -knows-> 1", "1 -knows-> 2 -knows-> 4"}},
	    {"the empty walk for a star",
	     Request(Selector::ANY_SHORTEST, 0, Restrictor::WALK, "(`knows`)*"),
	     {"1", "1 -knows-> 2", "1 -knows-> 3", "1 -knows-> 2 -knows-> 4"}},
	    {"label sequence with a different relationship",
	     Request(Selector::ANY_SHORTEST, 0, Restrictor::WALK, "((`knows`)+) . (`follows`)"),
	     {"1 -knows-> 2 -knows-> 4 -follows-> 1"}},
	};
	for (const auto &c : cases) {
		V got = Walks(c.request);
		CHECK_MSG(got == c.expected, std::string(c.what) + ": got " + std::to_string(got.size()) + " walks");
		// The check's message holds only the number of walks, so the walks themselves are printed
		// to show what differed.
		if (got != c.expected) {
			for (const auto &walk : got) {
				std::fprintf(stderr, "    %s\n", walk.c_str());
			}
		}
	}
}

void TestRestrictorsEnumerate() {
	// Trails to node 1 of at most the edges there are; k large keeps them all, shortest first.
	RpqRequest trails = Request(Selector::SHORTEST_K, 100, Restrictor::TRAIL);
	std::vector<std::string> to_one;
	for (const auto &row : WalkLabelledGraph(trails, Edges(), {"1"})) {
		if (row.target == "1") {
			to_one.push_back(row.path_id);
		}
	}
	// The only knows edge into node 1 is 3->1, and a trail may take it once, so it must be the
	// last step. That leaves the two ways to reach node 3 from node 1: directly, or through node
	// 2.
	CHECK(to_one == (std::vector<std::string>{"1 -knows-> 3 -knows-> 1", "1 -knows-> 2 -knows-> 3 -knows-> 1"}));
	// A walk may repeat nodes but a trail never repeats an edge: 1->3->1->2->3->1 repeats 3->1.
	for (const auto &row : WalkLabelledGraph(trails, Edges(), {"1"})) {
		// The text searched for contains 3->1 twice. Looking for it as a part of the id also
		// catches longer walks that merely contain this stretch.
		CHECK(row.path_id.find("3 -knows-> 1 -knows-> 2 -knows-> 3 -knows-> 1") == std::string::npos);
	}
}

// Here the count limits the groups of equal length for each end, not the walks, so a count of 2
// can yield three walks to node 4. The rank starts again at 1 within each group.
void TestGroups() {
	RpqRequest groups = Request(Selector::SHORTEST_K_GROUPS, 2, Restrictor::WALK);
	std::vector<std::tuple<std::string, int64_t, int64_t>> to_four;
	for (const auto &row : WalkLabelledGraph(groups, Edges(), {"1"})) {
		CHECK(row.group.has_value() && row.rank.has_value());
		if (row.target == "4") {
			to_four.emplace_back(row.path_id, *row.group, *row.rank);
		}
		// A walk of n steps has n labels but n + 1 nodes, since the start is included.
		CHECK_EQ(row.labels.size(), size_t(row.length));
		CHECK_EQ(row.nodes.size(), size_t(row.length + 1));
	}
	// The two walks of length 2 form group 1, the one of length 3 group 2; length 4 is a third group.
	CHECK_EQ(to_four.size(), size_t(3));
	CHECK(to_four[0] == std::make_tuple(std::string("1 -knows-> 2 -knows-> 4"), int64_t(1), int64_t(1)));
	CHECK(to_four[1] == std::make_tuple(std::string("1 -knows-> 3 -knows-> 4"), int64_t(1), int64_t(2)));
	CHECK(to_four[2] == std::make_tuple(std::string("1 -knows-> 2 -knows-> 3 -knows-> 4"), int64_t(2), int64_t(1)));
	// Group and rank stay unset for ALL_SHORTEST, so a reader of the rows must test them before
	// use.
	for (const auto &row : WalkLabelledGraph(Request(Selector::ALL_SHORTEST, 0, Restrictor::WALK), Edges(), {"1"})) {
		CHECK(!row.group.has_value() && !row.rank.has_value());
	}
}

void TestStartsAndLimits() {
	RpqRequest shortest = Request(Selector::ANY_SHORTEST, 0, Restrictor::WALK);
	// Unknown and repeated starts: the unknown one has no walk, the repeat adds nothing.
	CHECK_EQ(Walks(shortest, {"1", "9", "1"}).size(), size_t(4));
	// An empty list of starts gives no walks; it does not mean every node.
	CHECK(Walks(shortest, {}).empty());
	WalkLimits few;
	// The same request gives four walks without the cap, so a cap of 3 must end in an error and
	// not in a shortened answer.
	few.max_rows = 3;
	ExpectRefusal("row cap", "more than 3 walks", [&] { WalkLabelledGraph(shortest, Edges(), {"1"}, few); });
	WalkLimits small_search;
	// Fifty groups need walks of fifty different lengths, each going round the cycle before its
	// single follows step, so the search has to pass ten partial walks.
	small_search.max_search = 10;
	ExpectRefusal("search cap", "more than 10 partial walks", [&] {
		WalkLabelledGraph(Request(Selector::SHORTEST_K_GROUPS, 50, Restrictor::WALK, "((`knows`)+) . (`follows`)"),
		                  Edges(), {"1"}, small_search);
	});
}

// One pair listed twice under a label (by two relationships that share it, or twice by one) is one edge: one
// walk over it, and a trail may not take it twice.
void TestRepeatedEdgesAreOneEdge() {
	RpqRequest request = Request(Selector::SHORTEST_K, 10, Restrictor::TRAIL, "(`knows`)+");
	// Counted separately, the copies would let a trail go on to 1->2->1->2 over the second 1->2.
	// As one edge each, they leave two trails although the count allows ten.
	std::vector<LabelledEdge> twice = {{0, "1", "2"}, {0, "1", "2"}, {0, "2", "1"}, {0, "2", "1"}};
	std::vector<std::string> got;
	for (const auto &row : WalkLabelledGraph(request, twice, {"1"})) {
		got.push_back(row.path_id);
	}
	CHECK(got == (std::vector<std::string>{"1 -knows-> 2", "1 -knows-> 2 -knows-> 1"}));
	request.restrictor = Restrictor::WALK;
	request.selector = Selector::ALL_SHORTEST;
	// One shortest walk to each of the two nodes. Separate copies would give two walks to node 2
	// and four to node 1, six in all.
	CHECK_EQ(WalkLabelledGraph(request, twice, {"1"}).size(), size_t(2));
}

// Keys that read like a walk, or hold the escape character, still give every walk its own path_id.
void TestPathIdsAreDistinctWhateverTheKeys() {
	RpqRequest request = Request(Selector::ALL_SHORTEST, 0, Restrictor::WALK, "(`knows`)*");
	// The second start key has the same text as the walk from a to b, so its empty walk would
	// share that walk's id if keys were written unchanged. Each of the three starts has its empty
	// walk and one step, which makes the six ids expected below.
	std::vector<LabelledEdge> edges = {{0, "a", "b"}, {0, "a -knows-> b", "c"}, {0, "b\\", "c"}};
	std::vector<std::string> ids;
	for (const auto &row : WalkLabelledGraph(request, edges, {"a", "a -knows-> b", "b\\"})) {
		ids.push_back(row.path_id);
	}
	// std::unique only finds equal neighbours, hence the sort; it works on a copy because the last
	// check needs the output order.
	std::vector<std::string> sorted = ids;
	std::sort(sorted.begin(), sorted.end());
	CHECK_EQ(ids.size(), size_t(6));
	CHECK_MSG(std::unique(sorted.begin(), sorted.end()) == sorted.end(), "two walks share a path_id");
	CHECK(ids[0] == "a" && ids[1] == "a -knows-> b");
}

// A count far beyond the walks a cycle can give in memory fails on the kept walks' size, long before the walks
// would fill the memory; the same holds for the restricted walks kept by backtracking.
void TestKeptWalksAreCapped() {
	std::vector<LabelledEdge> cycle = {{0, "1", "2"}, {0, "2", "3"}, {0, "3", "1"}};
	WalkLimits limits;
	limits.max_search = 100000;
	ExpectRefusal("kept nodes", "the walks kept hold more than 100000 nodes", [&] {
		// The 1 is widened before the shift, because shifting a plain int by 40 is undefined where
		// int has 32 bits.
		WalkLabelledGraph(Request(Selector::SHORTEST_K, int64_t(1) << 40, Restrictor::WALK), cycle, {"1"}, limits);
	});
	ExpectRefusal("kept groups", "the walks kept hold more than 100000 nodes", [&] {
		WalkLabelledGraph(Request(Selector::SHORTEST_K_GROUPS, int64_t(1) << 40, Restrictor::WALK), cycle, {"1"},
		                  limits);
	});
	WalkLimits few;
	few.max_rows = 5;
	ExpectRefusal("kept rows", "more than 5 walks", [&] {
		WalkLabelledGraph(Request(Selector::ANY_K, int64_t(1) << 40, Restrictor::WALK), cycle, {"1"}, few);
	});
	// At the cap exactly, the answer is given.
	few.max_rows = 6;
	// Three ends with two walks each make six rows, which equals the cap and must pass; the cap
	// refuses only what goes beyond it.
	CHECK_EQ(WalkLabelledGraph(Request(Selector::SHORTEST_K, 2, Restrictor::WALK), cycle, {"1"}, few).size(), size_t(6));
	few.max_rows = 3;
	// A trail can use each of the three edges once, so there is one trail to each node, even
	// though the count would allow three.
	CHECK_EQ(WalkLabelledGraph(Request(Selector::SHORTEST_K, 3, Restrictor::TRAIL), cycle, {"1"}, few).size(),
	         size_t(3));
}

// A stop requested before or while the walk runs ends it with InterruptedError, whatever the restrictor.
void TestInterrupt() {
	marlo::Interrupt stop;
	stop.Request();
	// The stop is already requested when each walk begins, and both an unrestricted and a
	// restricted walk have to notice it.
	for (Restrictor restrictor : {Restrictor::WALK, Restrictor::SIMPLE}) {
		bool stopped = false;
		try {
			WalkLabelledGraph(Request(Selector::SHORTEST_K, 5, restrictor), Edges(), {"1"}, WalkLimits(), stop);
		} catch (const marlo::InterruptedError &) {
			stopped = true;
		}
		CHECK_MSG(stopped, "a requested stop ends the walk");
	}
	marlo::Interrupt idle;
	// An interrupt that nobody requested must leave the answer alone. The default limits are
	// spelled out only because the interrupt comes after them in the argument list.
	CHECK(!WalkLabelledGraph(Request(Selector::ANY_SHORTEST, 0, Restrictor::WALK), Edges(), {"1"}, WalkLimits(), idle)
	           .empty());
}

} // namespace

// Summary's return value becomes the exit status of the process.
int main() {
	marlo_test::RunTest("pattern language", TestPatternLanguage);
	marlo_test::RunTest("interrupt", TestInterrupt);
	marlo_test::RunTest("marker reader", TestMarkerReader);
	marlo_test::RunTest("selectors", TestSelectors);
	marlo_test::RunTest("restrictors enumerate", TestRestrictorsEnumerate);
	marlo_test::RunTest("groups", TestGroups);
	marlo_test::RunTest("starts and limits", TestStartsAndLimits);
	marlo_test::RunTest("repeated edges are one edge", TestRepeatedEdgesAreOneEdge);
	marlo_test::RunTest("kept walks are capped", TestKeptWalksAreCapped);
	marlo_test::RunTest("path ids are distinct whatever the keys", TestPathIdsAreDistinctWhateverTheKeys);
	return marlo_test::Summary();
}
