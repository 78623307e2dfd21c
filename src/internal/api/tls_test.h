// Test helpers for loopback TLS: a Beast client, and the openssl and curl
// command-line tools.
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/io.h"
#include "internal/testkit/certs.h"
#include "internal/testkit/files.h"
#include "internal/testkit/tools.h"

namespace ostrel::internal::api::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using testkit::CertPtr;
using testkit::KeyPtr;
using testkit::TempDir;

// The same public key with a private exponent that does not belong to it:
// it passes the key-pair check but cannot make a valid signature.
inline KeyPtr rsaImpostor(EVP_PKEY* real) {
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(real, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(real, OSSL_PKEY_PARAM_RSA_E, &e);
  BIGNUM* d = BN_new();
  BN_rand_range(d, n);
  KeyPtr out = testkit::KeyFromParams("RSA", [&](OSSL_PARAM_BLD* bld) {
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d);
  });
  BN_free(n);
  BN_free(e);
  BN_clear_free(d);
  return out;
}

struct ClientOptions {
  int min_version = TLS1_2_VERSION;
  int max_version = 0;
  std::string tls13_suites;  // empty: OpenSSL's default
  std::string tls12_ciphers;
  int security_level = -1;
  KeyPtr key;  // with cert: the client certificate
  CertPtr cert;
  std::string server_name;  // sent as SNI when not empty
  int receive_buffer = 0;   // SO_RCVBUF before connecting; 0: the system's
};

// A blocking HTTPS client over Beast. Reads time out after 10 s, so a test
// whose server never answers fails instead of hanging.
class Client {
 public:
  explicit Client(const ClientOptions& o = {})
      : ctx_(asio::ssl::context::tls_client),
        server_name_(o.server_name),
        receive_buffer_(o.receive_buffer) {
    SSL_CTX* c = ctx_.native_handle();
    if (o.security_level >= 0) SSL_CTX_set_security_level(c, o.security_level);
    SSL_CTX_set_min_proto_version(c, o.min_version);
    SSL_CTX_set_max_proto_version(c, o.max_version);
    if (!o.tls13_suites.empty()) {
      EXPECT_EQ(SSL_CTX_set_ciphersuites(c, o.tls13_suites.c_str()), 1);
    }
    if (!o.tls12_ciphers.empty()) {
      EXPECT_EQ(SSL_CTX_set_cipher_list(c, o.tls12_ciphers.c_str()), 1);
    }
    if (o.cert) {
      EXPECT_EQ(SSL_CTX_use_certificate(c, o.cert.get()), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey(c, o.key.get()), 1);
    }
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  }

  // Connects and shakes hands, offering session when given; the
  // handshake's error, if any.
  boost::system::error_code Connect(uint16_t port, SSL_SESSION* session = nullptr) {
    stream_.emplace(io_, ctx_);
    if (!server_name_.empty())
      SSL_set_tlsext_host_name(stream_->native_handle(), server_name_.c_str());
    if (session) SSL_set_session(stream_->native_handle(), session);
    boost::system::error_code ec;
    if (receive_buffer_ > 0) {
      auto& sock = beast::get_lowest_layer(*stream_);
      sock.open(tcp::v4(), ec);
      if (ec) return ec;
      sock.set_option(asio::socket_base::receive_buffer_size(receive_buffer_), ec);
      if (ec) return ec;
    }
    beast::get_lowest_layer(*stream_).connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return ec;
    timeval tv{10, 0};
    int fd = beast::get_lowest_layer(*stream_).native_handle();
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    stream_->handshake(asio::ssl::stream_base::client, ec);
    return ec;
  }

  SSL* ssl() { return stream_->native_handle(); }
  // The session to resume later (TLS 1.3 tickets arrive after a response).
  // Marks the connection as shut down: OpenSSL makes the session of a
  // connection freed without a shutdown unresumable.
  std::shared_ptr<SSL_SESSION> Session() {
    SSL_set_shutdown(ssl(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    return std::shared_ptr<SSL_SESSION>(SSL_get1_session(ssl()), SSL_SESSION_free);
  }
  bool Resumed() { return SSL_session_reused(ssl()) == 1; }
  // The common name of the server's certificate.
  std::string ServerCN() {
    X509* x = SSL_get0_peer_certificate(ssl());
    if (!x) return "";
    char cn[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    return cn;
  }
  void Disconnect() {
    boost::system::error_code ec;
    beast::get_lowest_layer(*stream_).close(ec);
  }

  // Sends req, with a Host field when it has none; false when writing failed.
  bool Send(http::request<http::string_body> req) {
    if (!req.chunked()) req.prepare_payload();
    if (req.version() == 11 && req.count(http::field::host) == 0)
      req.set(http::field::host, "127.0.0.1");
    boost::system::error_code ec;
    http::write(*stream_, req, ec);
    return !ec;
  }
  // Sends bytes as they are.
  bool SendRaw(std::string_view data) {
    boost::system::error_code ec;
    asio::write(*stream_, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }
  // The next response, or nullopt when the connection ended first.
  std::optional<http::response<http::string_body>> Receive() {
    http::response<http::string_body> resp;
    boost::system::error_code ec;
    http::read(*stream_, buf_, resp, ec);
    if (ec) return std::nullopt;
    return resp;
  }
  std::optional<http::response<http::string_body>> Do(http::verb verb, const std::string& target,
                                                      std::string body = "") {
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, "127.0.0.1");
    req.body() = std::move(body);
    if (!Send(std::move(req))) return std::nullopt;
    return Receive();
  }
  // Reads what arrives next, at most buf's size; 0 at the end or on failure.
  size_t ReadSome(std::span<char> buf) {
    boost::system::error_code ec;
    size_t n = stream_->read_some(asio::buffer(buf.data(), buf.size()), ec);
    return ec ? 0 : n;
  }
  // Whether the server closed the connection (a read returns its end).
  bool ClosedByServer() {
    char c;
    boost::system::error_code ec;
    stream_->read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
           ec == asio::error::connection_reset;
  }

 private:
  asio::io_context io_;
  asio::ssl::context ctx_;
  std::string server_name_;
  int receive_buffer_;
  std::optional<asio::ssl::stream<tcp::socket>> stream_;
  beast::flat_buffer buf_;
};

// Collects the lines written to it. Thread-safe.
class LineLog : public base::Writer {
 public:
  base::Error Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  bool Contains(std::string_view part) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A one-shot signal with a bounded wait.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline std::string opensslCommand() { return testkit::OpenSSLCommand(); }

inline std::string curlCommand() {
  for (const char* p : {"/usr/bin/curl", "/usr/local/bin/curl"})
    if (std::filesystem::exists(p)) return p;
  return "";
}

// Runs a shell command; its standard output and exit status.
inline int run(const std::string& cmd, std::string* out) { return testkit::RunCommand(cmd, out); }

}  // namespace ostrel::internal::api::testing
