// A one-shot signal: fires once and stays fired.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace ostrel::internal::cluster {

// Thread-safe.
class Signal {
 public:
  void Fire();
  bool Fired() const;
  // Waits until the signal fires (true) or ctx ends (false).
  bool Wait(const base::Context& ctx) const;

 private:
  struct Inner {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  // Shared with the wake-up a Wait registers, which may still run after the
  // signal is gone.
  std::shared_ptr<Inner> in_ = std::make_shared<Inner>();
};

}  // namespace ostrel::internal::cluster
