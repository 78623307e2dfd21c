/*
 * Cuts connections whose deadline has passed. A connection's deadlines live in atomics of its
 * ConnControl, which reports nonzero ones through Notify; the watchdog thread scans the registered
 * controls, sleeps until the earliest deadline and cuts the expired ones with its mutex released.
 * A cut control stays registered until Remove is called for it, which is what WaitEmpty waits for.
 */
#include "internal/api/watchdog.h"

#include <sys/socket.h>

#include <limits>
#include <vector>

namespace ostrel::internal::api {

int64_t steadyNanos(base::Context::Clock::time_point t) {
  if (t == base::Context::Clock::time_point{}) return 0;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns == 0 ? 1 : ns;
}

int64_t nowNanos() { return steadyNanos(base::Context::Clock::now()); }

void ConnControl::SetReadDeadline(int64_t ns) {
  // Stored before Notify, here and in the two setters below, so that the scan it wakes finds the
  // new value.
  read_dl_.store(ns);
  if (ns) w_.Notify(ns);
}

void ConnControl::SetWriteDeadline(int64_t ns) {
  write_dl_.store(ns);
  if (ns) w_.Notify(ns);
}

void ConnControl::SetProgressDeadline(int64_t ns) {
  progress_dl_.store(ns);
  if (ns) w_.Notify(ns);
}

int64_t ConnControl::Earliest() const {
  // Without this, run() would find a cut connection expired on each scan and loop without
  // sleeping.
  if (cut_.load()) return 0;
  int64_t earliest = 0;
  for (int64_t d : {read_dl_.load(), write_dl_.load(), progress_dl_.load()})
    if (d != 0 && (earliest == 0 || d < earliest)) earliest = d;
  return earliest;
}

void ConnControl::Cut() {
  std::optional<base::Context> ctx;
  {
    std::lock_guard lock(mu_);
    // The flag and ctx_ are handled under one lock here and in SetContext: a context set before
    // the cut is copied and cancelled here, one set after it is cancelled there.
    if (cut_.exchange(true)) return;
    ctx = ctx_;
  }
  // The context ends before the socket: a handler whose write failed on the
  // cut sees its context done. Outside the lock: cancellation runs the
  // context's callbacks.
  if (ctx) ctx->Cancel();
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void ConnControl::Detach() {
  // Waits out a shutdown call in progress; afterwards the descriptor number may be reused without
  // Cut hitting its new owner.
  std::lock_guard lock(mu_);
  fd_ = -1;
}

void ConnControl::SetContext(std::optional<base::Context> ctx) {
  bool cancel = false;
  {
    std::lock_guard lock(mu_);
    ctx_ = ctx;
    cancel = cut_.load();
  }
  if (cancel && ctx) ctx->Cancel();
}

void ConnControl::CancelContext() {
  std::optional<base::Context> ctx;
  {
    std::lock_guard lock(mu_);
    ctx = ctx_;
  }
  if (ctx) ctx->Cancel();
}

Watchdog::Watchdog() : thread_([this] { run(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so that run() can't miss it between testing stop_ and going to sleep.
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::shared_ptr<ConnControl> Watchdog::Add(int fd) {
  auto c = std::make_shared<ConnControl>(*this, fd);
  std::lock_guard lock(mu_);
  conns_.emplace(c.get(), c);
  return c;
}

void Watchdog::Remove(const std::shared_ptr<ConnControl>& c) {
  std::lock_guard lock(mu_);
  conns_.erase(c.get());
  if (conns_.empty()) empty_.notify_all();
}

void Watchdog::Notify(int64_t ns) {
  // While the watchdog scans (0) it may have missed this deadline: wake it
  // again. Taking the lock orders the wake-up after it started to sleep.
  int64_t next = next_wake_.load();
  if (next != 0 && ns >= next) return;
  std::lock_guard lock(mu_);
  wake_.notify_one();
}

void Watchdog::run() {
  std::unique_lock lock(mu_);
  std::vector<std::shared_ptr<ConnControl>> expired;
  while (!stop_) {
    next_wake_.store(0);
    const int64_t now = nowNanos();
    int64_t next = std::numeric_limits<int64_t>::max();
    for (const auto& [p, c] : conns_) {
      int64_t d = c->Earliest();
      if (d == 0) continue;
      if (d <= now)
        expired.push_back(c);
      else
        next = std::min(next, d);
    }
    if (!expired.empty()) {
      // The shared pointers keep the controls alive if Remove runs meanwhile. next_wake_ is still
      // 0, and the fresh scan after relocking picks up deadlines set during the cuts.
      lock.unlock();
      for (auto& c : expired) c->Cut();
      expired.clear();
      lock.lock();
      continue;
    }
    next_wake_.store(next);
    if (next == std::numeric_limits<int64_t>::max()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, base::Context::Clock::time_point(std::chrono::nanoseconds(next)));
    }
  }
}

void Watchdog::CutIdle() {
  std::vector<std::shared_ptr<ConnControl>> idle;
  {
    std::lock_guard lock(mu_);
    for (const auto& [p, c] : conns_) {
      // The exchange succeeds only from a waiting state, so a connection already kActive is not
      // cut.
      if (c->TryState(ConnState::kIdle, ConnState::kClosing) ||
          c->TryState(ConnState::kNew, ConnState::kClosing))
        idle.push_back(c);
    }
  }
  for (auto& c : idle) c->Cut();
}

void Watchdog::CutAll() {
  std::vector<std::shared_ptr<ConnControl>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [p, c] : conns_) {
      c->SetState(ConnState::kClosing);
      all.push_back(c);
    }
  }
  for (auto& c : all) c->Cut();
}

bool Watchdog::WaitEmpty(const base::Context& ctx) {
  // Registered before mu_ is taken, as the callback locks it too. That lock keeps the notification
  // from falling between the predicate's check and the sleep.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    empty_.notify_all();
  });
  std::unique_lock lock(mu_);
  empty_.wait(lock, [&] { return conns_.empty() || ctx.Done(); });
  return conns_.empty();
}

}  // namespace ostrel::internal::api
