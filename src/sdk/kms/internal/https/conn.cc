/*
 * Opens, checks and closes the client's connections. The socket is handed on from step to step:
 * dial leaves it in raw, tunnel may wrap it in hop to reach a proxy, and handshake or startPlain
 * moves it into the final stream, so the steps must run in that order. They drive the connection's
 * own io_context under a deadline, and AbortSwitch posts to that same io_context to close whatever
 * stage is in use. TLS settings and cached sessions live in a TLSContext, and OpenSSL's callbacks
 * find their Conn through an index on the SSL object.
 */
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
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "internal/crypto/tls_ciphers.h"

namespace ostrel::sdk::kms::internal::https {
namespace {

namespace http = boost::beast::http;

// Limits the header of a proxy's CONNECT reply to 64 KiB (65536 bytes).
constexpr size_t kMaxTunnelHeader = 64 << 10;

// The text of the thread's latest OpenSSL error, clearing the queue.
std::string opensslReason() {
  // ERR_get_error takes the oldest queued entry. The others are dropped so that they are not
  // blamed on a later call.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Drops one reference only: X509 objects are reference counted, so other holders keep theirs.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Where a connection's SSL object points back at its Conn. Not the app data
// slot: the stream keeps its own verification state there.
int connIndex() {
  // Allocated once per process, since a static local is initialised a single time. The code that
  // stores the Conn and the callbacks that read it must agree on this index.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// d2i_X509 advances the pointer it is given, hence the local p. Malformed input gives a null
// result, which the callers test.
X509Ptr parseDER(const base::Bytes& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Presents the configured client certificate when a server asks for one.
int clientCertCallback(SSL* ssl, void* arg) {
  const auto* cfg = static_cast<const TLSConfig*>(arg);
  auto* conn = static_cast<Conn*>(SSL_get_ex_data(ssl, connIndex()));
  // Returning 0 makes OpenSSL fail the handshake with a generic error, so the real reason is kept
  // in certErr for verifyError to report.
  auto fail = [&](std::string why) {
    if (conn) conn->certErr = std::move(why);
    return 0;
  };
  Certificate cert;
  // The callback takes precedence over Certificates, of which only the first is ever presented.
  if (cfg->GetClientCertificate) {
    CertificateRequestInfo info;
    if (const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(ssl)) {
      for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
        unsigned char* der = nullptr;
        int n = i2d_X509_NAME(sk_X509_NAME_value(names, i), &der);
        // A name that cannot be encoded is left out of the list; it does not fail the handshake.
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
  // leaf releases a reference when it goes out of scope, so a shared Leaf gets an extra one first.
  // Without it the certificate would be freed while cert still points at it.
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
  // Chain[0] is the leaf set above, so the intermediates start at 1. The add1 call takes its own
  // reference, which lets c be freed in each round.
  for (size_t i = 1; i < cert.Chain.size(); ++i) {
    X509Ptr c = parseDER(cert.Chain[i]);
    if (!c || SSL_add1_chain_cert(ssl, c.get()) != 1) return fail("invalid certificate chain");
  }
  return 1;
}

// These options are best effort: a failure to set one is ignored and the connection is used
// anyway.
void setKeepAlive(tcp::socket& s, const TransportConfig& cfg) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(net::socket_base::keep_alive(true), ec);
  if (cfg.KeepAliveCount > 0)
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &cfg.KeepAliveCount,
                 sizeof cfg.KeepAliveCount);
  if (cfg.UserTimeout.count() > 0) {
    // A positive timeout below one millisecond would be cut to 0, which the kernel takes as its
    // default. 400 microseconds therefore becomes 1 ms.
    auto ms = static_cast<unsigned>(
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(cfg.UserTimeout)
                                 .count()));
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  }
  int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(cfg.KeepAlive).count());
  // The kernel takes whole seconds: 1.5 s is cut to 1, and 300 ms is raised from 0 to 1. A zero or
  // negative KeepAlive leaves the system's idle time and interval in place, with keep-alive still
  // switched on.
  if (secs <= 0 && cfg.KeepAlive.count() > 0) secs = 1;
  if (secs <= 0) return;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Keeps a copy of a new client session in the cache of the connection it
// belongs to: OpenSSL marks the connection's own session unusable when the
// connection ends without close_notify.
int newSessionCallback(SSL* ssl, SSL_SESSION* session) {
  // Returning 0 tells OpenSSL that no reference to session was kept. The duplicate belongs to the
  // cache once put has it.
  auto* conn = static_cast<Conn*>(SSL_get_ex_data(ssl, connIndex()));
  if (conn == nullptr || conn->sessions == nullptr) return 0;
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) conn->sessions->put(conn->sessionKey, copy);
  return 0;
}

}  // namespace

// A null cfg stands for the default settings. When a step fails, the half-built context is freed
// along with tls.
base::Result<std::shared_ptr<TLSContext>> newTLSContext(std::shared_ptr<const TLSConfig> cfg,
                                                        bool alpn) {
  if (!cfg) cfg = std::make_shared<const TLSConfig>();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return base::Fail(base::Errorf("tls: {}", opensslReason()));
  auto tls = std::make_shared<TLSContext>();
  tls->ctx = std::make_unique<net::ssl::context>(raw);  // owns raw from here on
  tls->cfg = cfg;

  // A MinVersion of 0 means TLS 1.2 here, while a MaxVersion of 0 leaves the highest version
  // OpenSSL supports.
  if (SSL_CTX_set_min_proto_version(raw, cfg->MinVersion ? cfg->MinVersion : TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(raw, cfg->MaxVersion) != 1)
    return base::Fail(base::Errorf("tls: invalid protocol versions: {}", opensslReason()));
  // Configured roots replace the system's, they do not add to them. The set1 call takes a
  // reference, so cfg keeps its own.
  if (cfg->RootCAs) {
    SSL_CTX_set1_cert_store(raw, cfg->RootCAs.get());
  } else if (SSL_CTX_set_default_verify_paths(raw) != 1) {
    return base::Fail(base::Errorf("tls: loading the system's roots: {}", opensslReason()));
  }
  SSL_CTX_set_verify(raw, cfg->InsecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (alpn) {
    // ALPN puts a length byte before each name: "http/1.1" becomes the byte 8 and its 8
    // characters, 9 bytes in all. That is why a name must have 1 to 255 bytes.
    std::string wire;
    for (const std::string& p : cfg->NextProtos) {
      if (p.empty() || p.size() > 255)
        return base::Fail(base::Errorf("tls: invalid application protocol {}", base::Quote(p)));
      wire += static_cast<char>(p.size());
      wire += p;
    }
    if (wire.empty()) wire = std::string("\x08http/1.1", 9);
    // Unlike the other setters here, this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(raw, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0)
      return base::Fail(base::Errorf("tls: {}", opensslReason()));
  }
  if (!cfg->CipherSuites.empty()) {
    if (base::Error err = ostrel::internal::crypto::SetTLSCipherList(raw, cfg->CipherSuites))
      return base::Fail(base::Errorf("tls: {}", err.Message()));
  }
  if (cfg->ClientSessionCache > 0) {
    tls->sessions = std::make_unique<SessionCache>(cfg->ClientSessionCache);
    // OpenSSL's internal store is switched off, so sessions are kept in SessionCache alone:
    // newSessionCallback fills it and handshake reads it.
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(raw, newSessionCallback);
  } else {
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  }
  // A TLS 1.2 server cannot start a second handshake after the checks made in Conn::handshake.
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION);
  // The callback reads the settings that tls keeps alive with the context.
  SSL_CTX_set_cert_cb(raw, clientCertCallback, const_cast<TLSConfig*>(cfg.get()));
  return tls;
}

// Covers each stage, as the Conn may be looking up a name, dialing, or holding its socket in raw,
// hop, stream or plain. Closing makes pending operations complete with an error, which is how a
// waiting step ends. It must run on the thread that drives ioc, and errors from closing are
// ignored.
void Conn::closeAll() {
  boost::system::error_code ec;
  if (resolving) resolving->cancel();
  for (tcp::socket* s : dialing) s->close(ec);
  if (raw.is_open()) raw.close(ec);
  if (hop) hop->lowest_layer().close(ec);
  if (tcp::socket* s = lowest()) s->close(ec);
}

// Null until handshake or startPlain has taken the socket. Before that it is in raw or hop, which
// closeAll handles separately.
tcp::socket* Conn::lowest() {
  if (stream) return &boost::beast::get_lowest_layer(*stream);
  if (plain) return &plain->next_layer();
  return nullptr;
}

// Bytes already decrypted inside the SSL object are invisible to a poll on the socket, so they
// need this separate question.
bool Conn::pendingTLS() {
  if (stream && SSL_pending(stream->native_handle()) != 0) return true;
  return false;
}

// Empties raw and observer, so it can follow a successful dial only once.
void Conn::startPlain() { plain.emplace(std::move(raw), std::move(observer)); }

// One deadline covers lookup and connecting: with a DialTimeout of 10 s, a lookup of 4 s leaves 6
// s to connect. An IP literal skips the lookup and has no fallbacks.
base::Error Conn::dial(const HostPort& addr, const TransportConfig& cfg) {
  const Clock::time_point deadline = Clock::now() + cfg.DialTimeout;
  // An IPv6 host contains colons, so brackets keep its last group apart from the port in the
  // message.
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
    // closeAll cancels the lookup through this pointer, so it has to be reset before resolver goes
    // out of scope.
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
    // Tested before rec, because an abort cancels the lookup and rec would then show just that
    // cancellation.
    if (aborted) return base::Canceled();
    if (timedOut) return netError(where + ": i/o timeout", true);
    if (rec) return netError(where + ": lookup " + addr.host + ": " + rec.message());
    for (const auto& r : results) {
      tcp::endpoint ep = r.endpoint();
      // The family of the first result is preferred: the results v6, v4, v6 give two primaries and
      // one fallback, each list in the resolver's order.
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

// Races two sockets. The primaries start at once, the fallbacks after FallbackDelay or as soon as
// the primaries have failed. winner is 0 while undecided, 1 for first and 2 for second, and
// whichever connects first closes the other socket.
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
  // The race is over when a socket has won, or when no attempt is running and no further one may
  // start.
  auto finished = [&] {
    return winner != 0 ||
           (outstanding == 0 && (fallbacks.empty() || fallbackStarted || aborted || timedOut));
  };

  deadlineTimer.expires_at(deadline);
  deadlineTimer.async_wait([&](ErrorCode e) {
    deadlinePending = false;
    // The timer can expire after the race is decided but before the loop cancels it. The finished
    // test keeps that from closing the winner.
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
      // Cancelling cannot call back a timer handler that is already queued, so that handler tests
      // fallbackStarted too. Otherwise second could be connected twice.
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

  // An io_context that ran out of work in an earlier step stays stopped, and run_one would return
  // 0 at once without this call.
  ioc.restart();
  for (;;) {
    if (finished()) {
      if (fallbackPending) fallbackTimer.cancel();
      if (deadlinePending) deadlineTimer.cancel();
    }
    // The handlers refer to locals of this function. The loop therefore goes on after a winner is
    // known, until each started attempt and timer has called back; a handler run later would touch
    // dead stack variables.
    if (outstanding == 0 && !fallbackPending && !deadlinePending) break;
    if (ioc.run_one() == 0) break;
  }
  dialing.clear();

  if (winner != 0) {
    raw = std::move(winner == 1 ? first : second);
    setKeepAlive(raw, cfg);
    // Created only for an established connection; handshake or startPlain later moves it into the
    // stream.
    if (cfg.ObserveConn) observer = cfg.ObserveConn();
    return {};
  }
  if (aborted) return base::Canceled();
  if (timedOut) return netError(where + ": i/o timeout", true);
  // When both families fail, the error of the preferred one is reported.
  return netError(where + ": " + (firstErr ? firstErr : secondErr).message());
}

namespace {

// The name check of a handshake: SNI for names only, and the certificate
// checked against the name or the IP address.
base::Error setPeerName(SSL* ssl, const std::string& name, bool insecure) {
  // SNI carries host names only, so an IP literal sends none. Its names have no trailing dot:
  // "kms.example." is sent as "kms.example".
  const bool ipName = isIPLiteral(name);
  if (!ipName) {
    std::string sni = name;
    if (sni.ends_with('.')) sni.pop_back();
    if (SSL_set_tlsext_host_name(ssl, sni.c_str()) != 1)
      return netError("tls: invalid server name " + base::Quote(name));
  }
  if (!insecure) {
    // OpenSSL compares the certificate with this value during verification, so it must be set
    // before the handshake. Without it a valid certificate issued for some other host would pass.
    int ok = ipName ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str())
                    : SSL_set1_host(ssl, name.c_str());
    if (ok != 1) return netError("tls: invalid server name " + base::Quote(name));
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  return {};
}

// Reports the most specific cause known: the verification result, then the reason left by
// clientCertCallback, then the stream's own error.
base::Error verifyError(long verify, const std::string& certErr, const Conn::ErrorCode& ec) {
  if (verify != X509_V_OK)
    return handshakeError(std::string("tls: failed to verify certificate: ") +
                          X509_verify_cert_error_string(verify));
  if (!certErr.empty()) return handshakeError("tls: client certificate: " + certErr);
  return handshakeError("tls: handshake: " + ec.message());
}

std::string socksReplyText(unsigned code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return fmt::format("unknown reply code {}", code);
  }
}

}  // namespace

// The tunnel exchange over s (the raw socket or the TLS hop), every step
// bounded by deadline.
template <class S>
base::Error tunnelOver(Conn& c, S& s, const Proxy& proxy, const std::string& target,
                       Clock::time_point deadline) {
  using ErrorCode = Conn::ErrorCode;
  // Abort and timeout come first, as the error code of the interrupted transfer does not name
  // them.
  auto ioErr = [&](const ErrorCode& ec) -> base::Error {
    if (c.aborted) return base::Canceled();
    if (c.timedOut) return netError("i/o timeout", true);
    return netError(ec.message());
  };
  auto writeAll = [&](const std::string& bytes) {
    return c.run(
        [&](auto done) {
          net::async_write(s, net::buffer(bytes), [done](ErrorCode e, size_t) { done(e); });
        },
        deadline);
  };
  // Exactly n bytes; an early end is the read error.
  auto readExact = [&](size_t n, std::string& out) {
    out.assign(n, '\0');
    return c.run(
        [&](auto done) {
          net::async_read(s, net::buffer(out), net::transfer_exactly(n),
                          [done](ErrorCode e, size_t) { done(e); });
        },
        deadline);
  };

  if (proxy.Scheme == "http" || proxy.Scheme == "https") {
    http::request<http::empty_body> req{http::verb::connect, target, 11};
    req.set(http::field::host, target);
    // The credentials travel as Base64 of "user:password": user "a" with password "b" gives "Basic
    // YTpi".
    if (proxy.HasUser)
      req.set(http::field::proxy_authorization,
              "Basic " + base::EncodeBase64(base::AsBytes(proxy.User + ":" + proxy.Password)));
    ErrorCode ec = c.run(
        [&](auto done) { http::async_write(s, req, [done](ErrorCode e, size_t) { done(e); }); },
        deadline);
    if (ec) return ioErr(ec);
    http::response_parser<http::empty_body> p;
    p.skip(true);  // a reply to CONNECT has no body
    p.header_limit(kMaxTunnelHeader);
    ec = c.run(
        [&](auto done) {
          http::async_read_header(s, c.buf, p, [done](ErrorCode e, size_t) { done(e); });
        },
        deadline);
    if (ec) return ioErr(ec);
    const auto& res = p.get();
    // Only 200 opens the tunnel; other 2xx replies are refused as well.
    if (res.result_int() != 200)
      return base::Errorf("CONNECT to {} failed: {} {}", target, res.result_int(),
                          std::string_view(res.reason().data(), res.reason().size()));
    bool pending = false;
    // Bytes read beyond the reply would be lost to the stream that takes over the socket. They may
    // sit in c.buf or, with a TLS hop, already decrypted in its SSL object, so both are checked.
    if constexpr (std::is_same_v<S, HopStream>) pending = SSL_pending(s.native_handle()) != 0;
    if (c.buf.size() != 0 || pending)
      return base::Error::New("proxy sent data before the tunnel was used");
    return {};
  }

  // SOCKS5: the host name always goes to the proxy unresolved.
  base::Result<HostPort> hp = splitHostPort(target, "");
  char* end = nullptr;
  unsigned long port = hp ? std::strtoul(hp->port.c_str(), &end, 10) : 0;
  // The order of these tests matters: end is null when hp failed, and an empty port would
  // otherwise pass as 0.
  if (!hp || hp->port.empty() || *end != '\0' || port > 65535)
    return base::Errorf("invalid port {}", base::Quote(hp ? hp->port : target));
  // Offers method 0 (no login), and method 2 (username and password) only if the proxy has a user.
  // The second byte counts the methods offered.
  std::string greeting = proxy.HasUser ? std::string("\x05\x02\x00\x02", 4)
                                       : std::string("\x05\x01\x00", 3);
  if (ErrorCode ec = writeAll(greeting)) return ioErr(ec);
  std::string in;
  if (ErrorCode ec = readExact(2, in)) return ioErr(ec);
  if (in[0] != 5)
    return base::Errorf("unsupported SOCKS version {}", static_cast<unsigned char>(in[0]));
  switch (static_cast<unsigned char>(in[1])) {
    case 0:
      break;
    case 2: {
      if (!proxy.HasUser)
        return base::Error::New("proxy chose an authentication method that was not offered");
      // Each length is sent in one byte, hence the limit of 255. An empty password is allowed, an
      // empty username is not.
      if (proxy.User.empty() || proxy.User.size() > 255 || proxy.Password.size() > 255)
        return base::Error::New("invalid SOCKS5 username or password");
      // User "bob" with password "pw" gives 8 bytes: 1, 3, "bob", 2, "pw".
      std::string login = "\x01";
      login += static_cast<char>(proxy.User.size());
      login += proxy.User;
      login += static_cast<char>(proxy.Password.size());
      login += proxy.Password;
      ErrorCode ec = writeAll(login);
      std::fill(login.begin(), login.end(), '\0');
      if (ec) return ioErr(ec);
      if (ErrorCode e = readExact(2, in)) return ioErr(e);
      if (in[1] != 0) return base::Error::New("SOCKS5 authentication failed");
      break;
    }
    case 255:
      return base::Error::New("no acceptable authentication methods");
    default:
      return base::Errorf("proxy chose an authentication method that was not offered: {}",
                          static_cast<unsigned char>(in[1]));
  }

  std::string req("\x05\x01\x00", 3);
  boost::system::error_code aec;
  net::ip::address addr = net::ip::make_address(hp->host, aec);
  // A v4-mapped IPv6 address is sent as plain IPv4, with address type 1 and 4 bytes instead of
  // type 4 and 16.
  if (!aec && addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  if (!aec && addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    req += '\x01';
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (!aec) {
    auto b = addr.to_v6().to_bytes();
    req += '\x04';
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    // The name's length has to fit in one byte, so 255 is the longest.
    if (hp->host.size() >= 256) return base::Errorf("host name {} is too long", base::Quote(hp->host));
    req += '\x03';
    req += static_cast<char>(hp->host.size());
    req += hp->host;
  }
  // The port goes out high byte first: 443 is 0x01BB, sent as 0x01 and 0xBB.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  if (ErrorCode ec = writeAll(req)) return ioErr(ec);
  if (ErrorCode ec = readExact(4, in)) return ioErr(ec);
  if (in[0] != 5)
    return base::Errorf("unsupported SOCKS version {}", static_cast<unsigned char>(in[0]));
  if (in[1] != 0)
    return base::Errorf("CONNECT to {} failed: {}", target,
                        socksReplyText(static_cast<unsigned char>(in[1])));
  // The reply ends with an address and a 2-byte port. Neither is used, but both must be read, or
  // the next reader would take them for the server's first bytes. For IPv4 that is 4 + 2 = 6
  // bytes; a name has its length in front.
  size_t n = 0;
  switch (static_cast<unsigned char>(in[3])) {
    case 1: n = 4; break;
    case 4: n = 16; break;
    case 3: {
      if (ErrorCode ec = readExact(1, in)) return ioErr(ec);
      n = static_cast<unsigned char>(in[0]);
      break;
    }
    default:
      return base::Errorf("unsupported SOCKS5 address type {}", static_cast<unsigned char>(in[3]));
  }
  if (ErrorCode ec = readExact(n + 2, in)) return ioErr(ec);
  return {};
}

// An https proxy first gets its own TLS handshake, checked against the proxy's host name, and raw
// moves into hop. TunnelTimeout starts only after that handshake, so the two limits add up.
base::Error Conn::tunnel(const Proxy& proxy, const std::string& target,
                         const TLSContext& proxyTLS, const TransportConfig& cfg) {
  if (proxy.Scheme == "https") {
    base::Result<HostPort> hp = splitHostPort(proxy.Host, "443");
    if (!hp) return netError("invalid proxy address");
    hop = std::make_unique<HopStream>(std::move(raw), *proxyTLS.ctx);
    SSL* ssl = hop->native_handle();
    SSL_set_ex_data(ssl, connIndex(), this);
    if (base::Error err = setPeerName(ssl, hp->host, proxyTLS.cfg->InsecureSkipVerify)) return err;
    ERR_clear_error();
    ErrorCode ec = run(
        [&](auto done) {
          hop->async_handshake(net::ssl::stream_base::client, [done](ErrorCode e) { done(e); });
        },
        Clock::now() + cfg.TLSHandshakeTimeout);
    long verify = SSL_get_verify_result(ssl);
    ERR_clear_error();
    if (aborted) return base::Canceled();
    if (timedOut) return netError("tls: handshake timeout", true);
    if (ec) return verifyError(verify, certErr, ec);
  }
  const Clock::time_point deadline = Clock::now() + cfg.TunnelTimeout;
  if (hop) return tunnelOver(*this, *hop, proxy, target, deadline);
  return tunnelOver(*this, raw, proxy, target, deadline);
}

// Runs over hop if tunnel made one, which puts TLS inside TLS, and otherwise over raw. The socket
// and observer are moved away, so a failed handshake cannot be repeated on the same Conn.
base::Error Conn::handshake(const TLSContext& tls, const std::string& name,
                            base::Duration timeout) {
  if (hop) {
    stream.emplace(Socket(std::move(hop), std::move(observer)), *tls.ctx);
  } else {
    stream.emplace(Socket(std::move(raw), std::move(observer)), *tls.ctx);
  }
  SSL* ssl = stream->native_handle();
  SSL_set_ex_data(ssl, connIndex(), this);
  // The server name is part of the key, so a session is offered only under the name it was stored
  // for. Both members are set before the handshake because newSessionCallback may need them while
  // it runs.
  if (tls.sessions) {
    sessions = tls.sessions.get();
    sessionKey = key + "|" + name;
    if (SSL_SESSION* cached = sessions->get(sessionKey)) {
      SSL_set_session(ssl, cached);
      // SSL_set_session took its own reference, so the one handed out by get is released here.
      SSL_SESSION_free(cached);
    }
  }
  if (base::Error err = setPeerName(ssl, name, tls.cfg->InsecureSkipVerify)) return err;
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
    // The next attempt then makes a full handshake and does not offer the same session again.
    if (sessions) sessions->remove(sessionKey);
    return verifyError(verify, certErr, ec);
  }
  resumed = SSL_session_reused(ssl) == 1;
  // Runs after OpenSSL's own checks, and for resumed sessions too. On refusal the session is
  // dropped, so a later connection cannot resume it.
  if (tls.cfg->VerifyConnection) {
    if (base::Error err = tls.cfg->VerifyConnection(ssl)) {
      if (sessions) sessions->remove(sessionKey);
      return handshakeError("tls: failed to verify certificate: " + err.Message(), err);
    }
  }
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  // A server without ALPN selects nothing and len is 0, which is accepted. Any other choice than
  // the 8 bytes of "http/1.1" fails.
  if (len != 0 && !(len == 8 && std::memcmp(proto, "http/1.1", 8) == 0))
    return netError("tls: server selected unadvertised ALPN protocol");
  return {};
}

// Meant for a connection with no request under way, because an awaited reply would also make the
// socket readable. A missing or closed socket and unread bytes in buf count as stale.
bool Conn::stale() {
  tcp::socket* sock = lowest();
  if (sock == nullptr || buf.size() != 0) return true;
  if (!sock->is_open()) return true;
  // The timeout of 0 keeps poll from blocking, and a failed poll (-1) counts as stale too.
  pollfd p{sock->native_handle(), POLLIN, 0};
  // Readable while idle: the peer closed, or sent what no request asked for.
  return ::poll(&p, 1, 0) != 0;
}

SessionCache::~SessionCache() {
  for (auto& [key, s] : entries_) SSL_SESSION_free(s);
}

// Takes over the caller's reference to session. Entries run from least to most recently used: with
// a capacity of 2 and entries a and b, adding c drops a, or b if a was fetched in between.
// Replacing a key evicts nothing else. The capacity must be positive, which newTLSContext sees to.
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
  // Freed after the lock is released, so other threads do not wait for it.
  if (old) SSL_SESSION_free(old);
  if (drop) SSL_SESSION_free(drop);
}

// Returns null or a session with an extra reference that the caller must free, so it outlives a
// concurrent put or remove. An entry that can no longer be resumed is deleted on the way.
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

// Gives up only the cache's reference; a connection using the session keeps its own. An unknown
// key is ignored.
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

void ConnDeleter::operator()(Conn* c) const { delete c; }

// May be called from any thread, and only the first call acts. Without a Conn it just records the
// request, which disarm later reports.
void AbortSwitch::fire() {
  std::lock_guard lock(mu_);
  if (fired_) return;
  fired_ = true;
  if (conn_ == nullptr) return;
  Conn* c = conn_;
  // The Conn is not thread-safe, so closing is posted to the thread that runs its io_context. mu_
  // is still held here, so disarm cannot return while c is in use.
  net::post(c->ioc, [c] {
    c->aborted = true;
    c->closeAll();
  });
}

// Once this returns, a later fire no longer touches the Conn, so it must be called before the Conn
// is destroyed or handed on. The result tells whether an abort was requested earlier.
bool AbortSwitch::disarm() {
  std::lock_guard lock(mu_);
  conn_ = nullptr;
  return fired_;
}

}  // namespace ostrel::sdk::kms::internal::https
