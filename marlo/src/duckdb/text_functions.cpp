// Text functions that queries may name but DuckDB does not have: marlo_soundex (the four-character
// phonetic code that the standard library's soundex compiles to).
#include "duckdb/capi.hpp"
#include "duckdb/engine.hpp"

#include <cctype>
#include <string>
#include <string_view>

namespace marlo {
namespace glue {

namespace {

char SoundexDigit(char upper) {
	switch (upper) {
	case 'B': case 'F': case 'P': case 'V':
		return '1';
	case 'C': case 'G': case 'J': case 'K': case 'Q': case 'S': case 'X': case 'Z':
		return '2';
	case 'D': case 'T':
		return '3';
	case 'L':
		return '4';
	case 'M': case 'N':
		return '5';
	case 'R':
		return '6';
	default:
		return '0';
	}
}

// The first letter, then the digits of the following consonants: letters of one code that stand
// together (or apart only by H or W) count once, a vowel between them counts them twice; characters
// that are not ASCII letters are passed over. Padded with zeros to four; empty when there is no letter.
std::string Soundex(std::string_view text) {
	std::string code;
	char last = 0;
	for (char c : text) {
		if (!std::isalpha(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) > 127) {
			continue;
		}
		char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
		char digit = SoundexDigit(upper);
		if (code.empty()) {
			code.push_back(upper);
			last = digit;
			continue;
		}
		if (upper == 'H' || upper == 'W') {
			continue;
		}
		if (digit == '0') {
			last = 0;
			continue;
		}
		if (digit != last) {
			code.push_back(digit);
			if (code.size() == 4) {
				break;
			}
		}
		last = digit;
	}
	if (!code.empty()) {
		code.resize(4, '0');
	}
	return code;
}

void SoundexBody(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		capi::StringColumn text(duckdb_data_chunk_get_vector(input, 0));
		idx_t rows = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < rows; row++) {
			if (text.IsNull(row)) {
				capi::SetNull(output, row);
			} else {
				capi::SetString(output, row, Soundex(text.View(row)));
			}
		}
	});
}

} // namespace

void RegisterTextFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine) {
	capi::ScalarSpec soundex;
	soundex.name = "marlo_soundex";
	soundex.arguments = {DUCKDB_TYPE_VARCHAR};
	soundex.result = DUCKDB_TYPE_VARCHAR;
	soundex.body = SoundexBody;
	soundex.is_volatile = false;
	soundex.pass_nulls = false;
	capi::RegisterScalars(connection, {soundex}, engine);
}

} // namespace glue
} // namespace marlo
