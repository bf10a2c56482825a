// Stopping long engine work early. Work that can run for a long time (fixpoints, walks, graph
// algorithms, solves) takes an Interrupt and calls Check() at least every 100 ms of work; whoever
// started it may Request() a stop from another thread, and the work then ends by throwing
// InterruptedError from its next check, unwinding (and undoing) whatever it had begun.
#pragma once

#include "marlo/common/error.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace marlo {

class InterruptedError : public MarloError {
public:
	InterruptedError() : MarloError("marlo: the statement was interrupted") {
	}
};

class Interrupt {
public:
	void Request() noexcept {
		requested_.store(true, std::memory_order_relaxed);
	}
	bool Requested() const noexcept {
		return requested_.load(std::memory_order_relaxed);
	}
	void Check() const {
		if (Requested()) {
			throw InterruptedError();
		}
	}
	// Work that nobody can stop.
	static const Interrupt &Never() {
		static const Interrupt never;
		return never;
	}

private:
	std::atomic<bool> requested_ {false};
};

// For tight loops whose single step is short: looks at the flag once every `stride` calls, so a
// check costs a counter increment.
class InterruptCheck {
public:
	explicit InterruptCheck(const Interrupt &interrupt, uint32_t stride = 4096)
	    : interrupt_(interrupt), stride_(stride) {
	}
	void operator()() {
		if (++count_ >= stride_) {
			count_ = 0;
			interrupt_.Check();
		}
	}

private:
	const Interrupt &interrupt_;
	uint32_t stride_;
	uint32_t count_ = 0;
};

} // namespace marlo
