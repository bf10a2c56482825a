// The scan side of polled calls (marlo/common/polled_call.hpp): the long work of one scan runs on a
// thread of its own (BackgroundWork) and, when the statement asked for polling, every call of the table
// function waits for it a few milliseconds at most before it hands DuckDB a pending row. Without polling
// the function waits for its work in one call.
#pragma once

#include "duckdb/background_table.hpp"
#include "duckdb/capi.hpp"
#include "duckdb/engine.hpp"
#include "marlo/common/interrupt.hpp"
#include "marlo/common/polled_call.hpp"

#include <functional>
#include <memory>
#include <string>

namespace marlo {
namespace capi {

// The named BOOLEAN parameter `poll` of a table function.
NamedParameter PollParameter();

// At bind time, after the function's own columns: true when the statement asked for polling, in which
// case the column __pending has been added last.
bool BindPolling(duckdb_bind_info info);

// The running work of one scan. The work owns what it reads and writes (it must not point into the
// scan's state or bind data): when DuckDB abandons the statement (an interrupt, an error elsewhere),
// the scan goes away at once, and the work, asked to stop, is joined by a thread of its own, so a
// computation that looks at its interrupt only now and then (a solve) never holds the statement up.
class PolledWork {
public:
	PolledWork() = default;
	PolledWork(const PolledWork &) = delete;
	PolledWork &operator=(const PolledWork &) = delete;
	~PolledWork();

	// True once the work has ended well: the scan may hand DuckDB its rows. Starts the work on the first
	// call, with `engine`'s own connection interrupted when it is asked to stop. With polling, waits one
	// slice at most and otherwise fills `output` with one pending row; without, waits for the work to end.
	// Throws the work's error when it failed. The pending row is NULL but for its last
	// column, __pending, true; with a `marker` it is NULL but for its first column, which holds the marker
	// (for a function whose callers know a value of that column no real row has, and which has no
	// __pending column).
	bool Ready(duckdb_data_chunk output, bool polling, const std::shared_ptr<Engine> &engine,
	           const std::function<void(const Interrupt &)> &body, const char *marker = nullptr);

private:
	std::unique_ptr<BackgroundWork> work_;
	bool done_ = false;
};

// Marks rows [0, count) of a chunk as real rows (__pending false) when polling.
void MarkReady(duckdb_data_chunk output, idx_t count, bool polling);

} // namespace capi
} // namespace marlo
