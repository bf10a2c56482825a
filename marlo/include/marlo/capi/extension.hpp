// The body of an extension's entry point: a connection to register through, and the one place where
// an exception thrown while the extension loads becomes the load's error.
#pragma once

#include "marlo/capi/handles.hpp"

#include <functional>

namespace marlo {
namespace capi {

using RegisterExtension = std::function<void(duckdb_database database, duckdb_connection connection)>;

// Opens a connection to the database being loaded into, runs `register_extension` with it and closes
// it; answers whether the load succeeded. Call it from DUCKDB_EXTENSION_ENTRYPOINT_CUSTOM, which
// sets up the C API first. `extension` names the extension in its errors.
bool LoadExtension(duckdb_extension_info info, duckdb_extension_access *access, const char *extension,
                   const RegisterExtension &register_extension);

} // namespace capi
} // namespace marlo
