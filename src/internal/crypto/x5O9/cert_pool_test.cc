/*
 * Judges pools mostly by what their stores verify: a test fills a pool from test data or the
 * system's roots, then asks testing::verifies about a known certificate. The failure tests compare
 * the error's text or kind instead.
 */
#include "internal/crypto/x5O9/cert_pool.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <filesystem>

#include "base/os_error.h"
#include "internal/crypto/x5O9/test_util.h"

namespace ostrel::internal::crypto::x5O9 {
namespace {

using testing::TempDir;
using testing::testdata;

// Reads the first certificate of the file; null when the file cannot be opened or holds none that
// parses.
X509Ptr readPEM(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  X509Ptr x(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return x;
}

// A root certificate the system trusts, or nullptr on a machine without any.
X509Ptr someSystemRoot() {
  std::error_code ec;
  // With ec given, a missing directory yields an empty loop instead of an exception, and the
  // caller skips its test.
  for (const auto& e : std::filesystem::directory_iterator("/etc/ssl/certs", ec)) {
    if (e.path().extension() != ".pem") continue;
    if (X509Ptr x = readPEM(e.path().string())) return x;
  }
  return nullptr;
}

TEST(ReadCertPool, EmptyPathGivesSystemRoots) {
  X509Ptr root = someSystemRoot();
  if (!root) GTEST_SKIP() << "no system root certificates on this machine";
  auto pool = ReadCertPool("");
  ASSERT_TRUE(pool) << pool.error().Message();
  EXPECT_TRUE(testing::verifies(pool->Store(), root.get()));
  // The control: an empty pool must reject the same root, so the success above comes from the
  // loaded roots.
  EXPECT_FALSE(testing::verifies(CertPool().Store(), root.get()));
  // Test certificates are not among them.
  X509Ptr leaf = readPEM(testdata("ec.crt"));
  EXPECT_FALSE(testing::verifies(pool->Store(), leaf.get()));
}

TEST(ReadCertPool, DirectoryAddsFilesAndSkipsSubdirectories) {
  auto pool = ReadCertPool(testdata("cas"));
  ASSERT_TRUE(pool) << pool.error().Message();
  X509Ptr ec = readPEM(testdata("ec.crt"));    // issued by cas/a.pem
  X509Ptr rsa = readPEM(testdata("rsa.crt"));  // cas/b.pem itself
  // One check for each CA file, so a directory loop that stopped after its first entry would fail
  // here.
  EXPECT_TRUE(testing::verifies(pool->Store(), ec.get()));
  EXPECT_TRUE(testing::verifies(pool->Store(), rsa.get()));
}

TEST(ReadCertPool, SingleFile) {
  auto pool = ReadCertPool(testdata("ec_chain.crt"));
  ASSERT_TRUE(pool) << pool.error().Message();
  X509Ptr ec = readPEM(testdata("ec.crt"));
  EXPECT_TRUE(testing::verifies(pool->Store(), ec.get()));
}

TEST(ReadCertPool, FileWithoutCertificatesFailsNamingIt) {
  TempDir dir;
  testing::spit(dir / "junk.pem", "no certificates here\n");
  // The same file is reached through the directory loop here and as a direct path below; both
  // errors must name the file, not the directory.
  auto pool = ReadCertPool(dir.path());
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().Message(),
            "mtls: failed to add CA certificate '" + (dir / "junk.pem") + "'");

  pool = ReadCertPool(dir / "junk.pem");
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().Message(),
            "mtls: failed to add CA certificate '" + (dir / "junk.pem") + "'");
}

TEST(ReadCertPool, OpenErrorsPassThrough) {
  TempDir dir;
  auto pool = ReadCertPool(dir / "none");
  ASSERT_FALSE(pool);
  // The error comes from the first open in ReadCertPool, before addFile could put its own message
  // in place of the cause.
  EXPECT_TRUE(base::IsNotExist(pool.error()));
}

TEST(CertPool, AppendSkipsTextAndOtherBlocks) {
  CertPool pool;
  // A key file alone adds nothing, so the result is false.
  EXPECT_FALSE(pool.AppendCertsFromPEM(testing::slurp(testdata("ec.key"))));
  // The only certificate comes last, so the text and the key block before it must be passed over
  // without ending the loop.
  std::string bundle = "# comment\n" + testing::slurp(testdata("ec.key")) + "junk\n" +
                       testing::slurp(testdata("ca.crt"));
  EXPECT_TRUE(pool.AppendCertsFromPEM(bundle));
  X509Ptr ec = readPEM(testdata("ec.crt"));
  EXPECT_TRUE(testing::verifies(pool.Store(), ec.get()));
}

}  // namespace
}  // namespace ostrel::internal::crypto::x5O9
