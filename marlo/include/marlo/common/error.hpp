// The one exception type the engine throws for a refusal. The extension entry
// point turns it into a DuckDB error of the statement, so its text is what the
// user reads: it names the construct that was refused and how to fix it.
#pragma once

#include <stdexcept>
#include <string>

namespace marlo {

class MarloError : public std::runtime_error {
public:
	explicit MarloError(const std::string &message) : std::runtime_error(message) {
	}
};

} // namespace marlo
