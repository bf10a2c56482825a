/*
 * Appends a quoted JSON string to the caller's buffer, escaping quotes, backslashes and control
 * characters; other bytes, including those of UTF-8 sequences, pass through unchanged.
 */
#include "marlo/common/json_text.hpp"

#include <cstdio>

namespace marlo {

void AppendJsonString(std::string &out, const std::string &text) {
	out.push_back('"');
	// Read as unsigned so that bytes from 0x80 up never compare below 0x20.
	for (unsigned char c : text) {
		switch (c) {
		case '"':
			out += "\\\"";
			break;
		case '\\':
			out += "\\\\";
			break;
		case '\b':
			out += "\\b";
			break;
		case '\f':
			out += "\\f";
			break;
		case '\n':
			out += "\\n";
			break;
		case '\r':
			out += "\\r";
			break;
		case '\t':
			out += "\\t";
			break;
		default:
			if (c < 0x20) {
				char escaped[8];
				std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
				out += escaped;
			} else {
				out.push_back(static_cast<char>(c));
			}
		}
	}
	out.push_back('"');
}

} // namespace marlo
