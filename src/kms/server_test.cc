// A node in this process: validation, set-up, signals, the TLS choice per
// connection and the route table, over real TLS on loopback.
#include "kms/server.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "hsm/derivation.h"
#include "hsm/key.h"
#include "internal/api/tls_test.h"
#include "internal/cluster/certificate.h"
#include "internal/log/fakes_test.h"
#include "internal/log/log.h"
#include "internal/testkit/certs.h"
#include "internal/testkit/files.h"
#include "kms/in_process_node_test.h"
#include "kms/testnode/named_hsm.h"

namespace ostrel::kms {
namespace {

namespace api = internal::api;
namespace testkit = internal::testkit;
using namespace std::chrono_literals;
using api::testing::Client;
using api::testing::ClientOptions;
namespace http = boost::beast::http;

// A software key that cannot derive node keys.
class NoNodeKey final : public hsm::HSM {
 public:
  explicit NoNodeKey(std::string name) : name_(std::move(name)), key_(hsm::GenerateKey().value()) {}
  base::Error Close() override { return {}; }
  std::string Name() const override { return name_; }
  base::Result<mtls::PrivateKey> PrivateKey(const base::Context& ctx,
                                            std::span<const uint8_t> context) override {
    // The refusal covers just non-empty contexts. The administrator key, derived from an empty
    // context, still works, while the internode label fails, so a node given this HSM has to get
    // its node key from another one.
    if (!context.empty()) return base::Fail(base::Error::New("hsm: cannot derive"));
    return key_.PrivateKey(ctx, context);
  }
  base::Result<base::Bytes> Seal(const base::Context& ctx, std::span<const uint8_t> p) override {
    return key_.Seal(ctx, p);
  }
  base::Result<base::Bytes> Unseal(const base::Context& ctx, std::span<const uint8_t> s) override {
    return key_.Unseal(ctx, s);
  }

 private:
  std::string name_;
  hsm::Key key_;
};

// Each call generates a new key, so two HSMs of the same name still hold different keys. A test
// that wants to derive matching identities later has to keep the returned pointer.
std::shared_ptr<hsm::HSM> softHSM(std::string name) {
  return std::make_shared<testnode::NamedHSM>(std::move(name), hsm::GenerateKey().value());
}

// The tests rely on derivation being repeatable: the same HSM and context give here the key that
// the node derives for itself.
mtls::PrivateKey derive(hsm::HSM& h, std::string_view context) {
  return h.PrivateKey(base::Context::Background(), base::AsBytes(context)).value();
}

// A client certificate for a key, as a peer or an administrator presents it.
internal::crypto::x5O9::TLSCertificate certFor(const mtls::PrivateKey& key) {
  return internal::cluster::generateCertificate(key).value();
}

// The name is sent as the TLS server name, by which the node picks its peer or its user
// configuration. Left empty, the client names no host and is handled as a user.
ClientOptions clientWith(const internal::crypto::x5O9::TLSCertificate& c, std::string name = "") {
  ClientOptions o;
  o.key = c.PrivateKey;
  o.cert = c.Leaf;
  o.server_name = std::move(name);
  return o;
}

// A node on 127.0.0.1 served by Start on a thread.
class Node : public testing::InProcessNode {
 protected:
  // Prepares the fields of s_ without starting the node, so that a test can still change them
  // before it calls start(). The short intervals let a fresh node become ready quickly, and the
  // election timeout stays at three heartbeats.
  void SetUp() override {
    hsm_ = softHSM("hsm:varrok:soft");
    s_.HSMs = {hsm_};
    api::TLSConfig tls;
    tls.Certificates = {testkit::SelfSigned({.CommonName = "kms.example"}).TLS()};
    s_.TLS = tls;
    s_.HeartbeatInterval = 50ms;
    s_.ElectionTimeout = 150ms;
  }

  // One request on a fresh connection.
  std::optional<http::response<http::string_body>> call(
      const ClientOptions& o, http::verb verb, const std::string& target, std::string body = "",
      std::string content_type = "application/json") {
    Client c(o);
    // Connect returns an error that is true on failure. An empty result therefore means that the
    // connection or the exchange failed, while an HTTP refusal such as 403 comes back as a
    // response. Callers check the two separately.
    if (c.Connect(port_)) return std::nullopt;
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, "127.0.0.1");
    if (!body.empty()) req.set(http::field::content_type, content_type);
    req.body() = std::move(body);
    if (!c.Send(std::move(req))) return std::nullopt;
    return c.Receive();
  }

  // Derives the node's own internode key, so the client has the same identity as the node and asks
  // for it by that name. This works as long as hsm_ is among the HSMs the node was started with
  // and can serve as its source of node keys.
  ClientOptions peer() {
    auto key = derive(*hsm_, hsm::kInternodeLabel);
    return clientWith(certFor(key), key.Identity().String());
  }
  // The empty context gives the administrator key. This matches the node's administrator while
  // s_.Admin is unset and hsm_ has the smallest name among the HSMs.
  ClientOptions admin() { return clientWith(certFor(derive(*hsm_, ""))); }

  // Kept beside s_.HSMs so that a test can derive the node's keys from outside the server.
  std::shared_ptr<hsm::HSM> hsm_;
};

TEST(Start, RefusesIncompleteServersInOrder) {
  // Builds a server that passes the field checks. Its path does not exist, and the cases below
  // still get their own messages, so those checks have to come before the directory is used.
  auto valid = [] {
    auto s = std::make_unique<Server>();
    s->Addr = ParseAddr("127.0.0.1:7373").value();
    s->Path = "/nonexistent";
    s->HSMs = {softHSM("hsm:varrok:soft")};
    api::TLSConfig tls;
    tls.Certificates = {testkit::SelfSigned({}).TLS()};
    s->TLS = tls;
    return s;
  };
  // The first three changes break two settings at once and expect the message of the earlier one,
  // which pins the order of the checks. Clearing Addr and Path, for example, has to report the
  // address. The last case is 1 ms under the smallest heartbeat allowed.
  struct Case {
    const char* want;
    std::function<void(Server&)> change;
  } cases[] = {
      {"kms: no server addr provided",
       [](Server& s) {
         s.Addr = {};
         s.Path.clear();
       }},
      {"kms: no DB path provided",
       [](Server& s) {
         s.Path.clear();
         s.HSMs.clear();
       }},
      {"kms: no HSM provided",
       [](Server& s) {
         s.HSMs.clear();
         s.TLS.reset();
       }},
      {"kms: no TLS configuration provided", [](Server& s) { s.TLS.reset(); }},
      {"kms: no server certificate provided", [](Server& s) { s.TLS = api::TLSConfig{}; }},
      {"kms: heartbeat interval must be at least 10ms",
       [](Server& s) { s.HeartbeatInterval = 9ms; }},
  };
  for (const Case& c : cases) {
    auto s = valid();
    c.change(*s);
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port, so test runs side by side do not collide.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    base::Error err = s->Start(base::Context::Background(), std::move(a));
    EXPECT_EQ(err.Message(), c.want);
  }
  // A certificate callback alone is a certificate.
  auto s = valid();
  s->TLS->Certificates.clear();
  // The callback would hand out a null certificate, yet setting it has to satisfy the check, which
  // asks whether there is a source of certificates and not what it returns.
  s->TLS->GetCertificate = [](const api::ClientHello&)
      -> base::Result<std::shared_ptr<const internal::crypto::x5O9::TLSCertificate>> {
    return std::shared_ptr<const internal::crypto::x5O9::TLSCertificate>();
  };
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Start may still fail here for another reason, such as the missing directory, so the test rules
  // out one message and expects no particular result.
  EXPECT_NE(s->Start(base::Context::Background(), std::move(a)).Message(),
            "kms: no server certificate provided");
  EXPECT_FALSE(Server().Close());  // never started
}

TEST(Timeouts, Effective) {
  // The election range includes its minimum and excludes its maximum, and its width is half the
  // heartbeat. In the first row 1s is too short for a 2s heartbeat, so the minimum becomes 4s and
  // the delay stays under 1s. Zero and negative values give the defaults, 500ms and 1500ms. Half
  // of 1ns rounds down to 0, so the last row allows exactly 1500ms.
  struct Case {
    base::Duration heartbeat, election, want_heartbeat, min_election, max_election;
  } cases[] = {
      {2s, 1s, 2s, 4s, 5s},
      {0s, 0s, 500ms, 1500ms, 1750ms},
      {-1s, -1s, 500ms, 1500ms, 1750ms},
      {100ms, 1s, 100ms, 1s, 1050ms},
      {1ns, 0s, 1ns, 1500ms, 1500ms + 1ns},  // no room for a delay
  };
  for (const Case& c : cases) {
    // The election timeout can differ from call to call, so one draw inside the range would prove
    // little.
    for (int i = 0; i < 20; ++i) {
      auto [h, e] = configureTimeouts(c.heartbeat, c.election);
      EXPECT_EQ(h, c.want_heartbeat);
      EXPECT_GE(e, c.min_election);
      EXPECT_LT(e, c.max_election);
    }
  }
}

TEST_F(Node, ListenRefusesAPortBeyondSixteenBits) {
  // Cut to 16 bits, 65536 would become port 0 and 70000 would become port 4464, and the node would
  // listen somewhere unexpected. Leading zeros do not make a number valid.
  for (const char* addr : {"127.0.0.1:65536", "127.0.0.1:70000", "127.0.0.1:0065536"}) {
    base::Error err = s_.ListenAndStart(base::Context::Background(), addr);
    EXPECT_EQ(err.Message(), fmt::format("listen tcp {}: address {}: invalid port", addr,
                                         std::string_view(addr).substr(10)));
  }
}

TEST_F(Node, AdministratorKeyFromTheSmallestHSMName) {
  // Both HSMs named hsm:a have their own key, so the test also settles the tie: the one listed
  // first, a, has to provide the administrator and a2 must not.
  auto b = softHSM("hsm:b"), a = softHSM("hsm:a"), a2 = softHSM("hsm:a");
  s_.HSMs = {b, a, a2};
  ASSERT_FALSE(start());
  kms::State st = s_.State();
  EXPECT_EQ(st.Admin, derive(*a, "").Identity());
  ASSERT_TRUE(st.APIKey);
  // A derived administrator comes with its API key, since the node holds the private key and can
  // show it to the operator.
  EXPECT_EQ(st.APIKey->Identity(), st.Admin);
  // The state names the first HSM of the list, b, although the administrator comes from a. List
  // order and name order serve different purposes.
  EXPECT_EQ(st.HSM, b);
  EXPECT_EQ(st.ID, 0);
  EXPECT_EQ(st.Cluster.size(), 1u);
  EXPECT_FALSE(st.ClusterID.empty());

  // A configured administrator is taken as it is.
  stop();
  // The context "x" gives an identity that the node would not derive by itself, so a match below
  // can come from the configured field alone.
  s_.Admin = derive(*b, "x").Identity();
  ASSERT_FALSE(start());
  EXPECT_EQ(s_.State().Admin, s_.Admin);
  // The node was given just an identity here, so it has no private key to report.
  EXPECT_FALSE(s_.State().APIKey);
}

TEST_F(Node, HSMsWithoutNodeKeysAreSkipped) {
  auto records =
      std::make_shared<internal::log::testing::RecordingHandler>(internal::log::LevelWarn);
  // The default logger is shared by the whole process, so the recorder has to be added before
  // start() and taken out again afterwards.
  internal::log::Default().Add(records);
  s_.HSMs = {std::make_shared<NoNodeKey>("hsm:broken"), hsm_};
  base::Error err = start();
  // Removed before the assertion, because a failing ASSERT leaves the test at once and would leave
  // the recorder attached for later tests.
  internal::log::Default().Remove(records.get());
  ASSERT_FALSE(err) << err.Message();
  int warnings = 0;
  for (const auto& r : records->Records())
    if (r.Message == "Failed to generate private key with HSM 'hsm:broken'") ++warnings;
  EXPECT_EQ(warnings, 1);
  // The node key of the other HSM makes a peer.
  auto resp = call(peer(), http::verb::get, "/v1/rpc/status");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->result_int(), 200) << resp->body();

  stop();
  // With no HSM able to derive a node key there is nothing to fall back on, and the start itself
  // has to fail.
  s_.HSMs = {std::make_shared<NoNodeKey>("hsm:one"), std::make_shared<NoNodeKey>("hsm:two")};
  EXPECT_EQ(start().Message(), "kms: failed to generate private key with any HSM");
}

TEST_F(Node, StartTwiceAndSignals) {
  // The handlers may run on another thread while the test polls, so the counters are atomic.
  std::atomic<int> added{0}, never{0};
  s_.Register(5, [&] { ++never; });
  s_.Register(SignalNodeAdded, [&] { ++added; });
  ASSERT_FALSE(start());
  // The second acceptor has a port of its own. The refusal therefore comes from the server being
  // started already and not from an address in use.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_EQ(s_.Start(base::Context::Background(), std::move(a)).Message(),
            "kms: server already started");
  // Still serving.
  auto resp = call(peer(), http::verb::get, "/v1/rpc/status");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->result_int(), 200);

  // Three rounds show that a handler stays registered after it has run, and that one notification
  // adds exactly one call.
  for (int round = 1; round <= 3; ++round) {
    s_.notify(SignalNodeAdded);
    // Waits at most 5 s, 500 steps of 10 ms, and ends early once the handler has run.
    for (int i = 0; i < 500 && added < round; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(added.load(), round);
  }
  s_.notify(5);
  // A call that must not happen cannot be polled for, so the test allows 50 ms for it to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(never.load(), 0);
}

TEST_F(Node, CertificateExpiryGauge) {
  auto cert = std::make_shared<const internal::crypto::x5O9::TLSCertificate>(
      testkit::SelfSigned({.CommonName = "kms.example", .Valid = {-1h, 5h}}).TLS());
  // Without the fixed certificate from SetUp, the callback is the one source left for both the
  // gauge and the handshake.
  s_.TLS->Certificates.clear();
  s_.TLS->GetCertificate = [cert](const api::ClientHello&)
      -> base::Result<std::shared_ptr<const internal::crypto::x5O9::TLSCertificate>> {
    return cert;
  };
  ASSERT_FALSE(start());
  struct tm t {};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert->Leaf.get()), &t), 1);
  // Certificate times are in UTC, which timegm assumes. mktime would shift the value by the local
  // time zone.
  const double want = static_cast<double>(timegm(&t));
  double got = 0;
  // The gauge may be set some time after the start, so it is read again for up to 5 s. Comparing
  // doubles for equality is fine here, as whole seconds of this size are exact.
  for (int i = 0; i < 500 && got != want; ++i) {
    got = s_.metrics().TLSCertificateExpiry->With({}).Value();
    if (got != want) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(got, want);
  // The callback serves clients too.
  Client c(ClientOptions{});
  ASSERT_FALSE(c.Connect(port_));
  EXPECT_EQ(c.ServerCN(), "kms.example");
}

TEST_F(Node, ShutdownBudget) {
  // 0: at most 1 s before open connections are cut.
  ASSERT_FALSE(start());
  Client held(peer());
  ASSERT_FALSE(held.Connect(port_));
  // A request whose body never comes keeps its connection busy.
  ASSERT_TRUE(held.SendRaw("POST /v1/rpc/vote HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"));
  // Gives the node time to read the header and wait for the 10 announced bytes. Closed too early,
  // the connection might not count as busy and the close would return at once.
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  s_.Close();
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound sits a little under the 1 s budget to allow for timer differences. The upper
  // one is wide, for slow machines.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  // The test closed the node itself, so it also waits for the thread that was serving.
  serving_.join();
}

TEST_F(Node, TLSChoiceByServerName) {
  // The cap matters at the end of the test. In the table each client is destroyed before the next
  // row connects, so no two of them are open together.
  s_.MaxUserConns = 1;
  ASSERT_FALSE(start());
  auto node_key = derive(*hsm_, hsm::kInternodeLabel);
  const std::string peer_name = node_key.Identity().String();
  const auto node_cert = certFor(node_key);
  // A well-formed node certificate made with the right label but from an unrelated HSM, so its
  // identity is the one thing wrong with it.
  const auto other_cert = certFor(derive(*softHSM("hsm:other"), hsm::kInternodeLabel));
  ClientOptions host12 = clientWith(node_cert, "kms.example");
  host12.max_version = TLS1_2_VERSION;
  ClientOptions peer12 = clientWith(node_cert, peer_name);
  peer12.max_version = TLS1_2_VERSION;
  ClientOptions no_cert;
  no_cert.server_name = peer_name;

  struct Case {
    const char* name;
    ClientOptions o;
    // True means that a request was answered, with any status. The version and the name below are
    // compared just for these rows.
    bool ok;
    int version;
    std::string cn;
  } cases[] = {
      // A host name gets the user configuration, even with a node certificate.
      {"host name, TLS 1.2, node certificate", host12, true, TLS1_2_VERSION, "kms.example"},
      {"peer name", clientWith(node_cert, peer_name), true, TLS1_3_VERSION, peer_name},
      {"peer name, TLS 1.2", peer12, false, 0, ""},
      {"peer name, no certificate", no_cert, false, 0, ""},
      {"peer name, another key", clientWith(other_cert, peer_name), false, 0, ""},
  };
  for (const Case& c : cases) {
    Client client(c.o);
    bool ok = !client.Connect(port_);
    std::optional<http::response<http::string_body>> resp;
    // In TLS 1.3 a client can finish its handshake before the server has judged the client
    // certificate. A refused client may thus see Connect succeed, and the refusal shows when it
    // waits for a reply.
    if (ok) resp = client.Do(http::verb::get, "/v1/rpc/status");
    ok = ok && resp.has_value();
    EXPECT_EQ(ok, c.ok) << c.name;
    if (!ok || !c.ok) continue;
    EXPECT_EQ(SSL_version(client.ssl()), c.version) << c.name;
    EXPECT_EQ(client.ServerCN(), c.cn) << c.name;
  }

  // Past the user cap a peer still gets in.
  Client user(clientWith(node_cert, "kms.example"));
  ASSERT_FALSE(user.Connect(port_));
  // The answered request proves that the node has taken on this connection, so the single user
  // slot is in use before the second client tries.
  ASSERT_TRUE(user.Do(http::verb::get, "/version"));
  Client second(clientWith(node_cert, "kms.example"));
  // The node may turn the client away during the handshake or drop it afterwards, and either
  // counts as refused.
  EXPECT_TRUE(second.Connect(port_) || !second.Do(http::verb::get, "/version"));
  // The first user connection is still open here, so the peer gets in while the cap is reached.
  Client p(peer());
  ASSERT_FALSE(p.Connect(port_));
  auto resp = p.Do(http::verb::get, "/v1/rpc/status");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->result_int(), 200);
}

TEST_F(Node, TLSChoiceWithOpenSSLClient) {
  const std::string openssl = api::testing::opensslCommand();
  if (openssl.empty()) GTEST_SKIP() << "no openssl 3.5 command in the cache";
  ASSERT_FALSE(start());
  auto node_key = derive(*hsm_, hsm::kInternodeLabel);
  const std::string peer_name = node_key.Identity().String();
  auto node = testkit::APIKeyCert(node_key);
  auto other = testkit::APIKeyCert(derive(*softHSM("hsm:other"), hsm::kInternodeLabel));
  // The command reads its certificate and key from files, so both are written to the test's
  // directory as PEM.
  const std::string node_files = " -cert " + dir_.Write("node.crt", node.CertPEM()) + " -key " +
                                 dir_.Write("node.key", node.KeyPEM());
  const std::string other_files = " -cert " + dir_.Write("other.crt", other.CertPEM()) + " -key " +
                                  dir_.Write("other.key", other.KeyPEM());
  struct Case {
    std::string args;
    bool ok;
    std::string protocol, subject;
  } cases[] = {
      {"-servername kms.example -tls1_2" + node_files, true, "TLSv1.2", "CN=kms.example"},
      {"-servername " + peer_name + " -tls1_3" + node_files, true, "TLSv1.3", "CN=" + peer_name},
      {"-servername " + peer_name + " -tls1_2" + node_files, false, "", ""},
      {"-servername " + peer_name + " -tls1_3" + other_files, false, "", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    // The request is piped in, and -ign_eof keeps the client reading after its input ends.
    // Connection: close makes the node end the exchange, so the command finishes. Its two output
    // streams are merged because the text searched for below may be in either.
    api::testing::run(
        "printf 'GET /v1/rpc/status HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | " +
            openssl + " s_client -connect 127.0.0.1:" + std::to_string(port_) + " -ign_eof " +
            c.args + " 2>&1",
        &out);
    // The node certificate is a peer's only under the peer name.
    const bool answered = out.find("HTTP/1.1 ") != std::string::npos;
    EXPECT_EQ(answered, c.ok) << c.args << "\n" << out;
    if (!c.ok) continue;
    EXPECT_NE(out.find("Protocol: " + c.protocol), std::string::npos) << out;
    EXPECT_NE(out.find("subject=" + c.subject), std::string::npos) << out;
  }
}

TEST_F(Node, Routes) {
  ASSERT_FALSE(start());
  // The administrator is no peer.
  for (const char* path :
       {"/v1/rpc/forward", "/v1/rpc/vote", "/v1/rpc/replicate", "/v1/rpc/restart"}) {
    // The requests carry no body and still get 403, so the missing permission is what the
    // administrator hears about.
    auto resp = call(admin(), http::verb::post, path);
    ASSERT_TRUE(resp) << path;
    EXPECT_EQ(resp->result_int(), 403) << path;
    EXPECT_EQ(resp->body(), R"({"Message":"access denied: insufficient permissions"})") << path;
  }
  auto resp = call(admin(), http::verb::get, "/v1/rpc/status");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->result_int(), 403);

  // The oversized vote is not JSON either, and it has to get 413 rather than 400: size is reported
  // ahead of content. The restart row expects 501 because no restart function is registered yet.
  struct Case {
    const char* name;
    http::verb verb;
    const char* path;
    std::string body;
    int status;
    std::string reply;  // the body, or a part of it after "~"
  } cases[] = {
      {"vote over the limit", http::verb::post, "/v1/rpc/vote", std::string(1001, 'x'), 413,
       R"({"Message":"request body exceeds request body limit"})"},
      {"unknown change type", http::verb::post, "/v1/rpc/forward", R"({"type":99})", 400,
       R"({"Message":"change type '99' is unknown"})"},
      {"change that does not decode", http::verb::post, "/v1/rpc/forward",
       R"({"type":3,"change":"/w=="})", 400, "~failed to decode change: "},
      {"body that does not decode", http::verb::post, "/v1/rpc/vote", "{not json", 400,
       R"({"Message":"failed to decode request body"})"},
      {"restart", http::verb::post, "/v1/rpc/restart", "", 501,
       R"({"Message":"restarting the server process not supported on linux"})"},
      {"status by GET only", http::verb::post, "/v1/rpc/status", "", 405, "~invalid HTTP method"},
      {"command route by POST only", http::verb::get, "/v1/kms/enclave", "", 405,
       "~invalid HTTP method 'GET' for route"},
      {"unknown path", http::verb::get, "/v1/rpc/unknown", "", 404, "404 page not found\n"},
      {"no cleaning", http::verb::get, "/v1/rpc//status", "", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    // Each row uses a new peer connection, so a reply that closes the connection cannot disturb
    // the next row.
    auto r = call(peer(), c.verb, c.path, c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->result_int(), c.status) << c.name << ": " << r->body();
    if (c.reply.starts_with("~"))
      EXPECT_NE(r->body().find(c.reply.substr(1)), std::string::npos) << c.name << r->body();
    else
      EXPECT_EQ(r->body(), c.reply) << c.name;
  }
  // Commands are counted under the common prefix /v1/kms and not per command, while node routes
  // have their full path as a label. Each count is exactly 1: the other vote requests ended in 403
  // and 400, and the 403 for the status route came from the administrator above.
  EXPECT_EQ(s_.metrics().ReqTotal->With({"/v1/kms", "405"}).Value(), 1);
  EXPECT_EQ(s_.metrics().RPCReqTotal->With({"recv", "/v1/rpc/vote", "413"}).Value(), 1);
  EXPECT_EQ(s_.metrics().RPCReqTotal->With({"recv", "/v1/rpc/status", "403"}).Value(), 1);

  // A registered restart answers 200 first.
  std::atomic<bool> restarted{false};
  s_.SetRestart([&]() -> base::Error {
    restarted = true;
    return {};
  });
  resp = call(peer(), http::verb::post, "/v1/rpc/restart");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->result_int(), 200);
  // The reply is sent before the function runs, so receiving 200 does not mean that it has been
  // called.
  for (int i = 0; i < 500 && !restarted; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(restarted);

  // The status of this node, as peers read it.
  resp = call(peer(), http::verb::get, "/v1/rpc/status");
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->result_int(), 200);
  varrok::kms::ServerStatusResponse st;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(resp->body(), &st).ok()) << resp->body();
  EXPECT_EQ(st.host(), "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(st.os(), "linux");
  // The configured HSMs come from the server's own list and the other field from its database.
  // With one HSM both have to be 1.
  EXPECT_EQ(st.configuredhsms_size(), 1);
  EXPECT_EQ(st.hsms_size(), 1);
  // The status reports 0 when a CPU count cannot be read, so a positive value shows that the
  // lookup worked.
  EXPECT_GT(st.cpus(), 0u);
  EXPECT_GT(st.usablecpus(), 0u);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // The sanitizers' allocators report no heap through the C library.
  EXPECT_GT(st.heapmeminuse(), 0u);
#endif
  EXPECT_GT(st.stackmeminuse(), 0u);
  EXPECT_EQ(st.nodes_size(), 1);
}

}  // namespace
}  // namespace ostrel::kms
