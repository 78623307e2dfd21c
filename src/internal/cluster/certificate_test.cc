/*
 * Checks the node certificates field by field through OpenSSL rather than through the code that
 * wrote them. The first test reads one certificate's names, signature, validity and extensions,
 * the second compares two made from one key, and the third covers the lookup by identity and the
 * failure of a list with an empty key.
 */
#include "internal/cluster/certificate.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace ostrel::internal::cluster {
namespace {

// Encodes the signed part of the certificate afresh, so that fields set after parsing are
// included. A failed encoding gives empty bytes.
base::Bytes tbs(X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_re_X509_tbs(x, &der);
  base::Bytes out(der, der + std::max(n, 0));
  OPENSSL_free(der);
  return out;
}

// Returns an empty string when the name has no common name.
std::string commonName(const X509_NAME* name) {
  char buf[256];
  int n = X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

TEST(NodeCertificate, Contents) {
  auto key = mtls::GenerateKey();
  ASSERT_TRUE(key.has_value());
  auto cert = generateCertificate(*key);
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  X509* x = cert->Leaf.get();
  ASSERT_NE(x, nullptr);
  ASSERT_EQ(cert->Certificate.size(), 1u);

  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  const std::string id = key->Identity().String();
  // An identity text of 46 characters stays within the 64 that X.509 allows for a common name.
  ASSERT_EQ(id.size(), 46u);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 1);
  EXPECT_EQ(commonName(X509_get_subject_name(x)), id);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);  // self-signed with the key itself
  auto leafId = mtls::PeerIdentity(x);
  ASSERT_TRUE(leafId.has_value());
  EXPECT_EQ(*leafId, key->Identity());
  EXPECT_EQ(X509_check_private_key(x, cert->PrivateKey.get()), 1);

  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr), BN_free);
  EXPECT_LE(BN_num_bits(serial.get()), 128);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  // 43800 hours divided by 24 gives exactly 1825 days, with no seconds left over.
  EXPECT_EQ(days, 1825);
  EXPECT_EQ(secs, 0);

  // Key usage (critical, digital signature only), extended key usage (client,
  // then server), basic constraints (not a CA), and nothing else.
  EXPECT_EQ(X509_get_ext_count(x), 3);
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  int crit = -1;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, &crit, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_client_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_server_auth);
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(x, NID_basic_constraints, &crit, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_FALSE(bc->ca);
  BASIC_CONSTRAINTS_free(bc);
  // A result of -1 means that the extension is absent.
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_subject_alt_name, -1), -1);
}

TEST(NodeCertificate, TwoOfOneKeyDifferInSerialAndValidityOnly) {
  auto key = mtls::GenerateKey();
  ASSERT_TRUE(key.has_value());
  auto one = generateCertificate(*key);
  auto two = generateCertificate(*key);
  ASSERT_TRUE(one.has_value() && two.has_value());
  X509* a = one->Leaf.get();
  X509* b = two->Leaf.get();
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a), X509_get0_serialNumber(b)), 0);
  // A copy of the second certificate takes the serial number and both dates of the first. If the
  // signed parts are then byte for byte equal, nothing else in them differed. The signature lies
  // outside this part and is not compared.
  std::unique_ptr<X509, decltype(&X509_free)> same(X509_dup(b), X509_free);
  ASSERT_TRUE(X509_set_serialNumber(same.get(), X509_get_serialNumber(a)));
  ASSERT_TRUE(X509_set1_notBefore(same.get(), X509_get0_notBefore(a)));
  ASSERT_TRUE(X509_set1_notAfter(same.get(), X509_get0_notAfter(a)));
  EXPECT_EQ(tbs(same.get()), tbs(a));
}

TEST(NodeCertificate, CertificatesByIdentity) {
  auto k1 = mtls::GenerateKey();
  auto k2 = mtls::GenerateKey();
  ASSERT_TRUE(k1.has_value() && k2.has_value());
  std::vector<mtls::PrivateKey> keys = {*k1, *k2};
  auto certs = Certificates(keys);
  ASSERT_TRUE(certs.has_value());
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ(*mtls::PeerIdentity(certs->at(k2->Identity().String()).Leaf.get()), k2->Identity());
  // A default key holds no private key, so the whole call must fail despite the two good keys
  // before it.
  keys.push_back(mtls::PrivateKey());
  EXPECT_FALSE(Certificates(keys).has_value());
}

}  // namespace
}  // namespace ostrel::internal::cluster
