#include "marlo/common/sql_text.hpp"

namespace marlo {

namespace {

std::string WrapDoubling(const std::string &text, char quote) {
	std::string out;
	out.reserve(text.size() + 2);
	out.push_back(quote);
	for (char c : text) {
		if (c == quote) {
			out.push_back(quote);
		}
		out.push_back(c);
	}
	out.push_back(quote);
	return out;
}

} // namespace

std::string QuoteIdentifier(const std::string &name) {
	return WrapDoubling(name, '"');
}

std::string QuoteLiteral(const std::string &text) {
	return WrapDoubling(text, '\'');
}

} // namespace marlo
