// A tick source that keeps at most one pending tick, like a one-slot channel
// that drops ticks nobody has taken; and a wait on several of them and a
// context at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace ostrel::base {

// Thread-safe. Destroying a Ticker closes it and ends its clock thread; no
// Select may be waiting on it then.
class Ticker {
 public:
  enum class Event { kNone, kTick, kClosed };

  // Ticks only when Tick is called.
  Ticker();
  // Also ticks every period (which must be positive) from a thread of its
  // own, until closed. A tick due while one is pending is dropped.
  explicit Ticker(std::chrono::nanoseconds period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Makes a tick pending; false when one already is or the ticker is closed.
  bool Tick();
  // Closes the ticker; a tick already pending can still be taken first.
  // Idempotent.
  void Close();

  // Takes the pending tick (kTick), else reports kClosed once the ticker is
  // closed, else kNone. Never waits.
  Event TryTake();
  // Waits for a tick or the close; kNone when ctx ends first.
  Event Take(const Context& ctx);

  // The result of Select: the index of the ticker that had an event (a tick,
  // or its close), or -1 with kNone when the context ended.
  struct Selected {
    int index = -1;
    Event event = Event::kNone;
  };
  // Waits, without polling, until ctx ends or one of tickers has a tick or is
  // closed, and takes that event. The context goes first; among tickers that
  // are ready together the choice rotates, so none is starved.
  static Selected Select(const Context& ctx, std::initializer_list<Ticker*> tickers);

  struct Waiter;

 private:
  void notifyLocked();
  void run(std::chrono::nanoseconds period);

  std::mutex mu_;
  std::condition_variable cv_;  // the clock thread's sleep, ended by Close
  bool pending_ = false;
  bool closed_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::thread clock_;
};

}  // namespace ostrel::base
