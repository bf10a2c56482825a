#include "duckdb/polled_scan.hpp"

#include <chrono>
#include <thread>

namespace marlo {
namespace capi {

namespace {

// How long one call waits for the work before it hands DuckDB a pending row: short enough that an
// interrupt, and Ctrl-C (which the host looks at only every 50 chunks), take effect well within 0.5 s.
constexpr std::chrono::milliseconds kSlice(5);

} // namespace

NamedParameter PollParameter() {
	return NamedParameter {kPollParameter, LogicalType(DUCKDB_TYPE_BOOLEAN)};
}

bool BindPolling(duckdb_bind_info info) {
	duckdb_value value = duckdb_bind_get_named_parameter(info, kPollParameter);
	if (!value) {
		return false;
	}
	Value owned(value);
	if (duckdb_is_null_value(value) || !duckdb_get_bool(value)) {
		return false;
	}
	LogicalType boolean(DUCKDB_TYPE_BOOLEAN);
	duckdb_bind_add_result_column(info, kPendingColumn, boolean.get());
	return true;
}

PolledWork::~PolledWork() {
	if (!work_) {
		return;
	}
	// Destroying the work asks it to stop and waits for it; that wait is not the statement's.
	std::thread([work = std::move(work_)]() mutable { work.reset(); }).detach();
}

bool PolledWork::Ready(duckdb_data_chunk output, bool polling, const std::shared_ptr<Engine> &engine,
                       const std::function<void(const Interrupt &)> &body, const char *marker) {
	try {
		if (done_) {
			return true;
		}
		if (!work_) {
			work_ = std::make_unique<BackgroundWork>(body, [engine]() { engine->internal.Interrupt(); });
		}
		bool ended = work_->WaitFor(kSlice);
		while (!ended && !polling) {
			ended = work_->WaitFor(kSlice);
		}
		if (ended) {
			done_ = true;
			work_.reset();
			return true;
		}
	} catch (...) {
		done_ = true;
		work_.reset();
		throw;
	}
	idx_t columns = duckdb_data_chunk_get_column_count(output);
	if (marker) {
		SetString(duckdb_data_chunk_get_vector(output, 0), 0, marker);
		for (idx_t c = 1; c < columns; c++) {
			SetNull(duckdb_data_chunk_get_vector(output, c), 0);
		}
	} else {
		for (idx_t c = 0; c + 1 < columns; c++) {
			SetNull(duckdb_data_chunk_get_vector(output, c), 0);
		}
		SetBool(duckdb_data_chunk_get_vector(output, columns - 1), 0, true);
	}
	duckdb_data_chunk_set_size(output, 1);
	return false;
}

void MarkReady(duckdb_data_chunk output, idx_t count, bool polling) {
	if (!polling) {
		return;
	}
	duckdb_vector pending = duckdb_data_chunk_get_vector(output, duckdb_data_chunk_get_column_count(output) - 1);
	for (idx_t r = 0; r < count; r++) {
		SetBool(pending, r, false);
	}
}

} // namespace capi
} // namespace marlo
