// NewClient against a loopback server whose certificate is a self-signed,
// non-CA pair like the one the launcher writes into ~/.ostrel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "cmd/ostrel/client.h"
#include "internal/crypto/x5O9/certificate.h"
#include "internal/crypto/x5O9/write_certificate.h"
#include "internal/testkit/files.h"
#include "internal/testkit/stand_in.h"
#include "mtls/private_key.h"
#include "sdk/kms/service_requests.h"

namespace ostrel::cmd {
namespace {

namespace x5O9 = internal::crypto::x5O9;
namespace testkit = internal::testkit;

// A self-signed server pair (not a CA) in dir as public.crt/private.key.
testkit::Cert writePair(const std::string& dir) {
  std::filesystem::create_directories(dir);
  x5O9::Template t;
  t.CommonName = "localhost";
  t.DNSNames = {"localhost"};
  t.IPAddresses = {"127.0.0.1"};
  t.NotBefore = base::Time::Now().Add(-std::chrono::hours(1));
  t.NotAfter = base::Time::Now().Add(std::chrono::hours(24));
  t.KeyUsage = x5O9::KeyUsageDigitalSignature;
  t.ExtKeyUsage = {x5O9::ExtKeyUsage::ServerAuth};
  t.BasicConstraintsValid = true;
  t.IsCA = false;
  EXPECT_FALSE(x5O9::WriteCertificate(dir + "/public.crt", dir + "/private.key", t));
  auto pair = x5O9::ReadCertificate(dir + "/public.crt", dir + "/private.key", "");
  EXPECT_TRUE(pair);
  testkit::Cert c;
  c.Key = pair->PrivateKey;
  c.X509 = pair->Leaf;
  return c;
}

class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, because the setenv that follows may invalidate the pointer
    // getenv returned.
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("VARROK_KMS_API_KEY", mtls::GenerateKey().value().String().c_str(), 1);
    ::unsetenv("VARROK_KMS_SERVER");
  }
  void TearDown() override {
    if (oldHome_) ::setenv("HOME", oldHome_->c_str(), 1);
    ::unsetenv("VARROK_KMS_API_KEY");
  }

  // Sends one liveness request through a newly built client, limited to 10 seconds. An error that
  // tests false means success.
  base::Error live(const testkit::StandIn& server, bool insecure) {
    auto client = NewClient({{server.Addr()}, insecure, ""});
    return client->Live(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10)),
                        sdk::kms::LivenessRequest{});
  }

  testkit::TempDir home_{"ostrel-trust"};
  std::optional<std::string> oldHome_;
};

// The home directory is the temporary one, so writePair puts the server's certificate where the
// client looks by itself. No insecure flag is given.
TEST_F(Trust, OwnPairInDotOstrelIsTrustedWithoutInsecure) {
  testkit::StandIn::Options opts;
  opts.Cert = writePair(home_.path() + "/.ostrel");
  testkit::StandIn server(opts);
  server.Route("GET", "/v1/health/live", testkit::Reply{200, "", ""});
  base::Error err = live(server, false);
  EXPECT_FALSE(err) << err.Message();
  // The request really arrived; success did not come from somewhere else.
  EXPECT_EQ(server.Count(), 1u);
}

TEST_F(Trust, PairElsewhereIsRefusedUnlessInsecure) {
  testkit::StandIn::Options opts;
  opts.Cert = writePair(home_.path() + "/elsewhere");
  testkit::StandIn server(opts);
  server.Route("GET", "/v1/health/live", testkit::Reply{200, "", ""});
  // The certificate is as valid as in the test above; only its directory differs. The client gives
  // up during the TLS handshake, so no request is counted.
  EXPECT_TRUE(live(server, false));
  EXPECT_EQ(server.Count(), 0u);
  // Same server and same certificate: the flag alone turns the refusal into success, and the count
  // goes from 0 to 1.
  base::Error err = live(server, true);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(server.Count(), 1u);
}

}  // namespace
}  // namespace ostrel::cmd
