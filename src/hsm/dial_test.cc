#include "hsm/dial.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/url/parse.hpp>
#include <set>
#include <thread>

#include "hsm/error_log_test.h"
#include "hsm/http_helpers.h"
#include "internal/testkit/certs.h"
#include "internal/testkit/net.h"
#include "internal/testkit/stand_in.h"
#include "sdk/kms/internal/https/test_server.h"

namespace ostrel::hsm {
namespace {

namespace testkit = internal::testkit;
using https::testing::ConnectProxy;
using https::testing::Socks5Proxy;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The process's open file descriptors, and what each is.
std::set<std::string> openFds() {
  std::set<std::string> out;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    char target[256] = {};
    ssize_t n = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
    out.insert(name + " " + std::string(target, n > 0 ? n : 0));
  }
  closedir(d);
  return out;
}

// The sockets among them.
std::set<std::string> openSockets() {
  std::set<std::string> out;
  for (const std::string& fd : openFds())
    if (fd.find("socket:") != std::string::npos) out.insert(fd);
  return out;
}

// A port that refuses connections.
std::string refusedAddr() { return testkit::LoopbackAddr(testkit::FreePort()); }

// Accepts TCP connections (the kernel's backlog does) and never answers:
// a handshake over it stalls.
class Stalled {
 public:
  Stalled() {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
  }
  std::string Addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
};

class DialTest : public ::testing::Test {
 protected:
  DialTest() : cert_(ca_.Server({"localhost", "server.test"}, {"127.0.0.1", "::1"})) {}

  testkit::StandIn::Options opts() { return {.Cert = cert_}; }
  std::shared_ptr<https::TLSConfig> tls() {
    auto t = std::make_shared<https::TLSConfig>();
    t->RootCAs = ca_.Roots();
    return t;
  }
  static std::vector<URL> urls(std::vector<std::string> texts) {
    return parseEndpoints(texts).value();
  }
  static https::ProxyFunc noProxy() { return {}; }
  static https::ProxyFunc via(std::string text) {
    return [text](const URL&) -> base::Result<std::optional<https::Proxy>> {
      auto u = boost::urls::parse_uri(text).value();
      https::Proxy p{.Scheme = std::string(u.scheme()),
                     .Host = std::string(u.encoded_host_and_port())};
      if (u.has_userinfo()) {
        p.HasUser = true;
        p.User = u.user();
        p.Password = u.password();
      }
      return p;
    };
  }

  // One GET of path over c; the reply's status text and body, or the error.
  static std::string get(Client& c, std::string_view path = "v1/ping") {
    https::Request req = c.NewRequest(base::Context::Background(), "GET", {path});
    base::Result<https::Response> res = c.Do(req);
    if (!res) return "error: " + res.error().Message();
    base::Result<std::string> body = readBody(*res, 1 << 20);
    drainAndClose(*res);
    return statusText(*res) + " " + body.value_or("?");
  }

  testkit::CA ca_;
  testkit::Cert cert_;
};

TEST_F(DialTest, PlainHTTPToLoopback) {
  testkit::StandIn s(opts());
  s.Route("GET", "/base/v1/ping", testkit::Reply{.Body = "pong"});
  auto c = dial(base::Context::Background(), "hashicorp", nullptr,
                std::vector<std::string>{s.HTTPURL() + "/base/"});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->BaseURL().String(), s.HTTPURL() + "/base");
  EXPECT_EQ(get(**c), "200 OK pong");
  ASSERT_EQ(s.Count(), 1u);
  EXPECT_EQ(s.Requests()[0].Target, "/base/v1/ping");
  EXPECT_EQ(s.Requests()[0].ServerName, "");  // no TLS
}

TEST_F(DialTest, SingleEndpoint) {
  testkit::StandIn s(opts());
  s.Route("GET", "/v1/ping", testkit::Reply{.Body = "pong"});
  auto t = tls();
  t->NextProtos = {"h2", "http/1.1"};
  auto c = connect(base::Context::Background(), t, noProxy(), urls({s.URL()}));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(get(**c), "200 OK pong");
  EXPECT_EQ(get(**c), "200 OK pong");
  // HTTP/1.1 only, and the idle connection was reused.
  EXPECT_THAT(s.Offered(), ElementsAre("http/1.1"));

  // A certificate for other names is refused.
  testkit::StandIn other({.Cert = ca_.Server({"other.test"}, {})});
  c = connect(base::Context::Background(), tls(), noProxy(), urls({other.URL()}));
  ASSERT_TRUE(c);
  EXPECT_THAT(get(**c), HasSubstr("error: tls: failed to verify certificate"));
  EXPECT_EQ(other.Count(), 0u);
}

TEST_F(DialTest, ReplyHelpers) {
  testkit::StandIn s(opts());
  s.Route("POST", "/v1/transit/encrypt/k", [](const testkit::RecordedRequest&) {
    return testkit::Reply{.Status = 404, .Body = "0123456789", .ContentType = "text/plain"};
  });
  auto c = connect(base::Context::Background(), tls(), noProxy(), urls({s.URL()}));
  jsonBody body;
  body["plaintext"] = base64(base::AsBytes("abcd"));
  const uint8_t aad[] = {1, 0, 0, 0};
  body["associated_data"] = base64(aad);
  std::string text = body.dump();
  for (int i = 0; i < 2; ++i) {
    https::Request req = (*c)->NewRequest(base::Context::Background(), "POST",
                                          {"v1", "transit/encrypt", "k"}, base::AsBytes(text));
    base::Result<https::Response> res = (*c)->Do(req);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(statusText(*res), "404 Not Found");
    EXPECT_EQ(readBody(*res, 4).value(), "0123");
    drainAndClose(*res);
  }
  ASSERT_EQ(s.Count(), 2u);
  EXPECT_EQ(s.Requests()[0].Body, R"({"plaintext":"YWJjZA==","associated_data":"AQAAAA=="})");
  // The drained connection served the second request.
  EXPECT_EQ(s.Offered().size(), 1u);
}

TEST_F(DialTest, ClientCertificateRequired) {
  testkit::CA clients("client CA");
  testkit::StandIn s({.Cert = cert_, .ClientCAs = clients.Roots()});
  s.Route("GET", "/v1/ping", testkit::Reply{.Body = "pong"});
  auto c = connect(base::Context::Background(), tls(), noProxy(), urls({s.URL()}));
  EXPECT_THAT(get(**c), HasSubstr("error: "));
  // One from another CA is refused as well.
  for (const testkit::CA* issuer : {&ca_, &clients}) {
    testkit::Cert mine = issuer->Client("vault client");
    auto t = tls();
    t->Certificates = {https::Certificate{.Chain = {mine.DER()}, .PrivateKey = mine.Key}};
    c = connect(base::Context::Background(), t, noProxy(), urls({s.URL()}));
    std::string got = get(**c);
    if (issuer == &clients) {
      EXPECT_EQ(got, "200 OK pong");
      ASSERT_EQ(s.Count(), 1u);
      EXPECT_EQ(s.Requests()[0].ClientKey, mine.PublicKeyDER());
    } else {
      EXPECT_THAT(got, HasSubstr("error: "));
    }
  }
}

TEST_F(DialTest, RaceKeepsTheWinnersConnection) {
  testkit::StandIn s(opts());
  s.Route("GET", "/v1/ping", testkit::Reply{.Body = "pong"});
  auto c = connect(base::Context::Background(), tls(), noProxy(),
                   urls({refusedAddr(), refusedAddr(), s.URL()}));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->BaseURL().String(), s.URL() + "/");
  EXPECT_EQ(s.Offered().size(), 1u);  // the race's handshake
  EXPECT_EQ(get(**c), "200 OK pong");
  EXPECT_EQ(get(**c), "200 OK pong");
  EXPECT_EQ(s.Offered().size(), 1u);  // and no other
  EXPECT_EQ(s.Count(), 2u);
}

TEST_F(DialTest, UnusedWinnerClosedByTheGuard) {
  testkit::StandIn s(opts());
  Stalled stalled;
  // The stand-in's own helpers come on first use; its connections are sockets.
  std::set<std::string> before = openSockets();
  {
    auto c = connect(base::Context::Background(), tls(), noProxy(),
                     urls({"https://" + stalled.Addr(), s.URL()}));
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ((*c)->BaseURL().String(), s.URL() + "/");
    (*c)->CloseIdleConnections();
    // The parked connection is gone: a request needs a new one.
    s.Route("GET", "/v1/ping", testkit::Reply{.Body = "pong"});
    EXPECT_EQ(get(**c), "200 OK pong");
    EXPECT_EQ(s.Offered().size(), 2u);
  }
  // The stand-in closes its side once it sees the client's close.
  for (int i = 0; i < 500 && openSockets() != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(openSockets(), before);
}

TEST_F(DialTest, RaceErrors) {
  // The first listed endpoint stalls until its handshake limit; the second
  // fails at once and is the one named.
  Stalled stalled;
  std::string refused = refusedAddr();
  std::set<std::string> before = openFds();
  auto c = connect(base::Context::Background(), tls(), noProxy(),
                   urls({"https://" + stalled.Addr(), refused}),
                   {.handshake = std::chrono::milliseconds(300)});
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), ::testing::StartsWith(refused + ": dial tcp " + refused + ": "));
  EXPECT_EQ(openFds(), before);

  // Wrong names fail the race too.
  testkit::StandIn a({.Cert = ca_.Server({"other.test"}, {})});
  testkit::StandIn b({.Cert = ca_.Server({"other.test"}, {})});
  c = connect(base::Context::Background(), tls(), noProxy(), urls({a.URL(), b.URL()}));
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), HasSubstr(": tls: failed to verify certificate"));

  // dial wraps the failure behind the name word, and logs it.
  testing::ErrorLog log;
  auto d = dial(base::Context::Background(), "fortanix", nullptr,
                std::vector<std::string>{refused, refused + "/x"});
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().Message(),
              ::testing::StartsWith("fortanix: failed to connect: " + refused));
  EXPECT_THAT(log.Messages(), ElementsAre(d.error().Message()));
}

TEST_F(DialTest, StalledLosersAndCancelledDialsLeaveNoDescriptor) {
  std::set<std::string> before = openFds();
  {
    testkit::StandIn s(opts());
    Stalled x, y;
    auto c = connect(base::Context::Background(), tls(), noProxy(),
                     urls({"https://" + x.Addr(), "https://" + y.Addr(), s.URL()}));
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ((*c)->BaseURL().String(), s.URL() + "/");
  }
  EXPECT_EQ(openFds(), before);
  {
    // Cancelled while every handshake waits.
    Stalled x, y;
    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    std::thread cancel([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ctx.Cancel();
    });
    auto c = connect(ctx, tls(), noProxy(), urls({"https://" + x.Addr(), "https://" + y.Addr()}));
    cancel.join();
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().Message(), HasSubstr("context canceled"));
  }
  EXPECT_EQ(openFds(), before);
}

TEST_F(DialTest, ConnectProxies) {
  testkit::StandIn s(opts());
  s.Route("GET", "/v1/ping", testkit::Reply{.Body = "pong"});
  std::string target = "server.test:" + std::to_string(s.Port());
  std::string auth = "Basic " + base::EncodeBase64(base::AsBytes("u:s3cret"));
  ConnectProxy plain({}, {.RequireAuthorization = auth});
  ConnectProxy extra({}, {.AfterReply = "surprise"});
  https::testing::ServerCert proxyCert(cert_.Key, cert_.X509);
  ConnectProxy secure({}, {.RequireAuthorization = auth, .TLS = proxyCert});
  testkit::Cert elsewhere = ca_.Server({"elsewhere.test"}, {});
  ConnectProxy wrongName({}, {.TLS = https::testing::ServerCert(elsewhere.Key, elsewhere.X509)});
  std::string securePort = secure.Addr().substr(secure.Addr().rfind(':'));
  struct Case {
    std::string proxy, want;
  } cases[] = {
      {"http://u:s3cret@" + plain.Addr(), "200 OK pong"},
      {"http://" + plain.Addr(), "error: proxy " + plain.Addr() + ": CONNECT to " + target +
                                     " failed: 407 Proxy Authentication Required"},
      {"http://u:wrong@" + plain.Addr(), "error: proxy " + plain.Addr() + ": CONNECT to " + target +
                                             " failed: 407 Proxy Authentication Required"},
      {"http://" + extra.Addr(),
       "error: proxy " + extra.Addr() + ": proxy sent data before the tunnel was used"},
      {"https://u:s3cret@localhost" + securePort, "200 OK pong"},
      {"https://u:s3cret@" + secure.Addr(), "200 OK pong"},
      {"https://" + wrongName.Addr(),
       "error: proxy " + wrongName.Addr() +
           ": tls: failed to verify certificate: IP address mismatch"},
      {"ftp://" + plain.Addr(), "error: unsupported proxy scheme \"ftp\""},
  };
  for (const Case& c : cases) {
    auto cl =
        connect(base::Context::Background(), tls(), via(c.proxy), urls({"https://" + target}));
    ASSERT_TRUE(cl) << c.proxy;
    std::string got = get(**cl);
    EXPECT_THAT(got, ::testing::StartsWith(c.want)) << c.proxy;
    EXPECT_THAT(got, Not(HasSubstr("s3cret")));
  }
  EXPECT_EQ(plain.LastAuthorization(), "Basic " + base::EncodeBase64(base::AsBytes("u:wrong")));
  // The https proxy hears its own name (no SNI for an address) and no ALPN.
  EXPECT_THAT(secure.ServerNames(), ElementsAre("localhost"));
  EXPECT_EQ(secure.OfferedALPN(), "");
  // The target saw the right name through every tunnel.
  for (const auto& r : s.Requests()) EXPECT_EQ(r.ServerName, "server.test");
  EXPECT_EQ(s.Count(), 3u);
}

TEST_F(DialTest, StalledTunnelEndsAtItsLimit) {
  ConnectProxy stall({}, {.Stall = true});
  for (size_t n : {1, 2}) {
    std::vector<std::string> eps = {"https://server.test:1"};
    if (n == 2) eps.push_back("https://other.test:1");
    base::Result<std::unique_ptr<Client>> c =
        connect(base::Context::Background(), tls(), via("http://" + stall.Addr()), urls(eps),
                {.tunnel = std::chrono::milliseconds(200)});
    std::string got = c ? get(**c) : "error: " + c.error().Message();
    EXPECT_THAT(got, HasSubstr("proxy " + stall.Addr() + ": i/o timeout")) << n;
  }
}

TEST_F(DialTest, Socks5) {
  testkit::StandIn s(opts());
  s.Route("GET", "/v1/ping", testkit::Reply{.Body = "pong"});
  std::string port = std::to_string(s.Port());
  std::string target = "server.test:" + port;
  struct Case {
    Socks5Proxy::Script script;
    std::string user;  // "user:password@" or ""
    std::string want;
  } cases[] = {
      {{}, "", "200 OK pong"},
      {{.User = "u", .Password = "s3cret"}, "u:s3cret@", "200 OK pong"},
      {{.User = "u", .Password = "s3cret", .AddrType = 3}, "u:s3cret@", "200 OK pong"},
      {{.AddrType = 4}, "", "200 OK pong"},
      {{.User = "u", .Password = "other"}, "u:s3cret@", "SOCKS5 authentication failed"},
      {{.User = "u", .Password = "s3cret"},
       "",
       "proxy chose an authentication method that was not offered"},
      {{.Method = 255}, "", "no acceptable authentication methods"},
      {{.Method = 1}, "u:s3cret@", "proxy chose an authentication method that was not offered: 1"},
      {{.Version = 4}, "", "unsupported SOCKS version 4"},
      {{.Reply = 5}, "", "CONNECT to " + target + " failed: connection refused"},
      {{.Reply = 2}, "", "CONNECT to " + target + " failed: connection not allowed by ruleset"},
      {{.Reply = 9}, "", "CONNECT to " + target + " failed: unknown reply code 9"},
      {{.AddrType = 7}, "", "unsupported SOCKS5 address type 7"},
  };
  for (const Case& c : cases) {
    Socks5Proxy p(c.script);
    auto cl = connect(base::Context::Background(), tls(), via("socks5://" + c.user + p.Addr()),
                      urls({"https://" + target}));
    ASSERT_TRUE(cl);
    std::string got = get(**cl);
    if (c.want.starts_with("200")) {
      EXPECT_EQ(got, c.want) << c.want;
    } else {
      EXPECT_EQ(got, "error: proxy " + p.Addr() + ": " + c.want);
    }
    EXPECT_THAT(got, Not(HasSubstr("s3cret")));
  }

  // What the proxy hears: the offered methods, the login, the name
  // unresolved, an address as one.
  Socks5Proxy p({.User = "u", .Password = "s3cret"});
  for (std::string host : {"server.test", "127.0.0.1", "[::ffff:127.0.0.1]"}) {
    auto cl = connect(base::Context::Background(), tls(), via("socks5h://u:s3cret@" + p.Addr()),
                      urls({"https://" + host + ":" + port}));
    get(**cl);
  }
  auto log = p.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].Greeting, std::string("\x00\x02", 2));
  EXPECT_EQ(log[0].User, "u");
  EXPECT_EQ(log[0].Password, "s3cret");
  EXPECT_EQ(log[0].AddrType, 3);
  EXPECT_EQ(log[0].Host, "server.test");
  EXPECT_EQ(log[0].Port, s.Port());
  EXPECT_EQ(log[1].AddrType, 1);
  EXPECT_EQ(log[1].Host, "127.0.0.1");
  EXPECT_EQ(log[2].AddrType, 1);  // the mapped address goes as IPv4

  // Host names up to 255 bytes are sent.
  std::string label(63, 'a');
  std::string longName = label + "." + label + "." + label + "." + std::string(58, 'b') + ".test";
  ASSERT_EQ(longName.size(), 255u);
  Socks5Proxy q({.Reply = 4});
  for (std::string host : {longName, "b" + longName}) {
    auto cl = connect(base::Context::Background(), tls(), via("socks5://" + q.Addr()),
                      urls({"https://" + host + ":" + port}));
    ASSERT_TRUE(cl);
    std::string got = get(**cl);
    if (host == longName) {
      EXPECT_THAT(got, HasSubstr("failed: host unreachable"));
    } else {
      EXPECT_EQ(got, "error: proxy " + q.Addr() + ": host name \"" + host + "\" is too long");
    }
  }
  // The longer one ends after the greeting: no connect request. The proxy
  // notes that once it sees the client close.
  for (int i = 0; i < 500 && q.Log().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(q.Log().size(), 2u);
  EXPECT_EQ(q.Log()[0].Host, longName);
  EXPECT_EQ(q.Log()[1].Host, "");
}

// dial takes proxies from the environment; passwords reach no error and no
// log record.
TEST_F(DialTest, EnvironmentProxyPasswordStaysOut) {
  testkit::StandIn s(opts());
  ConnectProxy p({}, {.RequireAuthorization = "Basic nothing"});
  setenv("HTTPS_PROXY", ("http://u:s3cret@" + p.Addr()).c_str(), 1);
  testing::ErrorLog log;
  std::string target = "server.test:" + std::to_string(s.Port());
  auto c =
      dial(base::Context::Background(), "thales", tls(),
           std::vector<std::string>{"https://u:pw1@" + target, "https://u:pw2@" + target + "/x"});
  unsetenv("HTTPS_PROXY");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "thales: failed to connect: " + target + ": proxy " + p.Addr() +
                                     ": CONNECT to " + target +
                                     " failed: 407 Proxy Authentication Required");
  EXPECT_EQ(p.Requests(), 2);
  EXPECT_EQ(p.LastAuthorization(), "Basic " + base::EncodeBase64(base::AsBytes("u:s3cret")));
  ASSERT_FALSE(log.Messages().empty());
  for (const std::string& m : log.Messages()) {
    EXPECT_THAT(m, Not(HasSubstr("s3cret")));
    EXPECT_THAT(m, Not(HasSubstr("pw1")));
  }
}

}  // namespace
}  // namespace ostrel::hsm
