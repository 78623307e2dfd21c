// "/v1/debug/log": the node's log, live, for its administrator. A POST
// streams length-prefixed records with replay and filters; a GET streams
// text or newline-delimited JSON.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "base/io.h"
#include "internal/api/route.h"
#include "internal/log/handler.h"

namespace ostrel::kms {

class Server;

// The response of one stream. Records are written from whichever thread logs
// them; once Close returns no write touches the response again, since the
// response is finished when the handler returns. Thread-safe.
class logResponseWriter final : public base::Writer {
 public:
  explicit logResponseWriter(internal::api::ResponseWriter& w) : w_(w) {}

  internal::api::Header& Header() { return w_.Header(); }
  void WriteHeader(int status) { w_.WriteHeader(status); }
  // Writes and flushes at once; fails with "http: write after handler
  // finished" after Close.
  base::Error Write(std::span<const uint8_t> data) override;
  // Waits for a write in progress, then refuses every later one.
  void Close();

 private:
  internal::api::ResponseWriter& w_;
  std::mutex mu_;
  std::atomic<bool> closed_{false};
};

// Passes on only the records whose message contains Message (all when it is
// empty); the others are dropped without an error.
class filterLogHandler final : public internal::log::Handler {
 public:
  filterLogHandler(std::shared_ptr<internal::log::Handler> h, std::string message)
      : h_(std::move(h)), message_(std::move(message)) {}

  bool Enabled(internal::log::Level level) const override { return h_->Enabled(level); }
  base::Error Handle(const internal::log::Record& r) override;

 private:
  std::shared_ptr<internal::log::Handler> h_;
  std::string message_;
};

class logHandler final : public internal::api::Handler {
 public:
  explicit logHandler(Server& s) : s_(s) {}
  void ServeAPI(internal::api::Request& req) override;

 private:
  Server& s_;
};

}  // namespace ostrel::kms
