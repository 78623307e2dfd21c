// Test support: the ERROR records (or those of another level) written
// through the process's logger while an object lives.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/log/logger.h"

namespace ostrel::hsm::testing {

// The constructor adds a handler to the process's default logger and the destructor removes it, so
// records of other threads are collected too. Copying is deleted: two copies would remove one
// handler twice.
class ErrorLog {
 public:
  explicit ErrorLog(internal::log::Level level = internal::log::LevelError)
      : handler_(std::make_shared<handler>(level)) {
    internal::log::Default().Add(handler_);
  }
  ~ErrorLog() { internal::log::Default().Remove(handler_.get()); }
  ErrorLog(const ErrorLog&) = delete;
  ErrorLog& operator=(const ErrorLog&) = delete;

  // Returns a copy made under the lock, so the caller can read it while logging goes on.
  std::vector<std::string> Messages() const {
    std::lock_guard lock(handler_->mu);
    return handler_->messages;
  }

 private:
  struct handler final : internal::log::Handler {
    explicit handler(internal::log::Level l) : level(l) {}
    // An exact match, not a threshold: higher levels are left out too.
    bool Enabled(internal::log::Level l) const override { return l == level; }
    base::Error Handle(const internal::log::Record& r) override {
      if (r.Level != level) return {};
      std::lock_guard lock(mu);
      messages.push_back(r.Message);
      return {};
    }
    const internal::log::Level level;
    mutable std::mutex mu;
    std::vector<std::string> messages;
  };
  std::shared_ptr<handler> handler_;
};

}  // namespace ostrel::hsm::testing
