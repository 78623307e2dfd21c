// Test helpers: a loopback HTTPS server and an HTTP CONNECT proxy on Beast,
// with a self-signed server certificate from the test kit. Each connection is served
// on its own thread with blocking I/O; Stop (or the destructor) ends them all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "internal/testkit/certs.h"
#include "sdk/kms/internal/https/tls_config.h"

namespace ostrel::sdk::kms::internal::https::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Sockets of live connections, so that Stop can end blocking reads. A socket
// leaves the set before it is closed, so its number is never shut down after
// the system has reused it.
class FdSet {
 public:
  void add(int fd) {
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
  }
  void remove(int fd) {
    std::lock_guard lock(mu_);
    std::erase(fds_, fd);
  }
  void shutdownAll() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  // Removes fd from the set when it goes out of scope.
  struct Guard {
    FdSet& set;
    int fd;
    ~Guard() { set.remove(fd); }
  };

 private:
  std::mutex mu_;
  std::vector<int> fds_;
  bool stopped_ = false;
};

// A self-signed ECDSA P-256 certificate for the given subject alternative
// names ("DNS:localhost,IP:127.0.0.1"), its own root.
struct ServerCert {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;

  explicit ServerCert(
      const std::string& sans = "DNS:localhost,DNS:server.test,IP:127.0.0.1,IP:::1") {
    ostrel::internal::testkit::CertShape shape{.CommonName = "test server", .CA = true};
    for (size_t at = 0; at < sans.size();) {
      size_t comma = std::min(sans.find(',', at), sans.size());
      std::string_view san = std::string_view(sans).substr(at, comma - at);
      if (san.starts_with("DNS:")) shape.DNSNames.emplace_back(san.substr(4));
      if (san.starts_with("IP:")) shape.IPs.emplace_back(san.substr(3));
      at = comma + 1;
    }
    auto made = ostrel::internal::testkit::SelfSigned(shape);
    key = made.Key;
    cert = made.X509;
  }

  // A given pair.
  ServerCert(std::shared_ptr<EVP_PKEY> k, std::shared_ptr<X509> c)
      : key(std::move(k)), cert(std::move(c)) {}

  std::shared_ptr<X509_STORE> Roots() const {
    return ostrel::internal::testkit::Cert{key, cert}.Roots();
  }
};

// What a handler sees of the connection and may ask of it.
struct Exchange {
  const http::request<http::string_body>& req;
  http::response<http::string_body>& res;
  // DER SubjectPublicKeyInfo of the client's certificate; empty without one.
  base::Bytes clientKey;
  // The name the client sent (SNI), and the protocol chosen by ALPN.
  std::string serverName;
  std::string alpn;
  // Reply in chunks, without Content-Length.
  bool chunked = false;
  // Close the connection after this reply, without announcing it.
  bool closeAfter = false;
  // Bytes written in place of res, after which the connection closes.
  std::optional<std::string> raw{};
};

class TestServer {
 public:
  using Handler = std::function<void(Exchange&)>;

  explicit TestServer(Handler h, const ServerCert& cert = ServerCert(),
                      const std::string& address = "127.0.0.1")
      : handler_(std::move(h)), ssl_(net::ssl::context::tls_server) {
    SSL_CTX* ctx = ssl_.native_handle();
    SSL_CTX_use_certificate(ctx, cert.cert.get());
    SSL_CTX_use_PrivateKey(ctx, cert.key.get());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Ask for a client certificate and accept any: the tests look at its key.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    // Sessions of clients that keep them can then be resumed.
    static const unsigned char sid[] = "test-server";
    SSL_CTX_set_session_id_context(ctx, sid, sizeof sid - 1);
    SSL_CTX_set_tlsext_servername_callback(ctx, &TestServer::onServerName);
    SSL_CTX_set_tlsext_servername_arg(ctx, this);
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned int inlen, void* arg) {
          {
            auto* self = static_cast<TestServer*>(arg);
            std::lock_guard lock(self->mu_);
            self->offered_.assign(reinterpret_cast<const char*>(in), inlen);
          }
          for (unsigned i = 0; i + 1 <= inlen;) {
            unsigned n = in[i];
            if (n == 8 && i + 1 + n <= inlen &&
                std::string_view((const char*)in + i + 1, 8) == "http/1.1") {
              *out = in + i + 1;
              *outlen = 8;
              return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + n;
          }
          return SSL_TLSEXT_ERR_NOACK;
        },
        this);
    tcp::endpoint ep(net::ip::make_address(address), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    address_ = ep.address();
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~TestServer() { Stop(); }

  // "127.0.0.1:port"
  std::string Addr() const {
    return address_.is_v6() ? "[" + address_.to_string() + "]:" + std::to_string(port_)
                            : address_.to_string() + ":" + std::to_string(port_);
  }
  unsigned short Port() const { return port_; }
  int Connections() const { return connections_; }
  int Requests() const { return requests_; }
  // Connections the server has closed by itself (closeAfter).
  int Closed() const { return closed_; }
  // So many of the next connections are closed at once, before TLS.
  std::atomic<int> dropNext{0};
  // Completed handshakes, and how many of them resumed a session.
  int Handshakes() const { return handshakes_; }
  int Resumed() const { return resumed_; }
  bool Stopped() const { return stopped_; }
  // Presents cert to clients that send name (SNI); others get the default.
  // Call before the first connection.
  void ServeName(const std::string& name, const ServerCert& cert) {
    std::lock_guard lock(mu_);
    byName_.emplace(name, cert);
  }
  // The server names of every handshake, in order, and the protocols (ALPN,
  // wire form) that the last client offered.
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    return names_;
  }
  std::string Offered() {
    std::lock_guard lock(mu_);
    return offered_;
  }

  void Stop() {
    if (stopped_.exchange(true)) return;
    // Wake the accept loop with a connection of our own.
    {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(address_, port_), ec);
    }
    thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);  // refuse connections from now on
    fds_.shutdownAll();
    for (auto& t : conns_) t.join();
  }

 private:
  static int onServerName(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<TestServer*>(arg);
    const char* sn = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::string name = sn ? sn : "";
    std::lock_guard lock(self->mu_);
    self->names_.push_back(name);
    auto it = self->byName_.find(name);
    if (it != self->byName_.end()) {
      SSL_use_certificate(ssl, it->second.cert.get());
      SSL_use_PrivateKey(ssl, it->second.key.get());
    }
    return SSL_TLSEXT_ERR_OK;
  }

  void acceptLoop() {
    for (;;) {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (stopped_) return;
      if (ec) continue;
      ++connections_;
      if (dropNext > 0) {
        --dropNext;
        continue;  // closes s
      }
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
    ++handshakes_;
    if (SSL_session_reused(stream.native_handle())) ++resumed_;
    base::Bytes clientKey;
    if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
      unsigned char* der = nullptr;
      int n = i2d_PUBKEY(X509_get0_pubkey(peer), &der);
      if (n > 0) clientKey.assign(der, der + n);
      OPENSSL_free(der);
      X509_free(peer);
    }
    std::string serverName, alpn;
    if (const char* sn = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name))
      serverName = sn;
    const unsigned char* proto = nullptr;
    unsigned int protoLen = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &proto, &protoLen);
    alpn.assign(reinterpret_cast<const char*>(proto), protoLen);
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      http::read(stream, buf, req, ec);
      if (ec) return;
      ++requests_;
      http::response<http::string_body> res{http::status::ok, 11};
      Exchange x{req, res, clientKey, serverName, alpn};
      handler_(x);
      if (x.raw) {
        net::write(stream, net::buffer(*x.raw), ec);
        beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
      if (x.chunked) {
        res.chunked(true);
      } else {
        res.prepare_payload();
      }
      http::write(stream, res, ec);
      if (ec) return;
      if (x.closeAfter) {
        beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ec);
        ++closed_;
        return;
      }
      if (!res.keep_alive()) return;
    }
  }

  Handler handler_;
  net::io_context ioc_;
  net::ssl::context ssl_;
  tcp::acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  net::ip::address address_;
  std::thread thread_;
  std::vector<std::thread> conns_;  // touched by the accept thread, then by Stop
  FdSet fds_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> connections_{0}, requests_{0}, closed_{0}, handshakes_{0}, resumed_{0};
  std::map<std::string, ServerCert> byName_;
  std::mutex mu_;
  std::vector<std::string> names_;
  std::string offered_;
};

// Where a proxy sends a target host: the fixed map first; other names under
// ".test" go to 127.0.0.1; addresses as they are.
inline std::string resolveTestHost(const std::map<std::string, std::string>& names,
                                   const std::string& host) {
  if (auto it = names.find(host); it != names.end()) return it->second;
  if (host.ends_with(".test")) return "127.0.0.1";
  return host;
}

// The loopback listener of a proxy: each connection is served on a thread of
// its own. Declared after what serve uses, it goes first: accepting ends,
// every socket in Fds() is shut down and the threads are joined.
class proxyListener {
 public:
  using Serve = std::function<void(std::shared_ptr<tcp::socket>)>;
  proxyListener(net::io_context& ioc, Serve serve) : acceptor_(ioc), serve_(std::move(serve)) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    endpoint_ = acceptor_.local_endpoint();
  }
  ~proxyListener() {
    stopped_ = true;
    if (thread_.joinable()) {
      // Wake the accept loop with a connection of our own.
      tcp::socket s(acceptor_.get_executor());
      boost::system::error_code ec;
      s.connect(endpoint_, ec);
      s.close(ec);
      thread_.join();
    }
    fds_.shutdownAll();
    for (auto& t : threads_) t.join();
  }

  // Accepts from now on; called once the owner is set up.
  void Start() {
    thread_ = std::thread([this] { acceptLoop(); });
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(endpoint_.port()); }
  FdSet& Fds() { return fds_; }

 private:
  void acceptLoop() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(acceptor_.get_executor());
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      if (stopped_) return;
      if (ec) continue;
      fds_.add(s->native_handle());
      threads_.emplace_back([this, s] { serve_(s); });
    }
  }

  tcp::acceptor acceptor_;
  Serve serve_;
  tcp::endpoint endpoint_;
  std::thread thread_;
  std::vector<std::thread> threads_;
  FdSet fds_;
  std::atomic<bool> stopped_{false};
};

// Copies bytes from one stream to the other until either side ends.
template <class A, class B>
void relayStreams(A& a, B& b, tcp::socket& aSock, tcp::socket& bSock) {
  auto copy = [](auto& from, auto& to, tcp::socket& toSock) {
    char data[16384];
    boost::system::error_code e;
    for (;;) {
      size_t n = from.read_some(net::buffer(data), e);
      if (e || n == 0) break;
      net::write(to, net::buffer(data, n), e);
      if (e) break;
    }
    toSock.shutdown(tcp::socket::shutdown_send, e);
  };
  std::thread back([&] { copy(b, a, aSock); });
  copy(a, b, bSock);
  back.join();  // ends when the peer closes, or when the proxy stops
}

// An HTTP proxy that serves CONNECT only, resolving names through a fixed map
// and the ".test" rule (so that tests reach loopback servers by name) and
// relaying bytes. Its options script the faults a client must handle.
class ConnectProxy {
 public:
  struct Options {
    // Requires this Proxy-Authorization value; others are answered 407.
    std::string RequireAuthorization{};
    // Sent right after the 200 reply, before any byte of the tunnel.
    std::string AfterReply{};
    // Reads the request and never answers, until the proxy stops.
    bool Stall = false;
    // Speaks TLS with its clients, presenting this certificate.
    std::optional<ServerCert> TLS{};
  };

  explicit ConnectProxy(std::map<std::string, std::string> names)
      : ConnectProxy(std::move(names), Options()) {}
  ConnectProxy(std::map<std::string, std::string> names, Options opts)
      : names_(std::move(names)), opts_(std::move(opts)), ssl_(net::ssl::context::tls_server) {
    if (opts_.TLS) {
      SSL_CTX_use_certificate(ssl_.native_handle(), opts_.TLS->cert.get());
      SSL_CTX_use_PrivateKey(ssl_.native_handle(), opts_.TLS->key.get());
      SSL_CTX_set_alpn_select_cb(
          ssl_.native_handle(),
          [](SSL*, const unsigned char**, unsigned char*, const unsigned char* in,
             unsigned int inlen, void* arg) {
            auto* self = static_cast<ConnectProxy*>(arg);
            std::lock_guard lock(self->mu_);
            self->alpn_.assign(reinterpret_cast<const char*>(in), inlen);
            return SSL_TLSEXT_ERR_NOACK;
          },
          this);
    }
    listener_.Start();
  }

  std::string Addr() const { return listener_.Addr(); }
  int Tunnels() const { return tunnels_; }
  // Requests read (CONNECT or not), tunnels or not.
  int Requests() const { return requests_; }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  std::string LastAuthorization() {
    std::lock_guard lock(mu_);
    return auth_;
  }
  // The ALPN protocols (wire form) that the last TLS client offered.
  std::string OfferedALPN() {
    std::lock_guard lock(mu_);
    return alpn_;
  }
  // The server names (SNI) that TLS clients sent.
  std::vector<std::string> ServerNames() {
    std::lock_guard lock(mu_);
    return names_seen_;
  }

 private:
  void serve(std::shared_ptr<tcp::socket> client) {
    FdSet::Guard clientGuard{listener_.Fds(), client->native_handle()};
    if (!opts_.TLS) {
      serveOn(*client, *client);
      return;
    }
    beast::ssl_stream<tcp::socket&> tls(*client, ssl_);
    boost::system::error_code ec;
    tls.handshake(net::ssl::stream_base::server, ec);
    if (ec) return;
    if (const char* sn = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name)) {
      std::lock_guard lock(mu_);
      names_seen_.push_back(sn);
    }
    serveOn(tls, *client);
  }

  template <class S>
  void serveOn(S& client, tcp::socket& clientSock) {
    boost::system::error_code ec;
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> p;
    http::read_header(client, buf, p, ec);
    if (ec) return;
    ++requests_;
    auto& req = p.get();
    std::string target(req.target());
    std::string auth(req[http::field::proxy_authorization]);
    {
      std::lock_guard lock(mu_);
      targets_.push_back(target);
      auth_ = auth;
    }
    if (opts_.Stall) {
      char c;
      clientSock.read_some(net::buffer(&c, 1), ec);  // until the peer or Stop ends it
      return;
    }
    if (!opts_.RequireAuthorization.empty() && auth != opts_.RequireAuthorization) {
      net::write(client,
                 net::buffer(std::string("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                         "Proxy-Authenticate: Basic realm=\"test\"\r\n"
                                         "Content-Length: 0\r\n\r\n")),
                 ec);
      return;
    }
    size_t colon = target.rfind(':');
    std::string host = target.substr(0, colon), port = target.substr(colon + 1);
    if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
    host = resolveTestHost(names_, host);
    tcp::socket upstream(ioc_);
    if (req.method() == http::verb::connect) {
      upstream.connect(tcp::endpoint(net::ip::make_address(host, ec),
                                     static_cast<unsigned short>(std::stoi(port))),
                       ec);
    } else {
      ec = net::error::operation_not_supported;
    }
    if (ec) {
      net::write(client, net::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n")), ec);
      return;
    }
    listener_.Fds().add(upstream.native_handle());
    FdSet::Guard upstreamGuard{listener_.Fds(), upstream.native_handle()};
    ++tunnels_;
    net::write(client,
               net::buffer("HTTP/1.1 200 Connection established\r\n\r\n" + opts_.AfterReply), ec);
    relayStreams(client, upstream, clientSock, upstream);
  }

  std::map<std::string, std::string> names_;
  Options opts_;
  net::io_context ioc_;
  net::ssl::context ssl_;
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::string auth_;
  std::string alpn_;
  std::vector<std::string> names_seen_;
  std::atomic<int> tunnels_{0}, requests_{0};
  proxyListener listener_{ioc_, [this](std::shared_ptr<tcp::socket> s) { serve(std::move(s)); }};
};

// A SOCKS5 proxy (RFC 1928, with the login of RFC 1929) that relays to
// loopback, names resolved as ConnectProxy does. The script sets what it
// answers at each step.
class Socks5Proxy {
 public:
  struct Script {
    // Version byte of the greeting answer.
    int Version = 5;
    // Method byte chosen; -1: 2 (login) when User is set, else 0.
    int Method = -1;
    // The login it accepts (method 2).
    std::string User{};
    std::string Password{};
    // Reply code to the connect request; 0 relays.
    int Reply = 0;
    // Address type of the bound address in the reply (1, 3 or 4, or another).
    int AddrType = 1;
  };

  Socks5Proxy() : Socks5Proxy(Script()) {}
  explicit Socks5Proxy(Script script) : script_(std::move(script)) { listener_.Start(); }

  std::string Addr() const { return listener_.Addr(); }
  struct Seen {
    std::string Greeting;  // the methods offered, raw
    std::string User, Password;
    int AddrType = 0;
    std::string Host;  // name, or address text
    int Port = 0;
  };
  std::vector<Seen> Log() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve(std::shared_ptr<tcp::socket> c) {
    FdSet::Guard guard{listener_.Fds(), c->native_handle()};
    boost::system::error_code ec;
    Seen seen;
    auto record = [&] {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
    };
    auto readN = [&](size_t n) {
      std::string b(n, '\0');
      net::read(*c, net::buffer(b), ec);
      return b;
    };
    std::string head = readN(2);
    if (ec) return;
    seen.Greeting = readN(static_cast<unsigned char>(head[1]));
    if (ec) return;
    int method = script_.Method >= 0 ? script_.Method : (script_.User.empty() ? 0 : 2);
    std::string answer{static_cast<char>(script_.Version), static_cast<char>(method)};
    net::write(*c, net::buffer(answer), ec);
    if (ec || script_.Version != 5 || method == 255) return record();
    if (method == 2) {
      std::string v = readN(2);
      if (ec) return record();
      seen.User = readN(static_cast<unsigned char>(v[1]));
      std::string plen = readN(1);
      if (ec) return record();
      seen.Password = readN(static_cast<unsigned char>(plen[0]));
      bool ok = seen.User == script_.User && seen.Password == script_.Password;
      net::write(*c, net::buffer(std::string{1, static_cast<char>(ok ? 0 : 1)}), ec);
      if (!ok || ec) return record();
    }
    std::string req = readN(4);
    if (ec) return record();
    seen.AddrType = static_cast<unsigned char>(req[3]);
    if (seen.AddrType == 1) {
      std::string a = readN(4);
      net::ip::address_v4::bytes_type b;
      std::copy(a.begin(), a.end(), b.begin());
      seen.Host = net::ip::address_v4(b).to_string();
    } else if (seen.AddrType == 4) {
      std::string a = readN(16);
      net::ip::address_v6::bytes_type b;
      std::copy(a.begin(), a.end(), b.begin());
      seen.Host = net::ip::address_v6(b).to_string();
    } else if (seen.AddrType == 3) {
      std::string n = readN(1);
      if (ec) return record();
      seen.Host = readN(static_cast<unsigned char>(n[0]));
    }
    std::string port = readN(2);
    if (ec) return record();
    seen.Port = (static_cast<unsigned char>(port[0]) << 8) | static_cast<unsigned char>(port[1]);
    record();
    tcp::socket upstream(ioc_);
    int reply = script_.Reply;
    if (reply == 0) {
      upstream.connect(
          tcp::endpoint(net::ip::make_address(resolveTestHost({}, seen.Host), ec),
                        static_cast<unsigned short>(seen.Port)),
          ec);
      if (ec) reply = 5;
    }
    std::string out{5, static_cast<char>(reply), 0, static_cast<char>(script_.AddrType)};
    if (script_.AddrType == 3) {
      out += static_cast<char>(4);
      out += "host";
    } else if (script_.AddrType == 4) {
      out += std::string(16, '\0');
    } else {
      out += std::string("\x7f\0\0\x01", 4);
    }
    out += std::string("\0\0", 2);
    net::write(*c, net::buffer(out), ec);
    if (ec || reply != 0) return;
    listener_.Fds().add(upstream.native_handle());
    FdSet::Guard upstreamGuard{listener_.Fds(), upstream.native_handle()};
    relayStreams(*c, upstream, *c, upstream);
  }

  Script script_;
  net::io_context ioc_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  proxyListener listener_{ioc_, [this](std::shared_ptr<tcp::socket> s) { serve(std::move(s)); }};
};

}  // namespace ostrel::sdk::kms::internal::https::testing
