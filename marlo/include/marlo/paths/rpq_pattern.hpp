// The label language of regular path queries: a pattern text such as
// "(`follows`) . ((`knows`)+)" read into a deterministic automaton over the
// query's labels. The walker steps this automaton beside the graph, so every
// walk it keeps is one label sequence the pattern accepts, met exactly once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace marlo {
namespace paths {

// A deterministic automaton over label indices 0..label_count-1. State -1 is
// the dead state: no transition leads anywhere from it.
struct LabelAutomaton {
	int start = -1;
	size_t label_count = 0;
	// next[state * label_count + label]: the following state, or -1.
	std::vector<int> next;
	std::vector<bool> accepting;
	// The state can still reach an accepting state: walks in other states are dropped at once.
	std::vector<bool> live;

	size_t StateCount() const {
		return accepting.size();
	}
	int Next(int state, size_t label) const {
		return next[static_cast<size_t>(state) * label_count + label];
	}
};

struct PatternLimits {
	// Nesting of parentheses; a pattern deeper than any the package writes is refused before it can exhaust the stack.
	size_t max_depth = 200;
	// States of the automata built from the pattern; counted repetition copies its operand, so "{2,100000}" would
	// otherwise be unbounded in memory.
	size_t max_states = 20000;
};

// Reads the pattern text and builds its automaton. `labels` names the label index of each label the text may
// use; a label outside it, a syntax error, an empty pattern and a repetition whose lower bound exceeds its upper
// bound are refused with a MarloError naming the offending part.
LabelAutomaton CompileLabelPattern(std::string_view text, const std::vector<std::string> &labels,
                                   const PatternLimits &limits = PatternLimits());

} // namespace paths
} // namespace marlo
