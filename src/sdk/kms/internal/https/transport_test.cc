#include "sdk/kms/internal/https/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "sdk/kms/internal/https/conn.h"
#include "sdk/kms/internal/https/test_server.h"

namespace ostrel::sdk::kms::internal::https {
namespace {

using testing::ConnectProxy;
using ::testing::ElementsAre;
using testing::Exchange;
using ::testing::HasSubstr;
using testing::ServerCert;
using ::testing::StartsWith;
using testing::TestServer;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

std::string readAll(Body& b) {
  std::string out;
  uint8_t buf[7];  // small reads cross chunk and record boundaries
  for (;;) {
    base::Result<size_t> n = b.Read(buf);
    if (!n) {
      ADD_FAILURE() << n.error().Message();
      return out;
    }
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Answers with the method, target and body it received.
void echo(Exchange& x) {
  x.res.set("Content-Type", "text/plain");
  x.res.body() =
      std::string(x.req.method_string()) + " " + std::string(x.req.target()) + " " + x.req.body();
}

class TransportTest : public ::testing::Test {
 protected:
  std::shared_ptr<Transport> newTransport(TransportConfig cfg = {}) {
    if (!cfg.TLS) {
      auto tls = std::make_shared<TLSConfig>();
      tls->RootCAs = cert.Roots();
      cfg.TLS = tls;
    }
    base::Result<std::shared_ptr<Transport>> t = NewTransport(std::move(cfg));
    EXPECT_TRUE(t) << t.error().Message();
    return *t;
  }

  static Request post(const std::string& host, std::string_view body,
                      const std::string& path = "/v1/kms", base::Context ctx = {}) {
    return Request::New(ctx, "POST", URL{.Scheme = "https", .Host = host, .Path = path},
                        base::AsBytes(body));
  }

  ServerCert cert;
};

TEST_F(TransportTest, ReusesOneConnection) {
  TestServer server(echo, cert);
  auto t = newTransport();
  for (int i = 0; i < 20; ++i) {
    std::string body = "batch " + std::to_string(i);
    Request req = post(server.Addr(), body, "/v1/kms/my%2Fenclave");
    req.Headers.Add("Accept", "application/*");
    base::Result<Response> r = t->RoundTrip(req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->StatusCode, 200);
    EXPECT_EQ(r->Headers.Get("content-type"), "text/plain");
    std::string want = "POST /v1/kms/my%2Fenclave " + body;
    EXPECT_EQ(r->ContentLength, static_cast<int64_t>(want.size()));
    EXPECT_EQ(readAll(*r->Body), want);
    EXPECT_EQ(r->RequestHost, server.Addr());
  }
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(server.Requests(), 20);
}

TEST_F(TransportTest, UnreadBodyIsNotReused) {
  TestServer server(echo, cert);
  auto t = newTransport();
  for (int i = 0; i < 2; ++i) {
    Request req = post(server.Addr(), "x");
    base::Result<Response> r = t->RoundTrip(req);
    ASSERT_TRUE(r);
    r->Body->Close();  // gives up the rest
  }
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(TransportTest, StalePooledConnectionIsReplaced) {
  std::atomic<int> n{0};
  TestServer server(
      [&](Exchange& x) {
        echo(x);
        x.closeAfter = n++ == 0;  // the server drops the first connection once idle
      },
      cert);
  auto t = newTransport();
  Request first = post(server.Addr(), "one");
  base::Result<Response> r = t->RoundTrip(first);
  ASSERT_TRUE(r);
  EXPECT_EQ(readAll(*r->Body), "POST /v1/kms one");
  ASSERT_TRUE(eventually([&] { return idleStats(*t).stale == 1; }));

  Request second = post(server.Addr(), "two");
  r = t->RoundTrip(second);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(readAll(*r->Body), "POST /v1/kms two");
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(TransportTest, IdleLimits) {
  TestServer server(echo, cert);
  {
    // One idle connection per host: of two finished at once, one is kept.
    auto t = newTransport({.MaxIdleConnsPerHost = 1});
    Request a = post(server.Addr(), "a"), b = post(server.Addr(), "b");
    base::Result<Response> ra = t->RoundTrip(a), rb = t->RoundTrip(b);
    ASSERT_TRUE(ra && rb);
    readAll(*ra->Body);
    readAll(*rb->Body);
    EXPECT_EQ(idleStats(*t).idle, 1u);
    Request c = post(server.Addr(), "c"), d = post(server.Addr(), "d");
    base::Result<Response> rc = t->RoundTrip(c), rd = t->RoundTrip(d);
    ASSERT_TRUE(rc && rd);
    EXPECT_EQ(server.Connections(), 3);
  }
  {
    // Connections idle for longer than the limit are not reused.
    int before = server.Connections();
    auto t = newTransport({.IdleConnTimeout = 1ns});
    for (int i = 0; i < 2; ++i) {
      Request req = post(server.Addr(), "x");
      base::Result<Response> r = t->RoundTrip(req);
      ASSERT_TRUE(r);
      readAll(*r->Body);
    }
    EXPECT_EQ(server.Connections(), before + 2);
  }
}

TEST_F(TransportTest, TotalIdleCap) {
  TestServer one(echo, cert), two(echo, cert);
  TransportConfig cfg;
  cfg.MaxIdleConnsPerHost = 8;
  cfg.MaxIdleConns = 3;
  auto t = newTransport(cfg);
  // Three connections to each server finished one after the other: the
  // three idle longest are dropped, whatever their host.
  std::vector<Request> reqs;
  for (int i = 0; i < 3; ++i) reqs.push_back(post(one.Addr(), "a"));
  for (int i = 0; i < 3; ++i) reqs.push_back(post(two.Addr(), "b"));
  std::vector<Response> resps;
  for (Request& r : reqs) {
    base::Result<Response> got = t->RoundTrip(r);
    ASSERT_TRUE(got) << got.error().Message();
    resps.push_back(std::move(*got));
  }
  for (Response& r : resps) readAll(*r.Body);
  EXPECT_EQ(idleStats(*t).idle, 3u);
  for (int i = 0; i < 3; ++i) {
    Request again = post(two.Addr(), "c");
    base::Result<Response> got = t->RoundTrip(again);
    ASSERT_TRUE(got);
    readAll(*got->Body);
  }
  EXPECT_EQ(two.Connections(), 3);  // its three were the ones kept
  // Without the setting there is no total cap (the library's default).
  EXPECT_EQ(TransportConfig{}.MaxIdleConns, 0u);
  EXPECT_EQ(TLSConfig{}.ClientSessionCache, 0u);
}

TEST_F(TransportTest, ConnectionCheckAndSessions) {
  TestServer server(
      [](Exchange& x) {
        echo(x);
        x.closeAfter = true;
      },
      cert);
  auto tls = std::make_shared<TLSConfig>();
  tls->RootCAs = cert.Roots();
  tls->ClientSessionCache = 4;
  std::atomic<int> checks{0}, resumed{0};
  std::atomic<bool> refuse{false};
  tls->VerifyConnection = [&](SSL* ssl) -> base::Error {
    ++checks;
    if (SSL_session_reused(ssl)) ++resumed;
    if (SSL_get0_peer_certificate(ssl) == nullptr) return base::Errorf("no certificate");
    if (refuse) return base::Errorf("not this one");
    return {};
  };
  std::atomic<size_t> read{0}, wrote{0};
  std::atomic<int> observers{0};
  struct Observer final : ConnObserver {
    std::atomic<size_t>& r;
    std::atomic<size_t>& w;
    std::atomic<int>& n;
    Observer(std::atomic<size_t>& r, std::atomic<size_t>& w, std::atomic<int>& n)
        : r(r), w(w), n(n) {
      ++n;
    }
    ~Observer() override { --n; }
    void Read(size_t k) override { r += k; }
    void Wrote(size_t k) override { w += k; }
  };
  TransportConfig cfg;
  cfg.TLS = tls;
  cfg.ObserveConn = [&] { return std::make_shared<Observer>(read, wrote, observers); };
  {
    auto t = newTransport(cfg);
    for (int i = 0; i < 2; ++i) {
      // A fresh connection each time: the server closes after its reply.
      Request req = post(server.Addr(), "x");
      base::Result<Response> r = t->RoundTrip(req);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_THAT(readAll(*r->Body), HasSubstr("POST"));
      ASSERT_TRUE(eventually([&] { return server.Closed() == i + 1; }));
    }
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(resumed, 1);  // and checked like the first
    EXPECT_GT(read, 0u);
    EXPECT_GT(wrote, 0u);
    EXPECT_TRUE(eventually([&] { return idleStats(*t).stale == idleStats(*t).idle; }));

    refuse = true;
    int requests = server.Requests();
    Request req = post(server.Addr(), "x");
    base::Result<Response> r = t->RoundTrip(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "tls: failed to verify certificate: not this one");
    const auto* net = r.error().As<NetError>();
    ASSERT_NE(net, nullptr);
    EXPECT_TRUE(net->handshake);
    EXPECT_EQ(server.Requests(), requests);  // nothing was sent
  }
  EXPECT_EQ(observers, 0);  // every connection closed with its transport
}

TEST_F(TransportTest, ChunkedReplyHasUnknownLength) {
  TestServer server(
      [](Exchange& x) {
        x.res.body() = std::string(5000, 'c');
        x.chunked = true;
      },
      cert);
  auto t = newTransport();
  for (int i = 0; i < 2; ++i) {
    Request req = post(server.Addr(), "x");
    base::Result<Response> r = t->RoundTrip(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ContentLength, -1);
    EXPECT_EQ(readAll(*r->Body), std::string(5000, 'c'));
  }
  EXPECT_EQ(server.Connections(), 1);
}

// A server's header fields, chunk lines and trailers beyond what the client
// keeps fail the exchange instead of escaping as an exception or growing the
// connection's buffer until the server stops.
TEST_F(TransportTest, OversizedFieldsAndChunkLines) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;
    const char* failure;  // the start of the error
  } cases[] = {
      {"header field over 64 KiB",
       "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'v') + "\r\nContent-Length: 0\r\n\r\n",
       "https: reading response: "},
      {"trailer field over 64 KiB", chunked + "0\r\nX: " + std::string(70000, 'v') + "\r\n\r\n",
       "https: reading body: "},
      {"endless chunk line", chunked + "1;" + std::string(2 << 20, 'e'), "https: reading body: "},
      {"endless trailer", chunked + "0\r\nX: " + std::string(2 << 20, 'v'),
       "https: reading body: "},
  };
  auto t = newTransport();
  for (const Case& c : cases) {
    TestServer server([&](Exchange& x) { x.raw = c.reply; }, cert);
    Request req = post(server.Addr(), "x");
    base::Result<Response> r = t->RoundTrip(req);
    base::Error err;
    if (r) {
      uint8_t buf[4096];
      for (;;) {
        base::Result<size_t> n = r->Body->Read(buf);
        if (!n) {
          err = n.error();
          break;
        }
        if (*n == 0) break;
      }
    } else {
      err = r.error();
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(err.Message(), StartsWith(c.failure)) << c.name;
  }
}

TEST_F(TransportTest, StatusAndEmptyBodies) {
  TestServer server(
      [](Exchange& x) {
        if (x.req.target() == "/204") x.res.result(http::status::no_content);
        if (x.req.target() == "/302") {
          x.res.result(http::status::found);
          x.res.set("Location", "https://elsewhere.test/");
        }
      },
      cert);
  auto t = newTransport();
  for (auto [path, status] : {std::pair{"/204", 204}, {"/302", 302}, {"/empty", 200}}) {
    Request req = post(server.Addr(), "", path);
    base::Result<Response> r = t->RoundTrip(req);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->StatusCode, status) << path;  // redirects are not followed
    EXPECT_EQ(r->ContentLength, 0) << path;
    EXPECT_EQ(readAll(*r->Body), "");
  }
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(TransportTest, ServerNameVerificationAndSNI) {
  std::mutex mu;
  std::vector<std::string> names, alpn;
  TestServer server(
      [&](Exchange& x) {
        std::lock_guard lock(mu);
        names.push_back(x.serverName);
        alpn.push_back(x.alpn);
      },
      cert);
  auto t = newTransport();
  for (std::string host : {server.Addr(), "localhost:" + std::to_string(server.Port())}) {
    Request req = post(host, "x");
    base::Result<Response> r = t->RoundTrip(req);
    ASSERT_TRUE(r) << host << ": " << r.error().Message();
  }
  // No SNI for an address, the name otherwise; ALPN settles on HTTP/1.1.
  EXPECT_THAT(names, ElementsAre("", "localhost"));
  EXPECT_THAT(alpn, ElementsAre("http/1.1", "http/1.1"));

  struct Case {
    std::string name;
    std::shared_ptr<X509_STORE> roots;
    std::string serverName;
    std::string sans;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"wrong name", cert.Roots(), "wrong.test", "",
            "tls: failed to verify certificate: hostname mismatch"},
           {"address not in certificate", nullptr, "", "DNS:localhost",
            "tls: failed to verify certificate: IP address mismatch"},
           {"untrusted", std::shared_ptr<X509_STORE>(X509_STORE_new(), X509_STORE_free), "", "",
            "tls: failed to verify certificate: self-signed certificate"},
       }) {
    ServerCert other = c.sans.empty() ? cert : ServerCert(c.sans);
    TestServer s([](Exchange&) {}, other);
    auto tls = std::make_shared<TLSConfig>();
    tls->RootCAs = c.roots ? c.roots : other.Roots();
    tls->ServerName = c.serverName;
    auto tt = newTransport({.TLS = tls});
    Request req = post(s.Addr(), "x");
    base::Result<Response> r = tt->RoundTrip(req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    EXPECT_EQ(s.Requests(), 0) << c.name;

    // Unless verification is off.
    auto insecure = std::make_shared<TLSConfig>(*tls);
    insecure->InsecureSkipVerify = true;
    auto ti = newTransport({.TLS = insecure});
    Request again = post(s.Addr(), "x");
    EXPECT_TRUE(ti->RoundTrip(again)) << c.name;
  }
}

TEST_F(TransportTest, ClientCertificates) {
  std::mutex mu;
  std::vector<base::Bytes> keys;
  TestServer server(
      [&](Exchange& x) {
        std::lock_guard lock(mu);
        keys.push_back(x.clientKey);
      },
      cert);
  ServerCert client("DNS:client.test");
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(client.key.get(), &der);
  base::Bytes spki(der, der + n);
  OPENSSL_free(der);
  der = nullptr;
  n = i2d_X509(client.cert.get(), &der);
  Certificate c{.Chain = {base::Bytes(der, der + n)}, .PrivateKey = client.key};
  OPENSSL_free(der);

  auto fixed = std::make_shared<TLSConfig>();
  fixed->RootCAs = cert.Roots();
  fixed->Certificates = {c};
  auto callback = std::make_shared<TLSConfig>();
  callback->RootCAs = cert.Roots();
  std::atomic<int> calls{0};
  callback->GetClientCertificate = [&](const CertificateRequestInfo&) -> base::Result<Certificate> {
    ++calls;
    return c;
  };
  auto failing = std::make_shared<TLSConfig>();
  failing->RootCAs = cert.Roots();
  failing->GetClientCertificate = [](const CertificateRequestInfo&) -> base::Result<Certificate> {
    return base::Fail(base::Error::New("no certificate here"));
  };

  for (auto& tls : {fixed, callback}) {
    Request req = post(server.Addr(), "x");
    ASSERT_TRUE(newTransport({.TLS = tls})->RoundTrip(req));
  }
  Request none = post(server.Addr(), "x");
  ASSERT_TRUE(newTransport()->RoundTrip(none));
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(keys, ElementsAre(spki, spki, base::Bytes{}));

  Request bad = post(server.Addr(), "x");
  base::Result<Response> r = newTransport({.TLS = failing})->RoundTrip(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tls: client certificate: no certificate here");
}

TEST_F(TransportTest, ThroughConnectProxy) {
  TestServer server(echo, cert);
  ConnectProxy proxy(std::map<std::string, std::string>{{"server.test", "127.0.0.1"}});
  std::string target = "server.test:" + std::to_string(server.Port());
  auto t = newTransport({.Proxy = [&](const URL&) -> base::Result<std::optional<Proxy>> {
    return Proxy{.Host = proxy.Addr(), .HasUser = true, .User = "u", .Password = "p"};
  }});
  for (int i = 0; i < 3; ++i) {
    Request req = post(target, "via proxy");
    base::Result<Response> r = t->RoundTrip(req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(readAll(*r->Body), "POST /v1/kms via proxy");
  }
  EXPECT_EQ(proxy.Tunnels(), 1);  // the tunnelled connection is reused
  EXPECT_THAT(proxy.Targets(), ElementsAre(target));
  EXPECT_EQ(proxy.LastAuthorization(), "Basic dTpw");
  EXPECT_EQ(server.Connections(), 1);

  // A proxy that cannot reach the target answers 502.
  Request req = post("nowhere.test:1", "x");
  base::Result<Response> r = t->RoundTrip(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "proxy " + proxy.Addr() + ": CONNECT to nowhere.test:1 failed: 502 Bad Gateway");
}

TEST_F(TransportTest, DialErrorsAndFallback) {
  TestServer server(echo, cert);
  // A port nobody listens on: bind one and close it again.
  unsigned short dead;
  {
    net::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    dead = a.local_endpoint().port();
  }
  auto t = newTransport();
  Request req = post("127.0.0.1:" + std::to_string(dead), "x");
  base::Result<Response> r = t->RoundTrip(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "dial tcp 127.0.0.1:" + std::to_string(dead) + ": Connection refused");
  ASSERT_NE(r.error().As<NetError>(), nullptr);
  EXPECT_FALSE(r.error().As<NetError>()->timeout);

  // The other family takes over when the first one's addresses fail.
  tcp::endpoint deadV6(net::ip::make_address("::1"), dead);
  tcp::endpoint live(net::ip::make_address("127.0.0.1"), server.Port());
  for (base::Duration delay : {base::Duration(0), base::Duration(10s)}) {
    TransportConfig cfg{.FallbackDelay = delay};
    Conn c("k");
    EXPECT_FALSE(c.connect({deadV6}, {live}, "dial tcp x", Clock::now() + 10s, cfg));
    EXPECT_TRUE(c.raw.is_open());
    EXPECT_EQ(c.raw.remote_endpoint().port(), server.Port());
  }
  Conn c("k");
  base::Error err = c.connect({deadV6}, {tcp::endpoint(net::ip::make_address("127.0.0.1"), dead)},
                              "dial tcp x", Clock::now() + 10s, TransportConfig{});
  EXPECT_EQ(err.Message(), "dial tcp x: Connection refused");
}

TEST_F(TransportTest, HandshakeTimeout) {
  // Accepts connections and never answers.
  net::io_context ioc;
  tcp::acceptor silent(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  auto t = newTransport({.TLSHandshakeTimeout = 50ms});
  Request req = post("127.0.0.1:" + std::to_string(silent.local_endpoint().port()), "x");
  base::Result<Response> r = t->RoundTrip(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tls: handshake timeout");
  ASSERT_NE(r.error().As<NetError>(), nullptr);
  EXPECT_TRUE(r.error().As<NetError>()->timeout);
}

TEST_F(TransportTest, ContextEndsExchange) {
  std::promise<void> received;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  TestServer server(
      [&](Exchange& x) {
        if (first.exchange(false)) received.set_value();
        released.wait();
        echo(x);
      },
      cert);
  auto t = newTransport();

  base::Context ctx = base::Context::WithCancel({});
  std::thread canceller([&] {
    received.get_future().wait();
    ctx.Cancel();
  });
  Request req = post(server.Addr(), "x", "/v1/kms", ctx);
  base::Result<Response> r = t->RoundTrip(req);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled())) << r.error().Message();

  base::Context timed = base::Context::WithTimeout({}, 50ms);
  Request late = post(server.Addr(), "x", "/v1/kms", timed);
  r = t->RoundTrip(late);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded())) << r.error().Message();

  // An ended context sends nothing.
  Request none = post(server.Addr(), "x", "/v1/kms", ctx);
  EXPECT_TRUE(base::Is(t->RoundTrip(none).error(), base::Canceled()));
  release.set_value();
}

TEST_F(TransportTest, StreamedBodies) {
  TestServer server(echo, cert);
  auto t = newTransport();
  struct StringReader final : base::Reader {
    std::string data;
    size_t off = 0;
    base::Result<size_t> Read(std::span<uint8_t> buf) override {
      size_t n = std::min(buf.size(), data.size() - off);
      std::copy_n(data.data() + off, n, buf.data());
      off += n;
      return n;
    }
  };
  std::string big(100000, 'z');
  for (int64_t length : {int64_t(-1), int64_t(big.size())}) {
    StringReader body;
    body.data = big;
    Request req =
        Request::New({}, "PUT", URL{.Scheme = "https", .Host = server.Addr(), .Path = "/v1/db"});
    req.BodyStream = &body;
    req.ContentLength = length;
    base::Result<Response> r = t->RoundTrip(req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(readAll(*r->Body), "PUT /v1/db " + big);
  }
}

TEST_F(TransportTest, RequestChecks) {
  auto t = newTransport();
  Request plain = Request::New({}, "GET", URL{.Scheme = "http", .Host = "h:1"});
  EXPECT_EQ(t->RoundTrip(plain).error().Message(), "https: unsupported protocol scheme \"http\"");
  Request nohost = Request::New({}, "GET", URL{.Scheme = "https"});
  EXPECT_EQ(t->RoundTrip(nohost).error().Message(), "https: no host in request URL");
}

TEST_F(TransportTest, ProtocolsAndSuites) {
  TestServer server(echo, cert);
  auto tls = [&](std::vector<std::string> protos, std::vector<uint16_t> suites) {
    auto t = std::make_shared<TLSConfig>();
    t->RootCAs = cert.Roots();
    t->MaxVersion = TLS1_2_VERSION;  // the suites below are TLS 1.2 ones
    t->NextProtos = std::move(protos);
    t->CipherSuites = std::move(suites);
    return t;
  };
  Request req = post(server.Addr(), "x");
  ASSERT_TRUE(newTransport({.TLS = tls({"http/1.1", "x-other"}, {0xC02B})})->RoundTrip(req));
  EXPECT_EQ(server.Offered(), std::string("\x08http/1.1\x07x-other"));
  // The server's key is ECDSA: an RSA-only suite cannot be agreed.
  base::Result<Response> r = newTransport({.TLS = tls({}, {0xCCA8})})->RoundTrip(req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("tls: handshake: "));
  base::Result<std::shared_ptr<Transport>> bad = NewTransport({.TLS = tls({}, {0x0001})});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "tls: crypto: unknown TLS cipher suite 0x0001");
}

TEST_F(TransportTest, HandedConnectionsAndClosingIdleOnes) {
  TestServer server(echo, cert);
  auto tls = std::make_shared<TLSConfig>();
  tls->RootCAs = cert.Roots();
  std::shared_ptr<Dialer> d = NewDialer({.TLS = tls}).value();
  URL url{.Scheme = "https", .Host = server.Addr()};
  base::Result<ReadyConn> ready = d->Dial({}, url);
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_TRUE(eventually([&] { return server.Handshakes() == 1; }));
  int asked = 0;
  auto t = newTransport({.TLS = tls, .TakeConn = [&](const URL& target) -> ReadyConn {
                           ++asked;
                           EXPECT_EQ(target.String(), url.String());
                           return std::move(*ready);
                         }});
  for (int i = 0; i < 2; ++i) {
    Request req = post(server.Addr(), "x");
    base::Result<Response> r = t->RoundTrip(req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(readAll(*r->Body), "POST /v1/kms x");
  }
  EXPECT_EQ(asked, 1);  // the second request found the first's connection idle
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(idleStats(*t).idle, 1u);
  t->CloseIdleConnections();
  EXPECT_EQ(idleStats(*t).idle, 0u);

  // A dial that its context ends stops and keeps nothing.
  base::Context ctx = base::Context::WithCancel({});
  ctx.Cancel();
  EXPECT_EQ(d->Dial(ctx, url).error().Message(), "context canceled");
  EXPECT_EQ(d->Dial({}, URL{.Scheme = "http", .Host = server.Addr()}).error().Message(),
            "https: unsupported protocol scheme \"http\"");
}

TEST(Proxy, FromEnvironment) {
  auto lookup = [](std::map<std::string, std::string> env) {
    return [env = std::move(env)](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    };
  };
  auto target = [](std::string host) { return URL{.Scheme = "https", .Host = std::move(host)}; };

  EXPECT_FALSE(proxyFromLookup(lookup({}))(target("kms.example:7373")).value());
  // HTTP_PROXY serves plain HTTP requests only.
  EXPECT_FALSE(proxyFromLookup(lookup({{"HTTP_PROXY", "p:1"}}))(target("a:1")).value());

  ProxyFunc f = proxyFromLookup(lookup({
      {"HTTPS_PROXY", "http://user:p%40ss@proxy.example:3128"},
      {"no_proxy", " .internal.example, direct.example:7373,10.0.0.0/8 , 192.168.1.5,[fd00::1]"},
  }));
  std::optional<Proxy> p = f(target("kms.example:7373")).value();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Scheme, "http");
  EXPECT_EQ(p->Host, "proxy.example:3128");
  EXPECT_TRUE(p->HasUser);
  EXPECT_EQ(p->User, "user");
  EXPECT_EQ(p->Password, "p@ss");
  struct Case {
    std::string host;
    bool proxied;
  };
  for (const Case& c : std::vector<Case>{
           {"a.internal.example:1", false},
           {"internal.example:1", false},
           {"xinternal.example:1", true},
           {"direct.example:7373", false},
           {"direct.example:7374", true},
           {"10.1.2.3:7373", false},
           {"11.1.2.3:7373", true},
           {"192.168.1.5:7373", false},
           {"[fd00::1]:7373", false},
           {"127.0.0.1:7373", false},
           {"[::1]:7373", false},
           {"localhost:7373", false},
           {"KMS.example", true},
       }) {
    EXPECT_EQ(f(target(c.host)).value().has_value(), c.proxied) << c.host;
  }

  p = proxyFromLookup(lookup({{"https_proxy", "10.0.0.1"}}))(target("a:1")).value();
  EXPECT_EQ(p->Host, "10.0.0.1");
  EXPECT_EQ(p->Addr(), "10.0.0.1:80");
  EXPECT_FALSE(p->HasUser);
  // The scheme is the dialler's to judge; each has its default port.
  for (auto [text, scheme, addr] : std::vector<std::array<std::string, 3>>{
           {"socks5://u:secret@p", "socks5", "p:1080"},
           {"SOCKS5H://p", "socks5h", "p:1080"},
           {"https://p", "https", "p:443"},
           {"ftp://p:21", "ftp", "p:21"},
           {"http://[::1]", "http", "[::1]:80"},
       }) {
    p = proxyFromLookup(lookup({{"HTTPS_PROXY", text}}))(target("a:1")).value();
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(p->Scheme, scheme);
    EXPECT_EQ(p->Addr(), addr);
  }
  EXPECT_FALSE(
      proxyFromLookup(lookup({{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*"}}))(target("a:1")).value());
  base::Result<std::optional<Proxy>> bad = proxyFromLookup(lookup({{"HTTPS_PROXY", "http://u:secret@[p:1"}}))(target("a:1"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace ostrel::sdk::kms::internal::https
