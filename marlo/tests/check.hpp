// A minimal check harness: each test file is its own executable, runs its test
// functions through RunTest, and ends with Summary(), which prints
// "N passed, M failed" and returns the process exit code.
#pragma once

#include <cstdio>
#include <exception>
#include <sstream>
#include <string>

namespace marlo_test {

// Counts checks, not test functions: a function with five CHECK lines that hold adds 5 to passed.
struct Tally {
	int passed = 0;
	int failed = 0;
};

// The static inside an inline function is one object per executable, even if several source files
// include this header. It is returned by reference so that callers can change the counts in place.
inline Tally &Counts() {
	static Tally tally;
	return tally;
}

// A failed check is counted and printed but throws nothing, so the test function goes on to its
// later checks. A passing check prints nothing.
inline void Record(bool ok, const char *file, int line, const std::string &what) {
	if (ok) {
		Counts().passed++;
		return;
	}
	Counts().failed++;
	std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what.c_str());
}

// Fallback for types that can be streamed with operator<<. A string literal lands here too, so it
// is shown without quotes.
template <class T>
std::string Show(const T &value) {
	std::ostringstream out;
	out << value;
	return out.str();
}

// The quotes make an empty string or trailing spaces visible in a failure message.
inline std::string Show(const std::string &value) {
	return "\"" + value + "\"";
}

// Without this overload a bool would be streamed as 1 or 0.
inline std::string Show(bool value) {
	return value ? "true" : "false";
}

// An escaped exception counts as one failure and skips the rest of that test function, while
// checks it had already recorded stay counted. A normal return adds nothing by itself.
template <class F>
void RunTest(const char *name, F &&test) {
	try {
		test();
	} catch (const std::exception &error) {
		Counts().failed++;
		std::fprintf(stderr, "%s: unexpected exception: %s\n", name, error.what());
	}
}

// Call it last, since checks recorded later would be missing from both the printed line and the
// exit code.
inline int Summary() {
	std::printf("%d passed, %d failed\n", Counts().passed, Counts().failed);
	return Counts().failed == 0 ? 0 : 1;
}

} // namespace marlo_test

// Has to be a macro so that the file, line and condition text are those of the caller. The cast
// also accepts types whose conversion to bool is explicit.
#define CHECK(cond) ::marlo_test::Record(static_cast<bool>(cond), __FILE__, __LINE__, #cond)

// Binding both operands to references evaluates each once, although they are used in the
// comparison and again in the message. The message is built only on failure, and do/while makes
// the macro a single statement.
#define CHECK_EQ(actual, expected)                                                                                 \
	do {                                                                                                           \
		const auto &check_actual_ = (actual);                                                                      \
		const auto &check_expected_ = (expected);                                                                  \
		bool check_ok_ = check_actual_ == check_expected_;                                                         \
		::marlo_test::Record(check_ok_, __FILE__, __LINE__,                                                        \
		                     check_ok_ ? std::string()                                                             \
		                               : std::string(#actual " == " #expected ": got ") +                          \
		                                     ::marlo_test::Show(check_actual_) + ", expected " +                   \
		                                     ::marlo_test::Show(check_expected_));                                 \
	} while (0)

// Passes when `expr` throws ExceptionType whose what() contains `fragment`.
#define CHECK_THROWS_WITH(ExceptionType, expr, fragment)                                                           \
	do {                                                                                                           \
		std::string check_message_;                                                                                \
		bool check_thrown_ = false;                                                                                \
		try {                                                                                                      \
			(void)(expr);                                                                                          \
		} catch (const ExceptionType &check_error_) {                                                              \
			check_thrown_ = true;                                                                                  \
			check_message_ = check_error_.what();                                                                  \
		}                                                                                                          \
		bool check_ok_ = check_thrown_ && check_message_.find(fragment) != std::string::npos;                     \
		::marlo_test::Record(check_ok_, __FILE__, __LINE__,                                                        \
		                     std::string(#expr " should throw " #ExceptionType " containing ") +                   \
		                         ::marlo_test::Show(std::string(fragment)) +                                       \
		                         (check_thrown_ ? "; message was " + ::marlo_test::Show(check_message_)            \
		                                        : std::string("; nothing was thrown")));                           \
	} while (0)
