/*
 * Keeps compile results per connection, plus one count of the connections whose latest compile was
 * a contradiction.
 */
#include "marlo/engine_state.hpp"

namespace marlo {

void EngineState::ClearCatalog() {
	WithCatalog([](SemanticCatalog &catalog) { catalog.Clear(); });
}

ConnectionState EngineState::Connection(uint64_t connection_id) const {
	std::lock_guard<std::mutex> lock(connections_mutex_);
	auto found = connections_.find(connection_id);
	// An unknown id yields a default state and adds no entry.
	return found == connections_.end() ? ConnectionState {} : found->second;
}

void EngineState::RecordCompile(uint64_t connection_id, bool was_contradiction, bool rested_on_asserted_key,
                                bool left_out_joins) {
	WithConnection(connection_id, [&](ConnectionState &state) {
		// Only a change of the flag moves the count, so two contradictions in a row on one
		// connection count once.
		if (state.last_compile_was_contradiction != was_contradiction) {
			if (was_contradiction) {
				flagged_connections_++;
			} else {
				flagged_connections_--;
			}
		}
		state.last_compile_was_contradiction = was_contradiction;
		if (rested_on_asserted_key) {
			state.asserted_key_compile_count++;
		}
		if (left_out_joins) {
			state.left_out_join_count++;
		}
	});
}

bool EngineState::RecordingChangesNothing(bool was_contradiction, bool rested_on_key) const {
	if (was_contradiction || rested_on_key) {
		return false;
	}
	std::lock_guard<std::mutex> lock(connections_mutex_);
	// The count covers all connections, so another connection's flag also makes this false.
	return flagged_connections_ == 0;
}

} // namespace marlo
