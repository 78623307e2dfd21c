/*
 * Passes ticks from a clock thread or from Tick to whoever takes them, with one pending flag per
 * ticker. A Select registers one shared Waiter with its tickers and the context, then alternates
 * between trying to take an event and sleeping on that Waiter. A wake carries no event: the tick
 * is claimed in TryTake under the ticker's lock, so two Selects on one ticker cannot both get it.
 */
#include "base/ticker.h"

#include <algorithm>
#include <atomic>

namespace ostrel::base {

// A Select in progress: woken by any of its tickers or its context.
struct Ticker::Waiter {
  // Locked while a ticker's mu_ is held, by way of notifyLocked, so code that holds this one must
  // not lock a ticker.
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;

  void Wake() {
    {
      std::lock_guard lk(mu);
      woken = true;
    }
    cv.notify_one();
  }
};

Ticker::Ticker() = default;

Ticker::Ticker(std::chrono::nanoseconds period) {
  clock_ = std::thread([this, period] { run(period); });
}

Ticker::~Ticker() {
  Close();
  if (clock_.joinable()) clock_.join();
}

void Ticker::run(std::chrono::nanoseconds period) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::now() + period;
  std::unique_lock lk(mu_);
  for (;;) {
    if (cv_.wait_until(lk, next, [&] { return closed_; })) return;
    if (!pending_) {
      pending_ = true;
      notifyLocked();
    }
    // A late tick does not make up for the ones it missed.
    next += period;
    Clock::time_point now = Clock::now();
    // With a 10 ms period and a tick due at 20 that is handled at 47, next would be 30, already
    // past; it becomes 57.
    if (next <= now) next = now + period;
  }
}

void Ticker::notifyLocked() {
  for (auto& w : waiters_) w->Wake();
}

bool Ticker::Tick() {
  std::lock_guard lk(mu_);
  if (pending_ || closed_) return false;
  pending_ = true;
  notifyLocked();
  return true;
}

void Ticker::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    notifyLocked();
  }
  // Selects sleep on their Waiters and the clock thread on cv_, so a close has to signal both.
  cv_.notify_all();
}

Ticker::Event Ticker::TryTake() {
  std::lock_guard lk(mu_);
  if (pending_) {
    pending_ = false;
    return Event::kTick;
  }
  return closed_ ? Event::kClosed : Event::kNone;
}

Ticker::Event Ticker::Take(const Context& ctx) { return Select(ctx, {this}).event; }

Ticker::Selected Ticker::Select(const Context& ctx, std::initializer_list<Ticker*> tickers) {
  static std::atomic<uint32_t> rotation{0};
  auto w = std::make_shared<Waiter>();
  for (Ticker* t : tickers) {
    std::lock_guard lk(t->mu_);
    t->waiters_.push_back(w);
  }
  // Registration comes before the first check, so an event between a check and the wait leaves
  // woken set and the wait returns at once.
  Context::Registration reg = ctx.OnDone([w] { w->Wake(); });

  const int n = static_cast<int>(tickers.size());
  const uint32_t first = n > 1 ? rotation.fetch_add(1, std::memory_order_relaxed) % n : 0;
  Selected out;
  for (;;) {
    if (ctx.Done()) break;
    bool found = false;
    for (int k = 0; k < n && !found; k++) {
      int i = static_cast<int>((first + k) % n);
      Event e = tickers.begin()[i]->TryTake();
      if (e != Event::kNone) {
        out = {i, e};
        found = true;
      }
    }
    if (found) break;
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->woken; });
    // Cleared before the tickers are tried again, so that a wake during that pass is kept for the
    // next wait.
    w->woken = false;
  }

  reg.Release();
  for (Ticker* t : tickers) {
    std::lock_guard lk(t->mu_);
    std::erase(t->waiters_, w);
  }
  return out;
}

}  // namespace ostrel::base
