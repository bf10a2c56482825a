/*
 * Turns the exception being handled into text; called outside a handler, the bare rethrow would
 * terminate the program.
 */
#include "marlo/capi/guard.hpp"

#include <exception>

namespace marlo {
namespace capi {

std::string HandledErrorText() noexcept {
	try {
		throw;
	} catch (const std::exception &e) {
		return e.what();
	} catch (...) {
		return "internal error: an exception of unknown type was thrown";
	}
}

} // namespace capi
} // namespace marlo
