// A server in this process on 127.0.0.1: a port the system picks, its
// directory under a temporary one, Start on a thread of its own. Fixtures set
// s_ up (HSMs, TLS, timers) before start().
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/testkit/files.h"
#include "kms/server.h"

namespace ostrel::kms::testing {

class InProcessNode : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  // Binds, makes the node's directory, runs beforeStart, starts the server
  // and waits for SignalStarted; with lead_, also until the node leads. The
  // error of Start when it ends first.
  base::Error start() {
    using namespace std::chrono_literals;
    acceptor_.emplace(
        io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    s_.Addr = ParseAddr("127.0.0.1:" + std::to_string(port_)).value();
    s_.Path = dir_ / "node";
    if (base::Error err = Init(s_.Path, "127.0.0.1", std::to_string(port_))) return err;
    if (base::Error err = beforeStart()) return err;
    auto started = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    s_.Register(SignalStarted,
                [started, once] { std::call_once(*once, [&] { started->set_value(); }); });
    std::promise<base::Error> result;
    auto done = result.get_future();
    serving_ = std::thread([this, r = std::move(result)]() mutable {
      r.set_value(s_.Start(base::Context::Background(), std::move(*acceptor_)));
    });
    auto fut = started->get_future();
    while (fut.wait_for(10ms) != std::future_status::ready) {
      if (done.wait_for(0s) == std::future_status::ready) {
        serving_.join();
        return done.get();
      }
    }
    done_ = std::move(done);
    if (!lead_) return {};
    // A lone node elects itself; writes need it to be leader.
    for (int i = 0; i < 1000 && !s_.clusterState().IsLeader(); ++i)
      std::this_thread::sleep_for(10ms);
    if (!s_.clusterState().IsLeader()) return base::Error::New("node did not become leader");
    return {};
  }

  void stop() {
    s_.Close();
    if (serving_.joinable()) serving_.join();
  }

  // Runs once the node's directory exists, before the server starts.
  virtual base::Error beforeStart() { return {}; }

  bool lead_ = false;
  internal::testkit::TempDir dir_;
  Server s_;
  boost::asio::io_context io_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
  std::thread serving_;
  // Start's result once it returns (set by start after SignalStarted).
  std::future<base::Error> done_;
};

}  // namespace ostrel::kms::testing
