// The served certificates: which one a handshake gets, and what a reload
// keeps; and the banner's text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <thread>

#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/launcher.h"
#include "hsm/key.h"
#include "internal/api/tls_config.h"
#include "internal/log/fakes_test.h"
#include "internal/log/log.h"
#include "internal/testkit/certs.h"
#include "internal/testkit/files.h"

namespace ostrel::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace testkit = internal::testkit;
namespace x5O9 = internal::crypto::x5O9;
namespace api = internal::api;

// One in-memory handshake of a client offering only sigalgs against a
// server context that picks with selectCertificate; the leaf chosen (null
// when the callback did not run).
std::shared_ptr<X509> handshake(ServedRef& served, const char* sigalgs, bool* completed) {
  // The server callback below writes this by reference. It runs inside SSL_do_handshake, so chosen
  // and served are still alive whenever it is called.
  std::shared_ptr<X509> chosen;
  api::TLSConfig cfg;
  cfg.GetCertificate = [&](const api::ClientHello& hello) {
    auto c = selectCertificate(served, hello);
    // A result can hold a value that is itself a null pointer, so both levels are tested before
    // Leaf is read. The result goes back to the server unchanged, errors included.
    if (c && *c) chosen = (*c)->Leaf;
    return c;
  };
  auto server = api::NewServerTLS(cfg);
  EXPECT_TRUE(server);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client(SSL_CTX_new(TLS_client_method()),
                                                           SSL_CTX_free);
  // This list goes out in the client's hello as its signature algorithms, which makes it the input
  // that steers selectCertificate in these tests.
  EXPECT_EQ(SSL_CTX_set1_sigalgs_list(client.get(), sigalgs), 1);
  SSL* s = SSL_new(server->get());
  SSL* c = SSL_new(client.get());
  BIO *sb = nullptr, *cb = nullptr;
  // A BIO pair joins the two ends in memory: what one side writes, the other reads, with no
  // socket. Size 0 selects the default buffer size. Each BIO serves as both read and write side of
  // its SSL, which then owns it.
  BIO_new_bio_pair(&sb, 0, &cb, 0);
  SSL_set_bio(s, sb, sb);
  SSL_set_bio(c, cb, cb);
  SSL_set_accept_state(s);
  SSL_set_connect_state(c);
  bool sdone = false, cdone = false, failed = false;
  // The client moves first, then the sides take turns. WANT_READ only means that the peer has to
  // speak next; any other error stops the loop. The cap of 50 rounds turns a stalled handshake
  // into a failed result instead of a hang.
  for (int i = 0; i < 50 && !(sdone && cdone) && !failed; ++i) {
    if (!cdone) {
      int r = SSL_do_handshake(c);
      if (r == 1) cdone = true;
      else if (SSL_get_error(c, r) != SSL_ERROR_WANT_READ) failed = true;
    }
    if (!sdone) {
      int r = SSL_do_handshake(s);
      if (r == 1) sdone = true;
      else if (SSL_get_error(s, r) != SSL_ERROR_WANT_READ) failed = true;
    }
  }
  *completed = sdone && cdone;
  // SSL_free also releases the BIO attached to each side, so neither is freed by hand. The error
  // queue belongs to the thread, and entries left by a failed handshake could mislead a later
  // SSL_get_error, hence the clearing.
  SSL_free(c);
  SSL_free(s);
  ERR_clear_error();
  return chosen;
}

// The ML-DSA certificate is listed first and the ECDSA one second, so a pick of the second can
// only come from the client's algorithms, and a pick of the first shows list order or the
// fallback.
TEST(SelectCertificate, FirstTheClientSupportsElseTheFirst) {
  testkit::Cert mldsa = testkit::SelfSigned(testkit::LoopbackServer(), testkit::KeyKind::MLDSA44);
  testkit::Cert ecdsa = testkit::SelfSigned(testkit::LoopbackServer(), testkit::KeyKind::EC);
  ServedRef served(std::make_shared<const ServedList>(ServedList{mldsa.TLS(), ecdsa.TLS()}));

  bool ok = false;
  auto got = handshake(served, "ecdsa_secp256r1_sha256", &ok);
  EXPECT_TRUE(ok);
  ASSERT_TRUE(got);
  EXPECT_EQ(X509_cmp(got.get(), ecdsa.X509.get()), 0) << "the ECDSA-only client gets the ECDSA one";

  got = handshake(served, "mldsa44:ecdsa_secp256r1_sha256", &ok);
  EXPECT_TRUE(ok);
  ASSERT_TRUE(got);
  EXPECT_EQ(X509_cmp(got.get(), mldsa.X509.get()), 0) << "both supported: the first";

  // Neither key can sign with an RSA scheme, so this handshake cannot complete. For that reason ok
  // is not checked, only which certificate was picked.
  got = handshake(served, "rsa_pss_rsae_sha256", &ok);
  ASSERT_TRUE(got);
  EXPECT_EQ(X509_cmp(got.get(), mldsa.X509.get()), 0) << "neither supported: the first";

  // With an empty list there is nothing to fall back on, and the result is an error rather than a
  // null certificate. No handshake is needed, as the callback's function is called directly.
  ServedRef none(std::make_shared<const ServedList>());
  auto empty = selectCertificate(none, api::ClientHello{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "tls: no certificates configured");
}

// Two certificates exist twice: as files named by cfg_ and as the list in served_, both in the
// same order. Index i therefore means the same certificate in certs_, cfg_ and the initial list,
// until a reload drops an entry.
class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec_ = std::make_shared<internal::log::testing::RecordingHandler>(internal::log::LevelWarn);
    // The default logger is shared by the whole process, so TearDown has to remove this handler
    // again, or later tests would go on recording into it.
    internal::log::Default().Add(rec_);
    for (int i = 0; i < 2; ++i) {
      certs_.push_back(testkit::SelfSigned(testkit::LoopbackServer(), testkit::KeyKind::MLDSA44));
      config::Certificate c;
      c.Certificate = dir_.Write("c" + std::to_string(i) + ".crt", certs_[i].CertPEM());
      c.PrivateKey = dir_.Write("c" + std::to_string(i) + ".key", certs_[i].KeyPEM());
      cfg_.Certificates.push_back(c);
    }
    served_ = std::make_shared<ServedRef>(
        std::make_shared<const ServedList>(ServedList{certs_[0].TLS(), certs_[1].TLS()}));
  }
  void TearDown() override { internal::log::Default().Remove(rec_.get()); }

  std::vector<std::string> warnings() {
    std::vector<std::string> w;
    for (const auto& r : rec_->Records()) w.push_back(r.Message);
    return w;
  }

  testkit::TempDir dir_;
  std::vector<testkit::Cert> certs_;
  config::TLSConfig cfg_;
  std::shared_ptr<ServedRef> served_;
  std::shared_ptr<internal::log::testing::RecordingHandler> rec_;
};

TEST_F(ReloadTest, DeletedFileWarnsAndTheRestStaysServed) {
  std::filesystem::remove(cfg_.Certificates[0].Certificate);
  // The loop itself, with a short period, until the list changes.
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  // Holding the old list keeps its memory in use, so a new list cannot land at the same address
  // and the pointer comparison below reliably detects the swap.
  auto before = served_->load();
  std::thread loop(reloadCertificates, ctx, cfg_, served_, std::chrono::milliseconds(20));
  // At most 500 waits of 10 ms, about 5 seconds, and then the checks below report that nothing
  // changed.
  for (int i = 0; i < 500 && served_->load() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Cancel has to come before join, since the loop runs until its context ends. After the join no
  // other thread logs, so the records can be read. Several periods may have passed, which is why
  // only the first warning is examined and not their number.
  ctx.Cancel();
  loop.join();
  auto now = served_->load();
  ASSERT_EQ(now->size(), 1u);
  EXPECT_EQ(X509_cmp((*now)[0].Leaf.get(), certs_[1].X509.get()), 0);
  ASSERT_FALSE(warnings().empty());
  EXPECT_THAT(warnings()[0], HasSubstr("Failed to read server certificate: "));
  EXPECT_THAT(warnings()[0], HasSubstr("c0.crt"));
}

TEST_F(ReloadTest, AllGoneKeepsTheOldList) {
  // Only the keys go; the certificates stay on disk. A pair with one half missing counts as
  // unreadable, and each of the two gives one warning.
  for (const auto& c : cfg_.Certificates) std::filesystem::remove(c.PrivateKey);
  auto before = served_->load();
  reloadOnce(cfg_, *served_);
  // The comparison is of pointers: the list must be the very same object, not an equal copy.
  EXPECT_EQ(served_->load(), before);
  EXPECT_EQ(warnings().size(), 2u);

  // A renewed file is picked up.
  testkit::Cert fresh = testkit::SelfSigned(testkit::LoopbackServer(), testkit::KeyKind::MLDSA44);
  // Only the second pair is restored. The first still lacks its key, so the reload yields a list
  // of one, and the fresh certificate sits at index 0 although it is entry 1 in the configuration.
  testkit::WriteFile(cfg_.Certificates[1].Certificate, fresh.CertPEM());
  testkit::WriteFile(cfg_.Certificates[1].PrivateKey, fresh.KeyPEM());
  reloadOnce(cfg_, *served_);
  ASSERT_EQ(served_->load()->size(), 1u);
  EXPECT_EQ(X509_cmp((*served_->load())[0].Leaf.get(), fresh.X509.get()), 0);
}

TEST(Banner, LabelsStyledOnAConsoleOnly) {
  kms::State st;
  st.Addr = *kms::ParseAddr("127.0.0.1:7373");
  st.ID = 1;
  st.Admin = *mtls::ParseIdentity("h1:_PSWy8IN8E1uO7EtYsLqZ2GiFT6FMzqmpHYv7-DCBkc");
  st.APIKey = *mtls::GenerateKey();
  st.HSM = std::make_shared<hsm::Key>(*hsm::GenerateKey());
  // ID 1 and the server's own address both belong to the second entry, so the "<-" mark is
  // expected on the Node 1 line.
  st.Cluster = {{0, *kms::ParseAddr("10.0.0.1:7373")}, {1, st.Addr}};
  st.ClusterID = "c-id";
  internal::sys::BinaryInfo info;
  info.Version = "v1";
  info.CommitID = "abc";

  // The styles are global state, so they are set explicitly before each banner and switched off
  // again at the end for the tests that follow.
  SetStyles(false, false);
  const std::string plain = serverBanner(st, info);
  EXPECT_EQ(plain,
            "\n"
            "Version        v1 commit=abc\n"
            "HSM            hsm:varrok:soft\n"
            "Cluster        ID      c-id\n"
            "               Node 0: 10.0.0.1:7373\n"
            "               Node 1: 127.0.0.1:7373 <-\n"
            "\n"
            "Documentation  CLI: $ ostrel help\n"
            "\n"
            "Endpoint       https://127.0.0.1:7373\n"
            "Admin          h1:_PSWy8IN8E1uO7EtYsLqZ2GiFT6FMzqmpHYv7-DCBkc\n"
            "\n"
            "=> Server is up and running...\n"
            "\n");
  // The API key is part of the state handed to serverBanner, but its text must not reach the
  // terminal.
  EXPECT_THAT(plain, Not(HasSubstr(*st.APIKey->MarshalText())));

  SetStyles(true, false);
  const std::string styled = serverBanner(st, info);
  // The padding sits inside the escape codes: "Admin" is filled to 14 characters, then the reset
  // and one space follow. The value thus starts in column 16 with styles and without.
  EXPECT_THAT(styled, HasSubstr("\x1b[34mAdmin         \x1b[0m h1:"));
  EXPECT_THAT(styled, HasSubstr("\x1b[34mCluster       \x1b[0m \x1b[34mID     \x1b[0m c-id\n"));
  EXPECT_THAT(styled, HasSubstr("\x1b[2mcommit=abc\x1b[0m"));
  SetStyles(false, false);
}

}  // namespace
}  // namespace ostrel::cmd
