// The key commands on three test nodes as child processes: a key made
// through a follower serves on every node, and what one node seals every
// other node opens; the client library is the client.
#include <gtest/gtest.h>

#include "internal/crypto/random.h"
#include "kms/key_test_util.h"
#include "kms/node_procs_test.h"
#include "sdk/kms/enclave_requests.h"

namespace ostrel::kms::testing {
namespace {

class KeyCluster : public NodeProcs {
 protected:
  void SetUp() override {
    NodeProcs::SetUp();
    for (int i = 0; i < 3; ++i) addNode();
    leader_ = startAsCluster({0, 1, 2});
    ASSERT_GE(leader_, 0);
    admin_key_ = adminHSM(0).PrivateKey(base::Context::Background(), {}).value();
    for (int i = 0; i < 3; ++i) clients_[i] = client(i);
  }

  void TearDown() override {
    for (int i = 0; i < 3; ++i) {
      if (!nodes_[i].proc) continue;
      nodes_[i].proc->Stop(SIGTERM, 5s);
      EXPECT_EQ(leakedSecret(stderrOf(i)), "") << "node " << i << " logged a secret";
    }
  }

  // One KEY:ENCRYPT at node i; the client library has no call for it.
  pb::EncryptResponse encryptAt(int i, const std::string& name, const base::Bytes& p) {
    api::testing::Client c(rawOptions(i, false));
    EXPECT_FALSE(c.Connect(nodes_[i].port));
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

  int leader_ = -1;
  mtls::PrivateKey admin_key_;
  std::unique_ptr<sdk::kms::Client> clients_[3];
};

base::Bytes randomBytes(size_t n) {
  base::Bytes b(n);
  EXPECT_FALSE(internal::crypto::ReadRandom(b));
  return secret(b);
}

TEST_F(KeyCluster, EveryNodeOpensWhatAnotherSeals) {
  const int l = leader_, f1 = (l + 1) % 3, f2 = (l + 2) % 3;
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
}  // namespace ostrel::kms::testing
