// Replies that take the place of a stand-in's own, by the name of the call
// they answer. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/testkit/stand_in.h"

namespace ostrel::internal::testkit {

class Overrides {
 public:
  void Set(std::string call, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[std::move(call)] = std::move(reply);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    replies_.clear();
  }
  std::optional<Reply> Get(const std::string& call) const {
    std::lock_guard lock(mu_);
    auto it = replies_.find(call);
    if (it == replies_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
};

}  // namespace ostrel::internal::testkit
