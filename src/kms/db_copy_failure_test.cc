// A backup whose copy of the database fails, on a node in this process: the
// client is told so and never receives a short copy as a whole one.
#include <gtest/gtest.h>

#include <future>

#include "hsm/derivation.h"
#include "hsm/key.h"
#include "internal/api/tls_test.h"
#include "internal/cluster/certificate.h"
#include "internal/testkit/certs.h"
#include "internal/testkit/files.h"
#include "kms/server.h"

namespace ostrel::kms {
namespace {

namespace api = internal::api;
namespace db = internal::db;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// The node's database, except that a copy stops with an error half-way.
class failingCopy final : public db::Database {
 public:
  explicit failingCopy(std::shared_ptr<db::Database> d) : d_(std::move(d)) {}
  // WriteTo below is the one override that departs from the wrapped database. The rest, Snapshot
  // included, pass straight through, so the node goes on committing and answering as it did before
  // the swap.
  base::Error Close() override { return d_->Close(); }
  db::Info Info() const override { return d_->Info(); }
  key::SecretKey RootKey() const override { return d_->RootKey(); }
  db::Commit Commit() const override { return d_->Commit(); }
  base::Result<std::vector<std::string>> ListHSMs() const override { return d_->ListHSMs(); }
  base::Error Apply(const db::Change& c) override { return d_->Apply(c); }
  base::Result<pellmor::kms::Enclave> GetEnclave(std::string_view n) const override {
    return d_->GetEnclave(n);
  }
  base::Result<pellmor::kms::SecretKeyRing> GetSecretKeyRing(std::string_view e,
                                                             std::string_view n) const override {
    return d_->GetSecretKeyRing(e, n);
  }
  base::Result<pellmor::kms::Identity> GetIdentity(std::string_view e,
                                                   const mtls::Identity& i) const override {
    return d_->GetIdentity(e, i);
  }
  base::Result<db::IdentityAndPolicy> GetIdentityAndPolicy(
      std::string_view e, const mtls::Identity& i) const override {
    return d_->GetIdentityAndPolicy(e, i);
  }
  base::Result<pellmor::kms::Policy> GetPolicy(std::string_view e,
                                               std::string_view n) const override {
    return d_->GetPolicy(e, n);
  }
  db::Seq<pellmor::kms::Enclave> ListEnclaves(std::string_view s) const override {
    return d_->ListEnclaves(s);
  }
  db::Seq<pellmor::kms::SecretKeyRing> ListSecretKeys(std::string_view e,
                                                      std::string_view s) const override {
    return d_->ListSecretKeys(e, s);
  }
  db::Seq<pellmor::kms::Identity> ListIdentities(std::string_view e,
                                                 std::string_view s) const override {
    return d_->ListIdentities(e, s);
  }
  db::Seq<pellmor::kms::Policy> ListPolicies(std::string_view e,
                                             std::string_view s) const override {
    return d_->ListPolicies(e, s);
  }
  // Hands w 12288 bytes and then returns that count together with an error, as a copy that breaks
  // off after some output would. If w itself refuses the bytes, its own error comes back with a
  // count of 0.
  lodestack::WriteToResult WriteTo(base::Writer& w) const override {
    std::string half(4096 * 3, 'p');
    if (base::Error err = w.Write(base::AsBytes(half))) return {0, err};
    return {static_cast<int64_t>(half.size()), base::Error::New("lodestack: read failed")};
  }
  base::Result<db::SnapshotStream> Snapshot() const override { return d_->Snapshot(); }

 private:
  // Once the wrapper has taken the real database's place in the state, this reference is what
  // keeps the real one alive.
  std::shared_ptr<db::Database> d_;
};

TEST(DBCopy, FailureIsReportedAndLeavesNothingBehind) {
  internal::testkit::TempDir dir;
  auto key = std::make_shared<hsm::Key>(hsm::GenerateKey().value());
  Server s;
  s.HSMs = {key};
  api::TLSConfig tls;
  tls.Certificates = {internal::testkit::SelfSigned({.CommonName = "kms.example"}).TLS()};
  s.TLS = tls;
  s.HeartbeatInterval = 50ms;
  s.ElectionTimeout = 150ms;
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The bound acceptor is kept and later moved into
  // Start, so the port written into Addr and Init cannot go to another process in between.
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  s.Addr = ParseAddr("127.0.0.1:" + std::to_string(port)).value();
  s.Path = dir / "node";
  ASSERT_FALSE(Init(s.Path, "127.0.0.1", std::to_string(port)));
  std::promise<void> started;
  // Registered before the serving thread exists, so the signal cannot fire unheard.
  s.Register(SignalStarted, [&] { started.set_value(); });
  std::thread serving([&] { s.Start(base::Context::Background(), std::move(acceptor)); });
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  {
    auto& state = s.clusterState();
    // The running server uses the same state, so the swap happens under its lock, and the inner
    // scope drops the lock before a request is sent. state.DB() is read before SetDB runs, so the
    // wrapper holds the real database and not itself.
    std::lock_guard lock(state);
    state.SetDB(std::make_shared<failingCopy>(state.DB()));
  }

  // Derived from the HSM key the server was given, which makes this client the administrator. Any
  // lesser identity would get 403 in the GET branch and never reach the failing copy.
  auto admin = key->PrivateKey(base::Context::Background(), {}).value();
  auto cert = internal::cluster::generateCertificate(admin).value();
  api::testing::ClientOptions o;
  o.key = cert.PrivateKey;
  o.cert = cert.Leaf;
  // One round asks for a plain copy and one for a compressed copy; the failure must look the same
  // in both.
  for (const char* accept : {"application/octet-stream", "gzip"}) {
    SCOPED_TRACE(accept);
    api::testing::Client c(o);
    ASSERT_FALSE(c.Connect(port));
    http::request<http::string_body> req(http::verb::get, "/v1/db", 11);
    req.set(http::field::accept, accept);
    ASSERT_TRUE(c.Send(std::move(req)));
    // Nothing was sent before the copy failed: a plain failure, never a
    // short copy answered as a whole one.
    auto resp = c.Receive();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->result_int(), 500);
    EXPECT_NE(resp->body().find("failed to generate database snapshot"), std::string::npos);
    // The error text is sent uncompressed even in the gzip round, so a leftover encoding header
    // would make a client fail to read it.
    EXPECT_EQ(resp->count(http::field::content_encoding), 0u);
  }
  // Names are matched by prefix, whatever follows it, after both failed rounds.
  for (const auto& e : std::filesystem::directory_iterator(s.Path))
    EXPECT_FALSE(e.path().filename().string().starts_with("kms.db.backup")) << e.path();

  // Close comes before the join: Start runs on the other thread, and joining first would wait for
  // a server that nobody has told to stop.
  s.Close();
  serving.join();
}

}  // namespace
}  // namespace ostrel::kms
