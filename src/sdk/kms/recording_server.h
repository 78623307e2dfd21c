// A small HTTPS server on loopback for the client's tests: it records every
// request it reads and answers with what a handler returns.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/testkit/stand_in.h"

namespace ostrel::sdk::kms::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Method, target as the request line carried it, header fields in the order
// they arrived, body.
using RecordedRequest = ostrel::internal::testkit::RecordedRequest;

struct Reply {
  int Status = 200;
  Fields Headers{};
  std::string Body{};
  // Bytes written to the connection in place of a formed reply (a status
  // line, headers and whatever body); the connection then closes.
  std::optional<std::string> Raw{};
};

// Serves TLS on 127.0.0.1 with a self-signed certificate for that address,
// asks every client for a certificate and accepts any. One thread per
// connection; connections are kept alive. Thread-safe.
class RecordingServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  explicit RecordingServer(Handler handler);
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  // "127.0.0.1:<port>".
  std::string Host() const;
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  void SetHandler(Handler handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The certificate that every RecordingServer presents, in PEM, for the
// client's trusted roots.
const std::string& ServerCertificatePEM();

// "127.0.0.1:<port>" of a port on which nothing listens.
std::string DownHost();

}  // namespace ostrel::sdk::kms::testing
