// Fan-outs: one call per member, each on a thread of its own, all awaited.
#pragma once

#include <cstddef>
#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::base {

// Runs fn(i) for every i in [0, n), each on a new thread, and waits for all of
// them. Returns the failure that happened first, or no error. A thread that
// cannot be started counts as that call's failure. fn is called concurrently.
Error FanOut(size_t n, const std::function<Error(size_t i)>& fn);

// Like FanOut, but every call gets one child of ctx that is cancelled at the
// first failure, so that the other calls can give up, and in any case once all
// have returned. The first failure is returned, not the cancellations it
// caused.
Error FanOutCancelOnError(const Context& ctx, size_t n,
                          const std::function<Error(const Context& ctx, size_t i)>& fn);

}  // namespace ostrel::base
