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

// Writes "panic: " and the message to standard error and aborts the process.
[[noreturn]] void Panic(std::string_view message);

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
