// Table functions for long engine work that a statement interrupt (con.interrupt(), Ctrl-C) must be
// able to stop. DuckDB notices an interrupt only between the chunks an operator hands it, never inside
// one call of ours; so the work runs on a thread of its own, and the table function hands DuckDB a
// row (`finished` false) every few milliseconds until the work is over, then one row with `finished`
// true. When DuckDB abandons the statement, the work's Interrupt is requested, `cancel` is called
// until the work ends (to stop SQL it runs on the engine's own connection), and the thread is
// joined before the statement's state goes away. An error of the work is the statement's error.
//
// While such a statement runs, DuckDB's Python client loops on its own thread without a pause
// (ExecuteTask and a look at the signals) whenever the function's task is on one of DuckDB's workers:
// a whole core for as long as the work takes. So the same work can also be started by a statement
// that returns at once with a ticket (`started_name`), and waited for by short statements of
// marlo_wait_work(ticket), which wait while DuckDB binds them, on the caller's own thread, where
// nothing spins; marlo_cancel_work(ticket) stops and forgets work nobody will wait for.
#pragma once

#include "duckdb/capi.hpp"
#include "marlo/common/interrupt.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace marlo {

// One piece of work on a thread of its own.
class BackgroundWork {
public:
	BackgroundWork(std::function<void(const Interrupt &)> body, std::function<void()> cancel);
	BackgroundWork(const BackgroundWork &) = delete;
	BackgroundWork &operator=(const BackgroundWork &) = delete;
	// Unfinished work is stopped and joined.
	~BackgroundWork();

	// Waits at most `slice` for the work to end; true once it has ended. Rethrows the work's error.
	bool WaitFor(std::chrono::milliseconds slice);
	// Waits at most `slice` for the work to end; true once it has ended. Keeps the work's error.
	bool Ended(std::chrono::milliseconds slice);

private:
	Interrupt interrupt_;
	std::function<void()> cancel_;
	std::mutex mutex_;
	std::condition_variable ended_;
	bool done_ = false;
	std::exception_ptr error_;
	std::thread thread_;
};

// The works of one engine started by one statement and waited for by others, by ticket. Works left
// behind (a caller that went away between its statements) are stopped when the engine goes.
class StartedWorks {
public:
	StartedWorks() = default;
	StartedWorks(const StartedWorks &) = delete;
	StartedWorks &operator=(const StartedWorks &) = delete;

	// Starts `body` on a thread of its own for the connection `owner`; `cancel` as for BackgroundWork.
	// Answers the work's ticket.
	int64_t Start(std::function<void(const Interrupt &)> body, std::function<void()> cancel, uint64_t owner);
	// Waits at most `slice` for the work of `ticket`; true once it has ended. An unknown ticket fails.
	bool Ended(int64_t ticket, std::chrono::milliseconds slice);
	// Forgets the ended work of `ticket`; rethrows its error. An unknown ticket fails.
	void Finish(int64_t ticket);
	// Stops the work of `ticket` if it still runs, waits for it to end and forgets it, its error too;
	// a ticket already forgotten is nothing to do.
	void Cancel(int64_t ticket);
	// Cancels every work the connection `owner` started (for a caller that lost its ticket on the way).
	void CancelStartedBy(uint64_t owner);
	// Cancels every work.
	void CancelAll();

private:
	struct Started {
		std::shared_ptr<BackgroundWork> work;
		uint64_t owner = 0;
	};

	std::shared_ptr<BackgroundWork> Find(int64_t ticket);

	std::mutex mutex_;
	int64_t last_ticket_ = 0;
	std::map<int64_t, Started> works_;
};

namespace capi {

// Named BIGINT parameters as the statement gave them (absent ones are missing from the map).
using NamedIntegers = std::map<std::string, int64_t>;

struct BackgroundTableSpec {
	std::string name;
	// When not empty, the name of a function taking the same parameters that starts the work and answers
	// its ticket at once (one row, one BIGINT column `ticket`), for marlo_wait_work.
	std::string started_name;
	std::vector<std::string> integer_parameters;
	// Settings of the calling connection, read when the statement is bound and handed to the body with the
	// parameters (true as 1, false as 0; absent when unset).
	std::vector<std::string> boolean_settings;
	// VARCHAR settings holding one of a few words, handed to the body as the word's position in its list (absent
	// when unset); any other word fails the statement, naming the words the setting takes.
	std::vector<std::pair<std::string, std::vector<std::string>>> choice_settings;
	std::function<void(Engine &engine, const NamedIntegers &arguments, const Interrupt &interrupt)> body;
	// Stops whatever SQL the work runs on the engine's own connection; may be called many times.
	std::function<void(Engine &engine)> cancel;
};

void RegisterBackgroundTable(duckdb_connection connection, const BackgroundTableSpec &spec,
                             const std::shared_ptr<Engine> &engine);

// marlo_wait_work(ticket): waits a few milliseconds at most, while the statement is bound, for the
// started work of `ticket`, and answers one row `finished`: true once the work has ended well (it is
// forgotten then), false while it runs; the work's error fails the statement. marlo_cancel_work(ticket)
// stops the work and forgets it (one row `cancelled` true); marlo_cancel_connection_work() does so for
// every work the calling connection started.
void RegisterStartedWorkFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine);

} // namespace capi
} // namespace marlo
