// Entry point of the anofox_tabfm stand-in: a loadable extension with the two in-context learning
// table functions the TabICL estimator calls, answered by a small deterministic learner so that
// predictive reasoning works, and can be tested, without the outside extension or a network.
#include "handles.hpp"
#include "marlo/capi/extension.hpp"
#include "tabfm_functions.hpp"

#include <memory>

DUCKDB_EXTENSION_ENTRYPOINT_CUSTOM(duckdb_extension_info info, struct duckdb_extension_access *access) {
	auto register_functions = [](duckdb_database database, duckdb_connection connection) {
		tabfm::RegisterTabfmFunctions(connection, std::make_shared<tabfm::SharedConnection>(database));
	};
	return marlo::capi::LoadExtension(info, access, "anofox_tabfm", register_functions);
}
