#include "hsm/ostrel.h"

#include <gtest/gtest.h>

#include <string>

#include "hsm/derivation.h"
#include "hsm/error_log_test.h"
#include "hsm/new_private_key.h"
#include "internal/protobuf/hsm.pb.h"
#include "internal/testkit/certs.h"
#include "internal/testkit/cluster_stand_in.h"

namespace ostrel::hsm {
namespace {

using internal::testkit::ClusterStandIn;

const base::Context kCtx;
// The associated data expected with each data key: cipher 1 as four bytes, low byte first.
const base::Bytes kAD = {1, 0, 0, 0};

std::string str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

std::shared_ptr<const mtls::PrivateKey> apiKey() {
  // Built once from a fixed seed, so the key that kind configures and the identity that tests
  // expect as Caller are the same.
  static const auto key = [] {
    std::array<uint8_t, 32> seed{};
    seed[0] = 42;
    return std::make_shared<const mtls::PrivateKey>(newPrivateKey(seed).value());
  }();
  return key;
}

class OstrelTest : public ::testing::Test {
 protected:
  Ostrel kind(const ClusterStandIn& c) {
    Ostrel o;
    o.Endpoints = {c.Addr()};
    o.Enclave = "root";
    o.Key = "seal-key";
    o.APIKey = apiKey();
    auto tls = std::make_shared<sdk::kms::TLSConfig>();
    tls->RootCAs = c.Roots();
    tls->MinVersion = TLS1_3_VERSION;
    o.TLS = tls;
    return o;
  }

  static pellmor::kms::TavHSMCiphertext envelopeOf(std::span<const uint8_t> sealed) {
    pellmor::kms::TavHSMCiphertext env;
    // EXPECT is used because ASSERT works only in functions that return void; on a parse failure
    // the test goes on with what was read.
    EXPECT_TRUE(env.ParseFromString(str(sealed)));
    return env;
  }

  // The operations' errors are returned, never logged.
  testing::ErrorLog log_;
  void TearDown() override { EXPECT_TRUE(log_.Messages().empty()); }

  ClusterStandIn cluster_{"root", "seal-key"};
};

TEST_F(OstrelTest, SealUnsealRoundTrip) {
  Ostrel o = kind(cluster_);
  EXPECT_EQ(o.Name(), "hsm:varrok:ostrel");
  const std::string plaintext = "the encoded root key";
  auto sealed = o.Seal(kCtx, base::AsBytes(plaintext));
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();

  auto reqs = cluster_.Requests();
  // One request is enough, since only the data key comes from the cluster and the plaintext is
  // encrypted locally.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Command, sdk::kms::cmds::kKeyGenerate);
  EXPECT_EQ(reqs[0].Enclave, "root");
  EXPECT_EQ(reqs[0].Caller, apiKey()->Identity());
  EXPECT_EQ(reqs[0].Generate.name(), "seal-key");
  EXPECT_EQ(reqs[0].Generate.length(), 32u);
  // Zero is the protobuf default: Seal names no version and learns from the answer which one was
  // used.
  EXPECT_EQ(reqs[0].Generate.version(), 0u);
  EXPECT_EQ(reqs[0].Generate.associateddata(), str(kAD));

  const auto env = envelopeOf(*sealed);
  EXPECT_EQ(env.cipher(), 1u);
  EXPECT_EQ(env.version(), 1u);
  // Each encryption adds 44 bytes: the 32-byte data key becomes 76, and the 20-character plaintext
  // below becomes 64.
  EXPECT_EQ(env.datakey().size(), 32u + 44u);
  EXPECT_EQ(env.ciphertext().size(), plaintext.size() + 44u);

  // A newer version on the other cluster does not disturb unsealing: the
  // envelope names its own.
  EXPECT_EQ(cluster_.AddVersion(), 2u);
  auto opened = o.Unseal(kCtx, *sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(str(*opened), plaintext);
  reqs = cluster_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Command, sdk::kms::cmds::kKeyDecrypt);
  EXPECT_EQ(reqs[1].Caller, apiKey()->Identity());
  EXPECT_EQ(reqs[1].Decrypt.name(), "seal-key");
  EXPECT_EQ(reqs[1].Decrypt.version(), 1u);
  EXPECT_EQ(reqs[1].Decrypt.ciphertext(), env.datakey());
  EXPECT_EQ(reqs[1].Decrypt.associateddata(), str(kAD));
}

TEST_F(OstrelTest, PrivateKeyFollowsContextAndLatestVersion) {
  Ostrel o = kind(cluster_);
  const std::string node(kInternodeLabel);
  // Each context is derived twice: equal contexts must give equal keys, and the two contexts must
  // give different ones.
  auto empty1 = o.PrivateKey(kCtx, {});
  auto empty2 = o.PrivateKey(kCtx, {});
  auto node1 = o.PrivateKey(kCtx, base::AsBytes(node));
  auto node2 = o.PrivateKey(kCtx, base::AsBytes(node));
  ASSERT_TRUE(empty1 && empty2 && node1 && node2) << (empty1 ? "" : empty1.error().Message());
  EXPECT_EQ(empty1->Identity(), empty2->Identity());
  EXPECT_EQ(node1->Identity(), node2->Identity());
  EXPECT_NE(empty1->Identity(), node1->Identity());

  auto reqs = cluster_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].Command, sdk::kms::cmds::kKeyMAC);
  EXPECT_EQ(reqs[0].Caller, apiKey()->Identity());
  EXPECT_EQ(reqs[0].MAC.name(), "seal-key");
  EXPECT_EQ(reqs[0].MAC.version(), 0u);
  // An empty context leaves the bare prefix as the message. Entries 0 and 1 are the two empty
  // calls, so entry 2 is the first with the node label appended.
  EXPECT_EQ(reqs[0].MAC.message(), "ostrel:hsm:apikey");
  EXPECT_EQ(reqs[2].MAC.message(), "ostrel:hsm:apikey" + node);

  // A new latest version there changes every derived key.
  cluster_.AddVersion();
  auto after = o.PrivateKey(kCtx, {});
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->Identity(), empty1->Identity());
}

TEST_F(OstrelTest, EnvelopeChecks) {
  Ostrel o = kind(cluster_);
  // This envelope decodes but names cipher 2. Unseal refuses it before sending anything, so the
  // data key need not be a real one.
  pellmor::kms::TavHSMCiphertext cipher2;
  cipher2.set_cipher(2);
  cipher2.set_version(1);
  cipher2.set_datakey("wrapped");
  const std::string sealed2 = cipher2.SerializeAsString();
  auto r = o.Unseal(kCtx, base::AsBytes(sealed2));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "hsm: invalid ciphertext: cipher not supported");

  // The cipher check follows the making of the client; decoding precedes it.
  Ostrel noClient = kind(cluster_);
  noClient.APIKey = nullptr;
  noClient.TLS = nullptr;
  const std::string noConfig =
      "kms: invalid config: no API key, TLS client certificate or custom Transport provided";
  r = noClient.Unseal(kCtx, base::AsBytes(sealed2));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "hsm: failed to unseal: " + noConfig);
  // 0x0a opens field 1 as length-delimited, and the length bytes 0xff 0xff both announce a further
  // byte that is not there, so decoding fails. The error must not mention the config, which shows
  // that no client was tried first.
  r = noClient.Unseal(kCtx, base::AsBytes(std::string_view("\x0a\xff\xff")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("hsm: failed to unseal: "));
  EXPECT_EQ(r.error().Message().find("invalid config"), std::string::npos) << r.error().Message();
  // Nothing has reached the cluster so far: the first call stops at the cipher, the second for
  // want of a client and the third at decoding.
  EXPECT_TRUE(cluster_.Requests().empty());

  auto s = noClient.Seal(kCtx, base::AsBytes(std::string_view("x")));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "hsm: failed to seal: " + noConfig);
  auto k = noClient.PrivateKey(kCtx, {});
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().Message(), "hsm: failed to generate private key: " + noConfig);
}

// The other cluster's refusals pass on inside the operations' texts, with the
// answering host, cleaned of control characters.
TEST_F(OstrelTest, RemoteErrors) {
  Ostrel o = kind(cluster_);
  auto sealed = o.Seal(kCtx, base::AsBytes(std::string_view("root")));
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  // Version 2 is added before version 1 goes, so the key itself still has a version and it is the
  // one named in the envelope that is missing.
  cluster_.AddVersion();
  cluster_.DeleteVersion(1);
  auto r = o.Unseal(kCtx, *sealed);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("hsm: failed to unseal: ")) << r.error().Message();
  EXPECT_NE(r.error().Message().find("key version does not exist"), std::string::npos);
  EXPECT_NE(r.error().Message().find(cluster_.Addr()), std::string::npos) << r.error().Message();

  // The line feed is planted to show the cleaning: the errors below must contain a space in its
  // place.
  cluster_.FailWith(404, "key does not exist:\nseal-key");
  // The three calls run while this table is initialised, so the refusal has to be set up before
  // it.
  const struct {
    std::string prefix;
    base::Error err;
  } cases[] = {
      {"hsm: failed to seal: ", o.Seal(kCtx, base::AsBytes(std::string_view("x"))).error()},
      {"hsm: failed to unseal: ", o.Unseal(kCtx, *sealed).error()},
      {"hsm: failed to generate private key: ", o.PrivateKey(kCtx, {}).error()},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.err.Message().starts_with(c.prefix)) << c.err.Message();
    EXPECT_NE(c.err.Message().find("key does not exist: seal-key"), std::string::npos)
        << c.err.Message();
    EXPECT_EQ(c.err.Message().find('\n'), std::string::npos);
  }
}

TEST_F(OstrelTest, EmptyAnswerFails) {
  Ostrel o = kind(cluster_);
  auto sealed = o.Seal(kCtx, base::AsBytes(std::string_view("root")));
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  cluster_.AnswerEmpty();
  // The call itself succeeds and only rejects the count, so the text holds no host and can be
  // compared whole.
  const std::string none = "kms: 0 responses for one request";
  auto s = o.Seal(kCtx, base::AsBytes(std::string_view("x")));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "hsm: failed to seal: " + none);
  auto u = o.Unseal(kCtx, *sealed);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().Message(), "hsm: failed to unseal: " + none);
  auto k = o.PrivateKey(kCtx, {});
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().Message(), "hsm: failed to generate private key: " + none);
}

TEST_F(OstrelTest, ShortMACFails) {
  // One byte short of the 32 that the seed needs.
  cluster_.CutMACs(31);
  auto k = kind(cluster_).PrivateKey(kCtx, {});
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().Message(), "hsm: failed to generate private key: invalid MAC length 31");
}

TEST_F(OstrelTest, WrongNameCertificateIsRefused) {
  internal::testkit::CertShape wrong;
  wrong.DNSNames = {"other.test"};
  ClusterStandIn other("root", "seal-key", {.Cert = internal::testkit::SelfSigned(wrong)});
  Ostrel o = kind(other);
  auto s = o.Seal(kCtx, base::AsBytes(std::string_view("x")));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("hsm: failed to seal: ")) << s.error().Message();
  EXPECT_TRUE(other.Requests().empty());
}

}  // namespace
}  // namespace ostrel::hsm
