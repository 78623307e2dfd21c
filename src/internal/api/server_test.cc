// The server end to end over loopback, with the project's own TLS client.
#include "internal/api/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "internal/api/https_fixture_test.h"
#include "internal/crypto/tls_ciphers.h"
#include "internal/metrics/metrics.h"

namespace ostrel::internal::api {
namespace {

using namespace testing;  // NOLINT
using namespace std::chrono_literals;

// The identity a route sees comes from the client's key, whatever the key type and TLS version.
// Each row therefore expects the body to be the identity computed locally from the same key the
// client was given.
TEST_F(HTTPS, ClientIdentityOverTLS13AndTLS12) {
  start();
  const Material& m = material();
  struct Case {
    const char* name;
    int version;
    KeyPtr key;
    CertPtr cert;
  } cases[] = {
      {"tls13_mldsa", TLS1_3_VERSION, m.client_mldsa, m.client_mldsa_cert},
      {"tls13_ec", TLS1_3_VERSION, m.client_ec, m.client_ec_cert},
      {"tls12_ec", TLS1_2_VERSION, m.client_ec, m.client_ec_cert},
      {"tls12_rsa", TLS1_2_VERSION, m.client_rsa, m.client_rsa_cert},
  };
  for (const Case& c : cases) {
    ClientOptions o;
    // Equal bounds leave one version to agree on, so the handshake either runs at the row's
    // version or fails; it cannot settle on a different one.
    o.min_version = o.max_version = c.version;
    o.key = c.key;
    o.cert = c.cert;
    Client client(o);
    ASSERT_FALSE(client.Connect(port_)) << c.name;
    EXPECT_EQ(SSL_version(client.ssl()), c.version) << c.name;
    // Two requests on one connection, both identified by the key.
    for (const char* path : {"/v1/identity", "/v1/secure"}) {
      auto resp = client.Do(http::verb::get, path);
      ASSERT_TRUE(resp) << c.name << " " << path;
      EXPECT_EQ(resp->result_int(), 200) << c.name;
      EXPECT_EQ(resp->body(), identityOf(c.key.get()).String()) << c.name;
    }
  }
}

// Going without a certificate is not a handshake error. The identity route answers 200 with an
// empty body, and a route that demands a certificate refuses at the HTTP level with 400.
TEST_F(HTTPS, NoClientCertificate) {
  start();
  auto resp = get("/v1/identity");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->result_int(), 200);
  EXPECT_EQ(resp->body(), "");
  resp = get("/v1/secure");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->result_int(), 400);
  EXPECT_EQ(resp->body(),
            R"({"Message":"client certificate required: client has not sent any certificate )"
            R"(during the TLS handshake"})");
}

TEST_F(HTTPS, ClientMustHoldTheKeyOfItsCertificate) {
  start();
  const Material& m = material();
  // The certificate is the real one and just the key differs. The server accepts any chain, so the
  // handshake signature, checked against the certificate's key, is what has to stop this client.
  KeyPtr impostor = rsaImpostor(m.client_rsa.get());
  ASSERT_TRUE(impostor);
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    ClientOptions o;
    o.min_version = o.max_version = version;
    o.cert = m.client_rsa_cert;
    o.key = impostor;
    Client client(o);
    auto ec = client.Connect(port_);
    // TLS 1.3 clients finish before the server has checked their proof.
    bool refused = ec || !client.Do(http::verb::get, "/v1/identity");
    EXPECT_TRUE(refused) << "version " << std::hex << version;
  }
  EXPECT_TRUE(log_->Contains("TLS handshake error")) << log_->All();
}

TEST_F(HTTPS, TLS11IsRefused) {
  start();
  ClientOptions o;
  o.min_version = o.max_version = TLS1_1_VERSION;
  // OpenSSL 3 rules out TLS 1.1 above security level 0. Without this setting and the matching
  // cipher string the client would fail by itself, and the server would have no attempt to refuse.
  o.security_level = 0;
  o.tls12_ciphers = "DEFAULT:@SECLEVEL=0";
  Client client(o);
  EXPECT_TRUE(client.Connect(port_));
  // The server saw the attempt and turned it down.
  for (int i = 0; i < 100 && !log_->Contains("unsupported protocol"); ++i)
    std::this_thread::sleep_for(10ms);
  // The server logs from its own thread, possibly after the client has already failed. The loop
  // above allows 100 rounds of 10 ms, so a missing line fails here after about a second.
  EXPECT_TRUE(log_->Contains("unsupported protocol")) << log_->All();
}

// Pairs the two-byte protocol number of a suite with its OpenSSL name. The flag is needed because
// OpenSSL configures TLS 1.3 suites through a separate list from the older ones.
struct SuiteName {
  uint16_t id;
  bool tls13;
  const char* name;
};

constexpr SuiteName kSuiteNames[] = {
    {0x1301, true, "TLS_AES_128_GCM_SHA256"},
    {0x1302, true, "TLS_AES_256_GCM_SHA384"},
    {0x1303, true, "TLS_CHACHA20_POLY1305_SHA256"},
    {0xC02B, false, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {0xC02C, false, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {0xC02F, false, "ECDHE-RSA-AES128-GCM-SHA256"},
    {0xC030, false, "ECDHE-RSA-AES256-GCM-SHA384"},
    {0xCCA9, false, "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {0xCCA8, false, "ECDHE-RSA-CHACHA20-POLY1305"},
};

// The suite a client limited to one suite gets; 0 when the handshake fails.
uint16_t negotiate(uint16_t port, const SuiteName& s) {
  ClientOptions o;
  if (s.tls13) {
    o.min_version = o.max_version = TLS1_3_VERSION;
    o.tls13_suites = s.name;
  } else {
    // Without this ceiling the client could still agree on TLS 1.3 with one of its default suites,
    // and the restricted TLS 1.2 list would have no effect on the result.
    o.max_version = TLS1_2_VERSION;
    o.tls12_ciphers = s.name;
  }
  Client client(o);
  if (client.Connect(port)) return 0;
  // Returns the number as sent on the wire, such as 0xC02F, so it compares directly with the
  // table's id.
  return SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(client.ssl()));
}

TEST_F(HTTPS, OnlyTheConfiguredSuitesAreNegotiated) {
  start();
  for (uint16_t id : crypto::TLSCiphers()) {
    const SuiteName* s = nullptr;
    for (const SuiteName& n : kSuiteNames)
      if (n.id == id) s = &n;
    // A suite added to the configured list without a row in kSuiteNames stops the test here,
    // rather than going unchecked.
    ASSERT_NE(s, nullptr) << id;
    EXPECT_EQ(negotiate(port_, *s), id) << s->name;
  }
  // Counterexamples that must fail: one with static RSA key exchange, two using CBC, and the CCM
  // suite of TLS 1.3. A result of 0 means that no connection came about.
  for (SuiteName other : {SuiteName{0x009C, false, "AES128-GCM-SHA256"},
                          SuiteName{0xC027, false, "ECDHE-RSA-AES128-SHA256"},
                          SuiteName{0xC009, false, "ECDHE-ECDSA-AES128-SHA"},
                          SuiteName{0x1304, true, "TLS_AES_128_CCM_SHA256"}}) {
    EXPECT_EQ(negotiate(port_, other), 0) << other.name;
  }
}

TEST_F(HTTPS, FIPSModeSuites) {
  // The context is created before the FIPS switch goes on, since creating it fetches algorithms,
  // which could fail if no FIPS provider is loaded. The suites are then set a second time under
  // the switch.
  auto ctx = NewServerTLS(defaultTLS());
  ASSERT_TRUE(ctx);
  EVP_default_properties_enable_fips(nullptr, 1);  // no algorithm is fetched meanwhile
  base::Error err = crypto::SetTLSCiphers(ctx->get());
  // The switch covers the whole default library context, so it goes back off before the assertion.
  // A failed ASSERT leaves the test at once and would otherwise keep FIPS on for later tests.
  EVP_default_properties_enable_fips(nullptr, 0);
  ASSERT_FALSE(err);
  start(*ctx);
  for (const SuiteName& s : kSuiteNames) {
    // ChaCha20-Poly1305 is not a FIPS algorithm, so the three table rows that use it must fail to
    // connect while the six AES-GCM rows still get their own suite.
    bool chacha = std::string_view(s.name).find("CHACHA20") != std::string_view::npos;
    EXPECT_EQ(negotiate(port_, s), chacha ? 0 : s.id) << s.name;
  }
}

TEST_F(HTTPS, FrameworkRepliesAndTheirTexts) {
  start();
  Client c;
  ASSERT_FALSE(c.Connect(port_));
  auto resp = c.Do(http::verb::get, "/v1/echo");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->result_int(), 405);
  EXPECT_EQ((*resp)["Allow"], "POST");
  EXPECT_EQ(resp->body(), R"({"Message":"invalid HTTP method 'GET' for route"})");
  EXPECT_EQ((*resp)["Content-Type"], "application/json");

  resp = c.Do(http::verb::post, "/v1/echo", std::string(1001, 'x'));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->result_int(), 413);
  EXPECT_EQ(resp->body(), R"({"Message":"request body exceeds request body limit"})");

  Client c2;
  ASSERT_FALSE(c2.Connect(port_));
  http::request<http::string_body> chunked(http::verb::post, "/v1/echo", 11);
  chunked.set(http::field::host, "127.0.0.1");
  chunked.body() = R"({"Message":"hi"})";
  // Chunked framing carries no Content-Length, so the refusal is 411 for the unknown length,
  // although the 16 bytes themselves would fit: the same body sent with a length gets 200 further
  // down.
  chunked.chunked(true);
  ASSERT_TRUE(c2.Send(chunked));
  resp = c2.Receive();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->result_int(), 411);
  EXPECT_EQ(resp->body(), R"({"Message":"request content length is negative"})");

  // The connection still serves: the body was read to its end.
  resp = c2.Do(http::verb::post, "/v1/echo", R"({"Message":"hi"})");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->result_int(), 200) << *resp;
  EXPECT_EQ(resp->body(), R"({"Message":"hi"})");

  resp = c2.Do(http::verb::get, "/nowhere");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->result_int(), 404);
}

// An aborted answer never reads as complete, whether its header went out
// yet or not, and whether its length was declared or chunked.
TEST_F(HTTPS, AbortLeavesTheBodyWithoutItsEnd) {
  // With a declared length, 100,000 bytes are written against a Content-Length of 200,000. In the
  // other rows no length is announced, so the missing end of the message has to show the client
  // that the answer is incomplete.
  struct {
    const char* name;
    size_t before;  // body bytes written before the abort
    bool declared;
  } cases[] = {
      {"held back", 100, false},
      {"chunked", 100'000, false},
      {"declared length", 100'000, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    bool aborted = false;
    base::Error later;
    Gate handled;
    mux_->Handle("/v1/abort", route("GET", [&](Request& req) {
                   if (tc.declared)
                     req.Response->Header().set("Content-Length", std::to_string(2 * tc.before));
                   std::string part(tc.before, 'x');
                   req.Response->Write(base::AsBytes(part));
                   req.Response->Flush();
                   aborted = Abort(*req.Response);
                   // A write after the abort must report an error, so that a handler which carries
                   // on does not take its output for delivered.
                   later = req.Response->Write(base::AsBytes(std::string_view("y")));
                   // Opened last, after both results are stored, so the test thread can read them
                   // once Wait has returned.
                   handled.Open();
                 }));
    start();
    Client c;
    ASSERT_FALSE(c.Connect(port_));
    auto resp = c.Do(http::verb::get, "/v1/abort");
    // The streamed size is evaluated just when the expectation fails, which is when resp holds a
    // value, so the dereference is fine on the passing path.
    EXPECT_FALSE(resp) << resp->body().size();
    // The client may see the cut before the handler returns.
    ASSERT_TRUE(handled.Wait());
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(later);
    // The handler captures this round's locals by reference, so the server is stopped before they
    // go out of scope.
    stop();
  }
}

TEST_F(HTTPS, ExpectContinue) {
  start();
  Client c;
  ASSERT_FALSE(c.Connect(port_));
  // The body is sent only once the handler reads it.
  ASSERT_TRUE(c.SendRaw(
      "POST /v1/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 16\r\n\r\n"));
  auto interim = c.Receive();  // Beast reads the 100 as a response of its own
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->result_int(), 100);
  // These are exactly the 16 bytes announced in the header, so the handler's read ends without
  // waiting for more.
  ASSERT_TRUE(c.SendRaw(R"({"Message":"hi"})"));
  auto resp = c.Receive();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->result_int(), 200);
  EXPECT_EQ(resp->body(), R"({"Message":"hi"})");

  // Refused before the body: no 100, and the connection is not reused.
  ASSERT_TRUE(c.SendRaw(
      "POST /v1/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2000\r\n\r\n"));
  resp = c.Receive();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->result_int(), 413);
  // The client may or may not send the 2000 announced bytes after a refusal. The server could not
  // tell them from a next request, so the connection has to end.
  EXPECT_EQ((*resp)[http::field::connection], "close");
  EXPECT_TRUE(c.ClosedByServer());
}

TEST_F(HTTPS, HTTP10AndPipelining) {
  start();
  Client c;
  ASSERT_FALSE(c.Connect(port_));
  // Two requests in one write are answered in order.
  ASSERT_TRUE(
      c.SendRaw("GET /v1/identity HTTP/1.1\r\nHost: x\r\n\r\n"
                "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = c.Receive();
  auto second = c.Receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->result_int(), 200);
  EXPECT_EQ(second->result_int(), 404);
  // HTTP/1.0 without keep-alive: answered, then closed.
  ASSERT_TRUE(c.SendRaw("GET /v1/identity HTTP/1.0\r\n\r\n"));
  auto old = c.Receive();
  ASSERT_TRUE(old);
  // Beast writes versions as major times ten plus minor, so 10 stands for HTTP/1.0.
  EXPECT_EQ(old->version(), 10);
  EXPECT_EQ(old->result_int(), 200);
  EXPECT_TRUE(c.ClosedByServer());
}

TEST_F(HTTPS, PlainHTTPOnTheTLSPort) {
  start();
  // A bare socket stands in for the TLS client, because the request has to reach the port
  // unencrypted. The reply is read the same way, which shows that it is sent in plain HTTP too.
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), port_});
  http::request<http::string_body> req(http::verb::get, "/v1/identity", 11);
  req.set(http::field::host, "127.0.0.1");
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response<http::string_body> resp;
  http::read(sock, buf, resp);
  EXPECT_EQ(resp.result_int(), 400);
  EXPECT_EQ(resp.body(), R"({"Message":"client sent HTTP request to HTTPS server"})");
  EXPECT_EQ(resp[http::field::connection], "close");
}

TEST_F(HTTPS, RouteTimeoutCutsASlowHandler) {
  start();
  Client c;
  ASSERT_FALSE(c.Connect(port_));
  // Sent without waiting for a reply, because the test has to see the handler running before it
  // looks at the connection.
  ASSERT_TRUE(c.Send(http::request<http::string_body>(http::verb::get, "/v1/slow", 11)));
  ASSERT_TRUE(slow_started_.Wait());
  // The handler still waits; the deadline has cut the connection.
  EXPECT_FALSE(c.Receive());
  // The handler is released after the cut has been seen, so the lost connection cannot be the
  // result of the handler returning.
  slow_release_.Open();
  stop();  // waits for the handler
  EXPECT_TRUE(slow_write_err_) << "the late reply cannot be delivered";
  EXPECT_TRUE(slow_ctx_done_);
}

// The counterpart of the test above: when the time is up on this route the handler's context ends
// but the connection stays, so the handler can still turn the context's error into a 500.
TEST_F(HTTPS, CancelOnTimeoutLetsTheHandlerAnswer) {
  start();
  Client c;
  ASSERT_FALSE(c.Connect(port_));
  auto resp = c.Do(http::verb::get, "/v1/slow-cancel");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->result_int(), 500);
  EXPECT_EQ(resp->body(), R"({"Message":"context deadline exceeded"})");
}

TEST_F(HTTPS, ConnectionTimeouts) {
  struct Case {
    const char* name;
    std::function<void(ServerOptions&)> set;
    std::function<bool(uint16_t)> cut;  // true when the server closed on its own
  } cases[] = {
      {"handshake", [](ServerOptions& o) { o.HandshakeTimeout = 200ms; },
       [](uint16_t port) {
         asio::io_context io;
         tcp::socket s(io);
         s.connect({asio::ip::make_address("127.0.0.1"), port});
         timeval tv{10, 0};
         setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
         char ch;
         boost::system::error_code ec;
         s.read_some(asio::buffer(&ch, 1), ec);  // sends nothing, waits
         // End of file means the server closed the connection in an orderly way; a different
         // error, such as a reset, counts as a failure.
         return ec == asio::error::eof;
       }},
      {"header", [](ServerOptions& o) { o.ReadHeaderTimeout = 200ms; },
       [](uint16_t port) {
         // ReadHeaderTimeout also limits the handshake in this row, since HandshakeTimeout is 0
         // and takes the smallest positive of the other limits. Connecting must thus succeed
         // within 200 ms as well.
         Client c;
         if (c.Connect(port)) return false;
         // The empty line that ends a header is left out, so the server keeps waiting for more
         // header lines until the deadline passes.
         return c.SendRaw("GET /v1/identity HTTP/1.1\r\nHost: x\r\n") && c.ClosedByServer();
       }},
      {"idle", [](ServerOptions& o) { o.IdleTimeout = 200ms; },
       [](uint16_t port) {
         Client c;
         if (c.Connect(port)) return false;
         // One answered request puts the connection into the kept-alive wait that IdleTimeout
         // covers.
         auto r = c.Do(http::verb::get, "/v1/identity");
         return r && c.ClosedByServer();
       }},
  };
  for (const Case& c : cases) {
    ServerOptions o;
    c.set(o);
    start(nullptr, std::move(o));
    EXPECT_TRUE(c.cut(port_)) << c.name;
    stop();
  }
}

TEST_F(HTTPS, GracefulShutdownFinishesTheRequestInFlight) {
  start();
  Client idle, busy;
  ASSERT_FALSE(idle.Connect(port_));
  // A completed request leaves this connection open and waiting for the next one, which is the
  // state Shutdown closes without delay.
  ASSERT_TRUE(idle.Do(http::verb::get, "/v1/identity"));
  ASSERT_FALSE(busy.Connect(port_));
  ASSERT_TRUE(busy.Send(http::request<http::string_body>(http::verb::get, "/v1/wait", 11)));
  ASSERT_TRUE(wait_started_.Wait());

  // Starts out as an error, so the check after the join passes just when Shutdown has stored its
  // own result.
  base::Error shutdown_err = base::Error::New("not returned");
  // Shutdown blocks until the connections are gone, and the busy one ends when this test lets it,
  // so the call needs a thread of its own.
  std::thread shutting(
      [&] { shutdown_err = server_->Shutdown(base::Context::WithTimeout(base::Context(), 30s)); });
  // The idle connection is closed at once, the busy one is left running.
  EXPECT_TRUE(idle.ClosedByServer());
  // Released after the idle connection was seen to close, which proves that closing idle
  // connections does not wait for busy ones.
  wait_release_.Open();
  auto resp = busy.Receive();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->result_int(), 200);
  EXPECT_EQ(resp->body(), "done");
  EXPECT_EQ((*resp)[http::field::connection], "close");
  shutting.join();
  EXPECT_FALSE(shutdown_err) << shutdown_err.Message();
  serving_.join();
  EXPECT_TRUE(serve_err_.SameAs(ErrServerClosed()));
  server_.reset();
}

// Sends a GET of target on each of n connections of their own and waits
// until started counts n handlers.
std::vector<std::unique_ptr<Client>> sendEach(uint16_t port, int n, const std::string& target,
                                              const std::atomic<int>& started) {
  // The caller must keep the returned clients alive: destroying one hangs up, which would end the
  // context of its request while the handler still runs.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<Client>());
    if (clients.back()->Connect(port) ||
        !clients.back()->Send(http::request<http::string_body>(http::verb::get, target, 11))) {
      ADD_FAILURE() << "request " << i << " not sent";
      return clients;
    }
  }
  // Gives up after about 10 s and returns either way, so callers check the count themselves.
  for (int i = 0; i < 10000 && started < n; ++i) std::this_thread::sleep_for(1ms);
  return clients;
}

// The wait handler ignores its context: the forced close cuts its connection,
// gives up on it after CloseTimeout and says so.
TEST_F(HTTPS, ShutdownBudgetThenForcedClose) {
  ServerOptions o;
  o.CloseTimeout = 100ms;
  start(nullptr, std::move(o));
  Client busy;
  ASSERT_FALSE(busy.Connect(port_));
  ASSERT_TRUE(busy.Send(http::request<http::string_body>(http::verb::get, "/v1/wait", 11)));
  ASSERT_TRUE(wait_started_.Wait());
  // The handler is still held, so the 100 ms budget runs out and Shutdown returns the context's
  // deadline error. It leaves the connection uncut, which is the job of the Close that follows.
  base::Error err = server_->Shutdown(base::Context::WithTimeout(base::Context(), 100ms));
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded())) << err.Message();
  err = server_->Close();
  EXPECT_EQ(err.Message(), "api: close: 1 connection(s) still served 100ms after they were cut");
  EXPECT_TRUE(log_->Contains(err.Message()));
  EXPECT_FALSE(busy.Receive());
  // The handler is still running after Close gave up on it, and the server's destructor waits for
  // running handlers, so it has to be let go here.
  wait_release_.Open();
}

// Close returns only after the handlers it cut have returned: one that gets
// to its owner's state a little after its context ended still finds it.
TEST_F(HTTPS, CloseWaitsForTheHandlersItCut) {
  constexpr int kConns = 4;
  // Stands for state whose owner goes away once Close has returned. It is shared with the handlers
  // by pointer, so one that comes too late is counted in after_death instead of touching freed
  // memory.
  struct Owned {
    std::mutex mu;
    bool alive = true;
    int late_uses = 0;  // by handlers, after their context ended
    int after_death = 0;
  };
  auto owned = std::make_shared<Owned>();
  auto started = std::make_shared<std::atomic<int>>(0);
  mux_->Handle("/v1/linger", route("", [owned, started](Request& req) {
                 ++*started;
                 req->Context.WaitFor(30s);
                 // Keeps the handler busy for 50 ms past the end of its context. A Close that
                 // returned right after cutting the connections would find late_uses below 4.
                 std::this_thread::sleep_for(50ms);
                 std::lock_guard lock(owned->mu);
                 ++(owned->alive ? owned->late_uses : owned->after_death);
               }));
  start();
  auto clients = sendEach(port_, kConns, "/v1/linger", *started);
  ASSERT_EQ(*started, kConns);

  EXPECT_FALSE(server_->Close());
  {
    std::lock_guard lock(owned->mu);
    owned->alive = false;
    EXPECT_EQ(owned->late_uses, kConns);
  }
  stop();
  EXPECT_EQ(owned->after_death, 0);
}

// A handler may close its own server: Close waits for the others, not for
// the thread it runs on.
TEST_F(HTTPS, CloseFromAHandler) {
  base::Error closed = base::Error::New("not called");
  Gate returned;
  ServerOptions o;
  // Shorter than the 20 s wait below. If Close waited for its own thread it would give up after 10
  // s, and the test would report that error rather than a handler that did not return.
  o.CloseTimeout = 10s;
  mux_->Handle("/v1/close", route("", [&](Request&) {
                 closed = server_->Close();
                 returned.Open();
               }));
  start(nullptr, std::move(o));
  Client c;
  ASSERT_FALSE(c.Connect(port_));
  // The reply is ignored, because Close cuts the very connection this request came in on.
  c.Do(http::verb::get, "/v1/close");
  ASSERT_TRUE(returned.Wait(20s));
  EXPECT_FALSE(closed) << closed.Message();
  serving_.join();
  EXPECT_TRUE(serve_err_.SameAs(ErrServerClosed()));
  server_.reset();
}

// Once the server is destroyed, nothing it holds is left to a connection
// thread: the handler is released before the destructor returns, also when
// many connections end while it waits for them.
TEST_F(HTTPS, DestructorReleasesTheHandler) {
  constexpr int kConns = 16;
  for (int round = 0; round < 4; ++round) {
    // Gate and counter are held by shared pointers copied into the handler, so they live as long
    // as the handler does.
    auto release = std::make_shared<Gate>();
    auto started = std::make_shared<std::atomic<int>>(0);
    mux_ = std::make_shared<Mux>();
    mux_->Handle("/v1/hold", route("", [release, started](Request& req) {
                   ++*started;
                   release->Wait();
                   replyText(req, 200, "late");
                 }));
    start();
    std::weak_ptr<Mux> handler = mux_;
    // Drops the fixture's own reference, so that the weak pointer shows whether the server and its
    // threads still hold the handler.
    mux_.reset();
    auto clients = sendEach(port_, kConns, "/v1/hold", *started);
    ASSERT_EQ(*started, kConns);
    // The handlers return while the destructor waits for them.
    std::thread opener([&] {
      // The pause lets the destructor begin waiting first, so the 16 handlers then return together
      // while it does.
      std::this_thread::sleep_for(20ms);
      release->Open();
    });
    stop();
    opener.join();
    ASSERT_TRUE(handler.expired()) << "round " << round;
  }
}

TEST_F(HTTPS, CountedConnections) {
  auto m = metrics::Metrics::New();
  ASSERT_TRUE(m);
  metrics::ConnSeries series{&(*m)->ConnTotal->With({"in"}), &(*m)->ConnDuration->With({"in"}),
                             &(*m)->ConnBytes->With({"recv"}), &(*m)->ConnBytes->With({"send"}),
                             &(*m)->ConnOpen->With({"in"})};
  auto ctx = NewServerTLS(defaultTLS());
  ASSERT_TRUE(ctx);
  ServerOptions opts;
  opts.TLS = *ctx;
  opts.Handler = mux_;
  // Built by hand instead of through start(), because the counted overload of Serve takes a
  // metrics::Listener.
  Server server(std::move(opts));
  // Port 0 lets the system pick a free one, which is read back from the acceptor on the next line.
  metrics::Listener listener(tcp::acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0}), series);
  uint16_t port = listener.Acceptor().local_endpoint().port();
  base::Error served;
  std::thread t([&] { served = server.Serve(listener); });
  {
    Client c;
    ASSERT_FALSE(c.Connect(port));
    auto resp = c.Do(http::verb::get, "/v1/identity");
    ASSERT_TRUE(resp);
    // Checked while the client is still connected, so the one connection appears in both the
    // running total and the open gauge.
    EXPECT_EQ(series.Total->Value(), 1);
    EXPECT_EQ(series.Open->Value(), 1);
    EXPECT_GT(series.ReadN->Value(), 200);   // at least the client hello
    EXPECT_GT(series.WriteN->Value(), 500);  // at least the certificate
  }
  ASSERT_FALSE(server.Shutdown(base::Context::WithTimeout(base::Context(), 30s)));
  // Serve writes its result on the other thread, so the join has to come before served is read.
  t.join();
  EXPECT_TRUE(served.SameAs(ErrServerClosed()));
  EXPECT_EQ(series.Open->Value(), 0);
}

}  // namespace
}  // namespace ostrel::internal::api
