/*
 * Runs the peer client against stub TLS peers and compares what it returns with what the stub saw
 * and what the metrics counted. The fixture gives each test fresh node keys, metrics and
 * peer-check counters; a test starts a stub with the certificates it may present, builds a client
 * from lists of nodes, then makes calls and checks both ends. The stopped-peer test needs a peer
 * it can freeze, so this binary starts itself again as a child that runs only the Serve test and
 * reports its port over a pipe.
 */
#include "internal/cluster/client.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/cluster/certificate.h"
#include "internal/cluster/client_internal.h"
#include "internal/cluster/peer_stub_test.h"
#include "internal/metrics/metrics.h"
#include "sdk/kms/error.h"
#include "sdk/kms/internal/https/http.h"
#include "sdk/kms/protobuf/codec.h"

extern char** environ;

namespace ostrel::internal::cluster {
namespace {

using namespace std::chrono_literals;
using testing::PeerStub;
using testing::StubRequest;
using Clock = std::chrono::steady_clock;
namespace x5O9 = crypto::x5O9;
namespace pb = sdk::kms::protobuf;
namespace http = boost::beast::http;

// A node key, a certificate generated from it, and its identity as text. The tests use id both as
// the name a stub looks its certificate up by and as the server name the client is expected to ask
// for.
struct Node {
  mtls::PrivateKey key;
  x5O9::TLSCertificate cert;
  std::string id;
};

Node newNode() {
  auto key = mtls::GenerateKey();
  EXPECT_TRUE(key.has_value());
  auto cert = generateCertificate(*key);
  EXPECT_TRUE(cert.has_value());
  return {*key, *cert, key->Identity().String()};
}

// Answers with an error status. The content type matters as much as the body, since the client
// must find the message in JSON, protobuf and plain text alike.
void replyError(StubRequest& x, int status, const std::string& type, const std::string& body) {
  x.res.result(status);
  x.res.set(http::field::content_type, type);
  x.res.body() = body;
}

// Tests hold their clients as locals, which are gone before the fixture's members, so metrics_
// outlives every client as PeerClientConfig demands.
class PeerClient : public ::testing::Test {
 protected:
  // Runs before each test, so counters start at zero and tests can compare exact values. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    auto m = metrics::Metrics::New();
    ASSERT_TRUE(m.has_value());
    metrics_ = std::move(*m);
    a_ = newNode();
    b_ = newNode();
    other_ = newNode();
  }

  // Goes through newClient rather than NewClient so that peer checks are counted in checks_. The
  // order of keys is the order in which the client tries them; peers is a separate list, so a test
  // can accept identities whose keys the client doesn't hold.
  std::shared_ptr<Client> newPeerClient(const std::vector<const Node*>& keys,
                                        const std::vector<const Node*>& peers,
                                        base::Duration et = 5s) {
    PeerClientConfig cfg;
    cfg.Metrics = metrics_.get();
    for (const Node* n : keys) cfg.PrivateKeys.push_back(n->key);
    for (const Node* n : peers) cfg.Peers.push_back(n->key.Identity());
    cfg.ElectionTimeout = et;
    auto c = newClient(std::move(cfg), checks_);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return *c;
  }

  // Reads one request counter by direction, path and outcome. The outcome is the HTTP status as
  // text, or "error" when the exchange brought no answer.
  double rpc(std::initializer_list<std::string_view> labels) {
    return metrics_->RPCReqTotal->With(labels).Value();
  }

  std::unique_ptr<metrics::Metrics> metrics_;
  // Shared with the client, which adds to it while the test reads it.
  std::shared_ptr<peerChecks> checks_ = std::make_shared<peerChecks>();
  // a_ and b_ play the cluster's own nodes. other_ is never among the accepted peers; its
  // certificate is what a stub presents for a name it has no certificate for.
  Node a_, b_, other_;
};

TEST_F(PeerClient, PeerAccepted) {
  std::mutex mu;
  std::vector<StubRequest> seen;
  std::vector<std::string> bodies, lengths, types, accepts, targets, methods;
  PeerStub stub({{a_.id, a_.cert}}, other_.cert, [&](StubRequest& x) {
    // The handler fills vectors that belong to the test body, so each request is recorded under
    // the lock. The test reads them only after its calls have returned.
    std::lock_guard lock(mu);
    bodies.push_back(x.req.body());
    lengths.push_back(std::string(x.req[http::field::content_length]));
    types.push_back(std::string(x.req[http::field::content_type]));
    accepts.push_back(std::string(x.req[http::field::accept]));
    targets.push_back(std::string(x.req.target()));
    methods.push_back(std::string(x.req.method_string()));
    // The client asks for the server by the identity of the key it is using, and proves the same
    // identity with its own certificate.
    EXPECT_EQ(x.serverName, a_.id);
    EXPECT_EQ(x.alpn, "http/1.1");
    EXPECT_EQ(x.client, a_.key.Identity());
  });
  auto c = newPeerClient({&a_}, {&a_});
  Addr addr(stub.Host(), stub.Port());

  pellmor::kms::rpc::ReplicateRequest rep;
  rep.set_nodeid(3);
  rep.set_commit(7);
  rep.set_type(5);
  rep.set_change("change bytes");
  (*rep.mutable_cluster())[0] = "10.0.0.1:7373";
  ASSERT_FALSE(c->Replicate(base::Context::Background(), addr, rep));
  pellmor::kms::rpc::VoteRequest vote;
  vote.set_nodeid(1);
  vote.set_node("10.0.0.2:7373");
  vote.set_commit(9);
  ASSERT_FALSE(c->RequestVote(base::Context::Background(), addr, vote));
  pellmor::kms::rpc::ForwardRequest fwd;
  fwd.set_nodeid(2);
  fwd.set_type(3);
  fwd.set_change("x");
  ASSERT_FALSE(c->Forward(base::Context::Background(), addr, fwd));
  ASSERT_FALSE(c->Restart(base::Context::Background(), addr));

  // ALPN offers are length-prefixed: 0x08 is the length of "http/1.1", eight characters. The 'h'
  // isn't a hex digit, so it ends the escape.
  EXPECT_EQ(stub.Offered(), std::string("\x08http/1.1"));
  // Fatal on purpose: the checks below index four entries.
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets, (std::vector<std::string>{"/v1/rpc/replicate", "/v1/rpc/vote",
                                               "/v1/rpc/forward", "/v1/rpc/restart"}));
  EXPECT_EQ(methods, (std::vector<std::string>(4, "POST")));
  EXPECT_EQ(types, (std::vector<std::string>(4, "application/octet-stream")));
  EXPECT_EQ(accepts, (std::vector<std::string>(4, "application/octet-stream")));
  // Restart has an empty body, so its header must read "0" rather than be left out.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(lengths[i], std::to_string(bodies[i].size()));
  EXPECT_EQ(bodies[3], "");
  pellmor::kms::rpc::ReplicateRequest got;
  ASSERT_FALSE(pb::DecodeBinary(bodies[0], got));
  EXPECT_EQ(got.SerializeAsString(), rep.SerializeAsString());
  pellmor::kms::rpc::VoteRequest gotVote;
  ASSERT_FALSE(pb::DecodeBinary(bodies[1], gotVote));
  EXPECT_EQ(gotVote.node(), "10.0.0.2:7373");
  EXPECT_EQ(gotVote.commit(), 9u);

  // One connection, counted on both sides of its traffic.
  EXPECT_EQ(stub.Handshakes(), 1);
  EXPECT_EQ(rpc({"send", "/v1/rpc/replicate", "200"}), 1);
  // The request byte counter covers the body alone, without headers or TLS framing. The connection
  // counter further down includes them and so must be larger.
  EXPECT_EQ(metrics_->RPCReqBytes->With({"send", "/v1/rpc/replicate"}).Value(),
            static_cast<double>(bodies[0].size()));
  EXPECT_EQ(metrics_->ConnTotal->With({"out"}).Value(), 1);
  EXPECT_EQ(metrics_->ConnOpen->With({"out"}).Value(), 1);
  EXPECT_GT(metrics_->ConnBytes->With({"send"}).Value(), bodies[0].size());
  EXPECT_GT(metrics_->ConnBytes->With({"recv"}).Value(), 0);
}

// The stub has no certificate for any name and falls back to other_, which is in neither list
// entry. The client must refuse it after the handshake, before a request goes out, which is why
// the stub counts none.
TEST_F(PeerClient, NonNodeIdentityRefused) {
  PeerStub stub({}, other_.cert, [](StubRequest&) {});
  auto c = newPeerClient({&a_}, {&a_, &b_});
  base::Error err = c->Replicate(base::Context::Background(), Addr(stub.Host(), stub.Port()), {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "tls: failed to verify certificate: mtls: peer identity " + other_.id + " doesn't match");
  // The typed error must still be reachable beneath the "tls:" text wrapped around it.
  const auto* idErr = err.As<mtls::IdentityError>();
  ASSERT_NE(idErr, nullptr);
  EXPECT_EQ(idErr->peer_identity, other_.key.Identity());
  EXPECT_EQ(stub.Requests(), 0);
  EXPECT_EQ(rpc({"send", "/v1/rpc/replicate", "error"}), 1);
}

// Each path answers in a different encoding: JSON for replicate, protobuf for status, plain text
// for forward. All three must end as an API error with the status as its code and the bare message
// as its text.
TEST_F(PeerClient, ErrorAnswersBecomeAPIErrors) {
  PeerStub stub({{a_.id, a_.cert}}, other_.cert, [](StubRequest& x) {
    if (x.req.target() == "/v1/rpc/replicate")
      replyError(x, 409, "application/json", R"({"message":"commit mismatch"})");
    if (x.req.target() == "/v1/rpc/status") {
      varrok::kms::ErrResponse e;
      e.set_message("not a peer");
      replyError(x, 403, "application/octet-stream", e.SerializeAsString());
    }
    if (x.req.target() == "/v1/rpc/forward") replyError(x, 503, "text/plain", "no leader");
  });
  auto c = newPeerClient({&a_}, {&a_});
  Addr addr(stub.Host(), stub.Port());
  struct Case {
    base::Error err;
    int code;
    std::string text;
  };
  // The elements of a braced list are evaluated from left to right, so the three exchanges run one
  // after another and can share a connection.
  const Case cases[] = {
      {c->Replicate(base::Context::Background(), addr, {}), 409, "commit mismatch"},
      {c->Status(base::Context::Background(), addr).error(), 403, "not a peer"},
      {c->Forward(base::Context::Background(), addr, {}), 503, "no leader"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    const auto* api = sdk::kms::AsError(k.err);
    ASSERT_NE(api, nullptr) << k.err.Message();
    EXPECT_EQ(api->Code, k.code);
    EXPECT_EQ(api->Err, k.text);
  }
  EXPECT_EQ(rpc({"send", "/v1/rpc/replicate", "409"}), 1);
  EXPECT_EQ(stub.Handshakes(), 1);  // error answers keep the connection
}

TEST_F(PeerClient, Status) {
  varrok::kms::ServerStatusResponse want;
  want.set_id(2);
  want.set_role("leader");
  want.set_commit(42);
  (*want.mutable_nodes())[0] = "10.0.0.1:7373";
  // Picks the form of the next answer: 0 for protobuf, 1 for JSON, anything else for chunked
  // protobuf. It is atomic, like lengthHeader, because the handler reads it while the test body
  // sets it.
  std::atomic<int> mode{0};
  std::atomic<bool> lengthHeader{true};
  PeerStub stub({{a_.id, a_.cert}}, other_.cert, [&](StubRequest& x) {
    EXPECT_EQ(x.req.method(), http::verb::get);
    EXPECT_EQ(x.req.target(), "/v1/rpc/status");
    EXPECT_EQ(x.req[http::field::accept], "application/octet-stream");
    EXPECT_EQ(x.req[http::field::content_type], "application/octet-stream");
    // A GET has no body and must not carry a Content-Length; one request that does clears the flag
    // for good.
    if (x.req.count(http::field::content_length)) lengthHeader = false;
    switch (mode.load()) {
      case 0:
        x.res.set(http::field::content_type, "application/octet-stream");
        x.res.body() = want.SerializeAsString();
        break;
      case 1:
        x.res.set(http::field::content_type, "application/json");
        // The JSON form writes commit as the string "42", yet must decode to the same message as
        // the binary form, where it is a number.
        x.res.body() = R"({"node_id":2,"role":"leader","commit":"42","nodes":{"0":"10.0.0.1:7373"}})";
        break;
      default:
        x.res.set(http::field::content_type, "application/octet-stream");
        x.res.body() = want.SerializeAsString();
        x.chunked = true;
    }
  });
  auto c = newPeerClient({&a_}, {&a_});
  Addr addr(stub.Host(), stub.Port());
  for (int m : {0, 1}) {
    mode = m;
    auto got = c->Status(base::Context::Background(), addr);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->SerializeAsString(), want.SerializeAsString());
  }
  // A chunked answer has no declared length. The handler sets no error status, so the 411 comes
  // from the client itself, which refuses the body instead of reading it without a known size.
  mode = 2;
  auto chunked = c->Status(base::Context::Background(), addr);
  ASSERT_FALSE(chunked.has_value());
  const auto* api = sdk::kms::AsError(chunked.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Code, 411);
  EXPECT_EQ(api->Err, "request content length is negative");
  EXPECT_TRUE(lengthHeader);
  // Three exchanges, three samples: the refused chunked answer counts too.
  EXPECT_EQ(metrics_->RPCReqSizes->With({"send", "/v1/rpc/status"}).Read().count, 3u);
}

TEST_F(PeerClient, OneHandshakeThenResumedAndChecked) {
  PeerStub stub({{a_.id, a_.cert}}, other_.cert, [&](StubRequest& x) {
    // True on the tenth request only, so the answer to the loop's last call also ends the
    // connection.
    x.closeAfter = stub.Requests() == 10;
  });
  auto c = newPeerClient({&a_}, {&a_});
  Addr addr(stub.Host(), stub.Port());
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(c->Replicate(base::Context::Background(), addr, {}));
  EXPECT_EQ(stub.Handshakes(), 1);
  // Without this wait the next call could still pick the connection that is about to close, and
  // the handshake counts would depend on timing.
  stub.WaitClosed(1);
  EXPECT_EQ(checks_->full, 1);
  // The server closed that connection: the next one resumes the session and
  // is checked all the same.
  ASSERT_FALSE(c->Replicate(base::Context::Background(), addr, {}));
  // Resumed handshakes count here as well: one full plus one resumed makes two.
  EXPECT_EQ(stub.Handshakes(), 2);
  EXPECT_EQ(stub.Resumed(), 1);
  EXPECT_EQ(checks_->resumed, 1);
  EXPECT_EQ(metrics_->ConnTotal->With({"out"}).Value(), 2);
}

// The stub knows only b_, so the attempt with a_'s key meets the fallback certificate and fails,
// and the client moves on to b_. Closing after each answer forces a new handshake per call: the
// second call adds just one name, giving a, b, b and not a, b, a, b, which shows that the key that
// worked is remembered.
TEST_F(PeerClient, SecondNodeKeyFoundAndKept) {
  PeerStub stub({{b_.id, b_.cert}}, other_.cert, [&](StubRequest& x) {
    EXPECT_EQ(x.client, b_.key.Identity());
    x.closeAfter = true;
  });
  auto c = newPeerClient({&a_, &b_}, {&a_, &b_});
  Addr addr(stub.Host(), stub.Port());
  ASSERT_FALSE(c->Replicate(base::Context::Background(), addr, {}));
  EXPECT_EQ(stub.Names(), (std::vector<std::string>{a_.id, b_.id}));
  stub.WaitClosed(1);
  base::Error err = c->Replicate(base::Context::Background(), addr, {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(stub.Names(), (std::vector<std::string>{a_.id, b_.id, b_.id}));
  // Two requests for three handshakes: the attempt with the wrong key ended before anything was
  // sent.
  EXPECT_EQ(stub.Requests(), 2);
  EXPECT_EQ(rpc({"send", "/v1/rpc/replicate", "200"}), 2);

  // Neither key: the first key's failure.
  PeerStub none({}, other_.cert, [](StubRequest&) {});
  err = c->Replicate(base::Context::Background(), Addr(none.Host(), none.Port()), {});
  ASSERT_TRUE(err);
  EXPECT_EQ(none.Names(), (std::vector<std::string>{a_.id, b_.id}));
  EXPECT_NE(err.As<mtls::IdentityError>(), nullptr);
}

TEST_F(PeerClient, ClosedPortCountedAsError) {
  std::string port;
  {
    // The inner scope destroys the stub, leaving a port number that was just in use but has no
    // listener.
    PeerStub gone({}, other_.cert, [](StubRequest&) {});
    port = gone.Port();
  }
  auto c = newPeerClient({&a_}, {&a_});
  base::Error err = c->RequestVote(base::Context::Background(), Addr("127.0.0.1", port), {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("dial tcp 127.0.0.1:" + port), std::string::npos) << err.Message();
  EXPECT_EQ(rpc({"send", "/v1/rpc/vote", "error"}), 1);
  // A dial that fails is an errored request but never a connection, and it isn't a cancellation
  // either.
  EXPECT_EQ(metrics_->ConnTotal->With({"out"}).Value(), 0);
  EXPECT_EQ(metrics_->RPCReqCanceled->With({"send", "/v1/rpc/vote"}).Value(), 0);
}

TEST_F(PeerClient, CancelEndsWaitingExchange) {
  // Declared before it is built because the handler refers to the stub itself; the pointer is set
  // by the time a request can arrive.
  std::unique_ptr<PeerStub> stub;
  stub = std::make_unique<PeerStub>(std::map<std::string, x5O9::TLSCertificate>{{a_.id, a_.cert}},
                                    other_.cert,
                                    [&](StubRequest&) { testing::waitStopped(*stub, 20s); });
  auto c = newPeerClient({&a_}, {&a_});
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  // Cancels only once the stub has seen the request, so the cancellation hits an exchange waiting
  // for its answer and not the dial or handshake.
  std::thread canceller([&] {
    while (stub->Requests() == 0) std::this_thread::sleep_for(5ms);
    ctx.Cancel();
  });
  auto start = Clock::now();
  base::Error err = c->Replicate(ctx, Addr(stub->Host(), stub->Port()), {});
  auto took = Clock::now() - start;
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::Canceled())) << err.Message();
  // Well below both the handler's 20 s and the client's 5 s election timeout, so only the
  // cancellation can explain the return.
  EXPECT_LT(took, 2s);
  EXPECT_EQ(metrics_->RPCReqCanceled->With({"send", "/v1/rpc/replicate"}).Value(), 1);
  EXPECT_EQ(metrics_->RPCReqTimeout->With({"send", "/v1/rpc/replicate"}).Value(), 0);
  stub->Stop();
}

// A context deadline must end the call no sooner than its 300 ms and be counted as a timeout, not
// as a cancellation.
TEST_F(PeerClient, DeadlineEndsSilentPeer) {
  std::unique_ptr<PeerStub> stub;
  stub = std::make_unique<PeerStub>(std::map<std::string, x5O9::TLSCertificate>{{a_.id, a_.cert}},
                                    other_.cert,
                                    [&](StubRequest&) { testing::waitStopped(*stub, 20s); });
  auto c = newPeerClient({&a_}, {&a_});
  auto start = Clock::now();
  auto got = c->Status(base::Context::WithTimeout(base::Context::Background(), 300ms),
                       Addr(stub->Host(), stub->Port()));
  auto took = Clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::DeadlineExceeded())) << got.error().Message();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(metrics_->RPCReqTimeout->With({"send", "/v1/rpc/status"}).Value(), 1);
  EXPECT_EQ(metrics_->RPCReqCanceled->With({"send", "/v1/rpc/status"}).Value(), 0);
  EXPECT_EQ(rpc({"send", "/v1/rpc/status", "error"}), 1);
  stub->Stop();
}

// A peer in a child process of its own, so that it can be stopped: this
// test program run as the stub (see PeerStubProcess.Serve).
class StubProcess {
 public:
  explicit StubProcess(const mtls::PrivateKey& key) {
    // in carries the child's standard input and out its standard output; index 0 is the read end,
    // index 1 the write end.
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep the write end of its own input: Serve reads until end of file, which
    // comes only when every write end is closed.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=PeerStubProcess.Serve";
    // Hands over the key so that the child presents the identity the parent's client expects.
    std::string env = "OSTREL_PEER_STUB_KEY=" + key.String();
    // The argument and environment arrays hold pointers into these strings, which must stay alive
    // and unchanged until the spawn call returns. Both arrays end with a null pointer.
    std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(env.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // Kept open for as long as the child should serve; closing it is the child's signal to end.
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {};
    // The child's test runner prints lines of its own first, so lines are skipped until the port
    // appears: "PORT 40123" and a newline yield "40123". If the child ends without one, the loop
    // stops and port_ stays empty, which the caller checks.
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "PORT ", 5) == 0) {
        port_ = std::string(line + 5, std::strcspn(line + 5, "\n"));
        break;
      }
    }
    std::fclose(f);
  }
  // SIGKILL also ends a stopped process, which could not react to its input closing. Waiting for
  // it afterwards leaves no zombie behind.
  ~StubProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(stdin_);
  }
  pid_t Pid() const { return pid_; }
  const std::string& Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string port_;
};

// Not a test in its own right: it is the child's main routine, and it skips itself in a normal
// run, where the variable is unset.
TEST(PeerStubProcess, Serve) {
  const char* text = std::getenv("OSTREL_PEER_STUB_KEY");
  if (text == nullptr) GTEST_SKIP() << "runs as the child of a probe test";
  mtls::PrivateKey key;
  ASSERT_FALSE(key.UnmarshalText(text));
  auto cert = generateCertificate(key);
  ASSERT_TRUE(cert.has_value());
  std::unique_ptr<PeerStub> stub;
  stub = std::make_unique<PeerStub>(
      std::map<std::string, x5O9::TLSCertificate>{{key.Identity().String(), *cert}}, *cert,
      [&](StubRequest& x) {
        // Health probes are answered at once and everything else is held, so until it is stopped
        // the child looks like a live peer with a slow request.
        if (x.req.target() != "/v1/health/live") testing::waitStopped(*stub, 60s);
      });
  std::printf("PORT %s\n", stub->Port().c_str());
  // Standard output is a pipe here and therefore fully buffered; without the flush the parent
  // would go on waiting for the port.
  std::fflush(stdout);
  char c;
  // Blocks until end of file, which also arrives if the parent dies, so the child isn't left
  // running.
  while (::read(0, &c, 1) > 0) {
  }
  stub->Stop();
}

// The answer takes 1600 ms, four times the 400 ms election timeout. The call must still succeed,
// because the peer keeps answering health probes in the meantime.
TEST_F(PeerClient, LivePeerWaitedForWhileItAnswersProbes) {
  std::atomic<int> probes{0};
  PeerStub stub({{a_.id, a_.cert}}, other_.cert, [&](StubRequest& x) {
    if (x.req.target() == "/v1/health/live") {
      ++probes;
      return;
    }
    std::this_thread::sleep_for(1600ms);  // a slow disk, say
  });
  auto c = newPeerClient({&a_}, {&a_}, 400ms);
  auto start = Clock::now();
  base::Error err = c->Replicate(base::Context::Background(), Addr(stub.Host(), stub.Port()), {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_GE(Clock::now() - start, 1600ms);
  EXPECT_GE(probes, 2);
}

// A stopped process keeps its sockets open, so the client sees neither a reset nor a close, only
// silence. It has to find out through a probe that goes unanswered.
TEST_F(PeerClient, StoppedPeerFailsThroughProbe) {
  StubProcess peer(a_.key);
  ASSERT_FALSE(peer.Port().empty());
  auto c = newPeerClient({&a_}, {&a_}, 500ms);
  std::thread stopper([&] {
    std::this_thread::sleep_for(250ms);  // the request is on its way by then
    ::kill(peer.Pid(), SIGSTOP);
  });
  auto start = Clock::now();
  base::Error err = c->Replicate(base::Context::Background(), Addr("127.0.0.1", peer.Port()), {});
  auto took = Clock::now() - start;
  stopper.join();
  ASSERT_TRUE(err);
  // The context has no end of its own, so the failure must be a network timeout and not a context
  // error; it is still counted as a timeout.
  const auto* net = err.As<sdk::kms::internal::https::NetError>();
  ASSERT_NE(net, nullptr) << err.Message();
  EXPECT_TRUE(net->timeout);
  // The floor lies above one election timeout of 500 ms: the client must not give up at the first
  // silence but give the probe its time too.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(metrics_->RPCReqTimeout->With({"send", "/v1/rpc/replicate"}).Value(), 1);
  EXPECT_EQ(metrics_->RPCReqCanceled->With({"send", "/v1/rpc/replicate"}).Value(), 0);
}

// Zero and the smallest negative duration are both refused. The default key couldn't yield a
// certificate, so getting the timeout message shows that the timeout is checked first.
TEST_F(PeerClient, ElectionTimeoutMustBePositive) {
  for (base::Duration et : {base::Duration(0), base::Duration(-1)}) {
    PeerClientConfig cfg;
    cfg.Metrics = metrics_.get();
    cfg.PrivateKeys = {mtls::PrivateKey()};  // would fail a certificate
    cfg.ElectionTimeout = et;
    auto c = NewClient(cfg);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(), "cluster: election timeout must be positive");
  }
  // The same key with a valid timeout must still fail, which confirms that the key used above
  // really is unusable.
  PeerClientConfig cfg;
  cfg.Metrics = metrics_.get();
  cfg.PrivateKeys = {mtls::PrivateKey()};
  cfg.ElectionTimeout = 1s;
  EXPECT_FALSE(NewClient(cfg).has_value());
}

}  // namespace
}  // namespace ostrel::internal::cluster
