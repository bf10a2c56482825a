// Entry point of the anofox_tabfm stand-in: a loadable extension with the two in-context learning
// table functions the TabICL estimator calls, answered by a small deterministic learner so that
// predictive reasoning works, and can be tested, without the outside extension or a network.
#include "handles.hpp"
#include "tabfm_functions.hpp"

#include <exception>
#include <memory>

namespace {

struct RegistrationConnection {
	duckdb_connection handle = nullptr;
	~RegistrationConnection() {
		if (handle) {
			duckdb_disconnect(&handle);
		}
	}
};

} // namespace

DUCKDB_EXTENSION_ENTRYPOINT_CUSTOM(duckdb_extension_info info, struct duckdb_extension_access *access) {
	try {
		duckdb_database *database = access->get_database(info);
		RegistrationConnection connection;
		if (!database || duckdb_connect(*database, &connection.handle) == DuckDBError) {
			access->set_error(info, "anofox_tabfm: could not open a connection to register the extension");
			return false;
		}
		tabfm::RegisterTabfmFunctions(connection.handle, std::make_shared<tabfm::SharedConnection>(*database));
		return true;
	} catch (const std::exception &e) {
		access->set_error(info, e.what());
		return false;
	}
}
