/*
 * Writes certificate and key pairs into a temporary directory with WriteCertificate and examines
 * the results through ReadCertificate, the PEM decoder, OpenSSL calls and, if found, the openssl
 * command. The tests share one localhost template, which a successful call updates with the serial
 * number it used. A returned base::Error is true on failure, hence ASSERT_FALSE for success.
 */
#include "internal/crypto/x5O9/write_certificate.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "internal/crypto/x5O9/certificate.h"
#include "internal/crypto/x5O9/pem.h"
#include "internal/crypto/x5O9/test_util.h"

namespace ostrel::internal::crypto::x5O9 {
namespace {

using testing::TempDir;

Template serverTemplate() {
  Template t;
  t.CommonName = "localhost";
  t.DNSNames = {"localhost"};
  t.IPAddresses = {"127.0.0.1", "::1"};
  t.NotBefore = base::Time::Now();
  t.NotAfter = t.NotBefore.Add(std::chrono::hours(24 * 90));
  t.KeyUsage = KeyUsageDigitalSignature;
  t.ExtKeyUsage = {ExtKeyUsage::ServerAuth};
  t.BasicConstraintsValid = true;
  return t;
}

// Gives the serial as big-endian bytes without leading zeros, since BN_num_bytes is the shortest
// length: 0x00ab becomes the single byte ab. The BIGNUM is newly allocated and freed here, while
// the ASN1_INTEGER still belongs to x.
base::Bytes serialOf(X509* x) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  base::Bytes b(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, b.data());
  BN_free(bn);
  return b;
}

TEST(WriteCertificate, WritesAPairThatLoadsAgain) {
  TempDir dir;
  Template t = serverTemplate();
  ASSERT_FALSE(WriteCertificate(dir / "public.crt", dir / "private.key", t));
  EXPECT_EQ(testing::modeOf(dir / "public.crt"), 0640u);
  EXPECT_EQ(testing::modeOf(dir / "private.key"), 0600u);

  auto cert = ReadCertificate(dir / "public.crt", dir / "private.key", "");
  ASSERT_TRUE(cert) << cert.error().Message();
  ASSERT_EQ(cert->Certificate.size(), 1u);
  EXPECT_TRUE(EVP_PKEY_is_a(cert->PrivateKey.get(), "ML-DSA-44"));
  X509* leaf = cert->Leaf.get();
  // Self-signed: issuer is subject, and the leaf's own key verifies it.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(leaf), X509_get_issuer_name(leaf)), 0);
  EXPECT_EQ(X509_verify(leaf, X509_get0_pubkey(leaf)), 1);
  EXPECT_EQ(X509_get_signature_nid(leaf), OBJ_txt2nid("ML-DSA-44"));
  // With a DNS alternative name present, OpenSSL ignores the common name, so this match proves
  // that the DNSNames entry was written.
  EXPECT_EQ(X509_check_host(leaf, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf, "::1", 0), 1);
  EXPECT_EQ(X509_get_extension_flags(leaf) & EXFLAG_CA, 0u);
  EXPECT_TRUE(X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE);
  EXPECT_TRUE(X509_get_extended_key_usage(leaf) & XKU_SSL_SERVER);
  // The template carries the serial number that was used.
  EXPECT_FALSE(t.SerialNumber.empty());
  EXPECT_LE(t.SerialNumber.size(), 16u);
  EXPECT_EQ(serialOf(leaf), t.SerialNumber);
}

TEST(WriteCertificate, KeyFileIsTheSeedOnlyPKCS8Form) {
  TempDir dir;
  Template t = serverTemplate();
  ASSERT_FALSE(WriteCertificate(dir / "c.pem", dir / "k.pem", t));
  std::string text = testing::slurp(dir / "k.pem");
  std::string_view rest;
  auto block = decodePEM(text, rest, false);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->Type, "PRIVATE KEY");
  EXPECT_TRUE(trimSpace(rest).empty());
  ASSERT_EQ(block->Bytes.size(), 54u);
  // id-ml-dsa-44, then the [0] seed of 32 bytes.
  const uint8_t want_oid[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x11};
  // Bytes 0 to 6 are the outer sequence header (2), the version (3) and the algorithm sequence
  // header (2). The 11-byte identifier fills 7 to 17, the octet string header 18 and 19, the
  // seed's tag and length 20 and 21, and the seed 22 to 53, which makes 54.
  EXPECT_TRUE(std::equal(std::begin(want_oid), std::end(want_oid), block->Bytes.begin() + 7));
  EXPECT_EQ(block->Bytes[20], 0x80);
  EXPECT_EQ(block->Bytes[21], 0x20);

  // The openssl tool, told to write seed-only keys, writes the same file.
  const std::string openssl = testing::opensslCommand();
  // The skip ends the test here, after the byte checks above have already run.
  if (openssl.empty()) GTEST_SKIP() << "no openssl 3.5 command in the cache";
  std::string again;
  ASSERT_TRUE(testing::run(
      openssl + " pkey -in " + (dir / "k.pem") + " -provparam ml-dsa.output_formats=seed-only",
      &again));
  EXPECT_EQ(again, text);
  std::string dump;
  ASSERT_TRUE(testing::run(openssl + " x509 -in " + (dir / "c.pem") + " -noout -text", &dump));
  EXPECT_NE(dump.find("ML-DSA-44"), std::string::npos) << dump;
  EXPECT_NE(dump.find("DNS:localhost, IP Address:127.0.0.1"), std::string::npos) << dump;
}

TEST(WriteCertificate, SerialNumbersDiffer) {
  TempDir dir;
  Template t = serverTemplate();
  ASSERT_FALSE(WriteCertificate(dir / "c1", dir / "k1", t));
  base::Bytes first = t.SerialNumber;
  // t still carries the first serial, so this also shows that a filled SerialNumber is not reused.
  ASSERT_FALSE(WriteCertificate(dir / "c2", dir / "k2", t));
  EXPECT_NE(first, t.SerialNumber);
  auto c1 = ReadCertificate(dir / "c1", dir / "k1", "");
  auto c2 = ReadCertificate(dir / "c2", dir / "k2", "");
  ASSERT_TRUE(c1 && c2);
  EXPECT_NE(serialOf(c1->Leaf.get()), serialOf(c2->Leaf.get()));
}

TEST(WriteCertificate, ReplacesWiderFilesWithExactModes) {
  TempDir dir;
  testing::spit(dir / "c", "old");
  testing::spit(dir / "k", "old");
  ::chmod((dir / "c").c_str(), 0666);
  ::chmod((dir / "k").c_str(), 0644);
  mode_t old_mask = ::umask(0);  // the modes do not depend on the umask
  Template t = serverTemplate();
  // The error is kept rather than asserted at once: a failing ASSERT returns from the test, and
  // the process-wide umask would stay 0.
  base::Error err = WriteCertificate(dir / "c", dir / "k", t);
  ::umask(old_mask);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(testing::modeOf(dir / "c"), 0640u);
  EXPECT_EQ(testing::modeOf(dir / "k"), 0600u);
  EXPECT_TRUE(ReadCertificate(dir / "c", dir / "k", ""));
}

TEST(WriteCertificate, KeyFileFailureLeavesTheCertificate) {
  TempDir dir;
  Template t = serverTemplate();
  // The key's parent directory does not exist, so its write fails; the certificate written by the
  // same call stays in place.
  base::Error err = WriteCertificate(dir / "c", dir / "no/such/dir/k", t);
  ASSERT_TRUE(err);
  EXPECT_TRUE(std::filesystem::exists(dir / "c"));
}

TEST(WriteCertificate, RefusesABadIPAddress) {
  TempDir dir;
  Template t = serverTemplate();
  // In OpenSSL's comma-separated text form for alternative names this would read as an address
  // followed by an extra DNS name, so the string is refused whole, before the certificate file is
  // created.
  t.IPAddresses = {"127.0.0.1,DNS:evil"};
  base::Error err = WriteCertificate(dir / "c", dir / "k", t);
  EXPECT_EQ(err.Message(), "x5O9: invalid IP address '127.0.0.1,DNS:evil'");
  EXPECT_FALSE(std::filesystem::exists(dir / "c"));
}

}  // namespace
}  // namespace ostrel::internal::crypto::x5O9
