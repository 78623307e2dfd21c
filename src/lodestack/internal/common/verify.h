// Invariant failures and the self-check switch.
//
// A broken invariant of the file or of the store's use is not an error value:
// it ends the process with its message on standard error.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace ostrel::lodestack::internal::common {

// Writes "panic: " and the message to standard error and aborts the process,
// unless a handler is set.
[[noreturn]] void Panic(std::string_view message);

// What an invariant failure does instead of aborting: a fuzzing harness turns
// it into an exception of its own, to tell a detected damage from a crash. The
// handler must not return (if it does, the process aborts after all). nullptr
// restores the default. Not for production use: the store is not written to be
// unwound from every point.
using PanicHandler = void (*)(std::string_view message);
void SetPanicHandler(PanicHandler handler);

template <class... Args>
[[noreturn]] void Panicf(fmt::format_string<Args...> f, Args&&... args) {
  Panic(fmt::format(f, std::forward<Args>(args)...));
}

// Whether the environment variable LODESTACK_VERIFY, read at every call and
// taken in lower case, is "all" or the kind in lower case.
bool IsVerificationEnabled(std::string_view kind);

inline constexpr std::string_view kVerifyAssert = "assert";

// An invariant failure "assertion failed: " + the formatted message when cond is false.
template <class... Args>
void Assert(bool cond, fmt::format_string<Args...> f, Args&&... args) {
  if (!cond) Panic("assertion failed: " + fmt::format(f, std::forward<Args>(args)...));
}

// Runs check only when the "assert" checks are switched on.
template <class F>
void Verify(F&& check) {
  if (IsVerificationEnabled(kVerifyAssert)) check();
}

}  // namespace ostrel::lodestack::internal::common
