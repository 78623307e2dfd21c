#include "hsm/client_cert.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "internal/testkit/certs.h"
#include "internal/testkit/files.h"

namespace ostrel::hsm {
namespace {

namespace testkit = internal::testkit;
using testkit::CertPtr;

base::Bytes der(const CertPtr& c) {
  unsigned char* p = nullptr;
  int n = i2d_X509(c.get(), &p);
  base::Bytes out(p, p + n);
  OPENSSL_free(p);
  return out;
}

// Which of the named certificates a loaded chain holds, in order.
std::string names(const std::vector<base::Bytes>& chain,
                  const std::vector<std::pair<std::string, CertPtr>>& known) {
  std::string out;
  for (const base::Bytes& d : chain) {
    std::string name = "?";
    for (const auto& [n, c] : known)
      if (der(c) == d) name = n;
    out += (out.empty() ? "" : ",") + name;
  }
  return out;
}

// root > inter > leaf, and an unrelated self-signed certificate.
class ClientCertTest : public ::testing::Test {
 protected:
  ClientCertTest()
      : inter_(root_.Intermediate("ostrel test intermediate")),
        leaf_(inter_.Client("ostrel client")),
        other_(testkit::SelfSigned(testkit::CertShape{.CommonName = "other"})) {}

  CertPtr root() const { return root_.Self().X509; }
  CertPtr inter() const { return inter_.Self().X509; }
  CertPtr leaf() const { return leaf_.X509; }
  std::vector<std::pair<std::string, CertPtr>> known() const {
    return {{"root", root()}, {"inter", inter()}, {"leaf", leaf()}, {"other", other_.X509}};
  }
  std::string key() const { return dir_.Write("client.key", leaf_.KeyPEM()); }
  std::string certs(const std::string& text) const { return dir_.Write("client.crt", text); }

  testkit::TempDir dir_;
  testkit::CA root_;
  testkit::CA inter_;
  testkit::Cert leaf_;
  testkit::Cert other_;
};

TEST_F(ClientCertTest, LoadsAndRepairsChainOrder) {
  const std::string pem = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  const struct {
    std::string name;
    std::string file;
    std::string want;  // names of the loaded chain, or the error
  } cases[] = {
      {"ordered chain unchanged", testkit::PEM({leaf(), inter(), root()}), "leaf,inter,root"},
      {"intermediate before leaf", testkit::PEM({inter(), leaf()}), "leaf,inter"},
      {"leaf root intermediate rebuilt", testkit::PEM({leaf(), root(), inter()}),
       "leaf,inter,root"},
      // The rebuild would drop "other": the pair is kept as loaded.
      {"unrelated second kept", testkit::PEM({leaf(), other_.X509}), "leaf,other"},
      // The pair does not load: the rebuild counts even though it drops one.
      {"leaf not first, issuer missing", testkit::PEM({root(), leaf()}), "leaf"},
      {"text between blocks", testkit::PEM({inter()}) + "a comment\n" + testkit::PEM({leaf()}),
       "leaf,inter"},
      {"single certificate of another key", testkit::PEM({inter()}),
       "hsm: failed to load TLS client certificate for Hashicorp Vault: tls: private key does "
       "not match public key"},
      {"key block among certificates", testkit::PEM({inter()}) + pem + testkit::PEM({leaf()}),
       "hsm: failed to load TLS client certificate for Hashicorp Vault: mtls: certificate: "
       "certificate contains PEM block 'PRIVATE KEY'"},
      {"trailing text", testkit::PEM({inter(), leaf()}) + "trailing",
       "hsm: failed to load TLS client certificate for Hashicorp Vault: mtls: certificate: no "
       "PEM-encoded certificate found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = loadClientCert(certs(c.file), key(), "Hashicorp Vault");
    if (!got) {
      EXPECT_EQ(got.error().Message(), c.want);
      continue;
    }
    EXPECT_EQ(names(got->Chain, known()), c.want);
    ASSERT_TRUE(got->Leaf && got->PrivateKey);
    EXPECT_EQ(X509_cmp(got->Leaf.get(), leaf().get()), 0);
    EXPECT_EQ(X509_check_private_key(got->Leaf.get(), got->PrivateKey.get()), 1);
  }
}

TEST_F(ClientCertTest, MissingPaths) {
  const std::string file = certs(testkit::PEM({leaf()}));
  const struct {
    std::string cert, key, product, want;
  } cases[] = {
      {"", "", "OpenBao", "hsm: missing TLS certificate for OpenBao"},
      {"", key(), "OpenBao", "hsm: missing TLS certificate for OpenBao"},
      {file, "", "Hashicorp Vault", "hsm: missing TLS private key for Hashicorp Vault"},
      {file, "", "OpenBao", "hsm: missing TLS private key for OpenBao"},
  };
  for (const auto& c : cases) {
    auto got = loadClientCert(c.cert, c.key, c.product);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  auto got = loadClientCert(dir_ / "absent.crt", key(), "OpenBao");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with(
      "hsm: failed to load TLS client certificate for OpenBao: open "))
      << got.error().Message();
}

// The key file may carry certificates before its key; anything else first
// is not a key file.
TEST_F(ClientCertTest, RebuildKeyFile) {
  const std::string crt = certs(testkit::PEM({inter(), leaf()}));
  const struct {
    std::string name, keyText;
    bool ok;
  } cases[] = {
      {"key alone", leaf_.KeyPEM(), true},
      {"certificates first", testkit::PEM({leaf(), inter()}) + leaf_.KeyPEM(), true},
      {"other block first",
       "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n" + leaf_.KeyPEM(), false},
      {"no key", testkit::PEM({leaf()}), false},
      {"another key", other_.KeyPEM(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = reorderClientCert(crt, dir_.Write("k.pem", c.keyText));
    ASSERT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(names(got->Chain, known()), "leaf,inter");
    }
  }
  EXPECT_FALSE(reorderClientCert(dir_ / "absent.crt", key()));
  EXPECT_FALSE(reorderClientCert(certs(testkit::PEM({leaf()})), key()));
}

TEST_F(ClientCertTest, IssuedByAndIsChain) {
  EXPECT_TRUE(issuedBy(leaf().get(), inter().get()));
  EXPECT_TRUE(issuedBy(inter().get(), root().get()));
  EXPECT_TRUE(issuedBy(root().get(), root().get()));
  EXPECT_FALSE(issuedBy(leaf().get(), root().get()));
  EXPECT_FALSE(issuedBy(inter().get(), leaf().get()));

  // Same name, another key: the signature decides.
  testkit::CA impostor("ostrel test CA");
  EXPECT_FALSE(issuedBy(inter().get(), impostor.Self().X509.get()));

  // A SHA-1 signature still counts.
  CertPtr sha1(X509_dup(leaf().get()), X509_free);
  ASSERT_GT(X509_sign(sha1.get(), inter_.Self().Key.get(), EVP_sha1()), 0);
  EXPECT_EQ(X509_get_signature_nid(sha1.get()), NID_ecdsa_with_SHA1);
  EXPECT_TRUE(issuedBy(sha1.get(), inter().get()));

  auto chain = [](std::vector<base::Bytes> ders) { return https::Certificate{.Chain = ders}; };
  EXPECT_TRUE(isChain(chain({})));
  EXPECT_TRUE(isChain(chain({der(leaf())})));
  EXPECT_TRUE(isChain(chain({der(leaf()), der(inter()), der(root())})));
  EXPECT_FALSE(isChain(chain({der(leaf()), der(root()), der(inter())})));
  EXPECT_FALSE(isChain(chain({der(inter()), der(leaf())})));
  // A certificate that does not parse: counted as in order.
  EXPECT_TRUE(isChain(chain({der(inter()), der(leaf()), base::Bytes{0x30, 0x00}})));
}

}  // namespace
}  // namespace ostrel::hsm
