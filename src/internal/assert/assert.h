// Fatal invariant checks: a broken invariant ends the process at once with a
// report (message, call stack, build information) on standard error and exit
// status 137. Cheap when the invariant holds.
#pragma once

namespace ostrel::internal::assert {

namespace detail {
[[noreturn, gnu::noinline, gnu::cold]] void Abort(const char* message);
}  // namespace detail

// Ends the process with "assertion violated: false" unless cond holds.
[[gnu::always_inline]] inline void Always(bool cond) {
  if (!cond) [[unlikely]]
    detail::Abort("assertion violated: false");
}

// Ends the process with "assertion violated: true" when cond holds.
[[gnu::always_inline]] inline void Never(bool cond) {
  if (cond) [[unlikely]]
    detail::Abort("assertion violated: true");
}

}  // namespace ostrel::internal::assert
