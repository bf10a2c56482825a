/*
 * Runs SQL text on a connection and gives back every value as text. Query holds the connection,
 * QueryConnection prepares, binds and executes the statement, and Collect copies the result out
 * before the guards free it. The lock covers the connection handle and the kept statements; a list
 * local to each thread records which connections it holds, so that a nested request throws or is
 * turned down instead of waiting on itself. Release drops the kept statements, then the
 * connection, and from then on Live throws.
 */
#include "duckdb/internal_connection.hpp"

#include "marlo/common/error.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace marlo {

namespace {

// Frees a result however the query ends.
struct ResultGuard {
	duckdb_result result;
	~ResultGuard() {
		duckdb_destroy_result(&result);
	}
};

struct PreparedGuard {
	duckdb_prepared_statement statement = nullptr;
	~PreparedGuard() {
		duckdb_destroy_prepare(&statement);
	}
};

// Column kinds whose text ChunkText writes from the vector itself, as DuckDB's cast to VARCHAR writes it.
bool ReadFromChunks(duckdb_type type) {
	// ChunkText must have a case for each type listed here except DOUBLE, which is its default: a
	// type added here alone would have its bytes read as a double.
	switch (type) {
	case DUCKDB_TYPE_VARCHAR:
	case DUCKDB_TYPE_BOOLEAN:
	case DUCKDB_TYPE_TINYINT:
	case DUCKDB_TYPE_SMALLINT:
	case DUCKDB_TYPE_INTEGER:
	case DUCKDB_TYPE_BIGINT:
	case DUCKDB_TYPE_UTINYINT:
	case DUCKDB_TYPE_USMALLINT:
	case DUCKDB_TYPE_UINTEGER:
	case DUCKDB_TYPE_UBIGINT:
	case DUCKDB_TYPE_DOUBLE:
		return true;
	default:
		return false;
	}
}

// A DOUBLE as DuckDB's cast writes it: a whole number of fewer than 16 digits as "<digits>.0", any other
// value by DuckDB itself.
std::string DoubleText(double value) {
	// For example 42.0 becomes "42.0" here, while 0.5, 1e15 and infinity go to DuckDB. Negative
	// zero goes there too, since the integer cast would lose its sign. The size limit also keeps
	// that cast within the range of int64_t.
	if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15 &&
	    !(value == 0 && std::signbit(value))) {
		return std::to_string(static_cast<int64_t>(value)) + ".0";
	}
	duckdb_value boxed = duckdb_create_double(value);
	char *text = duckdb_get_varchar(boxed);
	std::string out = text ? std::string(text) : std::string();
	duckdb_free(text);
	duckdb_destroy_value(&boxed);
	return out;
}

template <class T>
std::string IntegerText(duckdb_vector vector, idx_t row) {
	// std::to_string takes the 8-bit types as int, so a TINYINT of 65 gives "65" and not the
	// letter "A".
	return std::to_string(static_cast<T *>(duckdb_vector_get_data(vector))[row]);
}

std::string ChunkText(duckdb_type type, duckdb_vector vector, idx_t row) {
	switch (type) {
	case DUCKDB_TYPE_VARCHAR: {
		// A short string lies inside the cell itself and a longer one behind a pointer; the
		// accessor handles both. Passing the length keeps zero bytes within the text.
		auto &cell = static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector))[row];
		return std::string(duckdb_string_t_data(&cell), duckdb_string_t_length(cell));
	}
	case DUCKDB_TYPE_BOOLEAN:
		return static_cast<bool *>(duckdb_vector_get_data(vector))[row] ? "true" : "false";
	case DUCKDB_TYPE_TINYINT:
		return IntegerText<int8_t>(vector, row);
	case DUCKDB_TYPE_SMALLINT:
		return IntegerText<int16_t>(vector, row);
	case DUCKDB_TYPE_INTEGER:
		return IntegerText<int32_t>(vector, row);
	case DUCKDB_TYPE_BIGINT:
		return IntegerText<int64_t>(vector, row);
	case DUCKDB_TYPE_UTINYINT:
		return IntegerText<uint8_t>(vector, row);
	case DUCKDB_TYPE_USMALLINT:
		return IntegerText<uint16_t>(vector, row);
	case DUCKDB_TYPE_UINTEGER:
		return IntegerText<uint32_t>(vector, row);
	case DUCKDB_TYPE_UBIGINT:
		return IntegerText<uint64_t>(vector, row);
	default:
		return DoubleText(static_cast<double *>(duckdb_vector_get_data(vector))[row]);
	}
}

struct ChunkGuard {
	duckdb_data_chunk chunk;
	~ChunkGuard() {
		duckdb_destroy_data_chunk(&chunk);
	}
};

TextRows Collect(duckdb_result &result) {
	TextRows out;
	idx_t column_count = duckdb_column_count(&result);
	std::vector<duckdb_type> types;
	bool from_chunks = true;
	for (idx_t c = 0; c < column_count; c++) {
		out.columns.emplace_back(duckdb_column_name(&result, c));
		types.push_back(duckdb_column_type(&result, c));
		// One column of another type, say a DATE beside a BIGINT, sends the whole result down the
		// value-by-value path.
		from_chunks = from_chunks && ReadFromChunks(types.back());
	}
	if (from_chunks) {
		// The vectors read as they are: the value-by-value access renders every cell through a cast of its own.
		out.rows.reserve(duckdb_row_count(&result));
		// Each fetched chunk belongs to this loop, and a null chunk ends it. The vectors point
		// into the chunk, so the cells are copied to strings before the guard destroys it.
		while (duckdb_data_chunk chunk = duckdb_fetch_chunk(result)) {
			ChunkGuard owned {chunk};
			idx_t size = duckdb_data_chunk_get_size(chunk);
			std::vector<duckdb_vector> vectors;
			std::vector<uint64_t *> validity;
			for (idx_t c = 0; c < column_count; c++) {
				vectors.push_back(duckdb_data_chunk_get_vector(chunk, c));
				validity.push_back(duckdb_vector_get_validity(vectors.back()));
			}
			for (idx_t r = 0; r < size; r++) {
				std::vector<std::optional<std::string>> row;
				row.reserve(column_count);
				for (idx_t c = 0; c < column_count; c++) {
					// A null validity mask means that the vector holds no NULL, so the mask is
					// tested before the row's bit.
					if (validity[c] && !duckdb_validity_row_is_valid(validity[c], r)) {
						row.emplace_back(std::nullopt);
					} else {
						row.emplace_back(ChunkText(types[c], vectors[c], r));
					}
				}
				out.rows.push_back(std::move(row));
			}
		}
		return out;
	}
	idx_t row_count = duckdb_row_count(&result);
	for (idx_t r = 0; r < row_count; r++) {
		std::vector<std::optional<std::string>> row;
		for (idx_t c = 0; c < column_count; c++) {
			// NULL is settled first: the code below turns a null text into an empty string, which
			// would make NULL and '' look alike.
			if (duckdb_value_is_null(&result, c, r)) {
				row.emplace_back(std::nullopt);
				continue;
			}
			char *text = duckdb_value_varchar(&result, c, r);
			row.emplace_back(text ? std::string(text) : std::string());
			duckdb_free(text);
		}
		out.rows.push_back(std::move(row));
	}
	return out;
}

// The engine connections this thread holds right now.
thread_local std::vector<const InternalConnection *> held_by_thread;

} // namespace

InternalConnection::Hold::Hold(InternalConnection &owner) : owner_(owner) {
	// Looked up before locking, because locking a std::mutex twice on one thread is undefined.
	// Entries are compared by address, so a thread may hold the connections of two engines at
	// once.
	if (std::find(held_by_thread.begin(), held_by_thread.end(), &owner) != held_by_thread.end()) {
		throw MarloError("marlo: a statement the engine runs on its own connection cannot call back into the "
		                 "engine's connection (for instance a view rule that reads marlo_fivm_view)");
	}
	owner_.mutex_.lock();
	held_by_thread.push_back(&owner);
}

InternalConnection::Hold::~Hold() {
	held_by_thread.erase(std::find(held_by_thread.begin(), held_by_thread.end(), &owner_));
	owner_.mutex_.unlock();
}

bool InternalConnection::TryLock() {
	// The list is asked first, as try_lock on a mutex this thread already owns is undefined too.
	if (std::find(held_by_thread.begin(), held_by_thread.end(), this) != held_by_thread.end() || !mutex_.try_lock()) {
		return false;
	}
	held_by_thread.push_back(this);
	return true;
}

// Call only after TryLock gave true, on the same thread: the erase relies on finding the entry.
void InternalConnection::Unlock() {
	held_by_thread.erase(std::find(held_by_thread.begin(), held_by_thread.end(), this));
	mutex_.unlock();
}

InternalConnection::InternalConnection(duckdb_database database) {
	if (duckdb_connect(database, &connection_) == DuckDBError) {
		throw MarloError("marlo: could not open the engine's internal connection to the database");
	}
}

InternalConnection::~InternalConnection() {
	// Cleared by hand because members are destroyed after this body, which would leave the
	// statements alive past the disconnect.
	prepared_.clear();
	if (connection_) {
		duckdb_disconnect(&connection_);
	}
}

duckdb_connection InternalConnection::Live() const {
	if (!connection_) {
		throw MarloError("marlo: the engine of this database was released (marlo_release_engine); close every "
		                 "connection to the database and open it again to use the engine");
	}
	return connection_;
}

void InternalConnection::Release() {
	// Waits for another thread's statement to end, but throws when this thread itself holds the
	// connection, so a callback cannot close it beneath itself.
	Hold hold(*this);
	// A prepared statement holds the database open as the connection does.
	prepared_.clear();
	// A second Release finds null here and does nothing.
	if (connection_) {
		duckdb_disconnect(&connection_);
		connection_ = nullptr;
	}
}

// The list keeps ownership of the returned statement: it stays valid until Forget, Release or
// eviction by later texts, so it must not be destroyed by the caller.
duckdb_prepared_statement InternalConnection::Prepared(const std::string &sql, std::string &error) {
	if (std::find(held_by_thread.begin(), held_by_thread.end(), this) == held_by_thread.end()) {
		throw MarloError("marlo: a statement of the engine's connection was asked for without holding the connection");
	}
	// A hit moves to the back: with A, B, C kept, asking for A leaves B, C, A, and B is the next
	// to go.
	for (auto it = prepared_.begin(); it != prepared_.end(); ++it) {
		if (it->first == sql) {
			// The most recent last, so that the oldest goes first.
			std::rotate(it, it + 1, prepared_.end());
			return prepared_.back().second.get();
		}
	}
	duckdb_prepared_statement made = nullptr;
	bool failed = duckdb_prepare(Live(), sql.c_str(), &made) == DuckDBError;
	// Wrapped before the failure test, since a failed prepare also leaves a statement, which holds
	// the error text and must be freed.
	capi::PreparedStatement statement(made);
	if (failed) {
		const char *text = duckdb_prepare_error(statement.get());
		error = text ? text : "unknown error";
		return nullptr;
	}
	// Reached only by a text that did prepare, so a failing one pushes nothing out. With 16 kept,
	// the 17th drops the front entry.
	if (prepared_.size() >= kMaxPrepared) {
		prepared_.erase(prepared_.begin());
	}
	prepared_.emplace_back(sql, std::move(statement));
	return prepared_.back().second.get();
}

// Destroys the statement, so a pointer that Prepared gave for this text is dead afterwards. The
// lock is neither taken nor checked here; the caller must hold it. An unknown text is ignored.
void InternalConnection::Forget(const std::string &sql) {
	for (auto it = prepared_.begin(); it != prepared_.end(); ++it) {
		if (it->first == sql) {
			prepared_.erase(it);
			return;
		}
	}
}

TextRows InternalConnection::Query(const std::string &sql, const std::vector<std::string> &parameters) {
	// Taken before Live, so Release cannot close the connection between the check and the end of
	// the query.
	Hold hold(*this);
	return QueryConnection(Live(), sql, parameters);
}

TextRows QueryConnection(duckdb_connection connection, const std::string &sql,
                         const std::vector<std::string> &parameters) {
	PreparedGuard prepared;
	if (duckdb_prepare(connection, sql.c_str(), &prepared.statement) == DuckDBError) {
		throw MarloError(std::string("marlo: internal query failed to prepare: ") +
		                 duckdb_prepare_error(prepared.statement));
	}
	for (idx_t i = 0; i < parameters.size(); i++) {
		// DuckDB counts parameters from 1, so parameters[0] is bound as number 1.
		if (duckdb_bind_varchar(prepared.statement, i + 1, parameters[i].c_str()) == DuckDBError) {
			throw MarloError("marlo: internal query could not bind parameter " + std::to_string(i + 1));
		}
	}
	// Zeroed, so that the guard has a valid empty result to destroy whatever happens next.
	ResultGuard guard {};
	if (duckdb_execute_prepared(prepared.statement, &guard.result) == DuckDBError) {
		const char *error = duckdb_result_error(&guard.result);
		// The message lives in the result, so it is copied into the exception before unwinding
		// frees it.
		throw MarloError(std::string("marlo: internal query failed: ") + (error ? error : "unknown error"));
	}
	return Collect(guard.result);
}

} // namespace marlo
