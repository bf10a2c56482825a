// Reads AST text into a record tree.
//
// The text arrives from the package on every road (compile, data frame,
// Datalog, solver), and on the data-frame road anyone who can name a table can
// send it, so the reader takes any bytes: it never recurses, bounds nesting and
// length, runs in linear time, and refuses malformed text with a MarloError
// naming the byte offset and what it expected there.
#pragma once

#include "marlo/ast/record.hpp"

#include <cstddef>
#include <string_view>

namespace marlo {

struct AstReaderLimits {
	// Deeper than any query the package writes (it regroups long chains and
	// refuses expressions nested beyond a few hundred levels; DuckDB's own
	// parser stops at 1000). A bound so that the stages after the reader may
	// recurse over the tree: binding and emitting take about a kilobyte of
	// stack per level, and some 7000 levels overflowed an 8 MB stack.
	size_t max_depth = 1000;
	// A record costs a few hundred bytes in memory against five in the text at
	// the least, so the text bound is what bounds the tree's memory.
	size_t max_text_bytes = size_t(32) << 20;
};

// The one record of `text`. Throws MarloError ("AST parse error at offset N:
// ...") when the text is not exactly one well-formed record.
RecordPtr ParseAst(std::string_view text, const AstReaderLimits &limits = AstReaderLimits());

} // namespace marlo
