// Cancellation with a reason and deadlines, passed down a call chain so that a
// cancelled exchange can stop waiting or close its socket.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace ostrel::base {

// The reasons a context ends. Compare with Is.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

// A shared handle; copies refer to one context. Thread-safe.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The context that never ends.
  static Context Background();
  // A child that ends when the parent does or when Cancel is called.
  static Context WithCancel(const Context& parent);
  // A child that also ends at the deadline (or the parent's, if earlier).
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }

  Context();  // Background

  // Ends this context (and its children) with Canceled; idempotent.
  void Cancel() const;
  // No error while running; Canceled or DeadlineExceeded once ended.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;
  // Waits until the context ends or timeout passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;

  // Runs fn once when the context ends (at once when it has ended already).
  // The returned handle unregisters the callback when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Release();

   private:
    friend class Context;
    struct Impl;
    std::shared_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace ostrel::base
