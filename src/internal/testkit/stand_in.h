// A loopback HTTPS stand-in for an outside service: it records every request
// (method, target, header lines in the order sent, body, client key) and
// answers each from a table of routes. Built on the server's own HTTPS
// framework so that it speaks what the real server speaks.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "internal/api/server.h"
#include "internal/testkit/certs.h"

namespace ostrel::internal::testkit {

struct RecordedRequest {
  std::string Method{};
  std::string Target{};
  // Name and value of every header line, in the order received, except that
  // later lines of a name follow its first (the server's header keeps lines
  // of one name together).
  std::vector<std::pair<std::string, std::string>> Headers{};
  std::string Body{};
  // DER SubjectPublicKeyInfo of the client's certificate; empty without one.
  base::Bytes ClientKey{};
  std::string ServerName{};  // SNI, "" when none

  // The first value of the header name (any case), "" when absent.
  std::string Get(std::string_view name) const;
  // Every value of the header name, in order.
  std::vector<std::string> Values(std::string_view name) const;
};

// What a route answers.
struct Reply {
  int Status = 200;
  std::string Body{};
  std::string ContentType = "application/json";  // "" sends none
  std::vector<std::pair<std::string, std::string>> Headers{};
  // Closes the connection after this reply.
  bool Close = false;
  // Called once the first half of Body has been sent, before the rest: a
  // download that stalls midway.
  std::function<void()> Midway{};
};

// Thread-safe. Serves until destroyed.
class StandIn {
 public:
  using Answer = std::function<Reply(const RecordedRequest&)>;

  struct Options {
    // The server's certificate: one for localhost, 127.0.0.1 and ::1 from a
    // CA of its own when empty.
    std::optional<testkit::Cert> Cert;
    // Ask for a client certificate (any is taken; see ClientKey).
    bool RequestClientCert = true;
    // Require a client certificate whose chain these roots verify.
    std::shared_ptr<X509_STORE> ClientCAs{};
    std::string Address = "127.0.0.1";
  };

  StandIn();
  explicit StandIn(Options opts);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Answers method and path (the target without its query; method "" takes
  // any) with reply or with answer's result. A later route for the same
  // method and path replaces the earlier. Unrouted requests get 404.
  void Route(std::string method, std::string path, Reply reply);
  void Route(std::string method, std::string path, Answer answer);

  // "127.0.0.1:port", "https://127.0.0.1:port"; the same port also serves
  // plain HTTP, one request per connection ("http://127.0.0.1:port").
  std::string Addr() const;
  std::string URL() const;
  std::string HTTPURL() const;
  // The protocols (ALPN) that each TLS client offered, in order of the
  // handshakes; one text per handshake, the names joined by ",".
  std::vector<std::string> Offered() const;
  uint16_t Port() const { return port_; }
  // The trust store and PEM under which clients verify the server.
  std::shared_ptr<X509_STORE> Roots() const { return roots_; }
  const std::string& RootPEM() const { return root_pem_; }

  std::vector<RecordedRequest> Requests() const;
  size_t Count() const;
  // Waits until n requests have arrived; false after limit.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void Clear();

 private:
  class Handler;
  struct Entry {
    std::string Method, Path;
    Answer Fn;
  };
  Reply serve(const RecordedRequest& r);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Entry> routes_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> offered_;

  std::shared_ptr<X509_STORE> roots_;
  std::string root_pem_;
  std::string address_;
  uint16_t port_ = 0;
  boost::asio::io_context io_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<api::Server> server_;
  std::thread serving_;
};

}  // namespace ostrel::internal::testkit
