// Test helpers for loopback TLS: keys, self-signed certificates, a Beast
// client, and the openssl and curl command-line tools.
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
#include <string>
#include <vector>

#include "base/io.h"
#include "internal/crypto/x5O9/certificate.h"

namespace ostrel::internal::api::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertPtr = std::shared_ptr<X509>;

inline KeyPtr ecKey() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }
inline KeyPtr rsaKey() { return KeyPtr(EVP_RSA_gen(2048), EVP_PKEY_free); }
inline KeyPtr mldsaKey() {
  return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ML-DSA-44"), EVP_PKEY_free);
}

inline CertPtr selfSigned(EVP_PKEY* key, const char* cn) {
  CertPtr x(X509_new(), X509_free);
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key);
  const EVP_MD* md = EVP_PKEY_is_a(key, "EC") || EVP_PKEY_is_a(key, "RSA") ? EVP_sha256() : nullptr;
  EXPECT_GT(X509_sign(x.get(), key, md), 0);
  return x;
}

inline crypto::x5O9::TLSCertificate tlsCertificate(KeyPtr key, CertPtr cert) {
  crypto::x5O9::TLSCertificate c;
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  c.Certificate.emplace_back(der, der + n);
  OPENSSL_free(der);
  c.PrivateKey = std::move(key);
  c.Leaf = std::move(cert);
  return c;
}

// The same public key with a private exponent that does not belong to it:
// it passes the key-pair check but cannot make a valid signature.
inline KeyPtr rsaImpostor(EVP_PKEY* real) {
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(real, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(real, OSSL_PKEY_PARAM_RSA_E, &e);
  BIGNUM* d = BN_new();
  BN_rand_range(d, n);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* out = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  BN_clear_free(d);
  return KeyPtr(out, EVP_PKEY_free);
}

inline void writePEM(const std::string& cert_path, const std::string& key_path, X509* cert,
                     EVP_PKEY* key) {
  FILE* f = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

struct ClientOptions {
  int min_version = TLS1_2_VERSION;
  int max_version = 0;
  std::string tls13_suites;  // empty: OpenSSL's default
  std::string tls12_ciphers;
  int security_level = -1;
  KeyPtr key;  // with cert: the client certificate
  CertPtr cert;
};

// A blocking HTTPS client over Beast. Reads time out after 10 s, so a test
// whose server never answers fails instead of hanging.
class Client {
 public:
  explicit Client(const ClientOptions& o = {}) : ctx_(asio::ssl::context::tls_client) {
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

  // Connects and shakes hands; the handshake's error, if any.
  boost::system::error_code Connect(uint16_t port) {
    stream_.emplace(io_, ctx_);
    boost::system::error_code ec;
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

  // Sends req; false when writing failed.
  bool Send(http::request<http::string_body> req) {
    if (!req.chunked()) req.prepare_payload();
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

// The openssl 3.5 tool of the bootstrap's cache with its library path, or "".
inline std::string opensslCommand() {
  std::string cache;
  if (const char* c = std::getenv("OSTREL_CACHE"))
    cache = c;
  else if (const char* x = std::getenv("XDG_CACHE_HOME"))
    cache = std::string(x) + "/ostrel";
  else if (const char* h = std::getenv("HOME"))
    cache = std::string(h) + "/.cache/ostrel";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(cache, ec)) {
    if (e.path().filename().string().starts_with("openssl-3.") &&
        std::filesystem::exists(e.path() / "bin/openssl")) {
      return "LD_LIBRARY_PATH=" + (e.path() / "lib").string() + " " +
             (e.path() / "bin/openssl").string();
    }
  }
  return "";
}

inline std::string curlCommand() {
  for (const char* p : {"/usr/bin/curl", "/usr/local/bin/curl"})
    if (std::filesystem::exists(p)) return p;
  return "";
}

// Runs a shell command; its standard output and exit status.
inline int run(const std::string& cmd, std::string* out) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  int rc = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "api-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = t;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace ostrel::internal::api::testing
