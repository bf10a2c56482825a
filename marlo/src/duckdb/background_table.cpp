/*
 * Runs long engine work on a thread of its own and lets SQL statements wait for it, poll it or
 * stop it. Each piece of work reports its end through a mutex, a flag and a condition variable,
 * and destroying it stops and joins the thread. A statement either holds the work in its own scan
 * state and emits rows until it ends, or leaves it with the engine under a ticket that later
 * statements wait for or cancel. Bind callbacks gather arguments and do the ticket waits and
 * cancellations, and scan callbacks produce the rows.
 */
#include "duckdb/background_table.hpp"

#include "duckdb/engine.hpp"
#include "marlo/common/error.hpp"

namespace marlo {

namespace {

// How long one call of the table function waits for the work before it hands DuckDB a row: well
// under the 100 ms within which an interrupt must take effect.
constexpr std::chrono::milliseconds kSlice(20);
// How often a stopping work is reminded while it has not ended.
constexpr std::chrono::milliseconds kCancelEvery(10);

} // namespace

// The thread is started in the constructor's body, when every member it touches already exists. An
// exception must not leave the thread function, which would terminate the process, so it is kept
// for a waiter to rethrow.
BackgroundWork::BackgroundWork(std::function<void(const Interrupt &)> body, std::function<void()> cancel)
    : cancel_(std::move(cancel)) {
	thread_ = std::thread([this, body = std::move(body)]() {
		std::exception_ptr error;
		try {
			body(interrupt_);
		} catch (...) {
			error = std::current_exception();
		}
		// Error and flag are set under one lock, so whoever sees `done_` true also sees the final
		// `error_`.
		std::lock_guard<std::mutex> lock(mutex_);
		error_ = error;
		done_ = true;
		ended_.notify_all();
	});
}

// Blocks until the body returns, however long it takes to notice the request. Work that has
// already ended skips the loop, so `cancel_` is not called for it.
BackgroundWork::~BackgroundWork() {
	interrupt_.Request();
	{
		std::unique_lock<std::mutex> lock(mutex_);
		while (!done_) {
			// `cancel_` runs without the lock: the work's thread needs the mutex to set `done_`,
			// and a slow cancel would hold it up.
			lock.unlock();
			if (cancel_) {
				// An exception leaving a destructor would terminate the process. A failed attempt
				// is simply followed by the next one.
				try {
					cancel_();
				} catch (...) {
				}
			}
			lock.lock();
			// Returns as soon as the work ends, otherwise after 10 ms for another round. Repeating
			// matters because one call may come at a moment when there is nothing to stop.
			ended_.wait_for(lock, kCancelEvery, [this] { return done_; });
		}
	}
	// `done_` only says the body is over; the thread may still be leaving its function. Destroying
	// a joinable std::thread would terminate the process.
	thread_.join();
}

// A slice of zero only looks. `error_` is not cleared, so a further call after a failure throws
// again.
bool BackgroundWork::WaitFor(std::chrono::milliseconds slice) {
	std::unique_lock<std::mutex> lock(mutex_);
	if (!ended_.wait_for(lock, slice, [this] { return done_; })) {
		return false;
	}
	if (error_) {
		std::rethrow_exception(error_);
	}
	return true;
}

bool BackgroundWork::Ended(std::chrono::milliseconds slice) {
	std::unique_lock<std::mutex> lock(mutex_);
	return ended_.wait_for(lock, slice, [this] { return done_; });
}

int64_t StartedWorks::Start(std::function<void(const Interrupt &)> body, std::function<void()> cancel,
                            uint64_t owner) {
	auto work = std::make_shared<BackgroundWork>(std::move(body), std::move(cancel));
	std::lock_guard<std::mutex> lock(mutex_);
	// Tickets count up from 1 and are not reused after a work is forgotten, so an old ticket
	// cannot reach a newer work.
	works_[++last_ticket_] = {std::move(work), owner};
	return last_ticket_;
}

// Answers a shared holder, so the work stays alive for the caller even if another statement
// cancels the ticket once the lock is released.
std::shared_ptr<BackgroundWork> StartedWorks::Find(int64_t ticket) {
	std::lock_guard<std::mutex> lock(mutex_);
	auto found = works_.find(ticket);
	if (found == works_.end()) {
		throw MarloError("marlo_wait_work: no started work has the ticket " + std::to_string(ticket) +
		                 " (it was never started on this database, or has already been waited for or cancelled)");
	}
	return found->second.work;
}

bool StartedWorks::Ended(int64_t ticket, std::chrono::milliseconds slice) {
	// Waits without the lock: other works start, end and are waited for meanwhile.
	return Find(ticket)->Ended(slice);
}

// Does not wait: work still running is an error here, and its ticket stays valid.
void StartedWorks::Finish(int64_t ticket) {
	std::shared_ptr<BackgroundWork> work = Find(ticket);
	if (!work->Ended(std::chrono::milliseconds(0))) {
		throw MarloError("marlo_wait_work: the work of ticket " + std::to_string(ticket) + " has not ended");
	}
	{
		std::lock_guard<std::mutex> lock(mutex_);
		works_.erase(ticket);
	}
	// Rethrows the work's error only after the ticket is erased, so failed work is forgotten just
	// like work that ended well.
	work->WaitFor(std::chrono::milliseconds(0));
}

void StartedWorks::Cancel(int64_t ticket) {
	std::shared_ptr<BackgroundWork> work;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		auto found = works_.find(ticket);
		if (found == works_.end()) {
			return;
		}
		// Only moved out under the lock. Destroying the work can block until its body ends, and
		// would hold up every other ticket if done here.
		work = std::move(found->second.work);
		works_.erase(found);
	}
	// The last holder stops and joins it (here, unless a wait holds it too).
	work.reset();
}

// The matching works are collected under the lock and destroyed after it. Each is asked to stop
// only when its own destructor runs, so the waits can add up.
void StartedWorks::CancelStartedBy(uint64_t owner) {
	std::vector<std::shared_ptr<BackgroundWork>> works;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		for (auto it = works_.begin(); it != works_.end();) {
			if (it->second.owner == owner) {
				works.push_back(std::move(it->second.work));
				it = works_.erase(it);
			} else {
				++it;
			}
		}
	}
	works.clear();
}

void StartedWorks::CancelAll() {
	std::map<int64_t, Started> works;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		// The swap empties the map in one step but leaves `last_ticket_` alone, so later works go
		// on with fresh numbers.
		works.swap(works_);
	}
	works.clear();
}

namespace capi {

namespace {

struct BackgroundTableInfo {
	std::shared_ptr<Engine> engine;
	BackgroundTableSpec spec;
	// The function that starts the work and answers its ticket, instead of the one that waits for it.
	bool starts = false;
};

struct BackgroundBindData {
	NamedIntegers arguments;
	uint64_t connection_id = 0;
};

// Owned by the scan: when DuckDB drops the state of an abandoned statement, destroying `work`
// stops and joins the thread.
struct BackgroundState {
	std::unique_ptr<BackgroundWork> work;
	bool finished = false;
};

// Answers 0 when DuckDB gives no client context; works started that way share the owner 0.
uint64_t CallingConnection(duckdb_bind_info info) {
	duckdb_client_context context = nullptr;
	duckdb_table_function_get_client_context(info, &context);
	if (!context) {
		return 0;
	}
	uint64_t id = duckdb_client_context_get_connection_id(context);
	duckdb_destroy_client_context(&context);
	return id;
}

// Shared by the waiting and the starting function, which differ only in their result column and
// the connection id. Parameters and settings end up in one map, so a setting with a parameter's
// name would replace its value.
void Bind(duckdb_bind_info info) {
	auto &table = *static_cast<BackgroundTableInfo *>(duckdb_bind_get_extra_info(info));
	auto data = std::make_unique<BackgroundBindData>();
	if (table.starts) {
		AddResultColumn(info, "ticket", DUCKDB_TYPE_BIGINT);
		data->connection_id = CallingConnection(info);
	} else {
		AddResultColumn(info, "finished", DUCKDB_TYPE_BOOLEAN);
	}
	for (const auto &name : table.spec.integer_parameters) {
		duckdb_value value = duckdb_bind_get_named_parameter(info, name.c_str());
		// A parameter left out and one given as NULL both stay absent from the map.
		if (!value) {
			continue;
		}
		Value owned(value);
		if (!duckdb_is_null_value(value)) {
			data->arguments[name] = duckdb_get_int64(value);
		}
	}
	if (!table.spec.boolean_settings.empty() || !table.spec.choice_settings.empty()) {
		duckdb_client_context context = nullptr;
		duckdb_table_function_get_client_context(info, &context);
		auto setting = [&](const std::string &name) {
			duckdb_config_option_scope scope;
			return Value(context ? duckdb_client_context_get_config_option(context, name.c_str(), &scope) : nullptr);
		};
		for (const auto &name : table.spec.boolean_settings) {
			Value value = setting(name);
			if (!value.IsNull()) {
				data->arguments[name] = duckdb_get_bool(value.get()) ? 1 : 0;
			}
		}
		// The error is reported only after the context is destroyed, so that no path leaves it
		// behind. With several bad settings, the last one is named.
		std::string error;
		for (const auto &choice : table.spec.choice_settings) {
			Value value = setting(choice.first);
			if (value.IsNull()) {
				continue;
			}
			std::string word = value.Text();
			std::string words;
			// Does not stop at a match, because it also builds the list for the error message.
			// With the words 'a' and 'b', the setting 'b' is stored as 1 and the list reads 'a',
			// 'b'. The comparison is exact, including case.
			for (size_t i = 0; i < choice.second.size(); i++) {
				if (choice.second[i] == word) {
					data->arguments[choice.first] = static_cast<int64_t>(i);
				}
				words += (i ? ", '" : "'") + choice.second[i] + "'";
			}
			if (!data->arguments.count(choice.first)) {
				error = "marlo: setting " + choice.first + " takes one of " + words + ", not '" + word + "'";
			}
		}
		if (context) {
			duckdb_destroy_client_context(&context);
		}
		if (!error.empty()) {
			duckdb_bind_set_error(info, error.c_str());
			return;
		}
	}
	duckdb_bind_set_bind_data(info, data.release(), DeleteAs<BackgroundBindData>);
}

void Init(duckdb_init_info info) {
	// One thread only: the scan callbacks change their state without a lock.
	duckdb_init_set_max_threads(info, 1);
	duckdb_init_set_init_data(info, std::make_unique<BackgroundState>().release(), DeleteAs<BackgroundState>);
}

// The first call starts the work, and each call then waits up to 20 ms and gives one row. Work of
// about 50 ms gives roughly false, false, true, and then an empty chunk, which ends the scan.
void Produce(duckdb_function_info info, duckdb_data_chunk output) {
	auto &state = *static_cast<BackgroundState *>(duckdb_function_get_init_data(info));
	try {
		if (state.finished) {
			duckdb_data_chunk_set_size(output, 0);
			return;
		}
		if (!state.work) {
			auto &table = *static_cast<BackgroundTableInfo *>(duckdb_function_get_extra_info(info));
			auto &data = *static_cast<BackgroundBindData *>(duckdb_function_get_bind_data(info));
			std::shared_ptr<Engine> engine = table.engine;
			const BackgroundTableSpec &spec = table.spec;
			NamedIntegers arguments = data.arguments;
			// `spec` can be captured by reference because this work is joined before the
			// statement's state goes; the arguments are copied.
			state.work = std::make_unique<BackgroundWork>(
			    [engine, &spec, arguments](const Interrupt &interrupt) { spec.body(*engine, arguments, interrupt); },
			    [engine, &spec]() {
				    if (spec.cancel) {
					    spec.cancel(*engine);
				    }
			    });
		}
		bool done = state.work->WaitFor(kSlice);
		if (done) {
			state.finished = true;
			state.work.reset();
		}
		SetBool(duckdb_data_chunk_get_vector(output, 0), 0, done);
		duckdb_data_chunk_set_size(output, 1);
	} catch (...) {
		// Marked finished so that another call could not start the work a second time.
		state.finished = true;
		state.work.reset();
		throw;
	}
}

// For a function of one row: true on the call that gives it (`output` then has one row to fill), false
// on the calls after (no rows).
bool TheOneRow(duckdb_function_info info, duckdb_data_chunk output) {
	auto &state = *static_cast<BackgroundState *>(duckdb_function_get_init_data(info));
	duckdb_data_chunk_set_size(output, state.finished ? 0 : 1);
	if (state.finished) {
		return false;
	}
	state.finished = true;
	return true;
}

// The one row of the starting function: the ticket of the work it started.
void Start(duckdb_function_info info, duckdb_data_chunk output) {
	// Must come first: a second call of the scan would otherwise start a second work.
	if (!TheOneRow(info, output)) {
		return;
	}
	auto &table = *static_cast<BackgroundTableInfo *>(duckdb_function_get_extra_info(info));
	auto &data = *static_cast<BackgroundBindData *>(duckdb_function_get_bind_data(info));
	// The engine owns its started works and joins them before it goes: they may hold it by reference. The
	// work outlives this statement, so it keeps copies of what it calls rather than the function's spec.
	Engine *engine = table.engine.get();
	NamedIntegers arguments = data.arguments;
	int64_t ticket = engine->started_works.Start(
	    [engine, body = table.spec.body, arguments](const Interrupt &interrupt) { body(*engine, arguments, interrupt); },
	    [engine, cancel = table.spec.cancel]() {
		    if (cancel) {
			    cancel(*engine);
		    }
	    },
	    data.connection_id);
	SetInt64(duckdb_data_chunk_get_vector(output, 0), 0, ticket);
}

// Carries what the bind saw to the scan, so the row and the decision to forget the work rest on
// the same answer even if the work ends in between.
struct TicketBindData {
	int64_t ticket = 0;
	bool ended = false;
};

int64_t TicketParameter(duckdb_bind_info info, const char *function) {
	Value ticket(duckdb_bind_get_parameter(info, 0));
	if (ticket.IsNull()) {
		throw MarloError(std::string(function) + ": the ticket must not be NULL");
	}
	return duckdb_get_int64(ticket.get());
}

// The wait is here, on the thread that runs the statement, rather than in the scan, which may run
// on one of DuckDB's workers while the caller's thread polls for it without a pause.
void WaitBind(duckdb_bind_info info) {
	auto data = std::make_unique<TicketBindData>();
	data->ticket = TicketParameter(info, "marlo_wait_work");
	auto &context = *static_cast<FunctionContext *>(duckdb_bind_get_extra_info(info));
	// An unknown ticket already fails the statement here, while it is bound.
	data->ended = context.engine->started_works.Ended(data->ticket, kSlice);
	AddResultColumn(info, "finished", DUCKDB_TYPE_BOOLEAN);
	duckdb_bind_set_bind_data(info, data.release(), DeleteAs<TicketBindData>);
}

void WaitScan(duckdb_function_info info, duckdb_data_chunk output) {
	if (!TheOneRow(info, output)) {
		return;
	}
	auto &data = *static_cast<TicketBindData *>(duckdb_function_get_bind_data(info));
	if (data.ended) {
		auto &context = *static_cast<FunctionContext *>(duckdb_function_get_extra_info(info));
		// Forgetting happens in the scan, so a statement that is bound but not run leaves the work
		// and its error in place. An error of the work is thrown here, before a row is filled.
		context.engine->started_works.Finish(data.ticket);
	}
	SetBool(duckdb_data_chunk_get_vector(output, 0), 0, data.ended);
}

// Cancelling waits for the work to stop; like the wait, on the statement's own thread.
void CancelBind(duckdb_bind_info info) {
	int64_t ticket = TicketParameter(info, "marlo_cancel_work");
	auto &context = *static_cast<FunctionContext *>(duckdb_bind_get_extra_info(info));
	// Takes effect at bind time, so binding the statement is enough to cancel.
	context.engine->started_works.Cancel(ticket);
	AddResultColumn(info, "cancelled", DUCKDB_TYPE_BOOLEAN);
}

void CancelConnectionBind(duckdb_bind_info info) {
	auto &context = *static_cast<FunctionContext *>(duckdb_bind_get_extra_info(info));
	context.engine->started_works.CancelStartedBy(CallingConnection(info));
	AddResultColumn(info, "cancelled", DUCKDB_TYPE_BOOLEAN);
}

// The row is true whether or not there was anything to cancel, since the bind has done the work by
// then.
void CancelScan(duckdb_function_info info, duckdb_data_chunk output) {
	if (TheOneRow(info, output)) {
		SetBool(duckdb_data_chunk_get_vector(output, 0), 0, true);
	}
}

} // namespace

// Registers one or two functions over the same work. Each has its own copy of the spec and its own
// share of the engine, so the caller's spec need not outlive this call.
void RegisterBackgroundTable(duckdb_connection connection, const BackgroundTableSpec &spec,
                             const std::shared_ptr<Engine> &engine) {
	auto add = [&](TableFunctionSpec function, bool starts) {
		for (const auto &name : spec.integer_parameters) {
			function.named_parameters.push_back({name, LogicalType(DUCKDB_TYPE_BIGINT)});
		}
		auto extra = std::make_unique<BackgroundTableInfo>();
		extra->engine = engine;
		extra->spec = spec;
		extra->starts = starts;
		function.extra = ExtraInfo(std::move(extra));
		RegisterTableFunction(connection, std::move(function));
	};
	add(TableFunction<Bind, Init, Produce>(spec.name), false);
	if (!spec.started_name.empty()) {
		add(TableFunction<Bind, Init, Start>(spec.started_name), true);
	}
}

void RegisterStartedWorkFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine) {
	// Builds a separate context for each of the three functions, as each one takes ownership of
	// its extra info.
	auto context = [&]() {
		auto extra = std::make_unique<FunctionContext>();
		extra->engine = engine;
		return ExtraInfo(std::move(extra));
	};
	auto wait = TableFunction<WaitBind, Init, WaitScan>("marlo_wait_work");
	wait.parameters.emplace_back(DUCKDB_TYPE_BIGINT);
	wait.extra = context();
	RegisterTableFunction(connection, std::move(wait));
	auto cancel = TableFunction<CancelBind, Init, CancelScan>("marlo_cancel_work");
	cancel.parameters.emplace_back(DUCKDB_TYPE_BIGINT);
	cancel.extra = context();
	RegisterTableFunction(connection, std::move(cancel));
	auto cancel_connection = TableFunction<CancelConnectionBind, Init, CancelScan>("marlo_cancel_connection_work");
	cancel_connection.extra = context();
	RegisterTableFunction(connection, std::move(cancel_connection));
}

} // namespace capi
} // namespace marlo
