// Table functions for long engine work that a statement interrupt (con.interrupt(), Ctrl-C) must be
// able to stop. DuckDB notices an interrupt only between the chunks an operator hands it, never inside
// one call of ours; so the work runs on a thread of its own, and the table function hands DuckDB a
// row (`finished` false) every few milliseconds until the work is over, then one row with `finished`
// true. When DuckDB abandons the statement, the work's Interrupt is requested, `cancel` is called
// until the work ends (to stop SQL it runs on the engine's own connection), and the thread is
// joined before the statement's state goes away. An error of the work is the statement's error.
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

private:
	Interrupt interrupt_;
	std::function<void()> cancel_;
	std::mutex mutex_;
	std::condition_variable ended_;
	bool done_ = false;
	std::exception_ptr error_;
	std::thread thread_;
};

namespace capi {

// Named BIGINT parameters as the statement gave them (absent ones are missing from the map).
using NamedIntegers = std::map<std::string, int64_t>;

struct BackgroundTableSpec {
	std::string name;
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

} // namespace capi
} // namespace marlo
