// Owning wrappers of the DuckDB C API handles the project's loadable extensions hold (the marlo
// engine and the tabular-model stand-in), so that every early return and every error frees them.
// Every extension source reaches the C API through this header instead of the C header itself.
#pragma once

#include "duckdb_extension.h"

#include <memory>
#include <string>

DUCKDB_EXTENSION_EXTERN

namespace marlo {
namespace capi {

// The deleter DuckDB calls on extra info, bind data and init data handed to it as a `T *`.
template <class T>
void DeleteAs(void *data) {
	std::unique_ptr<T> owned(static_cast<T *>(data));
}

// The C API's destroy functions are reached through the extension's function table, not by name,
// so each is wrapped in a function of our own to serve as a template argument.
inline void DestroyLogicalType(duckdb_logical_type *handle) {
	duckdb_destroy_logical_type(handle);
}
inline void DestroyValue(duckdb_value *handle) {
	duckdb_destroy_value(handle);
}
inline void DestroyDataChunk(duckdb_data_chunk *handle) {
	duckdb_destroy_data_chunk(handle);
}
inline void DestroyPrepared(duckdb_prepared_statement *handle) {
	duckdb_destroy_prepare(handle);
}

// Owns a C API handle (a pointer) and destroys it with `Destroy` unless it was released.
template <class Handle, void (*Destroy)(Handle *)>
class OwnedHandle {
public:
	explicit OwnedHandle(Handle adopted) : handle_(adopted) {
	}
	OwnedHandle(const OwnedHandle &) = delete;
	OwnedHandle &operator=(const OwnedHandle &) = delete;
	OwnedHandle(OwnedHandle &&other) noexcept : handle_(other.release()) {
	}
	OwnedHandle &operator=(OwnedHandle &&other) noexcept {
		if (this != &other) {
			Reset();
			handle_ = other.release();
		}
		return *this;
	}
	~OwnedHandle() {
		Reset();
	}
	Handle get() const {
		return handle_;
	}
	Handle release() {
		Handle handle = handle_;
		handle_ = nullptr;
		return handle;
	}

protected:
	void Reset() {
		if (handle_) {
			Destroy(&handle_);
			handle_ = nullptr;
		}
	}

	Handle handle_;
};

class LogicalType : public OwnedHandle<duckdb_logical_type, DestroyLogicalType> {
public:
	explicit LogicalType(duckdb_type type) : OwnedHandle(duckdb_create_logical_type(type)) {
	}
	explicit LogicalType(duckdb_logical_type adopted) : OwnedHandle(adopted) {
	}
	static LogicalType ListOf(duckdb_type child);
	static LogicalType MapOf(duckdb_type key, duckdb_type value);
};

class Value : public OwnedHandle<duckdb_value, DestroyValue> {
public:
	explicit Value(duckdb_value adopted) : OwnedHandle(adopted) {
	}
	// Absent (an unset named parameter) or SQL NULL.
	bool IsNull() const {
		return !handle_ || duckdb_is_null_value(handle_);
	}
	// The value cast to VARCHAR; empty for an absent value.
	std::string Text() const;
};

using DataChunk = OwnedHandle<duckdb_data_chunk, DestroyDataChunk>;
using PreparedStatement = OwnedHandle<duckdb_prepared_statement, DestroyPrepared>;

// A materialised query answer.
class Result {
public:
	Result() = default;
	Result(const Result &) = delete;
	Result &operator=(const Result &) = delete;
	~Result() {
		duckdb_destroy_result(&result_);
	}
	duckdb_result *get() {
		return &result_;
	}

private:
	duckdb_result result_ {};
};

} // namespace capi
} // namespace marlo
