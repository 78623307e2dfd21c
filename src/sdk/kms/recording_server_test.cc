// The loopback HTTPS server of the client tests (no tests of its own).
#include "sdk/kms/recording_server.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <stdexcept>

namespace ostrel::sdk::kms::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("recording server: ") + what);
}

void addExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed P-256 certificate for 127.0.0.1, valid for a day around now.
void makeCertificate(std::unique_ptr<EVP_PKEY, PKeyFree>& key, std::unique_ptr<X509, X509Free>& x) {
  key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key");
  x.reset(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key.get());
  addExt(x.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(x.get(), NID_ext_key_usage, "serverAuth");
  addExt(x.get(), NID_subject_alt_name, "IP:127.0.0.1");
  check(X509_sign(x.get(), key.get(), EVP_sha256()) > 0, "sign");
}

std::string toPEM(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

// One key and certificate for every server of the process, so that one set
// of trusted roots serves them all.
struct Identity {
  std::unique_ptr<EVP_PKEY, PKeyFree> key;
  std::unique_ptr<X509, X509Free> cert;
  std::string pem;
};

const Identity& serverIdentity() {
  static const Identity* id = [] {
    auto* i = new Identity;
    makeCertificate(i->key, i->cert);
    i->pem = toPEM(i->cert.get());
    return i;
  }();
  return *id;
}

}  // namespace

const std::string& ServerCertificatePEM() { return serverIdentity().pem; }

std::vector<std::string> RecordedRequest::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Headers)
    if (equalFold(k, name)) out.push_back(v);
  return out;
}

std::string RecordedRequest::Get(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (equalFold(k, name)) return v;
  return {};
}

struct RecordingServer::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::string host;

  mutable std::mutex mu;
  Handler handler;
  std::vector<RecordedRequest> requests;
  std::vector<int> conns;  // open connection sockets, shut down on stop
  bool stopping = false;

  std::thread acceptLoop;
  std::vector<std::thread> workers;

  void run() {
    for (;;) {
      tcp::socket sock(io);
      boost::system::error_code ec;
      acceptor.accept(sock, ec);
      std::lock_guard lock(mu);
      if (stopping) return;
      if (ec) continue;
      sock.set_option(tcp::no_delay(true), ec);
      conns.push_back(sock.native_handle());
      workers.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket sock) {
    asio::ssl::stream<tcp::socket> stream(std::move(sock), tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 << 20);
      http::read(stream, buf, parser, ec);
      if (ec) break;
      const auto& req = parser.get();
      RecordedRequest rec;
      rec.Method = std::string(req.method_string());
      rec.Target = std::string(req.target());
      for (const auto& f : req) rec.Headers.emplace_back(f.name_string(), f.value());
      rec.Body = req.body();
      Handler h;
      {
        std::lock_guard lock(mu);
        requests.push_back(rec);
        h = handler;
      }
      Reply reply = h ? h(rec) : Reply{};
      if (reply.Raw) {
        asio::write(stream, asio::buffer(*reply.Raw), ec);
        break;
      }
      http::response<http::string_body> resp;
      resp.version(11);
      resp.result(static_cast<unsigned>(reply.Status));
      for (const auto& [k, v] : reply.Headers) resp.insert(k, v);
      resp.body() = std::move(reply.Body);
      if (!resp.has_content_length()) resp.prepare_payload();
      resp.keep_alive(req.keep_alive());
      http::write(stream, resp, ec);
      if (ec || !req.keep_alive()) break;
    }
    stream.shutdown(ec);
    // Forgotten while the descriptor is still open, so its number is not reused.
    std::lock_guard lock(mu);
    std::erase(conns, stream.next_layer().native_handle());
  }
};

RecordingServer::RecordingServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.handler = std::move(handler);
  const Identity& id = serverIdentity();
  SSL_CTX* ctx = s.tls.native_handle();
  check(SSL_CTX_use_certificate(ctx, id.cert.get()) == 1, "use certificate");
  check(SSL_CTX_use_PrivateKey(ctx, id.key.get()) == 1, "use key");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Ask for a client certificate and take whatever comes.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });

  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.bind(ep);
  s.acceptor.listen();
  s.host = "127.0.0.1:" + std::to_string(s.acceptor.local_endpoint().port());
  s.acceptLoop = std::thread([&s] { s.run(); });
}

RecordingServer::~RecordingServer() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    // Wakes the blocked accept and every blocked read.
    ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
    for (int fd : s.conns) ::shutdown(fd, SHUT_RDWR);
  }
  s.acceptLoop.join();
  for (std::thread& t : s.workers) t.join();
}

std::string RecordingServer::Host() const { return impl_->host; }

std::vector<RecordedRequest> RecordingServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void RecordingServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

void RecordingServer::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::string DownHost() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Closed again at once: connecting to the port is refused.
  return "127.0.0.1:" + std::to_string(a.local_endpoint().port());
}

}  // namespace ostrel::sdk::kms::testing
