// Pieces of SQL text built by the engine. Names and values that come from a
// caller are never pasted raw: they always pass through these quoting rules.
#pragma once

#include <cstddef>
#include <string>

namespace marlo {

// "name" with every embedded double quote doubled; safe for any name.
std::string QuoteIdentifier(const std::string &name);

// The name inside a quoted identifier that QuoteIdentifier wrote.
std::string UnquoteIdentifierText(const std::string &quoted);

// 'text' with every embedded single quote doubled (standard SQL string literal).
std::string QuoteLiteral(const std::string &text);

// `text` with every column reference "alias"."column" (two quoted identifiers joined by a dot, not
// itself the tail of a longer dotted name) replaced by `replacement`. String literals and the insides
// of other quoted identifiers are left alone. `replaced` counts the references found.
std::string ReplaceColumnReference(const std::string &text, const std::string &alias, const std::string &column,
                                   const std::string &replacement, size_t &replaced);

// Whether `text` reads any column "alias"."..." of the row source, outside string literals.
bool ReadsAlias(const std::string &text, const std::string &alias);

} // namespace marlo
