#include "hsm/thales_cipher_trust_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <functional>
#include <string>

#include "hsm/derivation.h"
#include "hsm/error_log_test.h"
#include "hsm/kind_test.h"
#include "hsm/thales_clock.h"
#include "internal/protobuf/hsm.pb.h"
#include "internal/testkit/aes.h"
#include "internal/testkit/files.h"
#include "internal/testkit/hex.h"
#include "internal/testkit/net.h"
#include "internal/testkit/thales_stand_in.h"

namespace ostrel::hsm {
namespace {

namespace testkit = internal::testkit;
using ::testing::ElementsAre;
using testing::errorOf;
using ::testing::HasSubstr;
using testing::inOrder;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Op;
using testing::refusedURL;
using ::testing::StartsWith;
using testing::str;
using testkit::json;

const base::Context kCtx;
const base::Bytes kAD = {1, 0, 0, 0};
const std::string kPassword = "pw-s3cret";

// The key's version 0, and its ECB encryption of the fixed block as the
// openssl command's enc computes it.
const base::Bytes kKeyBytes =
    testkit::Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const base::Bytes kDerivedK = testkit::Unhex("964e7bef068f846a61f4a76423677093");

base::Time notAfter(const testkit::Cert& c) {
  struct tm tm {};
  ASN1_TIME_to_tm(X509_get0_notAfter(c.X509.get()), &tm);
  return base::Time::Unix(timegm(&tm));
}

// Sets the expiry warnings' clock while it lives.
class FixedClock {
 public:
  explicit FixedClock(base::Time t) {
    now_ = t;
    thalesNow = [] { return now_; };
  }
  ~FixedClock() { thalesNow = &base::Time::Now; }

 private:
  static inline base::Time now_;
};

class ThalesTest : public ::testing::Test {
 protected:
  ThalesTest() {
    ctm_.AddUser("admin", kPassword);
    ctm_.AddUser("ops", kPassword, "root");
    ctm_.AddKey("root-seal", kKeyBytes);
  }

  ThalesCipherTrustManager kind(std::vector<std::string> endpoints,
                                std::shared_ptr<X509_STORE> roots = nullptr) {
    ThalesCipherTrustManager k;
    k.Endpoints = std::move(endpoints);
    k.KeyName = "root-seal";
    k.Username = "admin";
    k.Password = kPassword;
    k.TLS = testing::trusting(roots ? roots : ctm_.Roots());
    return k;
  }
  ThalesCipherTrustManager kind() { return kind({ctm_.URL()}); }

  testkit::ThalesStandIn ctm_{{.Prefix = "/ctm"}};
};

TEST_F(ThalesTest, SealUnsealAndPrivateKey) {
  const struct {
    std::string name;
    std::vector<std::string> endpoints;
  } cases[] = {
      {"one endpoint", {ctm_.URL()}},
      {"three, the last up", {refusedURL(), refusedURL(), ctm_.URL()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctm_.Server().Clear();
    ThalesCipherTrustManager k = kind(c.endpoints);
    EXPECT_EQ(k.Name(), "hsm:thales:ciphertrust");
    const std::string plaintext = "the encoded root key";
    const base::Bytes sealed = testing::expectRoundTrip(k, plaintext, kDerivedK, kThalesLabel);
    ASSERT_FALSE(sealed.empty());

    auto reqs = ctm_.Requests();
    auto bodies = ctm_.Bodies();
    auto tokens = ctm_.Tokens();
    ASSERT_EQ(reqs.size(), 10u);
    for (size_t i = 0; i < reqs.size(); i += 2) {
      EXPECT_EQ(reqs[i].Target, "/ctm/api/v1/auth/tokens/");
      EXPECT_TRUE(inOrder(reqs[i], {"Content-Type", "Accept"}));
      EXPECT_EQ(reqs[i].Get("Content-Type"), "application/json");
      EXPECT_EQ(reqs[i].Get("Accept"), "application/json");
      EXPECT_EQ(reqs[i].Get("Authorization"), "");
      EXPECT_EQ(reqs[i].Body, R"({"grant_type":"password","username":"admin","password":")" +
                                  kPassword + R"("})");
      EXPECT_TRUE(inOrder(reqs[i + 1], {"Content-Type", "Accept", "Authorization"}));
      EXPECT_EQ(reqs[i + 1].Get("Authorization"), "Bearer " + tokens[tokens.size() - 5 + i / 2]);
    }
    EXPECT_EQ(reqs[1].Target, "/ctm/api/v1/crypto/encrypt");
    EXPECT_EQ(reqs[3].Target, "/ctm/api/v1/crypto/decrypt");
    EXPECT_EQ(reqs[5].Target, "/ctm/api/v1/crypto/encrypt");

    EXPECT_THAT(reqs[1].Body, StartsWith(R"({"id":"root-seal","aad":"AQAAAA==","plaintext":")"));
    EXPECT_THAT(reqs[1].Body, ::testing::EndsWith(R"(","mode":"GCM","tag_len":16})"));
    const base::Bytes dataKey =
        base::DecodeBase64(bodies[1]["plaintext"].get<std::string>()).value();
    EXPECT_EQ(dataKey.size(), 32u);
    pellmor::kms::ThalesCipherTrustCiphertext env;
    ASSERT_TRUE(env.ParseFromString(str(sealed)));
    EXPECT_EQ(env.cipher(), 1u);
    EXPECT_EQ(env.version(), 0u);
    EXPECT_EQ(env.ciphertext().size(), plaintext.size() + 44);
    EXPECT_EQ(testkit::AESGCMOpen(kKeyBytes, base::AsBytes(env.iv()), base::AsBytes(env.datakey()),
                                  base::AsBytes(env.tag()), kAD),
              dataKey);
    EXPECT_EQ(reqs[3].Body, nlohmann::ordered_json(
                                {{"id", "root-seal"},
                                 {"version", 0},
                                 {"aad", "AQAAAA=="},
                                 {"iv", base::EncodeBase64(base::AsBytes(env.iv()))},
                                 {"tag", base::EncodeBase64(base::AsBytes(env.tag()))},
                                 {"ciphertext", base::EncodeBase64(base::AsBytes(env.datakey()))},
                                 {"mode", "GCM"}})
                                .dump());
    EXPECT_EQ(reqs[5].Body, R"({"id":"root-seal","plaintext":")" +
                                base::EncodeBase64(kThalesBlock) +
                                R"(","mode":"ECB","pad":"none"})");
  }
}

// The envelope keeps the key version that wrapped it.
TEST_F(ThalesTest, KeyVersions) {
  ThalesCipherTrustManager k = kind();
  auto first = k.Seal(kCtx, base::AsBytes("one"));
  ASSERT_TRUE(first);
  EXPECT_EQ(ctm_.AddVersion("root-seal"), 1u);
  auto second = k.Seal(kCtx, base::AsBytes("two"));
  ASSERT_TRUE(second);
  pellmor::kms::ThalesCipherTrustCiphertext env;
  ASSERT_TRUE(env.ParseFromString(str(*second)));
  EXPECT_EQ(env.version(), 1u);
  EXPECT_EQ(str(k.Unseal(kCtx, *first).value()), "one");
  EXPECT_EQ(str(k.Unseal(kCtx, *second).value()), "two");
  EXPECT_EQ(ctm_.Bodies().back()["version"], 1);
}

TEST_F(ThalesTest, LoginBodies) {
  const struct {
    std::string name;
    std::function<void(ThalesCipherTrustManager&)> config;
    std::string body;
  } cases[] = {
      {"password", nullptr,
       R"({"grant_type":"password","username":"admin","password":")" + kPassword + R"("})"},
      {"password and domain",
       [](auto& k) {
         k.Username = "ops";
         k.Domain = "root";
       },
       R"({"grant_type":"password","username":"ops","password":")" + kPassword +
           R"(","domain":"root"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctm_.Server().Clear();
    ThalesCipherTrustManager k = kind();
    if (c.config) c.config(k);
    auto sealed = k.Seal(kCtx, base::AsBytes("root"));
    ASSERT_TRUE(sealed) << sealed.error().Message();
    EXPECT_EQ(ctm_.Requests().front().Body, c.body);
  }
  // Plain http to a loopback host: the https rule is the client ID's.
  ThalesCipherTrustManager k = kind({ctm_.Server().HTTPURL() + "/ctm"});
  EXPECT_TRUE(k.Seal(kCtx, base::AsBytes("root")));
}

TEST_F(ThalesTest, FailuresAndWhatIsLogged) {
  const std::string refused = refusedURL();
  const std::string boom = R"({"code":9,"codeDesc":"NCERRInternal","message":"boom"})";
  const std::string missingFile = testkit::ScratchDir() + "/no-such-file.pem";
  using Case = testing::FailureCase<ThalesCipherTrustManager, testkit::ThalesStandIn,
                                    pellmor::kms::ThalesCipherTrustCiphertext>;
  const Case cases[] = {
      {"no endpoints",
       Op::Seal,
       [](auto& k) { k.Endpoints.clear(); },
       nullptr,
       "thales: missing endpoint",
       {"thales: missing endpoint"},
       0},
      {"certificate without client ID",
       Op::Seal,
       [&](auto& k) { k.TLSClientCertificate = missingFile; },
       nullptr,
       "thales: client ID required for TLS client certificate",
       {"thales: client ID required for TLS client certificate"},
       0},
      {"key without client ID",
       Op::PrivateKey,
       [&](auto& k) { k.TLSClientKey = missingFile; },
       nullptr,
       "thales: failed to generate private key: thales: client ID required for TLS "
       "client certificate",
       {"thales: client ID required for TLS client certificate"},
       0},
      {"client ID with a password",
       Op::Seal,
       [&](auto& k) {
         k.ClientID = "node";
         k.Username.clear();
         k.TLSClientCertificate = k.TLSClientKey = missingFile;
       },
       nullptr,
       "thales: client ID cannot be used with username or password",
       {"thales: client ID cannot be used with username or password"},
       0},
      {"client ID with white space",
       Op::Seal,
       [&](auto& k) {
         k.ClientID = "node ";
         k.Username.clear();
         k.Password.clear();
         k.TLSClientCertificate = k.TLSClientKey = missingFile;
       },
       nullptr,
       "thales: client ID must not contain leading or trailing whitespace",
       {"thales: client ID must not contain leading or trailing whitespace"},
       0},
      {"client ID over http",
       Op::Unseal,
       [&](auto& k) {
         k.ClientID = "node";
         k.Username.clear();
         k.Password.clear();
         k.TLSClientCertificate = k.TLSClientKey = missingFile;
         k.Endpoints = {refused, "HTTP://u:pw@127.0.0.1:1/x"};
       },
       nullptr,
       "hsm: failed to unseal: thales: client certificate authentication requires https "
       "endpoints (got \"http://u:xxxxx@127.0.0.1:1/x\")",
       {"thales: client certificate authentication requires https endpoints (got "
        "\"http://u:xxxxx@127.0.0.1:1/x\")"},
       0},
      {"client certificate missing",
       Op::Seal,
       [&](auto& k) {
         k.ClientID = "node";
         k.Username.clear();
         k.Password.clear();
         k.TLSClientKey = missingFile;
       },
       nullptr,
       "hsm: missing TLS certificate for Thales CipherTrust Manager",
       {"hsm: missing TLS certificate for Thales CipherTrust Manager"},
       0},
      {"client certificate unreadable",
       Op::Seal,
       [&](auto& k) {
         k.ClientID = "node";
         k.Username.clear();
         k.Password.clear();
         k.TLSClientCertificate = k.TLSClientKey = missingFile;
       },
       nullptr,
       "hsm: failed to load TLS client certificate for Thales CipherTrust Manager: *",
       {"hsm: failed to load TLS client certificate for Thales CipherTrust Manager: *"},
       0},
      {"no username",
       Op::Seal,
       [](auto& k) { k.Username.clear(); },
       nullptr,
       "thales: missing CipherTrust Manager username",
       {},
       0},
      {"no password",
       Op::Seal,
       [](auto& k) { k.Password.clear(); },
       nullptr,
       "thales: missing CipherTrust Manager password",
       {},
       0},
      {"login not sent",
       Op::Seal,
       [&](auto& k) { k.Endpoints = {refused}; },
       nullptr,
       "thales: failed to send request: *",
       {"thales: failed to send request: *"},
       0},
      {"wrong password",
       Op::Seal,
       [](auto& k) { k.Password = "other"; },
       nullptr,
       "thales: failed to login: NCERRAuthFailed: Authentication failed (1): Invalid credentials",
       {"thales: failed to login: NCERRAuthFailed: Authentication failed (1): Invalid credentials"},
       1},
      {"login reply not JSON",
       Op::Seal,
       nullptr,
       [](auto& s) { s.Answer("login", {.Body = "<html>"}); },
       "thales: failed to read response body: *",
       {"thales: failed to read response body: *"},
       1},
      {"login reply without jwt",
       Op::Seal,
       nullptr,
       [](auto& s) { s.Edit("login", [](json& j) { j.erase("jwt"); }); },
       "thales: server response does not contain an auth token",
       {"thales: server response does not contain an auth token"},
       1},
      {"seal without key name",
       Op::Seal,
       [](auto& k) { k.KeyName.clear(); },
       nullptr,
       "thales: missing CipherTrust Manager key name",
       {},
       1},
      {"encrypt fails",
       Op::Seal,
       nullptr,
       [&](auto& s) { s.Answer("encrypt", {.Status = 500, .Body = boom}); },
       "thales: failed to encrypt plaintext: NCERRInternal (9): boom",
       {"thales: failed to encrypt plaintext: NCERRInternal (9): boom"},
       2},
      {"encrypt answers 201",
       Op::Seal,
       nullptr,
       [](auto& s) { s.Answer("encrypt", {.Status = 201, .Body = R"({"message":"created"})"}); },
       "thales: failed to encrypt plaintext: created",
       {"thales: failed to encrypt plaintext: created"},
       2},
      {"encrypt answers 204",
       Op::Seal,
       nullptr,
       [](auto& s) { s.Answer("encrypt", {.Status = 204, .ContentType = ""}); },
       "thales: failed to encrypt plaintext: failed to read [204 No Content] response body: EOF",
       {"thales: failed to encrypt plaintext: failed to read [204 No Content] response body: EOF"},
       2},
      {"version above 32 bits",
       Op::Seal,
       nullptr,
       [](auto& s) { s.Edit("encrypt", [](json& j) { j["version"] = 4294967296; }); },
       "thales: failed to encrypt plaintext: failed to read response body: number out of range "
       "for field \"version\" of type uint32",
       {"thales: failed to encrypt plaintext: failed to read response body: number out of range "
        "for field \"version\" of type uint32"},
       2},
      {"negative version",
       Op::Seal,
       nullptr,
       [](auto& s) { s.Edit("encrypt", [](json& j) { j["version"] = -1; }); },
       "thales: failed to encrypt plaintext: failed to read response body: number out of range *",
       {"thales: failed to encrypt plaintext: failed to read response body: number out of range *"},
       2},
      {"version as text",
       Op::Seal,
       nullptr,
       [](auto& s) { s.Edit("encrypt", [](json& j) { j["version"] = "1"; }); },
       "thales: failed to encrypt plaintext: failed to read response body: cannot read string "
       "into field \"version\" of type uint32",
       {"thales: failed to encrypt plaintext: failed to read response body: cannot read string "
        "into field \"version\" of type uint32"},
       2},
      {"bad base64",
       Op::Seal,
       nullptr,
       [](auto& s) { s.Edit("encrypt", [](json& j) { j["tag"] = "a"; }); },
       "thales: failed to encrypt plaintext: failed to read response body: field \"tag\": *",
       {"thales: failed to encrypt plaintext: failed to read response body: field \"tag\": *"},
       2},
      {"cipher 2",
       Op::Unseal,
       nullptr,
       nullptr,
       "hsm: invalid ciphertext: cipher 2 not supported",
       {"hsm: invalid ciphertext: cipher 2 not supported"},
       0,
       [](auto& env) { env.set_cipher(2); }},
      {"unseal without key name",
       Op::Unseal,
       [](auto& k) { k.KeyName.clear(); },
       nullptr,
       "hsm: failed to unseal: thales: missing CipherTrust Manager key name",
       {},
       1},
      {"unknown version",
       Op::Unseal,
       nullptr,
       nullptr,
       "hsm: failed to unseal: thales: failed to decrypt ciphertext: NCERRResourceNotFound: "
       "Resource not found (5): no such version",
       {"thales: failed to decrypt ciphertext: NCERRResourceNotFound: Resource not found (5): no "
        "such version"},
       2,
       [](auto& env) { env.set_version(7); }},
      {"altered data key",
       Op::Unseal,
       nullptr,
       nullptr,
       "hsm: failed to unseal: thales: failed to decrypt ciphertext: *",
       {"thales: failed to decrypt ciphertext: *"},
       2,
       [](auto& env) { env.mutable_datakey()->at(0) ^= 1; }},
      {"key without key name",
       Op::PrivateKey,
       [&](auto& k) {
         k.KeyName.clear();
         k.Endpoints = {refused};
       },
       nullptr,
       "thales: missing CipherTrust Manager key name",
       {},
       0},
      {"key without endpoints",
       Op::PrivateKey,
       [](auto& k) { k.Endpoints.clear(); },
       nullptr,
       "thales: failed to generate private key: thales: missing endpoint",
       {"thales: missing endpoint"},
       0},
      {"key login refused",
       Op::PrivateKey,
       nullptr,
       [](auto& s) { s.Answer("login", {.Status = 401, .Body = R"({"error":"denied"})"}); },
       "thales: failed to generate private key: thales: failed to login: denied",
       {"thales: failed to login: denied",
        "thales: failed to generate private key: thales: failed to login: denied"},
       1},
      {"derive fails",
       Op::PrivateKey,
       nullptr,
       [&](auto& s) { s.Answer("encrypt", {.Status = 400, .Body = boom}); },
       "thales: failed to generate private key: NCERRInternal (9): boom",
       {"thales: failed to generate private key: NCERRInternal (9): boom"},
       2},
      {"derive reply of 32 bytes",
       Op::PrivateKey,
       nullptr,
       [](auto& s) {
         s.Edit("encrypt",
                [](json& j) { j["ciphertext"] = base::EncodeBase64(base::Bytes(32, 1)); });
       },
       "thales: invalid ciphertext length 32",
       {"thales: invalid ciphertext length 32"},
       2},
  };
  testing::expectFailures(cases, ctm_, [&] { return kind(); }, {kPassword, ":pw@"});
}

// The error reader's order of preference, through a refused login.
TEST_F(ThalesTest, ErrorReader) {
  const std::string a1023(1023, 'a');
  const testing::LoginErrorCase cases[] = {
      {"error wins",
       {.Status = 401, .Body = R"({"error":"e","code":3,"codeDesc":"d","message":"m"})"},
       "e"},
      {"codeDesc, code and message",
       {.Status = 401, .Body = R"({"code":3,"codeDesc":"d","message":"m"})"},
       "d (3): m"},
      {"codeDesc and code", {.Status = 401, .Body = R"({"code":3,"codeDesc":"d"})"}, "d (3)"},
      {"message alone", {.Status = 401, .Body = R"({"code":3,"message":"m"})"}, "m"},
      {"nothing", {.Status = 401, .Body = R"({"code":3})"}, "401 Unauthorized"},
      {"empty body",
       {.Status = 401, .Body = ""},
       "failed to read [401 Unauthorized] response body: EOF"},
      {"plain text, read as JSON whatever its type",
       {.Status = 403, .Body = "denied", .ContentType = "text/plain"},
       "failed to read [403 Forbidden] response body: *"},
      {"code of the wrong type",
       {.Status = 401, .Body = R"({"code":"3","codeDesc":"d"})"},
       "failed to read [401 Unauthorized] response body: cannot read string into field \"code\" "
       "of type int"},
      {"long message",
       {.Status = 401, .Body = json{{"message", std::string(3000, 'm')}}.dump()},
       std::string(1024, 'm') + "..."},
      {"long message with a line feed",
       {.Status = 401,
        .Body = json{{"message", std::string(1000, 'm') + "\n" + std::string(2000, 'n')}}.dump()},
       std::string(1000, 'm') + " " + std::string(23, 'n') + "..."},
      {"line feed", {.Status = 401, .Body = R"({"message":"bad\nrequest"})"}, "bad request"},
      {"cut inside a character",
       {.Status = 401, .Body = json{{"message", a1023 + "\xC3\xA9" + "tail"}}.dump()},
       a1023 + "..."},
      {"dirty codeDesc",
       {.Status = 401, .Body = R"({"code":1,"codeDesc":"x\u001b[0m","message":"\u0085y"})"},
       "x [0m (1):  y"},
  };
  ThalesCipherTrustManager k = kind();
  testing::expectLoginErrors(cases, k, ctm_, "thales: failed to login: ");
}

class ThalesClientTest : public ThalesTest {
 protected:
  ThalesClientTest()
      : clientCA_("client root"),
        issuing_(clientCA_.Intermediate("client issuing CA")),
        ctmMTLS_({.Prefix = "/ctm",
                  .Server = {.Cert = std::nullopt,
                             .RequestClientCert = true,
                             .ClientCAs = clientCA_.Roots()}}) {
    ctmMTLS_.AddKey("root-seal", kKeyBytes);
    ctmMTLS_.AddClient("ostrel-node");
  }

  // A client-ID kind whose certificate file lists the issuing CA before the
  // leaf.
  ThalesCipherTrustManager clientKind(testkit::Validity v = {}) {
    leaf_ = issuing_.Client("ostrel-node", testkit::KeyKind::EC, v);
    ThalesCipherTrustManager k = kind({ctmMTLS_.URL()}, ctmMTLS_.Roots());
    k.Username.clear();
    k.Password.clear();
    k.ClientID = "ostrel-node";
    k.TLSClientCertificate =
        dir_.Write("client.crt", testkit::PEM({leaf_.Issuers.front(), leaf_.X509}));
    k.TLSClientKey = dir_.Write("client.key", leaf_.KeyPEM());
    return k;
  }

  testkit::CA clientCA_;
  testkit::CA issuing_;
  testkit::ThalesStandIn ctmMTLS_;
  testkit::TempDir dir_{"thales"};
  testkit::Cert leaf_;
};

// The client-credential login over a connection whose chain the server
// verifies.
TEST_F(ThalesClientTest, ClientCredential) {
  ThalesCipherTrustManager k = clientKind();
  k.Domain = "root";
  auto sealed = k.Seal(kCtx, base::AsBytes("root key"));
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(str(k.Unseal(kCtx, *sealed).value()), "root key");
  auto key = k.PrivateKey(kCtx, {});
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->Identity(), derivePrivateKey(kDerivedK, kThalesLabel, {})->Identity());
  auto reqs = ctmMTLS_.Requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].Body,
            R"({"grant_type":"client_credential","client_id":"ostrel-node","domain":"root"})");
  for (const auto& r : reqs) EXPECT_EQ(r.ClientKey, leaf_.PublicKeyDER());

  // Without the certificate the server takes no request at all.
  ThalesCipherTrustManager plain = kind({ctmMTLS_.URL()}, ctmMTLS_.Roots());
  EXPECT_FALSE(plain.Seal(kCtx, base::AsBytes("root key")));
  EXPECT_EQ(ctmMTLS_.Requests().size(), 6u);
}

// The expiry warning on every operation that presents the certificate.
TEST_F(ThalesClientTest, ExpiryWarnings) {
  ThalesCipherTrustManager k = clientKind();
  const base::Time expiry = notAfter(leaf_);
  const std::string at = expiry.FormatRFC3339();
  EXPECT_THAT(at,
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  const struct {
    std::string name;
    base::Time now;
    std::string want;  // "" for none
  } cases[] = {
      {"expired yesterday", expiry.Add(std::chrono::hours(24)),
       "thales: CipherTrust Manager client certificate expired at " + at + ", renew it"},
      {"in exactly 30 days", expiry.Add(-std::chrono::hours(30 * 24)),
       "thales: CipherTrust Manager client certificate expires at " + at +
           ", renew it before then"},
      {"in 31 days", expiry.Add(-std::chrono::hours(31 * 24)), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedClock clock(c.now);
    testing::ErrorLog warnings(internal::log::LevelWarn);
    auto sealed = k.Seal(kCtx, base::AsBytes("root key"));
    ASSERT_TRUE(sealed) << sealed.error().Message();
    ASSERT_TRUE(k.Unseal(kCtx, *sealed));
    ASSERT_TRUE(k.PrivateKey(kCtx, {}));
    if (c.want.empty()) {
      EXPECT_THAT(warnings.Messages(), IsEmpty());
    } else {
      EXPECT_THAT(warnings.Messages(), ElementsAre(c.want, c.want, c.want));
    }
  }
  // The certificate files are read by every operation: a removed one fails
  // the next.
  std::remove(k.TLSClientCertificate.c_str());
  EXPECT_THAT(errorOf(k.Seal(kCtx, base::AsBytes("root key"))).Message(),
              StartsWith("hsm: failed to load TLS client certificate for Thales CipherTrust "
                         "Manager: "));
}

// A server certificate for another name is refused, with one endpoint and
// in a race, before any request.
TEST_F(ThalesTest, WrongNameCertificate) {
  testkit::CA ca("other CA");
  testkit::ThalesStandIn one({.Server = {.Cert = ca.Server({"other.test"}, {})}});
  testkit::ThalesStandIn two({.Server = {.Cert = ca.Server({"other.test"}, {})}});
  testing::expectWrongNameRefused(
      one, two,
      [&](std::vector<std::string> endpoints) { return kind(std::move(endpoints), ca.Roots()); },
      "thales");
}

}  // namespace
}  // namespace ostrel::hsm
