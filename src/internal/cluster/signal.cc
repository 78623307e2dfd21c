/*
 * Guards a sticky flag with a mutex and wakes waiters through one condition variable, both on
 * firing and when a waiter's context ends.
 */
#include "internal/cluster/signal.h"

namespace ostrel::internal::cluster {

void Signal::Fire() {
  {
    std::lock_guard lk(in_->mu);
    in_->fired = true;
  }
  in_->cv.notify_all();
}

bool Signal::Fired() const {
  std::lock_guard lk(in_->mu);
  return in_->fired;
}

bool Signal::Wait(const base::Context& ctx) const {
  auto reg = ctx.OnDone([in = in_] {
    // Taking the lock keeps this notify from slipping between the waiter's predicate check and its
    // sleep.
    std::lock_guard lk(in->mu);
    in->cv.notify_all();
  });
  std::unique_lock lk(in_->mu);
  in_->cv.wait(lk, [&] { return in_->fired || ctx.Done(); });
  return in_->fired;
}

}  // namespace ostrel::internal::cluster
