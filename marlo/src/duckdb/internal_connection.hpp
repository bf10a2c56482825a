// The engine's own connection to its database, for SQL the engine runs itself (data checks now;
// rule fixpoints and view maintenance later). It sees committed data only and never re-enters a
// caller's connection. One statement at a time: DuckDB connections are not shared between threads.
#pragma once

#include "duckdb/capi.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace marlo {

// A query answer with every value rendered as text (NULL as nullopt).
struct TextRows {
	std::vector<std::string> columns;
	std::vector<std::vector<std::optional<std::string>>> rows;
};

// Runs one statement on `connection` with its parameters bound as VARCHAR values; throws MarloError on
// failure. For a caller that holds a connection already (InternalConnection::WithConnection).
TextRows QueryConnection(duckdb_connection connection, const std::string &sql,
                         const std::vector<std::string> &parameters = {});

class InternalConnection {
public:
	explicit InternalConnection(duckdb_database database);
	InternalConnection(const InternalConnection &) = delete;
	InternalConnection &operator=(const InternalConnection &) = delete;
	~InternalConnection();

	// Runs one statement with its parameters bound as VARCHAR values; throws MarloError on failure.
	// Every use after Release throws MarloError too.
	TextRows Query(const std::string &sql, const std::vector<std::string> &parameters = {});

	// Stops the statement running on the connection right now, if any; from any thread, without the lock.
	void Interrupt() {
		duckdb_interrupt(connection_);
	}

	// Hands `f` the connection itself, held for the whole callback: for work that needs typed
	// results or the C API's own helpers. `f` must not call Query (the lock is not re-entrant).
	template <class F>
	auto WithConnection(F &&f) {
		Hold hold(*this);
		return std::forward<F>(f)(Live());
	}

	// As WithConnection when the connection is free right now; false, without calling `f`, when a statement
	// (of another thread, or of this one) holds it.
	template <class F>
	bool TryWithConnection(F &&f) {
		if (!TryLock()) {
			return false;
		}
		struct Unlock {
			InternalConnection &owner;
			~Unlock() {
				owner.Unlock();
			}
		} unlock {*this};
		std::forward<F>(f)(Live());
		return true;
	}

	// For a caller inside WithConnection: `sql` prepared on this connection, kept for the next call with the
	// same text (the last kMaxPrepared texts are kept). Null when it does not prepare, its error in `error`.
	// DuckDB binds a kept statement again when a table it reads was made again, so what it returns then
	// may differ from what it was prepared for: a caller that finds so calls Forget and prepares it afresh.
	// Keep only statements without joins on raw key columns: DuckDB plans a join's filters from the tables'
	// statistics when it prepares, so such a kept join misses rows written later beyond the keys seen then. Plain
	// scans are not affected, nor a join on keys cast to text (their casts carry no statistics).
	duckdb_prepared_statement Prepared(const std::string &sql, std::string &error);
	void Forget(const std::string &sql);

	// Closes the connection once the statement it runs, if any, has ended. The connection holds
	// the database open while the database's functions hold the engine, so this is what lets the
	// database close with its last outside connection. It cannot be opened again.
	void Release();

private:
	// Locks the connection for this thread. A statement the engine runs here can call marlo's
	// functions again (a view rule that reads marlo_fivm_view, a rule whose table names are
	// being read); were they to ask for this connection the thread would wait on itself, so
	// that is refused instead.
	class Hold {
	public:
		explicit Hold(InternalConnection &owner);
		~Hold();
		Hold(const Hold &) = delete;
		Hold &operator=(const Hold &) = delete;

	private:
		InternalConnection &owner_;
	};

	// The lock for TryWithConnection: taken (true) only when nobody holds it.
	bool TryLock();
	void Unlock();

	// The open connection, for a caller holding the lock; throws once it was released.
	duckdb_connection Live() const;

	static constexpr size_t kMaxPrepared = 16;
	std::mutex mutex_;
	duckdb_connection connection_ = nullptr;
	// Statements prepared on the connection, least recently used first; guarded by the lock like the connection.
	std::vector<std::pair<std::string, capi::PreparedStatement>> prepared_;
};

} // namespace marlo
