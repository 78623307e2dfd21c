#include "internal/crypto/x5O9/certificate.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "base/os_error.h"
#include "internal/crypto/x5O9/stat.h"
#include "internal/crypto/x5O9/test_util.h"

namespace ostrel::internal::crypto::x5O9 {
namespace {

using testing::TempDir;
using testing::testdata;

std::string commonName(X509* cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

struct LoadCase {
  const char* name;
  const char* cert;
  const char* key;
  const char* password;
  size_t chain;
  const char* leaf;
};

class ReadCertificateLoads : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ReadCertificateLoads, KeyBelongsToLeaf) {
  const LoadCase& c = GetParam();
  auto cert = ReadCertificate(testdata(c.cert), testdata(c.key), c.password);
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_EQ(cert->Certificate.size(), c.chain);
  ASSERT_TRUE(cert->Leaf);
  EXPECT_EQ(commonName(cert->Leaf.get()), c.leaf);
  EXPECT_EQ(X509_check_private_key(cert->Leaf.get(), cert->PrivateKey.get()), 1);
  // The chain keeps the file's order: the leaf's DER comes first.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert->Leaf.get(), &der);
  EXPECT_EQ(base::Bytes(der, der + n), cert->Certificate.front());
  OPENSSL_free(der);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadCertificateLoads,
    ::testing::Values(
        LoadCase{"sec1", "ec.crt", "ec.key", "", 1, "ec.test"},
        LoadCase{"chain_before_key", "ec_chain.crt", "ec_chain.key", "", 2, "ec.test"},
        LoadCase{"pkcs1", "rsa.crt", "rsa.key", "", 1, "rsa.test"},
        LoadCase{"legacy_des3", "ec.crt", "ec_enc.key", "ostrel-test", 1, "ec.test"},
        LoadCase{"legacy_aes128", "rsa.crt", "rsa_enc.key", "ostrel-test", 1, "rsa.test"},
        // A password for a key that needs none is not used.
        LoadCase{"unused_password", "ec.crt", "ec.key", "x", 1, "ec.test"}),
    [](const auto& info) { return std::string(info.param.name); });

constexpr char kPKCS8Block[] = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";

TEST(ReadCertificate, RefusesMalformedFiles) {
  TempDir dir;
  const std::string ec_crt = testing::slurp(testdata("ec.crt"));
  const std::string ec_key = testing::slurp(testdata("ec.key"));
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string password;
    std::string want;
  } cases[] = {
      {"empty_cert", "  \n", ec_key, "", "mtls: certificate: no PEM-encoded certificate found"},
      {"text_after_cert", ec_crt + "trailing words\n", ec_key, "",
       "mtls: certificate: no PEM-encoded certificate found"},
      {"text_before_cert", "hello\n" + ec_crt, ec_key, "",
       "mtls: certificate: no PEM-encoded certificate found"},
      {"key_in_cert_file", ec_crt + kPKCS8Block, ec_key, "",
       "mtls: certificate: certificate contains PEM block 'PRIVATE KEY'"},
      {"only_certs_in_key_file", ec_crt, ec_crt + ec_crt, "",
       "mtls: invalid private key: no PEM-encoded private key found"},
      {"empty_key_file", ec_crt, "", "",
       "mtls: invalid private key: no PEM-encoded private key found"},
      {"public_key_block", ec_crt, testing::slurp(testdata("ec_pub.pem")), "",
       "mtls: invalid private key: private key contains PEM block 'PUBLIC KEY'"},
      {"encrypted_without_password", ec_crt, testing::slurp(testdata("ec_enc.key")), "",
       "mtls: private key is encrypted: password required"},
      {"wrong_password", ec_crt, testing::slurp(testdata("ec_enc.key")), "wrong",
       "pem: decryption password incorrect"},
      {"wrong_password_aes", testing::slurp(testdata("rsa.crt")),
       testing::slurp(testdata("rsa_enc.key")), "not-it", "pem: decryption password incorrect"},
      {"key_of_another_cert", ec_crt, testing::slurp(testdata("other.key")), "",
       "tls: private key does not match public key"},
  };
  for (const Case& c : cases) {
    testing::spit(dir / "c.pem", c.cert);
    testing::spit(dir / "k.pem", c.key);
    auto got = ReadCertificate(dir / "c.pem", dir / "k.pem", c.password);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

TEST(ReadCertificate, ReadErrorsPassThroughCertificateFirst) {
  TempDir dir;
  auto got = ReadCertificate(dir / "missing.crt", dir / "missing.key", "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::IsNotExist(got.error()));
  EXPECT_EQ(got.error().Message(), "open " + (dir / "missing.crt") + ": No such file or directory");

  got = ReadCertificate(testdata("ec.crt"), dir / "missing.key", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "open " + (dir / "missing.key") + ": No such file or directory");
}

TEST(Stat, ReportsTheFirstFailingPath) {
  TempDir dir;
  testing::spit(dir / "c", "x");
  testing::spit(dir / "k", "x");
  ::mkdir((dir / "d").c_str(), 0700);

  EXPECT_FALSE(Stat(dir / "c", dir / "k"));

  base::Error err = Stat(dir / "none", dir / "d");
  EXPECT_TRUE(base::IsNotExist(err));
  EXPECT_EQ(err.Message(), "stat " + (dir / "none") + ": No such file or directory");

  err = Stat(dir / "c", dir / "none");
  EXPECT_TRUE(base::IsNotExist(err));

  err = Stat(dir / "d", dir / "d");
  EXPECT_EQ(err.Message(), "stat " + (dir / "d") + ": certificate file is a directory");
  ASSERT_NE(err.As<base::PathError>(), nullptr);
  EXPECT_EQ(err.As<base::PathError>()->Op, "stat");
  EXPECT_FALSE(base::IsNotExist(err));

  err = Stat(dir / "c", dir / "d");
  EXPECT_EQ(err.Message(), "stat " + (dir / "d") + ": private key file is a directory");
}

}  // namespace
}  // namespace ostrel::internal::crypto::x5O9
