// Pieces of SQL text built by the engine. Names and values that come from a
// caller are never pasted raw: they always pass through these quoting rules.
#pragma once

#include <string>

namespace marlo {

// "name" with every embedded double quote doubled; safe for any name.
std::string QuoteIdentifier(const std::string &name);

// 'text' with every embedded single quote doubled (standard SQL string literal).
std::string QuoteLiteral(const std::string &text);

} // namespace marlo
