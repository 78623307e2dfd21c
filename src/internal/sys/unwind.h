// The two stack walks behind Callers, apart so that tests can hold one
// against the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrel::internal::sys::detail {

// Both store return addresses of the calling thread's stack into pcs,
// innermost first: the first is in the function that called them when skip
// is 0, in that function's caller when skip is 1, and so on. Both stop when
// pcs is full or at the outermost frame. Thread-safe.

// Reads each frame's call frame information once per return address and
// keeps the rule it gives, so a walk costs a table look-up and two loads per
// frame. Sets ok to false, and the result means nothing then, for a stack it
// cannot walk (a signal frame, a rule it does not handle, code without call
// frame information): the caller walks it with unwindSlow instead.
size_t unwindFast(size_t skip, std::span<uintptr_t> pcs, bool& ok);

// The C++ run time's unwinder: handles every frame, costs a search and a
// decoding of the call frame information per frame.
size_t unwindSlow(size_t skip, std::span<uintptr_t> pcs);

}  // namespace ostrel::internal::sys::detail
