// Package-internal: the registry of open connections and the watchdog that
// enforces their deadlines by shutting their sockets down.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/context.h"

namespace ostrel::internal::api {

class Watchdog;

enum class ConnState { kNew, kIdle, kActive, kClosing };

// Nanoseconds on the steady clock; 0 means no deadline.
int64_t steadyNanos(base::Context::Clock::time_point t);
int64_t nowNanos();

// The controls of one connection, shared by its serving thread, the watchdog
// and shutdown. Thread-safe.
class ConnControl {
 public:
  ConnControl(Watchdog& w, int fd) : w_(w), fd_(fd) {}

  void SetReadDeadline(int64_t ns);
  void SetWriteDeadline(int64_t ns);
  // The deadline of one body read or response write in progress.
  void SetProgressDeadline(int64_t ns);
  // The earliest deadline, 0 for none (also once the connection was cut).
  int64_t Earliest() const;

  // Shuts the socket down, so that blocked reads and writes return, and
  // cancels the context of the request being served. Idempotent.
  void Cut();
  bool WasCut() const { return cut_.load(); }
  // The owner is about to close the socket: Cut no longer touches it.
  void Detach();

  bool TryState(ConnState from, ConnState to) { return state_.compare_exchange_strong(from, to); }
  void SetState(ConnState s) { state_.store(s); }
  ConnState State() const { return state_.load(); }

  // The context that Cut cancels; cleared with nullopt.
  void SetContext(std::optional<base::Context> ctx);
  // Cancels the current request's context (a failed write).
  void CancelContext();

 private:
  Watchdog& w_;
  std::mutex mu_;
  int fd_;
  std::optional<base::Context> ctx_;
  std::atomic<int64_t> read_dl_{0};
  std::atomic<int64_t> write_dl_{0};
  std::atomic<int64_t> progress_dl_{0};
  std::atomic<bool> cut_{false};
  std::atomic<ConnState> state_{ConnState::kNew};
};

// One thread that sleeps until the earliest deadline of any connection and
// cuts the connections whose deadline has passed. Thread-safe.
class Watchdog {
 public:
  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  std::shared_ptr<ConnControl> Add(int fd);
  void Remove(const std::shared_ptr<ConnControl>& c);

  // A connection set a deadline; wakes the watchdog when it comes earlier
  // than the one it sleeps for.
  void Notify(int64_t ns);

  // Cuts the connections waiting for a request (new or idle ones).
  void CutIdle();
  void CutAll();
  // Waits until no connection is left or ctx ends; true when none is left.
  bool WaitEmpty(const base::Context& ctx);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable empty_;
  std::unordered_map<ConnControl*, std::shared_ptr<ConnControl>> conns_;
  // The deadline the watchdog sleeps for; 0 while it scans.
  std::atomic<int64_t> next_wake_{0};
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace ostrel::internal::api
