// Pattern text -> syntax tree -> automaton with empty moves -> deterministic
// automaton. Determinising is what lets the walker count walks: with one state
// per label sequence, two runs of the automaton never stand for the same walk.
#include "marlo/paths/rpq_pattern.hpp"

#include "marlo/common/error.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <memory>
#include <utility>

namespace marlo {
namespace paths {

namespace {

// Compiles the text of a path pattern into the table-driven automaton that the walker steps
// through. PatternParser turns the text into a tree of PatternNode, with labels already resolved
// to indexes in the caller's label list. NondeterministicBuilder turns that tree into numbered
// states, and CompileLabelPattern merges sets of those states into the final table and marks the
// states that can still reach acceptance. Label indexes keep the same meaning throughout, so the
// table must be read with the label list it was compiled from. Input that cannot be compiled ends
// in a MarloError.
constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

// The kind decides which fields count: label for LABEL, min and max for REPEAT. A REPEAT has
// exactly one child; a SEQUENCE or ALTERNATION has at least two, because the parser returns a lone
// operand unwrapped.
struct PatternNode {
	enum class Kind { LABEL, SEQUENCE, ALTERNATION, REPEAT };
	Kind kind = Kind::LABEL;
	size_t label = 0;
	size_t min = 0;
	size_t max = 0;
	std::vector<std::unique_ptr<PatternNode>> children;
};
using NodePtr = std::unique_ptr<PatternNode>;

// Recursive descent, one method per binding strength: postfix operators bind tightest, then '.',
// then '|'. So `a`|`b`.`c`* reads as a, or b followed by any number of c. The parser keeps a view
// and references, so it must not outlive its arguments, and pos_ is never reset, so one object
// parses once.
class PatternParser {
public:
	PatternParser(std::string_view text, const std::vector<std::string> &labels, const PatternLimits &limits)
	    : text_(text), labels_(labels), limits_(limits) {
	}

	NodePtr Parse() {
		SkipBlanks();
		if (pos_ == text_.size()) {
			throw MarloError("marlo_rpq_walk: the path pattern is empty; give at least one relationship label");
		}
		NodePtr node = ParseAlternation(0);
		SkipBlanks();
		// ParseAlternation stops at the first character it cannot use, so a stray ')' after a
		// complete pattern is caught here.
		if (pos_ != text_.size()) {
			Fail("unexpected '" + std::string(1, text_[pos_]) + "'");
		}
		return node;
	}

private:
	[[noreturn]] void Fail(const std::string &what) const {
		throw MarloError("marlo_rpq_walk: cannot read the path pattern '" + std::string(text_) + "': " + what +
		                 " at position " + std::to_string(pos_));
	}

	void SkipBlanks() {
		while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
			pos_++;
		}
	}

	// Blanks are skipped even when c does not match, which is why they may stand between any two
	// tokens.
	bool Take(char c) {
		SkipBlanks();
		if (pos_ < text_.size() && text_[pos_] == c) {
			pos_++;
			return true;
		}
		return false;
	}

	NodePtr Group(PatternNode::Kind kind, NodePtr first) {
		auto group = std::make_unique<PatternNode>();
		group->kind = kind;
		group->children.push_back(std::move(first));
		return group;
	}

	NodePtr ParseAlternation(size_t depth) {
		// Depth grows only with parentheses, from 0 at the top level; this bounds the recursion
		// they cause.
		if (depth > limits_.max_depth) {
			Fail("parentheses nested deeper than " + std::to_string(limits_.max_depth));
		}
		NodePtr first = ParseSequence(depth);
		if (!Take('|')) {
			return first;
		}
		NodePtr alternation = Group(PatternNode::Kind::ALTERNATION, std::move(first));
		do {
			alternation->children.push_back(ParseSequence(depth));
		} while (Take('|'));
		return alternation;
	}

	NodePtr ParseSequence(size_t depth) {
		NodePtr first = ParsePostfix(depth);
		if (!Take('.')) {
			return first;
		}
		NodePtr sequence = Group(PatternNode::Kind::SEQUENCE, std::move(first));
		do {
			sequence->children.push_back(ParsePostfix(depth));
		} while (Take('.'));
		return sequence;
	}

	size_t ParseCount() {
		SkipBlanks();
		size_t start = pos_;
		size_t value = 0;
		while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
			// Past the state limit any count is refused anyway; saturate instead of overflowing.
			value = std::min<size_t>(value * 10 + static_cast<size_t>(text_[pos_] - '0'), size_t(1) << 40);
			pos_++;
		}
		// No digits is an error rather than zero, so {,3} is refused.
		if (pos_ == start) {
			Fail("expected a repetition count");
		}
		return value;
	}

	NodePtr Repeat(NodePtr operand, size_t min, size_t max) {
		// An open upper bound is the largest size_t, so it passes this test for every min.
		if (min > max) {
			Fail("the repetition's lower bound " + std::to_string(min) + " exceeds its upper bound " +
			     std::to_string(max));
		}
		NodePtr repeat = Group(PatternNode::Kind::REPEAT, std::move(operand));
		repeat->min = min;
		repeat->max = max;
		return repeat;
	}

	NodePtr ParsePostfix(size_t depth) {
		NodePtr node = ParseAtom(depth);
		// Postfix operators stack, each wrapping the node built so far: `a`{2}? makes the pair of
		// hops optional.
		while (true) {
			if (Take('?')) {
				node = Repeat(std::move(node), 0, 1);
			} else if (Take('*')) {
				node = Repeat(std::move(node), 0, kUnbounded);
			} else if (Take('+')) {
				node = Repeat(std::move(node), 1, kUnbounded);
			} else if (Take('{')) {
				size_t min = ParseCount();
				size_t max = min;
				if (Take(',')) {
					SkipBlanks();
					// The '}' is only peeked at, because the Take below must still consume it. {3}
					// gives 3 to 3, {2,5} gives 2 to 5, and {2,} gives 2 to unbounded.
					max = pos_ < text_.size() && text_[pos_] == '}' ? kUnbounded : ParseCount();
				}
				if (!Take('}')) {
					Fail("expected '}'");
				}
				node = Repeat(std::move(node), min, max);
			} else {
				return node;
			}
		}
	}

	NodePtr ParseAtom(size_t depth) {
		if (Take('(')) {
			NodePtr inner = ParseAlternation(depth + 1);
			if (!Take(')')) {
				Fail("expected ')'");
			}
			return inner;
		}
		if (Take('`')) {
			// Everything up to the next backtick is the name, blanks included; there is no escape
			// for a backtick inside a label.
			size_t end = text_.find('`', pos_);
			if (end == std::string_view::npos) {
				Fail("a label opened with '`' is never closed");
			}
			std::string name(text_.substr(pos_, end - pos_));
			pos_ = end + 1;
			auto found = std::find(labels_.begin(), labels_.end(), name);
			if (found == labels_.end()) {
				throw MarloError("marlo_rpq_walk: the path pattern uses the label '" + name +
				                 "', which no relationship specification of the query defines");
			}
			auto node = std::make_unique<PatternNode>();
			node->label = static_cast<size_t>(found - labels_.begin());
			return node;
		}
		SkipBlanks();
		Fail(pos_ < text_.size() ? "expected a label in backticks or '(' before '" + std::string(1, text_[pos_]) + "'"
		                         : "the pattern ends where a label or '(' was expected");
	}

	std::string_view text_;
	const std::vector<std::string> &labels_;
	const PatternLimits &limits_;
	size_t pos_ = 0;
};

// Thompson's construction: one fragment per node, joined by empty moves.
class NondeterministicBuilder {
public:
	explicit NondeterministicBuilder(const PatternLimits &limits) : limits_(limits) {
	}

	struct Fragment {
		int in;
		int out;
	};

	std::vector<std::vector<std::pair<size_t, int>>> arcs;
	std::vector<std::vector<int>> empty;

	// Both vectors grow together, so one number indexes either. Every fragment adds at least two
	// states, so this limit also ends the copying loops in Build when a repetition count is huge.
	int NewState() {
		if (arcs.size() >= limits_.max_states) {
			throw MarloError("marlo_rpq_walk: the path pattern needs more than " + std::to_string(limits_.max_states) +
			                 " automaton states; lower its repetition counts");
		}
		arcs.emplace_back();
		empty.emplace_back();
		return static_cast<int>(arcs.size() - 1);
	}

	void Empty(int from, int to) {
		empty[static_cast<size_t>(from)].push_back(to);
	}

	Fragment Build(const PatternNode &node) {
		switch (node.kind) {
		case PatternNode::Kind::LABEL: {
			Fragment f{NewState(), NewState()};
			arcs[static_cast<size_t>(f.in)].emplace_back(node.label, f.out);
			return f;
		}
		case PatternNode::Kind::SEQUENCE: {
			// A sequence adds no states of its own; it runs from the first child's entry to the
			// last child's exit.
			Fragment whole = Build(*node.children[0]);
			for (size_t i = 1; i < node.children.size(); i++) {
				Fragment next = Build(*node.children[i]);
				Empty(whole.out, next.in);
				whole.out = next.out;
			}
			return whole;
		}
		case PatternNode::Kind::ALTERNATION: {
			Fragment whole{NewState(), NewState()};
			for (const auto &child : node.children) {
				Fragment branch = Build(*child);
				Empty(whole.in, branch.in);
				Empty(branch.out, whole.out);
			}
			return whole;
		}
		// Counts are unrolled into fresh copies of the operand. `a`{1,3} becomes one required copy
		// and two optional ones, with an empty move to out after each.
		case PatternNode::Kind::REPEAT: {
			const PatternNode &operand = *node.children[0];
			int in = NewState();
			int current = in;
			for (size_t i = 0; i < node.min; i++) {
				Fragment copy = Build(operand);
				Empty(current, copy.in);
				current = copy.out;
			}
			int out = NewState();
			if (node.max == kUnbounded) {
				// The extra copy loops on itself, so `a`+ is one required copy followed by zero or
				// more rounds of this one.
				Fragment loop = Build(operand);
				Empty(current, loop.in);
				Empty(loop.out, loop.in);
				Empty(loop.out, out);
			} else {
				for (size_t i = node.min; i < node.max; i++) {
					Fragment copy = Build(operand);
					Empty(current, out);
					Empty(current, copy.in);
					current = copy.out;
				}
			}
			// Ends a bounded repeat after its last copy, and lets an unbounded one skip its loop.
			// With min 0 and no copies, current is still in, so the empty walk is accepted.
			Empty(current, out);
			return {in, out};
		}
		}
		throw MarloError("marlo_rpq_walk: unknown pattern node");
	}

	// The states reachable from `states` by empty moves, `states` included, sorted.
	std::vector<int> Closure(std::vector<int> states) const {
		// Repeated input states would stay repeated and yield a different key for the same set.
		// The caller passes distinct ones, since each label arc has its own target.
		std::vector<bool> seen(arcs.size(), false);
		std::vector<int> pending = states;
		for (int s : states) {
			seen[static_cast<size_t>(s)] = true;
		}
		while (!pending.empty()) {
			int s = pending.back();
			pending.pop_back();
			for (int t : empty[static_cast<size_t>(s)]) {
				if (!seen[static_cast<size_t>(t)]) {
					seen[static_cast<size_t>(t)] = true;
					states.push_back(t);
					pending.push_back(t);
				}
			}
		}
		// The sorted order makes equal sets compare equal as map keys and permits the binary
		// search for the accepting state.
		std::sort(states.begin(), states.end());
		return states;
	}

private:
	const PatternLimits &limits_;
};

} // namespace

// Subset construction: each result state is a set of builder states. `a`.`b` over labels a, b
// gives the sets {0}, {1,2}, {3} and the rows (1,-1), (-1,2), (-1,-1).
LabelAutomaton CompileLabelPattern(std::string_view text, const std::vector<std::string> &labels,
                                   const PatternLimits &limits) {
	NodePtr tree = PatternParser(text, labels, limits).Parse();
	NondeterministicBuilder nfa(limits);
	NondeterministicBuilder::Fragment whole = nfa.Build(*tree);

	LabelAutomaton dfa;
	dfa.label_count = labels.size();
	std::map<std::vector<int>, int> ids;
	std::vector<std::vector<int>> sets;
	// Returns the set's number, adding it if new. That number indexes sets, accepting and the rows
	// of next, so all three must grow together.
	auto intern = [&](std::vector<int> set) -> int {
		auto found = ids.find(set);
		if (found != ids.end()) {
			return found->second;
		}
		// Checked separately from the builder's limit, since determinising can produce more sets
		// than there were states.
		if (sets.size() >= limits.max_states) {
			throw MarloError("marlo_rpq_walk: the path pattern needs more than " + std::to_string(limits.max_states) +
			                 " automaton states; simplify it");
		}
		int id = static_cast<int>(sets.size());
		dfa.accepting.push_back(std::binary_search(set.begin(), set.end(), whole.out));
		ids.emplace(set, id);
		sets.push_back(std::move(set));
		dfa.next.resize(sets.size() * dfa.label_count, -1);
		return id;
	};
	dfa.start = intern(nfa.Closure({whole.in}));
	// Doubles as the work list: intern appends to sets, so the size must be read afresh each
	// round.
	for (size_t state = 0; state < sets.size(); state++) {
		for (size_t label = 0; label < dfa.label_count; label++) {
			std::vector<int> moved;
			for (int s : sets[state]) {
				for (const auto &arc : nfa.arcs[static_cast<size_t>(s)]) {
					if (arc.first == label) {
						moved.push_back(arc.second);
					}
				}
			}
			if (moved.empty()) {
				// The entry keeps its -1, meaning no walk continues with this label.
				continue;
			}
			int target = intern(nfa.Closure(std::move(moved)));
			dfa.next[state * dfa.label_count + label] = target;
		}
	}
	// Backwards from the accepting states.
	dfa.live = dfa.accepting;
	bool changed = true;
	// Repeats because a state may lead to a later-numbered one. For `a`.`b`, the first pass marks
	// state 1, the second state 0, and the third changes nothing.
	while (changed) {
		changed = false;
		for (size_t state = 0; state < sets.size(); state++) {
			if (dfa.live[state]) {
				continue;
			}
			for (size_t label = 0; label < dfa.label_count; label++) {
				int target = dfa.next[state * dfa.label_count + label];
				if (target >= 0 && dfa.live[static_cast<size_t>(target)]) {
					dfa.live[state] = true;
					changed = true;
					break;
				}
			}
		}
	}
	return dfa;
}

} // namespace paths
} // namespace marlo
