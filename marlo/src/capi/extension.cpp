#include "marlo/capi/extension.hpp"

#include "marlo/capi/guard.hpp"
#include "marlo/capi/registration.hpp"

#include <string>

namespace marlo {
namespace capi {

namespace {

// Disconnects the registration connection however registration ends.
struct RegistrationConnection {
	duckdb_connection handle = nullptr;
	~RegistrationConnection() {
		if (handle) {
			duckdb_disconnect(&handle);
		}
	}
};

} // namespace

bool LoadExtension(duckdb_extension_info info, duckdb_extension_access *access, const char *extension,
                   const RegisterExtension &register_extension) {
	try {
		duckdb_database *database = access->get_database(info);
		RegistrationConnection connection;
		if (!database || duckdb_connect(*database, &connection.handle) == DuckDBError) {
			access->set_error(info,
			                  (std::string(extension) + ": could not open a connection to register the extension").c_str());
			return false;
		}
		register_extension(*database, connection.handle);
		return true;
	} catch (const RegistrationError &) {
		// the function names a registration error carries do not always say whose they are
		access->set_error(info, (std::string(extension) + ": " + HandledErrorText()).c_str());
		return false;
	} catch (...) {
		access->set_error(info, HandledErrorText().c_str());
		return false;
	}
}

} // namespace capi
} // namespace marlo
