// Package-internal: what the server shares with its connection threads.
#pragma once

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/hangup.h"
#include "internal/api/server.h"
#include "internal/api/watchdog.h"

namespace ostrel::internal::api {

struct Server::State {
  explicit State(ServerOptions o);

  ServerOptions opts;
  std::optional<boost::asio::ssl::context> tls;
  Watchdog watchdog;
  HangupWatcher hangups;

  // The resolved durations in nanoseconds; 0: no limit.
  int64_t handshake = 0, header = 0, read = 0, write = 0, idle = 0, close = 0;

  std::atomic<bool> shutting{false};
  std::mutex mu;
  std::condition_variable done;  // threads went down
  std::vector<int> listeners;  // listening sockets being served
  int threads = 0;             // connection threads still running
  std::map<int, size_t> open;  // admitted connections by kind

  // Counts one more connection of a kind unless its cap is reached.
  bool admit(int kind);
  void release(int kind);

  // Writes one line to the error log, if there is one.
  void logf(std::string_view line);
  void threadDone();
  // Waits until at most n connection threads run, within close; how many
  // more are left.
  int waitThreads(int n);
};

}  // namespace ostrel::internal::api
