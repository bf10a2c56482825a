// When the engine lets go of its database. The engine keeps a connection of its own to the database,
// and the database keeps the engine through its registered functions: neither is ever freed unless the
// engine's connection is closed first. Whoever opens the database for the engine takes a hold with
// marlo_acquire_engine() and gives it back with marlo_release_engine() before closing its own
// connection; the release that leaves no hold closes the engine's connection, so the database then
// closes (and checkpoints) with its last outside connection. A released engine refuses further work.
#include "duckdb/capi.hpp"
#include "duckdb/engine.hpp"
#include "marlo/common/error.hpp"

#include <mutex>

namespace marlo {
namespace glue {

namespace {

// One hold per row; answers the number of holds after it.
void AcquireEngine(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		Engine &engine = capi::EngineOf(info);
		std::lock_guard<std::mutex> lock(engine.holds_mutex);
		// Refuses a released engine with the connection's own message.
		engine.internal.WithConnection([](duckdb_connection) {});
		idx_t rows = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < rows; row++) {
			capi::SetInt64(output, row, ++engine.holds);
		}
	});
}

// Gives back one hold per row; the call that leaves none releases the engine's connection, waiting for
// a statement it runs to end. Answers whether the engine is released afterwards.
void ReleaseEngine(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		Engine &engine = capi::EngineOf(info);
		std::lock_guard<std::mutex> lock(engine.holds_mutex);
		idx_t rows = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < rows; row++) {
			if (engine.holds > 0) {
				engine.holds--;
			}
			if (engine.holds == 0) {
				// Work started and never waited for to its end would hold the connection until it ended.
				engine.started_works.CancelAll();
				engine.internal.Release();
				engine.beside.Release();
			}
			capi::SetBool(output, row, engine.holds == 0);
		}
	});
}

capi::ScalarSpec Spec(const char *name, capi::ScalarBody body, duckdb_type result) {
	capi::ScalarSpec spec;
	spec.name = name;
	spec.result = result;
	spec.body = body;
	return spec;
}

} // namespace

void RegisterLifetimeFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine) {
	capi::RegisterScalars(connection, {Spec("marlo_acquire_engine", AcquireEngine, DUCKDB_TYPE_BIGINT)}, engine);
	capi::RegisterScalars(connection, {Spec("marlo_release_engine", ReleaseEngine, DUCKDB_TYPE_BOOLEAN)}, engine);
}

} // namespace glue
} // namespace marlo
