// A context that the interrupt signal cancels, for commands that talk to
// servers.
#pragma once

#include <thread>

#include "base/context.h"

namespace ostrel::cmd {

// While it lives, the first SIGINT (on whatever thread it lands) cancels
// Context(); later ones are swallowed. Destroying it restores the default
// action. One at a time per process.
class InterruptContext {
 public:
  InterruptContext();
  ~InterruptContext();
  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  const base::Context& Context() const { return ctx_; }

 private:
  base::Context ctx_;
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace ostrel::cmd
