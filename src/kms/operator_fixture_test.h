// A node in this process for the operator endpoint tests, with an
// administrator, a peer and an anonymous client, over real TLS on loopback.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "hsm/derivation.h"
#include "internal/api/tls_test.h"
#include "internal/cluster/certificate.h"
#include "internal/cluster/cluster.h"
#include "internal/testkit/certs.h"
#include "internal/testkit/files.h"
#include "kms/in_process_node_test.h"
#include "kms/server.h"
#include "kms/testnode/named_hsm.h"

namespace ostrel::kms::testing {

namespace http = boost::beast::http;
using internal::api::testing::Client;
using internal::api::testing::ClientOptions;

// The node and the test share one HSM object (hsm_ also goes into s_.HSMs), so keys taken here
// come from the node's own HSM. The context selects the key: admin() passes an empty one, peer()
// passes hsm::kInternodeLabel.
inline mtls::PrivateKey derive(hsm::HSM& h, std::string_view context) {
  return h.PrivateKey(base::Context::Background(), base::AsBytes(context)).value();
}

// Makes a new certificate around key, so the client appears with that key's identity. The server
// name stays empty unless the caller gives one, as peer() does.
inline ClientOptions clientFor(const mtls::PrivateKey& key, std::string name = "") {
  auto c = internal::cluster::generateCertificate(key).value();
  ClientOptions o;
  o.key = c.PrivateKey;
  o.cert = c.Leaf;
  o.server_name = std::move(name);
  return o;
}

// One streamed response read piece by piece. Reads give up after 10 s.
class Stream {
 public:
  // Options without a certificate give a client that presents none in the handshake.
  explicit Stream(const ClientOptions& o) : ctx_(boost::asio::ssl::context::tls_client) {
    SSL_CTX* c = ctx_.native_handle();
    if (o.cert) {
      SSL_CTX_use_certificate(c, o.cert.get());
      SSL_CTX_use_PrivateKey(c, o.key.get());
    }
    // The node's certificate is self-signed, so the client goes on without verifying it.
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  }

  // Sends req and reads the status and header lines.
  bool Open(uint16_t port, http::request<http::string_body> req) {
    namespace asio = boost::asio;
    // Close and the reads dereference stream_, so Open must come first. buf_ and parser_ are not
    // renewed, so a Stream object serves one request.
    stream_.emplace(io_, ctx_);
    boost::system::error_code ec;
    auto& sock = boost::beast::get_lowest_layer(*stream_);
    sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return false;
    timeval tv{10, 0};
    setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    stream_->handshake(asio::ssl::stream_base::client, ec);
    if (ec) return false;
    req.set(http::field::host, "127.0.0.1");
    req.prepare_payload();
    http::write(*stream_, req, ec);
    if (ec) return false;
    // Lifts the parser's default cap on the body size, which a long stream could reach.
    parser_.body_limit(boost::none);
    // Stops after the header. Body bytes that arrived with it stay in buf_, where readSome finds
    // them.
    http::read_header(*stream_, buf_, parser_, ec);
    return !ec;
  }
  int Status() { return parser_.get().result_int(); }
  const http::fields& Header() { return parser_.get().base(); }

  // Reads until the body holds part; false when the stream ends first.
  bool WaitFor(std::string_view part) {
    // Searches the whole body after each read, so text split over two reads is found, as is text
    // that came before this call.
    while (body_.find(part) == std::string::npos)
      if (!readSome()) return false;
    return true;
  }
  // Reads until the body holds at least n bytes.
  bool WaitForSize(size_t n) {
    while (body_.size() < n)
      if (!readSome()) return false;
    return true;
  }
  // Reads to the end of the response.
  void ReadAll() {
    while (readSome()) {
    }
  }
  const std::string& Body() const { return body_; }
  // Closes the TCP socket without a TLS shutdown, as a client that simply goes away.
  void Close() {
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(*stream_).close(ec);
  }

 private:
  bool readSome() {
    if (parser_.is_done()) return false;
    char data[8192];
    auto& b = parser_.get().body();
    // The body type is a window onto memory of the caller, so it must point at the local array
    // again on each call.
    b.data = data;
    b.size = sizeof data;
    boost::system::error_code ec;
    http::read_some(*stream_, buf_, parser_, ec);
    // need_buffer means that the array is full while more body follows, which is no failure.
    if (ec == http::error::need_buffer) ec = {};
    // The parser leaves the unused room in b.size: with 100 bytes read it is 8092, so 8192 - 8092
    // = 100 are appended. This comes before the error check, so bytes read ahead of an error are
    // kept.
    body_.append(data, sizeof data - b.size);
    return !ec;
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream_;
  boost::beast::flat_buffer buf_;
  http::response_parser<http::buffer_body> parser_;
  std::string body_;
};

// SetUp only fills the settings. A test calls start() itself and can change s_ or absent_ before
// that.
class OperatorNode : public InProcessNode {
 protected:
  void SetUp() override {
    hsm_ = std::make_shared<testnode::NamedHSM>("hsm:varrok:soft", hsm::GenerateKey().value());
    s_.HSMs = {hsm_};
    internal::api::TLSConfig tls;
    tls.Certificates = {internal::testkit::SelfSigned({.CommonName = "kms.example"}).TLS()};
    s_.TLS = tls;
    s_.HeartbeatInterval = std::chrono::milliseconds(50);
    s_.ElectionTimeout = std::chrono::milliseconds(150);
  }
  // Starts and waits for SignalStarted.
  void start() { ASSERT_FALSE(InProcessNode::start()); }

  // Writes the cluster file before the node starts. With absent_ = {7001, 7002} the members are 0
  // at port_, 1 at 7001 and 2 at 7002; two of three never answer, so no majority forms. An empty
  // absent_ writes nothing.
  base::Error beforeStart() override {
    if (absent_.empty()) return {};
    // This node first, then members that never answer: no leader.
    internal::cluster::Cluster::Map members;
    members[0] = internal::cluster::Addr("127.0.0.1", std::to_string(port_));
    for (size_t i = 0; i < absent_.size(); ++i)
      members[static_cast<int64_t>(i) + 1] =
          internal::cluster::Addr("127.0.0.1", std::to_string(absent_[i]));
    return internal::cluster::WriteCluster(s_.Path + "/cluster.json",
                                           internal::cluster::Cluster(members));
  }

  // One request on a fresh connection.
  std::optional<http::response<http::string_body>> call(
      const ClientOptions& o, http::verb verb, const std::string& target, std::string body = "",
      std::vector<std::pair<http::field, std::string>> headers = {}) {
    Client c(o);
    if (c.Connect(port_)) return std::nullopt;
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, "127.0.0.1");
    // insert adds a line where set would replace one, so a test can send the same field twice.
    for (auto& [f, v] : headers) req.insert(f, v);
    req.body() = std::move(body);
    if (!c.Send(std::move(req))) return std::nullopt;
    return c.Receive();
  }

  ClientOptions admin() { return clientFor(derive(*hsm_, "")); }
  ClientOptions peer() {
    auto key = derive(*hsm_, hsm::kInternodeLabel);
    return clientFor(key, key.Identity().String());
  }
  // A new random key on each call, so two strangers have different identities.
  ClientOptions stranger() { return clientFor(mtls::GenerateKey().value()); }

  std::shared_ptr<hsm::HSM> hsm_;
  // To be filled before start(), because beforeStart turns it into the cluster file.
  std::vector<uint16_t> absent_;  // members besides this node that never run
};

}  // namespace ostrel::kms::testing
