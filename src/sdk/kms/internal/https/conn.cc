#include "sdk/kms/internal/https/conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cstring>

namespace ostrel::sdk::kms::internal::https {
namespace {

namespace http = boost::beast::http;

constexpr unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr size_t kMaxTunnelHeader = 64 << 10;

// The text of the thread's latest OpenSSL error, clearing the queue.
std::string opensslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Where a connection's SSL object points back at its Conn. Not the app data
// slot: the stream keeps its own verification state there.
int connIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

X509Ptr parseDER(const base::Bytes& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Presents the configured client certificate when a server asks for one.
int clientCertCallback(SSL* ssl, void* arg) {
  const auto* cfg = static_cast<const TLSConfig*>(arg);
  auto* conn = static_cast<Conn*>(SSL_get_ex_data(ssl, connIndex()));
  auto fail = [&](std::string why) {
    if (conn) conn->certErr = std::move(why);
    return 0;
  };
  Certificate cert;
  if (cfg->GetClientCertificate) {
    CertificateRequestInfo info;
    if (const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(ssl)) {
      for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
        unsigned char* der = nullptr;
        int n = i2d_X509_NAME(sk_X509_NAME_value(names, i), &der);
        if (n <= 0) continue;
        info.AcceptableCAs.emplace_back(der, der + n);
        OPENSSL_free(der);
      }
    }
    base::Result<Certificate> got = cfg->GetClientCertificate(info);
    if (!got) return fail(got.error().Message());
    cert = std::move(*got);
  } else if (!cfg->Certificates.empty()) {
    cert = cfg->Certificates.front();
  }
  if (cert.Chain.empty()) return 1;  // answer without a certificate
  if (!cert.PrivateKey) return fail("certificate without private key");

  X509Ptr leaf;
  if (cert.Leaf) {
    X509_up_ref(cert.Leaf.get());
    leaf.reset(cert.Leaf.get());
  } else {
    leaf = parseDER(cert.Chain.front());
  }
  if (!leaf) return fail("invalid certificate");
  if (SSL_use_certificate(ssl, leaf.get()) != 1 ||
      SSL_use_PrivateKey(ssl, cert.PrivateKey.get()) != 1)
    return fail(opensslReason());
  SSL_clear_chain_certs(ssl);
  for (size_t i = 1; i < cert.Chain.size(); ++i) {
    X509Ptr c = parseDER(cert.Chain[i]);
    if (!c || SSL_add1_chain_cert(ssl, c.get()) != 1) return fail("invalid certificate chain");
  }
  return 1;
}

void setKeepAlive(tcp::socket& s, const TransportConfig& cfg) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(net::socket_base::keep_alive(true), ec);
  if (cfg.KeepAliveCount > 0)
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &cfg.KeepAliveCount,
                 sizeof cfg.KeepAliveCount);
  if (cfg.UserTimeout.count() > 0) {
    auto ms = static_cast<unsigned>(
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(cfg.UserTimeout)
                                 .count()));
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  }
  int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(cfg.KeepAlive).count());
  if (secs <= 0 && cfg.KeepAlive.count() > 0) secs = 1;
  if (secs <= 0) return;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Keeps a copy of a new client session in the cache of the connection it
// belongs to: OpenSSL marks the connection's own session unusable when the
// connection ends without close_notify.
int newSessionCallback(SSL* ssl, SSL_SESSION* session) {
  auto* conn = static_cast<Conn*>(SSL_get_ex_data(ssl, connIndex()));
  if (conn == nullptr || conn->sessions == nullptr) return 0;
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) conn->sessions->put(conn->sessionKey, copy);
  return 0;
}

}  // namespace

base::Result<std::shared_ptr<TLSContext>> newTLSContext(std::shared_ptr<const TLSConfig> cfg) {
  if (!cfg) cfg = std::make_shared<const TLSConfig>();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return base::Fail(base::Errorf("tls: {}", opensslReason()));
  auto tls = std::make_shared<TLSContext>();
  tls->ctx = std::make_unique<net::ssl::context>(raw);  // owns raw from here on
  tls->cfg = cfg;

  if (SSL_CTX_set_min_proto_version(raw, cfg->MinVersion ? cfg->MinVersion : TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(raw, cfg->MaxVersion) != 1)
    return base::Fail(base::Errorf("tls: invalid protocol versions: {}", opensslReason()));
  if (cfg->RootCAs) {
    SSL_CTX_set1_cert_store(raw, cfg->RootCAs.get());
  } else if (SSL_CTX_set_default_verify_paths(raw) != 1) {
    return base::Fail(base::Errorf("tls: loading the system's roots: {}", opensslReason()));
  }
  SSL_CTX_set_verify(raw, cfg->InsecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_alpn_protos(raw, kALPN, sizeof kALPN) != 0)
    return base::Fail(base::Errorf("tls: {}", opensslReason()));
  if (cfg->ClientSessionCache > 0) {
    tls->sessions = std::make_unique<SessionCache>(cfg->ClientSessionCache);
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(raw, newSessionCallback);
  } else {
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  }
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION);
  // The callback reads the settings that tls keeps alive with the context.
  SSL_CTX_set_cert_cb(raw, clientCertCallback, const_cast<TLSConfig*>(cfg.get()));
  return tls;
}

void Conn::closeAll() {
  boost::system::error_code ec;
  if (resolving) resolving->cancel();
  for (tcp::socket* s : dialing) s->close(ec);
  if (raw.is_open()) raw.close(ec);
  if (stream) boost::beast::get_lowest_layer(*stream).close(ec);
}

base::Error Conn::dial(const HostPort& addr, const TransportConfig& cfg) {
  const Clock::time_point deadline = Clock::now() + cfg.DialTimeout;
  const std::string where =
      "dial tcp " + (addr.host.find(':') != std::string::npos ? "[" + addr.host + "]:" + addr.port
                                                              : addr.host + ":" + addr.port);
  std::vector<tcp::endpoint> primaries, fallbacks;
  boost::system::error_code ec;
  net::ip::address literal = net::ip::make_address(addr.host, ec);
  unsigned long portNum = std::strtoul(addr.port.c_str(), nullptr, 10);
  if (portNum > 65535) return netError(where + ": invalid port");
  if (!ec) {
    primaries.emplace_back(literal, static_cast<unsigned short>(portNum));
  } else {
    tcp::resolver resolver(ioc);
    tcp::resolver::results_type results;
    resolving = &resolver;
    ErrorCode rec = run(
        [&](auto done) {
          resolver.async_resolve(addr.host, addr.port, tcp::resolver::numeric_service,
                                 [&, done](ErrorCode e, tcp::resolver::results_type r) {
                                   results = std::move(r);
                                   done(e);
                                 });
        },
        deadline);
    resolving = nullptr;
    if (aborted) return base::Canceled();
    if (timedOut) return netError(where + ": i/o timeout", true);
    if (rec) return netError(where + ": lookup " + addr.host + ": " + rec.message());
    for (const auto& r : results) {
      tcp::endpoint ep = r.endpoint();
      if (primaries.empty() || ep.protocol() == primaries.front().protocol()) {
        primaries.push_back(ep);
      } else {
        fallbacks.push_back(ep);
      }
    }
    if (primaries.empty()) return netError(where + ": lookup " + addr.host + ": no addresses");
  }
  return connect(primaries, fallbacks, where, deadline, cfg);
}

base::Error Conn::connect(const std::vector<tcp::endpoint>& primaries,
                          const std::vector<tcp::endpoint>& fallbacks, const std::string& where,
                          Clock::time_point deadline, const TransportConfig& cfg) {
  boost::system::error_code ec;
  tcp::socket first(ioc), second(ioc);
  dialing = {&first, &second};
  int outstanding = 0, winner = 0;
  bool fallbackStarted = false, fallbackPending = false, deadlinePending = true;
  ErrorCode firstErr, secondErr;
  net::steady_timer fallbackTimer(ioc), deadlineTimer(ioc);

  auto startFallback = [&] {
    fallbackStarted = true;
    ++outstanding;
    net::async_connect(second, fallbacks, [&](ErrorCode e, const tcp::endpoint&) {
      --outstanding;
      secondErr = e;
      if (!e && winner == 0) {
        winner = 2;
        first.close(ec);
      }
    });
  };
  auto finished = [&] {
    return winner != 0 ||
           (outstanding == 0 && (fallbacks.empty() || fallbackStarted || aborted || timedOut));
  };

  deadlineTimer.expires_at(deadline);
  deadlineTimer.async_wait([&](ErrorCode e) {
    deadlinePending = false;
    if (!e && !finished()) {
      timedOut = true;
      closeAll();
    }
  });
  ++outstanding;
  net::async_connect(first, primaries, [&](ErrorCode e, const tcp::endpoint&) {
    --outstanding;
    firstErr = e;
    if (!e) {
      if (winner == 0) {
        winner = 1;
        second.close(ec);
      }
    } else if (!fallbacks.empty() && !fallbackStarted && !aborted && !timedOut) {
      fallbackTimer.cancel();
      startFallback();
    }
  });
  if (!fallbacks.empty()) {
    fallbackPending = true;
    fallbackTimer.expires_after(cfg.FallbackDelay);
    fallbackTimer.async_wait([&](ErrorCode e) {
      fallbackPending = false;
      if (!e && winner == 0 && !fallbackStarted && !aborted && !timedOut) startFallback();
    });
  }

  ioc.restart();
  for (;;) {
    if (finished()) {
      if (fallbackPending) fallbackTimer.cancel();
      if (deadlinePending) deadlineTimer.cancel();
    }
    if (outstanding == 0 && !fallbackPending && !deadlinePending) break;
    if (ioc.run_one() == 0) break;
  }
  dialing.clear();

  if (winner != 0) {
    raw = std::move(winner == 1 ? first : second);
    setKeepAlive(raw, cfg);
    if (cfg.ObserveConn) observer = cfg.ObserveConn();
    return {};
  }
  if (aborted) return base::Canceled();
  if (timedOut) return netError(where + ": i/o timeout", true);
  return netError(where + ": " + (firstErr ? firstErr : secondErr).message());
}

base::Error Conn::tunnel(const std::string& target, const std::string& authorization,
                         Clock::time_point deadline) {
  http::request<http::empty_body> req{http::verb::connect, target, 11};
  req.set(http::field::host, target);
  if (!authorization.empty()) req.set(http::field::proxy_authorization, authorization);
  ErrorCode ec =
      run([&](auto done) { http::async_write(raw, req, [done](ErrorCode e, size_t) { done(e); }); },
          deadline);
  http::response_parser<http::empty_body> p;
  p.skip(true);  // a reply to CONNECT has no body
  p.header_limit(kMaxTunnelHeader);
  if (!ec) {
    ec = run(
        [&](auto done) {
          http::async_read_header(raw, buf, p, [done](ErrorCode e, size_t) { done(e); });
        },
        deadline);
  }
  if (aborted) return base::Canceled();
  if (timedOut) return netError("proxy: CONNECT " + target + ": i/o timeout", true);
  if (ec) return netError("proxy: CONNECT " + target + ": " + ec.message());
  const auto& res = p.get();
  if (res.result_int() != 200)
    return netError(fmt::format("proxy: CONNECT {}: {} {}", target, res.result_int(),
                                std::string_view(res.reason().data(), res.reason().size())));
  if (buf.size() != 0)
    return netError("proxy: CONNECT " + target + ": unexpected data after reply");
  return {};
}

base::Error Conn::handshake(const TLSContext& tls, const std::string& name,
                            base::Duration timeout) {
  stream.emplace(Socket(std::move(raw), std::move(observer)), *tls.ctx);
  SSL* ssl = stream->native_handle();
  SSL_set_ex_data(ssl, connIndex(), this);
  if (tls.sessions) {
    sessions = tls.sessions.get();
    sessionKey = key + "|" + name;
    if (SSL_SESSION* cached = sessions->get(sessionKey)) {
      SSL_set_session(ssl, cached);
      SSL_SESSION_free(cached);
    }
  }
  const bool ipName = isIPLiteral(name);
  if (!ipName) {
    std::string sni = name;
    if (sni.ends_with('.')) sni.pop_back();
    if (SSL_set_tlsext_host_name(ssl, sni.c_str()) != 1)
      return netError("tls: invalid server name " + base::Quote(name));
  }
  if (!tls.cfg->InsecureSkipVerify) {
    int ok = ipName ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str())
                    : SSL_set1_host(ssl, name.c_str());
    if (ok != 1) return netError("tls: invalid server name " + base::Quote(name));
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  ERR_clear_error();
  ErrorCode ec = run(
      [&](auto done) {
        stream->async_handshake(net::ssl::stream_base::client, [done](ErrorCode e) { done(e); });
      },
      Clock::now() + timeout);
  long verify = SSL_get_verify_result(ssl);
  ERR_clear_error();
  if (aborted) return base::Canceled();
  if (timedOut) return netError("tls: handshake timeout", true);
  if (ec) {
    if (sessions) sessions->remove(sessionKey);
    if (verify != X509_V_OK)
      return handshakeError(std::string("tls: failed to verify certificate: ") +
                            X509_verify_cert_error_string(verify));
    if (!certErr.empty()) return handshakeError("tls: client certificate: " + certErr);
    return handshakeError("tls: handshake: " + ec.message());
  }
  resumed = SSL_session_reused(ssl) == 1;
  if (tls.cfg->VerifyConnection) {
    if (base::Error err = tls.cfg->VerifyConnection(ssl)) {
      if (sessions) sessions->remove(sessionKey);
      return handshakeError("tls: failed to verify certificate: " + err.Message(), err);
    }
  }
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  if (len != 0 && !(len == 8 && std::memcmp(proto, "http/1.1", 8) == 0))
    return netError("tls: server selected unadvertised ALPN protocol");
  return {};
}

bool Conn::stale() {
  if (!stream || buf.size() != 0) return true;
  auto& sock = boost::beast::get_lowest_layer(*stream);
  if (!sock.is_open()) return true;
  pollfd p{sock.native_handle(), POLLIN, 0};
  // Readable while idle: the peer closed, or sent what no request asked for.
  return ::poll(&p, 1, 0) != 0;
}

SessionCache::~SessionCache() {
  for (auto& [key, s] : entries_) SSL_SESSION_free(s);
}

void SessionCache::put(const std::string& key, SSL_SESSION* session) {
  SSL_SESSION* drop = nullptr;
  SSL_SESSION* old = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const auto& e) { return e.first == key; });
    if (it != entries_.end()) {
      old = it->second;
      entries_.erase(it);
    } else if (entries_.size() >= capacity_) {
      drop = entries_.front().second;
      entries_.erase(entries_.begin());
    }
    entries_.emplace_back(key, session);
  }
  if (old) SSL_SESSION_free(old);
  if (drop) SSL_SESSION_free(drop);
}

SSL_SESSION* SessionCache::get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const auto& e) { return e.first == key; });
  if (it == entries_.end()) return nullptr;
  SSL_SESSION* s = it->second;
  if (SSL_SESSION_is_resumable(s) != 1) {
    SSL_SESSION_free(s);
    entries_.erase(it);
    return nullptr;
  }
  // TLS 1.3 tickets are for one use: a later ticket replaces this one.
  std::rotate(it, it + 1, entries_.end());
  SSL_SESSION_up_ref(s);
  return s;
}

void SessionCache::remove(const std::string& key) {
  SSL_SESSION* s = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const auto& e) { return e.first == key; });
    if (it == entries_.end()) return;
    s = it->second;
    entries_.erase(it);
  }
  SSL_SESSION_free(s);
}

void AbortSwitch::fire() {
  std::lock_guard lock(mu_);
  if (fired_) return;
  fired_ = true;
  if (conn_ == nullptr) return;
  Conn* c = conn_;
  net::post(c->ioc, [c] {
    c->aborted = true;
    c->closeAll();
  });
}

bool AbortSwitch::disarm() {
  std::lock_guard lock(mu_);
  conn_ = nullptr;
  return fired_;
}

}  // namespace ostrel::sdk::kms::internal::https
