/*
 * Checks the test kit's certificates against OpenSSL's own verifier and the server's certificate
 * reader. The shared helper runs one verification and returns OpenSSL's error code, so a test can
 * ask for the exact reason of a refusal and not just for a failure. The tests go from leaves
 * signed directly by a root, through a chain of intermediates, to self-signed certificates of each
 * key kind and the API key's client certificate.
 */
#include "internal/testkit/certs.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/crypto/x5O9/certificate.h"
#include "internal/testkit/files.h"
#include "mtls/identity.h"

namespace ostrel::internal::testkit {
namespace {

// Verifies leaf with the given untrusted chain against roots, for host (or
// IP when ip); the OpenSSL verify error.
int verify(const Cert& leaf, const std::vector<CertPtr>& chain, X509_STORE* roots,
           const std::string& host = "", bool ip = false) {
  // The stack only borrows the certificates: pushing takes no reference, so chain must outlive the
  // verification and the stack is freed below without freeing its elements.
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (const auto& c : chain) sk_X509_push(untrusted, c.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, roots, leaf.X509.get(), untrusted);
  // The parameters belong to ctx and are not freed here. A host or address set on them is checked
  // within X509_verify_cert; an empty host leaves names unchecked.
  X509_VERIFY_PARAM* p = X509_STORE_CTX_get0_param(ctx);
  if (!host.empty()) {
    if (ip)
      X509_VERIFY_PARAM_set1_ip_asc(p, host.c_str());
    else
      X509_VERIFY_PARAM_set1_host(p, host.c_str(), 0);
  }
  int ok = X509_verify_cert(ctx);
  // Anything but 1 is a failure, negative results included. The error must be read before ctx is
  // freed.
  int err = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  return err;
}

TEST(CA, IssuesWhatVerifiesAndTheVariantsThatDoNot) {
  CA ca;
  CA other("other CA");
  // roots is a reference, so a case can be checked against a CA other than its issuer. Cases with
  // an empty host test the chain and the validity alone.
  struct {
    const char* name;
    Cert cert;
    const CA& roots;
    std::string host;
    bool ip;
    int want;
  } cases[] = {
      {"dns", ca.Server({"kms.test"}, {}), ca, "kms.test", false, X509_V_OK},
      {"ip", ca.Server({}, {"127.0.0.2"}), ca, "127.0.0.2", true, X509_V_OK},
      {"ipv6 loopback", ca.LoopbackServer(), ca, "::1", true, X509_V_OK},
      {"wrong name", ca.Server({"kms.test"}, {}), ca, "other.test", false,
       X509_V_ERR_HOSTNAME_MISMATCH},
      {"wrong address", ca.LoopbackServer(), ca, "127.0.0.2", true,
       X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"expired", ca.Server({"kms.test"}, {}, Validity::Expired()), ca, "kms.test", false,
       X509_V_ERR_CERT_HAS_EXPIRED},
      {"not yet valid", ca.LoopbackServer(Validity::NotYetValid()), ca, "", false,
       X509_V_ERR_CERT_NOT_YET_VALID},
      {"other CA", ca.LoopbackServer(), other, "", false,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"client", ca.Client("alice", KeyKind::MLDSA44), ca, "", false, X509_V_OK},
  };
  // The CA signs these leaves directly, so no intermediates are passed.
  for (const auto& c : cases)
    EXPECT_EQ(verify(c.cert, {}, c.roots.Roots().get(), c.host, c.ip), c.want) << c.name;
}

TEST(CA, ChainsInAnyOrder) {
  CA root;
  CA mid = root.Intermediate("mid", KeyKind::RSA);
  CA low = mid.Intermediate("low", KeyKind::Ed25519);
  Cert leaf = low.Server({"deep.test"}, {});
  ASSERT_EQ(leaf.Chain().size(), 4u);  // leaf, low, mid, root
  auto c = leaf.Chain();
  // Untrusted certificates are looked up by issuer, so their order does not matter.
  EXPECT_EQ(verify(leaf, {c[1], c[2]}, root.Roots().get(), "deep.test"), X509_V_OK);
  EXPECT_EQ(verify(leaf, {c[2], c[1]}, root.Roots().get(), "deep.test"), X509_V_OK);
  // Without low, the leaf's direct issuer, mid cannot link the leaf to the root.
  EXPECT_EQ(verify(leaf, {c[2]}, root.Roots().get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  // The PEM text keeps the order asked for.
  std::string pem = PEM({c[2], c[0]});
  EXPECT_EQ(pem, PEM({c[2]}) + PEM({c[0]}));
  // A server presents the chain below the root, the leaf first.
  auto tls = leaf.TLS();
  // Four certificates less the root leave leaf, low and mid.
  ASSERT_EQ(tls.Certificate.size(), 3u);
  EXPECT_EQ(tls.Certificate[0], leaf.DER());
}

TEST(SelfSigned, EveryKeyKindAndItsFiles) {
  TempDir dir;
  for (KeyKind k : {KeyKind::EC, KeyKind::RSA, KeyKind::Ed25519, KeyKind::MLDSA44}) {
    Cert c = SelfSigned(LoopbackServer(), k);
    // The certificate is its own trust root here, so no chain is needed.
    EXPECT_EQ(verify(c, {}, c.Roots().get(), "127.0.0.1", true), X509_V_OK);
    // Files that the server's own reader takes.
    std::string crt = dir.Write("public.crt", c.CertPEM());
    std::string key = dir.Write("private.key", c.KeyPEM());
    auto read = crypto::x5O9::ReadCertificate(crt, key, "");
    // Stops the test before a failed read is dereferenced.
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->Certificate.at(0), c.DER());
  }
}

TEST(APIKey, ClientCertificateNamedByItsIdentity) {
  APIKey k = NewAPIKey();
  EXPECT_TRUE(EVP_PKEY_is_a(k.Cert.Key.get(), "ML-DSA-44"));
  // OpenSSL cuts a longer name to 127 characters and a terminating zero, which would fail the
  // comparison below.
  char cn[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(k.Cert.X509.get()), NID_commonName, cn,
                            sizeof cn);
  EXPECT_EQ(cn, k.Key.Identity().String());
  EXPECT_EQ(k.Key.MarshalText().value().substr(0, 3), "k4:");
  // The identity is that of the certificate's public key.
  auto id = mtls::NewPrivateKey(k.Cert.Key.get());
  ASSERT_TRUE(id);
  // This identity is derived from the certificate alone, so equality ties the certificate to the
  // API key.
  EXPECT_EQ(id->Identity(), k.Key.Identity());
  EXPECT_EQ(X509_get_extended_key_usage(k.Cert.X509.get()) & XKU_SSL_CLIENT, XKU_SSL_CLIENT);
}

}  // namespace
}  // namespace ostrel::internal::testkit
