// Choosing the TLS context per connection, the check after every handshake,
// connection caps by kind, and what ends a request's connection or context.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>

#include "internal/api/https_fixture_test.h"

namespace ostrel::internal::api {
namespace {

using namespace testing;  // NOLINT
using namespace std::chrono_literals;

// Loopback tests that start a real server, drive it with blocking clients and judge the outcome by
// replies, session state and log lines. The Selection fixture builds three contexts: the front one
// has no certificate and hands each connection at its client hello to the strict or the user one,
// after which a check runs on the finished handshake. Its tests vary the name, version, key and
// offered session, then the number of open connections. The tests after those use the plain HTTPS
// fixture and order client and handler with gates, so that a hang-up, a late body or a stall falls
// at a known point of the request.
constexpr const char* kPeerName = "peer.internal";

// Reads exactly n bytes; false when the body fails or ends first.
bool readN(base::Reader& r, std::string& out, size_t n) {
  // The full size is set up front, so after a failure out still has n bytes, the unread ones zero.
  // With n = 5 and reads of 2 and 3 bytes, got goes 0, 2, 5. With n = 0 nothing is read and the
  // result is true.
  out.assign(n, '\0');
  for (size_t got = 0; got < n;) {
    auto k = r.Read(std::span(reinterpret_cast<uint8_t*>(out.data()) + got, n - got));
    // A read of 0 bytes counts as the end; without this test a short body would keep the loop
    // going with got unchanged.
    if (!k || *k == 0) return false;
    got += *k;
  }
  return true;
}

// A front context that hands clients naming kPeerName to a strict context
// (TLS 1.3, a certificate of one known key required, its own certificate
// chosen by name) and everyone else to a lenient one.
class Selection : public HTTPS {
 protected:
  void SetUp() override {
    HTTPS::SetUp();
    const Material& m = material();
    peer_key_ = m.client_mldsa;
    // Its common name, "node", differs from the "ec.server" of the user context, so a client can
    // tell from the certificate alone which context served it.
    node_cert_ = std::make_shared<const crypto::x5O9::TLSCertificate>(
        testkit::SelfSigned(m.mldsa, {.CommonName = "node"}).TLS());

    TLSConfig user;
    // ClientAuth stays at its default, Request, and no verify callback is set, so this context
    // takes a client with any certificate or with none.
    user.Certificates = {testkit::Cert{m.ec, m.ec_cert}.TLS()};
    user.ConnKind = 0;
    user_ = NewServerTLS(user).value();

    TLSConfig strict;
    // Certificates stays empty here: the callback below is the only source of a certificate.
    strict.MinVersion = TLS1_3_VERSION;
    strict.ClientAuth = ClientAuth::RequireAny;
    strict.ConnKind = 1;
    strict.GetCertificate = [this](const ClientHello& hello)
        -> base::Result<std::shared_ptr<const crypto::x5O9::TLSCertificate>> {
      if (hello.ServerName == kPeerName) return node_cert_;
      return base::Fail(base::Errorf("tls: no certificate for server name {}", hello.ServerName));
    };
    strict.VerifyPeerCertificate = [this](X509* leaf) -> base::Error {
      // A certificate whose identity cannot be derived is refused just like one with another key.
      auto id = mtls::PeerIdentity(leaf);
      if (!id || *id != identityOf(peer_key_.get())) return base::Error::New("not a peer");
      return {};
    };
    strict_ = NewServerTLS(strict).value();

    TLSConfig front;
    // This callback returns a context for every name and never an empty result, which would leave
    // the connection on the front context with no certificate to present. It reads strict_ and
    // user_ at each hello, so both must be set before the server starts.
    front.GetConfigForClient =
        [this](const ClientHello& hello) -> base::Result<std::shared_ptr<SSL_CTX>> {
      // "unknown.peer" is sent to the strict context on purpose: that context's certificate
      // callback does not know the name, which gives a test its failing case. A client that sends
      // no name has an empty ServerName and gets user_.
      if (hello.ServerName == kPeerName || hello.ServerName == "unknown.peer") return strict_;
      return user_;
    };
    front_ = NewServerTLS(front).value();
  }

  void startSelecting(ServerOptions opts = {}) {
    // A test that brings its own check replaces this one entirely, and verified_ then stays
    // unchanged.
    if (!opts.VerifyConnection) {
      opts.VerifyConnection = [this](SSL* ssl) -> base::Error {
        // Counted before the context is looked at, so connections of both contexts add to it.
        ++verified_;
        if (SSL_get_SSL_CTX(ssl) != strict_.get()) return {};
        // VerifyPeerCertificate does not run for a resumed session, so the key is compared again
        // here; without this a resumed peer connection would go unchecked.
        auto id = mtls::PeerIdentity(ssl);
        if (!id || *id != identityOf(peer_key_.get())) return base::Error::New("not a peer");
        return {};
      };
    }
    // front_ is passed as a copy of the shared pointer, so a test can stop the server and call
    // this again with the same contexts.
    start(front_, std::move(opts));
  }

  // A max_version of 0 sets no upper limit, so the client then negotiates TLS 1.3.
  ClientOptions peer(int max_version = 0) {
    ClientOptions o;
    o.server_name = kPeerName;
    o.max_version = max_version;
    o.key = peer_key_;
    o.cert = material().client_mldsa_cert;
    return o;
  }

  // Whether a client gets an answer at all: a TLS 1.3 client finishes its
  // handshake before the server has judged its certificate.
  static bool served(Client& c, uint16_t port) {
    // Connect returns an error code, so true means failure. A client refused after its side of the
    // handshake passes this line and fails at the missing reply below.
    if (c.Connect(port)) return false;
    auto resp = c.Do(http::verb::get, "/v1/identity");
    return resp && resp->result_int() == 200;
  }

  // The server logs a refusal after the client has seen it.
  bool logged(std::string_view text) {
    // Polls up to 500 times at 10 ms, about 5 s, and the last look decides.
    for (int i = 0; i < 500 && !log_->Contains(text); ++i) std::this_thread::sleep_for(10ms);
    return log_->Contains(text);
  }

  KeyPtr peer_key_;
  std::shared_ptr<const crypto::x5O9::TLSCertificate> node_cert_;
  std::shared_ptr<SSL_CTX> user_, strict_, front_;
  std::atomic<int> verified_{0};
};

TEST_F(Selection, ContextByServerName) {
  startSelecting();
  const Material& m = material();
  ClientOptions host_tls12;
  host_tls12.server_name = "kms.example";
  host_tls12.max_version = TLS1_2_VERSION;
  // The peer's key and certificate under an ordinary host name: the name alone picks the context,
  // so this client must see "ec.server" and not "node".
  ClientOptions host_node_cert = peer();
  host_node_cert.server_name = "kms.example";
  ClientOptions peer_wrong_key = peer();
  peer_wrong_key.key = m.client_ec;
  peer_wrong_key.cert = m.client_ec_cert;
  ClientOptions peer_no_cert;
  peer_no_cert.server_name = kPeerName;
  ClientOptions no_name;

  struct Case {
    const char* name;
    ClientOptions opts;
    bool ok;
    int version;     // when ok
    const char* cn;  // the server certificate's, when ok
  } cases[] = {
      {"host name, TLS 1.2", host_tls12, true, TLS1_2_VERSION, "ec.server"},
      {"no name", no_name, true, TLS1_3_VERSION, "ec.server"},
      {"host name with the node certificate", host_node_cert, true, TLS1_3_VERSION, "ec.server"},
      {"peer name", peer(), true, TLS1_3_VERSION, "node"},
      {"peer name, TLS 1.2", peer(TLS1_2_VERSION), false, 0, ""},
      {"peer name, no certificate", peer_no_cert, false, 0, ""},
      {"peer name, another key", peer_wrong_key, false, 0, ""},
  };
  for (const Case& c : cases) {
    Client client(c.opts);
    bool ok = served(client, port_);
    EXPECT_EQ(ok, c.ok) << c.name;
    // The version and name columns hold real values only in rows that expect success, so they are
    // compared only when the client was served as expected.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(SSL_version(client.ssl()), c.version) << c.name;
    EXPECT_EQ(client.ServerCN(), c.cn) << c.name;
  }
  // The handshake callback and the check after it report the same text, so this proves a refusal
  // by key but not which of the two made it.
  EXPECT_TRUE(logged("not a peer")) << log_->All();
}

TEST_F(Selection, OpenSSLClient) {
  const std::string openssl = opensslCommand();
  if (openssl.empty()) GTEST_SKIP() << "no openssl 3.5 command in the cache";
  startSelecting();
  TempDir dir;
  const Material& m = material();
  // The names given here become the file names that the -cert and -key arguments below refer to.
  for (auto [name, c] : {std::pair{"peer", testkit::Cert{m.client_mldsa, m.client_mldsa_cert}},
                         std::pair{"other", testkit::Cert{m.client_ec, m.client_ec_cert}}}) {
    dir.Write(std::string(name) + ".crt", c.CertPEM());
    dir.Write(std::string(name) + ".key", c.KeyPEM());
  }
  const std::string peer_cert = " -cert " + (dir / "peer.crt") + " -key " + (dir / "peer.key");
  const std::string other_cert = " -cert " + (dir / "other.crt") + " -key " + (dir / "other.key");
  struct Case {
    std::string args;
    bool ok;
    const char* protocol;
    const char* subject;
  } cases[] = {
      {"-servername kms.example -tls1_2", true, "TLSv1.2", "CN=ec.server"},
      {std::string("-servername ") + kPeerName + " -tls1_3" + peer_cert, true, "TLSv1.3",
       "CN=node"},
      {std::string("-servername ") + kPeerName + " -tls1_2" + peer_cert, false, "", ""},
      {std::string("-servername ") + kPeerName + " -tls1_3", false, "", ""},
      {std::string("-servername ") + kPeerName + " -tls1_3" + other_cert, false, "", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    // The doubled backslashes leave \r\n for the shell's printf to expand. -ign_eof keeps s_client
    // reading after its input ends, and "Connection: close" makes the server end the connection so
    // that the command returns.
    run("printf 'GET /v1/identity HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | " +
            openssl + " s_client -connect 127.0.0.1:" + std::to_string(port_) + " -ign_eof " +
            c.args + " 2>&1",
        &out);
    // Success is judged by the HTTP reply and not by the exit status or handshake output, since a
    // TLS 1.3 client can report a finished handshake before it is refused.
    const bool answered = out.find("HTTP/1.1 200 OK") != std::string::npos;
    EXPECT_EQ(answered, c.ok) << c.args << "\n" << out;
    if (!c.ok) continue;
    EXPECT_NE(out.find(std::string("Protocol: ") + c.protocol), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("subject=") + c.subject), std::string::npos) << out;
  }
}

TEST_F(Selection, CertificateCallbackFailureFailsTheHandshake) {
  startSelecting();
  ClientOptions o = peer();
  // Key and certificate remain those of the accepted peer, so the name is the only reason left to
  // fail.
  o.server_name = "unknown.peer";
  Client client(o);
  // True is an error here. The server fails before it has a certificate to send, so even a TLS 1.3
  // client sees it during the handshake.
  EXPECT_TRUE(client.Connect(port_));
  EXPECT_TRUE(logged("tls: no certificate for server name unknown.peer")) << log_->All();
}

TEST_F(Selection, SessionsStayWithTheirContextAndAreCheckedWhenResumed) {
  startSelecting();
  ClientOptions host;
  host.server_name = "kms.example";
  // The same client key as the peer's, so the two sessions differ by the context that made them
  // and not by who the client is.
  host.key = peer_key_;
  host.cert = material().client_mldsa_cert;

  auto sessionOf = [&](const ClientOptions& o) {
    Client c(o);
    EXPECT_FALSE(c.Connect(port_));
    EXPECT_TRUE(c.Do(http::verb::get, "/v1/identity"));
    return c.Session();
  };
  std::shared_ptr<SSL_SESSION> user_session = sessionOf(host);
  std::shared_ptr<SSL_SESSION> peer_session = sessionOf(peer());
  // Without these two checks, a session that was unusable from the start would look below like one
  // the server declined.
  ASSERT_TRUE(SSL_SESSION_is_resumable(user_session.get()));
  ASSERT_TRUE(SSL_SESSION_is_resumable(peer_session.get()));

  struct Case {
    const char* name;
    ClientOptions opts;
    SSL_SESSION* session;
    bool resumed;
  } cases[] = {
      {"user session, host name", host, user_session.get(), true},
      {"user session, peer name", peer(), user_session.get(), false},
      {"peer session, peer name", peer(), peer_session.get(), true},
      {"peer session, host name", host, peer_session.get(), false},
  };
  for (const Case& c : cases) {
    Client client(c.opts);
    // A session the server does not accept leads to a full handshake, not an error, so all four
    // rows connect and get 200; only Resumed tells them apart.
    ASSERT_FALSE(client.Connect(port_, c.session)) << c.name;
    auto resp = client.Do(http::verb::get, "/v1/identity");
    ASSERT_TRUE(resp) << c.name;
    EXPECT_EQ(resp->result_int(), 200) << c.name;
    EXPECT_EQ(client.Resumed(), c.resumed) << c.name;
  }
  // The check ran after every handshake, the resumed ones included.
  EXPECT_EQ(verified_.load(), 2 + 4);

  // A check that refuses resumed connections turns them away.
  stop();
  ServerOptions opts;
  // The first connection is a full handshake and passes, which lets sessionOf obtain the session
  // that is then refused.
  opts.VerifyConnection = [](SSL* ssl) -> base::Error {
    if (SSL_session_reused(ssl)) return base::Error::New("resumed connection refused");
    return {};
  };
  startSelecting(std::move(opts));
  std::shared_ptr<SSL_SESSION> fresh = sessionOf(peer());
  Client again(peer());
  // The client's handshake succeeds and even resumes; the refusal shows only as a request without
  // a reply.
  ASSERT_FALSE(again.Connect(port_, fresh.get()));
  EXPECT_TRUE(again.Resumed());
  EXPECT_FALSE(again.Do(http::verb::get, "/v1/identity"));
  EXPECT_TRUE(logged("resumed connection refused")) << log_->All();
}

TEST_F(Selection, ConnectionCapsByKind) {
  ServerOptions opts;
  // Kind 0, the user context, may hold two connections and kind 1, the strict one, a single one.
  opts.MaxConns = {{0, 2}, {1, 1}};
  startSelecting(std::move(opts));
  ClientOptions host;
  host.server_name = "kms.example";

  // The clients live to the end of the test, so each one served keeps its place until it
  // disconnects.
  Client user1(host), user2(host), user3(host);
  ASSERT_TRUE(served(user1, port_));
  ASSERT_TRUE(served(user2, port_));
  // One past the user cap is refused at its hello; peers still get in.
  EXPECT_FALSE(served(user3, port_));
  EXPECT_TRUE(logged("too many connections")) << log_->All();
  Client peer1(peer()), peer2(peer());
  EXPECT_TRUE(served(peer1, port_));
  EXPECT_FALSE(served(peer2, port_));

  // A closed connection frees its place.
  user1.Disconnect();
  bool again = false;
  // The server notices the hang-up in its own time, so new clients are tried up to 200 times, 10
  // ms apart. user2 still holds one of the two places.
  for (int i = 0; i < 200 && !again; ++i) {
    Client user4(host);
    again = served(user4, port_);
    if (!again) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(again);
}

TEST_F(HTTPS, HangingUpEndsTheContextOfAWaitingHandler) {
  // A Gate cannot be closed again, so each path gets a new pair; the handlers capture the pointers
  // by reference and open the current pair.
  std::unique_ptr<Gate> entered, ended;
  std::atomic<bool> reading_done{false};
  mux_->Handle("/v1/hold", route("", [&](Request& req) {
                 entered->Open();
                 // ended opens only when the wait reports the end of the context. The test waits 5
                 // s, less than these 10 s, so a handler that merely times out cannot pass.
                 if (req->Context.WaitFor(10s)) ended->Open();
               }));
  // A handler that reads its body to the end first, then waits.
  mux_->Handle("/v1/read-then-hold", route("", [&](Request& req) {
                 uint8_t buf[64];
                 while (true) {
                   auto n = req->Body->Read(buf);
                   if (!n || *n == 0) break;
                 }
                 reading_done = true;
                 entered->Open();
                 if (req->Context.WaitFor(10s)) ended->Open();
               }));
  start();
  for (const char* path : {"/v1/hold", "/v1/read-then-hold"}) {
    entered = std::make_unique<Gate>();
    ended = std::make_unique<Gate>();
    Client c;
    ASSERT_FALSE(c.Connect(port_));
    // The first without a body, the second with one that it reads.
    const bool with_body = std::string_view(path) == "/v1/read-then-hold";
    http::request<http::string_body> req(with_body ? http::verb::post : http::verb::get, path, 11);
    req.set(http::field::host, "x");
    if (with_body) req.body() = "some body";
    ASSERT_TRUE(c.Send(req));
    // The client hangs up only once the handler is running, and in the second case only after the
    // whole body has been read.
    ASSERT_TRUE(entered->Wait()) << path;
    c.Disconnect();
    EXPECT_TRUE(ended->Wait(5s)) << path;
  }
  EXPECT_TRUE(reading_done);
}

TEST_F(HTTPS, AHandlerThatDoesNotReadIsNotCancelledByTheBodyStillComing) {
  Gate entered, release;
  std::atomic<bool> cancelled{false};
  mux_->Handle("/v1/later", route("", [&](Request& req) {
                 entered.Open();
                 release.Wait();
                 // Sampled before the body is read, so it shows whether bytes arriving during the
                 // wait were taken for a hang-up.
                 cancelled = req->Context.Done();
                 std::string body;
                 bool ok = readN(*req->Body, body, 5);
                 replyText(req, ok ? 200 : 500, body);
               }));
  start();
  Client c;
  ASSERT_FALSE(c.Connect(port_));
  // Promises 5 bytes and sends 2; the other 3 follow while the handler is still held at release.
  ASSERT_TRUE(c.SendRaw("POST /v1/later HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab"));
  ASSERT_TRUE(entered.Wait());
  ASSERT_TRUE(c.SendRaw("cde"));
  // Gives the late bytes time to reach the server before the handler goes on.
  std::this_thread::sleep_for(100ms);
  release.Open();
  auto resp = c.Receive();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->result_int(), 200);
  EXPECT_EQ(resp->body(), "abcde");
  EXPECT_FALSE(cancelled);
}

TEST_F(HTTPS, StalledBodyReadsAndReplyWritesLoseTheConnection) {
  std::atomic<bool> read_failed{false}, write_failed{false};
  Gate read_end, write_end;
  // No route deadline on either.
  mux_->Handle("/v1/upload", route("", [&](Request& req) {
                 std::string body;
                 // The client sends 4 of the promised 100 bytes and then nothing, so readN can
                 // only return false.
                 read_failed = !readN(*req->Body, body, 100);
                 read_end.Open();
               }));
  mux_->Handle("/v1/download", route("", [&](Request& req) {
                 // Up to 256 writes of 1 MiB, 256 MiB in all, meant to be far more than the socket
                 // buffers take, so that a write has to block on the client that never reads.
                 std::string chunk(1 << 20, 'x');
                 for (int i = 0; i < 256 && !write_failed; ++i)
                   write_failed = static_cast<bool>(req.Response->Write(base::AsBytes(chunk)));
                 write_end.Open();
               }));
  // Waits longer than the stall limit before it writes: not a stall.
  mux_->Handle("/v1/quiet", route("", [](Request& req) {
                 // Twice the 300 ms limit set below, with no read or write pending meanwhile.
                 std::this_thread::sleep_for(600ms);
                 replyText(req, 200, "finally");
               }));
  ServerOptions opts;
  opts.IdleTimeout = 300ms;
  start(nullptr, std::move(opts));

  Client up;
  ASSERT_FALSE(up.Connect(port_));
  ASSERT_TRUE(up.SendRaw("POST /v1/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123"));
  ASSERT_TRUE(read_end.Wait(5s));
  EXPECT_TRUE(read_failed);

  Client down;
  ASSERT_FALSE(down.Connect(port_));
  ASSERT_TRUE(down.SendRaw("GET /v1/download HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(write_end.Wait(5s));  // the client never reads
  EXPECT_TRUE(write_failed);

  Client quiet;
  ASSERT_FALSE(quiet.Connect(port_));
  auto resp = quiet.Do(http::verb::get, "/v1/quiet");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body(), "finally");
}

}  // namespace
}  // namespace ostrel::internal::api
