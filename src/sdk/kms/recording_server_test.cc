// The loopback HTTPS server of the client tests (no tests of its own).
#include "sdk/kms/recording_server.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "internal/testkit/certs.h"

namespace ostrel::sdk::kms::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// One certificate for every server of the process, so that one set of
// trusted roots serves them all.
const ostrel::internal::testkit::Cert& serverCert() {
  // Built on first use, under the language's guarantee that a local static is initialised once
  // even if threads race. It is never deleted, so no destructor at exit can take the certificate
  // from code that still refers to it.
  static const auto* c = new ostrel::internal::testkit::Cert(ostrel::internal::testkit::SelfSigned(
      {.CommonName = "127.0.0.1", .IPs = {"127.0.0.1"}, .CA = true,
       .Usage = ostrel::internal::testkit::Usage::Server}));
  return *c;
}

}  // namespace

const std::string& ServerCertificatePEM() {
  static const auto* pem = new std::string(serverCert().CertPEM());
  return *pem;
}

// State shared by the accept thread, the connection threads and the public methods. mu guards
// handler, requests, conns and stopping. workers grows only in the accept loop, so the destructor
// may walk it without the lock once that loop has been joined.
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
      // Taken only after accept returns, so waiting for a client holds up nobody. A socket
      // accepted during a stop is either already in conns, where the destructor shuts it down, or
      // meets stopping here and is closed unserved.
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
    // Outlives the parser of a single request: a read may take in bytes past the end of one
    // message, and they begin the next.
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 64 << 20 is 67108864 bytes (64 MiB); a longer body makes the read fail, which ends the
      // connection without recording the request.
      parser.body_limit(64 << 20);
      http::read(stream, buf, parser, ec);
      if (ec) break;
      const auto& req = parser.get();
      RecordedRequest rec;
      rec.Method = std::string(req.method_string());
      rec.Target = std::string(req.target());
      for (const auto& f : req) rec.Headers.emplace_back(f.name_string(), f.value());
      rec.Body = req.body();
      // Copied under the lock but called outside it, so a handler may itself call Requests() or
      // SetHandler(), and a slow one does not stall other connections. The request is recorded
      // first, so the handler already finds it in Requests().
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
      // A Content-Length given by the handler stands even if it disagrees with the body; otherwise
      // it is computed here.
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
  SSL_CTX* ctx = s.tls.native_handle();
  serverCert().Use(ctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Ask for a client certificate and take whatever comes.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });

  // Port 0 lets the system pick a free port, which is read back below for Host(). Listening starts
  // before the constructor returns, so a client can connect at once.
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
  // The accept loop goes first, since it may still be adding a worker. mu is released by now
  // because connection threads take it on their way out.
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
  // A connection that has already copied the old handler still answers its current request with
  // it.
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
