// A loopback stand-in for a peer node: TLS 1.3 with real handshakes, the
// certificate chosen by the server name the client sends, a client
// certificate requested, each connection served on its own thread.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/crypto/x5O9/certificate.h"
#include "mtls/identity.h"
#include "sdk/kms/internal/https/test_server.h"

namespace ostrel::internal::cluster::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using sdk::kms::internal::https::testing::FdSet;

struct StubRequest {
  const http::request<http::string_body>& req;
  http::response<http::string_body>& res;
  std::string serverName;
  std::string alpn;
  mtls::Identity client;  // of the client certificate
  // Reply in chunks, without a length.
  bool chunked = false;
  // Close the connection after this reply.
  bool closeAfter = false;
};

class PeerStub {
 public:
  using Handler = std::function<void(StubRequest&)>;

  // byName: the certificate for each server name; fallback for any other.
  PeerStub(std::map<std::string, crypto::x5O9::TLSCertificate> byName,
           crypto::x5O9::TLSCertificate fallback, Handler h)
      : byName_(std::move(byName)),
        fallback_(std::move(fallback)),
        handler_(std::move(h)),
        ssl_(net::ssl::context::tls_server) {
    SSL_CTX* ctx = ssl_.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    // Resuming sessions of verified clients needs a session context.
    static const unsigned char sid[] = "peer-stub";
    SSL_CTX_set_session_id_context(ctx, sid, sizeof sid - 1);
    fallback_.Use(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    SSL_CTX_set_tlsext_servername_callback(ctx, &PeerStub::onServerName);
    SSL_CTX_set_tlsext_servername_arg(ctx, this);
    SSL_CTX_set_alpn_select_cb(ctx, &PeerStub::onALPN, this);
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~PeerStub() { Stop(); }

  std::string Host() const { return "127.0.0.1"; }
  std::string Port() const { return std::to_string(port_); }
  // Completed handshakes, and how many of them resumed a session.
  int Handshakes() const { return handshakes_; }
  int Resumed() const { return resumed_; }
  int Requests() const { return requests_; }
  // Server names of every handshake attempt, in order.
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    return names_;
  }
  bool Stopped() const { return stopped_; }
  // Waits (at most 5 s) until the stub has closed n connections after a reply.
  void WaitClosed(int n) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (closed_ < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The protocols the last client offered, in wire form.
  std::string Offered() {
    std::lock_guard lock(mu_);
    return offered_;
  }

  void Stop() {
    if (stopped_.exchange(true)) return;
    {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
    }
    thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
    fds_.shutdownAll();
    for (auto& t : conns_) t.join();
  }

 private:
  static int onServerName(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<PeerStub*>(arg);
    const char* sn = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::string name = sn ? sn : "";
    {
      std::lock_guard lock(self->mu_);
      self->names_.push_back(name);
    }
    auto it = self->byName_.find(name);
    if (it != self->byName_.end()) it->second.Use(ssl);
    return SSL_TLSEXT_ERR_OK;
  }

  static int onALPN(SSL*, const unsigned char** out, unsigned char* outlen,
                    const unsigned char* in, unsigned int inlen, void* arg) {
    auto* self = static_cast<PeerStub*>(arg);
    {
      std::lock_guard lock(self->mu_);
      self->offered_.assign(reinterpret_cast<const char*>(in), inlen);
    }
    for (unsigned i = 0; i < inlen; i += 1 + in[i]) {
      if (in[i] == 8 && i + 9 <= inlen && std::string_view((const char*)in + i + 1, 8) == "http/1.1") {
        *out = in + i + 1;
        *outlen = 8;
        return SSL_TLSEXT_ERR_OK;
      }
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

  void acceptLoop() {
    for (;;) {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (stopped_) return;
      if (ec) continue;
      fds_.add(s.native_handle());
      conns_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket s) {
    beast::ssl_stream<tcp::socket> stream(std::move(s), ssl_);
    FdSet::Guard guard{fds_, beast::get_lowest_layer(stream).native_handle()};
    boost::system::error_code ec;
    stream.handshake(net::ssl::stream_base::server, ec);
    if (ec) return;
    SSL* ssl = stream.native_handle();
    ++handshakes_;
    if (SSL_session_reused(ssl)) ++resumed_;
    mtls::Identity client;
    if (auto id = mtls::PeerIdentity(ssl)) client = *id;
    std::string name;
    if (const char* sn = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) name = sn;
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    std::string alpn(reinterpret_cast<const char*>(proto), len);
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      http::read(stream, buf, req, ec);
      if (ec) return;
      ++requests_;
      http::response<http::string_body> res{http::status::ok, 11};
      StubRequest x{req, res, name, alpn, client};
      handler_(x);
      if (stopped_) return;
      if (x.chunked) {
        res.chunked(true);
      } else {
        res.prepare_payload();
      }
      http::write(stream, res, ec);
      if (ec) return;
      if (x.closeAfter) {
        SSL_shutdown(ssl);  // close_notify, without waiting for the client's
        beast::get_lowest_layer(stream).close(ec);
        ++closed_;
        return;
      }
    }
  }

  std::map<std::string, crypto::x5O9::TLSCertificate> byName_;
  crypto::x5O9::TLSCertificate fallback_;
  Handler handler_;
  net::io_context ioc_;
  net::ssl::context ssl_;
  tcp::acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  std::thread thread_;
  std::vector<std::thread> conns_;
  FdSet fds_;
  std::mutex mu_;
  std::vector<std::string> names_;
  std::string offered_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> handshakes_{0}, resumed_{0}, requests_{0}, closed_{0};
};

// Waits, for at most limit, until stub is stopped; for handlers that never
// answer.
inline void waitStopped(const PeerStub& stub, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!stub.Stopped() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace ostrel::internal::cluster::testing
