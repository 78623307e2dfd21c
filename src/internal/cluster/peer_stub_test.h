// A loopback stand-in for a peer node over the client library's test server:
// TLS with real handshakes, the certificate chosen by the server name the
// client sends, a client certificate requested.
#pragma once

#include <openssl/sha.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/crypto/x5O9/certificate.h"
#include "mtls/identity.h"
#include "sdk/kms/internal/https/test_server.h"

namespace ostrel::internal::cluster::testing {

namespace http = boost::beast::http;
namespace kit = sdk::kms::internal::https::testing;

struct StubRequest {
  const http::request<http::string_body>& req;
  http::response<http::string_body>& res;
  std::string serverName;
  std::string alpn;
  mtls::Identity client;  // of the client certificate
  bool chunked = false;     // reply in chunks, without a length
  bool closeAfter = false;  // close the connection after this reply
};

class PeerStub {
 public:
  using Handler = std::function<void(StubRequest&)>;

  // byName: the certificate for each server name; fallback for any other.
  PeerStub(const std::map<std::string, crypto::x5O9::TLSCertificate>& byName,
           const crypto::x5O9::TLSCertificate& fallback, Handler h)
      : server_(
            [h = std::move(h)](kit::Exchange& x) {
              StubRequest r{x.req, x.res, x.serverName, x.alpn, identityOf(x.clientKey)};
              h(r);
              x.chunked = r.chunked;
              x.closeAfter = r.closeAfter;
            },
            kit::ServerCert(fallback.PrivateKey, fallback.Leaf)) {
    for (const auto& [name, cert] : byName)
      server_.ServeName(name, kit::ServerCert(cert.PrivateKey, cert.Leaf));
  }

  std::string Host() const { return "127.0.0.1"; }
  std::string Port() const { return std::to_string(server_.Port()); }
  int Handshakes() const { return server_.Handshakes(); }
  int Resumed() const { return server_.Resumed(); }
  int Requests() const { return server_.Requests(); }
  std::vector<std::string> Names() { return server_.Names(); }
  std::string Offered() { return server_.Offered(); }
  bool Stopped() const { return server_.Stopped(); }
  void Stop() { server_.Stop(); }
  // Waits (at most 5 s) until the stub has closed n connections after a reply.
  void WaitClosed(int n) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server_.Closed() < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

 private:
  static mtls::Identity identityOf(const base::Bytes& spki) {
    mtls::Identity id;
    if (!spki.empty()) SHA256(spki.data(), spki.size(), id.hash.data());
    return id;
  }

  kit::TestServer server_;
};

// Waits, for at most limit, until stub is stopped; for handlers that never
// answer.
inline void waitStopped(const PeerStub& stub, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!stub.Stopped() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace ostrel::internal::cluster::testing
