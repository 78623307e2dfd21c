// Test support: the ERROR records written through the process's logger while
// an object lives.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/log/logger.h"

namespace ostrel::hsm::testing {

class ErrorLog {
 public:
  ErrorLog() : handler_(std::make_shared<handler>()) { internal::log::Default().Add(handler_); }
  ~ErrorLog() { internal::log::Default().Remove(handler_.get()); }
  ErrorLog(const ErrorLog&) = delete;
  ErrorLog& operator=(const ErrorLog&) = delete;

  std::vector<std::string> Messages() const {
    std::lock_guard lock(handler_->mu);
    return handler_->messages;
  }

 private:
  struct handler final : internal::log::Handler {
    bool Enabled(internal::log::Level level) const override {
      return level >= internal::log::LevelError;
    }
    base::Error Handle(const internal::log::Record& r) override {
      std::lock_guard lock(mu);
      messages.push_back(r.Message);
      return {};
    }
    mutable std::mutex mu;
    std::vector<std::string> messages;
  };
  std::shared_ptr<handler> handler_;
};

}  // namespace ostrel::hsm::testing
