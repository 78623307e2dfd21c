/*
 * Drives the client's Send against HTTPS servers started inside the test and checks both what goes
 * over the wire and what comes back. The usual path is a TestServer with a handler, a client from
 * newClient that trusts the certificate's roots, and decrypt(), which encodes one frame per name,
 * sends the batch and decodes the reply. State that handlers share with the test body is atomic or
 * guarded by a mutex. Some tests also look into the balancer and the connection pool through
 * clientTestPeer, to see suspension, recovery and stale connections that a reply alone would not
 * show.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "sdk/kms/client.h"
#include "sdk/kms/client_test_peer.h"
#include "sdk/kms/cmds/frame.h"
#include "sdk/kms/decode.h"
#include "sdk/kms/error.h"
#include "sdk/kms/host_error.h"
#include "sdk/kms/internal/https/conn.h"
#include "sdk/kms/internal/https/test_server.h"
#include "sdk/kms/key_requests.h"
#include "sdk/kms/key_responses.h"

namespace ostrel::sdk::kms {
namespace {

using internal::https::testing::ConnectProxy;
using internal::https::testing::Exchange;
using internal::https::testing::ServerCert;
using internal::https::testing::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace http = boost::beast::http;

// Polls about once a millisecond, so a condition met on another thread gets at least five seconds
// to come true. The call after the loop decides the result when every earlier one failed.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Appends one frame per name to the same buffer, so {"k1", "k2", "k3"} becomes three frames back
// to back. The ciphertext can be the same three bytes each time because answerDecrypt looks at the
// name alone.
base::Bytes decryptBatch(const std::vector<std::string>& names) {
  base::Bytes body;
  for (const std::string& n : names) {
    DecryptRequest req{.Name = n, .Ciphertext = {1, 2, 3}};
    EXPECT_FALSE((cmds::Encode<::varrok::kms::DecryptRequest>(body, cmds::kKeyDecrypt, req)));
  }
  return body;
}

// The command endpoint of a server, reduced to KEY:DECRYPT: each request frame
// is answered with the plaintext "plain:" and the key name.
void answerDecrypt(Exchange& x) {
  base::Bytes in(x.req.body().begin(), x.req.body().end());
  std::span<const uint8_t> rest(in);
  base::Bytes out;
  // An empty request body skips the loop and gets an empty reply with no error.
  while (!rest.empty()) {
    DecryptRequest req;
    auto next = cmds::Decode<::varrok::kms::DecryptRequest>(rest, cmds::kKeyDecrypt, req);
    // One bad frame turns the whole batch into a 400 that carries the decoder's message; the
    // answers already collected in out are dropped.
    if (!next) {
      x.res.result(http::status::bad_request);
      x.res.body() = next.error().Message();
      return;
    }
    // Decode hands back what follows the frame, so the loop walks the body and the answers keep
    // the order of the requests.
    rest = *next;
    std::string plain = "plain:" + req.Name;
    DecryptResponse resp{.Plaintext = base::Bytes(plain.begin(), plain.end())};
    EXPECT_FALSE((cmds::Encode<::varrok::kms::DecryptResponse>(out, cmds::kKeyDecrypt, resp)));
  }
  x.res.set("Content-Type", "application/octet-stream");
  x.res.body().assign(out.begin(), out.end());
}

std::vector<std::string> plaintexts(const std::vector<DecryptResponse>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.emplace_back(r.Plaintext.begin(), r.Plaintext.end());
  return out;
}

const HostError* hostError(const base::Error& err) { return err.As<HostError>(); }

class SendTest : public ::testing::Test {
 protected:
  // The key is generated once per process. The client's certificate and the identity that the
  // server handler compares against must come from the same key, so each call has to return this
  // one.
  static mtls::PrivateKey key() {
    static const mtls::PrivateKey k = mtls::GenerateKey().value();
    return k;
  }

  // The client trusts the roots of c when it is given, else those of the fixture's own
  // certificate. A server that presents another certificate needs that one passed here, or the
  // handshake fails.
  std::unique_ptr<Client> newClient(std::vector<std::string> endpoints,
                                    const ServerCert* c = nullptr) {
    auto tls = std::make_shared<TLSConfig>();
    tls->RootCAs = (c ? *c : cert).Roots();
    base::Result<std::unique_ptr<Client>> client =
        NewClient({.Endpoints = std::move(endpoints), .APIKey = key(), .TLS = tls});
    EXPECT_TRUE(client) << client.error().Message();
    return std::move(*client);
  }

  base::Result<std::vector<DecryptResponse>> decrypt(Client& c, BatchRequest req,
                                                     const std::vector<std::string>& names) {
    base::Bytes body = decryptBatch(names);
    req.Body = body;
    base::Result<Response> resp = c.Send({}, req);
    // Connection and status failures end here, while a bad frame in a 200 reply is found only by
    // decodeResponse below. The caller sees both as one failed result.
    if (!resp) return base::Fail(resp.error());
    return decodeResponse<DecryptResponse>(*resp, cmds::kKeyDecrypt, names.size());
  }

  ServerCert cert;
};

TEST_F(SendTest, BatchRoundTripWithAPIKeyCertificate) {
  std::mutex mu;
  std::vector<std::string> seen;
  TestServer server(
      [&](Exchange& x) {
        {
          // The request is recorded before the identity check, so a refused caller still appears
          // in seen.
          std::lock_guard lock(mu);
          seen.push_back(std::string(x.req.method_string()) + " " + std::string(x.req.target()) +
                         " accept=" + std::string(x.req["Accept"]) +
                         " type=" + std::string(x.req["Content-Type"]) +
                         " length=" + std::string(x.req["Content-Length"]) +
                         " chunked=" + std::to_string(x.req.chunked()));
        }
        // The caller is the API key's identity: the digest of its certificate's key.
        uint8_t digest[32];
        unsigned int n = 0;
        EVP_Digest(x.clientKey.data(), x.clientKey.size(), digest, &n, EVP_sha256(), nullptr);
        // A caller without the API key's certificate gets a 403, which makes Send fail and with it
        // the assertions on the result below.
        if (!std::equal(digest, digest + 32, key().Identity().hash.begin())) {
          x.res.result(http::status::forbidden);
          return;
        }
        answerDecrypt(x);
      },
      cert);
  auto client = newClient({server.Addr()});

  base::Result<std::vector<DecryptResponse>> got =
      decrypt(*client, {.Enclave = "my-enclave"}, {"k1", "k2", "k3"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(plaintexts(*got), ElementsAre("plain:k1", "plain:k2", "plain:k3"));

  // Cluster commands go to "/v1/kms" with no trailing slash; an enclave is one
  // segment whatever it holds; a direct host may carry "http://".
  ASSERT_TRUE(decrypt(*client, {}, {"c"}));
  ASSERT_TRUE(decrypt(*client, {.Enclave = "a/../b"}, {"x"}));
  ASSERT_TRUE(decrypt(*client, {.Enclave = ".."}, {"x"}));
  ASSERT_TRUE(decrypt(*client, {.Host = "http://" + server.Addr(), .Enclave = "e"}, {"x"}));
  std::string tail = " accept=application/* type=application/octet-stream length=";
  // The lock is taken only after the last request has finished. Taken earlier, it would block the
  // handler, which needs it to record a request, and the reply would never come.
  std::lock_guard lock(mu);
  // The lengths follow from the frames: a frame with a two-letter name takes 15 bytes, so three
  // make 45, and a one-letter name makes it 14. In "a/../b" escaping the slashes is enough to keep
  // one segment, while a bare ".." has its dots escaped too.
  EXPECT_THAT(seen, ElementsAre("POST /v1/kms/my-enclave" + tail + "45 chunked=0",
                                "POST /v1/kms" + tail + "14 chunked=0",
                                "POST /v1/kms/a%2F..%2Fb" + tail + "14 chunked=0",
                                "POST /v1/kms/%2E%2E" + tail + "14 chunked=0",
                                "POST /v1/kms/e" + tail + "14 chunked=0"));
}

TEST_F(SendTest, ReusesOneConnection) {
  TestServer server(answerDecrypt, cert);
  auto client = newClient({server.Addr()});
  for (int i = 0; i < 30; ++i) {
    // Even rounds leave Host empty and go through the balancer, odd rounds name the host and go
    // direct. That makes 15 requests each way, and a single connection at the end shows that both
    // ways draw on the same pool.
    BatchRequest req{.Host = i % 2 ? server.Addr() : "", .Enclave = "e"};
    ASSERT_TRUE(decrypt(*client, req, {"k" + std::to_string(i)}));
  }
  EXPECT_EQ(server.Requests(), 30);
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(SendTest, StalePooledConnectionIsReplacedWithoutError) {
  std::atomic<int> n{0};
  TestServer server(
      [&](Exchange& x) {
        answerDecrypt(x);
        // Only the first exchange ends with the server closing the connection, which leaves a dead
        // one behind in the client's pool.
        x.closeAfter = n++ == 0;
      },
      cert);
  auto client = newClient({server.Addr()});
  ASSERT_TRUE(decrypt(*client, {.Enclave = "e"}, {"a"}));
  auto& transport = clientTestPeer::direct(*client);
  // Waits until the pool itself counts the connection as stale. Without this the second request
  // could be sent before the close arrives, and the test would cover a different case from run to
  // run.
  ASSERT_TRUE(eventually([&] { return internal::https::idleStats(transport).stale == 1; }));
  base::Result<std::vector<DecryptResponse>> got = decrypt(*client, {.Enclave = "e"}, {"b"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(plaintexts(*got), ElementsAre("plain:b"));
  // One connection for "a", closed by the server, and a new one for "b".
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(SendTest, FailoverFromDeadEndpoint) {
  TestServer live(answerDecrypt, cert);
  TestServer dead(answerDecrypt, cert);
  std::string deadHost = dead.Addr();
  dead.Stop();  // refuses connections from now on
  // The balancer starts at a random endpoint: find a client whose first pick is
  // the dead one (each tries with probability 1/2).
  for (int attempt = 0; attempt < 64; ++attempt) {
    // Each new client gets a fresh random start. With an even chance per attempt, 64 misses in a
    // row have a probability of 2^-64, so reaching the failure below means that the first pick is
    // not random or that RequestHost is wrong.
    auto client = newClient({deadHost, live.Addr()});
    base::Bytes body = decryptBatch({"k"});
    base::Result<Response> resp = client->Send({}, {.Enclave = "e", .Body = body});
    ASSERT_TRUE(resp) << resp.error().Message();
    if (resp->RequestHost != deadHost) continue;
    // Addressed to the dead endpoint, answered by the live one.
    EXPECT_EQ(resp->RequestURL.Host, live.Addr());
    base::Result<std::vector<DecryptResponse>> got =
        decodeResponse<DecryptResponse>(*resp, cmds::kKeyDecrypt, 1);
    ASSERT_TRUE(got);
    EXPECT_THAT(plaintexts(*got), ElementsAre("plain:k"));
    auto& lb = clientTestPeer::lb(*client);
    // The failed dial must suspend the endpoint even though the request as a whole succeeded
    // through the other one.
    EXPECT_TRUE(lb.isSuspended(deadHost, std::chrono::steady_clock::now()));
    // The dead endpoint is not chosen again while suspended.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(lb.Host().value(), live.Addr());
    return;
  }
  FAIL() << "the dead endpoint was never chosen first";
}

// The liveness probe is held inside the handler until the promise is fulfilled. That keeps the
// endpoint suspended for as long as the checks in between need, instead of racing with a quick
// recovery.
TEST_F(SendTest, SuspensionAndRecovery) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> probes{0};
  TestServer server(
      [&](Exchange& x) {
        if (x.req.target() == "/v1/health/live") {
          EXPECT_EQ(x.req.method(), http::verb::get);
          EXPECT_EQ(x.req["Accept"], "application/*");
          ++probes;
          // Every probe waits on the same shared future, so once it is released later probes pass
          // straight through.
          released.wait();
          return;
        }
        answerDecrypt(x);
      },
      cert);
  auto client = newClient({server.Addr()});
  auto& lb = clientTestPeer::lb(*client);
  server.dropNext = 1;  // the next connection fails before TLS

  base::Result<std::vector<DecryptResponse>> got = decrypt(*client, {.Enclave = "e"}, {"a"});
  ASSERT_FALSE(got);
  const HostError* he = hostError(got.error());
  ASSERT_NE(he, nullptr);
  // The host is the balancer's endpoint with its scheme. A host named in the request is reported
  // as the caller wrote it instead.
  EXPECT_EQ(he->Host, "https://" + server.Addr());
  EXPECT_TRUE(lb.isSuspended(server.Addr(), std::chrono::steady_clock::now()));
  EXPECT_TRUE(lb.probing());

  // The prober checks the endpoint's liveness and brings it back.
  ASSERT_TRUE(eventually([&] { return probes == 1; }));
  // The probe has arrived but has no answer yet, so starting a probe must not lift the suspension.
  EXPECT_TRUE(lb.isSuspended(server.Addr(), std::chrono::steady_clock::now()));
  release.set_value();
  // Recovery follows the probe's answer on the prober's own time, so the test polls for it before
  // it sends again.
  ASSERT_TRUE(
      eventually([&] { return !lb.isSuspended(server.Addr(), std::chrono::steady_clock::now()); }));
  got = decrypt(*client, {.Enclave = "e"}, {"b"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(plaintexts(*got), ElementsAre("plain:b"));
}

TEST_F(SendTest, ChunkedReplyIsRefused) {
  TestServer server(
      [](Exchange& x) {
        answerDecrypt(x);
        // Chunked framing carries no Content-Length. The frames themselves are well formed, but
        // the reader refuses a reply whose size it does not know beforehand and reports it as
        // status 411.
        x.chunked = true;
      },
      cert);
  auto client = newClient({server.Addr()});
  base::Result<std::vector<DecryptResponse>> got = decrypt(*client, {.Enclave = "e"}, {"a"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            base::Quote(server.Addr()) + ": request content length is negative");
  const HostError* he = hostError(got.error());
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->Host, server.Addr());
  ASSERT_NE(AsError(got.error()), nullptr);
  EXPECT_EQ(AsError(got.error())->Status(), 411);

  // Bare messages get the API error itself.
  base::Bytes body = decryptBatch({"a"});
  base::Result<Response> resp = client->Send({}, {.Enclave = "e", .Body = body});
  // Send looks at the status alone, and that is 200, so the missing length goes unnoticed until
  // the body is read.
  ASSERT_TRUE(resp);
  ::varrok::kms::DecryptResponse msg;
  base::Error err = readProtoResponse(*resp, msg);
  EXPECT_EQ(err.Message(), "request content length is negative");
  EXPECT_EQ(err.As<HostError>(), nullptr);
  EXPECT_EQ(AsError(err)->Status(), 411);
}

TEST_F(SendTest, WrongServerNameIsRefused) {
  // The certificate is valid for the address and for no name, so one server can pass and fail the
  // check depending on how it is addressed.
  ServerCert addressOnly("IP:127.0.0.1");
  TestServer server(answerDecrypt, addressOnly);
  auto client = newClient({server.Addr()}, &addressOnly);
  ASSERT_TRUE(decrypt(*client, {.Enclave = "e"}, {"a"}));  // the address is in the certificate
  // This reaches the same server and port, and only the name to verify differs from the request
  // before.
  std::string byName = "localhost:" + std::to_string(server.Port());
  base::Result<std::vector<DecryptResponse>> got =
      decrypt(*client, {.Host = byName, .Enclave = "e"}, {"a"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            base::Quote(byName) + ": tls: failed to verify certificate: hostname mismatch");
  EXPECT_EQ(hostError(got.error())->Host, byName);
  // The refused handshake must end before any request is sent, so the handler has seen just the
  // first one.
  EXPECT_EQ(server.Requests(), 1);
}

TEST_F(SendTest, ProxyFromEnvironment) {
  TestServer server(answerDecrypt, cert);
  // The name is mapped to an address at the proxy alone. A client that tried to resolve it and
  // connect by itself would not reach the server.
  ConnectProxy proxy(std::map<std::string, std::string>{{"server.test", "127.0.0.1"}});
  ::setenv("HTTPS_PROXY", ("http://" + proxy.Addr()).c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  // The proxy setting has to be picked up while the client is built, since the variable is removed
  // right afterwards and the three requests below must still go through the proxy.
  auto client = newClient({"server.test:" + std::to_string(server.Port())});
  ::unsetenv("HTTPS_PROXY");
  for (int i = 0; i < 3; ++i) {
    base::Result<std::vector<DecryptResponse>> got = decrypt(*client, {.Enclave = "e"}, {"p"});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_THAT(plaintexts(*got), ElementsAre("plain:p"));
  }
  // Three requests share one tunnel, so connections are reused behind a proxy as well.
  EXPECT_EQ(proxy.Tunnels(), 1);
  EXPECT_THAT(proxy.Targets(), ElementsAre("server.test:" + std::to_string(server.Port())));
}

TEST_F(SendTest, ErrorReplies) {
  TestServer server(
      [](Exchange& x) {
        std::string t(x.req.target());
        if (t == "/v1/kms/json") {
          x.res.result(http::status::not_found);
          x.res.set("Content-Type", "application/json");
          x.res.body() = R"({"message":"enclave does not exist"})";
        } else if (t == "/v1/kms/text") {
          x.res.result(http::status::internal_server_error);
          x.res.body() = "it broke";
        } else {
          // Send accepts 200 and nothing else, so even a 204, a success code in HTTP, comes back
          // as an error, here with an empty message.
          x.res.result(http::status::no_content);
        }
      },
      cert);
  auto client = newClient({server.Addr()});
  struct Case {
    std::string enclave;
    int status;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"json", 404, "enclave does not exist"}, {"text", 500, "it broke"}, {"none", 204, ""}}) {
    base::Bytes body = decryptBatch({"a"});
    base::Result<Response> resp = client->Send({}, {.Enclave = c.enclave, .Body = body});
    ASSERT_FALSE(resp) << c.enclave;
    ASSERT_NE(AsError(resp.error()), nullptr) << c.enclave;
    EXPECT_EQ(AsError(resp.error())->Status(), c.status) << c.enclave;
    EXPECT_EQ(AsError(resp.error())->Message(), c.message) << c.enclave;
    EXPECT_EQ(hostError(resp.error())->Host, "https://" + server.Addr()) << c.enclave;
  }
  base::Bytes body = decryptBatch({"a"});
  base::Result<Response> resp = client->Send({}, {.Enclave = "json", .Body = body});
  // The status and message of the reply are matched to a known error, so callers can test for it
  // with base::Is instead of comparing text.
  EXPECT_TRUE(base::Is(resp.error(), ErrEnclaveNotFound));
  EXPECT_EQ(resp.error().Message(), base::Quote(server.Addr()) + ": enclave does not exist");
  // The error bodies were read whole, so the connection stayed in use.
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(SendTest, TransportFailuresNameTheHost) {
  unsigned short dead;
  {
    TestServer gone(answerDecrypt, cert);
    // The port belonged to a server that is gone when this scope ends, so a connection to it is
    // expected to be refused.
    dead = gone.Port();
  }
  auto client = newClient({});
  std::string host = "http://127.0.0.1:" + std::to_string(dead);
  base::Bytes body = decryptBatch({"a"});
  base::Result<Response> resp = client->Send({}, {.Host = host, .Body = body});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), base::Quote(host) + ": dial tcp 127.0.0.1:" +
                                        std::to_string(dead) + ": Connection refused");
  const HostError* he = hostError(resp.error());
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->Host, host);
  EXPECT_FALSE(he->Timeout());

  base::Context ctx = base::Context::WithCancel({});
  ctx.Cancel();
  // The context is cancelled before the call, so the error has to be the cancellation, whatever
  // may be listening on that port.
  resp = client->Send(ctx, {.Host = "127.0.0.1:1", .Body = body});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::Canceled()));

  resp = client->Send({}, {.Host = "bad host:1", .Body = body});
  ASSERT_FALSE(resp);
  EXPECT_EQ(hostError(resp.error())->Host, "bad host:1");

  // A balancer without hosts.
  clientTestPeer::lb(*client).RemoveHost("127.0.0.1:7373");
  resp = client->Send({}, {.Body = body});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "https: no hosts provided");
  // No target was chosen, so Send has no host to name: the field is empty and the message has no
  // quoted prefix.
  EXPECT_EQ(hostError(resp.error())->Host, "");
}

TEST_F(SendTest, ReplyReading) {
  base::Bytes oneFrame, twoFrames;
  DecryptResponse a{.Plaintext = {'a'}};
  ASSERT_FALSE((cmds::Encode<::varrok::kms::DecryptResponse>(oneFrame, cmds::kKeyDecrypt, a)));
  twoFrames = oneFrame;
  twoFrames.insert(twoFrames.end(), oneFrame.begin(), oneFrame.end());
  // The payload is the same as in oneFrame and only the command differs, so a refusal can come
  // from nothing but the command check.
  base::Bytes otherCommand;
  ASSERT_FALSE((cmds::Encode<::varrok::kms::DecryptResponse>(otherCommand, cmds::kKeyGenerate, a)));

  std::mutex mu;
  // When set, this is the complete response as text, which allows a Content-Length that does not
  // match the bytes that follow.
  std::optional<std::string> raw;
  std::string body, type = "application/octet-stream";
  TestServer server(
      [&](Exchange& x) {
        std::lock_guard lock(mu);
        x.raw = raw;
        x.res.set("Content-Type", type);
        x.res.body() = body;
      },
      cert);
  auto client = newClient({server.Addr()});
  // Sets the next answer, sends a request and returns the reply. The inner scope frees the mutex
  // before Send, because the handler takes it to build the answer and would otherwise wait
  // forever.
  auto reply = [&](std::string b, std::optional<std::string> r = std::nullopt) {
    {
      std::lock_guard lock(mu);
      body = std::move(b);
      raw = std::move(r);
    }
    base::Bytes req = decryptBatch({"a"});
    return client->Send({}, {.Host = server.Addr(), .Body = req}).value();
  };
  auto text = [](const base::Bytes& b) { return std::string(b.begin(), b.end()); };
  const std::string quoted = base::Quote(server.Addr()) + ": ";

  Response r = reply("");
  // An empty body decodes to no responses although one command was sent, so the count passed in
  // does not force that many answers.
  EXPECT_TRUE(decodeResponse<DecryptResponse>(r, cmds::kKeyDecrypt, 1).value().empty());
  r = reply(text(twoFrames));
  EXPECT_EQ(decodeResponse<DecryptResponse>(r, cmds::kKeyDecrypt, 2).value().size(), 2u);

  ::varrok::kms::DecryptResponse msg;
  r = reply(text(oneFrame));
  EXPECT_FALSE(decodeResponseMessage(r, cmds::kKeyDecrypt, msg));
  EXPECT_EQ(msg.plaintext(), "a");
  r = reply(text(twoFrames));
  // Reading a single message requires exactly one frame: a second one is refused here, and a
  // missing one fails just below.
  EXPECT_EQ(decodeResponseMessage(r, cmds::kKeyDecrypt, msg).Message(),
            quoted + "kms: response body contains additional data");
  r = reply("");
  base::Error shortFrame = decodeResponseMessage(r, cmds::kKeyDecrypt, msg);
  ASSERT_TRUE(shortFrame);
  // Both lookups succeed on the same error, because the host is wrapped around the decoder's error
  // and does not replace it.
  EXPECT_NE(shortFrame.As<cmds::DecodeError>(), nullptr) << shortFrame.Message();
  EXPECT_NE(shortFrame.As<HostError>(), nullptr);

  r = reply(text(otherCommand));
  base::Result<std::vector<DecryptResponse>> wrong =
      decodeResponse<DecryptResponse>(r, cmds::kKeyDecrypt, 1);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().As<HostError>(), nullptr);

  // Ten bytes are promised and three arrive before the connection ends, so the short body must
  // surface as an error and not as a short message.
  r = reply("", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  wrong = decodeResponse<DecryptResponse>(r, cmds::kKeyDecrypt, 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), quoted + "unexpected EOF");

  // A declared length beyond what one command can bring back is refused
  // before anything is read or allocated.
  r = reply("", "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
  wrong = decodeResponse<DecryptResponse>(r, cmds::kKeyDecrypt, 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            quoted + "kms: response body of 100000000 bytes exceeds the limit of 2097152 bytes");

  // Bare messages, binary or JSON by Content-Type.
  r = reply(text(protobuf::EncodeBinary(msg).value()));
  ::varrok::kms::DecryptResponse got;
  // msg still holds "a" after the refused decodes above, and that is what the server now sends
  // without a frame around it.
  EXPECT_FALSE(readProtoResponse(r, got));
  EXPECT_EQ(got.plaintext(), "a");
  {
    std::lock_guard lock(mu);
    type = "application/json";
  }
  r = reply(R"({"plaintext":"Yg=="})");
  EXPECT_FALSE(readProtoResponse(r, got));
  // "Yg==" is the Base64 form of the single byte "b", since JSON carries bytes fields as Base64.
  EXPECT_EQ(got.plaintext(), "b");
  r = reply(R"({"plaintext":"Yg==","extra":1})");
  // A field that the message does not know makes the JSON reader fail instead of being skipped.
  EXPECT_TRUE(readProtoResponse(r, got));
}

}  // namespace
}  // namespace ostrel::sdk::kms
