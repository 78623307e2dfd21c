// The key commands on three test nodes as child processes: a key made
// through a follower serves on every node, and what one node seals every
// other node opens; the client library is the client.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "hsm/derivation.h"
#include "hsm/key.h"
#include "internal/api/tls_test.h"
#include "internal/cluster/certificate.h"
#include "internal/cluster/cluster.h"
#include "internal/crypto/random.h"
#include "internal/db/db.h"
#include "internal/testkit/certs.h"
#include "internal/testkit/files.h"
#include "internal/testkit/net.h"
#include "internal/testkit/process.h"
#include "kms/key_test_util.h"
#include "sdk/kms/client.h"
#include "sdk/kms/enclave_requests.h"
#include "sdk/kms/error.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::kms {
namespace {

namespace api = internal::api;
namespace cluster = internal::cluster;
namespace testkit = internal::testkit;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using namespace testing;

class KeyCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = hsm::GenerateKey().value();
    hsm_key_ = key.String();
    admin_key_ = key.PrivateKey(base::Context::Background(), {}).value();
    auto node_key =
        key.PrivateKey(base::Context::Background(), base::AsBytes(hsm::kInternodeLabel)).value();
    node_name_ = node_key.Identity().String();
    node_cert_ = cluster::generateCertificate(node_key).value();

    testkit::Cert user = testkit::SelfSigned({.CommonName = "kms.example"});
    cert_ = dir_.Write("public.crt", user.CertPEM());
    key_file_ = dir_.Write("private.key", user.KeyPEM());

    // One database, copied to every node, and one membership.
    internal::db::Options opts;
    opts.HSMs = {std::make_shared<hsm::Key>(key)};
    {
      auto db = internal::db::DB::Open(base::Context::Background(), dir_ / "kms.db", &opts);
      ASSERT_TRUE(db) << db.error().Message();
      ASSERT_FALSE((*db)->Close());
    }
    cluster::Cluster::Map members;
    for (int i = 0; i < 3; ++i) {
      ports_[i] = testkit::FreePort();
      members[i] = cluster::Addr("127.0.0.1", std::to_string(ports_[i]));
    }
    for (int i = 0; i < 3; ++i) {
      dirs_[i] = dir_ / ("node" + std::to_string(i));
      std::filesystem::create_directories(dirs_[i]);
      std::filesystem::copy_file(dir_ / "kms.db", dirs_[i] + "/kms.db");
      ASSERT_FALSE(cluster::WriteCluster(dirs_[i] + "/cluster.json", cluster::Cluster(members)));
    }
    for (int i = 0; i < 3; ++i) {
      nodes_[i] = std::make_unique<testkit::Ostrel>();
      nodes_[i]->Start(
          {"--addr", "127.0.0.1:" + std::to_string(ports_[i]), "--dir", dirs_[i], "--cert", cert_,
           "--key", key_file_, "--heartbeat", "100ms", "--election", "500ms", "--shutdown", "1s"},
          {{"VARROK_KMS_HSM_KEY", hsm_key_}}, OSTREL_TESTNODE);
      ASSERT_TRUE(nodes_[i]->WaitForStderr("ostrel_testnode: started")) << nodes_[i]->Stderr();
    }
    auto tls = std::make_shared<sdk::kms::TLSConfig>();
    tls->InsecureSkipVerify = true;  // the nodes' certificate is self-signed
    for (int i = 0; i < 3; ++i) {
      auto c = sdk::kms::NewClient({.Endpoints = {"127.0.0.1:" + std::to_string(ports_[i])},
                                    .APIKey = admin_key_,
                                    .TLS = tls});
      ASSERT_TRUE(c) << c.error().Message();
      clients_[i] = std::move(*c);
    }
  }

  void TearDown() override {
    for (int i = 0; i < 3; ++i) {
      if (!nodes_[i]) continue;
      nodes_[i]->Stop(SIGTERM, 5s);
      EXPECT_EQ(leakedSecret(nodes_[i]->Stderr()), "") << "node " << i << " logged a secret";
    }
  }

  // The node's status as a peer reads it.
  std::optional<varrok::kms::ServerStatusResponse> status(int i) {
    api::testing::ClientOptions o;
    o.key = node_cert_.PrivateKey;
    o.cert = node_cert_.Leaf;
    o.server_name = node_name_;
    api::testing::Client c(o);
    if (c.Connect(ports_[i])) return std::nullopt;
    auto resp = c.Do(http::verb::get, "/v1/rpc/status");
    if (!resp || resp->result_int() != 200) return std::nullopt;
    varrok::kms::ServerStatusResponse st;
    if (!google::protobuf::util::JsonStringToMessage(resp->body(), &st).ok()) return std::nullopt;
    return st;
  }

  // The leader's ID once every node names the same one and it leads.
  std::optional<int64_t> agreedLeader() {
    std::optional<int64_t> leader;
    int leading = 0;
    for (int i = 0; i < 3; ++i) {
      auto st = status(i);
      if (!st || st->leaderid() < 0) return std::nullopt;
      if (leader && *leader != st->leaderid()) return std::nullopt;
      leader = st->leaderid();
      if (st->role() == "Leader") ++leading;
    }
    if (leading != 1) return std::nullopt;
    return leader;
  }

  // One KEY:ENCRYPT at node i; the client library has no call for it.
  pb::EncryptResponse encryptAt(int i, const std::string& name, const base::Bytes& p) {
    auto cert = cluster::generateCertificate(admin_key_).value();
    api::testing::ClientOptions o;
    o.key = cert.PrivateKey;
    o.cert = cert.Leaf;
    api::testing::Client c(o);
    EXPECT_FALSE(c.Connect(ports_[i]));
    http::request<http::string_body> req(http::verb::post, "/v1/kms/e1", 11);
    req.set(http::field::content_type, "application/octet-stream");
    const base::Bytes f = encrypt(name, 0, secret(p));
    req.body().assign(f.begin(), f.end());
    EXPECT_TRUE(c.Send(std::move(req)));
    auto resp = c.Receive();
    EXPECT_TRUE(resp);
    if (!resp) return {};
    EXPECT_EQ(resp->result_int(), 200) << resp->body();
    return answer<pb::EncryptResponse>(bytes(resp->body()), cmds::kKeyEncrypt);
  }

  testkit::TempDir dir_;
  std::string hsm_key_, node_name_, cert_, key_file_;
  mtls::PrivateKey admin_key_;
  internal::crypto::x5O9::TLSCertificate node_cert_;
  uint16_t ports_[3] = {};
  std::string dirs_[3];
  std::unique_ptr<testkit::Ostrel> nodes_[3];
  std::unique_ptr<sdk::kms::Client> clients_[3];
};

base::Bytes randomBytes(size_t n) {
  base::Bytes b(n);
  EXPECT_FALSE(internal::crypto::ReadRandom(b));
  return secret(b);
}

TEST_F(KeyCluster, EveryNodeOpensWhatAnotherSeals) {
  std::optional<int64_t> leader;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       !(leader = agreedLeader()) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(leader) << nodes_[0]->Stderr() << nodes_[1]->Stderr() << nodes_[2]->Stderr();
  const int l = static_cast<int>(*leader), f1 = (l + 1) % 3, f2 = (l + 2) % 3;
  const auto ctx = base::Context::Background();

  // Writes through followers: forwarded to the leader, on every node at once.
  base::Error err = clients_[f1]->CreateEnclave(ctx, {.Name = "e1"});
  ASSERT_FALSE(err) << err.Message();
  err = clients_[f1]->CreateKey(ctx, "e1", {.Name = "k"});
  ASSERT_FALSE(err) << err.Message();
  for (int i = 0; i < 3; ++i) {
    const sdk::kms::KeyStatusRequest q{.Name = "k"};
    auto st = clients_[i]->KeyStatus(ctx, "e1", std::span(&q, 1));
    ASSERT_TRUE(st) << i << ": " << st.error().Message();
    ASSERT_EQ(st->size(), 1u);
    EXPECT_EQ((*st)[0].Version, 1) << i;
    EXPECT_EQ((*st)[0].CreatedBy, admin_key_.Identity()) << i;
  }

  // Sealed on one node, opened on each other one.
  const base::Bytes p = randomBytes(48);
  for (int at = 0; at < 3; ++at) {
    auto c = encryptAt(at, "k", p);
    EXPECT_EQ(c.version(), 1u);
    for (int i = 0; i < 3; ++i) {
      if (i == at) continue;
      const sdk::kms::DecryptRequest q{
          .Name = "k", .Version = c.version(), .Ciphertext = bytes(c.ciphertext())};
      auto d = clients_[i]->Decrypt(ctx, "e1", std::span(&q, 1));
      ASSERT_TRUE(d) << at << " -> " << i << ": " << d.error().Message();
      ASSERT_EQ(d->size(), 1u);
      EXPECT_EQ((*d)[0].Plaintext, p) << at << " -> " << i;
    }
  }

  // The same MAC on every node.
  const sdk::kms::MACRequest m{.Name = "k", .Message = bytes("a message to authenticate")};
  std::vector<base::Bytes> macs;
  for (int i = 0; i < 3; ++i) {
    auto r = clients_[i]->MAC(ctx, "e1", std::span(&m, 1));
    ASSERT_TRUE(r) << i << ": " << r.error().Message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].Version, 1);
    EXPECT_EQ((*r)[0].MAC.size(), 32u);
    macs.push_back((*r)[0].MAC);
  }
  EXPECT_EQ(macs[0], macs[1]);
  EXPECT_EQ(macs[0], macs[2]);

  // A second version added through the other follower is the latest
  // everywhere; a data key made on one node opens on every other.
  err = clients_[f2]->CreateKey(ctx, "e1", {.Name = "k", .AddVersion = true});
  ASSERT_FALSE(err) << err.Message();
  const base::Bytes ad = bytes("object/7");
  for (int at = 0; at < 3; ++at) {
    const sdk::kms::GenerateKeyRequest g{.Name = "k", .AssociatedData = ad, .Length = 32};
    auto dk = clients_[at]->GenerateKey(ctx, "e1", std::span(&g, 1));
    ASSERT_TRUE(dk) << at << ": " << dk.error().Message();
    ASSERT_EQ(dk->size(), 1u);
    const sdk::kms::GenerateKeyResponse& k = (*dk)[0];
    secret(k.Plaintext);
    EXPECT_EQ(k.Version, 2);
    EXPECT_EQ(k.Plaintext.size(), 32u);
    for (int i = 0; i < 3; ++i) {
      if (i == at) continue;
      const sdk::kms::DecryptRequest q{
          .Name = "k", .Version = k.Version, .Ciphertext = k.Ciphertext, .AssociatedData = ad};
      auto d = clients_[i]->Decrypt(ctx, "e1", std::span(&q, 1));
      ASSERT_TRUE(d) << at << " -> " << i << ": " << d.error().Message();
      EXPECT_EQ((*d)[0].Plaintext, k.Plaintext) << at << " -> " << i;
    }
    // Without its associated data it is not authentic, on any node.
    const sdk::kms::DecryptRequest bare{
        .Name = "k", .Version = k.Version, .Ciphertext = k.Ciphertext};
    auto refused = clients_[(at + 1) % 3]->Decrypt(ctx, "e1", std::span(&bare, 1));
    ASSERT_FALSE(refused);
    const auto* e = sdk::kms::AsError(refused.error());
    ASSERT_NE(e, nullptr) << refused.error().Message();
    EXPECT_EQ(e->Status(), 400);
    EXPECT_EQ(e->Message(), "ciphertext is not authentic");
  }
  // MACs follow the new version, the same on every node.
  std::vector<base::Bytes> v2;
  for (int i = 0; i < 3; ++i) {
    auto r = clients_[i]->MAC(ctx, "e1", std::span(&m, 1));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ((*r)[0].Version, 2);
    v2.push_back((*r)[0].MAC);
  }
  EXPECT_NE(v2[0], macs[0]);
  EXPECT_EQ(v2[0], v2[1]);
  EXPECT_EQ(v2[0], v2[2]);
}

}  // namespace
}  // namespace ostrel::kms
