// Outputs shared by the package's tests.
#pragma once

#include <mutex>
#include <string>

#include "base/io.h"
#include "internal/log/handler.h"

namespace ostrel::internal::log::testing {

// Collects everything written. Thread-safe.
class BufWriter final : public base::Writer {
 public:
  // The bytes are copied before the call returns, so the caller may reuse its buffer. An empty
  // write counts too.
  base::Error Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    ++writes_;
    data_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  // Returns a copy taken under the lock, so it can be examined while other threads go on writing.
  std::string Data() {
    std::lock_guard lock(mu_);
    return data_;
  }
  int Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::string data_;
  int writes_ = 0;
};

// Keeps the records it is given; enabled from a level on.
class RecordingHandler final : public Handler {
 public:
  // The default minimum lies 100 below DEBUG, which lets the usual levels through. A record is
  // kept even when err makes Handle report a failure.
  explicit RecordingHandler(log::Level min = LevelDebug - 100, base::Error err = {})
      : min_(min), err_(std::move(err)) {}
  bool Enabled(log::Level level) const override { return level >= min_; }
  base::Error Handle(const Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
    return err_;
  }
  std::vector<Record> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  log::Level min_;
  base::Error err_;
  std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace ostrel::internal::log::testing
