// Package-internal: noticing clients that hang up while their request is
// being handled.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/context.h"

namespace ostrel::internal::api {

// One thread that waits, with epoll, for the peers of watched sockets to
// close their side (or for the socket to fail) and then cancels the context
// of the request being served there. Only the end of the stream is looked
// for: pending input (a pipelined request) leaves the socket alone.
// Thread-safe.
class HangupWatcher {
 public:
  HangupWatcher() = default;
  ~HangupWatcher();
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // Watches fd until Unwatch, cancelling ctx when its peer hangs up;
  // returns 0 when it cannot.
  uint64_t Watch(int fd, base::Context ctx);
  // Stops watching; must come before fd is closed. 0 is ignored.
  void Unwatch(uint64_t id);

 private:
  bool startLocked();
  void run();

  std::mutex mu_;
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd that ends the thread
  bool stop_ = false;
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, std::pair<int, base::Context>> watched_;
  std::thread thread_;
};

}  // namespace ostrel::internal::api
