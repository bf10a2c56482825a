// Everything the engine remembers for one DuckDB database instance. The
// extension glue owns one EngineState per database and reaches its parts only
// through the accessors below, which take the right lock for the duration of
// the callback; nothing else in the engine is shared or mutable.
//
// Locks are independent so that a clear of the catalog never waits on, or
// touches, the foreign keys or a connection's counters. A callback must not
// call back into the same EngineState accessor family (the locks are not
// re-entrant).
#pragma once

#include "marlo/catalog/foreign_keys.hpp"
#include "marlo/catalog/semantic_catalog.hpp"
#include "marlo/fivm/view_registry.hpp"
#include "marlo/graph/edge_cache.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace marlo {

// Values that belong to one connection: "the last compile on this connection".
struct ConnectionState {
	bool last_compile_was_contradiction = false;
	int64_t asserted_key_compile_count = 0;
	// Compiles bound on this connection, on either road, whose SQL left a join out on an enforced
	// foreign key: such SQL gives the right rows only while the caller's transaction still has the key.
	int64_t left_out_join_count = 0;
};

class EngineState {
public:
	EngineState() = default;
	EngineState(const EngineState &) = delete;
	EngineState &operator=(const EngineState &) = delete;

	// Results are returned by value: the copy is made while the lock is held, so
	// nothing that points into the guarded object can escape the lock by accident.
	// Exclusive access for registrations and clears.
	template <class F>
	auto WithCatalog(F &&f) {
		std::unique_lock<std::shared_mutex> lock(catalog_mutex_);
		catalog_generation_.fetch_add(1, std::memory_order_acq_rel);
		return std::forward<F>(f)(catalog_);
	}
	// Moves on every write to the catalog or the foreign keys: what was compiled against an
	// earlier generation may be stale.
	uint64_t CatalogGeneration() const {
		return catalog_generation_.load(std::memory_order_acquire);
	}
	// Shared access for compiles and lookups, which may run on many threads at once.
	template <class F>
	auto ReadCatalog(F &&f) const {
		std::shared_lock<std::shared_mutex> lock(catalog_mutex_);
		return std::forward<F>(f)(static_cast<const SemanticCatalog &>(catalog_));
	}

	template <class F>
	auto WithForeignKeys(F &&f) {
		std::lock_guard<std::mutex> lock(foreign_keys_mutex_);
		catalog_generation_.fetch_add(1, std::memory_order_acq_rel);
		return std::forward<F>(f)(foreign_keys_);
	}
	template <class F>
	auto ReadForeignKeys(F &&f) const {
		std::lock_guard<std::mutex> lock(foreign_keys_mutex_);
		return std::forward<F>(f)(static_cast<const ForeignKeyStore &>(foreign_keys_));
	}

	// The connection's entry is created on first use.
	template <class F>
	auto WithConnection(uint64_t connection_id, F &&f) {
		std::lock_guard<std::mutex> lock(connections_mutex_);
		return std::forward<F>(f)(connections_[connection_id]);
	}

	// The edge cache: many DuckDB threads may add edges at once while graph code reads.
	template <class F>
	auto WithEdgeCache(F &&f) {
		std::unique_lock<std::shared_mutex> lock(edge_cache_mutex_);
		return std::forward<F>(f)(edge_cache_);
	}
	template <class F>
	auto ReadEdgeCache(F &&f) const {
		std::shared_lock<std::shared_mutex> lock(edge_cache_mutex_);
		return std::forward<F>(f)(static_cast<const EdgeCache &>(edge_cache_));
	}

	// Incremental views: propagation and registration take it exclusively, the
	// proxy's per-write lookups share it.
	template <class F>
	auto WithViews(F &&f) {
		std::unique_lock<std::shared_mutex> lock(views_mutex_);
		return std::forward<F>(f)(views_);
	}
	template <class F>
	auto ReadViews(F &&f) const {
		std::shared_lock<std::shared_mutex> lock(views_mutex_);
		return std::forward<F>(f)(static_cast<const ViewRegistry &>(views_));
	}

	// Empties the semantic catalog; foreign keys, connection values, the edge
	// cache and the incremental views stay.
	void ClearCatalog();
	// A copy, so the caller holds no lock; a connection never seen reads as defaults.
	ConnectionState Connection(uint64_t connection_id) const;
	// Records one finished compile on a connection.
	void RecordCompile(uint64_t connection_id, bool was_contradiction, bool rested_on_asserted_key,
	                   bool left_out_joins = false);
	// True when recording such a compile could change no connection's values: it proved no
	// contradiction, rested on no key, and no connection holds a contradiction flag.
	bool RecordingChangesNothing(bool was_contradiction, bool rested_on_key) const;

private:
	std::atomic<uint64_t> catalog_generation_ {0};
	mutable std::shared_mutex catalog_mutex_;
	SemanticCatalog catalog_;
	mutable std::mutex foreign_keys_mutex_;
	ForeignKeyStore foreign_keys_;
	mutable std::mutex connections_mutex_;
	std::unordered_map<uint64_t, ConnectionState> connections_;
	// How many connections' last compile was a contradiction; guarded by connections_mutex_.
	size_t flagged_connections_ = 0;
	mutable std::shared_mutex edge_cache_mutex_;
	EdgeCache edge_cache_;
	mutable std::shared_mutex views_mutex_;
	ViewRegistry views_;
};

} // namespace marlo
